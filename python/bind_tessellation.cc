// feret.Tessellation: particles in a box whose radical Voronoi cells are
// measured. The packing is built once, from a snapshot of the caller's
// arrays, and each measurement is one pass over it with the GIL released.

#include "bindings.hh"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/format.hh"

namespace feret::bindings {
namespace {

// Three flags: bools (Python's or numpy's), or the integers 0 and 1.
void take_periodic(py::handle periodic, bool* flags) {
    const auto refuse = [&] {
        throw py::value_error("periodic: expected 3 bools (x, y, z), got " + std::string(py::repr(periodic)));
    };
    if (PyUnicode_Check(periodic.ptr()) || PyBytes_Check(periodic.ptr()) || PyByteArray_Check(periodic.ptr()) ||
        !PySequence_Check(periodic.ptr()))
        refuse();
    const py::sequence p = py::reinterpret_borrow<py::sequence>(periodic);
    if (py::len(p) != 3) refuse();
    const py::object numpy_bool = py::module_::import("numpy").attr("bool_");
    for (std::size_t a = 0; a < 3; ++a) {
        const py::object flag = p[a];
        if (py::isinstance<py::bool_>(flag) || py::isinstance(flag, numpy_bool)) {
            flags[a] = PyObject_IsTrue(flag.ptr()) == 1;
            continue;
        }
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(flag.ptr()));
        if (!index) {
            PyErr_Clear();
            refuse();
        }
        const long long v = PyLong_AsLongLong(index.ptr());
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        if (v != 0 && v != 1) refuse();
        flags[a] = v == 1;
    }
}

// The box as the command takes a dump's: on an axis that is not
// periodic, the upper bound belongs to the box.
void take_box(measure_options& options, py::handle object, py::handle periodic) {
    const real_array b = bounds(object, "box");
    bool wraps[3];
    take_periodic(periodic, wraps);
    for (int a = 0; a < 3; ++a) {
        options.domain.lo[a] = b.at(a, 0);
        options.domain.hi[a] = b.at(a, 1);
        options.domain.periodic[a] = wraps[a];
        options.upper_inclusive[a] = !wraps[a];
    }
}

// The clip region, if any.
void take_clip(measure_options& options, const py::object& clip) {
    if (clip.is_none()) return;
    const real_array b = bounds(clip, "clip");
    options.clip = true;
    for (int a = 0; a < 3; ++a) {
        options.clip_region.lo[a] = b.at(a, 0);
        options.clip_region.hi[a] = b.at(a, 1);
    }
}

// The threads, if given: None leaves the library's default.
void take_threads(measure_options& options, const py::object& threads) {
    if (threads.is_none()) return;
    if (py::isinstance<py::bool_>(threads))
        throw py::value_error("threads: expected a positive integer or None, got " + std::string(py::repr(threads)));
    options.threads = static_cast<int>(whole_number(threads, "threads", "a positive integer or None", 1, INT_MAX,
                                                    "a positive number of threads or None"));
}

int slice_count(py::handle slices) {
    if (py::isinstance<py::bool_>(slices))
        throw py::value_error("slices: expected an integer, got " + std::string(py::repr(slices)));
    return static_cast<int>(whole_number(slices, "slices", "an integer", 1, 1000000, "1 to 1000000"));
}

// "[x0, x1] x [y0, y1] x [z0, z1], periodic on x y, walls on z[, clipped to ...]", the bounds as given.
std::string describe(const measure_options& options) {
    const auto region = [](const double* lo, const double* hi) {
        std::string text;
        for (int a = 0; a < 3; ++a)
            text += std::string(a ? " x " : "") + "[" + shortest(lo[a]) + ", " + shortest(hi[a]) + "]";
        return text;
    };
    std::string periodic, walls;
    for (int a = 0; a < 3; ++a) {
        std::string& list = options.domain.periodic[a] ? periodic : walls;
        list += std::string(list.empty() ? "" : " ") + "xyz"[a];
    }
    std::string text = region(options.domain.lo, options.domain.hi);
    if (!periodic.empty()) text += ", periodic on " + periodic;
    if (!walls.empty()) text += ", walls on " + walls;
    if (options.clip) text += ", clipped to " + region(options.clip_region.lo, options.clip_region.hi);
    return text;
}

class tessellation_object {
public:
    tessellation_object(const py::object& ids, const py::object& centres, const py::object& radii,
                        const py::object& box_bounds, const py::object& periodic, const py::object& clip,
                        const py::object& threads) {
        // A snapshot of every array, taken with the GIL held: the packing is
        // built from it with the GIL released, and the caller's arrays may
        // change at any time after.
        const real_array c = real_values(centres, "centres");
        if (c.ndim() != 2 || c.shape(1) != 3)
            throw py::value_error("centres: expected shape (n, 3), got " + shape_text(c));
        n_ = static_cast<std::size_t>(c.shape(0));
        const std::vector<double> centre_values(c.data(), c.data() + 3 * n_);
        const std::vector<long long> id_values = take_ids(ids);
        const std::vector<double> radius_values = take_radii(radii);
        measure_options options;
        options.boundary = true;
        options.keep_particle_values = true;  // for the columns x, y, z and radius
        take_box(options, box_bounds, periodic);
        take_clip(options, clip);
        take_threads(options, threads);
        description_ = describe(options);
        const particle_view view{n_, id_values.data(), centre_values.data(), radius_values.data()};
        packing_ = without_gil([&] { return std::make_unique<packing>(view, options); });
    }

    std::size_t size() const { return n_; }

    std::string repr() const {
        return "<feret.Tessellation of " + std::to_string(n_) + (n_ == 1 ? " particle" : " particles") + " in " +
               description_ + ">";
    }

    measurements_object measure(const py::object& directions, const py::object& slices) {
        const int s = slices.is_none() ? 0 : slice_count(slices);
        return to_python(compute(unit_directions(directions), s), n_, s);
    }

    py::tuple extents(const py::object& directions) {
        measurements m = compute(unit_directions(directions), 0);
        return py::make_tuple(owned_array(std::move(m.lower), {rows()}), owned_array(std::move(m.upper), {rows()}));
    }

    py::array_t<double> volumes() {
        measurements m = compute(std::vector<point>(n_, point{0, 0, 1}), 0);
        return owned_array(std::move(m.volume), {rows()});
    }

    py::array_t<double> profile(const py::object& directions, const py::object& slices) {
        const int s = slice_count(slices);
        measurements m = compute(unit_directions(directions), s);
        return owned_array(std::move(m.profile), {rows(), static_cast<py::ssize_t>(s) + 1});
    }

    // {column name: array} of the chosen properties (the command's cells columns by default).
    py::dict cells(const py::object& columns, const py::object& area_min, const py::object& area_fraction,
                   const py::object& edge_min) {
        const std::vector<cell_property> chosen = cell_columns(columns);
        const shape_columns shape(chosen);
        const face_thresholds thresholds = take_thresholds(area_min, area_fraction, edge_min);
        measurements m = without_gil([&] {
            const std::lock_guard<std::mutex> one_at_a_time(busy_);
            return packing_->measure_cells(shape, false, thresholds);
        });
        py::dict out;
        for (cell_property p : chosen) {
            const std::vector<std::string> names = column_names(p);
            for (std::size_t k = 0; k < names.size(); ++k) {
                if (p == cell_property::volume) {
                    out[py::str(names[k])] = owned_array(std::move(m.volume), {rows()});
                } else if (p == cell_property::boundary) {
                    py::array_t<bool> flags(rows());
                    for (std::size_t r = 0; r < n_; ++r) flags.mutable_data()[r] = m.boundary[r] != 0;
                    out[py::str(names[k])] = flags;
                } else {
                    const std::size_t at = shape.offset(p) + k, width = m.shape_width;
                    const bool counts = p == cell_property::faces || p == cell_property::neighbours ||
                                        p == cell_property::index;
                    if (counts) {
                        py::array_t<long long> column(rows());
                        for (std::size_t r = 0; r < n_; ++r)
                            column.mutable_data()[r] = static_cast<long long>(m.shape[r * width + at]);
                        out[py::str(names[k])] = column;
                    } else {
                        py::array_t<double> column(rows());
                        for (std::size_t r = 0; r < n_; ++r) column.mutable_data()[r] = m.shape[r * width + at];
                        out[py::str(names[k])] = column;
                    }
                }
            }
        }
        return out;
    }

    // The faces between particles, one entry a face from each side, by ascending ID.
    py::dict neighbours(const py::object& area_min, const py::object& area_fraction, const py::object& edge_min) {
        const face_thresholds thresholds = take_thresholds(area_min, area_fraction, edge_min);
        measurements m = without_gil([&] {
            const std::lock_guard<std::mutex> one_at_a_time(busy_);
            return packing_->measure_cells(shape_columns(), true, thresholds);
        });
        const py::ssize_t count = static_cast<py::ssize_t>(m.faces.size());
        py::array_t<long long> id(count), neighbour(count);
        py::array_t<double> area(count), distance(count), normal({count, py::ssize_t(3)}), gap(count);
        py::array_t<long long> image({count, py::ssize_t(3)});
        for (std::size_t p = 0; p < n_; ++p) {
            const long long own = packing_->id(packing_->row_by_id(p));
            for (std::size_t k = m.face_start[p]; k < m.face_start[p + 1]; ++k) {
                const cell_face& f = m.faces[k];
                id.mutable_data()[k] = own;
                neighbour.mutable_data()[k] = packing_->id(static_cast<std::size_t>(f.neighbour));
                area.mutable_data()[k] = f.area;
                distance.mutable_data()[k] = f.distance;
                std::copy(f.normal, f.normal + 3, normal.mutable_data() + 3 * k);
                gap.mutable_data()[k] = f.gap;
                std::copy(f.image, f.image + 3, image.mutable_data() + 3 * k);
            }
        }
        py::dict out;
        out["id"] = id;
        out["neighbour"] = neighbour;
        out["area"] = area;
        out["distance"] = distance;
        out["normal"] = normal;
        out["gap"] = gap;
        out["image"] = image;
        return out;
    }

private:
    py::ssize_t rows() const { return static_cast<py::ssize_t>(n_); }

    // The small-face thresholds: finite numbers, not negative (0: off).
    static face_thresholds take_thresholds(const py::object& area_min, const py::object& area_fraction,
                                           const py::object& edge_min) {
        const auto take = [](const py::object& value, const char* name) {
            if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value) ||
                                                      PyNumber_Check(value.ptr())))
                throw py::value_error(std::string(name) + ": expected a number, got " + std::string(py::repr(value)));
            const double v = py::cast<double>(py::float_(value));
            if (!std::isfinite(v) || v < 0)
                throw py::value_error(std::string(name) + ": expected a finite number, not negative, got " + shortest(v));
            return v;
        };
        return {take(area_min, "face_area_min"), take(area_fraction, "face_area_min_fraction"),
                take(edge_min, "edge_length_min")};
    }

    // The properties named by `columns` (a sequence of names; None: the command's cells columns).
    static std::vector<cell_property> cell_columns(const py::object& columns) {
        using p = cell_property;
        if (columns.is_none()) return {p::volume, p::area, p::faces, p::neighbours, p::phi, p::boundary};
        if (PyUnicode_Check(columns.ptr()) || !PySequence_Check(columns.ptr()))
            throw py::value_error("columns: expected a sequence of column names, got " + std::string(py::repr(columns)));
        std::vector<cell_property> chosen;
        for (const py::handle name : py::reinterpret_borrow<py::sequence>(columns)) {
            if (!PyUnicode_Check(name.ptr()))
                throw py::value_error("columns: expected column names, got " + std::string(py::repr(name)));
            const std::string text = py::str(name);
            cell_property property{};
            if (!property_named(text, property))
                throw py::value_error("columns: '" + text + "' is not a column; the columns are " + property_catalogue());
            if (needs_direction(property))
                throw py::value_error("columns: '" + text + "' needs a direction: use extents() or measure()");
            if (std::find(chosen.begin(), chosen.end(), property) != chosen.end())
                throw py::value_error("columns: '" + text + "' is given twice");
            chosen.push_back(property);
        }
        return chosen;
    }

    // IDs as long long: integers, or whole floats (a dump's id column); None numbers the rows 1 .. n.
    std::vector<long long> take_ids(py::handle object) const {
        std::vector<long long> ids(n_);
        if (object.is_none()) {
            for (std::size_t r = 0; r < n_; ++r) ids[r] = static_cast<long long>(r) + 1;
            return ids;
        }
        const py::array a = as_array(object, "ids");
        if (a.ndim() != 1) throw py::value_error("ids: expected a 1-dimensional array, got shape " + shape_text(a));
        check_shape(a, "ids", rows(), 0);
        const char kind = a.dtype().kind();
        if (kind == 'i' || (kind == 'u' && a.dtype().itemsize() < 8)) {
            const auto v = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(a);
            if (!v) throw py::error_already_set();
            std::copy(v.data(), v.data() + n_, ids.begin());
        } else if (kind == 'u') {
            const auto u = py::array_t<unsigned long long, py::array::c_style | py::array::forcecast>::ensure(a);
            if (!u) throw py::error_already_set();
            for (std::size_t r = 0; r < n_; ++r) {
                if (u.data()[r] > static_cast<unsigned long long>(LLONG_MAX))
                    throw py::value_error("ids: row " + std::to_string(r) + ": ID " + std::to_string(u.data()[r]) +
                                          " is not a positive integer within the range of int");
                ids[r] = static_cast<long long>(u.data()[r]);
            }
        } else if (kind == 'f') {
            const real_array f = real_values(a, "ids");
            for (std::size_t r = 0; r < n_; ++r) {
                const double v = f.data()[r];
                if (!(v == std::floor(v) && std::fabs(v) < 9e18))
                    throw py::value_error("ids: row " + std::to_string(r) + ": ID " + shortest(v) +
                                          " is not a positive integer within the range of int");
                ids[r] = static_cast<long long>(v);
            }
        } else {
            throw py::value_error("ids: expected integers (or whole numbers as floats), got an array of dtype " +
                                  std::string(py::str(a.dtype())));
        }
        return ids;
    }

    // One radius per row, or one radius (a scalar) for every particle.
    std::vector<double> take_radii(py::handle radii) const {
        const real_array r = real_values(radii, "radii");
        if (r.ndim() == 0) return std::vector<double>(n_, *r.data());
        check_shape(r, "radii", rows(), 0);
        return std::vector<double>(r.data(), r.data() + n_);
    }

    // `directions` as unit vectors, read with the GIL held (a snapshot of the
    // caller's array). One vector, shape (3,), stands for every row: it is
    // copied to each row first, so every row is normalised exactly as the
    // (n, 3) array of it would be.
    std::vector<point> unit_directions(py::handle directions) const {
        const real_array d = real_values(directions, "directions");
        if (d.ndim() == 1 && d.shape(0) == 3) {
            std::vector<double> each(3 * n_);
            for (std::size_t r = 0; r < n_; ++r) std::copy(d.data(), d.data() + 3, each.begin() + 3 * r);
            return translated([&] { return feret::unit_directions(each.data(), n_); });
        }
        if (!(d.ndim() == 2 && d.shape(0) == rows() && d.shape(1) == 3))
            throw py::value_error("directions: expected shape (" + std::to_string(n_) + ", 3) or (3,), got " +
                                  shape_text(d));
        return translated([&] { return feret::unit_directions(d.data(), n_); });
    }

    // One pass of the held packing with the GIL released. Passes on one
    // packing take turns; the lock is taken and let go without the GIL, so a
    // thread waiting for it holds nothing another thread needs.
    measurements compute(const std::vector<point>& units, int slices) {
        return without_gil([&] {
            const std::lock_guard<std::mutex> one_at_a_time(busy_);
            return packing_->measure(units, slices);
        });
    }

    std::size_t n_ = 0;
    std::string description_;  // the box, its periodic axes and the clip region, for repr()
    std::unique_ptr<packing> packing_;
    std::mutex busy_;
};

// Both constructors build the same object: ids first and required, or
// centres first with ids an optional keyword.
std::unique_ptr<tessellation_object> with_ids(const py::object& ids, const py::object& centres,
                                              const py::object& radii, const py::object& box,
                                              const py::object& periodic, const py::object& clip,
                                              const py::object& threads) {
    return std::make_unique<tessellation_object>(ids, centres, radii, box, periodic, clip, threads);
}

std::unique_ptr<tessellation_object> ids_last(const py::object& centres, const py::object& radii,
                                              const py::object& box, const py::object& periodic,
                                              const py::object& clip, const py::object& threads,
                                              const py::object& ids) {
    return std::make_unique<tessellation_object>(ids, centres, radii, box, periodic, clip, threads);
}

}  // namespace

void register_tessellation(py::module_& m) {
    const auto no_periodic_axis = py::make_tuple(false, false, false);
    py::class_<tessellation_object>(m, "Tessellation",
                                    "Particles in a box whose radical Voronoi cells are measured. See feret.pyi.")
        .def(py::init(&with_ids), py::arg("ids"), py::arg("centres"), py::arg("radii"), py::kw_only(), py::arg("box"),
             py::arg("periodic") = no_periodic_axis, py::arg("clip") = py::none(), py::arg("threads") = py::none())
        .def(py::init(&ids_last), py::arg("centres"), py::arg("radii"), py::kw_only(), py::arg("box"),
             py::arg("periodic") = no_periodic_axis, py::arg("clip") = py::none(), py::arg("threads") = py::none(),
             py::arg("ids") = py::none())
        .def("__len__", &tessellation_object::size)
        .def("__repr__", &tessellation_object::repr)
        .def("measure", &tessellation_object::measure, py::arg("directions"), py::arg("slices") = py::none(),
             "Measurements: every cell's extents along its row's direction, its volume and, with slices, its "
             "cut-volume profile, in one pass.")
        .def("extents", &tessellation_object::extents, py::arg("directions"),
             "(lower, upper): every cell's extents along its row's direction, from its centre.")
        .def("volumes", &tessellation_object::volumes, "Every cell's volume.")
        .def("cells", &tessellation_object::cells, py::arg("columns") = py::none(), py::kw_only(),
             py::arg("face_area_min") = 0, py::arg("face_area_min_fraction") = 0, py::arg("edge_length_min") = 0,
             "{name: (n,) array}: the chosen cell properties (default volume, area, faces, neighbours, phi, "
             "boundary), as feret cells --columns names them; the thresholds as --face-area-min, ...")
        .def("neighbours", &tessellation_object::neighbours, py::kw_only(), py::arg("face_area_min") = 0,
             py::arg("face_area_min_fraction") = 0, py::arg("edge_length_min") = 0,
             "{'id', 'neighbour', 'area', 'distance', 'normal', 'gap', 'image'}: one entry a face between two particles, from "
             "each side, by ascending id.")
        .def("profile", &tessellation_object::profile, py::arg("directions"), py::arg("slices") = 100,
             "(n, slices + 1): the volume of every cell below slices + 1 planes across it.");
}

}  // namespace feret::bindings
