// Fuzz target: the readers of the formats beside the dump (data files,
// extended XYZ, GSD, legacy VTK) on arbitrary bytes, told by their content as
// the command tells them. Every input either reads as frames or ends in an
// input_error; the frames keep the dump reader's promises: one value per row
// in every column, finite bounds with lo <= hi, the flags "pp" or "ff" as
// the periodic axes say, each column named once by the reader, and the
// finite values the caller asks for.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "feret/error.hh"
#include "feret/formats.hh"

#include "fuzz_support.hh"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void check_frame(const feret::dump_frame& f, bool all_finite) {
    require(f.atoms >= 0 && f.timestep >= 0 && !f.pieces.empty());
    for (int a = 0; a < 3; ++a) {
        require(std::isfinite(f.box[a][0]) && std::isfinite(f.box[a][1]) && f.box[a][0] <= f.box[a][1]);
        require(f.box_flags[a] == (f.periodic[a] ? "pp" : "ff"));
    }
    require(f.kept.size() == f.values.size());
    std::set<std::string> names(f.column_names.begin(), f.column_names.end());
    require(names.size() == f.column_names.size());
    for (std::size_t j = 0; j < f.values.size(); ++j) {
        require(f.kept[j] >= 0 && static_cast<std::size_t>(f.kept[j]) < f.column_names.size());
        require(f.values[j].size() == static_cast<std::size_t>(f.atoms));
        if (all_finite)
            for (const double v : f.values[j]) require(std::isfinite(v));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const fuzz_support::memory_file file(bytes);
    for (const bool all_finite : {false, true}) {
        try {
            feret::frame_series frames({file.path});
            if (frames.format() == feret::input_format::dump) return 0;  // fuzz_dump's
            feret::dump_frame f;
            const auto any = [](const std::string&) { return false; };
            for (int k = 0; k < 64; ++k) {
                const bool got = all_finite ? frames.next(f) : frames.next(f, {}, any);
                if (!got) break;
                check_frame(f, all_finite);
            }
        } catch (const feret::input_error&) {
        }
    }
    return 0;
}
