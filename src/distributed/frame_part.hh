#ifndef FERET_DISTRIBUTED_FRAME_PART_HH
#define FERET_DISTRIBUTED_FRAME_PART_HH

// One rank's part of a frame (private to src/distributed): the blocks it
// owns and holds, its tessellation laid out as the whole frame's, and the
// certificate that says which of its cells are final (frame_part.cc).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "distributed/messages.hh"
#include "feret/measure.hh"
#include "feret/point.hh"
#include "feret/tessellation.hh"

namespace feret::distributed {

// The frame as every rank lays it out.
struct layout {
    measure_options options;  // progress_label cleared
    packing_layout packing;   // the container's box and images
    int e = 0;                // scale exponent
    int grid[3] = {1, 1, 1};
    double max_radius = 0;    // in the scaled frame
    long long particles = 0;
};

// Layers of blocks held around a rank's own at first. A dense packing's
// cells reach about 2.5 blocks (twice a cell's radius, about 0.4 block
// sides each, and a block diagonal): with three layers nearly every cell is
// final at once, and the rounds are left for the sparse ones.
int halo_layers();

// Particles of the blocks asked for (sorted, none held yet). Collective.
using block_fetch = std::function<std::vector<record>(const std::vector<int>&)>;

// One rank's part of a frame.
class frame_part {
public:
    frame_part(const layout& l, std::vector<int> owner, block_fetch fetch)
        : l_(l), owner_(std::move(owner)), fetch_(std::move(fetch)), held_(owner_.size(), 0) {}

    // The particles of the blocks the rank owns, all of them, handed over at
    // once: every owned block is held from here on, empty or not.
    void own(std::vector<record> mine);

    // The particles this rank holds of the blocks `blocks` (sorted).
    std::vector<record> held_in(const std::vector<int>& blocks) const;

    // The blocks the rank owns and `layers` layers of blocks around them.
    void take_first_blocks(int layers);

    // The blocks `wanted` (not yet held), from those who have them. Collective.
    void take_blocks(std::vector<int> wanted);

    // The tessellation of the particles held, laid out as the whole frame's.
    // Staged in ascending ID order; its table rows (the library's IDs, which
    // take no part in a cell's computation) put the owned particles first,
    // so that the kernel's rows [0, owned) are exactly the rank's own cells.
    void build();

    const record& at_row(std::size_t row) const { return local_[local_of_row_[row]]; }

    // The rank's candidate for the first pair of particles too close
    // together: the one one process reports is the first in block order,
    // found from the block of its first particle; a rank owning that block
    // holds every block around it and finds the same pair.
    struct close_pair {
        long long key = -1;  // block * 2, + 1 when the rank does not own it; -1: none
        double values[4] = {0, 0, 0, 0};  // positions of the two, distance, limit
    };
    close_pair find_close_pair();

    // How far from its centre a particle of the frame may lie and still cut
    // a computed cell of reach `own` (cell_reach), plus one block diagonal
    // (the certificate at the top of frame_part.cc).
    double reach_beyond(double own) const;

    // Computes the cells of `pending` (positions of owned particles) and
    // keeps those whose certificate fails; returns the blocks they need.
    // Keeps each cell's reach (cell_reach) as computed, for largest_reach
    // (as measure_owned does).
    std::vector<int> certify(std::vector<std::uint32_t>& pending);

    // The largest reach (cell_reach) of the owned cells as they were computed last.
    double largest_reach() const {
        double largest = 0;
        for (double r : cell_reaches_) largest = std::max(largest, r);
        return largest;
    }

    // Of `pending` (positions), with the reach and centre of each (reach < 0:
    // an empty cell, final), keeps those whose cells may still be cut by
    // particles of blocks not held; returns those blocks.
    std::vector<int> still_pending(std::vector<std::uint32_t>& pending, const std::vector<double>& reaches,
                                   const std::vector<point>& centre) const;

    // The rows of the owned particles, measured: position, lower, upper,
    // volume, boundary and the profile, row after row, in ascending ID order.
    // With `pending`, each cell is certified as it is computed: on return,
    // `pending` holds the positions of those that may still be cut by the
    // particles of blocks not held, and the result is those blocks.
    std::vector<double> measure_owned(int& empty, std::vector<std::uint32_t>* pending = nullptr,
                                      std::vector<int>* needed = nullptr);

    // Measures again the owned cells at `positions` (ascending) into `out`
    // (as measure_owned wrote it) after the halo grew; adds the empty ones to `empty`.
    void measure_again(const std::vector<std::uint32_t>& positions, std::vector<double>& out, int& empty);

    std::vector<std::uint32_t> owned_positions() const;

    double tiled_volume() const { return t_->tiled_volume(); }

    // The faces of the owned cells as they travel, face_fields doubles a
    // face (face_message), cell after cell; lets them go.
    std::vector<double> face_messages();

private:
    // The faces of the owned row `row` as computed, their neighbours' table
    // rows turned into positions and IDs (the rows change when the halo grows).
    void keep_faces(std::size_t row, const std::vector<cell_face>& faces);

    // Doubles of a row of measure_owned.
    std::size_t row_stride() const;

    // Measures `count` owned cells, position k standing for table row
    // row_at(k) (null: row k), into the rows of `out` of those table rows;
    // returns how many were empty.
    int measure_rows(std::size_t count, const std::function<std::size_t(std::size_t)>& row_at,
                     std::vector<double>& out, const computed_cell& computed);

    std::size_t index(int i, int j, int k) const;

    // The block at grid position (i, j, k), wrapped on periodic axes; -1
    // beyond a non-periodic bound.
    int wrapped_index(int i, int j, int k) const;

    // Appends the blocks not held that come within `reach` of `c` (the
    // stored centre, in the scaled frame).
    void missing_within(point c, double reach, std::vector<int>& out) const;

    std::size_t local_index(std::uint32_t position) const;

    // Whether a record is the image of a particle (positions after every row's).
    bool image(const record& r) const { return r.position >= l_.particles; }
    // The position of the particle a record stands for (an image's: its particle's).
    std::uint32_t particle_position(const record& r) const {
        return image(r) ? static_cast<std::uint32_t>(r.direction[1]) : r.position;
    }

    // Adds received particles, keeping ascending ID order (the staging order).
    void add(std::vector<record> more);

    layout l_;
    std::vector<int> owner_;
    block_fetch fetch_;
    std::vector<char> held_;
    // With options.faces: the faces of each owned row (rows [0, owned) keep
    // their particles when the halo grows), named by position and ID as the
    // tessellation stood when the cell was computed.
    std::vector<std::vector<face_message>> owned_faces_;
    std::vector<record> local_;  // by ascending position (ID order)
    std::vector<std::uint32_t> row_of_local_, local_of_row_;
    std::size_t owned_ = 0;
    std::vector<std::int32_t> shifts_;  // of the images held, three a table row from the first image's
    std::vector<double> cell_reaches_;  // of the owned rows, for largest_reach
    std::unique_ptr<tessellation> t_;
};

// The first pair of particles too close together that one process would
// report, known to every rank (positions of the two, distance, limit);
// false when there is none. Collective.
bool first_close_pair(frame_part& part, frame_part::close_pair& pair);

// Measures every owned cell, certified: cells that particles of blocks not
// held may still cut are computed again once those blocks are fetched, in
// rounds, until every cell on every rank is final, and then measured again.
// (A cell certified final is the same, bit for bit, whatever blocks are
// added around it: its first measurement stands.) Returns the rows of
// measure_owned. Collective.
std::vector<double> measure_certified(frame_part& part, int& empty);

// Computes every owned cell, certified final in rounds as measure_certified
// does, without measuring it; returns frame_reach. Collective.
double certify_cells(frame_part& part);

// The largest reach (cell_reach) of the cells of the whole frame as the
// ranks computed them last, for a layout whose halo must hold them all
// (packing_layout::exact_for). Collective.
double frame_reach(const frame_part& part);

}  // namespace feret::distributed

#endif
