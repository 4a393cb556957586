#ifndef FERET_ANALYSIS_RESULT_FILE_HH
#define FERET_ANALYSIS_RESULT_FILE_HH

// Result tables are written to a temporary dot-named file beside their final
// name and renamed onto it only once complete, so that a failed run never
// leaves a truncated table and never destroys an earlier result.

#include <string>
#include <string_view>

namespace feret {

/**
 * Checks that the directory of `target` (e.g. "./data" for
 * "./data/feret_small") exists and is writable. Returns "" or a message
 * "cannot write <target>: <reason>". The directory is never created.
 */
std::string check_result_directory(const std::string& target);

/** A result file under construction. Removes its temporary file unless committed. */
class staged_file {
public:
    /** Creates the temporary file for `target` with mode 0666 less the umask. */
    explicit staged_file(std::string target);
    ~staged_file();
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;

    /** Appends text; buffered. Errors are kept and reported by finish(). */
    void write(std::string_view text);
    /** Flushes and closes the temporary file; false (see error()) if anything failed. */
    bool finish();
    /** Finishes, then renames the temporary file onto the target; false (see error()) on failure. */
    bool commit();

    /** "cannot write <target>: <reason>" after a failure. */
    const std::string& error() const { return error_; }
    const std::string& target() const { return target_; }

private:
    void fail(int err);
    void flush_buffer();
    void write_out(std::string_view text);

    std::string target_;
    std::string temporary_;
    std::string buffer_;
    std::string error_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace feret

#endif
