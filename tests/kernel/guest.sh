#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs in the guest, chrooted into the host's root: loads vhci-hcd from the unpacked kernel, starts
# udev, and runs every scenario of the table on the real USB stack, each with a device served by
# usbip-device. For each scenario NAME it writes NAME.log (what ran and what it printed) and
# NAME.result (the status seen and the one expected) to the results folder.
# Usage: guest.sh RESULTS (RESULTS/settings names the programs and the table)
set -u
results=$1
# shellcheck source=/dev/null
. "$results/settings"

mount -t tmpfs tmpfs /tmp
# udev's rules that call out to services (a lab's dispatcher, say) would delay every event.
if [ -d /etc/udev/rules.d ]; then
    mount -t tmpfs tmpfs /etc/udev/rules.d
fi
mount -t debugfs debugfs /sys/kernel/debug
# /run is a new tmpfs: its lock directory, which a host's boot makes, holds the runner's board locks.
mkdir -m 1777 /run/lock
"$MODPROBE" -d "$MODULES" -a vhci-hcd usbmon || exit 1
# udevadm is udev's daemon too when it is run by that name.
ln -s "$UDEVADM" /run/systemd-udevd
/run/systemd-udevd --daemon || exit 1
"$UDEVADM" trigger --action=add
"$UDEVADM" settle

# The device at port 0 of vhci's high-/full-speed hub is 1-1.
sysfs=/sys/bus/usb/devices/1-1
device_pid=
node=

# Serves a device at SPEED (low or full) with usbip-device's OPTIONS and waits for its node.
plug()
{
    speed=$1
    shift
    "$USBIP_DEVICE" --speed "$speed" --log "$log_dir/device.log" "$@" &
    device_pid=$!
    tries=0
    while [ $tries -lt 300 ]; do
        if [ -e "$sysfs/devnum" ]; then
            node=/dev/bus/usb/001/$(printf %03d "$(cat "$sysfs/devnum")")
            if [ -e "$node" ]; then
                "$UDEVADM" settle
                echo "plugged in at $speed speed: $node"
                return 0
            fi
        fi
        sleep 0.1
        tries=$((tries + 1))
    done
    echo "the device did not come up"
    return 1
}

unplug()
{
    if [ -n "$device_pid" ]; then
        kill "$device_pid" 2>/dev/null
        wait "$device_pid"
        device_pid=
    fi
    tries=0
    while [ -e "$sysfs" ] && [ $tries -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    "$UDEVADM" settle
}

# Runs vusbprobe with a time-out, showing the command line; its status is the function's.
probe()
{
    echo "\$ vusbprobe $*"
    timeout 120 "$VUSBPROBE" "$@"
}

# A reset comes back at the same node: the kernel keeps the address.
reset_same_node()
{
    probe reset > "$log_dir/reset.out"
    status=$?
    cat "$log_dir/reset.out"
    [ $status -eq 0 ] || return $status
    grep -q "back as $node," "$log_dir/reset.out" || { echo "not back at $node"; return 101; }
    grep -c "^reset" "$log_dir/device.log" | sed 's/^/resets the device saw: /'
}

# A board that restarts on a reset comes back as a new device, at a new node, once it stays away
# longer than the kernel's reset keeps trying.
reset_new_node()
{
    back_at_a_new_node reset --wait 15
}

# Runs the restart COMMAND and expects the board back at another node than $node.
back_at_a_new_node()
{
    probe "$@" > "$log_dir/$1.out"
    status=$?
    cat "$log_dir/$1.out"
    [ $status -eq 0 ] || return $status
    if grep -q "back as $node," "$log_dir/$1.out"; then
        echo "back at the same node $node"
        return 101
    fi
}

# A second runner while the first one works the board.
in_use_by_runner()
{
    probe echo --count 1000000 > /dev/null &
    first=$!
    tries=0
    while ! grep -q FLOCK /proc/locks && [ $tries -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    probe test
    status=$?
    kill "$first"
    wait "$first"
    return $status
}

# Another program holds the board's interface through the kernel's claim (USBDEVFS_CLAIMINTERFACE).
in_use_by_claim()
{
    python3 -c '
import fcntl, struct, sys, time
node = open(sys.argv[1], "wb")
fcntl.ioctl(node, 0x8004550F, struct.pack("I", 0))
print("interface 0 claimed", flush=True)
time.sleep(600)
' "$node" > "$log_dir/claim.out" &
    holder=$!
    tries=0
    while ! grep -q claimed "$log_dir/claim.out" && [ $tries -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    cat "$log_dir/claim.out"
    probe test
    status=$?
    kill "$holder"
    wait "$holder"
    return $status
}

# vhci-hcd's port cannot stay off: a write of 1 to its disable attribute resets the port and the
# device comes back by itself, at a new address, a moment later. The runner sees a board that
# was off and came back as another instance.
power_cycle()
{
    back_at_a_new_node power-cycle --off 1 --wait 15
}

# The runner waits for a board that is plugged in after it started, on udev's real events.
wait_for_plug()
{
    probe test --wait 30 &
    runner=$!
    sleep 1
    plug full || return 102
    wait "$runner"
}

# Vendor echo requests that the device answered with the 4 bytes of a reply.
answered_echoes()
{
    grep -c "^control 0xc0 0x00 .* 4$" "$log_dir/device.log"
}

# The window program's echo test, clicked by the tests' window driver on an X server of its own;
# main reads its window from the folder it starts in.
main_echo()
{
    (
        cd "$(dirname "$MAIN")" &&
            GTK_MODULES=$WINDOW_DRIVER WINDOW_DRIVER_CLICKS=button1 WINDOW_DRIVER_LOG=$log_dir/window.txt \
                WINDOW_DRIVER_RELEASE=$log_dir/release.txt WINDOW_DRIVER_EXIT=$log_dir/exit.txt \
                timeout 120 xvfb-run -a "$MAIN"
    ) || return
    echo "the window's log: $(cat "$log_dir/window.txt")"
    [ "$(cat "$log_dir/window.txt")" = "test succeeded" ] && [ "$(answered_echoes)" -eq 1000 ]
}

# The form's status query and echo test, from the keyboard as its tests work it.
formprobe_echo()
{
    QT_QPA_PLATFORM=xcb timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" \
        sh "$DRIVE_FORMPROBE" "$FORMPROBE" "$CLOSE_WINDOW" || return
    echo "echo requests answered: $(answered_echoes)"
    [ "$(answered_echoes)" -eq 1001 ] && grep -q "^control 0xc0 0x01 0x00 0x00 [0-9]* 8$" "$log_dir/device.log"
}

# The kernel's own descriptor parser warns about the device's descriptors (a line of dmesg since
# the scenario began matches the extended regular expression), and check must not pass them.
check_fails_where_kernel_warns()
{
    warning=$(dmesg | sed -n "/guest: scenario $name\$/,\$p" | grep -E "$1")
    if [ -z "$warning" ]; then
        echo "the kernel did not warn as expected: $1"
        return 102
    fi
    echo "the kernel: $warning"
    probe check
}

# What lsusb makes of the descriptors the kernel read from the device is the firmware model's.
lsusb_descriptors()
{
    "$USBIP_DEVICE" --speed "$speed" --descriptors > "$log_dir/model.txt"
    lsusb -v -d 16c0:05dc > "$log_dir/lsusb.txt" 2> "$log_dir/lsusb.err"
    cat "$log_dir/lsusb.txt" "$log_dir/lsusb.err"
    od -An -v -tx1 "$sysfs/descriptors" | tr -d ' \n' > "$log_dir/sysfs.hex"
    python3 "$LSUSB_MATCHES" "$log_dir/model.txt" "$log_dir/lsusb.txt" "$log_dir/sysfs.hex"
}

# The runner's --capture of the vusbprobe COMMAND is what the kernel saw of the same run: usbmon
# records the device's bus (dumpcap, from before the runner starts until its record holds the whole
# run) and captures_match.py compares the two. Both captures are kept with the results.
capture_compared()
{
    # Written to a pipe, dumpcap's output is flushed at every packet: the record of the run's
    # last transfers may come a moment after the runner has ended, but it is not held back.
    mkfifo "$log_dir/usbmon.pipe"
    cat "$log_dir/usbmon.pipe" > "$log_dir/usbmon.pcapng" &
    writer=$!
    dumpcap -i "usbmon$(cat "$sysfs/busnum")" -w - > "$log_dir/usbmon.pipe" 2> "$log_dir/dumpcap.err" &
    capturer=$!
    tries=0
    while ! grep -qs "^Capturing on" "$log_dir/dumpcap.err" && kill -0 $capturer 2> /dev/null && [ $tries -lt 300 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    if ! grep -qs "^Capturing on" "$log_dir/dumpcap.err"; then
        kill "$capturer" 2> /dev/null
        wait "$capturer" "$writer"
        cat "$log_dir/dumpcap.err"
        echo "usbmon's capture did not start"
        return 105
    fi
    probe "$@" --capture "$log_dir/runner.pcapng"
    status=$?
    matched=no
    tries=0
    while [ $tries -lt 30 ]; do
        if python3 "$CAPTURES_MATCH" "$log_dir/runner.pcapng" "$log_dir/usbmon.pcapng" > "$log_dir/compared.txt"; then
            matched=yes
            break
        fi
        sleep 0.1
        tries=$((tries + 1))
    done
    kill -INT "$capturer"
    wait "$capturer" "$writer"
    cat "$log_dir/dumpcap.err" "$log_dir/compared.txt"
    echo "usbmon's record compared after $tries waits for it"
    cp "$log_dir/runner.pcapng" "$results/$name.runner.pcapng"
    cp "$log_dir/usbmon.pcapng" "$results/$name.usbmon.pcapng"
    [ $matched = yes ] || return 104
    return $status
}

run_scenario()
{
    name=$1 speed=$2 options=$3 command=$4
    log_dir=/tmp/$name
    mkdir -p "$log_dir"
    echo "guest: scenario $name" > /dev/kmsg
    if [ "$speed" != none ]; then
        set --
        # shellcheck disable=SC2086
        [ "$options" = - ] || set -- $options
        plug "$speed" "$@" || return 103
    fi
    if [ "${command#@}" != "$command" ]; then
        # shellcheck disable=SC2086
        set -- ${command#@}
        "$@"
    else
        # shellcheck disable=SC2086
        probe $command
    fi
    status=$?
    unplug
    echo "--- the device's log, echo requests counted"
    grep -v "^control 0xc0 0x00 " "$log_dir/device.log" 2>/dev/null
    echo "echo requests: $(grep -c "^control 0xc0 0x00 " "$log_dir/device.log" 2>/dev/null)"
    return $status
}

grep -v '^#' "$SCENARIOS" | while IFS='|' read -r name speed options expected command; do
    name=$(echo "$name" | xargs)
    [ -n "$name" ] || continue
    case " $ONLY " in
    "  " | *" $name "*) ;;
    *) continue ;;
    esac
    run_scenario "$name" "$(echo "$speed" | xargs)" "$(echo "$options" | xargs)" \
        "$(echo "$command" | xargs)" > "$results/$name.log" 2>&1
    echo "$? $(echo "$expected" | xargs)" > "$results/$name.result"
done
dmesg > "$results/dmesg.txt"
