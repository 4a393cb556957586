// feret_profile: extents and cut-volume profile of every particle's radical
// Voronoi cell, bounded only by the tessellation box, along the particle's
// orientation. Writes ./data/volume_function and ./data/feret, one row per
// stored particle.

#include "apps/tools/tools.hh"

int main(int argc, char** argv) { return feret::profile_tool(argc, argv); }
