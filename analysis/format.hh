#ifndef FERET_ANALYSIS_FORMAT_HH
#define FERET_ANALYSIS_FORMAT_HH

#include <string>

/**
 * Appends `value` exactly as a text stream with default formatting writes a
 * double (printf's "%g": six significant digits, trailing zeros dropped).
 */
void append_number(std::string& out, double value);

#endif
