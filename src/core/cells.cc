/*
 * Turns one Voronoi cell into a row of shape values and a list of faces shared with other
 * particles, and checks or thins those faces over the whole packing. shape_columns fixes where
 * each property sits in a row; cell_shape fills the row and cell_faces the list, both working in a
 * frame where lengths are multiplied by 2^scale_exponent. cell_faces scales its results back
 * itself, while a row needs shape_to_input_units afterwards. Dropping faces takes two passes:
 * cell_shape counts each face with a particle, then apply_face_thresholds, once both sides of a
 * face are at hand, subtracts the dropped ones and compacts the list.
 */
#include "feret/cells.hh"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "core/format.hh"
#include "feret/cell_geometry.hh"
#include "feret/error.hh"
#include "feret/solid.hh"

namespace feret {

namespace {

struct property_entry {
    cell_property property;
    const char* name;
    // Number of doubles the property takes in a row. With the degrees {4, 6}, q has width 0 here
    // but takes two.
    std::size_t width;
};

// The catalogue, in the order of the enum.
constexpr property_entry catalogue[] = {
    {cell_property::volume, "volume", 1},         {cell_property::area, "area", 1},
    {cell_property::faces, "faces", 1},           {cell_property::neighbours, "neighbours", 1},
    {cell_property::phi, "phi", 1},               {cell_property::index, "index", 8},
    {cell_property::centroid, "centroid", 3},     {cell_property::mean_width, "mean_width", 1},
    {cell_property::min_width, "min_width", 1},   {cell_property::max_width, "max_width", 1},
    {cell_property::minkowski, "minkowski", 6},   {cell_property::beta, "beta", 1},
    {cell_property::boundary, "boundary", 1},     {cell_property::lower, "lower", 1},
    {cell_property::upper, "upper", 1},
    // The solid in the cell and the particle's own values.
    {cell_property::solid, "solid", 1},           {cell_property::phi_solid, "phi_solid", 1},
    {cell_property::x, "x", 1},                   {cell_property::y, "y", 1},
    {cell_property::z, "z", 1},                   {cell_property::radius, "radius", 1},
    // Minkowski structure metrics and tensors; q and w take a value a degree (width 0 here).
    {cell_property::q, "q", 0},                   {cell_property::w, "w", 0},
    {cell_property::w000, "w000", 1},             {cell_property::w100, "w100", 1},
    {cell_property::w200, "w200", 1},             {cell_property::w300, "w300", 1},
    {cell_property::w010, "w010", 3},             {cell_property::w110, "w110", 3},
    {cell_property::w210, "w210", 3},             {cell_property::w310, "w310", 3},
    {cell_property::w020, "w020", 6},             {cell_property::w120, "w120", 6},
    {cell_property::w220, "w220", 6},             {cell_property::w320, "w320", 6},
    {cell_property::w102, "w102", 6},             {cell_property::w202, "w202", 6},
    {cell_property::w020_eig, "w020_eig", 4},     {cell_property::w120_eig, "w120_eig", 4},
    {cell_property::w220_eig, "w220_eig", 4},     {cell_property::w320_eig, "w320_eig", 4},
    {cell_property::w102_eig, "w102_eig", 4},     {cell_property::w202_eig, "w202_eig", 4},
    // Of the neighbour network.
    {cell_property::boundary_distance, "boundary_distance", 1},
};
// This checks the number of entries, not their order. entry() indexes the table by the enum's
// value, so a new property must go at the same place in both.
static_assert(sizeof catalogue / sizeof catalogue[0] == property_count, "one entry a property");

constexpr double pi = 3.14159265358979323846;

// Indexes without a bounds check, so p must be one of the enum's properties.
const property_entry& entry(cell_property p) { return catalogue[static_cast<std::size_t>(p)]; }

// Whether the kernel's own tables hold the property (the others are shape values).
bool measured_by_kernel(cell_property p) {
    // These values are left out of shape_columns, so they get no offset in a row and cell_shape
    // does not write them.
    return p == cell_property::volume || p == cell_property::boundary || p == cell_property::lower ||
           p == cell_property::upper;
}

// A Minkowski tensor column: the part of minkowski_tensors() it takes, the
// power of length it scales with, and (for an _eig column) its tensor.
struct tensor_entry {
    cell_property property;
    // Bit of minkowski_part, combined with the others by cell_shape so that one pass over the cell
    // serves all columns. It is 0 for w000, whose value is the volume handed in.
    unsigned part;
    // Counts the lengths multiplied together. The volume integral of x x^T (w020) has 3 from the
    // volume and 2 from the two factors x, hence 5; the same integral over the faces (w120) has 2
    // + 2 = 4.
    int power;
    cell_property tensor;  // itself, but for an _eig column
};

// w102 is listed under faces, which also computes w100, w110 and w120. The minkowski and beta
// columns need the same tensor but ask for the surface part, which fills w102 alone.
constexpr tensor_entry tensor_catalogue[] = {
    {cell_property::w000, 0, 3, cell_property::w000},
    {cell_property::w100, minkowski_part::faces, 2, cell_property::w100},
    {cell_property::w200, minkowski_part::edges, 1, cell_property::w200},
    {cell_property::w300, minkowski_part::vertices, 0, cell_property::w300},
    {cell_property::w010, minkowski_part::volume, 4, cell_property::w010},
    {cell_property::w110, minkowski_part::faces, 3, cell_property::w110},
    {cell_property::w210, minkowski_part::edges, 2, cell_property::w210},
    {cell_property::w310, minkowski_part::vertices, 1, cell_property::w310},
    {cell_property::w020, minkowski_part::volume, 5, cell_property::w020},
    {cell_property::w120, minkowski_part::faces, 4, cell_property::w120},
    {cell_property::w220, minkowski_part::edges, 3, cell_property::w220},
    {cell_property::w320, minkowski_part::vertices, 2, cell_property::w320},
    {cell_property::w102, minkowski_part::faces, 2, cell_property::w102},
    {cell_property::w202, minkowski_part::edges, 1, cell_property::w202},
    {cell_property::w020_eig, minkowski_part::volume, 5, cell_property::w020},
    {cell_property::w120_eig, minkowski_part::faces, 4, cell_property::w120},
    {cell_property::w220_eig, minkowski_part::edges, 3, cell_property::w220},
    {cell_property::w320_eig, minkowski_part::vertices, 2, cell_property::w320},
    {cell_property::w102_eig, minkowski_part::faces, 2, cell_property::w102},
    {cell_property::w202_eig, minkowski_part::edges, 1, cell_property::w202},
};

// The tensor entry of `p`; null for another property.
const tensor_entry* tensor_of(cell_property p) {
    // Returns a pointer into the constant table, so it stays valid for the whole run. Callers also
    // use a null result as the test for "not a tensor column".
    for (const tensor_entry& e : tensor_catalogue)
        if (e.property == p) return &e;
    return nullptr;
}

bool is_eigen(cell_property p) {
    const tensor_entry* e = tensor_of(p);
    // An _eig column differs from a plain one in that its tensor is another property: w020_eig
    // names w020, while w020 names itself.
    return e && e->tensor != p;
}

// The values of tensor `p` in `t` (w000 aside: the kernel's volume).
const double* tensor_values(const minkowski_set& t, cell_property p) {
    // The property must already be resolved through tensor_entry::tensor. An _eig column passed
    // directly, or w000, would fall to the default and read w202.
    switch (p) {
    case cell_property::w100: return &t.w100;
    case cell_property::w200: return &t.w200;
    case cell_property::w300: return &t.w300;
    case cell_property::w010: return t.w010.data();
    case cell_property::w110: return t.w110.data();
    case cell_property::w210: return t.w210.data();
    case cell_property::w310: return t.w310.data();
    case cell_property::w020: return t.w020.data();
    case cell_property::w120: return t.w120.data();
    case cell_property::w220: return t.w220.data();
    case cell_property::w320: return t.w320.data();
    case cell_property::w102: return t.w102.data();
    default: return t.w202.data();
    }
}

}  // namespace

const char* property_name(cell_property p) { return entry(p).name; }

std::vector<int> default_degrees() { return {4, 6}; }

// An empty result means the degrees are usable. The first fault in list order is reported: {4, 6,
// 4} passes 4 and 6, then finds the second 4 among the entries before it. A repeated degree would
// give two columns of the same name.
std::string degrees_fault(const std::vector<int>& degrees) {
    if (degrees.empty()) return "needs at least one degree l";
    for (std::size_t k = 0; k < degrees.size(); ++k) {
        if (degrees[k] < 1 || degrees[k] > max_structure_degree)
            return std::to_string(degrees[k]) + " is not a degree l from 1 to " + std::to_string(max_structure_degree);
        if (std::find(degrees.begin(), degrees.begin() + static_cast<long>(k), degrees[k]) != degrees.begin() + static_cast<long>(k))
            return std::to_string(degrees[k]) + " is given twice";
    }
    return "";
}

// The match is exact and case-sensitive, and p keeps its old value when nothing matches.
bool property_named(std::string_view name, cell_property& p) {
    for (const property_entry& e : catalogue)
        if (name == e.name) {
            p = e.property;
            return true;
        }
    return false;
}

std::string property_catalogue() {
    std::string text;
    for (const property_entry& e : catalogue) text += (text.empty() ? "" : ", ") + std::string(e.name);
    return text;
}

// The names follow the order of the values in a row, so their number must equal the property's
// width. Widths 3 and 6 are shared by tensors and other properties: centroid and minkowski leave
// the first switch by break and get their names in the second.
std::vector<std::string> column_names(cell_property p, const std::vector<int>& degrees) {
    const std::string name = entry(p).name;
    switch (entry(p).width) {
    case 0: {
        std::vector<std::string> names;
        // One name a degree, in the order given: q with {4, 6} yields q4 and q6, as
        // structure_metrics writes them.
        for (int l : degrees) names.push_back(name + std::to_string(l));
        return names;
    }
    case 3:
        if (tensor_of(p)) return {name + "_x", name + "_y", name + "_z"};
        break;
    case 4:
        if (is_eigen(p)) {
            const std::string base = name.substr(0, name.size() - 4);  // less "_eig"
            return {base + "_l1", base + "_l2", base + "_l3", base + "_beta"};
        }
        break;
    case 6:
        if (tensor_of(p)) return {name + "_xx", name + "_yy", name + "_zz", name + "_xy", name + "_xz", name + "_yz"};
        break;
    default:
        break;
    }
    switch (p) {
    case cell_property::index: {
        std::vector<std::string> names;
        for (int k = 3; k <= 10; ++k) names.push_back("n" + std::to_string(k));
        return names;
    }
    case cell_property::centroid:
        return {"cx", "cy", "cz"};
    case cell_property::minkowski:
        return {"w_xx", "w_yy", "w_zz", "w_xy", "w_xz", "w_yz"};
    default:
        return {entry(p).name};
    }
}

// Works backwards from column_names, so it accepts the same names that function produces. A name
// such as q6 is found when 6 is among the degrees; the bare name "index" is not a column, as its
// columns are n3 to n10. On failure p is left as it was.
bool property_of_column(std::string_view column, const std::vector<int>& degrees, cell_property& p) {
    for (const property_entry& e : catalogue) {
        const std::vector<std::string> names = column_names(e.property, degrees);
        if (std::find(names.begin(), names.end(), column) == names.end()) continue;
        p = e.property;
        return true;
    }
    return false;
}

bool needs_direction(cell_property p) { return p == cell_property::lower || p == cell_property::upper; }

bool of_network(cell_property p) { return p == cell_property::boundary_distance; }

bool particle_value(cell_property p) {
    return p == cell_property::x || p == cell_property::y || p == cell_property::z || p == cell_property::radius;
}

// Lays the properties out one after another in the order asked for, skipping repeats and those
// measured elsewhere. With {volume, centroid, q, centroid} and the degrees {4, 6}, volume is
// skipped, centroid gets offset 0, q gets offset 3 and the width ends at 5.
shape_columns::shape_columns(const std::vector<cell_property>& wanted, std::vector<int> degrees)
    : degrees_(std::move(degrees)) {
    for (cell_property p : wanted) {
        // A skipped property leaves its offset unset here, so offsets should be asked for just the
        // members of properties().
        if (measured_by_kernel(p) || of_network(p)) continue;
        bool held = false;
        for (cell_property q : properties_) held = held || q == p;
        if (held) continue;
        properties_.push_back(p);
        offset_[static_cast<std::size_t>(p)] = width_;
        width_ += entry(p).width == 0 ? degrees_.size() : entry(p).width;
        needs_neighbours_ = needs_neighbours_ || p == cell_property::neighbours;
        // The particle's own values get room in the row, but cell_shape has no coordinates to put
        // there; this flag tells the caller that they are wanted.
        needs_particles_ = needs_particles_ || particle_value(p);
    }
}

// An area scales with the square of the length factor and an edge with the factor itself, while
// the fraction is a ratio and stays. With scale_exponent 3, an area_min of 0.5 becomes 32 and an
// edge_min of 0.5 becomes 4.
face_thresholds face_thresholds::in_frame(int scale_exponent) const {
    return {std::ldexp(area_min, 2 * scale_exponent), area_fraction, std::ldexp(edge_min, scale_exponent)};
}

// The properties whose values change under the thresholds. thresholded_counts, uncount_face and
// cell_shape handle the same three, so a new one has to be added in all of them.
bool counts_faces(cell_property p) {
    return p == cell_property::faces || p == cell_property::neighbours || p == cell_property::index;
}

// When this holds, the face list is needed even if no face column was asked for, because
// cell_shape cannot judge a face from one side and apply_face_thresholds must correct its counts.
// A null shape means there are no counts to correct.
bool thresholds_need_faces(const face_thresholds& thresholds, const shape_columns* shape) {
    if (!thresholds.on() || !shape) return false;
    for (cell_property p : shape->properties())
        if (counts_faces(p)) return true;
    return false;
}

namespace {

// The edges of at least `edge_min` of the face whose entry in face_vertices
// (its order, then its vertices) starts at `at`; vertices relative to the centre.
int long_edges(const std::vector<int>& face_vertices, std::size_t at, const std::vector<double>& vertices,
               double edge_min) {
    const int order = face_vertices[at];
    // Without an edge threshold the face's full order is the answer and the vertices are not read.
    if (!(edge_min > 0)) return order;
    int count = 0;
    for (int k = 0; k < order; ++k) {
        const std::size_t a = 3 * static_cast<std::size_t>(face_vertices[at + 1 + static_cast<std::size_t>(k)]);
        const std::size_t b = 3 * static_cast<std::size_t>(face_vertices[at + 1 + static_cast<std::size_t>((k + 1) % order)]);
        double squared = 0;
        for (int d = 0; d < 3; ++d) {
            const double e = vertices[b + static_cast<std::size_t>(d)] - vertices[a + static_cast<std::size_t>(d)];
            squared += e * e;
        }
        // Squares are compared to save a root, and an edge of exactly edge_min counts. A
        // quadrilateral with one edge of 0.05 has three edges left at an edge_min of 0.1.
        count += !(squared < edge_min * edge_min);
    }
    return count;
}

// faces, neighbours and index under the thresholds (in the cell's frame):
// faces on the bounds and clip planes judged on the cell's own surface
// area, the faces with particles all counted (apply_face_thresholds takes
// away those left out).
void thresholded_counts(voro::voronoicell_base& c, voro::voronoicell_neighbor& n, const face_thresholds& t,
                        shape_scratch& scratch, int& faces, int& neighbours, std::array<int, 8>& index) {
    // c and n must be the same cell: the neighbours come from one and the geometry from the other,
    // and both are paired by the face number f. The face_vertices list has entries of varying
    // length, so `at` walks along it in step with f, also past a skipped face.
    n.neighbors(scratch.neighbours);
    c.face_areas(scratch.areas);
    c.face_vertices(scratch.face_vertices);
    c.vertices(scratch.vertices);
    const double surface = c.surface_area();
    faces = neighbours = 0;
    index.fill(0);
    std::size_t at = 0;
    for (std::size_t f = 0; f < scratch.neighbours.size();
         ++f, at += static_cast<std::size_t>(scratch.face_vertices[at]) + 1) {
        const bool particle = scratch.neighbours[f] >= 0;
        if (!particle && t.drops(scratch.areas[f], surface)) continue;
        ++faces;
        neighbours += particle;
        const int edges = long_edges(scratch.face_vertices, at, scratch.vertices, t.edge_min);
        // A face left with fewer than three long edges, or with more than ten, is still in faces
        // and neighbours but in none of the eight bins. The bins' sum may therefore be less than
        // the number of faces.
        if (edges >= 3 && edges <= 10) ++index[static_cast<std::size_t>(edges - 3)];
    }
}

}  // namespace

// Writes one row at `out`, still in the cell's frame, with `volume` in that frame too.
// neighbour_cell may be null unless the neighbours column is asked for, or thresholds are on
// together with faces or index. Under thresholds the three counts are provisional until
// apply_face_thresholds has run.
void cell_shape(voro::voronoicell_base& c, voro::voronoicell_neighbor* neighbour_cell, double radius, double volume,
                const shape_columns& columns, double* out, shape_scratch& scratch,
                const face_thresholds& thresholds) {
    // The counts under thresholds once, for faces, neighbours and index alike.
    int kept_faces = 0, kept_neighbours = 0;
    std::array<int, 8> kept_index{};
    bool have_counts = false;
    // Runs at most once a cell, and not at all when no counting column is asked for.
    const auto count_faces = [&] {
        if (!have_counts) thresholded_counts(c, *neighbour_cell, thresholds, scratch, kept_faces, kept_neighbours, kept_index);
        have_counts = true;
    };
    const bool thresholded = thresholds.on();
    // The solid once, for solid and phi_solid alike.
    double solid = 0;
    bool have_solid = false;
    const auto solid_in_cell = [&] {
        if (!have_solid) solid = sphere_in_cell(c, radius);
        have_solid = true;
        return solid;
    };
    // The cell's faces and edges read once, for the Minkowski tensors of the
    // parts asked for, q and w, mean_width, and minkowski and beta (w102).
    unsigned parts = 0;
    // These point straight into the row, so minkowski_measures writes q and w itself and the loop
    // over the properties further down has nothing to do for them. Null tells it to leave that
    // metric out.
    double* q = nullptr;
    double* w = nullptr;
    for (cell_property p : columns.properties()) {
        if (const tensor_entry* e = tensor_of(p)) parts |= e->part;
        if (p == cell_property::minkowski || p == cell_property::beta) parts |= minkowski_part::surface;
        if (p == cell_property::mean_width) parts |= minkowski_part::mean_width;
        if (p == cell_property::q) q = out + columns.offset(p);
        if (p == cell_property::w) w = out + columns.offset(p);
    }
    // With no part and neither metric asked for, the cell's mesh is not read at all. That covers a
    // row of w000 alone, since its part is 0.
    const minkowski_set tensors =
        parts || q || w ? minkowski_measures(c, parts, columns.degrees(), q, w) : minkowski_set{};
    for (cell_property p : columns.properties()) {
        double* v = out + columns.offset(p);
        if (const tensor_entry* e = tensor_of(p)) {
            if (p == cell_property::w000) {
                v[0] = volume;
                continue;
            }
            // The width is the tensor's own, not the column's: w020_eig takes 4 places in the row
            // but starts from the 6 values of w020.
            const std::size_t width = entry(e->tensor).width;
            const double* values = tensor_values(tensors, e->tensor);
            if (e->tensor == p) {
                std::copy(values, values + width, v);
            } else {
                std::array<double, 6> t{};
                std::copy(values, values + 6, t.begin());
                // The eigenvalues come in increasing order, followed by the smallest over the
                // largest: 1, 2 and 4 are written as 1, 2, 4, 0.25.
                const std::array<double, 3> ev = eigenvalues(t);
                std::copy(ev.begin(), ev.end(), v);
                v[3] = anisotropy(t);
            }
            continue;
        }
        switch (p) {
        case cell_property::area:
            v[0] = c.surface_area();
            break;
        case cell_property::faces:
            if (thresholded) {
                count_faces();
                v[0] = kept_faces;
                break;
            }
            v[0] = c.number_of_faces();
            break;
        case cell_property::neighbours: {
            if (thresholded) {
                count_faces();
                v[0] = kept_neighbours;
                break;
            }
            neighbour_cell->neighbors(scratch.neighbours);
            int shared = 0;
            // Particles have IDs from 0 on; the box's bounds and the clip planes negative ones.
            for (int id : scratch.neighbours) shared += id >= 0;
            v[0] = shared;
            break;
        }
        case cell_property::phi:
            // The whole ball over the cell's volume, even where the ball reaches past the cell's
            // faces; phi_solid takes the solid in the cell instead. A cell without volume gives 0
            // rather than a division by zero.
            v[0] = volume > 0 ? ball_volume(radius) / volume : 0.0;
            break;
        case cell_property::index: {
            if (thresholded) count_faces();
            const std::array<int, 8> counts = thresholded ? kept_index : voronoi_index(c);
            for (std::size_t k = 0; k < counts.size(); ++k) v[k] = counts[k];
            break;
        }
        case cell_property::centroid:
            c.centroid(v[0], v[1], v[2]);
            break;
        case cell_property::mean_width:
            // Computed above with the tensors, so that the edges are not collected a second time.
            v[0] = tensors.mean_width;
            break;
        case cell_property::min_width:
            v[0] = min_width(c);
            break;
        case cell_property::max_width:
            v[0] = max_width(c);
            break;
        case cell_property::minkowski:
            std::copy(tensors.w102.begin(), tensors.w102.end(), v);
            break;
        case cell_property::beta:
            v[0] = anisotropy(tensors.w102);
            break;
        // The solid in the cell.
        case cell_property::solid:
            v[0] = solid_in_cell();
            break;
        case cell_property::phi_solid:
            v[0] = volume > 0 ? solid_in_cell() / volume : 0.0;
            break;
        // q and w are in the row already. x, y, z and radius are left untouched for the caller to
        // fill.
        default:
            break;
        }
    }
}

void cell_faces(voro::voronoicell_neighbor& c, const double* centre, double radius, const std::vector<double>& stored,
                const double* lo, const double* hi, const bool* periodic, int scale_exponent,
                std::vector<cell_face>& faces, shape_scratch& scratch, const face_thresholds& thresholds) {
    // centre, radius, stored, lo and hi are all in the cell's scaled frame, with stored holding x,
    // y, z and the radius for each particle in turn. Areas and lengths in the resulting faces are
    // scaled back at once, by 2^(-2 scale_exponent) and 2^(-scale_exponent); normals, images and
    // edge counts have no unit.
    faces.clear();
    // The cell's surface area only for the thresholds to judge by.
    const double cell_area = thresholds.on() ? std::ldexp(c.surface_area(), -2 * scale_exponent) : 0.0;
    c.neighbors(scratch.neighbours);
    c.face_areas(scratch.areas);
    c.normals(scratch.normals);
    c.face_vertices(scratch.face_vertices);
    c.vertices(scratch.vertices);  // relative to the centre
    std::size_t at = 0;  // the face's entry in face_vertices: its order, then its vertices
    for (std::size_t f = 0; f < scratch.neighbours.size(); ++f, at += static_cast<std::size_t>(scratch.face_vertices[at]) + 1) {
        const int j = scratch.neighbours[f];
        if (j < 0) continue;  // the box's bounds, a clip plane
        cell_face face;
        face.neighbour = j;
        face.area = std::ldexp(scratch.areas[f], -2 * scale_exponent);
        for (int a = 0; a < 3; ++a) face.normal[a] = scratch.normals[3 * f + static_cast<std::size_t>(a)];
        // The radical plane lies at h along the normal; the other centre at
        // the distance d solving d^2 - 2 h d + (r_i^2 - r_j^2) = 0. Across a
        // periodic bound, the image nearest that point is the neighbour.
        const std::size_t v = static_cast<std::size_t>(scratch.face_vertices[at + 1]);
        // Each vertex of the face lies on its plane, so the first one is enough to give the
        // plane's signed distance from the centre.
        const double h = face.normal[0] * scratch.vertices[3 * v] + face.normal[1] * scratch.vertices[3 * v + 1] +
                         face.normal[2] * scratch.vertices[3 * v + 2];
        const double* other = &stored[4 * static_cast<std::size_t>(j)];
        // Takes the larger root. With radii 2 and 1 and centres 4 apart, h is (16 + 4 - 1) / 8 =
        // 2.375, and 2.375 + sqrt(5.640625 - 4 + 1) = 2.375 + 1.625 gives the 4 back. The max
        // keeps a slightly negative value from rounding out of the root, which would turn the
        // distance into NaN.
        const double d = h + std::sqrt(std::max(0.0, h * h - radius * radius + other[3] * other[3]));
        double squared = 0;
        for (int a = 0; a < 3; ++a) {
            double offset = other[a] - centre[a];
            if (periodic[a]) {
                const double length = hi[a] - lo[a];
                // Whole box lengths to add to the stored position. In a box of length 10, a centre
                // at 9.5 and a neighbour stored at 0.5 have the offset -9; with d = 1 along +x the
                // shift is (1 + 9) / 10 = 1, and the offset becomes 1.
                const double shift = std::nearbyint((d * face.normal[a] - offset) / length);
                offset += length * shift;
                face.image[a] = static_cast<int>(shift);
            }
            squared += offset * offset;
        }
        // The distance is taken from the stored coordinates and the whole shift rather than from
        // d, which carries the rounding of the plane's position and serves just to pick the image.
        face.distance = std::ldexp(std::sqrt(squared), -scale_exponent);
        // Negative when the two spheres overlap.
        face.gap = face.distance - std::ldexp(radius, -scale_exponent) - std::ldexp(other[3], -scale_exponent);
        // The vertices are still in the scaled frame here, so edge_min must be too; pass
        // thresholds that went through in_frame. The areas stored in the face are in input units,
        // so face_dropped needs the thresholds in those units instead.
        face.edges = long_edges(scratch.face_vertices, at, scratch.vertices, thresholds.edge_min);
        face.cell_area = cell_area;
        faces.push_back(face);
    }
}

bool face_column_named(std::string_view name) {
    return name == "area" || name == "distance" || name == "normal" || name == "gap" || name == "image";
}

// An unknown name is returned unchanged, so check it with face_column_named first.
std::vector<std::string> face_column_names(std::string_view column) {
    if (column == "normal") return {"nx", "ny", "nz"};
    if (column == "image") return {"ix", "iy", "iz"};
    return {std::string(column)};
}

bool face_dropped(const cell_face& f, const cell_face* opposite, const face_thresholds& thresholds) {
    // Both sides judge the same pair of numbers.
    const double area = opposite ? std::min(f.area, opposite->area) : 0.0;
    // Taking the smaller value of both sides makes the two calls agree: areas of 0.9 and 1.1 are
    // judged as 0.9 from either cell, so a face cannot stay on one side and vanish from the other.
    // A face with no counterpart is judged as having area 0.
    const double surface = opposite ? std::min(f.cell_area, opposite->cell_area) : f.cell_area;
    return thresholds.drops(area, surface);
}

// `row` is the particle that owns f, and the range holds the faces of f's neighbour. The images
// must be opposite: if i sees j at (1, 0, 0), j sees i at (-1, 0, 0). This tells apart several
// faces between one pair in a small periodic box, and the two faces of a particle with its own
// images.
const cell_face* opposite_face(const cell_face& f, std::size_t row, const cell_face* begin, const cell_face* end) {
    for (const cell_face* g = begin; g != end; ++g)
        if (static_cast<std::size_t>(g->neighbour) == row && g->image[0] == -f.image[0] && g->image[1] == -f.image[1] &&
            g->image[2] == -f.image[2])
            return g;
    return nullptr;
}

// Takes back what thresholded_counts added for this face, so the bins must match the ones there,
// and f.edges must have been counted with the same edge_min. The face is one with a particle,
// which is why it leaves both faces and neighbours.
void uncount_face(const cell_face& f, const shape_columns& shape, double* row) {
    for (cell_property p : shape.properties()) {
        double* v = row + shape.offset(p);
        if (p == cell_property::faces || p == cell_property::neighbours) v[0] -= 1;
        if (p == cell_property::index && f.edges >= 3 && f.edges <= 10) v[f.edges - 3] -= 1;
    }
}

void apply_face_thresholds(std::vector<cell_face>& faces, std::vector<std::size_t>& start,
                           const std::vector<std::uint32_t>& order, const face_thresholds& thresholds,
                           const shape_columns& shape, double* values) {
    const std::size_t n = start.size() - 1;
    // Faces are stored by position, with those of position p in [start[p], start[p + 1]), whereas
    // a face's neighbour is a particle index. This inverts `order`, which must be a permutation of
    // 0 to n - 1: {2, 0, 1} gives {1, 2, 0}.
    std::vector<std::uint32_t> position_of(n);
    for (std::size_t p = 0; p < n; ++p) position_of[order[p]] = static_cast<std::uint32_t>(p);
    // All faces are marked before one is removed, because the search for the opposite face needs
    // both lists whole and the old bounds in start.
    std::vector<char> dropped(faces.size(), 0);
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t k = start[p]; k < start[p + 1]; ++k) {
            const std::size_t q = position_of[static_cast<std::size_t>(faces[k].neighbour)];
            const cell_face* opposite = opposite_face(faces[k], order[p], faces.data() + start[q], faces.data() + start[q + 1]);
            dropped[k] = face_dropped(faces[k], opposite, thresholds);
            // The rows of values go by particle index, not by position. A null `values` leaves
            // just the face list to thin.
            if (dropped[k] && values) uncount_face(faces[k], shape, values + order[p] * shape.width());
        }
    remove_faces(faces, start, dropped);
}

void remove_faces(std::vector<cell_face>& faces, std::vector<std::size_t>& start, const std::vector<char>& dropped) {
    const std::size_t n = start.size() - 1;
    std::size_t kept = 0;
    for (std::size_t p = 0; p < n; ++p) {
        // Keeps the old bound before it is overwritten; start[p + 1] still holds its old value at
        // this point. As kept cannot exceed k, faces can be moved down in place. With start {0, 2,
        // 5} and the marks {0, 1, 0, 0, 1}, start becomes {0, 1, 3}.
        const std::size_t first = start[p];
        start[p] = kept;
        for (std::size_t k = first; k < start[p + 1]; ++k)
            if (!dropped[k]) faces[kept++] = faces[k];
    }
    start[n] = kept;
    faces.resize(kept);
}

std::string face_fault(std::vector<face_side>& sides, double tolerance, long long& at) {
    // A pair's faces from the lower position's side and from the higher's,
    // each side's areas sorted, must match one for one. A particle's faces
    // with its own images come in pairs, both on its side.
    std::sort(sides.begin(), sides.end(), [](const face_side& a, const face_side& b) {
        // Groups each pair's faces together, and puts the areas in increasing order within a side,
        // so that equal faces of a particle with its own images end up next to each other. The
        // pairs are then checked in order of position, which settles which fault is reported
        // first.
        if (a.low != b.low) return a.low < b.low;
        if (a.high != b.high) return a.high < b.high;
        if (a.side != b.side) return a.side < b.side;
        return a.area < b.area;
    });
    std::string fault;
    const auto fail = [&](long long position, long long from, long long to, double area, const std::string& there) {
        // `at` receives the pair's lower position and is written on a fault alone, so it means
        // nothing when the returned string is empty.
        at = position;
        fault = "the faces between the particles do not match: ID " + std::to_string(from) + " has a face of area " +
                shortest(area) + " with ID " + std::to_string(to) + ", " + there +
                "; the tessellation cannot be trusted";
    };
    for (std::size_t a = 0; a < sides.size();) {
        std::size_t b = a;
        while (b < sides.size() && sides[b].low == sides[a].low && sides[b].high == sides[a].high) ++b;
        // [a, b): one pair's faces. The sides, each without its vanishing faces.
        std::vector<double> seen[2];
        for (std::size_t k = a; k < b; ++k)
            if (sides[k].area > tolerance) seen[sides[k].side].push_back(sides[k].area);
        const face_side& pair = sides[a];
        if (pair.low == pair.high) {
            // Faces with its own images: in pairs of equal areas.
            const std::vector<double>& own = seen[0];
            // With a tolerance of 0.1, the areas {1, 1, 2} match in the first step and fail in the
            // second, where 2 is left without a partner.
            for (std::size_t k = 0; k < own.size() && fault.empty(); k += 2)
                if (k + 1 == own.size() || own[k + 1] - own[k] > tolerance)
                    fail(pair.low, pair.low_id, pair.low_id, own[k],
                         "which has no face of that area across the periodic bound");
        } else {
            // A face just above the tolerance on one side may be seen just
            // below it from the other: its sides are matched among all the
            // pair's faces, largest first, and what is left over on the
            // longer side must vanish.
            std::vector<double> all[2];
            for (std::size_t k = a; k < b; ++k) all[sides[k].side].push_back(sides[k].area);
            for (std::vector<double>& v : all) std::sort(v.begin(), v.end(), std::greater<double>());
            // With a tolerance of 0.1, {2, 0.11} against {2, 0.09, 0.05} passes: 2 meets 2, 0.11
            // meets 0.09, and the 0.05 left over is small enough. Filtering by the tolerance first
            // would have left 0.11 without a partner.
            const std::size_t n = std::min(all[0].size(), all[1].size());
            for (std::size_t k = 0; k < n && fault.empty(); ++k)
                if (std::fabs(all[0][k] - all[1][k]) > tolerance)
                    fail(pair.low, pair.low_id, pair.high_id, all[0][k], "seen from there as " + shortest(all[1][k]));
            // The areas are in decreasing order, so if the first one left over is within the
            // tolerance, the rest are too.
            if (fault.empty() && all[0].size() > n && all[0][n] > tolerance)
                fail(pair.low, pair.low_id, pair.high_id, all[0][n], "which has no such face with it");
            if (fault.empty() && all[1].size() > n && all[1][n] > tolerance)
                fail(pair.low, pair.high_id, pair.low_id, all[1][n], "which has no such face with it");
        }
        if (!fault.empty()) return fault;
        a = b;
    }
    return fault;
}

// Compares each shared face as seen from its two cells and throws check_failure with the first
// mismatch. The tolerance is in the units of the stored areas. Run it on the complete list: faces
// whose counterpart has been taken away would be reported as mismatches.
void check_faces(const std::vector<cell_face>& faces, const std::vector<std::size_t>& start,
                 const std::vector<std::uint32_t>& order, double tolerance,
                 const std::function<long long(std::size_t)>& id_of) {
    const std::size_t n = start.size() - 1;
    std::vector<std::uint32_t> position_of(n);
    for (std::size_t p = 0; p < n; ++p) position_of[order[p]] = static_cast<std::uint32_t>(p);
    std::vector<face_side> sides;
    sides.reserve(faces.size());
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t k = start[p]; k < start[p + 1]; ++k) {
            const std::size_t j = static_cast<std::size_t>(faces[k].neighbour), q = position_of[j];
            const long long own = id_of(order[p]), other = id_of(j);
            // The side with the lower position is 0, whichever cell the face came from, so both
            // views of a pair land in one group. A face with the particle's own image has p equal
            // to q and goes to side 0, where face_fault looks for it.
            if (p <= q) sides.push_back({static_cast<long long>(p), static_cast<long long>(q), 0, faces[k].area, own, other});
            else sides.push_back({static_cast<long long>(q), static_cast<long long>(p), 1, faces[k].area, other, own});
        }
    }
    long long at = 0;
    const std::string fault = face_fault(sides, tolerance, at);
    if (!fault.empty()) throw check_failure(fault);
}

// Undoes the frame's scaling for one row, so it must run once a row; a second call would scale
// again. With scale_exponent 3, an area of 32 becomes 32 / 2^6 = 0.5. Powers of two change just
// the exponent, so no digits are lost short of underflow or overflow.
void shape_to_input_units(const shape_columns& columns, int scale_exponent, double* values) {
    if (scale_exponent == 0) return;
    const auto scale = [&](std::size_t at, std::size_t count, int power) {
        for (std::size_t k = 0; k < count; ++k)
            values[at + k] = std::ldexp(values[at + k], -power * scale_exponent);
    };
    for (cell_property p : columns.properties()) {
        const std::size_t at = columns.offset(p);
        switch (p) {
        case cell_property::area:
            scale(at, 1, 2);
            break;
        case cell_property::minkowski:
            scale(at, 6, 2);
            break;
        case cell_property::centroid:
            scale(at, 3, 1);
            break;
        case cell_property::mean_width:
        case cell_property::min_width:
        case cell_property::max_width:
            scale(at, 1, 1);
            break;
        // The solid in the cell (the particle's own values are the input's already).
        case cell_property::solid:
            scale(at, 1, 3);
            break;
        default:
            // Covers the tensor columns, w000 among them with power 3. Counts, phi, beta, q and w
            // have no tensor entry and stay as they are; a new property with a unit needs a case
            // above or an entry in tensor_catalogue.
            if (const tensor_entry* e = tensor_of(p))
                scale(at, is_eigen(p) ? 3 : entry(p).width, e->power);  // not an _eig's beta
            break;  // counts and ratios
        }
    }
}

}  // namespace feret
