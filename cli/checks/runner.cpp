// SPDX-License-Identifier: MIT
#include "checks/runner.h"

#include <chrono>
#include <cstring>

#include "checks/runner_check.h"
#include "checks/runner_status.h"
#include "interruption.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// Seconds since `start` on the monotonic clock.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Indexed by failed_text, so the order must match that of both arrays in identityProblem().
const char* const TEXT_NAMES[] = {"manufacturer", "product", "serial"};

} // namespace

std::string identityProblem(const vusbdevice_found& device)
{
    const char* const expected[] = {VUSBDEVICE_MANUFACTURER, VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL};
    const std::string* texts[] = {&device.manufacturer, &device.product, &device.serial};
    const int which = device.failed_text;
    switch (device.result) {
    case VUSBDEVICE_OK:
        return "";
    case VUSBDEVICE_NO_MATCH:
        // The index reaches three arrays of three entries; one out of range gets the general
        // answer at the end, as does a result the switch does not list.
        if (which < 0 || which > 2)
            break;
        return std::string(TEXT_NAMES[which]) + " text " + quoted(*texts[which]) + " instead of " +
               quoted(expected[which]);
    case VUSBDEVICE_STRING_FAILED:
        if (which < 0 || which > 2)
            break;
        // The error is a negative errno value, and strerror takes the positive one.
        return "reading its " + std::string(TEXT_NAMES[which]) + " text failed: " + std::strerror(-device.error);
    }
    return "its texts were not read";
}

std::vector<std::string> checkNames(const Plan& plan)
{
    std::vector<std::string> names;
    // The order of these pairs is the order of the names, and must stay the one in which
    // runDevice() runs the checks.
    for (const auto& [name, planned] : {std::pair{"check", plan.check}, {"echo", plan.echo}, {"status", plan.status}}) {
        if (planned)
            names.push_back(name);
    }
    return names;
}

DeviceResult runDevice(const vusbdevice_found& device, usb_dev_handle* handle, const Plan& plan)
{
    DeviceResult result;
    result.device = device;
    result.seed = plan.echoSettings.seed;
    if (plan.check) {
        const auto start = std::chrono::steady_clock::now();
        // Runs before the identity is looked at, so a device with other texts still gets its
        // descriptors checked. The time is set afterwards, as the assignment replaces the whole
        // result.
        result.check =
            checkDescriptors(handle, {speedFromSysfs(device.speed), plan.strict, plan.verbose, plan.configure});
        result.check->seconds = secondsSince(start);
    }
    // Its identity is a verdict of its own, so that `check` fails on it as `test` does.
    if (device.result != VUSBDEVICE_OK) {
        // A text here makes DeviceResult::passed() false, even if the plan had only the check and
        // that passed.
        result.notRun = device.node + " is not the test device: " + identityProblem(device);
        if (plan.echo || plan.status)
            result.notRun += "; echo and status not run";
        return result;
    }
    // After a signal, no further check starts.
    if (plan.echo && !stopSignal())
        result.echo = runEcho(handle, plan.echoSettings);
    // Asked again, as a signal may have come during the echo. A check skipped this way leaves its
    // result empty, which DeviceResult::passed() does not count as a failure.
    if (plan.status && !stopSignal()) {
        const auto start = std::chrono::steady_clock::now();
        result.status = readStatus(handle);
        result.status->seconds = secondsSince(start);
    }
    return result;
}

// The pointers lead into this result's own rules, here as in failed() and warned(), so they must
// not outlive it.
std::vector<const Rule*> CheckResult::notRun() const
{
    std::vector<const Rule*> list;
    for (const Rule& rule : rules) {
        if (!rule.ran)
            list.push_back(&rule);
    }
    return list;
}

bool CheckResult::passed() const
{
    // Rules that did not run and warnings without strict do not count, so a result without rules
    // passes.
    return failed().empty();
}

std::vector<const Rule*> CheckResult::failed() const
{
    std::vector<const Rule*> failures;
    for (const Rule& rule : rules) {
        // Together with the condition in warned(), this puts each rule that ran and did not pass
        // in exactly one of the two lists: a warning is here with strict, there without.
        if (rule.ran && !rule.passed && (!rule.warning || strict))
            failures.push_back(&rule);
    }
    return failures;
}

std::vector<const Rule*> CheckResult::warned() const
{
    std::vector<const Rule*> warnings;
    for (const Rule& rule : rules) {
        if (rule.ran && !rule.passed && rule.warning && !strict)
            warnings.push_back(&rule);
    }
    return warnings;
}

bool DeviceResult::passed() const
{
    // A check without a result is no failure, so what the plan left out cannot fail the device.
    return notRun.empty() && (!check || check->passed()) && (!echo || echo->passed()) &&
           (!status || status->passed);
}

bool RunResult::passed() const
{
    // Comes before the devices, since checks skipped after a signal leave no failure in their
    // results. Without a signal, a run with no devices passes.
    if (stopSignal)
        return false;
    for (const DeviceResult& device : devices) {
        if (!device.passed())
            return false;
    }
    return true;
}

} // namespace vusbprobe
