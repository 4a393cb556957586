// The Minkowski tensors and structure metrics of a cell: closed forms of
// boxes, regular polytopes and lattice cells, how they move with a rotated
// or shifted cell, the Wigner symbols, and the columns' units.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "feret/cell_geometry.hh"
#include "feret/cells.hh"
#include "feret/measure.hh"
#include "support.hh"

using namespace feret;

namespace {

const double pi = std::acos(-1.0);
using vec = std::array<double, 3>;
using tensor = std::array<double, 6>;  // xx yy zz xy xz yz

// Index of (i, j) in a tensor.
std::size_t pair_of(int i, int j) {
    if (i == j) return static_cast<std::size_t>(i);
    return i + j == 1 ? 3 : i + j == 2 ? 4 : 5;
}

std::vector<std::pair<std::string, const double*>> every_value(const minkowski_set& t) {
    return {{"w000", &t.w000}, {"w100", &t.w100}, {"w200", &t.w200}, {"w300", &t.w300}};
}

void expect_near_tensor(const tensor& got, const tensor& want, double tolerance, const std::string& what) {
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(got[k], want[k], tolerance) << what << " entry " << k;
}
void expect_near_vector(const vec& got, const vec& want, double tolerance, const std::string& what) {
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tolerance) << what << " entry " << k;
}

// ---------------------------------------------------------------------------
// An axis-aligned box [lo, hi] about the centre: every tensor from the
// one-dimensional moments m_k(a) = int x^k over [lo_a, hi_a], summed over its
// faces, edges and corners one by one.

struct box_forms {
    minkowski_set t;
};

box_forms box_closed_forms(const vec& lo, const vec& hi) {
    const auto m = [&](int k, int a) { return (std::pow(hi[a], k + 1) - std::pow(lo[a], k + 1)) / (k + 1); };
    minkowski_set t;
    // Volume: products of moments.
    t.w000 = m(0, 0) * m(0, 1) * m(0, 2);
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        t.w010[i] = m(1, i) * m(0, j) * m(0, k);
        t.w020[pair_of(i, i)] = m(2, i) * m(0, j) * m(0, k);
        t.w020[pair_of(j, k)] = m(0, i) * m(1, j) * m(1, k);
    }
    // Faces: two across each axis i, at x_i = c.
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        for (double c : {lo[i], hi[i]}) {
            const double area = m(0, j) * m(0, k);
            t.w100 += area / 3;
            t.w102[pair_of(i, i)] += area / 3;
            t.w110[i] += c * area / 3;
            t.w110[j] += m(1, j) * m(0, k) / 3;
            t.w110[k] += m(0, j) * m(1, k) / 3;
            t.w120[pair_of(i, i)] += c * c * area / 3;
            t.w120[pair_of(j, j)] += m(2, j) * m(0, k) / 3;
            t.w120[pair_of(k, k)] += m(0, j) * m(2, k) / 3;
            t.w120[pair_of(i, j)] += c * m(1, j) * m(0, k) / 3;
            t.w120[pair_of(i, k)] += c * m(0, j) * m(1, k) / 3;
            t.w120[pair_of(j, k)] += m(1, j) * m(1, k) / 3;
        }
    }
    // Edges along axis i at (x_j, x_k), their faces' normals at right angles.
    const double alpha = pi / 2;
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        for (double xj : {lo[j], hi[j]})
            for (double xk : {lo[k], hi[k]}) {
                const double w = alpha / 6;
                t.w200 += w * m(0, i);
                t.w210[i] += w * m(1, i);
                t.w210[j] += w * xj * m(0, i);
                t.w210[k] += w * xk * m(0, i);
                t.w220[pair_of(i, i)] += w * m(2, i);
                t.w220[pair_of(j, j)] += w * xj * xj * m(0, i);
                t.w220[pair_of(k, k)] += w * xk * xk * m(0, i);
                t.w220[pair_of(i, j)] += w * xj * m(1, i);
                t.w220[pair_of(i, k)] += w * xk * m(1, i);
                t.w220[pair_of(j, k)] += w * xj * xk * m(0, i);
                // The two normals' bisector and its cross with the edge both
                // lie in the (j, k) plane, at 45 degrees: the sum of the two
                // outer products is the unit tensor of that plane, times
                // (alpha + sin) / 2 + (alpha - sin) / 2 = alpha.
                t.w202[pair_of(j, j)] += m(0, i) * alpha / 12;
                t.w202[pair_of(k, k)] += m(0, i) * alpha / 12;
            }
    }
    // Corners: a right angle each, kappa = pi / 2.
    for (double x : {lo[0], hi[0]})
        for (double y : {lo[1], hi[1]})
            for (double z : {lo[2], hi[2]}) {
                const double w = (pi / 2) / 3;
                const vec p{x, y, z};
                t.w300 += w;
                for (int a = 0; a < 3; ++a) {
                    t.w310[a] += w * p[a];
                    for (int b = a; b < 3; ++b) t.w320[pair_of(a, b)] += w * p[a] * p[b];
                }
            }
    return {t};
}

void expect_all_near(const minkowski_set& got, const minkowski_set& want, double tolerance) {
    const auto a = every_value(got), b = every_value(want);
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(*a[k].second, *b[k].second, tolerance) << a[k].first;
    expect_near_vector(got.w010, want.w010, tolerance, "w010");
    expect_near_vector(got.w110, want.w110, tolerance, "w110");
    expect_near_vector(got.w210, want.w210, tolerance, "w210");
    expect_near_vector(got.w310, want.w310, tolerance, "w310");
    expect_near_tensor(got.w020, want.w020, tolerance, "w020");
    expect_near_tensor(got.w120, want.w120, tolerance, "w120");
    expect_near_tensor(got.w220, want.w220, tolerance, "w220");
    expect_near_tensor(got.w320, want.w320, tolerance, "w320");
    expect_near_tensor(got.w102, want.w102, tolerance, "w102");
    expect_near_tensor(got.w202, want.w202, tolerance, "w202");
}

constexpr unsigned every_part =
    minkowski_part::volume | minkowski_part::faces | minkowski_part::edges | minkowski_part::vertices;

TEST(MinkowskiTensors, OfBoxesMatchTheirClosedForms) {
    struct row {
        const char* name;
        vec lo, hi;
    };
    const row boxes[] = {
        {"unit cube about its centre", {-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}},
        {"box a x b x c about its centre", {-0.35, -0.6, -1.05}, {0.35, 0.6, 1.05}},
        {"box off its centre", {-0.1, -0.8, -0.3}, {1.9, 0.2, 0.5}},
    };
    for (const row& b : boxes) {
        SCOPED_TRACE(b.name);
        voro::voronoicell cell;
        cell.init(b.lo[0], b.hi[0], b.lo[1], b.hi[1], b.lo[2], b.hi[2]);
        const minkowski_set got = minkowski_tensors(cell, every_part);
        expect_all_near(got, box_closed_forms(b.lo, b.hi).t, 1e-13);
        // The surface tensor is the minkowski column's, bit for bit.
        const tensor w = minkowski_surface_tensor(cell);
        EXPECT_EQ(std::memcmp(w.data(), got.w102.data(), sizeof w), 0);
    }
    // A part not asked for stays 0.
    voro::voronoicell cell;
    cell.init(-1, 1, -1, 1, -1, 1);
    const minkowski_set edges = minkowski_tensors(cell, minkowski_part::edges);
    EXPECT_EQ(edges.w000, 0);
    EXPECT_EQ(edges.w100, 0);
    EXPECT_EQ(edges.w300, 0);
    EXPECT_NEAR(edges.w200, 12 * 2 * (pi / 2) / 6, 1e-14);
}

// Regular polytopes: the scalars in closed form, the vectors zero and every
// tensor isotropic by symmetry, with its own closed form.
TEST(MinkowskiTensors, OfRegularPolytopesMatchTheirClosedForms) {
    struct row {
        const char* name;
        std::function<void(voro::voronoicell&)> build;
        double volume, area, edges_length, alpha;  // alpha: the angle between two faces' normals
        double w020, w320;                         // their tensors' diagonal
        double w120, w220;
    };
    // Tetrahedron (+-1, +-1, +-1) with an even number of minus signs: edge
    // s = 2 sqrt 2, volume 8/3, faces of area 2 sqrt 3, sum v v^T = 4 I,
    // kappa = pi at each corner. Triangle and segment moments (A / 12 (sum
    // v v^T + s s^T), L (a a^T + b b^T) / 3 + L (a b^T + b a^T) / 6) summed
    // over the faces and edges give the diagonals below.
    const double s = 2 * std::sqrt(2.0), tet_alpha = std::acos(-1.0 / 3);
    const double l = 0.8, oct_alpha = std::acos(1.0 / 3);
    const row cases[] = {
        {"tetrahedron",
         [](voro::voronoicell& c) { c.init_tetrahedron(1, 1, 1, -1, -1, 1, -1, 1, -1, 1, -1, -1); }, 8.0 / 3,
         8 * std::sqrt(3.0), 6 * s, tet_alpha, 8.0 / 15, 4 * pi / 3, 8 * std::sqrt(3.0) / 9,
         5.0 / 9 * tet_alpha * s},
        // Octahedron with corners at +-l on the axes: eight tetrahedra (0, l e_x,
        // l e_y, l e_z) give int x^2 dV = 2 l^5 / 15; kappa = 2 pi / 3 at each of
        // its six corners. A face (l e_x, l e_y, l e_z) of area sqrt 3 l^2 / 2
        // has int x^2 dA = A / 12 (l^2 + l^2) = A l^2 / 6; an edge (l e_x, l e_y)
        // of length l sqrt 2 has int x^2 dl = L l^2 / 3, and eight edges of the
        // twelve end on the x axis.
        {"octahedron", [=](voro::voronoicell& c) { c.init_octahedron(l); }, 4.0 / 3 * l * l * l,
         4 * std::sqrt(3.0) * l * l, 12 * l * std::sqrt(2.0), oct_alpha, 2 * std::pow(l, 5) / 15,
         (2 * pi / 3) * 2 * l * l / 3, 8 * (std::sqrt(3.0) / 2 * l * l) * l * l / 6 / 3,
         oct_alpha / 6 * 8 * (l * std::sqrt(2.0)) * l * l / 3},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        voro::voronoicell cell;
        c.build(cell);
        const minkowski_set t = minkowski_tensors(cell, every_part);
        EXPECT_NEAR(t.w000, c.volume, 1e-13);
        EXPECT_NEAR(t.w100, c.area / 3, 1e-13);
        EXPECT_NEAR(t.w200, c.edges_length * c.alpha / 6, 1e-13);
        EXPECT_NEAR(t.w300, 4 * pi / 3, 1e-13);
        for (const vec* v : {&t.w010, &t.w110, &t.w210, &t.w310}) expect_near_vector(*v, {0, 0, 0}, 1e-13, "vector");
        const auto iso = [](double d) { return tensor{d, d, d, 0, 0, 0}; };
        expect_near_tensor(t.w020, iso(c.w020), 1e-13, "w020");
        expect_near_tensor(t.w120, iso(c.w120), 1e-13, "w120");
        expect_near_tensor(t.w220, iso(c.w220), 1e-13, "w220");
        expect_near_tensor(t.w320, iso(c.w320), 1e-13, "w320");
        expect_near_tensor(t.w102, iso(c.area / 9), 1e-13, "w102");
        expect_near_tensor(t.w202, iso(c.edges_length * c.alpha / 18), 1e-13, "w202");
    }
}

// ---------------------------------------------------------------------------
// A random convex cell and the same cell turned by R or shifted by d (built
// from the same planes, turned or shifted).

using mat3 = std::array<vec, 3>;

mat3 rotation(vec axis, double angle) {
    const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    for (double& a : axis) a /= n;
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    const double x = axis[0], y = axis[1], z = axis[2];
    return {{{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
             {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
             {t * x * z - s * y, t * y * z + s * x, t * z * z + c}}};
}

vec apply(const mat3& r, const vec& v) {
    return {r[0][0] * v[0] + r[0][1] * v[1] + r[0][2] * v[2], r[1][0] * v[0] + r[1][1] * v[1] + r[1][2] * v[2],
            r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2]};
}

tensor rotate(const mat3& r, const tensor& t) {
    double m[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = t[pair_of(i, j)];
    tensor out{};
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
            double sum = 0;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) sum += r[i][a] * m[a][b] * r[j][b];
            out[pair_of(i, j)] = sum;
        }
    return out;
}

struct plane {
    vec normal;
    double distance;
};

std::vector<plane> random_planes(unsigned seed, int count) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    std::uniform_real_distribution<double> d(0.5, 1.0);
    std::vector<plane> planes;
    for (int k = 0; k < count; ++k) {
        vec u{g(rng), g(rng), g(rng)};
        const double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (double& a : u) a /= n;
        planes.push_back({u, d(rng)});
    }
    // Bounded whatever the random ones: the six faces of a cube.
    for (int a = 0; a < 3; ++a)
        for (double sign : {-1.0, 1.0}) {
            vec u{0, 0, 0};
            u[a] = sign;
            planes.push_back({u, 1.1});
        }
    return planes;
}

// The cell {p : p.u <= d} of the planes, turned by r and shifted by `shift`.
void build(voro::voronoicell& cell, const std::vector<plane>& planes, const mat3& r, const vec& shift) {
    cell.init(-8, 8, -8, 8, -8, 8);
    for (const plane& p : planes) {
        const vec u = apply(r, p.normal);
        const double d = p.distance + u[0] * shift[0] + u[1] * shift[1] + u[2] * shift[2];
        ASSERT_TRUE(cell.plane(2 * d * u[0], 2 * d * u[1], 2 * d * u[2], 4 * d * d));
    }
}

const mat3 identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

TEST(MinkowskiTensors, TurnWithTheCellAndMoveByTheTranslationLaw) {
    for (unsigned seed : {3u, 4u, 5u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::vector<plane> planes = random_planes(seed, 30);
        voro::voronoicell plain, turned, shifted;
        const mat3 r = rotation({1, -2, 0.5}, 0.9);
        const vec d{0.13, -0.07, 0.21};
        build(plain, planes, identity, {0, 0, 0});
        build(turned, planes, r, {0, 0, 0});
        build(shifted, planes, identity, d);
        const minkowski_set a = minkowski_tensors(plain, every_part);
        const minkowski_set b = minkowski_tensors(turned, every_part);
        const minkowski_set c = minkowski_tensors(shifted, every_part);
        constexpr double tolerance = 1e-12;
        // Scalars: unchanged by either; Gauss-Bonnet gives w300.
        const auto sa = every_value(a), sb = every_value(b), sc = every_value(c);
        for (std::size_t k = 0; k < sa.size(); ++k) {
            EXPECT_NEAR(*sb[k].second, *sa[k].second, tolerance) << sa[k].first;
            EXPECT_NEAR(*sc[k].second, *sa[k].second, tolerance) << sa[k].first;
        }
        EXPECT_NEAR(a.w300, 4 * pi / 3, tolerance);
        EXPECT_NEAR(a.w000, plain.volume(), tolerance);
        EXPECT_NEAR(3 * a.w100, plain.surface_area(), tolerance);
        // Rotated: vectors R v, tensors R T R^T.
        const std::pair<const vec*, const vec*> vectors[] = {
            {&a.w010, &b.w010}, {&a.w110, &b.w110}, {&a.w210, &b.w210}, {&a.w310, &b.w310}};
        for (const auto& v : vectors) expect_near_vector(*v.second, apply(r, *v.first), tolerance, "vector");
        const std::pair<const tensor*, const tensor*> tensors[] = {{&a.w020, &b.w020}, {&a.w120, &b.w120},
                                                                   {&a.w220, &b.w220}, {&a.w320, &b.w320},
                                                                   {&a.w102, &b.w102}, {&a.w202, &b.w202}};
        for (const auto& t : tensors) expect_near_tensor(*t.second, rotate(r, *t.first), tolerance, "tensor");
        // Shifted by d: w_n1 + d w_n0, w_n2 + d w_n1^T + w_n1 d^T + d d^T w_n0;
        // the normal tensors do not move.
        const struct {
            double scalar;
            const vec *v, *moved_v;
            const tensor *t, *moved_t;
        } orders[] = {{a.w000, &a.w010, &c.w010, &a.w020, &c.w020},
                      {a.w100, &a.w110, &c.w110, &a.w120, &c.w120},
                      {a.w200, &a.w210, &c.w210, &a.w220, &c.w220},
                      {a.w300, &a.w310, &c.w310, &a.w320, &c.w320}};
        for (const auto& o : orders) {
            vec v{};
            tensor t{};
            for (int i = 0; i < 3; ++i) v[i] = (*o.v)[i] + d[i] * o.scalar;
            for (int i = 0; i < 3; ++i)
                for (int j = i; j < 3; ++j)
                    t[pair_of(i, j)] = (*o.t)[pair_of(i, j)] + d[i] * (*o.v)[j] + (*o.v)[i] * d[j] +
                                       d[i] * d[j] * o.scalar;
            expect_near_vector(*o.moved_v, v, tolerance, "shifted vector");
            expect_near_tensor(*o.moved_t, t, tolerance, "shifted tensor");
        }
        expect_near_tensor(c.w102, a.w102, tolerance, "w102");
        expect_near_tensor(c.w202, a.w202, tolerance, "w202");
        // Trace of a normal tensor: its scalar.
        EXPECT_NEAR(a.w202[0] + a.w202[1] + a.w202[2], a.w200, tolerance);
        EXPECT_NEAR(a.w102[0] + a.w102[1] + a.w102[2], a.w100, tolerance);

        // The structure metrics do not turn; q by the addition theorem
        // (sum_m |q_lm|^2 = (2l + 1) / 4 pi sum_fg w_f w_g P_l(n_f . n_g)).
        const std::vector<int> degrees{1, 2, 3, 4, 5, 6, 8, 12};
        std::vector<double> qa(degrees.size()), wa(degrees.size()), qb(degrees.size()), wb(degrees.size());
        structure_metrics(plain, degrees, qa.data(), wa.data());
        structure_metrics(turned, degrees, qb.data(), wb.data());
        std::vector<double> areas, normals;
        plain.face_areas(areas);
        plain.normals(normals);
        double total = 0;
        for (double x : areas) total += x;
        for (std::size_t k = 0; k < degrees.size(); ++k) {
            SCOPED_TRACE("l = " + std::to_string(degrees[k]));
            double sum = 0;
            for (std::size_t f = 0; f < areas.size(); ++f)
                for (std::size_t g = 0; g < areas.size(); ++g) {
                    const double cosine = normals[3 * f] * normals[3 * g] + normals[3 * f + 1] * normals[3 * g + 1] +
                                          normals[3 * f + 2] * normals[3 * g + 2];
                    sum += areas[f] * areas[g] * std::legendre(static_cast<unsigned>(degrees[k]), std::min(1.0, std::max(-1.0, cosine)));
                }
            EXPECT_NEAR(qa[k], std::sqrt(std::max(0.0, sum)) / total, 1e-12);
            EXPECT_NEAR(qb[k], qa[k], 1e-12);
            EXPECT_NEAR(wb[k], wa[k], 1e-10);
            if (degrees[k] % 2) EXPECT_EQ(wa[k], 0);
            else EXPECT_NE(wa[k], 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Structure metrics of lattice cells: the cube (simple cubic), the rhombic
// dodecahedron (FCC) and the truncated octahedron (BCC), each the cell of
// the origin among its lattice's neighbours, cut as the library cuts a
// container's cells.

void lattice_cell(voro::voronoicell& cell, const std::vector<vec>& neighbours) {
    cell.init(-3, 3, -3, 3, -3, 3);
    for (const vec& p : neighbours) ASSERT_TRUE(cell.plane(p[0], p[1], p[2]));
}

// The neighbours whose planes bound the origin's cell: sc, its six at
// distance 1; fcc (the face centres of cubes of side 2), its twelve at
// sqrt 2; bcc (cubes of side 1 and their centres), its eight at sqrt 3 / 2
// and six at 1.
std::vector<vec> lattice(const std::string& kind) {
    std::vector<vec> points;
    for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j)
            for (int k = -1; k <= 1; ++k) {
                const int squared = i * i + j * j + k * k;
                if ((kind != "fcc" && squared == 1) || (kind == "fcc" && squared == 2))
                    points.push_back({double(i), double(j), double(k)});
                if (kind == "bcc" && squared == 3) points.push_back({i / 2.0, j / 2.0, k / 2.0});
            }
    return points;
}

TEST(StructureMetrics, OfLatticeCellsMatchTheirClosedForms) {
    // q'_l of a cell with equal faces are the bond orders of its neighbours:
    // sqrt(7/12) and sqrt(1/8) for the cube's six; the twelve of FCC give
    // 0.19094 and 0.57452. BCC's truncated octahedron weighs its eight
    // hexagons (3 sqrt 3 / 2 a^2) against its six squares (a^2): q'_4 =
    // 0.224025, q'_6 = 0.566940, w'_4 = -0.159317, w'_6 = 0.013161 (from those
    // faces by scipy's spherical harmonics and sympy's Wigner symbols; the
    // 0.03637 and 0.51069 often quoted for BCC weigh the 14 neighbours equally).
    struct row {
        const char* name;
        int faces;
        double q4, q6, w4, w6;
    };
    const row cases[] = {
        {"sc", 6, std::sqrt(7.0 / 12), std::sqrt(1.0 / 8), 0.1593173731330811, 0.013160600730646928},
        {"fcc", 12, 0.1909406539564933, 0.5745242597140697, -0.1593173731330811, -0.013160600730646928},
        {"bcc", 14, 0.22402527490843413, 0.5669399634225047, -0.15931737313308106, 0.013160600730646925},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        voro::voronoicell cell;
        lattice_cell(cell, lattice(c.name));
        ASSERT_EQ(cell.number_of_faces(), c.faces);
        double q[2], w[2];
        structure_metrics(cell, {4, 6}, q, w);
        EXPECT_NEAR(q[0], c.q4, 1e-12);
        EXPECT_NEAR(q[1], c.q6, 1e-12);
        EXPECT_NEAR(w[0], c.w4, 1e-12);
        EXPECT_NEAR(w[1], c.w6, 1e-12);
        // A degree beyond the tables reads NaN, the others as before.
        double out_of_range[3], w_out[3];
        structure_metrics(cell, {0, 4, 13}, out_of_range, w_out);
        EXPECT_TRUE(std::isnan(out_of_range[0]) && std::isnan(out_of_range[2]) && std::isnan(w_out[2]));
        EXPECT_EQ(out_of_range[1], q[0]);
        // Only one of the two asked for; the other pointer may be null.
        double q6 = 0;
        structure_metrics(cell, {6}, &q6, nullptr);
        EXPECT_EQ(q6, q[1]);
    }
    // The cube's: as the issue quotes them, to four places.
    voro::voronoicell cube;
    cube.init(-1, 1, -1, 1, -1, 1);
    double q[2];
    structure_metrics(cube, {4, 6}, q, nullptr);
    EXPECT_NEAR(q[0], 0.7638, 5e-5);
    EXPECT_NEAR(q[1], 0.3536, 5e-5);
}

TEST(StructureMetrics, WignerSymbolsAreOrthonormalAndMatchKnownValues) {
    EXPECT_NEAR(wigner_3j(2, 0, 0, 0), -std::sqrt(2.0 / 35), 1e-15);
    EXPECT_NEAR(wigner_3j(4, 0, 0, 0), std::sqrt(18.0 / 1001), 1e-15);
    EXPECT_NEAR(std::fabs(wigner_3j(1, 1, -1, 0)), 1 / std::sqrt(6.0), 1e-15);
    EXPECT_EQ(wigner_3j(3, 1, 2, -3), -wigner_3j(3, 2, 1, -3));  // odd l: odd in two columns exchanged
    EXPECT_NEAR(wigner_3j(2, 2, -2, 0), std::sqrt(2.0 / 35), 1e-15);
    EXPECT_EQ(wigner_3j(4, 1, 1, 1), 0);  // m1 + m2 + m3 != 0
    EXPECT_EQ(wigner_3j(13, 0, 0, 0), 0);
    // sum over m1 (m2 = -m1 - m3) of the symbol squared is 1 / (2l + 1) for every m3.
    for (int l = 1; l <= max_structure_degree; ++l)
        for (int m3 = -l; m3 <= l; ++m3) {
            double sum = 0;
            for (int m1 = -l; m1 <= l; ++m1) {
                const double x = wigner_3j(l, m1, -m1 - m3, m3);
                sum += x * x;
            }
            EXPECT_NEAR(sum, 1.0 / (2 * l + 1), 1e-13) << "l " << l << " m3 " << m3;
        }
}

// ---------------------------------------------------------------------------
// The columns.

TEST(MinkowskiColumns, NamesWidthsAndUnits) {
    using p = cell_property;
    EXPECT_EQ(column_names(p::q, {4, 6, 12}), (std::vector<std::string>{"q4", "q6", "q12"}));
    EXPECT_EQ(column_names(p::w, {2}), (std::vector<std::string>{"w2"}));
    EXPECT_EQ(column_names(p::w210, {}), (std::vector<std::string>{"w210_x", "w210_y", "w210_z"}));
    EXPECT_EQ(column_names(p::w202, {})[5], "w202_yz");
    EXPECT_EQ(column_names(p::w020_eig, {}),
              (std::vector<std::string>{"w020_l1", "w020_l2", "w020_l3", "w020_beta"}));
    EXPECT_EQ(column_names(p::minkowski, {})[0], "w_xx");
    EXPECT_EQ(degrees_fault({4, 6}), "");
    for (const std::vector<int>& bad : {std::vector<int>{}, {0}, {13}, {4, 4}}) EXPECT_NE(degrees_fault(bad), "");
    const shape_columns layout({p::volume, p::q, p::w020_eig, p::w}, {2, 4, 6});
    EXPECT_EQ(layout.width(), 3u + 4 + 3);
    EXPECT_EQ(layout.offset(p::w020_eig), 3u);
    EXPECT_EQ(layout.offset(p::w), 7u);

    // Every column through measure(), of a packing and of the same packing
    // 16 times larger: the frame is scaled by a power of four, so the cells
    // are the same and each value is that of the small one times 16 to its
    // power of length, bit for bit.
    std::vector<p> every;
    for (std::size_t k = static_cast<std::size_t>(p::q); k < property_count; ++k) every.push_back(static_cast<p>(k));
    measure_options small;
    small.domain.lo[0] = small.domain.lo[1] = small.domain.lo[2] = 0;
    small.domain.hi[0] = small.domain.hi[1] = small.domain.hi[2] = 1;
    small.shape = shape_columns(every, {4, 6});
    small.extents = false;
    small.threads = 2;
    measure_options large = small;
    for (int a = 0; a < 3; ++a) large.domain.hi[a] = 16;
    particle_set a, b;
    for (const test_support::sphere& s : test_support::random_spheres(300, 8, 0.0, 1.0, 0.04)) {
        a.ids.push_back(static_cast<long long>(a.ids.size()) + 1);
        a.centres.insert(a.centres.end(), {s.x, s.y, s.z});
        a.radii.push_back(s.r);
    }
    b = a;
    for (double& x : b.centres) x *= 16;
    for (double& x : b.radii) x *= 16;
    const measurements ma = measure(a, {}, small), mb = measure(b, {}, large);
    ASSERT_EQ(ma.shape_width, mb.shape_width);
    for (p column : every) {
        const std::vector<std::string> names = column_names(column, {4, 6});
        // The power of length of each value: its name's digits say it (w<a><b><c>: 3 - a + b).
        for (std::size_t k = 0; k < names.size(); ++k) {
            const std::string& n = names[k];
            int power = 0;
            if (n[0] == 'w' && n.size() >= 4 && std::isdigit(static_cast<unsigned char>(n[3])))
                power = (n.find("_beta") != std::string::npos) ? 0 : 3 - (n[1] - '0') + (n[2] - '0');
            const std::size_t at = small.shape.offset(column) + k;
            int differ = 0;
            for (std::size_t r = 0; r < a.ids.size(); ++r) {
                const double x = ma.shape[r * ma.shape_width + at], y = mb.shape[r * mb.shape_width + at];
                differ += std::ldexp(x, 4 * power) != y;
            }
            EXPECT_EQ(differ, 0) << n << " scaled by 16^" << power;
        }
    }
    // Any number of threads: the same bits.
    measure_options one = small;
    one.threads = 1;
    const measurements single = measure(a, {}, one);
    EXPECT_EQ(single.shape, ma.shape);
    // The small-face thresholds leave faces out of the network and the
    // counts, never out of the tensors and the structure metrics.
    measure_options thresholded = small;
    thresholded.thresholds = {1e-4, 0.02, 1e-3};
    EXPECT_EQ(measure(a, {}, thresholded).shape, ma.shape);
    measure_options counted = small, counted_thresholded = thresholded;
    counted.shape = counted_thresholded.shape = shape_columns({p::faces}, {});
    EXPECT_NE(measure(a, {}, counted).shape, measure(a, {}, counted_thresholded).shape) << "no face was left out";
    // w000 is the volume column's number, w102 and w102_beta minkowski's and beta's.
    const shape_columns both({p::w000, p::w102, p::w102_eig, p::minkowski, p::beta}, {});
    measure_options o = small;
    o.shape = both;
    const measurements m = measure(a, {}, o);
    for (std::size_t r = 0; r < a.ids.size(); ++r) {
        const double* row = &m.shape[r * m.shape_width];
        EXPECT_EQ(row[0], m.volume[r]);
        EXPECT_EQ(std::memcmp(row + 1, row + 11, 6 * sizeof(double)), 0);
        EXPECT_EQ(row[10], row[17]);
        EXPECT_LE(row[7], row[8]);
        EXPECT_LE(row[8], row[9]);
    }
}

}  // namespace
