#ifndef FERET_SUMMARY_HH
#define FERET_SUMMARY_HH

// Aggregates of the cells of a frame, and of a run's frames: what a
// granular physicist reads off a packing's cells (the packing fraction of the
// bulk, its profile along an axis or around a vertical one, the distribution
// of a column and the k-gamma fit of the cell volumes, and how each evolves
// over the frames). No input or output of its own: the command and the
// Python module hand it the cells and format what it gives.
//
// Estimators. A packing fraction is a ratio of sums: the sum of the cells'
// solid (the volume of each cell's sphere inside it, cells.hh) over the sum of their
// volumes, never the mean of the cells' own fractions. The bulk is the
// cells at least bulk_layers network steps from the nearest cell on the
// bounds (boundary_distance, network.hh), empty cells left out. The k of the
// k-gamma distribution of the bulk's volumes (Aste and Di Matteo, Phys. Rev.
// E 77, 021309, 2008) is (<V> - Vmin)^2 / var(V), its minimum volume Vmin
// that of the regular dodecahedron around the sphere, 0.694 d^3 for spheres
// of diameter d (for unequal spheres, its mean over the bulk cells), or one
// given.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "feret/tessellation.hh"

namespace feret {

/** One frame's cells as a summary takes them, by position (ascending ID); every table has a value a cell. */
struct summary_cells {
    long long timestep = 0;
    double box_lo[3] = {0, 0, 0}, box_hi[3] = {0, 0, 0};  ///< the frame's box, for profiles without a range
    std::vector<double> centres;  ///< x, y, z of cell p at 3p .. 3p + 2
    std::vector<double> radius, volume, solid, boundary_distance;
    std::vector<unsigned char> on_bounds;  ///< a face on the box's bounds or a clip plane
    std::vector<std::vector<double>> means;  ///< the columns averaged (summary_options::means), a table each
    std::vector<double> histogram;           ///< the column of the histogram, when there is one
    std::size_t size() const { return volume.size(); }
};

/** How a cell's solid is taken (its `solid` column), for the outputs' headers. */
extern const char* const solid_estimator;

/**
 * A column's values by position, by the column's name (volume, solid,
 * boundary, boundary_distance, and those summary_options::means and
 * histogram name);
 * throws std::logic_error for a column not measured.
 */
using summary_columns = std::function<std::function<double(std::size_t position)>(const std::string& name)>;

struct summary_options;

/**
 * A frame's `n` cells for the summary, by position (ascending ID): the
 * columns the options need from `column`, each cell's centre(p) and radius(p).
 */
summary_cells summary_frame(const summary_options& options, long long timestep, const box& domain, std::size_t n,
                            const summary_columns& column, const std::function<const double*(std::size_t)>& centre,
                            const std::function<double(std::size_t)>& radius);

/** The volume of the regular dodecahedron whose inscribed sphere has radius `r` (about 5.5503 r^3). */
double dodecahedron_volume(double r);

/** What a summary computes besides each frame's row. */
struct summary_options {
    int bulk_layers = 1;           ///< bulk: boundary_distance >= bulk_layers
    bool has_volume_min = false;   ///< the k-gamma's minimum volume given
    double volume_min = 0;
    std::vector<std::string> means;  ///< names of the columns averaged, for the headers
    enum class profile_kind { none, along, radial } profile = profile_kind::none;
    int axis = 2;                  ///< along: 0, 1, 2 for x, y, z
    double axis_x = 0, axis_y = 0;  ///< radial: where the vertical axis stands
    int profile_bins = 0;
    bool has_range = false;        ///< the bins span [range_lo, range_hi]; else the box (along) or the largest circle in it (radial)
    double range_lo = 0, range_hi = 0;
    std::string histogram;         ///< the column, or "" for none
    int histogram_bins = 0;
    bool average = false;          ///< profiles and histograms summed over the frames
};

/** One frame's row of the time series. Means are nan where the bulk is empty. */
struct frame_summary {
    long long timestep = 0;
    long long particles = 0, empty = 0, on_bounds = 0, bulk = 0;
    double phi = 0;            ///< sum of solid / sum of volume over the bulk
    double volume_mean = 0, volume_sd = 0;
    double k = 0, volume_min = 0;  ///< the k-gamma's k and the minimum volume it was taken with
    std::vector<double> means;     ///< of summary_options::means, over the bulk
};

/** Sums over the cells of a bin (or of a frame): the ratio-of-sums estimators read them. */
struct bin_sums {
    long long cells = 0;
    double volume = 0, solid = 0;
    std::vector<double> sums;  ///< of each averaged column
};

/** A profile: bins between `edges` (bins + 1 of them), over one frame or the frames summed. */
struct summary_profile {
    long long timestep = 0;  ///< the frame's; with average, the first frame's
    long long frames = 1;
    std::vector<double> edges;
    std::vector<bin_sums> bins;
};

/** A histogram of a column over the bulk cells, normalised to unit area, with the k-gamma of the volumes. */
struct summary_histogram {
    long long timestep = 0;
    long long frames = 1;
    std::vector<double> edges;
    std::vector<long long> counts;
    long long total = 0;
    /** Of the bulk volumes histogrammed: their mean, k and minimum volume (the k-gamma curve); nan without them. */
    double volume_mean = 0, k = 0, volume_min = 0;
};

/** The k-gamma density at volume v for mean `mean`, shape k and minimum `vmin` (0 below vmin). */
double k_gamma_density(double v, double mean, double k, double vmin);

/**
 * k = (<V> - Vmin)^2 / var(V) of `volumes` (the population variance), nan
 * for fewer than two volumes or none spread.
 */
double k_gamma_k(const std::vector<double>& volumes, double vmin);

/** The aggregates of a run's frames, added in order. */
class summary {
public:
    /** Throws std::invalid_argument for bins below 1, a range with lo >= hi, bulk_layers below 0. */
    explicit summary(summary_options options);

    /** Adds a frame: its row, and its profile and histogram (or adds them to the sums). */
    void add(const summary_cells& cells);

    const summary_options& options() const { return options_; }
    const std::vector<frame_summary>& frames() const { return frames_; }
    /** The frames' profiles (one with average), in order. */
    const std::vector<summary_profile>& profiles() const { return profiles_; }
    /** The frames' histograms (with average, one of every frame's bulk cells together), in order. */
    std::vector<summary_histogram> histograms() const;

private:
    summary_options options_;
    std::vector<frame_summary> frames_;
    std::vector<summary_profile> profiles_;
    std::vector<summary_histogram> histograms_;
    std::vector<double> histogram_values_, histogram_volumes_, histogram_radii_;  // with average: every frame's
};

}  // namespace feret

#endif
