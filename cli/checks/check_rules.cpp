// SPDX-License-Identifier: MIT
// The rule table, and how a subject's rules are applied and listed.
#include "checks/check_rules.h"
#include "checks/rule_catalogue.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "texts.h"

namespace vusbprobe::conformance {

namespace {

// The endpoint transfer types, bits 0-1 of bmAttributes.
constexpr int CONTROL = 0, ISOCHRONOUS = 1, BULK = 2, INTERRUPT = 3;

// A device's status bits that its configuration must offer.
constexpr unsigned STATUS_SELF_POWERED = 0x01, STATUS_REMOTE_WAKEUP = 0x02;

// Stands in the section field of the rules that rest on no section of the standard: langid, no_nul
// and index. All three are warnings, so a device that breaks one is not reported as breaking USB.
const char* const OWN_RULE = "vusbprobe";

// What the limits of the standard are at one speed.
struct SpeedLimits {
    // The key that limits() searches by; a speed without a row here has no limits to return.
    Speed speed;
    // Goes into the failure messages as it stands, before the word "speed".
    const char* name;
    std::vector<int> packetSizes0; // bMaxPacketSize0 (from super speed on, the exponent of 2)
    std::vector<int> controlSizes; // wMaxPacketSize of other control endpoints
    std::vector<int> bulkSizes;    // empty: no bulk endpoints at this speed
    // The most that bits 0-10 of an interrupt endpoint's wMaxPacketSize may hold. The extra
    // transactions of bits 11-12 are not counted in.
    int interruptMost;
    int isochronousMost; // 0: no isochronous endpoints at this speed
    // Both ends are allowed values of bInterval as the raw byte, not converted to milliseconds.
    // They serve interrupt endpoints alone; intervalRange() has the range of isochronous ones.
    int interruptIntervalLeast, interruptIntervalMost;
    bool transactions;        // bits 11-12 of a periodic endpoint's wMaxPacketSize may be set
    int powerUnit, powerMost; // bMaxPower's unit and the most it may ask for, in mA
    const char* sizeSection;
};

// The rows are filled by position, so a new or moved member of SpeedLimits must be moved in all
// four. The empty bulk list and the 0 in the low-speed row are what make typeForSpeed() turn down
// bulk and isochronous endpoints there. In the super-speed row 9 is an exponent, while the control
// size 512 beside it is in bytes.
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

// The speed must have a row in SPEEDS, since the search result is dereferenced with no test for
// the end. A new Speed value needs its row before any rule judges a device at that speed.
const SpeedLimits& limits(Speed speed)
{
    return *std::find_if(std::begin(SPEEDS), std::end(SPEEDS), [&](const SpeedLimits& l) { return l.speed == speed; });
}

// An empty list holds no value, so the result is then false.
bool among(int value, const std::vector<int>& values)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Writes a list for a message, with "or" before the last value: {8, 16, 32, 64} becomes "8, 16, 32
// or 64", and {64} is just "64".
std::string listed(const std::vector<int>& values)
{
    std::string text;
    // The first value is tested before the last one, so that a list of one value gets no "or" in
    // front of it.
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + std::to_string(values[i]);
    return text;
}

// Subjects are single bits, so a rule can name several with an or. The rules under this mask are
// those that string 0, the language list, shares with the ordinary texts.
constexpr std::uint64_t ANY_STRING = LANGUAGES | TEXT;

// How each subject's rules are named, in the order --list-rules shows them, and what a failed
// read of it is.
struct SubjectInfo {
    // One bit, not a mask: subjectInfo() compares it for equality.
    Subject subject;
    const char* pattern;     // the prefix, with the placeholders the manual explains
    const char* readSection; // of the request that reads it; none: the subject has no rule "PREFIX.read"
    Severity readSeverity = Severity::Fail;
};

// The row order is the order of the rule list, and the subjects of one pattern stand together so
// that their rules are listed together. Several subjects share a pattern such as "lengths" or
// "stall", because each is a request of its own but they are reported under one heading.
const SubjectInfo SUBJECTS[] = {
    {DEVICE, "device", "USB 2.0 §9.4.3, §9.6.1"},
    {LANGUAGES, "string0", "USB 2.0 §9.6.7"},
    {TEXT, "STRING", "USB 2.0 §9.6.7"},
    {CONFIGURATION, "configuration", "USB 2.0 §9.4.3, §9.6.3"},
    // Read with the configuration set.
    {INTERFACE, "interfaceN.A", nullptr},
    {ENDPOINT, "interfaceN.A.endpointEP", nullptr},
    {DEVICE_STATUS, "get_status", "USB 2.0 §9.4.5"},
    {CONFIGURATION_VALUE, "get_configuration", "USB 2.0 §9.4.2"},
    {ALTERNATE, "get_interfaceN", "USB 2.0 §9.4.4"},
    // Small firmware often stalls these; no host depends on them.
    {INTERFACE_STATUS, "get_status.interfaceN", "USB 2.0 §9.4.5", Severity::Warn},
    {ENDPOINT_STATUS, "get_status.endpointEP", "USB 2.0 §9.4.5", Severity::Warn},
    {QUALIFIER, "device_qualifier", "USB 2.0 §9.6.2"},
    {OTHER_SPEED, "other_speed_configuration", "USB 2.0 §9.6.4"},
    {BOS, "bos", "USB 3.2 §9.6.2"},
    {DEVICE_HEAD, "lengths", nullptr},
    {DEVICE_LONG, "lengths", nullptr},
    {CONFIGURATION_HEAD, "lengths", nullptr},
    {CONFIGURATION_LONG, "lengths", nullptr},
    {STRING_HEAD, "lengths", nullptr},
    {TEXT_INDEX, "STRING", nullptr},
    // With --configure.
    {UNCONFIGURE, "configure", nullptr},
    {RECONFIGURE, "configure", nullptr},
    {SETTING, "configure.interfaceN.A", nullptr},
    {HALT, "configure.endpointEP", nullptr},
    {CLEAR_HALT, "configure.endpointEP", nullptr},
    {REMOTE_WAKEUP, "configure", nullptr},
    // Requests the device must refuse, and the read after each.
    {REFUSED_INDEX, "stall", nullptr},
    {RECOVERED_INDEX, "stall.configuration_index", nullptr},
    {REFUSED_TYPE, "stall", nullptr},
    {RECOVERED_TYPE, "stall.descriptor_type", nullptr},
    {REFUSED_VENDOR, "stall", nullptr},
    {RECOVERED_VENDOR, "stall.vendor_request", nullptr},
};

// Each subject handed to Rules::apply() must have a row in SUBJECTS, since the search result is
// dereferenced with no test for the end.
const SubjectInfo& subjectInfo(Subject subject)
{
    return *std::find_if(std::begin(SUBJECTS), std::end(SUBJECTS),
                         [&](const SubjectInfo& info) { return info.subject == subject; });
}

// One rule, applied to each of its subjects.
struct CheckRule {
    const char* name;       // after the subject's prefix; empty for a rule named by its subject alone
    // Rules::apply() runs the rule when its subject's bit is among these, so one row can serve
    // several subjects, as "recovery" does for the three requests that must be refused.
    std::uint64_t subjects; // Subject bits
    const char* section;
    // Weighs a failure of this rule alone; a failed read of the subject takes its severity from
    // SubjectInfo.
    Severity severity;
    // Whether the rule applies to what was seen; empty for always.
    bool (*applies)(const Seen&);
    // True when the device passes. It is called only after `applies` has agreed, so it may read
    // bytes whose presence `applies` has established, as the string rules do behind hasHeader.
    bool (*check)(const Seen&);
    // What was found, for a failed rule.
    std::string (*message)(const Seen&);
    bool needsSpeed = false; // not run when the host does not know the speed
};

// The header is bLength and bDescriptorType. The string rules that read these two bytes use this
// as their condition, so that they don't look at bytes the device did not send.
bool hasHeader(const Seen& s)
{
    return s.bytes.size() >= 2;
}

// The exact opposite of hasHeader, so a reply gets either the rule for a missing header or the
// rules that read the header, not both.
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

// Goes through the text from byte 2, behind the header, two bytes at a time, and numbers the units
// from 0: bytes 2-3 are unit 0 and bytes 4-5 are unit 1. An odd byte at the end is left out, as it
// makes no unit. The rules utf16 and no_nul both call this, each reading its own half of the
// result.
UnitProblems unitProblems(const Bytes& d)
{
    UnitProblems problems;
    const int end = d.end();
    // The loop stops at the first bad surrogate. A NUL unit behind it is therefore not found,
    // while one before it is.
    for (int i = 2; i + 1 < end && problems.surrogate.empty(); i += 2) {
        const unsigned unit = d.unit(i);
        const int number = i / 2 - 1;
        if (unit == 0 && problems.nul.empty())
            problems.nul = format("unit %d is 0x0000", number);
        // A low surrogate seen here has no partner, because the low half of a good pair is stepped
        // over together with its high half.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            problems.surrogate = format("unit %d is a low surrogate 0x%04x without a high one before it", number, unit);
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate in the last unit has nothing after it. The 0 used then lies outside
            // 0xDC00 to 0xDFFF, so the unit is reported as unpaired like any other.
            const unsigned after = i + 3 < end ? d.unit(i + 2) : 0;
            if (after < 0xDC00 || after > 0xDFFF)
                problems.surrogate =
                    format("unit %d is a high surrogate 0x%04x without a low one after it", number, unit);
            // Steps over the low half, and the loop's own step then goes to the next unit. For
            // 0xD83D 0xDE00 at bytes 2-5, i goes from 2 to 4 here and to 6 in the loop head;
            // without this the good 0xDE00 would be reported as a low surrogate on its own.
            i += 2;
        }
    }
    return problems;
}

// The message of the langid rule writes the number 0x0409 out, so it has to be changed together
// with the constant compared here.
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

// bcdUSB must equal one of these as a whole word, so 0x0200 is known and 0x0250 is not. A new
// release of USB needs its value here, or devices that state it fail the bcdUSB rule.
const int USB_VERSIONS[] = {0x0100, 0x0110, 0x0200, 0x0201, 0x0210, 0x0300, 0x0310, 0x0320};

// A high-speed device is one of USB 2.0 or later, a super-speed one of 3.0 or later.
bool versionForSpeed(int version, Speed speed)
{
    // At high speed 0x0110 fails and 0x0200 passes; at super speed 0x0210 fails and 0x0300 passes.
    if (speed == Speed::High)
        return version >= 0x0200;
    if (speed == Speed::Super)
        return version >= 0x0300;
    // Low and full speed exist in each version listed in USB_VERSIONS, so there is nothing to
    // compare.
    return true;
}

// Used twice: as the check of bcdUSB and as the condition of bcdUSB_speed. A word the device did
// not return in full reads as negative, is in no table, and so fails the first rule and keeps the
// second from being applied.
bool knownVersion(const Seen& s)
{
    return std::find(std::begin(USB_VERSIONS), std::end(USB_VERSIONS), s.bytes.word(offset::BCD_USB)) !=
           std::end(USB_VERSIONS);
}

// Right at one speed or another: 8 to 64, or 9 as the exponent of 512 from super speed on.
bool knownPacketSize(const Seen& s)
{
    // The condition of bMaxPacketSize0_speed as well as the check of bMaxPacketSize0. A 9 at full
    // speed passes the general rule and fails the one for the speed; a 10 fails the general rule,
    // and the one for the speed is then not applied.
    const int packet = s.bytes.field(offset::MAX_PACKET_SIZE0);
    return packet == 8 || packet == 16 || packet == 32 || packet == 64 || packet == 9;
}

// Tells a wTotalLength that is too small from one that is right: the device may return just as
// many bytes as it says and still hold more descriptors. Without a longer read there is nothing to
// compare, and the result is false.
bool overruns(const Seen& s)
{
    return s.longer && goesOnPast(*s.longer, s.bytes.word(offset::TOTAL_LENGTH));
}

// The condition of the rules that count or number the interfaces. If the walk broke off half way,
// the interfaces behind that point would be missing, and a correct bNumInterfaces would fail
// beside the walk rule for the same mistake.
bool countable(const Seen& s)
{
    return s.layout->walk.exact && !overruns(s);
}

// Counts in an interface are judged on a set whose walk and wTotalLength are right, as their own
// rules report one that is not.
bool inCountableSet(const Seen& s)
{
    // The same test as countable(), but for an interface's Seen, whose bytes are not the
    // configuration's. wTotalLength therefore comes from `configuration`, which must be set for
    // these subjects.
    return s.layout->walk.exact && !(s.longer && goesOnPast(*s.longer, s.configuration->word(offset::TOTAL_LENGTH)));
}

// Gives the problem as text, or an empty text for none, so that one function serves both as check
// and as message. Numbers 0 and 2 under a bNumInterfaces of 2 give "interface 2", as 1 is the
// highest allowed. Under a count of 3 they pass here, and the bNumInterfaces rule reports the gap
// as 3 against 2.
std::string interfaceNumberProblem(const Bytes& set, const SetLayout& layout)
{
    const int count = set.field(offset::NUM_INTERFACES);
    for (const int number : layout.numbers) {
        if (number >= count)
            return format("interface %d, but interfaces are numbered from 0 to bNumInterfaces - 1 = %d", number,
                          count - 1);
    }
    return "";
}

// An interface whose only setting is 1 fails, since a host starts out from setting 0. The first
// such interface is named, and others wait until it is put right.
std::string alternateProblem(const SetLayout& layout)
{
    for (const int number : layout.numbers) {
        if (!alternatesOf(layout, number).count(0))
            return format("interface %d has no alternate setting 0, its default", number);
    }
    return "";
}

// The number and the alternate setting together are the key: interface 0 with settings 0 and 1 is
// fine, while interface 0 setting 1 twice is not. Unlike the counting rules this one also runs on
// a broken walk, because a repeat among the descriptors found stays a repeat.
std::string duplicateInterface(const SetLayout& layout)
{
    std::set<std::pair<int, int>> seen;
    for (const InterfaceLayout& interface : layout.interfaces) {
        if (!seen.insert({interface.number, interface.alternate}).second)
            return format("interface %d alternate setting %d appears twice", interface.number, interface.alternate);
    }
    return "";
}

// An endpoint address twice in one alternate setting, or in two interfaces; the alternate
// settings of one interface may each use it.
std::string duplicateEndpoint(const Bytes& set, const SetLayout& layout)
{
    // Lives through the whole set, while `inSetting` starts anew with each alternate setting. The
    // two catch different repeats: one across interfaces, the other within a setting.
    std::map<unsigned, int> owners; // address: interface number
    for (const InterfaceLayout& interface : layout.interfaces) {
        std::set<unsigned> inSetting;
        for (const int at : interface.endpoints) {
            // A negative result is no address. It has to be sorted out before the cast to
            // unsigned, which would turn it into a large number that looks like an address.
            if (endpointAddress(set, at) < 0)
                continue;
            const auto address = static_cast<unsigned>(endpointAddress(set, at));
            if (!inSetting.insert(address).second)
                return format("endpoint address 0x%02x appears twice in interface %d alternate setting %d", address,
                              interface.number, interface.alternate);
            // emplace keeps the first owner when the address is there already. 0x81 in settings 0
            // and 1 of interface 0 finds owner 0 and passes; 0x81 again in interface 1 finds owner
            // 0 and is reported with both numbers. 0x01 and 0x81 are different addresses, as the
            // direction bit is part of the key.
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
    // Types outside this list fail the descriptor_types rule, among them the device, configuration
    // and string types, which are not sent inside a set.
    return type == USB_DT_INTERFACE || type == USB_DT_ENDPOINT || type == 0x09 || type == 0x0B ||
           (type >= 0x21 && type <= 0x25) || type == 0x30 || type == 0x31;
}

// Looks at the descriptors that the walk reached and reports the first unknown type with its place
// in the set, counted in bytes from the configuration descriptor's start.
std::string strayType(const Bytes& set, const SetLayout& layout)
{
    for (const int at : layout.walk.offsets) {
        const unsigned type = set.byte(at + offset::DESCRIPTOR_TYPE);
        if (!knownSubType(type))
            return format("a descriptor of type 0x%02x at byte %d, which no class defines for a configuration", type,
                          at);
    }
    return "";
}

// bmAttributes must be known to be there. A missing byte reads as negative, and the mask would
// still make one of the four types of it, so callers test the field, or the attributes as a whole,
// before they ask.
int endpointType(const Seen& s)
{
    return s.bytes.field(offset::ENDPOINT_ATTRIBUTES) & 0x03;
}

// bmAttributes: bits 6-7 reserved; bits 2-5 too, except isochronous synchronisation and usage
// (usage 3 reserved), and an interrupt endpoint's usage (periodic or notification) at super speed.
bool endpointAttributesValid(const Seen& s)
{
    // The tests go from the bits reserved in each type to those that depend on the type. A missing
    // byte is turned down together with bits 6-7.
    const int attributes = s.bytes.field(offset::ENDPOINT_ATTRIBUTES);
    if (attributes < 0 || (attributes & 0xC0) != 0)
        return false;
    const int type = attributes & 0x03;
    // Bits 2-3, the synchronisation, may have any value. 0x05 passes as asynchronous data, and
    // 0x31 fails because its usage is 3.
    if (type == ISOCHRONOUS)
        return (attributes & 0x30) != 0x30;
    // 0x13, an interrupt endpoint for notifications, passes at super speed and fails elsewhere,
    // and 0x23 fails at super speed too. An unknown speed compares unequal to Super, so the
    // stricter rule below is then used.
    if (type == INTERRUPT && s.speed == Speed::Super)
        return (attributes & 0x0C) == 0 && (attributes & 0x30) <= 0x10;
    return (attributes & 0x3C) == 0;
}

// wMaxPacketSize: bits 13-15 reserved, bits 11-12 count extra transactions (3 is reserved), and
// bits 0-10 hold at least a byte, except in an isochronous endpoint, which may reserve no bandwidth.
bool packetSizeValid(const Seen& s)
{
    // 0x1400 passes: bits 11-12 hold 2 and bits 0-10 hold 1024. 0x1C00 fails, as bits 11-12 then
    // hold the reserved 3. Whether the speed allows the value is left to sizeProblem().
    const int size = s.bytes.word(offset::MAX_PACKET_SIZE);
    if (size < 0 || (size & 0xE000) != 0 || (size & 0x1800) == 0x1800)
        return false;
    // The type counts only when the size is 0, and it may be asked only if bmAttributes was
    // returned; without that byte a size of 0 fails.
    return (size & 0x7FF) > 0 || (s.bytes.field(offset::ENDPOINT_ATTRIBUTES) >= 0 && endpointType(s) == ISOCHRONOUS);
}

// Of the four speeds in the table only low speed turns anything down here. The sizes are not
// looked at, so a wrong type is reported for its type and not also for its size.
bool typeForSpeed(const Seen& s)
{
    const SpeedLimits& l = limits(*s.speed);
    const int type = endpointType(s);
    return !(type == BULK && l.bulkSizes.empty()) && !(type == ISOCHRONOUS && l.isochronousMost == 0);
}

// What the speed allows for this endpoint's wMaxPacketSize; empty when it is allowed.
std::string sizeProblem(const Seen& s)
{
    // The word is split: bits 0-10 are the size, compared with the table, and bits 11-12 ask for
    // extra transactions. 0x1400 on an interrupt endpoint is 1024 bytes at high speed and allowed;
    // at full speed it is reported for its transaction bits, before its size is looked at.
    const SpeedLimits& l = limits(*s.speed);
    const int word = s.bytes.word(offset::MAX_PACKET_SIZE);
    const int size = word & 0x7FF;
    const int type = endpointType(s);
    const bool periodic = type == INTERRUPT || type == ISOCHRONOUS;
    const char* typeName = type == CONTROL     ? "control"
                           : type == BULK      ? "bulk"
                           : type == INTERRUPT ? "interrupt"
                                               : "isochronous";
    // This comes before the sizes because the transaction bits are masked out of `size`: 0x0A00 on
    // a high-speed bulk endpoint has the right size of 512 and would pass without this test.
    if ((word & 0x1800) != 0 && !(periodic && l.transactions))
        return format("wMaxPacketSize 0x%04x asks for more transactions per microframe, which only a high-speed "
                      "interrupt or isochronous endpoint may",
                      word);
    // Control and bulk sizes must be one of the listed values, while interrupt and isochronous
    // sizes need only stay below a limit. At full speed 20 bytes are wrong for a bulk endpoint and
    // fine for an interrupt one.
    if (type == CONTROL && !among(size, l.controlSizes))
        return format("a control endpoint of %d bytes at %s speed, where it must be %s", size, l.name,
                      listed(l.controlSizes).c_str());
    if (type == BULK && !among(size, l.bulkSizes))
        return format("a bulk endpoint of %d bytes at %s speed, where it must be %s", size, l.name,
                      listed(l.bulkSizes).c_str());
    // For control and bulk endpoints this value means nothing; the test for `periodic` below keeps
    // it from being used.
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

// The condition of the bInterval rule: the type must be known and periodic, and bInterval must
// have been returned. Control and bulk endpoints are not judged by that rule.
bool periodicEndpoint(const Seen& s)
{
    return s.bytes.field(offset::ENDPOINT_ATTRIBUTES) >= 0 &&
           (endpointType(s) == INTERRUPT || endpointType(s) == ISOCHRONOUS) && s.bytes.field(offset::INTERVAL) >= 0;
}

// Both ends are allowed values. An interrupt endpoint gets 10 to 255 at low speed, 1 to 255 at
// full speed and 1 to 16 from high speed on. An isochronous one has 1 to 16 at full speed too, so
// it does not use the table.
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
    // An unknown speed gets the narrower mask. The message of the "reserved" rule names the first
    // bit outside the mask, 5 or 2, and has to change with it.
    return s.speed == Speed::Super ? 0x001F : 0x0003;
}

// Both sides of the comparison must be there: a status of two bytes and the configuration's
// bmAttributes. A status of the wrong length is reported by its own rule, and without a
// configuration the two rules that compare are left out.
bool statusAndSet(const Seen& s)
{
    return s.bytes.size() == 2 && s.configuration && s.configuration->field(offset::CONFIGURATION_ATTRIBUTES) >= 0;
}

const char* const LENGTHS_SECTION = "USB 2.0 §9.3.5, §9.4.3";

// What a host-to-device request came to.
std::string answered(int result)
{
    // A negative result is an error code, and its text is quoted. Zero counts as accepted, since a
    // request without data transfers no bytes.
    return result < 0 ? "failed with \"" + transferErrorText(result) + "\"" : "was accepted";
}

// Takes the first byte of the reply, so callers first make sure that one byte was received.
int replyValue(const Seen& s)
{
    return static_cast<int>(s.bytes.byte(offset::REPLY_VALUE));
}

// What the one-byte GET_CONFIGURATION or GET_INTERFACE after it answered.
std::string valueAnswer(const Seen& s)
{
    return s.received == 1 ? format("answers %d", replyValue(s)) : "failed: " + s.error;
}

// A Seen of these subjects holds two outcomes: `sent` is the result of SET_CONFIGURATION and
// `received` that of the GET_CONFIGURATION after it. Both must succeed, and the device must name
// the value it was given; one that accepts the request but stays as it was fails here.
bool configurationIsValue(const Seen& s)
{
    return s.sent >= 0 && s.received == 1 && replyValue(s) == s.value;
}

std::string configurationMessage(const Seen& s)
{
    // Gives both outcomes in one sentence, such as "SET_CONFIGURATION(1) was accepted, then
    // GET_CONFIGURATION answers 0", so the reader sees which of the two requests went wrong.
    return format("SET_CONFIGURATION(%d) ", s.value) + answered(s.sent) + ", then GET_CONFIGURATION " + valueAnswer(s);
}

// Whether the GET_STATUS after the request reports the endpoint `halted` (1) or not (0).
bool haltIs(const Seen& s, unsigned halted)
{
    // Only bit 0 is compared. A device that sets other bits of the endpoint's status does not fail
    // here, as this rule is about the halt alone.
    return s.sent >= 0 && s.received == 2 && (s.bytes.byte(offset::REPLY_VALUE) & 1u) == halted;
}

std::string statusAnswer(const Seen& s)
{
    return s.received == 2 ? format("answers 0x%04x", s.bytes.unit(offset::REPLY_VALUE)) : "failed: " + s.error;
}

// libusb gives a stalled control request as -EPIPE on Linux. An answer, even an empty one, and any
// other error, such as a time-out, do not count as a refusal.
bool stalled(const Seen& s)
{
    return s.received == -EPIPE;
}

std::string stallMessage(const Seen& s)
{
    return (s.received >= 0 ? format("%d bytes answered", s.received) : "failed with \"" + s.error + "\"") +
           " instead of a stall";
}

// The reference is the device descriptor read earlier. The two are compared as whole vectors, so a
// reply that is shorter but otherwise the same counts as different.
bool recovered(const Seen& s)
{
    return s.received >= 0 && s.bytes.all() == s.reference->bytes;
}

std::string recoveryMessage(const Seen& s)
{
    return s.received < 0 ? "the next request failed with \"" + s.error + "\""
                          : "the next read of the device descriptor differs";
}

// Every rule, in the order the outputs list them.
const CheckRule RULES[] = {
    {"bLength", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(offset::LENGTH) == USB_DT_DEVICE_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(offset::LENGTH) + " instead of 18"; }},
    {"bDescriptorType", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(offset::DESCRIPTOR_TYPE) == USB_DT_DEVICE; },
     [](const Seen& s) { return "bDescriptorType " + s.bytes.found(offset::DESCRIPTOR_TYPE) + " instead of 1"; }},
    {"bcdUSB", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, nullptr, knownVersion,
     [](const Seen& s) { return "bcdUSB " + s.bytes.foundWord(offset::BCD_USB) + ", not a released version of USB"; }},
    // The speed rules judge only values that are right at some speed, so that a wrong one fails once.
    {"bcdUSB_speed", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, knownVersion,
     [](const Seen& s) { return versionForSpeed(s.bytes.word(offset::BCD_USB), *s.speed); },
     [](const Seen& s) {
         return "bcdUSB " + s.bytes.foundWord(offset::BCD_USB) + " at " + limits(*s.speed).name +
                " speed, which needs a later version";
     },
     true},
    {"bDeviceSubClass", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, nullptr,
     [](const Seen& s) {
         // Only class 0 is judged, since other classes define the two codes themselves. Comparing
         // with <= 0 lets a byte that was not returned, which reads as negative, pass like a 0, so
         // a descriptor that was cut short is not blamed for wrong codes here.
         return s.bytes.field(offset::DEVICE_CLASS) != 0 ||
                (s.bytes.field(offset::DEVICE_SUBCLASS) <= 0 && s.bytes.field(offset::DEVICE_PROTOCOL) <= 0);
     },
     [](const Seen& s) {
         return "bDeviceClass 0 with bDeviceSubClass " + s.bytes.found(offset::DEVICE_SUBCLASS) +
                " and bDeviceProtocol " + s.bytes.found(offset::DEVICE_PROTOCOL) +
                ": both must be 0 when the interfaces name the class";
     }},
    {"bMaxPacketSize0", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, nullptr, knownPacketSize,
     [](const Seen& s) {
         return "bMaxPacketSize0 " + s.bytes.found(offset::MAX_PACKET_SIZE0) + ", not one of 8, 16, 32, 64 (or 9)";
     }},
    {"bMaxPacketSize0_speed", DEVICE, "USB 2.0 §5.5.3", Severity::Fail, knownPacketSize,
     [](const Seen& s) { return packetSizeForSpeed(s.bytes.field(offset::MAX_PACKET_SIZE0), *s.speed); },
     [](const Seen& s) {
         const SpeedLimits& l = limits(*s.speed);
         return "bMaxPacketSize0 " + s.bytes.found(offset::MAX_PACKET_SIZE0) + " at " + l.name +
                " speed, where it must be " + listed(l.packetSizes0);
     },
     true},
    {"bNumConfigurations", DEVICE, "USB 2.0 §9.6.1", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(offset::NUM_CONFIGURATIONS) > 0; },
     [](const Seen& s) {
         // The test for more than 0 fails both a 0 and a byte that was not returned; found() puts
         // what there is into the message.
         return "bNumConfigurations " + s.bytes.found(offset::NUM_CONFIGURATIONS) + ", none to configure";
     }},

    {"size", LANGUAGES, "USB 2.0 §9.6.7", Severity::Fail, nullptr, [](const Seen& s) { return s.bytes.size() >= 4; },
     [](const Seen& s) { return format("%d bytes returned, fewer than the 4 of one language", s.bytes.size()); }},
    // A string descriptor without its two header bytes fails this one rule and no other.
    {"bLength", ANY_STRING, "USB 2.0 §9.6.7", Severity::Fail, lacksHeader, [](const Seen&) { return false; },
     [](const Seen& s) { return format("%d bytes returned, fewer than the 2 of the header", s.bytes.size()); }},
    {"bLength_even", ANY_STRING, "USB 2.0 §9.6.7", Severity::Fail, hasHeader,
     [](const Seen& s) { return s.bytes.byte(offset::LENGTH) % 2 == 0; },
     [](const Seen& s) { return format("bLength %u is odd", s.bytes.byte(offset::LENGTH)); }},
    {"bDescriptorType", ANY_STRING, "USB 2.0 §9.6.7", Severity::Fail, hasHeader,
     [](const Seen& s) { return s.bytes.byte(offset::DESCRIPTOR_TYPE) == USB_DT_STRING; },
     [](const Seen& s) { return format("bDescriptorType %u instead of 3", s.bytes.byte(offset::DESCRIPTOR_TYPE)); }},
    {"bLength_matches", ANY_STRING, "USB 2.0 §9.6.7", Severity::Fail, hasHeader,
     [](const Seen& s) { return static_cast<int>(s.bytes.byte(offset::LENGTH)) == s.bytes.size(); },
     [](const Seen& s) {
         return format("bLength %u but %d bytes returned", s.bytes.byte(offset::LENGTH), s.bytes.size());
     }},
    {"bLength", TEXT, "USB 2.0 §9.6.7", Severity::Fail, hasHeader,
     [](const Seen& s) { return s.bytes.byte(offset::LENGTH) >= 2; },
     [](const Seen& s) { return format("bLength %u, shorter than the header", s.bytes.byte(offset::LENGTH)); }},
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
     [](const Seen& s) { return s.bytes.field(offset::LENGTH) == USB_DT_CONFIG_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(offset::LENGTH) + " instead of 9"; }},
    {"bDescriptorType", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(offset::DESCRIPTOR_TYPE) == USB_DT_CONFIG; },
     [](const Seen& s) { return "bDescriptorType " + s.bytes.found(offset::DESCRIPTOR_TYPE) + " instead of 2"; }},
    {"wTotalLength", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.word(offset::TOTAL_LENGTH) == s.bytes.size() && !overruns(s); },
     [](const Seen& s) {
         const int total = s.bytes.word(offset::TOTAL_LENGTH);
         // Without its high byte, that the device did not return it.
         const std::string found = total >= 0 ? format("%d", total) : s.bytes.found(offset::TOTAL_LENGTH + 1);
         // This case has to come first. On an overrun the number of bytes returned may well equal
         // wTotalLength, and the other message would then read "wTotalLength 32 but 32 bytes
         // returned".
         if (overruns(s))
             return "wTotalLength " + found +
                    format(", but a longer read returns %d bytes whose descriptors go on past it", s.longer->size());
         return "wTotalLength " + found + format(" but %d bytes returned for it", s.bytes.size());
     }},
    {"bNumInterfaces", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, countable,
     [](const Seen& s) { return s.bytes.field(offset::NUM_INTERFACES) == static_cast<int>(s.layout->numbers.size()); },
     [](const Seen& s) {
         return "bNumInterfaces " + s.bytes.found(offset::NUM_INTERFACES) +
                format(" but %zu interfaces follow", s.layout->numbers.size());
     }},
    {"interfaces", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, countable,
     [](const Seen& s) { return !s.layout->interfaces.empty(); },
     [](const Seen&) { return std::string("no interface follows: a host can bind no driver to the configuration"); }},
    {"interface_numbers", CONFIGURATION, "USB 2.0 §9.6.5", Severity::Fail, countable,
     [](const Seen& s) { return interfaceNumberProblem(s.bytes, *s.layout).empty(); },
     [](const Seen& s) { return interfaceNumberProblem(s.bytes, *s.layout); }},
    {"alternate_settings", CONFIGURATION, "USB 2.0 §9.6.5", Severity::Fail, countable,
     [](const Seen& s) { return alternateProblem(*s.layout).empty(); },
     [](const Seen& s) { return alternateProblem(*s.layout); }},
    {"interfaces_unique", CONFIGURATION, "USB 2.0 §9.6.5", Severity::Fail, nullptr,
     [](const Seen& s) { return duplicateInterface(*s.layout).empty(); },
     [](const Seen& s) { return duplicateInterface(*s.layout); }},
    {"bConfigurationValue", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(offset::CONFIGURATION_VALUE) > 0; },
     [](const Seen& s) {
         // SET_CONFIGURATION(0) takes a device out of its configuration, so one with the value 0
         // could not be selected.
         return "bConfigurationValue " + s.bytes.found(offset::CONFIGURATION_VALUE) + ", which means not configured";
     }},
    {"bmAttributes", CONFIGURATION, "USB 2.0 §9.6.3", Severity::Fail, nullptr,
     [](const Seen& s) {
         const int attributes = s.bytes.field(offset::CONFIGURATION_ATTRIBUTES);
         // The mask 0x9F takes bit 7 and bits 0-4 and leaves out bits 5 and 6, remote wake-up and
         // self powered, which the device may choose. 0x80, 0xA0, 0xC0 and 0xE0 pass; 0x40 fails
         // for bit 7 and 0x81 for bit 0.
         return attributes >= 0 && (attributes & 0x9F) == 0x80;
     },
     [](const Seen& s) {
         return "bmAttributes " + s.bytes.found(offset::CONFIGURATION_ATTRIBUTES) +
                ": bit 7 must be set and bits 0-4 clear";
     }},
    {"bMaxPower", CONFIGURATION, "USB 2.0 §7.2.1, §9.6.3", Severity::Fail,
     [](const Seen& s) { return s.bytes.field(offset::MAX_POWER) >= 0; },
     [](const Seen& s) {
         // The field counts units of 2 mA, or of 8 mA at super speed. Up to high speed 250 asks
         // for 500 mA and passes, and 251 asks for 502 mA and fails. At super speed 112 is 896 mA
         // and passes, and 113 is 904 mA and fails.
         return s.bytes.field(offset::MAX_POWER) * limits(*s.speed).powerUnit <= limits(*s.speed).powerMost;
     },
     [](const Seen& s) {
         const SpeedLimits& l = limits(*s.speed);
         const int power = s.bytes.field(offset::MAX_POWER);
         return format("bMaxPower %d asks for %d mA at %s speed, more than the %d mA a port gives", power,
                       power * l.powerUnit, l.name, l.powerMost);
     },
     true},
    {"walk", CONFIGURATION, "USB 2.0 §9.5", Severity::Fail, nullptr, [](const Seen& s) { return s.layout->walk.exact; },
     [](const Seen& s) {
         // The walk goes from one descriptor to the next by bLength and must end exactly at the
         // end of the set. The place where it stopped points to the descriptor whose length is
         // wrong.
         return format("the sub-descriptors' bLength walk stops at byte %d of %d", s.layout->walk.end, s.bytes.size());
     }},
    {"endpoints_unique", CONFIGURATION, "USB 2.0 §9.6.6", Severity::Fail, nullptr,
     [](const Seen& s) { return duplicateEndpoint(s.bytes, *s.layout).empty(); },
     [](const Seen& s) { return duplicateEndpoint(s.bytes, *s.layout); }},
    {"descriptor_types", CONFIGURATION, "USB 2.0 §9.5; lsusb -v", Severity::Fail, nullptr,
     [](const Seen& s) { return strayType(s.bytes, *s.layout).empty(); },
     [](const Seen& s) { return strayType(s.bytes, *s.layout); }},

    // Longer descriptors are allowed: a host ignores the bytes it does not know.
    {"bLength", INTERFACE, "USB 2.0 §9.5, §9.6.5", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(offset::LENGTH) >= USB_DT_INTERFACE_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(offset::LENGTH) + ", shorter than 9"; }},
    {"bNumEndpoints", INTERFACE, "USB 2.0 §9.6.5", Severity::Fail, inCountableSet,
     [](const Seen& s) { return s.bytes.field(offset::NUM_ENDPOINTS) == endpointsOf(*s.layout, s.at); },
     [](const Seen& s) {
         return "bNumEndpoints " + s.bytes.found(offset::NUM_ENDPOINTS) +
                format(" but %d endpoint descriptors follow", endpointsOf(*s.layout, s.at));
     }},

    {"bLength", ENDPOINT, "USB 2.0 §9.5, §9.6.6", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(offset::LENGTH) >= USB_DT_ENDPOINT_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(offset::LENGTH) + ", shorter than 7"; }},
    {"bEndpointAddress", ENDPOINT, "USB 2.0 §9.6.6", Severity::Fail, nullptr,
     [](const Seen& s) {
         const int address = s.bytes.field(offset::ENDPOINT_ADDRESS);
         // Bit 7 is the direction and may be either. 0x81 passes, 0x80 fails because number 0
         // belongs to the default control endpoint, and 0x91 fails for bit 4.
         return address >= 0 && (address & 0x70) == 0 && (address & 0x0F) != 0;
     },
     [](const Seen& s) {
         return "bEndpointAddress " + s.bytes.found(offset::ENDPOINT_ADDRESS) +
                ": bits 4-6 must be clear, the number 1-15";
     }},
    {"bmAttributes", ENDPOINT, "USB 2.0 §9.6.6", Severity::Fail, nullptr, endpointAttributesValid,
     [](const Seen& s) {
         return "bmAttributes " + s.bytes.found(offset::ENDPOINT_ATTRIBUTES) +
                ": reserved bits set (6-7; 2-5 but for an isochronous endpoint's synchronisation and usage)";
     }},
    {"wMaxPacketSize", ENDPOINT, "USB 2.0 §9.6.6", Severity::Fail, nullptr, packetSizeValid,
     [](const Seen& s) {
         return "wMaxPacketSize " + s.bytes.foundWord(offset::MAX_PACKET_SIZE) +
                ": bits 13-15 must be clear, bits 11-12 not both set, and bits 0-10 hold a byte (but for an "
                "isochronous endpoint)";
     }},
    {"bmAttributes_speed", ENDPOINT, "USB 2.0 §5.6, §5.8", Severity::Fail, endpointAttributesValid, typeForSpeed,
     [](const Seen& s) {
         // Two names are enough, because typeForSpeed() turns down no other type. The text speaks
         // of a speed with only control and interrupt endpoints, which fits low speed, the one row
         // that turns any down.
         return format("a %s endpoint at %s speed, which has only control and interrupt endpoints",
                       endpointType(s) == BULK ? "bulk" : "isochronous", limits(*s.speed).name);
     },
     true},
    {"wMaxPacketSize_speed", ENDPOINT, "USB 2.0 §5.5.3, §5.6.3, §5.7.3, §5.8.3", Severity::Fail, endpointRightForSpeed,
     [](const Seen& s) { return sizeProblem(s).empty(); }, [](const Seen& s) { return sizeProblem(s); }, true},
    {"bInterval", ENDPOINT, "USB 2.0 §5.7.4, §9.6.6", Severity::Fail, periodicEndpoint,
     [](const Seen& s) {
         const auto [least, most] = intervalRange(s);
         const int interval = s.bytes.field(offset::INTERVAL);
         return interval >= least && interval <= most;
     },
     [](const Seen& s) {
         const auto [least, most] = intervalRange(s);
         return format("bInterval %d for an %s endpoint at %s speed, where it must be %d to %d",
                       s.bytes.field(offset::INTERVAL), endpointType(s) == INTERRUPT ? "interrupt" : "isochronous",
                       limits(*s.speed).name, least, most);
     },
     true},
    // A host must be able to select the default setting whatever bandwidth is left.
    {"default_bandwidth", ENDPOINT, "USB 2.0 §5.6.3", Severity::Fail,
     [](const Seen& s) {
         // Only setting 0 is judged. The other alternate settings are where an isochronous
         // endpoint asks for its bandwidth, and a size above 0 is right there.
         return s.alternate == 0 && s.bytes.field(offset::ENDPOINT_ATTRIBUTES) >= 0 && endpointType(s) == ISOCHRONOUS;
     },
     [](const Seen& s) { return (s.bytes.word(offset::MAX_PACKET_SIZE) & 0x7FF) == 0; },
     [](const Seen& s) {
         return "wMaxPacketSize " + s.bytes.foundWord(offset::MAX_PACKET_SIZE) +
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
     [](const Seen& s) {
         // Compared in one direction only. A status that says self powered needs the
         // configuration's bit, but a configuration with the bit may report 0, as a device that
         // can use its own supply may be running from the bus.
         return !(s.bytes.byte(offset::REPLY_VALUE) & STATUS_SELF_POWERED) ||
                (s.configuration->field(offset::CONFIGURATION_ATTRIBUTES) & ATTRIBUTE_SELF_POWERED);
     },
     [](const Seen& s) {
         return format("status 0x%04x says self powered, but the configuration's bmAttributes 0x%02x has no "
                       "self-powered bit",
                       s.bytes.unit(0), s.configuration->field(offset::CONFIGURATION_ATTRIBUTES));
     }},
    {"remote_wakeup", DEVICE_STATUS, "USB 2.0 §9.4.5", Severity::Fail, statusAndSet,
     [](const Seen& s) {
         // One direction here as well: remote wake-up that is offered but not enabled is the usual
         // state, and only one enabled without being offered fails.
         return !(s.bytes.byte(offset::REPLY_VALUE) & STATUS_REMOTE_WAKEUP) ||
                (s.configuration->field(offset::CONFIGURATION_ATTRIBUTES) & ATTRIBUTE_REMOTE_WAKEUP);
     },
     [](const Seen& s) {
         return format("status 0x%04x says remote wake-up is enabled, but the configuration's bmAttributes 0x%02x "
                       "does not offer it",
                       s.bytes.unit(0), s.configuration->field(offset::CONFIGURATION_ATTRIBUTES));
     }},

    {"length", CONFIGURATION_VALUE, "USB 2.0 §9.4.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.size() == 1; },
     [](const Seen& s) { return format("%d bytes instead of 1", s.bytes.size()); }},
    // The host configured the device before it could be opened. Judged where the descriptor names a
    // configuration, as bConfigurationValue 0 fails its own rule.
    {"value", CONFIGURATION_VALUE, "USB 2.0 §9.4.2", Severity::Fail,
     [](const Seen& s) {
         return s.bytes.size() == 1 && s.configuration && s.configuration->field(offset::CONFIGURATION_VALUE) > 0;
     },
     [](const Seen& s) {
         return static_cast<int>(s.bytes.byte(offset::REPLY_VALUE)) ==
                s.configuration->field(offset::CONFIGURATION_VALUE);
     },
     [](const Seen& s) {
         return format("configuration %u on a configured device, not the configuration the descriptor names",
                       s.bytes.byte(offset::REPLY_VALUE));
     }},

    {"length", ALTERNATE, "USB 2.0 §9.4.4", Severity::Fail, nullptr, [](const Seen& s) { return s.bytes.size() == 1; },
     [](const Seen& s) { return format("%d bytes instead of 1", s.bytes.size()); }},
    // Judged where the interface has its default setting, as a set without one fails its own rule.
    {"value", ALTERNATE, "USB 2.0 §9.4.4", Severity::Fail,
     [](const Seen& s) { return s.bytes.size() == 1 && alternatesOf(*s.layout, s.interface).count(0); },
     [](const Seen& s) {
         // Any setting the descriptors list for this interface is accepted, not just 0. With
         // settings 0 and 1 an answer of 1 passes and an answer of 2 fails.
         return alternatesOf(*s.layout, s.interface).count(static_cast<int>(s.bytes.byte(offset::REPLY_VALUE))) > 0;
     },
     [](const Seen& s) {
         return format("alternate setting %u, which interface %d does not have", s.bytes.byte(offset::REPLY_VALUE),
                       s.interface);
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
     [](const Seen& s) { return s.bytes.field(offset::LENGTH) == QUALIFIER_SIZE && s.bytes.size() == QUALIFIER_SIZE; },
     [](const Seen& s) {
         // Names both numbers because the check wants both to be 10: a right bLength with fewer
         // bytes returned fails too.
         return "bLength " + s.bytes.found(offset::LENGTH) +
                format(", %d bytes returned, instead of 10", s.bytes.size());
     }},
    {"bDescriptorType", QUALIFIER, "USB 2.0 §9.6.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(offset::DESCRIPTOR_TYPE) == DT_DEVICE_QUALIFIER; },
     [](const Seen& s) { return "bDescriptorType " + s.bytes.found(offset::DESCRIPTOR_TYPE) + " instead of 6"; }},
    {"bcdUSB", QUALIFIER, "USB 2.0 §9.6.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.word(offset::BCD_USB) >= 0x0200; },
     [](const Seen& s) {
         return "bcdUSB " + s.bytes.foundWord(offset::BCD_USB) + ", earlier than 2.0, which has two speeds";
     }},

    {"bDescriptorType", OTHER_SPEED, "USB 2.0 §9.6.4", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(offset::DESCRIPTOR_TYPE) == DT_OTHER_SPEED_CONFIGURATION; },
     [](const Seen& s) { return "bDescriptorType " + s.bytes.found(offset::DESCRIPTOR_TYPE) + " instead of 7"; }},
    {"wTotalLength", OTHER_SPEED, "USB 2.0 §9.6.4", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.word(offset::TOTAL_LENGTH) == s.bytes.size() && s.layout->walk.exact; },
     [](const Seen& s) {
         // One rule covers two faults, a wrong length and a walk that does not end at the end of
         // the set, so the message gives the numbers for both.
         return "wTotalLength " + s.bytes.foundWord(offset::TOTAL_LENGTH) +
                format(": %d bytes returned, the sub-descriptors' walk stops at byte %d", s.bytes.size(),
                       s.layout->walk.end);
     }},

    {"bLength", BOS, "USB 3.2 §9.6.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(offset::LENGTH) == BOS_HEADER_SIZE; },
     [](const Seen& s) { return "bLength " + s.bytes.found(offset::LENGTH) + " instead of 5"; }},
    {"bDescriptorType", BOS, "USB 3.2 §9.6.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.field(offset::DESCRIPTOR_TYPE) == DT_BOS; },
     [](const Seen& s) { return "bDescriptorType " + s.bytes.found(offset::DESCRIPTOR_TYPE) + " instead of 15"; }},
    {"wTotalLength", BOS, "USB 3.2 §9.6.2", Severity::Fail, nullptr,
     [](const Seen& s) { return s.bytes.word(offset::TOTAL_LENGTH) == s.bytes.size(); },
     [](const Seen& s) {
         return "wTotalLength " + s.bytes.foundWord(offset::TOTAL_LENGTH) +
                format(" but %d bytes returned", s.bytes.size());
     }},

    // A host asks for the first 8 bytes before it knows bMaxPacketSize0, and one that asks for more
    // than there is gets just the descriptor.
    {"device", DEVICE_HEAD, LENGTHS_SECTION, Severity::Fail, nullptr,
     [](const Seen& s) {
         // The lengths are tested before the bytes. std::equal gets no end for its second range,
         // so the reference must be known to hold at least the 8 bytes that are compared.
         return s.received == DEVICE_DESCRIPTOR_HEADER && s.reference->received >= DEVICE_DESCRIPTOR_HEADER &&
                std::equal(s.bytes.all().begin(), s.bytes.all().end(), s.reference->bytes.begin());
     },
     [](const Seen& s) {
         return s.received < 0 ? s.error
                               : format("%d bytes for a wLength of 8, not the descriptor's first 8", s.received);
     }},
    {"device_long", DEVICE_LONG, LENGTHS_SECTION, Severity::Fail, nullptr,
     [](const Seen& s) { return s.received >= 0 && s.bytes.all() == s.reference->bytes; },
     [](const Seen& s) {
         // A failed request is reported by its error, as a count of bytes would say nothing. This
         // choice comes first in the messages of all the length rules.
         return s.received < 0 ? s.error
                               : format("%d bytes for a wLength of %d, not the %d of the descriptor", s.received,
                                        LONG_DEVICE_READ, s.reference->received);
     }},
    {"configuration", CONFIGURATION_HEAD, LENGTHS_SECTION, Severity::Fail, nullptr,
     [](const Seen& s) { return s.received == USB_DT_CONFIG_SIZE; },
     [](const Seen& s) { return s.received < 0 ? s.error : format("%d bytes for a wLength of 9", s.received); }},
    // Judged on a set whose wTotalLength is right, as its own rule reports one that is not.
    {"configuration_long", CONFIGURATION_LONG, LENGTHS_SECTION, Severity::Fail,
     [](const Seen& s) {
         // Here `bytes` is the longer read and `configuration` the set read before. wTotalLength
         // must match that set, and the longer read must not go on past it; otherwise there is no
         // right length to expect.
         const int total = s.configuration->word(offset::TOTAL_LENGTH);
         return total == s.configuration->size() && !goesOnPast(s.bytes, total);
     },
     [](const Seen& s) {
         const int total = s.configuration->word(offset::TOTAL_LENGTH);
         // The device must stop at the end of its set or at the length asked for, whichever comes
         // first. With a wTotalLength below the long read's size, exactly wTotalLength bytes are
         // expected.
         return total >= 0 && s.received == std::min(total, LONG_CONFIGURATION_READ);
     },
     [](const Seen& s) {
         return s.received < 0 ? s.error
                               : format("%d bytes for a wLength of %d, where wTotalLength is %d", s.received,
                                        LONG_CONFIGURATION_READ, s.configuration->word(offset::TOTAL_LENGTH));
     }},
    // A host that asks for a string's header alone learns its length from it.
    {"string_header", STRING_HEAD, LENGTHS_SECTION, Severity::Fail, nullptr,
     [](const Seen& s) {
         return s.received == STRING_HEADER_SIZE &&
                std::equal(s.bytes.all().begin(), s.bytes.all().end(), s.reference->bytes.begin());
     },
     [](const Seen& s) {
         return s.received < 0 ? s.error
                               : format("%d bytes for a wLength of 2, not the product string's header", s.received);
     }},
    // Our own: the test device names all three texts.
    {"index", TEXT_INDEX, OWN_RULE, Severity::Warn, [](const Seen& s) { return s.value == 0; },
     [](const Seen&) { return false; },
     [](const Seen&) { return std::string("the device descriptor names no string"); }},

    // With --configure: requests that change the device's state, answered as the standard says.
    {"unconfigure", UNCONFIGURE, "USB 2.0 §9.4.7, §9.4.2", Severity::Fail, nullptr, configurationIsValue,
     configurationMessage},
    {"configure", RECONFIGURE, "USB 2.0 §9.4.7, §9.4.2", Severity::Fail, nullptr, configurationIsValue,
     configurationMessage},
    // An interface with only its default setting may stall SET_INTERFACE.
    {"", SETTING, "USB 2.0 §9.4.10, §9.4.4", Severity::Fail, nullptr,
     [](const Seen& s) {
         // Counts the settings the descriptors list for this interface, whatever setting was asked
         // for.
         const bool onlyDefault = alternatesOf(*s.layout, s.interface).size() == 1;
         // A stall passes only for an interface with a single setting, and the answer to
         // GET_INTERFACE is not looked at then. Otherwise SET_INTERFACE must succeed and
         // GET_INTERFACE must name the setting just selected.
         return (s.sent == -EPIPE && onlyDefault) || (s.sent >= 0 && s.received == 1 && replyValue(s) == s.alternate);
     },
     [](const Seen& s) {
         return format("SET_INTERFACE(%d) ", s.alternate) + answered(s.sent) + ", then GET_INTERFACE " + valueAnswer(s);
     }},
    {"halt", HALT, "USB 2.0 §9.4.9, §9.4.5", Severity::Fail, nullptr, [](const Seen& s) { return haltIs(s, 1); },
     [](const Seen& s) {
         return "SET_FEATURE(ENDPOINT_HALT) " + answered(s.sent) + ", then GET_STATUS " + statusAnswer(s);
     }},
    {"clear_halt", CLEAR_HALT, "USB 2.0 §9.4.1, §9.4.5", Severity::Fail, nullptr,
     [](const Seen& s) { return haltIs(s, 0); },
     [](const Seen& s) {
         return "CLEAR_FEATURE(ENDPOINT_HALT) " + answered(s.sent) + ", then GET_STATUS " + statusAnswer(s);
     }},
    // It must stall where bmAttributes does not offer it.
    {"remote_wakeup", REMOTE_WAKEUP, "USB 2.0 §9.4.9, §9.6.3", Severity::Fail, nullptr,
     [](const Seen& s) { return offersRemoteWakeup(*s.configuration) ? s.sent >= 0 : s.sent == -EPIPE; },
     [](const Seen& s) {
         // The check expects opposite results depending on bmAttributes, so the end of the message
         // says which was expected: acceptance where remote wake-up is offered, a stall where it
         // is not.
         return "SET_FEATURE(DEVICE_REMOTE_WAKEUP) " + answered(s.sent) +
                (offersRemoteWakeup(*s.configuration)
                     ? ", though bmAttributes offers remote wake-up"
                     : " instead of a stall: bmAttributes does not offer remote wake-up");
     }},

    // Requests the device must refuse: it must stall them (a time-out is no stall), and answer the
    // next request, a read of its device descriptor, with the same bytes as before.
    {"configuration_index", REFUSED_INDEX, "USB 2.0 §9.4.3", Severity::Fail, nullptr, stalled, stallMessage},
    {"recovery", RECOVERED_INDEX | RECOVERED_TYPE | RECOVERED_VENDOR, "USB 2.0 §8.5.3.4", Severity::Fail, nullptr,
     recovered, recoveryMessage},
    {"descriptor_type", REFUSED_TYPE, "USB 2.0 §9.2.7, §9.4.3", Severity::Fail, nullptr, stalled, stallMessage},
    {"vendor_request", REFUSED_VENDOR, "USB 2.0 §9.2.7", Severity::Fail, nullptr, stalled, stallMessage},
};

// The rule's name under `prefix`.
std::string nameOf(const std::string& prefix, const CheckRule& rule)
{
    // "device" and "bLength" give "device.bLength". The rule for an alternate setting has an empty
    // name, and its prefix stands alone without a dot at the end.
    return *rule.name ? prefix + "." + rule.name : prefix;
}

} // namespace

// Fills in what a plain read yields. The rest, such as the layout, the configuration, the
// reference or the interface number, stays at its default, and the caller must set what the
// subject's rules use before Rules::apply(); many rules dereference these without a test.
Seen seenOf(const Bytes& bytes, int received, const std::string& error, std::optional<Speed> speed)
{
    Seen seen;
    seen.bytes = bytes;
    seen.received = received;
    seen.error = error;
    seen.speed = speed;
    return seen;
}

Seen seenOf(const Reply& reply, std::optional<Speed> speed)
{
    return seenOf(Bytes(reply), reply.received, reply.error, speed);
}

// Adds one entry for each rule that applies, in the order of RULES, and tells whether all that ran
// have passed. A failed warning makes the result false as well; a rule that was not run does not.
bool Rules::apply(const std::string& prefix, Subject subject, const Seen& seen)
{
    const SubjectInfo& info = subjectInfo(subject);
    // A read that failed gives the single entry "PREFIX.read", and the subject's other rules are
    // left out, as there are no bytes to judge. A read that worked adds no such entry. Subjects
    // without a readSection go on even after an error, because their rules judge the error itself,
    // as the stall rules do.
    if (info.readSection && seen.received < 0) {
        add(prefix + ".read", info.readSection, info.readSeverity, false, seen.error, {});
        return false;
    }
    bool passedAll = true;
    for (const CheckRule& rule : RULES) {
        // A rule whose condition is not met leaves no entry, neither as passed nor as not run.
        // This is how one mistake is kept from showing up in several rules.
        if (!(rule.subjects & subject) || (rule.applies && !rule.applies(seen)))
            continue;
        const std::string name = nameOf(prefix, rule);
        // Unlike a rule that does not apply, this one is entered as not run, so the report shows
        // that a check is missing and why.
        if (rule.needsSpeed && !seen.speed) {
            notRun(name, rule.section, rule.severity, "the device's speed is unknown");
            continue;
        }
        const bool passed = rule.check(seen);
        // The message is built only for a failure. Many messages describe a fault and would make
        // no sense, or be empty, for a device that passed.
        add(name, rule.section, rule.severity, passed, passed ? std::string() : rule.message(seen), seen.bytes.all());
        passedAll = passedAll && passed;
    }
    return passedAll;
}

// For a subject that was not tested: its rules are entered as not run, with the same reason. The
// conditions of the rules are not asked, since there is no Seen to put to them.
void Rules::skip(const std::string& prefix, Subject subject, const std::string& why)
{
    for (const CheckRule& rule : RULES) {
        if (rule.subjects & subject)
            notRun(nameOf(prefix, rule), rule.section, rule.severity, why);
    }
}

std::string Rules::unique(const std::string& name)
{
    // The first use of a name stays as it is, the second gets "_2" and the third "_3". The count
    // is raised in the condition, before format() reads it, which is why the second use reads 2
    // and not 1.
    return name + (names_[name]++ > 0 ? format("_%d", names_[name]) : "");
}

void Rules::add(const std::string& name, const char* section, Severity severity, bool passed, const std::string& detail,
                const std::vector<unsigned char>& bytes)
{
    Rule rule;
    rule.name = name;
    rule.passed = passed;
    rule.section = section;
    rule.warning = severity == Severity::Warn;
    // The detail and the bytes are kept for failures alone, so passed rules don't carry a copy of
    // the descriptor each into the result.
    if (!passed) {
        rule.detail = detail;
        rule.bytes = bytes;
    }
    result_.rules.push_back(std::move(rule));
}

void Rules::notRun(const std::string& name, const char* section, Severity severity, const std::string& why)
{
    Rule rule;
    rule.name = name;
    rule.section = section;
    rule.warning = severity == Severity::Warn;
    // The reason takes the place of a failure's detail. `ran` must be false for a reader of the
    // result to tell the two apart.
    rule.detail = why;
    rule.ran = false;
    result_.rules.push_back(std::move(rule));
}

} // namespace vusbprobe::conformance

namespace vusbprobe {

// Built from the same two tables that Rules::apply() uses, so a rule added there is listed with no
// further change. Conditions and speed are not asked: the list holds what may be reported, with
// the placeholders of the patterns in the names.
std::vector<RuleEntry> ruleCatalogue()
{
    using namespace conformance;
    std::vector<RuleEntry> entries;
    std::set<std::string> names;
    // A name is listed once, with the section and severity of its first rule. "STRING.bLength"
    // comes from two rows of RULES, one for a missing header and one for a length below 2, which a
    // user sees as one rule.
    const auto add = [&](const std::string& name, const char* section, Severity severity) {
        if (names.insert(name).second)
            entries.push_back({name, section, severity});
    };
    for (const SubjectInfo& subject : SUBJECTS) {
        // The read comes before the subject's other rules, as it does in a run, where its failure
        // ends the subject.
        if (subject.readSection)
            add(std::string(subject.pattern) + ".read", subject.readSection, subject.readSeverity);
        for (const CheckRule& rule : RULES) {
            if (rule.subjects & subject.subject)
                add(nameOf(subject.pattern, rule), rule.section, rule.severity);
        }
    }
    return entries;
}

} // namespace vusbprobe
