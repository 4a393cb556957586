/*
 * Hands what rank 0 holds to every rank through MPI calls that all ranks must enter in the same
 * order. Sizes travel first, because only rank 0 knows them, and each rank then derives the same
 * contiguous split from first_row_of. A frame goes as one serialised header followed by its value
 * columns one by one, while records are packed and sent share by share. Afterwards rank 0 too is
 * left with just its own share of the columns.
 */
#include "distributed/distributed.hh"

// Rank 0's frames, rows, records and texts shared out among the ranks.

#include <cstddef>
#include <string>
#include <vector>

#include <mpi.h>

#include "distributed/rank_state.hh"

namespace feret::distributed {

namespace {

// The order of the puts is the format: read_header must get the same fields in the same order.
// Each resizable list is preceded by its length; box_flags is not, so both ends must already have
// the same number of flags.
void write_header(message_bytes& h, const dump_frame& f) {
    h.put(f.timestep);
    h.put(f.timestep_line);
    h.put(f.box);
    h.put(f.periodic);
    h.put(f.tilted);
    h.put(f.tilt);
    for (const std::string& flag : f.box_flags) h.put(flag);
    h.put(f.atoms);
    h.put(f.column_names.size());
    for (const std::string& name : f.column_names) h.put(name);
    h.put(f.kept.size());
    for (int k : f.kept) h.put(k);
    h.put(f.first_atom_line);
    h.put(f.pieces.size());
    for (const dump_piece& p : f.pieces) {
        h.put(p.file);
        h.put(p.first_row);
        h.put(p.timestep_line);
        h.put(p.first_atom_line);
    }
    // The row count comes from the first kept column, so the others must be as long; with no
    // column it is 0.
    h.put(f.values.empty() ? std::size_t(0) : f.values[0].size());
}

// Rank 0 runs this too, reading back what it wrote. The row count is returned rather than stored,
// since each rank will hold only a part of the rows.
std::size_t read_header(message_bytes& h, dump_frame& f) {
    h.get(f.timestep);
    h.get(f.timestep_line);
    h.get(f.box);
    h.get(f.periodic);
    h.get(f.tilted);
    h.get(f.tilt);
    for (std::string& flag : f.box_flags) h.get(flag);
    h.get(f.atoms);
    std::size_t n = 0;
    h.get(n);
    f.column_names.resize(n);
    for (std::string& name : f.column_names) h.get(name);
    h.get(n);
    f.kept.resize(n);
    for (int& k : f.kept) h.get(k);
    h.get(f.first_atom_line);
    h.get(n);
    f.pieces.resize(n);
    for (dump_piece& p : f.pieces) {
        h.get(p.file);
        h.get(p.first_row);
        h.get(p.timestep_line);
        h.get(p.first_atom_line);
    }
    std::size_t rows = 0;
    h.get(rows);
    return rows;
}

// Rank 0's `column` (rows of `width` values) shared out in contiguous
// shares of rows (first_row_of).
template <class T>
void share_column(std::vector<T>& column, std::size_t rows, int width, MPI_Datatype type) {
    const mpi_state& s = state();
    const auto first_of = [&](int q) { return first_row_of(rows, q); };
    std::vector<int> counts(static_cast<std::size_t>(s.size)), at(static_cast<std::size_t>(s.size));
    for (int q = 0; q < s.size; ++q) {
        // Offsets and counts are in rows, not values, to match the `row` type below. If rank 1
        // starts at row 4 and rank 2 at row 7, rank 1 gets at = 4 and counts = 3, whatever the
        // width.
        at[static_cast<std::size_t>(q)] = static_cast<int>(first_of(q));
        counts[static_cast<std::size_t>(q)] = static_cast<int>(first_of(q + 1) - first_of(q));
    }
    MPI_Datatype row;
    MPI_Type_contiguous(width, type, &row);
    MPI_Type_commit(&row);
    const std::size_t mine = first_of(s.rank + 1) - first_of(s.rank);
    std::vector<T> share(mine * static_cast<std::size_t>(width));
    // The send arguments matter on root alone, so `column` may be empty elsewhere. The share needs
    // its own buffer, as the send and receive buffers must not overlap.
    MPI_Scatterv(column.data(), counts.data(), at.data(), row, share.data(), static_cast<int>(mine), row, root,
                 MPI_COMM_WORLD);
    MPI_Type_free(&row);
    column.swap(share);
}

}  // namespace

void share_rows(particle_set& particles, std::vector<long long>& lines) {
    long long rows = static_cast<long long>(particles.ids.size());
    MPI_Bcast(&rows, 1, MPI_LONG_LONG, root, MPI_COMM_WORLD);
    const std::size_t n = static_cast<std::size_t>(rows);
    share_column(particles.ids, n, 1, MPI_LONG_LONG);
    share_column(particles.centres, n, 3, MPI_DOUBLE);
    share_column(particles.radii, n, 1, MPI_DOUBLE);
    share_column(lines, n, 1, MPI_LONG_LONG);
}

// `count` and `record` are used on rank 0 only; the other ranks take the total from the broadcast.
std::vector<double> share_records(std::size_t count, const std::function<void(std::size_t, double*)>& record) {
    const mpi_state& s = state();
    long long total = static_cast<long long>(count);
    MPI_Bcast(&total, 1, MPI_LONG_LONG, root, MPI_COMM_WORLD);
    const auto first_of = [&](int q) { return first_row_of(static_cast<std::size_t>(total), q); };
    MPI_Datatype item;
    MPI_Type_contiguous(static_cast<int>(record_fields), MPI_DOUBLE, &item);
    MPI_Type_commit(&item);
    std::vector<double> slice;
    // Rank 0 packs one slice at a time: it never holds a second copy of all.
    const auto pack = [&](int q) {
        slice.resize((first_of(q + 1) - first_of(q)) * record_fields);
        // k numbers records over the whole run, the slice starts at 0: for a share starting at
        // record 40, record 42 lands at 2 * record_fields.
        for (std::size_t k = first_of(q); k < first_of(q + 1); ++k)
            record(k, &slice[(k - first_of(q)) * record_fields]);
    };
    if (s.rank == root) {
        for (int q = 0; q < s.size; ++q) {
            if (q == root) continue;
            pack(q);
            // MPI_Send returns once the buffer may be reused, so the next pack can overwrite
            // `slice`.
            MPI_Send(slice.data(), static_cast<int>(slice.size() / record_fields), item, q, 0, MPI_COMM_WORLD);
        }
        // Packed last, since every pack overwrites the slice and this one is the return value.
        pack(root);
    } else {
        slice.resize((first_of(s.rank + 1) - first_of(s.rank)) * record_fields);
        MPI_Request request;
        MPI_Irecv(slice.data(), static_cast<int>(slice.size() / record_fields), item, root, 0, MPI_COMM_WORLD,
                  &request);
        // The slice must not be touched or resized until the receive is complete.
        patient_wait(request);
    }
    MPI_Type_free(&item);
    slice.shrink_to_fit();
    return slice;
}

void share_text(std::string& text) {
    if (!active()) return;
    long long size = static_cast<long long>(text.size());
    MPI_Bcast(&size, 1, MPI_LONG_LONG, root, MPI_COMM_WORLD);
    text.resize(static_cast<std::size_t>(size));
    MPI_Bcast(text.data(), static_cast<int>(size), MPI_CHAR, root, MPI_COMM_WORLD);
}

// `got` counts on rank 0 only, and every rank returns the same answer; on false the frame is left
// as it was.
bool share_frame(dump_frame& frame, bool got) {
    const mpi_state& s = state();
    int read = got ? 1 : 0;
    MPI_Bcast(&read, 1, MPI_INT, root, MPI_COMM_WORLD);
    if (!read) return false;
    message_bytes h;
    if (s.rank == root) write_header(h, frame);
    share_text(h.bytes);
    const std::size_t rows = read_header(h, frame);
    frame.first_row = first_row_of(rows, s.rank);
    // Each column is a collective call, so all ranks must loop over the same number, which `kept`
    // from the header gives.
    frame.values.resize(frame.kept.size());
    for (std::vector<double>& column : frame.values) share_column(column, rows, 1, MPI_DOUBLE);
    return true;
}

}  // namespace feret::distributed
