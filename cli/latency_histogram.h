// SPDX-License-Identifier: MIT
// Latencies of any number of exchanges in a fixed amount of memory: log-linear buckets, exact
// below 128 ns and 128 per power of two above, so a quantile is within 0.4% of the exact one.
#pragma once

#include <array>
#include <cstdint>

class LatencyHistogram {
public:
    void record(std::uint64_t nanoseconds)
    {
        ++counts_[bucketOf(nanoseconds)];
        ++count_;
        if (nanoseconds < min_)
            min_ = nanoseconds;
        if (nanoseconds > max_)
            max_ = nanoseconds;
    }

    // The value of rank ceil(q * count) among the recorded ones (q from 0 to 1), to within the
    // width of its bucket; 0 when nothing was recorded.
    std::uint64_t quantile(double q) const;
    std::uint64_t min() const { return count_ ? min_ : 0; }
    std::uint64_t max() const { return max_; }
    std::uint64_t count() const { return count_; }

private:
    static constexpr int SUB_BUCKET_BITS = 7;
    static constexpr std::uint64_t SUB_BUCKETS = std::uint64_t{1} << SUB_BUCKET_BITS;
    // Values below 128 each have a bucket; every power of two from 2^7 to 2^63 has 128.
    static constexpr std::size_t BUCKETS = (64 - SUB_BUCKET_BITS + 1) * SUB_BUCKETS;

    static std::size_t bucketOf(std::uint64_t value)
    {
        if (value < SUB_BUCKETS)
            return static_cast<std::size_t>(value);
        const int exponent = 63 - __builtin_clzll(value);
        const int shift = exponent - SUB_BUCKET_BITS;
        return static_cast<std::size_t>((shift + 1) * SUB_BUCKETS + ((value >> shift) - SUB_BUCKETS));
    }
    // The middle of bucket `bucket`.
    static std::uint64_t valueOf(std::size_t bucket);

    std::array<std::uint64_t, BUCKETS> counts_{};
    std::uint64_t count_ = 0;
    std::uint64_t min_ = UINT64_MAX;
    std::uint64_t max_ = 0;
};
