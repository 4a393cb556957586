#include "feret/network.hh"

#include <algorithm>
#include <limits>
#include <utility>

namespace feret {

std::vector<double> boundary_distances(const network_cells& cells, const id_gather& gather) {
    const std::size_t n = cells.size;
    constexpr double unreached = std::numeric_limits<double>::infinity();
    std::vector<double> distance(n, unreached);
    // Who names whom: (neighbour ID, position of the cell whose face names
    // it), by neighbour ID, so that the cells a new cell reaches are found
    // by its ID wherever that cell is held.
    std::vector<std::pair<long long, std::size_t>> named_by;
    const std::vector<cell_face>& faces = *cells.faces;
    const std::vector<std::size_t>& start = *cells.face_start;
    std::vector<long long> frontier;
    for (std::size_t p = 0; p < n; ++p) {
        if (cells.empty(p)) {
            distance[p] = 0;
            continue;
        }
        for (std::size_t k = start[p]; k < start[p + 1]; ++k) named_by.emplace_back(cells.neighbour_id(faces[k].neighbour), p);
        if (cells.on_bounds(p)) {
            distance[p] = 0;
            frontier.push_back(cells.ids[p]);
        }
    }
    std::sort(named_by.begin(), named_by.end());
    for (double steps = 1;; ++steps) {
        // Every caller's cells reached in the last round, ascending.
        std::vector<long long> reached = gather ? gather(frontier) : frontier;
        if (reached.empty()) break;
        if (!std::is_sorted(reached.begin(), reached.end())) std::sort(reached.begin(), reached.end());
        frontier.clear();
        auto at = named_by.begin();
        for (long long id : reached) {
            at = std::lower_bound(at, named_by.end(), std::make_pair(id, std::size_t(0)));
            for (; at != named_by.end() && at->first == id; ++at) {
                const std::size_t p = at->second;
                if (distance[p] != unreached) continue;
                distance[p] = steps;
                frontier.push_back(cells.ids[p]);
            }
        }
        std::sort(frontier.begin(), frontier.end());
        frontier.erase(std::unique(frontier.begin(), frontier.end()), frontier.end());
    }
    return distance;
}

}  // namespace feret
