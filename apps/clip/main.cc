// feret_clip: extents of every particle's radical Voronoi cell cut to the
// unit cube, along the particle's orientation, and the census of particles
// and empty cells. Writes ./data/feret_small, one row per particle record.

#include <iostream>
#include <string>
#include <vector>

#include "analysis/census.hh"
#include "analysis/extent.hh"
#include "analysis/input_check.hh"
#include "analysis/passes.hh"
#include "analysis/result_file.hh"
#include "analysis/setup.hh"

int main(int argc, char** argv) {
    constexpr const char* program = "feret_clip";
    const std::string result_path = "./data/feret_small";
    feret::install_cleanup_handlers();

    if (!command_line_ok(argc, argv)) return 1;
    const std::string particle_path = argv[1];
    const std::string orientation_path = argv[2];
    set_up_standard_output();

    voro::pre_container_poly staging = make_staging_container();
    const block_grid grid = stage_particles(staging, particle_path.c_str());
    voro::container_poly con = make_tessellation_container(grid);
    staging.setup(con);

    // The unit cube's six faces, in this order. Containers keep references:
    // the walls live as long as every container does.
    constexpr int wall_id = -99;
    voro::wall_plane walls[] = {{1, 0, 0, 1, wall_id},  {0, 1, 0, 1, wall_id},  {0, 0, 1, 1, wall_id},
                                {-1, 0, 0, 0, wall_id}, {0, -1, 0, 0, wall_id}, {0, 0, -1, 0, wall_id}};
    const auto add_walls = [&walls](voro::container_poly& c) {
        for (voro::wall_plane& w : walls) c.add_wall(w);
    };
    add_walls(con);
    const int n = con.total_particles();

    if (std::string fault = check_result_directory(result_path); !fault.empty())
        return report_failure(program, fault);
    std::vector<point> orientations;
    std::vector<point> centres;
    if (std::string fault = read_input_tables(particle_path, orientation_path, con, false, centres, orientations);
        !fault.empty())
        return report_failure(program, fault);

    const std::size_t rows = centres.size();
    std::vector<double> lower(rows, 0.0);
    std::vector<double> upper(rows, 0.0);
#ifdef FERET_PLAIN_PASSES
    // The straightforward passes, built only for the benchmarks' comparison.
    const int en = empty_cells(con);
    std::cout << n << ' ' << en << '\n' << std::flush;
    compute_line_segments(con, orientations, centres, lower, upper);
    const int writers = 1;
#else
    // Each cell is computed once, on every core: empty cells are counted in
    // the same pass as the extents, so the census line follows it.
    worker_containers workers(con, staging, grid, worker_count(n), add_walls);
    const int en = clip_pass(workers, orientations, centres, lower, upper);
    std::cout << n << ' ' << en << '\n' << std::flush;
    const int writers = workers.workers();
#endif

    staged_file file(result_path);
    write_rows(file, static_cast<long long>(rows), writers,
               [&](std::string& out, long long r) { append_extent_row(out, lower[r], upper[r]); });
    if (!file.commit()) return report_failure(program, file.error());
    return 0;
}
