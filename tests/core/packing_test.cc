// A packing's numbers depend on the particles only: not on the order of the
// rows, not on the units, not on where along a periodic axis a centre is
// written; and boxes or crowds the library cannot hold are refused instead
// of ending the process.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "apps/tools/tables.hh"
#include "feret/config.hh"
#include "feret/dump.hh"
#include "feret/error.hh"
#include "feret/measure.hh"
#include "support.hh"

using namespace feret;
using namespace test_support;

namespace {

const std::string examples = FERET_EXAMPLES;

// Row r gets ID 3r + 11 (11, 14, 17, ...), so an ID never equals its row number and a mix-up of
// the two shows. The IDs rise with the row, which makes the result the ID-sorted baseline for the
// order test.
particle_set random_set(int n, unsigned seed, double lo, double hi) {
    particle_set p;
    for (const sphere& s : random_spheres(n, seed, lo, hi, 0.03)) {
        p.ids.push_back(static_cast<long long>(p.ids.size()) * 3 + 11);
        p.centres.insert(p.centres.end(), {s.x, s.y, s.z});
        p.radii.push_back(s.r);
    }
    return p;
}

// A direction per ID, whatever the row.
std::vector<point> directions_of(const particle_set& p) {
    std::vector<point> d;
    for (long long id : p.ids) {
        // Seeding from the ID alone lets a particle keep its direction when its row moves; a
        // single generator running over the rows would tie directions to row order.
        std::mt19937_64 gen(static_cast<unsigned long long>(id));
        // A new distribution for each ID, because a normal distribution may keep a spare value
        // between calls and would carry it over to the next particle.
        std::normal_distribution<double> c;
        point u{};
        // A braced list is evaluated left to right, so the three draws have a fixed order. As
        // arguments of one call their order would be unspecified.
        const double v[3] = {c(gen), c(gen), c(gen)};
        unit_direction(v[0], v[1], v[2], u);
        d.push_back(u);
    }
    return d;
}

// rows[k] is the source row of new row k, so ID, centre and radius move together.
particle_set permuted(const particle_set& p, const std::vector<std::size_t>& rows) {
    particle_set q;
    for (std::size_t r : rows) {
        q.ids.push_back(p.ids[r]);
        q.centres.insert(q.centres.end(), &p.centres[3 * r], &p.centres[3 * r + 3]);
        q.radii.push_back(p.radii[r]);
    }
    return q;
}

// Every row's numbers (lower, upper, volume, profile) by ID.
std::map<long long, std::vector<double>> by_id(const particle_set& p, const measurements& m, int slices) {
    // A profile holds slices + 1 values per particle: with 12 slices, row r owns the 13 values
    // from 13r on. Without slices the width is 0 and the insert below adds nothing.
    const std::size_t width = slices > 0 ? static_cast<std::size_t>(slices) + 1 : 0;
    std::map<long long, std::vector<double>> rows;
    for (std::size_t r = 0; r < p.ids.size(); ++r) {
        std::vector<double> row{m.lower[r], m.upper[r], m.volume[r]};
        row.insert(row.end(), m.profile.begin() + static_cast<std::ptrdiff_t>(r * width),
                   m.profile.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
        // Keying by ID takes the row order out of the comparison. IDs have to be unique, as a
        // repeated one would overwrite the earlier row.
        rows[p.ids[r]] = row;
    }
    return rows;
}

// Compares representations, not values: 0.0 and -0.0 differ here, though == calls them equal. The
// sizes are checked first, so memcmp never reads past the shorter vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

TEST(packing_test, any_order_of_the_rows_gives_the_same_bits) {
    struct row {
        const char* name;
        bool periodic;
        bool clip;
        int slices;
    };
    const row cases[] = {
        {"walls, profile", false, false, 12},
        {"periodic, profile", true, false, 12},
        {"walls, clip region", false, true, 0},
    };
    const particle_set sorted = random_set(1500, 5, 0.0, 1.0);
    std::vector<std::size_t> shuffle(sorted.ids.size()), reverse(sorted.ids.size());
    // One pass fills both: shuffle starts as the identity, and reverse gets r at the mirrored
    // place, so with 1500 rows reverse[1499] is 0 and reverse[0] is 1499.
    for (std::size_t r = 0; r < shuffle.size(); ++r) shuffle[r] = reverse[shuffle.size() - 1 - r] = r;
    std::shuffle(shuffle.begin(), shuffle.end(), std::mt19937(9));
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        measure_options o;
        o.domain = unit_cube();
        for (bool& p : o.domain.periodic) p = c.periodic;
        o.clip = c.clip;
        o.clip_region = unit_cube();
        // Moves the region's lower x face inside the domain, so that the clip region is not simply
        // the whole box.
        o.clip_region.lo[0] = 0.25;
        o.slices = c.slices;
        o.threads = 2;
        const auto expected = by_id(sorted, measure(sorted, directions_of(sorted), o), c.slices);
        for (const auto* rows : {&shuffle, &reverse}) {
            const particle_set p = permuted(sorted, *rows);
            const auto got = by_id(p, measure(p, directions_of(p), o), c.slices);
            // Has to hold before the loop below, where at() throws for an ID that is absent.
            ASSERT_EQ(got.size(), expected.size());
            int differ = 0;
            // Counts differing rows instead of asserting on each, so a failure gives one number
            // and not up to 1500 messages.
            for (const auto& [id, values] : expected) differ += !same_bits(values, got.at(id));
            EXPECT_EQ(differ, 0) << "rows whose bits depend on the input's order";
        }
    }
}

TEST(packing_test, rows_by_id_is_the_same_order_on_any_number_of_workers) {
    // Enough rows to be sorted on workers (runs merged in pairs, an odd
    // number of them too); IDs with gaps, in random places.
    const std::size_t n = 300001;
    std::vector<long long> ids(n);
    for (std::size_t r = 0; r < n; ++r) ids[r] = static_cast<long long>(3 * r + 1);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(4));
    // order[k] is the row holding the k-th smallest ID, which is 3k + 1 by construction. The
    // single-worker result is checked against that known answer first, and then serves as the
    // reference for the other worker counts.
    const std::vector<std::uint32_t> order = rows_by_id(ids.data(), n, 1);
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(ids[order[k]], static_cast<long long>(3 * k + 1)) << k;
    for (int threads : {2, 3, 7, 16}) EXPECT_EQ(rows_by_id(ids.data(), n, threads), order) << threads << " threads";
}

TEST(packing_test, centres_far_beyond_a_periodic_box_are_wrapped_exactly) {
    measure_options o;
    o.domain = unit_cube();
    for (bool& p : o.domain.periodic) p = true;
    o.slices = 4;
    // 1e300 is a whole number of box lengths: the particle belongs at 0.
    particle_set near{{1, 2, 3}, {0, 0.5, 0.5, 0.2, 0.2, 0.2, 0.8, 0.3, 0.6}, {0.1, 0.1, 0.1}};
    particle_set far = near;
    far.centres[0] = 1e300;
    // Directions follow from the IDs, which near and far share, so one list serves both.
    const std::vector<point> d = directions_of(near);
    const measurements a = measure(near, d, o), b = measure(far, d, o);
    EXPECT_TRUE(same_bits(a.volume, b.volume));
    EXPECT_TRUE(same_bits(a.lower, b.lower));
    EXPECT_TRUE(same_bits(a.profile, b.profile));
    // Equality alone would also hold if both runs gave the particle an empty cell.
    EXPECT_GT(b.volume[0], 0.1);

    // Far below, a few box lengths out, and the largest doubles: all measured.
    particle_set many = random_set(20, 7, 0.0, 1.0);
    const double far_away[] = {1.0000000000000001e+300, -3.5e12, 7.25, -2.75, 1.7e308};
    // The index moves to the next particle and the next axis each time: k = 0 sets x of particle
    // 0, k = 1 sets y of particle 1 (index 4), k = 2 sets z of particle 2 (index 8), k = 3 sets x
    // of particle 3 (index 9).
    for (std::size_t k = 0; k < std::size(far_away); ++k) many.centres[3 * k + k % 3] = far_away[k];
    const measurements m = measure(many, directions_of(many), o);
    EXPECT_EQ(m.held, 20);
    double sum = 0;
    for (double v : m.volume) sum += v;
    // The cells together fill the unit cube, so a particle lost or wrapped to a wrong place
    // outside the box would show in the sum.
    EXPECT_NEAR(sum, 1.0, 1e-9);
}

TEST(packing_test, boxes_too_thin_are_refused_and_grids_stay_bounded) {
    const particle_set p = random_set(20, 3, 0.0, 1.0);
    for (const auto& [periodic, top] : {std::pair{true, 1e-100}, std::pair{false, 1e-12}}) {
        SCOPED_TRACE(periodic ? "periodic, z side 1e-100" : "walls, z side 1e-12");
        measure_options o;
        o.domain = unit_cube();
        o.domain.hi[2] = top;
        for (bool& a : o.domain.periodic) a = periodic;
        particle_set flat = p;
        // The centres were drawn up to 1 in z, far above these tops. Putting them at 0 leaves the
        // box's thinness as the reason for refusal, not a centre outside it.
        for (std::size_t r = 0; r < flat.ids.size(); ++r) flat.centres[3 * r + 2] = 0;
        // Caught by hand because the test also inspects which input is blamed and the message
        // text.
        try {
            measure(flat, directions_of(flat), o);
            ADD_FAILURE() << "no fault";
        } catch (const argument_error& e) {
            EXPECT_EQ(e.which(), input::domain);
            EXPECT_NE(std::string(e.message()).find("too thin along z"), std::string::npos) << e.message();
        }
    }
    // The thinnest box allowed: the library's rule would ask for a grid of
    // hundreds of blocks per particle; it is shrunk, and the cells still
    // tile the box.
    measure_options o;
    o.domain = unit_cube();
    o.domain.hi[2] = 2 * thinnest_side;
    particle_set slab = p;
    // Half way up the slab, whose height is twice this value.
    for (std::size_t r = 0; r < slab.ids.size(); ++r) slab.centres[3 * r + 2] = thinnest_side;
    const measurements m = measure(slab, directions_of(slab), o);
    double sum = 0;
    for (double v : m.volume) sum += v;
    // The tolerance scales with the box, since a slab this thin has little volume and a fixed
    // tolerance could hide a real gap.
    EXPECT_NEAR(sum, o.domain.volume(), 1e-9 * o.domain.volume());
    const std::size_t rows = 20;
    // Built directly from the same slab so that its block count can be read.
    tessellation t(o.domain, rows, slab.centres.data(), slab.radii.data());
    EXPECT_LE(static_cast<std::size_t>(t.blocks()), max_blocks(rows));
}

TEST(packing_test, metres_and_millimetres_give_the_same_cells) {
    // The bundled pour, in its own metres and in millimetres: the library's
    // absolute tolerances would treat the two differently.
    dump_reader reader(examples + "/poured5k.dump");
    dump_frame f;
    ASSERT_TRUE(reader.next(f));
    const std::size_t n = static_cast<std::size_t>(f.atoms);
    particle_set metres;
    for (std::size_t r = 0; r < n; ++r) {
        // Values are indexed by column first, then by row.
        metres.ids.push_back(static_cast<long long>(f.values[static_cast<std::size_t>(f.column("id"))][r]));
        for (const char* c : {"x", "y", "z"})
            metres.centres.push_back(f.values[static_cast<std::size_t>(f.column(c))][r]);
        metres.radii.push_back(f.values[static_cast<std::size_t>(f.column("radius"))][r]);
    }
    measure_options o;
    for (int a = 0; a < 3; ++a) {
        o.domain.lo[a] = f.box[a][0];
        o.domain.hi[a] = f.box[a][1];
        o.domain.periodic[a] = f.periodic[a];
        // Set on walled axes only: on a periodic axis the upper face is the same place as the
        // lower one.
        o.upper_inclusive[a] = !f.periodic[a];
    }
    o.slices = 10;
    particle_set millimetres = metres;
    for (double& c : millimetres.centres) c *= 1000;
    for (double& r : millimetres.radii) r *= 1000;
    // Copies the slices and the periodic and inclusive flags; only the bounds need scaling.
    measure_options mm = o;
    for (int a = 0; a < 3; ++a) {
        mm.domain.lo[a] *= 1000;
        mm.domain.hi[a] *= 1000;
    }
    const std::vector<point> d = directions_of(metres);
    const measurements a = measure(metres, d, o), b = measure(millimetres, d, mm);
    double worst_volume = 0, worst_extent = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const double width = a.upper[r] - a.lower[r];
        // Volumes grow by 1000 cubed, so 8e-9 cubic metres reads as 8 cubic millimetres and
        // dividing by 1e9 brings it back. Scaling by 1000 rounds in binary, hence a relative bound
        // and not equal bits.
        worst_volume = std::max(worst_volume, std::fabs(b.volume[r] / 1e9 - a.volume[r]) / a.volume[r]);
        // Measured against the cell's own width, because an extent can lie near zero and a ratio
        // to it would blow up.
        worst_extent = std::max({worst_extent, std::fabs(b.lower[r] / 1000 - a.lower[r]) / width,
                                 std::fabs(b.upper[r] / 1000 - a.upper[r]) / width});
        // Ten slices give 11 entries per row, so k runs to 10 inclusive. The error is taken
        // relative to the whole cell, as a single entry may be close to zero.
        for (int k = 0; k <= 10; ++k)
            worst_volume = std::max(worst_volume, std::fabs(b.profile[r * 11 + k] / 1e9 - a.profile[r * 11 + k]) /
                                                      a.volume[r]);
    }
    EXPECT_LT(worst_volume, 1e-12);
    EXPECT_LT(worst_extent, 1e-12);
}

#if !defined(FERET_SANITIZED)
TEST(packing_test, more_particles_in_one_block_than_the_library_holds_are_refused) {
    // The library ends the process once a block would pass 2^24 particles;
    // all of these crowd into one corner of a box sized for them.
    const std::size_t n = (std::size_t{1} << 24) + 1000;
    particle_set p;
    // With 8-byte IDs and doubles the three arrays take 40 bytes per particle, about 670 MB in
    // all.
    p.ids.resize(n);
    p.centres.resize(3 * n);
    p.radii.assign(n, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
        p.ids[r] = static_cast<long long>(r) + 1;
        // The base-1000 digits of r become the coordinates, so no two centres coincide: r =
        // 1234567 gives steps 567, 234 and 1, each step 1e-7 long. Every coordinate stays below
        // 1e-4.
        p.centres[3 * r] = 1e-4 * static_cast<double>(r % 1000) / 1000;
        p.centres[3 * r + 1] = 1e-4 * static_cast<double>(r / 1000 % 1000) / 1000;
        p.centres[3 * r + 2] = 1e-4 * static_cast<double>(r / 1000000) / 1000;
    }
    measure_options o;
    o.domain = unit_cube();
    try {
        // Only the packing is constructed, with no directions and no measuring, so the refusal has
        // to come from the construction itself.
        packing(particle_view{n, p.ids.data(), p.centres.data(), p.radii.data()}, o);
        ADD_FAILURE() << "no fault";
    } catch (const argument_error& e) {
        EXPECT_EQ(e.which(), input::centres);
        EXPECT_NE(e.message().find("16778216 particles fall into one block"), std::string::npos) << e.message();
    }
}
#endif
