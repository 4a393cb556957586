// The feret command end to end, through the built program: the same numbers
// as the tools, real dumps with periodic axes and several frames, and every
// fault ending the run without touching the -o file.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <algorithm>
#include <cmath>
#include <random>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/format.hh"
#include "support.hh"

using namespace test_support;

namespace {

// Drives the built feret program as a user would: each test puts dumps, particle files or
// direction files into a scratch directory, calls run with an argument list, and checks the exit
// status, both output streams and the files left behind. Expected values come from the older
// tools, from small boxes worked out by hand, or from a second run that must agree byte for byte.
// The helpers split the tab-separated table and rebuild the census lines, so most checks compare
// whole texts. Fault tests also list the directory before and after, since a failed run must leave
// it unchanged.
const std::string command = FERET_COMMAND;
const std::string examples = FERET_EXAMPLES;

// The tools' six-digit text of a value the command wrote.
std::string six_digits(const std::string& text) {
    // The text goes through a double and is written again by the formatter, so the comparison with
    // a tool's file is one of strings. No tolerance is involved: a value that rounds to another
    // sixth digit fails.
    std::string out;
    feret::append_number(out, number(text));
    return out;
}

// One "lo hi" pair for each axis, in the order x, y, z, as dump_text writes them on the three
// lines below the box header.
const std::vector<std::string> unit_bounds = {"0 1", "0 1", "0 1"};

// Expects a table of the given rows, every number within 1e-14 of the expected one.
void expect_near(const std::string& text, const std::vector<std::vector<std::string>>& expected) {
    const auto rows = table(text);
    // The extra row is the header, which is not compared. A failed ASSERT here returns from this
    // helper only; the calling test goes on. The timestep and ID columns are compared as numbers
    // like the others.
    ASSERT_EQ(rows.size(), expected.size() + 1) << text;
    for (std::size_t r = 0; r < expected.size(); ++r) {
        ASSERT_EQ(rows[r + 1].size(), expected[r].size()) << text;
        for (std::size_t c = 0; c < expected[r].size(); ++c)
            EXPECT_NEAR(number(rows[r + 1][c]), number(expected[r][c]), 1e-14) << "row " << r << " column " << c;
    }
}

// Index of the column `name` in a table's header row: columns are found by name.
std::size_t column(const std::vector<std::string>& header, const std::string& name) {
    const auto at = std::find(header.begin(), header.end(), name);
    // This function returns a value, so it can only use EXPECT, not ASSERT. For a missing name it
    // records the failure and returns the header's length, an index one past the last column.
    EXPECT_NE(at, header.end()) << "no column " << name;
    return static_cast<std::size_t>(at - header.begin());
}

// How many rows of `rows` (a table, header first) read 1 in the column boundary.
long long count_on_bounds(const std::vector<std::vector<std::string>>& rows) {
    // Both at() calls throw on an empty table or a short row, so a malformed table ends the test
    // instead of yielding a count that is too low.
    const std::size_t b = column(rows.at(0), "boundary");
    long long n = 0;
    for (std::size_t r = 1; r < rows.size(); ++r) n += rows[r].at(b) == "1";
    return n;
}

// The census line the command prints for a frame.
std::string census_line(const std::string& timestep, int held, long long on_bounds) {
    // Fits only frames with no empty cell, and with counts the command words in the plural. For a
    // single particle or cell it writes "1 particle held" and "1 cell on the bounds", which the
    // tests concerned spell out themselves.
    return "feret: timestep " + timestep + ": " + std::to_string(held) + " particles held, 0 empty cells, " +
           std::to_string(on_bounds) + " cells on the bounds\n";
}

// The first line of standard error that is not a frame's census line.
std::string fault_line(const std::string& err) {
    // rfind with position 0 asks whether the line starts with the prefix. Notices about a frame
    // share the prefix of the census and are skipped too. A fault that mentions a timestep names
    // its file first, as in "feret: good.dump: timestep 1: ...", so it is found.
    for (const std::string& line : lines(err))
        if (line.rfind("feret: timestep ", 0) != 0) return line;
    return "";
}

// Writes `text` into the FIFO at `path` once a reader has opened it; gives
// up after 30 s without one, so that a run that never opens it ends the test.
void feed_fifo(const std::string& path, const std::string& text) {
    // Opening a FIFO for writing with O_NONBLOCK fails as long as no process has it open for
    // reading. The loop therefore polls: 3000 tries with a pause of 10 ms make the 30 s. A plain
    // blocking open would hang the test if the run never opened the FIFO.
    int fd = -1;
    for (int tries = 0; tries < 3000 && fd < 0; ++tries) {
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) usleep(10000);
    }
    if (fd < 0) return;
    // Non-blocking mode was wanted for the open alone. With it still set, a write into a full pipe
    // would fail with EAGAIN, and the loop below would take that for the end and cut the input
    // short.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A reader that stops early gives EPIPE here rather than SIGPIPE to the test.
    sigset_t pipe_signal;
    // The mask belongs to the calling thread and is not put back, so this function is meant for a
    // thread of its own, which is how the input test starts it.
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // A write may take only part of the text, so the loop goes on from the bytes already sent. Any
    // error, EPIPE included, ends it quietly: the comparison of the run's output then shows the
    // loss.
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = write(fd, text.data() + sent, text.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Closing the only writing end gives the reader its end of file. Without it the run would keep
    // waiting for more input.
    close(fd);
}

}  // namespace

TEST(feret_test, same_numbers_as_the_tools_on_the_bundled_packing) {
    const std::string particles = examples + "/poured5k.particles";
    const std::string orientations = examples + "/poured5k.orientations";
    workdir w;
    // The two tools write their results below data/ in the working directory, and the comparisons
    // further down read them from there. They must therefore run, and succeed, in the same
    // directory first.
    ASSERT_EQ(run(FERET_CLIP, {particles, orientations}, w.dir.path()).status, 0);
    ASSERT_EQ(run(FERET_PROFILE, {particles, orientations}, w.dir.path()).status, 0);
    // The box is wider than the clip region given next: it spans -0.5 to 1.5 along each axis, a
    // volume of 2 * 2 * 2 = 8, which the sum of the profile's volumes is checked against at the
    // end.
    const std::vector<std::string> box = {"--box", "-0.5", "1.5", "-0.5", "1.5", "-0.5", "1.5"};

    std::vector<std::string> args = {"extents"};
    args.insert(args.end(), box.begin(), box.end());
    for (const char* a : {"--clip", "0", "1", "0", "1", "0", "1", "--orientation-file"}) args.push_back(a);
    args.push_back(orientations);
    args.push_back(particles);
    const run_result clipped = run(command, args, w.dir.path());
    ASSERT_EQ(clipped.status, 0) << clipped.err;
    const auto extents = table(clipped.out);
    ASSERT_EQ(extents.size(), 5001u);
    EXPECT_EQ(extents[0], (std::vector<std::string>{"timestep", "id", "lower", "upper", "volume", "boundary"}));
    // The census is rebuilt from the table itself: 5000 rows, and as many cells on the bounds as
    // rows that read 1 under boundary. Comparing the whole stream also shows that nothing else was
    // printed.
    EXPECT_EQ(clipped.err, census_line("0", 5000, count_on_bounds(extents)));
    const std::vector<std::string> small = lines(w.dir.read("data/feret_small"));
    ASSERT_EQ(small.size(), 5000u);
    // The tool's file has no header, so its line r belongs to table row r + 1. Its position is
    // also the particle's ID minus one, which ties the table to ascending IDs from 1 to 5000.
    for (std::size_t r = 0; r < small.size(); ++r) {
        const std::vector<std::string>& row = extents[r + 1];
        ASSERT_EQ(row.size(), 6u);
        EXPECT_EQ(row[0], "0");
        EXPECT_EQ(row[1], std::to_string(r + 1));
        EXPECT_EQ(six_digits(row[2]) + " " + six_digits(row[3]), small[r]) << "ID " << r + 1;
    }

    // The profile runs over the whole box, without --clip. Its extents are therefore compared with
    // data/feret, not with data/feret_small as above.
    args = {"profile"};
    args.insert(args.end(), box.begin(), box.end());
    for (const std::string& a : {std::string("--orientation-file"), orientations, particles}) args.push_back(a);
    const run_result profiled = run(command, args, w.dir.path());
    ASSERT_EQ(profiled.status, 0) << profiled.err;
    const auto profile = table(profiled.out);
    ASSERT_EQ(profile.size(), 5001u);
    // 107 columns are the six of the extents table and the 101 entries p0 to p100, so 100 slices
    // are the default when --slices is not given.
    ASSERT_EQ(profile[0].size(), 107u);
    const std::size_t p0 = column(profile[0], "p0"), volume = column(profile[0], "volume");
    EXPECT_EQ(profile[0][p0 + 100], "p100");
    const std::vector<std::string> extent_rows = lines(w.dir.read("data/feret"));
    const std::vector<std::string> profile_rows = lines(w.dir.read("data/volume_function"));
    ASSERT_EQ(extent_rows.size(), 5000u);
    ASSERT_EQ(profile_rows.size(), 5000u);
    double volume_sum = 0;
    for (std::size_t r = 0; r < extent_rows.size(); ++r) {
        const std::vector<std::string>& row = profile[r + 1];
        ASSERT_EQ(row.size(), 107u);
        EXPECT_EQ(six_digits(row[2]) + " " + six_digits(row[3]), extent_rows[r]) << "ID " << r + 1;
        std::string line;
        // The tool ends each number with a blank, the last one included, so the line is built the
        // same way and compared with its trailing blank in place.
        for (std::size_t k = p0; k < row.size(); ++k) line += six_digits(row[k]) + " ";
        EXPECT_EQ(line, profile_rows[r]) << "ID " << r + 1;
        // The profile is cumulative along the direction: its last entry has passed the whole cell.
        // The tolerance scales with the cell's volume, so small cells are held to the same
        // relative accuracy.
        EXPECT_NEAR(number(row[p0 + 100]), number(row[volume]), 1e-12 * number(row[volume]))
            << "the top entry is the cell's volume";
        volume_sum += number(row[volume]);
    }
    // The cells fill the box without gaps or overlaps, so their volumes add up to 8. The tolerance
    // is 1e-9 of that.
    EXPECT_NEAR(volume_sum, 8.0, 8e-9);
}

TEST(feret_test, periodic_dump_of_several_frames) {
    scratch_dir dir;
    const std::string dump = examples + "/periodic.dump";
    const run_result all = run(command, {"profile", "--direction", "0", "0", "1", "--slices", "4", dump}, dir.path());
    ASSERT_EQ(all.status, 0) << all.err;
    const auto rows = table(all.out);
    // One header for the whole run, then 400 rows for each of the four frames; the header is not
    // repeated between frames.
    ASSERT_EQ(rows.size(), 1u + 4 * 400);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"timestep", "id", "lower", "upper", "volume", "boundary", "p0", "p1",
                                                 "p2", "p3", "p4"}));
    // Per frame, the census; before the first frame's, the spheres that
    // reach beyond z's walls (x and y are periodic), counted from the dump
    // itself; at the end, how many frames have such spheres.
    const std::vector<std::string> dump_lines = lines(read_file(dump));
    std::string expected_err;
    std::vector<std::string> alone;  // what a run of that one frame prints
    int frames_beyond = 0;
    for (int f = 0; f < 4; ++f) {
        // A frame takes 9 header lines and 400 atom lines, 409 in all. With lines counted from 0,
        // the atoms of frame 0 start at 9 and those of frame 1 at 418.
        const std::size_t first = static_cast<std::size_t>(f) * (9 + 400) + 9;  // atom lines: id type x y z radius ...
        int beyond = 0;
        for (std::size_t k = first; k < first + 400; ++k) {
            const std::vector<std::string> atom = fields(dump_lines.at(k));
            const double z = number(atom.at(4)), radius = number(atom.at(5));
            // Only z has walls, at 0 and 0.0504. A sphere reaches beyond when its centre minus or
            // plus its radius passes one of them, even though the centre itself is inside.
            beyond += z - radius < 0 || z + radius > 0.0504;
        }
        const std::string timestep = std::to_string(5000 * (f + 1));
        const std::string notice = beyond == 0 ? std::string()
                                               : "feret: timestep " + timestep + ": " + std::to_string(beyond) +
                                                     " spheres reach beyond the box's bounds on a non-periodic axis "
                                                     "(their cells are cut inside the sphere)\n";
        // A run prints the notice for the first affected frame only, but the closing line counts
        // them all, so the counter goes up for every affected frame. The increment sits behind the
        // && and is skipped for frames without such spheres.
        if (beyond > 0 && ++frames_beyond == 1) expected_err += notice;
        std::vector<std::vector<std::string>> frame_rows = {rows[0]};
        frame_rows.insert(frame_rows.end(), rows.begin() + 1 + 400 * f, rows.begin() + 1 + 400 * (f + 1));
        expected_err += census_line(timestep, 400, count_on_bounds(frame_rows));
        // Run alone, an affected frame is the first of its run, so its notice comes back. The
        // closing summary line is not part of this text: it appears only for the run over several
        // frames.
        alone.push_back(notice + census_line(timestep, 400, count_on_bounds(frame_rows)));
    }
    expected_err += "feret: spheres reach beyond the box's bounds on a non-periodic axis in " +
                    std::to_string(frames_beyond) + " of the 4 frames measured\n";
    EXPECT_EQ(all.err, expected_err);
    EXPECT_NE(expected_err.find("spheres reach beyond"), std::string::npos) << "the bundled frames have such spheres";
    const double box_volume = 0.012 * 0.012 * 0.0504;
    std::map<std::string, std::string> frames;  // timestep -> its lines
    for (int f = 0; f < 4; ++f) {
        SCOPED_TRACE(f);
        const std::string timestep = std::to_string(5000 * (f + 1));
        double volume = 0;
        for (int k = 0; k < 400; ++k) {
            const std::vector<std::string>& row = rows[static_cast<std::size_t>(1 + 400 * f + k)];
            ASSERT_EQ(row.size(), 11u);
            EXPECT_EQ(row[0], timestep);
            EXPECT_EQ(row[1], std::to_string(k + 1)) << "rows in ascending ID order";
            // Both extents are measured from the particle's centre along the direction. The lower
            // one is therefore negative and the upper one positive, provided the centre lies
            // inside its cell.
            EXPECT_LT(number(row[2]), 0);
            EXPECT_GT(number(row[3]), 0);
            EXPECT_NEAR(number(row[10]), number(row[4]), 1e-12 * number(row[4]));
            volume += number(row[4]);
        }
        // Along x and y the cells wrap, but each volume is counted once, so the sum is still that
        // of the box, 0.012 * 0.012 * 0.0504.
        EXPECT_NEAR(volume, box_volume, 1e-9 * box_volume);
    }
    const std::vector<std::string> all_lines = lines(all.out);
    // Cuts one frame out of the full table and puts the header before it, which is what a run
    // restricted to that frame has to print. Frames are counted from 0, so block(3) is timestep
    // 20000.
    const auto block = [&](int f) {
        std::string text = all_lines[0] + "\n";
        for (int k = 0; k < 400; ++k) text += all_lines[static_cast<std::size_t>(1 + 400 * f + k)] + "\n";
        return text;
    };

    const run_result last = run(command, {"profile", "--direction", "0", "0", "1", "--slices", "4", "--frames", "last", dump},
                                dir.path());
    EXPECT_EQ(last.status, 0);
    EXPECT_SAME_TEXT(block(3), last.out);
    // Standard error must match as well: the notice, if the frame has one, and the census, without
    // the closing line about several frames.
    EXPECT_EQ(last.err, alone[3]);
    const run_result first = run(command, {"profile", "--direction", "0", "0", "1", "--slices", "4", "--frames", "first", dump},
                                 dir.path());
    EXPECT_SAME_TEXT(block(0), first.out);
    // The list is given in descending order on purpose: the rows still come out in the file's
    // order, 10000 before 20000.
    const run_result two = run(command, {"profile", "--direction", "0", "0", "1", "--slices", "4", "--frames",
                                       "20000,10000", dump},
                               dir.path());
    EXPECT_EQ(two.status, 0);
    // The second block loses its header, everything up to and including its first newline, because
    // the run prints one header only.
    EXPECT_SAME_TEXT(block(1) + block(3).substr(block(3).find('\n') + 1), two.out);

    // --frames first and a list read the frames after the chosen ones for
    // their timesteps only: a dump still being written, ending in a partial
    // frame, serves them, though not all.
    const std::string text = read_file(dump);
    // Cutting 1000 bytes off the end leaves the frames of 5000, 10000 and 15000 whole and the last
    // one short of atom lines.
    dir.write("growing.dump", text.substr(0, text.size() - 1000));
    const std::vector<std::string> profile = {"profile", "--direction", "0", "0", "1", "--slices", "4", "--frames"};
    std::vector<std::string> args = profile;
    args.insert(args.end(), {"first", "growing.dump"});
    const run_result growing_first = run(command, args, dir.path());
    EXPECT_EQ(growing_first.status, 0) << growing_first.err;
    EXPECT_EQ(growing_first.out, block(0));
    args = profile;
    args.insert(args.end(), {"10000", "growing.dump"});
    const run_result growing_listed = run(command, args, dir.path());
    EXPECT_EQ(growing_listed.status, 0) << growing_listed.err;
    EXPECT_EQ(growing_listed.out, block(1));
    args = profile;
    args.insert(args.end(), {"all", "growing.dump"});
    // With all, the partial frame is to be measured, so the run has to fail. Only the status is
    // checked here; the wording for a frame cut short is covered by the table of faults.
    EXPECT_EQ(run(command, args, dir.path()).status, 1);

    // The same file compressed reads the same.
    write_gzip(dir.path() + "/periodic.dump.gz", read_file(dump));
    const run_result gz = run(command, {"profile", "--direction", "0", "0", "1", "--slices", "4", "periodic.dump.gz"},
                              dir.path());
    EXPECT_EQ(gz.status, 0);
    EXPECT_SAME_TEXT(all.out, gz.out);
}

TEST(feret_test, columns_box_and_orientation_sources) {
    scratch_dir dir;
    // Four atoms, IDs not in order, in a box of 2 along x: cells split at x = 1 and y = 0.5.
    const std::vector<std::string> bounds = {"0 2", "0 1", "0 1"};
    // The four radii are equal, so the cells are boxes of 1 by 0.5 by 1 with volume 0.5. Atom 7
    // looks along x and spans -0.5 to 0.5; atom 3 looks along y and spans -0.25 to 0.25. The
    // directions have lengths 1, 2, 3 and 1, one of them pointing backwards: only the unit vector
    // may matter.
    const std::vector<std::string> atoms = {"7 0.5 0.25 0.5 0.1 1 0 0", "3 1.5 0.75 0.5 0.1 0 2 0",
                                            "5 0.5 0.75 0.5 0.1 0 0 3", "2 1.5 0.25 0.5 0.1 0 -1 0"};
    dir.write("plain.dump", dump_text{9, "ff ff ff", bounds, "id x y z radius dx dy dz", atoms}.str());
    const run_result plain = run(command, {"extents", "--orientation", "dx,dy,dz", "plain.dump"}, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The dump's upper bounds belong to the box, so the container reaches a
    // few units in the last place beyond them: cells at the top are as much
    // bigger.
    expect_near(plain.out, {{"9", "2", "-0.25", "0.25", "0.5", "1"},
                            {"9", "3", "-0.25", "0.25", "0.5", "1"},
                            {"9", "5", "-0.5", "0.5", "0.5", "1"},
                            {"9", "7", "-0.5", "0.5", "0.5", "1"}});

    // Scaled coordinates, the radius as a constant, directions matched by ID
    // from a file in another order, and one direction for all.
    dir.write("scaled.dump", dump_text{9, "ff ff ff", bounds, "id xs ys zs",
                                       {"7 0.25 0.25 0.5", "3 0.75 0.75 0.5", "5 0.25 0.75 0.5", "2 0.75 0.25 0.5"}}
                                 .str());
    // Records are matched by ID, not by position. The blank line is skipped, and ID 99 belongs to
    // no atom, so its zero direction must not fail the run, whereas a zero direction of a held
    // particle does.
    dir.write("o.txt", "5 0 0 3\n\n3 0 2 0\n7 1 0 0\n99 0 0 0\n2 0 -1 0\n");
    EXPECT_SAME_TEXT(plain.out,
                     run(command, {"extents", "--orientation-file", "o.txt", "--radius-value", "0.1", "scaled.dump"}, dir.path()).out);
    // Here --box gives the bounds, and the expected numbers are compared as text. With one
    // direction along y for all, atoms 5 and 7 now span -0.25 to 0.25 too. The length 2 of the
    // direction leaves no trace.
    const run_result along_y = run(command, {"extents", "--direction", "0", "2", "0", "--box", "0", "2", "0", "1", "0", "1",
                                           "plain.dump"},
                                   dir.path());
    EXPECT_EQ(along_y.out,
              "timestep\tid\tlower\tupper\tvolume\tboundary\n"
              "9\t2\t-0.25\t0.25\t0.5\t1\n"
              "9\t3\t-0.25\t0.25\t0.5\t1\n"
              "9\t5\t-0.25\t0.25\t0.5\t1\n"
              "9\t7\t-0.25\t0.25\t0.5\t1\n");

    // Quaternions turning the body z axis onto each atom's direction above:
    // a quarter turn about y (z -> x), a quaternion of length 2 for a quarter
    // turn about x (z -> -y, along which the cell is as symmetric) and none.
    const double h = std::sqrt(0.5);
    // The rows contain blanks, so the stream separates them with '|' and getline cuts them apart
    // again. 17 digits carry sqrt(0.5) through the text unchanged.
    std::ostringstream q;
    q.precision(17);
    q << "7 0.5 0.25 0.5 0.1 " << h << " 0 " << h << " 0|3 1.5 0.75 0.5 0.1 " << 2 * h << " " << 2 * h
      << " 0 0|5 0.5 0.75 0.5 0.1 1 0 0 0|2 1.5 0.25 0.5 0.1 " << h << " " << h << " 0 0";
    std::vector<std::string> turned;
    std::stringstream split(q.str());
    for (std::string atom; std::getline(split, atom, '|');) turned.push_back(atom);
    dir.write("quat.dump", dump_text{9, "ff ff ff", bounds, "id x y z radius quatw quati quatj quatk", turned}.str());
    const auto quat = table(run(command, {"extents", "--quaternion", "quatw,quati,quatj,quatk", "--body-axis", "z",
                                        "quat.dump"},
                                dir.path())
                                .out);
    const auto expected = table(plain.out);
    ASSERT_EQ(quat.size(), 5u);
    // Columns 1 to 4 are the ID, the two extents and the volume. They are compared within 1e-15
    // and not as text, because a direction turned by a quaternion made from sqrt(0.5) may be off
    // in its last bits.
    for (std::size_t r = 1; r < 5; ++r)
        for (std::size_t c = 1; c < 5; ++c) EXPECT_NEAR(number(quat[r][c]), number(expected[r][c]), 1e-15);

    // An atom on the dump's upper bound is inside; on the upper bound of
    // --box it is outside, and --skip-outside leaves it out.
    dir.write("edge.dump", dump_text{4, "ff ff ff", unit_bounds, "id x y z radius",
                                     {"1 0.25 0.5 0.5 0.1", "2 1 0.5 0.5 0.1"}}
                               .str());
    // The centres lie at x = 0.25 and x = 1, so the cells meet at 0.625. Seen from atom 2, its
    // cell runs from 0.625 - 1 = -0.375 up to 0.
    const run_result edge = run(command, {"extents", "--direction", "1", "0", "0", "edge.dump"}, dir.path());
    EXPECT_EQ(edge.status, 0) << edge.err;
    const auto edge_rows = table(edge.out);
    ASSERT_EQ(edge_rows.size(), 3u);
    EXPECT_NEAR(number(edge_rows[2][2]), -0.375, 1e-15);
    EXPECT_NEAR(number(edge_rows[2][3]), 0.0, 1e-15);
    const run_result boxed = run(command, {"extents", "--direction", "1", "0", "0", "--box", "0", "1", "0", "1", "0", "1",
                                         "--skip-outside", "edge.dump"},
                                 dir.path());
    EXPECT_EQ(boxed.status, 0);
    // With atom 2 left out, atom 1 owns the whole unit box: from x = 0.25 that is -0.25 to 0.75,
    // with volume 1.
    EXPECT_EQ(boxed.out, "timestep\tid\tlower\tupper\tvolume\tboundary\n4\t1\t-0.25\t0.75\t1\t1\n");
    EXPECT_EQ(boxed.err,
              "feret: timestep 4: 1 particle outside the box left out\n"
              "feret: timestep 4: 1 particle held, 0 empty cells, 1 cell on the bounds\n");

    // --periodic makes x periodic: the two atoms' cells meet across the face.
    const run_result wrapped = run(command, {"extents", "--direction", "1", "0", "0", "--periodic", "x", "--box", "0", "1",
                                           "0", "1", "0", "1", "edge.dump"},
                                   dir.path());
    // x = 1 is the same place as x = 0 once the axis wraps. The gaps between the centres are 0.25
    // and 0.75, halved to 0.125 and 0.375, and each atom sees the short one on the side the other
    // does not. Both cells still touch the walls of y and z, so boundary stays 1.
    EXPECT_EQ(wrapped.out, "timestep\tid\tlower\tupper\tvolume\tboundary\n4\t1\t-0.125\t0.375\t0.5\t1\n4\t2\t-0.375\t0.125\t0.5\t1\n");
}

TEST(feret_test, faults_end_the_run_and_leave_the_output_alone) {
    scratch_dir dir;
    const std::string cols = "id x y z radius";
    const auto one = [&](const std::vector<std::string>& atoms, const std::string& flags = "ff ff ff",
                         const std::string& columns = "id x y z radius dx dy dz", long long timestep = 1) {
        return dump_text{timestep, flags, unit_bounds, columns, atoms}.str();
    };
    const auto at = [&](long long timestep, const std::vector<std::string>& atoms) {
        return one(atoms, "ff ff ff", "id x y z radius dx dy dz", timestep);
    };
    // The two sound atoms most fixtures start from. They share y and z and differ in x, so
    // replacing or adding one atom brings in exactly the fault that a fixture is about.
    const std::string a = "1 0.25 0.5 0.5 0.1 1 0 0", b = "2 0.75 0.5 0.5 0.1 1 0 0";
    // A frame whose header says 2 atoms, with one atom line.
    const std::string one_of_two = dump_text{1, "ff ff ff", unit_bounds, "id x y z radius dx dy dz", {a}, 2}.str();
    // Each entry becomes a file of that name in the scratch directory. The files are written once
    // and shared by the rows below, so no run may alter them.
    const std::map<std::string, std::string> fixtures = {
        {"good.dump", one({a, b})},
        {"text.dump", one({a, "2 0.75 abc 0.5 0.1 1 0 0"})},
        {"inf.dump", one({a, "2 0.75 0.5 0.5 inf 1 0 0"})},
        {"twice.dump", one({a, "1 0.75 0.5 0.5 0.1 1 0 0"})},
        {"id0.dump", one({a, "0 0.75 0.5 0.5 0.1 1 0 0"})},
        {"idhalf.dump", one({a, "2.5 0.75 0.5 0.5 0.1 1 0 0"})},
        {"idbig.dump", one({a, "3000000000 0.75 0.5 0.5 0.1 1 0 0"})},
        {"outside.dump", one({a, "2 0.75 1.25 0.5 0.1 1 0 0"})},
        // A row left out before a fault: the rows' lines are no longer the atom lines' order.
        {"skipped-twice.dump", one({a, "3 0.5 1.25 0.5 0.1 1 0 0", b, "1 0.5 0.25 0.5 0.1 1 0 0"})},
        {"centre.dump", one({a, b, "3 0.25 0.5 0.5 0.1 1 0 0"})},
        {"zero.dump", one({a, "2 0.75 0.5 0.5 0.1 0 0 0"})},
        {"count.dump", at(0, {a, b}) + one_of_two + at(2, {a, b})},
        {"truncated.dump", at(0, {a, b}) + one_of_two},
        {"negative.dump", one({a, "2 0.75 0.5 0.5 -0.1 1 0 0"})},
        {"p.txt", "1 0.25 0.5 0.5 0.1\n2 0.75 0.5 0.5\n"},
        {"o.txt", "1 1 0 0\n"},
        {"o2.txt", "1 1 0 0\n2 0 1 0\n1 0 0 1\n"},
        {"o0.txt", "1 1 0 0\n2 0 0 0\n"},
        // One timestep twice: in a row, in pieces (one per processor), and after a restart.
        {"again.dump", one({a, b}) + one({a, b})},
        {"pieces.dump", one({a}) + one({b})},
        {"restart.dump", one({a, b}) + at(2, {a, b}) + one({a, b})},
        {"empty.txt", ""},
        {"blank.txt", "\n \t\n\n"},
        {"broken.gz", gzip_broken_after("1 0.25 0.5 0.5 0.1\n2 0.75 0.5 0.5 0.1\n3 0.5")},
        {"broken-o.gz", gzip_broken_after("1 1 0 0\n")},
        // Several inputs, and the pieces of per-processor dumps.
        {"also.dump", one({a, b})},
        {"t5.dump", at(5, {a, b})},
        {"down.dump", at(2, {a, b}) + one({a, b})},
        {"gap.0.dump", one({a})},
        {"gap.2.dump", one({b})},
        {"box.0.dump", one({a})},
        {"box.1.dump", dump_text{1, "ff ff ff", {"0 1", "0 2", "0 1"}, "id x y z radius dx dy dz", {b}}.str()},
        {"steps.0.dump", one({a})},
        {"steps.1.dump", at(2, {b})},
        {"short.0.dump", one({a}) + at(2, {a})},
        {"short.1.dump", one({b})},
        // A name twice in 'ITEM: ATOMS', and values that are not finite.
        {"twice-x.dump", one({a + " 0.5", b + " 0.5"}, "ff ff ff", "id x y z radius dx dy dz x")},
        {"twice-c.dump", one({a + " 1 2", b + " 3 4"}, "ff ff ff", "id x y z radius dx dy dz c c")},
        {"nan-dx.dump", one({a, "2 0.75 0.5 0.5 0.1 -nan 0 0"})},
        {"nan-x.dump", one({a, "2 nan 0.5 0.5 0.1 1 0 0"})},
        // A file a processor and a timestep (pieces of timestep 2 without piece 0).
        {"sp.0.1.dump", one({a})},
        {"sp.1.1.dump", one({b})},
        {"sp.1.2.dump", at(2, {b})},
    };
    for (const auto& [name, text] : fixtures) dir.write(name, text);
    const std::vector<std::string> d = {"--orientation", "dx,dy,dz"};
    const std::string hint = "Run 'feret extents --help' to see every option.";
    // The arguments follow "extents -o out.tsv". A row that leaves second empty is checked for its
    // first fault line only; with second given, standard error must consist of exactly these two
    // lines.
    struct row {
        std::vector<std::string> args;  // after "extents -o out.tsv"
        std::string err;                // first line of standard error
        std::string second = "";        // second line, for command-line faults
    };
    // The expected texts are complete lines, so a change of wording in the program has to be made
    // here as well. Where two places are involved, as for an ID or a timestep given twice, the
    // message points at the later one and names the first in brackets.
    const row rows[] = {
        {{"--radius", "r", "--orientation", "dx,dy,dz", "good.dump"},
         "feret: good.dump: line 9: 'ITEM: ATOMS' has no column 'r' (--radius); its columns are id x y z radius dx dy dz"},
        {{"--orientation", "ux,uy,uz", "good.dump"},
         "feret: good.dump: line 9: 'ITEM: ATOMS' has no column 'ux' (--orientation); its columns are id x y z radius dx dy "
         "dz"},
        {{"--direction", "1", "0", "0", "twice-x.dump"},
         "feret: twice-x.dump: line 9: 'ITEM: ATOMS' names the column 'x' twice (columns 2 and 9): the run reads that "
         "column and cannot tell which one is meant"},
        {{"--direction", "1", "0", "0", "--format", "dump", "twice-c.dump"},
         "feret: twice-c.dump: line 9: 'ITEM: ATOMS' names the column 'c' twice (columns 9 and 10): --format dump "
         "writes the input's columns back, and a dump names each column once"},
        {{"--orientation", "dx,dy,dz", "--format", "dump", "nan-dx.dump"},
         "feret: nan-dx.dump: line 11: column 'dx' holds '-nan', not a finite number"},
        {{"--direction", "1", "0", "0", "--format", "dump", "nan-x.dump"},
         "feret: nan-x.dump: line 11: column 'x' holds 'nan', not a finite number"},
        {{"--direction", "1", "0", "0", "--frames", "first", "text.dump"},
         "feret: text.dump: line 11: column 'y' holds 'abc', not a number"},
        {{"--direction", "1", "0", "0", "inf.dump"}, "feret: inf.dump: line 11: column 'radius' holds 'inf', not a finite number"},
        {{"--direction", "1", "0", "0", "twice.dump"}, "feret: twice.dump: line 11: ID 1 is given twice (first on line 10)"},
        {{"--direction", "1", "0", "0", "--skip-outside", "skipped-twice.dump"},
         "feret: skipped-twice.dump: line 13: ID 1 is given twice (first on line 10)"},
        {{"--direction", "1", "0", "0", "id0.dump"}, "feret: id0.dump: line 11: ID 0 is not a positive integer that fits in an int"},
        {{"--direction", "1", "0", "0", "idhalf.dump"},
         "feret: idhalf.dump: line 11: ID 2.5 is not a positive integer that fits in an int"},
        {{"--direction", "1", "0", "0", "idbig.dump"},
         "feret: idbig.dump: line 11: ID 3000000000 is not a positive integer that fits in an int"},
        {{"--direction", "1", "0", "0", "outside.dump"},
         "feret: outside.dump: line 11: the centre lies outside the box along y: y = 1.25 is not in [0, 1] "
         "(--skip-outside leaves such particles out)"},
        {{"--direction", "1", "0", "0", "--box", "0", "1", "0", "1", "0", "0.5", "good.dump"},
         "feret: good.dump: line 10: the centre lies outside the box along z: z = 0.5 is not in [0, 0.5) "
         "(--skip-outside leaves such particles out)"},
        {{"--direction", "1", "0", "0", "--box", "0", "1", "0", "1", "0", "1", "centre.dump"},
         "feret: centre.dump: line 12: particles 1 and 3 share a centre, closer than the tessellation can tell apart "
         "(1e-09); their cells cannot be trusted (the other on line 10)"},
        {{"--orientation", "dx,dy,dz", "zero.dump"},
         "feret: zero.dump: line 11: the direction (0, 0, 0) has no unit vector (its squared length is zero, subnormal "
         "or beyond the range of a double); --zero-direction nan measures such particles without one"},
        {{"--direction", "1", "0", "0", "negative.dump"},
         "feret: negative.dump: line 11: radius -0.1 is not a finite number >= 0"},
        {{"--direction", "1", "0", "0", "count.dump"},
         "feret: count.dump: line 22: frame at timestep 1 has 1 atom lines, its header says 2"},
        {{"--direction", "1", "0", "0", "truncated.dump"},
         "feret: truncated.dump: line 21: the file ends here: frame at timestep 1 has 1 atom lines, its header says 2"},
        {{"--direction", "1", "0", "0", "--frames", "last", "truncated.dump"},
         "feret: truncated.dump: line 21: the file ends here: frame at timestep 1 has 1 atom lines, its header says 2"},
        {{"--direction", "1", "0", "0", "--frames", "1,7", "good.dump"},
         "feret: good.dump: no frame at timestep 7 (the file's timesteps: 1)"},
        {{"--orientation-file", "o.txt", "good.dump"}, "feret: good.dump: line 11: ID 2 has no record in o.txt"},
        {{"--orientation-file", "o2.txt", "good.dump"}, "feret: o2.txt: line 3: ID 1 is given twice (first on line 1)"},
        {{"--orientation-file", "o0.txt", "good.dump"},
         "feret: o0.txt: line 2: the direction (0, 0, 0) of ID 2 has no unit vector (its squared length is zero, "
         "subnormal or beyond the range of a double); --zero-direction nan measures such particles without one"},
        {{"--direction", "1", "0", "0", "--frames", "2:5", "good.dump"},
         "feret: good.dump: no frame in the range 2:5 (the file's timesteps: 1)"},
        {{"--direction", "1", "0", "0", "--frames", "1,3:4:1", "good.dump", "t5.dump"},
         "feret: good.dump, t5.dump: no frame in the range 3:4:1 (the inputs' timesteps: 1, 5)"},
        {{"--direction", "1", "0", "0", "t5.dump", "good.dump", "also.dump"},
         "feret: also.dump: line 2: timestep 1 is also in good.dump (line 2)"},
        {{"--direction", "1", "0", "0", "down.dump", "t5.dump"},
         "feret: down.dump: line 13: timestep 1 comes after timestep 2 (line 2): the inputs are merged in ascending "
         "timestep order, so each one's frames must ascend"},
        {{"--direction", "1", "0", "0", "good.dump", "empty.txt"}, "feret: empty.txt: empty input: it holds no dump frame"},
        {{"--direction", "1", "0", "0", "gap.%.dump"},
         "feret: gap.%.dump: piece gap.2.dump exists but gap.1.dump does not: the pieces must be numbered 0, 1, 2, ... "
         "without a gap"},
        {{"--direction", "1", "0", "0", "none.%.dump"}, "feret: none.%.dump: no piece none.0.dump (the pieces are numbered from 0)"},
        {{"--direction", "1", "0", "0", "sp.%.*.dump"}, "feret: sp.%.*.dump: no piece sp.0.2.dump (the pieces are numbered from 0)"},
        {{"--direction", "1", "0", "0", "none.*.dump"},
         "feret: none.*.dump: no file has a number in place of '*' (the engines write a file a timestep, '*' replaced by "
         "the timestep)"},
        {{"--direction", "1", "0", "0", "sp.*.*.dump"},
         "feret: sp.*.*.dump: '*' comes more than once; the engines replace one by the timestep"},
        {{"--direction", "1", "0", "0", "sp.%*.dump"},
         "feret: sp.%*.dump: '%' and '*' need a character other than a digit between them, or the processor's number "
         "and the timestep cannot be told apart in the files' names"},
        // Pieces given as inputs of their own, as a shell glob gives them.
        {{"--direction", "1", "0", "0", "sp.0.1.dump", "sp.1.1.dump", "sp.1.2.dump"},
         "feret: sp.1.1.dump: line 2: timestep 1 is also in sp.0.1.dump (line 2): the two look like the per-processor "
         "pieces of one frame: name them as 'sp.%.1.dump' or 'sp.%.*.dump'"},
        {{"--direction", "1", "0", "0", "gap.0.dump", "gap.2.dump"},
         "feret: gap.2.dump: line 2: timestep 1 is also in gap.0.dump (line 2): the two look like the per-processor "
         "pieces of one frame: name them as 'gap.%.dump'"},
        {{"--direction", "1", "0", "0", "box.0.dump", "box.1.dump"},  // not one box
         "feret: box.1.dump: line 2: timestep 1 is also in box.0.dump (line 2)"},
        {{"--direction", "1", "0", "0", "box.%.dump"},
         "feret: box.1.dump: line 7: y bounds 0 2 differ from the first piece's 0 1 (box.0.dump line 7)"},
        {{"--direction", "1", "0", "0", "steps.%.dump"},
         "feret: steps.1.dump: line 2: timestep 2, but the first piece has timestep 1 (steps.0.dump line 2): the pieces "
         "must hold the same frames"},
        {{"--direction", "1", "0", "0", "short.%.dump"},
         "feret: short.1.dump: line 10: the file ends here, but the first piece has a frame at timestep 2 "
         "(short.0.dump line 12)"},
        {{"--direction", "1", "0", "0", "--clip", "0", "1", "0", "1", "0", "1", "--periodic", "none", "--box", "0", "0.5",
          "0", "1", "0", "1", "--skip-outside", "good.dump"},
         "feret: good.dump: timestep 1: --clip: the x bounds 0 1 are not inside the box's 0 0.5"},
        {{"--direction", "1", "0", "0", "--clip", "0", "1", "0", "1", "0", "1", examples + "/periodic.dump"},
         "feret: " + examples + "/periodic.dump: timestep 5000: --clip: the box is periodic along x, y; a clip region "
                                "may cut only the axes that are not periodic (give bounds for those alone)"},
        {{"--direction", "1", "0", "0", "p.txt"}, "feret: p.txt: a particle file has no box: give --box X0 X1 Y0 Y1 Z0 Z1"},
        {{"--direction", "1", "0", "0", "--box", "0", "1", "0", "1", "0", "1", "p.txt"},
         "feret: p.txt: line 2: expected a record 'ID x y z radius' (5 fields), found 4 fields"},
        {{"--direction", "1", "0", "0", "missing.dump"}, "feret: missing.dump: cannot open: No such file or directory"},
        {{"--direction", "1", "0", "0", "again.dump"}, "feret: again.dump: line 13: timestep 1 is repeated (first on line 2)"},
        {{"--direction", "1", "0", "0", "pieces.dump"},
         "feret: pieces.dump: line 12: timestep 1 is repeated (first on line 2)"},
        {{"--direction", "1", "0", "0", "--frames", "first", "pieces.dump"},
         "feret: pieces.dump: line 12: timestep 1 is repeated (first on line 2)"},
        {{"--direction", "1", "0", "0", "--frames", "last", "pieces.dump"},
         "feret: pieces.dump: line 12: timestep 1 is repeated (first on line 2)"},
        {{"--direction", "1", "0", "0", "--frames", "1", "pieces.dump"},
         "feret: pieces.dump: line 12: timestep 1 is repeated (first on line 2)"},
        {{"--direction", "1", "0", "0", "--frames", "1", "restart.dump"},
         "feret: restart.dump: line 24: timestep 1 is repeated (first on line 2)"},
        {{"--direction", "1", "0", "0", "--frames", "2", "restart.dump"},
         "feret: restart.dump: line 24: timestep 1 is repeated (first on line 2)"},
        {{"--direction", "1", "0", "0", "empty.txt"},
         "feret: empty.txt: empty input: it holds no dump frame and no particle record"},
        {{"--direction", "1", "0", "0", "--box", "0", "1", "0", "1", "0", "1", "blank.txt"},
         "feret: blank.txt: empty input: it holds no dump frame and no particle record"},
        {{"--direction", "1", "0", "0", "-"},
         "feret: standard input: empty input: it holds no dump frame and no particle record"},
        {{"--direction", "1", "0", "0", "--box", "0", "1", "0", "1", "0", "1", "broken.gz"},
         "feret: broken.gz: line 3: cannot read: invalid block type"},
        {{"--orientation-file", "broken-o.gz", "good.dump"}, "feret: broken-o.gz: line 2: cannot read: invalid block type"},
        // The orientation file is read beside the input, but its faults come first.
        {{"--orientation-file", "o2.txt", "missing.dump"}, "feret: o2.txt: line 3: ID 1 is given twice (first on line 1)"},
        {{"--orientation-file", "broken-o.gz", "--box", "0", "1", "0", "1", "0", "1", "p.txt"},
         "feret: broken-o.gz: line 2: cannot read: invalid block type"},
        // Command-line faults.
        {{"good.dump"},
         "feret: no orientation: give exactly one of --orientation, --quaternion, --direction, --orientation-file",
         hint},
        {{"--direction", "1", "0", "0", "--orientation-file", "o.txt", "good.dump"},
         "feret: more than one orientation: give exactly one of --orientation, --quaternion, --direction, "
         "--orientation-file",
         hint},
        {{"--direction", "0", "0", "0", "good.dump"},
         "feret: --direction: has no unit vector (its squared length is zero, subnormal or beyond the range of a "
         "double)",
         hint},
        {{"--quaternion", "a,b,c,d", "good.dump"}, "feret: --quaternion: needs --body-axis x, y or z", hint},
        {{"--orientation-file", "-", "-"},
         "feret: --orientation-file: '-' and the INPUT '-' cannot both be standard input", hint},
        {{"--direction", "1", "0", "0", "--box", "0", "1", "0", "1", "0", "nan", "good.dump"},
         "feret: --box: 'nan' is not a finite number", hint},
        {{"--direction", "1", "0", "0", "--frames", "-5", "good.dump"},
         "feret: --frames: '-5' is not first, last, all, a non-negative timestep or a range A:B[:STEP]", hint},
        {{"--direction", "1", "0", "0", "--frames", "5:2", "good.dump"},
         "feret: --frames: '5:2': the range ends before it starts", hint},
        {{"--direction", "1", "0", "0", "--frames", "1:9:0", "good.dump"},
         "feret: --frames: '1:9:0' is not a range A:B or A:B:STEP of non-negative timesteps with STEP > 0 (A or B may "
         "be left out)",
         hint},
        {{"--direction", "1", "0", "0", "-", "good.dump", "-"},
         "feret: INPUT: '-' is given more than once; standard input can be read once", hint},
        {{"--direction", "1", "0", "0", "--radius", "radius", "--diameter", "d", "good.dump"},
         "feret: --radius excludes --diameter", hint},
        {{"--direction", "1", "0", "0", "--zero-direction", "skip", "good.dump"},
         "feret: --zero-direction: 'skip' is not fail or nan", hint},
        {{"--direction", "1", "0", "0", "--slices", "5", "good.dump"},
         "feret: The following argument was not expected: --slices", hint},
    };
    for (const row& r : rows) {
        // The whole argument list goes into the trace: with this many rows sharing one loop, a
        // failure could not be told apart otherwise.
        std::string trace;
        for (const std::string& arg : r.args) trace += arg + " ";
        SCOPED_TRACE(trace);
        // Each fault is run twice, over an existing output file and with none. The first pass
        // shows that the old content survives, the second that no file is created.
        for (const bool earlier : {true, false}) {
            if (earlier) dir.write("out.tsv", "earlier\n");
            else std::remove((dir.path() + "/out.tsv").c_str());
            // Listed after out.tsv has been written or removed, right before the run, so that any
            // difference afterwards is the run's own doing.
            const std::vector<std::string> before = dir.list(".");
            std::vector<std::string> args = {"extents", "-o", "out.tsv"};
            args.insert(args.end(), r.args.begin(), r.args.end());
            const run_result result = run(command, args, dir.path());
            // Nothing may reach standard output, since the table was sent to out.tsv.
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            // Some faults come after sound frames have been measured, as in count.dump, so census
            // lines may precede the fault and are passed over.
            EXPECT_EQ(fault_line(result.err), r.err);
            if (!r.second.empty()) {
                // A fault in the options is found before any frame is read, so the two lines are
                // all there is: no census may come before them.
                EXPECT_EQ(result.err, r.err + "\n" + r.second + "\n");
            }
            EXPECT_EQ(dir.list("."), before) << "no file made or removed";
            if (earlier) {
                EXPECT_EQ(dir.read("out.tsv"), "earlier\n");
            }
        }
    }
}

TEST(feret_test, standard_output_carries_the_frames_before_a_fault) {
    scratch_dir dir;
    const std::string good = dump_text{1, "ff ff ff", unit_bounds, "id x y z radius", {"1 0.5 0.5 0.5 0.1"}}.str();
    const std::string bad = dump_text{2, "ff ff ff", unit_bounds, "id x y z radius", {"1 0.5 0.5 1.5 0.1"}}.str();
    dir.write("two.dump", good + bad);
    const std::vector<std::string> box = {"--box", "0", "1", "0", "1", "0", "1"};
    std::vector<std::string> args = {"extents", "--direction", "0", "0", "1", "two.dump"};
    args.insert(args.end(), box.begin(), box.end());
    const run_result r = run(command, args, dir.path());
    EXPECT_EQ(r.status, 1);
    // Rows of a finished frame are already on standard output when a later one fails, so a reader
    // has to look at the exit status. The lone particle owns the whole unit cube and spans -0.5 to
    // 0.5 along z.
    EXPECT_EQ(r.out, "timestep\tid\tlower\tupper\tvolume\tboundary\n1\t1\t-0.5\t0.5\t1\t1\n");
    EXPECT_EQ(r.err,
              "feret: timestep 1: 1 particle held, 0 empty cells, 1 cell on the bounds\n"
              "feret: two.dump: line 20: the centre lies outside the box along z: z = 1.5 is not in [0, 1) "
              "(--skip-outside leaves such particles out)\n");

    // Pieces of one timestep (one per processor): the first is not measured
    // once the next is seen to repeat its timestep.
    dir.write("pieces.dump", good + dump_text{1, "ff ff ff", unit_bounds, "id x y z radius", {"2 0.5 0.5 0.2 0.1"}}.str());
    const run_result pieces = run(command, {"extents", "--direction", "0", "0", "1", "pieces.dump"}, dir.path());
    EXPECT_EQ(pieces.status, 1);
    // The repeated timestep is seen before the first frame's rows are written. A frame that is
    // only a part of the particles would otherwise look like a complete result.
    EXPECT_EQ(pieces.out, "");
    EXPECT_EQ(pieces.err, "feret: pieces.dump: line 12: timestep 1 is repeated (first on line 2)\n");
    // Removed so that the directory listing further down can expect two.dump alone.
    std::remove((dir.path() + "/pieces.dump").c_str());

    // With -o, the same run leaves nothing.
    args.insert(args.end(), {"-o", "t.tsv"});
    const run_result staged = run(command, args, dir.path());
    EXPECT_EQ(staged.status, 1);
    // Unlike standard output, the file gets none of the first frame's rows: neither t.tsv nor a
    // temporary file may remain.
    EXPECT_EQ(dir.list("."), (std::vector<std::string>{"two.dump"}));
    // And a run that succeeds writes exactly what standard output shows.
    dir.write("one.dump", good);
    // Index 5 is the input: it follows the command word, --direction and its three numbers. The
    // box and the -o option stand after it and are kept.
    args[5] = "one.dump";
    const run_result ok = run(command, args, dir.path());
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(dir.read("t.tsv"), "timestep\tid\tlower\tupper\tvolume\tboundary\n1\t1\t-0.5\t0.5\t1\t1\n");
}

TEST(feret_test, help_and_version) {
    scratch_dir dir;
    const run_result help = run(command, {"--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    // Looks for each text anywhere in the help, not for its place or wording. Two of the entries
    // are pieces of worked examples, so the examples cannot vanish unnoticed either.
    for (const char* option : {"extents", "profile", "--output", "--box", "--periodic", "--radius", "--radius-value",
                               "--orientation", "--quaternion", "--body-axis", "--direction", "--orientation-file",
                               "--clip", "--slices", "--frames", "--threads", "--skip-outside", "--version",
                               "Example: --box", "feret profile --orientation-file examples/poured5k.orientations"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const run_result sub = run(command, {"profile", "--help"}, dir.path());
    EXPECT_EQ(sub.status, 0);
    EXPECT_NE(sub.out.find("--slices"), std::string::npos);
    const run_result version = run(command, {"--version"}, dir.path());
    EXPECT_EQ(version.status, 0);
    // rfind returns 0 only if the text starts with the name. The version itself is not fixed here:
    // a digit somewhere in the line is enough, so a new release does not break the test.
    EXPECT_EQ(version.out.rfind("feret ", 0), 0u);
    EXPECT_NE(version.out.find_first_of("0123456789"), std::string::npos);
}

TEST(feret_test, staged_file_holds_what_standard_output_shows_whatever_the_option_order) {
    // A file written while the cells are computed, window by window, holds
    // exactly the table standard output shows once each frame is complete;
    // an option list of columns may stand just before the input.
    scratch_dir dir;
    const std::string dump = examples + "/periodic.dump";
    // One run for each of the two table layouts, the second on two threads. In both, the
    // comma-separated column list comes right before the dump's path and must not swallow it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"profile", "--slices", "7", "--orientation", "vx,vy,vz", dump},
          std::vector<std::string>{"extents", "--threads", "2", "--orientation", "vx,vy,vz", dump}}) {
        SCOPED_TRACE(args[0]);
        const run_result shown = run(command, args, dir.path());
        ASSERT_EQ(shown.status, 0) << shown.err;
        std::vector<std::string> to_file = args;
        // The option goes after the input here, while the fault tests put it before, so both
        // orders are exercised.
        to_file.insert(to_file.end(), {"-o", "table.tsv"});
        const run_result written = run(command, to_file, dir.path());
        ASSERT_EQ(written.status, 0) << written.err;
        EXPECT_EQ(written.out, "");
        // The census goes to standard error whether or not the table goes to a file, and must be
        // the same.
        EXPECT_EQ(written.err, shown.err);
        EXPECT_SAME_TEXT(shown.out, dir.read("table.tsv"));
    }
}

TEST(feret_test, a_large_frame_assembled_on_workers_gives_the_rows_and_the_first_fault_of_one_thread) {
    // Enough rows for the workers to take them; faults late in the frame,
    // the earlier one first whichever worker finds the later one.
    constexpr int n = 70000;
    // A fixed seed gives the same particles each time within one standard library. The test
    // compares two runs on the same file, so it does not depend on the particular values.
    std::mt19937 random(8);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::string> rows;
    for (int k = 0; k < n; ++k) {
        std::ostringstream row;
        // 17 digits keep the coordinates as they were drawn. With the default six, two of the
        // 70000 centres could fall much closer together or even coincide, and the run would fail
        // for a reason this test is not about.
        row.precision(17);
        row << k + 1 << ' ' << unit(random) << ' ' << unit(random) << ' ' << unit(random) << " 0.001 "
            << unit(random) - 0.5 << ' ' << unit(random) - 0.5 << ' ' << unit(random) - 0.5;
        rows.push_back(row.str());
    }
    // Takes the rows to replace by index from 0 and leaves the others as they are. x and y are
    // periodic and z is not, so the row at z = 1.5 is outside the box for certain.
    const auto dump_of = [&](const std::map<int, std::string>& changed) {
        std::string text = "ITEM: TIMESTEP\n3\nITEM: NUMBER OF ATOMS\n" + std::to_string(n) +
                           "\nITEM: BOX BOUNDS pp pp ff\n0 1\n0 1\n0 1\nITEM: ATOMS id x y z radius dx dy dz\n";
        for (int k = 0; k < n; ++k) {
            const auto at = changed.find(k);
            text += (at == changed.end() ? rows[k] : at->second) + "\n";
        }
        return text;
    };
    // The IDs match the rows these lines replace: row 60000 carries ID 60001. A wrong ID would add
    // a second fault, an ID given twice, and blur which one is reported first.
    const std::string outside = "60001 0.5 0.5 1.5 0.001 1 0 0", not_an_id = "0.5 0.5 0.5 0.5 0.001 1 0 0";
    const std::string no_direction_1 = "50001 0.25 0.5 0.5 0.001 0 0 0", no_direction_2 = "65001 0.75 0.5 0.5 0.001 0 0 0";
    scratch_dir dir;
    // Each pair of faults lies thousands of rows apart, so different workers may meet them. The
    // order within a pair changes between cases, so neither kind of fault can win by its kind
    // alone. The cases marked as not failing turn the same rows into accepted ones by an option.
    const struct {
        const char* name;
        std::map<int, std::string> changed;
        std::vector<std::string> options;
        bool fails;
    } cases[] = {
        {"sound", {}, {}, false},
        {"outside, then not an ID", {{60000, outside}, {65000, not_an_id}}, {}, true},
        {"not an ID, then outside", {{30000, not_an_id}, {65000, outside}}, {}, true},
        {"outside, left out", {{60000, outside}}, {"--skip-outside"}, false},
        {"no direction, twice", {{50000, no_direction_1}, {65000, no_direction_2}}, {}, true},
        {"no direction, measured without", {{50000, no_direction_1}, {65000, no_direction_2}}, {"--zero-direction", "nan"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("d.dump", dump_of(c.changed));
        std::vector<std::string> args = {"extents", "--orientation", "dx,dy,dz", "d.dump"};
        // Inserted right after the command word. For a case without options this inserts nothing.
        args.insert(args.begin() + 1, c.options.begin(), c.options.end());
        std::vector<run_result> results;
        for (const char* threads : {"1", "4"}) {
            std::vector<std::string> with = args;
            with.insert(with.begin() + 1, {"--threads", threads});
            results.push_back(run(command, with, dir.path()));
        }
        // Results on four threads are held against those on one: status, messages and table must
        // agree to the byte. What the single thread itself has to give is checked below.
        EXPECT_EQ(results[1].status, results[0].status);
        EXPECT_EQ(results[1].err, results[0].err);
        EXPECT_EQ(results[1].out, results[0].out);
        if (!c.fails) {
            EXPECT_EQ(results[0].status, 0) << results[0].err;
            // Among the cases that succeed, only the one with --skip-outside changes row 60000, so
            // the count is 1 there and 0 elsewhere. Particles without a direction keep their row
            // and do not lower the number.
            const std::size_t left_out = c.changed.count(60000);
            EXPECT_EQ(table(results[0].out).size(), static_cast<std::size_t>(n + 1) - left_out);
        } else {
            EXPECT_EQ(results[0].status, 1);
            // The first changed row's line: the header's 9 lines, then the rows.
            const std::string line = "line " + std::to_string(10 + c.changed.begin()->first);
            EXPECT_NE(results[0].err.find(line), std::string::npos) << results[0].err;
        }
    }
}

namespace {

// What a path is, without following a link: "file:<content>", "link:<target>", "fifo", "char", "dir" or "none".
std::string what_is(const std::string& path) {
    // lstat looks at the link itself where stat would report its target. The difference matters
    // here: a run that replaced a link by a regular file would go unseen with stat.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "none";
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        // readlink does not end the target with a null character, so the string is built from the
        // returned size. A failure, -1, gives an empty target.
        const ssize_t size = readlink(path.c_str(), target, sizeof target);
        return "link:" + std::string(target, size > 0 ? static_cast<std::size_t>(size) : 0);
    }
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISCHR(st.st_mode)) return "char";
    if (S_ISDIR(st.st_mode)) return "dir";
    return "file:" + read_file(path);
}

}  // namespace

TEST(feret_test, output_is_written_as_what_its_path_names) {
    const std::string atoms = dump_text{1, "ff ff ff", unit_bounds, "id x y z radius",
                                        {"1 0.25 0.5 0.5 0.1", "2 0.75 0.5 0.5 0.1"}}
                                  .str();
    // The expected table, taken from standard output in a directory of its own. The rows below
    // compare output files with it byte for byte, so it has to be filled before they are built.
    std::string table;
    {
        scratch_dir dir;
        dir.write("a.dump", atoms);
        const run_result shown = run(command, {"extents", "--direction", "1", "0", "0", "a.dump"}, dir.path());
        ASSERT_EQ(shown.status, 0) << shown.err;
        table = shown.out;
    }
    // A device of its own that fails every write as /dev/full does, where
    // this process may make one: a run that replaced it must not take the
    // system's with it.
    const auto make_full = [](const scratch_dir& dir) {
        const std::string own = dir.path() + "/full";
        // Making a device node needs privileges. If mknod is refused, the test falls back to the
        // system's /dev/full; otherwise the device lives in the scratch directory and goes by its
        // full path.
        return mknod(own.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0 ? own : std::string("/dev/full");
    };
    // prepare runs in a fresh directory that already holds a.dump, so it can link to it. The path
    // it returns is handed to -o unchanged, relative to that directory, and the messages repeat it
    // in the same form.
    struct row {
        std::string name;
        std::function<std::string(const scratch_dir&)> prepare;  // makes the fixture, returns the -o path
        std::vector<std::string> options;                        // before the input a.dump
        std::string err;                                         // "" for success
        std::map<std::string, std::string> after;                // what_is of paths under the directory afterwards
    };
    const std::string hard_err = "feret: cannot write hard: it is the same file as the input a.dump";
    // The input can be reached by a hard link, by another spelling of its path or by a symbolic
    // link. Comparing names would miss all three, and the run would overwrite what it reads. A
    // refused output keeps its content, and a link that is followed stays a link.
    const row rows[] = {
        {"a symbolic link: its target is replaced, the link stays",
         [](const scratch_dir& d) {
             d.write("t.tsv", "earlier\n");
             symlink("t.tsv", (d.path() + "/link").c_str());
             return std::string("link");
         },
         {}, "", {{"link", "link:t.tsv"}, {"t.tsv", "file:" + table}}},
        {"a chain of links into another directory",
         [](const scratch_dir& d) {
             mkdir((d.path() + "/sub").c_str(), 0777);
             d.write("sub/t.tsv", "earlier\n");
             symlink("sub/t.tsv", (d.path() + "/l1").c_str());
             symlink("l1", (d.path() + "/l2").c_str());
             return std::string("l2");
         },
         {}, "", {{"l2", "link:l1"}, {"l1", "link:sub/t.tsv"}, {"sub/t.tsv", "file:" + table}}},
        {"a dangling link whose target's directory exists",
         [](const scratch_dir& d) {
             mkdir((d.path() + "/sub").c_str(), 0777);
             symlink("sub/new.tsv", (d.path() + "/link").c_str());
             return std::string("link");
         },
         {}, "", {{"link", "link:sub/new.tsv"}, {"sub/new.tsv", "file:" + table}}},
        {"the input by a hard link",
         [](const scratch_dir& d) {
             link((d.path() + "/a.dump").c_str(), (d.path() + "/hard").c_str());
             return std::string("hard");
         },
         {}, hard_err, {{"hard", "file:" + atoms}}},
        {"the input by another path", [](const scratch_dir&) { return std::string("./a.dump"); }, {},
         "feret: cannot write ./a.dump: it is the same file as the input a.dump", {}},
        {"the input through a link",
         [](const scratch_dir& d) {
             symlink("a.dump", (d.path() + "/link").c_str());
             return std::string("link");
         },
         {}, "feret: cannot write link: it is the same file as the input a.dump", {{"link", "link:a.dump"}}},
        {"the orientation file",
         [](const scratch_dir& d) {
             d.write("o.txt", "1 1 0 0\n2 1 0 0\n");
             return std::string("o.txt");
         },
         {"--orientation-file", "o.txt"}, "feret: cannot write o.txt: it is the same file as the input o.txt",
         {{"o.txt", "file:1 1 0 0\n2 1 0 0\n"}}},
        {"a directory",
         [](const scratch_dir& d) {
             mkdir((d.path() + "/sub").c_str(), 0777);
             return std::string("sub");
         },
         {}, "feret: cannot write sub: Is a directory", {{"sub", "dir"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        dir.write("a.dump", atoms);
        const std::string out = r.prepare(dir);
        std::vector<std::string> args = {"extents", "-o", out};
        args.insert(args.end(), r.options.begin(), r.options.end());
        // Exactly one source of directions is allowed. The row with options brings
        // --orientation-file, so --direction is added only for the others.
        if (r.options.empty()) args.insert(args.end(), {"--direction", "1", "0", "0"});
        args.push_back("a.dump");
        const std::vector<std::string> before = dir.list(".");
        const run_result result = run(command, args, dir.path());
        if (r.err.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(fault_line(result.err), r.err);
            // A single line means the refusal came without a census: nothing was measured for an
            // output that could not be written.
            EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
        }
        EXPECT_EQ(dir.list("."), before) << "no file made or removed beside the output";
        EXPECT_EQ(what_is(dir.path() + "/a.dump"), "file:" + atoms);
        for (const auto& [path, expected] : r.after) EXPECT_EQ(what_is(dir.path() + "/" + path), expected) << path;
    }

    // Streams: a FIFO's reader gets the table, and the FIFO stays; a device
    // that fails writes fails the run with one line, and stays a device.
    {
        scratch_dir dir;
        dir.write("a.dump", atoms);
        ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0666), 0);
        // Opened before the run, so that the run finds a reader; read once it has ended (the table fits in the pipe).
        const int reader = open((dir.path() + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        const run_result result = run(command, {"extents", "-o", "fifo", "--direction", "1", "0", "0", "a.dump"}, dir.path());
        std::string got;
        char chunk[4096];
        // The run has ended, so no writer is left: read hands out what is in the pipe and then
        // returns 0. If the run had written nothing, the loop would end at once and the comparison
        // below would fail.
        for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
        close(reader);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(got, table);
        EXPECT_EQ(what_is(dir.path() + "/fifo"), "fifo");
        EXPECT_EQ(dir.list("."), (std::vector<std::string>{"a.dump", "fifo"}));
    }
    {
        scratch_dir dir;
        dir.write("a.dump", atoms);
        const std::string full = make_full(dir);
        const run_result result = run(command, {"extents", "-o", full, "--direction", "1", "0", "0", "a.dump"}, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(fault_line(result.err), "feret: cannot write " + full + ": No space left on device");
        EXPECT_EQ(what_is(full), "char");
        EXPECT_EQ(what_is("/dev/full"), "char");
        // The input, plus the device if this test could make its own. One entry more would be a
        // leftover of the failed write.
        EXPECT_EQ(dir.list(".").size(), full == "/dev/full" ? 1u : 2u) << "no temporary file left";
    }
}

// Every file a run writes (the table, --cells-vtk, a VTK series' frames and
// collection) follows the rules of -o: refused when it is an input or
// another output, links followed, devices and FIFOs written as streams, and
// all of them put in place together or none.
TEST(feret_test, every_output_of_a_run_follows_the_rules_of_the_table) {
    // Two particles in the unit box at the given timestep; only the timestep differs from frame to
    // frame, so joined frames give a valid dump in ascending order.
    const auto frame = [](long long timestep) {
        return dump_text{timestep, "ff ff ff", unit_bounds, "id x y z radius", {"1 0.25 0.5 0.5 0.1", "2 0.75 0.5 0.5 0.1"}}
            .str();
    };
    const std::string series = frame(1) + frame(2);
    // What a plain run writes, each file on its own.
    std::string table, cells;
    {
        scratch_dir dir;
        dir.write("a.dump", series);
        // Both files come from a run with ordinary names in a directory of its own. Rows that
        // succeed through links or a FIFO are compared with these bytes, and they restrict the run
        // to timestep 1 in the same way.
        const run_result r = run(command, {"cells", "--frames", "1", "--cells-vtk", "c.vtu", "-o", "t.tsv", "a.dump"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        table = dir.read("t.tsv");
        cells = dir.read("c.vtu");
    }
    // An empty text in after means that the path must not exist, while a link or a directory is
    // described as what_is does. prepare may be left empty if a.dump is enough.
    struct row {
        std::string name;
        std::function<void(const scratch_dir&)> prepare;  // the fixture beside a.dump (frames 1 and 2)
        std::vector<std::string> args;                    // the command line
        std::string err;                                  // "" for success
        std::map<std::string, std::string> after;         // what_is of paths afterwards ("" for none)
    };
    // An older table with content of its own. If the second output fails, finding OLD in it proves
    // that the table was not put in place ahead of the other file.
    const auto old_table = [](const scratch_dir& d) { d.write("t.tsv", "OLD\n"); };
    const std::vector<std::string> cells_of_1 = {"cells", "--frames", "1", "-o", "t.tsv"};
    // Puts the extra options between the fixed ones and the input. The input can be replaced for
    // the row in which the output has the same name as the dump.
    const auto cells_run = [&](std::vector<std::string> more, std::string input = "a.dump") {
        std::vector<std::string> args = cells_of_1;
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(input);
        return args;
    };
    // With -o s.vtp a dump of two frames becomes s_1.vtp, s_2.vtp and the collection s.pvd. None
    // of these names is on the command line, so clashes with the input, with a directory or among
    // themselves have to be found from the names the run derives.
    const row rows[] = {
        {"--cells-vtk names the input", [&](const scratch_dir& d) { d.write("x.vtu", series); },
         cells_run({"--cells-vtk", "x.vtu"}, "x.vtu"), "feret: cannot write x.vtu: it is the same file as the input x.vtu",
         {{"x.vtu", "file:" + series}, {"t.tsv", ""}}},
        {"--cells-vtk names the orientation file",
         [](const scratch_dir& d) { d.write("o.vtu", "1 1 0 0\n2 1 0 0\n"); },
         {"extents", "--frames", "1", "--orientation-file", "o.vtu", "--cells-vtk", "o.vtu", "a.dump"},
         "feret: cannot write o.vtu: it is the same file as the input o.vtu", {{"o.vtu", "file:1 1 0 0\n2 1 0 0\n"}}},
        {"--cells-vtk names the table, not there yet", {}, {"cells", "--frames", "1", "--cells-vtk", "t.vtu", "-o", "t.vtu", "a.dump"},
         "feret: cannot write t.vtu: it is the same file as the output t.vtu", {{"t.vtu", ""}}},
        {"--cells-vtk links to the table",
         [&](const scratch_dir& d) {
             old_table(d);
             symlink("t.tsv", (d.path() + "/l.vtu").c_str());
         },
         cells_run({"--cells-vtk", "l.vtu"}), "feret: cannot write l.vtu: it is the same file as the output t.tsv",
         {{"t.tsv", "file:OLD\n"}, {"l.vtu", "link:t.tsv"}}},
        {"--cells-vtk links to a device that fails every write: the table stays",
         [&](const scratch_dir& d) {
             old_table(d);
             symlink("/dev/full", (d.path() + "/f.vtu").c_str());
         },
         cells_run({"--cells-vtk", "f.vtu"}), "feret: cannot write f.vtu: No space left on device",
         {{"t.tsv", "file:OLD\n"}, {"f.vtu", "link:/dev/full"}}},
        {"--cells-vtk links to a file: the target is replaced, the link stays",
         [&](const scratch_dir& d) {
             d.write("target.vtu", "OLD\n");
             symlink("target.vtu", (d.path() + "/l.vtu").c_str());
         },
         cells_run({"--cells-vtk", "l.vtu"}), "",
         {{"t.tsv", "file:" + table}, {"l.vtu", "link:target.vtu"}, {"target.vtu", "file:" + cells}}},
        {"--cells-vtk is a directory: the table stays",
         [&](const scratch_dir& d) {
             old_table(d);
             mkdir((d.path() + "/d.vtu").c_str(), 0777);
         },
         cells_run({"--cells-vtk", "d.vtu"}), "feret: cannot write d.vtu: Is a directory",
         {{"t.tsv", "file:OLD\n"}, {"d.vtu", "dir"}}},
        {"a series' frame is the input", [&](const scratch_dir& d) { d.write("s_1.vtp", series); },
         {"cells", "-o", "s.vtp", "s_1.vtp"}, "feret: cannot write s_1.vtp: it is the same file as the input s_1.vtp",
         {{"s_1.vtp", "file:" + series}, {"s.pvd", ""}, {"s_2.vtp", ""}}},
        {"a series' last frame is a directory: no file of the series is put in place",
         [&](const scratch_dir& d) {
             d.write("s_1.vtp", "OLD\n");
             mkdir((d.path() + "/s_2.vtp").c_str(), 0777);
         },
         {"cells", "-o", "s.vtp", "a.dump"}, "feret: cannot write s_2.vtp: Is a directory",
         {{"s_1.vtp", "file:OLD\n"}, {"s_2.vtp", "dir"}, {"s.pvd", ""}}},
        {"a series' collection links to its first frame",
         [&](const scratch_dir& d) { symlink("s_1.vtp", (d.path() + "/s.pvd").c_str()); },
         {"cells", "-o", "s.vtp", "a.dump"}, "feret: cannot write s.pvd: it is the same file as the output s_1.vtp",
         {{"s_1.vtp", ""}, {"s.pvd", "link:s_1.vtp"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        dir.write("a.dump", series);
        // An empty std::function throws when called, so rows without a fixture are passed over
        // here.
        if (r.prepare) r.prepare(dir);
        const std::vector<std::string> before = dir.list(".");
        const run_result result = run(command, r.args, dir.path());
        if (r.err.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(fault_line(result.err), r.err);
            // Checked for failures only: a run that succeeds adds t.tsv to the directory. The
            // search for temporary names below covers both outcomes.
            EXPECT_EQ(dir.list("."), before) << "no file made or removed";
        }
        for (const std::string& name : dir.list("."))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind: " << name;
        EXPECT_EQ(what_is(dir.path() + "/a.dump"), "file:" + series);
        for (const auto& [path, expected] : r.after) {
            if (expected.empty()) EXPECT_FALSE(dir.exists(path)) << path;
            else EXPECT_EQ(what_is(dir.path() + "/" + path), expected) << path;
        }
    }

    // A FIFO as --cells-vtk: its reader gets the cells, and it stays a FIFO.
    {
        scratch_dir dir;
        dir.write("a.dump", series);
        ASSERT_EQ(mkfifo((dir.path() + "/fifo.vtu").c_str(), 0666), 0);
        // Opened without blocking and before the run, so the open returns at once though nobody
        // writes yet, and the run finds a reader when it opens the FIFO.
        const int reader = open((dir.path() + "/fifo.vtu").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        // Filled by the thread and read here only after join, so no lock is needed.
        std::string got;
        // The cells are read while the run is writing, so their size may exceed what a pipe holds.
        // Before the run opens the FIFO, read returns 0 just as it does at the end; a 0 therefore
        // counts as the end only once something has arrived. Otherwise the thread pauses 10 ms,
        // 3000 times at most, about 30 s, and then gives up.
        std::thread drain([&] {
            char chunk[4096];
            for (int idle = 0; idle < 3000;) {
                const ssize_t n = read(reader, chunk, sizeof chunk);
                if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
                else if (n == 0 && !got.empty()) break;
                else usleep(10000), ++idle;
            }
        });
        const run_result result = run(command, cells_run({"--cells-vtk", "fifo.vtu"}), dir.path());
        drain.join();
        close(reader);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(got, cells);
        EXPECT_EQ(what_is(dir.path() + "/fifo.vtu"), "fifo");
        // The table is an ordinary file and must be complete as well, although the other output
        // was a stream.
        EXPECT_EQ(dir.read("t.tsv"), table);
    }

    // A series of more frames than the first chunk of staged files holds.
    {
        scratch_dir dir;
        std::string many;
        for (int t = 1; t <= 40; ++t) many += frame(t);
        dir.write("a.dump", many);
        const run_result result = run(command, {"cells", "-o", "s.vtp", "a.dump"}, dir.path());
        EXPECT_EQ(result.status, 0) << result.err;
        // 40 frames, the collection and the input make 42. An exact count also shows that no
        // temporary file stayed behind.
        EXPECT_EQ(dir.list(".").size(), 42u) << "a.dump, s.pvd and a file a frame";
        EXPECT_TRUE(dir.exists("s_40.vtp"));
    }
}

TEST(feret_test, output_name_as_long_as_the_file_system_allows) {
    scratch_dir dir;
    dir.write("a.dump", dump_text{1, "ff ff ff", unit_bounds, "id x y z radius", {"1 0.5 0.5 0.5 0.1"}}.str());
    // 255 bytes is the usual limit for one name on Linux file systems. At that length, a temporary
    // name made by adding anything to the output's own name could not be created; 249 leaves room
    // for six more characters.
    for (const std::size_t length : {249u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        const run_result result = run(command, {"extents", "-o", name, "--direction", "1", "0", "0", "--box", "0", "1", "0",
                                                "1", "0", "1", "a.dump"},
                                      dir.path());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(dir.read(name), "timestep\tid\tlower\tupper\tvolume\tboundary\n1\t1\t-0.5\t0.5\t1\t1\n");
        EXPECT_EQ(dir.list("."), (std::vector<std::string>{"a.dump", name}));
        // Removed so that the next length's listing again finds only the input and its own file.
        std::remove((dir.path() + "/" + name).c_str());
    }
}

TEST(feret_test, input_read_once_from_a_file_a_pipe_a_fifo_or_standard_input) {
    // The input is read once, its kind told from its first line and gzip from
    // its first bytes: a dump or a particle file, plain or compressed, gives
    // the same table from a pipe, a FIFO or "-" as from a file.
    scratch_dir dir;
    struct input {
        const char* kind;
        std::string text;
        std::vector<std::string> options;
    };
    // The dump brings its own box. A particle file has none, so that entry adds --box; its 300
    // spheres give 301 lines with the header, just over the minimum asserted below.
    const input inputs[] = {
        {"dump", read_file(examples + "/periodic.dump"), {"profile", "--slices", "3", "--direction", "0", "0", "1"}},
        {"particle file", particle_text(random_spheres(300, 5)),
         {"extents", "--box", "0", "1", "0", "1", "0", "1", "--direction", "1", "2", "3"}},
    };
    for (const input& in : inputs) {
        std::vector<std::string> args = in.options;
        // write returns the file's path, which becomes the last argument. Each channel below
        // replaces only that argument, so the rest of the command line is the same throughout.
        args.push_back(dir.write("input", in.text));
        const run_result expected = run(command, args, dir.path());
        ASSERT_EQ(expected.status, 0) << expected.err;
        ASSERT_GT(lines(expected.out).size(), 300u);
        for (const bool compressed : {false, true}) {
            const std::string bytes = compressed ? gzip(in.text) : in.text;
            for (const std::string channel : {"file", "pipe", "-", "fifo"}) {
                SCOPED_TRACE(std::string(in.kind) + (compressed ? ", gzip, " : ", plain, ") + channel);
                run_result got;
                if (channel == "file") {
                    args.back() = dir.write("copy", bytes);
                    got = run(command, args, dir.path());
                } else if (channel == "fifo") {
                    const std::string fifo = dir.path() + "/fifo";
                    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                    args.back() = fifo;
                    // A run that opens the FIFO a second time would wait for a writer for ever.
                    std::vector<std::string> limited = {"30", command};
                    limited.insert(limited.end(), args.begin(), args.end());
                    // Started before the run because run returns only when the program has ended.
                    // The thread waits for the program to open the FIFO, and is joined before the
                    // FIFO is removed.
                    std::thread writer(feed_fifo, fifo, bytes);
                    got = run("/usr/bin/timeout", limited, dir.path());
                    writer.join();
                    std::remove(fifo.c_str());
                } else {
                    // Both feed the bytes through standard input. The first names it by a path,
                    // which the program opens like any file; the second uses the program's own
                    // sign for it.
                    args.back() = channel == "pipe" ? "/dev/stdin" : "-";
                    got = run(command, args, dir.path(), &bytes);
                }
                EXPECT_EQ(got.status, 0) << got.err;
                // Census and notices do not name the input, so they can be compared across
                // channels as they stand.
                EXPECT_EQ(got.err, expected.err);
                EXPECT_TRUE(got.out == expected.out);
            }
        }
    }

    // Directions from standard input, the dump from a file.
    const std::string directions = orientation_text(random_vectors(400, 6));
    dir.write("o.txt", directions);
    const std::string dump = examples + "/periodic.dump";
    const run_result from_file = run(command, {"extents", "--orientation-file", "o.txt", dump}, dir.path());
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    const run_result from_stdin = run(command, {"extents", "--orientation-file", "-", dump}, dir.path(), &directions);
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_TRUE(from_stdin.out == from_file.out);
}

TEST(feret_test, a_line_of_64_mib_is_refused) {
    // Compressed, so that the 64 MiB of text take little room on disk.
    scratch_dir dir;
    // 64 * 2^20 = 67108864 blanks. Put between the ID and the next field, they make a line that
    // would be a proper record but for its length: with its other characters it is just over 64
    // MiB.
    const std::string blanks(std::size_t(64) << 20, ' ');
    dir.write("p.gz", gzip("1 0.25 0.5 0.5 0.1\n2" + blanks + "0.75 0.5 0.5 0.1\n"));
    dir.write("o.gz", gzip("1 1 0 0\n2" + blanks + "0 1 0\n"));
    dir.write("p.txt", "1 0.25 0.5 0.5 0.1\n2 0.75 0.5 0.5 0.1\n");
    dir.write("d.gz", gzip(dump_text{3, "ff ff ff", unit_bounds, "id x y z radius",
                                     {"1 0.25 0.5 0.5 0.1", "2" + blanks + "0.75 0.5 0.5 0.1"}}
                               .str()));
    const std::vector<std::string> box = {"--box", "0", "1", "0", "1", "0", "1"};
    struct row {
        std::vector<std::string> args;  // after "extents" and the box
        std::string err;
    };
    const row rows[] = {
        {{"--direction", "1", "0", "0", "p.gz"}, "feret: p.gz: line 2: line is longer than 64 MiB: not a particle file"},
        {{"--orientation-file", "o.gz", "p.txt"},
         "feret: o.gz: line 2: line is longer than 64 MiB: not an orientation file"},
        {{"--direction", "1", "0", "0", "d.gz"}, "feret: d.gz: line 11: line is longer than 64 MiB: not a text dump"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.err);
        std::vector<std::string> args = {"extents"};
        args.insert(args.end(), box.begin(), box.end());
        args.insert(args.end(), r.args.begin(), r.args.end());
        const run_result result = run(command, args, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // The long line is the only fault, so its message is the whole of standard error: no
        // census, as no frame was completed.
        EXPECT_EQ(result.err, r.err + "\n");
    }
}

namespace {

// The dump's text with the atom lines of every frame put in another order:
// by ascending ID (sorted), or shuffled with `seed`.
std::string reorder_atoms(const std::string& text, bool sorted, unsigned seed) {
    const std::vector<std::string> all = lines(text);
    std::string out;
    // One generator serves the whole text, so the frames of a dump are shuffled differently from
    // each other, yet the same seed gives the same copy again.
    std::mt19937 gen(seed);
    for (std::size_t k = 0; k < all.size();) {
        out += all[k] + "\n";
        if (all[k].rfind("ITEM: NUMBER OF ATOMS", 0) == 0) {
            // The atom count is on the line after its heading. The loop below it copies everything
            // up to and including the ATOMS line and leaves k on that line, so the atoms begin at
            // k + 1.
            const std::size_t atoms = std::stoul(all[k + 1]);
            while (all[k].rfind("ITEM: ATOMS", 0) != 0) out += all[++k] + "\n";
            std::vector<std::string> rows(all.begin() + static_cast<std::ptrdiff_t>(k + 1),
                                          all.begin() + static_cast<std::ptrdiff_t>(k + 1 + atoms));
            if (sorted)
                std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
                    // stoll reads the leading number and stops at the blank after it. That
                    // compares IDs as numbers, provided id is the first column, as it is in the
                    // bundled dumps.
                    return std::stoll(a) < std::stoll(b);
                });
            else
                std::shuffle(rows.begin(), rows.end(), gen);
            for (const std::string& r : rows) out += r + "\n";
            // Steps from the ATOMS line over its atoms to the first line of the next frame, or to
            // the end of the text.
            k += atoms + 1;
            continue;
        }
        ++k;
    }
    return out;
}

}  // namespace

TEST(feret_test, the_order_of_a_dumps_atoms_changes_no_byte) {
    // The engines write atoms in an order that depends on their processors:
    // the table must not. The bundled pour (walls, sorted by ID), the
    // periodic dump of several frames (unsorted) and the pour cut to a clip
    // region, each against shuffled and sorted copies.
    struct row {
        const char* name;
        std::string dump;
        std::vector<std::string> options;
    };
    // The options cover the places where order could show: sums over slices, cells cut by a clip
    // region, and directions matched by ID from a file or read from the atom's own line.
    const row rows[] = {
        {"pour, profile", examples + "/poured5k.dump",
         {"profile", "--slices", "20", "--orientation-file", examples + "/poured5k.orientations"}},
        {"pour, clip", examples + "/poured5k.dump",
         {"extents", "--direction", "0", "0", "1", "--clip", "0.004", "0.032", "0.004", "0.032", "0", "0.03"}},
        {"periodic frames", examples + "/periodic.dump", {"profile", "--slices", "10", "--orientation", "vx,vy,vz"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        const std::string text = read_file(r.dump);
        const std::string copies[] = {dir.write("sorted.dump", reorder_atoms(text, true, 0)),
                                      dir.write("shuffled.dump", reorder_atoms(text, false, 1)),
                                      dir.write("reshuffled.dump", reorder_atoms(text, false, 2))};
        std::vector<std::string> args = r.options;
        args.push_back(r.dump);
        // The reference is the dump as it is bundled, so the sorted copy is held to the same bytes
        // as the two shuffled ones.
        const run_result as_given = run(command, args, dir.path());
        ASSERT_EQ(as_given.status, 0) << as_given.err;
        for (const std::string& copy : copies) {
            args.back() = copy;
            const run_result reordered = run(command, args, dir.path());
            ASSERT_EQ(reordered.status, 0) << reordered.err;
            EXPECT_SAME_TEXT(as_given.out, reordered.out) << copy;
        }
    }
}

namespace {

// The frames of a dump's text, each as its own text.
std::vector<std::string> frames_of(const std::string& text) {
    std::vector<std::string> frames;
    for (const std::string& line : lines(text)) {
        // A heading opens a new text, and the lines that follow are added to the latest one. The
        // dump therefore has to start with this heading, as there is no text to add to before it.
        if (line == "ITEM: TIMESTEP") frames.emplace_back();
        frames.back() += line + "\n";
    }
    return frames;
}

// The table's rows of the given timesteps (and its header), in the table's order.
std::string rows_at(const std::string& table_text, const std::vector<std::string>& timesteps) {
    // The header is recognised by its first word. A row's timestep is the text up to its first
    // tab, compared as a whole, so 5000 does not match 15000. The order of the given timesteps has
    // no effect.
    std::string out;
    for (const std::string& line : lines(table_text))
        if (line.rfind("timestep\t", 0) == 0 ||
            std::find(timesteps.begin(), timesteps.end(), line.substr(0, line.find('\t'))) != timesteps.end())
            out += line + "\n";
    return out;
}

}  // namespace

TEST(feret_test, several_inputs_make_one_run_in_timestep_order) {
    // The periodic dump's four frames, one file each (one compressed), given
    // in any order and once through standard input: the table of the whole
    // file, which holds them in ascending order.
    scratch_dir dir;
    const std::string whole = examples + "/periodic.dump";
    const std::vector<std::string> frames = frames_of(read_file(whole));
    ASSERT_EQ(frames.size(), 4u);
    dir.write("f5000.dump", frames[0]);
    dir.write("f10000.dump", frames[1]);
    write_gzip(dir.path() + "/f15000.dump.gz", frames[2]);
    dir.write("f20000.dump", frames[3]);
    // This file holds the first and third frames. Given together with a file for 10000, it forces
    // the run to switch between inputs and come back to one it has already started.
    dir.write("f5000-15000.dump", frames[0] + frames[2]);
    const std::vector<std::string> options = {"profile", "--slices", "5", "--orientation", "vx,vy,vz"};
    std::vector<std::string> args = options;
    args.push_back(whole);
    const run_result expected = run(command, args, dir.path());
    ASSERT_EQ(expected.status, 0) << expected.err;
    const std::vector<std::string> orders[] = {
        {"f20000.dump", "f5000.dump", "f15000.dump.gz", "f10000.dump"},
        {"f10000.dump", "f20000.dump", "f5000-15000.dump"},
        {"f15000.dump.gz", "-", "f5000.dump", "f10000.dump"},  // standard input holds timestep 20000
    };
    for (const auto& inputs : orders) {
        SCOPED_TRACE(inputs[0] + " " + inputs[1] + " ...");
        args = options;
        args.insert(args.end(), inputs.begin(), inputs.end());
        // The last frame is always offered on standard input, but only the list with "-" reads it.
        // The other lists name f20000.dump instead.
        const run_result got = run(command, args, dir.path(), &frames[3]);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_SAME_TEXT(expected.out, got.out);
        EXPECT_EQ(got.err, expected.err);
        // The options may also follow several inputs, and -o must not be taken for another one.
        args.insert(args.end(), {"-o", "t.tsv"});
        ASSERT_EQ(run(command, args, dir.path(), &frames[3]).status, 0);
        EXPECT_SAME_TEXT(expected.out, dir.read("t.tsv"));
    }
}

TEST(feret_test, per_processor_pieces_give_the_whole_frames_table) {
    // The bundled pour dealt into pieces as the engine's processors write
    // them (one piece, pieces without atoms, compressed pieces), and the
    // periodic dump's frames likewise: byte for byte the whole file's table.
    struct row {
        const char* name;
        std::string dump;
        std::size_t pieces;
        bool compressed;
        std::vector<std::string> options;
    };
    const std::vector<std::string> pour = {"profile", "--slices", "20", "--orientation-file",
                                           examples + "/poured5k.orientations"};
    const std::vector<std::string> periodic = {"extents", "--orientation", "vx,vy,vz", "--frames", "10000:"};
    // A frame of 400 atoms dealt into 500 pieces leaves at least 100 of them with a header and no
    // atoms. Such a piece must be accepted and add nothing. One piece only is the other extreme:
    // the pattern then matches a single file.
    const row rows[] = {
        {"pour in 3", examples + "/poured5k.dump", 3, false, pour},
        {"pour in 1", examples + "/poured5k.dump", 1, false, pour},
        {"pour in 7, gzip", examples + "/poured5k.dump", 7, true, pour},
        {"periodic frames in 2", examples + "/periodic.dump", 2, false, periodic},
        {"periodic frames in 500, some empty", examples + "/periodic.dump", 500, false, periodic},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        const std::vector<std::string> pieces = split_dump(read_file(r.dump), r.pieces);
        ASSERT_EQ(pieces.size(), r.pieces);
        ASSERT_EQ(mkdir((dir.path() + "/post").c_str(), 0755), 0);
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const std::string name = dir.path() + "/post/dump." + std::to_string(k) + ".txt";
            // Compressed pieces keep the .txt name, so the program can tell gzip only from the
            // content.
            if (r.compressed)
                write_gzip(name, pieces[k]);
            else
                dir.write("post/dump." + std::to_string(k) + ".txt", pieces[k]);
        }
        std::vector<std::string> args = r.options;
        args.push_back(r.dump);
        const run_result whole = run(command, args, dir.path());
        ASSERT_EQ(whole.status, 0) << whole.err;
        // The input is the last argument, so replacing it turns the same command line from the
        // whole file to the pattern. '%' stands for the piece's number, from 0 upwards.
        args.back() = "post/dump.%.txt";
        const run_result joined = run(command, args, dir.path());
        ASSERT_EQ(joined.status, 0) << joined.err;
        EXPECT_SAME_TEXT(whole.out, joined.out);
        // The census counts a frame once, not once a piece, so the messages agree as well.
        EXPECT_EQ(joined.err, whole.err);
        // The dump format writes each row's own input columns back, found in
        // the piece that holds it.
        args.insert(args.end() - 1, {"--format", "dump"});
        const run_result joined_dump = run(command, args, dir.path());
        args.back() = r.dump;
        const run_result whole_dump = run(command, args, dir.path());
        ASSERT_EQ(whole_dump.status, 0) << whole_dump.err;
        ASSERT_EQ(joined_dump.status, 0) << joined_dump.err;
        EXPECT_SAME_TEXT(whole_dump.out, joined_dump.out);
    }
}

TEST(feret_test, frame_ranges_and_strides) {
    // periodic.dump holds timesteps 5000, 10000, 15000 and 20000.
    scratch_dir dir;
    const std::vector<std::string> options = {"extents", "--orientation", "vx,vy,vz", examples + "/periodic.dump"};
    const run_result all = run(command, options, dir.path());
    ASSERT_EQ(all.status, 0) << all.err;
    const struct {
        const char* frames;
        std::vector<std::string> timesteps;
    } rows[] = {
        {"5000:15000", {"5000", "10000", "15000"}},
        {"5000:20000:10000", {"5000", "15000"}},
        {"0:20000:4000", {"20000"}},
        {"12000:", {"15000", "20000"}},
        {":10000", {"5000", "10000"}},
        {"::10000", {"10000", "20000"}},
        {"20000,5000:5000,7000:12000", {"5000", "10000", "20000"}},
        {"10000:15000,15000", {"10000", "15000"}},
        {"all", {"5000", "10000", "15000", "20000"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.frames);
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--frames", r.frames});
        const run_result got = run(command, args, dir.path());
        ASSERT_EQ(got.status, 0) << got.err;
        // The expected rows are cut from the table of all frames, so choosing frames may not
        // change a single digit of those kept.
        EXPECT_SAME_TEXT(rows_at(all.out, r.timesteps), got.out);
    }
}

TEST(feret_test, radii_from_a_diameter_column) {
    // The pour with its radius column turned into diameters (2 r, exact in
    // binary): halved, the same table byte for byte, whether the column is
    // found by its name or named with --diameter.
    scratch_dir dir;
    const std::string pour = examples + "/poured5k.dump";
    std::string diameters;
    for (const std::string& line : lines(read_file(pour))) {
        std::vector<std::string> f = fields(line);
        // The trailing blank gives an eleventh, empty field after the ten columns. Lines of
        // another length, such as the box bounds, and the headings pass through unchanged.
        if (f.size() == 11 && f[0] != "ITEM:") {  // id type x y z radius vx vy vz c_ncon, and a trailing blank
            char text[40];
            // Doubling changes only the exponent of a double, and 17 digits bring the same double
            // back when read. Halving then yields the original radius exactly, which is why the
            // tables can be compared byte for byte.
            std::snprintf(text, sizeof text, "%.17g", 2 * number(f[5]));
            f[5] = text;
        }
        std::string joined;
        // The last field of an atom line is empty, so joining it adds just the blank it stood for,
        // and the line keeps its ending.
        for (const std::string& field : f) joined += (joined.empty() ? "" : " ") + field;
        diameters += joined + "\n";
    }
    const std::size_t header = diameters.find(" radius ");
    ASSERT_NE(header, std::string::npos);
    // replace works on a copy, so the second file starts from the same text. " radius " is 8
    // characters long with its blanks, and its first occurrence is in the ATOMS line.
    dir.write("d.dump", std::string(diameters).replace(header, 8, " diameter "));
    dir.write("diam.dump", std::string(diameters).replace(header, 8, " diam "));
    const std::vector<std::string> options = {"extents", "--orientation", "vx,vy,vz"};
    std::vector<std::string> args = options;
    args.push_back(pour);
    const run_result expected = run(command, args, dir.path());
    ASSERT_EQ(expected.status, 0) << expected.err;
    const std::vector<std::vector<std::string>> runs = {{"d.dump"}, {"--diameter", "diam", "diam.dump"}};
    for (const auto& extra : runs) {
        SCOPED_TRACE(extra.back());
        args = options;
        args.insert(args.end(), extra.begin(), extra.end());
        const run_result got = run(command, args, dir.path());
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_SAME_TEXT(expected.out, got.out);
    }
    // Without --diameter the name diam means nothing to the command. It must stop and list the
    // columns it found instead of guessing one.
    args = options;
    args.push_back("diam.dump");
    EXPECT_EQ(run(command, args, dir.path()).first_error_line(),
              "feret: diam.dump: line 9: 'ITEM: ATOMS' has no column 'radius' (nor 'diameter'; name the radius column "
              "with --radius, the diameter column with --diameter, or give --radius-value); its columns are id type x y "
              "z diam vx vy vz c_ncon");
}

TEST(feret_test, particles_without_a_direction_read_nan) {
    // One particle of the pour with velocity (0, 0, 0): with --zero-direction
    // nan its row reads nan but for its volume, and every other row is the
    // run's where that particle moves. Standard output and -o alike.
    scratch_dir dir;
    const std::string pour = read_file(examples + "/poured5k.dump");
    // The newline in the pattern ties the match to the start of a line. If nothing is found, find
    // returns npos and adding 1 wraps it to 0, which is what the assertion below tests.
    const std::size_t row = pour.find("\n17 1 ") + 1;  // particle 17's line
    ASSERT_NE(row, 0u);
    const std::size_t end = pour.find('\n', row);
    std::vector<std::string> f = fields(pour.substr(row, end - row));
    // Fields count from 0: id, type, x, y, z and radius come first, so 6 to 8 are the velocity.
    // The particle stays in place with its radius, and its neighbours' cells do not change.
    f[6] = f[7] = f[8] = "0";
    std::string still;
    for (const std::string& field : f) still += field + " ";
    dir.write("still.dump", std::string(pour).replace(row, end - row, still));
    dir.write("moving.dump", pour);
    for (const char* mode : {"extents", "profile"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = {mode, "--orientation", "vx,vy,vz", "--zero-direction", "nan"};
        if (std::string(mode) == "profile") args.insert(args.end(), {"--slices", "4"});
        args.push_back("moving.dump");
        // The run on the unchanged dump gets the same options, so --zero-direction nan is also
        // shown to do nothing where all particles move.
        const run_result moving = run(command, args, dir.path());
        ASSERT_EQ(moving.status, 0) << moving.err;
        args.back() = "still.dump";
        const run_result still_run = run(command, args, dir.path());
        ASSERT_EQ(still_run.status, 0) << still_run.err;
        args.insert(args.end(), {"-o", "t.tsv"});
        ASSERT_EQ(run(command, args, dir.path()).status, 0);
        EXPECT_SAME_TEXT(still_run.out, dir.read("t.tsv"));

        const std::vector<std::string> a = lines(moving.out), b = lines(still_run.out);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t k = 0; k < a.size(); ++k) {
            const std::vector<std::string> x = fields(a[k], '\t'), y = fields(b[k], '\t');
            // The header passes this test as well, since its second field is id, and is compared
            // as a whole line.
            if (y[1] != "17") {
                EXPECT_EQ(a[k], b[k]);
                continue;
            }
            ASSERT_EQ(x.size(), y.size());
            for (std::size_t c = 0; c < y.size(); ++c)
                EXPECT_EQ(y[c], c < 2 || c == 4 || c == 5 ? x[c] : "nan") << "column " << c;  // volume, boundary as usual
        }
    }
}

namespace {

// `text` (a dump) with `extra` appended to its ATOMS line and `values` to every atom line.
std::string with_columns(const std::string& text, const std::string& extra, const std::string& values) {
    std::string out;
    // Tells whether the lines being read belong to an ATOMS section. Any other heading ends it, so
    // the values are added to atom lines and not to timesteps, counts or bounds.
    bool atoms = false;
    for (const std::string& line : lines(text)) {
        if (line.rfind("ITEM:", 0) == 0) {
            atoms = line.rfind("ITEM: ATOMS", 0) == 0;
            out += line + (atoms ? " " + extra : "") + "\n";
        } else {
            out += line + (atoms ? " " + values : "") + "\n";
        }
    }
    return out;
}

// The names of the ATOMS line of a dump's first frame.
std::vector<std::string> atoms_columns(const std::string& dump) {
    for (const std::string& line : lines(dump))
        if (line.rfind("ITEM: ATOMS ", 0) == 0) {
            std::vector<std::string> names;
            // The prefix with its blank is 12 characters long. Empty fields come from a trailing
            // blank and would otherwise count as a column without a name.
            for (const std::string& f : fields(line.substr(12)))
                if (!f.empty()) names.push_back(f);
            return names;
        }
    return {};
}

// The atom lines of a dump, as {column name: field} by row.
std::vector<std::map<std::string, std::string>> atom_rows(const std::string& dump) {
    std::vector<std::map<std::string, std::string>> rows;
    // Taken anew at each ATOMS line, so a frame is read with its own columns. Rows of all frames
    // go into one list, in file order.
    std::vector<std::string> names;
    bool atoms = false;
    for (const std::string& line : lines(dump)) {
        if (line.rfind("ITEM:", 0) == 0) {
            atoms = line.rfind("ITEM: ATOMS ", 0) == 0;
            if (atoms) names = atoms_columns(line);
            continue;
        }
        if (!atoms) continue;
        std::vector<std::string> f;
        for (const std::string& field : fields(line))
            if (!field.empty()) f.push_back(field);
        std::map<std::string, std::string> row;
        // Stops at the shorter of the two, so a line with too few fields gives a row without the
        // missing names. The at() calls of the test then throw instead of comparing empty text.
        for (std::size_t c = 0; c < names.size() && c < f.size(); ++c) row[names[c]] = f[c];
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

TEST(feret_test, a_results_dump_is_an_input_like_any_other) {
    // The periodic dump with two particles at rest: with --zero-direction
    // nan, the dump format writes nan into their lower and upper. Measured
    // again, that dump gives its own bytes: the results replace the input's
    // result columns, each written once where it was, also when the input
    // names them twice (results appended to results). The run that reads a
    // column holding nan refuses it.
    scratch_dir dir;
    std::string still;
    for (const std::string& line : lines(read_file(examples + "/periodic.dump"))) {
        std::vector<std::string> f = fields(line);
        // The length guard comes before the fields are used and keeps out short lines, such as a
        // count that reads 17 or 42. The change applies to both particles in each of the four
        // frames.
        if (line.rfind("ITEM:", 0) != 0 && f.size() >= 9 && (f[0] == "17" || f[0] == "42")) f[6] = f[7] = f[8] = "0";
        std::string joined;
        for (const std::string& field : f) joined += (joined.empty() ? "" : " ") + field;
        still += joined + "\n";
    }
    dir.write("still.dump", still);
    const std::vector<std::string> options = {"extents", "--orientation", "vx,vy,vz", "--zero-direction", "nan"};
    // Runs extents with the shared options, the extra ones and the input last. No format is given
    // for names ending in .dump, while the tables below ask for tsv outright.
    const auto feret = [&](std::vector<std::string> extra, const std::string& input) {
        std::vector<std::string> args = options;
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(input);
        return run(command, args, dir.path());
    };
    const run_result first = feret({"-o", "first.dump"}, "still.dump");
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string results = dir.read("first.dump");
    ASSERT_NE(results.find(" nan nan "), std::string::npos) << "the particles at rest read nan";
    // A second set of result columns with made-up values 1 2 3 0. They must leave no trace:
    // neither as values nor as columns that appear a second time in the new dump.
    dir.write("twice.dump", with_columns(results, "lower upper volume boundary", "1 2 3 0"));
    for (const char* input : {"first.dump", "twice.dump"}) {
        SCOPED_TRACE(input);
        const run_result again = feret({"-o", "again.dump"}, input);
        ASSERT_EQ(again.status, 0) << again.err;
        // Measuring a results dump again reproduces it to the byte, so the step can be repeated
        // without the columns growing or moving.
        EXPECT_SAME_TEXT(results, dir.read("again.dump"));
        EXPECT_EQ(again.err, first.err);
        const run_result table_again = feret({"--format", "tsv"}, input), table = feret({"--format", "tsv"}, "still.dump");
        ASSERT_EQ(table_again.status, 0) << table_again.err;
        EXPECT_SAME_TEXT(table.out, table_again.out);
    }

    // Other results: those of the same names replaced, the others kept
    // (and so not twice: which of the two would be kept?).
    const run_result cells = run(command, {"cells", "--format", "dump", "-o", "cells.dump", "still.dump"}, dir.path());
    const run_result cells_again = run(command, {"cells", "--format", "dump", "-o", "again.dump", "first.dump"}, dir.path());
    // The cells command does not compute lower and upper, so it would have to carry them over.
    // With two columns of each name there is no telling which to keep, and the run is refused;
    // extents accepts the same file because it replaces them.
    const run_result cells_twice = run(command, {"cells", "--format", "dump", "-o", "no.dump", "twice.dump"}, dir.path());
    EXPECT_EQ(cells_twice.status, 1);
    EXPECT_EQ(cells_twice.first_error_line().rfind("feret: twice.dump: line 9: 'ITEM: ATOMS' names the column 'lower' twice", 0), 0u)
        << cells_twice.err;
    ASSERT_EQ(cells.status, 0) << cells.err;
    ASSERT_EQ(cells_again.status, 0) << cells_again.err;
    // The order shows where results go: volume and boundary were already in the file, and area,
    // faces, neighbours and phi are placed between them. lower and upper, left by the earlier run,
    // stay ahead of them.
    std::vector<std::string> expected = atoms_columns(still);
    for (const char* name : {"lower", "upper", "volume", "area", "faces", "neighbours", "phi", "boundary"})
        expected.push_back(name);
    EXPECT_EQ(atoms_columns(dir.read("again.dump")), expected);
    // Rows are compared by column name, since the dumps under comparison differ in their columns.
    // All three come from the same particles in the same order, so row r is the same particle in
    // each.
    const auto plain = atom_rows(dir.read("cells.dump")), again = atom_rows(dir.read("again.dump")),
               extents = atom_rows(results);
    ASSERT_EQ(again.size(), plain.size());
    ASSERT_EQ(again.size(), extents.size());
    for (std::size_t r = 0; r < again.size(); ++r) {
        // Checks the names of the dump made straight from the input: its own columns and the cell
        // results. The two names that only the re-measured dump has are compared with the extents
        // run after this.
        for (const auto& [name, value] : plain[r]) EXPECT_EQ(again[r].at(name), value) << "row " << r << " " << name;
        EXPECT_EQ(again[r].at("lower"), extents[r].at("lower")) << "row " << r;
        EXPECT_EQ(again[r].at("upper"), extents[r].at("upper")) << "row " << r;
    }

    // Directions from the result columns: the first nan in file order is at fault.
    const std::vector<std::string> result_lines = lines(results);
    const std::vector<std::string> names = atoms_columns(results);
    // The position of lower among the columns is also its field in an atom line. A single index is
    // enough because every frame of this dump was written with the same columns.
    const std::size_t lower = static_cast<std::size_t>(std::find(names.begin(), names.end(), "lower") - names.begin());
    // Looks through the atom lines, not the headings, for the first that reads nan under lower.
    // The index counts from 0 and the message counts lines from 1, hence at + 1 below.
    std::size_t at = 0;
    while (at < result_lines.size() && !(result_lines[at].rfind("ITEM:", 0) != 0 &&
                                         fields(result_lines[at]).size() > lower && fields(result_lines[at])[lower] == "nan"))
        ++at;
    ASSERT_LT(at, result_lines.size());
    const run_result from_nan = run(command, {"extents", "--orientation", "lower,upper,volume", "first.dump"}, dir.path());
    EXPECT_EQ(from_nan.status, 1);
    EXPECT_EQ(from_nan.first_error_line(),
              "feret: first.dump: line " + std::to_string(at + 1) + ": column 'lower' holds 'nan', not a finite number");
}

TEST(feret_test, files_a_timestep_named_with_a_star) {
    // The periodic dump's frames in one file a timestep, or a file a
    // processor and a timestep, named as the engines name them for '*' and
    // '%': the whole file's table, census and dump, whatever the layout.
    // Files whose name has no number in place of '*' are not read.
    const std::string whole = examples + "/periodic.dump";
    const std::vector<std::string> frames = frames_of(read_file(whole));
    ASSERT_EQ(frames.size(), 4u);
    // file gives the path of one piece at one timestep, and input is the pattern that has to find
    // all of them. Padding 5000 to 00005000 shows that the number is read as a value; in the last
    // layout '*' comes before '%'.
    const struct {
        const char* name;
        const char* input;
        std::size_t pieces;
        std::function<std::string(std::size_t, const std::string&)> file;  // piece, timestep
    } layouts[] = {
        {"a file a timestep", "post/dump.*.txt", 1,
         [](std::size_t, const std::string& t) { return "post/dump." + t + ".txt"; }},
        {"zero-padded timesteps", "post/dump.*.txt", 1,
         [](std::size_t, const std::string& t) { return "post/dump." + std::string(8 - t.size(), '0') + t + ".txt"; }},
        {"a file a processor and a timestep", "post/dump.%.*.txt", 3,
         [](std::size_t p, const std::string& t) { return "post/dump." + std::to_string(p) + "." + t + ".txt"; }},
        {"the timestep first", "post/*-%.dump", 2,
         [](std::size_t p, const std::string& t) { return "post/" + t + "-" + std::to_string(p) + ".dump"; }},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        scratch_dir dir;
        ASSERT_EQ(mkdir((dir.path() + "/post").c_str(), 0755), 0);
        for (const std::string& frame : frames) {
            // The second line of a frame is its timestep. It goes into the file's name as text.
            const std::string timestep = lines(frame).at(1);
            const std::vector<std::string> pieces = split_dump(frame, layout.pieces);
            for (std::size_t p = 0; p < pieces.size(); ++p) dir.write(layout.file(p, timestep), pieces[p]);
        }
        // Both names fit the pattern of some layouts but for the number. Their content is no dump,
        // so a run that opened one would fail.
        dir.write("post/dump.x.txt", "not a dump\n");
        dir.write("post/dump.last.txt", "not a dump\n");
        // The dump format copies the input's own columns back, so it also checks that each row is
        // looked up in the file it came from.
        for (const char* format : {"tsv", "dump"}) {
            std::vector<std::string> args = {"profile", "--slices", "3", "--orientation", "vx,vy,vz", "--format", format,
                                             whole};
            const run_result expected = run(command, args, dir.path());
            ASSERT_EQ(expected.status, 0) << expected.err;
            args.back() = layout.input;
            const run_result got = run(command, args, dir.path());
            ASSERT_EQ(got.status, 0) << got.err;
            EXPECT_SAME_TEXT(expected.out, got.out);
            EXPECT_EQ(got.err, expected.err);
        }
        // A timestep short of a piece the others have (the last one, or
        // one inside) would be measured without its particles.
        if (layout.pieces < 2) continue;
        const std::string first = lines(frames[0]).at(1), third = lines(frames[2]).at(1);
        // First the last piece of timestep 15000 is taken away, then piece 0. For the last one the
        // message points to the same piece at timestep 5000 as proof that it should exist; without
        // piece 0 the numbering itself has no start, which is another message.
        for (const std::size_t missing : {layout.pieces - 1, std::size_t(0)}) {
            const std::string gone = layout.file(missing, third);
            const std::string kept = read_file(dir.path() + "/" + gone);
            ASSERT_EQ(std::remove((dir.path() + "/" + gone).c_str()), 0);
            const std::string expected =
                missing == 0 ? "feret: " + std::string(layout.input) + ": no piece " + gone + " (the pieces are numbered from 0)"
                             : "feret: " + std::string(layout.input) + ": no piece " + gone + " where " +
                                   layout.file(missing, first) + " exists: every timestep must have the same pieces";
            const run_result got = run(command, {"cells", "-o", "t.tsv", layout.input}, dir.path());
            EXPECT_EQ(got.status, 1);
            // The message is the whole of standard error: the gap is found from the file names
            // before the frames at 5000 and 10000 are measured, and so no output is left.
            EXPECT_EQ(got.err, expected + "\n");
            EXPECT_FALSE(dir.exists("t.tsv"));
            // Put back, so that the next round lacks one piece only and meets its own message.
            dir.write(gone, kept);
        }
    }
}

TEST(feret_test, a_mistyped_command_gets_a_hint) {
    scratch_dir dir;
    // Four words are a letter or so away from a command, with one added or left out, and get that
    // command as a suggestion. "measure" resembles none, so the message lists the commands.
    const struct {
        const char* word;
        const char* err;
    } rows[] = {
        {"extent", "feret: unknown command 'extent': did you mean 'extents'?"},
        {"profiles", "feret: unknown command 'profiles': did you mean 'profile'?"},
        {"prfile", "feret: unknown command 'prfile': did you mean 'profile'?"},
        {"extnts", "feret: unknown command 'extnts': did you mean 'extents'?"},
        {"measure", "feret: unknown command 'measure': the commands are 'extents', 'profile', 'cells', 'neighbours' and 'summary' (see 'feret --help')"},
    };
    for (const auto& r : rows) {
        // x.dump does not exist, and the message is still about the command word: it is judged
        // before the input is opened.
        const run_result got = run(command, {r.word, "--direction", "0", "0", "1", "x.dump"}, dir.path());
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, std::string(r.err) + "\n");
    }
}
