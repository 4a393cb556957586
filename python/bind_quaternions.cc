// directions_from_quaternions: the directions feret --quaternion measures along.

#include "bindings.hh"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace feret::bindings {
namespace {

// Turns an (n, 4) array of quaternions into an (n, 3) array of directions, for one body axis
// shared by all rows. The axis is settled first, as an index 0 to 2, then the array's shape is
// checked, and then the rows are converted one by one. The first row that fails ends the call with
// its place in the message, so no partial result reaches Python.
int body_axis_index(py::handle axis) {
    if (py::isinstance<py::str>(axis)) {
        const std::string s = py::cast<std::string>(axis);
        // The three letters have consecutive character codes, so 'z' - 'x' gives 2.
        if (s == "x" || s == "y" || s == "z") return s[0] - 'x';
    } else if (py::isinstance<py::int_>(axis) && !py::isinstance<py::bool_>(axis)) {
        // Python's bool is a subclass of int, hence its exclusion above: True would otherwise mean
        // axis 1.
        const long long k = py::cast<long long>(axis);
        if (k >= 0 && k <= 2) return static_cast<int>(k);
    }
    throw py::value_error("body_axis: expected 'x', 'y', 'z' or 0, 1, 2, got " + std::string(py::repr(axis)));
}

py::array_t<double> directions_from_quaternions(const py::object& q, const py::object& body_axis) {
    const int axis = body_axis_index(body_axis);
    const real_array a = real_values(q, "q");
    if (a.ndim() != 2 || a.shape(1) != 4)
        throw py::value_error("q: expected shape (n, 4), got " + shape_text(a));
    const std::size_t n = static_cast<std::size_t>(a.shape(0));
    std::vector<double> out(3 * n);
    const double* v = a.data();
    for (std::size_t r = 0; r < n; ++r) {
        point d{};
        try {
            d = direction_from_quaternion(v[4 * r], v[4 * r + 1], v[4 * r + 2], v[4 * r + 3], axis);
        } catch (const std::domain_error& e) {
            throw py::value_error("q: " + row_place(r) + ": " + e.what());
        }
        out[3 * r] = d.x;
        out[3 * r + 1] = d.y;
        out[3 * r + 2] = d.z;
    }
    return owned_array(std::move(out), {static_cast<py::ssize_t>(n), 3});
}

}  // namespace

void register_quaternions(py::module_& m) {
    m.def("directions_from_quaternions", &directions_from_quaternions, py::arg("q"), py::arg("body_axis"),
          "(n, 3): the body axis of every particle turned by its quaternion (w, i, j, k), as feret --quaternion.");
}

}  // namespace feret::bindings
