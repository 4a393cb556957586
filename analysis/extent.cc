#include "analysis/extent.hh"

#include "analysis/format.hh"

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

census extent_rows(tessellation& t, const std::vector<point>& orientations, std::size_t rows, std::size_t window,
                   const std::function<void(const std::string&)>& write, const char* progress_label) {
    window = std::min(window, std::max<std::size_t>(rows, 1));
    std::vector<extent_worker> state(t.workers());
    std::vector<double> lower(window), upper(window), volume(window);
    census c;
    t.for_each_row_window(
        rows, window,
        [&](const block_view& block, int s, std::size_t row, int w) {
            extent_worker& my = state[w];
            const std::size_t i = row % window;
            if (!block.compute_cell(my.cell, s)) {
                ++my.empty;
                return;
            }
            cell_extent(my.cell, block.centre(s), orientations[row], my.vertex_list, lower[i], upper[i]);
            volume[i] = my.cell.volume();
        },
        [&](std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r) c.volume += volume[r - first];
            write_rows(static_cast<long long>(first), static_cast<long long>(last), t.workers(),
                       [&](std::string& out, long long r) {
                           const std::size_t i = static_cast<std::size_t>(r) - first;
                           append_extent_row(out, lower[i], upper[i]);
                       },
                       write);
            std::fill(lower.begin(), lower.end(), 0.0);
            std::fill(upper.begin(), upper.end(), 0.0);
            std::fill(volume.begin(), volume.end(), 0.0);
        },
        progress_label);
    for (const extent_worker& my : state) c.empty += my.empty;
    return c;
}

}  // namespace feret
