#ifndef FERET_CELLS_HH
#define FERET_CELLS_HH

// The per-cell columns a measurement can give, by name, and the values of
// the cell properties beyond the extents, the volume and the boundary flag.
//
//   volume      the cell's volume
//   area        its surface area, faces on the box's bounds and clip planes included
//   faces       its number of faces, all of them
//   neighbours  faces shared with another particle (or a periodic image of one)
//   phi         the local packing fraction (4/3) pi r^3 / volume (empty cell: 0)
//   index       n3 ... n10: faces with 3, 4, ..., 10 edges (more than 10: in faces only)
//   centroid    cx cy cz: the cell's centroid less the particle's centre
//   mean_width  the caliper width averaged over all directions
//   min_width   the smallest caliper width over all directions
//   max_width   the largest (the largest distance between two vertices)
//   minkowski   w_xx w_yy w_zz w_xy w_xz w_yz: the surface tensor W1^{0,2}
//   beta        its smallest eigenvalue over its largest
//   boundary    1 for a cell with a face on the box's bounds or a clip plane
//   lower upper the cell's extents along the particle's direction
//
// The solid in the cell and the particle's own values:
//   solid       the volume of the particle's sphere inside its cell (solid.hh);
//               over every cell they add up to the union of the spheres in the region
//   phi_solid   solid / volume (empty cell: 0)
//   x y z       the centre as the input gives it (not wrapped into a periodic box)
//   radius      the radius as the input gives it
//
// Minkowski structure metrics and tensors (cell_geometry.hh has their definitions):
//   q w         q<l>, w<l>: the structure metrics q'_l, w'_l for each l of the degrees
//   w000 .. w300          the scalars (w000 is volume's number)
//   w010 .. w310          the vectors, _x _y _z, about the particle's centre
//   w020 .. w320          the position tensors, _xx _yy _zz _xy _xz _yz
//   w102 w202             the normal tensors (w102 is minkowski's numbers)
//   <tensor>_eig          its eigenvalues _l1 <= _l2 <= _l3 and _beta = l1 / l3
//
// Of the whole frame's neighbour network (network.hh), not of the cell alone:
//   boundary_distance  network steps to the nearest cell on the bounds (0 on them)
//
// Lengths are in the input's units, areas and the tensor in its squares,
// volumes in its cubes (a Minkowski tensor in the power its definition
// gives). An empty cell reads 0 in every column but x, y, z and radius,
// which are the particle's.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "voro++.hh"

namespace feret {

enum class cell_property : unsigned char {
    volume,
    area,
    faces,
    neighbours,
    phi,
    index,
    centroid,
    mean_width,
    min_width,
    max_width,
    minkowski,
    beta,
    boundary,
    lower,
    upper,
    // The solid in the cell and the particle's own values.
    solid,
    phi_solid,
    x,
    y,
    z,
    radius,
    // Minkowski structure metrics and tensors
    q,
    w,
    w000,
    w100,
    w200,
    w300,
    w010,
    w110,
    w210,
    w310,
    w020,
    w120,
    w220,
    w320,
    w102,
    w202,
    w020_eig,
    w120_eig,
    w220_eig,
    w320_eig,
    w102_eig,
    w202_eig,
    // Of the neighbour network.
    boundary_distance,
};

/** The number of properties: one past the last. */
constexpr std::size_t property_count = static_cast<std::size_t>(cell_property::boundary_distance) + 1;

/** The degrees l of q and w unless told: 4 and 6. */
std::vector<int> default_degrees();

/** The property's name as --columns and the Python module take it. */
const char* property_name(cell_property p);

/** The property called `name`; false when there is none. */
bool property_named(std::string_view name, cell_property& p);

/** The names of every property, in the catalogue's order, comma-separated (for messages). */
std::string property_catalogue();

/**
 * The output columns of `p`: its name, or n3 ... n10, cx cy cz, w_xx ...
 * w_yz, q<l> and w<l> for each l of `degrees`, <name>_x ..., <name>_xx ...,
 * <name>_l1 ... <name>_beta.
 */
std::vector<std::string> column_names(cell_property p, const std::vector<int>& degrees);

/**
 * Checks degrees for q and w: each from 1 to max_structure_degree, none
 * twice, at least one; the fault's text, or "" when they are fine.
 */
std::string degrees_fault(const std::vector<int>& degrees);

/** The property with the output column `column` (volume, n5, cx, w_xx, q6 for a degree of `degrees`, ...); false when there is none. */
bool property_of_column(std::string_view column, const std::vector<int>& degrees, cell_property& p);

/** Whether `p` needs a direction (lower, upper). */
bool needs_direction(cell_property p);

/** Whether `p` is one of the particle's own values (x, y, z, radius), not its cell's. */
bool particle_value(cell_property p);

/** Whether `p` is a value of the whole frame's neighbour network (boundary_distance), not of the cell alone. */
bool of_network(cell_property p);

/**
 * The properties a measurement computes per cell besides the extents, the
 * volume and the boundary flag, each once, in the order first asked for, and
 * where each one's values lie in a row of width() doubles.
 */
class shape_columns {
public:
    shape_columns() = default;
    /** The shape properties among `wanted` (the others are left out), q and w of `degrees`. */
    shape_columns(const std::vector<cell_property>& wanted, std::vector<int> degrees);

    bool empty() const { return properties_.empty(); }
    /** Doubles a cell's values take. */
    std::size_t width() const { return width_; }
    /** Where property `p`'s first value lies in a row; only for properties held. */
    std::size_t offset(cell_property p) const { return offset_[static_cast<std::size_t>(p)]; }
    const std::vector<cell_property>& properties() const { return properties_; }
    /** Whether the columns hold property `p`. */
    bool holds(cell_property p) const { return std::find(properties_.begin(), properties_.end(), p) != properties_.end(); }
    /** Whether the cells must be computed with their neighbours (neighbours). */
    bool needs_neighbours() const { return needs_neighbours_; }
    /** Whether a row holds any of the particle's own values (particle_value). */
    bool needs_particles() const { return needs_particles_; }
    /** The degrees l of q and w. */
    const std::vector<int>& degrees() const { return degrees_; }

private:
    std::vector<cell_property> properties_;
    std::vector<int> degrees_;
    std::array<std::size_t, property_count> offset_{};
    std::size_t width_ = 0;
    bool needs_neighbours_ = false;
    bool needs_particles_ = false;
};

/**
 * Small faces left out of the cell's counts and of the network: a face of
 * area below area_min, or below area_fraction of the smaller of its two
 * cells' surface areas (its own cell's for a face on a bound or a clip
 * plane), is not counted in faces, neighbours and index and is not a row of
 * the network; an edge shorter than edge_min does not count toward its
 * face's number of edges in index. A face between two particles is decided
 * once for both sides, on the smaller of its two areas, so that the network
 * stays mutual (see apply_face_thresholds). Every threshold 0: off.
 */
struct face_thresholds {
    double area_min = 0;       ///< an area, in the input's units
    double area_fraction = 0;  ///< of a cell's surface area
    double edge_min = 0;       ///< a length, in the input's units
    bool on() const { return area_min > 0 || area_fraction > 0 || edge_min > 0; }
    /** The same thresholds in a frame scaled by 2^scale_exponent. */
    face_thresholds in_frame(int scale_exponent) const;
    /** Whether a face of area `area` is left out, its cells' smaller surface area `surface`. */
    bool drops(double area, double surface) const { return area < area_min || area < area_fraction * surface; }
};

/** Whether `p` is a count the thresholds change (faces, neighbours, index). */
bool counts_faces(cell_property p);

class shape_columns;
/** Whether `thresholds` are on and `shape` (null: none) holds a count they change: the network is needed. */
bool thresholds_need_faces(const face_thresholds& thresholds, const shape_columns* shape);

/** Work space of cell_shape(), one per thread. */
struct shape_scratch {
    std::vector<int> neighbours;
    std::vector<double> areas, normals, vertices;
    std::vector<int> face_vertices;
};

/**
 * Writes the values of `columns` for the computed cell `c` of a particle of
 * radius `radius`, its volume `volume`, into out[0 .. columns.width()), in
 * the frame the cell was computed in; `neighbour_cell` when `c` is a
 * voro::voronoicell_neighbor (needed for neighbours).
 *
 * With small-face thresholds (in the cell's frame; `neighbour_cell` needed
 * when they are on), faces on the bounds and clip planes are judged here, on
 * the cell's own surface area; faces with other particles are all counted
 * (with their number of edges of at least edge_min in index), for
 * apply_face_thresholds() to take away those left out.
 */
void cell_shape(voro::voronoicell_base& c, voro::voronoicell_neighbor* neighbour_cell, double radius,
                double volume, const shape_columns& columns, double* out, shape_scratch& scratch,
                const face_thresholds& thresholds = {});

/** A face a cell shares with another particle (or a periodic image of one). */
struct cell_face {
    int neighbour = 0;                 ///< the other particle's table row in the tessellation
    double area = 0;                   ///< in the input's units
    double distance = 0;               ///< between the two centres (the image's, across a periodic bound)
    double normal[3] = {0, 0, 0};      ///< the face's outward unit normal
    // Contacts and images.
    double gap = 0;                    ///< distance less both radii (negative for overlapping spheres)
    int image[3] = {0, 0, 0};          ///< the box lengths the neighbour is shifted by along x, y, z (its periodic image)
    // For the small-face thresholds.
    int edges = 0;                     ///< its edges of at least the threshold's length (all of them without one)
    double cell_area = 0;              ///< the surface area of the face's own cell (0 with the thresholds off)
};

/**
 * The faces of the computed cell `c` (centre `centre`, radius `radius`, in
 * the tessellation's frame) shared with other particles, in the library's
 * order of the faces, into `faces` (cleared first); faces on the box's
 * bounds and clip planes are left out. `stored` holds x, y, z, radius of
 * every table row as the container stores them; `domain` is the box (for
 * the periodic images); `scale_exponent` that of the frame (areas and
 * distances are given in the input's units); `thresholds`, in the frame,
 * for each face's edges and cell_area.
 */
void cell_faces(voro::voronoicell_neighbor& c, const double* centre, double radius, const std::vector<double>& stored,
                const double* lo, const double* hi, const bool* periodic, int scale_exponent,
                std::vector<cell_face>& faces, shape_scratch& scratch, const face_thresholds& thresholds = {});

/**
 * Whether the face `f` of a cell is left out by `thresholds`, `opposite` the
 * same face seen from the other cell (null: that cell has none, as with a
 * vanishing face the library keeps on one side only). The same answer from
 * both sides.
 */
bool face_dropped(const cell_face& f, const cell_face* opposite, const face_thresholds& thresholds);

/**
 * The face of the cell whose faces are [begin, end) that is `f`, a face of
 * the particle at table row `row`, seen from the other side (neighbour
 * `row`, the opposite image); null when there is none.
 */
const cell_face* opposite_face(const cell_face& f, std::size_t row, const cell_face* begin, const cell_face* end);

/**
 * Takes the faces `thresholds` leave out away: from the counts of `shape`
 * (faces, neighbours, index as cell_shape() with thresholds wrote them) in
 * `values` (rows of shape.width(), by table row; null: none) and from the
 * network (faces of position p at faces[start[p] .. start[p + 1]), order[p]
 * its table row), which is rewritten without them.
 */
void apply_face_thresholds(std::vector<cell_face>& faces, std::vector<std::size_t>& start,
                           const std::vector<std::uint32_t>& order, const face_thresholds& thresholds,
                           const shape_columns& shape, double* values);

/**
 * Takes the faces marked in `dropped` (one a face of `faces`) out of the
 * network (faces of position p at faces[start[p] .. start[p + 1])), which
 * keeps its order.
 */
void remove_faces(std::vector<cell_face>& faces, std::vector<std::size_t>& start, const std::vector<char>& dropped);

/** Takes face `f`, left out, away from the counts of `shape` in the cell's row `row`. */
void uncount_face(const cell_face& f, const shape_columns& shape, double* row);

/** The columns of the neighbours' rows (cell_face) by name: area, distance, normal, gap, image. */
bool face_column_named(std::string_view name);

/** The output names of a face column: its name, or nx ny nz, ix iy iz. */
std::vector<std::string> face_column_names(std::string_view column);

/** One face between two particles as the faces' self-check takes it: seen from the lower position's side (0) or the higher's (1). */
struct face_side {
    long long low, high;        ///< the two particles' positions (ascending ID order)
    int side;
    double area;
    long long low_id, high_id;  ///< their IDs, for the message
};

/**
 * The first pair of particles, by lowest position, whose faces are not seen
 * alike from both sides (see check_faces), as the text of the fault, its
 * lower position in `at`; "" when every pair matches. Sorts `sides`. The
 * pairs may be shared out among callers by their lower position: each finds
 * the first fault among its own.
 */
std::string face_fault(std::vector<face_side>& sides, double tolerance, long long& at);

/**
 * The self-check of the faces between particles: every face seen from one
 * side is seen from the other, with areas within `tolerance` (an area, in
 * the input's units) of each other; faces of at most `tolerance` on one side
 * only are let pass (the library may keep a vanishing face on one side).
 * Faces of row r lie at faces[start[p] .. start[p + 1]) for the position p
 * with order[p] = r; a face with a periodic image of its own particle is
 * matched by the image's face. Throws check_failure naming the two
 * particles by id_of(row).
 */
void check_faces(const std::vector<cell_face>& faces, const std::vector<std::size_t>& start,
                 const std::vector<std::uint32_t>& order, double tolerance,
                 const std::function<long long(std::size_t)>& id_of);

/**
 * Converts values cell_shape() wrote in a frame scaled by 2^scale_exponent
 * into the input's units (exact: powers of two).
 */
void shape_to_input_units(const shape_columns& columns, int scale_exponent, double* values);

}  // namespace feret

#endif
