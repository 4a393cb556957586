// make_packing: writes a packing of polydisperse spheres and an orientation
// file for tests and benchmarks, deterministically from a seed.
//
//   make_packing --count N [--seed S] [--fraction F] [--margin M] PARTICLES ORIENTATIONS
//   make_packing --lattice K PARTICLES ORIENTATIONS
//
// Random packing: N spheres with radii uniform in [0.8, 1.2] r0, r0 chosen so
// that the spheres fill the fraction F of the unit cube (default 0.3), placed
// in the unit cube without overlap where a few hundred tries find room (a
// cell grid keeps this fast for 10^6 spheres). A fraction M of them
// (default 0) lies in the margin instead: inside [-0.5, 1.5)^3 but outside
// the unit cube (never on the coordinate 1.5, which the tessellation does not
// store). Orientations are random directions of random length (0.1 to 10),
// so the tools' normalisation is exercised.
//
// Lattice: a simple cubic K x K x K lattice filling the unit cube, equal
// radii, each orientation along one of the six axis directions with lengths
// 1 to 3: cut planes then pass through many cell vertices at once.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct sphere {
    double x, y, z, r;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: make_packing --count N [--seed S] [--fraction F] [--margin M] PARTICLES ORIENTATIONS\n"
                 "       make_packing --lattice K PARTICLES ORIENTATIONS\n");
    std::exit(2);
}

// Uniform double in [0, 1) from 53 random bits: the same on every platform.
double unit(std::mt19937_64& gen) { return static_cast<double>(gen() >> 11) * 0x1.0p-53; }

// Cell grid over the unit cube for overlap tests between spheres of radius <= rmax.
struct grid {
    int m;
    double h;
    std::vector<std::vector<int>> cells;
    explicit grid(double rmax) : m(std::max(1, static_cast<int>(1.0 / (2 * rmax)))), h(1.0 / m), cells(m * m * m) {}
    int index(double v) const { return std::min(m - 1, std::max(0, static_cast<int>(v / h))); }
    bool fits(const sphere& s, const std::vector<sphere>& placed) const {
        const int i = index(s.x), j = index(s.y), k = index(s.z);
        for (int a = std::max(0, i - 1); a <= std::min(m - 1, i + 1); ++a)
            for (int b = std::max(0, j - 1); b <= std::min(m - 1, j + 1); ++b)
                for (int c = std::max(0, k - 1); c <= std::min(m - 1, k + 1); ++c)
                    for (int q : cells[(a * m + b) * m + c]) {
                        const sphere& o = placed[q];
                        const double dx = s.x - o.x, dy = s.y - o.y, dz = s.z - o.z, rs = s.r + o.r;
                        if (dx * dx + dy * dy + dz * dz < rs * rs) return false;
                    }
        return true;
    }
    void add(const sphere& s, int q) { cells[(index(s.x) * m + index(s.y)) * m + index(s.z)].push_back(q); }
};

// A point of [-0.5, 1.5)^3 outside the unit cube.
sphere margin_centre(std::mt19937_64& gen, double r) {
    for (;;) {
        sphere s{2 * unit(gen) - 0.5, 2 * unit(gen) - 0.5, 2 * unit(gen) - 0.5, r};
        const bool inside = s.x >= 0 && s.x <= 1 && s.y >= 0 && s.y <= 1 && s.z >= 0 && s.z <= 1;
        if (!inside) return s;
    }
}

bool write_files(const std::vector<sphere>& spheres, const std::vector<std::vector<double>>& directions,
                 const char* particle_path, const char* orientation_path) {
    FILE* p = std::fopen(particle_path, "w");
    FILE* o = std::fopen(orientation_path, "w");
    if (!p || !o) {
        std::perror("make_packing");
        return false;
    }
    for (std::size_t i = 0; i < spheres.size(); ++i) {
        const sphere& s = spheres[i];
        std::fprintf(p, "%zu %.12g %.12g %.12g %.12g\n", i + 1, s.x, s.y, s.z, s.r);
        std::fprintf(o, "%zu %.12g %.12g %.12g\n", i + 1, directions[i][0], directions[i][1], directions[i][2]);
    }
    const bool ok = std::fclose(p) == 0 && std::fclose(o) == 0;
    if (!ok) std::perror("make_packing");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    long count = -1, lattice = -1;
    unsigned long long seed = 1;
    double fraction = 0.3, margin = 0.0;
    std::vector<const char*> paths;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool has_value = a + 1 < argc;
        if (arg == "--count" && has_value) count = std::atol(argv[++a]);
        else if (arg == "--lattice" && has_value) lattice = std::atol(argv[++a]);
        else if (arg == "--seed" && has_value) seed = std::strtoull(argv[++a], nullptr, 10);
        else if (arg == "--fraction" && has_value) fraction = std::atof(argv[++a]);
        else if (arg == "--margin" && has_value) margin = std::atof(argv[++a]);
        else if (arg.rfind("--", 0) == 0) usage();
        else paths.push_back(argv[a]);
    }
    if (paths.size() != 2 || (count < 0) == (lattice < 0) || fraction <= 0 || margin < 0 || margin > 1) usage();

    std::mt19937_64 gen(seed);
    std::vector<sphere> spheres;
    std::vector<std::vector<double>> directions;
    if (lattice > 0) {
        const double h = 1.0 / lattice;
        for (long i = 0; i < lattice; ++i)
            for (long j = 0; j < lattice; ++j)
                for (long k = 0; k < lattice; ++k) {
                    spheres.push_back({(i + 0.5) * h, (j + 0.5) * h, (k + 0.5) * h, 0.4 * h});
                    std::vector<double> d(3, 0.0);
                    d[gen() % 3] = (gen() % 2 ? 1.0 : -1.0) * static_cast<double>(1 + gen() % 3);
                    directions.push_back(d);
                }
    } else {
        const double pi = std::acos(-1.0);
        const double r0 = count > 0 ? std::cbrt(fraction * 3.0 / (4.0 * pi * count)) : 0.01;
        grid cells(1.2 * r0);
        for (long i = 0; i < count; ++i) {
            const double r = r0 * (0.8 + 0.4 * unit(gen));
            sphere s{};
            if (unit(gen) < margin) {
                s = margin_centre(gen, r);
            } else {
                for (int attempt = 0; attempt < 300; ++attempt) {
                    s = {unit(gen), unit(gen), unit(gen), r};
                    if (cells.fits(s, spheres)) break;  // else the last try stands, overlapping
                }
                cells.add(s, static_cast<int>(spheres.size()));
            }
            spheres.push_back(s);
            std::normal_distribution<double> component(0.0, 1.0);
            const double a = component(gen), b = component(gen), c = component(gen);
            const double len = std::sqrt(a * a + b * b + c * c), scale = (0.1 + 9.9 * unit(gen)) / len;
            directions.push_back({a * scale, b * scale, c * scale});
        }
    }
    return write_files(spheres, directions, paths[0], paths[1]) ? 0 : 1;
}
