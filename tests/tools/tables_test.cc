/*
 * Checks the particle and orientation table readers against small text files written to a scratch
 * directory. The first two tests are table driven: a row holds the file text with the expected
 * points and summary fields, and the loop writes the text, reads it into a fresh vector and
 * compares both. The other two cover directions that cannot be normalised and files that cannot be
 * opened.
 */
#include "apps/tools/tables.hh"

#include <gtest/gtest.h>

#include "support.hh"

using test_support::scratch_dir;
using namespace feret;

namespace {

// Compares with exact equality, so an expected value must be the very double the reader produces;
// a NaN coordinate on either side makes the result false.
bool same_points(const std::vector<point>& a, const std::vector<point>& b) {
    // Must come first, since the loop indexes b by the size of a.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].z != b[i].z) return false;
    return true;
}

}  // namespace

TEST(tables_test, particle_reader_cases) {
    const std::vector<point> two = {{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}};
    struct row {
        const char* name;
        const char* text;
        std::vector<point> centres;
        bool reached_end;
        // One-based position of the first record whose ID differs from its position, or 0 if none
        // does. IDs 1, 3 give position 2 with misnumbered_id 3; an ID of 0 is meaningful only when
        // this is nonzero.
        std::size_t misnumbered;
        long long misnumbered_id;
    };
    const row rows[] = {
        {"one record a line", "1 0.1 0.2 0.3 0.01\n2 0.4 0.5 0.6 0.02\n", two, true, 0, 0},
        {"no final line break", "1 0.1 0.2 0.3 0.01\n2 0.4 0.5 0.6 0.02", two, true, 0, 0},
        {"tabs, blank lines, records across and sharing lines",
         "\n\t1\t0.1 0.2\n\n0.3   0.01 2 0.4\r\n0.5 0.6 2e-2\n\n", two, true, 0, 0},
        {"exponents and signs", "1 1e-1 +0.2 3E-1 1\n2 .4 0.5 6e-1 1\n", two, true, 0, 0},
        {"empty file", "", {}, true, 0, 0},
        {"whitespace only", " \n\t\n", {}, true, 0, 0},
        {"hexadecimal float", "1 0.1 0.2 0.3 0.01\n2 0x1p-1 0.5 0.5 0.1\n", {{0.1, 0.2, 0.3}}, false, 0, 0},
        {"infinity", "1 inf 0.5 0.5 0.1\n", {}, false, 0, 0},
        {"not a number", "1 0.5 nan 0.5 0.1\n", {}, false, 0, 0},
        {"beyond a double", "1 0.5 0.5 1e999 0.1\n", {}, false, 0, 0},
        {"ID beyond an int", "3000000000 0.5 0.5 0.5 0.1\n", {}, false, 0, 0},
        {"numbered from 0", "0 0.1 0.2 0.3 0.01\n1 0.4 0.5 0.6 0.02\n", two, true, 1, 0},
        {"gap", "1 0.1 0.2 0.3 0.01\n3 0.4 0.5 0.6 0.02\n", two, true, 2, 3},
        {"duplicate", "1 0.1 0.2 0.3 0.01\n1 0.4 0.5 0.6 0.02\n", two, true, 2, 1},
    };
    scratch_dir dir;
    for (const row& r : rows) {
        // Names the row in failure messages, as all rows share the same expectations.
        SCOPED_TRACE(r.name);
        std::vector<point> centres;
        const read_summary s = read_particle_table(dir.write("p.txt", r.text), centres);
        EXPECT_TRUE(s.opened);
        EXPECT_EQ(s.records, centres.size());
        EXPECT_TRUE(same_points(centres, r.centres));
        EXPECT_EQ(s.reached_end, r.reached_end);
        EXPECT_EQ(s.misnumbered, r.misnumbered);
        EXPECT_EQ(s.misnumbered_id, r.misnumbered_id);
    }
}

TEST(tables_test, orientation_reader_cases) {
    struct row {
        const char* name;
        const char* text;
        std::vector<point> directions;
        bool reached_end;
        // Zero-based indices, unlike misnumbered above.
        std::vector<std::size_t> bad_length;
    };
    // Lengths 5 and 2 are exact, so 3/5 and 4/5 round to the literals 0.6 and 0.8. Multiplying by
    // a rounded 1/5 would give 0.6000000000000001 and fail the exact comparison.
    const row rows[] = {
        {"normalised by division", "1 3 0 4\n2 0 0 2\n", {{0.6, 0, 0.8}, {0, 0, 1}}, true, {}},
        {"ID column ignored", "0 3 0 4\n0 0 0 2", {{0.6, 0, 0.8}, {0, 0, 1}}, true, {}},
        {"partial last record dropped", "1 3 0 4\n2 0 0", {{0.6, 0, 0.8}}, false, {}},
        {"bad token stops the table", "1 3 0 4\n2 0 x 2\n3 0 0 1\n", {{0.6, 0, 0.8}}, false, {}},
    };
    scratch_dir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<point> directions;
        const read_summary s = read_orientation_table(dir.write("o.txt", r.text), directions);
        EXPECT_TRUE(same_points(directions, r.directions));
        EXPECT_EQ(s.records, directions.size());
        EXPECT_EQ(s.reached_end, r.reached_end);
        EXPECT_EQ(s.bad_length, r.bad_length);
    }
}

TEST(tables_test, lists_directions_without_a_unit_vector) {
    // Zero, overflowing, underflowing and subnormal squared lengths; the
    // last record is tiny but its square is still a normal double.
    scratch_dir dir;
    std::vector<point> directions;
    const read_summary s = read_orientation_table(
        dir.write("o.txt", "1 0 0 0\n2 1e200 0 0\n3 1e-200 0 0\n4 3e-161 0 0\n5 0 1 0\n6 1e-150 0 0\n"), directions);
    // Squares are 0, infinity, 0 and about 9e-322 for the first four records; 1e-150 squares to
    // 1e-300, which is still normal.
    EXPECT_EQ(s.bad_length, (std::vector<std::size_t>{0, 1, 2, 3}));
    // Bad records keep their slots, so indices match file order. The assertion stops the test
    // before directions[5] could be read out of range.
    ASSERT_EQ(directions.size(), 6u);
    EXPECT_EQ(directions[5].x, 1.0);
}

TEST(tables_test, missing_file_is_reported_as_not_opened) {
    scratch_dir dir;
    std::vector<point> table;
    const read_summary p = read_particle_table(dir.path() + "/absent", table);
    const read_summary o = read_orientation_table(dir.path() + "/absent", table);
    EXPECT_FALSE(p.opened);
    EXPECT_FALSE(o.opened);
    EXPECT_EQ(p.open_errno, ENOENT);
    // Both readers were given this vector, so neither may add a point when opening fails.
    EXPECT_TRUE(table.empty());
}
