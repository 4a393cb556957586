/*
 * Computes the cells block by block through for_each_block and turns finished tables into text.
 * Each worker has its own cell and scratch storage, while results go straight into shared tables
 * at the particle's ID - 1, so distinct IDs need no locking. Per-worker counters are added up once
 * the workers are done. Row output alternates between formatting in parallel and writing in order
 * on the calling thread.
 */
#include "analysis/passes.hh"

#include "analysis/extent.hh"
#include "analysis/profile.hh"

namespace {

// Per-worker state, padded apart so that counters do not share a cache line.
struct alignas(64) clip_worker {
    // Overwritten for each particle; keeping it here lets one cell's storage serve the whole pass.
    voro::voronoicell cell;
    std::vector<double> vertex_list;
    int empty = 0;
};

struct alignas(64) profile_worker {
    voro::voronoicell cell;
    std::vector<double> vertex_list;
    profile_workspace work;
    profile_counts counts;
};

}  // namespace

int clip_pass(worker_containers& workers, const std::vector<point>& orientations, const std::vector<point>& centres,
              std::vector<double>& lower, std::vector<double>& upper) {
    // Indexed by the worker number, so it needs one element per worker before the pass starts.
    std::vector<clip_worker> state(workers.workers());
    workers.for_each_block(
        [&](voro::container_poly& con, int b, int w) {
            clip_worker& my = state[w];
            for (int s = 0; s < con.co[b]; ++s) {
                // False means nothing of the cell is left, for example after the walls cut it. The
                // particle's extents then keep the values the caller gave them.
                if (!con.compute_cell(my.cell, b, s)) {
                    ++my.empty;
                    continue;
                }
                const int i = con.id[b][s] - 1;
                cell_extent(my.cell, centres[i], orientations[i], my.vertex_list, lower[i], upper[i]);
            }
        },
        "feret_clip", static_cast<long long>(lower.size()));
    // for_each_block has joined its threads, so the counters can be read without a lock.
    int empty = 0;
    for (const clip_worker& my : state) empty += my.empty;
    return empty;
}

profile_counts profile_pass(worker_containers& workers, const std::vector<point>& orientations,
                            const std::vector<point>& centres, std::vector<double>& lower, std::vector<double>& upper,
                            std::vector<double>& profile) {
    std::vector<profile_worker> state(workers.workers());
    workers.for_each_block(
        [&](voro::container_poly& con, int b, int w) {
            profile_worker& my = state[w];
            for (int s = 0; s < con.co[b]; ++s) {
                if (!con.compute_cell(my.cell, b, s)) continue;
                const int i = con.id[b][s] - 1;
                cell_extent(my.cell, centres[i], orientations[i], my.vertex_list, lower[i], upper[i]);
                // Needs the extents stored by the call just above. The index is widened before
                // multiplying, since the product could overflow an int in a large table.
                cell_profile(my.cell, orientations[i], lower[i], upper[i],
                             &profile[static_cast<std::size_t>(i) * (N + 1)], my.work, my.counts);
            }
        },
        "feret_profile", static_cast<long long>(lower.size()));
    profile_counts total;
    for (const profile_worker& my : state) {
        total.rows += my.counts.rows;
        total.cut_entries += my.counts.cut_entries;
        total.cut_rows += my.counts.cut_rows;
    }
    return total;
}

void write_rows(staged_file& file, long long rows, int workers,
                const std::function<void(std::string&, long long)>& append_row) {
    // Rounds of a few chunks per worker keep the text in memory small.
    constexpr long long chunk_rows = 256;
    // With 4 workers a round is 16 chunks, or 4,096 rows. workers must be at least 1, or the loop
    // below would not advance.
    const long long chunks_per_round = 4LL * workers;
    std::vector<std::string> text(chunks_per_round);
    for (long long first = 0; first < rows; first += chunk_rows * chunks_per_round) {
        parallel_chunks(workers, chunks_per_round, [&](long long c) {
            std::string& out = text[c];
            // Drops the previous round's text but normally keeps its capacity. In the last round,
            // chunks past the end must be left empty, or old rows would be written again.
            out.clear();
            const long long begin = first + c * chunk_rows;
            // For 5,000 rows and 4 workers, the second round starts at 4,096: chunk 3 covers 4,864
            // to 4,999, and chunk 4 would begin at 5,120 and so adds nothing.
            const long long end = std::min(rows, begin + chunk_rows);
            for (long long r = begin; r < end; ++r) append_row(out, r);
        });
        // Index order restores row order, whichever thread formatted a chunk.
        for (const std::string& t : text) file.write(t);
    }
}
