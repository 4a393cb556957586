// The one-cell-per-particle passes against the plain ones, on more workers
// than this machine may have cores, so that the replica containers are
// exercised whatever the machine.

#include "analysis/passes.hh"

#include <gtest/gtest.h>

#include "analysis/census.hh"
#include "analysis/extent.hh"
#include "analysis/profile.hh"
#include "analysis/tables.hh"
#include "support.hh"

using namespace test_support;

namespace {

struct packing {
    scratch_dir dir;
    std::string path;
    std::vector<point> centres, orientations;
    packing(int count, unsigned seed, double lo, double hi) {
        path = dir.write("p.txt", particle_text(random_spheres(count, seed, lo, hi, 0.05)));
        const std::string o = dir.write("o.txt", orientation_text(random_vectors(count, seed + 1)));
        read_particle_table(path, centres);
        read_orientation_table(o, orientations);
    }
};

std::string text_of(const double* row) {
    std::string out;
    append_profile_row(out, row);
    return out;
}

}  // namespace

TEST(passes_test, clip_pass_matches_census_and_extent_pass) {
    packing p(600, 31, -0.3, 1.3);
    tessellation t = build_tessellation(p.path);
    unit_cube_walls cube;
    cube.add_to(*t.con);
    const std::size_t r = p.centres.size();
    std::vector<double> lower(r, 0.0), upper(r, 0.0), fast_lower(r, 0.0), fast_upper(r, 0.0);
    const int en = empty_cells(*t.con);
    compute_line_segments(*t.con, p.orientations, p.centres, lower, upper);
    ASSERT_GT(en, 0);

    for (int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        std::fill(fast_lower.begin(), fast_lower.end(), 0.0);
        std::fill(fast_upper.begin(), fast_upper.end(), 0.0);
        worker_containers w(*t.con, *t.staging, block_grid{t.con->nx, t.con->ny, t.con->nz}, workers,
                            [&cube](voro::container_poly& c) { cube.add_to(c); });
        EXPECT_EQ(clip_pass(w, p.orientations, p.centres, fast_lower, fast_upper), en);
        EXPECT_EQ(fast_lower, lower);
        EXPECT_EQ(fast_upper, upper);
    }
}

TEST(passes_test, profile_pass_prints_as_the_plane_cuts) {
    packing p(400, 41, 0.0, 1.0);
    tessellation t = build_tessellation(p.path);
    const int n = t.con->total_particles();
    std::vector<double> lower(n, 0.0), upper(n, 0.0), fast_lower(n, 0.0), fast_upper(n, 0.0);
    compute_line_segments(*t.con, p.orientations, p.centres, lower, upper);
    std::vector<std::vector<double>> plain(n, std::vector<double>(N + 1, 0.0));
    compute_volume_function(*t.con, p.orientations, lower, upper, plain);

    worker_containers w(*t.con, *t.staging, block_grid{t.con->nx, t.con->ny, t.con->nz}, 3, nullptr);
    std::vector<double> fast(static_cast<std::size_t>(n) * (N + 1), 0.0);
    const profile_counts counts = profile_pass(w, p.orientations, p.centres, fast_lower, fast_upper, fast);
    EXPECT_EQ(counts.rows, n - empty_cells(*t.con));
    EXPECT_EQ(fast_lower, lower);
    EXPECT_EQ(fast_upper, upper);
    for (int i = 0; i < n; ++i) ASSERT_EQ(text_of(&fast[i * (N + 1)]), text_of(plain[i].data())) << "ID " << i + 1;
}

TEST(passes_test, closed_form_agrees_with_plane_cuts_to_rounding) {
    // The closed form alone, without any plane cut standing in for it:
    // within 1e-13 of the cell volume everywhere, far inside the guard band
    // (rounding_guard) that decides where plane cuts are used.
    packing p(300, 51, 0.0, 1.0);
    tessellation t = build_tessellation(p.path);
    voro::voronoicell cell;
    voro::voronoicell_neighbor reference, cut;
    std::vector<double> vertex_list, row(N + 1);
    profile_workspace work;
    int cells = 0;
    for (int b = 0; b < t.con->nxyz; ++b)
        for (int s = 0; s < t.con->co[b]; ++s) {
            if (!t.con->compute_cell(cell, b, s)) continue;
            t.con->compute_cell(reference, b, s);
            const int i = t.con->id[b][s] - 1;
            double lo, hi;
            cell_extent(cell, p.centres[i], p.orientations[i], vertex_list, lo, hi);
            closed_form_profile(cell, p.orientations[i], lo, hi, row.data(), work);
            const double volume = cell.volume();
            for (int k = 1; k <= N; ++k)
                ASSERT_NEAR(row[k], volume_below(reference, cut, p.orientations[i], slice_position(k, lo, hi)),
                            1e-13 * volume)
                    << "ID " << i + 1 << " k " << k;
            ++cells;
        }
    EXPECT_GT(cells, 250);
    EXPECT_LT(1e-13, rounding_guard);
}
