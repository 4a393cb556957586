#ifndef FERET_ANALYSIS_SETUP_HH
#define FERET_ANALYSIS_SETUP_HH

// The opening that both programs run before anything else: the command
// line, the format of standard output and the tessellation container.

#include "voro++.hh"

/**
 * True when argc holds the program name and exactly two paths. Otherwise
 * writes "Usage: <argv[0]> <conname_path> <nname_path>\n" to standard error
 * and returns false; nothing else is touched.
 */
bool command_line_ok(int argc, char** argv);

/** Fixed notation, show-point and precision 6 on standard output only. */
void set_up_standard_output();

/** Block counts of the tessellation container, chosen by the library. */
struct block_grid {
    int nx;
    int ny;
    int nz;
};

/** An empty staging container over the tessellation box, no axis periodic. */
voro::pre_container_poly make_staging_container();

/**
 * Imports the particle file into the staging container and lets the library
 * choose the block grid. Records whose centre lies outside the box are left
 * out silently. A file that cannot be opened or is not made of whole records
 * "ID x y z radius" ends the process through the library's "voro++: " path
 * with exit status 1.
 */
block_grid stage_particles(voro::pre_container_poly& staging, const char* particle_path);

/** An empty tessellation container over the box with the given block grid and room for 8 particles a block. */
voro::container_poly make_tessellation_container(const block_grid& grid);

#endif
