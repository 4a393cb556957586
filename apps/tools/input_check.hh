#ifndef FERET_INPUT_CHECK_HH
#define FERET_INPUT_CHECK_HH

// Checks that the tools' input files meet the ID convention the passes rely
// on: record k of the particle file carries ID k, the orientation file has a
// usable direction for every stored particle. The first fault is thrown as
// an input_error ("<file>: record <k> ..."); the caller prefixes its program
// name and ends the run with status 1.

#include <string>
#include <vector>

#include "apps/tools/tables.hh"
#include "feret/tessellation.hh"

namespace feret {

/**
 * Checks both tool input files against the tessellation opened from the
 * particle file, particle file first: the particle file was read in full
 * beside the library, record k carrying ID k; with `ids_within_count`
 * (tables sized by the particle count n) every stored ID lies in 1..n, which
 * holds unless a record other than trailing ones was left out of the
 * tessellation box; the orientation file (read_orientation_table's summary
 * of it) opened, has a complete record for every ID up to the largest one
 * stored, and every record a stored particle uses has a direction of
 * normal, finite, positive squared length. Throws input_error (file, no
 * line: "record K ...") for the first fault.
 */
void check_input_tables(const std::string& particle_path, const read_summary& particles,
                        const std::string& orientation_path, const read_summary& orientation_summary,
                        tessellation& t, bool ids_within_count);

}  // namespace feret

#endif
