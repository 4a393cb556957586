// The packing generator through its built program: what a streamed packing
// promises, and what happens when a file cannot be written.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;

namespace {

const std::string program = FERET_MAKE_PACKING;

// Splits the text into one row of doubles per line. For particle files, column 0 is the ID, 1 to 3
// the centre and 4 the radius; orientation files have the ID and three components. std::stod
// throws on a field that does not start with a number, which fails the test.
std::vector<std::vector<double>> numbers(const std::string& text) {
    std::vector<std::vector<double>> rows;
    for (const std::string& line : lines(text)) {
        std::vector<double> row;
        for (const std::string& field : fields(line)) row.push_back(std::stod(field));
        rows.push_back(row);
    }
    return rows;
}

// Tests the centre alone, with both bounds included, so a sphere that sticks out of the cube still
// counts as inside. The row must have at least four entries.
bool in_unit_cube(const std::vector<double>& p) {
    return p[1] >= 0 && p[1] <= 1 && p[2] >= 0 && p[2] <= 1 && p[3] >= 0 && p[3] <= 1;
}

}  // namespace

// Checks each packing in two passes: one over single spheres for IDs, ranges, order and the margin
// share, then one over pairs for overlaps.
TEST(make_packing_test, streamed_packing_has_the_requested_spheres) {
    struct packing {
        const char* name;
        long count;
        double fraction, margin;
        double most_overlapping;  // share of the spheres that may overlap an earlier one
    };
    // Below 0.25 a few hundred tries always find room, so any overlap is a
    // missed neighbour (across a slab or a cell); at 0.3 some tries run out.
    const packing packings[] = {
        {"sparse, many in the margin", 3000, 0.2, 0.3, 0.0},
        {"sparse, all in the margin", 500, 0.2, 1.0, 0.0},
        {"default fraction, 5 % in the margin", 4000, 0.3, 0.05, 0.05},
    };
    for (const packing& c : packings) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        // std::to_string writes six decimals, enough to pass these fractions and margins on
        // without loss, such as 0.05 as 0.050000.
        const run_result result = run(program,
                                      {"--count", std::to_string(c.count), "--stream", "--seed", "4", "--fraction",
                                       std::to_string(c.fraction), "--margin", std::to_string(c.margin), "p.txt",
                                       "o.txt"},
                                      dir.path());
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out + result.err, "");
        const auto spheres = numbers(dir.read("p.txt"));
        const auto directions = numbers(dir.read("o.txt"));
        // These sizes are asserted, not just expected, because the loops below index both tables
        // by the same i.
        ASSERT_EQ(spheres.size(), static_cast<std::size_t>(c.count));
        ASSERT_EQ(directions.size(), spheres.size());

        // The radius at which `count` equal spheres fill `fraction` of the unit cube: count * 4/3
        // * pi * r0^3 = fraction. For 3000 spheres at 0.2 it is about 0.0252, so radii must lie
        // between about 0.0201 and 0.0302.
        const double r0 = std::cbrt(c.fraction * 3 / (4 * std::acos(-1.0) * c.count));
        long outside = 0, falls_back = 0;
        double furthest = -0.5;
        for (std::size_t i = 0; i < spheres.size(); ++i) {
            const std::vector<double>& s = spheres[i];
            const std::vector<double>& d = directions[i];
            ASSERT_EQ(s.size(), 5u);
            ASSERT_EQ(d.size(), 4u);
            EXPECT_EQ(s[0], i + 1.0);
            EXPECT_EQ(d[0], i + 1.0);
            for (int a = 1; a <= 3; ++a) {
                EXPECT_GE(s[a], -0.5) << "sphere " << i + 1;
                EXPECT_LT(s[a], 1.5) << "sphere " << i + 1;
            }
            // The relative slack of 1e-9 here and on the lengths below allows for rounding in the
            // printed numbers.
            EXPECT_GE(s[4], 0.8 * r0 * (1 - 1e-9));
            EXPECT_LE(s[4], 1.2 * r0 * (1 + 1e-9));
            // Directions are not unit vectors: their lengths may span 0.1 to 10.
            const double length = std::sqrt(d[1] * d[1] + d[2] * d[2] + d[3] * d[3]);
            EXPECT_GE(length, 0.1 * (1 - 1e-9));
            EXPECT_LE(length, 10.0 * (1 + 1e-9));
            if (!in_unit_cube(s)) ++outside;
            // IDs follow slabs across x, each thinner than 0.2 here.
            furthest = std::max(furthest, s[1]);
            // Compares with the largest x so far, not with the previous sphere, since order within
            // a slab is free. With furthest at 0.6, a later sphere at 0.39 counts as falling back
            // and one at 0.45 does not.
            if (s[1] < furthest - 0.2) ++falls_back;
        }
        // The margin share is exact, not a statistical average: 0.3 of 3000 must give 900 spheres
        // outside.
        EXPECT_EQ(outside, std::lround(c.margin * c.count));
        EXPECT_EQ(falls_back, 0);

        // Spheres placed later (higher IDs) that overlap an earlier one.
        long overlapping = 0;
        for (std::size_t j = 0; j < spheres.size(); ++j)
            for (std::size_t i = 0; i < j; ++i) {
                const auto &a = spheres[i], &b = spheres[j];
                const double dx = a[1] - b[1], dy = a[2] - b[2], dz = a[3] - b[3], rs = a[4] + b[4];
                // Comparing squares avoids a root, and the strict test lets spheres touch.
                // Distances are plain differences, with no wrapping at the box faces.
                if (dx * dx + dy * dy + dz * dz < rs * rs) {
                    ++overlapping;
                    // One overlap is enough, so a sphere that hits several earlier ones counts
                    // once. The limit below is a share of spheres, not of pairs: 0.05 of 4000
                    // allows 200.
                    break;
                }
            }
        EXPECT_LE(overlapping, c.most_overlapping * c.count);
    }
}

TEST(make_packing_test, streamed_packing_follows_the_seed) {
    scratch_dir dir;
    // Returns both files joined, so a difference in either one shows. The status uses EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    const auto make = [&](const std::string& seed, const std::string& name) {
        const run_result result =
            run(program, {"--count", "2000", "--stream", "--margin", "0.05", "--seed", seed, name + ".p", name + ".o"},
                dir.path());
        EXPECT_EQ(result.status, 0) << result.err;
        return dir.read(name + ".p") + dir.read(name + ".o");
    };
    const std::string first = make("7", "a");
    EXPECT_EQ(make("7", "b"), first);
    // Without this check, a generator that ignored the seed would pass.
    EXPECT_NE(make("8", "c"), first);
}

TEST(make_packing_test, failed_write_reports_and_leaves_no_files) {
    const std::vector<std::vector<std::string>> invocations = {
        {"--count", "3000"},                 // fails when flushed at the end
        {"--count", "100000", "--stream"},  // fails part way
        {"--lattice", "50"},                // fails part way
    };
    for (const auto& invocation : invocations) {
        SCOPED_TRACE(invocation[0] + " " + invocation[1]);
        scratch_dir dir;
        std::vector<std::string> args = invocation;
        args.push_back("p.txt");
        args.push_back("o.txt");
        run_result result;
        {
            // The inner block ends the life of `limit` with the run, before the results are
            // checked. All three packings need far more than 4096 bytes for their particles.
            file_size_limit limit(4096);
            result = run(program, args, dir.path());
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "make_packing: cannot write p.txt: File too large\n");
        // Neither a partly written p.txt nor an o.txt may stay behind.
        EXPECT_EQ(dir.list("."), std::vector<std::string>{});
    }
    {
        // Only the second path is bad here, yet p.txt must not remain either.
        SCOPED_TRACE("orientation file in a missing directory");
        scratch_dir dir;
        const run_result result = run(program, {"--count", "10", "--stream", "p.txt", "none/o.txt"}, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "make_packing: cannot write none/o.txt: No such file or directory\n");
        EXPECT_EQ(dir.list("."), std::vector<std::string>{});
    }
}
