// plain_profile: feret_profile computed the straightforward way, for the
// benchmarks' side-by-side comparison: one thread, the extent pass, then a
// fresh copy of the cell and a plane cut for each of the 100 slices.
// Writes the same bytes.

#include "apps/tools/plain.hh"

int main(int argc, char** argv) { return feret::profile_tool(argc, argv, &feret::reference_passes); }
