// The feret command on the per-processor files of a real LIGGGHTS run: a
// small pour on two processes writes every frame three times, as one dump,
// as one file a processor (post/dump.%.txt) and as a file a processor and a
// timestep (post/steps.%.*.txt); feret's table of the pieces must be the
// whole dump's, byte for byte, and the files a shell glob gives of the last
// ones are refused with the name that reads them. Skipped where liggghts is
// not installed.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;

namespace {

// The program's path along PATH, or "".
std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
        if (colon > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return "";
}

}  // namespace

TEST(liggghts_test, per_processor_files_of_a_real_run_give_the_whole_dumps_table) {
    const std::string liggghts = on_path("liggghts");
    if (liggghts.empty()) GTEST_SKIP() << "liggghts is not installed";
    scratch_dir dir;
    ASSERT_EQ(mkdir((dir.path() + "/post").c_str(), 0755), 0);
    const std::string script = std::string(FERET_SOURCE) + "/tests/feret/in.pieces";
    // Two processes when MPI runs here (as root OpenMPI needs to be told it may).
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    const std::string mpirun = on_path("mpirun");
    bool split = false;
    run_result engine;
    if (!mpirun.empty())
        engine = run(mpirun, {"-np", "2", "--oversubscribe", liggghts, "-in", script, "-log", "none"}, dir.path());
    if (mpirun.empty() || engine.status != 0) {
        // One process writes one piece: deal its whole dump into pieces instead.
        engine = run(liggghts, {"-in", script, "-log", "none"}, dir.path());
        split = true;
    }
    ASSERT_EQ(engine.status, 0) << engine.out << engine.err;
    const std::string whole = dir.read("post/whole.dump");
    if (split) {
        const std::vector<std::string> pieces = split_dump(whole, 3);
        for (std::size_t k = 0; k < pieces.size(); ++k) dir.write("post/dump." + std::to_string(k) + ".txt", pieces[k]);
    }
    ASSERT_TRUE(dir.exists("post/dump.1.txt")) << "the run wrote one piece only";
    ASSERT_FALSE(whole.empty());

    // The files of post/steps.%.*.txt, a shell glob's way (in the order of their names).
    std::vector<std::string> steps;
    for (const std::string& name : dir.list("post"))
        if (name.rfind("steps.", 0) == 0) steps.push_back("post/" + name);
    if (split) {
        // One process wrote the files of piece 0 only: deal each into two.
        for (const std::string& name : steps) {
            const std::vector<std::string> halves = split_dump(dir.read(name), 2);
            const std::string second = "post/steps.1." + name.substr(std::string("post/steps.0.").size());
            dir.write(name, halves[0]);
            dir.write(second, halves[1]);
        }
        steps.clear();
        for (const std::string& name : dir.list("post"))
            if (name.rfind("steps.", 0) == 0) steps.push_back("post/" + name);
    }
    ASSERT_TRUE(dir.exists("post/steps.1.300.txt")) << "no file of piece 1 at timestep 300";

    for (const char* mode : {"extents", "profile"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = {mode, "--orientation", "vx,vy,vz", "--zero-direction", "nan",
                                         "post/whole.dump"};
        const run_result from_whole = run(FERET_COMMAND, args, dir.path());
        ASSERT_EQ(from_whole.status, 0) << from_whole.err;
        for (const char* pieces : {"post/dump.%.txt", "post/steps.%.*.txt"}) {
            SCOPED_TRACE(pieces);
            args.back() = pieces;
            const run_result from_pieces = run(FERET_COMMAND, args, dir.path());
            ASSERT_EQ(from_pieces.status, 0) << from_pieces.err;
            EXPECT_SAME_TEXT(from_whole.out, from_pieces.out);
            EXPECT_EQ(from_pieces.err, from_whole.err);
        }
        // Frames with particles in them, not only the empty box of step 0.
        EXPECT_NE(from_whole.err.find("300 particles held"), std::string::npos) << from_whole.err;

        args.pop_back();
        args.insert(args.end(), steps.begin(), steps.end());
        const run_result globbed = run(FERET_COMMAND, args, dir.path());
        EXPECT_EQ(globbed.status, 1);
        EXPECT_EQ(globbed.out, "");
        EXPECT_EQ(globbed.err,
                  "feret: post/steps.1.0.txt: line 2: timestep 0 is also in post/steps.0.0.txt (line 2): the two look "
                  "like the per-processor pieces of one frame: name them as 'post/steps.%.0.txt' or "
                  "'post/steps.%.*.txt'\n");
    }
}
