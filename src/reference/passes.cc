/*
 * Walks the blocks of a container and the slots in each, computing one cell at a time, to get
 * counts, volumes, extents and plane-cut profiles. Order matters for the profile: the cut
 * positions depend on a cell's lower and upper extent, so compute_line_segments must have filled
 * those tables before the plane cuts read them. Volumes are kept per block and added up at the end
 * in block order.
 */
#include "reference/passes.hh"

#include "feret/extent.hh"

namespace feret {

int empty_cells(voro::container_poly& con) {
    voro::voronoicell c;
    int count = 0;
    for (int b = 0; b < con.nxyz; ++b)
        for (int s = 0; s < con.co[b]; ++s)
            if (!con.compute_cell(c, b, s)) ++count;
    return count;
}

census census_pass(tessellation& t) {
    census result;
    std::vector<double> block_volumes(t.blocks(), 0.0);
    // This cell and result.empty are shared by every call of the lambda below without locking,
    // which is why the walk is given a thread count of 1.
    voro::voronoicell c;
    t.for_each_block(
        [&](const block_view& block, int) {
            double volume = 0.0;
            for (int s = 0; s < block.size(); ++s) {
                // The volume is read only after compute_cell succeeds; on failure c holds no
                // usable cell.
                if (block.compute_cell(c, s)) volume += c.volume();
                else ++result.empty;
            }
            block_volumes[block.index()] = volume;
        },
        nullptr, 1);
    result.volume = sum_in_block_order(block_volumes);
    return result;
}

void compute_line_segments(voro::container_poly& con, const std::vector<point>& orientations,
                           const std::vector<point>& centres, std::vector<double>& lower,
                           std::vector<double>& upper) {
    voro::voronoicell_neighbor c;
    // Scratch space handed to cell_extent for each cell, so its storage can be reused.
    std::vector<double> vertex_list;
    for (int b = 0; b < con.nxyz; ++b) {
        for (int s = 0; s < con.co[b]; ++s) {
            if (!con.compute_cell(c, b, s)) continue;
            // IDs start at 1 and table rows at 0: ID 1 goes to row 0.
            const int i = con.id[b][s] - 1;
            cell_extent(c, centres[i], orientations[i], vertex_list, lower[i], upper[i]);
        }
    }
}

census extent_pass(tessellation& t, const std::vector<point>& orientations, std::vector<double>& lower,
                   std::vector<double>& upper) {
    const census c = census_pass(t);
    // The length of lower sets how many centres are gathered, so lower must have its final size
    // before the call.
    compute_line_segments(t.container(), orientations, centres_by_row(t, lower.size()), lower, upper);
    return c;
}

// ---- Plane cuts.

namespace {

// The plane-cut profile of every stored particle, rows found by row_of(ID).
template <class row_of_id>
void plane_cut_profiles(voro::container_poly& con, const std::vector<point>& orientations,
                        const std::vector<double>& lower, const std::vector<double>& upper, int slices,
                        const row_of_id& row_of) {
    voro::voronoicell_neighbor cell;
    voro::voronoicell_neighbor cut;
    for (int b = 0; b < con.nxyz; ++b) {
        for (int q = 0; q < con.co[b]; ++q) {
            const int i = con.id[b][q] - 1;
            double* row = row_of(i);
            // Written before the cell is computed, so entry 0 becomes 0 even for an empty cell,
            // whose entries from 1 on stay as the caller left them.
            row[0] = 0.0;
            if (!con.compute_cell(cell, b, q)) continue;
            // One computed cell serves all slices: cut takes the copy that is cut, and cell stays
            // whole for the next k.
            for (int k = 1; k <= slices; ++k)
                row[k] = volume_below(cell, cut, orientations[i], slice_position(k, lower[i], upper[i], slices));
        }
    }
}

}  // namespace

void compute_volume_function(voro::container_poly& con, const std::vector<point>& orientations,
                             const std::vector<double>& lower, const std::vector<double>& upper,
                             std::vector<std::vector<double>>& profile) {
    plane_cut_profiles(con, orientations, lower, upper, run_constants::N, [&profile](int i) { return profile[i].data(); });
}

profile_summary profile_pass(tessellation& t, const std::vector<point>& orientations, std::vector<double>& lower,
                             std::vector<double>& upper, std::vector<double>& profile, int slices) {
    // With 4 slices a row is 5 wide: row 2 starts at entry 10 and its top entry is 14.
    const std::size_t width = static_cast<std::size_t>(slices) + 1;
    profile_summary summary;
    compute_line_segments(t.container(), orientations, centres_by_row(t, lower.size()), lower, upper);
    plane_cut_profiles(t.container(), orientations, lower, upper, slices,
                       [&](int i) { return &profile[static_cast<std::size_t>(i) * width]; });
    std::vector<double> block_volumes(t.blocks(), 0.0);
    t.for_each_block(
        [&](const block_view& block, int) {
            double volume = 0.0;
            // Reads the top entries instead of computing the cells again. An empty cell adds 0
            // only because the caller zeroed the table.
            for (int s = 0; s < block.size(); ++s) volume += profile[block.row(s) * width + slices];
            block_volumes[block.index()] = volume;
        },
        nullptr);
    summary.cells.volume = sum_in_block_order(block_volumes);
    return summary;
}

}  // namespace feret
