// The tools against their plain versions, through the built programs: every
// result file and the census line must be byte for byte the same.

#include <filesystem>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;

namespace {

// What one clip and profile pair leaves behind: the exit status and captured output of both
// programs, and the bytes of the three result files, held as strings so they can be compared once
// the run is over.
struct outcome {
    run_result clip, profile;
    std::string feret_small, feret, volume_function;
};

// Gives each pair a directory of its own, so the fast and plain results never mix. The data
// directory is made before the first program starts, and the files are read after both have run.
outcome run_pair(const std::string& clip, const std::string& profile, const std::string& particles,
                 const std::string& orientations) {
    scratch_dir dir;
    std::filesystem::create_directory(dir.path() + "/data");
    outcome o;
    o.clip = run(clip, {particles, orientations}, dir.path());
    o.profile = run(profile, {particles, orientations}, dir.path());
    o.feret_small = dir.read("data/feret_small");
    o.feret = dir.read("data/feret");
    o.volume_function = dir.read("data/volume_function");
    return o;
}

}  // namespace

TEST(identity_test, fast_and_plain_write_the_same_bytes) {
    struct packing {
        const char* name;
        std::vector<std::string> args;
        bool orientations_along_diagonals;
    };
    const packing packings[] = {
        {"polydisperse, some in the margin", {"--count", "3000", "--seed", "5", "--margin", "0.1"}, false},
        {"dense polydisperse", {"--count", "2000", "--seed", "6", "--fraction", "0.5"}, false},
        {"20^3 simple cubic lattice, axis directions", {"--lattice", "20"}, false},
        {"20^3 simple cubic lattice, face diagonals", {"--lattice", "20"}, true},
    };
    for (const packing& p : packings) {
        SCOPED_TRACE(p.name);
        scratch_dir dir;
        std::vector<std::string> args = p.args;
        args.push_back(dir.path() + "/p.txt");
        args.push_back(dir.path() + "/o.txt");
        ASSERT_EQ(run(FERET_MAKE_PACKING, args, dir.path()).status, 0);
        if (p.orientations_along_diagonals) {
            // Planes then pass through cell vertices half way up.
            std::string text;
            // One line per sphere of the 20^3 = 8000 lattice, numbered from 1: "1 1 1 0", then "2
            // 0 -2 2". The directions are not unit vectors; their lengths are sqrt(2) and sqrt(8).
            for (std::size_t k = 1; k <= 8000; ++k) text += std::to_string(k) + (k % 2 ? " 1 1 0\n" : " 0 -2 2\n");
            dir.write("o.txt", text);
        }
        const outcome fast = run_pair(FERET_CLIP, FERET_PROFILE, dir.path() + "/p.txt", dir.path() + "/o.txt");
        const outcome plain =
            run_pair(FERET_PLAIN_CLIP, FERET_PLAIN_PROFILE, dir.path() + "/p.txt", dir.path() + "/o.txt");
        ASSERT_EQ(fast.clip.status, 0) << fast.clip.err;
        ASSERT_EQ(fast.profile.status, 0) << fast.profile.err;
        EXPECT_EQ(fast.clip.out, plain.clip.out);
        EXPECT_EQ(fast.profile.out, "");
        EXPECT_EQ(fast.clip.err + fast.profile.err, "");
        // Two empty results would compare equal, so the fast run must have written something.
        EXPECT_FALSE(fast.volume_function.empty());
        // Compared with == inside EXPECT_TRUE, so a failure prints a short message rather than two
        // whole files.
        EXPECT_TRUE(fast.feret_small == plain.feret_small) << "feret_small differs";
        EXPECT_TRUE(fast.feret == plain.feret) << "feret differs";
        EXPECT_TRUE(fast.volume_function == plain.volume_function) << "volume_function differs";
    }
}
