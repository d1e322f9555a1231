// SPDX-License-Identifier: MIT
// What a device returned for a descriptor or a request, its fields by name, and the walk of a
// configuration set over its sub-descriptors, made once for every rule that looks at the set.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vusbprobe::conformance {

// The descriptor types and sizes usb.h does not have.
constexpr int DT_DEVICE_QUALIFIER = 6;
constexpr int DT_OTHER_SPEED_CONFIGURATION = 7;
constexpr int DT_BOS = 15;
constexpr int QUALIFIER_SIZE = 10;
constexpr int BOS_HEADER_SIZE = 5;
constexpr int STRING_HEADER_SIZE = 2;

// Where the fields of the standard descriptors are.
namespace offset {
constexpr int LENGTH = 0, DESCRIPTOR_TYPE = 1;
constexpr int TOTAL_LENGTH = 2; // configuration sets and the BOS
constexpr int BCD_USB = 2;      // device and device qualifier
// Device descriptor.
constexpr int DEVICE_CLASS = 4, DEVICE_SUBCLASS = 5, DEVICE_PROTOCOL = 6, MAX_PACKET_SIZE0 = 7;
constexpr int I_MANUFACTURER = 14, I_PRODUCT = 15, I_SERIAL_NUMBER = 16, NUM_CONFIGURATIONS = 17;
// Configuration descriptor.
constexpr int NUM_INTERFACES = 4, CONFIGURATION_VALUE = 5, I_CONFIGURATION = 6, CONFIGURATION_ATTRIBUTES = 7,
              MAX_POWER = 8;
// Interface descriptor.
constexpr int INTERFACE_NUMBER = 2, ALTERNATE_SETTING = 3, NUM_ENDPOINTS = 4, I_INTERFACE = 8;
// Endpoint descriptor.
constexpr int ENDPOINT_ADDRESS = 2, ENDPOINT_ATTRIBUTES = 3, MAX_PACKET_SIZE = 4, INTERVAL = 6;
// A reply to GET_STATUS, GET_CONFIGURATION or GET_INTERFACE.
constexpr int REPLY_VALUE = 0;
} // namespace offset

// The configuration's bmAttributes bits a device's status refers to.
constexpr int ATTRIBUTE_SELF_POWERED = 0x40, ATTRIBUTE_REMOTE_WAKEUP = 0x20;

// What the device returned for one request: the bytes, the transfer's result and its error text.
struct Reply {
    std::vector<unsigned char> bytes;
    int received = 0;
    std::string error;
};

// The bytes a rule looks at, with the reads a rule needs on a descriptor that may be short.
class Bytes {
public:
    Bytes() = default;
    Bytes(const unsigned char* bytes, int received);
    explicit Bytes(const Reply& reply) : Bytes(reply.bytes.data(), reply.received) {}
    int size() const { return static_cast<int>(bytes_.size()); }
    unsigned byte(int i) const { return bytes_[static_cast<std::size_t>(i)]; }
    // The byte at `offset`, -1 past the end.
    int field(int offset) const { return offset < size() ? static_cast<int>(byte(offset)) : -1; }
    // The little-endian 16-bit field at `offset`, -1 when it is not all there.
    int word(int offset) const { return offset + 1 < size() ? static_cast<int>(unit(offset)) : -1; }
    // The field in words for a message: its value, or that the device did not return it.
    std::string found(int offset) const;
    std::string foundWord(int offset) const;
    // The little-endian 16-bit unit at byte `i`.
    unsigned unit(int i) const { return byte(i) | byte(i + 1) << 8; }
    // The end of the units both bLength and the byte count hold.
    int end() const { return size() < 1 ? 0 : std::min<int>(size(), static_cast<int>(byte(0))); }
    const std::vector<unsigned char>& all() const { return bytes_; }
    // The `length` bytes from `at`, as many as there are.
    Bytes part(int at, int length) const;

private:
    std::vector<unsigned char> bytes_;
};

// The descriptors from `at` on by their bLength: the offset of each, and where the walk stopped
// (the bytes' end when it walked exactly to it).
struct Walk {
    std::vector<int> offsets;
    int end = 0;
    bool exact = false;
};

Walk walkFrom(const Bytes& bytes, int at);

// One interface descriptor of a set, with its endpoints' offsets.
struct InterfaceLayout {
    int at;
    int number;
    int alternate;
    std::vector<int> endpoints;
};

// A configuration set as far as it walks. The configuration's own descriptor has the standard's
// size whatever its bLength says, so that a wrong bLength there fails its own rule only.
struct SetLayout {
    Walk walk; // of the sub-descriptors
    std::vector<InterfaceLayout> interfaces;
    std::vector<int> orphans; // endpoint descriptors before any interface
    std::set<int> numbers;    // the interface numbers, each once
};

SetLayout layoutOf(const Bytes& set);

std::set<int> alternatesOf(const SetLayout& layout, int number);

// The endpoint descriptors of the interface descriptor at `at`.
int endpointsOf(const SetLayout& layout, int at);

// The bytes a longer read returned past wTotalLength, when they walk on as more descriptors: the
// device holds more than it says, rather than padding its answer.
bool goesOnPast(const Bytes& longer, int total);

// The bEndpointAddress of the endpoint descriptor at `at`, -1 when it is too short to hold one.
int endpointAddress(const Bytes& set, int at);

// Whether the configuration's bmAttributes offers remote wake-up.
bool offersRemoteWakeup(const Bytes& set);

// The string indexes the configuration set names, in iConfiguration and each iInterface.
std::vector<int> stringsOfSet(const Bytes& set, const SetLayout& layout);

// The language IDs string descriptor 0 lists.
std::vector<int> languagesOf(const Bytes& languages);

} // namespace vusbprobe::conformance
