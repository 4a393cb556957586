/*
 * Builds the texts of the library's exceptions and turns an exception that reaches the top of a
 * program into an exit status. The constructors compose the what() text in the base-class
 * initialiser. The row and spacing errors also keep their parts, so that describe() can rebuild
 * the same sentence with a caller's own names for the rows. run_guarded is the outermost layer: it
 * runs the program's body and passes the text of an escaping std::exception to report_failure.
 */
#include "feret/error.hh"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <new>

#include "core/format.hh"

namespace feret {

namespace {

std::string located(const std::string& file, long long line, const std::string& message) {
    if (line > 0) return file + ": line " + std::to_string(line) + ": " + message;
    return file + ": " + message;
}

// other_row equal to row_error::no_row means there is no second place to name. Otherwise, with
// row_number as place, row 4, message "ID 7 is given twice", other row 1 and label "first on", the
// text is "row 4: ID 7 is given twice (first on row 1)".
std::string describe_rows(const std::function<std::string(std::size_t)>& place, std::size_t row,
                          const std::string& message, std::size_t other_row, const std::string& other_label) {
    std::string text = place(row) + ": " + message;
    if (other_row != row_error::no_row) text += " (" + other_label + " " + place(other_row) + ")";
    return text;
}

std::string row_number(std::size_t r) { return "row " + std::to_string(r); }

std::string three_digits(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

std::string too_close_text(const char* noun, long long a, long long b, double distance, double limit) {
    // Puts the smaller number first, whichever kind of number was passed; a and b are copies, so
    // the caller's values stay as they are.
    if (a > b) std::swap(a, b);
    return std::string(noun) + std::to_string(a) + " and " + std::to_string(b) +
           (distance == 0.0 ? " share a centre" : " lie " + three_digits(distance) + " apart") +
           ", closer than the tessellation can tell apart (" + shortest(limit) + "); their cells cannot be trusted";
}

}  // namespace

// The base class is initialised before the members, so located() reads file and message before
// they are moved from.
input_error::input_error(std::string file, long long line, std::string message)
    : std::runtime_error(located(file, line, message)), file_(std::move(file)), line_(line),
      message_(std::move(message)) {}

const char* input_name(input which) {
    switch (which) {
    case input::ids: return "ids";
    case input::centres: return "centres";
    case input::radii: return "radii";
    case input::directions: return "unit_directions";
    case input::particles: return "particles";
    case input::domain: return "domain";
    case input::clip_region: return "clip_region";
    case input::slices: return "slices";
    case input::threads: return "threads";
    }
    return "input";
}

row_error::row_error(input which, std::size_t row, std::string message, std::size_t other_row,
                     std::string other_label)
    : std::runtime_error(describe_rows(row_number, row, message, other_row, other_label)), which_(which), row_(row),
      other_row_(other_row), message_(std::move(message)), other_label_(std::move(other_label)) {}

std::string row_error::describe(const std::function<std::string(std::size_t)>& place) const {
    return describe_rows(place, row_, message_, other_row_, other_label_);
}

argument_error::argument_error(input which, std::string message)
    : std::invalid_argument(std::string(input_name(which)) + ": " + message), which_(which),
      message_(std::move(message)) {}

// The rows are stored in ascending order. Their IDs may run the other way, which is why describe()
// relies on too_close_text to sort the numbers again.
too_close::too_close(std::size_t first, std::size_t second, double distance, double limit)
    : check_failure(too_close_text("the particles of rows ", static_cast<long long>(first), static_cast<long long>(second), distance, limit)),
      first_(std::min(first, second)), second_(std::max(first, second)), distance_(distance), limit_(limit) {}

std::string too_close::describe(const std::function<long long(std::size_t)>& id_of) const {
    return too_close_text("particles ", id_of(first_), id_of(second_), distance_, limit_);
}

int report_failure(const char* program, const std::string& message) {
    std::cerr << program << ": " << message << '\n';
    return 1;
}

namespace {

std::string megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MB", bytes / 1e6);
    return text;
}

}  // namespace

out_of_memory::out_of_memory(double bytes, const std::string& purpose)
    : std::runtime_error("out of memory allocating " + megabytes(bytes) + " for " + purpose) {}

// std::bad_alloc derives from std::exception, so its handler must come first. An out_of_memory is
// a runtime_error and reaches the second handler, which keeps its size and purpose in the text.
int run_guarded(const char* program, const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return report_failure(program, "out of memory");
    } catch (const std::exception& e) {
        return report_failure(program, e.what());
    }
}

}  // namespace feret
