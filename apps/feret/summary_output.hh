#ifndef FERET_COMMAND_SUMMARY_OUTPUT_HH
#define FERET_COMMAND_SUMMARY_OUTPUT_HH

// feret summary's side of the command: a frame's measured cells handed to
// the summary (summary.hh) in ascending ID order, and what it computed
// written out: tab-separated tables, each opening with lines that name its
// estimators (-o NAME: NAME.frames.tsv, NAME.profile.tsv, NAME.histogram.tsv,
// committed together), or one JSON document (-o NAME.json), or the tables on
// standard output; --plot draws them with gnuplot.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "apps/feret/feret_command.hh"
#include "feret/dump_writer.hh"
#include "feret/summary.hh"

namespace feret::command {

/**
 * A frame's cells for the summary, position p (ascending ID) read from
 * row row_of(p) of `results` (the measured columns, with volume, boundary
 * and boundary_distance) and centre(p), radius(p).
 */
summary_cells summary_frame(const command_options& o, long long timestep, const box& domain, std::size_t n,
                            const std::vector<dump_column>& results, const std::function<std::size_t(std::size_t)>& row_of,
                            const std::function<const double*(std::size_t)>& centre,
                            const std::function<double(std::size_t)>& radius);

/** Refuses outputs that cannot be written (a missing or read-only directory) before anything is measured. */
void check_summary_outputs(const command_options& o);

/** The summary's tables (or JSON), as -o and --plot ask; throws std::runtime_error with the command's line. */
void write_summary(const command_options& o, const summary& s);

/** The tables' text, as write_summary writes them: frames, profile ("" without), histogram ("" without). */
struct summary_tables {
    std::string frames, profile, histogram;
};
summary_tables summary_text(const summary& s);

/** The JSON document of -o NAME.json. */
std::string summary_json(const summary& s);

}  // namespace feret::command

#endif
