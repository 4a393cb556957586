#include "feret/solid.hh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace feret {

namespace {

constexpr double pi = 3.14159265358979323846;

struct vec {
    double x, y, z;
};

vec operator-(const vec& a, const vec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
vec operator+(const vec& a, const vec& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
vec operator*(double s, const vec& a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(const vec& a, const vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
vec cross(const vec& a, const vec& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double norm(const vec& a) { return std::sqrt(dot(a, a)); }

// The signed solid angle of the triangle a, b, c at the origin (positive
// when a, b, c turn counter-clockwise seen from the origin's far side, i.e.
// a . (b x c) > 0): Van Oosterom and Strackee's formula.
double triangle_solid_angle(const vec& a, const vec& b, const vec& c) {
    const double la = norm(a), lb = norm(b), lc = norm(c);
    const double numerator = dot(a, cross(b, c));
    const double denominator = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
    return 2 * std::atan2(numerator, denominator);
}

// One face of the cell, vertices counter-clockwise about its outward normal.
struct face_plane {
    vec normal;  // outward unit normal
    double h;    // signed distance of the plane from the centre
};

// The face's plane from its vertices (Newell's normal, oriented by their
// order); false for a face of no area.
bool plane_of(const std::vector<vec>& v, face_plane& plane) {
    vec n{0, 0, 0};
    const std::size_t m = v.size();
    for (std::size_t k = 0; k < m; ++k) {
        const vec& a = v[k];
        const vec& b = v[(k + 1) % m];
        n.x += (a.y - b.y) * (a.z + b.z);
        n.y += (a.z - b.z) * (a.x + b.x);
        n.z += (a.x - b.x) * (a.y + b.y);
    }
    const double length = norm(n);
    if (!(length > 0)) return false;
    plane.normal = (1 / length) * n;
    double h = 0;
    for (const vec& p : v) h += dot(plane.normal, p);
    plane.h = h / static_cast<double>(m);
    return true;
}

// The part of the sum over face f (see the header) that the fan triangle
// foot, p, q contributes, the segment p q lying wholly inside the disc
// (`inside`) or wholly outside it.
double fan_piece(const vec& foot, const vec& p, const vec& q, const face_plane& plane, double r, double disc2,
                 bool inside) {
    if (inside) return dot(foot, cross(p, q)) / 6;  // the cone over the triangle: a tetrahedron
    // The disc's sector between the rays to p and q, and the solid angle of
    // the triangle beyond it.
    const vec a = p - foot, b = q - foot;
    const double angle = std::atan2(dot(plane.normal, cross(a, b)), dot(a, b));
    const double sign = plane.h > 0 ? 1.0 : plane.h < 0 ? -1.0 : 0.0;
    const double sector_angle = angle * (sign - plane.h / r);  // the sector's solid angle
    return plane.h * disc2 * angle / 6 + r * r * r / 3 * (triangle_solid_angle(foot, p, q) - sector_angle);
}

}  // namespace

double ball_volume(double radius) { return 4.0 / 3.0 * pi * (radius * radius * radius); }

double sphere_in_cell(voro::voronoicell_base& cell, double radius) {
    if (!(radius > 0)) return 0;
    std::vector<double> coordinates;
    std::vector<int> face_vertices;
    cell.vertices(coordinates);
    cell.face_vertices(face_vertices);
    if (face_vertices.empty()) return 0;
    const double r = radius, r2 = r * r;
    std::vector<vec> v;
    double solid = 0;
    bool whole = true;  // no face's plane cuts the sphere
    for (std::size_t at = 0; at < face_vertices.size();) {
        const std::size_t m = static_cast<std::size_t>(face_vertices[at]);
        v.clear();
        // Voro++ lists a face's vertices clockwise seen from outside: reversed here.
        for (std::size_t k = m; k >= 1; --k) {
            const std::size_t i = 3 * static_cast<std::size_t>(face_vertices[at + k]);
            v.push_back({coordinates[i], coordinates[i + 1], coordinates[i + 2]});
        }
        at += m + 1;
        face_plane plane;
        if (m < 3 || !plane_of(v, plane)) continue;
        const double disc2 = r2 - plane.h * plane.h;
        if (plane.h < r) whole = false;
        if (!(disc2 > 0)) {
            // The plane misses the sphere: the face's whole solid angle, as a fan from its first vertex.
            double omega = 0;
            for (std::size_t k = 1; k + 1 < m; ++k) omega += triangle_solid_angle(v[0], v[k], v[k + 1]);
            solid += r * r2 / 3 * omega;
            continue;
        }
        const vec foot = plane.h * plane.normal;
        for (std::size_t k = 0; k < m; ++k) {
            const vec& a = v[k];
            const vec& b = v[(k + 1) % m];
            // Where a + t (b - a) crosses the circle |x - foot| = sqrt(disc2).
            const vec d = b - a, e = a - foot;
            const double dd = dot(d, d);
            if (!(dd > 0)) continue;
            const double half_b = dot(e, d) / dd, c = (dot(e, e) - disc2) / dd;
            const double discriminant = half_b * half_b - c;
            double t0 = 0, t1 = 0;  // the stretch [t0, t1] of the edge inside the disc (none: empty)
            if (discriminant > 0) {
                const double root = std::sqrt(discriminant);
                t0 = std::clamp(-half_b - root, 0.0, 1.0);
                t1 = std::clamp(-half_b + root, 0.0, 1.0);
            }
            if (!(t1 > t0)) {
                solid += fan_piece(foot, a, b, plane, r, disc2, false);
                continue;
            }
            const vec p0 = t0 > 0 ? a + t0 * d : a, p1 = t1 < 1 ? a + t1 * d : b;
            if (t0 > 0) solid += fan_piece(foot, a, p0, plane, r, disc2, false);
            solid += fan_piece(foot, p0, p1, plane, r, disc2, true);
            if (t1 < 1) solid += fan_piece(foot, p1, b, plane, r, disc2, false);
        }
    }
    if (whole) return ball_volume(radius);
    return solid;
}

}  // namespace feret
