#include "distributed/frame_part.hh"

// The certificate's rounds: the ranks grow their halos together until every
// cell on every rank is final (frame_part.cc tells why a cell is).

#include <mpi.h>

#include "distributed/collective.hh"
#include "distributed/rank_state.hh"

namespace feret::distributed {

bool first_close_pair(frame_part& part, frame_part::close_pair& pair) {
    const mpi_state& s = state();
    step([&] { pair = part.find_close_pair(); });
    // The lowest key, and the lowest rank that has it.
    constexpr long long none = 1LL << 62;
    long long key = pair.key < 0 ? none : pair.key, lowest = none, from = s.size;
    MPI_Allreduce(&key, &lowest, 1, MPI_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
    long long candidate = key == lowest ? s.rank : s.size;
    MPI_Allreduce(&candidate, &from, 1, MPI_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
    if (lowest == none) return false;
    MPI_Bcast(pair.values, 4, MPI_DOUBLE, static_cast<int>(from), MPI_COMM_WORLD);
    return true;
}

namespace {

// The rounds: the blocks `needed` fetched and the cells of `pending`
// computed again, until no rank needs more; returns whether this rank's
// halo grew. Collective.
bool certify_rounds(frame_part& part, std::vector<std::uint32_t>& pending, std::vector<int>& needed) {
    bool grew = false;
    while (any_rank(!needed.empty())) {
        ++statistics().rounds;
        const bool more = !needed.empty();
        grew = grew || more;
        part.take_blocks(std::move(needed));
        needed.clear();
        step([&] {
            if (!more) return;
            part.build();
            needed = part.certify(pending);
        });
    }
    return grew;
}

}  // namespace

std::vector<double> measure_certified(frame_part& part, int& empty) {
    std::vector<std::uint32_t> pending;
    std::vector<int> needed;
    std::vector<double> rows;
    step([&] { rows = part.measure_owned(empty, &pending, &needed); });
    const std::vector<std::uint32_t> again = pending;  // not empty: their first measurement is void
    const bool grew = certify_rounds(part, pending, needed);
    step([&] {
        if (grew) part.measure_again(again, rows, empty);
    });
    return rows;
}

double certify_cells(frame_part& part) {
    std::vector<std::uint32_t> pending = part.owned_positions();
    std::vector<int> needed;
    step([&] { needed = part.certify(pending); });
    certify_rounds(part, pending, needed);
    return frame_reach(part);
}

double frame_reach(const frame_part& part) {
    double reach = part.largest_reach();
    MPI_Allreduce(MPI_IN_PLACE, &reach, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return reach;
}

}  // namespace feret::distributed
