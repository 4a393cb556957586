#include "core/record_scan.hh"

#include <charconv>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "core/run.hh"

namespace feret::detail {

namespace {

// The C locale's white space, which the format's spaces and conversions skip.
bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

enum class outcome {
    record,     // a whole record of plain tokens
    more,       // the bytes at hand end inside the record: read more, then try again
    clean_end,  // nothing but white space up to the end of the file
    other,      // not plain: fscanf decides
};

// The end of a token at p: every byte up to the next white space.
// Returns null when the bytes at hand end first (more may follow).
const char* token_end(const char* p, const char* end, bool at_eof) {
    while (p < end && !white(*p)) ++p;
    return p < end || at_eof ? p : nullptr;
}

// [+-]? digits, at most 9 of them, the whole token.
bool plain_int(const char* p, const char* t, int& value) {
    bool negative = false;
    if (p < t && (*p == '+' || *p == '-')) negative = *p++ == '-';
    if (p == t || t - p > 9) return false;
    int v = 0;
    for (; p < t; ++p) {
        if (!digit(*p)) return false;
        v = 10 * v + (*p - '0');
    }
    value = negative ? -v : v;
    return true;
}

// [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?, the whole
// token, read to the nearest double as strtod reads it (from_chars rounds
// correctly too); false for anything else and for a value out of range.
bool plain_double(const char* p, const char* t, double& value) {
    const char* start = p;
    if (p < t && *p == '+') start = ++p;
    else if (p < t && *p == '-') ++p;
    const char* q = p;
    while (q < t && digit(*q)) ++q;
    std::ptrdiff_t digits = q - p;
    if (q < t && *q == '.') {
        const char* f = ++q;
        while (q < t && digit(*q)) ++q;
        digits += q - f;
    }
    if (digits == 0) return false;
    if (q < t && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < t && (*q == '+' || *q == '-')) ++q;
        const char* e = q;
        while (q < t && digit(*q)) ++q;
        if (q == e) return false;
    }
    if (q != t) return false;
    const auto result = std::from_chars(start, t, value);
    return result.ec == std::errc{} && result.ptr == t;
}

// One record at p, the next one's start in `next`.
outcome read_record(const char* p, const char* end, bool at_eof, int& id, double v[4], const char*& next) {
    while (p < end && white(*p)) ++p;
    if (p == end) return at_eof ? outcome::clean_end : outcome::more;
    for (int k = 0; k < 5; ++k) {
        while (p < end && white(*p)) ++p;
        if (p == end) return at_eof ? outcome::other : outcome::more;
        const char* t = token_end(p, end, at_eof);
        if (!t) return outcome::more;
        if (!(k == 0 ? plain_int(p, t, id) : plain_double(p, t, v[k - 1]))) return outcome::other;
        p = t;
    }
    next = p;
    return outcome::record;
}

// The rest of the input for fscanf: the bytes at hand not yet read, then
// the file.
struct rest_of_input {
    const char* data;
    std::size_t size;
    std::FILE* file;
};

ssize_t read_rest(void* cookie, char* buffer, std::size_t size) {
    rest_of_input& rest = *static_cast<rest_of_input*>(cookie);
    if (rest.size > 0) {
        const std::size_t n = std::min(size, rest.size);
        std::memcpy(buffer, rest.data, n);
        rest.data += n;
        rest.size -= n;
        return static_cast<ssize_t>(n);
    }
    const std::size_t got = std::fread(buffer, 1, size, rest.file);
    return got == 0 && std::ferror(rest.file) ? -1 : static_cast<ssize_t>(got);
}

int close_rest(void*) { return 0; }

}  // namespace

int scan_records(std::FILE* file, const record_sink& put, std::size_t chunk) {
    if (chunk < 1) chunk = 1;
    std::vector<char> buffer(2 * chunk);
    std::size_t begin = 0, end = 0;
    bool at_eof = false;
    int id = 0;
    double v[4] = {0, 0, 0, 0};
    for (;;) {
        const char* next = nullptr;
        const outcome o = read_record(buffer.data() + begin, buffer.data() + end, at_eof, id, v, next);
        if (o == outcome::record) {
            put(id, v[0], v[1], v[2], v[3]);
            begin = static_cast<std::size_t>(next - buffer.data());
            continue;
        }
        if (o == outcome::clean_end) return EOF;
        if (o == outcome::other || end - begin >= chunk) break;  // a record longer than a chunk: fscanf streams it
        // Keep the record begun, read on behind it.
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
        const std::size_t got = std::fread(buffer.data() + end, 1, buffer.size() - end, file);
        end += got;
        if (got == 0) at_eof = true;
    }
    rest_of_input rest{buffer.data() + begin, end - begin, file};
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(
        fopencookie(&rest, "r", cookie_io_functions_t{read_rest, nullptr, nullptr, close_rest}), std::fclose);
    if (!in) throw std::bad_alloc();
    int got = 0;
    while ((got = std::fscanf(in.get(), "%d %lg %lg %lg %lg", &id, &v[0], &v[1], &v[2], &v[3])) == 5)
        put(id, v[0], v[1], v[2], v[3]);
    return got;
}

// ---- Plain records on several workers.

namespace {

constexpr std::size_t least_piece = std::size_t{1} << 16;  // a worker's piece is at least this long, or a 64th of a block
constexpr std::size_t none = ~std::size_t{0};

// One worker's piece of a block: text [begin, end), begin 0 or a white
// space byte, so that no token is cut.
struct piece {
    std::size_t begin = 0, end = 0;
    std::size_t tokens = 0;       // tokens beginning in the piece
    std::size_t first_token = 0;  // the block's index of the first of them
    std::size_t stop = none;      // where the first record not plain begins, if one begins here
    std::size_t stop_record = 0;  // and its index in the block
};

std::size_t count_tokens(const char* text, std::size_t begin, std::size_t end) {
    std::size_t n = 0;
    bool inside = false;
    for (std::size_t i = begin; i < end; ++i) {
        const bool w = white(text[i]);
        n += !w && !inside;
        inside = !w;
    }
    return n;
}

// The start of the token after `skip` more tokens from p (white space skipped).
std::size_t skip_tokens(const char* text, std::size_t p, std::size_t end, std::size_t skip) {
    for (;; --skip) {
        while (p < end && white(text[p])) ++p;
        if (skip == 0 || p == end) return p;
        while (p < end && !white(text[p])) ++p;
    }
}

// Reads the records that begin in `part`, none from record `complete` on,
// each into out[its index in the block].
void read_piece(const char* text, std::size_t cut, int fields, std::size_t complete, piece& part,
                particle_record* out) {
    static constexpr double particle_record::*value[4] = {&particle_record::x, &particle_record::y,
                                                          &particle_record::z, &particle_record::radius};
    part.stop = none;
    const std::size_t f = static_cast<std::size_t>(fields);
    const std::size_t skip = (f - part.first_token % f) % f;
    if (skip >= part.tokens) return;
    std::size_t record = (part.first_token + skip) / f;
    const std::size_t last_token = part.first_token + part.tokens;
    std::size_t p = skip_tokens(text, part.begin, cut, skip);
    for (; record < complete && record * f < last_token; ++record) {
        particle_record& r = out[record];
        r.radius = 0;
        const std::size_t start = p;
        for (int k = 0; k < fields; ++k) {
            while (white(text[p])) ++p;
            std::size_t t = p;
            while (t < cut && !white(text[t])) ++t;
            if (!(k == 0 ? plain_int(text + p, text + t, r.id) : plain_double(text + p, text + t, r.*value[k - 1]))) {
                part.stop = start;
                part.stop_record = record;
                return;
            }
            p = t;
        }
    }
}

// Reads up to `size` bytes at the file's offset `at` into `into`, a slice
// a worker; the bytes read before the first slice that came short, and the
// errno of a failed read (0 if none).
std::size_t read_slices(int fd, off_t at, char* into, std::size_t size, int workers, std::size_t least, int& error) {
    const std::size_t slices = std::max<std::size_t>(1, std::min<std::size_t>(workers, size / least));
    std::vector<std::size_t> got(slices, 0);
    std::vector<int> errors(slices, 0);
    parallel_chunks(static_cast<int>(slices), static_cast<long long>(slices), [&](long long k, int) {
        const std::size_t s = static_cast<std::size_t>(k);
        const std::size_t begin = size / slices * s, end = s + 1 == slices ? size : size / slices * (s + 1);
        std::size_t& done = got[s];
        while (begin + done < end) {
            const ssize_t n = ::pread(fd, into + begin + done, end - begin - done, at + static_cast<off_t>(begin + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) errors[s] = errno;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    });
    std::size_t total = 0;
    error = 0;
    for (std::size_t s = 0; s < slices; ++s) {
        total += got[s];
        const std::size_t begin = size / slices * s, end = s + 1 == slices ? size : size / slices * (s + 1);
        if (begin + got[s] < end) {
            error = errors[s];
            break;
        }
    }
    return total;
}

}  // namespace

std::string read_plain_records(int fd, int fields, int workers, const plain_sink& sink, bool& clean_end,
                               std::size_t block) {
    clean_end = false;
    block = std::max<std::size_t>(block, 64);
    const std::size_t least = std::min(least_piece, block / 64);
    const std::size_t room = 2 * block;
    std::unique_ptr<char[]> buffer(new char[room]);
    char* const text = buffer.get();
    std::vector<particle_record> records;
    std::size_t have = 0;
    bool at_eof = false;
    std::vector<piece> pieces(static_cast<std::size_t>(std::max(1, workers)));
    const std::size_t f = static_cast<std::size_t>(fields);
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return {};
    for (;;) {
        if (have < block) {
            int error = 0;
            const std::size_t got = read_slices(fd, at, text + have, block, workers, least, error);
            at += static_cast<off_t>(got);
            ::lseek(fd, at, SEEK_SET);
            have += got;
            if (error != 0) return std::string(text, have);  // read again, and the error reported, by the caller's reader
            at_eof = got == 0;
        }
        // Whole tokens only: the text up to its last white space, all of it at the end of the file.
        std::size_t cut = have;
        if (!at_eof)
            while (cut > 0 && !white(text[cut - 1])) --cut;
        const std::size_t count = std::max<std::size_t>(1, std::min(pieces.size(), cut / least));
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t b = k == 0 ? 0 : std::max(pieces[k - 1].begin, cut / count * k);
            while (k > 0 && b < cut && !white(text[b])) ++b;
            pieces[k].begin = b;
            if (k > 0) pieces[k - 1].end = b;
        }
        pieces[count - 1].end = cut;
        parallel_chunks(static_cast<int>(count), static_cast<long long>(count), [&](long long k, int) {
            piece& part = pieces[static_cast<std::size_t>(k)];
            part.tokens = count_tokens(text, part.begin, part.end);
        });
        std::size_t tokens = 0;
        for (std::size_t k = 0; k < count; ++k) {
            pieces[k].first_token = tokens;
            tokens += pieces[k].tokens;
        }
        const std::size_t complete = tokens / f;
        if (records.size() < complete) records.resize(complete);
        parallel_chunks(static_cast<int>(count), static_cast<long long>(count), [&](long long k, int) {
            read_piece(text, cut, fields, complete, pieces[static_cast<std::size_t>(k)], records.data());
        });
        for (std::size_t k = 0; k < count; ++k)
            if (pieces[k].stop != none) {
                sink(records.data(), pieces[k].stop_record);
                return std::string(text + pieces[k].stop, have - pieces[k].stop);
            }
        sink(records.data(), complete);
        // The first token of the incomplete record at the end, if any.
        std::size_t k = count - 1;
        while (k > 0 && pieces[k].first_token > complete * f) --k;
        const std::size_t taken =
            complete * f == tokens ? cut : skip_tokens(text, pieces[k].begin, cut, complete * f - pieces[k].first_token);
        if (at_eof) {
            clean_end = taken == have;
            return std::string(text + taken, have - taken);
        }
        if (taken == 0 && have >= block) return std::string(text, have);  // a record longer than a block
        std::memmove(text, text + taken, have - taken);
        have -= taken;
    }
}

}  // namespace feret::detail
