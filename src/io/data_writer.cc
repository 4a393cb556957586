/*
 * Builds the text of a LAMMPS data file in a string, along with the file names and property names
 * that go with it. The writer makes two passes over the chosen rows: the first checks types and
 * column values and finds the highest type, the second appends the text. Both per-atom sections
 * follow the order of `rows` and are tied together by the atom ID.
 */
#include "feret/data_writer.hh"

#include <climits>
#include <cmath>
#include <stdexcept>

#include "core/format.hh"

namespace feret {

// The "d_" prefix is how LAMMPS names a custom per-atom floating-point property, so a column "vol"
// becomes "d_vol"; order and duplicates are kept.
std::vector<std::string> property_names(const std::vector<dump_column>& columns) {
    std::vector<std::string> names;
    for (const dump_column& c : columns) names.push_back("d_" + c.name);
    return names;
}

// With "out/a.*.data" and timestep 500 this gives "out/a.500.data". A path without '*' comes back
// unchanged, so each timestep then gets the same name.
std::string timestep_file_name(const std::string& path, long long timestep) {
    const std::size_t star = path.find('*');
    if (star == std::string::npos) return path;
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && star < slash)
        throw std::invalid_argument("'*' stands for the timestep in the file's name, not in a directory's");
    if (path.find('*', star + 1) != std::string::npos)
        throw std::invalid_argument("'*' stands for the timestep once, not twice");
    return path.substr(0, star) + std::to_string(timestep) + path.substr(star + 1);
}

void append_data_file(std::string& out, const data_file_atoms& atoms, const std::vector<std::size_t>& rows,
                      const std::string& section, const std::vector<dump_column>& columns) {
    const auto id_of = [&](std::size_t r) { return std::to_string(atoms.ids[r]); };
    // Every value is looked at before any is written.
    double types = 1;
    for (const std::size_t r : rows) {
        if (atoms.types) {
            const double t = atoms.types[r];
            // Written as a negated conjunction so that NaN, which fails every comparison, is
            // refused too.
            if (!(t >= 1 && t <= INT_MAX && t == std::floor(t)))
                throw std::invalid_argument("the type " + shortest(t) + " of ID " + id_of(r) +
                                            " is not a positive integer, as a LAMMPS atom type is");
            types = std::max(types, t);
        }
        for (const dump_column& c : columns)
            if (c.values && !std::isfinite(c.values[r * c.stride]))
                throw std::invalid_argument("column '" + c.name + "' of ID " + id_of(r) + " is " +
                                            shortest(c.values[r * c.stride]) +
                                            ", which LAMMPS does not read in a data file");
    }
    out += "LAMMPS data file written by feret, timestep = " + std::to_string(atoms.timestep) + "\n\n";
    out += std::to_string(rows.size()) + " atoms\n";
    // The highest type, not the number of distinct ones: types 1 and 3 give "3 atom types", since
    // LAMMPS requires each type to lie within this count.
    append_dump_number(out, types);
    out += " atom types\n\n";
    for (int a = 0; a < 3; ++a) {
        append_dump_number(out, atoms.box[a][0]);
        out += ' ';
        append_dump_number(out, atoms.box[a][1]);
        // The std::string comes first because " " + "xyz"[a] would be pointer arithmetic, not
        // concatenation.
        out += std::string(" ") + "xyz"[a] + "lo " + "xyz"[a] + "hi\n";
    }
    if (atoms.tilt[0] != 0 || atoms.tilt[1] != 0 || atoms.tilt[2] != 0) {
        for (int k = 0; k < 3; ++k) {
            append_dump_number(out, atoms.tilt[k]);
            out += ' ';
        }
        out += "xy xz yz\n";
    }
    out += "\nAtoms # sphere\n\n";
    for (const std::size_t r : rows) {
        out += id_of(r);
        out += ' ';
        append_dump_number(out, atoms.types ? atoms.types[r] : 1);
        out += ' ';
        // The sphere style's line is ID, type, diameter, density, x, y, z, hence the doubled
        // radius.
        append_dump_number(out, 2 * atoms.radii[r]);
        out += ' ';
        append_dump_number(out, atoms.density ? atoms.density[r] : 1);
        for (int a = 0; a < 3; ++a) {
            out += ' ';
            append_dump_number(out, atoms.centres[3 * r + static_cast<std::size_t>(a)]);
        }
        out += '\n';
    }
    out += "\n" + section + "\n\n";
    for (const std::size_t r : rows) {
        out += id_of(r);
        out += ' ';
        append_dump_values(out, columns, r);
        out += '\n';
    }
}

}  // namespace feret
