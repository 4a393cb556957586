/*
 * Walks the container's blocks and slots on one thread, placing each cell's extents by particle
 * ID, not by storage order.
 */
#include "analysis/extent.hh"

namespace feret {

void compute_line_segments(voro::container_poly& con, const std::vector<point>& orientations,
                           const std::vector<point>& centres, std::vector<double>& lower,
                           std::vector<double>& upper) {
    voro::voronoicell_neighbor c;
    std::vector<double> vertex_list;
    for (int b = 0; b < con.nxyz; ++b) {
        for (int s = 0; s < con.co[b]; ++s) {
            // cell_extent reads the first vertex unconditionally, so a cell that was not computed
            // must not reach it.
            if (!con.compute_cell(c, b, s)) continue;
            // IDs count from 1: ID 7 uses entry 6 of every table.
            const int i = con.id[b][s] - 1;
            cell_extent(c, centres[i], orientations[i], vertex_list, lower[i], upper[i]);
        }
    }
}

census extent_pass(tessellation& t, const std::vector<point>& orientations, std::vector<double>& lower,
                   std::vector<double>& upper) {
    const census c = census_pass(t);
    compute_line_segments(t.container(), orientations, centres_by_row(t, lower.size()), lower, upper);
    return c;
}

}  // namespace feret
