#ifndef FERET_TEXT_INPUT_HH
#define FERET_TEXT_INPUT_HH

// Text input shared by the dump reader and the feret command's record files:
// a line reader over a file or standard input, plain or gzip-compressed,
// fields, and numbers read as the dump reader reads them.
//
// - "-" is standard input, named "standard input" in messages.
// - gzip is told by its first two bytes (1f 8b), zstd by its first four
//   (28 b5 2f fd), not by the file's name, so a compressed stream on a pipe
//   reads as a compressed file does. Concatenated gzip members are read in
//   turn, and bytes after the last member that do not start another one are
//   ignored (as zlib's own reader does); concatenated zstd frames are read in
//   turn, and a frame cut short is a fault.
// - Every byte is read once: what is looked at ahead (peek) stays buffered
//   for the lines that follow, so pipes and FIFOs work as files do.
// - Lines end in "\n" or "\r\n"; the last may end without either. A line of
//   64 MiB or more is refused ("not a text dump", "not a particle file", ...).
// - A read or decompression fault is reported at the line it falls in, after
//   the lines before it have been handed out whole.
// Line numbers are 1-based and count every line of the (uncompressed) text.

#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace feret::text {

/** The longest line a reader takes, with its line break. */
constexpr std::size_t longest_line = std::size_t(1) << 26;

/** Inside a line, '\n' never occurs: blanks are ' ', '\t', '\v', '\f', '\r'. */
inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline const char* skip_blanks(const char* p, const char* e) {
    while (p < e && is_blank(*p)) ++p;
    return p;
}

inline const char* token_end(const char* p, const char* e) {
    while (p < e && !is_blank(*p)) ++p;
    return p;
}

inline bool is_blank_line(std::string_view line) {
    return skip_blanks(line.data(), line.data() + line.size()) == line.data() + line.size();
}

/** The blank-separated fields of a line. */
std::vector<std::string_view> split_fields(std::string_view line);

/** A piece of text quoted in a message: blanks trimmed, cut after 60 characters, in single quotes. */
std::string quote(std::string_view text);

enum class number { ok, bad, not_finite };

/** ", not a number" or ", not a finite number", as a message about a field ends. */
const char* number_fault(number got);

/**
 * Reads the token at p (not blank), which ends at the next blank or at e: a
 * decimal number [+-]digits[.digits][e[+-]digits] (also "1." and ".5"), to
 * the nearest double. Underflow gives the nearest double (zero or
 * subnormal); overflow, inf and nan (in the spellings std::from_chars
 * takes: "nan", "-nan", "inf", "-infinity", any case) are not_finite. On ok
 * and on not_finite, p is left just past the token and `value` holds what
 * was read (a nan, or +-inf for inf and overflow).
 */
number parse_number(const char*& p, const char* e, double& value);

/** parse_number on a whole token. */
number parse_number(std::string_view token, double& value);

/** A non-negative decimal integer with an optional '+', filling `token`. */
bool parse_count(std::string_view token, long long& value);

/** A decimal integer in 1..INT_MAX with an optional '+', filling `token`. */
bool parse_id(std::string_view token, long long& value);

/** Whether the first `n` bytes of a file (4 or more, unless it is shorter) start a gzip or zstd stream. */
bool is_compressed(const unsigned char* first, std::size_t n);

/** The name messages give `path`: "standard input" for "-", else the path. */
std::string input_name(const std::string& path);

/** Lines of a file or of standard input, plain or gzip. */
class line_reader {
public:
    /**
     * Opens `path` ("-" for standard input, which is not closed). `kind`
     * ends the message about an overlong line: "line is longer than 64 MiB:
     * not KIND". Throws input_error "NAME: cannot open: REASON" (also for a
     * directory). Nothing is read yet.
     */
    explicit line_reader(const std::string& path, std::string kind = "a text file");
    ~line_reader();
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;

    /** The file's name in messages (see input_name). */
    const std::string& name() const { return name_; }
    /** What the input is taken for, from here on (see the constructor). */
    void set_kind(std::string kind) { kind_ = std::move(kind); }

    /**
     * The next line without its "\n" or "\r\n"; false at the end. The view
     * stays valid until the next call that reads. Throws input_error on a
     * read fault, a corrupt compressed stream or an overlong line.
     */
    bool next(std::string_view& line) {
        std::size_t from = pos_;  // where the search for '\n' resumes
        for (;;) {
            const char* base = buf_.data();
            if (const void* nl = std::memchr(base + from, '\n', end_ - from)) {
                const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
                line = std::string_view(base + pos_, at - pos_);
                pos_ = at + 1;
                ++line_;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                return true;
            }
            const std::size_t searched = end_ - pos_;
            if (ahead_fault_) raise_ahead_fault();
            if (!fill()) {
                if (pos_ == end_) return false;
                line = std::string_view(buf_.data() + pos_, end_ - pos_);  // no line break at the end
                pos_ = end_;
                ++line_;
                return true;
            }
            from = pos_ + searched;
        }
    }

    /** Lines handed out so far (the number of the last one). */
    long long line() const { return line_; }

    /**
     * The next whole lines, as next() would hand them out one by one: at most
     * `max_lines` of them and about `bytes` of text, at least one unless the
     * input has ended; `lines` is set to how many. The view holds them with
     * their line breaks, but for the last line of an input that ends without
     * one (a "\r" before a break is the caller's to drop); valid until the
     * next call that reads. A fault met reading ahead of them is raised once
     * the lines before it have been handed out, as next() raises it.
     */
    std::string_view take_lines(std::size_t bytes, long long max_lines, long long& lines);

    /** Gives back the room take_lines or a long line made beyond the usual, where what is held fits the usual. */
    void shrink();

    /** Passes over blank lines, counting them; stops before the first line that is not blank. */
    void skip_blank_lines();

    /**
     * The text not yet handed out, at least `bytes` of it unless the input
     * ends first; nothing is consumed. Throws as next() does.
     */
    std::string_view peek(std::size_t bytes);

    /** Whether the input has been read to its end: peek() then shows all that is left. */
    bool ended() const { return eof_; }

    /** Bytes not yet handed out, for a plain regular file; -1 when not known (a pipe, a compressed file). */
    long long bytes_left() const;

    /** Byte offset in the file of the next byte not handed out, for a plain regular file; -1 when not known. */
    long long offset() const;

    /**
     * Goes on from byte `offset` of a plain regular file, the start of a
     * line, with `lines` lines counted before it: what follows reads as if
     * the file had been read up to there. What was held is dropped. Throws
     * std::logic_error for standard input, a pipe or a compressed file.
     */
    void seek(long long offset, long long lines);

    /** Throws input_error(name(), line, message). */
    [[noreturn]] void fail(long long line, const std::string& message) const;

private:
    struct inflater;

    bool fill();
    std::size_t read_plain(char* to, std::size_t room);
    std::size_t read_compressed(char* to, std::size_t room);
    std::size_t read_zstd(char* to, std::size_t room);
    bool read_raw();
    long long failing_line() const;
    [[noreturn]] void fail_reading(const std::string& reason) const;
    [[noreturn]] void raise_ahead_fault();

    std::string name_;
    std::string kind_;
    int fd_ = -1;
    bool own_fd_ = false;
    std::vector<char> buf_;
    std::size_t pos_ = 0;  // next byte not handed out
    std::size_t end_ = 0;  // end of the text held
    bool started_ = false;  // the first bytes have been looked at
    bool eof_ = false;
    std::string pending_;  // a fault met after the text held: raised when more is needed
    long long line_ = 0;
    long long file_size_ = -1;  // of a plain regular file, from where reading started; else -1
    long long origin_ = 0;      // where reading started in a plain regular file
    long long produced_ = 0;    // text bytes put into buf_, in all
    std::unique_ptr<inflater> gz_;
    std::exception_ptr ahead_fault_;  // met by take_lines reading ahead, raised when the text before it is gone
};

}  // namespace feret::text

#endif
