#ifndef FERET_COMMAND_RECORD_FILES_HH
#define FERET_COMMAND_RECORD_FILES_HH

// The feret command's record files: particle files ("ID x y z radius") and
// orientation files ("ID dx dy dz"), one record a line, read through the
// text input (plain or gzip, a file, a pipe or standard input). Part of the
// command, not of the installed library; read_particle_file and
// read_orientation_file (feret_command.hh) open a path and call these.

#include <vector>

#include "apps/feret/feret_command.hh"
#include "io/text_input.hh"

namespace feret::command {

/** The particle records of the lines `in` has not handed out yet; see read_particle_file. */
particle_records read_particle_records(text::line_reader& in);

/** The orientation records of the lines `in` has not handed out yet; see read_orientation_file. */
std::vector<orientation_record> read_orientation_records(text::line_reader& in);

}  // namespace feret::command

#endif
