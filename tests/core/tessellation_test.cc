// The tessellation type: both ways in give the same cells, bit for bit, and
// so does every number of workers.

#include "feret/tessellation.hh"

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "apps/tools/tables.hh"
#include "support.hh"

using namespace test_support;
using namespace feret;

namespace {

// Every cell's vertex coordinates and volume, by table row (all below
// `rows`), computed on `workers` workers.
std::map<std::size_t, std::vector<double>> cells_of(tessellation& t, int workers, std::size_t rows) {
    t.set_workers(workers);
    std::vector<std::vector<double>> by_row(rows);
    std::vector<char> held(by_row.size(), 0);
    std::vector<voro::voronoicell> cell(workers);
    t.for_each_block(
        [&](const block_view& block, int w) {
            for (int s = 0; s < block.size(); ++s) {
                const std::size_t row = block.row(s);
                std::vector<double>& out = by_row.at(row);
                held[row] = 1;
                if (!block.compute_cell(cell[w], s)) continue;
                const point c = block.centre(s);
                cell[w].vertices(c.x, c.y, c.z, out);
                out.push_back(cell[w].volume());
            }
        },
        nullptr);
    std::map<std::size_t, std::vector<double>> result;
    for (std::size_t r = 0; r < by_row.size(); ++r)
        if (held[r]) result[r] = by_row[r];
    return result;
}

bool same_bits(const std::map<std::size_t, std::vector<double>>& a,
               const std::map<std::size_t, std::vector<double>>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [row, values] : a) {
        const auto it = b.find(row);
        if (it == b.end() || it->second.size() != values.size()) return false;
        if (!values.empty() && std::memcmp(values.data(), it->second.data(), values.size() * sizeof(double)) != 0)
            return false;
    }
    return true;
}

}  // namespace

TEST(tessellation_test, arrays_and_file_give_the_same_cells) {
    // Some centres lie in the margin and some outside the box entirely.
    const std::vector<sphere> spheres = random_spheres(800, 61, -0.7, 1.7, 0.04);
    std::vector<double> centres, radii;
    for (const sphere& s : spheres) {
        centres.insert(centres.end(), {s.x, s.y, s.z});
        radii.push_back(s.r);
    }
    scratch_dir dir;
    const std::string path = dir.write("p.txt", particle_text(spheres));
    for (bool walls : {false, true}) {
        SCOPED_TRACE(walls ? "cut to the unit cube" : "box only");
        tessellation from_file = open_packing(path, walls);
        tessellation from_arrays(tools_box(), spheres.size(), centres.data(), radii.data());
        if (walls) from_arrays.clip(unit_cube());
        EXPECT_EQ(from_arrays.particles(), from_file.particles());
        EXPECT_LT(from_file.particles(), 800) << "some centres lie outside the box";
        // File rows are ID - 1, array rows are the input rows: the same here.
        EXPECT_TRUE(same_bits(cells_of(from_arrays, 1, 800), cells_of(from_file, 1, 800)));
    }
}

TEST(tessellation_test, workers_compute_the_same_cells) {
    const std::vector<sphere> spheres = random_spheres(3000, 62, -0.4, 1.4, 0.02);
    scratch_dir dir;
    const std::string path = dir.write("p.txt", particle_text(spheres));
    for (bool walls : {false, true}) {
        SCOPED_TRACE(walls ? "cut to the unit cube" : "box only");
        tessellation t = open_packing(path, walls);
        const auto one = cells_of(t, 1, 3000);
        EXPECT_EQ(one.size(), 3000u);
        EXPECT_TRUE(same_bits(cells_of(t, 3, 3000), one));
        EXPECT_TRUE(same_bits(cells_of(t, 3, 3000), one)) << "workers kept from the last pass";
    }
}

TEST(tessellation_test, workers_on_a_periodic_box_compute_the_same_cells) {
    // Large enough a grid that the search masks are mapped pages (the grid
    // twice over and more on every axis); and few enough particles for many
    // workers that most of them find every block taken before their
    // containers are made.
    box periodic_box;
    for (int a = 0; a < 3; ++a) {
        periodic_box.hi[a] = 1.0;
        periodic_box.periodic[a] = true;
    }
    for (const auto& [count, workers] : {std::pair{20000, 5}, std::pair{40, 12}}) {
        SCOPED_TRACE(count);
        const std::vector<sphere> spheres = random_spheres(count, 17, 0.0, 1.0, 0.004);
        std::vector<double> centres, radii;
        for (const sphere& s : spheres) {
            centres.insert(centres.end(), {s.x, s.y, s.z});
            radii.push_back(s.r);
        }
        tessellation t(periodic_box, spheres.size(), centres.data(), radii.data());
        const auto one = cells_of(t, 1, spheres.size());
        ASSERT_EQ(one.size(), spheres.size());
        EXPECT_TRUE(same_bits(cells_of(t, workers, spheres.size()), one));
        EXPECT_TRUE(same_bits(cells_of(t, workers + 2, spheres.size()), one)) << "more workers than last time";
    }
}

TEST(tessellation_test, periodic_box_wraps_centres_and_tiles) {
    // A 3 x 3 x 3 simple cubic lattice in a periodic box of side 3, shifted
    // so that a third of the centres lie beyond the upper bounds: the library
    // wraps them, and every cell is the unit cube around its particle.
    box periodic_box;
    for (int a = 0; a < 3; ++a) {
        periodic_box.hi[a] = 3.0;
        periodic_box.periodic[a] = true;
    }
    std::vector<double> centres, radii;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) {
                centres.insert(centres.end(), {i + 1.25, j + 0.5, k + 0.5});
                radii.push_back(0.3);
            }
    tessellation t(periodic_box, 27, centres.data(), radii.data());
    EXPECT_EQ(t.particles(), 27);
    EXPECT_EQ(t.tiled_volume(), 27.0);
    for (const auto& [row, values] : cells_of(t, 2, 27)) {
        SCOPED_TRACE(row);
        ASSERT_FALSE(values.empty());
        EXPECT_NEAR(values.back(), 1.0, 1e-12);
    }
}

TEST(tessellation_test, staging_builds_the_container_the_library_builds) {
    // The library's own staging (import or put, guess_optimal, setup) and
    // ours must fill the same blocks with the same particles in the same
    // slots, to the bit: then every cell is the same. (The larger packing
    // is filled on several workers where the machine has the CPUs.)
    for (int count : {2000, 12000}) {
    SCOPED_TRACE(std::to_string(count) + " particles");
    std::vector<sphere> spheres = random_spheres(count, 63, -0.7, 1.7, 0.03);
    spheres.push_back({1.5, 0.5, 0.5, 0.1});   // on the upper bound: staged, not stored
    spheres.push_back({-0.5, 0.5, 1.5, 0.1});  // on both
    box periodic_box = tools_box();
    periodic_box.periodic[0] = periodic_box.periodic[2] = true;
    scratch_dir dir;
    const std::string path = dir.write("p.txt", particle_text(spheres));
    for (const box& domain : {tools_box(), periodic_box}) {
        SCOPED_TRACE(domain.periodic[0] ? "x and z periodic" : "no axis periodic");
        voro::pre_container_poly library(domain.lo[0], domain.hi[0], domain.lo[1], domain.hi[1], domain.lo[2],
                                         domain.hi[2], domain.periodic[0], domain.periodic[1], domain.periodic[2]);
        library.import(path.c_str());
        int nx, ny, nz;
        library.guess_optimal(nx, ny, nz);
        voro::container_poly expected(domain.lo[0], domain.hi[0], domain.lo[1], domain.hi[1], domain.lo[2],
                                      domain.hi[2], nx, ny, nz, domain.periodic[0], domain.periodic[1],
                                      domain.periodic[2], 8);
        library.setup(expected);

        particle_file_reader reader;
        tessellation ours = tessellation::from_file(path, domain, reader);
        voro::container_poly& got = ours.container();
        ASSERT_EQ(got.nx, nx);
        ASSERT_EQ(got.ny, ny);
        ASSERT_EQ(got.nz, nz);
        EXPECT_EQ(got.max_radius, expected.max_radius);
        for (int b = 0; b < expected.nxyz; ++b) {
            ASSERT_EQ(got.co[b], expected.co[b]) << "block " << b;
            ASSERT_EQ(std::memcmp(got.id[b], expected.id[b], sizeof(int) * expected.co[b]), 0) << "block " << b;
            ASSERT_EQ(std::memcmp(got.p[b], expected.p[b], sizeof(double) * 4 * expected.co[b]), 0) << "block " << b;
        }
    }
    }
}

TEST(tessellation_test, filling_on_workers_builds_the_same_container) {
    // Blocks filled by ranges on several threads must hold the particles of
    // one thread's fill in the same slots, to the bit: centres in the
    // margin, outside the box, on its bounds, several periods away on a
    // periodic axis, in a scaled frame and a staging order of their own.
    std::vector<sphere> spheres = random_spheres(5000, 64, -0.7, 1.7, 0.02);
    spheres.push_back({1.5, 0.5, 0.5, 0.1});
    spheres.push_back({-0.5, 0.5, 1.5, 0.1});
    spheres.push_back({7.25, 0.5, -3.0, 0.05});
    std::vector<double> centres, radii;
    for (const sphere& s : spheres) {
        centres.insert(centres.end(), {s.x, s.y, s.z});
        radii.push_back(s.r);
    }
    std::vector<std::uint32_t> order(spheres.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>((k * 7919) % order.size());
    box periodic_box = tools_box();
    periodic_box.periodic[0] = periodic_box.periodic[2] = true;
    const int grid[3] = {3, 5, 4};
    struct fill_case {
        const char* name;
        box domain;
        const std::uint32_t* order;
        int exponent;
        const int* grid;
    };
    const std::vector<fill_case> cases = {
        {"no axis periodic, row order", tools_box(), nullptr, 0, nullptr},
        {"x and z periodic, own order", periodic_box, order.data(), 0, nullptr},
        {"scaled frame", periodic_box, order.data(), 4, nullptr},
        {"a grid given", tools_box(), order.data(), 0, grid},
    };
    for (const fill_case& c : cases) {
        SCOPED_TRACE(c.name);
        tessellation one(c.domain, spheres.size(), centres.data(), radii.data(), c.order, c.exponent, c.grid, 1);
        const voro::container_poly& expected = one.container();
        for (int workers : {2, 3, 8}) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            tessellation many(c.domain, spheres.size(), centres.data(), radii.data(), c.order, c.exponent, c.grid,
                              workers);
            const voro::container_poly& got = many.container();
            ASSERT_EQ(got.nxyz, expected.nxyz);
            EXPECT_EQ(many.particles(), one.particles());
            EXPECT_EQ(got.max_radius, expected.max_radius);
            for (int b = 0; b < expected.nxyz; ++b) {
                ASSERT_EQ(got.co[b], expected.co[b]) << "block " << b;
                ASSERT_EQ(got.mem[b], expected.mem[b]) << "block " << b;
                ASSERT_EQ(std::memcmp(got.id[b], expected.id[b], sizeof(int) * expected.co[b]), 0) << "block " << b;
                ASSERT_EQ(std::memcmp(got.p[b], expected.p[b], sizeof(double) * 4 * expected.co[b]), 0) << "block " << b;
            }
        }
        EXPECT_LT(one.particles(), static_cast<int>(spheres.size())) << "some centres are left out";
    }
}
