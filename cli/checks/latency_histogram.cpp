// SPDX-License-Identifier: MIT
#include "checks/latency_histogram.h"

#include <algorithm>
#include <cmath>

// Reads recorded counts back as totals, sums and quantiles, and combines or rebuilds histograms.
// The counts and the two extremes are the only state, so whatever needs a latency gets it from the
// bucket index through valueOf(), the approximate inverse of bucketOf(). An index below 256 is its
// own value; above, bucket 400 is in run 2, starts at (400 - 256) << 2 = 576, is 4 wide and stands
// for 577.
std::uint64_t LatencyHistogram::valueOf(std::size_t bucket)
{
    if (bucket < 2 * SUB_BUCKETS)
        return bucket;
    const int run = static_cast<int>(bucket >> SUB_BUCKET_BITS) - 1;
    const std::uint64_t lowest = static_cast<std::uint64_t>(bucket - (static_cast<std::size_t>(run) << SUB_BUCKET_BITS))
                                 << run;
    const std::uint64_t width = std::uint64_t{1} << run;
    return lowest + (width - 1) / 2;
}

std::uint64_t LatencyHistogram::count() const
{
    std::uint64_t total = 0;
    for (const std::uint64_t n : counts_)
        total += n;
    return total;
}

std::uint64_t LatencyHistogram::countAtMost(std::uint64_t nanoseconds) const
{
    std::uint64_t total = 0;
    for (std::size_t bucket = 0; bucket <= bucketOf(nanoseconds); ++bucket)
        total += counts_[bucket];
    return total;
}

double LatencyHistogram::sum() const
{
    double total = 0;
    for (std::size_t bucket = 0; bucket < BUCKETS; ++bucket) {
        if (counts_[bucket])
            total += static_cast<double>(counts_[bucket]) * static_cast<double>(valueOf(bucket));
    }
    return total;
}

void LatencyHistogram::merge(const LatencyHistogram& other)
{
    for (std::size_t bucket = 0; bucket < BUCKETS; ++bucket)
        counts_[bucket] += other.counts_[bucket];
    // An empty histogram holds UINT64_MAX and 0 here, so merging one in leaves the extremes as
    // they are.
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
}

std::vector<std::pair<std::size_t, std::uint64_t>> LatencyHistogram::buckets() const
{
    std::vector<std::pair<std::size_t, std::uint64_t>> list;
    for (std::size_t bucket = 0; bucket < BUCKETS; ++bucket) {
        if (counts_[bucket])
            list.emplace_back(bucket, counts_[bucket]);
    }
    return list;
}

LatencyHistogram LatencyHistogram::fromBuckets(const std::vector<std::pair<std::size_t, std::uint64_t>>& buckets,
                                               std::uint64_t min, std::uint64_t max)
{
    LatencyHistogram histogram;
    // An index of BUCKETS or more throws std::out_of_range; of entries with the same index, the
    // last one stays.
    for (const auto& [bucket, n] : buckets)
        histogram.counts_.at(bucket) = n;
    // Without buckets the initial extremes stay, so the result equals a new histogram.
    if (!buckets.empty()) {
        histogram.min_ = min;
        histogram.max_ = max;
    }
    return histogram;
}

std::uint64_t LatencyHistogram::quantile(double q) const
{
    const std::uint64_t total = count();
    if (total == 0)
        return 0;
    const double wanted = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(total));
    // Rank 1 at least, or q = 0 would stop at bucket 0 even when that is empty.
    const std::uint64_t rank = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(wanted), 1, total);
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < BUCKETS; ++bucket) {
        seen += counts_[bucket];
        // A bucket's middle can lie outside the recorded range: a single 579 falls in bucket 400,
        // whose 577 is raised to min_.
        if (seen >= rank)
            return std::clamp(valueOf(bucket), min_, max_);
    }
    return max_;
}
