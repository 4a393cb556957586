// feret: the extents, volume and cut-volume profile of every particle's
// radical Voronoi cell in a simulation's dump, frame after frame.

#include "apps/feret/feret_command.hh"

int main(int argc, char** argv) { return feret::feret_command(argc, argv); }
