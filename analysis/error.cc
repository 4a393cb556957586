/*
 * Composes an input fault's what() text once, when the fault is constructed.
 */
#include "analysis/error.hh"

namespace feret {

namespace {

std::string located(const std::string& file, long long line, const std::string& message) {
    if (line > 0) return file + ": line " + std::to_string(line) + ": " + message;
    return file + ": " + message;
}

}  // namespace

// The base is initialised first, so located() reads both strings before they are moved from.
input_error::input_error(std::string file, long long line, std::string message)
    : std::runtime_error(located(file, line, message)), file_(std::move(file)), line_(line),
      message_(std::move(message)) {}

}  // namespace feret
