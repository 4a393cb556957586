/*
 * Checks how result files are put in place: the directory check made ahead of writing, and the
 * staged file that takes over its target's name on commit. A staged file is written to, optionally
 * finished, then committed; until the commit the target keeps its old contents. Leaving scope
 * without a commit must remove the temporary file. Each test works in its own scratch directory,
 * whose listing shows whether anything was left behind.
 */
#include "analysis/result_file.hh"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;
using namespace feret;

TEST(result_file_test, directory_must_exist_and_be_a_directory) {
    scratch_dir dir;
    dir.write("plain", "");
    ::mkdir((dir.path() + "/data").c_str(), 0777);
    // The argument is the path of the result file, not of its directory; the file itself need not
    // exist.
    EXPECT_EQ(check_result_directory(dir.path() + "/data/t"), "");
    EXPECT_EQ(check_result_directory(dir.path() + "/absent/t"),
              "cannot write " + dir.path() + "/absent/t: No such file or directory");
    EXPECT_EQ(check_result_directory(dir.path() + "/plain/t"), "cannot write " + dir.path() + "/plain/t: Not a directory");
}

TEST(result_file_test, replaces_the_target_only_when_committed) {
    scratch_dir dir;
    const std::string target = dir.path() + "/table";
    dir.write("table", "old\n");
    // The mask is fixed so that the expected mode does not depend on the caller's: 0666 less 022
    // is 0644.
    const mode_t old_mask = ::umask(022);
    {
        staged_file file(target);
        file.write("new ");
        file.write(std::string(3 << 20, 'x'));  // more than one buffer
        ASSERT_TRUE(file.finish());
        EXPECT_EQ(dir.read("table"), "old\n");
        EXPECT_EQ(dir.list("").size(), 2u) << "the temporary file sits beside the target";
        ASSERT_TRUE(file.commit()) << file.error();
    }
    EXPECT_EQ(dir.read("table").size(), 4u + (3u << 20));
    EXPECT_EQ(dir.list(""), std::vector<std::string>{"table"});
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "ordinary file permissions, 0666 less the umask";
    ::umask(old_mask);

    {
        staged_file file(target);
        file.write("abandoned\n");
    }
    EXPECT_EQ(dir.read("table").substr(0, 4), "new ");
    EXPECT_EQ(dir.list(""), std::vector<std::string>{"table"}) << "an abandoned file leaves nothing behind";
}

TEST(result_file_test, reports_write_errors_and_keeps_the_old_file) {
    scratch_dir dir;
    dir.write("table", "old\n");
    {
        // A file size limit makes write() fail with EFBIG, as a full disk fails it with ENOSPC.
        file_size_limit limit(1 << 20);
        // Declared after the limit, so it is destroyed first, while the limit still holds.
        staged_file file(dir.path() + "/table");
        file.write(std::string(3 << 20, 'x'));
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(file.error(), "cannot write " + dir.path() + "/table: File too large");
    }
    EXPECT_EQ(dir.read("table"), "old\n");
    EXPECT_EQ(dir.list(""), std::vector<std::string>{"table"});

    // The constructor does not throw for a missing directory; the error surfaces at commit.
    staged_file missing(dir.path() + "/absent/table");
    EXPECT_FALSE(missing.commit());
    EXPECT_EQ(missing.error(), "cannot write " + dir.path() + "/absent/table: No such file or directory");
}
