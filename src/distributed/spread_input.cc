#include "distributed/spread_input.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <mpi.h>

#include "distributed/distributed.hh"
#include "feret/error.hh"
#include "io/dump_parser.hh"
#include "io/text_input.hh"

namespace feret::distributed {

namespace {

constexpr std::size_t count_chunk = std::size_t(1) << 22;  // bytes a rank reads at a time to count lines
constexpr std::size_t sample = std::size_t(1) << 16;       // text after the header the window is sized from
constexpr long long least_window = 64;                     // bytes a window grows by at least

// The next frame's timestep as `parser` (rank 0's; null on the others)
// sees it ahead (dump_reader::peek_timestep): rank 0's arguments as it
// leaves them, also when it finds nothing, handed to every rank.
bool peek_on_rank_0(dump_parser* parser, long long& timestep, long long& line) {
    long long answer[3] = {0, timestep, line};
    together([&] {
        if (parser) answer[0] = parser->scan_ahead(&answer[1], &answer[2]);
    });
    broadcast(answer, 3);
    timestep = answer[1];
    line = answer[2];
    return answer[0] != 0;
}

// What rank 0 hands out about a frame: its header, where its atom lines
// start and the window to count them in.
struct frame_start {
    bool got = false;       // a frame follows
    long long start = 0;    // byte offset of the first atom line
    long long guess = 0;    // bytes of atom lines expected
    long long window = 0;   // end of the first window: a little past the guess
};

// A frame's start as rank 0 tells it (message_bytes), and back.
void pack(const frame_start& s, const dump_frame& f, message_bytes& p) {
    p.put(s.got);
    if (!s.got) return;
    p.put(s.start);
    p.put(s.guess);
    p.put(s.window);
    p.put(f.timestep);
    p.put(f.timestep_line);
    p.put(f.atoms);
    p.put(f.first_atom_line);
    for (int a = 0; a < 3; ++a) {
        p.put(f.box[a]);
        p.put(f.box_flags[a]);
    }
    p.put(f.column_names.size());
    for (const std::string& name : f.column_names) p.put(name);
}

void unpack(message_bytes& u, frame_start& s, dump_frame& f) {
    u.get(s.got);
    if (!s.got) return;
    u.get(s.start);
    u.get(s.guess);
    u.get(s.window);
    u.get(f.timestep);
    u.get(f.timestep_line);
    u.get(f.atoms);
    u.get(f.first_atom_line);
    for (int a = 0; a < 3; ++a) {
        u.get(f.box[a]);
        u.get(f.box_flags[a]);
        f.periodic[a] = f.box_flags[a] == "pp";
    }
    std::size_t columns = 0;
    u.get(columns);
    f.column_names.resize(columns);
    for (std::string& name : f.column_names) u.get(name);
}

}  // namespace

bool splittable(const std::string& path) {
    // Looked at before opening: opening a FIFO would wait for a writer.
    struct stat st {};
    if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char magic[4] = {0, 0, 0, 0};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const ssize_t got = regular ? ::pread(fd, magic, sizeof magic, 0) : 0;
    const bool compressed = got > 0 && text::is_compressed(magic, static_cast<std::size_t>(got));
    ::close(fd);
    return regular && !compressed;
}

namespace {

// One plain file read by all ranks together: rank 0 reads its headers, and
// the ranks count and parse each frame's atom lines by byte ranges.
struct file_share {
    dump_parser parser;    // this rank's lines; on rank 0 also the headers
    std::string path;
    std::string name;
    int fd = -1;           // for counting lines by byte ranges
    long long size = 0;    // of the file
    int rank = 0, ranks = 1;
    // Opened only while needed: the descriptor while a frame's lines are
    // counted, and on ranks but 0 the lines while some are parsed, so that
    // a dump of many pieces takes no more descriptors than dump_series.
    bool lazy = false;

    file_share() = default;
    file_share(const file_share&) = delete;
    file_share& operator=(const file_share&) = delete;
    ~file_share() {
        if (fd >= 0) ::close(fd);
    }

    // Opens the file on this rank: its lines (when lazy, on rank 0 only)
    // and the descriptor the lines are counted through (when lazy, closed
    // again once the file is known to be a plain one).
    void open(const std::string& file, bool lazily) {
        rank = distributed::rank();
        ranks = distributed::ranks();
        path = file;
        name = text::input_name(file);
        lazy = lazily;
        const std::string refused = name + ": only a plain regular file is read by byte ranges";
        if (file == "-") throw std::logic_error(refused);
        if (!lazy || rank == 0) open_lines();
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0)
            throw input_error(name, 0, std::string("cannot open: ") + std::strerror(errno));
        unsigned char magic[2] = {0, 0};
        if (!S_ISREG(st.st_mode) || (::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b))
            throw std::logic_error(refused);
        size = static_cast<long long>(st.st_size);
        if (lazy) close_descriptor();
    }

    void close_descriptor() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // The descriptor to count lines through, opened again if need be.
    void open_descriptor() {
        if (fd >= 0) return;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw input_error(name, 0, std::string("cannot open: ") + std::strerror(errno));
    }

    // The file's lines, opened if need be.
    void open_lines() {
        if (parser.text) return;
        parser.text = std::make_unique<text::line_reader>(path, "a text dump");
        parser.line = parser.text->line();
    }

    [[noreturn]] void fail_reading(long long line) const {
        throw input_error(name, line, std::string("cannot read: ") + std::strerror(errno));
    }

    // Rank 0: reads the next header into `f` and sizes the first window
    // from the mean length of the whole lines in the text that follows.
    frame_start read_header(dump_frame& f) {
        if (!parser.read_header(f)) return frame_start{};
        return sized(f);
    }

    // Rank 0, its header just read into `f`: where the atom lines start and
    // the window to count them in.
    frame_start sized(const dump_frame& f) {
        frame_start s;
        s.got = true;
        s.start = parser.text->offset();
        const std::string_view ahead = parser.text->peek(sample);
        long long lines = 0, bytes = 0;
        for (const char* p = ahead.data(); lines < f.atoms;) {
            const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(ahead.data() + ahead.size() - p));
            if (!nl) break;
            p = static_cast<const char*>(nl) + 1;
            bytes = p - ahead.data();
            ++lines;
        }
        // Without a whole line in the sample, a line is longer than it.
        const long long mean = lines > 0 ? (bytes + lines - 1) / lines : static_cast<long long>(ahead.size()) + 1;
        s.guess = f.atoms > (size - s.start) / mean ? size - s.start : mean * f.atoms;
        // A little more, so that the window mostly takes in the line after the frame's.
        s.window = std::min(size, s.start + s.guess + s.guess / 32 + 2 * mean);
        return s;
    }

    // The lines that start in [from, to) of the atom text that starts at
    // `start`, and where the first of them starts (-1 for none).
    std::pair<long long, long long> count_lines(long long start, long long from, long long to, long long line,
                                                std::vector<char>& chunk) {
        to = std::min(to, size);
        if (from >= to) return {0, -1};
        long long count = 0, first = -1;
        if (from == start) {
            count = 1;
            first = from;
        }
        // A line starts after each '\n' in [from - 1, to - 1), from - 1 being in the atom text.
        if (chunk.empty()) chunk.resize(count_chunk);
        for (long long at = from == start ? from : from - 1; at < to - 1;) {
            const std::size_t want = static_cast<std::size_t>(std::min<long long>(to - 1 - at, static_cast<long long>(chunk.size())));
            const ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got == 0) errno = EIO;  // the file got shorter
                fail_reading(line);
            }
            const char* const base = chunk.data();
            for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, '\n', base + got - p))); ++p) {
                if (first < 0) first = at + (p - base) + 1;
                ++count;
            }
            at += got;
        }
        return {count, first};
    }

    // Reads this rank's share of the atom lines of the frame whose header
    // is in `f`, appended to `out` when `parse` (keep: a flag per column),
    // else only looking for ITEM lines among them; rank 0 then stands where
    // the next header starts. f.first_row: the frame's row of this rank's
    // first line; returns the number of its lines. chunk: room for counting.
    long long atoms(dump_frame& f, const frame_start& s, const std::vector<char>& keep, bool parse,
                    std::vector<std::vector<double>>& out, std::vector<char>& chunk) {
        f.first_row = 0;
        long long taken = 0;
        long long next_header = s.start;
        if (f.atoms > 0) {
            struct closer {
                file_share& file;
                ~closer() {
                    if (file.lazy) file.close_descriptor();
                }
            } closing{*this};
            // Counts the lines of the window, rank by rank, until it holds
            // more than the frame's or the file's end. The ranks share the
            // bytes expected evenly; the last one also takes what the window
            // holds beyond, which is mostly the frames after.
            long long window = s.window, shared = s.guess;
            std::vector<long long> counts;
            long long lines = 0;
            for (;;) {
                const long long span = window - s.start;
                shared = std::min(shared, span);
                const auto cut = [&](int q) {
                    return q == ranks ? window : s.start + share_start(shared, q, ranks);
                };
                const long long from = cut(rank), to = cut(rank + 1);
                std::pair<long long, long long> mine;
                together([&] {
                    open_descriptor();
                    mine = count_lines(s.start, from, to, f.first_atom_line, chunk);
                });
                counts = all_gather({mine.first, mine.second});
                lines = 0;
                for (int q = 0; q < ranks; ++q) lines += counts[2 * static_cast<std::size_t>(q)];
                if (lines > f.atoms || window >= size) break;
                window = std::min(size, s.start + std::max(2 * span, span + least_window));
                shared = window - s.start;
            }
            long long before = 0;  // the frame's row of this rank's first line
            for (int q = 0; q < rank; ++q) before += counts[2 * static_cast<std::size_t>(q)];
            const long long held = counts[2 * static_cast<std::size_t>(rank)];
            const long long first = counts[2 * static_cast<std::size_t>(rank) + 1];
            const long long rows = std::clamp(f.atoms - before, 0LL, held);
            f.first_row = static_cast<std::size_t>(std::min(before, f.atoms));
            long long after = -1;  // where the line after the frame's starts, if this rank has it
            together([&] {
                if (rows > 0) {
                    open_lines();
                    for (auto& v : out)
                        if (v.capacity() < v.size() + static_cast<std::size_t>(rows))
                            v.reserve(std::max(v.size() + static_cast<std::size_t>(rows), v.capacity() + v.capacity() / 2));
                    parser.text->seek(first, f.first_atom_line - 1 + before);
                    parser.line = parser.text->line();
                    const char *b, *e;
                    for (long long k = 0; k < rows; ++k) {
                        if (!parser.next_line(b, e)) {
                            errno = EIO;  // the file got shorter
                            fail_reading(parser.line + 1);
                        }
                        if (parse)
                            parser.take_atom_line(f, before + k, b, e, keep, out);
                        else if (is_dump_item_line(b, e))
                            parser.fail_count(f, before + k, false);
                    }
                    if (rows < held) after = parser.text->offset();
                } else if (before == f.atoms && held > 0) {
                    after = first;
                }
                if (rank == ranks - 1 && lines < f.atoms) {
                    open_lines();
                    parser.line = f.first_atom_line - 1 + lines;
                    parser.fail_count(f, lines, true);
                }
            });
            after = largest(after);
            next_header = lines == f.atoms ? size : after;
            taken = rows;
            if (lazy && rank != 0) parser.text.reset();
        }
        if (rank == 0) {
            parser.text->seek(next_header, f.first_atom_line - 1 + f.atoms);
            parser.line = parser.text->line();
            parser.atoms_done(f);
        }
        return taken;
    }
};

}  // namespace

struct spread_dump_reader::impl : file_share {
    std::vector<char> chunk;

    // Rank 0 reads the header and every rank gets it; false at the end of the dump.
    bool header(dump_frame& f, frame_start& s) {
        together([&] {
            if (rank == 0) s = read_header(f);
        });
        message_bytes p;
        if (rank == 0) pack(s, f, p);
        share_text(p.bytes);
        if (rank != 0) unpack(p, s, f);
        if (s.got) f.pieces.assign(1, dump_piece{name, 0, f.timestep_line, f.first_atom_line});
        return s.got;
    }
};

spread_dump_reader::spread_dump_reader(const std::string& path) : impl_(std::make_unique<impl>()) {
    together([&] { impl_->open(path, false); });
}

spread_dump_reader::~spread_dump_reader() = default;
spread_dump_reader::spread_dump_reader(spread_dump_reader&&) noexcept = default;
spread_dump_reader& spread_dump_reader::operator=(spread_dump_reader&&) noexcept = default;

bool spread_dump_reader::next(dump_frame& frame, const std::function<bool(const std::string&)>& keep,
                              const std::function<bool(const std::string&)>& finite) {
    impl& m = *impl_;
    frame_start s;
    if (!m.header(frame, s)) return false;
    const std::vector<char> kept = choose_columns(frame, keep, finite);
    for (auto& v : frame.values) v.clear();
    m.atoms(frame, s, kept, true, frame.values, m.chunk);
    return true;
}

bool spread_dump_reader::skip(dump_frame& header_only) {
    impl& m = *impl_;
    frame_start s;
    if (!m.header(header_only, s)) return false;
    header_only.kept.clear();
    header_only.values.clear();
    m.atoms(header_only, s, {}, false, header_only.values, m.chunk);
    header_only.first_row = 0;
    return true;
}

bool spread_dump_reader::peek_timestep(long long& timestep, long long& line) {
    impl& m = *impl_;
    return peek_on_rank_0(m.rank == 0 ? &m.parser : nullptr, timestep, line);
}

const std::string& spread_dump_reader::name() const { return impl_->name; }

bool pieces_splittable(const std::vector<std::string>& paths) {
    if (paths.empty()) return false;
    for (const std::string& p : paths)
        if (!splittable(p)) return false;
    return true;
}

struct spread_pieces_reader::impl {
    std::vector<std::string> paths;
    std::vector<std::string> names;  // the pieces' names in messages
    // One file share a piece, opened only while needed (file_share::lazy).
    std::vector<std::unique_ptr<file_share>> pieces;
    std::vector<dump_frame> headers;   // the pending frame's header, per piece
    std::vector<frame_start> starts;   // where each piece's atom lines start
    std::vector<char> chunk;           // room for counting lines
    std::vector<std::vector<double>> held;  // this rank's rows of every piece, in row order
    int rank = 0, ranks = 1;
    bool started = false;  // a header has been looked for
    bool ended = false;    // the pieces are read to the end
    bool any = false;      // a frame has been read

    // Rank 0 reads the header of every piece, checks them as dump_series
    // does and every rank gets them; false at the end of the dump.
    bool header(dump_frame& f) {
        if (ended) return false;
        bool got = false;
        together([&] {
            if (rank != 0) return;
            std::vector<dump_parser*> parsers;
            for (auto& p : pieces) parsers.push_back(&p->parser);
            got = read_piece_headers(parsers, headers);
            if (!got && !started) parsers[0]->fail(parsers[0]->line, "empty input: it holds no dump frame");
            if (got)
                for (std::size_t k = 0; k < pieces.size(); ++k) starts[k] = pieces[k]->sized(headers[k]);
        });
        started = true;
        message_bytes p;
        if (rank == 0) {
            p.put(got);
            if (got)
                for (std::size_t k = 0; k < pieces.size(); ++k) pack(starts[k], headers[k], p);
        }
        share_text(p.bytes);
        p.get(got);
        if (rank != 0 && got)
            for (std::size_t k = 0; k < pieces.size(); ++k) unpack(p, starts[k], headers[k]);
        if (!got) {
            // As dump_series closes an input that has ended.
            ended = true;
            pieces.clear();
            return false;
        }
        join_piece_headers(headers, names, f);
        f.first_row = 0;
        return true;
    }

    // The rows the ranks hold after reading the pieces, this rank's in
    // `held` (mine: its first row of the frame and its rows, per piece),
    // handed round so that each rank holds rows [first_row, first_row +
    // its share) of the frame in f.values.
    void share_out(dump_frame& f, const std::vector<long long>& mine) {
        const long long total = f.atoms;
        const auto share_from = [&](int q) { return share_start(total, q, ranks); };
        const long long from = share_from(rank);
        f.first_row = static_cast<std::size_t>(from);
        if (ranks == 1) {
            for (std::size_t j = 0; j < f.values.size(); ++j) std::swap(f.values[j], held[j]);
            return;
        }
        const long long to = share_from(rank + 1);
        const std::vector<long long> all = all_gather(mine);
        if (f.values.empty()) return;
        const std::size_t n = pieces.size();
        const auto overlap = [](long long a, long long b, long long c, long long d) {
            return std::max(0LL, std::min(b, d) - std::max(a, c));
        };
        // What this rank sends each rank: its rows in its share, in row order.
        std::vector<int> send(static_cast<std::size_t>(ranks), 0), send_at(send.size(), 0);
        for (int q = 0; q < ranks; ++q) {
            long long rows = 0;
            for (std::size_t k = 0; k < n; ++k)
                rows += overlap(mine[2 * k], mine[2 * k] + mine[2 * k + 1], share_from(q), share_from(q + 1));
            send[static_cast<std::size_t>(q)] = static_cast<int>(rows);
            if (q > 0) send_at[static_cast<std::size_t>(q)] = send_at[static_cast<std::size_t>(q) - 1] + send[static_cast<std::size_t>(q) - 1];
        }
        // What it receives: from each rank, that rank's rows in this rank's share, piece after piece.
        struct run {
            long long row, rows;
        };
        std::vector<run> runs;
        std::vector<int> receive(static_cast<std::size_t>(ranks), 0), receive_at(receive.size(), 0);
        for (int q = 0; q < ranks; ++q) {
            long long rows = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const long long first = all[2 * (n * static_cast<std::size_t>(q) + k)];
                const long long count = all[2 * (n * static_cast<std::size_t>(q) + k) + 1];
                const long long got = overlap(first, first + count, from, to);
                if (got == 0) continue;
                runs.push_back({std::max(first, from), got});
                rows += got;
            }
            receive[static_cast<std::size_t>(q)] = static_cast<int>(rows);
            if (q > 0) receive_at[static_cast<std::size_t>(q)] = receive_at[static_cast<std::size_t>(q) - 1] + receive[static_cast<std::size_t>(q) - 1];
        }
        std::vector<double> arrived(static_cast<std::size_t>(to - from));
        for (std::size_t j = 0; j < f.values.size(); ++j) {
            MPI_Alltoallv(held[j].data(), send.data(), send_at.data(), MPI_DOUBLE, arrived.data(), receive.data(),
                          receive_at.data(), MPI_DOUBLE, MPI_COMM_WORLD);
            std::vector<double>().swap(held[j]);
            std::vector<double>& out = f.values[j];
            out.resize(arrived.size());
            std::size_t at = 0;
            for (const run& r : runs) {
                std::copy_n(arrived.begin() + static_cast<long>(at), r.rows, out.begin() + (r.row - from));
                at += static_cast<std::size_t>(r.rows);
            }
        }
    }

    // This rank's share of the atom lines of every piece, piece after
    // piece, parsed when `parse`; `mine` gets each piece's first row and
    // rows of this rank.
    void atoms(const std::vector<char>& keep, bool parse, std::vector<long long>& mine) {
        mine.assign(2 * pieces.size(), 0);
        std::size_t row = 0;  // the frame's row of the piece's first line
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const long long rows = pieces[k]->atoms(headers[k], starts[k], keep, parse, held, chunk);
            mine[2 * k] = static_cast<long long>(row + headers[k].first_row);
            mine[2 * k + 1] = rows;
            row += static_cast<std::size_t>(headers[k].atoms);
        }
    }
};

spread_pieces_reader::spread_pieces_reader(const std::vector<std::string>& paths) : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    m.paths = paths;
    m.rank = rank();
    m.ranks = ranks();
    for (const std::string& p : paths) m.names.push_back(text::input_name(p));
    m.headers.resize(paths.size());
    m.starts.resize(paths.size());
    // Opened in order, as dump_series opens them: the first that cannot be is the fault.
    together([&] {
        if (paths.empty()) throw std::logic_error("a per-processor dump without pieces");
        for (const std::string& p : paths) {
            m.pieces.push_back(std::make_unique<file_share>());
            m.pieces.back()->open(p, true);
        }
    });
}

spread_pieces_reader::~spread_pieces_reader() = default;
spread_pieces_reader::spread_pieces_reader(spread_pieces_reader&&) noexcept = default;
spread_pieces_reader& spread_pieces_reader::operator=(spread_pieces_reader&&) noexcept = default;

bool spread_pieces_reader::next(dump_frame& frame, const std::function<bool(const std::string&)>& keep,
                                const std::function<bool(const std::string&)>& finite) {
    impl& m = *impl_;
    if (!m.header(frame)) return false;
    const std::vector<char> kept = choose_columns(frame, keep, finite);
    m.held.resize(frame.values.size());
    for (auto& v : m.held) v.clear();
    for (auto& v : frame.values) v.clear();
    std::vector<long long> mine;
    m.atoms(kept, true, mine);
    m.share_out(frame, mine);
    m.any = true;
    return true;
}

bool spread_pieces_reader::skip(dump_frame& header_only) {
    impl& m = *impl_;
    if (!m.header(header_only)) return false;
    header_only.kept.clear();
    header_only.values.clear();
    m.held.clear();
    std::vector<long long> mine;
    m.atoms({}, false, mine);
    header_only.first_row = 0;
    m.any = true;
    return true;
}

bool spread_pieces_reader::peek_timestep(long long& timestep, long long& line, std::string& file) {
    impl& m = *impl_;
    // dump_series looks ahead in the first piece of the input last read from, while it is open.
    if (!m.any || m.ended) return false;
    file = m.names[0];
    return peek_on_rank_0(m.rank == 0 ? &m.pieces[0]->parser : nullptr, timestep, line);
}

const std::vector<std::string>& spread_pieces_reader::files() const { return impl_->paths; }

}  // namespace feret::distributed
