#ifndef FERET_TESTS_SUPPORT_HH
#define FERET_TESTS_SUPPORT_HH

// Helpers shared by the tests: scratch directories, fixture files, running
// the built programs, generated packings.

#include <memory>
#include <string>
#include <vector>

#include "voro++.hh"

namespace test_support {

/** A fresh directory under the system's temporary directory, removed with everything in it at scope exit. */
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }
    /** Writes `text` to path()/name and returns the full path. */
    std::string write(const std::string& name, const std::string& text) const;
    /** Contents of path()/name; fails the test if it cannot be read. */
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    /** Names of the entries in path()/name, sorted. */
    std::vector<std::string> list(const std::string& name) const;

private:
    std::string path_;
};

/**
 * While alive, limits the size of files this process and its children write
 * (RLIMIT_FSIZE) and ignores SIGXFSZ, so that writes past it fail with EFBIG.
 */
class file_size_limit {
public:
    explicit file_size_limit(long bytes);
    ~file_size_limit();
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    unsigned long long old_soft_;
    void (*old_handler_)(int);
};

/** What a finished child process left behind. */
struct run_result {
    int status = -1;  ///< exit status, or -1 if it did not exit normally
    std::string out;
    std::string err;
};

/** Runs `program` with `args` in working directory `cwd`, standard input empty. */
run_result run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);

/** A working directory for one run of a program, with its own data/ unless asked not to. */
struct workdir {
    scratch_dir dir;
    explicit workdir(bool with_data = true);
    /** Writes p.txt and o.txt and runs `program p.txt o.txt` here. */
    run_result run_tool(const std::string& program, const std::string& particles, const std::string& orientations);
};

/**
 * Runs `program` in a working directory whose data/ holds earlier versions of
 * the result files `results` and expects the run to fail with exit status 1,
 * nothing on standard output, exactly `err` on standard error, and every
 * earlier result left as it was, with nothing else in data/.
 */
void expect_failure_keeps_results(const std::string& program, const std::vector<std::string>& results,
                                  const std::string& particles, const std::string& orientations,
                                  const std::string& err);

/** Expects the usage message and nothing else for 0, 1 and 3 arguments. */
void expect_usage_only(const std::string& program);

/** One sphere of a packing. */
struct sphere {
    double x, y, z, r;
};

/**
 * n spheres with centres uniform in [lo, hi)^3 and radii uniform in
 * [0.5, 1.5) * r0, from a fixed seed. Overlaps are allowed.
 */
std::vector<sphere> random_spheres(int n, unsigned seed, double lo = 0.0, double hi = 1.0, double r0 = 0.02);

/** Particle file text: "k x y z r" for record k, full precision. */
std::string particle_text(const std::vector<sphere>& spheres);

/** Orientation file text for the given vectors, records numbered from 1. */
std::string orientation_text(const std::vector<std::vector<double>>& vectors);

/** n random vectors of random length, from a fixed seed. */
std::vector<std::vector<double>> random_vectors(int n, unsigned seed);

/** The containers of the opening, built from a particle file as both programs build them. */
struct tessellation {
    std::unique_ptr<voro::pre_container_poly> staging;
    std::unique_ptr<voro::container_poly> con;
};
tessellation build_tessellation(const std::string& particle_path);

/** The six unit-cube walls of feret_clip, added to a container that must not outlive them. */
struct unit_cube_walls {
    voro::wall_plane x1{1, 0, 0, 1, -99}, y1{0, 1, 0, 1, -99}, z1{0, 0, 1, 1, -99};
    voro::wall_plane x0{-1, 0, 0, 0, -99}, y0{0, -1, 0, 0, -99}, z0{0, 0, -1, 0, -99};
    void add_to(voro::container_poly& con);
};

/** Volume of every stored particle's cell, indexed by ID - 1 (0 for empty cells). */
std::vector<double> cell_volumes(voro::container_poly& con, std::size_t size);

/** Splits a text into lines (without their "\n"). */
std::vector<std::string> lines(const std::string& text);

/** Splits a line at single spaces. */
std::vector<std::string> fields(const std::string& line);

}  // namespace test_support

#endif
