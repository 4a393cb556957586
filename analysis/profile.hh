#ifndef FERET_ANALYSIS_PROFILE_HH
#define FERET_ANALYSIS_PROFILE_HH

// Cut-volume profile: the volume of the part of a particle's cell below each
// of N planes perpendicular to its unit direction, evenly spaced between the
// lower and the upper extent, with a leading 0.
//
// Profile table text format: one line per row (ID 1 first), the row's N + 1
// entries each written as a text stream writes a double by default and
// followed by one space, then "\n". So every line ends in " \n".

#include <string>
#include <vector>

#include "analysis/constants.hh"
#include "analysis/point.hh"
#include "voro++.hh"

/** Plane position t_k = lo + k * (hi - lo) / N, evaluated in exactly this order. */
inline double slice_position(int k, double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(k) / static_cast<double>(N);
}

/**
 * Fills the profile table by plane cuts: for every stored particle (blocks,
 * then slots) entry 0 is set to 0, the cell is computed and, for k = 1..N, a
 * fresh copy of it is cut by the plane d . r = t_k and its volume stored in
 * entry k. Particles whose cell is empty keep their row.
 *   orientations, lower, upper: read at ID - 1 (unit directions and the
 *     extents of compute_line_segments).
 *   profile: rows of N + 1 doubles, created by the caller; row ID - 1 written.
 * Not checked: every stored ID lies in 1..profile.size() and the other
 * tables are as long.
 */
void compute_volume_function(voro::container_poly& con, const std::vector<point>& orientations,
                             const std::vector<double>& lower, const std::vector<double>& upper,
                             std::vector<std::vector<double>>& profile);

/**
 * Volume of `cell` below the plane direction . r = t, cut on a fresh copy
 * held in `cut`. Either cell kind gives the same bits.
 */
template <class cell_type>
double volume_below(cell_type& cell, cell_type& cut, point direction, double t) {
    cut = cell;
    // plane(x, y, z, s) keeps r . (x, y, z) < s / 2.
    const double s = t + t;
    cut.plane(direction.x, direction.y, direction.z, s);
    return cut.volume();
}

/** Appends one profile line: every entry followed by a space, then "\n". */
void append_profile_row(std::string& out, const double* row);

#endif
