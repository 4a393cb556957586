#include "feret/cell_geometry.hh"

#include <algorithm>
#include <cmath>
#include <complex>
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
// (a, b) and the one holding (b, a) are the two faces at the edge. The
// directed edges are bucketed by their first vertex (a vertex has a few),
// each bucket in increasing order of the second.
std::vector<edge> edges_with_faces(const mesh& m) {
    struct directed {
        int to, face;
    };
    const std::size_t n = m.vertices.size();
    std::vector<std::size_t> start(n + 1, 0);
    for (const face& fc : m.faces)
        for (int k = 0; k < fc.order; ++k) ++start[static_cast<std::size_t>(m.face_vertices[fc.first + k]) + 1];
    for (std::size_t v = 0; v < n; ++v) start[v + 1] += start[v];
    std::vector<directed> half(start[n]);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t f = 0; f < m.faces.size(); ++f) {
        const face& fc = m.faces[f];
        for (int k = 0; k < fc.order; ++k) {
            const std::size_t a = static_cast<std::size_t>(m.face_vertices[fc.first + k]);
            const int b = m.face_vertices[fc.first + (k + 1) % fc.order];
            // Insertion into a's bucket, kept in increasing order of b.
            std::size_t at = fill[a]++;
            while (at > start[a] && half[at - 1].to > b) {
                half[at] = half[at - 1];
                --at;
            }
            half[at] = {b, static_cast<int>(f)};
        }
    }
    std::vector<edge> edges;
    edges.reserve(half.size() / 2);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t h = start[a]; h < start[a + 1]; ++h) {
            const int b = half[h].to;
            if (static_cast<int>(a) >= b) continue;
            // A well-formed cell always has the reverse; a broken one just loses the edge.
            const std::size_t bb = static_cast<std::size_t>(b);
            std::size_t r = start[bb];
            while (r < start[bb + 1] && half[r].to < static_cast<int>(a)) ++r;
            if (r == start[bb + 1] || half[r].to != static_cast<int>(a)) continue;
            edges.push_back({static_cast<int>(a), b, half[h].face, half[r].face});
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

std::array<double, 6> surface_tensor_of(const mesh& m) {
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

// Accumulates weight * x and weight * x x^T.
void add_vector(std::array<double, 3>& v, const point& x, double weight) {
    v[0] += weight * x.x;
    v[1] += weight * x.y;
    v[2] += weight * x.z;
}
void add_outer(std::array<double, 6>& t, const point& x, const point& y, double weight) {
    t[0] += weight * x.x * y.x;
    t[1] += weight * x.y * y.y;
    t[2] += weight * x.z * y.z;
    t[3] += weight * 0.5 * (x.x * y.y + x.y * y.x);
    t[4] += weight * 0.5 * (x.x * y.z + x.z * y.x);
    t[5] += weight * 0.5 * (x.y * y.z + x.z * y.y);
}

// Integrals over a simplex of measure `size` with corners c[0 .. k): of x,
// size * (sum c) / k, and of x x^T, size / ((k + 1) k) * (sum c c^T + s s^T)
// with s = sum c (k = 2 an edge, 3 a triangle, 4 a tetrahedron with a corner
// at the origin, given as its zero corner).
void add_simplex(std::array<double, 3>& first, std::array<double, 6>& second, const point* c, int k, double size) {
    point s{0, 0, 0};
    for (int i = 0; i < k; ++i) s = {s.x + c[i].x, s.y + c[i].y, s.z + c[i].z};
    add_vector(first, s, size / k);
    const double weight = size / ((k + 1) * k);
    for (int i = 0; i < k; ++i) add_outer(second, c[i], c[i], weight);
    add_outer(second, s, s, weight);
}

// The Wigner 3j symbols (l l l; m1 m2 m3) for every l up to
// max_structure_degree, by Racah's formula.
class wigner_table {
public:
    wigner_table() {
        double factorial[3 * max_structure_degree + 2];
        factorial[0] = 1;
        for (int k = 1; k < 3 * max_structure_degree + 2; ++k) factorial[k] = factorial[k - 1] * k;
        for (int l = 0; l <= max_structure_degree; ++l) {
            const double triangle = factorial[l] * factorial[l] * factorial[l] / factorial[3 * l + 1];
            for (int m1 = -l; m1 <= l; ++m1)
                for (int m2 = -l; m2 <= l; ++m2) {
                    const int m3 = -m1 - m2;
                    if (m3 < -l || m3 > l) continue;
                    double sum = 0;
                    for (int k = 0; k <= l; ++k) {
                        const int d[6] = {k, l - k, l - m1 - k, l + m2 - k, m1 + k, -m2 + k};
                        if (*std::min_element(d, d + 6) < 0) continue;
                        double denominator = 1;
                        for (int x : d) denominator *= factorial[x];
                        sum += (k % 2 ? -1.0 : 1.0) / denominator;
                    }
                    const double sign = (l - l - m3) % 2 ? -1.0 : 1.0;  // (-1)^(j1 - j2 - m3)
                    value(l, m1, m2) = sign * std::sqrt(triangle * factorial[l + m1] * factorial[l - m1] *
                                                        factorial[l + m2] * factorial[l - m2] * factorial[l + m3] *
                                                        factorial[l - m3]) *
                                       sum;
                }
        }
    }
    double at(int l, int m1, int m2) const { return values_[index(l, m1, m2)]; }

private:
    static constexpr int side = 2 * max_structure_degree + 1;
    static std::size_t index(int l, int m1, int m2) {
        return (static_cast<std::size_t>(l) * side + static_cast<std::size_t>(m1 + max_structure_degree)) * side +
               static_cast<std::size_t>(m2 + max_structure_degree);
    }
    double& value(int l, int m1, int m2) { return values_[index(l, m1, m2)]; }
    std::vector<double> values_ = std::vector<double>(static_cast<std::size_t>((max_structure_degree + 1) * side * side));
};

const wigner_table& wigner() {
    static const wigner_table table;  // built once, read only after
    return table;
}

// The coefficients of the recurrences of the normalised associated Legendre
// functions (sin^m theta taken out) up to degree max_structure_degree, at
// [l (l + 1) / 2 + m]: P_mm = diagonal[m] P_m-1,m-1, P_m+1,m = z next[m]
// P_mm, P_lm = a (z P_l-1,m - b P_l-2,m).
struct legendre_table {
    static constexpr std::size_t size = (max_structure_degree + 1) * (max_structure_degree + 2) / 2;
    double diagonal[max_structure_degree + 1], next[max_structure_degree + 1];
    double a[size], b[size];
    legendre_table() {
        diagonal[0] = 1 / std::sqrt(4 * kPi);
        for (int m = 0; m <= max_structure_degree; ++m) {
            if (m > 0) diagonal[m] = -std::sqrt((2 * m + 1) / (2.0 * m));
            next[m] = std::sqrt(2 * m + 3.0);
            for (int l = m + 2; l <= max_structure_degree; ++l) {
                const std::size_t at = static_cast<std::size_t>(l * (l + 1) / 2 + m);
                a[at] = std::sqrt((4.0 * l * l - 1) / (1.0 * l * l - m * m));
                b[at] = std::sqrt(((l - 1.0) * (l - 1) - m * m) / (4.0 * (l - 1) * (l - 1) - 1));
            }
        }
    }
};

const legendre_table& legendre_coefficients() {
    static const legendre_table table;  // built once, read only after
    return table;
}

// Below this q'_l, w'_l is taken as 0 (rounding over rounding).
constexpr double kSmallestOrder = 1e-10;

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
    return minkowski_tensors(cell, minkowski_part::mean_width).mean_width;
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

std::array<double, 6> minkowski_surface_tensor(voro::voronoicell_base& cell) { return surface_tensor_of(read_mesh(cell)); }

double anisotropy(const std::array<double, 6>& tensor) {
    for (double x : tensor)
        if (!std::isfinite(x)) return std::nan("");
    const std::array<double, 3> ev = symmetric_eigenvalues(tensor);
    const double lo = std::min({ev[0], ev[1], ev[2]});
    const double hi = std::max({ev[0], ev[1], ev[2]});
    if (!(hi > 0)) return 0;
    return lo / hi;
}

std::array<double, 3> eigenvalues(const std::array<double, 6>& tensor) {
    for (double x : tensor)
        if (!std::isfinite(x)) return {std::nan(""), std::nan(""), std::nan("")};
    std::array<double, 3> ev = symmetric_eigenvalues(tensor);
    std::sort(ev.begin(), ev.end());
    return ev;
}

namespace {

minkowski_set tensors_of(const mesh& m, unsigned parts) {
    minkowski_set t;
    const std::vector<point>& x = m.vertices;
    const std::vector<int>& fv = m.face_vertices;
    if (parts & (minkowski_part::volume | minkowski_part::faces)) {
        for (const face& f : m.faces) {
            if (f.degenerate) continue;
            // The fan of triangles from the face's first vertex, turned to
            // face outwards (the library lists a face clockwise from outside).
            const point& p0 = x[fv[f.first]];
            for (int k = 1; k + 1 < f.order; ++k) {
                const point& p = x[fv[f.first + k + 1]];
                const point& q = x[fv[f.first + k]];
                const point area_vector = vec::cross(vec::sub(p, p0), vec::sub(q, p0));
                if (parts & minkowski_part::faces) {
                    const point corners[3] = {p0, p, q};
                    add_simplex(t.w110, t.w120, corners, 3, 0.5 * vec::norm(area_vector));
                }
                if (parts & minkowski_part::volume) {
                    // The tetrahedron (0, p0, p, q), its volume signed.
                    const point corners[4] = {{0, 0, 0}, p0, p, q};
                    const double volume = vec::dot(p0, vec::cross(p, q)) / 6;
                    t.w000 += volume;
                    add_simplex(t.w010, t.w020, corners, 4, volume);
                }
            }
            if (parts & minkowski_part::faces) t.w100 += f.area;
        }
        t.w100 /= 3;
        for (double& v : t.w110) v /= 3;
        for (double& v : t.w120) v /= 3;
    }
    if (parts & (minkowski_part::faces | minkowski_part::surface)) t.w102 = surface_tensor_of(m);
    if (parts & (minkowski_part::edges | minkowski_part::mean_width)) {
        double angles = 0;  // sum L alpha
        for (const edge& e : edges_with_faces(m)) {
            const face& f1 = m.faces[e.left];
            const face& f2 = m.faces[e.right];
            if (f1.degenerate || f2.degenerate) continue;
            const point along = vec::sub(x[e.b], x[e.a]);
            const double length = vec::norm(along);
            if (!(length > 0)) continue;
            // The angle between the outward normals is pi minus the interior
            // dihedral angle; atan2 keeps it accurate near 0 and pi.
            const double alpha = std::atan2(vec::norm(vec::cross(f1.normal, f2.normal)), vec::dot(f1.normal, f2.normal));
            angles += length * alpha;
            if (!(parts & minkowski_part::edges)) continue;
            const point corners[2] = {x[e.a], x[e.b]};
            add_simplex(t.w210, t.w220, corners, 2, alpha * length);
            const point sum{f1.normal.x + f2.normal.x, f1.normal.y + f2.normal.y, f1.normal.z + f2.normal.z};
            const double sum_length = vec::norm(sum);
            if (!(sum_length > 0)) continue;
            const point u = vec::scale(sum, 1 / sum_length);
            const point v = vec::cross(vec::scale(along, 1 / length), u);
            const double s = std::sin(alpha);
            add_outer(t.w202, u, u, length * (alpha + s));
            add_outer(t.w202, v, v, length * (alpha - s));
        }
        if (parts & minkowski_part::mean_width) t.mean_width = angles / (4 * kPi);
        if (parts & minkowski_part::edges) {
            t.w200 = angles / 6;
            for (double& v : t.w210) v /= 6;
            for (double& v : t.w220) v /= 6;
            for (double& v : t.w202) v /= 12;
        }
    }
    if (parts & minkowski_part::vertices) {
        // kappa_V = 2 pi - the face angles at V, every face's.
        std::vector<double> kappa(x.size(), 2 * kPi);
        for (const face& f : m.faces)
            for (int k = 0; k < f.order; ++k) {
                const int at = fv[f.first + k];
                const point& before = x[fv[f.first + (k + f.order - 1) % f.order]];
                const point& after = x[fv[f.first + (k + 1) % f.order]];
                const point u = vec::sub(before, x[at]), v = vec::sub(after, x[at]);
                kappa[at] -= std::atan2(vec::norm(vec::cross(u, v)), vec::dot(u, v));
            }
        for (std::size_t i = 0; i < x.size(); ++i) {
            t.w300 += kappa[i];
            add_vector(t.w310, x[i], kappa[i]);
            add_outer(t.w320, x[i], x[i], kappa[i]);
        }
        t.w300 /= 3;
        for (double& v : t.w310) v /= 3;
        for (double& v : t.w320) v /= 3;
    }
    return t;
}

}  // namespace

double wigner_3j(int l, int m1, int m2, int m3) {
    if (l < 0 || l > max_structure_degree || m1 + m2 + m3 != 0 || std::abs(m1) > l || std::abs(m2) > l ||
        std::abs(m3) > l)
        return 0;
    return wigner().at(l, m1, m2);
}

namespace {

bool structure_degree(int l) { return l >= 1 && l <= max_structure_degree; }

void metrics_of(const mesh& m, const std::vector<int>& degrees, double* q, double* w) {
    int top = 0;
    for (int l : degrees)
        if (structure_degree(l)) top = std::max(top, l);
    // q_lm for m >= 0 at [l (l + 1) / 2 + m]: q_l,-m = (-1)^m conj(q_lm).
    std::vector<std::complex<double>> sum(static_cast<std::size_t>((top + 1) * (top + 2) / 2));
    std::vector<double> legendre(sum.size());
    double area = 0;
    const auto at = [](int l, int m) { return static_cast<std::size_t>(l * (l + 1) / 2 + m); };
    const legendre_table& c = legendre_coefficients();
    for (const face& f : m.faces) {
        if (f.degenerate) continue;
        area += f.area;
        // Y_lm(n) = P_lm(n_z) (n_x + i n_y)^m, P_lm the normalised associated
        // Legendre function with the factor sin^m theta taken out (so that
        // no angle is needed, nor a division at the poles), by the usual
        // recurrences in l.
        const double z = f.normal.z;
        for (int mm = 0; mm <= top; ++mm) {
            legendre[at(mm, mm)] = mm == 0 ? c.diagonal[0] : c.diagonal[mm] * legendre[at(mm - 1, mm - 1)];
            if (mm + 1 <= top) legendre[at(mm + 1, mm)] = z * c.next[mm] * legendre[at(mm, mm)];
            for (int l = mm + 2; l <= top; ++l)
                legendre[at(l, mm)] =
                    c.a[at(l, mm)] * (z * legendre[at(l - 1, mm)] - c.b[at(l, mm)] * legendre[at(l - 2, mm)]);
        }
        const std::complex<double> planar(f.normal.x, f.normal.y);
        std::complex<double> power(1, 0);
        for (int mm = 0; mm <= top; ++mm, power *= planar)
            for (int l = mm; l <= top; ++l) sum[at(l, mm)] += f.area * legendre[at(l, mm)] * power;
    }
    for (std::size_t k = 0; k < degrees.size(); ++k) {
        const int l = degrees[k];
        if (!structure_degree(l)) {
            if (q) q[k] = std::nan("");
            if (w) w[k] = std::nan("");
            continue;
        }
        if (!(area > 0)) {
            if (q) q[k] = 0;
            if (w) w[k] = 0;
            continue;
        }
        const auto qlm = [&](int mm) {
            const std::complex<double> v = sum[at(l, std::abs(mm))] / area;
            return mm >= 0 ? v : ((-mm) % 2 ? -std::conj(v) : std::conj(v));
        };
        double squares = std::norm(qlm(0));
        for (int mm = 1; mm <= l; ++mm) squares += 2 * std::norm(qlm(mm));
        const double order = std::sqrt(4 * kPi / (2 * l + 1) * squares);
        if (q) q[k] = order;
        if (!w) continue;
        // (l l l; m1 m2 m3) changes sign with two columns exchanged for odd l: w_l vanishes.
        if (l % 2 || !(order >= kSmallestOrder)) {
            w[k] = 0;
            continue;
        }
        double triple = 0;
        for (int m1 = -l; m1 <= l; ++m1)
            for (int m2 = std::max(-l, -l - m1); m2 <= std::min(l, l - m1); ++m2)
                triple += wigner().at(l, m1, m2) * (qlm(m1) * qlm(m2) * qlm(-m1 - m2)).real();
        w[k] = triple / (squares * std::sqrt(squares));
    }
}

}  // namespace

minkowski_set minkowski_tensors(voro::voronoicell_base& cell, unsigned parts) {
    return tensors_of(read_mesh(cell), parts);
}

void structure_metrics(voro::voronoicell_base& cell, const std::vector<int>& degrees, double* q, double* w) {
    metrics_of(read_mesh(cell), degrees, q, w);
}

minkowski_set minkowski_measures(voro::voronoicell_base& cell, unsigned parts, const std::vector<int>& degrees,
                                 double* q, double* w) {
    const mesh m = read_mesh(cell);
    if (q || w) metrics_of(m, degrees, q, w);
    return tensors_of(m, parts);
}

}  // namespace feret
