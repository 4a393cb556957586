/*
 * Guards the results of a tessellation: two particles that nearly coincide, or cell volumes that
 * do not add up to the region they tile, raise an exception, while a cell's solid volume outside
 * its bounds is reported as text for the caller to act on. Lengths and volumes are compared in the
 * tessellation's own frame and converted to the input's units just for the message. The tolerances
 * are relative, to the longest domain edge or to a volume, so the checks do not depend on the
 * scale of the input.
 */
#include "feret/census.hh"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/format.hh"
#include "feret/config.hh"
#include "feret/error.hh"

namespace feret {

// Floating-point addition is not associative, so a plain left-to-right sum over the blocks gives
// the same bits however the block volumes came to be computed.
double sum_in_block_order(const std::vector<double>& block_volumes) {
    double sum = 0.0;
    for (double v : block_volumes) sum += v;
    return sum;
}

void check_separation(tessellation& t) {
    t.certify();  // the container final before it is looked at
    voro::container_poly& con = t.container();
    const box& d = t.domain();
    double longest = 0;
    for (int a = 0; a < 3; ++a) longest = std::max(longest, d.hi[a] - d.lo[a]);
    const double limit = separation_limit * longest;
    const int n[3] = {con.nx, con.ny, con.nz};
    const double size[3] = {con.boxx, con.boxy, con.boxz};
    const double origin[3] = {con.ax, con.ay, con.az};
    const double length[3] = {con.bx - con.ax, con.by - con.ay, con.bz - con.az};
    const bool wraps[3] = {con.xperiodic, con.yperiodic, con.zperiodic};

    // For each particle, the blocks its ball of radius `limit` touches (one,
    // nearly always); each pair is looked at from the block with the lower
    // index, or within one block from the lower slot.
    struct pair {
        std::size_t a = 0, b = 0;  // rows
        double distance = 0;
    };
    // Each block writes just its own slot in both vectors, so the outcome does not depend on the
    // order in which blocks are visited.
    std::vector<pair> found(t.blocks());
    std::vector<char> any(t.blocks(), 0);
    t.for_each_block(
        [&](const block_view& block, int) {
            const int b = block.index();
            for (int s = 0; s < block.size() && !any[b]; ++s) {
                const point c = block.centre(s);
                const double q[3] = {c.x, c.y, c.z};
                int lo[3], hi[3];
                for (int a = 0; a < 3; ++a) {
                    lo[a] = static_cast<int>(std::floor((q[a] - limit - origin[a]) / size[a]));
                    hi[a] = static_cast<int>(std::floor((q[a] + limit - origin[a]) / size[a]));
                    // Along a wrapping axis the range may run past the grid and is folded back
                    // below; along a walled axis there is nothing beyond, so it is cut off.
                    if (!wraps[a]) {
                        lo[a] = std::max(lo[a], 0);
                        hi[a] = std::min(hi[a], n[a] - 1);
                    }
                }
                for (int k = lo[2]; k <= hi[2]; ++k)
                    for (int j = lo[1]; j <= hi[1]; ++j)
                        for (int i = lo[0]; i <= hi[0]; ++i) {
                            // C++'s % keeps the sign of the dividend, hence the second step: with
                            // n = 4, i = -1 gives -1, then 3, the last block.
                            const int ii = (i % n[0] + n[0]) % n[0], jj = (j % n[1] + n[1]) % n[1],
                                      kk = (k % n[2] + n[2]) % n[2];
                            const int other = ii + n[0] * (jj + n[1] * kk);
                            if (other < b) continue;
                            // Starting at s + 1 in the particle's own block keeps it from being
                            // compared with itself.
                            for (int s2 = other == b ? s + 1 : 0; s2 < con.co[other]; ++s2) {
                                // A container_poly stores four doubles per particle, x, y, z and
                                // radius.
                                const double* p = con.p[other] + 4 * s2;
                                double dist2 = 0;
                                for (int a = 0; a < 3; ++a) {
                                    double delta_a = p[a] - q[a];
                                    // Takes the nearest periodic image: with length 1, a
                                    // difference of 0.9 becomes -0.1.
                                    if (wraps[a]) delta_a -= length[a] * std::round(delta_a / length[a]);
                                    dist2 += delta_a * delta_a;
                                }
                                if (dist2 <= limit * limit && !any[b]) {
                                    any[b] = 1;
                                    found[b] = {block.row(s), t.row_of(con.id[other][s2]), std::sqrt(dist2)};
                                }
                            }
                        }
            }
        },
        nullptr);
    // Throwing here rather than in the callback makes the reported pair the one from the lowest
    // block index that found any.
    for (int b = 0; b < t.blocks(); ++b) {
        if (!any[b]) continue;
        const pair& p = found[b];
        throw too_close(p.a, p.b, t.input_length(p.distance), t.input_length(limit));
    }
}

void check_volume_sum(tessellation& t, double volume_sum) {
    check_volume_sum(t.tiled_volume(), static_cast<std::size_t>(t.particles()), volume_sum, t.frame_exponent());
}

void check_volume_sum(double expected, std::size_t held, double volume_sum, int scale_exponent) {
    // With no particles there are no cells, and a sum of zero would fail against the region's
    // volume.
    if (held == 0) return;
    // A NaN sum fails this comparison and so goes on to the throw.
    if (std::fabs(volume_sum - expected) <= volume_sum_tolerance * expected) return;
    // Told in the input's units: the frame's scale is a power of two, so the sums are exact there too.
    const auto input_volume = [scale_exponent](double v) { return std::ldexp(v, -3 * scale_exponent); };
    throw check_failure("the cell volumes add up to " + shortest(input_volume(volume_sum)) +
                        " where the region they tile holds " + shortest(input_volume(expected)) +
                        "; the tessellation cannot be trusted");
}

solid_column::solid_column(const shape_columns* columns) {
    if (!columns) return;
    held_ = columns->holds(cell_property::solid) || columns->holds(cell_property::phi_solid);
    // The solid volume wins when both columns are present; ratio_ is set when phi_solid alone is
    // there, telling that at_ points to a fraction and not a volume.
    ratio_ = held_ && !columns->holds(cell_property::solid);
    if (held_) at_ = columns->offset(ratio_ ? cell_property::phi_solid : cell_property::solid);
}

// Returns an empty string when the value is acceptable. The margin allows for rounding at both
// ends, so slightly negative values pass too.
std::string solid_fault(double solid, double volume, long long id) {
    const double margin = solid_tolerance * volume;
    if (std::isfinite(solid) && solid >= -margin && solid <= volume + margin) return "";
    return "the solid in the cell of ID " + std::to_string(id) + " is " + shortest(solid) +
           ", outside the cell's volume [0, " + shortest(volume) + "]; the sphere's part of its cell cannot be trusted";
}

}  // namespace feret
