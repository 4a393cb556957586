#ifndef FERET_ANALYSIS_DISTRIBUTED_HH
#define FERET_ANALYSIS_DISTRIBUTED_HH

// Distributed runs: `mpirun -np P feret ...` measures every frame on P
// processes (ranks) and writes the same bytes as one process does.
//
// Rank 0 runs the command as usual: it reads the input, checks each frame
// and writes the results. For each frame it hands the ranks the frame's
// layout (box, block grid, largest radius) and the owner of every block;
// each rank then holds the particles of the blocks it owns plus a halo of
// blocks around them, computes the cells of its own particles, and sends
// its rows back to rank 0, which writes them in ID order. How a rank's
// cells come out bit for bit as in one process, and how much of the whole
// frame a rank keeps, is told at the top of distributed.cc.
//
// Without FERET_MPI, or when the process was not started by mpirun, the
// run is one process and nothing here is used.

#include <functional>
#include <string>
#include <vector>

#include "analysis/measure.hh"
#include "analysis/point.hh"

namespace feret::distributed {

/**
 * Whether this process is one of two or more ranks of an MPI run. The
 * first call starts MPI when the process was launched by mpirun (its
 * environment says so); a process started otherwise never touches MPI.
 */
bool active();

/** This process's rank (0 when not active). */
int rank();

/** Number of ranks (1 when not active). */
int ranks();

/**
 * Ranks other than 0: takes part in every frame rank 0 measures until rank
 * 0 releases the run, then ends MPI. Returns the exit status rank 0 gave.
 */
int serve();

/** Rank 0: ends the others' serve() with exit status `status` and ends MPI. */
void release(int status);

/**
 * Rank 0, with every other rank in serve(): measure(particles, directions,
 * options) computed by all ranks together, with the same numbers, bit for
 * bit, and the same checks and faults (row_error, argument_error,
 * check_failure) as one process. A fault on any rank ends the frame on
 * every rank; rank 0 throws it.
 */
measurements measure(const particle_view& particles, const std::vector<point>& directions,
                     const measure_options& options);

/**
 * Collective: runs body() on every rank, and when it throws on any of them,
 * throws on every rank the fault of the lowest rank at fault: an
 * input_error as an input_error with the same file, line and message,
 * anything else as std::runtime_error with its message ("out of memory"
 * for std::bad_alloc). Ranks that hand out contiguous shares of a file in
 * rank order thus agree on its first fault. Without MPI: body().
 */
void together(const std::function<void()>& body);

/** What the last frame measured by measure() took, for the run's statistics on this rank. */
struct frame_statistics {
    long long owned = 0;   ///< particles whose cells the rank computed
    long long held = 0;    ///< particles the rank held at the end (its own and its halo's)
    int rounds = 0;        ///< times the halo grew before every cell was final
    double bytes_in = 0;   ///< particle bytes the rank received
    double compute_seconds = 0;  ///< CPU seconds (every thread) in building, certifying and measuring, not waiting
};

/** This rank's statistics of the last frame. */
const frame_statistics& last_frame();

/**
 * The blocks of a grid nx x ny x nz owned by `parts` ranks, by recursive
 * bisection: the longest side of a region (in blocks) is cut where the
 * particles on either side are closest to the ranks' share. counts: the
 * particles of each block (x fastest). Returns the owner of each block.
 */
std::vector<int> bisect_blocks(const std::vector<unsigned>& counts, const int grid[3], int parts);

}  // namespace feret::distributed

#endif
