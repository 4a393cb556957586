// feret_clip end to end, through the built program, each run in a fresh
// working directory with its own data/.

#include <filesystem>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;

namespace {

const std::string program = FERET_CLIP;


}  // namespace

TEST(clip_cli_test, wrong_argument_count_prints_usage_only) {
    expect_usage_only(program);
}

// The census line holds the number of stored particles, then how many of them have an empty cell.
// Each line of the result file holds a particle's lower and upper extent along its direction,
// measured from its own centre.
TEST(clip_cli_test, census_line_and_result_file) {
    struct row {
        const char* name;
        const char* particles;
        const char* orientations;
        const char* census;
        const char* table;
    };
    // The walls are those of the unit cube, and equal radii put the plane between two particles
    // halfway. Centres at x = 0.5 and 1.1 meet at 0.8, so the first cell spans 0 to 0.8 (-0.5 0.3)
    // and the second 0.8 to 1 (-0.3 -0.1). Centres at 0.9 and 1.45 meet at 1.175, beyond the wall
    // at 1, which leaves the second particle stored but without a cell: census "2 1".
    const row rows[] = {
        {"centred particle: its cell is the unit cube", "1 0.5 0.5 0.5 0.1\n", "1 0 0 1\n", "1 0\n", "-0.5 0.5\n"},
        {"direction normalised", "1 0.5 0.5 0.5 0.1\n", "1 0 0 2\n", "1 0\n", "-0.5 0.5\n"},
        {"record outside the box keeps a row of zeros", "1 0.5 0.5 0.5 0.1\n2 2.0 0.5 0.5 0.1\n",
         "1 0 0 1\n2 0 0 1\n", "1 0\n", "-0.5 0.5\n0 0\n"},
        {"empty files", "", "", "0 0\n", ""},
        {"margin particle cut away by the walls", "1 0.9 0.5 0.5 0.1\n2 1.45 0.5 0.5 0.1\n", "1 1 0 0\n2 1 0 0\n",
         "2 1\n", "-0.9 0.1\n0 0\n"},
        {"margin particle reaching into the cube: extents of one sign", "1 0.5 0.5 0.5 0.1\n2 1.1 0.5 0.5 0.1\n",
         "1 1 0 0\n2 1 0 0\n", "2 0\n", "-0.5 0.3\n-0.3 -0.1\n"},
        {"coordinate of exactly 1.5 is accepted but not stored", "1 0.5 0.5 0.5 0.1\n2 1.5 0.5 0.5 0.1\n",
         "1 0 0 1\n2 0 0 1\n", "1 0\n", "-0.5 0.5\n0 0\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh directory for each row, so that no result file carries over from the row before.
        workdir w;
        const run_result result = w.run_tool(program, r.particles, r.orientations);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, r.census);
        EXPECT_EQ(w.dir.read("data/feret_small"), r.table);
        // The listing must hold the result alone: a temporary file left behind would fail here.
        EXPECT_EQ(w.dir.list("data"), std::vector<std::string>{"feret_small"});
    }
}

// The messages start with "voro++:" and not with the program's name, because the library itself
// reports the fault and ends the process. Nothing may have been printed or written to data by
// then.
TEST(clip_cli_test, particle_file_errors_end_through_the_library) {
    struct row {
        const char* name;
        const char* particles;  // nullptr: no file
        std::string err;
    };
    const row rows[] = {
        {"missing", nullptr, "voro++: Unable to open file 'p.txt'\n"},
        {"partial last record", "1 0.5 0.5 0.5 0.1\n2 0.5 0.5\n", "voro++: File import error\n"},
        {"header line", "id x y z r\n1 0.5 0.5 0.5 0.1\n", "voro++: File import error\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        workdir w;
        w.dir.write("o.txt", "1 0 0 1\n");
        // A null text leaves p.txt absent, which is the "missing" case; an empty string would
        // create an empty file, which is valid input.
        if (r.particles) w.dir.write("p.txt", r.particles);
        const run_result result = run(program, {"p.txt", "o.txt"}, w.dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, r.err);
        EXPECT_TRUE(w.dir.list("data").empty());
    }
}

TEST(clip_cli_test, faults_end_the_run_before_the_census_and_keep_the_old_result) {
    // Two particles, so that a fault can sit in record 2: a check that looked only at the first
    // record would miss it.
    const char* good = "1 0.5 0.5 0.5 0.1\n2 0.2 0.5 0.5 0.1\n";
    struct row {
        const char* name;
        const char* particles;
        const char* orientations;
        std::string err;
    };
    // Each message names the file and the record at fault, and the whole text is compared, so
    // rewording a message in the program means changing it here too.
    const row rows[] = {
        {"zero direction", good, "1 0 0 1\n2 0 0 0\n",
         "feret_clip: o.txt: record 2: direction has no unit vector (its squared length is zero, subnormal or "
         "beyond the range of a double)\n"},
        {"orientation file too short", good, "1 0 0 1\n",
         "feret_clip: o.txt: holds 1 complete records; particle ID 2 needs record 2\n"},
        {"IDs from 0", "0 0.5 0.5 0.5 0.1\n1 0.2 0.5 0.5 0.1\n", "1 0 0 1\n2 0 0 1\n",
         "feret_clip: p.txt: record 1 carries ID 0; record k must carry ID k (IDs 1, 2, 3, ... in file order)\n"},
        {"infinity the library accepts", "1 0.5 0.5 0.5 0.1\n2 0.2 0.5 0.5 inf\n", "1 0 0 1\n2 0 0 1\n",
         "feret_clip: p.txt: record 2 is not an integer ID and four plain decimal numbers (x y z radius)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        expect_failure_keeps_results(program, {"feret_small"}, r.particles, r.orientations, r.err);
    }
}

TEST(clip_cli_test, result_directory_must_exist_and_be_writable) {
    {
        SCOPED_TRACE("no data directory: not created");
        // Passing false leaves out the data directory that the other tests rely on.
        workdir w(false);
        const run_result result = w.run_tool(program, "1 0.5 0.5 0.5 0.1\n", "1 0 0 1\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "feret_clip: cannot write ./data/feret_small: No such file or directory\n");
        EXPECT_FALSE(w.dir.exists("data"));
    }
    {
        SCOPED_TRACE("data is a regular file");
        workdir w(false);
        // A plain file in the directory's place makes the path fail with a different system error
        // from that of a missing directory.
        w.dir.write("data", "");
        const run_result result = w.run_tool(program, "1 0.5 0.5 0.5 0.1\n", "1 0 0 1\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "feret_clip: cannot write ./data/feret_small: Not a directory\n");
    }
    {
        SCOPED_TRACE("write fails part way: the old result survives");
        workdir w;
        w.dir.write("data/feret_small", "earlier result\n");
        // Both inputs are written before the limit is set, since they are themselves longer than
        // 4096 bytes. The result has 2000 lines of at least 4 bytes ("0 0" and the line end), so
        // at least 8000 bytes, and cannot fit under the limit whatever the cells are.
        w.dir.write("p.txt", particle_text(random_spheres(2000, 3)));
        w.dir.write("o.txt", orientation_text(random_vectors(2000, 4)));
        file_size_limit limit(4096);
        const run_result result = run(program, {"p.txt", "o.txt"}, w.dir.path());
        EXPECT_EQ(result.status, 1);
        // rfind with position 0 can match only at the start, so this is a prefix test: all 2000
        // particles stored.
        EXPECT_EQ(result.out.rfind("2000 ", 0), 0u) << "the census comes before the result file";
        EXPECT_EQ(result.err, "feret_clip: cannot write ./data/feret_small: File too large\n");
        EXPECT_EQ(w.dir.read("data/feret_small"), "earlier result\n");
        // The partly written output must be gone as well, not only kept apart from the old result.
        EXPECT_EQ(w.dir.list("data"), std::vector<std::string>{"feret_small"});
    }
}

TEST(clip_cli_test, one_row_per_record_on_a_random_packing) {
    // Some centres lie in the margin and some outside the box entirely.
    workdir w;
    const auto spheres = random_spheres(500, 11, -0.7, 1.7, 0.05);
    const run_result result = w.run_tool(program, particle_text(spheres), orientation_text(random_vectors(500, 12)));
    // Stops the test here on failure, because the lines below index into the output.
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> rows = lines(w.dir.read("data/feret_small"));
    EXPECT_EQ(rows.size(), 500u);
    int stored = 0, zero_rows = 0;
    for (std::size_t i = 0; i < spheres.size(); ++i) {
        const sphere& s = spheres[i];
        // The stored range is half open on each axis: -0.5 is in and 1.5 is out, as in the case of
        // exactly 1.5 above.
        const bool inside = s.x >= -0.5 && s.x < 1.5 && s.y >= -0.5 && s.y < 1.5 && s.z >= -0.5 && s.z < 1.5;
        stored += inside;
        // Counts zero rows of both kinds: records that were not stored and stored particles whose
        // cell is empty.
        zero_rows += rows[i] == "0 0";
        if (!inside) {
            EXPECT_EQ(rows[i], "0 0") << "record " << i + 1;
        }
    }
    const std::vector<std::string> census = fields(lines(result.out).at(0));
    EXPECT_EQ(std::stoi(census.at(0)), stored);
    // Taking away the records that were not stored leaves the empty cells. With 300 stored and 230
    // zero rows, 200 rows belong to records outside the box and 30 to empty cells.
    EXPECT_EQ(std::stoi(census.at(1)), zero_rows - (500 - stored));
    // Makes sure the packing has at least one empty cell; without one the comparison above would
    // not exercise that count.
    EXPECT_GT(std::stoi(census.at(1)), 0);
}
