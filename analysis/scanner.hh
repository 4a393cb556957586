#ifndef FERET_ANALYSIS_SCANNER_HH
#define FERET_ANALYSIS_SCANNER_HH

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

#include <string>
#include <vector>

class number_scanner {
public:
    /** Opens `path`; is_open() tells whether that worked, open_errno() why not. */
    explicit number_scanner(const std::string& path);
    /** Scans `text` instead of a file (for tests). */
    static number_scanner from_text(std::string text);
    ~number_scanner();
    number_scanner(const number_scanner&) = delete;
    number_scanner& operator=(const number_scanner&) = delete;
    number_scanner(number_scanner&& other) noexcept;

    bool is_open() const { return fd_ >= 0 || from_text_; }
    int open_errno() const { return open_errno_; }

    /** Skips whitespace; true when nothing else is left. */
    bool at_end();
    /** Extracts an int as `>>` would; false where `>>` would fail. */
    bool read_int(int& value);
    /** Extracts a double as `>>` would; false where `>>` would fail. */
    bool read_double(double& value);

private:
    number_scanner() = default;
    int peek();
    void skip_whitespace();
    void start_token();  // skips whitespace, takes an optional sign
    bool refill();

    int fd_ = -1;
    int open_errno_ = 0;
    bool from_text_ = false;
    bool eof_ = false;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::string token_;
};

#endif
