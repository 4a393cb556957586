#include "core/exact_cell.hh"

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Regular_triangulation_3.h>
#include <CGAL/Regular_triangulation_cell_base_3.h>
#include <CGAL/Regular_triangulation_vertex_base_3.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "feret/config.hh"

namespace feret {
namespace detail {

namespace {

// The triangulation decides with exact predicates on the sites as doubles;
// its vertices, the power centres, are constructed exactly from the same
// doubles and rounded once (a tetrahedron of nearly cospherical sites, as
// near a tie, puts its centre far off in inexact arithmetic).
using kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using exact_kernel = CGAL::Exact_predicates_exact_constructions_kernel;
using exact = exact_kernel::FT;
using vertex_base = CGAL::Triangulation_vertex_base_with_info_3<int, kernel, CGAL::Regular_triangulation_vertex_base_3<kernel>>;
using cell_base = CGAL::Regular_triangulation_cell_base_3<kernel>;
using triangulation =
    CGAL::Regular_triangulation_3<kernel, CGAL::Triangulation_data_structure_3<vertex_base, cell_base>>;

// A lazily exact coordinate (in the tessellation's frame, a box of side 1
// to 4) as a double: the middle of its interval when that is narrower than
// exact_vertex_interval (the usual case), else its exact value rounded.
double rounded(const exact& v) {
    const CGAL::Interval_nt<false>& i = v.approx();
    if (i.sup() - i.inf() <= exact_vertex_interval) return CGAL::to_double(i);
    return CGAL::to_double(CGAL::exact(v));
}

// A particle, a periodic image of one, or the cell's own particle mirrored
// in a bounding plane: what the exact cell is computed from. Sites are
// ordered by where they lie (the stored centre, then the image; a mirror by
// its wall), not by the library's IDs, which are a rank's own rows in a
// distributed run: so that every worker and rank takes the same steps.
struct site {
    int kind;      // 0: a particle or its image; 1: the mirror in walls[id]
    int id;        // the library's ID, or the wall's place in the list
    int image[3];  // periodic image: multiples of the box's sides
    double at[3];  // where the container stores it (the mirror: the centre)
    double radius;
    bool operator<(const site& o) const {
        if (kind != o.kind) return kind < o.kind;
        if (kind == 1) return id < o.id;
        for (int a = 0; a < 3; ++a)
            if (at[a] != o.at[a]) return at[a] < o.at[a];
        return std::lexicographical_compare(image, image + 3, o.image, o.image + 3);
    }
};

// What a cell is computed around: its particle, the container's geometry.
struct around {
    voro::container_poly& con;
    int block, slot;
    const std::vector<bounding_plane>& walls;
    double centre[3];
    double radius;
    double length[3];
    bool periodic[3];
    around(voro::container_poly& c, int b, int s, const std::vector<bounding_plane>& w)
        : con(c), block(b), slot(s), walls(w) {
        const double* p = c.p[b] + 4 * s;
        for (int a = 0; a < 3; ++a) centre[a] = p[a];
        radius = p[3];
        const double lo[3] = {c.ax, c.ay, c.az}, hi[3] = {c.bx, c.by, c.bz};
        const bool wraps[3] = {c.xperiodic, c.yperiodic, c.zperiodic};
        for (int a = 0; a < 3; ++a) {
            length[a] = hi[a] - lo[a];
            periodic[a] = wraps[a];
        }
    }
    int id() const { return con.id[block][slot]; }
};

// The largest distance from the centre to a vertex of the cell, squared and doubled.
double doubled_reach_squared(const voro::voronoicell_base& c) {
    double largest = 0;
    for (int k = 0; k < c.p; ++k) {
        const double* v = c.pts + 3 * k;
        largest = std::max(largest, v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    }
    return largest;
}

// The largest distance from the centre to a vertex of the cell.
double vertex_reach(const voro::voronoicell_base& c) { return 0.5 * std::sqrt(doubled_reach_squared(c)); }

// How far a particle can lie from the centre and still cut a cell whose
// vertices lie within `vertex_distance` of it: its radical plane must come
// nearer than that (design.md, the certificate).
double cutting_reach(const around& x, double vertex_distance) {
    const double r2 = vertex_distance * vertex_distance + x.con.max_radius * x.con.max_radius - x.radius * x.radius;
    return vertex_distance + std::sqrt(std::max(0.0, r2));
}

// Every particle and periodic image whose centre lies within `reach` of the
// cell's centre (the cell's own particle among them), sorted by key; or
// more than exact_cell_sites entries, not to be read, when there are more
// or when more than that many blocks would have to be looked at.
std::vector<site> sites_within(const around& x, double reach, bool sorted = true) {
    voro::container_poly& con = x.con;
    const int n[3] = {con.nx, con.ny, con.nz};
    const double size[3] = {con.boxx, con.boxy, con.boxz};
    const double origin[3] = {con.ax, con.ay, con.az};
    int lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = static_cast<int>(std::floor((x.centre[a] - reach - origin[a]) / size[a]));
        hi[a] = static_cast<int>(std::floor((x.centre[a] + reach - origin[a]) / size[a]));
        if (!x.periodic[a]) {
            lo[a] = std::max(lo[a], 0);
            hi[a] = std::min(hi[a], n[a] - 1);
        }
    }
    std::vector<site> sites;
    // Blocks that many (images across a thin periodic side) hold too many sites, or take too long to look at.
    double blocks = 1;
    for (int a = 0; a < 3; ++a) blocks *= hi[a] - lo[a] + 1.0;
    if (blocks > static_cast<double>(exact_cell_sites)) {
        sites.resize(exact_cell_sites + 1);
        return sites;
    }
    const auto floor_div = [](int k, int m) { return k >= 0 ? k / m : -((-k + m - 1) / m); };
    for (int k = lo[2]; k <= hi[2]; ++k)
        for (int j = lo[1]; j <= hi[1]; ++j)
            for (int i = lo[0]; i <= hi[0]; ++i) {
                const int unwrapped[3] = {i, j, k};
                int image[3], wrapped[3];
                for (int a = 0; a < 3; ++a) {
                    image[a] = floor_div(unwrapped[a], n[a]);
                    wrapped[a] = unwrapped[a] - image[a] * n[a];
                }
                const int b = wrapped[0] + n[0] * (wrapped[1] + n[1] * wrapped[2]);
                for (int s = 0; s < con.co[b]; ++s) {
                    const double* p = con.p[b] + 4 * s;
                    double d2 = 0;
                    for (int a = 0; a < 3; ++a) {
                        const double offset = p[a] + image[a] * x.length[a] - x.centre[a];
                        d2 += offset * offset;
                    }
                    if (d2 > reach * reach) continue;
                    site t{0, con.id[b][s], {image[0], image[1], image[2]}, {p[0], p[1], p[2]}, p[3]};
                    sites.push_back(t);
                    if (sites.size() > exact_cell_sites) return sites;  // too many: the caller gives up
                }
            }
    if (sorted) std::sort(sites.begin(), sites.end());
    return sites;
}

// How far `p` lies beyond the bounding plane `w` (negative within it), and
// the unit normal pointing out of the cells: a coordinate plane's, or a
// tilted box's face's.
double beyond(const bounding_plane& w, const double* p) {
    if (w.axis >= 0) return w.upper ? p[w.axis] - w.at : w.at - p[w.axis];
    return beyond_tilted(w, p);  // a tilted box's face: upper, its normal outward
}

void outward(const bounding_plane& w, double* n) {
    const double sign = w.upper ? 1 : -1;
    for (int a = 0; a < 3; ++a) n[a] = sign * (w.axis >= 0 ? (a == w.axis ? 1.0 : 0.0) : w.normal[a]);
}

// Whether every vertex of the library's cell lies within every plane that
// can cut it (to cell_check_tolerance): the radical planes of the sites, the
// bounding planes. A cut the library skipped leaves vertices far beyond one.
bool within_its_planes(const voro::voronoicell_base& c, const around& x, const std::vector<site>& sites) {
    const double farthest = 2 * vertex_reach(c);  // doubled
    for (const site& t : sites) {
        double d[3];
        for (int a = 0; a < 3; ++a) d[a] = t.at[a] + t.image[a] * x.length[a] - x.centre[a];
        const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (d2 == 0) continue;  // the particle itself
        // The cell keeps r . d <= (d^2 + r_i^2 - r_j^2) / 2; its vertices are doubled.
        const double bound = d2 + x.radius * x.radius - t.radius * t.radius;
        const double length = std::sqrt(d2);
        const double margin = 2 * cell_check_tolerance * length;
        if (bound > farthest * length) continue;  // no vertex reaches the plane
        for (int k = 0; k < c.p; ++k) {
            const double* v = c.pts + 3 * k;
            if (v[0] * d[0] + v[1] * d[1] + v[2] * d[2] - bound > margin) return false;
        }
    }
    for (const bounding_plane& w : x.walls)
        for (int k = 0; k < c.p; ++k) {
            const double at[3] = {x.centre[0] + 0.5 * c.pts[3 * k], x.centre[1] + 0.5 * c.pts[3 * k + 1],
                                  x.centre[2] + 0.5 * c.pts[3 * k + 2]};
            if (beyond(w, at) > cell_check_tolerance) return false;
        }
    return true;
}

}  // namespace

namespace {

// Whether the cell has an edge shorter than `length`, or one of length zero
// too with `zero`.
bool edge_shorter(const voro::voronoicell_base& c, double length, bool zero) {
    const double doubled_squared = 4 * length * length;  // the library's coordinates are doubled
    for (int k = 0; k < c.p; ++k) {
        const double* v = c.pts + 3 * k;
        for (int j = 0; j < c.nu[k]; ++j) {
            const int m = c.ed[k][j];
            if (m < k) continue;
            const double* w = c.pts + 3 * m;
            const double dx = v[0] - w[0], dy = v[1] - w[1], dz = v[2] - w[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            if (d2 < doubled_squared && (zero || d2 > 0)) return true;
        }
    }
    return false;
}

// Whether one of the cell's first four vertices lies as far from the centre as
// another vertex does (to twin_vertex_distance): the symmetry of a
// lattice's cell. Every tie the library meets is a lattice's: its final
// cell near one keeps short edges or vertices of more edges, and it builds
// a lattice's cell through intermediate cells where planes of farther
// particles tie, and may skip a cut there with no sign left in the final
// cell. A random packing's cell has such a pair once in a few hundred. One
// pass over the vertices as they lie in memory: the cheap test every cell
// takes.
bool twin_vertices(const voro::voronoicell_base& c) {
    constexpr int probes = 4;
    const int n = c.p;
    if (n <= probes) return n > 1;  // no cell the library closes has so few
    double probe[probes], tolerance[probes];
    for (int q = 0; q < probes; ++q) {
        const double* v = c.pts + 3 * q;
        probe[q] = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        tolerance[q] = twin_vertex_distance * probe[q];
    }
    bool twin = false;
    for (int q = 0; q < probes; ++q)
        for (int o = q + 1; o < probes; ++o) twin |= std::fabs(probe[o] - probe[q]) <= tolerance[q];
    for (int k = probes; k < n; ++k) {
        const double* v = c.pts + 3 * k;
        const double r2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        for (int q = 0; q < probes; ++q) twin |= std::fabs(r2 - probe[q]) <= tolerance[q];
    }
    return twin;
}

// What a walk over the edges of a cell with twin vertices tells of ties:
// its shortest edge (squared, doubled coordinates) and whether a vertex
// joins more than three edges.
struct tie_signs {
    double shortest = 0;
    bool more_edges = false;
};

tie_signs signs_of(const voro::voronoicell_base& c) {
    tie_signs s;
    s.shortest = std::numeric_limits<double>::infinity();
    for (int k = 0; k < c.p; ++k) {
        const double* v = c.pts + 3 * k;
        s.more_edges |= c.nu[k] > 3;
        for (int j = 0; j < c.nu[k]; ++j) {
            const double* w = c.pts + 3 * c.ed[k][j];
            const double dx = v[0] - w[0], dy = v[1] - w[1], dz = v[2] - w[2];
            s.shortest = std::min(s.shortest, dx * dx + dy * dy + dz * dz);
        }
    }
    return s;
}

// Whether the shortest edge of `s` marks a tie: shorter than tie_edge and
// than tie_edge_ratio of the cell's reach (a moved lattice's edges near a
// tie are about its move).
bool short_edge(const voro::voronoicell_base& c, const tie_signs& s) {
    if (!(s.shortest < 4 * tie_edge * tie_edge)) return false;
    return s.shortest < tie_edge_ratio * tie_edge_ratio * doubled_reach_squared(c);
}

}  // namespace

bool near_a_tie(const voro::voronoicell_base& c) { return twin_vertices(c) && short_edge(c, signs_of(c)); }

namespace {

// The library's cell's storage, filled from outside: its vertex and edge
// tables are members the library keeps for its own routines.
struct cell_storage : voro::voronoicell {
    static int**& edge_pools(voro::voronoicell_base& c) { return c.*(&cell_storage::mep); }
    static int*& pool_sizes(voro::voronoicell_base& c) { return c.*(&cell_storage::mem); }
    static int*& pool_counts(voro::voronoicell_base& c) { return c.*(&cell_storage::mec); }
};

// One vertex of the exact cell: the power centre of a tetrahedron of the
// triangulation around the cell's particle, its three edges towards the
// tetrahedra across its faces that hold the particle, and the sites whose
// faces lie between consecutive edges.
struct exact_vertex {
    double at[3];   // relative to the centre
    int edge[3];    // other vertices
    int face[3];    // face ID of the face clockwise from each edge (the library's convention)
};

// Makes room for `count` vertices of order three and sets them up from
// `vertices`: the library's own layout (ed[k] at mep[3] + 7k: three
// neighbours, three back pointers, k; with `neighbours`, ne[k] at
// mne[3] + 3k: the face clockwise from each edge).
void fill(voro::voronoicell_base& c, const std::vector<exact_vertex>& vertices, voro::voronoicell_neighbor* neighbours) {
    const int count = static_cast<int>(vertices.size());
    c.init_base(-1, 1, -1, 1, -1, 1);  // resets the counts of every order
    int**& mep = cell_storage::edge_pools(c);
    int*& mem = cell_storage::pool_sizes(c);
    int*& mec = cell_storage::pool_counts(c);
    if (count > c.current_vertices) {
        delete[] c.ed;
        delete[] c.nu;
        delete[] c.pts;
        c.ed = new int*[count];
        c.nu = new int[count];
        c.pts = new double[3 * count];
        if (neighbours) {
            delete[] neighbours->ne;
            neighbours->ne = new int*[count];
        }
        c.current_vertices = count;
    }
    if (count > mem[3]) {
        delete[] mep[3];
        mep[3] = new int[7 * count];
        if (neighbours) {
            delete[] neighbours->mne[3];
            neighbours->mne[3] = new int[3 * count];
        }
        mem[3] = count;
    }
    c.p = count;
    c.up = 0;
    mec[3] = count;
    for (int k = 0; k < count; ++k) {
        c.nu[k] = 3;
        c.ed[k] = mep[3] + 7 * k;
        if (neighbours) neighbours->ne[k] = neighbours->mne[3] + 3 * k;
        for (int a = 0; a < 3; ++a) c.pts[3 * k + a] = 2 * vertices[static_cast<std::size_t>(k)].at[a];
    }
    for (int k = 0; k < count; ++k) {
        const exact_vertex& v = vertices[static_cast<std::size_t>(k)];
        for (int j = 0; j < 3; ++j) {
            const int m = v.edge[j];
            int back = 0;
            while (back < 3 && vertices[static_cast<std::size_t>(m)].edge[back] != k) ++back;
            c.ed[k][j] = m;
            c.ed[k][3 + j] = back;
            if (neighbours) neighbours->ne[k][j] = v.face[j];
        }
        c.ed[k][6] = k;
    }
}

// The exact cell as a list of vertices; false when it is empty (`empty`
// set), not closed by the sites (`unbounded` set), or not to be computed
// so (neither set).
bool exact_vertices(const around& x, const std::vector<site>& sites, std::vector<exact_vertex>& out, bool& empty,
                    bool& unbounded) {
    empty = false;
    unbounded = false;
    const int own = x.id();
    std::vector<kernel::Weighted_point_3> points;
    std::vector<exact_kernel::Weighted_point_3> exact_points;
    points.reserve(sites.size() + x.walls.size());
    exact_points.reserve(sites.size() + x.walls.size());
    std::vector<site> all = sites;
    const exact centre[3] = {exact(x.centre[0]), exact(x.centre[1]), exact(x.centre[2])};
    // The mirrors of the cell's own particle in the bounding planes: the
    // radical plane of a particle and its mirror is the wall. A centre on a
    // plane or beyond it (outside a clip region) has no mirror that bounds
    // its cell: such a cell is left to the library.
    for (std::size_t w = 0; w < x.walls.size(); ++w) {
        if (!(beyond(x.walls[w], x.centre) < 0)) return false;
        site m{1, static_cast<int>(w), {0, 0, 0}, {x.centre[0], x.centre[1], x.centre[2]}, x.radius};
        all.push_back(m);
    }
    int self = -1;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const site& t = all[k];
        // Where the library puts an image, and a mirror to rounding.
        double c[3];
        for (int a = 0; a < 3; ++a) c[a] = t.at[a] + t.image[a] * x.length[a];
        if (t.kind == 1) {
            const bounding_plane& w = x.walls[static_cast<std::size_t>(t.id)];
            if (w.axis >= 0) {
                c[w.axis] = 2 * w.at - c[w.axis];
            } else {
                // A tilted face: the centre moved twice its distance to the face, along the face's normal.
                double n[3];
                outward(w, n);
                const double twice = 2 * beyond(w, c);
                for (int a = 0; a < 3; ++a) c[a] -= twice * n[a];
            }
        }
        if (t.kind == 0 && t.id == own && t.image[0] == 0 && t.image[1] == 0 && t.image[2] == 0)
            self = static_cast<int>(k);
        const double weight = t.radius * t.radius;
        points.emplace_back(kernel::Point_3(c[0], c[1], c[2]), weight);
        exact_points.emplace_back(exact_kernel::Point_3(c[0], c[1], c[2]), weight);
    }
    if (self < 0) return false;
    triangulation rt;
    for (std::size_t k = 0; k < points.size(); ++k) {
        // A hidden site gives no vertex (or the one that hides it): only a new vertex takes its place.
        const triangulation::Vertex_handle v = rt.insert(points[k]);
        if (v != triangulation::Vertex_handle() && v->point() == points[k]) v->info() = static_cast<int>(k);
    }
    if (rt.dimension() < 3) {
        unbounded = true;
        return false;
    }
    triangulation::Vertex_handle me;
    for (auto v = rt.finite_vertices_begin(); v != rt.finite_vertices_end(); ++v)
        if (v->info() == self) me = v;
    if (me == triangulation::Vertex_handle()) {
        empty = true;  // hidden: the other particles' power covers its own everywhere
        return false;
    }
    std::vector<triangulation::Cell_handle> cells;
    rt.incident_cells(me, std::back_inserter(cells));
    for (const triangulation::Cell_handle& h : cells)
        if (rt.is_infinite(h)) {
            unbounded = true;
            return false;
        }
    // The tetrahedra in the order of their other three sites, each side's
    // sites in key order (the list's order): the same on every worker.
    struct tetrahedron {
        std::array<int, 3> others;
        triangulation::Cell_handle cell;
    };
    std::vector<tetrahedron> order;
    for (const triangulation::Cell_handle& h : cells) {
        tetrahedron t{{}, h};
        int n = 0;
        for (int k = 0; k < 4; ++k)
            if (h->vertex(k) != me) t.others[static_cast<std::size_t>(n++)] = h->vertex(k)->info();
        std::sort(t.others.begin(), t.others.end());
        order.push_back(t);
    }
    std::sort(order.begin(), order.end(),
              [](const tetrahedron& a, const tetrahedron& b) { return a.others < b.others; });
    std::map<triangulation::Cell_handle, int> place;
    for (std::size_t k = 0; k < order.size(); ++k) place[order[k].cell] = static_cast<int>(k);
    const auto face_id = [&](int s) {
        const site& t = all[static_cast<std::size_t>(s)];
        return t.kind == 0 ? t.id : x.walls[static_cast<std::size_t>(t.id)].id;
    };
    const exact_kernel::Construct_weighted_circumcenter_3 power_centre =
        exact_kernel().construct_weighted_circumcenter_3_object();
    out.assign(order.size(), exact_vertex{});
    for (std::size_t k = 0; k < order.size(); ++k) {
        const triangulation::Cell_handle h = order[k].cell;
        const std::array<int, 3>& s = order[k].others;
        const exact_kernel::Point_3 p =
            power_centre(exact_points[static_cast<std::size_t>(self)], exact_points[static_cast<std::size_t>(s[0])],
                         exact_points[static_cast<std::size_t>(s[1])], exact_points[static_cast<std::size_t>(s[2])]);
        exact_vertex& v = out[k];
        v.at[0] = rounded(p.x() - centre[0]);
        v.at[1] = rounded(p.y() - centre[1]);
        v.at[2] = rounded(p.z() - centre[2]);
        // The others (a, b, c) with (me, a, b, c) of the tetrahedron's own
        // (positive) orientation, turned to begin with the lowest site: the
        // edges across the faces opposite a, b, c then go round the vertex as
        // the library's do (det(e_a, e_b, e_c) < 0).
        const int at = h->index(me);
        int o[3], n = 0;
        for (int q = 0; q < 4; ++q)
            if (q != at) o[n++] = q;
        if (at % 2 == 1) std::swap(o[1], o[2]);
        int first = 0;
        for (int q = 1; q < 3; ++q)
            if (h->vertex(o[q])->info() < h->vertex(o[first])->info()) first = q;
        std::rotate(o, o + first, o + 3);
        for (int j = 0; j < 3; ++j) {
            v.edge[j] = place.at(h->neighbor(o[j]));
            // Between edges j and j + 1 lies the face of the site both faces share besides the particle.
            v.face[j] = face_id(h->vertex(o[(j + 1) % 3])->info());
        }
    }
    return true;
}

enum class outcome { cell, empty, open };

// The exact cell into `c`, from the particles within `reach` of its centre,
// more when they do not close it or when its vertices reach further.
outcome compute_exact(voro::voronoicell_base& c, voro::voronoicell_neighbor* neighbours, const around& x,
                      double reach) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        std::vector<exact_vertex> vertices;
        bool empty = false, unbounded = false;
        const std::vector<site> sites = sites_within(x, reach);
        // A cell that many particles (or images across a thin periodic side) can cut is left to the library.
        if (sites.size() > exact_cell_sites) return outcome::open;
        if (!exact_vertices(x, sites, vertices, empty, unbounded)) {
            if (empty) return outcome::empty;
            if (!unbounded) return outcome::open;
            reach *= 2;  // not closed yet: more particles around
            continue;
        }
        double largest = 0;
        for (const exact_vertex& v : vertices)
            largest = std::max(largest, v.at[0] * v.at[0] + v.at[1] * v.at[1] + v.at[2] * v.at[2]);
        const double needed = cutting_reach(x, std::sqrt(largest));
        if (needed > reach) {
            reach = needed * (1 + 1e-9);
            continue;
        }
        fill(c, vertices, neighbours);
        return outcome::cell;
    }
    return outcome::open;
}

voro::voronoicell_neighbor* neighbours_of(voro::voronoicell&) { return nullptr; }
voro::voronoicell_neighbor* neighbours_of(voro::voronoicell_neighbor& c) { return &c; }

// Whether the library's cell is the exact one to rounding: as many faces as
// the exact cell has faces that do not vanish, and the same volume to
// same_cell_volume. A face the library dropped or a cut it skipped changes
// one of them; at an exact tie (a vertex of four cells and more, as in a
// face-centred lattice) the exact cell's faces of no area are not counted.
bool same_cell(voro::voronoicell_base& library, voro::voronoicell_base& exact) {
    std::vector<double> areas;
    exact.face_areas(areas);
    const long long faces = std::count_if(areas.begin(), areas.end(), [](double a) { return a > vanishing_face; });
    if (library.number_of_faces() != faces) return false;
    const double v = exact.volume();
    return std::fabs(library.volume() - v) <= same_cell_volume * v;
}

// Whether the exact cell itself lies near a tie: an edge shorter than
// exact_tie_edge but not of length zero (vertices that coincide exactly are an
// exact tie, as in a face-centred lattice, which the library's cell gets
// right). Such a cell is taken whatever the library's: near a tie the
// library's cell depends on particles that do not cut it (a plane within its
// tolerance of a vertex changes it), so that a rank holding fewer of them
// would keep another one.
bool tie_in(const voro::voronoicell_base& c) { return edge_shorter(c, exact_tie_edge, false); }

template <class cell_type>
bool settle(cell_type& c, voro::container_poly& con, int block, int slot, const std::vector<bounding_plane>& walls) {
    if (!twin_vertices(c)) return true;
    const tie_signs signs = signs_of(c);
    const bool tie = short_edge(c, signs);
    const around x(con, block, slot, walls);
    const double reach = cutting_reach(x, vertex_reach(c)) * (1 + 1e-9);
    // No short edge: kept when the cell lies within every plane that can
    // cut it (a vertex of more edges is then an exact tie, which the library
    // gets right), else computed exactly.
    if (!tie) {
        const std::vector<site> sites = sites_within(x, reach, false);
        if (sites.size() > exact_cell_sites || within_its_planes(c, x, sites)) return true;
    }
    cell_type exact;
    switch (compute_exact(exact, neighbours_of(exact), x, reach)) {
    case outcome::empty:
        return false;
    case outcome::open:
        return true;  // the library's cell stays, for the self-checks to judge
    case outcome::cell:
        break;
    }
    if (tie_in(exact) || !same_cell(c, exact)) c = exact;
    return true;
}

template <class cell_type>
bool exact_in(cell_type& c, voro::container_poly& con, int block, int slot, const std::vector<bounding_plane>& walls) {
    const around x(con, block, slot, walls);
    double longest = 0;
    for (int a = 0; a < 3; ++a) longest = std::max(longest, x.length[a]);
    return compute_exact(c, neighbours_of(c), x, cutting_reach(x, 0.25 * longest)) == outcome::cell;
}

}  // namespace

// A cell the library found empty: empty unless the exact cell holds more than
// lost_cell_volume (a cut near a tie can delete a whole cell; a cell the
// library's tolerance takes away is far smaller).
template <class cell_type>
bool settle_lost(cell_type& c, voro::container_poly& con, int block, int slot, const std::vector<bounding_plane>& walls) {
    const around x(con, block, slot, walls);
    const double block_diagonal = std::sqrt(con.boxx * con.boxx + con.boxy * con.boxy + con.boxz * con.boxz);
    cell_type exact;
    // Hidden among the particles near it is hidden among all (more planes
    // only take more away): the usual case, a small sphere among large
    // ones, is settled from a few dozen sites. Else the cell as before.
    if (compute_exact(exact, neighbours_of(exact), x, cutting_reach(x, 0.25 * block_diagonal)) == outcome::empty)
        return false;
    if (compute_exact(exact, neighbours_of(exact), x, cutting_reach(x, block_diagonal)) != outcome::cell) return false;
    if (!(exact.volume() > lost_cell_volume)) return false;
    c = exact;
    return true;
}

bool settle_cell(voro::voronoicell& cell, voro::container_poly& con, int block, int slot,
                 const std::vector<bounding_plane>& walls) {
    return settle(cell, con, block, slot, walls);
}

bool settle_empty_cell(voro::voronoicell& cell, voro::container_poly& con, int block, int slot,
                       const std::vector<bounding_plane>& walls) {
    return settle_lost(cell, con, block, slot, walls);
}

bool settle_empty_cell(voro::voronoicell_neighbor& cell, voro::container_poly& con, int block, int slot,
                       const std::vector<bounding_plane>& walls) {
    return settle_lost(cell, con, block, slot, walls);
}

bool settle_cell(voro::voronoicell_neighbor& cell, voro::container_poly& con, int block, int slot,
                 const std::vector<bounding_plane>& walls) {
    return settle(cell, con, block, slot, walls);
}

bool exact_cell(voro::voronoicell& cell, voro::container_poly& con, int block, int slot,
                const std::vector<bounding_plane>& walls) {
    return exact_in(cell, con, block, slot, walls);
}

bool exact_cell(voro::voronoicell_neighbor& cell, voro::container_poly& con, int block, int slot,
                const std::vector<bounding_plane>& walls) {
    return exact_in(cell, con, block, slot, walls);
}

}  // namespace detail
}  // namespace feret
