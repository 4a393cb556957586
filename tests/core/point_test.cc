#include "feret/point.hh"

#include <gtest/gtest.h>

using namespace feret;

TEST(point_test, closest_point_on_line_gives_the_line_parameter) {
    // Every value here is exact in binary, so the results are exact too.
    struct row {
        const char* name;
        point base, direction, query;
        double expected;
    };
    const row rows[] = {
        {"unit direction: signed distance", {1, 1, 1}, {0, 0, 1}, {3, 4, 5}, 4.0},
        {"direction of length 2: half the distance", {1, 1, 1}, {0, 0, 2}, {3, 4, 5}, 2.0},
        {"behind the base point", {0, 0, 0}, {1, 0, 0}, {-2.5, 7, 7}, -2.5},
        {"query on the base point", {0.3, 0.2, 0.1}, {0, 1, 0}, {0.3, 0.2, 0.1}, 0.0},
        {"oblique direction", {0, 0, 0}, {1, 1, 0}, {2, 0, 0}, 1.0},
        // base + 3 * direction lies on the line at t = 3.
        {"query on the line", {1, 2, 3}, {0.5, -1, 2}, {2.5, -1, 9}, 3.0},
        // 2 * (1, 2, 2) plus (2, -1, 0), which is orthogonal to (1, 2, 2).
        {"offset orthogonal to the line", {0, 0, 0}, {1, 2, 2}, {4, 3, 4}, 2.0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(closest_point_on_line(r.base, r.direction, r.query), r.expected);
        // The opposite direction walks the same line the other way.
        const point reversed{-r.direction.x, -r.direction.y, -r.direction.z};
        EXPECT_EQ(closest_point_on_line(r.base, reversed, r.query), -r.expected);
    }
}

TEST(point_test, sums_in_the_fixed_order) {
    // 3 * 2^52 sits where doubles are 2 apart: adding 1 twice rounds back to
    // it (ties to even), adding 2 does not. So (a + b) + c and a + (b + c)
    // differ, and the printed tables rely on the left-to-right order.
    constexpr double big = 0x1.8p53;  // 3 * 2^52
    static_assert((big + 1.0) + 1.0 == big);
    static_assert(big + (1.0 + 1.0) == big + 2.0);
    static_assert(0x1.8p53 / 3 == 0x1p52);
    static_assert((big + 2.0) / 3 == 0x1p52 + 1, "2^52 + 2/3 rounds to 2^52 + 1");

    const point origin{0, 0, 0};
    const point diagonal{1, 1, 1};
    // x + y first: (3 * 2^52 + 1) + 1 = 3 * 2^52, over 3.
    EXPECT_EQ(closest_point_on_line(origin, diagonal, {big, 1, 1}), 0x1p52);
    // The same components in another order: (1 + 1) + 3 * 2^52 is exact.
    EXPECT_EQ(closest_point_on_line(origin, diagonal, {1, 1, big}), 0x1p52 + 1);

    // The squared length likewise: with a = 3 * 2^26, a^2 = 9 * 2^52 sits
    // where doubles are 8 apart, so (a^2 + 4) + 4 = a^2 while a^2 + (4 + 4)
    // is exact. Projecting (a, 0, 0) onto (a, 2, 2) then gives exactly 1.
    constexpr double a = 0x1.8p27;
    static_assert((a * a + 4.0) + 4.0 == a * a);
    static_assert(a * a + (4.0 + 4.0) != a * a);
    EXPECT_EQ(closest_point_on_line(origin, {a, 2, 2}, {a, 0, 0}), 1.0);
}
