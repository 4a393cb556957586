#include "core/format.hh"

#include <vector>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/run.hh"
#include "feret/config.hh"
#include "feret/result_file.hh"

namespace feret {

namespace {

// Powers of ten 10^k for k in [-300, 300], as the nearest doubles.
struct powers_of_ten {
    double p[601];
    powers_of_ten() {
        for (int k = -300; k <= 300; ++k) p[k + 300] = std::pow(10.0, k);
    }
    double operator()(int k) const { return p[k + 300]; }
};
const powers_of_ten tens;

// printf("%.6g") text of `value` at `p`; returns the end. General format
// with precision 6 is specified to produce that same text.
char* write_exact(char* p, double value) {
    return std::to_chars(p, p + 32, value, std::chars_format::general, 6).ptr;
}

void append_exact(std::string& out, double value) {
    char buffer[32];
    out.append(buffer, static_cast<std::size_t>(write_exact(buffer, value) - buffer));
}

// |value| scaled to [1e5, 1e6): x = |value| * 10^(5 - e). False outside the
// table's range and for zero.
bool scale_to_six_digits(double value, double& x, int& e) {
    const double a = std::fabs(value);
    if (!(a >= 1e-290 && a < 1e290)) return false;
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    const int e2 = static_cast<int>(bits >> 52) - 1023;  // a is normal here
    e = (e2 * 78913) >> 18;                              // floor(e2 * log10(2)), give or take one
    if (a >= tens(e + 1)) ++e;
    else if (a < tens(e)) --e;
    x = a * tens(5 - e);
    return true;
}

// "000" "001" ... "999", four bytes an entry, so that one entry is one store.
struct digit_triples {
    char text[4000];
    digit_triples() {
        for (int i = 0; i < 1000; ++i) {
            text[4 * i] = static_cast<char>('0' + i / 100);
            text[4 * i + 1] = static_cast<char>('0' + (i / 10) % 10);
            text[4 * i + 2] = static_cast<char>('0' + i % 10);
            text[4 * i + 3] = '0';
        }
    }
};
const digit_triples triples;

// Eight bytes from `from` to `to`: the number's parts are written a word at a
// time and the end moved on by their length, so every caller leaves room
// for eight bytes past the longest text (number_room).
inline void put8(char* to, const char* from) { std::memcpy(to, from, 8); }

// The six-digit text of `value` at `p` (at most 13 characters, and up to
// eight bytes after them overwritten; 32 of room needed for the exact
// formatter); returns the end.
char* write_number(char* p, double value) {
    // Fast path: scale |value| to six digits before the point. Unless the
    // scaled value lies within tie_zone of a rounding tie, rounding it gives
    // the digits printf gives; near a tie, at the ends of the range and for
    // zero the exact formatter decides.
    double x;
    int e;
    if (!scale_to_six_digits(value, x, e)) {
        if (value == 0) {
            if (std::signbit(value)) *p++ = '-';
            *p++ = '0';
            return p;
        }
        return write_exact(p, value);
    }
    const long whole = static_cast<long>(x);
    const double frac = x - static_cast<double>(whole);
    if (std::fabs(frac - 0.5) < tie_zone || whole < 99999 || whole > 1000000) return write_exact(p, value);
    long digits = whole + (frac > 0.5 ? 1 : 0);
    if (digits >= 1000000) {
        digits /= 10;
        ++e;
    } else if (digits < 100000) {
        return write_exact(p, value);
    }

    // The six digits, then padding for the word-wide copies.
    char d[16];
    const long high = digits / 1000, low = digits - 1000 * high;
    std::memcpy(d, triples.text + 4 * high, 4);
    std::memcpy(d + 3, triples.text + 4 * low, 4);
    std::memset(d + 7, '0', 9);
    int last = 5;  // last significant digit once trailing zeros are dropped
    while (last > 0 && d[last] == '0') --last;

    if (value < 0) *p++ = '-';
    if (e >= 0 && e < 6) {
        put8(p, d);  // the integer part, d[0..e]
        p += e + 1;
        if (last > e) {
            *p = '.';
            put8(p + 1, d + e + 1);
            p += 1 + (last - e);
        }
    } else if (e < 0 && e >= -4) {
        put8(p, "0.000000");  // "0." and -e - 1 zeros
        p += 1 - e;
        put8(p, d);
        p += last + 1;
    } else {
        *p = d[0];
        if (last > 0) {
            p[1] = '.';
            put8(p + 2, d + 1);
            p += 1 + last;
        }
        ++p;
        *p++ = 'e';
        *p++ = e < 0 ? '-' : '+';
        const int m = e < 0 ? -e : e;  // at least two digits, at most three
        const int digits = m >= 100 ? 3 : 2;
        std::memcpy(p, triples.text + 4 * m + 3 - digits, 4);
        p += digits;
    }
    return p;
}

// Room a number needs in a row buffer: the exact formatter's, which holds
// write_number's own text and the eight bytes it may write past it.
constexpr std::size_t number_room = 32;

}  // namespace

void append_number(std::string& out, double value) {
    char buffer[number_room];
    out.append(buffer, static_cast<std::size_t>(write_number(buffer, value) - buffer));
}

bool prints_alike_within(double value, double band) {
    if (!(value > band)) return false;
    double x;
    int e;
    if (scale_to_six_digits(value, x, e) && x > 100000.5 && x < 999999.0) {
        const double frac = x - static_cast<double>(static_cast<long>(x));  // x > 0: truncation is floor
        if (std::fabs(frac - 0.5) > band * tens(5 - e) + tie_zone) return true;
    }
    // Rounding is monotonic: if both ends of the interval print alike, so
    // does everything between them.
    std::string low, high;
    append_exact(low, value - band);
    append_exact(high, value + band);
    return low == high;
}

void append_shortest(std::string& out, double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

std::string shortest(double value) {
    std::string text;
    append_shortest(text, value);
    return text;
}

void append_extent_row(std::string& out, double lower, double upper) {
    char buffer[2 * number_room + 2];
    char* p = write_number(buffer, lower);
    *p++ = ' ';
    p = write_number(p, upper);
    *p++ = '\n';
    out.append(buffer, static_cast<std::size_t>(p - buffer));
}

void append_profile_row(std::string& out, const double* row, int slices) {
    // Numbers gather in a buffer on the stack, handed over a block at a time.
    constexpr int block = 64;
    char buffer[block * (number_room + 1) + 1];
    char* p = buffer;
    for (int k = 0; k <= slices; ++k) {
        p = write_number(p, row[k]);
        *p++ = ' ';
        if ((k + 1) % block == 0) {
            out.append(buffer, static_cast<std::size_t>(p - buffer));
            p = buffer;
        }
    }
    *p++ = '\n';
    out.append(buffer, static_cast<std::size_t>(p - buffer));
}

void write_rows(long long first, long long last, const chunk_workers& workers,
                const std::function<void(std::string&, long long)>& append_row,
                const std::function<void(const std::string&)>& sink, text_rounds* kept) {
    // A round of chunks is formatted on every worker while the calling
    // thread hands the round before to the sink: two rounds' text at most,
    // a worker's share of it a constant. Workers busy elsewhere format a
    // round, then the calling thread hands it on while they go back.
    const long long chunks_per_round = workers.count;
    text_rounds own;
    text_rounds& rounds = kept ? *kept : own;
    rounds.ready(static_cast<std::size_t>(chunks_per_round));
    std::vector<std::string>* const text = rounds.text;
    long long pending = 0;
    int side = 0;
    const auto hand_out = [&](const std::vector<std::string>& done) {
        for (long long c = 0; c < pending; ++c) sink(done[static_cast<std::size_t>(c)]);
        pending = 0;
    };
    for (long long start = first; start < last; start += rows_per_chunk * chunks_per_round) {
        const long long chunks = std::min(chunks_per_round, (last - start + rows_per_chunk - 1) / rows_per_chunk);
        std::vector<std::string>& now = text[side];
        const std::vector<std::string>& before = text[1 - side];
        const auto format = [&](long long c, int) {
            // Formatted in a string of the worker's own (its room taken
            // from the chunk's): the chunks' strings lie side by side.
            std::string out;
            out.swap(now[static_cast<std::size_t>(c)]);
            out.clear();
            const long long begin = start + c * rows_per_chunk;
            const long long end = std::min(last, begin + rows_per_chunk);
            for (long long r = begin; r < end; ++r) append_row(out, r);
            now[static_cast<std::size_t>(c)].swap(out);
        };
        if (workers.run) {
            workers(chunks, format);
            pending = chunks;
            hand_out(now);
            continue;
        }
        parallel_chunks(workers.count, chunks, format, [&] { hand_out(before); });
        pending = chunks;
        side = 1 - side;
    }
    hand_out(text[1 - side]);
}

void write_rows(staged_file& file, long long rows, int workers,
                const std::function<void(std::string&, long long)>& append_row) {
    write_rows(0, rows, workers, append_row, [&file](const std::string& text) { file.write(text); });
}

}  // namespace feret
