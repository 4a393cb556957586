// Tilted (triclinic) boxes: the cells of a packing in a tilted box against
// independent computations (the library's own periodic container for a
// fully periodic box; for a box with bounded axes, images replicated by
// hand in a large bounded container with the faces as walls), the sheared
// simple cubic lattice, tilts reduced by whole periods, the box rule.

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feret/error.hh"
#include "feret/measure.hh"
#include "feret/tessellation.hh"

using namespace feret;

namespace {

struct tilted_case {
    const char* name;
    double lo[3], hi[3];
    double tilt[3];
    bool periodic[3];
};

// n polydisperse spheres at random scaled coordinates of the box (a few a
// period or more away on the periodic axes), IDs 1..n in a shuffled order;
// with `spread` < 1, crowded into that fraction of each edge (cells that
// reach far into the empty rest of the box).
particle_set random_packing(const box& b, int n, unsigned seed, double spread = 1) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0, 1), shift(-2, 3), radius(0.5, 1.5);
    const double spacing = std::cbrt(b.volume() / n);
    particle_set p;
    std::vector<int> ids(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) ids[static_cast<std::size_t>(k)] = k + 1;
    std::shuffle(ids.begin(), ids.end(), gen);
    const double l[3] = {b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]};
    for (int k = 0; k < n; ++k) {
        double s[3];
        for (int a = 0; a < 3; ++a)
            s[a] = b.periodic[a] && k % 5 == 0 ? std::floor(shift(gen)) + spread * unit(gen) : spread * unit(gen);
        p.ids.push_back(ids[static_cast<std::size_t>(k)]);
        p.centres.push_back(b.lo[0] + s[0] * l[0] + s[1] * b.tilt[0] + s[2] * b.tilt[1]);
        p.centres.push_back(b.lo[1] + s[1] * l[1] + s[2] * b.tilt[2]);
        p.centres.push_back(b.lo[2] + s[2] * l[2]);
        p.radii.push_back(0.2 * spacing * radius(gen));
    }
    return p;
}

box box_of(const tilted_case& c) {
    box b;
    for (int a = 0; a < 3; ++a) {
        b.lo[a] = c.lo[a];
        b.hi[a] = c.hi[a];
        b.tilt[a] = c.tilt[a];
        b.periodic[a] = c.periodic[a];
    }
    return b;
}

// Clip planes along the axes given: lo[a] <= a <= hi[a].
struct clip_planes {
    bool axes[3];
    double lo[3], hi[3];
};

// What the independent computation gives of a row's cell.
struct reference_cell {
    double volume = 0;
    int faces = 0;          // with other particles
    double face_area = 0;   // their total
    bool on_wall = false;   // a face on a bounded face of the box
};

// The cell of row r of `m` as the packing measured it.
reference_cell measured_cell(const packing& p, const measurements& m, std::size_t r) {
    reference_cell c;
    c.volume = m.volume[r];
    c.on_wall = m.boundary[r] != 0;
    std::size_t position = 0;
    while (p.row_by_id(position) != r) ++position;
    for (std::size_t k = m.face_start[position]; k < m.face_start[position + 1]; ++k) {
        ++c.faces;
        c.face_area += m.faces[k].area;
    }
    return c;
}

// The cells the library computes of the particles with positive IDs (not
// the images) of a container, walked by `loop`; faces on walls (ID -7) flag
// the cell, the others are counted with their areas.
template <class container, class walk>
std::map<long long, reference_cell> library_cells(container& con, walk& loop) {
    std::map<long long, reference_cell> cells;
    voro::voronoicell_neighbor cell;
    std::vector<int> neighbours;
    std::vector<double> areas;
    if (loop.start()) do
            if (loop.pid() > 0 && con.compute_cell(cell, loop)) {
                reference_cell& c = cells[loop.pid()];
                c.volume = cell.volume();
                cell.neighbors(neighbours);
                cell.face_areas(areas);
                for (std::size_t f = 0; f < neighbours.size(); ++f) {
                    if (neighbours[f] == -7) {
                        c.on_wall = c.on_wall || areas[f] > 1e-12;
                        continue;
                    }
                    ++c.faces;
                    c.face_area += areas[f];
                }
            }
        while (loop.inc());
    return cells;
}

// A fully periodic tilted box: the library's periodic container, which takes
// the box as its three periodicity vectors (the tilts as given, unreduced).
std::map<long long, reference_cell> periodic_container_cells(const box& b, const particle_set& p) {
    const double l[3] = {b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]};
    voro::container_periodic_poly con(l[0], b.tilt[0], l[1], b.tilt[1], b.tilt[2], l[2], 4, 4, 4, 8);
    for (std::size_t r = 0; r < p.ids.size(); ++r)
        con.put(static_cast<int>(p.ids[r]), p.centres[3 * r] - b.lo[0], p.centres[3 * r + 1] - b.lo[1],
                p.centres[3 * r + 2] - b.lo[2], p.radii[r]);
    voro::c_loop_all_periodic loop(con);
    return library_cells(con, loop);
}

// Any tilted box: every particle and its images by up to `reach` periods
// along each periodic axis in a bounded container around them all, the faces
// across the bounded axes as walls (normals from the cross products of the
// face's edges); the cells of the particles themselves.
std::map<long long, reference_cell> replicated_cells(const box& b, const particle_set& p, int reach,
                                                     const clip_planes* clip = nullptr) {
    const double l[3] = {b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]};
    const double edge[3][3] = {{l[0], 0, 0}, {b.tilt[0], l[1], 0}, {b.tilt[1], b.tilt[2], l[2]}};
    struct put_particle {
        int id;
        double x[3], r;
    };
    std::vector<put_particle> all;
    const int n = static_cast<int>(p.ids.size());
    int range[3];
    for (int a = 0; a < 3; ++a) range[a] = b.periodic[a] ? reach : 0;
    // Each particle's own place first: wrapped into the box along the edges.
    for (int r = 0; r < n; ++r) {
        double x[3] = {p.centres[3 * r], p.centres[3 * r + 1], p.centres[3 * r + 2]};
        double s[3];
        s[2] = (x[2] - b.lo[2]) / l[2];
        s[1] = (x[1] - b.lo[1] - s[2] * b.tilt[2]) / l[1];
        s[0] = (x[0] - b.lo[0] - s[1] * b.tilt[0] - s[2] * b.tilt[1]) / l[0];
        for (int k = 0; k < 3; ++k)
            if (b.periodic[k]) {
                const double f = std::floor(s[k]);
                for (int a = 0; a < 3; ++a) x[a] -= f * edge[k][a];
            }
        all.push_back({static_cast<int>(p.ids[static_cast<std::size_t>(r)]), {x[0], x[1], x[2]}, p.radii[static_cast<std::size_t>(r)]});
    }
    for (int r = 0; r < n; ++r)
        for (int i = -range[0]; i <= range[0]; ++i)
            for (int j = -range[1]; j <= range[1]; ++j)
                for (int k = -range[2]; k <= range[2]; ++k) {
                    if (i == 0 && j == 0 && k == 0) continue;
                    put_particle q = all[static_cast<std::size_t>(r)];
                    q.id = -q.id - 1000;  // no cell wanted; never a wall's ID
                    for (int a = 0; a < 3; ++a) q.x[a] += i * edge[0][a] + j * edge[1][a] + k * edge[2][a];
                    all.push_back(q);
                }
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (const put_particle& q : all)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], q.x[a]);
            hi[a] = std::max(hi[a], q.x[a]);
        }
    for (int a = 0; a < 3; ++a) {
        const double margin = 0.1 * (hi[a] - lo[a]) + 1;
        lo[a] -= margin;
        hi[a] += margin;
    }
    voro::container_poly con(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2], 8, 8, 8, false, false, false, 8);
    std::vector<voro::wall_plane> walls;
    walls.reserve(6);
    for (int k = 0; k < 3; ++k) {
        if (b.periodic[k]) continue;
        const double* u = edge[(k + 1) % 3];
        const double* v = edge[(k + 2) % 3];
        double normal[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const double length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
        double side = 0;
        for (int a = 0; a < 3; ++a) side += normal[a] * edge[k][a];
        for (double& x : normal) x /= side > 0 ? length : -length;  // pointing along edge k
        double at_lo = 0, at_hi = 0;
        for (int a = 0; a < 3; ++a) {
            at_lo += normal[a] * b.lo[a];
            at_hi += normal[a] * (b.lo[a] + edge[k][a]);
        }
        walls.emplace_back(normal[0], normal[1], normal[2], at_hi, -7);
        walls.emplace_back(-normal[0], -normal[1], -normal[2], -at_lo, -7);
    }
    for (int a = 0; clip && a < 3; ++a) {
        if (!clip->axes[a]) continue;
        double n[3] = {0, 0, 0};
        n[a] = 1;
        walls.emplace_back(n[0], n[1], n[2], clip->hi[a], -7);
        walls.emplace_back(-n[0], -n[1], -n[2], -clip->lo[a], -7);
    }
    for (voro::wall_plane& w : walls) con.add_wall(w);
    for (const put_particle& q : all) con.put(q.id, q.x[0], q.x[1], q.x[2], q.r);
    voro::c_loop_all loop(con);
    return library_cells(con, loop);
}

measurements measure_tilted(const box& b, const particle_set& p, int threads, std::unique_ptr<packing>& kept,
                            const clip_planes* clip = nullptr) {
    measure_options o;
    o.domain = b;
    if (clip) {
        o.clip = true;
        for (int a = 0; a < 3; ++a) {
            o.clip_axes[a] = clip->axes[a];
            o.clip_region.lo[a] = clip->lo[a];
            o.clip_region.hi[a] = clip->hi[a];
        }
    }
    o.extents = false;
    o.boundary = true;
    o.threads = threads;
    kept = std::make_unique<packing>(particle_view{p.ids.size(), p.ids.data(), p.centres.data(), p.radii.data()}, o);
    return kept->measure_cells(shape_columns{}, true);
}

void expect_same_cells(const std::map<long long, reference_cell>& reference, const packing& pk, const measurements& m,
                       const particle_set& p, double volume_scale) {
    ASSERT_GT(reference.size(), p.ids.size() / 3);  // not an empty reference
    for (std::size_t r = 0; r < p.ids.size(); ++r) {
        SCOPED_TRACE("ID " + std::to_string(p.ids[r]));
        const auto found = reference.find(p.ids[r]);
        const reference_cell want = found == reference.end() ? reference_cell{} : found->second;  // empty
        const reference_cell got = measured_cell(pk, m, r);
        EXPECT_NEAR(got.volume, want.volume, 1e-9 * volume_scale);
        EXPECT_EQ(got.faces, want.faces);
        EXPECT_NEAR(got.face_area, want.face_area, 1e-9 * std::pow(volume_scale, 2.0 / 3));
        EXPECT_EQ(got.on_wall, want.on_wall);
    }
}

// The packing's cells measured with `threads`, expected to be those of
// `reference`, and to tile the box.
measurements measured_as(const box& b, const particle_set& p, int threads,
                         const std::map<long long, reference_cell>& reference, const clip_planes* clip = nullptr) {
    std::unique_ptr<packing> pk;
    const measurements m = measure_tilted(b, p, threads, pk, clip);
    expect_same_cells(reference, *pk, m, p, b.volume() / static_cast<double>(p.ids.size()));
    double total = 0;
    for (double v : m.volume) total += v;
    // Clipped: the region's volume as the reference's cells fill it.
    double tiled = b.volume();
    if (clip) {
        tiled = 0;
        for (const auto& c : reference) tiled += c.second.volume;
    }
    EXPECT_NEAR(total, tiled, 1e-10 * b.volume());
    return m;
}

// Each row's cell volume (by row; -1 for an empty cell) in `t`, and the
// largest reach of the cells.
std::vector<double> volumes_by_row(tessellation& t, std::size_t rows, double largest, double& reach) {
    std::vector<double> volume(rows, -1);
    reach = 0;
    voro::voronoicell cell;
    t.for_each_block(
        [&](const block_view& block, int) {
            for (int s = 0; s < block.size(); ++s) {
                if (block.image(s) || !block.compute_cell(cell, s)) continue;
                volume[block.row(s)] = cell.volume();
                reach = std::max(reach, cell_reach(cell, block.radius(s), largest));
            }
        },
        nullptr, 1);
    return volume;
}

// The cells of a tessellation built from its layout alone, as a rank of a
// distributed run builds its part: the rows' particles and the images the
// layout places, numbered after them, the halo deepened by the cells'
// reach until the layout holds it.
std::vector<double> volumes_by_layout(const box& b, const particle_set& p) {
    const std::size_t n = p.ids.size();
    const int e = scale_exponent(b);
    double largest = 0;
    for (double r : p.radii) largest = std::max(largest, std::ldexp(r, e));
    packing_layout layout(b, e, n, largest);
    for (;;) {
        struct held {
            std::size_t row;
            std::int32_t shift[3];
        };
        std::vector<held> images;
        std::vector<double> staged(3 * n);
        for (std::size_t r = 0; r < n; ++r) {
            EXPECT_TRUE(layout.stage(&p.centres[3 * r], &staged[3 * r]));
            layout.for_each_image(&staged[3 * r], [&](const std::int32_t* s, const double*) {
                images.push_back({r, {s[0], s[1], s[2]}});
            });
        }
        int grid[3];
        block_grid(layout.region(), n + images.size(), grid[0], grid[1], grid[2]);
        tessellation t(
            layout, n + images.size(),
            [&](std::size_t k) {
                const std::size_t r = k < n ? k : images[k - n].row;
                return tessellation::held_particle{k, {p.centres[3 * r], p.centres[3 * r + 1], p.centres[3 * r + 2]},
                                                   p.radii[r], k < n ? nullptr : images[k - n].shift};
            },
            grid);
        EXPECT_EQ(t.images(), images.size());
        double reach = 0;
        std::vector<double> volume = volumes_by_row(t, n, largest, reach);
        if (layout.exact_for(reach)) return volume;
        layout.deepen(reach);
    }
}

const tilted_case periodic_cases[] = {
    {"small tilts", {0, 0, 0}, {10, 8, 9}, {1.5, -2, 0.75}, {true, true, true}},
    {"tilts beyond half a period", {-3, 2, 1}, {7, 10, 11}, {17.5, 13, -21}, {true, true, true}},
    {"xy only, a flip's worth", {0, 0, 0}, {6, 6, 6}, {-6, 0, 0}, {true, true, true}},
};

}  // namespace

TEST(TiltedBox, FullyPeriodicCellsAreThoseOfTheLibrarysPeriodicContainer) {
    for (const tilted_case& c : periodic_cases) {
        SCOPED_TRACE(c.name);
        const box b = box_of(c);
        const particle_set p = random_packing(b, 300, 7);
        EXPECT_EQ(measured_as(b, p, 1, periodic_container_cells(b, p)).on_bounds, 0);
    }
    // Crowded into a corner: cells far larger than the mean spacing says,
    // beyond the first halo's depth (the halo is deepened).
    const box b = box_of(periodic_cases[1]);
    const particle_set p = random_packing(b, 200, 5, 0.25);
    measured_as(b, p, 2, periodic_container_cells(b, p));
}

TEST(TiltedBox, ATessellationLaidOutByTheLayoutHasTheCellsBitForBit) {
    // Fully periodic, crowded into a corner (the halo deepened), and bounded across y and z.
    const tilted_case bounded = {"x periodic", {0, 0, 0}, {10, 9, 8}, {4, -3, 1}, {true, false, false}};
    const struct {
        tilted_case box;
        double spread;
    } cases[] = {{periodic_cases[1], 1}, {periodic_cases[1], 0.25}, {bounded, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box.name);
        const box b = box_of(c.box);
        const particle_set p = random_packing(b, 250, 17, c.spread);
        const std::size_t n = p.ids.size();
        tessellation whole(b, n, p.centres.data(), p.radii.data(), nullptr, scale_exponent(b));
        double reach = 0;
        const std::vector<double> expected = volumes_by_row(whole, n, whole.container().max_radius, reach);
        const std::vector<double> got = volumes_by_layout(b, p);
        for (std::size_t r = 0; r < n; ++r) EXPECT_EQ(got[r], expected[r]) << "row " << r;
    }
}

TEST(TiltedBox, BoundedAxesAreCutByTheBoxsOwnFaces) {
    const tilted_case cases[] = {
        {"z bounded, xy tilt (a shear cell with walls)", {0, 0, 0}, {10, 9, 8}, {2.5, 0, 0}, {true, true, false}},
        {"y bounded: tilted faces (yz)", {0, 0, 0}, {10, 9, 8}, {0, 1.5, 3}, {true, false, true}},
        {"x bounded: tilted faces (xy, xz)", {1, 2, 3}, {9, 11, 12}, {2, -1.5, 0.5}, {false, true, true}},
        {"only x periodic", {0, 0, 0}, {10, 9, 8}, {4, -3, 1}, {true, false, false}},
    };
    for (const tilted_case& c : cases) {
        SCOPED_TRACE(c.name);
        const box b = box_of(c);
        const particle_set p = random_packing(b, 300, 11);
        EXPECT_GT(measured_as(b, p, 3, replicated_cells(b, p, 2)).on_bounds, 0);
    }
    // Clip regions: along z the sections of constant z (parallelograms of
    // area lx ly) are cut alike; along x and y the planes cut the tilted
    // faces, where no periodic edge vector moves them.
    struct clip_case {
        const char* name;
        tilted_case box;
        clip_planes clip;
    };
    const clip_case clips[] = {
        {"z in a shear cell", cases[0], {{false, false, true}, {0, 0, 2}, {0, 0, 6}}},
        {"x and y in a walled box", {"", {0, 0, 0}, {10, 9, 8}, {2.5, -1.5, 1}, {false, false, false}},
         {{true, true, false}, {-0.5, 2, 0}, {6, 9.5, 0}}},
        {"x, y and z periodic with yz alone", {"", {0, 0, 0}, {10, 9, 8}, {0, 0, 3}, {false, true, true}},
         {{true, false, false}, {3, 0, 0}, {6.5, 0, 0}}},
        {"y and z, x periodic", {"", {1, 2, 3}, {9, 11, 12}, {2, -1.5, 1.5}, {true, false, false}},
         {{false, true, true}, {0, 3, 5}, {0, 10, 9}}},
    };
    for (const clip_case& c : clips) {
        SCOPED_TRACE(c.name);
        const box b = box_of(c.box);
        const particle_set p = random_packing(b, 300, 13);
        EXPECT_GT(measured_as(b, p, 2, replicated_cells(b, p, 2, &c.clip), &c.clip).on_bounds, 60);
    }
    // Along a periodic axis, and along x where a periodic y moves the planes by xy: refused.
    const box b = box_of(cases[0]);
    const particle_set p = random_packing(b, 300, 13);
    measure_options o;
    o.domain = b;
    o.clip = true;
    o.clip_region = b;
    o.clip_axes[2] = false;
    EXPECT_THROW(check_particles(particle_view{p.ids.size(), p.ids.data(), p.centres.data(), p.radii.data()}, o),
                 argument_error);
    o.domain = box_of(clips[3].box);
    o.domain.periodic[1] = true;
    o.domain.periodic[0] = false;
    o.clip_axes[1] = o.clip_axes[2] = false;
    o.clip_region.lo[0] = 2;
    o.clip_region.hi[0] = 5;
    try {
        check_particles(particle_view{0, nullptr, nullptr, nullptr}, o);
        ADD_FAILURE() << "x clipped with y periodic and xy 2";
    } catch (const argument_error& e) {
        EXPECT_EQ(e.message(),
                  "the box is tilted by xy 2 and periodic along y: the planes x = 2 and x = 5 are not the same in the "
                  "next period of y (they move by xy), so a clip across x needs xy = 0");
    }
}

TEST(TiltedBox, CellsDoNotDependOnThreadsRowOrderOrATiltReducedByAPeriod) {
    const box b = box_of(periodic_cases[0]);
    const particle_set p = random_packing(b, 400, 3);
    std::unique_ptr<packing> pk;
    const measurements one = measure_tilted(b, p, 1, pk);
    // Rows reversed, four threads.
    particle_set reversed;
    for (std::size_t r = p.ids.size(); r-- > 0;) {
        reversed.ids.push_back(p.ids[r]);
        reversed.centres.insert(reversed.centres.end(), &p.centres[3 * r], &p.centres[3 * r + 3]);
        reversed.radii.push_back(p.radii[r]);
    }
    const measurements four = measure_tilted(b, reversed, 4, pk);
    const std::size_t n = p.ids.size();
    for (std::size_t r = 0; r < n; ++r) EXPECT_EQ(one.volume[r], four.volume[n - 1 - r]);
    // The same box with every tilt one period further (exact in binary):
    // the same reduced box, the same bits.
    box shifted = b;
    shifted.tilt[2] += b.hi[1] - b.lo[1];  // yz + ly (xz changes by xy)
    shifted.tilt[1] += b.tilt[0] + 2 * (b.hi[0] - b.lo[0]);
    shifted.tilt[0] -= b.hi[0] - b.lo[0];
    const measurements other = measure_tilted(shifted, p, 2, pk);
    for (std::size_t r = 0; r < n; ++r) EXPECT_EQ(one.volume[r], other.volume[r]);
}

TEST(TiltedBox, ShearedSimpleCubicLatticeHasCubicCells) {
    // k^3 centres on the integer lattice of spacing a in a box sheared by one
    // spacing (and by one spacing and a period): every cell the cube of side a.
    constexpr int k = 5;
    constexpr double a = 0.5;
    for (const double shear : {a, a + k * a, -2 * a}) {
        SCOPED_TRACE(shear);
        box b;
        for (int axis = 0; axis < 3; ++axis) {
            b.hi[axis] = k * a;
            b.periodic[axis] = true;
        }
        b.tilt[0] = shear;
        b.tilt[2] = a;
        particle_set p;
        for (int c = 0; c < k * k * k; ++c) {
            p.ids.push_back(c + 1);
            p.centres.push_back((c % k) * a);
            p.centres.push_back((c / k % k) * a);
            p.centres.push_back((c / (k * k)) * a);
            p.radii.push_back(0.2 * a);
        }
        std::unique_ptr<packing> pk;
        const measurements m = measure_tilted(b, p, 2, pk);
        for (std::size_t r = 0; r < p.ids.size(); ++r) {
            EXPECT_NEAR(m.volume[r], a * a * a, 1e-12);
            const reference_cell c = measured_cell(*pk, m, r);
            EXPECT_EQ(c.faces, 6);
            EXPECT_NEAR(c.face_area, 6 * a * a, 1e-12);
        }
        // Each face's neighbour is the lattice neighbour across it, at distance a.
        for (const cell_face& f : m.faces) EXPECT_NEAR(f.distance, a, 1e-12);
    }
}

TEST(TiltedBox, BoxRuleAndDegenerateTilts) {
    measure_options o;
    o.domain = box_of({"", {0, 0, 0}, {4, 4, 4}, {1, 0, 0}, {true, true, false}});
    o.upper_inclusive[2] = true;
    // Along the bounded z: the scaled coordinate, upper face included.
    const double inside[3] = {4.9, 3.9, 4}, outside[3] = {1, 1, 4.5};
    EXPECT_EQ(axis_outside(o, inside), -1);
    EXPECT_EQ(axis_outside(o, outside), 2);
    EXPECT_NE(outside_message(o, 2, outside).find("zs = 1.125 is not in [0, 1]"), std::string::npos);
    // x bounded with an xy tilt: the face x = y / 4 * 1 ... (s0 < 0 outside).
    o.domain.periodic[0] = false;
    const double left[3] = {0.2, 2, 1};
    EXPECT_EQ(axis_outside(o, left), 0);

    const particle_set one{{1}, {1, 1, 1}, {0.1}};
    const auto refused = [&](const box& b) {
        measure_options m;
        m.domain = b;
        m.extents = false;
        try {
            check_particles(particle_view{1, one.ids.data(), one.centres.data(), one.radii.data()}, m);
        } catch (const argument_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    box flat = box_of({"", {0, 0, 0}, {4, 4, 4}, {1e9, 0, 0}, {false, true, true}});  // x bounded: no reduction
    EXPECT_NE(refused(flat).find("make the box degenerate"), std::string::npos);
    flat.periodic[0] = true;  // the same tilt, reduced by whole periods of x
    EXPECT_EQ(refused(flat), "");
    box not_finite = flat;
    not_finite.tilt[2] = NAN;
    EXPECT_NE(refused(not_finite).find("tilt factor yz nan is not a finite number"), std::string::npos);
}
