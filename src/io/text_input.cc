#include "io/text_input.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "feret/error.hh"

namespace feret::text {

namespace {

constexpr std::size_t chunk = std::size_t(1) << 20;      // text bytes read at a time
constexpr std::size_t raw_chunk = std::size_t(1) << 18;  // compressed bytes read at a time

bool has_gzip_magic(const unsigned char* p, std::size_t n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }

// A zstd frame starts with 28 b5 2f fd (the magic number, little-endian).
constexpr unsigned char zstd_magic[4] = {0x28, 0xb5, 0x2f, 0xfd};

bool has_zstd_magic(const unsigned char* p, std::size_t n) { return n >= 4 && std::memcmp(p, zstd_magic, 4) == 0; }

// The first `n` bytes (fewer than 4, at least 1) could begin the magic: read on to tell.
bool has_zstd_magic_prefix(const unsigned char* p, std::size_t n) { return n > 0 && std::memcmp(p, zstd_magic, n) == 0; }

}  // namespace

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> words;
    const char* const e = line.data() + line.size();
    for (const char* p = skip_blanks(line.data(), e); p < e; p = skip_blanks(p, e)) {
        const char* w = token_end(p, e);
        words.emplace_back(p, static_cast<std::size_t>(w - p));
        p = w;
    }
    return words;
}

std::string quote(std::string_view text) {
    const char* p = skip_blanks(text.data(), text.data() + text.size());
    const char* e = text.data() + text.size();
    while (e > p && is_blank(e[-1])) --e;
    std::string t(p, e);
    if (t.size() > 60) t = t.substr(0, 60) + "...";
    return "'" + t + "'";
}

const char* number_fault(number got) { return got == number::bad ? ", not a number" : ", not a finite number"; }

number parse_number(const char*& p, const char* e, double& value) {
    const char* s = p;
    if (s == e) return number::bad;
    // from_chars takes a minus sign but no plus sign.
    if (*s == '+') {
        ++s;
        if (s < e && *s == '-') return number::bad;
    }
    const auto r = std::from_chars(s, e, value, std::chars_format::general);
    if (r.ec == std::errc() && (r.ptr == e || is_blank(*r.ptr))) {
        p = r.ptr;
        // from_chars also reads "inf", "infinity" and "nan".
        return std::isfinite(value) ? number::ok : number::not_finite;
    }
    if (r.ec == std::errc::result_out_of_range && (r.ptr == e || is_blank(*r.ptr))) {
        // Overflow or underflow; from_chars leaves the value alone in both
        // cases. strtod gives the nearest double for underflow (zero or a
        // subnormal) and infinity for overflow. Rare: a copy is fine here.
        const std::string token(s, r.ptr);
        const double v = std::strtod(token.c_str(), nullptr);
        value = v;
        p = r.ptr;
        return std::isinf(v) ? number::not_finite : number::ok;
    }
    return number::bad;
}

number parse_number(std::string_view token, double& value) {
    const char* p = token.data();
    const char* const e = p + token.size();
    double v = 0;
    const number got = parse_number(p, e, v);
    if (got == number::ok && p != e) return number::bad;
    if (got == number::ok) value = v;
    return got;
}

bool parse_count(std::string_view w, long long& value) {
    if (!w.empty() && w[0] == '+') w.remove_prefix(1);
    if (w.empty() || w[0] == '-') return false;
    const auto r = std::from_chars(w.data(), w.data() + w.size(), value);
    return r.ec == std::errc() && r.ptr == w.data() + w.size();
}

bool parse_id(std::string_view token, long long& value) {
    long long id = 0;
    if (!parse_count(token, id) || id < 1 || id > INT_MAX) return false;
    value = id;
    return true;
}

bool is_compressed(const unsigned char* first, std::size_t n) {
    return has_gzip_magic(first, n) || has_zstd_magic(first, n);
}

std::string input_name(const std::string& path) { return path == "-" ? "standard input" : path; }

// The state of a gzip stream: the compressed bytes read and zlib's decoder.
struct line_reader::inflater {
    z_stream strm{};
    bool initialised = false;
    std::vector<unsigned char> raw = std::vector<unsigned char>(raw_chunk);
    std::size_t raw_pos = 0, raw_end = 0;
    std::uint64_t raw_base = 0;  // the file's offset of raw[0]
    bool raw_eof = false;
    bool in_member = false;  // inside a member: its end not yet met
    bool done = false;       // past the last member

    // A zstd stream instead of gzip (frames one after another, as zstd's
    // own tool reads them): its decoder, and whether a frame is begun but
    // not ended.
    ZSTD_DStream* zstd = nullptr;
    bool zstd_open = false;

    ~inflater() {
        if (initialised) inflateEnd(&strm);
        if (zstd) ZSTD_freeDStream(zstd);
    }
};

line_reader::line_reader(const std::string& path, std::string kind) : name_(input_name(path)), kind_(std::move(kind)) {
    if (path == "-") {
        fd_ = STDIN_FILENO;
    } else {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail(0, std::string("cannot open: ") + std::strerror(errno));
        own_fd_ = true;
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            if (own_fd_) ::close(fd_);
            fd_ = -1;
            fail(0, "cannot open: is a directory");
        }
        if (S_ISREG(st.st_mode)) {
            const off_t at = ::lseek(fd_, 0, SEEK_CUR);
            origin_ = at > 0 ? static_cast<long long>(at) : 0;
            file_size_ = static_cast<long long>(st.st_size) - origin_;
        }
    }
    buf_.resize(chunk);
}

line_reader::~line_reader() {
    if (own_fd_ && fd_ >= 0) ::close(fd_);
}

void line_reader::fail(long long line, const std::string& message) const { throw input_error(name_, line, message); }

// The line a fault in reading falls in: the one after every whole line held.
long long line_reader::failing_line() const {
    long long line = line_ + 1;
    for (std::size_t k = pos_; k < end_; ++k) line += buf_[k] == '\n';
    return line;
}

void line_reader::fail_reading(const std::string& reason) const { fail(failing_line(), "cannot read: " + reason); }

void line_reader::skip_blank_lines() {
    std::string_view line;
    while (next(line)) {
        if (!is_blank_line(line)) {
            // Put it back: nothing has been read since it was handed out.
            pos_ = static_cast<std::size_t>(line.data() - buf_.data());
            --line_;
            return;
        }
    }
}

std::string_view line_reader::take_lines(std::size_t bytes, long long max_lines, long long& lines) {
    lines = 0;
    if (max_lines <= 0) return {};
    if (!ahead_fault_) {
        try {
            peek(bytes);
        } catch (...) {
            ahead_fault_ = std::current_exception();
        }
    }
    const char* const base = buf_.data();
    const char* p = base + pos_;
    const char* const stop = base + end_;
    while (lines < max_lines && p < stop) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
        if (!nl) break;
        p = static_cast<const char*>(nl) + 1;
        ++lines;
    }
    if (lines == 0) {
        // No whole line held: the next one as next() finds it (a longer
        // line, the last one of the input, or a fault).
        std::string_view line;
        if (!next(line)) return {};
        lines = 1;
        return line;
    }
    const std::string_view taken(base + pos_, static_cast<std::size_t>(p - (base + pos_)));
    pos_ = static_cast<std::size_t>(p - base);
    line_ += lines;
    return taken;
}

void line_reader::shrink() {
    if (buf_.size() <= chunk || end_ - pos_ > chunk) return;
    std::vector<char> room(chunk);
    std::memcpy(room.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    buf_.swap(room);
}

void line_reader::raise_ahead_fault() {
    const std::exception_ptr fault = ahead_fault_;
    ahead_fault_ = nullptr;
    std::rethrow_exception(fault);
}

std::string_view line_reader::peek(std::size_t bytes) {
    while (end_ - pos_ < bytes && !ahead_fault_ && fill()) {
    }
    return std::string_view(buf_.data() + pos_, end_ - pos_);
}

long long line_reader::bytes_left() const {
    if (file_size_ < 0 || gz_) return -1;
    return file_size_ - (produced_ - static_cast<long long>(end_ - pos_));
}

long long line_reader::offset() const {
    if (file_size_ < 0 || gz_) return -1;
    return origin_ + produced_ - static_cast<long long>(end_ - pos_);
}

void line_reader::seek(long long offset, long long lines) {
    if (file_size_ < 0 || gz_) throw std::logic_error(name_ + ": only a plain regular file is read from an offset");
    line_ = lines;
    ahead_fault_ = nullptr;
    if (started_ && offset == this->offset()) return;
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) fail_reading(std::strerror(errno));
    const long long size = origin_ + file_size_;
    origin_ = offset;
    file_size_ = size - offset;
    produced_ = 0;
    pos_ = end_ = 0;
    eof_ = false;
    pending_.clear();
    started_ = true;  // plain text: the caller has looked at the first bytes
}

// Moves the text not handed out to the front, grows the buffer when it fills
// it, and reads more behind it. False at the end of the input.
bool line_reader::fill() {
    if (eof_) return false;
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (end_ == buf_.size()) {
        if (buf_.size() >= longest_line)
            fail(failing_line(), "line is longer than " + std::to_string(longest_line >> 20) + " MiB: not " + kind_);
        buf_.resize(buf_.size() * 2);
    }
    if (!started_) {
        // The first two bytes tell a gzip stream; they are read as plain text
        // and handed to the decoder when they are its magic.
        started_ = true;
        std::size_t got = 0;
        for (;;) {
            const std::size_t n = read_plain(buf_.data() + end_ + got, buf_.size() - end_ - got);
            got += n;
            if (n == 0 || got >= 2) break;
        }
        const auto* first = reinterpret_cast<const unsigned char*>(buf_.data() + end_);
        while (got < 4 && has_zstd_magic_prefix(first, got)) {
            const std::size_t n = read_plain(buf_.data() + end_ + got, buf_.size() - end_ - got);
            if (n == 0) break;
            got += n;
        }
        const bool zstd = has_zstd_magic(first, got);
        if (zstd || has_gzip_magic(first, got)) {
            gz_ = std::make_unique<inflater>();
            if (zstd) {
                gz_->zstd = ZSTD_createDStream();
                if (!gz_->zstd) fail_reading("out of memory");
            } else {
                if (inflateInit2(&gz_->strm, 15 + 16) != Z_OK) fail_reading("out of memory");
                gz_->initialised = true;
            }
            if (got > gz_->raw.size()) gz_->raw.resize(got);
            std::memcpy(gz_->raw.data(), buf_.data() + end_, got);
            gz_->raw_end = got;
        } else if (got > 0) {
            end_ += got;
            produced_ += static_cast<long long>(got);
            return true;
        } else {
            eof_ = true;
            return false;
        }
    }
    const std::size_t got = gz_ ? read_compressed(buf_.data() + end_, buf_.size() - end_)
                                : read_plain(buf_.data() + end_, buf_.size() - end_);
    if (got == 0) {
        eof_ = true;
        return false;
    }
    end_ += got;
    produced_ += static_cast<long long>(got);
    return true;
}

std::size_t line_reader::read_plain(char* to, std::size_t room) {
    for (;;) {
        const ssize_t got = ::read(fd_, to, room);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) fail_reading(std::strerror(errno));
    }
}

// Reads more compressed bytes behind those not yet decoded; false at the end of the file.
bool line_reader::read_raw() {
    inflater& z = *gz_;
    if (z.raw_eof) return false;
    if (z.raw_pos > 0) {
        std::memmove(z.raw.data(), z.raw.data() + z.raw_pos, z.raw_end - z.raw_pos);
        z.raw_base += z.raw_pos;
        z.raw_end -= z.raw_pos;
        z.raw_pos = 0;
    }
    const std::size_t got = read_plain(reinterpret_cast<char*>(z.raw.data() + z.raw_end), z.raw.size() - z.raw_end);
    if (got == 0) z.raw_eof = true;
    z.raw_end += got;
    return got > 0;
}

// Decodes text into `to`; 0 at the end of the last member.
std::size_t line_reader::read_compressed(char* to, std::size_t room) {
    inflater& z = *gz_;
    if (z.zstd) return read_zstd(to, room);
    for (;;) {
        if (z.done) return 0;
        if (!z.in_member) {
            // Another member follows only if it starts with the magic. Zero
            // bytes to the end of the file are padding (gzip takes them
            // too); any other bytes are refused, as gzip does, rather than
            // leaving out what they may have held.
            while (z.raw_end - z.raw_pos < 2 && read_raw()) {
            }
            if (!has_gzip_magic(z.raw.data() + z.raw_pos, z.raw_end - z.raw_pos)) {
                const std::uint64_t end_of_members = z.raw_base + z.raw_pos;
                do {
                    const auto* begin = z.raw.data() + z.raw_pos;
                    const auto* end = z.raw.data() + z.raw_end;
                    if (std::any_of(begin, end, [](unsigned char c) { return c != 0; }))
                        fail(0, "cannot read: the bytes from offset " + std::to_string(end_of_members) +
                                    " on follow the last gzip member and are not one (trailing garbage)");
                    z.raw_pos = z.raw_end;
                } while (read_raw());
                z.done = true;
                return 0;
            }
            if (inflateReset(&z.strm) != Z_OK) fail_reading("out of memory");
            z.in_member = true;
        }
        if (z.raw_pos == z.raw_end) read_raw();
        z.strm.next_in = z.raw.data() + z.raw_pos;
        z.strm.avail_in = static_cast<uInt>(z.raw_end - z.raw_pos);
        z.strm.next_out = reinterpret_cast<unsigned char*>(to);
        z.strm.avail_out = static_cast<uInt>(room);
        const int r = inflate(&z.strm, Z_NO_FLUSH);
        const std::size_t got = room - z.strm.avail_out;
        z.raw_pos = z.raw_end - z.strm.avail_in;
        if (r == Z_STREAM_END) z.in_member = false;
        const bool truncated = r == Z_BUF_ERROR && z.raw_eof && z.raw_pos == z.raw_end;
        if (r == Z_OK || r == Z_STREAM_END || (r == Z_BUF_ERROR && !truncated)) {
            if (got > 0) return got;
            continue;
        }
        // A fault: it falls after the text decoded so far, which is counted
        // in the line it names but not handed out.
        long long line = failing_line();
        for (std::size_t k = 0; k < got; ++k) line += to[k] == '\n';
        const std::string reason = truncated           ? "unexpected end of file"
                                   : r == Z_MEM_ERROR  ? "out of memory"
                                   : z.strm.msg        ? z.strm.msg
                                                       : "compressed data error";
        fail(line, "cannot read: " + reason);
    }
}

// Decodes zstd frames into `to`; 0 at the end of the file. A frame cut
// short is a fault ("unexpected end of file"), as is any byte after the
// last frame that does not start another one.
std::size_t line_reader::read_zstd(char* to, std::size_t room) {
    inflater& z = *gz_;
    for (;;) {
        if (z.raw_pos == z.raw_end) read_raw();
        ZSTD_inBuffer in{z.raw.data(), z.raw_end, z.raw_pos};
        ZSTD_outBuffer out{to, room, 0};
        const std::size_t r = ZSTD_decompressStream(z.zstd, &out, &in);
        const bool moved = in.pos > z.raw_pos || out.pos > 0;
        z.raw_pos = in.pos;
        if (ZSTD_isError(r)) {
            long long line = failing_line();
            for (std::size_t k = 0; k < out.pos; ++k) line += to[k] == '\n';
            fail(line, std::string("cannot read: ") + ZSTD_getErrorName(r));
        }
        // (Called with nothing to read between frames, the decoder asks for
        // the next frame's header: that is no frame begun.)
        if (moved) z.zstd_open = r != 0;
        if (out.pos > 0) return out.pos;
        if (z.raw_pos == z.raw_end && z.raw_eof) {
            if (!z.zstd_open) return 0;
            fail(failing_line(), "cannot read: unexpected end of file");
        }
    }
}

}  // namespace feret::text
