// The dump reader: frames, columns and numbers as written, plain and gzip
// files alike, and every fault named by file and line.

#include "feret/dump.hh"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "support.hh"

using feret::dump_frame;
using feret::dump_reader;
using feret::input_error;
using test_support::dump_text;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_gzip;

namespace {

// Two frames: units and time items, a periodic axis, CRLF line ends, tabs and
// runs of spaces, a '+' sign, a different column set in the second frame.
const std::string two_frames =
    "ITEM: UNITS\n"
    "si\n"
    "ITEM: TIME\n"
    "0.25\n"
    "ITEM: TIMESTEP\n"
    "100\n"
    "ITEM: NUMBER OF ATOMS\n"
    "3\n"
    "ITEM: BOX BOUNDS pp fs mm\n"
    "-1 1\n"
    "0 2.5\r\n"
    "-0.5e-1 +7\n"
    "ITEM: ATOMS id type x y z radius \n"
    "1 1 0.1 0.2 0.3 0.01 \n"
    "2  1\t-0.4 +0.5 6e-1 0.02\r\n"
    "   3 2 0.7 0.8 0.9 1.5e-2\n"
    "\n"
    "ITEM: TIME\n"
    "0.5\n"
    "ITEM:  TIMESTEP \n"
    "200\n"
    "ITEM: NUMBER OF ATOMS\n"
    "2\n"
    "ITEM: BOX BOUNDS ff ff ff\n"
    "0 1\n"
    "0 1\n"
    "0 1\n"
    "ITEM: ATOMS id radius\n"
    "7 0.5\n"
    "8 0.25";  // no final line break

// Writes the text into the scratch directory and opens it from there. Nothing is caught, so a
// fault in opening reaches the calling test.
dump_reader open_text(const scratch_dir& dir, const std::string& name, const std::string& text) {
    return dump_reader(dir.write(name, text));
}

// Collects copies: next() refills the one frame object, and push_back stores a copy of it before
// the following call. An input_error passes through, which the gzip test relies on for damaged
// files.
std::vector<dump_frame> read_all(const std::string& path) {
    dump_reader reader(path);
    std::vector<dump_frame> frames;
    dump_frame frame;
    while (reader.next(frame)) frames.push_back(frame);
    return frames;
}

// Doubles are compared without a tolerance, because both readings come from the same text and must
// agree exactly. The size check is fatal but leaves only this helper, not the calling test;
// without it the loop could index past the end of b.
void expect_same_frames(const std::vector<dump_frame>& a, const std::vector<dump_frame>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        EXPECT_EQ(a[k].timestep, b[k].timestep);
        EXPECT_EQ(a[k].atoms, b[k].atoms);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(a[k].box[i][0], b[k].box[i][0]);
            EXPECT_EQ(a[k].box[i][1], b[k].box[i][1]);
            EXPECT_EQ(a[k].box_flags[i], b[k].box_flags[i]);
        }
        EXPECT_EQ(a[k].column_names, b[k].column_names);
        EXPECT_EQ(a[k].kept, b[k].kept);
        EXPECT_EQ(a[k].values, b[k].values);
        EXPECT_EQ(a[k].first_atom_line, b[k].first_atom_line);
    }
}

// A dump of `frames` frames of n atoms with random values written to full
// precision, larger than the reader's chunk so that lines straddle refills;
// `expected` receives every frame's values by column (id x y z radius).
std::string big_dump(int frames, int n, std::vector<std::vector<std::vector<double>>>& expected) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::string text;
    char line[200];
    for (int f = 0; f < frames; ++f) {
        // Timesteps are 0, 1000 and so on, which tells the frames apart. A frame takes nine header
        // lines plus n atom lines, so with n = 30000 the second one starts 30009 lines after the
        // first.
        dump_text frame{1000 * f, "pp pp ff", {"-1 1", "-1 1", "-1 1"}, "id type x y z radius ", {}};
        std::vector<std::vector<double>> columns(5);
        for (int i = 0; i < n; ++i) {
            // The columns differ widely in magnitude: y stays within 1e-9, z within 1e12 and r
            // within 2^-40, about 9.1e-13. The declarators are evaluated from left to right, which
            // fixes the order of the draws.
            const double x = unit(gen), y = unit(gen) * 1e-9, z = unit(gen) * 1e12, r = std::ldexp(unit(gen), -40);
            // Seventeen significant digits bring any double back exactly, so tests can compare
            // with ==. Such a number takes at most 24 characters, which keeps a row well below the
            // 200 bytes of the buffer.
            std::snprintf(line, sizeof line, "%d 1 %.17g %.17g %.17g %.17g ", i + 1, x, y, z, r);
            frame.rows.push_back(line);
            const double row[5] = {double(i + 1), x, y, z, r};
            for (int c = 0; c < 5; ++c) columns[static_cast<std::size_t>(c)].push_back(row[c]);
        }
        text += frame.str();
        // Frames are appended and nothing is cleared, so `expected` must come in empty for its
        // index to match the frame number.
        expected.push_back(columns);
    }
    return text;
}

// A column filter for next(). With the columns id type x y z radius it leaves kept as 0, 2, 3, 4,
// 5.
bool keep_all_but_type(const std::string& name) { return name != "type"; }

// what() of the first fault met while reading every frame with `read`, with
// the scratch directory's path taken out; "" when there is none.
template <class read_one>
std::string first_fault(const scratch_dir& dir, const std::string& path, read_one read) {
    try {
        // Constructed inside the try, so that a fault in opening the file is returned in the same
        // way as one met while reading.
        dump_reader reader(path);
        dump_frame frame;
        while (read(reader, frame)) {
        }
    } catch (const input_error& e) {
        const std::string line = e.line() > 0 ? "line " + std::to_string(e.line()) + ": " : "";
        // Checked for each fault that passes here: what() must be made up of the same file, line
        // and message that the accessors return.
        EXPECT_EQ(std::string(e.what()), e.file() + ": " + line + e.message());
        std::string what = e.what();
        const std::string prefix = dir.path() + "/";
        if (what.compare(0, prefix.size(), prefix) == 0) what.erase(0, prefix.size());
        return what;
    }
    return "";
}

}  // namespace

TEST(dump_test, reads_frames_with_units_time_and_a_periodic_axis) {
    scratch_dir dir;
    dump_reader reader = open_text(dir, "two.dump", two_frames);
    EXPECT_TRUE(reader.looks_like_dump());
    EXPECT_TRUE(reader.looks_like_dump());  // peeking consumed nothing

    dump_frame f;
    ASSERT_TRUE(reader.next(f));
    EXPECT_EQ(f.timestep, 100);
    EXPECT_EQ(f.atoms, 3);
    // The carriage return after "0 2.5" must not disturb the number, "-0.5e-1" is -0.05 and "+7"
    // is 7. The reader has to give the same double as the literal, so no tolerance is used.
    const double box[3][2] = {{-1, 1}, {0, 2.5}, {-0.05, 7}};
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(f.box[a][0], box[a][0]);
        EXPECT_EQ(f.box[a][1], box[a][1]);
    }
    EXPECT_EQ(f.box_flags[0], "pp");
    EXPECT_EQ(f.box_flags[1], "fs");
    EXPECT_EQ(f.box_flags[2], "mm");
    // Only "pp" makes an axis periodic; "fs" and "mm" are both non-periodic.
    EXPECT_TRUE(f.periodic[0]);
    EXPECT_FALSE(f.periodic[1]);
    EXPECT_FALSE(f.periodic[2]);
    EXPECT_EQ(f.column_names, (std::vector<std::string>{"id", "type", "x", "y", "z", "radius"}));
    // Without a filter every column is kept, so an index into values equals an index into
    // column_names. With a filter the two differ.
    EXPECT_EQ(f.kept, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    const std::vector<std::vector<double>> values = {
        {1, 2, 3}, {1, 1, 2}, {0.1, -0.4, 0.7}, {0.2, 0.5, 0.8}, {0.3, 0.6, 0.9}, {0.01, 0.02, 0.015}};
    EXPECT_EQ(f.values, values);
    EXPECT_EQ(f.first_atom_line, 14);
    EXPECT_EQ(f.column("radius"), 5);

    // The second frame, read into the same frame object, has fewer columns.
    ASSERT_TRUE(reader.next(f));
    EXPECT_EQ(f.timestep, 200);
    EXPECT_EQ(f.atoms, 2);
    EXPECT_FALSE(f.periodic[0]);
    EXPECT_EQ(f.column_names, (std::vector<std::string>{"id", "radius"}));
    EXPECT_EQ(f.values, (std::vector<std::vector<double>>{{7, 8}, {0.5, 0.25}}));
    EXPECT_EQ(f.first_atom_line, 29);
    // Only the first frame had an x. A lookup that still saw the earlier names would return 2.
    EXPECT_EQ(f.column("x"), -1);

    EXPECT_FALSE(reader.next(f));
    EXPECT_FALSE(reader.next(f));
    EXPECT_EQ(f.timestep, 200);  // left alone at the end
}

TEST(dump_test, tilted_box_gives_its_tilts_and_own_bounds) {
    // The engines' bounding box of a box [0, 10] x [1, 9] x [2, 5] with
    // tilts xy = -2, xz = 3, yz = 1.5: x from 0 + min(0, -2, 3, 1) to 10 +
    // max(0, -2, 3, 1), y from 1 + min(0, 1.5) to 9 + max(0, 1.5).
    const std::string text = "ITEM: TIMESTEP\n5\nITEM: NUMBER OF ATOMS\n1\nITEM: BOX BOUNDS xy xz yz pp pp fm\n"
                             "-2 13 -2\n1 10.5 3\n2 5 1.5\nITEM: ATOMS id x y z\n1 1 2 3\n";
    scratch_dir dir;
    dump_reader reader = open_text(dir, "tilted.dump", text);
    dump_frame f;
    ASSERT_TRUE(reader.next(f));
    EXPECT_TRUE(f.tilted);
    EXPECT_EQ(f.tilt[0], -2);
    EXPECT_EQ(f.tilt[1], 3);
    EXPECT_EQ(f.tilt[2], 1.5);
    EXPECT_EQ(f.box[0][1], 13);  // as written
    EXPECT_EQ(f.box_flags[2], "fm");
    double lo[3], hi[3];
    // box keeps the bounds as written, so own_bounds() has to take the tilts back out. For x that
    // gives -2 - min(0, -2, 3, 1) = 0 and 13 - max(0, -2, 3, 1) = 10, where the 1 is xy + xz. The
    // upper y bound is 10.5 - 1.5 = 9, and z stays as it is.
    f.own_bounds(lo, hi);
    const double want_lo[3] = {0, 1, 2}, want_hi[3] = {10, 9, 5};
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(lo[a], want_lo[a]);
        EXPECT_EQ(hi[a], want_hi[a]);
    }
    EXPECT_FALSE(reader.next(f));
}

TEST(dump_test, tells_a_dump_from_other_files) {
    scratch_dir dir;
    struct row {
        const char* text;
        bool dump;
    };
    // Blank lines before the first item are let through, and so is a final TIMESTEP item with
    // neither value nor line break. An item's name must match whole, so "TIMESTEPS" is refused. An
    // empty file gives false and not a fault.
    const row rows[] = {
        {"\n  \nITEM: TIMESTEP\n0\n", true},
        {"ITEM: TIME\n1.5\nITEM: TIMESTEP", true},
        {"1 0.5 0.5 0.5 0.1\n2 0.2 0.2 0.2 0.1\n", false},
        {"ITEM: UNITS\nITEM: TIMESTEP\n", false},  // the value line is missing
        {"ITEM: TIMESTEPS\n0\n", false},
        {"", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        dump_reader reader = open_text(dir, "f", r.text);
        EXPECT_EQ(reader.looks_like_dump(), r.dump);
    }
}

TEST(dump_test, numbers_are_the_nearest_double) {
    // strtod (correctly rounded in glibc) is the oracle.
    const char* tokens[] = {"0.1", "+2.5", "-0", "1.", ".5", "-.5", "1E+05", "7e-3", "9007199254740993",
                            "0.1000000000000000055511151231257827021181583404541015625", "2.5e-310",
                            "4.9406564584124654e-324", "1e-400", "-2e-324", "1.7976931348623157e308",
                            "123456789012345678901234567890", "0.30000000000000004441"};
    // One column and one token per row, so values[0][k] is the reading of tokens[k].
    const std::string text =
        dump_text{0, "ff ff ff", {"0 1", "0 1", "0 1"}, "v", std::vector<std::string>(std::begin(tokens), std::end(tokens))}
            .str();
    scratch_dir dir;
    dump_reader reader = open_text(dir, "numbers.dump", text);
    dump_frame f;
    ASSERT_TRUE(reader.next(f));
    ASSERT_EQ(f.values.at(0).size(), std::size(tokens));
    for (std::size_t k = 0; k < std::size(tokens); ++k) {
        SCOPED_TRACE(tokens[k]);
        const char* t = tokens[k][0] == '+' ? tokens[k] + 1 : tokens[k];
        const double expected = std::strtod(t, nullptr);
        // Compares bytes because == takes 0 and -0 as equal, so a lost sign in "-0" or "-2e-324"
        // would go unnoticed.
        EXPECT_EQ(std::memcmp(&f.values[0][k], &expected, sizeof expected), 0) << f.values[0][k] << " " << expected;
    }
}

TEST(dump_test, gzip_file_reads_as_the_plain_one) {
    scratch_dir dir;
    std::vector<std::vector<std::vector<double>>> expected;
    // Four frames: two large ones with known values, then the two small ones, whose line numbers
    // show that the count carries on correctly after 2 * 30009 lines.
    const std::string text = big_dump(2, 30000, expected) + two_frames;
    ASSERT_GT(text.size(), std::size_t(3) << 20);
    const std::string plain = dir.write("big.dump", text);
    write_gzip(dir.path() + "/big.dump.gz", text);

    // The plain reading is checked against the generated values first, and only then serves as the
    // reference for the other forms of the file.
    const std::vector<dump_frame> frames = read_all(plain);
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t k = 0; k < 2; ++k) {
        const dump_frame& f = frames[k];
        EXPECT_EQ(f.timestep, static_cast<long long>(1000 * k));
        EXPECT_EQ(f.first_atom_line, 10 + static_cast<long long>(k) * 30009);
        // All six columns of the file are kept, while `expected` leaves out type. Index 0 is id in
        // both; from x on the file's index is one higher, so c = 1 is compared with values[2].
        ASSERT_EQ(f.values.size(), 6u);
        // Every value read back to the bit, across chunk boundaries.
        for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(f.values[c < 1 ? 0 : c + 1], expected[k][c]) << "column " << c;
    }
    EXPECT_EQ(frames[2].timestep, 100);
    EXPECT_EQ(frames[2].first_atom_line, 2 * 30009 + 14);
    expect_same_frames(read_all(dir.path() + "/big.dump.gz"), frames);

    // gzip is told by the first bytes, not by the name; members written one
    // after another read as one text.
    dir.write("named.dump", test_support::gzip(text));
    expect_same_frames(read_all(dir.path() + "/named.dump"), frames);
    dir.write("plain.gz", text);
    expect_same_frames(read_all(dir.path() + "/plain.gz"), frames);
    const std::size_t cut_at = text.size() / 3;  // inside an atom line
    // The line at the cut has its halves in two gzip members, so reading must go on into the
    // second member and join the halves.
    dir.write("members.dump", test_support::gzip(text.substr(0, cut_at)) + test_support::gzip(text.substr(cut_at)));
    expect_same_frames(read_all(dir.path() + "/members.dump"), frames);

    // A file cut short in transit says so.
    const std::string gz = read_file(dir.path() + "/big.dump.gz");
    dir.write("cut.dump.gz", gz.substr(0, gz.size() / 2));
    dump_reader cut(dir.path() + "/cut.dump.gz");
    dump_frame f;
    try {
        while (cut.next(f)) {
        }
        ADD_FAILURE() << "no fault";
    } catch (const input_error& e) {
        // A line above 10 shows that reading got past the first atom line before the cut was
        // noticed. The message must speak of the file's end and not of a frame with too few atoms.
        EXPECT_GT(e.line(), 10);
        EXPECT_EQ(e.message(), "cannot read: unexpected end of file");
    }

    // After the last member: zero bytes are padding, as gzip takes them;
    // any other bytes are refused as gzip refuses them, at their offset.
    const std::string members = test_support::gzip(text.substr(0, cut_at)) + test_support::gzip(text.substr(cut_at));
    const std::string zeros(std::size_t(300) << 10, '\0');
    // In the last row a single x follows 307200 zero bytes, so the padding has to be checked to
    // its end. The lone 0x1f is the first of the two bytes that begin a gzip member and does not
    // start one by itself.
    const struct {
        const char* name;
        std::string after;
        bool refused;
    } endings[] = {
        {"zero padding", zeros, false},
        {"text", "xyz\n", true},
        {"half a gzip magic", "\x1f", true},
        {"a byte past long padding", zeros + "x", true},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        const std::string path = dir.write("ending.dump", members + ending.after);
        if (!ending.refused) {
            expect_same_frames(read_all(path), frames);
            continue;
        }
        try {
            // The frames are dropped, since returning at all is the failure here.
            read_all(path);
            ADD_FAILURE() << "no fault";
        } catch (const input_error& e) {
            EXPECT_EQ(e.file(), path);
            // The fault lies outside the text, so it names no line and the message gives a byte
            // offset instead. That offset is the end of the last member, members.size(), even when
            // zeros come before the offending byte.
            EXPECT_EQ(e.line(), 0);
            EXPECT_EQ(e.message(), "cannot read: the bytes from offset " + std::to_string(members.size()) +
                                       " on follow the last gzip member and are not one (trailing garbage)");
        }
    }
}

TEST(dump_test, keeps_only_the_chosen_columns_and_skips_frames) {
    // Unkept columns are counted, not parsed: "n/a" in type passes.
    const std::string text = dump_text{5, "ff ff ff", {"0 1", "0 1", "0 1"}, "id type x y z radius",
                                       {"1 n/a 0.1 0.2 0.3 0.01", "2 n/a 0.4 0.5 0.6 0.02"}}
                                 .str();
    scratch_dir dir;
    // Three equal frames of 11 lines each, read by one reader with three different choices. Their
    // first atom lines are 10, 21 and 32, so a skipped frame must still be counted line by line.
    dump_reader reader = open_text(dir, "cols.dump", text + text + text);
    dump_frame f;
    const auto keep = [](const std::string& name) { return name == "radius" || name == "x"; };
    ASSERT_TRUE(reader.next(f, keep));
    EXPECT_EQ(f.kept, (std::vector<int>{2, 5}));
    EXPECT_EQ(f.values, (std::vector<std::vector<double>>{{0.1, 0.4}, {0.01, 0.02}}));
    // column() gives an index into values, not a position in the file: x is column 2 there but the
    // first one kept. A column that exists but was not kept, such as y, gives -1.
    EXPECT_EQ(f.column("x"), 0);
    EXPECT_EQ(f.column("radius"), 1);
    EXPECT_EQ(f.column("y"), -1);
    EXPECT_EQ(f.column("type"), -1);

    // skip() fills in the header fields and passes over the atom lines. kept and values must come
    // out empty, with nothing left from the frame read before.
    ASSERT_TRUE(reader.skip(f));
    EXPECT_EQ(f.timestep, 5);
    EXPECT_EQ(f.atoms, 2);
    EXPECT_EQ(f.first_atom_line, 21);
    EXPECT_EQ(f.column_names.size(), 6u);
    EXPECT_TRUE(f.kept.empty());
    EXPECT_TRUE(f.values.empty());

    ASSERT_TRUE(reader.next(f, keep_all_but_type));
    EXPECT_EQ(f.first_atom_line, 32);
    EXPECT_EQ(f.kept, (std::vector<int>{0, 2, 3, 4, 5}));
    // z is column 4 of the file and, with type left out, index 3 of values. The lookup has to
    // succeed, since -1 would index outside the vector.
    EXPECT_EQ(f.values[f.column("z")], (std::vector<double>{0.3, 0.6}));
    EXPECT_FALSE(reader.skip(f));
}

TEST(dump_test, faults_name_the_file_and_line) {
    const std::string frame =
        dump_text{0, "pp ff ff", {"0 1", "0 1", "0 1"}, "id x radius ", {"1 0.5 0.1 ", "2 0.25 0.1 "}}.str();  // 11 lines
    const std::string header = frame.substr(0, frame.find("ITEM: ATOMS"));
    // Replaces the first occurrence only, anywhere in the frame, atom lines included. The line
    // breaks in "\n2\n" make it match the atom count and not the 2 that begins the second row.
    // `from` must occur, or replace() throws on the npos that find() returns.
    const auto with_header = [&](const std::string& from, const std::string& to) {
        std::string text = frame;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct row {
        const char* name;
        std::string text;  // "<directory>" and "<absent>" stand for no file
        // False for faults in the values or the number of fields of an atom line, which skip()
        // does not look into. It does count the lines, so a frame with too few or too many is
        // found both ways.
        bool in_header;    // skip() must find it too
        std::string expected;
    };
    const row rows[] = {
        {"directory", "<directory>", true, "f.dump: cannot open: is a directory"},
        {"missing file", "<absent>", true, "f.dump: cannot open: No such file or directory"},
        {"not a dump", "1 0.5 0.5 0.5 0.1\n", true, "f.dump: line 1: expected 'ITEM: TIMESTEP', found '1 0.5 0.5 0.5 0.1'"},
        {"unknown item", with_header("NUMBER OF ATOMS", "NUMBER OF BONDS"), true,
         "f.dump: line 3: expected 'ITEM: NUMBER OF ATOMS', found 'ITEM: NUMBER OF BONDS'"},
        {"a dump local's count with atoms", with_header("NUMBER OF ATOMS", "NUMBER OF ENTRIES"), true,
         "f.dump: line 9: expected 'ITEM: ENTRIES', found 'ITEM: ATOMS id x radius'"},
        {"header ends early", header, true, "f.dump: line 8: the file ends here, expected 'ITEM: ATOMS'"},
        {"unit without a value", "ITEM: UNITS\nITEM: TIMESTEP\n", true,
         "f.dump: line 2: expected the value of 'ITEM: UNITS', found 'ITEM: TIMESTEP'"},
        {"negative timestep", with_header("\n0\n", "\n-3\n"), true,
         "f.dump: line 2: timestep '-3' is not a non-negative 64-bit integer"},
        {"fractional atom count", with_header("\n2\n", "\n2.0\n"), true,
         "f.dump: line 4: number of atoms '2.0' is not a non-negative 64-bit integer"},
        {"atom count beyond 64 bits", with_header("\n2\n", "\n99999999999999999999\n"), true,
         "f.dump: line 4: number of atoms '99999999999999999999' is not a non-negative 64-bit integer"},
        {"general box with bound lines", with_header("BOUNDS pp ff ff", "BOUNDS abc origin pp pp pp"), true,
         "f.dump: line 6: edge vector a and origin x '0 1' are not four finite numbers ax ay az xlo"},
        {"general box's words out of order", with_header("BOUNDS pp ff ff", "BOUNDS origin abc pp pp pp"), true,
         "f.dump: line 5: a general tilted box's 'ITEM: BOX BOUNDS' names 'abc origin' before the boundary flags, "
         "found 'ITEM: BOX BOUNDS origin abc pp pp pp'"},
        {"general box's words after the flags", with_header("BOUNDS pp ff ff", "BOUNDS pp pp pp abc origin"), true,
         "f.dump: line 5: 'abc origin' comes first in 'ITEM: BOX BOUNDS' (before the boundary flags), found "
         "'ITEM: BOX BOUNDS pp pp pp abc origin'"},
        {"general box, c not a number",
         with_header("BOUNDS pp ff ff\n0 1\n0 1\n0 1", "BOUNDS abc origin pp ff ff\n1 0 0 0\n0 1 0 0\n0 0 one 0"), true,
         "f.dump: line 8: edge vector c and origin z '0 0 one 0' are not four finite numbers cx cy cz zlo"},
        {"general box, a along -x",
         with_header("BOUNDS pp ff ff\n0 1\n0 1\n0 1", "BOUNDS abc origin pp ff ff\n-1 0 0 0\n0 1 0 0\n0 0 1 0"), true,
         "f.dump: line 6: the box is not in LAMMPS's restricted form: edge vector a is (-1, 0, 0), where a = (lx, 0, "
         "0), b = (xy, ly, 0) and c = (xz, yz, lz) with lx, ly, lz > 0; feret does not rotate a box (LAMMPS writes "
         "the restricted form with 'dump_modify ID triclinic/general no')"},
        {"tilt factors out of order", with_header("BOUNDS pp ff ff", "BOUNDS xy yz xz pp pp pp"), true,
         "f.dump: line 5: a tilted box's 'ITEM: BOX BOUNDS' names its tilt factors 'xy xz yz' before the boundary "
         "flags, found 'ITEM: BOX BOUNDS xy yz xz pp pp pp'"},
        {"tilt factor missing", with_header("BOUNDS pp ff ff\n0 1\n0 1\n0 1", "BOUNDS xy xz yz pp ff ff\n0 1 0\n0 1\n0 1 0"),
         true, "f.dump: line 7: y bounds '0 1' are not three finite numbers lo hi xz (a tilted box's bound lines end in a tilt factor)"},
        {"tilt factor not a number", with_header("BOUNDS pp ff ff\n0 1\n0 1\n0 1", "BOUNDS xy xz yz pp ff ff\n0 1 0\n0 1 0\n0 1 shear"),
         true, "f.dump: line 8: z bounds '0 1 shear' are not three finite numbers lo hi yz (a tilted box's bound lines end in a tilt factor)"},
        {"two flags", with_header("pp ff ff", "pp ff"), true,
         "f.dump: line 5: expected three boundary flags after 'ITEM: BOX BOUNDS' (such as 'pp ff ff'), found "
         "'ITEM: BOX BOUNDS pp ff'"},
        {"half periodic", with_header("pp ff ff", "pf ff ff"), true,
         "f.dump: line 5: boundary flag 'pf' is not 'pp' or two of the letters f, s, m"},
        {"three numbers on a bound line", with_header("0 1\n0 1\n0 1", "0 1\n0 1 0\n0 1"), true,
         "f.dump: line 7: y bounds '0 1 0' are not two finite numbers lo hi"},
        {"bound not a number", with_header("0 1\n0 1\n0 1", "0 1\n0 1\n0 top"), true,
         "f.dump: line 8: z bounds '0 top' are not two finite numbers lo hi"},
        {"lo above hi", with_header("0 1\n0 1\n0 1", "1 0\n0 1\n0 1"), true, "f.dump: line 6: x bounds '1 0' have lo > hi"},
        {"no columns", with_header("ATOMS id x radius ", "ATOMS "), true, "f.dump: line 9: 'ITEM: ATOMS' names no columns"},
        {"not a number", with_header("0.25", "abc"), false, "f.dump: line 11: column 'x' holds 'abc', not a number"},
        {"signs", with_header("0.25", "+-0.25"), false, "f.dump: line 11: column 'x' holds '+-0.25', not a number"},
        {"comma", with_header("0.25", "0,25"), false, "f.dump: line 11: column 'x' holds '0,25', not a number"},
        {"infinity", with_header("0.25", "inf"), false, "f.dump: line 11: column 'x' holds 'inf', not a finite number"},
        {"nan", with_header("0.25", "-nan"), false, "f.dump: line 11: column 'x' holds '-nan', not a finite number"},
        {"overflow", with_header("0.1 \n2", "1e999 \n2"), false,
         "f.dump: line 10: column 'radius' holds '1e999', not a finite number"},
        {"too few fields", with_header("2 0.25 0.1", "2 0.25"), false,
         "f.dump: line 11: atom line has 2 fields, expected 3 (the columns of 'ITEM: ATOMS')"},
        {"too many fields", with_header("2 0.25 0.1", "2 0.25 0.1 7"), false,
         "f.dump: line 11: atom line has 4 fields, expected 3 (the columns of 'ITEM: ATOMS')"},
        {"blank atom line", with_header("2 0.25 0.1", ""), false,
         "f.dump: line 11: atom line has 0 fields, expected 3 (the columns of 'ITEM: ATOMS')"},
        {"short frame", frame + with_header("\n2\n", "\n3\n") + frame, true,
         "f.dump: line 23: frame at timestep 0 has 2 atom lines, its header says 3"},
        {"truncated last frame", frame + frame.substr(0, frame.size() - 12), true,
         "f.dump: line 21: the file ends here: frame at timestep 0 has 1 atom lines, its header says 2"},
        {"more atom lines than the header says", frame + "3 0.75 0.1\n" + frame, true,
         "f.dump: line 12: expected 'ITEM: TIMESTEP' after the 2 atom lines of the frame at timestep 0, found "
         "'3 0.75 0.1'"},
        // A compressed file that breaks is named at the line the break falls in.
        {"gzip broken at the start of a line", test_support::gzip_broken_after(frame), true,
         "f.dump: line 12: cannot read: invalid block type"},
        {"gzip broken inside a line", test_support::gzip_broken_after(frame + "ITEM: TIMESTEP\n1"), true,
         "f.dump: line 13: cannot read: invalid block type"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new directory for each row, because f.dump is a directory in one row, absent in
        // another and a file in the rest.
        scratch_dir dir;
        const std::string path = dir.path() + "/f.dump";
        if (r.text == "<directory>") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else if (r.text != "<absent>") {
            dir.write("f.dump", r.text);
        }
        EXPECT_EQ(first_fault(dir, path, [](dump_reader& d, dump_frame& f) { return d.next(f); }), r.expected);
        // An empty string here means that skip() went through the whole file without a fault.
        EXPECT_EQ(first_fault(dir, path, [](dump_reader& d, dump_frame& f) { return d.skip(f); }),
                  r.in_header ? r.expected : "");
    }
}

TEST(dump_test, real_pour_matches_its_particle_file) {
    const std::string path = std::string(FERET_EXAMPLES) + "/poured5k.dump";
    struct stat st;
    // GTEST_SKIP() returns from the test, so nothing below runs without the sample file.
    if (stat(path.c_str(), &st) != 0) GTEST_SKIP() << path << " is not there yet";

    dump_reader reader(path);
    ASSERT_TRUE(reader.looks_like_dump());
    dump_frame f;
    ASSERT_TRUE(reader.next(f, keep_all_but_type));
    EXPECT_EQ(f.timestep, 50001);
    EXPECT_EQ(f.atoms, 5000);
    const double hi[3] = {0.036, 0.036, 0.0756};
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(f.box_flags[a], "ff");
        EXPECT_EQ(f.box[a][0], 0.0);
        EXPECT_EQ(f.box[a][1], hi[a]);
    }
    EXPECT_EQ(f.column_names,
              (std::vector<std::string>{"id", "type", "x", "y", "z", "radius", "vx", "vy", "vz", "c_ncon"}));
    EXPECT_EQ(f.first_atom_line, 10);
    ASSERT_EQ(f.values.at(0).size(), 5000u);

    // The particle file holds the same spheres divided by the box width, 0.036.
    std::ifstream particles(std::string(FERET_EXAMPLES) + "/poured5k.particles");
    ASSERT_TRUE(particles.is_open());
    // x, y, z and radius are neighbours in the file and all are kept, so x + k runs over the four
    // in the order of the particle file. With type left out, x is index 1.
    const int x = f.column("x");
    double contacts = 0;
    for (std::size_t i = 0; i < 5000; ++i) {
        double id, p[4];
        ASSERT_TRUE(particles >> id >> p[0] >> p[1] >> p[2] >> p[3]);
        ASSERT_EQ(f.values[0][i], id);
        for (int k = 0; k < 4; ++k) ASSERT_NEAR(f.values[static_cast<std::size_t>(x + k)][i] / 0.036, p[k], 1e-9) << i;
        contacts += f.values[static_cast<std::size_t>(f.column("c_ncon"))][i];
    }
    EXPECT_NEAR(contacts / 5000, 4.5, 0.05);  // as its README says
    EXPECT_FALSE(reader.next(f));
}

// A frame's atom lines parsed on several threads, in pieces cut at line
// ends, give the values one thread reads and the same first fault (the
// lowest line's), wherever a fault falls against the cuts: faults on the
// first row, near the pieces' cuts at 3 and 8 threads, on the last row, two
// faults at once, an ITEM line too early, a file that ends early; "\r\n"
// line ends, no break after the last line, a compressed file.
TEST(dump_test, parsing_on_threads_gives_the_values_and_the_first_fault_of_one) {
    constexpr int n = 60000;
    std::mt19937_64 gen(81);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::string> rows;
    char line[200];
    for (int i = 0; i < n; ++i) {
        // The order in which the arguments are evaluated is not fixed, so a draw may land in
        // another column with another compiler. That does no harm, since the reference is the
        // reading by one thread and not the drawn numbers.
        std::snprintf(line, sizeof line, "%d %.17g %.17g %.17g %.6g", i + 1, unit(gen), unit(gen), unit(gen),
                      0.01 * unit(gen));
        rows.push_back(line);
    }
    struct parse_case {
        std::string name;
        std::vector<std::pair<int, std::string>> replaced;  // rows and their new text
        long long atoms = n;
        std::string ending = "\n";                          // of every line
        bool last_break = true;
        bool gzip = false;
    };
    std::vector<parse_case> cases = {
        {"no fault", {}},
        {"\\r\\n line ends, no break at the end", {}, n, "\r\n", false},
        {"compressed", {}, n, "\n", true, true},
        {"two faults", {{51234, "1 2 3"}, {7, "8 0.5 x 0.5 0.1"}}},
        {"an ITEM line too early", {{45000, "ITEM: TIMESTEP"}}},
        {"the file ends early", {}, n + 5},
        {"a fault in a compressed file", {{n / 2, "1 2 3 4 5 6"}}, n, "\n", true, true},
    };
    for (int row : {0, 1, n / 16 - 1, n / 16, n / 6, n / 6 + 1, 3 * n / 16 + 1, n / 2, n - 1})
        cases.push_back({"a bad number on row " + std::to_string(row), {{row, "5 0.5 0.5 nan 0.1"}}});
    scratch_dir dir;
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so that the rows replaced in one case do not carry over into the next.
        std::vector<std::string> these = rows;
        for (const auto& [row, text] : c.replaced) these[static_cast<std::size_t>(row)] = text;
        std::string text = "ITEM: TIMESTEP\n3\nITEM: NUMBER OF ATOMS\n" + std::to_string(c.atoms) +
                           "\nITEM: BOX BOUNDS pp pp pp\n0 1\n0 1\n0 1\nITEM: ATOMS id x y z radius\n";
        for (std::size_t k = 0; k < these.size(); ++k)
            text += these[k] + (k + 1 < these.size() || c.last_break ? c.ending : "");
        const std::string path = dir.path() + "/frame.dump";
        if (c.gzip) write_gzip(path, text);
        else dir.write("frame.dump", text);
        // Filled in the round with one thread, which therefore has to come first in the list
        // below.
        std::string fault_by_one;
        std::vector<std::vector<double>> values_by_one;
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            std::string fault;
            std::vector<std::vector<double>> values;
            try {
                feret::dump_series series(std::vector<std::string>{path});
                series.set_threads(threads);
                dump_frame frame;
                ASSERT_TRUE(series.next(frame));
                values = frame.values;
                EXPECT_FALSE(series.next(frame));
            } catch (const input_error& e) {
                fault = e.what();
            }
            if (threads == 1) {
                fault_by_one = fault;
                values_by_one = values;
                // A fault is expected exactly when a row was replaced or the header's count is not
                // n. Without this check the three rounds could agree on a wrong result, such as no
                // fault for a damaged row.
                EXPECT_EQ(c.replaced.empty() && c.atoms == n, fault.empty()) << fault;
                if (fault.empty()) {
                    ASSERT_EQ(values.size(), 5u);
                    EXPECT_EQ(values[0].size(), static_cast<std::size_t>(n));
                    EXPECT_EQ(values[0].back(), n);
                }
            } else {
                EXPECT_EQ(fault, fault_by_one);
                // Plain == keeps the vectors' contents out of the failure message. When the first
                // next() throws, values stays empty, and two empty vectors compare equal.
                EXPECT_TRUE(values == values_by_one) << "the values differ from one thread's";
            }
        }
    }
}
