#include "analysis/feret_command.hh"

// The frame loop of the feret command: the input read once, told a dump from
// a particle file by its first line, and every chosen frame measured and
// written. The command line is in feret_cli.cc, the record files in
// record_files, frame assembly in frames, the table in table_output.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "analysis/distributed.hh"
#include "analysis/dump.hh"
#include "analysis/dump_writer.hh"
#ifdef FERET_MPI
#include "analysis/spread_input.hh"
#include "analysis/spread_output.hh"
#endif
#include "analysis/error.hh"
#include "analysis/frames.hh"
#include "analysis/record_files.hh"
#include "analysis/run.hh"
#include "analysis/table_output.hh"
#include "analysis/text_input.hh"
#include "analysis/tools.hh"

namespace feret {

namespace {

using namespace command;

// "1 particle", "2 particles".
std::string count_of(long long n, const char* noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// The dump format's side of a frame: the header and columns of the input
// as read, and the input row of each particle row.
struct dump_source {
    dump_header header;
    std::vector<dump_column> columns;
    std::vector<std::size_t> input_row;
    std::vector<double> ids;  // a particle file's IDs, as the column points to them
};

// A dump frame's own header and every column of it (the reader keeps them
// all for this format); particle rows point to their atom lines.
void take_dump_source(const dump_frame& d, const frame_particles& f, dump_source& s) {
    s.header.timestep = d.timestep;
    for (int a = 0; a < 3; ++a) {
        s.header.box[a][0] = d.box[a][0];
        s.header.box[a][1] = d.box[a][1];
        s.header.box_flags[a] = d.box_flags[a];
    }
    s.columns.clear();
    for (std::size_t j = 0; j < d.kept.size(); ++j)
        s.columns.push_back({d.column_names[static_cast<std::size_t>(d.kept[j])], d.values[j].data()});
    // A row's line counts in its own piece's file.
    s.input_row.resize(f.lines.size());
    for (std::size_t r = 0; r < f.lines.size(); ++r) {
        // (A share of a frame's rows holds values from the frame's row first_row on.)
        if (d.pieces.empty()) {
            s.input_row[r] = static_cast<std::size_t>(f.lines[r] - d.first_atom_line) - d.first_row;
            continue;
        }
        const dump_piece& piece = d.pieces[f.file_of_row.empty() ? 0 : f.file_of_row[r]];
        s.input_row[r] = piece.first_row + static_cast<std::size_t>(f.lines[r] - piece.first_atom_line) - d.first_row;
    }
}

// A particle file has no header: timestep 0, the box of --box, flags from
// --periodic, and the columns of its records.
void take_particle_source(const command_options& o, const frame_particles& f, dump_source& s) {
    s.header.timestep = f.timestep;
    for (int a = 0; a < 3; ++a) {
        s.header.box[a][0] = o.box_override.lo[a];
        s.header.box[a][1] = o.box_override.hi[a];
        s.header.box_flags[a] = o.has_periodic && o.periodic[a] ? "pp" : "ff";
    }
    const particle_set& p = f.particles;
    s.ids.assign(p.ids.begin(), p.ids.end());
    s.columns = {{"id", s.ids.data()},
                 {"x", p.centres.data(), nullptr, 3},
                 {"y", p.centres.data() + 1, nullptr, 3},
                 {"z", p.centres.data() + 2, nullptr, 3},
                 {"radius", p.radii.data()}};
    s.input_row.resize(p.ids.size());
    for (std::size_t r = 0; r < s.input_row.size(); ++r) s.input_row[r] = r;
}

// Spheres that reach beyond a bound of the box on a non-periodic axis: the
// container ends there, so their cells are cut inside the sphere.
std::size_t spheres_beyond_bounds(const frame_particles& f) {
    const box& b = f.bounds.domain;
    std::size_t count = 0;
    for (std::size_t r = 0; r < f.particles.radii.size(); ++r) {
        const double radius = f.particles.radii[r];
        for (int a = 0; a < 3; ++a) {
            const double c = f.particles.centres[3 * r + static_cast<std::size_t>(a)];
            if (!b.periodic[a] && (c - radius < b.lo[a] || c + radius > b.hi[a])) {
                ++count;
                break;
            }
        }
    }
    return count;
}

// The options a frame is measured with.
measure_options frame_options(const command_options& o, const frame_particles& f) {
    measure_options mo = f.bounds;
    mo.clip = o.clip;
    mo.clip_region = o.clip_region;
    mo.slices = o.profile ? o.slices : 0;
    mo.boundary = true;
    mo.threads = o.threads;
    mo.progress_label = program;
    return mo;
}

// "FILE: timestep T: WHAT: MESSAGE" for a fault of the box, the clip region or another argument.
std::string argument_fault(const command_options& o, const std::string& at, const argument_error& e) {
    const std::string what = e.which() == input::clip_region ? "--clip"
                             : e.which() == input::domain    ? (o.has_box ? "--box" : "the box")
                                                             : input_name(e.which());
    return at + what + ": " + e.message();
}

// The census lines of a measured frame on standard error.
void print_census(const command_options& o, long long timestep, long long left_out, long long beyond,
                  const measurements& m) {
    if (o.skip_outside)
        std::fprintf(stderr, "feret: timestep %lld: %s outside the box left out\n", timestep,
                     count_of(left_out, "particle").c_str());
    if (beyond > 0)
        std::fprintf(stderr,
                     "feret: timestep %lld: %s beyond the box's bounds on a non-periodic axis (their cells are "
                     "cut inside the sphere)\n",
                     timestep, (count_of(beyond, "sphere") + (beyond == 1 ? " reaches" : " reach")).c_str());
    std::fprintf(stderr, "feret: timestep %lld: %s held, %s, %s on the bounds\n", timestep,
                 count_of(m.held, "particle").c_str(), count_of(m.empty, "empty cell").c_str(),
                 count_of(m.on_bounds, "cell").c_str());
    std::fflush(stderr);
}

// A dump frame's header with the input's columns and the results' names.
std::string dump_frame_header(const dump_source& source, long long atoms, int slices) {
    static const unsigned char flag = 0;
    measured_window names_only;
    names_only.boundary = &flag;
    std::vector<dump_column> columns = source.columns;
    for (dump_column& c : measurement_columns(names_only, slices)) columns.push_back(std::move(c));
    std::string text;
    append_dump_header(text, source.header, atoms, columns);
    return text;
}

class frame_writer {
public:
    frame_writer(const command_options& o, table_output& out) : o_(o), out_(out) {}

    // `d` is the frame as read, null for a particle file.
    void measure_and_write(frame_particles& f, const dump_frame* d) {
        const measure_options mo = frame_options(o_, f);
        const bool dump = o_.format == output_format::dump;
        if (dump) {
            if (d) take_dump_source(*d, f, source_);
            else take_particle_source(o_, f, source_);
        }
        const std::string at = f.files[0] + ": timestep " + std::to_string(f.timestep) + ": ";
        const int workers = worker_count(static_cast<long long>(f.order.size()), o_.threads);
        measurements m;
        try {
            if (out_.staged()) {
                // Rows go to the staged file while the cells are computed, a
                // window at a time; a failed frame leaves no file behind.
                write_header();
                if (dump) write_dump_header(f, mo.slices);
                const std::size_t width = static_cast<std::size_t>(mo.slices) + 1;
                // Windows come in ascending ID order, the table's order. Each
                // is written on this thread while the other workers compute
                // the next one.
                m = measure_in_order(f.particles, f.directions, mo, [&](const measured_window& computed) {
                    const measured_window w = masked_window(f, computed, mo.slices);
                    if (dump) {
                        write_dump_rows(f, measurement_columns(w, mo.slices), w.first, w.last, w.first, 1);
                        return;
                    }
                    write_positions(out_, f.timestep, w.first, w.last, 1, [&](std::string& t, std::size_t k) {
                        const std::size_t i = k - w.first;
                        append_values(t, f.particles.ids[f.order[k]], w.lower[i], w.upper[i],
                                      w.volume[i], w.boundary && w.boundary[i], w.profile ? w.profile + i * width : nullptr,
                                      mo.slices);
                    });
                });
            } else {
                m = measure(f.particles, f.directions, mo);
                mask_directionless(f.no_direction, m, mo.slices);
            }
        } catch (const row_error& e) {
            throw std::runtime_error(row_fault(f, e));
        } catch (const argument_error& e) {
            throw std::runtime_error(argument_fault(o_, at, e));
        } catch (const check_failure& e) {
            throw std::runtime_error(at + e.what());
        }
        print_census(o_, f.timestep, static_cast<long long>(f.left_out),
                     static_cast<long long>(spheres_beyond_bounds(f)), m);
        if (!out_.staged()) {
            // Standard output takes a frame only once it is complete.
            write_header();
            if (dump) {
                write_dump_header(f, mo.slices);
                // The rows of m are the particle rows.
                write_dump_rows(f, measurement_columns(m, mo.slices), 0, f.order.size(), std::size_t(-1), workers);
            } else {
                write_frame(out_, f.timestep, f.order, f.particles, m, mo.slices, workers);
            }
        }
        out_.end_frame();
    }

    void finish() {
        write_header();
        out_.commit();
    }

    // Frame assembly runs directly, the directions with it.
    assembly_step assembly() const { return nullptr; }
    bool directions_later() const { return false; }
    particle_records read_particles(text::line_reader* in) const { return read_particle_records(*in); }

private:
    // The table's one header line; a dump has a header per frame instead.
    void write_header() {
        if (header_written_ || o_.format == output_format::dump) return;
        out_.write(header_line(o_.profile ? o_.slices : -1));
        header_written_ = true;
    }

    void write_dump_header(const frame_particles& f, int slices) {
        out_.write(dump_frame_header(source_, static_cast<long long>(f.order.size()), slices));
    }

    // The atom lines of positions [first, last): the input's columns, then
    // the results, of row `results_first` for position `first` and on
    // (size_t(-1): results by particle row).
    void write_dump_rows(const frame_particles& f, const std::vector<dump_column>& results, std::size_t first,
                         std::size_t last, std::size_t results_first, int workers) {
        write_lines(out_, first, last, workers, [&](std::string& t, std::size_t k) {
            const std::size_t r = f.order[k];
            append_dump_values(t, source_.columns, source_.input_row[r]);
            t += ' ';
            append_dump_values(t, results, results_first == std::size_t(-1) ? r : k - results_first);
        });
    }

    const command_options& o_;
    table_output& out_;
    bool header_written_ = false;
    dump_source source_;
};

#ifdef FERET_MPI
// Gives back the memory of a frame's rows.
void release_rows(frame_particles& f) {
    decltype(f.particles.ids)().swap(f.particles.ids);
    std::vector<double>().swap(f.particles.centres);
    std::vector<double>().swap(f.particles.radii);
    std::vector<point>().swap(f.directions);
    std::vector<double>().swap(f.vectors);
    std::vector<long long>().swap(f.lines);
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
            if (d) take_dump_source(*d, f, source_);
            else take_particle_source(o_, f, source_);
        }
        // What the rows were made from is not needed any more, but for the
        // input's columns the dump format writes back.
        std::vector<double>().swap(f.vectors);
        std::vector<std::uint32_t>().swap(f.order);
        if (!dump && d)
            for (std::vector<double>& v : d->values) std::vector<double>().swap(v);
        const std::string at = f.files[0] + ": timestep " + std::to_string(f.timestep) + ": ";
        const distributed::fault_text describe = [&](const std::exception& e,
                                                     const distributed::row_origin* rows) -> std::string {
            if (const auto* r = dynamic_cast<const row_error*>(&e)) {
                // The rows at fault as a frame of their own: one or two.
                frame_particles g;
                g.files = f.files;
                const std::size_t n = r->other_row() == row_error::no_row ? 1 : 2;
                for (std::size_t k = 0; k < n; ++k) {
                    g.lines.push_back(rows[k].line);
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
        in.directions = f.directions.data();
        in.lines = f.lines.data();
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
        const long long left_out = distributed::sum_over_ranks(static_cast<long long>(f.left_out));
        if (distributed::rank() == 0) print_census(o_, f.timestep, left_out, beyond, rows.m);
        write_header();
        if (dump)
            write_ordered_text(distributed::rank() == 0
                                   ? dump_frame_header(source_, static_cast<long long>(rows.total), mo.slices)
                                   : std::string());
        write_rows(f.timestep, rows, mo.slices);
        out_.end_frame();
    }

    void finish() {
        write_header();
        out_.commit();
    }

private:
    // Rank 0's text, at the place the ranks have come to.
    void write_ordered_text(const std::string& text) {
        out_.begin_ordered(text.size());
        if (!text.empty()) out_.write_mine(text);
        out_.end_ordered();
    }

    void write_header() {
        if (header_written_ || o_.format == output_format::dump) return;
        write_ordered_text(distributed::rank() == 0 ? header_line(o_.profile ? o_.slices : -1) : std::string());
        header_written_ = true;
    }

    // The rank's rows, in ID order, at their place in the output. The text
    // is formatted once to learn its length; kept when it is small, else
    // formatted again as it is written.
    void write_rows(long long timestep, distributed::spread_rows& rows, int slices) {
        measurements& m = rows.m;
        const std::size_t count = rows.ids.size(), width = static_cast<std::size_t>(slices) + 1;
        mask_directionless(rows.no_direction, m, slices);
        std::vector<dump_column> inputs, results;
        if (o_.format == output_format::dump) {
            const std::size_t payload = source_.columns.size();
            for (std::size_t j = 0; j < payload; ++j)
                inputs.push_back({source_.columns[j].name, rows.payload.data() + j, nullptr, payload});
            results = measurement_columns(m, slices);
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
                    append_values(t, rows.ids[k], m.lower[k], m.upper[k], m.volume[k], !m.boundary.empty() && m.boundary[k],
                                  slices > 0 ? &m.profile[k * width] : nullptr, slices);
                }
                t += '\n';
            }
        };
        constexpr std::size_t rows_a_piece = 4096;
        constexpr std::size_t kept_text = std::size_t(64) << 20;
        std::vector<std::string> pieces;
        std::size_t bytes = 0;
        bool kept = true;
        std::string t;
        for (std::size_t first = 0; first < count; first += rows_a_piece) {
            format(t, first, std::min(count, first + rows_a_piece));
            bytes += t.size();
            if (kept && bytes > kept_text) {
                kept = false;
                std::vector<std::string>().swap(pieces);
            }
            if (kept) pieces.push_back(t);
        }
        out_.begin_ordered(bytes);
        if (kept) {
            for (const std::string& piece : pieces) out_.write_mine(piece);
        } else {
            for (std::size_t first = 0; first < count; first += rows_a_piece) {
                format(t, first, std::min(count, first + rows_a_piece));
                out_.write_mine(t);
            }
        }
        out_.end_ordered();
    }

    const command_options& o_;
    distributed::spread_output& out_;
    std::vector<double>* records_;
    bool header_written_ = false;
    dump_source source_;
};
#endif

// The timesteps read so far, each with the file and line of its value. A
// timestep met again (frames written in pieces, one per processor, and
// joined, or a run restarted into the same file) would be measured as
// packings of their own. The series itself refuses a timestep in two inputs.
class timestep_register {
public:
    void add(const dump_frame& f) {
        const std::string& file = f.pieces.empty() ? std::string() : f.pieces[0].file;
        check(f.timestep, f.timestep_line, file);
        seen_.emplace(f.timestep, std::make_pair(file, f.timestep_line));
    }
    // A fault if `timestep` (on `line` of `file`) has been read before.
    void check(long long timestep, long long line, const std::string& file) const {
        const auto first = seen_.find(timestep);
        if (first == seen_.end()) return;
        const std::string where = first->second.first == file ? "" : first->second.first + " ";
        throw input_error(file, line, "timestep " + std::to_string(timestep) + " is repeated (first on " + where +
                                          "line " + std::to_string(first->second.second) + ")");
    }
    // The next frame's timestep in the same input, if the reader can see it
    // ahead: pieces of one timestep follow one another, so a frame is not
    // measured when the next one repeats it.
    template <class series>
    void check_ahead(series& frames) const {
        long long timestep = 0, line = 0;
        std::string file;
        if (frames.peek_timestep(timestep, line, file)) check(timestep, line, file);
    }

private:
    std::unordered_map<long long, std::pair<std::string, long long>> seen_;
};

std::string timestep_list(const std::vector<long long>& timesteps) {
    std::string text;
    const std::size_t shown = std::min<std::size_t>(timesteps.size(), 10);
    for (std::size_t k = 0; k < shown; ++k) text += (k ? ", " : "") + std::to_string(timesteps[k]);
    if (timesteps.size() > shown) text += ", ... (" + std::to_string(timesteps.size()) + " frames)";
    return text;
}

// The inputs as a message names them when no one file is at fault.
std::string inputs_name(const command_options& o) {
    if (o.inputs.size() <= 1) return o.input;
    std::string text;
    const std::size_t shown = std::min<std::size_t>(o.inputs.size(), 3);
    for (std::size_t k = 0; k < shown; ++k) text += (k ? ", " : "") + text::input_name(o.inputs[k]);
    if (o.inputs.size() > shown) text += " and " + std::to_string(o.inputs.size() - shown) + " more";
    return text;
}

// The orientation file's records, waited for when first needed.
using orientation_records = std::function<const std::vector<orientation_record>&()>;

template <class series, class writer_type>
void run_dump(const command_options& o, series& frames, const orientation_records& records, writer_type& writer) {
    const std::vector<std::string> names = wanted_columns(o);
    // The dump format writes every column of the input back.
    const bool every_column = o.format == output_format::dump;
    const auto wanted = [&](const std::string& name) {
        return every_column || std::find(names.begin(), names.end(), name) != names.end();
    };
    dump_frame frame, spare;
    frame_particles particles;
    timestep_register seen;
    // Reads the headers of the frames left, for their timesteps only. A
    // fault in them (a dump still being written ends in a partial frame)
    // ends this reading but not the run: nothing of theirs is measured.
    const auto read_the_rest = [&] {
        for (;;) {
            try {
                if (!frames.skip(spare)) return;
            } catch (const input_error&) {
                return;
            }
            seen.add(spare);
        }
    };
    const auto measure_frame = [&](dump_frame& d) {
        take_dump_frame(o, d, records(), particles, writer.assembly(), writer.directions_later());
        writer.measure_and_write(particles, &d);
    };
    switch (o.frames.which) {
    case frame_choice::kind::all:
        while (frames.next(frame, wanted)) {
            seen.add(frame);
            seen.check_ahead(frames);
            measure_frame(frame);
        }
        return;
    case frame_choice::kind::first:
        if (frames.next(frame, wanted)) {
            seen.add(frame);
            read_the_rest();  // before measuring: a repeat of the first frame is a fault
            measure_frame(frame);
        }
        return;
    case frame_choice::kind::last: {
        bool any = false;
        while (frames.next(spare, wanted)) {
            seen.add(spare);
            std::swap(frame, spare);
            any = true;
        }
        if (any) measure_frame(frame);
        return;
    }
    case frame_choice::kind::listed: {
        const std::vector<frame_choice::range>& listed = o.frames.listed;
        std::vector<char> matched(listed.size(), 0);
        // Single timesteps can all be found before the end; a range may match
        // any frame up to the last.
        std::size_t singles_left = 0;
        bool ranges = false;
        for (const frame_choice::range& r : listed) {
            if (r.single)
                ++singles_left;
            else
                ranges = true;
        }
        std::vector<long long> timesteps;
        // The reader has the frame's header (its timestep) before it asks
        // which columns to keep: frames not wanted keep none.
        const auto keep = [&](const std::string& name) { return o.frames.wanted(frame.timestep) && wanted(name); };
        while ((ranges || singles_left > 0) && frames.next(frame, keep)) {
            seen.add(frame);
            timesteps.push_back(frame.timestep);
            bool wanted_here = false;
            for (std::size_t k = 0; k < listed.size(); ++k) {
                if (!listed[k].matches(frame.timestep)) continue;
                wanted_here = true;
                if (!matched[k] && listed[k].single) --singles_left;
                matched[k] = 1;
            }
            if (!wanted_here) continue;
            seen.check_ahead(frames);
            measure_frame(frame);
        }
        for (std::size_t k = 0; k < listed.size(); ++k)
            if (!matched[k])
                throw input_error(inputs_name(o), 0,
                                  (listed[k].single ? "no frame at timestep " : "no frame in the range ") +
                                      listed[k].text + (o.inputs.size() > 1 ? " (the inputs' timesteps: " : " (the file's timesteps: ") +
                                      timestep_list(timesteps) + ")");
        // The frames after the last one wanted may repeat one of them.
        read_the_rest();
        return;
    }
    }
}

// `in`: the particle file, where this process reads it (the writer says who does).
template <class writer_type>
void run_particle_file(const command_options& o, text::line_reader* in, const orientation_records& records,
                       writer_type& writer) {
    if (!o.has_box)
        throw input_error(o.input, 0, "a particle file has no box: give --box X0 X1 Y0 Y1 Z0 Z1");
    if (o.has_radius_column || o.has_diameter_column || o.has_radius_value)
        throw input_error(o.input, 0,
                          "a particle file gives every radius: --radius, --diameter and --radius-value apply to dumps");
    if (!o.orientation_columns.empty())
        throw input_error(o.input, 0,
                          std::string("a particle file has no columns for ") +
                              (o.orientation == orientation_source::quaternion ? "--quaternion" : "--orientation") +
                              ": give --direction or --orientation-file");
    if (o.frames.which == frame_choice::kind::listed)
        for (const frame_choice::range& r : o.frames.listed)
            if (!r.matches(0))
                throw input_error(o.input, 0, "a particle file is one frame, at timestep 0; --frames lists " +
                                                  std::string(r.single ? "another: " : "a range without it: ") + r.text);
    particle_records read = writer.read_particles(in);
    frame_particles particles;
    take_particle_file(o, read, records(), particles, writer.assembly(), writer.directions_later());
    read = particle_records{};  // the frame holds its own copy
    writer.measure_and_write(particles, nullptr);
}

// Whether the input is a dump: its first line that is not blank starts with
// "ITEM:" (the dump reader says what is wrong with one that goes on
// otherwise). Passes over the blank lines; an input of nothing else is a fault.
bool is_dump(text::line_reader& in) {
    in.skip_blank_lines();
    for (std::size_t want = 64;; want *= 2) {
        const std::string_view ahead = in.peek(want);
        if (ahead.empty()) in.fail(0, "empty input: it holds no dump frame and no particle record");
        const char* const e = ahead.data() + ahead.size();
        const char* const p = text::skip_blanks(ahead.data(), e);
        if (e - p >= 5 || in.ended()) return e - p >= 5 && std::memcmp(p, "ITEM:", 5) == 0;
    }
}

int run_inputs(const command_options& options, const orientation_records& records);

#ifdef FERET_MPI
// One dump that every rank reads its share of, as the series of one input.
class spread_series {
public:
    explicit spread_series(const std::string& path) : reader_(path) {}
    const std::string& name() const { return reader_.name(); }
    bool next(dump_frame& frame, const std::function<bool(const std::string&)>& keep) {
        if (!reader_.next(frame, keep)) return false;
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
// per-processor pieces that are not all plain files), each frame shared out
// among the ranks as it comes.
class scattered_series {
public:
    // `series`: rank 0's, null on the others.
    explicit scattered_series(std::unique_ptr<dump_series> series) : series_(std::move(series)) {}
    bool next(dump_frame& frame, const std::function<bool(const std::string&)>& keep) {
        bool got = false;
        distributed::together([&] { got = series_ && series_->next(frame, keep); });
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
    std::unique_ptr<dump_series> series_;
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
        const std::vector<std::string> pieces = expand_pieces(path);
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
int run_spread(const command_options& options, std::vector<std::string> inputs, const std::string& orientation_file,
               orientation_reading& reading, const frames_run& run) {
    const bool from_file = options.orientation == orientation_source::file && distributed::rank() == 0;
    inputs.push_back(orientation_file);
    distributed::spread_output out(options.output, inputs, options.compress);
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
            if (from_file) read = &reading.get();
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
int run_spread(const command_options& o, series& frames, std::vector<std::string> inputs,
               const std::string& orientation_file, orientation_reading& reading) {
    return run_spread(o, std::move(inputs), orientation_file, reading,
                      [&](const orientation_records& records, spread_writer& writer) {
                          run_dump(o, frames, records, writer);
                      });
}

int run_spread(const command_options& options, reading how, orientation_reading& orientation);

// Rank 0 reads the orientation file on another core from the start, while
// the input is opened and its first frame read; its faults come first, as
// if it had been read first (the other ranks end on the fault they met,
// and rank 0 reports).
int run_spread(const command_options& options, reading how) {
    const bool from_file = options.orientation == orientation_source::file && distributed::rank() == 0;
    const std::string& path = options.orientation_file;
    orientation_reading orientation(
        [&path, from_file] { return from_file ? read_orientation_file(path) : std::vector<orientation_record>{}; },
        from_file && path != "-");
    try {
        return run_spread(options, how, orientation);
    } catch (...) {
        if (orientation.failed()) orientation.get();
        throw;
    }
}

int run_spread(const command_options& options, reading how, orientation_reading& orientation) {
    command_options o = options;
    if (o.inputs.empty()) o.inputs.push_back(o.input);
    o.input = text::input_name(o.inputs[0]);
    if (!o.orientation_file.empty()) o.orientation_file = text::input_name(o.orientation_file);
    if (how == reading::shares) {
        spread_series frames(o.inputs[0]);
        o.input = frames.name();
        return run_spread(o, frames, {o.inputs[0]}, options.orientation_file, orientation);
    }
    if (how == reading::piece_shares) {
        // The pieces as rank 0 finds them, for every rank ('\0' between names).
        std::string names;
        distributed::together([&] {
            if (distributed::rank() != 0) return;
            for (const std::string& piece : expand_pieces(o.inputs[0])) names += piece + '\0';
        });
        distributed::share_text(names);
        std::vector<std::string> paths;
        for (std::size_t at = 0, end; (end = names.find('\0', at)) != std::string::npos; at = end + 1)
            paths.push_back(names.substr(at, end - at));
        // Its next(), skip() and peek_timestep() are those of the series of the one input.
        distributed::spread_pieces_reader frames(paths);
        return run_spread(o, frames, frames.files(), options.orientation_file, orientation);
    }
    // Rank 0 opens the inputs as one process does.
    std::unique_ptr<dump_series> series;
    std::unique_ptr<text::line_reader> particles;
    std::vector<std::string> files;
    int dump = 1;
    distributed::together([&] {
        if (distributed::rank() != 0) return;
        if (o.inputs.size() == 1 && expand_pieces(o.inputs[0]) == o.inputs) {
            // As one process reads one file: told a dump by its first line.
            auto in = std::make_unique<text::line_reader>(o.inputs[0], "a dump or a particle file");
            files = {o.inputs[0]};
            if (is_dump(*in)) {
                series = std::make_unique<dump_series>(dump_reader(std::move(in)));
            } else {
                dump = 0;
                particles = std::move(in);
            }
        } else {
            series = std::make_unique<dump_series>(o.inputs);
            files = series->files();
        }
    });
    distributed::decide(&dump, 1);
    // (o.input names the first input, as one process names it.)
    if (!dump)
        return run_spread(o, files, options.orientation_file, orientation,
                          [&](const orientation_records& records, spread_writer& writer) {
                              run_particle_file(o, particles.get(), records, writer);
                          });
    scattered_series frames(std::move(series));
    return run_spread(o, frames, files, options.orientation_file, orientation);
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
    const auto body = [&] {
        try {
            return run_spread(options, how);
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
#endif

}  // namespace

int run_command(const command_options& options) {
    return run_guarded(program, [&] {
        // The orientation file is read on another core while the first frame
        // is; standard input is read in turn. Its faults come first, as if
        // it had been read first.
        const bool from_file = options.orientation == orientation_source::file;
        background<std::vector<orientation_record>> reading(
            [&options, from_file] {
                return from_file ? read_orientation_file(options.orientation_file) : std::vector<orientation_record>{};
            },
            from_file && options.orientation_file != "-");
        try {
            return run_inputs(options, [&reading]() -> const std::vector<orientation_record>& { return reading.get(); });
        } catch (...) {
            if (reading.failed()) reading.get();
            throw;
        }
    });
}

namespace {

// The run on the inputs, the orientation file's records at hand.
int run_inputs(const command_options& options, const orientation_records& records) {
    command_options o = options;
    if (o.inputs.empty()) o.inputs.push_back(o.input);
    o.input = o.inputs[0];
    if (!o.orientation_file.empty()) o.orientation_file = text::input_name(o.orientation_file);
    // One file: a dump or a particle file, told by its first line. Several
    // inputs, or the pieces of a per-processor dump: dumps, merged.
    if (o.inputs.size() == 1 && expand_pieces(o.inputs[0]) == o.inputs) {
        // Read once, whatever it is: a pipe or a FIFO cannot be opened again.
        auto in = std::make_unique<text::line_reader>(o.input, "a dump or a particle file");
        // Messages name the input as the reader does ("standard input" for "-").
        o.input = in->name();
        const bool dump = is_dump(*in);
        table_output out(o.output, {options.inputs[0], options.orientation_file}, o.compress);
        frame_writer writer(o, out);
        if (dump) {
            dump_series frames{dump_reader(std::move(in))};
            run_dump(o, frames, records, writer);
        } else {
            run_particle_file(o, in.get(), records, writer);
        }
        writer.finish();
        return 0;
    }
    dump_series frames(o.inputs);
    o.input = text::input_name(o.inputs[0]);
    std::vector<std::string> read = frames.files();
    read.push_back(options.orientation_file);
    table_output out(o.output, read, o.compress);
    frame_writer writer(o, out);
    run_dump(o, frames, records, writer);
    writer.finish();
    return 0;
}

}  // namespace

int feret_command(int argc, char** argv) {
    // On every rank of a distributed run too, and before MPI starts (which
    // makes files of its own): a write past the file size limit fails with
    // EFBIG and is reported, rather than ending the process by SIGXFSZ.
    install_cleanup_handlers();
#ifdef FERET_MPI
    distributed::attach_to_launcher();
    if (distributed::active()) return distributed_command(argc, argv);
#endif
    command_options options;
    int status = 0;
    if (parse_command_line(argc, argv, options, status)) status = run_command(options);
    return status;
}

}  // namespace feret
