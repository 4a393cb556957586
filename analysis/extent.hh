#ifndef FERET_ANALYSIS_EXTENT_HH
#define FERET_ANALYSIS_EXTENT_HH

// Orientation extent: the lowest and the highest projection of a cell's
// vertices onto the line through the particle's centre along its unit
// orientation, measured from the centre.

#include <vector>

#include "analysis/census.hh"
#include "analysis/point.hh"
#include "analysis/tessellation.hh"
#include "voro++.hh"

namespace feret {

/**
 * Lower and upper extent of one computed cell along `direction` (unit),
 * measured from `centre`, the point the cell was computed around: the
 * smallest and largest closest_point_on_line over the cell's vertices, first
 * vertex first, strict comparisons. `vertex_list` is scratch space.
 */
template <class cell_type>
void cell_extent(cell_type& cell, point centre, point direction, std::vector<double>& vertex_list, double& lo,
                 double& hi) {
    cell.vertices(centre.x, centre.y, centre.z, vertex_list);
    double t = closest_point_on_line(centre, direction, point{vertex_list[0], vertex_list[1], vertex_list[2]});
    lo = t;
    hi = t;
    for (std::size_t k = 3; k < vertex_list.size(); k += 3) {
        t = closest_point_on_line(centre, direction, point{vertex_list[k], vertex_list[k + 1], vertex_list[k + 2]});
        if (lo > t) lo = t;
        if (t > hi) hi = t;
    }
}

/**
 * Computes every stored particle's extents, walking blocks then slots on one
 * cell object (the reference the passes are measured against).
 *   con: the tessellation container with whatever walls the caller added.
 *   orientations, centres: read at ID - 1; unit directions and the centres
 *     the container holds.
 *   lower, upper: sized by the caller; entry ID - 1 written; particles whose
 *     cell is empty are skipped and keep what the caller put there.
 * Not checked: that every stored ID lies in 1..size of each table, and that
 * the direction is finite and non-zero.
 */
void compute_line_segments(voro::container_poly& con, const std::vector<point>& orientations,
                           const std::vector<point>& centres, std::vector<double>& lower,
                           std::vector<double>& upper);

/**
 * The reference extent pass, on one thread: census_pass, then
 * compute_line_segments, for a tessellation opened from a particle file
 * (rows ID - 1).
 *   orientations: unit directions by table row.
 *   lower, upper: sized by the caller; the row of every non-empty cell is
 *     written, the others keep what the caller put there.
 * Not checked: every row of `t` lies within the tables.
 */
census extent_pass(tessellation& t, const std::vector<point>& orientations, std::vector<double>& lower,
                   std::vector<double>& upper);

}  // namespace feret

#endif
