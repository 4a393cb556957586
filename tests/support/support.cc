/*
 * Gives the tests a place to work, programs to run, inputs to feed them and checks on what they
 * leave. A workdir owns a scratch directory; its run_tool writes the two input files and hands
 * over to run, which forks a child, captures its output in unnamed files and returns them with the
 * exit status. Checks on failing runs need write_earlier_results called before the run, since they
 * look for those texts afterwards. The generators draw from fixed seeds, so inputs repeat. The
 * remaining helpers build, split and compress texts, take tables apart and report where two texts
 * first differ.
 */
#include "support.hh"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <zlib.h>

#include "apps/tools/tables.hh"
#include "feret/tessellation.hh"

namespace fs = std::filesystem;

namespace test_support {

scratch_dir::scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "feret-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern holds the real
    // name afterwards. If it fails, the destructor does not run, and there is nothing to remove.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    fs::remove_all(path_, ec);
}

std::string scratch_dir::write(const std::string& name, const std::string& text) const {
    const std::string full = path_ + "/" + name;
    std::ofstream out(full, std::ios::binary);
    out << text;
    return full;
}

std::string scratch_dir::read(const std::string& name) const { return read_file(path_ + "/" + name); }

bool scratch_dir::exists(const std::string& name) const { return fs::exists(path_ + "/" + name); }

std::vector<std::string> scratch_dir::list(const std::string& name) const {
    std::vector<std::string> names;
    // Directory order is unspecified, so the names are sorted before tests compare them.
    for (const auto& entry : fs::directory_iterator(path_ + "/" + name)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

file_size_limit::file_size_limit(long bytes) {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    old_soft_ = limit.rlim_cur;
    // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
    // process could not raise it again in the destructor.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
    // By default SIGXFSZ kills the process. An ignored signal stays ignored across fork and exec,
    // so the programs under test see the failed write as well.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
}

file_size_limit::~file_size_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(old_soft_);
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, old_handler_);
}

namespace {

std::string slurp_fd(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read may return less than asked for, so the loop runs until end of file. An
        // interrupted read is retried; another error ends the loop with the text read so far.
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR) break;
    }
    return text;
}

}  // namespace

namespace {

// Runs `child` in a forked process with standard output and error going to
// files (so that a chatty child cannot block on a full pipe while we wait)
// and standard input empty or a pipe carrying `input`.
run_result run_child(const std::string& cwd, const std::string* input, const std::function<int()>& child) {
    char out_name[] = "/tmp/feret-out-XXXXXX";
    char err_name[] = "/tmp/feret-err-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    // The names go at once, but the files live until their last descriptor is closed, so nothing
    // stays in /tmp even if the test dies.
    unlink(out_name);
    unlink(err_name);
    int in_pipe[2] = {-1, -1};
    if (input && pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    // Text still in stdio buffers would be copied by fork and could then be written twice, once by
    // the child and once by the parent.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (input) {
            dup2(in_pipe[0], 0);
            close(in_pipe[0]);
            // The child must drop its own copy of the write end, or its standard input would never
            // reach end of file.
            close(in_pipe[1]);
        } else {
            const int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
        }
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (chdir(cwd.c_str()) != 0) _exit(125);
        // _exit skips exit handlers and static destructors, which belong to the test program. It
        // does not flush buffers either, so a child function that prints has to flush them itself.
        _exit(child());
    }
    if (input) {
        // With the parent's read end closed, a write fails once the child has gone, instead of
        // filling the pipe and blocking.
        close(in_pipe[0]);
        // A child that stops reading must not take the test down by SIGPIPE.
        void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
        std::size_t sent = 0;
        while (sent < input->size()) {
            const ssize_t n = write(in_pipe[1], input->data() + sent, input->size() - sent);
            if (n <= 0) break;  // the child stopped reading
            sent += static_cast<std::size_t>(n);
        }
        // Closing the write end gives the child its end of file. This must come before waitpid, or
        // a child that reads to the end and the waiting parent would block each other.
        close(in_pipe[1]);
        std::signal(SIGPIPE, previous);
    }
    run_result result;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    // Parent and child share the file offset, which stands at the end of what the child wrote;
    // without the rewind nothing would be read.
    lseek(out_fd, 0, SEEK_SET);
    lseek(err_fd, 0, SEEK_SET);
    result.out = slurp_fd(out_fd);
    result.err = slurp_fd(err_fd);
    close(out_fd);
    close(err_fd);
    return result;
}

// The pointers borrow from name and args, so both must outlive the vector. For two arguments it
// has four entries: the name, the two arguments and the null pointer that execv needs.
std::vector<char*> argv_of(const std::string& name, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

run_result run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
               const std::string* input) {
    return run_child(cwd, input, [&] {
        std::vector<char*> argv = argv_of(program, args);
        // execv does not search PATH, and the child has already changed to cwd, so a relative
        // program path is looked up from there. It returns only on failure, which gives status
        // 126; a failed chdir gives 125.
        execv(program.c_str(), argv.data());
        return 126;
    });
}

// The tool runs in a forked copy of the test program without an exec, so changes it makes to
// global state vanish with the child. Both flushes are needed because the child leaves through
// _exit.
run_result run_in_process(tool_function tool, const std::string& name, const std::vector<std::string>& args,
                          const std::string& cwd) {
    return run_child(cwd, nullptr, [&] {
        std::vector<char*> argv = argv_of(name, args);
        const int status = tool(static_cast<int>(args.size()) + 1, argv.data());
        std::cout.flush();
        std::fflush(nullptr);
        return status;
    });
}

workdir::workdir(bool with_data) {
    if (with_data) fs::create_directory(dir.path() + "/data");
}

run_result workdir::run_tool(const std::string& program, const std::string& particles,
                             const std::string& orientations) {
    dir.write("p.txt", particles);
    dir.write("o.txt", orientations);
    // The names are passed relative to the working directory, so messages show plain p.txt and
    // o.txt. A second call overwrites both inputs but leaves data/ as it is.
    return run(program, {"p.txt", "o.txt"}, dir.path());
}

std::vector<std::string> results_of(const std::string& program) {
    // The name is looked for anywhere in the path, directories included.
    if (program.find("feret_clip") != std::string::npos) return {"feret_small"};
    return {"feret", "volume_function"};
}

void write_earlier_results(const workdir& w, const std::vector<std::string>& results) {
    // Each text carries its file's name, so results that were swapped would show up too.
    for (const std::string& name : results) w.dir.write("data/" + name, "earlier " + name + "\n");
}

void expect_earlier_results_only(const workdir& w, const std::vector<std::string>& results) {
    for (const std::string& name : results) EXPECT_SAME_TEXT("earlier " + name + "\n", w.dir.read("data/" + name)) << name;
    // list returns sorted names, so the expected ones are sorted in a copy. An exact match also
    // rules out extra files in data/.
    std::vector<std::string> sorted = results;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(w.dir.list("data"), sorted);
}

void expect_failure_keeps_results(workdir& w, const run_result& result, const std::vector<std::string>& results,
                                  const std::string& err) {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.first_error_line(), err);
    expect_earlier_results_only(w, results);
}

void expect_usage_only(const std::string& program) {
    workdir w;
    // The named files are never created: the argument count has to be rejected before anything is
    // opened. The usage text repeats the program path because run passes it as argv[0].
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"p.txt"}, {"p.txt", "o.txt", "x"}}) {
        SCOPED_TRACE(args.size());
        const run_result r = run(program, args, w.dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Usage: " + program + " <conname_path> <nname_path>\n");
    }
    EXPECT_TRUE(w.dir.list("data").empty());
}

std::vector<sphere> random_spheres(int n, unsigned seed, double lo, double hi, double r0) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> pos(lo, hi);
    std::uniform_real_distribution<double> rad(0.5 * r0, 1.5 * r0);
    std::vector<sphere> spheres;
    for (int i = 0; i < n; ++i) {
        // Positions and radius come from one generator, so the order of the draws is part of the
        // fixture: changing it changes the packing for a given seed. A smaller n with the same
        // seed gives the first spheres of the larger packing.
        const double x = pos(gen), y = pos(gen), z = pos(gen);
        spheres.push_back({x, y, z, rad(gen)});
    }
    return spheres;
}

std::string particle_text(const std::vector<sphere>& spheres) {
    std::ostringstream text;
    // 17 significant digits bring a double back exactly when it is read again; 0.1 is written as
    // 0.10000000000000001.
    text << std::setprecision(17);
    for (std::size_t k = 0; k < spheres.size(); ++k) {
        const sphere& s = spheres[k];
        text << k + 1 << ' ' << s.x << ' ' << s.y << ' ' << s.z << ' ' << s.r << '\n';
    }
    return text.str();
}

std::string orientation_text(const std::vector<std::vector<double>>& vectors) {
    std::ostringstream text;
    text << std::setprecision(17);
    for (std::size_t k = 0; k < vectors.size(); ++k)
        text << k + 1 << ' ' << vectors[k][0] << ' ' << vectors[k][1] << ' ' << vectors[k][2] << '\n';
    return text.str();
}

std::vector<std::vector<double>> random_vectors(int n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> component(0.0, 1.0);
    std::uniform_real_distribution<double> length(0.1, 10.0);
    std::vector<std::vector<double>> vectors;
    for (int i = 0; i < n; ++i) {
        // Three normal components have no preferred direction. The factor s scales them and is not
        // itself the vector's length.
        const double a = component(gen), b = component(gen), c = component(gen), s = length(gen);
        vectors.push_back({a * s, b * s, c * s});
    }
    return vectors;
}

feret::tessellation open_packing(const std::string& particle_path, bool unit_cube_walls) {
    feret::particle_file_reader reader;
    feret::tessellation t = feret::tessellation::from_file(particle_path, feret::tools_box(), reader);
    if (unit_cube_walls) t.clip(feret::unit_cube());
    return t;
}

std::vector<double> cell_volumes(feret::tessellation& t, std::size_t size) {
    // Rows whose cell cannot be computed keep this 0. A row at or past size makes at() throw
    // instead of writing outside the vector.
    std::vector<double> volumes(size, 0.0);
    voro::voronoicell c;
    t.for_each_block(
        [&](const feret::block_view& block, int) {
            for (int s = 0; s < block.size(); ++s)
                if (block.compute_cell(c, s)) volumes.at(block.row(s)) = c.volume();
        },
        nullptr);
    return volumes;
}

namespace {

// Deflates `text` into a gzip member, ending with `flush` (Z_FINISH, or Z_FULL_FLUSH to leave it open).
std::string deflated(const std::string& text, int flush) {
    z_stream s{};
    // 15 asks for the largest window, and adding 16 makes zlib write a gzip header and trailer
    // instead of its own.
    if (deflateInit2(&s, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The output has to fit in one deflate call, so the buffer starts at zlib's bound with some
    // room to spare and is cut to the used size below.
    std::string out(deflateBound(&s, static_cast<uLong>(text.size())) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&s, flush);
    out.resize(out.size() - s.avail_out);
    deflateEnd(&s);
    // A finished stream reports Z_STREAM_END, a flushed one Z_OK. The state is released before
    // this check, so the throw leaks nothing.
    if (r != (flush == Z_FINISH ? Z_STREAM_END : Z_OK) || s.avail_in != 0) throw std::runtime_error("deflate failed");
    return out;
}

}  // namespace

// Deals out the atom rows of every snapshot in consecutive runs and repeats the header lines in
// each piece, so each piece is a dump of its own. The text must be well formed: the search for the
// "ITEM: ATOMS" line has no bound.
std::vector<std::string> split_dump(const std::string& text, std::size_t pieces) {
    const std::vector<std::string> all = lines(text);
    std::vector<std::string> out(pieces);
    for (std::size_t k = 0; k < all.size();) {
        if (all[k].rfind("ITEM: NUMBER OF ATOMS", 0) != 0) {
            for (std::string& piece : out) piece += all[k] + "\n";
            ++k;
            continue;
        }
        const std::size_t atoms = std::stoul(all[k + 1]);
        std::size_t header_end = k + 2;
        while (all[header_end].rfind("ITEM: ATOMS", 0) != 0) ++header_end;
        for (std::size_t p = 0; p < pieces; ++p) {
            // The runs meet without gap or overlap: 10 atoms in 3 pieces give rows 0 to 2, 3 to 5
            // and 6 to 9. With fewer atoms than pieces some runs are empty, and those pieces get a
            // count of 0.
            const std::size_t first = p * atoms / pieces, last = (p + 1) * atoms / pieces;
            std::string& piece = out[p];
            piece += all[k] + "\n" + std::to_string(last - first) + "\n";
            for (std::size_t h = k + 2; h <= header_end; ++h) piece += all[h] + "\n";
            for (std::size_t r = first; r < last; ++r) piece += all[header_end + 1 + r] + "\n";
        }
        // Continues after the last atom row, at the next snapshot if there is one.
        k = header_end + 1 + atoms;
    }
    return out;
}

std::string dump_text::str() const {
    const std::string& nl = line_break;
    // A negative atoms means the real number of rows. Another value is written as it stands, so a
    // test can state a count that disagrees with the rows.
    std::string text = "ITEM: TIMESTEP" + nl + std::to_string(timestep) + nl + "ITEM: NUMBER OF ATOMS" + nl +
                       std::to_string(atoms < 0 ? static_cast<long long>(rows.size()) : atoms) + nl +
                       "ITEM: BOX BOUNDS " + flags + nl;
    for (const std::string& b : bounds) text += b + nl;
    text += "ITEM: ATOMS " + columns + nl;
    for (const std::string& r : rows) text += r + nl;
    // Removes the whole line break, which may be longer than one character.
    if (!final_break) text.resize(text.size() - nl.size());
    return text;
}

std::string gzip(const std::string& text) { return deflated(text, Z_FINISH); }

std::string gunzip(const std::string& data) {
    std::string text;
    z_stream z{};
    // Adding 32 lets zlib detect a gzip or zlib header by itself.
    EXPECT_EQ(inflateInit2(&z, 15 + 32), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    // Input may be used up while inflate still holds output, so Z_OK alone keeps the loop going.
    // If the data is cut short, the next call makes no progress and returns Z_BUF_ERROR, which
    // ends the loop and fails the check below.
    while (z.avail_in > 0 || status == Z_OK) {
        char chunk[1 << 14];
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        text.append(chunk, sizeof chunk - z.avail_out);
        if (status == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            inflateReset(&z);  // the next member
            status = Z_OK;
        } else if (status != Z_OK) {
            break;
        }
    }
    EXPECT_EQ(status, Z_STREAM_END) << "the gzip data is cut short or corrupt";
    inflateEnd(&z);
    return text;
}

std::string gzip_broken_after(const std::string& text) {
    // After a full flush the next block starts on a byte: 0xff is a last
    // block of type 3, which does not exist.
    return deflated(text, Z_FULL_FLUSH) + "\xff\x12\x34\x56\x78\x9a";
}

// A final line break does not start another line: "a\nb\n" and "a\nb" both give two lines, and an
// empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(text.substr(start));
            break;
        }
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::vector<std::string> fields(const std::string& line, char separator) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(separator, start);
        // At the last field end is npos; the length is then larger than what is left, and substr
        // stops at the end of the line. A trailing separator thus yields a final empty field: "1 2
        // " gives "1", "2" and "".
        result.push_back(line.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return result;
}

std::vector<std::vector<std::string>> table(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines(text)) rows.push_back(fields(line, '\t'));
    return rows;
}

std::vector<feret::point> unit_vectors(const std::vector<std::vector<double>>& vectors, double sign) {
    std::vector<feret::point> result;
    for (const auto& v : vectors) {
        // The brackets fix the order of the sum, so the rounding repeats bit for bit. A zero
        // vector would give NaN components.
        const double len = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
        result.push_back({sign * (v[0] / len), sign * (v[1] / len), sign * (v[2] / len)});
    }
    return result;
}

std::string linear_profile_line() {
    std::ostringstream line;
    for (int k = 0; k <= 100; ++k) line << k * 8 / 100.0 << ' ';
    line << '\n';
    return line.str();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Records a failure without stopping the test; the caller then gets an empty string.
    EXPECT_TRUE(in.is_open()) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_gzip(const std::string& path, const std::string& text) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr) << "cannot write " << path;
    ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    // gzclose writes out what is still buffered, so an error can first appear here.
    ASSERT_EQ(gzclose(gz), Z_OK);
}

namespace {

// Where a text's lines begin and how many there are; a last line without a
// line break counts as a line.
std::size_t line_count(const std::string& text) {
    const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return breaks + (!text.empty() && text.back() != '\n');
}

// The part of the line starting at `start` that holds byte `at`, at most
// `width` bytes around it, quoted, with unprintable bytes escaped and "..."
// where the line was cut. The line's break, if any, shows as \n.
std::string excerpt(const std::string& text, std::size_t start, std::size_t at, std::size_t width = 120) {
    std::size_t end = text.find('\n', start);
    const bool has_break = end != std::string::npos;
    if (!has_break) end = text.size();
    std::size_t from = start;
    // A byte more than width / 2 into the line gets a window centred on it: with width 120 and
    // byte 200 of a line starting at 0, bytes 140 to 259 are shown, or fewer if the line ends
    // sooner.
    if (at > start + width / 2) from = at - width / 2;
    const std::size_t to = std::min(end, from + width);
    std::ostringstream out;
    out << (from > start ? "..." : "") << '"';
    for (std::size_t i = from; i < to; ++i) {
        // As a plain char, a byte from 0x80 up could be negative and would print as a long hex
        // number.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"') out << '\\' << c;
        else if (c == '\t') out << "\\t";
        else if (c == '\r') out << "\\r";
        else if (c < 0x20 || c >= 0x7f) out << "\\x" << std::hex << std::setw(2) << std::setfill('0') << int(c) << std::dec;
        else out << c;
    }
    if (to == end && has_break) out << "\\n";
    out << '"' << (to < end ? "..." : "");
    return out.str();
}

}  // namespace

::testing::AssertionResult same_text(const char* expected_expr, const char* actual_expr, const std::string& expected,
                                     const std::string& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    // The search stops at the shorter length, so it cannot run past the end of actual.
    const auto mismatch = std::mismatch(expected.begin(), expected.begin() + std::min(expected.size(), actual.size()),
                                        actual.begin());
    const auto at = static_cast<std::size_t>(mismatch.first - expected.begin());
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(expected.begin(), expected.begin() + at, '\n'));
    const std::size_t start = at == 0 ? 0 : expected.rfind('\n', at - 1) + 1;  // npos + 1 == 0
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "the texts differ; expected: " << expected_expr << " (" << expected.size() << " bytes, "
            << line_count(expected) << " lines), actual: " << actual_expr << " (" << actual.size() << " bytes, "
            << line_count(actual) << " lines)\n";
    // No byte differed within the shorter text, so one text is the beginning of the other. The
    // line start found in expected holds for both, since they agree up to at.
    if (at == std::min(expected.size(), actual.size())) {
        const bool actual_shorter = actual.size() < expected.size();
        const std::string& longer = actual_shorter ? expected : actual;
        failure << (actual_shorter ? "actual" : "expected") << " is shorter: it is the other's first " << at
                << " bytes, ";
        if (at == start) failure << "ending after line " << line - 1 << "\n";
        else failure << "ending in line " << line << " at column " << at - start + 1 << "\n";
        failure << (actual_shorter ? "expected" : "actual") << " goes on in line " << line << ": "
                << excerpt(longer, start, at);
        return failure;
    }
    failure << "first difference in line " << line << ", column " << at - start + 1 << "\n"
            << "  expected: " << excerpt(expected, start, at) << "\n"
            << "  actual:   " << excerpt(actual, start, at);
    return failure;
}

double number(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Requires strtod to use the whole text, so "1.5x" fails.
    EXPECT_EQ(*end, '\0') << text;
    return v;
}

// Unlike ==, this tells 0.0 from -0.0 and accepts a NaN with the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace test_support
