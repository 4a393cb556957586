#ifndef FERET_CELL_GEOMETRY_HH
#define FERET_CELL_GEOMETRY_HH

// Shape measures of a single computed Voro++ cell: Voronoi index, caliper
// widths (mean, smallest, largest), the Minkowski surface tensor W1^{0,2}
// and its anisotropy index.
//
// Every function reads the cell as Voro++ stores it, i.e. with coordinates
// relative to the particle's centre. The cell is taken by non-const
// reference only because Voro++'s own query methods (face_vertices(),
// vertices(), ...) are non-const: they mark edges while walking the faces and
// restore them before returning. Nothing here changes the cell.
//
// All results are deterministic: the cell is walked in the library's vertex
// order and every sum is taken in that fixed order, so the same cell gives
// the same bits on every call.
//
// Degenerate faces. Voro++ may leave faces of (numerically) zero area, e.g.
// when a cutting plane only just clips a corner. A face is treated as
// degenerate when its area is at most 1e-12 * L * (face perimeter), L being
// the largest distance of a cell vertex from the particle's centre; in other
// words when the face is narrower than about 1e-12 L, so that its normal
// cannot be trusted. Degenerate faces
//   - still count in voronoi_index() (it reports faces as the library
//     stores them),
//   - add nothing to minkowski_surface_tensor() (their area is below the
//     threshold above),
//   - give no candidate direction to min_width() (the edge-pair directions
//     still cover their edges),
//   - and an edge that borders a degenerate face adds nothing to
//     mean_width(). Such edges come from vertices that the library has put
//     within its tolerance of each other, so they are themselves of that
//     length and the dropped term is of the same tiny order.

#include <array>

#include "feret/point.hh"
#include "voro++.hh"

namespace feret {

// Number of faces with 3, 4, ..., 10 edges: index[0] counts faces with 3
// edges, ..., index[7] faces with 10 edges. Faces with more than 10 edges are
// not counted.
std::array<int, 8> voronoi_index(voro::voronoicell_base& cell);

// Mean caliper width over all directions (equal, by Cauchy's formula, to the
// width averaged over the unit sphere), computed exactly as
//   sum over edges of length * (pi - interior dihedral angle) / (4 pi).
// Returns 0 for a cell without faces.
double mean_width(voro::voronoicell_base& cell);

// Smallest caliper width over all directions. The minimum of the width of a
// convex polytope is reached either along a face normal or along the common
// perpendicular of two edges, so it is the smallest width along those
// candidate directions; it is exact up to rounding, not sampled.
// Cost: O(E^2 * V) for E edges and V vertices (a typical cell, ~40 edges
// and ~25 vertices, takes ~800 directions times 25 dot products).
// Returns 0 for a cell without vertices.
double min_width(voro::voronoicell_base& cell);

// Largest caliper width, i.e. the largest distance between two vertices.
// Cost: O(V^2).
double max_width(voro::voronoicell_base& cell);

// Surface tensor W1^{0,2} = (1/3) sum over faces of area * n n^T, n being
// the face's outward unit normal, as {xx, yy, zz, xy, xz, yz}.
std::array<double, 6> minkowski_surface_tensor(voro::voronoicell_base& cell);

// Anisotropy index of a symmetric 3x3 tensor given as {xx, yy, zz, xy, xz,
// yz}: its smallest eigenvalue divided by its largest (1 for an isotropic
// tensor). Returns 0 when the largest eigenvalue is not positive, and NaN
// when an entry is not finite.
double anisotropy(const std::array<double, 6>& tensor);

}  // namespace feret

#endif  // FERET_CELL_GEOMETRY_HH
