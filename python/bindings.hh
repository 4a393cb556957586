#ifndef FERET_PYTHON_BINDINGS_HH
#define FERET_PYTHON_BINDINGS_HH

// What the binding files share: Python objects turned into the library's
// inputs, the library's faults worded as Python errors, and the types that
// more than one binding hands out. Each bind_*.cc registers its part of the
// module with one function declared here; module.cc calls them in turn.
//
// The GIL: Python objects are read, and whatever the library keeps of them
// copied, with the GIL held; the library's work then runs without it
// (without_gil) and touches no Python object, so that other threads run
// meanwhile and the caller's arrays may change at any time after.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "feret/error.hh"
#include "feret/measure.hh"

namespace feret::bindings {

namespace py = pybind11;

using real_array = py::array_t<double, py::array::c_style>;

// ---- Registration, in module.cc's order: a type is registered before a
// signature names it.

void register_frame(py::module_& m);
void register_dump_reader(py::module_& m);
void register_measurements(py::module_& m);
void register_tessellation(py::module_& m);
void register_write_dump(py::module_& m);
void register_quaternions(py::module_& m);

// ---- Errors.

// "row R", as a fault names a row.
std::string row_place(std::size_t row);

// Raises `type` with `message`, whose bytes are UTF-8 where they come from
// the library and may be anything where they quote a file (a path, a
// value): bytes that are not UTF-8 show as \xNN escapes.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// The Python name of an input.
const char* python_name(input which);

// Runs f, turning the library's faults into ValueError "ARGUMENT: row R: MESSAGE" or "ARGUMENT: MESSAGE".
template <class F>
auto translated(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const row_error& e) {
        raise(PyExc_ValueError, std::string(python_name(e.which())) + ": " + e.describe(row_place));
    } catch (const argument_error& e) {
        raise(PyExc_ValueError, std::string(python_name(e.which())) + ": " + e.message());
    } catch (const check_failure& e) {
        raise(PyExc_ValueError, e.what());
    }
}

// Runs the library's work f with the GIL released, its faults translated
// once the GIL is held again. f must not touch a Python object.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    return translated([&] {
        py::gil_scoped_release release;
        return f();
    });
}

// ---- Conversions of arguments.

// An integral Python number (anything operator.index takes) within [least, most].
long long whole_number(py::handle object, const char* name, const char* expected, long long least, long long most,
                       const char* range);

// A numpy shape as Python prints it: "(3,)", "(4, 3)".
std::string shape_text(const py::array& a);

// `object` as a numpy array, or ValueError naming `name`.
py::array as_array(py::handle object, const std::string& name);

// `object` as float64 in C order: the array itself when it is one, else a converted copy.
real_array real_values(py::handle object, const std::string& name);

// Checks that `a` has `rows` rows of `width` values (width 0: a 1-dimensional array).
void check_shape(const py::array& a, const std::string& name, py::ssize_t rows, py::ssize_t width);

// A 3 x 2 array of bounds (lo, hi per axis).
real_array bounds(py::handle object, const std::string& name);

// The path's bytes as the system takes them (os.fsencode), which hold no NUL.
std::string file_path(py::handle path);

// Column names are bytes in the file: decoded as UTF-8, with any other byte
// kept as a lone surrogate (as os.fsdecode does), so that every name reads
// and a name taken from Frame.columns asks for the same column again.
py::str column_name(const std::string& name);

// The bytes of a column name column_name() made, or of one the caller wrote.
std::string column_bytes(py::handle name);

// ---- Results.

// A view of a vector's data as a numpy array that owns the vector.
py::array_t<double> owned_array(std::vector<double>&& values, std::vector<py::ssize_t> shape);

// One frame of a dump (feret.Frame): read_dump yields them, write_dump takes them.
struct frame_object {
    long long timestep = 0;
    py::array_t<double> box;    // the box's own bounds (feret::box; for a tilted box not the bounding box)
    py::array_t<double> tilt;   // xy, xz, yz; zeros for a box without tilt factors
    bool tilted = false;        // the header names tilt factors (written back with them)
    double written[3][2] = {};  // the bounds as written (a tilted box's bounding box)
    py::tuple periodic;
    py::tuple box_flags;
    py::dict columns;
    long long first_atom_line = 0;
    long long atoms = 0;
    bool local = false;  // a dump local: rows are entries (faces, pairs), not atoms
};

// The results of one pass over the cells (feret.Measurements).
struct measurements_object {
    py::array_t<double> lower, upper, volume;
    py::array_t<bool> boundary;
    py::object profile = py::none();  // (n, slices + 1), or None without slices
    py::object slices = py::none();
    int empty = 0;
    std::size_t rows = 0;
};

// A pass's measurements as the arrays of feret.Measurements: `slices` 0 for none.
measurements_object to_python(measurements&& m, std::size_t rows, int slices);

}  // namespace feret::bindings

#endif
