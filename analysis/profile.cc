/*
 * Fills the cut-volume table on one thread, cutting a copy of each cell once per plane, and
 * formats rows as text.
 */
#include "analysis/profile.hh"

#include "analysis/format.hh"

void compute_volume_function(voro::container_poly& con, const std::vector<point>& orientations,
                             const std::vector<double>& lower, const std::vector<double>& upper,
                             std::vector<std::vector<double>>& profile) {
    voro::voronoicell_neighbor cell;
    // Overwritten by volume_below for each plane, so cell stays whole for the next k.
    voro::voronoicell_neighbor cut;
    for (int b = 0; b < con.nxyz; ++b) {
        for (int q = 0; q < con.co[b]; ++q) {
            const int i = con.id[b][q] - 1;
            std::vector<double>& row = profile[i];
            // Set before the emptiness test, so empty cells get it too.
            row[0] = 0.0;
            if (!con.compute_cell(cell, b, q)) continue;
            for (int k = 1; k <= N; ++k)
                row[k] = volume_below(cell, cut, orientations[i], slice_position(k, lower[i], upper[i]));
        }
    }
}

void append_profile_row(std::string& out, const double* row) {
    for (int k = 0; k <= N; ++k) {
        append_number(out, row[k]);
        out += ' ';
    }
    out += '\n';
}
