// How the programs replace their result files, end to end: all tables of a
// run or none, one run at a time in a directory, and nothing left behind by
// a run ended by a signal or a file size limit.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;

namespace {

const std::string profile_program = FERET_PROFILE;
const std::string clip_program = FERET_CLIP;
const std::string command_program = FERET_COMMAND;
// Compared as a whole with what list("data") returns, so the order of the names matters.
const std::vector<std::string> profile_tables = {"feret", "volume_function"};

// Starts `program args` in `cwd` without waiting for it: standard input
// empty, standard output and error to `log` ("" for /dev/null), the signals
// the programs handle at their default action and none blocked, whatever
// this process has set. `prepare` runs in the child just before exec.
pid_t start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            const std::string& log = "", const std::function<void()>& prepare = {}) {
    // The parent returns at once with the child's id. All that follows runs in the child, which
    // leaves only through execv or _exit; _exit skips the exit handlers and the buffered output
    // copied from the test process.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int null_fd = open("/dev/null", O_RDWR);
    const int log_fd = log.empty() ? null_fd : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    // Ignored signals stay ignored across exec, and blocked ones stay blocked. Without this reset,
    // tests started under nohup would pass their ignored SIGHUP on to the program.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Comes after the reset, so that `prepare` can ignore a signal again or lower a limit. Both
    // last through exec.
    if (prepare) prepare();
    // The log is already open, so a relative log path is taken from the caller's directory, while
    // relative arguments are resolved in `cwd`. The codes 125 and 126 tell a failed chdir from a
    // failed exec.
    if (chdir(cwd.c_str()) != 0) _exit(125);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(126);
}

// The wait status of `pid` once it has ended.
int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// True when `pid` has ended; its wait status then goes to `status`.
bool has_ended(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

// True when `pid` is writing a table: it has a temporary file in data/,
// named, or open with no name yet (its link reads "<data>/#<inode> (deleted)").
bool has_temporary_file(const workdir& w, pid_t pid) {
    for (const std::string& name : w.dir.list("data"))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) return true;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) return false;
    bool writing = false;
    const std::string unnamed = w.dir.path() + "/data/#";
    while (const dirent* entry = readdir(dir)) {
        char link[4096];
        // readlink() adds no terminating zero, so the text is built from the returned length. It
        // fails for "." and "..", which are not links, and they are passed over.
        const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<std::size_t>(n)).rfind(unnamed, 0) == 0) writing = true;
    }
    closedir(dir);
    return writing;
}

// True when /proc/locks shows `pid` waiting for a flock.
bool waits_for_flock(pid_t pid) {
    // A waiting request is listed with "->" before its kind. The spaces around the number keep
    // process 123 from matching a line about 1234.
    std::ifstream locks("/proc/locks");
    const std::string who = " " + std::to_string(pid) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(who) != std::string::npos) return true;
    return false;
}

const char* three_particles = "1 0.2 0.2 0.2 0.05\n2 0.8 0.8 0.8 0.05\n3 0.5 0.5 0.5 0.05\n";
const char* three_orientations = "1 1 0 0\n2 0 1 0\n3 0 0 1\n";

}  // namespace

TEST(result_commit_test, a_table_that_cannot_be_replaced_keeps_the_other_too) {
    for (const std::string& blocked : profile_tables) {
        SCOPED_TRACE(blocked + " is a directory");
        workdir w;
        for (const std::string& name : profile_tables) {
            // A file cannot be renamed over a directory, so exactly this table fails. Each table
            // takes its turn, so the result may not depend on which of the two is handled first.
            if (name == blocked) ASSERT_EQ(mkdir((w.dir.path() + "/data/" + name).c_str(), 0777), 0);
            else w.dir.write("data/" + name, "OLD\n");
        }
        const run_result result = w.run_tool(profile_program, three_particles, three_orientations);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "feret_profile: cannot write ./data/" + blocked + ": Is a directory\n");
        EXPECT_EQ(w.dir.list("data"), profile_tables);
        for (const std::string& name : profile_tables) {
            if (name != blocked) {
                EXPECT_EQ(w.dir.read("data/" + name), "OLD\n");
            }
        }
        EXPECT_TRUE(w.dir.list("data/" + blocked).empty());
    }
}

TEST(result_commit_test, tables_replace_earlier_ones_only_under_the_lock_on_data) {
    workdir w;
    write_earlier_results(w, profile_tables);
    w.dir.write("p.txt", three_particles);
    w.dir.write("o.txt", three_orientations);
    const int data_fd = open((w.dir.path() + "/data").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(data_fd, 0);
    ASSERT_EQ(flock(data_fd, LOCK_EX), 0);
    const pid_t pid = start(profile_program, {"p.txt", "o.txt"}, w.dir.path());
    // A child can be reaped only once. When has_ended() returns true it has already taken the
    // status, so wait_status() is called further down only if `ended` is still false.
    int status = 0;
    bool ended = false;
    while (!(ended = has_ended(pid, status)) && !waits_for_flock(pid)) usleep(1000);
    if (!ended) {
        // Both tables are written, still without a name (a kill now leaves
        // nothing), and neither has replaced its earlier version.
        EXPECT_EQ(w.dir.list("data"), profile_tables) << "no temporary file beside the earlier tables yet";
        for (const std::string& name : profile_tables)
            EXPECT_SAME_TEXT("earlier " + name + "\n", w.dir.read("data/" + name));
    }
    // The unlock has to be explicit. The child inherited data_fd through fork and exec, and a
    // flock lasts until every copy of the descriptor is closed. With close() alone the run would
    // wait for a lock that its own copy keeps alive.
    flock(data_fd, LOCK_UN);
    close(data_fd);
    EXPECT_FALSE(ended) << "the run replaced its tables without waiting for the lock on data/";
    if (!ended) status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(w.dir.list("data"), profile_tables);
    EXPECT_EQ(lines(w.dir.read("data/feret")).size(), 3u);
    EXPECT_EQ(lines(w.dir.read("data/volume_function")).size(), 3u);
}

TEST(result_commit_test, concurrent_runs_leave_both_tables_of_the_same_run) {
    // Two inputs of the same size, so that the runs reach their commits together.
    struct input {
        std::string particles, orientations, feret, volume_function;
    };
    input inputs[2];
    for (unsigned k = 0; k < 2; ++k) {
        input& in = inputs[k];
        in.particles = particle_text(random_spheres(40, 11 + k));
        in.orientations = orientation_text(random_vectors(40, 21 + k));
        workdir alone;
        const run_result result = alone.run_tool(profile_program, in.particles, in.orientations);
        ASSERT_EQ(result.status, 0) << result.err;
        in.feret = alone.dir.read("data/feret");
        in.volume_function = alone.dir.read("data/volume_function");
    }
    // With equal tables, which() would name input 0 for both runs, and a mixture could not be
    // seen.
    ASSERT_NE(inputs[0].feret, inputs[1].feret);
    ASSERT_NE(inputs[0].volume_function, inputs[1].volume_function);

    workdir w;
    for (unsigned k = 0; k < 2; ++k) {
        w.dir.write("p" + std::to_string(k) + ".txt", inputs[k].particles);
        w.dir.write("o" + std::to_string(k) + ".txt", inputs[k].orientations);
    }
    // The member pointer lets one lambda serve both tables. -1 means that the text matches neither
    // input, as a partly written table would, and ends the test at once; a mixture is only
    // counted.
    const auto which = [&inputs](const std::string& text, std::string input::*table) {
        return text == inputs[0].*table ? 0 : text == inputs[1].*table ? 1 : -1;
    };
    int mixed = 0;
    constexpr int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        // Both runs are started before either is waited for; otherwise they would follow one
        // another and not compete for data/.
        const pid_t a = start(profile_program, {"p0.txt", "o0.txt"}, w.dir.path());
        const pid_t b = start(profile_program, {"p1.txt", "o1.txt"}, w.dir.path());
        const int status_a = wait_status(a);
        const int status_b = wait_status(b);
        ASSERT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0) << "round " << round;
        ASSERT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0) << "round " << round;
        const int feret_from = which(w.dir.read("data/feret"), &input::feret);
        const int profile_from = which(w.dir.read("data/volume_function"), &input::volume_function);
        ASSERT_NE(feret_from, -1) << "round " << round;
        ASSERT_NE(profile_from, -1) << "round " << round;
        // Adds 1 when, for example, feret comes from input 0 and volume_function from input 1. The
        // loop goes on, so that the message can give the number of such rounds.
        mixed += feret_from != profile_from;
    }
    EXPECT_EQ(mixed, 0) << "rounds out of " << rounds << " that left the tables of two runs";
    EXPECT_EQ(w.dir.list("data"), profile_tables);
}

TEST(result_commit_test, a_signal_while_writing_removes_the_temporary_files) {
    // Big enough that writing the tables takes a while.
    scratch_dir packing;
    const std::string particles = packing.path() + "/p.txt";
    const std::string orientations = packing.path() + "/o.txt";
    ASSERT_EQ(run(FERET_MAKE_PACKING, {"--count", "50000", "--seed", "1", particles, orientations}, packing.path())
                  .status,
              0);
    struct program_run {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> tables;  // in data/
        std::string counted;              // a table and its lines after a complete run
        std::size_t lines;
    };
    // The feret table of a complete run has one line for each of the 50000 particles, and
    // table.tsv has one more.
    const program_run runs[] = {
        {profile_program, {particles, orientations}, profile_tables, "feret", 50000},
        {command_program,
         {"profile", "--box", "-0.5", "1.5", "-0.5", "1.5", "-0.5", "1.5", "--orientation-file", orientations, "-o",
          "data/table.tsv", particles},
         {"table.tsv"},
         "table.tsv",
         50001},
    };
    struct row {
        int sig;
        bool ignored_at_start;  // as under nohup: the run goes on
    };
    for (const program_run& p : runs) {
        // SIGKILL cannot be caught, so no handler can remove anything; that row passes only if the
        // temporary files have no name yet and vanish with the process.
        for (const row& r : {row{SIGTERM, false}, row{SIGINT, false}, row{SIGHUP, false}, row{SIGHUP, true},
                           row{SIGKILL, false}}) {
            SCOPED_TRACE(p.program + ": " + strsignal(r.sig) + (r.ignored_at_start ? ", ignored at start" : ""));
            workdir w;
            write_earlier_results(w, p.tables);
            const pid_t pid = start(p.program, p.args, w.dir.path(), w.dir.path() + "/log", [&r] {
                if (r.ignored_at_start) std::signal(r.sig, SIG_IGN);
            });
            int status = 0;
            bool ended = false;
            while (!(ended = has_ended(pid, status)) && !has_temporary_file(w, pid)) usleep(1000);
            // Fatal, because the child has been reaped by then and its pid no longer belongs to
            // it, so kill() must not be reached.
            ASSERT_FALSE(ended) << "the run ended before writing: " << w.dir.read("log");
            kill(pid, r.sig);
            status = wait_status(pid);
            if (r.ignored_at_start) {
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), 0) << w.dir.read("log");
                EXPECT_EQ(w.dir.list("data"), p.tables);
                EXPECT_EQ(lines(w.dir.read("data/" + p.counted)).size(), p.lines);
            } else {
                // The run must end by the signal itself and not by an exit code, so that whoever
                // started it can see what stopped it.
                ASSERT_TRUE(WIFSIGNALED(status)) << w.dir.read("log");
                EXPECT_EQ(WTERMSIG(status), r.sig);
                expect_earlier_results_only(w, p.tables);
            }
        }
    }
}

TEST(result_commit_test, file_size_limit_is_a_write_error_even_with_sigxfsz_at_its_default) {
    struct row {
        // A reference is enough, because each row names one of the constants at the top of the
        // file, which outlive the loop.
        const std::string& program;
        std::vector<std::string> args;
        std::vector<std::string> tables;
        const char* written_first;
    };
    const std::vector<std::string> tools_args = {"p.txt", "o.txt"};
    for (const row& r : {row{clip_program, tools_args, {"feret_small"}, "feret_small"},
                         row{profile_program, tools_args, profile_tables, "volume_function"},
                         row{command_program,
                             {"extents", "--box", "0", "1", "0", "1", "0", "1", "--orientation-file", "o.txt", "-o",
                              "./data/t.tsv", "p.txt"},
                             {"t.tsv"},
                             "t.tsv"}}) {
        SCOPED_TRACE(r.program);
        workdir w;
        write_earlier_results(w, r.tables);
        w.dir.write("p.txt", particle_text(random_spheres(60, 5)));
        w.dir.write("o.txt", orientation_text(random_vectors(60, 6)));
        // The limit holds for the log too: room for the command's lines on
        // standard error, none for any table.
        const pid_t pid = start(r.program, r.args, w.dir.path(), w.dir.path() + "/log", [] {
            // Only the soft limit is lowered; the hard one is read first and written back
            // unchanged. No file the program writes can then grow beyond 400 bytes, and the limit
            // passes through exec.
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 400;
            setrlimit(RLIMIT_FSIZE, &limit);
        });
        const int status = wait_status(pid);
        // Going past the limit raises SIGXFSZ, which ends a process by default, and start() has
        // set that default. A normal exit therefore shows that the program deals with the signal
        // itself and gets EFBIG, "File too large", from the write.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string program_name = r.program.substr(r.program.rfind('/') + 1);
        const std::vector<std::string> log = lines(w.dir.read("log"));
        ASSERT_FALSE(log.empty());
        // Only the last line is compared, since the command may have written other lines before
        // its error.
        EXPECT_EQ(log.back(), program_name + ": cannot write ./data/" + r.written_first + ": File too large");
        expect_earlier_results_only(w, r.tables);
    }
}
