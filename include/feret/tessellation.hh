#ifndef FERET_TESSELLATION_HH
#define FERET_TESSELLATION_HH

// The radical Voronoi tessellation of a packing: the Voro++ container that
// holds the particles, the box it lives in, optional clipping planes, and the
// per-worker state that lets every core compute cells at once.
//
// Two ways in, one staging path: a particle file read with the library's
// import format, as the tools open one, or arrays of centres and radii.
// Either way the particles are put into the container in a given order
// (file order, through a staging container; for arrays, straight from them
// in the caller's staging order, ascending ID for the feret command and the
// Python module), the block grid is the library's choice (guess_optimal),
// and the library's own put() places each particle, into blocks sized for
// exactly the particles they get; so the same particles in the same order
// give the same cells, bit for bit, whichever way they came in, and the
// cells of the library's own container.
// Each block visits its particles in the order staged, and that order shapes
// every cell's floating-point history: a canonical order makes the cells
// independent of the order of the input's rows.
//
// A tilted box (box::tilted) is not a shape the library's container takes:
// its tessellation is built in an axis-aligned, bounded container that holds
// the box and a halo around it, with the periodic images of the particles
// that fall into the halo (library IDs after the rows', block_view::image),
// and the box's faces across every axis that is not periodic as walls. A
// cell is exact when every particle within its reach is held (the
// certificate of docs/design.md): before the first pass computes a cell,
// every row's reach is bounded (from where the particles lie, or from its
// cell, computed once) and the halo deepened until it holds every cell's
// reach, so the passes see the cells of the tilted periodic packing and
// need not know that the box is tilted.
//
// Arrays may be measured in a scaled frame: every coordinate and radius
// times 2^e (exact), chosen from the box so that the library's absolute
// tolerances mean the same in any unit; lengths and volumes are scaled back
// exactly by the passes.

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "feret/point.hh"
#include "voro++.hh"

namespace feret {

/** Runs job(chunk, worker) for chunk = 0..chunks-1 on some workers and returns when every chunk is done. */
using on_workers_function = std::function<void(long long chunks, const std::function<void(long long, int)>& job)>;

/**
 * A box and which of its axes are periodic: axis-aligned, or tilted
 * (triclinic) as the engines define one. lo and hi are the box's own bounds
 * (for a tilted box not the bounding box a dump writes, see
 * dump_frame::own_bounds); with lx = hi[0] - lo[0] and so on, the box is the
 * parallelepiped at lo spanned by the edge vectors
 *   a = (lx, 0, 0),  b = (xy, ly, 0),  c = (xz, yz, lz),
 * where tilt = {xy, xz, yz}; all zero (the default) is the axis-aligned box
 * [lo, hi]. A point's scaled (fractional) coordinates s are those of
 * lo + s0 a + s1 b + s2 c; the box holds s in [0, 1) on each axis. Axis k is
 * periodic along its edge vector: a packing repeats by a, b and c where
 * periodic[0], [1], [2] say so, and an axis that is not periodic is bounded
 * by the box's two faces across that edge vector (tilted planes for a
 * tilted box). A tilt and the tilt less a whole period of a periodic axis
 * (xy - k lx with x periodic, and so on) describe the same packing
 * (reduced_tilt).
 */
struct box {
    double lo[3] = {0, 0, 0};
    double hi[3] = {0, 0, 0};
    bool periodic[3] = {false, false, false};
    /** Tilt factors xy, xz, yz; zero for an axis-aligned box. */
    double tilt[3] = {0, 0, 0};
    /** Whether any tilt factor is not zero. */
    bool tilted() const { return tilt[0] != 0 || tilt[1] != 0 || tilt[2] != 0; }
    /** The volume: the product of the side lengths lx ly lz (a tilted box's too). */
    double volume() const;
};

/**
 * `b` with its tilts brought into [-L/2, L/2] by whole periods where the
 * axis of the period is periodic: yz by ly (y periodic, xz changing by the
 * same multiple of xy), then xz and xy by lx (x periodic). The same packing,
 * the same cells; the tilts of an axis that is not periodic stay as they
 * are. An axis-aligned box is returned as it is.
 */
box reduced_tilt(const box& b);

/**
 * The scaled coordinates s (s[k] along edge vector k) of `centre` in the
 * tilted or axis-aligned box `b`: centre = lo + s0 a + s1 b + s2 c.
 */
void scaled_coordinates(const box& b, const double* centre, double* s);

/**
 * The distance between the two faces of `b` across edge vector `axis`
 * (the box's height along it: lx ly lz / the area of the other two edges'
 * face).
 */
double face_distance(const box& b, int axis);

/** The tools' tessellation box: [-delta, 1 + delta] on every axis, bounds formed in single precision, no axis periodic. */
box tools_box();

/** The unit cube [0, 1]^3 that feret_clip cuts every cell to. */
box unit_cube();

/**
 * Which library IDs stand for images of the particles of table rows (a
 * tilted periodic box's, see tessellation): IDs from `first` on, ID first + k
 * an image of row rows[k]. No images: first is the largest int.
 */
struct image_ids {
    int first = INT_MAX;
    const std::uint32_t* rows = nullptr;
};

struct bounding_plane;

namespace detail {
/**
 * The library's cell of the particle in `slot` of `block`, computed into
 * `cell`, as it stands when it shows no sign of a tie between planes or
 * lies within every plane that can cut it; else computed again exactly
 * (src/core/exact_cell.hh). False when the exact cell is empty.
 */
bool settle_cell(voro::voronoicell& cell, voro::container_poly& con, int block, int slot,
                 const std::vector<bounding_plane>& walls);
bool settle_cell(voro::voronoicell_neighbor& cell, voro::container_poly& con, int block, int slot,
                 const std::vector<bounding_plane>& walls);
/** The same for a cell the library found empty: true (the exact cell in `cell`) when it is not. */
bool settle_empty_cell(voro::voronoicell& cell, voro::container_poly& con, int block, int slot,
                       const std::vector<bounding_plane>& walls);
bool settle_empty_cell(voro::voronoicell_neighbor& cell, voro::container_poly& con, int block, int slot,
                       const std::vector<bounding_plane>& walls);
}  // namespace detail

/** One particle block of the container, as a pass sees it; slots 0..size()-1. */
class block_view {
public:
    /**
     * With `walls`, the planes that bound the cells, every cell computed is
     * settled (detail::settle_cell); `images` says which IDs are images.
     */
    block_view(voro::container_poly& con, int block, int id_base, const std::vector<bounding_plane>* walls = nullptr,
               image_ids images = {})
        : con_(&con), b_(block), base_(id_base), walls_(walls), images_(images) {}
    /** Index of the block in the container's grid. */
    int index() const { return b_; }
    /** Number of particles stored in the block (images among them). */
    int size() const { return con_->co[b_]; }
    /** The library ID of the particle in `slot`. */
    int id(int slot) const { return con_->id[b_][slot]; }
    /** Whether the particle in `slot` is an image of another (its cell is no table row's). */
    bool image(int slot) const { return con_->id[b_][slot] >= images_.first; }
    /** The table row of the particle in `slot` (of the particle it is an image of): its ID less the tessellation's ID base. */
    std::size_t row(int slot) const {
        const int id = con_->id[b_][slot];
        return id >= images_.first ? images_.rows[id - images_.first] : static_cast<std::size_t>(id - base_);
    }
    /** Where the particle in `slot` stands among the particles stored: its ID less the ID base (images after the rows). */
    std::size_t stored_index(int slot) const { return static_cast<std::size_t>(con_->id[b_][slot] - base_); }
    /** The centre the container stores for the particle in `slot` (the one its cell is computed around). */
    point centre(int slot) const {
        const double* p = con_->p[b_] + 4 * slot;
        return point{p[0], p[1], p[2]};
    }
    /** The radius the container stores for the particle in `slot`. */
    double radius(int slot) const { return con_->p[b_][4 * slot + 3]; }
    /** Computes the cell of the particle in `slot`, relative to its centre; false when it is empty. */
    template <class cell_type>
    bool compute_cell(cell_type& cell, int slot) const {
        if (!con_->compute_cell(cell, b_, slot)) return walls_ && detail::settle_empty_cell(cell, *con_, b_, slot, *walls_);
        return !walls_ || detail::settle_cell(cell, *con_, b_, slot, *walls_);
    }

private:
    voro::container_poly* con_;
    int b_;
    int base_;
    const std::vector<bounding_plane>* walls_;
    image_ids images_;
};

/** A record of a particle file: its ID, centre and radius. */
struct particle_record {
    int id;
    double x, y, z, radius;
};

/**
 * Receives a particle file's bytes as the tessellation reads them, once:
 * opened(0) or opened(errno), then feed() piece by piece, then finish(), or
 * read_failed(errno) when a read error ends the file early. A listener
 * that takes_records() may instead get the file's first records already
 * read, by records(), in file order and before any byte: those made of
 * plain tokens, which every reader of the format reads alike (see
 * core/record_scan.hh), read on several workers; the bytes fed after them
 * begin with the record that follows.
 */
class byte_listener {
public:
    virtual ~byte_listener() = default;
    virtual void opened(int open_errno) = 0;
    virtual void feed(const char* data, std::size_t size) = 0;
    virtual void finish() = 0;
    virtual void read_failed(int err) = 0;
    virtual bool takes_records() const { return false; }
    virtual void records(const particle_record* /*records*/, std::size_t /*count*/) {}
};

/**
 * The exponent e of the power of two 2^e by which coordinates in `domain`
 * are measured: the power of four that brings the box's longest side into
 * [1, 4), so that boxes of sides 1 to 4 (the tools' box among them) are
 * measured as they are. 0 for a box with a side that is not finite and
 * positive.
 */
int scale_exponent(const box& domain);

namespace detail {
class staging;
}

/**
 * A plane that bounds cells, in the tessellation's frame: coordinate
 * `axis` (0, 1, 2) equal to `at`, or with `axis` -1 the points p with
 * normal . p = at (a tilted box's face, normal a unit vector; on a
 * coordinate plane normal is its axis's unit vector too). The cells lie
 * above it when `upper` is false (a lower bound), below it when true (for a
 * plane of axis -1: on the side normal points away from). `id` is the
 * library's ID of the faces it makes (-1 ... -6 for the container's bounds,
 * clip_wall_id for a clip plane).
 */
struct bounding_plane {
    int axis;
    double at;
    bool upper = false;
    int id = 0;
    double normal[3] = {0, 0, 0};
};

/**
 * How a tessellation holds the whole of a packing: the box its container
 * spans and where it stores each centre and the periodic images it holds
 * of it, so that a part of the packing can be laid out as the whole of it
 * is (tessellation's part constructor, distributed.hh). An axis-aligned box
 * is its own container (periodic axes wrap there) and holds no images. A
 * tilted box is held in a bounded container over the box and a halo of
 * depth halo() around it, with the images of every centre that fall into
 * the halo; the halo is deepened until it holds the reach of every cell
 * (exact_for, deepen: the certificate of docs/design.md).
 */
class packing_layout {
public:
    packing_layout() = default;
    /**
     * The first layout of `count` particles, the largest of radius `largest`
     * (in the scaled frame), in `domain` (the input's frame) measured with
     * scale exponent e: for a tilted box a halo of three mean spacings and
     * two of the largest radii, enough for the cells of a packing.
     */
    packing_layout(const box& domain, int e, std::size_t count, double largest);
    /** The box in the scaled frame, its tilts reduced (reduced_tilt). */
    const box& domain() const { return domain_; }
    /** The box as given (the input's frame). */
    const box& input_domain() const { return input_; }
    /** The scale exponent. */
    int exponent() const { return e_; }
    /** The box the container spans, in the scaled frame. */
    const box& region() const { return region_; }
    /** Whether the container holds images of the particles (and its halo must hold every cell's reach). */
    bool holds_images() const { return domain_.tilted(); }
    /** The depth of the halo (0 without images). */
    double halo() const { return halo_; }
    /**
     * `centre` (the input's frame) as the container stores it, into
     * `staged`: wrapped along the periodic axes (by edge vectors) and scaled.
     * False when the container leaves it out (outside a bounded axis).
     */
    bool stage(const double* centre, double* staged) const;
    /**
     * Calls visit(shift, at) for each image of the staged centre `staged`
     * that the container holds, in the order it puts them (shifts, in edge
     * vectors, in z, y, x order): `at` is where the image is stored.
     */
    template <class visit_type>
    void for_each_image(const double* staged, const visit_type& visit) const {
        if (!holds_images()) return;
        double f[3];
        scaled_coordinates(domain_, staged, f);
        int from[3], to[3];
        for (int k = 0; k < 3; ++k) {
            from[k] = domain_.periodic[k] ? static_cast<int>(std::ceil(-depth_[k] - f[k])) : 0;
            to[k] = domain_.periodic[k] ? static_cast<int>(std::floor(1 + depth_[k] - f[k])) : 0;
        }
        std::int32_t n[3];
        double at[3];
        for (n[2] = from[2]; n[2] <= to[2]; ++n[2])
            for (n[1] = from[1]; n[1] <= to[1]; ++n[1])
                for (n[0] = from[0]; n[0] <= to[0]; ++n[0])
                    if (n[0] != 0 || n[1] != 0 || n[2] != 0) {
                        image_at(staged, n, at);
                        visit(static_cast<const std::int32_t*>(n), static_cast<const double*>(at));
                    }
    }
    /** Where the image of the staged centre `staged` by `shift` edge vectors is stored. */
    void image_at(const double* staged, const std::int32_t* shift, double* at) const;
    /** Whether cells whose largest reach (cell_reach) is `reach` are exact in this layout. */
    bool exact_for(double reach) const { return !holds_images() || reach < halo_; }
    /** The halo deepened for cells whose largest reach is `reach`: 1.25 times that. */
    void deepen(double reach);
    /**
     * Throws argument_error (input::centres) when `images` images, their IDs
     * from `first_id` on, are more than a tessellation can number (the
     * message counts `particles`).
     */
    void check_count(std::size_t first_id, std::size_t particles, double images) const;

private:
    void span_halo();

    box input_;
    box reduced_;  // input_ with its tilts reduced
    box domain_;
    box region_;
    int e_ = 0;
    double halo_ = 0;
    double depth_[3] = {0, 0, 0};  // the halo's depth in scaled coordinates, on each axis
};

/**
 * How far from its centre a particle of radius `largest` may lie and still
 * cut `cell`, the cell of a particle of radius `radius` as computed: its
 * largest vertex distance R plus sqrt(R^2 + largest^2 - radius^2).
 */
double cell_reach(const voro::voronoicell_base& cell, double radius, double largest);

class tessellation {
public:
    /**
     * Opens a particle file as both tools do: the library imports it over
     * `domain` (records "ID x y z radius"; centres outside a non-periodic
     * axis left out) while `reader` reads the very same bytes, once, so that
     * any readable file works (pipes and FIFOs too) and the reader's tables
     * come from the same reading as the container. A file that cannot be
     * opened or is not made of whole records ends the process through the
     * library's "voro++: " message, exit status 1. Throws input_error for a
     * directory or a read error. Table rows are ID - 1.
     */
    static tessellation from_file(const std::string& path, const box& domain, byte_listener& reader);

    /**
     * The particles of `count` rows: centres[3 * r .. 3 * r + 2] and
     * radii[r] for row r, staged in the order of `order` (rows, each once;
     * row order without it). The library's ID of row r is r (table rows are
     * the input rows); centres outside a non-periodic axis are left out;
     * centres more than one box length beyond a periodic axis's bounds are
     * first brought back by the exact remainder, the others are wrapped by
     * the library. With `scale_exponent` e, every coordinate and radius is
     * staged times 2^e, and the box and clip region with them.
     * Throws argument_error (input::centres) when more particles would fall
     * into one block than the library can hold (2^24).
     * With `grid` (nx, ny, nz), the container has that block grid instead of
     * the one block_grid() picks for `count` particles: a part of a larger
     * packing laid out as the whole of it is (distributed.hh).
     * With `workers` above 1, the container is filled on that many threads
     * (blocks in ranges, each range's particles put in the staging order):
     * the same container, bit for bit, for 4 bytes a row more while it is
     * filled.
     * Not checked: finiteness, count within the range of int, the order.
     */
    tessellation(const box& domain, std::size_t count, const double* centres, const double* radii,
                 const std::uint32_t* order = nullptr, int scale_exponent = 0, const int* grid = nullptr,
                 int workers = 1);

    /** Particle k of a staging order: its table row (the library's ID), centre and radius. */
    struct staged_particle {
        std::size_t row;
        point centre;
        double radius;
    };
    /**
     * The same, staging particle(k) k-th for k in [0, count) (each asked for
     * twice, in order): for particles that stand in records of the caller's,
     * read where they are instead of copied into arrays first.
     */
    tessellation(const box& domain, std::size_t count, const std::function<staged_particle(std::size_t)>& particle,
                 int scale_exponent = 0, const int* grid = nullptr);

    /** Particle k of a part of a packing: a row's, or (`image` not null) its image by `image` edge vectors. */
    struct held_particle {
        std::size_t row;     ///< the table row it stands for (an image's: a row of its own in the caller's table)
        point centre;        ///< the input's frame (an image's: its particle's)
        double radius;
        const std::int32_t* image = nullptr;
    };
    /**
     * A part of a packing laid out as the whole of it is (distributed.hh):
     * the container `layout` spans, with block grid `grid`, holding the
     * particles particle(k) gives for k in [0, count) in that order (each
     * asked for twice): a row's particle stored as the layout stages it
     * (left out when it does not), an image where the layout puts it, all
     * images after every row's particle. A row's library ID is its table
     * row, the images' follow the largest. The caller certifies the halo
     * for the whole packing (packing_layout::exact_for).
     */
    tessellation(const packing_layout& layout, std::size_t count,
                 const std::function<held_particle(std::size_t)>& particle, const int* grid);

    ~tessellation();
    tessellation(tessellation&&) noexcept;
    tessellation& operator=(tessellation&&) = delete;
    tessellation(const tessellation&) = delete;
    tessellation& operator=(const tessellation&) = delete;

    /**
     * Cuts every cell to the region [lo, hi] with six plane walls, added in
     * the order x < hi.x, y < hi.y, z < hi.z, x > lo.x, y > lo.y, z > lo.z
     * (wall ID clip_wall_id); with `axes`, along those axes only (the others
     * are not cut, the region's bounds there not read). Call before any cell
     * is computed. The region is not checked against the box.
     */
    void clip(const box& region, const bool* axes = nullptr);

    /** The box the container spans (in the scaled frame). */
    const box& domain() const { return domain_; }
    /** Volume of the region the cells tile: the clip region if clip() was called, else the box (in the scaled frame). */
    double tiled_volume() const { return tiled_volume_; }
    /** The planes that bound the cells: the container's bounds on its non-periodic axes and the clip planes. */
    std::vector<bounding_plane> wall_planes() const;
    /** Whether coordinates are scaled (scale exponent not 0). */
    bool scaled() const { return scale_exponent_ != 0; }
    /** A length of the scaled frame in the input's units (exact). */
    double input_length(double length) const { return std::ldexp(length, -scale_exponent_); }
    /** A volume of the scaled frame in the input's units (exact, barring underflow). */
    double input_volume(double volume) const { return std::ldexp(volume, -3 * scale_exponent_); }
    /** The exponent e of the scaled frame: coordinates are stored times 2^e. */
    int frame_exponent() const { return scale_exponent_; }
    /** Number of particles the container holds (rows; images of them not counted). */
    int particles() const;
    /** Number of blocks of the container's grid. */
    int blocks() const;
    /** Table row of the library ID `id` (of the particle it is an image of). */
    std::size_t row_of(int id) const {
        return id >= images_.first ? images_.rows[id - images_.first] : static_cast<std::size_t>(id - id_base_);
    }
    /** Whether library ID `id` stands for an image of a row's particle. */
    bool image(int id) const { return id >= images_.first; }
    /** Number of images held (a tilted periodic box's halo; 0 for an axis-aligned box). */
    std::size_t images() const { return image_rows_.size(); }
    /**
     * The edge vectors (a, b, c: whole periods along x, y, z) by which the
     * image of library ID `id` lies from its row's particle as staged
     * (wrapped into the box); null for a row's own ID.
     */
    const std::int32_t* image_shift(int id) const {
        return id >= images_.first ? &image_shifts_[3 * static_cast<std::size_t>(id - images_.first)] : nullptr;
    }
    /** Library ID of table row `row`. */
    int library_id(std::size_t row) const { return static_cast<int>(row) + id_base_; }

    /**
     * With `on`, every cell a pass computes is checked where it shows a sign
     * of a tie between planes, and computed again exactly where the library
     * got it wrong (detail::settle_cell); off (the tools' way) by default.
     */
    void settle_ties(bool on) { settle_ties_ = on; }

    /** Workers that for_each_block uses (at least 1). */
    int workers() const { return workers_; }
    void set_workers(int workers);
    /**
     * Makes the containers of workers 1 .. workers() - 1 now, returning once
     * all are made. The passes otherwise make them one after another beside
     * their own work, each holding about 17 MB at 10^6 particles while it is
     * made: a pass whose first windows hold much memory of their own calls
     * this first, so that the two do not add up.
     */
    void make_workers();

    /**
     * Calls visit(block, worker) once for every block, blocks handed out in
     * increasing order to workers() threads (worker 0 is the calling thread);
     * with one worker, blocks are visited in order on the calling thread. A
     * worker owns its compute state: two workers never share a cell
     * computation, and every cell comes out bit for bit as on one worker.
     * `progress_label` (or null for none) names the program on the progress
     * line of a run longer than a second when standard error is a terminal.
     * Rethrows the first exception a visit throws, after the others stop.
     * `workers` > 0 runs on at most that many workers instead (1: in block
     * order on the calling thread).
     */
    void for_each_block(const std::function<void(const block_view&, int)>& visit, const char* progress_label,
                        int workers = 0);

    /**
     * Visits the particles of table rows [0, rows) window by window, in
     * ascending row order, so that results can be written in row order with
     * no more than two windows held. For each window of `window` rows:
     * compute(block, slot, row, worker) once for every row of the window the
     * tessellation holds, on workers() workers, in block order within the
     * window (for locality); then, on the calling thread, finish(first, last)
     * for the window's rows [first, last), once all of the window is
     * computed, in window order. finish(k) overlaps the computation of window
     * k + 1 (the calling thread finishes window k, then joins the others), so
     * results of consecutive windows must not share storage. finish's
     * `on_workers(chunks, job)` runs job(chunk, worker) for every chunk on all
     * the workers, which take the chunks before their next cells of window
     * k + 1, and returns when every chunk is done (worker numbers below
     * workers()): for work of finish's own that parallelises, such as
     * formatting the window's rows. Rows it does
     * not hold are not computed, only passed to finish. Rows outside
     * [0, rows) are ignored.
     * The progress line counts the particles computed.
     * With `row_at`, the same over positions instead of rows: position p
     * stands for row row_at(p) (a permutation of [0, rows), or distinct
     * rows of the tessellation's, a few of them measured again), compute
     * and finish receive positions, so that results go out in the caller's
     * order.
     */
    void for_each_row_window(std::size_t rows, std::size_t window,
                             const std::function<void(const block_view&, int, std::size_t, int)>& compute,
                             const std::function<void(std::size_t, std::size_t, const on_workers_function&)>& finish,
                             const char* progress_label,
                             const std::function<std::size_t(std::size_t)>& row_at = nullptr);

    /**
     * A tilted box: bounds every row's reach (detail::bound_reach, or its
     * cell computed once) and deepens the halo until it holds every cell's
     * reach, rebuilding the container (once
     * done, it does nothing; an axis-aligned box has nothing to do). The
     * iterations call it first; call it before holding on to container().
     */
    void certify();

    /** The container itself, for reference passes and tests. */
    voro::container_poly& container() { return *con_; }

private:
    tessellation(const box& domain, int id_base, int scale_exponent);
    // Makes the container (grid, or block_grid's for `count` particles) and
    // puts the particles each(put) visits into it, blocks sized exactly.
    // Beyond the library's room in one block: its own fatal error with
    // library_limit, else argument_error.
    template <class visit_all>
    void fill(const box& region, std::size_t count, const visit_all& each, const int* grid, bool library_limit);
    // The same on `workers` threads, from particle k of [0, count) as
    // at(k, put) puts it (or not, when it is left out), at random.
    template <class staged_at>
    void fill_on_workers(std::size_t count, const staged_at& at, const int* grid, int workers, bool library_limit);
    // Makes the container over `region` with `grid`, or block_grid's for
    // `count` particles, its block counts into n.
    void make_container(const box& region, std::size_t count, const int* grid, int n[3]);
    // Sizes each block of the container for
    // counts[b] particles in the pools; the library's fatal error with
    // library_limit when a block would hold too many, else argument_error.
    void size_blocks(const int n[3], std::vector<std::uint32_t>& counts, bool library_limit);
    // A tilted box: its particles staged, wrapped along the edge vectors
    // (staged_), then build_tilted.
    void stage_tilted(const box& domain, std::size_t count, const std::function<staged_particle(std::size_t)>& particle);
    // A tilted box: the container over the box and a halo of layout_
    // with the images that fall into it, and the walls of its bounded faces.
    void build_tilted();
    template <class visit_all>
    void fill_tilted(std::size_t count, const visit_all& each, const int* grid);
    void visit_blocks(const std::function<void(const block_view&, int)>& visit, const char* progress_label,
                      int workers);
    void add_clip_walls();
    // Starts making every further worker's container, if not made; container_of waits for it.
    void make_replicas();
    void drop_replicas();
    // parallel_chunks on `workers`, worker w > 0 on its replica, which it waits for (see make_replicas).
    void on_replicas(int workers, long long chunks, const std::function<void(long long, int)>& job,
                     const std::function<void()>& lead = nullptr);
    voro::container_poly& container_of(int worker);

    class worker_container;
    class search_mask;
    class replica_builder;

    box domain_;
    int id_base_;
    int scale_exponent_ = 0;
    double tiled_volume_;
    bool clipped_ = false;
    bool settle_ties_ = false;
    box clip_region_;  // in the scaled frame
    bool clip_axes_[3] = {true, true, true};
    int workers_ = 1;
    std::vector<double> pool_p_;  // every block's positions and radii, in block order
    std::vector<int> pool_id_;    // every block's IDs
    std::unique_ptr<voro::container_poly> con_;
    std::unique_ptr<search_mask> main_mask_;  // the container's search mask (before con_ goes)
    std::vector<std::unique_ptr<voro::wall_plane>> walls_;
    std::vector<std::unique_ptr<worker_container>> replicas_;
    std::unique_ptr<replica_builder> builder_;  // makes replicas_ (goes before them)
    // A tilted box's particles as staged (rows, then x, y, z, r in the
    // scaled frame), until the halo is certified; its images' rows.
    struct staged_row {
        std::uint32_t row;
        double v[4];
    };
    std::vector<staged_row> staged_;
    std::vector<std::uint32_t> image_rows_;
    std::vector<std::int32_t> image_shifts_;  // three a image: its shift in edge vectors
    image_ids images_;
    packing_layout layout_;  // a tilted box's, until its halo is certified
    bool certified_ = true;
};

/**
 * The block grid a tessellation picks for `count` particles staged in
 * `domain` (in the scaled frame): the library's guess_optimal rule, shrunk
 * to at most max_blocks(count) blocks on a very thin box.
 */
void block_grid(const box& domain, std::size_t count, int& nx, int& ny, int& nz);

/**
 * Where the library's put() stores a centre in a container over `domain`
 * (its own frame: scaled, as the container spans it) with block grid `grid`,
 * computed with the library's own arithmetic, so that the answer is its
 * answer for every centre, those on a block's border and within rounding of
 * a bound among them.
 */
class block_locator {
public:
    block_locator(const box& domain, const int grid[3]);
    /** The block of `centre` (x, y, z; wrapped on periodic axes); -1 when the library stores it in none. */
    long long block(const double* centre) const;

private:
    double lo_[3];
    double inverse_[3];
    int n_[3];
    bool periodic_[3];
};

/**
 * The block that a tessellation over `domain` (the input's frame) with scale
 * exponent `e` and grid `grid` stores the centre `centre` in, computed as
 * the constructor and the library's put do (periodic axes wrapped); -1 when
 * it stores it in none (outside a non-periodic axis, or within rounding of
 * the upper bound).
 */
long long stored_block(const box& domain, int e, const int grid[3], const double* centre);

/** The centres the container holds, by table row (rows it does not hold stay 0). Not checked: every row < rows. */
std::vector<point> centres_by_row(tessellation& t, std::size_t rows);

}  // namespace feret

#endif
