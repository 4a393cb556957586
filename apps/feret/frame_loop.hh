#ifndef FERET_COMMAND_FRAME_LOOP_HH
#define FERET_COMMAND_FRAME_LOOP_HH

// The frame loop of the feret command, shared by its one-process run
// (feret_command.cc) and its distributed run (distributed_command.cc): the
// input's frames read in turn, the chosen ones assembled and handed to a
// writer, which measures and writes them its own way; the census lines, the
// dump format's side of a frame and the faults' wording.

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/feret/feret_command.hh"
#include "apps/feret/frames.hh"
#include "feret/dump.hh"
#include "feret/dump_writer.hh"
#include "feret/error.hh"
#include "feret/formats.hh"
#include "feret/measure.hh"
#include "io/text_input.hh"

namespace feret::command {

// The dump format's side of a frame: the header and columns of the input
// as read, and the input row of each particle row.
struct dump_source {
    dump_header header;
    std::vector<dump_column> columns;
    std::vector<std::size_t> input_row;
    std::vector<double> ids;  // a particle file's IDs, as the column points to them
};

/**
 * A dump frame's own header and every column of it but those named as the
 * results (`results`: they are written anew); particle rows point to their
 * atom lines.
 */
void take_dump_source(const dump_frame& d, const frame_particles& f, const std::vector<std::string>& results,
                      dump_source& s);

/** A particle file's frame as a dump: timestep 0, the box of --box, flags from --periodic, the records' columns. */
void take_particle_source(const command_options& o, const frame_particles& f, dump_source& s);

/** Spheres that reach beyond a bound of the box on a non-periodic axis (their cells are cut inside the sphere). */
std::size_t spheres_beyond_bounds(const frame_particles& f);

/** Whether the columns hold a value of the whole frame's neighbour network (the faces are measured for it). */
bool wants_network(const command_options& o);

/** The options a frame is measured with. */
measure_options frame_options(const command_options& o, const frame_particles& f);

/** "FILE: timestep T: WHAT: MESSAGE" for a fault of the box, the clip region or another argument. */
std::string argument_fault(const command_options& o, const std::string& at, const argument_error& e);

/** What the census has said so far in a run: its frames, and those with spheres beyond the box's bounds. */
struct census_count {
    long long frames = 0;
    long long frames_beyond = 0;
};

/**
 * The census lines of a measured frame on standard error; the line about
 * spheres beyond the box's bounds for the first frame that has them only.
 */
void print_census(const command_options& o, census_count& count, long long timestep, long long left_out,
                  long long beyond, const measurements& m);

/** At the end of a run of several frames, a line with the number of frames that had spheres beyond the bounds. */
void print_census_end(const census_count& count);

/** The names of the result columns: the chosen columns' (cells.hh), then p0 ... pS for a profile. */
std::vector<std::string> result_names(const command_options& o);

/** The unit of each of result_names(o), in the input's units: "length", "length^2", "length^3" or "1". */
std::vector<std::string> result_units(const command_options& o);

/** Whether each of result_names(o) holds flags (boundary), not numbers. */
std::vector<bool> result_flags(const command_options& o);

/** A dump frame's header with the input's columns and the results' names. */
std::string dump_frame_header(const dump_source& source, long long atoms, const std::vector<std::string>& results);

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

/** Up to ten timesteps, comma-separated, and how many there are in all beyond that. */
std::string timestep_list(const std::vector<long long>& timesteps);

/** The inputs as a message names them when no one file is at fault. */
std::string inputs_name(const command_options& o);

/**
 * Whether the input is a dump: its first line that is not blank starts with
 * "ITEM:" (the dump reader says what is wrong with one that goes on
 * otherwise). Passes over the blank lines; an input of nothing else is a fault.
 */
bool is_dump(text::line_reader& in);

/**
 * The format of the one input `in` reads, told by its content (is_dump,
 * then detect_format), consuming nothing but blank lines before a dump;
 * a file in no format read is a fault listing the formats.
 */
input_format input_format_of(text::line_reader& in);

// The orientation file's records, waited for when first needed.
using orientation_records = std::function<const std::vector<orientation_record>&()>;

template <class series, class writer_type>
void run_dump(const command_options& o, series& frames, const orientation_records& records, writer_type& writer) {
    const std::vector<std::string> names = wanted_columns(o);
    // The dump format writes every column of the input back, but for those
    // its results replace.
    const bool every_column = o.format == output_format::dump;
    const std::vector<std::string> results = every_column ? result_names(o) : std::vector<std::string>();
    const auto has = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    const auto wanted = [&](const std::string& name) {
        return has(names, name) || (every_column && !has(results, name));
    };
    dump_frame frame, spare;
    // The columns the run takes from the frame being read into `f` (its
    // header is there when the reader asks) must hold finite numbers; the
    // others it only writes back may hold nan and inf.
    finite_columns finite(o);
    const auto finite_in = [&finite](const dump_frame& f) {
        return [&finite, &f](const std::string& name) { return finite(f, name); };
    };
    const std::function<bool(const std::string&)> finite_in_frame = finite_in(frame), finite_in_spare = finite_in(spare);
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
        writer.phases().mark("read and parse");
        take_dump_frame(o, d, records(), particles, writer.assembly(), writer.directions_later());
        writer.phases().mark("assemble");
        writer.measure_and_write(particles, &d);
    };
    switch (o.frames.which) {
    case frame_choice::kind::all:
        while (frames.next(frame, wanted, finite_in_frame)) {
            seen.add(frame);
            seen.check_ahead(frames);
            measure_frame(frame);
        }
        return;
    case frame_choice::kind::first:
        if (frames.next(frame, wanted, finite_in_frame)) {
            seen.add(frame);
            read_the_rest();  // before measuring: a repeat of the first frame is a fault
            measure_frame(frame);
        }
        return;
    case frame_choice::kind::last: {
        bool any = false;
        while (frames.next(spare, wanted, finite_in_spare)) {
            seen.add(spare);
            std::swap(frame, spare);
            any = true;
        }
        std::vector<std::vector<double>>().swap(spare.values);  // the frame before the last: its columns given back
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
        const bool several_files = o.inputs.size() > 1 || o.inputs[0].find('*') != std::string::npos;
        // The reader has the frame's header (its timestep) before it asks
        // which columns to keep: frames not wanted keep none.
        const auto keep = [&](const std::string& name) { return o.frames.wanted(frame.timestep) && wanted(name); };
        while ((ranges || singles_left > 0) && frames.next(frame, keep, finite_in_frame)) {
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
                                      listed[k].text + (several_files ? " (the inputs' timesteps: " : " (the file's timesteps: ") +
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
    writer.phases().mark("read and parse");
    frame_particles particles;
    take_particle_file(o, read, records(), particles, writer.assembly(), writer.directions_later());
    writer.phases().mark("assemble");
    read = particle_records{};  // the frame holds its own copy
    writer.measure_and_write(particles, nullptr);
}

}  // namespace feret::command

#endif
