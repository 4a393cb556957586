#ifndef FERET_RECORD_SCAN_HH
#define FERET_RECORD_SCAN_HH

// The particle file's records as the library's import reads them: calls of
// fscanf(file, "%d %lg %lg %lg %lg") until one returns anything but 5. The
// same records and the same end, several times faster: records made of
// plain tokens (an int of at most 9 digits; decimal numbers with an optional
// exponent; each token ended by whitespace, the last one possibly by the end
// of the file) are read directly; from the first record that is anything
// else (hexadecimal, inf, nan, a token run into the next, an int that may
// overflow, an incomplete record) on, fscanf itself reads the rest of the
// bytes, beginning with that record.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "feret/tessellation.hh"

namespace feret::detail {

/** One record: ID and x, y, z, radius. */
using record_sink = std::function<void(int, double, double, double, double)>;

/**
 * Reads records from `file` as the loop
 *     while ((got = fscanf(file, "%d %lg %lg %lg %lg", ...)) == 5) put(...);
 * does, bytes taken `chunk` at a time with fread, and returns that loop's
 * last `got` (EOF at a clean end).
 */
int scan_records(std::FILE* file, const record_sink& put, std::size_t chunk = std::size_t{1} << 20);

/** Records handed on in file order (an orientation's vector in x, y, z). */
using plain_sink = std::function<void(const particle_record*, std::size_t)>;

/**
 * Reads records of `fields` plain tokens (4 or 5: an int, then decimal
 * numbers, each as read directly above) from the regular file open at
 * `fd`, from where it stands, on `workers` threads: blocks of `block`
 * bytes, whatever the workers (smaller ones for tests), read a slice a worker, each cut at white
 * space into a piece a worker, every piece's tokens counted, then the
 * records that begin in it read into their places, so that every record is
 * the one a reader from the start finds. The records go to `sink` in file
 * order, a block at a time. Stops at the end of the file (`clean_end` set
 * when nothing but white space was left), or at the first record that is
 * not plain, is incomplete, or that a read error cuts short (clean_end
 * false): returns the bytes read but not taken, from that record's first
 * token on, the file left open after them.
 */
std::string read_plain_records(int fd, int fields, int workers, const plain_sink& sink, bool& clean_end,
                               std::size_t block = std::size_t{16} << 20);

}  // namespace feret::detail

#endif
