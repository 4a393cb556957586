/*
 * Checks particles, directions and options, builds the tessellation and runs the extent or profile
 * pass over it. Both ways of measuring go through checked_tessellation, which runs the cheap
 * checks on the raw arrays before anything is built and then the checks that need the
 * tessellation. They differ in the pass: measure fills whole tables, measure_in_order hands
 * windows to a callback, and both compare the summed cell volumes afterwards. Faults travel as
 * row_error or argument_error, which keep row, argument and message apart so that a caller can
 * word them anew.
 */
#include "analysis/measure.hh"

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

#include "analysis/census.hh"
#include "analysis/config.hh"
#include "analysis/error.hh"
#include "analysis/extent.hh"
#include "analysis/profile.hh"
#include "analysis/run.hh"
#include "analysis/tables.hh"

namespace feret {

namespace {

std::string shortest(double value) {
    // The shortest text that reads back as the same double has at most 24 characters, as in
    // -2.2250738585072014e-308, so 32 suffice. to_chars writes no terminating zero, hence the
    // length taken from result.ptr.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

const char* const axis_name[3] = {"x", "y", "z"};

bool valid_id(long long id) { return id >= 1 && id <= INT_MAX; }

// The first row whose ID repeats an earlier row's, and that earlier row
// (row_error::no_row for both if none). IDs out of range are passed over:
// they are faults of their own.
std::pair<std::size_t, std::size_t> first_repeat(const long long* ids, std::size_t n) {
    long long largest = 0;
    for (std::size_t r = 0; r < n; ++r)
        if (valid_id(ids[r])) largest = std::max(largest, ids[r]);
    constexpr std::size_t none = row_error::no_row;
    // The limit keeps the bit table at no more than n + 2 words, so memory follows the row count
    // and not the largest ID. For 1000 rows, IDs up to 64064 take this path.
    if (static_cast<unsigned long long>(largest) <= 64ULL * n + 64) {
        // Dense IDs, the usual case: one bit per ID.
        std::vector<std::uint64_t> seen(static_cast<std::size_t>(largest) / 64 + 1, 0);
        for (std::size_t r = 0; r < n; ++r) {
            if (!valid_id(ids[r])) continue;
            const std::size_t id = static_cast<std::size_t>(ids[r]);
            // ID 130 is bit 2 of word 2, since 130 = 2 * 64 + 2.
            const std::uint64_t bit = std::uint64_t(1) << (id % 64);
            if (seen[id / 64] & bit) {
                // The bits do not remember rows, so the earlier one is searched for. This happens
                // once, as the function returns right after, and it ends at r at the latest.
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
    for (std::size_t r = 0; r < n; ++r)
        if (valid_id(ids[r])) keys.push_back(static_cast<std::uint64_t>(ids[r]) << 32 | static_cast<std::uint64_t>(r));
    std::sort(keys.begin(), keys.end());
    std::pair<std::size_t, std::size_t> found{none, none};
    for (std::size_t k = 1; k < keys.size(); ++k) {
        if ((keys[k] >> 32) != (keys[k - 1] >> 32)) continue;
        const std::size_t r = static_cast<std::size_t>(keys[k] & 0xffffffffu);
        // Runs come in ID order, but the earliest repeating row is wanted, hence the minimum over
        // all runs. For IDs 2000000000, 5, 5, 2000000000 the run of 5 gives row 2 after row 1 and
        // the other run gives row 3 after row 0, so the result is {2, 1}. The loop below skips the
        // rest of a run, whose rows are later still.
        if (found.first == none || r < found.first) found = {r, static_cast<std::size_t>(keys[k - 1] & 0xffffffffu)};
        while (k + 1 < keys.size() && (keys[k + 1] >> 32) == (keys[k] >> 32)) ++k;
    }
    return found;
}

void check_box(const box& b, const char* argument) {
    for (int a = 0; a < 3; ++a) {
        // The side is tested as well as the bounds, because finite bounds can be too far apart:
        // -1e308 and 1e308 give an infinite length. A NaN bound fails the same condition.
        const double side = b.hi[a] - b.lo[a];
        if (!(std::isfinite(b.lo[a]) && std::isfinite(b.hi[a]) && std::isfinite(side) && side > 0))
            throw argument_error(argument, std::string("the ") + axis_name[a] + " bounds " + shortest(b.lo[a]) + " " +
                                               shortest(b.hi[a]) + " do not span a positive, finite length");
    }
}

void check_options(const measure_options& o) {
    check_box(o.domain, "domain");
    if (o.slices < 0) throw argument_error("slices", "must not be negative, is " + std::to_string(o.slices));
    if (o.threads < 0) throw argument_error("threads", "must not be negative, is " + std::to_string(o.threads));
    // Without clip the clip region is not looked at, so it may hold anything.
    if (!o.clip) return;
    std::string periodic;
    for (int a = 0; a < 3; ++a)
        if (o.domain.periodic[a]) periodic += std::string(periodic.empty() ? "" : ", ") + axis_name[a];
    if (!periodic.empty())
        throw argument_error("clip_region", "the box is periodic along " + periodic + "; a clip region needs a box "
                                            "with no periodic axis");
    // Comes after the domain has passed, so the comparisons below work on finite numbers. A clip
    // region that shares a bound with the box is accepted.
    check_box(o.clip_region, "clip_region");
    for (int a = 0; a < 3; ++a)
        if (o.clip_region.lo[a] < o.domain.lo[a] || o.clip_region.hi[a] > o.domain.hi[a])
            throw argument_error("clip_region", std::string("the ") + axis_name[a] + " bounds " +
                                                    shortest(o.clip_region.lo[a]) + " " +
                                                    shortest(o.clip_region.hi[a]) + " are not inside the box's " +
                                                    shortest(o.domain.lo[a]) + " " + shortest(o.domain.hi[a]));
}

// Every row's own faults but its direction's, first row first.
void check_rows(const particle_view& p, const box& domain) {
    const std::size_t n = p.size;
    // The repeat is found up front but thrown when the loop reaches its row, so that the first
    // faulty row wins. If row 5 repeats row 2 and row 3 has a negative radius, row 3 is reported.
    // When there is no repeat, no_row matches no r.
    const std::pair<std::size_t, std::size_t> repeat = first_repeat(p.ids, n);
    for (std::size_t r = 0; r < n; ++r) {
        const long long id = p.ids[r];
        if (!valid_id(id))
            throw row_error("ids", r,
                            "ID " + std::to_string(id) + " is not a positive integer within the range of int");
        const double* c = &p.centres[3 * r];
        // Must precede axis_outside, which skips periodic axes and would let an infinite
        // coordinate through there.
        for (int a = 0; a < 3; ++a)
            if (!std::isfinite(c[a]))
                throw row_error("centres", r, std::string("the centre's ") + axis_name[a] + " is not a finite number");
        const int outside = axis_outside(domain, c);
        if (outside >= 0)
            throw row_error("centres", r,
                            "the centre lies outside the box along " + std::string(axis_name[outside]) + ": " +
                                axis_name[outside] + " = " + shortest(c[outside]) + " is not in [" +
                                shortest(domain.lo[outside]) + ", " + shortest(domain.hi[outside]) + ")");
        if (!(std::isfinite(p.radii[r]) && p.radii[r] >= 0))
            throw row_error("radii", r, "radius " + shortest(p.radii[r]) + " is not a finite number >= 0");
        if (r == repeat.first)
            throw row_error("ids", r, "ID " + std::to_string(id) + " is given twice", repeat.second, "first on");
    }
}

void check_directions(const std::vector<point>& directions) {
    for (std::size_t r = 0; r < directions.size(); ++r) {
        const point d = directions[r];
        // Only zero and non-finite directions are refused here; the length is not compared with
        // one.
        if (!(std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z)) || (d.x == 0 && d.y == 0 && d.z == 0))
            throw row_error("unit_directions", r, "the direction is zero or not finite");
    }
}

// The first row the library left out of the tessellation (a centre within
// rounding of a bound, which it places in no block).
void check_every_row_held(tessellation& t, std::size_t n) {
    // Equal counts settle the usual case without a walk over the blocks. Otherwise the rows found
    // in blocks are flagged, and the first one without a flag is named.
    if (static_cast<std::size_t>(t.particles()) == n) return;
    std::vector<char> held(n, 0);
    t.for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s) held[block.row(s)] = 1;
        },
        nullptr);
    const std::size_t r = static_cast<std::size_t>(std::find(held.begin(), held.end(), 0) - held.begin());
    throw row_error("centres", r,
                    "the tessellation cannot place this centre in its box (it lies within rounding of a bound)");
}

// check_separation, with a pair of particles too close together reported as
// the fault of the later of their rows. check_separation names the pair
// through id_of, so the rows it asks about are the pair's.
void check_rows_apart(tessellation& t, const particle_view& p) {
    std::vector<std::size_t> asked;
    try {
        check_separation(t, [&](std::size_t row) {
            // A row may be asked about more than once, so it is noted once. The list stays short,
            // which makes a linear search enough.
            if (std::find(asked.begin(), asked.end(), row) == asked.end()) asked.push_back(row);
            return p.ids[row];
        });
    } catch (const check_failure& e) {
        // Without exactly two distinct rows the failure cannot be pinned on a pair, so the
        // original exception goes on unchanged.
        if (asked.size() != 2) throw;
        const std::size_t later = std::max(asked[0], asked[1]), earlier = std::min(asked[0], asked[1]);
        throw row_error("centres", later, e.what(), earlier, "the other on");
    }
}

template <class T>
std::vector<T> zeros(std::size_t count) {
    return std::vector<T>(count, T{});
}

}  // namespace

namespace {

// Shared by what() and describe(), so that the two differ only in how a row is named. With
// row_number as place, a repeated ID reads "row 4: ID 7 is given twice (first on row 1)".
std::string describe_rows(const std::function<std::string(std::size_t)>& place, std::size_t row,
                          const std::string& message, std::size_t other_row, const std::string& other_label) {
    std::string text = place(row) + ": " + message;
    if (other_row != row_error::no_row) text += " (" + other_label + " " + place(other_row) + ")";
    return text;
}

std::string row_number(std::size_t r) { return "row " + std::to_string(r); }

}  // namespace

// The base class is initialised before the members, so describe_rows reads message and other_label
// before they are moved from. The argument name does not appear in what(); callers get it from
// argument().
row_error::row_error(std::string argument, std::size_t row, std::string message, std::size_t other_row,
                     std::string other_label)
    : std::runtime_error(describe_rows(row_number, row, message, other_row, other_label)),
      argument_(std::move(argument)), row_(row), other_row_(other_row), message_(std::move(message)),
      other_label_(std::move(other_label)) {}

std::string row_error::describe(const std::function<std::string(std::size_t)>& place) const {
    return describe_rows(place, row_, message_, other_row_, other_label_);
}

// As in row_error, the text for the base class is put together before the two strings are moved
// into the members.
argument_error::argument_error(std::string argument, std::string message)
    : std::invalid_argument(argument + ": " + message), argument_(std::move(argument)), message_(std::move(message)) {}

point direction_from_quaternion(double w, double i, double j, double k, int body_axis) {
    if (body_axis < 0 || body_axis > 2)
        throw std::invalid_argument("body axis " + std::to_string(body_axis) + " is not 0 (x), 1 (y) or 2 (z)");
    // The grouping is part of the result: adding the squares in another order can change the last
    // bit of the length, and with it the direction.
    const double length2 = (w * w + i * i) + (j * j + k * k);
    // isnormal turns away zero, subnormal, infinite and NaN lengths in one test, before the
    // division below could spread them.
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
    // For w = k = 1 and i = j = 0 the squared length is 2 and both become about 0.7071, so body
    // axis x maps to (0, 1, 0), a quarter turn about z. Each term is a product of two components,
    // so a quaternion and its negative give the same direction.
    case 0: return point{w * w + i * i - j * j - k * k, 2 * (i * j + w * k), 2 * (i * k - w * j)};
    case 1: return point{2 * (i * j - w * k), w * w - i * i + j * j - k * k, 2 * (j * k + w * i)};
    default: return point{2 * (i * k + w * j), 2 * (j * k - w * i), w * w - i * i - j * j + k * k};
    }
}

std::vector<point> unit_directions(const std::vector<double>& vectors) {
    // The division rounds down, so one or two values after the last full triple are ignored.
    return unit_directions(vectors.data(), vectors.size() / 3);
}

std::vector<point> unit_directions(const double* vectors, std::size_t rows) {
    std::vector<point> units(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const double* v = &vectors[3 * r];
        // unit_direction writes the result straight into the row's slot. The row in the error
        // counts from 0 within the given array, and a caller with lines of its own has to
        // translate it.
        if (!unit_direction(v[0], v[1], v[2], units[r]))
            throw row_error("vectors", r,
                            "direction (" + shortest(v[0]) + ", " + shortest(v[1]) + ", " + shortest(v[2]) +
                                ") has no unit vector (its squared length is zero, subnormal or beyond the range "
                                "of a double)");
    }
    return units;
}

double upper_bound_including(double lo, double hi) {
    // The library's block of a centre x is floor((x - lo) * (blocks / (bound - lo))); with the bound's distance
    // from lo at least (1 + 4 eps) times hi's, rounding cannot carry x = hi up to the block count.
    const double needed = (hi - lo) * (1 + 4 * DBL_EPSILON);
    // Which step decides depends on the position of the box. From 0 to 1 the next double is only 1
    // + eps, so the bound is raised to 1 + 4 eps. From 1000 to 1001 the next double is already
    // 2^-43 further, more than the margin, and stands.
    double bound = std::nextafter(hi, INFINITY);
    if (bound - lo < needed) bound = std::max(bound, lo + needed);  // a few ulps from the answer at most
    while (bound - lo < needed) bound = std::nextafter(bound, INFINITY);
    return bound;
}

int axis_outside(const box& domain, const double* centre) {
    // The upper bound is excluded: between 0 and 10, a centre at 0 is inside and one at 10 is
    // outside. Written as a negated test, so that NaN on a non-periodic axis counts as outside.
    for (int a = 0; a < 3; ++a)
        if (!domain.periodic[a] && !(centre[a] >= domain.lo[a] && centre[a] < domain.hi[a])) return a;
    return -1;
}

namespace {

// The rows of a particle_set, once its arrays agree in size.
particle_view view_of(const particle_set& particles) {
    const std::size_t n = particles.ids.size();
    // The sizes have to agree first, because a view carries a single row count and the later loops
    // index all three arrays by it.
    if (particles.centres.size() != 3 * n || particles.radii.size() != n)
        throw argument_error("particles", std::to_string(n) + " IDs, " + std::to_string(particles.centres.size()) +
                                              " centre coordinates and " + std::to_string(particles.radii.size()) +
                                              " radii: expected 3 coordinates and 1 radius per ID");
    // The view points into the vectors of the set, so the set must outlive it and must not be
    // resized meanwhile.
    return particle_view{n, particles.ids.data(), particles.centres.data(), particles.radii.data()};
}

}  // namespace

measurements measure(const particle_set& particles, const std::vector<point>& unit_directions,
                     const measure_options& options) {
    return measure(view_of(particles), unit_directions, options);
}

void check_particles(const particle_view& particles, const measure_options& options) {
    // Comes before the row checks, as the particle counts are held in an int and first_repeat
    // packs a row into 32 bits.
    if (particles.size > static_cast<std::size_t>(INT_MAX))
        throw argument_error("particles", std::to_string(particles.size) + " particles; at most " +
                                              std::to_string(INT_MAX));
    check_options(options);
    check_rows(particles, options.domain);
}

namespace {

// The checks and the tessellation that measure() and measure_in_order()
// share, up to the pass.
tessellation checked_tessellation(const particle_view& particles, const std::vector<point>& unit_directions,
                                  const measure_options& options) {
    const std::size_t n = particles.size;
    // Particles are checked before directions, so a bad radius in row 9 is reported ahead of a
    // zero direction in row 2. The size test comes first of all, since the passes use one row
    // number for both inputs.
    if (unit_directions.size() != n)
        throw argument_error("unit_directions", std::to_string(unit_directions.size()) + " directions for " +
                                                    std::to_string(n) + " particles");
    check_particles(particles, options);
    check_directions(unit_directions);

    tessellation t(options.domain, n, particles.centres, particles.radii);
    // A centre can pass check_rows and still be dropped by the library within rounding of a bound.
    // Left unnoticed, its row would keep the zeros of the result tables and look like an empty
    // cell.
    check_every_row_held(t, n);
    if (options.clip) t.clip(options.clip_region);
    t.set_workers(worker_count(static_cast<long long>(n), options.threads));
    // Runs last, on the tessellation that the pass will use, so two particles at the same place
    // are reported after every fault of a single row.
    check_rows_apart(t, particles);
    return t;
}

}  // namespace

measurements measure(const particle_view& particles, const std::vector<point>& unit_directions,
                     const measure_options& options) {
    const std::size_t n = particles.size;
    tessellation t = checked_tessellation(particles, unit_directions, options);
    measurements m;
    // The tables start as zeros, which is what a row with an empty cell reads afterwards.
    m.lower = zeros<double>(n);
    m.upper = zeros<double>(n);
    m.volume = zeros<double>(n);
    census cells;
    if (options.slices > 0) {
        // A profile has one entry more than it has slices: with 10 slices, row 3 takes entries 33
        // to 43. The cast comes before the addition, so the largest int does not overflow.
        m.profile = zeros<double>(n * (static_cast<std::size_t>(options.slices) + 1));
        cells = profile_pass(t, unit_directions, m.lower, m.upper, m.profile, options.slices, strategy::fast,
                             options.progress_label, &m.volume)
                    .cells;
    } else {
        cells = extent_pass(t, unit_directions, m.lower, m.upper, strategy::fast, options.progress_label, &m.volume);
    }
    // Has to precede the return: a sum that does not match throws, and the caller receives no
    // tables at all.
    check_volume_sum(t, cells.volume);
    m.held = t.particles();
    m.empty = cells.empty;
    return m;
}

measurements measure_in_order(const particle_set& particles, const std::vector<point>& unit_directions,
                              const measure_options& options, const std::function<std::size_t(std::size_t)>& row_at,
                              const std::function<void(const measured_window&)>& emit) {
    // The view refers to the caller's particle set, which stays alive for the whole call.
    const particle_view view = view_of(particles);
    const std::size_t n = view.size;
    tessellation t = checked_tessellation(view, unit_directions, options);
    // The results leave through emit in windows sized by rows_per_window, and only the census is
    // kept from the pass. It supplies the volume sum to check and the count of empty cells.
    const census cells = measure_windows(t, unit_directions, n, options.slices, rows_per_window(n), emit,
                                         options.progress_label, row_at)
                             .cells;
    check_volume_sum(t, cells.volume);
    measurements m;
    m.held = t.particles();
    m.empty = cells.empty;
    return m;
}

}  // namespace feret
