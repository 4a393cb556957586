// measure(): the checked tessellation, pass and self-check that the feret
// command and the Python module share; quaternions; the bound that holds
// centres on it.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "apps/tools/tables.hh"
#include "feret/error.hh"
#include "feret/measure.hh"

using namespace feret;

namespace {

// A simple cubic lattice of k^3 cells of side a filling a fully periodic box
// [0, k a)^3, centres at the cells' middles, rows in a shuffled order with
// IDs 1000 + 7 * cell (so that no table could be indexed by ID - 1).
struct lattice {
    particle_set particles;
    box domain;
};

// A cell index c splits into x = c % k, y = c / k % k and z = c / (k * k). With k = 4, cell 27 is
// (3, 2, 1): its centre is (3.5, 2.5, 1.5) * a and its ID 1000 + 7 * 27 = 1189.
lattice cubic_lattice(int k, double a, unsigned seed) {
    lattice l;
    // Only the upper bounds and the periodic flags are set. The centres are laid out from 0, so
    // the box's default lower bounds have to be 0.
    for (int axis = 0; axis < 3; ++axis) {
        l.domain.hi[axis] = k * a;
        l.domain.periodic[axis] = true;
    }
    std::vector<int> cells(static_cast<std::size_t>(k * k * k));
    for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = static_cast<int>(c);
    // A fixed seed repeats the order from run to run, but how std::shuffle uses its generator
    // differs between standard libraries, so no test may count on a particular cell being on a
    // particular row.
    std::shuffle(cells.begin(), cells.end(), std::mt19937(seed));
    for (int c : cells) {
        l.particles.ids.push_back(1000 + 7 * c);
        l.particles.centres.push_back((c % k + 0.5) * a);
        l.particles.centres.push_back((c / k % k + 0.5) * a);
        l.particles.centres.push_back((c / (k * k) + 0.5) * a);
        // Equal radii put the plane between two neighbours halfway, which is what makes each cell
        // a cube of side a.
        l.particles.radii.push_back(0.1 * a);
    }
    return l;
}

std::vector<point> same_direction(std::size_t n, point d) { return std::vector<point>(n, d); }

// One unit direction per ID, the same whatever the row.
std::vector<point> directions_by_id(const particle_set& p) {
    std::vector<point> d;
    for (long long id : p.ids) {
        // Seeding from the ID alone ties the direction to the particle, so reordering or shifting
        // the rows leaves it as it was.
        std::mt19937_64 gen(static_cast<unsigned long long>(id));
        // Made afresh for each ID: std::normal_distribution may keep a spare value between calls,
        // and a shared one would let a direction depend on the row before it.
        std::normal_distribution<double> component;
        // Braces evaluate their elements from left to right, so the three draws go to x, y and z
        // in that order; as function arguments their order would be unspecified.
        const double v[3] = {component(gen), component(gen), component(gen)};
        point u{};
        unit_direction(v[0], v[1], v[2], u);
        d.push_back(u);
    }
    return d;
}

// Rows of `m` keyed by ID, for comparing runs whose rows come in different orders.
std::map<long long, std::vector<double>> by_id(const particle_set& p, const measurements& m, int slices) {
    // Each row becomes lower, upper, volume and then the slices + 1 profile values, so profile
    // value j is column 3 + j in a failure message.
    std::map<long long, std::vector<double>> rows;
    for (std::size_t r = 0; r < p.ids.size(); ++r) {
        std::vector<double> row = {m.lower[r], m.upper[r], m.volume[r]};
        // The profile is one flat array with slices + 1 values per particle: with 10 slices, row 2
        // starts at 2 * 11 = 22.
        for (int j = 0; j <= slices; ++j) row.push_back(m.profile[r * (slices + 1) + static_cast<std::size_t>(j)]);
        rows[p.ids[r]] = row;
    }
    return rows;
}

}  // namespace

TEST(measure_test, quaternion_turns_the_body_axis) {
    // h is both the cosine and the sine of 45 degrees, half of a quarter turn.
    const double h = std::sqrt(0.5);
    struct row {
        double w, i, j, k;
        // The body axis that is turned: 0, 1 or 2 for x, y or z.
        int axis;
        point expected;
    };
    // w is the cosine of half the turn, and (i, j, k) is the turn's axis times the sine of that
    // half. A third of a turn about (1, 1, 1) therefore has w = cos 60 = 0.5 and components sin 60
    // / sqrt 3 = 0.5.
    const row rows[] = {
        {1, 0, 0, 0, 0, {1, 0, 0}},      {1, 0, 0, 0, 1, {0, 1, 0}},     {1, 0, 0, 0, 2, {0, 0, 1}},
        {h, 0, 0, h, 0, {0, 1, 0}},      // a quarter turn about z takes x to y
        {h, h, 0, 0, 2, {0, -1, 0}},     // a quarter turn about x takes z to -y
        {h, 0, h, 0, 2, {1, 0, 0}},      // a quarter turn about y takes z to x
        {0, 0, 0, 1, 0, {-1, 0, 0}},     // a half turn about z
        {3 * h, 0, 0, 3 * h, 0, {0, 1, 0}},  // not a unit quaternion: divided by its length
        {0.5, 0.5, 0.5, 0.5, 0, {0, 1, 0}},  // a third of a turn about (1, 1, 1) cycles x -> y -> z
        {0.5, 0.5, 0.5, 0.5, 1, {0, 0, 1}},
    };
    for (const row& r : rows) {
        const point d = direction_from_quaternion(r.w, r.i, r.j, r.k, r.axis);
        EXPECT_NEAR(d.x, r.expected.x, 1e-15) << r.w << " " << r.i << " " << r.j << " " << r.k << " axis " << r.axis;
        EXPECT_NEAR(d.y, r.expected.y, 1e-15);
        EXPECT_NEAR(d.z, r.expected.z, 1e-15);
    }
    EXPECT_THROW(direction_from_quaternion(0, 0, 0, 0, 2), std::domain_error);
    EXPECT_THROW(direction_from_quaternion(NAN, 0, 0, 1, 2), std::domain_error);
    // Finite, but its square, 1e400, overflows to infinity, so there is no usable length to divide
    // by.
    EXPECT_THROW(direction_from_quaternion(1e200, 0, 0, 0, 2), std::domain_error);
    // A bad axis has its own exception type. std::invalid_argument and std::domain_error are
    // siblings under std::logic_error, so a handler for one does not catch the other.
    EXPECT_THROW(direction_from_quaternion(1, 0, 0, 0, 3), std::invalid_argument);
}

TEST(measure_test, periodic_lattice_cells_are_known_cubes) {
    // A power of two: the centres (0.125, 0.375, ...) and the box side 4 * 0.25 = 1 are exact
    // doubles, which lets the tolerances below be as tight as 1e-15.
    const double a = 0.25;
    const int slices = 8;
    const lattice l = cubic_lattice(4, a, 1);
    measure_options o;
    o.domain = l.domain;
    o.slices = slices;
    for (const point d : {point{1, 0, 0}, point{0, -1, 0}, point{0, 0, 1}}) {
        const measurements m = measure(l.particles, same_direction(l.particles.ids.size(), d), o);
        EXPECT_EQ(m.held, 64);
        EXPECT_EQ(m.empty, 0);
        for (std::size_t r = 0; r < l.particles.ids.size(); ++r) {
            SCOPED_TRACE(r);
            // Extents are measured from the particle's own centre along its direction, so a
            // centred cube gives -0.125 and 0.125 wherever it sits in the box.
            EXPECT_NEAR(m.lower[r], -a / 2, 1e-15);
            EXPECT_NEAR(m.upper[r], a / 2, 1e-15);
            EXPECT_NEAR(m.volume[r], a * a * a, 1e-15);
            // The profile is cumulative: value k is the volume below the k-th of the equally
            // spaced cuts. Value 0 is 0, value 4 of 8 is half the cell, 0.0078125, and value 8 the
            // whole 0.015625.
            for (int k = 0; k <= slices; ++k)
                EXPECT_NEAR(m.profile[r * (slices + 1) + static_cast<std::size_t>(k)], a * a * a * k / slices, 1e-15);
        }
    }
    // Along a diagonal the caliper width of a cube is its space diagonal.
    const measurements m = measure(l.particles, same_direction(64, point{1 / std::sqrt(3.0), 1 / std::sqrt(3.0), 1 / std::sqrt(3.0)}), o);
    // All cells are the same cube, so any row would do; half its space diagonal is 0.125 * sqrt 3,
    // about 0.2165.
    EXPECT_NEAR(m.lower[5], -a * std::sqrt(3.0) / 2, 1e-15);
    EXPECT_NEAR(m.upper[5], a * std::sqrt(3.0) / 2, 1e-15);
}

TEST(measure_test, periodic_translation_gives_the_same_rows) {
    const int slices = 10;
    const lattice l = cubic_lattice(4, 0.25, 2);
    // Jitter the lattice so that cells differ from one another.
    particle_set jittered = l.particles;
    std::mt19937_64 gen(3);
    // The outermost lattice centres are 0.125 from the bounds, so a jitter of at most 0.05 keeps
    // all of them between 0.075 and 0.925: nothing needs wrapping in the base run.
    std::uniform_real_distribution<double> jitter(-0.05, 0.05), radius(0.01, 0.03);
    for (double& c : jittered.centres) c += jitter(gen);
    for (double& r : jittered.radii) r = radius(gen);
    measure_options o;
    o.domain = l.domain;
    o.slices = slices;
    const measurements base = measure(jittered, directions_by_id(jittered), o);

    // Shift by a translation that takes many centres out of [0, 1) on every
    // axis (below and above), and reverse the rows.
    particle_set shifted;
    const double shift[3] = {0.6, -0.45, 1.3};
    // The index is unsigned, so the test and the decrement are one expression: the body sees 63
    // down to 0, and the loop ends without using a wrapped value.
    for (std::size_t r = jittered.ids.size(); r-- > 0;) {
        shifted.ids.push_back(jittered.ids[r]);
        for (int a = 0; a < 3; ++a) shifted.centres.push_back(jittered.centres[3 * r + a] + shift[a]);
        shifted.radii.push_back(jittered.radii[r]);
    }
    int outside = 0;
    // Counts coordinates, not particles, so one particle can add up to three.
    for (double c : shifted.centres) outside += c < 0 || c >= 1;
    // The z shift alone takes all 64 z coordinates out, since 0.075 + 1.3 is already 1.375. More
    // than 64 shows that another axis is crossed too.
    EXPECT_GT(outside, 64);
    const measurements moved = measure(shifted, directions_by_id(shifted), o);
    EXPECT_EQ(moved.held, 64);

    const auto before = by_id(jittered, base, slices), after = by_id(shifted, moved, slices);
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [id, row] : before) {
        SCOPED_TRACE(id);
        const std::vector<double>& other = after.at(id);
        // Looser than on the plain lattice, because adding the shift rounds the centres and
        // wrapping them back cannot restore the lost bits.
        for (std::size_t j = 0; j < row.size(); ++j) EXPECT_NEAR(other[j], row[j], 1e-12) << "column " << j;
    }
}

TEST(measure_test, clip_region_and_empty_cells) {
    // Box [0, 2]^3 cut to [0, 1]^3: the second particle's cell lies beyond
    // x = 1 and is cut away entirely.
    particle_set p{{5, 9}, {0.5, 0.5, 0.5, 1.5, 0.5, 0.5}, {0.1, 0.1}};
    measure_options o;
    // With equal radii the two cells meet at x = 1, halfway between the centres at 0.5 and 1.5,
    // exactly on the face of the clip region.
    for (int a = 0; a < 3; ++a) o.domain.hi[a] = 2;
    o.clip = true;
    o.clip_region = unit_cube();
    o.slices = 4;
    const measurements m = measure(p, same_direction(2, point{1, 0, 0}), o);
    // An empty cell still counts as held: held is about particles stored, empty about cells with
    // nothing left, and here the second particle is in both counts.
    EXPECT_EQ(m.held, 2);
    EXPECT_EQ(m.empty, 1);
    // The empty cell keeps its row, filled with zeros, so results stay aligned with the input
    // rows.
    EXPECT_EQ(m.lower, (std::vector<double>{-0.5, 0}));
    EXPECT_EQ(m.upper, (std::vector<double>{0.5, 0}));
    EXPECT_NEAR(m.volume[0], 1.0, 1e-15);
    EXPECT_EQ(m.volume[1], 0.0);
    for (int k = 0; k <= 4; ++k) {
        EXPECT_NEAR(m.profile[static_cast<std::size_t>(k)], k / 4.0, 1e-15);
        // With 4 slices each particle has 5 profile values, so the second particle's start at
        // index 5.
        EXPECT_EQ(m.profile[5 + static_cast<std::size_t>(k)], 0.0);
    }
}

TEST(measure_test, faults_name_the_row_or_the_argument) {
    // Returns a new valid set on each call, so a change made for one case cannot leak into the
    // next.
    const auto base = [] {
        return particle_set{{1, 2, 3}, {0.2, 0.2, 0.2, 0.5, 0.5, 0.5, 0.8, 0.8, 0.8}, {0.1, 0.1, 0.1}};
    };
    box unit = unit_cube();
    struct row {
        const char* name;
        particle_set particles;
        std::vector<point> directions;
        std::string expected;  // what()
    };
    const point z{0, 0, 1};
    const std::vector<point> three(3, z);
    std::vector<row> rows;
    // Each case is the valid input with one change applied, so the expected message can only come
    // from that change.
    const auto add = [&](const char* name, const std::function<void(particle_set&, std::vector<point>&)>& change,
                         const std::string& expected) {
        row r{name, base(), three, expected};
        change(r.particles, r.directions);
        rows.push_back(r);
    };
    add("ID 0", [](particle_set& p, auto&) { p.ids[1] = 0; },
        "row 1: ID 0 is not a positive integer within the range of int");
    // 2147483648 is 2^31, one more than the largest 32-bit int; the IDs here are long long, so it
    // arrives intact and can be quoted.
    add("ID beyond int", [](particle_set& p, auto&) { p.ids[2] = 2147483648LL; },
        "row 2: ID 2147483648 is not a positive integer within the range of int");
    add("ID twice", [](particle_set& p, auto&) { p.ids[2] = 1; }, "row 2: ID 1 is given twice (first on row 0)");
    // Repeats must be found among IDs far apart as well, where a table indexed by ID would be
    // enormous.
    add("ID twice, sparse IDs", [](particle_set& p, auto&) { p.ids = {2000000000, 7, 2000000000}; },
        "row 2: ID 2000000000 is given twice (first on row 0)");
    add("centre not finite", [](particle_set& p, auto&) { p.centres[4] = NAN; },
        "row 1: the centre's y is not a finite number");
    // The box is half-open: a centre at 0 is inside, one at exactly 1 is not.
    add("centre on the upper bound", [](particle_set& p, auto&) { p.centres[5] = 1.0; },
        "row 1: the centre lies outside the box along z: z = 1 is not in [0, 1)");
    // The smallest step below the bound counts as outside; there is no tolerance here.
    add("centre below the box", [](particle_set& p, auto&) { p.centres[0] = -1e-300; },
        "row 0: the centre lies outside the box along x: x = -1e-300 is not in [0, 1)");
    add("negative radius", [](particle_set& p, auto&) { p.radii[2] = -0.5; },
        "row 2: radius -0.5 is not a finite number >= 0");
    add("zero direction", [](auto&, std::vector<point>& d) { d[1] = point{0, 0, 0}; },
        "row 1: the direction is zero or not finite");
    add("direction not finite", [](auto&, std::vector<point>& d) { d[0] = point{INFINITY, 0, 0}; },
        "row 0: the direction is zero or not finite");
    // The message names the particles by ID, 1 and 3, but the rows are 2 and 0, counted from 0.
    add("same centre", [](particle_set& p, auto&) { p.centres = {0.5, 0.5, 0.5, 0.2, 0.2, 0.2, 0.5, 0.5, 0.5}; },
        "row 2: particles 1 and 3 share a centre, closer than the tessellation can tell apart (1e-09); their cells "
        "cannot be trusted (the other on row 0)");
    add("sizes disagree", [](particle_set& p, auto&) { p.radii.pop_back(); },
        "particles: 3 IDs, 9 centre coordinates and 2 radii: expected 3 coordinates and 1 radius per ID");
    add("directions missing", [](auto&, std::vector<point>& d) { d.pop_back(); },
        "unit_directions: 2 directions for 3 particles");
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        measure_options o;
        o.domain = unit;
        try {
            measure(r.particles, r.directions, o);
            // ADD_FAILURE records the failure without throwing, so the handler below does not
            // swallow it.
            ADD_FAILURE() << "no fault";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), r.expected);
        }
    }

    // A radius whose square would round a particle's distance to its own
    // image away is refused on a periodic box (every cell came out empty),
    // and measured on a walled one.
    {
        particle_set huge = base();
        // Squared this is 1e16, where neighbouring doubles are 2 apart, so adding the squared
        // distance 1 to the particle's own image gives 1e16 again.
        huge.radii[1] = 1e8;
        measure_options o;
        o.domain = unit;
        EXPECT_NO_THROW(measure(huge, three, o));
        // The only change between the accepted call and the refused one: a single periodic axis is
        // enough to give a particle images of itself.
        o.domain.periodic[0] = true;
        try {
            measure(huge, three, o);
            ADD_FAILURE() << "no fault";
        } catch (const row_error& e) {
            EXPECT_EQ(e.which(), input::radii);
            EXPECT_EQ(std::string(e.what()),
                      "row 1: radius 1e+08 is larger than 94.9, the largest this periodic box allows: the tessellation "
                      "adds squared radii to a particle's squared distance to its own image 1 and would round that "
                      "distance away");
        }
        // Just under the stated limit of 94.9, so the refusal is shown to start near that figure
        // and not far below it.
        huge.radii[1] = 90;
        EXPECT_NO_THROW(measure(huge, three, o));
    }

    // A row_error carries its rows for the front end's own wording.
    particle_set twice = base();
    twice.ids[2] = 1;
    try {
        measure_options o;
        o.domain = unit;
        measure(twice, three, o);
        ADD_FAILURE() << "no fault";
    } catch (const row_error& e) {
        EXPECT_EQ(e.which(), input::ids);
        // row() is the later row, where the repeat is noticed, and other_row() the earlier one
        // that it repeats.
        EXPECT_EQ(e.row(), 2u);
        EXPECT_EQ(e.other_row(), 0u);
        EXPECT_EQ(e.describe([](std::size_t r) { return "line " + std::to_string(r + 10); }),
                  "line 12: ID 1 is given twice (first on line 10)");
    }

    struct option_row {
        const char* name;
        // Applied to options that already hold the walled unit cube, so a case sets only what it
        // needs to break.
        std::function<void(measure_options&)> change;
        input argument;
        std::string expected;
    };
    const option_row options[] = {
        {"clip with a periodic axis",
         [](measure_options& o) {
             o.domain.periodic[1] = o.domain.periodic[2] = true;
             o.clip = true;
             o.clip_region = unit_cube();
         },
         input::clip_region, "clip_region: the box is periodic along y, z; a clip region needs a box with no periodic axis"},
        {"clip beyond the box",
         [](measure_options& o) {
             o.clip = true;
             o.clip_region = unit_cube();
             o.clip_region.hi[0] = 1.5;
         },
         input::clip_region, "clip_region: the x bounds 0 1.5 are not inside the box's 0 1"},
        {"flat box", [](measure_options& o) { o.domain.hi[2] = 0; }, input::domain,
         "domain: the z bounds 0 0 do not span a positive, finite length"},
        {"negative slices", [](measure_options& o) { o.slices = -1; }, input::slices, "slices: must not be negative, is -1"},
        {"thin periodic axis",
         [](measure_options& o) {
             o.domain.periodic[2] = true;
             // 2e-6 of the longest side 1, below the limit of 1e-5 that a periodic axis must
             // reach.
             o.domain.hi[2] = 2e-6;
         },
         input::domain,
         "domain: the box is too thin along its periodic axis z: its side 2e-06 is less than 1e-05 of its longest side "
         "1, too thin for the tessellation's tolerances across a periodic bound"},
    };
    for (const option_row& r : options) {
        SCOPED_TRACE(r.name);
        measure_options o;
        o.domain = unit;
        r.change(o);
        try {
            // In the flat and the thin box the unchanged centres, at z = 0.2 and more, lie beyond
            // the upper bound too, so the expected messages also fix that the box is judged before
            // the rows.
            measure(base(), three, o);
            ADD_FAILURE() << "no fault";
        } catch (const argument_error& e) {
            EXPECT_EQ(e.which(), r.argument);
            EXPECT_EQ(std::string(e.what()), r.expected);
        }
    }
}

TEST(measure_test, unit_directions_as_the_tools_make_them) {
    // The input is flat, three numbers per direction.
    const std::vector<point> d = unit_directions({3, 0, 4, 0, -2, 0});
    // An ASSERT, since the lines below index both elements and must not run on a shorter vector.
    ASSERT_EQ(d.size(), 2u);
    // (3, 0, 4) has length 5; 3 / 5 and 4 / 5 round to the doubles nearest 0.6 and 0.8.
    EXPECT_EQ(d[0].x, 0.6);
    EXPECT_EQ(d[0].y, 0.0);
    EXPECT_EQ(d[0].z, 0.8);
    EXPECT_EQ(d[1].x, 0.0);
    EXPECT_EQ(d[1].y, -1.0);
    EXPECT_EQ(d[1].z, 0.0);
    try {
        // Rows 1 and 2 are both unusable: 1e-170 squared is 1e-340, which underflows to 0.
        // Expecting row 1 fixes that the first bad row is the one reported.
        unit_directions({1, 0, 0, 0, 0, 0, 1e-170, 0, 0});
        ADD_FAILURE() << "no fault";
    } catch (const row_error& e) {
        EXPECT_EQ(e.which(), input::directions);
        EXPECT_EQ(e.row(), 1u);
        EXPECT_EQ(std::string(e.what()), "row 1: direction (0, 0, 0) has no unit vector (its squared length is zero, "
                                         "subnormal or beyond the range of a double)");
    }
}

TEST(measure_test, bound_that_holds_centres_on_it) {
    // Random boxes with centres exactly on every upper bound: with the bound
    // just above, the library stores every one of them and the volumes tile.
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> unit(0, 1);
    // Counts the axes on which the bound had to go further than the next double above the stated
    // one.
    int beyond_next_double = 0;
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        box stated;
        for (int a = 0; a < 3; ++a) {
            stated.lo[a] = (unit(gen) - 0.5) * 100;
            // The exponent runs from -2 to 2, so sides range from 0.01 to 100. A short side far
            // from 0 and a long one near it round very differently.
            stated.hi[a] = stated.lo[a] + std::pow(10.0, 4 * unit(gen) - 2);
        }
        particle_set p;
        const int n = 1 + trial % 40;
        for (int r = 0; r < n; ++r) {
            p.ids.push_back(r + 1);
            for (int a = 0; a < 3; ++a) {
                double c = stated.lo[a] + unit(gen) * (stated.hi[a] - stated.lo[a]);
                // As a runs over 0, 1, 2, exactly one coordinate of each particle meets this: x
                // for row 0, z for row 1, y for row 2, and so on round.
                if ((r + a) % 3 == 0) c = stated.hi[a];
                // lo + u * (hi - lo) can round to just above hi, which would put the centre
                // outside the stated box.
                p.centres.push_back(std::min(c, stated.hi[a]));
            }
            p.radii.push_back(0);
        }
        measure_options o;
        o.domain = stated;
        for (int a = 0; a < 3; ++a) {
            o.domain.hi[a] = upper_bound_including(stated.lo[a], stated.hi[a]);
            EXPECT_GT(o.domain.hi[a], stated.hi[a]);
            // The raised bound must stay negligible: for a box from 0 to 1 the allowance is 8 + 2
            // units of 2.2e-16, about 2.2e-15.
            EXPECT_LE(o.domain.hi[a] - stated.hi[a], 8 * DBL_EPSILON * (stated.hi[a] - stated.lo[a]) +
                                                         2 * (std::nextafter(stated.hi[a], INFINITY) - stated.hi[a]));
            beyond_next_double += o.domain.hi[a] != std::nextafter(stated.hi[a], INFINITY);
        }
        const measurements m = measure(p, std::vector<point>(static_cast<std::size_t>(n), point{1, 0, 0}), o);
        // A centre on the stated bound that the library failed to store would make held smaller
        // than n.
        EXPECT_EQ(m.held, n);
    }
    // Guards the test itself: if std::nextafter had been enough on every axis, the trials would
    // not tell upper_bound_including() from it.
    EXPECT_GT(beyond_next_double, 0) << "every box took the next double; the trials show nothing";
}

TEST(measure_test, thin_periodic_box_at_its_limit_is_measured) {
    // 1 x 1 x 1e-5, periodic along z: every cell a slab through the box's
    // thickness, their volumes the box's.
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> at(0, 1);
    particle_set p;
    for (long long id = 1; id <= 40; ++id) {
        p.ids.push_back(id);
        p.centres.insert(p.centres.end(), {at(gen), at(gen), 1e-5 * at(gen)});
        p.radii.push_back(0.01);
    }
    measure_options o;
    o.domain = unit_cube();
    // Exactly the smallest side allowed next to a longest side of 1; the refusal is for sides less
    // than this.
    o.domain.hi[2] = 1e-5;
    o.domain.periodic[2] = true;
    // Without extents no directions are needed, so the call below can pass an empty list.
    o.extents = false;
    const measurements m = measure(p, {}, o);
    double sum = 0;
    for (double v : m.volume) {
        EXPECT_GT(v, 0);
        sum += v;
    }
    // The cells must fill the box without gap or overlap, so their volumes add up to 1 * 1 * 1e-5;
    // the tolerance is one part in 1e9 of that.
    EXPECT_NEAR(sum, 1e-5, 1e-14);
}
