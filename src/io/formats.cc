/*
 * Tells an input's format from its first 64 KiB and hands out its frames through frame_series.
 * Dumps, and several inputs together, go to a dump_series; a single file of another format goes to
 * a source, which fills whole frames that keep_columns then cuts down to what the caller asked
 * for. The look only peeks, so the same reader can go on to read the frames, standard input
 * included; GSD alone is opened again by its path. The helpers set_box and start_frame give the
 * sources' frames the form of dump frames.
 */
#include "feret/formats.hh"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/format.hh"
#include "io/frame_source.hh"
#include "io/text_input.hh"

namespace feret {

namespace {

constexpr std::size_t look_ahead = std::size_t(1) << 16;  // what detection looks at
constexpr unsigned char gsd_magic[8] = {0xdf, 0x65, 0xdf, 0x65, 0xdf, 0x65, 0xdf, 0x65};

// The lines of `head` that are not blank, the first `most` of them (the last
// only if it is whole or `whole`).
std::vector<std::string_view> first_lines(std::string_view head, bool whole, std::size_t most) {
    // The lines are views into `head`, so its text must outlive them. A last line without a line
    // break may have been cut by the look-ahead window, and half a line could pass for something
    // else, so it counts only when the whole file is there.
    std::vector<std::string_view> lines;
    while (!head.empty() && lines.size() < most) {
        const std::size_t nl = head.find('\n');
        if (nl == std::string_view::npos && !whole) break;
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!text::is_blank_line(line)) lines.push_back(line);
    }
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A data file's header line: "N atoms", "N atom types", "lo hi xlo xhi", "xy xz yz" ...
bool is_data_header_line(std::string_view line) {
    const std::vector<std::string_view> w = text::split_fields(line);
    if (w.size() == 2 && w[1] == "atoms") return true;
    if (w.size() == 4 && (w[2] == "xlo" || w[2] == "ylo" || w[2] == "zlo")) return true;
    return w.size() == 3 && w[1] == "atom" && w[2] == "types";
}

}  // namespace

input_format detect_format(std::string_view head, bool whole) {
    // The order of the tests matters. GSD is binary, so it is tried before the head is split into
    // lines. A data file's title is free text and may begin with a number, as in `2 spheres`, so
    // its header lines are looked for before a leading number is taken for a particle file.
    if (head.size() >= 8 && std::memcmp(head.data(), gsd_magic, 8) == 0) return input_format::gsd;
    const std::vector<std::string_view> lines = first_lines(head.substr(0, look_ahead), whole, 12);
    if (lines.empty()) return input_format::unknown;
    const std::string_view first = text::split_fields(lines[0]).empty() ? "" : text::split_fields(lines[0])[0];
    if (starts_with(first, "ITEM:")) return input_format::dump;
    if (starts_with(lines[0], "# vtk DataFile")) return input_format::vtk;
    long long count = 0;
    if (lines.size() >= 2 && text::split_fields(lines[0]).size() == 1 && text::parse_count(first, count) &&
        (lines[1].find("Properties=") != std::string_view::npos || lines[1].find("Lattice=") != std::string_view::npos))
        return input_format::extended_xyz;
    // A data file's first line is its title; its header follows.
    for (std::size_t k = 1; k < lines.size(); ++k)
        if (is_data_header_line(lines[k])) return input_format::data_file;
    double v = 0;
    if (text::parse_number(first, v) != text::number::bad) return input_format::particle_file;
    return input_format::unknown;
}

const char* format_name(input_format f) {
    switch (f) {
    case input_format::dump: return "a dump";
    case input_format::particle_file: return "a particle file";
    case input_format::data_file: return "a LAMMPS data file";
    case input_format::extended_xyz: return "an extended XYZ file";
    case input_format::gsd: return "a GSD file";
    case input_format::vtk: return "a legacy VTK file";
    case input_format::unknown: break;
    }
    return "a file of unknown format";
}

std::string unknown_format_message() {
    return "not a format feret reads; it reads LAMMPS and LIGGGHTS dump custom text (plain, gzip or zstd), LAMMPS "
           "data files, extended XYZ, HOOMD GSD, legacy VTK POLYDATA (LIGGGHTS dump custom/vtk) and particle files "
           "of records 'ID x y z radius'";
}

namespace formats {

void set_box(dump_frame& f, const double lo[3], const double hi[3], const bool periodic[3], const double tilt[3]) {
    for (int a = 0; a < 3; ++a) {
        f.box[a][0] = lo[a];
        f.box[a][1] = hi[a];
        f.periodic[a] = periodic[a];
        f.box_flags[a] = periodic[a] ? "pp" : "ff";
        f.tilt[a] = tilt ? tilt[a] : 0;
    }
    f.tilted = f.tilt[0] != 0 || f.tilt[1] != 0 || f.tilt[2] != 0;
    if (!f.tilted) return;
    // The bounding box, as a tilted dump writes it and in the same steps, so
    // that own_bounds gives back what it gives for that dump.
    const double xy = f.tilt[0], xz = f.tilt[1], yz = f.tilt[2];
    // x is shifted by xy and xz independently, and the two steps cover the shifts 0, xy, xz and xy
    // + xz. With x from 0 to 10, xy = -2 and xz = 1, the low side goes to -2 and stays, the high
    // side stays at 10 and then goes to 11. y is shifted by yz alone and z not at all.
    f.box[0][0] = std::min(lo[0], lo[0] + xy);
    f.box[0][0] = std::min(f.box[0][0], f.box[0][0] + xz);
    f.box[0][1] = std::max(hi[0], hi[0] + xy);
    f.box[0][1] = std::max(f.box[0][1], f.box[0][1] + xz);
    f.box[1][0] = std::min(lo[1], lo[1] + yz);
    f.box[1][1] = std::max(hi[1], hi[1] + yz);
}

// Leaves the box to set_box. `rows` becomes the frame's atom count at once, so the source must
// then append that many values to every column.
void start_frame(dump_frame& f, const std::string& file, long long timestep, long long timestep_line,
                 long long first_row_line, std::vector<std::string> names, std::size_t rows) {
    f.timestep = timestep;
    f.timestep_line = timestep_line;
    f.atoms = static_cast<long long>(rows);
    f.local = false;
    f.column_names = std::move(names);
    f.kept.resize(f.column_names.size());
    for (std::size_t c = 0; c < f.kept.size(); ++c) f.kept[c] = static_cast<int>(c);
    f.values.resize(f.column_names.size());
    // Room for the rows a count promises, up to a bound: a count is trusted
    // no further than the rows read.
    constexpr std::size_t most_reserved = std::size_t(1) << 20;
    // clear() keeps the capacity, so a frame object used again need not allocate anew. A count of
    // 3000000 reserves 1048576 rows, 8 MiB a column, and the vectors grow past that only as rows
    // arrive.
    for (std::vector<double>& v : f.values) {
        v.clear();
        v.reserve(std::min(rows, most_reserved));
    }
    f.first_row = 0;
    f.first_atom_line = first_row_line;
    f.pieces.assign(1, dump_piece{file, 0, timestep_line, first_row_line});
}

std::string number_text(double v) { return shortest(v); }

bool field_value(std::string_view token, double& value) {
    const char* p = token.data();
    const char* const e = p + token.size();
    double v = 0;
    // The whole token must be the number: text left after it, as in `1.5x`, is refused. `value` is
    // written only on success.
    if (text::parse_number(p, e, v) == text::number::bad || p != e) return false;
    value = v;
    return true;
}

}  // namespace formats

namespace formats {

// `in` is owned here: it is passed on to the source, or dropped for GSD, whose source opens the
// path itself. Formats without a source, dumps among them, end at the last throw.
std::unique_ptr<frame_series::source> open_frames(std::unique_ptr<text::line_reader> in, input_format format,
                                                 const std::string& path) {
    switch (format) {
    case input_format::data_file: return open_data_file(std::move(in));
    case input_format::extended_xyz: return open_extended_xyz(std::move(in));
    case input_format::vtk: return open_vtk(std::move(in), path);
    case input_format::gsd:
        if (path == "-")
            throw input_error(in->name(), 0, "a GSD file is read at offsets: give its name, not standard input");
        return open_gsd(path);
    default: break;
    }
    throw input_error(in->name(), 0, std::string("is ") + format_name(format) + ", not a file of frames");
}

input_format format_of(text::line_reader& in) {
    const std::string_view head = in.peek(look_ahead);
    return detect_format(head, in.ended());
}

// Must name the same formats as the cases of open_frames, or a format would pass here and be
// refused there.
bool has_frames(input_format format) {
    return format == input_format::data_file || format == input_format::extended_xyz || format == input_format::gsd ||
           format == input_format::vtk;
}

void keep_columns(dump_frame& frame, const std::function<bool(const std::string&)>& keep,
                  const std::function<bool(const std::string&)>& finite) {
    // The header is in the frame when keep() and finite() are asked, as the dump reader asks them.
    std::vector<int> kept;
    std::vector<std::vector<double>> values;
    // Needs a frame with every column still in place, since values[c] is taken as column c; a
    // second call on the same frame would misread it. The vectors are moved out, not copied, so
    // after a throw below the frame is left without them.
    for (std::size_t c = 0; c < frame.column_names.size(); ++c) {
        const std::string& name = frame.column_names[c];
        if (keep && !keep(name)) continue;
        kept.push_back(static_cast<int>(c));
        values.push_back(std::move(frame.values[c]));
    }
    for (std::size_t j = 0; j < kept.size(); ++j) {
        const std::string& name = frame.column_names[static_cast<std::size_t>(kept[j])];
        if (finite && !finite(name)) continue;
        const std::vector<double>& v = values[j];
        for (std::size_t r = 0; r < v.size(); ++r)
            if (!std::isfinite(v[r]))
                throw input_error(frame.pieces[0].file, frame.first_atom_line + static_cast<long long>(r),
                                  "column '" + name + "' holds '" + number_text(v[r]) + "', not a finite number");
    }
    frame.kept = std::move(kept);
    frame.values = std::move(values);
}

}  // namespace formats

// Once constructed, exactly one of `dumps` and `single` is set; the methods test `dumps` and take
// `single` otherwise.
struct frame_series::impl {
    // Dumps, and several inputs of any format merged as dumps are.
    std::unique_ptr<dump_series> dumps;
    // Or the one input, of another format, read as it is.
    std::unique_ptr<source> single;
    // Stays at dump for several inputs merged, whatever their own formats are.
    input_format format = input_format::dump;
    std::vector<std::string> files;
};

frame_series::frame_series(const std::vector<std::string>& inputs) : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    // One file (no '*' or '%' standing for others): read as it is, told by its content.
    if (inputs.size() == 1 && expand_input(inputs[0]) == std::vector<std::vector<std::string>>{inputs}) {
        auto in = std::make_unique<text::line_reader>(inputs[0], "a file of particles");
        const input_format got = formats::format_of(*in);
        if (got == input_format::particle_file || got == input_format::unknown)
            throw input_error(in->name(), 0,
                              got == input_format::unknown
                                  ? unknown_format_message()
                                  : std::string("a particle file has no box and no timestep: give it to the "
                                                "feret command with --box"));
        *this = frame_series(std::move(in), got);
        // `m` refers to the impl the move assignment has just replaced, so it must not be used
        // from here on.
        return;
    }
    m.dumps = std::make_unique<dump_series>(inputs);
    m.files = m.dumps->files();
}

frame_series::frame_series(std::unique_ptr<text::line_reader> in, input_format format)
    : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    m.format = format;
    // The name is taken before `in` is moved away. Standard input becomes "-" below, the form
    // open_frames tests to refuse GSD from a stream.
    const std::string name = in->name();
    m.files = {name == "standard input" ? std::string("-") : name};
    if (format == input_format::dump) {
        m.dumps = std::make_unique<dump_series>(dump_reader(std::move(in)));
        return;
    }
    m.single = formats::open_frames(std::move(in), format, m.files[0]);
}

void frame_series::set_threads(int threads) {
    if (impl_->dumps) impl_->dumps->set_threads(threads);
}

// Defined here, where impl is complete, as unique_ptr needs to destroy it. A moved-from
// frame_series holds no impl and may only be destroyed or assigned to.
frame_series::~frame_series() = default;
frame_series::frame_series(frame_series&&) noexcept = default;
frame_series& frame_series::operator=(frame_series&&) noexcept = default;

bool frame_series::next(dump_frame& frame, const std::function<bool(const std::string&)>& keep,
                        const std::function<bool(const std::string&)>& finite) {
    impl& m = *impl_;
    if (m.dumps) return m.dumps->next(frame, keep, finite);
    if (!m.single->next(frame)) return false;
    formats::keep_columns(frame, keep, finite);
    return true;
}

bool frame_series::skip(dump_frame& header_only) {
    impl& m = *impl_;
    if (m.dumps) return m.dumps->skip(header_only);
    // The frame is read in full, then its values dropped, so a skip costs as much as a read, and a
    // fault the source finds is still thrown. keep_columns is not called, so nan and inf are not
    // refused here.
    if (!m.single->next(header_only)) return false;
    header_only.kept.clear();
    header_only.values.clear();
    return true;
}

bool frame_series::peek_timestep(long long& timestep, long long& line, std::string& file) {
    // Other formats are not read ahead: a repeated timestep is found when its frame is read.
    return impl_->dumps && impl_->dumps->peek_timestep(timestep, line, file);
}

const std::vector<std::string>& frame_series::files() const { return impl_->files; }

input_format frame_series::format() const { return impl_->format; }

}  // namespace feret
