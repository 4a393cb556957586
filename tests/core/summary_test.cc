// The summary's estimators against closed forms and known distributions: a
// lattice's packing fraction, the layers the bulk leaves out, profiles that
// add up to the frame, the k of gamma-distributed volumes, an empty bulk.

#include <cmath>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "feret/measure.hh"
#include "feret/network.hh"
#include "feret/summary.hh"

using namespace feret;

namespace {

constexpr double pi = 3.14159265358979323846;

// A simple cubic lattice of unit spacing, nx x ny x nz spheres of radius r in
// [0, nx] x [0, ny] x [0, nz], periodic in x and y, walls below and above:
// every cell a unit cube, layer z = k + 1/2 at min(k, nz - 1 - k) steps from
// the walls.
summary_cells lattice(int nx, int ny, int nz, double r) {
    particle_set p;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                p.ids.push_back(static_cast<long long>(p.ids.size()) + 1);
                p.centres.insert(p.centres.end(), {i + 0.5, j + 0.5, k + 0.5});
                p.radii.push_back(r);
            }
    measure_options o;
    o.domain.hi[0] = nx;
    o.domain.hi[1] = ny;
    o.domain.hi[2] = nz;
    o.domain.periodic[0] = o.domain.periodic[1] = true;
    o.extents = false;
    o.boundary = true;
    o.shape = shape_columns({cell_property::neighbours}, default_degrees());
    o.faces = true;
    const packing cells(particle_view{p.ids.size(), p.ids.data(), p.centres.data(), p.radii.data()}, o);
    measurements m = cells.measure_cells(o.shape, true);
    add_boundary_distances(m, cells.rows_by_id(), [&](std::size_t row) { return cells.id(row); });
    summary_cells c;
    for (int a = 0; a < 3; ++a) c.box_hi[a] = o.domain.hi[a];
    c.means.resize(1);
    for (std::size_t q = 0; q < p.ids.size(); ++q) {
        const std::size_t row = cells.row_by_id(q);
        c.centres.insert(c.centres.end(), &p.centres[3 * row], &p.centres[3 * row + 3]);
        c.radius.push_back(r);
        c.volume.push_back(m.volume[row]);
        c.solid.push_back(4.0 / 3.0 * pi * r * r * r);
        c.boundary_distance.push_back(m.boundary_distance[row]);
        c.on_bounds.push_back(m.boundary[row]);
        c.means[0].push_back(m.shape[row * m.shape_width]);
        c.histogram.push_back(m.volume[row]);
    }
    return c;
}

TEST(BoundaryDistance, LatticeLayersCountFromTheNearerWall) {
    const summary_cells c = lattice(4, 3, 9, 0.4);
    for (std::size_t p = 0; p < c.size(); ++p) {
        const int k = static_cast<int>(c.centres[3 * p + 2]);
        EXPECT_EQ(c.boundary_distance[p], std::min(k, 8 - k)) << "cell at z = " << c.centres[3 * p + 2];
        EXPECT_EQ(c.on_bounds[p] != 0, k == 0 || k == 8);
    }
}

TEST(BoundaryDistance, PeriodicBoxHasNoBounds) {
    // Two cells joined through the periodic bounds only: no cell reaches a bound.
    std::vector<long long> ids{3, 8};
    std::vector<cell_face> faces(2);
    faces[0].neighbour = 1;
    faces[1].neighbour = 0;
    std::vector<std::size_t> start{0, 1, 2};
    network_cells n;
    n.ids = ids.data();
    n.size = 2;
    n.on_bounds = [](std::size_t) { return false; };
    n.empty = [](std::size_t) { return false; };
    n.faces = &faces;
    n.face_start = &start;
    n.neighbour_id = [&](int row) { return ids[static_cast<std::size_t>(row)]; };
    for (double d : boundary_distances(n)) EXPECT_TRUE(std::isinf(d));
    // A bound on the first: the second one step away, whichever order the callers' frontier comes in.
    n.on_bounds = [](std::size_t p) { return p == 0; };
    EXPECT_EQ(boundary_distances(n), (std::vector<double>{0, 1}));
}

TEST(Summary, LatticeBulkIsItsClosedFormAndLeavesOutLayer) {
    // 4 x 4 x 10 cells; K layers from each wall left out, none at K = 5.
    const double r = 0.37;
    const summary_cells c = lattice(4, 4, 10, r);
    for (int k : {0, 1, 2, 3, 5}) {
        summary_options o;
        o.bulk_layers = k;
        o.means = {"neighbours"};
        summary s(o);
        s.add(c);
        const frame_summary& f = s.frames().at(0);
        SCOPED_TRACE("bulk layers " + std::to_string(k));
        EXPECT_EQ(f.particles, 160);
        EXPECT_EQ(f.on_bounds, 32);
        EXPECT_EQ(f.bulk, 16 * std::max(0, 10 - 2 * k));
        if (f.bulk == 0) {
            // An empty bulk: counts, no means.
            EXPECT_TRUE(std::isnan(f.phi));
            EXPECT_TRUE(std::isnan(f.volume_mean));
            EXPECT_TRUE(std::isnan(f.means[0]));
            continue;
        }
        EXPECT_NEAR(f.phi, 4.0 / 3.0 * pi * r * r * r, 1e-13);
        EXPECT_NEAR(f.volume_mean, 1.0, 1e-13);
        EXPECT_NEAR(f.volume_sd, 0.0, 1e-13);
        // At K = 0 the wall cells count too, with 5 neighbours.
        EXPECT_DOUBLE_EQ(f.means[0], k == 0 ? (128 * 6 + 32 * 5) / 160.0 : 6.0);
        EXPECT_NEAR(f.volume_min, dodecahedron_volume(r), 1e-15);
    }
}

TEST(Summary, ProfileBinsAddUpToTheFrame) {
    const summary_cells c = lattice(3, 3, 8, 0.3);
    for (const auto kind : {summary_options::profile_kind::along, summary_options::profile_kind::radial}) {
        summary_options o;
        o.profile = kind;
        o.axis = 2;
        o.axis_x = o.axis_y = 1.5;
        o.profile_bins = 7;
        o.means = {"neighbours"};
        if (kind == summary_options::profile_kind::radial) {
            o.has_range = true;
            o.range_hi = 1.2;
        }
        summary s(o);
        s.add(c);
        s.add(c);
        ASSERT_EQ(s.profiles().size(), 2u);
        const summary_profile& p = s.profiles()[1];
        long long cells = 0;
        double volume = 0, solid = 0, neighbours = 0;
        for (const bin_sums& b : p.bins) {
            cells += b.cells;
            volume += b.volume;
            solid += b.solid;
            neighbours += b.sums[0];
        }
        if (kind == summary_options::profile_kind::along) {
            // Every cell in a slab: the box's volume, every sphere.
            EXPECT_EQ(cells, 72);
            EXPECT_NEAR(volume, 72.0, 1e-12);
            EXPECT_NEAR(solid, 72 * 4.0 / 3.0 * pi * 0.027, 1e-12);
            EXPECT_EQ(neighbours, 72 * 6 - 2 * 9);
            EXPECT_DOUBLE_EQ(p.edges.front(), 0.0);
            EXPECT_DOUBLE_EQ(p.edges.back(), 8.0);
        } else {
            // Within 1.2 of (1.5, 1.5): the middle column and its four sides' columns.
            EXPECT_DOUBLE_EQ(p.edges.back(), 1.2);
            EXPECT_EQ(cells, 5 * 8);
            EXPECT_EQ(p.bins[0].cells, 8);
            EXPECT_NEAR(volume, 40.0, 1e-12);
        }
    }
}

TEST(Summary, AverageSumsTheFramesIntoOneProfileAndHistogram) {
    const summary_cells c = lattice(3, 3, 6, 0.3);
    summary_options o;
    o.profile = summary_options::profile_kind::along;
    o.profile_bins = 3;
    o.histogram = "volume";
    o.histogram_bins = 4;
    o.average = true;
    summary s(o);
    for (int k = 0; k < 3; ++k) s.add(c);
    ASSERT_EQ(s.profiles().size(), 1u);
    EXPECT_EQ(s.profiles()[0].frames, 3);
    EXPECT_EQ(s.profiles()[0].bins[0].cells, 3 * 18);
    const std::vector<summary_histogram> h = s.histograms();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].total, 3 * 9 * 4);  // the bulk: 4 of 6 layers
    EXPECT_EQ(s.frames().size(), 3u);
}

TEST(Summary, KOfGammaVolumesIsTheirGeneratingK) {
    // Volumes vmin + Gamma(k, theta): the moment estimate of k has a standard
    // error of about sqrt(2 k (k + 1) / n).
    for (const double k : {3.0, 12.0}) {
        std::mt19937_64 gen(static_cast<unsigned long long>(k * 7));
        const double vmin = 0.7, mean = 1.0;
        std::gamma_distribution<double> g(k, (mean - vmin) / k);
        const std::size_t n = 40000;
        summary_cells c;
        for (std::size_t p = 0; p < n; ++p) {
            c.centres.insert(c.centres.end(), {0.5, 0.5, 0.5});
            c.radius.push_back(0.5);
            c.volume.push_back(vmin + g(gen));
            c.solid.push_back(0.3);
            c.boundary_distance.push_back(4);
            c.on_bounds.push_back(0);
            c.histogram.push_back(c.volume.back());
        }
        summary_options o;
        o.has_volume_min = true;
        o.volume_min = vmin;
        o.histogram = "volume";
        o.histogram_bins = 50;
        summary s(o);
        s.add(c);
        const double standard_error = std::sqrt(2 * k * (k + 1) / static_cast<double>(n));
        EXPECT_NEAR(s.frames()[0].k, k, 3 * standard_error) << "k = " << k;
        // The histogram is of unit area, its edges the sample's range, and
        // the k-gamma curve a density too.
        const summary_histogram h = s.histograms().at(0);
        double area = 0, curve = 0;
        for (std::size_t b = 0; b < h.counts.size(); ++b) {
            const double width = h.edges[b + 1] - h.edges[b];
            area += static_cast<double>(h.counts[b]) / static_cast<double>(h.total);
            curve += k_gamma_density(0.5 * (h.edges[b] + h.edges[b + 1]), h.volume_mean, h.k, h.volume_min) * width;
        }
        EXPECT_NEAR(area, 1.0, 1e-12);
        EXPECT_NEAR(curve, 1.0, 0.02);
        EXPECT_DOUBLE_EQ(h.edges.front(), *std::min_element(c.volume.begin(), c.volume.end()));
        EXPECT_DOUBLE_EQ(h.edges.back(), *std::max_element(c.volume.begin(), c.volume.end()));
        EXPECT_EQ(h.counts.back() > 0, true);
    }
}

TEST(Summary, RefusesBadBinsAndRanges) {
    const auto refused = [](const std::function<void(summary_options&)>& change) {
        summary_options o;
        o.profile = summary_options::profile_kind::along;
        o.profile_bins = 4;
        change(o);
        EXPECT_THROW(summary{o}, std::invalid_argument);
    };
    refused([](summary_options& o) { o.profile_bins = 0; });
    refused([](summary_options& o) { o.histogram = "phi"; });  // histogram bins 0
    refused([](summary_options& o) { o.has_range = true, o.range_lo = 2, o.range_hi = 2; });
    refused([](summary_options& o) { o.profile = summary_options::profile_kind::radial, o.has_range = true, o.range_lo = -1, o.range_hi = 1; });
    refused([](summary_options& o) { o.bulk_layers = -1; });
    // The largest circle around the axis inside the box, by default; none around an axis outside it.
    summary_options inside;
    inside.profile = summary_options::profile_kind::radial;
    inside.profile_bins = 3;
    inside.axis_x = 1.5;
    inside.axis_y = 1;
    summary around(inside);
    around.add(lattice(3, 3, 2, 0.3));
    EXPECT_DOUBLE_EQ(around.profiles()[0].edges.back(), 1.0);
    summary_options o;
    o.profile = summary_options::profile_kind::radial;
    o.profile_bins = 3;
    o.axis_x = 5;
    summary s(o);
    EXPECT_THROW(s.add(lattice(2, 2, 2, 0.3)), std::invalid_argument);
}

TEST(Summary, DodecahedronAroundASphereOfDiameterOne) { EXPECT_NEAR(dodecahedron_volume(0.5), 0.6938, 1e-4); }

}  // namespace
