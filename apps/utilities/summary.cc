// feret_summary: summarises the result tables in a data directory and writes
// the data files that scripts/plot draws.
//
//   feret_summary DATA_DIR OUT_DIR
//
// Reads whichever of DATA_DIR/feret_small, DATA_DIR/feret and
// DATA_DIR/volume_function exist. Rows of zeros (empty cells, records left
// out of the tessellation) are counted and skipped. Prints one summary line
// per table and writes into OUT_DIR:
//   widths.dat       bin centre, count in feret, count in feret_small (up to the 98th percentile)
//   extents_<t>.dat  lower, upper (every row, or an even sample of 20000)
//   profile.dat      k/100, mean, 10th and 90th percentile of entry k / entry 100

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int slices = 100;
constexpr int histogram_bins = 60;
constexpr int profile_bins = 2000;  // resolution of the percentiles: 1/2000 of the cell volume
constexpr std::size_t scatter_points = 20000;

struct extent_table {
    std::string name;
    bool present = false;
    std::size_t rows = 0, zero_rows = 0;
    std::vector<double> lower, upper, widths;
};

extent_table read_extents(const std::string& dir, const std::string& name) {
    extent_table t;
    t.name = name;
    std::ifstream in(dir + "/" + name);
    if (!in) return t;
    t.present = true;
    double lo, hi;
    while (in >> lo >> hi) {
        ++t.rows;
        if (lo == 0.0 && hi == 0.0) {
            ++t.zero_rows;
            continue;
        }
        t.lower.push_back(lo);
        t.upper.push_back(hi);
        t.widths.push_back(hi - lo);
    }
    return t;
}

double mean_of(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / v.size();
}

double sd_of(const std::vector<double>& v) {
    if (v.size() < 2) return 0.0;
    const double m = mean_of(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / (v.size() - 1));
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void summarise_extents(const extent_table& t) {
    if (!t.present) return;
    std::printf("%-16s %zu rows, %zu rows of zeros skipped", t.name.c_str(), t.rows, t.zero_rows);
    if (!t.widths.empty()) {
        const auto [mn, mx] = std::minmax_element(t.widths.begin(), t.widths.end());
        std::printf("; width (upper - lower): mean %.6g, sd %.6g, median %.6g, min %.6g, max %.6g", mean_of(t.widths),
                    sd_of(t.widths), median_of(t.widths), *mn, *mx);
    }
    std::printf("\n");
}

void write_scatter(const extent_table& t, const std::string& out_dir) {
    if (!t.present) return;
    std::ofstream out(out_dir + "/extents_" + t.name + ".dat");
    const std::size_t stride = std::max<std::size_t>(1, t.lower.size() / scatter_points);
    for (std::size_t i = 0; i < t.lower.size(); i += stride) out << t.lower[i] << ' ' << t.upper[i] << '\n';
}

// Bins run from the smallest width to the 98th percentile, so that the few
// very wide cells at a free surface do not squeeze the bulk into a few bins;
// wider cells are counted in the file's first line.
void write_histogram(const extent_table& a, const extent_table& b, const std::string& out_dir) {
    std::vector<double> all(a.widths);
    all.insert(all.end(), b.widths.begin(), b.widths.end());
    std::ofstream out(out_dir + "/widths.dat");
    if (all.size() < 2) return;
    std::sort(all.begin(), all.end());
    const double lo = all.front(), hi = all[static_cast<std::size_t>(0.98 * (all.size() - 1))];
    if (!(hi > lo)) return;
    const double h = (hi - lo) / histogram_bins;
    std::vector<long> ca(histogram_bins, 0), cb(histogram_bins, 0);
    long beyond = 0;
    auto count = [&](const std::vector<double>& widths, std::vector<long>& c) {
        for (double w : widths) {
            if (w > hi) ++beyond;
            else ++c[std::min(histogram_bins - 1, static_cast<int>((w - lo) / h))];
        }
    };
    count(a.widths, ca);
    count(b.widths, cb);
    out << "# " << beyond << " widths beyond " << hi << '\n';
    for (int i = 0; i < histogram_bins; ++i) out << lo + (i + 0.5) * h << ' ' << ca[i] << ' ' << cb[i] << '\n';
}

// Profile rows normalised by their last entry: running means and per-entry
// histograms, so that 10^6 rows need no more memory than a few.
void summarise_profile(const std::string& dir, const std::string& out_dir) {
    std::ifstream in(dir + "/volume_function");
    if (!in) return;
    std::vector<double> sum(slices + 1, 0.0);
    std::vector<std::vector<long>> hist(slices + 1, std::vector<long>(profile_bins + 1, 0));
    std::size_t rows = 0, zero_rows = 0, used = 0;
    double volume_sum = 0;
    std::string line;
    std::vector<double> row(slices + 1);
    while (std::getline(in, line)) {
        ++rows;
        std::istringstream fields(line);
        int k = 0;
        while (k <= slices && fields >> row[k]) ++k;
        if (k != slices + 1 || row[slices] <= 0.0) {
            ++zero_rows;
            continue;
        }
        ++used;
        volume_sum += row[slices];
        for (int j = 0; j <= slices; ++j) {
            const double f = row[j] / row[slices];
            sum[j] += f;
            ++hist[j][std::clamp(static_cast<int>(std::lround(f * profile_bins)), 0, profile_bins)];
        }
    }
    std::printf("%-16s %zu rows, %zu rows of zeros skipped; mean cell volume %.6g\n", "volume_function", rows,
                zero_rows, used ? volume_sum / used : 0.0);
    std::ofstream out(out_dir + "/profile.dat");
    auto percentile = [&](const std::vector<long>& h, double p) {
        const double target = p * used;
        long seen = 0;
        for (int b = 0; b <= profile_bins; ++b) {
            seen += h[b];
            if (seen >= target) return static_cast<double>(b) / profile_bins;
        }
        return 1.0;
    };
    if (used == 0) return;
    for (int j = 0; j <= slices; ++j)
        out << static_cast<double>(j) / slices << ' ' << sum[j] / used << ' ' << percentile(hist[j], 0.1) << ' '
            << percentile(hist[j], 0.9) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: feret_summary DATA_DIR OUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1], out_dir = argv[2];
    const extent_table full = read_extents(dir, "feret");
    const extent_table clipped = read_extents(dir, "feret_small");
    if (!full.present && !clipped.present) {
        std::fprintf(stderr, "feret_summary: no result tables in %s\n", dir.c_str());
        return 1;
    }
    summarise_extents(clipped);
    summarise_extents(full);
    summarise_profile(dir, out_dir);
    write_histogram(full, clipped, out_dir);
    write_scatter(full, out_dir);
    write_scatter(clipped, out_dir);
    return 0;
}
