// The distributed dump reader against the serial one, under mpirun at any
// number of ranks: for every dump of the table (written here, plus the
// bundled examples), read with both, step by step (peek, then next or skip),
// every rank must get the serial reader's headers and faults, the ranks'
// rows put together in rank order must be the serial rows bit for bit, and
// the shares must follow one another. Each dump is read keeping every
// column, keeping all but "type" (a column whose faults then do not
// count), and keeping every column but asking finite values of id, x, y
// and z only (nan and inf elsewhere are kept). The per-processor dumps of a second table (pieces written here)
// are read the same way with the distributed pieces reader against
// dump_series. Every rank runs every test, in the same order, as the
// readers are collective; rank 0 prints the results, the other ranks only
// their failed checks, and all exit with the same status.
//   spread_input_test [gtest options] WORK_DIR EXAMPLES_DIR

#include <mpi.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "distributed/distributed.hh"
#include "distributed/spread_input.hh"
#include "feret/dump.hh"
#include "support.hh"

using namespace feret;

namespace {

using test_support::dump_text;

int rank = 0, ranks = 1;
std::string work_dir, examples_dir;  // from the command line

// Writes `text()` to `path` on rank 0; whether it could, on every rank once
// it is written. Collective.
bool written(const std::string& path, const std::function<std::string()>& text) {
    int ok = rank == 0 ? static_cast<bool>(std::ofstream(path, std::ios::binary) << text()) : 0;
    if (distributed::active()) MPI_Bcast(&ok, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return ok != 0;
}

void barrier() {
    if (distributed::active()) MPI_Barrier(MPI_COMM_WORLD);
}

// ---- Fixtures.

std::string atom_line(int id, double x, const std::string& gap = " ") {
    std::ostringstream s;
    s.precision(17);
    s << id << gap << 1 + id % 3 << gap << x << gap << 0.25 * x + id << gap << -x * 1e-7 << gap << 0.001 * (1 + id % 5);
    return s.str();
}

// A frame in the tests' box and columns whose header says `atoms`, with no atom lines yet.
dump_text empty_frame(long long timestep, long long atoms, const std::string& nl = "\n") {
    return dump_text{timestep, "pp ff fs", {"0 1", "-0.5 0.5", "0 2.5"}, "id type x y z radius", {}, atoms, nl, true};
}

std::string header(long long timestep, long long atoms) { return empty_frame(timestep, atoms).str(); }

// A frame of `atoms` lines; line(row) may replace a row's text.
template <class edit_type>
std::string frame(long long timestep, int atoms, const edit_type& edit, int lines = -1) {
    dump_text t = empty_frame(timestep, atoms);
    for (int r = 0; r < (lines < 0 ? atoms : lines); ++r) t.rows.push_back(edit(r, atom_line(r + 1, 0.001 * r * r + 1.0 / (r + 3))));
    return t.str();
}

std::string frame(long long timestep, int atoms, int lines = -1) {
    return frame(timestep, atoms, [](int, const std::string& l) { return l; }, lines);
}

struct dump_case {
    std::string name;
    std::function<std::string()> text;  // the dump, written to WORK_DIR/NAME.dump; null: the file path() names
    std::function<std::string()> path;
    bool even = false;  // lines of about one length: the shares must come out about equal
    std::string fault;  // what the serial reader's fault says, in part; empty for a good dump
    bool type_fault = false;  // the fault is in column "type": none when it is not kept
    bool once = false;        // large: read keeping every column only, and removed after
    bool not_finite = false;  // the fault is a value that is not finite outside id x y z: none when kept as it is
};

std::vector<dump_case> cases() {
    std::vector<dump_case> c;
    c.push_back({"two_frames", [] { return frame(10, 6) + frame(20, 7); }, nullptr, false, "", false, false});
    c.push_back({"crlf_blank_lines_no_final_break", [] {
                     // "\r\n", items before the timestep, blank lines between frames, tabs and runs of blanks, no final line break.
                     dump_text first = empty_frame(1, 4, "\r\n"), second = empty_frame(2, 3, "\r\n");
                     for (int r = 0; r < 4; ++r) first.rows.push_back(" \t" + atom_line(r + 1, 0.5 * r, "  \t ") + " ");
                     for (int r = 0; r < 3; ++r) second.rows.push_back(atom_line(r + 1, 0.25 * r));
                     second.final_break = false;
                     return "ITEM: UNITS\r\nsi\r\nITEM: TIME\r\n0.5\r\n" + first.str() + "\r\n  \r\n" + second.str();
                 }, nullptr, false, "", false, false});
    c.push_back({"zero_atom_frames", [] { return header(0, 0) + frame(5, 3) + header(6, 0) + "\n\n  \n"; }, nullptr, false, "", false, false});
    c.push_back({"zero_atom_frame_last_no_break", [] {
                     dump_text last = empty_frame(6, 0);
                     last.final_break = false;
                     return frame(5, 3) + last.str();
                 }, nullptr, false, "", false, false});
    c.push_back({"empty_file", [] { return std::string(); }, nullptr, false, "", false, false});
    c.push_back({"blank_lines_only", [] { return std::string("\n  \n\t\n"); }, nullptr, false, "", false, false});
    // The first lines short, the rest long: the window sized from the first lines is too small.
    c.push_back({"lines_grow", [] {
                     return frame(1, 40, [](int r, const std::string& l) { return r < 5 ? l : l + std::string(300, ' '); }) +
                            frame(2, 40, [](int r, const std::string& l) { return r < 3 ? l : std::string(500, ' ') + l; });
                 }, nullptr, false, "", false, false});
    // The first lines long, the rest short: the window runs into the frames after.
    c.push_back({"lines_shrink", [] {
                     return frame(1, 30, [](int r, const std::string& l) { return r < 4 ? l + std::string(2000, ' ') : l; }) +
                            frame(2, 30) + frame(3, 5) + frame(4, 30);
                 }, nullptr, false, "", false, false});
    // A line of 3 MiB: over the counting ranges and the reading chunks.
    c.push_back({"long_line", [] {
                     return frame(7, 20, [](int r, const std::string& l) {
                                return r == 9 ? "10 1" + std::string(3 << 20, ' ') + "0.5 0.5 0.5 0.01" : l;
                            }) + frame(8, 5);
                 }, nullptr, false, "", false, false});
    c.push_back({"many_even_lines", [] { return frame(100, 400) + frame(200, 400) + frame(300, 400) + frame(400, 400); }, nullptr, true, "", false, false});
    c.push_back({"poured5k", nullptr, [] { return examples_dir + "/poured5k.dump"; }, true, "", false, false});
    c.push_back({"periodic_frames", nullptr, [] { return examples_dir + "/periodic.dump"; }, false, "", false, false});

    // Faults.
    c.push_back({"ends_early_no_break", [] {
                     std::string t = frame(2, 10, 7);
                     return frame(1, 5) + t.substr(0, t.size() - 1);
                 }, nullptr, false, "line 30: the file ends here: frame at timestep 2 has 7 atom lines, its header says 10", false, false});
    c.push_back({"ends_early_at_atoms_item", [] { return frame(1, 5) + header(2, 4); }, nullptr, false, "line 23: the file ends here: frame at timestep 2 has 0 atom lines, its header says 4", false, false});
    c.push_back({"ends_early_blank_lines", [] { return frame(1, 10, 7) + "\n\n\n"; }, nullptr, false, "line 17: atom line has 0 fields, expected 6", false, false});
    c.push_back({"item_among_atoms", [] { return frame(1, 12, 8) + frame(2, 5); }, nullptr, false, "line 18: frame at timestep 1 has 8 atom lines, its header says 12", false, false});
    // In the second frame, which is skipped: only the ITEM line counts there.
    c.push_back({"item_among_skipped_atoms", [] { return frame(1, 3) + frame(2, 40, 25) + frame(3, 5); }, nullptr, false, "line 47: frame at timestep 2 has 25 atom lines, its header says 40", false, false});
    c.push_back({"bad_number_late", [] {
                     return frame(1, 300, [](int r, const std::string& l) { return r == 280 ? "281 1 0.5x 0 0 0.01" : l; });
                 }, nullptr, false, "line 290: column 'x' holds '0.5x', not a number", false, false});
    c.push_back({"bad_type_only", [] {
                     return frame(1, 50, [](int r, const std::string& l) { return r == 30 ? "31 abc 0.5 0 0 0.01" : l; });
                 }, nullptr, false, "line 40: column 'type' holds 'abc', not a number", true, false});
    c.push_back({"not_finite", [] {
                     return frame(1, 50, [](int r, const std::string& l) { return r == 45 ? "46 1 0.5 inf 0 0.01" : l; });
                 }, nullptr, false, "line 55: column 'y' holds 'inf', not a finite number", false, false});
    // nan and inf as the dump writer and printf write them, and other spellings.
    c.push_back({"not_finite_type", [] {
                     return frame(1, 60, [](int r, const std::string& l) {
                         const char* const texts[] = {"nan", "-nan", "inf", "-inf", "1e400", "NaN"};
                         return r % 9 == 4 && r < 54 ? std::to_string(r + 1) + " " + texts[r / 9] + l.substr(l.find(' ', l.find(' ') + 1)) : l;
                     });
                 }, nullptr, false, "line 14: column 'type' holds 'nan', not a finite number", true, false, true});
    c.push_back({"not_finite_radius", [] {
                     return frame(1, 200, [](int r, const std::string& l) { return r == 150 || r == 170 ? l.substr(0, l.rfind(' ')) + " -inf" : l; }) +
                            frame(2, 3);
                 }, nullptr, false, "line 160: column 'radius' holds '-inf', not a finite number", false, false, true});
    c.push_back({"two_faults_first_wins", [] {
                     return frame(1, 300, [](int r, const std::string& l) {
                         return r == 70 ? l + " 7" : r == 250 ? "251 1 nan 0 0 0.01" : r == 260 ? "ITEM: ATOMS" : l;
                     });
                 }, nullptr, false, "line 80: atom line has 7 fields, expected 6", false, false});
    c.push_back({"too_few_fields", [] {
                     return frame(1, 60, [](int r, const std::string& l) { return r == 59 ? "60 1 0.5" : l; });
                 }, nullptr, false, "line 69: atom line has 3 fields, expected 6", false, false});
    c.push_back({"too_many_lines", [] { return frame(1, 5, 7) + frame(2, 5); }, nullptr, false, "line 15: expected 'ITEM: TIMESTEP' after the 5 atom lines of the frame at timestep 1, found", false, false});
    c.push_back({"bad_next_header", [] { return frame(1, 20) + "ITEM: TIMESTEP\n-4\n" + frame(2, 3); }, nullptr, false, "line 31: timestep '-4' is not a non-negative 64-bit integer", false, false});
    // Past the longest line a reader takes, in the middle of a frame.
    c.push_back({"overlong_line", [] {
                     return frame(3, 40, [](int r, const std::string& l) {
                         return r == 20 ? "21 1" + std::string(std::size_t(1) << 26, ' ') + "0.5 0.5 0.5 0.01" : l;
                     });
                 }, nullptr, false, "line 30: line is longer than 64 MiB: not a text dump", false, true});
    c.push_back({"missing", nullptr, [] { return work_dir + "/no such.dump"; }, false, "no such.dump: cannot open: No such file or directory", false, false});
    // A header cut short after the x bounds.
    c.push_back({"truncated_header", [] { return frame(1, 20) + "ITEM: TIMESTEP\n2\nITEM: NUMBER OF ATOMS\n3\nITEM: BOX BOUNDS pp pp pp\n0 1\n"; },
                 nullptr, false, "line 35: the file ends here, expected the y bounds", false, false});
    return c;
}

// ---- Per-processor dumps.

// A piece of a frame: its header says `atoms`, it holds `lines` atom lines (default: atoms), IDs from `first_id`.
template <class edit_type>
std::string piece(long long timestep, int first_id, int atoms, const edit_type& edit, int lines = -1) {
    dump_text t = empty_frame(timestep, atoms);
    for (int r = 0; r < (lines < 0 ? atoms : lines); ++r)
        t.rows.push_back(edit(r, atom_line(first_id + r, 0.01 * (first_id + r) + 1.0 / (r + 3))));
    return t.str();
}

std::string piece(long long timestep, int first_id, int atoms, int lines = -1) {
    return piece(timestep, first_id, atoms, [](int, const std::string& l) { return l; }, lines);
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

std::string crlf(const std::string& text) {
    std::string t;
    for (char c : text) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return t;
}

struct pieces_case {
    std::string name;
    std::vector<std::string> texts;  // piece k is NAME.k.dump
    std::string fault;               // what dump_series' fault says, in part; empty for a good set
    bool not_finite = false;         // the fault is a value that is not finite outside id x y z
};

std::vector<pieces_case> piece_cases() {
    const auto bad_row = [](int row) {
        return [row](int r, const std::string& l) { return r == row ? "99 1 0.5x 0 0 0.01" : l; };
    };
    std::vector<pieces_case> c;
    // Pieces of different sizes, an empty one among them, frames with no atoms at all.
    c.push_back({"three_uneven",
                 {piece(10, 1, 40) + piece(20, 1, 5) + piece(30, 1, 0) + header(40, 0),
                  piece(10, 41, 0) + piece(20, 6, 120) + piece(30, 1, 7) + header(40, 0),
                  piece(10, 41, 75) + piece(20, 126, 1) + piece(30, 8, 0) + header(40, 0)},
                 ""});
    c.push_back({"one_piece", {piece(1, 1, 30) + piece(2, 1, 31) + piece(3, 1, 0) + piece(4, 1, 9)}, ""});
    {
        // Enough rows for the shares' sizes to be checked at four ranks.
        const int sizes[5][2] = {{100, 3}, {0, 40}, {150, 0}, {90, 17}, {160, 1}};
        std::vector<std::string> texts;
        for (int k = 0, id = 1; k < 5; ++k) {
            texts.push_back(piece(100, id, sizes[k][0]) + piece(200, id, sizes[k][1]) + piece(300, id, 2 * k));
            id += sizes[k][0];
        }
        c.push_back({"five_pieces", texts, ""});
    }
    {
        std::string p0 = crlf(piece(1, 1, 6) + "\n \n" + piece(2, 1, 4) + piece(3, 1, 2)), p1 = crlf(piece(1, 7, 3) + piece(2, 5, 9) + piece(3, 3, 5));
        p0.resize(p0.size() - 2);
        p1.resize(p1.size() - 2);
        c.push_back({"crlf_no_final_break", {p0, p1}, ""});
    }

    // Faults.
    c.push_back({"empty_pieces", {"", "\n"}, "empty input: it holds no dump frame"});
    c.push_back({"timestep_differs", {piece(1, 1, 5) + piece(2, 1, 5), piece(1, 6, 5) + piece(3, 6, 5)},
                 "timestep_differs.1.dump: line 16: timestep 3, but the first piece has timestep 2"});
    c.push_back({"bounds_differ", {piece(1, 1, 5), piece(1, 6, 5), replaced(piece(1, 11, 5), "0 2.5", "0 2.75")},
                 "bounds_differ.2.dump: line 8: z bounds 0 2.75 differ from the first piece's 0 2.5"});
    c.push_back({"flags_differ",
                 {piece(1, 1, 5) + piece(2, 1, 5) + piece(3, 1, 1), piece(1, 6, 4) + replaced(piece(2, 6, 5), "fs", "ff") + piece(3, 2, 1)},
                 "flags_differ.1.dump: line 18: boundary flags differ from the first piece's"});
    c.push_back({"columns_differ", {piece(1, 1, 5), replaced(piece(1, 6, 5), "radius", "diameter")},
                 "columns_differ.1.dump: line 9: 'ITEM: ATOMS' names other columns than the first piece's"});
    c.push_back({"piece_ends_early", {piece(1, 1, 5) + piece(2, 1, 10), piece(1, 6, 4) + piece(2, 11, 10, 7)},
                 "piece_ends_early.1.dump: line 29: the file ends here: frame at timestep 2 has 7 atom lines, its header says 10"});
    c.push_back({"piece_ends_frame_early", {piece(1, 1, 5) + piece(2, 1, 5), piece(1, 6, 8, 5) + piece(2, 6, 5)},
                 "piece_ends_frame_early.1.dump: line 15: frame at timestep 1 has 5 atom lines, its header says 8"});
    c.push_back({"piece_too_long", {piece(1, 1, 5) + piece(2, 1, 5), piece(1, 6, 5, 7) + piece(2, 6, 5)},
                 "piece_too_long.1.dump: line 15: expected 'ITEM: TIMESTEP' after the 5 atom lines of the frame at timestep 1"});
    c.push_back({"piece_misses_frame", {piece(1, 1, 5) + piece(2, 1, 5), piece(1, 6, 5)},
                 "the file ends here, but the first piece has a frame at timestep 2"});
    // All headers are read before any atom line: a header fault in a later piece comes first.
    c.push_back({"header_fault_beats_bad_number",
                 {piece(1, 1, 60, bad_row(30)), piece(1, 61, 5), piece(1, 66, 5), piece(1, 71, 5),
                  replaced(piece(1, 76, 5), "radius", "diameter")},
                 "header_fault_beats_bad_number.4.dump: line 9: 'ITEM: ATOMS' names other columns"});
    // Then the atom lines piece after piece: a bad number comes before a later piece's short frame.
    c.push_back({"bad_number_beats_short_piece",
                 {piece(1, 1, 40), piece(1, 41, 50, bad_row(20)), piece(1, 91, 30), piece(1, 121, 30, 12)},
                 "bad_number_beats_short_piece.1.dump: line 30: column 'x' holds '0.5x', not a number"});
    c.push_back({"not_finite_radius_in_a_piece",
                 {piece(1, 1, 40) + piece(2, 1, 4), piece(1, 41, 50, [](int r, const std::string& l) {
                      return r == 20 ? l.substr(0, l.rfind(' ')) + " nan" : l;
                  }) + piece(2, 5, 30)},
                 "not_finite_radius_in_a_piece.1.dump: line 30: column 'radius' holds 'nan', not a finite number", true});
    c.push_back({"bad_number_late_piece",
                 {piece(1, 1, 40) + piece(2, 1, 4) + piece(3, 1, 30), piece(1, 41, 50) + piece(2, 5, 4) + piece(3, 31, 60, bad_row(55))},
                 "bad_number_late_piece.1.dump: line 137: column 'x' holds '0.5x', not a number"});
    return c;
}

// ---- What a reader gave, step by step.

struct step {
    std::string what;          // "peek", "next", "skip", "end" or "fault"
    std::string text;          // the header, the peek's answer, or the fault
    std::vector<std::vector<double>> values;
    std::size_t first_row = 0;
};

std::string describe(const dump_frame& f, const std::vector<std::string>& asked) {
    std::ostringstream s;
    s.precision(17);
    s << "timestep " << f.timestep << " (line " << f.timestep_line << "), " << f.atoms << " atoms from line "
      << f.first_atom_line << ", box";
    for (int a = 0; a < 3; ++a) s << ' ' << f.box[a][0] << ' ' << f.box[a][1] << ' ' << f.box_flags[a] << f.periodic[a];
    s << ", columns";
    for (const std::string& n : f.column_names) s << ' ' << n;
    s << ", kept";
    for (int k : f.kept) s << ' ' << k;
    s << ", asked";
    for (const std::string& n : asked) s << ' ' << n;
    s << ", pieces";
    for (const dump_piece& p : f.pieces) s << ' ' << p.file << ' ' << p.first_row << ' ' << p.timestep_line << ' ' << p.first_atom_line;
    return s.str();
}

// The look ahead, as each reader has it; a series also names the file.
template <class reader_type>
bool peek(reader_type& reader, long long& timestep, long long& line, std::string&) {
    return reader.peek_timestep(timestep, line);
}

bool peek(dump_series& series, long long& timestep, long long& line, std::string& file) {
    return series.peek_timestep(timestep, line, file);
}

bool peek(distributed::spread_pieces_reader& reader, long long& timestep, long long& line, std::string& file) {
    return reader.peek_timestep(timestep, line, file);
}

// How a reading keeps the columns.
enum class keeping { all, all_but_type, finite_centres };

const keeping keepings[] = {keeping::all, keeping::all_but_type, keeping::finite_centres};

std::string describe(keeping k) {
    return k == keeping::all ? " (all columns)" : k == keeping::all_but_type ? " (all but type)" : " (nan kept but in id x y z)";
}

// Reads every frame: peek, then next, except every third frame from the second on, skip.
template <class reader_type>
std::vector<step> read_all(reader_type& reader, keeping how) {
    std::vector<step> steps;
    std::vector<std::string> asked;
    const auto keep = [&](const std::string& name) {
        asked.push_back(name);
        return name != "type";
    };
    const std::function<bool(const std::string&)> keep_all;
    const std::function<bool(const std::string&)> centres = [&](const std::string& name) {
        asked.push_back("finite " + name);
        return name == "id" || name == "x" || name == "y" || name == "z";
    };
    dump_frame f;
    try {
        for (int k = 0;; ++k) {
            long long timestep = -1, line = -1;
            std::string file;
            const bool peeked = peek(reader, timestep, line, file);
            steps.push_back({"peek", peeked ? std::to_string(timestep) + " " + std::to_string(line) + " " + file : "none", {}, 0});
            asked.clear();
            const bool skip = k % 3 == 1;
            const bool got = skip ? reader.skip(f)
                                  : reader.next(f, how == keeping::all_but_type ? keep : keep_all,
                                                how == keeping::finite_centres ? centres : keep_all);
            if (!got) {
                steps.push_back({"end", "", {}, 0});
                break;
            }
            steps.push_back({skip ? "skip" : "next", describe(f, asked), f.values, f.first_row});
        }
    } catch (const std::exception& e) {
        steps.push_back({"fault", e.what(), {}, 0});
    }
    return steps;
}

// ---- Rank 0 puts the ranks' rows together.

std::vector<long long> gather(long long mine) {
    std::vector<long long> all(static_cast<std::size_t>(ranks));
    MPI_Gather(&mine, 1, MPI_LONG_LONG, all.data(), 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
    return all;
}

std::vector<double> gather(const std::vector<double>& mine, const std::vector<long long>& counts) {
    std::vector<int> sizes(counts.begin(), counts.end()), at(sizes.size(), 0);
    for (std::size_t q = 1; q < at.size(); ++q) at[q] = at[q - 1] + sizes[q - 1];
    std::vector<double> all(rank == 0 && !sizes.empty() ? static_cast<std::size_t>(at.back() + sizes.back()) : 0);
    MPI_Gatherv(mine.data(), static_cast<int>(mine.size()), MPI_DOUBLE, all.data(), sizes.data(), at.data(), MPI_DOUBLE,
                0, MPI_COMM_WORLD);
    return all;
}

void problem(const std::string& where, const std::string& what) { ADD_FAILURE() << where << ": " << what; }

// Compares the two readings; collective (the ranks took the same steps, or none could gather).
void compare(const std::string& where, const std::vector<step>& serial, const std::vector<step>& spread, bool even) {
    // The same number of steps on every rank: the spread reader's steps are collective.
    const std::size_t n = std::min(serial.size(), spread.size());
    if (serial.size() != spread.size())
        problem(where, std::to_string(serial.size()) + " steps serially, " + std::to_string(spread.size()) + " spread");
    for (std::size_t k = 0; k < n; ++k) {
        const step &a = serial[k], &b = spread[k];
        const std::string at = where + " step " + std::to_string(k);
        if (a.what != b.what || a.text != b.text) problem(at, "serial " + a.what + " '" + a.text + "', spread " + b.what + " '" + b.text + "'");
        if (b.what != "next") continue;
        // The shares: rows [first_row, first_row + rows) of rank after rank, all of them.
        const long long rows = b.values.empty() ? 0 : static_cast<long long>(b.values[0].size());
        for (const auto& v : b.values)
            if (static_cast<long long>(v.size()) != rows) problem(at, "kept columns of different lengths");
        const std::vector<long long> firsts = gather(static_cast<long long>(b.first_row));
        const std::vector<long long> counts = gather(rows);
        const long long atoms = a.values.empty() ? 0 : static_cast<long long>(a.values[0].size());
        if (rank == 0) {
            long long next_row = 0;
            for (int q = 0; q < ranks; ++q) {
                if (firsts[q] != next_row)
                    problem(at, "rank " + std::to_string(q) + " starts at row " + std::to_string(firsts[q]) +
                                    ", expected " + std::to_string(next_row));
                next_row += counts[q];
                // Lines of one length: shares of about equal bytes are about equal counts.
                if (even && atoms >= 100 * ranks && std::llabs(counts[q] - atoms / ranks) > atoms / (10 * ranks) + 2)
                    problem(at, "rank " + std::to_string(q) + " holds " + std::to_string(counts[q]) + " of " +
                                    std::to_string(atoms) + " rows");
            }
            if (next_row != atoms && !a.values.empty())
                problem(at, "the ranks hold " + std::to_string(next_row) + " rows, the frame " + std::to_string(atoms));
        }
        for (std::size_t j = 0; j < a.values.size() && j < b.values.size(); ++j) {
            const std::vector<double> all = gather(b.values[j], counts);
            if (rank == 0 && (all.size() != a.values[j].size() ||
                              (!all.empty() && std::memcmp(all.data(), a.values[j].data(), all.size() * sizeof(double)) != 0)))
                problem(at, "column " + std::to_string(j) + ": the ranks' rows differ from the serial ones");
        }
    }
}

// A problem unless the serial reading faulted as `fault` says (empty: not
// at all); then the two readings compared. Collective.
void judge(const std::string& where, const std::vector<step>& serial, const std::vector<step>& spread,
           const std::string& fault, bool even) {
    const bool faulted = serial.back().what == "fault";
    if (faulted != !fault.empty() || (faulted && serial.back().text.find(fault) == std::string::npos))
        problem(where, "the serial reader gave '" + serial.back().text + "', expected '" + fault + "'");
    if (distributed::active()) return compare(where, serial, spread, even);
    // Alone, the one rank holds every row: rank 0 compares without gathering, bit for bit (nan included).
    const auto same_bits = [](const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t j = 0; j < a.size(); ++j)
            if (a[j].size() != b[j].size() ||
                (!a[j].empty() && std::memcmp(a[j].data(), b[j].data(), a[j].size() * sizeof(double)) != 0))
                return false;
        return true;
    };
    for (std::size_t k = 0; k < serial.size() && k < spread.size(); ++k)
        if (serial[k].what != spread[k].what || serial[k].text != spread[k].text ||
            !same_bits(serial[k].values, spread[k].values) || spread[k].first_row != 0)
            problem(where + " step " + std::to_string(k), "serial '" + serial[k].text + "', spread '" + spread[k].text + "'");
    if (serial.size() != spread.size()) problem(where, "a different number of steps");
}

// ---- The tests.

void PrintTo(const dump_case& c, std::ostream* out) { *out << c.name; }
void PrintTo(const pieces_case& c, std::ostream* out) { *out << c.name; }

class spread_dump : public ::testing::TestWithParam<dump_case> {};

TEST_P(spread_dump, reads_as_the_serial_reader) {
    const dump_case& c = GetParam();
    const std::string path = c.text ? work_dir + "/" + c.name + ".dump" : c.path();
    if (c.text) {
        ASSERT_TRUE(written(path, c.text)) << "cannot write " << path;
    }
    EXPECT_EQ(distributed::splittable(path), c.name != "missing");
    for (const keeping how : keepings) {
        if (how != keeping::all && c.once) break;
        const std::string where = c.name + describe(how);
        std::vector<step> serial, spread;
        try {
            dump_reader reader(path);
            serial = read_all(reader, how);
        } catch (const std::exception& e) {
            serial.push_back({"fault", e.what(), {}, 0});
        }
        try {  // the constructor is collective: it fails on every rank or on none
            distributed::spread_dump_reader reader(path);
            EXPECT_EQ(reader.name(), path) << where;
            spread = read_all(reader, how);
        } catch (const std::exception& e) {
            spread.push_back({"fault", e.what(), {}, 0});
        }
        const bool due = !c.fault.empty() && !(how == keeping::all_but_type && c.type_fault) &&
                         !(how == keeping::finite_centres && c.not_finite);
        judge(where, serial, spread, due ? c.fault : "", c.even);
    }
    if (c.once) {  // once every rank has read it
        barrier();
        if (rank == 0) std::remove(path.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(cases, spread_dump, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The per-processor dumps, against dump_series.
class spread_pieces : public ::testing::TestWithParam<pieces_case> {};

TEST_P(spread_pieces, read_as_the_series_reader) {
    const pieces_case& c = GetParam();
    for (std::size_t k = 0; k < c.texts.size(); ++k) {
        const std::string path = work_dir + "/" + c.name + "." + std::to_string(k) + ".dump";
        ASSERT_TRUE(written(path, [&] { return c.texts[k]; })) << "cannot write " << path;
    }
    const std::string pattern = work_dir + "/" + c.name + ".%.dump";
    const std::vector<std::string> paths = expand_pieces(pattern);
    EXPECT_EQ(paths.size(), c.texts.size()) << "the pieces are not all found";
    EXPECT_TRUE(distributed::pieces_splittable(paths));
    for (const keeping how : keepings) {
        const std::string where = c.name + describe(how);
        std::vector<step> serial, spread;
        try {
            dump_series series(std::vector<std::string>{pattern});
            serial = read_all(series, how);
        } catch (const std::exception& e) {
            serial.push_back({"fault", e.what(), {}, 0});
        }
        try {
            distributed::spread_pieces_reader reader(paths);
            EXPECT_EQ(reader.files(), paths) << where;
            spread = read_all(reader, how);
        } catch (const std::exception& e) {
            spread.push_back({"fault", e.what(), {}, 0});
        }
        // Every share is about equal in rows, whatever the lines' lengths.
        judge(where, serial, spread, how == keeping::finite_centres && c.not_finite ? "" : c.fault, true);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, spread_pieces, ::testing::ValuesIn(piece_cases()),
                         [](const auto& info) { return info.param.name; });

// Only plain regular files are read by byte ranges; a FIFO is not even opened.
TEST(spread_input, splits_only_plain_regular_files) {
    const std::string compressed = work_dir + "/compressed.dump.gz", plain = work_dir + "/plain.0.dump",
                      fifo = work_dir + "/fifo";
    ASSERT_TRUE(written(compressed, [] { return std::string("\x1f\x8b\x08"); }));
    ASSERT_TRUE(written(plain, [] { return frame(1, 3); }));
    if (rank == 0) ::mkfifo(fifo.c_str(), 0600);
    barrier();
    for (const std::string& path : {compressed, work_dir, fifo, std::string("-")})
        EXPECT_FALSE(distributed::splittable(path)) << path;
    EXPECT_TRUE(distributed::splittable(plain));
    EXPECT_FALSE(distributed::pieces_splittable({plain, compressed}));
    EXPECT_FALSE(distributed::pieces_splittable({}));
}

// On the ranks after 0, only the failed checks, each with its rank and test.
// (gtest holds its lock while it reports a result: the test's name is kept
// from its start instead of asked for then.)
class failures_only : public ::testing::EmptyTestEventListener {
    std::string test_;
    void OnTestStart(const ::testing::TestInfo& test) override {
        test_ = std::string(test.test_suite_name()) + "." + test.name();
    }
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        std::fprintf(stderr, "rank %d, %s: %s:%d: Failure\n%s\n", rank, test_.c_str(),
                     result.file_name() ? result.file_name() : "", result.line_number(), result.message());
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: spread_input_test [gtest options] WORK_DIR EXAMPLES_DIR\n");
        return 2;
    }
    work_dir = argv[1];
    examples_dir = argv[2];
    // Starts MPI under mpirun with two ranks or more; one rank reads alone.
    const bool many = distributed::active();
    rank = distributed::rank();
    ranks = distributed::ranks();
    if (rank != 0) {
        auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
        delete listeners.Release(listeners.default_result_printer());
        listeners.Append(new failures_only);
    }
    if (rank == 0) std::filesystem::create_directories(work_dir);
    barrier();
    int status = RUN_ALL_TESTS();
    if (many) {
        int worst = 0;
        MPI_Allreduce(&status, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        status = worst;
        MPI_Finalize();
    }
    return status;
}
