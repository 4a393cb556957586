#include "analysis/spread_input.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#ifdef FERET_MPI
#include <mpi.h>
#endif

#include "analysis/distributed.hh"
#include "analysis/dump_parser.hh"
#include "analysis/error.hh"
#include "analysis/text_input.hh"

namespace feret::distributed {

namespace {

constexpr std::size_t count_chunk = std::size_t(1) << 22;  // bytes a rank reads at a time to count lines
constexpr std::size_t sample = std::size_t(1) << 16;       // text after the header the window is sized from
constexpr long long least_window = 64;                     // bytes a window grows by at least

// ---- The few collectives the reader needs; one rank's own values when the run is not distributed.

// Runs body() on every rank; when it throws anywhere, every rank throws the lowest rank's fault.
void agree(const std::function<void()>& body) {
    if (active())
        together(body);
    else
        body();
}

void broadcast(std::string& bytes) {
#ifdef FERET_MPI
    if (!active()) return;
    long long size = static_cast<long long>(bytes.size());
    MPI_Bcast(&size, 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
    bytes.resize(static_cast<std::size_t>(size));
    MPI_Bcast(bytes.data(), static_cast<int>(size), MPI_CHAR, 0, MPI_COMM_WORLD);
#else
    (void)bytes;
#endif
}

// Every rank's `mine` (the same number of values on each), rank after rank.
std::vector<long long> all_gather(const std::vector<long long>& mine) {
    std::vector<long long> all(mine.size() * static_cast<std::size_t>(ranks()));
#ifdef FERET_MPI
    if (active()) {
        MPI_Allgather(mine.data(), static_cast<int>(mine.size()), MPI_LONG_LONG, all.data(),
                      static_cast<int>(mine.size()), MPI_LONG_LONG, MPI_COMM_WORLD);
        return all;
    }
#endif
    std::copy(mine.begin(), mine.end(), all.begin());
    return all;
}

long long largest(long long mine) {
#ifdef FERET_MPI
    if (active()) {
        long long most = mine;
        MPI_Allreduce(&mine, &most, 1, MPI_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
        return most;
    }
#endif
    return mine;
}

// ---- A frame's header as bytes, for rank 0 to hand to the others.

struct packer {
    std::string bytes;
    void raw(const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); }
    void number(long long v) { raw(&v, sizeof v); }
    void number(double v) { raw(&v, sizeof v); }
    void text(const std::string& s) {
        number(static_cast<long long>(s.size()));
        bytes += s;
    }
};

struct unpacker {
    const std::string& bytes;
    std::size_t at = 0;
    void raw(void* p, std::size_t n) {
        std::memcpy(p, bytes.data() + at, n);
        at += n;
    }
    long long whole() {
        long long v;
        raw(&v, sizeof v);
        return v;
    }
    double real() {
        double v;
        raw(&v, sizeof v);
        return v;
    }
    std::string text() {
        const std::size_t n = static_cast<std::size_t>(whole());
        std::string s = bytes.substr(at, n);
        at += n;
        return s;
    }
};

// What rank 0 hands out about a frame: its header, where its atom lines
// start and the window to count them in.
struct frame_start {
    bool got = false;       // a frame follows
    long long start = 0;    // byte offset of the first atom line
    long long guess = 0;    // bytes of atom lines expected
    long long window = 0;   // end of the first window: a little past the guess
};

void pack(const frame_start& s, const dump_frame& f, packer& p) {
    p.number(static_cast<long long>(s.got));
    if (!s.got) return;
    p.number(s.start);
    p.number(s.guess);
    p.number(s.window);
    p.number(f.timestep);
    p.number(f.timestep_line);
    p.number(f.atoms);
    p.number(f.first_atom_line);
    for (int a = 0; a < 3; ++a) {
        p.number(f.box[a][0]);
        p.number(f.box[a][1]);
        p.text(f.box_flags[a]);
    }
    p.number(static_cast<long long>(f.column_names.size()));
    for (const std::string& name : f.column_names) p.text(name);
}

void unpack(unpacker& u, frame_start& s, dump_frame& f) {
    s.got = u.whole() != 0;
    if (!s.got) return;
    s.start = u.whole();
    s.guess = u.whole();
    s.window = u.whole();
    f.timestep = u.whole();
    f.timestep_line = u.whole();
    f.atoms = u.whole();
    f.first_atom_line = u.whole();
    for (int a = 0; a < 3; ++a) {
        f.box[a][0] = u.real();
        f.box[a][1] = u.real();
        f.box_flags[a] = u.text();
        f.periodic[a] = f.box_flags[a] == "pp";
    }
    f.column_names.resize(static_cast<std::size_t>(u.whole()));
    for (std::string& name : f.column_names) name = u.text();
}

}  // namespace

bool splittable(const std::string& path) {
    // Looked at before opening: opening a FIFO would wait for a writer.
    struct stat st {};
    if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char magic[2] = {0, 0};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool gzip = regular && ::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    ::close(fd);
    return regular && !gzip;
}

struct spread_dump_reader::impl {
    dump_parser parser;    // this rank's lines; on rank 0 also the headers
    std::string name;
    int fd = -1;           // for counting lines by byte ranges
    long long size = 0;    // of the file
    int rank = 0, ranks = 1;
    std::vector<char> chunk;

    ~impl() {
        if (fd >= 0) ::close(fd);
    }

    [[noreturn]] void fail_reading(long long line) const {
        throw input_error(name, line, std::string("cannot read: ") + std::strerror(errno));
    }

    // Rank 0: reads the next header into `f` and sizes the first window
    // from the mean length of the whole lines in the text that follows.
    frame_start read_header(dump_frame& f) {
        frame_start s;
        s.got = parser.read_header(f);
        if (!s.got) return s;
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

    // Rank 0 reads the header and every rank gets it; false at the end of the dump.
    bool header(dump_frame& f, frame_start& s) {
        agree([&] {
            if (rank == 0) s = read_header(f);
        });
        packer p;
        if (rank == 0) pack(s, f, p);
        broadcast(p.bytes);
        if (rank != 0) {
            unpacker u{p.bytes};
            unpack(u, s, f);
        }
        if (s.got) f.pieces.assign(1, dump_piece{name, 0, f.timestep_line, f.first_atom_line});
        return s.got;
    }

    // The lines that start in [from, to) of the atom text that starts at
    // `start`, and where the first of them starts (-1 for none).
    std::pair<long long, long long> count_lines(long long start, long long from, long long to, long long line) {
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
    // is in `f`, into f.values when `parse` (keep: a flag per column), else
    // only looking for ITEM lines among them; rank 0 then stands where the
    // next header starts.
    void atoms(dump_frame& f, const frame_start& s, const std::vector<char>& keep, bool parse) {
        for (auto& v : f.values) v.clear();
        f.first_row = 0;
        long long next_header = s.start;
        if (f.atoms > 0) {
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
                    return q == ranks ? window : s.start + shared / ranks * q + shared % ranks * q / ranks;
                };
                const long long from = cut(rank), to = cut(rank + 1);
                std::pair<long long, long long> mine;
                agree([&] { mine = count_lines(s.start, from, to, f.first_atom_line); });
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
            agree([&] {
                if (rows > 0) {
                    for (auto& v : f.values) v.reserve(static_cast<std::size_t>(rows));
                    parser.text->seek(first, f.first_atom_line - 1 + before);
                    parser.line = parser.text->line();
                    const char *b, *e;
                    for (long long k = 0; k < rows; ++k) {
                        if (!parser.next_line(b, e)) {
                            errno = EIO;  // the file got shorter
                            fail_reading(parser.line + 1);
                        }
                        if (parse)
                            parser.take_atom_line(f, before + k, b, e, keep, f.values);
                        else if (is_dump_item_line(b, e))
                            parser.fail_count(f, before + k, false);
                    }
                    if (rows < held) after = parser.text->offset();
                } else if (before == f.atoms && held > 0) {
                    after = first;
                }
                if (rank == ranks - 1 && lines < f.atoms) {
                    parser.line = f.first_atom_line - 1 + lines;
                    parser.fail_count(f, lines, true);
                }
            });
            after = largest(after);
            next_header = lines == f.atoms ? size : after;
        }
        if (rank == 0) {
            parser.text->seek(next_header, f.first_atom_line - 1 + f.atoms);
            parser.line = parser.text->line();
            parser.atoms_done(f);
        }
    }
};

spread_dump_reader::spread_dump_reader(const std::string& path) : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    m.rank = rank();
    m.ranks = ranks();
    m.name = text::input_name(path);
    agree([&] {
        const std::string refused = m.name + ": only a plain regular file is read by byte ranges";
        if (path == "-") throw std::logic_error(refused);
        m.parser.text = std::make_unique<text::line_reader>(path, "a text dump");
        m.parser.line = m.parser.text->line();
        m.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (m.fd < 0 || ::fstat(m.fd, &st) != 0)
            throw input_error(m.name, 0, std::string("cannot open: ") + std::strerror(errno));
        unsigned char magic[2] = {0, 0};
        if (!S_ISREG(st.st_mode) || (::pread(m.fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b))
            throw std::logic_error(refused);
        m.size = static_cast<long long>(st.st_size);
    });
}

spread_dump_reader::~spread_dump_reader() = default;
spread_dump_reader::spread_dump_reader(spread_dump_reader&&) noexcept = default;
spread_dump_reader& spread_dump_reader::operator=(spread_dump_reader&&) noexcept = default;

bool spread_dump_reader::next(dump_frame& frame, const std::function<bool(const std::string&)>& keep) {
    impl& m = *impl_;
    frame_start s;
    if (!m.header(frame, s)) return false;
    const std::vector<char> kept = choose_columns(frame, keep);
    m.atoms(frame, s, kept, true);
    return true;
}

bool spread_dump_reader::skip(dump_frame& header_only) {
    impl& m = *impl_;
    frame_start s;
    if (!m.header(header_only, s)) return false;
    header_only.kept.clear();
    header_only.values.clear();
    m.atoms(header_only, s, {}, false);
    header_only.first_row = 0;
    return true;
}

bool spread_dump_reader::peek_timestep(long long& timestep, long long& line) {
    impl& m = *impl_;
    // Rank 0's arguments as dump_reader leaves them, also when it finds nothing, handed to every rank.
    long long answer[3] = {0, timestep, line};
    agree([&] {
        if (m.rank == 0) answer[0] = m.parser.scan_ahead(&answer[1], &answer[2]);
    });
    packer p;
    if (m.rank == 0) p.raw(answer, sizeof answer);
    broadcast(p.bytes);
    unpacker u{p.bytes};
    u.raw(answer, sizeof answer);
    timestep = answer[1];
    line = answer[2];
    return answer[0] != 0;
}

const std::string& spread_dump_reader::name() const { return impl_->name; }

}  // namespace feret::distributed
