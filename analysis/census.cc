/*
 * Recomputes every cell into one reused object, counting the particles for which compute_cell
 * returns false.
 */
#include "analysis/census.hh"

int empty_cells(voro::container_poly& con) {
    voro::voronoicell c;
    int count = 0;
    for (int b = 0; b < con.nxyz; ++b)
        for (int s = 0; s < con.co[b]; ++s)
            if (!con.compute_cell(c, b, s)) ++count;
    return count;
}
