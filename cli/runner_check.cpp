// SPDX-License-Identifier: MIT
// The descriptor check: each rule a row of one table, applied to the bytes a device returned.
#include "runner.h"

#include <algorithm>

#include "texts.h"

namespace vusbprobe {

namespace {

constexpr int DESCRIPTOR_TIMEOUT_MS = 1000;

// A descriptor as the device returned it: the bytes, the transfer's result and its error text.
struct Descriptor {
    unsigned char bytes[VUSBDEVICE_STRING_DESCRIPTOR_SIZE] = {};
    int received = 0;
    std::string error;
};

Descriptor getDeviceDescriptor(usb_dev_handle* handle)
{
    Descriptor descriptor;
    descriptor.received = usb_control_msg(handle, USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0,
                                          reinterpret_cast<char*>(descriptor.bytes), USB_DT_DEVICE_SIZE,
                                          DESCRIPTOR_TIMEOUT_MS);
    if (descriptor.received < 0)
        descriptor.error = transferErrorText(descriptor.received);
    return descriptor;
}

// Read as the device module reads the texts it compares.
Descriptor getStringDescriptor(usb_dev_handle* handle, int index, int language)
{
    Descriptor descriptor;
    descriptor.received = vusbdevice_read_string_descriptor(handle, index, language, descriptor.bytes);
    if (descriptor.received < 0)
        descriptor.error = transferErrorText(descriptor.received);
    return descriptor;
}

// The bytes a rule looks at, with the reads a rule needs on a descriptor that may be short.
class Bytes {
public:
    Bytes(const unsigned char* bytes, int received) : bytes_(bytes, bytes + std::max(received, 0)) {}
    int size() const { return static_cast<int>(bytes_.size()); }
    unsigned byte(int i) const { return bytes_[static_cast<std::size_t>(i)]; }
    // The byte at `offset`, -1 past the end.
    int field(int offset) const { return offset < size() ? static_cast<int>(byte(offset)) : -1; }
    // The field in words for a message: its value, or that the device did not return it.
    std::string found(int offset) const
    {
        return offset < size() ? format("%d", field(offset)) : format("none (only %d bytes returned)", size());
    }
    // The little-endian 16-bit unit at byte `i`.
    unsigned unit(int i) const { return byte(i) | byte(i + 1) << 8; }
    // The end of the units both bLength and the byte count hold.
    int end() const { return size() < 1 ? 0 : std::min<int>(size(), static_cast<int>(byte(0))); }
    const std::vector<unsigned char>& all() const { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

// The descriptors a rule applies to.
enum DescriptorKind : unsigned {
    DEVICE = 1,
    LANGUAGES = 2,  // string descriptor 0
    TEXT = 4,       // the manufacturer's, product's and serial number's string descriptors
};
constexpr unsigned ANY_STRING = LANGUAGES | TEXT;

struct DescriptorRule {
    const char* name;
    unsigned descriptors;  // DescriptorKind bits
    // Whether the rule applies to these bytes; empty for always.
    bool (*applies)(const Bytes&);
    bool (*check)(const Bytes&);
    // What was found, for a failed rule.
    std::string (*message)(const Bytes&);
};

bool hasHeader(const Bytes& d)
{
    return d.size() >= 2;
}

bool lacksHeader(const Bytes& d)
{
    return !hasHeader(d);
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

bool hasEnglish(const Bytes& d)
{
    for (int i = 2; i + 1 < d.end(); i += 2) {
        if (d.unit(i) == VUSBDEVICE_LANGID)
            return true;
    }
    return false;
}

// Every rule, in the order the outputs list them.
const DescriptorRule RULES[] = {
    {"bLength", DEVICE, nullptr, [](const Bytes& d) { return d.field(0) == USB_DT_DEVICE_SIZE; },
     [](const Bytes& d) { return "bLength " + d.found(0) + " instead of 18"; }},
    {"bDescriptorType", DEVICE, nullptr, [](const Bytes& d) { return d.field(1) == USB_DT_DEVICE; },
     [](const Bytes& d) { return "bDescriptorType " + d.found(1) + " instead of 1"; }},
    {"bMaxPacketSize0", DEVICE, nullptr,
     [](const Bytes& d) {
         const int packet = d.field(7);
         return packet == 8 || packet == 16 || packet == 32 || packet == 64;
     },
     [](const Bytes& d) { return "bMaxPacketSize0 " + d.found(7) + ", not one of 8, 16, 32, 64"; }},
    {"bNumConfigurations", DEVICE, nullptr, [](const Bytes& d) { return d.field(17) > 0; },
     [](const Bytes& d) { return "bNumConfigurations " + d.found(17) + ", none to configure"; }},

    {"size", LANGUAGES, nullptr, [](const Bytes& d) { return d.size() >= 4; },
     [](const Bytes& d) { return format("%d bytes returned, fewer than the 4 of one language", d.size()); }},
    // A string descriptor without its two header bytes fails this one rule and no other.
    {"bLength", ANY_STRING, lacksHeader, [](const Bytes&) { return false; },
     [](const Bytes& d) { return format("%d bytes returned, fewer than the 2 of the header", d.size()); }},
    {"bLength_even", ANY_STRING, hasHeader, [](const Bytes& d) { return d.byte(0) % 2 == 0; },
     [](const Bytes& d) { return format("bLength %u is odd", d.byte(0)); }},
    {"bDescriptorType", ANY_STRING, hasHeader, [](const Bytes& d) { return d.byte(1) == USB_DT_STRING; },
     [](const Bytes& d) { return format("bDescriptorType %u instead of 3", d.byte(1)); }},
    {"bLength_matches", ANY_STRING, hasHeader, [](const Bytes& d) { return static_cast<int>(d.byte(0)) == d.size(); },
     [](const Bytes& d) { return format("bLength %u but %d bytes returned", d.byte(0), d.size()); }},
    {"bLength", TEXT, hasHeader, [](const Bytes& d) { return d.byte(0) >= 2; },
     [](const Bytes& d) { return format("bLength %u, shorter than the header", d.byte(0)); }},
    {"langid", LANGUAGES, hasHeader, hasEnglish,
     [](const Bytes&) { return std::string("0x0409 is not among the languages"); }},
    {"utf16", TEXT, hasHeader, [](const Bytes& d) { return unitProblems(d).surrogate.empty(); },
     [](const Bytes& d) { return unitProblems(d).surrogate; }},
    {"no_nul", TEXT, hasHeader, [](const Bytes& d) { return unitProblems(d).nul.empty(); },
     [](const Bytes& d) { return unitProblems(d).nul; }},
};

// Applies the rules of one kind of descriptor under `prefix`: a failed transfer is one failed
// rule "PREFIX.read".
void applyRules(const std::string& prefix, DescriptorKind kind, const unsigned char* bytes, int received,
                const std::string& error, CheckResult& result)
{
    if (received < 0) {
        result.rules.push_back({prefix + ".read", false, error, {}});
        return;
    }
    const Bytes descriptor(bytes, received);
    for (const DescriptorRule& rule : RULES) {
        if (!(rule.descriptors & kind) || (rule.applies && !rule.applies(descriptor)))
            continue;
        const bool passed = rule.check(descriptor);
        result.rules.push_back({prefix + "." + rule.name, passed, passed ? std::string() : rule.message(descriptor),
                                passed ? std::vector<unsigned char>() : descriptor.all()});
    }
}

} // namespace

void checkDeviceDescriptor(const unsigned char* bytes, int received, const std::string& error, CheckResult& result)
{
    applyRules("device", DEVICE, bytes, received, error, result);
}

void checkLanguages(const unsigned char* bytes, int received, const std::string& error, CheckResult& result)
{
    applyRules("string0", LANGUAGES, bytes, received, error, result);
}

void checkString(const std::string& which, const unsigned char* bytes, int received, const std::string& error,
                 CheckResult& result)
{
    applyRules(which, TEXT, bytes, received, error, result);
}

CheckResult checkDescriptors(usb_dev_handle* handle)
{
    CheckResult result;
    const Descriptor device = getDeviceDescriptor(handle);
    checkDeviceDescriptor(device.bytes, device.received, device.error, result);
    const Descriptor languages = getStringDescriptor(handle, 0, 0);
    checkLanguages(languages.bytes, languages.received, languages.error, result);

    // The indexes as this read of the device descriptor gave them, else libusb's record.
    const usb_device_descriptor& known = usb_device(handle)->descriptor;
    const struct {
        const char* name;
        int offset;
        int fallback;
    } strings[] = {{"manufacturer", 14, known.iManufacturer}, {"product", 15, known.iProduct},
                   {"serial", 16, known.iSerialNumber}};
    for (const auto& string : strings) {
        const int index = device.received > string.offset ? device.bytes[string.offset] : string.fallback;
        if (index == 0) {
            result.rules.push_back(
                {std::string(string.name) + ".index", false, "the device descriptor names no string", {}});
            continue;
        }
        const Descriptor text = getStringDescriptor(handle, index, VUSBDEVICE_LANGID);
        checkString(string.name, text.bytes, text.received, text.error, result);
    }
    return result;
}

} // namespace vusbprobe
