/*
 * Tests the count of empty cells and the check that cell volumes fill their region. The first test
 * opens small packings from scratch files and compares two routes to the count with a hand-set
 * number. The second builds one-sphere tessellations in boxes of very different sizes and reads
 * the text of the thrown failure.
 */
#include "feret/census.hh"
#include "core/format.hh"
#include "feret/error.hh"
#include "reference/passes.hh"

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;
using namespace feret;

TEST(census_test, counts_cells_that_come_out_empty) {
    struct row {
        const char* name;
        const char* particles;
        bool walls;
        int expected;
    };
    // With equal radii the dividing plane lies midway: at x = 1.175 for centres 0.9 and 1.45, but
    // at 0.8 for 0.5 and 1.1. In the last row the planes would need x > 0.6495 and x < 0.3505 at
    // once.
    const row rows[] = {
        {"no particles", "", true, 0},
        {"left out of the box: not held, not counted", "1 0.5 0.5 0.5 0.1\n2 2.0 0.5 0.5 0.1\n", true, 0},
        {"margin particle whose cell misses the cube", "1 0.9 0.5 0.5 0.1\n2 1.45 0.5 0.5 0.1\n", true, 1},
        {"margin particle whose cell reaches into the cube", "1 0.5 0.5 0.5 0.1\n2 1.1 0.5 0.5 0.1\n", true, 0},
        {"same margin particle without walls", "1 0.9 0.5 0.5 0.1\n2 1.45 0.5 0.5 0.1\n", false, 0},
        // The small particle's power distance to the big ones' planes is
        // negative everywhere: its radical cell is empty.
        {"small particle between two large ones",
         "1 0.4 0.5 0.5 0.2\n2 0.6 0.5 0.5 0.2\n3 0.5 0.5 0.5 0.01\n", false, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        tessellation t = open_packing(dir.write("p.txt", r.particles), r.walls);
        EXPECT_EQ(empty_cells(t.container()), r.expected);
        EXPECT_EQ(census_pass(t).empty, r.expected);
    }
}

// The volume check's message gives the sums in the input's units, whatever
// power of two the tessellation's frame is scaled by.
TEST(census_test, volume_sum_fault_is_told_in_the_inputs_units) {
    for (const double side : {6.0, 1000.0, 0.001}) {
        SCOPED_TRACE(side);
        box b;
        for (int a = 0; a < 3; ++a) b.hi[a] = side;
        const int e = scale_exponent(b);
        const double centre[3] = {side / 2, side / 2, side / 2}, radius[1] = {side / 10};
        tessellation t(b, 1, centre, radius, nullptr, e);
        // With exponent 0 the frame's units would be the input's, and the message would prove
        // nothing.
        ASSERT_NE(t.frame_exponent(), 0);
        EXPECT_NO_THROW(check_volume_sum(t, t.tiled_volume()));
        try {
            check_volume_sum(t, 2 * t.tiled_volume());
            ADD_FAILURE() << "a sum twice the box's passed";
        } catch (const check_failure& f) {
            const double v = side * side * side;
            // Scaling by a power of two keeps a double's digits, so exact text can be compared:
            // side 6 gives 432 against 216.
            EXPECT_EQ(std::string(f.what()), "the cell volumes add up to " + shortest(2 * v) +
                                                 " where the region they tile holds " + shortest(v) +
                                                 "; the tessellation cannot be trusted");
        }
    }
}
