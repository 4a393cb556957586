/*
 * Checks a packing's box, options and rows, builds a tessellation from them and returns what is
 * measured of the cells. The checks come first and run in a fixed order, because the later steps
 * index arrays, cast IDs to int and pack IDs with rows on the strength of them. A packing then
 * keeps the tessellation and order_, the list of rows sorted by ID; cells arrive in windows of
 * that order through in_order, and whole scatters them back to the order of the input rows. Three
 * indices therefore occur: the row in the input, the position in ID order, and the ID itself, with
 * order_ leading from position to row and ids_ from row to ID. Faults in the input are thrown as
 * argument_error or row_error, which name the input and, where there is one, the row.
 */
#include "feret/measure.hh"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/format.hh"
#include "core/run.hh"
#include "feret/census.hh"
#include "feret/config.hh"
#include "feret/error.hh"
#include "feret/extent.hh"
#include "feret/network.hh"
#include "feret/point.hh"
#include "feret/profile.hh"

namespace feret {

namespace {

const char* const axis_name[3] = {"x", "y", "z"};
// In the order of box::tilt: entry 0 moves x along the y edge, 1 moves x along the z edge, 2 moves
// y along the z edge.
const char* const tilt_name[3] = {"xy", "xz", "yz"};

// The upper limit matters twice: packing keeps IDs as int, and the sort keys below hold an ID in
// their upper 32 bits.
bool valid_id(long long id) { return id >= 1 && id <= INT_MAX; }

// The first row whose ID repeats an earlier row's, and that earlier row
// (row_error::no_row for both if none). IDs out of range are passed over:
// they are faults of their own.
std::pair<std::size_t, std::size_t> first_repeat(const long long* ids, std::size_t n) {
    // Stays 0 when no ID is valid; the dense branch then allocates one word, passes over the rows
    // and returns none.
    long long largest = 0;
    for (std::size_t r = 0; r < n; ++r)
        if (valid_id(ids[r])) largest = std::max(largest, ids[r]);
    constexpr std::size_t none = row_error::no_row;
    // Keeps the bit set proportional to the row count: with n = 100, IDs up to 6464 qualify and
    // need 6464 / 64 + 1 = 102 words. One huge ID among few rows would otherwise ask for a great
    // deal of memory.
    if (static_cast<unsigned long long>(largest) <= 64ULL * n + 64) {
        // Dense IDs, the usual case: one bit per ID.
        std::vector<std::uint64_t> seen(static_cast<std::size_t>(largest) / 64 + 1, 0);
        // Rows are visited in input order, so the first bit found already set belongs to the
        // smallest repeating row, and the function can return there.
        for (std::size_t r = 0; r < n; ++r) {
            if (!valid_id(ids[r])) continue;
            const std::size_t id = static_cast<std::size_t>(ids[r]);
            const std::uint64_t bit = std::uint64_t(1) << (id % 64);
            if (seen[id / 64] & bit) {
                // The earlier row is not stored, only looked up once a repeat is known. The scan
                // needs no bound because an earlier row with this ID set the bit.
                std::size_t first = 0;
                while (ids[first] != ids[r]) ++first;
                return {r, first};
            }
            seen[id / 64] |= bit;
        }
        return {none, none};
    }
    // Sparse IDs: sort (ID, row) keys; in a run of equal IDs the second key
    // holds the earliest repeat of that ID.
    std::vector<std::uint64_t> keys;
    keys.reserve(n);
    // Sorting these keys orders by ID and, within one ID, by row. A row must fit in 32 bits, which
    // holds because check_particles limits the count to INT_MAX before the rows are checked.
    for (std::size_t r = 0; r < n; ++r)
        if (valid_id(ids[r])) keys.push_back(static_cast<std::uint64_t>(ids[r]) << 32 | static_cast<std::uint64_t>(r));
    std::sort(keys.begin(), keys.end());
    std::pair<std::size_t, std::size_t> found{none, none};
    for (std::size_t k = 1; k < keys.size(); ++k) {
        if ((keys[k] >> 32) != (keys[k - 1] >> 32)) continue;
        const std::size_t r = static_cast<std::size_t>(keys[k] & 0xffffffffu);
        // With one ID on rows 1, 4 and 7, the sorted run holds them in that order; the second key
        // gives the pair (4, 1) and the loop below skips 7. Runs come in ID order, not row order,
        // so the smallest repeating row has to be kept across them.
        if (found.first == none || r < found.first) found = {r, static_cast<std::size_t>(keys[k - 1] & 0xffffffffu)};
        while (k + 1 < keys.size() && (keys[k + 1] >> 32) == (keys[k] >> 32)) ++k;
    }
    return found;
}

// Shared by the domain and the clip region. The bounds are tested for both; volume, thinness and
// tilt only for the domain, and in that order, since the later tests compare with the longest side
// found here.
void check_box(const box& b, input argument) {
    double longest = 0;
    for (int a = 0; a < 3; ++a) {
        const double side = b.hi[a] - b.lo[a];
        // The condition is stated positively and negated so that a NaN fails it. The side needs
        // its own finite test: bounds of -1e308 and 1e308 are finite, but their difference
        // overflows to infinity.
        if (!(std::isfinite(b.lo[a]) && std::isfinite(b.hi[a]) && std::isfinite(side) && side > 0))
            throw argument_error(argument, std::string("the ") + axis_name[a] + " bounds " + shortest(b.lo[a]) + " " +
                                               shortest(b.hi[a]) + " do not span a positive, finite length");
        longest = std::max(longest, side);
    }
    // A clip region may be as thin as the caller likes, and its tilt is not looked at.
    if (argument != input::domain) return;
    // Cell volumes are reported in the box's units: they must be doubles.
    if (!std::isnormal(b.volume()))
        throw argument_error(argument, "the box's volume " + shortest(b.hi[0] - b.lo[0]) + " x " +
                                           shortest(b.hi[1] - b.lo[1]) + " x " + shortest(b.hi[2] - b.lo[2]) +
                                           " lies beyond the range of a double");
    // A second pass over the axes, because the longest side is known only after the first. Both
    // limits are ratios to it, so they do not depend on the unit of length; the periodic one
    // applies in addition to the general one.
    for (int a = 0; a < 3; ++a) {
        const double side = b.hi[a] - b.lo[a];
        if (side < thinnest_side * longest)
            throw argument_error(argument, std::string("the box is too thin along ") + axis_name[a] + ": its side " +
                                               shortest(side) + " is less than " + shortest(thinnest_side) +
                                               " of its longest side " + shortest(longest) +
                                               ", too thin for the tessellation's tolerances");
        if (b.periodic[a] && side < thinnest_periodic_side * longest)
            throw argument_error(argument, std::string("the box is too thin along its periodic axis ") + axis_name[a] +
                                               ": its side " + shortest(side) + " is less than " +
                                               shortest(thinnest_periodic_side) + " of its longest side " +
                                               shortest(longest) +
                                               ", too thin for the tessellation's tolerances across a periodic bound");
    }
    if (!b.tilted()) return;
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(b.tilt[k]))
            throw argument_error(argument, std::string("the tilt factor ") + tilt_name[k] + " " + shortest(b.tilt[k]) +
                                               " is not a finite number");
    // A tilt that lays the box flat: its height across an edge vector, once
    // the tilts are reduced by the periods, against its longest edge.
    const box r = reduced_tilt(b);
    // The lengths of the edge vectors (lx, 0, 0), (xy, ly, 0) and (xz, yz, lz). The first needs no
    // term of its own, as longest is already at least lx.
    const double edge = std::max({longest, std::hypot(r.tilt[0], b.hi[1] - b.lo[1]),
                                  std::hypot(r.tilt[1], r.tilt[2], b.hi[2] - b.lo[2])});
    for (int a = 0; a < 3; ++a) {
        const double height = face_distance(r, a);
        // Negated so that a height that comes out as NaN is rejected as well. The message quotes
        // the tilts as the caller gave them, not the reduced ones used for the height.
        if (!(height >= thinnest_side * edge))
            throw argument_error(argument, std::string("the tilt factors ") + shortest(b.tilt[0]) + " " +
                                               shortest(b.tilt[1]) + " " + shortest(b.tilt[2]) +
                                               " make the box degenerate: its height across " + axis_name[a] + " is " +
                                               shortest(height) + ", less than " + shortest(thinnest_side) +
                                               " of its longest edge " + shortest(edge));
    }
}

// The domain is checked before the clip region because the clip tests below take its bounds and
// tilts as finite. Without a clip, clip_axes and clip_region are not read.
void check_options(const measure_options& o) {
    check_box(o.domain, input::domain);
    if (o.slices < 0) throw argument_error(input::slices, "must not be negative, is " + std::to_string(o.slices));
    if (o.threads < 0) throw argument_error(input::threads, "must not be negative, is " + std::to_string(o.threads));
    if (!o.clip) return;
    std::string periodic;
    for (int a = 0; a < 3; ++a)
        if (o.domain.periodic[a] && o.clip_axes[a])
            periodic += std::string(periodic.empty() ? "" : ", ") + axis_name[a];
    if (!periodic.empty())
        throw argument_error(input::clip_region, "the box is periodic along " + periodic +
                                                     "; a clip region may cut only the axes that are not periodic (give bounds for those alone)");
    // In a tilted box the planes of a clip axis must repeat with the box:
    // each periodic edge vector must keep that coordinate (x = c is moved
    // by b = (xy, ly, 0) to x = c + xy). z = c always repeats.
    const box tilted = reduced_tilt(o.domain);
    // An entry reads: the coordinate being clipped, the edge whose period would move its planes,
    // and the index of the tilt that moves them. So {0, 2, 1} says that a step along z shifts x by
    // xz.
    const struct {
        int clipped, along;
        int tilt;
    } moves[] = {{0, 1, 0}, {0, 2, 1}, {1, 2, 2}};  // xy, xz, yz
    for (const auto& m : moves)
        if (o.clip_axes[m.clipped] && tilted.periodic[m.along] && tilted.tilt[m.tilt] != 0)
            throw argument_error(
                input::clip_region,
                std::string("the box is tilted by ") + tilt_name[m.tilt] + " " + shortest(o.domain.tilt[m.tilt]) +
                    " and periodic along " + axis_name[m.along] + ": the planes " + axis_name[m.clipped] + " = " +
                    shortest(o.clip_region.lo[m.clipped]) + " and " + axis_name[m.clipped] + " = " +
                    shortest(o.clip_region.hi[m.clipped]) + " are not the same in the next period of " +
                    axis_name[m.along] + " (they move by " + tilt_name[m.tilt] + "), so a clip across " +
                    axis_name[m.clipped] + " needs " + tilt_name[m.tilt] + " = 0");
    // The bounds of the axes not cut are not read; the others within the
    // box's extent along them (a tilted box's bounding box).
    double extent[3][2];
    // Starts from the untilted box, which is already the answer along z, since no tilt moves that
    // coordinate.
    for (int a = 0; a < 3; ++a) {
        extent[a][0] = o.domain.lo[a];
        extent[a][1] = o.domain.hi[a];
    }
    const double xy = o.domain.tilt[0], xz = o.domain.tilt[1], yz = o.domain.tilt[2];
    // The four values are the shifts in x of the box's edges that run along x. For x bounds 0 and
    // 10, xy = 3 and xz = -2 they are 0, 3, -2 and 1, so the extent becomes -2 to 13.
    extent[0][0] += std::min({0.0, xy, xz, xy + xz});
    extent[0][1] += std::max({0.0, xy, xz, xy + xz});
    extent[1][0] += std::min(0.0, yz);
    extent[1][1] += std::max(0.0, yz);
    // A copy, in which the axes not cut take the domain's bounds. Whatever the caller left in
    // those entries then passes the two checks below without being looked at.
    box region = o.clip_region;
    for (int a = 0; a < 3; ++a)
        if (!o.clip_axes[a]) {
            region.lo[a] = o.domain.lo[a];
            region.hi[a] = o.domain.hi[a];
        }
    // Has to come before the comparison with the extent: a NaN bound would compare false on both
    // sides there and be let through.
    check_box(region, input::clip_region);
    for (int a = 0; a < 3; ++a)
        if (region.lo[a] < extent[a][0] || region.hi[a] > extent[a][1])
            throw argument_error(input::clip_region, std::string("the ") + axis_name[a] + " bounds " +
                                                    shortest(region.lo[a]) + " " + shortest(region.hi[a]) +
                                                    " are not inside the box's " + shortest(extent[a][0]) + " " +
                                                    shortest(extent[a][1]));
}

// Every row's own faults but its direction's, first row first.
void check_rows(const particle_view& p, const measure_options& options) {
    // Faults are thrown in row order, and within a row in the order ID, centre, radius, repeated
    // ID. The test for a NaN or infinite value stands before the one that computes with it.
    const std::size_t n = p.size;
    // Found for the whole input at once but thrown only when the loop reaches that row, so that a
    // different fault on an earlier row is reported first.
    const std::pair<std::size_t, std::size_t> repeat = first_repeat(p.ids, n);
    for (std::size_t r = 0; r < n; ++r) {
        const long long id = p.ids[r];
        if (!valid_id(id))
            throw row_error(input::ids, r,
                            "ID " + std::to_string(id) + " is not a positive integer within the range of int");
        const double* c = &p.centres[3 * r];
        for (int a = 0; a < 3; ++a)
            if (!std::isfinite(c[a]))
                throw row_error(input::centres, r, std::string("the centre's ") + axis_name[a] + " is not a finite number");
        const int outside = axis_outside(options, c);
        if (outside >= 0) throw row_error(input::centres, r, outside_message(options, outside, c));
        if (!(std::isfinite(p.radii[r]) && p.radii[r] >= 0))
            throw row_error(input::radii, r, "radius " + shortest(p.radii[r]) + " is not a finite number >= 0");
        // An empty text means that the radius is accepted.
        const std::string too_large = radius_fault(options.domain, p.radii[r]);
        if (!too_large.empty()) throw row_error(input::radii, r, too_large);
        if (r == repeat.first)
            throw row_error(input::ids, r, "ID " + std::to_string(id) + " is given twice", repeat.second, "first on");
    }
}

}  // namespace

void check_domain(const box& domain) { check_box(domain, input::domain); }

// Returns where the rotation takes the chosen body axis. The quaternion need not have unit length,
// since it is divided by its length first: (2, 0, 0, 2) becomes w = k = 0.7071, a quarter turn
// about z, and body axis 0 goes to (0, 1, 0) within rounding.
point direction_from_quaternion(double w, double i, double j, double k, int body_axis) {
    if (body_axis < 0 || body_axis > 2)
        throw std::invalid_argument("body axis " + std::to_string(body_axis) + " is not 0 (x), 1 (y) or 2 (z)");
    const double length2 = (w * w + i * i) + (j * j + k * k);
    // Rejects zero, subnormal, infinite and NaN alike, so the division below has a usable length.
    // The test is on the square: a component of 1e200 is refused although it is finite, because
    // its square overflows.
    if (!std::isnormal(length2))
        throw std::domain_error("quaternion (" + shortest(w) + ", " + shortest(i) + ", " + shortest(j) + ", " +
                                shortest(k) + ") has no unit length (its squared length is zero, subnormal or "
                                "beyond the range of a double)");
    const double length = std::sqrt(length2);
    w /= length;
    i /= length;
    j /= length;
    k /= length;
    // Columns of the rotation matrix of the unit quaternion: the images of
    // the body frame's x, y and z axes in the space frame.
    switch (body_axis) {
    case 0: return point{w * w + i * i - j * j - k * k, 2 * (i * j + w * k), 2 * (i * k - w * j)};
    case 1: return point{2 * (i * j - w * k), w * w - i * i + j * j - k * k, 2 * (j * k + w * i)};
    default: return point{2 * (i * k + w * j), 2 * (j * k - w * i), w * w - i * i - j * j + k * k};
    }
}

std::vector<point> unit_directions(const std::vector<double>& vectors) {
    // Expects three values a row, one row after another; the division rounds down, so one or two
    // values left over at the end make no row.
    return unit_directions(vectors.data(), vectors.size() / 3);
}

// Stops at the first row without a unit vector. The caller must supply 3 * rows values, as nothing
// here can check the length behind the pointer.
std::vector<point> unit_directions(const double* vectors, std::size_t rows) {
    std::vector<point> units(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const double* v = &vectors[3 * r];
        if (!unit_direction(v[0], v[1], v[2], units[r]))
            throw row_error(input::directions, r,
                            "direction (" + shortest(v[0]) + ", " + shortest(v[1]) + ", " + shortest(v[2]) +
                                ") has no unit vector (its squared length is zero, subnormal or beyond the range "
                                "of a double)");
    }
    return units;
}

// Gives the upper bound for a container that must also hold a centre lying exactly on hi. The
// result is greater than hi, by as little as the condition allows.
double upper_bound_including(double lo, double hi) {
    // The library's block of a centre x is floor((x - lo) * (blocks / (bound - lo))); with the bound's distance
    // from lo at least (1 + 4 eps) times hi's, rounding cannot carry x = hi up to the block count.
    const double needed = (hi - lo) * (1 + 4 * DBL_EPSILON);
    // One step up is enough where the bounds are large beside the side: for 1000 to 1001 a step is
    // about 1.1e-13, far more than the 8.9e-16 needed. For 0 to 1 the step is 2.2e-16, so the next
    // line jumps to 1 + 8.9e-16. The loop after it covers the case where lo + needed itself rounds
    // down.
    double bound = std::nextafter(hi, INFINITY);
    if (bound - lo < needed) bound = std::max(bound, lo + needed);  // a few ulps from the answer at most
    while (bound - lo < needed) bound = std::nextafter(bound, INFINITY);
    return bound;
}

// Returns the first axis along which the centre is outside, or -1. Periodic axes are passed over,
// so a centre beyond such a bound counts as inside. check_rows pairs this with outside_message,
// which has to apply the same intervals.
int axis_outside(const measure_options& options, const double* centre) {
    const box& d = options.domain;
    if (d.tilted()) {
        // Within the faces across each bounded axis, the upper one included where the bound is.
        double s[3];
        // In a tilted box the faces are not planes of constant x or y, so the test is made on
        // scaled coordinates, where the box is the unit cube.
        scaled_coordinates(d, centre, s);
        for (int a = 0; a < 3; ++a)
            if (!d.periodic[a] && !(s[a] >= 0 && (options.upper_inclusive[a] ? s[a] <= 1 : s[a] < 1))) return a;
        return -1;
    }
    // The lower bound belongs to the box in either case; upper_inclusive decides only about the
    // upper one.
    for (int a = 0; a < 3; ++a) {
        if (d.periodic[a]) continue;
        const double x = centre[a];
        const bool below_top = options.upper_inclusive[a] ? x <= d.hi[a] : x < d.hi[a];
        if (!(x >= d.lo[a] && below_top)) return a;
    }
    return -1;
}

// Returns the text of the fault, or an empty string when the radius is allowed. Without a periodic
// axis there is no limit.
std::string radius_fault(const box& domain, double radius) {
    double shortest_periodic = INFINITY, longest = 0;
    for (int a = 0; a < 3; ++a) {
        const double side = domain.hi[a] - domain.lo[a];
        longest = std::max(longest, side);
        if (domain.periodic[a]) shortest_periodic = std::min(shortest_periodic, side);
    }
    if (shortest_periodic == INFINITY) return "";
    // Solves r^2 * DBL_EPSILON / (2 * shortest_periodic) = periodic_plane_rounding * longest for
    // r. The limit thus grows with the square root of both the longest side and the shortest
    // periodic one.
    const double largest = std::sqrt(2 * periodic_plane_rounding * longest * shortest_periodic / DBL_EPSILON);
    // A NaN would pass here as no fault; check_rows tests that the radius is finite before it
    // calls this.
    if (!(radius > largest)) return "";
    // Stated to three digits, rounded down.
    const double unit = std::pow(10.0, std::floor(std::log10(largest)) - 2);
    return "radius " + shortest(radius) + " is larger than " + shortest(std::floor(largest / unit) * unit) +
           ", the largest this periodic box allows: the tessellation adds squared radii to a particle's squared "
           "distance to its own image " + shortest(shortest_periodic) + " and would round that distance away";
}

// Expects the axis that axis_outside returned, so a is 0, 1 or 2 and not -1. The closing bracket
// follows upper_inclusive, as the test itself does.
std::string outside_message(const measure_options& options, int a, const double* centre) {
    const box& d = options.domain;
    if (d.tilted()) {
        double s[3];
        scaled_coordinates(d, centre, s);
        return std::string("the centre (") + shortest(centre[0]) + ", " + shortest(centre[1]) + ", " +
               shortest(centre[2]) + ") lies outside the tilted box across " + axis_name[a] +
               ": its scaled coordinate " + axis_name[a] + "s = " + shortest(s[a]) + " is not in [0, 1" +
               (options.upper_inclusive[a] ? "]" : ")");
    }
    const double coordinate = centre[a];
    return std::string("the centre lies outside the box along ") + axis_name[a] + ": " + axis_name[a] + " = " +
           shortest(coordinate) + " is not in [" + shortest(d.lo[a]) + ", " + shortest(d.hi[a]) +
           (options.upper_inclusive[a] ? "]" : ")");
}

namespace {

// The rows of a particle_set, once its arrays agree in size.
particle_view view_of(const particle_set& particles) {
    // The view points into the vectors of the set, which must outlive it and keep their size. The
    // sizes are compared here because the code behind a particle_view indexes centres and radii by
    // row without bounds.
    const std::size_t n = particles.ids.size();
    if (particles.centres.size() != 3 * n || particles.radii.size() != n)
        throw argument_error(input::particles, std::to_string(n) + " IDs, " +
                                                   std::to_string(particles.centres.size()) +
                                                   " centre coordinates and " + std::to_string(particles.radii.size()) +
                                                   " radii: expected 3 coordinates and 1 radius per ID");
    return particle_view{n, particles.ids.data(), particles.centres.data(), particles.radii.data()};
}

}  // namespace

// Returns the rows in ascending order of ID: IDs 30, 10, 20 give 1, 2, 0. The IDs must already be
// valid and n below 2^32, or the two halves of a key would run into each other.
std::vector<std::uint32_t> rows_by_id(const long long* ids, std::size_t n, int threads) {
    // Keys (ID, row) are distinct: every way of sorting them gives the same order.
    constexpr std::size_t parallel_sort_rows = std::size_t(1) << 16;  // fewer are sorted on one thread
    const int workers = n >= parallel_sort_rows ? worker_count(static_cast<long long>(n), threads) : 1;
    // Cuts n rows into parts that differ by at most one row and leave no gap: 10 rows in 4 parts
    // begin at 0, 2, 5 and 7, and the last ends at 10.
    const auto range = [n](long long k, long long parts) {
        return std::pair<std::size_t, std::size_t>(n * static_cast<std::size_t>(k) / static_cast<std::size_t>(parts),
                                                   n * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(parts));
    };
    std::vector<std::uint64_t> keys(n);
    // Runs sorted on the workers, then merged in pairs, each round's pairs on the workers.
    long long runs = workers;
    // Run k occupies the keys from bounds[k] up to, but not including, bounds[k + 1], hence one
    // entry more than there are runs.
    std::vector<std::size_t> bounds(static_cast<std::size_t>(runs) + 1);
    for (long long k = 0; k <= runs; ++k) bounds[static_cast<std::size_t>(k)] = range(k, runs).first;
    bounds.back() = n;
    // A chunk writes only the keys of its own run, so the workers need no lock.
    parallel_chunks(workers, runs, [&](long long k, int) {
        const std::size_t begin = bounds[static_cast<std::size_t>(k)], end = bounds[static_cast<std::size_t>(k) + 1];
        for (std::size_t r = begin; r < end; ++r)
            keys[r] = static_cast<std::uint64_t>(ids[r]) << 32 | static_cast<std::uint64_t>(r);
        std::sort(keys.begin() + static_cast<std::ptrdiff_t>(begin), keys.begin() + static_cast<std::ptrdiff_t>(end));
    });
    if (runs > 1) {
        std::vector<std::uint64_t> merged(n);
        while (runs > 1) {
            // Rounded up so that an odd run is carried along. With 5 runs the last pair has both m
            // and b clamped to n: it merges run 4 with nothing, which copies it. The copy is
            // needed because the two buffers change places after the round.
            const long long pairs = (runs + 1) / 2;
            parallel_chunks(std::min<long long>(workers, pairs), pairs, [&](long long p, int) {
                const std::size_t a = bounds[static_cast<std::size_t>(2 * p)];
                const std::size_t m = bounds[static_cast<std::size_t>(std::min(2 * p + 1, runs))];
                const std::size_t b = bounds[static_cast<std::size_t>(std::min(2 * p + 2, runs))];
                std::merge(keys.begin() + static_cast<std::ptrdiff_t>(a), keys.begin() + static_cast<std::ptrdiff_t>(m),
                           keys.begin() + static_cast<std::ptrdiff_t>(m), keys.begin() + static_cast<std::ptrdiff_t>(b),
                           merged.begin() + static_cast<std::ptrdiff_t>(a));
            });
            std::vector<std::size_t> next(static_cast<std::size_t>(pairs) + 1);
            // The start of each pair becomes the start of a merged run: bounds 0, 2, 5, 7, 10 turn
            // into 0, 5, 10.
            for (long long p = 0; p < pairs; ++p) next[static_cast<std::size_t>(p)] = bounds[static_cast<std::size_t>(2 * p)];
            next.back() = n;
            bounds.swap(next);
            // The merged keys become the input of the next round and the old ones its scratch
            // space, so two buffers serve however many rounds there are.
            keys.swap(merged);
            runs = pairs;
        }
    }
    std::vector<std::uint32_t> order(n);
    parallel_chunks(workers, workers, [&](long long k, int) {
        const auto [begin, end] = range(k, workers);
        // Only the row is kept; the ID in the upper half has done its work.
        for (std::size_t i = begin; i < end; ++i) order[i] = static_cast<std::uint32_t>(keys[i] & 0xffffffffu);
    });
    return order;
}

// The box handed to the tessellation. It differs from the domain only by a slightly raised upper
// bound along bounded axes that include it; periodic axes keep their exact length, since that is
// the period.
box container_box(const measure_options& o) {
    box b = o.domain;
    if (b.tilted()) return b;  // held in a container larger than the box
    for (int a = 0; a < 3; ++a)
        if (!b.periodic[a] && o.upper_inclusive[a]) b.hi[a] = upper_bound_including(b.lo[a], b.hi[a]);
    return b;
}

std::string not_held_message();

namespace {

// The first row the library left out of the tessellation (a centre within
// rounding of a bound, which it places in no block).
void check_every_row_held(tessellation& t, std::size_t n) {
    // Comparing the counts settles the usual case; the walk over the blocks is made only to find
    // which row to name.
    if (static_cast<std::size_t>(t.particles()) == n) return;
    // One char a row and not vector<bool>, whose packed bits could not be written from several
    // threads without a race.
    std::vector<char> held(n, 0);
    t.for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s) held[block.row(s)] = 1;
        },
        nullptr);
    // Looks through the rows in input order, so the error names the lowest row that is missing.
    const std::size_t r = static_cast<std::size_t>(std::find(held.begin(), held.end(), 0) - held.begin());
    throw row_error(input::centres, r, not_held_message());
}

}  // namespace

std::string not_held_message() {
    return "the tessellation cannot place this centre in its box (it lies within rounding of a bound)";
}

// The count comes first because the sort keys hold a row in 32 bits, and the options before the
// rows because centres and radii are judged against the box.
void check_particles(const particle_view& particles, const measure_options& options) {
    if (particles.size > static_cast<std::size_t>(INT_MAX))
        throw argument_error(input::particles,
                             std::to_string(particles.size) + " particles; at most " + std::to_string(INT_MAX));
    check_options(options);
    check_rows(particles, options);
}

// done_with, if given, is called once the constructor has finished reading the IDs and again once
// it has finished with centres and radii, so new code must not read an input array after its call.
// An exception on the way can leave one or both calls unmade.
packing::packing(const particle_view& particles, const measure_options& options,
                 const std::function<void(done_reading)>& done_with)
    : options_(options) {
    // Must stay ahead of the rest: the sort and the cast to int below rely on IDs between 1 and
    // INT_MAX without repeats.
    check_particles(particles, options);
    const std::size_t n = particles.size;
    order_ = feret::rows_by_id(particles.ids, n, options.threads);
    ids_.resize(n);
    for (std::size_t r = 0; r < n; ++r) ids_[r] = static_cast<int>(particles.ids[r]);
    if (done_with) done_with(done_reading::ids);
    // Four doubles a row (x, y, z, radius), kept only if asked for or if a shape column reads
    // them. They have to be copied before the second done_with call; in_order refuses such columns
    // when the values are absent.
    if (options.keep_particle_values || options.shape.needs_particles()) {
        particle_values_.resize(4 * n);
        for (std::size_t r = 0; r < n; ++r) {
            std::copy(particles.centres + 3 * r, particles.centres + 3 * r + 3, &particle_values_[4 * r]);
            particle_values_[4 * r + 3] = particles.radii[r];
        }
    }
    const box domain = container_box(options);
    const int workers = worker_count(static_cast<long long>(n), options.threads);
    t_ = std::make_unique<tessellation>(domain, n, particles.centres, particles.radii, order_.data(),
                                        scale_exponent(domain), nullptr, workers);
    if (done_with) done_with(done_reading::centres_and_radii);
    // Stands before the steps that work on cells, so that a particle left out is reported as a
    // fault of its row and not as an absent cell.
    check_every_row_held(*t_, n);
    if (options.clip) t_->clip(options.clip_region, options.clip_axes);
    t_->settle_ties(true);
    t_->set_workers(workers);
    // The exception knows only rows. It is turned into a row_error on the later row that points
    // back to the earlier one, and ids_, filled above, supplies the IDs for the text.
    try {
        check_separation(*t_);
    } catch (const too_close& e) {
        // The fault of the later of the two rows, naming both particles by ID.
        throw row_error(input::centres, std::max(e.first(), e.second()),
                        e.describe([this](std::size_t row) { return static_cast<long long>(ids_[row]); }), std::min(e.first(), e.second()),
                        "the other on");
    }
}

packing::packing(packing&&) noexcept = default;
packing::~packing() = default;

int packing::held() const { return t_->particles(); }

int packing::frame_exponent() const { return t_->frame_exponent(); }

// Asks for one direction per particle, in row order. The length is not checked to be 1, only that
// the vector is finite and not zero.
void packing::check_directions(const std::vector<point>& directions, int slices) const {
    if (directions.size() != ids_.size())
        throw argument_error(input::directions, std::to_string(directions.size()) + " directions for " +
                                                    std::to_string(ids_.size()) + " particles");
    if (slices < 0) throw argument_error(input::slices, "must not be negative, is " + std::to_string(slices));
    for (std::size_t r = 0; r < directions.size(); ++r) {
        const point d = directions[r];
        if (!(std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z)) || (d.x == 0 && d.y == 0 && d.z == 0))
            throw row_error(input::directions, r, "the direction is zero or not finite");
    }
}

// Hands the cells over in ascending ID order, window by window. Thresholds that need faces are
// refused because whole applies them after the last window, when the faces of all cells have been
// gathered.
measurements packing::measure_in_order(const std::vector<point>& unit_directions, int slices,
                                       const std::function<void(const measured_window&)>& emit) const {
    const request what{options_.extents, &options_.shape, options_.faces, options_.thresholds};
    if (thresholds_need_faces(what.thresholds, what.shape))
        throw std::logic_error("small-face thresholds need the whole network: measure(), not measure_in_order()");
    return in_order(unit_directions, slices, what, emit);
}

// The one pass over the cells, used by both the streaming and the collecting calls. The cells'
// values leave through emit; the measurements returned hold only the counts held, empty and
// on_bounds.
measurements packing::in_order(const std::vector<point>& unit_directions, int slices, const request& what,
                               const std::function<void(const measured_window&)>& emit) const {
    // An object that lasts, so that the choice between it and unit_directions below yields a
    // reference and copies neither.
    static const std::vector<point> no_directions;
    if (what.extents) {
        check_directions(unit_directions, slices);
    } else if (!unit_directions.empty() || slices != 0) {
        // Blames the input that was actually given: the slices if there are no directions, the
        // directions otherwise.
        throw argument_error(unit_directions.empty() ? input::slices : input::directions,
                             "the cells are measured without directions");
    }
    const std::size_t n = ids_.size();
    cell_extras extras{what.shape, what.faces, nullptr, what.thresholds};
    if (what.shape && what.shape->needs_particles()) {
        if (particle_values_.empty() && n > 0)
            throw argument_error(input::particles, "x, y, z and radius need the particles' values kept "
                                                   "(keep_particle_values)");
        extras.particle = [this](std::size_t row, double* values) {
            std::copy(&particle_values_[4 * row], &particle_values_[4 * row] + 4, values);
        };
    }
    int on_bounds = 0;
    // The solid's self-check, window by window; the first fault is thrown after the pass.
    const solid_column solid(what.shape);
    // Also serves as the flag for a fault found: once it holds text, later cells are not checked.
    // By the time the failure is thrown, emit has received the windows, so a caller that streams
    // its output has to discard it on an exception.
    std::string solid_fault_text;
    const census cells = measure_windows(
                             *t_, what.extents ? unit_directions : no_directions, n, slices, rows_per_window(n),
                             [&](const measured_window& w) {
                                 if (w.boundary)
                                     for (std::size_t i = 0; i < w.last - w.first; ++i) on_bounds += w.boundary[i];
                                 // i counts within the window, w.first + i is the position in ID
                                 // order, order_ turns that into a row and ids_ into the ID. The
                                 // fault kept is thus the one with the lowest ID, given windows in
                                 // ascending order.
                                 for (std::size_t i = 0; solid && solid_fault_text.empty() && i < w.last - w.first; ++i)
                                     solid_fault_text = solid_fault(solid.of(w.shape + i * w.shape_width, w.volume[i]),
                                                                    w.volume[i], ids_[order_[w.first + i]]);
                                 emit(w);
                             },
                             options_.progress_label, [this](std::size_t p) { return order_[p]; }, options_.boundary,
                             options_.on_cell, extras)
                             .cells;
    // Runs before the solid's fault is thrown, so if the volumes do not add up either, that
    // failure is the one reported.
    check_volume_sum(*t_, cells.volume);
    if (!solid_fault_text.empty()) throw check_failure(solid_fault_text);
    measurements m;
    m.held = t_->particles();
    m.empty = cells.empty;
    m.on_bounds = on_bounds;
    return m;
}

measurements zeroed_measurements(std::size_t rows, int slices, bool boundary, std::size_t shape_width) {
    // A profile has one entry more than it has slices, and none at all for 0 slices: 2 rows of 4
    // slices take 10 values.
    const std::size_t width = slices > 0 ? static_cast<std::size_t>(slices) + 1 : 0;
    measurements m;
    m.shape.assign(rows * shape_width, 0.0);
    m.shape_width = shape_width;
    m.lower.assign(rows, 0.0);
    m.upper.assign(rows, 0.0);
    m.volume.assign(rows, 0.0);
    m.profile.assign(rows * width, 0.0);
    m.boundary.assign(boundary ? rows : 0, 0);
    return m;
}

measurements packing::measure(const std::vector<point>& unit_directions, int slices) const {
    return whole(unit_directions, slices, {options_.extents, &options_.shape, options_.faces, options_.thresholds});
}

measurements packing::measure_cells(const shape_columns& shape, bool faces) const {
    return measure_cells(shape, faces, options_.thresholds);
}

// Passes no directions and 0 slices, the only combination in_order accepts when extents are not
// asked for.
measurements packing::measure_cells(const shape_columns& shape, bool faces, const face_thresholds& thresholds) const {
    return whole({}, 0, {false, &shape, faces, thresholds});
}

// Collects the windows into arrays over the whole packing. Values per cell end up in row order,
// but faces and face_start stay in ID order, so a reader has to go through order_ to match them.
measurements packing::whole(const std::vector<point>& unit_directions, int slices, const request& asked) const {
    // Thresholds on the counts need the network: computed, then let go unless asked for.
    request what = asked;
    // A local copy is widened, while asked still tells at the end whether the caller wanted the
    // faces.
    what.faces = asked.faces || thresholds_need_faces(asked.thresholds, asked.shape);
    const std::size_t n = ids_.size();
    const std::size_t width = slices > 0 ? static_cast<std::size_t>(slices) + 1 : 0;
    const std::size_t shape_width = what.shape ? what.shape->width() : 0;
    measurements m = zeroed_measurements(n, slices, options_.boundary, shape_width);
    if (what.faces) m.face_start.assign(1, 0);
    const measurements counts = in_order(unit_directions, slices, what, [&](const measured_window& w) {
        for (std::size_t p = w.first; p < w.last; ++p) {
            // For an order of 1, 2, 0 the window entry at position 2 is written to row 0.
            const std::size_t r = order_[p], i = p - w.first;
            m.lower[r] = w.lower[i];
            m.upper[r] = w.upper[i];
            m.volume[r] = w.volume[i];
            if (width) std::copy(w.profile + i * width, w.profile + (i + 1) * width, &m.profile[r * width]);
            if (w.boundary) m.boundary[r] = w.boundary[i];
            if (w.shape) std::copy(w.shape + i * shape_width, w.shape + (i + 1) * shape_width, &m.shape[r * shape_width]);
            if (w.faces) {
                // Appending works only because positions arrive in ascending order. The faces of
                // position p lie from face_start[p] up to face_start[p + 1]: cells with 12 and 14
                // faces give 0, 12, 26.
                m.faces.insert(m.faces.end(), w.faces[i].begin(), w.faces[i].end());
                m.face_start.push_back(m.faces.size());
            }
        }
    });
    m.held = counts.held;
    m.empty = counts.empty;
    m.on_bounds = counts.on_bounds;
    if (what.faces) {
        const box& d = options_.domain;
        double longest = 0;
        for (int a = 0; a < 3; ++a) longest = std::max(longest, d.hi[a] - d.lo[a]);
        // The faces are checked as measured, before any thresholds are applied. The tolerance is
        // an area, so it scales with the square of the longest side: a side of 10 makes it 100
        // times face_area_tolerance.
        check_faces(m.faces, m.face_start, order_, face_area_tolerance * longest * longest,
                    [this](std::size_t row) { return static_cast<long long>(ids_[row]); });
        if (what.thresholds.on())
            apply_face_thresholds(m.faces, m.face_start, order_, what.thresholds,
                                  what.shape ? *what.shape : shape_columns(), m.shape.empty() ? nullptr : m.shape.data());
        if (!asked.faces) {
            // Swapping with an empty vector gives the memory back, which clear() would not. Both
            // arrays are emptied, including the leading 0 of face_start.
            std::vector<cell_face>().swap(m.faces);
            std::vector<std::size_t>().swap(m.face_start);
        }
    }
    return m;
}

measurements measure(const particle_view& particles, const std::vector<point>& unit_directions,
                     const measure_options& options) {
    return packing(particles, options).measure(unit_directions, options.slices);
}

measurements measure(const particle_set& particles, const std::vector<point>& unit_directions,
                     const measure_options& options) {
    return measure(view_of(particles), unit_directions, options);
}

// Needs m measured with boundary flags and faces, and the same order the faces were collected in;
// neither is checked. Flags and volumes are read by row, faces by position, and the result is
// stored by row again.
void add_boundary_distances(measurements& m, const std::vector<std::uint32_t>& order,
                            const std::function<long long(std::size_t row)>& id_of) {
    // The network by position; the faces name their neighbours by row.
    const std::size_t n = order.size();
    std::vector<long long> ids(n);
    for (std::size_t p = 0; p < n; ++p) ids[p] = id_of(order[p]);
    // Holds pointers and references to ids, m and the arguments, so it must not be used after this
    // function returns.
    network_cells cells;
    cells.ids = ids.data();
    cells.size = n;
    cells.on_bounds = [&](std::size_t p) { return m.boundary[order[p]] != 0; };
    // Written as a negation so that a NaN volume counts as empty too.
    cells.empty = [&](std::size_t p) { return !(m.volume[order[p]] > 0); };
    cells.faces = &m.faces;
    cells.face_start = &m.face_start;
    cells.neighbour_id = [&](int row) { return id_of(static_cast<std::size_t>(row)); };
    const std::vector<double> by_position = boundary_distances(cells);
    m.boundary_distance.assign(n, 0);
    // boundary_distances answers by position; order brings the values back to rows.
    for (std::size_t p = 0; p < n; ++p) m.boundary_distance[order[p]] = by_position[p];
}

// The packing is a temporary that lives until the last window has been emitted. The windows give
// positions in ID order, so a caller who needs rows can get the same order from rows_by_id.
measurements measure_in_order(const particle_set& particles, const std::vector<point>& unit_directions,
                              const measure_options& options,
                              const std::function<void(const measured_window&)>& emit) {
    return packing(view_of(particles), options).measure_in_order(unit_directions, options.slices, emit);
}

}  // namespace feret
