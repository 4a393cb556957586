#include "feret/cell_geometry.hh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace feret {
namespace {

// Small vector helpers, always called qualified (vec::dot(...)).
namespace vec {

inline point sub(const point& a, const point& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline double dot(const point& a, const point& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline point cross(const point& a, const point& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double norm(const point& a) { return std::sqrt(dot(a, a)); }
inline point scale(const point& a, double s) { return {a.x * s, a.y * s, a.z * s}; }

}  // namespace vec

// A face is degenerate when area <= kDegenerate * L * perimeter (see the
// header): narrower than kDegenerate * L, its normal is mostly rounding.
constexpr double kDegenerate = 1e-12;

// Two edge directions are taken as parallel when the sine of their angle is
// below this; their cross product would then be mostly rounding.
constexpr double kParallelSine = 1e-9;

constexpr double kPi = 3.14159265358979323846;

struct face {
    std::size_t first;  // index of the face's first vertex in face_vertices
    int order;          // number of vertices (= edges)
    point normal;       // outward unit normal, {0,0,0} if degenerate
    double area;        // 0 if degenerate
    bool degenerate;
};

struct edge {
    int a, b;         // vertex indices, a < b
    int left, right;  // the two faces that share the edge
};

// The cell's vertices and faces, read once through the library's public
// queries.
struct mesh {
    std::vector<point> vertices;
    std::vector<int> face_vertices;  // Voro++ layout: order, then the indices
    std::vector<face> faces;
};

mesh read_mesh(voro::voronoicell_base& cell) {
    mesh m;

    std::vector<double> coords;
    cell.vertices(coords);
    m.vertices.reserve(coords.size() / 3);
    for (std::size_t i = 0; i + 2 < coords.size(); i += 3)
        m.vertices.push_back({coords[i], coords[i + 1], coords[i + 2]});

    double scale = 0;
    for (const point& v : m.vertices) scale = std::max(scale, vec::norm(v));

    cell.face_vertices(m.face_vertices);
    const std::vector<int>& fv = m.face_vertices;
    for (std::size_t i = 0; i < fv.size(); i += static_cast<std::size_t>(fv[i]) + 1) {
        face f{};
        f.first = i + 1;
        f.order = fv[i];

        // Area vector by a fan from the first vertex, which keeps the cross
        // products small. Voro++ lists each face's vertices clockwise as seen
        // from outside the cell, so the fan sum points inwards and is negated.
        // Faces of fewer than three vertices have no area and count as
        // degenerate.
        point twice_area{0, 0, 0};
        double perimeter = 0;
        if (f.order >= 3) {
            const point& p0 = m.vertices[fv[i + 1]];
            for (int k = 0; k < f.order; ++k) {
                const point& p = m.vertices[fv[i + 1 + k]];
                const point& q = m.vertices[fv[i + 1 + (k + 1) % f.order]];
                perimeter += vec::norm(vec::sub(q, p));
                if (k >= 1 && k + 1 < f.order) {
                    const point c = vec::cross(vec::sub(p, p0), vec::sub(q, p0));
                    twice_area = {twice_area.x - c.x, twice_area.y - c.y, twice_area.z - c.z};
                }
            }
        }
        const double area = 0.5 * vec::norm(twice_area);
        f.degenerate = !(area > kDegenerate * scale * perimeter);
        if (f.degenerate) {
            f.normal = {0, 0, 0};
            f.area = 0;
        } else {
            f.normal = vec::scale(twice_area, 0.5 / area);
            f.area = area;
        }
        m.faces.push_back(f);
    }
    return m;
}

// Every undirected edge with the two faces that share it, in increasing
// order of (a, b). Each face lists its boundary as a cycle of directed edges
// and each directed edge belongs to exactly one face, so the face holding
// (a, b) and the one holding (b, a) are the two faces at the edge.
std::vector<edge> edges_with_faces(const mesh& m) {
    struct directed {
        int from, to, face;
        bool operator<(const directed& o) const { return from != o.from ? from < o.from : to < o.to; }
    };
    std::vector<directed> half;
    for (std::size_t f = 0; f < m.faces.size(); ++f) {
        const face& fc = m.faces[f];
        for (int k = 0; k < fc.order; ++k) {
            const int a = m.face_vertices[fc.first + k];
            const int b = m.face_vertices[fc.first + (k + 1) % fc.order];
            half.push_back({a, b, static_cast<int>(f)});
        }
    }
    std::sort(half.begin(), half.end());

    std::vector<edge> edges;
    for (const directed& h : half) {
        if (h.from >= h.to) continue;
        const directed key{h.to, h.from, 0};
        const auto it = std::lower_bound(half.begin(), half.end(), key);
        // A well-formed cell always has the reverse; a broken one just loses the edge.
        if (it == half.end() || it->from != h.to || it->to != h.from) continue;
        edges.push_back({h.from, h.to, h.face, it->face});
    }
    return edges;
}

double width_along(const std::vector<point>& vertices, const point& u) {
    double lo = vec::dot(vertices[0], u), hi = lo;
    for (std::size_t i = 1; i < vertices.size(); ++i) {
        const double s = vec::dot(vertices[i], u);
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    return hi - lo;
}

// Eigenvalues of a symmetric 3x3 matrix by cyclic Jacobi rotations. Exact on
// a diagonal matrix (no rotation is applied) and accurate to rounding for
// nearly equal eigenvalues, where closed-form solutions lose digits.
std::array<double, 3> symmetric_eigenvalues(const std::array<double, 6>& t) {
    // Work on the matrix scaled by a power of two to entries of order one, so
    // that the squared entries below neither underflow nor overflow; the
    // scaling is exact and undone at the end.
    double largest = 0;
    for (double x : t) largest = std::max(largest, std::abs(x));
    if (largest == 0) return {0, 0, 0};
    int exponent = 0;
    std::frexp(largest, &exponent);
    double a[3][3] = {{t[0], t[3], t[4]}, {t[3], t[1], t[5]}, {t[4], t[5], t[2]}};
    for (auto& row : a)
        for (double& x : row) x = std::ldexp(x, -exponent);
    constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int sweep = 0; sweep < 64; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
        if (!(off > 1e-36 * diag)) break;  // also stops on NaN
        for (const auto& pq : kPairs) {
            const int p = pq[0], q = pq[1], r = 3 - p - q;
            const double apq = a[p][q];
            if (apq == 0) continue;
            // Rotation that zeroes a[p][q]; t = tan of the rotation angle, taken
            // as the smaller root for stability.
            const double theta = (a[q][q] - a[p][p]) / (2 * apq);
            const double tn = std::abs(theta) > 1e150
                                  ? 0.5 / theta
                                  : std::copysign(1.0, theta) / (std::abs(theta) + std::sqrt(theta * theta + 1));
            const double c = 1 / std::sqrt(tn * tn + 1), s = tn * c;
            a[p][p] -= tn * apq;
            a[q][q] += tn * apq;
            a[p][q] = a[q][p] = 0;
            const double arp = a[r][p], arq = a[r][q];
            a[r][p] = a[p][r] = c * arp - s * arq;
            a[r][q] = a[q][r] = s * arp + c * arq;
        }
    }
    return {std::ldexp(a[0][0], exponent), std::ldexp(a[1][1], exponent), std::ldexp(a[2][2], exponent)};
}

}  // namespace

std::array<int, 8> voronoi_index(voro::voronoicell_base& cell) {
    std::vector<int> orders;
    cell.face_orders(orders);
    std::array<int, 8> index{};
    for (int k : orders)
        if (k >= 3 && k <= 10) ++index[k - 3];
    return index;
}

double mean_width(voro::voronoicell_base& cell) {
    const mesh m = read_mesh(cell);
    double sum = 0;
    for (const edge& e : edges_with_faces(m)) {
        const face& f1 = m.faces[e.left];
        const face& f2 = m.faces[e.right];
        if (f1.degenerate || f2.degenerate) continue;
        // The angle between the outward normals is pi minus the interior
        // dihedral angle; atan2 keeps it accurate near 0 and pi.
        const double exterior = std::atan2(vec::norm(vec::cross(f1.normal, f2.normal)), vec::dot(f1.normal, f2.normal));
        sum += vec::norm(vec::sub(m.vertices[e.b], m.vertices[e.a])) * exterior;
    }
    return sum / (4 * kPi);
}

double min_width(voro::voronoicell_base& cell) {
    const mesh m = read_mesh(cell);
    if (m.vertices.empty()) return 0;

    double best = HUGE_VAL;
    for (const face& f : m.faces)
        if (!f.degenerate) best = std::min(best, width_along(m.vertices, f.normal));

    std::vector<point> dirs;
    std::vector<double> lengths;
    for (const edge& e : edges_with_faces(m)) {
        const point d = vec::sub(m.vertices[e.b], m.vertices[e.a]);
        const double len = vec::norm(d);
        if (len > 0) {
            dirs.push_back(d);
            lengths.push_back(len);
        }
    }
    for (std::size_t i = 0; i < dirs.size(); ++i)
        for (std::size_t j = i + 1; j < dirs.size(); ++j) {
            const point c = vec::cross(dirs[i], dirs[j]);
            const double len = vec::norm(c);
            if (!(len > kParallelSine * lengths[i] * lengths[j])) continue;
            best = std::min(best, width_along(m.vertices, vec::scale(c, 1 / len)));
        }
    // A cell whose faces are all degenerate and whose edges are all parallel
    // is flat to rounding.
    return best == HUGE_VAL ? 0 : best;
}

double max_width(voro::voronoicell_base& cell) {
    std::vector<double> c;
    cell.vertices(c);
    const std::size_t n = c.size() / 3;
    double best = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double dx = c[3 * j] - c[3 * i], dy = c[3 * j + 1] - c[3 * i + 1], dz = c[3 * j + 2] - c[3 * i + 2];
            best = std::max(best, dx * dx + dy * dy + dz * dz);
        }
    return std::sqrt(best);
}

std::array<double, 6> minkowski_surface_tensor(voro::voronoicell_base& cell) {
    const mesh m = read_mesh(cell);
    std::array<double, 6> w{};
    for (const face& f : m.faces) {
        if (f.degenerate) continue;
        const point& n = f.normal;
        w[0] += f.area * n.x * n.x;
        w[1] += f.area * n.y * n.y;
        w[2] += f.area * n.z * n.z;
        w[3] += f.area * n.x * n.y;
        w[4] += f.area * n.x * n.z;
        w[5] += f.area * n.y * n.z;
    }
    for (double& x : w) x /= 3;
    return w;
}

double anisotropy(const std::array<double, 6>& tensor) {
    for (double x : tensor)
        if (!std::isfinite(x)) return std::nan("");
    const std::array<double, 3> ev = symmetric_eigenvalues(tensor);
    const double lo = std::min({ev[0], ev[1], ev[2]});
    const double hi = std::max({ev[0], ev[1], ev[2]});
    if (!(hi > 0)) return 0;
    return lo / hi;
}

}  // namespace feret
