/*
 * Reduces the cells of each frame to a row of figures and, if asked, to a profile along an axis or
 * radius and a histogram of one column. summary_frame first copies the needed columns into plain
 * arrays; summary::add then works from that copy alone. The row and the histogram use bulk cells,
 * while the profile takes each cell of positive volume within its range. When averaging, frames
 * add into one profile with fixed edges, and histogram values are pooled until histograms() bins
 * them. Figures that cannot be formed are NaN and pass through later steps as NaN.
 */
#include "feret/summary.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/format.hh"

namespace feret {

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The bin of `v` among `bins` equal bins over [lo, hi] (hi in the last), or -1 outside.
long long bin_of(double v, double lo, double hi, int bins) {
    // Written as a negation so that NaN is turned away too, before the cast to an integer. Callers
    // need lo < hi, as the width is a divisor below.
    if (!(v >= lo && v <= hi)) return -1;
    const long long b = static_cast<long long>(std::floor((v - lo) / (hi - lo) * bins));
    // Over [0, 10] with 5 bins, v = 3 gives floor(1.5) = 1, while v = 10 gives 5 and is brought
    // back to bin 4.
    return std::min<long long>(b, bins - 1);
}

std::vector<double> equal_edges(double lo, double hi, int bins) {
    std::vector<double> edges(static_cast<std::size_t>(bins) + 1);
    for (int b = 0; b <= bins; ++b) edges[static_cast<std::size_t>(b)] = lo + (hi - lo) * b / bins;
    // Rounding in the formula could leave the last edge slightly off hi, so it is set exactly.
    edges.back() = hi;
    return edges;
}

// Starts as NaN, which is what an empty set of values returns.
struct moments {
    double mean = not_a_number, variance = not_a_number;
};

// Mean and population variance, two passes in order.
moments moments_of(const std::vector<double>& values) {
    moments m;
    if (values.empty()) return m;
    double sum = 0;
    for (double v : values) sum += v;
    m.mean = sum / static_cast<double>(values.size());
    double squares = 0;
    for (double v : values) squares += (v - m.mean) * (v - m.mean);
    m.variance = squares / static_cast<double>(values.size());
    return m;
}

// The minimum volume of the k-gamma for cells of these radii: the
// dodecahedron around a sphere, averaged over the cells.
double minimum_volume(const std::vector<double>& radii) {
    if (radii.empty()) return not_a_number;
    double sum = 0;
    for (double r : radii) sum += dodecahedron_volume(r);
    return sum / static_cast<double>(radii.size());
}

// Bins the values between their own least and greatest. With no values the edges run from 0 to 1
// and each count stays 0.
summary_histogram histogram_of(const std::vector<double>& values, int bins) {
    summary_histogram h;
    h.counts.assign(static_cast<std::size_t>(bins), 0);
    double lo = 0, hi = 1;
    if (!values.empty()) {
        const auto [least, most] = std::minmax_element(values.begin(), values.end());
        lo = *least;
        hi = *most;
    }
    if (!(lo < hi)) {
        // One value: a bin around it.
        const double half = lo == 0 ? 0.5 : 0.5 * std::fabs(lo);
        // hi is set first because it needs the old lo. Values all equal to 4 give half = 2 and the
        // range [2, 6]; all zeros give [-0.5, 0.5]. Without this the bin width would be zero and
        // bin_of would divide by it.
        hi = lo + half;
        lo -= half;
    }
    h.edges = equal_edges(lo, hi, bins);
    for (double v : values) {
        const long long b = bin_of(v, lo, hi, bins);
        if (b >= 0) ++h.counts[static_cast<std::size_t>(b)];
    }
    h.total = static_cast<long long>(values.size());
    return h;
}

}  // namespace

const char* const solid_estimator =
    "the volume of its sphere inside it (the solid column: exact, overlaps and walls cut off)";

summary_cells summary_frame(const summary_options& s, long long timestep, const box& domain, std::size_t n,
                            const summary_columns& column, const std::function<const double*(std::size_t)>& centre,
                            const std::function<double(std::size_t)>& radius) {
    summary_cells c;
    c.timestep = timestep;
    for (int a = 0; a < 3; ++a) {
        c.box_lo[a] = domain.lo[a];
        c.box_hi[a] = domain.hi[a];
    }
    const std::function<double(std::size_t)> volume = column("volume"), solid = column("solid"),
                                             boundary = column("boundary"), distance = column("boundary_distance");
    std::vector<std::function<double(std::size_t)>> means;
    for (const std::string& name : s.means) means.push_back(column(name));
    // An empty name leaves the function null, which the tests below use to skip the histogram
    // column.
    const std::function<double(std::size_t)> histogram = s.histogram.empty() ? nullptr : column(s.histogram);
    c.centres.resize(3 * n);
    c.radius.resize(n);
    c.volume.resize(n);
    c.solid.resize(n);
    c.boundary_distance.resize(n);
    c.on_bounds.resize(n);
    c.means.assign(means.size(), std::vector<double>(n));
    if (histogram) c.histogram.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        const double* x = centre(p);
        std::copy(x, x + 3, &c.centres[3 * p]);
        c.radius[p] = radius(p);
        c.solid[p] = solid(p);
        c.volume[p] = volume(p);
        c.on_bounds[p] = boundary(p) != 0;
        c.boundary_distance[p] = distance(p);
        for (std::size_t j = 0; j < means.size(); ++j) c.means[j][p] = means[j](p);
        if (histogram) c.histogram[p] = histogram(p);
    }
    return c;
}

// Volume of the regular dodecahedron whose inscribed sphere has radius r. For r = 1 the edge is
// about 0.898 and the volume about 5.55, against 4.19 for the sphere.
double dodecahedron_volume(double r) {
    // Edge a: inradius a / 2 sqrt((25 + 11 sqrt 5) / 10), volume (15 + 7 sqrt 5) / 4 a^3.
    const double root5 = std::sqrt(5.0);
    const double a = 2 * r / std::sqrt((25 + 11 * root5) / 10);
    return (15 + 7 * root5) / 4 * (a * a * a);
}

// A gamma density shifted to start at vmin, with shape k and a scale chosen so that its mean is
// `mean`. It is 0 at or below vmin and for parameters that define no distribution. For k = 1, mean
// = 2, vmin = 1 and v = 2, scale and x are both 1 and the result is exp(-1), about 0.368.
double k_gamma_density(double v, double mean, double k, double vmin) {
    if (!(v > vmin) || !(mean > vmin) || !(k > 0)) return 0;
    const double scale = (mean - vmin) / k;
    const double x = (v - vmin) / scale;
    // Worked in logarithms, because the power of x and the gamma function can each overflow for
    // large k even when their quotient is moderate.
    return std::exp((k - 1) * std::log(x) - x - std::lgamma(k)) / scale;
}

// Matches moments: the shifted gamma has variance (mean - vmin)^2 / k, solved here for k. Volumes
// 2 and 4 with vmin = 1 have mean 3 and variance 1, so k = 4. Fewer than two volumes, or volumes
// without spread, give NaN.
double k_gamma_k(const std::vector<double>& volumes, double vmin) {
    if (volumes.size() < 2) return not_a_number;
    const moments m = moments_of(volumes);
    if (!(m.variance > 0)) return not_a_number;
    return (m.mean - vmin) * (m.mean - vmin) / m.variance;
}

summary::summary(summary_options options) : options_(std::move(options)) {
    using kind = summary_options::profile_kind;
    if (options_.bulk_layers < 0) throw std::invalid_argument("--bulk-layers must not be negative");
    if (options_.profile != kind::none && options_.profile_bins < 1)
        throw std::invalid_argument("--bins must be at least 1");
    if (!options_.histogram.empty() && options_.histogram_bins < 1)
        throw std::invalid_argument("--bins must be at least 1");
    // The negated comparison refuses a NaN bound as well as a reversed or empty range.
    if (options_.has_range && !(options_.range_lo < options_.range_hi))
        throw std::invalid_argument("--range needs LO < HI");
    if (options_.has_range && options_.profile == kind::radial && options_.range_lo < 0)
        throw std::invalid_argument("--range of --radial needs LO >= 0 (a distance from the axis)");
    if (options_.has_volume_min && !(options_.volume_min >= 0))
        throw std::invalid_argument("--volume-min must not be negative");
}

void summary::add(const summary_cells& c) {
    using kind = summary_options::profile_kind;
    const std::size_t n = c.size();
    const std::size_t columns = options_.means.size();
    frame_summary row;
    row.timestep = c.timestep;
    row.particles = static_cast<long long>(n);
    std::vector<double> bulk_volumes, bulk_radii, histogrammed;
    std::vector<double> mean_sums(columns, 0);
    double solid = 0, volume = 0;
    for (std::size_t p = 0; p < n; ++p) {
        // A NaN volume counts as empty too.
        const bool empty = !(c.volume[p] > 0);
        row.empty += empty;
        row.on_bounds += c.on_bounds[p] != 0;
        // The counts of empty cells and of cells on the bounds are taken before this filter, so
        // they cover the whole frame. With bulk_layers = 2, a cell at distance 1 is left out and
        // one at distance 2 is kept.
        if (empty || !(c.boundary_distance[p] >= options_.bulk_layers)) continue;
        ++row.bulk;
        solid += c.solid[p];
        volume += c.volume[p];
        bulk_volumes.push_back(c.volume[p]);
        bulk_radii.push_back(c.radius[p]);
        for (std::size_t j = 0; j < columns; ++j) mean_sums[j] += c.means[j][p];
        if (!options_.histogram.empty()) histogrammed.push_back(c.histogram[p]);
    }
    const moments m = moments_of(bulk_volumes);
    // A ratio of sums, not a mean of ratios: cells with solid 1 in volume 2 and solid 1 in volume
    // 4 give 2 / 6 = 0.333, not 0.375.
    row.phi = row.bulk > 0 ? solid / volume : not_a_number;
    row.volume_mean = m.mean;
    row.volume_sd = std::sqrt(m.variance);
    // Must be settled before k, which is measured from this minimum.
    row.volume_min = options_.has_volume_min ? options_.volume_min : minimum_volume(bulk_radii);
    row.k = k_gamma_k(bulk_volumes, row.volume_min);
    for (std::size_t j = 0; j < columns; ++j)
        row.means.push_back(row.bulk > 0 ? mean_sums[j] / static_cast<double>(row.bulk) : not_a_number);
    frames_.push_back(row);

    if (options_.profile != kind::none) {
        const int bins = options_.profile_bins;
        const bool radial = options_.profile == kind::radial;
        double lo = options_.range_lo, hi = options_.range_hi;
        // Later frames reuse the first frame's edges even if the box has changed, since sums can
        // be added only over the same bins.
        if (!options_.has_range && !profiles_.empty() && options_.average) {
            lo = profiles_[0].edges.front();
            hi = profiles_[0].edges.back();
        } else if (!options_.has_range && radial) {
            // The largest circle around the axis inside the box.
            lo = 0;
            // An axis at x = 3, y = 5 in a box from 0 to 10 both ways gives min(3, 7, 5, 5) = 3.
            // An axis on or outside the box's side gives 0 or less and is refused.
            hi = std::min({options_.axis_x - c.box_lo[0], c.box_hi[0] - options_.axis_x, options_.axis_y - c.box_lo[1],
                           c.box_hi[1] - options_.axis_y});
            if (!(hi > 0))
                throw std::invalid_argument("--radial: the axis at x = " + shortest(options_.axis_x) + ", y = " +
                                            shortest(options_.axis_y) +
                                            " is not inside the box: give --range");
        } else if (!options_.has_range) {
            lo = c.box_lo[options_.axis];
            hi = c.box_hi[options_.axis];
        }
        // Without averaging each frame opens its own profile; with it only the first does, and
        // back() below is then the shared one.
        if (profiles_.empty() || !options_.average) {
            summary_profile fresh;
            fresh.timestep = c.timestep;
            fresh.frames = 0;
            fresh.edges = equal_edges(lo, hi, bins);
            fresh.bins.assign(static_cast<std::size_t>(bins), bin_sums{0, 0, 0, std::vector<double>(columns, 0)});
            profiles_.push_back(std::move(fresh));
        }
        summary_profile& profile = profiles_.back();
        ++profile.frames;
        for (std::size_t p = 0; p < n; ++p) {
            // No bulk test here: cells near the bounds enter the profile although the row above
            // leaves them out.
            if (!(c.volume[p] > 0)) continue;
            const double* x = &c.centres[3 * p];
            const double at = radial ? std::hypot(x[0] - options_.axis_x, x[1] - options_.axis_y) : x[options_.axis];
            const long long b = bin_of(at, lo, hi, bins);
            if (b < 0) continue;
            // Only sums are kept, so frames of an average can simply be added.
            bin_sums& s = profile.bins[static_cast<std::size_t>(b)];
            ++s.cells;
            s.volume += c.volume[p];
            s.solid += c.solid[p];
            for (std::size_t j = 0; j < columns; ++j) s.sums[j] += c.means[j][p];
        }
    }

    if (!options_.histogram.empty()) {
        if (options_.average) {
            // Raw values are pooled because the edges depend on the least and greatest over all
            // frames, known only after the last one. Volumes and radii are pooled alongside for
            // the mean, the minimum volume and k.
            histogram_values_.insert(histogram_values_.end(), histogrammed.begin(), histogrammed.end());
            histogram_volumes_.insert(histogram_volumes_.end(), bulk_volumes.begin(), bulk_volumes.end());
            histogram_radii_.insert(histogram_radii_.end(), bulk_radii.begin(), bulk_radii.end());
            // A placeholder that carries the first timestep and the number of frames; histograms()
            // builds the edges and counts.
            if (histograms_.empty()) histograms_.push_back(summary_histogram{c.timestep, 0, {}, {}, 0, 0, 0, 0});
            ++histograms_.back().frames;
        } else {
            summary_histogram h = histogram_of(histogrammed, options_.histogram_bins);
            h.timestep = c.timestep;
            // The mean, k and minimum describe cell volumes, so they are NaN when another column
            // is binned.
            h.volume_mean = options_.histogram == "volume" ? row.volume_mean : not_a_number;
            h.k = options_.histogram == "volume" ? row.k : not_a_number;
            h.volume_min = options_.histogram == "volume" ? row.volume_min : not_a_number;
            histograms_.push_back(std::move(h));
        }
    }
}

// Without averaging the stored histograms are already complete. With it, each call bins the pooled
// values afresh and leaves the state unchanged, so frames can still be added afterwards.
std::vector<summary_histogram> summary::histograms() const {
    if (!options_.average || histograms_.empty()) return histograms_;
    summary_histogram h = histogram_of(histogram_values_, options_.histogram_bins);
    h.timestep = histograms_[0].timestep;
    h.frames = histograms_[0].frames;
    const bool volumes = options_.histogram == "volume";
    // A given minimum wins over one derived from the radii, as in add, and has to be in place
    // before k is computed from it.
    h.volume_min = !volumes ? not_a_number : options_.has_volume_min ? options_.volume_min : minimum_volume(histogram_radii_);
    h.volume_mean = volumes ? moments_of(histogram_volumes_).mean : not_a_number;
    h.k = volumes ? k_gamma_k(histogram_volumes_, h.volume_min) : not_a_number;
    return {h};
}

}  // namespace feret
