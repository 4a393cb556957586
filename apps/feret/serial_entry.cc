// The feret command built without distributed runs: every run is one process.

#include "apps/feret/entry.hh"

namespace feret {

bool run_distributed(int, char**, int&) { return false; }

}  // namespace feret
