#include "analysis/dump.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace feret {

namespace {

constexpr std::size_t chunk = std::size_t(1) << 20;     // bytes read at a time
constexpr std::size_t longest_line = std::size_t(1) << 26;  // beyond this the file is not a text dump
constexpr std::size_t peek_window = std::size_t(1) << 16;   // what looks_like_dump() looks at
constexpr std::size_t first_reserve = std::size_t(1) << 16;  // rows reserved before the header count is trusted further

// Inside a line, '\n' never occurs: whitespace is ' ', '\t', '\v', '\f', '\r'.
inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline const char* skip_blanks(const char* p, const char* e) {
    while (p < e && is_blank(*p)) ++p;
    return p;
}

inline const char* token_end(const char* p, const char* e) {
    while (p < e && !is_blank(*p)) ++p;
    return p;
}

std::vector<std::string_view> split(const char* p, const char* e) {
    std::vector<std::string_view> words;
    for (p = skip_blanks(p, e); p < e; p = skip_blanks(p, e)) {
        const char* w = token_end(p, e);
        words.emplace_back(p, static_cast<std::size_t>(w - p));
        p = w;
    }
    return words;
}

bool is_blank_line(const char* p, const char* e) { return skip_blanks(p, e) == e; }

bool is_item_line(const char* p, const char* e) {
    p = skip_blanks(p, e);
    return e - p >= 5 && std::memcmp(p, "ITEM:", 5) == 0;
}

// Words of `line` after "ITEM:" match `item` (e.g. "NUMBER OF ATOMS"); any further words are left for the caller.
bool is_item(const std::vector<std::string_view>& line, std::string_view item) {
    if (line.empty() || line[0] != "ITEM:") return false;
    std::size_t k = 1;
    for (std::string_view rest = item; !rest.empty(); ++k) {
        const std::size_t space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        if (k >= line.size() || line[k] != word) return false;
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    return true;
}

std::size_t item_words(std::string_view item) { return 2 + static_cast<std::size_t>(std::count(item.begin(), item.end(), ' ')); }

// A piece of the file quoted in a message: trimmed, and cut after 60 characters.
std::string quote(const char* p, const char* e) {
    p = skip_blanks(p, e);
    while (e > p && is_blank(e[-1])) --e;
    std::string text(p, e);
    if (text.size() > 60) text = text.substr(0, 60) + "...";
    return "'" + text + "'";
}

std::string quote(std::string_view s) { return quote(s.data(), s.data() + s.size()); }

// The text from the first word to the last, quoted.
std::string quote(const std::vector<std::string_view>& words) {
    return quote(words.front().data(), words.back().data() + words.back().size());
}

enum class number { ok, bad, not_finite };

// Parses the token starting at p (not blank) and ending at the next blank or
// at e: a decimal number with an optional sign, read to the nearest double.
// On success p is left just past the token.
inline number parse_double(const char*& p, const char* e, double& value) {
    const char* s = p;
    // from_chars takes a minus sign but no plus sign.
    if (*s == '+') {
        ++s;
        if (s < e && *s == '-') return number::bad;
    }
    const auto r = std::from_chars(s, e, value, std::chars_format::general);
    if (r.ec == std::errc() && (r.ptr == e || is_blank(*r.ptr))) {
        p = r.ptr;
        // from_chars also reads "inf", "infinity" and "nan".
        return std::isfinite(value) ? number::ok : number::not_finite;
    }
    if (r.ec == std::errc::result_out_of_range && (r.ptr == e || is_blank(*r.ptr))) {
        // Overflow or underflow; from_chars leaves the value alone in both
        // cases. strtod gives the nearest double for underflow (zero or a
        // subnormal) and infinity for overflow. Rare: a copy is fine here.
        const std::string token(s, r.ptr);
        const double v = std::strtod(token.c_str(), nullptr);
        if (std::isinf(v)) return number::not_finite;
        value = v;
        p = r.ptr;
        return number::ok;
    }
    return number::bad;
}

// A non-negative decimal integer (optional '+') filling the words of a line alone.
bool parse_count(const std::vector<std::string_view>& words, long long& value) {
    if (words.size() != 1) return false;
    std::string_view w = words[0];
    if (w[0] == '+') w.remove_prefix(1);
    if (w.empty() || w[0] == '-') return false;
    const auto r = std::from_chars(w.data(), w.data() + w.size(), value);
    return r.ec == std::errc() && r.ptr == w.data() + w.size();
}

bool valid_flag(std::string_view f) {
    if (f == "pp") return true;
    const auto side = [](char c) { return c == 'f' || c == 's' || c == 'm'; };
    return f.size() == 2 && side(f[0]) && side(f[1]);
}

const char* const axis_name[3] = {"x", "y", "z"};

}  // namespace

int dump_frame::column(const std::string& name) const {
    for (std::size_t j = 0; j < kept.size(); ++j)
        if (column_names[static_cast<std::size_t>(kept[j])] == name) return static_cast<int>(j);
    return -1;
}

struct dump_reader::impl {
    std::string path;
    int fd = -1;
    gzFile gz = nullptr;
    std::vector<char> buf;
    std::size_t pos = 0;  // next unread byte
    std::size_t end = 0;  // end of the bytes read so far
    long long file_size = -1;  // of a plain regular file, else -1
    long long bytes_read = 0;  // from the file into the buffer, in all
    bool eof = false;
    long long line = 0;  // lines consumed

    // The frame just read, for the message about a line that follows it.
    bool after_atoms = false;
    long long last_timestep = 0, last_atoms = 0;

    ~impl() {
        if (gz) gzclose(gz);
        else if (fd >= 0) ::close(fd);
    }

    [[noreturn]] void fail(long long at, const std::string& message) const { throw input_error(path, at, message); }

    // Moves the unread bytes to the front, grows the buffer when they fill
    // it, and reads more behind them. False at the end of the file.
    bool fill() {
        if (eof) return false;
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, end - pos);
            end -= pos;
            pos = 0;
        }
        if (end == buf.size()) {
            if (buf.size() >= longest_line)
                fail(line + 1, "line is longer than " + std::to_string(longest_line >> 20) + " MiB: not a text dump");
            buf.resize(buf.size() * 2);
        }
        for (;;) {
            const std::size_t room = buf.size() - end;
            long got;
            if (gz) {
                got = gzread(gz, buf.data() + end, static_cast<unsigned>(room));
                if (got <= 0) {
                    int code = Z_OK;
                    const char* what = gzerror(gz, &code);
                    // A truncated stream reads to its end, then reports Z_BUF_ERROR.
                    if (got < 0 || code != Z_OK) {
                        // gzerror prefixes the name gzdopen gave the file, "<fd:N>: ".
                        std::string reason = code == Z_ERRNO ? std::strerror(errno) : what;
                        if (reason.compare(0, 4, "<fd:") == 0 && reason.find(">: ") != std::string::npos)
                            reason.erase(0, reason.find(">: ") + 3);
                        fail(line + 1, "cannot read: " + reason);
                    }
                }
            } else {
                got = static_cast<long>(::read(fd, buf.data() + end, room));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) fail(line + 1, std::string("cannot read: ") + std::strerror(errno));
            }
            if (got == 0) {
                eof = true;
                return false;
            }
            end += static_cast<std::size_t>(got);
            bytes_read += got;
            return true;
        }
    }

    // The next line, without its "\n"; false at the end of the file. The
    // view stays valid until the next call.
    bool next_line(const char*& b, const char*& e) {
        std::size_t from = pos;  // where the search for '\n' resumes
        for (;;) {
            const char* base = buf.data();
            const void* nl = std::memchr(base + from, '\n', end - from);
            if (nl) {
                b = base + pos;
                e = static_cast<const char*>(nl);
                pos = static_cast<std::size_t>(e - base) + 1;
                ++line;
                return true;
            }
            const std::size_t searched = end - pos;
            if (!fill()) {
                if (pos == end) return false;
                b = buf.data() + pos;  // last line without a line break
                e = buf.data() + end;
                pos = end;
                ++line;
                return true;
            }
            from = pos + searched;
        }
    }

    // The next line that is not blank; false at the end of the file.
    bool next_nonblank_line(const char*& b, const char*& e) {
        while (next_line(b, e))
            if (!is_blank_line(b, e)) return true;
        return false;
    }

    // The words of the item line that must come next, checked against `item`.
    std::vector<std::string_view> expect_item(std::string_view item) {
        const char *b, *e;
        const std::string name = "'ITEM: " + std::string(item) + "'";
        if (!next_nonblank_line(b, e)) fail(line, "the file ends here, expected " + name);
        std::vector<std::string_view> words = split(b, e);
        if (!is_item(words, item)) fail(line, "expected " + name + ", found " + quote(b, e));
        return words;
    }

    // The value line after an item header, as words; `what` names it in messages.
    std::vector<std::string_view> value_line(const std::string& what) {
        const char *b, *e;
        if (!next_line(b, e)) fail(line, "the file ends here, expected " + what);
        if (is_blank_line(b, e) || is_item_line(b, e)) fail(line, "expected " + what + ", found " + quote(b, e));
        return split(b, e);
    }

    // Reads a frame's header up to and including `ITEM: ATOMS`. False when
    // only blank lines are left.
    bool read_header(dump_frame& f) {
        const char *b, *e;
        if (!next_nonblank_line(b, e)) return false;
        std::vector<std::string_view> words = split(b, e);
        bool first = true;
        for (;;) {
            const bool units = is_item(words, "UNITS") && words.size() == 2;
            const bool time = is_item(words, "TIME") && words.size() == 2;
            if (!units && !time) break;
            value_line(units ? "the value of 'ITEM: UNITS'" : "the value of 'ITEM: TIME'");
            if (!next_nonblank_line(b, e)) fail(line, "the file ends here, expected 'ITEM: TIMESTEP'");
            words = split(b, e);
            first = false;
        }
        if (!is_item(words, "TIMESTEP") || words.size() != 2) {
            std::string message = "expected 'ITEM: TIMESTEP'";
            if (first && after_atoms)
                message += " after the " + std::to_string(last_atoms) + " atom lines of the frame at timestep " +
                           std::to_string(last_timestep);
            fail(line, message + ", found " + quote(b, e));
        }
        after_atoms = false;

        words = value_line("the timestep");
        if (!parse_count(words, f.timestep))
            fail(line, "timestep " + quote(words) +
                           " is not a non-negative 64-bit integer");

        words = expect_item("NUMBER OF ATOMS");
        if (words.size() != item_words("NUMBER OF ATOMS"))
            fail(line, "expected 'ITEM: NUMBER OF ATOMS', found " + quote(words));
        words = value_line("the number of atoms");
        if (!parse_count(words, f.atoms))
            fail(line, "number of atoms " + quote(words) +
                           " is not a non-negative 64-bit integer");

        words = expect_item("BOX BOUNDS");
        const std::size_t at = item_words("BOX BOUNDS");
        for (std::size_t k = at; k < words.size(); ++k)
            if (words[k] == "xy" || words[k] == "xz" || words[k] == "yz" || words[k] == "abc")
                fail(line, "tilted (triclinic) boxes are not supported");
        if (words.size() != at + 3)
            fail(line, "expected three boundary flags after 'ITEM: BOX BOUNDS' (such as 'pp ff ff'), found " +
                           quote(words));
        for (int a = 0; a < 3; ++a) {
            const std::string_view flag = words[at + static_cast<std::size_t>(a)];
            if (!valid_flag(flag))
                fail(line, "boundary flag " + quote(flag) + " is not 'pp' or two of the letters f, s, m");
            f.box_flags[a] = std::string(flag);
            f.periodic[a] = flag == "pp";
        }
        for (int a = 0; a < 3; ++a) {
            const std::string what = std::string(axis_name[a]) + " bounds";
            words = value_line("the " + what);
            const std::string text = quote(words);
            double lo = 0, hi = 0;
            bool ok = words.size() == 2;
            for (int k = 0; ok && k < 2; ++k) {
                const char* p = words[static_cast<std::size_t>(k)].data();
                ok = parse_double(p, words[static_cast<std::size_t>(k)].data() + words[static_cast<std::size_t>(k)].size(),
                                  k == 0 ? lo : hi) == number::ok;
            }
            if (!ok) fail(line, what + " " + text + " are not two finite numbers lo hi");
            if (lo > hi) fail(line, what + " " + text + " have lo > hi");
            f.box[a][0] = lo;
            f.box[a][1] = hi;
        }

        words = expect_item("ATOMS");
        if (words.size() == item_words("ATOMS")) fail(line, "'ITEM: ATOMS' names no columns");
        f.column_names.assign(words.begin() + static_cast<long>(item_words("ATOMS")), words.end());
        f.first_atom_line = line + 1;
        return true;
    }

    [[noreturn]] void fail_count(const dump_frame& f, long long rows, bool at_end) const {
        const std::string counts = "frame at timestep " + std::to_string(f.timestep) + " has " + std::to_string(rows) +
                                   " atom lines, its header says " + std::to_string(f.atoms);
        fail(line, at_end ? "the file ends here: " + counts : counts);
    }

    [[noreturn]] void fail_fields(const dump_frame& f, const char* b, const char* e) const {
        std::size_t fields = 0;
        for (const char* p = skip_blanks(b, e); p < e; p = skip_blanks(token_end(p, e), e)) ++fields;
        fail(line, "atom line has " + std::to_string(fields) + " fields, expected " +
                       std::to_string(f.column_names.size()) + " (the columns of 'ITEM: ATOMS')");
    }

    // At most the number of atom lines left in a plain file: a line of
    // `columns` fields takes at least 2 * columns bytes with its line break
    // (the last one 1 less). 0 when the size is not known.
    std::size_t most_rows(std::size_t columns) const {
        if (file_size < 0) return 0;
        const long long left = file_size - (bytes_read - static_cast<long long>(end - pos));
        return left > 0 ? static_cast<std::size_t>(left + 1) / (2 * columns) : 0;
    }

    // Parses the atom lines of the frame whose header is in `f`; keep[c] says whether column c is stored.
    void read_atoms(dump_frame& f, const std::vector<char>& keep) {
        const std::size_t columns = f.column_names.size();
        const std::size_t n = static_cast<std::size_t>(f.atoms);
        std::vector<std::vector<double>>& values = f.values;
        // Rows fit without reallocation while row < room. The header's count
        // is trusted as far as the rest of a plain file can hold; beyond, or
        // in a compressed file, room doubles up to it, so that a true count
        // is never exceeded and a false one costs no more than the lines read.
        std::size_t room = values.empty() ? n : std::min(n, std::max(first_reserve, most_rows(columns)));
        for (auto& v : values) {
            v.clear();
            v.reserve(room);
        }
        const char *b, *e;
        for (long long row = 0; row < f.atoms; ++row) {
            if (!next_line(b, e)) fail_count(f, row, true);
            const char* p = skip_blanks(b, e);
            if (e - p >= 5 && std::memcmp(p, "ITEM:", 5) == 0) fail_count(f, row, false);
            if (static_cast<std::size_t>(row) == room) {
                room = std::min(n, 2 * room);
                for (auto& v : values) v.reserve(room);
            }
            std::size_t c = 0, j = 0;
            for (; p < e; p = skip_blanks(p, e), ++c) {
                if (c == columns) fail_fields(f, b, e);
                if (keep[c]) {
                    double v;
                    const char* start = p;
                    const number got = parse_double(p, e, v);
                    if (got != number::ok) {
                        const char* t = token_end(start, e);
                        fail(line, "column '" + f.column_names[c] + "' holds " + quote(start, t) +
                                       (got == number::bad ? ", not a number" : ", not a finite number"));
                    }
                    values[j++].push_back(v);
                } else {
                    p = token_end(p, e);
                }
            }
            if (c != columns) fail_fields(f, b, e);
        }
        after_atoms = true;
        last_timestep = f.timestep;
        last_atoms = f.atoms;
    }

    // Passes over the atom lines of the frame whose header is in `f`, only looking for an early ITEM line.
    void skip_atoms(const dump_frame& f) {
        const char *b, *e;
        for (long long row = 0; row < f.atoms; ++row) {
            if (!next_line(b, e)) fail_count(f, row, true);
            if (is_item_line(b, e)) fail_count(f, row, false);
        }
        after_atoms = true;
        last_timestep = f.timestep;
        last_atoms = f.atoms;
    }
};

dump_reader::dump_reader(const std::string& path) : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    m.path = path;
    m.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m.fd < 0) m.fail(0, std::string("cannot open: ") + std::strerror(errno));
    struct stat st;
    const bool known = ::fstat(m.fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode)) m.fail(0, "cannot open: is a directory");
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
        // gzdopen takes over the descriptor, closed by gzclose.
        m.gz = gzdopen(m.fd, "rb");
        if (!m.gz) m.fail(0, "cannot open: out of memory");
        gzbuffer(m.gz, 1 << 18);
    } else if (known && S_ISREG(st.st_mode)) {
        m.file_size = static_cast<long long>(st.st_size);
    }
    m.buf.resize(chunk);
}

dump_reader::~dump_reader() = default;
dump_reader::dump_reader(dump_reader&&) noexcept = default;
dump_reader& dump_reader::operator=(dump_reader&&) noexcept = default;

bool dump_reader::looks_like_dump() {
    impl& m = *impl_;
    while (m.end - m.pos < peek_window && m.fill()) {
    }
    const char* p = m.buf.data() + m.pos;
    const char* const stop = p + std::min(m.end - m.pos, peek_window);
    // Whole lines of the window only (the last one may end the file).
    const auto take_line = [&](const char*& b, const char*& e) {
        if (p >= stop) return false;
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
        if (!nl && !(m.eof && stop == m.buf.data() + m.end)) return false;
        b = p;
        e = nl ? static_cast<const char*>(nl) : stop;
        p = nl ? e + 1 : stop;
        return true;
    };
    const char *b, *e;
    for (;;) {
        if (!take_line(b, e)) return false;
        if (is_blank_line(b, e)) continue;
        const std::vector<std::string_view> words = split(b, e);
        if (is_item(words, "TIMESTEP")) return words.size() == 2;
        if (!(is_item(words, "UNITS") || is_item(words, "TIME")) || words.size() != 2) return false;
        if (!take_line(b, e) || is_blank_line(b, e) || is_item_line(b, e)) return false;  // the item's value
    }
}

bool dump_reader::next(dump_frame& frame, const std::function<bool(const std::string&)>& keep) {
    impl& m = *impl_;
    if (!m.read_header(frame)) return false;
    const std::size_t columns = frame.column_names.size();
    std::vector<char> kept(columns);
    frame.kept.clear();
    for (std::size_t c = 0; c < columns; ++c) {
        kept[c] = !keep || keep(frame.column_names[c]);
        if (kept[c]) frame.kept.push_back(static_cast<int>(c));
    }
    frame.values.resize(frame.kept.size());
    m.read_atoms(frame, kept);
    return true;
}

bool dump_reader::skip(dump_frame& header_only) {
    impl& m = *impl_;
    if (!m.read_header(header_only)) return false;
    header_only.kept.clear();
    header_only.values.clear();
    m.skip_atoms(header_only);
    return true;
}

}  // namespace feret
