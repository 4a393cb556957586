#ifndef FERET_IO_FRAME_SOURCE_HH
#define FERET_IO_FRAME_SOURCE_HH

// The readers of the formats beside the dump (formats.hh): each hands out
// its frames as dump frames holding every column, and frame_series keeps
// the columns its caller asks for.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "feret/formats.hh"
#include "io/text_input.hh"

namespace feret {

class frame_series::source {
public:
    virtual ~source() = default;
    /**
     * The next frame into `f`, every column kept (kept = 0, 1, ...; values
     * one vector a column, column_names their names), pieces naming the
     * file; false at the end. Throws input_error on a fault.
     */
    virtual bool next(dump_frame& f) = 0;
    /**
     * The timestep of the frame next() gives next and the line of its value,
     * found without reading the frame (a one-frame file's title line or
     * name), for a look at a file that is closed again before its frame is
     * due; false when it cannot be found so (next() then reads the frame,
     * and says what is wrong, if anything).
     */
    virtual bool first_timestep(long long& timestep, long long& line) {
        (void)timestep;
        (void)line;
        return false;
    }
};

namespace formats {

/**
 * Every box of another format passes here: its own bounds (feret::box's lo,
 * hi) and periodic axes into `f`, "pp" or "ff" as the flags, and its tilt
 * factors xy, xz, yz as lengths (nullptr: none). A tilt that is not zero
 * makes `f` the frame a tilted dump of the same box gives: tilted, its
 * bounding box in `box`.
 */
void set_box(dump_frame& f, const double lo[3], const double hi[3], const bool periodic[3], const double tilt[3]);

/** Starts `f` as a frame of `names` with `rows` rows at `timestep`, read from `file` (room reserved for 2^20 at most). */
void start_frame(dump_frame& f, const std::string& file, long long timestep, long long timestep_line,
                 long long first_row_line, std::vector<std::string> names, std::size_t rows);

/**
 * A field as a column's value: a number as the dump reader reads it, nan
 * and +-inf included (frame_series refuses them where the caller needs
 * finite values). False for a field that is no number.
 */
bool field_value(std::string_view token, double& value);

/** A number's text in a message: its shortest form. */
std::string number_text(double v);

/** The format of the file `in` reads, looked at (its first 64 KiB) without consuming it. */
input_format format_of(text::line_reader& in);

/** Whether `format` is one of the formats read by a source (not a dump, a particle file or unknown). */
bool has_frames(input_format format);

/** The source of the frames of `in`, a file of `format` (has_frames); `path` as given. */
std::unique_ptr<frame_series::source> open_frames(std::unique_ptr<text::line_reader> in, input_format format,
                                                 const std::string& path);

/**
 * Keeps the columns of the whole frame `frame` (every column, as a source
 * gives it) that keep() asks for, as the dump reader keeps them, and
 * refuses nan and inf in those finite() asks to be finite.
 */
void keep_columns(dump_frame& frame, const std::function<bool(const std::string&)>& keep,
                  const std::function<bool(const std::string&)>& finite);

std::unique_ptr<frame_series::source> open_data_file(std::unique_ptr<text::line_reader> in);
std::unique_ptr<frame_series::source> open_extended_xyz(std::unique_ptr<text::line_reader> in);
/** `path`: the file's name as given, for its timestep and LIGGGHTS' box file beside it. */
std::unique_ptr<frame_series::source> open_vtk(std::unique_ptr<text::line_reader> in, const std::string& path);
/** A GSD file is read at offsets: by its path (`name` in messages), not from a stream. */
std::unique_ptr<frame_series::source> open_gsd(const std::string& path);

}  // namespace formats
}  // namespace feret

#endif
