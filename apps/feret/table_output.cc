#include "apps/feret/table_output.hh"

#include <algorithm>
#include <charconv>

#include "apps/feret/frames.hh"
#include "core/format.hh"
#include "core/run.hh"
#include "feret/config.hh"

namespace feret::command {

std::string header_line(int slices) {
    std::string text = "timestep\tid\tlower\tupper\tvolume\tboundary";
    for (int k = 0; k <= slices; ++k) text += "\tp" + std::to_string(k);
    return text + "\n";
}

void append_integer(std::string& out, long long value) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, value);
    out.append(text, static_cast<std::size_t>(r.ptr - text));
}

// Writes the rows of positions [first, last) in order, each "TIMESTEP\t"
// followed by what append_values(text, position) appends.
void write_positions(table_output& out, long long timestep, std::size_t first, std::size_t last, int workers,
                     const std::function<void(std::string&, std::size_t)>& append_values) {
    std::string stamp;
    append_integer(stamp, timestep);
    stamp += '\t';
    write_lines(out, first, last, workers, [&](std::string& t, std::size_t k) {
        t += stamp;
        append_values(t, k);
    });
}

// The lines of positions [first, last) in order, formatted on `workers` threads.
void write_lines(table_output& out, std::size_t first, std::size_t last, int workers,
                 const std::function<void(std::string&, std::size_t)>& append_line) {
    const long long chunks_per_round = 4LL * workers;
    std::vector<std::string> text(static_cast<std::size_t>(chunks_per_round));
    const long long end_all = static_cast<long long>(last);
    for (long long start = static_cast<long long>(first); start < end_all; start += rows_per_chunk * chunks_per_round) {
        parallel_chunks(workers, chunks_per_round, [&](long long c, int) {
            std::string& t = text[static_cast<std::size_t>(c)];
            t.clear();
            const long long begin = start + c * rows_per_chunk;
            const long long end = std::min(end_all, begin + rows_per_chunk);
            for (long long k = begin; k < end; ++k) {
                append_line(t, static_cast<std::size_t>(k));
                t += '\n';
            }
        });
        for (const std::string& t : text) out.write(t);
    }
}

// Appends "ID\tlower\tupper\tvolume\tboundary" and, with slices, "\tp0 ... \tpS".
void append_values(std::string& t, long long id, double lower, double upper, double volume, bool boundary,
                   const double* profile, int slices) {
    append_integer(t, id);
    for (double v : {lower, upper, volume}) {
        t += '\t';
        append_shortest(t, v);
    }
    t += boundary ? "\t1" : "\t0";
    for (int j = 0; slices > 0 && j <= slices; ++j) {
        t += '\t';
        append_shortest(t, profile[j]);
    }
}

void write_frame(table_output& out, long long timestep, const std::vector<std::uint32_t>& order,
                 const particle_set& p, const measurements& m, int slices, int workers) {
    const std::size_t width = static_cast<std::size_t>(slices) + 1;
    write_positions(out, timestep, 0, order.size(), workers, [&](std::string& t, std::size_t k) {
        const std::size_t r = order[k];
        append_values(t, p.ids[r], m.lower[r], m.upper[r], m.volume[r], !m.boundary.empty() && m.boundary[r] != 0,
                      slices > 0 ? &m.profile[r * width] : nullptr, slices);
    });
}

}  // namespace feret::command
