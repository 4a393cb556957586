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
#include <vector>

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

// The eigenvalues of a symmetric 3x3 tensor {xx, yy, zz, xy, xz, yz} in
// ascending order (the ones anisotropy() divides); NaN when an entry is not
// finite.
std::array<double, 3> eigenvalues(const std::array<double, 6>& tensor);

// ---------------------------------------------------------------------------
// Minkowski tensors and structure metrics of the cell as a polytope.
//
// Positions are the library's, relative to the particle's centre. With faces
// F (area A, outward unit normal n), edges E (length L, endpoints a and b,
// alpha the angle between the normals of its two faces) and vertices V
// (position x, kappa = 2 pi less the sum of the face angles at V):
//   w000 = V                 w010 = int x dV          w020 = int x x^T dV
//   w100 = sum A / 3         w110 = sum int_F x dA / 3  w120 = sum int_F x x^T dA / 3
//   w200 = sum L alpha / 6   w210 = sum alpha int_E x dl / 6   w220 = sum alpha int_E x x^T dl / 6
//   w300 = sum kappa / 3     w310 = sum kappa x / 3   w320 = sum kappa x x^T / 3
//   w102 = sum A n n^T / 3 (minkowski_surface_tensor(), bit for bit)
//   w202 = sum L ((alpha + sin alpha) u u^T + (alpha - sin alpha) v v^T) / 12,
//          u the unit sum of the two normals, v = e x u, e along the edge.
// Volume and face integrals are summed over the fan triangles of each face
// (the volume's as the tetrahedra they span with the centre, signed, so the
// centre may lie outside the cell). Degenerate faces (see above) add no area,
// and the edges at them add nothing to the edge terms, as in mean_width();
// every face adds its angles at its vertices, so sum kappa = 4 pi.

/** The parts of minkowski_tensors() to compute: a bit each. */
namespace minkowski_part {
constexpr unsigned volume = 1;        ///< w000, w010, w020
constexpr unsigned faces = 2;         ///< w100, w110, w120, w102
constexpr unsigned edges = 4;         ///< w200, w210, w220, w202
constexpr unsigned vertices = 8;      ///< w300, w310, w320
constexpr unsigned surface = 16;      ///< w102 alone
constexpr unsigned mean_width = 32;   ///< mean_width alone
}  // namespace minkowski_part

/**
 * Vectors as {x, y, z}, tensors as {xx, yy, zz, xy, xz, yz}; mean_width is
 * mean_width()'s, bit for bit (sum L alpha / (4 pi), of the same sum as w200).
 */
struct minkowski_set {
    double w000 = 0, w100 = 0, w200 = 0, w300 = 0;
    std::array<double, 3> w010{}, w110{}, w210{}, w310{};
    std::array<double, 6> w020{}, w120{}, w220{}, w320{}, w102{}, w202{};
    double mean_width = 0;
};

/** The tensors of the `parts` asked for (the others stay 0). */
minkowski_set minkowski_tensors(voro::voronoicell_base& cell, unsigned parts);

/** The largest degree l the structure metrics take. */
constexpr int max_structure_degree = 12;

/**
 * The Minkowski structure metrics of the cell for each degree l of
 * `degrees` (1 .. max_structure_degree): with the faces' areas A_f, their
 * sum A and outward unit normals n_f, q_lm = sum_f (A_f / A) Y_lm(n_f),
 *   q[k] = sqrt(4 pi / (2l + 1) sum_m |q_lm|^2),
 *   w[k] = sum over m1 + m2 + m3 = 0 of (l l l; m1 m2 m3) q_lm1 q_lm2 q_lm3
 *          / (sum_m |q_lm|^2)^(3/2),
 * w[k] being 0 for odd l (where it vanishes: the symbol changes sign when
 * two of its columns are exchanged) and where q[k] is below 1e-10 (where the
 * ratio would be rounding over rounding). Either of
 * q and w may be null. A cell without area gives 0; a degree outside 1 ..
 * max_structure_degree NaN (degrees_fault() in cells.hh tells them).
 */
void structure_metrics(voro::voronoicell_base& cell, const std::vector<int>& degrees, double* q, double* w);

/**
 * minkowski_tensors(cell, parts) and, where q or w is not null,
 * structure_metrics(cell, degrees, q, w), the cell read once.
 */
minkowski_set minkowski_measures(voro::voronoicell_base& cell, unsigned parts, const std::vector<int>& degrees,
                                 double* q, double* w);

/** The Wigner 3j symbol (l l l; m1 m2 m3), 0 <= l <= max_structure_degree; 0 unless m1 + m2 + m3 = 0. */
double wigner_3j(int l, int m1, int m2, int m3);

}  // namespace feret

#endif  // FERET_CELL_GEOMETRY_HH
