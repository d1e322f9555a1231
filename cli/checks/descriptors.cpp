// SPDX-License-Identifier: MIT
#include "checks/descriptors.h"

#include <usb.h>

#include "texts.h"

namespace vusbprobe::conformance {

// A failed transfer's negative result is clamped to 0, so it yields empty Bytes instead of an end
// pointer before the start.
Bytes::Bytes(const unsigned char* bytes, int received) : bytes_(bytes, bytes + std::max(received, 0)) {}

std::string Bytes::found(int offset) const
{
    return offset < size() ? format("%d", field(offset)) : format("none (only %d bytes returned)", size());
}

std::string Bytes::foundWord(int offset) const
{
    return offset + 1 < size() ? format("0x%04x", unit(offset)) : format("none (only %d bytes returned)", size());
}

Bytes Bytes::part(int at, int length) const
{
    // `at` must not exceed size(), since the pointer is formed before the length is cut to what
    // remains.
    return Bytes(bytes_.data() + at, std::min(length, size() - at));
}

Walk walkFrom(const Bytes& bytes, int at)
{
    Walk w;
    while (at + 1 < bytes.size()) {
        const int length = static_cast<int>(bytes.byte(at + offset::LENGTH));
        // A bLength of 0 would never advance the walk, and 1 leaves no room for the type byte that
        // layoutOf reads.
        if (length < 2 || at + length > bytes.size())
            break;
        w.offsets.push_back(at);
        at += length;
    }
    w.end = at;
    w.exact = at == bytes.size();
    return w;
}

SetLayout layoutOf(const Bytes& set)
{
    SetLayout layout;
    // A set shorter than its own header starts the walk at its end, giving no offsets but still an
    // exact walk.
    layout.walk = walkFrom(set, std::min(USB_DT_CONFIG_SIZE, set.size()));
    for (const int at : layout.walk.offsets) {
        const unsigned type = set.byte(at + offset::DESCRIPTOR_TYPE);
        if (type == USB_DT_INTERFACE) {
            const int number = set.field(at + offset::INTERFACE_NUMBER);
            // Each alternate setting gets its own entry; endpoints that follow attach to the last
            // one pushed.
            layout.interfaces.push_back({at, number, set.field(at + offset::ALTERNATE_SETTING), {}});
            layout.numbers.insert(number);
        } else if (type == USB_DT_ENDPOINT) {
            (layout.interfaces.empty() ? layout.orphans : layout.interfaces.back().endpoints).push_back(at);
        }
    }
    return layout;
}

std::set<int> alternatesOf(const SetLayout& layout, int number)
{
    std::set<int> alternates;
    for (const InterfaceLayout& interface : layout.interfaces) {
        if (interface.number == number)
            alternates.insert(interface.alternate);
    }
    return alternates;
}

int endpointsOf(const SetLayout& layout, int at)
{
    for (const InterfaceLayout& interface : layout.interfaces) {
        // Matched by offset because alternate settings share an interface number.
        if (interface.at == at)
            return static_cast<int>(interface.endpoints.size());
    }
    return 0;
}

bool goesOnPast(const Bytes& longer, int total)
{
    // The size test matters because an empty walk counts as exact. With total 32 and 41 bytes, a 9
    // at byte 32 passes, while zero padding does not.
    return total >= 0 && longer.size() > total && longer.field(total) >= 2 && walkFrom(longer, total).exact;
}

int endpointAddress(const Bytes& set, int at)
{
    // Tests bLength, not the set's size, so a 2-byte descriptor doesn't take its address from the
    // next one.
    return set.field(at + offset::LENGTH) > offset::ENDPOINT_ADDRESS ? set.field(at + offset::ENDPOINT_ADDRESS) : -1;
}

bool offersRemoteWakeup(const Bytes& set)
{
    const int attributes = set.field(offset::CONFIGURATION_ATTRIBUTES);
    // A missing field is -1, which has every bit set and would otherwise read as offered.
    return attributes >= 0 && (attributes & ATTRIBUTE_REMOTE_WAKEUP);
}

std::vector<int> stringsOfSet(const Bytes& set, const SetLayout& layout)
{
    std::vector<int> indexes;
    // Skips both 0, meaning no string, and -1, a missing field.
    if (set.field(offset::I_CONFIGURATION) > 0)
        indexes.push_back(set.field(offset::I_CONFIGURATION));
    for (const InterfaceLayout& interface : layout.interfaces) {
        if (set.field(interface.at + offset::I_INTERFACE) > 0)
            indexes.push_back(set.field(interface.at + offset::I_INTERFACE));
    }
    return indexes;
}

std::vector<int> languagesOf(const Bytes& languages)
{
    std::vector<int> ids;
    // Starts after the 2-byte header; an odd last byte is dropped, so an end of 5 gives one ID.
    for (int i = 2; i + 1 < languages.end(); i += 2)
        ids.push_back(static_cast<int>(languages.unit(i)));
    return ids;
}

} // namespace vusbprobe::conformance
