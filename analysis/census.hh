#ifndef FERET_ANALYSIS_CENSUS_HH
#define FERET_ANALYSIS_CENSUS_HH

// The census of a tessellation: how many cells are empty, and whether the
// cells' volumes add up to the region they tile.

#include <functional>
#include <vector>

#include "analysis/tessellation.hh"
#include "voro++.hh"

namespace feret {

/** What a pass over every cell found besides its tables. */
struct census {
    int empty = 0;        ///< particles held whose cell is empty
    double volume = 0.0;  ///< sum of the cell volumes (block by block, blocks in order)
};

/**
 * Number of particles held by the container whose cell is empty: cut away
 * entirely by neighbouring particles' radical planes, the box or the
 * container's walls. Walks blocks, then slots, on one cell object; changes
 * no particle.
 */
int empty_cells(voro::container_poly& con);

/** The census as its own pass on one thread: empty cells and the sum of the volumes, block by block. */
census census_pass(tessellation& t);

/** Sums per-block volumes in block order, so that the sum does not depend on which worker did which block. */
double sum_in_block_order(const std::vector<double>& block_volumes);

/**
 * Computes every cell of `t` once, on t.workers() workers, and calls
 * measure(state[w], block, slot, row) for each non-empty one, which returns
 * the cell's volume. worker_state has a voro::voronoicell `cell` (the cell
 * computed) and an int `empty` (cells found empty, counted here). Returns
 * the census: empty cells, and the volumes summed block by block in block
 * order, so that the sum does not depend on the number of workers.
 */
template <class worker_state, class measure_cell>
census cell_pass(tessellation& t, std::vector<worker_state>& state, const measure_cell& measure,
                 const char* progress_label) {
    std::vector<double> block_volumes(t.blocks(), 0.0);
    t.for_each_block(
        [&](const block_view& block, int w) {
            worker_state& my = state[w];
            double volume = 0.0;
            for (int s = 0; s < block.size(); ++s) {
                if (!block.compute_cell(my.cell, s)) {
                    ++my.empty;
                    continue;
                }
                volume += measure(my, block, s, block.row(s));
            }
            block_volumes[block.index()] = volume;
        },
        progress_label);
    census c;
    for (const worker_state& my : state) c.empty += my.empty;
    c.volume = sum_in_block_order(block_volumes);
    return c;
}

/**
 * Checks that no two particles lie closer together than separation_limit
 * times the box's longest side: the library cuts cells with an absolute
 * tolerance, and particles that close give cells that overlap or vanish
 * while their volumes may still add up. Throws check_failure naming the two
 * particles (the first pair in block order) by id_of(row), or by their
 * library IDs without it, and their distance. Runs on
 * t.workers() workers; periodic axes measure across the boundary.
 */
void check_separation(tessellation& t, const std::function<long long(std::size_t)>& id_of = nullptr);

/**
 * Checks that the cell volumes add up to the volume of the region they tile
 * (t.tiled_volume()) within volume_sum_tolerance of it, when at least one
 * particle is held. Throws check_failure naming both sums.
 */
void check_volume_sum(tessellation& t, double volume_sum);

}  // namespace feret

#endif
