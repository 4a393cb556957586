#ifndef FERET_TESTS_SUPPORT_HH
#define FERET_TESTS_SUPPORT_HH

// Helpers shared by the tests: scratch directories, fixture files, running
// the built programs, generated packings, comparing large texts.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feret/point.hh"
#include "feret/tessellation.hh"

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
    int signal = 0;   ///< the signal that ended it, or 0
    std::string out;
    std::string err;
    /** The first line of standard error, without its line break. */
    std::string first_error_line() const { return err.substr(0, err.find('\n')); }
};

/**
 * Runs `program` with `args` in working directory `cwd`. Standard input is
 * empty, or a pipe that carries `input` when it is given.
 */
run_result run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
               const std::string* input = nullptr);

/** A program's main as a library function: tool(argc, argv) returns the exit status. */
using tool_function = int (*)(int, char**);

/** Runs tool(argv) in a child process as the program `name` would run, as run() runs programs. */
run_result run_in_process(tool_function tool, const std::string& name, const std::vector<std::string>& args,
                          const std::string& cwd);

/** A working directory for one run of a program, with its own data/ unless asked not to. */
struct workdir {
    scratch_dir dir;
    explicit workdir(bool with_data = true);
    /** Writes p.txt and o.txt and runs `program p.txt o.txt` here. */
    run_result run_tool(const std::string& program, const std::string& particles, const std::string& orientations);
};

/** The result files a tool writes under data/, sorted by name. */
std::vector<std::string> results_of(const std::string& program);

/**
 * Expects a run to fail with exit status 1, nothing on standard output,
 * `err` as the first line of standard error, and every earlier result in
 * data/ ("earlier <name>\n" for each of `results`, written before the run)
 * left as it was, with nothing else in data/.
 */
void expect_failure_keeps_results(workdir& w, const run_result& result, const std::vector<std::string>& results,
                                  const std::string& err);

/** Writes an earlier version "earlier <name>\n" of each result file into w's data/. */
void write_earlier_results(const workdir& w, const std::vector<std::string>& results);

/**
 * Expects w's data/ to hold exactly the result files `results` (sorted by
 * name), each as write_earlier_results left it.
 */
void expect_earlier_results_only(const workdir& w, const std::vector<std::string>& results);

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

/** The tessellation of a particle file over the tools' box, opened as both tools open it, cut to the unit cube if asked. */
feret::tessellation open_packing(const std::string& particle_path, bool unit_cube_walls = false);

/** Volume of every stored particle's cell, indexed by table row (0 for empty cells). */
std::vector<double> cell_volumes(feret::tessellation& t, std::size_t size);

/** Each vector divided by its length (summed as the tools sum it), times `sign`. */
std::vector<feret::point> unit_vectors(const std::vector<std::vector<double>>& vectors, double sign = 1.0);

/** The profile row of a cell of volume 8 that grows linearly: k * 0.08 for k = 0..100, as the tools print it. */
std::string linear_profile_line();

/** `text` as one gzip member. */
std::string gzip(const std::string& text);

/** The text of gzip data (every member in turn); fails the test if it is not whole, valid gzip. */
std::string gunzip(const std::string& data);

/**
 * A gzip stream that decompresses to `text` and then fails: the deflate
 * block after it has the reserved type, which zlib calls an "invalid block
 * type". Whatever follows `text` is never read.
 */
std::string gzip_broken_after(const std::string& text);

/**
 * A dump's text as the per-processor files an engine writes for it: every
 * frame in each of `pieces` texts, with the same header and NUMBER OF ATOMS
 * its share, the atom lines dealt out in order (piece k gets the k-th of
 * `pieces` runs of nearly equal length, so a piece may have none).
 */
std::vector<std::string> split_dump(const std::string& text, std::size_t pieces);

/**
 * The text of one dump frame: the TIMESTEP, NUMBER OF ATOMS, BOX BOUNDS and
 * ATOMS items, then the atom lines as given. Fields are written verbatim,
 * so a test may put odd spacing into them; the members after `rows` give
 * the forms that readers must also take or must refuse.
 */
struct dump_text {
    long long timestep = 0;
    std::string flags = "ff ff ff";                          ///< after "ITEM: BOX BOUNDS "
    std::vector<std::string> bounds = {"0 1", "0 1", "0 1"};  ///< the lines of the x, y and z bounds
    std::string columns = "id x y z radius";                 ///< after "ITEM: ATOMS "
    std::vector<std::string> rows;                           ///< the atom lines, without their breaks
    long long atoms = -1;             ///< the count NUMBER OF ATOMS states; -1: as many as rows
    std::string line_break = "\n";    ///< ends every line ("\r\n" for CRLF)
    bool final_break = true;          ///< false: the frame's last line has no line break

    std::string str() const;
};

/** Splits a text into lines (without their "\n"). */
std::vector<std::string> lines(const std::string& text);

/** Splits a line at each `separator` (a single space unless given). */
std::vector<std::string> fields(const std::string& line, char separator = ' ');

/** A tab-separated table's lines split at tabs, the header line first. */
std::vector<std::vector<std::string>> table(const std::string& text);

/** The whole contents of the file at `path`; fails the test if it cannot be read. */
std::string read_file(const std::string& path);

/** Writes `text` to `path` gzip-compressed; fails the test if it cannot. */
void write_gzip(const std::string& path, const std::string& text);

/** The double a table's field reads as (strtod); fails the test unless the whole field is the number. */
double number(const std::string& text);

/** Whether two doubles are the same bits (-0 is not 0, a NaN equals only its own bits). */
bool same_bits(double a, double b);

/**
 * Predicate-formatter for EXPECT_SAME_TEXT: success when the texts are equal
 * byte for byte; otherwise a short message that names the first line at
 * which they differ (with its column), shows that line of both texts (long
 * lines cut to a window around the difference, unprintable bytes escaped)
 * and, when one text is a prefix of the other, says which is shorter and
 * what the longer goes on with. Never prints the whole texts.
 */
::testing::AssertionResult same_text(const char* expected_expr, const char* actual_expr, const std::string& expected,
                                     const std::string& actual);

}  // namespace test_support

/** Expects two (possibly very large) texts to be equal, reporting only where they first differ. */
#define EXPECT_SAME_TEXT(expected, actual) EXPECT_PRED_FORMAT2(::test_support::same_text, expected, actual)
#define ASSERT_SAME_TEXT(expected, actual) ASSERT_PRED_FORMAT2(::test_support::same_text, expected, actual)

#endif
