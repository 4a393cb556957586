#include "distributed/distributed.hh"

// ---- How a distributed frame gives the bits of one process.
//
// The frame's layout is global. Every rank builds its container with the
// box, periodicity and block grid that one process picks for the whole
// frame (block_grid over every particle), the frame's largest radius as
// the container's max_radius, and, inside each block, the particles in
// ascending ID order, as one process stages them. The library starts every
// cell from the container's box and walks the blocks around it in an order
// fixed by the grid, so a cell computed in such a container goes through
// the same operations as in one process, except for the particles of blocks
// the rank does not hold: those blocks are empty here.
//
// Certificate. A particle j at distance d from centre i cuts i's cell only
// if its radical plane, at (d^2 + r_i^2 - r_j^2) / (2d) from centre i, lies
// within R_i, the largest distance from centre i to a vertex of the cell;
// with r_max the frame's largest radius that needs d < R_i + sqrt(R_i^2 +
// r_max^2 - r_i^2) = reach_i. The library visits blocks in order of their
// distance from the centre's sub-block, and a cell is cut by every
// particle within reach_i before the search gets one sub-block diagonal
// beyond it. So when every block within reach_i plus one block diagonal
// is held, every particle of an unheld block meets the cell in its final
// shape and leaves it untouched (the library's plane cut changes nothing
// when no vertex lies beyond the plane): the cell is final, bit for bit.
// A cell whose blocks are not all held is computed again once the rank has
// fetched them, in rounds, until an all-reduce finds every cell final. A
// cell empty among the held particles is empty among all of them (more
// particles only cut more away). The tests compare the bytes at P = 1..4.
//
// Memory of a rank. What grows with the whole frame: the container's
// per-block arrays over the whole grid (count, capacity and the two
// pointers of every block, 24 bytes), the library's search mask (4 bytes a
// block, eight times that on a fully periodic box, where it spans the grid
// twice over on each axis), and what the library's constructor allocates
// for every block: room for one particle , about 80 bytes a block with the
// allocator's headers, released when tessellation::fill points every
// block into the two pools (an unheld block is empty and points at the
// pools' shared end); here, one byte a block saying which blocks are held
// and the owner of every block (4 bytes). A block holds about 5.6
// particles: some 27 bytes a particle of the whole frame on a periodic box
// at the peak, 11 once compacted. Everything else (particles, cells, rows)
// follows the rank's own share and halo. (When rank 0 reads a frame or an
// orientation file to share it out, it holds the whole of it for a moment.)

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/format.hh"
#include "core/run.hh"
#include "feret/census.hh"
#include "feret/config.hh"
#include "feret/error.hh"
#include "feret/profile.hh"
#include "feret/tessellation.hh"

#include <fcntl.h>
#include <mpi.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/resource.h>
#include <unistd.h>

namespace feret::distributed {

namespace {

// Particles of the blocks [lo, hi) of the grid owned by ranks [first, first + parts).
void bisect(const std::vector<unsigned>& counts, const int grid[3], const int lo[3], const int hi[3], int first,
            int parts, std::vector<int>& owner) {
    const auto index = [&](int i, int j, int k) {
        return static_cast<std::size_t>(i) + static_cast<std::size_t>(grid[0]) * (j + static_cast<std::size_t>(grid[1]) * k);
    };
    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
    if (parts == 1 || hi[axis] - lo[axis] < 2) {
        for (int k = lo[2]; k < hi[2]; ++k)
            for (int j = lo[1]; j < hi[1]; ++j)
                for (int i = lo[0]; i < hi[0]; ++i) owner[index(i, j, k)] = first;
        return;
    }
    std::vector<double> slab(static_cast<std::size_t>(hi[axis] - lo[axis]), 0.0);
    for (int k = lo[2]; k < hi[2]; ++k)
        for (int j = lo[1]; j < hi[1]; ++j)
            for (int i = lo[0]; i < hi[0]; ++i) {
                const int at[3] = {i, j, k};
                slab[static_cast<std::size_t>(at[axis] - lo[axis])] += counts[index(i, j, k)];
            }
    const int left_parts = parts / 2;
    double total = 0;
    for (double s : slab) total += s;
    const double target = total * left_parts / parts;
    // The cut after slab c - 1 whose left side comes closest to the target.
    int cut = 1;
    double below = slab[0], best = std::fabs(below - target);
    for (int c = 2; c < hi[axis] - lo[axis]; ++c) {
        below += slab[static_cast<std::size_t>(c - 1)];
        if (std::fabs(below - target) < best) {
            best = std::fabs(below - target);
            cut = c;
        }
    }
    int left_hi[3] = {hi[0], hi[1], hi[2]}, right_lo[3] = {lo[0], lo[1], lo[2]};
    left_hi[axis] = lo[axis] + cut;
    right_lo[axis] = lo[axis] + cut;
    bisect(counts, grid, lo, left_hi, first, left_parts, owner);
    bisect(counts, grid, right_lo, hi, first + left_parts, parts - left_parts, owner);
}

}  // namespace

std::vector<int> bisect_blocks(const std::vector<unsigned>& counts, const int grid[3], int parts) {
    std::vector<int> owner(counts.size(), 0);
    const int lo[3] = {0, 0, 0};
    bisect(counts, grid, lo, grid, 0, std::max(parts, 1), owner);
    return owner;
}

namespace {
frame_statistics statistics;
}



namespace {

struct mpi_state {
    bool checked = false;
    bool on = false;
    int rank = 0;
    int size = 1;
};

mpi_state& state() {
    static mpi_state s;
    return s;
}

bool launched_by_mpirun() {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE", "PMI_RANK"})
        if (std::getenv(name)) return true;
    return false;
}

// The rank mpirun gave this process, from its environment (before MPI is started); -1 when none is given.
int launched_rank() {
    for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"})
        if (const char* value = std::getenv(name)) return std::atoi(value);
    return -1;
}

// Whether process `pid` is mpirun (or its other names).
bool is_launcher(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char name[32] = {0};
    const bool read = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    if (!read) return false;
    name[std::strcspn(name, "\n")] = '\0';
    for (const char* launcher : {"mpirun", "mpiexec", "orterun", "prterun"})
        if (std::strcmp(name, launcher) == 0) return true;
    return false;
}

}  // namespace

void attach_to_launcher() {
    if (!launched_by_mpirun()) return;
    const pid_t parent = getppid();
    if (!is_launcher(parent)) return;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) raise(SIGTERM);  // mpirun was gone before that
    if (launched_rank() != 0) return;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
    if (pidfd < 0) return;
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, stream, 0));
        if (fd < 0) continue;
        std::fflush(stream == STDOUT_FILENO ? stdout : stderr);
        // The pipe to mpirun stays open, unused, to the end: mpirun takes
        // both pipes closed for the end of the rank's output and stops
        // passing it standard input.
        fcntl(stream, F_DUPFD_CLOEXEC, 3);
        dup2(fd, stream);
        close(fd);
    }
    close(pidfd);
}

bool launched_as_root() { return launched_rank() == 0; }

bool start_up_refused(std::string& message) {
    message.clear();
    // The files at fault are mpirun's own: its limit counts (a rank may run
    // under a limit of its own, e.g. through prlimit).
    rlimit limit {};
    if (!launched_by_mpirun() || !is_launcher(getppid()) || prlimit(getppid(), RLIMIT_FSIZE, nullptr, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(start_up_file_size))
        return false;
    if (launched_rank() == 0)
        message = "mpirun's file size limit (ulimit -f) is " + std::to_string(limit.rlim_cur) +
                  " bytes: it must be " + std::to_string(start_up_file_size >> 20) +
                  " MiB or more (MPI's start-up writes shared-memory files of several MiB, and mpirun does not end "
                  "when it cannot)";
    return true;
}

std::string descriptor_hint(const std::string& path) {
    if (!launched_by_mpirun() || (path.rfind("/dev/fd/", 0) != 0 && path.rfind("/proc/self/fd/", 0) != 0)) return {};
    return " (mpirun hands its ranks no descriptor but standard input, output and error, so a process "
           "substitution <(...) cannot be read: pipe the input into '-' or write it to a FIFO)";
}

bool active() {
    mpi_state& s = state();
    if (!s.checked) {
        s.checked = true;
        if (launched_by_mpirun()) {
            int provided = 0;
            // Only the main thread calls MPI; the workers compute cells.
            MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
            MPI_Comm_rank(MPI_COMM_WORLD, &s.rank);
            MPI_Comm_size(MPI_COMM_WORLD, &s.size);
            s.on = s.size > 1;
            if (!s.on) MPI_Finalize();  // one rank: the plain run
        }
    }
    return s.on;
}

int rank() { return active() ? state().rank : 0; }

int ranks() { return active() ? state().size : 1; }

namespace {

constexpr int root = 0;

// Layers of blocks held around a rank's own at first. A dense packing's
// cells reach about 2.5 blocks (twice a cell's radius, about 0.4 block
// sides each, and a block diagonal): with three layers nearly every cell is
// final at once, and the rounds are left for the sparse ones.
int halo_layers() {
    const char* given = std::getenv(halo_layers_variable);
    return given ? std::max(1, std::atoi(given)) : initial_halo_layers;
}

// The frame as every rank lays it out.
struct layout {
    measure_options options;  // progress_label cleared
    box domain;               // the container's box, in the input's frame
    int e = 0;                // scale exponent
    int grid[3] = {1, 1, 1};
    double max_radius = 0;    // in the scaled frame
    long long particles = 0;
};

// A particle as it travels: centre, radius and direction as the frame has
// them, its position in ascending ID order and its block.
struct record {
    double centre[3];
    double radius;
    double direction[3];
    std::uint32_t position;
    std::int32_t block;
};
static_assert(sizeof(record) == 64, "records travel as 64 bytes");

// A row on its way to the rank that writes it (as doubles: MPI moves items
// of doubles), the caller's payload after it.
struct row_message {
    double id;
    double row;  // the frame's row, in file order
    double line;
    double file;
    double centre[3];
    double radius;
    double direction[3];
    double without;  // 1: measured without a direction
};
constexpr std::size_t row_head = sizeof(row_message) / sizeof(double);
static_assert(sizeof(row_message) == 12 * sizeof(double), "a row travels as 12 doubles, then its payload");

// A cell measured, on its way back to the rank that writes its row (as
// doubles), its profile after it.
struct result_message {
    double position;  // of its row, in ascending ID order
    double lower;
    double upper;
    double volume;
    double boundary;  // 1: a face on the bounds
};
constexpr std::size_t result_head = sizeof(result_message) / sizeof(double);
static_assert(sizeof(result_message) == 5 * sizeof(double),
              "a result travels as 5 doubles, then its profile and its shape values");


// A face of a cell on its way to the rank that writes the cell's row.
struct face_message {
    double position;           // of the cell's particle, in ascending ID order
    double order;              // of the face among the cell's faces with particles
    double neighbour_position;
    double neighbour_id;
    double area;
    double distance;
    double normal[3];
    double id;                 // of the cell's particle
    double gap;
    double image[3];
    double edges;              // for the small-face thresholds
    double cell_area;
};
constexpr std::size_t face_fields = sizeof(face_message) / sizeof(double);
static_assert(sizeof(face_message) == 16 * sizeof(double), "a face travels as 16 doubles");

// A face on its way to the rank that decides the small-face thresholds for
// its pair of particles (the writer of the lower position), and the answer
// back to the writer of its cell.
struct threshold_message {
    double position, order, neighbour_position, area, cell_area;
    double image[3];
};
constexpr std::size_t threshold_fields = sizeof(threshold_message) / sizeof(double);
struct face_answer {
    double position, order, value;  // value: 1 to leave the face out; or the neighbour's ID
};
constexpr std::size_t answer_fields = sizeof(face_answer) / sizeof(double);

// A face as the faces' check takes it, on its way to the rank that writes
// the lower of the two positions.
struct side_message {
    double low, high;
    double side;
    double area;
    double low_id, high_id;
};
constexpr std::size_t side_fields = sizeof(side_message) / sizeof(double);
static_assert(sizeof(side_message) == 6 * sizeof(double), "a face's side travels as 6 doubles");

// The first fault of a check on this rank, by its key (the row or the
// position one process meets it at): settle() throws on every rank the one
// with the lowest key over all ranks. Collective: settle().
struct first_fault {
    bool found = false;
    long long key = 0;
    std::string text;
    // Keeps the fault at `at` when it comes before the one kept; its text is made only then.
    template <class text_maker>
    void offer(long long at, const text_maker& make_text) {
        if (found && at >= key) return;
        found = true;
        key = at;
        text = make_text();
    }
    void settle() const { settle_first(found, key, text); }
};

// The first of rank q's rows when `rows` rows are shared out among the ranks (share_start).
std::size_t first_row_of(std::size_t rows, int q) {
    return static_cast<std::size_t>(share_start(static_cast<long long>(rows), q, state().size));
}

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Runs a step of the computation on every rank, its CPU time counted; a
// fault on any rank is thrown on every rank, the lowest rank's.
template <class step_type>
void step(const step_type& step_body) {
    std::string fault;
    const double start = cpu_seconds();
    try {
        step_body();
        statistics.compute_seconds += cpu_seconds() - start;
    } catch (const std::bad_alloc&) {
        fault = "out of memory";
    } catch (const std::exception& e) {
        fault = e.what();
    }
    settle_first(!fault.empty(), 0, fault);
}

}  // namespace

namespace {

// Particles of the blocks asked for (sorted, none held yet). Collective.
using block_fetch = std::function<std::vector<record>(const std::vector<int>&)>;

// One rank's part of a frame.
class frame_part {
public:
    frame_part(const layout& l, std::vector<int> owner, block_fetch fetch)
        : l_(l), owner_(std::move(owner)), fetch_(std::move(fetch)), held_(owner_.size(), 0) {}

    // The particles of the blocks the rank owns, all of them, handed over at
    // once: every owned block is held from here on, empty or not.
    void own(std::vector<record> mine) {
        const int me = state().rank;
        for (std::size_t b = 0; b < owner_.size(); ++b)
            if (owner_[b] == me) held_[b] = 1;
        add(std::move(mine));
    }

    // The particles this rank holds of the blocks `blocks` (sorted).
    std::vector<record> held_in(const std::vector<int>& blocks) const {
        std::vector<record> out;
        if (blocks.empty()) return out;
        for (const record& r : local_)
            if (std::binary_search(blocks.begin(), blocks.end(), r.block)) out.push_back(r);
        return out;
    }

    // The blocks the rank owns and `layers` layers of blocks around them.
    void take_first_blocks(int layers) {
        const int me = state().rank;
        std::vector<int> wanted;
        const int* n = l_.grid;
        for (int k = 0; k < n[2]; ++k)
            for (int j = 0; j < n[1]; ++j)
                for (int i = 0; i < n[0]; ++i) {
                    if (owner_[index(i, j, k)] != me) continue;
                    for (int dk = -layers; dk <= layers; ++dk)
                        for (int dj = -layers; dj <= layers; ++dj)
                            for (int di = -layers; di <= layers; ++di) {
                                const int b = wrapped_index(i + di, j + dj, k + dk);
                                if (b >= 0 && !held_[b]) {
                                    held_[b] = 1;
                                    wanted.push_back(b);
                                }
                            }
                }
        std::sort(wanted.begin(), wanted.end());
        add(fetch_(wanted));
    }

    // The blocks `wanted` (not yet held), from those who have them. Collective.
    void take_blocks(std::vector<int> wanted) {
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        for (int b : wanted) held_[b] = 1;
        add(fetch_(wanted));
    }

    // The tessellation of the particles held, laid out as the whole frame's.
    // Staged in ascending ID order; its table rows (the library's IDs, which
    // take no part in a cell's computation) put the owned particles first,
    // so that the kernel's rows [0, owned) are exactly the rank's own cells.
    void build() {
        t_.reset();
        const int me = state().rank;
        const std::size_t n = local_.size();
        row_of_local_.assign(n, 0);
        local_of_row_.assign(n, 0);
        std::size_t owned = 0;
        for (std::size_t k = 0; k < n; ++k)
            if (owner_[local_[k].block] == me) ++owned;
        std::size_t next_owned = 0, next_halo = owned;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t row = owner_[local_[k].block] == me ? next_owned++ : next_halo++;
            row_of_local_[k] = static_cast<std::uint32_t>(row);
            local_of_row_[row] = static_cast<std::uint32_t>(k);
        }
        owned_ = owned;
        // Staged in ascending ID order (the records' order), read in the records.
        t_ = std::make_unique<tessellation>(
            l_.domain, n,
            [this](std::size_t k) {
                const record& r = local_[k];
                return tessellation::staged_particle{row_of_local_[k], {r.centre[0], r.centre[1], r.centre[2]},
                                                     r.radius};
            },
            l_.e, l_.grid);
        // Each particle must lie in the block it was sent for: the blocks a
        // rank holds are whole only then.
        t_->for_each_block(
            [&](const block_view& block, int) {
                for (int s = 0; s < block.size(); ++s) {
                    const record& r = at_row(block.row(s));
                    if (r.block != block.index())
                        throw std::logic_error("the particle at position " + std::to_string(r.position) +
                                               " was sent for block " + std::to_string(r.block) +
                                               " but lies in block " + std::to_string(block.index()));
                }
            },
            nullptr, 1);
        const std::size_t placed = static_cast<std::size_t>(t_->particles());
        if (placed != n) throw std::logic_error("the rank's container left out " + std::to_string(n - placed) + " particles");
        t_->container().max_radius = l_.max_radius;
        if (l_.options.clip) t_->clip(l_.options.clip_region, l_.options.clip_axes);
        t_->settle_ties(true);
        t_->set_workers(worker_count(static_cast<long long>(owned), l_.options.threads));
        statistics.held = static_cast<long long>(n);
    }

    const record& at_row(std::size_t row) const { return local_[local_of_row_[row]]; }

    // The rank's candidate for the first pair of particles too close
    // together: the one one process reports is the first in block order,
    // found from the block of its first particle; a rank owning that block
    // holds every block around it and finds the same pair.
    struct close_pair {
        long long key = -1;  // block * 2, + 1 when the rank does not own it; -1: none
        double values[4] = {0, 0, 0, 0};  // positions of the two, distance, limit
    };
    close_pair find_close_pair() {
        close_pair found;
        try {
            check_separation(*t_);
        } catch (const too_close& e) {
            const record& a = at_row(e.first());
            const record& b = at_row(e.second());
            found.key = 2LL * a.block + (owner_[a.block] == state().rank ? 0 : 1);
            found.values[0] = a.position;
            found.values[1] = b.position;
            found.values[2] = e.distance();
            found.values[3] = e.limit();
        }
        return found;
    }

    // How far from its centre a particle of the frame may lie and still cut
    // the computed cell of the particle at `row`, plus one block diagonal
    // (the certificate at the top of this file).
    double reach(const voro::voronoicell_base& cell, std::size_t row) const {
        const voro::container_poly& con = t_->container();
        const double diagonal = std::sqrt(con.boxx * con.boxx + con.boxy * con.boxy + con.boxz * con.boxz);
        double r2 = 0;
        for (int v = 0; v < cell.p; ++v) {
            // The cell's vertices relative to its centre, as the library hands them out.
            const double x = 0.5 * cell.pts[3 * v], y = 0.5 * cell.pts[3 * v + 1], z = 0.5 * cell.pts[3 * v + 2];
            r2 = std::max(r2, x * x + y * y + z * z);
        }
        const double r = std::ldexp(at_row(row).radius, l_.e), big_r = std::sqrt(r2);
        const double bound = big_r + std::sqrt(std::max(0.0, r2 + l_.max_radius * l_.max_radius - r * r));
        return bound * (1 + 1e-9) + diagonal;
    }

    // Computes the cells of `pending` (positions of owned particles) and
    // keeps those whose certificate fails; returns the blocks they need.
    std::vector<int> certify(std::vector<std::uint32_t>& pending) {
        // Rows to certify, and where each one's reach goes.
        std::vector<std::int64_t> slot_of_row(local_.size(), -1);
        for (std::size_t k = 0; k < pending.size(); ++k)
            slot_of_row[row_of_local_[local_index(pending[k])]] = static_cast<std::int64_t>(k);
        std::vector<double> reaches(pending.size(), -1.0);
        std::vector<point> centre(pending.size());
        std::vector<voro::voronoicell> cells(static_cast<std::size_t>(t_->workers()));
        t_->for_each_block(
            [&](const block_view& block, int w) {
                voro::voronoicell& cell = cells[static_cast<std::size_t>(w)];
                for (int s = 0; s < block.size(); ++s) {
                    const std::int64_t k = slot_of_row[block.row(s)];
                    if (k < 0) continue;
                    centre[k] = block.centre(s);
                    if (!block.compute_cell(cell, s)) continue;  // empty: empty among all particles too
                    reaches[k] = reach(cell, block.row(s));
                }
            },
            nullptr);
        return still_pending(pending, reaches, centre);
    }

    // Of `pending` (positions), with the reach and centre of each (reach < 0:
    // an empty cell, final), keeps those whose cells may still be cut by
    // particles of blocks not held; returns those blocks.
    std::vector<int> still_pending(std::vector<std::uint32_t>& pending, const std::vector<double>& reaches,
                                   const std::vector<point>& centre) const {
        std::vector<int> needed, wanted;
        std::vector<char> asked(held_.size(), 0);  // each block named once, however many cells want it
        std::vector<std::uint32_t> still;
        for (std::size_t k = 0; k < pending.size(); ++k) {
            if (reaches[k] < 0) continue;
            wanted.clear();
            missing_within(centre[k], reaches[k], wanted);
            if (wanted.empty()) continue;
            still.push_back(pending[k]);
            for (int b : wanted)
                if (!asked[static_cast<std::size_t>(b)]) {
                    asked[static_cast<std::size_t>(b)] = 1;
                    needed.push_back(b);
                }
        }
        pending.swap(still);
        return needed;
    }

    // The rows of the owned particles, measured: position, lower, upper,
    // volume, boundary and the profile, row after row, in ascending ID order.
    // With `pending`, each cell is certified as it is computed: on return,
    // `pending` holds the positions of those that may still be cut by the
    // particles of blocks not held, and the result is those blocks.
    std::vector<double> measure_owned(int& empty, std::vector<std::uint32_t>* pending = nullptr,
                                      std::vector<int>* needed = nullptr) {
        const std::size_t stride = row_stride();
        std::vector<double> out(owned_ * stride, 0.0);
        for (std::size_t row = 0; row < owned_; ++row) out[row * stride] = at_row(row).position;
        owned_faces_.assign(l_.options.faces ? owned_ : 0, {});
        // Rows [0, owned) are the kernel's positions. Each worker checks the
        // certificate of the cells it computes at once and keeps the centre
        // and reach of those it fails only (empty cells are final).
        struct failed {
            std::size_t row;
            point centre;
            double reach;
        };
        const std::size_t workers = pending ? static_cast<std::size_t>(t_->workers()) : 0;
        std::vector<std::vector<failed>> failing(workers);
        std::vector<std::vector<int>> wanted(workers);
        computed_cell certify_cell;
        if (pending)
            certify_cell = [&](const voro::voronoicell_base& cell, point centre, std::size_t row, int w) {
                const double r = reach(cell, row);
                std::vector<int>& blocks = wanted[static_cast<std::size_t>(w)];
                blocks.clear();
                missing_within(centre, r, blocks);
                if (!blocks.empty()) failing[static_cast<std::size_t>(w)].push_back({row, centre, r});
            };
        empty = measure_rows(owned_, nullptr, out, certify_cell);
        statistics.owned = static_cast<long long>(owned_);
        if (pending) {
            std::vector<failed> all;
            for (std::vector<failed>& some : failing) {
                all.insert(all.end(), some.begin(), some.end());
                std::vector<failed>().swap(some);
            }
            std::sort(all.begin(), all.end(), [](const failed& a, const failed& b) { return a.row < b.row; });
            std::vector<double> reaches(all.size());
            std::vector<point> centres(all.size());
            pending->resize(all.size());
            for (std::size_t k = 0; k < all.size(); ++k) {
                (*pending)[k] = at_row(all[k].row).position;
                reaches[k] = all[k].reach;
                centres[k] = all[k].centre;
            }
            *needed = still_pending(*pending, reaches, centres);
        }
        return out;
    }

    // Measures again the owned cells at `positions` (ascending) into `out`
    // (as measure_owned wrote it) after the halo grew; adds the empty ones to `empty`.
    void measure_again(const std::vector<std::uint32_t>& positions, std::vector<double>& out, int& empty) {
        std::vector<std::size_t> rows(positions.size());
        for (std::size_t k = 0; k < positions.size(); ++k) rows[k] = row_of_local_[local_index(positions[k])];
        empty += measure_rows(rows.size(), [&](std::size_t k) { return rows[k]; }, out, nullptr);
    }

    std::vector<std::uint32_t> owned_positions() const {
        const int me = state().rank;
        std::vector<std::uint32_t> positions;
        for (const record& r : local_)
            if (owner_[r.block] == me) positions.push_back(r.position);
        return positions;
    }

    double tiled_volume() const { return t_->tiled_volume(); }

    // The faces of the owned cells as they travel, face_fields doubles a
    // face (face_message), cell after cell; lets them go.
    std::vector<double> face_messages() {
        std::vector<double> out;
        for (const std::vector<face_message>& cell : owned_faces_) {
            const std::size_t at = out.size();
            out.resize(at + cell.size() * face_fields);
            if (!cell.empty()) std::memcpy(&out[at], cell.data(), cell.size() * sizeof(face_message));
        }
        std::vector<std::vector<face_message>>().swap(owned_faces_);
        return out;
    }

private:
    // The faces of the owned row `row` as computed, their neighbours' table
    // rows turned into positions and IDs (the rows change when the halo grows).
    void keep_faces(std::size_t row, const std::vector<cell_face>& faces) {
        const record& own = at_row(row);
        std::vector<face_message>& kept = owned_faces_[row];
        kept.clear();
        for (std::size_t k = 0; k < faces.size(); ++k) {
            const cell_face& f = faces[k];
            const record& other = at_row(static_cast<std::size_t>(f.neighbour));
            kept.push_back({static_cast<double>(own.position), static_cast<double>(k),
                            static_cast<double>(other.position), other.direction[0], f.area, f.distance,
                            {f.normal[0], f.normal[1], f.normal[2]}, own.direction[0], f.gap,
                            {static_cast<double>(f.image[0]), static_cast<double>(f.image[1]),
                             static_cast<double>(f.image[2])},
                            static_cast<double>(f.edges), f.cell_area});
        }
    }

    // Doubles of a row of measure_owned.
    std::size_t row_stride() const {
        const int slices = l_.options.slices;
        return result_head + (slices > 0 ? static_cast<std::size_t>(slices) + 1 : 0) + l_.options.shape.width();
    }

    // Measures `count` owned cells, position k standing for table row
    // row_at(k) (null: row k), into the rows of `out` of those table rows;
    // returns how many were empty.
    int measure_rows(std::size_t count, const std::function<std::size_t(std::size_t)>& row_at,
                     std::vector<double>& out, const computed_cell& computed) {
        // The directions are read in the records, not copied out of them.
        const row_directions directions =
            l_.options.extents ? row_directions([this](std::size_t row) {
                const record& r = at_row(row);
                return point{r.direction[0], r.direction[1], r.direction[2]};
            })
                               : row_directions();
        const int slices = l_.options.slices;
        const shape_columns& shape = l_.options.shape;
        const std::size_t stride = row_stride(), shape_width = shape.width();
        const std::size_t width = stride - result_head - shape_width;
        const profile_summary summary = measure_windows(
            *t_, directions, count, slices, rows_per_window(count),
            [&](const measured_window& w) {
                for (std::size_t k = w.first; k < w.last; ++k) {
                    const std::size_t i = k - w.first;
                    double* row = &out[(row_at ? row_at(k) : k) * stride];
                    result_message r;
                    std::memcpy(&r, row, sizeof r);  // its position, set by measure_owned
                    r.lower = w.lower[i];
                    r.upper = w.upper[i];
                    r.volume = w.volume[i];
                    r.boundary = w.boundary ? w.boundary[i] : 0;
                    std::memcpy(row, &r, sizeof r);
                    if (width) std::copy(w.profile + i * width, w.profile + (i + 1) * width, row + result_head);
                    if (shape_width)
                        std::copy(w.shape + i * shape_width, w.shape + (i + 1) * shape_width, row + result_head + width);
                    if (w.faces) keep_faces(row_at ? row_at(k) : k, w.faces[i]);
                }
            },
            nullptr, row_at, l_.options.boundary, computed,
            cell_extras{&shape, l_.options.faces, [this](std::size_t row, double* values) {
                            // The records hold the centre and radius as the input gives them.
                            const record& r = at_row(row);
                            std::copy(r.centre, r.centre + 3, values);
                            values[3] = r.radius;
                        },
                        l_.options.thresholds});
        return summary.cells.empty;
    }

    std::size_t index(int i, int j, int k) const {
        return static_cast<std::size_t>(i) + static_cast<std::size_t>(l_.grid[0]) * (j + static_cast<std::size_t>(l_.grid[1]) * k);
    }

    // The block at grid position (i, j, k), wrapped on periodic axes; -1
    // beyond a non-periodic bound.
    int wrapped_index(int i, int j, int k) const {
        int at[3] = {i, j, k};
        for (int a = 0; a < 3; ++a) {
            const int n = l_.grid[a];
            if (at[a] < 0 || at[a] >= n) {
                if (!l_.domain.periodic[a]) return -1;
                at[a] = ((at[a] % n) + n) % n;
            }
        }
        return static_cast<int>(index(at[0], at[1], at[2]));
    }

    // Appends the blocks not held that come within `reach` of `c` (the
    // stored centre, in the scaled frame).
    void missing_within(point c, double reach, std::vector<int>& out) const {
        const voro::container_poly& con = t_->container();
        const double origin[3] = {con.ax, con.ay, con.az}, size[3] = {con.boxx, con.boxy, con.boxz};
        const double q[3] = {c.x, c.y, c.z};
        long long lo[3], hi[3];
        bool whole[3];  // the reach spans every block along the axis
        for (int a = 0; a < 3; ++a) {
            const long long n = l_.grid[a];
            const double below = std::floor((q[a] - reach - origin[a]) / size[a]);
            const double above = std::floor((q[a] + reach - origin[a]) / size[a]);
            // On a periodic axis a reach of many box lengths (a thin box)
            // would name every block many times over: each is wanted once.
            whole[a] = l_.domain.periodic[a] && !(above - below < static_cast<double>(n));
            if (whole[a] || !l_.domain.periodic[a]) {
                lo[a] = whole[a] ? 0 : static_cast<long long>(std::max(below, 0.0));
                hi[a] = whole[a] ? n - 1 : static_cast<long long>(std::min(above, static_cast<double>(n - 1)));
            } else {
                lo[a] = static_cast<long long>(below);
                hi[a] = static_cast<long long>(above);
            }
        }
        const auto gap = [&](int a, long long i) {
            if (whole[a]) return 0.0;  // some image of the block is within reach along the axis
            const double low = origin[a] + static_cast<double>(i) * size[a], high = low + size[a];
            return q[a] < low ? low - q[a] : q[a] > high ? q[a] - high : 0.0;
        };
        for (long long k = lo[2]; k <= hi[2]; ++k) {
            const double gz = gap(2, k);
            for (long long j = lo[1]; j <= hi[1]; ++j) {
                const double gy = gap(1, j);
                for (long long i = lo[0]; i <= hi[0]; ++i) {
                    const double gx = gap(0, i);
                    if (gx * gx + gy * gy + gz * gz > reach * reach) continue;
                    const int b = wrapped_index(static_cast<int>(i), static_cast<int>(j), static_cast<int>(k));
                    if (b >= 0 && !held_[b]) out.push_back(b);
                }
            }
        }
    }

    std::size_t local_index(std::uint32_t position) const {
        const auto it = std::lower_bound(local_.begin(), local_.end(), position,
                                         [](const record& r, std::uint32_t p) { return r.position < p; });
        return static_cast<std::size_t>(it - local_.begin());
    }

    // Adds received particles, keeping ascending ID order (the staging order).
    void add(std::vector<record> more) {
        statistics.bytes_in += static_cast<double>(more.size() * sizeof(record));
        local_.insert(local_.end(), more.begin(), more.end());
        std::sort(local_.begin(), local_.end(), [](const record& a, const record& b) { return a.position < b.position; });
    }

    layout l_;
    std::vector<int> owner_;
    block_fetch fetch_;
    std::vector<char> held_;
    // With options.faces: the faces of each owned row (rows [0, owned) keep
    // their particles when the halo grows), named by position and ID as the
    // tessellation stood when the cell was computed.
    std::vector<std::vector<face_message>> owned_faces_;
    std::vector<record> local_;  // by ascending position (ID order)
    std::vector<std::uint32_t> row_of_local_, local_of_row_;
    std::size_t owned_ = 0;
    std::unique_ptr<tessellation> t_;
};

// The first pair of particles too close together that one process would
// report, known to every rank (positions of the two, distance, limit);
// false when there is none. Collective.
bool first_close_pair(frame_part& part, frame_part::close_pair& pair) {
    const mpi_state& s = state();
    step([&] { pair = part.find_close_pair(); });
    // The lowest key, and the lowest rank that has it.
    constexpr long long none = 1LL << 62;
    long long key = pair.key < 0 ? none : pair.key, lowest = none, from = s.size;
    MPI_Allreduce(&key, &lowest, 1, MPI_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
    long long candidate = key == lowest ? s.rank : s.size;
    MPI_Allreduce(&candidate, &from, 1, MPI_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
    if (lowest == none) return false;
    MPI_Bcast(pair.values, 4, MPI_DOUBLE, static_cast<int>(from), MPI_COMM_WORLD);
    return true;
}

// Prints the rank's statistics of the frame when FERET_RANK_STATISTICS is set.
void report_statistics() {
    if (!std::getenv(rank_statistics_variable)) return;
    std::fprintf(stderr,
                 "feret: rank %d: %lld particles owned, %lld held, %d rounds, %.0f bytes received, %.2f s CPU "
                 "computing\n",
                 state().rank, statistics.owned, statistics.held, statistics.rounds, statistics.bytes_in,
                 statistics.compute_seconds);
    std::fflush(stderr);
}

// Measures every owned cell, certified: cells that particles of blocks not
// held may still cut are computed again once those blocks are fetched, in
// rounds, until every cell on every rank is final, and then measured again.
// (A cell certified final is the same, bit for bit, whatever blocks are
// added around it: its first measurement stands.) Returns the rows of
// measure_owned. Collective.
std::vector<double> measure_certified(frame_part& part, int& empty) {
    std::vector<std::uint32_t> pending;
    std::vector<int> needed;
    std::vector<double> rows;
    step([&] { rows = part.measure_owned(empty, &pending, &needed); });
    const std::vector<std::uint32_t> again = pending;  // not empty: their first measurement is void
    bool grew = false;
    while (any_rank(!needed.empty())) {
        ++statistics.rounds;
        const bool more = !needed.empty();
        grew = grew || more;
        part.take_blocks(std::move(needed));
        needed.clear();
        step([&] {
            if (!more) return;
            part.build();
            needed = part.certify(pending);
        });
    }
    step([&] {
        if (grew) part.measure_again(again, rows, empty);
    });
    return rows;
}

}  // namespace


void finish() { MPI_Finalize(); }

// ---- Frames the ranks read together.
//
// Each rank starts with a share of the frame's rows in file order. The rows
// go to the rank that writes them (a range of IDs, split so that each rank
// writes about as many rows), which orders them by ID, checks them as one
// process does and numbers them (positions, in ascending ID order); from
// there each row's particle goes to the owner of its block, which computes
// its cell as above, and the results come back to the rank that writes the
// row. No rank holds more than its share of rows, its blocks and their halo.

namespace {

// Sends items of `width` doubles each, item k to rank dest[k], written by
// fill(k, at) straight into the buffer sent; returns what this rank
// received, items in rank order of their senders, each sender's in its
// order. `packed`, when given, runs once every item is in the buffer and
// before the buffer received is made (to give back what the items were
// made from). Collective.
std::vector<double> send_each(std::size_t width, const std::vector<int>& dest,
                              const std::function<void(std::size_t, double*)>& fill,
                              const std::function<void()>& packed = nullptr) {
    const mpi_state& s = state();
    const std::size_t count = dest.size();
    std::vector<int> send_counts(static_cast<std::size_t>(s.size), 0), send_at(static_cast<std::size_t>(s.size), 0);
    for (int q : dest) ++send_counts[static_cast<std::size_t>(q)];
    for (int q = 1; q < s.size; ++q) send_at[q] = send_at[q - 1] + send_counts[q - 1];
    std::vector<double> out(count * width);
    {
        std::vector<int> next(send_at);
        for (std::size_t k = 0; k < count; ++k)
            fill(k, &out[static_cast<std::size_t>(next[static_cast<std::size_t>(dest[k])]++) * width]);
    }
    if (packed) packed();
    std::vector<int> receive_counts(static_cast<std::size_t>(s.size), 0), receive_at(static_cast<std::size_t>(s.size), 0);
    MPI_Alltoall(send_counts.data(), 1, MPI_INT, receive_counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    for (int q = 1; q < s.size; ++q) receive_at[q] = receive_at[q - 1] + receive_counts[q - 1];
    const std::size_t received = static_cast<std::size_t>(receive_at.back() + receive_counts.back());
    std::vector<double> in(received * width);
    MPI_Datatype item;
    MPI_Type_contiguous(static_cast<int>(width), MPI_DOUBLE, &item);
    MPI_Type_commit(&item);
    MPI_Alltoallv(out.data(), send_counts.data(), send_at.data(), item, in.data(), receive_counts.data(),
                  receive_at.data(), item, MPI_COMM_WORLD);
    MPI_Type_free(&item);
    statistics.bytes_in += static_cast<double>(in.size() * sizeof(double));
    return in;
}

// The same for particle records, record k made by make(k).
std::vector<record> send_each(const std::vector<int>& dest, const std::function<record(std::size_t)>& make) {
    static_assert(sizeof(record) % sizeof(double) == 0, "records travel as doubles");
    constexpr std::size_t width = sizeof(record) / sizeof(double);
    const std::vector<double> got = send_each(width, dest, [&](std::size_t k, double* at) {
        const record r = make(k);
        std::memcpy(at, &r, sizeof r);
    });
    std::vector<record> out(got.size() / width);
    if (!out.empty()) std::memcpy(out.data(), got.data(), out.size() * sizeof(record));
    return out;
}

// A rank's rows as the rank that writes them holds them, in ascending ID order.
struct written_rows {
    std::vector<long long> ids;
    std::vector<std::uint64_t> rows;  // the frame's row (file order)
    std::vector<row_origin> origins;
    std::vector<char> no_direction;
    std::vector<double> payload;
};

}  // namespace

namespace {

void write_header(message_bytes& h, const dump_frame& f) {
    h.put(f.timestep);
    h.put(f.timestep_line);
    h.put(f.box);
    h.put(f.periodic);
    h.put(f.tilted);
    h.put(f.tilt);
    for (const std::string& flag : f.box_flags) h.put(flag);
    h.put(f.atoms);
    h.put(f.column_names.size());
    for (const std::string& name : f.column_names) h.put(name);
    h.put(f.kept.size());
    for (int k : f.kept) h.put(k);
    h.put(f.first_atom_line);
    h.put(f.pieces.size());
    for (const dump_piece& p : f.pieces) {
        h.put(p.file);
        h.put(p.first_row);
        h.put(p.timestep_line);
        h.put(p.first_atom_line);
    }
    h.put(f.values.empty() ? std::size_t(0) : f.values[0].size());
}

std::size_t read_header(message_bytes& h, dump_frame& f) {
    h.get(f.timestep);
    h.get(f.timestep_line);
    h.get(f.box);
    h.get(f.periodic);
    h.get(f.tilted);
    h.get(f.tilt);
    for (std::string& flag : f.box_flags) h.get(flag);
    h.get(f.atoms);
    std::size_t n = 0;
    h.get(n);
    f.column_names.resize(n);
    for (std::string& name : f.column_names) h.get(name);
    h.get(n);
    f.kept.resize(n);
    for (int& k : f.kept) h.get(k);
    h.get(f.first_atom_line);
    h.get(n);
    f.pieces.resize(n);
    for (dump_piece& p : f.pieces) {
        h.get(p.file);
        h.get(p.first_row);
        h.get(p.timestep_line);
        h.get(p.first_atom_line);
    }
    std::size_t rows = 0;
    h.get(rows);
    return rows;
}

}  // namespace

namespace {

// Rank 0's `column` (rows of `width` values) shared out in contiguous
// shares of rows (first_row_of).
template <class T>
void share_column(std::vector<T>& column, std::size_t rows, int width, MPI_Datatype type) {
    const mpi_state& s = state();
    const auto first_of = [&](int q) { return first_row_of(rows, q); };
    std::vector<int> counts(static_cast<std::size_t>(s.size)), at(static_cast<std::size_t>(s.size));
    for (int q = 0; q < s.size; ++q) {
        at[static_cast<std::size_t>(q)] = static_cast<int>(first_of(q));
        counts[static_cast<std::size_t>(q)] = static_cast<int>(first_of(q + 1) - first_of(q));
    }
    MPI_Datatype row;
    MPI_Type_contiguous(width, type, &row);
    MPI_Type_commit(&row);
    const std::size_t mine = first_of(s.rank + 1) - first_of(s.rank);
    std::vector<T> share(mine * static_cast<std::size_t>(width));
    MPI_Scatterv(column.data(), counts.data(), at.data(), row, share.data(), static_cast<int>(mine), row, root,
                 MPI_COMM_WORLD);
    MPI_Type_free(&row);
    column.swap(share);
}

}  // namespace

void share_rows(particle_set& particles, std::vector<long long>& lines) {
    long long rows = static_cast<long long>(particles.ids.size());
    MPI_Bcast(&rows, 1, MPI_LONG_LONG, root, MPI_COMM_WORLD);
    const std::size_t n = static_cast<std::size_t>(rows);
    share_column(particles.ids, n, 1, MPI_LONG_LONG);
    share_column(particles.centres, n, 3, MPI_DOUBLE);
    share_column(particles.radii, n, 1, MPI_DOUBLE);
    share_column(lines, n, 1, MPI_LONG_LONG);
}

std::vector<double> share_records(std::size_t count, const std::function<void(std::size_t, double*)>& record) {
    const mpi_state& s = state();
    long long total = static_cast<long long>(count);
    MPI_Bcast(&total, 1, MPI_LONG_LONG, root, MPI_COMM_WORLD);
    const auto first_of = [&](int q) { return first_row_of(static_cast<std::size_t>(total), q); };
    MPI_Datatype item;
    MPI_Type_contiguous(static_cast<int>(record_fields), MPI_DOUBLE, &item);
    MPI_Type_commit(&item);
    std::vector<double> slice;
    // Rank 0 packs one slice at a time: it never holds a second copy of all.
    const auto pack = [&](int q) {
        slice.resize((first_of(q + 1) - first_of(q)) * record_fields);
        for (std::size_t k = first_of(q); k < first_of(q + 1); ++k)
            record(k, &slice[(k - first_of(q)) * record_fields]);
    };
    if (s.rank == root) {
        for (int q = 0; q < s.size; ++q) {
            if (q == root) continue;
            pack(q);
            MPI_Send(slice.data(), static_cast<int>(slice.size() / record_fields), item, q, 0, MPI_COMM_WORLD);
        }
        pack(root);
    } else {
        slice.resize((first_of(s.rank + 1) - first_of(s.rank)) * record_fields);
        MPI_Request request;
        MPI_Irecv(slice.data(), static_cast<int>(slice.size() / record_fields), item, root, 0, MPI_COMM_WORLD,
                  &request);
        patient_wait(request);
    }
    MPI_Type_free(&item);
    slice.shrink_to_fit();
    return slice;
}

void share_text(std::string& text) {
    if (!active()) return;
    long long size = static_cast<long long>(text.size());
    MPI_Bcast(&size, 1, MPI_LONG_LONG, root, MPI_COMM_WORLD);
    text.resize(static_cast<std::size_t>(size));
    MPI_Bcast(text.data(), static_cast<int>(size), MPI_CHAR, root, MPI_COMM_WORLD);
}

bool share_frame(dump_frame& frame, bool got) {
    const mpi_state& s = state();
    int read = got ? 1 : 0;
    MPI_Bcast(&read, 1, MPI_INT, root, MPI_COMM_WORLD);
    if (!read) return false;
    message_bytes h;
    if (s.rank == root) write_header(h, frame);
    share_text(h.bytes);
    const std::size_t rows = read_header(h, frame);
    frame.first_row = first_row_of(rows, s.rank);
    frame.values.resize(frame.kept.size());
    for (std::vector<double>& column : frame.values) share_column(column, rows, 1, MPI_DOUBLE);
    return true;
}

namespace {

// One frame as a distributed run measures it, in named steps that
// measure_spread calls in order; each step leaves in the members what the
// later ones take. Every step is collective.
struct spread_frame {
    spread_frame(const spread_input& input, const measure_options& measured, const fault_text& describer)
        : in(input), options(measured), describe(describer), s(state()) {}

    const spread_input& in;
    const measure_options& options;
    const fault_text& describe;
    const mpi_state& s;
    std::size_t mine = 0;           // the rank's rows as read
    long long total = 0;            // rows of the whole frame
    long long first_row = 0;        // the frame's row (file order) of the rank's first
    // Who writes which IDs: the IDs of bucket_of(id) are written by writer_of_bucket[bucket].
    long long lowest_id = 0, span = 1, buckets = 1;
    std::vector<int> writer_of_bucket;
    // The rows the rank writes, by ID; their particles until they go to the owners of their blocks.
    written_rows w;
    std::vector<double> centres, radii, directions;
    std::size_t count = 0;          // rows the rank writes
    long long first_position = 0;   // position (in ascending ID order) of the first of them
    layout l;
    std::vector<int> block_of;      // of each row the rank writes
    std::vector<int> owner;         // of each block
    std::vector<record> particles;  // of the blocks the rank owns
    int empty = 0;                  // empty cells among the rank's own
    std::vector<double> results;    // the rank's own cells measured (measure_owned)
    std::vector<double> faces;      // with options.faces: their faces (face_message)
    double tiled_volume = 0;

    long long bucket_of(long long id) const { return (id - lowest_id) * buckets / span; }

        // Who writes which IDs: ranges of about total / ranks rows each, from
        // a histogram of the IDs.
    void assign_writers() {
        long long id_range[2] = {LLONG_MAX, LLONG_MAX};  // lowest ID, -(highest ID)
        for (std::size_t r = 0; r < mine; ++r) {
            id_range[0] = std::min(id_range[0], in.particles.ids[r]);
            id_range[1] = std::min(id_range[1], -in.particles.ids[r]);
        }
        MPI_Allreduce(MPI_IN_PLACE, id_range, 2, MPI_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
        lowest_id = total > 0 ? id_range[0] : 0;
        span = total > 0 ? -id_range[1] - lowest_id + 1 : 1;
        buckets = std::min<long long>(span, 1 << 16);
        std::vector<long long> histogram(static_cast<std::size_t>(buckets), 0);
        for (std::size_t r = 0; r < mine; ++r) ++histogram[static_cast<std::size_t>(bucket_of(in.particles.ids[r]))];
        MPI_Allreduce(MPI_IN_PLACE, histogram.data(), static_cast<int>(buckets), MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
        writer_of_bucket.assign(static_cast<std::size_t>(buckets), 0);
        {
            long long below = 0;
            int w = 0;
            for (long long b = 0; b < buckets; ++b) {
                while (w + 1 < s.size && below >= total * (w + 1) / s.size) ++w;
                writer_of_bucket[static_cast<std::size_t>(b)] = w;
                below += histogram[static_cast<std::size_t>(b)];
            }
        }
        std::vector<long long>().swap(histogram);
    }

        // Rows to the ranks that write them.
    void route_rows() {
        const std::size_t width = row_head + in.payload_width;
        {
            std::vector<int> dest(mine);
            for (std::size_t r = 0; r < mine; ++r)
                dest[r] = writer_of_bucket[static_cast<std::size_t>(bucket_of(in.particles.ids[r]))];
            std::vector<double> got = send_each(width, dest, [&](std::size_t r, double* item) {
                row_message m;
                m.id = static_cast<double>(in.particles.ids[r]);
                m.row = static_cast<double>(first_row + static_cast<long long>(r));
                m.line = static_cast<double>(in.lines[r]);
                m.file = in.files ? in.files[r] : 0;
                for (int a = 0; a < 3; ++a) m.centre[a] = in.particles.centres[3 * r + static_cast<std::size_t>(a)];
                m.radius = in.particles.radii[r];
                if (in.directions) {  // none for the cells alone
                    m.direction[0] = in.directions[r].x;
                    m.direction[1] = in.directions[r].y;
                    m.direction[2] = in.directions[r].z;
                }
                m.without = in.no_direction && in.no_direction[r] ? 1 : 0;
                std::memcpy(item, &m, sizeof m);
                if (in.payload_width) in.payload(r, item + row_head);
            }, in.release);
            std::vector<int>().swap(dest);
            const std::size_t n = got.size() / width;
            std::vector<std::size_t> order(n);
            std::iota(order.begin(), order.end(), std::size_t(0));
            // Rows by ID, a repeated ID's rows in file order (as rows_by_id orders them).
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                row_message x, y;
                std::memcpy(&x, &got[a * width], sizeof x);
                std::memcpy(&y, &got[b * width], sizeof y);
                return x.id != y.id ? x.id < y.id : x.row < y.row;
            });
            w.ids.resize(n);
            w.rows.resize(n);
            w.origins.resize(n);
            w.no_direction.assign(n, 0);
            w.payload.resize(n * in.payload_width);
            centres.resize(3 * n);
            radii.resize(n);
            directions.resize(3 * n);
            bool any_without = false;
            for (std::size_t k = 0; k < n; ++k) {
                const double* item = &got[order[k] * width];
                row_message m;
                std::memcpy(&m, item, sizeof m);
                w.ids[k] = static_cast<long long>(m.id);
                w.rows[k] = static_cast<std::uint64_t>(m.row);
                w.origins[k] = row_origin{static_cast<long long>(m.line), static_cast<std::uint32_t>(m.file)};
                std::copy(m.centre, m.centre + 3, &centres[3 * k]);
                radii[k] = m.radius;
                std::copy(m.direction, m.direction + 3, &directions[3 * k]);
                w.no_direction[k] = m.without != 0;
                any_without = any_without || m.without != 0;
                if (in.payload_width) std::copy(item + row_head, item + width, &w.payload[k * in.payload_width]);
            }
            if (!any_without) std::vector<char>().swap(w.no_direction);
        }
        count = w.ids.size();
        first_position = before_this_rank(static_cast<long long>(count));
    }

        // Directions from records matched by ID: each record goes to the rank
        // that writes its ID; the first fault in ID order is one process's.
        // The slices are in ID order rank after rank, and arrive so.
    void join_records() {
        if (in.join) {
            constexpr std::size_t fields = record_fields;
            std::vector<int> dest;
            std::vector<std::size_t> which;
            const std::size_t mine = in.records ? in.records->size() / fields : 0;
            for (std::size_t k = 0; k < mine; ++k) {
                const long long id = static_cast<long long>((*in.records)[k * fields]);
                if (total == 0 || id < lowest_id || id >= lowest_id + span) continue;  // no row has it
                dest.push_back(writer_of_bucket[static_cast<std::size_t>(bucket_of(id))]);
                which.push_back(k);
            }
            const std::vector<double> records = send_each(fields, dest, [&](std::size_t j, double* at) {
                std::copy_n(&(*in.records)[which[j] * fields], fields, at);
            });
            std::vector<std::size_t>().swap(which);
            if (in.records_once && in.records) std::vector<double>().swap(*in.records);
            first_fault fault;
            std::size_t next = 0;
            const std::size_t held = records.size() / fields;
            for (std::size_t k = 0; k < count && !fault.found; ++k) {
                while (next < held && static_cast<long long>(records[next * fields]) < w.ids[k]) ++next;
                const double* r =
                    next < held && static_cast<long long>(records[next * fields]) == w.ids[k] ? &records[next * fields] : nullptr;
                point d{};
                bool without = false;
                try {
                    in.join(w.ids[k], r, w.origins[k], d, without);
                } catch (const input_error& e) {
                    fault.offer(first_position + static_cast<long long>(k), [&] { return std::string(e.what()); });
                }
                directions[3 * k] = d.x;
                directions[3 * k + 1] = d.y;
                directions[3 * k + 2] = d.z;
                if (without) {
                    if (w.no_direction.empty()) w.no_direction.assign(count, 0);
                    w.no_direction[k] = 1;
                }
            }
            fault.settle();
        }
    }

        // The checks of the whole, alike on every rank: after the directions,
        // as one process assembles a frame's rows before it measures them.
    void check_rows() {
        if (total > INT_MAX)
            throw argument_error(input::particles, std::to_string(total) + " particles; at most " + std::to_string(INT_MAX));
        check_particles(particle_view{}, options);

        // The rows' own faults, first row first: a radius that is no finite
        // number >= 0, an ID given twice (at its later row).
        {
            first_fault fault;
            for (std::size_t k = 0; k < count; ++k) {
                const long long row = static_cast<long long>(w.rows[k]);
                if (!(std::isfinite(radii[k]) && radii[k] >= 0))
                    fault.offer(row, [&] {
                        return describe(row_error(input::radii, 0, "radius " + shortest(radii[k]) + " is not a finite number >= 0"),
                                        &w.origins[k]);
                    });
                else if (!radius_fault(options.domain, radii[k]).empty())
                    fault.offer(row, [&] {
                        return describe(row_error(input::radii, 0, radius_fault(options.domain, radii[k])), &w.origins[k]);
                    });
                if (k > 0 && w.ids[k] == w.ids[k - 1]) {
                    // Rows of one ID come in file order: the first of them is the one repeated.
                    std::size_t first = k - 1;
                    while (first > 0 && w.ids[first - 1] == w.ids[k]) --first;
                    if (first == k - 1)
                        fault.offer(row, [&] {
                            const row_origin both[2] = {w.origins[k], w.origins[first]};
                            return describe(row_error(input::ids, 0, "ID " + std::to_string(w.ids[k]) + " is given twice", 1,
                                                      "first on"),
                                            both);
                        });
                }
            }
            fault.settle();
        }
    }

        // The layout of the frame and each row's block.
    void lay_out() {
        l.options = options;
        l.options.progress_label = nullptr;
        l.domain = container_box(options);
        l.e = scale_exponent(l.domain);
        l.particles = total;
        {
            box scaled = l.domain;
            for (int a = 0; a < 3; ++a) {
                scaled.lo[a] = std::ldexp(scaled.lo[a], l.e);
                scaled.hi[a] = std::ldexp(scaled.hi[a], l.e);
            }
            block_grid(scaled, static_cast<std::size_t>(total), l.grid[0], l.grid[1], l.grid[2]);
        }
        const std::size_t blocks = static_cast<std::size_t>(l.grid[0]) * l.grid[1] * l.grid[2];
        std::vector<unsigned> counts(blocks, 0);
        block_of.assign(count, 0);
        {
            first_fault fault;
            for (std::size_t k = 0; k < count; ++k) {
                const long long b = stored_block(l.domain, l.e, l.grid, &centres[3 * k]);
                if (b < 0) {
                    // The first row, in file order, that the tessellation would leave out.
                    fault.offer(static_cast<long long>(w.rows[k]), [&] {
                        return describe(row_error(input::centres, 0, not_held_message()), &w.origins[k]);
                    });
                    continue;
                }
                block_of[k] = static_cast<int>(b);
                ++counts[static_cast<std::size_t>(b)];
                l.max_radius = std::max(l.max_radius, std::ldexp(radii[k], l.e));
            }
            fault.settle();
        }
        MPI_Allreduce(MPI_IN_PLACE, counts.data(), static_cast<int>(blocks), MPI_UNSIGNED, MPI_SUM, MPI_COMM_WORLD);
        MPI_Allreduce(MPI_IN_PLACE, &l.max_radius, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        owner = bisect_blocks(counts, l.grid, s.size);
        std::vector<unsigned>().swap(counts);
    }

        // Particles to the owners of their blocks.
    void send_particles() {
        {
            std::vector<int> dest(count);
            for (std::size_t k = 0; k < count; ++k) dest[k] = owner[static_cast<std::size_t>(block_of[k])];
            particles = send_each(dest, [&](std::size_t k) {
                // The cells alone need no direction: the first field carries the ID
                // then, which the faces name their neighbours by.
                const double first = options.faces && !options.extents ? static_cast<double>(w.ids[k]) : directions[3 * k];
                return record{{centres[3 * k], centres[3 * k + 1], centres[3 * k + 2]},
                              radii[k],
                              {first, directions[3 * k + 1], directions[3 * k + 2]},
                              static_cast<std::uint32_t>(first_position + static_cast<long long>(k)),
                              block_of[k]};
            });
            std::vector<double>().swap(centres);
            std::vector<double>().swap(radii);
            std::vector<double>().swap(directions);
            std::vector<int>().swap(block_of);
        }
    }

        // The cells, as above; the halo comes from the blocks' owners. The
        // rank's part of the frame goes once its rows are measured, before the
        // rows travel.
    void measure_cells() {
        {
            frame_part* self = nullptr;
            const block_fetch from_owners = [&](const std::vector<int>& wanted) {
                // Asks each owner for its blocks, then answers the others' asks.
                std::vector<int> dest(wanted.size());
                for (std::size_t k = 0; k < wanted.size(); ++k) dest[k] = owner[static_cast<std::size_t>(wanted[k])];
                const std::vector<double> asked = send_each(1, dest, [&](std::size_t k, double* at) { *at = wanted[k]; });
                // Who asked for what: send_each() hands the asks in the askers' rank order.
                std::vector<int> asked_counts(static_cast<std::size_t>(s.size), 0), sent(static_cast<std::size_t>(s.size), 0);
                for (int q : dest) ++sent[static_cast<std::size_t>(q)];
                MPI_Alltoall(sent.data(), 1, MPI_INT, asked_counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
                std::vector<record> answers;
                std::vector<int> to;
                std::size_t at = 0;
                for (int q = 0; q < s.size; ++q) {
                    std::vector<int> theirs;
                    for (int k = 0; k < asked_counts[static_cast<std::size_t>(q)]; ++k)
                        theirs.push_back(static_cast<int>(asked[at++]));
                    std::sort(theirs.begin(), theirs.end());
                    for (const record& r : self->held_in(theirs)) {
                        answers.push_back(r);
                        to.push_back(q);
                    }
                }
                return send_each(to, [&](std::size_t k) { return answers[k]; });
            };
            frame_part part(l, owner, from_owners);
            self = &part;
            part.own(std::move(particles));
            part.take_first_blocks(halo_layers());
            step([&] { part.build(); });

            frame_part::close_pair pair;
            if (first_close_pair(part, pair)) {
                // Both particles' IDs, rows and origins, from the ranks that write them.
                long long known[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
                for (int j = 0; j < 2; ++j) {
                    const long long p = static_cast<long long>(pair.values[j]);
                    if (p < first_position || p >= first_position + static_cast<long long>(count)) continue;
                    const std::size_t k = static_cast<std::size_t>(p - first_position);
                    known[4 * j] = w.ids[k];
                    known[4 * j + 1] = static_cast<long long>(w.rows[k]);
                    known[4 * j + 2] = w.origins[k].line;
                    known[4 * j + 3] = w.origins[k].file;
                }
                MPI_Allreduce(MPI_IN_PLACE, known, 8, MPI_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
                // As one process names them: the later row at fault, both by ID.
                const too_close e(0, 1, pair.values[2], pair.values[3]);
                const std::size_t later = known[1] > known[5] ? 0 : 1;
                const row_origin both[2] = {{known[2], static_cast<std::uint32_t>(known[3])},
                                            {known[6], static_cast<std::uint32_t>(known[7])}};
                settle_first(s.rank == root, 0,
                             s.rank == root ? describe(row_error(input::centres, later,
                                                                 e.describe([&](std::size_t j) { return known[4 * j]; }),
                                                                 1 - later, "the other on"),
                                                       both)
                                            : std::string());
            }
            results = measure_certified(part, empty);
            if (options.faces) faces = part.face_messages();
            tiled_volume = part.tiled_volume();
        }
    }

        // The results to the ranks that write them.
    spread_rows gather_results() {
        spread_rows out;
        out.first = static_cast<std::size_t>(first_position);
        out.total = static_cast<std::size_t>(total);
        {
            const int slices = options.slices;
            const std::size_t profile = slices > 0 ? static_cast<std::size_t>(slices) + 1 : 0;
            const std::size_t shape_width = options.shape.width(), stride = result_head + profile + shape_width;
            std::vector<long long> firsts(static_cast<std::size_t>(s.size));
            MPI_Allgather(&first_position, 1, MPI_LONG_LONG, firsts.data(), 1, MPI_LONG_LONG, MPI_COMM_WORLD);
            const std::size_t measured = results.size() / stride;
            std::vector<int> dest(measured);
            for (std::size_t k = 0; k < measured; ++k) {
                const long long p = static_cast<long long>(results[k * stride]);
                dest[k] = static_cast<int>(std::upper_bound(firsts.begin(), firsts.end(), p) - firsts.begin()) - 1;
            }
            const std::vector<double> got = send_each(stride, dest, [&](std::size_t k, double* at) {
                std::copy(&results[k * stride], &results[k * stride] + stride, at);
            });
            std::vector<double>().swap(results);
            out.m = zeroed_measurements(count, slices, options.boundary, shape_width);
            int on_bounds = 0;
            for (std::size_t j = 0; j < got.size() / stride; ++j) {
                const double* row = &got[j * stride];
                result_message r;
                std::memcpy(&r, row, sizeof r);
                const std::size_t k = static_cast<std::size_t>(static_cast<long long>(r.position) - first_position);
                out.m.lower[k] = r.lower;
                out.m.upper[k] = r.upper;
                out.m.volume[k] = r.volume;
                if (options.boundary) {
                    out.m.boundary[k] = r.boundary != 0;
                    on_bounds += r.boundary != 0;
                }
                if (profile) std::copy(row + result_head, row + result_head + profile, &out.m.profile[k * profile]);
                if (shape_width) std::copy(row + result_head + profile, row + stride, &out.m.shape[k * shape_width]);
            }
            int sums[2] = {empty, on_bounds};
            MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
            out.m.held = static_cast<int>(total);
            out.m.empty = sums[0];
            out.m.on_bounds = sums[1];
        }
        return out;
    }

        // With the faces: each to the rank that writes its cell's row, into
        // out.m.faces (a face's neighbour is the other particle's ID), then
        // checked from both sides by the rank that writes the lower position
        // of each pair; the first fault by that position is every rank's.
    void gather_faces(spread_rows& out) {
        std::vector<long long> firsts(static_cast<std::size_t>(s.size));
        MPI_Allgather(&first_position, 1, MPI_LONG_LONG, firsts.data(), 1, MPI_LONG_LONG, MPI_COMM_WORLD);
        const auto writer_of = [&](double position) {
            return static_cast<int>(std::upper_bound(firsts.begin(), firsts.end(), static_cast<long long>(position)) -
                                    firsts.begin()) - 1;
        };
        const std::size_t sent = faces.size() / face_fields;
        std::vector<int> dest(sent);
        for (std::size_t k = 0; k < sent; ++k) dest[k] = writer_of(faces[k * face_fields]);
        std::vector<double> got = send_each(face_fields, dest, [&](std::size_t k, double* at) {
            std::copy(&faces[k * face_fields], &faces[(k + 1) * face_fields], at);
        });
        std::vector<double>().swap(faces);
        const std::size_t n = got.size() / face_fields;
        std::vector<face_message> mine(n);
        if (n) std::memcpy(mine.data(), got.data(), n * sizeof(face_message));
        std::vector<double>().swap(got);
        std::sort(mine.begin(), mine.end(), [](const face_message& a, const face_message& b) {
            return a.position != b.position ? a.position < b.position : a.order < b.order;
        });
        out.m.face_start.assign(count + 1, 0);
        out.m.faces.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            const face_message& m = mine[k];
            cell_face& f = out.m.faces[k];
            f.neighbour = static_cast<int>(m.neighbour_id);
            f.area = m.area;
            f.distance = m.distance;
            std::copy(m.normal, m.normal + 3, f.normal);
            f.gap = m.gap;
            for (int a = 0; a < 3; ++a) f.image[a] = static_cast<int>(m.image[a]);
            f.edges = static_cast<int>(m.edges);
            f.cell_area = m.cell_area;
            ++out.m.face_start[static_cast<std::size_t>(static_cast<long long>(m.position) - first_position) + 1];
        }
        for (std::size_t p = 0; p < count; ++p) out.m.face_start[p + 1] += out.m.face_start[p];
        if (options.extents) name_neighbours(out, mine, writer_of);
        if (options.thresholds.on()) threshold_faces(out, mine, writer_of);
        // Both sides of every pair to the rank that writes its lower position.
        dest.assign(n, 0);
        for (std::size_t k = 0; k < n; ++k) dest[k] = writer_of(std::min(mine[k].position, mine[k].neighbour_position));
        got = send_each(side_fields, dest, [&](std::size_t k, double* at) {
            const face_message& m = mine[k];
            const bool lower = m.position <= m.neighbour_position;
            const side_message side{lower ? m.position : m.neighbour_position,
                                    lower ? m.neighbour_position : m.position,
                                    lower ? 0.0 : 1.0,
                                    m.area,
                                    lower ? m.id : m.neighbour_id,
                                    lower ? m.neighbour_id : m.id};
            std::memcpy(at, &side, sizeof side);
        });
        std::vector<face_message>().swap(mine);
        std::vector<face_side> sides(got.size() / side_fields);
        for (std::size_t k = 0; k < sides.size(); ++k) {
            side_message m;
            std::memcpy(&m, &got[k * side_fields], sizeof m);
            sides[k] = {static_cast<long long>(m.low), static_cast<long long>(m.high), static_cast<int>(m.side), m.area,
                        static_cast<long long>(m.low_id), static_cast<long long>(m.high_id)};
        }
        std::vector<double>().swap(got);
        const box& d = options.domain;
        double longest = 0;
        for (int a = 0; a < 3; ++a) longest = std::max(longest, d.hi[a] - d.lo[a]);
        long long at = 0;
        const std::string fault = face_fault(sides, face_area_tolerance * longest * longest, at);
        settle_first(!fault.empty(), at, fault.empty() ? fault : describe(check_failure(fault), nullptr));
    }

        // The solid's self-check on the rows each rank writes: the first fault by position is every rank's.
    void check_solids(const spread_rows& out) {
        const solid_column solid(&options.shape);
        if (!solid) return;
        const std::size_t width = out.m.shape_width;
        std::string text;
        long long at = 0;
        for (std::size_t k = 0; k < count && text.empty(); ++k) {
            text = solid_fault(solid.of(&out.m.shape[k * width], out.m.volume[k]), out.m.volume[k], w.ids[k]);
            at = first_position + static_cast<long long>(k);
        }
        settle_first(!text.empty(), at, text.empty() ? text : describe(check_failure(text), nullptr));
    }

        // With directions the records carry no IDs: each face's neighbour is
        // named by the rank that writes the neighbour's row.
    void name_neighbours(spread_rows& out, std::vector<face_message>& mine,
                         const std::function<int(double)>& writer_of) {
        std::vector<int> dest(mine.size());
        for (std::size_t k = 0; k < mine.size(); ++k) dest[k] = writer_of(mine[k].neighbour_position);
        std::vector<double> got = send_each(answer_fields, dest, [&](std::size_t k, double* at) {
            const face_answer asked{mine[k].position, mine[k].order, mine[k].neighbour_position};
            std::memcpy(at, &asked, sizeof asked);
        });
        const std::size_t asks = got.size() / answer_fields;
        std::vector<face_answer> answers(asks);
        if (asks) std::memcpy(answers.data(), got.data(), asks * sizeof(face_answer));
        dest.assign(asks, 0);
        for (std::size_t k = 0; k < asks; ++k) {
            dest[k] = writer_of(answers[k].position);
            answers[k].value = static_cast<double>(w.ids[static_cast<std::size_t>(static_cast<long long>(answers[k].value) - first_position)]);
        }
        got = send_each(answer_fields, dest, [&](std::size_t k, double* at) { std::memcpy(at, &answers[k], sizeof(face_answer)); });
        for (std::size_t k = 0; k < got.size() / answer_fields; ++k) {
            face_answer a;
            std::memcpy(&a, &got[k * answer_fields], sizeof a);
            const std::size_t at = out.m.face_start[static_cast<std::size_t>(static_cast<long long>(a.position) - first_position)] +
                                   static_cast<std::size_t>(a.order);
            out.m.faces[at].neighbour = static_cast<int>(a.value);
        }
        // The faces as they travel on, to the faces' check, by the same names.
        for (std::size_t k = 0; k < mine.size(); ++k) {
            mine[k].neighbour_id = out.m.faces[k].neighbour;
            mine[k].id = static_cast<double>(w.ids[static_cast<std::size_t>(static_cast<long long>(mine[k].position) - first_position)]);
        }
    }

        // The small-face thresholds: both sides of every face between two
        // particles to the writer of the lower position, which decides once
        // for both (face_dropped) and answers the writers of the two cells;
        // each takes the faces left out away from its counts and its rows.
    void threshold_faces(spread_rows& out, const std::vector<face_message>& mine,
                         const std::function<int(double)>& writer_of) {
        std::vector<int> dest(mine.size());
        for (std::size_t k = 0; k < mine.size(); ++k) dest[k] = writer_of(std::min(mine[k].position, mine[k].neighbour_position));
        std::vector<double> got = send_each(threshold_fields, dest, [&](std::size_t k, double* at) {
            const face_message& m = mine[k];
            const threshold_message t{m.position, m.order, m.neighbour_position, m.area, m.cell_area,
                                      {m.image[0], m.image[1], m.image[2]}};
            std::memcpy(at, &t, sizeof t);
        });
        std::vector<threshold_message> sides(got.size() / threshold_fields);
        if (!sides.empty()) std::memcpy(sides.data(), got.data(), sides.size() * sizeof(threshold_message));
        std::vector<double>().swap(got);
        // Each cell's faces together, to find a face's other side among its neighbour's.
        std::sort(sides.begin(), sides.end(), [](const threshold_message& a, const threshold_message& b) {
            return a.position != b.position ? a.position < b.position : a.order < b.order;
        });
        const auto face_of = [](const threshold_message& t) {
            cell_face f;
            f.neighbour = 0;
            f.area = t.area;
            f.cell_area = t.cell_area;
            for (int a = 0; a < 3; ++a) f.image[a] = static_cast<int>(t.image[a]);
            return f;
        };
        std::vector<face_answer> answers;
        dest.clear();
        for (const threshold_message& t : sides) {
            const auto first = std::lower_bound(sides.begin(), sides.end(), t.neighbour_position,
                                                [](const threshold_message& a, double p) { return a.position < p; });
            const cell_face f = face_of(t);
            std::optional<cell_face> opposite;
            for (auto g = first; g != sides.end() && g->position == t.neighbour_position && !opposite; ++g)
                if (g->neighbour_position == t.position && g->image[0] == -t.image[0] && g->image[1] == -t.image[1] &&
                    g->image[2] == -t.image[2])
                    opposite = face_of(*g);
            if (!face_dropped(f, opposite ? &*opposite : nullptr, options.thresholds)) continue;
            answers.push_back({t.position, t.order, 1});
            dest.push_back(writer_of(t.position));
        }
        got = send_each(answer_fields, dest, [&](std::size_t k, double* at) { std::memcpy(at, &answers[k], sizeof(face_answer)); });
        std::vector<char> dropped(out.m.faces.size(), 0);
        for (std::size_t k = 0; k < got.size() / answer_fields; ++k) {
            face_answer a;
            std::memcpy(&a, &got[k * answer_fields], sizeof a);
            const std::size_t p = static_cast<std::size_t>(static_cast<long long>(a.position) - first_position);
            const std::size_t at = out.m.face_start[p] + static_cast<std::size_t>(a.order);
            dropped[at] = 1;
            if (!out.m.shape.empty()) uncount_face(out.m.faces[at], options.shape, &out.m.shape[p * out.m.shape_width]);
        }
        remove_faces(out.m.faces, out.m.face_start, dropped);
    }

        // The volume check, summed in ID order in the tessellation's frame as
        // one process sums it, on rank 0: the verdict does not depend on the ranks.
    void check_volumes(const spread_rows& out) {
        {
            constexpr int volumes_tag = 8;
            std::string text;
            if (s.rank == root) {
                double sum = 0;
                for (double v : out.m.volume) sum += std::ldexp(v, 3 * l.e);
                for (int q = 1; q < s.size; ++q) {
                    MPI_Status status;
                    MPI_Probe(q, volumes_tag, MPI_COMM_WORLD, &status);
                    int n = 0;
                    MPI_Get_count(&status, MPI_DOUBLE, &n);
                    std::vector<double> theirs(static_cast<std::size_t>(n));
                    MPI_Recv(theirs.data(), n, MPI_DOUBLE, q, volumes_tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                    for (double v : theirs) sum += std::ldexp(v, 3 * l.e);
                }
                try {
                    check_volume_sum(tiled_volume, static_cast<std::size_t>(total), sum, l.e);
                } catch (const std::exception& e) {
                    text = describe(e, nullptr);
                }
            } else {
                MPI_Send(out.m.volume.data(), static_cast<int>(count), MPI_DOUBLE, root, volumes_tag, MPI_COMM_WORLD);
            }
            settle_first(!text.empty(), 0, text);
        }
    }
};

}  // namespace

spread_rows measure_spread(const spread_input& in, const measure_options& options, const fault_text& describe) {
    statistics = frame_statistics{};
    // Thresholds on the counts need the network, which is let go at the end unless asked for.
    measure_options measured = options;
    measured.faces = options.faces || thresholds_need_faces(options.thresholds, &options.shape);
    spread_frame f(in, measured, describe);
    f.mine = in.particles.size;
    f.total = sum_over_ranks(static_cast<long long>(f.mine));
    f.first_row = before_this_rank(static_cast<long long>(f.mine));
    f.assign_writers();
    f.route_rows();
    f.join_records();
    f.check_rows();
    f.lay_out();
    f.send_particles();
    f.measure_cells();
    spread_rows out = f.gather_results();
    f.check_volumes(out);
    f.check_solids(out);
    if (measured.faces) f.gather_faces(out);
    if (!options.faces) {
        std::vector<cell_face>().swap(out.m.faces);
        std::vector<std::size_t>().swap(out.m.face_start);
    }
    out.ids = std::move(f.w.ids);
    out.no_direction = std::move(f.w.no_direction);
    out.payload = std::move(f.w.payload);
    report_statistics();
    return out;
}


}  // namespace feret::distributed
