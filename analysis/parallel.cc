/*
 * Spreads work over threads in two ways: visits to the blocks of Voro++ containers, and plain
 * numbered chunks. Both draw the next index from a shared atomic counter, use the calling thread
 * as one of the workers, and join the other threads before returning. An exception in a worker is
 * stored, makes the others stop early, and is rethrown on the calling thread. Replica containers
 * are built by the thread that first needs them and kept for later passes.
 */
#include "analysis/parallel.hh"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

int available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A pid of 0 asks about the calling thread. If the call fails, one CPU is assumed, so callers
    // can rely on a result of at least 1.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

int worker_count(long long particles) {
    constexpr long long particles_per_worker = 2000;
    // The division rounds down: 9,999 particles give at most 4 workers, and fewer than 2,000 give
    // 0, which the maximum lifts to 1.
    const long long useful = std::max(1LL, particles / particles_per_worker);
    return static_cast<int>(std::min<long long>(available_cpus(), useful));
}

worker_containers::worker_containers(voro::container_poly& main, voro::pre_container_poly& staging,
                                     const block_grid& grid, int workers,
                                     std::function<void(voro::container_poly&)> prepare)
    : main_(main), staging_(staging), grid_(grid), workers_(workers < 1 ? 1 : workers), prepare_(std::move(prepare)) {
    // Sized once, before threads start, so each worker fills its own slot without a lock. Slot 0
    // stays null, because worker 0 uses main_.
    replicas_.resize(workers_);
}

worker_containers::~worker_containers() = default;

namespace {

// The progress line: particles done of the total, time so far and an
// estimate of the time left, redrawn in place at most four times a second
// once the work has lasted a second, and erased when it ends. Shown only
// when standard error is a terminal.
class progress_line {
public:
    // The label pointer is kept, not copied, so the text must outlive this object. last_ can be
    // set from start_ because start_ is declared first.
    progress_line(const char* label, long long total)
        : label_(label), total_(total), enabled_(isatty(STDERR_FILENO) == 1),
          start_(std::chrono::steady_clock::now()), last_(start_) {}
    ~progress_line() {
        if (shown_) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
    }
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // Called from worker 0 alone, so last_ and shown_ need no lock.
    void update(long long done) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(250)) return;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        if (elapsed < 1.0) return;
        last_ = now;
        // Assumes a constant rate: 3,000 of 12,000 particles after 2 s leave 2 * 9,000 / 3,000 = 6
        // s. With nothing done yet the estimate is 0, which avoids dividing by zero.
        const double left = done > 0 ? elapsed * static_cast<double>(total_ - done) / static_cast<double>(done) : 0.0;
        std::fprintf(stderr, "\r%s: %lld of %lld particles, %.0f s, about %.0f s left\033[K", label_, done, total_,
                     elapsed, left);
        std::fflush(stderr);
        shown_ = true;
    }

private:
    const char* label_;
    long long total_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace

// With several workers, visit runs concurrently, so it may write only to data that belongs to its
// worker or to the particles of its block. After an exception some blocks stay unvisited.
void worker_containers::for_each_block(const std::function<void(voro::container_poly&, int, int)>& visit,
                                       const char* progress_label, long long particles) {
    std::atomic<int> next_block{0};
    std::atomic<long long> done{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    progress_line progress(progress_label, particles);

    // Worker 0 runs on the calling thread, with the main container, and
    // keeps the progress line.
    auto work = [&](int w) {
        try {
            voro::container_poly* con = &main_;
            if (w > 0) {
                if (!replicas_[w]) {
                    // Built in place from the returned value, since containers cannot be copied.
                    // Later calls find the slot filled and skip both the setup and prepare_.
                    replicas_[w].reset(new voro::container_poly(make_tessellation_container(grid_)));
                    staging_.setup(*replicas_[w]);
                    if (prepare_) prepare_(*replicas_[w]);
                }
                con = replicas_[w].get();
            }
            // The atomic increment hands each block to one worker, and a worker with cheap blocks
            // simply takes more of them. Overshooting the end is harmless, as the loop test
            // rejects the index.
            for (int b = next_block++; b < con->nxyz; b = next_block++) {
                visit(*con, b, w);
                // Counts stored particles, including those whose cell is empty, over all workers.
                done += con->co[b];
                if (w == 0) progress.update(done.load());
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            next_block = main_.nxyz;  // the others stop at their next block
        }
    };

    std::vector<std::thread> threads;
    for (int w = 1; w < workers_; ++w) threads.emplace_back(work, w);
    // Exceptions are caught inside work, so control reaches the joins below. They must run before
    // this frame ends, because the threads hold references to its locals.
    work(0);
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

// Chunks may finish in any order and run at the same time, so job must not depend on earlier
// chunks. With workers at 1 or less, everything runs on the calling thread. An exception moves the
// counter to the end, and chunks already started still run to completion.
void parallel_chunks(int workers, long long chunks, const std::function<void(long long)>& job) {
    std::atomic<long long> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&] {
        try {
            for (long long c = next++; c < chunks; c = next++) job(c);
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            next = chunks;
        }
    };
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}
