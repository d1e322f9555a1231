// SPDX-License-Identifier: MIT
// The conformance check's requests: the descriptors a device returns and the standard requests
// that only read, and with --configure those that set the configuration, interfaces and halts.
// What comes back goes to the rules of check_rules.cpp, subject by subject. A rule fails the
// check, or only warns (unless --strict): rules of our own, and replies no host depends on.
#include "checks/runner_check.h"

#include <algorithm>
#include <set>

#include "checks/check_rules.h"
#include "number_text.h"
#include "texts.h"

namespace vusbprobe {

using namespace conformance;

namespace {

constexpr int TRANSFER_TIMEOUT_MS = 1000;
// What a refused request may answer with, if it answers.
constexpr int REFUSED_REPLY_SIZE = 255;
constexpr int CONFIGURATION_FALLBACK_SIZE = 4096;
// Strings read in each language the device lists, at most this many languages.
constexpr std::size_t MOST_LANGUAGES = 8;

// A descriptor type no standard assigns, so no device has it.
constexpr int UNASSIGNED_DESCRIPTOR_TYPE = 0x1F;
// The device's vendor requests are CMD_ECHO and CMD_STATUS; this one it does not have.
constexpr int UNKNOWN_VENDOR_REQUEST = 0xFF;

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
        reply.received = vusbdevice_control_transfer(handle_, requestType, request, value, index, reply.bytes.data(),
                                                     length, TRANSFER_TIMEOUT_MS);
        return finish(std::move(reply), requestType, request, value, index, length);
    }
    // A host-to-device request without data: the transfer's result.
    int out(int requestType, int request, int value, int index)
    {
        const int result =
            vusbdevice_control_transfer(handle_, requestType, request, value, index, nullptr, 0, TRANSFER_TIMEOUT_MS);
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
    const int total = Bytes(reads.header).word(offset::TOTAL_LENGTH);
    reads.set = getDescriptor(pipe, type, index, 0, total >= 0 ? total : CONFIGURATION_FALLBACK_SIZE);
    return reads;
}

// A configuration set under `prefix`: its own rules, each interface's and each endpoint's.
// `longer` is what a longer read returned, if one was made.
void checkSet(Rules& rules, const std::string& prefix, const Reply& set, const Reply* longer,
              std::optional<Speed> speed)
{
    const Bytes bytes(set);
    const SetLayout layout = layoutOf(bytes);
    const Bytes longerBytes = longer && longer->received >= 0 ? Bytes(*longer) : Bytes();
    Seen seen = seenOf(set, speed);
    seen.layout = &layout;
    seen.longer = longer && longer->received >= 0 ? &longerBytes : nullptr;
    rules.apply(prefix, CONFIGURATION, seen);
    if (set.received < 0)
        return;
    // A descriptor inside the set, as its rules see it.
    const auto inSet = [&](int at) {
        Seen descriptor =
            seenOf(bytes.part(at, static_cast<int>(bytes.byte(at + offset::LENGTH))), set.received, "", speed);
        descriptor.configuration = &bytes;
        descriptor.layout = &layout;
        descriptor.at = at;
        return descriptor;
    };
    const std::string under = prefix == "configuration" ? "" : prefix + ".";
    const auto checkEndpoints = [&](const std::string& owner, const std::vector<int>& endpoints, int alternate) {
        for (const int at : endpoints) {
            // Named by its address, or without one when it is too short to have it.
            const int address = endpointAddress(bytes, at);
            const std::string name =
                rules.unique(owner + "endpoint" + (address >= 0 ? format("0x%02x", address) : std::string()));
            Seen endpoint = inSet(at);
            endpoint.alternate = alternate;
            rules.apply(name, ENDPOINT, endpoint);
        }
    };
    checkEndpoints(under, layout.orphans, -1);
    for (const InterfaceLayout& interface : layout.interfaces) {
        const std::string name = rules.unique(under + format("interface%d.%d", interface.number, interface.alternate));
        Seen seenInterface = inSet(interface.at);
        seenInterface.longer = seen.longer;
        rules.apply(name, INTERFACE, seenInterface);
        checkEndpoints(name + ".", interface.endpoints, interface.alternate);
    }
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
    const Bytes deviceBytes(device);
    const struct {
        const char* name;
        int offset;
        int fallback;
    } texts[] = {{"manufacturer", offset::I_MANUFACTURER, known.iManufacturer},
                 {"product", offset::I_PRODUCT, known.iProduct},
                 {"serial", offset::I_SERIAL_NUMBER, known.iSerialNumber}};
    std::vector<NamedString> strings;
    std::set<int> indexes;
    int productIndex = 0;
    for (const auto& text : texts) {
        const int field = deviceBytes.field(text.offset);
        const int index = field >= 0 ? field : text.fallback;
        Seen named;
        named.value = index;
        rules.apply(text.name, TEXT_INDEX, named);
        if (index == 0)
            continue;
        if (text.offset == offset::I_PRODUCT)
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
        if (!std::count(languageIds.begin(), languageIds.end(), language) && languageIds.size() < MOST_LANGUAGES)
            languageIds.push_back(language);
    }
    std::optional<Reply> product;
    for (const int language : languageIds) {
        for (const NamedString& string : strings) {
            const Reply text = pipe.string(string.index, language);
            const std::string name = string.name + (language == VUSBDEVICE_LANGID ? "" : format("_0x%04x", language));
            rules.apply(name, TEXT, seenOf(text, {}));
            if (string.index == productIndex && language == VUSBDEVICE_LANGID)
                product = text;
        }
    }
    if (product && product->received >= STRING_HEADER_SIZE) {
        Seen head = seenOf(getDescriptor(pipe, USB_DT_STRING, productIndex, VUSBDEVICE_LANGID, STRING_HEADER_SIZE), {});
        head.reference = &*product;
        rules.apply("lengths", STRING_HEAD, head);
    } else {
        rules.skip("lengths", STRING_HEAD, "the product string could not be read");
    }
}

// The BOS a device of USB 2.01 or later has.
void checkBos(ControlPipe& pipe, Rules& rules, const Bytes& device, std::optional<Speed> speed)
{
    if (device.word(offset::BCD_USB) >= 0x0201) {
        const SetReads bos = readSet(pipe, DT_BOS, 0, BOS_HEADER_SIZE);
        rules.apply("bos", BOS, seenOf(bos.header.received < 0 ? bos.header : bos.set, speed));
    }
}

// What a device tells of its other speed, and its BOS.
void checkOtherDescriptors(ControlPipe& pipe, Rules& rules, const Bytes& device, std::optional<Speed> speed)
{
    // A high-speed device has another speed to tell of. At full speed, a device of USB 2.0 or later
    // has one too if it can run at high speed; one that cannot stalls the request.
    const bool high = speed == Speed::High;
    if (high || (speed == Speed::Full && device.word(offset::BCD_USB) >= 0x0200)) {
        const Reply qualifier = getDescriptor(pipe, DT_DEVICE_QUALIFIER, 0, 0, QUALIFIER_SIZE);
        if (!high && qualifier.received == -EPIPE)
            return checkBos(pipe, rules, device, speed);
        rules.apply("device_qualifier", QUALIFIER, seenOf(qualifier, speed));
        const SetReads other = readSet(pipe, DT_OTHER_SPEED_CONFIGURATION, 0, USB_DT_CONFIG_SIZE);
        const SetLayout layout = layoutOf(Bytes(other.set));
        Seen seen = seenOf(other.set, speed);
        seen.layout = &layout;
        rules.apply("other_speed_configuration", OTHER_SPEED, seen);
    }
    checkBos(pipe, rules, device, speed);
}

// GET_INTERFACE of each interface, and GET_STATUS of each interface and of each endpoint of the
// default settings, endpoint 0 included, as the configuration set names them.
void checkInterfaceRequests(ControlPipe& pipe, Rules& rules, const Bytes& set, const SetLayout& layout,
                            std::optional<Speed> speed)
{
    for (const int number : layout.numbers) {
        Seen seen = seenOf(pipe.in(USB_ENDPOINT_IN | USB_RECIP_INTERFACE, USB_REQ_GET_INTERFACE, 0, number, 1), speed);
        seen.configuration = &set;
        seen.layout = &layout;
        seen.interface = number;
        rules.apply(format("get_interface%d", number), ALTERNATE, seen);
    }
    for (const int number : layout.numbers) {
        const Reply reply = pipe.in(USB_ENDPOINT_IN | USB_RECIP_INTERFACE, USB_REQ_GET_STATUS, 0, number, 2);
        rules.apply(format("get_status.interface%d", number), INTERFACE_STATUS, seenOf(reply, speed));
    }
    // Endpoint 0 and those of the default settings, the ones the configured device has now.
    std::set<unsigned> endpoints{0};
    for (const InterfaceLayout& interface : layout.interfaces) {
        if (interface.alternate != 0)
            continue;
        for (const int at : interface.endpoints) {
            const int address = endpointAddress(set, at);
            if (address >= 0)
                endpoints.insert(static_cast<unsigned>(address));
        }
    }
    for (const unsigned address : endpoints) {
        const Reply reply =
            pipe.in(USB_ENDPOINT_IN | USB_RECIP_ENDPOINT, USB_REQ_GET_STATUS, 0, static_cast<int>(address), 2);
        rules.apply(format("get_status.endpoint0x%02x", address), ENDPOINT_STATUS, seenOf(reply, speed));
    }
}

// The requests that change the device's state, for a board of the lab's own: SET_CONFIGURATION 0
// and back, SET_INTERFACE to each alternate setting, the halt of each endpoint set and cleared, and
// SET_FEATURE(DEVICE_REMOTE_WAKEUP). Each is followed by the request that reads what it set. The
// device is left configured, in the default settings, without a halt.
void checkConfiguring(ControlPipe& pipe, Rules& rules, const Bytes& set, const SetLayout& layout)
{
    constexpr int OUT_DEVICE = USB_ENDPOINT_OUT | USB_RECIP_DEVICE;
    constexpr int ENDPOINT_HALT = 0, DEVICE_REMOTE_WAKEUP = 1;
    const int value = set.field(offset::CONFIGURATION_VALUE);
    const auto setConfiguration = [&](Subject subject, int wanted) {
        const int sent = pipe.out(OUT_DEVICE, USB_REQ_SET_CONFIGURATION, wanted, 0);
        Seen seen = seenOf(pipe.in(USB_ENDPOINT_IN | USB_RECIP_DEVICE, USB_REQ_GET_CONFIGURATION, 0, 0, 1), {});
        seen.sent = sent;
        seen.value = wanted;
        rules.apply("configure", subject, seen);
    };
    setConfiguration(UNCONFIGURE, 0);
    setConfiguration(RECONFIGURE, value);

    for (const InterfaceLayout& interface : layout.interfaces) {
        const int sent = pipe.out(USB_ENDPOINT_OUT | USB_RECIP_INTERFACE, USB_REQ_SET_INTERFACE, interface.alternate,
                                  interface.number);
        Seen seen =
            seenOf(pipe.in(USB_ENDPOINT_IN | USB_RECIP_INTERFACE, USB_REQ_GET_INTERFACE, 0, interface.number, 1), {});
        seen.layout = &layout;
        seen.interface = interface.number;
        seen.alternate = interface.alternate;
        seen.sent = sent;
        rules.apply(rules.unique(format("configure.interface%d.%d", interface.number, interface.alternate)), SETTING,
                    seen);
    }
    // Back to the default settings, whose endpoints are halted and cleared.
    pipe.out(OUT_DEVICE, USB_REQ_SET_CONFIGURATION, value, 0);
    for (const InterfaceLayout& interface : layout.interfaces) {
        if (interface.alternate != 0)
            continue;
        for (const int at : interface.endpoints) {
            const int address = endpointAddress(set, at);
            if (address < 0)
                continue;
            const std::string name = rules.unique(format("configure.endpoint0x%02x", address));
            const auto halt = [&](Subject subject, int requestNumber) {
                const int sent = pipe.out(USB_ENDPOINT_OUT | USB_RECIP_ENDPOINT, requestNumber, ENDPOINT_HALT, address);
                Seen seen =
                    seenOf(pipe.in(USB_ENDPOINT_IN | USB_RECIP_ENDPOINT, USB_REQ_GET_STATUS, 0, address, 2), {});
                seen.sent = sent;
                rules.apply(name, subject, seen);
            };
            halt(HALT, USB_REQ_SET_FEATURE);
            halt(CLEAR_HALT, USB_REQ_CLEAR_FEATURE);
        }
    }
    Seen wakeup;
    wakeup.configuration = &set;
    wakeup.sent = pipe.out(OUT_DEVICE, USB_REQ_SET_FEATURE, DEVICE_REMOTE_WAKEUP, 0);
    if (offersRemoteWakeup(set) && wakeup.sent >= 0)
        pipe.out(OUT_DEVICE, USB_REQ_CLEAR_FEATURE, DEVICE_REMOTE_WAKEUP, 0);
    rules.apply("configure", REMOTE_WAKEUP, wakeup);
}

// The requests the device must refuse, last, as a device that does not recover from them would fail
// every later request: each must stall, and the device descriptor read after it must be the same.
void checkRefusals(ControlPipe& pipe, Rules& rules, const Reply& device)
{
    const int configurations = Bytes(device).field(offset::NUM_CONFIGURATIONS);
    const struct {
        Subject refused;
        Subject recovered;
        const char* name;
        int requestType;
        int request;
        int value;
    } refusals[] = {
        {REFUSED_INDEX, RECOVERED_INDEX, "stall.configuration_index", USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR,
         USB_DT_CONFIG << 8 | std::max(configurations, 0)},
        {REFUSED_TYPE, RECOVERED_TYPE, "stall.descriptor_type", USB_ENDPOINT_IN, USB_REQ_GET_DESCRIPTOR,
         UNASSIGNED_DESCRIPTOR_TYPE << 8},
        {REFUSED_VENDOR, RECOVERED_VENDOR, "stall.vendor_request", VUSBDEVICE_REQUEST_TYPE, UNKNOWN_VENDOR_REQUEST, 0},
    };
    bool recovered = true;
    for (const auto& refusal : refusals) {
        if (device.received < 0) {
            rules.skip("stall", refusal.refused, "the device descriptor to compare with could not be read");
        } else if (refusal.refused == REFUSED_INDEX && configurations <= 0) {
            rules.skip("stall", refusal.refused, "the device descriptor gives no bNumConfigurations to ask beyond");
        } else if (!recovered) {
            rules.skip("stall", refusal.refused, "the device did not recover from the last stall");
        } else {
            rules.apply(
                "stall", refusal.refused,
                seenOf(pipe.in(refusal.requestType, refusal.request, refusal.value, 0, REFUSED_REPLY_SIZE), {}));
            Seen after = seenOf(getDescriptor(pipe, USB_DT_DEVICE, 0, 0, USB_DT_DEVICE_SIZE), {});
            after.reference = &device;
            recovered = rules.apply(refusal.name, refusal.recovered, after);
        }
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
    Rules(result).apply("device", DEVICE, seenOf(Bytes(bytes, received), received, error, speed));
}

void checkLanguages(const unsigned char* bytes, int received, const std::string& error, CheckResult& result)
{
    Rules(result).apply("string0", LANGUAGES, seenOf(Bytes(bytes, received), received, error, {}));
}

void checkString(const std::string& which, const unsigned char* bytes, int received, const std::string& error,
                 CheckResult& result)
{
    Rules(result).apply(which, TEXT, seenOf(Bytes(bytes, received), received, error, {}));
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
    rules.apply("device", DEVICE, seenOf(device, speed));
    Seen deviceHead = seenOf(getDescriptor(pipe, USB_DT_DEVICE, 0, 0, DEVICE_DESCRIPTOR_HEADER), {});
    deviceHead.reference = &device;
    rules.apply("lengths", DEVICE_HEAD, deviceHead);
    Seen deviceLong = seenOf(getDescriptor(pipe, USB_DT_DEVICE, 0, 0, LONG_DEVICE_READ), {});
    deviceLong.reference = &device;
    rules.apply("lengths", DEVICE_LONG, deviceLong);

    const SetReads configuration = readSet(pipe, USB_DT_CONFIG, 0, USB_DT_CONFIG_SIZE);
    rules.apply("lengths", CONFIGURATION_HEAD, seenOf(configuration.header, {}));
    const Reply longer = getDescriptor(pipe, USB_DT_CONFIG, 0, 0, LONG_CONFIGURATION_READ);
    checkSet(rules, "configuration", configuration.set, &longer, speed);
    const Bytes set(configuration.set);
    Seen longRead = seenOf(longer, {});
    longRead.configuration = &set;
    rules.apply("lengths", CONFIGURATION_LONG, longRead);

    // Every other configuration the device descriptor counts.
    const int configurations = Bytes(device).field(offset::NUM_CONFIGURATIONS);
    for (int index = 1; index < configurations; ++index) {
        const SetReads other = readSet(pipe, USB_DT_CONFIG, index, USB_DT_CONFIG_SIZE);
        checkSet(rules, format("configuration%d", index), other.set, nullptr, speed);
    }

    const SetLayout layout = layoutOf(set);
    const Reply languages = pipe.string(0, 0);
    rules.apply("string0", LANGUAGES, seenOf(languages, {}));
    checkStrings(pipe, rules, device, languages,
                 configuration.set.received >= 0 ? stringsOfSet(set, layout) : std::vector<int>());
    checkOtherDescriptors(pipe, rules, Bytes(device), speed);

    const Bytes* known = configuration.set.received >= 0 ? &set : nullptr;
    Seen status = seenOf(pipe.in(USB_ENDPOINT_IN | USB_RECIP_DEVICE, USB_REQ_GET_STATUS, 0, 0, 2), speed);
    status.configuration = known;
    rules.apply("get_status", DEVICE_STATUS, status);
    Seen value = seenOf(pipe.in(USB_ENDPOINT_IN | USB_RECIP_DEVICE, USB_REQ_GET_CONFIGURATION, 0, 0, 1), speed);
    value.configuration = known;
    rules.apply("get_configuration", CONFIGURATION_VALUE, value);
    // Interfaces and their endpoints answer only in a configured device.
    if (known && value.received == 1 && value.bytes.byte(offset::REPLY_VALUE) != 0)
        checkInterfaceRequests(pipe, rules, set, layout, speed);

    if (settings.configure && known)
        checkConfiguring(pipe, rules, set, layout);

    checkRefusals(pipe, rules, device);
    return result;
}

} // namespace vusbprobe
