#include "analysis/feret_command.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>

#include "analysis/census.hh"
#include "analysis/config.hh"
#include "analysis/dump.hh"
#include "analysis/error.hh"
#include "analysis/format.hh"
#include "analysis/result_file.hh"
#include "analysis/run.hh"
#include "analysis/tables.hh"
#include "analysis/tools.hh"

#ifndef FERET_VERSION
#define FERET_VERSION "unknown"
#endif

namespace feret {

namespace {

constexpr const char* program = "feret";
const char* const axis_name[3] = {"x", "y", "z"};

std::string shortest(double value) {
    std::string text;
    append_shortest(text, value);
    return text;
}

// An integer as an integer, anything else in its shortest text.
std::string number_text(double value) {
    if (value == std::floor(value) && std::fabs(value) < 1e18) return std::to_string(static_cast<long long>(value));
    return shortest(value);
}

// ---- Numbers and fields.

enum class number { ok, bad, not_finite };

// A decimal number filling `token` ([+-]digits[.digits][e[+-]digits], also
// "1." and ".5"), read to the nearest double as the dump reader reads one:
// underflow gives the nearest double, overflow, inf and nan are refused.
number parse_real(std::string_view token, double& value) {
    const char* s = token.data();
    const char* const e = s + token.size();
    if (s < e && *s == '+') {
        ++s;
        if (s < e && *s == '-') return number::bad;
    }
    if (s == e) return number::bad;
    double v = 0;
    const auto r = std::from_chars(s, e, v, std::chars_format::general);
    if (r.ptr != e) return number::bad;
    if (r.ec == std::errc()) {
        if (!std::isfinite(v)) return number::not_finite;  // from_chars reads "inf" and "nan" too
        value = v;
        return number::ok;
    }
    if (r.ec != std::errc::result_out_of_range) return number::bad;
    v = std::strtod(std::string(s, e).c_str(), nullptr);
    if (std::isinf(v)) return number::not_finite;
    value = v;
    return number::ok;
}

// A decimal integer in 1..INT_MAX filling `token`, with an optional '+'.
bool parse_id(std::string_view token, long long& id) {
    if (!token.empty() && token[0] == '+') token.remove_prefix(1);
    if (token.empty() || token[0] == '-') return false;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), id);
    return r.ec == std::errc() && r.ptr == token.data() + token.size() && id >= 1 && id <= INT_MAX;
}

inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t p = 0;
    for (;;) {
        while (p < line.size() && is_blank(line[p])) ++p;
        if (p == line.size()) return fields;
        const std::size_t start = p;
        while (p < line.size() && !is_blank(line[p])) ++p;
        fields.push_back(line.substr(start, p - start));
    }
}

std::string quote(std::string_view text) {
    std::string t(text.substr(0, 60));
    if (text.size() > 60) t += "...";
    return "'" + t + "'";
}

// ---- Text files line by line, plain or gzip (zlib reads a plain file as it is).

class line_source {
public:
    explicit line_source(const std::string& path) : path_(path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw input_error(path, 0, std::string("cannot open: ") + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            throw input_error(path, 0, "cannot open: is a directory");
        }
        gz_ = gzdopen(fd, "rb");
        if (!gz_) {
            ::close(fd);
            throw input_error(path, 0, "cannot open: out of memory");
        }
        buffer_.resize(std::size_t(1) << 20);
    }
    ~line_source() { gzclose(gz_); }
    line_source(const line_source&) = delete;
    line_source& operator=(const line_source&) = delete;

    // The next line without its line break; false at the end of the file.
    bool next(std::string_view& line) {
        std::size_t from = pos_;
        for (;;) {
            const void* nl = std::memchr(buffer_.data() + from, '\n', end_ - from);
            if (nl) {
                const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
                line = std::string_view(buffer_.data() + pos_, at - pos_);
                pos_ = at + 1;
                ++line_;
                return true;
            }
            const std::size_t searched = end_ - pos_;
            if (!fill()) {
                if (pos_ == end_) return false;
                line = std::string_view(buffer_.data() + pos_, end_ - pos_);
                pos_ = end_;
                ++line_;
                return true;
            }
            from = pos_ + searched;
        }
    }
    long long line() const { return line_; }

private:
    bool fill() {
        if (eof_) return false;
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        if (end_ == buffer_.size()) buffer_.resize(2 * buffer_.size());
        const int got = gzread(gz_, buffer_.data() + end_, static_cast<unsigned>(buffer_.size() - end_));
        int code = Z_OK;
        const char* what = gzerror(gz_, &code);
        if (got < 0 || (got == 0 && code != Z_OK)) {
            std::string reason = code == Z_ERRNO ? std::strerror(errno) : what;
            if (reason.compare(0, 4, "<fd:") == 0 && reason.find(">: ") != std::string::npos)
                reason.erase(0, reason.find(">: ") + 3);
            throw input_error(path_, line_ + 1, "cannot read: " + reason);
        }
        if (got == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(got);
        return true;
    }

    std::string path_;
    gzFile gz_ = nullptr;
    std::vector<char> buffer_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    long long line_ = 0;
};

// Reads records of an ID and `names.size()` numbers, one a line; calls
// take(id, values, line) for each.
template <class take_record>
void read_records(const std::string& path, const std::vector<const char*>& names, const char* record,
                  take_record take) {
    line_source in(path);
    std::string_view text;
    double values[4];
    while (in.next(text)) {
        const std::vector<std::string_view> fields = split_fields(text);
        if (fields.empty()) continue;
        if (fields.size() != names.size() + 1)
            throw input_error(path, in.line(), std::string("expected a record '") + record + "' (" +
                                                   std::to_string(names.size() + 1) + " fields), found " +
                                                   std::to_string(fields.size()) + " fields");
        long long id = 0;
        if (!parse_id(fields[0], id))
            throw input_error(path, in.line(), "ID " + quote(fields[0]) + " is not a positive integer that fits in an int");
        for (std::size_t k = 0; k < names.size(); ++k) {
            const number got = parse_real(fields[k + 1], values[k]);
            if (got != number::ok)
                throw input_error(path, in.line(), std::string("field '") + names[k] + "' holds " +
                                                       quote(fields[k + 1]) +
                                                       (got == number::bad ? ", not a number" : ", not a finite number"));
        }
        take(id, values, in.line());
    }
}

// Whether the first line that is not blank starts as an item of a dump does.
bool starts_with_item(const std::string& path) {
    line_source in(path);
    std::string_view text;
    while (in.next(text)) {
        const std::vector<std::string_view> fields = split_fields(text);
        if (!fields.empty()) return fields[0].substr(0, 5) == "ITEM:";
    }
    return false;
}

// ---- The table.

// Where the table goes: the file of -o (staged, or streamed into a FIFO or
// device), or standard output frame by frame.
class table_output {
public:
    table_output(const std::string& path, const std::vector<std::string>& inputs) {
        if (path.empty()) return;
        file_ = std::make_unique<output_file>(path, inputs);
        if (!file_->error().empty()) throw std::runtime_error(file_->error());
    }
    void write(std::string_view text) {
        if (file_) return file_->write(text);
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) fail_standard_output();
    }
    /** True when the table goes to a staged file, which a failed run removes. */
    bool staged() const { return file_ && !file_->streamed(); }
    // A frame is complete: a stream passes it on.
    void end_frame() {
        if (file_) {
            if (!file_->flush()) throw std::runtime_error(file_->error());
        } else if (std::fflush(stdout) != 0) {
            fail_standard_output();
        }
    }
    void commit() {
        if (file_) {
            if (!file_->commit()) throw std::runtime_error(file_->error());
        } else {
            end_frame();
        }
    }

private:
    [[noreturn]] static void fail_standard_output() {
        const int err = errno;
        throw std::runtime_error(std::string("cannot write standard output: ") + std::strerror(err != 0 ? err : EIO));
    }
    std::unique_ptr<output_file> file_;
};

std::string header_line(int slices) {
    std::string text = "timestep\tid\tlower\tupper\tvolume";
    for (int k = 0; k <= slices; ++k) text += "\tp" + std::to_string(k);
    return text + "\n";
}

void append_integer(std::string& out, long long value) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, value);
    out.append(text, static_cast<std::size_t>(r.ptr - text));
}

// Rows by ascending ID: (ID << 32 | row) keys, sorted.
void sort_by_id(const std::vector<long long>& ids, std::vector<std::uint64_t>& order) {
    order.resize(ids.size());
    for (std::size_t r = 0; r < ids.size(); ++r)
        order[r] = static_cast<std::uint64_t>(ids[r]) << 32 | static_cast<std::uint64_t>(r);
    std::sort(order.begin(), order.end());
}

inline std::size_t row_of_key(std::uint64_t key) { return static_cast<std::size_t>(key & 0xffffffffu); }

// Writes one frame's rows in the order of `order`, formatted on `workers` threads.
// Writes the rows of positions [first, last) in order, each "TIMESTEP\t"
// followed by what append_values(text, position) appends (the ID, then the
// values, tab-separated, no line break), formatted on `workers` threads.
void write_positions(table_output& out, long long timestep, std::size_t first, std::size_t last, int workers,
                     const std::function<void(std::string&, std::size_t)>& append_values) {
    std::string stamp;
    append_integer(stamp, timestep);
    stamp += '\t';
    const long long chunks_per_round = 4LL * workers;
    std::vector<std::string> text(static_cast<std::size_t>(chunks_per_round));
    const long long end_all = static_cast<long long>(last);
    for (long long start = static_cast<long long>(first); start < end_all; start += rows_per_chunk * chunks_per_round) {
        parallel_chunks(workers, chunks_per_round, [&](long long c, int) {
            std::string& t = text[static_cast<std::size_t>(c)];
            t.clear();
            const long long begin = start + c * rows_per_chunk;
            const long long end = std::min(end_all, begin + rows_per_chunk);
            for (long long k = begin; k < end; ++k) {
                t += stamp;
                append_values(t, static_cast<std::size_t>(k));
                t += '\n';
            }
        });
        for (const std::string& t : text) out.write(t);
    }
}

// Appends "ID\tlower\tupper\tvolume" and, with slices, "\tp0 ... \tpS".
void append_values(std::string& t, long long id, double lower, double upper, double volume, const double* profile,
                   int slices) {
    append_integer(t, id);
    for (double v : {lower, upper, volume}) {
        t += '\t';
        append_shortest(t, v);
    }
    for (int j = 0; slices > 0 && j <= slices; ++j) {
        t += '\t';
        append_shortest(t, profile[j]);
    }
}

void write_frame(table_output& out, long long timestep, const std::vector<std::uint64_t>& order,
                 const particle_set& p, const measurements& m, int slices, int workers) {
    const std::size_t width = static_cast<std::size_t>(slices) + 1;
    write_positions(out, timestep, 0, order.size(), workers, [&](std::string& t, std::size_t k) {
        const std::size_t r = row_of_key(order[k]);
        append_values(t, p.ids[r], m.lower[r], m.upper[r], m.volume[r], slices > 0 ? &m.profile[r * width] : nullptr,
                      slices);
    });
}

// ---- One frame's particles, as measure() takes them.

struct frame_particles {
    long long timestep = 0;
    box domain;
    bool inclusive_upper[3] = {false, false, false};  // the box's upper bound belongs to it (a dump's own bound)
    double stated_hi[3] = {0, 0, 0};                   // the upper bound the input states (the domain's may lie above)
    particle_set particles;
    std::vector<point> directions;
    std::vector<double> vectors;      // directions before normalising (3 per row)
    std::vector<long long> lines;     // of each row in the input
    std::vector<std::uint64_t> order;  // rows by ascending ID
    std::size_t left_out = 0;

    void clear() {
        particles.ids.clear();
        particles.centres.clear();
        particles.radii.clear();
        directions.clear();
        vectors.clear();
        lines.clear();
        left_out = 0;
    }
};

std::string outside_message(const frame_particles& f, int a, double coordinate) {
    const double hi = f.stated_hi[a];
    return std::string("the particle lies outside the box along ") + axis_name[a] + ": " + axis_name[a] + " = " +
           shortest(coordinate) + " is not in [" + shortest(f.domain.lo[a]) + ", " + shortest(hi) +
           (f.inclusive_upper[a] ? "]" : ")") + " (--skip-outside leaves such particles out)";
}

// The first axis, not periodic, on which `centre` lies outside the bounds the input states; -1 if none.
int axis_outside_stated(const frame_particles& f, const double* centre) {
    for (int a = 0; a < 3; ++a) {
        if (f.domain.periodic[a]) continue;
        const double x = centre[a];
        const bool below_top = f.inclusive_upper[a] ? x <= f.stated_hi[a] : x < f.stated_hi[a];
        if (!(x >= f.domain.lo[a] && below_top)) return a;
    }
    return -1;
}

// Adds a particle unless it lies outside the box (an error, or left out with --skip-outside).
void add_particle(const command_options& o, frame_particles& f, long long id, const double* centre, double radius,
                  long long line) {
    const int a = axis_outside_stated(f, centre);
    if (a >= 0) {
        if (!o.skip_outside) throw input_error(o.input, line, outside_message(f, a, centre[a]));
        ++f.left_out;
        return;
    }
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
        for (std::uint64_t key : f.order) {
            const std::size_t r = row_of_key(key);
            const long long id = f.particles.ids[r];
            next = std::lower_bound(next, records.end(), id,
                                    [](const orientation_record& rec, long long v) { return rec.id < v; });
            if (next == records.end() || next->id != id)
                throw input_error(o.input, f.lines[r],
                                  "ID " + std::to_string(id) + " has no record in " + o.orientation_file);
            const double* v = next->vector;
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
    int id = -1;
    int coordinate[3] = {-1, -1, -1};
    bool scaled = false;
    int radius = -1;
    int orientation[4] = {-1, -1, -1, -1};
};

const char* const coordinate_sets[3][3] = {{"x", "y", "z"}, {"xu", "yu", "zu"}, {"xs", "ys", "zs"}};

// Every column name the command may read, for the reader's keep().
std::vector<std::string> wanted_columns(const command_options& o) {
    std::vector<std::string> names = {"id"};
    for (const auto& set : coordinate_sets) names.insert(names.end(), set, set + 3);
    if (!o.has_radius_value) names.push_back(o.radius_column);
    for (const std::string& c : o.orientation_columns) names.push_back(c);
    return names;
}

frame_columns find_columns(const command_options& o, const dump_frame& f) {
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

// A dump frame's particles: box, rows, directions.
void take_dump_frame(const command_options& o, const dump_frame& d, const std::vector<orientation_record>& records,
                     frame_particles& f) {
    f.clear();
    f.timestep = d.timestep;
    const frame_columns c = find_columns(o, d);
    for (int a = 0; a < 3; ++a) {
        const bool periodic = o.has_periodic ? o.periodic[a] : d.periodic[a];
        f.domain.periodic[a] = periodic;
        if (o.has_box) {
            f.domain.lo[a] = o.box_override.lo[a];
            f.domain.hi[a] = o.box_override.hi[a];
            f.inclusive_upper[a] = false;
            f.stated_hi[a] = f.domain.hi[a];
        } else {
            if (!(d.box[a][1] > d.box[a][0]))
                throw input_error(o.input, d.first_atom_line - 4 + a,
                                  std::string("the box has no length along ") + axis_name[a] + " (bounds " +
                                      shortest(d.box[a][0]) + " " + shortest(d.box[a][1]) + ")");
            f.domain.lo[a] = d.box[a][0];
            // The dump's bounds hold the atoms on them: the container's upper
            // bound lies just above, as the library stores no centre on it.
            f.domain.hi[a] = periodic ? d.box[a][1] : upper_bound_including(d.box[a][0], d.box[a][1]);
            f.inclusive_upper[a] = !periodic;
            f.stated_hi[a] = d.box[a][1];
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
        if (!(idv >= 1 && idv <= INT_MAX && idv == std::floor(idv)))
            throw input_error(o.input, line, "ID " + number_text(idv) + " is not a positive integer that fits in an int");
        double centre[3];
        for (int a = 0; a < 3; ++a) {
            const double v = d.values[static_cast<std::size_t>(c.coordinate[a])][r];
            centre[a] = c.scaled ? d.box[a][0] + v * (d.box[a][1] - d.box[a][0]) : v;
        }
        const double radius = o.has_radius_value ? o.radius_value : d.values[static_cast<std::size_t>(c.radius)][r];
        const std::size_t before = f.particles.ids.size();
        add_particle(o, f, static_cast<long long>(idv), centre, radius, line);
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
    f.domain = o.box_override;
    for (int a = 0; a < 3; ++a) {
        f.domain.periodic[a] = o.has_periodic && o.periodic[a];
        f.stated_hi[a] = f.domain.hi[a];
    }
    const std::size_t n = in.particles.ids.size();
    for (std::size_t r = 0; r < n; ++r)
        add_particle(o, f, in.particles.ids[r], &in.particles.centres[3 * r], in.particles.radii[r], in.lines[r]);
    sort_by_id(f.particles.ids, f.order);
    make_directions(o, records, f);
}

// ---- Measuring and writing frames.

class frame_writer {
public:
    frame_writer(const command_options& o, table_output& out) : o_(o), out_(out) {}

    void measure_and_write(frame_particles& f) {
        measure_options mo;
        mo.domain = f.domain;
        for (int a = 0; a < 3; ++a) {
            mo.domain.hi[a] = f.stated_hi[a];
            mo.upper_inclusive[a] = f.inclusive_upper[a];
        }
        mo.clip = o_.clip;
        mo.clip_region = o_.clip_region;
        mo.slices = o_.profile ? o_.slices : 0;
        mo.threads = o_.threads;
        mo.progress_label = program;
        const std::string at = o_.input + ": timestep " + std::to_string(f.timestep) + ": ";
        measurements m;
        try {
            if (out_.staged()) {
                // Rows go to the staged file while the cells are computed, a
                // window at a time; a failed frame leaves no file behind.
                write_header();
                const std::size_t width = static_cast<std::size_t>(mo.slices) + 1;
                const int workers = worker_count(static_cast<long long>(f.order.size()), o_.threads);
                m = measure_in_order(f.particles, f.directions, mo, [&](const measured_window& w) {
                    write_positions(out_, f.timestep, w.first, w.last, workers, [&](std::string& t, std::size_t k) {
                        const std::size_t i = k - w.first;
                        append_values(t, f.particles.ids[row_of_key(f.order[k])], w.lower[i], w.upper[i],
                                      w.volume[i], w.profile ? w.profile + i * width : nullptr, mo.slices);
                    });
                });
            } else {
                m = measure(f.particles, f.directions, mo);
            }
        } catch (const row_error& e) {
            throw std::runtime_error(o_.input + ": " + e.describe([&](std::size_t r) {
                                         return "line " + std::to_string(f.lines[r]);
                                     }));
        } catch (const argument_error& e) {
            const std::string what = e.which() == input::clip_region ? "--clip"
                                     : e.which() == input::domain    ? (o_.has_box ? "--box" : "the box")
                                                                     : input_name(e.which());
            throw std::runtime_error(at + what + ": " + e.message());
        } catch (const check_failure& e) {
            throw std::runtime_error(at + e.what());
        }
        if (o_.skip_outside)
            std::fprintf(stderr, "feret: timestep %lld: %zu particles outside the box left out\n", f.timestep,
                         f.left_out);
        std::fprintf(stderr, "feret: timestep %lld: %d particles held, %d empty cells\n", f.timestep, m.held, m.empty);
        std::fflush(stderr);
        if (!out_.staged()) {
            // Standard output takes a frame only once it is complete.
            write_header();
            write_frame(out_, f.timestep, f.order, f.particles, m, mo.slices,
                        worker_count(static_cast<long long>(f.order.size()), o_.threads));
        }
        out_.end_frame();
    }

    void finish() {
        write_header();
        out_.commit();
    }

private:
    void write_header() {
        if (header_written_) return;
        out_.write(header_line(o_.profile ? o_.slices : -1));
        header_written_ = true;
    }

    const command_options& o_;
    table_output& out_;
    bool header_written_ = false;
};

std::string timestep_list(const std::vector<long long>& timesteps) {
    std::string text;
    const std::size_t shown = std::min<std::size_t>(timesteps.size(), 10);
    for (std::size_t k = 0; k < shown; ++k) text += (k ? ", " : "") + std::to_string(timesteps[k]);
    if (timesteps.size() > shown) text += ", ... (" + std::to_string(timesteps.size()) + " frames)";
    return text;
}

void run_dump(const command_options& o, dump_reader& reader, const std::vector<orientation_record>& records,
              frame_writer& writer) {
    const std::vector<std::string> names = wanted_columns(o);
    const auto wanted = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    dump_frame frame, spare;
    frame_particles particles;
    const auto measure_frame = [&](const dump_frame& d) {
        take_dump_frame(o, d, records, particles);
        writer.measure_and_write(particles);
    };
    switch (o.frames.which) {
    case frame_choice::kind::all:
        while (reader.next(frame, wanted)) measure_frame(frame);
        return;
    case frame_choice::kind::first:
        if (reader.next(frame, wanted)) measure_frame(frame);
        return;
    case frame_choice::kind::last: {
        bool any = false;
        while (reader.next(spare, wanted)) {
            std::swap(frame, spare);
            any = true;
        }
        if (any) measure_frame(frame);
        return;
    }
    case frame_choice::kind::listed: {
        const std::vector<long long>& listed = o.frames.timesteps;
        std::vector<char> done(listed.size(), 0);
        std::size_t left = listed.size();
        std::vector<long long> seen;
        const auto index = [&](long long t) -> std::ptrdiff_t {
            const auto it = std::lower_bound(listed.begin(), listed.end(), t);
            return it != listed.end() && *it == t ? it - listed.begin() : -1;
        };
        // The reader has the frame's header (its timestep) before it asks
        // which columns to keep: frames not wanted keep none.
        const auto keep = [&](const std::string& name) {
            const std::ptrdiff_t k = index(frame.timestep);
            return k >= 0 && !done[static_cast<std::size_t>(k)] && wanted(name);
        };
        while (left > 0 && reader.next(frame, keep)) {
            seen.push_back(frame.timestep);
            const std::ptrdiff_t k = index(frame.timestep);
            if (k < 0 || done[static_cast<std::size_t>(k)]) continue;
            done[static_cast<std::size_t>(k)] = 1;
            --left;
            measure_frame(frame);
        }
        for (std::size_t k = 0; k < listed.size(); ++k)
            if (!done[k])
                throw input_error(o.input, 0, "no frame at timestep " + std::to_string(listed[k]) +
                                                  " (the file's timesteps: " + timestep_list(seen) + ")");
        return;
    }
    }
}

void run_particle_file(const command_options& o, const std::vector<orientation_record>& records,
                       frame_writer& writer) {
    if (!o.has_box)
        throw input_error(o.input, 0, "a particle file has no box: give --box X0 X1 Y0 Y1 Z0 Z1");
    if (o.has_radius_column || o.has_radius_value)
        throw input_error(o.input, 0, "a particle file gives every radius: --radius and --radius-value apply to dumps");
    if (!o.orientation_columns.empty())
        throw input_error(o.input, 0,
                          std::string("a particle file has no columns for ") +
                              (o.orientation == orientation_source::quaternion ? "--quaternion" : "--orientation") +
                              ": give --direction or --orientation-file");
    if (o.frames.which == frame_choice::kind::listed &&
        (o.frames.timesteps.size() != 1 || o.frames.timesteps[0] != 0))
        throw input_error(o.input, 0, "a particle file is one frame, at timestep 0; --frames lists another");
    const particle_records in = read_particle_file(o.input);
    frame_particles particles;
    take_particle_file(o, in, records, particles);
    writer.measure_and_write(particles);
}

// ---- The command line.

const char* const examples = R"(Examples:
  feret profile --orientation-file examples/poured5k.orientations -o profile.tsv examples/poured5k.dump
  feret extents --quaternion quatw,quati,quatj,quatk --body-axis z --frames last -o extents.tsv run.dump.gz
  feret extents --orientation mux,muy,muz --clip 0 0.036 0 0.036 0 0.02 run.dump
  feret extents --box -0.5 1.5 -0.5 1.5 -0.5 1.5 --direction 0 0 1 packing.particles

Columns: timestep id lower upper volume, and for profile p0 ... pS: tab-separated,
one header line, one row per particle in ascending ID order, frame after frame;
units are the dump's.)";

struct raw_options {
    std::vector<std::string> box, clip, direction;
    // One comma-separated value each: a vector would take the input path
    // that follows as a second value.
    std::string orientation, quaternion;
    std::string periodic, frames = "all", radius_value, body_axis;
};

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

double option_number(const char* option, const std::string& text) {
    double v = 0;
    if (parse_real(text, v) != number::ok)
        throw CLI::ValidationError(option, quote(text) + " is not a finite number");
    return v;
}

box option_box(const char* option, const std::vector<std::string>& values) {
    box b;
    for (int a = 0; a < 3; ++a) {
        b.lo[a] = option_number(option, values[static_cast<std::size_t>(2 * a)]);
        b.hi[a] = option_number(option, values[static_cast<std::size_t>(2 * a + 1)]);
        if (!(b.lo[a] < b.hi[a]))
            throw CLI::ValidationError(option, std::string("the ") + axis_name[a] + " bounds " +
                                                   shortest(b.lo[a]) + " " + shortest(b.hi[a]) +
                                                   " do not have lo < hi");
    }
    return b;
}

std::vector<std::string> column_names(const char* option, const std::string& given, std::size_t count) {
    const std::vector<std::string> names = split_commas(given);
    if (names.size() != count || std::any_of(names.begin(), names.end(), [](const std::string& s) { return s.empty(); }))
        throw CLI::ValidationError(option, "expects " + std::to_string(count) + " column names separated by commas");
    return names;
}

frame_choice parse_frames(const std::string& text) {
    frame_choice c;
    if (text == "all") return c;
    if (text == "first" || text == "last") {
        c.which = text == "first" ? frame_choice::kind::first : frame_choice::kind::last;
        return c;
    }
    c.which = frame_choice::kind::listed;
    for (const std::string& part : split_commas(text)) {
        long long t = -1;
        const auto r = std::from_chars(part.data(), part.data() + part.size(), t);
        if (part.empty() || r.ec != std::errc() || r.ptr != part.data() + part.size() || t < 0)
            throw CLI::ValidationError("--frames", quote(part) +
                                                       " is not first, last, all or a non-negative timestep");
        c.timesteps.push_back(t);
    }
    std::sort(c.timesteps.begin(), c.timesteps.end());
    c.timesteps.erase(std::unique(c.timesteps.begin(), c.timesteps.end()), c.timesteps.end());
    return c;
}

// The options that need more than CLI11's own checks.
void finish_options(const raw_options& raw, command_options& o) {
    if (!raw.box.empty()) {
        o.has_box = true;
        o.box_override = option_box("--box", raw.box);
    }
    if (!raw.clip.empty()) {
        o.clip = true;
        o.clip_region = option_box("--clip", raw.clip);
    }
    if (!raw.periodic.empty()) {
        o.has_periodic = true;
        if (raw.periodic != "none") {
            for (char ch : raw.periodic) {
                const char* p = std::strchr("xyz", ch);
                if (ch == 0 || !p || o.periodic[p - "xyz"])
                    throw CLI::ValidationError("--periodic", quote(raw.periodic) +
                                                                 " is not 'none' or some of the letters x, y, z");
                o.periodic[p - "xyz"] = true;
            }
        }
        if (o.clip && (o.periodic[0] || o.periodic[1] || o.periodic[2]))
            throw CLI::ValidationError("--clip", "needs a box with no periodic axis");
    }
    if (!raw.radius_value.empty()) {
        o.has_radius_value = true;
        o.radius_value = option_number("--radius-value", raw.radius_value);
        if (o.radius_value < 0) throw CLI::ValidationError("--radius-value", "must not be negative");
    }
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
        if (raw.body_axis.empty()) throw CLI::ValidationError("--quaternion", "needs --body-axis x, y or z");
    }
    if (!raw.body_axis.empty()) {
        if (raw.quaternion.empty()) throw CLI::ValidationError("--body-axis", "applies to --quaternion only");
        o.body_axis = raw.body_axis == "x" ? 0 : raw.body_axis == "y" ? 1 : raw.body_axis == "z" ? 2 : -1;
        if (o.body_axis < 0) throw CLI::ValidationError("--body-axis", quote(raw.body_axis) + " is not x, y or z");
    }
    if (!raw.direction.empty()) {
        ++sources;
        o.orientation = orientation_source::direction;
        for (int a = 0; a < 3; ++a) o.direction[a] = option_number("--direction", raw.direction[static_cast<std::size_t>(a)]);
        point unit{};
        if (!unit_direction(o.direction[0], o.direction[1], o.direction[2], unit))
            throw CLI::ValidationError("--direction", "has no unit vector (its squared length is zero, subnormal or "
                                                      "beyond the range of a double)");
    }
    if (!o.orientation_file.empty()) {
        ++sources;
        o.orientation = orientation_source::file;
    }
    if (sources != 1)
        throw CLI::ValidationError(std::string(sources == 0 ? "no orientation" : "more than one orientation") +
                                   ": give exactly one of --orientation, --quaternion, --direction, "
                                   "--orientation-file");
    o.frames = parse_frames(raw.frames);
}

void add_common_options(CLI::App& app, command_options& o, raw_options& raw) {
    app.add_option("INPUT", o.input,
                   "A LAMMPS/LIGGGHTS 'dump custom' text file (or .gz), or a particle file of records "
                   "'ID x y z radius' (then --box is required)")
        ->required();
    app.add_option("-o,--output", o.output,
                   "Write the table to FILE (staged, renamed into place when complete; a failed run leaves FILE as "
                   "it was). Default: standard output. Example: -o profile.tsv")
        ->type_name("FILE");
    app.add_option("--box", raw.box,
                   "The box, instead of each frame's ITEM: BOX BOUNDS; used exactly as given (the upper bounds "
                   "belong outside). Example: --box 0 0.036 0 0.036 0 0.0756")
        ->expected(6)
        ->type_name("X0 X1 Y0 Y1 Z0 Z1")
        ->allow_extra_args(false);
    app.add_option("--periodic", raw.periodic,
                   "Periodic axes, instead of the dump's flags: letters of xyz, or none. Example: --periodic xy")
        ->type_name("AXES");
    CLI::Option* radius = app.add_option("--radius", o.radius_column,
                                         "The dump column of the radius (default: radius). Example: --radius rad")
                              ->type_name("COLUMN");
    CLI::Option* radius_value =
        app.add_option("--radius-value", raw.radius_value,
                       "One radius for every particle, instead of a column. Example: --radius-value 0.001")
            ->type_name("R");
    radius->excludes(radius_value);
    radius->each([&o](const std::string&) { o.has_radius_column = true; });
    app.add_option("--orientation", raw.orientation,
                   "Direction of each particle from three dump columns. Example: --orientation mux,muy,muz")
        ->type_name("COLX,COLY,COLZ")
        ->expected(1);
    app.add_option("--quaternion", raw.quaternion,
                   "Direction of each particle: its body axis (--body-axis) turned by the quaternion in four dump "
                   "columns, w first. Example: --quaternion quatw,quati,quatj,quatk (LIGGGHTS: quat1,quat2,quat3,"
                   "quat4)")
        ->type_name("W,I,J,K")
        ->expected(1);
    app.add_option("--body-axis", raw.body_axis, "The body axis --quaternion turns: x, y or z. Example: --body-axis z")
        ->type_name("x|y|z");
    app.add_option("--direction", raw.direction, "One direction for every particle. Example: --direction 0 0 1")
        ->expected(3)
        ->type_name("DX DY DZ")
        ->allow_extra_args(false);
    app.add_option("--orientation-file", o.orientation_file,
                   "Directions from a file of records 'ID dx dy dz', matched by ID. Example: --orientation-file "
                   "examples/poured5k.orientations")
        ->type_name("FILE");
    app.add_option("--clip", raw.clip,
                   "Cut every cell to this region, inside the box, with no periodic axis. Example: --clip 0 1 0 1 0 1")
        ->expected(6)
        ->type_name("X0 X1 Y0 Y1 Z0 Z1")
        ->allow_extra_args(false);
    app.add_option("--frames", raw.frames,
                   "Frames to measure: first, last, all (default) or timesteps separated by commas. Example: "
                   "--frames 10000,20000")
        ->type_name("first|last|all|T1,T2,...");
    app.add_option("--threads", o.threads,
                   "Worker threads (default: every CPU of the affinity mask). Example: --threads 4")
        ->type_name("N")
        ->check(CLI::Range(1, 1 << 16));
    app.add_flag("--skip-outside", o.skip_outside,
                 "Leave out particles outside the box on a non-periodic axis (instead of stopping), and say how many");
    app.footer(examples);
}

}  // namespace

particle_records read_particle_file(const std::string& path) {
    particle_records in;
    read_records(path, {"x", "y", "z", "radius"}, "ID x y z radius",
                 [&](long long id, const double* v, long long line) {
                     in.particles.ids.push_back(id);
                     in.particles.centres.insert(in.particles.centres.end(), v, v + 3);
                     in.particles.radii.push_back(v[3]);
                     in.lines.push_back(line);
                 });
    return in;
}

std::vector<orientation_record> read_orientation_file(const std::string& path) {
    std::vector<orientation_record> records;
    read_records(path, {"dx", "dy", "dz"}, "ID dx dy dz", [&](long long id, const double* v, long long line) {
        records.push_back(orientation_record{id, {v[0], v[1], v[2]}, line});
    });
    std::sort(records.begin(), records.end(), [](const orientation_record& a, const orientation_record& b) {
        return a.id != b.id ? a.id < b.id : a.line < b.line;
    });
    // The earliest line that repeats an ID.
    const orientation_record* repeat = nullptr;
    const orientation_record* first = nullptr;
    for (std::size_t k = 1; k < records.size(); ++k)
        if (records[k].id == records[k - 1].id && (!repeat || records[k].line < repeat->line) &&
            (k < 2 || records[k - 2].id != records[k].id)) {
            repeat = &records[k];
            first = &records[k - 1];
        }
    if (repeat)
        throw input_error(path, repeat->line, "ID " + std::to_string(repeat->id) + " is given twice (first on line " +
                                                  std::to_string(first->line) + ")");
    return records;
}

bool parse_command_line(int argc, char** argv, command_options& o, int& status) {
    CLI::App app{"Measures every particle's radical Voronoi cell along its orientation, frame after frame, in a "
                 "simulation's dump.",
                 program};
    app.set_version_flag("--version", std::string(program) + " " + FERET_VERSION, "Print the version and exit");
    app.require_subcommand(1, 1);
    app.footer(examples);
    raw_options raw;
    CLI::App* extents = app.add_subcommand(
        "extents", "Lower and upper extent and volume of every particle's cell along its direction");
    CLI::App* profile = app.add_subcommand(
        "profile", "Extents, volume and the cut-volume profile (volume below each of S + 1 planes) of every cell");
    add_common_options(*extents, o, raw);
    add_common_options(*profile, o, raw);
    profile
        ->add_option("--slices", o.slices,
                     "Slices of the profile: columns p0 ... pS (default 100). Example: --slices 50")
        ->type_name("S")
        ->check(CLI::Range(1, 1000000));
    try {
        app.parse(argc, argv);
        o.profile = profile->parsed();
        finish_options(raw, o);
    } catch (const CLI::CallForHelp&) {
        // The whole command's help lists every option of both subcommands.
        const bool sub = extents->parsed() || profile->parsed();
        std::cout << (sub ? app.help() : app.help("", CLI::AppFormatMode::All));
        status = 0;
        return false;
    } catch (const CLI::Success& e) {
        status = app.exit(e);
        return false;
    } catch (const CLI::Error& e) {
        const std::string where = extents->parsed() ? "feret extents --help" : profile->parsed() ? "feret profile --help"
                                                                                                  : "feret --help";
        std::cerr << program << ": " << e.what() << "\nRun '" << where << "' to see every option.\n";
        status = 1;
        return false;
    }
    return true;
}

int run_command(const command_options& o) {
    return run_guarded(program, [&] {
        const std::vector<orientation_record> records =
            o.orientation == orientation_source::file ? read_orientation_file(o.orientation_file)
                                                      : std::vector<orientation_record>{};
        dump_reader reader(o.input);
        const bool dump = reader.looks_like_dump() || starts_with_item(o.input);
        table_output out(o.output, {o.input, o.orientation_file});
        frame_writer writer(o, out);
        if (dump) run_dump(o, reader, records, writer);
        else run_particle_file(o, records, writer);
        writer.finish();
        return 0;
    });
}

int feret_command(int argc, char** argv) {
    install_cleanup_handlers();
    command_options options;
    int status = 0;
    if (!parse_command_line(argc, argv, options, status)) return status;
    return run_command(options);
}

}  // namespace feret
