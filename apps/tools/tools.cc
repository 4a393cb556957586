#include "apps/tools/tools.hh"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <new>
#include <vector>

#include "apps/tools/input_check.hh"
#include "apps/tools/tables.hh"
#include "core/format.hh"
#include "core/run.hh"
#include "feret/census.hh"
#include "feret/config.hh"
#include "feret/error.hh"
#include "feret/extent.hh"
#include "feret/profile.hh"
#include "feret/result_file.hh"
#include "feret/tessellation.hh"

namespace feret {

using run_constants::N;

bool command_line_ok(int argc, char** argv) {
    if (argc == 3) return true;
    std::cerr << "Usage: " << (argc > 0 && argv[0] ? argv[0] : "") << " <conname_path> <nname_path>\n";
    return false;
}

void set_up_standard_output() { std::cout << std::fixed << std::showpoint << std::setprecision(6); }

namespace {

// A zero-filled table of `count` entries; out_of_memory names it on failure.
template <class T>
std::vector<T> make_table(std::size_t count, const char* purpose) {
    try {
        return std::vector<T>(count, T{});
    } catch (const std::bad_alloc&) {
        throw out_of_memory(static_cast<double>(count) * sizeof(T), purpose);
    }
}

// Standard output must have taken everything before any result is committed.
void flush_standard_output() {
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int err = errno;
        throw std::runtime_error(std::string("cannot write standard output: ") +
                                 std::strerror(err != 0 ? err : EIO));
    }
}

bool regular_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What both tools open: the tessellation of the particle file over the
// tools' box, and the orientation table, with the input checks done.
struct tool_input {
    tessellation t;
    read_summary particles;
    std::vector<point> orientations;
};

tool_input open_inputs(const std::string& particle_path, const std::string& orientation_path,
                       const std::string& first_result, bool clip, bool ids_within_count, phase_clock& phases) {
    // Two regular files are read one after the other, each on every worker;
    // otherwise (a pipe, say, whose writer may fill the other file first)
    // the orientation table is read on another core while the particle file
    // is.
    struct table {
        std::vector<point> directions;
        read_summary summary;
    };
    background<table> orientations(
        [orientation_path] {
            table t;
            t.summary = read_orientation_table(orientation_path, t.directions);
            return t;
        },
        !(regular_file(particle_path) && regular_file(orientation_path)));
    particle_file_reader reader;
    tessellation t = [&] {
        listener_thread beside(reader);  // the table reader keeps pace on another core
        return tessellation::from_file(particle_path, tools_box(), beside);
    }();
    phases.mark("read, stage and fill the container");
    if (clip) t.clip(unit_cube());
    if (std::string fault = check_result_directory(first_result); !fault.empty()) throw std::runtime_error(fault);
    tool_input in{std::move(t), reader.summary(), {}};
    table& read = orientations.get();
    in.orientations = std::move(read.directions);
    phases.mark("wait for the orientations");
    check_input_tables(particle_path, in.particles, orientation_path, read.summary, in.t, ids_within_count);
    in.t.set_workers(worker_count(in.t.particles()));
    try {
        check_separation(in.t);
    } catch (const too_close& e) {
        throw check_failure(e.describe([&in](std::size_t row) { return static_cast<long long>(in.t.library_id(row)); }));
    }
    phases.mark("checks");
    return in;
}

// feret_clip's pass, streamed: the extent rows of table rows [0, rows) in
// row order ("0 0" for rows not held or with an empty cell), handed to
// `write` piece by piece while the cells are computed. Each window's rows are
// formatted on every worker, before their next cells of the window after.
census extent_rows(tessellation& t, const std::vector<point>& orientations, std::size_t rows, std::size_t window,
                   const std::function<void(const std::string&)>& write, const char* progress_label,
                   phase_clock& phases) {
    text_rounds rounds;
    return measure_windows(
               t, orientations, rows, 0, window,
               [&](const measured_window& w) {
                   const inside_phase writing(phases, "format and write");
                   write_rows(static_cast<long long>(w.first), static_cast<long long>(w.last),
                              chunk_workers(w.workers, w.on_workers),
                              [&](std::string& out, long long r) {
                                  const std::size_t i = static_cast<std::size_t>(r) - w.first;
                                  append_extent_row(out, w.lower[i], w.upper[i]);
                              },
                              write, &rounds);
               },
               progress_label)
        .cells;
}

// feret_profile's pass, streamed: the profile rows and the extent rows of
// table rows [0, rows) in row order, handed to their writers piece by piece
// while the cells are computed; rows not held or with an empty cell read as
// zeros.
profile_summary profile_rows(tessellation& t, const std::vector<point>& orientations, std::size_t rows, int slices,
                             std::size_t window, const std::function<void(const std::string&)>& write_profile,
                             const std::function<void(const std::string&)>& write_extents,
                             const char* progress_label, phase_clock& phases) {
    const std::size_t width = static_cast<std::size_t>(slices) + 1;
    text_rounds rounds;
    return measure_windows(
        t, orientations, rows, slices, window,
        [&](const measured_window& w) {
            const inside_phase writing(phases, "format and write");
            const auto first = static_cast<long long>(w.first), last = static_cast<long long>(w.last);
            const auto index = [&w](long long r) { return static_cast<std::size_t>(r) - w.first; };
            const chunk_workers on(w.workers, w.on_workers);
            write_rows(first, last, on,
                       [&](std::string& out, long long r) { append_profile_row(out, w.profile + index(r) * width, slices); },
                       write_profile, &rounds);
            write_rows(first, last, on,
                       [&](std::string& out, long long r) { append_extent_row(out, w.lower[index(r)], w.upper[index(r)]); },
                       write_extents, &rounds);
        },
        progress_label);
}


}  // namespace

int clip_tool(int argc, char** argv, const whole_table_passes* plain) {
    constexpr const char* program = "feret_clip";
    const std::string result_path = "./data/feret_small";
    if (!command_line_ok(argc, argv)) return 1;
    set_up_standard_output();
    install_cleanup_handlers();
    return run_guarded(program, [&] {
        phase_clock phases(program);
        tool_input in = open_inputs(argv[1], argv[2], result_path, true, false, phases);
        const std::size_t rows = in.particles.records;
        staged_file file(result_path);
        const auto write = [&file](const std::string& text) { file.write(text); };
        census cells;
        if (plain == nullptr) {
            // Rows are written while the cells are computed, one window at a time.
            cells = extent_rows(in.t, in.orientations, rows, rows_per_window(rows), write, program, phases);
        } else {
            std::vector<double> lower = make_table<double>(rows, "the lower extents");
            std::vector<double> upper = make_table<double>(rows, "the upper extents");
            cells = plain->extents(in.t, in.orientations, lower, upper);
            write_rows(0, static_cast<long long>(rows), 1,
                       [&](std::string& out, long long r) { append_extent_row(out, lower[r], upper[r]); }, write);
        }
        phases.mark("cells, format and write");
        check_volume_sum(in.t, cells.volume);
        std::cout << in.t.particles() << ' ' << cells.empty << '\n';
        flush_standard_output();
        if (std::string fault = commit_results({&file}); !fault.empty()) throw std::runtime_error(fault);
        phases.mark("commit");
        return 0;
    });
}

int profile_tool(int argc, char** argv, const whole_table_passes* plain) {
    constexpr const char* program = "feret_profile";
    const std::string profile_path = "./data/volume_function";
    const std::string extent_path = "./data/feret";
    if (!command_line_ok(argc, argv)) return 1;
    set_up_standard_output();
    install_cleanup_handlers();
    return run_guarded(program, [&] {
        phase_clock phases(program);
        tool_input in = open_inputs(argv[1], argv[2], profile_path, false, true, phases);
        // The profile's windows hold 101 values a row: the workers'
        // containers are made before them, not beside them (the peak at 10^6
        // on 14 threads 120 MB instead of 109).
        in.t.make_workers();
        phases.mark("the workers' containers");
        const std::size_t n = static_cast<std::size_t>(in.t.particles());
        staged_file profile_file(profile_path);
        staged_file extent_file(extent_path);
        const auto write_profile = [&profile_file](const std::string& text) { profile_file.write(text); };
        const auto write_extents = [&extent_file](const std::string& text) { extent_file.write(text); };
        profile_summary summary;
        if (plain == nullptr) {
            // Rows are written while the cells are computed, one window at a time.
            summary = profile_rows(in.t, in.orientations, n, N, rows_per_window(n), write_profile, write_extents, program,
                                   phases);
        } else {
            std::vector<double> lower = make_table<double>(n, "the lower extents");
            std::vector<double> upper = make_table<double>(n, "the upper extents");
            std::vector<double> profile = make_table<double>(n * (N + 1), "the profile table");
            summary = plain->profiles(in.t, in.orientations, lower, upper, profile, N);
            write_rows(0, static_cast<long long>(n), 1, [&](std::string& out, long long r) {
                append_profile_row(out, &profile[static_cast<std::size_t>(r) * (N + 1)], N);
            }, write_profile);
            write_rows(0, static_cast<long long>(n), 1,
                       [&](std::string& out, long long r) { append_extent_row(out, lower[r], upper[r]); },
                       write_extents);
        }
        phases.mark("cells, format and write");
        check_volume_sum(in.t, summary.cells.volume);
        flush_standard_output();
        // Both tables are complete before either replaces an earlier result.
        if (std::string fault = commit_results({&profile_file, &extent_file}); !fault.empty())
            throw std::runtime_error(fault);
        phases.mark("commit");
        return 0;
    });
}

}  // namespace feret
