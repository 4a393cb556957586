#ifndef FERET_ANALYSIS_PASSES_HH
#define FERET_ANALYSIS_PASSES_HH

// The programs' passes over all cells, computing each cell once, on every
// worker of a worker_containers. They fill the same tables, to the bit, as
// empty_cells, compute_line_segments and compute_volume_function do, which
// stay as the reference.

#include <functional>
#include <string>
#include <vector>

#include "analysis/cell_profile.hh"
#include "analysis/parallel.hh"
#include "analysis/point.hh"
#include "analysis/result_file.hh"

/**
 * feret_clip's pass, walls in force: the extents of every non-empty cell
 * into lower/upper at ID - 1 (sized by the caller, every stored ID within
 * them); returns the number of empty cells.
 */
int clip_pass(worker_containers& workers, const std::vector<point>& orientations, const std::vector<point>& centres,
              std::vector<double>& lower, std::vector<double>& upper);

/**
 * feret_profile's pass: the extents into lower/upper and the profile into
 * `profile`, rows of N + 1 entries one after another, row ID - 1 at
 * (ID - 1) * (N + 1); all sized by the caller and zero. Returns how many
 * entries came from plane cuts.
 */
profile_counts profile_pass(worker_containers& workers, const std::vector<point>& orientations,
                            const std::vector<point>& centres, std::vector<double>& lower, std::vector<double>& upper,
                            std::vector<double>& profile);

/** Writes `rows` rows, formatted on `workers` threads by append_row(text, row), in row order. */
void write_rows(staged_file& file, long long rows, int workers,
                const std::function<void(std::string&, long long)>& append_row);

#endif
