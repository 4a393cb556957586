#ifndef FERET_COMMAND_FERET_COMMAND_HH
#define FERET_COMMAND_FERET_COMMAND_HH

// The feret command: the tools' measurements on a simulation's own dump (or
// a particle file), frame after frame, in the dump's own box and units.
//
//   feret extents [options] INPUT...   # columns: timestep id lower upper volume boundary
//   feret profile [options] INPUT...   # columns: timestep id lower upper volume boundary p0 ... pS
//   feret cells [options] INPUT...     # columns: timestep id volume area faces neighbours phi boundary
//   feret neighbours [options] INPUT... # one row a face between two particles: timestep id neighbour area
//   feret summary [options] INPUT...   # aggregates of the cells instead of rows (summary.hh, summary_output)
//
// --columns chooses the per-cell columns of any of them (cells.hh).
//
// INPUT is a LAMMPS/LIGGGHTS `dump custom` text file, or a particle file of
// records "ID x y z radius", one a line (then --box is required and the
// timestep reads 0); plain or gzip, a file, a pipe, a FIFO or "-" for
// standard input, read once. Several dumps are measured as one run, frames
// in ascending timestep order; a name with '%' stands for the per-processor
// files of one dump (dump_series). A timestep that comes twice is a fault. Every frame's particles go through
// measure(); the table is tab-separated, one header line, then per frame one
// row per particle in ascending ID order, every number in its shortest text
// that reads back to the same double. With --format dump the results go out
// as a LAMMPS dump instead: each frame's own header and columns, and the
// results as columns of their own. A -o name ending in .gz is compressed.

#include <string>
#include <vector>

#include "feret/cells.hh"
#include "feret/measure.hh"
#include "feret/summary.hh"
#include "feret/tessellation.hh"

namespace feret {

/** Where each particle's direction comes from: exactly one per run. */
enum class orientation_source {
    none,        ///< not given (a command-line fault)
    columns,     ///< three dump columns dx, dy, dz
    quaternion,  ///< four dump columns w, i, j, k and a body axis
    direction,   ///< one vector for every particle
    file,        ///< records "ID dx dy dz", matched by ID
};

/** Which frames of the input are measured. */
struct frame_choice {
    enum class kind { all, first, last, listed } which = kind::all;
    /** One entry of a list: a timestep T (T to T), or the range A:B:STEP (A, A + STEP, ... up to B). */
    struct range {
        long long first = 0, last = 0, step = 1;
        bool single = true;  ///< given as one timestep
        std::string text;    ///< as given, for messages
        bool matches(long long timestep) const {
            return timestep >= first && timestep <= last && (timestep - first) % step == 0;
        }
    };
    std::vector<range> listed;  ///< listed: the entries, as given
    /** Whether `timestep` is among the listed ones. */
    bool wanted(long long timestep) const {
        for (const range& r : listed)
            if (r.matches(timestep)) return true;
        return false;
    }
};

/** What a particle without a direction (zero, or too short or long to normalise) does to the run. */
enum class zero_direction {
    fail,  ///< a fault
    nan,   ///< measured with no direction: its extents and profile read nan, its volume as usual
};

/** The written form of the results. */
enum class output_format {
    tsv,   ///< the table: tab-separated, one header line
    dump,  ///< a LAMMPS `dump custom` file: each frame's input columns and the results
    vtk,   ///< VTK PolyData (-o NAME.vtp): the particles as points, the results as point arrays; a .pvd for a series
    lammps,  ///< a LAMMPS data file (-o NAME.data): the atoms and the results as a section for fix property/atom
    hdf5,    ///< an HDF5 file (-o NAME.h5): the table's columns as datasets
};

/** One run of the command, as its command line gives it. */
struct command_options {
    bool profile = false;  ///< feret profile
    bool cells = false;    ///< feret cells
    bool neighbours = false;  ///< feret neighbours (none of them: feret extents)
    bool summary = false;     ///< feret summary: the cells measured as feret cells measures them, aggregated
    /** feret summary: what it computes; means and histogram name output columns of `columns`. */
    summary_options summary_choice;
    std::string plot;         ///< feret summary --plot: a PNG of what it computed, or ""
    /** feret neighbours: the columns after timestep, id and neighbour: area, distance, normal (nx ny nz). */
    std::vector<std::string> face_columns;
    /** The per-cell columns after timestep and id, in order (--columns, or the command's own). */
    std::vector<cell_property> columns;
    /** --l: the degrees l of the columns q and w. */
    std::vector<int> degrees = default_degrees();
    std::vector<std::string> inputs;  ///< as given: paths, "-" (once), names with '%' for per-processor pieces
    std::string input;                ///< the first of them, or as messages name it once the run reads it
    std::string output;  ///< "" for standard output
    std::string column_prefix;     ///< --column-prefix: put before the result columns' names (e.g. "c_")
    std::string cells_vtk;         ///< --cells-vtk: the measured frame's cells as VTK polyhedra (.vtu), or ""
    bool cells_vtk_large = false;  ///< --cells-vtk-large: above cells_vtk_limit cells too
    output_format format = output_format::tsv;  ///< --format, or told by the name of -o (.dump, .dump.gz)
    bool compress = false;                      ///< gzip: -o names a file ending in .gz
    bool has_box = false;
    box box_override;                ///< with has_box: the box, used exactly as given
    bool has_periodic = false;
    bool periodic[3] = {false, false, false};  ///< with has_periodic: overrides the dump's flags
    bool has_radius_column = false;  ///< --radius was given
    std::string radius_column = "radius";
    bool has_diameter_column = false;  ///< --diameter was given
    std::string diameter_column = "diameter";  ///< halved; read when a dump has no radius column and --radius is not given
    bool has_radius_value = false;
    double radius_value = 0;
    orientation_source orientation = orientation_source::none;
    std::vector<std::string> orientation_columns;  ///< 3 (columns) or 4 (quaternion) names
    int body_axis = -1;                            ///< quaternion: 0, 1, 2 for x, y, z
    double direction[3] = {0, 0, 0};
    std::string orientation_file;
    bool clip = false;
    box clip_region;
    int slices = 100;
    frame_choice frames;
    int threads = 0;  ///< 0: every CPU of the affinity mask
    face_thresholds thresholds;  ///< --face-area-min, --face-area-min-fraction, --edge-length-min
    bool skip_outside = false;
    zero_direction no_direction = zero_direction::fail;
};

/**
 * Parses the command line into `options`. Returns true to run; otherwise the
 * run is over with exit status `status`: 0 after --help or --version (printed
 * on standard output), 1 after a command-line fault, reported on standard
 * error as "feret: WHAT" and a line that points to --help.
 */
bool parse_command_line(int argc, char** argv, command_options& options, int& status);

/**
 * Runs the command on parsed options: reads the input, measures the chosen
 * frames, writes the table (to options.output through a staged file renamed
 * only once every frame is written, or to standard output frame by frame)
 * and the census lines on standard error. Returns 0, or 1 after one line
 * "feret: FILE: line L: WHAT" (or another "feret: ..." line) on standard
 * error; a failed run leaves options.output as it was.
 */
int run_command(const command_options& options);

/** The whole command: parse_command_line, then run_command; returns the exit status. */
int feret_command(int argc, char** argv);

/** A particle file as the command reads it: the particles in file order and the line of each. */
struct particle_records {
    particle_set particles;
    std::vector<long long> lines;
};

/**
 * Reads a particle file: records "ID x y z radius", one a line, fields
 * separated by spaces or tabs, blank lines allowed; the ID a decimal integer
 * in 1..INT_MAX, the others decimal numbers read to the nearest double.
 * gzip is told by the first bytes; "-" is standard input. Throws input_error
 * naming the line of the first fault. Repeated IDs are left to measure().
 */
particle_records read_particle_file(const std::string& path);

/** One record of an orientation file. */
struct orientation_record {
    long long id;
    double vector[3];
    long long line;
};

/**
 * Reads an orientation file: records "ID dx dy dz", one a line, read as
 * read_particle_file reads its records. Returns them sorted by ID. Throws
 * input_error for the first fault, and for an ID given twice (at its second
 * line). The vectors are not normalised.
 */
std::vector<orientation_record> read_orientation_file(const std::string& path);

}  // namespace feret

#endif
