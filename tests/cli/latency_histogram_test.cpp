// SPDX-License-Identifier: MIT
// The histogram's quantiles against exact ones, on generated latencies of several shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <vector>

#include "checks/latency_histogram.h"

namespace {

// The value of rank ceil(q * n), 1-based, in the sorted samples.
std::uint64_t exactQuantile(const std::vector<std::uint64_t>& sorted, double q)
{
    // Ceiling gives the smallest rank that covers the fraction: q = 0.25 of 200,000 samples is
    // rank 50,000, index 49,999. q = 0 gives rank 0, which the clamp raises to 1, the minimum. The
    // samples must not be empty, or the clamp's bounds would cross.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

struct Shape {
    const char* name;
    std::function<std::uint64_t(std::mt19937_64&)> draw;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the shape's name as the
// parameter, not its raw bytes.
void PrintTo(const Shape& shape, std::ostream* out)
{
    *out << shape.name;
}

std::uint64_t fromDouble(double value)
{
    // Converting a negative double, or one of 2^64 or more, to uint64_t is undefined, and a normal
    // distribution has no lower bound. 1.8e19 lies just below 2^64, about 1.845e19.
    return static_cast<std::uint64_t>(std::clamp(value, 0.0, 1.8e19));
}

const Shape shapes[] = {
    {"small values, exact buckets",
     [](std::mt19937_64& g) { return std::uniform_int_distribution<std::uint64_t>(0, 300)(g); }},
    {"about 1 ms, log-normal",
     [](std::mt19937_64& g) { return fromDouble(std::lognormal_distribution<>(std::log(1e6), 0.3)(g)); }},
    {"1 ms with a tenth at 40 ms",
     [](std::mt19937_64& g) {
         // With a tenth of the samples slow, q = 0.9 falls about where the values jump from 1 ms
         // to 40 ms, so a rank that is slightly off can show as a large error.
         const bool slow = std::bernoulli_distribution(0.1)(g);
         return fromDouble(std::normal_distribution<>(slow ? 4e7 : 1e6, slow ? 2e6 : 5e4)(g));
     }},
    {"heavy tail over many powers of two",
     [](std::mt19937_64& g) { return fromDouble(1e4 / std::pow(std::uniform_real_distribution<>(1e-9, 1.0)(g), 1.5)); }},
    {"the top of the range",
     [](std::mt19937_64& g) { return UINT64_MAX - std::uniform_int_distribution<std::uint64_t>(0, 1ull << 62)(g); }},
    {"one value", [](std::mt19937_64&) { return std::uint64_t{2'000'000}; }},
};

class Quantiles : public ::testing::TestWithParam<Shape> {};

TEST_P(Quantiles, AreWithinTheWidthOfHalfABucket)
{
    // A fixed seed repeats the same engine sequence on each run, so a failure can be reproduced.
    std::mt19937_64 generator(20261221);
    LatencyHistogram histogram;
    std::vector<std::uint64_t> samples;
    for (int i = 0; i < 200'000; ++i) {
        samples.push_back(GetParam().draw(generator));
        histogram.record(samples.back());
    }
    std::sort(samples.begin(), samples.end());

    EXPECT_EQ(histogram.count(), samples.size());
    EXPECT_EQ(histogram.min(), samples.front());
    EXPECT_EQ(histogram.max(), samples.back());
    for (double q : {0.0, 0.001, 0.25, 0.5, 0.9, 0.99, 0.999, 1.0}) {
        const std::uint64_t exact = exactQuantile(samples, q);
        const std::uint64_t estimate = histogram.quantile(q);
        EXPECT_GE(estimate, samples.front()) << "q = " << q;
        EXPECT_LE(estimate, samples.back()) << "q = " << q;
        // Both sides become doubles before the subtraction, since an unsigned difference would
        // wrap when the estimate is below the exact value.
        const double error = std::fabs(static_cast<double>(estimate) - static_cast<double>(exact));
        // Below 128 the estimate must be exact. Above, half of a bucket 1/128 wide is 1/256, about
        // 0.0039, hence 0.004: an exact 1,000,000 may be off by 4,000.
        if (exact < 128)
            EXPECT_EQ(estimate, exact) << "q = " << q;
        else
            EXPECT_LE(error, 0.004 * static_cast<double>(exact))
                << "q = " << q << ", exact " << exact << ", got " << estimate;
    }
}

// What the metrics read: the cumulative counts, the sum, and halves recorded apart then merged.
TEST_P(Quantiles, CumulativeCountsSumAndMergeAgreeWithTheSamples)
{
    std::mt19937_64 generator(20261222);
    // The first part takes two samples of three and the second the rest, so the merge joins parts
    // of unequal size.
    LatencyHistogram whole, first, second;
    std::vector<std::uint64_t> samples;
    // A double, because 100,000 samples near the top of the range would overflow a 64-bit integer
    // sum.
    double exactSum = 0;
    for (int i = 0; i < 100'000; ++i) {
        samples.push_back(GetParam().draw(generator));
        whole.record(samples.back());
        (i % 3 ? first : second).record(samples.back());
        exactSum += static_cast<double>(samples.back());
    }
    std::sort(samples.begin(), samples.end());
    // Needs the samples sorted: for 1, 2, 2, 5 and bound 2, upper_bound stops at the 5 and the
    // count is 3.
    auto atMost = [&](std::uint64_t bound) {
        return static_cast<std::uint64_t>(std::upper_bound(samples.begin(), samples.end(), bound) - samples.begin());
    };

    // The bucket holding the bound is at most 1/128 of it wide.
    for (const std::uint64_t sample : {samples.front(), samples[samples.size() / 2], samples.back()}) {
        for (const std::uint64_t bound : {sample, sample / 2, sample - sample / 7}) {
            const std::uint64_t counted = whole.countAtMost(bound);
            EXPECT_GE(counted, atMost(bound)) << bound;
            // The count may take in the rest of the bound's bucket but must not miss a sample: for
            // bound 12,800, samples up to 12,900 may be counted. The min keeps the addition from
            // wrapping near UINT64_MAX.
            EXPECT_LE(counted, atMost(bound + std::min(bound / 128, UINT64_MAX - bound))) << bound;
        }
    }
    EXPECT_EQ(whole.countAtMost(UINT64_MAX), samples.size());
    EXPECT_NEAR(whole.sum(), exactSum, exactSum * 0.004);

    first.merge(second);
    EXPECT_EQ(first.count(), whole.count());
    EXPECT_EQ(first.min(), whole.min());
    EXPECT_EQ(first.max(), whole.max());
    // Compared exactly, without a tolerance: splitting the samples and merging must not change an
    // estimate.
    for (double q : {0.0, 0.5, 0.99, 0.9999, 1.0})
        EXPECT_EQ(first.quantile(q), whole.quantile(q)) << q;
}

INSTANTIATE_TEST_SUITE_P(Shapes, Quantiles, ::testing::ValuesIn(shapes),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "about 1 ms, log-normal" becomes "about_1_ms__log_normal". Names
                             // must stay distinct after this.
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

TEST(LatencyHistogram, OfNothingIsAllZero)
{
    const LatencyHistogram histogram;
    EXPECT_EQ(histogram.count(), 0u);
    EXPECT_EQ(histogram.min(), 0u);
    EXPECT_EQ(histogram.max(), 0u);
    EXPECT_EQ(histogram.quantile(0.5), 0u);
}

TEST(LatencyHistogram, OfFewSamplesGivesTheirRanks)
{
    LatencyHistogram histogram;
    for (std::uint64_t value : {5, 1, 4, 2, 3})
        histogram.record(value);
    EXPECT_EQ(histogram.quantile(0.0), 1u);
    EXPECT_EQ(histogram.quantile(0.2), 1u);
    // Just past a rank's boundary the next sample is due: 0.2 * 5 is rank 1, while 0.21 * 5 = 1.05
    // rounds up to rank 2.
    EXPECT_EQ(histogram.quantile(0.21), 2u);
    EXPECT_EQ(histogram.quantile(0.5), 3u);
    EXPECT_EQ(histogram.quantile(0.99), 5u);
    EXPECT_EQ(histogram.quantile(1.0), 5u);
}

} // namespace
