#include "analysis/dump.hh"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "analysis/text_input.hh"

namespace feret {

namespace {

using text::number;
using text::skip_blanks;
using text::split_fields;
using text::token_end;

constexpr std::size_t peek_window = std::size_t(1) << 16;   // what looks_like_dump() looks at
constexpr std::size_t first_reserve = std::size_t(1) << 16;  // rows reserved before the header count is trusted further

std::vector<std::string_view> split(const char* p, const char* e) {
    return split_fields(std::string_view(p, static_cast<std::size_t>(e - p)));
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
std::string quote(const char* p, const char* e) { return text::quote(std::string_view(p, static_cast<std::size_t>(e - p))); }

std::string quote(std::string_view s) { return text::quote(s); }

// The text from the first word to the last, quoted.
std::string quote(const std::vector<std::string_view>& words) {
    return quote(words.front().data(), words.back().data() + words.back().size());
}

// A non-negative decimal integer (optional '+') filling the words of a line alone.
bool parse_count(const std::vector<std::string_view>& words, long long& value) {
    return words.size() == 1 && text::parse_count(words[0], value);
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
    std::unique_ptr<text::line_reader> text;
    long long line = 0;  // lines consumed

    // The frame just read, for the message about a line that follows it.
    bool after_atoms = false;
    long long last_timestep = 0, last_atoms = 0;

    [[noreturn]] void fail(long long at, const std::string& message) const { text->fail(at, message); }

    bool scan_ahead(long long* timestep, long long* timestep_line);

    // The next line, without its line break; false at the end of the file.
    // The view stays valid until the next call.
    bool next_line(const char*& b, const char*& e) {
        std::string_view l;
        if (!text->next(l)) return false;
        line = text->line();
        b = l.data();
        e = l.data() + l.size();
        return true;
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
        f.timestep_line = line;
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
                ok = text::parse_number(p, words[static_cast<std::size_t>(k)].data() + words[static_cast<std::size_t>(k)].size(),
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
        const long long left = text->bytes_left();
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
                    const number got = text::parse_number(p, e, v);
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

dump_reader::dump_reader(const std::string& path)
    : dump_reader(std::make_unique<text::line_reader>(path, "a text dump")) {}

dump_reader::dump_reader(std::unique_ptr<text::line_reader> source) : impl_(std::make_unique<impl>()) {
    impl_->text = std::move(source);
    impl_->text->set_kind("a text dump");
    impl_->line = impl_->text->line();
}

dump_reader::~dump_reader() = default;
dump_reader::dump_reader(dump_reader&&) noexcept = default;
dump_reader& dump_reader::operator=(dump_reader&&) noexcept = default;

// Looks at the text ahead (the first 64 KiB), consuming nothing: whether it
// starts as a frame does, and that frame's timestep and the line of its value
// when they can be read there.
bool dump_reader::impl::scan_ahead(long long* timestep, long long* timestep_line) {
    const std::string_view ahead = text->peek(peek_window);
    const char* p = ahead.data();
    const char* const stop = p + std::min(ahead.size(), peek_window);
    // Whole lines of the window only (the last one may end the file).
    const bool to_the_end = text->ended() && ahead.size() <= peek_window;
    long long at = text->line();
    const auto take_line = [&](const char*& b, const char*& e) {
        if (p >= stop) return false;
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
        if (!nl && !to_the_end) return false;
        b = p;
        e = nl ? static_cast<const char*>(nl) : stop;
        p = nl ? e + 1 : stop;
        ++at;
        return true;
    };
    const char *b, *e;
    for (;;) {
        if (!take_line(b, e)) return false;
        if (is_blank_line(b, e)) continue;
        const std::vector<std::string_view> words = split(b, e);
        if (is_item(words, "TIMESTEP")) {
            if (words.size() != 2) return false;
            if (timestep && take_line(b, e) && parse_count(split(b, e), *timestep)) {
                *timestep_line = at;
                return true;
            }
            return !timestep;
        }
        if (!(is_item(words, "UNITS") || is_item(words, "TIME")) || words.size() != 2) return false;
        if (!take_line(b, e) || is_blank_line(b, e) || is_item_line(b, e)) return false;  // the item's value
    }
}

bool dump_reader::looks_like_dump() { return impl_->scan_ahead(nullptr, nullptr); }

bool dump_reader::peek_timestep(long long& timestep, long long& line) { return impl_->scan_ahead(&timestep, &line); }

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
