#include "analysis/cell_profile.hh"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "analysis/format.hh"
#include "analysis/profile.hh"

namespace {

// The library treats a vertex within 1e-11 of the plane, in its doubled
// coordinates, as lying on it: 5e-12 in ours. Below this margin under that,
// a plane at or above every vertex certainly cuts nothing.
constexpr double nothing_to_cut = 4e-12;

void sort4(double g[4]) {
    if (g[0] > g[1]) std::swap(g[0], g[1]);
    if (g[2] > g[3]) std::swap(g[2], g[3]);
    if (g[0] > g[2]) std::swap(g[0], g[2]);
    if (g[1] > g[3]) std::swap(g[1], g[3]);
    if (g[1] > g[2]) std::swap(g[1], g[2]);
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
    w.sorted_height.assign(w.height.begin(), w.height.end());
    std::sort(w.sorted_height.begin(), w.sorted_height.end());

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
                profile_workspace::tetrahedron t{volume, {w.height[low], w.height[w.face[0]], w.height[w.face[k]],
                                                          w.height[w.face[k + 1]]}};
                sort4(t.g);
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

// Closed-form volume below t[1..N] into row[1..N] (row[0] = 0). For each
// tetrahedron the slices strictly between its lowest and highest vertex take
// their fraction of it, region by region (see fraction_below: the same
// expressions, with each divisor's reciprocal taken once); every slice at or
// above its highest vertex holds all of it.
void evaluate(const profile_workspace& w, const double* t, double* __restrict row, double* __restrict whole) {
    std::fill(whole, whole + N + 2, 0.0);
    std::fill(row, row + N + 1, 0.0);
    const double* const slices_end = t + N + 1;
    for (const auto& tet : w.tetrahedra) {
        const double* g = tet.g;
        const double v = tet.volume;
        // Slices k0..k1-1 lie in (g0, g1), k1..k2-1 in [g1, g2), k2..k3-1 in [g2, g3).
        const int k0 = static_cast<int>(std::upper_bound(t + 1, slices_end, g[0]) - t);
        const int k1 = std::max(k0, static_cast<int>(std::lower_bound(t + 1, slices_end, g[1]) - t));
        const int k2 = std::max(k1, static_cast<int>(std::lower_bound(t + 1, slices_end, g[2]) - t));
        const int k3 = std::max(k2, static_cast<int>(std::lower_bound(t + 1, slices_end, g[3]) - t));
        if (k0 < k1) {
            const double c = v * ((1.0 / (g[1] - g[0])) * (1.0 / (g[2] - g[0])) * (1.0 / (g[3] - g[0])));
            for (int k = k0; k < k1; ++k) {
                const double u = t[k] - g[0];
                row[k] += c * (u * u * u);
            }
        }
        if (k1 < k2) {
            const double r02 = 1.0 / (g[2] - g[0]), r03 = 1.0 / (g[3] - g[0]);
            const double r12 = 1.0 / (g[2] - g[1]), r13 = 1.0 / (g[3] - g[1]);
            for (int k = k1; k < k2; ++k) {
                const double a = (t[k] - g[0]) * r02, b = (t[k] - g[0]) * r03;
                const double c = (t[k] - g[1]) * r12, e = (t[k] - g[1]) * r13;
                row[k] += v * (a * b + (1.0 - a) * b * c + (1.0 - b) * c * e);
            }
        }
        if (k2 < k3) {
            const double c = v * ((1.0 / (g[3] - g[0])) * (1.0 / (g[3] - g[1])) * (1.0 / (g[3] - g[2])));
            for (int k = k2; k < k3; ++k) {
                const double u = g[3] - t[k];
                row[k] += v - c * (u * u * u);
            }
        }
        whole[k3] += v;
    }
    double below = 0;
    for (int k = 1; k <= N; ++k) {
        below += whole[k];
        row[k] += below;
    }
}

double plane_cut(voro::voronoicell& cell, voro::voronoicell& cut, point d, double t) {
    cut = cell;
    cut.plane(d.x, d.y, d.z, t + t);
    return cut.volume();
}

// Powers of ten 10^k for k in [-300, 300].
struct powers_of_ten {
    double p[601];
    powers_of_ten() {
        for (int k = -300; k <= 300; ++k) p[k + 300] = std::pow(10.0, k);
    }
};
const powers_of_ten& tens() {
    static const powers_of_ten table;
    return table;
}

bool same_text(double a, double b) {
    std::string x, y;
    append_number(x, a);
    append_number(y, b);
    return x == y;
}

// True unless every value within `band` of v has the same six-digit text.
bool near_rounding_boundary(double v, double band) {
    if (!(v > band)) return true;
    const int e = static_cast<int>(std::floor(std::log10(v)));
    if (e < -290 || e > 290) return !same_text(v - band, v + band);
    const double scale = tens().p[5 - e + 300];
    const double x = v * scale;  // six digits before the point, give or take the log's rounding
    if (x < 100000.5 || x > 999999.0) return !same_text(v - band, v + band);
    const double frac = x - std::floor(x);
    // Generous slack for the rounding of x itself; the exact test decides.
    if (std::fabs(frac - 0.5) > band * scale + 1e-6) return false;
    return !same_text(v - band, v + band);
}

}  // namespace

void closed_form_profile(voro::voronoicell& cell, point d, double lo, double hi, double* row, profile_workspace& w) {
    build_tetrahedra(cell, d, w);
    w.t.resize(N + 1);
    w.whole.resize(N + 2);
    w.t[0] = lo;
    for (int k = 1; k <= N; ++k) w.t[k] = slice_position(k, lo, hi);
    evaluate(w, w.t.data(), row, w.whole.data());
}

void cell_profile(voro::voronoicell& cell, point d, double lo, double hi, double* row, profile_workspace& w,
                  profile_counts& counts) {
    ++counts.rows;
    const double total = build_tetrahedra(cell, d, w);
    w.t.resize(N + 1);
    w.whole.resize(N + 2);
    w.t[0] = lo;
    for (int k = 1; k <= N; ++k) w.t[k] = slice_position(k, lo, hi);
    const double volume = cell.volume();

    row[0] = 0.0;
    if (!(std::fabs(total - volume) <= consistency_limit * volume)) {
        for (int k = 1; k <= N; ++k) row[k] = plane_cut(cell, w.cut, d, w.t[k]);
        ++counts.cut_rows;
        counts.cut_entries += N;
        return;
    }
    evaluate(w, w.t.data(), row, w.whole.data());

    const double top = w.sorted_height.back();
    const double band = rounding_guard * volume;
    std::size_t next_vertex = 0;  // first vertex not below t_k - vertex_guard
    for (int k = 1; k <= N; ++k) {
        const double t = w.t[k];
        if (top - t < nothing_to_cut) {
            row[k] = volume;  // the plane cut finds no vertex beyond the plane and keeps the whole cell
            continue;
        }
        while (next_vertex < w.sorted_height.size() && w.sorted_height[next_vertex] <= t - vertex_guard) ++next_vertex;
        const bool vertex_near = next_vertex < w.sorted_height.size() && w.sorted_height[next_vertex] < t + vertex_guard;
        if (vertex_near || near_rounding_boundary(row[k], band)) {
            row[k] = plane_cut(cell, w.cut, d, t);
            ++counts.cut_entries;
        }
    }
}
