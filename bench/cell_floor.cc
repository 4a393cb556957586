// cell_floor: computes every particle's cell exactly once, single-threaded,
// in a tessellation opened as the tools open theirs: the least work any
// version of the tools can do. Prints the number of non-empty cells and their
// vertices, so that the work cannot be optimised away.
//
//   cell_floor PARTICLES [--walls]

#include <cstdio>
#include <cstring>

#include "apps/tools/tables.hh"
#include "feret/tessellation.hh"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--walls") != 0)) {
        std::fprintf(stderr, "usage: cell_floor PARTICLES [--walls]\n");
        return 2;
    }
    feret::particle_file_reader reader;
    feret::tessellation t = feret::tessellation::from_file(argv[1], feret::tools_box(), reader);
    if (argc == 3) t.clip(feret::unit_cube());
    voro::voronoicell cell;
    long long cells = 0;
    long long vertices = 0;
    t.for_each_block(
        [&](const feret::block_view& block, int) {
            for (int s = 0; s < block.size(); ++s)
                if (block.compute_cell(cell, s)) {
                    ++cells;
                    vertices += cell.p;
                }
        },
        nullptr);
    std::printf("%lld cells, %lld vertices\n", cells, vertices);
    return 0;
}
