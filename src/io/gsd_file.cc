// HOOMD-blue's GSD files, read by their index: a header of 256 bytes, an
// index of chunks (frame, rows N, columns M, type, location, name id), the
// names of the chunks, and the chunks' data, all little-endian.
//
// Each frame of the hoomd schema becomes a dump frame:
//   configuration/step          the timestep (0 when absent)
//   configuration/box           Lx Ly Lz xy xz yz: side lengths and tilt
//                               factors as fractions (b = (xy Ly, Ly, 0),
//                               c = (xz Lz, yz Lz, Lz)), the box centred on
//                               the origin, periodic
//   particles/position          x y z
//   particles/typeid            type
//   particles/diameter          diameter (1 when absent, as the schema says)
//   particles/orientation       quatw quati quatj quatk
//   particles/velocity          vx vy vz
//   particles/angmom            angmomw angmomi angmomj angmomk
//   particles/image             ix iy iz
//   particles/mass, charge, body  mass, q, body
// and id = 1, 2, ... in the file's order of the particles (GSD has no IDs).
// A chunk a frame lacks is taken from frame 0, as the schema says; one
// frame 0 lacks too has its default (or is left out).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

#include "io/frame_source.hh"

namespace feret::formats {

namespace {

constexpr std::uint64_t magic = 0x65DF65DF65DF65DFull;
constexpr std::size_t header_size = 256;
constexpr std::size_t entry_size = 32;
constexpr std::size_t name_size = 64;  // a name's slot in the name list of version 1

struct entry {
    std::uint64_t frame, rows;
    std::int64_t location;
    std::uint32_t columns;
    std::uint16_t id;
    std::uint8_t type;
};

std::size_t type_size(std::uint8_t t) {
    switch (t) {
    case 1: case 5: case 11: return 1;
    case 2: case 6: return 2;
    case 3: case 7: case 9: return 4;
    case 4: case 8: case 10: return 8;
    default: return 0;
    }
}

template <class T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

double value_at(const unsigned char* p, std::uint8_t t) {
    switch (t) {
    case 1: return load<std::uint8_t>(p);
    case 2: return load<std::uint16_t>(p);
    case 3: return load<std::uint32_t>(p);
    case 4: return static_cast<double>(load<std::uint64_t>(p));
    case 5: return load<std::int8_t>(p);
    case 6: return load<std::int16_t>(p);
    case 7: return load<std::int32_t>(p);
    case 8: return static_cast<double>(load<std::int64_t>(p));
    case 9: return load<float>(p);
    case 10: return load<double>(p);
    default: return 0;
    }
}

// The columns a chunk of particles/ gives, and the default of a chunk no frame has.
struct particle_chunk {
    const char* chunk;
    std::vector<const char*> columns;
    std::vector<double> fallback;  // empty: left out when absent
};

const std::vector<particle_chunk>& particle_chunks() {
    static const std::vector<particle_chunk> chunks = {
        {"particles/typeid", {"type"}, {}},
        {"particles/position", {"x", "y", "z"}, {0, 0, 0}},
        {"particles/diameter", {"diameter"}, {1}},
        {"particles/mass", {"mass"}, {}},
        {"particles/charge", {"q"}, {}},
        {"particles/body", {"body"}, {}},
        {"particles/orientation", {"quatw", "quati", "quatj", "quatk"}, {}},
        {"particles/velocity", {"vx", "vy", "vz"}, {}},
        {"particles/angmom", {"angmomw", "angmomi", "angmomj", "angmomk"}, {}},
        {"particles/image", {"ix", "iy", "iz"}, {}},
    };
    return chunks;
}

class gsd_source : public frame_series::source {
public:
    explicit gsd_source(const std::string& path) : name_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail(std::string("cannot open: ") + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
            fail("a GSD file is read at offsets: it must be a regular file");
        size_ = static_cast<std::uint64_t>(st.st_size);
        unsigned char h[header_size];
        if (size_ < header_size) fail("truncated: " + std::to_string(size_) + " bytes, fewer than a GSD header's 256");
        read_at(0, h, header_size, "the header");
        if (load<std::uint64_t>(h) != magic) fail("not a GSD file (no magic number)");
        const std::uint64_t index_at = load<std::uint64_t>(h + 8), index_entries = load<std::uint64_t>(h + 16);
        const std::uint64_t names_at = load<std::uint64_t>(h + 24), names_entries = load<std::uint64_t>(h + 32);
        const std::uint32_t version = load<std::uint32_t>(h + 44);
        const std::uint32_t major = version >> 16;
        if (major < 1 || major > 2)
            fail("GSD version " + std::to_string(major) + "." + std::to_string(version & 0xffff) +
                 " is not read (versions 1 and 2 are)");
        // The names: 64-byte slots in version 1, strings one after another in version 2.
        std::vector<unsigned char> names = read_block(names_at, names_entries, name_size, "the name list");
        if (major == 1) {
            for (std::uint64_t k = 0; k < names_entries; ++k) {
                const char* p = reinterpret_cast<const char*>(names.data() + k * name_size);
                const std::size_t n = strnlen(p, name_size);
                if (n == 0) break;
                ids_[std::string(p, n)] = static_cast<std::uint16_t>(k);
            }
        } else {
            std::size_t at = 0, k = 0;
            while (at < names.size() && names[at] != 0) {
                const char* p = reinterpret_cast<const char*>(names.data() + at);
                const std::size_t n = strnlen(p, names.size() - at);
                ids_[std::string(p, n)] = static_cast<std::uint16_t>(k++);
                at += n + 1;
            }
        }
        const std::vector<unsigned char> index = read_block(index_at, index_entries, entry_size, "the index");
        for (std::uint64_t k = 0; k < index_entries; ++k) {
            const unsigned char* p = index.data() + k * entry_size;
            entry e{load<std::uint64_t>(p), load<std::uint64_t>(p + 8), load<std::int64_t>(p + 16),
                    load<std::uint32_t>(p + 24), load<std::uint16_t>(p + 28), load<std::uint8_t>(p + 30)};
            if (e.location == 0) break;  // the unused rest of the index
            const std::size_t width = type_size(e.type);
            if (width == 0) fail("chunk " + std::to_string(k) + " of the index has an unknown type " + std::to_string(e.type));
            // The bytes of the chunk must be in the file.
            const std::uint64_t bytes = e.rows * e.columns * width;
            if (e.location < 0 || (e.columns != 0 && bytes / e.columns / width != e.rows) ||
                static_cast<std::uint64_t>(e.location) > size_ || bytes > size_ - static_cast<std::uint64_t>(e.location))
                fail("truncated: chunk '" + name_of(e.id) + "' of frame " + std::to_string(e.frame) + " ends beyond the " +
                     std::to_string(size_) + " bytes of the file");
            if (!entries_.empty() && e.frame < entries_.back().frame) fail("the index is not in frame order");
            entries_.push_back(e);
            frames_ = std::max<std::uint64_t>(frames_, e.frame + 1);
        }
    }
    ~gsd_source() override {
        if (fd_ >= 0) ::close(fd_);
    }
    gsd_source(const gsd_source&) = delete;
    gsd_source& operator=(const gsd_source&) = delete;

    // Frame 0's configuration/step (0 without one), from the index, its particles not read.
    bool first_timestep(long long& timestep, long long& line) override {
        if (frame_ != 0 || frames_ == 0) return false;
        timestep = 0;
        line = 0;
        const auto id = ids_.find("configuration/step");
        if (id == ids_.end()) return true;
        for (const entry& e : entries_) {
            if (e.frame != 0) break;
            if (e.id == id->second) {
                timestep = static_cast<long long>(scalar(e, "frame 0"));
                break;
            }
        }
        return true;
    }

    bool next(dump_frame& f) override {
        if (frame_ >= frames_) return false;
        const std::uint64_t frame = frame_++;
        // This frame's chunks (the index is in frame order).
        while (first_ < entries_.size() && entries_[first_].frame < frame) ++first_;
        const auto find = [&](const char* name, bool from_first) -> const entry* {
            const auto id = ids_.find(name);
            if (id == ids_.end()) return nullptr;
            for (std::size_t k = first_; k < entries_.size() && entries_[k].frame == frame; ++k)
                if (entries_[k].id == id->second) return &entries_[k];
            if (from_first)
                for (std::size_t k = 0; k < entries_.size() && entries_[k].frame == 0; ++k)
                    if (entries_[k].id == id->second) return &entries_[k];
            return nullptr;
        };
        const std::string where = "frame " + std::to_string(frame);
        long long timestep = 0;
        if (const entry* e = find("configuration/step", false)) timestep = static_cast<long long>(scalar(*e, where));
        std::uint64_t n = 0;
        if (const entry* e = find("particles/N", true)) n = static_cast<std::uint64_t>(scalar(*e, where));
        double box[6] = {1, 1, 1, 0, 0, 0};
        if (const entry* e = find("configuration/box", true)) {
            if (e->rows * e->columns != 6) fail(where + ": configuration/box holds " + std::to_string(e->rows * e->columns) + " values, not 6");
            const std::vector<unsigned char> data = chunk(*e);
            for (std::size_t k = 0; k < 6; ++k) box[k] = value_at(data.data() + k * type_size(e->type), e->type);
        }
        // The rows are the positions' (a count alone is not trusted with memory).
        if (n > 0 && !find("particles/position", true))
            fail(where + ": particles/N is " + std::to_string(n) + " but the file has no particles/position");
        std::vector<std::string> names = {"id"};
        std::vector<const entry*> sources;
        std::vector<const particle_chunk*> defaults;
        for (const particle_chunk& c : particle_chunks()) {
            const entry* e = find(c.chunk, true);
            if (!e && c.fallback.empty()) continue;
            if (e && (e->rows != n || e->columns != c.columns.size()))
                fail(where + ": " + c.chunk + " is " + std::to_string(e->rows) + " x " + std::to_string(e->columns) +
                     ", expected " + std::to_string(n) + " x " + std::to_string(c.columns.size()) + " (particles/N)");
            names.insert(names.end(), c.columns.begin(), c.columns.end());
            sources.push_back(e);
            defaults.push_back(&c);
        }
        start_frame(f, name_, timestep, 0, 1, names, static_cast<std::size_t>(n));
        for (std::uint64_t r = 0; r < n; ++r) f.values[0].push_back(static_cast<double>(r + 1));
        std::size_t column = 1;
        for (std::size_t s = 0; s < sources.size(); ++s) {
            const std::size_t m = defaults[s]->columns.size();
            if (!sources[s]) {
                for (std::size_t k = 0; k < m; ++k) f.values[column + k].assign(n, defaults[s]->fallback[k]);
            } else {
                const entry& e = *sources[s];
                const std::vector<unsigned char> data = chunk(e);
                const std::size_t w = type_size(e.type);
                for (std::uint64_t r = 0; r < n; ++r)
                    for (std::size_t k = 0; k < m; ++k)
                        f.values[column + k].push_back(value_at(data.data() + (r * m + k) * w, e.type));
            }
            column += m;
        }
        for (int a = 0; a < 3; ++a)
            if (!(box[a] > 0) || !std::isfinite(box[a])) fail(where + ": configuration/box has L" + "xyz"[a] + " " + number_text(box[a]) + ", not a positive length");
        // The tilts as lengths; the box's centre lo + (a + b + c) / 2 at the origin.
        const double tilt[3] = {box[3] * box[1], box[4] * box[2], box[5] * box[2]};
        const double lo[3] = {-(box[0] + tilt[0] + tilt[1]) / 2, -(box[1] + tilt[2]) / 2, -box[2] / 2};
        const double hi[3] = {lo[0] + box[0], lo[1] + box[1], lo[2] + box[2]};
        const bool periodic[3] = {true, true, true};
        set_box(f, lo, hi, periodic, tilt);
        return true;
    }

private:
    [[noreturn]] void fail(const std::string& message) const { throw input_error(name_, 0, message); }

    std::string name_of(std::uint16_t id) const {
        for (const auto& [name, k] : ids_)
            if (k == id) return name;
        return "#" + std::to_string(id);
    }

    void read_at(std::uint64_t at, unsigned char* to, std::size_t bytes, const std::string& what) const {
        std::size_t got = 0;
        while (got < bytes) {
            const ssize_t r = ::pread(fd_, to + got, bytes - got, static_cast<off_t>(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail("cannot read " + what + ": " + std::strerror(errno));
            if (r == 0) fail("truncated: " + what + " ends beyond the " + std::to_string(size_) + " bytes of the file");
            got += static_cast<std::size_t>(r);
        }
    }

    std::vector<unsigned char> read_block(std::uint64_t at, std::uint64_t entries, std::size_t width,
                                          const std::string& what) const {
        if (entries > size_ / width || at > size_ || entries * width > size_ - at)
            fail("truncated: " + what + " ends beyond the " + std::to_string(size_) + " bytes of the file");
        std::vector<unsigned char> block(static_cast<std::size_t>(entries * width));
        read_at(at, block.data(), block.size(), what);
        return block;
    }

    std::vector<unsigned char> chunk(const entry& e) const {
        std::vector<unsigned char> data(static_cast<std::size_t>(e.rows * e.columns * type_size(e.type)));
        read_at(static_cast<std::uint64_t>(e.location), data.data(), data.size(), "chunk '" + name_of(e.id) + "'");
        return data;
    }

    double scalar(const entry& e, const std::string& where) const {
        if (e.rows * e.columns != 1) fail(where + ": chunk '" + name_of(e.id) + "' holds more than one value");
        return value_at(chunk(e).data(), e.type);
    }

    std::string name_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::map<std::string, std::uint16_t> ids_;
    std::vector<entry> entries_;
    std::uint64_t frames_ = 0, frame_ = 0;
    std::size_t first_ = 0;
};

}  // namespace

std::unique_ptr<frame_series::source> open_gsd(const std::string& path) { return std::make_unique<gsd_source>(path); }

}  // namespace feret::formats
