/*
 * Each row of one table writes a particle file and an orientation file to a scratch directory,
 * loads both, and compares the complaint of the input check with an expected text. The helper
 * turns a thrown input_error into a string, so a row that must pass expects an empty one. The
 * particle file has to be loaded first, because the check needs both the reader's summary and the
 * tessellation built from it.
 */
#include "apps/tools/input_check.hh"

#include <gtest/gtest.h>

#include "feret/error.hh"

#include "support.hh"

using namespace test_support;
using namespace feret;

namespace {

// Returns the message of the input_error raised for the two texts, or an empty string if there is
// none. The particles load outside the try block, so an error thrown there escapes and fails the
// test instead of being compared.
std::string check(const std::string& particles, const std::string& orientations, bool ids_within_count) {
    scratch_dir dir;
    const std::string p = dir.write("p.txt", particles);
    // The marker leaves o.txt unwritten but still passes its path on, so opening it fails. An
    // empty text would instead create an empty file.
    const std::string o = orientations == "<absent>" ? dir.path() + "/o.txt" : dir.write("o.txt", orientations);
    particle_file_reader reader;
    tessellation t = tessellation::from_file(p, tools_box(), reader);
    std::vector<point> directions;
    std::string fault;
    try {
        // The orientation table is read inside the try block, so an error from reading it is also
        // returned as the fault.
        check_input_tables(p, reader.summary(), o, read_orientation_table(o, directions), t, ids_within_count);
    } catch (const input_error& e) {
        fault = e.what();
        EXPECT_EQ(e.line(), 0) << "records are not lines";
    }
    // Paths differ from run to run: compare the rest.
    for (const std::string& path : {p, o}) {
        const auto at = fault.find(path);
        // Only the directory part goes: "/tmp/x/p.txt: record 2" becomes "p.txt: record 2".
        if (at != std::string::npos) fault.replace(at, path.size(), path.substr(path.rfind('/') + 1));
    }
    return fault;
}

}  // namespace

TEST(input_check_test, names_the_file_and_record_at_fault) {
    const std::string three = "1 0.2 0.5 0.5 0.1\n2 0.5 0.5 0.5 0.1\n3 0.8 0.5 0.5 0.1\n";
    const std::string three_dirs = "1 0 0 1\n2 0 1 0\n3 1 0 0\n";
    struct row {
        const char* name;
        std::string particles, orientations;
        bool ids_within_count;
        std::string expected;
    };
    // The last two rows share their files. Record 2 has x = 1.5, on the excluded upper bound of
    // the box, and is refused only when ids_within_count is true. In the subnormal row, 3e-161
    // squared is about 9e-322: not zero, but below the smallest normal double, about 2.2e-308.
    const row rows[] = {
        {"well formed", three, three_dirs, true, ""},
        {"well formed, trailing record left out", three + "4 2.0 0.5 0.5 0.1\n", three_dirs, true, ""},
        {"hexadecimal float the library accepts", "1 0.5 0.5 0.5 0.1\n2 0x1p-1 0.5 0.5 0.1\n", three_dirs, false,
         "p.txt: record 2 is not an integer ID and four plain decimal numbers (x y z radius)"},
        {"numbered from 0", "0 0.2 0.5 0.5 0.1\n1 0.5 0.5 0.5 0.1\n", three_dirs, false,
         "p.txt: record 1 carries ID 0; record k must carry ID k (IDs 1, 2, 3, ... in file order)"},
        {"shuffled", "2 0.2 0.5 0.5 0.1\n1 0.5 0.5 0.5 0.1\n", three_dirs, false,
         "p.txt: record 1 carries ID 2; record k must carry ID k (IDs 1, 2, 3, ... in file order)"},
        {"orientation file missing", three, "<absent>", false,
         "o.txt: cannot open for reading: No such file or directory"},
        {"orientation file too short", three, "1 0 0 1\n2 0 1 0\n", false,
         "o.txt: holds 2 complete records; particle ID 3 needs record 3"},
        {"orientation file with a bad token", three, "1 0 0 1\n2 0 one 0\n3 1 0 0\n", false,
         "o.txt: record 2 is not an integer ID and three plain decimal numbers; particle ID 3 needs record 3"},
        {"zero direction", three, "1 0 0 1\n2 0 0 0\n3 1 0 0\n", false,
         "o.txt: record 2: direction has no unit vector (its squared length is zero, subnormal or beyond the "
         "range of a double)"},
        {"subnormal squared length", three, "1 0 0 1\n2 0 1 0\n3 3e-161 0 0\n", false,
         "o.txt: record 3: direction has no unit vector (its squared length is zero, subnormal or beyond the "
         "range of a double)"},
        {"zero direction of a record left out is not used", "1 0.2 0.5 0.5 0.1\n2 -0.7 0.5 0.5 0.1\n",
         "1 0 0 1\n2 0 0 0\n", false, ""},
        {"record left out before the last, tables sized by the count",
         "1 0.2 0.5 0.5 0.1\n2 1.5 0.5 0.5 0.1\n3 0.8 0.5 0.5 0.1\n", three_dirs, true,
         "p.txt: record 2 (ID 2) is not in the tessellation box [-0.5, 1.5)^3; every particle but trailing ones "
         "must be"},
        {"same file, tables sized by the records", "1 0.2 0.5 0.5 0.1\n2 1.5 0.5 0.5 0.1\n3 0.8 0.5 0.5 0.1\n",
         three_dirs, false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(check(r.particles, r.orientations, r.ids_within_count), r.expected);
    }
}
