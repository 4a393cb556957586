/*
 * Turns text files of one record per line into memory: particles with centre and radius, or
 * orientation vectors keyed by ID. Both readers pass a field list and a callback to one shared
 * parser, which checks every field before handing a record on. Particles stay in file order, while
 * orientations come back sorted by ID with repeated IDs refused.
 */
#include "apps/feret/record_files.hh"

#include <algorithm>
#include <string>
#include <string_view>

#include "feret/error.hh"

namespace feret {

namespace command {

namespace {

// Reads records of an ID and `names.size()` numbers, one a line; calls
// take(id, values, line) for each.
template <class take_record>
void read_records(text::line_reader& in, const std::vector<const char*>& names, const char* record,
                  take_record take) {
    std::string_view line;
    // Room for the longest list of names passed in, the particle file's four; a longer record
    // needs a larger array.
    double values[4];
    while (in.next(line)) {
        const std::vector<std::string_view> fields = text::split_fields(line);
        // Blank lines are skipped, yet records carry the reader's own line number, so messages
        // still point at the right place.
        if (fields.empty()) continue;
        // The count includes the leading ID, so a particle line needs 4 + 1 = 5 fields. Checking
        // it first keeps the indexing of fields below in range.
        if (fields.size() != names.size() + 1)
            in.fail(in.line(), std::string("expected a record '") + record + "' (" + std::to_string(names.size() + 1) +
                                   " fields), found " + std::to_string(fields.size()) + " fields");
        long long id = 0;
        if (!text::parse_id(fields[0], id))
            in.fail(in.line(), "ID " + text::quote(fields[0]) + " is not a positive integer that fits in an int");
        for (std::size_t k = 0; k < names.size(); ++k) {
            const text::number got = text::parse_number(fields[k + 1], values[k]);
            if (got != text::number::ok)
                in.fail(in.line(), std::string("field '") + names[k] + "' holds " + text::quote(fields[k + 1]) +
                                       text::number_fault(got));
        }
        take(id, values, in.line());
    }
}

}  // namespace

particle_records read_particle_records(text::line_reader& in) {
    in.set_kind("a particle file");
    particle_records records;
    read_records(in, {"x", "y", "z", "radius"}, "ID x y z radius", [&](long long id, const double* v, long long line) {
        // The arrays grow in step: row r has its ID, radius and line at r and its centre at 3r to
        // 3r + 2.
        records.particles.ids.push_back(id);
        records.particles.centres.insert(records.particles.centres.end(), v, v + 3);
        records.particles.radii.push_back(v[3]);
        records.lines.push_back(line);
    });
    return records;
}

std::vector<orientation_record> read_orientation_records(text::line_reader& in) {
    in.set_kind("an orientation file");
    std::vector<orientation_record> records;
    read_records(in, {"dx", "dy", "dz"}, "ID dx dy dz", [&](long long id, const double* v, long long line) {
        records.push_back(orientation_record{id, {v[0], v[1], v[2]}, line});
    });
    // Ordering equal IDs by line puts the first mention directly before its first repeat, which
    // the scan below relies on.
    std::sort(records.begin(), records.end(), [](const orientation_record& a, const orientation_record& b) {
        return a.id != b.id ? a.id < b.id : a.line < b.line;
    });
    // The earliest line that repeats an ID.
    const orientation_record* repeat = nullptr;
    const orientation_record* first = nullptr;
    for (std::size_t k = 1; k < records.size(); ++k)
        if (records[k].id == records[k - 1].id && (!repeat || records[k].line < repeat->line) &&
            (k < 2 || records[k - 2].id != records[k].id)) {
            repeat = &records[k];
            first = &records[k - 1];
        }
    if (repeat)
        in.fail(repeat->line, "ID " + std::to_string(repeat->id) + " is given twice (first on line " +
                                  std::to_string(first->line) + ")");
    return records;
}

}  // namespace command

particle_records read_particle_file(const std::string& path) {
    text::line_reader in(path);
    return command::read_particle_records(in);
}

std::vector<orientation_record> read_orientation_file(const std::string& path) {
    text::line_reader in(path);
    return command::read_orientation_records(in);
}

}  // namespace feret
