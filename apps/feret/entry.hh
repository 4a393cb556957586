#ifndef FERET_COMMAND_ENTRY_HH
#define FERET_COMMAND_ENTRY_HH

// Where the feret command decides between one process and a distributed
// run. The build decides which definition there is: distributed_command.cc
// with distributed runs (FERET_MPI), serial_entry.cc without them.

namespace feret {

/**
 * When this process is a rank of a distributed run (started by mpirun, with
 * more than one rank), runs the feret command there on every rank, sets
 * `status` to its exit status and returns true; otherwise returns false and
 * the command runs in this process alone. Call once, at the start, after
 * install_cleanup_handlers().
 */
bool run_distributed(int argc, char** argv, int& status);

}  // namespace feret

#endif
