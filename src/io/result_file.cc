#include "feret/result_file.hh"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

namespace feret {

namespace {

constexpr std::size_t buffer_limit = 1 << 20;

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The longest ending a stem gets: ".<n>.tmp" or ".<n>.old", n < 100.
constexpr std::size_t longest_ending = 7;

// "<dir>/.<name><kind>.<pid>": the start of the names of a target's
// temporary file (kind ".unfinished", so that one left behind by a killed
// run says what it is) and of its earlier version's link (kind ""). A name
// too long for the whole to fit in NAME_MAX is cut short; the pid and the
// counter after it keep the file apart from others.
std::string stem_of(const std::string& target, const std::string& kind = {}) {
    const std::string pid = kind + "." + std::to_string(getpid());
    std::string name = file_name_of(target);
    const std::size_t room = NAME_MAX - 1 - pid.size() - longest_ending;
    if (name.size() > room) name.resize(room);
    return directory_of(target) + "/." + name + pid;
}

std::string cannot_write(const std::string& target, int err) {
    return "cannot write " + target + ": " + std::strerror(err);
}

// What the signal handlers must undo, one entry per live staged_file. The
// entries are filled before the files they name exist, in static storage, so
// that the handler only reads them and calls unlink and rename.
//
// Every change to the registry, together with the system call it records,
// happens under registry_lock with the cleanup signals blocked in the
// changing thread, so a handler (on whichever thread the signal lands) sees
// each entry either before or after a change, never in the middle. The
// handler takes the lock and never gives it back: a thread that wants to
// create, rename or remove a file after that waits until the process ends.
// The entries come in chunks, the first static, the others made as more
// files are live at once and kept to the end of the process (only ever
// added to, under the lock, so that the handler may walk them).
constexpr int chunk_size = 16;
constexpr std::size_t path_capacity = 4096;

enum class slot_stage {
    unused,
    staged,    // `temporary` and `earlier`, where set, are files to remove
    replaced,  // `target` holds the new table: put `earlier` back, or remove `target` if there was none
};

struct registry_slot {
    slot_stage stage;
    char target[path_capacity];
    char temporary[path_capacity];
    char earlier[path_capacity];
};

struct registry_chunk {
    registry_slot slots[chunk_size];
    registry_chunk* next;
};

registry_chunk registry{};
int registry_slots = chunk_size;  // in every chunk together
std::atomic_flag registry_lock = ATOMIC_FLAG_INIT;

registry_slot& slot_at(int index) {
    registry_chunk* c = &registry;
    for (int k = index / chunk_size; k > 0; --k) c = c->next;
    return c->slots[index % chunk_size];
}
// Set by keep_commits_undoable: commits keep what they replaced until settle_commits().
std::atomic<bool> commits_undoable{false};

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t cleanup_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals) sigaddset(&set, sig);
    return set;
}

}  // namespace

// Holds registry_lock, with the cleanup signals blocked in this thread so
// that the handler never waits for a lock its own thread holds.
cleanup_deferred::cleanup_deferred() {
    const sigset_t block = cleanup_signal_set();
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    while (registry_lock.test_and_set(std::memory_order_acquire)) sched_yield();
}

cleanup_deferred::~cleanup_deferred() {
    registry_lock.clear(std::memory_order_release);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

namespace {

using registry_guard = cleanup_deferred;

// Copies `path` into a registry field; false if it does not fit.
bool record_path(char (&field)[path_capacity], const std::string& path) {
    if (path.size() >= path_capacity) return false;
    std::memcpy(field, path.c_str(), path.size() + 1);
    return true;
}

extern "C" void clean_up_and_reraise(int sig) {
    // The holder of the lock is inside one short system call (or making a
    // chunk, or in a short library call under cleanup_deferred).
    while (registry_lock.test_and_set(std::memory_order_acquire)) {
    }
    for (const registry_chunk* c = &registry; c; c = c->next) {
        for (const registry_slot& s : c->slots) {
            if (s.stage == slot_stage::staged) {
                if (s.temporary[0]) unlink(s.temporary);
                if (s.earlier[0]) unlink(s.earlier);
            } else if (s.stage == slot_stage::replaced) {
                if (s.earlier[0]) rename(s.earlier, s.target);
                else unlink(s.target);
            }
        }
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(sig, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the default action of every cleanup signal ends the process
}

// Exclusive flocks on the directories of a set of files, released (by
// closing) at scope exit. Each directory is locked once however it is named,
// and directories are locked in (device, inode) order, so that two commits
// spanning the same directories cannot wait for each other.
class directory_locks {
public:
    ~directory_locks() {
        for (const locked& d : dirs_) ::close(d.fd);
    }
    // Locks the directory of every path, waiting for other holders. Returns
    // 0, or an errno value with `culprit` set to the index of a path whose
    // directory could not be locked.
    int lock(const std::vector<std::string>& paths, std::size_t& culprit) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            culprit = i;
            const int fd = ::open(directory_of(paths[i]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return errno;
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                const int err = errno;
                ::close(fd);
                return err;
            }
            const bool seen = std::any_of(dirs_.begin(), dirs_.end(),
                                          [&st](const locked& d) { return d.dev == st.st_dev && d.ino == st.st_ino; });
            if (seen) ::close(fd);
            else dirs_.push_back({st.st_dev, st.st_ino, fd, i});
        }
        std::sort(dirs_.begin(), dirs_.end(),
                  [](const locked& a, const locked& b) { return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino; });
        for (const locked& d : dirs_) {
            culprit = d.first_path;
            while (::flock(d.fd, LOCK_EX) != 0)
                if (errno != EINTR) return errno;
        }
        return 0;
    }

private:
    struct locked {
        dev_t dev;
        ino_t ino;
        int fd;
        std::size_t first_path;
    };
    std::vector<locked> dirs_;
};

}  // namespace

std::string check_result_directory(const std::string& target) {
    const std::string dir = directory_of(target);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return cannot_write(target, errno);
    if (!S_ISDIR(st.st_mode)) return cannot_write(target, ENOTDIR);
    if (access(dir.c_str(), W_OK | X_OK) != 0) return cannot_write(target, errno);
    return {};
}

staged_file::staged_file(std::string target, std::string shown, bool named)
    : target_(std::move(target)), shown_(shown.empty() ? target_ : std::move(shown)) {
    buffer_.reserve(buffer_limit);
    const std::string stem = stem_of(target_, ".unfinished");
    registry_guard guard;
    for (int i = 0; i < registry_slots && slot_ < 0; ++i)
        if (slot_at(i).stage == slot_stage::unused) slot_ = i;
    if (slot_ < 0) {
        registry_chunk* last = &registry;
        while (last->next) last = last->next;
        last->next = new (std::nothrow) registry_chunk{};
        if (!last->next) {
            fail(ENOMEM);
            return;
        }
        slot_ = registry_slots;
        registry_slots += chunk_size;
    }
    // The longest name this file may take, temporary file or link, must fit in the registry.
    registry_slot& s = slot_at(slot_);
    if (!record_path(s.target, target_) || !record_path(s.temporary, stem + ".99.tmp")) {
        slot_ = -1;
        fail(ENAMETOOLONG);
        return;
    }
    s.temporary[0] = '\0';
    s.earlier[0] = '\0';
    s.stage = slot_stage::staged;
    if (!named) {
        // A file with no name until finish(): a run killed in any way,
        // even by SIGKILL, leaves nothing behind. Not every file system
        // has them; those get a named file at once.
        fd_ = ::open(directory_of(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            unnamed_ = true;
            return;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            fail(errno);
            return;
        }
    }
    // O_EXCL keeps two runs, or a stale leftover, from sharing a temporary file.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = stem + "." + std::to_string(attempt) + ".tmp";
        record_path(s.temporary, temporary_);
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        const int err = errno;
        temporary_.clear();
        s.temporary[0] = '\0';
        fail(err);
    }
}

staged_file::~staged_file() {
    if (fd_ >= 0) ::close(fd_);
    if (slot_ < 0) return;
    registry_guard guard;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    // A commit kept undoable holds its entry until settle_commits().
    if (slot_at(slot_).stage != slot_stage::replaced) slot_at(slot_).stage = slot_stage::unused;
}

void staged_file::fail(int err) {
    if (error_.empty()) error_ = cannot_write(shown_, err);
}

void staged_file::write(std::string_view text) {
    if (!error_.empty()) return;
    if (buffer_.size() + text.size() < buffer_limit) {
        buffer_.append(text);
        return;
    }
    flush_buffer();
    if (text.size() < buffer_limit) buffer_.append(text);
    else write_out(text);  // large pieces go out without a copy
}

void staged_file::flush_buffer() {
    write_out(buffer_);
    buffer_.clear();
}

void staged_file::write_out(std::string_view text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0 && error_.empty()) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        } else {
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
}

// Gives the unnamed file its temporary name, beside the target, for the
// rename that puts it in place. Through /proc/self/fd, as an unprivileged
// process may (AT_EMPTY_PATH needs a capability), else that way.
void staged_file::give_name() {
    const std::string stem = stem_of(target_, ".unfinished");
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    registry_slot& s = slot_at(slot_);
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        registry_guard guard;
        temporary_ = stem + "." + std::to_string(attempt) + ".tmp";
        record_path(s.temporary, temporary_);  // fits: checked when staged
        err = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        if (err == ENOENT)  // no /proc
            err = ::linkat(fd_, "", AT_FDCWD, temporary_.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
        if (err != 0) {
            temporary_.clear();
            s.temporary[0] = '\0';
        }
    }
    unnamed_ = false;
    if (err != 0) fail(err);
}

std::string staged_file::path_for_writers() {
    if (fd_ < 0 || !error_.empty()) return {};
    if (unnamed_) give_name();
    return error_.empty() ? temporary_ : std::string();
}

bool staged_file::finish() {
    if (error_.empty()) flush_buffer();
    return seal();
}

bool staged_file::seal() {
    if (fd_ >= 0 && unnamed_ && error_.empty()) give_name();
    if (fd_ >= 0) {
        if (::close(fd_) != 0) fail(errno);
        fd_ = -1;
    }
    return error_.empty();
}

bool staged_file::commit() { return commit_results({this}).empty(); }

std::string commit_results(const std::vector<staged_file*>& files) {
    for (staged_file* f : files) {
        if (f->error_.empty()) f->flush_buffer();
        if (!f->error_.empty()) return f->error();
    }
    if (files.empty()) return {};
    hold_if_continued();

    std::vector<std::string> targets;
    for (const staged_file* f : files) targets.push_back(f->target_);
    directory_locks locks;
    std::size_t culprit = 0;
    if (const int err = locks.lock(targets, culprit); err != 0) {
        files[culprit]->fail(err);
        return files[culprit]->error();
    }

    // The files with no name get theirs only now, after the wait and the
    // locks, so that a process killed outright (SIGKILL, which no handler
    // sees) before this point leaves nothing behind; from here to the
    // renames is a few system calls. A fault of closing still comes before
    // anything is renamed; the destructors remove the names given.
    for (staged_file* f : files)
        if (!f->seal()) return f->error();

    // Removes the links kept so far, from files [0, end).
    const auto drop_links = [&files](std::size_t end) {
        for (std::size_t i = 0; i < end; ++i) {
            registry_slot& s = slot_at(files[i]->slot_);
            registry_guard guard;
            if (s.earlier[0]) ::unlink(s.earlier);
            s.earlier[0] = '\0';
        }
    };

    // Every target must be replaceable before the first rename. The earlier
    // version of each target but the last is kept as a link beside it, so
    // that a later rename that fails can put it back (of every target, when
    // commits are kept undoable).
    const bool undoable = commits_undoable;
    const std::size_t last = undoable ? files.size() : files.size() - 1;
    for (std::size_t i = 0; i < files.size(); ++i) {
        staged_file& f = *files[i];
        struct stat st {};
        int err = 0;
        if (::lstat(f.target_.c_str(), &st) != 0) {
            if (errno != ENOENT) err = errno;
        } else if (S_ISDIR(st.st_mode)) {
            err = EISDIR;
        } else if (i < last) {
            const std::string stem = stem_of(f.target_);
            registry_slot& s = slot_at(f.slot_);
            registry_guard guard;
            err = EEXIST;
            for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
                record_path(s.earlier, stem + "." + std::to_string(attempt) + ".old");  // fits: checked when staged
                err = ::link(f.target_.c_str(), s.earlier) == 0 ? 0 : errno;
            }
            if (err != 0) s.earlier[0] = '\0';
        }
        if (err != 0) {
            drop_links(i);
            f.fail(err);
            return f.error();
        }
    }

    for (std::size_t i = 0; i < files.size(); ++i) {
        staged_file& f = *files[i];
        registry_slot& s = slot_at(f.slot_);
        registry_guard guard;
        if (::rename(f.temporary_.c_str(), f.target_.c_str()) != 0) {
            const int err = errno;
            // Put back what the earlier renames replaced, newest first.
            for (std::size_t j = i; j-- > 0;) {
                registry_slot& r = slot_at(files[j]->slot_);
                // Should putting back fail, the link stays: it is the only copy of the earlier result.
                if (r.earlier[0]) ::rename(r.earlier, r.target);
                else ::unlink(r.target);
                r.earlier[0] = '\0';
                r.stage = slot_stage::staged;
            }
            for (std::size_t j = i; j < files.size(); ++j) {
                registry_slot& r = slot_at(files[j]->slot_);
                if (r.earlier[0]) ::unlink(r.earlier);
                r.earlier[0] = '\0';
            }
            f.fail(err);
            return f.error();
        }
        f.temporary_.clear();
        s.temporary[0] = '\0';
        s.stage = slot_stage::replaced;
        if (i == files.size() - 1 && undoable) return {};  // kept as it is until settle_commits()
        if (i == last) {
            // Every target is replaced: the commit is complete, nothing is to be put back.
            for (staged_file* g : files) slot_at(g->slot_).stage = slot_stage::staged;
        }
    }
    drop_links(files.size());
    return {};
}

namespace {

// Follows `path` through symbolic links to the file they finally name,
// existing or not. Returns 0 or an errno value.
int final_target(const std::string& path, std::string& target) {
    constexpr int most_links = 40;  // as the kernel follows them
    target = path;
    for (int links = 0; links <= most_links; ++links) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        std::string link(PATH_MAX, '\0');
        const ssize_t size = ::readlink(target.c_str(), link.data(), link.size());
        if (size < 0) return errno;
        if (static_cast<std::size_t>(size) == link.size()) return ENAMETOOLONG;
        link.resize(static_cast<std::size_t>(size));
        target = link[0] == '/' ? link : directory_of(target) + "/" + link;
    }
    return ELOOP;
}

// A connected stream socket on the Unix socket `path`, or -1 with errno set.
int connect_socket(const std::string& path) {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

output_file::output_file(std::string path, const std::vector<std::string>& inputs, bool named)
    : path_(std::move(path)) {
    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        error_ = cannot_write(path_, errno);
        return;
    }
    if (exists) {
        for (const std::string& input : inputs) {
            struct stat in {};
            if (!input.empty() && ::stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
                error_ = "cannot write " + path_ + ": it is the same file as the input " + input;
                return;
            }
        }
        if (S_ISDIR(st.st_mode)) {
            error_ = cannot_write(path_, EISDIR);
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            // Its reader (or the device) takes the table as it comes; there is nothing to rename.
            fd_ = S_ISSOCK(st.st_mode) ? connect_socket(path_)
                                       : ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0) error_ = cannot_write(path_, errno);
            else buffer_.reserve(buffer_limit);
            return;
        }
    }
    std::string target;
    if (const int err = final_target(path_, target); err != 0) {
        error_ = cannot_write(path_, err);
        return;
    }
    staged_ = std::make_unique<staged_file>(target, path_, named);
    error_ = staged_->error();
}

output_file::~output_file() {
    if (fd_ >= 0) ::close(fd_);
}

void output_file::write(std::string_view text) {
    if (staged_) return staged_->write(text);
    if (!error_.empty() || fd_ < 0) return;
    buffer_.append(text);
    if (buffer_.size() >= buffer_limit) flush();
}

bool output_file::flush() {
    if (staged_) {
        // A staged file's write fault is told by flush() already, as a stream's is.
        if (error_.empty()) error_ = staged_->error();
        return error_.empty();
    }
    std::size_t done = 0;
    while (done < buffer_.size() && error_.empty() && fd_ >= 0) {
        const ssize_t written = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (written >= 0) done += static_cast<std::size_t>(written);
        else if (errno != EINTR) error_ = cannot_write(path_, errno);
    }
    buffer_.clear();
    return error_.empty();
}

bool output_file::commit() {
    if (staged_) {
        if (!staged_->commit()) error_ = staged_->error();
        return error_.empty();
    }
    flush();
    if (fd_ >= 0) {
        if (::close(fd_) != 0 && error_.empty()) error_ = cannot_write(path_, errno);
        fd_ = -1;
    }
    return error_.empty();
}

output_file::output_file(std::string path, std::string why, refused)
    : path_(std::move(path)), error_(std::move(why)) {}

namespace {

// What makes two paths the same file: an existing file's device and inode,
// else (a file not made yet) its directory's and its name there, links
// followed.
struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // "" for an existing file
    bool operator==(const file_identity& o) const { return dev == o.dev && ino == o.ino && name == o.name; }
};

// False where the path cannot be told (its directory is missing, ...):
// opening it fails then anyway.
bool identify(const std::string& path, file_identity& id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id = {st.st_dev, st.st_ino, {}};
        return true;
    }
    std::string target;
    if (errno != ENOENT || final_target(path, target) != 0) return false;
    if (::stat(directory_of(target).c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino, file_name_of(target)};
    return true;
}

}  // namespace

struct output_set::entry {
    std::unique_ptr<output_file> file;
    file_identity id;
    bool identified = false;
    bool left_out = false;
};

output_set::output_set(std::vector<std::string> inputs) {
    for (std::string& input : inputs)
        if (!input.empty() && input != "-") inputs_.push_back(std::move(input));
}

output_set::~output_set() = default;

output_file& output_set::open(const std::string& path, bool named) {
    auto e = std::make_unique<entry>();
    e->identified = identify(path, e->id);
    for (const std::unique_ptr<entry>& other : files_) {
        if (e->identified && other->identified && other->id == e->id) {
            e->file.reset(new output_file(path, "cannot write " + path + ": it is the same file as the output " +
                                                    other->file->path(), output_file::refused{}));
            break;
        }
    }
    if (!e->file) e->file = std::make_unique<output_file>(path, inputs_, named);
    files_.push_back(std::move(e));
    return *files_.back()->file;
}

void output_set::leave_out(output_file& file) {
    for (const std::unique_ptr<entry>& e : files_) {
        if (e->file.get() != &file) continue;
        e->left_out = true;
        file.staged_.reset();
        if (file.fd_ >= 0) ::close(file.fd_);
        file.fd_ = -1;
    }
}

std::string output_set::commit() {
    for (const std::unique_ptr<entry>& e : files_)
        if (!e->left_out && !e->file->error().empty()) return e->file->error();
    // Streams first: a fault there leaves the staged files' targets as they were.
    std::vector<staged_file*> staged;
    for (const std::unique_ptr<entry>& e : files_) {
        if (e->left_out) continue;
        output_file& f = *e->file;
        if (f.staged_) staged.push_back(f.staged_.get());
        else if (!f.commit()) return f.error();
    }
    return commit_results(staged);
}

namespace {

// Set by the SIGCONT handler; the pause to wait after one, in milliseconds (-1: SIGCONT is not watched).
volatile std::sig_atomic_t sigcont_seen = 0;
std::atomic<long> sigcont_hold_ms{-1};

extern "C" void note_sigcont(int) { sigcont_seen = 1; }

}  // namespace

void hold_commits_after_sigcont(double seconds) {
    sigcont_hold_ms = std::lround(std::max(0.0, seconds) * 1000);
    struct sigaction note {};
    note.sa_handler = note_sigcont;
    sigemptyset(&note.sa_mask);
    note.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &note, nullptr);
}

bool continued() { return sigcont_seen != 0; }

void hold_if_continued(bool warned) {
    if ((!sigcont_seen && !warned) || sigcont_hold_ms < 0) return;
    timespec left{sigcont_hold_ms / 1000, (sigcont_hold_ms % 1000) * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    sigcont_seen = 0;
}

void keep_commits_undoable() { commits_undoable = true; }

void settle_commits() {
    registry_guard guard;
    for (int i = 0; i < registry_slots; ++i) {
        registry_slot& s = slot_at(i);
        if (s.stage != slot_stage::replaced) continue;
        if (s.earlier[0]) ::unlink(s.earlier);
        s.earlier[0] = '\0';
        s.stage = slot_stage::unused;
    }
}

void install_cleanup_handlers() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);

    struct sigaction clean_up {};
    clean_up.sa_handler = clean_up_and_reraise;
    clean_up.sa_mask = cleanup_signal_set();
    for (int sig : cleanup_signals) {
        struct sigaction current {};
        sigaction(sig, nullptr, &current);
        if (current.sa_handler == SIG_IGN) continue;
        sigaction(sig, &clean_up, nullptr);
    }
}

}  // namespace feret
