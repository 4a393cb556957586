#include "analysis/format.hh"

#include <charconv>

void append_number(std::string& out, double value) {
    // General format with precision 6 is specified to produce the same text
    // as printf("%.6g"), which is what an ostream's default formatting uses.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    out.append(buffer, result.ptr);
}
