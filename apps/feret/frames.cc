#include "apps/feret/frames.hh"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "apps/feret/frame_loop.hh"
#include "core/format.hh"
#include "core/run.hh"
#include "feret/error.hh"

namespace feret::command {

// The bound of 1e18 keeps the cast within the range of long long and sends infinity to shortest();
// nan fails the first comparison and goes there too. So 3.0 reads "3" and 2.5 reads "2.5".
std::string number_text(double value) {
    if (value == std::floor(value) && std::fabs(value) < 1e18) return std::to_string(static_cast<long long>(value));
    return shortest(value);
}

namespace {

// Adds a row unless its centre lies outside the box (an error, or left out
// with --skip-outside); `file` indexes f.files. Whether it was added.
bool add_row(const command_options& o, frame_particles& f, long long id, const double* centre, long long line,
             std::uint32_t file) {
    const int a = axis_outside(f.bounds, centre);
    if (a >= 0) {
        if (!o.skip_outside)
            throw input_error(f.files[file], line,
                              outside_message(f.bounds, a, centre) + " (--skip-outside leaves such particles out)");
        ++f.left_out;
        return false;
    }
    f.add_line(line);
    f.particles.ids.push_back(id);
    if (f.files.size() > 1) f.file_of_row.push_back(file);
    return true;
}

// Adds a particle, its centre and radius, unless it lies outside the box (add_row).
void add_particle(const command_options& o, frame_particles& f, long long id, const double* centre, double radius,
                  long long line, std::uint32_t file) {
    if (!add_row(o, f, id, centre, line, file)) return;
    f.particles.centres.insert(f.particles.centres.end(), centre, centre + 3);
    f.particles.radii.push_back(radius);
}

const char* const no_unit_vector =
    " has no unit vector (its squared length is zero, subnormal or beyond the range of a double)";
const char* const zero_direction_hint = "; --zero-direction nan measures such particles without one";

// The stand-in direction of a particle measured without one: any unit vector
// does, as only its own extents and profile depend on it, and those read nan.
constexpr point stand_in{0, 0, 1};

std::string vector_text(const double* v) {
    return "(" + shortest(v[0]) + ", " + shortest(v[1]) + ", " + shortest(v[2]) + ")";
}

// `what` (at `line` of `file`) has no unit vector: a fault, or with
// --zero-direction nan the stand-in direction.
void without_direction(const command_options& o, const std::string& file, long long line, const std::string& what,
                       point& direction) {
    if (o.no_direction == zero_direction::fail) throw input_error(file, line, what + no_unit_vector + zero_direction_hint);
    direction = stand_in;
}

// Row r is measured without a direction.
void mark_without(frame_particles& f, std::size_t r) {
    // The marks are allocated at the first particle without a direction, one for each row, so all
    // rows must have been added by then. masked_window takes an empty vector to mean that nothing
    // needs masking.
    if (f.no_direction.empty()) f.no_direction.assign(f.particles.ids.size(), 0);
    f.no_direction[r] = 1;
}

}  // namespace

// A missing record ends the run even under --zero-direction nan, which covers only vectors that
// cannot be normalised. The two faults point to different places: a missing record to the
// particle's row, an unusable vector to its line in the orientation file.
void record_direction(const command_options& o, long long id, const orientation_record* record,
                      const std::string& row_file, long long row_line, point& direction, bool& without) {
    without = false;
    if (!record) throw input_error(row_file, row_line, "ID " + std::to_string(id) + " has no record in " + o.orientation_file);
    const double* v = record->vector;
    if (unit_direction(v[0], v[1], v[2], direction)) return;
    without_direction(o, o.orientation_file, record->line, "the direction " + vector_text(v) + " of ID " + std::to_string(id),
                      direction);
    without = true;
}

namespace {

// The directions of every row, as the options say where they come from.
void make_directions(const command_options& o, const std::vector<orientation_record>& records, frame_particles& f) {
    const std::size_t n = f.particles.ids.size();
    switch (o.orientation) {
    case orientation_source::columns:
    case orientation_source::quaternion: {
        // The vectors as read, made unit vectors in place, on the workers;
        // those without one are then taken in row order, the first fault
        // the first row's.
        constexpr std::size_t parallel_rows = std::size_t(1) << 16;
        const int workers = n >= parallel_rows ? worker_count(static_cast<long long>(n), o.threads) : 1;
        std::vector<std::vector<std::size_t>> failed(static_cast<std::size_t>(workers));
        parallel_chunks(workers, workers, [&](long long k, int) {
            const std::size_t begin = n * static_cast<std::size_t>(k) / static_cast<std::size_t>(workers),
                              end = n * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(workers);
            for (std::size_t r = begin; r < end; ++r) {
                const point p = f.directions[r];
                point u{};
                if (unit_direction(p.x, p.y, p.z, u)) f.directions[r] = u;
                else failed[static_cast<std::size_t>(k)].push_back(r);
            }
        });
        for (const std::vector<std::size_t>& rows : failed)
            for (const std::size_t r : rows) {
                const point p = f.directions[r];
                const double v[3] = {p.x, p.y, p.z};
                without_direction(o, f.file(r), f.line(r), "the direction " + vector_text(v), f.directions[r]);
                mark_without(f, r);
            }
        return;
    }
    case orientation_source::direction: {
        point d{};
        unit_direction(o.direction[0], o.direction[1], o.direction[2], d);
        f.directions.assign(n, d);
        return;
    }
    case orientation_source::file: {
        f.directions.resize(n);
        auto next = records.begin();
        for (const std::size_t r : f.order) {
            const long long id = f.particles.ids[r];
            next = std::lower_bound(next, records.end(), id,
                                    [](const orientation_record& rec, long long v) { return rec.id < v; });
            bool without = false;
            record_direction(o, id, next == records.end() || next->id != id ? nullptr : &*next, f.file(r), f.line(r),
                             f.directions[r], without);
            if (without) mark_without(f, r);
        }
        return;
    }
    case orientation_source::none:  // the cells alone
        f.directions.clear();
        return;
    }
    throw std::logic_error("no orientation source");
}

// Runs body() through `step`, or directly without one.
void run_step(const assembly_step& step, const std::function<void()>& body) { step ? step(body) : body(); }

// The rows' directions, made through `step`; or, when the ranks join the
// orientation file's records to the rows themselves (directions_later),
// left for them.
void take_directions(const command_options& o, const std::vector<orientation_record>& records, frame_particles& f,
                     const assembly_step& step, bool directions_later) {
    // Zero vectors hold the places, one for each row, until the records are joined. The other
    // sources need no orientation file, so their directions are made here in any case.
    if (directions_later && o.orientation == orientation_source::file) {
        f.directions.assign(f.particles.ids.size(), point{0, 0, 0});
        return;
    }
    run_step(step, [&] { make_directions(o, records, f); });
}

// The columns a frame must have, as indexes into its kept values.
struct frame_columns {
    int id = -1;
    int coordinate[3] = {-1, -1, -1};
    bool scaled = false;
    int radius = -1;
    bool diameter = false;  // the radius column holds diameters
    int orientation[4] = {-1, -1, -1, -1};
};

// The order is the order of preference, and find_columns recognises the scaled set by its index 2,
// so a change of order has to be made there as well.
const char* const coordinate_sets[3][3] = {{"x", "y", "z"}, {"xu", "yu", "zu"}, {"xs", "ys", "zs"}};

bool has_column(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The first of x y z, xu yu zu and xs ys zs that `names` has whole; 3 for none.
int coordinate_set(const std::vector<std::string>& names) {
    int set = 0;
    while (set < 3 && !(has_column(names, coordinate_sets[set][0]) && has_column(names, coordinate_sets[set][1]) &&
                        has_column(names, coordinate_sets[set][2])))
        ++set;
    return set;
}

frame_columns find_columns(const command_options& o, const dump_frame& f) {
    const long long header = f.first_atom_line - 1;
    const std::string& file = f.pieces.empty() ? o.input : f.pieces[0].file;
    const auto has = [&](const std::string& name) { return has_column(f.column_names, name); };
    if (f.local)
        throw input_error(file, header,
                          "a dump local ('ITEM: ENTRIES', such as feret neighbours writes): its rows are not particles, "
                          "there is nothing to measure");
    check_repeated_columns(o, f);
    const auto need = [&](const std::string& name, const std::string& why) {
        const int j = f.column(name);
        if (j < 0) throw input_error(file, header, "'ITEM: ATOMS' has no column '" + name + "'" + why + columns_list(f));
        return j;
    };
    frame_columns c;
    c.id = need("id", "");
    const int set = coordinate_set(f.column_names);
    if (set == 3)
        throw input_error(file, header,
                          "'ITEM: ATOMS' has no coordinate columns: it needs x y z, xu yu zu or xs ys zs" +
                              columns_list(f));
    for (int a = 0; a < 3; ++a) c.coordinate[a] = f.column(coordinate_sets[set][a]);
    c.scaled = set == 2;
    if (o.has_radius_column) {
        c.radius = need(o.radius_column, " (--radius)");
    } else if (o.has_diameter_column) {
        c.radius = need(o.diameter_column, " (--diameter)");
        c.diameter = true;
    } else if (!o.has_radius_value) {
        // Without an option the radius column wins if the frame has both. The diameter column is
        // taken only when the radius column is absent and the diameter column is there; with
        // neither, need() fails under the radius column's name.
        c.diameter = !has(o.radius_column) && f.column(o.diameter_column) >= 0;
        c.radius = need(c.diameter ? o.diameter_column : o.radius_column,
                        " (nor 'diameter'; name the radius column with --radius, the diameter column with --diameter, "
                        "or give --radius-value)");
    }
    const char* option = o.orientation == orientation_source::quaternion ? " (--quaternion)" : " (--orientation)";
    for (std::size_t k = 0; k < o.orientation_columns.size(); ++k)
        c.orientation[k] = need(o.orientation_columns[k], option);
    return c;
}

}  // namespace

void check_repeated_columns(const command_options& o, const dump_frame& f) {
    const long long header = f.first_atom_line - 1;
    const std::string& file = f.pieces.empty() ? o.input : f.pieces[0].file;
    // A column the run takes from the frame: only once.
    for (const std::string& name : used_columns(o, f.column_names)) {
        const std::string repeated = repeated_column(f, name);
        if (!repeated.empty())
            throw input_error(file, header, repeated + ": the run reads that column and cannot tell which one is meant");
    }
    // The dump format writes the input's columns back, but for those the
    // results replace: each once.
    if (o.format != output_format::dump || o.neighbours) return;
    const std::vector<std::string> results = result_names(o);
    for (std::size_t c = 0; c < f.column_names.size(); ++c) {
        const std::string& name = f.column_names[c];
        // A name that a result replaces is not written back, so it is passed over. The search over
        // the columns before c skips names already looked at: in "id x y x" the last x is found at
        // position 1 and not checked again.
        if (has_column(results, name) ||
            std::find(f.column_names.begin(), f.column_names.begin() + static_cast<long>(c), name) !=
                f.column_names.begin() + static_cast<long>(c))
            continue;
        const std::string repeated = repeated_column(f, name);
        if (!repeated.empty())
            throw input_error(file, header, repeated + ": --format dump writes the input's columns back, and a dump "
                                                       "names each column once");
    }
}

// Follows the same choices as find_columns, but passes over absent names instead of failing. The
// two have to agree: a column that find_columns takes and this list lacks would escape both the
// check for repeats and the demand for finite numbers.
std::vector<std::string> used_columns(const command_options& o, const std::vector<std::string>& names) {
    std::vector<std::string> used;
    const auto use = [&](const std::string& name) {
        if (has_column(names, name) && !has_column(used, name)) used.push_back(name);
    };
    use("id");
    const int set = coordinate_set(names);
    for (int a = 0; set < 3 && a < 3; ++a) use(coordinate_sets[set][a]);
    if (o.has_radius_column) {
        use(o.radius_column);
    } else if (o.has_diameter_column) {
        use(o.diameter_column);
    } else if (!o.has_radius_value) {
        use(has_column(names, o.radius_column) ? o.radius_column : o.diameter_column);
    }
    for (const std::string& name : o.orientation_columns) use(name);
    return used;
}

bool finite_columns::operator()(const dump_frame& f, const std::string& name) {
    // Frames mostly name the same columns: worked out once for them.
    if (!known_ || f.column_names != names_) {
        // Cleared until both used_ and names_ are renewed, so that a throw in between cannot leave
        // the list of one frame paired with the names of another.
        known_ = false;
        check_repeated_columns(o_, f);
        used_ = used_columns(o_, f.column_names);
        names_ = f.column_names;
        known_ = true;
    }
    return has_column(used_, name);
}

std::vector<std::string> wanted_columns(const command_options& o) {
    std::vector<std::string> names = {"id"};
    for (const auto& set : coordinate_sets) names.insert(names.end(), set, set + 3);
    if (!o.has_radius_value) {
        if (!o.has_diameter_column) names.push_back(o.radius_column);
        if (!o.has_radius_column) names.push_back(o.diameter_column);
    }
    for (const std::string& c : o.orientation_columns) names.push_back(c);
    if (o.format == output_format::lammps) names.insert(names.end(), {"type", "density"});
    return names;
}

// A dump frame's particles: box, rows, directions.
void take_dump_frame(const command_options& o, dump_frame& d, const std::vector<orientation_record>& records,
                     frame_particles& f, const assembly_step& step, bool directions_later) {
    f.clear();
    f.timestep = d.timestep;
    for (const dump_piece& p : d.pieces) f.files.push_back(p.file);
    if (f.files.empty()) f.files.push_back(o.input);
    const frame_columns c = find_columns(o, d);
    const bool tilted = d.tilted && (d.tilt[0] != 0 || d.tilt[1] != 0 || d.tilt[2] != 0);
    if (tilted && o.has_box)
        throw input_error(f.files[0], d.first_atom_line - 5,
                          "the box is tilted (tilt factors " + shortest(d.tilt[0]) + " " + shortest(d.tilt[1]) + " " +
                              shortest(d.tilt[2]) + ") and --box gives an axis-aligned one: leave --box out to "
                              "measure in the dump's own box");
    double own_lo[3], own_hi[3];
    d.own_bounds(own_lo, own_hi);
    for (int a = 0; a < 3; ++a) f.bounds.domain.tilt[a] = tilted ? d.tilt[a] : 0;
    for (int a = 0; a < 3; ++a) {
        const bool periodic = o.has_periodic ? o.periodic[a] : d.periodic[a];
        box& domain = f.bounds.domain;
        domain.periodic[a] = periodic;
        if (o.has_box) {
            domain.lo[a] = o.box_override.lo[a];
            domain.hi[a] = o.box_override.hi[a];
            f.bounds.upper_inclusive[a] = false;
        } else {
            // A dump's bound lines come before its atom lines; another
            // format's box is named by the line of its frame's start (or by
            // none, in a binary file).
            const long long bound_line = d.first_atom_line - 4 + a;
            if (!(own_hi[a] > own_lo[a]))
                throw input_error(f.files[0], bound_line > d.timestep_line ? bound_line : d.timestep_line,
                                  std::string("the box has no length along ") + axis_name[a] + " (bounds " +
                                      shortest(d.box[a][0]) + " " + shortest(d.box[a][1]) +
                                      (tilted ? ", its own bounds " + shortest(own_lo[a]) + " " + shortest(own_hi[a]) +
                                                    " once the tilt factors are taken off"
                                              : std::string()) +
                                      ")");
            // The dump's bounds hold the atoms on them.
            domain.lo[a] = own_lo[a];
            domain.hi[a] = own_hi[a];
            f.bounds.upper_inclusive[a] = !periodic;
        }
    }
    if (tilted) {
        // A tilted box is judged before its rows (which it places).
        try {
            check_domain(f.bounds.domain);
        } catch (const argument_error& e) {
            const long long bound_line = d.first_atom_line - 4;
            throw input_error(f.files[0], bound_line > d.timestep_line ? bound_line : d.timestep_line, e.message());
        }
    }
    const std::size_t n = d.values[static_cast<std::size_t>(c.id)].size();
    const std::size_t directions = o.orientation == orientation_source::quaternion ? 4 : 3;
    const bool from_columns = !o.orientation_columns.empty();
    // Each column is given back once taken, unless the dump format writes it
    // back or a data file its types and densities.
    const bool give_back = o.format != output_format::dump && o.format != output_format::lammps;
    const auto column = [&](int j) -> std::vector<double>& { return d.values[static_cast<std::size_t>(j)]; };
    // Gives back column j unless a later pass reads it (a column may serve twice, as in --orientation x,y,z).
    const auto release = [&](int j, bool centres_done) {
        if (!give_back || j < 0 || j == c.radius) return;
        for (int a = 0; a < 3 && !centres_done; ++a)
            if (j == c.coordinate[a]) return;
        std::vector<double>().swap(column(j));
    };
    // Scaled coordinates are the dump's own: lo + xs a + ys b + zs c.
    const auto centre_of = [&](std::size_t r, double* centre) {
        for (int a = 0; a < 3; ++a) {
            const double v = column(c.coordinate[a])[r];
            centre[a] = c.scaled ? own_lo[a] + v * (own_hi[a] - own_lo[a]) : v;
        }
        if (c.scaled && tilted) {
            const double ys = column(c.coordinate[1])[r], zs = column(c.coordinate[2])[r];
            centre[0] += ys * d.tilt[0] + zs * d.tilt[1];
            centre[1] += zs * d.tilt[2];
        }
    };
    // A large frame of one file, without quaternions, is assembled on the
    // workers when every row is sound and inside the box (the rows then
    // stand at their own positions, on consecutive lines); at the first row
    // that is not, the rows are taken again in order below, which finds the
    // first fault or leaves the rows out as they come.
    constexpr std::size_t parallel_assembly_rows = std::size_t(1) << 16;
    const int workers = n >= parallel_assembly_rows && d.pieces.size() <= 1 &&
                                o.orientation != orientation_source::quaternion
                            ? worker_count(static_cast<long long>(n), o.threads)
                            : 1;
    const auto ranges = [&](long long k, long long parts) {
        return std::pair<std::size_t, std::size_t>(n * static_cast<std::size_t>(k) / static_cast<std::size_t>(parts),
                                                   n * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(parts));
    };
    bool whole = false;  // every row taken on the workers
    // The rows in file order, each checked whole (its ID, its place, its
    // quaternion) before the next, so that the first fault is the first
    // row's: IDs, lines and direction vectors. Centres and radii follow.
    run_step(step, [&] {
        if (workers > 1) {
            const std::vector<double>& ids = column(c.id);
            f.particles.ids.resize(n);
            if (from_columns) f.directions.resize(n);
            std::atomic<bool> sound{true};
            parallel_chunks(workers, workers, [&](long long k, int) {
                const auto [begin, end] = ranges(k, workers);
                for (std::size_t r = begin; r < end && sound.load(std::memory_order_relaxed); ++r) {
                    const double idv = ids[r];
                    double centre[3];
                    centre_of(r, centre);
                    if (!(idv >= 1 && idv <= INT_MAX && idv == std::floor(idv)) || axis_outside(f.bounds, centre) >= 0) {
                        sound = false;
                        return;
                    }
                    f.particles.ids[r] = static_cast<long long>(idv);
                    if (from_columns)
                        f.directions[r] = point{column(c.orientation[0])[r], column(c.orientation[1])[r],
                                                column(c.orientation[2])[r]};
                }
            });
            if (sound) {
                const long long first_line = d.pieces.empty() ? d.first_atom_line + static_cast<long long>(d.first_row)
                                                              : d.pieces[0].first_atom_line +
                                                                    static_cast<long long>(d.first_row - d.pieces[0].first_row);
                f.add_lines(first_line, n);
                whole = true;
                return;
            }
            f.particles.ids.clear();
            f.directions.clear();
        }
        f.particles.ids.reserve(n);
        if (from_columns) f.directions.reserve(n);
        std::uint32_t piece = 0;
        const std::vector<double>& ids = column(c.id);
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t row = d.first_row + r;  // the frame's row
            while (piece + 1 < d.pieces.size() && d.pieces[piece + 1].first_row <= row) ++piece;
            const long long line = d.pieces.empty() ? d.first_atom_line + static_cast<long long>(row)
                                                    : d.pieces[piece].first_atom_line +
                                                          static_cast<long long>(row - d.pieces[piece].first_row);
            const std::string& file = f.files[piece];
            const double idv = ids[r];
            if (!(idv >= 1 && idv <= INT_MAX && idv == std::floor(idv)))
                throw input_error(file, line, "ID " + number_text(idv) + " is not a positive integer that fits in an int");
            double centre[3];
            centre_of(r, centre);
            if (!add_row(o, f, static_cast<long long>(idv), centre, line, piece) || !from_columns) continue;
            double v[4];
            for (std::size_t k = 0; k < directions; ++k) v[k] = column(c.orientation[k])[r];
            if (o.orientation == orientation_source::quaternion) {
                point u{};
                try {
                    u = direction_from_quaternion(v[0], v[1], v[2], v[3], o.body_axis);
                } catch (const std::domain_error& e) {
                    if (o.no_direction == zero_direction::fail)
                        throw input_error(file, line, e.what() + std::string(zero_direction_hint));
                    u = point{0, 0, 0};  // no direction: make_directions gives it the stand-in
                }
                v[0] = u.x;
                v[1] = u.y;
                v[2] = u.z;
            }
            f.directions.push_back(point{v[0], v[1], v[2]});
        }
    });
    release(c.id, false);
    for (int k = 0; k < 4; ++k) release(c.orientation[k], false);
    // Centres, then radii, column by column; rows left out are known by their centres.
    const auto radius_of = [&](std::size_t r) {
        const double radius = o.has_radius_value ? o.radius_value : column(c.radius)[r];
        return c.diameter ? 0.5 * radius : radius;
    };
    if (whole) {
        // Every row kept, at its own position.
        f.particles.centres.resize(3 * n);
        parallel_chunks(workers, workers, [&](long long k, int) {
            const auto [begin, end] = ranges(k, workers);
            for (std::size_t r = begin; r < end; ++r) centre_of(r, &f.particles.centres[3 * r]);
        });
        for (int a = 0; a < 3; ++a) release(c.coordinate[a], true);
        f.particles.radii.resize(n);
        parallel_chunks(workers, workers, [&](long long k, int) {
            const auto [begin, end] = ranges(k, workers);
            for (std::size_t r = begin; r < end; ++r) f.particles.radii[r] = radius_of(r);
        });
    } else {
        std::vector<char> kept;
        if (f.left_out > 0) kept.resize(n);
        f.particles.centres.reserve(3 * f.particles.ids.size());
        for (std::size_t r = 0; r < n; ++r) {
            double centre[3];
            centre_of(r, centre);
            if (f.left_out > 0 && !(kept[r] = axis_outside(f.bounds, centre) < 0)) continue;
            f.particles.centres.insert(f.particles.centres.end(), centre, centre + 3);
        }
        for (int a = 0; a < 3; ++a) release(c.coordinate[a], true);
        f.particles.radii.reserve(f.particles.ids.size());
        for (std::size_t r = 0; r < n; ++r) {
            if (f.left_out > 0 && !kept[r]) continue;
            f.particles.radii.push_back(radius_of(r));
        }
    }
    if (give_back)
        for (std::vector<double>& v : d.values) std::vector<double>().swap(v);
    f.order = rows_by_id(f.particles.ids.data(), f.particles.ids.size(), o.threads);
    take_directions(o, records, f, step, directions_later);
}

// A particle file's particles: the one frame, at timestep 0, in the box of --box.
void take_particle_file(const command_options& o, const particle_records& in,
                        const std::vector<orientation_record>& records, frame_particles& f, const assembly_step& step,
                        bool directions_later) {
    f.clear();
    f.timestep = 0;
    f.files.push_back(o.input);
    f.bounds = measure_options{};
    f.bounds.domain = o.box_override;
    for (int a = 0; a < 3; ++a) f.bounds.domain.periodic[a] = o.has_periodic && o.periodic[a];
    const std::size_t n = in.particles.ids.size();
    run_step(step, [&] {
        for (std::size_t r = 0; r < n; ++r)
            add_particle(o, f, in.particles.ids[r], &in.particles.centres[3 * r], in.particles.radii[r], in.lines[r], 0);
    });
    f.order = rows_by_id(f.particles.ids.data(), f.particles.ids.size(), o.threads);
    take_directions(o, records, f, step, directions_later);
}

std::string row_fault(const frame_particles& f, const row_error& e) {
    const std::string& file = f.file(e.row());
    // The message opens with the file of the faulty row, so another row of that file is given by
    // its line alone, and a row of a different file by file name and line.
    return file + ": " + e.describe([&](std::size_t r) {
               const std::string line = "line " + std::to_string(f.line(r));
               return f.file(r) == file ? line : f.file(r) + " " + line;
           });
}

measured_window masked_window(frame_particles& f, const std::vector<std::uint32_t>& order, const measured_window& w,
                              int slices) {
    if (f.no_direction.empty()) return w;
    const std::size_t rows = w.last - w.first, width = static_cast<std::size_t>(slices) + 1;
    f.masked.resize(rows * (2 + (w.profile ? width : 0)));
    double* lower = f.masked.data();
    double* upper = lower + rows;
    double* profile = upper + rows;
    std::copy(w.lower, w.lower + rows, lower);
    std::copy(w.upper, w.upper + rows, upper);
    if (w.profile) std::copy(w.profile, w.profile + rows * width, profile);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < rows; ++i) {
        if (!f.no_direction[order[w.first + i]]) continue;
        lower[i] = upper[i] = nan;
        if (w.profile) std::fill(profile + i * width, profile + (i + 1) * width, nan);
    }
    measured_window out = w;
    out.lower = lower;
    out.upper = upper;
    if (w.profile) out.profile = profile;
    return out;
}

// Masks in place and without the ID order that masked_window needs, since the arrays of m are
// indexed by row here. An empty no_direction leaves m untouched.
void mask_directionless(const std::vector<char>& no_direction, measurements& m, int slices) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t width = static_cast<std::size_t>(slices) + 1;
    for (std::size_t r = 0; r < no_direction.size(); ++r) {
        if (!no_direction[r]) continue;
        m.lower[r] = m.upper[r] = nan;
        // Profiles lie one after another, slices + 1 values each: with 100 slices, row 2 fills
        // elements 202 to 302.
        if (slices > 0) std::fill(m.profile.begin() + static_cast<std::ptrdiff_t>(r * width),
                                  m.profile.begin() + static_cast<std::ptrdiff_t>((r + 1) * width), nan);
    }
}

}  // namespace feret::command
