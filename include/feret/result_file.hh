#ifndef FERET_RESULT_FILE_HH
#define FERET_RESULT_FILE_HH

// Result tables are written to a temporary file beside their final name (a
// file with no name where the file system allows it, so that even a killed
// run leaves nothing) and renamed onto it only once complete, so that a failed run never
// leaves a truncated table and never destroys an earlier result. The tables
// of one run are renamed into place together, under a lock on their
// directory, so that a run replaces all of its earlier results or none, and
// two runs in the same directory never leave a mix of their tables. A run
// ended by SIGINT, SIGTERM, SIGHUP or SIGPIPE (once install_cleanup_handlers
// has been called) removes its temporary files and puts back any earlier
// result its commit had already replaced.

#include <memory>
#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

namespace feret {

/**
 * Checks that the directory of `target` (e.g. "./data" for
 * "./data/feret_small") exists and is writable. Returns "" or a message
 * "cannot write <target>: <reason>". The directory is never created.
 */
std::string check_result_directory(const std::string& target);

/**
 * A result file under construction. Removes its temporary file unless
 * committed (also when the process ends by one of the signals of
 * install_cleanup_handlers). Any number can be alive at once (each holds
 * an entry of about 12 kB in the signal handlers' registry, kept for the
 * next file once it is gone). Not movable; one thread at a time per object.
 */
class staged_file {
public:
    /**
     * Creates the temporary file for `target`, in its directory, with mode
     * 0666 less the umask: a file with no name (O_TMPFILE) that finish()
     * names "<dir>/.<name>.unfinished.<pid>.<n>.tmp" for the rename, so that
     * a run killed before (even by SIGKILL) leaves nothing behind; with that
     * name at once when `named` (other processes open it by its name) or
     * where the file system has no unnamed files. (<name> is cut short where
     * the whole would pass the system's limit on a file name.) Messages
     * name the file as `shown`, or as `target` when `shown` is empty.
     */
    explicit staged_file(std::string target, std::string shown = {}, bool named = false);
    ~staged_file();
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    /** Appends text; buffered. Errors are kept and reported by finish(). */
    void write(std::string_view text);
    /** Flushes, names (a file with no name) and closes the temporary file; false (see error()) if anything failed. */
    bool finish();
    /** Finishes, then renames the temporary file onto the target as commit_results does; false (see error()) on failure. */
    bool commit();

    /** "cannot write <target>: <reason>" (or <shown>) after a failure. */
    const std::string& error() const { return error_; }
    const std::string& target() const { return target_; }
    /** The temporary file's path; "" once committed, before finish() names an unnamed one, or when it could not be created. */
    const std::string& temporary() const { return temporary_; }
    /**
     * The temporary file's name, for another writer (a library that opens
     * files by their real path) to open it for reading and writing; a file
     * with no name is given its name now (a run killed by SIGKILL from then
     * on leaves it behind). "" when it could not be created or is committed.
     */
    std::string path_for_writers();

private:
    friend std::string commit_results(const std::vector<staged_file*>& files);

    void fail(int err);
    void give_name();
    // Names a file with no name yet, then closes it; false (see error()) if either failed.
    bool seal();
    void flush_buffer();
    void write_out(std::string_view text);

    std::string target_;
    std::string shown_;
    std::string temporary_;
    std::string buffer_;
    std::string error_;
    int fd_ = -1;
    bool unnamed_ = false;  // fd_ is a file with no name yet
    int slot_ = -1;  // entry in the signal handlers' registry, or -1
};

/**
 * Finishes the staged files, then replaces all their targets or none of
 * them; returns "" or the first failing file's error() ("cannot write
 * <target>: <reason>"). Under an exclusive flock on each target's directory
 * (waiting for a concurrent commit there), it names the files that have no
 * name yet and closes them (a fault there fails the commit), then checks every target: one
 * that is a directory, or whose earlier version cannot be kept aside as a
 * hard link ".<name>.<pid>.<n>.old", fails the commit before anything is
 * renamed. It then renames the files in the given order; if a rename fails,
 * the targets already replaced get their earlier versions back (or are
 * removed if there were none). The links are removed in the end. Files
 * already committed, or given twice, are not checked for.
 */
std::string commit_results(const std::vector<staged_file*>& files);

/**
 * The file a command line names for a table ("-o PATH"), opened as what it
 * is:
 * - a regular file, or nothing yet: a staged_file, renamed onto it by
 *   commit(). Through a symbolic link (or a chain of them, or a dangling one)
 *   the file staged and replaced is the link's final target, beside it; the
 *   links stay.
 * - a FIFO, a character device, a socket or any other file that is not
 *   regular: written directly, as a stream, buffered until flush() or
 *   commit();
 * - a directory: refused (EISDIR).
 * A path that is the same file (device and inode, whatever the path) as one
 * of `inputs` is refused before anything is opened or written: error() is
 * then "cannot write PATH: it is the same file as the input INPUT". Inputs
 * that do not exist are left out of the comparison.
 */
class output_file {
public:
    /** `named`: a staged file has its name from the start (for temporary()). */
    output_file(std::string path, const std::vector<std::string>& inputs, bool named = false);
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    /** True when writes go straight to the file (not regular), so that its reader sees them as they come. */
    bool streamed() const { return fd_ >= 0; }
    /** Appends text; buffered. Errors are kept for flush() and commit(). */
    void write(std::string_view text);
    /** Streamed: passes on what is buffered. False (see error()) once anything failed. */
    bool flush();
    /** Puts the table in place: commits the staged file, or flushes and closes the stream. False (see error()) on failure. */
    bool commit();
    /** "" or "cannot write PATH: <reason>" naming the path as given; set by the constructor when it cannot open. */
    const std::string& error() const { return error_; }
    /**
     * Staged: the temporary file commit() renames into place, which other
     * writers may fill (at offsets of their own) if nothing is written
     * through this object. "" when streamed.
     */
    std::string temporary() const { return staged_ ? staged_->temporary() : std::string(); }
    /** Staged: staged_file::path_for_writers(), for a writer that fills the file itself. "" when streamed. */
    std::string path_for_writers() { return staged_ ? staged_->path_for_writers() : std::string(); }
    /** The path as given. */
    const std::string& path() const { return path_; }

private:
    friend class output_set;
    struct refused {};
    // A file not opened: error() is `why`.
    output_file(std::string path, std::string why, refused);

    std::string path_;
    std::unique_ptr<staged_file> staged_;
    std::string buffer_;
    std::string error_;
    int fd_ = -1;
};

/**
 * Every file one run writes, under one set of rules, whatever its kind (a
 * table, a drawing, a collection of files, ...): a new kind of output joins
 * by opening its file here, one call, and writing to it.
 * - open() opens the path as output_file does (links followed to their
 *   target, FIFOs and devices written as streams, directories refused), and
 *   refuses before anything is opened or written a path that is one of the
 *   run's inputs (the orientation file and other files read among them) or a
 *   file this set opened before: the same (device, inode) through any path
 *   and any links, or for a file that does not exist yet the same name in the
 *   same directory once links are followed. error() then reads "cannot write
 *   PATH: it is the same file as the input INPUT" or "... as the output
 *   OTHER".
 * - commit() puts every output in place together, once the run has written
 *   them all: the streams are flushed and closed first (a fault there leaves
 *   every staged file as it was), then the staged files are renamed into
 *   place by commit_results, all of them or none. A set destroyed without a
 *   commit leaves every staged target as it was.
 * A stream's reader gets its text as the run writes it, and a failed run
 * cannot take back what it has already read. A new output of the command
 * (the run's set is in feret_command.cc):
 *
 *     output_file& f = outputs.open(path);
 *     if (!f.error().empty()) throw std::runtime_error(f.error());
 *     f.write(text);  // as often as needed; f.flush() reports write faults
 *
 * and the run's end commits it with the others.
 */
class output_set {
public:
    /** `inputs`: every file the run reads, as given ("" and "-" are left out). */
    explicit output_set(std::vector<std::string> inputs);
    ~output_set();
    output_set(const output_set&) = delete;
    output_set& operator=(const output_set&) = delete;

    /**
     * Opens `path` as one of the run's outputs (`named` as output_file takes
     * it); check error() of the file returned, which lives as long as the set.
     */
    output_file& open(const std::string& path, bool named = false);
    /** Leaves an opened file out of the run: its staged file is removed now, a stream closed; commit() passes it by. */
    void leave_out(output_file& file);
    /** Puts every output opened and not left out in place, as above; "" or the first fault ("cannot write ..."). */
    std::string commit();

private:
    struct entry;
    std::vector<std::string> inputs_;
    std::vector<std::unique_ptr<entry>> files_;
};

/**
 * Makes the process ignore SIGXFSZ, so that a write past the file size limit
 * fails with EFBIG and is reported like any write error, and installs
 * handlers for SIGINT, SIGTERM, SIGHUP and SIGPIPE that remove the temporary
 * files and ".old" links of the live staged files, put back the earlier
 * results of a commit cut short between its renames, and end the process by
 * the same signal. A signal ignored when this is called (nohup, background
 * jobs) stays ignored. Meant to be called once, at the start of main.
 */
void install_cleanup_handlers();

/**
 * From now on, every commit keeps what it replaced (the earlier versions as
 * links beside their targets, or the knowledge that there were none) until
 * settle_commits(): a cleanup signal before then puts every earlier result
 * back, as if the commit had not happened. For a process whose end is told
 * by another (mpirun's status): its outputs stay undone until it is about
 * to exit. The entries of the signal handlers' registry stay taken until
 * then too.
 */
void keep_commits_undoable();

/** Drops what the commits since keep_commits_undoable() kept: their results stay. */
void settle_commits();

/**
 * For the processes of a launcher that ends a job by sending SIGCONT, then
 * after a pause SIGTERM (mpirun, whose pause is its
 * odls_base_sigkill_timeout): makes SIGCONT a warning. Once one has come,
 * hold_if_continued(), which commit_results calls before it renames
 * anything, waits `seconds` for the SIGTERM that may follow (whose handler
 * ends the process and leaves every earlier result), and then goes on: a
 * SIGCONT that only resumed a stopped process costs that pause. Meant to be
 * called once, after install_cleanup_handlers.
 */
void hold_commits_after_sigcont(double seconds);

/** True when a SIGCONT has come (after hold_commits_after_sigcont) and not been waited out yet. */
bool continued();

/**
 * When continued(), or `warned` (another process of the job has seen one):
 * waits the pause set by hold_commits_after_sigcont, then clears the
 * warning. Does nothing before hold_commits_after_sigcont.
 */
void hold_if_continued(bool warned = false);

/**
 * While alive, a cleanup signal (install_cleanup_handlers) waits to end the
 * process: for a library call that makes a file of its own beside a staged
 * file and removes it before it returns (MPI's file open and close make a
 * lock test file named after the file opened), so that a signal in between
 * does not leave that file behind. Around short calls that never wait for
 * another process only; one at a time in a thread.
 */
class cleanup_deferred {
public:
    cleanup_deferred();
    ~cleanup_deferred();
    cleanup_deferred(const cleanup_deferred&) = delete;
    cleanup_deferred& operator=(const cleanup_deferred&) = delete;

private:
    sigset_t old_mask_;
};

}  // namespace feret


#endif
