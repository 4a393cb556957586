// The feret command on tilted (triclinic) boxes: the engine's shear runs
// (examples/shear*.dump) measured frame by frame by every subcommand, the
// same bytes whatever the threads, pieces or compression; neighbours at the
// image they share a face with (distance, normal, image in edge vectors); zero tilts, tilts a period apart and scaled
// coordinates; the dump format's header; the faults of tilted input.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;

namespace {

const std::string command = FERET_COMMAND;
const std::string examples = FERET_EXAMPLES;
constexpr double side = 0.01;  // the shear runs' box: 10 mm on every edge

std::size_t column(const std::vector<std::string>& header, const std::string& name) {
    for (std::size_t k = 0; k < header.size(); ++k)
        if (header[k] == name) return k;
    ADD_FAILURE() << "no column " << name;
    return 0;
}

// A frame of a dump as text: its header lines and its atom lines.
struct frame_text {
    std::vector<std::string> header;  // up to and including ITEM: ATOMS
    std::vector<std::string> atoms;
};

std::vector<frame_text> frames_of(const std::string& text) {
    std::vector<frame_text> frames;
    bool atoms = false;
    for (const std::string& l : lines(text)) {
        if (l.rfind("ITEM: TIMESTEP", 0) == 0) {
            frames.emplace_back();
            atoms = false;
        }
        if (atoms) frames.back().atoms.push_back(l);
        else frames.back().header.push_back(l);
        if (l.rfind("ITEM: ATOMS", 0) == 0) atoms = true;
    }
    return frames;
}

std::string text_of(const frame_text& f) {
    std::string t;
    for (const std::string& l : f.header) t += l + "\n";
    for (const std::string& l : f.atoms) t += l + "\n";
    return t;
}

// The box of a frame of the shear runs: the tilts and the atoms' centres by ID.
struct shear_frame {
    double tilt[3] = {0, 0, 0};
    std::map<long long, std::vector<double>> centres;
};

shear_frame parse(const frame_text& f) {
    shear_frame s;
    for (int a = 0; a < 3; ++a) s.tilt[a] = number(fields(f.header[5 + static_cast<std::size_t>(a)])[2]);
    for (const std::string& l : f.atoms) {
        const std::vector<std::string> v = fields(l);
        s.centres[std::stoll(v[0])] = {number(v[2]), number(v[3]), number(v[4])};
    }
    return s;
}

run_result run_feret(const std::vector<std::string>& args, const std::string& cwd = ".") {
    return run(command, args, cwd);
}

const std::vector<std::vector<std::string>> subcommands = {
    {"extents", "--direction", "0", "0", "1"},
    {"profile", "--slices", "10", "--direction", "1", "1", "0"},
    {"cells", "--direction", "0", "1", "0", "--columns",
     "volume,area,faces,neighbours,phi,index,centroid,mean_width,min_width,max_width,minkowski,beta,boundary,lower,"
     "upper,solid,phi_solid,x,y,z,radius"},
    {"neighbours", "--columns", "area,distance,normal,gap,image"},
    {"neighbours", "--columns", "area,image", "--face-area-min-fraction", "0.01"},
    {"summary", "--mean", "neighbours,boundary_distance", "--along", "z", "--bins", "4"},
};

}  // namespace

TEST(tilted_test, every_frame_of_a_shear_run_by_every_subcommand) {
    for (const char* name : {"shear.dump", "shear_walls.dump"}) {
        SCOPED_TRACE(name);
        const std::string dump = examples + "/" + name;
        scratch_dir dir;
        const std::vector<std::string> pieces = split_dump(read_file(dump), 3);
        for (std::size_t k = 0; k < pieces.size(); ++k) dir.write("piece." + std::to_string(k) + ".dump", pieces[k]);
        write_gzip(dir.path() + "/whole.dump.gz", read_file(dump));
        for (const std::vector<std::string>& sub : subcommands) {
            SCOPED_TRACE(sub[0]);
            std::vector<std::string> args = sub;
            args.insert(args.end(), {"--threads", "1", dump});
            const run_result one = run_feret(args);
            ASSERT_EQ(one.status, 0) << one.err;
            std::size_t census = 0;  // a census line a frame
            for (const std::string& l : lines(one.err)) census += l.find(" particles held, 0 empty cells") != std::string::npos;
            EXPECT_EQ(census, 5u) << one.err;
            // Three threads, the per-processor pieces, gzip: the same bytes.
            args[args.size() - 2] = "3";
            EXPECT_EQ(run_feret(args).out, one.out);
            args.back() = dir.path() + "/piece.%.dump";
            EXPECT_EQ(run_feret(args).out, one.out);
            args.back() = dir.path() + "/whole.dump.gz";
            EXPECT_EQ(run_feret(args).out, one.out);
            if (sub[0] != "cells") continue;
            // The cells tile the box: lx ly lz a frame; with walls, cells on them.
            const auto rows = table(one.out);
            const std::size_t v = column(rows[0], "volume"), b = column(rows[0], "boundary");
            std::map<std::string, double> volume;
            long long on_bounds = 0;
            for (std::size_t r = 1; r < rows.size(); ++r) {
                volume[rows[r][0]] += number(rows[r][v]);
                on_bounds += rows[r][b] == "1";
            }
            ASSERT_EQ(volume.size(), 5u);
            for (const auto& [timestep, sum] : volume) EXPECT_NEAR(sum, side * side * side, 1e-12 * sum) << timestep;
            if (std::string(name) == "shear.dump") EXPECT_EQ(on_bounds, 0);
            else EXPECT_GT(on_bounds, 5 * 60);
        }
    }
}

TEST(tilted_test, a_face_is_shared_with_the_image_its_distance_and_normal_point_at) {
    // Each face's neighbour is a lattice image of the neighbour's centre:
    // c_j + i a + j b + k c for the frame's edge vectors, at the distance the
    // table gives and in the direction of the face's normal.
    const std::string dump = examples + "/shear.dump";
    const std::vector<frame_text> frames = frames_of(read_file(dump));
    const run_result r = run_feret({"neighbours", "--columns", "distance,normal,image", dump});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = table(r.out);
    std::map<std::string, shear_frame> by_timestep;
    for (const frame_text& f : frames) by_timestep[f.header[1]] = parse(f);
    std::size_t matched = 0, across = 0;
    for (std::size_t k = 1; k < rows.size(); ++k) {
        const shear_frame& f = by_timestep.at(rows[k][0]);
        const std::vector<double>& ci = f.centres.at(std::stoll(rows[k][1]));
        const std::vector<double>& cj = f.centres.at(std::stoll(rows[k][2]));
        const double distance = number(rows[k][3]);
        const double normal[3] = {number(rows[k][4]), number(rows[k][5]), number(rows[k][6])};
        // The image column counts edge vectors from the neighbour's place in
        // the box (the centres wrapped along a, b, c) to the image.
        const auto wraps = [&](const std::vector<double>& c) {
            std::vector<int> n(3);
            const double s2 = c[2] / side, s1 = (c[1] - s2 * f.tilt[2]) / side,
                         s0 = (c[0] - s1 * f.tilt[0] - s2 * f.tilt[1]) / side;
            n[0] = static_cast<int>(std::floor(s0));
            n[1] = static_cast<int>(std::floor(s1));
            n[2] = static_cast<int>(std::floor(s2));
            return n;
        };
        const std::vector<int> wi = wraps(ci), wj = wraps(cj);
        const int image[3] = {std::stoi(rows[k][7]), std::stoi(rows[k][8]), std::stoi(rows[k][9])};
        bool found = false;
        for (int i = -2; i <= 2 && !found; ++i)
            for (int j = -2; j <= 2 && !found; ++j)
                for (int l = -2; l <= 2 && !found; ++l) {
                    const double d[3] = {cj[0] + i * side + j * f.tilt[0] + l * f.tilt[1] - ci[0],
                                         cj[1] + j * side + l * f.tilt[2] - ci[1], cj[2] + l * side - ci[2]};
                    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                    if (std::fabs(length - distance) > 1e-9 * side) continue;
                    double off = 0;
                    for (int a = 0; a < 3; ++a) off = std::max(off, std::fabs(d[a] / length - normal[a]));
                    if (off < 1e-6) {
                        found = true;
                        across += i != 0 || j != 0 || l != 0;
                        EXPECT_EQ(image[0], i + wj[0] - wi[0]) << "line " << k;
                        EXPECT_EQ(image[1], j + wj[1] - wi[1]) << "line " << k;
                        EXPECT_EQ(image[2], l + wj[2] - wi[2]) << "line " << k;
                    }
                }
        matched += found;
        if (!found) {
            ADD_FAILURE() << "no image of ID " << rows[k][2] << " for the face of line " << k;
            break;
        }
    }
    EXPECT_EQ(matched, rows.size() - 1);
    EXPECT_GT(across, 1000u);  // faces across the tilted periodic faces among them
}

TEST(tilted_test, zero_tilts_a_flip_and_scaled_coordinates) {
    scratch_dir dir;
    const std::vector<frame_text> frames = frames_of(read_file(examples + "/shear.dump"));
    ASSERT_EQ(frames.size(), 5u);
    // Frame 0 has tilts, all zero: the bytes of the same box without them.
    frame_text plain = frames[0];
    ASSERT_EQ(plain.header[4], "ITEM: BOX BOUNDS xy xz yz pp pp pp");
    plain.header[4] = "ITEM: BOX BOUNDS pp pp pp";
    for (int a = 0; a < 3; ++a) {
        std::vector<std::string> v = fields(plain.header[5 + static_cast<std::size_t>(a)]);
        plain.header[5 + static_cast<std::size_t>(a)] = v[0] + " " + v[1];
    }
    dir.write("zero.dump", text_of(frames[0]));
    dir.write("plain.dump", text_of(plain));
    for (const std::vector<std::string>& sub : subcommands) {
        std::vector<std::string> args = sub;
        args.push_back("zero.dump");
        const run_result tilted = run_feret(args, dir.path());
        args.back() = "plain.dump";
        const run_result orthogonal = run_feret(args, dir.path());
        ASSERT_EQ(tilted.status, 0) << tilted.err;
        EXPECT_EQ(tilted.out, orthogonal.out) << sub[0];
        EXPECT_EQ(tilted.err, orthogonal.err);
    }
    // The flipped frame (xy = -4 mm) written with xy + lx = 6 mm instead,
    // the bounding box to match: the same packing, the same cells.
    frame_text flipped = frames[3];
    ASSERT_EQ(fields(flipped.header[5])[2], "-4.0000000000000001e-03");
    flipped.header[5] = "0 0.016 0.006";
    dir.write("flipped.dump", text_of(frames[3]));
    dir.write("unflipped.dump", text_of(flipped));
    const auto volumes = [&](const std::string& file) {
        const run_result r = run_feret({"cells", "--columns", "volume,area,neighbours", file}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return table(r.out);
    };
    const auto a = volumes("flipped.dump"), b = volumes("unflipped.dump");
    ASSERT_EQ(a.size(), 344u);
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t r = 1; r < a.size(); ++r) {
        EXPECT_NEAR(number(a[r][2]), number(b[r][2]), 1e-12 * number(a[r][2]));
        EXPECT_EQ(a[r][4], b[r][4]);
    }
    // Scaled coordinates (xs ys zs: lo + xs a + ys b + zs c) give the cells
    // of the same run's x y z, to the ten digits both were written with.
    const run_result xyz = run_feret({"cells", examples + "/shear.dump"});
    const run_result scaled = run_feret({"cells", examples + "/shear_scaled.dump"});
    ASSERT_EQ(scaled.status, 0) << scaled.err;
    const auto p = table(xyz.out), q = table(scaled.out);
    ASSERT_EQ(p.size(), q.size());
    for (std::size_t r = 1; r < p.size(); ++r) {
        EXPECT_EQ(p[r][1], q[r][1]);
        EXPECT_NEAR(number(p[r][2]), number(q[r][2]), 1e-7 * number(p[r][2]));
    }
}

TEST(tilted_test, a_box_far_from_the_origin_is_cut_by_its_faces_where_they_are) {
    // A walled tilted box some 1e8 from the origin (a fuzzed run that was
    // refused: the faces were cut at normal . x = offset, rounded at the size
    // of the coordinates, and the volumes missed the box's by 5e-8 of it).
    // Cut from a corner of the box, they add up to the box's volume as
    // closely as the same packing moved to the origin (the moves exact: the
    // centres lie within a factor of two of the corner).
    // The bounding box, and the tilts (xz alone).
    const double lo[3] = {100000000.44135968, 631153943.8608985, 649307394.8632494};
    const double hi[3] = {100000011.72184472, 631153949.4616044, 649307396.8750595};
    const double xz = 6.053462526755714;
    const std::vector<std::string> atoms = {
        "373 1 100000005.31710455 631153948.1625291 649307394.8764718 0.1489357885224332",
        "137 1 100000006.40441182 631153945.0075057 649307395.8513606 0.1489357885224332",
        "28 1 100000005.8107543 631153946.8940437 649307395.8513606 0.1489357885224332",
        "376 1 100000005.21478878 631153947.6576551 649307395.8513606 0.1489357885224332",
        "46 3 100000005.6646772 631153945.5761038 649307395.8513606 0.1489357885224332",
        "386 1 100000006.4910871 631153946.7997159 649307395.8513606 0.1489357885224332",
        "73 2 100000006.76707652 631153944.3478229 649307395.8513606 0.1489357885224332",
        "316 1 100000008.18847066 631153947.1979134 649307395.8513606 0.1489357885224332",
        "54 2 100000003.86159404 631153947.8292 649307394.8764718 0.1489357885224332",
        "164 3 100000002.94412644 631153947.4287325 649307394.8764718 0.1489357885224332",
        "280 2 100000005.53690526 631153945.2054276 649307394.8764718 0.1489357885224332",
        "9 3 100000003.4679884 631153943.9964248 649307395.8513606 0.1489357885224332",
        "71 3 100000005.12578677 631153944.2464585 649307394.8764718 0.1489357885224332",
        "209 2 100000006.6195918 631153949.1218339 649307395.8513606 0.1489357885224332",
    };
    // The dump of the packing moved by -shift, and the volume of its box as
    // it is read (x's bounds less the tilt, the box's edges a, b, c).
    const auto dump = [&](const double* shift, double& volume) {
        char line[200];
        std::string t = "ITEM: TIMESTEP\n570183\nITEM: NUMBER OF ATOMS\n" + std::to_string(atoms.size()) +
                        "\nITEM: BOX BOUNDS xy xz yz pp ss sf\n";
        double l[3];
        for (int a = 0; a < 3; ++a) {
            const double low = lo[a] - shift[a], high = hi[a] - shift[a];
            l[a] = a == 0 ? (high - xz) - low : high - low;
            std::snprintf(line, sizeof line, "%.17g %.17g %.17g\n", low, high, a == 1 ? xz : 0.0);
            t += line;
        }
        volume = l[0] * l[1] * l[2];
        t += "ITEM: ATOMS id type x y z radius\n";
        for (const std::string& a : atoms) {
            const std::vector<std::string> v = fields(a);
            std::snprintf(line, sizeof line, "%s %s %.17g %.17g %.17g %s\n", v[0].c_str(), v[1].c_str(),
                          number(v[2]) - shift[0], number(v[3]) - shift[1], number(v[4]) - shift[2], v[5].c_str());
            t += line;
        }
        return t;
    };
    scratch_dir dir;
    const double none[3] = {0, 0, 0};
    double far_volume = 0, near_volume = 0;
    dir.write("far.dump", dump(none, far_volume));
    dir.write("near.dump", dump(lo, near_volume));
    for (const auto& [file, volume] : {std::pair{"far.dump", far_volume}, std::pair{"near.dump", near_volume}}) {
        const run_result r = run_feret({"cells", "--periodic", "none", "--columns", "volume", file}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        const auto rows = table(r.out);
        ASSERT_EQ(rows.size(), atoms.size() + 1) << file;
        double total = 0;
        for (std::size_t k = 1; k < rows.size(); ++k) total += number(rows[k][2]);
        EXPECT_NEAR(total, volume, 1e-12 * volume) << file;
    }
    // Clipped across x, the region the cells must fill is measured from
    // nearby too: the far box is measured as the near one is.
    for (const auto& [file, shift] : {std::pair{"far.dump", 0.0}, std::pair{"near.dump", lo[0]}}) {
        char low[40], high[40];
        std::snprintf(low, sizeof low, "%.17g", lo[0] + 3 - shift);
        std::snprintf(high, sizeof high, "%.17g", lo[0] + 8 - shift);
        const run_result r =
            run_feret({"cells", "--periodic", "none", "--clip-x", low, high, "--columns", "volume", file}, dir.path());
        EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    }
}

TEST(tilted_test, a_restricted_box_in_the_general_form_is_the_tilted_box) {
    // Each frame's box as newer engines write a general one (edge vectors and
    // origin, 'ITEM: BOX BOUNDS abc origin'): the bytes of the tilted header.
    for (const char* name : {"shear.dump", "shear_walls.dump"}) {
        SCOPED_TRACE(name);
        std::vector<frame_text> frames = frames_of(read_file(examples + "/" + name));
        ASSERT_EQ(frames.size(), 5u);
        for (frame_text& f : frames) {
            const std::vector<std::string> item = fields(f.header[4]);
            ASSERT_EQ(item.size(), 9u);
            f.header[4] = "ITEM: BOX BOUNDS abc origin " + item[6] + " " + item[7] + " " + item[8];
            double bound[3][3];
            for (int a = 0; a < 3; ++a)
                for (int k = 0; k < 3; ++k)
                    bound[a][k] = number(fields(f.header[5 + static_cast<std::size_t>(a)])[static_cast<std::size_t>(k)]);
            const double xy = bound[0][2], xz = bound[1][2], yz = bound[2][2];
            const double lo[3] = {bound[0][0] - std::min({0.0, xy, xz, xy + xz}), bound[1][0] - std::min(0.0, yz),
                                  bound[2][0]};
            const double hi[3] = {bound[0][1] - std::max({0.0, xy, xz, xy + xz}), bound[1][1] - std::max(0.0, yz),
                                  bound[2][1]};
            const double edge[3][3] = {{hi[0] - lo[0], 0, 0}, {xy, hi[1] - lo[1], 0}, {xz, yz, hi[2] - lo[2]}};
            for (int a = 0; a < 3; ++a) {
                char line[200];
                std::snprintf(line, sizeof line, "%.17g %.17g %.17g %.17g", edge[a][0], edge[a][1], edge[a][2], lo[a]);
                f.header[5 + static_cast<std::size_t>(a)] = line;
            }
        }
        std::string general;
        for (const frame_text& f : frames) general += text_of(f);
        scratch_dir dir;
        dir.write("general.dump", general);
        for (const std::vector<std::string>& sub : subcommands) {
            SCOPED_TRACE(sub[0]);
            std::vector<std::string> args = sub;
            args.push_back(examples + "/" + name);
            const run_result tilted = run_feret(args);
            args.back() = dir.path() + "/general.dump";
            const run_result abc = run_feret(args);
            ASSERT_EQ(abc.status, 0) << abc.err;
            EXPECT_EQ(abc.out, tilted.out);
            EXPECT_EQ(abc.err, tilted.err);
        }
        // Written back as the tilted header.
        const std::vector<std::string> dump = {"extents", "--direction", "0", "0", "1", "--format", "dump"};
        std::vector<std::string> args = dump;
        args.push_back(dir.path() + "/general.dump");
        const run_result back = run_feret(args);
        args.back() = examples + "/" + name;
        EXPECT_EQ(back.out, run_feret(args).out);
    }
}

TEST(tilted_test, dump_format_keeps_the_tilted_header_and_reads_back) {
    scratch_dir dir;
    const std::string dump = examples + "/shear_walls.dump";
    const run_result out = run_feret({"cells", "-o", "cells.dump", dump}, dir.path());
    ASSERT_EQ(out.status, 0) << out.err;
    const std::vector<frame_text> in = frames_of(read_file(dump)), back = frames_of(read_file(dir.path() + "/cells.dump"));
    ASSERT_EQ(back.size(), in.size());
    for (std::size_t f = 0; f < in.size(); ++f) {
        EXPECT_EQ(back[f].header[4], "ITEM: BOX BOUNDS xy xz yz pp pp ff");
        for (std::size_t l = 5; l < 8; ++l) {
            const std::vector<std::string> want = fields(in[f].header[l]), got = fields(back[f].header[l]);
            ASSERT_EQ(got.size(), 3u);
            for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(number(got[k]), number(want[k]));
        }
    }
    // Read back as an input, the same cells.
    const run_result again = run_feret({"cells", "cells.dump"}, dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, run_feret({"cells", dump}).out);
    // VTK of the particles and of the cells of one frame.
    const run_result vtk = run_feret({"cells", "--frames", "8000", "--cells-vtk", "cells.vtu", "-o", "cells.vtp", dump},
                                 dir.path());
    ASSERT_EQ(vtk.status, 0) << vtk.err;
    EXPECT_NE(read_file(dir.path() + "/cells.vtu").find("<UnstructuredGrid>"), std::string::npos);
}

TEST(tilted_test, faults_of_tilted_input_are_one_line) {
    const std::string header = "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n2\nITEM: BOX BOUNDS xy xz yz ";
    const std::string atoms = "ITEM: ATOMS id x y z radius\n1 1 1 1 0.1\n2 2.5 2 2.6 0.1\n";
    struct row {
        const char* name;
        std::string dump;
        std::vector<std::string> options;
        std::string expected;  // the first line of standard error
    };
    const row rows[] = {
        {"--box with a tilted box", header + "pp pp pp\n0 5 1\n0 4 0\n0 4 0\n" + atoms, {"--box", "0", "4", "0", "4", "0", "4"},
         "feret: f.dump: line 5: the box is tilted (tilt factors 1 0 0) and --box gives an axis-aligned one: leave "
         "--box out to measure in the dump's own box"},
        {"centre beyond a tilted bounded face", header + "ff pp pp\n0 5 1\n0 4 0\n0 4 0\nITEM: ATOMS id x y z radius\n1 1 1 1 0.1\n2 0.2 3.6 1 0.1\n", {},
         "feret: f.dump: line 11: the centre (0.2, 3.6, 1) lies outside the tilted box across x: its scaled "
         "coordinate xs = -0.175 is not in [0, 1] (--skip-outside leaves such particles out)"},
        {"a tilt that lays a bounded box flat", header + "ff pp pp\n0 1000000004 1e9\n0 4 0\n0 4 0\n" + atoms, {},
         "feret: f.dump: line 6: the tilt factors 1e+09 0 0 make the box degenerate: its height across x is "
         "1.6e-08, less than 1e-06 of its longest edge 1e+09"},
        {"a rotated box in the general form",
         "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n2\nITEM: BOX BOUNDS abc origin pp pp pp\n4 0 0 0\n1 4 0.5 0\n0 0 4 0\n" +
             atoms,
         {},
         "feret: f.dump: line 7: the box is not in LAMMPS's restricted form: edge vector b is (1, 4, 0.5), where a = "
         "(lx, 0, 0), b = (xy, ly, 0) and c = (xz, yz, lz) with lx, ly, lz > 0; feret does not rotate a box (LAMMPS "
         "writes the restricted form with 'dump_modify ID triclinic/general no')"},
        {"clip across x where a periodic y moves the planes", header + "ff pp pp\n0 5 1\n0 4 0\n0 4 0\n" + atoms,
         {"--clip-x", "1", "2"},
         "feret: f.dump: timestep 0: --clip: the box is tilted by xy 1 and periodic along y: the planes x = 1 and x = 2 "
         "are not the same in the next period of y (they move by xy), so a clip across x needs xy = 0"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        dir.write("f.dump", r.dump);
        std::vector<std::string> args = {"cells", "-o", "out.tsv"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.push_back("f.dump");
        const run_result result = run_feret(args, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.first_error_line(), r.expected);
        EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
        EXPECT_FALSE(std::ifstream(dir.path() + "/out.tsv").good());
    }
    // Across x in a walled tilted box: the slab 1 <= x <= 2 lies within the
    // faces x = y / 4 and x = 4 + y / 4, a volume of 1 x 4 x 4.
    scratch_dir dir;
    dir.write("walled.dump", header + "ff ff ff\n0 5 1\n0 4 0\n0 4 0\n" + atoms);
    const run_result clipped = run_feret({"cells", "--columns", "volume", "--clip-x", "1", "2", "walled.dump"}, dir.path());
    ASSERT_EQ(clipped.status, 0) << clipped.err;
    const auto rows_clipped = table(clipped.out);
    ASSERT_EQ(rows_clipped.size(), 3u);
    EXPECT_NEAR(number(rows_clipped[1][2]) + number(rows_clipped[2][2]), 16, 1e-12);
    EXPECT_GT(number(rows_clipped[2][2]), 0);  // the cell of (2.5, 2, 2.6), beyond the slab, cut by it
    // --skip-outside leaves the centre beyond the tilted face out.
    dir.write("f.dump", rows[1].dump);
    const run_result skipped = run_feret({"cells", "--skip-outside", "f.dump"}, dir.path());
    ASSERT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_EQ(table(skipped.out).size(), 2u);
    EXPECT_EQ(lines(skipped.err)[0], "feret: timestep 0: 1 particle outside the box left out");
    // Only a frame that left some out says so, in a tilted box as in an axis-aligned one.
    for (const std::string box : {"xy xz yz ff pp pp\n0 5 1\n0 4 0\n0 4 0\n", "ff pp pp\n0 4\n0 4\n0 4\n"}) {
        SCOPED_TRACE(box);
        const std::string frame = "ITEM: NUMBER OF ATOMS\n2\nITEM: BOX BOUNDS " + box + "ITEM: ATOMS id x y z radius\n";
        dir.write("two.dump", "ITEM: TIMESTEP\n0\n" + frame + "1 1 1 1 0.1\n2 -0.5 3.6 1 0.1\n" +
                                  "ITEM: TIMESTEP\n1\n" + frame + "1 1 1 1 0.1\n2 2.5 2 2.6 0.1\n");
        const run_result two = run_feret({"cells", "--skip-outside", "two.dump"}, dir.path());
        ASSERT_EQ(two.status, 0) << two.err;
        EXPECT_EQ(two.err,
                  "feret: timestep 0: 1 particle outside the box left out\n"
                  "feret: timestep 0: 1 particle held, 0 empty cells, 1 cell on the bounds\n"
                  "feret: timestep 1: 2 particles held, 0 empty cells, 2 cells on the bounds\n");
    }
}
