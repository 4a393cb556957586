#ifndef FERET_ANALYSIS_CELL_PROFILE_HH
#define FERET_ANALYSIS_CELL_PROFILE_HH

// Cut-volume profile of one cell in closed form, written exactly as the
// plane cuts of compute_volume_function write it.
//
// The volume of the part of a convex cell below the plane d . r = t is a
// piecewise cubic function of t. The cell is split into tetrahedra fanned
// from its lowest vertex; each contributes its volume times the fraction of
// it below t, a product of ratios that each divide a smaller non-negative
// height difference by a larger one. This agrees with the plane cuts to
// rounding, except where the library snaps a vertex within its tolerance
// onto the cutting plane. So an entry is taken from a plane cut instead
//   - when a vertex lies within `vertex_guard` of the plane (snapping), and
//   - when the closed-form value lies within `rounding_guard` (relative to
//     the cell's volume) of a boundary where its six-digit text changes,
// and a plane at or above the top vertex gives the whole cell's volume, as
// the plane cut does when it finds nothing to cut. If the closed form
// disagrees with the library's volume of the whole cell by more than
// `consistency_limit`, the whole row comes from plane cuts.

#include <vector>

#include "analysis/constants.hh"
#include "analysis/point.hh"
#include "voro++.hh"

/** Distance from a vertex to the cutting plane below which the plane cut is used (the library snaps within 5e-12). */
constexpr double vertex_guard = 1e-9;
/** Half-width of the band around a rounding boundary, relative to the cell volume, in which the plane cut is used. */
constexpr double rounding_guard = 1e-12;
/** Largest relative difference between the closed-form and the library's cell volume before the whole row is cut. */
constexpr double consistency_limit = 1e-9;

/** Work space reused from cell to cell, one per thread. */
struct profile_workspace {
    struct tetrahedron {
        double volume;
        int r[4];  // its vertices' places among the distinct heights, ascending
    };
    std::vector<double> height;  // of each vertex along d
    std::vector<int> order;      // vertices by height
    std::vector<int> rank;       // each vertex's place in level
    std::vector<double> level;   // the distinct heights, ascending
    std::vector<int> slot_offset;
    std::vector<char> visited;
    std::vector<int> face;
    std::vector<tetrahedron> tetrahedra;
    std::vector<double> t;
    std::vector<double> coefficients;  // the cubic of each interval between levels
    std::vector<double> whole;         // volume of the tetrahedra that end at each level
    voro::voronoicell cut;
};

/** How a row was made, for statistics. */
struct profile_counts {
    long long rows = 0;           ///< rows computed
    long long cut_entries = 0;    ///< entries taken from a plane cut
    long long cut_rows = 0;       ///< rows taken entirely from plane cuts
};

/**
 * Entries 0..N of the profile of `cell` (relative to its particle's centre)
 * along the unit direction `d` between the extents lo and hi, as
 * compute_volume_function computes them: entry 0 is 0, entry k the volume
 * below t_k = slice_position(k, lo, hi). `row` has N + 1 entries.
 */
void cell_profile(voro::voronoicell& cell, point d, double lo, double hi, double* row, profile_workspace& work,
                  profile_counts& counts);

/** The closed-form volume below each t_k alone, without any plane cut (for measuring its accuracy). */
void closed_form_profile(voro::voronoicell& cell, point d, double lo, double hi, double* row, profile_workspace& work);

#endif
