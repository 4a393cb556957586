// Cells near a tie between planes: the exact cell is the library's where the
// library is right, and lattices moved by a hair, where the library leaves
// pieces of cells behind, pass every self-check with the same bytes on any
// number of threads.

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/exact_cell.hh"
#include "feret/measure.hh"

using namespace feret;

namespace {

enum class walls { none, all, some };

box box_of(double side, walls w) {
    box b;
    for (int a = 0; a < 3; ++a) {
        b.hi[a] = side;
        b.periodic[a] = w == walls::none || (w == walls::some && a != 1);
    }
    return b;
}

// k^3 lattice cells of side 1 (simple cubic, body-centred or face-centred),
// every centre moved by up to `jitter` along each axis.
particle_set lattice(const std::string& kind, int k, double jitter, unsigned seed) {
    std::vector<std::array<double, 3>> basis = {{0, 0, 0}};
    double radius = 0.5;
    if (kind == "bcc") {
        basis.push_back({0.5, 0.5, 0.5});
        radius = 0.433;
    } else if (kind == "fcc") {
        basis = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
        radius = 0.3535;
    }
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> move(-jitter, jitter);
    particle_set p;
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j)
            for (int l = 0; l < k; ++l)
                for (const auto& b : basis) {
                    p.ids.push_back(static_cast<long long>(p.ids.size()) + 1);
                    const double at[3] = {i + b[0] + 0.25, j + b[1] + 0.25, l + b[2] + 0.25};
                    for (double c : at) p.centres.push_back(c + move(gen));
                    p.radii.push_back(radius);
                }
    return p;
}

shape_columns with_neighbours() {
    return shape_columns({cell_property::area, cell_property::faces, cell_property::neighbours, cell_property::index},
                         {});
}

}  // namespace

TEST(exact_cell_test, exact_cells_are_the_library_cells_away_from_ties) {
    // A random polydisperse packing in each kind of box: the exact cell has
    // the library's vertices, faces, neighbours and volume, to rounding.
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> at(0, 1.5), radius(0.02, 0.12);
    const std::size_t n = 300;
    std::vector<double> centres, radii;
    for (std::size_t r = 0; r < n; ++r) {
        for (int a = 0; a < 3; ++a) centres.push_back(at(gen));
        radii.push_back(radius(gen));
    }
    for (const walls w : {walls::none, walls::all, walls::some}) {
        for (const bool clipped : {false, true}) {
            if (clipped && w != walls::all) continue;
            SCOPED_TRACE(std::to_string(static_cast<int>(w)) + (clipped ? " clipped" : ""));
            tessellation t(box_of(1.5, w), n, centres.data(), radii.data());
            if (clipped) {
                box region = box_of(1.5, walls::all);
                for (int a = 0; a < 3; ++a) region.lo[a] = 0.2, region.hi[a] = 1.2;
                t.clip(region);
            }
            const std::vector<bounding_plane> planes = t.wall_planes();
            int compared = 0;
            t.for_each_block(
                [&](const block_view& b, int) {
                    for (int s = 0; s < b.size(); ++s) {
                        const point c = b.centre(s);
                        // A centre outside the clip region: its cell is left to the library.
                        if (clipped && std::max({c.x, c.y, c.z}) >= 1.2) continue;
                        if (clipped && std::min({c.x, c.y, c.z}) <= 0.2) continue;
                        voro::voronoicell_neighbor library, exact;
                        const bool full = t.container().compute_cell(library, b.index(), s);
                        const bool exact_full = detail::exact_cell(exact, t.container(), b.index(), s, planes);
                        ASSERT_EQ(full, exact_full) << "row " << b.row(s);
                        if (!full) continue;
                        ++compared;
                        ASSERT_EQ(library.p, exact.p) << "row " << b.row(s);
                        EXPECT_NEAR(library.volume(), exact.volume(), 1e-13);
                        EXPECT_NEAR(library.surface_area(), exact.surface_area(), 1e-12);
                        std::vector<int> a, e;
                        std::vector<double> area_a, area_e;
                        library.neighbors(a);
                        exact.neighbors(e);
                        library.face_areas(area_a);
                        exact.face_areas(area_e);
                        // Face by face, in order of neighbour (a particle's faces are one a neighbour here).
                        std::vector<std::pair<int, double>> fa, fe;
                        for (std::size_t f = 0; f < a.size(); ++f) fa.push_back({a[f], area_a[f]});
                        for (std::size_t f = 0; f < e.size(); ++f) fe.push_back({e[f], area_e[f]});
                        std::sort(fa.begin(), fa.end());
                        std::sort(fe.begin(), fe.end());
                        ASSERT_EQ(fa.size(), fe.size());
                        for (std::size_t f = 0; f < fa.size(); ++f) {
                            EXPECT_EQ(fa[f].first, fe[f].first);
                            EXPECT_NEAR(fa[f].second, fe[f].second, 1e-12);
                        }
                        double cx, cy, cz, ex, ey, ez;
                        library.centroid(cx, cy, cz);
                        exact.centroid(ex, ey, ez);
                        EXPECT_NEAR(cx, ex, 1e-13);
                        EXPECT_NEAR(cy, ey, 1e-13);
                        EXPECT_NEAR(cz, ez, 1e-13);
                        // The cell as the measuring kernels walk it: its faces' vertices go round each face.
                        std::vector<int> orders;
                        exact.face_orders(orders);
                        for (int o : orders) EXPECT_GE(o, 3);
                    }
                },
                nullptr, 1);
            EXPECT_GT(compared, clipped ? 60 : 200);
        }
    }
}

TEST(exact_cell_test, moved_lattices_pass_the_self_checks) {
    // The library alone leaves a piece of a neighbour's cell in some cell of
    // most of these (the volumes add up to 0.3 % too much), or a face on one
    // side only; every one is measured, its faces matched from both sides
    // and its volumes adding up to the box.
    struct lattice_case {
        const char* kind;
        int k;
        walls w;
        double jitter;
        unsigned first_seed;
    };
    // The body-centred 3^3 cases from seed 5 on: the library skips a cut in
    // an intermediate cell, and its final cell (22 vertices instead of 24,
    // 11 % too large) shows no short edge and no vertex of more edges.
    const lattice_case cases[] = {
        {"sc", 6, walls::none, 1e-10, 1},  {"sc", 6, walls::all, 1e-10, 1},   {"sc", 6, walls::some, 1e-10, 1},
        {"sc", 6, walls::none, 1e-9, 1},   {"sc", 6, walls::none, 3e-9, 1},   {"sc", 6, walls::all, 3e-9, 1},
        {"sc", 6, walls::none, 1e-8, 1},   {"sc", 6, walls::some, 1e-7, 1},   {"sc", 6, walls::none, 1e-13, 1},
        {"bcc", 4, walls::none, 1e-10, 1}, {"bcc", 4, walls::all, 1e-9, 1},   {"bcc", 4, walls::some, 1e-8, 1},
        {"bcc", 3, walls::none, 1e-11, 5}, {"bcc", 3, walls::none, 1e-10, 15}, {"bcc", 3, walls::some, 1e-11, 5},
        {"fcc", 4, walls::none, 1e-10, 1}, {"fcc", 4, walls::all, 3e-9, 1},   {"fcc", 4, walls::some, 1e-8, 1},
    };
    for (const lattice_case& c : cases) {
        for (unsigned seed = c.first_seed; seed < c.first_seed + 4; ++seed) {
            SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(static_cast<int>(c.w)) + " " +
                         std::to_string(c.jitter) + " seed " + std::to_string(seed));
            const particle_set p = lattice(c.kind, c.k, c.jitter, seed);
            measure_options o;
            o.domain = box_of(c.k, c.w);
            o.extents = false;
            o.shape = with_neighbours();
            o.faces = true;
            measurements m;
            ASSERT_NO_THROW(m = measure(p, {}, o));
            double volume = 0;
            for (double v : m.volume) volume += v;
            EXPECT_NEAR(volume, o.domain.volume(), 1e-9 * o.domain.volume());
            EXPECT_EQ(m.empty, 0);
        }
    }
}

TEST(exact_cell_test, threads_give_the_same_bits_on_a_moved_lattice) {
    // Enough particles for several workers; the exact cells come out the same on each.
    const particle_set p = lattice("sc", 16, 1e-10, 9);
    measure_options o;
    o.domain = box_of(16, walls::some);
    o.shape = shape_columns({cell_property::area, cell_property::neighbours, cell_property::centroid,
                             cell_property::mean_width},
                            {});
    o.faces = true;
    o.slices = 6;
    const std::vector<point> up(p.ids.size(), point{0, 0, 1});
    o.threads = 1;
    const measurements one = measure(p, up, o);
    o.threads = 4;
    const measurements four = measure(p, up, o);
    EXPECT_EQ(one.volume, four.volume);
    EXPECT_EQ(one.profile, four.profile);
    EXPECT_EQ(one.lower, four.lower);
    EXPECT_EQ(one.shape, four.shape);
    ASSERT_EQ(one.faces.size(), four.faces.size());
    for (std::size_t f = 0; f < one.faces.size(); ++f) {
        EXPECT_EQ(one.faces[f].neighbour, four.faces[f].neighbour);
        EXPECT_EQ(one.faces[f].area, four.faces[f].area);
    }
}

TEST(exact_cell_test, sheared_moved_lattices_have_cubic_cells) {
    // A simple cubic lattice in a box sheared by one spacing (a tilted box:
    // images of a halo in a bounded container), periodic or bounded along z,
    // moved by 1e-10: the library alone leaves a neighbour's piece in some
    // cell; every cell is the unit cube.
    constexpr int k = 6;
    for (const walls w : {walls::none, walls::some}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(std::to_string(static_cast<int>(w)) + " seed " + std::to_string(seed));
            // The lattice as it is: a period across y shifts x by one spacing.
            const particle_set p = lattice("sc", k, 1e-10, seed);
            measure_options o;
            o.domain = box_of(k, walls::none);
            if (w == walls::some) o.domain.periodic[2] = false;
            o.domain.tilt[0] = 1;
            o.extents = false;
            o.shape = with_neighbours();
            o.faces = true;
            measurements m;
            ASSERT_NO_THROW(m = measure(p, {}, o));
            // Six faces of the unit cube each (the walls at z = 0 and 6
            // make the end layers 0.75 and 1.25 high, of five faces
            // with particles); the move leaves only slivers beside them.
            for (std::size_t r = 0; r < p.radii.size(); ++r) {
                const int layer = static_cast<int>(p.centres[3 * r + 2]);
                const bool end = w == walls::some && (layer == 0 || layer == k - 1);
                const double height = !end ? 1 : layer == 0 ? 0.75 : 1.25;
                EXPECT_NEAR(m.volume[r], height, 1e-8);
                int large = 0;
                for (std::size_t f = m.face_start[r]; f < m.face_start[r + 1]; ++f) {
                    const double area = m.faces[f].area;
                    if (area < 1e-6) continue;
                    ++large;
                    EXPECT_TRUE(std::fabs(area - 1) < 1e-8 || std::fabs(area - height) < 1e-8) << area;
                }
                EXPECT_EQ(large, end ? 5 : 6);
            }
        }
    }
}
