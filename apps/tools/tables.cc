/*
 * Reads the particle and orientation tables into vectors, with a summary of how many records came
 * and how the reading ended. Particle bytes are pushed into a particle_file_reader, which parses
 * whole records and holds back a partial one until more arrives. Orientation records go through a
 * bulk reader while they are plain, then through a scanner for the rest. listener_thread passes
 * calls on to another byte_listener, one at a time and in order, through a bounded queue and a
 * second thread where one can be had.
 */
#include "apps/tools/tables.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/record_scan.hh"
#include "core/run.hh"

namespace feret {

particle_file_reader::particle_file_reader(std::vector<point>* centres)
    : in_(number_scanner::fed()), centres_(centres) {}

void particle_file_reader::opened(int open_errno) {
    summary_.opened = open_errno == 0;
    summary_.open_errno = open_errno;
}

void particle_file_reader::feed(const char* data, std::size_t size) {
    if (stopped_) return;
    in_.feed(data, size);
    read_records();
}

void particle_file_reader::finish() {
    if (stopped_) return;
    in_.close();
    read_records();
}

void particle_file_reader::records(const particle_record* records, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (centres_) centres_->push_back(point{records[k].x, records[k].y, records[k].z});
        ++summary_.records;
        // The count has just gone up, so record numbers start at 1 and 0 can mean no mismatch.
        // Only the first is kept: IDs 1, 2, 5, 9 give misnumbered 3 and misnumbered_id 5.
        if (summary_.misnumbered == 0 && static_cast<long long>(records[k].id) != static_cast<long long>(summary_.records)) {
            summary_.misnumbered = summary_.records;
            summary_.misnumbered_id = records[k].id;
        }
    }
}

// Takes the whole records the scanner holds and returns at the first it can't complete. Nothing is
// stored until all five fields are read, so a repeated attempt adds no duplicate.
void particle_file_reader::read_records() {
    int id = 0;
    double xx = 0, yy = 0, zz = 0, rr = 0;
    for (;;) {
        in_.mark();
        const bool at_end = in_.at_end();
        const bool complete = !at_end && in_.read_int(id) && in_.read_double(xx) && in_.read_double(yy) &&
                              in_.read_double(zz) && in_.read_double(rr);
        // Must come before the test of complete: if a piece ends in "0.2", read_double() succeeds
        // though the next piece may carry on with "5". After close() nothing starves, so a last
        // record without a line break still counts.
        if (in_.starved()) {  // the record goes on in bytes not fed yet
            in_.rewind();
            return;
        }
        if (!complete) {
            summary_.reached_end = at_end;
            stopped_ = true;
            return;
        }
        if (centres_) centres_->push_back(point{xx, yy, zz});
        ++summary_.records;
        if (summary_.misnumbered == 0 && static_cast<long long>(id) != static_cast<long long>(summary_.records)) {
            summary_.misnumbered = summary_.records;
            summary_.misnumbered_id = id;
        }
    }
}

read_summary read_particle_table(const std::string& path, std::vector<point>& centres) {
    particle_file_reader reader(&centres);
    int error = 0;
    const int fd = open_for_reading(path, error);
    reader.opened(error);
    if (fd < 0) return reader.summary();
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) reader.read_failed(errno);
        if (got <= 0) break;
        reader.feed(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Needed after a read error too: the scanner may still hold a last record that waits for more
    // bytes.
    reader.finish();
    return reader.summary();
}

namespace {

// Whether the file open at fd is a regular file.
bool regular(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A regular file's plain records, read on the workers; the scanner for the
// rest of it, from the first record that is not plain, if any.
number_scanner read_plain_orientations(int fd, std::vector<point>& directions, read_summary& summary) {
    constexpr long long bytes_per_record = 48;  // for the workers only
    struct stat st {};
    fstat(fd, &st);
    bool clean_end = false;
    const std::string rest = detail::read_plain_records(
        fd, 4, worker_count(static_cast<long long>(st.st_size) / bytes_per_record),
        [&](const particle_record* r, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) {
                point unit{};
                // A direction that unit_direction() refuses still gets its slot, so that position
                // k in directions stays record k counted from 0. bad_length holds the same
                // zero-based positions, unlike misnumbered.
                if (!unit_direction(r[k].x, r[k].y, r[k].z, unit))
                    summary.bad_length.push_back(summary.records);
                directions.push_back(unit);
                ++summary.records;
            }
        },
        clean_end);
    return number_scanner::continuing(fd, rest);
}

}  // namespace

read_summary read_orientation_table(const std::string& path, std::vector<point>& directions) {
    read_summary summary;
    int error = 0;
    const int fd = open_for_reading(path, error);
    summary.opened = fd >= 0;
    summary.open_errno = error;
    if (!summary.opened) return summary;
    number_scanner in = regular(fd) ? read_plain_orientations(fd, directions, summary)
                                    : number_scanner::continuing(fd, std::string());
    int id = 0;
    double xx = 0, yy = 0, zz = 0;
    // reached_end ends up true only when nothing but whitespace was left, and false when a record
    // could not be read. The ID's value is not used: a record's place in the file decides its
    // index.
    while (!(summary.reached_end = in.at_end()) && in.read_int(id) && in.read_double(xx) && in.read_double(yy) &&
           in.read_double(zz)) {
        point unit{};
        if (!unit_direction(xx, yy, zz, unit)) summary.bad_length.push_back(summary.records);
        directions.push_back(unit);
        ++summary.records;
    }
    // A failed read looks like the end of input to the scanner, so this is what tells the two
    // apart.
    summary.read_errno = in.read_errno();
    return summary;
}

// ---- The table reader on a thread of its own.

struct listener_thread::shared {
    // One call on the inner listener: feed (bytes), opened, read_failed or
    // finish.
    struct call {
        enum class kind { feed, opened, read_failed, finish } what;
        std::string bytes;
        int err = 0;
    };
    static constexpr std::size_t queue_limit = 64;
    std::mutex mutex;
    // Its waiters have different conditions (a call to take, room to add one, idle, done), so it
    // is signalled with notify_all: waking just one could pick a waiter that can't go on.
    std::condition_variable changed;
    std::deque<call> queue;
    std::exception_ptr failure;
    bool done = false;  // the thread has taken the finish call, or failed
    bool busy = false;  // the thread is making a call
    std::thread thread;

    void run(byte_listener& inner) {
        for (;;) {
            call c;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return !queue.empty(); });
                c = std::move(queue.front());
                queue.pop_front();
                // Set under the same lock as the pop, or wait_idle() could see an empty queue
                // while the call taken from it had yet to run.
                busy = true;
            }
            changed.notify_all();
            try {
                switch (c.what) {
                    case call::kind::feed: inner.feed(c.bytes.data(), c.bytes.size()); break;
                    case call::kind::opened: inner.opened(c.err); break;
                    case call::kind::read_failed: inner.read_failed(c.err); break;
                    case call::kind::finish: inner.finish(); break;
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                failure = std::current_exception();
                done = true;
                // Together with done this frees a push() blocked on a full queue, which then
                // rethrows. busy stays true here; wait_idle() gets out through done.
                queue.clear();
                changed.notify_all();
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                busy = false;
                if (c.what == call::kind::finish) done = true;
            }
            changed.notify_all();
            if (c.what == call::kind::finish) return;
        }
    }

    // Waits until every call queued is made; rethrows the thread's failure.
    void wait_idle() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return (queue.empty() && !busy) || done; });
        if (failure) std::rethrow_exception(failure);
    }

    // Queues a call unless the thread has stopped; rethrows its failure.
    void push(call c) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return queue.size() < queue_limit || done; });
        if (failure) std::rethrow_exception(failure);
        if (done) return;
        queue.push_back(std::move(c));
        lock.unlock();
        changed.notify_all();
    }
};

listener_thread::listener_thread(byte_listener& inner) : inner_(inner) {
    // With shared_ left null, calls go straight to inner_ on the caller's thread; the same happens
    // when the thread cannot be started.
    if (available_cpus() < 2) return;
    auto s = std::make_unique<shared>();
    try {
        s->thread = std::thread([p = s.get(), &inner] { p->run(inner); });
    } catch (const std::system_error&) {
        return;
    }
    shared_ = std::move(s);
}

listener_thread::~listener_thread() {
    if (!shared_) return;
    {
        // Whatever is still queued is dropped: the reading ended early.
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (!shared_->done) {
            shared_->queue.clear();
            // The finish call makes run() return; without it join() would wait forever. inner_
            // therefore gets finish() even when reading ended early, so it must outlive this
            // object.
            shared_->queue.push_back({shared::call::kind::finish, {}, 0});
        }
    }
    shared_->changed.notify_all();
    shared_->thread.join();
}

void listener_thread::opened(int open_errno) {
    if (!shared_) return inner_.opened(open_errno);
    shared_->push({shared::call::kind::opened, {}, open_errno});
}

void listener_thread::feed(const char* data, std::size_t size) {
    if (!shared_) return inner_.feed(data, size);
    shared_->push({shared::call::kind::feed, std::string(data, size), 0});
}

void listener_thread::read_failed(int err) {
    if (!shared_) return inner_.read_failed(err);
    shared_->push({shared::call::kind::read_failed, {}, err});
}

void listener_thread::records(const particle_record* records, std::size_t count) {
    // The inner call below runs on the caller's thread, so the queue must first be empty and the
    // thread idle: this keeps the records behind bytes queued earlier and two threads out of
    // inner_.
    if (shared_) shared_->wait_idle();
    inner_.records(records, count);
}

void listener_thread::finish() {
    if (!shared_) return inner_.finish();
    shared_->push({shared::call::kind::finish, {}, 0});
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // push() returns once the call is queued, so wait until it has been made; only then are the
    // inner listener's results complete.
    shared_->changed.wait(lock, [this] { return shared_->done; });
    if (shared_->failure) std::rethrow_exception(shared_->failure);
}

}  // namespace feret
