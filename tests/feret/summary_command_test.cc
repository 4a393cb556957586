// feret summary end to end: its outputs (tables committed together, the
// same tables on standard output, a picture), and its faults, each one line
// that leaves nothing behind. The numbers themselves are checked against
// closed forms in tests/core/summary_test.cc and against numpy on the cells
// table in python/tests/test_summary.py.

#include <algorithm>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;

namespace {

// The tests run the built command as a child process and judge it from outside: exit status,
// standard output, standard error and the files left in a scratch directory. That directory is the
// child's working directory, so relative names such as "run" land there, while the input dumps are
// named by the full examples prefix. Where later checks index into output lines, an ASSERT on the
// status or the line count comes first, so that a failed run stops the test there.
const std::string command = FERET_COMMAND;
const std::string examples = FERET_EXAMPLES;

TEST(summary_command_test, tables_go_to_files_committed_together_or_to_standard_output) {
    scratch_dir dir;
    const std::string dump = examples + "/periodic.dump";
    const std::vector<std::string> args = {"summary", "--along", "z", "--bins", "5", "--histogram", "neighbours",
                                           "--mean", "phi", dump};
    // Copied, so that args stays free of output options for the standard output run and the
    // --average run below.
    std::vector<std::string> to_files = args;
    to_files.insert(to_files.end(), {"-o", "run", "--plot", "run.png"});
    const run_result files = run(command, to_files, dir.path());
    ASSERT_EQ(files.status, 0) << files.err;
    EXPECT_EQ(files.out, "");
    // The whole listing is compared, so a leftover temporary file would fail here as surely as a
    // missing table.
    EXPECT_EQ(dir.list("."), (std::vector<std::string>{"run.frames.tsv", "run.histogram.tsv", "run.png", "run.profile.tsv"}));
    // A PNG file starts with a non-ASCII byte and then the letters PNG, hence the offset of 1.
    EXPECT_EQ(dir.read("run.png").substr(1, 3), "PNG");
    const run_result out = run(command, args, dir.path());
    ASSERT_EQ(out.status, 0) << out.err;
    // On standard output the tables come as frames, profile, histogram, with one blank line
    // between neighbours.
    EXPECT_EQ(out.out, dir.read("run.frames.tsv") + "\n" + dir.read("run.profile.tsv") + "\n" + dir.read("run.histogram.tsv"));
    EXPECT_EQ(out.err, files.err);
    // Each table: a line naming its estimators, the header, then its rows:
    // four frames, 5 bins of each frame's profile and histogram.
    const std::vector<std::string> frames = lines(dir.read("run.frames.tsv"));
    // 6 is the estimator line, the header and four frames. It is asserted because the next checks
    // index into the lines.
    ASSERT_EQ(frames.size(), 6u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the find on the
    // next line accepts the text anywhere.
    EXPECT_EQ(frames[0].rfind("# a row a frame; bulk: the non-empty cells with boundary_distance >= 1", 0), 0u);
    EXPECT_NE(frames[0].find("sum of solid / sum of cell volume"), std::string::npos);
    EXPECT_EQ(frames[1], "timestep\tparticles\tempty\ton_bounds\tbulk\tphi\tvolume_mean\tvolume_sd\tk\tvolume_min\tmean_phi");
    EXPECT_EQ(lines(dir.read("run.profile.tsv")).size(), 2u + 4 * 5);
    EXPECT_EQ(lines(dir.read("run.histogram.tsv"))[1], "timestep\tframes\tbin\tlo\thi\tcount\tdensity");
    // With --average one profile, the frames summed.
    std::vector<std::string> averaged = args;
    averaged.push_back("--average");
    const std::vector<std::string> profile = lines(run(command, averaged, dir.path()).out);
    // An empty line is the separator between tables, so finding one shows that more than one table
    // was printed.
    EXPECT_NE(std::find(profile.begin(), profile.end(), std::string()), profile.end());
    // An averaged row starts with a timestep and then the number of frames summed, here 5000 and
    // 4. The 5 profile bins and the 5 histogram bins both carry that prefix, which makes 10 rows.
    EXPECT_EQ(std::count_if(profile.begin(), profile.end(), [](const std::string& l) { return l.rfind("5000\t4\t", 0) == 0; }),
              5 + 5);
}

TEST(summary_command_test, the_same_bytes_at_any_number_of_threads) {
    scratch_dir dir;
    std::string first;
    for (const char* threads : {"1", "3", "8"}) {
        const run_result r = run(command, {"summary", "--threads", threads, "--bulk-layers", "2", "--along", "x", "--bins",
                                           "9", "--histogram", "volume", "--mean", "index,beta", "-o", "run.json",
                                           examples + "/poured5k.dump"},
                                 dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        // Only the single-threaded run fills first, and its own comparison is trivial; the runs
        // with 3 and 8 threads are held against it. Each run writes the same run.json, so it has
        // to be read before the next one starts.
        if (first.empty()) first = dir.read("run.json");
        EXPECT_EQ(dir.read("run.json"), first) << threads << " threads";
    }
}

TEST(summary_command_test, an_empty_bulk_is_a_row_of_counts_without_means) {
    scratch_dir dir;
    const run_result r =
        run(command, {"summary", "--bulk-layers", "100", "--mean", "neighbours", examples + "/poured5k.dump"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Index 2 skips the estimator line and the header. The fifth value, 0, is the bulk count, and
    // the six columns after it, the requested mean included, have nothing to average and read nan.
    // The status above is still 0: an empty bulk is a result and not a fault.
    EXPECT_EQ(lines(r.out)[2], "50001\t5000\t0\t1240\t0\tnan\tnan\tnan\tnan\tnan\tnan");
}

TEST(summary_command_test, faults_are_one_line_and_leave_nothing) {
    scratch_dir dir;
    const std::string dump = examples + "/poured5k.dump";
    const struct {
        // Only the options that differ; the loop puts "summary" before them and the dump after
        // them.
        std::vector<std::string> args;
        // Matched as a prefix, so an entry may stop early, as the one for 'colour' does before the
        // rest of the column names.
        std::string err;
    } faults[] = {
        {{"--along", "z", "--bins", "0"}, "feret: --bins must be at least 1"},
        {{"--histogram", "volume", "--bins", "-3"}, "feret: --bins must be at least 1"},
        {{"--along", "z", "--range", "0.02", "0.01"}, "feret: --range needs LO < HI"},
        {{"--range", "0", "1"}, "feret: --range: applies to a profile: give --along or --radial"},
        {{"--radial", "0", "0", "--range", "-1", "1"}, "feret: --range of --radial needs LO >= 0 (a distance from the axis)"},
        {{"--along", "w"}, "feret: --along: 'w' is not x, y or z"},
        {{"--along", "z", "--radial", "0", "0"}, "feret: --along: and --radial: one profile a run"},
        // (the catalogue follows: every column's name)
        {{"--histogram", "colour"},
         "feret: --histogram: 'colour' is not a column (volume, phi, neighbours, n5, ...); the columns are volume, area, "},
        {{"--mean", "upper"},
         "feret: --mean: upper needs a direction: give one of --orientation, --quaternion, --direction, "
         "--orientation-file"},
        {{"--mean", "phi,phi"}, "feret: --mean: 'phi' is given twice"},
        {{"--columns", "volume"},
         "feret: --columns: feret summary measures the columns it needs: name them with --mean or --histogram"},
        {{"--plot", "run.jpg"}, "feret: --plot: needs a name ending in .png"},
        {{"--bulk-layers", "-1"}, "feret: --bulk-layers must not be negative"},
        {{"-o", "nodir/run"}, "feret: cannot write nodir/run.frames.tsv: No such file or directory"},
        {{"--plot", "nodir/run.png"}, "feret: cannot write nodir/run.png: No such file or directory"},
        {{"--radial", "1", "1", "-o", "run"},
         "feret: " + dump + ": timestep 50001: --radial: the axis at x = 1, y = 1 is not inside the box: "
                            "give --range"},
    };
    // The cases share one directory, which is listed once at the end of the test: a stray file
    // fails there without telling which case wrote it.
    for (const auto& f : faults) {
        std::vector<std::string> args = {"summary"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        args.push_back(dump);
        const run_result r = run(command, args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The line, or its beginning.
        const std::vector<std::string> err = lines(r.err);
        // The message may be any line of standard error, so other lines around it do not fail the
        // case.
        EXPECT_TRUE(std::any_of(err.begin(), err.end(), [&](const std::string& l) { return l.rfind(f.err, 0) == 0; }))
            << r.err;
    }
    // No gnuplot: one line, and no table either.
    const run_result r = run("/usr/bin/env", {"PATH=/nonexistent", command, "summary", "-o", "run", "--plot", "run.png", dump},
                             dir.path());
    EXPECT_EQ(r.status, 1);
    // The closing newline pins the end of the message, which the prefix match above leaves open.
    EXPECT_NE(r.err.find("feret: --plot run.png: drawing needs gnuplot, which is not installed (Debian: apt-get install "
                         "gnuplot-nox)\n"),
              std::string::npos)
        << r.err;
    // Covers the fault cases and the run without gnuplot together. That run was given -o as well
    // as --plot, so a table written before the drawing failed would show up here.
    EXPECT_EQ(dir.list("."), std::vector<std::string>{});
}

}  // namespace
