#include "apps/feret/feret_command.hh"

// The feret command in one process: the input read once, told a dump from a
// particle file by its first line, and every chosen frame measured and
// written. The command line is in feret_cli.cc, the frame loop it shares
// with distributed runs in frame_loop, the record files in record_files,
// frame assembly in frames, the table in table_output.

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/feret/entry.hh"
#include "apps/feret/frame_loop.hh"
#include "apps/feret/record_files.hh"
#include "apps/feret/summary_output.hh"
#include "apps/feret/table_output.hh"
#include "core/run.hh"
#include "feret/data_writer.hh"
#include "feret/error.hh"
#include "feret/hdf5_table.hh"
#include "feret/result_file.hh"
#include "feret/vtk_writer.hh"
#include "io/text_input.hh"

namespace feret {

namespace {

using namespace command;

class frame_writer {
public:
    // Opens --cells-vtk among the run's outputs, after -o.
    frame_writer(const command_options& o, output_set& outputs, table_output& out)
        : o_(o), outputs_(outputs), out_(out) {
        if (o_.cells_vtk.empty()) return;
        cells_file_ = &outputs_.open(o_.cells_vtk);
        if (!cells_file_->error().empty()) throw std::runtime_error(cells_file_->error());
    }

    // `d` is the frame as read, null for a particle file.
    void measure_and_write(frame_particles& f, const dump_frame* d) {
        measure_options mo = frame_options(o_, f);
        const bool dump = o_.format == output_format::dump;
        if (dump) {
            if (d) take_dump_source(*d, f, result_names(o_), source_);
            else take_particle_source(o_, f, source_);
        }
        const std::string at = f.files[0] + ": timestep " + std::to_string(f.timestep) + ": ";
        if (o_.neighbours) return measure_and_write_faces(f, mo, at);
        if (o_.summary) return measure_and_summarise(f, mo, at);
        const int workers = worker_count(static_cast<long long>(f.order.size()), o_.threads);
        const std::size_t beyond = spheres_beyond_bounds(f);
        measurements m;
        std::vector<vtk_cell> shapes;
        if (!o_.cells_vtk.empty()) catch_cells(f, mo, shapes);
        // Rows go out window by window into a staged file, else once the frame is whole.
        const bool hdf5 = o_.format == output_format::hdf5;
        // A value of the network, or thresholds on the counts, need the whole frame's cells first.
        const bool windowed = out_.staged() && (o_.format == output_format::tsv || dump || hdf5) &&
                              o_.cells_vtk.empty() && !wants_network(o_) && !thresholds_need_faces(mo.thresholds, &mo.shape);
        try {
            if (windowed) {
                // The packing holds the IDs and the order of the rows, and
                // its tessellation the centres and radii, once each is made:
                // the frame's own are given back meanwhile, but for a
                // particle file's centres and radii, which the dump format
                // writes back.
                std::vector<std::uint32_t>().swap(f.order);
                particle_set& p = f.particles;
                const std::size_t rows = p.ids.size();
                const packing cells(particle_view{rows, p.ids.data(), p.centres.data(), p.radii.data()}, mo,
                                    [&](packing::done_reading done) {
                                        if (done == packing::done_reading::ids) {
                                            phases_.mark("order by ID");
                                            std::vector<long long>().swap(p.ids);
                                        } else {
                                            phases_.mark("stage and fill the container");
                                            if (!dump || d) {
                                                std::vector<double>().swap(p.centres);
                                                std::vector<double>().swap(p.radii);
                                            }
                                        }
                                    });
                phases_.mark("checks");
                const std::vector<std::uint32_t>& order = cells.rows_by_id();
                // Rows go to the staged file while the cells are computed, a
                // window at a time; a failed frame leaves no file behind.
                write_header();
                if (dump) write_dump_header(rows);
                // Windows come in ascending ID order, the table's order. Each
                // is formatted on every worker, which take its chunks of rows
                // before their next cells of the window after, and written on
                // this thread while they compute (an HDF5 table takes the
                // window's columns as they are).
                if (hdf5) table();
                std::vector<long long> window_ids;
                m = cells.measure_in_order(f.directions, mo.slices, [&](const measured_window& computed) {
                    const inside_phase writing(phases_, "format and write");
                    const measured_window w = masked_window(f, order, computed, mo.slices);
                    const std::vector<dump_column> results =
                        measurement_columns(w, mo.slices, o_.columns, o_.degrees);
                    if (hdf5) {
                        window_ids.clear();
                        for (std::size_t k = w.first; k < w.last; ++k) window_ids.push_back(cells.id(order[k]));
                        // A fault is told once the frame is measured, as a text table's is.
                        if (!table_fault_.empty()) return;
                        try {
                            writing_table([&] {
                                hdf5_->append_rows(f.timestep, rows, window_ids.data(), window_ids.size(), results);
                            });
                        } catch (const std::runtime_error& e) {
                            table_fault_ = e.what();
                        }
                        return;
                    }
                    const chunk_workers on(w.workers, w.on_workers);
                    if (dump) {
                        write_dump_rows(order, results, w.first, w.last, w.first, on);
                        return;
                    }
                    write_positions(out_, f.timestep, w.first, w.last, on, [&](std::string& t, std::size_t k) {
                        append_values(t, cells.id(order[k]), results, k - w.first);
                    });
                });
                phases_.mark("cells, format and write");
            } else {
                m = measure(f.particles, f.directions, mo);
                mask_directionless(f.no_direction, m, mo.slices);
                if (wants_network(o_)) {
                    const std::vector<long long>& ids = f.particles.ids;
                    add_boundary_distances(m, f.order, [&ids](std::size_t row) { return ids[row]; });
                    std::vector<cell_face>().swap(m.faces);
                }
                phases_.mark("tessellation and cells");
            }
        } catch (const std::exception&) {
            throw_frame_fault(f, at);
        }
        print_census(o_, census_, f.timestep, static_cast<long long>(f.left_out), static_cast<long long>(beyond), m);
        if (!o_.cells_vtk.empty()) stage_cells(f, m, mo, shapes);
        if (o_.format == output_format::vtk) {
            add_vtk_frame(f, m, mo.slices);
        } else if (o_.format == output_format::lammps) {
            add_data_file(f, m, mo.slices, d);
        } else if (hdf5) {
            if (!table_fault_.empty()) throw std::runtime_error(table_fault_);
            if (windowed) writing_table([&] { hdf5_->end_frame(f.timestep); });
            else add_hdf5_frame(f, m, mo.slices);
        } else if (!windowed) {
            // Standard output takes a frame only once it is complete.
            write_header();
            const std::vector<dump_column> results = measurement_columns(m, mo.slices, o_.columns, o_.degrees);
            if (dump) {
                write_dump_header(f.order.size());
                // The rows of m are the particle rows.
                write_dump_rows(f.order, results, 0, f.order.size(), std::size_t(-1), workers);
            } else {
                write_frame(out_, f.timestep, f.order, f.particles, results, workers);
            }
        }
        out_.end_frame();
        phases_.mark("format and write");
    }

    // Every output of the run is put in place together, once all are written.
    void finish() {
        if (o_.summary) {
            write_summary(o_, summary_);
            print_census_end(census_);
            return;
        }
        if (o_.format == output_format::vtk) {
            finish_vtk();
        } else if (o_.format == output_format::lammps) {
            finish_data_files();
        } else if (o_.format == output_format::hdf5) {
            hdf5_table& t = table();
            if (hdf5_in_file_) writing_table([&] { t.close(); });
            else out_.write(t.bytes());
            out_.finish();
        } else {
            write_header();
            out_.finish();
        }
        if (cells_file_ && !cells_drawn_) outputs_.leave_out(*cells_file_);
        if (std::string fault = outputs_.commit(); !fault.empty()) throw std::runtime_error(fault);
        print_census_end(census_);
        phases_.mark("commit");
    }

    // --cells-vtk: each cell's vertices and faces as it is computed, by position.
    void catch_cells(const frame_particles& f, measure_options& mo, std::vector<vtk_cell>& shapes) {
        if (cells_drawn_)
            throw std::runtime_error("--cells-vtk draws the cells of one frame; timestep " + std::to_string(f.timestep) +
                                     " is the second measured: choose one with --frames");
        if (f.order.size() > cells_vtk_limit && !o_.cells_vtk_large)
            throw std::runtime_error("--cells-vtk: " + std::to_string(f.order.size()) + " cells at timestep " +
                                     std::to_string(f.timestep) + ", more than " + std::to_string(cells_vtk_limit) +
                                     " (about 2 kB a cell): add --cells-vtk-large to write them");
        shapes.resize(f.order.size());
        mo.on_cell = [&shapes](voro::voronoicell_base& cell, point centre, std::size_t position, int) {
            vtk_cell& s = shapes[position];
            cell.vertices(centre.x, centre.y, centre.z, s.vertices);
            cell.face_vertices(s.faces);
        };
    }

    // The caught cells, in the input's units, staged for the end of the run.
    void stage_cells(const frame_particles& f, const measurements& m, const measure_options& mo,
                     std::vector<vtk_cell>& shapes) {
        const int e = scale_exponent(container_box(mo));
        std::vector<const vtk_cell*> cells;
        std::vector<std::size_t> rows;
        for (std::size_t p = 0; p < shapes.size(); ++p) {
            if (shapes[p].vertices.empty()) continue;  // a cell cut away entirely
            for (double& v : shapes[p].vertices) v = std::ldexp(v, -e);
            cells.push_back(&shapes[p]);
            rows.push_back(f.order[p]);
        }
        cells_drawn_ = true;
        cells_file_->write(vtk_cells(cells, f.particles.ids.data(), rows, vtk_arrays(m, mo.slices)));
        if (!cells_file_->flush()) throw std::runtime_error(cells_file_->error());
    }

    // The run's columns as VTK arrays: each column, the profile as one array.
    std::vector<vtk_array> vtk_arrays(const measurements& m, int slices) const {
        std::vector<vtk_array> arrays;
        for (const dump_column& c : measurement_columns(m, 0, o_.columns, o_.degrees))
            arrays.push_back({o_.column_prefix + c.name, c.values, c.flags, c.stride, 1});
        if (slices > 0)
            arrays.push_back({o_.column_prefix + "profile", m.profile.data(), nullptr,
                              static_cast<std::size_t>(slices) + 1, slices + 1});
        return arrays;
    }

    // Rethrows the fault being handled, measuring the frame's particles, in
    // the command's words: a row's by its file and line, an argument's and a
    // check's after "FILE: timestep T: " (`at`); any other as it is.
    [[noreturn]] void throw_frame_fault(const frame_particles& f, const std::string& at) const {
        try {
            throw;
        } catch (const row_error& e) {
            throw std::runtime_error(row_fault(f, e));
        } catch (const argument_error& e) {
            throw std::runtime_error(argument_fault(o_, at, e));
        } catch (const check_failure& e) {
            throw std::runtime_error(at + e.what());
        }
    }

    // feret neighbours: the frame's faces between particles, a row each, in
    // ascending ID and the library's order of a cell's faces.
    void measure_and_write_faces(frame_particles& f, const measure_options& mo, const std::string& at) {
        measurements m;
        try {
            m = measure(f.particles, f.directions, mo);
        } catch (const std::exception&) {
            throw_frame_fault(f, at);
        }
        print_census(o_, census_, f.timestep, static_cast<long long>(f.left_out),
                     static_cast<long long>(spheres_beyond_bounds(f)), m);
        write_header();
        const bool dump = o_.format == output_format::dump;
        std::string stamp;
        if (dump) {
            std::vector<std::string> names = result_names(o_);
            names.insert(names.begin(), "id");
            std::string header;
            append_local_header(header, source_.header, static_cast<long long>(m.faces.size()), names);
            out_.write(header);
        } else {
            append_integer(stamp, f.timestep);
            stamp += '\t';
        }
        const std::vector<long long>& ids = f.particles.ids;
        const int workers = worker_count(static_cast<long long>(f.order.size()), o_.threads);
        write_text(out_, 0, f.order.size(), workers, [&](std::string& t, std::size_t p) {
            const cell_face* faces = m.faces.data();
            append_faces(t, stamp, ids[f.order[p]], faces + m.face_start[p], faces + m.face_start[p + 1],
                         [&ids](int row) { return ids[static_cast<std::size_t>(row)]; }, o_.face_columns, dump);
        });
        out_.end_frame();
    }

    // feret summary: the frame's cells handed to the summary in ascending ID order.
    void measure_and_summarise(frame_particles& f, const measure_options& mo, const std::string& at) {
        measurements m;
        try {
            m = measure(f.particles, f.directions, mo);
            mask_directionless(f.no_direction, m, mo.slices);
            const std::vector<long long>& ids = f.particles.ids;
            add_boundary_distances(m, f.order, [&ids](std::size_t row) { return ids[row]; });
            std::vector<cell_face>().swap(m.faces);
        } catch (const std::exception&) {
            throw_frame_fault(f, at);
        }
        print_census(o_, census_, f.timestep, static_cast<long long>(f.left_out),
                     static_cast<long long>(spheres_beyond_bounds(f)), m);
        const std::vector<std::uint32_t>& order = f.order;
        const particle_set& p = f.particles;
        try {
            summary_.add(summary_frame(
                o_, f.timestep, mo.domain, order.size(), measurement_columns(m, 0, o_.columns, o_.degrees),
                [&order](std::size_t k) { return order[k]; }, [&](std::size_t k) { return &p.centres[3 * order[k]]; },
                [&](std::size_t k) { return p.radii[order[k]]; }));
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(at + e.what());
        }
    }

    // Frame assembly runs directly, the directions with it.
    assembly_step assembly() const { return nullptr; }
    bool directions_later() const { return false; }
    phase_clock& phases() { return phases_; }
    particle_records read_particles(text::line_reader* in) const { return read_particle_records(*in); }

private:
    // The table's one header line; a dump has a header per frame instead, HDF5 none.
    void write_header() {
        if (header_written_ || o_.format == output_format::dump || o_.format == output_format::hdf5) return;
        out_.write(header_line(result_names(o_)));
        header_written_ = true;
    }

    void write_dump_header(std::size_t rows) {
        out_.write(dump_frame_header(source_, static_cast<long long>(rows), result_names(o_)));
    }

    // The atom lines of positions [first, last) (position k shows row
    // order[k]): the input's columns, then the results, of row
    // `results_first` for position `first` and on (size_t(-1): results by
    // particle row).
    void write_dump_rows(const std::vector<std::uint32_t>& order, const std::vector<dump_column>& results,
                         std::size_t first, std::size_t last, std::size_t results_first,
                         const chunk_workers& workers) {
        write_lines(out_, first, last, workers, [&](std::string& t, std::size_t k) {
            const std::size_t r = order[k];
            append_dump_values(t, source_.columns, source_.input_row[r]);
            t += ' ';
            append_dump_values(t, results, results_first == std::size_t(-1) ? r : k - results_first);
        });
    }

    // --format vtk: the frame's PolyData. The first frame waits in memory: a
    // run of one frame writes it to -o NAME.vtp; from the second frame on,
    // each goes to NAME_<timestep>.vtp and the run ends with NAME.pvd.
    void add_vtk_frame(const frame_particles& f, const measurements& m, int slices) {
        const std::vector<std::size_t> rows(f.order.begin(), f.order.end());
        std::string content = vtk_polydata({f.particles.centres.data(), f.particles.ids.data(), f.particles.radii.data()},
                                           rows, vtk_arrays(m, slices));
        vtk_frames_.push_back({f.timestep, vtk_frame_name(f.timestep)});
        if (vtk_frames_.size() == 1) {
            vtk_first_ = std::move(content);
            return;
        }
        if (vtk_frames_.size() == 2) {
            stage_file(vtk_frames_[0].second, vtk_first_);
            std::string().swap(vtk_first_);
        }
        stage_file(vtk_frames_.back().second, content);
    }

    void finish_vtk() {
        if (vtk_frames_.size() <= 1) {
            out_.write(vtk_frames_.empty() ? vtk_polydata({}, {}, {}) : vtk_first_);
            out_.finish();
            return;
        }
        // -o NAME.vtp itself is not written: the series is.
        if (output_file* named = out_.file()) outputs_.leave_out(*named);
        std::vector<std::pair<long long, std::string>> listed;
        for (const auto& [timestep, path] : vtk_frames_)
            listed.push_back({timestep, std::filesystem::path(path).filename().string()});
        stage_file(vtk_stem() + ".pvd", vtk_collection(listed));
    }

    // --format hdf5: the frame's rows appended to the table's datasets, the
    // file written whole at the end of the run.
    void add_hdf5_frame(const frame_particles& f, const measurements& m, int slices) {
        hdf5_table& t = table();
        const std::vector<std::size_t> rows(f.order.begin(), f.order.end());
        writing_table([&] {
            t.append(f.timestep, f.particles.ids.data(), rows, measurement_columns(m, slices, o_.columns, o_.degrees));
        });
    }

    // --format hdf5: the table, from the first frame on. A staged file is
    // written in place as the rows come, to be committed with the run's
    // other outputs; a stream cannot be, and gets the file whole at the end.
    hdf5_table& table() {
        if (hdf5_) return *hdf5_;
        hdf5_in_file_ = out_.staged();
        if (!hdf5_in_file_) {
            hdf5_ = std::make_unique<hdf5_table>(result_names(o_), result_units(o_), result_flags(o_));
            return *hdf5_;
        }
        const std::string into = out_.file()->path_for_writers();
        if (into.empty()) throw std::runtime_error("cannot write " + o_.output + ": its temporary file is gone");
        writing_table([&] {
            hdf5_ = std::make_unique<hdf5_table>(into, result_names(o_), result_units(o_), result_flags(o_));
        });
        return *hdf5_;
    }

    // Runs a step of the table's writing, a fault there named as the output's.
    void writing_table(const std::function<void()>& step) {
        try {
            step();
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("cannot write " + (o_.output.empty() ? std::string("standard output") : o_.output) +
                                     ": " + e.what());
        }
    }

    // --format lammps: the frame's atoms and results as a data file. The
    // first frame waits in memory: a run of one frame writes it to -o
    // NAME.data; from the second frame on, each goes to NAME_<timestep>.data.
    // A name with '*' (NAME.*.data) stands for every frame's file, the
    // timestep in place of the '*', as LAMMPS names the files of write_data
    // and dump.
    void add_data_file(const frame_particles& f, const measurements& m, int slices, const dump_frame* d) {
        std::string content = data_file_text(f, m, slices, d);
        data_frames_.push_back(f.timestep);
        if (o_.output.find('*') != std::string::npos) return stage_file(data_file_name(f.timestep), content, o_.compress);
        if (data_frames_.size() == 1) {
            data_first_ = std::move(content);
            return;
        }
        if (o_.output.empty())
            throw std::runtime_error("--format lammps writes a file a frame; timestep " + std::to_string(f.timestep) +
                                     " is the second measured: give -o NAME.data (or -o 'NAME.*.data'), or choose "
                                     "one frame with --frames");
        if (data_frames_.size() == 2) {
            stage_file(data_file_name(data_frames_[0]), data_first_, o_.compress);
            std::string().swap(data_first_);
        }
        stage_file(data_file_name(f.timestep), content, o_.compress);
    }

    void finish_data_files() {
        if (o_.output.find('*') == std::string::npos && data_frames_.size() <= 1) {
            out_.write(data_first_);
            out_.finish();
            return;
        }
        // -o itself is not written: the frames' files are.
        if (output_file* named = out_.file()) outputs_.leave_out(*named);
    }

    // The file of the frame at `timestep` in a run of several (or of a name with '*').
    std::string data_file_name(long long timestep) const {
        if (o_.output.find('*') != std::string::npos) return timestep_file_name(o_.output, timestep);
        // NAME_<timestep> before the name's ending.
        const std::string& name = o_.output;
        std::size_t stem = name.size();
        for (const std::string ending : {".data.gz", ".data", ".gz"})
            if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
                stem = name.size() - ending.size();
                break;
            }
        return name.substr(0, stem) + "_" + std::to_string(timestep) + name.substr(stem);
    }

    // The frame's data file.
    std::string data_file_text(const frame_particles& f, const measurements& m, int slices, const dump_frame* d) {
        data_file_atoms atoms;
        atoms.timestep = f.timestep;
        for (int a = 0; a < 3; ++a) {
            atoms.box[a][0] = f.bounds.domain.lo[a];
            atoms.box[a][1] = f.bounds.domain.hi[a];
            atoms.tilt[a] = f.bounds.domain.tilt[a];
        }
        atoms.ids = f.particles.ids.data();
        atoms.centres = f.particles.centres.data();
        atoms.radii = f.particles.radii.data();
        // The input's types and densities, by particle row.
        std::vector<double> types, density;
        if (d) {
            take_dump_source(*d, f, {}, source_);
            for (const dump_column& c : source_.columns) {
                std::vector<double>* to = c.name == "type" ? &types : c.name == "density" ? &density : nullptr;
                if (!to || !to->empty()) continue;
                for (const std::size_t row : source_.input_row) to->push_back(c.values[row * c.stride]);
            }
        }
        if (!types.empty()) atoms.types = types.data();
        if (!density.empty()) atoms.density = density.data();
        std::vector<dump_column> results = measurement_columns(m, slices, o_.columns, o_.degrees);
        for (dump_column& c : results) c.name = o_.column_prefix + c.name;
        const std::vector<std::size_t> rows(f.order.begin(), f.order.end());
        std::string text;
        try {
            append_data_file(text, atoms, rows, "Cells", results);
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(f.files[0] + ": timestep " + std::to_string(f.timestep) + ": --format lammps: " +
                                     e.what());
        }
        return text;
    }

    std::string vtk_stem() const { return o_.output.substr(0, o_.output.size() - std::string(".vtp").size()); }
    std::string vtk_frame_name(long long timestep) const { return vtk_stem() + "_" + std::to_string(timestep) + ".vtp"; }

    // One more file of the run, staged and committed with the others.
    void stage_file(const std::string& path, const std::string& content, bool compress = false) {
        table_output file(outputs_, path, compress);
        file.write(content);
        file.finish();
    }

    const command_options& o_;
    output_set& outputs_;
    table_output& out_;
    bool header_written_ = false;
    dump_source source_;
    std::vector<std::pair<long long, std::string>> vtk_frames_;  // timestep and file of each frame written
    std::string vtk_first_;
    output_file* cells_file_ = nullptr;  // --cells-vtk
    bool cells_drawn_ = false;           // its frame is measured
    std::vector<long long> data_frames_;  // --format lammps: the timestep of each frame written
    std::string data_first_;              // the first frame's data file, until a second comes
    std::unique_ptr<hdf5_table> hdf5_;    // --format hdf5, from the first frame
    bool hdf5_in_file_ = false;           // ... written into the staged file, not built in memory
    std::string table_fault_;             // ... its first fault in the frame being measured
    census_count census_;
    summary summary_{o_.summary_choice};
    phase_clock phases_{program};
};

int run_inputs(const command_options& options, const orientation_records& records);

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
    if (options.summary) check_summary_outputs(options);
    command_options o = options;
    if (o.inputs.empty()) o.inputs.push_back(o.input);
    o.input = o.inputs[0];
    if (!o.orientation_file.empty()) o.orientation_file = text::input_name(o.orientation_file);
    // One file: a dump, a particle file or another format, told by its
    // content. Several inputs, or the pieces of a per-processor dump: dumps,
    // merged; the files of a name with '*' in another format, in turn.
    if (o.inputs.size() == 1 && expand_input(o.inputs[0]) == std::vector<std::vector<std::string>>{o.inputs}) {
        // Read once, whatever it is: a pipe or a FIFO cannot be opened again.
        auto in = std::make_unique<text::line_reader>(o.input, "a dump or a particle file");
        // Messages name the input as the reader does ("standard input" for "-").
        o.input = in->name();
        const input_format format = input_format_of(*in);
        output_set outputs({options.inputs[0], options.orientation_file});
        // feret summary writes files of its own.
        table_output out(outputs, o.summary ? std::string() : o.output, o.compress);
        frame_writer writer(o, outputs, out);
        if (format == input_format::particle_file) {
            run_particle_file(o, in.get(), records, writer);
        } else {
            frame_series frames(std::move(in), format);
            frames.set_threads(o.threads);
            run_dump(o, frames, records, writer);
        }
        writer.finish();
        return 0;
    }
    frame_series frames(o.inputs);
    frames.set_threads(o.threads);
    o.input = text::input_name(o.inputs[0]);
    std::vector<std::string> read = frames.files();
    read.push_back(options.orientation_file);
    output_set outputs(read);
    table_output out(outputs, o.summary ? std::string() : o.output, o.compress);
    frame_writer writer(o, outputs, out);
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
    // A rank of a distributed run runs there (where the build has them).
    int status = 0;
    if (run_distributed(argc, argv, status)) return status;
    command_options options;
    if (parse_command_line(argc, argv, options, status)) status = run_command(options);
    return status;
}

}  // namespace feret
