/*
 * Turns one dump frame, or a whole particle file, into rows ready to be measured: ID, centre,
 * radius and input line of each particle, with the box, an ID order and a unit direction per row.
 * Both take_ functions clear the frame, settle the box, pass the rows through add_particle, sort
 * by ID and then call make_directions. That order matters, because add_particle tests centres
 * against the box and the lookup of orientation records walks the ID order. Faults of the input
 * leave as input_error naming the file and line.
 */
#include "analysis/frames.hh"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "analysis/error.hh"
#include "analysis/format.hh"
#include "analysis/tables.hh"

namespace feret::command {

std::string shortest(double value) {
    std::string text;
    append_shortest(text, value);
    return text;
}

std::string number_text(double value) {
    // Whole values below 1e18 in size print as integers: 12.0 gives "12", while 2.5 goes to
    // shortest. The bound keeps the cast within long long; infinities and NaN fail the test and go
    // to shortest too.
    if (value == std::floor(value) && std::fabs(value) < 1e18) return std::to_string(static_cast<long long>(value));
    return shortest(value);
}

// Rows by ascending ID: (ID << 32 | row) keys, sorted.
void sort_by_id(const std::vector<long long>& ids, std::vector<std::uint64_t>& order) {
    // ID 7 in row 3 gives the key 7 * 2^32 + 3 = 30064771075, so sorting plain integers orders by
    // ID and puts equal IDs in row order. The packing needs IDs that are not negative and fewer
    // than 2^32 rows.
    order.resize(ids.size());
    for (std::size_t r = 0; r < ids.size(); ++r)
        order[r] = static_cast<std::uint64_t>(ids[r]) << 32 | static_cast<std::uint64_t>(r);
    std::sort(order.begin(), order.end());
}

namespace {

// Adds a particle unless it lies outside the box (an error, or left out with --skip-outside).
void add_particle(const command_options& o, frame_particles& f, long long id, const double* centre, double radius,
                  long long line) {
    const int a = axis_outside(f.bounds, centre);
    if (a >= 0) {
        if (!o.skip_outside)
            throw input_error(o.input, line,
                              outside_message(f.bounds, a, centre[a]) + " (--skip-outside leaves such particles out)");
        // A particle left out gets no row, so later rows move up and a row number no longer equals
        // the offset in the input; f.lines keeps the way back.
        ++f.left_out;
        return;
    }
    // The four arrays grow together, so that one row number indexes all of them, with three centre
    // values per row.
    f.particles.ids.push_back(id);
    f.particles.centres.insert(f.particles.centres.end(), centre, centre + 3);
    f.particles.radii.push_back(radius);
    f.lines.push_back(line);
}

// The directions of every row, as the options say where they come from.
void make_directions(const command_options& o, const std::vector<orientation_record>& records, frame_particles& f) {
    const std::size_t n = f.particles.ids.size();
    switch (o.orientation) {
    case orientation_source::columns:
    case orientation_source::quaternion:
        // Quaternions were already turned into plain vectors by take_dump_frame, so both sources
        // hold three values per row here. The row_error counts kept rows, which f.lines translates
        // into a line of the input.
        try {
            f.directions = unit_directions(f.vectors);
        } catch (const row_error& e) {
            throw input_error(o.input, f.lines[e.row()], e.message());
        }
        return;
    case orientation_source::direction: {
        point d{};
        unit_direction(o.direction[0], o.direction[1], o.direction[2], d);
        f.directions.assign(n, d);
        return;
    }
    case orientation_source::file: {
        f.directions.resize(n);
        auto next = records.begin();
        // Rows are visited by ascending ID and each search starts at the last hit, so the records
        // must be sorted by ID as well. A repeated ID finds the same record again, because next
        // stays on it. With several IDs lacking a record, the smallest is the one reported.
        for (std::uint64_t key : f.order) {
            const std::size_t r = row_of_key(key);
            const long long id = f.particles.ids[r];
            next = std::lower_bound(next, records.end(), id,
                                    [](const orientation_record& rec, long long v) { return rec.id < v; });
            if (next == records.end() || next->id != id)
                throw input_error(o.input, f.lines[r],
                                  "ID " + std::to_string(id) + " has no record in " + o.orientation_file);
            const double* v = next->vector;
            // A record is tested when a row uses it, so an unusable direction for an ID that has
            // no row raises no error. The fault is placed in the orientation file, not in the
            // particle input.
            if (!unit_direction(v[0], v[1], v[2], f.directions[r]))
                throw input_error(o.orientation_file, next->line,
                                  "direction (" + shortest(v[0]) + ", " + shortest(v[1]) + ", " + shortest(v[2]) +
                                      ") of ID " + std::to_string(id) +
                                      " has no unit vector (its squared length is zero, subnormal or beyond the "
                                      "range of a double)");
        }
        return;
    }
    case orientation_source::none: break;
    }
    throw std::logic_error("no orientation source");
}

// The columns a frame must have, as indexes into its kept values.
struct frame_columns {
    // An index of -1 marks a column that is not in use: the radius stays -1 with --radius-value,
    // and orientation entries beyond the named columns stay -1.
    int id = -1;
    int coordinate[3] = {-1, -1, -1};
    bool scaled = false;
    int radius = -1;
    int orientation[4] = {-1, -1, -1, -1};
};

// Order is preference: a frame with both x y z and xs ys zs is read from x y z. take_dump_frame
// scales the last set, which find_columns recognises by its index 2.
const char* const coordinate_sets[3][3] = {{"x", "y", "z"}, {"xu", "yu", "zu"}, {"xs", "ys", "zs"}};

frame_columns find_columns(const command_options& o, const dump_frame& f) {
    // The 'ITEM: ATOMS' line comes directly before the first atom, and faults about missing
    // columns are reported there.
    const long long header = f.first_atom_line - 1;
    const auto has = [&](const std::string& name) {
        return std::find(f.column_names.begin(), f.column_names.end(), name) != f.column_names.end();
    };
    const auto need = [&](const std::string& name, const std::string& why) {
        const int j = f.column(name);
        if (j < 0) throw input_error(o.input, header, "'ITEM: ATOMS' has no column '" + name + "'" + why);
        return j;
    };
    frame_columns c;
    c.id = need("id", "");
    int set = 0;
    // A set counts only when complete: x, y and zu together match none of the three and end in the
    // error below.
    while (set < 3 && !(has(coordinate_sets[set][0]) && has(coordinate_sets[set][1]) && has(coordinate_sets[set][2])))
        ++set;
    if (set == 3)
        throw input_error(o.input, header,
                          "'ITEM: ATOMS' has no coordinate columns: it needs x y z, xu yu zu or xs ys zs");
    for (int a = 0; a < 3; ++a) c.coordinate[a] = f.column(coordinate_sets[set][a]);
    c.scaled = set == 2;
    if (!o.has_radius_value)
        c.radius = need(o.radius_column, o.has_radius_column
                                             ? " (--radius)"
                                             : " (name the radius column with --radius, or give --radius-value)");
    const char* option = o.orientation == orientation_source::quaternion ? " (--quaternion)" : " (--orientation)";
    for (std::size_t k = 0; k < o.orientation_columns.size(); ++k)
        c.orientation[k] = need(o.orientation_columns[k], option);
    return c;
}

}  // namespace

// Asks for all three coordinate sets, since the choice among them waits until find_columns sees
// which ones a frame has.
std::vector<std::string> wanted_columns(const command_options& o) {
    std::vector<std::string> names = {"id"};
    for (const auto& set : coordinate_sets) names.insert(names.end(), set, set + 3);
    if (!o.has_radius_value) names.push_back(o.radius_column);
    for (const std::string& c : o.orientation_columns) names.push_back(c);
    return names;
}

// A dump frame's particles: box, rows, directions.
void take_dump_frame(const command_options& o, const dump_frame& d, const std::vector<orientation_record>& records,
                     frame_particles& f) {
    f.clear();
    f.timestep = d.timestep;
    const frame_columns c = find_columns(o, d);
    for (int a = 0; a < 3; ++a) {
        // A periodicity given in the options replaces the dump's flags on all three axes, not on
        // single ones.
        const bool periodic = o.has_periodic ? o.periodic[a] : d.periodic[a];
        box& domain = f.bounds.domain;
        domain.periodic[a] = periodic;
        if (o.has_box) {
            domain.lo[a] = o.box_override.lo[a];
            domain.hi[a] = o.box_override.hi[a];
            f.bounds.upper_inclusive[a] = false;
        } else {
            if (!(d.box[a][1] > d.box[a][0]))
                throw input_error(o.input, d.first_atom_line - 4 + a,
                                  std::string("the box has no length along ") + axis_name[a] + " (bounds " +
                                      shortest(d.box[a][0]) + " " + shortest(d.box[a][1]) + ")");
            // The dump's bounds hold the atoms on them.
            domain.lo[a] = d.box[a][0];
            domain.hi[a] = d.box[a][1];
            // On a periodic axis the upper bound is the same place as the lower one, so it needs
            // no inclusion of its own.
            f.bounds.upper_inclusive[a] = !periodic;
        }
    }
    const std::size_t n = static_cast<std::size_t>(d.atoms);
    const std::vector<double>& ids = d.values[static_cast<std::size_t>(c.id)];
    const std::size_t directions = o.orientation == orientation_source::quaternion ? 4 : 3;
    const bool from_columns = !o.orientation_columns.empty();
    f.particles.ids.reserve(n);
    f.particles.centres.reserve(3 * n);
    f.particles.radii.reserve(n);
    f.lines.reserve(n);
    if (from_columns) f.vectors.reserve(3 * n);
    for (std::size_t r = 0; r < n; ++r) {
        const long long line = d.first_atom_line + static_cast<long long>(r);
        const double idv = ids[r];
        // IDs arrive as doubles, so this must come before the cast in add_particle's argument:
        // 2.5, 0 and values above INT_MAX are refused, and NaN fails the first comparison.
        if (!(idv >= 1 && idv <= INT_MAX && idv == std::floor(idv)))
            throw input_error(o.input, line, "ID " + number_text(idv) + " is not a positive integer that fits in an int");
        double centre[3];
        for (int a = 0; a < 3; ++a) {
            const double v = d.values[static_cast<std::size_t>(c.coordinate[a])][r];
            // Scaled coordinates are fractions of the dump's own box, even when --box replaces the
            // domain: 0.25 between bounds -5 and 5 gives -2.5.
            centre[a] = c.scaled ? d.box[a][0] + v * (d.box[a][1] - d.box[a][0]) : v;
        }
        const double radius = o.has_radius_value ? o.radius_value : d.values[static_cast<std::size_t>(c.radius)][r];
        const std::size_t before = f.particles.ids.size();
        add_particle(o, f, static_cast<long long>(idv), centre, radius, line);
        // An unchanged row count means add_particle left the atom out. Its vector must be dropped
        // as well, or every later direction would belong to the wrong row; its quaternion is not
        // examined either.
        if (!from_columns || f.particles.ids.size() == before) continue;
        double v[4];
        for (std::size_t k = 0; k < directions; ++k) v[k] = d.values[static_cast<std::size_t>(c.orientation[k])][r];
        if (o.orientation == orientation_source::quaternion) {
            point u{};
            try {
                u = direction_from_quaternion(v[0], v[1], v[2], v[3], o.body_axis);
            } catch (const std::domain_error& e) {
                throw input_error(o.input, line, e.what());
            }
            v[0] = u.x;
            v[1] = u.y;
            v[2] = u.z;
        }
        f.vectors.insert(f.vectors.end(), v, v + 3);
    }
    sort_by_id(f.particles.ids, f.order);
    make_directions(o, records, f);
}

// A particle file's particles: the one frame, at timestep 0, in the box of --box.
void take_particle_file(const command_options& o, const particle_records& in,
                        const std::vector<orientation_record>& records, frame_particles& f) {
    f.clear();
    f.timestep = 0;
    f.bounds = measure_options{};
    f.bounds.domain = o.box_override;
    // Without a periodicity option every axis is taken as not periodic, whatever flags
    // box_override carries.
    for (int a = 0; a < 3; ++a) f.bounds.domain.periodic[a] = o.has_periodic && o.periodic[a];
    const std::size_t n = in.particles.ids.size();
    for (std::size_t r = 0; r < n; ++r)
        add_particle(o, f, in.particles.ids[r], &in.particles.centres[3 * r], in.particles.radii[r], in.lines[r]);
    sort_by_id(f.particles.ids, f.order);
    make_directions(o, records, f);
}

}  // namespace feret::command
