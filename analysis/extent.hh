#ifndef FERET_ANALYSIS_EXTENT_HH
#define FERET_ANALYSIS_EXTENT_HH

// Orientation extent: the lowest and the highest projection of a cell's
// vertices onto the line through the particle's centre along its unit
// orientation, measured from the centre.
//
// Extent table text format: one row per table index, index 0 first:
// "<lower> <upper>\n", each value as a text stream writes a double by default
// (general notation, six significant digits: 0, 0.5, -0.125, 1.5e-05,
// 2.5e+06). No header, no trailing space; no entries gives an empty file.

#include <string>
#include <vector>

#include "analysis/point.hh"
#include "voro++.hh"

/**
 * Computes every stored particle's extents, walking blocks then slots.
 *   con: the tessellation container with whatever walls the caller added.
 *   orientations, centres: read at ID - 1; unit directions and the centres
 *     as the particle file gives them.
 *   lower, upper: sized by the caller; entry ID - 1 written; particles whose
 *     cell is empty are skipped and keep what the caller put there.
 * Not checked: that every stored ID lies in 1..size of each table, and that
 * the direction is finite and non-zero (the caller's input checks do that).
 */
void compute_line_segments(voro::container_poly& con, const std::vector<point>& orientations,
                           const std::vector<point>& centres, std::vector<double>& lower,
                           std::vector<double>& upper);

/** Lower and upper extent of one computed cell whose vertices are taken relative to `centre`. */
template <class cell_type>
void cell_extent(cell_type& cell, point centre, point direction, std::vector<double>& vertex_list,
                 double& lo, double& hi) {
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

/** Appends one extent row "<lower> <upper>\n" to `out`. */
void append_extent_row(std::string& out, double lower, double upper);

#endif
