/*
 * Holds append_number to the text a default output stream gives for the same double, which is six
 * significant digits in the style of %g. Hand-written examples pin both formatters to literal
 * text; after that the stream is the reference for random bit patterns, near-ties, decade edges
 * and a spread of ordinary magnitudes. The last test checks prints_alike_within by formatting both
 * ends of the band and comparing the texts.
 */
#include "core/format.hh"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

using namespace feret;

namespace {
std::string stream_text(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}
std::string fast_text(double v) {
    std::string out;
    append_number(out, v);
    return out;
}
}  // namespace

TEST(format_test, writes_the_examples_of_the_table_formats) {
    // 123456.5 is an exact tie and goes to the even 123456; 999999.5 goes up to 1000000, whose
    // exponent 6 reaches the precision and so switches to 1e+06. On the small side 0.0001 is the
    // last power of ten in fixed notation.
    const std::pair<double, const char*> rows[] = {
        {0.0, "0"}, {2.0, "2"}, {0.5, "0.5"}, {-0.125, "-0.125"}, {1.5e-5, "1.5e-05"}, {2.5e6, "2.5e+06"},
        {0.08, "0.08"}, {7.92, "7.92"}, {1e-5, "1e-05"}, {-5.55112e-17, "-5.55112e-17"}, {123456.5, "123456"},
        {999999.5, "1e+06"}, {0.0001, "0.0001"}, {1234567.0, "1.23457e+06"},
    };
    for (const auto& [value, text] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fast_text(value), text);
        EXPECT_EQ(stream_text(value), text);
    }
}

TEST(format_test, matches_the_default_stream_formatting_bit_for_bit) {
    // Random bit patterns cover every exponent; values near decimal ties at
    // the sixth digit are where a formatter that rounds twice goes wrong.
    std::mt19937_64 gen(12345);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int checked = 0;
    for (int i = 0; i < 200000; ++i) {
        double v;
        if (i % 2 == 0) {
            const std::uint64_t bits = gen();
            std::memcpy(&v, &bits, sizeof v);
            // An exponent field of all ones means infinity or NaN, about one pattern in 2048, so
            // few cases are lost.
            if (!std::isfinite(v)) continue;
        } else {
            const double tie = std::round(unit(gen) * 1e6) + 0.5;  // xxxxxx.5 at the 7th digit
            // The tie is scaled by 10^-20 to 10^19 and moved to a neighbouring double; for a
            // positive tie the target 0.0 gives the one below and 1e300 the one above.
            v = std::nextafter(tie * std::pow(10.0, static_cast<int>(gen() % 40) - 20), (i % 4 == 1) ? 0.0 : 1e300);
        }
        ASSERT_EQ(fast_text(v), stream_text(v)) << std::hexfloat << v;
        ++checked;
    }
    // Random patterns are unlikely to hit these: the sign of negative zero, the smallest subnormal
    // and both ends of the normal range.
    for (double v : {-0.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::min()})
        EXPECT_EQ(fast_text(v), stream_text(v));
    EXPECT_GT(checked, 150000);
}

TEST(format_test, decade_edges_and_values_of_every_magnitude) {
    // Around each power of ten and each value that rounds up into the next
    // decade (where %g may also switch between fixed and exponent notation).
    int checked = 0;
    for (int k = -320; k <= 308; ++k) {
        // 9.999995 is the tie between 9.99999 and 10, with one value just below and one just above
        // it; the bases ending in 5 at the seventh digit are ties within a decade.
        for (double base : {1.0, 9.999995, 9.9999949999, 9.99999500001, 1.000005, 5.000005, 1.2345650}) {
            double v = base * std::pow(10.0, k);
            if (!std::isfinite(v) || v == 0.0) continue;
            for (int step = 0; step < 3; ++step) {
                for (double w : {v, -v}) {
                    ASSERT_EQ(fast_text(w), stream_text(w)) << std::hexfloat << w;
                    ++checked;
                }
                v = std::nextafter(v, 1e308);
            }
        }
    }
    // Values spread evenly over the magnitudes the tables hold.
    std::mt19937_64 gen(99);
    std::uniform_real_distribution<double> exponent(-12.0, 3.0);
    for (int i = 0; i < 200000; ++i) {
        const double v = std::pow(10.0, exponent(gen)) * (i % 3 == 0 ? -1.0 : 1.0);
        ASSERT_EQ(fast_text(v), stream_text(v)) << std::hexfloat << v;
    }
    // Only the first loop counts: 629 exponents, 7 bases, 3 steps and 2 signs make 26418 cases
    // before the skipped ones.
    EXPECT_GT(checked, 20000);
}

TEST(format_test, prints_alike_within_a_band) {
    EXPECT_TRUE(prints_alike_within(0.123456, 1e-12));
    EXPECT_FALSE(prints_alike_within(0.1234565, 1e-12)) << "a decimal tie at the seventh digit";
    EXPECT_FALSE(prints_alike_within(9.999995, 1e-12)) << "rounds into the next decade";
    EXPECT_FALSE(prints_alike_within(1e-13, 1e-12)) << "not above the band";
    // Against the definition: both ends of the band print alike.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> exponent(-10.0, 2.0), digit(0.0, 1.0);
    int differ = 0;
    for (int i = 0; i < 100000; ++i) {
        double v = std::pow(10.0, exponent(gen));
        // Every second value is put next to a tie: 0.1234567 has a sixth-digit unit of 1e-6, so it
        // becomes 123456.5 units, or 0.1234565, then shifts by at most 5e-12 of itself.
        if (i % 2) v = (std::floor(v / std::pow(10.0, std::floor(std::log10(v)) - 5)) + 0.5) *
                       std::pow(10.0, std::floor(std::log10(v)) - 5) * (1 + 1e-11 * (digit(gen) - 0.5));
        // The band is between 1e-14 and 1e-8 of v, so it is sometimes narrower and sometimes wider
        // than the shift off the tie, and both answers occur.
        const double band = v * std::pow(10.0, -8 - 6 * digit(gen));
        const bool alike = fast_text(v - band) == fast_text(v + band);
        ASSERT_EQ(prints_alike_within(v, band), alike) << std::hexfloat << v << " band " << band;
        differ += !alike;
    }
    EXPECT_GT(differ, 1000) << "the cases near ties should often differ";
}
