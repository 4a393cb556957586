// The small-face thresholds against the network measured without them: the
// faces left out are exactly those whose smaller side is below the
// thresholds, from both sides alike, and the counts lose just those.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "feret/cells.hh"
#include "feret/measure.hh"

namespace {

using p = feret::cell_property;

struct packing_case {
    std::vector<long long> ids;
    std::vector<double> centres, radii;
    feret::measure_options options;
};

// A jiggled cubic lattice of 5^3 spheres (many small faces where four cells
// nearly meet), periodic or with walls.
packing_case jiggled(bool periodic) {
    packing_case c;
    std::mt19937_64 random(9);
    std::uniform_real_distribution<double> jiggle(-0.04, 0.04), size(0.3, 0.45);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            for (int k = 0; k < 5; ++k) {
                c.ids.push_back(static_cast<long long>(c.ids.size()) + 1);
                for (int v : {i, j, k}) c.centres.push_back(v + 0.5 + jiggle(random));
                c.radii.push_back(size(random));
            }
    for (int a = 0; a < 3; ++a) {
        c.options.domain.lo[a] = 0;
        c.options.domain.hi[a] = 5;
        c.options.domain.periodic[a] = periodic;
    }
    c.options.extents = false;
    c.options.threads = 2;
    return c;
}

using face_key = std::tuple<long long, long long, int, int, int>;  // id, neighbour id, image

face_key key_of(long long id, long long other, const int* image) { return {id, other, image[0], image[1], image[2]}; }

TEST(FaceThresholds, LeaveOutTheSmallFacesFromBothSidesAndTheirCounts) {
    for (bool periodic : {false, true}) {
        SCOPED_TRACE(periodic ? "periodic" : "walls");
        const packing_case c = jiggled(periodic);
        const feret::packing cells(feret::particle_view{c.ids.size(), c.ids.data(), c.centres.data(), c.radii.data()},
                                   c.options);
        const feret::shape_columns counts({p::faces, p::neighbours, p::index, p::area}, feret::default_degrees());
        const feret::measurements all = cells.measure_cells(counts, true);
        // Each face from both sides, by (id, neighbour, image).
        std::map<face_key, const feret::cell_face*> seen;
        for (std::size_t q = 0; q < cells.size(); ++q) {
            const long long id = cells.id(cells.row_by_id(q));
            for (std::size_t k = all.face_start[q]; k < all.face_start[q + 1]; ++k)
                seen[key_of(id, cells.id(static_cast<std::size_t>(all.faces[k].neighbour)), all.faces[k].image)] =
                    &all.faces[k];
        }
        for (const feret::face_thresholds t : {feret::face_thresholds{0.02, 0, 0}, feret::face_thresholds{0, 0.01, 0},
                                                feret::face_thresholds{0.01, 0.005, 0}}) {
            SCOPED_TRACE(t.area_min);
            SCOPED_TRACE(t.area_fraction);
            const feret::measurements kept = cells.measure_cells(counts, true, t);
            const std::size_t w = kept.shape_width;
            std::size_t left_out = 0;
            for (std::size_t q = 0; q < cells.size(); ++q) {
                const std::size_t row = cells.row_by_id(q);
                const long long id = cells.id(row);
                // The faces kept: those whose smaller side passes, surface areas from the area column.
                std::vector<face_key> expected, got;
                int dropped = 0;
                for (std::size_t k = all.face_start[q]; k < all.face_start[q + 1]; ++k) {
                    const feret::cell_face& f = all.faces[k];
                    const long long other = cells.id(static_cast<std::size_t>(f.neighbour));
                    const int back[3] = {-f.image[0], -f.image[1], -f.image[2]};
                    const auto there = seen.find(key_of(other, id, back));
                    ASSERT_NE(there, seen.end());
                    const double area = std::min(f.area, there->second->area);
                    const double surface =
                        std::min(all.shape[row * w + counts.offset(p::area)],
                                 all.shape[static_cast<std::size_t>(f.neighbour) * w + counts.offset(p::area)]);
                    if (area < t.area_min || area < t.area_fraction * surface) ++dropped;
                    else expected.push_back(key_of(id, other, f.image));
                }
                for (std::size_t k = kept.face_start[q]; k < kept.face_start[q + 1]; ++k)
                    got.push_back(key_of(id, cells.id(static_cast<std::size_t>(kept.faces[k].neighbour)),
                                         kept.faces[k].image));
                EXPECT_EQ(got, expected) << "ID " << id;
                EXPECT_EQ(kept.shape[row * w + counts.offset(p::neighbours)],
                          all.shape[row * w + counts.offset(p::neighbours)] - dropped);
                // faces loses those and the small faces on the walls; index counts no more than faces.
                EXPECT_LE(kept.shape[row * w + counts.offset(p::faces)], all.shape[row * w + counts.offset(p::faces)] - dropped);
                double indexed = 0;
                for (int e = 0; e < 8; ++e) indexed += kept.shape[row * w + counts.offset(p::index) + e];
                EXPECT_LE(indexed, kept.shape[row * w + counts.offset(p::faces)]);
                // The areas do not change.
                EXPECT_EQ(kept.shape[row * w + counts.offset(p::area)], all.shape[row * w + counts.offset(p::area)]);
                left_out += static_cast<std::size_t>(dropped);
            }
            EXPECT_GT(left_out, 0u);  // the case has small faces to leave out
        }
        // An edge threshold beyond every edge leaves no face of 3 or more
        // edges; one below every edge changes nothing.
        const feret::measurements none = cells.measure_cells(counts, false, {0, 0, 10});
        const feret::measurements same = cells.measure_cells(counts, false, {0, 0, 1e-12});
        for (std::size_t r = 0; r < cells.size(); ++r)
            for (int e = 0; e < 8; ++e) {
                EXPECT_EQ(none.shape[r * none.shape_width + counts.offset(p::index) + e], 0);
                EXPECT_EQ(same.shape[r * same.shape_width + counts.offset(p::index) + e],
                          all.shape[r * all.shape_width + counts.offset(p::index) + e]);
            }
    }
}

}  // namespace
