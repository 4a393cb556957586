// cell_floor: computes every particle's cell exactly once, single-threaded,
// in a container built as the tools build theirs: the least work any version
// of the tools can do. Prints the number of non-empty cells and their
// vertices, so that the work cannot be optimised away.
//
//   cell_floor PARTICLES [--walls]

#include <cstdio>
#include <cstring>

#include "analysis/setup.hh"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--walls") != 0)) {
        std::fprintf(stderr, "usage: cell_floor PARTICLES [--walls]\n");
        return 2;
    }
    voro::pre_container_poly staging = make_staging_container();
    const block_grid grid = stage_particles(staging, argv[1]);
    voro::container_poly con = make_tessellation_container(grid);
    staging.setup(con);
    voro::wall_plane walls[] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}};
    if (argc == 3)
        for (voro::wall_plane& w : walls) con.add_wall(w);
    voro::voronoicell cell;
    long long cells = 0;
    long long vertices = 0;
    for (int b = 0; b < con.nxyz; ++b)
        for (int s = 0; s < con.co[b]; ++s)
            if (con.compute_cell(cell, b, s)) {
                ++cells;
                vertices += cell.p;
            }
    std::printf("%lld cells, %lld vertices\n", cells, vertices);
    return 0;
}
