// The scanner must read exactly what a C++ stream's >> reads: the same
// values, bit for bit, and the same point of failure.

#include "apps/tools/scanner.hh"

#include <cstring>
#include <memory>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using feret::number_scanner;

// Reads numbers of the given kinds ('i' int, 'd' double) in turn until one
// fails; returns the bits of every value read, then "fail" or "end". `in`
// adapts a stream or a scanner: at_end(), read_int(int&), read_double(double&).
template <class reader>
std::string trace(reader in, const std::string& kinds) {
    std::string text;
    for (std::size_t k = 0;; ++k) {
        if (in.at_end()) return text + "end";
        if (kinds[k % kinds.size()] == 'i') {
            int v;
            if (!in.read_int(v)) return text + "fail";
            text += std::to_string(v) + " ";
        } else {
            double v;
            if (!in.read_double(v)) return text + "fail";
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            text += std::to_string(bits) + " ";
        }
    }
}

// A stream read with >>, as the scanner must read.
struct stream_reader {
    std::shared_ptr<std::istringstream> in;
    explicit stream_reader(const std::string& text) : in(std::make_shared<std::istringstream>(text)) {}
    bool at_end() { return !(*in >> std::ws) || in->eof(); }
    bool read_int(int& v) { return static_cast<bool>(*in >> v); }
    bool read_double(double& v) { return static_cast<bool>(*in >> v); }
};

// The scanner over the whole text at once, or fed in pieces of `piece` bytes
// with a rewind whenever a number runs past the bytes fed so far.
struct scanner_reader {
    std::shared_ptr<number_scanner> in;
    std::string text;
    std::size_t piece, fed = 0;
    scanner_reader(const std::string& t, std::size_t p)
        : in(std::make_shared<number_scanner>(p ? number_scanner::fed() : number_scanner::from_text(t))),
          text(t), piece(p) {}
    template <class step>
    bool retry(const step& f) {
        if (!piece) return f();
        for (;;) {
            in->mark();
            const bool ok = f();
            if (!in->starved()) return ok;
            in->rewind();
            if (fed < text.size()) {
                const std::size_t n = std::min(piece, text.size() - fed);
                in->feed(text.data() + fed, n);
                fed += n;
            } else {
                in->close();
            }
        }
    }
    bool at_end() { return retry([&] { return in->at_end(); }); }
    bool read_int(int& v) { return retry([&] { return in->read_int(v); }); }
    bool read_double(double& v) { return retry([&] { return in->read_double(v); }); }
};

std::string stream_trace(const std::string& text, const std::string& kinds) {
    return trace(stream_reader(text), kinds);
}

std::string scanner_trace(const std::string& text, const std::string& kinds, std::size_t piece = 0) {
    return trace(scanner_reader(text, piece), kinds);
}

}  // namespace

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
        for (std::size_t piece : {1, 3}) EXPECT_EQ(scanner_trace(text, "idd", piece), stream_trace(text, "idd"));
    }
}

TEST(scanner_test, random_texts_read_as_the_stream_reads_them) {
    const std::string alphabet = "0123456789012345678901234567890123456789+-..eE  \n\tx";
    std::mt19937 gen(2024);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int length = 1 + static_cast<int>(gen() % 40);
        for (int k = 0; k < length; ++k) text += alphabet[gen() % alphabet.size()];
        for (const char* kinds : {"d", "i", "idddd"}) {
            const std::string expected = stream_trace(text, kinds);
            ASSERT_EQ(scanner_trace(text, kinds), expected) << "text: '" << text << "'";
            ASSERT_EQ(scanner_trace(text, kinds, 1 + i % 5), expected) << "fed in pieces: '" << text << "'";
        }
    }
}
