// SPDX-License-Identifier: MIT
// Latencies of any number of exchanges in a fixed amount of memory: log-linear buckets, exact
// below 256 and 128 per power of two above, so a quantile is within 0.4% of the exact one.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

class LatencyHistogram {
public:
    // Called once per exchange: a few instructions, no branch but for the extremes.
    void record(std::uint64_t nanoseconds)
    {
        ++counts_[bucketOf(nanoseconds)];
        if (nanoseconds < min_)
            min_ = nanoseconds;
        if (nanoseconds > max_)
            max_ = nanoseconds;
    }

    // The value of rank ceil(q * count) among the recorded ones (q from 0 to 1), to within the
    // width of its bucket; 0 when nothing was recorded.
    std::uint64_t quantile(double q) const;
    std::uint64_t min() const { return max_ ? min_ : 0; }
    std::uint64_t max() const { return max_; }
    std::uint64_t count() const;
    // The values recorded at or below `nanoseconds`, counting the whole bucket that holds it:
    // a cumulative bucket of a Prometheus histogram, to within the width of that bucket.
    std::uint64_t countAtMost(std::uint64_t nanoseconds) const;
    // The sum of the values recorded, each taken as the middle of its bucket.
    double sum() const;
    // Adds the values recorded in `other`, as if they had been recorded here.
    void merge(const LatencyHistogram& other);

    // The non-empty buckets by index with their counts, and the histogram made of them and the
    // extremes again: how a board's process hands its histogram over, exactly.
    std::vector<std::pair<std::size_t, std::uint64_t>> buckets() const;
    static LatencyHistogram fromBuckets(const std::vector<std::pair<std::size_t, std::uint64_t>>& buckets,
                                        std::uint64_t min, std::uint64_t max);

    bool operator==(const LatencyHistogram&) const = default;

private:
    static constexpr int SUB_BUCKET_BITS = 7;
    static constexpr std::uint64_t SUB_BUCKETS = std::uint64_t{1} << SUB_BUCKET_BITS;
    // Values below 256 each have a bucket; above, every power of two from 2^8 to 2^63 has 128,
    // each of them 1/128 to 1/256 of its value wide.
    static constexpr std::size_t BUCKETS = (64 - SUB_BUCKET_BITS + 1) * SUB_BUCKETS;

    // Value v is in run r = max(0, floor(log2 v) - 7) of buckets of width 2^r, v >> r of them in.
    static std::size_t bucketOf(std::uint64_t value)
    {
        // 63 ^ countl_zero is the highest bit's index, which x86 has in one instruction.
        const unsigned run =
            (63u ^ static_cast<unsigned>(std::countl_zero(value | (2 * SUB_BUCKETS - 1)))) - SUB_BUCKET_BITS;
        return (std::size_t{run} << SUB_BUCKET_BITS) + static_cast<std::size_t>(value >> run);
    }
    // The middle of bucket `bucket`.
    static std::uint64_t valueOf(std::size_t bucket);

    std::array<std::uint64_t, BUCKETS> counts_{};
    std::uint64_t min_ = UINT64_MAX;
    std::uint64_t max_ = 0;
};
