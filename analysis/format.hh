#ifndef FERET_ANALYSIS_FORMAT_HH
#define FERET_ANALYSIS_FORMAT_HH

#include <string>

/**
 * Appends `value` exactly as a text stream with default formatting writes a
 * double (printf's "%g": six significant digits, trailing zeros dropped).
 */
void append_number(std::string& out, double value);

/**
 * True when every value within `band` of the positive `value` is written
 * with the same text by append_number; false near a boundary between two
 * texts, and for values not above `band`.
 */
bool prints_alike_within(double value, double band);

#endif
