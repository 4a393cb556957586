#ifndef FERET_ANALYSIS_PARALLEL_HH
#define FERET_ANALYSIS_PARALLEL_HH

// Running the per-cell work on every core the process may use.
//
// A Voro++ 0.4.6 container keeps per-call state in compute_cell (its
// compute object and the radius bookkeeping), so it cannot compute two cells
// at once. Each worker gets a container of its own, with the same box and
// block grid, filled by the staging container's setup: every particle lands
// in the same block and slot, and every cell comes out bit for bit the same.
// Containers have no usable copy constructor; they are built, never copied.

#include <functional>
#include <memory>
#include <vector>

#include "analysis/setup.hh"

/** Number of CPUs in the process's affinity mask (at least 1), so that taskset and batch schedulers limit it. */
int available_cpus();

/**
 * Workers for a run over `particles` particles: one per available CPU, but
 * no more than one per 2,000 particles, since each extra worker first builds
 * a container of its own.
 */
int worker_count(long long particles);

/** Containers for `workers` threads: `main` itself for the first, fresh replicas for the others. */
class worker_containers {
public:
    /**
     * `prepare` is applied to each replica after it is filled (to add the
     * walls that `main` has); replicas are built on the workers' own threads.
     */
    worker_containers(voro::container_poly& main, voro::pre_container_poly& staging, const block_grid& grid,
                      int workers, std::function<void(voro::container_poly&)> prepare);
    ~worker_containers();
    worker_containers(const worker_containers&) = delete;
    worker_containers& operator=(const worker_containers&) = delete;

    int workers() const { return workers_; }

    /**
     * Calls visit(container, block, worker) once for every block of the grid,
     * blocks handed out to the workers through a shared counter; returns
     * when all are done. `progress_label` names the program on the progress
     * line that a run longer than a second shows when standard error is a
     * terminal; `particles` is the total it counts towards.
     */
    void for_each_block(const std::function<void(voro::container_poly&, int, int)>& visit, const char* progress_label,
                        long long particles);

private:
    voro::container_poly& main_;
    voro::pre_container_poly& staging_;
    block_grid grid_;
    int workers_;
    std::function<void(voro::container_poly&)> prepare_;
    std::vector<std::unique_ptr<voro::container_poly>> replicas_;
};

/** Runs job(chunk) for chunk = 0..chunks-1 on `workers` threads (the calling one included). */
void parallel_chunks(int workers, long long chunks, const std::function<void(long long)>& job);

#endif
