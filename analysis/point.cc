/*
 * Projects a point onto a line as a quotient of two dot products.
 */
#include "analysis/point.hh"

namespace feret {

double closest_point_on_line(point base, point direction, point query) {
    const double dx = query.x - base.x;
    const double dy = query.y - base.y;
    const double dz = query.z - base.z;
    // Direction (0, 0, 2) and offset (1, 1, 6) give 12 / 4 = 3.
    const double den = (direction.x * direction.x + direction.y * direction.y) + direction.z * direction.z;
    const double num = (direction.x * dx + direction.y * dy) + direction.z * dz;
    return num / den;
}

}  // namespace feret
