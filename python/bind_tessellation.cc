// feret.Tessellation: particles in a box whose radical Voronoi cells are
// measured. The packing is built once, from a snapshot of the caller's
// arrays, and each measurement is one pass over it with the GIL released.

#include "bindings.hh"

#include <pybind11/eval.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/format.hh"
#include "feret/cell_geometry.hh"
#include "feret/dump_writer.hh"
#include "feret/summary.hh"

namespace feret::bindings {
namespace {

// Three flags: bools (Python's or numpy's), or the integers 0 and 1.
void take_periodic(py::handle periodic, bool* flags) {
    // Each rejection goes through this lambda, so the message quotes the whole argument whichever
    // test failed. It throws and does not return, which is why the callers below have no return
    // after it.
    const auto refuse = [&] {
        throw py::value_error("periodic: expected 3 bools (x, y, z), got " + std::string(py::repr(periodic)));
    };
    // Text and byte strings are sequences to Python as well, so they are ruled out by type.
    // Without that, a bytes value holding 0, 1, 0 has length 3 and yields the integers 0, 1, 0,
    // which would pass as flags.
    if (PyUnicode_Check(periodic.ptr()) || PyBytes_Check(periodic.ptr()) || PyByteArray_Check(periodic.ptr()) ||
        !PySequence_Check(periodic.ptr()))
        refuse();
    const py::sequence p = py::reinterpret_borrow<py::sequence>(periodic);
    if (py::len(p) != 3) refuse();
    // numpy's bool is a type of its own and not a subclass of Python's, so the loop has to test
    // for both.
    const py::object numpy_bool = py::module_::import("numpy").attr("bool_");
    for (std::size_t a = 0; a < 3; ++a) {
        const py::object flag = p[a];
        if (py::isinstance<py::bool_>(flag) || py::isinstance(flag, numpy_bool)) {
            // PyObject_IsTrue answers 1, 0 or -1 for an error; comparing with 1 stores a plain
            // bool and lets an error read as false.
            flags[a] = PyObject_IsTrue(flag.ptr()) == 1;
            continue;
        }
        // PyNumber_Index takes ints and numpy integers but not floats, so 1 is accepted while 1.0
        // and "1" are refused. It returns a new reference, hence the steal.
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(flag.ptr()));
        if (!index) {
            // The failed conversion has left a Python error set. It is cleared before refuse(),
            // which calls repr and raises an error of its own.
            PyErr_Clear();
            refuse();
        }
        const long long v = PyLong_AsLongLong(index.ptr());
        // An integer too large for long long, such as 2**70, comes back as -1 with an error set.
        // Clearing the error and keeping the -1 sends it to the test below, which refuses it like
        // any other wrong integer.
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        if (v != 0 && v != 1) refuse();
        flags[a] = v == 1;
    }
}

// The box as the command takes a dump's: on an axis that is not
// periodic, the upper bound belongs to the box.
void take_box(measure_options& options, py::handle object, py::handle periodic) {
    // Row a holds the lower and upper bound of axis a, in the order x, y, z that the flags of
    // `periodic` follow too.
    const real_array b = bounds(object, "box");
    bool wraps[3];
    take_periodic(periodic, wraps);
    for (int a = 0; a < 3; ++a) {
        options.domain.lo[a] = b.at(a, 0);
        options.domain.hi[a] = b.at(a, 1);
        options.domain.periodic[a] = wraps[a];
        // The two flags are set together as opposites: periodic on x and y alone gives
        // upper_inclusive false, false, true. On a periodic axis the upper bound is the same place
        // as the lower one, so it is not counted as part of the box again.
        options.upper_inclusive[a] = !wraps[a];
    }
}

// The tilt factors xy, xz, yz (e.g. Frame.tilt): three finite numbers.
void take_tilt(measure_options& options, const py::object& tilt) {
    // The shape is tested before the loop below, which reads three values through the raw pointer
    // without checking an index.
    const real_array t = real_values(tilt, "tilt");
    if (t.ndim() != 1 || t.shape(0) != 3)
        throw py::value_error("tilt: expected the three tilt factors xy, xz, yz, got shape " + shape_text(t));
    for (int k = 0; k < 3; ++k) options.domain.tilt[k] = t.data()[k];
}

// The clip region, if any: three pairs of bounds, or with None for the
// axes it leaves uncut (the command's --clip-x, --clip-y, --clip-z).
void take_clip(measure_options& options, const py::object& clip) {
    // With None the options stay as they came, and describe() leaves the clip region out.
    if (clip.is_none()) return;
    options.clip = true;
    // Only a sequence of three can hold a None for an axis, so other input goes straight to
    // bounds() below, which deals with its shape. The test on str comes before the length is
    // taken.
    if (py::isinstance<py::sequence>(clip) && !py::isinstance<py::str>(clip) && py::len(clip) == 3) {
        const auto axes = py::reinterpret_borrow<py::sequence>(clip);
        bool by_axis = false;
        // One None among the three entries is enough to choose the reading axis by axis. It is
        // needed because a None cannot be part of a numeric array of bounds.
        for (py::size_t a = 0; a < 3; ++a) by_axis = by_axis || py::object(axes[a]).is_none();
        if (by_axis) {
            for (int a = 0; a < 3; ++a) {
                const py::object entry = axes[static_cast<py::size_t>(a)];
                // For ((0, 1), None, (2, 3)) clip_axes becomes true, false, true. The skipped axis
                // keeps whatever bounds the options had, so clip_axes has to be consulted before
                // clip_region is read for an axis.
                options.clip_axes[a] = !entry.is_none();
                if (entry.is_none()) continue;
                const real_array b = real_values(entry, "clip");
                if (b.ndim() != 1 || b.shape(0) != 2)
                    throw py::value_error("clip: expected (lo, hi) or None for each axis, got shape " + shape_text(b) +
                                          " for " + std::string(1, "xyz"[a]));
                options.clip_region.lo[a] = b.data()[0];
                options.clip_region.hi[a] = b.data()[1];
            }
            return;
        }
    }
    // No entry is None here, so the argument is read whole as three pairs, as the box is, and
    // clip_axes is left at its default.
    const real_array b = bounds(clip, "clip");
    for (int a = 0; a < 3; ++a) {
        options.clip_region.lo[a] = b.at(a, 0);
        options.clip_region.hi[a] = b.at(a, 1);
    }
}

// The threads, if given: None leaves the library's default.
void take_threads(measure_options& options, const py::object& threads) {
    if (threads.is_none()) return;
    // Python's bool is a subclass of int, so True would otherwise be read as one thread.
    if (py::isinstance<py::bool_>(threads))
        throw py::value_error("threads: expected a positive integer or None, got " + std::string(py::repr(threads)));
    // The limits 1 and INT_MAX passed along with the value are what keep the cast to int from
    // losing anything.
    options.threads = static_cast<int>(whole_number(threads, "threads", "a positive integer or None", 1, INT_MAX,
                                                    "a positive number of threads or None"));
}

// Turns the `slices` argument into a count from 1 to 1000000. Zero lies outside that range, which
// leaves it free for measure() to mean that no profile is wanted. A bool is refused first, since
// True would count as 1.
int slice_count(py::handle slices) {
    if (py::isinstance<py::bool_>(slices))
        throw py::value_error("slices: expected an integer, got " + std::string(py::repr(slices)));
    return static_cast<int>(whole_number(slices, "slices", "an integer", 1, 1000000, "1 to 1000000"));
}

// "[x0, x1] x [y0, y1] x [z0, z1], periodic on x y, walls on z[, clipped to ...]", the bounds as given.
std::string describe(const measure_options& options) {
    // Joins the three intervals with " x ", so bounds 0 to 10, 0 to 10 and 0 to 5 read "[0, 10] x
    // [0, 10] x [0, 5]".
    const auto region = [](const double* lo, const double* hi) {
        std::string text;
        for (int a = 0; a < 3; ++a)
            text += std::string(a ? " x " : "") + "[" + shortest(lo[a]) + ", " + shortest(hi[a]) + "]";
        return text;
    };
    std::string periodic, walls;
    for (int a = 0; a < 3; ++a) {
        // Each axis letter goes to one of two lists. Flags true, true, false give "x y" as
        // periodic and "z" as walls, and a list that stays empty drops its phrase from the text
        // below.
        std::string& list = options.domain.periodic[a] ? periodic : walls;
        // The separator is wrapped in std::string so that adding the letter joins text; a bare
        // character pointer plus a char would be pointer arithmetic.
        list += std::string(list.empty() ? "" : " ") + "xyz"[a];
    }
    std::string text = region(options.domain.lo, options.domain.hi);
    if (!periodic.empty()) text += ", periodic on " + periodic;
    if (options.domain.tilted())
        text += ", tilted by xy " + shortest(options.domain.tilt[0]) + ", xz " + shortest(options.domain.tilt[1]) +
                ", yz " + shortest(options.domain.tilt[2]);
    if (!walls.empty()) text += ", walls on " + walls;
    if (options.clip) text += ", clipped to " + region(options.clip_region.lo, options.clip_region.hi);
    return text;
}

// Holds one packing and the inputs that later calls need. Python arguments are read and checked
// while the GIL is held, the measuring then runs without it and under busy_, and the results
// become numpy arrays once the GIL is back. Two orders are in use: rows as the caller gave them,
// and ranks by ascending ID, with packing_->row_by_id() leading from a rank to its row. Mixing
// them up would hand a cell the values of another particle.
class tessellation_object {
public:
    tessellation_object(const py::object& ids, const py::object& centres, const py::object& radii,
                        const py::object& box_bounds, const py::object& periodic, const py::object& clip,
                        const py::object& threads, const py::object& tilt) {
        // A snapshot of every array, taken with the GIL held: the packing is
        // built from it with the GIL released, and the caller's arrays may
        // change at any time after.
        const real_array c = real_values(centres, "centres");
        // The column count has to be 3 before the copy below, which reads 3 * n_ values in one
        // run.
        if (c.ndim() != 2 || c.shape(1) != 3)
            throw py::value_error("centres: expected shape (n, 3), got " + shape_text(c));
        // n_ is set before take_ids() and take_radii() are called, because both size their results
        // from it and compare the lengths of their arrays with it.
        n_ = static_cast<std::size_t>(c.shape(0));
        const std::vector<double> centre_values(c.data(), c.data() + 3 * n_);
        const std::vector<long long> id_values = take_ids(ids);
        const std::vector<double> radius_values = take_radii(radii);
        measure_options options;
        options.boundary = true;
        options.keep_particle_values = true;  // for the columns x, y, z and radius
        // The box, tilt, clip and threads are all put into the options before describe() and the
        // packing read them; a setting made later would show in neither.
        take_box(options, box_bounds, periodic);
        take_tilt(options, tilt);
        take_clip(options, clip);
        take_threads(options, threads);
        description_ = describe(options);
        // The view holds pointers and owns nothing. The three vectors it points into are locals of
        // this constructor, so they outlive the building of the packing on the next line.
        const particle_view view{n_, id_values.data(), centre_values.data(), radius_values.data()};
        packing_ = without_gil([&] { return std::make_unique<packing>(view, options); });
        // A summary places the cells by their centres and takes their radii.
        centres_ = centre_values;
        // Centres and radii stay in the caller's row order. summary_input() therefore turns a rank
        // by ID into a row before it looks either of them up.
        radii_ = radius_values;
    }

    // The cells as summary() takes them: `columns` (with volume, boundary and
    // boundary_distance; q and w of `degrees`) measured under `thresholds`, by ascending ID.
    summary_cells summary_input(const summary_options& s, const std::vector<cell_property>& columns,
                                const std::vector<int>& degrees, const face_thresholds& thresholds, long long timestep) {
        // Made from the same columns and degrees that go to measurement_columns() below, so the
        // values measured and the names given to them agree.
        const shape_columns shape(columns, degrees);
        // The lock is taken inside the section without the GIL and let go before that section
        // ends, as in compute(). The work in it is plain C++ on the packing, and nothing added
        // here may touch a Python object.
        measurements m = without_gil([&] {
            const std::lock_guard<std::mutex> one_at_a_time(busy_);
            // The second argument asks for the faces between cells. It is fixed at true here
            // because the boundary distances are added straight after, a step that cells() also
            // takes only when it has asked for the faces.
            measurements cells = packing_->measure_cells(shape, true, thresholds);
            add_boundary_distances(cells, packing_->rows_by_id(), [this](std::size_t row) { return packing_->id(row); });
            return cells;
        });
        // These columns are indexed by row. The functions made below keep a reference to an
        // element of this vector, so it has to live until summary_frame() has returned.
        const std::vector<dump_column> results = measurement_columns(m, 0, columns, degrees);
        // Looks a column up by its name and returns a function from a rank by ID to that column's
        // value. A rank p is first turned into a row: if the lowest ID sits in row 7, p = 0 reads
        // row 7. A name that was not measured is a mistake in the calling code and not in the
        // user's input, hence the logic_error.
        const summary_columns column = [&](const std::string& name) -> std::function<double(std::size_t)> {
            for (const dump_column& c : results)
                if (c.name == name)
                    return [&c, this](std::size_t p) { return column_value(c, packing_->row_by_id(p)); };
            throw std::logic_error("summary: no measured column " + name);
        };
        // Hands over the column lookup with two accessors, all three taking a rank by ID. The
        // centres lie three to a row, so a particle in row 4 has its x at element 12 and the
        // pointer returned covers elements 12 to 14.
        return summary_frame(s, timestep, packing_->options().domain, n_, column,
                             [this](std::size_t p) { return &centres_[3 * packing_->row_by_id(p)]; },
                             [this](std::size_t p) { return radii_[packing_->row_by_id(p)]; });
    }

    std::size_t size() const { return n_; }

    std::string repr() const {
        // The description was composed once in the constructor, so this needs neither the packing
        // nor the lock.
        return "<feret.Tessellation of " + std::to_string(n_) + (n_ == 1 ? " particle" : " particles") + " in " +
               description_ + ">";
    }

    measurements_object measure(const py::object& directions, const py::object& slices) {
        // None becomes 0, which slice_count() cannot return, so compute() can tell "no profile"
        // from a count that was asked for.
        const int s = slices.is_none() ? 0 : slice_count(slices);
        return to_python(compute(unit_directions(directions), s), n_, s);
    }

    py::tuple extents(const py::object& directions) {
        // One pass gives both bounds; asking for lower and upper in separate calls would measure
        // the packing twice.
        measurements m = compute(unit_directions(directions), 0);
        // The vectors are moved out of the local result, which is not used again, so the numbers
        // go to the arrays without a copy on the way.
        return py::make_tuple(owned_array(std::move(m.lower), {rows()}), owned_array(std::move(m.upper), {rows()}));
    }

    py::array_t<double> volumes() {
        // The pass wants a direction for each row, although the volume of a cell does not depend
        // on it. The unit vector along z fills that place, and the extents that come with it are
        // dropped.
        measurements m = compute(std::vector<point>(n_, point{0, 0, 1}), 0);
        return owned_array(std::move(m.volume), {rows()});
    }

    py::array_t<double> profile(const py::object& directions, const py::object& slices) {
        const int s = slice_count(slices);
        measurements m = compute(unit_directions(directions), s);
        // A row has one value more than there are slices, since n slices are bounded by n + 1
        // planes: 100 slices give rows of 101 values, laid end to end in the vector.
        return owned_array(std::move(m.profile), {rows(), static_cast<py::ssize_t>(s) + 1});
    }

    // {column name: array} of the chosen properties (the command's cells columns by default).
    py::dict cells(const py::object& columns, const py::object& l, const py::object& area_min,
                   const py::object& area_fraction, const py::object& edge_min) {
        // The names are settled first because cell_degrees() needs them to judge whether `l`
        // applies. Both raise before any measuring starts.
        const std::vector<cell_property> chosen = cell_columns(columns);
        const std::vector<int> degrees = cell_degrees(l, chosen);
        const shape_columns shape(chosen, degrees);
        const face_thresholds thresholds = take_thresholds(area_min, area_fraction, edge_min);
        // The faces are gathered only if a chosen column depends on them, which spares the work
        // for a request without such a column. The boundary distances hang on the same flag, so a
        // property that needs either has to be one that of_network() reports.
        const bool network = std::any_of(chosen.begin(), chosen.end(), [](cell_property p) { return of_network(p); });
        measurements m = without_gil([&] {
            const std::lock_guard<std::mutex> one_at_a_time(busy_);
            measurements cells = packing_->measure_cells(shape, network, thresholds);
            if (network)
                add_boundary_distances(cells, packing_->rows_by_id(),
                                       [this](std::size_t row) { return packing_->id(row); });
            return cells;
        });
        py::dict out;
        for (cell_property p : chosen) {
            // A property can give more than one column, as q and w do with one for each degree. k
            // counts the columns within the property and the dict keeps the order in which they
            // were asked for.
            const std::vector<std::string> names = column_names(p, degrees);
            for (std::size_t k = 0; k < names.size(); ++k) {
                // Moving the vector out empties it, so this branch may run once for a call.
                // cell_columns() sees to that by refusing a name given twice; the boundary
                // distance below relies on the same rule.
                if (p == cell_property::volume) {
                    out[py::str(names[k])] = owned_array(std::move(m.volume), {rows()});
                } else if (p == cell_property::boundary_distance) {
                    out[py::str(names[k])] = owned_array(std::move(m.boundary_distance), {rows()});
                } else if (p == cell_property::boundary) {
                    py::array_t<bool> flags(rows());
                    // The measured flags are numbers; comparing with 0 makes them true bools for
                    // an array that can serve as a numpy mask.
                    for (std::size_t r = 0; r < n_; ++r) flags.mutable_data()[r] = m.boundary[r] != 0;
                    out[py::str(names[k])] = flags;
                } else {
                    // The remaining properties share one block with `width` values to a row, and
                    // offset(p) is where p's columns begin in it. With a width of 5 and a column
                    // at 2, the value for row 3 is element 3 * 5 + 2 = 17.
                    const std::size_t at = shape.offset(p) + k, width = m.shape_width;
                    // Counts and indices sit in the same block as the real-valued properties, and
                    // are given back as integer arrays so that they can be compared and used as
                    // indices in Python. A new property that holds whole numbers has to be added
                    // here, or it comes out as floats.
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
            // An empty set of columns is enough: the faces alone are read from the result, and the
            // second argument asks for them.
            return packing_->measure_cells(shape_columns(), true, thresholds);
        });
        // There is one array entry for each measured face, counted before the arrays are made so
        // that the loop can fill them in place. With no faces the arrays have length 0 and all the
        // keys are still there.
        const py::ssize_t count = static_cast<py::ssize_t>(m.faces.size());
        py::array_t<long long> id(count), neighbour(count);
        py::array_t<double> area(count), distance(count), normal({count, py::ssize_t(3)}), gap(count);
        py::array_t<long long> image({count, py::ssize_t(3)});
        for (std::size_t p = 0; p < n_; ++p) {
            // p is a rank by ID here, as face_start is ordered that way, so the row has to be
            // looked up before the ID.
            const long long own = packing_->id(packing_->row_by_id(p));
            // The faces of rank p run from face_start[p] up to but not including face_start[p +
            // 1], which takes n_ + 1 offsets. With offsets 0, 2, 2, 5 the first particle has
            // entries 0 and 1, the second none, and the third 2 to 4.
            for (std::size_t k = m.face_start[p]; k < m.face_start[p + 1]; ++k) {
                const cell_face& f = m.faces[k];
                id.mutable_data()[k] = own;
                // The face names its neighbour by row, which means nothing to a caller who gave
                // IDs, so it is translated.
                neighbour.mutable_data()[k] = packing_->id(static_cast<std::size_t>(f.neighbour));
                area.mutable_data()[k] = f.area;
                distance.mutable_data()[k] = f.distance;
                // The normals form an array of shape (count, 3) stored row by row, so face k owns
                // elements 3k to 3k + 2. The image below is laid out the same way.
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

    // The small-face thresholds: finite numbers, not negative (0: off).
    static face_thresholds take_thresholds(const py::object& area_min, const py::object& area_fraction,
                                           const py::object& edge_min) {
        // Bools are refused before the numeric tests, as True would pass for 1. PyNumber_Check
        // lets numpy scalars in and keeps strings out; without it the conversion to float below
        // would read "1.5" as a number.
        const auto take = [](const py::object& value, const char* name) {
            if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value) ||
                                                      PyNumber_Check(value.ptr())))
                throw py::value_error(std::string(name) + ": expected a number, got " + std::string(py::repr(value)));
            const double v = py::cast<double>(py::float_(value));
            // NaN needs the finiteness test, because it would slip past the comparison with 0.
            if (!std::isfinite(v) || v < 0)
                throw py::value_error(std::string(name) + ": expected a finite number, not negative, got " + shortest(v));
            return v;
        };
        // The values fill face_thresholds by position, so this order has to match that of its
        // fields. The names passed are the keywords the user knows, not the C++ parameter names.
        return {take(area_min, "face_area_min"), take(area_fraction, "face_area_min_fraction"),
                take(edge_min, "edge_length_min")};
    }

    // The properties named by `columns` (a sequence of names; None: the command's cells columns).
    static std::vector<cell_property> cell_columns(const py::object& columns) {
        using p = cell_property;
        // This default does not include q or w, so a call that gives `l` without naming columns is
        // refused by cell_degrees().
        if (columns.is_none()) return {p::volume, p::area, p::faces, p::neighbours, p::phi, p::boundary};
        // A string is itself a sequence: "phi" would be read as the three names p, h and i, and
        // the error would then complain about "p".
        if (PyUnicode_Check(columns.ptr()) || !PySequence_Check(columns.ptr()))
            throw py::value_error("columns: expected a sequence of column names, got " + std::string(py::repr(columns)));
        std::vector<cell_property> chosen;
        for (const py::handle name : py::reinterpret_borrow<py::sequence>(columns)) {
            if (!PyUnicode_Check(name.ptr()))
                throw py::value_error("columns: expected column names, got " + std::string(py::repr(name)));
            const std::string text = py::str(name);
            // property_named() fills this in when it knows the name; the value is not used if it
            // returns false.
            cell_property property{};
            if (!property_named(text, property))
                throw py::value_error("columns: '" + text + "' is not a column; the columns are " + property_catalogue());
            // The cells() pass has no direction for its rows, so a column that depends on one
            // cannot be measured here and the message points to the calls that take one.
            if (needs_direction(property))
                throw py::value_error("columns: '" + text + "' needs a direction: use extents() or measure()");
            // A repeated name would land on the same key of the result, and cells() moves some of
            // its vectors out, so a second turn would find them empty.
            if (std::find(chosen.begin(), chosen.end(), property) != chosen.end())
                throw py::value_error("columns: '" + text + "' is given twice");
            chosen.push_back(property);
        }
        return chosen;
    }

    // The degrees of q and w (None: 4 and 6), for those columns only.
    static std::vector<int> cell_degrees(const py::object& l, const std::vector<cell_property>& chosen) {
        // The default degrees are returned even if neither q nor w was chosen, so the callers can
        // pass the result on without a test of their own.
        if (l.is_none()) return default_degrees();
        const bool metrics = std::any_of(chosen.begin(), chosen.end(),
                                         [](cell_property p) { return p == cell_property::q || p == cell_property::w; });
        // An `l` that would have no effect is reported instead of being ignored. Callers must
        // therefore have gathered their columns, q and w among them, before they come here.
        if (!metrics) throw py::value_error("l: applies to the columns q and w only");
        if (PyUnicode_Check(l.ptr()) || !PySequence_Check(l.ptr()))
            throw py::value_error("l: expected a sequence of degrees, got " + std::string(py::repr(l)));
        std::vector<int> degrees;
        for (const py::handle item : py::reinterpret_borrow<py::sequence>(l)) {
            // Integers, numpy's too (anything with __index__), but not bools.
            if (!PyIndex_Check(item.ptr()) || PyBool_Check(item.ptr()))
                throw py::value_error("l: expected integers, got " + std::string(py::repr(item)));
            const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
            // An object can offer __index__ and still raise from it; that error is passed on to
            // the caller as it is.
            if (!index) throw py::error_already_set();
            int overflow = 0;
            // This form reports a value out of range through `overflow` and sets no Python error,
            // so an integer like 2**70 gets the same message as 0.
            const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            if (overflow || value < 1 || value > max_structure_degree)
                throw py::value_error("l: " + std::string(py::repr(item)) + " is not a degree from 1 to " +
                                      std::to_string(max_structure_degree));
            degrees.push_back(static_cast<int>(value));
        }
        // Judges the list as a whole, after the range of each degree has been checked. An empty
        // text means that nothing is wrong with it.
        const std::string fault = degrees_fault(degrees);
        if (!fault.empty()) throw py::value_error("l: " + fault);
        return degrees;
    }

private:
    // numpy shapes are signed while n_ is not; the cast is kept in one place.
    py::ssize_t rows() const { return static_cast<py::ssize_t>(n_); }

    // IDs as long long: integers, or whole floats (a dump's id column); None numbers the rows 1 .. n.
    std::vector<long long> take_ids(py::handle object) const {
        std::vector<long long> ids(n_);
        if (object.is_none()) {
            // Row 0 gets ID 1, so without IDs the order by ID is the order of the rows.
            for (std::size_t r = 0; r < n_; ++r) ids[r] = static_cast<long long>(r) + 1;
            return ids;
        }
        const py::array a = as_array(object, "ids");
        if (a.ndim() != 1) throw py::value_error("ids: expected a 1-dimensional array, got shape " + shape_text(a));
        check_shape(a, "ids", rows(), 0);
        const char kind = a.dtype().kind();
        // Signed integers of any width and unsigned ones below 8 bytes fit in long long, the
        // largest 32-bit value being 4294967295, so they can be converted without looking at the
        // values. Unsigned 64-bit IDs can exceed the range and are checked one by one in the next
        // branch.
        if (kind == 'i' || (kind == 'u' && a.dtype().itemsize() < 8)) {
            const auto v = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(a);
            if (!v) throw py::error_already_set();
            std::copy(v.data(), v.data() + n_, ids.begin());
        } else if (kind == 'u') {
            const auto u = py::array_t<unsigned long long, py::array::c_style | py::array::forcecast>::ensure(a);
            if (!u) throw py::error_already_set();
            for (std::size_t r = 0; r < n_; ++r) {
                // 9223372036854775807 is the last ID to pass. One more would turn negative in the
                // cast below, so it is refused with its row and the number as given.
                if (u.data()[r] > static_cast<unsigned long long>(LLONG_MAX))
                    throw py::value_error("ids: row " + std::to_string(r) + ": ID " + std::to_string(u.data()[r]) +
                                          " is not a positive integer within the range of int");
                ids[r] = static_cast<long long>(u.data()[r]);
            }
        } else if (kind == 'f') {
            const real_array f = real_values(a, "ids");
            for (std::size_t r = 0; r < n_; ++r) {
                const double v = f.data()[r];
                // The condition is written as a negation so that NaN, for which each comparison is
                // false, is refused too. 3.0 passes and 2.5 does not. The limit of 9e18 lies just
                // under 2^63, about 9.22e18, beyond which the cast to long long is undefined; it
                // stops infinity as well.
                if (!(v == std::floor(v) && std::fabs(v) < 9e18))
                    throw py::value_error("ids: row " + std::to_string(r) + ": ID " + shortest(v) +
                                          " is not a positive integer within the range of int");
                ids[r] = static_cast<long long>(v);
            }
        } else {
            // What is left are kinds such as bool, string and object arrays, which are not taken
            // as IDs even if their contents look like numbers.
            throw py::value_error("ids: expected integers (or whole numbers as floats), got an array of dtype " +
                                  std::string(py::str(a.dtype())));
        }
        return ids;
    }

    // One radius per row, or one radius (a scalar) for every particle.
    std::vector<double> take_radii(py::handle radii) const {
        const real_array r = real_values(radii, "radii");
        // A scalar arrives as an array without dimensions that holds a single value. It is
        // repeated here so that the packing and the summary can index radii by row in both cases.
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
        // The single vector is told apart by its number of dimensions, not by its length, so with
        // three particles an array of shape (3, 3) still means one direction a row.
        if (d.ndim() == 1 && d.shape(0) == 3) {
            std::vector<double> each(3 * n_);
            for (std::size_t r = 0; r < n_; ++r) std::copy(d.data(), d.data() + 3, each.begin() + 3 * r);
            // The namespace has to be written out: inside this member, which has the same name, a
            // plain unit_directions would find the member and not the library's function.
            return translated([&] { return feret::unit_directions(each.data(), n_); });
        }
        // The row count has to be exactly n_, because the library is given a bare pointer and told
        // to read n_ vectors from it.
        if (!(d.ndim() == 2 && d.shape(0) == rows() && d.shape(1) == 3))
            throw py::value_error("directions: expected shape (" + std::to_string(n_) + ", 3) or (3,), got " +
                                  shape_text(d));
        return translated([&] { return feret::unit_directions(d.data(), n_); });
    }

    // One pass of the held packing with the GIL released. Passes on one
    // packing take turns; the lock is taken and let go without the GIL, so a
    // thread waiting for it holds nothing another thread needs.
    measurements compute(const std::vector<point>& units, int slices) {
        // `units` holds one vector for each row, as unit_directions() and volumes() prepare it.
        // The result is returned by value and belongs to this call, so the caller can move its
        // vectors out after the lock is gone.
        return without_gil([&] {
            const std::lock_guard<std::mutex> one_at_a_time(busy_);
            return packing_->measure(units, slices);
        });
    }

    // The number of particles, set early in the constructor and not changed afterwards; the shapes
    // of the results are derived from it.
    std::size_t n_ = 0;
    std::vector<double> centres_, radii_;  // by row, as given
    std::string description_;  // the box, its periodic axes and the clip region, for repr()
    // Built once in the constructor and not replaced, so the row and ID lookups give the same
    // answers for the life of the object.
    std::unique_ptr<packing> packing_;
    // Held for the length of one measuring pass. Lookups such as id() and row_by_id() are also
    // made outside it, so they must not change the packing. A mutex cannot be copied or moved,
    // which is one reason the factories below return a unique_ptr.
    std::mutex busy_;
};

// Both constructors build the same object: ids first and required, or
// centres first with ids an optional keyword.
std::unique_ptr<tessellation_object> with_ids(const py::object& ids, const py::object& centres,
                                              const py::object& radii, const py::object& box,
                                              const py::object& periodic, const py::object& clip,
                                              const py::object& threads, const py::object& tilt) {
    // This form is the one the constructor follows, so the arguments pass straight through.
    return std::make_unique<tessellation_object>(ids, centres, radii, box, periodic, clip, threads, tilt);
}

// The parameters stand in the order of the py::arg list in register_tessellation(), since pybind11
// pairs the two by position: `ids` comes after `threads` here. The call below puts them back into
// the constructor's order.
std::unique_ptr<tessellation_object> ids_last(const py::object& centres, const py::object& radii,
                                              const py::object& box, const py::object& periodic,
                                              const py::object& clip, const py::object& threads,
                                              const py::object& ids, const py::object& tilt) {
    return std::make_unique<tessellation_object>(ids, centres, radii, box, periodic, clip, threads, tilt);
}

// Two numbers from a sequence of two (radial's axis, range's ends).
std::pair<double, double> two_numbers(const py::object& value, const std::string& name, const std::string& what) {
    // Strings are refused by type, since one of two characters would satisfy the length test.
    if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()) || py::len(value) != 2)
        throw py::value_error(name + ": expected " + what + ", got " + std::string(py::repr(value)));
    const py::sequence pair = py::reinterpret_borrow<py::sequence>(value);
    // py::float_ converts as Python's float() does, so ints and numpy scalars are fine, and what
    // it cannot convert raises Python's own error.
    return {py::float_(pair[0]).cast<double>(), py::float_(pair[1]).cast<double>()};
}

// feret.summary: the feret summary command's aggregates of the tessellations' cells, as numpy arrays.
py::dict summarise(const py::object& tessellations, const py::object& timesteps, int bulk_layers,
                   const py::object& volume_min, const py::object& mean, const py::object& along,
                   const py::object& radial, int bins, const py::object& range, const py::object& histogram,
                   bool average, const py::object& l, const py::object& area_min, const py::object& area_fraction,
                   const py::object& edge_min) {
    std::vector<tessellation_object*> frames;
    // A single tessellation is tested for first, because it is not iterable itself; it is then
    // treated as a sequence of one frame.
    if (py::isinstance<tessellation_object>(tessellations)) {
        frames.push_back(tessellations.cast<tessellation_object*>());
    } else {
        for (const py::handle t : tessellations) {
            if (!py::isinstance<tessellation_object>(t))
                throw py::value_error("tessellations: expected a feret.Tessellation or a sequence of them, got " +
                                      std::string(py::repr(t)));
            frames.push_back(t.cast<tessellation_object*>());
        }
    }
    std::vector<long long> steps;
    if (timesteps.is_none()) {
        // Without timesteps the frames are numbered 0, 1, 2 and so on in the order given.
        for (std::size_t k = 0; k < frames.size(); ++k) steps.push_back(static_cast<long long>(k));
    } else {
        for (const py::handle t : timesteps) steps.push_back(t.cast<long long>());
        // The counts have to agree because the loop that adds the frames reads steps[k] for each
        // frame without a check.
        if (steps.size() != frames.size())
            throw py::value_error("timesteps: expected one a tessellation (" + std::to_string(frames.size()) + "), got " +
                                  std::to_string(steps.size()));
    }
    summary_options o;
    o.bulk_layers = bulk_layers;
    o.average = average;
    using p = cell_property;
    // These four are measured whatever was asked for, as the summary is built from them. The list
    // grows below with what mean and histogram need, and the same list then serves all the frames.
    std::vector<cell_property> columns{p::volume, p::solid, p::boundary, p::boundary_distance};
    // Adds a property to the measured columns unless it is there already, so mean=["volume"] adds
    // nothing. A repeat is fine here, since a mean and the histogram may well use the same
    // property; repeated means are caught later by column name.
    const auto take = [&](const std::string& option, const cell_property q, const std::string& name) {
        if (needs_direction(q)) throw py::value_error(option + ": '" + name + "' needs a direction");
        if (std::find(columns.begin(), columns.end(), q) == columns.end()) columns.push_back(q);
    };
    // Builds the exception and leaves the throw to the caller, where it is plain that the code
    // after it is not reached.
    const auto not_a_column = [](const std::string& option, const std::string& name) {
        return py::value_error(option + ": '" + name + "' is not a column; the columns are " + property_catalogue());
    };
    // The properties averaged and the histogram's q or w first, then the
    // degrees of q and w (l), then the columns they give, as the command
    // takes --mean, --histogram and --l.
    std::vector<cell_property> averaged;
    if (!mean.is_none()) {
        // A bare string would be walked through character by character, and the message would name
        // a letter instead of the mistake.
        if (PyUnicode_Check(mean.ptr())) throw py::value_error("mean: expected a sequence of column names");
        for (const py::handle item : mean) {
            const std::string name = item.cast<std::string>();
            cell_property q{};
            if (!property_named(name, q)) throw not_a_column("mean", name);
            take("mean", q, name);
            averaged.push_back(q);
        }
    }
    if (!histogram.is_none()) {
        // The first of two looks at the histogram: here a name made of q or w and digits only
        // registers its property. "q6" passes, as no character from position 1 on is something
        // other than a digit; "q" alone is too short, and other names wait for the second look.
        o.histogram = histogram.cast<std::string>();
        const std::string& h = o.histogram;
        // q6 and the like name the property q before the degrees are known.
        if (h.size() > 1 && (h[0] == 'q' || h[0] == 'w') && h.find_first_not_of("0123456789", 1) == std::string::npos)
            take("histogram", h[0] == 'q' ? cell_property::q : cell_property::w, h);
    }
    // cell_degrees() refuses `l` unless q or w is among the columns. With histogram="q6" and l=[6]
    // that holds only because the step above has already added q, so this call cannot move up.
    const std::vector<int> degrees = tessellation_object::cell_degrees(l, columns);
    // Turns the averaged properties into column names: q with the degrees 4 and 6 gives two means.
    // Naming a property twice shows up here as a repeated column.
    for (const cell_property q : averaged)
        for (const std::string& column : column_names(q, degrees)) {
            if (std::find(o.means.begin(), o.means.end(), column) != o.means.end())
                throw py::value_error("mean: '" + column + "' is given twice");
            o.means.push_back(column);
        }
    // The second look, now that the degrees are known: the full column name is matched against
    // them, and properties other than q and w are added to the measured columns. For q and w,
    // take() finds the property in the list and adds nothing.
    if (!histogram.is_none()) {
        cell_property q{};
        if (!property_of_column(o.histogram, degrees, q)) throw not_a_column("histogram", o.histogram);
        take("histogram", q, o.histogram);
        o.histogram_bins = bins;
    }
    const face_thresholds thresholds = tessellation_object::take_thresholds(area_min, area_fraction, edge_min);
    // The options have room for one kind of profile, so if both were let through the radial one
    // would overwrite the other.
    if (!along.is_none() && !radial.is_none()) throw py::value_error("along and radial: one profile a call");
    if (!along.is_none()) {
        const std::string axis = along.cast<std::string>();
        if (axis != "x" && axis != "y" && axis != "z") throw py::value_error("along: expected 'x', 'y' or 'z'");
        o.profile = summary_options::profile_kind::along;
        // The letters are consecutive, so x, y and z give 0, 1 and 2. The test above has limited
        // the text to these three.
        o.axis = axis[0] - 'x';
        o.profile_bins = bins;
    }
    if (!radial.is_none()) {
        o.profile = summary_options::profile_kind::radial;
        std::tie(o.axis_x, o.axis_y) = two_numbers(radial, "radial", "(x, y)");
        o.profile_bins = bins;
    }
    if (!range.is_none()) {
        // A flag marks the range as given because no number could stand for "not given": 0 is a
        // proper bound. The smallest volume below has its flag for the same reason.
        o.has_range = true;
        std::tie(o.range_lo, o.range_hi) = two_numbers(range, "range", "(lo, hi)");
    }
    if (!volume_min.is_none()) {
        o.has_volume_min = true;
        o.volume_min = py::float_(volume_min).cast<double>();
    }
    // The library's messages name the command's options.
    const auto words = [](std::string text) {
        // Removes each pair of dashes, so a message about "--bins" speaks of "bins", the keyword
        // in Python. The text gets two characters shorter each time round, so the loop ends.
        for (std::size_t at; (at = text.find("--")) != std::string::npos;) text.erase(at, 2);
        return text;
    };
    // Declared outside the try block because the results are read after it, while the construction
    // has to be inside for its errors to be translated.
    std::unique_ptr<summary> s;
    try {
        s = std::make_unique<summary>(o);
        // The frames are measured one after another and handed to the summary in the order given,
        // so the cells of one need not be kept while the next is measured. Each turn lets the GIL
        // go for the measuring.
        for (std::size_t k = 0; k < frames.size(); ++k)
            s->add(frames[k]->summary_input(o, columns, degrees, thresholds, steps[k]));
    } catch (const std::invalid_argument& e) {
        // Only invalid_argument is turned into a ValueError with the dashes taken out; other
        // exceptions leave this function as they are.
        throw py::value_error(words(e.what()));
    }
    const auto array = [](std::vector<double> values, std::vector<py::ssize_t> shape) {
        return owned_array(std::move(values), std::move(shape));
    };
    py::dict out;
    {
        const std::vector<frame_summary>& f = s->frames();
        const py::ssize_t n = static_cast<py::ssize_t>(f.size());
        py::array_t<long long> timestep(n), particles(n), empty(n), on_bounds(n), bulk(n);
        std::vector<double> phi, volume_mean, volume_sd, k, vmin;
        // The outer index is the averaged column and the inner one the frame, so that each column
        // can be handed out as an array of its own. The profiles below use the same layout, with
        // the bins of all rows end to end.
        std::vector<std::vector<double>> means(o.means.size());
        for (std::size_t r = 0; r < f.size(); ++r) {
            timestep.mutable_data()[r] = f[r].timestep;
            particles.mutable_data()[r] = f[r].particles;
            empty.mutable_data()[r] = f[r].empty;
            on_bounds.mutable_data()[r] = f[r].on_bounds;
            bulk.mutable_data()[r] = f[r].bulk;
            phi.push_back(f[r].phi);
            volume_mean.push_back(f[r].volume_mean);
            volume_sd.push_back(f[r].volume_sd);
            k.push_back(f[r].k);
            vmin.push_back(f[r].volume_min);
            for (std::size_t j = 0; j < o.means.size(); ++j) means[j].push_back(f[r].means[j]);
        }
        py::dict rows;
        rows["timestep"] = timestep;
        rows["particles"] = particles;
        rows["empty"] = empty;
        rows["on_bounds"] = on_bounds;
        rows["bulk"] = bulk;
        rows["phi"] = array(phi, {n});
        rows["volume_mean"] = array(volume_mean, {n});
        rows["volume_sd"] = array(volume_sd, {n});
        rows["k"] = array(k, {n});
        rows["volume_min"] = array(vmin, {n});
        // The key is the column name behind "mean_", so the average of `area` is found under
        // "mean_area".
        for (std::size_t j = 0; j < o.means.size(); ++j) rows[py::str("mean_" + o.means[j])] = array(means[j], {n});
        out["frames"] = rows;
    }
    // The key "profile" is left out if there is none, and plot_summary() tests for its presence.
    if (!s->profiles().empty()) {
        const std::vector<summary_profile>& profiles = s->profiles();
        // The arrays below have `bins` columns, so each profile must carry that many bins and one
        // edge more.
        const py::ssize_t n = static_cast<py::ssize_t>(profiles.size()), b = bins;
        py::array_t<long long> timestep(n), counted(n), cells({n, b});
        std::vector<double> edges, volume, solid, phi;
        std::vector<std::vector<double>> means(o.means.size());
        for (std::size_t r = 0; r < profiles.size(); ++r) {
            const summary_profile& q = profiles[r];
            timestep.mutable_data()[r] = q.timestep;
            // The number of frames that went into this row; plot_summary() writes "frames summed"
            // in its title if it is above 1.
            counted.mutable_data()[r] = q.frames;
            // The edges of one profile follow those of the one before, which is the row order that
            // the shape (n, b + 1) expects.
            edges.insert(edges.end(), q.edges.begin(), q.edges.end());
            for (std::size_t i = 0; i < q.bins.size(); ++i) {
                const bin_sums& x = q.bins[i];
                // The counts go straight into a numpy array stored row by row: with 20 bins, bin 3
                // of the second profile is element 1 * 20 + 3 = 23.
                cells.mutable_data()[r * q.bins.size() + i] = x.cells;
                volume.push_back(x.volume);
                solid.push_back(x.solid);
                // The packing fraction is a ratio of sums, not a mean of the cells' own ratios.
                // Two cells with solid 1 in volumes 2 and 4 give 2 / 6, about 0.333, where the
                // mean of 1/2 and 1/4 would be 0.375. A bin without cells has no fraction and gets
                // NaN, which matplotlib leaves as a gap.
                phi.push_back(x.cells > 0 ? x.solid / x.volume : std::nan(""));
                // Unlike phi this is a plain mean, in which a large cell weighs no more than a
                // small one.
                for (std::size_t j = 0; j < o.means.size(); ++j)
                    means[j].push_back(x.cells > 0 ? x.sums[j] / static_cast<double>(x.cells) : std::nan(""));
            }
        }
        py::dict profile;
        profile["timestep"] = timestep;
        profile["frames"] = counted;
        profile["edges"] = array(edges, {n, b + 1});
        profile["cells"] = cells;
        profile["volume"] = array(volume, {n, b});
        profile["solid"] = array(solid, {n, b});
        profile["phi"] = array(phi, {n, b});
        for (std::size_t j = 0; j < o.means.size(); ++j) profile[py::str("mean_" + o.means[j])] = array(means[j], {n, b});
        // std::string around the letter gives both branches of the choice a type they can share.
        profile["axis"] = o.profile == summary_options::profile_kind::along ? std::string(1, "xyz"[o.axis]) : "radial";
        out["profile"] = profile;
    }
    const std::vector<summary_histogram> histograms = s->histograms();
    if (!histograms.empty()) {
        const py::ssize_t n = static_cast<py::ssize_t>(histograms.size()), b = bins;
        py::array_t<long long> timestep(n), counted(n), counts({n, b});
        std::vector<double> edges, density, kgamma, k, vmean, vmin;
        for (std::size_t r = 0; r < histograms.size(); ++r) {
            const summary_histogram& h = histograms[r];
            timestep.mutable_data()[r] = h.timestep;
            counted.mutable_data()[r] = h.frames;
            edges.insert(edges.end(), h.edges.begin(), h.edges.end());
            for (std::size_t i = 0; i < h.counts.size(); ++i) {
                counts.mutable_data()[r * h.counts.size() + i] = h.counts[i];
                // There is one edge more than there are counts, so i + 1 stays in range for the
                // last bin.
                const double width = h.edges[i + 1] - h.edges[i];
                // Dividing by the total and by the bin's width makes it a probability density, so
                // histograms with different bins can be compared: 5 cells out of 20 in a bin 0.5
                // wide give 5 / (20 * 0.5) = 0.5. With a total of 0 there is nothing to divide by
                // and the value is NaN.
                density.push_back(h.total > 0 ? static_cast<double>(h.counts[i]) / (static_cast<double>(h.total) * width)
                                              : std::nan(""));
                // The curve is evaluated at the middle of the bin, which is also where
                // plot_summary() draws it.
                kgamma.push_back(k_gamma_density(0.5 * (h.edges[i] + h.edges[i + 1]), h.volume_mean, h.k, h.volume_min));
            }
            k.push_back(h.k);
            vmean.push_back(h.volume_mean);
            vmin.push_back(h.volume_min);
        }
        py::dict hist;
        hist["column"] = o.histogram;
        hist["timestep"] = timestep;
        hist["frames"] = counted;
        hist["edges"] = array(edges, {n, b + 1});
        hist["count"] = counts;
        hist["density"] = array(density, {n, b});
        // The k-gamma curve and its parameters describe cell volumes, so they are given out for
        // that column alone. plot_summary() tests for "kgamma" before it draws the curve or names
        // k.
        if (o.histogram == "volume") {
            hist["kgamma"] = array(kgamma, {n, b});
            hist["k"] = array(k, {n});
            hist["volume_mean"] = array(vmean, {n});
            hist["volume_min"] = array(vmin, {n});
        }
        out["histogram"] = hist;
    }
    return out;
}

// feret.plot_summary: a summary's profile, histogram and time series drawn with matplotlib.
constexpr const char* plot_source = R"py(
def plot_summary(result, path, length_unit="the dump's length unit"):
    '''plot_summary(result: dict, path: str, length_unit: str = "the dump's length unit") -> object

    Draws what feret.summary() computed into the picture file `path` (any matplotlib format): the last profile,
    the last histogram with its k-gamma curve, and the time series of the bulk's packing fraction when there is more
    than one frame or nothing else. Returns the figure.'''
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    frames = result["frames"]
    panels = []
    if "profile" in result:
        panels.append("profile")
    if "histogram" in result:
        panels.append("histogram")
    if len(frames["timestep"]) > 1 or not panels:
        panels.append("frames")
    figure, axes = plt.subplots(len(panels), 1, figsize=(8, 3.2 * len(panels)), squeeze=False)
    for axis, panel in zip(axes[:, 0], panels):
        if panel == "profile":
            p = result["profile"]
            edges = p["edges"][-1]
            axis.plot(0.5 * (edges[1:] + edges[:-1]), p["phi"][-1], "o-", ms=3)
            where = p["axis"] if p["axis"] != "radial" else "distance from the axis"
            axis.set_xlabel(f"{where} ({length_unit})")
            axis.set_ylabel("packing fraction")
            which = f"{p['frames'][-1]} frames summed" if p["frames"][-1] > 1 else f"timestep {p['timestep'][-1]}"
            axis.set_title(f"Packing fraction, {which} (sum of solid / sum of cell volume in each bin)")
        elif panel == "histogram":
            h = result["histogram"]
            edges = h["edges"][-1]
            axis.bar(edges[:-1], h["density"][-1], width=np.diff(edges), align="edge", alpha=0.5, label="cells")
            title = f"{h['column']} of the bulk cells"
            unit = ""
            if "kgamma" in h:
                axis.plot(0.5 * (edges[1:] + edges[:-1]), h["kgamma"][-1], lw=2, label="k-gamma")
                title += f", k-gamma k = {h['k'][-1]:.2f}"
                unit = f" ({length_unit} cubed)"
            axis.set_xlabel(h["column"] + unit)
            axis.set_ylabel("probability density")
            axis.set_title(title)
            axis.legend()
        else:
            axis.plot(frames["timestep"], frames["phi"], "o-", ms=3)
            axis.set_xlabel("timestep")
            axis.set_ylabel("packing fraction")
            axis.set_title("Packing fraction of the bulk (sum of solid / sum of cell volume)")
        axis.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    return figure
)py";

}  // namespace

void register_tessellation(py::module_& m) {
    // The defaults are tuples because pybind11 makes a default once and shares it between calls; a
    // list could be changed by one of its users.
    const auto no_periodic_axis = py::make_tuple(false, false, false);
    const auto no_tilt = py::make_tuple(0.0, 0.0, 0.0);
    // The two constructors take plain objects, so pybind11 chooses between them by the number and
    // names of the arguments and not by type. It tries them in this order: three positional
    // arguments fit the first, while Tessellation(centres, radii, box=...) lacks one there and
    // goes on to the second. A ValueError raised inside the first is final and does not lead to
    // the second.
    py::class_<tessellation_object>(m, "Tessellation",
                                    "Particles in a box whose radical Voronoi cells are measured. See feret.pyi.")
        .def(py::init(&with_ids), py::arg("ids"), py::arg("centres"), py::arg("radii"), py::kw_only(), py::arg("box"),
             py::arg("periodic") = no_periodic_axis, py::arg("clip") = py::none(), py::arg("threads") = py::none(),
             py::arg("tilt") = no_tilt)
        .def(py::init(&ids_last), py::arg("centres"), py::arg("radii"), py::kw_only(), py::arg("box"),
             py::arg("periodic") = no_periodic_axis, py::arg("clip") = py::none(), py::arg("threads") = py::none(),
             py::arg("ids") = py::none(), py::arg("tilt") = no_tilt)
        .def("__len__", &tessellation_object::size)
        .def("__repr__", &tessellation_object::repr)
        .def("measure", &tessellation_object::measure, py::arg("directions"), py::arg("slices") = py::none(),
             "Measurements: every cell's extents along its row's direction, its volume and, with slices, its "
             "cut-volume profile, in one pass.")
        .def("extents", &tessellation_object::extents, py::arg("directions"),
             "(lower, upper): every cell's extents along its row's direction, from its centre.")
        .def("volumes", &tessellation_object::volumes, "Every cell's volume.")
        .def("cells", &tessellation_object::cells, py::arg("columns") = py::none(), py::kw_only(),
             py::arg("l") = py::none(), py::arg("face_area_min") = 0, py::arg("face_area_min_fraction") = 0,
             py::arg("edge_length_min") = 0,
             "{name: (n,) array}: the chosen cell properties (default volume, area, faces, neighbours, phi, "
             "boundary), as feret cells --columns names them; l: the degrees of q and w (default 4, 6); the "
             "thresholds as --face-area-min, ...")
        .def("neighbours", &tessellation_object::neighbours, py::kw_only(), py::arg("face_area_min") = 0,
             py::arg("face_area_min_fraction") = 0, py::arg("edge_length_min") = 0,
             "{'id', 'neighbour', 'area', 'distance', 'normal', 'gap', 'image'}: one entry a face between two particles, from "
             "each side, by ascending id.")
        .def("profile", &tessellation_object::profile, py::arg("directions"), py::arg("slices") = 100,
             "(n, slices + 1): the volume of every cell below slices + 1 planes across it.");
    // The names are matched to the parameters of summarise() by position, so a new option has to
    // be put in the same place in both lists. The keywords differ from the C++ names in places,
    // such as face_area_min for area_min.
    m.def("summary", &summarise, py::arg("tessellations"), py::kw_only(), py::arg("timesteps") = py::none(),
          py::arg("bulk_layers") = 1, py::arg("volume_min") = py::none(), py::arg("mean") = py::none(),
          py::arg("along") = py::none(), py::arg("radial") = py::none(), py::arg("bins") = 20,
          py::arg("range") = py::none(), py::arg("histogram") = py::none(), py::arg("average") = false,
          py::arg("l") = py::none(), py::arg("face_area_min") = 0, py::arg("face_area_min_fraction") = 0,
          py::arg("edge_length_min") = 0,
          "The aggregates of feret summary over one Tessellation or a sequence of them (one a frame): "
          "{'frames': {...}, 'profile': {...}, 'histogram': {...}} of numpy arrays. See feret.pyi.");
    // Runs the Python source with the module's own dict as its globals, which makes plot_summary
    // an attribute of the module. This happens on import, but matplotlib is imported inside the
    // function, so the module loads without it and needs it only when a plot is drawn.
    py::exec(plot_source, m.attr("__dict__"));
}

}  // namespace feret::bindings
