#include "feret/cell_geometry.hh"
#include "feret/cells.hh"
#include "feret/error.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

const double kPi = std::acos(-1.0);

// ---------------------------------------------------------------------------
// Test helpers. They work on the cell's vertex list only, independently of the
// face structure that the code under test relies on.

struct vec3 {
    double x, y, z;
};

double dot(const vec3& a, const vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

std::vector<vec3> vertices_of(voro::voronoicell_base& cell) {
    std::vector<double> c;
    cell.vertices(c);
    std::vector<vec3> v;
    for (std::size_t i = 0; i + 2 < c.size(); i += 3) v.push_back({c[i], c[i + 1], c[i + 2]});
    return v;
}

double largest_radius(const std::vector<vec3>& v) {
    double r = 0;
    for (const vec3& p : v) r = std::max(r, std::sqrt(dot(p, p)));
    return r;
}

// Caliper width along a unit direction, straight from its definition.
double width_along(const std::vector<vec3>& v, const vec3& u) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (const vec3& p : v) {
        lo = std::min(lo, dot(p, u));
        hi = std::max(hi, dot(p, u));
    }
    return hi - lo;
}

// n nearly uniform unit directions (Fibonacci lattice): a quadrature rule
// for the unit sphere with equal weights.
std::vector<vec3> sphere_directions(int n) {
    std::vector<vec3> d;
    d.reserve(n);
    const double golden = kPi * (3 - std::sqrt(5.0));
    for (int i = 0; i < n; ++i) {
        const double z = 1 - (2 * i + 1.0) / n;
        const double r = std::sqrt(1 - z * z);
        d.push_back({r * std::cos(golden * i), r * std::sin(golden * i), z});
    }
    return d;
}

// Rotation about a unit axis (Rodrigues).
using mat3 = std::array<std::array<double, 3>, 3>;
mat3 rotation(vec3 axis, double angle) {
    const double len = std::sqrt(dot(axis, axis));
    axis = {axis.x / len, axis.y / len, axis.z / len};
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    const double x = axis.x, y = axis.y, z = axis.z;
    return {{{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
             {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
             {t * x * z - s * y, t * y * z + s * x, t * z * z + c}}};
}

// R diag(d) R^T as {xx, yy, zz, xy, xz, yz}.
std::array<double, 6> rotate_diagonal(const mat3& r, const std::array<double, 3>& d) {
    auto e = [&](int i, int j) {
        return r[i][0] * d[0] * r[j][0] + r[i][1] * d[1] * r[j][1] + r[i][2] * d[2] * r[j][2];
    };
    return {e(0, 0), e(1, 1), e(2, 2), e(0, 1), e(0, 2), e(1, 2)};
}

// Cuts the cell by the plane {p : p.u = d} for a unit vector u, keeping the
// side that holds the origin. Voro++ cuts by the bisector plane of the
// origin and the point (x, y, z), i.e. p.(x,y,z) = rsq / 2.
void cut(voro::voronoicell& cell, const vec3& u, double d) {
    ASSERT_TRUE(cell.plane(2 * d * u.x, 2 * d * u.y, 2 * d * u.z, 4 * d * d));
}

// A box a x b x c centred at the origin, its axes turned by r: built by
// cutting a much larger cube along the six rotated face planes.
void rotated_box(voro::voronoicell& cell, const mat3& r, double a, double b, double c) {
    cell.init(-10, 10, -10, 10, -10, 10);
    const double half[3] = {a / 2, b / 2, c / 2};
    for (int k = 0; k < 3; ++k) {
        const vec3 axis{r[0][k], r[1][k], r[2][k]};
        cut(cell, axis, half[k]);
        cut(cell, {-axis.x, -axis.y, -axis.z}, half[k]);
    }
}

// The cube [-1,1]^3 with its corner (1,1,1) cut off by the plane
// x + y + z = sqrt 3 (sqrt 3 - depth). The cut shortens the three edges at
// the corner by t = sqrt 3 depth and leaves an equilateral triangle of side
// t sqrt 2 with normal (1,1,1)/sqrt 3.
void corner_cut_cube(voro::voronoicell& cell, double depth) {
    cell.init(-1, 1, -1, 1, -1, 1);
    const double k = 1 / std::sqrt(3.0);
    cut(cell, {k, k, k}, std::sqrt(3.0) - depth);
}

// A right prism over a regular n-gon of inradius 1, height 1.
void prism(voro::voronoicell& cell, int n) {
    cell.init(-2, 2, -2, 2, -0.5, 0.5);
    for (int k = 0; k < n; ++k) cut(cell, {std::cos(2 * kPi * k / n), std::sin(2 * kPi * k / n), 0}, 1);
}

// Random convex cell: a box cut by random planes, seeded.
struct random_cell_recipe {
    std::string name;
    std::uint64_t seed;
    double box[3];      // half extents of the starting box
    int planes;         // number of random cuts
    double dmin, dmax;  // range of the cut planes' distances from the origin
};

void random_cell(voro::voronoicell& cell, const random_cell_recipe& r) {
    std::mt19937_64 rng(r.seed);
    auto uniform = [&rng] { return (rng() >> 11) * 0x1.0p-53; };
    cell.init(-r.box[0], r.box[0], -r.box[1], r.box[1], -r.box[2], r.box[2]);
    for (int k = 0; k < r.planes; ++k) {
        vec3 u;
        double len2;
        do {
            u = {2 * uniform() - 1, 2 * uniform() - 1, 2 * uniform() - 1};
            len2 = dot(u, u);
        } while (len2 > 1 || len2 < 1e-6);
        const double len = std::sqrt(len2);
        cut(cell, {u.x / len, u.y / len, u.z / len}, r.dmin + (r.dmax - r.dmin) * uniform());
    }
}

const random_cell_recipe kRandomCells[] = {
    // roughly round, many small faces: like a cell in a dense packing
    {"round", 11, {1, 1, 1}, 40, 0.6, 0.9},
    // a few deep cuts into a large box: few faces and long edges, so that
    // edge-edge directions compete with face normals for the min width
    {"few_cuts", 12, {3, 3, 3}, 6, 0.3, 0.8},
    {"few_cuts_2", 13, {3, 3, 3}, 8, 0.2, 0.9},
    {"few_cuts_3", 16, {1.5, 0.7, 1}, 6, 0.3, 0.8},
    // flat slab with cut sides
    {"slab", 14, {1.2, 1, 0.15}, 12, 0.5, 1.0},
    // elongated needle
    {"needle", 15, {0.2, 0.25, 2}, 10, 0.15, 1.5},
};

// ---------------------------------------------------------------------------
// Widths of polytopes whose widths are known in closed form.

struct known_widths {
    std::string name;
    std::function<void(voro::voronoicell&)> build;
    double min, max;
    std::optional<double> mean;  // where a closed form is at hand
};

std::vector<known_widths> known_width_cases() {
    const double a = 1.7;
    // Regular tetrahedron with vertices (1,1,1), (-1,-1,1), (-1,1,-1),
    // (1,-1,-1): edge s = 2 sqrt 2. Its smallest width is the distance between
    // two opposite edges (s / sqrt 2 = 2, smaller than the height
    // s sqrt(2/3)); its mean width is (3 s / 2 pi) arccos(-1/3).
    const double s = 2 * std::sqrt(2.0);
    // Regular octahedron with vertices at distance l on the axes: opposite
    // faces lie 2 l / sqrt 3 apart; 12 edges of length l sqrt 2 with
    // dihedral angle arccos(-1/3) give mean width 12 l sqrt2 arccos(1/3) / 4pi.
    const double l = 0.8;
    const mat3 r = rotation({1, 2, 3}, 0.7);
    // Corner-cut cube: nine edges of length 2 and three of length 2 - t keep
    // the right angle; the triangle's three edges meet the squares at the
    // angle arccos(1/sqrt 3) between normals.
    auto corner_cut_mean = [](double depth) {
        const double t = std::sqrt(3.0) * depth;
        return ((24 - 3 * t) * kPi / 2 + 3 * t * std::sqrt(2.0) * std::acos(1 / std::sqrt(3.0))) / (4 * kPi);
    };
    return {
        {"cube", [=](voro::voronoicell& c) { c.init(-a / 2, a / 2, -a / 2, a / 2, -a / 2, a / 2); }, a,
         a * std::sqrt(3.0), 1.5 * a},
        {"box", [](voro::voronoicell& c) { c.init(-0.25, 0.25, -0.65, 0.65, -1.05, 1.05); }, 0.5,
         std::sqrt(0.25 + 1.69 + 4.41), (0.5 + 1.3 + 2.1) / 2},
        {"off_centre_box", [](voro::voronoicell& c) { c.init(-0.1, 2.9, -0.2, 0.1, -1, 0.5); }, 0.3,
         std::sqrt(9 + 0.09 + 2.25), (3 + 0.3 + 1.5) / 2},
        {"rotated_box", [=](voro::voronoicell& c) { rotated_box(c, r, 0.4, 1.1, 2.3); }, 0.4,
         std::sqrt(0.16 + 1.21 + 5.29), (0.4 + 1.1 + 2.3) / 2},
        {"tetrahedron", [](voro::voronoicell& c) { c.init_tetrahedron(1, 1, 1, -1, -1, 1, -1, 1, -1, 1, -1, -1); },
         s / std::sqrt(2.0), s, 3 * s / (2 * kPi) * std::acos(-1.0 / 3)},
        {"octahedron", [=](voro::voronoicell& c) { c.init_octahedron(l); }, 2 * l / std::sqrt(3.0), 2 * l,
         12 * l * std::sqrt(2.0) * std::acos(1.0 / 3) / (4 * kPi)},
        // Vertices (+-1, 0, h) and +-(cos q, sin q, -h): two opposite edges of
        // length 2, 2h apart along z, crossing at the angle q. The other two
        // edge pairs give widths 2 cos(q/2) and 2 sin(q/2), the heights exceed
        // 2h while h < (sqrt 3 / 2) sin q, and the longest distance between
        // vertices other than 2 is sqrt(2 + 2 cos q + 4 h^2). With q = 20
        // degrees and h = 0.15 the smallest width is 2h, along the cross
        // product of two edges that are far from perpendicular.
        {"skew_tetrahedron",
         [](voro::voronoicell& c) {
             const double h = 0.15, cq = std::cos(kPi / 9), sq = std::sin(kPi / 9);
             c.init_tetrahedron(1, 0, h, -1, 0, h, cq, sq, -h, -cq, -sq, -h);
         },
         0.3, 2, std::nullopt},
        // The opposite diagonal keeps the largest width; a small but genuine
        // face must still count fully.
        {"corner_cut", [](voro::voronoicell& c) { corner_cut_cube(c, 0.5); }, 2, 2 * std::sqrt(3.0),
         corner_cut_mean(0.5)},
        {"small_corner_cut", [](voro::voronoicell& c) { corner_cut_cube(c, 1e-6); }, 2, 2 * std::sqrt(3.0),
         corner_cut_mean(1e-6)},
    };
}

TEST(CaliperWidths, MatchClosedFormsOfKnownPolytopes) {
    for (const known_widths& k : known_width_cases()) {
        SCOPED_TRACE(k.name);
        voro::voronoicell cell;
        k.build(cell);
        const double tol = 1e-12 * k.max;
        EXPECT_NEAR(feret::min_width(cell), k.min, tol);
        EXPECT_NEAR(feret::max_width(cell), k.max, tol);
        if (k.mean) {
            EXPECT_NEAR(feret::mean_width(cell), *k.mean, tol);
        }
    }
}

TEST(CaliperWidths, WorkOnNeighborTrackingCells) {
    voro::voronoicell_neighbor cell;
    cell.init(-0.5, 0.5, -1, 1, -1.5, 1.5);
    EXPECT_NEAR(feret::min_width(cell), 1, 1e-12);
    EXPECT_NEAR(feret::max_width(cell), std::sqrt(14.0), 1e-12);
    EXPECT_NEAR(feret::mean_width(cell), 3, 1e-12);
}

// Sampling the width over a dense set of directions brackets the exact
// values: no direction is narrower than min_width or wider than max_width,
// and the extreme samples come close to both.
TEST(CaliperWidths, BracketWidthsSampledOverTheSphere) {
    const std::vector<vec3> dirs = sphere_directions(200000);
    for (const random_cell_recipe& recipe : kRandomCells) {
        SCOPED_TRACE(recipe.name);
        voro::voronoicell cell;
        random_cell(cell, recipe);
        const std::vector<vec3> v = vertices_of(cell);
        const double wmin = feret::min_width(cell), wmax = feret::max_width(cell);
        const double rounding = 1e-12 * largest_radius(v);

        double sampled_min = HUGE_VAL, sampled_max = 0;
        for (const vec3& u : dirs) {
            const double w = width_along(v, u);
            sampled_min = std::min(sampled_min, w);
            sampled_max = std::max(sampled_max, w);
        }
        EXPECT_GE(sampled_min, wmin - rounding);
        EXPECT_LE(sampled_max, wmax + rounding);
        // Neighbouring samples are ~0.005 rad apart; the width changes by at
        // most twice the largest radius per radian.
        EXPECT_LE(sampled_min - wmin, 0.01 * largest_radius(v));
        EXPECT_LE(wmax - sampled_max, 1e-4 * wmax);
    }
}

// Cauchy: the mean width is the average of the width over the unit sphere.
TEST(CaliperWidths, MeanWidthEqualsSphereAverageOfWidth) {
    const std::vector<vec3> dirs = sphere_directions(200000);
    for (const random_cell_recipe& recipe : kRandomCells) {
        SCOPED_TRACE(recipe.name);
        voro::voronoicell cell;
        random_cell(cell, recipe);
        const std::vector<vec3> v = vertices_of(cell);
        double sum = 0;
        for (const vec3& u : dirs) sum += width_along(v, u);
        const double average = sum / dirs.size();
        EXPECT_NEAR(feret::mean_width(cell), average, 1e-5 * average);
    }
}

// ---------------------------------------------------------------------------
// Surface tensor and its anisotropy.

struct known_tensor {
    std::string name;
    std::function<void(voro::voronoicell&)> build;
    std::array<double, 6> tensor;
};

std::vector<known_tensor> known_tensor_cases() {
    // An a x b x c box has two faces of area bc with normal +-x, and so on:
    // W = (2/3) diag(bc, ac, ab) in its own axes.
    auto box_diagonal = [](double a, double b, double c) {
        return std::array<double, 3>{2 * b * c / 3, 2 * a * c / 3, 2 * a * b / 3};
    };
    const mat3 identity = rotation({0, 0, 1}, 0);
    const mat3 r = rotation({1, -2, 0.5}, 1.1);
    // Regular octahedron: eight faces of area (sqrt 3 / 2) l^2 with normals
    // (+-1,+-1,+-1)/sqrt 3: each diagonal entry is (1/3) 8 area / 3, and the
    // signs cancel off the diagonal.
    const double l = 1.3;
    const double oct = 8 * (std::sqrt(3.0) / 2 * l * l) / 9;
    // Corner-cut cube: the faces x, y, z = 1 each lose a right triangle with
    // legs t; the new triangle has area (sqrt 3 / 2) t^2 and n_i n_j = 1/3.
    auto corner_cut = [](double depth) {
        const double t = std::sqrt(3.0) * depth;
        const double tri = std::sqrt(3.0) / 2 * t * t;
        const double d = (8 - t * t / 2 + tri / 3) / 3, o = tri / 9;
        return std::array<double, 6>{d, d, d, o, o, o};
    };
    return {
        {"cube", [](voro::voronoicell& c) { c.init(-0.6, 0.6, -0.6, 0.6, -0.6, 0.6); },
         rotate_diagonal(identity, box_diagonal(1.2, 1.2, 1.2))},
        {"box", [](voro::voronoicell& c) { c.init(-1, 1, -0.25, 0.25, -0.5, 0.5); },
         rotate_diagonal(identity, box_diagonal(2, 0.5, 1))},
        {"rotated_box", [=](voro::voronoicell& c) { rotated_box(c, r, 2, 0.5, 1); },
         rotate_diagonal(r, box_diagonal(2, 0.5, 1))},
        {"octahedron", [=](voro::voronoicell& c) { c.init_octahedron(l); }, {oct, oct, oct, 0, 0, 0}},
        {"corner_cut", [](voro::voronoicell& c) { corner_cut_cube(c, 0.8); }, corner_cut(0.8)},
    };
}

TEST(SurfaceTensor, MatchesFacesSummedByHand) {
    for (const known_tensor& k : known_tensor_cases()) {
        SCOPED_TRACE(k.name);
        voro::voronoicell cell;
        k.build(cell);
        const std::array<double, 6> w = feret::minkowski_surface_tensor(cell);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(w[i], k.tensor[i], 1e-12) << "entry " << i;
    }
}

TEST(SurfaceTensor, TraceIsAThirdOfTheSurfaceArea) {
    for (const random_cell_recipe& recipe : kRandomCells) {
        SCOPED_TRACE(recipe.name);
        voro::voronoicell cell;
        random_cell(cell, recipe);
        const std::array<double, 6> w = feret::minkowski_surface_tensor(cell);
        const double area = cell.surface_area();
        EXPECT_NEAR(w[0] + w[1] + w[2], area / 3, 1e-12 * area);
        // Positive semidefinite: a tensor of the form sum of area * n n^T.
        EXPECT_GT(feret::anisotropy(w), 0);
    }
}

TEST(Anisotropy, OfCellsWithKnownTensors) {
    struct row {
        std::string name;
        std::function<void(voro::voronoicell&)> build;
        double beta;
    };
    const mat3 r = rotation({1, -2, 0.5}, 1.1);
    // Box a x b x c: eigenvalues (2/3)(bc, ac, ab).
    const row rows[] = {
        {"cube", [](voro::voronoicell& c) { c.init(-0.35, 0.35, -0.35, 0.35, -0.35, 0.35); }, 1},
        {"octahedron", [](voro::voronoicell& c) { c.init_octahedron(0.9); }, 1},
        {"flat_box", [](voro::voronoicell& c) { c.init(-1, 1, -1, 1, -0.1, 0.1); }, 0.2 / 2},
        {"rotated_box", [=](voro::voronoicell& c) { rotated_box(c, r, 2, 0.5, 1); }, 0.5 / 2},
    };
    for (const row& k : rows) {
        SCOPED_TRACE(k.name);
        voro::voronoicell cell;
        k.build(cell);
        EXPECT_NEAR(feret::anisotropy(feret::minkowski_surface_tensor(cell)), k.beta, 1e-12);
    }
}

TEST(Anisotropy, OfTensorsWithKnownEigenvalues) {
    const mat3 r = rotation({0.3, 1, -0.8}, 2.2);
    const struct {
        std::string name;
        std::array<double, 6> tensor;
        double beta;
    } rows[] = {
        {"isotropic", {3, 3, 3, 0, 0, 0}, 1},
        {"diagonal", {1, 4, 2, 0, 0, 0}, 0.25},
        // eigenvalues 1, 3 and 5
        {"one_coupling", {2, 2, 5, 1, 0, 0}, 0.2},
        {"full", rotate_diagonal(r, {0.5, 7, 2}), 0.5 / 7},
        {"nearly_isotropic", rotate_diagonal(r, {1, 1, 1 + 1e-9}), 1 / (1 + 1e-9)},
        {"nearly_equal_pair", rotate_diagonal(r, {2, 2 + 1e-10, 8}), 0.25},
        // squares of these entries underflow / overflow
        {"tiny_scale", rotate_diagonal(r, {1e-200, 3e-200, 2e-200}), 1.0 / 3},
        {"huge_scale", rotate_diagonal(r, {6e200, 3e200, 2e200}), 1.0 / 3},
        {"rank_one", rotate_diagonal(r, {0, 0, 4}), 0},
        {"zero", {0, 0, 0, 0, 0, 0}, 0},
        {"negative_definite", {-1, -2, -3, 0, 0, 0}, 0},
    };
    for (const auto& k : rows) {
        SCOPED_TRACE(k.name);
        EXPECT_NEAR(feret::anisotropy(k.tensor), k.beta, 1e-12);
    }
    EXPECT_TRUE(std::isnan(feret::anisotropy({1, 1, 1, std::nan(""), 0, 0})));
    EXPECT_TRUE(std::isnan(feret::anisotropy({HUGE_VAL, 1, 1, 0, 0, 0})));
}

// ---------------------------------------------------------------------------
// Voronoi index.

TEST(VoronoiIndex, CountsFacesByEdgeNumber) {
    const struct {
        std::string name;
        std::function<void(voro::voronoicell&)> build;
        std::array<int, 8> index;
    } rows[] = {
        {"cube", [](voro::voronoicell& c) { c.init(-1, 1, -1, 1, -1, 1); }, {0, 6}},
        // The corner (1,1,1) cut off: a new triangle, and the three squares
        // that met at the corner become pentagons.
        {"cube_corner_cut", [](voro::voronoicell& c) { corner_cut_cube(c, 0.2); }, {1, 3, 3}},
        // The edge x = y = 1 cut off: a new quadrilateral; the faces x = 1 and
        // y = 1 stay quadrilaterals, z = +-1 become pentagons.
        {"cube_edge_cut",
         [](voro::voronoicell& c) {
             c.init(-1, 1, -1, 1, -1, 1);
             const double k = 1 / std::sqrt(2.0);
             cut(c, {k, k, 0}, 1.2);
         },
         {0, 5, 2}},
        {"tetrahedron",
         [](voro::voronoicell& c) { c.init_tetrahedron(1, 1, 1, -1, -1, 1, -1, 1, -1, 1, -1, -1); },
         {4}},
        {"octahedron", [](voro::voronoicell& c) { c.init_octahedron(1); }, {8}},
        {"hexagonal_prism", [](voro::voronoicell& c) { prism(c, 6); }, {0, 6, 0, 2}},
        {"decagonal_prism", [](voro::voronoicell& c) { prism(c, 10); }, {0, 10, 0, 0, 0, 0, 0, 2}},
        // 11-gons lie beyond the last slot and are left out.
        {"hendecagonal_prism", [](voro::voronoicell& c) { prism(c, 11); }, {0, 11}},
    };
    for (const auto& k : rows) {
        SCOPED_TRACE(k.name);
        voro::voronoicell cell;
        k.build(cell);
        EXPECT_EQ(feret::voronoi_index(cell), k.index);
    }
}

// ---------------------------------------------------------------------------
// Cells with vanishing faces, and repeatability.

// A plane that only just clips a corner of the cube leaves a face far
// smaller than the cell (or, below the library's tolerance, none at all).
// Whatever the library keeps, every measure must stay that of the cube.
TEST(DegenerateFaces, BarelyClippedCornerLeavesTheCubeMeasures) {
    const double kDepths[] = {1e-6, 1e-9, 1e-11, 4e-12, 1e-13};
    for (double depth : kDepths) {
        SCOPED_TRACE(depth);
        voro::voronoicell cell;
        corner_cut_cube(cell, depth);
        const double slack = 10 * depth;
        EXPECT_NEAR(feret::mean_width(cell), 3, slack);
        EXPECT_NEAR(feret::min_width(cell), 2, slack);
        EXPECT_NEAR(feret::max_width(cell), 2 * std::sqrt(3.0), slack);
        const std::array<double, 6> w = feret::minkowski_surface_tensor(cell);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(w[i], 8.0 / 3, slack);
        for (int i = 3; i < 6; ++i) EXPECT_NEAR(w[i], 0, slack);
        EXPECT_NEAR(feret::anisotropy(w), 1, slack);
    }
}

TEST(Repeatability, SameBitsOnEveryCallAndCellUntouched) {
    for (const random_cell_recipe& recipe : kRandomCells) {
        SCOPED_TRACE(recipe.name);
        voro::voronoicell cell;
        random_cell(cell, recipe);
        std::vector<int> faces_before;
        cell.face_vertices(faces_before);
        std::vector<double> vertices_before;
        cell.vertices(vertices_before);

        auto measure = [&cell] {
            const std::array<double, 6> w = feret::minkowski_surface_tensor(cell);
            return std::array<double, 10>{feret::mean_width(cell),
                                          feret::min_width(cell),
                                          feret::max_width(cell),
                                          w[0],
                                          w[1],
                                          w[2],
                                          w[3],
                                          w[4],
                                          w[5],
                                          feret::anisotropy(w)};
        };
        const std::array<double, 10> first = measure();
        const std::array<int, 8> index = feret::voronoi_index(cell);
        const std::array<double, 10> second = measure();
        for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], second[i]) << i;
        EXPECT_EQ(feret::voronoi_index(cell), index);

        std::vector<int> faces_after;
        cell.face_vertices(faces_after);
        std::vector<double> vertices_after;
        cell.vertices(vertices_after);
        EXPECT_EQ(faces_before, faces_after);
        EXPECT_EQ(vertices_before, vertices_after);
    }
}

}  // namespace

// ---- The faces' self-check (check_faces).

namespace {

struct faces_case {
    const char* name;
    std::vector<std::vector<std::pair<int, double>>> rows;  // per row: (neighbour row, area)
    const char* fault;                                      // nullptr: the faces match
};

TEST(FacesCheck, FacesSeenAlikeFromBothSidesPassAndOthersAreNamed) {
    const faces_case cases[] = {
        {"one face, both sides", {{{1, 1.0}}, {{0, 1.0 + 1e-13}}}, nullptr},
        {"areas differ", {{{1, 1.0}}, {{0, 1.5}}}, "ID 11 has a face of area 1 with ID 12, seen from there as 1.5"},
        {"one side only", {{{1, 1.0}}, {}}, "ID 11 has a face of area 1 with ID 12, which has no such face with it"},
        {"the other side only", {{}, {{0, 2.0}}}, "ID 12 has a face of area 2 with ID 11, which has no such face"},
        {"a vanishing face on one side", {{{1, 1.0}, {1, 1e-12}}, {{0, 1.0}}}, nullptr},
        // A face just above the tolerance on one side and just below it on the other.
        {"a face across the tolerance", {{{1, 1.0}, {1, 1.02e-9}}, {{0, 1.0}, {0, 0.99e-9}}}, nullptr},
        {"a face above it on one side only", {{{1, 1.0}, {1, 2.5e-9}}, {{0, 1.0}}},
         "ID 11 has a face of area 2.5e-09 with ID 12, which has no such face with it"},
        {"two faces with one particle", {{{1, 1.0}, {1, 3.0}}, {{0, 3.0}, {0, 1.0}}}, nullptr},
        {"its own images, in pairs", {{{0, 0.5}, {0, 0.5}}, {}}, nullptr},
        {"its own image, once", {{{0, 0.5}}, {}}, "ID 11 has a face of area 0.5 with ID 11, which has no face"},
    };
    for (const faces_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<feret::cell_face> faces;
        std::vector<std::size_t> start{0};
        for (const auto& row : c.rows) {
            for (const auto& [neighbour, area] : row) {
                feret::cell_face f;
                f.neighbour = neighbour;
                f.area = area;
                faces.push_back(f);
            }
            start.push_back(faces.size());
        }
        const std::vector<std::uint32_t> order{0, 1};
        const auto check = [&] {
            feret::check_faces(faces, start, order, 1e-9, [](std::size_t row) { return static_cast<long long>(row) + 11; });
        };
        if (!c.fault) {
            EXPECT_NO_THROW(check());
            continue;
        }
        try {
            check();
            ADD_FAILURE() << "no fault";
        } catch (const feret::check_failure& e) {
            EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
        }
    }
}

}  // namespace
