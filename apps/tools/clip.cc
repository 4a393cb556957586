// feret_clip: extents of every particle's radical Voronoi cell cut to the
// unit cube, along the particle's orientation, and the census of particles
// and empty cells. Writes ./data/feret_small, one row per particle record.

#include "apps/tools/tools.hh"

int main(int argc, char** argv) { return feret::clip_tool(argc, argv); }
