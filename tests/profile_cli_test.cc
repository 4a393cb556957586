// feret_profile end to end, through the built program, each run in a fresh
// working directory with its own data/.

#include <sstream>

#include <filesystem>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;

namespace {

const std::string program = FERET_PROFILE;


// The volume of the whole box, 2 * 2 * 2 = 8, builds up evenly over 101 numbers: entry k is k * 8
// / 100, so 0, 0.08, 0.16 and so on up to 8. The blank after the last number belongs to the line,
// since the test compares the file's text exactly.
std::string linear_profile_line() {
    std::ostringstream line;
    for (int k = 0; k <= 100; ++k) line << k * 8 / 100.0 << ' ';
    line << '\n';
    return line.str();
}

}  // namespace

TEST(profile_cli_test, wrong_argument_count_prints_usage_only) {
    expect_usage_only(program);
}

TEST(profile_cli_test, result_files) {
    const std::string whole_box = linear_profile_line();
    struct row {
        const char* name;
        const char* particles;
        const char* orientations;
        std::string volume_function;
        std::string feret;
    };
    // The box runs from -0.5 to 1.5 on each axis, so a cell that fills it around x = 0.5 reaches 1
    // to either side: the extents -1 and 1. In the last row x = 2.0 lies outside the box. That
    // record is a trailing one, so the run succeeds and the tables hold a single line.
    const row rows[] = {
        {"centred particle: its cell is the whole box", "1 0.5 0.5 0.5 0.1\n", "1 1 0 0\n", whole_box, "-1 1\n"},
        {"direction normalised; extra orientation records unused", "1 0.5 0.5 0.5 0.3\n", "1 2 0 0\n2 0 0 0\n",
         whole_box, "-1 1\n"},
        {"empty files", "", "", "", ""},
        {"trailing record outside the box: tables sized by the count", "1 0.5 0.5 0.5 0.1\n2 2.0 0.5 0.5 0.1\n",
         "1 1 0 0\n2 1 0 0\n", whole_box, "-1 1\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        workdir w;
        const run_result result = w.run_tool(program, r.particles, r.orientations);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(w.dir.read("data/volume_function"), r.volume_function);
        EXPECT_EQ(w.dir.read("data/feret"), r.feret);
        // Comparing the full listing also catches a temporary file left beside the results.
        EXPECT_EQ(w.dir.list("data"), (std::vector<std::string>{"feret", "volume_function"}));
    }
}

// The centre x = 1.2 is outside the unit cube but inside the box, so its cell is still the whole
// box. Measured from the particle, the extents are -0.5 - 1.2 = -1.7 and 1.5 - 1.2 = 0.3. The
// files written beforehand must be replaced, not appended to.
TEST(profile_cli_test, margin_particle_is_held_and_runs_replace_results) {
    workdir w;
    w.dir.write("data/feret", "earlier\n");
    w.dir.write("data/volume_function", "earlier\n");
    const run_result result = w.run_tool(program, "1 1.2 0.5 0.5 0.1\n", "1 1 0 0\n");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(w.dir.read("data/feret"), "-1.7 0.3\n");
    const std::vector<std::string> values = fields(lines(w.dir.read("data/volume_function")).at(0));
    // 101 numbers, each followed by a blank, split into 102 fields, the last of them empty.
    ASSERT_EQ(values.size(), 102u);
    EXPECT_EQ(values[100], "8");
    EXPECT_EQ(values[101], "");
}

TEST(profile_cli_test, faults_end_the_run_and_keep_earlier_results) {
    const char* three = "1 0.2 0.5 0.5 0.1\n2 0.5 0.5 0.5 0.1\n3 0.8 0.5 0.5 0.1\n";
    struct row {
        const char* name;
        const char* particles;
        const char* orientations;
        std::string err;
    };
    // In the first row x = -0.7 is below the box's lower bound -0.5, and record 3 is inside, so
    // record 2 does not count as trailing. In the second, 1e200 squared would be 1e400, past the
    // largest double (about 1.8e308).
    const row rows[] = {
        {"record left out before the last", "1 0.2 0.5 0.5 0.1\n2 -0.7 0.5 0.5 0.1\n3 0.8 0.5 0.5 0.1\n",
         "1 1 0 0\n2 1 0 0\n3 1 0 0\n",
         "feret_profile: p.txt: record 2 (ID 2) is not in the tessellation box [-0.5, 1.5)^3; every particle but "
         "trailing ones must be\n"},
        {"overflowing direction", three, "1 1 0 0\n2 1e200 0 0\n3 1 0 0\n",
         "feret_profile: o.txt: record 2: direction has no unit vector (its squared length is zero, subnormal or "
         "beyond the range of a double)\n"},
        {"gap in the IDs", "1 0.2 0.5 0.5 0.1\n3 0.5 0.5 0.5 0.1\n", "1 1 0 0\n2 1 0 0\n3 1 0 0\n",
         "feret_profile: p.txt: record 2 carries ID 3; record k must carry ID k (IDs 1, 2, 3, ... in file order)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        expect_failure_keeps_results(program, {"feret", "volume_function"}, r.particles, r.orientations, r.err);
    }
}

TEST(profile_cli_test, result_directory_and_write_failures) {
    {
        SCOPED_TRACE("no data directory");
        // Without data/ the run must fail and must not create the directory itself.
        workdir w(false);
        const run_result result = w.run_tool(program, "1 0.5 0.5 0.5 0.1\n", "1 1 0 0\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "feret_profile: cannot write ./data/volume_function: No such file or directory\n");
        EXPECT_FALSE(w.dir.exists("data"));
    }
    for (long limit_bytes : {100L, 20000L}) {
        // 100 bytes: the profile table fails; 20000: the profile table fits and the extent table fails.
        SCOPED_TRACE(limit_bytes);
        workdir w;
        w.dir.write("data/feret", "earlier\n");
        w.dir.write("data/volume_function", "earlier\n");
        w.dir.write("p.txt", particle_text(random_spheres(30, 5)));
        w.dir.write("o.txt", orientation_text(random_vectors(30, 6)));
        // The limit starts after the fixture files are written, because it binds this process as
        // well as the tool. It also covers the file that captures standard error, so the message
        // has to fit within 100 bytes.
        file_size_limit limit(limit_bytes);
        const run_result result = run(program, {"p.txt", "o.txt"}, w.dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // Only the start and the end of the message are checked, which leaves open which of the
        // two tables failed.
        EXPECT_EQ(result.err.rfind("feret_profile: cannot write ./data/", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(": File too large\n"), std::string::npos) << result.err;
        EXPECT_EQ(w.dir.read("data/feret"), "earlier\n");
        EXPECT_EQ(w.dir.read("data/volume_function"), "earlier\n");
        EXPECT_EQ(w.dir.list("data"), (std::vector<std::string>{"feret", "volume_function"}));
    }
}
