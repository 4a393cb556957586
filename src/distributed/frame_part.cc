#include "distributed/frame_part.hh"

// ---- How a distributed frame gives the bits of one process.
//
// The frame's layout is global. Every rank builds its container with the
// box, periodicity and block grid that one process picks for the whole
// frame (packing_layout: the frame's box, or for a tilted box the box and
// a halo of periodic images; block_grid over every particle and image),
// the frame's largest radius as the container's max_radius, and, inside
// each block, the particles in ascending ID order and then the images in
// the order one process puts them, as one process stages them. The library starts every
// cell from the container's box and walks the blocks around it in an order
// fixed by the grid, so a cell computed in such a container goes through
// the same operations as in one process, except for the particles of blocks
// the rank does not hold: those blocks are empty here.
//
// Certificate. A particle j at distance d from centre i cuts i's cell only
// if its radical plane, at (d^2 + r_i^2 - r_j^2) / (2d) from centre i, lies
// within R_i, the largest distance from centre i to a vertex of the cell;
// with r_max the frame's largest radius that needs d < R_i + sqrt(R_i^2 +
// r_max^2 - r_i^2) = reach_i. The library visits blocks in order of their
// distance from the centre's sub-block, and a cell is cut by every
// particle within reach_i before the search gets one sub-block diagonal
// beyond it. So when every block within reach_i plus one block diagonal
// is held, every particle of an unheld block meets the cell in its final
// shape and leaves it untouched (the library's plane cut changes nothing
// when no vertex lies beyond the plane): the cell is final, bit for bit.
// A cell whose blocks are not all held is computed again once the rank has
// fetched them, in rounds, until an all-reduce finds every cell final. A
// cell empty among the held particles is empty among all of them (more
// particles only cut more away). The tests compare the bytes at P = 1..4.
//
// Memory of a rank. What grows with the whole frame: the container's
// per-block arrays over the whole grid (count, capacity and the two
// pointers of every block, 24 bytes), the library's search mask (4 bytes a
// block, eight times that on a fully periodic box, where it spans the grid
// twice over on each axis), and what the library's constructor allocates
// for every block: room for one particle , about 80 bytes a block with the
// allocator's headers, released when tessellation::fill points every
// block into the two pools (an unheld block is empty and points at the
// pools' shared end); here, one byte a block saying which blocks are held
// and the owner of every block (4 bytes). A block holds about 5.6
// particles: some 27 bytes a particle of the whole frame on a periodic box
// at the peak, 11 once compacted. Everything else (particles, cells, rows)
// follows the rank's own share and halo. (When rank 0 reads a frame or an
// orientation file to share it out, it holds the whole of it for a moment.)

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/run.hh"
#include "feret/config.hh"
#include "feret/error.hh"
#include "feret/profile.hh"
#include "distributed/rank_state.hh"

namespace feret::distributed {

int halo_layers() {
    const char* given = std::getenv(halo_layers_variable);
    return given ? std::max(1, std::atoi(given)) : initial_halo_layers;
}

// The particles of the blocks the rank owns, all of them, handed over at
// once: every owned block is held from here on, empty or not.
void frame_part::own(std::vector<record> mine) {
    const int me = state().rank;
    for (std::size_t b = 0; b < owner_.size(); ++b)
        if (owner_[b] == me) held_[b] = 1;
    add(std::move(mine));
}

// The particles this rank holds of the blocks `blocks` (sorted).
std::vector<record> frame_part::held_in(const std::vector<int>& blocks) const {
    std::vector<record> out;
    if (blocks.empty()) return out;
    for (const record& r : local_)
        if (std::binary_search(blocks.begin(), blocks.end(), r.block)) out.push_back(r);
    return out;
}

// The blocks the rank owns and `layers` layers of blocks around them.
void frame_part::take_first_blocks(int layers) {
    const int me = state().rank;
    std::vector<int> wanted;
    const int* n = l_.grid;
    for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
            for (int i = 0; i < n[0]; ++i) {
                if (owner_[index(i, j, k)] != me) continue;
                for (int dk = -layers; dk <= layers; ++dk)
                    for (int dj = -layers; dj <= layers; ++dj)
                        for (int di = -layers; di <= layers; ++di) {
                            const int b = wrapped_index(i + di, j + dj, k + dk);
                            if (b >= 0 && !held_[b]) {
                                held_[b] = 1;
                                wanted.push_back(b);
                            }
                        }
            }
    std::sort(wanted.begin(), wanted.end());
    add(fetch_(wanted));
}

// The blocks `wanted` (not yet held), from those who have them. Collective.
void frame_part::take_blocks(std::vector<int> wanted) {
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (int b : wanted) held_[b] = 1;
    add(fetch_(wanted));
}

// The tessellation of the particles held, laid out as the whole frame's.
// Staged in ascending ID order, the images after every row's particle; its
// table rows (the library's IDs, which take no part in a cell's
// computation) put the owned particles first, then the other rows', then
// the images, so that the kernel's rows [0, owned) are exactly the rank's
// own cells.
void frame_part::build() {
    t_.reset();
    const int me = state().rank;
    const std::size_t n = local_.size();
    row_of_local_.assign(n, 0);
    local_of_row_.assign(n, 0);
    std::size_t owned = 0, rows = 0;
    for (const record& r : local_) {
        if (image(r)) continue;
        ++rows;
        if (owner_[r.block] == me) ++owned;
    }
    std::size_t next_owned = 0, next_halo = owned, next_image = rows;
    shifts_.assign(3 * (n - rows), 0);
    for (std::size_t k = 0; k < n; ++k) {
        const record& r = local_[k];
        const std::size_t row = image(r) ? next_image++ : owner_[r.block] == me ? next_owned++ : next_halo++;
        row_of_local_[k] = static_cast<std::uint32_t>(row);
        local_of_row_[row] = static_cast<std::uint32_t>(k);
        if (image(r)) unpacked_shift(r.direction[2], &shifts_[3 * (row - rows)]);
    }
    owned_ = owned;
    // Staged in ascending ID order (the records' order), read in the records.
    t_ = std::make_unique<tessellation>(
        l_.packing, n,
        [this, rows](std::size_t k) {
            const record& r = local_[k];
            const std::size_t row = row_of_local_[k];
            return tessellation::held_particle{row, {r.centre[0], r.centre[1], r.centre[2]}, r.radius,
                                               row < rows ? nullptr : &shifts_[3 * (row - rows)]};
        },
        l_.grid);
    // Each particle must lie in the block it was sent for: the blocks a
    // rank holds are whole only then.
    t_->for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s) {
                const record& r = at_row(block.row(s));
                if (r.block != block.index())
                    throw std::logic_error("the particle at position " + std::to_string(r.position) +
                                           " was sent for block " + std::to_string(r.block) +
                                           " but lies in block " + std::to_string(block.index()));
            }
        },
        nullptr, 1);
    const std::size_t placed = static_cast<std::size_t>(t_->particles()) + t_->images();
    if (placed != n) throw std::logic_error("the rank's container left out " + std::to_string(n - placed) + " particles");
    t_->container().max_radius = l_.max_radius;
    if (l_.options.clip) t_->clip(l_.options.clip_region, l_.options.clip_axes);
    t_->settle_ties(true);
    t_->set_workers(worker_count(static_cast<long long>(owned), l_.options.threads));
    statistics().held = static_cast<long long>(n);
}

frame_part::close_pair frame_part::find_close_pair() {
    close_pair found;
    try {
        check_separation(*t_);
    } catch (const too_close& e) {
        const record& a = at_row(e.first());
        const record& b = at_row(e.second());
        found.key = 2LL * a.block + (owner_[a.block] == state().rank ? 0 : 1);
        found.values[0] = particle_position(a);
        found.values[1] = particle_position(b);
        found.values[2] = e.distance();
        found.values[3] = e.limit();
    }
    return found;
}

// How far from its centre a particle of the frame may lie and still cut
// the computed cell of the particle at `row`, plus one block diagonal
// (the certificate at the top of this file).
double frame_part::reach_beyond(double own) const {
    const voro::container_poly& con = t_->container();
    const double diagonal = std::sqrt(con.boxx * con.boxx + con.boxy * con.boxy + con.boxz * con.boxz);
    return own * (1 + 1e-9) + diagonal;
}

// Computes the cells of `pending` (positions of owned particles) and
// keeps those whose certificate fails; returns the blocks they need.
std::vector<int> frame_part::certify(std::vector<std::uint32_t>& pending) {
    // Rows to certify, and where each one's reach goes.
    std::vector<std::int64_t> slot_of_row(local_.size(), -1);
    for (std::size_t k = 0; k < pending.size(); ++k)
        slot_of_row[row_of_local_[local_index(pending[k])]] = static_cast<std::int64_t>(k);
    std::vector<double> reaches(pending.size(), -1.0);
    std::vector<point> centre(pending.size());
    std::vector<voro::voronoicell> cells(static_cast<std::size_t>(t_->workers()));
    cell_reaches_.resize(owned_, 0.0);
    t_->for_each_block(
        [&](const block_view& block, int w) {
            voro::voronoicell& cell = cells[static_cast<std::size_t>(w)];
            for (int s = 0; s < block.size(); ++s) {
                const std::int64_t k = slot_of_row[block.row(s)];
                if (k < 0) continue;
                centre[k] = block.centre(s);
                if (!block.compute_cell(cell, s)) continue;  // empty: empty among all particles too
                const double own = cell_reach(cell, block.radius(s), l_.max_radius);
                cell_reaches_[block.row(s)] = own;
                reaches[k] = reach_beyond(own);
            }
        },
        nullptr);
    return still_pending(pending, reaches, centre);
}

// Of `pending` (positions), with the reach and centre of each (reach < 0:
// an empty cell, final), keeps those whose cells may still be cut by
// particles of blocks not held; returns those blocks.
std::vector<int> frame_part::still_pending(std::vector<std::uint32_t>& pending, const std::vector<double>& reaches,
                                         const std::vector<point>& centre) const {
    std::vector<int> needed, wanted;
    std::vector<char> asked(held_.size(), 0);  // each block named once, however many cells want it
    std::vector<std::uint32_t> still;
    for (std::size_t k = 0; k < pending.size(); ++k) {
        if (reaches[k] < 0) continue;
        wanted.clear();
        missing_within(centre[k], reaches[k], wanted);
        if (wanted.empty()) continue;
        still.push_back(pending[k]);
        for (int b : wanted)
            if (!asked[static_cast<std::size_t>(b)]) {
                asked[static_cast<std::size_t>(b)] = 1;
                needed.push_back(b);
            }
    }
    pending.swap(still);
    return needed;
}

// The rows of the owned particles, measured: position, lower, upper,
// volume, boundary and the profile, row after row, in ascending ID order.
// With `pending`, each cell is certified as it is computed: on return,
// `pending` holds the positions of those that may still be cut by the
// particles of blocks not held, and the result is those blocks.
std::vector<double> frame_part::measure_owned(int& empty, std::vector<std::uint32_t>* pending,
                                              std::vector<int>* needed) {
    const std::size_t stride = row_stride();
    std::vector<double> out(owned_ * stride, 0.0);
    for (std::size_t row = 0; row < owned_; ++row) out[row * stride] = at_row(row).position;
    owned_faces_.assign(l_.options.faces ? owned_ : 0, {});
    // Rows [0, owned) are the kernel's positions. Each worker checks the
    // certificate of the cells it computes at once and keeps the centre
    // and reach of those it fails only (empty cells are final).
    struct failed {
        std::size_t row;
        point centre;
        double reach;
    };
    const std::size_t workers = pending ? static_cast<std::size_t>(t_->workers()) : 0;
    std::vector<std::vector<failed>> failing(workers);
    std::vector<std::vector<int>> wanted(workers);
    computed_cell certify_cell;
    if (pending)
        certify_cell = [&](const voro::voronoicell_base& cell, point centre, std::size_t row, int w) {
            const double own = cell_reach(cell, std::ldexp(at_row(row).radius, l_.e), l_.max_radius);
            cell_reaches_[row] = own;
            const double r = reach_beyond(own);
            std::vector<int>& blocks = wanted[static_cast<std::size_t>(w)];
            blocks.clear();
            missing_within(centre, r, blocks);
            if (!blocks.empty()) failing[static_cast<std::size_t>(w)].push_back({row, centre, r});
        };
    if (pending) cell_reaches_.assign(owned_, 0.0);
    empty = measure_rows(owned_, nullptr, out, certify_cell);
    statistics().owned = static_cast<long long>(owned_);
    if (pending) {
        std::vector<failed> all;
        for (std::vector<failed>& some : failing) {
            all.insert(all.end(), some.begin(), some.end());
            std::vector<failed>().swap(some);
        }
        std::sort(all.begin(), all.end(), [](const failed& a, const failed& b) { return a.row < b.row; });
        std::vector<double> reaches(all.size());
        std::vector<point> centres(all.size());
        pending->resize(all.size());
        for (std::size_t k = 0; k < all.size(); ++k) {
            (*pending)[k] = at_row(all[k].row).position;
            reaches[k] = all[k].reach;
            centres[k] = all[k].centre;
        }
        *needed = still_pending(*pending, reaches, centres);
    }
    return out;
}

// Measures again the owned cells at `positions` (ascending) into `out`
// (as measure_owned wrote it) after the halo grew; adds the empty ones to `empty`.
void frame_part::measure_again(const std::vector<std::uint32_t>& positions, std::vector<double>& out, int& empty) {
    std::vector<std::size_t> rows(positions.size());
    for (std::size_t k = 0; k < positions.size(); ++k) rows[k] = row_of_local_[local_index(positions[k])];
    empty += measure_rows(rows.size(), [&](std::size_t k) { return rows[k]; }, out, nullptr);
}

std::vector<std::uint32_t> frame_part::owned_positions() const {
    const int me = state().rank;
    std::vector<std::uint32_t> positions;
    for (const record& r : local_)
        if (!image(r) && owner_[r.block] == me) positions.push_back(r.position);
    return positions;
}

// The faces of the owned cells as they travel, face_fields doubles a
// face (face_message), cell after cell; lets them go.
std::vector<double> frame_part::face_messages() {
    std::vector<double> out;
    for (const std::vector<face_message>& cell : owned_faces_) {
        const std::size_t at = out.size();
        out.resize(at + cell.size() * face_fields);
        if (!cell.empty()) std::memcpy(&out[at], cell.data(), cell.size() * sizeof(face_message));
    }
    std::vector<std::vector<face_message>>().swap(owned_faces_);
    return out;
}

// The faces of the owned row `row` as computed, their neighbours' table
// rows turned into positions and IDs (the rows change when the halo grows).
void frame_part::keep_faces(std::size_t row, const std::vector<cell_face>& faces) {
    const record& own = at_row(row);
    std::vector<face_message>& kept = owned_faces_[row];
    kept.clear();
    for (std::size_t k = 0; k < faces.size(); ++k) {
        const cell_face& f = faces[k];
        const record& other = at_row(static_cast<std::size_t>(f.neighbour));
        kept.push_back({static_cast<double>(own.position), static_cast<double>(k),
                        static_cast<double>(particle_position(other)), other.direction[0], f.area, f.distance,
                        {f.normal[0], f.normal[1], f.normal[2]}, own.direction[0], f.gap,
                        {static_cast<double>(f.image[0]), static_cast<double>(f.image[1]),
                         static_cast<double>(f.image[2])},
                        static_cast<double>(f.edges), f.cell_area});
    }
}

// Doubles of a row of measure_owned.
std::size_t frame_part::row_stride() const {
    const int slices = l_.options.slices;
    return result_head + (slices > 0 ? static_cast<std::size_t>(slices) + 1 : 0) + l_.options.shape.width();
}

// Measures `count` owned cells, position k standing for table row
// row_at(k) (null: row k), into the rows of `out` of those table rows;
// returns how many were empty.
int frame_part::measure_rows(std::size_t count, const std::function<std::size_t(std::size_t)>& row_at,
                             std::vector<double>& out, const computed_cell& computed) {
    // The directions are read in the records, not copied out of them.
    const row_directions directions =
        l_.options.extents ? row_directions([this](std::size_t row) {
            const record& r = at_row(row);
            return point{r.direction[0], r.direction[1], r.direction[2]};
        })
                           : row_directions();
    const int slices = l_.options.slices;
    const shape_columns& shape = l_.options.shape;
    const std::size_t stride = row_stride(), shape_width = shape.width();
    const std::size_t width = stride - result_head - shape_width;
    const profile_summary summary = measure_windows(
        *t_, directions, count, slices, rows_per_window(count),
        [&](const measured_window& w) {
            for (std::size_t k = w.first; k < w.last; ++k) {
                const std::size_t i = k - w.first;
                double* row = &out[(row_at ? row_at(k) : k) * stride];
                result_message r;
                std::memcpy(&r, row, sizeof r);  // its position, set by measure_owned
                r.lower = w.lower[i];
                r.upper = w.upper[i];
                r.volume = w.volume[i];
                r.boundary = w.boundary ? w.boundary[i] : 0;
                std::memcpy(row, &r, sizeof r);
                if (width) std::copy(w.profile + i * width, w.profile + (i + 1) * width, row + result_head);
                if (shape_width)
                    std::copy(w.shape + i * shape_width, w.shape + (i + 1) * shape_width, row + result_head + width);
                if (w.faces) keep_faces(row_at ? row_at(k) : k, w.faces[i]);
            }
        },
        nullptr, row_at, l_.options.boundary, computed,
        cell_extras{&shape, l_.options.faces, [this](std::size_t row, double* values) {
                        // The records hold the centre and radius as the input gives them.
                        const record& r = at_row(row);
                        std::copy(r.centre, r.centre + 3, values);
                        values[3] = r.radius;
                    },
                    l_.options.thresholds});
    return summary.cells.empty;
}

std::size_t frame_part::index(int i, int j, int k) const {
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(l_.grid[0]) * (j + static_cast<std::size_t>(l_.grid[1]) * k);
}

// The block at grid position (i, j, k), wrapped on periodic axes; -1
// beyond a non-periodic bound.
int frame_part::wrapped_index(int i, int j, int k) const {
    int at[3] = {i, j, k};
    for (int a = 0; a < 3; ++a) {
        const int n = l_.grid[a];
        if (at[a] < 0 || at[a] >= n) {
            if (!l_.packing.region().periodic[a]) return -1;
            at[a] = ((at[a] % n) + n) % n;
        }
    }
    return static_cast<int>(index(at[0], at[1], at[2]));
}

// Appends the blocks not held that come within `reach` of `c` (the
// stored centre, in the scaled frame).
void frame_part::missing_within(point c, double reach, std::vector<int>& out) const {
    const voro::container_poly& con = t_->container();
    const double origin[3] = {con.ax, con.ay, con.az}, size[3] = {con.boxx, con.boxy, con.boxz};
    const double q[3] = {c.x, c.y, c.z};
    long long lo[3], hi[3];
    bool whole[3];  // the reach spans every block along the axis
    for (int a = 0; a < 3; ++a) {
        const long long n = l_.grid[a];
        const double below = std::floor((q[a] - reach - origin[a]) / size[a]);
        const double above = std::floor((q[a] + reach - origin[a]) / size[a]);
        // On a periodic axis a reach of many box lengths (a thin box)
        // would name every block many times over: each is wanted once.
        const bool periodic = l_.packing.region().periodic[a];
        whole[a] = periodic && !(above - below < static_cast<double>(n));
        if (whole[a] || !periodic) {
            lo[a] = whole[a] ? 0 : static_cast<long long>(std::max(below, 0.0));
            hi[a] = whole[a] ? n - 1 : static_cast<long long>(std::min(above, static_cast<double>(n - 1)));
        } else {
            lo[a] = static_cast<long long>(below);
            hi[a] = static_cast<long long>(above);
        }
    }
    const auto gap = [&](int a, long long i) {
        if (whole[a]) return 0.0;  // some image of the block is within reach along the axis
        const double low = origin[a] + static_cast<double>(i) * size[a], high = low + size[a];
        return q[a] < low ? low - q[a] : q[a] > high ? q[a] - high : 0.0;
    };
    for (long long k = lo[2]; k <= hi[2]; ++k) {
        const double gz = gap(2, k);
        for (long long j = lo[1]; j <= hi[1]; ++j) {
            const double gy = gap(1, j);
            for (long long i = lo[0]; i <= hi[0]; ++i) {
                const double gx = gap(0, i);
                if (gx * gx + gy * gy + gz * gz > reach * reach) continue;
                const int b = wrapped_index(static_cast<int>(i), static_cast<int>(j), static_cast<int>(k));
                if (b >= 0 && !held_[b]) out.push_back(b);
            }
        }
    }
}

std::size_t frame_part::local_index(std::uint32_t position) const {
    const auto it = std::lower_bound(local_.begin(), local_.end(), position,
                                     [](const record& r, std::uint32_t p) { return r.position < p; });
    return static_cast<std::size_t>(it - local_.begin());
}

// Adds received particles, keeping ascending ID order (the staging order).
void frame_part::add(std::vector<record> more) {
    statistics().bytes_in += static_cast<double>(more.size() * sizeof(record));
    local_.insert(local_.end(), more.begin(), more.end());
    std::sort(local_.begin(), local_.end(), [](const record& a, const record& b) { return a.position < b.position; });
}

}  // namespace feret::distributed
