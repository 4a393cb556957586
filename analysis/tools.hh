#ifndef FERET_ANALYSIS_TOOLS_HH
#define FERET_ANALYSIS_TOOLS_HH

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

#include "analysis/run.hh"

namespace feret {

/**
 * True when argc holds the program name and exactly two paths. Otherwise
 * writes "Usage: <argv[0]> <conname_path> <nname_path>\n" to standard error
 * and returns false; nothing else is touched.
 */
bool command_line_ok(int argc, char** argv);

/** Fixed notation, show-point and precision 6 on standard output only. */
void set_up_standard_output();

/** Writes "<program>: <message>\n" to standard error and returns exit status 1. */
int report_failure(const char* program, const std::string& message);

/** An allocation that failed, with its size and purpose: "out of memory allocating 808 MB for the profile table". */
class out_of_memory : public std::runtime_error {
public:
    out_of_memory(double bytes, const std::string& purpose);
};

/**
 * Runs body() and returns its exit status; an input_error, check_failure,
 * out_of_memory, std::bad_alloc or other exception that escapes it becomes
 * one line "<program>: <what>" on standard error and exit status 1.
 */
int run_guarded(const char* program, const std::function<int()>& body);

/** feret_clip with the given strategy: argc/argv as main receives them; returns the exit status. */
int clip_tool(int argc, char** argv, strategy how);

/** feret_profile with the given strategy: argc/argv as main receives them; returns the exit status. */
int profile_tool(int argc, char** argv, strategy how);

}  // namespace feret

#endif
