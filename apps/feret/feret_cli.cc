// The feret command's command line: the subcommands and options (CLI11),
// and the checks that need more than CLI11's own.

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "apps/feret/feret_command.hh"
#include "apps/feret/frames.hh"
#include "feret/cell_geometry.hh"
#include "feret/data_writer.hh"
#include "core/format.hh"
#include "io/text_input.hh"

#ifndef FERET_VERSION
// Stands in when the build defines no version. It must be a string literal or something else that
// can be appended to a std::string, because --version prints the program name, a space and this
// value.
#define FERET_VERSION "unknown"
#endif

namespace feret {

namespace {

using command::axis_name;
using command::program;

// A raw string literal, printed with its line breaks as they stand, so the layout here is the
// layout on the screen. It serves as the footer of the whole command and of each subcommand alike.
// The text may hold quotes and parentheses, but a closing parenthesis directly followed by a
// double quote would end the literal.
const char* const examples = R"(Examples:
  feret profile --orientation-file examples/poured5k.orientations -o profile.tsv examples/poured5k.dump
  feret extents --quaternion quatw,quati,quatj,quatk --body-axis z --frames last -o extents.tsv run.dump.gz
  feret extents --orientation mux,muy,muz --clip 0 0.036 0 0.036 0 0.02 run.dump
  feret extents --box -0.5 1.5 -0.5 1.5 -0.5 1.5 --direction 0 0 1 packing.particles
  feret extents --orientation vx,vy,vz --zero-direction nan --frames 0:100000:10000 post/dump*.liggghts
  feret profile --diameter diam --orientation-file o.txt 'post/dump.%.txt'    # per-processor files
  feret extents --orientation vx,vy,vz 'post/dump.%.*.txt'    # a file a processor and a timestep
  feret profile --orientation mux,muy,muz -o cells.dump.gz run.dump    (for OVITO)
  feret cells --columns volume,phi,beta -o cells.vtp run.dump          (for ParaView: cells_<timestep>.vtp, cells.pvd)

  feret cells -o cells.tsv examples/poured5k.dump
  feret cells --columns volume,phi,index,mean_width,beta --frames last run.dump
  feret neighbours --columns area,distance -o network.tsv examples/poured5k.dump
  feret summary --bulk-layers 2 --along z --bins 20 --histogram volume --plot pour.png -o pour run.dump

Columns: timestep id lower upper volume boundary, and for profile p0 ... pS;
cells: timestep id volume area faces neighbours phi boundary; --columns chooses
others. neighbours: timestep id neighbour area, one row a face between two
particles, from each side (--columns area,distance,normal). Tab-separated, one header line, one row per particle in ascending ID
order, frame after frame; units are the dump's. boundary is 1 for a cell with a
face on the box's bounds or a --clip plane. --format dump (or -o NAME.dump)
writes each frame's own header and columns followed by the results.)";

// Option values as typed, before finish_options() turns them into command_options. One object is
// shared by the five subcommands; since exactly one subcommand is accepted per run, they don't
// overwrite each other. Numbers stay text here so that option_number() can quote the faulty word
// in its message. An empty string or vector is read as "not given".
struct raw_options {
    std::vector<std::string> box, clip, direction;
    // Indexed by axis, 0 to 2 for x to z; each entry is either empty or holds LO and HI.
    std::vector<std::string> clip_axis[3];  // --clip-x, --clip-y, --clip-z
    // One comma-separated value each: a vector would take the input path
    // that follows as a second value.
    std::string orientation, quaternion;
    // The initial values "all" and "fail" go through the same parsing as typed ones, so an option
    // left out needs no branch of its own.
    std::string periodic, frames = "all", radius_value, body_axis, zero_direction = "fail";
    std::string format;
    // Set by a callback when --format is given. choose_output_format() looks at the name of -o
    // only while this is false, so an explicit format wins over the suffix.
    bool has_format = false;
    std::string columns;
    // Separates a --columns that was given from the command's default columns; feret summary uses
    // it to refuse the option.
    bool has_columns = false;
    // feret summary.
    std::string volume_min, means, along, histogram;
    std::vector<std::string> radial, range;
    // Converted by CLI11 directly. One number serves both the profile and the histogram.
    int bins = 20;
    std::string face_area_min, face_area_fraction, edge_length_min;
    std::string degrees;  ///< --l, "" unless given
};

// The size test has to come first: for a text shorter than `end` the unsigned subtraction would
// wrap and compare() would throw out_of_range.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// --format, or the form the name of -o asks for; gzip for a name ending in .gz.
void choose_output_format(const raw_options& raw, command_options& o) {
    // feret summary's -o names the stem of its own tables.
    if (o.summary) return;
    // Without --format the suffix decides, and a name that matches none of them, or no name at
    // all, gives the table. The suffixes exclude one another, so the order of the tests below does
    // not matter. Example: cells.dump.gz is a dump here and is marked for compression further
    // down.
    if (!raw.has_format) {
        const bool dump = ends_with(o.output, ".dump") || ends_with(o.output, ".dump.gz");
        const bool data = ends_with(o.output, ".data") || ends_with(o.output, ".data.gz");
        const bool hdf5 = ends_with(o.output, ".h5") || ends_with(o.output, ".hdf5");
        o.format = ends_with(o.output, ".vtp") ? output_format::vtk
                   : dump                      ? output_format::dump
                   : data                      ? output_format::lammps
                   : hdf5                      ? output_format::hdf5
                                               : output_format::tsv;
    } else if (raw.format == "tsv" || raw.format == "dump" || raw.format == "vtk" || raw.format == "lammps" ||
               raw.format == "hdf5") {
        o.format = raw.format == "dump"     ? output_format::dump
                   : raw.format == "vtk"    ? output_format::vtk
                   : raw.format == "lammps" ? output_format::lammps
                   : raw.format == "hdf5"   ? output_format::hdf5
                                            : output_format::tsv;
    } else {
        throw CLI::ValidationError("--format", text::quote(raw.format) + " is not tsv, dump, vtk, lammps or hdf5");
    }
    // Taken from the name whatever the format, so --format dump -o out.gz is compressed as well.
    // The hdf5 check below relies on this being set already.
    o.compress = ends_with(o.output, ".gz");
    if (o.column_prefix.find_first_of(" \t\r\n") != std::string::npos)
        throw CLI::ValidationError("--column-prefix", "must not hold whitespace (a dump's names are separated by it)");
    // Checked here, after the early return for feret summary, which refuses --cells-vtk on its own
    // in choose_summary().
    if (!o.cells_vtk.empty()) {
        if (o.neighbours) throw CLI::ValidationError("--cells-vtk", "writes the cells' own columns: not for neighbours");
        if (!ends_with(o.cells_vtk, ".vtu")) throw CLI::ValidationError("--cells-vtk", "needs a name ending in .vtu");
    }
    if (o.format == output_format::lammps && o.neighbours)
        throw CLI::ValidationError("--format", "lammps writes the particles' own columns: not for neighbours");
    if (o.format == output_format::lammps) {
        try {
            // A trial call whose result is dropped: an output name that cannot be turned into a
            // file name per timestep throws invalid_argument, which becomes an ordinary
            // command-line error while the options are still being parsed.
            timestep_file_name(o.output, 0);
        } catch (const std::invalid_argument& e) {
            throw CLI::ValidationError("-o", text::quote(o.output) + ": " + e.what());
        }
    }
    if (o.format == output_format::hdf5 && o.neighbours)
        throw CLI::ValidationError("--format", "hdf5 writes the particles' own columns: not for neighbours");
    // Reached through an explicit --format hdf5 with a name such as table.gz. A name ending in .h5
    // or .hdf5 cannot also end in .gz, so the choice by suffix never gets here.
    if (o.format == output_format::hdf5 && o.compress)
        throw CLI::ValidationError("--format", "hdf5 is binary: not gzip-compressed (an -o name ending in .gz)");
    if (o.format == output_format::vtk) {
        if (o.neighbours) throw CLI::ValidationError("--format", "vtk writes the particles' own columns: not for neighbours");
        // A format chosen by suffix passes by construction; this catches --format vtk with another
        // name or with standard output.
        if (!ends_with(o.output, ".vtp"))
            throw CLI::ValidationError("--format", "vtk needs -o NAME.vtp (a series of frames also writes NAME_<timestep>.vtp "
                                                   "and NAME.pvd)");
    }
}

// Splits at each comma and keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty part, so the result is never empty. Refusing empty parts is left to the callers,
// for example column_names() and parse_timestep().
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // For the last part `comma` is npos; npos - start is still at least the number of
        // characters left, and substr() cuts the count to the end of the text.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// Converts one option value or throws an error that names the option, so callers can use the
// result without a check of their own. Range rules, such as not negative or lo < hi, are the
// callers' part.
double option_number(const char* option, const std::string& text) {
    double v = 0;
    if (text::parse_number(text, v) != text::number::ok)
        throw CLI::ValidationError(option, text::quote(text) + " is not a finite number");
    return v;
}

// Reads six values ordered lo, hi for x, then y, then z: axis a takes entries 2a and 2a + 1, so z
// takes 4 and 5. There is no size check here; the options that feed it, --box and --clip, are
// declared with expected(6).
box option_box(const char* option, const std::vector<std::string>& values) {
    box b;
    for (int a = 0; a < 3; ++a) {
        b.lo[a] = option_number(option, values[static_cast<std::size_t>(2 * a)]);
        b.hi[a] = option_number(option, values[static_cast<std::size_t>(2 * a + 1)]);
        // Equal bounds are refused along with reversed ones, so a box returned from here has a
        // positive extent on each axis.
        if (!(b.lo[a] < b.hi[a]))
            throw CLI::ValidationError(option, std::string("the ") + axis_name[a] + " bounds " +
                                                   shortest(b.lo[a]) + " " + shortest(b.hi[a]) +
                                                   " do not have lo < hi");
    }
    return b;
}

// Returns exactly `count` names, none of them empty: 3 for --orientation, 4 for --quaternion.
// Whether the input has such columns is not known yet at this point. "vx,,vz" has three parts but
// is refused for the empty one.
std::vector<std::string> column_names(const char* option, const std::string& given, std::size_t count) {
    const std::vector<std::string> names = split_commas(given);
    if (names.size() != count || std::any_of(names.begin(), names.end(), [](const std::string& s) { return s.empty(); }))
        throw CLI::ValidationError(option, "expects " + std::to_string(count) + " column names separated by commas");
    return names;
}

// A timestep of --frames: a non-negative decimal integer filling `text`.
bool parse_timestep(const std::string& text, long long& t) {
    // from_chars() skips no leading blanks and takes no plus sign, and it reports a value too
    // large for long long through r.ec instead of wrapping.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), t);
    // The test of r.ptr is what refuses trailing characters: for "12x" the conversion itself
    // succeeds and stops at the x. `t` may have been written even when the result is false, so
    // callers must not use it then.
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size() && t >= 0;
}

// first, last, all, or a comma list of timesteps T and ranges A:B, A:B:STEP
// (either end may be left open: A: runs to the last frame, :B starts at 0).
frame_choice parse_frames(const std::string& text) {
    // A frame_choice left as constructed is what this function returns for "all"; the other forms
    // change `which`.
    frame_choice c;
    if (text == "all") return c;
    if (text == "first" || text == "last") {
        c.which = text == "first" ? frame_choice::kind::first : frame_choice::kind::last;
        return c;
    }
    c.which = frame_choice::kind::listed;
    // Each part becomes one range, kept in the order typed. Overlapping or repeated parts are not
    // merged or refused here. An empty part, as in "0,,5", has no colon and fails as a timestep.
    for (const std::string& part : split_commas(text)) {
        frame_choice::range r;
        r.text = part;
        const std::size_t colon = part.find(':');
        if (colon == std::string::npos) {
            if (!parse_timestep(part, r.first))
                throw CLI::ValidationError("--frames", text::quote(part) +
                                                           " is not first, last, all, a non-negative timestep or a "
                                                           "range A:B[:STEP]");
            // A lone timestep T is stored as the range from T to T, with `single` left at its
            // initial value, while the branch for ranges sets it to false.
            r.last = r.first;
        } else {
            r.single = false;
            const std::size_t second = part.find(':', colon + 1);
            const std::string a = part.substr(0, colon);
            // The text between the two colons, or everything after the first one when there is no
            // second. In "0:100000:10000" the colons are at 1 and 8, so this takes 8 - 1 - 1 = 6
            // characters from position 2, "100000", and the step is "10000".
            const std::string b = part.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
            const std::string step = second == std::string::npos ? "1" : part.substr(second + 1);
            // Values for an end left open, set before the parsing below, which skips an empty end
            // and so leaves them: "100:" runs from 100 to LLONG_MAX, and ":500" from 0 to 500.
            r.first = 0;
            r.last = LLONG_MAX;
            // Empty ends are allowed but an empty step is not: "10:20:" has a second colon, its
            // step is the empty text, and parse_timestep() refuses that. A step of 0 parses as a
            // number and therefore needs its own test.
            if ((!a.empty() && !parse_timestep(a, r.first)) || (!b.empty() && !parse_timestep(b, r.last)) ||
                !parse_timestep(step, r.step) || r.step == 0)
                throw CLI::ValidationError("--frames", text::quote(part) +
                                                           " is not a range A:B or A:B:STEP of non-negative "
                                                           "timesteps with STEP > 0 (A or B may be left out)");
            // Equal ends pass, so "10:10" selects the one timestep 10, while "50:10" is refused.
            if (r.first > r.last)
                throw CLI::ValidationError("--frames", text::quote(part) + ": the range ends before it starts");
        }
        c.listed.push_back(r);
    }
    return c;
}

// feret neighbours' --columns, or its own: area.
void choose_face_columns(const raw_options& raw, command_options& o) {
    // The default is set first and cleared again once --columns is known to be given, so a list
    // from the user replaces it and does not add to it.
    o.face_columns = {"area"};
    if (!raw.has_columns) return;
    o.face_columns.clear();
    for (const std::string& name : split_commas(raw.columns)) {
        if (!face_column_named(name))
            throw CLI::ValidationError("--columns", text::quote(name) +
                                                        " is not a column of feret neighbours; its columns are area, "
                                                        "distance, normal, gap, image");
        // Compared against the names accepted so far, which also keeps the columns in the order
        // typed.
        if (std::find(o.face_columns.begin(), o.face_columns.end(), name) != o.face_columns.end())
            throw CLI::ValidationError("--columns", text::quote(name) + " is given twice");
        o.face_columns.push_back(name);
    }
}

// --columns, or the command's own columns.
void choose_columns(const raw_options& raw, command_options& o) {
    // feret neighbours has its own set of columns, kept as names in face_columns; `columns` is not
    // touched for it. choose_degrees() depends on this split and refuses --l for neighbours
    // outright.
    if (o.neighbours) return choose_face_columns(raw, o);
    using p = cell_property;
    // Extents and profile share the second list. It holds lower and upper, which need a direction,
    // and finish_options() has already insisted on one for those two commands; the list for cells
    // needs none.
    o.columns = o.cells ? std::vector<p>{p::volume, p::area, p::faces, p::neighbours, p::phi, p::boundary}
                        : std::vector<p>{p::lower, p::upper, p::volume, p::boundary};
    if (!raw.has_columns) return;
    o.columns.clear();
    for (const std::string& name : split_commas(raw.columns)) {
        cell_property property{};
        if (!property_named(name, property))
            throw CLI::ValidationError("--columns", text::quote(name) + " is not a column; the columns are " +
                                                        property_catalogue());
        // The comparison is between properties, not names, so two names that stood for one
        // property would count as a repeat.
        if (std::find(o.columns.begin(), o.columns.end(), property) != o.columns.end())
            throw CLI::ValidationError("--columns", text::quote(name) + " is given twice");
        // Needs o.orientation to be settled, so finish_options() must go through the orientation
        // options before it calls this. It matters for feret cells, which may run without a
        // direction until a column asks for one.
        if (needs_direction(property) && o.orientation == orientation_source::none)
            throw CLI::ValidationError("--columns", name + " needs a direction: give one of --orientation, "
                                                           "--quaternion, --direction, --orientation-file");
        o.columns.push_back(property);
    }
}

// --l: the degrees of q and w, for those columns only.
void choose_degrees(const raw_options& raw, command_options& o) {
    // Without --l the degrees already in `o` stay in force.
    if (raw.degrees.empty()) return;
    // Looks at the columns chosen so far, so it must run after they are complete; otherwise a
    // valid --l would be refused as having no q or w to apply to.
    const bool metrics = std::any_of(o.columns.begin(), o.columns.end(),
                                     [](cell_property p) { return p == cell_property::q || p == cell_property::w; });
    if (o.neighbours || !metrics) throw CLI::ValidationError("--l", "applies to the columns q and w only");
    // Clearing makes the function repeatable: for feret summary it runs once inside
    // choose_summary() and again from finish_options(), and the second run rebuilds the same list.
    o.degrees.clear();
    for (const std::string& word : split_commas(raw.degrees)) {
        long long l = 0;
        // parse_timestep() serves here as a strict parser of non-negative integers. The bounds
        // that follow also make the narrowing to int below lossless.
        if (!parse_timestep(word, l) || l < 1 || l > max_structure_degree)
            throw CLI::ValidationError("--l", text::quote(word) + " is not a degree l from 1 to " +
                                                  std::to_string(max_structure_degree));
        o.degrees.push_back(static_cast<int>(l));
    }
    // Judges the list as a whole, after each degree has passed alone; an empty text means there is
    // nothing to report.
    const std::string fault = degrees_fault(o.degrees);
    if (!fault.empty()) throw CLI::ValidationError("--l", fault);
}

// The output column `name` of a property (volume, phi, n5, cx, w_xx, ...): the property, added to the
// columns measured; false when no property has it.
bool summary_column(const std::string& name, command_options& o) {
    cell_property p{};
    // The lookup reads o.degrees, so a name such as q6 can be resolved correctly only after
    // choose_degrees() has run.
    if (!property_of_column(name, o.degrees, p)) return false;
    // Added only when absent, since the histogram's property may already be there from --mean or
    // from the columns summary measures in any case.
    if (std::find(o.columns.begin(), o.columns.end(), p) == o.columns.end()) o.columns.push_back(p);
    return true;
}

// feret summary: the aggregates asked for, and the columns they need measured.
void choose_summary(const raw_options& raw, command_options& o) {
    // Refused instead of ignored, because `columns` is built below from what the aggregates need.
    if (raw.has_columns)
        throw CLI::ValidationError("--columns", "feret summary measures the columns it needs: name them with --mean "
                                                "or --histogram");
    // choose_output_format() returns at once for feret summary, so without this check these three
    // options would be dropped in silence.
    if (raw.has_format || !o.cells_vtk.empty() || !o.column_prefix.empty())
        throw CLI::ValidationError("feret summary writes its own tables: --format, --cells-vtk and --column-prefix "
                                   "are for the commands that write rows");
    using p = cell_property;
    // Measured in each summary run, whatever is asked for; --mean and --histogram add to this list
    // below.
    o.columns = {p::volume, p::solid, p::boundary, p::boundary_distance};
    summary_options& s = o.summary_choice;
    // Tests names that are properties themselves. A name it does not recognise passes without a
    // word, and the caller reports it in its own terms. Like choose_columns(), it relies on
    // o.orientation being settled.
    const auto check_direction = [&](const char* option, const std::string& name) {
        cell_property q{};
        if (property_named(name, q) && needs_direction(q) && o.orientation == orientation_source::none)
            throw CLI::ValidationError(option, name + " needs a direction: give one of --orientation, "
                                                      "--quaternion, --direction, --orientation-file");
    };
    // The properties averaged first, then the degrees of q and w (--l), then their output columns.
    std::vector<cell_property> averaged;
    if (!raw.means.empty()) {
        for (const std::string& name : split_commas(raw.means)) {
            cell_property q{};
            if (!property_named(name, q))
                throw CLI::ValidationError("--mean", text::quote(name) + " is not a column; the columns are " +
                                                         property_catalogue());
            check_direction("--mean", name);
            // Repeats are looked for in `averaged`, not in o.columns: the latter already starts
            // with volume and others, so a plain --mean volume would otherwise be taken for a
            // duplicate.
            if (std::find(averaged.begin(), averaged.end(), q) != averaged.end())
                throw CLI::ValidationError("--mean", text::quote(name) + " is given twice");
            averaged.push_back(q);
            if (std::find(o.columns.begin(), o.columns.end(), q) == o.columns.end()) o.columns.push_back(q);
        }
    }
    if (!raw.histogram.empty()) {
        // q6 and the like name the property q before the degrees are known.
        cell_property q{};
        // True for q or w followed by digits alone. "q6" qualifies, "w_xx" fails at the
        // underscore, and a bare "q" fails the size test, which also keeps the indexing off an
        // empty name.
        const bool metric = raw.histogram.size() > 1 && (raw.histogram[0] == 'q' || raw.histogram[0] == 'w') &&
                            raw.histogram.find_first_not_of("0123456789", 1) == std::string::npos;
        if (metric) {
            q = raw.histogram[0] == 'q' ? cell_property::q : cell_property::w;
            // Puts q or w among the columns before choose_degrees() looks for them; without this,
            // --histogram q8 --l 8 would be refused as having no column for --l.
            if (std::find(o.columns.begin(), o.columns.end(), q) == o.columns.end()) o.columns.push_back(q);
        }
    }
    // Sits between two steps that depend on it: the properties q and w must be in o.columns before
    // it, and the expansion into output columns after it reads o.degrees.
    choose_degrees(raw, o);
    for (cell_property q : averaged)
        for (const std::string& column : column_names(q, o.degrees)) s.means.push_back(column);
    if (!raw.histogram.empty()) {
        check_direction("--histogram", raw.histogram);
        // Checks the name and, when it is an output column, makes sure that its property is
        // measured. With --histogram q8 and the degrees 4,6 there is no such column, so --l has to
        // list 8.
        if (!summary_column(raw.histogram, o))
            throw CLI::ValidationError("--histogram", text::quote(raw.histogram) +
                                                          " is not a column (volume, phi, neighbours, n5, ...); the "
                                                          "columns are " + property_catalogue());
        s.histogram = raw.histogram;
        s.histogram_bins = raw.bins;
    }
    if (!raw.along.empty() && !raw.radial.empty())
        throw CLI::ValidationError("--along", "and --radial: one profile a run");
    if (!raw.along.empty()) {
        if (raw.along != "x" && raw.along != "y" && raw.along != "z")
            throw CLI::ValidationError("--along", text::quote(raw.along) + " is not x, y or z");
        s.profile = summary_options::profile_kind::along;
        // The whole text was compared with x, y and z just above, so its first character is all of
        // it: 'z' - 'x' gives axis 2.
        s.axis = raw.along[0] - 'x';
    }
    if (!raw.radial.empty()) {
        s.profile = summary_options::profile_kind::radial;
        // Both entries exist whenever the option was given, since it is declared with expected(2).
        s.axis_x = option_number("--radial", raw.radial[0]);
        s.axis_y = option_number("--radial", raw.radial[1]);
    }
    // Left untouched without a profile, so --bins given for a histogram alone does not set a
    // number of profile bins.
    if (s.profile != summary_options::profile_kind::none) s.profile_bins = raw.bins;
    if (!raw.range.empty()) {
        // Reads s.profile, so --along and --radial must have been handled before this.
        if (s.profile == summary_options::profile_kind::none)
            throw CLI::ValidationError("--range", "applies to a profile: give --along or --radial");
        s.has_range = true;
        s.range_lo = option_number("--range", raw.range[0]);
        s.range_hi = option_number("--range", raw.range[1]);
    }
    if (!raw.volume_min.empty()) {
        s.has_volume_min = true;
        s.volume_min = option_number("--volume-min", raw.volume_min);
    }
    try {
        // Built for its constructor's checks alone and dropped at once. A choice it refuses with
        // invalid_argument is reported as a command-line error here, before the run starts.
        const summary check(s);
    } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError(e.what());
    }
    if (!o.plot.empty() && !ends_with(o.plot, ".png")) throw CLI::ValidationError("--plot", "needs a name ending in .png");
}

// The options that need more than CLI11's own checks.
void finish_options(const raw_options& raw, command_options& o) {
    // The order of this function is part of its logic. The orientation is settled before the
    // columns, which may need one; the columns come before --l, which asks for q or w among them;
    // the output format comes last, because it removes columns from the finished list.
    if (!raw.box.empty()) {
        o.has_box = true;
        o.box_override = option_box("--box", raw.box);
    }
    if (!raw.clip.empty()) {
        o.clip = true;
        o.clip_region = option_box("--clip", raw.clip);
    }
    // --clip-x, --clip-y, --clip-z: the axes given alone are cut.
    const bool by_axis = !raw.clip_axis[0].empty() || !raw.clip_axis[1].empty() || !raw.clip_axis[2].empty();
    if (by_axis) {
        // The options for single axes and --clip exclude each other in CLI11, so clip_region is
        // filled by one form or the other, never by a mix of both.
        o.clip = true;
        for (int a = 0; a < 3; ++a) {
            const std::vector<std::string>& bounds = raw.clip_axis[a];
            // Marks the axes to cut. An axis without its option is switched off explicitly and its
            // bounds in clip_region are not written. This loop is the one place here that sets
            // clip_axes; --clip leaves it at its initial value.
            o.clip_axes[a] = !bounds.empty();
            if (bounds.empty()) continue;
            // A named string, because option_number() takes a char pointer that has to stay valid
            // during the calls.
            const std::string option = std::string("--clip-") + axis_name[a];
            o.clip_region.lo[a] = option_number(option.c_str(), bounds[0]);
            o.clip_region.hi[a] = option_number(option.c_str(), bounds[1]);
            if (!(o.clip_region.lo[a] < o.clip_region.hi[a]))
                throw CLI::ValidationError(option, "the bounds " + shortest(o.clip_region.lo[a]) + " " +
                                                       shortest(o.clip_region.hi[a]) + " do not have lo < hi");
        }
    }
    if (!raw.periodic.empty()) {
        // Set for "none" too: the option then replaces the dump's flags with no periodic axis at
        // all, which differs from leaving it out.
        o.has_periodic = true;
        if (raw.periodic != "none") {
            for (char ch : raw.periodic) {
                const char* p = std::strchr("xyz", ch);
                if (ch == 0 || !p || o.periodic[p - "xyz"])
                    throw CLI::ValidationError("--periodic", text::quote(raw.periodic) +
                                                                 " is not 'none' or some of the letters x, y, z");
                o.periodic[p - "xyz"] = true;
            }
        }
        // Sees just the axes named with --periodic, since the dump has not been read yet. The
        // message names the option actually used, --clip or the one for that axis.
        for (int a = 0; a < 3; ++a)
            if (o.clip && o.clip_axes[a] && o.periodic[a])
                throw CLI::ValidationError(by_axis ? std::string("--clip-") + axis_name[a] : std::string("--clip"),
                                           std::string("cuts the periodic axis ") + axis_name[a] +
                                               ": cut the axes that are not periodic alone, with --clip-x, "
                                               "--clip-y or --clip-z LO HI");
    }
    if (!raw.radius_value.empty()) {
        o.has_radius_value = true;
        o.radius_value = option_number("--radius-value", raw.radius_value);
        // Zero is accepted; a point particle is a valid choice.
        if (o.radius_value < 0) throw CLI::ValidationError("--radius-value", "must not be negative");
    }
    // Counts the ways a direction was given. Each block below overwrites o.orientation, so with
    // two of them the last would win; the test on the count after the blocks turns that into an
    // error.
    int sources = 0;
    if (!raw.orientation.empty()) {
        ++sources;
        o.orientation = orientation_source::columns;
        o.orientation_columns = column_names("--orientation", raw.orientation, 3);
    }
    if (!raw.quaternion.empty()) {
        ++sources;
        o.orientation = orientation_source::quaternion;
        o.orientation_columns = column_names("--quaternion", raw.quaternion, 4);
        // --quaternion and --body-axis need each other, and each direction has its own check, so
        // that the message names the option that was typed.
        if (raw.body_axis.empty()) throw CLI::ValidationError("--quaternion", "needs --body-axis x, y or z");
    }
    if (!raw.body_axis.empty()) {
        if (raw.quaternion.empty()) throw CLI::ValidationError("--body-axis", "applies to --quaternion only");
        // Anything but the three letters becomes -1, which the next line refuses, so a body_axis
        // accepted from the command line is 0, 1 or 2.
        o.body_axis = raw.body_axis == "x" ? 0 : raw.body_axis == "y" ? 1 : raw.body_axis == "z" ? 2 : -1;
        if (o.body_axis < 0) throw CLI::ValidationError("--body-axis", text::quote(raw.body_axis) + " is not x, y or z");
    }
    if (!raw.direction.empty()) {
        ++sources;
        o.orientation = orientation_source::direction;
        for (int a = 0; a < 3; ++a) o.direction[a] = option_number("--direction", raw.direction[static_cast<std::size_t>(a)]);
        point unit{};
        // Used as a test only: `unit` is dropped, and o.direction keeps the three numbers as
        // given. 0 0 0 fails here.
        if (!unit_direction(o.direction[0], o.direction[1], o.direction[2], unit))
            throw CLI::ValidationError("--direction", "has no unit vector (its squared length is zero, subnormal or "
                                                      "beyond the range of a double)");
    }
    if (!o.orientation_file.empty()) {
        ++sources;
        o.orientation = orientation_source::file;
        // Standard input can be read once, so the directions and the particles cannot both come
        // from it.
        if (o.orientation_file == "-" && std::count(o.inputs.begin(), o.inputs.end(), "-") > 0)
            throw CLI::ValidationError("--orientation-file", "'-' and the INPUT '-' cannot both be standard input");
    }
    // Extents and profile need exactly one source. Cells, neighbours and summary accept none, and
    // then the checks on their columns decide whether that is enough; more than one is refused for
    // each command.
    if (sources > 1 || (sources == 0 && !o.cells && !o.neighbours && !o.summary))
        throw CLI::ValidationError(std::string(sources == 0 ? "no orientation" : "more than one orientation") +
                                   ": give exactly one of --orientation, --quaternion, --direction, "
                                   "--orientation-file");
    if (o.summary) choose_summary(raw, o);
    else choose_columns(raw, o);
    // An option left out reads as 0. The text is tested before the conversion, because
    // option_number() would have to refuse an empty one.
    const auto threshold = [](const char* option, const std::string& text) {
        if (text.empty()) return 0.0;
        const double v = option_number(option, text);
        if (v < 0) throw CLI::ValidationError(option, text::quote(text) + " is negative");
        return v;
    };
    o.thresholds.area_min = threshold("--face-area-min", raw.face_area_min);
    o.thresholds.area_fraction = threshold("--face-area-min-fraction", raw.face_area_fraction);
    o.thresholds.edge_min = threshold("--edge-length-min", raw.edge_length_min);
    // Does the work for extents, profile and cells, and refuses --l for neighbours. For summary
    // the degrees are set already, and this repeats them with the same result.
    choose_degrees(raw, o);
    o.frames = parse_frames(raw.frames);
    if (std::count(o.inputs.begin(), o.inputs.end(), "-") > 1)
        throw CLI::ValidationError("INPUT", "'-' is given more than once; standard input can be read once");
    // front() relies on INPUT being declared required(): a successful parse leaves at least one
    // entry.
    o.input = o.inputs.front();
    if (raw.zero_direction == "nan")
        o.no_direction = zero_direction::nan;
    else if (raw.zero_direction != "fail")
        throw CLI::ValidationError("--zero-direction", text::quote(raw.zero_direction) + " is not fail or nan");
    choose_output_format(raw, o);
    // A dump's rows carry the input's own centre and radius columns already,
    // VTK's points their radius: not repeated.
    if (o.format == output_format::dump && !o.neighbours)
        o.columns.erase(std::remove_if(o.columns.begin(), o.columns.end(), particle_value), o.columns.end());
    // Removes the radius only, so x, y and z stay when asked for. No test for neighbours is
    // needed, as choose_output_format() has refused that combination.
    if (o.format == output_format::vtk)
        o.columns.erase(std::remove(o.columns.begin(), o.columns.end(), cell_property::radius), o.columns.end());
}

// Called once for each of the five subcommands, each time with the same `o` and `raw`. CLI11 keeps
// references to both and writes through them during the parse, so they must outlive app.parse().
// Values that need no further check go straight into `o`; those that finish_options() must convert
// or cross-check go into `raw`.
void add_common_options(CLI::App& app, command_options& o, raw_options& raw) {
    app.add_option("INPUT", o.inputs,
                   "LAMMPS/LIGGGHTS 'dump custom' text files, measured as one run in ascending timestep order; a "
                   "name with % stands for the per-processor files of one dump (% is 0, 1, 2, ...), a name with * "
                   "for its files of one timestep each (* is the timestep). Also LAMMPS data files, extended XYZ "
                   "files, HOOMD GSD files and LIGGGHTS legacy VTK files, told by their content and merged with the "
                   "others by timestep; or one particle file of records 'ID x y z radius' (then --box is required). Plain, "
                   "gzip or zstd, files, pipes, or - for standard input (once)")
        ->required();
    app.add_option("-o,--output", o.output,
                   "Write the table to FILE (staged, renamed into place when complete; a failed run leaves FILE as "
                   "it was; gzip when FILE ends in .gz; --format dump when it ends in .dump or .dump.gz). Default: "
                   "standard output. Example: -o profile.tsv")
        ->type_name("FILE");
    // The each() callback runs when a value is given and records just that; the word itself is
    // checked in choose_output_format().
    app.add_option("--format", raw.format,
                   "tsv (default): the table; dump: a LAMMPS dump custom file that OVITO opens, each frame's own "
                   "header and columns followed by the results; vtk: VTK PolyData that ParaView and OVITO open (-o "
                   "NAME.vtp; several frames: NAME_<timestep>.vtp and NAME.pvd); lammps: a LAMMPS data file of the "
                   "atoms (sphere style, radius kept) with the results as a section that fix property/atom reads "
                   "(-o NAME.data; several frames: a file a frame, NAME_<timestep>.data, or with -o 'NAME.*.data' "
                   "the * replaced by the timestep); hdf5: the table as an HDF5 file, a dataset a column (-o NAME.h5). "
                   "Example: --format dump")
        ->type_name("tsv|dump|vtk|lammps|hdf5")
        ->each([&raw](const std::string&) { raw.has_format = true; });
    // Exactly six words are taken; allow_extra_args(false) keeps the option from going on to
    // swallow the input path that may follow. The same pair of calls guards the other options with
    // several values.
    app.add_option("--box", raw.box,
                   "The box, instead of each frame's ITEM: BOX BOUNDS; used exactly as given (the upper bounds "
                   "belong outside). Example: --box 0 0.036 0 0.036 0 0.0756")
        ->expected(6)
        ->type_name("X0 X1 Y0 Y1 Z0 Z1")
        ->allow_extra_args(false);
    app.add_option("--periodic", raw.periodic,
                   "Periodic axes, instead of the dump's flags: letters of xyz, or none. Example: --periodic xy")
        ->type_name("AXES");
    // The pointers to these three options are kept so that they can be declared mutually exclusive
    // below.
    CLI::Option* radius = app.add_option("--radius", o.radius_column,
                                         "The dump column of the radius (default: radius). Example: --radius rad")
                              ->type_name("COLUMN");
    CLI::Option* radius_value =
        app.add_option("--radius-value", raw.radius_value,
                       "One radius for every particle, instead of a column. Example: --radius-value 0.001")
            ->type_name("R");
    CLI::Option* diameter =
        app.add_option("--diameter", o.diameter_column,
                       "The dump column of the diameter, halved into the radius (default: the column diameter, when "
                       "the dump has no column radius). Example: --diameter diam")
            ->type_name("COLUMN");
    // Three pairs cover three options: excludes() in CLI11 works both ways, so each pair is stated
    // once.
    radius->excludes(radius_value);
    radius->excludes(diameter);
    diameter->excludes(radius_value);
    // The column names may have defaults, so the name alone does not tell whether the user chose
    // it. The flag is set even when the default name is typed out.
    radius->each([&o](const std::string&) { o.has_radius_column = true; });
    diameter->each([&o](const std::string&) { o.has_diameter_column = true; });
    // One word holding three names, not three words; column_names() splits it and checks the
    // count.
    app.add_option("--orientation", raw.orientation,
                   "Direction of each particle from three dump columns. Example: --orientation mux,muy,muz")
        ->type_name("COLX,COLY,COLZ")
        ->expected(1);
    app.add_option("--quaternion", raw.quaternion,
                   "Direction of each particle: its body axis (--body-axis) turned by the quaternion in four dump "
                   "columns, w first. Example: --quaternion quatw,quati,quatj,quatk (LIGGGHTS' spheres: the columns "
                   "c_q[1],c_q[2],c_q[3],c_q[4] of a compute property/atom quat1 quat2 quat3 quat4)")
        ->type_name("W,I,J,K")
        ->expected(1);
    app.add_option("--body-axis", raw.body_axis, "The body axis --quaternion turns: x, y or z. Example: --body-axis z")
        ->type_name("x|y|z");
    app.add_option("--direction", raw.direction, "One direction for every particle. Example: --direction 0 0 1")
        ->expected(3)
        ->type_name("DX DY DZ")
        ->allow_extra_args(false);
    app.add_option("--orientation-file", o.orientation_file,
                   "Directions from a file of records 'ID dx dy dz', matched by ID (plain or gzip; - for standard "
                   "input). Example: --orientation-file "
                   "examples/poured5k.orientations")
        ->type_name("FILE");
    // Kept in a variable because each of the options for a single axis below excludes it.
    CLI::Option* clip = app.add_option("--clip", raw.clip,
                   "Cut every cell to this region, inside the box, with no periodic axis (--clip-z and the like cut "
                   "along one axis of a partly periodic box). Example: --clip 0 1 0 1 0 1")
        ->expected(6)
        ->type_name("X0 X1 Y0 Y1 Z0 Z1")
        ->allow_extra_args(false);
    // Makes --clip-x, --clip-y and --clip-z, each bound to its own slot in raw.clip_axis. They may
    // be combined with one another but not with --clip.
    for (int a = 0; a < 3; ++a)
        app.add_option(std::string("--clip-") + axis_name[a], raw.clip_axis[a],
                       std::string("Cut every cell by the planes ") + axis_name[a] + " = LO and " + axis_name[a] +
                           " = HI, inside the box, along an axis that is not periodic (the axes not given are not "
                           "cut; with the other --clip-AXIS options). Example: --clip-" + axis_name[a] + " 0 0.02")
            ->expected(2)
            ->type_name("LO HI")
            ->allow_extra_args(false)
            ->excludes(clip);
    app.add_option("--frames", raw.frames,
                   "Frames to measure: first, last, all (default), or timesteps and ranges of them separated by "
                   "commas: T, A:B (A to B), A:B:STEP (A, A + STEP, ... up to B), A: and :B with an open end. "
                   "Example: --frames 0,10000:50000:5000")
        ->type_name("first|last|all|T,A:B[:STEP],...");
    app.add_option("--zero-direction", raw.zero_direction,
                   "A particle whose direction is zero (or has no unit vector): fail (default) stops the run; nan "
                   "measures it without one, its lower, upper and profile reading nan. Example: --zero-direction nan")
        ->type_name("fail|nan");
    // One help text for all five commands, although neighbours accepts a different set of names,
    // checked in choose_face_columns(), and summary refuses the option. The callback sets
    // has_columns, which replaces the defaults.
    app.add_option("--columns", raw.columns,
                   "The per-cell columns after timestep and id, in this order, separated by commas: volume, area, "
                   "faces, neighbours, phi, index (n3 ... n10), centroid (cx cy cz), mean_width, min_width, "
                   "max_width, minkowski (w_xx ... w_yz), beta, boundary, lower, upper (these two need a "
                   "direction); solid (the sphere's volume inside its cell), phi_solid (solid / volume), x, y, z, "
                   "radius (the particle's own, as the input gives them; --format dump has them already); the "
                   "Minkowski structure metrics q and w (q4 q6, w4 w6: see --l) and tensors w000 w100 w200 w300, "
                   "w010 ... w310 (_x _y _z), w020 ... w320, w102, w202 (_xx ... _yz), w020_eig ... w202_eig (_l1 "
                   "_l2 _l3 _beta); of the neighbour network: boundary_distance (steps to the nearest cell on the "
                   "bounds). feret neighbours: area, distance, normal (nx ny nz), gap (distance less both "
                   "radii), image (ix iy iz: the periodic image of the neighbour, in box lengths). Example: --columns "
                   "volume,phi,neighbours,index")
        ->type_name("LIST")
        ->each([&raw](const std::string&) { raw.has_columns = true; });
    app.add_option("--l", raw.degrees,
                   "The degrees l of the columns q and w, separated by commas, each from 1 to 12 (default 4,6). "
                   "Example: --columns q,w --l 2,4,6,8")
        ->type_name("LIST");
    app.add_option("--column-prefix", o.column_prefix,
                   "Put PREFIX before the names of the result columns (readers such as ASE keep only columns named "
                   "c_..., f_... or v_...). Example: --column-prefix c_")
        ->type_name("PREFIX");
    app.add_option("--cells-vtk", o.cells_vtk,
                   "Also write the measured frame's cells (one frame: choose it with --frames) as VTK polyhedra with "
                   "the run's columns as cell data, for ParaView; refused above 1000000 cells without "
                   "--cells-vtk-large. Example: --cells-vtk cells.vtu")
        ->type_name("FILE.vtu");
    app.add_flag("--cells-vtk-large", o.cells_vtk_large, "Write --cells-vtk above 1000000 cells too (about 2 kB a cell)");
    app.add_option("--face-area-min", raw.face_area_min,
                   "Leave faces of smaller area (in the dump's area unit) out of faces, neighbours, index and the "
                   "neighbours' rows, both sides of a face alike. Example: --face-area-min 1e-9")
        ->type_name("A");
    app.add_option("--face-area-min-fraction", raw.face_area_fraction,
                   "Leave out faces smaller than F times the smaller of their two cells' surface areas (as "
                   "--face-area-min). Example: --face-area-min-fraction 0.01")
        ->type_name("F");
    app.add_option("--edge-length-min", raw.edge_length_min,
                   "An edge shorter than L does not count toward its face's number of edges in index. Example: "
                   "--edge-length-min 1e-5")
        ->type_name("L");
    // CLI11 checks the range itself, 1 to 65536, so no further test is needed in finish_options().
    app.add_option("--threads", o.threads,
                   "Worker threads (default: every CPU of the affinity mask). Example: --threads 4")
        ->type_name("N")
        ->check(CLI::Range(1, 1 << 16));
    app.add_flag("--skip-outside", o.skip_outside,
                 "Leave out particles outside the box on a non-periodic axis (instead of stopping), and say how many");
    app.footer(examples);
}

// Must be called after add_common_options() on the same subcommand: get_option() throws when
// --output has not been added yet. The option stays the same, bound to o.output; its description
// and type name are replaced for this subcommand alone.
void add_summary_options(CLI::App& app, command_options& o, raw_options& raw) {
    // -o names the tables' stem here.
    app.get_option("--output")
        ->description("Write NAME.frames.tsv (a row a frame), NAME.profile.tsv and NAME.histogram.tsv (when asked "
                      "for), committed together; or one JSON document with -o NAME.json. Default: the tables on "
                      "standard output, one after another. Example: -o pour")
        ->type_name("NAME");
    app.add_option("--bulk-layers", o.summary_choice.bulk_layers,
                   "The bulk: cells at least K steps through the neighbour network from the nearest cell on the "
                   "bounds, a wall or a clip plane (default 1: cells with no face on them). Example: --bulk-layers 2")
        ->type_name("K");
    app.add_option("--volume-min", raw.volume_min,
                   "The k-gamma's minimum volume (default: the regular dodecahedron around each bulk sphere, 0.694 "
                   "d^3, averaged). Example: --volume-min 5.8e-9")
        ->type_name("V");
    app.add_option("--mean", raw.means,
                   "Columns averaged over the bulk (and over each profile bin's cells), any of --columns'. Example: "
                   "--mean neighbours,beta")
        ->type_name("LIST");
    app.add_option("--along", raw.along, "A profile in slabs along x, y or z (--bins, --range). Example: --along z")
        ->type_name("x|y|z");
    app.add_option("--radial", raw.radial,
                   "A profile in cylindrical shells around the vertical axis at X Y (--bins, --range). Example: "
                   "--radial 0.018 0.018")
        ->expected(2)
        ->type_name("X Y")
        ->allow_extra_args(false);
    // Applies to the profile and the histogram together; there is no separate option for either.
    app.add_option("--bins", raw.bins, "Bins of the profile and of the histogram (default 20). Example: --bins 40")
        ->type_name("N");
    app.add_option("--range", raw.range,
                   "The profile's span (default: the box along the axis; radial: the largest circle around the axis "
                   "in the box). Example: --range 0 0.03")
        ->expected(2)
        ->type_name("LO HI")
        ->allow_extra_args(false);
    app.add_option("--histogram", raw.histogram,
                   "A histogram of a column over the bulk, normalised to unit area, with the k-gamma curve for volume. "
                   "Example: --histogram volume")
        ->type_name("COLUMN");
    app.add_flag("--average", o.summary_choice.average, "Profiles and histograms summed over the frames");
    app.add_option("--plot", o.plot,
                   "Draw what was computed (the profile, the histogram with its k-gamma curve, or the time series) "
                   "into a PNG picture, with gnuplot. Example: --plot pour.png")
        ->type_name("FILE.png");
}

// Levenshtein distance between two short words.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    // One row of the usual table is enough. After round i, row[j] is the distance between the
    // first i letters of `a` and the first j of `b`; the starting row is the cost of inserting j
    // letters into an empty word. For "cell" and "cells" the last row reads 4 3 2 1 0 1, so the
    // distance is 1.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // `diagonal` holds the previous round's value at j - 1. It has to be saved, since row[0]
        // and later each row[j] are overwritten in place.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The least of three ways: drop a letter of `a`, insert one of `b`, or go on from the
            // diagonal, which is free when the two letters match and costs 1 when they differ.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// A first word that is no command: the nearest command when it is a likely typo.
bool unknown_command(const std::string& word) {
    // Must list the same names as the subcommands added in parse_command_line(). This check runs
    // before CLI11 sees the arguments, so a new subcommand missing here would be rejected as
    // unknown.
    const char* const commands[] = {"extents", "profile", "cells", "neighbours", "summary"};
    // An empty word and anything starting with a dash, such as --help or --version, are left to
    // CLI11.
    if (word.empty() || word[0] == '-' || std::find(std::begin(commands), std::end(commands), word) != std::end(commands))
        return false;
    std::string message = std::string(program) + ": unknown command '" + word + "'";
    // Starts one above the largest distance accepted, so a suggestion needs at most two edits:
    // "neighbors" is 1 away from "neighbours" and gets one. On a tie the command listed first is
    // kept, because the comparison is strict.
    std::size_t best = 3;
    for (const char* command : commands) {
        const std::size_t d = edit_distance(word, command);
        if (d < best) {
            best = d;
            message = std::string(program) + ": unknown command '" + word + "': did you mean '" + command + "'?";
        }
    }
    // `best` is still 3 when nothing came close, and the message then lists the commands instead.
    if (best > 2) message += ": the commands are 'extents', 'profile', 'cells', 'neighbours' and 'summary' (see 'feret --help')";
    std::cerr << message << "\n";
    return true;
}

}  // namespace

// Returns true with `o` filled when the command should run, leaving `status` alone. Otherwise it
// has already printed the help, the version or the error, has set `status`, and the caller should
// end with it; `o` may then be partly filled.
bool parse_command_line(int argc, char** argv, command_options& o, int& status) {
    if (argc >= 2 && unknown_command(argv[1])) {
        status = 1;
        return false;
    }
    CLI::App app{"Measures every particle's radical Voronoi cell along its orientation, frame after frame, in a "
                 "simulation's dump.",
                 program};
    app.set_version_flag("--version", std::string(program) + " " + FERET_VERSION, "Print the version and exit");
    // Exactly one subcommand per run. The sharing of `o` and `raw` among the five depends on it.
    app.require_subcommand(1, 1);
    app.footer(examples);
    // Lives until the end of this function, which covers both app.parse(), where CLI11 writes to
    // it, and finish_options(), which reads it.
    raw_options raw;
    CLI::App* extents = app.add_subcommand(
        "extents", "Lower and upper extent and volume of every particle's cell along its direction");
    CLI::App* profile = app.add_subcommand(
        "profile", "Extents, volume and the cut-volume profile (volume below each of S + 1 planes) of every cell");
    CLI::App* cells = app.add_subcommand(
        "cells", "Volume, surface area, faces, neighbours, packing fraction and more of every particle's cell "
                 "(--columns); no direction needed");
    add_common_options(*extents, o, raw);
    add_common_options(*profile, o, raw);
    CLI::App* summary = app.add_subcommand(
        "summary", "Aggregates of the cells, frame by frame: the bulk's packing fraction, mean and spread of its cell "
                   "volumes and their k-gamma fit, means of any column, profiles and histograms; tables and a picture");
    add_common_options(*summary, o, raw);
    add_summary_options(*summary, o, raw);
    CLI::App* neighbours = app.add_subcommand(
        "neighbours", "The neighbour network: one row a face between two particles, from each side, with its area "
                      "(--columns area,distance,normal)");
    add_common_options(*cells, o, raw);
    add_common_options(*neighbours, o, raw);
    // Added to the profile subcommand alone, so --slices with another one is an unknown option to
    // CLI11.
    profile
        ->add_option("--slices", o.slices,
                     "Slices of the profile: columns p0 ... pS (default 100). Example: --slices 50")
        ->type_name("S")
        ->check(CLI::Range(1, 1000000));
    try {
        app.parse(argc, argv);
        // These flags must be set before finish_options(), which uses them to decide whether a
        // direction is required, which default columns apply and which formats are allowed. For
        // extents all four are false.
        o.profile = profile->parsed();
        o.cells = cells->parsed();
        o.neighbours = neighbours->parsed();
        o.summary = summary->parsed();
        // Inside the try block on purpose: the ValidationErrors it throws are CLI::Errors, so they
        // end in the same message and exit status as the errors CLI11 finds itself.
        finish_options(raw, o);
    } catch (const CLI::CallForHelp&) {
        // The whole command's help lists every option of both subcommands.
        const bool sub =
            extents->parsed() || profile->parsed() || cells->parsed() || neighbours->parsed() || summary->parsed();
        // With a subcommand parsed, help() describes that subcommand; without one, the All mode
        // spells out the options of each of them.
        std::cout << (sub ? app.help() : app.help("", CLI::AppFormatMode::All));
        status = 0;
        return false;
    } catch (const CLI::Success& e) {
        // Takes the remaining requests that end the run successfully, such as --version; exit()
        // prints the text and returns the status. CallForHelp is itself a Success, so its handler
        // has to stand before this one.
        status = app.exit(e);
        return false;
    } catch (const CLI::Error& e) {
        const std::string where = extents->parsed()   ? "feret extents --help"
                                  : profile->parsed() ? "feret profile --help"
                                  : cells->parsed()   ? "feret cells --help"
                                  : neighbours->parsed() ? "feret neighbours --help"
                                  : summary->parsed()    ? "feret summary --help"
                                                      : "feret --help";
        // The parser's message goes to standard error with a pointer to the help of the subcommand
        // that was recognised, or of the whole command when none was.
        std::cerr << program << ": " << e.what() << "\nRun '" << where << "' to see every option.\n";
        // The same status for each kind of error, in place of the separate exit codes CLI11
        // assigns to its exceptions; unknown_command() leads to 1 as well.
        status = 1;
        return false;
    }
    return true;
}

}  // namespace feret
