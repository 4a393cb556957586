#ifndef FERET_DUMP_WRITER_HH
#define FERET_DUMP_WRITER_HH

// Writer of LAMMPS `dump custom` text, the format the dump reader reads and
// OVITO and ParaView open: per frame
//
//   ITEM: TIMESTEP
//   50001
//   ITEM: NUMBER OF ATOMS
//   5000
//   ITEM: BOX BOUNDS ff ff ff
//   0 0.036
//   ...
//   ITEM: ATOMS id type x y z radius lower upper volume boundary
//   1 1 0.0201276917216 0.0209643009885 0.00117058984403 0.00118 -0.0016637481990033 ...
//
// Every number is written so that the dump reader reads back the same
// double: an integral value below 2^53 in magnitude as an integer ("1",
// "-12"), any other in its shortest round-trip text (std::to_chars), -0 as
// "-0". Fields are separated by one space; lines end in "\n".
//
// gzip_packer packs such text (or any other) into gzip members, each whole
// on its own, for files named *.gz: members one after the other make a gzip
// file that gzip, zcat, zlib, Python's gzip and our own readers decompress
// to the members' texts in turn, so pieces of one text can be packed on
// several threads at once and written in order.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "feret/cells.hh"
#include "feret/measure.hh"

struct libdeflate_compressor;  // libdeflate.h

namespace feret {

/** The header of one written frame. */
struct dump_header {
    long long timestep = 0;
    double box[3][2] = {};                   ///< lo, hi per axis x, y, z
    std::string box_flags[3] = {"ff", "ff", "ff"};  ///< e.g. "pp", "ff", "fs", written as given
};

/**
 * One column of a written frame: its name and where the value of row r is,
 * values[r * stride], or flags[r * stride] (written 0 or 1) when values is null.
 */
struct dump_column {
    std::string name;
    const double* values = nullptr;
    const unsigned char* flags = nullptr;
    std::size_t stride = 1;
};

/** Row `row` of `c` as a number (a flag reads 0 or 1). */
double column_value(const dump_column& c, std::size_t row);

/** Appends `value` as the dump writer writes numbers (see above). */
void append_dump_number(std::string& out, double value);

/**
 * Appends a frame's header: the ITEM lines TIMESTEP, NUMBER OF ATOMS
 * (`atoms`), BOX BOUNDS (flags and bounds) and ATOMS followed by the names of
 * `columns`, in order.
 */
void append_dump_header(std::string& out, const dump_header& header, long long atoms,
                        const std::vector<dump_column>& columns);

/**
 * Appends the header of a frame of a `dump local` file (pairs, bonds: what
 * OVITO reads as bonds): as append_dump_header, with NUMBER OF ENTRIES
 * (`entries`) and ITEM: ENTRIES followed by `names`.
 */
void append_local_header(std::string& out, const dump_header& header, long long entries,
                         const std::vector<std::string>& names);

/** Appends row `row` of every column, separated by single spaces, without a line break. */
void append_dump_values(std::string& out, const std::vector<dump_column>& columns, std::size_t row);

/**
 * The columns of measurements, row r for row r: "lower upper volume", then
 * "boundary" when m.boundary is filled, then "p0 ... pS" when `slices` > 0.
 * They point into `m`, which must outlive them.
 */
std::vector<dump_column> measurement_columns(const measurements& m, int slices);

/** The same columns of one window of measure_in_order: position p is row p - w.first. */
std::vector<dump_column> measurement_columns(const measured_window& w, int slices);

/**
 * The columns of `columns` (cells.hh), in that order, named as column_names()
 * names them (q and w for `degrees`), then "p0 ... pS" when `slices` > 0. The
 * measurements must hold what the columns ask for (the boundary flags, the
 * shape values of shape_columns(columns, degrees)).
 */
std::vector<dump_column> measurement_columns(const measurements& m, int slices,
                                             const std::vector<cell_property>& columns, const std::vector<int>& degrees);

/** The same columns of one window of measure_in_order. */
std::vector<dump_column> measurement_columns(const measured_window& w, int slices,
                                             const std::vector<cell_property>& columns, const std::vector<int>& degrees);

/**
 * Appends a whole frame: the header, then one atom line per entry of `rows`
 * (an index into every column), in that order. NUMBER OF ATOMS is rows.size().
 */
void append_dump_frame(std::string& out, const dump_header& header, const std::vector<dump_column>& columns,
                       const std::vector<std::size_t>& rows);

/**
 * Packs text into whole gzip members with libdeflate at a fast level
 * (gzip_level, config.hh). One packer for each thread that packs; it keeps
 * its compressor, allocated once, from one member to the next. Throws
 * std::bad_alloc.
 */
class gzip_packer {
public:
    gzip_packer();
    ~gzip_packer();
    gzip_packer(const gzip_packer&) = delete;
    gzip_packer& operator=(const gzip_packer&) = delete;

    /** Appends `text` to `out` as one whole gzip member (an empty text too: an empty member). */
    void pack(std::string_view text, std::string& out);

private:
    libdeflate_compressor* compressor_;
};

/** `text` as one whole gzip member. */
std::string gzip_member(std::string_view text);

}  // namespace feret

#endif
