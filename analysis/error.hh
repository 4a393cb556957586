#ifndef FERET_ANALYSIS_ERROR_HH
#define FERET_ANALYSIS_ERROR_HH

#include <stdexcept>
#include <string>

namespace feret {

/**
 * A fault in the input: the file, the 1-based line (0 when no line applies)
 * and what is wrong. what() reads "FILE: line L: MESSAGE", or "FILE: MESSAGE"
 * without a line; the programs print it after their name.
 */
class input_error : public std::runtime_error {
public:
    input_error(std::string file, long long line, std::string message);
    const std::string& file() const { return file_; }
    long long line() const { return line_; }
    const std::string& message() const { return message_; }

private:
    std::string file_;
    long long line_;
    std::string message_;
};

/** A result that cannot be trusted, such as cell volumes that do not tile their region; what() says why. */
class check_failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace feret

#endif
