// The Python module `feret`: frames of a dump as numpy arrays, and the feret
// command's measurements of numpy arrays. A front end only: it turns Python
// objects into the library's inputs, builds a Tessellation's packing once
// from a snapshot of its arrays, measures it with the GIL released and words
// the library's faults as ValueError. The box rule, the checks and the
// kernels are the library's, so the numbers are the command's, bit for bit.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/dump.hh"
#include "analysis/dump_writer.hh"
#include "analysis/error.hh"
#include "analysis/format.hh"
#include "analysis/measure.hh"
#include "analysis/result_file.hh"

namespace py = pybind11;

namespace {

using feret::argument_error;
using feret::check_failure;
using feret::measure_options;
using feret::measurements;
using feret::particle_view;
using feret::point;
using feret::row_error;

using real_array = py::array_t<double, py::array::c_style>;

using feret::shortest;

// Defines the Python module: reading dump frames, measuring the cells of a packing, writing frames
// back and turning quaternions into directions. Arguments are first converted and checked with the
// GIL held; long library work then runs on C++ data with the GIL released, and its exceptions are
// turned into Python errors once the GIL is back. Result vectors are handed to numpy without a
// copy through owned_array. A dump reader and a tessellation each keep state between calls and
// guard it against other threads, the reader by refusing a second caller and the tessellation by
// making it wait. A frame from the reader can be passed straight to write_dump, which checks its
// columns again.
std::string row_place(std::size_t row) { return "row " + std::to_string(row); }

// Raises `type` with `message`, whose bytes are UTF-8 where they come from
// the library and may be anything where they quote a file (a path, a
// value): bytes that are not UTF-8 show as \xNN escapes.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    // With backslashreplace a byte that is not UTF-8 cannot make the decoding fail, so the
    // intended error is not replaced by a UnicodeDecodeError. A null result is left for faults
    // such as lack of memory, whose own exception is then passed on.
    const py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(message.data(), static_cast<py::ssize_t>(message.size()), "backslashreplace"));
    if (!text) throw py::error_already_set();
    // The exception must be set before error_already_set is constructed, because that constructor
    // takes the pending Python error into the C++ exception.
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

// The Python name of an input.
const char* python_name(feret::input which) {
    // Two names differ from the library's: domain is the Python argument box, and clip_region is
    // clip. The messages have to use the word the caller typed.
    switch (which) {
    case feret::input::ids: return "ids";
    case feret::input::centres: return "centres";
    case feret::input::radii: return "radii";
    case feret::input::directions: return "directions";
    case feret::input::particles: return "particles";
    case feret::input::domain: return "box";
    case feret::input::clip_region: return "clip";
    case feret::input::slices: return "slices";
    case feret::input::threads: return "threads";
    }
    // Reached only for a value without a case above; it keeps the message readable instead of
    // running off the end of the function.
    return "arguments";
}

// Runs f, turning the library's faults into ValueError "ARGUMENT: row R: MESSAGE" or "ARGUMENT: MESSAGE".
template <class F>
auto translated(F&& f) -> decltype(f()) {
    // Handlers are tried in the order written, so a fault that fits more than one gets the wording
    // of the first. Exceptions of other types pass through untouched. The handlers call raise,
    // which needs the GIL, so a GIL release has to live inside f: unwinding out of f takes the GIL
    // back before a handler runs.
    try {
        return f();
    } catch (const row_error& e) {
        // The library is given row_place as a function, so the row is worded as Python counts it,
        // from 0: "centres: row 0: ...".
        raise(PyExc_ValueError, std::string(python_name(e.which())) + ": " + e.describe(row_place));
    } catch (const argument_error& e) {
        raise(PyExc_ValueError, std::string(python_name(e.which())) + ": " + e.message());
    } catch (const check_failure& e) {
        raise(PyExc_ValueError, e.what());
    }
}

// An integral Python number (anything operator.index takes) within [least, most].
long long whole_number(py::handle object, const char* name, const char* expected, long long least, long long most,
                       const char* range) {
    // operator.index semantics: Python ints, bools and numpy integers pass, 4.0 and "4" do not.
    // Callers that must refuse True and False have to do so before calling.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
    if (!index) {
        // The TypeError from PyNumber_Index must be cleared before repr runs and another exception
        // is set; the caller sees a ValueError naming the argument instead.
        PyErr_Clear();
        raise(PyExc_ValueError,
              std::string(name) + ": expected " + expected + ", got " + std::string(py::repr(object)));
    }
    int overflow = 0;
    // There are three outcomes. A real -1 comes back with no error pending, a failed conversion
    // gives -1 with one, and a number too big for long long gives -1 with overflow set and no
    // error. The last goes on to the range test, so that 2**70 is reported as out of range.
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || value < least || value > most)
        raise(PyExc_ValueError, std::string(name) + ": must be " + range + ", is " + std::string(py::str(index)));
    return value;
}

std::string shape_text(const py::array& a) {
    std::string text = "(";
    // The separator goes before each size but the first. One dimension gets Python's trailing
    // comma, "(3,)", and a scalar array with no dimensions comes out as "()".
    for (py::ssize_t k = 0; k < a.ndim(); ++k) text += (k ? ", " : "") + std::to_string(a.shape(k));
    return text + (a.ndim() == 1 ? ",)" : ")");
}

py::array as_array(py::handle object, const std::string& name) {
    // ensure gives a null array instead of throwing, so the failure can be worded here with the
    // argument's name and the Python type that was passed.
    py::array a = py::array::ensure(object);
    if (!a)
        throw py::value_error(name + ": expected an array of numbers, got " +
                              std::string(py::str(py::type::of(object).attr("__name__"))));
    return a;
}

// The numpy kinds read as numbers: floats, signed and unsigned integers. Bools ('b') are left out,
// so a mask passed as radii is an error; dump_text converts its bool columns itself before it
// calls real_values.
bool real_kind(char kind) { return kind == 'f' || kind == 'i' || kind == 'u'; }

// `object` as float64 in C order: the array itself when it is one, else a converted copy.
real_array real_values(py::handle object, const std::string& name) {
    const py::array a = as_array(object, name);
    // The kind is tested on the array as given, because forcecast below would convert other kinds
    // too and hide the mistake.
    if (!real_kind(a.dtype().kind()))
        throw py::value_error(name + ": expected real numbers, got an array of dtype " +
                              std::string(py::str(a.dtype())));
    // No copy is made when the input already is a C-ordered float64 array, so the result can share
    // the caller's memory. Whoever reads it after releasing the GIL must copy the values first, as
    // the tessellation does.
    real_array d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!d) throw py::error_already_set();
    // A view into a packed record array may be unaligned: read a copy instead.
    if (reinterpret_cast<std::uintptr_t>(d.data()) % alignof(double) != 0) d = real_array::ensure(d.attr("copy")());
    return d;
}

// Checks that `a` has `rows` rows of `width` values (width 0: a 1-dimensional array).
void check_shape(const py::array& a, const std::string& name, py::ssize_t rows, py::ssize_t width) {
    // Both the number of dimensions and each size must match. With 5 rows and width 0, (5,) passes
    // while (5, 1) and (1, 5) do not.
    const bool ok = width == 0 ? a.ndim() == 1 && a.shape(0) == rows
                               : a.ndim() == 2 && a.shape(0) == rows && a.shape(1) == width;
    if (ok) return;
    const std::string expected = width == 0 ? "(" + std::to_string(rows) + ",)"
                                            : "(" + std::to_string(rows) + ", " + std::to_string(width) + ")";
    throw py::value_error(name + ": expected shape " + expected + ", got " + shape_text(a));
}

// A 3 x 2 array of bounds (lo, hi per axis).
real_array bounds(py::handle object, const std::string& name) {
    // Only type and shape are checked here; whether lo lies below hi is not compared.
    real_array b = real_values(object, name);
    check_shape(b, name, 3, 2);
    return b;
}

// ---- Dump frames.

// A view of a vector's data as a numpy array that owns the vector.
py::array_t<double> owned_array(std::vector<double>&& values, std::vector<py::ssize_t> shape) {
    // Moving the vector to the heap keeps its buffer at the same address after the caller's
    // variable is gone. The vector must not be resized afterwards, as the array holds a bare
    // pointer into it.
    auto* owner = new std::vector<double>(std::move(values));
    // Passed as the array's base, the capsule makes numpy use the buffer instead of copying it,
    // and its destructor frees the vector when the last array or view on it goes away.
    py::capsule free_when_done(owner, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>(std::move(shape), owner->data(), free_when_done);
}

// Column names are bytes in the file: decoded as UTF-8, with any other byte
// kept as a lone surrogate (as os.fsdecode does), so that every name reads
// and a name taken from Frame.columns asks for the same column again.
py::str column_name(const std::string& name) {
    // For example, a lone byte 0xE9 becomes the surrogate U+DCE9, which column_bytes turns back
    // into 0xE9. The error handler must be the same in both functions, or a name would not survive
    // the round trip.
    const py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(name.data(), static_cast<py::ssize_t>(name.size()), "surrogateescape"));
    if (!text) throw py::error_already_set();
    return py::reinterpret_borrow<py::str>(text);
}

std::string column_bytes(py::handle name) {
    // Encoding fails for an object that is not a str, and for surrogates that stand for no byte.
    // Both are reported as a ValueError quoting the name, in place of Python's TypeError or
    // UnicodeEncodeError.
    const py::object bytes =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogateescape"));
    if (!bytes) {
        PyErr_Clear();
        raise(PyExc_ValueError, "columns: " + std::string(py::repr(name)) + " is not a column name a file can hold");
    }
    return bytes.cast<std::string>();
}

// One frame as Python sees it, filled by dump_iterator and read by write_dump. The attributes are
// read-only in Python, but the columns dict and its arrays can still be changed there, so
// dump_text does not rely on the lengths and values the reader put in.
struct frame_object {
    long long timestep = 0;
    py::array_t<double> box;
    py::tuple periodic;
    py::tuple box_flags;
    py::dict columns;
    long long first_atom_line = 0;
    long long atoms = 0;
};

// The iterator behind read_dump. It opens the files when constructed and then reads one frame for
// each call of next(). After the last frame or a fault reader_ is null, and further calls just
// raise StopIteration. A thread that calls next() while another is reading gets a ValueError
// instead of waiting.
class dump_iterator {
public:
    dump_iterator(const std::vector<std::string>& paths, py::object columns) {
        if (!columns.is_none()) {
            // A str is itself a sequence of one-letter strings, so "id" would otherwise ask for
            // the columns i and d.
            if (py::isinstance<py::str>(columns))
                throw py::value_error("columns: expected a sequence of column names, got one string");
            for (py::handle name : columns) {
                if (!py::isinstance<py::str>(name))
                    throw py::value_error("columns: expected column names, got " + std::string(py::repr(name)));
                // Names are kept as bytes, the form in which the file holds them, so the filter in
                // next() can compare them without touching Python.
                wanted_.push_back(column_bytes(name));
            }
        }
        try {
            // Constructing the series here means that a fault it reports while being set up is
            // raised by read_dump itself, as OSError. Faults met later, while a frame is read, are
            // ValueError.
            reader_ = std::make_unique<feret::dump_series>(paths);
        } catch (const feret::input_error& e) {
            raise(PyExc_OSError, e.what());
        }
    }

    frame_object next() {
        // Calls after the end, or after a fault, stop here and do not try to read on.
        if (!reader_) throw py::stop_iteration();
        // The GIL is released while the frame is read: another thread must not read meanwhile.
        if (busy_) throw py::value_error("read_dump: the reader is in use by another thread");
        // Sets the flag for the length of one read and clears it on each way out, including an
        // exception. Without the destructor, a failed read would leave the reader marked as in
        // use.
        struct in_use {
            bool& flag;
            explicit in_use(bool& f) : flag(f) { flag = true; }
            ~in_use() { flag = false; }
        };
        feret::dump_frame f;
        bool got = false;
        try {
            // This must be declared before the GIL release. Destructors run in reverse, so the GIL
            // is taken back before the flag is cleared; busy_ is then touched only with the GIL
            // held, and a plain bool is enough.
            const in_use reading(busy_);
            py::gil_scoped_release release;
            // With no names asked for, the frame is read without a filter; an empty sequence of
            // names therefore acts like None. The filter runs without the GIL and so looks only at
            // wanted_, which does not change after construction.
            got = wanted_.empty() ? reader_->next(f)
                                  : reader_->next(f, [this](const std::string& name) {
                                        for (const std::string& w : wanted_)
                                            if (w == name) return true;
                                        return false;
                                    });
        } catch (const feret::input_error& e) {
            // By now the GIL is held again, since leaving the try block ended its release.
            // Dropping the reader makes this fault final: the next call raises StopIteration.
            reader_.reset();
            raise(PyExc_ValueError, e.what());
        }
        if (!got) {
            reader_.reset();
            throw py::stop_iteration();
        }
        // Checked for each frame, as a later one may have other columns than the first. With
        // columns=["id", "vx"] and a frame without vx, the iteration ends with an error that names
        // vx.
        for (const std::string& w : wanted_)
            if (f.column(w) < 0) {
                reader_.reset();
                raise(PyExc_ValueError,
                      feret::input_error(f.pieces.front().file, f.first_atom_line - 1,
                                         "'ITEM: ATOMS' has no column '" + w + "'")
                          .what());
            }
        return to_python(std::move(f));
    }

private:
    // Takes the frame as an rvalue because the column vectors are moved out of it; each array then
    // owns the memory the reader filled, and no column is copied.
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
        // values runs parallel to kept, not to column_names. If kept is {0, 4}, values[1] holds
        // the column named column_names[4].
        for (std::size_t j = 0; j < f.kept.size(); ++j) {
            const py::str name = column_name(f.column_names[static_cast<std::size_t>(f.kept[j])]);
            // The test has to come before the move below: assigning again under the same key would
            // replace the first column with the later one.
            if (o.columns.contains(name)) continue;  // a repeated name: the first column, as the command reads it
            o.columns[name] = owned_array(std::move(f.values[j]), {static_cast<py::ssize_t>(f.atoms)});
        }
        return o;
    }

    // The bytes of the names asked for; empty means that all columns are kept.
    std::vector<std::string> wanted_;
    std::unique_ptr<feret::dump_series> reader_;  // null once the frames are done or a fault ended them
    bool busy_ = false;
};

// ---- Tessellation.

// The results of one pass over the cells.
struct measurements_object {
    // Each array has one entry per particle, in the order of the rows given to Tessellation. They
    // own their memory, so a result stays valid after its Tessellation is gone.
    py::array_t<double> lower, upper, volume;
    py::array_t<bool> boundary;
    py::object profile = py::none();  // (n, slices + 1), or None without slices
    py::object slices = py::none();
    int empty = 0;
    std::size_t rows = 0;
};

// Holds one packing, built in the constructor, and measures it as often as asked. Each public
// method turns its arguments into C++ values under the GIL, runs one pass through compute and
// wraps the vectors it needs as arrays. Box, clip region and thread count are fixed at
// construction; directions and slices are chosen for each call.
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
        // The centres decide the number of rows. n_ must be set before take_ids and rows() are
        // used, since they size and check the other arrays by it.
        n_ = static_cast<std::size_t>(c.shape(0));
        const auto rows = static_cast<py::ssize_t>(n_);
        // An explicit copy, because real_values may have returned the caller's own array. The
        // three coordinates of row r stand at 3r, 3r + 1 and 3r + 2.
        std::vector<double> centre_values(c.data(), c.data() + 3 * n_);
        std::vector<long long> id_values = take_ids(ids);
        const real_array r = real_values(radii, "radii");
        std::vector<double> radius_values;
        // A plain number such as radii=0.5 becomes an array with no dimensions, and its single
        // value is repeated n_ times.
        if (r.ndim() == 0) {  // one radius for every particle
            radius_values.assign(n_, *r.data());
        } else {
            check_shape(r, "radii", rows, 0);
            radius_values.assign(r.data(), r.data() + n_);
        }
        measure_options options;
        // Set for each tessellation, because measure() hands out the boundary flags and the
        // options cannot be changed once the packing is built.
        options.boundary = true;
        take_box(options, box_bounds, periodic);
        if (!clip.is_none()) {
            const real_array b = bounds(clip, "clip");
            options.clip = true;
            for (int a = 0; a < 3; ++a) {
                options.clip_region.lo[a] = b.at(a, 0);
                options.clip_region.hi[a] = b.at(a, 1);
            }
        }
        if (!threads.is_none()) {
            // True is an int in Python and would pass whole_number as 1 thread, so bools are
            // refused first.
            if (py::isinstance<py::bool_>(threads))
                throw py::value_error("threads: expected a positive integer or None, got " +
                                      std::string(py::repr(threads)));
            // The upper limit INT_MAX makes the cast to int lossless. With None the option keeps
            // its default.
            options.threads = static_cast<int>(whole_number(threads, "threads", "a positive integer or None", 1, INT_MAX,
                                                            "a positive number of threads or None"));
        }
        description_ = describe(options);
        // The view is made of bare pointers into the local vectors, so these must stay alive and
        // unchanged while the packing is being built.
        const particle_view view{n_, id_values.data(), centre_values.data(), radius_values.data()};
        // The release sits inside the lambda, so a fault in the build leaves it with the GIL held
        // again, as translated needs to raise the Python error.
        packing_ = translated([&] {
            py::gil_scoped_release release;
            return std::make_unique<feret::packing>(view, options);
        });
    }

    std::size_t size() const { return n_; }

    std::string repr() const {
        return "<feret.Tessellation of " + std::to_string(n_) + (n_ == 1 ? " particle" : " particles") + " in " +
               description_ + ">";
    }

    measurements_object measure(const py::object& directions, const py::object& slices) {
        // 0 stands for no profile inside the class only. A caller cannot pass it, as slice_count
        // starts at 1.
        const int s = slices.is_none() ? 0 : slice_count(slices);
        measurements m = compute(unit_directions(directions), s);
        measurements_object o;
        o.rows = n_;
        o.empty = m.empty;
        // The shape {rows()} makes a one-dimensional array, and moving the vector spares a copy of
        // each result.
        o.lower = owned_array(std::move(m.lower), {rows()});
        o.upper = owned_array(std::move(m.upper), {rows()});
        o.volume = owned_array(std::move(m.volume), {rows()});
        o.boundary = py::array_t<bool>(rows());
        // The flags are copied one by one, since owned_array takes over vectors of double only.
        std::copy(m.boundary.begin(), m.boundary.end(), o.boundary.mutable_data());
        if (s > 0) {
            // s slices have s + 1 planes counting both ends, so slices=100 gives 101 values per
            // row, stored row after row. Without slices both attributes stay None.
            o.profile = owned_array(std::move(m.profile), {rows(), static_cast<py::ssize_t>(s) + 1});
            o.slices = py::int_(s);
        }
        return o;
    }

    py::tuple extents(const py::object& directions) {
        // The pass computes volumes as well; they are dropped here. A caller who wants both does
        // better with one call of measure().
        measurements m = compute(unit_directions(directions), 0);
        return py::make_tuple(owned_array(std::move(m.lower), {rows()}), owned_array(std::move(m.upper), {rows()}));
    }

    py::array_t<double> volumes() {
        // A cell's volume does not depend on the direction it is measured along, so each particle
        // gets the same arbitrary unit vector, which needs no normalising.
        measurements m = compute(std::vector<point>(n_, point{0, 0, 1}), 0);
        return owned_array(std::move(m.volume), {rows()});
    }

    py::array_t<double> profile(const py::object& directions, const py::object& slices) {
        // Unlike measure(), this method does not accept None for slices: whole_number refuses it.
        // The default of 100 comes from the Python signature.
        const int s = slice_count(slices);
        measurements m = compute(unit_directions(directions), s);
        return owned_array(std::move(m.profile), {rows(), static_cast<py::ssize_t>(s) + 1});
    }

private:
    py::ssize_t rows() const { return static_cast<py::ssize_t>(n_); }

    // "[x0, x1] x [y0, y1] x [z0, z1], periodic on x y, walls on z[, clipped to ...]", the bounds as given.
    static std::string describe(const measure_options& options) {
        // Writes one region as "[0, 1] x [0, 1] x [0, 2]"; shared by the box and the clip region.
        const auto region = [](const double* lo, const double* hi) {
            std::string text;
            for (int a = 0; a < 3; ++a)
                text += std::string(a ? " x " : "") + "[" + shortest(lo[a]) + ", " + shortest(hi[a]) + "]";
            return text;
        };
        std::string periodic, walls;
        for (int a = 0; a < 3; ++a) {
            // Each axis goes into exactly one of the two lists, so a box with no periodic axis
            // yields only the walls part, and one periodic on all three only the other.
            std::string& list = options.domain.periodic[a] ? periodic : walls;
            list += std::string(list.empty() ? "" : " ") + "xyz"[a];
        }
        std::string text = region(options.domain.lo, options.domain.hi);
        if (!periodic.empty()) text += ", periodic on " + periodic;
        if (!walls.empty()) text += ", walls on " + walls;
        if (options.clip) text += ", clipped to " + region(options.clip_region.lo, options.clip_region.hi);
        return text;
    }

    static int slice_count(py::handle slices) {
        // Without this test slices=True would count as 1 slice.
        if (py::isinstance<py::bool_>(slices))
            throw py::value_error("slices: expected an integer, got " + std::string(py::repr(slices)));
        // The limit also keeps the value well inside int, so that neither the cast nor the s + 1
        // of the profile's shape can overflow.
        return static_cast<int>(whole_number(slices, "slices", "an integer", 1, 1000000, "1 to 1000000"));
    }

    // IDs as long long: integers, or whole floats (a dump's id column); None numbers the rows 1 .. n.
    std::vector<long long> take_ids(py::handle object) const {
        std::vector<long long> ids(n_);
        if (object.is_none()) {
            // Rows count from 0 but these IDs from 1: three particles get 1, 2, 3.
            for (std::size_t r = 0; r < n_; ++r) ids[r] = static_cast<long long>(r) + 1;
            return ids;
        }
        const py::array a = as_array(object, "ids");
        // Tested ahead of check_shape so that a table of IDs is told about its dimensions and not
        // about its length.
        if (a.ndim() != 1) throw py::value_error("ids: expected a 1-dimensional array, got shape " + shape_text(a));
        check_shape(a, "ids", rows(), 0);
        const char kind = a.dtype().kind();
        // Signed integers and unsigned ones below 8 bytes fit in long long without loss; the
        // largest uint32, 4294967295, is far inside. Only 8-byte unsigned values need the test in
        // the next branch.
        if (kind == 'i' || (kind == 'u' && a.dtype().itemsize() < 8)) {
            const auto v = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(a);
            if (!v) throw py::error_already_set();
            std::copy(v.data(), v.data() + n_, ids.begin());
        } else if (kind == 'u') {
            const auto u = py::array_t<unsigned long long, py::array::c_style | py::array::forcecast>::ensure(a);
            if (!u) throw py::error_already_set();
            for (std::size_t r = 0; r < n_; ++r) {
                // Compared while still unsigned. 9223372036854775808, one more than LLONG_MAX,
                // would otherwise turn negative in the cast.
                if (u.data()[r] > static_cast<unsigned long long>(LLONG_MAX))
                    throw py::value_error("ids: row " + std::to_string(r) + ": ID " + std::to_string(u.data()[r]) +
                                          " is not a positive integer within the range of int");
                ids[r] = static_cast<long long>(u.data()[r]);
            }
        } else if (kind == 'f') {
            const real_array f = real_values(a, "ids");
            for (std::size_t r = 0; r < n_; ++r) {
                const double v = f.data()[r];
                // Written as a negated condition so that NaN, which fails each comparison, is
                // refused. Infinity equals its own floor but fails the second test, and 2.5 fails
                // the first. The limit 9e18 lies below 2^63, about 9.22e18, so the cast that
                // follows is defined.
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

    // The box as the command takes a dump's: on an axis that is not
    // periodic, the upper bound belongs to the box.
    static void take_box(measure_options& options, py::handle object, py::handle periodic) {
        const real_array b = bounds(object, "box");
        bool wraps[3];
        // Read in full before the options are filled, so the loop below works on three checked
        // flags.
        take_periodic(periodic, wraps);
        for (int a = 0; a < 3; ++a) {
            options.domain.lo[a] = b.at(a, 0);
            options.domain.hi[a] = b.at(a, 1);
            options.domain.periodic[a] = wraps[a];
            // With periodic=(False, False, True) the upper bound counts as inside on x and y but
            // not on z, where it is the same place as the lower bound.
            options.upper_inclusive[a] = !wraps[a];
        }
    }

    // Three flags: bools (Python's or numpy's), or the integers 0 and 1.
    static void take_periodic(py::handle periodic, bool* flags) {
        // Throws on each call and so does not return; the code after a refuse() relies on that.
        // The message shows the whole argument, not just the flag that failed.
        const auto refuse = [&] {
            throw py::value_error("periodic: expected 3 bools (x, y, z), got " + std::string(py::repr(periodic)));
        };
        // Strings and bytes are sequences too, and b"\x00\x01\x00" has three items that read as 0,
        // 1, 0, so they are turned away by type. Sets and generators fail the sequence test.
        if (PyUnicode_Check(periodic.ptr()) || PyBytes_Check(periodic.ptr()) || PyByteArray_Check(periodic.ptr()) ||
            !PySequence_Check(periodic.ptr()))
            refuse();
        const py::sequence p = py::reinterpret_borrow<py::sequence>(periodic);
        if (py::len(p) != 3) refuse();
        // numpy's bool_ is not a subclass of Python's bool, so flags taken from a numpy array need
        // a type test of their own.
        const py::object numpy_bool = py::module_::import("numpy").attr("bool_");
        for (std::size_t a = 0; a < 3; ++a) {
            const py::object flag = p[a];
            if (py::isinstance<py::bool_>(flag) || py::isinstance(flag, numpy_bool)) {
                flags[a] = PyObject_IsTrue(flag.ptr()) == 1;
                continue;
            }
            // Whatever is not a bool must be an integer in the strict sense: 1 passes, 1.0 and "1"
            // do not.
            py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(flag.ptr()));
            if (!index) {
                PyErr_Clear();
                refuse();
            }
            const long long v = PyLong_AsLongLong(index.ptr());
            // An integer too large for long long leaves -1 and a pending error. Once the error is
            // cleared, the -1 is refused by the next line, since it is neither 0 nor 1.
            if (v == -1 && PyErr_Occurred()) PyErr_Clear();
            if (v != 0 && v != 1) refuse();
            flags[a] = v == 1;
        }
    }

    // `directions` as unit vectors, read with the GIL held (a snapshot of the
    // caller's array). One vector, shape (3,), stands for every row: it is
    // copied to each row first, so every row is normalised exactly as the
    // (n, 3) array of it would be.
    std::vector<point> unit_directions(py::handle directions) const {
        const real_array d = real_values(directions, "directions");
        if (d.ndim() == 1 && d.shape(0) == 3) {
            // For two particles, (0, 0, 2) becomes 0, 0, 2, 0, 0, 2. With no particles the vector
            // is empty, and one vector is still accepted.
            std::vector<double> each(3 * n_);
            for (std::size_t r = 0; r < n_; ++r) std::copy(d.data(), d.data() + 3, each.begin() + 3 * r);
            return translated([&] { return feret::unit_directions(each.data(), n_); });
        }
        if (!(d.ndim() == 2 && d.shape(0) == rows() && d.shape(1) == 3))
            throw py::value_error("directions: expected shape (" + std::to_string(n_) + ", 3) or (3,), got " +
                                  shape_text(d));
        // Runs with the GIL held on purpose: d may be the caller's own array, which another thread
        // could change if the GIL were released. The returned points are a separate copy, which
        // compute can use without it.
        return translated([&] { return feret::unit_directions(d.data(), n_); });
    }

    // One pass of the held packing with the GIL released. Passes on one
    // packing take turns; the lock is taken and let go without the GIL, so a
    // thread waiting for it holds nothing another thread needs.
    measurements compute(const std::vector<point>& units, int slices) {
        return translated([&] {
            // The GIL goes first and the lock second. The other way round, a waiting thread would
            // hold the GIL while the measuring thread, done with its pass, needed the GIL to go
            // on, and both would be stuck.
            py::gil_scoped_release release;
            const std::lock_guard<std::mutex> one_at_a_time(busy_);
            // The result is complete before the lock is let go; then the GIL is taken back.
            // Callers thus wrap their own measurements while another thread may already be in its
            // pass.
            return packing_->measure(units, slices);
        });
    }

    // Number of particles. Set once from the centres and not changed after; array shapes and
    // checks are derived from it.
    std::size_t n_ = 0;
    std::string description_;  // the box, its periodic axes and the clip region, for repr()
    std::unique_ptr<feret::packing> packing_;
    // Guards packing_->measure. As a mutex can be neither copied nor moved, the object has to be
    // built in place, which is why the Python constructors return it in a unique_ptr.
    std::mutex busy_;
};

// ---- write_dump.

// The path's bytes as the system takes them (os.fsencode), which hold no NUL.
std::string file_path(const py::object& path) {
    // os.fsencode takes str, bytes and path objects and raises Python's own TypeError for anything
    // else, which passes through unchanged.
    const std::string p = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
    if (p.find('\0') != std::string::npos)
        raise(PyExc_ValueError, "path: embedded null byte in " + std::string(py::repr(path)));
    return p;
}

bool ends_with(const std::string& text, const char* end) {
    const std::size_t n = std::strlen(end);
    // The length is compared first because the subtraction is unsigned: for the text "a" and the
    // ending ".gz", 1 - 3 would wrap to a huge position and compare would throw. Case matters, so
    // "x.GZ" does not match.
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// One frame's text: the frame's columns as read, then the named per-row
// columns, rows in ascending ID order (file order without an id column).
std::string dump_text(const frame_object& frame, const py::kwargs& extra) {
    feret::dump_header header;
    header.timestep = frame.timestep;
    const real_array box = bounds(frame.box, "frame.box");
    for (int a = 0; a < 3; ++a) {
        header.box[a][0] = box.at(a, 0);
        header.box[a][1] = box.at(a, 1);
        header.box_flags[a] = py::cast<std::string>(frame.box_flags[static_cast<std::size_t>(a)]);
    }
    // The row count comes from the frame, not from its arrays. Each column is checked against it
    // before add reads any values.
    const auto rows = static_cast<py::ssize_t>(frame.atoms);
    // Keeps converted arrays alive until the text is made. When the vector grows, the array
    // handles move but their data stay where they are, so pointers already stored in columns
    // remain valid.
    std::vector<real_array> held;  // the arrays the columns point into
    std::vector<feret::dump_column> columns;
    // Registers one column after checking it. The value for row r is at r * stride + offset: in a
    // table with 3 columns, row 2 of column 1 is element 2 * 3 + 1 = 7. A plain column has offset
    // 0 and stride 1.
    const auto add = [&](const std::string& name, const real_array& a, std::size_t offset, std::size_t stride) {
        // Compares with all columns added so far, so it catches a clash with the frame's columns
        // as well as between two tables or a table and a plain column, such as profile next to a
        // column p0.
        for (const feret::dump_column& c : columns)
            if (c.name == name) throw py::value_error(name + ": the frame has a column of that name already");
        for (py::ssize_t r = 0; r < rows; ++r)
            if (!std::isfinite(a.data()[static_cast<std::size_t>(r) * stride + offset]))
                throw py::value_error(name + ": " + row_place(static_cast<std::size_t>(r)) +
                                      ": not a finite number, which a dump cannot hold");
        // The stored pointer already includes the offset, so from here on row r of the column is
        // values[r * stride].
        columns.push_back({name, a.data() + offset, nullptr, stride});
    };
    // A dict keeps its insertion order, so the frame's columns come out in the order in which they
    // were read.
    for (const auto& item : frame.columns) {
        const std::string name = column_bytes(item.first);
        held.push_back(real_values(item.second, "frame.columns['" + name + "']"));
        check_shape(held.back(), name, rows, 0);
        add(name, held.back(), 0, 1);
    }
    for (const auto& item : extra) {
        const std::string name = column_bytes(item.first);
        // A dump's header separates column names by white space, so "my col" would read back as
        // two columns and shift the ones after it.
        if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
            throw py::value_error("columns: " + std::string(py::repr(item.first)) + " is not a column name a dump can hold");
        py::array a = as_array(item.second, name);
        // real_values refuses bools, so they become 0 and 1 first. This lets the boundary flags of
        // a measurement be written as a column.
        if (a.dtype().kind() == 'b') a = a.attr("astype")("float64");
        held.push_back(real_values(a, name));
        const real_array& v = held.back();
        // Two dimensions with the right number of rows make a table. Everything else goes to
        // check_shape, so a table with a wrong row count is told that (rows,) was expected.
        if (v.ndim() == 2 && v.shape(0) == rows) {
            // A table of columns: profile gives p0 ... pS, as the command names them; others name0, name1, ...
            const std::string stem = name == "profile" ? "p" : name;
            // The columns point into the one array, each with its own offset and the table's width
            // as stride. A profile with 100 slices gives p0 to p100; a table of width 0 adds
            // nothing.
            for (py::ssize_t k = 0; k < v.shape(1); ++k)
                add(stem + std::to_string(k), v, static_cast<std::size_t>(k), static_cast<std::size_t>(v.shape(1)));
        } else {
            check_shape(v, name, rows, 0);
            add(name, v, 0, 1);
        }
    }
    std::vector<std::size_t> order(static_cast<std::size_t>(rows));
    for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
    for (const feret::dump_column& c : columns)
        if (c.name == "id") {
            // Indexing without the stride is right here: a column named exactly "id" is a plain
            // one with stride 1, since names made from a table end in a digit. add has refused
            // NaN, which would break the ordering the sort needs, and the stable sort keeps rows
            // with equal IDs in file order.
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return c.values[a] < c.values[b]; });
            break;
        }
    std::string text;
    feret::append_dump_frame(text, header, columns, order);
    return text;
}

void write_dump(const py::object& path, const frame_object& frame, bool append, const py::kwargs& columns) {
    const std::string p = file_path(path);
    // The text is made in full before any file is opened, so a bad column leaves the disk
    // untouched. This part reads Python objects and needs the GIL.
    std::string text = dump_text(frame, columns);
    // A .gz file is one gzip member per frame: readers take the members in turn.
    if (ends_with(p, ".gz")) text = feret::gzip_member(text);
    std::string error;
    {
        // From here to the end of the block only C++ strings are used. Failures are collected in
        // error and raised after the block, because raising needs the GIL.
        py::gil_scoped_release release;
        if (append) {
            // O_APPEND puts each write at the current end of the file, and O_CREAT makes a missing
            // file, so the first frame can be appended too. O_CLOEXEC keeps the descriptor out of
            // programs started meanwhile by other threads.
            const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) {
                error = std::strerror(errno);
            } else {
                // write may take fewer bytes than offered, so the loop goes on from done until the
                // text is out. An interrupted call (EINTR) is tried again; any other error ends
                // the loop. Bytes written before such an error stay in the file.
                for (std::size_t done = 0; done < text.size() && error.empty();) {
                    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                    if (n >= 0) done += static_cast<std::size_t>(n);
                    else if (errno != EINTR) error = std::strerror(errno);
                }
                // Some file systems report a failed write only at close, so its result counts. An
                // earlier error is kept, as it is nearer to the cause.
                if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
            }
            if (!error.empty()) error = "cannot write " + p + ": " + error;
        } else {
            // Staged beside the file and renamed onto it: a failure leaves the earlier file as it was.
            feret::output_file out(p, {});
            // If the staged file could not be set up, nothing is written. The error is read again
            // after commit, so faults from writing and renaming are reported by the same line.
            if (out.error().empty()) {
                out.write(text);
                out.commit();
            }
            error = out.error();
        }
    }
    if (!error.empty()) raise(PyExc_OSError, error);
}

// Turns the body axis into an index: "x", "y", "z" become 0, 1, 2, and the integers 0 to 2 stand
// for themselves. Anything else ends at the ValueError at the bottom, including -1 and "X".
int body_axis_index(py::handle axis) {
    if (py::isinstance<py::str>(axis)) {
        const std::string s = py::cast<std::string>(axis);
        // The three letters are consecutive in ASCII, so 'z' - 'x' gives 2.
        if (s == "x" || s == "y" || s == "z") return s[0] - 'x';
    } else if (py::isinstance<py::int_>(axis) && !py::isinstance<py::bool_>(axis)) {
        const long long k = py::cast<long long>(axis);
        if (k >= 0 && k <= 2) return static_cast<int>(k);
    }
    throw py::value_error("body_axis: expected 'x', 'y', 'z' or 0, 1, 2, got " + std::string(py::repr(axis)));
}

// Works through the rows with the GIL held, since the converted array may be the caller's own
// memory. The axis is checked first, so a wrong body_axis is reported even when q is wrong too. An
// empty (0, 4) array gives an empty (0, 3) result.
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
            // Row r fills elements 4r to 4r + 3, passed in the order in which the columns stand, w
            // first. A domain_error carries no row, so the handler adds it; one bad quaternion
            // fails the whole call.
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

// Registers types and functions with Python. Frame, DumpReader and Measurements get no
// constructor, so Python code obtains them only from read_dump, from the iteration and from
// measure().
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
            // Listing a dict gives its keys, so the text shows the column names and not the data.
            return "<feret.Frame timestep=" + std::to_string(f.timestep) + " atoms=" + std::to_string(f.atoms) +
                   " columns=" + std::string(py::str(py::list(f.columns))) + ">";
        });

    // The reader is its own iterator: __iter__ gives back the same object, so a second loop goes
    // on where the first one stopped and does not start over.
    py::class_<dump_iterator>(m, "DumpReader", "The frames of a dump, read one at a time (see read_dump).")
        .def("__iter__", [](dump_iterator& it) -> dump_iterator& { return it; })
        .def("__next__", &dump_iterator::next);

    m.def(
        "read_dump",
        [](py::object path, py::object columns) {
            // One path (str, bytes or os.PathLike) or a sequence of them. Each
            // path's bytes as the system takes them (os.fsencode), which hold
            // no NUL: the file opened is the one named, or none.
            const py::object os = py::module_::import("os");
            // Tested before any iteration, because a str and a bytes object can be iterated too
            // and would fall apart into single characters or numbers.
            const bool one = py::isinstance<py::str>(path) || py::isinstance<py::bytes>(path) ||
                             py::isinstance(path, os.attr("PathLike"));
            std::vector<std::string> paths;
            const auto add = [&](const py::handle& given) {
                const std::string p = os.attr("fsencode")(given).cast<std::string>();
                if (p.find('\0') != std::string::npos)
                    raise(PyExc_ValueError, "path: embedded null byte in " + std::string(py::repr(given)));
                paths.push_back(p);
            };
            if (one) {
                add(path);
            } else {
                // The paths keep the order given. An empty sequence is refused here, before a
                // reader without files is built.
                for (py::handle given : path) add(given);
                if (paths.empty()) raise(PyExc_ValueError, "path: expected a path or a sequence of paths, got none");
            }
            return dump_iterator(paths, std::move(columns));
        },
        py::arg("path"), py::arg("columns") = py::none(),
        "The frames of a LAMMPS/LIGGGHTS 'dump custom' text file (plain or .gz), read lazily. See feret.pyi.");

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
            // The width is worked out from slices: with slices=100 the text shows 101 columns.
            if (!o.profile.is_none())
                text += ", profile (" + n + ", " + std::to_string(o.slices.cast<int>() + 1) + ")";
            return text + ">";
        });

    // One tuple serves as the default for both constructors; a tuple cannot be changed, so sharing
    // it does no harm.
    const auto no_periodic_axis = py::make_tuple(false, false, false);
    // Two constructors cover calls with and without IDs. pybind11 tries them in the order written:
    // three positional arguments fit the first, while two leave its radii missing and fall to the
    // second, where ids can be given only by keyword and defaults to None.
    py::class_<tessellation_object>(m, "Tessellation",
                                    "Particles in a box whose radical Voronoi cells are measured. See feret.pyi.")
        .def(py::init([](const py::object& ids, const py::object& centres, const py::object& radii,
                         const py::object& box, const py::object& periodic, const py::object& clip,
                         const py::object& threads) {
                 // Both constructors end in the same C++ one, which takes ids first; only the
                 // order of the Python arguments differs.
                 return std::make_unique<tessellation_object>(ids, centres, radii, box, periodic, clip, threads);
             }),
             py::arg("ids"), py::arg("centres"), py::arg("radii"), py::kw_only(), py::arg("box"),
             py::arg("periodic") = no_periodic_axis, py::arg("clip") = py::none(), py::arg("threads") = py::none())
        .def(py::init([](const py::object& centres, const py::object& radii, const py::object& box,
                         const py::object& periodic, const py::object& clip, const py::object& threads,
                         const py::object& ids) {
                 return std::make_unique<tessellation_object>(ids, centres, radii, box, periodic, clip, threads);
             }),
             py::arg("centres"), py::arg("radii"), py::kw_only(), py::arg("box"),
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
        .def("profile", &tessellation_object::profile, py::arg("directions"), py::arg("slices") = 100,
             "(n, slices + 1): the volume of every cell below slices + 1 planes across it.");

    // Keyword arguments other than the declared ones are collected as columns, so path, frame and
    // append cannot serve as column names here.
    m.def("write_dump", &write_dump, py::arg("path"), py::arg("frame"), py::kw_only(), py::arg("append") = false,
          "Writes one frame (as read_dump yields it) with named per-row columns as a LAMMPS 'dump custom' frame "
          "(gzip for a name ending in .gz); append=True adds it after the frames already there. See feret.pyi.");
    m.def("directions_from_quaternions", &directions_from_quaternions, py::arg("q"), py::arg("body_axis"),
          "(n, 3): the body axis of every particle turned by its quaternion (w, i, j, k), as feret --quaternion.");
}
