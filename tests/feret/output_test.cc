// What the feret command writes: the boundary column against the cells'
// own extents, the dump format read back with our own reader, gzip output,
// and the format chosen by --format or by the name of -o.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "feret/dump.hh"
#include "support.hh"

using namespace test_support;

namespace {

const std::string command = FERET_COMMAND;
const std::string examples = FERET_EXAMPLES;

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Every frame of a dump as our reader reads it, every column kept.
std::vector<feret::dump_frame> read_frames(const std::string& path) {
    std::vector<feret::dump_frame> frames;
    feret::dump_reader reader(path);
    feret::dump_frame f;
    while (reader.next(f)) frames.push_back(f);
    return frames;
}

// The values of column `name` of a frame, or an empty vector when it has none.
const std::vector<double>& values(const feret::dump_frame& f, const std::string& name) {
    static const std::vector<double> none;
    const int j = f.column(name);
    EXPECT_GE(j, 0) << "no column " << name;
    return j >= 0 ? f.values[static_cast<std::size_t>(j)] : none;
}

}  // namespace

// A cell is marked when it has a face on the container's bounds or on a clip
// plane; such a cell reaches the plane along its normal, and a cell that does
// not touch one stays clear of it. Measured along x, y and z, the extents of
// every row say which cells reach a bound.
TEST(output_test, boundary_marks_the_cells_on_the_box_and_the_clip_planes) {
    struct region_case {
        const char* name;
        std::vector<std::string> args;
        double lo[3], hi[3];
    };
    const std::string particles = examples + "/poured5k.particles";
    const std::vector<region_case> cases = {
        {"the pour's walls", {examples + "/poured5k.dump"}, {0, 0, 0}, {0.036, 0.036, 0.0756}},
        {"a clip region",
         {"--box", "-0.5", "1.5", "-0.5", "1.5", "-0.5", "1.5", "--clip", "0.25", "0.75", "0.25", "0.75", "0.25", "0.75",
          particles},
         {0.25, 0.25, 0.25},
         {0.75, 0.75, 0.75}},
    };
    scratch_dir dir;
    for (const region_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<double>> reach;  // per axis: 1 where the row's cell reaches lo or hi
        std::vector<double> marked;
        for (int a = 0; a < 3; ++a) {
            std::vector<std::string> direction = {"0", "0", "0"};
            direction[static_cast<std::size_t>(a)] = "1";
            const run_result r = run(command,
                                     with({"extents", "--format", "dump", "-o", "cells.dump", "--direction", direction[0],
                                           direction[1], direction[2]},
                                          c.args),
                                     dir.path());
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<feret::dump_frame> frames = read_frames(dir.path() + "/cells.dump");
            ASSERT_EQ(frames.size(), 1u);
            const feret::dump_frame& f = frames[0];
            const std::vector<double>& boundary = values(f, "boundary");
            if (a == 0) {
                marked = boundary;
                double on_bounds = 0;
                for (double b : boundary) on_bounds += b;
                EXPECT_GT(on_bounds, 0);
                EXPECT_LT(on_bounds, static_cast<double>(boundary.size()));
                // The census counts the marked cells.
                EXPECT_NE(r.err.find(", " + std::to_string(static_cast<long long>(on_bounds)) + " cells on the bounds\n"),
                          std::string::npos)
                    << r.err;
            }
            ASSERT_EQ(boundary, marked) << "the marks do not depend on the direction";
            const char* axis[3] = {"x", "y", "z"};
            const std::vector<double>& centre = values(f, axis[a]);
            const std::vector<double>& lower = values(f, "lower");
            const std::vector<double>& upper = values(f, "upper");
            const double tolerance = 1e-12 * (c.hi[a] - c.lo[a]);
            std::vector<double> touches(centre.size());
            for (std::size_t k = 0; k < centre.size(); ++k)
                touches[k] = std::fabs(centre[k] + lower[k] - c.lo[a]) < tolerance ||
                             std::fabs(centre[k] + upper[k] - c.hi[a]) < tolerance;
            reach.push_back(touches);
        }
        for (std::size_t k = 0; k < marked.size(); ++k)
            EXPECT_EQ(marked[k], reach[0][k] || reach[1][k] || reach[2][k]) << "row " << k;
    }
}

// Read back with our own reader, the dump output holds the input's header
// and every input column as read, and the table's values bit for bit.
TEST(output_test, dump_format_reads_back_as_the_input_and_the_table) {
    scratch_dir dir;
    // IDs out of order, a column of integers beyond 1e5 (which the shortest
    // text would write as 1e+05), -0, and an atom outside the box on y.
    dir.write("small.dump", dump_text{3, "ff fs pp", {"0 1", "0 1", "-0.5 0.5"}, "id type x y z radius q",
                                     {"4 100000 0.25 0.75 0.1 0.1 -0", "2 7 0.75 0.25 -0.1 0.2 1.5e-300",
                                      "9 1 0.5 1.5 0.1 0.1 3", "1 2 0.75 0.75 0.25 0.05 0.1"}}
                               .str());
    dir.write("small.particles", "3 0.25 0.5 0.5 0.1\n1 0.75 0.5 0.5 0.2\n");
    struct format_case {
        const char* name;
        std::vector<std::string> args;  // after the mode
        std::string input;              // a dump whose header and columns come back, or "" for the particle file
        std::string flags;              // a particle file's: from --periodic
    };
    const std::string periodic = examples + "/periodic.dump";
    const std::vector<format_case> cases = {
        {"frames of a periodic dump, profile",
         {"profile", "--slices", "4", "--orientation", "vx,vy,vz", periodic},
         periodic,
         ""},
        {"a pour, with clip planes",
         {"extents", "--orientation", "vx,vy,vz", "--clip", "0.005", "0.03", "0.005", "0.03", "0.005", "0.06",
          examples + "/poured5k.dump"},
         examples + "/poured5k.dump",
         ""},
        {"an atom left out", {"extents", "--direction", "0", "0", "1", "--skip-outside", "small.dump"}, "small.dump", ""},
        {"a particle file",
         {"profile", "--slices", "2", "--direction", "1", "0", "0", "--box", "0", "1", "0", "1", "0", "1", "--periodic",
          "y", "small.particles"},
         "",
         "ff pp ff"},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result tsv = run(command, with(c.args, {"-o", "out.tsv"}), dir.path());
        ASSERT_EQ(tsv.status, 0) << tsv.err;
        const run_result dump = run(command, with(c.args, {"--format", "dump", "-o", "out.txt"}), dir.path());
        ASSERT_EQ(dump.status, 0) << dump.err;
        EXPECT_EQ(dump.err, tsv.err);
        const std::vector<feret::dump_frame> frames = read_frames(dir.path() + "/out.txt");
        const std::vector<std::vector<std::string>> rows = table(dir.read("out.tsv"));
        const std::vector<std::string>& header = rows.at(0);
        const std::vector<feret::dump_frame> inputs =
            c.input.empty()               ? std::vector<feret::dump_frame>{}
            : c.input[0] == '/' ? read_frames(c.input)
                                : read_frames(dir.path() + "/" + c.input);
        ASSERT_EQ(frames.size(), c.input.empty() ? 1u : inputs.size());
        std::size_t row = 1;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const feret::dump_frame& f = frames[i];
            SCOPED_TRACE(f.timestep);
            // The input's columns first, in its order, then the results, named as the table names them.
            std::vector<std::string> names =
                c.input.empty() ? std::vector<std::string>{"id", "x", "y", "z", "radius"} : inputs[i].column_names;
            names.insert(names.end(), header.begin() + 2, header.end());
            EXPECT_EQ(f.column_names, names);
            std::map<double, std::size_t> input_row;  // by ID
            if (!c.input.empty()) {
                const feret::dump_frame& in = inputs[i];
                EXPECT_EQ(f.timestep, in.timestep);
                for (int a = 0; a < 3; ++a) {
                    EXPECT_TRUE(same_bits(f.box[a][0], in.box[a][0]) && same_bits(f.box[a][1], in.box[a][1]));
                    EXPECT_EQ(f.box_flags[a], in.box_flags[a]);
                }
                const std::vector<double>& ids = values(in, "id");
                for (std::size_t r = 0; r < ids.size(); ++r) input_row[ids[r]] = r;
            } else {
                EXPECT_EQ(f.timestep, 0);
                EXPECT_EQ(f.box_flags[0] + " " + f.box_flags[1] + " " + f.box_flags[2], c.flags);
            }
            // Rows in ascending ID order, the table's rows.
            for (std::size_t r = 0; r < static_cast<std::size_t>(f.atoms); ++r, ++row) {
                ASSERT_LT(row, rows.size());
                ASSERT_EQ(rows[row][0], std::to_string(f.timestep));
                ASSERT_EQ(values(f, "id")[r], number(rows[row][1]));
                for (std::size_t k = 2; k < header.size(); ++k)
                    EXPECT_TRUE(same_bits(values(f, header[k])[r], number(rows[row][k])))
                        << header[k] << " of ID " << rows[row][1];
                if (c.input.empty()) continue;
                const feret::dump_frame& in = inputs[i];
                const std::size_t from = input_row.at(values(f, "id")[r]);
                for (std::size_t j = 0; j < in.kept.size(); ++j)
                    EXPECT_TRUE(same_bits(f.values[j][r], in.values[j][from])) << in.column_names[j];
            }
        }
        EXPECT_EQ(row, rows.size()) << "as many rows as the table";
        if (c.input.empty()) {
            const std::vector<feret::dump_frame> back = read_frames(dir.path() + "/out.txt");
            EXPECT_EQ(values(back[0], "id"), (std::vector<double>{1, 3}));
            EXPECT_EQ(values(back[0], "radius"), (std::vector<double>{0.2, 0.1}));
        }
    }
    // Integers stay integers in the text, -0 keeps its sign, and the atom left out is not written.
    run(command, {"extents", "--direction", "0", "0", "1", "--skip-outside", "-o", "small.out.dump", "small.dump"},
        dir.path());
    const std::vector<std::string> text = lines(dir.read("small.out.dump"));
    ASSERT_EQ(text.size(), 12u);
    EXPECT_EQ(text[3], "3");
    EXPECT_EQ(text[4], "ITEM: BOX BOUNDS ff fs pp");
    EXPECT_EQ(text[8], "ITEM: ATOMS id type x y z radius q lower upper volume boundary");
    EXPECT_EQ(text[11].substr(0, text[11].find(" 0.25 0.75")), "4 100000");
    EXPECT_NE(text[11].find(" 0.1 0.1 -0 "), std::string::npos) << text[11];
}

// A name ending in .gz is written through gzip, as a stream: whole members
// that decompress to what the plain name gets, into a file or a FIFO.
TEST(output_test, gzip_output_decompresses_to_the_plain_bytes) {
    scratch_dir dir;
    const std::vector<std::string> run_args = {"profile", "--slices", "3", "--orientation", "vx,vy,vz",
                                               examples + "/periodic.dump"};
    for (const std::string format : {"tsv", "dump"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(run(command, with(run_args, {"-o", "plain." + format}), dir.path()).status, 0);
        const std::string plain = dir.read("plain." + format);
        ASSERT_EQ(run(command, with(run_args, {"-o", "packed." + format + ".gz"}), dir.path()).status, 0);
        const std::string packed = dir.read("packed." + format + ".gz");
        ASSERT_GT(packed.size(), 2u);
        EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
        EXPECT_LT(packed.size(), plain.size() / 2);
        EXPECT_SAME_TEXT(plain, gunzip(packed));

        // A FIFO takes the compressed frames as they come.
        const std::string fifo = dir.path() + "/pipe." + format + ".gz";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string streamed;
        std::thread reader([&] {
            const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            char buffer[1 << 14];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) streamed.append(buffer, static_cast<std::size_t>(n));
            close(fd);
        });
        const run_result r = run(command, with(run_args, {"--format", format, "-o", fifo}), dir.path());
        reader.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_SAME_TEXT(plain, gunzip(streamed));
        std::remove(fifo.c_str());
    }
    // A failed run leaves no compressed file either.
    dir.write("bad.dump", dump_text{1, "ff ff ff", {"0 1", "0 1", "0 1"}, "id x y z radius", {"1 0.5 0.5 1.5 0.1"}}.str());
    const run_result bad = run(command, {"extents", "--direction", "0", "0", "1", "-o", "bad.dump.gz", "bad.dump"},
                               dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_FALSE(dir.exists("bad.dump.gz"));
}

TEST(output_test, format_from_the_option_or_the_name_of_the_output) {
    scratch_dir dir;
    dir.write("a.dump", dump_text{1, "ff ff ff", {"0 1", "0 1", "0 1"}, "id x y z radius", {"1 0.5 0.5 0.5 0.1"}}.str());
    const std::string table_text = "timestep\tid\tlower\tupper\tvolume\tboundary\n1\t1\t-0.5\t0.5\t1\t1\n";
    const std::string dump_out =
        dump_text{1, "ff ff ff", {"0 1", "0 1", "0 1"}, "id x y z radius lower upper volume boundary",
                  {"1 0.5 0.5 0.5 0.1 -0.5 0.5 1 1"}}
            .str();
    struct name_case {
        std::vector<std::string> options;
        std::string output;  // "" for standard output
        const std::string* expected;
    };
    const std::vector<name_case> cases = {
        {{}, "", &table_text},
        {{"--format", "dump"}, "", &dump_out},
        {{}, "t.tsv", &table_text},
        {{}, "t.txt", &table_text},
        {{}, "t.dump", &dump_out},
        {{}, "t.dump.gz", &dump_out},
        {{}, "t.tsv.gz", &table_text},
        {{}, "t.gz", &table_text},
        {{}, "t.dump.txt", &table_text},
        {{"--format", "tsv"}, "t.dump", &table_text},
        {{"--format", "dump"}, "t.tsv", &dump_out},
        {{"--format", "dump"}, "t.tsv.gz", &dump_out},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.output + (c.options.empty() ? "" : " --format " + c.options[1]));
        std::vector<std::string> args =
            with({"extents", "--direction", "0", "0", "1", "--box", "0", "1", "0", "1", "0", "1", "a.dump"}, c.options);
        if (!c.output.empty()) args = with(args, {"-o", c.output});
        const run_result r = run(command, args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.output.empty()) {
            EXPECT_EQ(r.out, *c.expected);
            continue;
        }
        const std::string written = dir.read(c.output);
        const bool gz = c.output.size() > 3 && c.output.compare(c.output.size() - 3, 3, ".gz") == 0;
        EXPECT_EQ(gz ? gunzip(written) : written, *c.expected);
        std::remove((dir.path() + "/" + c.output).c_str());
    }
    // Standard output is never compressed, whatever the format.
    EXPECT_EQ(run(command, {"extents", "--direction", "0", "0", "1", "--box", "0", "1", "0", "1", "0", "1", "--format",
                            "dump", "a.dump"},
                  dir.path())
                  .out,
              dump_out);

    for (const std::string bad : {"csv", "DUMP", "", "tsv,dump"}) {
        SCOPED_TRACE(bad);
        const run_result r = run(command, {"extents", "--direction", "0", "0", "1", "--format", bad, "-o", "t.dump", "a.dump"},
                                 dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.first_error_line(), "feret: --format: '" + bad + "' is not tsv, dump or vtk");
        EXPECT_FALSE(dir.exists("t.dump"));
    }
    // VTK is chosen by a .vtp name or the option, and needs a .vtp name.
    const run_result vtp = run(command, {"extents", "--direction", "0", "0", "1", "-o", "t.vtp", "a.dump"}, dir.path());
    ASSERT_EQ(vtp.status, 0) << vtp.err;
    EXPECT_EQ(dir.read("t.vtp").rfind("<?xml version=\"1.0\"?>\n<VTKFile type=\"PolyData\"", 0), 0u);
    for (const std::vector<std::string>& o : std::vector<std::vector<std::string>>{{"--format", "vtk", "-o", "t.tsv"},
                                                                                    {"--format", "vtk"}}) {
        const run_result r = run(command, with({"extents", "--direction", "0", "0", "1", "a.dump"}, o), dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.first_error_line(), "feret: --format: vtk needs -o NAME.vtp (a series of frames also writes "
                                        "NAME_<timestep>.vtp and NAME.pvd)");
    }
}
