// Extended XYZ, as ASE and OVITO write it: frames one after another, each
// a line with the number of atoms, a comment line of key=value pairs, and a
// line an atom.
//
//   3
//   Lattice="4.0 0.0 0.0 0.0 4.0 0.0 0.0 0.0 5.0" Properties=species:S:1:pos:R:3:radius:R:1 Timestep=12 pbc="T T F"
//   H        0.00000000       0.00000000       0.00000000       0.50000000
//
// - Lattice= gives the three cell vectors a, b, c: a along x, b in the x-y
//   plane (a = lx 0 0, b = xy ly 0, c = xz yz lz, a tilted box as a dump
//   has it; any other cell is refused, not rotated). Origin= (OVITO) moves
//   the box's lower corner, else it is 0 0 0. pbc= gives the periodic axes ("T T T" when
//   there is a Lattice and no pbc=, as ASE reads it).
// - Properties= names the columns NAME:TYPE:COUNT; pos becomes x y z, velo
//   vx vy vz; a property of 3 columns NAMEx NAMEy NAMEz, of another count
//   NAME1 NAME2 ...; one of 1 column keeps its name. Strings (S) are not
//   numbers and are left out; logicals (L) read 1 for T, 0 for F. Without
//   an id property the atoms are numbered 1, 2, ... in the frame's order.
// - The timestep is Timestep=, else Time= when it is a whole number, else
//   the frame's place in the file counted from 0.

#include <cmath>
#include <string_view>

#include "io/frame_source.hh"

namespace feret::formats {

namespace {

struct property {
    std::string name;
    char type;
    int count;
};

// The key=value pairs of a comment line; a value may be quoted with "..." (or {...}).
std::vector<std::pair<std::string, std::string>> key_values(std::string_view s) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t k = 0;
    while (k < s.size()) {
        while (k < s.size() && text::is_blank(s[k])) ++k;
        if (k == s.size()) break;
        std::size_t key_end = k;
        while (key_end < s.size() && s[key_end] != '=' && !text::is_blank(s[key_end])) ++key_end;
        std::string key(s.substr(k, key_end - k));
        k = key_end;
        std::string value;
        if (k < s.size() && s[k] == '=') {
            ++k;
            if (k < s.size() && (s[k] == '"' || s[k] == '{')) {
                const char close = s[k] == '"' ? '"' : '}';
                const std::size_t end = s.find(close, k + 1);
                value = std::string(s.substr(k + 1, end == std::string_view::npos ? std::string_view::npos : end - k - 1));
                k = end == std::string_view::npos ? s.size() : end + 1;
            } else {
                std::size_t end = k;
                while (end < s.size() && !text::is_blank(s[end])) ++end;
                value = std::string(s.substr(k, end - k));
                k = end;
            }
        } else {
            value = "T";  // a key alone is true
        }
        pairs.emplace_back(std::move(key), std::move(value));
    }
    return pairs;
}

// A comment line's Timestep= or Time= (`key`, `value`) into `timestep`:
// Timestep= an integer, Time= when it is whole and no Timestep= came before
// it (`have_timestep`). False for a Timestep= that is no timestep.
bool take_timestep(const std::string& key, const std::string& value, long long& timestep, bool& have_timestep) {
    if (key == "Time" && have_timestep) return true;
    long long t = 0;
    double v = 0;
    if (text::parse_count(value, t)) {
        timestep = t;
        have_timestep = key == "Timestep";
    } else if (key == "Time" && text::parse_number(value, v) == text::number::ok && v >= 0 && v == std::floor(v) &&
               v < 9e18) {
        timestep = static_cast<long long>(v);
    } else if (key == "Timestep") {
        return false;
    }
    return true;
}

bool truth(std::string_view v, bool& out) {
    if (v == "T" || v == "True" || v == "true" || v == "1") return out = true, true;
    if (v == "F" || v == "False" || v == "false" || v == "0") return out = false, true;
    return false;
}

class xyz_source : public frame_series::source {
public:
    explicit xyz_source(std::unique_ptr<text::line_reader> in) : in_(std::move(in)) {
        in_->set_kind("an extended XYZ file");
    }

    // The first frame's timestep from its comment line, looked at without reading the frame.
    bool first_timestep(long long& timestep, long long& line) override {
        if (frame_index_ != 0) return false;
        constexpr std::size_t comment_look = std::size_t(1) << 16;  // a longer head is read whole
        std::string_view head = in_->peek(comment_look);
        long long at = in_->line();
        std::string_view lines[2];
        for (int k = 0; k < 2;) {
            const std::size_t nl = head.find('\n');
            if (nl == std::string_view::npos && !in_->ended()) return false;
            std::string_view l = head.substr(0, nl);
            head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
            ++at;
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (k == 0 && text::is_blank_line(l)) {
                if (nl == std::string_view::npos) return false;
                continue;
            }
            lines[k++] = l;
            if (nl == std::string_view::npos && k < 2) return false;
        }
        long long atoms = 0;
        const std::vector<std::string_view> count = text::split_fields(lines[0]);
        if (count.size() != 1 || !text::parse_count(count[0], atoms)) return false;
        timestep = 0;
        bool have_timestep = false;
        for (const auto& [key, value] : key_values(lines[1]))
            if ((key == "Timestep" || key == "Time") && !take_timestep(key, value, timestep, have_timestep)) return false;
        line = at;
        return true;
    }

    bool next(dump_frame& f) override {
        const std::string& file = in_->name();
        std::string_view line;
        in_->skip_blank_lines();
        if (!in_->next(line)) return false;
        const long long count_line = in_->line();
        long long atoms = 0;
        const std::vector<std::string_view> head = text::split_fields(line);
        if (head.size() != 1 || !text::parse_count(head[0], atoms))
            in_->fail(count_line, "expected the number of atoms of a frame, found " + text::quote(line));
        if (!in_->next(line)) in_->fail(in_->line() + 1, "the file ends here, expected the frame's comment line");
        const long long comment_line = in_->line();
        std::vector<property> props;
        bool have_properties = false, have_lattice = false, have_pbc = false, have_timestep = false;
        double cell[9] = {};
        double origin[3] = {0, 0, 0};
        bool periodic[3] = {false, false, false};
        long long timestep = frame_index_;
        const auto fail = [&](const std::string& message) { in_->fail(comment_line, message); };
        const auto numbers = [&](const std::string& key, const std::string& value, double* out, std::size_t n) {
            const std::vector<std::string_view> w = text::split_fields(value);
            bool ok = w.size() == n;
            for (std::size_t k = 0; ok && k < n; ++k) ok = text::parse_number(w[k], out[k]) == text::number::ok;
            if (!ok) fail(key + "=" + text::quote(value) + " is not " + std::to_string(n) + " finite numbers");
        };
        for (const auto& [key, value] : key_values(line)) {
            if (key == "Lattice") {
                numbers(key, value, cell, 9);
                have_lattice = true;
            } else if (key == "Origin") {
                numbers(key, value, origin, 3);
            } else if (key == "pbc") {
                const std::vector<std::string_view> w = text::split_fields(value);
                bool ok = w.size() == 3;
                for (int a = 0; ok && a < 3; ++a) ok = truth(w[static_cast<std::size_t>(a)], periodic[a]);
                if (!ok) fail("pbc=" + text::quote(value) + " is not three of T and F");
                have_pbc = true;
            } else if (key == "Timestep" || key == "Time") {
                if (!take_timestep(key, value, timestep, have_timestep))
                    fail("Timestep=" + text::quote(value) + " is not a non-negative 64-bit integer");
            } else if (key == "Properties") {
                have_properties = true;
                std::vector<std::string_view> parts;
                std::size_t at = 0;
                for (std::size_t colon; (colon = value.find(':', at)) != std::string::npos; at = colon + 1)
                    parts.emplace_back(value.data() + at, colon - at);
                parts.emplace_back(value.data() + at, value.size() - at);
                if (parts.size() % 3 != 0) fail("Properties=" + text::quote(value) + " is not NAME:TYPE:COUNT triples");
                for (std::size_t k = 0; k < parts.size(); k += 3) {
                    long long n = 0;
                    const std::string_view type = parts[k + 1];
                    if (type.size() != 1 || std::string_view("RISL").find(type[0]) == std::string_view::npos ||
                        !text::parse_count(parts[k + 2], n) || n < 1 || n > 64)
                        fail("Properties=: " + text::quote(std::string(parts[k]) + ":" + std::string(type) + ":" +
                                                           std::string(parts[k + 2])) +
                             " is not NAME:TYPE:COUNT with TYPE one of R, I, S, L");
                    props.push_back({std::string(parts[k]), type[0], static_cast<int>(n)});
                }
            }
        }
        if (!have_properties) props = {{"species", 'S', 1}, {"pos", 'R', 3}};
        if (have_lattice && !have_pbc) periodic[0] = periodic[1] = periodic[2] = true;
        // The columns, and for each field where it goes (-1: left out).
        std::vector<std::string> names;
        std::vector<int> target;
        std::vector<char> logical;  // per field: T and F
        bool positions = false, ids = false;
        for (const property& p : props) {
            const bool text_only = p.type == 'S';
            std::vector<std::string> cols;
            if (p.name == "pos" && p.count == 3) {
                cols = {"x", "y", "z"};
                positions = true;
            } else if ((p.name == "velo" || p.name == "vel" || p.name == "velocities") && p.count == 3) {
                cols = {"vx", "vy", "vz"};
            } else if (p.count == 1) {
                cols = {p.name};
            } else {
                for (int k = 0; k < p.count; ++k)
                    cols.push_back(p.name + (p.count == 3 ? std::string(1, "xyz"[k]) : std::to_string(k + 1)));
            }
            ids = ids || (p.name == "id" && p.count == 1 && !text_only);
            for (const std::string& c : cols) {
                target.push_back(text_only ? -1 : static_cast<int>(names.size()));
                logical.push_back(p.type == 'L');
                if (!text_only) names.push_back(c);
            }
        }
        if (!positions)
            in_->fail(comment_line, "Properties= has no positions (pos:R:3)" +
                                        std::string(have_properties ? "" : ", and the line names no Properties="));
        if (!ids) names.insert(names.begin(), "id");
        const std::size_t shift = ids ? 0 : 1;
        const std::size_t n = static_cast<std::size_t>(atoms);
        start_frame(f, file, timestep, comment_line, comment_line + 1, names, n);
        for (std::size_t r = 0; r < n; ++r) {
            if (!in_->next(line))
                in_->fail(in_->line() + 1, "the file ends here: frame " + std::to_string(frame_index_) + " has " +
                                               std::to_string(r) + " atom lines, its count line says " +
                                               std::to_string(atoms));
            const std::vector<std::string_view> w = text::split_fields(line);
            if (w.size() != target.size())
                in_->fail(in_->line(), "atom line has " + std::to_string(w.size()) + " fields, expected " +
                                           std::to_string(target.size()) + " (as Properties= names them)");
            if (!ids) f.values[0].push_back(static_cast<double>(r + 1));
            for (std::size_t k = 0; k < w.size(); ++k) {
                if (target[k] < 0) continue;
                const std::size_t c = static_cast<std::size_t>(target[k]);
                double v = 0;
                bool t = false;
                if (logical[k] && truth(w[k], t)) {
                    v = t ? 1 : 0;
                } else if (!field_value(w[k], v)) {
                    in_->fail(in_->line(), "column '" + names[c + shift] + "' holds " + text::quote(w[k]) + ", not a number");
                }
                f.values[c + shift].push_back(v);
            }
        }
        // The box: a = (lx, 0, 0), b = (xy, ly, 0), c = (xz, yz, lz).
        if (cell[1] != 0 || cell[2] != 0 || cell[5] != 0)
            in_->fail(comment_line, "Lattice= is not a cell feret reads: its first vector must lie along x and its "
                                    "second in the x-y plane (a = lx 0 0, b = xy ly 0, c = xz yz lz); feret does "
                                    "not rotate a cell");
        if (have_lattice && (cell[0] < 0 || cell[4] < 0 || cell[8] < 0))
            in_->fail(comment_line, "Lattice= has a cell vector that points along -x, -y or -z");
        double lo[3], hi[3];
        const double tilt[3] = {cell[3], cell[6], cell[7]};
        for (int a = 0; a < 3; ++a) {
            lo[a] = origin[a];
            hi[a] = origin[a] + cell[4 * a];
        }
        set_box(f, lo, hi, periodic, tilt);
        ++frame_index_;
        return true;
    }

private:
    std::unique_ptr<text::line_reader> in_;
    long long frame_index_ = 0;
};

}  // namespace

std::unique_ptr<frame_series::source> open_extended_xyz(std::unique_ptr<text::line_reader> in) {
    return std::make_unique<xyz_source>(std::move(in));
}

}  // namespace feret::formats
