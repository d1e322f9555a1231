// SPDX-License-Identifier: MIT
// The text outputs, for a person at a terminal: one line per device and one per check.
#include "reports/report.h"

#include "board/board_lock.h"
#include "board/selection.h"
#include "checks/rule_catalogue.h"
#include "reports/report_verdicts.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// Lays out the terminal text for three things: a finished run, the rule catalogue and the devices
// found. The run and the device list begin each entry with the same device line, so a board reads
// alike in both. The verdicts, result words and rule texts come from the shared verdict functions,
// and the writers here add only order, indentation and separators. Port, hub and speed go through
// printable(), the device's own strings through quoted().
std::string deviceLine(const vusbdevice_found& device)
{
    std::string line =
        device.node + " bus " + std::to_string(device.bus) + " address " + std::to_string(device.address);
    if (!device.port.empty())
        line += " port " + printable(device.port);
    return line + ": " + quoted(device.manufacturer) + " " + quoted(device.product) + " " + quoted(device.serial);
}

} // namespace

void writeText(const RunResult& run, std::ostream& out)
{
    for (const DeviceResult& device : run.devices) {
        out << deviceLine(device.device) << '\n';
        for (const Verdict& verdict : verdicts(device)) {
            out << "  " << verdict.name << ": " << verdict.text << '\n';
            // The name is a const char*, so it is made a std::string to compare text instead of
            // addresses. A "check" verdict exists only when device.check is set, which makes the
            // dereference valid; the same holds for "echo" below.
            if (verdict.name == std::string("check") && device.check->verbose) {
                for (const Rule& rule : device.check->rules)
                    out << "    " << ruleResult(*device.check, rule) << " " << ruleText(rule) << '\n';
                for (const SentRequest& sent : device.check->requests)
                    out << "    sent " << sentText(sent) << '\n';
            }
            if (verdict.name == std::string("echo") && device.echo->exchanges > 0)
                out << "  timing: " << timingLine(*device.echo) << '\n';
        }
    }
    const std::string interrupted = interruption(run);
    // A stopped run shows the signal and its exchange count in place of the plain word
    // "interrupted".
    out << "result: " << (interrupted.empty() ? runResult(run, "") : interrupted) << ", seed " << run.seed << '\n';
}

void writeRulesText(std::ostream& out)
{
    for (const RuleEntry& rule : ruleCatalogue())
        out << rule.name << ' ' << severityName(rule.severity) << ' ' << rule.section << '\n';
}

void writeListText(const std::vector<vusbdevice_found>& devices, std::ostream& out)
{
    for (const vusbdevice_found& device : devices) {
        out << deviceLine(device) << ": ";
        if (!device.hub.empty())
            out << "hub " << printable(device.hub) << " port " << device.hub_port << ", ";
        if (!device.speed.empty())
            out << printable(device.speed) << " Mbit/s, ";
        // The lock is looked up for every listed device, but its holder is shown only for a test
        // device.
        const std::string holder = lockHolder(lockPlace(device.port, device.node));
        if (device.result == VUSBDEVICE_OK)
            out << "test device" << (holder.empty() ? "" : ", in use by " + printable(holder)) << '\n';
        else if (device.result == VUSBDEVICE_NO_MATCH)
            out << "not the test device: " << whyNotTestDevice(device) << '\n';
        else
            out << "cannot be checked: " << whyNotTestDevice(device) << '\n';
    }
    if (devices.empty())
        out << "no device with the IDs " << deviceIds() << "\n";
}

} // namespace vusbprobe
