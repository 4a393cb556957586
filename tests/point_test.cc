#include "analysis/point.hh"

#include <gtest/gtest.h>

using namespace feret;

TEST(point_test, closest_point_on_line_gives_the_line_parameter) {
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
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_DOUBLE_EQ(closest_point_on_line(r.base, r.direction, r.query), r.expected);
    }
}

TEST(point_test, sums_in_the_fixed_order) {
    // (a + b) + c and a + (b + c) differ in the last bit for these values:
    // the printed tables rely on the left-to-right order.
    const point base{0, 0, 0};
    const point direction{1, 1, 1};
    const point query{0.1, 0.2, 0.3};
    const double num = (0.1 + 0.2) + 0.3;
    ASSERT_NE(num, 0.1 + (0.2 + 0.3));
    EXPECT_EQ(closest_point_on_line(base, direction, query), num / 3.0);
}
