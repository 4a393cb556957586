/*
 * Stages new contents beside a target, commits them by rename, and checks the directory listing,
 * file contents and error text that remain. Commits go through the rename defined here, which can
 * raise SIGTERM once a chosen number of renames has been done. Tests that end by that signal run
 * their commit in a child process under EXPECT_EXIT, and the parent then inspects the scratch
 * directory both share. Listings are compared whole, so a stray temporary file or link fails a
 * test even when the targets are right. The last test covers output_file on a socket, where the
 * data is streamed instead of staged.
 */
#include "feret/result_file.hh"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;
using namespace feret;

namespace {

// Counted down by every rename; the rename that finds it at 0 sends SIGTERM
// to this process right after it has renamed. Negative: no signal.
std::atomic<int> renames_before_signal{-1};

}  // namespace

// The library's renames come through here, so that a test can stop a commit
// between two of them.
extern "C" int rename(const char* from, const char* to) noexcept {
    // renameat() is a separate library function, so the work is done without calling back into
    // this definition.
    const int result = renameat(AT_FDCWD, from, AT_FDCWD, to);
    // fetch_sub returns the value before the decrement: a start of 0 signals after the first
    // rename, a start of 1 after the second. A failed rename is not counted, and later renames
    // find the counter negative and raise nothing.
    if (result == 0 && renames_before_signal.fetch_sub(1) == 0) raise(SIGTERM);
    return result;
}

namespace {

// The entries of `dir` whose names start with `prefix`.
std::vector<std::string> starting_with(const scratch_dir& dir, const std::string& prefix) {
    std::vector<std::string> names;
    // rfind with position 0 can match at the start of the name only, so a name that has the prefix
    // further in is not taken.
    for (const std::string& name : dir.list(""))
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    return names;
}

}  // namespace

TEST(result_file_test, directory_must_exist_and_be_a_directory) {
    scratch_dir dir;
    dir.write("plain", "");
    ::mkdir((dir.path() + "/data").c_str(), 0777);
    // The argument is the target's path, and the target itself need not exist: only what precedes
    // its last component is judged. An empty string means no error.
    EXPECT_EQ(check_result_directory(dir.path() + "/data/t"), "");
    EXPECT_EQ(check_result_directory(dir.path() + "/absent/t"),
              "cannot write " + dir.path() + "/absent/t: No such file or directory");
    // A regular file in the middle of a path gives ENOTDIR, where an absent directory gives
    // ENOENT; the message names the full target in both cases.
    EXPECT_EQ(check_result_directory(dir.path() + "/plain/t"), "cannot write " + dir.path() + "/plain/t: Not a directory");
}

TEST(result_file_test, replaces_the_target_only_when_committed) {
    scratch_dir dir;
    const std::string target = dir.path() + "/table";
    dir.write("table", "old\n");
    // The umask belongs to the whole process. It is fixed before the staged file is made so that
    // 0666 & ~022 = 0644 holds whatever the environment, and put back afterwards.
    const mode_t old_mask = ::umask(022);
    {
        staged_file file(target);
        file.write("new ");
        file.write(std::string(3 << 20, 'x'));  // more than one buffer
        // finish() completes the temporary file but leaves the target alone; the old contents stay
        // readable until commit().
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
        // Neither finish() nor commit() is called, so leaving the block destroys an uncommitted
        // file, which has to take its temporary file with it.
        staged_file file(target);
        file.write("abandoned\n");
    }
    // Four characters tell the outcomes apart: the committed contents begin with "new ", the
    // abandoned ones with "aban".
    EXPECT_EQ(dir.read("table").substr(0, 4), "new ");
    EXPECT_EQ(dir.list(""), std::vector<std::string>{"table"}) << "an abandoned file leaves nothing behind";
}

TEST(result_file_test, reports_write_errors_and_keeps_the_old_file) {
    scratch_dir dir;
    dir.write("table", "old\n");
    {
        // A file size limit makes write() fail with EFBIG, as a full disk fails it with ENOSPC.
        file_size_limit limit(1 << 20);
        // Declared after the limit and so destroyed before it: the file's own cleanup still runs
        // with the limit in force.
        staged_file file(dir.path() + "/table");
        file.write(std::string(3 << 20, 'x'));
        // 3 MiB against a limit of 1 MiB. write() is not checked here; commit() has to return
        // false for a failure in writing the data, and must not rename a truncated file over the
        // target.
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(file.error(), "cannot write " + dir.path() + "/table: File too large");
    }
    EXPECT_EQ(dir.read("table"), "old\n");
    EXPECT_EQ(dir.list(""), std::vector<std::string>{"table"});
    {
        // Through output_file the fault is told at the first flush, with its message.
        file_size_limit limit(1 << 20);
        output_file file(dir.path() + "/table", {});
        file.write(std::string(3 << 20, 'x'));
        EXPECT_FALSE(file.flush());
        EXPECT_EQ(file.error(), "cannot write " + dir.path() + "/table: File too large");
    }
    EXPECT_EQ(dir.list(""), std::vector<std::string>{"table"});

    // Construction in an absent directory does not throw. The caller learns of the failure from
    // commit() and error(), which name the target and not a temporary file.
    staged_file missing(dir.path() + "/absent/table");
    EXPECT_FALSE(missing.commit());
    EXPECT_EQ(missing.error(), "cannot write " + dir.path() + "/absent/table: No such file or directory");
}

TEST(result_file_test, commit_results_replaces_every_target_or_none) {
    // The two faults strike at different moments: a directory in the second place is found before
    // any rename, a missing temporary file only once the first target has been replaced.
    enum class fault { none, second_is_a_directory, second_temporary_file_gone };
    struct row {
        const char* name;
        bool first_existed;
        fault what;
        const char* second;  // the second target, after the scratch directory's path
        const char* reason;
    };
    // "/./b" lies in the same directory as "/a" but spells it differently, so comparing the path
    // strings would take it for a second directory.
    const row rows[] = {
        {"both replaced; their directory, named two ways, is locked once", true, fault::none, "/./b", ""},
        {"second target a directory: nothing renamed", true, fault::second_is_a_directory, "/b", "Is a directory"},
        {"second rename fails: the first gets its earlier version back", true, fault::second_temporary_file_gone, "/b",
         "No such file or directory"},
        {"second rename fails: the first, new, is removed", false, fault::second_temporary_file_gone, "/b",
         "No such file or directory"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        if (r.first_existed) dir.write("a", "earlier a\n");
        if (r.what == fault::second_is_a_directory) ::mkdir((dir.path() + "/b").c_str(), 0777);
        else dir.write("b", "earlier b\n");
        std::string error;
        {
            // The block ends before the directory is listed, because the destructors of a and b
            // also have cleaning up to do.
            staged_file a(dir.path() + "/a");
            staged_file b(dir.path() + r.second);
            a.write("new a\n");
            b.write("new b\n");
            if (r.what == fault::second_temporary_file_gone) {
                ASSERT_TRUE(b.finish());  // the file has its name from here on
                // Temporary names begin with a dot, the target's name and another dot. Exactly one
                // match is required, so that the unlink below hits b's file and nothing else.
                const std::vector<std::string> temporary = starting_with(dir, ".b.");
                ASSERT_EQ(temporary.size(), 1u);
                // With its source gone, the rename onto b fails with ENOENT after a has been
                // renamed, which forces commit_results to undo a.
                ASSERT_EQ(::unlink((dir.path() + "/" + temporary[0]).c_str()), 0);
            }
            error = feret::commit_results({&a, &b});
        }
        if (r.what == fault::none) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(dir.read("a"), "new a\n");
            EXPECT_EQ(dir.read("b"), "new b\n");
            EXPECT_EQ(dir.list(""), (std::vector<std::string>{"a", "b"}));
            continue;
        }
        EXPECT_EQ(error, "cannot write " + dir.path() + r.second + ": " + r.reason);
        if (r.first_existed) {
            EXPECT_EQ(dir.read("a"), "earlier a\n");
        }
        // In the directory case b has no contents to read; the listing below still shows that it
        // is there.
        if (r.what != fault::second_is_a_directory) {
            EXPECT_EQ(dir.read("b"), "earlier b\n");
        }
        // The vectors are compared in order, hence "a" goes in front. Where a did not exist
        // before, leaving it out of the list is the check that the undo removed it.
        std::vector<std::string> expected{"b"};
        if (r.first_existed) expected.insert(expected.begin(), "a");
        EXPECT_EQ(dir.list(""), expected) << "no temporary file and no link to an earlier version left";
    }
}

TEST(result_file_test, signal_during_a_commit_leaves_all_earlier_or_all_new_targets) {
    // The signal arrives right after a rename; the process ends by it.
    struct row {
        const char* name;
        bool first_existed;
        // Start value of the counter. With 0 the signal comes when a is new and b still old; with
        // 1 it comes when both are new.
        int renames_before;
        const char* a;  // expected content, nullptr for absent
        const char* b;
        bool undoable = false;  // keep_commits_undoable() first
    };
    // The third and fourth rows are stopped at the same rename and differ only in
    // keep_commits_undoable(), which turns the outcome from both new to both earlier.
    const row rows[] = {
        {"between the renames: the first target gets its earlier version back", true, 0, "earlier a\n",
         "earlier b\n"},
        {"between the renames: the first target, new, is removed", false, 0, nullptr, "earlier b\n"},
        {"after the last rename: the commit stands", true, 1, "new a\n", "new b\n"},
        {"after the last rename, kept undoable: the earlier versions back", true, 1, "earlier a\n", "earlier b\n",
         true},
        {"after the last rename, kept undoable: the new first target removed", false, 1, nullptr, "earlier b\n", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        if (r.first_existed) dir.write("a", "earlier a\n");
        dir.write("b", "earlier b\n");
        // The child gets its own handlers, undoable setting and counter, so none of them carries
        // over to the next row. The handler must finish its cleanup and still let the process die
        // by SIGTERM; a plain exit, or reaching _Exit(0) because no signal came, fails the
        // expectation.
        EXPECT_EXIT(
            {
                feret::install_cleanup_handlers();
                if (r.undoable) feret::keep_commits_undoable();
                staged_file a(dir.path() + "/a");
                staged_file b(dir.path() + "/b");
                a.write("new a\n");
                b.write("new b\n");
                renames_before_signal = r.renames_before;
                feret::commit_results({&a, &b});
                std::_Exit(0);
            },
            testing::KilledBySignal(SIGTERM), "");
        std::vector<std::string> expected;
        for (const auto& [name, text] : {std::pair{"a", r.a}, std::pair{"b", r.b}}) {
            // An absent target is left out of the expected names, so the listing below fails if it
            // is there after all.
            if (!text) continue;
            expected.push_back(name);
            EXPECT_EQ(dir.read(name), text);
        }
        EXPECT_EQ(dir.list(""), expected) << "no temporary file and no link to an earlier version left";
    }
}

TEST(result_file_test, any_number_of_staged_files_live_at_once) {
    // (A series of frames keeps a staged file a frame until its end.) Past
    // the registry's first chunk, every file still commits, and one made in
    // a freed entry too; a signal removes every live one's temporary file.
    scratch_dir dir;
    // Held by pointer so that the addresses kept in `all` stay valid while this vector grows and
    // when an element is erased.
    std::vector<std::unique_ptr<staged_file>> files;
    std::vector<staged_file*> all;
    for (int k = 0; k < 40; ++k) {
        files.push_back(std::make_unique<staged_file>(dir.path() + "/t" + std::to_string(k), "", true));
        ASSERT_EQ(files.back()->error(), "");
        files.back()->write("frame " + std::to_string(k) + "\n");
        all.push_back(files.back().get());
    }
    // Destroys t3 uncommitted, which frees its registry entry. Both vectors drop the same index,
    // otherwise `all` would keep a dangling pointer.
    files.erase(files.begin() + 3);
    all.erase(all.begin() + 3);
    staged_file in_a_freed_entry(dir.path() + "/v");
    in_a_freed_entry.write("v\n");
    all.push_back(&in_a_freed_entry);
    EXPECT_EQ(feret::commit_results(all), "");
    EXPECT_EQ(dir.read("t39"), "frame 39\n");
    EXPECT_EQ(dir.read("v"), "v\n");
    EXPECT_FALSE(dir.exists("t3"));
    // t0 to t39 without t3 are 39 files, and v makes 40.
    EXPECT_EQ(dir.list("").size(), 40u) << "no temporary file left";
    EXPECT_EXIT(
        {
            feret::install_cleanup_handlers();
            std::vector<std::unique_ptr<staged_file>> live;
            for (int k = 0; k < 40; ++k) live.push_back(std::make_unique<staged_file>(dir.path() + "/s" + std::to_string(k), "", true));
            std::raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    // The same 40 as before: the files already committed survive the handler, and no s target or
    // temporary file was added.
    EXPECT_EQ(dir.list("").size(), 40u) << "the signal removed every temporary file";
}

TEST(result_file_test, output_file_streams_into_a_socket_and_reports_unusable_paths) {
    scratch_dir dir;
    // A listening socket takes a connection, and what is written to it, before it accepts.
    const std::string socket_path = dir.path() + "/s";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array. Strictly less leaves room for the terminating zero that the
    // copy below includes.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    {
        // This scope ends the connection. The read loop below runs until end of file and would
        // block if the writing end were still open.
        output_file out(socket_path, {});
        ASSERT_EQ(out.error(), "");
        EXPECT_TRUE(out.streamed());
        out.write("row 1\n");
        EXPECT_TRUE(out.flush());
        out.write("row 2\n");
        EXPECT_TRUE(out.commit()) << out.error();
    }
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::string got;
    char chunk[64];
    // read() adds no terminating zero, so exactly n bytes are appended. Both rows must arrive in
    // order, although a flush came between them.
    for (ssize_t n; (n = ::read(peer, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
    ::close(peer);
    ::close(listener);
    EXPECT_EQ(got, "row 1\nrow 2\n");

    // Paths that cannot be opened name the path as given.
    ASSERT_EQ(::symlink("loop2", (dir.path() + "/loop1").c_str()), 0);
    // Each link leads to the other, so resolving either one ends in ELOOP.
    ASSERT_EQ(::symlink("loop1", (dir.path() + "/loop2").c_str()), 0);
    ASSERT_EQ(::symlink("absent/t", (dir.path() + "/nowhere").c_str()), 0);
    dir.write("plain", "");
    const std::string p = dir.path();
    for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
             {p + "/loop1", "Too many levels of symbolic links"},
             {p + "/nowhere", "No such file or directory"},
             {p + "/plain/t", "Not a directory"},
             {p, "Is a directory"}}) {
        output_file out(path, {});
        EXPECT_EQ(out.error(), "cannot write " + path + ": " + reason);
    }
    // The failed opens left no temporary file and removed none of the links; the socket's name
    // also outlasts its descriptors.
    EXPECT_EQ(dir.list(""), (std::vector<std::string>{"loop1", "loop2", "nowhere", "plain", "s"}));
}
