// SPDX-License-Identifier: MIT
#include "firmware.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testdevice {

namespace {

// The manufacturer text chosen at build time, as the user wrote it; see CMakeLists.txt.
const char* const CONFIGURED_MANUFACTURER = TESTDEVICE_MANUFACTURER;

constexpr std::uint8_t DT_DEVICE = 1;
constexpr std::uint8_t DT_CONFIG = 2;
constexpr std::uint8_t DT_STRING = 3;
constexpr std::uint8_t DT_INTERFACE = 4;
constexpr std::uint8_t DT_ENDPOINT = 5;
constexpr std::uint8_t DT_DEVICE_QUALIFIER = 6;
constexpr std::uint8_t DT_OTHER_SPEED_CONFIGURATION = 7;

// The command, a return code, the state and five bytes of jiffies; see vendorRequest.
constexpr int STATUS_REPLY_SIZE = 8;
// The device descriptor's release number, low byte first.
constexpr std::size_t BCD_DEVICE_LOW = 12;

// Copies at most `length` bytes and returns the count copied, so a reply longer than the host
// asked for is cut without an error.
Answer send(const std::vector<unsigned char>& reply, unsigned char* data, std::uint16_t length)
{
    const auto n = std::min<std::size_t>(reply.size(), length);
    std::copy_n(reply.begin(), n, data);
    return {static_cast<int>(n), false};
}

Answer fail(int error)
{
    return {-error, false};
}

// A reply the device sends whole, whatever the host asked for: more than wLength is babble.
Answer sendWhole(const std::vector<unsigned char>& reply, unsigned char* data, std::uint16_t length)
{
    return reply.size() > length ? fail(EOVERFLOW) : send(reply, data, length);
}

// The device's 8-bit text for a typed one: UTF-8 whose characters all lie below U+0100 is decoded,
// anything else already is 8-bit text.
std::string latin1FromTyped(const std::string& typed)
{
    std::string text;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const auto lead = static_cast<unsigned char>(typed[i]);
        if (lead < 0x80) {
            text += typed[i];
            continue;
        }
        const auto trail = i + 1 < typed.size() ? static_cast<unsigned char>(typed[i + 1]) : 0;
        // One character outside the range gives back the whole text untouched, even after others
        // were decoded. A lead byte at the very end has trail 0 and fails the test too.
        if ((lead != 0xC2 && lead != 0xC3) || (trail & 0xC0) != 0x80)
            return typed;
        // The bytes C3 BC become 0x03 << 6 | 0x3C = 0xFC.
        text += static_cast<char>((lead & 0x03) << 6 | (trail & 0x3F));
        ++i;
    }
    return text;
}

} // namespace

// The reverse of latin1FromTyped's decoding: each byte is one character, and 0xFC becomes C3 BC
// again.
std::string utf8FromDeviceText(const std::string& text)
{
    std::string utf8;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += static_cast<char>(0xC0 | (byte >> 6));
            utf8 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return utf8;
}

Identity Identity::expected()
{
    return {0x16C0, 0x05DC, latin1FromTyped(CONFIGURED_MANUFACTURER), "Trevanko", "Ostrelin"};
}

Firmware::Firmware(Identity identity) : identity_(std::move(identity)) {}

// UTF-16LE text behind a two-byte header. Each byte of Latin-1 text is its own code point, so it
// becomes the low byte of a unit whose high byte is 0.
std::vector<unsigned char> Firmware::stringDescriptor(const std::string& text)
{
    std::vector<unsigned char> bytes{0, DT_STRING};
    for (unsigned char c : text) {
        bytes.push_back(c);
        bytes.push_back(0);
    }
    // bLength is known once the text is in: 8 characters give 2 + 16 = 18. From 127 characters on
    // it stays at 255, while the vector keeps the full text.
    bytes[0] = static_cast<unsigned char>(std::min<std::size_t>(bytes.size(), 255));
    return bytes;
}

std::vector<unsigned char> Firmware::deviceDescriptor() const
{
    std::vector<unsigned char> descriptor{18,
            DT_DEVICE,
            0x10, 0x01,  // USB 1.1
            0xFF, 0x00, 0x00,  // vendor-specific class
            8,  // bMaxPacketSize0
            static_cast<unsigned char>(identity_.vendorId), static_cast<unsigned char>(identity_.vendorId >> 8),
            static_cast<unsigned char>(identity_.productId), static_cast<unsigned char>(identity_.productId >> 8),
            0x00, 0x01,  // bcdDevice
            manufacturerIndex_, productIndex_, serialIndex_,
            1};
    // Overrides come last and win over the identity and setStringIndexes. An offset past 17 throws
    // std::out_of_range here, not in the setter.
    for (const auto& [offset, value] : deviceDescriptorBytes_)
        descriptor.at(offset) = value;
    return descriptor;
}

std::vector<unsigned char> Firmware::deviceQualifier() const
{
    // Empty means the device has no such descriptor, which standardRequest turns into a stall.
    if (speed_ != "480")
        return {};
    // Taken from the finished device descriptor, so bytes set by setDeviceDescriptorByte show here
    // too.
    const std::vector<unsigned char> device = deviceDescriptor();
    // At full speed, the other one, endpoint 0 takes packets of 64 bytes as at high speed.
    return {10, DT_DEVICE_QUALIFIER, device[2], device[3], device[4], device[5], device[6], 64, device[17], 0};
}

std::vector<unsigned char> Firmware::otherSpeedConfiguration() const
{
    if (speed_ != "480")
        return {};
    // The interrupt endpoint's 8 bytes every 10 ms are right at full speed too.
    std::vector<unsigned char> descriptor = configurationDescriptor();
    if (descriptor.size() > 1)
        descriptor[1] = DT_OTHER_SPEED_CONFIGURATION;
    return descriptor;
}

void Firmware::setDeviceDescriptorByte(std::size_t offset, std::uint8_t value)
{
    deviceDescriptorBytes_[offset] = value;
}

std::vector<unsigned char> Firmware::configurationDescriptor() const
{
    if (configuration_)
        return *configuration_;
    // The total length at bytes 2 and 3 is 9 + 9 + 7 = 25. It has to be kept in step when a
    // descriptor is added.
    std::vector<unsigned char> descriptor{
        9, DT_CONFIG, 25, 0, 1, CONFIGURATION_VALUE, 0, 0x80, 50,  // one interface, bus powered, 100 mA
        9, DT_INTERFACE, 0, 0, 1, 0xFF, 0x00, 0x00, 0,             // interface 0, one endpoint, vendor class
        7, DT_ENDPOINT, INTERRUPT_ENDPOINT, 0x03, 8, 0, 10};       // interrupt IN, 8 bytes, every 10 ms
    for (const auto& [offset, value] : configurationBytes_)
        descriptor.at(offset) = value;
    return descriptor;
}

void Firmware::setConfigurationByte(std::size_t offset, std::uint8_t value)
{
    configurationBytes_[offset] = value;
}

void Firmware::setConfigurationDescriptor(std::vector<unsigned char> bytes)
{
    configuration_ = std::move(bytes);
}

void Firmware::setSpeed(std::string speed)
{
    speed_ = std::move(speed);
}

// The reply answers the request whatever its value and index, goes out whole, and takes the place
// of the built-in handling, standard requests included. An ECHO or STATUS answered this way does
// not advance the exchange count.
void Firmware::setReply(std::uint8_t requestType, std::uint8_t request, std::vector<unsigned char> bytes)
{
    replies_[{requestType, request}] = std::move(bytes);
}

void Firmware::stall(std::uint8_t requestType, std::uint8_t request)
{
    replies_[{requestType, request}] = std::nullopt;
}

// Looked up before the replies that ignore the index, so one index can differ from the rest. No
// bytes means a stall.
void Firmware::setReplyAt(std::uint8_t requestType, std::uint8_t request, std::uint16_t index,
                          std::optional<std::vector<unsigned char>> bytes)
{
    repliesAt_[{requestType, request, index}] = std::move(bytes);
}

void Firmware::setDescriptor(std::uint8_t type, std::uint8_t index, std::optional<std::vector<unsigned char>> bytes)
{
    descriptors_[{type, index}] = std::move(bytes);
}

void Firmware::padReply(std::uint8_t descriptorType)
{
    paddedReplies_[descriptorType] = true;
}

void Firmware::keepLowLengthByte(std::uint8_t descriptorType)
{
    lowLengthBytes_[descriptorType] = true;
}

void Firmware::cutReply(std::uint8_t descriptorType, std::uint16_t bytes)
{
    cutReplies_[descriptorType] = bytes;
}

void Firmware::answerInsteadOfStall(Refusal refusal)
{
    misrefusals_[refusal].answers = true;
}

void Firmware::ignoreInsteadOfStall(Refusal refusal)
{
    misrefusals_[refusal].ignores = true;
}

void Firmware::wedgeAfterStall(Refusal refusal)
{
    misrefusals_[refusal].wedges = true;
}

void Firmware::changeAfterStall(Refusal refusal)
{
    misrefusals_[refusal].changes = true;
}

void Firmware::overlongReply(std::uint8_t descriptorType)
{
    overlongReplies_[descriptorType] = true;
}

// Refuses a request the device does not know, by default with a stall (EPIPE). Answering wins over
// ignoring, and either one returns before the wedge and change flags are read, as those need a
// stall first.
Answer Firmware::refuse(Refusal refusal)
{
    const Misrefusal& wrong = misrefusals_[refusal];
    if (wrong.answers)
        return {0, false};
    if (wrong.ignores)
        return {-ETIMEDOUT, true};
    // control() does not get here once wedged_ is set, so this assignment cannot clear it.
    // changed_ in contrast is kept across refusals.
    wedged_ = wrong.wedges;
    changed_ = changed_ || wrong.changes;
    return fail(EPIPE);
}

void Firmware::faultAt(unsigned exchange, Fault fault)
{
    faultsAt_.emplace(exchange, fault);
}

void Firmware::faultFrom(unsigned exchange, Fault fault)
{
    faultEvery(exchange, 1, fault);
}

void Firmware::faultEvery(unsigned first, unsigned period, Fault fault)
{
    // A period of 0 would make faultsFor divide by zero.
    if (period == 0)
        throw std::invalid_argument("a fault comes back every 1 or more exchanges");
    periodicFaults_.push_back({first, period, fault});
}

// Exchanges are numbered from 0, so those below `exchanges` can still be answered; after them
// standard requests fail with ENODEV as well. With 0 the device is gone from the start.
void Firmware::vanishAfter(unsigned exchanges)
{
    vanishAfter_ = exchanges;
}

void Firmware::setStringIndexes(std::uint8_t manufacturer, std::uint8_t product, std::uint8_t serial)
{
    manufacturerIndex_ = manufacturer;
    productIndex_ = product;
    serialIndex_ = serial;
}

void Firmware::powerOn(std::chrono::steady_clock::time_point at)
{
    poweredOnAt_ = at;
    // A hang or drop that has happened is used up, one still ahead stays planned. Tested before
    // the flags are cleared below.
    if (hung_)
        hangFrom_.reset();
    if (offBus_)
        dropOffAt_.reset();
    hung_ = false;
    offBus_ = false;
}

void Firmware::setState(std::uint8_t state)
{
    state_ = state;
}

void Firmware::setStatus(std::uint8_t state, std::uint64_t jiffies)
{
    state_ = state;
    fixedJiffies_ = jiffies;
}

void Firmware::hangFrom(unsigned exchange)
{
    hangFrom_ = exchange;
}

void Firmware::dropOffAt(unsigned exchange)
{
    dropOffAt_ = exchange;
}

// One jiffy is one millisecond since powerOn, on a clock that does not jump with the time of day.
// A fixed value wins, and before the first powerOn the count is 0.
std::uint64_t Firmware::jiffies() const
{
    if (fixedJiffies_)
        return *fixedJiffies_;
    if (!poweredOnAt_)
        return 0;
    const auto elapsed = std::chrono::steady_clock::now() - *poweredOnAt_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void Firmware::setStringDescriptor(std::uint8_t index, std::vector<unsigned char> bytes)
{
    strings_[index] = std::move(bytes);
}

void Firmware::failStringDescriptor(std::uint8_t index, int error)
{
    stringErrors_[index] = error;
}

std::vector<Request> vendorRequests(const std::vector<Request>& requests)
{
    std::vector<Request> vendor;
    std::copy_if(requests.begin(), requests.end(), std::back_inserter(vendor),
                 [](const Request& r) { return r.requestType == VENDOR_IN; });
    return vendor;
}

std::vector<Fault> Firmware::faultsFor(unsigned exchange) const
{
    std::vector<Fault> faults;
    const auto [first, last] = faultsAt_.equal_range(exchange);
    for (auto it = first; it != last; ++it)
        faults.push_back(it->second);
    // Faults set for this very exchange replace the periodic ones instead of adding to them.
    if (!faults.empty())
        return faults;
    // Newest first, and one at most. After faultFrom(0, A) and faultEvery(2, 3, B), exchange 5
    // gets B since (5 - 2) % 3 is 0, and exchange 6 gets A. The first comparison keeps the
    // unsigned difference from wrapping.
    for (auto it = periodicFaults_.rbegin(); it != periodicFaults_.rend(); ++it) {
        if (exchange >= it->first && (exchange - it->first) % it->period == 0)
            return {it->fault};
    }
    return faults;
}

// Picks the answer by the device's condition first and the request second: hung, off the bus,
// vanished and wedged devices ignore what was asked, then come scripted replies, the one for an
// index first, then the built-in requests. Each call, failed or not, is recorded with its result.
// Nothing here waits; a timeout is an answer like the rest.
Answer Firmware::control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                         unsigned char* data, std::uint16_t length, unsigned timeout)
{
    // ECHO and STATUS are the exchanges that faults are numbered by; enumeration traffic does not
    // shift the numbers.
    const bool vendor = requestType == VENDOR_IN && (request == ECHO || request == STATUS);
    // True for the one request that makes the device leave, so that later ENODEV answers do not
    // carry leavesBus again; offBus_ then stays set until powerOn.
    const bool dropsOff = vendor && dropOffAt_ && exchanges_ == *dropOffAt_ && !offBus_;
    hung_ = hung_ || (vendor && hangFrom_ && exchanges_ == *hangFrom_);
    offBus_ = offBus_ || dropsOff;
    Answer answer{};
    const auto reply = replies_.find({requestType, request});
    const auto replyAt = repliesAt_.find({requestType, request, index});
    if (hung_) {
        answer = {-ETIMEDOUT, true};
        // Adds 1 for an exchange: the count goes on while the device is silent.
        exchanges_ += vendor;
    } else if (offBus_) {
        answer = fail(ENODEV);
        answer.leavesBus = dropsOff;
        exchanges_ += vendor;
    } else if (vanishAfter_ && exchanges_ >= *vanishAfter_) {
        answer = fail(ENODEV);
    } else if (wedged_) {
        answer = {-ETIMEDOUT, true};
    } else if (replyAt != repliesAt_.end()) {
        answer = replyAt->second ? sendWhole(*replyAt->second, data, length) : fail(EPIPE);
    } else if (reply != replies_.end()) {
        answer = reply->second ? sendWhole(*reply->second, data, length) : fail(EPIPE);
    } else if ((requestType & 0xE0) == STANDARD_IN_DEVICE) {
        // The mask 0xE0 drops the recipient bits, so 0x80, 0x81 and 0x82 for device, interface and
        // endpoint all arrive here.
        answer = standardRequest(requestType, request, value, index, data, length);
    } else if ((requestType & 0xE0) == STANDARD_OUT_DEVICE) {
        answer = standardOutRequest(requestType, request, value, index, length);
    } else if (vendor) {
        answer = vendorRequest(request, value, data, length, faultsFor(exchanges_++));
    } else {
        answer = refuse(Refusal::VendorRequest);
    }
    requests_.push_back({requestType, request, value, index, length, timeout, answer.result});
    return answer;
}

// Until the host selects one, the device counts as configured with bConfigurationValue, byte 5 of
// the descriptor. A selected 0 means not configured.
std::uint8_t Firmware::configurationValue() const
{
    const std::vector<unsigned char> configuration = configurationDescriptor();
    return configured_ ? *configured_ : configuration.size() > 5 ? configuration[5] : 0;
}

Firmware::Layout Firmware::layout() const
{
    Layout layout;
    // The walk starts at 9 and steps by bLength: for the built-in set 9 (interface 0, setting 0),
    // 18 (endpoint), 25 (end). A bLength below 2 ends it, since 0 would never move on.
    const std::vector<unsigned char> set = configurationDescriptor();
    // The configuration's own descriptor has 9 bytes, whatever its bLength says.
    for (std::size_t at = 9; at + 2 < set.size() && set[at] >= 2; at += set[at]) {
        if (set[at + 1] == DT_INTERFACE && at + 3 < set.size())
            layout.settings.insert({set[at + 2], set[at + 3]});
        else if (set[at + 1] == DT_ENDPOINT)
            layout.endpoints.insert(set[at + 2]);
    }
    return layout;
}

// What a kernel sends while it enumerates and configures the device, and usbfs on a claim or a
// cleared halt, and what a host that tests the device sends: a correct device's answers.
Answer Firmware::standardOutRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                    std::uint16_t index, std::uint16_t length)
{
    const std::vector<unsigned char> configuration = configurationDescriptor();
    const bool configured = configurationValue() != 0;
    const Layout own = layout();
    if (length != 0)
        return fail(EPIPE);
    if (requestType == STANDARD_OUT_DEVICE && request == SET_CONFIGURATION && index == 0 &&
        (value == 0 || (configuration.size() > 5 && value == configuration[5]))) {
        // Selecting a configuration resets its endpoints' halt and its interfaces' settings.
        configured_ = static_cast<std::uint8_t>(value);
        halted_.clear();
        alternates_.clear();
        return {0, false};
    }
    // wIndex names the interface and wValue the setting; the pair has to be one the configuration
    // lists.
    if (requestType == STANDARD_OUT_INTERFACE && request == SET_INTERFACE && configured &&
        own.settings.count({index, value})) {
        alternates_[index] = static_cast<std::uint8_t>(value);
        return {0, false};
    }
    // Endpoint 0 never halts: clearing its halt is accepted.
    if (requestType == STANDARD_OUT_ENDPOINT && request == CLEAR_FEATURE && value == ENDPOINT_HALT &&
        (index == 0 || index == 0x80))
        return {0, false};
    // The index is the endpoint's address with its direction bit, as in the descriptor. GET_STATUS
    // reports the halt set here.
    if (requestType == STANDARD_OUT_ENDPOINT && (request == SET_FEATURE || request == CLEAR_FEATURE) &&
        value == ENDPOINT_HALT && configured && own.endpoints.count(index)) {
        if (request == SET_FEATURE)
            halted_.insert(index);
        else
            halted_.erase(index);
        return {0, false};
    }
    // Anything else, DEVICE_REMOTE_WAKEUP among it (bmAttributes does not offer it), stalls.
    return fail(EPIPE);
}

Answer Firmware::standardRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                 std::uint16_t index, unsigned char* data, std::uint16_t length)
{
    // Bus powered, no remote wake-up. Once configured, the interfaces and endpoints its
    // configuration names answer: the endpoints whether the host halted them. Endpoint 0, in both
    // directions, never halts.
    const bool configured = configurationValue() != 0;
    const Layout own = layout();
    const bool ownInterface = std::any_of(own.settings.begin(), own.settings.end(),
                                          [&](const auto& setting) { return setting.first == index; });
    if (request == GET_STATUS && value == 0) {
        if ((requestType == STANDARD_IN_DEVICE && index == 0) ||
            (requestType == STANDARD_IN_ENDPOINT && (index == 0 || index == 0x80)) ||
            (configured && requestType == STANDARD_IN_INTERFACE && ownInterface))
            return send({0, 0}, data, length);
        // Bit 0 of the two-byte status is the halt: count() gives 1 or 0.
        if (configured && requestType == STANDARD_IN_ENDPOINT && own.endpoints.count(index))
            return send({static_cast<unsigned char>(halted_.count(index)), 0}, data, length);
    }
    if (requestType == STANDARD_IN_DEVICE && request == GET_CONFIGURATION)
        return send({configurationValue()}, data, length);
    if (configured && requestType == STANDARD_IN_INTERFACE && request == GET_INTERFACE && ownInterface)
        return send({alternates_.count(index) ? alternates_.at(index) : std::uint8_t{0}}, data, length);
    // These stall by plain fail(), so the Refusal faults do not touch them.
    if (requestType != STANDARD_IN_DEVICE || request != GET_DESCRIPTOR)
        return fail(EPIPE);
    // wValue 0x0302 is type 3, a string, with index 2.
    const auto type = static_cast<std::uint8_t>(value >> 8);
    const auto descriptorIndex = static_cast<std::uint8_t>(value & 0xFF);
    // A host asking for 256 bytes is then answered as if it asked for 0, and 265 as 9. Done before
    // sendDescriptor, which sees the changed length.
    if (lowLengthBytes_[type])
        length &= 0xFF;
    // The length faults in order of rank: overlong, cut, padded. The first two strike when the
    // host asks for less than the whole descriptor, such as the first 9 bytes of a 25-byte
    // configuration; with a cut of 4 it gets 4 bytes, and 25 when it asks for 25.
    const auto sendDescriptor = [&](const std::vector<unsigned char>& descriptor) {
        if (overlongReplies_[type] && length < descriptor.size())
            return fail(EOVERFLOW);
        if (const auto cut = cutReplies_.find(type); cut != cutReplies_.end() && length < descriptor.size())
            return send(descriptor, data, std::min(length, cut->second));
        // Asked for 64 bytes, the 18-byte device descriptor comes with 46 zeros behind it.
        if (paddedReplies_[type] && length > descriptor.size()) {
            std::vector<unsigned char> padded = descriptor;
            padded.resize(length);
            return send(padded, data, length);
        }
        return send(descriptor, data, length);
    };
    if (const auto it = descriptors_.find({type, descriptorIndex}); it != descriptors_.end())
        return it->second ? sendDescriptor(*it->second) : fail(EPIPE);
    switch (type) {
    case DT_DEVICE: {
        std::vector<unsigned char> descriptor = deviceDescriptor();
        // After a refusal with changeAfterStall, release 0x0100 reads as 0x0101.
        // deviceDescriptor() itself keeps the old value.
        if (changed_)
            ++descriptor[BCD_DEVICE_LOW];
        return sendDescriptor(descriptor);
    }
    case DT_CONFIG:
        // It has one configuration.
        return descriptorIndex == 0 ? sendDescriptor(configurationDescriptor()) : fail(EPIPE);
    case DT_DEVICE_QUALIFIER:
    case DT_OTHER_SPEED_CONFIGURATION: {
        // Only a high-speed device has another speed to tell of; any other stalls these.
        const std::vector<unsigned char> other =
            type == DT_DEVICE_QUALIFIER ? deviceQualifier() : otherSpeedConfiguration();
        return other.empty() || descriptorIndex != 0 ? fail(EPIPE) : sendDescriptor(other);
    }
    case DT_STRING:
        // Scripted errors come first, then scripted strings; neither looks at the language.
        if (auto it = stringErrors_.find(descriptorIndex); it != stringErrors_.end())
            return fail(it->second);
        if (auto it = strings_.find(descriptorIndex); it != strings_.end())
            return sendDescriptor(it->second);
        if (descriptorIndex == 0)
            return sendDescriptor({4, DT_STRING, LANGID_EN_US & 0xFF, LANGID_EN_US >> 8});
        if (index != LANGID_EN_US)
            return fail(EPIPE);
        // With equal indexes the earlier comparison wins. Index 0 never gets this far, so a text
        // whose index is set to 0 is not offered.
        if (descriptorIndex == manufacturerIndex_)
            return sendDescriptor(stringDescriptor(identity_.manufacturer));
        if (descriptorIndex == productIndex_)
            return sendDescriptor(stringDescriptor(identity_.product));
        if (descriptorIndex == serialIndex_)
            return sendDescriptor(stringDescriptor(identity_.serial));
        // A string index it does not have is no unknown type.
        return fail(EPIPE);
    }
    return refuse(Refusal::DescriptorType);
}

// Works in stages: faults that leave no reply at all, the correct reply, wrong bytes in it, the
// cut, and last the delay.
Answer Firmware::vendorRequest(std::uint8_t request, std::uint16_t value, unsigned char* data, std::uint16_t length,
                               const std::vector<Fault>& faults)
{
    using Kind = Fault::Kind;
    for (const Fault& fault : faults) {
        if (fault.kind == Kind::TransferError)
            return fail(fault.value);
        if (fault.kind == Kind::Silent)
            return {-ETIMEDOUT, true};
    }

    std::vector<unsigned char> reply;
    if (request == ECHO) {
        // Value 0x1234 comes back as 34 12, behind the command and a return code of 0.
        reply = {ECHO, 0, static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    } else {
        reply.assign(STATUS_REPLY_SIZE, 0);
        reply[0] = STATUS;
        reply[2] = state_;
        for (int i = 0; i < 5; ++i)
            reply[3 + i] = static_cast<unsigned char>(jiffies() >> (8 * i));
    }
    // Applied in list order, so a later fault can overwrite or swap an earlier one's bytes. Echo
    // faults leave a STATUS reply alone.
    for (const Fault& fault : faults) {
        const auto byte = static_cast<unsigned char>(fault.value);
        if (fault.kind == Kind::WrongCommand) {
            reply[0] = byte;
        } else if (fault.kind == Kind::WrongReturn) {
            reply[1] = byte;
        } else if (fault.kind == Kind::WrongEcho && request == ECHO) {
            reply[2] = byte;
            reply[3] = static_cast<unsigned char>(fault.value >> 8);
        } else if (fault.kind == Kind::SwappedEcho && request == ECHO) {
            // 0x1234 comes back as 0x3412; a value with two equal bytes looks unharmed.
            std::swap(reply[2], reply[3]);
        }
    }
    // Cut last, after every byte is in place.
    for (const Fault& fault : faults) {
        // Never lengthens the reply; a negative value counts as 0.
        if (fault.kind == Kind::ShortReply)
            reply.resize(std::min<std::size_t>(reply.size(), std::max(fault.value, 0)));
    }
    Answer answer = send(reply, data, length);
    for (const Fault& fault : faults) {
        // Several delays add up. The reply is returned at once, and waiting is left to the caller.
        if (fault.kind == Kind::Late)
            answer.lateMilliseconds += fault.value;
    }
    return answer;
}

} // namespace testdevice
