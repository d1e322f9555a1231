// SPDX-License-Identifier: MIT
// The capture of a run's control transfers (--capture): a pcapng file that Wireshark and tshark
// open, with one interface per board and two packets per transfer, its submission and its
// completion. Each packet is laid out as the kernel's usbmon hands its events to a reader of its
// binary interface through mmap, the link type Wireshark knows as LINKTYPE_USB_LINUX_MMAPPED, so
// that a capture of the runner reads like one of the kernel's.
//
// Memory stays bounded however long the run: each board's transfers go straight to a file of its
// own while it runs, and the report is made of those files once the run is over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/runner.h"
#include "reports/report_file.h"
#include "results.h"
#include "vusbdevice.h"

namespace vusbprobe {

// Wireshark's number for usbmon's binary events with their 64-byte header.
inline constexpr std::uint16_t LINKTYPE_USB_LINUX_MMAPPED = 220;

// One usbmon event of a control transfer on endpoint 0.
struct UsbmonEvent {
    std::uint64_t id = 0; // the same for a transfer's submission and completion
    char type = 'S';      // 'S' submission, 'C' completion
    int bus = 0;
    int address = 0;
    vusbdevice_setup setup;
    // 'S': -EINPROGRESS as the kernel gives every submission; 'C': 0 or -errno.
    int status = 0;
    // 'S': the bytes asked for (wLength); 'C': the bytes transferred.
    std::uint32_t length = 0;
    std::string_view data;          // what was sent ('S', host-to-device) or received ('C', device-to-host)
    std::uint64_t microseconds = 0; // since the epoch
};

// The event as usbmon's binary interface gives it, header and data, in the host's byte order
// (the byte order of the file's section).
std::string usbmonPacket(const UsbmonEvent& event);

// The pcapng blocks, each whole and a multiple of 4 bytes long.
std::string sectionHeaderBlock();
std::string interfaceDescriptionBlock(const std::string& name, const std::string& description);
std::string enhancedPacketBlock(std::uint32_t interface, std::uint64_t microseconds, std::string_view packet,
                                const std::string& comment = "");

// Writes each control transfer that this thread makes, from its construction to its destruction,
// to `fd` as two Enhanced Packet Blocks of interface 0, each as soon as it happens. The packets are
// copied into a shared mapping of the file, space for which is taken a window at a time: they are
// in the file the moment they are copied, so that a process that is killed leaves every packet
// but the one it was copying, without a system call per packet. The board's bus and address are
// read from the handle of each transfer, so that a board that came back at a new address shows it.
class TransferRecorder final : public vusbdevice_transfer_observer {
public:
    explicit TransferRecorder(int fd);
    ~TransferRecorder();
    TransferRecorder(const TransferRecorder&) = delete;
    TransferRecorder& operator=(const TransferRecorder&) = delete;

    // The errno of the first packet that could not be written, after which none is; 0 for none.
    int error() const { return error_; }

    void submitted(usb_dev_handle* handle, std::uint64_t number, const vusbdevice_setup& setup,
                   const unsigned char* data) override;
    void completed(usb_dev_handle* handle, std::uint64_t number, const vusbdevice_setup& setup, int result,
                   const unsigned char* data) override;

private:
    void record(usb_dev_handle* handle, UsbmonEvent event);
    void append(std::string_view bytes);

    int fd_;
    int error_ = 0;
    char* window_ = nullptr; // the mapped part of the file, WINDOW bytes from windowStart_
    std::size_t windowStart_ = 0;
    std::size_t windowUsed_ = 0;
    std::int64_t realtimeOffset_; // CLOCK_REALTIME less CLOCK_MONOTONIC, in nanoseconds
    vusbdevice_transfer_observer* previous_;
};

// runDevice, with the board's control transfers recorded to plan.captureFd while the plan runs
// when it is set, and the recorder's error in the result (BoardResult::captureError).
DeviceResult runDeviceRecorded(const vusbdevice_found& device, usb_dev_handle* handle, const Plan& plan);

// The --capture report: a file per board for its process to record to, and at the end the one
// pcapng section made of them, board by board in the run's order.
class CaptureReport {
public:
    explicit CaptureReport(ReportFile file);
    CaptureReport(CaptureReport&&) noexcept;
    CaptureReport& operator=(CaptureReport&&) = delete;
    ~CaptureReport();

    // A new, empty file, already unlinked, for the transfers of `device` (as its result will name
    // it): a TransferRecorder writes to it in the board's own process. Throws std::runtime_error
    // when none can be made.
    int boardFile(const vusbdevice_found& device);

    // Writes the section: an interface per board that got a file (if_name its port path, or its
    // node where udev knows no port; if_description the board), then each board's packets, the
    // completion of a failed exchange with the verdict as its comment. A packet that a dead
    // process left half-written is left out. False with the reason in `why`, also when a board
    // could not record all its transfers (BoardResult::captureError).
    bool commit(const RunResult& run, std::string& why);

    const std::string& path() const { return file_.path(); }
    const std::string& temporaryPath() const { return file_.temporaryPath(); }

private:
    struct Board {
        std::string node;
        int fd;
    };
    bool copyPackets(int from, std::uint32_t interface, const std::map<std::uint64_t, std::string>& comments,
                     std::string& why);

    ReportFile file_;
    std::vector<Board> boards_;
};

} // namespace vusbprobe
