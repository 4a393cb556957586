#ifndef FERET_HDF5_TABLE_HH
#define FERET_HDF5_TABLE_HH

// The table as an HDF5 file: every column a dataset of one value a row,
// the frames one after another (as the text table's rows), so that h5py and
// pandas read a column as an array:
//
//   /timestep      int64     the row's frame
//   /id            int64     the particle's ID
//   /volume        float64   each result column, as the text table names it
//   /boundary      uint8     flag columns (0 or 1)
//   /frames/timestep, /frames/start   int64: each frame's timestep and first row
//
// Every dataset carries the attributes "name" (the text table's header) and
// "unit" (a length, an area, ... in the input's units, or "1"); the file
// the attribute "columns", the names in the text table's order. Datasets
// are chunked by the first frame's rows (at most 2^20), so that a frame
// reads alone (rows frames/start[k] to frames/start[k + 1]). Values are the
// text table's, bit for bit.
//
// The table goes into a file as its rows come (each frame's rows straight
// into their chunks, nothing of the file kept in memory), or is built in
// memory and handed out whole as bytes (for a stream, which cannot be
// written out of order). The processes of a distributed run may write one
// file together, each its own rows of every frame (hdf5_sharing).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "feret/dump_writer.hh"

namespace feret {

/**
 * The unit of a result column by its name (cells.hh), in the input's units:
 * "length" (lower, upper, cx, cy, cz, mean_width, min_width, max_width, x,
 * y, z, radius), "length^2" (area, w_xx ... w_yz), "length^3" (volume,
 * solid, p0 ... pS), a Minkowski tensor w<nu><r><s> (and its components
 * and eigenvalues) in length^(3 - nu + r), else "1".
 */
std::string column_unit(const std::string& name);

/**
 * How the processes of a distributed run write one file together: every
 * one opens it with `access` set up and makes the same calls in the same
 * order (the file, its datasets and their extents are collective), but
 * place_rows() writes only the process's own rows; the `leader` alone
 * writes what is written once (frames/timestep, frames/start).
 */
struct hdf5_sharing {
    /** Sets a parallel driver on the file access property list whose id it is given. */
    std::function<void(std::int64_t)> access;
    bool leader = true;
};

class hdf5_table {
public:
    /**
     * A table of the columns `names` (after timestep and id) with their
     * units, built in memory for bytes(); flags[c] says that column c holds
     * flags (uint8), else doubles. Throws std::runtime_error.
     */
    hdf5_table(std::vector<std::string> names, std::vector<std::string> units, std::vector<bool> flags);
    /**
     * The same table written into the file `path` (created, or truncated)
     * as it comes; close() completes it. `sharing`: the file is written by
     * the processes of a distributed run together (null: by this one).
     */
    hdf5_table(const std::string& path, std::vector<std::string> names, std::vector<std::string> units,
               std::vector<bool> flags, const hdf5_sharing* sharing = nullptr);
    ~hdf5_table();
    hdf5_table(const hdf5_table&) = delete;
    hdf5_table& operator=(const hdf5_table&) = delete;

    /**
     * Appends a frame: row k holds `ids[rows[k]]` and row rows[k] of each of
     * `columns` (one a name, in order; flag columns' values in their flags).
     */
    void append(long long timestep, const long long* ids, const std::vector<std::size_t>& rows,
                const std::vector<dump_column>& columns);

    /**
     * Appends `n` rows of the frame being written, `frame_rows` rows in all
     * (the datasets are extended by them at the frame's first rows; the
     * chunks' size at the table's first): row k holds ids[k] and row k of
     * each of `columns`. end_frame() ends the frame (with the rows appended,
     * when they are fewer).
     */
    void append_rows(long long timestep, std::size_t frame_rows, const long long* ids, std::size_t n,
                     const std::vector<dump_column>& columns);
    /**
     * Shared: this process's `n` rows of the frame being written, `frame_rows`
     * rows in all, from its row `at` on (as append_rows takes them). Every
     * process calls it once a frame, also with no rows, before end_frame().
     */
    void place_rows(long long timestep, std::size_t frame_rows, std::size_t at, const long long* ids, std::size_t n,
                    const std::vector<dump_column>& columns);
    /**
     * Shared: claims the disk room of the next frame, `frame_rows` rows,
     * before any process writes it (on the leader; the others do nothing),
     * so that a full disk or the file size limit fails here (a
     * std::runtime_error of the system's words) and not inside HDF5, which
     * cannot close a file once a write failed. Called on every process,
     * its fault agreed on, before place_rows(). One process claims its
     * frames' room itself.
     */
    void claim_frame(std::size_t frame_rows);
    /** Ends the frame of the rows appended since the last end (its timestep and first row). */
    void end_frame(long long timestep);

    /** In memory: closes the file and gives its bytes; the table takes no more frames. */
    std::string bytes();
    /** Into a file: completes and closes it (throws std::runtime_error on a fault); the table takes no more frames. */
    void close();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace feret

#endif
