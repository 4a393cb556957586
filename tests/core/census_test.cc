/*
 * Opens small packings given as particle text, with or without the unit-cube walls, and checks
 * that two counts of empty cells, one taken over the container and one over the tessellation, both
 * equal a known number.
 */
#include "feret/census.hh"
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
    // With equal radii the radical plane lies half way between the centres: 0.9 and 1.45 meet at
    // 1.175, beyond the wall at 1, while 0.5 and 1.1 meet at 0.8, inside it.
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
