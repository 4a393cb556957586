#include "distributed/distributed.hh"

// The ranks and their launcher: whether this process is one of an MPI run,
// its rank, what it takes over from mpirun, and MPI's start and end.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <mpi.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "distributed/rank_state.hh"

namespace feret::distributed {

mpi_state& state() {
    static mpi_state s;
    return s;
}

namespace {

bool launched_by_mpirun() {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE", "PMI_RANK"})
        if (std::getenv(name)) return true;
    return false;
}

// The rank mpirun gave this process, from its environment (before MPI is started); -1 when none is given.
int launched_rank() {
    for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"})
        if (const char* value = std::getenv(name)) return std::atoi(value);
    return -1;
}

// Whether process `pid` is mpirun (or its other names).
bool is_launcher(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char name[32] = {0};
    const bool read = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    if (!read) return false;
    name[std::strcspn(name, "\n")] = '\0';
    for (const char* launcher : {"mpirun", "mpiexec", "orterun", "prterun"})
        if (std::strcmp(name, launcher) == 0) return true;
    return false;
}

}  // namespace

void attach_to_launcher() {
    if (!launched_by_mpirun()) return;
    const pid_t parent = getppid();
    if (!is_launcher(parent)) return;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) raise(SIGTERM);  // mpirun was gone before that
    if (launched_rank() != 0) return;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
    if (pidfd < 0) return;
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, stream, 0));
        if (fd < 0) continue;
        std::fflush(stream == STDOUT_FILENO ? stdout : stderr);
        // The pipe to mpirun stays open, unused, to the end: mpirun takes
        // both pipes closed for the end of the rank's output and stops
        // passing it standard input.
        fcntl(stream, F_DUPFD_CLOEXEC, 3);
        dup2(fd, stream);
        close(fd);
    }
    close(pidfd);
}

bool launched_as_root() { return launched_rank() == 0; }

bool start_up_refused(std::string& message) {
    message.clear();
    // The files at fault are mpirun's own: its limit counts (a rank may run
    // under a limit of its own, e.g. through prlimit).
    rlimit limit {};
    if (!launched_by_mpirun() || !is_launcher(getppid()) || prlimit(getppid(), RLIMIT_FSIZE, nullptr, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(start_up_file_size))
        return false;
    if (launched_rank() == 0)
        message = "mpirun's file size limit (ulimit -f) is " + std::to_string(limit.rlim_cur) +
                  " bytes: it must be " + std::to_string(start_up_file_size >> 20) +
                  " MiB or more (MPI's start-up writes shared-memory files of several MiB, and mpirun does not end "
                  "when it cannot)";
    return true;
}

std::string descriptor_hint(const std::string& path) {
    if (!launched_by_mpirun() || (path.rfind("/dev/fd/", 0) != 0 && path.rfind("/proc/self/fd/", 0) != 0)) return {};
    return " (mpirun hands its ranks no descriptor but standard input, output and error, so a process "
           "substitution <(...) cannot be read: pipe the input into '-' or write it to a FIFO)";
}

bool active() {
    mpi_state& s = state();
    if (!s.checked) {
        s.checked = true;
        if (launched_by_mpirun()) {
            int provided = 0;
            // Only the main thread calls MPI; the workers compute cells.
            MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
            MPI_Comm_rank(MPI_COMM_WORLD, &s.rank);
            MPI_Comm_size(MPI_COMM_WORLD, &s.size);
            s.on = s.size > 1;
            if (!s.on) MPI_Finalize();  // one rank: the plain run
        }
    }
    return s.on;
}

int rank() { return active() ? state().rank : 0; }

int ranks() { return active() ? state().size : 1; }

void finish() { MPI_Finalize(); }

}  // namespace feret::distributed
