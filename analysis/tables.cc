#include "analysis/tables.hh"

#include <cerrno>
#include <cmath>

#include "analysis/scanner.hh"

namespace {

// Opens the file and records the outcome in `summary`.
number_scanner open_input(const std::string& path, read_summary& summary) {
    number_scanner in(path);
    summary.opened = in.is_open();
    summary.open_errno = in.open_errno();
    return in;
}

// True when nothing but whitespace is left before the next record.
bool at_end_of_input(number_scanner& in, read_summary& summary) {
    summary.reached_end = in.at_end();
    return summary.reached_end;
}

}  // namespace

read_summary read_particle_table(const std::string& path, std::vector<point>& centres) {
    read_summary summary;
    number_scanner in = open_input(path, summary);
    if (!summary.opened) return summary;
    int id = 0;
    double xx = 0, yy = 0, zz = 0, rr = 0;
    while (!at_end_of_input(in, summary) && in.read_int(id) && in.read_double(xx) && in.read_double(yy) &&
           in.read_double(zz) && in.read_double(rr)) {
        centres.push_back(point{xx, yy, zz});
        ++summary.records;
        if (summary.misnumbered == 0 && static_cast<long long>(id) != static_cast<long long>(summary.records)) {
            summary.misnumbered = summary.records;
            summary.misnumbered_id = id;
        }
    }
    return summary;
}

read_summary read_orientation_table(const std::string& path, std::vector<point>& directions) {
    read_summary summary;
    number_scanner in = open_input(path, summary);
    if (!summary.opened) return summary;
    int id = 0;
    double xx = 0, yy = 0, zz = 0;
    while (!at_end_of_input(in, summary) && in.read_int(id) && in.read_double(xx) && in.read_double(yy) &&
           in.read_double(zz)) {
        const double rr2 = (xx * xx + yy * yy) + zz * zz;
        // Zero, subnormal (the square root is then inexact) or overflowed:
        // no unit vector can be made of it.
        if (!std::isnormal(rr2)) summary.bad_length.push_back(summary.records);
        const double rr = std::sqrt(rr2);
        directions.push_back(point{xx / rr, yy / rr, zz / rr});
        ++summary.records;
    }
    return summary;
}
