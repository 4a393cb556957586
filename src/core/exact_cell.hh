#ifndef FERET_CORE_EXACT_CELL_HH
#define FERET_CORE_EXACT_CELL_HH

// Cells the library computed wrongly, found and computed again exactly.
//
// The library cuts a cell plane by plane with fixed absolute tolerances. Near
// a tie between planes (a vertex where more than four cells nearly meet, as
// in a lattice moved by 1e-10 to 1e-7) a cut can leave the cell in a state
// where its next cut finds no vertex beyond a plane that has some (the search
// for one walks uphill along the edges and stops on a zero-length edge), and
// skips that plane: the cell keeps a piece that belongs to its neighbour.
//
// Every tie the library was seen to get wrong is a lattice's, and a
// lattice's cell is symmetric: a cell where one of its first vertices lies as
// far from the centre as another (twin_vertex_distance) is looked at, the
// others kept as they are (one pass over the vertices). Such a cell with an
// edge shorter than tie_edge and tie_edge_ratio of its reach (the sign of a
// tie: the library's cells near one keep edges of about the distance of the
// centres from the tie, and a zero-length edge where a cut went wrong) is
// computed again; one without is computed again when it has a vertex beyond
// a plane that can cut it (by cell_check_tolerance: a skipped cut where the
// library merged vertices into one of more edges, or where a tie between
// planes of farther particles was in its intermediate cell, which its final
// cell no longer shows). A cell is computed again from
// the regular triangulation of the particles (and periodic
// images) that can cut it, with the cell's own particle mirrored in the
// box's bounds (a tilted box's faces) and the clip planes (the radical plane of a particle and its
// mirror is the wall): exact predicates, exact constructions, each vertex
// rounded once. The exact cell replaces the library's where it has an edge
// shorter than exact_tie_edge itself (but not of length zero: an exact tie), or
// where the library's cell has another number of faces than the exact
// cell's faces that do not vanish, or another volume (to same_cell_volume);
// elsewhere the library's cell is kept, bit for bit. So a face that vanishes
// at a tie is on both sides or on neither, and a cell near a tie does not
// depend on particles that do not cut it (the library's does: a plane within
// its tolerance of a vertex may change it, and a rank does not hold them all). The exact
// cell depends only on the particles around it, not on the worker or rank
// that computes it: the sites are taken in the order of their IDs and
// images, the vertices in the order of their tetrahedra's sites.

#include "feret/tessellation.hh"
#include "voro++.hh"

namespace feret {
namespace detail {

/** Whether the library's cell shows a sign of a tie: twin vertices and a short edge. */
bool near_a_tie(const voro::voronoicell_base& cell);

/**
 * The exact cell of the particle in `slot` of `block` into `cell`,
 * whatever the library's; false when it is empty, or when the particles
 * around it do not close it (then `cell` is left as it was). For tests.
 */
bool exact_cell(voro::voronoicell& cell, voro::container_poly& con, int block, int slot,
                const std::vector<bounding_plane>& walls);
bool exact_cell(voro::voronoicell_neighbor& cell, voro::container_poly& con, int block, int slot,
                const std::vector<bounding_plane>& walls);

}  // namespace detail
}  // namespace feret

#endif
