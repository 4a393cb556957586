#ifndef FERET_FORMATS_HH
#define FERET_FORMATS_HH

// The particle formats feret reads besides its dumps, each turned into the
// frame a `dump custom` with the same numbers gives (dump_frame: the same
// box, flags, columns and values), so that every front end measures them as
// it measures a dump:
//
//   LAMMPS data file (write_data)   one frame: the header's box (and tilt
//                                   factors xy xz yz), the Atoms
//                                   section of style sphere (or a hybrid
//                                   style holding sphere) as the columns
//                                   id type diameter density x y z [ix iy iz]
//   extended XYZ (ASE, OVITO)       every frame: Lattice= (a along x, b in
//                                   the x-y plane), pbc=, Properties= as
//                                   columns
//   HOOMD GSD                       every frame: configuration/box (tilts
//                                   as fractions) and step,
//                                   particles/position, diameter, typeid,
//                                   orientation (quatw quati quatj quatk) ...
//   legacy VTK POLYDATA             one frame a file (LIGGGHTS dump
//                                   custom/vtk, ASCII or binary): the points
//                                   and the point data arrays
//
// and dumps compressed with zstd (LAMMPS dump custom/zstd) besides plain
// and gzip text, read by the dump reader itself.
//
// The format is told by the file's content (magic bytes, first lines),
// never by its name; gzip and zstd compression is undone first for the text
// formats. A tilted box becomes the frame of a tilted dump of that box.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "feret/dump.hh"

namespace feret {

namespace text {
class line_reader;
}

enum class input_format { dump, particle_file, data_file, extended_xyz, gsd, vtk, unknown };

/**
 * The format of a file whose (uncompressed) content starts with `head`:
 * `whole` says that `head` is all of it. Text is told by its first lines
 * that are not blank: `ITEM:` a dump; `# vtk DataFile` VTK; a count alone
 * and then a line with `Properties=` or `Lattice=` extended XYZ; a header
 * line such as "N atoms" or "lo hi xlo xhi" after the first line a data
 * file; a first field that is a number a particle file (its reader judges
 * the rest). GSD by its magic number.
 */
input_format detect_format(std::string_view head, bool whole);

/** "a LAMMPS data file", "an extended XYZ file", ... */
const char* format_name(input_format f);

/** The message about a file in none of the formats: "not a format feret reads; it reads ..." listing them. */
std::string unknown_format_message();

/**
 * The frames of inputs of any format that has frames (every one but the
 * particle file), in the order dump_series gives them: one file of another
 * format is read as it is, its frames in file order; several inputs, and
 * the files a name with '*' or '%' stands for, are merged by dump_series,
 * which reads a file of any of these formats as an input of its own (the
 * pieces of a '%' name are dumps).
 *
 * next(), skip() and peek_timestep() are those of dump_series; a frame of
 * another format has `first_atom_line` 1 in a binary file, so that a row's
 * "line" is its place in the frame, counted from 1.
 */
class frame_series {
public:
    explicit frame_series(const std::vector<std::string>& inputs);
    /** One input, already opened and looked at (detect_format gave `format`, not particle_file or unknown). */
    frame_series(std::unique_ptr<text::line_reader> in, input_format format);
    ~frame_series();
    frame_series(frame_series&&) noexcept;
    frame_series& operator=(frame_series&&) noexcept;
    frame_series(const frame_series&) = delete;
    frame_series& operator=(const frame_series&) = delete;

    bool next(dump_frame& frame, const std::function<bool(const std::string&)>& keep = {},
              const std::function<bool(const std::string&)>& finite = {});
    bool skip(dump_frame& header_only);
    bool peek_timestep(long long& timestep, long long& line, std::string& file);
    const std::vector<std::string>& files() const;

    /** The format of the one input; dump for several (merged as dumps are). */
    input_format format() const;

    /** The workers that parse a dump frame's atom lines (dump_series::set_threads); other formats are read on one. */
    void set_threads(int threads);

    /** The source of another format's frames, every column of each (for the readers in src/io). */
    class source;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace feret

#endif
