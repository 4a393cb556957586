#include "feret/profile.hh"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/format.hh"
#include "feret/extent.hh"

namespace feret {

bool cut_leaves_cell(const voro::voronoicell& cell, point d, double t) {
    // The plane test the library makes of vertex n (its coordinates are
    // doubled): pts[n] . d - 2t, inside below -tolerance2, outside above it,
    // the finer tolerance deciding in between. A vertex clearly inside by a
    // margin is inside whatever rounding the test takes.
    const double s = t + t;
    const double inside = -library_tolerance2 - unchanged_cut_margin;
    const double* q = cell.pts;
    int near = 0;
    for (int n = 0; n < cell.p; ++n, q += 3) {
        const double u = (q[0] * d.x + q[1] * d.y) + (q[2] * d.z - s);
        if (u <= inside) continue;
        // One vertex may touch the plane: at or below its finer tolerance
        // it is on the plane (or inside), and with every other vertex inside
        // the library's search stops at it and leaves the cell as it is.
        if (u > library_tolerance - unchanged_cut_margin || ++near > 1) return false;
    }
    return true;
}

// ---- Closed form.

namespace {

void sort4(int r[4]) {
    if (r[0] > r[1]) std::swap(r[0], r[1]);
    if (r[2] > r[3]) std::swap(r[2], r[3]);
    if (r[0] > r[2]) std::swap(r[0], r[2]);
    if (r[1] > r[3]) std::swap(r[1], r[3]);
    if (r[1] > r[2]) std::swap(r[1], r[2]);
}

// Splits the cell into tetrahedra fanned from its lowest vertex along d,
// one per triangle of every face that does not contain that vertex. Faces
// are traced as the library traces them, but edges are marked in a side
// table so that the cell stays untouched. Returns the sum of the volumes.
double build_tetrahedra(voro::voronoicell& c, point d, profile_workspace& w) {
    const int p = c.p;
    w.height.resize(p);
    int low = 0;
    for (int i = 0; i < p; ++i) {
        const double* q = c.pts + 3 * i;
        w.height[i] = (d.x * (0.5 * q[0]) + d.y * (0.5 * q[1])) + d.z * (0.5 * q[2]);
        if (w.height[i] < w.height[low]) low = i;
    }
    // The distinct heights, ascending, and each vertex's place among them.
    w.order.resize(p);
    for (int i = 0; i < p; ++i) w.order[i] = i;
    std::sort(w.order.begin(), w.order.end(), [&w](int a, int b) { return w.height[a] < w.height[b]; });
    w.level.clear();
    w.rank.resize(p);
    for (int i : w.order) {
        if (w.level.empty() || w.height[i] > w.level.back()) w.level.push_back(w.height[i]);
        w.rank[i] = static_cast<int>(w.level.size()) - 1;
    }

    w.slot_offset.resize(p + 1);
    int slots = 0;
    for (int i = 0; i < p; ++i) {
        w.slot_offset[i] = slots;
        slots += c.nu[i];
    }
    w.slot_offset[p] = slots;
    w.visited.assign(slots, 0);
    w.tetrahedra.clear();

    const double* o = c.pts + 3 * low;
    double total = 0;
    for (int i = 0; i < p; ++i) {
        for (int j = 0; j < c.nu[i]; ++j) {
            if (w.visited[w.slot_offset[i] + j]) continue;
            w.face.clear();
            bool touches_low = false;
            int cur = i, slot = j;
            do {
                w.visited[w.slot_offset[cur] + slot] = 1;
                w.face.push_back(cur);
                touches_low |= cur == low;
                const int next = c.ed[cur][slot];
                slot = c.cycle_up(c.ed[cur][c.nu[cur] + slot], next);
                cur = next;
            } while (cur != i);
            if (touches_low) continue;
            const double* a = c.pts + 3 * w.face[0];
            const double ax = a[0] - o[0], ay = a[1] - o[1], az = a[2] - o[2];
            for (std::size_t k = 1; k + 1 < w.face.size(); ++k) {
                const double* b = c.pts + 3 * w.face[k];
                const double* e = c.pts + 3 * w.face[k + 1];
                const double bx = b[0] - o[0], by = b[1] - o[1], bz = b[2] - o[2];
                const double ex = e[0] - o[0], ey = e[1] - o[1], ez = e[2] - o[2];
                // Doubled coordinates: det / 6 / 8.
                const double volume =
                    (ax * (by * ez - bz * ey) + ay * (bz * ex - bx * ez) + az * (bx * ey - by * ex)) * (1.0 / 48.0);
                profile_workspace::tetrahedron t{
                    volume, {w.rank[low], w.rank[w.face[0]], w.rank[w.face[k]], w.rank[w.face[k + 1]]}};
                sort4(t.r);
                w.tetrahedra.push_back(t);
                total += volume;
            }
        }
    }
    // The face orientation fixes the sign of every volume alike.
    if (total < 0) {
        for (auto& t : w.tetrahedra) t.volume = -t.volume;
        total = -total;
    }
    return total;
}

// The fraction of a tetrahedron with ascending vertex heights g0..g3 below
// height t, with every ratio dividing a smaller non-negative difference by a
// larger one:
//   g0 <= t < g1: (t-g0)^3 / ((g1-g0)(g2-g0)(g3-g0))
//   g1 <= t < g2: two vertices below, a wedge split into three tetrahedra:
//                 ab + (1-a)bc + (1-b)ce with a = (t-g0)/(g2-g0),
//                 b = (t-g0)/(g3-g0), c = (t-g1)/(g2-g1), e = (t-g1)/(g3-g1)
//   g2 <= t < g3: 1 - (g3-t)^3 / ((g3-g0)(g3-g1)(g3-g2))
//
// Between two consecutive vertex heights H_j <= t < H_j+1 the volume below t
// is therefore a cubic in s = t - H_j. Each tetrahedron adds its share to
// the cubic of every interval it spans, expanded about H_j; over the interval
// every term of an expansion is at most a few times the tetrahedron's volume,
// so the sum loses nothing to cancellation. Each slice then evaluates the
// cubic of its interval.
void evaluate(profile_workspace& w, const double* t, int slices, double* row) {
    const std::vector<double>& h = w.level;
    const int m = static_cast<int>(h.size());
    w.coefficients.assign(4 * static_cast<std::size_t>(m), 0.0);
    w.whole.assign(static_cast<std::size_t>(m) + 1, 0.0);
    w.lowest.assign(static_cast<std::size_t>(m) + 1, 0.0);
    double* coefficient = w.coefficients.data();
    for (const auto& tet : w.tetrahedra) {
        const int* r = tet.r;
        const double g0 = h[r[0]], g1 = h[r[1]], g2 = h[r[2]], g3 = h[r[3]];
        const double v = tet.volume;
        // One vertex below: every tetrahedron is fanned from the lowest
        // vertex, so g0 = h[0] for all of them and their cubics
        // c (t - h[0])^3 add up to one, gathered below by where they end.
        if (r[0] < r[1]) w.lowest[r[1]] += v * ((1.0 / (g1 - g0)) * (1.0 / (g2 - g0)) * (1.0 / (g3 - g0)));
        if (r[1] < r[2]) {  // two below: v (ab + (1-a)bc + (1-b)ce), each factor linear in s
            // The cubic about g1, then moved to each interval's own lower
            // level h[j] = g1 + e (each term stays within a few v over the
            // piece, so the shift loses nothing to cancellation).
            const double r02 = 1.0 / (g2 - g0), r03 = 1.0 / (g3 - g0);
            const double r12 = 1.0 / (g2 - g1), r13 = 1.0 / (g3 - g1);
            const double a0 = (g1 - g0) * r02, b0 = (g1 - g0) * r03;
            // At s = 0 (t = g1): c = e = 0.
            const double ab0 = a0 * b0, ab1 = a0 * r03 + r02 * b0, ab2 = r02 * r03;
            const double p0 = 1.0 - a0, p1 = -r02;
            const double q1 = b0 * r12, q2 = r03 * r12;
            const double u0 = 1.0 - b0, u1 = -r03;
            const double w2 = r12 * r13;
            const double k0 = v * ab0;
            const double k1 = v * (ab1 + p0 * q1);
            const double k2 = v * (ab2 + (p0 * q2 + p1 * q1) + u0 * w2);
            const double k3 = v * (p1 * q2 + u1 * w2);
            for (int j = r[1]; j < r[2]; ++j) {
                const double e = h[j] - g1;
                double* q = coefficient + 4 * j;
                q[0] += k0 + e * (k1 + e * (k2 + e * k3));
                q[1] += k1 + e * (2.0 * k2 + e * (3.0 * k3));
                q[2] += k2 + e * (3.0 * k3);
                q[3] += k3;
            }
        }
        if (r[2] < r[3]) {  // three below: v - v (g3-t)^3 / ((g3-g0)(g3-g1)(g3-g2))
            const double c = v * ((1.0 / (g3 - g0)) * (1.0 / (g3 - g1)) * (1.0 / (g3 - g2)));
            for (int j = r[2]; j < r[3]; ++j) {
                const double u = g3 - h[j];
                double* q = coefficient + 4 * j;
                q[0] += v - c * (u * u * u);
                q[1] += 3.0 * c * (u * u);
                q[2] -= 3.0 * c * u;
                q[3] += c;
            }
        }
        w.whole[r[3]] += v;  // all of it from its highest vertex on
    }
    // The one-below cubics: on the interval from h[j], those that end above
    // it, summed from the top down (positive terms only).
    double sum = 0.0;
    for (int j = m - 1; j >= 0; --j) {
        sum += w.lowest[static_cast<std::size_t>(j) + 1];
        if (sum == 0.0) continue;
        const double u = h[j] - h[0];
        double* q = coefficient + 4 * j;
        q[0] += sum * (u * u * u);
        q[1] += 3.0 * sum * (u * u);
        q[2] += 3.0 * sum * u;
        q[3] += sum;
    }
    // Slices: t[1..N] ascend, so the interval index only moves up.
    int j = -1;
    double below = 0;  // volume of the tetrahedra whole at or below h[j]
    row[0] = 0.0;
    for (int k = 1; k <= slices; ++k) {
        while (j + 1 < m && h[j + 1] <= t[k]) below += w.whole[++j];
        if (j < 0) {
            row[k] = 0.0;
            continue;
        }
        const double s = t[k] - h[j];
        const double* q = coefficient + 4 * j;
        row[k] = below + (q[0] + s * (q[1] + s * (q[2] + s * q[3])));
    }
}

// The tetrahedra and the slice positions t_k of one cell; returns the sum of
// the tetrahedra's volumes.
double prepare(voro::voronoicell& cell, point d, double lo, double hi, int slices, profile_workspace& w) {
    const double total = build_tetrahedra(cell, d, w);
    w.t.resize(static_cast<std::size_t>(slices) + 1);
    w.t[0] = lo;
    for (int k = 1; k <= slices; ++k) w.t[k] = slice_position(k, lo, hi, slices);
    return total;
}

}  // namespace

void closed_form_profile(voro::voronoicell& cell, point d, double lo, double hi, int slices, double* row,
                         profile_workspace& w) {
    prepare(cell, d, lo, hi, slices, w);
    evaluate(w, w.t.data(), slices, row);
}

double cell_profile(voro::voronoicell& cell, point d, double lo, double hi, int slices, double* row,
                    profile_workspace& w, profile_counts& counts) {
    ++counts.rows;
    const double total = prepare(cell, d, lo, hi, slices, w);
    const double volume = cell.volume();

    row[0] = 0.0;
    if (!(std::fabs(total - volume) <= consistency_limit * volume)) {
        for (int k = 1; k <= slices; ++k) row[k] = volume_below(cell, w.cut, d, w.t[k]);
        ++counts.cut_rows;
        counts.cut_entries += slices;
        return volume;
    }
    evaluate(w, w.t.data(), slices, row);

    // Every entry goes through the same guard, the top one included: there
    // the plane touches the top vertex, within the library's snapping
    // distance. Where the cut provably leaves the cell as it is (one vertex
    // on the plane, all others clearly below) the entry is the cell's own
    // volume; otherwise the cut may differ from it by a few ulps, enough to
    // print differently at a decimal tie, and the cut is made.
    const double band = rounding_guard * volume;
    std::size_t next_vertex = 0;  // first level not below t_k - vertex_guard
    for (int k = 1; k <= slices; ++k) {
        const double t = w.t[k];
        while (next_vertex < w.level.size() && w.level[next_vertex] <= t - vertex_guard) ++next_vertex;
        const bool vertex_near = next_vertex < w.level.size() && w.level[next_vertex] < t + vertex_guard;
        if (vertex_near && cut_leaves_cell(cell, d, t)) {
            row[k] = volume;
        } else if (vertex_near || !prints_alike_within(row[k], band)) {
            row[k] = volume_below(cell, w.cut, d, t);
            ++counts.cut_entries;
        }
    }
    return volume;
}

// ---- The pass.

namespace {

// Scratch space of on_a_wall().
struct wall_scratch {
    std::vector<unsigned> on;  // per vertex: a bit for every wall plane it lies on
    std::vector<int> slot_offset;
    std::vector<char> visited;
};

// Whether the computed cell `c` has a face on one of the walls, its vertices
// at `vertices` (x, y, z one after another, in the order of c.pts). A face
// lies on a wall's plane when every vertex of it does (within wall_guard,
// the rounding of a vertex the wall's cut made): the cell lies on one side of
// the plane, so such a face is where the cell meets the wall. Most cells have
// no vertex near any wall and are passed over at once; the others have their
// faces traced as the library traces them, the cell untouched.
bool on_a_wall(voro::voronoicell_base& c, const std::vector<double>& vertices, const std::vector<bounding_plane>& walls,
               wall_scratch& w) {
    const int p = c.p;
    w.on.assign(static_cast<std::size_t>(p), 0u);
    bool any = false;
    for (int i = 0; i < p; ++i)
        for (std::size_t k = 0; k < walls.size(); ++k)
            if (std::fabs(walls[k].axis >= 0 ? vertices[3 * static_cast<std::size_t>(i) + static_cast<std::size_t>(walls[k].axis)] -
                                                   walls[k].at
                                             : beyond_tilted(walls[k], &vertices[3 * static_cast<std::size_t>(i)])) <= wall_guard) {
                w.on[static_cast<std::size_t>(i)] |= 1u << k;
                any = true;
            }
    if (!any) return false;
    w.slot_offset.resize(static_cast<std::size_t>(p) + 1);
    int slots = 0;
    for (int i = 0; i < p; ++i) {
        w.slot_offset[static_cast<std::size_t>(i)] = slots;
        slots += c.nu[i];
    }
    w.visited.assign(static_cast<std::size_t>(slots), 0);
    for (int i = 0; i < p; ++i) {
        if (!w.on[static_cast<std::size_t>(i)]) continue;
        for (int j = 0; j < c.nu[i]; ++j) {
            if (w.visited[static_cast<std::size_t>(w.slot_offset[static_cast<std::size_t>(i)] + j)]) continue;
            unsigned common = ~0u;
            int cur = i, slot = j;
            do {
                w.visited[static_cast<std::size_t>(w.slot_offset[static_cast<std::size_t>(cur)] + slot)] = 1;
                common &= w.on[static_cast<std::size_t>(cur)];
                const int next = c.ed[cur][slot];
                slot = c.cycle_up(c.ed[cur][c.nu[cur] + slot], next);
                cur = next;
            } while (cur != i);
            if (common) return true;
        }
    }
    return false;
}

// x, y, z and radius of every particle the container stores (table rows,
// then images), by block_view::stored_index.
std::vector<double> stored_by_row(tessellation& t) {
    std::size_t rows = 0;
    t.for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s) rows = std::max(rows, block.stored_index(s) + 1);
        },
        nullptr, 1);
    std::vector<double> stored(4 * rows, 0.0);
    t.for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s) {
                const point c = block.centre(s);
                double* at = &stored[4 * block.stored_index(s)];
                at[0] = c.x;
                at[1] = c.y;
                at[2] = c.z;
                at[3] = block.radius(s);
            }
        },
        nullptr);
    return stored;
}

struct alignas(64) profile_worker {
    voro::voronoicell cell;
    voro::voronoicell_neighbor neighbour_cell;  // for the shape columns that need the neighbours
    shape_scratch shape;
    wall_scratch walls;
    std::vector<double> vertex_list;
    profile_workspace work;
    profile_counts counts;
    int empty = 0;
};

}  // namespace

profile_summary measure_windows(tessellation& t, const row_directions& orientations, std::size_t rows,
                                int slices, std::size_t window,
                                const std::function<void(const measured_window&)>& emit, const char* progress_label,
                                const std::function<std::size_t(std::size_t)>& row_at, bool boundary,
                                const computed_cell& computed, const cell_extras& extras) {
    const std::size_t width = slices > 0 ? static_cast<std::size_t>(slices) + 1 : 0;
    const shape_columns* const shape = extras.shape && !extras.shape->empty() ? extras.shape : nullptr;
    const std::size_t shape_width = shape ? shape->width() : 0;
    // With the neighbours asked for, the cell is computed with them, once;
    // the profile's closed form takes the plain cell, so a profile computes both.
    const face_thresholds thresholds = extras.thresholds.in_frame(t.frame_exponent());
    const bool neighbour_cell =
        (shape && shape->needs_neighbours()) || extras.faces || thresholds_need_faces(thresholds, shape);
    const bool directed = !orientations.empty();
    // The particle's own values, for empty cells too.
    const bool particle_values = shape && shape->needs_particles();
    if (particle_values && !extras.particle)
        throw std::invalid_argument("the particle's own columns need the input's centres and radii");
    constexpr cell_property value_of[4] = {cell_property::x, cell_property::y, cell_property::z, cell_property::radius};
    bool held_value[4] = {};
    for (int k = 0; particle_values && k < 4; ++k) held_value[k] = shape->holds(value_of[k]);
    const auto write_particle_values = [&](std::size_t row, double* out) {
        double values[4];
        extras.particle(row, values);
        for (int k = 0; k < 4; ++k)
            if (held_value[k]) out[shape->offset(value_of[k])] = values[k];
    };
    const std::size_t row_bytes = (3 + width + shape_width) * sizeof(double) + (boundary ? 1 : 0) +
                                  (extras.faces ? sizeof(std::vector<cell_face>) : 0);
    window = std::min(window, std::max(min_rows_per_window, rows * window_bytes_per_row / (2 * row_bytes)));
    window = std::min(window, std::max<std::size_t>(rows, 1));
    std::vector<profile_worker> state(t.workers());
    // Two windows' room: one is computed while the other is handed out.
    const std::size_t room = 2 * window;
    std::vector<double> lower(room), upper(room), volume(room), profile(room * width);
    std::vector<unsigned char> on_bound(boundary ? room : 0, 0);
    std::vector<double> shape_values(room * shape_width);
    std::vector<std::vector<cell_face>> faces(extras.faces ? room : 0);
    const std::vector<double> stored = extras.faces ? stored_by_row(t) : std::vector<double>{};
    // The container's own box: the images across its periodic bounds are
    // the neighbours (a tilted box's images are held, in a bounded container).
    t.certify();
    const voro::container_poly& con = t.container();
    const double frame_lo[3] = {con.ax, con.ay, con.az}, frame_hi[3] = {con.bx, con.by, con.bz};
    const bool frame_periodic[3] = {con.xperiodic, con.yperiodic, con.zperiodic};
    const std::vector<bounding_plane> walls = boundary ? t.wall_planes() : std::vector<bounding_plane>{};
    profile_summary summary;
    t.for_each_row_window(
        rows, window,
        [&](const block_view& block, int s, std::size_t position, int w) {
            profile_worker& my = state[w];
            const bool plain = !neighbour_cell || slices > 0;
            const std::size_t i = position % room, row = row_at ? row_at(position) : position;
            if (particle_values) write_particle_values(row, &shape_values[i * shape_width]);
            if (plain ? !block.compute_cell(my.cell, s) : !block.compute_cell(my.neighbour_cell, s)) {
                ++my.empty;
                return;
            }
            if (plain && neighbour_cell) block.compute_cell(my.neighbour_cell, s);
            voro::voronoicell_base& cell = plain ? static_cast<voro::voronoicell_base&>(my.cell) : my.neighbour_cell;
            if (computed) computed(cell, block.centre(s), position, w);
            const point centre = block.centre(s);
            const point direction = directed ? orientations[row] : point{0, 0, 0};
            if (directed) {
                if (plain) cell_extent(my.cell, centre, direction, my.vertex_list, lower[i], upper[i]);
                else cell_extent(my.neighbour_cell, centre, direction, my.vertex_list, lower[i], upper[i]);
            } else if (boundary) {
                cell.vertices(centre.x, centre.y, centre.z, my.vertex_list);
            }
            volume[i] = slices > 0 ? cell_profile(my.cell, direction, lower[i], upper[i], slices,
                                                  &profile[i * width], my.work, my.counts)
                                   : cell.volume();
            if (boundary) on_bound[i] = on_a_wall(cell, my.vertex_list, walls, my.walls);
            if (shape_width)
                cell_shape(cell, neighbour_cell ? &my.neighbour_cell : nullptr, block.radius(s), volume[i], *shape,
                           &shape_values[i * shape_width], my.shape, thresholds);
            if (extras.faces) {
                const double at[3] = {centre.x, centre.y, centre.z};
                cell_faces(my.neighbour_cell, at, block.radius(s), stored, frame_lo, frame_hi, frame_periodic,
                           t.frame_exponent(), faces[i], my.shape, thresholds);
                // A tilted box's images are particles of their own: the face's image is theirs.
                if (t.images() > 0)
                    for (cell_face& face : faces[i]) {
                        if (const std::int32_t* shift = t.image_shift(face.neighbour))
                            for (int a = 0; a < 3; ++a) face.image[a] = shift[a];
                        face.neighbour = static_cast<int>(t.row_of(face.neighbour));
                    }
            }
        },
        [&](std::size_t first, std::size_t last, const on_workers_function& on_workers) {
            const std::size_t base = first % room, count = last - first;
            double* const lo = &lower[base];
            double* const hi = &upper[base];
            double* const vol = &volume[base];
            double* const prof = width ? &profile[base * width] : nullptr;
            unsigned char* const bound = boundary ? &on_bound[base] : nullptr;
            double* const shapes = shape_width ? &shape_values[base * shape_width] : nullptr;
            for (std::size_t i = 0; i < count; ++i) summary.cells.volume += vol[i];
            if (t.scaled()) {
                for (std::size_t i = 0; i < count; ++i) {
                    lo[i] = t.input_length(lo[i]);
                    hi[i] = t.input_length(hi[i]);
                    vol[i] = t.input_volume(vol[i]);
                }
                for (std::size_t i = 0; i < count * width; ++i) prof[i] = t.input_volume(prof[i]);
                for (std::size_t i = 0; i < count && shapes; ++i)
                    shape_to_input_units(*shape, t.frame_exponent(), shapes + i * shape_width);
            }
            emit(measured_window{first, last, lo, hi, vol, prof, bound, shapes, shape_width,
                                 extras.faces ? &faces[base] : nullptr, on_workers, t.workers()});
            for (std::size_t i = 0; i < count && extras.faces; ++i) faces[base + i].clear();
            if (shapes) std::fill(shapes, shapes + count * shape_width, 0.0);
            if (bound) std::fill(bound, bound + count, 0);
            std::fill(lo, lo + count, 0.0);
            std::fill(hi, hi + count, 0.0);
            std::fill(vol, vol + count, 0.0);
            if (prof) std::fill(prof, prof + count * width, 0.0);
        },
        progress_label, row_at);
    for (const profile_worker& my : state) {
        summary.cells.empty += my.empty;
        summary.counts += my.counts;
    }
    return summary;
}

}  // namespace feret
