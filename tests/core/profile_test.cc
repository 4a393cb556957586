/*
 * Checks the volume profile of each particle's cell along that particle's own direction: how much
 * of the cell lies below each of N + 1 planes. profile_pass goes from a particle file to the
 * finished rows, with the extents computed first because the profile is taken between them. One
 * test compares a printed row with a known line, the other checks invariants on a random packing
 * and on the same packing with every direction reversed.
 */
#include "feret/profile.hh"

#include <gtest/gtest.h>

#include "apps/tools/tables.hh"
#include "core/format.hh"
#include "feret/extent.hh"
#include "reference/passes.hh"
#include "support.hh"

using namespace test_support;
using namespace feret;
using run_constants::N;

namespace {

struct pass_result {
    std::vector<double> lower, upper, volumes;
    std::vector<std::vector<double>> profile;
};

pass_result profile_pass(const std::string& particle_path, const std::vector<point>& orientations) {
    std::vector<point> centres;
    read_particle_table(particle_path, centres);
    tessellation t = open_packing(particle_path);
    const std::size_t n = centres.size();
    pass_result r{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), cell_volumes(t, n),
                  std::vector<std::vector<double>>(n, std::vector<double>(N + 1, 0.0))};
    compute_line_segments(t.container(), orientations, centres, r.lower, r.upper);
    compute_volume_function(t.container(), orientations, r.lower, r.upper, r.profile);
    return r;
}

}  // namespace

TEST(profile_test, lone_particle_in_the_box_accumulates_linearly) {
    scratch_dir dir;
    const pass_result r = profile_pass(dir.write("p.txt", "1 0.5 0.5 0.5 0.3\n"), {{1, 0, 0}});
    std::string line;
    append_profile_row(line, r.profile[0].data(), N);
    EXPECT_EQ(line, linear_profile_line());
    // The lone cell is the whole box, so the row climbs to 8 in equal steps of 0.08. The cut after
    // 15 characters falls inside the fourth entry, 0.24.
    EXPECT_EQ(line.substr(0, 15), "0 0.08 0.16 0.2");
    EXPECT_EQ(line.substr(line.size() - 9), " 7.92 8 \n");
}

TEST(profile_test, random_packing_invariants_and_reversal) {
    const int count = 250;
    scratch_dir dir;
    const std::string path = dir.write("p.txt", particle_text(random_spheres(count, 21, 0.0, 1.0, 0.06)));
    const auto vectors = random_vectors(count, 22);
    const pass_result forward = profile_pass(path, unit_vectors(vectors));
    const pass_result backward = profile_pass(path, unit_vectors(vectors, -1.0));

    double total = 0;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("particle " + std::to_string(i + 1));
        const std::vector<double>& row = forward.profile[i];
        const double volume = forward.volumes[i];
        const double tol = 1e-8 * volume;
        total += row[N];
        EXPECT_EQ(row[0], 0.0);
        // With no volume tol is 0 as well, so the row is compared exactly and the remaining checks
        // are skipped.
        if (volume == 0.0) {
            EXPECT_EQ(row, std::vector<double>(N + 1, 0.0));
            continue;
        }
        EXPECT_NEAR(row[N], volume, tol);
        for (int k = 1; k <= N; ++k) EXPECT_GE(row[k], row[k - 1] - tol) << "k=" << k;
        // Reversing the direction mirrors the extents and the profile.
        EXPECT_EQ(backward.lower[i], -forward.upper[i]);
        EXPECT_EQ(backward.upper[i], -forward.lower[i]);
        // What lies below plane k seen backwards lies above plane N - k seen forwards: at k = 0
        // that is volume - row[N], about 0.
        for (int k = 0; k <= N; ++k) EXPECT_NEAR(backward.profile[i][k], volume - row[N - k], tol) << "k=" << k;
    }
    // The cells tile the box, whose volume is 8.
    EXPECT_NEAR(total, 8.0, 1e-8);
}
