#ifndef FERET_ERROR_HH
#define FERET_ERROR_HH

// Every fault the library reports, as types that carry what a front end
// needs to word them in its own terms: the file and line of a record, the
// row and the input of a particle, the argument at fault, the two particles
// that lie too close together. The library words each what() plainly; the
// feret command names files and lines, the Python module rows and keyword
// arguments, the tools keep their own messages. No front end reads a
// message's text to tell faults apart.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace feret {

/**
 * A fault in an input file: the file, the 1-based line (0 when no line
 * applies) and what is wrong. what() reads "FILE: line L: MESSAGE", or
 * "FILE: MESSAGE" without a line; the programs print it after their name.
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

/** The inputs of a measurement, as faults name them. */
enum class input {
    ids,          ///< the particles' IDs
    centres,      ///< their centres
    radii,        ///< their radii
    directions,   ///< the direction of each particle
    particles,    ///< the particle arrays as a whole (their sizes)
    domain,       ///< the box
    clip_region,  ///< the region every cell is cut to
    slices,       ///< the profile's slice count
    threads,      ///< the worker count
};

/** The library's own name of an input ("ids", "centres", "clip_region", ...), for messages without a front end. */
const char* input_name(input which);

/**
 * A fault of one row of the particles. what() reads "row R: MESSAGE", with
 * " (OTHER_LABEL row R2)" after it when an earlier row takes part too (the
 * first row of a repeated ID, the other particle at the same centre);
 * describe() words it with the front end's own name for a row.
 */
class row_error : public std::runtime_error {
public:
    static constexpr std::size_t no_row = static_cast<std::size_t>(-1);

    row_error(input which, std::size_t row, std::string message, std::size_t other_row = no_row,
              std::string other_label = "");
    /** Which of the row's inputs is at fault. */
    input which() const { return which_; }
    /** The row at fault. */
    std::size_t row() const { return row_; }
    /** An earlier row the fault involves, or no_row. */
    std::size_t other_row() const { return other_row_; }
    /** What is wrong, without any row. */
    const std::string& message() const { return message_; }
    /** "PLACE: MESSAGE" or "PLACE: MESSAGE (LABEL OTHER_PLACE)", with place(row) naming a row, e.g. "line 12". */
    std::string describe(const std::function<std::string(std::size_t)>& place) const;

private:
    input which_;
    std::size_t row_;
    std::size_t other_row_;
    std::string message_;
    std::string other_label_;
};

/** A fault of an argument as a whole; what() reads "NAME: MESSAGE" with the library's name of the input. */
class argument_error : public std::invalid_argument {
public:
    argument_error(input which, std::string message);
    input which() const { return which_; }
    const std::string& message() const { return message_; }

private:
    input which_;
    std::string message_;
};

/** A result that cannot be trusted, such as cell volumes that do not tile their region; what() says why. */
class check_failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/**
 * Two particles closer together than the tessellation can tell apart: rows
 * `first` < `second` of the input, their distance and the limit, in the
 * input's units. what() names the two rows; front ends name them by ID
 * (describe).
 */
class too_close : public check_failure {
public:
    too_close(std::size_t first, std::size_t second, double distance, double limit);
    std::size_t first() const { return first_; }
    std::size_t second() const { return second_; }
    double distance() const { return distance_; }
    double limit() const { return limit_; }
    /** The message with each particle named by id_of(row), the smaller ID first. */
    std::string describe(const std::function<long long(std::size_t)>& id_of) const;

private:
    std::size_t first_, second_;
    double distance_, limit_;
};

/** Writes "<program>: <message>\n" to standard error and returns exit status 1. */
int report_failure(const char* program, const std::string& message);

/** An allocation that failed, with its size and purpose: "out of memory allocating 808 MB for the profile table". */
class out_of_memory : public std::runtime_error {
public:
    out_of_memory(double bytes, const std::string& purpose);
};

/**
 * Runs body() and returns its exit status; an input_error, check_failure,
 * out_of_memory, std::bad_alloc or other exception that escapes it becomes
 * one line "<program>: <what>" on standard error and exit status 1.
 */
int run_guarded(const char* program, const std::function<int()>& body);

}  // namespace feret

#endif
