#ifndef FERET_DUMP_HH
#define FERET_DUMP_HH

// Reader of the text dumps LAMMPS and LIGGGHTS write with `dump custom`,
// plain or gzip-compressed. A file holds one or more frames back to back:
//
//   ITEM: TIMESTEP
//   50001
//   ITEM: NUMBER OF ATOMS
//   5000
//   ITEM: BOX BOUNDS ff ff pp
//   0 0.036
//   0 0.036
//   0 0.0756
//   ITEM: ATOMS id type x y z radius
//   1 1 0.0201276917216 0.0209643009885 0.00117058984403 0.00118
//   ... (NUMBER OF ATOMS lines in all)
//
// A dump local (`dump local`, as feret neighbours writes its network) has
// `ITEM: NUMBER OF ENTRIES` and `ITEM: ENTRIES` in their place and is read
// the same way (dump_frame::local).
//
// - `ITEM: UNITS` and `ITEM: TIME` (one value line each) may come before
//   `ITEM: TIMESTEP`; they are skipped.
// - The timestep and the number of atoms are non-negative decimal integers.
// - One boundary flag per axis: "pp" (periodic) or two of the letters f, s, m
//   ("ff", "fs", "sm", ...). Each bound line is "lo hi" with lo <= hi.
// - A tilted (triclinic) box, "ITEM: BOX BOUNDS xy xz yz pp pp ff", has a
//   third number on each bound line: the bounding box's lo and hi, then the
//   tilt factor xy, xz, yz in turn (dump_frame::tilt; own_bounds gives the
//   box's own bounds). The general form, "ITEM: BOX BOUNDS abc origin pp pp
//   pp", has on each of its three lines an edge vector and the origin's
//   coordinate on that axis ("ax ay az xlo", "bx by bz ylo", "cx cy cz
//   zlo"); a box in the engines' restricted form (a = (lx, 0, 0), b = (xy,
//   ly, 0), c = (xz, yz, lz), lx, ly, lz > 0) is read as the tilted header
//   of the same box (its bounding box computed as the engines write it),
//   any other (rotated) box is refused.
// - `ITEM: ATOMS` names the columns; each atom line holds one field per
//   column. Values of the columns the caller keeps are decimal numbers
//   ([+-]digits[.digits][e[+-]digits], also "1." and ".5"), read to the
//   nearest double; underflow gives the nearest double (zero or subnormal).
//   nan, inf (as the dump writer and printf write them: "nan", "-nan",
//   "inf", "-inf"; any case, "infinity" too) and overflow are refused in the
//   columns the caller needs finite, and kept as nan and +-inf in the others
//   (the dump writer writes such values into result columns). Fields of
//   other columns are only counted. A name may come twice in `ITEM: ATOMS`:
//   the reader keeps both columns, and its callers refuse to pick one of
//   them by name (repeated_column).
// - Fields and words are separated by spaces or tabs, any number of them;
//   lines end in "\n" or "\r\n", the last one may end without either.
//   Blank lines are allowed where an ITEM line is due, and at the end.
// - gzip is told by the first bytes, whatever the name; "-" is standard
//   input. A pipe or a FIFO reads as a file does (every byte is read once).
// Line numbers in faults are 1-based and count every line of the file (the
// uncompressed text of a gzip file), across frames.
//
// dump_series reads several such inputs as one run: their frames merged in
// ascending timestep order, the files an engine writes for a name with '*'
// (one file a timestep) and the per-processor files it writes for a name
// with '%' (one file a processor, each frame in pieces) joined frame by
// frame (expand_input).

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "feret/error.hh"

namespace feret {

namespace text {
class line_reader;
}

/** Where a frame's rows come from: its file, or each of the per-processor pieces it was joined from. */
struct dump_piece {
    std::string file;               ///< the file's name in messages ("standard input" for "-")
    std::size_t first_row = 0;      ///< the frame's row of this piece's first atom line
    long long timestep_line = 0;    ///< line of the timestep's value in this file
    long long first_atom_line = 0;  ///< line of this piece's first atom line
};

/** One frame of a dump: its header and the values of the columns the caller kept. */
struct dump_frame {
    long long timestep = 0;
    long long timestep_line = 0;  ///< line number of the timestep's value
    double box[3][2] = {};     ///< lo, hi per axis x, y, z, as written (a tilted box's bounding box)
    /** The header names the tilt factors ("ITEM: BOX BOUNDS xy xz yz ..."), even all zero. */
    bool tilted = false;
    double tilt[3] = {};       ///< xy, xz, yz as written; zero for a box without them
    /**
     * The box's own bounds (see feret::box), recovered from the bounding box
     * as the engines define it: xlo = xlo_bound - min(0, xy, xz, xy + xz),
     * xhi = xhi_bound - max(0, xy, xz, xy + xz), ylo = ylo_bound - min(0, yz),
     * yhi = yhi_bound - max(0, yz), z as written; `box` itself for a box
     * without tilt factors.
     */
    void own_bounds(double lo[3], double hi[3]) const;
    bool periodic[3] = {};     ///< the axis's flag is "pp"
    std::string box_flags[3];  ///< e.g. "pp", "ff", "fs"
    long long atoms = 0;       ///< NUMBER OF ATOMS (of ENTRIES in a dump local), equal to the number of rows read
    /**
     * A dump local (`ITEM: NUMBER OF ENTRIES` ... `ITEM: ENTRIES id ...`,
     * as LAMMPS' `dump local` and feret neighbours write it): rows are
     * entries, such as the faces between particles, not atoms.
     */
    bool local = false;
    std::vector<std::string> column_names;    ///< every name of `ITEM: ATOMS`, in order
    std::vector<int> kept;                    ///< indexes into column_names of the kept columns, ascending
    std::vector<std::vector<double>> values;  ///< values[j][r]: kept column kept[j] of row first_row + r, rows in file order
    /**
     * The frame's row of values[j][0]. 0 but in a distributed read
     * (distributed::spread_dump_reader), where each rank holds the rows
     * [first_row, first_row + values[j].size()) of the frame only.
     */
    std::size_t first_row = 0;
    long long first_atom_line = 0;            ///< line number of the first atom line; row r is on line first_atom_line + r

    /** The files the rows come from, in row order: one, or the pieces of a per-processor dump. */
    std::vector<dump_piece> pieces;

    /** The piece that holds row `row`. */
    const dump_piece& piece_of(std::size_t row) const;

    /** Index into `values` of the kept column `name` (the first one, should a name repeat), or -1 if it is not kept. */
    int column(const std::string& name) const;
};

/** "ITEM: ATOMS", or "ITEM: ENTRIES" for a dump local: the item naming the columns of `f`. */
std::string rows_item(const dump_frame& f);

/**
 * When `ITEM: ATOMS` of `f` names `name` more than once, what a fault says
 * about it: "'ITEM: ATOMS' names the column 'NAME' twice (columns A and B)",
 * the first two of them, counted from 1; else "".
 */
std::string repeated_column(const dump_frame& f, const std::string& name);

/**
 * "; its columns are id type x y z ..." for a message about a column `f`
 * lacks: the names of its `ITEM: ATOMS`, the first 30 of them and how many
 * there are beyond.
 */
std::string columns_list(const dump_frame& f);

/**
 * Reads the frames of a dump file one after another, in chunks: the text of
 * a frame is never held, only the values of the kept columns. A gzip file
 * (told by its first bytes; concatenated members are read in turn) is read
 * through zlib.
 */
class dump_reader {
public:
    /**
     * Opens `path` ("-": standard input); throws input_error "PATH: cannot
     * open: REASON" (also for a directory). Nothing is read yet.
     */
    explicit dump_reader(const std::string& path);
    /** Reads the lines `source` has not handed out yet (the command's text input, already looked at). */
    explicit dump_reader(std::unique_ptr<text::line_reader> source);
    ~dump_reader();
    dump_reader(dump_reader&&) noexcept;
    dump_reader& operator=(dump_reader&&) noexcept;
    dump_reader(const dump_reader&) = delete;
    dump_reader& operator=(const dump_reader&) = delete;

    /**
     * Whether the text from here on starts as a frame does: blank lines, then
     * `ITEM: UNITS` / `ITEM: TIME` items, then `ITEM: TIMESTEP`. Consumes
     * nothing; looks at the first 64 KiB ahead only. Read faults throw.
     */
    bool looks_like_dump();

    /**
     * The timestep of the next frame and the line of its value, read ahead
     * as looks_like_dump() looks: consumes nothing, and returns false when
     * they cannot be read in the first 64 KiB ahead (the next() that reads
     * them says what is wrong, if anything). Read faults throw.
     */
    bool peek_timestep(long long& timestep, long long& line);

    /**
     * Reads the next frame into `frame` (its vectors are reused): keep(name)
     * is asked once per column whether to parse and store it; an empty
     * `keep` keeps every column. finite(name) is asked once per kept column
     * whether its values must be finite numbers (nan and inf refused), or
     * may also be nan and +-inf; an empty `finite` asks it of every kept
     * column. Both are asked once the header is in `frame`. Returns false,
     * leaving `frame` alone, when only blank lines are left (so an empty
     * file has no frames). Throws input_error on any fault; `frame` is then
     * partly written.
     */
    bool next(dump_frame& frame, const std::function<bool(const std::string&)>& keep = {},
              const std::function<bool(const std::string&)>& finite = {});

    /**
     * Reads the next frame's header into `header_only` and passes over its
     * atom lines without parsing them (their fields are not counted, but an
     * ITEM line among them or the end of the file is found). Leaves kept and
     * values empty. Returns false at the end as next() does; header faults throw.
     */
    bool skip(dump_frame& header_only);

    /** The file's name in messages ("standard input" for "-"). */
    const std::string& name() const;

private:
    friend class dump_series;
    struct impl;
    std::unique_ptr<impl> impl_;
};

/**
 * The files an input names: `path` itself, or for a name with '%' in its last
 * component the per-processor files the engines write for it, '%' replaced
 * by 0, 1, 2, ... up to the first number with no file. Throws input_error
 * when no file 0 exists (unless `path` itself is a file, which is then read
 * as it is), when a file of a higher number exists beyond the gap (the
 * directory is listed for them), or when '%' comes more than once or in a
 * directory's name.
 */
std::vector<std::string> expand_pieces(const std::string& path);

/**
 * The inputs a name stands for, each as the files of one input of
 * dump_series: for a name with '*' in its last component, every file whose
 * name has a decimal integer (digits only) in place of the '*', the engines'
 * file a timestep (`dump ... post/dump.*.txt`), in ascending order of the
 * integer; with '%' as well (`post/dump.%.*.txt`), the pieces of each such
 * integer as expand_pieces finds them (numbered from 0 without a gap). A name
 * without '*' is expand_pieces(path), one input.
 *
 * Throws input_error when no file matches (unless `path` itself is a file,
 * which is then read as it is), when '*' comes more than once or in a
 * directory's name, when '%' and '*' have no character but digits between
 * them (the two numbers could not be told apart), as expand_pieces does
 * for the pieces of an integer, and when the integers do not all have the
 * same pieces (naming the first piece missing).
 */
std::vector<std::vector<std::string>> expand_input(const std::string& path);

/**
 * The frames of several inputs as one run, in ascending timestep order
 * (merged by each input's next timestep: only the pending headers are held,
 * never two frames' atoms). A name stands for the inputs expand_input finds
 * for it. An input is a dump, or the pieces of a per-processor dump
 * (expand_pieces), whose frames are joined: the pieces'
 * headers must agree on the timesteps, the box and the columns, their atom
 * counts add up and their atom lines follow one another, piece after piece.
 *
 * Faults (input_error, naming the file and line): a timestep in two inputs
 * (both named; when the two are single files with the same box and columns
 * whose names differ in one number, the message names the '%' form that
 * joins them as pieces), an input whose own timesteps go down when there are several
 * (they could not be merged in order), pieces that disagree, an input with
 * no frame among several, and whatever the dump reader finds. With a single
 * input the frames come in file order, as dump_reader gives them; repeated
 * timesteps inside one input are the caller's to judge.
 *
 * Inputs that are regular files are opened while their frames are due only:
 * each is looked at once for its first timestep and closed, and opened again
 * when the merge reaches it, so that any number of them may be given.
 *
 * An input that is a file of another format with frames (formats.hh: a
 * data file, extended XYZ, GSD, legacy VTK; told by its content) is merged
 * as a dump of the same frames is, under the same faults; its reader gives
 * whole frames, so its pending frame is held whole while it is open; the
 * first look at a file that is closed until due finds its first timestep
 * only (frame_series::source::first_timestep: a data file's title line, a
 * VTK file's name, a GSD file's index, an XYZ file's first two lines). Among
 * several inputs, a particle file is refused, and so is a file of another
 * format among the pieces of a '%' name.
 */
class dump_series {
public:
    /** The inputs by name: paths, "-" for standard input (once), names with '*' and '%' (expand_input). */
    explicit dump_series(const std::vector<std::string>& inputs);
    /** One input, already opened. */
    explicit dump_series(dump_reader single);
    ~dump_series();
    dump_series(dump_series&&) noexcept;
    dump_series& operator=(dump_series&&) noexcept;
    dump_series(const dump_series&) = delete;
    dump_series& operator=(const dump_series&) = delete;

    /** As dump_reader::next, for the next frame in timestep order; frame.pieces says where its rows are. */
    bool next(dump_frame& frame, const std::function<bool(const std::string&)>& keep = {},
              const std::function<bool(const std::string&)>& finite = {});

    /** As dump_reader::skip, for the next frame in timestep order. */
    bool skip(dump_frame& header_only);

    /**
     * The timestep after the last frame read, in the same input, read ahead
     * as dump_reader::peek_timestep; `file` names the file it is in.
     */
    bool peek_timestep(long long& timestep, long long& line, std::string& file);

    /** Every file the inputs name (the pieces of each), as given. */
    const std::vector<std::string>& files() const;

    /**
     * Threads that parse a frame's atom lines from here on: 1 (the default)
     * on the calling thread, 0 on every CPU the process may use; the frames
     * and their faults are the same whatever the number.
     */
    void set_threads(int threads);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace feret

#endif
