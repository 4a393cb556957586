#ifndef FERET_SOLID_HH
#define FERET_SOLID_HH

// The solid in a cell: the volume of the particle's own sphere that lies
// inside its cell, in closed form.
//
// In a radical (power) tessellation the part of the union of the spheres
// that lies in particle i's cell is exactly the part of sphere i in it (on
// the radical plane of two spheres a point lies in both or in neither), so
// the solids of all cells add up to the volume of the union of the spheres
// inside the region the cells tile: overlaps are counted once, and the parts
// of a sphere beyond a wall or the box's bounds not at all.
//
// The volume of B (the ball of radius r about the centre, the origin of the
// cell's coordinates) inside the convex cell P, by the divergence theorem
// over the boundary of B n P:
//
//   solid = sum over faces f of  h_f / 3 * area(f n D_f)  +  r^3 / 3 * omega(f \ D_f)
//
// h_f the signed distance of face f's plane from the centre, D_f the disc
// the sphere cuts from that plane (radius sqrt(r^2 - h_f^2), none for
// |h_f| >= r), omega the signed solid angle a region of the plane subtends at
// the centre. Each face is cut into the fan triangles from the disc's centre
// over its edges, and each edge at the points where it crosses the circle:
// a piece inside the disc adds its cone (a tetrahedron), a piece outside the
// disc's sector and the solid angle beyond it (closed forms: the solid angle
// of a triangle, of a sector of a disc). Caps, wedges and corners all come
// out of this one sum; it holds whether or not the centre lies in its cell.

#include "voro++.hh"

namespace feret {

/**
 * The volume of the sphere of radius `radius` about the particle's centre
 * inside the computed cell `cell` (whose vertices Voro++ keeps relative to
 * that centre), in the cell's units cubed. A sphere that no face's plane cuts
 * (every face at least `radius` from the centre) lies whole in its cell: the
 * result is then 4.0 / 3.0 * pi * (radius * radius * radius), the same double
 * as the ball's volume in the packing fraction phi, so that phi_solid and phi
 * agree bit for bit for such cells. 0 for a radius that is not positive or a
 * cell without faces. The cell is not changed (non-const only because the
 * library's queries are).
 */
double sphere_in_cell(voro::voronoicell_base& cell, double radius);

/** 4.0 / 3.0 * pi * (radius * radius * radius): the ball's volume as phi and sphere_in_cell() compute it. */
double ball_volume(double radius);

}  // namespace feret

#endif
