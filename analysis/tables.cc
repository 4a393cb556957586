#include "analysis/tables.hh"

#include <cerrno>
#include <cmath>
#include <fstream>

namespace {

// Opens `path` for reading and records the outcome in `summary`.
bool open_input(const std::string& path, std::ifstream& in, read_summary& summary) {
    errno = 0;
    in.open(path, std::ios::in);
    summary.opened = in.is_open();
    if (!summary.opened) summary.open_errno = errno;
    return summary.opened;
}

// Skips whitespace before the next record; true when nothing but whitespace
// was left. Records are still read exactly as plain extraction reads them:
// each extraction skips leading whitespace anyway.
bool at_end_of_input(std::ifstream& in, read_summary& summary) {
    in >> std::ws;
    if (in.eof()) summary.reached_end = true;
    return summary.reached_end;
}

}  // namespace

read_summary read_particle_table(const std::string& path, std::vector<point>& centres) {
    read_summary summary;
    std::ifstream in;
    if (!open_input(path, in, summary)) return summary;
    int id = 0;
    double xx = 0, yy = 0, zz = 0, rr = 0;
    while (!at_end_of_input(in, summary) && in >> id >> xx >> yy >> zz >> rr) {
        centres.push_back(point{xx, yy, zz});
        ++summary.records;
        if (summary.misnumbered == 0 && static_cast<long long>(id) != static_cast<long long>(summary.records)) {
            summary.misnumbered = summary.records;
            summary.misnumbered_id = id;
        }
    }
    in.close();
    return summary;
}

read_summary read_orientation_table(const std::string& path, std::vector<point>& directions) {
    read_summary summary;
    std::ifstream in;
    if (!open_input(path, in, summary)) return summary;
    int id = 0;
    double xx = 0, yy = 0, zz = 0;
    while (!at_end_of_input(in, summary) && in >> id >> xx >> yy >> zz) {
        const double rr2 = (xx * xx + yy * yy) + zz * zz;
        // Zero, subnormal (the square root is then inexact) or overflowed:
        // no unit vector can be made of it.
        if (!std::isnormal(rr2)) summary.bad_length.push_back(summary.records);
        const double rr = std::sqrt(rr2);
        directions.push_back(point{xx / rr, yy / rr, zz / rr});
        ++summary.records;
    }
    in.close();
    return summary;
}
