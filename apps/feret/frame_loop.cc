/*
 * Supplies what surrounds the measuring of a frame: telling the input's format, setting the
 * measure options, describing the input for dump output, naming the result columns and reporting
 * the census. Almost everything is computed afresh from the parsed options and the frame passed
 * in; the running state is the census_count, which the caller keeps for the whole run. A
 * dump_source borrows its column pointers from the frame it was taken from, so that frame must
 * stay alive and unchanged while rows are written. The lists of result names, units and flags are
 * built separately and match by position, so a change to the order of one must be made in the
 * others.
 */
#include "apps/feret/frame_loop.hh"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/format.hh"
#include "feret/hdf5_table.hh"

namespace feret::command {

namespace {

// "1 particle", "2 particles".
std::string count_of(long long n, const char* noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

}  // namespace

// A dump frame's own header and every column of it (the reader keeps them
// all for this format); particle rows point to their atom lines.
void take_dump_source(const dump_frame& d, const frame_particles& f, const std::vector<std::string>& results,
                      dump_source& s) {
    s.header.timestep = d.timestep;
    for (int a = 0; a < 3; ++a) {
        s.header.box[a][0] = d.box[a][0];
        s.header.box[a][1] = d.box[a][1];
        s.header.box_flags[a] = d.box_flags[a];
        s.header.tilt[a] = d.tilt[a];
    }
    s.header.tilted = d.tilted;
    // The same dump_source may be filled for frame after frame; without this the columns of the
    // last frame, with pointers to its values, would stay in front.
    s.columns.clear();
    for (std::size_t j = 0; j < d.kept.size(); ++j) {
        // The index j counts kept columns and finds the values, while kept[j] is the column's
        // place in the input and finds the name.
        const std::string& name = d.column_names[static_cast<std::size_t>(d.kept[j])];
        if (std::find(results.begin(), results.end(), name) == results.end())
            s.columns.push_back({name, d.values[j].data()});
    }
    // A row's line counts in its own piece's file.
    const std::size_t rows = f.particles.ids.size();
    s.input_row.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        // (A share of a frame's rows holds values from the frame's row first_row on.)
        if (d.pieces.empty()) {
            s.input_row[r] = static_cast<std::size_t>(f.line(r) - d.first_atom_line) - d.first_row;
            continue;
        }
        // An empty file_of_row means every particle came from the first piece.
        const dump_piece& piece = d.pieces[f.file_of_row.empty() ? 0 : f.file_of_row[r]];
        s.input_row[r] = piece.first_row + static_cast<std::size_t>(f.line(r) - piece.first_atom_line) - d.first_row;
    }
}

// A particle file has no header: timestep 0, the box of --box, flags from
// --periodic, and the columns of its records.
void take_particle_source(const command_options& o, const frame_particles& f, dump_source& s) {
    s.header.timestep = f.timestep;
    for (int a = 0; a < 3; ++a) {
        s.header.box[a][0] = o.box_override.lo[a];
        s.header.box[a][1] = o.box_override.hi[a];
        // Without --periodic every axis is written as "ff".
        s.header.box_flags[a] = o.has_periodic && o.periodic[a] ? "pp" : "ff";
    }
    const particle_set& p = f.particles;
    // The columns point to doubles, so the IDs are copied into s.ids; a double holds every 32-bit
    // integer exactly. The copy comes before its address is taken below, since filling the vector
    // may move it.
    s.ids.assign(p.ids.begin(), p.ids.end());
    // Centres lie as x, y, z triples in one array: each coordinate starts one element later and
    // steps by 3. These pointers reach into f and s.ids.
    s.columns = {{"id", s.ids.data()},
                 {"x", p.centres.data(), nullptr, 3},
                 {"y", p.centres.data() + 1, nullptr, 3},
                 {"z", p.centres.data() + 2, nullptr, 3},
                 {"radius", p.radii.data()}};
    s.input_row.resize(p.ids.size());
    // The columns point to the frame's own arrays, so particle r is row r, whatever its line in
    // the file.
    for (std::size_t r = 0; r < s.input_row.size(); ++r) s.input_row[r] = r;
}

// Spheres that reach beyond a bound of the box on a non-periodic axis: the
// container ends there, so their cells are cut inside the sphere.
std::size_t spheres_beyond_bounds(const frame_particles& f) {
    const box& b = f.bounds.domain;
    std::size_t count = 0;
    if (b.tilted()) {
        // Across a bounded axis, nearer its faces than its radius.
        for (std::size_t r = 0; r < f.particles.radii.size(); ++r) {
            double s[3];
            scaled_coordinates(b, &f.particles.centres[3 * r], s);
            for (int a = 0; a < 3; ++a) {
                const double height = face_distance(b, a);
                // s runs from 0 to 1 between the two faces, so s * height and (1 - s) * height are
                // the distances to them. With height 10, s 0.03 and radius 0.5 the distance 0.3 is
                // too short and the sphere counts; one that just touches does not.
                if (!b.periodic[a] && (s[a] * height < f.particles.radii[r] || (1 - s[a]) * height < f.particles.radii[r])) {
                    ++count;
                    // A sphere is counted once, even where it crosses the bounds of several axes.
                    break;
                }
            }
        }
        return count;
    }
    for (std::size_t r = 0; r < f.particles.radii.size(); ++r) {
        const double radius = f.particles.radii[r];
        for (int a = 0; a < 3; ++a) {
            const double c = f.particles.centres[3 * r + static_cast<std::size_t>(a)];
            // In an untilted box the axes can be compared directly: a centre at 0.4 with radius
            // 0.5 reaches -0.1, beyond a lower bound of 0.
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
    // Starts from the frame's own bounds, which hold its domain and periodic axes; the lines below
    // add the run's choices to them.
    measure_options mo = f.bounds;
    mo.clip = o.clip;
    mo.clip_region = o.clip_region;
    for (int a = 0; a < 3; ++a) mo.clip_axes[a] = o.clip_axes[a];
    mo.slices = o.profile ? o.slices : 0;
    mo.extents = o.orientation != orientation_source::none;
    mo.shape = shape_columns(o.columns, o.degrees);
    // Faces are needed for the rows of feret neighbours, and also for cell columns computed from
    // the neighbour network.
    mo.faces = o.neighbours || wants_network(o);
    mo.thresholds = o.thresholds;
    mo.boundary = true;
    mo.threads = o.threads;
    mo.progress_label = program;
    return mo;
}

bool wants_network(const command_options& o) {
    return std::any_of(o.columns.begin(), o.columns.end(), [](cell_property p) { return of_network(p); });
}

// "FILE: timestep T: WHAT: MESSAGE" for a fault of the box, the clip region or another argument.
std::string argument_fault(const command_options& o, const std::string& at, const argument_error& e) {
    // The box is blamed on --box only if the user gave one; otherwise it came with the input.
    const std::string what = e.which() == input::clip_region ? "--clip"
                             : e.which() == input::domain    ? (o.has_box ? "--box" : "the box")
                                                             : input_name(e.which());
    return at + what + ": " + e.message();
}

// The census lines of a measured frame on standard error.
void print_census(const command_options& o, census_count& count, long long timestep, long long left_out,
                  long long beyond, const measurements& m) {
    ++count.frames;
    // Counted before the test below, so a count of 1 there marks the first such frame. The test
    // needs beyond > 0 as well, because the count stays 1 through later frames without such
    // spheres.
    if (beyond > 0) ++count.frames_beyond;
    if (o.skip_outside && left_out > 0)
        std::fprintf(stderr, "feret: timestep %lld: %s outside the box left out\n", timestep,
                     count_of(left_out, "particle").c_str());
    if (beyond > 0 && count.frames_beyond == 1)
        std::fprintf(stderr,
                     "feret: timestep %lld: %s beyond the box's bounds on a non-periodic axis (their cells are "
                     "cut inside the sphere)\n",
                     timestep, (count_of(beyond, "sphere") + (beyond == 1 ? " reaches" : " reach")).c_str());
    std::fprintf(stderr, "feret: timestep %lld: %s held, %s, %s on the bounds\n", timestep,
                 count_of(m.held, "particle").c_str(), count_of(m.empty, "empty cell").c_str(),
                 count_of(m.on_bounds, "cell").c_str());
    std::fflush(stderr);
}

void print_census_end(const census_count& count) {
    // After a single frame the line print_census wrote has already said it.
    if (count.frames < 2 || count.frames_beyond == 0) return;
    std::fprintf(stderr,
                 "feret: spheres reach beyond the box's bounds on a non-periodic axis in %lld of the %lld frames "
                 "measured\n",
                 count.frames_beyond, count.frames);
    std::fflush(stderr);
}

std::vector<std::string> result_names(const command_options& o) {
    std::vector<std::string> names;
    if (o.neighbours) {
        // Rows of feret neighbours describe faces, so the per-cell columns in o.columns are not
        // used here.
        names.push_back("neighbour");
        for (const std::string& c : o.face_columns)
            for (std::string& name : face_column_names(c)) names.push_back(std::move(name));
    } else {
        for (cell_property p : o.columns)
            for (std::string& name : column_names(p, o.degrees)) names.push_back(std::move(name));
        // S slices give S + 1 values, one at each end included: 100 slices give p0 to p100.
        for (int k = 0; o.profile && k <= o.slices; ++k) names.push_back("p" + std::to_string(k));
    }
    // Prefixed last, so every result gets it. run_dump compares these full names with the input's:
    // with the prefix "c_", an input column "volume" is kept beside the result "c_volume".
    for (std::string& name : names) name = o.column_prefix + name;
    return names;
}

std::vector<std::string> result_units(const command_options& o) {
    std::vector<std::string> units;
    for (cell_property p : o.columns)
        for (const std::string& name : column_names(p, o.degrees)) units.push_back(column_unit(name));
    for (int k = 0; o.profile && k <= o.slices; ++k) units.push_back(column_unit("p" + std::to_string(k)));
    return units;
}

std::vector<bool> result_flags(const command_options& o) {
    std::vector<bool> flags;
    // One property may give several columns, as those with a degree per --l do, so its flag is
    // repeated for each.
    for (cell_property p : o.columns) flags.insert(flags.end(), column_names(p, o.degrees).size(), p == cell_property::boundary);
    flags.insert(flags.end(), o.profile ? static_cast<std::size_t>(o.slices) + 1 : 0, false);
    return flags;
}

// A dump frame's header with the input's columns and the results' names.
std::string dump_frame_header(const dump_source& source, long long atoms, const std::vector<std::string>& results) {
    std::vector<dump_column> columns = source.columns;
    // Result columns carry a name and no values, enough for the header; they follow the input's
    // columns, and each row must keep that order.
    for (const std::string& name : results) columns.push_back({name});
    std::string text;
    append_dump_header(text, source.header, atoms, columns);
    return text;
}
std::string timestep_list(const std::vector<long long>& timesteps) {
    std::string text;
    const std::size_t shown = std::min<std::size_t>(timesteps.size(), 10);
    for (std::size_t k = 0; k < shown; ++k) text += (k ? ", " : "") + std::to_string(timesteps[k]);
    // Twelve timesteps show the first ten, then "... (12 frames)".
    if (timesteps.size() > shown) text += ", ... (" + std::to_string(timesteps.size()) + " frames)";
    return text;
}

std::string inputs_name(const command_options& o) {
    if (o.inputs.size() <= 1) return o.input;
    std::string text;
    const std::size_t shown = std::min<std::size_t>(o.inputs.size(), 3);
    // The local string does not hide the namespace text here, because a name before :: is looked
    // up among namespaces and types only.
    for (std::size_t k = 0; k < shown; ++k) text += (k ? ", " : "") + text::input_name(o.inputs[k]);
    if (o.inputs.size() > shown) text += " and " + std::to_string(o.inputs.size() - shown) + " more";
    return text;
}

bool is_dump(text::line_reader& in) {
    in.skip_blank_lines();
    // Blanks before the first word can fill the window, so it doubles until five characters follow
    // them or the input ends. With 62 blanks, the first 64 bytes leave only two characters to
    // compare, and 128 are asked for next.
    for (std::size_t want = 64;; want *= 2) {
        const std::string_view ahead = in.peek(want);
        if (ahead.empty()) in.fail(0, "empty input: it holds no dump frame and no particle record");
        const char* const e = ahead.data() + ahead.size();
        const char* const p = text::skip_blanks(ahead.data(), e);
        // The length is tested again before memcmp, since an input that ends early may leave fewer
        // than five characters; it is then no dump.
        if (e - p >= 5 || in.ended()) return e - p >= 5 && std::memcmp(p, "ITEM:", 5) == 0;
    }
}

input_format input_format_of(text::line_reader& in) {
    if (is_dump(in)) return input_format::dump;
    constexpr std::size_t look = std::size_t(1) << 16;
    // Judged on at most the first 65536 bytes, and only peeked at, so the reader chosen afterwards
    // still gets them.
    const input_format format = detect_format(in.peek(look), in.ended());
    if (format == input_format::unknown) in.fail(0, unknown_format_message());
    return format;
}

}  // namespace feret::command
