/*
 * Turns measured columns into dump text, appended to a string the caller owns, and packs text as
 * gzip members. The measurement_columns overloads build dump_column views: a name, a pointer into
 * the measurements' own arrays and a stride, with no value copied. append_dump_frame walks such
 * views row by row, after a header that names them in the same order. Because the views borrow
 * their memory, the measurements or window behind them must outlive them and keep their arrays in
 * place.
 */
#include "feret/dump_writer.hh"

#include <libdeflate.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <new>
#include <stdexcept>

#include "core/format.hh"
#include "feret/config.hh"

namespace feret {

void append_dump_number(std::string& out, double value) {
    // Integers below 2^53 are exact either way; as digits they read as
    // integers to every dump reader (IDs and types above all), where the
    // shortest text could say 1e+05.
    constexpr double exact_integers = 9007199254740992.0;  // 2^53
    // The floor test turns away fractions and nan, the magnitude test infinity, and both run
    // before the cast, which would be undefined for a value outside long long. Negative zero goes
    // on to the shortest text, as the cast would lose its sign. So 100000.0 is written 100000, and
    // 0.5 takes the other path.
    if (value == std::floor(value) && std::fabs(value) < exact_integers && !(value == 0 && std::signbit(value))) {
        // The longest text is a minus sign and 16 digits (-9007199254740991), so to_chars has room
        // and its error code need not be looked at.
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

// The count is written as given, before any row exists, so the caller must append exactly `atoms`
// rows after it, with the same columns in the same order.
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

// A null `values` marks a column of flags, read as 1 or 0. The stride counts elements, not bytes:
// with 4 slices the profile is 5 wide, so row 3 of p2 is element 2 + 3 * 5 = 17 of the profile.
double column_value(const dump_column& c, std::size_t row) {
    return c.values ? c.values[row * c.stride] : (c.flags[row * c.stride] ? 1.0 : 0.0);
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
    // The profile's columns are interleaved by row in one array, one more than there are slices.
    // With slices at 0 the loop does not run, so a null or empty profile is not offset.
    for (int k = 0; slices > 0 && k <= slices; ++k)
        c.push_back({"p" + std::to_string(k), profile + k, nullptr, width});
    return c;
}

}  // namespace

namespace {

// The columns of `columns`, in order, then the profile's.
std::vector<dump_column> chosen_columns(const std::vector<cell_property>& columns, const std::vector<int>& degrees,
                                        const double* lower,
                                        const double* upper, const double* volume, const unsigned char* boundary,
                                        const double* shape, std::size_t shape_width, const double* profile,
                                        int slices, const double* boundary_distance, bool network) {
    // Offsets are worked out from the property list and the degrees alone, so these must be the
    // ones the shape array was filled for; otherwise names and numbers part ways.
    const shape_columns layout(columns, degrees);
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
        // Of the neighbour network: only whole frames have it.
        case cell_property::boundary_distance:
            if (!network) throw std::logic_error("boundary_distance asked of measurements without it");
            c.push_back({"boundary_distance", boundary_distance});
            break;
        default: {
            // One property may give several columns. They lie side by side in a shape row: name k
            // of row r is at r * shape_width + offset + k.
            const std::vector<std::string> names = column_names(p, degrees);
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
                                             const std::vector<cell_property>& columns, const std::vector<int>& degrees) {
    // The network flag holds when there is one boundary distance per cell; without it, asking for
    // that column throws rather than pointing into an empty array.
    return chosen_columns(columns, degrees, m.lower.data(), m.upper.data(), m.volume.data(),
                          m.boundary.empty() ? nullptr : m.boundary.data(), m.shape.data(), m.shape_width,
                          m.profile.data(), slices, m.boundary_distance.data(),
                          m.boundary_distance.size() == m.volume.size());
}

std::vector<dump_column> measurement_columns(const measured_window& w, int slices,
                                             const std::vector<cell_property>& columns, const std::vector<int>& degrees) {
    return chosen_columns(columns, degrees, w.lower, w.upper, w.volume, w.boundary, w.shape, w.shape_width, w.profile, slices,
                          nullptr, false);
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
    // `rows` holds indices into the columns, and its size is the count in the header, so a subset,
    // another order or repeated rows all give a consistent frame; an empty list gives a header
    // alone.
    append_dump_header(out, header, static_cast<long long>(rows.size()), columns);
    for (std::size_t r : rows) {
        append_dump_values(out, columns, r);
        out += '\n';
    }
}

gzip_packer::gzip_packer() : compressor_(libdeflate_alloc_compressor(gzip_level)) {
    if (!compressor_) throw std::bad_alloc();
}

gzip_packer::~gzip_packer() { libdeflate_free_compressor(compressor_); }

// Appends one complete member after whatever `out` holds, and gzip readers take members laid end
// to end as one stream. `text` must not point into `out`, whose buffer the resize may move.
void gzip_packer::pack(std::string_view text, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + libdeflate_gzip_compress_bound(compressor_, text.size()));
    const std::size_t packed =
        libdeflate_gzip_compress(compressor_, text.data(), text.size(), out.data() + at, out.size() - at);
    // The bound always holds the member; nothing else makes libdeflate fail.
    if (packed == 0) throw std::logic_error("libdeflate: a gzip member larger than its bound");
    out.resize(at + packed);
}

std::string gzip_member(std::string_view text) {
    std::string out;
    gzip_packer().pack(text, out);
    return out;
}

}  // namespace feret
