/*
 * Assigns each block of the grid to a rank by cutting boxes of blocks in two until a box has one
 * rank left or cannot be cut. bisect_blocks starts the recursion with the whole grid and all
 * ranks. Each call writes owners only inside its own box, so both halves can share one owner
 * vector. The result depends on the arguments alone: ranks passing the same counts get the same
 * owners without exchanging them.
 */
#include "distributed/distributed.hh"

// The blocks' owners: recursive bisection of the block grid by particle counts.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace feret::distributed {

namespace {

// Particles of the blocks [lo, hi) of the grid owned by ranks [first, first + parts).
void bisect(const std::vector<unsigned>& counts, const int grid[3], const int lo[3], const int hi[3], int first,
            int parts, std::vector<int>& owner) {
    const auto index = [&](int i, int j, int k) {
        return static_cast<std::size_t>(i) + static_cast<std::size_t>(grid[0]) * (j + static_cast<std::size_t>(grid[1]) * k);
    };
    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
    // The longest side is below two blocks only when the box is a single block or empty; ranks
    // after `first` then get nothing from it.
    if (parts == 1 || hi[axis] - lo[axis] < 2) {
        for (int k = lo[2]; k < hi[2]; ++k)
            for (int j = lo[1]; j < hi[1]; ++j)
                for (int i = lo[0]; i < hi[0]; ++i) owner[index(i, j, k)] = first;
        return;
    }
    std::vector<double> slab(static_cast<std::size_t>(hi[axis] - lo[axis]), 0.0);
    for (int k = lo[2]; k < hi[2]; ++k)
        for (int j = lo[1]; j < hi[1]; ++j)
            for (int i = lo[0]; i < hi[0]; ++i) {
                const int at[3] = {i, j, k};
                slab[static_cast<std::size_t>(at[axis] - lo[axis])] += counts[index(i, j, k)];
            }
    const int left_parts = parts / 2;
    double total = 0;
    for (double s : slab) total += s;
    const double target = total * left_parts / parts;
    // The cut after slab c - 1 whose left side comes closest to the target.
    int cut = 1;
    // Slabs 4, 1, 1, 4 for two ranks: the target is 5, the left sums are 4, 5, 6, so cut becomes
    // 2. Stopping before the last slab leaves both sides at least one slab.
    double below = slab[0], best = std::fabs(below - target);
    for (int c = 2; c < hi[axis] - lo[axis]; ++c) {
        below += slab[static_cast<std::size_t>(c - 1)];
        if (std::fabs(below - target) < best) {
            best = std::fabs(below - target);
            cut = c;
        }
    }
    int left_hi[3] = {hi[0], hi[1], hi[2]}, right_lo[3] = {lo[0], lo[1], lo[2]};
    left_hi[axis] = lo[axis] + cut;
    right_lo[axis] = lo[axis] + cut;
    bisect(counts, grid, lo, left_hi, first, left_parts, owner);
    bisect(counts, grid, right_lo, hi, first + left_parts, parts - left_parts, owner);
}

}  // namespace

std::vector<int> bisect_blocks(const std::vector<unsigned>& counts, const int grid[3], int parts) {
    std::vector<int> owner(counts.size(), 0);
    const int lo[3] = {0, 0, 0};
    bisect(counts, grid, lo, grid, 0, std::max(parts, 1), owner);
    return owner;
}

}  // namespace feret::distributed
