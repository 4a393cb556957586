/*
 * Checks how far a radical cell reaches from its particle's centre along a given direction. The
 * tests go through run_pass, which writes the particle text to a file, reads the centres back,
 * opens the same file as a packing and runs the extent pass on it. Simple packings have extents
 * that can be worked out by hand; a random packing is checked against the cell volumes of a second
 * tessellation of the same particles.
 */
#include "apps/tools/tables.hh"
#include "core/format.hh"
#include "feret/extent.hh"
#include "reference/passes.hh"

#include <cmath>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;
using namespace feret;

namespace {

struct extents {
    std::vector<double> lower, upper;
};

// Runs the extent pass over the particle file `text` with the given
// orientations, optionally with the unit-cube walls.
extents run_pass(const std::string& text, const std::vector<point>& orientations, bool walls) {
    scratch_dir dir;
    std::vector<point> centres;
    // The file is written while this call's argument is evaluated, so the call has to come before
    // open_packing, which takes the same file by its path.
    read_particle_table(dir.write("p.txt", text), centres);
    tessellation t = open_packing(dir.path() + "/p.txt", walls);
    // The zeros matter: a particle whose cell is empty keeps its 0 0 row, and the tests below
    // check for exactly that.
    extents e{std::vector<double>(centres.size(), 0.0), std::vector<double>(centres.size(), 0.0)};
    compute_line_segments(t.container(), orientations, centres, e.lower, e.upper);
    return e;
}

}  // namespace

TEST(extent_test, lone_particle_spans_its_box) {
    const double r3 = 1.0 / std::sqrt(3.0);
    struct row {
        const char* name;
        bool walls;
        point direction;
        double half_width;
    };
    // Without walls the box reaches 1 from the centre along each axis, so its corners are sqrt(3)
    // away; the unit cube halves both figures.
    const row rows[] = {
        {"box, axis", false, {0, 0, 1}, 1.0},
        {"box, space diagonal", false, {r3, r3, r3}, std::sqrt(3.0)},
        {"unit cube, axis", true, {0, 0, 1}, 0.5},
        {"unit cube, space diagonal", true, {-r3, r3, r3}, std::sqrt(3.0) / 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const extents e = run_pass("1 0.5 0.5 0.5 0.1\n", {r.direction}, r.walls);
        EXPECT_NEAR(e.lower[0], -r.half_width, 1e-12);
        EXPECT_NEAR(e.upper[0], r.half_width, 1e-12);
    }
    std::string row;
    const extents e = run_pass("1 0.5 0.5 0.5 0.1\n", {{0, 0, 1}}, true);
    append_extent_row(row, e.lower[0], e.upper[0]);
    EXPECT_EQ(row, "-0.5 0.5\n");
}

TEST(extent_test, walls_empty_a_cell_or_move_it_off_its_centre) {
    // Particle 2 lies in the margin beyond x = 1 in both packings; equal
    // radii put the radical plane half way between the two centres.
    const point x_axis{1, 0, 0};
    {
        // The plane is at (0.9 + 1.45) / 2 = 1.175, so particle 1 keeps x from 0 to 1, which is
        // -0.9 to 0.1 from its centre.
        SCOPED_TRACE("cell beyond the face: empty, row stays 0 0");
        const extents e = run_pass("1 0.9 0.5 0.5 0.1\n2 1.45 0.5 0.5 0.1\n", {x_axis, x_axis}, true);
        EXPECT_EQ(e.lower[1], 0.0);
        EXPECT_EQ(e.upper[1], 0.0);
        EXPECT_NEAR(e.lower[0], -0.9, 1e-12);
        EXPECT_NEAR(e.upper[0], 0.1, 1e-12);
    }
    {
        // The plane is at 0.8, so particle 2 keeps x from 0.8 to 1, which is -0.3 to -0.1 seen
        // from its centre at 1.1.
        SCOPED_TRACE("cell reaching into the cube: both extents negative");
        const extents e = run_pass("1 0.5 0.5 0.5 0.1\n2 1.1 0.5 0.5 0.1\n", {x_axis, x_axis}, true);
        EXPECT_NEAR(e.lower[1], -0.3, 1e-12);
        EXPECT_NEAR(e.upper[1], -0.1, 1e-12);
    }
}

TEST(extent_test, random_packing_invariants) {
    const std::vector<sphere> spheres = random_spheres(300, 7, -0.2, 1.2, 0.05);
    const std::vector<point> orientations = unit_vectors(random_vectors(300, 8));
    scratch_dir dir;
    const std::string path = dir.write("p.txt", particle_text(spheres));
    for (bool walls : {false, true}) {
        SCOPED_TRACE(walls ? "unit-cube walls" : "box only");
        const extents e = run_pass(particle_text(spheres), orientations, walls);
        tessellation t = open_packing(path, walls);
        const std::vector<double> volumes = cell_volumes(t, spheres.size());
        double total = 0;
        int empty = 0;
        for (std::size_t i = 0; i < spheres.size(); ++i) {
            total += volumes[i];
            EXPECT_LE(e.lower[i], e.upper[i]) << "particle " << i + 1;
            // A volume of exactly zero marks an empty cell, whose extents must be untouched; a
            // cell with volume has a positive width in every direction.
            if (volumes[i] == 0.0) {
                ++empty;
                EXPECT_EQ(e.lower[i], 0.0);
                EXPECT_EQ(e.upper[i], 0.0);
            } else {
                EXPECT_LT(e.lower[i], e.upper[i]);
            }
        }
        // The radical cells tile the box (volume 8) or, with the walls, the unit cube.
        EXPECT_NEAR(total, walls ? 1.0 : 8.0, 1e-9);
        if (walls) {
            EXPECT_GT(empty, 0) << "the margin particles should include some cut away entirely";
        }
    }
}
