// SPDX-License-Identifier: MIT
// The conformance check: each rule a row of one table, applied to the bytes a device returned for
// its descriptors and for the standard requests that only read, and with --configure to what those
// that set the configuration, interfaces and halts leave behind. A rule fails the check, or only
// warns (unless --strict): rules of our own, and replies no host depends on.
#include "checks/runner.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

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
// More than any device descriptor; the most a host asks for at once with a one-byte length.
constexpr int LONG_DEVICE_READ = 255;
// Above 255, with a low byte (9) below any configuration set's size: a firmware that keeps only
// that byte of wLength sends too little.
constexpr int LONG_CONFIGURATION_READ = 0x0100 + CONFIGURATION_HEADER_SIZE;
constexpr int BOS_HEADER_SIZE = 5;
constexpr int QUALIFIER_SIZE = 10;
// Strings read in each language the device lists, at most this many languages.
constexpr std::size_t MOST_LANGUAGES = 8;

constexpr int DT_DEVICE_QUALIFIER = 6;
constexpr int DT_OTHER_SPEED_CONFIGURATION = 7;
constexpr int DT_BOS = 15;
// A descriptor type no standard assigns, so no device has it.
constexpr int UNASSIGNED_DESCRIPTOR_TYPE = 0x1F;
// The device's vendor requests are CMD_ECHO and CMD_STATUS; this one it does not have.
constexpr int UNKNOWN_VENDOR_REQUEST = 0xFF;

// Device descriptor fields.
constexpr int I_MANUFACTURER = 14;
constexpr int I_PRODUCT = 15;
constexpr int I_SERIAL_NUMBER = 16;
constexpr int B_NUM_CONFIGURATIONS = 17;

// The endpoint transfer types, bits 0-1 of bmAttributes.
constexpr int CONTROL = 0, ISOCHRONOUS = 1, BULK = 2, INTERRUPT = 3;

const char* const OWN_RULE = "vusbprobe";

// What the device returned for one request: the bytes, the transfer's result and its error text.
struct Reply {
    std::vector<unsigned char> bytes;
    int received = 0;
    std::string error;
};

// The device's control pipe: every request sent on it is recorded, with its result.
class ControlPipe {
public:
    ControlPipe(usb_dev_handle* handle, std::vector<SentRequest>& sent) : handle_(handle), sent_(sent) {}
    usb_dev_handle* handle() const { return handle_; }

    // A device-to-host request of at most `length` bytes.
    Reply in(int requestType, int request, int value, int index, int length)
    {
        Reply reply;
        reply.bytes.resize(static_cast<std::size_t>(std::max(length, 1)));
        reply.received = usb_control_msg(handle_, requestType, request, value, index,
                                         reinterpret_cast<char*>(reply.bytes.data()), length, TRANSFER_TIMEOUT_MS);
        return finish(std::move(reply), requestType, request, value, index, length);
    }
    // A host-to-device request without data: the transfer's result.
    int out(int requestType, int request, int value, int index)
    {
        const int result =
            usb_control_msg(handle_, requestType, request, value, index, nullptr, 0, TRANSFER_TIMEOUT_MS);
        record(requestType, request, value, index, 0, result);
        return result;
    }
    // Read as the device module reads the texts it compares.
    Reply string(int index, int language)
    {
        unsigned char bytes[VUSBDEVICE_STRING_DESCRIPTOR_SIZE] = {};
        Reply reply;
        reply.received = vusbdevice_read_string_descriptor(handle_, index, language, bytes);
        reply.bytes.assign(bytes, bytes + sizeof bytes);
        return finish(std::move(reply), USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_STRING << 8 | index, language,
                      VUSBDEVICE_STRING_DESCRIPTOR_SIZE);
    }

private:
    Reply finish(Reply reply, int requestType, int request, int value, int index, int length)
    {
        if (reply.received < 0)
            reply.error = transferErrorText(reply.received);
        reply.bytes.resize(static_cast<std::size_t>(std::max(reply.received, 0)));
        record(requestType, request, value, index, length, reply.received);
        return reply;
    }
    void record(int requestType, int request, int value, int index, int length, int result)
    {
        sent_.push_back({static_cast<std::uint8_t>(requestType), static_cast<std::uint8_t>(request),
                         static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(index),
                         static_cast<std::uint16_t>(length), result});
    }
    usb_dev_handle* handle_;
    std::vector<SentRequest>& sent_;
};

Reply getDescriptor(ControlPipe& pipe, int type, int index, int language, int length)
{
    return pipe.in(USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR, (type << 8) | index, language, length);
}

// A descriptor set in two reads, as a host reads one: its header for wTotalLength, then all of it.
// Without a header, one read of what a set usually fits in still checks the rest.
struct SetReads {
    Reply header;
    Reply set;
};

SetReads readSet(ControlPipe& pipe, int type, int index, int headerSize)
{
    SetReads reads;
    reads.header = getDescriptor(pipe, type, index, 0, headerSize);
    const int total =
        reads.header.received >= 4 ? reads.header.bytes[2] | reads.header.bytes[3] << 8 : CONFIGURATION_FALLBACK_SIZE;
    reads.set = getDescriptor(pipe, type, index, 0, total);
    return reads;
}

// The bytes a rule looks at, with the reads a rule needs on a descriptor that may be short.
class Bytes {
public:
    Bytes() = default;
    Bytes(const unsigned char* bytes, int received) : bytes_(bytes, bytes + std::max(received, 0)) {}
    explicit Bytes(const Reply& reply) : Bytes(reply.bytes.data(), reply.received) {}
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
    Bytes part(int at, int length) const { return Bytes(bytes_.data() + at, std::min(length, size() - at)); }

private:
    std::vector<unsigned char> bytes_;
};

// What the limits of the standard are at one speed.
struct SpeedLimits {
    Speed speed;
    const char* name;
    std::vector<int> packetSizes0; // bMaxPacketSize0 (from super speed on, the exponent of 2)
    std::vector<int> controlSizes; // wMaxPacketSize of other control endpoints
    std::vector<int> bulkSizes;    // empty: no bulk endpoints at this speed
    int interruptMost;
    int isochronousMost; // 0: no isochronous endpoints at this speed
    int interruptIntervalLeast, interruptIntervalMost;
    bool transactions;        // bits 11-12 of a periodic endpoint's wMaxPacketSize may be set
    int powerUnit, powerMost; // bMaxPower's unit and the most it may ask for, in mA
    const char* sizeSection;
};

const SpeedLimits SPEEDS[] = {
    {Speed::Low, "low", {8}, {8}, {}, 8, 0, 10, 255, false, 2, 500, "USB 2.0 §5.5.3, §5.7.3"},
    {Speed::Full,
     "full",
     {8, 16, 32, 64},
     {8, 16, 32, 64},
     {8, 16, 32, 64},
     64,
     1023,
     1,
     255,
     false,
     2,
     500,
     "USB 2.0 §5.5.3, §5.6.3, §5.7.3, §5.8.3"},
    {Speed::High, "high", {64}, {64}, {512}, 1024, 1024, 1, 16, true, 2, 500, "USB 2.0 §5.5.3, §5.6.3, §5.7.3, §5.8.3"},
    {Speed::Super, "super", {9}, {512}, {1024}, 1024, 1024, 1, 16, false, 8, 900, "USB 3.2 §9.6.6"},
};

const SpeedLimits& limits(Speed speed)
{
    return *std::find_if(std::begin(SPEEDS), std::end(SPEEDS), [&](const SpeedLimits& l) { return l.speed == speed; });
}

bool among(int value, const std::vector<int>& values)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

std::string listed(const std::vector<int>& values)
{
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + std::to_string(values[i]);
    return text;
}

// The descriptors and replies a rule applies to.
enum Subject : unsigned {
    DEVICE = 1 << 0,
    LANGUAGES = 1 << 1,     // string descriptor 0
    TEXT = 1 << 2,          // any other string descriptor
    CONFIGURATION = 1 << 3, // the configuration descriptor set, whole
    INTERFACE = 1 << 4,
    ENDPOINT = 1 << 5,
    DEVICE_STATUS = 1 << 6,       // GET_STATUS to the device
    CONFIGURATION_VALUE = 1 << 7, // GET_CONFIGURATION
    ALTERNATE = 1 << 8,           // GET_INTERFACE
    INTERFACE_STATUS = 1 << 9,
    ENDPOINT_STATUS = 1 << 10,
    QUALIFIER = 1 << 11,   // the device qualifier
    OTHER_SPEED = 1 << 12, // the other-speed configuration set
    BOS = 1 << 13,
};
constexpr unsigned ANY_STRING = LANGUAGES | TEXT;

// How each subject's rules are named, and what a failed read of it is.
struct SubjectInfo {
    Subject subject;
    const char* pattern; // the prefix, with the placeholders the manual explains
    const char* section; // of the request that reads it
    Severity readSeverity;
    bool readAlone = true; // false for the descriptors read with the configuration set: no read rule of their own
};

const SubjectInfo SUBJECTS[] = {
    {DEVICE, "device", "USB 2.0 §9.4.3, §9.6.1", Severity::Fail},
    {LANGUAGES, "string0", "USB 2.0 §9.6.7", Severity::Fail},
    {TEXT, "STRING", "USB 2.0 §9.6.7", Severity::Fail},
    {CONFIGURATION, "configuration", "USB 2.0 §9.4.3, §9.6.3", Severity::Fail},
    {INTERFACE, "interfaceN.A", "USB 2.0 §9.6.5", Severity::Fail, false},
    {ENDPOINT, "interfaceN.A.endpointEP", "USB 2.0 §9.6.6", Severity::Fail, false},
    {DEVICE_STATUS, "get_status", "USB 2.0 §9.4.5", Severity::Fail},
    {CONFIGURATION_VALUE, "get_configuration", "USB 2.0 §9.4.2", Severity::Fail},
    {ALTERNATE, "get_interfaceN", "USB 2.0 §9.4.4", Severity::Fail},
    // Small firmware often stalls these; no host depends on them.
    {INTERFACE_STATUS, "get_status.interfaceN", "USB 2.0 §9.4.5", Severity::Warn},
    {ENDPOINT_STATUS, "get_status.endpointEP", "USB 2.0 §9.4.5", Severity::Warn},
    {QUALIFIER, "device_qualifier", "USB 2.0 §9.6.2", Severity::Fail},
    {OTHER_SPEED, "other_speed_configuration", "USB 2.0 §9.6.4", Severity::Fail},
    {BOS, "bos", "USB 3.2 §9.6.2", Severity::Fail},
};

const SubjectInfo& subjectInfo(Subject subject)
{
    return *std::find_if(std::begin(SUBJECTS), std::end(SUBJECTS),
                         [&](const SubjectInfo& info) { return info.subject == subject; });
}

// What a rule sees: the bytes, the device's speed, and for a descriptor inside the configuration
// set (or a reply that refers to it) the set and where in it the descriptor starts.
struct Seen {
    Bytes bytes;
    std::optional<Speed> speed;
    const Bytes* configuration = nullptr;
    int at = 0;
    // For the configuration set and its interfaces: what a longer read returned. For an interface's
    // reply its number, for an endpoint its interface's alternate setting.
    const Bytes* longer = nullptr;
    int number = 0;
};

struct DescriptorRule {
    const char* name;
    unsigned subjects;  // Subject bits
    const char* section;
    Severity severity;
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

// The language IDs string descriptor 0 lists.
std::vector<int> languagesOf(const Bytes& d)
{
    std::vector<int> languages;
    for (int i = 2; i + 1 < d.end(); i += 2)
        languages.push_back(static_cast<int>(d.unit(i)));
    return languages;
}

bool hasEnglish(const Seen& s)
{
    return among(VUSBDEVICE_LANGID, languagesOf(s.bytes));
}

// bMaxPacketSize0 at each speed: 8 at low speed, 8 to 64 at full speed, 64 at high speed and 9
// (2^9 = 512) from super speed on.
bool packetSizeForSpeed(int packet, Speed speed)
{
    return among(packet, limits(speed).packetSizes0);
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

Walk walkFrom(const Bytes& set, int at)
{
    Walk w;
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

// The configuration's own descriptor has the standard's size whatever its bLength says, so that a
// wrong bLength there fails its own rule only.
Walk walk(const Bytes& set)
{
    return walkFrom(set, std::min(CONFIGURATION_HEADER_SIZE, set.size()));
}

// The interfaces of a configuration set as far as it walks, each with its endpoints' offsets.
struct InterfaceLayout {
    int at;
    int number;
    int alternate;
    std::vector<int> endpoints;
};

struct Layout {
    std::vector<InterfaceLayout> interfaces;
    std::vector<int> orphans; // endpoint descriptors before any interface
};

Layout layoutOf(const Bytes& set)
{
    Layout layout;
    for (const int at : walk(set).offsets) {
        const unsigned type = set.byte(at + 1);
        if (type == USB_DT_INTERFACE) {
            layout.interfaces.push_back({at, set.field(at + 2), set.field(at + 3), {}});
        } else if (type == USB_DT_ENDPOINT) {
            (layout.interfaces.empty() ? layout.orphans : layout.interfaces.back().endpoints).push_back(at);
        }
    }
    return layout;
}

std::set<int> interfaceNumbers(const Bytes& set)
{
    std::set<int> numbers;
    for (const InterfaceLayout& interface : layoutOf(set).interfaces)
        numbers.insert(interface.number);
    return numbers;
}

std::set<int> alternatesOf(const Bytes& set, int number)
{
    std::set<int> alternates;
    for (const InterfaceLayout& interface : layoutOf(set).interfaces) {
        if (interface.number == number)
            alternates.insert(interface.alternate);
    }
    return alternates;
}

const InterfaceLayout* interfaceAt(const Layout& layout, int at)
{
    for (const InterfaceLayout& interface : layout.interfaces) {
        if (interface.at == at)
            return &interface;
    }
    return nullptr;
}

int endpointsOf(const Bytes& set, int at)
{
    const Layout layout = layoutOf(set);
    const InterfaceLayout* interface = interfaceAt(layout, at);
    return interface ? static_cast<int>(interface->endpoints.size()) : 0;
}

// The bytes a longer read returned past wTotalLength, when they walk on as more descriptors: the
// device holds more than it says, rather than padding its answer.
bool goesOnPast(const Bytes& longer, int total)
{
    return total >= 0 && longer.size() > total && longer.field(total) >= 2 && walkFrom(longer, total).exact;
}

bool overruns(const Seen& s)
{
    return s.longer && goesOnPast(*s.longer, s.bytes.word(2));
}

bool countable(const Seen& s)
{
    return walk(s.bytes).exact && !overruns(s);
}

// Counts in an interface are judged on a set whose walk and wTotalLength are right, as their own
// rules report one that is not.
bool inCountableSet(const Seen& s)
{
    return walk(*s.configuration).exact && !(s.longer && goesOnPast(*s.longer, s.configuration->word(2)));
}

std::string interfaceNumberProblem(const Bytes& set)
{
    const std::set<int> numbers = interfaceNumbers(set);
    const int count = set.field(4);
    for (const int number : numbers) {
        if (number >= count)
            return format("interface %d, but interfaces are numbered from 0 to bNumInterfaces - 1 = %d", number,
                          count - 1);
    }
    return "";
}

std::string alternateProblem(const Bytes& set)
{
    for (const int number : interfaceNumbers(set)) {
        if (!alternatesOf(set, number).count(0))
            return format("interface %d has no alternate setting 0, its default", number);
    }
    return "";
}

std::string duplicateInterface(const Bytes& set)
{
    std::set<std::pair<int, int>> seen;
    for (const InterfaceLayout& interface : layoutOf(set).interfaces) {
        if (!seen.insert({interface.number, interface.alternate}).second)
            return format("interface %d alternate setting %d appears twice", interface.number, interface.alternate);
    }
    return "";
}

// An endpoint address twice in one alternate setting, or in two interfaces; the alternate
// settings of one interface may each use it.
std::string duplicateEndpoint(const Bytes& set)
{
    std::map<unsigned, int> owners; // address: interface number
    for (const InterfaceLayout& interface : layoutOf(set).interfaces) {
        std::set<unsigned> inSetting;
        for (const int at : interface.endpoints) {
            if (at + 2 >= set.size())
                continue;
            const unsigned address = set.byte(at + 2);
            if (!inSetting.insert(address).second)
                return format("endpoint address 0x%02x appears twice in interface %d alternate setting %d", address,
                              interface.number, interface.alternate);
            const auto [owner, added] = owners.emplace(address, interface.number);
            if (!added && owner->second != interface.number)
                return format("endpoint address 0x%02x is in interface %d and in interface %d", address, owner->second,
                              interface.number);
        }
    }
    return "";
}

// The descriptor types a configuration set holds after its own: interface, endpoint, OTG,
// interface association, the class-specific ones and the super-speed endpoint companions.
bool knownSubType(unsigned type)
{
    return type == USB_DT_INTERFACE || type == USB_DT_ENDPOINT || type == 0x09 || type == 0x0B ||
           (type >= 0x21 && type <= 0x25) || type == 0x30 || type == 0x31;
}

std::string strayType(const Bytes& set)
{
    for (const int at : walk(set).offsets) {
        if (!knownSubType(set.byte(at + 1)))
            return format("a descriptor of type 0x%02x at byte %d, which no class defines for a configuration",
                          set.byte(at + 1), at);
    }
    return "";
}

int endpointType(const Seen& s)
{
    return s.bytes.field(3) & 0x03;
}

// bmAttributes: bits 6-7 reserved; bits 2-5 too, except isochronous synchronisation and usage
// (usage 3 reserved), and an interrupt endpoint's usage (periodic or notification) at super speed.
bool endpointAttributesValid(const Seen& s)
{
    const int attributes = s.bytes.field(3);
    if (attributes < 0 || (attributes & 0xC0) != 0)
        return false;
    const int type = attributes & 0x03;
    if (type == ISOCHRONOUS)
        return (attributes & 0x30) != 0x30;
    if (type == INTERRUPT && s.speed == Speed::Super)
        return (attributes & 0x0C) == 0 && (attributes & 0x30) <= 0x10;
    return (attributes & 0x3C) == 0;
}

// wMaxPacketSize: bits 13-15 reserved, bits 11-12 count extra transactions (3 is reserved), and
// bits 0-10 hold at least a byte, except in an isochronous endpoint, which may reserve no bandwidth.
bool packetSizeValid(const Seen& s)
{
    const int size = s.bytes.word(4);
    if (size < 0 || (size & 0xE000) != 0 || (size & 0x1800) == 0x1800)
        return false;
    return (size & 0x7FF) > 0 || (s.bytes.field(3) >= 0 && endpointType(s) == ISOCHRONOUS);
}

bool typeForSpeed(const Seen& s)
{
    const SpeedLimits& l = limits(*s.speed);
    const int type = endpointType(s);
    return !(type == BULK && l.bulkSizes.empty()) && !(type == ISOCHRONOUS && l.isochronousMost == 0);
}

// What the speed allows for this endpoint's wMaxPacketSize; empty when it is allowed.
std::string sizeProblem(const Seen& s)
{
    const SpeedLimits& l = limits(*s.speed);
    const int word = s.bytes.word(4);
    const int size = word & 0x7FF;
    const int type = endpointType(s);
    const bool periodic = type == INTERRUPT || type == ISOCHRONOUS;
    const char* typeName = type == CONTROL     ? "control"
                           : type == BULK      ? "bulk"
                           : type == INTERRUPT ? "interrupt"
                                               : "isochronous";
    if ((word & 0x1800) != 0 && !(periodic && l.transactions))
        return format("wMaxPacketSize 0x%04x asks for more transactions per microframe, which only a high-speed "
                      "interrupt or isochronous endpoint may",
                      word);
    if (type == CONTROL && !among(size, l.controlSizes))
        return format("a control endpoint of %d bytes at %s speed, where it must be %s", size, l.name,
                      listed(l.controlSizes).c_str());
    if (type == BULK && !among(size, l.bulkSizes))
        return format("a bulk endpoint of %d bytes at %s speed, where it must be %s", size, l.name,
                      listed(l.bulkSizes).c_str());
    const int most = type == INTERRUPT ? l.interruptMost : l.isochronousMost;
    if (periodic && size > most)
        return format("an %s endpoint of %d bytes at %s speed, where it may have at most %d", typeName, size, l.name,
                      most);
    return "";
}

bool endpointRightForSpeed(const Seen& s)
{
    return endpointAttributesValid(s) && packetSizeValid(s) && typeForSpeed(s);
}

bool periodicEndpoint(const Seen& s)
{
    return s.bytes.field(3) >= 0 && (endpointType(s) == INTERRUPT || endpointType(s) == ISOCHRONOUS) &&
           s.bytes.field(6) >= 0;
}

std::pair<int, int> intervalRange(const Seen& s)
{
    const SpeedLimits& l = limits(*s.speed);
    if (endpointType(s) == ISOCHRONOUS)
        return {1, 16};
    return {l.interruptIntervalLeast, l.interruptIntervalMost};
}

// The status a device may report: self powered and remote wake-up, and from super speed on U1,
// U2 and LTM enabled.
unsigned deviceStatusBits(const Seen& s)
{
    return s.speed == Speed::Super ? 0x001F : 0x0003;
}

bool statusAndSet(const Seen& s)
{
    return s.bytes.size() == 2 && s.configuration && s.configuration->field(7) >= 0;
}

// Every rule, in the order the outputs list them.
const DescriptorRule RULES[] = {
    {"bLength", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(0) == USB_DT_DEVICE_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(0) + " instead of 18"; }},
    {"bDescriptorType", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(1) == USB_DT_DEVICE; },
     [](const Seen& s) { return "bDescriptorType " + s.bytes.found(1) + " instead of 1"; }},
    {"bcdUSB", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, nullptr, knownVersion,
     [](const Seen& s) { return "bcdUSB " + s.bytes.foundWord(2) + ", not a released version of USB"; }},
    // The speed rules judge only values that are right at some speed, so that a wrong one fails once.
    {"bcdUSB_speed", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, knownVersion,
     [](const Seen& s) { return versionForSpeed(s.bytes.word(2), *s.speed); },
     [](const Seen& s) {
         return "bcdUSB " + s.bytes.foundWord(2) + " at " + limits(*s.speed).name +
                " speed, which needs a later version";
     },
     true},
    {"bDeviceSubClass", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(4) != 0 || (s.bytes.field(5) <= 0 && s.bytes.field(6) <= 0); },
     [](const Seen& s) {
         return "bDeviceClass 0 with bDeviceSubClass " + s.bytes.found(5) + " and bDeviceProtocol " + s.bytes.found(6) +
                ": both must be 0 when the interfaces name the class";
     }},
    {"bMaxPacketSize0", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, nullptr, knownPacketSize,
     [](const Seen& s) { return "bMaxPacketSize0 " + s.bytes.found(7) + ", not one of 8, 16, 32, 64 (or 9)"; }},
    {"bMaxPacketSize0_speed", DEVICE, "USB 2.0 §5.5.3", Severity::Fail, knownPacketSize,
     [](const Seen& s) { return packetSizeForSpeed(s.bytes.field(7), *s.speed); },
     [](const Seen& s) {
         const SpeedLimits& l = limits(*s.speed);
         return "bMaxPacketSize0 " + s.bytes.found(7) + " at " + l.name + " speed, where it must be " +
                listed(l.packetSizes0);
     },
     true},
    {"bNumConfigurations", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(B_NUM_CONFIGURATIONS) > 0; },
     [](const Seen& s) { return "bNumConfigurations " + s.bytes.found(B_NUM_CONFIGURATIONS) + ", none to configure"; }},

    {"size", LANGUAGES, "USB 2.0 §9.6.7", Severity::Fail, nullptr, [](const Seen& s) { return s.bytes.size() >= 4; },
     [](const Seen& s) { return format("%d bytes returned, fewer than the 4 of one language", s.bytes.size()); }},
    // A string descriptor without its two header bytes fails this one rule and no other.
    {"bLength", ANY_STRING, "USB 2.0 §9.6.7", Severity::Fail, lacksHeader, [](const Seen&) { return false; },
     [](const Seen& s) { return format("%d bytes returned, fewer than the 2 of the header", s.bytes.size()); }},
    {"bLength_even", ANY_STRING, "USB 2.0 §9.6.7", Severity::Fail, hasHeader,
     [](const Seen& s) { return s.bytes.byte(0) % 2 == 0; },
     [](const Seen& s) { return format("bLength %u is odd", s.bytes.byte(0)); }},
    {"bDescriptorType", ANY_STRING, "USB 2.0 §9.6.7", Severity::Fail, hasHeader,
     [](const Seen& s) { return s.bytes.byte(1) == USB_DT_STRING; },
     [](const Seen& s) { return format("bDescriptorType %u instead of 3", s.bytes.byte(1)); }},
    {"bLength_matches", ANY_STRING, "USB 2.0 §9.6.7", Severity::Fail, hasHeader,
     [](const Seen& s) { return static_cast<int>(s.bytes.byte(0)) == s.bytes.size(); },
     [](const Seen& s) { return format("bLength %u but %d bytes returned", s.bytes.byte(0), s.bytes.size()); }},
    {"bLength", TEXT, "USB 2.0 §9.6.7", Severity::Fail, hasHeader, [](const Seen& s) { return s.bytes.byte(0) >= 2; },
     [](const Seen& s) { return format("bLength %u, shorter than the header", s.bytes.byte(0)); }},
    // The device's texts are compared in this language.
    {"langid", LANGUAGES, OWN_RULE, Severity::Warn, hasHeader, hasEnglish,
     [](const Seen&) { return std::string("0x0409 is not among the languages"); }},
    {"utf16", TEXT, "USB 2.0 §9.6.7", Severity::Fail, hasHeader,
     [](const Seen& s) { return unitProblems(s.bytes).surrogate.empty(); },
     [](const Seen& s) { return unitProblems(s.bytes).surrogate; }},
    // UTF-16 allows it; C programs cut the text short there.
    {"no_nul", TEXT, OWN_RULE, Severity::Warn, hasHeader,
     [](const Seen& s) { return unitProblems(s.bytes).nul.empty(); },
     [](const Seen& s) { return unitProblems(s.bytes).nul; }},

    {"bLength", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(0) == CONFIGURATION_HEADER_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(0) + " instead of 9"; }},
    {"bDescriptorType", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(1) == USB_DT_CONFIG; },
     [](const Seen& s) { return "bDescriptorType " + s.bytes.found(1) + " instead of 2"; }},
    {"wTotalLength", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.word(2) == s.bytes.size() && !overruns(s); },
     [](const Seen& s) {
         const std::string total = s.bytes.word(2) >= 0 ? format("%d", s.bytes.word(2)) : s.bytes.found(3);
         if (overruns(s))
             return "wTotalLength " + total +
                    format(", but a longer read returns %d bytes whose descriptors go on past it", s.longer->size());
         return "wTotalLength " + total + format(" but %d bytes returned for it", s.bytes.size());
     }},
    {"bNumInterfaces", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, countable,
     [](const Seen& s) { return s.bytes.field(4) == static_cast<int>(interfaceNumbers(s.bytes).size()); },
     [](const Seen& s) {
         return "bNumInterfaces " + s.bytes.found(4) +
                format(" but %zu interfaces follow", interfaceNumbers(s.bytes).size());
     }},
    {"interfaces", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, countable,
     [](const Seen& s) { return !layoutOf(s.bytes).interfaces.empty(); },
     [](const Seen&) { return std::string("no interface follows: a host can bind no driver to the configuration"); }},
    {"interface_numbers", CONFIGURATION, "USB 2.0 §9.6.5", Severity::Fail, countable,
     [](const Seen& s) { return interfaceNumberProblem(s.bytes).empty(); },
     [](const Seen& s) { return interfaceNumberProblem(s.bytes); }},
    {"alternate_settings", CONFIGURATION, "USB 2.0 §9.6.5", Severity::Fail, countable,
     [](const Seen& s) { return alternateProblem(s.bytes).empty(); },
     [](const Seen& s) { return alternateProblem(s.bytes); }},
    {"interfaces_unique", CONFIGURATION, "USB 2.0 §9.6.5", Severity::Fail, nullptr,
     [](const Seen& s) { return duplicateInterface(s.bytes).empty(); },
     [](const Seen& s) { return duplicateInterface(s.bytes); }},
    {"bConfigurationValue", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(5) > 0; },
     [](const Seen& s) { return "bConfigurationValue " + s.bytes.found(5) + ", which means not configured"; }},
    {"bmAttributes", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(7) >= 0 && (s.bytes.field(7) & 0x9F) == 0x80; },
     [](const Seen& s) { return "bmAttributes " + s.bytes.found(7) + ": bit 7 must be set and bits 0-4 clear"; }},
    {"bMaxPower", CONFIGURATION, "USB 2.0 §7.2.1, §9.6.3", Severity::Fail,
     [](const Seen& s) { return s.bytes.field(8) >= 0; },
     [](const Seen& s) { return s.bytes.field(8) * limits(*s.speed).powerUnit <= limits(*s.speed).powerMost; },
     [](const Seen& s) {
         const SpeedLimits& l = limits(*s.speed);
         return format("bMaxPower %d asks for %d mA at %s speed, more than the %d mA a port gives", s.bytes.field(8),
                       s.bytes.field(8) * l.powerUnit, l.name, l.powerMost);
     },
     true},
    {"walk", CONFIGURATION, "USB 2.0 §9.5", Severity::Fail, nullptr, [](const Seen& s) { return walk(s.bytes).exact; },
     [](const Seen& s) {
         return format("the sub-descriptors' bLength walk stops at byte %d of %d", walk(s.bytes).end, s.bytes.size());
     }},
    {"endpoints_unique", CONFIGURATION, "USB 2.0 §9.6.6", Severity::Fail, nullptr,
     [](const Seen& s) { return duplicateEndpoint(s.bytes).empty(); },
     [](const Seen& s) { return duplicateEndpoint(s.bytes); }},
    {"descriptor_types", CONFIGURATION, "USB 2.0 §9.5; lsusb -v", Severity::Fail, nullptr,
     [](const Seen& s) { return strayType(s.bytes).empty(); }, [](const Seen& s) { return strayType(s.bytes); }},

    // Longer descriptors are allowed: a host ignores the bytes it does not know.
    {"bLength", INTERFACE, "USB 2.0 §9.5, §9.6.5", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(0) >= USB_DT_INTERFACE_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(0) + ", shorter than 9"; }},
    {"bNumEndpoints", INTERFACE, "USB 2.0 §9.6.5", Severity::Fail, inCountableSet,
     [](const Seen& s) { return s.bytes.field(4) == endpointsOf(*s.configuration, s.at); },
     [](const Seen& s) {
         return "bNumEndpoints " + s.bytes.found(4) +
                format(" but %d endpoint descriptors follow", endpointsOf(*s.configuration, s.at));
     }},

    {"bLength", ENDPOINT, "USB 2.0 §9.5, §9.6.6", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(0) >= USB_DT_ENDPOINT_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(0) + ", shorter than 7"; }},
    {"bEndpointAddress", ENDPOINT, "USB 2.0 §9.6.6", Severity::Fail, nullptr,
     [](const Seen& s) {
         const int address = s.bytes.field(2);
         return address >= 0 && (address & 0x70) == 0 && (address & 0x0F) != 0;
     },
     [](const Seen& s) {
         return "bEndpointAddress " + s.bytes.found(2) + ": bits 4-6 must be clear, the number 1-15";
     }},
    {"bmAttributes", ENDPOINT, "USB 2.0 §9.6.6", Severity::Fail, nullptr, endpointAttributesValid,
     [](const Seen& s) {
         return "bmAttributes " + s.bytes.found(3) +
                ": reserved bits set (6-7; 2-5 but for an isochronous endpoint's synchronisation and usage)";
     }},
    {"wMaxPacketSize", ENDPOINT, "USB 2.0 §9.6.6", Severity::Fail, nullptr, packetSizeValid,
     [](const Seen& s) {
         return "wMaxPacketSize " + s.bytes.foundWord(4) +
                ": bits 13-15 must be clear, bits 11-12 not both set, and bits 0-10 hold a byte (but for an "
                "isochronous endpoint)";
     }},
    {"bmAttributes_speed", ENDPOINT, "USB 2.0 §5.6, §5.8", Severity::Fail, endpointAttributesValid, typeForSpeed,
     [](const Seen& s) {
         return format("a %s endpoint at %s speed, which has only control and interrupt endpoints",
                       endpointType(s) == BULK ? "bulk" : "isochronous", limits(*s.speed).name);
     },
     true},
    {"wMaxPacketSize_speed", ENDPOINT, "USB 2.0 §5.5.3, §5.6.3, §5.7.3, §5.8.3", Severity::Fail, endpointRightForSpeed,
     [](const Seen& s) { return sizeProblem(s).empty(); }, [](const Seen& s) { return sizeProblem(s); }, true},
    {"bInterval", ENDPOINT, "USB 2.0 §5.7.4, §9.6.6", Severity::Fail, periodicEndpoint,
     [](const Seen& s) {
         const auto [least, most] = intervalRange(s);
         return s.bytes.field(6) >= least && s.bytes.field(6) <= most;
     },
     [](const Seen& s) {
         const auto [least, most] = intervalRange(s);
         return format("bInterval %d for an %s endpoint at %s speed, where it must be %d to %d", s.bytes.field(6),
                       endpointType(s) == INTERRUPT ? "interrupt" : "isochronous", limits(*s.speed).name, least, most);
     },
     true},
    // A host must be able to select the default setting whatever bandwidth is left.
    {"default_bandwidth", ENDPOINT, "USB 2.0 §5.6.3", Severity::Fail,
     [](const Seen& s) { return s.number == 0 && s.bytes.field(3) >= 0 && endpointType(s) == ISOCHRONOUS; },
     [](const Seen& s) { return (s.bytes.word(4) & 0x7FF) == 0; },
     [](const Seen& s) {
         return "wMaxPacketSize " + s.bytes.foundWord(4) +
                " for an isochronous endpoint of alternate setting 0, which must reserve no bandwidth";
     }},

    {"length", DEVICE_STATUS, "USB 2.0 §9.4.5", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.size() == 2; },
     [](const Seen& s) { return format("%d bytes instead of 2", s.bytes.size()); }},
    {"reserved", DEVICE_STATUS, "USB 2.0 §9.4.5, USB 3.2 §9.4.5", Severity::Fail,
     [](const Seen& s) { return s.bytes.size() == 2; },
     [](const Seen& s) { return (s.bytes.unit(0) & ~deviceStatusBits(s)) == 0; },
     [](const Seen& s) {
         return format("status 0x%04x: bits %s-15 are reserved and must be 0", s.bytes.unit(0),
                       s.speed == Speed::Super ? "5" : "2");
     }},
    {"self_powered", DEVICE_STATUS, "USB 2.0 §9.4.5", Severity::Fail, statusAndSet,
     [](const Seen& s) { return !(s.bytes.byte(0) & 0x01) || (s.configuration->field(7) & 0x40); },
     [](const Seen& s) {
         return format("status 0x%04x says self powered, but the configuration's bmAttributes 0x%02x has no "
                       "self-powered bit",
                       s.bytes.unit(0), s.configuration->field(7));
     }},
    {"remote_wakeup", DEVICE_STATUS, "USB 2.0 §9.4.5", Severity::Fail, statusAndSet,
     [](const Seen& s) { return !(s.bytes.byte(0) & 0x02) || (s.configuration->field(7) & 0x20); },
     [](const Seen& s) {
         return format("status 0x%04x says remote wake-up is enabled, but the configuration's bmAttributes 0x%02x "
                       "does not offer it",
                       s.bytes.unit(0), s.configuration->field(7));
     }},

    {"length", CONFIGURATION_VALUE, "USB 2.0 §9.4.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.size() == 1; },
     [](const Seen& s) { return format("%d bytes instead of 1", s.bytes.size()); }},
    // The host configured the device before it could be opened. Judged where the descriptor names a
    // configuration, as bConfigurationValue 0 fails its own rule.
    {"value", CONFIGURATION_VALUE, "USB 2.0 §9.4.2", Severity::Fail,
     [](const Seen& s) { return s.bytes.size() == 1 && s.configuration && s.configuration->field(5) > 0; },
     [](const Seen& s) { return static_cast<int>(s.bytes.byte(0)) == s.configuration->field(5); },
     [](const Seen& s) {
         return format("configuration %u on a configured device, not the configuration the descriptor names",
                       s.bytes.byte(0));
     }},

    {"length", ALTERNATE, "USB 2.0 §9.4.4", Severity::Fail, nullptr, [](const Seen& s) { return s.bytes.size() == 1; },
     [](const Seen& s) { return format("%d bytes instead of 1", s.bytes.size()); }},
    // Judged where the interface has its default setting, as a set without one fails its own rule.
    {"value", ALTERNATE, "USB 2.0 §9.4.4", Severity::Fail,
     [](const Seen& s) { return s.bytes.size() == 1 && alternatesOf(*s.configuration, s.number).count(0); },
     [](const Seen& s) {
         return alternatesOf(*s.configuration, s.number).count(static_cast<int>(s.bytes.byte(0))) > 0;
     },
     [](const Seen& s) {
         return format("alternate setting %u, which interface %d does not have", s.bytes.byte(0), s.number);
     }},

    {"length", INTERFACE_STATUS | ENDPOINT_STATUS, "USB 2.0 §9.4.5", Severity::Warn, nullptr,
     [](const Seen& s) { return s.bytes.size() == 2; },
     [](const Seen& s) { return format("%d bytes instead of 2", s.bytes.size()); }},
    // From super speed on, bits 0-1 are the function's remote wake-up.
    {"reserved", INTERFACE_STATUS, "USB 2.0 §9.4.5, USB 3.2 §9.4.5", Severity::Warn,
     [](const Seen& s) { return s.bytes.size() == 2; },
     [](const Seen& s) { return (s.bytes.unit(0) & (s.speed == Speed::Super ? 0xFFFC : 0xFFFF)) == 0; },
     [](const Seen& s) { return format("status 0x%04x: reserved bits set", s.bytes.unit(0)); }},
    // No host has halted it.
    {"halt", ENDPOINT_STATUS, "USB 2.0 §9.4.5", Severity::Warn, [](const Seen& s) { return s.bytes.size() == 2; },
     [](const Seen& s) { return (s.bytes.unit(0) & 0x0001) == 0; },
     [](const Seen& s) { return format("status 0x%04x: halted, though no host halted it", s.bytes.unit(0)); }},
    {"reserved", ENDPOINT_STATUS, "USB 2.0 §9.4.5", Severity::Warn, [](const Seen& s) { return s.bytes.size() == 2; },
     [](const Seen& s) { return (s.bytes.unit(0) & 0xFFFE) == 0; },
     [](const Seen& s) { return format("status 0x%04x: bits 1-15 are reserved and must be 0", s.bytes.unit(0)); }},

    {"bLength", QUALIFIER, "USB 2.0 §9.6.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(0) == QUALIFIER_SIZE && s.bytes.size() == QUALIFIER_SIZE; },
     [](const Seen& s) {
         return "bLength " + s.bytes.found(0) + format(", %d bytes returned, instead of 10", s.bytes.size());
     }},
    {"bDescriptorType", QUALIFIER, "USB 2.0 §9.6.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(1) == DT_DEVICE_QUALIFIER; },
     [](const Seen& s) { return "bDescriptorType " + s.bytes.found(1) + " instead of 6"; }},
    {"bcdUSB", QUALIFIER, "USB 2.0 §9.6.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.word(2) >= 0x0200; },
     [](const Seen& s) { return "bcdUSB " + s.bytes.foundWord(2) + ", earlier than 2.0, which has two speeds"; }},

    {"bDescriptorType", OTHER_SPEED, "USB 2.0 §9.6.4", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(1) == DT_OTHER_SPEED_CONFIGURATION; },
     [](const Seen& s) { return "bDescriptorType " + s.bytes.found(1) + " instead of 7"; }},
    {"wTotalLength", OTHER_SPEED, "USB 2.0 §9.6.4", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.word(2) == s.bytes.size() && walk(s.bytes).exact; },
     [](const Seen& s) {
         return "wTotalLength " + s.bytes.foundWord(2) +
                format(": %d bytes returned, the sub-descriptors' walk stops at byte %d", s.bytes.size(),
                       walk(s.bytes).end);
     }},

    {"bLength", BOS, "USB 3.2 §9.6.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(0) == BOS_HEADER_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(0) + " instead of 5"; }},
    {"bDescriptorType", BOS, "USB 3.2 §9.6.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(1) == DT_BOS; },
     [](const Seen& s) { return "bDescriptorType " + s.bytes.found(1) + " instead of 15"; }},
    {"wTotalLength", BOS, "USB 3.2 §9.6.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.word(2) == s.bytes.size(); },
     [](const Seen& s) {
         return "wTotalLength " + s.bytes.foundWord(2) + format(" but %d bytes returned", s.bytes.size());
     }},
};

// The rules the code applies by name rather than through the table, with their sections.
struct NamedRule {
    const char* name;
    const char* section;
    Severity severity;
};

const NamedRule NAMED_RULES[] = {
    {"lengths.device", "USB 2.0 §9.3.5, §9.4.3", Severity::Fail},
    {"lengths.device_long", "USB 2.0 §9.3.5, §9.4.3", Severity::Fail},
    {"lengths.configuration", "USB 2.0 §9.3.5, §9.4.3", Severity::Fail},
    {"lengths.configuration_long", "USB 2.0 §9.3.5, §9.4.3", Severity::Fail},
    {"lengths.string_header", "USB 2.0 §9.3.5, §9.4.3", Severity::Fail},
    // Our own: the test device names all three texts.
    {"STRING.index", OWN_RULE, Severity::Warn},
    // With --configure: requests that change the device's state, answered as the standard says.
    {"configure.unconfigure", "USB 2.0 §9.4.7, §9.4.2", Severity::Fail},
    {"configure.configure", "USB 2.0 §9.4.7, §9.4.2", Severity::Fail},
    {"configure.interfaceN.A", "USB 2.0 §9.4.10, §9.4.4", Severity::Fail},
    {"configure.endpointEP.halt", "USB 2.0 §9.4.9, §9.4.5", Severity::Fail},
    {"configure.endpointEP.clear_halt", "USB 2.0 §9.4.1, §9.4.5", Severity::Fail},
    {"configure.remote_wakeup", "USB 2.0 §9.4.9, §9.6.3", Severity::Fail},
    {"stall.configuration_index", "USB 2.0 §9.4.3", Severity::Fail},
    {"stall.configuration_index.recovery", "USB 2.0 §8.5.3.4", Severity::Fail},
    {"stall.descriptor_type", "USB 2.0 §9.2.7, §9.4.3", Severity::Fail},
    {"stall.descriptor_type.recovery", "USB 2.0 §8.5.3.4", Severity::Fail},
    {"stall.vendor_request", "USB 2.0 §9.2.7", Severity::Fail},
    {"stall.vendor_request.recovery", "USB 2.0 §8.5.3.4", Severity::Fail},
};

const NamedRule& namedRule(const std::string& pattern)
{
    for (const NamedRule& rule : NAMED_RULES) {
        if (pattern == rule.name)
            return rule;
    }
    throw std::logic_error("no rule " + pattern);
}

// Collects the rules as they are applied, each under a name no other has.
class Rules {
public:
    Rules(CheckResult& result) : result_(result) {}

    void add(const std::string& name, const char* section, Severity severity, bool passed, const std::string& detail,
             const std::vector<unsigned char>& bytes)
    {
        Rule rule;
        rule.name = name;
        rule.passed = passed;
        rule.section = section;
        rule.warning = severity == Severity::Warn;
        if (!passed) {
            rule.detail = detail;
            rule.bytes = bytes;
        }
        result_.rules.push_back(std::move(rule));
    }
    // A rule of NAMED_RULES under `pattern`, named `name`.
    void add(const std::string& pattern, const std::string& name, bool passed, const std::string& detail,
             const std::vector<unsigned char>& bytes)
    {
        const NamedRule& rule = namedRule(pattern);
        add(name, rule.section, rule.severity, passed, detail, bytes);
    }
    void add(const std::string& name, bool passed, const std::string& detail, const std::vector<unsigned char>& bytes)
    {
        add(name, name, passed, detail, bytes);
    }
    void notRun(const std::string& name, const char* section, Severity severity, const std::string& why)
    {
        Rule rule;
        rule.name = name;
        rule.section = section;
        rule.warning = severity == Severity::Warn;
        rule.detail = why;
        rule.ran = false;
        result_.rules.push_back(std::move(rule));
    }
    void notRun(const std::string& name, const std::string& why)
    {
        const NamedRule& rule = namedRule(name);
        notRun(name, rule.section, rule.severity, why);
    }

    // Applies the rules of one subject under `prefix`: a failed transfer is one failed rule
    // "PREFIX.read", and a rule that needs the speed is not run when the host does not know it.
    void apply(const std::string& prefix, Subject subject, const Seen& seen, int received, const std::string& error)
    {
        if (received < 0) {
            const SubjectInfo& info = subjectInfo(subject);
            add(prefix + ".read", info.section, info.readSeverity, false, error, {});
            return;
        }
        for (const DescriptorRule& rule : RULES) {
            if (!(rule.subjects & subject) || (rule.applies && !rule.applies(seen)))
                continue;
            const std::string name = prefix + "." + rule.name;
            if (rule.needsSpeed && !seen.speed) {
                notRun(name, rule.section, rule.severity, "the device's speed is unknown");
                continue;
            }
            const bool passed = rule.check(seen);
            add(name, rule.section, rule.severity, passed, passed ? std::string() : rule.message(seen),
                seen.bytes.all());
        }
    }

    // `name`, or with "_2", "_3", ... for the second and later descriptors of the same name.
    std::string unique(const std::string& name)
    {
        return name + (names_[name]++ > 0 ? format("_%d", names_[name]) : "");
    }

private:
    CheckResult& result_;
    std::map<std::string, int> names_;
};

// A request the device must refuse: it must stall it (EPIPE; a time-out is no stall), and answer
// the next request, a read of its device descriptor, with the same bytes as before. False when the
// device did not recover.
bool checkRefusal(ControlPipe& pipe, Rules& rules, const std::string& name, int requestType, int requestNumber,
                  int value, const std::vector<unsigned char>& device)
{
    const Reply refused = pipe.in(requestType, requestNumber, value, 0, REFUSED_REPLY_SIZE);
    const std::string answer = refused.received >= 0 ? format("%d bytes answered", refused.received)
                                                     : "failed with \"" + refused.error + "\"";
    rules.add(name, refused.received == -EPIPE, answer + " instead of a stall", refused.bytes);
    const Reply after = getDescriptor(pipe, USB_DT_DEVICE, 0, 0, USB_DT_DEVICE_SIZE);
    const bool recovered = after.received >= 0 && after.bytes == device;
    const std::string how = after.received < 0 ? "the next request failed with \"" + after.error + "\""
                                               : "the next read of the device descriptor differs";
    rules.add(name + ".recovery", recovered, how, after.bytes);
    return recovered;
}

// The configuration set at `index` under `prefix`: its own rules, each interface's and each
// endpoint's. `longer` is what a longer read returned, if one was made.
void checkSet(Rules& rules, const std::string& prefix, const Reply& set, const Reply* longer,
              std::optional<Speed> speed)
{
    const Bytes bytes(set);
    const Bytes longerBytes = longer && longer->received >= 0 ? Bytes(*longer) : Bytes();
    Seen seen{bytes, speed};
    seen.longer = longer && longer->received >= 0 ? &longerBytes : nullptr;
    rules.apply(prefix, CONFIGURATION, seen, set.received, set.error);
    if (set.received < 0)
        return;
    const std::string under = prefix == "configuration" ? "" : prefix + ".";
    const Layout layout = layoutOf(bytes);
    const auto checkEndpoints = [&](const std::string& owner, const std::vector<int>& endpoints, int alternate) {
        for (const int at : endpoints) {
            const std::string name = rules.unique(owner + format("endpoint0x%02x", bytes.byte(at + 2)));
            Seen endpoint{bytes.part(at, static_cast<int>(bytes.byte(at))), speed, &bytes, at};
            endpoint.number = alternate;
            rules.apply(name, ENDPOINT, endpoint, set.received, "");
        }
    };
    checkEndpoints(under, layout.orphans, -1);
    for (const InterfaceLayout& interface : layout.interfaces) {
        const std::string name = rules.unique(under + format("interface%d.%d", interface.number, interface.alternate));
        Seen seenInterface{bytes.part(interface.at, static_cast<int>(bytes.byte(interface.at))), speed, &bytes,
                           interface.at};
        seenInterface.longer = seen.longer;
        rules.apply(name, INTERFACE, seenInterface, set.received, "");
        checkEndpoints(name + ".", interface.endpoints, interface.alternate);
    }
}

// The string indexes the configuration set names, in iConfiguration and each iInterface.
std::vector<int> stringsOfSet(const Bytes& set)
{
    std::vector<int> indexes;
    if (set.field(6) > 0)
        indexes.push_back(set.field(6));
    for (const InterfaceLayout& interface : layoutOf(set).interfaces) {
        if (set.field(interface.at + 8) > 0)
            indexes.push_back(set.field(interface.at + 8));
    }
    return indexes;
}

struct NamedString {
    std::string name;
    int index;
};

// Every string the descriptors name, read in every language the device lists (0x0409 first, which
// the texts are compared in): the three texts by their names, the others as "stringI", and in
// another language with "_0xLANG" after the name.
void checkStrings(ControlPipe& pipe, Rules& rules, const Reply& device, const Reply& languages,
                  const std::vector<int>& setStrings)
{
    // The indexes as this read of the device descriptor gave them, else libusb's record.
    const usb_device_descriptor& known = usb_device(pipe.handle())->descriptor;
    const struct {
        const char* name;
        int offset;
        int fallback;
    } texts[] = {{"manufacturer", I_MANUFACTURER, known.iManufacturer},
                 {"product", I_PRODUCT, known.iProduct},
                 {"serial", I_SERIAL_NUMBER, known.iSerialNumber}};
    std::vector<NamedString> strings;
    std::set<int> indexes;
    int productIndex = 0;
    for (const auto& text : texts) {
        const int index =
            device.received > text.offset ? device.bytes[static_cast<std::size_t>(text.offset)] : text.fallback;
        if (index == 0) {
            rules.add("STRING.index", std::string(text.name) + ".index", false, "the device descriptor names no string",
                      {});
            continue;
        }
        if (text.offset == I_PRODUCT)
            productIndex = index;
        if (indexes.insert(index).second)
            strings.push_back({text.name, index});
    }
    for (const int index : setStrings) {
        if (indexes.insert(index).second)
            strings.push_back({format("string%d", index), index});
    }
    std::vector<int> languageIds{VUSBDEVICE_LANGID};
    for (const int language : languagesOf(Bytes(languages))) {
        if (!among(language, languageIds) && languageIds.size() < MOST_LANGUAGES)
            languageIds.push_back(language);
    }
    std::optional<Reply> product;
    for (const int language : languageIds) {
        for (const NamedString& string : strings) {
            const Reply text = pipe.string(string.index, language);
            const std::string name = string.name + (language == VUSBDEVICE_LANGID ? "" : format("_0x%04x", language));
            rules.apply(name, TEXT, {Bytes(text), {}}, text.received, text.error);
            if (string.index == productIndex && language == VUSBDEVICE_LANGID)
                product = text;
        }
    }
    // A host that asks for a string's header alone learns its length from it.
    if (product && product->received >= STRING_HEADER_SIZE) {
        const Reply head = getDescriptor(pipe, USB_DT_STRING, productIndex, VUSBDEVICE_LANGID, STRING_HEADER_SIZE);
        const bool same = head.received == STRING_HEADER_SIZE &&
                          std::equal(head.bytes.begin(), head.bytes.end(), product->bytes.begin());
        rules.add("lengths.string_header", same,
                  head.received < 0
                      ? head.error
                      : format("%d bytes for a wLength of 2, not the product string's header", head.received),
                  head.bytes);
    } else {
        rules.notRun("lengths.string_header", "the product string could not be read");
    }
}

// The BOS a device of USB 2.01 or later has.
void checkBos(ControlPipe& pipe, Rules& rules, const Bytes& device, std::optional<Speed> speed)
{
    if (device.word(2) >= 0x0201) {
        const SetReads bos = readSet(pipe, DT_BOS, 0, BOS_HEADER_SIZE);
        const Reply& read = bos.header.received < 0 ? bos.header : bos.set;
        rules.apply("bos", BOS, {Bytes(read), speed}, read.received, read.error);
    }
}

// What a device tells of its other speed, and its BOS.
void checkOtherDescriptors(ControlPipe& pipe, Rules& rules, const Bytes& device, std::optional<Speed> speed)
{
    // A high-speed device has another speed to tell of. At full speed, a device of USB 2.0 or later
    // has one too if it can run at high speed; one that cannot stalls the request.
    const bool high = speed == Speed::High;
    if (high || (speed == Speed::Full && device.word(2) >= 0x0200)) {
        const Reply qualifier = getDescriptor(pipe, DT_DEVICE_QUALIFIER, 0, 0, QUALIFIER_SIZE);
        if (!high && qualifier.received == -EPIPE)
            return checkBos(pipe, rules, device, speed);
        rules.apply("device_qualifier", QUALIFIER, {Bytes(qualifier), speed}, qualifier.received, qualifier.error);
        const SetReads other = readSet(pipe, DT_OTHER_SPEED_CONFIGURATION, 0, CONFIGURATION_HEADER_SIZE);
        rules.apply("other_speed_configuration", OTHER_SPEED, {Bytes(other.set), speed}, other.set.received,
                    other.set.error);
    }
    checkBos(pipe, rules, device, speed);
}

// GET_INTERFACE of each interface, and GET_STATUS of each interface and of each endpoint of the
// default settings, endpoint 0 included, as the configuration set names them.
void checkInterfaceRequests(ControlPipe& pipe, Rules& rules, const Bytes& set, std::optional<Speed> speed)
{
    const std::set<int> numbers = interfaceNumbers(set);
    for (const int number : numbers) {
        const Reply reply = pipe.in(USB_ENDPOINT_IN | USB_RECIP_INTERFACE, USB_REQ_GET_INTERFACE, 0, number, 1);
        Seen seen{Bytes(reply), speed, &set};
        seen.number = number;
        rules.apply(format("get_interface%d", number), ALTERNATE, seen, reply.received, reply.error);
    }
    for (const int number : numbers) {
        const Reply reply = pipe.in(USB_ENDPOINT_IN | USB_RECIP_INTERFACE, USB_REQ_GET_STATUS, 0, number, 2);
        rules.apply(format("get_status.interface%d", number), INTERFACE_STATUS, {Bytes(reply), speed}, reply.received,
                    reply.error);
    }
    // Endpoint 0 and those of the default settings, the ones the configured device has now.
    std::set<unsigned> endpoints{0};
    const Layout layout = layoutOf(set);
    for (const InterfaceLayout& interface : layout.interfaces) {
        if (interface.alternate != 0)
            continue;
        for (const int at : interface.endpoints) {
            if (at + 2 < set.size())
                endpoints.insert(set.byte(at + 2));
        }
    }
    for (const unsigned address : endpoints) {
        const Reply reply =
            pipe.in(USB_ENDPOINT_IN | USB_RECIP_ENDPOINT, USB_REQ_GET_STATUS, 0, static_cast<int>(address), 2);
        rules.apply(format("get_status.endpoint0x%02x", address), ENDPOINT_STATUS, {Bytes(reply), speed},
                    reply.received, reply.error);
    }
}

std::string answered(int result)
{
    return result < 0 ? "failed with \"" + transferErrorText(result) + "\"" : "was accepted";
}

// The requests that change the device's state, for a board of the lab's own: SET_CONFIGURATION 0
// and back, SET_INTERFACE to each alternate setting, the halt of each endpoint set and cleared, and
// SET_FEATURE(DEVICE_REMOTE_WAKEUP), which must stall where bmAttributes does not offer it. Each
// is followed by the request that reads what it set. The device is left configured, in the
// default settings, without a halt.
void checkConfiguring(ControlPipe& pipe, Rules& rules, const Bytes& set)
{
    constexpr int OUT_DEVICE = USB_ENDPOINT_OUT | USB_RECIP_DEVICE;
    constexpr int ENDPOINT_HALT = 0, DEVICE_REMOTE_WAKEUP = 1;
    const int value = set.field(5);
    const auto configurationIs = [&](const char* name, int wanted) {
        const int result = pipe.out(OUT_DEVICE, USB_REQ_SET_CONFIGURATION, wanted, 0);
        const Reply now = pipe.in(USB_ENDPOINT_IN | USB_RECIP_DEVICE, USB_REQ_GET_CONFIGURATION, 0, 0, 1);
        const bool passed = result >= 0 && now.received == 1 && now.bytes[0] == wanted;
        const std::string after = now.received == 1 ? format("answers %u", now.bytes[0]) : "failed: " + now.error;
        rules.add(name, passed,
                  format("SET_CONFIGURATION(%d) ", wanted) + answered(result) + ", then GET_CONFIGURATION " + after,
                  now.bytes);
    };
    configurationIs("configure.unconfigure", 0);
    configurationIs("configure.configure", value);

    const Layout layout = layoutOf(set);
    for (const InterfaceLayout& interface : layout.interfaces) {
        const int result = pipe.out(USB_ENDPOINT_OUT | USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, interface.alternate,
                                    interface.number);
        const Reply now = pipe.in(USB_ENDPOINT_IN | USB_RECIP_INTERFACE, USB_REQ_GET_INTERFACE, 0, interface.number, 1);
        // An interface with only its default setting may stall SET_INTERFACE.
        const bool onlyDefault = alternatesOf(set, interface.number).size() == 1;
        const bool passed = (result == -EPIPE && onlyDefault) ||
                            (result >= 0 && now.received == 1 && now.bytes[0] == interface.alternate);
        const std::string after = now.received == 1 ? format("answers %u", now.bytes[0]) : "failed: " + now.error;
        rules.add("configure.interfaceN.A",
                  rules.unique(format("configure.interface%d.%d", interface.number, interface.alternate)), passed,
                  format("SET_INTERFACE(%d) ", interface.alternate) + answered(result) + ", then GET_INTERFACE " +
                      after,
                  now.bytes);
    }
    // Back to the default settings, whose endpoints are halted and cleared.
    pipe.out(OUT_DEVICE, USB_REQ_SET_CONFIGURATION, value, 0);
    for (const InterfaceLayout& interface : layout.interfaces) {
        if (interface.alternate != 0)
            continue;
        for (const int at : interface.endpoints) {
            const int address = static_cast<int>(set.byte(at + 2));
            const std::string name = rules.unique(format("configure.endpoint0x%02x", address));
            const auto haltIs = [&](const char* pattern, int requestNumber, unsigned halted) {
                const int result =
                    pipe.out(USB_ENDPOINT_OUT | USB_RECIP_ENDPOINT, requestNumber, ENDPOINT_HALT, address);
                const Reply now = pipe.in(USB_ENDPOINT_IN | USB_RECIP_ENDPOINT, USB_REQ_GET_STATUS, 0, address, 2);
                const bool passed = result >= 0 && now.received == 2 && (now.bytes[0] & 1u) == halted;
                const std::string after =
                    now.received == 2 ? format("answers 0x%04x", Bytes(now).unit(0)) : "failed: " + now.error;
                rules.add(pattern, name + (halted ? ".halt" : ".clear_halt"), passed,
                          std::string(halted ? "SET_FEATURE" : "CLEAR_FEATURE") + "(ENDPOINT_HALT) " +
                              answered(result) + ", then GET_STATUS " + after,
                          now.bytes);
            };
            haltIs("configure.endpointEP.halt", USB_REQ_SET_FEATURE, 1);
            haltIs("configure.endpointEP.clear_halt", USB_REQ_CLEAR_FEATURE, 0);
        }
    }
    const bool offered = set.field(7) >= 0 && (set.field(7) & 0x20);
    const int wakeup = pipe.out(OUT_DEVICE, USB_REQ_SET_FEATURE, DEVICE_REMOTE_WAKEUP, 0);
    if (offered && wakeup >= 0)
        pipe.out(OUT_DEVICE, USB_REQ_CLEAR_FEATURE, DEVICE_REMOTE_WAKEUP, 0);
    rules.add("configure.remote_wakeup", offered ? wakeup >= 0 : wakeup == -EPIPE,
              std::string("SET_FEATURE(DEVICE_REMOTE_WAKEUP) ") + answered(wakeup) +
                  (offered ? ", though bmAttributes offers remote wake-up"
                           : " instead of a stall: bmAttributes does not offer remote wake-up"),
              {});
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

std::vector<RuleEntry> ruleCatalogue()
{
    std::vector<RuleEntry> entries;
    std::set<std::string> names;
    const auto add = [&](const std::string& name, const char* section, Severity severity) {
        if (names.insert(name).second)
            entries.push_back({name, section, severity});
    };
    for (const SubjectInfo& subject : SUBJECTS) {
        if (subject.readAlone)
            add(std::string(subject.pattern) + ".read", subject.section, subject.readSeverity);
        for (const DescriptorRule& rule : RULES) {
            if (rule.subjects & subject.subject)
                add(std::string(subject.pattern) + "." + rule.name, rule.section, rule.severity);
        }
    }
    for (const NamedRule& rule : NAMED_RULES)
        add(rule.name, rule.section, rule.severity);
    return entries;
}

void checkDeviceDescriptor(const unsigned char* bytes, int received, const std::string& error, CheckResult& result,
                           std::optional<Speed> speed)
{
    Rules(result).apply("device", DEVICE, {Bytes(bytes, received), speed}, received, error);
}

void checkLanguages(const unsigned char* bytes, int received, const std::string& error, CheckResult& result)
{
    Rules(result).apply("string0", LANGUAGES, {Bytes(bytes, received), {}}, received, error);
}

void checkString(const std::string& which, const unsigned char* bytes, int received, const std::string& error,
                 CheckResult& result)
{
    Rules(result).apply(which, TEXT, {Bytes(bytes, received), {}}, received, error);
}

void checkConfiguration(const unsigned char* bytes, int received, const std::string& error, CheckResult& result,
                        std::optional<Speed> speed)
{
    Rules rules(result);
    Reply set;
    set.bytes.assign(bytes, bytes + std::max(received, 0));
    set.received = received;
    set.error = error;
    checkSet(rules, "configuration", set, nullptr, speed);
}

CheckResult checkDescriptors(usb_dev_handle* handle, const CheckSettings& settings)
{
    CheckResult result;
    result.strict = settings.strict;
    result.verbose = settings.verbose;
    Rules rules(result);
    ControlPipe pipe(handle, result.requests);
    const std::optional<Speed> speed = settings.speed;
    const Reply device = getDescriptor(pipe, USB_DT_DEVICE, 0, 0, USB_DT_DEVICE_SIZE);
    rules.apply("device", DEVICE, {Bytes(device), speed}, device.received, device.error);

    // A host asks for the first 8 bytes before it knows bMaxPacketSize0, and one that asks for more
    // than there is gets just the descriptor.
    const Reply head = getDescriptor(pipe, USB_DT_DEVICE, 0, 0, DEVICE_DESCRIPTOR_HEADER);
    const bool sameHead = head.received == DEVICE_DESCRIPTOR_HEADER && device.received >= DEVICE_DESCRIPTOR_HEADER &&
                          std::equal(head.bytes.begin(), head.bytes.end(), device.bytes.begin());
    rules.add("lengths.device", sameHead,
              head.received < 0 ? head.error
                                : format("%d bytes for a wLength of 8, not the descriptor's first 8", head.received),
              head.bytes);
    const Reply whole = getDescriptor(pipe, USB_DT_DEVICE, 0, 0, LONG_DEVICE_READ);
    rules.add("lengths.device_long", whole.received >= 0 && whole.bytes == device.bytes,
              whole.received < 0 ? whole.error
                                 : format("%d bytes for a wLength of %d, not the %d of the descriptor", whole.received,
                                          LONG_DEVICE_READ, device.received),
              whole.bytes);

    const SetReads configuration = readSet(pipe, USB_DT_CONFIG, 0, CONFIGURATION_HEADER_SIZE);
    const Reply& header = configuration.header;
    rules.add("lengths.configuration", header.received == CONFIGURATION_HEADER_SIZE,
              header.received < 0 ? header.error : format("%d bytes for a wLength of 9", header.received),
              header.bytes);
    const Reply longer = getDescriptor(pipe, USB_DT_CONFIG, 0, 0, LONG_CONFIGURATION_READ);
    checkSet(rules, "configuration", configuration.set, &longer, speed);
    const Bytes set(configuration.set);
    const int total = set.word(2);
    // Judged on a set whose wTotalLength is right, as its own rule reports one that is not.
    if (total == set.size() && !goesOnPast(Bytes(longer), total))
        rules.add("lengths.configuration_long",
                  total >= 0 && longer.received == std::min(total, LONG_CONFIGURATION_READ),
                  longer.received < 0 ? longer.error
                                      : format("%d bytes for a wLength of %d, where wTotalLength is %d",
                                               longer.received, LONG_CONFIGURATION_READ, total),
                  longer.bytes);

    // Every other configuration the device descriptor counts.
    const int configurations = Bytes(device).field(B_NUM_CONFIGURATIONS);
    for (int index = 1; index < configurations; ++index) {
        const SetReads other = readSet(pipe, USB_DT_CONFIG, index, CONFIGURATION_HEADER_SIZE);
        checkSet(rules, format("configuration%d", index), other.set, nullptr, speed);
    }

    const Reply languages = pipe.string(0, 0);
    rules.apply("string0", LANGUAGES, {Bytes(languages), {}}, languages.received, languages.error);
    checkStrings(pipe, rules, device, languages,
                 configuration.set.received >= 0 ? stringsOfSet(set) : std::vector<int>());
    checkOtherDescriptors(pipe, rules, Bytes(device), speed);

    const Reply status = pipe.in(USB_ENDPOINT_IN | USB_RECIP_DEVICE, USB_REQ_GET_STATUS, 0, 0, 2);
    const Bytes* known = configuration.set.received >= 0 ? &set : nullptr;
    rules.apply("get_status", DEVICE_STATUS, {Bytes(status), speed, known}, status.received, status.error);
    const Reply value = pipe.in(USB_ENDPOINT_IN | USB_RECIP_DEVICE, USB_REQ_GET_CONFIGURATION, 0, 0, 1);
    rules.apply("get_configuration", CONFIGURATION_VALUE, {Bytes(value), speed, known}, value.received, value.error);
    // Interfaces and their endpoints answer only in a configured device.
    if (known && value.received == 1 && value.bytes[0] != 0)
        checkInterfaceRequests(pipe, rules, set, speed);

    if (settings.configure && known)
        checkConfiguring(pipe, rules, set);

    // Last, as a device that does not recover from them would fail every later request.
    const char* const refusals[] = {"stall.configuration_index", "stall.descriptor_type", "stall.vendor_request"};
    if (device.received < 0) {
        for (const char* name : refusals)
            rules.notRun(name, "the device descriptor to compare with could not be read");
        return result;
    }
    const struct {
        int requestType;
        int request;
        int value;
    } sent[] = {{USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8 | std::max(configurations, 0)},
                {USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR, UNASSIGNED_DESCRIPTOR_TYPE << 8},
                {VUSBDEVICE_REQUEST_TYPE, UNKNOWN_VENDOR_REQUEST, 0}};
    bool recovered = true;
    for (std::size_t i = 0; i < std::size(refusals); ++i) {
        if (i == 0 && configurations <= 0)
            rules.notRun(refusals[i], "the device descriptor gives no bNumConfigurations to ask beyond");
        else if (recovered)
            recovered = checkRefusal(pipe, rules, refusals[i], sent[i].requestType, sent[i].request, sent[i].value,
                                     device.bytes);
        else
            rules.notRun(refusals[i], "the device did not recover from the last stall");
    }
    return result;
}

} // namespace vusbprobe
