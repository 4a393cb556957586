#ifndef FERET_CONFIG_HH
#define FERET_CONFIG_HH

// Run constants of the two tools (in a namespace of their own), and every
// tolerance and tuning constant of the library, in one place.

#include <cstddef>

namespace feret {

// ---- Run constants of feret_clip and feret_profile, compiled in.

namespace run_constants {

/** Number of slices of the tools' cut-volume profile; a profile row has N + 1 entries. */
constexpr int N = 100;
/** Margin by which the tools' tessellation box exceeds the unit cube on every side. */
constexpr float delta = 0.5f;
/** Periodicity of all three axes of the tools' tessellation box. */
constexpr bool periodic = false;
/** Lower bound of the tools' box on each axis: -delta formed in single precision. */
constexpr double box_lower = static_cast<double>(-delta);
/** Upper bound of the tools' box on each axis: 1 + delta formed in single precision. */
constexpr double box_upper = static_cast<double>(1.0f + delta);

}  // namespace run_constants

// ---- Tessellation.

/**
 * The most blocks a container's grid may have for `particles` particles. The
 * library's grid has about one block per optimal_particles particles; only
 * a box far thinner along one axis than along the others asks for more, and
 * its grid is shrunk to this many.
 */
constexpr std::size_t max_blocks(std::size_t particles) { return 8 * particles + 4096; }
/**
 * The thinnest side a box may have, relative to its longest: below it, the
 * library's tolerances (about 1e-11 of a box of side 1 to 4) are no longer
 * small next to the cells.
 */
constexpr double thinnest_side = 1e-6;
/**
 * The thinnest side a periodic axis may have, relative to the box's longest:
 * the library's tolerance for a vertex on a plane is one of r . d - d^2 / 2,
 * a length times the distance d to the other particle, so across a periodic
 * side d of less than about 5e-6 (in the frame scaled to a longest side of
 * 1 to 4) it takes a particle's own image for one on every vertex, and the
 * cells vanish (a box 1 x 1 x 2e-6 periodic along z); 3e-6 is measured right.
 */
constexpr double thinnest_periodic_side = 1e-5;
/**
 * How far the library's radical planes may be moved by rounding on a box
 * with a periodic axis, relative to its longest side: it places a plane at
 * ((d^2 + r_i^2) - r_j^2) / 2d, and a radius so large that the squared radii
 * swamp a particle's squared distance to its own image (d^2 rounded away)
 * leaves every cell empty. The largest radius is the one whose rounding,
 * r^2 DBL_EPSILON / 2d, moves the plane to its own image this far.
 */
constexpr double periodic_plane_rounding = 1e-12;
/** Wall ID of the clipping planes (the library records it on the faces they make; nothing reads it). */
constexpr int clip_wall_id = -99;

// ---- Cells near a tie between planes (src/core/exact_cell.hh).

/**
 * An edge shorter than this (in the tessellation's frame, a box of longest
 * side 1 to 4) marks a cell with twin vertices as near a tie: it is computed
 * exactly too, and compared. A moved lattice has such edges in every cell.
 */
constexpr double tie_edge = 1e-6;
/**
 * ... and shorter than this part of the cell's reach (its farthest vertex
 * from the centre): a random packing's cells of 0.01 have edges of 1e-6 by
 * chance (one in 500 of 10^5 periodic spheres), a lattice moved by 1e-7 of
 * its spacing has edges of about its move.
 */
constexpr double tie_edge_ratio = 1e-5;
/**
 * A library's cell where one of its first vertices lies as far from the
 * centre as another (to this part of the squared distance) has a lattice's
 * symmetry: it is checked against the planes that can cut it. The library
 * builds a lattice's cell through intermediate cells with ties between
 * planes of farther particles, and a cut it skips there leaves no short edge
 * in the final cell (a body-centred lattice's cell of 22 vertices instead of
 * 24). A random packing's cell has such a pair once in a few hundred.
 */
constexpr double twin_vertex_distance = 1e-5;
/**
 * An exact cell with an edge shorter than this (but not of length zero)
 * replaces the library's whatever it is: so near a tie the library's cell,
 * which there depends on planes within its tolerance of a vertex, is not
 * used. A random packing has such an edge in about one cell in 10^8 (the
 * bundled pour has none shorter than 1e-9; its one cell with an edge shorter
 * than tie_edge keeps the library's cell); a lattice moved by up to 1e-9 of
 * its spacing has them in every cell.
 */
constexpr double exact_tie_edge = 1e-9;
/**
 * A library's cell with twin vertices and no short edge (an exact tie's
 * vertex of more edges, vertices it merged within its tolerance, or a
 * lattice's cell whose intermediate cell had the tie) is computed exactly
 * only when a vertex lies beyond a plane that can cut it by more than this
 * (same frame): many times the library's tolerance (5e-12), far below any
 * cell; a skipped cut leaves vertices a good part of a cell beyond.
 */
constexpr double cell_check_tolerance = 1e-10;
/**
 * A cell the library found empty is computed exactly too, and taken when it
 * holds more than this volume (same frame): near a tie a cut can delete a
 * whole cell of a moved lattice; the cells the library's tolerance takes
 * away (a sliver between far larger spheres) are far smaller.
 */
constexpr double lost_cell_volume = 1e-9;
/** Largest relative difference between the library's and the exact cell's volumes for the library's to be kept. */
constexpr double same_cell_volume = 1e-9;
/**
 * An exact cell's face of no larger area (same frame) vanishes at an exact
 * tie: its vertices coincide or lie on a line, and what is left of its area
 * is rounding (about 1e-18); a lattice moved by 1e-13 has faces of 1e-15.
 */
constexpr double vanishing_face = 1e-16;
/**
 * An exact cell's vertex is the middle of the interval its arithmetic
 * bounds it in when that is no wider than this (same frame), else its exact
 * value: within rounding of the exact value, without exact arithmetic for
 * most vertices. A vertex near a tie, a tetrahedron of nearly cospherical
 * sites, takes the exact value.
 */
constexpr double exact_vertex_interval = 1e-14;
/**
 * The most particles and images an exact cell is computed from (a cell of
 * a lattice takes a few dozen); a cell that more can cut (a slab across a
 * thin periodic side, a sphere that dwarfs the others) stays the library's.
 */
constexpr std::size_t exact_cell_sites = 2000;

// ---- Workers.

/** At most one worker per this many particles: each extra worker first builds its own compute state. */
constexpr long long particles_per_worker = 2000;
/**
 * Rows the tools compute and hold at once before writing them out in row
 * order (rows go out in ID order, cells are computed in block order within a
 * window): a 64th of the rows, but at least min_rows_per_window and at most
 * max_rows_per_window. Within a window, consecutive cells lie a few dozen
 * blocks apart at most, close enough to share what the caches hold.
 */
constexpr std::size_t min_rows_per_window = 1024;
constexpr std::size_t max_rows_per_window = std::size_t{1} << 16;
/**
 * Bytes of results the two windows in flight may hold, over the rows of the
 * frame: wide rows (a profile's 101 doubles) get fewer rows a window than a
 * 64th, so that a profile's windows cost 12 bytes a particle instead of 26,
 * but never fewer than min_rows_per_window. Fewer rows cost locality where
 * IDs lie in random places: at 10^6 with 100 slices, 3 % more CPU time at
 * 12 bytes, 7 % at 8.
 */
constexpr std::size_t window_bytes_per_row = 12;
constexpr std::size_t rows_per_window(std::size_t rows) {
    return rows / 64 < min_rows_per_window   ? min_rows_per_window
           : rows / 64 > max_rows_per_window ? max_rows_per_window
                                             : rows / 64;
}
/** Cells of a window handed to a worker at a time. */
constexpr long long items_per_chunk = 16;
/** Rows formatted together by one worker when tables are written. */
constexpr long long rows_per_chunk = 256;

// ---- Compressed output.

/**
 * libdeflate's level for .gz output. Level 1 packs a profile table of
 * shortest-digit numbers to 0.44 of its text at about 160 MB/s a core,
 * where zlib's default level made 0.43 at 18 MB/s and zlib's level 1 0.47 at
 * 100 MB/s; libdeflate's level 2 makes it 4 % smaller at 66 MB/s. At level
 * 1, compressing costs about a third of what measuring and writing the
 * table do (docs/performance.md).
 */
constexpr int gzip_level = 1;
/**
 * Text packed into one gzip member, at least (a member is whole on its own,
 * so members are packed on several threads at once). Members of 64 KiB make
 * the file 1.6 % larger than members of 4 MiB do; of 256 KiB, 0.2 %.
 */
constexpr std::size_t gzip_member_text = std::size_t{256} << 10;

// ---- Cut-volume profile: where the closed form hands over to a real plane cut.

/** The library treats a vertex within this distance of a cutting plane as lying on it (1e-11 in its doubled coordinates). */
constexpr double snapping_distance = 5e-12;
/** Distance from a vertex to the cutting plane below which the entry is taken from a plane cut. */
constexpr double vertex_guard = 1e-9;
/** Half-width of the band around a six-digit rounding boundary, relative to the cell volume, in which the entry is taken from a plane cut. */
constexpr double rounding_guard = 1e-12;
/** Largest relative difference between the closed-form and the library's cell volume before the whole row is cut. */
constexpr double consistency_limit = 1e-9;
/**
 * The library's two tolerances for a vertex on a cutting plane (doubled
 * coordinates): beyond tolerance2 a vertex is inside or outside at once,
 * within it the finer tolerance decides.
 */
constexpr double library_tolerance = 1e-11;
constexpr double library_tolerance2 = 2e-11;
/**
 * Margin kept from those tolerances when a cut is proved to leave a cell as
 * it is: many times the rounding of a vertex's plane test (1e-15 for
 * doubled coordinates below 10), however the compiler orders it.
 */
constexpr double unchanged_cut_margin = 1e-13;

// ---- Cells on the bounds.

/**
 * A vertex within this distance of a wall's plane (in the tessellation's
 * frame) lies on it: a face whose vertices all do lies on the wall. A wall's
 * cut puts its vertices on the plane to rounding (1e-16 of the box).
 */
constexpr double wall_guard = 1e-9;

// ---- Number formatting.

/**
 * Width of the zone around a rounding tie, in units of the sixth digit,
 * inside which a scaled value is not trusted and the six-digit text is made
 * exactly: the scaling is exact to within a few 1e-10 of those units.
 */
constexpr double tie_zone = 1e-8;

// ---- Output.

/** Cells above which --cells-vtk is refused without --cells-vtk-large (about 1 kB a cell in memory, 2 kB on disk). */
constexpr std::size_t cells_vtk_limit = 1000000;

// ---- Self-check.

/** Particles closer than this times the box's longest side cannot be told apart by the library's tolerance. */
constexpr double separation_limit = 1e-9;
/** Largest relative difference between the sum of all cell volumes and the volume of the region they tile. */
constexpr double volume_sum_tolerance = 1e-9;
/**
 * Largest difference between the areas of one face seen from its two
 * cells, as a fraction of the square of the box's longest side; a face no
 * larger may be seen from one side only (the library's tolerance can keep a
 * vanishing face on one side and drop it on the other).
 */
constexpr double face_area_tolerance = 1e-10;
/**
 * How far, as a fraction of its cell's volume, the solid in a cell may lie
 * outside [0, volume] (rounding of the closed form; a fault lies far beyond).
 */
constexpr double solid_tolerance = 1e-9;

/** Names the environment variable that makes a program print the wall and CPU time of each phase of its run. */
constexpr const char* phase_times_variable = "FERET_PHASE_TIMES";

// ---- Distributed runs, and the settings they read from the environment.

/** Layers of blocks a rank holds around its own at first (FERET_HALO_LAYERS sets another, at least 1). */
constexpr int initial_halo_layers = 3;
/** Names the environment variable that sets the first halo's depth in blocks (for tests and measurements). */
constexpr const char* halo_layers_variable = "FERET_HALO_LAYERS";
/** Names the environment variable that makes each rank print its statistics per frame. */
constexpr const char* rank_statistics_variable = "FERET_RANK_STATISTICS";

}  // namespace feret

#endif
