// feret.Measurements: the arrays of one pass over the cells (Tessellation.measure).

#include "bindings.hh"

#include <algorithm>
#include <utility>

namespace feret::bindings {

// Turns the result of one pass into a Python object of numpy columns, and registers that object's
// type. The vectors are moved out of the result, so the measurements passed in are spent
// afterwards, while the boundary flags are copied into a bool array. The row and slice counts come
// from the caller and must match the lengths of those vectors. With 0 slices the profile and
// slices fields keep their initial state, which the repr tests for.
measurements_object to_python(measurements&& m, std::size_t rows, int slices) {
    const auto n = static_cast<py::ssize_t>(rows);
    measurements_object o;
    o.rows = rows;
    o.empty = m.empty;
    o.lower = owned_array(std::move(m.lower), {n});
    o.upper = owned_array(std::move(m.upper), {n});
    o.volume = owned_array(std::move(m.volume), {n});
    o.boundary = py::array_t<bool>(n);
    std::copy(m.boundary.begin(), m.boundary.end(), o.boundary.mutable_data());
    // A profile holds one value more than there are slices: 10 cells in 4 slices give a (10, 5)
    // array.
    if (slices > 0) {
        o.profile = owned_array(std::move(m.profile), {n, static_cast<py::ssize_t>(slices) + 1});
        o.slices = py::int_(slices);
    }
    return o;
}

void register_measurements(py::module_& m) {
    py::class_<measurements_object>(m, "Measurements",
                                    "Every cell measured along its row's direction in one pass (Tessellation.measure).")
        .def_readonly("lower", &measurements_object::lower,
                      "(n,) float64: the lowest projection of the cell's vertices on the direction, from its centre.")
        .def_readonly("upper", &measurements_object::upper, "(n,) float64: the highest projection.")
        .def_readonly("volume", &measurements_object::volume, "(n,) float64: the cell's volume.")
        .def_readonly("boundary", &measurements_object::boundary,
                      "(n,) bool: the cell has a face on the box's bounds or a clip plane.")
        .def_readonly("profile", &measurements_object::profile,
                      "(n, slices + 1) float64: the cut-volume profile, or None when measured without slices.")
        .def_readonly("slices", &measurements_object::slices, "The profile's slices, or None.")
        .def_readonly("empty", &measurements_object::empty, "How many cells are cut away entirely (rows of zeros).")
        .def("__len__", [](const measurements_object& o) { return o.rows; })
        .def("__repr__", [](const measurements_object& o) {
            const std::string n = std::to_string(o.rows);
            std::string text = "<feret.Measurements of " + n + " cells, " + std::to_string(o.empty) +
                               " empty: lower, upper, volume, boundary (" + n + ",)";
            // slices is an integer only when a profile was stored, so its cast to int has to stay
            // inside this branch.
            if (!o.profile.is_none())
                text += ", profile (" + n + ", " + std::to_string(o.slices.cast<int>() + 1) + ")";
            return text + ">";
        });
}

}  // namespace feret::bindings
