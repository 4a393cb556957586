#ifndef FERET_REFERENCE_PASSES_HH
#define FERET_REFERENCE_PASSES_HH

// The plain passes: every cell computed in the straightforward way, on one
// thread, tables filled whole and the profile by a plane cut for every
// slice. The tests and the benchmarks compare the fast kernels with them,
// and the tools' plain versions run on them; nothing in the programs uses
// them.

#include <vector>

#include "feret/census.hh"
#include "feret/point.hh"
#include "feret/profile.hh"
#include "feret/tessellation.hh"
#include "voro++.hh"

namespace feret {

/**
 * Number of particles held by the container whose cell is empty: cut away
 * entirely by neighbouring particles' radical planes, the box or the
 * container's walls. Walks blocks, then slots, on one cell object; changes
 * no particle.
 */
int empty_cells(voro::container_poly& con);

/** The census as its own pass on one thread: empty cells and the sum of the volumes, block by block. */
census census_pass(tessellation& t);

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

/**
 * Fills the profile table by plane cuts: for every stored particle (blocks,
 * then slots) entry 0 is set to 0, the cell is computed and, for k = 1..N, a
 * fresh copy of it is cut at t_k and its volume stored in entry k. Particles
 * whose cell is empty keep their row.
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
 * The reference profile pass, on one thread: compute_line_segments, then
 * plane cuts for every entry, for a tessellation opened from a particle file
 * (rows ID - 1).
 *   orientations: unit directions by table row.
 *   lower, upper: sized by the caller; the row of every non-empty cell written.
 *   profile: rows of slices + 1 doubles one after another, row r at
 *     r * (slices + 1), sized by the caller and zero; rows of empty cells stay so.
 * The census volume is the sum of the top entries (the plane cut at the top
 * of each cell), block by block.
 * Not checked: every row of `t` lies within the tables; slices >= 1.
 */
profile_summary profile_pass(tessellation& t, const std::vector<point>& orientations, std::vector<double>& lower,
                             std::vector<double>& upper, std::vector<double>& profile, int slices);

}  // namespace feret

#endif
