#include "feret/dump.hh"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/format.hh"
#include "core/run.hh"
#include "io/dump_parser.hh"
#include "io/frame_source.hh"
#include "io/text_input.hh"

namespace feret {

namespace {

using text::number;
using text::skip_blanks;
using text::split_fields;
using text::token_end;

constexpr std::size_t peek_window = std::size_t(1) << 16;   // what looks_like_dump() looks at
constexpr std::size_t first_reserve = std::size_t(1) << 16;  // rows reserved before the header count is trusted further
constexpr long long parallel_atoms = 20000;                     // atom lines a frame has before they are parsed on workers
constexpr std::size_t atoms_block_bytes = std::size_t(1) << 23;   // text parsed on the workers at a time

std::vector<std::string_view> split(const char* p, const char* e) {
    return split_fields(std::string_view(p, static_cast<std::size_t>(e - p)));
}

bool is_blank_line(const char* p, const char* e) { return skip_blanks(p, e) == e; }

bool is_item_line(const char* p, const char* e) {
    p = skip_blanks(p, e);
    return e - p >= 5 && std::memcmp(p, "ITEM:", 5) == 0;
}

// Words of `line` after "ITEM:" match `item` (e.g. "NUMBER OF ATOMS"); any further words are left for the caller.
bool is_item(const std::vector<std::string_view>& line, std::string_view item) {
    if (line.empty() || line[0] != "ITEM:") return false;
    std::size_t k = 1;
    for (std::string_view rest = item; !rest.empty(); ++k) {
        const std::size_t space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        if (k >= line.size() || line[k] != word) return false;
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    return true;
}

std::size_t item_words(std::string_view item) { return 2 + static_cast<std::size_t>(std::count(item.begin(), item.end(), ' ')); }

// A piece of the file quoted in a message: trimmed, and cut after 60 characters.
std::string quote(const char* p, const char* e) { return text::quote(std::string_view(p, static_cast<std::size_t>(e - p))); }

std::string quote(std::string_view s) { return text::quote(s); }

// The text from the first word to the last, quoted.
std::string quote(const std::vector<std::string_view>& words) {
    return quote(words.front().data(), words.back().data() + words.back().size());
}

// A non-negative decimal integer (optional '+') filling the words of a line alone.
bool parse_count(const std::vector<std::string_view>& words, long long& value) {
    return words.size() == 1 && text::parse_count(words[0], value);
}

bool valid_flag(std::string_view f) {
    if (f == "pp") return true;
    const auto side = [](char c) { return c == 'f' || c == 's' || c == 'm'; };
    return f.size() == 2 && side(f[0]) && side(f[1]);
}

const char* const axis_name[3] = {"x", "y", "z"};

}  // namespace

bool is_dump_item_line(const char* b, const char* e) { return is_item_line(b, e); }

void dump_frame::own_bounds(double lo[3], double hi[3]) const {
    for (int a = 0; a < 3; ++a) {
        lo[a] = box[a][0];
        hi[a] = box[a][1];
    }
    if (!tilted) return;
    const double xy = tilt[0], xz = tilt[1], yz = tilt[2];
    lo[0] -= std::min({0.0, xy, xz, xy + xz});
    hi[0] -= std::max({0.0, xy, xz, xy + xz});
    lo[1] -= std::min(0.0, yz);
    hi[1] -= std::max(0.0, yz);
}

const dump_piece& dump_frame::piece_of(std::size_t row) const {
    // The last piece whose first row is at or before `row`.
    const auto after = std::upper_bound(pieces.begin(), pieces.end(), row,
                                        [](std::size_t r, const dump_piece& p) { return r < p.first_row; });
    return after == pieces.begin() ? pieces.front() : *(after - 1);
}

int dump_frame::column(const std::string& name) const {
    for (std::size_t j = 0; j < kept.size(); ++j)
        if (column_names[static_cast<std::size_t>(kept[j])] == name) return static_cast<int>(j);
    return -1;
}

std::string rows_item(const dump_frame& f) { return f.local ? "ITEM: ENTRIES" : "ITEM: ATOMS"; }

std::string repeated_column(const dump_frame& f, const std::string& name) {
    std::size_t first = 0, count = 0;
    for (std::size_t c = 0; c < f.column_names.size(); ++c) {
        if (f.column_names[c] != name) continue;
        if (++count == 2)
            return "'" + rows_item(f) + "' names the column '" + name + "' twice (columns " + std::to_string(first + 1) + " and " +
                   std::to_string(c + 1) + ")";
        first = c;
    }
    return "";
}

std::string columns_list(const dump_frame& f) {
    constexpr std::size_t shown = 30;
    std::string text = "; its columns are";
    for (std::size_t c = 0; c < f.column_names.size() && c < shown; ++c) text += " " + f.column_names[c];
    if (f.column_names.size() > shown)
        text += " ... (" + std::to_string(f.column_names.size()) + " columns)";
    return text;
}

// The next line that is not blank; false at the end of the file.
bool dump_parser::next_nonblank_line(const char*& b, const char*& e) {
    while (next_line(b, e))
        if (!is_blank_line(b, e)) return true;
    return false;
}

// The words of the item line that must come next, checked against `item`.
std::vector<std::string_view> dump_parser::expect_item(std::string_view item) {
    const char *b, *e;
    const std::string name = "'ITEM: " + std::string(item) + "'";
    if (!next_nonblank_line(b, e)) fail(line, "the file ends here, expected " + name);
    std::vector<std::string_view> words = split(b, e);
    if (!is_item(words, item)) fail(line, "expected " + name + ", found " + quote(b, e));
    return words;
}

// The value line after an item header, as words; `what` names it in messages.
std::vector<std::string_view> dump_parser::value_line(const std::string& what) {
    const char *b, *e;
    if (!next_line(b, e)) fail(line, "the file ends here, expected " + what);
    if (is_blank_line(b, e) || is_item_line(b, e)) fail(line, "expected " + what + ", found " + quote(b, e));
    return split(b, e);
}

constexpr const char* tilt_name[3] = {"xy", "xz", "yz"};

// The three lines of 'ITEM: BOX BOUNDS abc origin' (edge vector a, b or c
// and the origin's x, y or z), as the box a tilted header with the same
// box gives: a restricted box, a along x, b in the x-y plane and c with
// positive z (the engines' own form; any other is refused, not rotated).
void dump_parser::read_general_box(dump_frame& f) {
    static constexpr const char* vector_name[3] = {"a", "b", "c"};
    double edge[3][3], origin[3];
    long long lines[3];
    for (int k = 0; k < 3; ++k) {
        const std::string what = std::string("edge vector ") + vector_name[k] + " and origin " + axis_name[k];
        const std::vector<std::string_view> words = value_line("the " + what);
        lines[k] = line;
        double v[4] = {0, 0, 0, 0};
        bool ok = words.size() == 4;
        for (std::size_t j = 0; ok && j < 4; ++j) {
            const char* p = words[j].data();
            ok = text::parse_number(p, words[j].data() + words[j].size(), v[j]) == number::ok;
        }
        if (!ok)
            fail(line, what + " " + quote(words) + " are not four finite numbers " + vector_name[k] + "x " +
                           vector_name[k] + "y " + vector_name[k] + "z " + axis_name[k] + "lo");
        std::copy(v, v + 3, edge[k]);
        origin[k] = v[3];
    }
    for (int k = 0; k < 3; ++k) {
        bool restricted = edge[k][k] > 0;
        for (int a = k + 1; a < 3; ++a) restricted = restricted && edge[k][a] == 0;
        if (!restricted)
            fail(lines[k], std::string("the box is not in LAMMPS's restricted form: edge vector ") + vector_name[k] +
                               " is (" + shortest(edge[k][0]) + ", " + shortest(edge[k][1]) + ", " +
                               shortest(edge[k][2]) + "), where a = (lx, 0, 0), b = (xy, ly, 0) and c = (xz, yz, lz) "
                               "with lx, ly, lz > 0; feret does not rotate a box (LAMMPS writes the restricted form "
                               "with 'dump_modify ID triclinic/general no')");
    }
    double hi[3];
    for (int a = 0; a < 3; ++a) hi[a] = origin[a] + edge[a][a];
    const double tilt[3] = {edge[1][0], edge[2][0], edge[2][1]};
    std::string flags[3];
    for (int a = 0; a < 3; ++a) flags[a] = f.box_flags[a];
    formats::set_box(f, origin, hi, f.periodic, tilt);
    for (int a = 0; a < 3; ++a) f.box_flags[a] = flags[a];
    f.tilted = true;  // as a tilted header is, whatever its tilts
}

// Reads a frame's header up to and including `ITEM: ATOMS`. False when
// only blank lines are left.
bool dump_parser::read_header(dump_frame& f) {
    const char *b, *e;
    if (!next_nonblank_line(b, e)) return false;
    std::vector<std::string_view> words = split(b, e);
    bool first = true;
    for (;;) {
        const bool units = is_item(words, "UNITS") && words.size() == 2;
        const bool time = is_item(words, "TIME") && words.size() == 2;
        if (!units && !time) break;
        value_line(units ? "the value of 'ITEM: UNITS'" : "the value of 'ITEM: TIME'");
        if (!next_nonblank_line(b, e)) fail(line, "the file ends here, expected 'ITEM: TIMESTEP'");
        words = split(b, e);
        first = false;
    }
    if (!is_item(words, "TIMESTEP") || words.size() != 2) {
        std::string message = "expected 'ITEM: TIMESTEP'";
        if (first && after_atoms)
            message += " after the " + std::to_string(last_atoms) + " atom lines of the frame at timestep " +
                       std::to_string(last_timestep);
        fail(line, message + ", found " + quote(b, e));
    }
    after_atoms = false;

    words = value_line("the timestep");
    f.timestep_line = line;
    if (!parse_count(words, f.timestep))
        fail(line, "timestep " + quote(words) +
                       " is not a non-negative 64-bit integer");

    // A dump local (LAMMPS `dump local`, which feret neighbours writes)
    // counts ENTRIES where a dump custom counts ATOMS.
    {
        const char *b, *e;
        if (!next_nonblank_line(b, e)) fail(line, "the file ends here, expected 'ITEM: NUMBER OF ATOMS'");
        words = split(b, e);
        f.local = is_item(words, "NUMBER OF ENTRIES") && words.size() == item_words("NUMBER OF ENTRIES");
        if (!f.local && !(is_item(words, "NUMBER OF ATOMS") && words.size() == item_words("NUMBER OF ATOMS")))
            fail(line, "expected 'ITEM: NUMBER OF ATOMS', found " + quote(b, e));
    }
    words = value_line(f.local ? "the number of entries" : "the number of atoms");
    if (!parse_count(words, f.atoms))
        fail(line, std::string(f.local ? "number of entries " : "number of atoms ") + quote(words) +
                       " is not a non-negative 64-bit integer");

    words = expect_item("BOX BOUNDS");
    std::size_t at = item_words("BOX BOUNDS");
    // The general form: the edge vectors and the origin, a line each axis.
    const bool general = words.size() > at && (words[at] == "abc" || words[at] == "origin");
    if (general) {
        if (!(words.size() >= at + 2 && words[at] == "abc" && words[at + 1] == "origin"))
            fail(line, "a general tilted box's 'ITEM: BOX BOUNDS' names 'abc origin' before the boundary flags, "
                       "found " + quote(words));
        at += 2;
    }
    for (std::size_t k = at; k < words.size(); ++k)
        if (words[k] == "abc" || words[k] == "origin")
            fail(line, "'abc origin' comes first in 'ITEM: BOX BOUNDS' (before the boundary flags), found " +
                           quote(words));
    f.tilted = !general && words.size() > at && (words[at] == "xy" || words[at] == "xz" || words[at] == "yz");
    if (f.tilted) {
        if (!(words.size() >= at + 3 && words[at] == "xy" && words[at + 1] == "xz" && words[at + 2] == "yz"))
            fail(line, "a tilted box's 'ITEM: BOX BOUNDS' names its tilt factors 'xy xz yz' before the boundary "
                       "flags, found " + quote(words));
        at += 3;
    }
    if (words.size() != at + 3)
        fail(line, "expected three boundary flags after 'ITEM: BOX BOUNDS' (such as 'pp ff ff'), found " +
                       quote(words));
    for (int a = 0; a < 3; ++a) {
        const std::string_view flag = words[at + static_cast<std::size_t>(a)];
        if (!valid_flag(flag))
            fail(line, "boundary flag " + quote(flag) + " is not 'pp' or two of the letters f, s, m");
        f.box_flags[a] = std::string(flag);
        f.periodic[a] = flag == "pp";
    }
    if (general) read_general_box(f);
    for (int a = 0; !general && a < 3; ++a) {
        const std::string what = std::string(axis_name[a]) + " bounds";
        words = value_line("the " + what);
        const std::string text = quote(words);
        double v[3] = {0, 0, 0};
        const std::size_t fields = f.tilted ? 3 : 2;
        bool ok = words.size() == fields;
        for (std::size_t k = 0; ok && k < fields; ++k) {
            const char* p = words[k].data();
            ok = text::parse_number(p, words[k].data() + words[k].size(), v[k]) == number::ok;
        }
        if (!ok && f.tilted)
            fail(line, what + " " + text + " are not three finite numbers lo hi " + tilt_name[a] +
                           " (a tilted box's bound lines end in a tilt factor)");
        if (!ok) fail(line, what + " " + text + " are not two finite numbers lo hi");
        if (v[0] > v[1]) fail(line, what + " " + text + " have lo > hi");
        f.box[a][0] = v[0];
        f.box[a][1] = v[1];
        f.tilt[a] = v[2];
    }

    const char* const rows = f.local ? "ENTRIES" : "ATOMS";
    words = expect_item(rows);
    if (words.size() == item_words(rows)) fail(line, "'" + rows_item(f) + "' names no columns");
    f.column_names.assign(words.begin() + static_cast<long>(item_words(rows)), words.end());
    f.first_atom_line = line + 1;
    return true;
}

[[noreturn]] void dump_parser::fail_count(const dump_frame& f, long long rows, bool at_end, long long at) const {
    const std::string counts = "frame at timestep " + std::to_string(f.timestep) + " has " + std::to_string(rows) +
                               (f.local ? " entry lines" : " atom lines") + ", its header says " +
                               std::to_string(f.atoms);
    fail(at, at_end ? "the file ends here: " + counts : counts);
}

[[noreturn]] void dump_parser::fail_fields(const dump_frame& f, const char* b, const char* e, long long at) const {
    std::size_t fields = 0;
    for (const char* p = skip_blanks(b, e); p < e; p = skip_blanks(token_end(p, e), e)) ++fields;
    fail(at, std::string(f.local ? "entry line has " : "atom line has ") + std::to_string(fields) +
                   " fields, expected " + std::to_string(f.column_names.size()) + " (the columns of '" + rows_item(f) +
                   "')");
}

// At most the number of atom lines left in a plain file: a line of
// `columns` fields takes at least 2 * columns bytes with its line break
// (the last one 1 less). 0 when the size is not known.
std::size_t dump_parser::most_rows(std::size_t columns) const {
    const long long left = text->bytes_left();
    return left > 0 ? static_cast<std::size_t>(left + 1) / (2 * columns) : 0;
}

[[noreturn]] void dump_parser::fail_value(const dump_frame& f, std::size_t c, const char* start, const char* e,
                                         number got, long long at) const {
    const char* t = token_end(start, e);
    fail(at, "column '" + f.column_names[c] + "' holds " + quote(start, t) +
                 (got == number::bad ? ", not a number" : ", not a finite number"));
}

void dump_parser::take_atom_line(const dump_frame& f, long long row, const char* b, const char* e,
                                 const std::vector<char>& keep, std::vector<std::vector<double>>& values) {
    const std::size_t columns = f.column_names.size();
    const char* p = skip_blanks(b, e);
    if (e - p >= 5 && std::memcmp(p, "ITEM:", 5) == 0) fail_count(f, row, false);
    std::size_t c = 0, j = 0;
    for (; p < e; p = skip_blanks(p, e), ++c) {
        if (c == columns) fail_fields(f, b, e);
        if (keep[c]) {
            double v;
            const char* start = p;
            const number got = text::parse_number(p, e, v);
            if (got != number::ok && !(got == number::not_finite && keep[c] == keep_any)) fail_value(f, c, start, e, got, line);
            values[j++].push_back(v);
        } else {
            p = token_end(p, e);
        }
    }
    if (c != columns) fail_fields(f, b, e);
}

void dump_parser::parse_atom_line(const dump_frame& f, long long row, long long at, const char* b, const char* e,
                                  const std::vector<char>& keep, double* const* out) const {
    const std::size_t columns = f.column_names.size();
    const char* p = skip_blanks(b, e);
    if (e - p >= 5 && std::memcmp(p, "ITEM:", 5) == 0) fail_count(f, row, false, at);
    std::size_t c = 0, j = 0;
    for (; p < e; p = skip_blanks(p, e), ++c) {
        if (c == columns) fail_fields(f, b, e, at);
        if (keep[c]) {
            double v;
            const char* start = p;
            const number got = text::parse_number(p, e, v);
            if (got != number::ok && !(got == number::not_finite && keep[c] == keep_any)) fail_value(f, c, start, e, got, at);
            out[j++][0] = v;
        } else {
            p = token_end(p, e);
        }
    }
    if (c != columns) fail_fields(f, b, e, at);
}

// Parses the atom lines of the frame whose header is in `f` into `values`
// (one vector a kept column), after the rows already there when
// `append`; keep[c] says whether column c is stored.
void dump_parser::read_atoms(const dump_frame& f, std::vector<std::vector<double>>& values,
                             const std::vector<char>& keep, bool append) {
    const std::size_t columns = f.column_names.size();
    const std::size_t n = static_cast<std::size_t>(f.atoms);
    const std::size_t base = append && !values.empty() ? values[0].size() : 0;
    // Rows fit without reallocation while row < room. The header's count
    // is trusted as far as the rest of a plain file can hold; beyond, or
    // in a compressed file, room doubles up to it, so that a true count
    // is never exceeded and a false one costs no more than the lines read.
    std::size_t room = values.empty() ? n : std::min(n, std::max(first_reserve, most_rows(columns)));
    for (auto& v : values) {
        if (!append) v.clear();
        v.reserve(base + room);
    }
    const int workers = f.atoms >= parallel_atoms ? worker_count(f.atoms, threads) : 1;
    if (workers > 1) {
        read_atoms_on_workers(f, values, keep, base, room, workers);
        atoms_done(f);
        return;
    }
    const char *b, *e;
    for (long long row = 0; row < f.atoms; ++row) {
        if (!next_line(b, e)) fail_count(f, row, true);
        if (static_cast<std::size_t>(row) == room) {
            room = std::min(n, 2 * room);
            for (auto& v : values) v.reserve(base + room);
        }
        take_atom_line(f, row, b, e, keep, values);
    }
    atoms_done(f);
}

void dump_parser::read_atoms_on_workers(const dump_frame& f, std::vector<std::vector<double>>& values,
                                        const std::vector<char>& keep, std::size_t base, std::size_t room,
                                        int workers) {
    const std::size_t n = static_cast<std::size_t>(f.atoms);
    const std::size_t pieces = 2 * static_cast<std::size_t>(workers);
    std::vector<const char*> cut(pieces + 1);
    std::vector<long long> first_row(pieces + 1);
    std::vector<std::exception_ptr> fault(pieces);
    std::size_t row = 0;  // of the frame, read so far
    while (row < n) {
        const long long line_before = text->line();
        long long lines = 0;
        const std::string_view block = text->take_lines(atoms_block_bytes, static_cast<long long>(n - row), lines);
        line = text->line();
        if (lines == 0) fail_count(f, static_cast<long long>(row), true);
        // Pieces of about equal bytes, each from a line's start to a line's end.
        const char* const begin = block.data();
        const char* const end = begin + block.size();
        cut[0] = begin;
        for (std::size_t k = 1; k < pieces; ++k) {
            const char* at = std::max(cut[k - 1], begin + block.size() * k / pieces);
            if (at > begin && at < end && at[-1] != '\n') {
                const void* nl = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
                at = nl ? static_cast<const char*>(nl) + 1 : end;
            }
            cut[k] = at;
        }
        cut[pieces] = end;
        // The rows' room: the header's count, trusted as read_atoms trusts it.
        if (row + static_cast<std::size_t>(lines) > room) {
            room = std::min(n, std::max(2 * room, row + static_cast<std::size_t>(lines)));
            for (auto& v : values) v.reserve(base + room);
        }
        for (auto& v : values) v.resize(base + row + static_cast<std::size_t>(lines));
        // Each piece's lines, counted on the workers, give its first row.
        std::vector<long long> counts(pieces, 0);
        parallel_chunks(workers, static_cast<long long>(pieces), [&](long long k, int) {
            long long c = 0;
            for (const char* p = cut[k]; p < cut[k + 1]; ++c) {
                const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(cut[k + 1] - p));
                p = nl ? static_cast<const char*>(nl) + 1 : cut[k + 1];
            }
            counts[static_cast<std::size_t>(k)] = c;
        });
        first_row[0] = 0;
        for (std::size_t k = 0; k < pieces; ++k) first_row[k + 1] = first_row[k] + counts[k];
        std::fill(fault.begin(), fault.end(), nullptr);
        parallel_chunks(workers, static_cast<long long>(pieces), [&](long long k, int) {
            const std::size_t piece = static_cast<std::size_t>(k);
            std::vector<double*> out(values.size());
            long long r = first_row[piece];
            try {
                for (const char* p = cut[piece]; p < cut[piece + 1]; ++r) {
                    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(cut[piece + 1] - p));
                    const char* e = nl ? static_cast<const char*>(nl) : cut[piece + 1];
                    const char* next = nl ? e + 1 : e;
                    if (e > p && e[-1] == '\r') --e;
                    const std::size_t at = base + row + static_cast<std::size_t>(r);
                    for (std::size_t j = 0; j < values.size(); ++j) out[j] = values[j].data() + at;
                    parse_atom_line(f, static_cast<long long>(row) + r, line_before + 1 + r, p, e, keep, out.data());
                    p = next;
                }
            } catch (...) {
                fault[piece] = std::current_exception();  // the piece's first; the pieces follow the file
            }
        });
        for (const std::exception_ptr& e : fault)
            if (e) std::rethrow_exception(e);
        row += static_cast<std::size_t>(lines);
    }
    text->shrink();  // before the frame is measured
}

// Passes over the atom lines of the frame whose header is in `f`, only looking for an early ITEM line.
void dump_parser::skip_atoms(const dump_frame& f) {
    const char *b, *e;
    for (long long row = 0; row < f.atoms; ++row) {
        if (!next_line(b, e)) fail_count(f, row, true);
        if (is_item_line(b, e)) fail_count(f, row, false);
    }
    atoms_done(f);
}

struct dump_reader::impl : dump_parser {};

dump_reader::dump_reader(const std::string& path)
    : dump_reader(std::make_unique<text::line_reader>(path, "a text dump")) {}

dump_reader::dump_reader(std::unique_ptr<text::line_reader> source) : impl_(std::make_unique<impl>()) {
    impl_->text = std::move(source);
    impl_->text->set_kind("a text dump");
    impl_->line = impl_->text->line();
}

dump_reader::~dump_reader() = default;
dump_reader::dump_reader(dump_reader&&) noexcept = default;
dump_reader& dump_reader::operator=(dump_reader&&) noexcept = default;

// Looks at the text ahead (the first 64 KiB), consuming nothing: whether it
// starts as a frame does, and that frame's timestep and the line of its value
// when they can be read there.
bool dump_parser::scan_ahead(long long* timestep, long long* timestep_line) {
    const std::string_view ahead = text->peek(peek_window);
    const char* p = ahead.data();
    const char* const stop = p + std::min(ahead.size(), peek_window);
    // Whole lines of the window only (the last one may end the file).
    const bool to_the_end = text->ended() && ahead.size() <= peek_window;
    long long at = text->line();
    const auto take_line = [&](const char*& b, const char*& e) {
        if (p >= stop) return false;
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
        if (!nl && !to_the_end) return false;
        b = p;
        e = nl ? static_cast<const char*>(nl) : stop;
        p = nl ? e + 1 : stop;
        ++at;
        return true;
    };
    const char *b, *e;
    for (;;) {
        if (!take_line(b, e)) return false;
        if (is_blank_line(b, e)) continue;
        const std::vector<std::string_view> words = split(b, e);
        if (is_item(words, "TIMESTEP")) {
            if (words.size() != 2) return false;
            if (timestep && take_line(b, e) && parse_count(split(b, e), *timestep)) {
                *timestep_line = at;
                return true;
            }
            return !timestep;
        }
        if (!(is_item(words, "UNITS") || is_item(words, "TIME")) || words.size() != 2) return false;
        if (!take_line(b, e) || is_blank_line(b, e) || is_item_line(b, e)) return false;  // the item's value
    }
}

// Asks keep() once per column of the frame's header whether to keep it;
// fills frame.kept and sizes frame.values; returns a flag per column.
std::vector<char> choose_columns(dump_frame& frame, const std::function<bool(const std::string&)>& keep,
                                 const std::function<bool(const std::string&)>& finite) {
    const std::size_t columns = frame.column_names.size();
    std::vector<char> kept(columns);
    frame.kept.clear();
    for (std::size_t c = 0; c < columns; ++c) {
        const std::string& name = frame.column_names[c];
        if (keep && !keep(name)) continue;
        kept[c] = !finite || finite(name) ? keep_finite : keep_any;
        frame.kept.push_back(static_cast<int>(c));
    }
    frame.values.resize(frame.kept.size());
    return kept;
}

bool dump_reader::looks_like_dump() { return impl_->scan_ahead(nullptr, nullptr); }

bool dump_reader::peek_timestep(long long& timestep, long long& line) { return impl_->scan_ahead(&timestep, &line); }

bool dump_reader::next(dump_frame& frame, const std::function<bool(const std::string&)>& keep,
                       const std::function<bool(const std::string&)>& finite) {
    impl& m = *impl_;
    if (!m.read_header(frame)) return false;
    frame.first_row = 0;
    frame.pieces.assign(1, dump_piece{m.text->name(), 0, frame.timestep_line, frame.first_atom_line});
    const std::vector<char> kept = choose_columns(frame, keep, finite);
    m.read_atoms(frame, frame.values, kept, false);
    return true;
}

bool dump_reader::skip(dump_frame& header_only) {
    impl& m = *impl_;
    if (!m.read_header(header_only)) return false;
    header_only.kept.clear();
    header_only.values.clear();
    header_only.first_row = 0;
    header_only.pieces.assign(1, dump_piece{m.text->name(), 0, header_only.timestep_line, header_only.first_atom_line});
    m.skip_atoms(header_only);
    return true;
}

const std::string& dump_reader::name() const { return impl_->text->name(); }

// ---- Several inputs, and the pieces of per-processor dumps.

namespace {

// Whether `text` is a piece number as the engines write it: 0, or digits not starting with 0.
bool piece_number(std::string_view text, long long& value) {
    if (text.empty() || text.size() > 9 || (text[0] == '0' && text.size() > 1)) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string bounds_text(const dump_frame& f, int a) {
    std::string t;
    for (int k = 0; k < 2; ++k) {
        char text[32];
        const auto r = std::to_chars(text, text + sizeof text, f.box[a][k]);
        t += (k ? " " : "") + std::string(text, r.ptr);
    }
    if (f.tilted) {
        char text[32];
        const auto r = std::to_chars(text, text + sizeof text, f.tilt[a]);
        t += " " + std::string(text, r.ptr);
    }
    return t;
}

}  // namespace

std::vector<std::string> expand_pieces(const std::string& path) {
    const std::size_t percent = path.find('%');
    if (percent == std::string::npos) return {path};
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string prefix = path.substr(0, percent), suffix = path.substr(percent + 1);
    const auto piece = [&](long long k) { return prefix + std::to_string(k) + suffix; };
    if (!exists(piece(0)) && is_regular_file(path)) return {path};  // a file that has '%' in its name
    if (percent < name_at)
        throw input_error(path, 0, "'%' stands for the processor's number in a file's name, not in a directory's");
    if (suffix.find('%') != std::string::npos)
        throw input_error(path, 0, "'%' comes more than once; the engines replace one by the processor's number");
    std::vector<std::string> pieces;
    while (exists(piece(static_cast<long long>(pieces.size())))) pieces.push_back(piece(static_cast<long long>(pieces.size())));
    if (pieces.empty()) throw input_error(path, 0, "no piece " + piece(0) + " (the pieces are numbered from 0)");
    // A piece beyond the first missing number: the files do not hold every processor's atoms.
    const std::string name_prefix = prefix.substr(name_at);
    if (DIR* d = ::opendir(dir.c_str())) {
        long long beyond = -1;
        while (const dirent* entry = ::readdir(d)) {
            const std::string_view name(entry->d_name);
            long long k = 0;
            if (name.size() > name_prefix.size() + suffix.size() && name.substr(0, name_prefix.size()) == name_prefix &&
                name.substr(name.size() - suffix.size()) == suffix &&
                piece_number(name.substr(name_prefix.size(), name.size() - name_prefix.size() - suffix.size()), k) &&
                k > static_cast<long long>(pieces.size()) && (beyond < 0 || k < beyond))
                beyond = k;
        }
        ::closedir(d);
        if (beyond >= 0)
            throw input_error(path, 0, "piece " + piece(beyond) + " exists but " +
                                           piece(static_cast<long long>(pieces.size())) +
                                           " does not: the pieces must be numbered 0, 1, 2, ... without a gap");
    }
    return pieces;
}

namespace {

// Whether `text` is a decimal integer as the engines write a timestep (any
// digits, also zero-padded), that fits a long long.
bool step_number(std::string_view text, long long& value) {
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of digits at the start of `text` (from_end: at its end).
std::size_t digit_run(std::string_view text, bool from_end) {
    std::size_t n = 0;
    while (n < text.size() && is_digit(from_end ? text[text.size() - 1 - n] : text[n])) ++n;
    return n;
}

// A file of a name with '*' (and maybe '%'): the numbers in their places.
struct matched_file {
    std::string step_text;  // what stands for '*'
    long long step = 0;
    long long piece = 0;    // what stands for '%', when the name has one
    std::string name;       // the file's name in the directory
};

}  // namespace

std::vector<std::vector<std::string>> expand_input(const std::string& path) {
    const std::size_t star = path.find('*');
    if (star == std::string::npos) return {expand_pieces(path)};
    const std::size_t slash = path.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string dir_text = path.substr(0, name_at);  // as the path gives it, for the files' names
    const std::string pattern = path.substr(name_at);
    const std::size_t percent = pattern.find('%');
    const auto refuse = [&](const std::string& message) -> std::vector<std::vector<std::string>> {
        if (is_regular_file(path)) return {{path}};  // a file that has '*' in its name
        throw input_error(path, 0, message);
    };
    if (star < name_at) return refuse("'*' stands for the timestep in a file's name, not in a directory's");
    if (path.find('%') < name_at)
        return refuse("'%' stands for the processor's number in a file's name, not in a directory's");
    const std::size_t star_at = star - name_at;
    if (pattern.find('*', star_at + 1) != std::string::npos)
        return refuse("'*' comes more than once; the engines replace one by the timestep");
    if (percent != std::string::npos && pattern.find('%', percent + 1) != std::string::npos)
        return refuse("'%' comes more than once; the engines replace one by the processor's number");
    // The name is head, a number, middle, a number, tail (one number without '%').
    const bool pieces = percent != std::string::npos;
    const std::size_t first = pieces ? std::min(star_at, percent) : star_at;
    const std::size_t second = pieces ? std::max(star_at, percent) : star_at;
    const std::string head = pattern.substr(0, first), tail = pattern.substr(second + 1);
    const std::string middle = pieces ? pattern.substr(first + 1, second - first - 1) : std::string();
    if (pieces && (middle.empty() || (is_digit(middle.front()) && is_digit(middle.back()))))
        return refuse("'%' and '*' need a character other than a digit between them, or the processor's number "
                      "and the timestep cannot be told apart in the files' names");
    // The numbers of a name, as (first, second); false when it does not match.
    const auto numbers = [&](std::string_view name, std::string_view& a, std::string_view& b) {
        if (name.size() < head.size() + tail.size() + middle.size() + (pieces ? 2 : 1) ||
            name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail)
            return false;
        std::string_view rest = name.substr(head.size(), name.size() - head.size() - tail.size());
        if (!pieces) {
            a = rest;
            return digit_run(rest, false) == rest.size();
        }
        // A number ends where the middle's first character (not a digit) is,
        // or starts after the middle's last one.
        std::size_t a_size = 0;
        if (!is_digit(middle.front())) {
            a_size = digit_run(rest, false);
        } else {
            const std::size_t b_size = digit_run(rest, true);
            if (b_size + middle.size() >= rest.size()) return false;
            a_size = rest.size() - b_size - middle.size();
        }
        if (a_size == 0 || a_size + middle.size() >= rest.size() || rest.substr(a_size, middle.size()) != middle)
            return false;
        a = rest.substr(0, a_size);
        b = rest.substr(a_size + middle.size());
        return digit_run(a, false) == a.size() && digit_run(b, false) == b.size();
    };
    std::vector<matched_file> files;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        const int error = errno;
        return refuse("cannot list the directory " + dir + ": " + std::strerror(error));
    }
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name(entry->d_name);
        std::string_view a, b;
        if (!numbers(name, a, b)) continue;
        const std::string_view step_text = !pieces || star_at < percent ? a : b;
        const std::string_view piece_text = !pieces ? std::string_view() : star_at < percent ? b : a;
        matched_file f;
        if (!step_number(step_text, f.step) || (pieces && !piece_number(piece_text, f.piece))) continue;
        f.step_text = std::string(step_text);
        f.name = std::string(name);
        files.push_back(std::move(f));
    }
    ::closedir(d);
    if (files.empty())
        return refuse(pieces ? "no file has numbers in place of '%' and '*' (the engines write a file a processor "
                               "and a timestep, '%' replaced by the processor's number, '*' by the timestep)"
                             : "no file has a number in place of '*' (the engines write a file a timestep, '*' "
                               "replaced by the timestep)");
    std::sort(files.begin(), files.end(), [](const matched_file& x, const matched_file& y) {
        return std::tie(x.step, x.step_text, x.piece) < std::tie(y.step, y.step_text, y.piece);
    });
    std::vector<std::vector<std::string>> inputs;
    // The name of piece `number` of the timestep written `step_text`.
    const auto piece_of = [&](const std::string& step_text, long long number) {
        std::string name = pattern;
        name.replace(star_at, 1, step_text);
        if (pieces) name.replace(name.find('%'), 1, std::to_string(number));
        return dir_text + name;
    };
    for (std::size_t k = 0; k < files.size();) {
        std::size_t end = k;
        while (end < files.size() && files[end].step_text == files[k].step_text) ++end;
        // One timestep's files: pieces 0, 1, 2, ... without a gap.
        const auto piece = [&](long long number) { return piece_of(files[k].step_text, number); };
        if (files[k].piece != 0) throw input_error(path, 0, "no piece " + piece(0) + " (the pieces are numbered from 0)");
        std::vector<std::string> input;
        for (std::size_t j = k; j < end; ++j) {
            const long long expected = static_cast<long long>(j - k);
            if (files[j].piece != expected)
                throw input_error(path, 0, "piece " + piece(files[j].piece) + " exists but " + piece(expected) +
                                               " does not: the pieces must be numbered 0, 1, 2, ... without a gap");
            input.push_back(dir_text + files[j].name);
        }
        inputs.push_back(std::move(input));
        k = end;
    }
    // Every timestep has the same pieces: a timestep short of one would be
    // measured without that piece's particles.
    std::size_t most = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k)
        if (inputs[k].size() > inputs[most].size()) most = k;
    for (std::size_t k = 0, first = 0; k < inputs.size(); first += inputs[k].size(), ++k) {
        if (inputs[k].size() == inputs[most].size()) continue;
        const long long missing = static_cast<long long>(inputs[k].size());
        throw input_error(path, 0, "no piece " + piece_of(files[first].step_text, missing) + " where " +
                                       inputs[most][static_cast<std::size_t>(missing)] +
                                       " exists: every timestep must have the same pieces");
    }
    return inputs;
}

// Reads the next header of every piece into headers[k], checked against the
// first piece's; whether there is a frame.
bool read_piece_headers(const std::vector<dump_parser*>& pieces, std::vector<dump_frame>& headers) {
    dump_parser& first = *pieces[0];
    const bool got = first.read_header(headers[0]);
    const dump_frame& h0 = headers[0];
    const std::string& name0 = first.text->name();
    const auto at = [&](long long line) { return " (" + name0 + " line " + std::to_string(line) + ")"; };
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        dump_parser& piece = *pieces[k];
        dump_frame& h = headers[k];
        const bool more = piece.read_header(h);
        if (more != got) {
            if (got)
                piece.fail(piece.line, "the file ends here, but the first piece has a frame at timestep " +
                                           std::to_string(h0.timestep) + at(h0.timestep_line));
            piece.fail(h.timestep_line, "timestep " + std::to_string(h.timestep) +
                                            ": the first piece has no frame here (it ends on line " +
                                            std::to_string(first.line) + " of " + name0 + ")");
        }
        if (!got) continue;
        if (h.timestep != h0.timestep)
            piece.fail(h.timestep_line, "timestep " + std::to_string(h.timestep) +
                                            ", but the first piece has timestep " + std::to_string(h0.timestep) +
                                            at(h0.timestep_line) + ": the pieces must hold the same frames");
        for (int a = 0; a < 3; ++a)
            if (h.box_flags[a] != h0.box_flags[a])
                piece.fail(h.first_atom_line - 5, "boundary flags differ from the first piece's" +
                                                      at(h0.first_atom_line - 5));
        if (h.tilted != h0.tilted)
            piece.fail(h.first_atom_line - 5, std::string(h.tilted ? "tilt factors" : "no tilt factors") +
                                                  ", unlike the first piece" + at(h0.first_atom_line - 5));
        for (int a = 0; a < 3; ++a)
            if (h.box[a][0] != h0.box[a][0] || h.box[a][1] != h0.box[a][1] || h.tilt[a] != h0.tilt[a])
                piece.fail(h.first_atom_line - 4 + a, std::string(axis_name[a]) + " bounds " + bounds_text(h, a) +
                                                          " differ from the first piece's " + bounds_text(h0, a) +
                                                          at(h0.first_atom_line - 4 + a));
        if (h.local != h0.local || h.column_names != h0.column_names)
            piece.fail(h.first_atom_line - 1,
                       "'" + rows_item(h) + "' names other columns than the first piece's" + at(h0.first_atom_line - 1));
    }
    return got;
}

// The frame the pieces' headers make: the first one's header, the atoms
// added up, and where each piece's rows start.
void join_piece_headers(const std::vector<dump_frame>& headers, const std::vector<std::string>& names, dump_frame& f) {
    const dump_frame& h0 = headers[0];
    f.timestep = h0.timestep;
    f.timestep_line = h0.timestep_line;
    for (int a = 0; a < 3; ++a) {
        f.box[a][0] = h0.box[a][0];
        f.box[a][1] = h0.box[a][1];
        f.periodic[a] = h0.periodic[a];
        f.box_flags[a] = h0.box_flags[a];
        f.tilt[a] = h0.tilt[a];
    }
    f.tilted = h0.tilted;
    f.local = h0.local;
    f.column_names = h0.column_names;
    f.first_atom_line = h0.first_atom_line;
    f.pieces.clear();
    f.atoms = 0;
    for (std::size_t k = 0; k < headers.size(); ++k) {
        const dump_frame& h = headers[k];
        f.pieces.push_back(dump_piece{names[k], static_cast<std::size_t>(f.atoms), h.timestep_line,
                                      h.first_atom_line});
        f.atoms += h.atoms;
    }
}

struct dump_series::impl {
    // One input: a dump, the pieces of a per-processor dump, or a file of
    // another format (formats.hh), whose frames come whole.
    struct source {
        std::vector<std::string> paths;
        bool closable = false;              // regular files, closed while their frames are not due
        bool pieces = false;                // one of the files a name with '%' or '*' stands for
        std::vector<dump_reader> readers;   // empty while closed
        std::vector<dump_frame> headers;    // the pending frame's header, per piece
        std::unique_ptr<frame_series::source> whole;  // another format's frames; null while closed
        dump_frame pending;                 // its pending frame, every column (their values only while open)
        bool started = false;               // its first header has been read
        bool stale = true;                  // the pending header must be read before the next choice
        bool ended = false;
        long long next = 0, next_line = 0;  // the pending frame's timestep and the line of its value
        bool emitted = false;
        long long last = 0, last_line = 0;  // the last frame read from it
        std::string name;                   // the first file's name in messages
    };
    std::vector<source> sources;
    std::vector<std::string> files;
    int threads = 1;
    std::size_t last = static_cast<std::size_t>(-1);  // the source of the last frame
    bool any = false;
    long long last_timestep = 0;

    // " (line N)" after a timestep another message names; "" in a binary file, which has no lines.
    static std::string line_note(long long line) { return line > 0 ? " (line " + std::to_string(line) + ")" : ""; }

    static bool blank(std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
    }

    static bool is_open(const source& s) { return !s.readers.empty() || s.whole; }

    // Opens the files of `s`, each told a dump or another format by its content.
    void open(source& s) const {
        if (is_open(s)) return;
        for (const std::string& p : s.paths) {
            auto in = std::make_unique<text::line_reader>(p, "a text dump");
            const input_format format = formats::format_of(*in);
            // Among several inputs, one without frames is named for what it is (a blank one is an empty dump).
            if (sources.size() > 1 && format == input_format::particle_file)
                throw input_error(in->name(), 0,
                                  "a particle file has no box and no timestep: it is read as the one INPUT, with --box");
            if (sources.size() > 1 && format == input_format::unknown && !blank(in->peek(peek_window)))
                throw input_error(in->name(), 0, unknown_format_message());
            if (formats::has_frames(format)) {
                if (s.paths.size() > 1)
                    throw input_error(in->name(), 0,
                                      std::string("is ") + format_name(format) +
                                          ": the per-processor pieces of a frame ('%') are read from dumps only");
                s.whole = formats::open_frames(std::move(in), format, p);
                return;
            }
            s.readers.emplace_back(std::move(in));
        }
        s.headers.resize(s.paths.size());
    }

    // (The pending header stays, for the message about a timestep in two
    // inputs; another format's frame gives back its values.)
    static void close(source& s) {
        s.readers.clear();
        s.whole.reset();
        std::vector<std::vector<double>>().swap(s.pending.values);
    }

    // Reads the next header of every piece of `s` (another format's whole frame): whether there is a frame.
    static bool read_headers(source& s) {
        if (s.whole) return s.whole->next(s.pending);
        std::vector<dump_parser*> pieces;
        for (dump_reader& r : s.readers) pieces.push_back(r.impl_.get());
        return read_piece_headers(pieces, s.headers);
    }

    // The pending frame's header: the first piece's, or another format's frame.
    static const dump_frame& pending_header(const source& s) { return s.whole ? s.pending : s.headers[0]; }

    // Brings the pending header of `s` up to date, opening it if need be; a
    // closable source that is not due yet is closed again.
    void refresh(source& s, bool keep_open) {
        open(s);
        // A look at a file closed again at once: another format's frame only
        // by its timestep where that can be found without reading it.
        const bool closing = !keep_open && s.closable && !s.emitted && sources.size() > 1;
        long long timestep = 0, line = 0;
        const bool looked = closing && s.whole && s.whole->first_timestep(timestep, line);
        if (looked) {
            s.pending = dump_frame();
            s.pending.timestep = timestep;
            s.pending.timestep_line = line;
        }
        const bool got = looked || read_headers(s);
        if (!got) {
            if (!s.started && (sources.size() > 1 || s.pieces)) {
                if (s.whole) throw input_error(s.name, 0, "empty input: it holds no frame");
                s.readers[0].impl_->fail(s.readers[0].impl_->line, "empty input: it holds no dump frame");
            }
            s.ended = true;
            close(s);
        } else {
            s.next = pending_header(s).timestep;
            s.next_line = pending_header(s).timestep_line;
            if (s.emitted && sources.size() > 1 && s.next < s.last)
                throw input_error(s.name, s.next_line, "timestep " + std::to_string(s.next) + " comes after timestep " +
                                                          std::to_string(s.last) + line_note(s.last_line) +
                                                          ": the inputs are merged in ascending timestep order, so "
                                                          "each one's frames must ascend");
            if (closing) close(s);
        }
        s.started = true;
        s.stale = false;
    }

    // The source of the next frame, its headers read; null at the end.
    source* choose() {
        for (;;) {
            source* best = nullptr;
            for (source& s : sources) {
                if (!s.ended && s.stale) refresh(s, false);
                if (!s.ended && (!best || s.next < best->next)) best = &s;
            }
            if (!best) return nullptr;
            for (const source& s : sources)
                if (&s != best && !s.ended && s.next == best->next) {
                    const source& later = &s > best ? s : *best;
                    const source& earlier = &s > best ? *best : s;
                    throw input_error(later.name, later.next_line,
                                      "timestep " + std::to_string(best->next) + " is also in " + earlier.name +
                                          line_note(earlier.next_line) +
                                          pieces_hint(earlier, later, best->next));
                }
            if (!is_open(*best)) {
                // Closed since its first look: read its header again, which may have changed.
                best->stale = true;
                refresh(*best, true);
                continue;
            }
            return best;
        }
    }

    // When the single files `a` and `b` hold `timestep` in frames of the same
    // box and columns, and their names differ in one number only (a piece
    // number, as the engines put for '%'): what the message adds, naming
    // them as pieces.
    static std::string pieces_hint(const source& a, const source& b, long long timestep) {
        if (a.paths.size() != 1 || b.paths.size() != 1 || a.headers.empty() || b.headers.empty()) return "";
        const dump_frame &x = a.headers[0], &y = b.headers[0];
        for (int k = 0; k < 3; ++k)
            if (x.box_flags[k] != y.box_flags[k] || x.box[k][0] != y.box[k][0] || x.box[k][1] != y.box[k][1] ||
                x.tilt[k] != y.tilt[k] || x.tilted != y.tilted)
                return "";
        if (x.column_names != y.column_names) return "";
        const std::string &p = a.paths[0], &q = b.paths[0];
        if (p.find_first_of("%*") != std::string::npos || q.find_first_of("%*") != std::string::npos) return "";
        // The names as runs of digits and of other characters.
        const auto runs = [](const std::string& name) {
            std::vector<std::pair<std::size_t, std::size_t>> r;  // start, length
            for (std::size_t k = 0; k < name.size();) {
                std::size_t end = k;
                while (end < name.size() && is_digit(name[end]) == is_digit(name[k])) ++end;
                r.emplace_back(k, end - k);
                k = end;
            }
            return r;
        };
        const auto rp = runs(p), rq = runs(q);
        if (rp.size() != rq.size()) return "";
        std::size_t differ = rp.size();
        for (std::size_t k = 0; k < rp.size(); ++k) {
            if (p.compare(rp[k].first, rp[k].second, q, rq[k].first, rq[k].second) == 0) continue;
            if (differ != rp.size()) return "";
            differ = k;
        }
        long long number = 0;
        const std::size_t slash = q.rfind('/');
        const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
        if (differ == rp.size() || rq[differ].first < name_at ||
            !piece_number(std::string_view(p).substr(rp[differ].first, rp[differ].second), number) ||
            !piece_number(std::string_view(q).substr(rq[differ].first, rq[differ].second), number))
            return "";
        const std::string by_piece = q.substr(0, rq[differ].first) + "%" + q.substr(rq[differ].first + rq[differ].second);
        std::string text = ": the two look like the per-processor pieces of one frame: name them as '" + by_piece + "'";
        // And the timestep in the name, when it is there: '*' for every timestep.
        const std::string step = std::to_string(timestep);
        for (std::size_t k = rq.size(); k-- > 0;) {
            if (k == differ || rq[k].first < name_at || q.compare(rq[k].first, rq[k].second, step) != 0) continue;
            std::string by_step = by_piece;
            const std::size_t at = rq[k].first - (k > differ ? rq[differ].second - 1 : 0);
            by_step.replace(at, step.size(), "*");
            text += " or '" + by_step + "'";
            break;
        }
        return text;
    }

    // The merged header of the pending frame of `s` into `f` (another format's whole frame: moved).
    static void take_header(source& s, dump_frame& f) {
        if (s.whole) {
            f = std::move(s.pending);
            s.pending = dump_frame();
            return;
        }
        std::vector<std::string> names;
        for (const dump_reader& r : s.readers) names.push_back(r.name());
        join_piece_headers(s.headers, names, f);
    }

    void done(source& s) {
        s.emitted = true;
        s.last = s.next;
        s.last_line = s.next_line;
        s.stale = true;
        last = static_cast<std::size_t>(&s - sources.data());
        any = true;
        last_timestep = s.next;
    }
};

dump_series::dump_series(const std::vector<std::string>& inputs) : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    bool standard_input = false;
    for (const std::string& input : inputs) {
        for (std::vector<std::string>& paths : expand_input(input)) {
            impl::source s;
            s.paths = std::move(paths);
            s.pieces = s.paths != std::vector<std::string>{input};
            s.closable = true;
            for (const std::string& p : s.paths) {
                if (p == "-") {
                    if (standard_input)
                        throw input_error("standard input", 0,
                                          "'-' is given more than once; standard input is read once");
                    standard_input = true;
                }
                s.closable = s.closable && is_regular_file(p);
                m.files.push_back(p);
            }
            s.name = text::input_name(s.paths[0]);
            m.sources.push_back(std::move(s));
        }
    }
    // Every file is opened now, so that one that cannot be is named at once;
    // with several inputs, regular files are closed again until they are due.
    for (impl::source& s : m.sources) {
        m.open(s);
        if (m.sources.size() > 1 && s.closable) m.close(s);
    }
}

dump_series::dump_series(dump_reader single) : impl_(std::make_unique<impl>()) {
    impl::source s;
    s.paths.push_back(single.name());
    s.name = single.name();
    s.readers.push_back(std::move(single));
    s.headers.resize(1);
    impl_->files.push_back(s.name);
    impl_->sources.push_back(std::move(s));
}

dump_series::~dump_series() = default;
dump_series::dump_series(dump_series&&) noexcept = default;
dump_series& dump_series::operator=(dump_series&&) noexcept = default;

bool dump_series::next(dump_frame& frame, const std::function<bool(const std::string&)>& keep,
                       const std::function<bool(const std::string&)>& finite) {
    impl& m = *impl_;
    impl::source* s = m.choose();
    if (!s) return false;
    impl::take_header(*s, frame);
    frame.first_row = 0;
    if (s->whole) {
        formats::keep_columns(frame, keep, finite);
        m.done(*s);
        return true;
    }
    const std::vector<char> kept = choose_columns(frame, keep, finite);
    for (std::size_t k = 0; k < s->readers.size(); ++k) {
        s->readers[k].impl_->threads = m.threads;
        s->readers[k].impl_->read_atoms(s->headers[k], frame.values, kept, k > 0);
    }
    m.done(*s);
    return true;
}

void dump_series::set_threads(int threads) { impl_->threads = threads < 0 ? 1 : threads; }

bool dump_series::skip(dump_frame& header_only) {
    impl& m = *impl_;
    impl::source* s = m.choose();
    if (!s) return false;
    impl::take_header(*s, header_only);
    header_only.kept.clear();
    header_only.values.clear();
    header_only.first_row = 0;
    if (!s->whole)
        for (std::size_t k = 0; k < s->readers.size(); ++k) s->readers[k].impl_->skip_atoms(s->headers[k]);
    m.done(*s);
    return true;
}

bool dump_series::peek_timestep(long long& timestep, long long& line, std::string& file) {
    impl& m = *impl_;
    if (m.last >= m.sources.size() || m.sources[m.last].readers.empty()) return false;
    dump_reader& r = m.sources[m.last].readers[0];
    file = r.name();
    return r.peek_timestep(timestep, line);
}

const std::vector<std::string>& dump_series::files() const { return impl_->files; }

}  // namespace feret
