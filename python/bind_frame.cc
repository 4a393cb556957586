// feret.Frame: one frame of a dump, as read_dump yields it and write_dump takes it.

#include "bindings.hh"

namespace feret::bindings {

// Exposes the C++ frame struct to Python as a read-only view with a short text form. The dump
// reader fills a frame_object and returns it by value from its __next__, and pybind11 can convert
// that result only once this registration has run. Each property then reads straight from the
// struct's field.
void register_frame(py::module_& m) {
    // No py::init is bound, so Python code can't construct a Frame. def_readonly stops an
    // attribute being rebound, but not changes inside the object it holds: frame.box[0, 0] = 1
    // alters this frame.
    py::class_<frame_object>(m, "Frame", "One frame of a dump: its header and its columns (see read_dump).")
        .def_readonly("timestep", &frame_object::timestep, "The frame's timestep.")
        .def_readonly("box", &frame_object::box,
                      "(3, 2) float64: lo, hi per axis x, y, z, as written; for a tilted box its own bounds "
                      "(the bounding box written less the tilts).")
        .def_readonly("tilt", &frame_object::tilt, "(3,) float64: the tilt factors xy, xz, yz; zeros without them.")
        .def_readonly("periodic", &frame_object::periodic, "(x, y, z): whether the axis's flag is 'pp'.")
        .def_readonly("box_flags", &frame_object::box_flags, "The boundary flags as written, e.g. ('ff', 'ff', 'pp').")
        .def_readonly("columns", &frame_object::columns,
                      "Every column (or the ones asked for) by name: (atoms,) float64 arrays, rows in file order.")
        .def_readonly("first_atom_line", &frame_object::first_atom_line,
                      "Line of the file (1-based) holding row 0; row r is on line first_atom_line + r.")
        .def_readonly("atoms", &frame_object::atoms, "Number of atoms (rows) of the frame.")
        .def_readonly("local", &frame_object::local,
                      "Whether the frame is a dump local ('ITEM: ENTRIES', as feret neighbours writes): rows are "
                      "entries, not atoms.")
        .def("__repr__", [](const frame_object& f) {
            // Listing the columns takes just their names, so no array values are printed: timestep
            // 100 with 2 atoms gives <feret.Frame timestep=100 atoms=2 columns=['id', 'x']>.
            return "<feret.Frame timestep=" + std::to_string(f.timestep) + (f.local ? " entries=" : " atoms=") + std::to_string(f.atoms) +
                   " columns=" + std::string(py::str(py::list(f.columns))) + ">";
        });
}

}  // namespace feret::bindings
