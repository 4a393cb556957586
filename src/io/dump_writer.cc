#include "feret/dump_writer.hh"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <new>
#include <stdexcept>

#include "core/format.hh"

namespace feret {

void append_dump_number(std::string& out, double value) {
    // Integers below 2^53 are exact either way; as digits they read as
    // integers to every dump reader (IDs and types above all), where the
    // shortest text could say 1e+05.
    constexpr double exact_integers = 9007199254740992.0;  // 2^53
    if (value == std::floor(value) && std::fabs(value) < exact_integers && !(value == 0 && std::signbit(value))) {
        char text[24];
        const auto r = std::to_chars(text, text + sizeof text, static_cast<long long>(value));
        out.append(text, static_cast<std::size_t>(r.ptr - text));
        return;
    }
    append_shortest(out, value);
}

namespace {

// A frame's header: the counted items are called `items` ("ATOMS", "ENTRIES").
void append_header(std::string& out, const dump_header& header, const char* items, long long count,
                   const std::vector<std::string>& names) {
    out += "ITEM: TIMESTEP\n";
    out += std::to_string(header.timestep);
    out += "\nITEM: NUMBER OF ";
    out += items;
    out += '\n';
    out += std::to_string(count);
    out += "\nITEM: BOX BOUNDS";
    for (const std::string& flag : header.box_flags) out += ' ' + flag;
    out += '\n';
    for (const auto& bounds : header.box) {
        append_dump_number(out, bounds[0]);
        out += ' ';
        append_dump_number(out, bounds[1]);
        out += '\n';
    }
    out += "ITEM: ";
    out += items;
    for (const std::string& name : names) out += ' ' + name;
    out += '\n';
}

}  // namespace

void append_dump_header(std::string& out, const dump_header& header, long long atoms,
                        const std::vector<dump_column>& columns) {
    std::vector<std::string> names;
    for (const dump_column& c : columns) names.push_back(c.name);
    append_header(out, header, "ATOMS", atoms, names);
}

void append_local_header(std::string& out, const dump_header& header, long long entries,
                         const std::vector<std::string>& names) {
    append_header(out, header, "ENTRIES", entries, names);
}

void append_dump_values(std::string& out, const std::vector<dump_column>& columns, std::size_t row) {
    bool first = true;
    for (const dump_column& c : columns) {
        if (!first) out += ' ';
        first = false;
        const std::size_t at = row * c.stride;
        if (c.values) append_dump_number(out, c.values[at]);
        else out += c.flags[at] ? '1' : '0';
    }
}

namespace {

std::vector<dump_column> columns_of(const double* lower, const double* upper, const double* volume,
                                    const unsigned char* boundary, const double* profile, int slices) {
    std::vector<dump_column> c = {{"lower", lower}, {"upper", upper}, {"volume", volume}};
    if (boundary) c.push_back({"boundary", nullptr, boundary});
    const std::size_t width = static_cast<std::size_t>(slices) + 1;
    for (int k = 0; slices > 0 && k <= slices; ++k)
        c.push_back({"p" + std::to_string(k), profile + k, nullptr, width});
    return c;
}

}  // namespace

namespace {

// The columns of `columns`, in order, then the profile's.
std::vector<dump_column> chosen_columns(const std::vector<cell_property>& columns, const double* lower,
                                        const double* upper, const double* volume, const unsigned char* boundary,
                                        const double* shape, std::size_t shape_width, const double* profile,
                                        int slices) {
    const shape_columns layout(columns);
    std::vector<dump_column> c;
    for (cell_property p : columns) {
        switch (p) {
        case cell_property::lower:
            c.push_back({"lower", lower});
            break;
        case cell_property::upper:
            c.push_back({"upper", upper});
            break;
        case cell_property::volume:
            c.push_back({"volume", volume});
            break;
        case cell_property::boundary:
            c.push_back({"boundary", nullptr, boundary});
            break;
        default: {
            const std::vector<std::string> names = column_names(p);
            for (std::size_t k = 0; k < names.size(); ++k)
                c.push_back({names[k], shape + layout.offset(p) + k, nullptr, shape_width});
        }
        }
    }
    const std::size_t width = static_cast<std::size_t>(slices) + 1;
    for (int k = 0; slices > 0 && k <= slices; ++k)
        c.push_back({"p" + std::to_string(k), profile + k, nullptr, width});
    return c;
}

}  // namespace

std::vector<dump_column> measurement_columns(const measurements& m, int slices,
                                             const std::vector<cell_property>& columns) {
    return chosen_columns(columns, m.lower.data(), m.upper.data(), m.volume.data(),
                          m.boundary.empty() ? nullptr : m.boundary.data(), m.shape.data(), m.shape_width,
                          m.profile.data(), slices);
}

std::vector<dump_column> measurement_columns(const measured_window& w, int slices,
                                             const std::vector<cell_property>& columns) {
    return chosen_columns(columns, w.lower, w.upper, w.volume, w.boundary, w.shape, w.shape_width, w.profile, slices);
}

std::vector<dump_column> measurement_columns(const measurements& m, int slices) {
    return columns_of(m.lower.data(), m.upper.data(), m.volume.data(), m.boundary.empty() ? nullptr : m.boundary.data(),
                      m.profile.data(), slices);
}

std::vector<dump_column> measurement_columns(const measured_window& w, int slices) {
    return columns_of(w.lower, w.upper, w.volume, w.boundary, w.profile, slices);
}

void append_dump_frame(std::string& out, const dump_header& header, const std::vector<dump_column>& columns,
                       const std::vector<std::size_t>& rows) {
    append_dump_header(out, header, static_cast<long long>(rows.size()), columns);
    for (std::size_t r : rows) {
        append_dump_values(out, columns, r);
        out += '\n';
    }
}

struct gzip_encoder::impl {
    z_stream z{};
    bool open = false;

    ~impl() {
        if (open) deflateEnd(&z);
    }

    void start() {
        // windowBits 15 + 16: a gzip header and trailer around the deflate data.
        const int status = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        if (status != Z_OK) throw std::runtime_error("zlib: cannot start compressing");
        open = true;
    }

    // Runs deflate over `text` with `flush`, appending its output to `out`.
    void run(std::string_view text, int flush, std::string& out) {
        if (!open) start();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        std::size_t left = text.size();
        for (;;) {
            // avail_in is 32 bits wide: hand the text over in pieces.
            const uInt piece = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
            z.avail_in = piece;
            left -= piece;
            const int f = left > 0 ? Z_NO_FLUSH : flush;
            do {
                char chunk[1 << 15];
                z.next_out = reinterpret_cast<Bytef*>(chunk);
                z.avail_out = sizeof chunk;
                const int status = deflate(&z, f);
                if (status == Z_STREAM_ERROR) throw std::runtime_error("zlib: compression failed");
                out.append(chunk, sizeof chunk - z.avail_out);
            } while (z.avail_out == 0);
            if (left == 0) break;
        }
        if (flush == Z_FINISH) {
            deflateEnd(&z);
            open = false;
        }
    }
};

gzip_encoder::gzip_encoder() : impl_(std::make_unique<impl>()) {}
gzip_encoder::~gzip_encoder() = default;

void gzip_encoder::write(std::string_view text, std::string& out) {
    if (!text.empty()) impl_->run(text, Z_NO_FLUSH, out);
}

void gzip_encoder::flush(std::string& out) {
    if (impl_->open) impl_->run({}, Z_SYNC_FLUSH, out);
}

void gzip_encoder::finish(std::string& out) { impl_->run({}, Z_FINISH, out); }

std::string gzip_member(std::string_view text) {
    gzip_encoder e;
    std::string out;
    e.write(text, out);
    e.finish(out);
    return out;
}

}  // namespace feret
