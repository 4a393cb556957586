// The helpers every binding file shares (see bindings.hh).

#include "bindings.hh"

#include <cstdint>
#include <utility>

namespace feret::bindings {

// Turns Python objects into checked C++ values, and C++ failures into Python exceptions. Array
// arguments go through as_array, then real_values, then check_shape, so that a caller who reads
// data() has aligned doubles in C order and of the shape it asked for; bounds runs that whole
// chain for a 3 x 2 table. Bad arguments found here become a ValueError that starts with the
// argument's name. The functions share no state, but apart from row_place and python_name they
// work on Python objects and so need the GIL held.
std::string row_place(std::size_t row) { return "row " + std::to_string(row); }

void raise(PyObject* type, const std::string& message) {
    const py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(message.data(), static_cast<py::ssize_t>(message.size()), "backslashreplace"));
    if (!text) throw py::error_already_set();
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

const char* python_name(input which) {
    switch (which) {
    case input::ids: return "ids";
    case input::centres: return "centres";
    case input::radii: return "radii";
    case input::directions: return "directions";
    case input::particles: return "particles";
    case input::domain: return "box";
    case input::clip_region: return "clip";
    case input::slices: return "slices";
    case input::threads: return "threads";
    }
    return "arguments";
}

long long whole_number(py::handle object, const char* name, const char* expected, long long least, long long most,
                       const char* range) {
    // PyNumber_Index takes ints and numpy integers but refuses 2.0 and "2", so a float is not
    // silently cut to a whole number.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
    if (!index) {
        PyErr_Clear();
        raise(PyExc_ValueError,
              std::string(name) + ": expected " + expected + ", got " + std::string(py::repr(object)));
    }
    int overflow = 0;
    // A value beyond long long gives -1 with overflow set and no Python error pending, so 2**70
    // passes the next check and is refused by the range test, which quotes its digits.
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || value < least || value > most)
        raise(PyExc_ValueError, std::string(name) + ": must be " + range + ", is " + std::string(py::str(index)));
    return value;
}

std::string shape_text(const py::array& a) {
    std::string text = "(";
    for (py::ssize_t k = 0; k < a.ndim(); ++k) text += (k ? ", " : "") + std::to_string(a.shape(k));
    return text + (a.ndim() == 1 ? ",)" : ")");
}

py::array as_array(py::handle object, const std::string& name) {
    py::array a = py::array::ensure(object);
    if (!a)
        throw py::value_error(name + ": expected an array of numbers, got " +
                              std::string(py::str(py::type::of(object).attr("__name__"))));
    return a;
}

real_array real_values(py::handle object, const std::string& name) {
    const py::array a = as_array(object, name);
    const char kind = a.dtype().kind();
    // Bools (kind 'b'), complex numbers and strings are refused here, before forcecast could turn
    // them into doubles.
    if (kind != 'f' && kind != 'i' && kind != 'u')
        throw py::value_error(name + ": expected real numbers, got an array of dtype " +
                              std::string(py::str(a.dtype())));
    real_array d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!d) throw py::error_already_set();
    // A view into a packed record array may be unaligned: read a copy instead.
    if (reinterpret_cast<std::uintptr_t>(d.data()) % alignof(double) != 0) d = real_array::ensure(d.attr("copy")());
    return d;
}

void check_shape(const py::array& a, const std::string& name, py::ssize_t rows, py::ssize_t width) {
    const bool ok = width == 0 ? a.ndim() == 1 && a.shape(0) == rows
                               : a.ndim() == 2 && a.shape(0) == rows && a.shape(1) == width;
    if (ok) return;
    const std::string expected = width == 0 ? "(" + std::to_string(rows) + ",)"
                                            : "(" + std::to_string(rows) + ", " + std::to_string(width) + ")";
    throw py::value_error(name + ": expected shape " + expected + ", got " + shape_text(a));
}

real_array bounds(py::handle object, const std::string& name) {
    real_array b = real_values(object, name);
    check_shape(b, name, 3, 2);
    return b;
}

std::string file_path(py::handle path) {
    const std::string p = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
    // System calls read a path only up to its first NUL, so the bytes after it would be dropped
    // and another file opened.
    if (p.find('\0') != std::string::npos)
        raise(PyExc_ValueError, "path: embedded null byte in " + std::string(py::repr(path)));
    return p;
}

py::str column_name(const std::string& name) {
    const py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(name.data(), static_cast<py::ssize_t>(name.size()), "surrogateescape"));
    if (!text) throw py::error_already_set();
    return py::reinterpret_borrow<py::str>(text);
}

std::string column_bytes(py::handle name) {
    // An object that is not a str fails here, and so does a surrogate outside U+DC80 to U+DCFF,
    // the range surrogateescape maps back to bytes. Both end as the ValueError below.
    const py::object bytes =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogateescape"));
    if (!bytes) {
        PyErr_Clear();
        raise(PyExc_ValueError, "columns: " + std::string(py::repr(name)) + " is not a column name a file can hold");
    }
    return bytes.cast<std::string>();
}

py::array_t<double> owned_array(std::vector<double>&& values, std::vector<py::ssize_t> shape) {
    // The vector moves to the heap so that its buffer outlives this call. Given the capsule as
    // base, the array points at that buffer without copying it, and the vector is deleted once the
    // last array or view holding the capsule is gone.
    auto* owner = new std::vector<double>(std::move(values));
    py::capsule free_when_done(owner, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>(std::move(shape), owner->data(), free_when_done);
}

}  // namespace feret::bindings
