// The distributed output under mpirun at 1 to 4 ranks: the ranks' texts,
// uneven and cut into pieces of every size, land in rank order, byte for
// byte as one process writes them, into a staged file, a compressed file, a
// FIFO and standard output; a fault on one rank reaches every rank as the
// same message and leaves no file behind. Every check runs on rank 0, on
// what the ranks gathered there; the other ranks print nothing.

#include "apps/feret/spread_output.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mpi.h>

#include "distributed/distributed.hh"
#include "support.hh"

using namespace feret;
using feret::distributed::spread_output;

namespace {

constexpr std::size_t mib = std::size_t(1) << 20;

int me() { return distributed::rank(); }
int ranks() { return distributed::ranks(); }

void barrier() {
    if (distributed::active()) MPI_Barrier(MPI_COMM_WORLD);
}

// Rank `from`'s text, on every rank.
std::string broadcast(std::string text, int from = 0) {
    if (!distributed::active()) return text;
    int length = static_cast<int>(text.size());
    MPI_Bcast(&length, 1, MPI_INT, from, MPI_COMM_WORLD);
    text.resize(static_cast<std::size_t>(length));
    MPI_Bcast(text.data(), length, MPI_CHAR, from, MPI_COMM_WORLD);
    return text;
}

// Every rank's `mine`, on rank 0 (empty elsewhere).
std::vector<std::string> gather(const std::string& mine) {
    if (!distributed::active()) return {mine};
    std::vector<std::string> all;
    for (int from = 0; from < ranks(); ++from) {
        std::string text = broadcast(from == me() ? mine : std::string(), from);
        if (me() == 0) all.push_back(text);
    }
    return all;
}

// A scratch directory of rank 0's that every rank names.
struct shared_dir {
    std::unique_ptr<test_support::scratch_dir> owned;
    std::string path;
    shared_dir() {
        if (me() == 0) owned = std::make_unique<test_support::scratch_dir>();
        path = broadcast(owned ? owned->path() : std::string());
    }
    ~shared_dir() { barrier(); }  // no rank still uses it when rank 0 removes it
};

// The runs of a frame: 0 is a header from rank 0 alone; in 1 and 2 the ranks
// add uneven texts, some nothing, some one byte at a time, some a piece
// larger than the output's 4 MiB chunk.
const std::vector<std::vector<int>> frames = {{0, 1, 2}, {0, 2}};

std::vector<std::size_t> pieces(int run, int rank) {
    if (run == 0) return rank == 0 ? std::vector<std::size_t>{47} : std::vector<std::size_t>{};
    if (run == 1) {
        switch (rank % 4) {
            case 0: {
                std::vector<std::size_t> p(300, 1);
                p.push_back(4 * mib + 5);
                return p;
            }
            case 1: return {};
            case 2: return {4 * mib + 3};
            default: return {10, 1, 70000, 1};
        }
    }
    switch (rank % 4) {
        case 0: return std::vector<std::size_t>(650000, 7);  // small pieces past a chunk
        case 1: return {1, 1, 1};
        case 2: return {2, 5000};
        default: return {};
    }
}

// Rank `rank`'s text of a run: letters and line breaks of its own sequence.
std::string text_of(int frame, int run, int rank) {
    std::size_t size = 0;
    for (std::size_t p : pieces(run, rank)) size += p;
    std::string text(size, ' ');
    std::uint64_t x = 1000003u * static_cast<std::uint64_t>(frame * 100 + run * 10 + rank) + 12345;
    for (char& c : text) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        const unsigned v = static_cast<unsigned>(x >> 59);
        c = v < 26 ? static_cast<char>('a' + v) : '\n';
    }
    return text;
}

// Writes every frame's runs from this rank, as the command will.
void write_frames(spread_output& out) {
    for (std::size_t f = 0; f < frames.size(); ++f) {
        for (int run : frames[f]) {
            const std::string text = text_of(static_cast<int>(f), run, me());
            out.begin_ordered(text.size());
            std::size_t at = 0;
            for (std::size_t p : pieces(run, me())) {
                out.write_mine(std::string_view(text).substr(at, p));
                at += p;
            }
            out.end_ordered();
        }
        out.end_frame();
    }
    out.commit();
}

// What one process writes: every rank's text of each run, in rank order.
std::string expected_text() {
    std::string all;
    for (std::size_t f = 0; f < frames.size(); ++f)
        for (int run : frames[f])
            for (int r = 0; r < ranks(); ++r) all += text_of(static_cast<int>(f), run, r);
    return all;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    return text;
}

// Where two texts part, for the failure message.
std::string first_difference(const std::string& got, const std::string& expected) {
    const std::size_t at =
        std::mismatch(got.begin(), got.begin() + std::min(got.size(), expected.size()), expected.begin()).first -
        got.begin();
    return "first difference at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " written, " +
           std::to_string(expected.size()) + " expected";
}

// The output's targets: a staged file the ranks write side by side, and
// the streams rank 0 alone writes.
enum class target { staged_file, compressed_file, fifo, standard_output };

struct order_case {
    const char* name;
    target where;
};

const order_case order_cases[] = {
    {"staged_file", target::staged_file},
    {"compressed_file", target::compressed_file},
    {"fifo", target::fifo},
    {"standard_output", target::standard_output},
};

class spread_output_order : public ::testing::TestWithParam<order_case> {};

TEST_P(spread_output_order, every_ranks_text_lands_in_rank_order_as_one_process_writes_it) {
    const target where = GetParam().where;
    shared_dir dir;
    const std::string name = where == target::compressed_file ? "table.txt.gz" : "table.txt";
    const std::string path = dir.path + "/" + name;
    std::string seen;
    std::thread reader;
    int saved_output = -1;
    if (me() == 0 && where == target::fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        reader = std::thread([&] {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) return;
            seen = read_all(fd);
            ::close(fd);
        });
    }
    if (me() == 0 && where == target::standard_output) {
        // Rank 0's standard output goes to the file while the ranks write.
        std::fflush(stdout);
        saved_output = ::dup(1);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ::dup2(fd, 1);
        ::close(fd);
    }
    {
        spread_output out(where == target::standard_output ? std::string() : path, {}, where == target::compressed_file);
        write_frames(out);
    }
    barrier();
    if (me() != 0) return;
    if (reader.joinable()) reader.join();
    if (saved_output >= 0) {
        std::fflush(stdout);
        ::dup2(saved_output, 1);
        ::close(saved_output);
    }
    const std::string expected = expected_text();
    if (where == target::fifo) {
        EXPECT_TRUE(seen == expected) << first_difference(seen, expected);
        return;
    }
    const std::string written = test_support::read_file(path);
    if (where == target::compressed_file) {
        const std::string unpacked = test_support::gunzip(written);
        EXPECT_TRUE(unpacked == expected) << first_difference(unpacked, expected);
    } else {
        EXPECT_TRUE(written == expected) << first_difference(written, expected);
    }
    EXPECT_EQ(dir.owned->list(""), std::vector<std::string>{name});  // no temporary left
}

INSTANTIATE_TEST_SUITE_P(targets, spread_output_order, ::testing::ValuesIn(order_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A fault on one rank: every rank throws the same message, at the same
// member, and the directory is left as it was.
struct fault_case {
    const char* name;
    const char* file;  // in the scratch directory; "/dev/full" as it is, "" standard output
    bool compress;
    enum { missing_directory, file_size_limit, full_device, short_text } fault;
    bool on_rank_0;  // else on the last rank
};

const fault_case fault_cases[] = {
    {"missing_directory", "missing/table.txt", false, fault_case::missing_directory, true},
    {"size_limit_on_last_rank", "table.txt", false, fault_case::file_size_limit, false},
    {"size_limit_on_compressing_rank", "table.txt.gz", true, fault_case::file_size_limit, true},
    {"full_device", "/dev/full", false, fault_case::full_device, true},
    {"full_standard_output", "", false, fault_case::full_device, true},
    {"short_text_on_last_rank", "table.txt", false, fault_case::short_text, false},
    {"short_text_into_stream", "table.txt.gz", true, fault_case::short_text, false},
};

class spread_output_fault : public ::testing::TestWithParam<fault_case> {};

TEST_P(spread_output_fault, reaches_every_rank_alike_and_leaves_nothing) {
    const fault_case& c = GetParam();
    shared_dir dir;
    const std::string file = c.file;
    const std::string path = file.empty() || file[0] == '/' ? file : dir.path + "/" + file;
    const bool faulty = me() == (c.on_rank_0 ? 0 : ranks() - 1);
    int saved_output = -1;
    if (file.empty() && me() == 0) {
        std::fflush(stdout);
        saved_output = ::dup(1);
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, 1);
        ::close(full);
    }
    std::string message = "(no fault)";
    int step = 0;  // the member that threw: 1 constructor, 2 in a run, 3 end_frame, 4 commit
    try {
        step = 1;
        spread_output out(path, {}, c.compress);
        std::unique_ptr<test_support::file_size_limit> limit;
        if (c.fault == fault_case::file_size_limit && faulty) limit = std::make_unique<test_support::file_size_limit>(mib);
        for (int frame = 0; frame < 2; ++frame) {
            step = 2;
            // 3 MiB of text on each rank; past the limit on the faulty rank however many ranks write before it.
            const std::string text = text_of(frame, 1, me()) + text_of(frame, 2, me());
            const std::string mine = text.substr(0, 3 * mib);
            const bool short_by_one = c.fault == fault_case::short_text && faulty;
            out.begin_ordered(mine.size() + (short_by_one ? 1 : 0));
            out.write_mine(std::string_view(mine).substr(0, 1));
            out.write_mine(std::string_view(mine).substr(1));
            out.end_ordered();
            step = 3;
            out.end_frame();
        }
        step = 4;
        out.commit();
    } catch (const std::exception& e) {
        message = e.what();
    }
    if (saved_output >= 0) {
        std::clearerr(stdout);
        ::dup2(saved_output, 1);
        ::close(saved_output);
    }
    const std::vector<std::string> messages = gather(message), steps = gather(std::to_string(step));
    barrier();
    if (me() != 0) return;
    for (int r = 1; r < ranks(); ++r) {
        EXPECT_EQ(messages[r], messages[0]) << "rank " << r;
        EXPECT_EQ(steps[r], steps[0]) << "rank " << r;
    }
    const int culprit = c.on_rank_0 ? 0 : ranks() - 1;
    switch (c.fault) {
        case fault_case::missing_directory:
            EXPECT_EQ(messages[0], "cannot write " + path + ": " + std::strerror(ENOENT));
            EXPECT_EQ(steps[0], "1");
            break;
        case fault_case::file_size_limit:
            EXPECT_EQ(messages[0], "cannot write " + path + ": " + std::strerror(EFBIG));
            break;
        case fault_case::full_device:
            EXPECT_EQ(messages[0], "cannot write " + (file.empty() ? "standard output" : path) + ": " +
                                       std::strerror(ENOSPC));
            break;
        case fault_case::short_text:
            EXPECT_EQ(messages[0].rfind("rank " + std::to_string(culprit) + " wrote ", 0), 0u) << messages[0];
            EXPECT_EQ(steps[0], "2");
            break;
    }
    EXPECT_TRUE(dir.owned->list("").empty()) << dir.owned->list("").front();
}

INSTANTIATE_TEST_SUITE_P(cases, spread_output_fault, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const bool many = distributed::active();  // starts MPI under mpirun with two ranks or more
    if (me() != 0) {
        auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
        delete listeners.Release(listeners.default_result_printer());
    }
    int status = RUN_ALL_TESTS();
    if (many) {
        int worst = 0;
        MPI_Allreduce(&status, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        status = worst;
        MPI_Finalize();
    }
    return status;
}
