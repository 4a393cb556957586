// feret_profile: extents and cut-volume profile of every particle's radical
// Voronoi cell, bounded only by the tessellation box, along the particle's
// orientation. Writes ./data/volume_function and ./data/feret, one row per
// stored particle.

#include <string>
#include <vector>

#include "analysis/constants.hh"
#include "analysis/extent.hh"
#include "analysis/input_check.hh"
#include "analysis/passes.hh"
#include "analysis/profile.hh"
#include "analysis/result_file.hh"
#include "analysis/setup.hh"

int main(int argc, char** argv) {
    constexpr const char* program = "feret_profile";
    const std::string profile_path = "./data/volume_function";
    const std::string extent_path = "./data/feret";
    feret::install_cleanup_handlers();

    if (!command_line_ok(argc, argv)) return 1;
    const std::string particle_path = argv[1];
    const std::string orientation_path = argv[2];
    set_up_standard_output();

    voro::pre_container_poly staging = make_staging_container();
    const block_grid grid = stage_particles(staging, particle_path.c_str());
    voro::container_poly con = make_tessellation_container(grid);
    staging.setup(con);
    const int n = con.total_particles();

    if (std::string fault = check_result_directory(profile_path); !fault.empty())
        return report_failure(program, fault);
    std::vector<point> orientations;
    std::vector<point> centres;
    if (std::string fault = read_input_tables(particle_path, orientation_path, con, true, centres, orientations);
        !fault.empty())
        return report_failure(program, fault);

    std::vector<double> lower(n, 0.0);
    std::vector<double> upper(n, 0.0);
#ifdef FERET_PLAIN_PASSES
    // The straightforward passes, built only for the benchmarks' comparison.
    compute_line_segments(con, orientations, centres, lower, upper);
    std::vector<std::vector<double>> profile(n, std::vector<double>(N + 1, 0.0));
    compute_volume_function(con, orientations, lower, upper, profile);
    const int writers = 1;
    const auto append_profile = [&](std::string& out, long long r) { append_profile_row(out, profile[r].data()); };
#else
    // Each cell is computed once, on every core; the profile is computed in
    // closed form wherever that prints exactly as the plane cuts would.
    worker_containers workers(con, staging, grid, worker_count(n), nullptr);
    std::vector<double> profile(static_cast<std::size_t>(n) * (N + 1), 0.0);
    profile_pass(workers, orientations, centres, lower, upper, profile);
    const int writers = workers.workers();
    const auto append_profile = [&](std::string& out, long long r) { append_profile_row(out, &profile[r * (N + 1)]); };
#endif

    // Both tables are complete before either replaces an earlier result.
    staged_file profile_file(profile_path);
    write_rows(profile_file, n, writers, append_profile);
    staged_file extent_file(extent_path);
    write_rows(extent_file, n, writers,
               [&](std::string& out, long long r) { append_extent_row(out, lower[r], upper[r]); });
    if (std::string fault = feret::commit_results({&profile_file, &extent_file}); !fault.empty())
        return report_failure(program, fault);
    return 0;
}
