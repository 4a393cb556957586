#ifndef FERET_ANALYSIS_MEASURE_HH
#define FERET_ANALYSIS_MEASURE_HH

// The measurements of the feret command on particles a front end has read:
// check the particles, build their tessellation, run the extent or profile
// pass on every core and check the result. No input or output of its own, so
// that the command and the Python module take exactly the same steps.
//
// Rows are the particles in the order the caller gives them; every table the
// caller passes and every table measure() returns is indexed by row. Faults
// name the row (0-based) or the argument at fault, for the front end to turn
// into a line of its input file or a row number.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/point.hh"
#include "analysis/profile.hh"
#include "analysis/tessellation.hh"

namespace feret {

/** Particles by row: the user's IDs, centres (x, y, z of row r at 3r .. 3r + 2) and radii. */
struct particle_set {
    std::vector<long long> ids;
    std::vector<double> centres;
    std::vector<double> radii;
};

/**
 * Particles by row in arrays the caller owns (a front end's own buffers, taken
 * without copying): `size` IDs, 3 * size centre coordinates (row r at 3r ..
 * 3r + 2) and `size` radii. The arrays must outlive every call they are
 * passed to.
 */
struct particle_view {
    std::size_t size = 0;
    const long long* ids = nullptr;
    const double* centres = nullptr;
    const double* radii = nullptr;
};

/**
 * A fault of one row of the input. what() reads "row R: MESSAGE", with
 * " (OTHER_LABEL row R2)" after it when an earlier row takes part too (the
 * first row of a repeated ID, the other particle at the same centre);
 * describe() words it with the front end's own name for a row, argument()
 * says which of the row's inputs is at fault.
 */
class row_error : public std::runtime_error {
public:
    static constexpr std::size_t no_row = static_cast<std::size_t>(-1);

    row_error(std::string argument, std::size_t row, std::string message, std::size_t other_row = no_row,
              std::string other_label = "");
    /** The input at fault: a field of the particles ("ids", "centres", "radii") or a parameter ("unit_directions",
        "vectors"), for a front end to name in its own terms. */
    const std::string& argument() const { return argument_; }
    /** The row at fault. */
    std::size_t row() const { return row_; }
    /** An earlier row the fault involves, or no_row. */
    std::size_t other_row() const { return other_row_; }
    /** What is wrong, without any row. */
    const std::string& message() const { return message_; }
    /** "PLACE: MESSAGE" or "PLACE: MESSAGE (LABEL OTHER_PLACE)", with place(row) naming a row, e.g. "line 12". */
    std::string describe(const std::function<std::string(std::size_t)>& place) const;

private:
    std::string argument_;
    std::size_t row_;
    std::size_t other_row_;
    std::string message_;
    std::string other_label_;
};

/**
 * A fault of an argument as a whole. argument() is the name of the
 * measure_options field or parameter at fault ("domain", "clip_region",
 * "slices", "threads", "particles", "unit_directions"); what() reads
 * "ARGUMENT: MESSAGE".
 */
class argument_error : public std::invalid_argument {
public:
    argument_error(std::string argument, std::string message);
    const std::string& argument() const { return argument_; }
    const std::string& message() const { return message_; }

private:
    std::string argument_;
    std::string message_;
};

/**
 * The direction in space of a particle's body axis (x = 0, y = 1, z = 2),
 * given its orientation quaternion w, i, j, k as LAMMPS stores it (the
 * rotation from the body frame into the space frame). The quaternion is
 * first divided by its length sqrt((w*w + i*i) + (j*j + k*k)), evaluated in
 * exactly this order; the result is a column of its rotation matrix, a unit
 * vector to rounding. Throws std::domain_error when the squared length is
 * zero, subnormal, infinite or not a number; std::invalid_argument for a
 * body axis other than 0, 1, 2.
 */
point direction_from_quaternion(double w, double i, double j, double k, int body_axis);

/**
 * Every row's vector (x, y, z of row r at 3r .. 3r + 2) as a unit vector, made
 * exactly as the tools make theirs (unit_direction). Throws row_error naming
 * the first row that has none (squared length zero, subnormal, infinite or
 * not a number; argument "vectors"). Not checked: vectors.size() is a
 * multiple of 3.
 */
std::vector<point> unit_directions(const std::vector<double>& vectors);

/** unit_directions() of `rows` rows at `vectors` (3 * rows values, not checked), for a caller's own array. */
std::vector<point> unit_directions(const double* vectors, std::size_t rows);

/**
 * The first axis (0, 1, 2) on which `centre` (x, y, z) lies outside [lo, hi)
 * of `domain` and the axis is not periodic, or -1: the centres measure()
 * refuses. Not checked: finiteness.
 */
int axis_outside(const box& domain, const double* centre);

/**
 * An upper bound for a box whose bound `hi` belongs to it, as a dump's
 * bounds hold the atoms on them: the library stores no centre at or above a
 * non-periodic upper bound, and finds a centre's block by scaling its
 * distance from `lo`, which can round a centre just below the bound into no
 * block. Returns std::nextafter(hi, +inf), or the first double after it
 * that lies at least 4 DBL_EPSILON (hi - lo) above hi, so that a centre at hi
 * is stored. Not checked: lo < hi, both finite.
 */
double upper_bound_including(double lo, double hi);

/** What measure() is to do besides the particles and their directions. */
struct measure_options {
    /** The box the tessellation lives in; centres on a periodic axis are wrapped into it, on the others they must lie in [lo, hi). */
    box domain;
    /** Cut every cell to clip_region (which must lie inside the box, on no periodic axis). */
    bool clip = false;
    box clip_region;
    /** Slices of the cut-volume profile; 0 measures the extents only. */
    int slices = 0;
    /** Workers; 0: one per CPU of the process's affinity mask (in any case no more than worker_count allows). */
    int threads = 0;
    /** Names the program on the progress line, shown on a terminal; null for none. */
    const char* progress_label = nullptr;
};

/** Per-row results of measure(); rows whose cell is empty read 0 everywhere. */
struct measurements {
    std::vector<double> lower;    ///< lowest projection of the cell's vertices along the row's direction, from its centre
    std::vector<double> upper;    ///< highest projection
    std::vector<double> volume;   ///< the cell's volume
    std::vector<double> profile;  ///< rows of slices + 1 entries, row r at r * (slices + 1); empty when slices is 0
    int held = 0;                 ///< particles the tessellation holds (every row)
    int empty = 0;                ///< of them, how many have an empty cell (cut away by neighbours or the clip region)
};

/**
 * The extents, volume and (with options.slices > 0) cut-volume profile of
 * every particle's radical Voronoi cell along its unit direction, checked.
 *   particles: n rows; IDs must be positive and within the range of int and
 *     not repeat; centres finite and, on every axis that is not periodic, in
 *     [lo, hi) of options.domain; radii finite and not negative.
 *   unit_directions: n rows, each finite and not zero (see unit_directions()).
 * The particles go into tessellation(domain, n, centres, radii) in row order,
 * so that the same rows give the same cells as a particle file does; then
 * clip (if asked), the separation check (particles at the same centre are
 * named by their IDs), the fast extent or profile pass on worker_count(n,
 * options.threads) workers, and the check that the cell volumes add up to
 * the volume of the box or the clip region.
 * Throws argument_error (sizes disagree, more rows than an int holds, a box
 * with a side that is not positive and finite, a clip region not inside the
 * box or a periodic axis with clip, negative slices or threads), row_error
 * (the first row whose ID, centre or radius is at fault, else the first
 * direction; two particles at the same centre: the later row, the earlier as
 * other_row), check_failure (cell volumes that do not add up) or
 * std::bad_alloc.
 */
measurements measure(const particle_set& particles, const std::vector<point>& unit_directions,
                     const measure_options& options);

/** measure() of particles in the caller's arrays: the same steps and the same numbers, without a copy of them. */
measurements measure(const particle_view& particles, const std::vector<point>& unit_directions,
                     const measure_options& options);

/**
 * The checks measure() makes before it builds the tessellation, bar the
 * directions: the options (box, clip region, slices, threads) and every row's
 * ID, centre and radius, including repeated IDs. Lets a front end refuse its
 * inputs before any direction is known. Throws argument_error or row_error
 * as measure() does; particles at the same centre are found by measure() only.
 */
void check_particles(const particle_view& particles, const measure_options& options);

/**
 * measure(), with the results handed to emit() window by window as they are
 * computed, in the order row_at gives (position p shows row row_at(p), a
 * permutation of the rows), instead of returned whole: the same checks
 * before any cell is computed and the same numbers, bit for bit, holding one
 * window of results instead of every row's. The volume check comes after the
 * last window: a caller that has written windows out must drop them when it
 * throws (a staged file does). Returns `held` and `empty`; its tables stay
 * empty.
 */
measurements measure_in_order(const particle_set& particles, const std::vector<point>& unit_directions,
                              const measure_options& options, const std::function<std::size_t(std::size_t)>& row_at,
                              const std::function<void(const measured_window&)>& emit);

}  // namespace feret

#endif
