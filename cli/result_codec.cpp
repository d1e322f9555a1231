// SPDX-License-Identifier: MIT
#include "result_codec.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

// An empty optional is null.
template <typename T>
struct nlohmann::adl_serializer<std::optional<T>> {
    // The value goes through T's own conversion, so optionals of any type listed below work. A
    // board whose status was not queried sends "status": null rather than leaving the key out.
    static void to_json(json& j, const std::optional<T>& value)
    {
        if (value)
            j = *value;
        else
            j = nullptr;
    }
    // The generated readers look each key up with at(), so null means "none" while a missing key
    // throws and the whole report is refused.
    static void from_json(const json& j, std::optional<T>& value)
    {
        if (j.is_null())
            value.reset();
        else
            value = j.get<T>();
    }
};

// The histogram as its non-empty buckets and extremes: exact, and small for a short run.
template <>
struct nlohmann::adl_serializer<LatencyHistogram> {
    static void to_json(json& j, const LatencyHistogram& histogram)
    {
        j = {{"buckets", histogram.buckets()}, {"min", histogram.min()}, {"max", histogram.max()}};
    }
    // A missing "buckets", "min" or "max" throws out of at(), which decodeBoardReport() turns into
    // no report.
    static void from_json(const json& j, LatencyHistogram& histogram)
    {
        histogram = LatencyHistogram::fromBuckets(j.at("buckets"), j.at("min"), j.at("max"));
    }
};

namespace vusbprobe {

// Each macro writes both directions from one list, with the field names as keys. A field left out
// of its list still compiles, but it arrives in the parent with its default value. Inner types
// come before the types that hold them, so that their conversions are already declared.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(EchoFailure, exchange, value, received, fault, reply, error, transfer)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FailureCounts, transferErrors, shortReplies, wrongCommands, wrongReturns,
                                   wrongValues)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(EchoInterval, startSeconds, seconds, exchanges, failures, p50, p99, max)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Recovery, exchange, lostExchanges, gone, method, oldNode, newNode, seconds, error,
                                   cannotBeDone)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(EchoResult, count, durationSeconds, keepGoing, exchanges, failures, firstFailure,
                                   failuresByKind, deviceGone, latency, seconds, intervals, recoveries, stopSignal)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StatusResult, passed, received, state, jiffies, error, seconds, transfer)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Rule, name, passed, detail, bytes, ran, section, warning)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SentRequest, requestType, request, value, index, length, result)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CheckResult, rules, requests, seconds, strict, verbose)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(BoardResult, seed, check, echo, status, notRun, untested, captureError)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(BoardReport, result, linesError)

std::string encodeBoardReport(const BoardReport& report)
{
    // CBOR keeps every byte of a text as it is, where JSON would want UTF-8.
    const std::vector<std::uint8_t> bytes = nlohmann::json::to_cbor(nlohmann::json(report));
    // The string is a plain byte container: it may hold zero bytes, so it must travel with its
    // length and not as a C string.
    return {bytes.begin(), bytes.end()};
}

std::optional<BoardReport> decodeBoardReport(const std::string& bytes)
{
    // Every byte must belong to the document; one that is cut short is discarded.
    const nlohmann::json document = nlohmann::json::from_cbor(bytes, true, false);
    if (document.is_discarded())
        return std::nullopt;
    // Well-formed CBOR can still have the wrong shape, e.g. a missing key or a text where a number
    // belongs; get() reports that by throwing.
    try {
        return document.get<BoardReport>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

} // namespace vusbprobe
