// What the feret command writes: the boundary column against the cells'
// own extents, the dump format read back with our own reader, gzip output
// (against the plain output, and read by every gzip reader at hand), and
// the format chosen by --format or by the name of -o.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <zlib.h>

#include "feret/config.hh"
#include "feret/dump.hh"
#include "io/text_input.hh"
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

// What feret cells and feret neighbours write as dumps, plain and gzip, our
// reader reads back as the table: every column the run can give, bit for
// bit, the network as a dump local. A network is no input to measure.
TEST(output_test, cells_and_network_dumps_read_back_as_their_tables) {
    struct subcommand_case {
        const char* name;
        std::vector<std::string> args;  // before -o
        std::size_t input_columns;      // the input's columns (id among them) written before the results
    };
    const std::string periodic = examples + "/periodic.dump";
    const std::vector<subcommand_case> cases = {
        {"cells, every column",
         {"cells", "--columns",
          "volume,area,faces,neighbours,phi,index,centroid,mean_width,min_width,max_width,minkowski,beta,boundary",
          periodic},
         10},
        {"neighbours, every column", {"neighbours", "--columns", "area,distance,normal", periodic}, 0},
    };
    scratch_dir dir;
    for (const subcommand_case& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result tsv = run(command, with(c.args, {"-o", "out.tsv"}), dir.path());
        ASSERT_EQ(tsv.status, 0) << tsv.err;
        const std::vector<std::vector<std::string>> rows = table(dir.read("out.tsv"));
        const std::vector<std::string>& header = rows.at(0);
        for (const std::string output : {"out.dump", "out.dump.gz"}) {
            SCOPED_TRACE(output);
            const run_result dump = run(command, with(c.args, {"-o", output}), dir.path());
            ASSERT_EQ(dump.status, 0) << dump.err;
            const std::vector<feret::dump_frame> frames = read_frames(dir.path() + "/" + output);
            ASSERT_EQ(frames.size(), 4u);
            std::size_t row = 1;
            for (const feret::dump_frame& f : frames) {
                EXPECT_EQ(f.local, c.input_columns == 0);
                ASSERT_GE(f.column_names.size(), c.input_columns);
                EXPECT_EQ(std::vector<std::string>(f.column_names.begin() + static_cast<long>(c.input_columns),
                                                   f.column_names.end()),
                          std::vector<std::string>(header.begin() + (c.input_columns ? 2 : 1), header.end()));
                for (std::size_t r = 0; r < static_cast<std::size_t>(f.atoms); ++r, ++row) {
                    ASSERT_LT(row, rows.size());
                    ASSERT_EQ(rows[row][0], std::to_string(f.timestep));
                    for (std::size_t k = 1; k < header.size(); ++k)
                        ASSERT_TRUE(same_bits(values(f, header[k])[r], number(rows[row][k])))
                            << header[k] << " of row " << row << ": " << rows[row][k];
                }
            }
            EXPECT_EQ(row, rows.size()) << "as many rows as the table";
        }
    }
    // The network read back is refused as an input, naming what it is.
    const run_result r = run(command, {"cells", "out.dump"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.first_error_line(),
              "feret: out.dump: line 9: a dump local ('ITEM: ENTRIES', such as feret neighbours writes): its rows are "
              "not particles, there is nothing to measure");
}

namespace {

// The text of each member of gzip data, in turn; fails the test unless the
// data is whole, valid gzip.
std::vector<std::string> gzip_members(const std::string& data) {
    std::vector<std::string> members;
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string text;
    int status = Z_OK;
    while (status == Z_OK) {
        char chunk[1 << 14];
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        text.append(chunk, sizeof chunk - z.avail_out);
        if (status == Z_STREAM_END) {
            members.push_back(std::move(text));
            text.clear();
            if (z.avail_in == 0) break;
            inflateReset(&z);
            status = Z_OK;
        }
    }
    EXPECT_EQ(status, Z_STREAM_END) << "not whole, valid gzip after " << members.size() << " members";
    inflateEnd(&z);
    return members;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& t : texts) all += t;
    return all;
}

// Where each frame of a written table ends, in bytes: a dump's frames start
// with "ITEM: TIMESTEP", a table's rows with their timestep.
std::vector<std::size_t> frame_ends(const std::string& text, const std::string& format) {
    std::vector<std::size_t> ends;
    std::string timestep;
    for (std::size_t at = 0, next; at < text.size(); at = next) {
        next = text.find('\n', at);
        next = next == std::string::npos ? text.size() : next + 1;
        const std::string line = text.substr(at, next - at);
        if (format == "dump") {
            if (at > 0 && line.rfind("ITEM: TIMESTEP", 0) == 0) ends.push_back(at);
        } else if (at > 0) {  // past the header line
            const std::string stamp = line.substr(0, line.find('\t'));
            if (!timestep.empty() && stamp != timestep) ends.push_back(at);
            timestep = stamp;
        }
    }
    ends.push_back(text.size());
    return ends;
}

// Reads a FIFO to its end on a thread of its own, from when it is made.
class fifo_reader {
public:
    explicit fifo_reader(const std::string& path) : path_(path) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        thread_ = std::thread([this] {
            const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            char buffer[1 << 14];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes_.append(buffer, static_cast<std::size_t>(n));
            close(fd);
        });
    }
    ~fifo_reader() {
        if (thread_.joinable()) thread_.join();
        std::remove(path_.c_str());
    }
    // Everything written, once the writer has closed the FIFO.
    const std::string& bytes() {
        thread_.join();
        return bytes_;
    }

private:
    std::string path_;
    std::string bytes_;
    std::thread thread_;
};

}  // namespace

// A name ending in .gz is written as gzip members, packed on the workers as
// the text is formatted: decompressed, they are the plain output's bytes,
// whatever the threads, in a staged file (the same compressed bytes at any
// thread count) or in a FIFO (where a frame never ends inside a member, so
// its reader can decompress it whole as soon as it has come).
TEST(output_test, gzip_output_decompresses_to_the_plain_bytes_at_any_thread_count) {
    struct gzip_case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::string periodic = examples + "/periodic.dump";
    const std::vector<gzip_case> cases = {
        {"profile, four frames", {"profile", "--slices", "60", "--orientation", "vx,vy,vz", periodic}},
        {"neighbours, one frame", {"neighbours", "--columns", "area,distance,normal", examples + "/poured5k.dump"}},
        {"extents, four small frames", {"extents", "--orientation", "vx,vy,vz", periodic}},
        {"cells, one frame", {"cells", examples + "/poured5k.dump"}},
        {"extents, one particle", {"extents", "--direction", "0", "0", "1", "one.dump"}},
    };
    scratch_dir dir;
    dir.write("one.dump", dump_text{3, "ff ff ff", {"0 1", "0 1", "0 1"}, "id x y z radius", {"1 0.5 0.5 0.5 0.1"}}.str());
    for (const gzip_case& c : cases) {
        for (const std::string format : {"tsv", "dump"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + format);
            const std::vector<std::string> args = with(c.args, {"--format", format});
            const run_result plain_run = run(command, with(args, {"--threads", "1", "-o", "plain"}), dir.path());
            ASSERT_EQ(plain_run.status, 0) << plain_run.err;
            const std::string plain = dir.read("plain");
            // Large enough to span members, or one member alone.
            const bool several = plain.size() > 2 * feret::gzip_member_text;
            std::string packed_by_one, streamed_by_one;
            for (const std::string threads : {"1", "2"}) {
                SCOPED_TRACE(threads + " threads");
                const run_result r = run(command, with(args, {"--threads", threads, "-o", "packed.gz"}), dir.path());
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, plain_run.err);
                const std::string packed = dir.read("packed.gz");
                const std::vector<std::string> members = gzip_members(packed);
                EXPECT_SAME_TEXT(plain, joined(members));
                if (several) {
                    EXPECT_GE(members.size(), 2u);
                    // Members of a member's worth of text, not a scatter of small ones.
                    EXPECT_GE(plain.size() / std::max<std::size_t>(members.size(), 1), feret::gzip_member_text / 2);
                    EXPECT_LT(packed.size(), plain.size() / 2);
                }
                if (threads == "1") packed_by_one = packed;
                else EXPECT_TRUE(packed == packed_by_one) << "the compressed bytes depend on the threads";

                fifo_reader reader(dir.path() + "/pipe.gz");
                const run_result streamed_run =
                    run(command, with(args, {"--threads", threads, "-o", dir.path() + "/pipe.gz"}), dir.path());
                const std::string streamed_bytes = reader.bytes();
                if (threads == "1") streamed_by_one = streamed_bytes;
                else EXPECT_TRUE(streamed_bytes == streamed_by_one) << "the streamed bytes depend on the threads";
                const std::vector<std::string> streamed = gzip_members(streamed_bytes);
                EXPECT_EQ(streamed_run.status, 0) << streamed_run.err;
                EXPECT_SAME_TEXT(plain, joined(streamed));
                std::vector<std::size_t> member_ends;
                std::size_t at = 0;
                for (const std::string& m : streamed) member_ends.push_back(at += m.size());
                for (std::size_t end : frame_ends(plain, format))
                    EXPECT_TRUE(std::find(member_ends.begin(), member_ends.end(), end) != member_ends.end())
                        << "a frame ends at byte " << end << " inside a member";
            }
        }
    }
    // A failed run leaves no compressed file either.
    dir.write("bad.dump", dump_text{1, "ff ff ff", {"0 1", "0 1", "0 1"}, "id x y z radius", {"1 0.5 0.5 1.5 0.1"}}.str());
    const run_result bad = run(command, {"extents", "--direction", "0", "0", "1", "-o", "bad.dump.gz", "bad.dump"},
                               dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_FALSE(dir.exists("bad.dump.gz"));
}

// A file of several members is whole gzip to every reader of gzip files we
// know of: gzip and zcat, zlib's gzread, Python's gzip module and our own
// readers, which read it as they read the plain output.
// Rows are formatted on every worker, in chunks the workers take between
// their cells, and the container is filled on them: a frame large enough
// for many windows, rounds of chunks and workers gives the bytes of one
// thread at any thread count, to a staged file, plain or gzip, and to
// standard output, as a table and as a dump.
TEST(output_test, every_thread_count_writes_the_bytes_of_one) {
    const std::vector<sphere> spheres = random_spheres(24000, 71, 0.0, 1.0, 0.004);
    dump_text d{5, "pp pp pp", {"0 1", "0 1", "0 1"}, "id x y z radius vx vy vz", {}};
    for (std::size_t k = 0; k < spheres.size(); ++k) {
        const sphere& s = spheres[k];
        // IDs out of the rows' order, so that windows gather rows from all over the frame.
        d.rows.push_back(std::to_string((k * 7919) % spheres.size() + 1) + " " + std::to_string(s.x) + " " +
                         std::to_string(s.y) + " " + std::to_string(s.z) + " " + std::to_string(s.r) + " " +
                         std::to_string(s.y - 0.5) + " 1 " + std::to_string(s.x));
    }
    scratch_dir dir;
    dir.write("big.dump", d.str());
    const std::vector<std::vector<std::string>> cases = {
        {"profile", "--slices", "12", "--orientation", "vx,vy,vz"},
        {"cells", "--columns", "volume,faces,centroid"},
        {"profile", "--slices", "3", "--orientation", "vx,vy,vz", "--format", "dump"},
    };
    for (const std::vector<std::string>& args : cases) {
        for (const std::string output : {"t.tsv", "t.tsv.gz", "-"}) {
            SCOPED_TRACE(args[0] + " " + args[args.size() - 1] + " -o " + output);
            std::string one;
            for (const std::string threads : {"1", "3", "8"}) {
                SCOPED_TRACE(threads + " threads");
                std::vector<std::string> line = with(args, {"--threads", threads});
                if (output != "-") line = with(line, {"-o", output});
                const run_result r = run(command, with(line, {dir.path() + "/big.dump"}), dir.path());
                ASSERT_EQ(r.status, 0) << r.err;
                const std::string bytes = output == "-" ? r.out : dir.read(output);
                ASSERT_GT(bytes.size(), 100000u);
                if (threads == "1") one = bytes;
                else EXPECT_TRUE(bytes == one) << "the bytes at " << threads << " threads differ from one thread's";
            }
        }
    }
}

TEST(output_test, every_gzip_reader_takes_the_members_in_turn) {
    scratch_dir dir;
    const std::vector<std::string> args = {"profile", "--slices", "60", "--orientation", "vx,vy,vz",
                                           examples + "/periodic.dump"};
    ASSERT_EQ(run(command, with(args, {"-o", "plain.dump"}), dir.path()).status, 0);
    ASSERT_EQ(run(command, with(args, {"-o", "packed.dump.gz"}), dir.path()).status, 0);
    const std::string plain = dir.read("plain.dump");
    const std::string path = dir.path() + "/packed.dump.gz";
    ASSERT_GE(gzip_members(dir.read("packed.dump.gz")).size(), 2u) << "the file is one member";

    const auto through_gzread = [&] {
        std::string text;
        gzFile f = gzopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        if (!f) return text;
        char buffer[1 << 14];
        for (int n; (n = gzread(f, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        int error = Z_OK;
        gzerror(f, &error);
        EXPECT_EQ(error, Z_OK);
        gzclose(f);
        return text;
    };
    const auto through_line_reader = [&] {
        std::string text;
        feret::text::line_reader in(path);
        for (std::string_view line; in.next(line);) (text += line) += '\n';
        return text;
    };
    const auto output_of = [&](const std::string& program, const std::vector<std::string>& program_args) {
        const run_result r = run(program, program_args, dir.path());
        EXPECT_EQ(r.status, 0) << program << ": " << r.err;
        return r.out;
    };
    const std::vector<std::pair<std::string, std::string>> readers = {
        {"gzip -dc", output_of("/usr/bin/gzip", {"-dc", path})},
        {"zcat", output_of("/usr/bin/zcat", {path})},
        {"python gzip", output_of("/usr/bin/python3", {"-c",
                                                       "import gzip, sys; "
                                                       "sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())",
                                                       path})},
        {"zlib gzread", through_gzread()},
        {"feret line reader", through_line_reader()},
    };
    for (const auto& [reader, text] : readers) {
        SCOPED_TRACE(reader);
        EXPECT_SAME_TEXT(plain, text);
    }
    // The dump reader reads the same frames from either.
    const std::vector<feret::dump_frame> from_plain = read_frames(dir.path() + "/plain.dump");
    const std::vector<feret::dump_frame> from_packed = read_frames(path);
    ASSERT_EQ(from_packed.size(), from_plain.size());
    ASSERT_EQ(from_plain.size(), 4u);
    for (std::size_t k = 0; k < from_plain.size(); ++k) {
        EXPECT_EQ(from_packed[k].timestep, from_plain[k].timestep);
        EXPECT_EQ(from_packed[k].values, from_plain[k].values);
    }
}

TEST(output_test, format_from_the_option_or_the_name_of_the_output) {
    scratch_dir dir;
    dir.write("a.dump", dump_text{1, "ff ff ff", {"0 1", "0 1", "0 1"}, "id x y z radius", {"1 0.5 0.5 0.5 0.1"}}.str());
    const std::string table_text = "timestep\tid\tlower\tupper\tvolume\tboundary\n1\t1\t-0.5\t0.5\t1\t1\n";
    const std::string dump_out =
        dump_text{1, "ff ff ff", {"0 1", "0 1", "0 1"}, "id x y z radius lower upper volume boundary",
                  {"1 0.5 0.5 0.5 0.1 -0.5 0.5 1 1"}}
            .str();
    const std::string data_out =
        "LAMMPS data file written by feret, timestep = 1\n\n1 atoms\n1 atom types\n\n0 1 xlo xhi\n0 1 ylo yhi\n"
        "0 1 zlo zhi\n\nAtoms # sphere\n\n1 1 0.2 1 0.5 0.5 0.5\n\nCells\n\n1 -0.5 0.5 1 1\n";
    // An HDF5 file's bytes: as the option writes them to standard output (the file itself is read with h5py in the suite).
    const std::string h5_out =
        run(command, {"extents", "--direction", "0", "0", "1", "--box", "0", "1", "0", "1", "0", "1", "--format", "hdf5",
                      "a.dump"},
            dir.path())
            .out;
    ASSERT_EQ(h5_out.substr(0, 8), std::string("\x89HDF\r\n\x1a\n", 8));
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
        {{}, "t.data", &data_out},
        {{"--format", "lammps"}, "t.tsv", &data_out},
        {{}, "t.h5", &h5_out},
        {{}, "t.hdf5", &h5_out},
        {{"--format", "tsv"}, "t.h5", &table_text},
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
        EXPECT_EQ(r.first_error_line(), "feret: --format: '" + bad + "' is not tsv, dump, vtk, lammps or hdf5");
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

// An HDF5 table that would pass the file size limit fails in one line,
// after the census of the frame it fails in, as a text table does, at the
// first frame or at a later one: the earlier table stays, nothing else is
// left, and the process ends cleanly (the limit is found before the HDF5
// library writes past it, which it could not recover from).
TEST(output_test, hdf5_table_past_the_file_size_limit_leaves_the_earlier_one) {
    const std::string dump = examples + "/periodic.dump";
    for (const long limit : {60000L, 700000L}) {
        SCOPED_TRACE(limit);
        scratch_dir dir;
        dir.write("t.h5", "earlier\n");
        run_result r;
        {
            file_size_limit capped(limit);
            r = run(command, {"profile", "--slices", "40", "--orientation", "vx,vy,vz", "-o", "t.h5", dump}, dir.path());
        }
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string fault = "feret: cannot write t.h5: File too large\n";
        ASSERT_GE(r.err.size(), fault.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - fault.size()), fault) << r.err;
        EXPECT_NE(r.err.find("timestep 5000: 400 particles held"), std::string::npos) << "the census comes first";
        EXPECT_EQ(limit > 100000, r.err.find("timestep 10000: 400 particles held") != std::string::npos) << r.err;
        EXPECT_EQ(dir.read("t.h5"), "earlier\n");
        EXPECT_EQ(dir.list(""), std::vector<std::string>{"t.h5"});
    }
}
