// SPDX-License-Identifier: MIT
// The log of what the devices saw: written as it happens, and read back by the tests.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "emulator_impl.h"
#include "number_text.h"

namespace testdevice {

namespace {

// Takes an unsigned so that a byte-sized field prints as a number, not as a character: 128 gives
// "0x80". The stream is local, so std::hex does not stick to the log stream and turn its decimal
// fields into hex.
std::string hex(unsigned n)
{
    std::ostringstream text;
    text << "0x" << std::hex << n;
    return text.str();
}

// parseEvent() reads these lines back by position and by field count: 3 for open and close, 4 for
// read and reset, 10 for control. A field added here needs the same change there.
void writeEvent(std::ostream& out, const Event& event)
{
    out << event.device << ' ' << event.client << ' ';
    switch (event.kind) {
    case Event::Kind::Open:
        out << "open";
        break;
    case Event::Kind::Read:
        out << "read " << event.readBytes;
        break;
    case Event::Kind::Control: {
        const Request& r = event.request;
        out << "control " << hex(r.requestType) << ' ' << hex(r.request) << ' ' << hex(r.value) << ' '
            << hex(r.index) << ' ' << r.length << ' ' << r.timeout << ' ' << r.result;
        break;
    }
    case Event::Kind::Reset:
        out << "reset " << event.request.result;
        break;
    case Event::Kind::Close:
        out << "close";
        break;
    }
    out << '\n';
}

// A field of the log line `line` as a number up to `max`, in the project's one number syntax.
std::uint64_t number(const std::string& field, const std::string& line, std::uint64_t max,
                     vusbdevice::NumberBases bases = vusbdevice::NumberBases::Decimal)
{
    const auto value = vusbdevice::parseWholeNumber(field, 0, max, bases);
    if (!value)
        throw std::runtime_error("bad number \"" + field + "\" in log line \"" + line + "\"");
    return *value;
}

std::uint64_t hexNumber(const std::string& field, const std::string& line, std::uint64_t max)
{
    // The prefix is demanded first because DecimalOrHex would also take "80" and read it as
    // eighty.
    if (!field.starts_with("0x"))
        throw std::runtime_error("expected 0x in \"" + field + "\" in log line \"" + line + "\"");
    return number(field, line, max, vusbdevice::NumberBases::DecimalOrHex);
}

// A result: a byte count, or -errno.
int signedNumber(const std::string& field, const std::string& line)
{
    const bool negative = field.starts_with('-');
    // With the magnitude held to 0x7fffffff, neither the cast nor the negation can overflow: "-32"
    // is parsed as 32 and returned as -32.
    const auto magnitude = static_cast<int>(number(negative ? field.substr(1) : field, line, 0x7fffffff));
    return negative ? -magnitude : magnitude;
}

Event parseEvent(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;)
        fields.push_back(field);
    auto malformed = [&] { return std::runtime_error("malformed log line \"" + line + "\""); };
    // The first three fields are indexed below whatever the kind, so a shorter line has to stop
    // here.
    if (fields.size() < 3)
        throw malformed();

    // Value-initialised, because most kinds fill only a few fields and the rest must not hold
    // garbage.
    Event event{};
    event.device = static_cast<int>(number(fields[0], line, 0x7fffffff));
    event.client = static_cast<unsigned>(number(fields[1], line, 0xffffffff));
    const std::string& kind = fields[2];
    // The field count is part of each match, so "open" with a fourth field ends in the malformed
    // branch rather than losing that field.
    if (kind == "open" && fields.size() == 3) {
        event.kind = Event::Kind::Open;
    } else if (kind == "close" && fields.size() == 3) {
        event.kind = Event::Kind::Close;
    } else if (kind == "read" && fields.size() == 4) {
        event.kind = Event::Kind::Read;
        event.readBytes = static_cast<unsigned>(number(fields[3], line, 0xffffffff));
    } else if (kind == "reset" && fields.size() == 4) {
        event.kind = Event::Kind::Reset;
        event.request.result = signedNumber(fields[3], line);
    } else if (kind == "control" && fields.size() == 10) {
        event.kind = Event::Kind::Control;
        Request& r = event.request;
        // The limits match the widths of the casts: "0x100" as a request type is an error instead
        // of being cut to 0.
        r.requestType = static_cast<std::uint8_t>(hexNumber(fields[3], line, 0xff));
        r.request = static_cast<std::uint8_t>(hexNumber(fields[4], line, 0xff));
        r.value = static_cast<std::uint16_t>(hexNumber(fields[5], line, 0xffff));
        r.index = static_cast<std::uint16_t>(hexNumber(fields[6], line, 0xffff));
        r.length = static_cast<std::uint16_t>(number(fields[7], line, 0xffff));
        r.timeout = static_cast<unsigned>(number(fields[8], line, 0xffffffff));
        r.result = signedNumber(fields[9], line);
    } else {
        throw malformed();
    }
    return event;
}

} // namespace

// With the mutex held. The live log gets each line at once, so it is complete however the
// process ends.
void Emulator::Impl::record(const Event& event)
{
    // The list is kept with or without a live log.
    events.push_back(event);
    if (liveLog) {
        writeEvent(*liveLog, event);
        liveLog->flush();
    }
}

// Keeps only the pointer, so the stream must outlive its use here; null ends the live log. Events
// recorded earlier are not written to the new stream.
void Emulator::writeLogTo(std::ostream* out)
{
    std::lock_guard lock(impl_->mutex);
    impl_->liveLog = out;
}

std::string Emulator::logText() const
{
    std::ostringstream out;
    for (const Event& event : events())
        writeEvent(out, event);
    return out.str();
}

std::vector<Event> parseLog(const std::string& text)
{
    // Empty lines are skipped, but one malformed line throws and the caller gets no events at all.
    std::vector<Event> events;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            events.push_back(parseEvent(line));
    }
    return events;
}

std::vector<Event> readLogFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read the log " + path);
    std::ostringstream text;
    // Inserting an empty file sets the failbit of text, yet str() still returns an empty string,
    // so such a log gives no events rather than an error.
    text << in.rdbuf();
    return parseLog(text.str());
}

} // namespace testdevice
