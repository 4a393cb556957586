#include "distributed/distributed.hh"

// ---- Frames the ranks read together.
//
// Each rank starts with a share of the frame's rows in file order. The rows
// go to the rank that writes them (a range of IDs, split so that each rank
// writes about as many rows), which orders them by ID, checks them as one
// process does and numbers them (positions, in ascending ID order); from
// there each row's particle goes to the owner of its block, which computes
// its cell (frame_part.cc), and the results come back to the rank that writes the
// row. No rank holds more than its share of rows, its blocks and their halo.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include <mpi.h>

#include "core/format.hh"
#include "core/run.hh"
#include "distributed/frame_part.hh"
#include "distributed/messages.hh"
#include "distributed/rank_state.hh"
#include "feret/census.hh"
#include "feret/config.hh"
#include "feret/error.hh"
#include "feret/profile.hh"
#include "feret/tessellation.hh"

namespace feret::distributed {

frame_statistics& statistics() {
    static frame_statistics s;
    return s;
}

namespace {

// A rank's rows as the rank that writes them holds them, in ascending ID order.
struct written_rows {
    std::vector<long long> ids;
    std::vector<std::uint64_t> rows;  // the frame's row (file order)
    std::vector<row_origin> origins;
    std::vector<char> no_direction;
    std::vector<double> payload;
};

// Prints the rank's statistics of the frame when FERET_RANK_STATISTICS is set.
void report_statistics() {
    if (!std::getenv(rank_statistics_variable)) return;
    std::fprintf(stderr,
                 "feret: rank %d: %lld particles owned, %lld held, %d rounds, %.0f bytes received, %.2f s CPU "
                 "computing\n",
                 state().rank, statistics().owned, statistics().held, statistics().rounds, statistics().bytes_in,
                 statistics().compute_seconds);
    std::fflush(stderr);
}


// One frame as a distributed run measures it, in named steps that
// measure_spread calls in order; each step leaves in the members what the
// later ones take. Every step is collective.
struct spread_frame {
    spread_frame(const spread_input& input, const measure_options& measured, const fault_text& describer)
        : in(input), options(measured), describe(describer), s(state()) {}

    const spread_input& in;
    const measure_options& options;
    const fault_text& describe;
    const mpi_state& s;
    std::size_t mine = 0;           // the rank's rows as read
    long long total = 0;            // rows of the whole frame
    long long first_row = 0;        // the frame's row (file order) of the rank's first
    // Who writes which IDs: the IDs of bucket_of(id) are written by writer_of_bucket[bucket].
    long long lowest_id = 0, span = 1, buckets = 1;
    std::vector<int> writer_of_bucket;
    // The rows the rank writes, by ID; their particles until they go to the owners of their blocks.
    written_rows w;
    std::vector<double> centres, radii, directions;
    std::size_t count = 0;          // rows the rank writes
    long long first_position = 0;   // position (in ascending ID order) of the first of them
    layout l;
    std::vector<double> staged;     // of each row the rank writes: its centre as the container stores it
    // The images of those rows the container holds: the row of each, its
    // shift (packed_shift) and where it is stored (until placed); the
    // position of the first.
    std::vector<std::uint32_t> image_of;
    std::vector<double> image_shift, image_at;
    long long first_image = 0;
    std::vector<int> block_of;      // of each row the rank writes, then of each image
    std::vector<int> owner;         // of each block
    std::vector<record> particles;  // of the blocks the rank owns
    int empty = 0;                  // empty cells among the rank's own
    std::vector<double> results;    // the rank's own cells measured (measure_owned)
    std::vector<double> faces;      // with options.faces: their faces (face_message)
    double tiled_volume = 0;

    long long bucket_of(long long id) const { return (id - lowest_id) * buckets / span; }

        // Who writes which IDs: ranges of about total / ranks rows each, from
        // a histogram of the IDs.
    void assign_writers() {
        long long id_range[2] = {LLONG_MAX, LLONG_MAX};  // lowest ID, -(highest ID)
        for (std::size_t r = 0; r < mine; ++r) {
            id_range[0] = std::min(id_range[0], in.particles.ids[r]);
            id_range[1] = std::min(id_range[1], -in.particles.ids[r]);
        }
        MPI_Allreduce(MPI_IN_PLACE, id_range, 2, MPI_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
        lowest_id = total > 0 ? id_range[0] : 0;
        span = total > 0 ? -id_range[1] - lowest_id + 1 : 1;
        buckets = std::min<long long>(span, 1 << 16);
        std::vector<long long> histogram(static_cast<std::size_t>(buckets), 0);
        for (std::size_t r = 0; r < mine; ++r) ++histogram[static_cast<std::size_t>(bucket_of(in.particles.ids[r]))];
        MPI_Allreduce(MPI_IN_PLACE, histogram.data(), static_cast<int>(buckets), MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
        writer_of_bucket.assign(static_cast<std::size_t>(buckets), 0);
        {
            long long below = 0;
            int w = 0;
            for (long long b = 0; b < buckets; ++b) {
                while (w + 1 < s.size && below >= total * (w + 1) / s.size) ++w;
                writer_of_bucket[static_cast<std::size_t>(b)] = w;
                below += histogram[static_cast<std::size_t>(b)];
            }
        }
        std::vector<long long>().swap(histogram);
    }

        // Rows to the ranks that write them.
    void route_rows() {
        const std::size_t width = row_head + in.payload_width;
        {
            std::vector<int> dest(mine);
            for (std::size_t r = 0; r < mine; ++r)
                dest[r] = writer_of_bucket[static_cast<std::size_t>(bucket_of(in.particles.ids[r]))];
            std::vector<double> got = send_each(width, dest, [&](std::size_t r, double* item) {
                row_message m;
                m.id = static_cast<double>(in.particles.ids[r]);
                m.row = static_cast<double>(first_row + static_cast<long long>(r));
                m.line = static_cast<double>(in.lines[r]);
                m.file = in.files ? in.files[r] : 0;
                for (int a = 0; a < 3; ++a) m.centre[a] = in.particles.centres[3 * r + static_cast<std::size_t>(a)];
                m.radius = in.particles.radii[r];
                if (in.directions) {  // none for the cells alone
                    m.direction[0] = in.directions[r].x;
                    m.direction[1] = in.directions[r].y;
                    m.direction[2] = in.directions[r].z;
                }
                m.without = in.no_direction && in.no_direction[r] ? 1 : 0;
                std::memcpy(item, &m, sizeof m);
                if (in.payload_width) in.payload(r, item + row_head);
            }, in.release);
            std::vector<int>().swap(dest);
            const std::size_t n = got.size() / width;
            std::vector<std::size_t> order(n);
            std::iota(order.begin(), order.end(), std::size_t(0));
            // Rows by ID, a repeated ID's rows in file order (as rows_by_id orders them).
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                row_message x, y;
                std::memcpy(&x, &got[a * width], sizeof x);
                std::memcpy(&y, &got[b * width], sizeof y);
                return x.id != y.id ? x.id < y.id : x.row < y.row;
            });
            w.ids.resize(n);
            w.rows.resize(n);
            w.origins.resize(n);
            w.no_direction.assign(n, 0);
            w.payload.resize(n * in.payload_width);
            centres.resize(3 * n);
            radii.resize(n);
            directions.resize(3 * n);
            bool any_without = false;
            for (std::size_t k = 0; k < n; ++k) {
                const double* item = &got[order[k] * width];
                row_message m;
                std::memcpy(&m, item, sizeof m);
                w.ids[k] = static_cast<long long>(m.id);
                w.rows[k] = static_cast<std::uint64_t>(m.row);
                w.origins[k] = row_origin{static_cast<long long>(m.line), static_cast<std::uint32_t>(m.file)};
                std::copy(m.centre, m.centre + 3, &centres[3 * k]);
                radii[k] = m.radius;
                std::copy(m.direction, m.direction + 3, &directions[3 * k]);
                w.no_direction[k] = m.without != 0;
                any_without = any_without || m.without != 0;
                if (in.payload_width) std::copy(item + row_head, item + width, &w.payload[k * in.payload_width]);
            }
            if (!any_without) std::vector<char>().swap(w.no_direction);
        }
        count = w.ids.size();
        first_position = before_this_rank(static_cast<long long>(count));
    }

        // Directions from records matched by ID: each record goes to the rank
        // that writes its ID; the first fault in ID order is one process's.
        // The slices are in ID order rank after rank, and arrive so.
    void join_records() {
        if (in.join) {
            constexpr std::size_t fields = record_fields;
            std::vector<int> dest;
            std::vector<std::size_t> which;
            const std::size_t mine = in.records ? in.records->size() / fields : 0;
            for (std::size_t k = 0; k < mine; ++k) {
                const long long id = static_cast<long long>((*in.records)[k * fields]);
                if (total == 0 || id < lowest_id || id >= lowest_id + span) continue;  // no row has it
                dest.push_back(writer_of_bucket[static_cast<std::size_t>(bucket_of(id))]);
                which.push_back(k);
            }
            const std::vector<double> records = send_each(fields, dest, [&](std::size_t j, double* at) {
                std::copy_n(&(*in.records)[which[j] * fields], fields, at);
            });
            std::vector<std::size_t>().swap(which);
            if (in.records_once && in.records) std::vector<double>().swap(*in.records);
            first_fault fault;
            std::size_t next = 0;
            const std::size_t held = records.size() / fields;
            for (std::size_t k = 0; k < count && !fault.found; ++k) {
                while (next < held && static_cast<long long>(records[next * fields]) < w.ids[k]) ++next;
                const double* r =
                    next < held && static_cast<long long>(records[next * fields]) == w.ids[k] ? &records[next * fields] : nullptr;
                point d{};
                bool without = false;
                try {
                    in.join(w.ids[k], r, w.origins[k], d, without);
                } catch (const input_error& e) {
                    fault.offer(first_position + static_cast<long long>(k), [&] { return std::string(e.what()); });
                }
                directions[3 * k] = d.x;
                directions[3 * k + 1] = d.y;
                directions[3 * k + 2] = d.z;
                if (without) {
                    if (w.no_direction.empty()) w.no_direction.assign(count, 0);
                    w.no_direction[k] = 1;
                }
            }
            fault.settle();
        }
    }

        // The checks of the whole, alike on every rank: after the directions,
        // as one process assembles a frame's rows before it measures them.
    void check_rows() {
        if (total > INT_MAX)
            throw argument_error(input::particles, std::to_string(total) + " particles; at most " + std::to_string(INT_MAX));
        check_particles(particle_view{}, options);

        // The rows' own faults, first row first: a radius that is no finite
        // number >= 0, an ID given twice (at its later row).
        {
            first_fault fault;
            for (std::size_t k = 0; k < count; ++k) {
                const long long row = static_cast<long long>(w.rows[k]);
                if (!(std::isfinite(radii[k]) && radii[k] >= 0))
                    fault.offer(row, [&] {
                        return describe(row_error(input::radii, 0, "radius " + shortest(radii[k]) + " is not a finite number >= 0"),
                                        &w.origins[k]);
                    });
                else if (!radius_fault(options.domain, radii[k]).empty())
                    fault.offer(row, [&] {
                        return describe(row_error(input::radii, 0, radius_fault(options.domain, radii[k])), &w.origins[k]);
                    });
                if (k > 0 && w.ids[k] == w.ids[k - 1]) {
                    // Rows of one ID come in file order: the first of them is the one repeated.
                    std::size_t first = k - 1;
                    while (first > 0 && w.ids[first - 1] == w.ids[k]) --first;
                    if (first == k - 1)
                        fault.offer(row, [&] {
                            const row_origin both[2] = {w.origins[k], w.origins[first]};
                            return describe(row_error(input::ids, 0, "ID " + std::to_string(w.ids[k]) + " is given twice", 1,
                                                      "first on"),
                                            both);
                        });
                }
            }
            fault.settle();
        }
    }

        // The layout of the frame and each row's centre as the container stores it.
    void lay_out() {
        l.options = options;
        l.options.progress_label = nullptr;
        const box domain = container_box(options);
        l.e = scale_exponent(domain);
        l.particles = total;
        for (std::size_t k = 0; k < count; ++k) l.max_radius = std::max(l.max_radius, std::ldexp(radii[k], l.e));
        MPI_Allreduce(MPI_IN_PLACE, &l.max_radius, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        l.packing = packing_layout(domain, l.e, static_cast<std::size_t>(total), l.max_radius);
        staged.assign(3 * count, 0.0);
        // A centre the container leaves out has none (place reports it).
        for (std::size_t k = 0; k < count; ++k)
            if (!l.packing.stage(&centres[3 * k], &staged[3 * k])) staged[3 * k] = std::nan("");
    }

        // The block grid over the container's box, the block of each row and
        // image, and the blocks' owners; again after the halo deepened.
    void place() {
        // The images of the rank's rows, in the container's order: by row, then shift.
        image_of.clear();
        image_shift.clear();
        image_at.clear();
        first_fault fault;
        for (std::size_t k = 0; k < count; ++k) {
            if (std::isnan(staged[3 * k])) continue;
            l.packing.for_each_image(&staged[3 * k], [&](const std::int32_t* n, const double* at) {
                for (int a = 0; a < 3; ++a)
                    if (n[a] < -shift_limit || n[a] >= shift_limit)
                        fault.offer(static_cast<long long>(w.rows[k]), [&] {
                            return describe(row_error(input::centres, 0,
                                                      "its periodic images in the tilted box's halo lie more than " +
                                                          std::to_string(shift_limit) +
                                                          " periods away, more than a distributed run can number"),
                                            &w.origins[k]);
                        });
                image_of.push_back(static_cast<std::uint32_t>(k));
                image_shift.push_back(packed_shift(n));
                image_at.insert(image_at.end(), at, at + 3);
            });
        }
        const long long images = sum_over_ranks(static_cast<long long>(image_of.size()));
        l.packing.check_count(static_cast<std::size_t>(total), static_cast<std::size_t>(total), static_cast<double>(images));
        first_image = total + before_this_rank(static_cast<long long>(image_of.size()));
        block_grid(l.packing.region(), static_cast<std::size_t>(total + images), l.grid[0], l.grid[1], l.grid[2]);
        const block_locator locate(l.packing.region(), l.grid);
        const std::size_t blocks = static_cast<std::size_t>(l.grid[0]) * l.grid[1] * l.grid[2];
        std::vector<unsigned> counts(blocks, 0);
        block_of.assign(count + image_of.size(), 0);
        {
            for (std::size_t k = 0; k < block_of.size(); ++k) {
                const long long b = locate.block(k < count ? &staged[3 * k] : &image_at[3 * (k - count)]);
                if (b < 0) {
                    // The first row, in file order, that the tessellation would leave out.
                    const std::size_t row = k < count ? k : image_of[k - count];
                    fault.offer(static_cast<long long>(w.rows[row]), [&] {
                        return describe(row_error(input::centres, 0, not_held_message()), &w.origins[row]);
                    });
                    continue;
                }
                block_of[k] = static_cast<int>(b);
                ++counts[static_cast<std::size_t>(b)];
            }
            fault.settle();
        }
        std::vector<double>().swap(image_at);
        MPI_Allreduce(MPI_IN_PLACE, counts.data(), static_cast<int>(blocks), MPI_UNSIGNED, MPI_SUM, MPI_COMM_WORLD);
        owner = bisect_blocks(counts, l.grid, s.size);
        std::vector<unsigned>().swap(counts);
    }

        // Particles, and images, to the owners of their blocks. The rows'
        // particles are kept while a deeper halo may lay them out again.
    void send_particles() {
        std::vector<int> dest(block_of.size());
        for (std::size_t k = 0; k < dest.size(); ++k) dest[k] = owner[static_cast<std::size_t>(block_of[k])];
        particles = send_each(dest, [&](std::size_t j) {
            const std::size_t k = j < count ? j : image_of[j - count];
            // The cells alone need no direction: the first field carries the ID
            // then, which the faces name their neighbours by.
            const double first = options.faces && !options.extents ? static_cast<double>(w.ids[k]) : directions[3 * k];
            const double position = static_cast<double>(first_position + static_cast<long long>(k));
            if (j < count)
                return record{{centres[3 * k], centres[3 * k + 1], centres[3 * k + 2]},
                              radii[k],
                              {first, directions[3 * k + 1], directions[3 * k + 2]},
                              static_cast<std::uint32_t>(position),
                              block_of[j]};
            return record{{centres[3 * k], centres[3 * k + 1], centres[3 * k + 2]},
                          radii[k],
                          {first, position, image_shift[j - count]},
                          static_cast<std::uint32_t>(first_image + static_cast<long long>(j - count)),
                          block_of[j]};
        });
        std::vector<int>().swap(block_of);
        if (l.packing.holds_images()) return;
        std::vector<double>().swap(centres);
        std::vector<double>().swap(radii);
        std::vector<double>().swap(directions);
        std::vector<double>().swap(staged);
    }

        // The cells (frame_part.cc); the halo comes from the blocks' owners. The
        // rank's part of the frame goes once its rows are measured, before the
        // rows travel. Where the container holds images, every cell is first
        // certified and the halo deepened, the frame laid out again, until it
        // holds the reach of every cell, as one process does.
    void measure_cells() {
        {
            frame_part* self = nullptr;
            const block_fetch from_owners = [&](const std::vector<int>& wanted) {
                // Asks each owner for its blocks, then answers the others' asks.
                std::vector<int> dest(wanted.size());
                for (std::size_t k = 0; k < wanted.size(); ++k) dest[k] = owner[static_cast<std::size_t>(wanted[k])];
                const std::vector<double> asked = send_each(1, dest, [&](std::size_t k, double* at) { *at = wanted[k]; });
                // Who asked for what: send_each() hands the asks in the askers' rank order.
                std::vector<int> asked_counts(static_cast<std::size_t>(s.size), 0), sent(static_cast<std::size_t>(s.size), 0);
                for (int q : dest) ++sent[static_cast<std::size_t>(q)];
                MPI_Alltoall(sent.data(), 1, MPI_INT, asked_counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
                std::vector<record> answers;
                std::vector<int> to;
                std::size_t at = 0;
                for (int q = 0; q < s.size; ++q) {
                    std::vector<int> theirs;
                    for (int k = 0; k < asked_counts[static_cast<std::size_t>(q)]; ++k)
                        theirs.push_back(static_cast<int>(asked[at++]));
                    std::sort(theirs.begin(), theirs.end());
                    for (const record& r : self->held_in(theirs)) {
                        answers.push_back(r);
                        to.push_back(q);
                    }
                }
                return send_each(to, [&](std::size_t k) { return answers[k]; });
            };
            // The halo must hold the reach of every cell (packing_layout):
            // where it does not, the frame is laid out again with a deeper
            // one and measured anew, as one process deepens it before it
            // measures.
            std::unique_ptr<frame_part> held;
            const auto lay_out_deeper = [&](double reach) {
                held.reset();
                l.packing.deepen(reach);
                place();
                send_particles();
            };
            for (;;) {
                held = std::make_unique<frame_part>(l, owner, from_owners);
                self = held.get();
                held->own(std::move(particles));
                held->take_first_blocks(halo_layers());
                step([&] { held->build(); });
                frame_part::close_pair pair;
                const bool close = first_close_pair(*held, pair);
                // One process finds the pair once its halo holds every cell.
                if (close && l.packing.holds_images()) {
                    const double reach = certify_cells(*held);
                    if (!l.packing.exact_for(reach)) {
                        lay_out_deeper(reach);
                        continue;
                    }
                }
                if (close) report_close_pair(pair);
                empty = 0;
                results = measure_certified(*held, empty);
                if (!l.packing.holds_images()) break;
                const double reach = frame_reach(*held);
                if (l.packing.exact_for(reach)) break;
                lay_out_deeper(reach);
            }
            std::vector<double>().swap(centres);
            std::vector<double>().swap(radii);
            std::vector<double>().swap(directions);
            std::vector<double>().swap(staged);
            if (options.faces) faces = held->face_messages();
            tiled_volume = held->tiled_volume();
        }
    }

        // The first pair of particles too close together, found by the
        // ranks (first_close_pair), reported as one process reports it:
        // thrown on every rank.
    void report_close_pair(const frame_part::close_pair& pair) {
        // Both particles' IDs, rows and origins, from the ranks that write them.
        long long known[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        for (int j = 0; j < 2; ++j) {
            const long long p = static_cast<long long>(pair.values[j]);
            if (p < first_position || p >= first_position + static_cast<long long>(count)) continue;
            const std::size_t k = static_cast<std::size_t>(p - first_position);
            known[4 * j] = w.ids[k];
            known[4 * j + 1] = static_cast<long long>(w.rows[k]);
            known[4 * j + 2] = w.origins[k].line;
            known[4 * j + 3] = w.origins[k].file;
        }
        MPI_Allreduce(MPI_IN_PLACE, known, 8, MPI_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
        // As one process names them: the later row at fault, both by ID.
        const too_close e(0, 1, pair.values[2], pair.values[3]);
        const std::size_t later = known[1] > known[5] ? 0 : 1;
        const row_origin both[2] = {{known[2], static_cast<std::uint32_t>(known[3])},
                                    {known[6], static_cast<std::uint32_t>(known[7])}};
        settle_first(s.rank == root, 0,
                     s.rank == root ? describe(row_error(input::centres, later,
                                                         e.describe([&](std::size_t j) { return known[4 * j]; }),
                                                         1 - later, "the other on"),
                                               both)
                                    : std::string());
    }

        // The results to the ranks that write them.
    spread_rows gather_results() {
        spread_rows out;
        out.first = static_cast<std::size_t>(first_position);
        out.total = static_cast<std::size_t>(total);
        {
            const int slices = options.slices;
            const std::size_t profile = slices > 0 ? static_cast<std::size_t>(slices) + 1 : 0;
            const std::size_t shape_width = options.shape.width(), stride = result_head + profile + shape_width;
            std::vector<long long> firsts(static_cast<std::size_t>(s.size));
            MPI_Allgather(&first_position, 1, MPI_LONG_LONG, firsts.data(), 1, MPI_LONG_LONG, MPI_COMM_WORLD);
            const std::size_t measured = results.size() / stride;
            std::vector<int> dest(measured);
            for (std::size_t k = 0; k < measured; ++k) {
                const long long p = static_cast<long long>(results[k * stride]);
                dest[k] = static_cast<int>(std::upper_bound(firsts.begin(), firsts.end(), p) - firsts.begin()) - 1;
            }
            const std::vector<double> got = send_each(stride, dest, [&](std::size_t k, double* at) {
                std::copy(&results[k * stride], &results[k * stride] + stride, at);
            });
            std::vector<double>().swap(results);
            out.m = zeroed_measurements(count, slices, options.boundary, shape_width);
            int on_bounds = 0;
            for (std::size_t j = 0; j < got.size() / stride; ++j) {
                const double* row = &got[j * stride];
                result_message r;
                std::memcpy(&r, row, sizeof r);
                const std::size_t k = static_cast<std::size_t>(static_cast<long long>(r.position) - first_position);
                out.m.lower[k] = r.lower;
                out.m.upper[k] = r.upper;
                out.m.volume[k] = r.volume;
                if (options.boundary) {
                    out.m.boundary[k] = r.boundary != 0;
                    on_bounds += r.boundary != 0;
                }
                if (profile) std::copy(row + result_head, row + result_head + profile, &out.m.profile[k * profile]);
                if (shape_width) std::copy(row + result_head + profile, row + stride, &out.m.shape[k * shape_width]);
            }
            int sums[2] = {empty, on_bounds};
            MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
            out.m.held = static_cast<int>(total);
            out.m.empty = sums[0];
            out.m.on_bounds = sums[1];
        }
        return out;
    }

        // With the faces: each to the rank that writes its cell's row, into
        // out.m.faces (a face's neighbour is the other particle's ID), then
        // checked from both sides by the rank that writes the lower position
        // of each pair; the first fault by that position is every rank's.
    void gather_faces(spread_rows& out) {
        std::vector<long long> firsts(static_cast<std::size_t>(s.size));
        MPI_Allgather(&first_position, 1, MPI_LONG_LONG, firsts.data(), 1, MPI_LONG_LONG, MPI_COMM_WORLD);
        const auto writer_of = [&](double position) {
            return static_cast<int>(std::upper_bound(firsts.begin(), firsts.end(), static_cast<long long>(position)) -
                                    firsts.begin()) - 1;
        };
        const std::size_t sent = faces.size() / face_fields;
        std::vector<int> dest(sent);
        for (std::size_t k = 0; k < sent; ++k) dest[k] = writer_of(faces[k * face_fields]);
        std::vector<double> got = send_each(face_fields, dest, [&](std::size_t k, double* at) {
            std::copy(&faces[k * face_fields], &faces[(k + 1) * face_fields], at);
        });
        std::vector<double>().swap(faces);
        const std::size_t n = got.size() / face_fields;
        std::vector<face_message> mine(n);
        if (n) std::memcpy(mine.data(), got.data(), n * sizeof(face_message));
        std::vector<double>().swap(got);
        std::sort(mine.begin(), mine.end(), [](const face_message& a, const face_message& b) {
            return a.position != b.position ? a.position < b.position : a.order < b.order;
        });
        out.m.face_start.assign(count + 1, 0);
        out.m.faces.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            const face_message& m = mine[k];
            cell_face& f = out.m.faces[k];
            f.neighbour = static_cast<int>(m.neighbour_id);
            f.area = m.area;
            f.distance = m.distance;
            std::copy(m.normal, m.normal + 3, f.normal);
            f.gap = m.gap;
            for (int a = 0; a < 3; ++a) f.image[a] = static_cast<int>(m.image[a]);
            f.edges = static_cast<int>(m.edges);
            f.cell_area = m.cell_area;
            ++out.m.face_start[static_cast<std::size_t>(static_cast<long long>(m.position) - first_position) + 1];
        }
        for (std::size_t p = 0; p < count; ++p) out.m.face_start[p + 1] += out.m.face_start[p];
        if (options.extents) name_neighbours(out, mine, writer_of);
        if (options.thresholds.on()) threshold_faces(out, mine, writer_of);
        // Both sides of every pair to the rank that writes its lower position.
        dest.assign(n, 0);
        for (std::size_t k = 0; k < n; ++k) dest[k] = writer_of(std::min(mine[k].position, mine[k].neighbour_position));
        got = send_each(side_fields, dest, [&](std::size_t k, double* at) {
            const face_message& m = mine[k];
            const bool lower = m.position <= m.neighbour_position;
            const side_message side{lower ? m.position : m.neighbour_position,
                                    lower ? m.neighbour_position : m.position,
                                    lower ? 0.0 : 1.0,
                                    m.area,
                                    lower ? m.id : m.neighbour_id,
                                    lower ? m.neighbour_id : m.id};
            std::memcpy(at, &side, sizeof side);
        });
        std::vector<face_message>().swap(mine);
        std::vector<face_side> sides(got.size() / side_fields);
        for (std::size_t k = 0; k < sides.size(); ++k) {
            side_message m;
            std::memcpy(&m, &got[k * side_fields], sizeof m);
            sides[k] = {static_cast<long long>(m.low), static_cast<long long>(m.high), static_cast<int>(m.side), m.area,
                        static_cast<long long>(m.low_id), static_cast<long long>(m.high_id)};
        }
        std::vector<double>().swap(got);
        const box& d = options.domain;
        double longest = 0;
        for (int a = 0; a < 3; ++a) longest = std::max(longest, d.hi[a] - d.lo[a]);
        long long at = 0;
        const std::string fault = face_fault(sides, face_area_tolerance * longest * longest, at);
        settle_first(!fault.empty(), at, fault.empty() ? fault : describe(check_failure(fault), nullptr));
    }

        // The solid's self-check on the rows each rank writes: the first fault by position is every rank's.
    void check_solids(const spread_rows& out) {
        const solid_column solid(&options.shape);
        if (!solid) return;
        const std::size_t width = out.m.shape_width;
        std::string text;
        long long at = 0;
        for (std::size_t k = 0; k < count && text.empty(); ++k) {
            text = solid_fault(solid.of(&out.m.shape[k * width], out.m.volume[k]), out.m.volume[k], w.ids[k]);
            at = first_position + static_cast<long long>(k);
        }
        settle_first(!text.empty(), at, text.empty() ? text : describe(check_failure(text), nullptr));
    }

        // With directions the records carry no IDs: each face's neighbour is
        // named by the rank that writes the neighbour's row.
    void name_neighbours(spread_rows& out, std::vector<face_message>& mine,
                         const std::function<int(double)>& writer_of) {
        std::vector<int> dest(mine.size());
        for (std::size_t k = 0; k < mine.size(); ++k) dest[k] = writer_of(mine[k].neighbour_position);
        std::vector<double> got = send_each(answer_fields, dest, [&](std::size_t k, double* at) {
            const face_answer asked{mine[k].position, mine[k].order, mine[k].neighbour_position};
            std::memcpy(at, &asked, sizeof asked);
        });
        const std::size_t asks = got.size() / answer_fields;
        std::vector<face_answer> answers(asks);
        if (asks) std::memcpy(answers.data(), got.data(), asks * sizeof(face_answer));
        dest.assign(asks, 0);
        for (std::size_t k = 0; k < asks; ++k) {
            dest[k] = writer_of(answers[k].position);
            answers[k].value = static_cast<double>(w.ids[static_cast<std::size_t>(static_cast<long long>(answers[k].value) - first_position)]);
        }
        got = send_each(answer_fields, dest, [&](std::size_t k, double* at) { std::memcpy(at, &answers[k], sizeof(face_answer)); });
        for (std::size_t k = 0; k < got.size() / answer_fields; ++k) {
            face_answer a;
            std::memcpy(&a, &got[k * answer_fields], sizeof a);
            const std::size_t at = out.m.face_start[static_cast<std::size_t>(static_cast<long long>(a.position) - first_position)] +
                                   static_cast<std::size_t>(a.order);
            out.m.faces[at].neighbour = static_cast<int>(a.value);
        }
        // The faces as they travel on, to the faces' check, by the same names.
        for (std::size_t k = 0; k < mine.size(); ++k) {
            mine[k].neighbour_id = out.m.faces[k].neighbour;
            mine[k].id = static_cast<double>(w.ids[static_cast<std::size_t>(static_cast<long long>(mine[k].position) - first_position)]);
        }
    }

        // The small-face thresholds: both sides of every face between two
        // particles to the writer of the lower position, which decides once
        // for both (face_dropped) and answers the writers of the two cells;
        // each takes the faces left out away from its counts and its rows.
    void threshold_faces(spread_rows& out, const std::vector<face_message>& mine,
                         const std::function<int(double)>& writer_of) {
        std::vector<int> dest(mine.size());
        for (std::size_t k = 0; k < mine.size(); ++k) dest[k] = writer_of(std::min(mine[k].position, mine[k].neighbour_position));
        std::vector<double> got = send_each(threshold_fields, dest, [&](std::size_t k, double* at) {
            const face_message& m = mine[k];
            const threshold_message t{m.position, m.order, m.neighbour_position, m.area, m.cell_area,
                                      {m.image[0], m.image[1], m.image[2]}};
            std::memcpy(at, &t, sizeof t);
        });
        std::vector<threshold_message> sides(got.size() / threshold_fields);
        if (!sides.empty()) std::memcpy(sides.data(), got.data(), sides.size() * sizeof(threshold_message));
        std::vector<double>().swap(got);
        // Each cell's faces together, to find a face's other side among its neighbour's.
        std::sort(sides.begin(), sides.end(), [](const threshold_message& a, const threshold_message& b) {
            return a.position != b.position ? a.position < b.position : a.order < b.order;
        });
        const auto face_of = [](const threshold_message& t) {
            cell_face f;
            f.neighbour = 0;
            f.area = t.area;
            f.cell_area = t.cell_area;
            for (int a = 0; a < 3; ++a) f.image[a] = static_cast<int>(t.image[a]);
            return f;
        };
        std::vector<face_answer> answers;
        dest.clear();
        for (const threshold_message& t : sides) {
            const auto first = std::lower_bound(sides.begin(), sides.end(), t.neighbour_position,
                                                [](const threshold_message& a, double p) { return a.position < p; });
            const cell_face f = face_of(t);
            std::optional<cell_face> opposite;
            for (auto g = first; g != sides.end() && g->position == t.neighbour_position && !opposite; ++g)
                if (g->neighbour_position == t.position && g->image[0] == -t.image[0] && g->image[1] == -t.image[1] &&
                    g->image[2] == -t.image[2])
                    opposite = face_of(*g);
            if (!face_dropped(f, opposite ? &*opposite : nullptr, options.thresholds)) continue;
            answers.push_back({t.position, t.order, 1});
            dest.push_back(writer_of(t.position));
        }
        got = send_each(answer_fields, dest, [&](std::size_t k, double* at) { std::memcpy(at, &answers[k], sizeof(face_answer)); });
        std::vector<char> dropped(out.m.faces.size(), 0);
        for (std::size_t k = 0; k < got.size() / answer_fields; ++k) {
            face_answer a;
            std::memcpy(&a, &got[k * answer_fields], sizeof a);
            const std::size_t p = static_cast<std::size_t>(static_cast<long long>(a.position) - first_position);
            const std::size_t at = out.m.face_start[p] + static_cast<std::size_t>(a.order);
            dropped[at] = 1;
            if (!out.m.shape.empty()) uncount_face(out.m.faces[at], options.shape, &out.m.shape[p * out.m.shape_width]);
        }
        remove_faces(out.m.faces, out.m.face_start, dropped);
    }

        // The volume check, summed in ID order in the tessellation's frame as
        // one process sums it, on rank 0: the verdict does not depend on the ranks.
    void check_volumes(const spread_rows& out) {
        {
            constexpr int volumes_tag = 8;
            std::string text;
            if (s.rank == root) {
                double sum = 0;
                for (double v : out.m.volume) sum += std::ldexp(v, 3 * l.e);
                for (int q = 1; q < s.size; ++q) {
                    MPI_Status status;
                    MPI_Probe(q, volumes_tag, MPI_COMM_WORLD, &status);
                    int n = 0;
                    MPI_Get_count(&status, MPI_DOUBLE, &n);
                    std::vector<double> theirs(static_cast<std::size_t>(n));
                    MPI_Recv(theirs.data(), n, MPI_DOUBLE, q, volumes_tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                    for (double v : theirs) sum += std::ldexp(v, 3 * l.e);
                }
                try {
                    check_volume_sum(tiled_volume, static_cast<std::size_t>(total), sum, l.e);
                } catch (const std::exception& e) {
                    text = describe(e, nullptr);
                }
            } else {
                MPI_Send(out.m.volume.data(), static_cast<int>(count), MPI_DOUBLE, root, volumes_tag, MPI_COMM_WORLD);
            }
            settle_first(!text.empty(), 0, text);
        }
    }
};

}  // namespace


spread_rows measure_spread(const spread_input& in, const measure_options& options, const fault_text& describe) {
    statistics() = frame_statistics{};
    // Thresholds on the counts need the network, which is let go at the end unless asked for.
    measure_options measured = options;
    measured.faces = options.faces || thresholds_need_faces(options.thresholds, &options.shape);
    spread_frame f(in, measured, describe);
    f.mine = in.particles.size;
    f.total = sum_over_ranks(static_cast<long long>(f.mine));
    f.first_row = before_this_rank(static_cast<long long>(f.mine));
    f.assign_writers();
    f.route_rows();
    f.join_records();
    f.check_rows();
    f.lay_out();
    f.place();
    f.send_particles();
    f.measure_cells();
    spread_rows out = f.gather_results();
    f.check_volumes(out);
    f.check_solids(out);
    if (measured.faces) f.gather_faces(out);
    if (!options.faces) {
        std::vector<cell_face>().swap(out.m.faces);
        std::vector<std::size_t>().swap(out.m.face_start);
    }
    out.ids = std::move(f.w.ids);
    out.no_direction = std::move(f.w.no_direction);
    out.payload = std::move(f.w.payload);
    report_statistics();
    return out;
}

}  // namespace feret::distributed
