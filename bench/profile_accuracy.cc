// profile_accuracy: measures how far the closed-form cut-volume profile lies
// from the plane cuts, and checks that the guarded profile prints exactly as
// the plane cuts do.
//
//   profile_accuracy PARTICLES ORIENTATIONS
//
// Prints the largest |closed form - plane cut| / cell volume over entries
// whose plane passes no vertex closer than the vertex guard and over those
// that do, the share of entries the guarded profile takes from plane cuts,
// and the number of entries whose text differs from the plane cuts' (must be 0).

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/tools/tables.hh"
#include "core/format.hh"
#include "feret/extent.hh"
#include "feret/profile.hh"
#include "feret/tessellation.hh"

using namespace feret;
using run_constants::N;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: profile_accuracy PARTICLES ORIENTATIONS\n");
        return 2;
    }
    particle_file_reader reader;
    tessellation t = tessellation::from_file(argv[1], tools_box(), reader);
    voro::container_poly& con = t.container();
    const std::vector<point> centres = centres_by_row(t, reader.summary().records);
    std::vector<point> orientations;
    read_orientation_table(argv[2], orientations);

    voro::voronoicell cell;
    voro::voronoicell_neighbor reference, cut;
    std::vector<double> vertex_list;
    profile_workspace work;
    profile_counts counts;
    std::vector<double> closed(N + 1), guarded(N + 1);
    double worst_far = 0, worst_near = 0;
    long long far_entries = 0, near_entries = 0, text_mismatches = 0;
    for (int b = 0; b < con.nxyz; ++b)
        for (int s = 0; s < con.co[b]; ++s) {
            if (!con.compute_cell(cell, b, s)) continue;
            con.compute_cell(reference, b, s);
            const int i = con.id[b][s] - 1;
            double lo, hi;
            cell_extent(cell, centres[i], orientations[i], vertex_list, lo, hi);
            const point d = orientations[i];
            closed_form_profile(cell, d, lo, hi, N, closed.data(), work);
            cell_profile(cell, d, lo, hi, N, guarded.data(), work, counts);
            const double volume = cell.volume();
            for (int k = 1; k <= N; ++k) {
                const double t = slice_position(k, lo, hi);
                const double exact = volume_below(reference, cut, d, t);
                double gap = INFINITY;
                for (double h : work.height) gap = std::fmin(gap, std::fabs(h - t));
                const double err = std::fabs(closed[k] - exact) / volume;
                if (gap > vertex_guard) {
                    worst_far = std::fmax(worst_far, err);
                    ++far_entries;
                } else {
                    worst_near = std::fmax(worst_near, err);
                    ++near_entries;
                }
                std::string a, p;
                append_number(a, guarded[k]);
                append_number(p, exact);
                if (a != p) {
                    ++text_mismatches;
                    if (text_mismatches <= 5)
                        std::printf("mismatch: ID %d k %d guarded %s plane cut %s (%.17g vs %.17g)\n", i + 1, k,
                                    a.c_str(), p.c_str(), guarded[k], exact);
                }
            }
        }
    std::printf("rows %lld; entries with no vertex within %g of the plane: %lld, worst |closed - cut| / volume %.3g\n",
                counts.rows, vertex_guard, far_entries, worst_far);
    std::printf("entries with a vertex within %g: %lld, worst %.3g\n", vertex_guard, near_entries, worst_near);
    std::printf("taken from plane cuts: %lld entries (%.4f per row), %lld whole rows\n", counts.cut_entries,
                counts.rows ? static_cast<double>(counts.cut_entries) / counts.rows : 0.0, counts.cut_rows);
    std::printf("text mismatches: %lld\n", text_mismatches);
    return text_mismatches == 0 ? 0 : 1;
}
