// The Python module `feret`: frames of a dump as numpy arrays, and the feret
// command's measurements of numpy arrays. A front end only: it turns arrays
// into the library's inputs (without copies where their layout allows),
// calls measure() with the GIL released and words the library's faults as
// ValueError. The box rule, the checks and the kernels are the library's, so
// the numbers are the command's, bit for bit.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/dump.hh"
#include "analysis/error.hh"
#include "analysis/format.hh"
#include "analysis/measure.hh"

namespace py = pybind11;

namespace {

using feret::argument_error;
using feret::box;
using feret::check_failure;
using feret::measure_options;
using feret::measurements;
using feret::particle_view;
using feret::point;
using feret::row_error;

const char* const axis_name[3] = {"x", "y", "z"};

using real_array = py::array_t<double, py::array::c_style>;
using id_array = py::array_t<long long, py::array::c_style>;

std::string shortest(double value) {
    std::string text;
    feret::append_shortest(text, value);
    return text;
}

std::string row_place(std::size_t row) { return "row " + std::to_string(row); }

// The Python name of an input the library names.
std::string python_name(const std::string& library_name) {
    if (library_name == "unit_directions" || library_name == "vectors") return "directions";
    if (library_name == "domain") return "box";
    if (library_name == "clip_region") return "clip";
    return library_name;
}

// Runs f, turning the library's faults into ValueError "ARGUMENT: row R: MESSAGE" or "ARGUMENT: MESSAGE".
template <class F>
auto translated(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const row_error& e) {
        throw py::value_error(python_name(e.argument()) + ": " + e.describe(row_place));
    } catch (const argument_error& e) {
        throw py::value_error(python_name(e.argument()) + ": " + e.message());
    } catch (const check_failure& e) {
        throw py::value_error(e.what());
    }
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

bool real_kind(char kind) { return kind == 'f' || kind == 'i' || kind == 'u'; }

// `object` as float64 in C order: the array itself when it is one, else a converted copy.
real_array real_values(py::handle object, const std::string& name) {
    const py::array a = as_array(object, name);
    if (!real_kind(a.dtype().kind()))
        throw py::value_error(name + ": expected real numbers, got an array of dtype " +
                              std::string(py::str(a.dtype())));
    real_array d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!d) throw py::error_already_set();
    // A view into a packed record array may be unaligned: read a copy instead.
    if (reinterpret_cast<std::uintptr_t>(d.data()) % alignof(double) != 0) d = real_array::ensure(d.attr("copy")());
    return d;
}

// Checks that `a` has `rows` rows of `width` values (width 0: a 1-dimensional array).
void check_shape(const py::array& a, const std::string& name, py::ssize_t rows, py::ssize_t width) {
    const bool ok = width == 0 ? a.ndim() == 1 && a.shape(0) == rows
                               : a.ndim() == 2 && a.shape(0) == rows && a.shape(1) == width;
    if (ok) return;
    const std::string expected = width == 0 ? "(" + std::to_string(rows) + ",)"
                                            : "(" + std::to_string(rows) + ", " + std::to_string(width) + ")";
    throw py::value_error(name + ": expected shape " + expected + ", got " + shape_text(a));
}

// A 3 x 2 array of bounds (lo, hi per axis).
real_array bounds(py::handle object, const std::string& name) {
    real_array b = real_values(object, name);
    check_shape(b, name, 3, 2);
    return b;
}

// ---- Dump frames.

// A view of a vector's data as a numpy array that owns the vector.
py::array_t<double> owned_array(std::vector<double>&& values, std::vector<py::ssize_t> shape) {
    auto* owner = new std::vector<double>(std::move(values));
    py::capsule free_when_done(owner, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>(std::move(shape), owner->data(), free_when_done);
}

struct frame_object {
    long long timestep = 0;
    py::array_t<double> box;
    py::tuple periodic;
    py::tuple box_flags;
    py::dict columns;
    long long first_atom_line = 0;
    long long atoms = 0;
};

class dump_iterator {
public:
    dump_iterator(const std::string& path, py::object columns) : path_(path) {
        if (!columns.is_none()) {
            if (py::isinstance<py::str>(columns))
                throw py::value_error("columns: expected a sequence of column names, got one string");
            for (py::handle name : columns) {
                if (!py::isinstance<py::str>(name))
                    throw py::value_error("columns: expected column names, got " + std::string(py::repr(name)));
                wanted_.push_back(py::cast<std::string>(name));
            }
        }
        try {
            reader_ = std::make_unique<feret::dump_reader>(path);
        } catch (const feret::input_error& e) {
            PyErr_SetString(PyExc_OSError, e.what());
            throw py::error_already_set();
        }
    }

    frame_object next() {
        if (!reader_) throw py::stop_iteration();
        // The GIL is released while the frame is read: another thread must not read meanwhile.
        if (busy_) throw py::value_error("read_dump: the reader is in use by another thread");
        struct in_use {
            bool& flag;
            explicit in_use(bool& f) : flag(f) { flag = true; }
            ~in_use() { flag = false; }
        };
        feret::dump_frame f;
        bool got = false;
        try {
            const in_use reading(busy_);
            py::gil_scoped_release release;
            got = wanted_.empty() ? reader_->next(f)
                                  : reader_->next(f, [this](const std::string& name) {
                                        for (const std::string& w : wanted_)
                                            if (w == name) return true;
                                        return false;
                                    });
        } catch (const feret::input_error& e) {
            reader_.reset();
            throw py::value_error(e.what());
        }
        if (!got) {
            reader_.reset();
            throw py::stop_iteration();
        }
        for (const std::string& w : wanted_)
            if (f.column(w) < 0) {
                reader_.reset();
                throw py::value_error(feret::input_error(path_, f.first_atom_line - 1,
                                                         "'ITEM: ATOMS' has no column '" + w + "'")
                                          .what());
            }
        return to_python(std::move(f));
    }

private:
    static frame_object to_python(feret::dump_frame&& f) {
        frame_object o;
        o.timestep = f.timestep;
        o.box = py::array_t<double>(std::vector<py::ssize_t>{3, 2});
        auto b = o.box.mutable_unchecked<2>();
        for (int a = 0; a < 3; ++a)
            for (int k = 0; k < 2; ++k) b(a, k) = f.box[a][k];
        o.periodic = py::make_tuple(f.periodic[0], f.periodic[1], f.periodic[2]);
        o.box_flags = py::make_tuple(f.box_flags[0], f.box_flags[1], f.box_flags[2]);
        o.first_atom_line = f.first_atom_line;
        o.atoms = f.atoms;
        for (std::size_t j = 0; j < f.kept.size(); ++j) {
            const std::string& name = f.column_names[static_cast<std::size_t>(f.kept[j])];
            if (o.columns.contains(name)) continue;  // a repeated name: the first column, as the command reads it
            o.columns[py::str(name)] = owned_array(std::move(f.values[j]), {static_cast<py::ssize_t>(f.atoms)});
        }
        return o;
    }

    std::string path_;
    std::vector<std::string> wanted_;
    std::unique_ptr<feret::dump_reader> reader_;  // null once the frames are done or a fault ended them
    bool busy_ = false;
};

// ---- Tessellation.

class tessellation_object {
public:
    tessellation_object(const py::object& ids, const py::object& centres, const py::object& radii,
                        const py::object& box_bounds, const py::object& periodic, const py::object& clip,
                        const py::object& threads) {
        take_ids(ids);
        const auto rows = static_cast<py::ssize_t>(n_);
        centres_ = real_values(centres, "centres");
        check_shape(centres_, "centres", rows, 3);
        radii_ = real_values(radii, "radii");
        if (radii_.ndim() == 0) {  // one radius for every particle
            const double r = *radii_.data();
            radii_ = real_array(std::vector<py::ssize_t>{rows});
            std::fill(radii_.mutable_data(), radii_.mutable_data() + rows, r);
        }
        check_shape(radii_, "radii", rows, 0);
        take_box(box_bounds, periodic);
        if (!clip.is_none()) {
            const real_array c = bounds(clip, "clip");
            options_.clip = true;
            for (int a = 0; a < 3; ++a) {
                options_.clip_region.lo[a] = c.at(a, 0);
                options_.clip_region.hi[a] = c.at(a, 1);
            }
        }
        if (!threads.is_none()) {
            if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads))
                throw py::value_error("threads: expected a positive integer or None, got " +
                                      std::string(py::repr(threads)));
            const long long t = py::cast<long long>(threads);
            if (t < 1 || t > INT_MAX)
                throw py::value_error("threads: must be a positive number of threads or None, is " + std::to_string(t));
            options_.threads = static_cast<int>(t);
        }
        check();
    }

    std::size_t size() const { return n_; }

    py::tuple extents(const py::object& directions) {
        measurements m = run(directions, 0);
        return py::make_tuple(owned_array(std::move(m.lower), {rows()}), owned_array(std::move(m.upper), {rows()}));
    }

    py::array_t<double> volumes() {
        check();
        const std::vector<point> any_direction(n_, point{0, 0, 1});
        measurements m = compute(any_direction, 0);
        return owned_array(std::move(m.volume), {rows()});
    }

    py::array_t<double> profile(const py::object& directions, long long slices) {
        if (slices < 1 || slices > 1000000)
            throw py::value_error("slices: must be 1 to 1000000, is " + std::to_string(slices));
        measurements m = run(directions, static_cast<int>(slices));
        return owned_array(std::move(m.profile), {rows(), static_cast<py::ssize_t>(slices) + 1});
    }

private:
    py::ssize_t rows() const { return static_cast<py::ssize_t>(n_); }

    particle_view view() const { return particle_view{n_, ids_, centres_.data(), radii_.data()}; }

    // IDs as long long: an int64 array is held as it is; other integers and
    // whole floats (a dump's id column) are converted.
    void take_ids(py::handle object) {
        const py::array a = as_array(object, "ids");
        if (a.ndim() != 1) throw py::value_error("ids: expected a 1-dimensional array, got shape " + shape_text(a));
        n_ = static_cast<std::size_t>(a.shape(0));
        const char kind = a.dtype().kind();
        if (kind == 'i' || (kind == 'u' && a.dtype().itemsize() < 8)) {
            // int64 in C order is held as it is; smaller integers are cast (safely) into a copy.
            held_ids_ = id_array::ensure(a);
            if (!held_ids_)
                throw py::value_error("ids: cannot read an array of dtype " + std::string(py::str(a.dtype())));
            if (reinterpret_cast<std::uintptr_t>(held_ids_.data()) % alignof(long long) != 0)
                held_ids_ = id_array::ensure(held_ids_.attr("copy")());
            ids_ = held_ids_.data();
        } else if (kind == 'u') {
            const auto u = py::array_t<unsigned long long, py::array::c_style>::ensure(a);
            if (!u) throw py::error_already_set();
            copied_ids_.resize(n_);
            for (std::size_t r = 0; r < n_; ++r) {
                if (u.data()[r] > static_cast<unsigned long long>(LLONG_MAX))
                    throw py::value_error("ids: row " + std::to_string(r) + ": ID " + std::to_string(u.data()[r]) +
                                          " is not a positive integer within the range of int");
                copied_ids_[r] = static_cast<long long>(u.data()[r]);
            }
        } else if (kind == 'f') {
            const real_array f = real_values(a, "ids");
            copied_ids_.resize(n_);
            for (std::size_t r = 0; r < n_; ++r) {
                const double v = f.data()[r];
                if (!(v == std::floor(v) && std::fabs(v) < 9e18))
                    throw py::value_error("ids: row " + std::to_string(r) + ": ID " + shortest(v) +
                                          " is not a positive integer within the range of int");
                copied_ids_[r] = static_cast<long long>(v);
            }
        } else {
            throw py::value_error("ids: expected integers (or whole numbers as floats), got an array of dtype " +
                                  std::string(py::str(a.dtype())));
        }
        if (kind != 'i' && !(kind == 'u' && a.dtype().itemsize() < 8)) ids_ = copied_ids_.data();
    }

    // The box as the command takes a dump's: on a non-periodic axis the upper
    // bound belongs to the box, so the container reaches just above it.
    void take_box(py::handle object, py::handle periodic) {
        const real_array b = bounds(object, "box");
        if (!py::isinstance<py::sequence>(periodic) || py::isinstance<py::str>(periodic) || py::len(periodic) != 3)
            throw py::value_error("periodic: expected 3 bools (x, y, z)");
        const py::sequence p = py::reinterpret_borrow<py::sequence>(periodic);
        for (int a = 0; a < 3; ++a) {
            const double lo = b.at(a, 0), hi = b.at(a, 1);
            if (!(std::isfinite(lo) && std::isfinite(hi) && std::isfinite(hi - lo) && hi > lo))
                throw py::value_error(std::string("box: the ") + axis_name[a] + " bounds " + shortest(lo) + " " +
                                      shortest(hi) + " do not span a positive, finite length");
            const bool wraps = py::cast<bool>(py::bool_(p[static_cast<std::size_t>(a)]));
            options_.domain.periodic[a] = wraps;
            options_.domain.lo[a] = lo;
            options_.domain.hi[a] = wraps ? hi : feret::upper_bound_including(lo, hi);
            stated_hi_[a] = hi;
        }
    }

    // Refuses the inputs measure() would refuse, and centres beyond the box
    // as stated (between its upper bound and the container's), first row first.
    void check() const {
        translated([&] {
            const particle_view all = view();
            std::size_t outside = n_;
            int axis = -1;
            for (std::size_t r = 0; r < n_ && axis < 0; ++r) {
                const double* c = &all.centres[3 * r];
                if (!(std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]))) continue;
                for (int a = 0; a < 3 && axis < 0; ++a)
                    if (!options_.domain.periodic[a] && !(c[a] >= options_.domain.lo[a] && c[a] <= stated_hi_[a])) {
                        outside = r;
                        axis = a;
                    }
            }
            particle_view before = all;
            before.size = outside;
            feret::check_particles(before, options_);
            if (axis >= 0)
                throw row_error("centres", outside,
                                std::string("the centre lies outside the box along ") + axis_name[axis] + ": " +
                                    axis_name[axis] + " = " + shortest(all.centres[3 * outside + axis]) +
                                    " is not in [" + shortest(options_.domain.lo[axis]) + ", " +
                                    shortest(stated_hi_[axis]) + "]");
        });
    }

    measurements run(py::handle directions, int slices) {
        check();  // the arrays are held, not copied: they may have changed since
        const real_array d = real_values(directions, "directions");
        check_shape(d, "directions", rows(), 3);
        const std::vector<point> units = translated([&] {
            py::gil_scoped_release release;
            return feret::unit_directions(d.data(), n_);
        });
        return compute(units, slices);
    }

    measurements compute(const std::vector<point>& units, int slices) {
        measure_options o = options_;
        o.slices = slices;
        return translated([&] {
            py::gil_scoped_release release;
            return feret::measure(view(), units, o);
        });
    }

    std::size_t n_ = 0;
    id_array held_ids_;
    std::vector<long long> copied_ids_;
    const long long* ids_ = nullptr;
    real_array centres_, radii_;
    measure_options options_;
    double stated_hi_[3] = {0, 0, 0};
};

int body_axis_index(py::handle axis) {
    if (py::isinstance<py::str>(axis)) {
        const std::string s = py::cast<std::string>(axis);
        if (s == "x" || s == "y" || s == "z") return s[0] - 'x';
    } else if (py::isinstance<py::int_>(axis) && !py::isinstance<py::bool_>(axis)) {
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
            d = feret::direction_from_quaternion(v[4 * r], v[4 * r + 1], v[4 * r + 2], v[4 * r + 3], axis);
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

PYBIND11_MODULE(feret, m) {
    m.doc() = "Radical Voronoi cells of sphere packings measured along each particle's direction: extents, "
              "volumes and cut-volume profiles, the same numbers as the feret command. See feret.pyi.";
    m.attr("__version__") = FERET_VERSION;

    py::class_<frame_object>(m, "Frame", "One frame of a dump: its header and its columns (see read_dump).")
        .def_readonly("timestep", &frame_object::timestep, "The frame's timestep.")
        .def_readonly("box", &frame_object::box, "(3, 2) float64: lo, hi per axis x, y, z, as written.")
        .def_readonly("periodic", &frame_object::periodic, "(x, y, z): whether the axis's flag is 'pp'.")
        .def_readonly("box_flags", &frame_object::box_flags, "The boundary flags as written, e.g. ('ff', 'ff', 'pp').")
        .def_readonly("columns", &frame_object::columns,
                      "Every column (or the ones asked for) by name: (atoms,) float64 arrays, rows in file order.")
        .def_readonly("first_atom_line", &frame_object::first_atom_line,
                      "Line of the file (1-based) holding row 0; row r is on line first_atom_line + r.")
        .def_readonly("atoms", &frame_object::atoms, "Number of atoms (rows) of the frame.")
        .def("__repr__", [](const frame_object& f) {
            return "<feret.Frame timestep=" + std::to_string(f.timestep) + " atoms=" + std::to_string(f.atoms) +
                   " columns=" + std::string(py::str(py::list(f.columns))) + ">";
        });

    py::class_<dump_iterator>(m, "DumpReader", "The frames of a dump, read one at a time (see read_dump).")
        .def("__iter__", [](dump_iterator& it) -> dump_iterator& { return it; })
        .def("__next__", &dump_iterator::next);

    m.def(
        "read_dump",
        [](py::object path, py::object columns) {
            const std::string p = py::cast<std::string>(py::module_::import("os").attr("fspath")(path));
            return dump_iterator(p, std::move(columns));
        },
        py::arg("path"), py::arg("columns") = py::none(),
        "The frames of a LAMMPS/LIGGGHTS 'dump custom' text file (plain or .gz), read lazily. See feret.pyi.");

    py::class_<tessellation_object>(m, "Tessellation",
                                    "Particles in a box whose radical Voronoi cells are measured. See feret.pyi.")
        .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&, const py::object&,
                      const py::object&, const py::object&>(),
             py::arg("ids"), py::arg("centres"), py::arg("radii"), py::kw_only(), py::arg("box"),
             py::arg("periodic") = py::make_tuple(false, false, false), py::arg("clip") = py::none(),
             py::arg("threads") = py::none())
        .def("__len__", &tessellation_object::size)
        .def("extents", &tessellation_object::extents, py::arg("directions"),
             "(lower, upper): every cell's extents along its row's direction, from its centre.")
        .def("volumes", &tessellation_object::volumes, "Every cell's volume.")
        .def("profile", &tessellation_object::profile, py::arg("directions"), py::arg("slices") = 100,
             "(n, slices + 1): the volume of every cell below slices + 1 planes across it.");

    m.def("directions_from_quaternions", &directions_from_quaternions, py::arg("q"), py::arg("body_axis"),
          "(n, 3): the body axis of every particle turned by its quaternion (w, i, j, k), as feret --quaternion.");
}
