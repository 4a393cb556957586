#ifndef FERET_TABLES_HH
#define FERET_TABLES_HH

// Readers of the tools' two input files.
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
#include <memory>
#include <string>
#include <vector>

#include "apps/tools/scanner.hh"
#include "feret/point.hh"
#include "feret/tessellation.hh"

namespace feret {

/** What a reader met on its way through a file, for the caller's checks. */
struct read_summary {
    bool opened = false;           ///< the file could be opened
    int open_errno = 0;            ///< errno of a failed open (EISDIR for a directory)
    int read_errno = 0;            ///< errno of a failed read part way (the input then ends there)
    std::size_t records = 0;       ///< complete records read
    bool reached_end = false;      ///< stopped at the end of input, not at a bad token or partial record
    std::size_t misnumbered = 0;   ///< particle file: first 1-based record whose ID is not its position; 0 if none
    long long misnumbered_id = 0;  ///< the ID that record carries
    std::vector<std::size_t> bad_length;  ///< orientation file: 0-based records whose squared length is not a normal positive double
};

/**
 * Reads particle-file records from bytes handed to it piece by piece, so
 * that it can read the very bytes the library imports as they go by.
 * Keeps the summary and, if given a table, every record's centre (x, y, z)
 * in file order; holds no more of the text than the record being read.
 */
class particle_file_reader final : public byte_listener {
public:
    /** `centres`: appended to, if not null; must outlive the reader. */
    explicit particle_file_reader(std::vector<point>* centres = nullptr);
    /** Reads every record that the bytes fed so far complete. */
    void feed(const char* data, std::size_t size) override;
    /** The input has ended: reads what is left. */
    void finish() override;
    /** Marks the file as opened (or not, with its errno), for the summary. */
    void opened(int open_errno) override;
    /** Records a read error that ended the input early. */
    void read_failed(int err) override { summary_.read_errno = err; }
    bool takes_records() const override { return true; }
    /** Records read before any byte is fed. */
    void records(const particle_record* records, std::size_t count) override;
    const read_summary& summary() const { return summary_; }

private:
    void read_records();

    number_scanner in_;
    read_summary summary_;
    std::vector<point>* centres_;
    bool stopped_ = false;
};

/**
 * Hands every call on to `inner` on a thread of its own, in order, so that
 * the bytes the library imports are read by the table reader at the same
 * time, on another core. feed() copies the bytes (at most queue_limit
 * pieces wait); finish() waits until `inner` has read them all. What `inner`
 * throws comes out of the next feed() or of finish(). Without a second core
 * (or a thread to be had) the calls go straight to `inner`.
 */
class listener_thread final : public byte_listener {
public:
    explicit listener_thread(byte_listener& inner);
    ~listener_thread() override;
    listener_thread(const listener_thread&) = delete;
    listener_thread& operator=(const listener_thread&) = delete;
    void opened(int open_errno) override;
    void feed(const char* data, std::size_t size) override;
    void finish() override;
    void read_failed(int err) override;
    bool takes_records() const override { return inner_.takes_records(); }
    /** Handed to `inner` on the calling thread, once it has taken every call before. */
    void records(const particle_record* records, std::size_t count) override;

private:
    struct shared;
    byte_listener& inner_;
    std::unique_ptr<shared> shared_;
};

/**
 * Appends the centre (x, y, z) of every complete record of the particle file
 * to `centres` (received empty), in file order. ID and radius are not kept.
 */
read_summary read_particle_table(const std::string& path, std::vector<point>& centres);

/**
 * Appends every complete record's vector divided by its length
 * rr = sqrt((x*x + y*y) + z*z) to `directions` (received empty), in file
 * order. A regular file's records of plain tokens are read on the workers
 * (see core/record_scan.hh), the rest as above. The ID column is read and discarded. A record whose squared length
 * is zero, subnormal or infinite still gets its (meaningless) entry and is
 * listed in the summary's bad_length.
 */
read_summary read_orientation_table(const std::string& path, std::vector<point>& directions);

}  // namespace feret

#endif
