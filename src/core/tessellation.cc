#include "feret/tessellation.hh"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "core/format.hh"
#include "core/halo_bound.hh"
#include "core/record_scan.hh"
#include "core/run.hh"
#include "feret/config.hh"
#include "feret/error.hh"

namespace feret {

namespace detail {

// The particles staged before the container is made, as the library's
// pre_container_poly stages them (see below), without its limit of 2^26
// particles.
class staging {
public:
    explicit staging(const box& domain) : domain_(domain) {}
    /** Keeps the particle unless its centre lies outside [lo, hi] on a non-periodic axis. */
    void put(int id, double x, double y, double z, double r);
    /** put() for every record, on `workers` threads: the same particles in the same order. */
    void put_all(const particle_record* records, std::size_t count, int workers);
    /** Puts every record "%d %lg %lg %lg %lg" of `file` until its end; any other end is the library's "File import error". */
    void import(FILE* file);
    /** Particles staged. */
    std::size_t total_particles() const { return count_; }
    /** put(id, x, y, z, r) for particle k of the order staged. */
    template <class visitor>
    void at(std::size_t k, const visitor& put) const {
        const double* v = &values_[k / chunk][4 * (k % chunk)];
        put(ids_[k / chunk][k % chunk], v[0], v[1], v[2], v[3]);
    }
    /** put(id, x, y, z, r) for every particle, in the order staged. */
    template <class visitor>
    void each(const visitor& put) const {
        for (std::size_t n = 0; n < count_; ++n) {
            const double* v = &values_[n / chunk][4 * (n % chunk)];
            put(ids_[n / chunk][n % chunk], v[0], v[1], v[2], v[3]);
        }
    }

private:
    static constexpr std::size_t chunk = std::size_t{1} << 16;
    box domain_;
    std::size_t count_ = 0;
    std::vector<std::unique_ptr<int[]>> ids_;
    std::vector<std::unique_ptr<double[]>> values_;  // x, y, z, r
};


}  // namespace detail

using detail::staging;


double box::volume() const { return ((hi[0] - lo[0]) * (hi[1] - lo[1])) * (hi[2] - lo[2]); }

box reduced_tilt(const box& b) {
    if (!b.tilted()) return b;
    box r = b;
    const double lx = b.hi[0] - b.lo[0], ly = b.hi[1] - b.lo[1];
    double& xy = r.tilt[0];
    double& xz = r.tilt[1];
    double& yz = r.tilt[2];
    // c less k b, then b and c less multiples of a.
    if (b.periodic[1] && ly > 0) {
        const double k = std::nearbyint(yz / ly);
        if (k != 0) {
            yz -= k * ly;
            xz -= k * xy;
        }
    }
    if (b.periodic[0] && lx > 0) {
        const double kz = std::nearbyint(xz / lx), ky = std::nearbyint(xy / lx);
        if (kz != 0) xz -= kz * lx;
        if (ky != 0) xy -= ky * lx;
    }
    // Zero tilts read as +0, whatever their sign: the axis-aligned box.
    for (double& t : r.tilt)
        if (t == 0) t = 0;
    return r;
}

void scaled_coordinates(const box& b, const double* centre, double* s) {
    const double lx = b.hi[0] - b.lo[0], ly = b.hi[1] - b.lo[1], lz = b.hi[2] - b.lo[2];
    s[2] = (centre[2] - b.lo[2]) / lz;
    s[1] = ((centre[1] - b.lo[1]) - s[2] * b.tilt[2]) / ly;
    s[0] = ((centre[0] - b.lo[0]) - s[1] * b.tilt[0] - s[2] * b.tilt[1]) / lx;
}

namespace {

// Row `axis` of the inverse of the matrix whose columns are the edge
// vectors: scaled coordinate `axis` of a point is this row times the point
// less lo.
void inverse_row(const box& b, int axis, double* row) {
    const double lx = b.hi[0] - b.lo[0], ly = b.hi[1] - b.lo[1], lz = b.hi[2] - b.lo[2];
    const double xy = b.tilt[0], xz = b.tilt[1], yz = b.tilt[2];
    if (axis == 0) {
        row[0] = 1 / lx;
        row[1] = -xy / (lx * ly);
        row[2] = (xy * yz - ly * xz) / (lx * ly * lz);
    } else if (axis == 1) {
        row[0] = 0;
        row[1] = 1 / ly;
        row[2] = -yz / (ly * lz);
    } else {
        row[0] = row[1] = 0;
        row[2] = 1 / lz;
    }
}

}  // namespace

double face_distance(const box& b, int axis) {
    double row[3];
    inverse_row(b, axis, row);
    return 1 / std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
}

box tools_box() {
    box b;
    for (int a = 0; a < 3; ++a) {
        b.lo[a] = run_constants::box_lower;
        b.hi[a] = run_constants::box_upper;
        b.periodic[a] = run_constants::periodic;
    }
    return b;
}

box unit_cube() {
    box b;
    for (int a = 0; a < 3; ++a) b.hi[a] = 1.0;
    return b;
}

// ---- Workers sharing one particle storage.
//
// Voro++ 0.4.6 keeps the state of a cell computation in the container: its
// compute object (voro_compute, with its search mask and queue) and the
// radius bookkeeping that r_init/r_scale write before each cell. So two
// threads cannot compute cells of one container at once. Each extra worker
// gets a container of its own, with the same box, block grid, periodicity
// and walls, but neither particles nor per-block arrays of its own: after
// construction its blocks' first arrays and its per-block arrays (p, id,
// co, mem: 24 bytes a block) are released, and the container, its radius
// view (ppr) and its compute object, which took copies of the per-block
// arrays when it was constructed, point at the main container's instead;
// max_radius (which r_init reads) is copied. Before the borrower is
// destroyed it gets empty arrays of its own to free. A cell is then
// computed from the same doubles by the same code whichever container
// computes it: it comes out bit for bit the same, and a worker costs its
// search mask (4 bytes a block, 8 times that on a fully periodic box) and
// little else instead of a copy of every particle.

namespace {

// The container's compute object is private to it; its per-block arrays
// are the compute object's public members. An explicit instantiation may
// name a private member: this one hands out a pointer to it.
struct compute_member {
    using type = voro::voro_compute<voro::container_poly> voro::container_poly::*;
    friend type member_of(compute_member);
};
template <class tag, typename tag::type member>
struct expose {
    friend typename tag::type member_of(tag) { return member; }
};
template struct expose<compute_member, &voro::container_poly::vc>;

// Its search mask, likewise.
struct mask_member {
    using type = unsigned int* voro::voro_compute<voro::container_poly>::*;
    friend type member_of(mask_member);
};
template struct expose<mask_member, &voro::voro_compute<voro::container_poly>::mask>;

}  // namespace

// The library zeroes a container's search mask when it makes it, so every
// page of it is touched: one entry a block, and on a periodic axis the grid
// twice over and one more (5.8 MB at 10^6 on a fully periodic box). A
// cell's search marks only the entries about the middle of a periodic axis
// (about the cell's own block on another), a few dozen pages on a periodic
// box. Here the container's mask is replaced by pages the kernel hands out
// zeroed when first touched: the same values, and only the pages searched
// become resident. Before the container goes, it gets no mask to free.
class tessellation::search_mask {
public:
    explicit search_mask(voro::container_poly& con) {
        voro::voro_compute<voro::container_poly>& compute = con.*member_of(compute_member{});
        const std::size_t bytes = static_cast<std::size_t>(compute.hxyz) * sizeof(unsigned int);
        if (bytes < min_bytes) return;
        void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return;  // the library's own stays
        unsigned int*& mask = compute.*member_of(mask_member{});
        delete[] mask;
        mask = static_cast<unsigned int*>(pages);
        con_ = &con;
        pages_ = pages;
        bytes_ = bytes;
    }
    ~search_mask() {
        if (!pages_) return;
        (con_->*member_of(compute_member{})).*member_of(mask_member{}) = nullptr;
        munmap(pages_, bytes_);
    }
    search_mask(const search_mask&) = delete;
    search_mask& operator=(const search_mask&) = delete;

private:
    static constexpr std::size_t min_bytes = std::size_t{1} << 16;  // smaller ones are not worth a mapping
    voro::container_poly* con_ = nullptr;
    void* pages_ = nullptr;
    std::size_t bytes_ = 0;
};

class tessellation::worker_container {
public:
    worker_container(voro::container_poly& main, const std::vector<voro::wall*>& walls)
        : con_(main.ax, main.bx, main.ay, main.by, main.az, main.bz, main.nx, main.ny, main.nz, main.xperiodic,
               main.yperiodic, main.zperiodic, 0) {
        for (int b = 0; b < con_.nxyz; ++b) {
            delete[] con_.p[b];
            delete[] con_.id[b];
        }
        delete[] con_.p;
        delete[] con_.id;
        delete[] con_.co;
        delete[] con_.mem;
        con_.p = main.p;
        con_.id = main.id;
        con_.co = main.co;
        con_.mem = main.mem;
        con_.ppr = main.p;
        voro::voro_compute<voro::container_poly>& compute = con_.*member_of(compute_member{});
        compute.p = main.p;
        compute.id = main.id;
        compute.co = main.co;
        con_.max_radius = main.max_radius;
        for (const auto& w : walls) con_.add_wall(*w);
    }
    ~worker_container() {
        mask_.reset();
        // Arrays of its own for the library's destructor to free: no block, no particle.
        const std::size_t blocks = static_cast<std::size_t>(con_.nxyz);
        con_.p = new double*[blocks]();
        con_.id = new int*[blocks]();
        con_.co = new int[blocks]();
        con_.mem = new int[blocks]();
    }
    worker_container(const worker_container&) = delete;
    worker_container& operator=(const worker_container&) = delete;

    voro::container_poly& container() { return con_; }

private:
    voro::container_poly con_;
    std::unique_ptr<search_mask> mask_ = std::make_unique<search_mask>(con_);
};

// ---- Staging.
//
// The particles go into the container as the library's pre_container_poly
// puts them: staged in input order (those outside a non-periodic axis's
// closed interval [lo, hi] left out), a block grid from their number and the
// box by guess_optimal's rule, then put into the container in the order
// staged (tessellation::fill). The library's own staging container keeps at most 2^26 particles
// (its chunk index is capped at 65536 chunks of 1024), too few for the
// packings of 10^8 particles this library is for; this one does the same
// without that limit. Its import reads with the library's format and ends
// the process with the library's own message on a malformed record. A test
// checks that it builds the same container, bit for bit, as the library's.

// Whether a centre is staged: not outside [lo, hi] on a non-periodic axis.
bool staged_in(const box& d, double x, double y, double z) {
    return (d.periodic[0] || (x >= d.lo[0] && x <= d.hi[0])) && (d.periodic[1] || (y >= d.lo[1] && y <= d.hi[1])) &&
           (d.periodic[2] || (z >= d.lo[2] && z <= d.hi[2]));
}

void staging::put(int id, double x, double y, double z, double r) {
    if (!staged_in(domain_, x, y, z)) return;
    const std::size_t c = count_ / chunk, k = count_ % chunk;
    if (k == 0) {
        ids_.emplace_back(new int[chunk]);
        values_.emplace_back(new double[4 * chunk]);
    }
    ids_[c][k] = id;
    double* v = &values_[c][4 * k];
    v[0] = x;
    v[1] = y;
    v[2] = z;
    v[3] = r;
    ++count_;
}

void staging::put_all(const particle_record* records, std::size_t count, int workers) {
    // Each range's particles kept are counted first; they then go to their
    // places, the chunks made beforehand.
    const long long ranges = std::max(1, workers);
    const auto begin_of = [&](long long r) { return static_cast<std::size_t>(static_cast<double>(count) * r / ranges); };
    const auto kept = [this](const particle_record& q) { return staged_in(domain_, q.x, q.y, q.z); };
    std::vector<std::size_t> first(static_cast<std::size_t>(ranges) + 1, 0);
    parallel_chunks(workers, ranges, [&](long long r, int) {
        std::size_t n = 0;
        for (std::size_t k = begin_of(r), end = r + 1 == ranges ? count : begin_of(r + 1); k < end; ++k) n += kept(records[k]);
        first[static_cast<std::size_t>(r) + 1] = n;
    });
    first[0] = count_;
    for (std::size_t r = 1; r < first.size(); ++r) first[r] += first[r - 1];
    while (ids_.size() * chunk < first.back()) {
        ids_.emplace_back(new int[chunk]);
        values_.emplace_back(new double[4 * chunk]);
    }
    parallel_chunks(workers, ranges, [&](long long r, int) {
        std::size_t at = first[static_cast<std::size_t>(r)];
        for (std::size_t k = begin_of(r), end = r + 1 == ranges ? count : begin_of(r + 1); k < end; ++k) {
            const particle_record& q = records[k];
            if (!kept(q)) continue;
            ids_[at / chunk][at % chunk] = q.id;
            double* v = &values_[at / chunk][4 * (at % chunk)];
            v[0] = q.x;
            v[1] = q.y;
            v[2] = q.z;
            v[3] = q.radius;
            ++at;
        }
    });
    count_ = first.back();
}

void staging::import(FILE* file) {
    const int got = scan_records(file, [this](int id, double x, double y, double z, double r) { put(id, x, y, z, r); });
    if (got != EOF) voro::voro_fatal_error("File import error", VOROPP_FILE_ERROR);
}

void block_grid(const box& d, std::size_t particles, int& nx, int& ny, int& nz) {
    const double dx = d.hi[0] - d.lo[0], dy = d.hi[1] - d.lo[1], dz = d.hi[2] - d.lo[2];
    const double ilscale = std::pow(static_cast<double>(particles) / (voro::optimal_particles * dx * dy * dz), 1 / 3.0);
    // The library's rule, in doubles first: on a box much thinner along one
    // axis than along the others, it asks for far more blocks than there are
    // particles (or more than an int counts). Such a grid is shrunk, the
    // same factor on every axis, until it has at most max_blocks(n) blocks;
    // any other grid is the library's own.
    const double side[3] = {dx, dy, dz};
    const auto count = [&](double factor, int a) { return std::floor(side[a] * ilscale * factor + 1); };
    const auto blocks = [&](double factor) { return count(factor, 0) * count(factor, 1) * count(factor, 2); };
    const double limit = static_cast<double>(max_blocks(particles));
    double factor = 1;
    if (!(blocks(1) <= limit)) {
        double low = 0, high = 1;  // blocks(low) <= limit < blocks(high)
        for (int step = 0; step < 64; ++step) {
            const double mid = 0.5 * (low + high);
            (blocks(mid) <= limit ? low : high) = mid;
        }
        factor = low;
    }
    nx = static_cast<int>(count(factor, 0));
    ny = static_cast<int>(count(factor, 1));
    nz = static_cast<int>(count(factor, 2));
}

// ---- Set-up.

namespace {


// The particle file as the library sees it: a stdio stream whose reads pass
// every byte to the table reader as well. The library's import drives the
// reading (it reads to the end of the file, or ends the process on a
// malformed record), so the reader sees exactly the bytes imported, once.
// Bytes already read from the file (`ahead`) come first.
struct tee_source {
    int fd;
    byte_listener* reader;
    int read_errno = 0;
    std::exception_ptr failure;  // thrown by the reader; not let through the C library
    std::string ahead;
    std::size_t ahead_at = 0;
};

ssize_t tee_read(void* cookie, char* buffer, std::size_t size) {
    tee_source& source = *static_cast<tee_source*>(cookie);
    if (source.failure) return -1;
    ssize_t got;
    if (source.ahead_at < source.ahead.size()) {
        const std::size_t n = std::min(size, source.ahead.size() - source.ahead_at);
        std::memcpy(buffer, source.ahead.data() + source.ahead_at, n);
        source.ahead_at += n;
        got = static_cast<ssize_t>(n);
    } else {
        do got = ::read(source.fd, buffer, size);
        while (got < 0 && errno == EINTR);
    }
    if (got < 0) {
        source.read_errno = errno;
        return -1;
    }
    try {
        if (got > 0) source.reader->feed(buffer, static_cast<std::size_t>(got));
    } catch (...) {
        source.failure = std::current_exception();
        return -1;
    }
    return got;
}

int tee_close(void*) { return 0; }

}  // namespace

int scale_exponent(const box& domain) {
    double longest = 0;
    for (int a = 0; a < 3; ++a) {
        const double side = domain.hi[a] - domain.lo[a];
        if (!(std::isfinite(side) && side > 0)) return 0;
        longest = std::max(longest, side);
    }
    // ilogb(longest) / 2, rounded down, in powers of four.
    const int e = std::ilogb(longest);
    return -2 * (e >= 0 ? e / 2 : -((1 - e) / 2));
}

namespace {

box scaled_box(box b, int e) {
    for (int a = 0; a < 3; ++a) {
        b.lo[a] = std::ldexp(b.lo[a], e);
        b.hi[a] = std::ldexp(b.hi[a], e);
        b.tilt[a] = std::ldexp(b.tilt[a], e);
    }
    return b;
}

// `c` moved by whole edge vectors into [0, 1) along the periodic axes of the
// tilted box `b` (a centre there already is left as it is); centres so far
// away that the shift loses them are placed from their scaled coordinates.
void wrap_tilted(const box& b, double* c) {
    double s[3];
    scaled_coordinates(b, c, s);
    double n[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k)
        if (b.periodic[k]) n[k] = std::floor(s[k]);
    if (n[0] == 0 && n[1] == 0 && n[2] == 0) return;
    const double lx = b.hi[0] - b.lo[0], ly = b.hi[1] - b.lo[1], lz = b.hi[2] - b.lo[2];
    const double moved[3] = {c[0] - (n[0] * lx + n[1] * b.tilt[0] + n[2] * b.tilt[1]),
                             c[1] - (n[1] * ly + n[2] * b.tilt[2]), c[2] - n[2] * lz};
    double t[3];
    scaled_coordinates(b, moved, t);
    bool close = true;
    for (int k = 0; k < 3; ++k) close = close && t[k] > -0.5 && t[k] < 1.5;
    if (close) {
        std::copy(moved, moved + 3, c);
        return;
    }
    for (int k = 0; k < 3; ++k)
        if (b.periodic[k]) s[k] -= n[k];
    c[0] = b.lo[0] + s[0] * lx + s[1] * b.tilt[0] + s[2] * b.tilt[1];
    c[1] = b.lo[1] + s[1] * ly + s[2] * b.tilt[2];
    c[2] = b.lo[2] + s[2] * lz;
}

// x brought within one box length of [lo, hi) on a periodic axis, when it
// lies further away: lo + ((x - lo) mod L), from the exact remainders of x
// and lo by L, so that a centre any number of box lengths away lands where
// it belongs (1e300 in the unit box lands on 0) without its bits being lost
// to a subtraction of huge numbers. Centres closer than that are left to the
// library's own wrap.
double wrapped(double x, double lo, double hi) {
    const double length = hi - lo;
    if (x >= lo - length && x < hi + length) return x;
    double offset = std::fmod(x, length) - std::fmod(lo, length);  // in (-2L, 2L)
    if (offset < 0) offset += length;
    if (offset < 0) offset += length;
    if (offset >= length) offset -= length;
    double y = lo + offset;
    if (!(y < hi)) y = lo;  // rounded up onto hi: the same point of the period
    return y;
}

}  // namespace

tessellation::tessellation(const box& domain, int id_base, int scale_exponent)
    : domain_(scaled_box(reduced_tilt(domain), scale_exponent)), id_base_(id_base), scale_exponent_(scale_exponent),
      tiled_volume_(domain_.volume()) {}

tessellation::~tessellation() {
    drop_replicas();
    main_mask_.reset();
    // The blocks point into the pools: the container must not free them.
    if (con_ && !pool_id_.empty())
        for (int b = 0; b < con_->nxyz; ++b) {
            con_->p[b] = nullptr;
            con_->id[b] = nullptr;
        }
}
tessellation::tessellation(tessellation&&) noexcept = default;

// The library's constructor allocates two small arrays a block, freed at
// once (about 13 ms a worker at 10^6, 11.5 MB while it lasts). The replicas
// are made one after another on a thread of their own, beside the work
// that needs them: a worker starts on its first chunk once its replica is
// made, the others meanwhile take the chunks. Made on the workers at once,
// the 13 sets of small arrays were alive together (175 MB more at 10^6 on
// 14 threads); made in turn, one set at a time, each given back
// (malloc_trim) once its replica is made. The builder reads only what a
// move of the tessellation leaves in place: the main container, the walls
// and the replicas' slots.
class tessellation::replica_builder {
public:
    replica_builder(voro::container_poly& main, std::vector<voro::wall*> walls,
                    std::unique_ptr<worker_container>* slots, int first, int end)
        : made_(first), end_(end), walls_(std::move(walls)) {
        if (first >= end) return;
        thread_ = std::thread([this, &main, slots, end] {
            try {
                for (int w = made_.load(); w < end; ++w) {
                    slots[w] = std::make_unique<worker_container>(main, walls_);
                    malloc_trim(0);  // its blocks' first arrays, per-block arrays and the library's mask, freed at once
                    std::lock_guard<std::mutex> lock(mutex_);
                    made_.store(w + 1, std::memory_order_release);
                    ready_.notify_all();
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                failure_ = std::current_exception();
                ready_.notify_all();
            }
        });
    }
    ~replica_builder() {
        if (thread_.joinable()) thread_.join();
    }
    replica_builder(const replica_builder&) = delete;
    replica_builder& operator=(const replica_builder&) = delete;

    int end() const { return end_; }
    bool all_made() const { return made_.load(std::memory_order_acquire) >= end_; }
    // Waits until the replica of `worker` is made (true) or `next` reaches
    // `chunks` (false: the work is taken); rethrows a failure to make it.
    bool wait(int worker, const std::atomic<long long>& next, long long chunks) {
        if (made_.load(std::memory_order_acquire) > worker) return true;
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return made_.load(std::memory_order_relaxed) > worker || failure_ || next >= chunks; });
        if (made_.load(std::memory_order_relaxed) > worker) return true;
        if (failure_) std::rethrow_exception(failure_);
        return false;
    }
    // Wakes the workers waiting: their work may be taken.
    void wake() {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.notify_all();
    }

private:
    std::atomic<int> made_;  // replicas [1, made_) are made
    int end_;
    std::vector<voro::wall*> walls_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::exception_ptr failure_;
    std::thread thread_;
};

void tessellation::make_replicas() {
    if (builder_ && builder_->end() >= workers_) return;  // made, or being made
    builder_.reset();
    if (static_cast<int>(replicas_.size()) < workers_) replicas_.resize(workers_);
    int first = 1;
    while (first < workers_ && replicas_[first]) ++first;
    std::vector<voro::wall*> walls;
    for (const auto& w : walls_) walls.push_back(w.get());
    builder_ = std::make_unique<replica_builder>(*con_, std::move(walls), replicas_.data(), first, workers_);
}

void tessellation::on_replicas(int workers, long long chunks, const std::function<void(long long, int)>& job,
                               const std::function<void()>& lead) {
    if (workers <= 1 || !builder_ || builder_->all_made()) return parallel_chunks(workers, chunks, job, lead);
    // Each worker takes chunks once its container is made; one still
    // waiting for it when every chunk is taken takes none.
    std::atomic<long long> next{0};
    replica_builder& builder = *builder_;
    parallel_chunks(
        workers, workers,
        [&](long long, int w) {
            if (w > 0 && !builder.wait(w, next, chunks)) return;
            try {
                for (long long c = next++; c < chunks; c = next++) job(c, w);
            } catch (...) {
                next = chunks;
                builder.wake();
                throw;
            }
            builder.wake();
        },
        lead);
}

void tessellation::drop_replicas() {
    builder_.reset();
    replicas_.clear();
}

namespace {

// The library's own placement of a centre, as its put() finds the block
// (and wraps the centre on periodic axes) before it stores the particle.
struct placement : voro::container_poly {
    static bool locate(voro::container_poly& con, int& block, double& x, double& y, double& z) {
        using locate_function = bool (voro::container_base::*)(int&, double&, double&, double&);
        const locate_function put_locate = &placement::put_locate_block;
        return (con.*put_locate)(block, x, y, z);
    }
};

}  // namespace

// The container holds each block's particles in the order put, in arrays
// that start at a few slots and double as they fill: nearly
// three slots a particle on a packing, and a copy of them all to compact
// them. Here the blocks get exactly the room they need, parts of two pools
// (one slot a particle, in block order), before any particle is put: a
// first pass asks the library's put where each centre goes (each block has
// room for one and holds none, so nothing grows), then every particle is
// put, in the same order, as the library puts it. The values, and so every
// cell, are those of the library's own container.
template <class visit_all>
void tessellation::fill(const box& region, std::size_t count, const visit_all& each, const int* grid, bool library_limit) {
    int n[3];
    make_container(region, count, grid, n);
    voro::container_poly& c = *con_;
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(c.nxyz), 0);
    each([&](int, double x, double y, double z, double) {
        int block;
        if (placement::locate(c, block, x, y, z)) ++counts[static_cast<std::size_t>(block)];
    });
    size_blocks(n, counts, library_limit);
    each([&c](int id, double x, double y, double z, double r) { c.put(id, x, y, z, r); });
}

void tessellation::make_container(const box& d, std::size_t count, const int* grid, int n[3]) {
    n[0] = n[1] = n[2] = 1;
    if (grid) std::copy(grid, grid + 3, n);
    else block_grid(d, count, n[0], n[1], n[2]);
    main_mask_.reset();
    con_ = std::make_unique<voro::container_poly>(d.lo[0], d.hi[0], d.lo[1], d.hi[1], d.lo[2], d.hi[2], n[0], n[1],
                                                  n[2], d.periodic[0], d.periodic[1], d.periodic[2], 1);
    main_mask_ = std::make_unique<search_mask>(*con_);
}

void tessellation::size_blocks(const int n[3], std::vector<std::uint32_t>& counts, bool library_limit) {
    voro::container_poly& c = *con_;
    std::size_t total = 0, fullest = 0;
    for (std::uint32_t k : counts) {
        total += k;
        fullest = std::max<std::size_t>(fullest, k);
    }
    if (fullest > static_cast<std::size_t>(voro::max_particle_memory)) {
        if (library_limit) voro::voro_fatal_error("Absolute maximum memory allocation exceeded", VOROPP_MEMORY_ERROR);
        throw argument_error(input::centres,
                             std::to_string(fullest) + " particles fall into one block of the tessellation's " +
                                 std::to_string(n[0]) + " x " + std::to_string(n[1]) + " x " + std::to_string(n[2]) +
                                 " grid, more than it can hold (" + std::to_string(voro::max_particle_memory) +
                                 "): the particles crowd into a small part of the box");
    }
    for (int b = 0; b < c.nxyz; ++b) {
        delete[] c.p[b];
        delete[] c.id[b];
        c.p[b] = nullptr;
        c.id[b] = nullptr;
    }
    malloc_trim(0);  // the blocks' first arrays, a few dozen bytes each, before the pools take their place
    pool_p_.resize(4 * total);
    pool_id_.resize(std::max<std::size_t>(total, 1));
    std::size_t at = 0;
    for (int b = 0; b < c.nxyz; ++b) {
        c.p[b] = pool_p_.data() + 4 * at;
        c.id[b] = pool_id_.data() + at;
        c.mem[b] = static_cast<int>(counts[static_cast<std::size_t>(b)]);
        at += counts[static_cast<std::size_t>(b)];
    }
    std::vector<std::uint32_t>().swap(counts);
}

// fill() on several threads. A first pass notes the block of every
// particle (4 bytes each), on ranges of the staging order; the counts per
// block follow from it, each worker counting a range of blocks. Then the
// blocks are cut into ranges of about equal particles, and each worker puts
// the particles of its range, visiting the staging order from the start:
// each block gets its particles in the staging order, as the library's put
// gives them, at the same places of the pools, with the library's own
// placement (and wrap) of each centre. No two workers write one block; the
// largest radius, which the library's put keeps, is the largest of the
// workers'.
template <class staged_at>
void tessellation::fill_on_workers(std::size_t count, const staged_at& at, const int* grid, int workers,
                                   bool library_limit) {
    const long long ranges = std::max(1, workers);
    const auto range_of = [](std::size_t size, long long r, long long ranges_) {
        return std::make_pair(static_cast<std::size_t>(static_cast<double>(size) * r / ranges_),
                              r + 1 == ranges_ ? size : static_cast<std::size_t>(static_cast<double>(size) * (r + 1) / ranges_));
    };
    std::vector<std::size_t> kept_in(static_cast<std::size_t>(ranges), 0);
    parallel_chunks(workers, ranges, [&](long long r, int) {
        const auto [begin, end] = range_of(count, r, ranges);
        std::size_t kept = 0;
        for (std::size_t k = begin; k < end; ++k) at(k, [&kept](int, double, double, double, double) { ++kept; });
        kept_in[static_cast<std::size_t>(r)] = kept;
    });
    std::size_t kept = 0;
    for (std::size_t k : kept_in) kept += k;
    int n[3];
    make_container(domain_, kept, grid, n);
    voro::container_poly& c = *con_;
    constexpr std::uint32_t none = ~std::uint32_t{0};
    std::vector<std::uint32_t> block_of(count, none);
    // Every block holds no particle and has room for one: locating reads the container only.
    parallel_chunks(workers, ranges, [&](long long r, int) {
        const auto [begin, end] = range_of(count, r, ranges);
        for (std::size_t k = begin; k < end; ++k)
            at(k, [&](int, double x, double y, double z, double) {
                int block;
                if (placement::locate(c, block, x, y, z)) block_of[k] = static_cast<std::uint32_t>(block);
            });
    });
    const std::size_t blocks = static_cast<std::size_t>(c.nxyz);
    std::vector<std::uint32_t> counts(blocks, 0);
    parallel_chunks(workers, ranges, [&](long long r, int) {
        const auto [first, last] = range_of(blocks, r, ranges);
        for (std::uint32_t b : block_of)
            if (b >= first && b < last) ++counts[b];
    });
    // Ranges of blocks with about equal particles, from the counts.
    std::vector<std::size_t> first_block(static_cast<std::size_t>(ranges) + 1, blocks);
    first_block[0] = 0;
    {
        std::size_t seen = 0, total = 0;
        for (std::uint32_t k : counts) total += k;
        long long r = 1;
        for (std::size_t b = 0; b < blocks && r < ranges; ++b) {
            seen += counts[b];
            while (r < ranges && seen * static_cast<std::size_t>(ranges) >= total * static_cast<std::size_t>(r))
                first_block[static_cast<std::size_t>(r++)] = b + 1;
        }
    }
    size_blocks(n, counts, library_limit);
    std::vector<double> largest(static_cast<std::size_t>(ranges), c.max_radius);
    parallel_chunks(workers, ranges, [&](long long r, int) {
        const std::uint32_t first = static_cast<std::uint32_t>(first_block[static_cast<std::size_t>(r)]);
        const std::uint32_t last = static_cast<std::uint32_t>(first_block[static_cast<std::size_t>(r) + 1]);
        double& most = largest[static_cast<std::size_t>(r)];
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint32_t b = block_of[k];
            if (b < first || b >= last) continue;
            at(k, [&](int id, double x, double y, double z, double radius) {
                int block;
                placement::locate(c, block, x, y, z);  // the library's wrap of the centre, into block b
                const int slot = c.co[block]++;
                c.id[block][slot] = id;
                double* p = c.p[block] + 4 * slot;
                p[0] = x;
                p[1] = y;
                p[2] = z;
                p[3] = radius;
                if (most < radius) most = radius;
            });
        }
    });
    for (double r : largest)
        if (c.max_radius < r) c.max_radius = r;
}

tessellation tessellation::from_file(const std::string& path, const box& domain, byte_listener& reader) {
    tessellation t(domain, 1, 0);
    {
        // The library's own open, so that its message stays its own.
        FILE* file = voro::safe_fopen(path.c_str(), "r");
        struct stat st {};
        if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::fclose(file);
            reader.opened(EISDIR);
            throw input_error(path, 0, "cannot open for reading: Is a directory");
        }
        reader.opened(0);
        staging staged(domain);
        tee_source source{fileno(file), &reader, 0, nullptr, {}, 0};
        if (S_ISREG(st.st_mode) && reader.takes_records()) {
            // Records of plain tokens are read on the workers; the library's
            // import reads from the first other record on, if any. Workers
            // as for the particles a file of this size holds, about.
            constexpr long long bytes_per_record = 64;
            bool clean_end = false;
            const int workers = worker_count(static_cast<long long>(st.st_size / bytes_per_record));
            source.ahead = detail::read_plain_records(
                fileno(file), 5, workers,
                [&](const particle_record* r, std::size_t n) {
                    staged.put_all(r, n, workers);
                    reader.records(r, n);
                },
                clean_end);
        }
        FILE* tee = fopencookie(&source, "r", cookie_io_functions_t{tee_read, nullptr, nullptr, tee_close});
        if (!tee) {
            std::fclose(file);
            throw std::bad_alloc();
        }
        staged.import(tee);
        std::fclose(tee);
        std::fclose(file);
        if (source.failure) std::rethrow_exception(source.failure);
        if (source.read_errno != 0) {
            reader.read_failed(source.read_errno);
            throw input_error(path, 0, std::string("read error: ") + std::strerror(source.read_errno));
        }
        reader.finish();
        const std::size_t count = staged.total_particles();
        const int workers = worker_count(static_cast<long long>(count));
        if (workers > 1)
            t.fill_on_workers(count, [&staged](std::size_t k, const auto& put) { staged.at(k, put); }, nullptr, workers,
                              true);
        else
            t.fill(t.domain_, count, [&staged](const auto& put) { staged.each(put); }, nullptr, true);
    }  // the staging container goes here, as soon as the particles are in
    malloc_trim(0);
    return t;
}

namespace {

// Particle q as a staging container would hold it: wrapped and scaled,
// put(row, x, y, z, r) unless it lies outside a non-periodic axis's closed
// interval (`scaled` is the box in the scaled frame).
// An axis-aligned box's centre as staged, into c: false when it is left out.
bool staged_centre(const box& domain, const box& scaled, int e, const point& centre, double* c) {
    c[0] = centre.x;
    c[1] = centre.y;
    c[2] = centre.z;
    for (int a = 0; a < 3; ++a) {
        if (domain.periodic[a]) c[a] = wrapped(c[a], domain.lo[a], domain.hi[a]);
        c[a] = std::ldexp(c[a], e);
    }
    return staged_in(scaled, c[0], c[1], c[2]);
}

template <class put_function>
void stage(const tessellation::staged_particle& q, const box& domain, const box& scaled, int e, const put_function& put) {
    double c[3];
    if (!staged_centre(domain, scaled, e, q.centre, c)) return;
    put(static_cast<int>(q.row), c[0], c[1], c[2], std::ldexp(q.radius, e));
}

}  // namespace

tessellation::tessellation(const box& domain, std::size_t count, const double* centres, const double* radii,
                           const std::uint32_t* order, int scale_exponent, const int* grid, int workers)
    : tessellation(domain, 0, scale_exponent) {
    const auto particle = [&](std::size_t k) {
        const std::size_t r = order ? order[k] : k;
        return staged_particle{r, {centres[3 * r], centres[3 * r + 1], centres[3 * r + 2]}, radii[r]};
    };
    if (domain_.tilted()) {
        stage_tilted(domain, count, particle);
        return;
    }
    const auto at = [&](std::size_t k, const auto& put) { stage(particle(k), domain, domain_, scale_exponent, put); };
    if (workers > 1 && count > 0) {
        fill_on_workers(count, at, grid, workers, false);
        return;
    }
    const auto each = [&](const auto& put) {
        for (std::size_t k = 0; k < count; ++k) at(k, put);
    };
    std::size_t kept = 0;
    each([&kept](int, double, double, double, double) { ++kept; });
    fill(domain_, kept, each, grid, false);
}

tessellation::tessellation(const box& domain, std::size_t count,
                           const std::function<staged_particle(std::size_t)>& particle, int scale_exponent,
                           const int* grid)
    : tessellation(domain, 0, scale_exponent) {
    // The particles go in straight from the caller, as a staging container
    // would hold them: in order, wrapped and scaled, those outside a
    // non-periodic axis's closed interval left out. Each pass computes them anew.
    if (domain_.tilted()) {
        stage_tilted(domain, count, particle);
        return;
    }
    const auto each = [&](const auto& put) {
        for (std::size_t k = 0; k < count; ++k) stage(particle(k), domain, domain_, scale_exponent, put);
    };
    std::size_t kept = 0;
    each([&kept](int, double, double, double, double) { ++kept; });
    fill(domain_, kept, each, grid, false);
}

namespace {

// A particle's centre as `layout` stores it, into c, and its radius scaled
// into r: false when the layout leaves it out.
bool staged_by(const packing_layout& layout, const point& centre, double radius, double* c, double& r) {
    const double at[3] = {centre.x, centre.y, centre.z};
    if (!layout.stage(at, c)) return false;
    r = std::ldexp(radius, layout.exponent());
    return true;
}

}  // namespace

void tessellation::stage_tilted(const box& domain, std::size_t count,
                                const std::function<staged_particle(std::size_t)>& particle) {
    const int e = scale_exponent_;
    // Laid out once every row is staged (its first halo follows their number and radii).
    const packing_layout staging(domain, e, 0, 0);
    std::uint32_t rows = 0;
    double largest = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const staged_particle q = particle(k);
        double c[3], r;
        if (!staged_by(staging, q.centre, q.radius, c, r)) continue;
        staged_.push_back({static_cast<std::uint32_t>(q.row), {c[0], c[1], c[2], r}});
        rows = std::max(rows, static_cast<std::uint32_t>(q.row + 1));
        largest = std::max(largest, r);
    }
    images_.first = static_cast<int>(rows);
    layout_ = packing_layout(domain, e, staged_.size(), largest);
    certified_ = false;
    build_tilted();
}

namespace {

// The faces of tilted box `d` across every axis k that is not periodic (or
// across every axis), as the planes that keep f_k <= 1 and f_k >= 0
// (outward unit normals).
std::vector<bounding_plane> face_planes(const box& d, bool every_axis = false) {
    const double lx = d.hi[0] - d.lo[0], ly = d.hi[1] - d.lo[1], lz = d.hi[2] - d.lo[2];
    const double edge[3][3] = {{lx, 0, 0}, {d.tilt[0], ly, 0}, {d.tilt[1], d.tilt[2], lz}};
    std::vector<bounding_plane> planes;
    for (int k = 0; k < 3; ++k) {
        if (d.periodic[k] && !every_axis) continue;
        double u[3];
        inverse_row(d, k, u);
        const double norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (double& x : u) x /= norm;
        const double top[3] = {d.lo[0] + edge[k][0], d.lo[1] + edge[k][1], d.lo[2] + edge[k][2]};
        const double at_lo = u[0] * d.lo[0] + u[1] * d.lo[1] + u[2] * d.lo[2];
        const double at_hi = u[0] * top[0] + u[1] * top[1] + u[2] * top[2];
        const double reach = u[0] * edge[k][0] + u[1] * edge[k][1] + u[2] * edge[k][2];
        planes.push_back({-1, at_hi, true, -1, {u[0], u[1], u[2]}, {d.lo[0], d.lo[1], d.lo[2]}, reach});
        planes.push_back({-1, 0.0 - at_lo, true, -1, {-u[0], -u[1], -u[2]}, {d.lo[0], d.lo[1], d.lo[2]}, 0.0});
    }
    return planes;
}

// A bounded face of a tilted box as a wall: the library's plane wall, with
// the distance to the plane measured from a corner of the box
// (beyond_tilted), so that a box far from the origin is cut where it is.
class face_wall : public voro::wall {
public:
    explicit face_wall(const bounding_plane& p) : plane_(p) {}
    bool point_inside(double x, double y, double z) override { return beyond(x, y, z) < 0; }
    bool cut_cell(voro::voronoicell& c, double x, double y, double z) override { return cut(c, x, y, z); }
    bool cut_cell(voro::voronoicell_neighbor& c, double x, double y, double z) override { return cut(c, x, y, z); }

private:
    double beyond(double x, double y, double z) const {
        const double p[3] = {x, y, z};
        return beyond_tilted(plane_, p);
    }
    template <class cell_type>
    bool cut(cell_type& c, double x, double y, double z) const {
        return c.nplane(plane_.normal[0], plane_.normal[1], plane_.normal[2], -2 * beyond(x, y, z), plane_.id);
    }
    bounding_plane plane_;
};

// The volume of tilted box `d` between the clip planes of `region` along
// the axes `clipped`: the library's cell of the box's bounding box, cut by
// the box's six faces and by those planes.
double clipped_volume(const box& d, const box& region, const bool* clipped) {
    const double lx = d.hi[0] - d.lo[0], ly = d.hi[1] - d.lo[1], lz = d.hi[2] - d.lo[2];
    const double edge[3][3] = {{lx, 0, 0}, {d.tilt[0], ly, 0}, {d.tilt[1], d.tilt[2], lz}};
    double middle[3], low[3] = {0, 0, 0}, high[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) middle[a] = d.lo[a] + 0.5 * (edge[0][a] + edge[1][a] + edge[2][a]);
    for (int corner = 0; corner < 8; ++corner)
        for (int a = 0; a < 3; ++a) {
            double at = d.lo[a] - middle[a];
            for (int k = 0; k < 3; ++k)
                if ((corner >> k) & 1) at += edge[k][a];
            low[a] = std::min(low[a], at);
            high[a] = std::max(high[a], at);
        }
    voro::voronoicell cell;
    cell.init(low[0], high[0], low[1], high[1], low[2], high[2]);
    bool left = true;
    // Keeps the points of the cell (centred on `middle`) with normal . q <=
    // offset, offset the plane's distance from the middle.
    const auto cut = [&](const double* normal, double offset) {
        left = left && cell.plane(normal[0], normal[1], normal[2], 2 * offset);
    };
    // The box's faces measured from nearby, as their walls cut the cells
    // (beyond_tilted), so that a box far from the origin keeps its volume.
    for (const bounding_plane& p : face_planes(d, true)) cut(p.normal, -beyond_tilted(p, middle));
    for (int a = 0; a < 3; ++a) {
        if (!clipped[a]) continue;
        double up[3] = {0, 0, 0}, down[3] = {0, 0, 0};
        up[a] = 1;
        down[a] = -1;
        cut(up, region.hi[a] - middle[a]);
        cut(down, middle[a] - region.lo[a]);
    }
    return left ? cell.volume() : 0;
}

}  // namespace

// The particles of a tilted box, their images in the halo and the walls:
// each row's centre c (scaled coordinates f) has an image c + n0 a + n1 b +
// n2 c for every integer shift n along the periodic axes whose scaled
// coordinates f + n lie within the halo's depth of [0, 1] (depth over the
// face distance on each axis): every point within the halo of the box is
// then as near the held particles as in the periodic packing. Images follow
// the rows, in the rows' order, shifts in z, y, x order
// (packing_layout::for_each_image); their IDs follow the rows'. The
// container spans the layout's region.
void tessellation::build_tilted() {
    double total = 0;
    for (const staged_row& p : staged_) layout_.for_each_image(p.v, [&](const std::int32_t*, const double*) { ++total; });
    layout_.check_count(static_cast<std::size_t>(images_.first), staged_.size(), total);
    std::vector<std::uint32_t>().swap(image_rows_);
    std::vector<std::int32_t>().swap(image_shifts_);
    image_rows_.reserve(static_cast<std::size_t>(total));
    image_shifts_.reserve(3 * static_cast<std::size_t>(total));
    for (const staged_row& p : staged_)
        layout_.for_each_image(p.v, [&](const std::int32_t* n, const double*) {
            image_rows_.push_back(p.row);
            image_shifts_.insert(image_shifts_.end(), n, n + 3);
        });
    const auto each = [&](const auto& put) {
        for (const staged_row& p : staged_) put(static_cast<int>(p.row), p.v[0], p.v[1], p.v[2], p.v[3]);
        int id = images_.first;
        for (const staged_row& p : staged_)
            layout_.for_each_image(p.v, [&](const std::int32_t*, const double* at) { put(id++, at[0], at[1], at[2], p.v[3]); });
    };
    images_.rows = image_rows_.data();
    fill_tilted(staged_.size() + image_rows_.size(), each, nullptr);
}

// A tilted box's container over the layout's region (a deeper halo: the
// container before it goes, its blocks pointing into the pools), the walls
// of its bounded faces and the clip planes.
template <class visit_all>
void tessellation::fill_tilted(std::size_t count, const visit_all& each, const int* grid) {
    drop_replicas();
    if (con_)
        for (int b = 0; b < con_->nxyz; ++b) {
            con_->p[b] = nullptr;
            con_->id[b] = nullptr;
        }
    main_mask_.reset();
    con_.reset();
    walls_.clear();
    std::vector<double>().swap(pool_p_);
    std::vector<int>().swap(pool_id_);
    fill(layout_.region(), count, each, grid, false);
    for (const bounding_plane& p : face_planes(domain_))
        walls_.push_back(std::make_unique<face_wall>(p));
    for (const auto& w : walls_) con_->add_wall(*w);
    if (clipped_) add_clip_walls();
}

tessellation::tessellation(const packing_layout& layout, std::size_t count,
                           const std::function<held_particle(std::size_t)>& particle, const int* grid)
    : tessellation(layout.input_domain(), 0, layout.exponent()) {
    const int e = scale_exponent_;
    if (!layout.holds_images()) {
        const auto each = [&](const auto& put) {
            for (std::size_t k = 0; k < count; ++k) {
                const held_particle q = particle(k);
                stage(staged_particle{q.row, q.centre, q.radius}, layout.input_domain(), domain_, e, put);
            }
        };
        std::size_t kept = 0;
        each([&kept](int, double, double, double, double) { ++kept; });
        fill(domain_, kept, each, grid, false);
        return;
    }
    layout_ = layout;
    // The rows' IDs, then the images' after the largest of them.
    std::size_t rows = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const held_particle q = particle(k);
        if (!q.image) rows = std::max(rows, q.row + 1);
        else {
            image_rows_.push_back(static_cast<std::uint32_t>(q.row));
            image_shifts_.insert(image_shifts_.end(), q.image, q.image + 3);
        }
    }
    images_.first = static_cast<int>(rows);
    images_.rows = image_rows_.data();
    const auto each = [&](const auto& put) {
        int id = images_.first;
        for (std::size_t k = 0; k < count; ++k) {
            const held_particle q = particle(k);
            double c[3], r;
            if (!staged_by(layout, q.centre, q.radius, c, r)) continue;
            if (!q.image) {
                put(static_cast<int>(q.row), c[0], c[1], c[2], r);
                continue;
            }
            double at[3];
            layout.image_at(c, q.image, at);
            put(id++, at[0], at[1], at[2], r);
        }
    };
    fill_tilted(count, each, grid);
}

void tessellation::certify() {
    while (!certified_) {
        // The reach of every row's cell (docs/design.md): a particle further
        // away cannot cut it. Cells within the halo of their reach are exact.
        // Where the particles lie bounds it for most cells; the others' are
        // computed.
        const detail::reach_bound bound = detail::bound_reach(
            domain_, staged_.size(), [this](std::size_t k) { return staged_[k].v; }, layout_.halo(), workers_);
        std::vector<bool> unsure;
        if (bound.holds) {
            unsure.assign(static_cast<std::size_t>(images_.first), false);
            for (std::size_t k : bound.unsure) unsure[staged_[k].row] = true;
        }
        const double largest = con_->max_radius;
        std::vector<double> worst(static_cast<std::size_t>(std::max(workers_, 1)), 0.0);
        std::vector<voro::voronoicell> cells(worst.size());
        visit_blocks(
            [&](const block_view& block, int w) {
                for (int s = 0; s < block.size(); ++s) {
                    if (block.image(s) || (bound.holds && !unsure[block.row(s)]) || !block.compute_cell(cells[w], s))
                        continue;
                    worst[w] = std::max(worst[w], cell_reach(cells[w], block.radius(s), largest));
                }
            },
            nullptr, workers_);
        const double reach = *std::max_element(worst.begin(), worst.end());
        if (layout_.exact_for(reach)) {
            certified_ = true;
            std::vector<staged_row>().swap(staged_);
            return;
        }
        layout_.deepen(reach);
        build_tilted();
    }
}

double cell_reach(const voro::voronoicell_base& cell, double radius, double largest) {
    double r2 = 0;
    for (int v = 0; v < cell.p; ++v) {
        // The cell's vertices relative to its centre, as the library hands them out.
        const double x = 0.5 * cell.pts[3 * v], y = 0.5 * cell.pts[3 * v + 1], z = 0.5 * cell.pts[3 * v + 2];
        r2 = std::max(r2, x * x + y * y + z * z);
    }
    return std::sqrt(r2) + std::sqrt(std::max(0.0, r2 + largest * largest - radius * radius));
}

packing_layout::packing_layout(const box& domain, int e, std::size_t count, double largest)
    : input_(domain), reduced_(reduced_tilt(domain)), domain_(scaled_box(reduced_, e)), e_(e) {
    if (!holds_images()) {
        region_ = domain_;
        return;
    }
    const double spacing = std::cbrt(domain_.volume() / static_cast<double>(std::max<std::size_t>(count, 1)));
    halo_ = 3 * spacing + 2 * largest;
    span_halo();
}

void packing_layout::check_count(std::size_t first_id, std::size_t particles, double images) const {
    if (static_cast<double>(first_id) + images > INT_MAX)
        throw argument_error(input::centres, "the tilted box's " + std::to_string(particles) + " particles and their " +
                                                 shortest(images) +
                                                 " periodic images in its halo are more than the tessellation can number");
}

void packing_layout::deepen(double reach) {
    halo_ = 1.25 * reach;
    span_halo();
}

// The depth of the halo across each periodic axis, and the region: the
// bounding box of the halo's corners, and a margin.
void packing_layout::span_halo() {
    const box& d = domain_;
    const double lx = d.hi[0] - d.lo[0], ly = d.hi[1] - d.lo[1], lz = d.hi[2] - d.lo[2];
    const double xy = d.tilt[0], xz = d.tilt[1], yz = d.tilt[2];
    double low[3], high[3];
    for (int k = 0; k < 3; ++k) {
        depth_[k] = d.periodic[k] ? halo_ / face_distance(d, k) : 0;
        low[k] = -depth_[k];
        high[k] = 1 + depth_[k];
    }
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (int corner = 0; corner < 8; ++corner) {
        const double f[3] = {corner & 1 ? high[0] : low[0], corner & 2 ? high[1] : low[1], corner & 4 ? high[2] : low[2]};
        const double at[3] = {d.lo[0] + f[0] * lx + f[1] * xy + f[2] * xz, d.lo[1] + f[1] * ly + f[2] * yz,
                              d.lo[2] + f[2] * lz};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], at[a]);
            hi[a] = std::max(hi[a], at[a]);
        }
    }
    region_ = box{};
    for (int a = 0; a < 3; ++a) {
        const double margin = 1e-3 * (hi[a] - lo[a]);
        region_.lo[a] = lo[a] - margin;
        region_.hi[a] = hi[a] + margin;
    }
}

bool packing_layout::stage(const double* centre, double* staged) const {
    if (!holds_images()) return staged_centre(input_, domain_, e_, point{centre[0], centre[1], centre[2]}, staged);
    std::copy(centre, centre + 3, staged);
    wrap_tilted(reduced_, staged);
    for (int a = 0; a < 3; ++a) staged[a] = std::ldexp(staged[a], e_);
    // Across a bounded axis, within its faces (to rounding: the box rule
    // judged the centre in the unreduced box).
    constexpr double rounding = 1e-12;
    double f[3];
    scaled_coordinates(domain_, staged, f);
    for (int a = 0; a < 3; ++a)
        if (!domain_.periodic[a] && !(f[a] >= -rounding && f[a] <= 1 + rounding)) return false;
    return true;
}

void packing_layout::image_at(const double* v, const std::int32_t* n, double* at) const {
    const box& d = domain_;
    const double lx = d.hi[0] - d.lo[0], ly = d.hi[1] - d.lo[1], lz = d.hi[2] - d.lo[2];
    const double xy = d.tilt[0], xz = d.tilt[1], yz = d.tilt[2];
    at[0] = v[0] + (n[0] * lx + n[1] * xy + n[2] * xz);
    at[1] = v[1] + (n[1] * ly + n[2] * yz);
    at[2] = v[2] + n[2] * lz;
}

block_locator::block_locator(const box& domain, const int grid[3]) {
    for (int a = 0; a < 3; ++a) {
        lo_[a] = domain.lo[a];
        // The library keeps the inverse of the block's side (voro_base's
        // xsp = 1 / boxx, boxx = (bx - ax) / nx), not n / (bx - ax): the two
        // differ in the last bit for some boxes, and with them the block of
        // a centre on a block's border or within rounding of the upper bound.
        inverse_[a] = 1 / ((domain.hi[a] - domain.lo[a]) / grid[a]);
        n_[a] = grid[a];
        periodic_[a] = domain.periodic[a];
    }
}

long long block_locator::block(const double* centre) const {
    long long block = 0, stride = 1;
    for (int a = 0; a < 3; ++a) {
        const double cell = (centre[a] - lo_[a]) * inverse_[a];
        if (!(cell > -1e18 && cell < 1e18)) return -1;
        // The library's step_int: truncation, less one below zero (so -1.0 gives -2).
        long long i = cell < 0 ? static_cast<long long>(cell) - 1 : static_cast<long long>(cell);
        const long long n = n_[a];
        if (periodic_[a]) i = i >= 0 ? i % n : n - 1 - (n - 1 - i) % n;  // its step_mod
        else if (i < 0 || i >= n) return -1;
        block += i * stride;
        stride *= n;
    }
    return block;
}

long long stored_block(const box& domain, int e, const int grid[3], const double* centre) {
    // As the constructor stages a centre: wrapped, then scaled.
    const box scaled = scaled_box(domain, e);
    double c[3];
    for (int a = 0; a < 3; ++a) {
        c[a] = centre[a];
        if (domain.periodic[a]) c[a] = wrapped(c[a], domain.lo[a], domain.hi[a]);
        c[a] = std::ldexp(c[a], e);
    }
    return block_locator(scaled, grid).block(c);
}

void tessellation::add_clip_walls() {
    const box& region = clip_region_;
    // x < hi.x, y < hi.y, z < hi.z, then x > lo.x, y > lo.y, z > lo.z. The
    // offset 0.0 - lo keeps a zero bound a positive zero.
    const double planes[6][4] = {
        {1, 0, 0, region.hi[0]},         {0, 1, 0, region.hi[1]},         {0, 0, 1, region.hi[2]},
        {-1, 0, 0, 0.0 - region.lo[0]}, {0, -1, 0, 0.0 - region.lo[1]}, {0, 0, -1, 0.0 - region.lo[2]},
    };
    for (int k = 0; k < 6; ++k) {
        if (!clip_axes_[k % 3]) continue;
        const double* p = planes[k];
        walls_.push_back(std::make_unique<voro::wall_plane>(p[0], p[1], p[2], p[3], clip_wall_id));
        con_->add_wall(*walls_.back());
    }
}

void tessellation::clip(const box& input_region, const bool* axes) {
    const box region = scaled_box(input_region, scale_exponent_);
    for (int a = 0; a < 3; ++a) clip_axes_[a] = !axes || axes[a];
    clip_region_ = region;
    add_clip_walls();
    clipped_ = true;
    box tiled = region;
    for (int a = 0; a < 3; ++a)
        if (!clip_axes_[a]) {
            tiled.lo[a] = domain_.lo[a];
            tiled.hi[a] = domain_.hi[a];
        }
    for (bool& p : tiled.periodic) p = false;
    // In a tilted box the planes z = lo and z = hi cut every section of
    // constant z (a parallelogram of area lx ly) alike; those of x and y do not.
    tiled_volume_ = domain_.tilted() && (clip_axes_[0] || clip_axes_[1]) ? clipped_volume(domain_, region, clip_axes_)
                                                                          : tiled.volume();
    drop_replicas();
}

int tessellation::particles() const { return con_->total_particles() - static_cast<int>(image_rows_.size()); }

std::vector<bounding_plane> tessellation::wall_planes() const {
    std::vector<bounding_plane> planes;
    if (domain_.tilted()) {
        planes = face_planes(domain_);  // the walls of the bounded faces, and the clip planes
        for (int a = 0; a < 3; ++a)
            if (clipped_ && clip_axes_[a]) {
                planes.push_back({a, clip_region_.lo[a], false, clip_wall_id});
                planes.push_back({a, clip_region_.hi[a], true, clip_wall_id});
            }
        return planes;
    }
    const double lo[3] = {con_->ax, con_->ay, con_->az}, hi[3] = {con_->bx, con_->by, con_->bz};
    const bool wraps[3] = {con_->xperiodic, con_->yperiodic, con_->zperiodic};
    for (int a = 0; a < 3; ++a) {
        if (!wraps[a]) {
            planes.push_back({a, lo[a], false, -(2 * a + 1)});
            planes.push_back({a, hi[a], true, -(2 * a + 2)});
        }
        if (clipped_ && clip_axes_[a]) {
            planes.push_back({a, clip_region_.lo[a], false, clip_wall_id});
            planes.push_back({a, clip_region_.hi[a], true, clip_wall_id});
        }
    }
    return planes;
}

int tessellation::blocks() const { return con_->nxyz; }

void tessellation::set_workers(int workers) { workers_ = workers < 1 ? 1 : workers; }

void tessellation::make_workers() {
    if (workers_ <= 1) return;
    make_replicas();
    builder_.reset();  // waits until the last is made
}

voro::container_poly& tessellation::container_of(int worker) {
    return worker == 0 ? *con_ : replicas_[worker]->container();
}

void tessellation::for_each_block(const std::function<void(const block_view&, int)>& visit,
                                  const char* progress_label, int workers) {
    certify();
    visit_blocks(visit, progress_label, workers);
}

void tessellation::visit_blocks(const std::function<void(const block_view&, int)>& visit,
                                const char* progress_label, int workers) {
    workers = workers > 0 ? std::min(workers, workers_) : workers_;
    if (workers > 1) make_replicas();
    std::atomic<long long> done{0};
    progress_line progress(progress_label, particles());
    const std::vector<bounding_plane> walls = wall_planes();
    const std::vector<bounding_plane>* settle = settle_ties_ ? &walls : nullptr;
    on_replicas(workers, con_->nxyz, [&](long long b, int w) {
        voro::container_poly& con = container_of(w);
        visit(block_view(con, static_cast<int>(b), id_base_, settle, images_), w);
        done += con.co[b];
        if (w == 0) progress.update(done.load());
    });
}

namespace {

// Work a window's finish hands to the workers computing the next window:
// run() publishes the chunks of a job and takes chunks itself until none is
// left, then waits for the chunks the others took; a worker calls help()
// before each of its chunks of cells and takes chunks of a job published.
// A chunk that throws lets the others finish; run() rethrows the first.
// While the finish lasts (lead), a worker out of cells lingers to take
// the chunks it publishes.
class side_jobs {
public:
    void begin_lead() {
        std::lock_guard<std::mutex> lock(mutex_);
        leading_ = true;
    }
    void end_lead() {
        std::lock_guard<std::mutex> lock(mutex_);
        leading_ = false;
        work_.notify_all();
    }
    // Takes the chunks published until the lead ends.
    void linger(int worker) {
        for (;;) {
            take(worker);
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [this] { return !leading_ || (job_ && next_ < chunks_); });
            if (!leading_ && !(job_ && next_ < chunks_)) return;
        }
    }
    void run(long long chunks, const std::function<void(long long, int)>& job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            chunks_ = chunks;
            next_ = 0;
            done_ = 0;
            failure_ = nullptr;
        }
        open_.store(true, std::memory_order_release);
        work_.notify_all();
        take(0);
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [this] { return done_ == chunks_; });
        open_.store(false, std::memory_order_relaxed);
        job_ = nullptr;
        if (failure_) std::rethrow_exception(failure_);
    }
    void help(int worker) {
        if (open_.load(std::memory_order_acquire)) take(worker);
    }

private:
    void take(int worker) {
        for (;;) {
            long long chunk;
            const std::function<void(long long, int)>* job;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!job_ || next_ >= chunks_) return;
                chunk = next_++;
                job = job_;
            }
            std::exception_ptr failure;
            try {
                (*job)(chunk, worker);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (failure && !failure_) failure_ = failure;
            if (++done_ == chunks_) finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable finished_, work_;
    bool leading_ = false;
    std::atomic<bool> open_{false};
    const std::function<void(long long, int)>* job_ = nullptr;
    long long chunks_ = 0, next_ = 0, done_ = 0;
    std::exception_ptr failure_;
};

}  // namespace

void tessellation::for_each_row_window(std::size_t rows, std::size_t window,
                                       const std::function<void(const block_view&, int, std::size_t, int)>& compute,
                                       const std::function<void(std::size_t, std::size_t, const on_workers_function&)>& finish,
                                       const char* progress_label,
                                       const std::function<std::size_t(std::size_t)>& row_at) {
    certify();
    // Where each row is stored, as its place in block and slot order (the
    // first slot of block b is first_slot[b]), or none: four bytes a row.
    constexpr std::uint32_t none = ~std::uint32_t{0};
    const std::vector<bounding_plane> walls = wall_planes();
    const std::vector<bounding_plane>* settle = settle_ties_ ? &walls : nullptr;
    std::vector<std::uint32_t> first_slot(static_cast<std::size_t>(con_->nxyz) + 1, 0);
    for (int b = 0; b < con_->nxyz; ++b)
        first_slot[b + 1] = first_slot[b] + static_cast<std::uint32_t>(con_->co[b]);
    // Positions may stand for any of the rows held.
    const std::size_t table = row_at ? std::max(rows, static_cast<std::size_t>(particles())) : rows;
    std::vector<std::uint32_t> where(table, none);
    make_replicas();
    // Every row is stored in one slot: ranges of blocks on every worker.
    const std::size_t blocks = static_cast<std::size_t>(con_->nxyz);
    const long long block_ranges = std::min<long long>(static_cast<long long>(blocks), 16LL * workers_);
    parallel_chunks(workers_, block_ranges, [&](long long r, int) {
        const std::size_t begin = blocks * static_cast<std::size_t>(r) / static_cast<std::size_t>(block_ranges),
                          end = blocks * static_cast<std::size_t>(r + 1) / static_cast<std::size_t>(block_ranges);
        for (std::size_t b = begin; b < end; ++b)
            for (int s = 0; s < con_->co[b]; ++s) {
                if (image(con_->id[b][s])) continue;
                const std::size_t row = row_of(con_->id[b][s]);
                if (row < table) where[row] = first_slot[b] + static_cast<std::uint32_t>(s);
            }
    });
    progress_line progress(progress_label, particles());
    long long done = 0;
    if (window < 1) window = 1;

    struct item {
        std::uint32_t where;
        std::size_t position;
    };
    std::vector<item> order;
    // The calling thread finishes window k - 1 (its results written out)
    // while the other workers already compute window k, then joins them;
    // work finish hands to every worker goes before their next cells.
    side_jobs side;
    const on_workers_function share = [&](long long chunks, const std::function<void(long long, int)>& job) {
        side.run(chunks, job);
    };
    const on_workers_function alone = [this](long long chunks, const std::function<void(long long, int)>& job) {
        parallel_chunks(workers_, chunks, job);
    };
    std::size_t pending_first = 0, pending_last = 0;
    bool last_window = false;
    const auto finish_pending = [&] {
        if (pending_last > pending_first) finish(pending_first, pending_last, last_window ? alone : share);
        pending_first = pending_last = 0;
    };
    // A window's rows in storage order; the next window's are ordered on
    // this thread while the others compute this one's cells.
    std::vector<item> next_order;
    const auto order_window = [&](std::size_t first, std::vector<item>& out) {
        out.clear();
        const std::size_t last = std::min(rows, first + window);
        for (std::size_t p = first; p < last; ++p) {
            const std::size_t r = row_at ? row_at(p) : p;
            if (r < table && where[r] != none) out.push_back({where[r], p});
        }
        std::sort(out.begin(), out.end(), [](const item& a, const item& b) { return a.where < b.where; });
    };
    if (rows > 0) order_window(0, order);
    for (std::size_t first = 0; first < rows; first += window) {
        const std::size_t last = std::min(rows, first + window);
        const long long chunks = (static_cast<long long>(order.size()) + items_per_chunk - 1) / items_per_chunk;
        // After the cells, a chunk a worker: lingering for the finish's work.
        side.begin_lead();
        on_replicas(
            workers_, chunks + workers_ - 1,
            [&](long long c, int w) {
                if (c >= chunks) {
                    side.linger(w);
                    return;
                }
                side.help(w);
                voro::container_poly* con = &container_of(w);
                const std::size_t begin = static_cast<std::size_t>(c * items_per_chunk);
                const std::size_t end = std::min(order.size(), begin + static_cast<std::size_t>(items_per_chunk));
                for (std::size_t k = begin; k < end; ++k) {
                    const item& it = order[k];
                    const int b = static_cast<int>(
                        std::upper_bound(first_slot.begin(), first_slot.end(), it.where) - first_slot.begin() - 1);
                    compute(block_view(*con, b, id_base_, settle, images_), static_cast<int>(it.where - first_slot[b]),
                            it.position, w);
                }
            },
            [&] {
                {
                    struct lead_end {
                        side_jobs& side;
                        ~lead_end() { side.end_lead(); }
                    } end{side};
                    finish_pending();
                }
                if (last < rows) order_window(last, next_order);
            });
        done += static_cast<long long>(order.size());
        std::swap(order, next_order);
        pending_first = first;
        pending_last = last;
        progress.update(done);
    }
    last_window = true;
    finish_pending();
}

std::vector<point> centres_by_row(tessellation& t, std::size_t rows) {
    std::vector<point> centres(rows, point{0, 0, 0});
    t.for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s) centres[block.row(s)] = block.centre(s);
        },
        nullptr);
    return centres;
}

}  // namespace feret
