// feret_clip and feret_profile end to end, through the built programs, each
// run in a fresh working directory with its own data/.

#include <sys/stat.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;

namespace {

// Runs the built programs as child processes and compares exit status, both output streams and the
// contents of data/ with exact expectations. Where a test plants "earlier" results before the run,
// a successful run must replace them and a failed one must leave them untouched with nothing added
// beside them. The tables refer to these two path strings, and the name a program puts before its
// messages is taken from the part after the last slash.
const std::string clip = FERET_CLIP;
const std::string profile = FERET_PROFILE;

}  // namespace

TEST(cli_test, wrong_argument_count_prints_usage_only) {
    for (const std::string& program : {clip, profile}) {
        SCOPED_TRACE(program);
        expect_usage_only(program);
    }
}

TEST(cli_test, census_line_and_result_files) {
    const std::string whole_box = linear_profile_line();  // a cell that is the whole box, 2 wide along the direction
    struct row {
        const std::string& program;
        const char* name;
        const char* particles;
        const char* orientations;
        // For feret_clip, the number of particles stored in the box and how many of those have no
        // cell left inside the cube; feret_profile prints nothing.
        const char* out;
        // Expected contents by file name. A map iterates in name order, so the names gathered from
        // it below can be compared with the sorted listing of data/.
        std::map<std::string, std::string> files;
    };
    // Extents are measured from the particle's centre along its direction. In the cube, a centre
    // at x = 0.9 gives 0 - 0.9 = -0.9 and 1 - 0.9 = 0.1. Equal spheres at 0.5 and 1.1 share a face
    // at 0.8, so the second spans 0.8 - 1.1 = -0.3 to 1 - 1.1 = -0.1. With centres at 0.9 and 1.45
    // the face is at 1.175, outside the cube, and the second cell vanishes. feret_profile uses the
    // whole box, -0.5 to 1.5, so a centre at 1.2 gives -1.7 and 0.3.
    const row rows[] = {
        {clip, "centred particle: its cell is the unit cube", "1 0.5 0.5 0.5 0.1\n", "1 0 0 1\n", "1 0\n",
         {{"feret_small", "-0.5 0.5\n"}}},
        {clip, "direction normalised", "1 0.5 0.5 0.5 0.1\n", "1 0 0 2\n", "1 0\n", {{"feret_small", "-0.5 0.5\n"}}},
        {clip, "record outside the box keeps a row of zeros", "1 0.5 0.5 0.5 0.1\n2 2.0 0.5 0.5 0.1\n",
         "1 0 0 1\n2 0 0 1\n", "1 0\n", {{"feret_small", "-0.5 0.5\n0 0\n"}}},
        {clip, "empty files", "", "", "0 0\n", {{"feret_small", ""}}},
        {clip, "margin particle cut away by the walls", "1 0.9 0.5 0.5 0.1\n2 1.45 0.5 0.5 0.1\n",
         "1 1 0 0\n2 1 0 0\n", "2 1\n", {{"feret_small", "-0.9 0.1\n0 0\n"}}},
        {clip, "margin particle reaching into the cube: extents of one sign", "1 0.5 0.5 0.5 0.1\n2 1.1 0.5 0.5 0.1\n",
         "1 1 0 0\n2 1 0 0\n", "2 0\n", {{"feret_small", "-0.5 0.3\n-0.3 -0.1\n"}}},
        {clip, "coordinate of exactly 1.5 is accepted but not stored", "1 0.5 0.5 0.5 0.1\n2 1.5 0.5 0.5 0.1\n",
         "1 0 0 1\n2 0 0 1\n", "1 0\n", {{"feret_small", "-0.5 0.5\n0 0\n"}}},
        {profile, "centred particle: its cell is the whole box", "1 0.5 0.5 0.5 0.1\n", "1 1 0 0\n", "",
         {{"volume_function", whole_box}, {"feret", "-1 1\n"}}},
        {profile, "direction normalised; extra orientation records unused", "1 0.5 0.5 0.5 0.3\n",
         "1 2 0 0\n2 0 0 0\n", "", {{"volume_function", whole_box}, {"feret", "-1 1\n"}}},
        {profile, "empty files", "", "", "", {{"volume_function", ""}, {"feret", ""}}},
        {profile, "trailing record outside the box: tables sized by the count",
         "1 0.5 0.5 0.5 0.1\n2 2.0 0.5 0.5 0.1\n", "1 1 0 0\n2 1 0 0\n", "",
         {{"volume_function", whole_box}, {"feret", "-1 1\n"}}},
        {profile, "margin particle is held", "1 1.2 0.5 0.5 0.1\n", "1 1 0 0\n", "",
         {{"volume_function", whole_box}, {"feret", "-1.7 0.3\n"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        workdir w;
        write_earlier_results(w, results_of(r.program));  // every run replaces them
        const run_result result = w.run_tool(r.program, r.particles, r.orientations);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, r.out);
        std::vector<std::string> names;
        for (const auto& [name, text] : r.files) {
            EXPECT_SAME_TEXT(text, w.dir.read("data/" + name)) << name;
            names.push_back(name);
        }
        // Comparing the whole listing also catches a stray file, such as a temporary one left
        // beside the results.
        EXPECT_EQ(w.dir.list("data"), names);
    }
}

TEST(cli_test, faults_end_the_run_and_keep_earlier_results) {
    const char* three = "1 0.2 0.5 0.5 0.1\n2 0.5 0.5 0.5 0.1\n3 0.8 0.5 0.5 0.1\n";
    // Both particle texts have IDs in order and centres well apart inside the box, so in the rows
    // that use them the orientation file is the only fault.
    const char* two = "1 0.5 0.5 0.5 0.1\n2 0.2 0.5 0.5 0.1\n";
    const char* absent = nullptr;
    // A marker that the loop below recognises by its address, not by its characters, so rows have
    // to name this variable and not repeat the literal.
    const char* directory = "<directory>";
    // Follows "record N" in the message. The squared length of 0 0 0 is zero, and that of 1e200 0
    // 0 would be 1e400, past the largest double of about 1.8e308.
    const std::string unit_vector =
        ": direction has no unit vector (its squared length is zero, subnormal or beyond the range of a double)";
    struct row {
        const std::string& program;
        const char* name;
        const char* particles;     // absent: no file; directory: a directory
        const char* orientations;  // the same
        std::string err;           // first line of standard error
    };
    // Messages that start with "voro++:" come from the library and carry no program name; the
    // others start with the program and the file at fault. In the row with a record left out, x =
    // -0.7 is below the box and record 3 is inside it, so record 2 is not a trailing one, unlike
    // the outside records that the census test accepts. The last two rows place centres 1e-11 and
    // 0 apart, both under the 2e-09 tolerance.
    const row rows[] = {
        // The library's own messages for particle files it cannot import.
        {clip, "particle file missing", absent, "1 0 0 1\n", "voro++: Unable to open file 'p.txt'"},
        {profile, "particle file missing", absent, "1 0 0 1\n", "voro++: Unable to open file 'p.txt'"},
        {clip, "partial last record", "1 0.5 0.5 0.5 0.1\n2 0.5 0.5\n", "1 0 0 1\n", "voro++: File import error"},
        {profile, "header line", "id x y z r\n1 0.5 0.5 0.5 0.1\n", "1 0 0 1\n", "voro++: File import error"},
        // Our own.
        {clip, "particle file is a directory", directory, "1 0 0 1\n",
         "feret_clip: p.txt: cannot open for reading: Is a directory"},
        {profile, "particle file is a directory", directory, "1 0 0 1\n",
         "feret_profile: p.txt: cannot open for reading: Is a directory"},
        {clip, "orientation file is a directory", two, directory,
         "feret_clip: o.txt: cannot open for reading: Is a directory"},
        {clip, "orientation file missing", two, absent,
         "feret_clip: o.txt: cannot open for reading: No such file or directory"},
        {clip, "zero direction", two, "1 0 0 1\n2 0 0 0\n", "feret_clip: o.txt: record 2" + unit_vector},
        {profile, "overflowing direction", three, "1 1 0 0\n2 1e200 0 0\n3 1 0 0\n",
         "feret_profile: o.txt: record 2" + unit_vector},
        {clip, "orientation file too short", two, "1 0 0 1\n",
         "feret_clip: o.txt: holds 1 complete records; particle ID 2 needs record 2"},
        {clip, "IDs from 0", "0 0.5 0.5 0.5 0.1\n1 0.2 0.5 0.5 0.1\n", "1 0 0 1\n2 0 0 1\n",
         "feret_clip: p.txt: record 1 carries ID 0; record k must carry ID k (IDs 1, 2, 3, ... in file order)"},
        {profile, "gap in the IDs", "1 0.2 0.5 0.5 0.1\n3 0.5 0.5 0.5 0.1\n", "1 1 0 0\n2 1 0 0\n3 1 0 0\n",
         "feret_profile: p.txt: record 2 carries ID 3; record k must carry ID k (IDs 1, 2, 3, ... in file order)"},
        {clip, "infinity the library accepts", "1 0.5 0.5 0.5 0.1\n2 0.2 0.5 0.5 inf\n", "1 0 0 1\n2 0 0 1\n",
         "feret_clip: p.txt: record 2 is not an integer ID and four plain decimal numbers (x y z radius)"},
        {profile, "record left out before the last", "1 0.2 0.5 0.5 0.1\n2 -0.7 0.5 0.5 0.1\n3 0.8 0.5 0.5 0.1\n",
         "1 1 0 0\n2 1 0 0\n3 1 0 0\n",
         "feret_profile: p.txt: record 2 (ID 2) is not in the tessellation box [-0.5, 1.5)^3; every particle but "
         "trailing ones must be"},
        // Particles closer than the library's tolerance: cells that overlap,
        // or a hole where both cells vanish.
        {profile, "particles 1e-11 apart", "1 -0.5 0.5 0 0\n2 0.49999999999 0 0.25 0.01\n3 0.5 0 0.25 0.01\n",
         "1 1 1 1\n2 1 1 1\n3 1 1 1\n",
         "feret_profile: particles 2 and 3 lie 1e-11 apart, closer than the tessellation can tell apart (2e-09); "
         "their cells cannot be trusted"},
        {clip, "particles at the same centre", "1 0.5 0.5 0.5 0.1\n2 0.2 0.2 0.2 0.1\n3 0.5 0.5 0.5 0.1\n",
         "1 1 1 1\n2 1 1 1\n3 1 1 1\n",
         "feret_clip: particles 1 and 3 share a centre, closer than the tessellation can tell apart (2e-09); "
         "their cells cannot be trusted"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.program + ": " + r.name);
        workdir w;
        const std::vector<std::string> results = results_of(r.program);
        write_earlier_results(w, results);
        // run_tool() would write both inputs as regular files, so they are set up one by one here.
        // A null text leaves its name absent from the directory.
        for (const auto& [name, text] : {std::pair{"p.txt", r.particles}, std::pair{"o.txt", r.orientations}}) {
            // The marker is tested first because it is a non-null pointer too: the next branch
            // would write its characters to a regular file.
            if (text == directory) mkdir((w.dir.path() + "/" + name).c_str(), 0755);
            else if (text) w.dir.write(name, text);
        }
        const run_result result = run(r.program, {"p.txt", "o.txt"}, w.dir.path());
        expect_failure_keeps_results(w, result, results, r.err);
    }
}

TEST(cli_test, result_directory_must_exist_and_be_writable) {
    struct row {
        const std::string& program;
        bool data_is_a_file;
        std::string err;
    };
    const row rows[] = {
        {clip, false, "feret_clip: cannot write ./data/feret_small: No such file or directory"},
        {profile, false, "feret_profile: cannot write ./data/volume_function: No such file or directory"},
        {clip, true, "feret_clip: cannot write ./data/feret_small: Not a directory"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.err);
        // Starts without data/, so each row decides whether the name is absent or taken by a
        // regular file.
        workdir w(false);
        if (r.data_is_a_file) w.dir.write("data", "");
        const run_result result = w.run_tool(r.program, "1 0.5 0.5 0.5 0.1\n", "1 0 0 1\n");
        EXPECT_EQ(result.status, 1);
        // This holds for feret_clip too, although its census normally comes before the result
        // file: an unusable data/ has to be noticed before the census is printed.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, r.err + "\n");
        EXPECT_EQ(w.dir.exists("data"), r.data_is_a_file) << "data/ is never created";
    }
}

TEST(cli_test, write_failures_keep_earlier_results) {
    struct row {
        const std::string& program;
        int particles;
        // The largest file the run may write. A feret_small row takes at least 4 bytes ("0 0" and
        // its line break), so 2000 rows need 8000 or more and cannot fit in 4096.
        long limit_bytes;
    };
    // clip: the table fails; profile at 100 bytes: the profile table fails;
    // at 20000 the profile table fits and the extent table fails.
    const row rows[] = {{clip, 2000, 4096}, {profile, 30, 100}, {profile, 30, 20000}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.program + " " + std::to_string(r.limit_bytes));
        workdir w;
        const std::vector<std::string> results = results_of(r.program);
        write_earlier_results(w, results);
        w.dir.write("p.txt", particle_text(random_spheres(r.particles, 3)));
        w.dir.write("o.txt", orientation_text(random_vectors(r.particles, 4)));
        // Set only after the inputs are written, because it binds this process as well: 2000
        // particle records need more than 4096 bytes. It is lifted at the end of each pass, so the
        // next row can write its own inputs.
        file_size_limit limit(r.limit_bytes);
        const run_result result = run(r.program, {"p.txt", "o.txt"}, w.dir.path());
        EXPECT_EQ(result.status, 1);
        // rfind(text, 0) == 0 asks whether the message starts with the text. The prefix stops
        // before the result file's name, so the check serves both programs.
        EXPECT_EQ(result.err.rfind(r.program.substr(r.program.rfind('/') + 1) + ": cannot write ./data/", 0), 0u)
            << result.err;
        EXPECT_NE(result.err.find(": File too large\n"), std::string::npos) << result.err;
        // random_spheres() places centres in [0, 1)^3 by default, which lies inside the box [-0.5,
        // 1.5)^3, so all 2000 particles count as stored.
        if (r.program == clip) {
            EXPECT_EQ(result.out.rfind("2000 ", 0), 0u) << "the census comes before the result file";
        }
        // The earlier text must survive whole, so a table cut short at the limit may not appear
        // under the result's name.
        for (const std::string& name : results) EXPECT_EQ(w.dir.read("data/" + name), "earlier " + name + "\n");
        std::vector<std::string> sorted = results;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(w.dir.list("data"), sorted);
    }
}

TEST(cli_test, census_that_cannot_be_written_fails_the_run) {
    workdir w;
    write_earlier_results(w, {"feret_small"});
    w.dir.write("p.txt", "1 0.5 0.5 0.5 0.1\n");
    w.dir.write("o.txt", "1 0 0 1\n");
    // The first argument after the script becomes $0, so the program's path reaches the shell
    // without being pasted into the command. exec replaces the shell, which makes the status the
    // program's own. Every write to /dev/full fails with ENOSPC.
    const run_result result = run("/bin/sh", {"-c", "exec \"$0\" p.txt o.txt > /dev/full", clip}, w.dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "feret_clip: cannot write standard output: No space left on device\n");
    // A lost census counts as a failed run, so the new table must not have replaced the earlier
    // one by then.
    EXPECT_EQ(w.dir.read("data/feret_small"), "earlier feret_small\n");
    EXPECT_EQ(w.dir.list("data"), std::vector<std::string>{"feret_small"});
}

TEST(cli_test, particle_file_read_once_from_a_pipe_or_a_fifo) {
    // The library and the table reader share one reading: a file that can
    // be read only once gives what a regular file gives.
    const std::string particles = particle_text(random_spheres(300, 9, -0.4, 1.4, 0.03));
    const std::string orientations = orientation_text(random_vectors(300, 10));
    for (const std::string& program : {clip, profile}) {
        SCOPED_TRACE(program);
        // The run on regular files is the reference for the three that follow.
        workdir regular;
        const run_result expected = regular.run_tool(program, particles, orientations);
        ASSERT_EQ(expected.status, 0) << expected.err;

        workdir piped;
        piped.dir.write("o.txt", orientations);
        // /dev/stdin is the pipe that run() fills with the particles. It cannot be rewound, so a
        // second reading would find nothing.
        const run_result from_pipe = run(program, {"/dev/stdin", "o.txt"}, piped.dir.path(), &particles);
        EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
        EXPECT_EQ(from_pipe.out, expected.out);

        workdir fifo;
        fifo.dir.write("o.txt", orientations);
        ASSERT_EQ(mkfifo((fifo.dir.path() + "/p.fifo").c_str(), 0600), 0);
        // Opening a FIFO for writing blocks until someone opens it for reading, and run() returns
        // only when the program has ended, so the writing needs its own thread. It is joined
        // before `fifo` goes out of scope, because the thread uses that directory and destroying a
        // joinable std::thread terminates the process.
        std::thread writer([&] { fifo.dir.write("p.fifo", particles); });
        const run_result from_fifo = run(program, {"p.fifo", "o.txt"}, fifo.dir.path());
        writer.join();
        EXPECT_EQ(from_fifo.status, 0) << from_fifo.err;
        EXPECT_EQ(from_fifo.out, expected.out);
        // Both files FIFOs, the orientations written first: the two are read at once.
        workdir fifos;
        ASSERT_EQ(mkfifo((fifos.dir.path() + "/p.fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkfifo((fifos.dir.path() + "/o.fifo").c_str(), 0600), 0);
        // A single thread writes both, so p.fifo gets no writer until o.fifo has been opened and
        // written. A program that finished the particles before opening the orientations would
        // wait on p.fifo while this thread waited on o.fifo, and neither would move.
        std::thread in_turn([&] {
            fifos.dir.write("o.fifo", orientations);
            fifos.dir.write("p.fifo", particles);
        });
        const run_result from_fifos = run(program, {"p.fifo", "o.fifo"}, fifos.dir.path());
        in_turn.join();
        EXPECT_EQ(from_fifos.status, 0) << from_fifos.err;
        EXPECT_EQ(from_fifos.out, expected.out);
        for (const std::string& name : results_of(program)) {
            EXPECT_SAME_TEXT(regular.dir.read("data/" + name), piped.dir.read("data/" + name)) << name;
            EXPECT_SAME_TEXT(regular.dir.read("data/" + name), fifo.dir.read("data/" + name)) << name;
            EXPECT_SAME_TEXT(regular.dir.read("data/" + name), fifos.dir.read("data/" + name)) << name;
        }

        // A faulty particle file ends the run though nobody ever writes the
        // orientation FIFO.
        workdir stuck;
        stuck.dir.write("p.txt", "1 0.5 0.5 x\n");
        ASSERT_EQ(mkfifo((stuck.dir.path() + "/o.fifo").c_str(), 0600), 0);
        // Opening o.fifo for reading blocks while it has no writer. If the program waited for
        // that, timeout would stop it after 60 seconds and exit with 124; otherwise it passes on
        // the program's own status, the 1 expected here.
        const run_result ended = run("/usr/bin/timeout", {"60", program, "p.txt", "o.fifo"}, stuck.dir.path());
        EXPECT_EQ(ended.status, 1) << ended.err;
        EXPECT_EQ(ended.err, "voro++: File import error\n");
    }
}

TEST(cli_test, one_row_per_record_on_a_random_packing) {
    // Some centres lie in the margin and some outside the box entirely.
    workdir w;
    // The box covers 2.0 of the 2.4 range on each axis, (2.0 / 2.4)^3 or about 58% of the volume,
    // so roughly 290 of the 500 centres are expected inside.
    const auto spheres = random_spheres(500, 11, -0.7, 1.7, 0.05);
    const run_result result = w.run_tool(clip, particle_text(spheres), orientation_text(random_vectors(500, 12)));
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> rows = lines(w.dir.read("data/feret_small"));
    EXPECT_EQ(rows.size(), 500u);
    int stored = 0, zero_rows = 0;
    for (std::size_t i = 0; i < spheres.size(); ++i) {
        const sphere& s = spheres[i];
        // The box is half-open on each axis: a centre at exactly -0.5 is stored and one at exactly
        // 1.5 is not.
        const bool inside = s.x >= -0.5 && s.x < 1.5 && s.y >= -0.5 && s.y < 1.5 && s.z >= -0.5 && s.z < 1.5;
        stored += inside;
        // Counts zero rows of both kinds: records outside the box, and stored particles whose cell
        // the cube's walls cut away.
        zero_rows += rows[i] == "0 0";
        if (!inside) {
            EXPECT_EQ(rows[i], "0 0") << "record " << i + 1;
        }
    }
    const std::vector<std::string> census = fields(lines(result.out).at(0));
    EXPECT_EQ(std::stoi(census.at(0)), stored);
    // The census counts only stored particles without a cell, so the rows of outside records are
    // taken off. With 290 stored and 300 zero rows, for example, 300 - (500 - 290) = 90.
    EXPECT_EQ(std::stoi(census.at(1)), zero_rows - (500 - stored));
    // Makes sure the packing has such cells at all, since the comparison above would also hold
    // with zero on both sides.
    EXPECT_GT(std::stoi(census.at(1)), 0);
}

TEST(cli_test, running_out_of_memory_is_reported_and_keeps_earlier_results) {
#ifdef FERET_SANITIZED
    GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#else
    // The packing is made once, without a memory limit, and both programs read it through absolute
    // paths from their own working directories.
    scratch_dir packing;
    const std::string p = packing.path() + "/p.txt", o = packing.path() + "/o.txt";
    ASSERT_EQ(run(FERET_MAKE_PACKING, {"--count", "100000", "--seed", "2", p, o}, packing.path()).status, 0);
    // The limit is set inside the child shell and survives exec, so it binds the program but not
    // this process. ulimit -v counts in units of 1024 bytes, and && keeps the program from running
    // unlimited if the limit cannot be set.
    for (const std::string& program : {clip, profile}) {
        SCOPED_TRACE(program);
        workdir w;
        const std::vector<std::string> results = results_of(program);
        write_earlier_results(w, results);
        // 20 MB of address space: enough to start, not for 10^5 particles.
        const run_result result =
            run("/bin/sh", {"-c", "ulimit -v 20000 && exec \"$0\" \"$1\" \"$2\"", program, p, o}, w.dir.path());
        const std::string name = program.substr(program.rfind('/') + 1);
        EXPECT_EQ(result.status, 1);
        // For feret_clip this also means that memory runs out before the census is printed.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.first_error_line().rfind(name + ": out of memory", 0), 0u) << result.err;
        // The first line break must be the last byte, which allows exactly one line. With empty
        // output both sides would be npos and agree, so the prefix check before this one is what
        // rules that out.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
        expect_earlier_results_only(w, results);
    }
#endif
}
