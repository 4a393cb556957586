#include "analysis/extent.hh"

namespace feret {

void compute_line_segments(voro::container_poly& con, const std::vector<point>& orientations,
                           const std::vector<point>& centres, std::vector<double>& lower,
                           std::vector<double>& upper) {
    voro::voronoicell_neighbor c;
    std::vector<double> vertex_list;
    for (int b = 0; b < con.nxyz; ++b) {
        for (int s = 0; s < con.co[b]; ++s) {
            if (!con.compute_cell(c, b, s)) continue;
            const int i = con.id[b][s] - 1;
            cell_extent(c, centres[i], orientations[i], vertex_list, lower[i], upper[i]);
        }
    }
}

namespace {

// Per-worker state, padded apart so that counters do not share a cache line.
struct alignas(64) extent_worker {
    voro::voronoicell cell;
    std::vector<double> vertex_list;
    int empty = 0;
};

}  // namespace

census extent_pass(tessellation& t, const std::vector<point>& orientations, std::vector<double>& lower,
                   std::vector<double>& upper, strategy how, const char* progress_label,
                   std::vector<double>* volumes) {
    if (how == strategy::plain) {
        const census c = census_pass(t);
        compute_line_segments(t.container(), orientations, centres_by_row(t, lower.size()), lower, upper);
        return c;
    }
    std::vector<extent_worker> state(t.workers());
    return cell_pass(
        t, state,
        [&](extent_worker& my, const block_view& block, int s, std::size_t i) {
            cell_extent(my.cell, block.centre(s), orientations[i], my.vertex_list, lower[i], upper[i]);
            const double v = my.cell.volume();
            if (volumes) (*volumes)[i] = v;
            return v;
        },
        progress_label);
}

}  // namespace feret
