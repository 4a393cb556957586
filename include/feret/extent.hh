#ifndef FERET_EXTENT_HH
#define FERET_EXTENT_HH

// Orientation extent: the lowest and the highest projection of a cell's
// vertices onto the line through the particle's centre along its unit
// orientation, measured from the centre.

#include <vector>

#include "feret/census.hh"
#include "feret/point.hh"
#include "feret/tessellation.hh"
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

}  // namespace feret

#endif
