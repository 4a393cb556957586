// The tools against the plain strategy, through the built programs and the
// same library calls with the straightforward passes: every result file and
// the census line must be byte for byte the same.

#include <filesystem>

#include <gtest/gtest.h>

#include "apps/tools/plain.hh"
#include "support.hh"

using namespace test_support;

namespace {

struct outcome {
    run_result clip, profile;
    std::string feret_small, feret, volume_function;
};

int plain_clip(int argc, char** argv) { return feret::clip_tool(argc, argv, &feret::reference_passes); }
int plain_profile(int argc, char** argv) { return feret::profile_tool(argc, argv, &feret::reference_passes); }

// Runs both tools in a fresh working directory through `run_tool` (the
// built program, or the library call with the plain strategy).
template <typename Run>
outcome run_both(const Run& run_tool, const std::string& particles, const std::string& orientations) {
    scratch_dir dir;
    std::filesystem::create_directory(dir.path() + "/data");
    outcome o;
    o.clip = run_tool("feret_clip", {particles, orientations}, dir.path());
    o.profile = run_tool("feret_profile", {particles, orientations}, dir.path());
    o.feret_small = dir.read("data/feret_small");
    o.feret = dir.read("data/feret");
    o.volume_function = dir.read("data/volume_function");
    return o;
}

outcome run_fast(const std::string& particles, const std::string& orientations) {
    return run_both(
        [](const std::string& name, const std::vector<std::string>& args, const std::string& cwd) {
            return run(name == "feret_clip" ? FERET_CLIP : FERET_PROFILE, args, cwd);
        },
        particles, orientations);
}

outcome run_plain(const std::string& particles, const std::string& orientations) {
    return run_both(
        [](const std::string& name, const std::vector<std::string>& args, const std::string& cwd) {
            return run_in_process(name == "feret_clip" ? plain_clip : plain_profile, name, args, cwd);
        },
        particles, orientations);
}

}  // namespace

TEST(identity_test, fast_and_plain_write_the_same_bytes) {
    struct packing {
        const char* name;
        std::vector<std::string> args;  // for make_packing, or empty
        const char* particles;          // else these files
        const char* orientations;
        bool orientations_along_diagonals;
    };
    const packing packings[] = {
        {"polydisperse, some in the margin", {"--count", "3000", "--seed", "5", "--margin", "0.1"}, "", "", false},
        {"dense polydisperse", {"--count", "2000", "--seed", "6", "--fraction", "0.5"}, "", "", false},
        {"20^3 simple cubic lattice, axis directions", {"--lattice", "20"}, "", "", false},
        {"20^3 simple cubic lattice, face diagonals", {"--lattice", "20"}, "", "", true},
        // Cell volumes that are decimal ties (0.001953125): the top entry
        // must come from the plane cut, not from the whole cell's volume.
        {"8^3 simple cubic lattice", {"--lattice", "8"}, "", "", false},
        {"top entry a few ulps from the cell volume", {},
         "1 1 0 -0.5 0\n2 0.5 0.25 -0.49999999999999994 0\n3 0.25 0.25 0.25 0.01\n", "1 1 1 1\n2 1 1 1\n3 1 1 1\n",
         false},
    };
    for (const packing& p : packings) {
        SCOPED_TRACE(p.name);
        scratch_dir dir;
        const std::string particles = dir.path() + "/p.txt", orientations = dir.path() + "/o.txt";
        if (p.args.empty()) {
            dir.write("p.txt", p.particles);
            dir.write("o.txt", p.orientations);
        } else {
            std::vector<std::string> args = p.args;
            args.push_back(particles);
            args.push_back(orientations);
            ASSERT_EQ(run(FERET_MAKE_PACKING, args, dir.path()).status, 0);
        }
        if (p.orientations_along_diagonals) {
            // Planes then pass through cell vertices half way up.
            std::string text;
            for (std::size_t k = 1; k <= 8000; ++k) text += std::to_string(k) + (k % 2 ? " 1 1 0\n" : " 0 -2 2\n");
            dir.write("o.txt", text);
        }
        const outcome fast = run_fast(particles, orientations);
        const outcome plain = run_plain(particles, orientations);
        ASSERT_EQ(fast.clip.status, 0) << fast.clip.err;
        ASSERT_EQ(fast.profile.status, 0) << fast.profile.err;
        ASSERT_EQ(plain.clip.status, 0) << plain.clip.err;
        ASSERT_EQ(plain.profile.status, 0) << plain.profile.err;
        EXPECT_EQ(fast.clip.out, plain.clip.out);
        EXPECT_EQ(fast.profile.out, "");
        EXPECT_EQ(fast.clip.err + fast.profile.err, "");
        EXPECT_FALSE(fast.volume_function.empty());
        EXPECT_SAME_TEXT(plain.feret_small, fast.feret_small);
        EXPECT_SAME_TEXT(plain.feret, fast.feret);
        EXPECT_SAME_TEXT(plain.volume_function, fast.volume_function);
    }
}
