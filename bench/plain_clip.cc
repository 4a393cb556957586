// plain_clip: feret_clip computed the straightforward way, for the
// benchmarks' side-by-side comparison: one thread, the census as its own
// pass, then the extent pass. Prints and writes the same bytes.

#include "apps/tools/plain.hh"

int main(int argc, char** argv) { return feret::clip_tool(argc, argv, &feret::reference_passes); }
