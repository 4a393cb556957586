// read_dump, read_frames and feret.DumpReader: the frames of a dump or of
// any other format the command reads (formats.hh), read one at a time with
// the GIL released, each handed out as a feret.Frame of numpy columns.

#include "bindings.hh"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "feret/dump.hh"
#include "feret/formats.hh"

namespace feret::bindings {
namespace {

class dump_iterator {
public:
    dump_iterator(const std::vector<std::string>& paths, const py::object& columns) {
        if (!columns.is_none()) {
            if (py::isinstance<py::str>(columns))
                throw py::value_error("columns: expected a sequence of column names, got one string");
            for (py::handle name : columns) {
                if (!py::isinstance<py::str>(name))
                    throw py::value_error("columns: expected column names, got " + std::string(py::repr(name)));
                wanted_.push_back(column_bytes(name));
            }
        }
        try {
            reader_ = std::make_unique<frame_series>(paths);
        } catch (const input_error& e) {
            raise(PyExc_OSError, e.what());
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
        dump_frame f;
        bool got = false;
        try {
            const in_use reading(busy_);
            py::gil_scoped_release release;
            // Every column may hold nan and inf (as the dump writer writes
            // them into results): they read as float nan and inf.
            const auto any_number = [](const std::string&) { return false; };
            got = wanted_.empty() ? reader_->next(f, {}, any_number)
                                  : reader_->next(f, [this](const std::string& name) { return wanted(name); }, any_number);
        } catch (const input_error& e) {
            reader_.reset();
            raise(PyExc_ValueError, e.what());
        }
        if (!got) {
            reader_.reset();
            throw py::stop_iteration();
        }
        check_wanted(f);
        return to_python(std::move(f));
    }

private:
    bool wanted(const std::string& name) const {
        return std::find(wanted_.begin(), wanted_.end(), name) != wanted_.end();
    }

    // Every column asked for is in the frame, and no name of frame.columns
    // stands for two of them; else the frames end here.
    void check_wanted(const dump_frame& f) {
        const auto fail = [&](const std::string& message) {
            reader_.reset();
            raise(PyExc_ValueError, input_error(f.pieces.front().file, f.first_atom_line - 1, message).what());
        };
        for (const std::string& w : wanted_)
            if (f.column(w) < 0) fail("'" + rows_item(f) + "' has no column '" + w + "'" + columns_list(f));
        for (int c : f.kept) {
            const std::string repeated = repeated_column(f, f.column_names[static_cast<std::size_t>(c)]);
            if (!repeated.empty())
                fail(repeated + (wanted_.empty() ? ": read_dump(..., columns=[...]) reads the others" : ""));
        }
    }

    static frame_object to_python(dump_frame&& f) {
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
        o.local = f.local;
        for (std::size_t j = 0; j < f.kept.size(); ++j) {
            const py::str name = column_name(f.column_names[static_cast<std::size_t>(f.kept[j])]);
            o.columns[name] = owned_array(std::move(f.values[j]), {static_cast<py::ssize_t>(f.atoms)});
        }
        return o;
    }

    std::vector<std::string> wanted_;
    std::unique_ptr<frame_series> reader_;  // null once the frames are done or a fault ended them
    bool busy_ = false;
};

// One path (str, bytes or os.PathLike) or a sequence of them, each opened
// by its bytes as the system takes them: the file opened is the one named, or none.
dump_iterator read_dump(const py::object& path, const py::object& columns) {
    const py::object path_like = py::module_::import("os").attr("PathLike");
    std::vector<std::string> paths;
    if (py::isinstance<py::str>(path) || py::isinstance<py::bytes>(path) || py::isinstance(path, path_like)) {
        paths.push_back(file_path(path));
    } else {
        for (py::handle given : path) paths.push_back(file_path(given));
        if (paths.empty()) raise(PyExc_ValueError, "path: expected a path or a sequence of paths, got none");
    }
    return dump_iterator(paths, columns);
}

}  // namespace

void register_dump_reader(py::module_& m) {
    py::class_<dump_iterator>(m, "DumpReader", "The frames of a dump, read one at a time (see read_dump).")
        .def("__iter__", [](dump_iterator& it) -> dump_iterator& { return it; })
        .def("__next__", &dump_iterator::next);

    m.def("read_dump", &read_dump, py::arg("path"), py::arg("columns") = py::none(),
          "The frames of a LAMMPS/LIGGGHTS 'dump custom' text file (plain, .gz or .zst), or of any format "
          "read_frames reads, read lazily. See feret.pyi.");
    m.def("read_frames", &read_dump, py::arg("path"), py::arg("columns") = py::none(),
          "The frames of a dump, a LAMMPS data file, extended XYZ, GSD or legacy VTK file, each the Frame a dump "
          "with the same numbers gives, read lazily. See feret.pyi.");
}

}  // namespace feret::bindings
