#include "analysis/format.hh"

#include <vector>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "analysis/config.hh"
#include "analysis/result_file.hh"
#include "analysis/run.hh"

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

// "00" "01" ... "99"
struct digit_pairs {
    char text[200];
    digit_pairs() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
const digit_pairs pairs;

// The six-digit text of `value` at `p` (at most 13 characters; 32 of room
// needed for the exact formatter); returns the end.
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

    char d[6];
    const long high = digits / 10000, middle = (digits / 100) % 100, low = digits % 100;
    std::memcpy(d, pairs.text + 2 * high, 2);
    std::memcpy(d + 2, pairs.text + 2 * middle, 2);
    std::memcpy(d + 4, pairs.text + 2 * low, 2);
    int last = 5;  // last significant digit once trailing zeros are dropped
    while (last > 0 && d[last] == '0') --last;

    if (value < 0) *p++ = '-';
    if (e >= -4 && e < 6) {
        if (e >= 0) {
            for (int i = 0; i <= e; ++i) *p++ = d[i];
            if (last > e) {
                *p++ = '.';
                for (int i = e + 1; i <= last; ++i) *p++ = d[i];
            }
        } else {
            *p++ = '0';
            *p++ = '.';
            for (int i = -1; i > e; --i) *p++ = '0';
            for (int i = 0; i <= last; ++i) *p++ = d[i];
        }
    } else {
        *p++ = d[0];
        if (last > 0) {
            *p++ = '.';
            for (int i = 1; i <= last; ++i) *p++ = d[i];
        }
        *p++ = 'e';
        *p++ = e < 0 ? '-' : '+';
        const int m = e < 0 ? -e : e;
        if (m >= 100) *p++ = static_cast<char>('0' + m / 100);
        std::memcpy(p, pairs.text + 2 * (m % 100), 2);
        p += 2;
    }
    return p;
}

// Room a number needs in a row buffer: write_number's own, with the exact
// formatter's.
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

void write_rows(long long first, long long last, int workers,
                const std::function<void(std::string&, long long)>& append_row,
                const std::function<void(const std::string&)>& sink) {
    const long long chunks_per_round = 4LL * workers;
    std::vector<std::string> text(static_cast<std::size_t>(chunks_per_round));
    for (long long start = first; start < last; start += rows_per_chunk * chunks_per_round) {
        const long long chunks = std::min(chunks_per_round, (last - start + rows_per_chunk - 1) / rows_per_chunk);
        parallel_chunks(workers, chunks, [&](long long c, int) {
            std::string& out = text[static_cast<std::size_t>(c)];
            out.clear();
            const long long begin = start + c * rows_per_chunk;
            const long long end = std::min(last, begin + rows_per_chunk);
            for (long long r = begin; r < end; ++r) append_row(out, r);
        });
        for (long long c = 0; c < chunks; ++c) sink(text[static_cast<std::size_t>(c)]);
    }
}

void write_rows(staged_file& file, long long rows, int workers,
                const std::function<void(std::string&, long long)>& append_row) {
    write_rows(0, rows, workers, append_row, [&file](const std::string& text) { file.write(text); });
}

}  // namespace feret
