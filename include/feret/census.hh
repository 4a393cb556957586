#ifndef FERET_CENSUS_HH
#define FERET_CENSUS_HH

// The census of a tessellation: how many cells are empty, and whether the
// cells' volumes add up to the region they tile.

#include <functional>
#include <string>
#include <vector>

#include "feret/cells.hh"
#include "feret/tessellation.hh"
#include "voro++.hh"

namespace feret {

/** What a pass over every cell found besides its tables. */
struct census {
    int empty = 0;        ///< particles held whose cell is empty
    double volume = 0.0;  ///< sum of the cell volumes (block by block, blocks in order)
};

/** Sums per-block volumes in block order, so that the sum does not depend on which worker did which block. */
double sum_in_block_order(const std::vector<double>& block_volumes);

/**
 * Checks that no two particles lie closer together than separation_limit
 * times the box's longest side: the library cuts cells with an absolute
 * tolerance, and particles that close give cells that overlap or vanish
 * while their volumes may still add up. Throws too_close with the table rows
 * of the first pair in block order and their distance, in the input's
 * units. Runs on t.workers() workers; periodic axes measure across the
 * boundary.
 */
void check_separation(tessellation& t);

/**
 * Checks that the cell volumes add up to the volume of the region they tile
 * (t.tiled_volume()) within volume_sum_tolerance of it, when at least one
 * particle is held. Throws check_failure naming both sums, in the input's
 * units.
 */
void check_volume_sum(tessellation& t, double volume_sum);

/**
 * The same check for `held` particles whose cells tile `tiled_volume` (both
 * in the tessellation's frame, scaled by 2^scale_exponent from the input's
 * units); the message gives both sums in the input's units.
 */
void check_volume_sum(double tiled_volume, std::size_t held, double volume_sum, int scale_exponent = 0);

/**
 * The self-check of the solid in a cell (solid.hh): the part of the union of
 * the spheres that lies in the cell, so finite and within [0, volume] (to
 * solid_tolerance of the volume). The text of the fault naming the particle
 * by `id`, "" when the solid passes. Each cell is checked as its row is
 * final, the first fault by position reported, so one process and the ranks
 * find the same.
 */
std::string solid_fault(double solid, double volume, long long id);

/** Where a row of shape values holds the solid in the cell: solid, or phi_solid times the volume. */
class solid_column {
public:
    /** Of `columns` (null: none). */
    explicit solid_column(const shape_columns* columns);
    /** Whether the row holds either. */
    explicit operator bool() const { return held_; }
    /** The solid of a row of shape values `row` of a cell of volume `volume`. */
    double of(const double* row, double volume) const { return ratio_ ? row[at_] * volume : row[at_]; }

private:
    bool held_ = false, ratio_ = false;
    std::size_t at_ = 0;
};

}  // namespace feret

#endif
