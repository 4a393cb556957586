#ifndef FERET_POINT_HH
#define FERET_POINT_HH

namespace feret {

/** A particle centre, an orientation direction or a cell vertex. */
struct point {
    double x;
    double y;
    double z;
};

/**
 * Line parameter t of the orthogonal projection of `query` onto the line
 * base + t * direction: (direction . (query - base)) / (direction . direction).
 * For a unit direction, t is the signed distance from base along direction.
 *
 * The direction is not normalised and its squared length is not tested for
 * zero. The order of evaluation is fixed (sums left to right), since the
 * printed tables depend on the last bit of t.
 */
double closest_point_on_line(point base, point direction, point query);

/** The unit vector v / sqrt((x*x + y*y) + z*z), as the orientation reader makes it; false when no unit vector can be made (squared length zero, subnormal, infinite or not a number). */
bool unit_direction(double x, double y, double z, point& unit);

}  // namespace feret

#endif
