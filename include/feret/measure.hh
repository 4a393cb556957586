#ifndef FERET_MEASURE_HH
#define FERET_MEASURE_HH

// The measurements of the feret command on particles a front end has read:
// check the particles against the box, build their tessellation in
// ascending ID order, run the one measuring kernel on every core and check
// the result. No input or output of its own, so that the command and the
// Python module take exactly the same steps and give the same bits.
//
// Rows are the particles in the order the caller gives them; every table the
// caller passes and every table measure() returns is indexed by row. The
// particles enter the tessellation in ascending ID order whatever the order
// of the rows, so the numbers do not depend on it. Faults (error.hh) name
// the row (0-based) or the input at fault, for the front end to turn into a
// line of its input file or a row number.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "feret/cells.hh"
#include "feret/error.hh"
#include "feret/point.hh"
#include "feret/profile.hh"
#include "feret/tessellation.hh"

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
 * The container's upper bound for a box whose bound `hi` belongs to it, as a
 * dump's bounds hold the atoms on them: the library stores no centre at or
 * above a non-periodic upper bound, and finds a centre's block by scaling
 * its distance from `lo`, which can round a centre just below the bound into
 * no block. Returns std::nextafter(hi, +inf), or the first double after it
 * that lies at least 4 DBL_EPSILON (hi - lo) above hi, so that a centre at
 * hi is stored. Not checked: lo < hi, both finite.
 */
double upper_bound_including(double lo, double hi);

/**
 * The rows by ascending ID: the order a packing stages its particles in and
 * measure_in_order hands its windows out in. Not checked: the IDs lie in
 * 1..INT_MAX, there are fewer than 2^32 rows. Sorted on `threads` workers
 * (0: one per CPU of the process's affinity mask) when there are many rows;
 * the same order on any number.
 */
std::vector<std::uint32_t> rows_by_id(const long long* ids, std::size_t n, int threads = 1);

/** What measure() is to do besides the particles and their directions. */
struct measure_options {
    /**
     * The box the tessellation lives in, as the input states it (tilted or
     * not, see box). Centres on a periodic axis are wrapped into it (any
     * distance away); on the others they must lie in [lo, hi), or in
     * [lo, hi] where upper_inclusive says so (for a tilted box: their scaled
     * coordinate in [0, 1) or [0, 1]).
     */
    box domain;
    /**
     * Per axis: the upper bound belongs to the box, as a dump's bounds hold
     * the atoms on them (the container's bound is then upper_bound_including
     * the stated one). No effect on a periodic axis.
     */
    bool upper_inclusive[3] = {false, false, false};
    /**
     * Cut every cell to clip_region along the axes of clip_axes (its bounds
     * there must lie inside the box; none of them periodic); along the
     * others the region's bounds are not read and the cells not cut.
     */
    bool clip = false;
    box clip_region;
    bool clip_axes[3] = {true, true, true};
    /**
     * Measure the extents along the rows' directions; false: the cells
     * alone, without directions (none are passed; lower and upper read 0,
     * slices must be 0).
     */
    bool extents = true;
    /** Slices of the cut-volume profile; 0 measures the extents only. */
    int slices = 0;
    /** Also say which cells have a face on the box's bounds or on the clip region's. */
    bool boundary = false;
    /** The cell properties beyond extents, volume and boundary to measure (cells.hh); none by default. */
    shape_columns shape;
    /**
     * Also give every cell's faces with other particles (cells.hh), checked:
     * each face is seen alike from both sides (face_area_tolerance).
     */
    bool faces = false;
    /**
     * Null, or shown every non-empty cell as it is computed, on the worker
     * that computes it: (the library's cell, relative to its centre as the
     * tessellation stores it, in the frame of scale exponent
     * packing::frame_exponent(); the centre; its position in ascending ID
     * order; the worker). It may read the cell, not change it.
     */
    computed_cell on_cell;
    /**
     * Keep a copy of the rows' centres and radii (32 bytes a particle) for
     * the particle's own columns x, y, z and radius (cells.hh), which give
     * them as the input does; kept anyway when `shape` holds any of them.
     */
    bool keep_particle_values = false;
    /**
     * Small faces left out of faces, neighbours, index and the network
     * (cells.hh); off by default. With them on, those counts need every
     * cell's faces: measure() and measure_cells() compute the network and
     * decide each face between two particles once for both sides;
     * measure_in_order() refuses them (std::logic_error).
     */
    face_thresholds thresholds;
    /** Workers; 0: one per CPU of the process's affinity mask (in any case no more than worker_count allows). */
    int threads = 0;
    /** Names the program on the progress line, shown on a terminal; null for none. */
    const char* progress_label = nullptr;
};

/**
 * The box the tessellation spans for `options`: the stated one, with an
 * inclusive upper bound moved just above (upper_bound_including) so that a
 * centre on it is stored.
 */
box container_box(const measure_options& options);

/**
 * The checks of measure_options::domain that packing makes first: sides
 * positive, finite and none too thin; a tilted box's tilt factors finite and
 * not laying it flat. Throws argument_error (input::domain).
 */
void check_domain(const box& domain);

/** What packing says of a row whose centre the tessellation places in no block. */
std::string not_held_message();

/**
 * The box rule: the first axis (0, 1, 2) on which `centre` (x, y, z) lies
 * outside the box of `options` (see measure_options::domain) and the axis is
 * not periodic, or -1. Not checked: finiteness.
 */
int axis_outside(const measure_options& options, const double* centre);

/**
 * "the centre lies outside the box along x: x = 1.5 is not in [0, 1)" (or
 * "[0, 1]" for an inclusive bound), for a centre (x, y, z) axis_outside()
 * refuses along `axis`; for a tilted box, its scaled coordinate there.
 */
std::string outside_message(const measure_options& options, int axis, const double* centre);

/**
 * The fault of a radius too large for a box with a periodic axis (one whose
 * square, rounded, would move a radical plane by more than
 * periodic_plane_rounding of the box's longest side), or "" when the radius
 * is fine.
 */
std::string radius_fault(const box& domain, double radius);

/** Per-row results of measure(); rows whose cell is empty read 0 everywhere. */
struct measurements {
    std::vector<double> lower;    ///< lowest projection of the cell's vertices along the row's direction, from its centre
    std::vector<double> upper;    ///< highest projection
    std::vector<double> volume;   ///< the cell's volume
    std::vector<double> profile;  ///< rows of slices + 1 entries, row r at r * (slices + 1); empty when slices is 0
    std::vector<unsigned char> boundary;  ///< with options.boundary: 1 for a cell with a face on the bounds, else 0
    std::vector<double> shape;    ///< with options.shape: rows of shape_width values, row r at r * shape_width
    std::size_t shape_width = 0;  ///< options.shape.width()
    /**
     * With options.faces: the faces of every cell by position (ascending ID,
     * packing::row_by_id), position p's at faces[face_start[p] ..
     * face_start[p + 1]); a face's neighbour is a row.
     */
    std::vector<cell_face> faces;
    std::vector<std::size_t> face_start;
    /** Where a caller has added them (add_boundary_distances): each row's network steps to the bounds (network.hh). */
    std::vector<double> boundary_distance;
    int held = 0;                 ///< particles the tessellation holds (every row)
    int empty = 0;                ///< of them, how many have an empty cell (cut away by neighbours or the clip region)
    int on_bounds = 0;            ///< with options.boundary: how many cells have a face on the bounds
};

/** Measurements of `rows` rows with every table zero, sized for `slices` slices, with `boundary` the boundary column, and shape_width shape values a row. */
measurements zeroed_measurements(std::size_t rows, int slices, bool boundary, std::size_t shape_width = 0);

/**
 * The checked tessellation of a set of particles, built once and measured
 * along any directions, as many times as asked.
 *
 * The constructor takes a copy of what it needs (the caller's arrays may
 * change or go afterwards) and checks, in this order: the options (box with
 * positive, finite sides none thinner than thinnest_side of the longest,
 * clip region inside the box and no periodic axis with clip, slices and
 * threads not negative), every row's ID (positive, within the range of int,
 * not repeated), centre (finite, inside the box by the box rule) and radius
 * (finite, not negative); then it stages the particles in ascending ID
 * order, in the box's scaled frame (scale_exponent), checks that the
 * tessellation holds every row, clips (if asked) and checks that no two
 * particles lie too close together.
 * Throws argument_error, row_error (the first row at fault; two particles at
 * the same centre: the later row, the earlier as other_row) or
 * std::bad_alloc.
 */
class packing {
public:
    /** What of the caller's arrays the constructor no longer reads, as it tells `done_with`. */
    enum class done_reading {
        ids,                ///< the rows' order and the IDs are taken, before the tessellation is built
        centres_and_radii,  ///< the tessellation holds the particles, before the checks that follow
    };
    /**
     * `done_with`, when given, is called at each moment of done_reading, in
     * that order, so that the caller may give those arrays back there.
     */
    packing(const particle_view& particles, const measure_options& options,
            const std::function<void(done_reading)>& done_with = nullptr);
    packing(packing&&) noexcept;
    ~packing();

    /** Rows. */
    std::size_t size() const { return ids_.size(); }
    /** The ID of row `row`. */
    long long id(std::size_t row) const { return ids_[row]; }
    /** Row of the particle with the p-th smallest ID. */
    std::size_t row_by_id(std::size_t p) const { return order_[p]; }
    /** Every row_by_id(p), by p. */
    const std::vector<std::uint32_t>& rows_by_id() const { return order_; }
    /** Particles the tessellation holds (every row). */
    int held() const;
    /** The exponent e of the frame the cells are computed in: coordinates there are 2^e times the input's. */
    int frame_exponent() const;
    const measure_options& options() const { return options_; }

    /**
     * The extents, the volume and, with slices > 0, the cut-volume profile
     * of every row's cell along its unit direction, and the shape values the
     * options ask for, checked: the cell volumes must add up to the volume
     * of the box or the clip region.
     *   unit_directions: one per row, finite and not zero (none with
     *     options().extents false).
     * Throws argument_error (count of directions, negative slices),
     * row_error (the first direction at fault), check_failure or
     * std::bad_alloc.
     */
    measurements measure(const std::vector<point>& unit_directions, int slices) const;

    /**
     * measure(), with the results handed to emit() window by window as they
     * are computed, in ascending ID order (position p shows row
     * row_by_id(p)), instead of returned whole: the same numbers, bit for
     * bit, holding one window of results instead of every row's. The volume
     * check comes after the last window: a caller that has written windows
     * out must drop them when it throws (a staged file does). Returns `held`
     * and `empty`; its tables stay empty.
     */
    measurements measure_in_order(const std::vector<point>& unit_directions, int slices,
                                  const std::function<void(const measured_window&)>& emit) const;

    /**
     * The cells alone, without directions: their volumes, boundary flags,
     * the values of `shape` and, with `faces`, their faces with other
     * particles (checked from both sides), whatever the options ask for.
     * lower and upper read 0. Throws check_failure or std::bad_alloc;
     * argument_error for x, y, z or radius in `shape` when the packing kept
     * no particle values (measure_options::keep_particle_values).
     */
    measurements measure_cells(const shape_columns& shape, bool faces) const;
    /** measure_cells() with `thresholds` instead of the options'. */
    measurements measure_cells(const shape_columns& shape, bool faces, const face_thresholds& thresholds) const;

private:
    // What a pass computes besides the volumes (and the boundary flags of the options).
    struct request {
        bool extents;
        const shape_columns* shape;
        bool faces;
        face_thresholds thresholds;
    };
    void check_directions(const std::vector<point>& unit_directions, int slices) const;
    measurements in_order(const std::vector<point>& unit_directions, int slices, const request& what,
                          const std::function<void(const measured_window&)>& emit) const;
    measurements whole(const std::vector<point>& unit_directions, int slices, const request& what) const;

    measure_options options_;
    std::vector<int> ids_;  // checked to lie in 1..INT_MAX
    // With keep_particle_values (or shape columns of them): x, y, z, radius of row r at 4r .. 4r + 3.
    std::vector<double> particle_values_;
    std::vector<std::uint32_t> order_;
    std::unique_ptr<tessellation> t_;
};

/** packing(particles, options).measure(unit_directions, options.slices). */
measurements measure(const particle_set& particles, const std::vector<point>& unit_directions,
                     const measure_options& options);

/** measure() of particles in the caller's arrays. */
measurements measure(const particle_view& particles, const std::vector<point>& unit_directions,
                     const measure_options& options);

/**
 * The checks packing makes before it builds the tessellation: the options
 * and every row's ID, centre and radius, including repeated IDs. Lets a
 * front end refuse its inputs before any direction is known. Throws
 * argument_error or row_error as packing does; particles too close together
 * are found by packing only.
 */
void check_particles(const particle_view& particles, const measure_options& options);

/**
 * Fills m.boundary_distance, by row, in one process, from measurements of
 * every row of a frame taken with the faces and the boundary flags; `order`
 * holds the rows by ascending ID (packing::rows_by_id), `id_of` a row's ID.
 */
void add_boundary_distances(measurements& m, const std::vector<std::uint32_t>& order,
                            const std::function<long long(std::size_t row)>& id_of);

/** packing(particles, options).measure_in_order(unit_directions, options.slices, emit). */
measurements measure_in_order(const particle_set& particles, const std::vector<point>& unit_directions,
                              const measure_options& options,
                              const std::function<void(const measured_window&)>& emit);

}  // namespace feret

#endif
