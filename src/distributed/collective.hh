#ifndef FERET_DISTRIBUTED_COLLECTIVE_HH
#define FERET_DISTRIBUTED_COLLECTIVE_HH

// MPI's collectives as the distributed run uses them, wrapped once: one
// function a concept, all on MPI_COMM_WORLD, with rank 0 the root. Every
// rank calls each one, in the same order. In a run of one process (not
// under mpirun) each gives that process's own values, and touches no MPI.
//
// Faults are agreed on here too: a fault on some ranks is thrown on every
// rank alike, so that all ranks leave a step together and report the same
// first fault.

#include <functional>
#include <string>
#include <vector>

#include <mpi.h>

namespace feret::distributed {

// ---- Values.

/** Rank 0's `count` words to every rank. */
void broadcast(long long* words, int count);

/**
 * Rank 0's `count` words to every rank, the others waiting without spinning
 * on a CPU (rank 0 may read for long before the next frame). Nonblocking
 * broadcasts match only nonblocking ones: rank 0 sends its words with this
 * too.
 */
void decide(int* words, int count);

/** Every rank's `mine` (the same number of values on each), rank after rank. */
std::vector<long long> all_gather(const std::vector<long long>& mine);

/**
 * Collective: every rank's `mine` handed to take(rank, values) on rank 0,
 * rank after rank (rank 0's own first), one rank's values held at a time;
 * nothing is taken on the other ranks. At most INT_MAX values a rank.
 */
void gather_in_turn(const std::vector<double>& mine,
                    const std::function<void(int rank, const std::vector<double>& values)>& take);

/** Every rank's `mine` (any number of values on each), joined rank after rank. */
std::vector<long long> all_gather_joined(const std::vector<long long>& mine);

/** Every rank's `mine` (any number of values on each), joined rank after rank on rank 0; empty elsewhere. */
std::vector<double> gather_joined(const std::vector<double>& mine);

/** The largest of the ranks' values. */
long long largest(long long mine);

/** The sum of the ranks' values. */
long long sum_over_ranks(long long value);

/** The sum of `n` over the ranks before this one (0 on rank 0). */
long long before_this_rank(long long n);

/** Whether `mine` holds on any rank. */
bool any_rank(bool mine);

/**
 * Waits for `request` without spinning on a CPU: a rank may wait long (for
 * rank 0's reading, or its writing of the ranks before it) on cores the
 * others use. Not itself collective.
 */
void patient_wait(MPI_Request& request);

// ---- Faults.

/**
 * Runs body() on every rank, and when it throws on any of them, throws on
 * every rank the fault of the lowest rank at fault: an input_error as an
 * input_error with the same file, line and message, anything else as
 * std::runtime_error with its message ("out of memory" for std::bad_alloc).
 * Ranks that hand out contiguous shares of a file in rank order thus agree
 * on its first fault. In a run of one process: body().
 */
void together(const std::function<void()>& body);

/**
 * A fault found on some ranks, each with a key: the one with the lowest key
 * (then the lowest rank) is thrown on every rank as std::runtime_error(text).
 * Returns when no rank found one.
 */
void settle_first(bool found, long long key, const std::string& text);

}  // namespace feret::distributed

#endif
