#ifndef FERET_DISTRIBUTED_SPREAD_INPUT_HH
#define FERET_DISTRIBUTED_SPREAD_INPUT_HH

// A dump read by all ranks of a distributed run together (distributed.hh):
// each rank reads and parses its own share of every frame's atom lines, so
// that no rank holds a whole frame, and the frames, their headers and their
// faults come out as dump_reader gives them.
//
// How a frame is read. Rank 0 reads the header with the dump reader's own
// parsing and hands it to every rank, with the byte offset of the first atom
// line. Where the atom lines end is not known yet: the bytes they should
// take, from the first lines' mean length, are cut into equal ranges, one a
// rank in rank order, the last reaching a little further (the window); each
// rank counts the lines that start in its range (a line belongs wholly to
// the rank its first byte falls to, however far it runs), and the counts
// tell each rank the frame's row of its first line. A window that turns out
// to hold no more than the frame's lines is doubled (up to the end of the
// file), cut evenly and counted again. Each rank then parses its lines
// that are atom lines of the frame, in chunks, from its own descriptor; the
// line after the last atom line is where rank 0 reads the next header.
//
// A fault on any rank ends the call on every rank with the fault of the
// lowest rank that has one (distributed::together): as each rank reports
// the first fault of its own lines and the ranges follow the file, that is
// the first fault in the file, the one dump_reader gives. A file that ends
// too early is the last rank's to report, after its own lines.
//
// The pieces of a per-processor dump (dump.hh: a name with '%') are read
// the same way: rank 0 reads the frame's header in every piece first and
// checks them as dump_series does, then the ranks read the atom lines piece
// after piece, each piece shared by byte ranges as one file is, so that the
// faults come in dump_series' order (any header's, then piece by piece); the rows each rank got, a share of every
// piece, are then handed round so that each rank holds a contiguous share
// of the frame's rows, about equal in number.
//
// In a run of one process, the one rank reads it all.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "feret/dump.hh"

namespace feret::distributed {

/**
 * Whether `path` can be read by every rank by byte ranges: a regular file
 * (not "-", not a FIFO) whose first bytes start no gzip or zstd stream.
 * Local, not collective; false when it cannot be opened.
 */
bool splittable(const std::string& path);

/**
 * The frames of one plain regular-file dump (splittable), read by all ranks
 * together. Every member but name() is collective: every rank calls it, in
 * the same order, with the same arguments. Each does what dump_reader's
 * does, with the same faults (file, line and message) thrown on every
 * rank, except that next() leaves in the frame's values only this rank's
 * rows: a contiguous share of the frame's rows, ranks in rank order, about
 * equal in bytes of text, the rows [first_row, first_row + values[j].size())
 * of the frame. Every rank gets the same header (atoms: the frame's count).
 */
class spread_dump_reader {
public:
    /** Opens `path` on every rank; throws input_error "PATH: cannot open: REASON" as dump_reader does. */
    explicit spread_dump_reader(const std::string& path);
    ~spread_dump_reader();
    spread_dump_reader(spread_dump_reader&&) noexcept;
    spread_dump_reader& operator=(spread_dump_reader&&) noexcept;
    spread_dump_reader(const spread_dump_reader&) = delete;
    spread_dump_reader& operator=(const spread_dump_reader&) = delete;

    /** As dump_reader::next; keep() and finite() are asked on every rank. frame.first_row: this rank's first row. */
    bool next(dump_frame& frame, const std::function<bool(const std::string&)>& keep = {},
              const std::function<bool(const std::string&)>& finite = {});

    /** As dump_reader::skip: the header, the atom lines passed over (ITEM lines among them found). */
    bool skip(dump_frame& header_only);

    /** As dump_reader::peek_timestep, the same answer on every rank. */
    bool peek_timestep(long long& timestep, long long& line);

    /** The file's name in messages. Not collective. */
    const std::string& name() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

/**
 * Whether the pieces `paths` (expand_pieces) can all be read by byte
 * ranges (splittable). Local, not collective.
 */
bool pieces_splittable(const std::vector<std::string>& paths);

/**
 * The frames of one per-processor dump, its pieces `paths` (expand_pieces
 * of a name with '%', all splittable), read by all ranks together. Every
 * member but files() is collective. Each does what dump_series does with
 * that one input (the same frames, headers, frame.pieces and faults: file,
 * line and message, thrown on every rank), except that next() leaves in the
 * frame's values only this rank's rows: the rows [first_row, first_row +
 * values[j].size()) of the frame, a contiguous share, ranks in rank order,
 * shares about equal in rows.
 */
class spread_pieces_reader {
public:
    /** Opens every piece; throws input_error "PATH: cannot open: REASON" for the first that cannot be. */
    explicit spread_pieces_reader(const std::vector<std::string>& paths);
    ~spread_pieces_reader();
    spread_pieces_reader(spread_pieces_reader&&) noexcept;
    spread_pieces_reader& operator=(spread_pieces_reader&&) noexcept;
    spread_pieces_reader(const spread_pieces_reader&) = delete;
    spread_pieces_reader& operator=(const spread_pieces_reader&) = delete;

    /** As dump_series::next; keep() and finite() are asked on every rank. frame.first_row: this rank's first row. */
    bool next(dump_frame& frame, const std::function<bool(const std::string&)>& keep = {},
              const std::function<bool(const std::string&)>& finite = {});

    /** As dump_series::skip. */
    bool skip(dump_frame& header_only);

    /** As dump_series::peek_timestep, the same answer on every rank. */
    bool peek_timestep(long long& timestep, long long& line, std::string& file);

    /** The pieces, as given. Not collective. */
    const std::vector<std::string>& files() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace feret::distributed

#endif
