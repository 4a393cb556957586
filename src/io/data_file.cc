// A LAMMPS data file (as write_data leaves it) as one frame: the header's
// box, the Atoms section's columns, the timestep of the title line.
//
//   LAMMPS data file via write_data, version 29 Sep 2021, timestep = 1234
//
//   10 atoms
//   0 4 xlo xhi
//   ...
//   Atoms # sphere
//
//   1 1 0.9 1.37 3.87 3.00 1.12 0 0 0
//
// The sphere style's line is "id type diameter density x y z", a hybrid
// style's "id type x y z" and then each sub-style's own fields in the order
// the style names them; image flags "ix iy iz" may follow. A data file does
// not record the boundaries: every axis is taken as periodic, as LAMMPS'
// own default (`boundary p p p`); --periodic says otherwise.

#include <algorithm>
#include <string_view>

#include "io/frame_source.hh"

namespace feret::formats {

namespace {

// The fields a sub-style of a hybrid style adds after "id type x y z".
struct sub_style {
    const char* name;
    std::vector<const char*> fields;
};

const std::vector<sub_style>& sub_styles() {
    static const std::vector<sub_style> styles = {
        {"sphere", {"diameter", "density"}},
        {"atomic", {}},
        {"charge", {"q"}},
        {"dipole", {"q", "mux", "muy", "muz"}},
        {"bond", {"mol"}},
        {"angle", {"mol"}},
        {"molecular", {"mol"}},
        {"full", {"mol", "q"}},
        {"ellipsoid", {"ellipsoidflag", "density"}},
        {"body", {"bodyflag", "mass"}},
        {"peri", {"volume", "density"}},
        {"dpd", {"theta"}},
    };
    return styles;
}

const char* const styles_read =
    "the styles read are sphere (id type diameter density x y z) and hybrid styles holding sphere with any of "
    "atomic, charge, dipole, bond, angle, molecular, full, ellipsoid, body, peri, dpd";

// The timestep of the title line `line` ("... timestep = N, ..."; 0 without
// one) into `timestep`: "" or the text that is not a timestep.
std::string title_timestep(std::string_view line, long long& timestep) {
    timestep = 0;
    const std::vector<std::string_view> w = text::split_fields(line);
    for (std::size_t k = 0; k + 2 < w.size(); ++k)
        if (w[k] == "timestep" && w[k + 1] == "=") {
            std::string_view t = w[k + 2];
            if (!t.empty() && t.back() == ',') t.remove_suffix(1);
            if (!text::parse_count(t, timestep)) return std::string(t);
        }
    return "";
}

class data_file_source : public frame_series::source {
public:
    explicit data_file_source(std::unique_ptr<text::line_reader> in) : in_(std::move(in)) {}

    // The title line's timestep, looked at without reading the file further.
    bool first_timestep(long long& timestep, long long& line) override {
        if (done_) return false;
        constexpr std::size_t title_look = std::size_t(1) << 16;  // a title longer than this is read whole
        std::string_view head = in_->peek(title_look);
        const std::size_t nl = head.find('\n');
        if (nl == std::string_view::npos && !in_->ended()) return false;
        head = head.substr(0, nl);
        if (!head.empty() && head.back() == '\r') head.remove_suffix(1);
        if (!title_timestep(head, timestep).empty()) return false;
        line = in_->line() + 1;
        return true;
    }

    bool next(dump_frame& f) override {
        if (done_) return false;
        done_ = true;
        in_->set_kind("a LAMMPS data file");
        const std::string& file = in_->name();
        std::string_view line;
        if (!in_->next(line)) in_->fail(0, "empty input");
        // The title line: write_data puts "timestep = N" in it.
        long long timestep = 0;
        const long long title_line = in_->line();
        if (const std::string bad = title_timestep(line, timestep); !bad.empty())
            in_->fail(title_line, "timestep " + text::quote(bad) + " is not a non-negative 64-bit integer");
        long long atoms = -1;
        double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0}, tilt[3] = {0, 0, 0};
        bool bounds[3] = {false, false, false};
        bool tilt_line = false;  // a triclinic box's 'xy xz yz' line
        // The header, then the sections up to Atoms.
        std::vector<std::string_view> w;
        for (;;) {
            if (!in_->next(line)) in_->fail(in_->line(), "the file ends here, before its 'Atoms' section");
            const std::string_view content = line.substr(0, line.find('#'));
            w = text::split_fields(content);
            if (w.empty()) continue;
            if (w[0] == "Atoms") break;
            const auto number_at = [&](std::size_t k, double& v) {
                if (text::parse_number(w[k], v) != text::number::ok)
                    in_->fail(in_->line(), "header line " + text::quote(content) + ": " + text::quote(w[k]) +
                                               " is not a finite number");
            };
            if (w.size() == 2 && w[1] == "atoms") {
                if (!text::parse_count(w[0], atoms))
                    in_->fail(in_->line(), "number of atoms " + text::quote(w[0]) + " is not a non-negative integer");
            } else if (w.size() == 4 && w[2].size() == 3 && w[3].size() == 3 && w[2].substr(1) == "lo" &&
                       w[3].substr(1) == "hi" && w[2][0] == w[3][0] && w[2][0] >= 'x' && w[2][0] <= 'z') {
                const int a = w[2][0] - 'x';
                number_at(0, lo[a]);
                number_at(1, hi[a]);
                if (lo[a] > hi[a]) in_->fail(in_->line(), std::string(1, w[2][0]) + " bounds have lo > hi");
                bounds[a] = true;
            } else if (w.size() == 6 && w[3] == "xy" && w[4] == "xz" && w[5] == "yz") {
                for (int k = 0; k < 3; ++k) number_at(static_cast<std::size_t>(k), tilt[k]);
                tilt_line = true;
            }
            // Other header lines (types, bonds, ...) and other sections
            // (Masses, Pair Coeffs, ...) come before Atoms in write_data's
            // order and are passed over.
        }
        const long long atoms_line = in_->line();
        if (atoms < 0) in_->fail(atoms_line, "the header has no 'N atoms' line before the 'Atoms' section");
        for (int a = 0; a < 3; ++a)
            if (!bounds[a])
                in_->fail(atoms_line, std::string("the header has no '") + "xyz"[a] + "lo " + "xyz"[a] +
                                          "hi' line before the 'Atoms' section");
        const bool periodic[3] = {true, true, true};
        set_box(f, lo, hi, periodic, tilt);
        // A triclinic box names its tilt factors, even all zero, as its dump does.
        f.tilted = f.tilted || tilt_line;
        // The style, from the comment "Atoms # STYLE [SUB-STYLES]".
        std::vector<std::string_view> style;
        const std::size_t hash = line.find('#');
        if (hash != std::string_view::npos) style = text::split_fields(line.substr(hash + 1));
        const std::string style_name = style.empty() ? "sphere" : std::string(style[0]);
        std::vector<std::string> names = {"id", "type"};
        if (style_name == "sphere") {
            names.insert(names.end(), {"diameter", "density", "x", "y", "z"});
        } else if (style_name == "hybrid") {
            names.insert(names.end(), {"x", "y", "z"});
            // The sub-styles, as the comment names them; write_data before
            // 2022 names none: sphere must then be the first, its fields
            // after the coordinates, and the fields beyond are named by
            // their place.
            if (style.size() == 1) {
                names.insert(names.end(), {"diameter", "density"});
            } else {
                bool sphere = false;
                for (std::size_t k = 1; k < style.size(); ++k) {
                    const auto known = std::find_if(sub_styles().begin(), sub_styles().end(),
                                                    [&](const sub_style& s) { return style[k] == s.name; });
                    if (known == sub_styles().end())
                        in_->fail(atoms_line, "atom style 'hybrid': sub-style '" + std::string(style[k]) +
                                                  "' is not read; " + styles_read);
                    sphere = sphere || style[k] == "sphere";
                    for (const char* field : known->fields)
                        if (std::find(names.begin(), names.end(), field) == names.end()) names.push_back(field);
                }
                if (!sphere)
                    in_->fail(atoms_line, "atom style " + text::quote(line.substr(hash + 1)) +
                                              " has no sub-style sphere (no diameters); " + styles_read);
            }
        } else {
            in_->fail(atoms_line, "atom style '" + style_name + "' has no diameters; " + styles_read);
        }
        // The rows follow a blank line, one a line, N in all.
        in_->skip_blank_lines();
        const long long first_line = in_->line() + 1;
        const std::size_t n = static_cast<std::size_t>(atoms);
        start_frame(f, file, timestep, title_line, first_line, names, 0);
        std::vector<double> row;
        std::size_t fields = 0;  // of every line, set by the first
        for (std::size_t r = 0; r < n; ++r) {
            if (!in_->next(line) || text::is_blank_line(line))
                in_->fail(in_->line(), "the 'Atoms' section has " + std::to_string(r) + " lines, the header says " +
                                           std::to_string(atoms) + " atoms");
            const std::string_view content = line.substr(0, line.find('#'));
            const std::vector<std::string_view> w = text::split_fields(content);
            if (r == 0) {
                // Named fields, then the image flags or (a hybrid style
                // written without its sub-styles' names) fields by place.
                fields = w.size();
                const bool unnamed = style_name == "hybrid" && style.size() == 1;
                if (fields == names.size() + 3 || (unnamed && fields > names.size() + 3)) {
                    for (std::size_t k = names.size(); k + 3 < fields; ++k)
                        names.push_back("field" + std::to_string(k + 1));
                    names.insert(names.end(), {"ix", "iy", "iz"});
                } else if (!(fields == names.size() || (unnamed && fields > names.size()))) {
                    in_->fail(in_->line(), "atom line has " + std::to_string(fields) + " fields, expected " +
                                               std::to_string(names.size()) + " or " + std::to_string(names.size() + 3) +
                                               " with image flags (atom style '" + style_name + "')");
                }
                for (std::size_t k = names.size(); k < fields; ++k) names.push_back("field" + std::to_string(k + 1));
                start_frame(f, file, timestep, title_line, first_line, names, n);
            }
            if (w.size() != fields)
                in_->fail(in_->line(), "atom line has " + std::to_string(w.size()) + " fields, expected " +
                                           std::to_string(fields) + " (as the first atom line)");
            for (std::size_t k = 0; k < fields; ++k) {
                double v = 0;
                if (!field_value(w[k], v))
                    in_->fail(in_->line(), "column '" + names[k] + "' holds " + text::quote(w[k]) + ", not a number");
                f.values[k].push_back(v);
            }
        }
        return true;
    }

private:
    std::unique_ptr<text::line_reader> in_;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<frame_series::source> open_data_file(std::unique_ptr<text::line_reader> in) {
    return std::make_unique<data_file_source>(std::move(in));
}

}  // namespace feret::formats
