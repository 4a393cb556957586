#ifndef FERET_DISTRIBUTED_MESSAGES_HH
#define FERET_DISTRIBUTED_MESSAGES_HH

// What travels between the ranks of a distributed run (private to
// src/distributed): particles as records, rows, results and faces as
// messages of doubles (MPI moves items of doubles), and the one exchange
// they all go by.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace feret::distributed {

// A particle as it travels: centre, radius and direction as the frame has
// them, its position in ascending ID order and its block. A periodic image
// of a particle that the container holds (packing_layout) travels as its
// particle's record but for its position (after every row's, in the order
// the container puts the images), its block, and direction[1] and [2]: its
// particle's position and its shift (packed_shift); direction[0] is its
// particle's, for the faces that name it.
struct record {
    double centre[3];
    double radius;
    double direction[3];
    std::uint32_t position;
    std::int32_t block;
};
static_assert(sizeof(record) == 64, "records travel as 64 bytes");

// An image's shift (three numbers of edge vectors, each in
// [-shift_limit, shift_limit)) as one double, exactly.
constexpr std::int32_t shift_limit = 1 << 16;
inline double packed_shift(const std::int32_t* n) {
    constexpr double base = 2.0 * shift_limit;
    return ((n[2] + shift_limit) * base + (n[1] + shift_limit)) * base + (n[0] + shift_limit);
}
inline void unpacked_shift(double packed, std::int32_t* n) {
    auto value = static_cast<std::int64_t>(packed);
    for (int a = 0; a < 3; ++a) {
        n[a] = static_cast<std::int32_t>(value % (2 * shift_limit)) - shift_limit;
        value /= 2 * shift_limit;
    }
}

// A row on its way to the rank that writes it (as doubles: MPI moves items
// of doubles), the caller's payload after it.
struct row_message {
    double id;
    double row;  // the frame's row, in file order
    double line;
    double file;
    double centre[3];
    double radius;
    double direction[3];
    double without;  // 1: measured without a direction
};
constexpr std::size_t row_head = sizeof(row_message) / sizeof(double);
static_assert(sizeof(row_message) == 12 * sizeof(double), "a row travels as 12 doubles, then its payload");

// A cell measured, on its way back to the rank that writes its row (as
// doubles), its profile after it.
struct result_message {
    double position;  // of its row, in ascending ID order
    double lower;
    double upper;
    double volume;
    double boundary;  // 1: a face on the bounds
};
constexpr std::size_t result_head = sizeof(result_message) / sizeof(double);
static_assert(sizeof(result_message) == 5 * sizeof(double),
              "a result travels as 5 doubles, then its profile and its shape values");


// A face of a cell on its way to the rank that writes the cell's row.
struct face_message {
    double position;           // of the cell's particle, in ascending ID order
    double order;              // of the face among the cell's faces with particles
    double neighbour_position;
    double neighbour_id;
    double area;
    double distance;
    double normal[3];
    double id;                 // of the cell's particle
    double gap;
    double image[3];
    double edges;              // for the small-face thresholds
    double cell_area;
};
constexpr std::size_t face_fields = sizeof(face_message) / sizeof(double);
static_assert(sizeof(face_message) == 16 * sizeof(double), "a face travels as 16 doubles");

// A face on its way to the rank that decides the small-face thresholds for
// its pair of particles (the writer of the lower position), and the answer
// back to the writer of its cell.
struct threshold_message {
    double position, order, neighbour_position, area, cell_area;
    double image[3];
};
constexpr std::size_t threshold_fields = sizeof(threshold_message) / sizeof(double);
struct face_answer {
    double position, order, value;  // value: 1 to leave the face out; or the neighbour's ID
};
constexpr std::size_t answer_fields = sizeof(face_answer) / sizeof(double);

// A face as the faces' check takes it, on its way to the rank that writes
// the lower of the two positions.
struct side_message {
    double low, high;
    double side;
    double area;
    double low_id, high_id;
};
constexpr std::size_t side_fields = sizeof(side_message) / sizeof(double);
static_assert(sizeof(side_message) == 6 * sizeof(double), "a face's side travels as 6 doubles");

// Sends items of `width` doubles each, item k to rank dest[k], written by
// fill(k, at) straight into the buffer sent; returns what this rank
// received, items in rank order of their senders, each sender's in its
// order. `packed`, when given, runs once every item is in the buffer and
// before the buffer received is made (to give back what the items were
// made from). Collective.
std::vector<double> send_each(std::size_t width, const std::vector<int>& dest,
                              const std::function<void(std::size_t, double*)>& fill,
                              const std::function<void()>& packed = nullptr);

// The same for particle records, record k made by make(k).
std::vector<record> send_each(const std::vector<int>& dest, const std::function<record(std::size_t)>& make);

}  // namespace feret::distributed

#endif
