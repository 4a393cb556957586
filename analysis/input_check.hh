#ifndef FERET_ANALYSIS_INPUT_CHECK_HH
#define FERET_ANALYSIS_INPUT_CHECK_HH

// Checks that the tools' input files meet the ID convention the passes rely
// on: record k of the particle file carries ID k, the orientation file has a
// usable direction for every stored particle. Each check returns the text of
// the first fault ("<file>: record <k> ...") or an empty string; the caller
// prefixes its program name and ends the run with status 1.

#include <string>
#include <vector>

#include "analysis/tables.hh"
#include "analysis/tessellation.hh"

namespace feret {

/** IDs held by the tessellation, as a per-record flag: stored[k - 1] for ID k. IDs outside 1..records are ignored. */
std::vector<char> stored_records(tessellation& t, std::size_t records);

/** Largest ID held by the tessellation, 0 when it holds none. */
int largest_stored_id(tessellation& t);

/** The particle file as read beside the library: every record readable and record k carrying ID k. */
std::string check_particle_table(const std::string& path, const read_summary& particles);

/**
 * The orientation file: it opened, it has a complete record for every ID up to
 * the largest one stored, and every record a stored particle uses has a
 * direction of normal, finite, positive squared length.
 */
std::string check_orientation_table(const std::string& path, const read_summary& orientations,
                                    const std::vector<char>& stored, int largest_id);

/**
 * For tables sized by the particle count n: every stored ID must lie in
 * 1..n, which holds unless a record other than trailing ones was left out
 * of the tessellation box. Names the first record left out.
 */
std::string check_ids_within_count(const std::string& path, const std::vector<char>& stored, int largest_id, int n);

/**
 * Reads the orientation file into `orientations` (received empty) and checks
 * both files against the tessellation opened from the particle file,
 * particle file first. With `ids_within_count` the stored IDs must also lie
 * in 1..t.particles(), as for tables sized by the particle count. Returns the
 * first fault or "".
 */
std::string read_input_tables(const std::string& particle_path, const read_summary& particles,
                              const std::string& orientation_path, tessellation& t, bool ids_within_count,
                              std::vector<point>& orientations);

}  // namespace feret

#endif
