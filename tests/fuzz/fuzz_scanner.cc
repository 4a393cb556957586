// Fuzz target: the number scanner against a C++ stream's >>. For every input
// the two must read the same values, bit for bit, and fail at the same
// point, whether the scanner reads the text whole or fed in small pieces.
// The first byte picks the kinds of numbers read in turn.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "apps/tools/scanner.hh"

namespace {

std::string stream_trace(const std::string& text, const std::string& kinds) {
    std::istringstream in(text);
    std::string trace;
    for (std::size_t k = 0;; ++k) {
        if (!(in >> std::ws) || in.eof()) return trace + "end";
        if (kinds[k % kinds.size()] == 'i') {
            int v;
            if (!(in >> v)) return trace + "fail";
            trace += std::to_string(v) + " ";
        } else {
            double v;
            if (!(in >> v)) return trace + "fail";
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            trace += std::to_string(bits) + " ";
        }
    }
}

// piece 0: the whole text at once; otherwise fed `piece` bytes at a time.
std::string scanner_trace(const std::string& text, const std::string& kinds, std::size_t piece) {
    feret::number_scanner in = piece ? feret::number_scanner::fed() : feret::number_scanner::from_text(text);
    std::size_t fed = 0;
    const auto attempt = [&](const auto& step) {
        for (;;) {
            if (piece) in.mark();
            const bool ok = step();
            if (!piece || !in.starved()) return ok;
            in.rewind();
            if (fed < text.size()) {
                const std::size_t n = std::min(piece, text.size() - fed);
                in.feed(text.data() + fed, n);
                fed += n;
            } else {
                in.close();
            }
        }
    };
    std::string trace;
    for (std::size_t k = 0;; ++k) {
        if (attempt([&] { return in.at_end(); })) return trace + "end";
        if (kinds[k % kinds.size()] == 'i') {
            int v;
            if (!attempt([&] { return in.read_int(v); })) return trace + "fail";
            trace += std::to_string(v) + " ";
        } else {
            double v;
            if (!attempt([&] { return in.read_double(v); })) return trace + "fail";
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            trace += std::to_string(bits) + " ";
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const kinds[] = {"d", "i", "idddd", "iddd"};
    const std::string kind = kinds[data[0] % 4];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string expected = stream_trace(text, kind);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{1} + data[0] % 7}) {
        if (scanner_trace(text, kind, piece) != expected) std::abort();
    }
    return 0;
}
