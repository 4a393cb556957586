// Fuzz target: whole runs of both tools on a few particles, the measuring
// kernel every program ships (measure_windows) against the plain passes, compared as the tools print them. The input is the
// particle file, a '#', then the orientation file. Inputs the tools would
// refuse (unreadable records, IDs out of order, too few or zero directions,
// particles the library cannot tell apart, volumes that do not tile the box)
// are skipped: both strategies refuse them alike.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/tools/tables.hh"
#include "core/format.hh"
#include "feret/census.hh"
#include "feret/error.hh"
#include "feret/extent.hh"
#include "feret/profile.hh"
#include "feret/tessellation.hh"
#include "reference/passes.hh"

namespace {

constexpr std::size_t most_particles = 600;

std::string extent_text(const std::vector<double>& lower, const std::vector<double>& upper) {
    std::string out;
    for (std::size_t i = 0; i < lower.size(); ++i) feret::append_extent_row(out, lower[i], upper[i]);
    return out;
}

std::string profile_text(const std::vector<double>& profile, std::size_t rows) {
    std::string out;
    for (std::size_t i = 0; i < rows; ++i) feret::append_profile_row(out, &profile[i * (feret::run_constants::N + 1)], feret::run_constants::N);
    return out;
}

// One tool's pass, the fast kernel or the reference pass, on a tessellation
// of its own; "" when the tool would refuse the input.
std::string run(const std::string& path, const std::vector<feret::point>& orientations, bool clip, bool reference,
                int workers) {
    feret::particle_file_reader reader;
    feret::tessellation t = feret::tessellation::from_file(path, feret::tools_box(), reader);
    if (clip) t.clip(feret::unit_cube());
    t.set_workers(workers);
    try {
        feret::check_separation(t);
        const std::size_t records = reader.summary().records;
        const std::size_t n = static_cast<std::size_t>(t.particles());
        if (!clip && n != records) return "";  // records left out: the profile tool refuses them
        const std::size_t rows = clip ? records : n;
        const int slices = clip ? 0 : feret::run_constants::N;
        const std::size_t width = static_cast<std::size_t>(feret::run_constants::N) + 1;
        std::vector<double> lower(rows), upper(rows), profile(clip ? 0 : n * width);
        feret::census c;
        if (!reference) {
            // A small window, so that several windows go by.
            c = feret::measure_windows(t, orientations, rows, slices, 7, [&](const feret::measured_window& w) {
                    for (std::size_t r = w.first; r < w.last; ++r) {
                        lower[r] = w.lower[r - w.first];
                        upper[r] = w.upper[r - w.first];
                        if (!clip) std::copy(w.profile + (r - w.first) * width, w.profile + (r - w.first + 1) * width,
                                             &profile[r * width]);
                    }
                }, nullptr).cells;
        } else if (clip) {
            c = feret::extent_pass(t, orientations, lower, upper);
        } else {
            c = feret::profile_pass(t, orientations, lower, upper, profile, feret::run_constants::N).cells;
        }
        feret::check_volume_sum(t, c.volume);
        if (clip) return std::to_string(t.particles()) + ' ' + std::to_string(c.empty) + '\n' + extent_text(lower, upper);
        return profile_text(profile, n) + extent_text(lower, upper);
    } catch (const feret::check_failure&) {
        return "";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('#');
    if (split == std::string::npos) return 0;
    const std::string particles = input.substr(0, split), directions = input.substr(split + 1);

    // Only what the tools accept reaches the library, which ends the process
    // on a file it cannot import.
    std::vector<feret::point> centres;
    feret::particle_file_reader check(&centres);
    check.feed(particles.data(), particles.size());
    check.finish();
    const feret::read_summary& p = check.summary();
    if (!p.reached_end || p.misnumbered != 0 || p.records == 0 || p.records > most_particles) return 0;

    char path[] = "/tmp/feret-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    const bool written = write(fd, particles.data(), particles.size()) == static_cast<ssize_t>(particles.size());
    close(fd);
    char opath[] = "/tmp/feret-fuzz-XXXXXX";
    const int ofd = mkstemp(opath);
    const bool owritten = write(ofd, directions.data(), directions.size()) == static_cast<ssize_t>(directions.size());
    close(ofd);
    std::vector<feret::point> orientations;
    const feret::read_summary o = feret::read_orientation_table(opath, orientations);
    unlink(opath);
    if (!written || !owritten) std::abort();
    bool usable = o.records >= p.records;
    for (std::size_t k : o.bad_length) usable = usable && k >= p.records;
    if (usable) {
        for (bool clip : {true, false}) {
            const std::string plain = run(path, orientations, clip, true, 1);
            for (int workers : {1, 3})
                if (run(path, orientations, clip, false, workers) != plain) {
                    std::fprintf(stderr, "fast and plain differ (%s, %d workers)\n", clip ? "clip" : "profile",
                                 workers);
                    std::abort();
                }
        }
    }
    unlink(path);
    return 0;
}
