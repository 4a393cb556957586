#include "feret/solid.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "voro++.hh"

namespace {

const double kPi = std::acos(-1.0);

// A plane n . x = h (n a unit vector): the cell is the side n . x <= h.
struct plane {
    double n[3];
    double h;
};

// The cube [-s, s]^3 about the centre, cut by `cuts`.
voro::voronoicell cell_of(double s, const std::vector<plane>& cuts) {
    voro::voronoicell c;
    c.init(-s, s, -s, s, -s, s);
    // Voro++ keeps the side x . p < rsq / 2 of plane(p, rsq), p = 2 h n.
    for (const plane& p : cuts) c.plane(2 * p.h * p.n[0], 2 * p.h * p.n[1], 2 * p.h * p.n[2], 4 * p.h * p.h);
    return c;
}

std::vector<plane> planes_of(double s, const std::vector<plane>& cuts) {
    std::vector<plane> all = {{{1, 0, 0}, s}, {{-1, 0, 0}, s}, {{0, 1, 0}, s},
                              {{0, -1, 0}, s}, {{0, 0, 1}, s}, {{0, 0, -1}, s}};
    all.insert(all.end(), cuts.begin(), cuts.end());
    return all;
}

// The volume of the ball of radius r inside the planes' intersection (which
// must hold the centre), from the planes alone: the integral over directions
// w of min(r, rho(w))^3 / 3, rho(w) the distance to the first plane along w,
// by Gauss-Legendre in cos(theta) and the midpoint rule in phi: at 1200 x
// 2400 nodes within 1e-6 of the ball's volume (the integrand has kinks).
double ball_in_planes(const std::vector<plane>& planes, double r, int n_theta, int n_phi) {
    // Gauss-Legendre nodes on [-1, 1] by Newton's method.
    std::vector<double> x(static_cast<std::size_t>(n_theta)), w(static_cast<std::size_t>(n_theta));
    for (int i = 0; i < n_theta; ++i) {
        double z = std::cos(kPi * (i + 0.75) / (n_theta + 0.5)), dp = 0;
        for (int it = 0; it < 100; ++it) {
            double p0 = 1, p1 = 0;
            for (int k = 1; k <= n_theta; ++k) {
                const double p2 = p1;
                p1 = p0;
                p0 = ((2 * k - 1) * z * p1 - (k - 1) * p2) / k;
            }
            dp = n_theta * (z * p0 - p1) / (z * z - 1);
            const double step = p0 / dp;
            z -= step;
            if (std::fabs(step) < 1e-15) break;
        }
        x[static_cast<std::size_t>(i)] = z;
        w[static_cast<std::size_t>(i)] = 2 / ((1 - z * z) * dp * dp);
    }
    double sum = 0;
    for (int i = 0; i < n_theta; ++i) {
        const double ct = x[static_cast<std::size_t>(i)], st = std::sqrt(1 - ct * ct);
        double ring = 0;
        for (int j = 0; j < n_phi; ++j) {
            const double phi = 2 * kPi * (j + 0.5) / n_phi;
            const double d[3] = {st * std::cos(phi), st * std::sin(phi), ct};
            double rho = r;
            for (const plane& p : planes) {
                const double along = p.n[0] * d[0] + p.n[1] * d[1] + p.n[2] * d[2];
                if (along > 0) rho = std::min(rho, p.h / along);
            }
            ring += rho * rho * rho / 3;
        }
        sum += w[static_cast<std::size_t>(i)] * ring * 2 * kPi / n_phi;
    }
    return sum;
}

// The volume of the cap of height t of a ball of radius r.
double cap(double r, double t) { return kPi * t * t * (3 * r - t) / 3; }

TEST(SphereInCell, ClosedFormsOfACube) {
    // The cube [-1, 1]^3: whole below 1, six caps below sqrt 2, the whole
    // cube beyond sqrt 3; in between the quadrature.
    struct item {
        double r, expected;
    };
    const item items[] = {
        {0.5, feret::ball_volume(0.5)},
        {1.0, feret::ball_volume(1.0)},  // touching every face: still whole
        {1.2, feret::ball_volume(1.2) - 6 * cap(1.2, 0.2)},
        {1.75, 8.0},
        {3.0, 8.0},
    };
    for (const item& it : items) {
        voro::voronoicell c = cell_of(1, {});
        const double got = feret::sphere_in_cell(c, it.r);
        if (it.r <= 1) EXPECT_EQ(got, it.expected) << "r = " << it.r;  // the same double as the ball's volume
        else EXPECT_NEAR(got, it.expected, 1e-13 * it.expected) << "r = " << it.r;
    }
    // Caps and wedges (sqrt 2 < r < sqrt 3): against the quadrature.
    voro::voronoicell c = cell_of(1, {});
    EXPECT_NEAR(feret::sphere_in_cell(c, 1.5), ball_in_planes(planes_of(1, {}), 1.5, 1200, 2400),
                2e-6 * feret::ball_volume(1.5));
    EXPECT_EQ(feret::sphere_in_cell(c, 0), 0);
}

TEST(SphereInCell, CutCellsAgainstQuadrature) {
    // Cells cut by planes at random, the centre inside, radii that cut some
    // faces, edges and corners; and the cases of the checks: a sphere cut by
    // one plane (two overlapping spheres' radical plane, or a wall) and by two.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(-1, 1), height(0.25, 0.9);
    std::vector<std::vector<plane>> cells = {
        {{{0, 0, 1}, 0.3}},                          // a wall at 0.3 from the centre
        {{{0, 0, 1}, 0.3}, {{1, 0, 0}, 0.4}},        // two planes, the wedge between them
        {{{0, 0.6, 0.8}, 0.2}, {{0.6, 0, -0.8}, 0.1}},
    };
    for (int k = 0; k < 6; ++k) {
        std::vector<plane> cuts;
        for (int j = 0; j < 6; ++j) {
            double n[3] = {unit(random), unit(random), unit(random)};
            const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            cuts.push_back({{n[0] / length, n[1] / length, n[2] / length}, height(random)});
        }
        cells.push_back(cuts);
    }
    for (std::size_t k = 0; k < cells.size(); ++k)
        for (double r : {0.35, 0.7, 1.1}) {
            voro::voronoicell c = cell_of(1, cells[k]);
            const double expected = ball_in_planes(planes_of(1, cells[k]), r, 1200, 2400);
            EXPECT_NEAR(feret::sphere_in_cell(c, r), expected, 2e-6 * feret::ball_volume(r))
                << "cell " << k << ", r = " << r;
        }
    // One plane at h: the ball less one cap, in closed form.
    voro::voronoicell c = cell_of(2, {{{0, 0, 1}, 0.3}});
    EXPECT_NEAR(feret::sphere_in_cell(c, 1), feret::ball_volume(1) - cap(1, 0.7), 1e-14);
}

TEST(SphereInCell, CentreOutsideItsCell) {
    // A power cell need not hold its centre (a small sphere next to a large
    // one): the cell is the slab 0.2 <= z <= 1 of the cube, beyond the centre.
    voro::voronoicell c;
    c.init(-1, 1, -1, 1, 0.2, 1);
    const double r = 0.8;
    // The ball above z = 0.2 inside the cube (the ball lies within the cube's other faces).
    EXPECT_NEAR(feret::sphere_in_cell(c, r), cap(r, r - 0.2), 1e-14);
    // A corner of the cube, all of it beyond the centre: Monte Carlo, 4e6 points in
    // the ball's cube; 5 standard deviations.
    voro::voronoicell corner;
    corner.init(0.1, 1, 0.2, 1, -0.3, 1);
    const double rr = 0.9;
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> u(-rr, rr);
    const int n = 4000000;
    int in = 0;
    for (int k = 0; k < n; ++k) {
        const double x = u(random), y = u(random), z = u(random);
        in += x * x + y * y + z * z <= rr * rr && x >= 0.1 && y >= 0.2 && z >= -0.3;
    }
    const double cube = 8 * rr * rr * rr, p = static_cast<double>(in) / n;
    EXPECT_NEAR(feret::sphere_in_cell(corner, rr), cube * p, 5 * cube * std::sqrt(p * (1 - p) / n));
}

}  // namespace

// ---------------------------------------------------------------------------
// The column through a packing: the pieces add up to the union of the spheres.

#include "feret/measure.hh"

namespace {

// solid, phi_solid, x, y, z, radius of every row of `centres` (x, y, z a row) and `radii`.
feret::measurements solids(const std::vector<double>& centres, const std::vector<double>& radii, const feret::box& b,
                           int threads = 1) {
    using p = feret::cell_property;
    feret::measure_options o;
    o.domain = b;
    o.extents = false;
    o.threads = threads;
    o.shape = feret::shape_columns({p::solid, p::phi_solid, p::x, p::y, p::z, p::radius}, feret::default_degrees());
    std::vector<long long> ids(radii.size());
    for (std::size_t r = 0; r < ids.size(); ++r) ids[r] = static_cast<long long>(ids.size() - r);  // not in row order
    const feret::packing cells(feret::particle_view{radii.size(), ids.data(), centres.data(), radii.data()}, o);
    return cells.measure_cells(o.shape, false);
}

feret::box cube(double lo, double hi, bool periodic) {
    feret::box b;
    for (int a = 0; a < 3; ++a) {
        b.lo[a] = lo;
        b.hi[a] = hi;
        b.periodic[a] = periodic;
    }
    return b;
}

TEST(SolidColumn, TwoOverlappingSpheresAndAWall) {
    // Spheres of radii 0.3 and 0.2 whose centres lie 0.4 apart, far from the
    // walls: each keeps its ball less the cap beyond the radical plane, and
    // together they hold the union (two balls less the lens).
    const double r1 = 0.3, r2 = 0.2, d = 0.4;
    const double h1 = (d * d + r1 * r1 - r2 * r2) / (2 * d), h2 = d - h1;  // the plane from each centre
    const feret::measurements m = solids({0.3, 0.5, 0.5, 0.3 + d, 0.5, 0.5}, {r1, r2}, cube(0, 1, false));
    ASSERT_EQ(m.shape_width, 6u);
    const double expected[2] = {feret::ball_volume(r1) - cap(r1, r1 - h1), feret::ball_volume(r2) - cap(r2, r2 - h2)};
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(m.shape[6 * k], expected[k], 1e-15) << "sphere " << k;
        EXPECT_EQ(m.shape[6 * k + 1], m.shape[6 * k] / m.volume[k]);
    }
    // The particle's own values, as given.
    EXPECT_EQ(m.shape[6 + 2], 0.3 + d);
    EXPECT_EQ(m.shape[6 + 5], r2);
    // A sphere through a wall: its part inside the box, its whole ball beside it.
    const feret::measurements w = solids({0.5, 0.5, 0.1, 0.5, 0.5, 0.7}, {0.25, 0.2}, cube(0, 1, false));
    EXPECT_NEAR(w.shape[0], feret::ball_volume(0.25) - cap(0.25, 0.15), 1e-15);
    EXPECT_EQ(w.shape[6], feret::ball_volume(0.2));  // no face cuts it: the very double phi takes
}

TEST(SolidColumn, UnionOfRandomSpheresAgainstMonteCarlo) {
    // 60 spheres at random in the unit cube, overlapping and through its
    // walls (and, periodic, across its bounds); the solids add up to the
    // union's volume inside the cube. Monte Carlo with 2e6 points: within 5
    // standard deviations. The same bits on 1 and 4 threads.
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> u(0, 1), size(0.08, 0.2);
    std::vector<double> centres, radii;
    for (int k = 0; k < 60; ++k) {
        for (int a = 0; a < 3; ++a) centres.push_back(u(random));
        radii.push_back(size(random));
    }
    for (bool periodic : {false, true}) {
        const feret::measurements m = solids(centres, radii, cube(0, 1, periodic));
        double sum = 0;
        for (std::size_t r = 0; r < radii.size(); ++r) {
            sum += m.shape[6 * r];
            EXPECT_LE(m.shape[6 * r], std::min(m.volume[r], feret::ball_volume(radii[r])) * (1 + 1e-12));
        }
        const int n = 2000000;
        int in = 0;
        std::mt19937_64 points(5);
        for (int k = 0; k < n; ++k) {
            const double q[3] = {u(points), u(points), u(points)};
            for (std::size_t r = 0; r < radii.size(); ++r) {
                double d2 = 0;
                for (int a = 0; a < 3; ++a) {
                    double e = q[a] - centres[3 * r + static_cast<std::size_t>(a)];
                    if (periodic) e -= std::nearbyint(e);
                    d2 += e * e;
                }
                if (d2 <= radii[r] * radii[r]) {
                    ++in;
                    break;
                }
            }
        }
        const double p = static_cast<double>(in) / n;
        EXPECT_NEAR(sum, p, 5 * std::sqrt(p * (1 - p) / n)) << (periodic ? "periodic" : "walls");
        const feret::measurements four = solids(centres, radii, cube(0, 1, periodic), 4);
        EXPECT_EQ(four.shape, m.shape);
    }
}

TEST(SolidColumn, ParticleValuesAreTheInputs) {
    // Periodic: a centre beyond the box is wrapped for the tessellation, but
    // x reads it as given; a scaled frame (a box of side 1000) changes nothing.
    const feret::measurements m = solids({1.75, 0.5, 0.5, 0.25, 0.5, 0.5}, {0.1, 0.1}, cube(0, 1, true));
    EXPECT_EQ(m.shape[2], 1.75);
    const feret::measurements big = solids({100.125, 500, 500, 900, 500, 500}, {30, 40}, cube(0, 1000, false));
    EXPECT_EQ(big.shape[2], 100.125);
    EXPECT_EQ(big.shape[5], 30);
    EXPECT_EQ(big.shape[0], feret::ball_volume(30));  // whole, in the input's units
    EXPECT_EQ(big.shape[6], feret::ball_volume(40));
}

}  // namespace

#include "feret/census.hh"

namespace {

TEST(SolidColumn, SelfCheckRefusesASolidOutsideItsCell) {
    struct item {
        double solid, volume;
        bool passes;
    };
    const item items[] = {
        {0.5, 1, true},  {1, 1, true},  {1 + 1e-12, 1, true},  {0, 1, true}, {-1e-12, 1, true},
        {1.01, 1, false}, {-0.01, 1, false}, {std::nan(""), 1, false}, {0.1, 0, false},
    };
    for (const item& it : items) {
        const std::string fault = feret::solid_fault(it.solid, it.volume, 17);
        EXPECT_EQ(fault.empty(), it.passes) << it.solid << " in " << it.volume;
        if (!it.passes) {
            EXPECT_NE(fault.find("ID 17"), std::string::npos) << fault;
        }
    }
}

}  // namespace
