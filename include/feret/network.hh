#ifndef FERET_NETWORK_HH
#define FERET_NETWORK_HH

// Values of a cell that depend on the whole neighbour network of its frame,
// not on the cell alone: how many steps through the network a cell lies from
// the nearest cell on the box's bounds (or a clip plane).
//
// The network is the cells' faces with other particles (cells.hh,
// cell_face). A cell is reached from a neighbour when its own faces name
// that neighbour: the faces' self-check lets a vanishing face stand on one
// side only, and reading each cell's own faces alone gives the same network
// however the cells are shared out among callers.

#include <cstddef>
#include <functional>
#include <vector>

#include "feret/cells.hh"

namespace feret {

/**
 * Every caller's IDs of `mine`, joined in the callers' order (ranks in rank
 * order): a distributed run's all-gather. Null: one caller, `mine` itself.
 */
using id_gather = std::function<std::vector<long long>(const std::vector<long long>& mine)>;

/** A caller's cells as boundary_distances() takes them, by position (ascending ID). */
struct network_cells {
    const long long* ids = nullptr;   ///< ascending; the callers' runs of IDs follow one another in their order
    std::size_t size = 0;
    std::function<bool(std::size_t position)> on_bounds;  ///< a face on the box's bounds or a clip plane
    std::function<bool(std::size_t position)> empty;      ///< the cell is empty (in no network)
    const std::vector<cell_face>* faces = nullptr;        ///< position p's at [face_start[p], face_start[p + 1])
    const std::vector<std::size_t>* face_start = nullptr;
    std::function<long long(int neighbour)> neighbour_id;  ///< the ID a face's neighbour stands for
};

/**
 * The number of network steps from each cell to the nearest cell on the
 * bounds (0 for a cell on them, 1 for its neighbours, ...), by position;
 * infinity for a cell no cell on the bounds reaches (a periodic box), 0 for
 * an empty cell, as an empty cell reads in every column. Breadth first, in
 * rounds: each round the callers' new cells are joined by `gather`, so
 * callers that hold a share of a frame each get their cells' distances in
 * the whole frame's network, the same whatever the shares. Collective when
 * `gather` is: every caller calls it the same number of times.
 */
std::vector<double> boundary_distances(const network_cells& cells, const id_gather& gather = nullptr);

}  // namespace feret

#endif
