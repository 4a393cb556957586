#include "apps/feret/table_output.hh"

#include <algorithm>
#include <charconv>

#include "apps/feret/frames.hh"
#include "core/format.hh"
#include "core/run.hh"
#include "feret/config.hh"

namespace feret::command {

std::string header_line(const std::vector<std::string>& names) {
    std::string text = "timestep\tid";
    for (const std::string& name : names) text += "\t" + name;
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
    write_text(out, first, last, workers, [&](std::string& t, std::size_t k) {
        append_line(t, k);
        t += '\n';
    });
}

void write_text(table_output& out, std::size_t first, std::size_t last, int workers,
                const std::function<void(std::string&, std::size_t)>& append_text) {
    const long long chunks_per_round = 4LL * workers;
    std::vector<std::string> text(static_cast<std::size_t>(chunks_per_round));
    const long long end_all = static_cast<long long>(last);
    for (long long start = static_cast<long long>(first); start < end_all; start += rows_per_chunk * chunks_per_round) {
        parallel_chunks(workers, chunks_per_round, [&](long long c, int) {
            std::string& t = text[static_cast<std::size_t>(c)];
            t.clear();
            const long long begin = start + c * rows_per_chunk;
            const long long end = std::min(end_all, begin + rows_per_chunk);
            for (long long k = begin; k < end; ++k) append_text(t, static_cast<std::size_t>(k));
        });
        for (const std::string& t : text) out.write(t);
    }
}

void append_values(std::string& t, long long id, const std::vector<dump_column>& columns, std::size_t row) {
    append_integer(t, id);
    for (const dump_column& c : columns) {
        const std::size_t at = row * c.stride;
        if (c.values) {
            t += '\t';
            append_shortest(t, c.values[at]);
        } else {
            t += c.flags[at] ? "\t1" : "\t0";
        }
    }
}

void append_faces(std::string& t, const std::string& stamp, long long id, const cell_face* begin,
                  const cell_face* end, const std::function<long long(int)>& neighbour_id,
                  const std::vector<std::string>& columns, bool dump) {
    const char separator = dump ? ' ' : '\t';
    const auto number = [&](double v) {
        t += separator;
        if (dump) append_dump_number(t, v);
        else append_shortest(t, v);
    };
    for (const cell_face* f = begin; f != end; ++f) {
        t += stamp;
        append_integer(t, id);
        t += separator;
        append_integer(t, neighbour_id(f->neighbour));
        for (const std::string& c : columns) {
            if (c == "area") number(f->area);
            else if (c == "distance") number(f->distance);
            else for (double n : f->normal) number(n);
        }
        t += '\n';
    }
}

void write_frame(table_output& out, long long timestep, const std::vector<std::uint32_t>& order,
                 const particle_set& p, const std::vector<dump_column>& columns, int workers) {
    write_positions(out, timestep, 0, order.size(), workers,
                    [&](std::string& t, std::size_t k) { append_values(t, p.ids[order[k]], columns, order[k]); });
}

}  // namespace feret::command
