#ifndef FERET_DATA_WRITER_HH
#define FERET_DATA_WRITER_HH

// Writer of a LAMMPS data file that LAMMPS reads back with the results as
// per-atom properties: the atoms in the sphere style, their radius kept,
// and a section of the results for `fix property/atom`:
//
//   LAMMPS data file written by feret, timestep = 5000
//
//   400 atoms
//   1 atom types
//
//   0 0.012 xlo xhi
//   ...
//   0.002 0 0 xy xz yz        (a tilted box only)
//
//   Atoms # sphere
//
//   1 1 0.00164 2500 0.0011 0.0023 0.0009
//   ...
//
//   Cells
//
//   1 1.2e-08 14 ...
//
// read in LAMMPS by
//
//   atom_style sphere
//   fix cells all property/atom d_volume d_neighbours ...
//   read_data NAME.data fix cells NULL Cells
//
// A run of several frames writes a file a frame, named as LAMMPS' own
// write_data and dump name theirs: the `*` of NAME.*.data replaced by the
// timestep (timestep_file_name), so that a LAMMPS loop over the timesteps
// reads them in turn.
//
// Numbers are written as the dump writer writes them (they read back as
// the same doubles); LAMMPS reads no nan or inf, which are refused.

#include <cstddef>
#include <string>
#include <vector>

#include "feret/dump_writer.hh"

namespace feret {

/** The atoms of one frame, row r of each array for row r. */
struct data_file_atoms {
    long long timestep = 0;
    double box[3][2] = {};            ///< the box's own bounds (a tilted box's, not its bounding box)
    double tilt[3] = {};              ///< xy, xz, yz: a tilted box's tilt factors, written when one is not zero
    const long long* ids = nullptr;
    const double* centres = nullptr;  ///< x y z per row
    const double* radii = nullptr;
    const double* types = nullptr;    ///< positive integers, or null: every atom of type 1
    const double* density = nullptr;  ///< or null: 1
};

/** The names `fix property/atom` takes for `columns`: "d_" before each name. */
std::vector<std::string> property_names(const std::vector<dump_column>& columns);

/**
 * The file `path` names at `timestep`: the `*` in its last component
 * replaced by the timestep's digits; `path` itself when it has no `*`.
 * Throws std::invalid_argument for a `*` in a directory's name or more than
 * one in the file's.
 */
std::string timestep_file_name(const std::string& path, long long timestep);

/**
 * Appends the data file of `atoms` rows `rows` (in that order) with the
 * section `section` of `columns`, row r of each for atom row r. Throws
 * std::invalid_argument naming the column and the atom's ID for a value
 * LAMMPS cannot read (nan, inf), or a type that is no positive integer.
 */
void append_data_file(std::string& out, const data_file_atoms& atoms, const std::vector<std::size_t>& rows,
                      const std::string& section, const std::vector<dump_column>& columns);

}  // namespace feret

#endif
