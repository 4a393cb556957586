/*
 * Picks how many threads a run gets, shares numbered chunks of work among them, and reports
 * progress and phase times on standard error. Workers draw chunks from one atomic counter, so a
 * slow chunk holds up only the thread that has it, and the calling thread works as worker 0 before
 * it joins the rest. The progress line and the phase clock keep unguarded state and are driven
 * from one thread. Each mark charges the time since the previous mark to the phase it names, and
 * the destructor prints the totals.
 */
#include "core/run.hh"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "feret/config.hh"

namespace feret {

int available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

int worker_count(long long particles, int requested) {
    // The division rounds down, so a run smaller than particles_per_worker yields 0 and is lifted
    // to one worker.
    const long long useful = std::max(1LL, particles / particles_per_worker);
    const long long wanted = requested > 0 ? requested : available_cpus();
    return static_cast<int>(std::max(1LL, std::min(wanted, useful)));
}

void parallel_chunks(int workers, long long chunks, const std::function<void(long long, int)>& job) {
    parallel_chunks(workers, chunks, job, nullptr);
}

void parallel_chunks(int workers, long long chunks, const std::function<void(long long, int)>& job,
                     const std::function<void()>& lead) {
    std::atomic<long long> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&](int w) {
        try {
            if (w == 0 && lead) lead();
            for (long long c = next++; c < chunks; c = next++) job(c, w);
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            // Chunks already running finish; each later next++ returns at least `chunks`, which
            // ends that worker's loop.
            next = chunks;  // the others stop at their next chunk
        }
    };
    std::vector<std::thread> threads;
    start_workers(threads, workers, work);
    // work catches whatever a job or lead throws, so the joins below are reached; destroying a
    // thread still joinable would end the program.
    work(0);
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

progress_line::progress_line(const char* label, long long total)
    : label_(label), total_(total), enabled_(label != nullptr && isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()), last_(start_) {}

progress_line::~progress_line() {
    if (shown_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

void progress_line::update(long long done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Leaves last_ alone, so the first call after a full second draws at once.
    if (elapsed < 1.0) return;
    last_ = now;
    // With 300 of 1200 done in 2 s, 2 * 900 / 300 gives 6 s left.
    const double left = done > 0 ? elapsed * static_cast<double>(total_ - done) / static_cast<double>(done) : 0.0;
    std::fprintf(stderr, "\r%s: %lld of %lld particles, %.0f s, about %.0f s left\033[K", label_, done, total_,
                 elapsed, left);
    std::fflush(stderr);
    shown_ = true;
}

namespace {

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

phase_clock::phase_clock(const char* program, bool wanted)
    : program_(program), enabled_(wanted && std::getenv(phase_times_variable) != nullptr),
      wall_(std::chrono::steady_clock::now()), cpu_(enabled_ ? process_cpu_seconds() : 0) {}

phase_clock::~phase_clock() {
    if (!enabled_) return;
    double wall = 0, cpu = 0;
    for (const phase& p : phases_) {
        // Inside entries are printed under their phase and kept out of the totals, since their
        // wall time is already part of it.
        if (p.inside) continue;
        std::fprintf(stderr, "%s: phase %s: %.3f s wall, %.3f s CPU, %.2f cores\n", program_, p.name, p.wall, p.cpu,
                     p.wall > 0 ? p.cpu / p.wall : 0.0);
        wall += p.wall;
        cpu += p.cpu;
        for (const phase& q : phases_)
            if (q.inside && q.within && std::strcmp(q.within, p.name) == 0)
                std::fprintf(stderr, "%s: phase %s: of it, %s on one thread: %.3f s wall\n", program_, p.name, q.name,
                             q.wall);
    }
    std::fprintf(stderr, "%s: phase all: %.3f s wall, %.3f s CPU, %.2f cores\n", program_, wall, cpu,
                 wall > 0 ? cpu / wall : 0.0);
}

// The reference points into phases_ and holds only until the next push_back. Names are compared by
// content but stored as pointers, so the strings must outlive the clock.
phase_clock::phase& phase_clock::find(const char* name, bool inside) {
    for (phase& p : phases_)
        if (p.inside == inside && std::strcmp(p.name, name) == 0) return p;
    phases_.push_back(phase{name, 0, 0, inside});
    return phases_.back();
}

void phase_clock::mark(const char* name) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    const double cpu = process_cpu_seconds();
    phase& p = find(name, false);
    // Inside time is recorded before its phase has a name, so entries still without one are tied
    // to the phase ending here.
    for (phase& q : phases_)
        if (q.inside && !q.within) q.within = p.name;
    p.wall += std::chrono::duration<double>(now - wall_).count();
    p.cpu += cpu - cpu_;
    wall_ = now;
    cpu_ = cpu;
}

void phase_clock::add_inside(const char* name, double seconds) {
    if (enabled_) find(name, true).wall += seconds;
}

}  // namespace feret
