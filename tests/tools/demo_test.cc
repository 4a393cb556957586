// scripts/demo and the directory it runs in: it replaces only what an
// earlier demo wrote there and refuses a directory that holds anything else.
// The demo runs from a copy of the tree whose build, tools and plot are
// stand-ins, so no build happens here.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// A tree with the real scripts/demo and stand-ins for what it calls: the
// dependency installer, cmake (on PATH), feret, the two tools, scripts/plot
// and the example script. feret and feret_clip log their calls in `calls`.
struct stand_in_tree {
    scratch_dir dir;
    std::string root = dir.path() + "/tree";

    stand_in_tree() {
        for (const char* d : {"tree/scripts", "tree/build/release/bin", "path", "user/run/data", "user/run/pictures"})
            fs::create_directories(dir.path() + "/" + d);
        fs::copy_file(FERET_DEMO, root + "/scripts/demo");
        script("tree/scripts/install-deps", "exit 0");
        script("path/cmake", "exit 0");
        script("tree/build/release/bin/feret_clip",
               "echo feret_clip >> " + dir.path() + "/calls; echo new > data/feret_small; echo 1 0");
        script("tree/build/release/bin/feret_profile", "echo new > data/feret; echo new > data/volume_function");
        script("tree/scripts/plot", "mkdir -p \"$2\"; echo new > \"$2/widths.png\"");
        script("tree/scripts/render_cells", "echo new > \"$2\"");
        // feret writes a small dump-format table (columns in an unusual order)
        // to its -o file and logs its call; the example script, run by the
        // real interpreter, writes its figure.
        fs::create_directories(root + "/examples");
        dir.write("cells", dump_text{7, "ff ff ff", {"0 1", "0 1", "0 1"}, "id boundary volume upper lower radius",
                                     {"1 0 4 2 -1 0.5", "2 1 8 9 -9 1", "3 0 2 1 -1 0.25", "4 0 0 0 0 0.5"}}
                               .str());
        script("tree/build/release/bin/feret",
               "echo \"feret $*\" >> " + dir.path() + "/calls; for a; do [ \"$prev\" = -o ] && cp " + dir.path() +
                   "/cells \"$a\"; prev=$a; done; :");
        dir.write("tree/examples/analyse_dump.py", "import sys\nopen(sys.argv[-1], 'w').write('new\\n')\n");
        dir.write("user/p.txt", "1 0.5 0.5 0.5 0.1\n");
        dir.write("user/o.txt", "1 0 0 1\n");
    }

    void script(const std::string& name, const std::string& body) const {
        const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
    }

    // Runs the demo from user/ on p.txt and o.txt in RUN_DIR `run_dir`.
    run_result demo(const std::string& run_dir) const {
        const std::string path = "PATH=" + dir.path() + "/path:" + std::getenv("PATH");
        return run("/usr/bin/env", {path, root + "/scripts/demo", "p.txt", "o.txt", run_dir}, dir.path() + "/user");
    }

    // Every file below user/, by path, with its contents.
    std::map<std::string, std::string> user_files() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path() + "/user"))
            if (entry.is_regular_file() || entry.is_symlink())
                files[fs::relative(entry.path(), dir.path() + "/user")] =
                    entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string() : read_file(entry.path());
        return files;
    }
};

}  // namespace

TEST(demo_test, refuses_a_run_dir_that_holds_anything_it_did_not_write) {
    struct row {
        const char* name;
        std::string run_dir;                       // relative to user/
        std::map<std::string, std::string> files;  // written below user/ first
        std::string symlink;                       // user/run/<symlink> -> user/elsewhere, if given
        std::string err;                           // the one line on standard error
    };
    const std::string advice =
        "; give a new or empty RUN_DIR (or one only an earlier demo wrote to): nothing there was changed\n";
    const row rows[] = {
        {"the inputs' own directory", ".", {}, "", "demo: .: it holds 'o.txt', which the demo does not write" + advice},
        {"a log beside an earlier run's tables", "run",
         {{"run/data/feret", "old\n"}, {"run/pictures/widths.png", "old\n"}, {"run/log", "mine\n"}}, "",
         "demo: run: it holds 'log', which the demo does not write" + advice},
        {"a file of the user's among the tables", "run", {{"run/data/feret", "old\n"}, {"run/data/notes", "mine\n"}},
         "", "demo: run: it holds 'data/notes', which the demo does not write" + advice},
        {"a link under a name the demo writes", "run", {{"elsewhere/mine", "mine\n"}}, "dump",
         "demo: run: it holds 'dump', which the demo does not write" + advice},
        {"a file, not a directory", "p.txt", {}, "", "demo: p.txt: not a directory" + advice},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        stand_in_tree tree;
        for (const auto& [name, text] : r.files) {
            fs::create_directories(fs::path(tree.dir.path() + "/user/" + name).parent_path());
            tree.dir.write("user/" + name, text);
        }
        if (!r.symlink.empty())
            fs::create_directory_symlink(tree.dir.path() + "/user/elsewhere", tree.dir.path() + "/user/run/" + r.symlink);
        const auto before = tree.user_files();
        const run_result result = tree.demo(r.run_dir);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(tree.user_files(), before);
    }
}

TEST(demo_test, replaces_an_earlier_runs_files_and_nothing_else) {
    stand_in_tree tree;
    // An earlier run's tables and pictures, some of which this run does not
    // write again, and the user's files outside RUN_DIR.
    for (const char* name : {"run/data/feret_small", "run/data/feret", "run/pictures/extents.png", "run/profile.tsv",
                             "run/cells.dump"})
        tree.dir.write(std::string("user/") + name, "old\n");
    fs::create_directories(tree.dir.path() + "/user/run/dump/data");
    tree.dir.write("user/run/dump/data/feret", "old\n");
    tree.dir.write("user/notes", "mine\n");

    const run_result result = tree.demo("run");
    ASSERT_EQ(result.status, 0) << result.err;
    std::map<std::string, std::string> expected = {
        {"p.txt", "1 0.5 0.5 0.5 0.1\n"},  {"o.txt", "1 0 0 1\n"},           {"notes", "mine\n"},
        {"run/data/feret_small", "new\n"}, {"run/data/feret", "new\n"},     {"run/data/volume_function", "new\n"},
        {"run/pictures/widths.png", "new\n"},
    };
    EXPECT_EQ(tree.user_files(), expected);
    EXPECT_FALSE(fs::exists(tree.dir.path() + "/user/run/dump")) << "the earlier run's empty directories go too";

    // A new RUN_DIR is made, parents and all.
    ASSERT_EQ(tree.demo("new/run").status, 0);
    EXPECT_EQ(tree.dir.read("user/new/run/data/feret_small"), "new\n");
}

TEST(demo_test, runs_feret_on_the_bundled_dump_first_and_names_the_files_for_ovito_and_paraview) {
    stand_in_tree tree;
    const std::string path = "PATH=" + tree.dir.path() + "/path:" + std::getenv("PATH");
    const run_result result = run("/usr/bin/env", {path, tree.root + "/scripts/demo"}, tree.dir.path() + "/user");
    ASSERT_EQ(result.status, 0) << result.err;

    const std::string run_dir = tree.root + "/run/example";
    const std::string orientations = "--orientation-file " + tree.root + "/examples/poured5k.orientations";
    const std::string dump = tree.root + "/examples/poured5k.dump";
    EXPECT_EQ(tree.dir.read("calls"), "feret profile " + orientations + " -o " + run_dir + "/profile.tsv " + dump +
                                          "\nferet profile " + orientations + " --format dump -o " + run_dir +
                                          "/cells.dump " + dump +
                                          "\nferet cells --columns volume,phi,neighbours,beta,boundary -o " + run_dir +
                                          "/cells.vtp " + dump + "\nferet_clip\n");
    for (const char* name :
         {"profile.tsv", "cells.dump", "cells.vtp", "pictures/analyse_dump.png", "pictures/cells.png", "data/feret_small"})
        EXPECT_TRUE(fs::is_regular_file(run_dir + "/" + name)) << name;
    // The summary reads the dump's columns by name: widths in diameters,
    // cells on the bounds apart.
    EXPECT_NE(result.out.find("  4 particles: 2 bulk cells, 1 on the bounds, 1 empty\n"
                              "  bulk cells: mean width (upper - lower) 3.5 diameters, mean cell volume 3 m^3\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Open " + run_dir + "/cells.dump in OVITO (as a LAMMPS dump)"), std::string::npos)
        << result.out;
}
