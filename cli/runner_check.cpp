// SPDX-License-Identifier: MIT
// The conformance check: each rule a row of one table, applied to the bytes a device returned for
// its descriptors and for the standard requests that only read.
#include "runner.h"

#include <algorithm>
#include <map>
#include <set>

#include "number_text.h"
#include "texts.h"

namespace vusbprobe {

namespace {

constexpr int TRANSFER_TIMEOUT_MS = 1000;
// What a refused request may answer with, if it answers.
constexpr int REFUSED_REPLY_SIZE = 255;
constexpr int CONFIGURATION_HEADER_SIZE = USB_DT_CONFIG_SIZE;
constexpr int DEVICE_DESCRIPTOR_HEADER = 8;  // what a host asks for first, to learn bMaxPacketSize0
constexpr int STRING_HEADER_SIZE = 2;
constexpr int CONFIGURATION_FALLBACK_SIZE = 4096;

// A descriptor type no standard assigns, so no device has it.
constexpr int UNASSIGNED_DESCRIPTOR_TYPE = 0x1F;
// The device's vendor requests are CMD_ECHO and CMD_STATUS; this one it does not have.
constexpr int UNKNOWN_VENDOR_REQUEST = 0xFF;

// What the device returned for one request: the bytes, the transfer's result and its error text.
struct Reply {
    std::vector<unsigned char> bytes;
    int received = 0;
    std::string error;
};

Reply request(usb_dev_handle* handle, int requestType, int request, int value, int index, int length)
{
    Reply reply;
    reply.bytes.resize(static_cast<std::size_t>(std::max(length, 1)));
    reply.received = usb_control_msg(handle, requestType, request, value, index,
                                     reinterpret_cast<char*>(reply.bytes.data()), length, TRANSFER_TIMEOUT_MS);
    if (reply.received < 0)
        reply.error = transferErrorText(reply.received);
    reply.bytes.resize(static_cast<std::size_t>(std::max(reply.received, 0)));
    return reply;
}

Reply getDescriptor(usb_dev_handle* handle, int type, int index, int language, int length)
{
    return request(handle, USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR, (type << 8) | index, language, length);
}

// Read as the device module reads the texts it compares.
Reply getStringDescriptor(usb_dev_handle* handle, int index, int language)
{
    unsigned char bytes[VUSBDEVICE_STRING_DESCRIPTOR_SIZE] = {};
    Reply reply;
    reply.received = vusbdevice_read_string_descriptor(handle, index, language, bytes);
    if (reply.received < 0)
        reply.error = transferErrorText(reply.received);
    reply.bytes.assign(bytes, bytes + std::max(reply.received, 0));
    return reply;
}

// The bytes a rule looks at, with the reads a rule needs on a descriptor that may be short.
class Bytes {
public:
    Bytes(const unsigned char* bytes, int received) : bytes_(bytes, bytes + std::max(received, 0)) {}
    int size() const { return static_cast<int>(bytes_.size()); }
    unsigned byte(int i) const { return bytes_[static_cast<std::size_t>(i)]; }
    // The byte at `offset`, -1 past the end.
    int field(int offset) const { return offset < size() ? static_cast<int>(byte(offset)) : -1; }
    // The little-endian 16-bit field at `offset`, -1 when it is not all there.
    int word(int offset) const { return offset + 1 < size() ? static_cast<int>(unit(offset)) : -1; }
    // The field in words for a message: its value, or that the device did not return it.
    std::string found(int offset) const
    {
        return offset < size() ? format("%d", field(offset)) : format("none (only %d bytes returned)", size());
    }
    std::string foundWord(int offset) const
    {
        return offset + 1 < size() ? format("0x%04x", unit(offset)) : format("none (only %d bytes returned)", size());
    }
    // The little-endian 16-bit unit at byte `i`.
    unsigned unit(int i) const { return byte(i) | byte(i + 1) << 8; }
    // The end of the units both bLength and the byte count hold.
    int end() const { return size() < 1 ? 0 : std::min<int>(size(), static_cast<int>(byte(0))); }
    const std::vector<unsigned char>& all() const { return bytes_; }
    Bytes part(int at, int length) const
    {
        return Bytes(bytes_.data() + at, std::min(length, size() - at));
    }

private:
    std::vector<unsigned char> bytes_;
};

// The descriptors and replies a rule applies to.
enum Subject : unsigned {
    DEVICE = 1 << 0,
    LANGUAGES = 1 << 1,  // string descriptor 0
    TEXT = 1 << 2,       // the manufacturer's, product's and serial number's string descriptors
    CONFIGURATION = 1 << 3,  // the configuration descriptor set, whole
    INTERFACE = 1 << 4,
    ENDPOINT = 1 << 5,
    DEVICE_STATUS = 1 << 6,  // GET_STATUS to the device
    CONFIGURATION_VALUE = 1 << 7,  // GET_CONFIGURATION
};
constexpr unsigned ANY_STRING = LANGUAGES | TEXT;

// What a rule sees: the bytes, the device's speed, and for a descriptor inside the configuration
// set (or a reply that refers to it) the set and where in it the descriptor starts.
struct Seen {
    Bytes bytes;
    std::optional<Speed> speed;
    const Bytes* configuration = nullptr;
    int at = 0;
};

struct DescriptorRule {
    const char* name;
    unsigned subjects;  // Subject bits
    // Whether the rule applies to these bytes; empty for always.
    bool (*applies)(const Seen&);
    bool (*check)(const Seen&);
    // What was found, for a failed rule.
    std::string (*message)(const Seen&);
    bool needsSpeed = false;  // not run when the host does not know the speed
};

bool hasHeader(const Seen& s)
{
    return s.bytes.size() >= 2;
}

bool lacksHeader(const Seen& s)
{
    return !hasHeader(s);
}

// What strict UTF-16LE finds in a text's units: the first unpaired surrogate, and the first NUL
// unit before it; empty texts for none.
struct UnitProblems {
    std::string surrogate;
    std::string nul;
};

UnitProblems unitProblems(const Bytes& d)
{
    UnitProblems problems;
    const int end = d.end();
    for (int i = 2; i + 1 < end && problems.surrogate.empty(); i += 2) {
        const unsigned unit = d.unit(i);
        const int number = i / 2 - 1;
        if (unit == 0 && problems.nul.empty())
            problems.nul = format("unit %d is 0x0000", number);
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            problems.surrogate = format("unit %d is a low surrogate 0x%04x without a high one before it", number, unit);
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            const unsigned after = i + 3 < end ? d.unit(i + 2) : 0;
            if (after < 0xDC00 || after > 0xDFFF)
                problems.surrogate =
                    format("unit %d is a high surrogate 0x%04x without a low one after it", number, unit);
            i += 2;
        }
    }
    return problems;
}

bool hasEnglish(const Seen& s)
{
    for (int i = 2; i + 1 < s.bytes.end(); i += 2) {
        if (s.bytes.unit(i) == VUSBDEVICE_LANGID)
            return true;
    }
    return false;
}

const char* speedName(Speed speed)
{
    switch (speed) {
    case Speed::Low:
        return "low";
    case Speed::Full:
        return "full";
    case Speed::High:
        return "high";
    case Speed::Super:
        return "super";
    }
    return "unknown";
}

// bMaxPacketSize0 at each speed: 8 at low speed, 8 to 64 at full speed, 64 at high speed and 9
// (2^9 = 512) from super speed on.
bool packetSizeForSpeed(int packet, Speed speed)
{
    switch (speed) {
    case Speed::Low:
        return packet == 8;
    case Speed::Full:
        return packet == 8 || packet == 16 || packet == 32 || packet == 64;
    case Speed::High:
        return packet == 64;
    case Speed::Super:
        return packet == 9;
    }
    return false;
}

const int USB_VERSIONS[] = {0x0100, 0x0110, 0x0200, 0x0201, 0x0210, 0x0300, 0x0310, 0x0320};

// A high-speed device is one of USB 2.0 or later, a super-speed one of 3.0 or later.
bool versionForSpeed(int version, Speed speed)
{
    if (speed == Speed::High)
        return version >= 0x0200;
    if (speed == Speed::Super)
        return version >= 0x0300;
    return true;
}

bool knownVersion(const Seen& s)
{
    return std::find(std::begin(USB_VERSIONS), std::end(USB_VERSIONS), s.bytes.word(2)) != std::end(USB_VERSIONS);
}

// Right at one speed or another: 8 to 64, or 9 as the exponent of 512 from super speed on.
bool knownPacketSize(const Seen& s)
{
    const int packet = s.bytes.field(7);
    return packet == 8 || packet == 16 || packet == 32 || packet == 64 || packet == 9;
}

// The sub-descriptors of the configuration set by their bLength, from the start: the offset of
// each, and where the walk stopped (the set's size when it walked exactly to the end).
struct Walk {
    std::vector<int> offsets;
    int end = 0;
    bool exact = false;
};

Walk walk(const Bytes& set)
{
    Walk w;
    // The configuration's own descriptor has the standard's size whatever its bLength says, so
    // that a wrong bLength there fails its own rule only.
    int at = std::min(CONFIGURATION_HEADER_SIZE, set.size());
    while (at + 1 < set.size()) {
        const int length = static_cast<int>(set.byte(at));
        if (length < 2 || at + length > set.size())
            break;
        w.offsets.push_back(at);
        at += length;
    }
    w.end = at;
    w.exact = at == set.size();
    return w;
}

// The offsets of the descriptors of one type in the set, as far as it walks.
std::vector<int> descriptorsOf(const Bytes& set, int type)
{
    std::vector<int> found;
    for (const int at : walk(set).offsets) {
        if (set.byte(at + 1) == static_cast<unsigned>(type))
            found.push_back(at);
    }
    return found;
}

int interfaceCount(const Bytes& set)
{
    std::set<unsigned> numbers;
    for (const int at : descriptorsOf(set, USB_DT_INTERFACE)) {
        if (at + 2 < set.size())
            numbers.insert(set.byte(at + 2));
    }
    return static_cast<int>(numbers.size());
}

// The endpoint descriptors between the interface descriptor at `at` and the next interface.
int endpointsAfter(const Bytes& set, int at)
{
    int count = 0;
    for (const int offset : walk(set).offsets) {
        if (offset <= at)
            continue;
        const unsigned type = set.byte(offset + 1);
        if (type == USB_DT_INTERFACE)
            break;
        count += type == USB_DT_ENDPOINT;
    }
    return count;
}

bool walksExactly(const Seen& s)
{
    return walk(s.bytes).exact;
}

std::string duplicateEndpoint(const Bytes& set)
{
    std::set<unsigned> addresses;
    for (const int at : descriptorsOf(set, USB_DT_ENDPOINT)) {
        if (at + 2 < set.size() && !addresses.insert(set.byte(at + 2)).second)
            return format("endpoint address 0x%02x appears twice", set.byte(at + 2));
    }
    return "";
}

// Every rule, in the order the outputs list them.
const DescriptorRule RULES[] = {
    {"bLength", DEVICE, nullptr, [](const Seen& s) { return s.bytes.field(0) == USB_DT_DEVICE_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(0) + " instead of 18"; }},
    {"bDescriptorType", DEVICE, nullptr, [](const Seen& s) { return s.bytes.field(1) == USB_DT_DEVICE; },
     [](const Seen& s) { return "bDescriptorType " + s.bytes.found(1) + " instead of 1"; }},
    {"bcdUSB", DEVICE, nullptr, knownVersion,
     [](const Seen& s) { return "bcdUSB " + s.bytes.foundWord(2) + ", not a released version of USB"; }},
    // The speed rules judge only values that are right at some speed, so that a wrong one fails once.
    {"bcdUSB_speed", DEVICE, knownVersion, [](const Seen& s) { return versionForSpeed(s.bytes.word(2), *s.speed); },
     [](const Seen& s) {
         return "bcdUSB " + s.bytes.foundWord(2) + " at " + speedName(*s.speed) + " speed, which needs a later version";
     },
     true},
    {"bMaxPacketSize0", DEVICE, nullptr, knownPacketSize,
     [](const Seen& s) { return "bMaxPacketSize0 " + s.bytes.found(7) + ", not one of 8, 16, 32, 64 (or 9)"; }},
    {"bMaxPacketSize0_speed", DEVICE, knownPacketSize,
     [](const Seen& s) { return packetSizeForSpeed(s.bytes.field(7), *s.speed); },
     [](const Seen& s) {
         const char* allowed = *s.speed == Speed::Low    ? "8"
                               : *s.speed == Speed::Full ? "8, 16, 32 or 64"
                               : *s.speed == Speed::High ? "64"
                                                         : "9";
         return "bMaxPacketSize0 " + s.bytes.found(7) + " at " + speedName(*s.speed) + " speed, where it must be " +
                allowed;
     },
     true},
    {"bNumConfigurations", DEVICE, nullptr, [](const Seen& s) { return s.bytes.field(17) > 0; },
     [](const Seen& s) { return "bNumConfigurations " + s.bytes.found(17) + ", none to configure"; }},

    {"size", LANGUAGES, nullptr, [](const Seen& s) { return s.bytes.size() >= 4; },
     [](const Seen& s) { return format("%d bytes returned, fewer than the 4 of one language", s.bytes.size()); }},
    // A string descriptor without its two header bytes fails this one rule and no other.
    {"bLength", ANY_STRING, lacksHeader, [](const Seen&) { return false; },
     [](const Seen& s) { return format("%d bytes returned, fewer than the 2 of the header", s.bytes.size()); }},
    {"bLength_even", ANY_STRING, hasHeader, [](const Seen& s) { return s.bytes.byte(0) % 2 == 0; },
     [](const Seen& s) { return format("bLength %u is odd", s.bytes.byte(0)); }},
    {"bDescriptorType", ANY_STRING, hasHeader, [](const Seen& s) { return s.bytes.byte(1) == USB_DT_STRING; },
     [](const Seen& s) { return format("bDescriptorType %u instead of 3", s.bytes.byte(1)); }},
    {"bLength_matches", ANY_STRING, hasHeader,
     [](const Seen& s) { return static_cast<int>(s.bytes.byte(0)) == s.bytes.size(); },
     [](const Seen& s) { return format("bLength %u but %d bytes returned", s.bytes.byte(0), s.bytes.size()); }},
    {"bLength", TEXT, hasHeader, [](const Seen& s) { return s.bytes.byte(0) >= 2; },
     [](const Seen& s) { return format("bLength %u, shorter than the header", s.bytes.byte(0)); }},
    {"langid", LANGUAGES, hasHeader, hasEnglish,
     [](const Seen&) { return std::string("0x0409 is not among the languages"); }},
    {"utf16", TEXT, hasHeader, [](const Seen& s) { return unitProblems(s.bytes).surrogate.empty(); },
     [](const Seen& s) { return unitProblems(s.bytes).surrogate; }},
    {"no_nul", TEXT, hasHeader, [](const Seen& s) { return unitProblems(s.bytes).nul.empty(); },
     [](const Seen& s) { return unitProblems(s.bytes).nul; }},

    {"bLength", CONFIGURATION, nullptr, [](const Seen& s) { return s.bytes.field(0) == CONFIGURATION_HEADER_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(0) + " instead of 9"; }},
    {"bDescriptorType", CONFIGURATION, nullptr, [](const Seen& s) { return s.bytes.field(1) == USB_DT_CONFIG; },
     [](const Seen& s) { return "bDescriptorType " + s.bytes.found(1) + " instead of 2"; }},
    {"wTotalLength", CONFIGURATION, nullptr, [](const Seen& s) { return s.bytes.word(2) == s.bytes.size(); },
     [](const Seen& s) {
         const std::string total = s.bytes.word(2) >= 0 ? format("%d", s.bytes.word(2)) : s.bytes.found(3);
         return "wTotalLength " + total + format(" but %d bytes returned for it", s.bytes.size());
     }},
    // Counts are judged on a set that walks, as the walk rule reports one that does not.
    {"bNumInterfaces", CONFIGURATION, walksExactly,
     [](const Seen& s) { return s.bytes.field(4) == interfaceCount(s.bytes); },
     [](const Seen& s) {
         return "bNumInterfaces " + s.bytes.found(4) + format(" but %d interfaces follow", interfaceCount(s.bytes));
     }},
    {"bConfigurationValue", CONFIGURATION, nullptr, [](const Seen& s) { return s.bytes.field(5) > 0; },
     [](const Seen& s) { return "bConfigurationValue " + s.bytes.found(5) + ", which means not configured"; }},
    {"bmAttributes", CONFIGURATION, nullptr,
     [](const Seen& s) { return s.bytes.field(7) >= 0 && (s.bytes.field(7) & 0x9F) == 0x80; },
     [](const Seen& s) { return "bmAttributes " + s.bytes.found(7) + ": bit 7 must be set and bits 0-4 clear"; }},
    {"walk", CONFIGURATION, nullptr, walksExactly,
     [](const Seen& s) {
         return format("the sub-descriptors' bLength walk stops at byte %d of %d", walk(s.bytes).end, s.bytes.size());
     }},
    {"endpoints_unique", CONFIGURATION, nullptr, [](const Seen& s) { return duplicateEndpoint(s.bytes).empty(); },
     [](const Seen& s) { return duplicateEndpoint(s.bytes); }},

    {"bLength", INTERFACE, nullptr, [](const Seen& s) { return s.bytes.field(0) == USB_DT_INTERFACE_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(0) + " instead of 9"; }},
    {"bNumEndpoints", INTERFACE, [](const Seen& s) { return walk(*s.configuration).exact; },
     [](const Seen& s) { return s.bytes.field(4) == endpointsAfter(*s.configuration, s.at); },
     [](const Seen& s) {
         return "bNumEndpoints " + s.bytes.found(4) +
                format(" but %d endpoint descriptors follow", endpointsAfter(*s.configuration, s.at));
     }},

    {"bLength", ENDPOINT, nullptr, [](const Seen& s) { return s.bytes.field(0) == 7 || s.bytes.field(0) == 9; },
     [](const Seen& s) { return "bLength " + s.bytes.found(0) + " instead of 7 (or 9 for audio)"; }},
    {"bEndpointAddress", ENDPOINT, nullptr,
     [](const Seen& s) {
         const int address = s.bytes.field(2);
         return address >= 0 && (address & 0x70) == 0 && (address & 0x0F) != 0;
     },
     [](const Seen& s) { return "bEndpointAddress " + s.bytes.found(2) + ": bits 4-6 must be clear, the number 1-15"; }},
    {"wMaxPacketSize", ENDPOINT, nullptr, [](const Seen& s) { return (s.bytes.word(4) & 0x7FF) > 0; },
     [](const Seen& s) { return "wMaxPacketSize " + s.bytes.foundWord(4) + ", no room for a byte"; }},
    {"low_speed", ENDPOINT, nullptr,
     [](const Seen& s) {
         return *s.speed != Speed::Low || (s.bytes.field(3) >= 0 && (s.bytes.field(3) & 0x03) == 0x03 &&
                                           s.bytes.word(4) >= 0 && s.bytes.word(4) <= 8);
     },
     [](const Seen& s) {
         return "bmAttributes " + s.bytes.found(3) + ", wMaxPacketSize " + s.bytes.foundWord(4) +
                " at low speed, where only interrupt endpoints of at most 8 bytes are allowed";
     },
     true},

    {"length", DEVICE_STATUS, nullptr, [](const Seen& s) { return s.bytes.size() == 2; },
     [](const Seen& s) { return format("%d bytes instead of 2", s.bytes.size()); }},
    {"reserved", DEVICE_STATUS, [](const Seen& s) { return s.bytes.size() == 2; },
     [](const Seen& s) { return (s.bytes.unit(0) & 0xFFFC) == 0; },
     [](const Seen& s) { return format("status 0x%04x: bits 2-15 are reserved and must be 0", s.bytes.unit(0)); }},

    {"length", CONFIGURATION_VALUE, nullptr, [](const Seen& s) { return s.bytes.size() == 1; },
     [](const Seen& s) { return format("%d bytes instead of 1", s.bytes.size()); }},
    {"value", CONFIGURATION_VALUE, [](const Seen& s) { return s.bytes.size() == 1; },
     [](const Seen& s) {
         return s.bytes.byte(0) == 0 || (s.configuration && static_cast<int>(s.bytes.byte(0)) == s.configuration->field(5));
     },
     [](const Seen& s) {
         return format("configuration %u, neither 0 nor the configuration the descriptor names", s.bytes.byte(0));
     }},
};

// Applies the rules of one subject under `prefix`: a failed transfer is one failed rule
// "PREFIX.read", and a rule that needs the speed is not run when the host does not know it.
void applyRules(const std::string& prefix, Subject subject, const Seen& seen, int received, const std::string& error,
                CheckResult& result)
{
    if (received < 0) {
        result.rules.push_back({prefix + ".read", false, error, {}});
        return;
    }
    for (const DescriptorRule& rule : RULES) {
        if (!(rule.subjects & subject) || (rule.applies && !rule.applies(seen)))
            continue;
        const std::string name = prefix + "." + rule.name;
        if (rule.needsSpeed && !seen.speed) {
            result.rules.push_back({name, false, "the device's speed is unknown", {}, false});
            continue;
        }
        const bool passed = rule.check(seen);
        result.rules.push_back({name, passed, passed ? std::string() : rule.message(seen),
                                passed ? std::vector<unsigned char>() : seen.bytes.all()});
    }
}

void addRule(CheckResult& result, const std::string& name, bool passed, const std::string& detail,
             const std::vector<unsigned char>& bytes)
{
    result.rules.push_back({name, passed, passed ? std::string() : detail,
                            passed ? std::vector<unsigned char>() : bytes});
}

void addNotRun(CheckResult& result, const std::string& name, const std::string& why)
{
    result.rules.push_back({name, false, why, {}, false});
}

// A request the device must refuse: it must stall it (EPIPE), and answer the next request, a read
// of its device descriptor, as before. False when the device did not recover.
bool checkRefusal(usb_dev_handle* handle, const std::string& name, int requestType, int requestNumber, int value,
                  const std::vector<unsigned char>& device, CheckResult& result)
{
    const Reply refused = request(handle, requestType, requestNumber, value, 0, REFUSED_REPLY_SIZE);
    const std::string answer = refused.received >= 0 ? format("%d bytes answered", refused.received)
                                                     : "failed with \"" + refused.error + "\"";
    addRule(result, name, refused.received == -EPIPE, answer + " instead of a stall", refused.bytes);
    const Reply after = getDescriptor(handle, USB_DT_DEVICE, 0, 0, USB_DT_DEVICE_SIZE);
    const bool recovered = after.received >= 0 && after.bytes == device;
    const std::string how = after.received < 0 ? "the next request failed with \"" + after.error + "\""
                                               : "the next read of the device descriptor differs";
    addRule(result, name + ".recovery", recovered, how, after.bytes);
    return recovered;
}

// The rules some good firmware fails: the status of the interface and of each endpoint, and the
// self-powered bit that GET_STATUS reports against the one the configuration declares.
void checkStrict(usb_dev_handle* handle, const Bytes& set, const Reply& status, CheckResult& result)
{
    if (status.received == 2 && set.field(7) >= 0) {
        const bool reported = status.bytes[0] & 0x01;
        const bool declared = set.field(7) & 0x40;
        addRule(result, "strict.self_powered", reported == declared,
                format("GET_STATUS says %s powered, the configuration's bmAttributes %s powered",
                       reported ? "self" : "bus", declared ? "self" : "bus"),
                status.bytes);
    } else {
        addNotRun(result, "strict.self_powered", "GET_STATUS or the configuration gave no power bits");
    }
    std::set<unsigned> interfaces;
    for (const int at : descriptorsOf(set, USB_DT_INTERFACE)) {
        if (at + 2 < set.size())
            interfaces.insert(set.byte(at + 2));
    }
    std::vector<std::pair<std::string, std::pair<int, unsigned>>> recipients;
    for (const unsigned number : interfaces)
        recipients.push_back({format("strict.interface%u.status", number), {USB_RECIP_INTERFACE, number}});
    std::set<unsigned> endpoints;
    for (const int at : descriptorsOf(set, USB_DT_ENDPOINT)) {
        if (at + 2 < set.size() && endpoints.insert(set.byte(at + 2)).second)
            recipients.push_back({format("strict.endpoint0x%02x.status", set.byte(at + 2)),
                                  {USB_RECIP_ENDPOINT, set.byte(at + 2)}});
    }
    for (const auto& [name, recipient] : recipients) {
        const Reply reply = request(handle, USB_ENDPOINT_IN | recipient.first, USB_REQ_GET_STATUS, 0,
                                    static_cast<int>(recipient.second), 2);
        if (reply.received < 0) {
            addRule(result, name, false, reply.error, {});
            continue;
        }
        // An endpoint may report itself halted (bit 0) only after a host halted it: none has.
        const bool zero = reply.received == 2 && reply.bytes[0] == 0 && reply.bytes[1] == 0;
        addRule(result, name, zero, format("%d bytes, not the 2 zero bytes of nothing set", reply.received),
                reply.bytes);
    }
}

} // namespace

std::optional<Speed> speedFromSysfs(const std::string& text)
{
    if (text == "1.5")
        return Speed::Low;
    if (text == "12")
        return Speed::Full;
    if (text == "480")
        return Speed::High;
    const auto megabits = vusbdevice::parseWholeNumber(text, 5000, 1'000'000);
    if (megabits)
        return Speed::Super;
    return std::nullopt;
}

void checkDeviceDescriptor(const unsigned char* bytes, int received, const std::string& error, CheckResult& result,
                           std::optional<Speed> speed)
{
    applyRules("device", DEVICE, {Bytes(bytes, received), speed}, received, error, result);
}

void checkLanguages(const unsigned char* bytes, int received, const std::string& error, CheckResult& result)
{
    applyRules("string0", LANGUAGES, {Bytes(bytes, received), {}}, received, error, result);
}

void checkString(const std::string& which, const unsigned char* bytes, int received, const std::string& error,
                 CheckResult& result)
{
    applyRules(which, TEXT, {Bytes(bytes, received), {}}, received, error, result);
}

void checkConfiguration(const unsigned char* bytes, int received, const std::string& error, CheckResult& result,
                        std::optional<Speed> speed)
{
    const Bytes set(bytes, received);
    applyRules("configuration", CONFIGURATION, {set, speed}, received, error, result);
    if (received < 0)
        return;
    for (const int at : descriptorsOf(set, USB_DT_INTERFACE)) {
        const std::string name = format("interface%d.%d", set.field(at + 2), set.field(at + 3));
        applyRules(name, INTERFACE, {set.part(at, static_cast<int>(set.byte(at))), speed, &set, at}, received, "",
                   result);
    }
    // Named by address; a repeated address (a failed rule already) by its place among them too.
    std::map<std::string, int> seen;
    for (const int at : descriptorsOf(set, USB_DT_ENDPOINT)) {
        std::string name = at + 2 < set.size() ? format("endpoint0x%02x", set.byte(at + 2)) : "endpoint";
        if (const int earlier = seen[name]++; earlier > 0)
            name += format("_%d", earlier + 1);
        applyRules(name, ENDPOINT, {set.part(at, static_cast<int>(set.byte(at))), speed, &set, at}, received, "",
                   result);
    }
}

CheckResult checkDescriptors(usb_dev_handle* handle, const CheckSettings& settings)
{
    CheckResult result;
    const Reply device = getDescriptor(handle, USB_DT_DEVICE, 0, 0, USB_DT_DEVICE_SIZE);
    checkDeviceDescriptor(device.bytes.data(), device.received, device.error, result, settings.speed);

    // A host asks for the first 8 bytes before it knows bMaxPacketSize0.
    const Reply head = getDescriptor(handle, USB_DT_DEVICE, 0, 0, DEVICE_DESCRIPTOR_HEADER);
    if (head.received < 0) {
        addRule(result, "lengths.device", false, head.error, {});
    } else {
        const bool same = head.received == DEVICE_DESCRIPTOR_HEADER && device.received >= DEVICE_DESCRIPTOR_HEADER &&
                          std::equal(head.bytes.begin(), head.bytes.end(), device.bytes.begin());
        addRule(result, "lengths.device", same,
                format("%d bytes for a wLength of 8, not the descriptor's first 8", head.received), head.bytes);
    }

    // The configuration set in two reads, as a host makes them: its header for wTotalLength, then all of it.
    // Without a header, one read of what a set usually fits in still checks the rest.
    const Reply header = getDescriptor(handle, USB_DT_CONFIG, 0, 0, CONFIGURATION_HEADER_SIZE);
    addRule(result, "lengths.configuration", header.received == CONFIGURATION_HEADER_SIZE,
            header.received < 0 ? header.error : format("%d bytes for a wLength of 9", header.received), header.bytes);
    const int total = header.received >= 4 ? header.bytes[2] | header.bytes[3] << 8 : CONFIGURATION_FALLBACK_SIZE;
    const Reply set = getDescriptor(handle, USB_DT_CONFIG, 0, 0, total);
    checkConfiguration(set.bytes.data(), set.received, set.error, result, settings.speed);

    const Reply languages = getStringDescriptor(handle, 0, 0);
    checkLanguages(languages.bytes.data(), languages.received, languages.error, result);

    // The indexes as this read of the device descriptor gave them, else libusb's record.
    const usb_device_descriptor& known = usb_device(handle)->descriptor;
    const struct {
        const char* name;
        int offset;
        int fallback;
    } strings[] = {{"manufacturer", 14, known.iManufacturer}, {"product", 15, known.iProduct},
                   {"serial", 16, known.iSerialNumber}};
    std::optional<std::pair<int, Reply>> product;
    for (const auto& string : strings) {
        const int index = device.received > string.offset ? device.bytes[string.offset] : string.fallback;
        if (index == 0) {
            result.rules.push_back(
                {std::string(string.name) + ".index", false, "the device descriptor names no string", {}});
            continue;
        }
        const Reply text = getStringDescriptor(handle, index, VUSBDEVICE_LANGID);
        checkString(string.name, text.bytes.data(), text.received, text.error, result);
        if (string.offset == 15)
            product.emplace(index, text);
    }
    // A host that asks for a string's header alone learns its length from it.
    if (product && product->second.received >= STRING_HEADER_SIZE) {
        const Reply stringHead =
            getDescriptor(handle, USB_DT_STRING, product->first, VUSBDEVICE_LANGID, STRING_HEADER_SIZE);
        const bool same = stringHead.received == STRING_HEADER_SIZE &&
                          std::equal(stringHead.bytes.begin(), stringHead.bytes.end(), product->second.bytes.begin());
        addRule(result, "lengths.string_header", same,
                stringHead.received < 0
                    ? stringHead.error
                    : format("%d bytes for a wLength of 2, not the product string's header", stringHead.received),
                stringHead.bytes);
    } else {
        addNotRun(result, "lengths.string_header", "the product string could not be read");
    }

    const Reply status = request(handle, USB_ENDPOINT_IN | USB_RECIP_DEVICE, USB_REQ_GET_STATUS, 0, 0, 2);
    applyRules("get_status", DEVICE_STATUS, {Bytes(status.bytes.data(), status.received), settings.speed},
               status.received, status.error, result);
    const Bytes configuration(set.bytes.data(), set.received);
    const Reply value = request(handle, USB_ENDPOINT_IN | USB_RECIP_DEVICE, USB_REQ_GET_CONFIGURATION, 0, 0, 1);
    applyRules("get_configuration", CONFIGURATION_VALUE,
               {Bytes(value.bytes.data(), value.received), settings.speed, set.received >= 0 ? &configuration : nullptr},
               value.received, value.error, result);
    if (settings.strict)
        checkStrict(handle, configuration, status, result);

    // Last, as a device that does not recover from them would fail every later request.
    if (device.received < 0) {
        addNotRun(result, "stall.descriptor_type", "the device descriptor to compare with could not be read");
        addNotRun(result, "stall.vendor_request", "the device descriptor to compare with could not be read");
        return result;
    }
    if (checkRefusal(handle, "stall.descriptor_type", USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR,
                     UNASSIGNED_DESCRIPTOR_TYPE << 8, device.bytes, result))
        checkRefusal(handle, "stall.vendor_request", VUSBDEVICE_REQUEST_TYPE, UNKNOWN_VENDOR_REQUEST, 0, device.bytes,
                     result);
    else
        addNotRun(result, "stall.vendor_request", "the device did not recover from the last stall");
    return result;
}

} // namespace vusbprobe
