#ifndef FERET_ANALYSIS_TABLES_HH
#define FERET_ANALYSIS_TABLES_HH

// Readers of the two input files.
//
// Particle file: records "ID x y z radius", orientation file: records
// "ID dx dy dz". Numbers are separated by any whitespace (spaces, tabs, line
// breaks, blank lines); a record may span lines and two records may share a
// line; the last record may end without a line break. The ID is a decimal
// int, the reals are plain decimal numbers with an optional exponent, "."
// as decimal point. No header, no comments, no extra columns. Numbers are
// read exactly as a C++ stream's `>>` reads them (see scanner.hh).
//
// Record k of either file belongs to the particle with ID k; every table is
// indexed by ID - 1. Both readers stop at the end of input or at the first
// record that does not convert in full, and keep the complete records
// before it.

#include <cstddef>
#include <string>
#include <vector>

#include "analysis/point.hh"

/** What a reader met on its way through a file, for the caller's checks. */
struct read_summary {
    bool opened = false;           ///< the file could be opened
    int open_errno = 0;            ///< errno of a failed open
    std::size_t records = 0;       ///< complete records read
    bool reached_end = false;      ///< stopped at the end of input, not at a bad token or partial record
    std::size_t misnumbered = 0;   ///< particle file: first 1-based record whose ID is not its position; 0 if none
    long long misnumbered_id = 0;  ///< the ID that record carries
    std::vector<std::size_t> bad_length;  ///< orientation file: 0-based records whose squared length is not a normal positive double
};

/**
 * Appends the centre (x, y, z) of every complete record of the particle file
 * to `centres` (received empty), in file order. ID and radius are not kept.
 */
read_summary read_particle_table(const std::string& path, std::vector<point>& centres);

/**
 * Appends every complete record's vector divided by its length
 * rr = sqrt((x*x + y*y) + z*z) to `directions` (received empty), in file
 * order. The ID column is read and discarded. A record whose squared length
 * is zero, subnormal or infinite still gets its (meaningless) entry and is
 * listed in the summary's bad_length.
 */
read_summary read_orientation_table(const std::string& path, std::vector<point>& directions);

#endif
