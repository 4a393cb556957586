/*
 * Checks the arguments, sets the number format and builds the containers. Particles are first read
 * into a staging container, whose contents determine the block grid; tessellation containers are
 * then built on that grid with the same box and periodicity.
 */
#include "analysis/setup.hh"

#include <iomanip>
#include <iostream>

#include "analysis/constants.hh"

namespace {
// Initial storage per block; the library grows a block on demand.
constexpr int initial_block_storage = 8;
}  // namespace

bool command_line_ok(int argc, char** argv) {
    // argc includes the program name, so 3 means two paths.
    if (argc == 3) return true;
    std::cerr << "Usage: " << (argc > 0 && argv[0] ? argv[0] : "") << " <conname_path> <nname_path>\n";
    return false;
}

void set_up_standard_output() {
    // These settings persist on std::cout: 3.0 prints as 3.000000.
    std::cout << std::fixed << std::showpoint << std::setprecision(6);
}

voro::pre_container_poly make_staging_container() {
    return voro::pre_container_poly(box_lower, box_upper, box_lower, box_upper, box_lower, box_upper,
                                    periodic, periodic, periodic);
}

block_grid stage_particles(voro::pre_container_poly& staging, const char* particle_path) {
    // Must precede guess_optimal, which derives the grid from the number of particles read.
    staging.import(particle_path);
    block_grid grid{};
    staging.guess_optimal(grid.nx, grid.ny, grid.nz);
    return grid;
}

voro::container_poly make_tessellation_container(const block_grid& grid) {
    return voro::container_poly(box_lower, box_upper, box_lower, box_upper, box_lower, box_upper,
                                grid.nx, grid.ny, grid.nz, periodic, periodic, periodic,
                                initial_block_storage);
}
