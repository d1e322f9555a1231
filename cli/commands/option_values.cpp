// SPDX-License-Identifier: MIT
#include "commands/option_values.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <regex>

#include "number_text.h"
#include "texts.h"

namespace vusbprobe {

namespace {

// That is 32385, from the same bounds of 255 and 127 that selector() puts on BUS:ADDRESS, and
// small enough that the cast of --expect to unsigned loses nothing.
constexpr std::uint64_t MAX_EXPECTED = 255 * 127; // every address of every bus
constexpr double MAX_OFF_SECONDS = 3600;

// A port path as sysfs names it: the bus, then the port on each hub from the root hub's down, at
// most six of them, such as 1-1 or 3-1.4.2.
bool isPortPath(const std::string& text)
{
    // Only the form is checked, against the whole text: 3-1.4.2 passes, while 01-1, 1-0 and 1-1.
    // do not. The object is static so that the pattern is compiled once.
    static const std::regex form("[1-9][0-9]{0,2}-[1-9][0-9]{0,2}(\\.[1-9][0-9]{0,2}){0,5}");
    return std::regex_match(text, form);
}

// A node, or an instance as instanceOf() writes one: the node, '@' and udev's moment.
bool isInstanceText(const std::string& text)
{
    // The node may neither hold an '@' nor end in '/', so the first '@' can only open the moment,
    // which needs at least one digit.
    static const std::regex form("/[^@]*[^@/](@[0-9]+)?");
    return std::regex_match(text, form);
}

} // namespace

// `what` opens the error's sentence, as in "the bus must be a whole number from 1 to 255, not
// 'x'".
std::uint64_t parseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, const std::string& what)
{
    const std::optional<std::uint64_t> value = vusbdevice::parseWholeNumber(text, min, max);
    if (!value)
        throw UsageError(what + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", not '" + text + "'");
    return *value;
}

double parseSeconds(const std::string& text, const std::string& option, double max, bool zero)
{
    double value = 0;
    const char* end = text.data() + text.size();
    // The fixed format takes no exponent: for "1e3" the reading stops at the 'e', so `stop` is not
    // `end` and the text is refused. Unlike strtod, from_chars ignores the locale and skips no
    // leading blanks.
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    // Emptiness is tested before text[0] is read. The '-' has its own test because "-0" would
    // compare equal to 0, and isfinite() is needed because from_chars reads "nan", which is never
    // greater than `max`.
    if (text.empty() || text[0] == '-' || error != std::errc() || stop != end || !std::isfinite(value) || value > max ||
        (!zero && value == 0))
        throw UsageError(option + " must be a number of seconds from " + (zero ? "0" : "more than 0") + " to " +
                         format("%g", max) + ", not '" + text + "'");
    return value;
}

// Each option fills its own field, and a field whose option is absent keeps Selector's default.
// Whether the options agree with each other is not checked here.
Selector selector(const GivenOptions& given, bool acceptOtherTexts)
{
    Selector selector;
    selector.acceptOtherTexts = acceptOtherTexts;
    if (const auto device = given.value(Option::Device)) {
        const auto colon = device->find(':');
        // Tested before the colon, so that a path with a ':' in it is still taken as a node.
        if ((*device)[0] == '/') {
            selector.node = *device;
        } else if (colon != std::string::npos) {
            const auto bus = parseNumber(device->substr(0, colon), 1, 255, "the bus");
            const auto address = parseNumber(device->substr(colon + 1), 1, 127, "the address");
            selector.busAddress = {static_cast<int>(bus), static_cast<int>(address)};
        } else {
            throw UsageError("--device takes a node such as /dev/bus/usb/001/002 or BUS:ADDRESS such as 1:2, not '" +
                             *device + "'");
        }
    }
    if (const auto port = given.value(Option::Port)) {
        // Checked here, before any wait for a port that cannot exist.
        if (!isPortPath(*port))
            throw UsageError("--port takes a port path such as 1-1 or 1-1.2.3 (list shows each board's), not '" +
                             *port + "'");
        selector.port = *port;
    }
    if (const auto replacing = given.value(Option::Replacing)) {
        if (!isInstanceText(*replacing))
            throw UsageError("--replacing takes a node such as /dev/bus/usb/001/002 or an instance such as "
                             "/dev/bus/usb/001/002@8123456789 (list --json's \"instance\"), not '" +
                             *replacing + "'");
        selector.replacing = *replacing;
    }
    selector.all = given.flag(Option::All);
    if (const auto expect = given.value(Option::Expect))
        selector.expect = static_cast<unsigned>(parseNumber(*expect, 1, MAX_EXPECTED, "--expect"));
    if (const auto wait = given.value(Option::Wait))
        selector.waitSeconds = parseSeconds(*wait, "--wait", MAX_WAIT_SECONDS, true);
    return selector;
}

RestartSettings restartSettings(const GivenOptions& given, RestartMethod method)
{
    RestartSettings settings;
    settings.method = method;
    // The selection's --wait, or the restart's own, is also the wait for the board's return.
    for (const Option wait : {Option::Wait, Option::ReturnWait}) {
        // ReturnWait comes last in the loop, so it wins when both are given; with neither, the
        // default of RestartSettings stays.
        if (const auto seconds = given.value(wait))
            settings.waitSeconds = parseSeconds(*seconds, "--wait", MAX_WAIT_SECONDS, true);
    }
    if (const auto off = given.value(Option::Off))
        settings.offSeconds = parseSeconds(*off, "--off", MAX_OFF_SECONDS, true);
    return settings;
}

} // namespace vusbprobe
