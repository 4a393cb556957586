#include "core/halo_bound.hh"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdint>

#include "core/run.hh"

namespace feret::detail {

namespace {

// A parallelepiped that is not covered is halved along each axis, at most
// this many times.
constexpr int halvings = 3;
// The covered depth falls this much (relatively) short of the halo: room
// for the rounding of the cells the library computes.
constexpr double depth_margin = 1e-6;
// The search for a particle whose centre may lie outside its own cell
// visits at most this many parallelepipeds around it; a particle that would
// need more is unsure.
constexpr long long search_limit = 343;
// When more than this share of the particles is unsure, every cell is
// checked instead.
constexpr double unsure_share = 0.5;
// Parts a covering particle is looked for, at most, along each axis on
// either side of the part.
constexpr long long search_range = 4;
// Particles a parallelepiped holds, about.
constexpr double per_part = 1.0;
// Parallelepipeds a worker's chunk.
constexpr long long parts_per_chunk = 2048;

// The box cut into m[0] x m[1] x m[2] parallelepipeds of equal scaled
// extent, each with the particles whose scaled coordinates fall into it.
class parts {
public:
    parts(const box& d, std::size_t count, const std::function<const double*(std::size_t)>& sphere)
        : d_(d), sphere_(sphere) {
        const double lx = d.hi[0] - d.lo[0], ly = d.hi[1] - d.lo[1], lz = d.hi[2] - d.lo[2];
        const double edge[3][3] = {{lx, 0, 0}, {d.tilt[0], ly, 0}, {d.tilt[1], d.tilt[2], lz}};
        std::copy(&edge[0][0], &edge[0][0] + 9, &edge_[0][0]);
        const double side = std::cbrt(per_part * d.volume() / static_cast<double>(count));
        for (int k = 0; k < 3; ++k) {
            thickness_[k] = face_distance(d, k);
            const double n = std::floor(thickness_[k] / side);
            m_[k] = n >= 1 ? static_cast<long long>(std::min(n, 1e6)) : 1;
        }
        // A thin box: fewer parts along its long sides, no more of them than
        // about twice the particles.
        const long long most = 2 * static_cast<long long>(count) + 64;
        while (m_[0] * m_[1] * m_[2] > most) {
            const int k = static_cast<int>(std::max_element(m_, m_ + 3) - m_);
            m_[k] = std::max<long long>(1, m_[k] / 2);
        }
        for (int k = 0; k < 3; ++k) thickness_[k] /= static_cast<double>(m_[k]);
        total_ = m_[0] * m_[1] * m_[2];
        first_.assign(static_cast<std::size_t>(total_) + 1, 0);
        for (std::size_t k = 0; k < count; ++k) ++first_[static_cast<std::size_t>(part_of(sphere(k))) + 1];
        for (long long q = 0; q < total_; ++q) first_[q + 1] += first_[q];
        members_.resize(count);
        std::vector<std::uint32_t> next(first_.begin(), first_.end() - 1);
        for (std::size_t k = 0; k < count; ++k)
            members_[next[static_cast<std::size_t>(part_of(sphere(k)))]++] = static_cast<std::uint32_t>(k);
    }

    long long total() const { return total_; }
    long long size(int k) const { return m_[k]; }
    /** The distance between a part's faces across edge k. */
    double thickness(int k) const { return thickness_[k]; }

    /** Part index of a point, by its scaled coordinates (those on or beyond a face into the part next to it). */
    long long part_of(const double* x, long long* index = nullptr) const {
        double f[3];
        scaled_coordinates(d_, x, f);
        long long at[3];
        for (int k = 0; k < 3; ++k) {
            const double i = std::floor(f[k] * static_cast<double>(m_[k]));
            at[k] = i < 0 ? 0 : i >= static_cast<double>(m_[k]) ? m_[k] - 1 : static_cast<long long>(i);
            if (index) index[k] = at[k];
        }
        return at[0] + m_[0] * (at[1] + m_[1] * at[2]);
    }
    void index_of(long long q, long long* at) const {
        at[0] = q % m_[0];
        at[1] = (q / m_[0]) % m_[1];
        at[2] = q / (m_[0] * m_[1]);
    }

    /**
     * visit(x, r) for every particle of the part at index at + offset (its
     * image by the periods that bring it into the box along periodic axes;
     * none beyond a bounded axis).
     */
    template <class visitor>
    bool each_in(const long long* at, const long long* offset, const visitor& visit) const {
        long long q = 0, stride = 1;
        double shift[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            long long n = at[k] + offset[k];
            const long long w = n >= 0 ? n / m_[k] : -((m_[k] - 1 - n) / m_[k]);  // floor(n / m)
            if (w != 0) {
                if (!d_.periodic[k]) return true;
                n -= w * m_[k];
                for (int a = 0; a < 3; ++a) shift[a] += static_cast<double>(w) * edge_[k][a];
            }
            q += n * stride;
            stride *= m_[k];
        }
        for (std::uint32_t p = first_[q]; p < first_[q + 1]; ++p) {
            const std::uint32_t k = members_[p];
            const double* s = sphere_(k);
            const double x[3] = {s[0] + shift[0], s[1] + shift[1], s[2] + shift[2]};
            if (!visit(k, x, s[3], shift[0] == 0 && shift[1] == 0 && shift[2] == 0)) return false;
        }
        return true;
    }

    /** The eight corners of the scaled extent [from, to]. */
    void corners(const double* from, const double* to, double (*out)[3]) const {
        for (int c = 0; c < 8; ++c) {
            const double f[3] = {c & 1 ? to[0] : from[0], c & 2 ? to[1] : from[1], c & 4 ? to[2] : from[2]};
            for (int a = 0; a < 3; ++a)
                out[c][a] = d_.lo[a] + f[0] * edge_[0][a] + f[1] * edge_[1][a] + f[2] * edge_[2][a];
        }
    }

private:
    const box& d_;
    const std::function<const double*(std::size_t)>& sphere_;
    double edge_[3][3];
    double thickness_[3];
    long long m_[3];
    long long total_;
    std::vector<std::uint32_t> first_;
    std::vector<std::uint32_t> members_;
};

// Whether every corner lies within power distance `target` of the sphere at x, radius squared r2.
bool within(const double (*corner)[3], const double* x, double r2, double target) {
    for (int c = 0; c < 8; ++c) {
        const double dx = corner[c][0] - x[0], dy = corner[c][1] - x[1], dz = corner[c][2] - x[2];
        if (dx * dx + dy * dy + dz * dz - r2 > target) return false;
    }
    return true;
}

// The offsets of the parts within `range` of a part along each axis, nearest
// shells first (its own first of all).
std::vector<std::array<long long, 3>> neighbourhood(const long long* range) {
    std::vector<std::array<long long, 3>> offsets;
    for (long long k = -range[2]; k <= range[2]; ++k)
        for (long long j = -range[1]; j <= range[1]; ++j)
            for (long long i = -range[0]; i <= range[0]; ++i) offsets.push_back({i, j, k});
    const auto shell = [](const std::array<long long, 3>& o) {
        return std::max({std::llabs(o[0]), std::llabs(o[1]), std::llabs(o[2])});
    };
    std::stable_sort(offsets.begin(), offsets.end(),
                     [&](const auto& a, const auto& b) { return shell(a) < shell(b); });
    return offsets;
}

// Whether the scaled extent [from, to] is covered by one of `candidates`
// (x, y, z, r^2), halving it `left` times more where it is not.
bool covered(const parts& grid, const double* from, const double* to, const std::vector<double>& candidates,
             double target, int left) {
    double corner[8][3];
    grid.corners(from, to, corner);
    for (std::size_t c = 0; c < candidates.size(); c += 4)
        if (within(corner, &candidates[c], candidates[c + 3], target)) return true;
    if (left == 0) return false;
    double mid[3];
    for (int k = 0; k < 3; ++k) mid[k] = 0.5 * (from[k] + to[k]);
    for (int child = 0; child < 8; ++child) {
        double a[3], b[3];
        for (int k = 0; k < 3; ++k) {
            const bool upper = (child >> k) & 1;
            a[k] = upper ? mid[k] : from[k];
            b[k] = upper ? to[k] : mid[k];
        }
        if (!covered(grid, a, b, candidates, target, left - 1)) return false;
    }
    return true;
}

}  // namespace

reach_bound bound_reach(const box& d, std::size_t count, const std::function<const double*(std::size_t)>& sphere,
                        double halo, int workers) {
    reach_bound result;
    if (count == 0 || count > UINT32_MAX || !(halo > 0)) return result;
    double largest = 0;
    for (std::size_t k = 0; k < count; ++k) largest = std::max(largest, sphere(k)[3]);
    const double half = 0.5 * (1 - depth_margin) * halo;
    const double target = half * half - largest * largest;
    if (!(target > 0)) return result;
    const parts grid(d, count, sphere);
    // A particle covers a corner only from within half of it.
    long long range[3];
    for (int k = 0; k < 3; ++k)
        range[k] = std::min(search_range, static_cast<long long>(std::ceil(half / grid.thickness(k))));
    const std::vector<std::array<long long, 3>> around = neighbourhood(range);

    // Every part covered, on the workers.
    std::atomic<bool> uncovered{false};
    const long long chunks = (grid.total() + parts_per_chunk - 1) / parts_per_chunk;
    parallel_chunks(workers, chunks, [&](long long chunk, int) {
        std::vector<double> candidates;
        const long long end = std::min(grid.total(), (chunk + 1) * parts_per_chunk);
        for (long long q = chunk * parts_per_chunk; q < end && !uncovered.load(std::memory_order_relaxed); ++q) {
            long long at[3];
            grid.index_of(q, at);
            double from[3], to[3];
            for (int k = 0; k < 3; ++k) {
                from[k] = static_cast<double>(at[k]) / static_cast<double>(grid.size(k));
                to[k] = static_cast<double>(at[k] + 1) / static_cast<double>(grid.size(k));
            }
            double corner[8][3];
            grid.corners(from, to, corner);
            bool done = false;
            for (const auto& offset : around) {
                grid.each_in(at, offset.data(), [&](std::uint32_t, const double* x, double r, bool) {
                    done = within(corner, x, r * r, target);
                    return !done;
                });
                if (done) break;
            }
            if (done) continue;
            // No one particle covers the whole part: its pieces, by any of them.
            candidates.clear();
            for (const auto& offset : around)
                grid.each_in(at, offset.data(), [&](std::uint32_t, const double* x, double r, bool) {
                    candidates.insert(candidates.end(), {x[0], x[1], x[2], r * r});
                    return true;
                });
            if (!covered(grid, from, to, candidates, target, halvings)) uncovered = true;
        }
    });
    if (uncovered) return result;

    // The particles whose centre may lie outside their own cell: within
    // sqrt(r_j^2 - r_i^2) of a particle j, or beyond a bounded face.
    constexpr long long per_chunk = 4096;
    const long long particle_chunks = (static_cast<long long>(count) + per_chunk - 1) / per_chunk;
    std::vector<std::vector<std::size_t>> unsure(static_cast<std::size_t>(particle_chunks));
    parallel_chunks(workers, particle_chunks, [&](long long chunk, int) {
        std::vector<std::size_t>& mine = unsure[static_cast<std::size_t>(chunk)];
        const std::size_t end = std::min(count, static_cast<std::size_t>((chunk + 1) * per_chunk));
        for (std::size_t i = static_cast<std::size_t>(chunk * per_chunk); i < end; ++i) {
            const double* s = sphere(i);
            double f[3];
            scaled_coordinates(d, s, f);
            bool outside = false;
            for (int k = 0; k < 3; ++k) outside = outside || (!d.periodic[k] && !(f[k] >= 0 && f[k] <= 1));
            const double r2 = s[3] * s[3];
            const double reach = std::sqrt(std::max(0.0, largest * largest - r2));
            if (!outside && reach == 0) continue;
            long long range[3], visits = 1;
            for (int k = 0; k < 3; ++k) {
                range[k] = static_cast<long long>(std::ceil(reach / grid.thickness(k) * (1 + 1e-9)));
                visits *= 2 * range[k] + 1;
            }
            bool inside_another = outside || visits > search_limit;
            long long at[3];
            grid.part_of(s, at);
            long long offset[3];
            for (offset[2] = -range[2]; offset[2] <= range[2] && !inside_another; ++offset[2])
                for (offset[1] = -range[1]; offset[1] <= range[1] && !inside_another; ++offset[1])
                    for (offset[0] = -range[0]; offset[0] <= range[0] && !inside_another; ++offset[0])
                        grid.each_in(at, offset, [&](std::uint32_t j, const double* x, double r, bool unshifted) {
                            if (j == i && unshifted) return true;
                            const double dx = x[0] - s[0], dy = x[1] - s[1], dz = x[2] - s[2];
                            inside_another = dx * dx + dy * dy + dz * dz < r * r - r2;
                            return !inside_another;
                        });
            if (inside_another) mine.push_back(i);
        }
    });
    std::size_t total = 0;
    for (const auto& u : unsure) total += u.size();
    if (static_cast<double>(total) > unsure_share * static_cast<double>(count)) return result;
    result.unsure.reserve(total);
    for (const auto& u : unsure) result.unsure.insert(result.unsure.end(), u.begin(), u.end());
    result.holds = true;
    return result;
}

}  // namespace feret::detail
