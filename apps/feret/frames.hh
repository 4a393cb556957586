#ifndef FERET_COMMAND_FRAMES_HH
#define FERET_COMMAND_FRAMES_HH

// Frame assembly of the feret command: from a dump frame or a particle file
// to what measure() takes, the particles, their directions and the box
// (with the rule for a dump's own bounds), checked against the options.
// Part of the command, not of the installed library.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "apps/feret/feret_command.hh"
#include "feret/dump.hh"
#include "feret/measure.hh"
#include "feret/tessellation.hh"

namespace feret::command {

constexpr const char* program = "feret";
inline const char* const axis_name[3] = {"x", "y", "z"};


/** An integer as an integer, anything else in its shortest text. */
std::string number_text(double value);


/** One frame's particles, as measure() takes them. */
struct frame_particles {
    long long timestep = 0;
    measure_options bounds;            // the box as the input states it, its periodic axes and inclusive bounds
    particle_set particles;
    // Per row; from columns (--orientation, --quaternion) the vectors as
    // read until make_directions turns them into unit vectors in place.
    std::vector<point> directions;
    std::vector<std::string> files;   // the files the rows come from: one, or the pieces of a per-processor dump
    std::vector<std::uint32_t> file_of_row;  // index into files per row; empty when there is one file
    std::vector<std::uint32_t> order;  // rows by ascending ID (rows_by_id): the order measure hands windows out in
    std::size_t left_out = 0;
    std::vector<char> no_direction;    // per row, with --zero-direction nan: measured along a stand-in direction
    std::vector<double> masked;        // scratch of masked_window

    const std::string& file(std::size_t row) const { return files[file_of_row.empty() ? 0 : file_of_row[row]]; }

    /** The line of row `row` in its file. */
    long long line(std::size_t row) const {
        return lines_stored_ ? lines_[row] : first_line_ + static_cast<long long>(row);
    }
    /**
     * Notes the line of the next row (rows are noted in order, one call
     * each). Rows on consecutive lines from the first are not stored: a
     * frame of a dump needs no table of lines unless rows are left out or
     * come from several pieces.
     */
    void add_line(long long line) {
        const std::size_t row = rows_noted_;
        if (!lines_stored_) {
            if (row == 0) first_line_ = line;
            if (line != first_line_ + static_cast<long long>(row)) store_lines();
        }
        if (lines_stored_) lines_.push_back(line);
        ++rows_noted_;
    }
    /** Notes `count` rows on consecutive lines from `first`, as add_line would one at a time. */
    void add_lines(long long first, std::size_t count) {
        if (count == 0) return;
        add_line(first);
        if (lines_stored_) {
            for (std::size_t k = 1; k < count; ++k) lines_.push_back(first + static_cast<long long>(k));
        }
        rows_noted_ += count - 1;
    }
    /** Every row's line, as a table (made when the rows' lines are computed). */
    const std::vector<long long>& line_table() {
        store_lines();
        return lines_;
    }
    /** Gives back the memory of the table of lines (the rows' lines are then unknown). */
    void release_lines() {
        std::vector<long long>().swap(lines_);
        lines_stored_ = false;
        rows_noted_ = 0;
    }

    void clear() {
        particles.ids.clear();
        particles.centres.clear();
        particles.radii.clear();
        directions.clear();
        lines_.clear();
        lines_stored_ = false;
        first_line_ = 0;
        rows_noted_ = 0;
        files.clear();
        file_of_row.clear();
        no_direction.clear();
        left_out = 0;
    }

private:
    void store_lines() {
        if (lines_stored_) return;
        lines_.resize(rows_noted_);
        for (std::size_t r = 0; r < rows_noted_; ++r) lines_[r] = first_line_ + static_cast<long long>(r);
        lines_stored_ = true;
    }

    std::vector<long long> lines_;  // of each row in the input, when they are not first_line_ + row
    bool lines_stored_ = false;
    long long first_line_ = 0;
    std::size_t rows_noted_ = 0;
};

/** "FILE: line L: WHAT", naming the rows of a fault of measure() by their files and lines. */
std::string row_fault(const frame_particles& f, const row_error& e);

/**
 * The rows of a window as the table shows them (position p shows row
 * order[p]): with rows that have no direction (--zero-direction nan), a copy
 * in f.masked (valid until the next call) whose lower, upper and profile
 * read nan for them; else `w` itself.
 */
measured_window masked_window(frame_particles& f, const std::vector<std::uint32_t>& order, const measured_window& w,
                              int slices);

/**
 * The same for rows measured whole: nan for the lower, upper and profile of
 * row r of `m` where no_direction[r] is set (no_direction may be empty).
 */
void mask_directionless(const std::vector<char>& no_direction, measurements& m, int slices);

/** Every column name the command may read, for the reader's keep(). */
std::vector<std::string> wanted_columns(const command_options& o);

/**
 * The columns the run takes from a frame whose `ITEM: ATOMS` names `names`,
 * as take_dump_frame picks them (id, the coordinates, the radius or the
 * diameter, the orientation columns), those `names` has only: the values
 * that must be finite. take_dump_frame refuses a frame that names one of
 * them twice.
 */
std::vector<std::string> used_columns(const command_options& o, const std::vector<std::string>& names);

/**
 * Refuses a frame whose `ITEM: ATOMS` names a column of used_columns twice,
 * or, when --format dump writes the input's columns back, names twice a
 * column the results do not replace: input_error naming the column, both
 * positions and the header's line.
 */
void check_repeated_columns(const command_options& o, const dump_frame& f);

/**
 * The reader's finite() for the frame being read into a dump_frame: the
 * columns the run takes must hold finite numbers, the others it only writes
 * back may hold nan and inf. Checks the frame's columns as
 * check_repeated_columns does when they are asked about, so that a repeated
 * column is refused before any atom line is read.
 */
class finite_columns {
public:
    explicit finite_columns(const command_options& o) : o_(o) {}
    bool operator()(const dump_frame& f, const std::string& name);

private:
    const command_options& o_;
    std::vector<std::string> names_;  // the header the answers are for
    std::vector<std::string> used_;
    bool known_ = false;
};

/** Runs a step of frame assembly: directly, or as every rank of a distributed run together. */
using assembly_step = std::function<void(const std::function<void()>&)>;

/**
 * A dump frame's particles into `f`: its box (or --box), rows in file order,
 * rows by ID and directions. Throws input_error naming o.input and the line.
 * The rows' own faults, then their directions', each through `step` (null:
 * run directly); a frame whose values hold a share of its rows (first_row
 * on) gives the rows of that share. Unless the dump format writes the
 * input's columns back, each column the frame's values hold is given back
 * as soon as it has been taken (d.values are then empty vectors).
 */
void take_dump_frame(const command_options& o, dump_frame& d, const std::vector<orientation_record>& records,
                     frame_particles& f, const assembly_step& step = nullptr, bool directions_later = false);

/**
 * The direction of a row from the orientation file's record of its ID (null
 * when the file has none), as the frame's assembly takes it: the unit
 * direction, or with --zero-direction nan and a vector with no unit
 * direction the stand-in and `without` set. Throws input_error naming the
 * row by `row_file` and `row_line`, or the record's line. (directions_later:
 * the ranks of a distributed run join the file's records to the rows by ID
 * themselves, each row where its ID is written.)
 */
void record_direction(const command_options& o, long long id, const orientation_record* record,
                      const std::string& row_file, long long row_line, point& direction, bool& without);

/** A particle file's particles into `f`: the one frame, at timestep 0, in the box of --box. */
void take_particle_file(const command_options& o, const particle_records& in,
                        const std::vector<orientation_record>& records, frame_particles& f,
                        const assembly_step& step = nullptr, bool directions_later = false);

}  // namespace feret::command

#endif
