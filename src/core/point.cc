#include "feret/point.hh"

#include <cmath>

namespace feret {

double closest_point_on_line(point base, point direction, point query) {
    const double dx = query.x - base.x;
    const double dy = query.y - base.y;
    const double dz = query.z - base.z;
    const double den = (direction.x * direction.x + direction.y * direction.y) + direction.z * direction.z;
    const double num = (direction.x * dx + direction.y * dy) + direction.z * dz;
    return num / den;
}

bool unit_direction(double x, double y, double z, point& unit) {
    const double rr2 = (x * x + y * y) + z * z;
    const double rr = std::sqrt(rr2);
    unit = point{x / rr, y / rr, z / rr};
    // Zero, subnormal (the square root is then inexact) or overflowed: no
    // unit vector can be made of it.
    return std::isnormal(rr2);
}

}  // namespace feret
