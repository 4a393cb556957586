/*
 * Sorts outgoing items by destination rank into one buffer, tells each rank how many to expect,
 * then moves everything in a single all-to-all exchange. The record overload packs its structs as
 * doubles and goes through the general one, so both share the same ordering and byte count. MPI
 * must be running and the rank state filled in first. A rank with nothing to send must still call,
 * with the same width as the others.
 */
#include "distributed/messages.hh"

#include <cstring>

#include <mpi.h>

#include "distributed/rank_state.hh"

namespace feret::distributed {

std::vector<double> send_each(std::size_t width, const std::vector<int>& dest,
                              const std::function<void(std::size_t, double*)>& fill,
                              const std::function<void()>& packed) {
    const mpi_state& s = state();
    const std::size_t count = dest.size();
    std::vector<int> send_counts(static_cast<std::size_t>(s.size), 0), send_at(static_cast<std::size_t>(s.size), 0);
    for (int q : dest) ++send_counts[static_cast<std::size_t>(q)];
    for (int q = 1; q < s.size; ++q) send_at[q] = send_at[q - 1] + send_counts[q - 1];
    std::vector<double> out(count * width);
    {
        // A running copy of the offsets keeps send_at intact for the exchange. With two ranks and
        // dest {1, 0, 1}, the offsets are {0, 1} and the items land in slots 1, 0 and 2.
        std::vector<int> next(send_at);
        for (std::size_t k = 0; k < count; ++k)
            fill(k, &out[static_cast<std::size_t>(next[static_cast<std::size_t>(dest[k])]++) * width]);
    }
    if (packed) packed();
    std::vector<int> receive_counts(static_cast<std::size_t>(s.size), 0), receive_at(static_cast<std::size_t>(s.size), 0);
    // Each rank knows only what it sends, so the counts are swapped before the receive buffer can
    // be sized.
    MPI_Alltoall(send_counts.data(), 1, MPI_INT, receive_counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    for (int q = 1; q < s.size; ++q) receive_at[q] = receive_at[q - 1] + receive_counts[q - 1];
    const std::size_t received = static_cast<std::size_t>(receive_at.back() + receive_counts.back());
    std::vector<double> in(received * width);
    MPI_Datatype item;
    // One item is one MPI element, so the int counts and offsets above are in items, not doubles.
    MPI_Type_contiguous(static_cast<int>(width), MPI_DOUBLE, &item);
    MPI_Type_commit(&item);
    MPI_Alltoallv(out.data(), send_counts.data(), send_at.data(), item, in.data(), receive_counts.data(),
                  receive_at.data(), item, MPI_COMM_WORLD);
    MPI_Type_free(&item);
    statistics().bytes_in += static_cast<double>(in.size() * sizeof(double));
    return in;
}

// The same for particle records, record k made by make(k).
std::vector<record> send_each(const std::vector<int>& dest, const std::function<record(std::size_t)>& make) {
    static_assert(sizeof(record) % sizeof(double) == 0, "records travel as doubles");
    constexpr std::size_t width = sizeof(record) / sizeof(double);
    const std::vector<double> got = send_each(width, dest, [&](std::size_t k, double* at) {
        const record r = make(k);
        std::memcpy(at, &r, sizeof r);
    });
    std::vector<record> out(got.size() / width);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), got.data(), out.size() * sizeof(record));
    return out;
}

}  // namespace feret::distributed
