// SPDX-License-Identifier: MIT
#include "latency_histogram.h"

#include <algorithm>
#include <cmath>

// Turns a bucket index back into a value and walks the counts up to a wanted rank, undoing the
// layout that record() fills.
std::uint64_t LatencyHistogram::valueOf(std::size_t bucket)
{
    const std::size_t block = bucket / SUB_BUCKETS;
    const std::uint64_t sub = bucket % SUB_BUCKETS;
    if (block == 0)
        return sub;
    // Bucket 300 is block 2, sub 44: shift 1, lowest 344, width 2, result 344.
    const int shift = static_cast<int>(block) - 1;
    const std::uint64_t lowest = (SUB_BUCKETS + sub) << shift;
    const std::uint64_t width = std::uint64_t{1} << shift;
    return lowest + (width - 1) / 2;
}

std::uint64_t LatencyHistogram::quantile(double q) const
{
    if (count_ == 0)
        return 0;
    const double wanted = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(count_));
    const std::uint64_t rank = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(wanted), 1, count_);
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < BUCKETS; ++bucket) {
        seen += counts_[bucket];
        // A bucket's middle can lie outside what was recorded, hence the clamp.
        if (seen >= rank)
            return std::clamp(valueOf(bucket), min_, max_);
    }
    return max_;
}
