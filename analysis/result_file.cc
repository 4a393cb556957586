/*
 * Collects a table in a temporary file and renames it onto the target on commit. Text passes
 * through a buffer to the descriptor; the first error is kept and turns later writes into no-ops,
 * so callers may check once at the end. Without a successful commit, the destructor removes the
 * temporary file.
 */
#include "analysis/result_file.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

std::string cannot_write(const std::string& target, int err) {
    return "cannot write " + target + ": " + std::strerror(err);
}

}  // namespace

std::string check_result_directory(const std::string& target) {
    const std::string dir = directory_of(target);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return cannot_write(target, errno);
    if (!S_ISDIR(st.st_mode)) return cannot_write(target, ENOTDIR);
    // Creating and renaming entries needs write and search permission on the directory, not on an
    // existing target.
    if (access(dir.c_str(), W_OK | X_OK) != 0) return cannot_write(target, errno);
    return {};
}

staged_file::staged_file(std::string target) : target_(std::move(target)) {
    // Placed in the target's own directory, because rename cannot cross file systems.
    const std::string stem = directory_of(target_) + "/." + file_name_of(target_) + "." + std::to_string(getpid());
    // O_EXCL keeps two runs, or a stale leftover, from sharing a temporary file.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = stem + "." + std::to_string(attempt) + ".tmp";
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a taken name is worth another attempt; other errors would just repeat.
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        const int err = errno;
        // An empty name tells the destructor that there is no file of ours to unlink.
        temporary_.clear();
        fail(err);
    }
    buffer_.reserve(buffer_limit);
}

staged_file::~staged_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void staged_file::fail(int err) {
    if (error_.empty()) error_ = cannot_write(target_, err);
}

void staged_file::write(std::string_view text) {
    if (!error_.empty()) return;
    // The strict test keeps the buffer below its reserved size, so appending does not reallocate.
    if (buffer_.size() + text.size() < buffer_limit) {
        buffer_.append(text);
        return;
    }
    // Earlier text must go out first to keep the order.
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
        // A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with
        // the other 6. An interrupted call is repeated.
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

bool staged_file::finish() {
    if (error_.empty()) flush_buffer();
    if (fd_ >= 0) {
        // Closing can report a delayed write error, so it counts as a failure. Resetting fd_ keeps
        // commit() after finish(), and the destructor, from closing it again.
        if (::close(fd_) != 0) fail(errno);
        fd_ = -1;
    }
    return error_.empty();
}

bool staged_file::commit() {
    if (!finish()) return false;
    // Replaces an existing target in one step. committed_ is set only afterwards, so a failed
    // rename still leaves the temporary file to be removed.
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        fail(errno);
        return false;
    }
    committed_ = true;
    return true;
}

}  // namespace feret
