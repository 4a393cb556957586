// The bound on a tilted box's cells from where the particles lie: where it
// holds, every cell it does not leave to be computed reaches less than the
// halo (the cells' own reach, from the tessellation), on packings with a void
// across the box's corner, crowded into part of it, and with bounded axes;
// and it leaves to be computed every particle whose centre lies within
// another's power (a small sphere inside a large one, across a period too).

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/halo_bound.hh"
#include "feret/tessellation.hh"

using namespace feret;

namespace {

struct spheres {
    std::vector<double> centres, radii;
    std::size_t size() const { return radii.size(); }
};

box tilted_box(const double* tilt, const bool* periodic) {
    box b;
    const double side[3] = {10, 9, 8};
    for (int a = 0; a < 3; ++a) {
        b.hi[a] = side[a];
        b.tilt[a] = tilt[a];
        b.periodic[a] = periodic[a];
    }
    return b;
}

void add(spheres& p, const box& b, const double* s, double r) {
    const double l[3] = {b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]};
    p.centres.push_back(b.lo[0] + s[0] * l[0] + s[1] * b.tilt[0] + s[2] * b.tilt[1]);
    p.centres.push_back(b.lo[1] + s[1] * l[1] + s[2] * b.tilt[2]);
    p.centres.push_back(b.lo[2] + s[2] * l[2]);
    p.radii.push_back(r);
}

// n polydisperse spheres at random scaled coordinates within `spread` of each
// edge, none within scaled distance `hole` of the box's corners (a void
// across every periodic face at once), radii up to `largest` spacings.
spheres random_spheres(const box& b, int n, unsigned seed, double spread, double hole, double largest = 0.6) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0, 1), radius(largest / 3, largest);
    const double spacing = std::cbrt(b.volume() / n);
    spheres p;
    while (static_cast<int>(p.size()) < n) {
        double s[3], corner = 0;
        for (double& x : s) {
            x = spread * unit(gen);
            corner += std::pow(std::min(x, 1 - x), 2);
        }
        if (std::sqrt(corner) < hole) continue;
        add(p, b, s, spacing * radius(gen));
    }
    return p;
}

// The reach of every row's cell (R + sqrt(R^2 + r_max^2 - r^2), R its
// farthest vertex) and the stored centres, from the tessellation's own
// cells.
struct cells_of {
    std::vector<double> reach;
    std::vector<double> stored;  // x, y, z, r a row
};

cells_of measured(tessellation& t, std::size_t n) {
    cells_of c;
    c.reach.assign(n, 0);
    c.stored.assign(4 * n, 0);
    double largest = 0;
    t.for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s)
                if (!block.image(s)) largest = std::max(largest, block.radius(s));
        },
        nullptr, 1);
    voro::voronoicell cell;
    t.for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s) {
                if (block.image(s)) continue;
                const std::size_t r = block.row(s);
                const point x = block.centre(s);
                const double q[4] = {x.x, x.y, x.z, block.radius(s)};
                std::copy(q, q + 4, &c.stored[4 * r]);
                if (!block.compute_cell(cell, s)) continue;
                const double r2 = 0.25 * cell.max_radius_squared();
                c.reach[r] = std::sqrt(r2) + std::sqrt(r2 + largest * largest - q[3] * q[3]);
            }
        },
        nullptr, 1);
    return c;
}

detail::reach_bound bound_of(const tessellation& t, const cells_of& c, double halo) {
    return detail::bound_reach(t.domain(), c.reach.size(), [&](std::size_t k) { return &c.stored[4 * k]; }, halo, 3);
}

}  // namespace

TEST(HaloBound, WhereItHoldsNoCellItVouchesForReachesTheHalo) {
    const double tilt[3] = {2.5, -1.5, 3};
    const bool all[3] = {true, true, true}, z_bounded[3] = {true, true, false}, x_bounded[3] = {false, true, true};
    struct packing_case {
        const char* name;
        const bool* periodic;
        double spread, hole;
        bool expect_holds;  // at three times the largest reach
    };
    const packing_case cases[] = {
        {"spread over the box", all, 1, 0, true},
        {"a void across the corner", all, 1, 0.3, true},
        {"crowded into a corner", all, 0.4, 0, false},
        {"z bounded, a void across the corner", z_bounded, 1, 0.3, true},
        {"x bounded", x_bounded, 1, 0, true},
    };
    for (const packing_case& pc : cases) {
        SCOPED_TRACE(pc.name);
        const box b = tilted_box(tilt, pc.periodic);
        const spheres p = random_spheres(b, 600, 17, pc.spread, pc.hole);
        tessellation t(b, p.size(), p.centres.data(), p.radii.data());
        const cells_of c = measured(t, p.size());
        const double largest = *std::max_element(c.reach.begin(), c.reach.end());
        int held = 0;
        for (const double factor : {0.5, 0.8, 0.95, 1.05, 1.2, 1.5, 2.0, 3.0}) {
            const double halo = factor * largest;
            const detail::reach_bound bound = bound_of(t, c, halo);
            if (!bound.holds) continue;
            ++held;
            std::vector<bool> unsure(p.size(), false);
            for (std::size_t k : bound.unsure) unsure[k] = true;
            for (std::size_t r = 0; r < p.size(); ++r)
                EXPECT_TRUE(unsure[r] || c.reach[r] < halo) << "row " << r << ", halo " << factor << " x the largest reach";
        }
        if (pc.expect_holds) {
            EXPECT_GT(held, 0);
        } else {
            EXPECT_FALSE(bound_of(t, c, 1.5 * largest).holds);  // a reach far beyond the spacing
        }
    }
}

TEST(HaloBound, CentresInsideAnothersPowerAreLeftToBeComputed) {
    const double tilt[3] = {-3, 2, 1.5};
    const bool periodic[3] = {true, true, false};
    const box b = tilted_box(tilt, periodic);
    spheres p = random_spheres(b, 500, 23, 1, 0, 0.3);
    // Large spheres near the faces and corners (across a period from the
    // small ones they hold), and small ones just inside them.
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> unit(0, 1);
    const double spacing = std::cbrt(b.volume() / 500);
    for (int k = 0; k < 12; ++k) {
        double s[3] = {k % 2 ? 0.999 : unit(gen), k % 3 ? 0.001 : unit(gen), 0.2 + 0.6 * unit(gen)};
        add(p, b, s, 0.75 * spacing);
        s[0] += k % 2 ? 0.02 : 0.01;
        s[1] -= k % 3 ? 0.02 : 0.01;
        add(p, b, s, 0.2 * spacing);
    }
    tessellation t(b, p.size(), p.centres.data(), p.radii.data());
    const cells_of c = measured(t, p.size());
    const double largest = *std::max_element(c.reach.begin(), c.reach.end());
    const detail::reach_bound bound = bound_of(t, c, 3 * largest);
    ASSERT_TRUE(bound.holds);
    std::vector<bool> unsure(p.size(), false);
    for (std::size_t k : bound.unsure) unsure[k] = true;
    // Every centre inside another's power, among the images by one period.
    const box& d = t.domain();
    const double l[3] = {d.hi[0] - d.lo[0], d.hi[1] - d.lo[1], d.hi[2] - d.lo[2]};
    int inside = 0;
    for (std::size_t i = 0; i < p.size(); ++i)
        for (std::size_t j = 0; j < p.size(); ++j)
            for (int n1 = -1; n1 <= 1; ++n1)
                for (int n0 = -1; n0 <= 1; ++n0) {
                    if (i == j && n0 == 0 && n1 == 0) continue;
                    const double* ci = &c.stored[4 * i];
                    const double* cj = &c.stored[4 * j];
                    const double x[3] = {cj[0] + n0 * l[0] + n1 * d.tilt[0], cj[1] + n1 * l[1], cj[2]};
                    const double dd = std::pow(x[0] - ci[0], 2) + std::pow(x[1] - ci[1], 2) + std::pow(x[2] - ci[2], 2);
                    if (dd < cj[3] * cj[3] - ci[3] * ci[3]) {
                        ++inside;
                        EXPECT_TRUE(unsure[i]) << "row " << i << " inside row " << j << "'s power, shift " << n0 << " " << n1;
                    }
                }
    EXPECT_GE(inside, 12);
}
