// Fuzz target: the dump reader on arbitrary bytes. Every input either reads
// as frames or ends in an input_error that names a line; the frames keep the
// reader's promises (one value per atom line in every kept column, finite
// values, bounds lo <= hi, the flags as written). The same text is read three
// ways, which must agree: every column kept, a few columns kept (by name), and
// headers only (skip). The timestep peeked ahead is the one the frame then
// reads. When the first byte says so, the text is also read gzip-compressed,
// which must give the same frames and the same fault at the same line.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "feret/dump.hh"
#include "feret/error.hh"

#include "fuzz_support.hh"

namespace {

using fuzz_support::gzip;
using fuzz_support::memory_file;

void require(bool ok) {
    if (!ok) std::abort();
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

enum class mode { every_column, some_columns, headers };

// What one reading of a file gave: the frames read, then the fault, if any.
struct reading {
    std::vector<feret::dump_frame> frames;
    bool failed = false;
    long long fault_line = 0;
    std::string fault;
};

bool kept_by_name(const std::string& name) {
    static const char* const names[] = {"id", "x", "y", "z", "xs", "ys", "zs", "radius", "mux"};
    return std::find_if(std::begin(names), std::end(names), [&](const char* n) { return name == n; }) != std::end(names);
}

void check_frame(const feret::dump_frame& f, mode how, long long previous_end) {
    require(f.timestep >= 0 && f.atoms >= 0);
    require(f.timestep_line > previous_end && f.first_atom_line > f.timestep_line + 7);
    for (int a = 0; a < 3; ++a) {
        require(std::isfinite(f.box[a][0]) && std::isfinite(f.box[a][1]) && f.box[a][0] <= f.box[a][1]);
        const std::string& flag = f.box_flags[a];
        require(f.periodic[a] == (flag == "pp"));
        require(flag == "pp" || (flag.size() == 2 && std::strchr("fsm", flag[0]) && std::strchr("fsm", flag[1])));
    }
    require(!f.column_names.empty());
    if (how == mode::headers) {
        require(f.kept.empty() && f.values.empty());
        return;
    }
    require(f.values.size() == f.kept.size());
    for (std::size_t j = 0; j < f.kept.size(); ++j) {
        const int c = f.kept[j];
        require(c >= 0 && static_cast<std::size_t>(c) < f.column_names.size());
        require(j == 0 || f.kept[j - 1] < c);
        require(f.values[j].size() == static_cast<std::size_t>(f.atoms));
        for (double v : f.values[j]) require(std::isfinite(v));
    }
    // The kept columns are exactly those asked for.
    std::size_t asked = 0;
    for (const std::string& name : f.column_names) asked += how == mode::every_column || kept_by_name(name);
    require(asked == f.kept.size());
    for (std::size_t j = 0; j < f.kept.size(); ++j) {
        const std::string& name = f.column_names[static_cast<std::size_t>(f.kept[j])];
        require(how == mode::every_column || kept_by_name(name));
        require(f.column(name) >= 0 && f.column(name) <= static_cast<int>(j));
    }
}

reading read(const std::string& path, mode how, bool small) {
    reading r;
    try {
        feret::dump_reader reader(path);
        long long end = 0;  // the last line of the frame before
        for (;;) {
            long long peeked = 0, peeked_line = 0;
            const bool ahead = reader.peek_timestep(peeked, peeked_line);
            const bool looks = reader.looks_like_dump();
            require(!ahead || looks);
            feret::dump_frame f;
            bool got;
            try {
                got = how == mode::headers     ? reader.skip(f)
                      : how == mode::some_columns ? reader.next(f, kept_by_name)
                                               : reader.next(f);
            } catch (const feret::input_error& e) {
                // A timestep seen ahead is read before anything can go wrong.
                require(!ahead || e.line() > peeked_line);
                throw;
            }
            // Small files are seen ahead to their end: what does not look
            // like a frame is none.
            if (small && !looks) require(!got);
            if (!got) break;
            if (ahead) require(f.timestep == peeked && f.timestep_line == peeked_line);
            check_frame(f, how, end);
            end = f.first_atom_line + f.atoms - 1;
            r.frames.push_back(std::move(f));
        }
    } catch (const feret::input_error& e) {
        r.failed = true;
        r.fault_line = e.line();
        r.fault = e.message();
        require(e.line() > 0 && !e.message().empty());
    }
    return r;
}

bool same_header(const feret::dump_frame& a, const feret::dump_frame& b) {
    bool same = a.timestep == b.timestep && a.timestep_line == b.timestep_line && a.atoms == b.atoms &&
                a.column_names == b.column_names && a.first_atom_line == b.first_atom_line;
    for (int k = 0; k < 3; ++k)
        same = same && a.box_flags[k] == b.box_flags[k] && same_bits(a.box[k][0], b.box[k][0]) &&
               same_bits(a.box[k][1], b.box[k][1]);
    return same;
}

// Kept columns of `part` hold the same values as in `whole`, which keeps every column.
bool same_values(const feret::dump_frame& whole, const feret::dump_frame& part) {
    for (std::size_t j = 0; j < part.kept.size(); ++j) {
        const std::vector<double>& a = whole.values[static_cast<std::size_t>(part.kept[j])];
        const std::vector<double>& b = part.values[j];
        if (a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin(), same_bits)) return false;
    }
    return true;
}

// A reading that parses less of each line (fewer columns, or none) stops no
// earlier than the full one and agrees with it on every frame both read.
void check_laxer(const reading& full, const reading& lax) {
    require(lax.frames.size() >= full.frames.size());
    if (!full.failed) require(!lax.failed && lax.frames.size() == full.frames.size());
    if (lax.failed) require(full.failed && full.fault_line <= lax.fault_line);
    for (std::size_t k = 0; k < full.frames.size(); ++k) {
        require(same_header(full.frames[k], lax.frames[k]));
        require(same_values(full.frames[k], lax.frames[k]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool compressed = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool small = text.size() < (std::size_t(1) << 15);

    const memory_file plain(text);
    const reading full = read(plain.path, mode::every_column, small);
    check_laxer(full, read(plain.path, mode::some_columns, small));
    check_laxer(full, read(plain.path, mode::headers, small));

    // Text that already starts as gzip would be unpacked once only.
    if (compressed && !(text.size() >= 2 && text[0] == '\x1f' && text[1] == '\x8b')) {
        const memory_file packed(gzip(text));
        const reading g = read(packed.path, mode::every_column, small);
        require(g.failed == full.failed && g.fault_line == full.fault_line && g.fault == full.fault);
        require(g.frames.size() == full.frames.size());
        for (std::size_t k = 0; k < g.frames.size(); ++k) {
            require(same_header(full.frames[k], g.frames[k]) && full.frames[k].kept == g.frames[k].kept);
            require(same_values(full.frames[k], g.frames[k]));
        }
    }
    return 0;
}
