// The fast passes against the plain ones, on more workers than this machine
// may have cores, so that the workers' borrowed storage is exercised
// whatever the machine.

#include <gtest/gtest.h>

#include "analysis/extent.hh"
#include "analysis/format.hh"
#include "analysis/profile.hh"
#include "analysis/tables.hh"
#include "support.hh"

using namespace test_support;
using namespace feret;

namespace {

// Writes a particle file and an orientation file and reads the orientations back, so the tests go
// through the file formats too. `dir` is declared first and so destroyed last: the file behind
// `path` exists as long as the packing does.
struct packing {
    scratch_dir dir;
    std::string path;
    std::vector<point> orientations;
    packing(int count, unsigned seed, double lo, double hi) {
        path = dir.write("p.txt", particle_text(random_spheres(count, seed, lo, hi, 0.05)));
        // Another seed than the spheres', so that the directions do not come from the same random
        // sequence as the positions.
        read_orientation_table(dir.write("o.txt", orientation_text(random_vectors(count, seed + 1))), orientations);
    }
};

// A row holds N + 1 values. Comparing its text asks for equality as printed, not to the last bit.
std::string text_of(const double* row) {
    std::string out;
    append_profile_row(out, row, N);
    return out;
}

}  // namespace

TEST(passes_test, extent_pass_matches_census_and_extent_reference) {
    // Coordinates from -0.3 to 1.3 reach past the unit cube, so that some cells are empty; the
    // assertion on `en` makes sure that this case really occurs.
    packing p(600, 31, -0.3, 1.3);
    tessellation t = open_packing(p.path, true);
    const std::size_t r = p.orientations.size();
    std::vector<double> lower(r, 0.0), upper(r, 0.0);
    const int en = empty_cells(t.container());
    compute_line_segments(t.container(), p.orientations, centres_by_row(t, r), lower, upper);
    ASSERT_GT(en, 0);

    for (int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        // Fresh zeros for each worker count: a row that the pass forgot cannot pass on values left
        // by the run before.
        std::vector<double> fast_lower(r, 0.0), fast_upper(r, 0.0);
        t.set_workers(workers);
        const census c = extent_pass(t, p.orientations, fast_lower, fast_upper, strategy::fast, nullptr);
        EXPECT_EQ(c.empty, en);
        EXPECT_NEAR(c.volume, 1.0, 1e-9) << "the cells cut to the unit cube tile it";
        // Exact equality of doubles: neither the fast strategy nor the number of workers may
        // change even the last bit of an extent.
        EXPECT_EQ(fast_lower, lower);
        EXPECT_EQ(fast_upper, upper);
    }
}

TEST(passes_test, profile_pass_prints_as_the_plane_cuts) {
    packing p(400, 41, 0.0, 1.0);
    tessellation t = open_packing(p.path);
    const int n = t.particles();
    std::vector<double> lower(n, 0.0), upper(n, 0.0);
    // Row i starts at i * (N + 1). The cast comes first so that the product is not formed in int.
    std::vector<double> plain(static_cast<std::size_t>(n) * (N + 1), 0.0);
    const profile_summary reference = profile_pass(t, p.orientations, lower, upper, plain, N, strategy::plain, nullptr);
    EXPECT_NEAR(reference.cells.volume, 8.0, 1e-9);

    for (int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        t.set_workers(workers);
        std::vector<double> fast_lower(n, 0.0), fast_upper(n, 0.0);
        std::vector<double> fast(static_cast<std::size_t>(n) * (N + 1), 0.0);
        const profile_summary s = profile_pass(t, p.orientations, fast_lower, fast_upper, fast, N, strategy::fast, nullptr);
        // Empty cells give no row to count; their entries stay at the zeros they were set to.
        EXPECT_EQ(s.counts.rows, n - empty_cells(t.container()));
        EXPECT_NEAR(s.cells.volume, 8.0, 1e-9);
        EXPECT_EQ(fast_lower, lower);
        EXPECT_EQ(fast_upper, upper);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(text_of(&fast[i * (N + 1)]), text_of(&plain[i * (N + 1)])) << "ID " << i + 1;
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
    // The lambda writes to one cell, one set of buffers and one counter without a lock, so its
    // calls must not overlap. A failed ASSERT_NEAR returns from the lambda only, not from the
    // test.
    t.for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s) {
                if (!block.compute_cell(cell, s)) continue;
                block.compute_cell(reference, s);
                // Slots follow the order within the block; row() gives the index that centres and
                // orientations share, which is the ID less 1.
                const std::size_t i = block.row(s);
                double lo, hi;
                cell_extent(cell, centres[i], p.orientations[i], vertex_list, lo, hi);
                closed_form_profile(cell, p.orientations[i], lo, hi, N, row.data(), work);
                const double volume = cell.volume();
                for (int k = 1; k <= N; ++k)
                    ASSERT_NEAR(row[k], volume_below(reference, cut, p.orientations[i], slice_position(k, lo, hi)),
                                1e-13 * volume)
                        << "ID " << i + 1 << " k " << k;
                ++cells;
            }
        },
        nullptr);
    // Guards against passing on nothing: skipped slots are not counted, and more than 250 of the
    // 300 particles must have been compared.
    EXPECT_GT(cells, 250);
    EXPECT_LT(1e-13, rounding_guard);
}

TEST(passes_test, streamed_rows_match_the_tables_on_any_window_and_workers) {
    // Some records lie outside the box: their rows are written as zeros.
    packing p(700, 71, -0.7, 1.7);
    for (bool clip : {true, false}) {
        SCOPED_TRACE(clip ? "extents, cut to the unit cube" : "profile");
        tessellation t = open_packing(p.path, clip);
        const std::size_t rows = p.orientations.size();
        // All tables start at zero, so a record without a cell reads as zeros here, the same as
        // its streamed row.
        std::vector<double> lower(rows, 0.0), upper(rows, 0.0), profile(rows * (N + 1), 0.0);
        std::string expected_extents, expected_profile;
        census expected_census;
        if (clip) {
            expected_census = extent_pass(t, p.orientations, lower, upper, strategy::fast, nullptr);
        } else {
            expected_census = profile_pass(t, p.orientations, lower, upper, profile, N, strategy::fast, nullptr).cells;
            for (std::size_t r = 0; r < rows; ++r) append_profile_row(expected_profile, &profile[r * (N + 1)], N);
        }
        for (std::size_t r = 0; r < rows; ++r) append_extent_row(expected_extents, lower[r], upper[r]);

        // 700 rows in windows of 64 make ten full windows and a last one of 60, while a window of
        // 1000 takes them all at once.
        for (const auto& [window, workers] : {std::pair{std::size_t{64}, 3}, std::pair{std::size_t{1000}, 1}}) {
            SCOPED_TRACE(std::to_string(window) + " rows a window, " + std::to_string(workers) + " workers");
            t.set_workers(workers);
            std::string extents, profiles;
            // Makes a sink that appends to the caller's string. Pieces are joined as they arrive,
            // so windows delivered out of order would show as a difference in the text.
            const auto to = [](std::string& text) { return [&text](const std::string& piece) { text += piece; }; };
            const census c = clip ? extent_rows(t, p.orientations, rows, window, to(extents), nullptr)
                                  : profile_rows(t, p.orientations, rows, N, window, to(profiles), to(extents), nullptr).cells;
            EXPECT_SAME_TEXT(expected_extents, extents);
            // When clipping, both sides are empty, since only profile_rows is given this sink.
            EXPECT_SAME_TEXT(expected_profile, profiles);
            EXPECT_EQ(c.empty, expected_census.empty);
            // The volumes get a tolerance because adding the cells up in another order may round
            // differently; the count of empty cells must match exactly.
            EXPECT_NEAR(c.volume, expected_census.volume, 1e-12);
            EXPECT_NEAR(c.volume, clip ? 1.0 : 8.0, 1e-9);
        }
    }
}
