// The blocks each rank of a distributed run owns.

#include "distributed/distributed.hh"

#include <algorithm>

#include <gtest/gtest.h>

using namespace feret;

namespace {

struct bisection_case {
    const char* name;
    int grid[3];
    int parts;
    bool clustered;  // particles crowd into one corner
};

// The names become the test names, so they must be unique and hold only letters, digits and
// underscores.
const bisection_case bisection_cases[] = {
    {"uniform_two", {8, 8, 8}, 2, false},  {"uniform_three", {10, 7, 5}, 3, false},
    {"uniform_four", {16, 16, 16}, 4, false}, {"clustered_four", {12, 12, 12}, 4, true},
    {"more_parts_than_slabs", {2, 1, 1}, 3, false},
};

class bisection_test : public ::testing::TestWithParam<bisection_case> {};

TEST_P(bisection_test, every_block_has_one_owner_and_shares_are_balanced) {
    const bisection_case& c = GetParam();
    const std::size_t blocks = static_cast<std::size_t>(c.grid[0]) * c.grid[1] * c.grid[2];
    std::vector<unsigned> counts(blocks);
    double total = 0, fullest = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const int i = static_cast<int>(b % c.grid[0]);
        // In the clustered case, on a grid 12 blocks wide, blocks with i below 4 hold 20 particles
        // and the others 1. Otherwise the counts cycle through 5, 6 and 7.
        counts[b] = c.clustered ? (i < c.grid[0] / 3 ? 20u : 1u) : 5u + static_cast<unsigned>(b % 3);
        total += counts[b];
        fullest = std::max(fullest, static_cast<double>(counts[b]));
    }
    const std::vector<int> owner = distributed::bisect_blocks(counts, c.grid, c.parts);
    ASSERT_EQ(owner.size(), blocks);
    std::vector<double> share(static_cast<std::size_t>(c.parts), 0);
    for (std::size_t b = 0; b < blocks; ++b) {
        // These are ASSERTs because owner[b] indexes share just below: a value out of range has to
        // end the test first.
        ASSERT_GE(owner[b], 0);
        ASSERT_LT(owner[b], c.parts);
        share[static_cast<std::size_t>(owner[b])] += counts[b];
    }
    // With 2 blocks for 3 parts no split can be balanced, so only the ownership checks above
    // apply.
    if (blocks < static_cast<std::size_t>(c.parts)) return;  // some ranks own nothing
    // Each cut misses its target by at most one slab of the region it cuts.
    const double slab = fullest * static_cast<double>(blocks) / std::min({c.grid[0], c.grid[1], c.grid[2]});
    // For clustered_four the total is 12672, so each rank should hold 3168, give or take a slab of
    // 20 * 1728 / 12 = 2880.
    for (int p = 0; p < c.parts; ++p)
        EXPECT_NEAR(share[static_cast<std::size_t>(p)], total / c.parts, slab) << "rank " << p;
}

INSTANTIATE_TEST_SUITE_P(cases, bisection_test, ::testing::ValuesIn(bisection_cases),
                         [](const ::testing::TestParamInfo<bisection_case>& info) { return info.param.name; });

}  // namespace
