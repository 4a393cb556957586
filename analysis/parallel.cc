#include "analysis/parallel.hh"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

int available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

worker_containers::worker_containers(voro::container_poly& main, voro::pre_container_poly& staging,
                                     const block_grid& grid, int workers,
                                     std::function<void(voro::container_poly&)> prepare)
    : main_(main), staging_(staging), grid_(grid), workers_(workers < 1 ? 1 : workers), prepare_(std::move(prepare)) {
    replicas_.resize(workers_);
}

worker_containers::~worker_containers() = default;

namespace {

// The progress line: particles done of the total, time so far and an
// estimate of the time left, redrawn in place; erased when the work ends.
class progress_line {
public:
    progress_line(const char* label, long long total) : label_(label), total_(total), shown_(false) {}

    void watch(const std::atomic<long long>& done, const std::atomic<int>& running, std::mutex& m,
               std::condition_variable& finished) {
        if (!isatty(STDERR_FILENO)) {
            std::unique_lock<std::mutex> lock(m);
            finished.wait(lock, [&] { return running.load() == 0; });
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(m);
        while (!finished.wait_for(lock, std::chrono::milliseconds(250), [&] { return running.load() == 0; })) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (elapsed < 1.0) continue;
            const long long d = done.load();
            const double left = d > 0 ? elapsed * static_cast<double>(total_ - d) / static_cast<double>(d) : 0.0;
            std::fprintf(stderr, "\r%s: %lld of %lld particles, %.0f s, about %.0f s left\033[K", label_, d, total_,
                         elapsed, left);
            std::fflush(stderr);
            shown_ = true;
        }
        if (shown_) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
    }

private:
    const char* label_;
    long long total_;
    bool shown_;
};

}  // namespace

void worker_containers::for_each_block(const std::function<void(voro::container_poly&, int, int)>& visit,
                                       const char* progress_label, long long particles) {
    std::atomic<int> next_block{0};
    std::atomic<long long> done{0};
    std::atomic<int> running{workers_};
    std::mutex m;
    std::condition_variable finished;
    std::exception_ptr failure;
    std::mutex failure_mutex;

    auto work = [&](int w) {
        try {
            voro::container_poly* con = &main_;
            if (w > 0) {
                if (!replicas_[w]) {
                    replicas_[w].reset(new voro::container_poly(make_tessellation_container(grid_)));
                    staging_.setup(*replicas_[w]);
                    if (prepare_) prepare_(*replicas_[w]);
                }
                con = replicas_[w].get();
            }
            for (int b = next_block++; b < con->nxyz; b = next_block++) {
                visit(*con, b, w);
                done += con->co[b];
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            next_block = main_.nxyz;  // the others stop at their next block
        }
        {
            std::lock_guard<std::mutex> lock(m);
            --running;
        }
        finished.notify_all();
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < workers_; ++w) threads.emplace_back(work, w);
    progress_line(progress_label, particles).watch(done, running, m, finished);
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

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
