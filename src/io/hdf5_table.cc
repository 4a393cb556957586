#include "feret/hdf5_table.hh"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace feret {

namespace {

constexpr hsize_t most_chunk_rows = hsize_t(1) << 20;
// The room a file claims beyond its data for what HDF5 adds, overestimated:
// the file's own metadata, each dataset's header, attributes and first node
// of its chunks' index, each chunk's entry in it, each frame's entries in
// frames/ and the blocks HDF5 takes metadata from.
constexpr std::uint64_t room_for_the_file = std::uint64_t(64) << 10;
constexpr std::uint64_t room_a_dataset = std::uint64_t(8) << 10;
constexpr std::uint64_t room_a_chunk = 128;
constexpr std::uint64_t room_a_frame = std::uint64_t(8) << 10;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("HDF5 output: " + what + " failed"); }

hid_t check(hid_t id, const char* what) {
    if (id < 0) fail(what);
    return id;
}

void check(herr_t status, const char* what) {
    if (status < 0) fail(what);
}

void text_attribute(hid_t object, const char* name, const std::string& value) {
    const hid_t type = check(H5Tcopy(H5T_C_S1), "a string type");
    check(H5Tset_size(type, std::max<std::size_t>(value.size(), 1)), "a string type");
    const hid_t space = check(H5Screate(H5S_SCALAR), "an attribute's space");
    const hid_t attribute = check(H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT), "an attribute");
    check(H5Awrite(attribute, type, value.c_str()), "an attribute");
    H5Aclose(attribute);
    H5Sclose(space);
    H5Tclose(type);
}

// One extendible dataset of one value a row.
struct column_set {
    hid_t dataset = -1;
    hid_t memory_type = -1;
};

}  // namespace

std::string column_unit(const std::string& name) {
    if (name.empty()) return "1";
    for (const char* length : {"lower", "upper", "cx", "cy", "cz", "mean_width", "min_width", "max_width", "x", "y", "z",
                               "radius"})
        if (name == length) return "length";
    if (name == "area" || (name.size() == 4 && name.compare(0, 2, "w_") == 0)) return "length^2";
    // A Minkowski tensor w<nu><r><s>..., in the power of its definition,
    // 3 - nu + r; its eigenvalues' ratio _beta none.
    const auto digit = [&](std::size_t k) { return name.size() > k && name[k] >= '0' && name[k] <= '9'; };
    if (name[0] == 'w' && digit(1) && digit(2) && digit(3) && (name.size() == 4 || name[4] == '_')) {
        const int power = 3 - (name[1] - '0') + (name[2] - '0');
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, "_beta") == 0) return "1";
        return power == 0 ? "1" : power == 1 ? "length" : "length^" + std::to_string(power);
    }
    const bool slice = name.size() > 1 && name[0] == 'p' &&
                       std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    return name == "volume" || name == "solid" || slice ? "length^3" : "1";
}

struct hdf5_table::impl {
    hid_t file = -1;
    hid_t frames = -1;
    bool in_memory = true;
    bool leader = true;  // writes the frames' index (every process but the first of a shared file does not)
    bool shared = false;
    std::vector<std::string> names, units;
    std::vector<bool> flags;
    std::vector<column_set> sets;  // timestep, id, the columns; then frames/timestep, frames/start
    hsize_t rows = 0;           // the rows of the frames ended
    hsize_t frame_count = 0;
    hsize_t frame_rows = 0;     // the frame being written: its rows in all, as announced
    hsize_t frame_written = 0;  // ... and those appended so far (append_rows)
    bool frame_open = false;    // its rows' extent is set
    bool started = false;
    hsize_t chunk_rows = 0;  // the datasets' chunks, once started
    std::vector<unsigned char> flag_buffer;
    std::vector<double> value_buffer;
    std::vector<long long> integer_buffer;
    int room_fd = -1;                               // the file, to claim its room before HDF5 writes there (the leader's)
    std::uint64_t room = room_for_the_file;         // the most the file can hold so far

    std::size_t row_sets() const { return 2 + names.size(); }

    // Claims the disk room of `more` bytes past the most the file holds so
    // far. HDF5 cannot close a file once one of its writes failed (and its
    // library then fails at the process's end), so that a full disk or the
    // file size limit must fail here, before HDF5 writes there: the room of
    // each frame is claimed before its extent is set, the datasets' with
    // the first. The file keeps its size (HDF5's drivers tell its end by
    // it); what it did not take is given back once it is closed. File
    // systems that cannot claim room are written without.
    void claim(std::uint64_t more) {
        if (room_fd < 0) return;
        const std::uint64_t size = room + more;
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
            throw std::runtime_error(std::strerror(EFBIG));
        int err = 0;
        do
            err = ::fallocate(room_fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
        while (err == EINTR);
        if (err == EOPNOTSUPP || err == ENOSYS) {
            ::close(room_fd);
            room_fd = -1;
            return;
        }
        if (err != 0) throw std::runtime_error(std::strerror(err));
        room = size;
    }

    std::uint64_t row_bytes() const {
        std::uint64_t bytes = 16;
        for (const bool flag : flags) bytes += flag ? 1 : 8;
        return bytes;
    }

    hid_t make(hid_t where, const std::string& name, hid_t file_type, hsize_t chunk, const std::string& shown,
               const std::string& unit) {
        const hsize_t none = 0, unlimited = H5S_UNLIMITED;
        const hid_t space = check(H5Screate_simple(1, &none, &unlimited), "a dataspace");
        const hid_t properties = check(H5Pcreate(H5P_DATASET_CREATE), "a property list");
        check(H5Pset_chunk(properties, 1, &chunk), "chunking");
        check(H5Pset_obj_track_times(properties, false), "leaving out times");  // the same bytes at every run
        // The chunks' room is taken as a frame's extent is set, in the
        // datasets' order, whatever order the rows come in (the same file
        // from windows, whole frames or ranks), and never filled: every row
        // within the extent is written.
        check(H5Pset_alloc_time(properties, H5D_ALLOC_TIME_EARLY), "allocating early");
        check(H5Pset_fill_time(properties, H5D_FILL_TIME_NEVER), "leaving out fill values");
        const hid_t set = check(H5Dcreate2(where, name.c_str(), file_type, space, H5P_DEFAULT, properties, H5P_DEFAULT),
                                "a dataset");
        H5Pclose(properties);
        H5Sclose(space);
        text_attribute(set, "name", shown);
        text_attribute(set, "unit", unit);
        return set;
    }

    static void resize(hid_t set, hsize_t size) { check(H5Dset_extent(set, &size), "extending a dataset"); }

    // Writes `n` values of `type` from `data` at rows [at, at + n) of `set`, within its extent.
    static void put(hid_t set, hid_t type, hsize_t at, hsize_t n, const void* data) {
        if (n == 0) return;
        const hid_t space = check(H5Dget_space(set), "a dataspace");
        check(H5Sselect_hyperslab(space, H5S_SELECT_SET, &at, nullptr, &n, nullptr), "a selection");
        const hid_t memory = check(H5Screate_simple(1, &n, nullptr), "a dataspace");
        const herr_t written = H5Dwrite(set, type, memory, space, H5P_DEFAULT, data);
        H5Sclose(memory);
        H5Sclose(space);
        check(written, "writing a dataset");
    }

    void start(hsize_t chunk) {
        started = true;
        chunk_rows = chunk;
        sets.push_back({make(file, "timestep", H5T_STD_I64LE, chunk, "timestep", "1"), H5T_NATIVE_LLONG});
        sets.push_back({make(file, "id", H5T_STD_I64LE, chunk, "id", "1"), H5T_NATIVE_LLONG});
        for (std::size_t c = 0; c < names.size(); ++c)
            sets.push_back({make(file, names[c], flags[c] ? H5T_STD_U8LE : H5T_IEEE_F64LE, chunk, names[c], units[c]),
                            flags[c] ? H5T_NATIVE_UCHAR : H5T_NATIVE_DOUBLE});
        const hid_t group = check(H5Pcreate(H5P_GROUP_CREATE), "a property list");
        check(H5Pset_obj_track_times(group, false), "leaving out times");
        frames = check(H5Gcreate2(file, "frames", H5P_DEFAULT, group, H5P_DEFAULT), "a group");
        H5Pclose(group);
        sets.push_back({make(frames, "timestep", H5T_STD_I64LE, 1024, "timestep", "1"), H5T_NATIVE_LLONG});
        sets.push_back({make(frames, "start", H5T_STD_I64LE, 1024, "start", "1"), H5T_NATIVE_LLONG});
    }

    // The room of a frame of `announced` rows: its bytes, and the index of
    // its chunks (of the first frame's rows, or of these).
    // The datasets, made at the first frame, are claimed for with it.
    void claim_frame(std::size_t announced) {
        const hsize_t chunk = started ? chunk_rows : std::clamp<hsize_t>(announced, 1, most_chunk_rows);
        const std::uint64_t chunks = (announced + chunk - 1) / chunk + 1;
        std::uint64_t more = row_bytes() * announced + chunks * row_sets() * room_a_chunk + room_a_frame;
        if (!started) more += room_a_dataset * (row_sets() + 2);
        claim(more);
    }

    // The frame's first rows: every row dataset extended by the frame's rows at once.
    void open_frame(std::size_t announced) {
        if (frame_open) return;
        if (!shared) claim_frame(announced);
        if (!started) start(std::clamp<hsize_t>(announced, 1, most_chunk_rows));
        frame_rows = announced;
        frame_written = 0;
        frame_open = true;
        if (frame_rows == 0) return;
        for (std::size_t s = 0; s < row_sets(); ++s) resize(sets[s].dataset, rows + frame_rows);
    }

    // Writes n rows from row `at` of the frame: row k holds id_of(k) and row row_of(k) of each column.
    template <class ids, class rows_of>
    void write(long long timestep, std::size_t at, std::size_t n, const ids& id_of, const rows_of& row_of,
               const std::vector<dump_column>& columns) {
        if (columns.size() != names.size()) throw std::logic_error("HDF5 output: columns other than the table's");
        if (at + n > frame_rows) throw std::logic_error("HDF5 output: more rows than the frame's");
        if (n == 0) return;
        const hsize_t first = rows + at;
        integer_buffer.assign(n, timestep);
        put(sets[0].dataset, sets[0].memory_type, first, n, integer_buffer.data());
        for (std::size_t k = 0; k < n; ++k) integer_buffer[k] = id_of(k);
        put(sets[1].dataset, sets[1].memory_type, first, n, integer_buffer.data());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const dump_column& col = columns[c];
            const column_set& s = sets[2 + c];
            if (!flags[c]) {
                value_buffer.resize(n);
                for (std::size_t k = 0; k < n; ++k) value_buffer[k] = col.values[row_of(k) * col.stride];
                put(s.dataset, s.memory_type, first, n, value_buffer.data());
            } else {
                flag_buffer.resize(n);
                for (std::size_t k = 0; k < n; ++k) flag_buffer[k] = col.flags[row_of(k) * col.stride] ? 1 : 0;
                put(s.dataset, s.memory_type, first, n, flag_buffer.data());
            }
        }
    }

    void end_frame(long long timestep) {
        open_frame(0);
        // One process's frame with fewer rows than it announced holds those it has.
        if (!shared && frame_written != frame_rows) {
            frame_rows = frame_written;
            for (std::size_t s = 0; s < row_sets(); ++s) resize(sets[s].dataset, rows + frame_rows);
        }
        const long long start = static_cast<long long>(rows);
        const std::size_t f = row_sets();
        resize(sets[f].dataset, frame_count + 1);
        resize(sets[f + 1].dataset, frame_count + 1);
        if (leader) {
            put(sets[f].dataset, H5T_NATIVE_LLONG, frame_count, 1, &timestep);
            put(sets[f + 1].dataset, H5T_NATIVE_LLONG, frame_count, 1, &start);
        }
        rows += frame_rows;
        ++frame_count;
        frame_open = false;
        frame_rows = frame_written = 0;
    }

    // Closes every object and the file; false when HDF5 reports a fault (a write that did not reach the file).
    bool close() {
        bool sound = true;
        for (column_set& s : sets)
            if (s.dataset >= 0 && H5Dclose(s.dataset) < 0) sound = false;
        sets.clear();
        if (frames >= 0 && H5Gclose(frames) < 0) sound = false;
        frames = -1;
        if (file >= 0 && H5Fclose(file) < 0) sound = false;
        file = -1;
        if (room_fd >= 0) {
            // The room claimed past the file's end is given back.
            struct stat st {};
            if (::fstat(room_fd, &st) == 0) static_cast<void>(::ftruncate(room_fd, st.st_size));
            ::close(room_fd);
        }
        room_fd = -1;
        return sound;
    }

    void open(const std::string& path, const hdf5_sharing* sharing) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // faults are reported as exceptions, not printed
        const hid_t access = check(H5Pcreate(H5P_FILE_ACCESS), "a property list");
        if (in_memory) {
            // Grown 64 MiB at a time, never written to disk by HDF5 itself.
            check(H5Pset_fapl_core(access, std::size_t(64) << 20, 0), "the core driver");
        } else {
            // The file is a staged one of this run's, locked by nothing else.
            check(H5Pset_file_locking(access, false, true), "leaving out file locks");
            if (sharing) sharing->access(access);
        }
        file = H5Fcreate(in_memory ? "feret-table.h5" : path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access);
        H5Pclose(access);
        check(file, "creating the file");
        if (!in_memory && leader) {
            room_fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (room_fd < 0) throw std::runtime_error(std::strerror(errno));
        }
        std::string all = "timestep,id";
        for (const std::string& n : names) all += "," + n;
        text_attribute(file, "columns", all);
    }
};

hdf5_table::hdf5_table(std::vector<std::string> names, std::vector<std::string> units, std::vector<bool> flags)
    : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    m.names = std::move(names);
    m.units = std::move(units);
    m.flags = std::move(flags);
    m.open("", nullptr);
}

hdf5_table::hdf5_table(const std::string& path, std::vector<std::string> names, std::vector<std::string> units,
                       std::vector<bool> flags, const hdf5_sharing* sharing)
    : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    m.in_memory = false;
    m.shared = sharing != nullptr;
    m.leader = !sharing || sharing->leader;
    m.names = std::move(names);
    m.units = std::move(units);
    m.flags = std::move(flags);
    m.open(path, sharing);
}

hdf5_table::~hdf5_table() { impl_->close(); }

void hdf5_table::append(long long timestep, const long long* ids, const std::vector<std::size_t>& rows,
                        const std::vector<dump_column>& columns) {
    impl& m = *impl_;
    m.open_frame(rows.size());
    m.write(timestep, m.frame_written, rows.size(), [&](std::size_t k) { return ids[rows[k]]; },
            [&](std::size_t k) { return rows[k]; }, columns);
    m.frame_written += rows.size();
    end_frame(timestep);
}

void hdf5_table::append_rows(long long timestep, std::size_t frame_rows, const long long* ids, std::size_t n,
                             const std::vector<dump_column>& columns) {
    impl& m = *impl_;
    m.open_frame(frame_rows);
    m.write(timestep, m.frame_written, n, [&](std::size_t k) { return ids[k]; }, [](std::size_t k) { return k; },
            columns);
    m.frame_written += n;
}

void hdf5_table::claim_frame(std::size_t frame_rows) {
    if (impl_->leader) impl_->claim_frame(frame_rows);
}

void hdf5_table::place_rows(long long timestep, std::size_t frame_rows, std::size_t at, const long long* ids,
                            std::size_t n, const std::vector<dump_column>& columns) {
    impl& m = *impl_;
    m.open_frame(frame_rows);
    m.write(timestep, at, n, [&](std::size_t k) { return ids[k]; }, [](std::size_t k) { return k; }, columns);
}

void hdf5_table::end_frame(long long timestep) { impl_->end_frame(timestep); }

std::string hdf5_table::bytes() {
    impl& m = *impl_;
    if (!m.in_memory) throw std::logic_error("HDF5 output: the bytes of a table written into a file");
    if (!m.started) m.start(1);
    check(H5Fflush(m.file, H5F_SCOPE_GLOBAL), "flushing the file");
    const ssize_t size = H5Fget_file_image(m.file, nullptr, 0);
    if (size < 0) fail("taking the file's image");
    std::string out(static_cast<std::size_t>(size), '\0');
    if (H5Fget_file_image(m.file, out.data(), out.size()) != size) fail("taking the file's image");
    m.close();
    return out;
}

void hdf5_table::close() {
    impl& m = *impl_;
    if (m.file < 0) return;
    if (!m.started) {
        if (!m.shared) m.claim_frame(0);
        m.start(1);
    }
    if (!m.close()) fail("closing the file");
}

}  // namespace feret
