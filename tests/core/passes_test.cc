// The measuring kernel every program runs (measure_windows) against the
// plain passes, on more workers than this machine may have cores, so that
// the workers' borrowed storage is exercised whatever the machine, and on
// windows small and large.

#include <gtest/gtest.h>

#include "apps/tools/tables.hh"
#include "core/format.hh"
#include "feret/extent.hh"
#include "feret/profile.hh"
#include "reference/passes.hh"
#include "support.hh"

using namespace test_support;
using namespace feret;
using run_constants::N;

namespace {

// The constructor writes both tables to disk and reads the orientations back. Spheres are drawn
// from lo to hi, which may reach beyond the box. The scratch directory is a member, so it lasts as
// long as the path into it.
struct packing {
    scratch_dir dir;
    std::string path;
    std::vector<point> orientations;
    packing(int count, unsigned seed, double lo, double hi) {
        path = dir.write("p.txt", particle_text(random_spheres(count, seed, lo, hi, 0.05)));
        read_orientation_table(dir.write("o.txt", orientation_text(random_vectors(count, seed + 1))), orientations);
    }
};

std::string text_of(const double* row) {
    std::string out;
    append_profile_row(out, row, N);
    return out;
}

// The kernel's results as tables by row.
struct kernel_tables {
    std::vector<double> lower, upper, volume, profile;
    profile_summary summary;
};

// Runs measure_windows and gathers its windows into whole tables. The callback writes the tables
// and next without a lock, so it counts on windows being handed over one at a time. When boundary
// is null the flags are not asked for.
kernel_tables run_kernel(tessellation& t, const std::vector<point>& orientations, std::size_t rows, int slices,
                         std::size_t window, std::vector<unsigned char>* boundary = nullptr) {
    kernel_tables k;
    const std::size_t width = slices > 0 ? static_cast<std::size_t>(slices) + 1 : 0;
    // Minus one marks rows no window has written. Rows without a particle are expected as zeros,
    // so a skipped row cannot pass for one of them.
    k.lower.assign(rows, -1.0);
    k.upper.assign(rows, -1.0);
    k.volume.assign(rows, -1.0);
    k.profile.assign(rows * width, -1.0);
    std::size_t next = 0;
    if (boundary) boundary->assign(rows, 2);
    k.summary = measure_windows(
        t, orientations, rows, slices, window,
        [&](const measured_window& w) {
            EXPECT_EQ(w.first, next) << "windows in order, none left out";
            next = w.last;
            for (std::size_t r = w.first; r < w.last; ++r) {
                // A window's arrays start at its own first row: with 64 rows a window, row 130
                // belongs to the window from 128 and is read at index 2.
                k.lower[r] = w.lower[r - w.first];
                k.upper[r] = w.upper[r - w.first];
                k.volume[r] = w.volume[r - w.first];
                for (std::size_t j = 0; j < width; ++j) k.profile[r * width + j] = w.profile[(r - w.first) * width + j];
                if (boundary) (*boundary)[r] = w.boundary[r - w.first];
            }
        },
        nullptr, nullptr, boundary != nullptr);
    // The check inside the callback cannot see a gap at the end, so the last window must also be
    // shown to reach the last row.
    EXPECT_EQ(next, rows);
    return k;
}

// Rows a window, then workers. 1000 is more than the rows of any test here, so one window takes
// them all; 7 leaves a last window of a single row when there are 400.
const std::pair<std::size_t, int> windows_and_workers[] = {{64, 3}, {1000, 1}, {7, 2}};

}  // namespace

TEST(passes_test, kernel_extents_match_the_census_and_the_extent_reference) {
    // Some records lie outside the box: their rows read zeros.
    packing p(700, 31, -0.7, 1.7);
    tessellation t = open_packing(p.path, true);
    const std::size_t rows = p.orientations.size();
    // Starting from zeros leaves zeros in the reference for records the pass never visits, while
    // the kernel's tables start from -1 in run_kernel, so the kernel has to write those zeros
    // itself.
    std::vector<double> lower(rows, 0.0), upper(rows, 0.0);
    const census reference = extent_pass(t, p.orientations, lower, upper);
    // Without empty cells and records left out of the container the comparison would not reach
    // those cases, so the input is checked for both.
    ASSERT_GT(reference.empty, 0);
    ASSERT_LT(t.particles(), static_cast<int>(rows));

    for (const auto& [window, workers] : windows_and_workers) {
        SCOPED_TRACE(std::to_string(window) + " rows a window, " + std::to_string(workers) + " workers");
        t.set_workers(workers);
        const kernel_tables k = run_kernel(t, p.orientations, rows, 0, window);
        EXPECT_EQ(k.summary.cells.empty, reference.empty);
        EXPECT_NEAR(k.summary.cells.volume, 1.0, 1e-9) << "the cells cut to the unit cube tile it";
        EXPECT_EQ(k.lower, lower);
        EXPECT_EQ(k.upper, upper);
    }
}

TEST(passes_test, kernel_profile_prints_as_the_plane_cuts) {
    packing p(400, 41, 0.0, 1.0);
    tessellation t = open_packing(p.path);
    const int n = t.particles();
    std::vector<double> lower(n, 0.0), upper(n, 0.0);
    std::vector<double> plain(static_cast<std::size_t>(n) * (N + 1), 0.0);
    const profile_summary reference = profile_pass(t, p.orientations, lower, upper, plain, N);
    EXPECT_NEAR(reference.cells.volume, 8.0, 1e-9);

    for (const auto& [window, workers] : windows_and_workers) {
        SCOPED_TRACE(std::to_string(window) + " rows a window, " + std::to_string(workers) + " workers");
        t.set_workers(workers);
        const kernel_tables k = run_kernel(t, p.orientations, static_cast<std::size_t>(n), N, window);
        EXPECT_EQ(k.summary.counts.rows, n - empty_cells(t.container()));
        EXPECT_NEAR(k.summary.cells.volume, 8.0, 1e-9);
        EXPECT_EQ(k.lower, lower);
        EXPECT_EQ(k.upper, upper);
        for (int i = 0; i < n; ++i) {
            // Profiles are compared as printed text, since the kernel and the plane cuts may
            // differ in the last bits. A row is N + 1 entries long, and the last of them is the
            // whole cell's volume.
            ASSERT_EQ(text_of(&k.profile[i * (N + 1)]), text_of(&plain[i * (N + 1)])) << "ID " << i + 1;
            EXPECT_NEAR(k.volume[i], plain[i * (N + 1) + N], 1e-12) << "the volume is the whole cell's, ID " << i + 1;
        }
    }
}

TEST(passes_test, closed_form_agrees_with_plane_cuts_to_rounding) {
    // The closed form alone, without any plane cut standing in for it:
    // within 1e-13 of the cell volume everywhere, far inside the guard band
    // (rounding_guard) that decides where plane cuts are used.
    packing p(300, 51, 0.0, 1.0);
    tessellation t = open_packing(p.path);
    const std::vector<point> centres = centres_by_row(t, p.orientations.size());
    voro::voronoicell cell;
    voro::voronoicell_neighbor reference, cut;
    std::vector<double> vertex_list, row(N + 1);
    profile_workspace work;
    int cells = 0;
    t.for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s) {
                if (!block.compute_cell(cell, s)) continue;
                // The same cell is computed a second time, with neighbour records, because
                // volume_below is called with cells of that type.
                block.compute_cell(reference, s);
                const std::size_t i = block.row(s);
                double lo, hi;
                cell_extent(cell, centres[i], p.orientations[i], vertex_list, lo, hi);
                closed_form_profile(cell, p.orientations[i], lo, hi, N, row.data(), work);
                const double volume = cell.volume();
                // Entry 0 is left out. The bound is a share of the cell's volume, not of the
                // entry, so that small volumes near the bottom are not held to a tighter one.
                for (int k = 1; k <= N; ++k)
                    ASSERT_NEAR(row[k], volume_below(reference, cut, p.orientations[i], slice_position(k, lo, hi)),
                                1e-13 * volume)
                        << "ID " << i + 1 << " k " << k;
                ++cells;
            }
        },
        nullptr);
    EXPECT_GT(cells, 250);
    EXPECT_LT(1e-13, rounding_guard);
}


TEST(passes_test, a_cut_taken_as_the_whole_cell_leaves_the_cell_as_it_is) {
    // Where cut_leaves_cell says so, the library's cut keeps every vertex and
    // the volume below the plane is the cell's own, bit for bit: at the top
    // entry and at planes just above and below it, within and around the
    // library's tolerances; in the box and cut by walls along the axes.
    packing p(300, 61, -0.1, 1.1);
    // The flag also switches on the cut to the unit cube. Directions then point along z, up for
    // odd rows and down for even ones, so a cell on a z wall can have a whole face on the extreme
    // plane.
    for (const bool axes : {false, true}) {
        SCOPED_TRACE(axes ? "directions along the axes, walls on the bounds" : "random directions");
        tessellation t = open_packing(p.path, axes);
        const std::vector<point> centres = centres_by_row(t, p.orientations.size());
        voro::voronoicell cell, cut;
        std::vector<double> vertex_list;
        int cells = 0, whole_at_top = 0, proved = 0;
        t.for_each_block(
            [&](const block_view& block, int) {
                for (int s = 0; s < block.size(); ++s) {
                    if (!block.compute_cell(cell, s)) continue;
                    const std::size_t i = block.row(s);
                    const point d = axes ? point{0, 0, i % 2 ? 1.0 : -1.0} : p.orientations[i];
                    double lo, hi;
                    cell_extent(cell, centres[i], d, vertex_list, lo, hi);
                    const double volume = cell.volume();
                    ++cells;
                    whole_at_top += cut_leaves_cell(cell, d, hi);
                    for (const double offset : {0.0, 1e-12, -1e-12, 5e-12, -5e-12, 1e-11, -1e-11, 2e-11, -3e-11, 1e-9}) {
                        // The claim is one-sided: a false answer promises nothing and is passed
                        // over.
                        if (!cut_leaves_cell(cell, d, hi + offset)) continue;
                        ++proved;
                        // The cut works in place, so it is made on a copy. It keeps the points
                        // whose product with the direction is at most half the last argument,
                        // hence the factor 2: a plane at 0.5 is passed as 1.
                        cut = cell;
                        cut.plane(d.x, d.y, d.z, 2 * (hi + offset));
                        ASSERT_EQ(cut.p, cell.p) << "ID " << i + 1 << " offset " << offset;
                        ASSERT_TRUE(same_bits(cut.volume(), volume)) << "ID " << i + 1 << " offset " << offset;
                    }
                }
            },
            nullptr);
        EXPECT_GT(cells, 250);
        // Offset 0 repeats the test at the top, so proved is at least whole_at_top; exceeding it
        // shows that planes off the top were proved too.
        EXPECT_GT(proved, whole_at_top);
        if (!axes) {
            EXPECT_GT(whole_at_top, cells * 9 / 10) << "the top entry needs no cut for almost every cell";
        }
    }

    // A face on the plane (many vertices on it): no proof, the cut is made.
    scratch_dir dir;
    tessellation lone = open_packing(dir.write("p.txt", "1 0.5 0.5 0.5 0.3\n"), true);
    voro::voronoicell cell;
    voro::c_loop_all loop(lone.container());
    ASSERT_TRUE(loop.start() && lone.container().compute_cell(cell, loop));
    // A lone particle cut to the unit cube has the whole cube as its cell, and cell coordinates
    // are relative to the centre, so the top face lies at 0.5 with four vertices on it.
    EXPECT_FALSE(cut_leaves_cell(cell, point{0, 0, 1}, 0.5));
    EXPECT_FALSE(cut_leaves_cell(cell, point{0, 0, 1}, 0.25)) << "a plane through the cell";
    EXPECT_TRUE(cut_leaves_cell(cell, point{0, 0, 1}, 0.5 + 1e-9)) << "a plane clear above it";
}


TEST(passes_test, boundary_cells_are_those_with_a_wall_among_their_neighbours) {
    // The reference: every cell computed with its neighbours; the library's
    // walls (the box's sides, the clip planes) are negative neighbours.
    packing p(700, 81, -0.2, 1.2);
    for (const auto& [clip, periodic] : {std::pair{true, false}, std::pair{false, false}, std::pair{false, true}}) {
        SCOPED_TRACE(clip ? "cut to the unit cube" : periodic ? "periodic along x and y" : "box walls");
        tessellation t = [&] {
            if (!periodic) return open_packing(p.path, clip);
            std::vector<double> centres, radii;
            // Drawn with the same arguments as p, so the rows keep matching p.orientations.
            for (const sphere& s : random_spheres(700, 81, -0.2, 1.2, 0.05)) {
                centres.insert(centres.end(), {s.x, s.y, s.z});
                radii.push_back(s.r);
            }
            box b = tools_box();
            // The z axis keeps its walls, so boundary cells remain, though fewer; hence the lower
            // count of 20 asked for below.
            b.periodic[0] = b.periodic[1] = true;
            return tessellation(b, radii.size(), centres.data(), radii.data());
        }();
        const std::size_t rows = p.orientations.size();
        // 2 stands for a record the container does not hold; the loop turns it to 0 for held ones,
        // even when their cell is empty.
        std::vector<unsigned char> expected(rows, 2);
        voro::voronoicell_neighbor cell;
        std::vector<int> neighbours;
        int on_bounds = 0;
        t.for_each_block(
            [&](const block_view& block, int) {
                for (int s = 0; s < block.size(); ++s) {
                    unsigned char& e = expected.at(block.row(s));
                    e = 0;
                    if (!block.compute_cell(cell, s)) continue;
                    cell.neighbors(neighbours);
                    for (int n : neighbours) e = e || n < 0;
                    on_bounds += e;
                }
            },
            nullptr, 1);
        ASSERT_GT(on_bounds, periodic ? 20 : 100);
        for (const auto& [window, workers] : windows_and_workers) {
            SCOPED_TRACE(std::to_string(window) + " rows a window, " + std::to_string(workers) + " workers");
            t.set_workers(workers);
            std::vector<unsigned char> got;
            run_kernel(t, p.orientations, rows, 0, window, &got);
            for (std::size_t r = 0; r < rows; ++r)
                if (expected[r] == 2) expected[r] = 0;  // not held: a row of zeros
            EXPECT_EQ(got, expected);
        }
    }
}
