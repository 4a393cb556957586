// Fuzz target: the particle file's record reader against the loop of
// fscanf(file, "%d %lg %lg %lg %lg") it stands in for: the same records,
// bit for bit, and the same end, with reads of any size. The first byte
// chooses the read size; the rest is the file.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/record_scan.hh"

#include "fuzz_support.hh"

namespace {

struct record {
    int id;
    double v[4];
};

std::string trace_of(const std::vector<record>& records, int got) {
    std::string t;
    for (const record& r : records) {
        t += std::to_string(r.id);
        for (double x : r.v) {
            std::uint64_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            t += ' ' + std::to_string(bits);
        }
        t += '\n';
    }
    return t + "end " + std::to_string(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<record> expected;
    int expected_got = 0;
    {
        fuzz_support::memory_file file(text);
        std::FILE* f = std::fopen(file.path.c_str(), "r");
        if (!f) std::abort();
        record r{};
        while ((expected_got = std::fscanf(f, "%d %lg %lg %lg %lg", &r.id, &r.v[0], &r.v[1], &r.v[2], &r.v[3])) == 5)
            expected.push_back(r);
        std::fclose(f);
    }
    std::vector<record> read;
    int got = 0;
    {
        fuzz_support::memory_file file(text);
        std::FILE* f = std::fopen(file.path.c_str(), "r");
        if (!f) std::abort();
        got = feret::detail::scan_records(
            f, [&](int id, double x, double y, double z, double r) { read.push_back({id, {x, y, z, r}}); }, chunk);
        std::fclose(f);
    }
    if (trace_of(read, got) != trace_of(expected, expected_got)) std::abort();
    return 0;
}
