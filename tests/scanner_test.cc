// The scanner must read exactly what a C++ stream's >> reads: the same
// values, bit for bit, and the same point of failure.

#include "analysis/scanner.hh"

#include <cstring>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// Reads numbers of the given kinds in turn until one fails; returns the
// bits of every value read, then "fail" or "end".
std::string stream_trace(const std::string& text, const std::string& kinds) {
    std::istringstream in(text);
    std::string trace;
    for (std::size_t k = 0;; ++k) {
        // Both conditions mean that no characters are left. A number that runs up to the last
        // character already sets eofbit, and skipping blanks may then set failbit too, depending
        // on the library. A failed number never gets here, as it returns at once.
        if (!(in >> std::ws) || in.eof()) return trace + "end";
        // The kinds repeat: with "idd", items 0, 3, 6 are read as int and the others as double.
        if (kinds[k % kinds.size()] == 'i') {
            int v;
            if (!(in >> v)) return trace + "fail";
            trace += std::to_string(v) + " ";
        } else {
            double v;
            if (!(in >> v)) return trace + "fail";
            std::uint64_t bits;
            // Bits tell 0 from -0 and keep tiny values such as 2.5e-310 apart, which to_string
            // would print as 0.000000.
            std::memcpy(&bits, &v, sizeof bits);
            trace += std::to_string(bits) + " ";
        }
    }
}

std::string scanner_trace(const std::string& text, const std::string& kinds) {
    number_scanner in = number_scanner::from_text(text);
    std::string trace;
    for (std::size_t k = 0;; ++k) {
        // Blanks at the end of the text must count as the end here, or the trace would say "fail"
        // where the stream's says "end".
        if (in.at_end()) return trace + "end";
        if (kinds[k % kinds.size()] == 'i') {
            int v;
            if (!in.read_int(v)) return trace + "fail";
            trace += std::to_string(v) + " ";
        } else {
            double v;
            if (!in.read_double(v)) return trace + "fail";
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            trace += std::to_string(bits) + " ";
        }
    }
}

}  // namespace

// Reading goes on after a number that stops early: "1.2.3" read as doubles gives 1.2 and then .3,
// while read as ints it gives 1 and then fails at the point.
TEST(scanner_test, reads_what_the_stream_reads) {
    const char* texts[] = {
        "1 0.5 -0.25 +3 1e-3", "1.", ".5", ".", "+", "-", "+-1", "1e", "1e+", "1E5", "1.e5", ".e5", "e5",
        "-0", "0x1p-1", "inf", "nan", "1e999", "-1e999", "1e-400", "2.5e-310", "00012.500", "1.2.3", "1e5e5",
        "123456789012345678901234567890", "0.1000000000000000055511151231257827021181583404541015625",
        "2147483647 2147483648", "-2147483648 -2147483649", "1,5", "\t\v\f\r\n 7", "1\x01", "9e-324",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(scanner_trace(text, "d"), stream_trace(text, "d"));
        EXPECT_EQ(scanner_trace(text, "i"), stream_trace(text, "i"));
        EXPECT_EQ(scanner_trace(text, "idd"), stream_trace(text, "idd"));
    }
}

TEST(scanner_test, random_texts_read_as_the_stream_reads_them) {
    // Digits take 40 of the 51 places, so that many texts hold real numbers between the stray
    // signs, points and exponents.
    const std::string alphabet = "0123456789012345678901234567890123456789+-..eE  \n\tx";
    std::mt19937 gen(2024);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int length = 1 + static_cast<int>(gen() % 40);
        for (int k = 0; k < length; ++k) text += alphabet[gen() % alphabet.size()];
        for (const char* kinds : {"d", "i", "idddd"}) {
            // Stops at the first mismatch, and the message shows the text that caused it.
            ASSERT_EQ(scanner_trace(text, kinds), stream_trace(text, kinds)) << "text: '" << text << "'";
        }
    }
}
