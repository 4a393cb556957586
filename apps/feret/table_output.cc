#include "apps/feret/table_output.hh"

#include <algorithm>
#include <charconv>

#include "apps/feret/frames.hh"
#include "core/format.hh"
#include "core/run.hh"
#include "feret/config.hh"

namespace feret::command {

table_output::table_output(const std::string& path, const std::vector<std::string>& inputs, bool compress) {
    if (path.empty()) return;
    owned_ = std::make_unique<output_file>(path, inputs);
    file_ = owned_.get();
    if (!file_->error().empty()) throw std::runtime_error(file_->error());
    compress_ = compress;
}

table_output::table_output(std::unique_ptr<output_file> file, bool compress)
    : owned_(std::move(file)), file_(owned_.get()), compress_(compress) {}

table_output::table_output(output_set& outputs, const std::string& path, bool compress) {
    if (path.empty()) return;
    file_ = &outputs.open(path);
    if (!file_->error().empty()) throw std::runtime_error(file_->error());
    compress_ = compress;
}

table_output::~table_output() = default;

void table_output::write(std::string_view text) {
    if (!compress_) return put(text);
    kept_.append(text);
    // The size is tested even when `text` is empty; write_text relies on this after appending to
    // kept_ directly.
    if (kept_.size() >= gzip_member_text) pack_kept();
}

// Only ever adds packers, so repeated calls are cheap. It can reallocate the vector, so call it
// before threads start using pack().
void table_output::ready_packers(int workers) {
    while (packers_.size() < static_cast<std::size_t>(workers)) packers_.push_back(std::make_unique<gzip_packer>());
}

void table_output::write_packed(std::string_view members) {
    // The kept text comes earlier in the table than `members`, so it has to be written first.
    if (!kept_.empty()) pack_kept();
    put(members);
    // Tells commit() that the file already has a member, so no empty one is added.
    any_member_ = true;
}

void table_output::pack_kept() {
    ready_packers(1);
    member_.clear();
    pack(kept_, member_, 0);
    kept_.clear();
    put(member_);
    any_member_ = true;
}

void table_output::put(std::string_view bytes) {
    // A file's write fault is not reported here; it surfaces when end_frame() or commit() tests
    // flush() or commit() on the file.
    if (file_) return file_->write(bytes);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) fail_standard_output();
}

void table_output::end_frame() {
    // A stream's reader can decompress the whole frame now.
    if (compress_ && file_->streamed() && !kept_.empty()) pack_kept();
    if (file_) {
        if (!file_->flush()) throw std::runtime_error(file_->error());
    } else if (std::fflush(stdout) != 0) {
        fail_standard_output();
    }
}

void table_output::finish() {
    // An empty table is one empty member: gzip takes no file without one.
    if (compress_ && (!kept_.empty() || !any_member_)) pack_kept();
    if (file_) {
        if (!file_->flush()) throw std::runtime_error(file_->error());
    } else {
        end_frame();
    }
}

void table_output::commit() {
    finish();
    if (file_ && !file_->commit()) throw std::runtime_error(file_->error());
}

void table_output::fail_standard_output() {
    // errno is read before the message is built, since building strings may change it; zero is
    // reported as EIO.
    const int err = errno;
    throw std::runtime_error(std::string("cannot write standard output: ") + std::strerror(err != 0 ? err : EIO));
}

std::string header_line(const std::vector<std::string>& names) {
    std::string text = "timestep\tid";
    for (const std::string& name : names) text += "\t" + name;
    return text + "\n";
}

void append_integer(std::string& out, long long value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no test.
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, value);
    out.append(text, static_cast<std::size_t>(r.ptr - text));
}

// Writes the rows of positions [first, last) in order, each "TIMESTEP\t"
// followed by what append_values(text, position) appends.
void write_positions(table_output& out, long long timestep, std::size_t first, std::size_t last,
                     const chunk_workers& workers,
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
void write_lines(table_output& out, std::size_t first, std::size_t last, const chunk_workers& workers,
                 const std::function<void(std::string&, std::size_t)>& append_line) {
    write_text(out, first, last, workers, [&](std::string& t, std::size_t k) {
        append_line(t, k);
        t += '\n';
    });
}

void write_text(table_output& out, std::size_t first, std::size_t last, const chunk_workers& workers,
                const std::function<void(std::string&, std::size_t)>& append_text) {
    if (!out.compressed()) {
        // Chunks of positions formatted on every worker while the calling
        // thread writes the round before.
        write_rows(static_cast<long long>(first), static_cast<long long>(last), workers,
                   [&](std::string& t, long long k) { append_text(t, static_cast<std::size_t>(k)); },
                   [&](const std::string& t) { out.write(t); }, &out.rounds());
        return;
    }
    if (first >= last) return;
    // The first positions go to the text kept for the next member, on this
    // thread; their length says how many positions make a member's worth.
    std::string& kept = out.kept();
    const std::size_t probe_end = std::min(last, first + static_cast<std::size_t>(rows_per_chunk));
    const std::size_t before = kept.size();
    for (std::size_t k = first; k < probe_end; ++k) append_text(kept, k);
    if (probe_end == last) {
        out.write({});  // packs the text kept if it has come to a member's worth
        return;
    }
    // Positions a member: 16 at least, and no more than 64 chunks' worth
    // should the first positions have given next to no text.
    const double per_position =
        std::max(1.0, static_cast<double>(kept.size() - before) / static_cast<double>(probe_end - first));
    const std::size_t rows = static_cast<std::size_t>(std::clamp(
        static_cast<double>(gzip_member_text) / per_position, 16.0, static_cast<double>(64 * rows_per_chunk)));
    // Each chunk becomes a member where it is formatted, the first starting
    // with the text kept; the last stays text, kept for the next member,
    // when it is short of a member's worth.
    // A round of members is formatted and packed on every worker while the
    // calling thread writes the round before.
    const std::size_t chunks_per_round = static_cast<std::size_t>(workers.count);
    out.rounds().ready(chunks_per_round);
    out.member_rounds().ready(chunks_per_round);
    std::vector<std::string>* const text = out.rounds().text;
    std::vector<std::string>* const members = out.member_rounds().text;
    out.ready_packers(workers.count);
    std::size_t pending = 0;
    int side = 0;
    const auto write_pending = [&](int s) {
        for (std::size_t c = 0; c < pending; ++c) {
            if (!members[s][c].empty()) out.write_packed(members[s][c]);
            else out.write(text[s][c]);
        }
        pending = 0;
    };
    for (std::size_t start = probe_end; start < last; start += rows * chunks_per_round) {
        const std::size_t chunks = std::min(chunks_per_round, (last - start + rows - 1) / rows);
        std::vector<std::string>& t_now = text[side];
        std::vector<std::string>& m_now = members[side];
        if (start == probe_end) {
            t_now[0].clear();  // text of an earlier call
            t_now[0].swap(kept);
        }
        const int before = 1 - side;
        const auto format = [&](long long chunk, int w) {
            const std::size_t c = static_cast<std::size_t>(chunk);
            // In strings of the worker's own (their room taken from the
            // chunk's): the chunks' strings lie side by side.
            std::string t, m;
            t.swap(t_now[c]);
            m.swap(m_now[c]);
            if (c != 0 || start != probe_end) t.clear();
            const std::size_t begin = start + c * rows, end = std::min(last, begin + rows);
            for (std::size_t k = begin; k < end; ++k) append_text(t, k);
            m.clear();
            if (end < last || t.size() >= gzip_member_text) out.pack(t, m, w);
            t_now[c].swap(t);
            m_now[c].swap(m);
        };
        if (workers.run) {
            // Workers busy elsewhere: a round, then its writing here.
            workers(static_cast<long long>(chunks), format);
            pending = chunks;
            write_pending(side);
            continue;
        }
        parallel_chunks(workers.count, static_cast<long long>(chunks), format, [&] { write_pending(before); });
        pending = chunks;
        side = 1 - side;
    }
    write_pending(1 - side);
}

void append_values(std::string& t, long long id, const std::vector<dump_column>& columns, std::size_t row) {
    append_integer(t, id);
    for (const dump_column& c : columns) {
        // Columns may be interleaved in one array: with a stride of 3, row 2 is read at index 6.
        const std::size_t at = row * c.stride;
        // A column without values is read through its flags, so one of the two pointers must be
        // set.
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
            if (c == "area") {
                number(f->area);
            } else if (c == "distance") {
                number(f->distance);
            } else if (c == "normal") {
                for (double n : f->normal) number(n);
            } else if (c == "gap") {
                number(f->gap);
            } else {
                for (int i : f->image) {
                    t += separator;
                    append_integer(t, i);
                }
            }
        }
        t += '\n';
    }
}

void write_frame(table_output& out, long long timestep, const std::vector<std::uint32_t>& order,
                 const particle_set& p, const std::vector<dump_column>& columns, int workers) {
    // order[k] is a row index, not an ID; the ID and the column values are both looked up with it,
    // which keeps them on the same particle.
    write_positions(out, timestep, 0, order.size(), workers,
                    [&](std::string& t, std::size_t k) { append_values(t, p.ids[order[k]], columns, order[k]); });
}

}  // namespace feret::command
