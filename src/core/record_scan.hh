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

}  // namespace feret::detail

#endif
