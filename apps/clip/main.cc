// feret_clip: extents of every particle's radical Voronoi cell cut to the
// unit cube, along the particle's orientation, and the census of particles
// and empty cells. Writes ./data/feret_small, one row per particle record.

#include <iostream>
#include <string>
#include <vector>

#include "analysis/census.hh"
#include "analysis/extent.hh"
#include "analysis/input_check.hh"
#include "analysis/result_file.hh"
#include "analysis/setup.hh"

int main(int argc, char** argv) {
    constexpr const char* program = "feret_clip";
    const std::string result_path = "./data/feret_small";

    if (!command_line_ok(argc, argv)) return 1;
    const std::string particle_path = argv[1];
    const std::string orientation_path = argv[2];
    set_up_standard_output();

    voro::pre_container_poly staging = make_staging_container();
    const block_grid grid = stage_particles(staging, particle_path.c_str());
    voro::container_poly con = make_tessellation_container(grid);
    staging.setup(con);

    // The unit cube's six faces. The container keeps references: the walls
    // live as long as it does.
    constexpr int wall_id = -99;
    voro::wall_plane wall_x1(1, 0, 0, 1, wall_id);
    voro::wall_plane wall_y1(0, 1, 0, 1, wall_id);
    voro::wall_plane wall_z1(0, 0, 1, 1, wall_id);
    voro::wall_plane wall_x0(-1, 0, 0, 0, wall_id);
    voro::wall_plane wall_y0(0, -1, 0, 0, wall_id);
    voro::wall_plane wall_z0(0, 0, -1, 0, wall_id);
    con.add_wall(wall_x1);
    con.add_wall(wall_y1);
    con.add_wall(wall_z1);
    con.add_wall(wall_x0);
    con.add_wall(wall_y0);
    con.add_wall(wall_z0);
    const int n = con.total_particles();

    if (std::string fault = check_result_directory(result_path); !fault.empty())
        return report_failure(program, fault);
    std::vector<point> orientations;
    std::vector<point> centres;
    if (std::string fault = read_input_tables(particle_path, orientation_path, con, false, centres, orientations);
        !fault.empty())
        return report_failure(program, fault);

    const int en = empty_cells(con);
    std::cout << n << ' ' << en << '\n' << std::flush;

    const std::size_t rows = centres.size();
    std::vector<double> lower(rows, 0.0);
    std::vector<double> upper(rows, 0.0);
    compute_line_segments(con, orientations, centres, lower, upper);

    staged_file file(result_path);
    write_extent_table(file, lower, upper);
    if (!file.commit()) return report_failure(program, file.error());
    return 0;
}
