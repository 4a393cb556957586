#include "analysis/extent.hh"

#include "analysis/format.hh"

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

void append_extent_row(std::string& out, double lower, double upper) {
    append_number(out, lower);
    out += ' ';
    append_number(out, upper);
    out += '\n';
}
