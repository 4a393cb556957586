#ifndef FERET_SCANNER_HH
#define FERET_SCANNER_HH

// Reads whitespace-separated numbers from a file exactly as a C++ text
// stream's `>>` extracts an int and a double in the "C" locale (what it
// accepts, the value it gives, where it stops), several times faster.
//
//   int:    [+-]? digits+, within the range of int
//   double: [+-]? (digits+ [.digits*] | .digits+) ([eE] [+-]? digits+)?,
//           within the range of a double (underflow to a subnormal or zero is
//           accepted, overflow is not); no hexadecimal, inf or nan.
// Whitespace is ' ', \t, \n, \v, \f and \r. A failed extraction leaves the
// scanner where the stream would be left failed: the caller stops there.

#include <cstddef>
#include <string>
#include <vector>

namespace feret {

/** Opens `path` read-only; -1 with `error` set (EISDIR for a directory, which would read as empty) on failure. */
int open_for_reading(const std::string& path, int& error);

class number_scanner {
public:
    /** Opens `path`; is_open() tells whether that worked, open_errno() why not. */
    explicit number_scanner(const std::string& path);
    /** Scans `text` instead of a file (for tests). */
    static number_scanner from_text(std::string text);
    /**
     * A scanner fed by the caller, piece by piece (feed), until close(). When
     * an extraction needs bytes not fed yet, it fails and starved() is set:
     * the caller rewinds to a mark and tries again after the next feed.
     */
    static number_scanner fed();
    /** Scans `ahead`, bytes already read from the file open at `fd`, then the rest of that file; owns `fd`. */
    static number_scanner continuing(int fd, const std::string& ahead);
    ~number_scanner();
    number_scanner(const number_scanner&) = delete;
    number_scanner& operator=(const number_scanner&) = delete;
    number_scanner(number_scanner&& other) noexcept;

    bool is_open() const { return fd_ >= 0 || from_text_; }
    int open_errno() const { return open_errno_; }
    /** errno of a read that failed part way (the input ends there, as a stream's does); 0 if none. */
    int read_errno() const { return read_errno_; }

    /** Skips whitespace; true when nothing else is left. */
    bool at_end();
    /** Extracts an int as `>>` would; false where `>>` would fail. */
    bool read_int(int& value);
    /** Extracts a double as `>>` would; false where `>>` would fail. */
    bool read_double(double& value);

    /** Fed scanners: appends input; drops what lies before the current mark. */
    void feed(const char* data, std::size_t size);
    /** Fed scanners: no more input will come. */
    void close();
    /** Fed scanners: an extraction since the last mark() ran out of fed input. */
    bool starved() const { return starved_; }
    /** Fed scanners: remembers the current position and clears starved(). */
    void mark();
    /** Fed scanners: goes back to the last mark(). */
    void rewind() { pos_ = mark_; }

private:
    number_scanner() = default;
    int peek();
    void skip_whitespace();
    void start_token();  // skips whitespace, takes an optional sign
    bool refill();

    int fd_ = -1;
    int open_errno_ = 0;
    int read_errno_ = 0;
    bool from_text_ = false;
    bool fed_ = false;
    bool starved_ = false;
    bool eof_ = false;
    std::size_t mark_ = 0;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::string token_;
};

}  // namespace feret

#endif
