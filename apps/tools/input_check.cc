/*
 * Turns what the table readers recorded into the first fault to report, thrown as an input_error,
 * or returns quietly when there is none. The particle file's summary is checked first, because the
 * flags taken from the tessellation stand for records only once record k is known to carry ID k.
 * Those flags and the largest stored ID then decide which faults count: a bad orientation record
 * that no stored particle uses is let through.
 */
#include "apps/tools/input_check.hh"

#include <algorithm>
#include <cstring>

#include "feret/error.hh"

namespace feret {

namespace {

std::string record_text(std::size_t k) { return "record " + std::to_string(k); }

// Visits every stored ID on one thread.
template <class visitor>
void for_each_id(tessellation& t, const visitor& visit) {
    // The visitors below write captured variables without a lock, so the walk has to stay on one
    // thread.
    t.for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s) visit(block.id(s));
        },
        nullptr, 1);
}

// IDs held by the tessellation, as a per-record flag: stored[k - 1] for ID
// k. IDs outside 1..records are ignored.
std::vector<char> stored_records(tessellation& t, std::size_t records) {
    std::vector<char> stored(records, 0);
    for_each_id(t, [&](long long id) {
        // The lower bound is tested first, so a zero or negative ID is not turned into a huge
        // unsigned index.
        if (id >= 1 && static_cast<std::size_t>(id) <= records) stored[id - 1] = 1;
    });
    return stored;
}

// Largest ID held by the tessellation, 0 when it holds none.
int largest_stored_id(tessellation& t) {
    int largest = 0;
    for_each_id(t, [&](int id) { largest = std::max(largest, id); });
    return largest;
}

void check_particle_table(const std::string& path, const read_summary& particles) {
    if (!particles.opened)
        throw input_error(path, 0, std::string("cannot open for reading: ") + std::strerror(particles.open_errno));
    // Tested before reached_end: after a read error the reader still finishes the bytes it has and
    // can report a normal end.
    if (particles.read_errno != 0)
        throw input_error(path, 0, std::string("read error: ") + std::strerror(particles.read_errno));
    // The count covers complete records only, so after 7 good ones the message names record 8.
    if (!particles.reached_end)
        throw input_error(path, 0,
                          record_text(particles.records + 1) +
                              " is not an integer ID and four plain decimal numbers (x y z radius)");
    if (particles.misnumbered != 0)
        throw input_error(path, 0,
                          record_text(particles.misnumbered) + " carries ID " +
                              std::to_string(particles.misnumbered_id) +
                              "; record k must carry ID k (IDs 1, 2, 3, ... in file order)");
}

void check_orientation_table(const std::string& path, const read_summary& orientations,
                             const std::vector<char>& stored, int largest_id) {
    if (!orientations.opened)
        throw input_error(path, 0, std::string("cannot open for reading: ") + std::strerror(orientations.open_errno));
    if (orientations.read_errno != 0)
        throw input_error(path, 0, std::string("read error: ") + std::strerror(orientations.read_errno));
    // A file that breaks off late still passes: with largest ID 5, a bad token in record 9 is
    // accepted, while one in record 5 is reported.
    if (orientations.records < static_cast<std::size_t>(largest_id)) {
        const std::string need =
            "; particle ID " + std::to_string(largest_id) + " needs record " + std::to_string(largest_id);
        if (!orientations.reached_end)
            throw input_error(path, 0,
                              record_text(orientations.records + 1) +
                                  " is not an integer ID and three plain decimal numbers" + need);
        throw input_error(path, 0, "holds " + std::to_string(orientations.records) + " complete records" + need);
    }
    // Both sides are 0-based here, index k standing for ID k + 1. The bound is needed because the
    // orientation file may hold more records than the particle file.
    for (std::size_t k : orientations.bad_length)
        if (k < stored.size() && stored[k])
            throw input_error(path, 0,
                              record_text(k + 1) + ": direction has no unit vector (its squared length is zero, "
                                                   "subnormal or beyond the range of a double)");
}

void check_ids_within_count(const std::string& path, const std::vector<char>& stored, int largest_id, int n) {
    // Stored IDs are distinct and start at 1, so a largest ID above n means a gap below it. With
    // records 1 to 5 and only 3 left out, n is 4 and the largest ID 5; the first zero flag is at
    // index 2, giving record 3. With only 4 and 5 left out, both are 3 and the check passes.
    if (largest_id <= n) return;
    const auto first_left_out = std::find(stored.begin(), stored.end(), 0) - stored.begin() + 1;
    throw input_error(path, 0,
                      record_text(static_cast<std::size_t>(first_left_out)) + " (ID " +
                          std::to_string(first_left_out) +
                          ") is not in the tessellation box [-0.5, 1.5)^3; every particle but trailing ones must be");
}

}  // namespace

void check_input_tables(const std::string& particle_path, const read_summary& particles,
                        const std::string& orientation_path, const read_summary& orientation_summary,
                        tessellation& t, bool ids_within_count) {
    check_particle_table(particle_path, particles);
    const std::vector<char> stored = stored_records(t, particles.records);
    const int largest_id = largest_stored_id(t);
    if (ids_within_count) check_ids_within_count(particle_path, stored, largest_id, t.particles());
    check_orientation_table(orientation_path, orientation_summary, stored, largest_id);
}

}  // namespace feret
