#ifndef FERET_CORE_HALO_BOUND_HH
#define FERET_CORE_HALO_BOUND_HH

// A bound on the reach of a tilted box's cells from where the particles lie,
// without computing a cell.
//
// A point x of a particle i's radical cell is at least as near i in the
// power distance pow_j(x) = |x - c_j|^2 - r_j^2 as any other particle j; so
// when some particle j has pow_j(x) <= T, |x - c_i|^2 <= T + r_i^2. The box
// is cut into small parallelepipeds (a particle or so each) and each is
// tested at its eight corners against the particles of its own and of the
// parts around it, nearest first, as far as a particle could cover a corner
// (images across the periodic axes): one whose corners all lie
// within power distance T of one particle is covered (|x - c|^2 is convex, so
// its largest value over the parallelepiped is at a corner); one that is
// not is halved along each axis, up to three times. With every point so
// covered (T = (h/2)^2 - r_max^2, h the halo's depth, a little less), each
// cell lies within h/2 of its centre, its reach R + sqrt(R^2 + r_max^2 -
// r^2) is less than h, and every particle within it, within h of the box,
// is held: the certificate holds without a cell computed. Along a bounded
// axis only the box itself is covered (no cell reaches beyond its faces).
//
// That the whole cell lies within h/2 follows from the part of it within
// a little more than h/2 (where the particles that cover it are held),
// by convexity, when the cell holds its own centre: when no particle j
// lies within sqrt(r_j^2 - r_i^2) of it, and its centre is within the box's
// bounded faces. The particles for which that is not sure are unsure: their
// cells are computed and their reach compared with h, as without the bound.

#include <cstddef>
#include <functional>
#include <vector>

#include "feret/tessellation.hh"

namespace feret::detail {

/** What the covering bound finds of a tilted box's cells. */
struct reach_bound {
    /** Every cell but the unsure ones reaches less than the halo's depth. */
    bool holds = false;
    /** The particles (indices k) whose cells are to be computed and checked: their centre may lie outside them. */
    std::vector<std::size_t> unsure;
};

/**
 * The bound for the `count` particles sphere(k) (x, y, z, r, in `domain`'s
 * frame, wrapped into the box along its periodic axes) and a halo of depth
 * `halo`, on `workers` threads. holds false says nothing of the cells (every
 * cell is to be checked).
 */
reach_bound bound_reach(const box& domain, std::size_t count, const std::function<const double*(std::size_t)>& sphere,
                        double halo, int workers);

}  // namespace feret::detail

#endif
