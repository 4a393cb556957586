// Fuzz target: the two table readers against readers written with a C++
// stream's >>, on the same bytes: the same records, values bit for bit, the
// same stopping point, the same ID and length checks. The particle reader is
// also fed the bytes in pieces, as it is fed beside the library's import.
// The first byte says which file the rest is and how it is cut into pieces.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "apps/tools/tables.hh"

#include "fuzz_support.hh"

namespace {

using fuzz_support::memory_file;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_particles(const std::string& text, std::size_t piece) {
    std::istringstream in(text);
    std::vector<feret::point> expected;
    std::size_t misnumbered = 0;
    int id;
    double x, y, z, r;
    bool reached_end;
    while (!(reached_end = !(in >> std::ws) || in.eof()) && in >> id >> x >> y >> z >> r) {
        expected.push_back({x, y, z});
        if (misnumbered == 0 && id != static_cast<long long>(expected.size())) misnumbered = expected.size();
    }

    std::vector<feret::point> centres;
    feret::particle_file_reader reader(&centres);
    for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(text.data() + at, std::min(piece, text.size() - at));
    reader.finish();
    std::vector<feret::point> from_file;
    const memory_file file(text);
    const feret::read_summary whole = feret::read_particle_table(file.path, from_file);
    for (const feret::read_summary* s : {&reader.summary(), &whole}) {
        if (s->records != expected.size() || s->reached_end != reached_end || s->misnumbered != misnumbered)
            std::abort();
    }
    for (const auto* table : {&centres, &from_file})
        for (std::size_t k = 0; k < expected.size(); ++k)
            if (!same_bits((*table)[k].x, expected[k].x) || !same_bits((*table)[k].y, expected[k].y) ||
                !same_bits((*table)[k].z, expected[k].z))
                std::abort();
}

void check_orientations(const std::string& text) {
    std::istringstream in(text);
    std::vector<feret::point> expected;
    std::vector<std::size_t> bad;
    int id;
    double x, y, z;
    bool reached_end;
    while (!(reached_end = !(in >> std::ws) || in.eof()) && in >> id >> x >> y >> z) {
        const double rr2 = (x * x + y * y) + z * z;
        const double rr = std::sqrt(rr2);
        if (!std::isnormal(rr2)) bad.push_back(expected.size());
        expected.push_back({x / rr, y / rr, z / rr});
    }
    std::vector<feret::point> directions;
    const memory_file file(text);
    const feret::read_summary s = feret::read_orientation_table(file.path, directions);
    if (s.records != expected.size() || s.reached_end != reached_end || s.bad_length != bad) std::abort();
    for (std::size_t k = 0; k < expected.size(); ++k)
        if (!same_bits(directions[k].x, expected[k].x) || !same_bits(directions[k].y, expected[k].y) ||
            !same_bits(directions[k].z, expected[k].z))
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) check_orientations(text);
    else check_particles(text, 1 + (data[0] >> 1));
    return 0;
}
