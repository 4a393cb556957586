// make_packing: writes a packing of polydisperse spheres and an orientation
// file for tests and benchmarks, deterministically from a seed.
//
//   make_packing --count N [--stream] [--seed S] [--fraction F] [--margin M] PARTICLES ORIENTATIONS
//   make_packing --lattice K PARTICLES ORIENTATIONS
//
// Random packing: N spheres with radii uniform in [0.8, 1.2] r0, r0 chosen so
// that the spheres fill the fraction F of the unit cube (default 0.3), placed
// in the unit cube without overlap where a few hundred tries find room (a
// cell grid keeps this fast for 10^6 spheres). A fraction M of them
// (default 0) lies in the margin instead: inside [-0.5, 1.5)^3 but outside
// the unit cube (never on the coordinate 1.5, which the tessellation does not
// store). Orientations are random directions of random length (0.1 to 10),
// so the tools' normalisation is exercised. Each sphere's row is written as
// soon as it is placed, but every sphere inside the cube stays in memory for
// the overlap tests: about 100 bytes a sphere, fine up to 10^7.
//
// --stream: the same kind of packing in memory bounded by a slab of the box
// rather than by N, for 10^8 spheres and more. The box [-0.5, 1.5) is cut
// across x into slabs at least one sphere diameter thick, which are filled in
// turn from x = -0.5; a sphere is tested only against its own slab and the
// one before, so only those two are held. IDs therefore follow the slabs:
// ascending x, slab by slab (random order within a slab). Each slab of the
// unit cube gets an equal share of the spheres inside, and exactly
// round(M N) spheres lie in the margin, shared among the slabs by margin
// volume; unlike the default, these are kept apart from the others too.
// The packing differs from the default one for the same seed.
//
// Lattice: a simple cubic K x K x K lattice filling the unit cube, equal
// radii, each orientation along one of the six axis directions with lengths
// 1 to 3: cut planes then pass through many cell vertices at once.
//
// Rows are "ID x y z r" and "ID dx dy dz", numbers as %.12g. If a file cannot
// be written, both files are removed and the status is 1.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

struct sphere {
    double x, y, z, r;
};

constexpr int tries = 300;  // placements tried before a sphere is left overlapping

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: make_packing --count N [--stream] [--seed S] [--fraction F] [--margin M] PARTICLES "
                 "ORIENTATIONS\n"
                 "       make_packing --lattice K PARTICLES ORIENTATIONS\n"
                 "  --stream: memory bounded by a slab of the box, not by N; IDs in slab order along x\n");
    std::exit(2);
}

// Uniform double in [0, 1) from 53 random bits: the same on every platform.
double unit(std::mt19937_64& gen) { return static_cast<double>(gen() >> 11) * 0x1.0p-53; }

// A random direction of random length in [0.1, 10).
void random_direction(std::mt19937_64& gen, double d[3]) {
    std::normal_distribution<double> component(0.0, 1.0);
    const double a = component(gen), b = component(gen), c = component(gen);
    const double len = std::sqrt(a * a + b * b + c * c), scale = (0.1 + 9.9 * unit(gen)) / len;
    d[0] = a * scale;
    d[1] = b * scale;
    d[2] = c * scale;
}

bool overlap(const sphere& s, const sphere& o) {
    const double dx = s.x - o.x, dy = s.y - o.y, dz = s.z - o.z, rs = s.r + o.r;
    return dx * dx + dy * dy + dz * dz < rs * rs;
}

// The two output files, written row by row through large buffers. Any failure
// removes both files and ends the program with status 1.
class output {
public:
    output(const char* particle_path, const char* orientation_path)
        : paths_{particle_path, orientation_path}, buffers_{std::vector<char>(1 << 22), std::vector<char>(1 << 22)} {
        for (int f = 0; f < 2; ++f) {
            files_[f] = std::fopen(paths_[f], "w");
            if (!files_[f]) fail(f);
            opened_[f] = true;
            std::setvbuf(files_[f], buffers_[f].data(), _IOFBF, buffers_[f].size());
        }
    }
    output(const output&) = delete;
    output& operator=(const output&) = delete;
    ~output() {
        for (FILE* f : files_)
            if (f) std::fclose(f);
    }

    void row(const sphere& s, const double d[3]) {
        ++id_;
        if (std::fprintf(files_[0], "%llu %.12g %.12g %.12g %.12g\n", id_, s.x, s.y, s.z, s.r) < 0) fail(0);
        if (std::fprintf(files_[1], "%llu %.12g %.12g %.12g\n", id_, d[0], d[1], d[2]) < 0) fail(1);
    }

    // Flushes and closes both files; a write error anywhere before counts too.
    void finish() {
        for (int f = 0; f < 2; ++f) {
            const bool written = std::fflush(files_[f]) == 0 && !std::ferror(files_[f]);
            const int err = errno;
            const bool closed = std::fclose(files_[f]) == 0;
            files_[f] = nullptr;
            if (!written) {
                errno = err;
                fail(f);
            }
            if (!closed) fail(f);
        }
    }

private:
    [[noreturn]] void fail(int f) {
        std::fprintf(stderr, "make_packing: cannot write %s: %s\n", paths_[f], std::strerror(errno ? errno : EIO));
        for (int g = 0; g < 2; ++g) {
            if (files_[g]) std::fclose(files_[g]);
            files_[g] = nullptr;
            if (opened_[g]) std::remove(paths_[g]);
        }
        std::exit(1);
    }

    const char* paths_[2];
    std::vector<char> buffers_[2];
    FILE* files_[2] = {nullptr, nullptr};
    bool opened_[2] = {false, false};  // created or truncated by us: removed on failure
    unsigned long long id_ = 0;
};

// Cell grid over the unit cube for overlap tests between spheres of radius <=
// rmax; each cell is a linked list through next.
struct grid {
    int m;
    double h;
    std::vector<int> head;
    std::vector<int> next;
    std::vector<sphere> placed;
    explicit grid(double rmax)
        : m(std::max(1, static_cast<int>(1.0 / (2 * rmax)))),
          h(1.0 / m),
          head(static_cast<std::size_t>(m) * m * m, -1) {}
    int index(double v) const { return std::min(m - 1, std::max(0, static_cast<int>(v / h))); }
    std::size_t cell(int i, int j, int k) const { return (static_cast<std::size_t>(i) * m + j) * m + k; }
    bool fits(const sphere& s) const {
        const int i = index(s.x), j = index(s.y), k = index(s.z);
        for (int a = std::max(0, i - 1); a <= std::min(m - 1, i + 1); ++a)
            for (int b = std::max(0, j - 1); b <= std::min(m - 1, j + 1); ++b)
                for (int c = std::max(0, k - 1); c <= std::min(m - 1, k + 1); ++c)
                    for (int q = head[cell(a, b, c)]; q >= 0; q = next[q])
                        if (overlap(s, placed[q])) return false;
        return true;
    }
    void add(const sphere& s) {
        const std::size_t c = cell(index(s.x), index(s.y), index(s.z));
        next.push_back(head[c]);
        head[c] = static_cast<int>(placed.size());
        placed.push_back(s);
    }
};

// A point of [-0.5, 1.5)^3 outside the unit cube.
sphere margin_centre(std::mt19937_64& gen, double r) {
    for (;;) {
        sphere s{2 * unit(gen) - 0.5, 2 * unit(gen) - 0.5, 2 * unit(gen) - 0.5, r};
        const bool inside = s.x >= 0 && s.x <= 1 && s.y >= 0 && s.y <= 1 && s.z >= 0 && s.z <= 1;
        if (!inside) return s;
    }
}

double mean_radius(long count, double fraction) {
    const double pi = std::acos(-1.0);
    return count > 0 ? std::cbrt(fraction * 3.0 / (4.0 * pi * count)) : 0.01;
}

void write_random(long count, double fraction, double margin, std::mt19937_64& gen, output& out) {
    const double r0 = mean_radius(count, fraction);
    grid cells(1.2 * r0);
    for (long i = 0; i < count; ++i) {
        const double r = r0 * (0.8 + 0.4 * unit(gen));
        sphere s{};
        if (unit(gen) < margin) {
            s = margin_centre(gen, r);
        } else {
            for (int attempt = 0; attempt < tries; ++attempt) {
                s = {unit(gen), unit(gen), unit(gen), r};
                if (cells.fits(s)) break;  // else the last try stands, overlapping
            }
            cells.add(s);
        }
        double d[3];
        random_direction(gen, d);
        out.row(s, d);
    }
}

// One slab [x0, x1) x [-0.5, 1.5)^2 of a streamed packing with its spheres,
// binned on a g x g grid of cells of side 1 / m across y and z.
struct slab {
    double x0 = 0, x1 = 0;
    std::vector<sphere> placed;
    std::vector<int> next;
    std::vector<int> head;
};

class slab_filler {
public:
    slab_filler(double rmax, std::mt19937_64& gen, output& out)
        : reach_(2 * rmax),
          m_(std::max(1, static_cast<int>(1.0 / reach_))),
          g_(2 * m_),
          gen_(gen),
          out_(out) {}

    int m() const { return m_; }

    // Places `inside` spheres in the slab's part of the unit cube and `outside`
    // in its part of the margin, in random order, and writes them.
    void fill(double x0, double x1, long inside, long outside, double r0) {
        while (!kept_.empty() && kept_.front().x1 <= x0 - reach_) {
            spare_.push_back(std::move(kept_.front()));
            kept_.pop_front();
        }
        slab cur;
        if (!spare_.empty()) {
            cur = std::move(spare_.back());
            spare_.pop_back();
        }
        cur.x0 = x0;
        cur.x1 = x1;
        cur.placed.clear();
        cur.next.clear();
        cur.head.assign(static_cast<std::size_t>(g_) * g_, -1);
        for (long left = inside + outside; left > 0; --left) {
            const bool in_cube = static_cast<double>(left) * unit(gen_) < static_cast<double>(inside);
            (in_cube ? inside : outside) -= 1;
            const double r = r0 * (0.8 + 0.4 * unit(gen_));
            sphere s{};
            for (int attempt = 0; attempt < tries; ++attempt) {
                s = in_cube ? cube_centre(x0, x1, r) : margin_centre(x0, x1, r);
                if (fits(s, cur)) break;  // else the last try stands, overlapping
            }
            const std::size_t c = cell(s);
            cur.next.push_back(cur.head[c]);
            cur.head[c] = static_cast<int>(cur.placed.size());
            cur.placed.push_back(s);
            double d[3];
            random_direction(gen_, d);
            out_.row(s, d);
        }
        kept_.push_back(std::move(cur));
    }

private:
    int bin(double v) const { return std::min(g_ - 1, std::max(0, static_cast<int>((v + 0.5) * m_))); }
    std::size_t cell(const sphere& s) const { return static_cast<std::size_t>(bin(s.y)) * g_ + bin(s.z); }

    // x uniform in [x0, x1).
    double slab_x(double x0, double x1) {
        for (;;) {
            const double x = x0 + (x1 - x0) * unit(gen_);
            if (x < x1) return x;
        }
    }
    sphere cube_centre(double x0, double x1, double r) {
        const double x = slab_x(x0, x1), y = unit(gen_), z = unit(gen_);
        return {x, y, z, r};
    }
    sphere margin_centre(double x0, double x1, double r) {
        for (;;) {
            const double x = slab_x(x0, x1), y = 2 * unit(gen_) - 0.5, z = 2 * unit(gen_) - 0.5;
            const bool inside = x >= 0 && x <= 1 && y >= 0 && y <= 1 && z >= 0 && z <= 1;
            if (!inside) return {x, y, z, r};
        }
    }

    bool fits(const sphere& s, const slab& cur) const {
        const int j = bin(s.y), k = bin(s.z);
        auto clear_of = [&](const slab& sl) {
            for (int b = std::max(0, j - 1); b <= std::min(g_ - 1, j + 1); ++b)
                for (int c = std::max(0, k - 1); c <= std::min(g_ - 1, k + 1); ++c)
                    for (int q = sl.head[static_cast<std::size_t>(b) * g_ + c]; q >= 0; q = sl.next[q])
                        if (overlap(s, sl.placed[q])) return false;
            return true;
        };
        if (!clear_of(cur)) return false;
        for (const slab& sl : kept_)
            if (!clear_of(sl)) return false;
        return true;
    }

    double reach_;  // largest distance between the centres of overlapping spheres
    int m_;         // cells per unit length; 1 / m_ >= reach_ unless a sphere is wider than the cube
    int g_;         // cells across [-0.5, 1.5)
    std::mt19937_64& gen_;
    output& out_;
    std::deque<slab> kept_;    // earlier slabs within reach of the next one
    std::vector<slab> spare_;  // storage to reuse
};

// Share k of n split into parts equal up to one: parts k = 0 .. parts - 1
// together hold exactly n.
long long share_before(long long n, long long parts, long long k) { return k * (n / parts) + k * (n % parts) / parts; }

void write_streamed(long count, double fraction, double margin, std::mt19937_64& gen, output& out) {
    const double r0 = mean_radius(count, fraction);
    slab_filler filler(1.2 * r0, gen, out);
    const long long outside = std::llround(margin * static_cast<double>(count));
    const long long inside = count - outside;

    // Slab boundaries across x: q slabs in each margin, m in the cube, none
    // thinner than 1 / m. With them, the margin volume (of 7) below each.
    const int m = filler.m(), q = std::max(1, m / 2);
    std::vector<double> bounds, margin_below;
    for (int j = 0; j < q; ++j) bounds.push_back(-0.5 + 0.5 * j / q);
    for (int k = 0; k < m; ++k) bounds.push_back(static_cast<double>(k) / m);
    for (int j = 0; j <= q; ++j) bounds.push_back(1.0 + 0.5 * j / q);
    for (double b : bounds) margin_below.push_back(b <= 0 ? 4 * (b + 0.5) : b <= 1 ? 2 + 3 * b : 5 + 4 * (b - 1));

    auto margin_share = [&](std::size_t i) {
        return i + 1 == bounds.size() ? outside
                                      : static_cast<long long>(std::floor(static_cast<double>(outside) *
                                                                          margin_below[i] / 7.0));
    };
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const long long k = static_cast<long long>(i) - q;  // slab index in the cube
        const long long in_slab = k >= 0 && k < m ? share_before(inside, m, k + 1) - share_before(inside, m, k) : 0;
        filler.fill(bounds[i], bounds[i + 1], in_slab, margin_share(i + 1) - margin_share(i), r0);
    }
}

void write_lattice(long lattice, std::mt19937_64& gen, output& out) {
    const double h = 1.0 / lattice;
    for (long i = 0; i < lattice; ++i)
        for (long j = 0; j < lattice; ++j)
            for (long k = 0; k < lattice; ++k) {
                const sphere s{(i + 0.5) * h, (j + 0.5) * h, (k + 0.5) * h, 0.4 * h};
                double d[3] = {0.0, 0.0, 0.0};
                d[gen() % 3] = (gen() % 2 ? 1.0 : -1.0) * static_cast<double>(1 + gen() % 3);
                out.row(s, d);
            }
}

// Whole-string numbers; anything else is a usage error.
long whole(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end) usage();
    return v;
}

double real(const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end || !std::isfinite(v)) usage();
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    long count = -1, lattice = -1;
    unsigned long long seed = 1;
    double fraction = 0.3, margin = 0.0;
    bool stream = false;
    std::vector<const char*> paths;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool has_value = a + 1 < argc;
        if (arg == "--count" && has_value) count = whole(argv[++a]);
        else if (arg == "--lattice" && has_value) lattice = whole(argv[++a]);
        else if (arg == "--seed" && has_value) {
            const char* text = argv[++a];
            char* end = nullptr;
            errno = 0;
            seed = std::strtoull(text, &end, 10);
            if (errno || end == text || *end || text[0] == '-') usage();
        } else if (arg == "--fraction" && has_value) fraction = real(argv[++a]);
        else if (arg == "--margin" && has_value) margin = real(argv[++a]);
        else if (arg == "--stream") stream = true;
        else if (arg.rfind("--", 0) == 0) usage();
        else paths.push_back(argv[a]);
    }
    if (paths.size() != 2 || (count < 0) == (lattice < 0) || fraction <= 0 || margin < 0 || margin > 1) usage();
    if (stream && count < 0) usage();

    std::mt19937_64 gen(seed);
    output out(paths[0], paths[1]);
    if (lattice > 0) write_lattice(lattice, gen, out);
    else if (stream) write_streamed(count, fraction, margin, gen, out);
    else write_random(count, fraction, margin, gen, out);
    out.finish();
    return 0;
}
