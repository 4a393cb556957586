#ifndef FERET_ANALYSIS_POINT_HH
#define FERET_ANALYSIS_POINT_HH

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

}  // namespace feret

#endif
