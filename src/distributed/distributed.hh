#ifndef FERET_DISTRIBUTED_DISTRIBUTED_HH
#define FERET_DISTRIBUTED_DISTRIBUTED_HH

// Distributed runs: `mpirun -np P feret ...` measures every frame on P
// processes (ranks) and writes the same bytes as one process does.
//
// Each rank holds the particles of the blocks it owns plus a halo of blocks
// around them and computes the cells of its own particles, laid out as the
// whole frame is. A plain dump is read by all ranks together
// (spread_input.hh); other inputs are read by rank 0 and shared out frame
// by frame (share_frame, share_rows). Every frame is measured by
// measure_spread(): each rank writes the rows of a range of IDs at their
// place in the output (spread_output.hh). How a rank's cells come out bit
// for bit as in one process, and how much of the whole frame a rank keeps,
// is told at the top of frame_part.cc.
//
// Built only for distributed runs (the CMake option FERET_MPI). When the
// process was not started by mpirun, the run is one process and nothing
// here is used.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <mpi.h>

#include "distributed/collective.hh"
#include "feret/dump.hh"
#include "feret/measure.hh"
#include "feret/point.hh"

namespace feret::distributed {

/**
 * Whether this process is one of two or more ranks of an MPI run. The
 * first call starts MPI when the process was launched by mpirun (its
 * environment says so); a process started otherwise never touches MPI.
 */
bool active();

/**
 * Under mpirun, a rank's standard output and error are pipes to mpirun,
 * which copies what comes through them to its own. That is slow for a large
 * table and hides write faults (mpirun's own write to a full device fails
 * where nobody sees it). Rank 0, when mpirun itself started it, writes
 * straight to mpirun's standard output and error instead: the very
 * descriptors mpirun holds, taken over (Linux pidfd_getfd, allowed where the
 * user may trace mpirun), so that the bytes land where mpirun would have
 * put them, with the same file offset and flags. Where that cannot be done
 * (another node, an old kernel, tracing forbidden), the pipes stay.
 * Every rank mpirun started itself also ends by SIGTERM (and so removes its
 * staged files) when mpirun is killed, even by SIGKILL. Call before anything
 * is written; does nothing outside mpirun.
 */
void attach_to_launcher();

/**
 * Under mpirun, whether the run must end before MPI is started, and why:
 * MPI's start-up makes mpirun write shared-memory files of several MiB
 * (about 5 MiB), and a file size limit (ulimit -f) of mpirun's below
 * start_up_file_size leaves it hung after the fault rather than ended. True
 * then, with `message` ("mpirun's file size limit ...") on rank 0 and "" on
 * the others; false outside mpirun, and where the rank's parent is not
 * mpirun (another node's daemon: its limit is not seen).
 */
bool start_up_refused(std::string& message);

/** Whether mpirun made this process rank 0 (its environment says so; before MPI is started). */
bool launched_as_root();

/** The smallest file size limit of mpirun's a distributed run starts under. */
constexpr long long start_up_file_size = 6LL << 20;

/**
 * The reason an input named /dev/fd/N (a shell's process substitution) can
 * not be opened under mpirun: "" when `path` is no such name or the run is
 * not under mpirun.
 */
std::string descriptor_hint(const std::string& path);

/** This process's rank (0 when not active). */
int rank();

/** Number of ranks (1 when not active). */
int ranks();


/**
 * Where rank q's share starts when `total` items are shared out among
 * `parts` ranks in contiguous shares about equal, rank after rank: rank q
 * takes [share_start(total, q, parts), share_start(total, q + 1, parts)).
 */
inline long long share_start(long long total, int q, int parts) {
    return total / parts * q + total % parts * q / parts;
}


/** Ends MPI on this rank (after the last collective of the run). */
void finish();


/** Where a row of a frame comes from, for messages: its file (an index the caller gives meaning to) and line. */
struct row_origin {
    long long line = 0;
    std::uint32_t file = 0;
};

/**
 * A rank's own rows of a frame in a run whose ranks read the input
 * together: a share of the frame's rows in file order, each rank's rows
 * after those of the ranks before it.
 */
struct spread_input {
    particle_view particles;                  ///< the rank's rows
    const point* directions = nullptr;        ///< unit directions, one a row (null for the cells alone)
    const long long* lines = nullptr;         ///< the line of each row
    const std::uint32_t* files = nullptr;     ///< the file of each row; null: file 0
    const char* no_direction = nullptr;       ///< null, or 1 for a row measured without a direction
    std::size_t payload_width = 0;            ///< doubles of its own each row carries to the rank that writes it
    std::function<void(std::size_t row, double* out)> payload;  ///< fills payload_width doubles of a row
    std::function<void()> release;            ///< null, or gives back the rows' memory once they are handed on
    /**
     * Directions from records matched by ID, when set: `records` is this
     * rank's slice of them (share_records: five doubles a record, ID,
     * vector x, y, z, line, IDs ascending across the ranks in rank order);
     * the rows' own directions are then ignored and join(id, record or
     * null, origin, direction, without) gives each row's, or throws
     * input_error.
     */
    std::vector<double>* records = nullptr;
    bool records_once = false;  ///< the last frame that needs them: given back once sent
    std::function<void(long long id, const double* record, const row_origin& origin, point& direction, bool& without)>
        join;
};

/**
 * The rows a rank writes after measure_spread: a run of consecutive
 * positions of the frame in ascending ID order, ranks in rank order.
 */
struct spread_rows {
    std::size_t first = 0;             ///< position of the rank's first row
    std::size_t total = 0;             ///< rows of the whole frame
    std::vector<long long> ids;        ///< of each row
    std::vector<char> no_direction;    ///< of each row (empty when no row is without one)
    std::vector<double> payload;       ///< payload_width doubles a row
    measurements m;                    ///< the rows' results; held, empty, on_bounds count the whole frame
};

/**
 * Formats a fault met on one rank into the line every rank reports: a
 * row_error (or too_close's) whose rows index `rows` (else null), an
 * argument_error or a check_failure.
 */
using fault_text = std::function<std::string(const std::exception& fault, const row_origin* rows)>;

/**
 * Collective, on every rank of a run whose ranks read the input together:
 * measures the frame whose rows the ranks hold among them, with the numbers
 * one process gives, bit for bit, and its checks in its order (the options,
 * the directions joined by ID, the rows' radii and repeated IDs, centres the tessellation cannot hold,
 * particles too close together, the volume sum). A fault of the options is
 * thrown as argument_error on every rank alike; any other fault, met on one
 * rank, is formatted there by `describe` and thrown on every rank as
 * std::runtime_error with that text.
 */
spread_rows measure_spread(const spread_input& in, const measure_options& options, const fault_text& describe);

/**
 * Collective: rank 0's frame, read alone, shared out. `got` (rank 0's) says
 * whether rank 0 read a frame; when it did, every rank receives its header
 * and a share of its rows, rank after rank in row order, from first_row on
 * (rank 0 keeps only its own). Returns rank 0's `got`.
 */
bool share_frame(dump_frame& frame, bool got);

/**
 * Collective: rank 0's rows (particles and the line of each) shared out,
 * rank after rank in row order; each rank keeps its own share.
 */
void share_rows(particle_set& particles, std::vector<long long>& lines);

/** Doubles a record takes in share_records: ID, vector x, y, z, line. */
constexpr std::size_t record_fields = 5;

/**
 * Collective: the `count` records (ascending IDs) that rank 0 makes with
 * record(k, out), shared out in contiguous slices, rank after rank, so that
 * no rank keeps more than its slice; returns this rank's slice.
 */
std::vector<double> share_records(std::size_t count, const std::function<void(std::size_t k, double* out)>& record);

/**
 * What rank 0 tells the others in one message (share_text its `bytes`):
 * values put in order, got back in the same order. Values are copied as
 * their bytes (the ranks run one build on one kind of machine), strings
 * with their length.
 */
class message_bytes {
public:
    std::string bytes;
    template <class T>
    void put(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>, "values travel as their bytes");
        bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void put(const std::string& v) {
        put(v.size());
        bytes += v;
    }
    template <class T>
    void get(T& v) {
        std::memcpy(&v, bytes.data() + at_, sizeof v);
        at_ += sizeof v;
    }
    void get(std::string& v) {
        std::size_t n = 0;
        get(n);
        v.assign(bytes, at_, n);
        at_ += n;
    }

private:
    std::size_t at_ = 0;
};

/** Collective: rank 0's text to every rank (in a run of one process, nothing to do). */
void share_text(std::string& text);


/** What the last frame measured by measure_spread() took, for the run's statistics on this rank. */
struct frame_statistics {
    long long owned = 0;   ///< particles whose cells the rank computed
    long long held = 0;    ///< particles the rank held at the end (its own and its halo's)
    int rounds = 0;        ///< times the halo grew before every cell was final
    double bytes_in = 0;   ///< particle bytes the rank received
    double compute_seconds = 0;  ///< CPU seconds (every thread) in building, certifying and measuring, not waiting
};


/**
 * The blocks of a grid nx x ny x nz owned by `parts` ranks, by recursive
 * bisection: the longest side of a region (in blocks) is cut where the
 * particles on either side are closest to the ranks' share. counts: the
 * particles of each block (x fastest). Returns the owner of each block.
 */
std::vector<int> bisect_blocks(const std::vector<unsigned>& counts, const int grid[3], int parts);

}  // namespace feret::distributed

#endif
