// The feret command under mpirun: every rank reads its share of the input
// (or rank 0 reads it and shares each frame out), every rank measures with
// the others and writes the rows of its own run of IDs. Built only with
// distributed runs; serial_entry.cc stands in without them.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "apps/feret/entry.hh"
#include "apps/feret/frame_loop.hh"
#include "apps/feret/record_files.hh"
#include "apps/feret/spread_output.hh"
#include "apps/feret/summary_output.hh"
#include "apps/feret/table_output.hh"
#include "core/run.hh"
#include "distributed/distributed.hh"
#include "distributed/spread_input.hh"
#include "feret/error.hh"
#include "feret/hdf5_table.hh"
#include "feret/network.hh"
#include "feret/result_file.hh"

#include <hdf5.h>
#ifndef H5_HAVE_PARALLEL
#error "a distributed build writes its HDF5 tables with the parallel HDF5 library (libhdf5-openmpi-dev)"
#endif

namespace feret {

namespace {

using namespace command;

// Gives back the memory of a frame's rows.
void release_rows(frame_particles& f) {
    decltype(f.particles.ids)().swap(f.particles.ids);
    std::vector<double>().swap(f.particles.centres);
    std::vector<double>().swap(f.particles.radii);
    std::vector<point>().swap(f.directions);
    f.release_lines();
    std::vector<std::uint32_t>().swap(f.file_of_row);
    std::vector<std::uint32_t>().swap(f.order);
    std::vector<char>().swap(f.no_direction);
}

// The frames of a run whose ranks read the input together: each rank
// measures with the others, then writes the rows of its own run of IDs
// into the output at their place. Census lines and faults come from rank 0
// alone; every fault reaches every rank alike.
class spread_writer {
public:
    // `records`: this rank's slice of the orientation file's records (distributed::share_records).
    spread_writer(const command_options& o, distributed::spread_output& out, std::vector<double>* records)
        : o_(o), out_(out), records_(records) {}

    assembly_step assembly() const { return distributed::together; }
    // An orientation file's records are joined to the rows where their IDs are written.
    bool directions_later() const { return o_.orientation == orientation_source::file; }
    phase_clock& phases() { return phases_; }  // kept on rank 0
    // Rank 0 reads the particle file and shares its rows out.
    particle_records read_particles(text::line_reader* in) const {
        particle_records read;
        distributed::together([&] {
            if (in) read = read_particle_records(*in);
        });
        distributed::share_rows(read.particles, read.lines);
        return read;
    }

    // `d`: the frame as read; its values are given back once they are handed on.
    void measure_and_write(frame_particles& f, dump_frame* d) {
        const measure_options mo = frame_options(o_, f);
        const bool dump = o_.format == output_format::dump;
        if (dump) {
            if (d) take_dump_source(*d, f, result_names(o_), source_);
            else take_particle_source(o_, f, source_);
        }
        // The rows by ID are not needed any more (the frame's columns went
        // as they were taken, but for those the dump format writes back).
        std::vector<std::uint32_t>().swap(f.order);
        const std::string at = f.files[0] + ": timestep " + std::to_string(f.timestep) + ": ";
        const distributed::fault_text describe = [&](const std::exception& e,
                                                     const distributed::row_origin* rows) -> std::string {
            if (const auto* r = dynamic_cast<const row_error*>(&e)) {
                // The rows at fault as a frame of their own: one or two.
                frame_particles g;
                g.files = f.files;
                const std::size_t n = r->other_row() == row_error::no_row ? 1 : 2;
                for (std::size_t k = 0; k < n; ++k) {
                    g.add_line(rows[k].line);
                    if (f.files.size() > 1) g.file_of_row.push_back(rows[k].file);
                }
                return row_fault(g, *r);
            }
            if (const auto* a = dynamic_cast<const argument_error*>(&e)) return argument_fault(o_, at, *a);
            return at + e.what();
        };
        distributed::spread_input in;
        in.particles = particle_view{f.particles.ids.size(), f.particles.ids.data(), f.particles.centres.data(),
                                     f.particles.radii.data()};
        in.directions = f.directions.empty() ? nullptr : f.directions.data();
        in.lines = f.line_table().data();
        in.files = f.file_of_row.empty() ? nullptr : f.file_of_row.data();
        in.no_direction = f.no_direction.empty() ? nullptr : f.no_direction.data();
        if (dump) {
            in.payload_width = source_.columns.size();
            in.payload = [&](std::size_t r, double* out) {
                const std::size_t row = source_.input_row[r];
                for (std::size_t j = 0; j < source_.columns.size(); ++j) {
                    const dump_column& c = source_.columns[j];
                    out[j] = c.values[row * c.stride];
                }
            };
        } else if (o_.summary) {
            // The centre and radius of each row, for the rank that holds its cell.
            in.payload_width = 4;
            in.payload = [&](std::size_t r, double* out) {
                std::copy(&f.particles.centres[3 * r], &f.particles.centres[3 * r + 3], out);
                out[3] = f.particles.radii[r];
            };
        }
        // Counted before the rows are handed on.
        const long long beyond = distributed::sum_over_ranks(static_cast<long long>(spheres_beyond_bounds(f)));
        in.release = [&] {
            release_rows(f);
            if (d)
                for (std::vector<double>& v : d->values) std::vector<double>().swap(v);
        };
        if (directions_later()) {
            in.records = records_;
            in.records_once = !d;  // a particle file is one frame
            in.join = [&](long long id, const double* record, const distributed::row_origin& origin, point& direction,
                          bool& without) {
                orientation_record r{};
                if (record) {
                    r.id = id;
                    std::copy(record + 1, record + 4, r.vector);
                    r.line = static_cast<long long>(record[4]);
                }
                record_direction(o_, id, record ? &r : nullptr, f.files[origin.file], origin.line, direction, without);
            };
        }
        distributed::spread_rows rows;
        try {
            rows = distributed::measure_spread(in, mo, describe);
        } catch (const argument_error& e) {
            throw std::runtime_error(argument_fault(o_, at, e));
        }
        phases_.mark("spread, tessellation and cells");
        if (wants_network(o_)) add_boundary_distances(rows);
        const long long left_out = distributed::sum_over_ranks(static_cast<long long>(f.left_out));
        if (distributed::rank() == 0) print_census(o_, census_, f.timestep, left_out, beyond, rows.m);
        if (o_.summary) return summarise(f.timestep, mo.domain, rows, at);
        write_header();
        if (o_.neighbours) {
            write_faces(f.timestep, rows);
        } else {
            if (dump)
                write_ordered_text(distributed::rank() == 0
                                       ? dump_frame_header(source_, static_cast<long long>(rows.total), result_names(o_))
                                       : std::string());
            if (o_.format == output_format::hdf5) write_hdf5_rows(f.timestep, rows, mo.slices);
            else write_rows(f.timestep, rows, mo.slices);
        }
        out_.end_frame();
        phases_.mark("format and write");
    }

    void finish() {
        if (o_.summary) {
            distributed::together([&] {
                if (distributed::rank() == 0) write_summary(o_, summary_);
            });
            if (distributed::rank() == 0) print_census_end(census_);
            return;
        }
        write_header();
        if (o_.format == output_format::hdf5 && table_in_file()) {
            writing_table([&] { hdf5_->close(); });
        } else if (o_.format == output_format::hdf5) {
            // Rank 0's table, whole, in the file.
            std::string bytes;
            distributed::together([&] {
                if (distributed::rank() != 0) return;
                if (!hdf5_) hdf5_ = std::make_unique<hdf5_table>(result_names(o_), result_units(o_), result_flags(o_));
                bytes = hdf5_->bytes();
            });
            write_ordered_text(bytes);
        }
        out_.commit();
        if (distributed::rank() == 0) print_census_end(census_);
        phases_.mark("commit");
    }

private:
    // The rank's rows' steps to the bounds in the whole frame's network, the
    // ranks joining each round's new cells; the faces name their neighbours by ID.
    static void add_boundary_distances(distributed::spread_rows& rows) {
        measurements& m = rows.m;
        network_cells cells;
        cells.ids = rows.ids.data();
        cells.size = rows.ids.size();
        cells.on_bounds = [&m](std::size_t k) { return m.boundary[k] != 0; };
        cells.empty = [&m](std::size_t k) { return !(m.volume[k] > 0); };
        cells.faces = &m.faces;
        cells.face_start = &m.face_start;
        cells.neighbour_id = [](int id) { return static_cast<long long>(id); };
        m.boundary_distance = boundary_distances(cells, distributed::all_gather_joined);
        std::vector<cell_face>().swap(m.faces);
    }

    // feret summary: every rank's cells to rank 0, in ascending ID order
    // (the ranks' runs of IDs in rank order), where the summary takes them
    // as one process does.
    // `at`: "FILE: timestep T: " for its faults.
    void summarise(long long timestep, const box& domain, distributed::spread_rows& rows, const std::string& at) {
        const std::vector<dump_column> results = measurement_columns(rows.m, 0, o_.columns, o_.degrees);
        // A cell: x, y, z, radius, then the measured columns.
        const std::size_t width = 4 + results.size(), n = rows.ids.size();
        std::vector<double> mine(width * n);
        for (std::size_t k = 0; k < n; ++k) {
            double* at = &mine[width * k];
            std::copy(&rows.payload[4 * k], &rows.payload[4 * k + 4], at);
            for (std::size_t j = 0; j < results.size(); ++j) at[4 + j] = column_value(results[j], k);
        }
        const std::vector<double> all = distributed::gather_joined(mine);
        std::vector<double>().swap(mine);
        distributed::together([&] {
            if (distributed::rank() != 0) return;
            std::vector<dump_column> gathered;
            for (std::size_t j = 0; j < results.size(); ++j) gathered.push_back({results[j].name, all.data() + 4 + j, nullptr, width});
            try {
                summary_.add(summary_frame(
                    o_, timestep, domain, all.size() / width, gathered, [](std::size_t k) { return k; },
                    [&](std::size_t k) { return &all[width * k]; }, [&](std::size_t k) { return all[width * k + 3]; }));
            } catch (const std::invalid_argument& e) {
                throw std::runtime_error(at + e.what());
            }
        });
    }

    // Rank 0's text, at the place the ranks have come to.
    void write_ordered_text(const std::string& text) {
        out_.begin_ordered(text.size());
        if (!text.empty()) out_.write_mine(text);
        out_.end_ordered();
    }

    void write_header() {
        if (header_written_ || o_.format == output_format::dump || o_.format == output_format::hdf5) return;
        write_ordered_text(distributed::rank() == 0 ? header_line(result_names(o_)) : std::string());
        header_written_ = true;
    }

    // The rank's rows, in ID order, at their place in the output.
    void write_rows(long long timestep, distributed::spread_rows& rows, int slices) {
        measurements& m = rows.m;
        const std::size_t count = rows.ids.size();
        mask_directionless(rows.no_direction, m, slices);
        std::vector<dump_column> inputs;
        const std::vector<dump_column> results = measurement_columns(m, slices, o_.columns, o_.degrees);
        if (o_.format == output_format::dump) {
            const std::size_t payload = source_.columns.size();
            for (std::size_t j = 0; j < payload; ++j)
                inputs.push_back({source_.columns[j].name, rows.payload.data() + j, nullptr, payload});
        }
        std::string stamp;
        append_integer(stamp, timestep);
        stamp += '\t';
        const auto format = [&](std::string& t, std::size_t first, std::size_t last) {
            t.clear();
            for (std::size_t k = first; k < last; ++k) {
                if (o_.format == output_format::dump) {
                    append_dump_values(t, inputs, k);
                    t += ' ';
                    append_dump_values(t, results, k);
                } else {
                    t += stamp;
                    append_values(t, rows.ids[k], results, k);
                }
                t += '\n';
            }
        };
        write_positions_text(count, format);
    }

    // --format hdf5 into a regular file: the table is made by every rank
    // together (parallel HDF5 over MPI-IO) in the staged file, from the
    // first frame on. False for a stream or a compressed file, which rank
    // 0 writes alone.
    bool table_in_file() {
        if (hdf5_) return hdf5_in_file_;
        const std::string into = out_.path_for_writers();
        if (into.empty()) return false;
        const hdf5_sharing sharing{[](std::int64_t access) {
                                       if (H5Pset_fapl_mpio(access, MPI_COMM_WORLD, MPI_INFO_NULL) < 0)
                                           throw std::runtime_error("HDF5 output: the MPI-IO driver failed");
                                   },
                                   distributed::rank() == 0};
        writing_table([&] {
            hdf5_ = std::make_unique<hdf5_table>(into, result_names(o_), result_units(o_), result_flags(o_), &sharing);
        });
        hdf5_in_file_ = true;
        return true;
    }

    // A step of every rank's writing of the table, a fault on any rank
    // thrown on all, named as the output's.
    void writing_table(const std::function<void()>& step) {
        distributed::together([&] {
            try {
                step();
            } catch (const std::runtime_error& e) {
                throw std::runtime_error("cannot write " + o_.output + ": " + e.what());
            }
        });
    }

    // --format hdf5: the ranks' rows, in ID order (the ranks hold
    // contiguous shares of the IDs, in rank order). Into a regular file each
    // rank writes its own at their place, after the rows of the ranks before
    // it; else they are appended to rank 0's table one rank after another.
    // Either way the rows one process appends.
    void write_hdf5_rows(long long timestep, distributed::spread_rows& rows, int slices) {
        measurements& m = rows.m;
        mask_directionless(rows.no_direction, m, slices);
        const std::vector<dump_column> results = measurement_columns(m, slices, o_.columns, o_.degrees);
        if (table_in_file()) {
            const std::size_t count = rows.ids.size();
            const auto at = static_cast<std::size_t>(distributed::before_this_rank(static_cast<long long>(count)));
            // The frame's extent is set by every rank before any writes its
            // rows, and a rank's fault in its writes stops them all only after.
            writing_table([&] { hdf5_->claim_frame(rows.total); });
            writing_table([&] { hdf5_->place_rows(timestep, rows.total, at, rows.ids.data(), count, results); });
            writing_table([&] { hdf5_->end_frame(timestep); });
            return;
        }
        // The kinds of the columns from the options (a rank without rows has no values to tell them by).
        const std::vector<bool> flag = result_flags(o_);
        const std::size_t width = 1 + flag.size(), count = rows.ids.size();
        std::vector<double> mine(width * count);
        for (std::size_t k = 0; k < count; ++k) {
            double* row = mine.data() + k * width;
            row[0] = static_cast<double>(rows.ids[k]);
            for (std::size_t c = 0; c < flag.size(); ++c) {
                const dump_column& col = results[c];
                row[1 + c] = flag[c] ? (col.flags[k * col.stride] ? 1 : 0) : col.values[k * col.stride];
            }
        }
        distributed::together([&] {
            distributed::gather_in_turn(mine, [&](int, const std::vector<double>& values) {
                if (!hdf5_)
                    hdf5_ = std::make_unique<hdf5_table>(result_names(o_), result_units(o_), result_flags(o_));
                const std::size_t n = values.size() / width;
                if (n == 0) return;
                std::vector<long long> ids(n);
                std::vector<std::vector<unsigned char>> flags(flag.size());
                std::vector<dump_column> columns;
                for (std::size_t k = 0; k < n; ++k) ids[k] = static_cast<long long>(values[k * width]);
                for (std::size_t c = 0; c < flag.size(); ++c) {
                    if (!flag[c]) {
                        columns.push_back({"", values.data() + 1 + c, nullptr, width});
                        continue;
                    }
                    flags[c].resize(n);
                    for (std::size_t k = 0; k < n; ++k) flags[c][k] = values[k * width + 1 + c] != 0;
                    columns.push_back({"", nullptr, flags[c].data(), 1});
                }
                hdf5_->append_rows(timestep, rows.total, ids.data(), n, columns);
            });
            if (distributed::rank() != 0) return;
            if (!hdf5_) hdf5_ = std::make_unique<hdf5_table>(result_names(o_), result_units(o_), result_flags(o_));
            hdf5_->end_frame(timestep);
        });
    }

    // feret neighbours: the rank's rows' faces, a line each, at their place in
    // the output (a dump local frame's header first, counting every rank's).
    void write_faces(long long timestep, distributed::spread_rows& rows) {
        const measurements& m = rows.m;
        const bool dump = o_.format == output_format::dump;
        const long long entries = distributed::sum_over_ranks(static_cast<long long>(m.faces.size()));
        std::string stamp;
        if (dump) {
            std::string header;
            if (distributed::rank() == 0) {
                std::vector<std::string> names = result_names(o_);
                names.insert(names.begin(), "id");
                append_local_header(header, source_.header, entries, names);
            }
            write_ordered_text(header);
        } else {
            append_integer(stamp, timestep);
            stamp += '\t';
        }
        const auto format = [&](std::string& t, std::size_t first, std::size_t last) {
            t.clear();
            for (std::size_t k = first; k < last; ++k)
                append_faces(t, stamp, rows.ids[k], m.faces.data() + m.face_start[k], m.faces.data() + m.face_start[k + 1],
                             [](int id) { return static_cast<long long>(id); }, o_.face_columns, dump);
        };
        write_positions_text(rows.ids.size(), format);
    }

    // The text of the rank's `count` positions at their place in the output,
    // as format(text, first, last) makes it a piece at a time: formatted once
    // to learn its length, kept when it is small, else formatted again as it
    // is written. The pieces are formatted on every worker, a round of a few
    // pieces a worker at a time (the text alive is bounded by the round, not
    // by the rank's rows), and written in order.
    void write_positions_text(std::size_t count,
                              const std::function<void(std::string&, std::size_t, std::size_t)>& format) {
        constexpr std::size_t rows_a_piece = 512;
        constexpr std::size_t kept_text = std::size_t(64) << 20;
        constexpr long long pieces_a_worker = 2;
        const long long pieces = static_cast<long long>((count + rows_a_piece - 1) / rows_a_piece);
        const int workers = worker_count(static_cast<long long>(count), o_.threads);
        const long long round = std::min(pieces, pieces_a_worker * workers);
        std::vector<std::string> texts(static_cast<std::size_t>(round));
        // Formats the pieces [first, first + n) into texts[0, n).
        const auto format_round = [&](long long first, long long n) {
            parallel_chunks(std::min<long long>(workers, n), n, [&](long long c, int) {
                const std::size_t row = static_cast<std::size_t>(first + c) * rows_a_piece;
                format(texts[static_cast<std::size_t>(c)], row, std::min(count, row + rows_a_piece));
            });
        };
        std::vector<std::string> kept_pieces;
        std::size_t bytes = 0;
        bool kept = true;
        for (long long first = 0; first < pieces; first += round) {
            const long long n = std::min(round, pieces - first);
            format_round(first, n);
            for (long long c = 0; c < n; ++c) {
                bytes += texts[static_cast<std::size_t>(c)].size();
                if (kept && bytes > kept_text) {
                    kept = false;
                    std::vector<std::string>().swap(kept_pieces);
                }
                if (kept) kept_pieces.push_back(std::move(texts[static_cast<std::size_t>(c)]));
            }
        }
        out_.begin_ordered(bytes);
        if (kept) {
            for (const std::string& piece : kept_pieces) out_.write_mine(piece);
        } else {
            for (long long first = 0; first < pieces; first += round) {
                const long long n = std::min(round, pieces - first);
                format_round(first, n);
                for (long long c = 0; c < n; ++c) out_.write_mine(texts[static_cast<std::size_t>(c)]);
            }
        }
        out_.end_ordered();
    }

    const command_options& o_;
    distributed::spread_output& out_;
    std::vector<double>* records_;
    bool header_written_ = false;
    dump_source source_;
    census_count census_;  // rank 0's
    std::unique_ptr<hdf5_table> hdf5_;  // --format hdf5: rank 0's table, or every rank's, from the first frame
    bool hdf5_in_file_ = false;         // ... made in the staged file by every rank together
    summary summary_{o_.summary_choice};  // rank 0's frames
    phase_clock phases_{program, distributed::rank() == 0};  // rank 0's phases
};

// One dump that every rank reads its share of, as the series of one input.
class spread_series {
public:
    explicit spread_series(const std::string& path) : reader_(path) {}
    const std::string& name() const { return reader_.name(); }
    bool next(dump_frame& frame, const std::function<bool(const std::string&)>& keep,
              const std::function<bool(const std::string&)>& finite) {
        if (!reader_.next(frame, keep, finite)) return false;
        name_piece(frame);
        return true;
    }
    bool skip(dump_frame& header_only) {
        if (!reader_.skip(header_only)) return false;
        name_piece(header_only);
        return true;
    }
    bool peek_timestep(long long& timestep, long long& line, std::string& file) {
        file = reader_.name();
        return reader_.peek_timestep(timestep, line);
    }

private:
    // The frame's one piece, as the series of one input names it.
    void name_piece(dump_frame& frame) const {
        frame.pieces.assign(1, dump_piece{reader_.name(), 0, frame.timestep_line, frame.first_atom_line});
    }
    distributed::spread_dump_reader reader_;
};

// A dump that rank 0 reads alone (compressed, a pipe, several inputs or
// per-processor pieces that are not all plain files), or a file of another
// format, each frame shared out among the ranks as it comes.
class scattered_series {
public:
    // `series`: rank 0's, null on the others.
    explicit scattered_series(std::unique_ptr<frame_series> series) : series_(std::move(series)) {}
    bool next(dump_frame& frame, const std::function<bool(const std::string&)>& keep,
              const std::function<bool(const std::string&)>& finite) {
        bool got = false;
        distributed::together([&] { got = series_ && series_->next(frame, keep, finite); });
        return distributed::share_frame(frame, got);
    }
    bool skip(dump_frame& header_only) {
        bool got = false;
        distributed::together([&] { got = series_ && series_->skip(header_only); });
        return distributed::share_frame(header_only, got);
    }
    bool peek_timestep(long long& timestep, long long& line, std::string& file) {
        bool got = false;
        distributed::together([&] { got = series_ && series_->peek_timestep(timestep, line, file); });
        long long words[3] = {got ? 1 : 0, timestep, line};
        std::string text(reinterpret_cast<const char*>(words), sizeof words);
        text += file;
        distributed::share_text(text);
        std::memcpy(words, text.data(), sizeof words);
        timestep = words[1];
        line = words[2];
        file = text.substr(sizeof words);
        return words[0] != 0;
    }

private:
    std::unique_ptr<frame_series> series_;
};

// How the ranks read a run's input.
enum class reading {
    shares,        // every rank reads its share of one plain dump file
    rank_0_shares, // rank 0 reads each frame and shares it out; then as with shares
    piece_shares   // every rank reads its share of each frame of one per-processor dump of plain files
};

// How the ranks can read the input of `o` (rank 0 decides). A particle
// file, a compressed dump, several inputs and inputs that cannot be looked
// at before they are read (standard input, a pipe, a FIFO) are read by rank
// 0 and shared out, and so are inputs at fault (rank 0 says what is wrong
// as one process does).
reading choose_reading(const command_options& o) {
    try {
        const std::string path = o.inputs.empty() ? o.input : o.inputs[0];
        if (o.inputs.size() > 1) return reading::rank_0_shares;
        // A name with '*' stands for several inputs, or for one by another name.
        const std::vector<std::vector<std::string>> inputs = expand_input(path);
        if (inputs.size() != 1 || (path.find('*') != std::string::npos && inputs[0] != std::vector<std::string>{path}))
            return reading::rank_0_shares;
        const std::vector<std::string>& pieces = inputs[0];
        if (pieces != std::vector<std::string>{path})
            return distributed::pieces_splittable(pieces) ? reading::piece_shares : reading::rank_0_shares;
        struct stat st {};
        if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return reading::rank_0_shares;
        text::line_reader in(path, "a dump or a particle file");
        if (!is_dump(in)) return reading::rank_0_shares;
        return distributed::splittable(path) ? reading::shares : reading::rank_0_shares;
    } catch (const std::exception&) {
        return reading::rank_0_shares;
    }
}

// Rank 0's reading of the orientation file (nothing on the other ranks).
using orientation_reading = background<std::vector<orientation_record>>;

// The run of every rank on an input read in shares: run(records, writer)
// reads and measures its frames. Collective. `orientation_file`: the path
// as given (options name it as messages do).
template <class frames_run>
int run_with_writer(const command_options& options, std::vector<std::string> inputs, const std::string& orientation_file,
                    orientation_reading& orientation, const frames_run& run) {
    const bool from_file = options.orientation == orientation_source::file && distributed::rank() == 0;
    distributed::together([&] {
        if (options.summary && distributed::rank() == 0) check_summary_outputs(options);
    });
    inputs.push_back(orientation_file);
    // feret summary writes files of its own.
    distributed::spread_output out(options.summary ? std::string() : options.output, inputs, options.compress);
    std::vector<double> records;  // this rank's slice
    spread_writer writer(options, out, &records);
    static const std::vector<orientation_record> none;
    // Asked for by every rank at each frame, before its rows are assembled:
    // at the first, rank 0 shares the records out and keeps only its slice.
    bool shared = options.orientation != orientation_source::file;
    const orientation_records take_records = [&]() -> const std::vector<orientation_record>& {
        if (shared) return none;
        std::vector<orientation_record>* read = nullptr;
        distributed::together([&] {
            if (from_file) read = &orientation.get();
        });
        records = distributed::share_records(read ? read->size() : 0, [read](std::size_t k, double* out) {
            const orientation_record& r = (*read)[k];
            out[0] = static_cast<double>(r.id);
            std::copy(r.vector, r.vector + 3, out + 1);
            out[4] = static_cast<double>(r.line);
        });
        if (read) std::vector<orientation_record>().swap(*read);
        shared = true;
        return none;
    };
    run(take_records, writer);
    writer.finish();
    return 0;
}

// The same on a series of dump frames.
template <class series>
int run_series(const command_options& o, series& frames, std::vector<std::string> inputs,
               const std::string& orientation_file, orientation_reading& orientation) {
    return run_with_writer(o, std::move(inputs), orientation_file, orientation,
                      [&](const orientation_records& records, spread_writer& writer) {
                          run_dump(o, frames, records, writer);
                      });
}

int run_input(const command_options& options, reading how, orientation_reading& orientation);

// Rank 0 reads the orientation file on another core from the start, while
// the input is opened and its first frame read; its faults come first, as
// if it had been read first (the other ranks end on the fault they met,
// and rank 0 reports).
int run_ranks(const command_options& options, reading how) {
    const bool from_file = options.orientation == orientation_source::file && distributed::rank() == 0;
    const std::string& path = options.orientation_file;
    orientation_reading orientation(
        [&path, from_file] { return from_file ? read_orientation_file(path) : std::vector<orientation_record>{}; },
        from_file && path != "-");
    try {
        return run_input(options, how, orientation);
    } catch (...) {
        if (orientation.failed()) orientation.get();
        throw;
    }
}

int run_input(const command_options& options, reading how, orientation_reading& orientation) {
    command_options o = options;
    if (o.inputs.empty()) o.inputs.push_back(o.input);
    o.input = text::input_name(o.inputs[0]);
    if (!o.orientation_file.empty()) o.orientation_file = text::input_name(o.orientation_file);
    if (how == reading::shares) {
        spread_series frames(o.inputs[0]);
        o.input = frames.name();
        return run_series(o, frames, {o.inputs[0]}, options.orientation_file, orientation);
    }
    if (how == reading::piece_shares) {
        // The pieces as rank 0 finds them, for every rank ('\0' between names).
        std::string names;
        distributed::together([&] {
            if (distributed::rank() != 0) return;
            const std::vector<std::vector<std::string>> inputs = expand_input(o.inputs[0]);
            for (const std::string& piece : inputs.at(0)) names += piece + '\0';
        });
        distributed::share_text(names);
        std::vector<std::string> paths;
        for (std::size_t at = 0, end; (end = names.find('\0', at)) != std::string::npos; at = end + 1)
            paths.push_back(names.substr(at, end - at));
        // Its next(), skip() and peek_timestep() are those of the series of the one input.
        distributed::spread_pieces_reader frames(paths);
        return run_series(o, frames, frames.files(), options.orientation_file, orientation);
    }
    // Rank 0 opens the inputs as one process does.
    std::unique_ptr<frame_series> series;
    std::unique_ptr<text::line_reader> particles;
    std::vector<std::string> files;
    int dump = 1;
    distributed::together([&] {
        if (distributed::rank() != 0) return;
        if (o.inputs.size() == 1 && expand_input(o.inputs[0]) == std::vector<std::vector<std::string>>{o.inputs}) {
            // As one process reads one file: told a dump by its first line.
            auto in = std::make_unique<text::line_reader>(o.inputs[0], "a dump or a particle file");
            files = {o.inputs[0]};
            const input_format format = input_format_of(*in);
            if (format != input_format::particle_file) {
                series = std::make_unique<frame_series>(std::move(in), format);
            } else {
                dump = 0;
                particles = std::move(in);
            }
        } else {
            series = std::make_unique<frame_series>(o.inputs);
            files = series->files();
        }
    });
    distributed::decide(&dump, 1);
    // (o.input names the first input, as one process names it.)
    if (!dump)
        return run_with_writer(o, files, options.orientation_file, orientation,
                          [&](const orientation_records& records, spread_writer& writer) {
                              run_particle_file(o, particles.get(), records, writer);
                          });
    scattered_series frames(std::move(series));
    return run_series(o, frames, files, options.orientation_file, orientation);
}

// feret under mpirun: rank 0 reads the command line and says how the run
// goes on; every rank then reads its share of the input, or rank 0 reads it
// and shares each frame out, and every rank measures and writes its share.
int distributed_command(int argc, char** argv) {
    enum : int { end_now = 0, go_on = 1 };
    int decision[3] = {end_now, 0, 0};
    command_options options;
    const bool root = distributed::rank() == 0;
    if (root) {
        int status = 0;
        if (!parse_command_line(argc, argv, options, status)) {
            decision[1] = status;
        } else {
            decision[0] = go_on;
            decision[2] = static_cast<int>(choose_reading(options));
        }
    }
    distributed::decide(decision, 3);
    if (decision[0] == end_now) {
        distributed::finish();
        return decision[1];
    }
    const reading how = static_cast<reading>(decision[2]);
    int status = 0;
    if (!root && !parse_command_line(argc, argv, options, status)) {
        distributed::finish();
        return status;
    }
    if (options.format == output_format::vtk || options.format == output_format::lammps || !options.cells_vtk.empty()) {
        // VTK and data files are written by one process for now: rank 0 runs the
        // command as one process does, the others wait without spinning.
        if (root) status = run_command(options);
        distributed::decide(&status, 1);
        distributed::finish();
        return status;
    }
    const auto body = [&] {
        try {
            return run_ranks(options, how);
        } catch (const input_error& e) {
            const std::string hint = e.line() == 0 ? distributed::descriptor_hint(e.file()) : std::string();
            if (hint.empty() || e.message().rfind("cannot open", 0) != 0) throw;
            throw input_error(e.file(), 0, e.message() + hint);
        }
    };
    if (root) {
        status = run_guarded(program, body);
    } else {
        // Faults reach every rank alike; rank 0 reports them.
        try {
            status = body();
        } catch (const std::exception&) {
            status = 1;
        }
    }
    distributed::finish();
    return status;
}

}  // namespace

bool run_distributed(int argc, char** argv, int& status) {
    distributed::attach_to_launcher();
    if (std::string fault; distributed::start_up_refused(fault)) {
        // Every rank ends before MPI starts, and mpirun with them. Rank 0
        // says why and fails the job; the others end quietly, so that mpirun
        // does not cut rank 0 short on their status.
        if (!fault.empty()) std::fprintf(stderr, "%s: %s\n", program, fault.c_str());
        status = distributed::launched_as_root() ? 1 : 0;
        return true;
    }
    if (!distributed::active()) return false;
    // mpirun ends a job by SIGCONT, then after odls_base_sigkill_timeout
    // seconds (1 unless set) SIGTERM: a run that is being ended waits for
    // the SIGTERM rather than commit in between (and leave its new output
    // behind a run that mpirun says failed).
    double pause = 1;
    if (const char* set = std::getenv("OMPI_MCA_odls_base_sigkill_timeout")) pause = std::max(0.0, std::atof(set));
    hold_commits_after_sigcont(pause + 1);
    // Until the rank is about to exit, a signal puts every earlier output back.
    keep_commits_undoable();
    status = distributed_command(argc, argv);
    settle_commits();
    return true;
}

}  // namespace feret
