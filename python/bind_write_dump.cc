// write_dump: one frame, as read_dump yields it, with the caller's per-row
// columns added, written as a 'dump custom' frame; write_vtk and
// write_lammps: the same frame as VTK PolyData and as a LAMMPS data file.

#include "bindings.hh"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "feret/data_writer.hh"
#include "feret/dump_writer.hh"
#include "feret/hdf5_table.hh"
#include "feret/result_file.hh"
#include "feret/vtk_writer.hh"

namespace feret::bindings {
namespace {

bool ends_with(const std::string& text, const char* end) {
    const std::size_t n = std::strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

bool dump_can_name(const std::string& name) {
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    });
}

// The columns of the frame being written, each a view into an array held
// here and checked as it is added: a new name, a finite number in every row.
class frame_columns {
public:
    explicit frame_columns(py::ssize_t rows) : rows_(rows) {}

    // One of the frame's own columns, as read.
    void add_read(py::handle name, py::handle values) {
        const std::string n = column_bytes(name);
        held_.push_back(real_values(values, "frame.columns['" + n + "']"));
        check_shape(held_.back(), n, rows_, 0);
        add(n, held_.back(), 0, 1);
    }

    // One of write_dump's keyword columns: (rows,) numbers or bools, or a
    // table of them, (rows, k), written as k columns.
    void add_named(py::handle name, py::handle values) {
        const std::string n = column_bytes(name);
        if (!dump_can_name(n))
            throw py::value_error("columns: " + std::string(py::repr(name)) + " is not a column name a dump can hold");
        py::array a = as_array(values, n);
        if (a.dtype().kind() == 'b') a = a.attr("astype")("float64");
        held_.push_back(real_values(a, n));
        const real_array& v = held_.back();
        if (v.ndim() == 2 && v.shape(0) == rows_) {
            // A table of columns: profile gives p0 ... pS, as the command names them; others name0, name1, ...
            const std::string stem = n == "profile" ? "p" : n;
            for (py::ssize_t k = 0; k < v.shape(1); ++k)
                add(stem + std::to_string(k), v, static_cast<std::size_t>(k), static_cast<std::size_t>(v.shape(1)));
        } else {
            check_shape(v, n, rows_, 0);
            add(n, v, 0, 1);
        }
    }

    const std::vector<dump_column>& columns() const { return columns_; }

    // The rows in ascending ID order, file order without an id column.
    std::vector<std::size_t> order() const {
        std::vector<std::size_t> order(static_cast<std::size_t>(rows_));
        for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
        for (const dump_column& c : columns_)
            if (c.name == "id") {
                std::stable_sort(order.begin(), order.end(),
                                 [&](std::size_t a, std::size_t b) { return c.values[a] < c.values[b]; });
                break;
            }
        return order;
    }

private:
    void add(const std::string& name, const real_array& a, std::size_t offset, std::size_t stride) {
        for (const dump_column& c : columns_)
            if (c.name == name) throw py::value_error(name + ": the frame has a column of that name already");
        for (py::ssize_t r = 0; r < rows_; ++r)
            if (!std::isfinite(a.data()[static_cast<std::size_t>(r) * stride + offset]))
                throw py::value_error(name + ": " + row_place(static_cast<std::size_t>(r)) +
                                      ": not a finite number, which a dump cannot hold");
        columns_.push_back({name, a.data() + offset, nullptr, stride});
    }

    py::ssize_t rows_;
    std::vector<real_array> held_;  // the arrays the columns point into
    std::vector<dump_column> columns_;
};

dump_header header_of(const frame_object& frame) {
    dump_header header;
    header.timestep = frame.timestep;
    const real_array box = bounds(frame.box, "frame.box");
    // A tilted frame: its header as the dump wrote it, the bounding box and the tilts.
    header.tilted = frame.tilted;
    const auto tilt = frame.tilt.unchecked<1>();
    for (int a = 0; a < 3; ++a) {
        header.box[a][0] = frame.tilted ? frame.written[a][0] : box.at(a, 0);
        header.box[a][1] = frame.tilted ? frame.written[a][1] : box.at(a, 1);
        if (frame.tilted) header.tilt[a] = tilt(a);
        header.box_flags[a] = py::cast<std::string>(frame.box_flags[static_cast<std::size_t>(a)]);
    }
    return header;
}

// One frame's text: the frame's columns as read, then the named per-row
// columns, rows in ascending ID order (file order without an id column).
std::string dump_text(const frame_object& frame, const py::kwargs& extra) {
    const dump_header header = header_of(frame);
    frame_columns columns(static_cast<py::ssize_t>(frame.atoms));
    for (const auto& item : frame.columns) columns.add_read(item.first, item.second);
    for (const auto& item : extra) columns.add_named(item.first, item.second);
    std::string text;
    if (!frame.local) {
        append_dump_frame(text, header, columns.columns(), columns.order());
        return text;
    }
    // A dump local's entries keep their order (several rows share an ID).
    std::vector<std::string> names;
    for (const dump_column& c : columns.columns()) names.push_back(c.name);
    append_local_header(text, header, frame.atoms, names);
    for (std::size_t r = 0; r < static_cast<std::size_t>(frame.atoms); ++r) {
        append_dump_values(text, columns.columns(), r);
        text += '\n';
    }
    return text;
}

// Adds `text` at the end of the file at `path` (made if missing): "" or why not.
std::string append_to(const std::string& path, const std::string& text) {
    std::string error;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = std::strerror(errno);
    } else {
        for (std::size_t done = 0; done < text.size() && error.empty();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n >= 0) done += static_cast<std::size_t>(n);
            else if (errno != EINTR) error = std::strerror(errno);
        }
        if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
    }
    return error.empty() ? error : "cannot write " + path + ": " + error;
}

// Puts `text` in place of the file at `path`: "" or why not. Staged beside
// the file and renamed onto it, so that a failure leaves the earlier file as it was.
std::string replace(const std::string& path, const std::string& text) {
    output_file out(path, {});
    if (out.error().empty()) {
        out.write(text);
        out.commit();
    }
    return out.error();
}

void write_dump(const py::object& path, const frame_object& frame, bool append, const py::kwargs& columns) {
    const std::string p = file_path(path);
    std::string text = dump_text(frame, columns);
    // A .gz file is one gzip member per frame: readers take the members in turn.
    if (ends_with(p, ".gz")) text = gzip_member(text);
    std::string error;
    {
        py::gil_scoped_release release;
        error = append ? append_to(p, text) : replace(p, text);
    }
    if (!error.empty()) raise(PyExc_OSError, error);
}

// A frame column by name, as float64 (0 rows where the frame has none).
real_array frame_column(const frame_object& frame, const char* name) {
    if (!frame.columns.contains(name)) throw py::value_error(std::string("frame: no column ") + name);
    return real_values(frame.columns[name], std::string("frame.columns['") + name + "']");
}

// A frame's particles as the writers take them: IDs, centres from x y z,
// radii from the column radius or half of diameter (with neither, zero
// unless `radius_needed`, which then asks for one).
struct particle_arrays {
    std::vector<long long> ids;
    std::vector<double> centres, radii;

    particle_arrays(const frame_object& frame, bool radius_needed) {
        const std::size_t n = static_cast<std::size_t>(frame.atoms);
        const real_array id = frame_column(frame, "id");
        ids.resize(n);
        for (std::size_t r = 0; r < n; ++r) ids[r] = static_cast<long long>(id.data()[r]);
        centres.resize(3 * n);
        const char* axes[3] = {"x", "y", "z"};
        for (int a = 0; a < 3; ++a) {
            const real_array c = frame_column(frame, axes[a]);
            for (std::size_t r = 0; r < n; ++r) centres[3 * r + static_cast<std::size_t>(a)] = c.data()[r];
        }
        radii.assign(n, 0);
        const bool radius = frame.columns.contains("radius");
        if (!radius && !frame.columns.contains("diameter") && !radius_needed) return;
        const real_array size = frame_column(frame, radius ? "radius" : "diameter");
        for (std::size_t r = 0; r < n; ++r) radii[r] = radius ? size.data()[r] : size.data()[r] / 2;
    }

};

// The rows in ascending ID order (rows of one ID in their order).
std::vector<std::size_t> by_id(const std::vector<long long>& ids) {
    std::vector<std::size_t> order(ids.size());
    for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    return order;
}

// One frame's particles as VTK PolyData: points at x, y, z, the ids and
// radii (the column radius, or half of diameter), and the named per-row
// arrays, rows in ascending ID order as the command writes them.
void write_vtk(const py::object& path, const frame_object& frame, const py::kwargs& columns) {
    const std::string p = file_path(path);
    const std::size_t n = static_cast<std::size_t>(frame.atoms);
    const particle_arrays particles(frame, false);
    std::vector<real_array> held;
    std::vector<vtk_array> arrays;
    for (const auto& item : columns) {
        const std::string name = column_bytes(item.first);
        if (name == "id" || name == "radius")
            throw py::value_error("columns: " + name + " is written from the frame's own column");
        for (const vtk_array& a : arrays)
            if (a.name == name) throw py::value_error(name + ": the frame has a column of that name already");
        py::array a = as_array(item.second, name);
        if (a.dtype().kind() == 'b') a = a.attr("astype")("float64");
        held.push_back(real_values(a, name));
        const real_array& v = held.back();
        const bool table = v.ndim() == 2 && v.shape(0) == static_cast<py::ssize_t>(n);
        if (!table) check_shape(v, name, static_cast<py::ssize_t>(n), 0);
        const int components = table ? static_cast<int>(v.shape(1)) : 1;
        arrays.push_back({name, v.data(), nullptr, static_cast<std::size_t>(components), components});
    }
    const std::vector<std::size_t> order = by_id(particles.ids);
    std::string error;
    {
        py::gil_scoped_release release;
        error = replace(p, vtk_polydata({particles.centres.data(), particles.ids.data(), particles.radii.data()}, order,
                                        arrays));
    }
    if (!error.empty()) raise(PyExc_OSError, error);
}

// One frame's particles as a LAMMPS data file (the sphere style, the
// radius kept; the frame's type and density columns where it has them)
// with the named per-row columns as the section Cells for fix
// property/atom, rows in ascending ID order, as --format lammps writes it;
// a '*' in the file's name stands for the frame's timestep, as in -o.
void write_lammps(const py::object& path, const frame_object& frame, const py::kwargs& columns) {
    const std::string p = file_path(path);
    const std::size_t n = static_cast<std::size_t>(frame.atoms);
    const particle_arrays particles(frame, true);
    std::vector<double> types, density;
    for (const auto& [name, to] : {std::pair<const char*, std::vector<double>*>{"type", &types}, {"density", &density}})
        if (frame.columns.contains(name)) {
            const real_array v = frame_column(frame, name);
            to->assign(v.data(), v.data() + n);
        }
    frame_columns named(static_cast<py::ssize_t>(n));
    for (const auto& item : columns) named.add_named(item.first, item.second);
    data_file_atoms atoms;
    const dump_header header = header_of(frame);
    atoms.timestep = header.timestep;
    // A tilted box by its own bounds (the frame's box) and its tilt factors.
    const real_array own = bounds(frame.box, "frame.box");
    const auto tilt = frame.tilt.unchecked<1>();
    for (int a = 0; a < 3; ++a) {
        atoms.box[a][0] = header.tilted ? own.at(a, 0) : header.box[a][0];
        atoms.box[a][1] = header.tilted ? own.at(a, 1) : header.box[a][1];
        if (header.tilted) atoms.tilt[a] = tilt(a);
    }
    atoms.ids = particles.ids.data();
    atoms.centres = particles.centres.data();
    atoms.radii = particles.radii.data();
    if (!types.empty()) atoms.types = types.data();
    if (!density.empty()) atoms.density = density.data();
    const std::vector<std::size_t> order = by_id(particles.ids);
    std::string text, name;
    try {
        name = timestep_file_name(p, header.timestep);
        append_data_file(text, atoms, order, "Cells", named.columns());
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    std::string error;
    {
        py::gil_scoped_release release;
        error = replace(name, text);
    }
    if (!error.empty()) raise(PyExc_OSError, error);
}

// The frame's timesteps and IDs with the named per-row columns as an HDF5
// table, rows in ascending ID order, as -o NAME.h5 writes it: bool columns
// as flags (uint8), other numbers as float64, nan and inf as they are.
void write_hdf5(const py::object& path, const frame_object& frame, const py::kwargs& columns) {
    const std::string p = file_path(path);
    const std::size_t n = static_cast<std::size_t>(frame.atoms);
    const real_array id = frame_column(frame, "id");
    std::vector<long long> ids(n);
    for (std::size_t r = 0; r < n; ++r) ids[r] = static_cast<long long>(id.data()[r]);
    std::vector<std::string> names, units;
    std::vector<bool> kinds;
    std::vector<real_array> held;
    std::vector<std::vector<unsigned char>> flags;
    std::vector<dump_column> written;
    for (const auto& item : columns) {
        const std::string name = column_bytes(item.first);
        if (name == "timestep" || name == "id" || std::find(names.begin(), names.end(), name) != names.end())
            throw py::value_error(name + ": the table has a column of that name already");
        py::array a = as_array(item.second, name);
        const bool flag = a.dtype().kind() == 'b';
        if (flag) a = a.attr("astype")("float64");
        held.push_back(real_values(a, name));
        check_shape(held.back(), name, static_cast<py::ssize_t>(n), 0);
        names.push_back(name);
        units.push_back(column_unit(name));
        kinds.push_back(flag);
        if (flag) {
            flags.emplace_back(held.back().data(), held.back().data() + n);
            written.push_back({name, nullptr, flags.back().data(), 1});
        } else {
            written.push_back({name, held.back().data(), nullptr, 1});
        }
    }
    const std::vector<std::size_t> order = by_id(ids);
    std::string error;
    {
        py::gil_scoped_release release;
        try {
            hdf5_table table(names, units, kinds);
            table.append(frame.timestep, ids.data(), order, written);
            error = replace(p, table.bytes());
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    }
    if (!error.empty()) raise(PyExc_OSError, error);
}

}  // namespace

void register_write_dump(py::module_& m) {
    m.def("write_hdf5", &write_hdf5, py::arg("path"), py::arg("frame"),
          "Writes one frame's timestep and ids with named per-row columns as an HDF5 table, as feret -o NAME.h5 "
          "writes it. See feret.pyi.");
    m.def("write_lammps", &write_lammps, py::arg("path"), py::arg("frame"),
          "Writes one frame's particles (as read_frames yields it) with named per-row columns as a LAMMPS data file "
          "whose section Cells fix property/atom reads, as feret --format lammps writes it. See feret.pyi.");
    m.def("write_vtk", &write_vtk, py::arg("path"), py::arg("frame"),
          "Writes one frame's particles (as read_dump yields it) with named per-row arrays as VTK PolyData (.vtp) "
          "for ParaView: points at x, y, z, the ids and radii, rows in ascending id order. See feret.pyi.");
    m.def("write_dump", &write_dump, py::arg("path"), py::arg("frame"), py::kw_only(), py::arg("append") = false,
          "Writes one frame (as read_dump yields it) with named per-row columns as a LAMMPS 'dump custom' frame "
          "(gzip for a name ending in .gz); append=True adds it after the frames already there. See feret.pyi.");
}

}  // namespace feret::bindings
