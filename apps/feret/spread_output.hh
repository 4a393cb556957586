#ifndef FERET_COMMAND_SPREAD_OUTPUT_HH
#define FERET_COMMAND_SPREAD_OUTPUT_HH

// The feret command's output when every rank of a distributed run formats
// the rows of its own share of IDs: the ranks' texts land in the output in
// rank order, byte for byte what one process writes. Part of the command,
// not of the installed library.
//
// Into a regular file, uncompressed, the ranks write side by side: rank 0
// stages the temporary file as output_file does, every rank opens it
// through MPI-IO and writes its text at its own offset (the text of the
// ranks before it, summed, past what the earlier runs wrote), and rank 0
// renames it into place once every rank's writes succeeded. Standard
// output, a FIFO or device, and a compressed file are one stream that only
// rank 0 writes: the other ranks send their text to rank 0 in chunks (into
// a compressed file, each chunk packed as a gzip member on its own rank),
// and rank 0 writes rank 1's text whole, then rank 2's, and so on. Either
// way a rank holds at most a few MiB of text, whatever the size of the run.
//
// Without MPI, or in a run of one process, it is table_output.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace feret::distributed {

/**
 * The command's output in a distributed run. Every member marked collective
 * is called by every rank in the same order. A fault in a collective member
 * (a write that failed on any rank: "cannot write PATH: REASON" or "cannot
 * write standard output: REASON", as table_output says it) is thrown on
 * every rank alike, as std::runtime_error; the output is then not committed,
 * and destroying the object removes the staged file.
 */
class spread_output {
public:
    /**
     * Collective. path "" = standard output; `inputs` and `compress` as
     * table_output takes them (rank 0 opens the output, refusing one of the
     * inputs, a directory, ...). A fault is thrown on every rank alike.
     */
    spread_output(const std::string& path, const std::vector<std::string>& inputs, bool compress);
    ~spread_output();
    spread_output(const spread_output&) = delete;
    spread_output& operator=(const spread_output&) = delete;

    /**
     * Collective: opens a run of text that every rank adds to, rank 0's text
     * first, then rank 1's, ...; `mine` is the number of bytes this rank
     * will add before end_ordered(). Between the two a rank may wait in
     * write_mine() until the ranks before it have had their text written:
     * the caller must not wait for other ranks there (no other collective).
     */
    void begin_ordered(std::size_t mine);
    /**
     * Not collective: appends the next piece of this rank's text. Write
     * faults are kept for the next collective member; a piece past the
     * `mine` bytes announced is left out and makes end_ordered() fail.
     */
    void write_mine(std::string_view piece);
    /**
     * Collective: the run is complete. Called by every rank, also one whose
     * text was cut short by a fault of its own; throws when a write failed
     * or a rank did not write the bytes it announced.
     */
    void end_ordered();
    /** Collective: a frame is complete (a stream passes it on, as table_output::end_frame does). */
    void end_frame();
    /**
     * The staged file's name, the same on every rank, for a writer that
     * fills it itself (HDF5 opens files by name): a regular file,
     * uncompressed; "" for a stream (standard output, a FIFO, a device) or
     * a compressed file, which only the text of this object goes into.
     * Nothing is then written through this object, which commits the file
     * as ever.
     */
    std::string path_for_writers();
    /**
     * Collective: puts the output in place once every rank's writes
     * succeeded (rank 0 commits the staged file); a fault on any rank is
     * thrown on every rank alike and leaves no file behind.
     */
    void commit();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace feret::distributed

#endif
