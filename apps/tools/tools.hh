#ifndef FERET_TOOLS_HH
#define FERET_TOOLS_HH

// The two tools as library calls, so that the programs and their plain
// versions (benchmarks) are one call each, and what the front ends share:
// the command line, failure reports, guarded runs.
//
// feret_clip PARTICLES ORIENTATIONS: cells cut to the unit cube; prints the
//   census line "n en"; writes ./data/feret_small, one extent row per record
//   of the particle file.
// feret_profile PARTICLES ORIENTATIONS: cells bounded by the box only; writes
//   ./data/volume_function (profile rows) and ./data/feret (extent rows), one
//   row per particle held.

#include <functional>
#include <stdexcept>
#include <string>

#include <vector>

#include "feret/census.hh"
#include "feret/point.hh"
#include "feret/profile.hh"
#include "feret/tessellation.hh"

namespace feret {

/**
 * True when argc holds the program name and exactly two paths. Otherwise
 * writes "Usage: <argv[0]> <conname_path> <nname_path>\n" to standard error
 * and returns false; nothing else is touched.
 */
bool command_line_ok(int argc, char** argv);

/** Fixed notation, show-point and precision 6 on standard output only. */
void set_up_standard_output();

/**
 * Whole-table passes a tool's plain version runs instead of its own windowed
 * kernel (the reference passes, for the benchmarks and the identity tests):
 * every table filled in full, then written.
 */
struct whole_table_passes {
    census (*extents)(tessellation& t, const std::vector<point>& orientations, std::vector<double>& lower,
                      std::vector<double>& upper);
    profile_summary (*profiles)(tessellation& t, const std::vector<point>& orientations, std::vector<double>& lower,
                                std::vector<double>& upper, std::vector<double>& profile, int slices);
};

/** feret_clip: argc/argv as main receives them; returns the exit status. With `plain`, its extent pass computes. */
int clip_tool(int argc, char** argv, const whole_table_passes* plain = nullptr);

/** feret_profile: argc/argv as main receives them; returns the exit status. With `plain`, its profile pass computes. */
int profile_tool(int argc, char** argv, const whole_table_passes* plain = nullptr);

}  // namespace feret

#endif
