#ifndef FERET_DUMP_PARSER_HH
#define FERET_DUMP_PARSER_HH

// The parsing under the dump readers (dump.hh): a frame's header, one atom
// line, and the messages about them, over a text::line_reader. Shared by
// dump_reader, dump_series and the distributed reader (spread_input.hh),
// which reads a frame's atom lines on several ranks and so parses them line
// by line from where each rank's share starts. Not installed.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "feret/dump.hh"
#include "io/text_input.hh"

namespace feret {

/** Whether the line [b, e) is an item line: blanks, then "ITEM:". */
bool is_dump_item_line(const char* b, const char* e);

/** How a column is read (choose_columns' flags): not at all, as finite numbers, or as numbers nan and +-inf among them. */
constexpr char keep_none = 0, keep_finite = 1, keep_any = 2;

/**
 * Asks keep() once per column of the frame's header whether to keep it (an
 * empty keep keeps them all), and finite() once per kept column whether its
 * values must be finite (an empty finite: all of them); fills frame.kept
 * and sizes frame.values; returns a flag per column (keep_none, ...).
 */
std::vector<char> choose_columns(dump_frame& frame, const std::function<bool(const std::string&)>& keep,
                                 const std::function<bool(const std::string&)>& finite);

struct dump_parser {
    std::unique_ptr<text::line_reader> text;
    long long line = 0;  // lines consumed
    int threads = 1;     // that parse a frame's atom lines (0: every CPU)

    // The frame just read, for the message about a line that follows it.
    bool after_atoms = false;
    long long last_timestep = 0, last_atoms = 0;

    [[noreturn]] void fail(long long at, const std::string& message) const { text->fail(at, message); }

    // Looks at the text ahead (the first 64 KiB), consuming nothing: whether
    // it starts as a frame does, and that frame's timestep and the line of
    // its value when they can be read there.
    bool scan_ahead(long long* timestep, long long* timestep_line);

    // The next line, without its line break; false at the end of the file.
    // The view stays valid until the next call.
    bool next_line(const char*& b, const char*& e) {
        std::string_view l;
        if (!text->next(l)) return false;
        line = text->line();
        b = l.data();
        e = l.data() + l.size();
        return true;
    }

    // The next line that is not blank; false at the end of the file.
    bool next_nonblank_line(const char*& b, const char*& e);

    // The words of the item line that must come next, checked against `item`.
    std::vector<std::string_view> expect_item(std::string_view item);

    // The value line after an item header, as words; `what` names it in messages.
    std::vector<std::string_view> value_line(const std::string& what);

    // Reads a frame's header up to and including `ITEM: ATOMS`. False when
    // only blank lines are left.
    bool read_header(dump_frame& f);

    // The bound lines of 'ITEM: BOX BOUNDS abc origin' into f's box (its flags read already).
    void read_general_box(dump_frame& f);

    // "frame at timestep T has ROWS atom lines, its header says N", after
    // "the file ends here: " when `at_end`, on the current line.
    [[noreturn]] void fail_count(const dump_frame& f, long long rows, bool at_end) const {
        fail_count(f, rows, at_end, line);
    }
    [[noreturn]] void fail_count(const dump_frame& f, long long rows, bool at_end, long long at) const;

    [[noreturn]] void fail_fields(const dump_frame& f, const char* b, const char* e) const { fail_fields(f, b, e, line); }
    [[noreturn]] void fail_fields(const dump_frame& f, const char* b, const char* e, long long at) const;

    // "column 'NAME' holds 'TEXT', not a number" for the field at start (to a blank or e) of column c, on line `at`.
    [[noreturn]] void fail_value(const dump_frame& f, std::size_t c, const char* start, const char* e, text::number got,
                                 long long at) const;

    // At most the number of atom lines left in a plain file; 0 when not known.
    std::size_t most_rows(std::size_t columns) const;

    // Row `row` of the frame whose header is in `f`, the line [b, e) just
    // read: an ITEM line ends the frame too early; otherwise its fields are
    // counted and those of the kept columns (keep[c], choose_columns' flags)
    // appended to `values`, which must have room for them.
    void take_atom_line(const dump_frame& f, long long row, const char* b, const char* e,
                        const std::vector<char>& keep, std::vector<std::vector<double>>& values);

    // The same for the line [b, e) on line `at` of the file, its values
    // stored at out[j][0] for the j-th kept column (the caller's room).
    void parse_atom_line(const dump_frame& f, long long row, long long at, const char* b, const char* e,
                         const std::vector<char>& keep, double* const* out) const;

    // read_atoms' lines on several threads: blocks of lines cut at line
    // ends, each piece parsed on a worker into its rows; the first fault is
    // that of the lowest line, as one thread finds it.
    void read_atoms_on_workers(const dump_frame& f, std::vector<std::vector<double>>& values,
                               const std::vector<char>& keep, std::size_t base, std::size_t room, int workers);

    // Parses the atom lines of the frame whose header is in `f` into `values`
    // (one vector a kept column), after the rows already there when
    // `append`; keep[c] says whether column c is stored.
    void read_atoms(const dump_frame& f, std::vector<std::vector<double>>& values, const std::vector<char>& keep,
                    bool append);

    // Passes over the atom lines of the frame whose header is in `f`, only looking for an early ITEM line.
    void skip_atoms(const dump_frame& f);

    // The atom lines of `f` have all been read: what the next header's
    // message says when it is not one.
    void atoms_done(const dump_frame& f) {
        after_atoms = true;
        last_timestep = f.timestep;
        last_atoms = f.atoms;
    }
};

/**
 * The pieces of a per-processor dump (dump_series): reads the next header
 * of every piece, pieces[k] into headers[k], and checks each against the
 * first piece's (timestep, box, columns), with dump_series' faults. Whether
 * there is a frame; a piece that has one when the first has not, or the
 * other way round, is a fault.
 */
bool read_piece_headers(const std::vector<dump_parser*>& pieces, std::vector<dump_frame>& headers);

/**
 * The header of the frame the pieces' headers make: the first piece's,
 * the atoms added up, and f.pieces (names[k]: piece k's file in messages).
 */
void join_piece_headers(const std::vector<dump_frame>& headers, const std::vector<std::string>& names, dump_frame& f);

}  // namespace feret

#endif
