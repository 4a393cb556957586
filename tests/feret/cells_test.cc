// feret cells and feret neighbours end to end: a lattice whose cells are
// cubes of known shape (with walls and periodic, in several units), the
// columns against feret extents on a real packing, the neighbour network
// from both sides, the dump forms, and the faults of --columns.

#include <array>
#include <cmath>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/format.hh"
#include "support.hh"

using namespace test_support;

namespace {

const std::string command = FERET_COMMAND;
const std::string examples = FERET_EXAMPLES;
const double pi = std::acos(-1.0);

// The 13 names here give 27 fields after timestep and id: index stands for n3 to n10, centroid for
// cx, cy and cz, and minkowski for the six w_ columns. The lattice test looks its fields up by
// these longer names, and at() throws if a name is dropped from this list.
const char* const all_columns =
    "volume,area,faces,neighbours,phi,index,centroid,mean_width,min_width,max_width,minkowski,beta,boundary";

// The Minkowski structure metrics and tensors.
const char* const tensor_columns =
    "q,w,w000,w100,w200,w300,w010,w110,w210,w310,w020,w120,w220,w320,w102,w202,w020_eig,w120_eig,w220_eig,"
    "w320_eig,w102_eig,w202_eig";

// 2 x 2 x 2 spheres of radius side/4 at the centres of cubes of side `side`
// in the box [0, 2 side]^3, with walls or periodic: every cell is one cube.
std::string lattice(double side, const std::string& flags) {
    dump_text d;
    d.flags = flags;
    const std::string bounds = "0 " + feret::shortest(2 * side);
    d.bounds = {bounds, bounds, bounds};
    // With k innermost, id is 1 + 4 i + 2 j + k: i = 1, j = 0, k = 1 gives particle 6 at (1.5,
    // 0.5, 1.5) side. The neighbour test decodes ids by this rule, so the loops must keep their
    // order.
    int id = 1;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k)
                d.rows.push_back(std::to_string(id++) + " " + feret::shortest((i + 0.5) * side) + " " +
                                 feret::shortest((j + 0.5) * side) + " " + feret::shortest((k + 0.5) * side) + " " +
                                 feret::shortest(side / 4));
    return d.str();
}

// The table's rows as {column name: field} maps.
std::vector<std::map<std::string, std::string>> rows_of(const std::string& text) {
    const std::vector<std::vector<std::string>> t = table(text);
    std::vector<std::map<std::string, std::string>> rows;
    // Row 0 is the header and supplies the keys, so the data starts at 1. If a header named a
    // column twice, the later field would replace the earlier one in the map.
    for (std::size_t r = 1; r < t.size(); ++r) {
        std::map<std::string, std::string> row;
        for (std::size_t c = 0; c < t[0].size(); ++c) row[t[0][c]] = t[r][c];
        rows.push_back(row);
    }
    return rows;
}

TEST(cells_test, the_cells_of_a_cubic_lattice_are_cubes) {
    const struct {
        double side;
        const char* flags;
        int neighbours;  // faces shared with particles: with walls, three of a cube's six are on the box
        bool boundary;
    } cases[] = {
        {1, "pp pp pp", 6, false},  {1, "ff ff ff", 3, true},        {0.0009765625, "pp pp pp", 6, false},
        {1e-3, "ff ff ff", 3, true}, {3000, "pp pp ff", 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flags) + ", side " + feret::shortest(c.side));
        scratch_dir dir;
        dir.write("lattice.dump", lattice(c.side, c.flags));
        const run_result r = run(command, {"cells", "--columns", all_columns, "lattice.dump"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const auto rows = rows_of(r.out);
        ASSERT_EQ(rows.size(), 8u);
        const double a = c.side, tolerance = 1e-12;
        const auto near = [&](const std::string& field, double want, double scale) {
            EXPECT_NEAR(number(field), want, tolerance * scale) << field;
        };
        for (const auto& row : rows) {
            near(row.at("volume"), a * a * a, a * a * a);
            near(row.at("area"), 6 * a * a, a * a);
            EXPECT_EQ(row.at("faces"), "6");
            EXPECT_EQ(row.at("neighbours"), std::to_string(c.neighbours));
            near(row.at("phi"), 4.0 / 3.0 * pi / 64, 1);
            for (int k = 3; k <= 10; ++k) EXPECT_EQ(row.at("n" + std::to_string(k)), k == 4 ? "6" : "0");
            for (const char* axis : {"cx", "cy", "cz"}) near(row.at(axis), 0, a);
            near(row.at("mean_width"), 1.5 * a, a);
            near(row.at("min_width"), a, a);
            near(row.at("max_width"), std::sqrt(3.0) * a, a);
            for (const char* w : {"w_xx", "w_yy", "w_zz"}) near(row.at(w), 2.0 / 3.0 * a * a, a * a);
            for (const char* w : {"w_xy", "w_xz", "w_yz"}) near(row.at(w), 0, a * a);
            near(row.at("beta"), 1, 1);
            EXPECT_EQ(row.at("boundary"), c.boundary ? "1" : "0");
        }
        // The Minkowski columns of a cube of side a about its centre, faces on
        // the walls counting as the others: q'_4 = sqrt(7/12), q'_6 =
        // sqrt(1/8), w'_4 = 0.159317, w'_6 = 0.013161; w020 = a^5 / 12 I, w120 =
        // (1/3)(2 a^4 / 4 + 4 a^4 / 12) I, w220 = (pi / 12)(a^3 / 3 + 2 a^3) I,
        // w320 = (pi / 6) 8 (a / 2)^2 I, w102 = 2 a^2 / 3 I, w202 = pi a / 3 I.
        const run_result m = run(command, {"cells", "--columns", tensor_columns, "lattice.dump"}, dir.path());
        ASSERT_EQ(m.status, 0) << m.err;
        const auto tensors = rows_of(m.out);
        ASSERT_EQ(tensors.size(), 8u);
        const double diagonal[][3] = {{5, 1.0 / 12},
                                      {4, (0.5 + 1.0 / 3) / 3},
                                      {3, pi / 12 * (1.0 / 3 + 2)},
                                      {2, pi / 3},
                                      {2, 2.0 / 3},
                                      {1, pi / 3}};
        const char* const names[] = {"w020", "w120", "w220", "w320", "w102", "w202"};
        for (const auto& row : tensors) {
            near(row.at("q4"), std::sqrt(7.0 / 12), 1);
            near(row.at("q6"), std::sqrt(1.0 / 8), 1);
            near(row.at("w4"), 0.1593173731330811, 1);
            near(row.at("w6"), 0.013160600730646928, 1);
            near(row.at("w000"), a * a * a, a * a * a);
            near(row.at("w100"), 2 * a * a, a * a);
            near(row.at("w200"), pi * a, a);
            near(row.at("w300"), 4 * pi / 3, 1);
            const std::pair<const char*, int> vectors[] = {{"w010", 4}, {"w110", 3}, {"w210", 2}, {"w310", 1}};
            for (const auto& v : vectors)
                for (const char* axis : {"_x", "_y", "_z"})
                    near(row.at(v.first + std::string(axis)), 0, std::pow(a, v.second));
            for (std::size_t t = 0; t < 6; ++t) {
                const double want = diagonal[t][1] * std::pow(a, diagonal[t][0]);
                for (const char* e : {"_xx", "_yy", "_zz"}) near(row.at(names[t] + std::string(e)), want, want);
                for (const char* e : {"_xy", "_xz", "_yz"}) near(row.at(names[t] + std::string(e)), 0, want);
                for (const char* e : {"_l1", "_l2", "_l3"}) near(row.at(names[t] + std::string(e)), want, want);
                near(row.at(names[t] + std::string("_beta")), 1, 1);
            }
        }
    }
}

// The cells of periodic FCC and BCC lattices: a rhombic dodecahedron and a
// truncated octahedron each, across the periodic bounds too. FCC's twelve
// equal faces give the bond orders of its twelve neighbours; BCC's q'_l
// weigh its hexagons (3 sqrt 3 / 2 a^2 each) against its squares (a^2).
TEST(cells_test, the_cells_of_fcc_and_bcc_lattices_give_their_structure_metrics) {
    const struct {
        const char* name;
        std::vector<std::array<double, 3>> basis;
        double q4, q6, w4, w6;
        double w300;
    } cases[] = {
        {"fcc", {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}}, 0.1909406539564933, 0.5745242597140697,
         -0.1593173731330811, -0.013160600730646928, 4 * pi / 3},
        {"bcc", {{0, 0, 0}, {0.5, 0.5, 0.5}}, 0.22402527490843413, 0.5669399634225047, -0.15931737313308106,
         0.013160600730646925, 4 * pi / 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 3 x 3 x 3 cubes of side 1, shifted off the bounds so that no centre sits on one.
        dump_text d;
        d.flags = "pp pp pp";
        d.bounds = {"0 3", "0 3", "0 3"};
        int id = 1;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k)
                    for (const auto& b : c.basis)
                        d.rows.push_back(std::to_string(id++) + " " + feret::shortest(i + b[0] + 0.125) + " " +
                                         feret::shortest(j + b[1] + 0.125) + " " + feret::shortest(k + b[2] + 0.125) +
                                         " 0.1");
        scratch_dir dir;
        dir.write("lattice.dump", d.str());
        const run_result r =
            run(command, {"cells", "--columns", "q,w,w300,w010,w102_eig", "--l", "6,4", "lattice.dump"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(table(r.out)[0], (std::vector<std::string>{"timestep", "id", "q6", "q4", "w6", "w4", "w300",
                                                             "w010_x", "w010_y", "w010_z", "w102_l1", "w102_l2",
                                                             "w102_l3", "w102_beta"}));
        const auto rows = rows_of(r.out);
        ASSERT_EQ(rows.size(), 27 * c.basis.size());
        for (const auto& row : rows) {
            EXPECT_NEAR(number(row.at("q4")), c.q4, 1e-12);
            EXPECT_NEAR(number(row.at("q6")), c.q6, 1e-12);
            EXPECT_NEAR(number(row.at("w4")), c.w4, 1e-12);
            EXPECT_NEAR(number(row.at("w6")), c.w6, 1e-12);
            EXPECT_NEAR(number(row.at("w300")), c.w300, 1e-12);
            for (const char* v : {"w010_x", "w010_y", "w010_z"}) EXPECT_NEAR(number(row.at(v)), 0, 1e-14);
            EXPECT_NEAR(number(row.at("w102_beta")), 1, 1e-12);  // cubic symmetry: isotropic
        }
        // The dump form names them alike.
        const run_result dump = run(command, {"cells", "--columns", "w,w210,w320_eig", "--l", "2", "--format", "dump",
                                              "lattice.dump"}, dir.path());
        ASSERT_EQ(dump.status, 0) << dump.err;
        EXPECT_EQ(lines(dump.out)[8], "ITEM: ATOMS id x y z radius w2 w210_x w210_y w210_z w320_l1 w320_l2 w320_l3 "
                                      "w320_beta");
    }
}

// A particle at the origin among four at the corners (1, 1, 1), (-1, -1, 1),
// (-1, 1, -1), (1, -1, -1) of a cube has a regular tetrahedron for its cell
// (faces at sqrt 3 / 2, edge s = 3 sqrt 2); among all eight corners, a
// regular octahedron |x| + |y| + |z| <= l = 3/2. The walls lie far beyond
// them. Their faces are those of the neighbours' directions: q'_4 =
// 0.509175, q'_6 = 0.628539 (w'_4 = -0.159317, w'_6 = 0.013161) for both,
// and q'_3 = sqrt(5/9) for the tetrahedron, 0 for the octahedron (symmetric
// under inversion). The tensors are isotropic (diagonal d, the same
// throughout) with closed forms of a tetrahedron's and an octahedron's
// faces, edges and corners (tests/core/minkowski_test.cc derives them):
// tetrahedron w020 = V s^2 / 40, w120 = (1/3)(sqrt 3 s^2 / 4)(16 s^2 / 8) / 12,
// w220 = (5/9) alpha s (s^2 / 8), w320 = (pi / 3)(s^2 / 2);
// octahedron w020 = 2 l^5 / 15, w120 = (8 / 3)(sqrt 3 / 2 l^2) l^2 / 6,
// w220 = (alpha / 6)(8 sqrt 2 l^3 / 3), w320 = (2 pi / 9) 2 l^2.
TEST(cells_test, a_regular_tetrahedron_and_octahedron_as_cells) {
    const double s = 3 * std::sqrt(2.0), l = 1.5;
    const double tetrahedron = std::acos(-1.0 / 3), octahedron = std::acos(1.0 / 3);  // between the faces' normals
    const struct {
        const char* name;
        std::vector<std::array<int, 3>> neighbours;
        double volume, area, edges, alpha, q3, w020, w120, w220, w320;
    } cases[] = {
        {"tetrahedron", {{1, 1, 1}, {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}}, s * s * s / (6 * std::sqrt(2.0)),
         std::sqrt(3.0) * s * s, 6 * s, tetrahedron, std::sqrt(5.0 / 9), std::pow(s, 5) / (6 * std::sqrt(2.0)) / 40,
         std::sqrt(3.0) / 4 * s * s * 2 * s * s / 12 / 3, 5.0 / 9 * tetrahedron * s * s * s / 8, pi / 3 * s * s / 2},
        {"octahedron",
         {{1, 1, 1}, {1, 1, -1}, {1, -1, 1}, {1, -1, -1}, {-1, 1, 1}, {-1, 1, -1}, {-1, -1, 1}, {-1, -1, -1}},
         4.0 / 3 * l * l * l, 4 * std::sqrt(3.0) * l * l, 12 * l * std::sqrt(2.0), octahedron, 0,
         2 * std::pow(l, 5) / 15, 8.0 / 3 * (std::sqrt(3.0) / 2 * l * l) * l * l / 6,
         octahedron / 6 * 8 * std::sqrt(2.0) * l * l * l / 3, 2 * pi / 9 * 2 * l * l},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dump_text d;
        d.flags = "ff ff ff";
        d.bounds = {"-10 10", "-10 10", "-10 10"};
        d.rows.push_back("1 0 0 0 0.1");
        int id = 2;
        for (const auto& p : c.neighbours)
            d.rows.push_back(std::to_string(id++) + " " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " +
                             std::to_string(p[2]) + " 0.1");
        scratch_dir dir;
        dir.write("cell.dump", d.str());
        const run_result r =
            run(command, {"cells", "--columns", std::string("faces,") + tensor_columns, "--l", "3,4,6", "cell.dump"},
                dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const auto row = rows_of(r.out).at(0);
        ASSERT_EQ(row.at("id"), "1");
        EXPECT_EQ(std::stoul(row.at("faces")), c.neighbours.size());
        const auto near = [&](const std::string& column, double want, double scale) {
            EXPECT_NEAR(number(row.at(column)), want, 1e-12 * scale) << column;
        };
        near("q3", c.q3, 1);
        near("q4", 0.5091750772173156, 1);
        near("q6", 0.6285393610547088, 1);
        near("w3", 0, 1);
        near("w4", -0.15931737313308109, 1);
        near("w6", 0.013160600730646928, 1);
        near("w000", c.volume, c.volume);
        near("w100", c.area / 3, c.area);
        near("w200", c.edges * c.alpha / 6, c.edges);
        near("w300", 4 * pi / 3, 1);
        for (const char* v : {"w010", "w110", "w210", "w310"})
            for (const char* axis : {"_x", "_y", "_z"}) near(v + std::string(axis), 0, std::pow(s, 4));
        const std::pair<const char*, double> tensors[] = {{"w020", c.w020},           {"w120", c.w120},
                                                          {"w220", c.w220},           {"w320", c.w320},
                                                          {"w102", c.area / 9},       {"w202", c.edges * c.alpha / 18}};
        for (const auto& t : tensors) {
            const std::string n = t.first;
            for (const char* e : {"_xx", "_yy", "_zz", "_l1", "_l2", "_l3"}) near(n + e, t.second, t.second);
            for (const char* e : {"_xy", "_xz", "_yz"}) near(n + e, 0, t.second);
            near(n + "_beta", 1, 1);
        }
    }
}

TEST(cells_test, the_neighbours_of_a_cubic_lattice_face_each_other_once_from_each_side) {
    const struct {
        const char* flags;
        std::size_t faces;  // rows per particle
    } cases[] = {{"ff ff ff", 3}, {"pp pp pp", 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        scratch_dir dir;
        dir.write("lattice.dump", lattice(1, c.flags));
        const run_result r =
            run(command, {"neighbours", "--columns", "area,distance,normal,gap,image", "lattice.dump"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const auto rows = rows_of(r.out);
        ASSERT_EQ(rows.size(), 8 * c.faces);
        std::multiset<std::pair<std::string, std::string>> pairs;
        for (const auto& row : rows) {
            EXPECT_EQ(row.at("timestep"), "0");
            EXPECT_NEAR(number(row.at("area")), 1, 1e-12);
            EXPECT_NEAR(number(row.at("distance")), 1, 1e-12);
            EXPECT_NEAR(number(row.at("gap")), 0.5, 1e-12);  // radii of 1/4
            // The normal is an axis; the neighbour differs in that axis's coordinate only.
            const int id = std::stoi(row.at("id")) - 1, other = std::stoi(row.at("neighbour")) - 1;
            const double n[3] = {number(row.at("nx")), number(row.at("ny")), number(row.at("nz"))};
            for (int axis = 0; axis < 3; ++axis) {
                const int bit = 4 >> axis;  // ids run over i, j, k with k fastest
                const bool along = std::fabs(std::fabs(n[axis]) - 1) < 1e-12;
                EXPECT_EQ(along, ((id ^ other) & bit) != 0) << row.at("id") << " " << row.at("neighbour");
                // The image the face is shared with: the neighbour's centre
                // shifted by image box lengths (2) lies at the normal from the own.
                const int image = std::stoi(row.at(std::string("i") + "xyz"[axis]));
                const double own = (id & bit) ? 1.5 : 0.5, theirs = (other & bit) ? 1.5 : 0.5;
                EXPECT_NEAR(theirs + 2 * image - own, along ? n[axis] : 0, 1e-12) << row.at("id") << " " << axis;
            }
            pairs.insert({row.at("id"), row.at("neighbour")});
        }
        for (const auto& p : pairs) EXPECT_EQ(pairs.count(p), pairs.count({p.second, p.first}));
    }
}

TEST(cells_test, the_columns_agree_with_feret_extents_and_with_one_another) {
    scratch_dir dir;
    const std::string dump = examples + "/poured5k.dump";
    const run_result extents = run(command, {"extents", "--direction", "0", "0", "1", dump}, dir.path());
    const run_result same = run(
        command, {"extents", "--direction", "0", "0", "1", "--columns", "lower,upper,volume,boundary", dump}, dir.path());
    ASSERT_EQ(extents.status, 0) << extents.err;
    EXPECT_EQ(same.out, extents.out);
    const run_result cells = run(command, {"cells", "--columns", "boundary,volume,neighbours", dump}, dir.path());
    const run_result network = run(command, {"neighbours", dump}, dir.path());
    ASSERT_EQ(cells.status, 0) << cells.err;
    ASSERT_EQ(network.status, 0) << network.err;
    const auto e = rows_of(extents.out), c = rows_of(cells.out), n = rows_of(network.out);
    ASSERT_EQ(c.size(), e.size());
    std::map<std::string, int> faces;
    // The network has one row per face, so counting rows by id gives the number that the
    // neighbours column of feret cells must show. A particle without rows would read 0 through
    // operator[].
    for (const auto& row : n) ++faces[row.at("id")];
    for (std::size_t r = 0; r < c.size(); ++r) {
        EXPECT_EQ(c[r].at("id"), e[r].at("id"));
        EXPECT_EQ(c[r].at("volume"), e[r].at("volume"));  // the same cell, with or without its neighbours
        EXPECT_EQ(c[r].at("boundary"), e[r].at("boundary"));
        EXPECT_EQ(std::stoi(c[r].at("neighbours")), faces[c[r].at("id")]);
    }
    // The columns follow timestep and id in the order of the request, not in the order of the
    // program's own list.
    EXPECT_EQ(table(cells.out)[0], (std::vector<std::string>{"timestep", "id", "boundary", "volume", "neighbours"}));
}

TEST(cells_test, the_solid_of_whole_and_cut_spheres_and_the_particles_own_values) {
    // The lattice's spheres (radius 1/4 in cubes of side 1) lie whole in
    // their cells: solid is the ball's volume and phi_solid phi, to the bit.
    // Of radius 0.6 each is cut by its six faces into the ball less six caps
    // of height 0.1, and by walls alike.
    for (const char* flags : {"ff ff ff", "pp pp pp"}) {
        SCOPED_TRACE(flags);
        scratch_dir dir;
        dir.write("lattice.dump", lattice(1, flags));
        const run_result r = run(command, {"cells", "--columns", "phi,phi_solid,solid,x,y,z,radius", "lattice.dump"},
                                 dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& row : rows_of(r.out)) {
            EXPECT_EQ(row.at("phi_solid"), row.at("phi"));
            EXPECT_NEAR(number(row.at("solid")), 4 * pi / 3 / 64, 1e-15);
            EXPECT_EQ(row.at("radius"), "0.25");
            const int id = std::stoi(row.at("id")) - 1;
            EXPECT_EQ(row.at("z"), (id & 1) ? "1.5" : "0.5");
        }
        std::string big = lattice(1, flags);
        for (std::size_t at = big.find(" 0.25\n"); at != std::string::npos; at = big.find(" 0.25\n", at))
            big.replace(at, 6, " 0.6\n");
        dir.write("big.dump", big);
        const run_result cut = run(command, {"cells", "--columns", "solid,phi_solid", "big.dump"}, dir.path());
        ASSERT_EQ(cut.status, 0) << cut.err;
        const double cap = pi * 0.1 * 0.1 * (3 * 0.6 - 0.1) / 3, solid = 4 * pi / 3 * 0.216 - 6 * cap;
        for (const auto& row : rows_of(cut.out)) {
            EXPECT_NEAR(number(row.at("solid")), solid, 1e-14);
            EXPECT_NEAR(number(row.at("phi_solid")), solid, 1e-14);  // cells of volume 1
        }
    }
}

TEST(cells_test, the_dump_forms_name_every_column) {
    scratch_dir dir;
    dir.write("lattice.dump", lattice(1, "ff ff ff"));
    const run_result cells =
        run(command, {"cells", "--columns", "index,x,centroid,minkowski,radius,solid", "--format", "dump", "lattice.dump"},
            dir.path());
    ASSERT_EQ(cells.status, 0) << cells.err;
    EXPECT_EQ(lines(cells.out)[8],
              "ITEM: ATOMS id x y z radius n3 n4 n5 n6 n7 n8 n9 n10 cx cy cz w_xx w_yy w_zz w_xy w_xz w_yz solid");
    const run_result network = run(command, {"neighbours", "--columns", "distance,area", "-o", "net.dump", "lattice.dump"},
                                   dir.path());
    ASSERT_EQ(network.status, 0) << network.err;
    const std::vector<std::string> l = lines(dir.read("net.dump"));
    ASSERT_EQ(l.size(), 9u + 24u);
    EXPECT_EQ(l[2], "ITEM: NUMBER OF ENTRIES");
    EXPECT_EQ(l[3], "24");
    EXPECT_EQ(l[4], "ITEM: BOX BOUNDS ff ff ff");
    EXPECT_EQ(l[8], "ITEM: ENTRIES id neighbour distance area");
    EXPECT_EQ(fields(l[9]).size(), 4u);
}

TEST(cells_test, wrong_columns_are_named) {
    scratch_dir dir;
    dir.write("lattice.dump", lattice(1, "ff ff ff"));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"cells", "--columns", "volume,colour"},
         "feret: --columns: 'colour' is not a column; the columns are volume, area, faces, neighbours, phi, index, "
         "centroid, mean_width, min_width, max_width, minkowski, beta, boundary, lower, upper, solid, phi_solid, x, y, "
         "z, radius, q, w, w000, w100, w200, w300, w010, w110, w210, w310, w020, w120, w220, w320, w102, w202, "
         "w020_eig, w120_eig, w220_eig, w320_eig, w102_eig, w202_eig, boundary_distance"},
        {{"cells", "--columns", "area,area"}, "feret: --columns: 'area' is given twice"},
        {{"cells", "--columns", "volume,lower"},
         "feret: --columns: lower needs a direction: give one of --orientation, --quaternion, --direction, "
         "--orientation-file"},
        {{"neighbours", "--columns", "area,volume"},
         "feret: --columns: 'volume' is not a column of feret neighbours; its columns are area, distance, normal, gap, "
         "image"},
        {{"cells", "--face-area-min", "-1"}, "feret: --face-area-min: '-1' is negative"},
        {{"neighbours", "--face-area-min-fraction", "nan"}, "feret: --face-area-min-fraction: 'nan' is not a finite number"},
        {{"cells", "--columns", "q", "--l", "0"}, "feret: --l: '0' is not a degree l from 1 to 12"},
        {{"cells", "--columns", "q", "--l", "4,13"}, "feret: --l: '13' is not a degree l from 1 to 12"},
        {{"cells", "--columns", "w", "--l", "4,x"}, "feret: --l: 'x' is not a degree l from 1 to 12"},
        {{"cells", "--columns", "q,w", "--l", "6,4,6"}, "feret: --l: 6 is given twice"},
        {{"cells", "--columns", "volume,w020", "--l", "4"}, "feret: --l: applies to the columns q and w only"},
        {{"neighbours", "--l", "4"}, "feret: --l: applies to the columns q and w only"},
        {{"extents", "--columns", "volume"},
         "feret: no orientation: give exactly one of --orientation, --quaternion, --direction, --orientation-file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("lattice.dump");
        const run_result r = run(command, args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines(r.err)[0], c.err);
    }
}

}  // namespace

namespace {

TEST(cells_test, cells_vtk_draws_one_frame_beside_the_table_or_nothing) {
    scratch_dir dir;
    const std::string dump = examples + "/periodic.dump";
    const run_result one = run(command, {"cells", "--frames", "last", "--cells-vtk", "cells.vtu", "-o", "t.tsv", dump},
                               dir.path());
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(table(dir.read("t.tsv")).size(), 401u);
    EXPECT_EQ(dir.read("cells.vtu").rfind("<?xml version=\"1.0\"?>\n<VTKFile type=\"UnstructuredGrid\"", 0), 0u);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } faults[] = {
        {{"cells", "--cells-vtk", "all.vtu", "-o", "all.tsv", dump},
         "feret: --cells-vtk draws the cells of one frame; timestep 10000 is the second measured: choose one with "
         "--frames"},
        {{"cells", "--cells-vtk", "all.txt", "-o", "all.tsv", dump}, "feret: --cells-vtk: needs a name ending in .vtu"},
        {{"neighbours", "--cells-vtk", "all.vtu", "-o", "all.tsv", dump},
         "feret: --cells-vtk: writes the cells' own columns: not for neighbours"},
    };
    for (const auto& f : faults) {
        const run_result r = run(command, f.args, dir.path());
        EXPECT_EQ(r.status, 1);
        // The message is searched for, not compared whole, because the census of the first frame
        // may already stand before it.
        EXPECT_NE(r.err.find(f.err + "\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(dir.list("."), (std::vector<std::string>{"cells.vtu", "t.tsv"})) << "a failed run leaves nothing";
}

}  // namespace

namespace {

TEST(cells_test, a_column_prefix_names_every_result_column_and_reads_back) {
    scratch_dir dir;
    dir.write("lattice.dump", lattice(1, "ff ff ff"));
    const run_result table_run = run(command, {"cells", "--column-prefix", "c_", "lattice.dump"}, dir.path());
    ASSERT_EQ(table_run.status, 0) << table_run.err;
    EXPECT_EQ(table(table_run.out)[0], (std::vector<std::string>{"timestep", "id", "c_volume", "c_area", "c_faces",
                                                                 "c_neighbours", "c_phi", "c_boundary"}));
    const run_result network = run(command, {"neighbours", "--column-prefix", "f_", "lattice.dump"}, dir.path());
    // The column neighbour takes the prefix as well, so it counts as a result; timestep and id
    // stay bare in both tables.
    EXPECT_EQ(table(network.out)[0], (std::vector<std::string>{"timestep", "id", "f_neighbour", "f_area"}));
    // A dump written with the prefix, measured again the same way, gives its own bytes.
    const std::vector<std::string> again = {"extents", "--direction", "0", "0", "1", "--column-prefix", "c_",
                                            "--format", "dump"};
    // The second run reads columns that already bear the result names. It must overwrite them in
    // place, since appending them would change the header and the bytes.
    std::vector<std::string> first = again, second = again;
    first.insert(first.end(), {"-o", "one.dump", "lattice.dump"});
    second.insert(second.end(), {"-o", "two.dump", "one.dump"});
    ASSERT_EQ(run(command, first, dir.path()).status, 0);
    const run_result r = run(command, second, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(dir.read("one.dump"))[8], "ITEM: ATOMS id x y z radius c_lower c_upper c_volume c_boundary");
    EXPECT_EQ(dir.read("two.dump"), dir.read("one.dump"));
}

}  // namespace
