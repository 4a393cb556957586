#ifndef FERET_RUN_HH
#define FERET_RUN_HH

// Running work on every core the process may use, and the progress line.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace feret {

/** Number of CPUs in the process's affinity mask (at least 1), so that taskset and batch schedulers limit it. */
int available_cpus();

/**
 * Workers for a run over `particles` particles: `requested` if positive, else
 * one per available CPU; in either case no more than one per
 * particles_per_worker particles, and at least 1.
 */
int worker_count(long long particles, int requested = 0);

/**
 * Starts work(w) on a thread of its own for w = 1..workers-1, as far as the
 * system lets it: a thread that cannot be started (no memory, a process
 * limit) is left out, since the calling thread (worker 0) and the others
 * take whatever work is left.
 */
template <class function>
void start_workers(std::vector<std::thread>& threads, int workers, const function& work) {
    for (int w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work, w);
        } catch (const std::system_error&) {
            break;
        }
    }
}

/**
 * A job run on a thread of its own (or at once, on the calling thread, when
 * there is no second CPU or no thread to be had, or when asked), for its
 * result to be taken later: reading a second input while the first is read.
 * The thread owns the job and its result; a background dropped before its
 * result is taken lets the thread go on alone (it may wait on a pipe nobody
 * writes) and end with the process.
 */
template <class T>
class background {
public:
    background(std::function<T()> job, bool on_a_thread) : state_(std::make_shared<state>()) {
        state_->job = std::move(job);
        if (on_a_thread && available_cpus() > 1) {
            try {
                thread_ = std::thread([s = state_] { s->run(); });
                return;
            } catch (const std::system_error&) {
            }
        }
        state_->run();
    }
    ~background() {
        if (thread_.joinable()) thread_.detach();
    }
    background(const background&) = delete;
    background& operator=(const background&) = delete;

    /** Waits for the job; its result, or what it threw. */
    T& get() {
        if (thread_.joinable()) thread_.join();
        if (state_->failure) std::rethrow_exception(state_->failure);
        return state_->value;
    }
    /** Waits for the job; whether it threw. */
    bool failed() {
        if (thread_.joinable()) thread_.join();
        return state_->failure != nullptr;
    }

private:
    struct state {
        std::function<T()> job;
        T value{};
        std::exception_ptr failure;
        void run() {
            try {
                value = job();
            } catch (...) {
                failure = std::current_exception();
            }
        }
    };
    std::shared_ptr<state> state_;
    std::thread thread_;
};

/** Runs job(chunk, worker) for chunk = 0..chunks-1 on `workers` threads, the calling one being worker 0; rethrows the first exception. */
void parallel_chunks(int workers, long long chunks, const std::function<void(long long, int)>& job);

/**
 * parallel_chunks, with the calling thread (worker 0) first running lead()
 * while the other workers start on the chunks, then joining them: a serial
 * task of its own overlaps the parallel work. A lead that throws stops the
 * chunks as a job that throws does.
 */
void parallel_chunks(int workers, long long chunks, const std::function<void(long long, int)>& job,
                     const std::function<void()>& lead);

/** Runs job(chunk, worker) for chunk = 0..chunks-1 on some workers and returns when every chunk is done. */
using chunk_runner = std::function<void(long long chunks, const std::function<void(long long, int)>& job)>;  // as on_workers_function

/**
 * Where chunks of work run: on `count` threads of their own
 * (parallel_chunks), or through `run` on workers already busy with other
 * work (the cells of a window), worker numbers below `count` either way.
 */
struct chunk_workers {
    chunk_workers(int workers) : count(workers < 1 ? 1 : workers) {}  // NOLINT(google-explicit-constructor)
    chunk_workers(int workers, chunk_runner on) : count(workers < 1 ? 1 : workers), run(std::move(on)) {}
    void operator()(long long chunks, const std::function<void(long long, int)>& job) const {
        if (run) run(chunks, job);
        else parallel_chunks(count, chunks, job);
    }
    int count;
    chunk_runner run;
};

/**
 * The progress line on standard error: particles done of the total, time so
 * far and an estimate of the time left, redrawn in place at most four times
 * a second once the work has lasted a second, erased when destroyed. Shown
 * only when standard error is a terminal; update() is for one thread only.
 */
class progress_line {
public:
    progress_line(const char* label, long long total);
    ~progress_line();
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    void update(long long done);

private:
    const char* label_;
    long long total_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

/**
 * The wall and CPU time of a run's phases, printed on standard error when
 * the clock is destroyed, one line a phase ("PROGRAM: phase NAME: W s wall,
 * C s CPU, C/W cores"), when the environment sets FERET_PHASE_TIMES; else
 * it does nothing. The CPU time is the whole process's, so a phase whose
 * cores figure is near 1 ran on one thread: the serial remainder. Phases
 * of one name add up over the frames of a run, in the order first met.
 */
class phase_clock {
public:
    /** A clock that keeps time when `wanted` and the environment asks for it. */
    explicit phase_clock(const char* program, bool wanted = true);
    ~phase_clock();
    phase_clock(const phase_clock&) = delete;
    phase_clock& operator=(const phase_clock&) = delete;

    bool enabled() const { return enabled_; }
    /** Ends the phase running since the last mark (or the clock's start) and names it. */
    void mark(const char* name);
    /**
     * Wall seconds the calling thread spent on `name` inside the phase
     * running now (the thread that writes rows while the others compute
     * cells), shown apart after it; for one thread only.
     */
    void add_inside(const char* name, double seconds);

private:
    struct phase {
        const char* name;
        double wall = 0, cpu = 0;
        bool inside = false;
        const char* within = nullptr;  // of an inside phase: the phase it was inside
    };
    phase& find(const char* name, bool inside);

    const char* program_;
    bool enabled_;
    std::chrono::steady_clock::time_point wall_;
    double cpu_ = 0;
    std::vector<phase> phases_;
};

/** Measures the wall time of a scope for phase_clock::add_inside (when the clock is enabled). */
class inside_phase {
public:
    inside_phase(phase_clock& clock, const char* name)
        : clock_(clock), name_(name), start_(clock.enabled() ? std::chrono::steady_clock::now()
                                                              : std::chrono::steady_clock::time_point()) {}
    ~inside_phase() {
        if (clock_.enabled())
            clock_.add_inside(name_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
    inside_phase(const inside_phase&) = delete;
    inside_phase& operator=(const inside_phase&) = delete;

private:
    phase_clock& clock_;
    const char* name_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace feret

#endif
