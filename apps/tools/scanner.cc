/*
 * Scans whitespace-separated numbers one character at a time from a descriptor, from a text held
 * in memory or from bytes the caller feeds in. read_int() and read_double() collect a number's
 * characters through peek() into token_ and convert that copy, so a number may straddle two reads
 * although refill() overwrites the buffer. The unread bytes are those from pos_ up to len_. A fed
 * scanner that runs out before close() sets starved_; the caller then rewinds to its mark, feeds
 * more and repeats the extraction.
 */
#include "apps/tools/scanner.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace feret {

namespace {

constexpr std::size_t chunk = 1 << 16;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

int open_for_reading(const std::string& path, int& error) {
    error = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = EISDIR;
        return -1;
    }
    return fd;
}

number_scanner::number_scanner(const std::string& path) {
    fd_ = open_for_reading(path, open_errno_);
    buffer_.resize(chunk);
}

number_scanner number_scanner::from_text(std::string text) {
    number_scanner s;
    s.from_text_ = true;
    s.eof_ = true;
    s.buffer_.assign(text.begin(), text.end());
    s.len_ = s.buffer_.size();
    return s;
}

number_scanner number_scanner::fed() {
    number_scanner s;
    s.fed_ = true;
    return s;
}

number_scanner number_scanner::continuing(int fd, const std::string& ahead) {
    number_scanner s;
    s.fd_ = fd;
    s.buffer_.assign(ahead.begin(), ahead.end());
    s.len_ = s.buffer_.size();
    // read() needs a buffer of non-zero size, since a result of 0 is taken for the end of the
    // file. len_ is set before the padding, so the added bytes are not scanned as text.
    if (s.buffer_.size() < chunk) s.buffer_.resize(chunk);
    return s;
}

// token_ is left behind because start_token() clears it before each number. The source gives up
// its descriptor, so only the new object closes it.
number_scanner::number_scanner(number_scanner&& other) noexcept
    : fd_(other.fd_), open_errno_(other.open_errno_), read_errno_(other.read_errno_), from_text_(other.from_text_),
      fed_(other.fed_), starved_(other.starved_), eof_(other.eof_), mark_(other.mark_), buffer_(std::move(other.buffer_)),
      pos_(other.pos_), len_(other.len_) {
    other.fd_ = -1;
}

void number_scanner::feed(const char* data, std::size_t size) {
    // Keep only what lies at or after the mark: the record being read.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(mark_));
    // Positions count from the buffer's start, so they move down with the erased bytes: mark 10
    // and position 14 become 0 and 4.
    pos_ -= mark_;
    mark_ = 0;
    buffer_.insert(buffer_.end(), data, data + size);
    len_ = buffer_.size();
}

void number_scanner::close() { eof_ = true; }

void number_scanner::mark() {
    mark_ = pos_;
    starved_ = false;
}

number_scanner::~number_scanner() {
    if (fd_ >= 0) ::close(fd_);
}

bool number_scanner::refill() {
    if (fed_) {
        // Even a number that looks whole starves here: after "12" the next piece may begin with
        // "3", so callers must test starved() before they use a result.
        if (!eof_) starved_ = true;
        return false;
    }
    if (eof_ || fd_ < 0) return false;
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) read_errno_ = errno;
            eof_ = true;  // a read error ends the input, as it ends a stream's
            return false;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(got);
        return true;
    }
}

int number_scanner::peek() {
    if (pos_ == len_ && !refill()) return -1;
    // Without the cast, a byte above 127 could come out negative where char is signed and pass for
    // the -1 that means no more input.
    return static_cast<unsigned char>(buffer_[pos_]);
}

void number_scanner::skip_whitespace() {
    while (is_space(peek())) ++pos_;
}

bool number_scanner::at_end() {
    skip_whitespace();
    return peek() < 0;
}

void number_scanner::start_token() {
    skip_whitespace();
    token_.clear();
    // from_chars takes a minus sign but no plus sign.
    const int c = peek();
    if (c == '+' || c == '-') {
        if (c == '-') token_ += '-';
        ++pos_;
    }
}

bool number_scanner::read_int(int& value) {
    start_token();
    int c;
    while (is_digit(c = peek())) {
        token_ += static_cast<char>(c);
        ++pos_;
    }
    long long v = 0;
    const char* first = token_.data();
    const char* last = first + token_.size();
    const auto result = std::from_chars(first, last, v);
    // 2147483648 fits long long but not int and is refused here; an empty token or a lone minus
    // sign already fails in from_chars. On failure the digits stay consumed and value is
    // unchanged.
    if (result.ec != std::errc() || result.ptr != last || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

bool number_scanner::read_double(double& value) {
    start_token();
    int c;
    bool digits = false;
    while (is_digit(c = peek())) {
        token_ += static_cast<char>(c);
        ++pos_;
        digits = true;
    }
    if (c == '.') {
        token_ += '.';
        ++pos_;
        while (is_digit(c = peek())) {
            token_ += static_cast<char>(c);
            ++pos_;
            digits = true;
        }
    }
    // An exponent is only taken after mantissa digits; without digits of its
    // own it leaves the text unconvertible, as for the stream.
    if (digits && (c == 'e' || c == 'E')) {
        token_ += 'e';
        ++pos_;
        c = peek();
        if (c == '+' || c == '-') {
            token_ += static_cast<char>(c);
            ++pos_;
        }
        while (is_digit(c = peek())) {
            token_ += static_cast<char>(c);
            ++pos_;
        }
    }
    if (!digits) return false;
    const char* first = token_.data();
    const char* last = first + token_.size();
    double v = 0;
    const auto result = std::from_chars(first, last, v, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Overflow fails; underflow to a subnormal or zero is accepted. The
        // stream converts with strtod: ask it which one this is.
        v = std::strtod(token_.c_str(), nullptr);
        // 1e400 becomes infinite and fails, while 1e-400 becomes 0 and passes.
        if (std::isinf(v)) return false;
    } else if (result.ec != std::errc() || result.ptr != last) {
        // For "1e" from_chars converts the 1 and stops before the e, so result.ptr differs from
        // last.
        return false;
    }
    value = v;
    return true;
}

}  // namespace feret
