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
