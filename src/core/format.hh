#ifndef FERET_FORMAT_HH
#define FERET_FORMAT_HH

// Number formatting and the text of the tools' result tables.
//
// Extent table: one row per table index, index 0 first: "<lower> <upper>\n".
// Profile table: one line per row, the row's entries each followed by one
// space, then "\n" (so every line ends in " \n"). Every value as a text
// stream writes a double by default (general notation, six significant
// digits: 0, 0.5, -0.125, 1.5e-05, 2.5e+06). No header; no rows gives an
// empty file.

#include <functional>
#include <string>
#include <vector>

#include "core/run.hh"

namespace feret {

class staged_file;

/**
 * The text of two rounds of chunks, kept from one call of write_rows to
 * the next (one a window of rows) so that the chunks' strings keep their
 * room instead of being made anew on whichever thread formats them.
 */
struct text_rounds {
    std::vector<std::string> text[2];
    void ready(std::size_t chunks) {
        for (std::vector<std::string>& t : text)
            if (t.size() < chunks) t.resize(chunks);
    }
};

/**
 * Appends `value` exactly as a text stream with default formatting writes a
 * double (printf's "%g": six significant digits, trailing zeros dropped).
 */
void append_number(std::string& out, double value);

/** Appends the shortest text that reads back to exactly `value` (std::to_chars). */
void append_shortest(std::string& out, double value);

/** The shortest text that reads back to exactly `value`, as append_shortest writes it (for messages). */
std::string shortest(double value);

/**
 * True when every value within `band` of the positive `value` is written
 * with the same text by append_number; false near a boundary between two
 * texts, and for values not above `band`.
 */
bool prints_alike_within(double value, double band);

/** Appends one extent row "<lower> <upper>\n". */
void append_extent_row(std::string& out, double lower, double upper);

/** Appends one profile line: entries 0..slices each followed by a space, then "\n". */
void append_profile_row(std::string& out, const double* row, int slices);

/**
 * Writes `rows` rows to `file` in row order, formatted by append_row(text,
 * row) on `workers` threads, rows_per_chunk rows a chunk and a few chunks
 * per worker in memory at once.
 */
void write_rows(staged_file& file, long long rows, int workers,
                const std::function<void(std::string&, long long)>& append_row);

/**
 * The same for rows [first, last), handing the text to `sink` in row order
 * on the calling thread, each round of chunks while the next is formatted
 * (or, where the workers run elsewhere, after it is).
 */
void write_rows(long long first, long long last, const chunk_workers& workers,
                const std::function<void(std::string&, long long)>& append_row,
                const std::function<void(const std::string&)>& sink, text_rounds* kept = nullptr);

}  // namespace feret

#endif
