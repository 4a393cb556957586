#ifndef FERET_DISTRIBUTED_RANK_STATE_HH
#define FERET_DISTRIBUTED_RANK_STATE_HH

// What the parts of a distributed run share on a rank (private to
// src/distributed): the rank and the run's size, the frame's statistics,
// and the steps whose faults every rank agrees on.

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

#include <time.h>

#include "distributed/collective.hh"
#include "distributed/distributed.hh"

namespace feret::distributed {

struct mpi_state {
    bool checked = false;
    bool on = false;
    int rank = 0;
    int size = 1;
};

/** This process's place in the run, set once MPI is started (active()). */
mpi_state& state();

/** The rank that reads alone, shares out and sums. */
constexpr int root = 0;

/** What the frame being measured took on this rank (reset by measure_spread). */
frame_statistics& statistics();

// The first fault of a check on this rank, by its key (the row or the
// position one process meets it at): settle() throws on every rank the one
// with the lowest key over all ranks. Collective: settle().
struct first_fault {
    bool found = false;
    long long key = 0;
    std::string text;
    // Keeps the fault at `at` when it comes before the one kept; its text is made only then.
    template <class text_maker>
    void offer(long long at, const text_maker& make_text) {
        if (found && at >= key) return;
        found = true;
        key = at;
        text = make_text();
    }
    void settle() const { settle_first(found, key, text); }
};

// The first of rank q's rows when `rows` rows are shared out among the ranks (share_start).
inline std::size_t first_row_of(std::size_t rows, int q) {
    return static_cast<std::size_t>(share_start(static_cast<long long>(rows), q, state().size));
}

inline double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Runs a step of the computation on every rank, its CPU time counted; a
// fault on any rank is thrown on every rank, the lowest rank's.
template <class step_type>
void step(const step_type& step_body) {
    std::string fault;
    const double start = cpu_seconds();
    try {
        step_body();
        statistics().compute_seconds += cpu_seconds() - start;
    } catch (const std::bad_alloc&) {
        fault = "out of memory";
    } catch (const std::exception& e) {
        fault = e.what();
    }
    settle_first(!fault.empty(), 0, fault);
}

}  // namespace feret::distributed

#endif
