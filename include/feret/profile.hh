#ifndef FERET_PROFILE_HH
#define FERET_PROFILE_HH

// Cut-volume profile: the volume of the part of a particle's cell below each
// of S planes perpendicular to its unit direction d, evenly spaced from the
// lower to the upper extent, with a leading 0: entry k is the volume below
// the plane d . r = t_k, t_k = lo + (hi - lo) * k / S, for k = 0..S
// (S = N = 100 for the tools).
//
// Two ways to compute a row, which print alike:
//   - plane cuts (the reference): for each k a fresh copy of the cell is cut
//     by the plane with the library's `plane` and its volume taken;
//   - closed form: the volume below the plane is a piecewise cubic function
//     of t. The cell is split into tetrahedra fanned from its lowest vertex;
//     each contributes its volume times the fraction of it below t, a
//     product of ratios that each divide a smaller non-negative height
//     difference by a larger one. This agrees with the plane cuts to
//     rounding, except where the library snaps a vertex within its tolerance
//     onto the cutting plane. So every entry goes through one guard, and is
//     taken from a real plane cut instead
//       - when a vertex lies within vertex_guard of the plane (snapping;
//         this includes the top entry, whose plane touches the top vertex),
//       - when its value lies within rounding_guard (relative to the cell's
//         volume) of a boundary where its six-digit text changes;
//     and if the closed form disagrees with the library's volume of the
//     whole cell by more than consistency_limit, the whole row is cut.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "feret/cells.hh"
#include "feret/census.hh"
#include "feret/config.hh"
#include "feret/point.hh"
#include "feret/tessellation.hh"
#include "voro++.hh"

namespace feret {

/** Plane position t_k = lo + (hi - lo) * k / slices, evaluated in exactly this order. */
inline double slice_position(int k, double lo, double hi, int slices = run_constants::N) {
    return lo + (hi - lo) * static_cast<double>(k) / static_cast<double>(slices);
}

/** Volume of `cell` below the plane direction . r = t, cut on a fresh copy held in `cut`. Either cell kind gives the same bits. */
template <class cell_type>
double volume_below(cell_type& cell, cell_type& cut, point direction, double t) {
    cut = cell;
    // plane(x, y, z, s) keeps r . (x, y, z) < s / 2.
    const double s = t + t;
    cut.plane(direction.x, direction.y, direction.z, s);
    return cut.volume();
}

/**
 * Whether the library's cut of `cell` by the plane direction . r = t
 * (plane(direction, 2t)) provably leaves the cell exactly as it is, so that
 * the volume below the plane is the cell's own volume, bit for bit: every
 * vertex lies clearly inside the plane's tolerance band, except at most one,
 * whose neighbours then all lie clearly inside, and which lies on the plane
 * or inside. The library then finds no edge that crosses the plane and
 * returns the cell untouched. Typical of the top entry, whose plane touches
 * the cell's highest vertex.
 */
bool cut_leaves_cell(const voro::voronoicell& cell, point direction, double t);

namespace detail {

/** Work space reused from cell to cell, one per thread. */
struct profile_workspace {
    struct tetrahedron {
        double volume;
        int r[4];  // its vertices' places among the distinct heights, ascending
    };
    std::vector<double> height;  // of each vertex along d
    std::vector<int> order;      // vertices by height
    std::vector<int> rank;       // each vertex's place in level
    std::vector<double> level;   // the distinct heights, ascending
    std::vector<int> slot_offset;
    std::vector<char> visited;
    std::vector<int> face;
    std::vector<tetrahedron> tetrahedra;
    std::vector<double> t;
    std::vector<double> coefficients;  // the cubic of each interval between levels
    std::vector<double> whole;         // volume of the tetrahedra that end at each level
    std::vector<double> lowest;        // the one-vertex-below cubics' factors, by the level where they end
    voro::voronoicell cut;
};

}  // namespace detail

using detail::profile_workspace;

/** How rows were made, for statistics. */
struct profile_counts {
    long long rows = 0;         ///< rows computed
    long long cut_entries = 0;  ///< entries taken from a plane cut
    long long cut_rows = 0;     ///< rows taken entirely from plane cuts
    profile_counts& operator+=(const profile_counts& o) {
        rows += o.rows;
        cut_entries += o.cut_entries;
        cut_rows += o.cut_rows;
        return *this;
    }
};

/**
 * Entries 0..slices of the profile of the computed `cell` (relative to its
 * particle's centre) along the unit direction `d` between the extents lo and
 * hi, printing exactly as plane cuts print: the guarded closed form.
 * `row` has slices + 1 entries. Returns the library's volume of the cell.
 */
double cell_profile(voro::voronoicell& cell, point d, double lo, double hi, int slices, double* row,
                    profile_workspace& work, profile_counts& counts);

/** The closed-form volume below each t_k alone, without any plane cut (for measuring its accuracy). */
void closed_form_profile(voro::voronoicell& cell, point d, double lo, double hi, int slices, double* row,
                         profile_workspace& work);

/** What the profile pass found: the census of its cells and how its rows were made. */
struct profile_summary {
    census cells;
    profile_counts counts;
};

/**
 * One window of measure_windows' results: positions [first, last); entry
 * p - first of each table belongs to position p (the profile: slices + 1
 * entries a position, none when slices is 0). Positions not held or whose
 * cell is empty read 0 everywhere.
 */
struct measured_window {
    std::size_t first = 0;
    std::size_t last = 0;
    const double* lower = nullptr;
    const double* upper = nullptr;
    const double* volume = nullptr;
    const double* profile = nullptr;
    /** 1 where the cell has a face on the container's bounds or a clip plane; null unless asked for. */
    const unsigned char* boundary = nullptr;
    /** The shape values (cells.hh), shape_width a position, position p at (p - first) * shape_width; null unless asked for. */
    const double* shape = nullptr;
    std::size_t shape_width = 0;
    /** With faces asked for: position p's faces with other particles at faces[p - first]; else null. */
    const std::vector<cell_face>* faces = nullptr;
    /**
     * Runs job(chunk, worker) for every chunk on all `workers` workers,
     * which leave the cells of the next window for it (worker numbers below
     * `workers`), and returns when every chunk is done: for formatting the
     * window's rows on every core. Null where there are no workers to share.
     */
    on_workers_function on_workers;
    int workers = 1;
};

/** What the kernel computes of each cell besides its extents, volume, profile and boundary flag. */
struct cell_extras {
    const shape_columns* shape = nullptr;  ///< these shape values (cells.hh)
    bool faces = false;                    ///< its faces with other particles
    /**
     * With shape columns of the particle's own values (x, y, z, radius): the
     * input's centre and radius of a table row into values[0 .. 4).
     */
    std::function<void(std::size_t row, double* values)> particle;
    /** Small faces left out of the counts (cells.hh), in the input's units. */
    face_thresholds thresholds;
};

/**
 * The unit direction of each table row the kernel measures: a table by row,
 * or a function of the row (for rows whose directions stand in records of
 * their own, read where they are instead of copied into a table); none
 * when the cells are measured without directions.
 */
class row_directions {
public:
    row_directions() = default;
    // Implicit: every table of directions by row is one.
    row_directions(const std::vector<point>& by_row) : table_(by_row.empty() ? nullptr : by_row.data()) {}
    explicit row_directions(std::function<point(std::size_t)> of_row) : of_row_(std::move(of_row)) {}
    bool empty() const { return !table_ && !of_row_; }
    point operator[](std::size_t row) const { return table_ ? table_[row] : of_row_(row); }

private:
    const point* table_ = nullptr;
    std::function<point(std::size_t)> of_row_;
};

/**
 * The one measuring kernel, which every program and the Python module run:
 * the extents, the library's volume and, with slices > 0, the guarded
 * profile of the cells of positions [0, rows), computed `window` positions
 * at a time on t.workers() workers (see tessellation::for_each_row_window)
 * and handed to emit() window by window, in position order, in the input's
 * units (a scaled tessellation's lengths and volumes scaled back exactly).
 * Position p shows table row row_at(p), or row p without row_at. Extents
 * are the reference's (compute_line_segments); the profile prints as the
 * plane cuts print. The census volume is summed in position order, in the
 * tessellation's frame. With `boundary`, each window also says which cells
 * have a face on the container's bounds or a clip plane: read from the
 * cell's own faces, one lying on such a plane (every vertex of it within
 * wall_guard of the plane), which agrees with the library's own account of
 * the faces its walls made (tests compare the two).
 *   orientations: unit directions by table row.
 *   computed: null, or shown every non-empty cell as the library computed
 *     it, before it is measured: (cell, its stored centre, position, worker).
 */
using computed_cell = std::function<void(voro::voronoicell_base& cell, point centre, std::size_t position, int worker)>;
profile_summary measure_windows(tessellation& t, const row_directions& orientations, std::size_t rows,
                                int slices, std::size_t window,
                                const std::function<void(const measured_window&)>& emit, const char* progress_label,
                                const std::function<std::size_t(std::size_t)>& row_at = nullptr,
                                bool boundary = false, const computed_cell& computed = nullptr,
                                const cell_extras& extras = {});

}  // namespace feret

#endif
