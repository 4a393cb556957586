// The layout a tessellation gives a frame, which a distributed run shares
// among its ranks: the block grid one process picks and the block each
// centre is stored in, as the library itself stores it.

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "feret/tessellation.hh"

using namespace feret;

namespace {
struct layout_case {
    const char* name;
    double side[3];           // box [0.25 side, 1.25 side) per axis, so that the bounds are not 0
    bool periodic[3];
    std::size_t particles;
    double spread;            // centres drawn from [lo - spread L, hi + spread L) on periodic axes
};

const layout_case layout_cases[] = {
    {"walls_unit", {1, 1, 1}, {false, false, false}, 3000, 0},
    {"walls_millimetres", {0.036, 0.036, 0.0756}, {false, false, false}, 2000, 0},
    {"periodic_far_centres", {1, 1, 1}, {true, true, true}, 3000, 3},
    {"mixed_large_box", {1000, 400, 2500}, {true, true, false}, 2500, 1},
    {"thin_slab", {10, 10, 0.5}, {true, false, false}, 1500, 0.5},
};

class layout_test : public ::testing::TestWithParam<layout_case> {};

TEST_P(layout_test, stored_block_and_grid_are_the_tessellations_own) {
    const layout_case& c = GetParam();
    box domain;
    for (int a = 0; a < 3; ++a) {
        domain.lo[a] = 0.25 * c.side[a];
        domain.hi[a] = 1.25 * c.side[a];
        domain.periodic[a] = c.periodic[a];
    }
    std::mt19937_64 random(42);
    std::vector<double> centres(3 * c.particles), radii(c.particles);
    for (std::size_t k = 0; k < c.particles; ++k) {
        for (int a = 0; a < 3; ++a) {
            const double extra = c.periodic[a] ? c.spread * c.side[a] : 0;
            std::uniform_real_distribution<double> along(domain.lo[a] - extra, domain.hi[a] + extra);
            centres[3 * k + a] = along(random);
        }
        // Some centres exactly on the lower bound and on block borders.
        if (k % 97 == 0) centres[3 * k] = domain.lo[0];
        radii[k] = 0.01 * c.side[0];
    }
    const int e = scale_exponent(domain);
    tessellation t(domain, c.particles, centres.data(), radii.data(), nullptr, e);
    voro::container_poly& con = t.container();
    box scaled = domain;
    for (int a = 0; a < 3; ++a) {
        scaled.lo[a] = std::ldexp(domain.lo[a], e);
        scaled.hi[a] = std::ldexp(domain.hi[a], e);
    }
    int grid[3];
    block_grid(scaled, c.particles, grid[0], grid[1], grid[2]);
    EXPECT_EQ(grid[0], con.nx);
    EXPECT_EQ(grid[1], con.ny);
    EXPECT_EQ(grid[2], con.nz);

    std::size_t compared = 0;
    t.for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s) {
                EXPECT_EQ(stored_block(domain, e, grid, &centres[3 * block.row(s)]), block.index())
                    << "row " << block.row(s);
                ++compared;
            }
        },
        nullptr, 1);
    EXPECT_EQ(compared, c.particles);

    // The same particles in a container given that grid: the same blocks.
    tessellation given(domain, c.particles, centres.data(), radii.data(), nullptr, e, grid);
    for (int b = 0; b < con.nxyz; ++b) ASSERT_EQ(given.container().co[b], con.co[b]) << "block " << b;
}

INSTANTIATE_TEST_SUITE_P(cases, layout_test, ::testing::ValuesIn(layout_cases),
                         [](const ::testing::TestParamInfo<layout_case>& info) { return info.param.name; });

TEST(layout_test, centres_outside_a_wall_are_stored_in_no_block) {
    box domain;
    for (int a = 0; a < 3; ++a) domain.hi[a] = 1;
    const int grid[3] = {4, 4, 4};
    const double outside[][3] = {{-1e-300, 0.5, 0.5}, {0.5, 1.0, 0.5}, {0.5, 0.5, 7}, {0.5, 0.5, -0.3}};
    for (const auto& c : outside) EXPECT_EQ(stored_block(domain, 0, grid, c), -1) << c[0] << " " << c[1] << " " << c[2];
    const double inside[3] = {0.0, 0.999, 0.26};
    EXPECT_EQ(stored_block(domain, 0, grid, inside), 0 + 4 * 3 + 16 * 1);
}

// Centres on and one or two units in the last place beside every block
// border and both bounds, in boxes whose sides make the library's rounding
// of the block index differ from the plain quotient n (x - lo) / L.
TEST(layout_test, stored_block_agrees_with_the_library_on_borders_and_bounds) {
    struct box_case {
        const char* name;
        double lo[3], hi[3];
        bool periodic[3];
        int grid[3];
    };
    const box_case cases[] = {
        {"periodic_cube", {0, 0, 0}, {0.7, 0.7, 0.7}, {true, true, true}, {9, 9, 9}},
        {"periodic_odd_sides", {0, 0, 0}, {11.549983386873654, 13.425169748294142, 13.206553732293703},
         {true, true, true}, {3, 4, 4}},
        {"walls_odd_sides", {0, 0, 0}, {12.284244401230069, 16.844223161573847, 18.851547150733904},
         {false, false, false}, {4, 5, 6}},
        {"mixed_offset", {-3.3, 0.1, 1e3}, {7.1, 0.35, 1e3 + 0.9}, {true, false, true}, {7, 3, 5}},
    };
    for (const box_case& c : cases) {
        SCOPED_TRACE(c.name);
        box domain;
        for (int a = 0; a < 3; ++a) {
            domain.lo[a] = c.lo[a];
            domain.hi[a] = c.hi[a];
            domain.periodic[a] = c.periodic[a];
        }
        const int e = scale_exponent(domain);
        // Along each axis: every border, both ways of computing it, and the ulps beside them.
        std::vector<double> along[3];
        for (int a = 0; a < 3; ++a) {
            const double lo = c.lo[a], hi = c.hi[a], n = c.grid[a];
            for (int k = 0; k <= c.grid[a]; ++k)
                for (double x : {lo + k * ((hi - lo) / n), lo + (hi - lo) * k / n}) {
                    double below = x, above = x;
                    along[a].push_back(x);
                    for (int u = 0; u < 2; ++u) {
                        below = std::nextafter(below, -INFINITY);
                        above = std::nextafter(above, INFINITY);
                        along[a].push_back(below);
                        along[a].push_back(above);
                    }
                }
        }
        // Each axis's values against the middle of the other two.
        std::vector<double> centres;
        for (int a = 0; a < 3; ++a)
            for (double x : along[a])
                for (int b = 0; b < 3; ++b) centres.push_back(b == a ? x : 0.5 * (c.lo[b] + c.hi[b]));
        const std::size_t n = centres.size() / 3;
        const std::vector<double> radii(n, 1e-3 * (c.hi[0] - c.lo[0]));
        tessellation t(domain, n, centres.data(), radii.data(), nullptr, e, c.grid);
        std::vector<long long> stored(n, -1);
        t.for_each_block(
            [&](const block_view& block, int) {
                for (int s = 0; s < block.size(); ++s) stored[block.row(s)] = block.index();
            },
            nullptr, 1);
        for (std::size_t k = 0; k < n; ++k)
            EXPECT_EQ(stored_block(domain, e, c.grid, &centres[3 * k]), stored[k])
                << "centre " << centres[3 * k] << " " << centres[3 * k + 1] << " " << centres[3 * k + 2];
    }
}


}  // namespace
