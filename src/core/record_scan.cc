#include "core/record_scan.hh"

#include <charconv>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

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

}  // namespace feret::detail
