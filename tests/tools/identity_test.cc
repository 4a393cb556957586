// The tools against the plain strategy, through the built programs and the
// same library calls with the straightforward passes: every result file and
// the census line must be byte for byte the same. And the tools on 1 to 14
// CPUs: the same bytes, and the same first fault.

#include <sched.h>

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
    // A run that failed leaves no result: "" stands for it.
    const auto result = [&dir](const char* name) {
        return std::filesystem::exists(dir.path() + "/" + name) ? dir.read(name) : std::string();
    };
    o.feret_small = result("data/feret_small");
    o.feret = result("data/feret");
    o.volume_function = result("data/volume_function");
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

// A tool run in a child process held to the first `cpus` CPUs it may use
// (all of them where there are fewer), as taskset holds the program.
template <int cpus>
int pinned(int argc, char** argv) {
    cpu_set_t all, some;
    CPU_ZERO(&some);
    if (sched_getaffinity(0, sizeof all, &all) == 0) {
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < cpus; ++c)
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &some);
                ++taken;
            }
        sched_setaffinity(0, sizeof some, &some);
    }
    const std::string name = argv[0];
    return name.find("feret_clip") != std::string::npos ? feret::clip_tool(argc, argv) : feret::profile_tool(argc, argv);
}

struct cpu_count {
    int cpus;
    tool_function tool;
};
const cpu_count cpu_counts[] = {{1, pinned<1>}, {2, pinned<2>}, {3, pinned<3>}, {8, pinned<8>}, {14, pinned<14>}};

outcome run_on(tool_function tool, const std::string& particles, const std::string& orientations) {
    return run_both(
        [tool](const std::string& name, const std::vector<std::string>& args, const std::string& cwd) {
            return run_in_process(tool, name, args, cwd);
        },
        particles, orientations);
}

// The text of a file of records, its lines and white space changed record
// by record: records over several lines, several on one line, tabs.
std::string respaced(const std::string& text) {
    std::string out;
    std::size_t k = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            ++k;
            out += k % 11 == 0 ? "\n\t" : k % 13 == 0 ? "  " : k % 17 == 0 ? "\r\n" : c == '\n' && k % 3 == 0 ? " " : std::string(1, c);
        } else {
            out += c;
        }
    }
    return out;
}

// `text` with line `line` (1-based) replaced by `replacement`.
std::string with_line(const std::string& text, std::size_t line, const std::string& replacement) {
    std::size_t begin = 0;
    for (std::size_t k = 1; k < line; ++k) begin = text.find('\n', begin) + 1;
    const std::size_t end = text.find('\n', begin);
    return text.substr(0, begin) + replacement + text.substr(end);
}

}  // namespace

TEST(identity_test, the_same_bytes_and_the_same_first_fault_on_any_number_of_cpus) {
    // Files large enough that every CPU reads a piece of them and computes
    // cells; faults far into the files, two of a kind where the first must
    // be the one reported.
    scratch_dir dir;
    const std::string p = dir.path() + "/p.txt", o = dir.path() + "/o.txt";
    ASSERT_EQ(run(FERET_MAKE_PACKING, {"--count", "30000", "--seed", "7", "--margin", "0.05", p, o}, dir.path()).status, 0);
    const std::string particles = dir.read("p.txt"), orientations = dir.read("o.txt");
    struct input {
        const char* name;
        std::string particles, orientations;
        const char* fault;  // what the first line of standard error says, or null
    };
    const input inputs[] = {
        {"as written", particles, orientations, nullptr},
        {"records over lines and sharing them", respaced(particles), respaced(orientations), nullptr},
        {"IDs out of place at records 9001 and 20001",
         with_line(with_line(particles, 20001, "7 0.5 0.5 0.5 0.001"), 9001, "5 0.25 0.5 0.5 0.001"), orientations,
         "in.p: record 9001 carries ID 5;"},
        {"a hexadecimal number at record 21000", with_line(particles, 21000, "21000 0x1p-2 0.5 0.5 0.001"),
         orientations, "in.p: record 21000 is not an integer ID"},
        {"the last record cut short", particles + "30001 0.5 0.5\n", orientations, "voro++: File import error"},
        {"zero directions at records 12000 and 25000", particles,
         with_line(with_line(orientations, 25000, "25000 0 0 0"), 12000, "12000 0 0 0.0"),
         "in.o: record 12000: direction has no unit vector"},
        {"not a number at record 15000", particles, with_line(orientations, 15000, "15000 1 nan 1"),
         "in.o: record 15000 is not an integer ID"},
    };
    outcome written;
    for (const input& in : inputs) {
        SCOPED_TRACE(in.name);
        dir.write("in.p", in.particles);
        dir.write("in.o", in.orientations);
        const outcome first = run_on(cpu_counts[0].tool, dir.path() + "/in.p", dir.path() + "/in.o");
        if (in.fault == nullptr) {
            ASSERT_EQ(first.clip.status, 0) << first.clip.err;
            ASSERT_EQ(first.profile.status, 0) << first.profile.err;
            EXPECT_EQ(first.clip.err + first.profile.err, "");
            EXPECT_FALSE(first.volume_function.empty());
            if (&in == &inputs[0]) written = first;
            // The same numbers, however they are spaced: the same results.
            EXPECT_TRUE(first.feret_small == written.feret_small && first.feret == written.feret &&
                        first.volume_function == written.volume_function && first.clip.out == written.clip.out);
        } else {
            EXPECT_EQ(first.clip.status, 1);
            EXPECT_EQ(first.profile.status, 1);
            EXPECT_NE(first.clip.first_error_line().find(in.fault), std::string::npos) << first.clip.err;
            EXPECT_NE(first.profile.first_error_line().find(in.fault), std::string::npos) << first.profile.err;
        }
        for (const cpu_count& c : cpu_counts) {
            if (c.cpus == 1) continue;
            SCOPED_TRACE(std::to_string(c.cpus) + " CPUs");
            const outcome now = run_on(c.tool, dir.path() + "/in.p", dir.path() + "/in.o");
            EXPECT_EQ(now.clip.status, first.clip.status);
            EXPECT_EQ(now.profile.status, first.profile.status);
            EXPECT_EQ(now.clip.out, first.clip.out);
            EXPECT_EQ(now.clip.err, first.clip.err);
            EXPECT_EQ(now.profile.err, first.profile.err);
            EXPECT_TRUE(now.feret_small == first.feret_small);
            EXPECT_TRUE(now.feret == first.feret);
            EXPECT_TRUE(now.volume_function == first.volume_function);
        }
    }
}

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
