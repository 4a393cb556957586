// --clip-x, --clip-y, --clip-z: a clip region along the axes that are not
// periodic of a partly periodic box, against the library's own container cut by the same
// planes; the refusals of a clip along a periodic axis and of malformed
// axis lists.

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feret/dump.hh"
#include "support.hh"
#include "voro++.hh"

using namespace test_support;

namespace {

// Runs the built command on the bundled periodic dump with clip bounds along one axis and judges
// the table it prints. The expected values come from clipped_by_the_library, which builds the same
// cells directly with Voro++ and returns them by particle ID. The test walks the dump's frames and
// the printed rows side by side, so both must be in timestep order. The refusals compare the first
// line of standard error with the exact wording.
const std::string command = FERET_COMMAND;
const std::string examples = FERET_EXAMPLES;

// The defaults describe a particle without a cell: no volume, on no plane. The caller falls back
// to them for an ID the library gave no entry.
struct library_cell {
    double volume = 0;
    bool on_plane = false;
};

// The frame's cells in the library's container over the dump's box,
// periodic as its flags say, cut by the planes z = lo and z = hi.
std::map<long long, library_cell> clipped_by_the_library(const feret::dump_frame& f, double lo, double hi) {
    const int id = f.column("id"), x = f.column("x"), y = f.column("y"), z = f.column("z"), r = f.column("radius");
    // Only z needs the widened upper bound: x and y wrap. A centre exactly at the dump's upper z
    // then lies below the container's bound instead of on it; nextafter towards 1.0 goes up
    // because the bound is below 1.
    voro::container_poly con(f.box[0][0], f.box[0][1], f.box[1][0], f.box[1][1], f.box[2][0], std::nextafter(f.box[2][1], 1.0),
                             6, 6, 6, f.periodic[0], f.periodic[1], f.periodic[2], 8);
    // A wall_plane keeps the side where normal times position is below its offset. The bottom one
    // reads -z < -lo, which is z > lo. The ID is negative, as the container's own faces are, so
    // the sign alone tells a wall from a particle.
    voro::wall_plane top(0, 0, 1, hi, -5), bottom(0, 0, -1, -lo, -5);
    con.add_wall(top);
    con.add_wall(bottom);
    for (std::size_t k = 0; k < f.values[0].size(); ++k)
        con.put(static_cast<int>(f.values[id][k]), f.values[x][k], f.values[y][k], f.values[z][k], f.values[r][k]);
    std::map<long long, library_cell> cells;
    voro::c_loop_all loop(con);
    voro::voronoicell_neighbor cell;
    std::vector<int> neighbours;
    std::vector<double> areas;
    // compute_cell returns false when the planes and neighbours leave nothing of a cell. Such a
    // particle gets no map entry, which the caller reads as an empty cell.
    if (loop.start()) do
            if (con.compute_cell(cell, loop)) {
                library_cell& c = cells[loop.pid()];
                c.volume = cell.volume();
                cell.neighbors(neighbours);
                cell.face_areas(areas);
                // A face counts only above an area of 1e-14, so that a sliver left by rounding
                // does not mark a cell as lying on a plane; the box's cross section is 1.44e-4.
                for (std::size_t k = 0; k < neighbours.size(); ++k) c.on_plane = c.on_plane || (neighbours[k] < 0 && areas[k] > 1e-14);
            }
        while (loop.inc());
    return cells;
}

}  // namespace

TEST(clip_test, along_z_of_a_box_periodic_in_x_and_y) {
    const std::string dump = examples + "/periodic.dump";
    const double lo = 0.004, hi = 0.012;
    const run_result r = run(command, {"cells", "--columns", "volume,boundary", "--frames", "15000:", "--clip-z", "0.004",
                                       "0.012", dump, "--threads", "2"},
                             ".");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = table(r.out);
    feret::dump_reader reader(dump);
    feret::dump_frame f;
    // Row 0 is the header. The index is not reset between frames: each frame consumes the rows
    // that carry its timestep and leaves the next frame's first row in place.
    std::size_t row = 1, compared = 0, empty = 0;
    while (reader.next(f)) {
        if (f.timestep < 15000) continue;
        const std::map<long long, library_cell> want = clipped_by_the_library(f, lo, hi);
        double total = 0;
        for (; row < rows.size() && rows[row][0] == std::to_string(f.timestep); ++row) {
            const long long id = std::stoll(rows[row][1]);
            const double volume = number(rows[row][2]);
            total += volume;
            const auto w = want.find(id);
            const library_cell c = w == want.end() ? library_cell{} : w->second;
            // The tolerance is 1e-9 of the mean cell volume: 0.012 * 0.012 * 0.008 / 400 is
            // 2.88e-9, so volumes may differ by 2.88e-18.
            EXPECT_NEAR(volume, c.volume, 1e-9 * 0.012 * 0.012 * 0.008 / 400) << f.timestep << " " << id;
            EXPECT_EQ(rows[row][3] == "1", c.on_plane) << f.timestep << " " << id;
            empty += volume == 0;
            ++compared;
        }
        // The cells tile the box between the planes: lx ly (hi - lo).
        EXPECT_NEAR(total, 0.012 * 0.012 * (hi - lo), 1e-12);
    }
    // Two frames, 15000 and 20000, of 400 particles each. Without this count a table with no rows
    // for a frame could slip past the loop.
    EXPECT_EQ(compared, 800u);
    EXPECT_GT(empty, 100u);  // the particles below and above the planes
}

TEST(clip_test, refusals) {
    const std::string dump = examples + "/periodic.dump";
    struct row {
        std::vector<std::string> clip;
        std::string expected;
    };
    // The first refusal names a timestep because the periodic axes come from the frame; the second
    // does not, as --periodic settles them on the command line.
    const row rows[] = {
        {{"--clip-x", "0", "0.01"},
         "feret: " + dump + ": timestep 5000: --clip: the box is periodic along x; a clip region may cut only the "
                            "axes that are not periodic (give bounds for those alone)"},
        {{"--clip-z", "0", "0.01", "--periodic", "xyz"},
         "feret: --clip-z: cuts the periodic axis z: cut the axes that are not periodic alone, with --clip-x, "
         "--clip-y or --clip-z LO HI"},
        {{"--clip-z", "0.01", "0"}, "feret: --clip-z: the bounds 0.01 0 do not have lo < hi"},
        {{"--clip-z", "0", "0.01", "--clip", "0", "1", "0", "1", "0", "1"},
         "feret: --clip excludes --clip-z"},
        {{"--clip-z", "0", "0.1"},
         "feret: " + dump + ": timestep 5000: --clip: the z bounds 0 0.1 are not inside the box's 0 0.0504"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = {"cells"};
        args.insert(args.end(), r.clip.begin(), r.clip.end());
        args.push_back(dump);
        const run_result result = run(command, args, ".");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.first_error_line(), r.expected);
    }
}
