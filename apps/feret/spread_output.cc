#include "apps/feret/spread_output.hh"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

#include "apps/feret/table_output.hh"
#include "distributed/distributed.hh"
#include "feret/dump_writer.hh"
#include "feret/result_file.hh"

#include <fcntl.h>
#include <mpi.h>
#include <time.h>
#include <unistd.h>

namespace feret::distributed {

namespace {

// Text a rank gathers before it writes or sends it: many small pieces make
// few large writes and messages. Rank 0 of a stream also holds one such
// chunk of another rank's text at a time.
constexpr std::size_t chunk_size = std::size_t(4) << 20;
// The most one MPI-IO call writes (its count is an int).
constexpr std::size_t largest_write = std::size_t(1) << 30;

enum class mode : int {
    stream = 0,  // rank 0 writes everything through table_output
    shared = 1,  // every rank writes its own bytes of the staged file
};

std::string short_text(int rank, std::uint64_t written, std::uint64_t announced) {
    return "rank " + std::to_string(rank) + " wrote " + std::to_string(written) + " bytes of a run where it announced " +
           std::to_string(announced);
}

}  // namespace

struct spread_output::impl {
    mode how = mode::stream;
    int me = 0;
    int size = 1;
    std::string path;  // as given, for messages
    bool compressed = false;  // stream: into a compressed file

    // Rank 0, stream: the output as one process writes it.
    std::unique_ptr<command::table_output> table;
    // Rank 0, shared: the staged file the ranks fill.
    std::unique_ptr<output_file> staged;

    // The run in progress.
    bool in_run = false;
    std::uint64_t announced = 0;
    std::uint64_t written = 0;  // everything write_mine was given, also past `announced`
    std::string chunk;          // this rank's text not yet written or sent
    std::string temporary;      // shared: the staged file's name
    // The first fault of this rank, thrown on every rank at the next collective member.
    std::string fault;

    void keep_fault(const std::string& what) {
        if (fault.empty()) fault = what;
    }
    void throw_fault() const {
        if (!fault.empty()) throw std::runtime_error(fault);
    }

    // Rank 0, stream: writes text through the table (`packed`: whole gzip
    // members as they are), keeping its fault.
    void put_table(std::string_view text, bool packed = false) {
        if (!fault.empty() || text.empty()) return;
        try {
            if (packed) table->write_packed(text);
            else table->write(text);
        } catch (const std::bad_alloc&) {
            keep_fault("out of memory");
        } catch (const std::exception& e) {
            keep_fault(e.what());
        }
    }

    MPI_Comm comm = MPI_COMM_NULL;  // the ranks' own, so that no other message matches ours
    MPI_File file = MPI_FILE_NULL;  // shared: this rank's handle on the staged file
    int reserve_fd = -1;            // shared: the same file, to reserve the rank's bytes before they are written
    std::uint64_t file_size = 0;    // shared: what the runs so far wrote
    std::uint64_t offset = 0;       // shared: where this rank's next byte goes
    std::uint64_t run_total = 0;    // shared: the run's bytes over every rank
    // Stream, ranks other than 0: the chunk in flight, and its buffer.
    MPI_Request sending = MPI_REQUEST_NULL;
    std::unique_ptr<std::string> in_flight = std::make_unique<std::string>();
    std::string received;  // rank 0, stream: one chunk of another rank's text
    // Stream into a compressed file: the ranks other than 0 send their
    // chunks as whole gzip members, packed on their own cores.
    std::unique_ptr<gzip_packer> packer;

    static constexpr int data_tag = 1;
    static constexpr int end_tag = 2;

    ~impl() {
        int finalized = 0;
        MPI_Finalized(&finalized);
        if (finalized) return;
        if (sending != MPI_REQUEST_NULL) {
            // A run abandoned without end_ordered(): rank 0 will not take
            // the chunk in flight. The send is left to MPI, and its buffer
            // with it, rather than waited for.
            MPI_Request_free(&sending);
            static_cast<void>(in_flight.release());
        }
        if (file != MPI_FILE_NULL) {
            const cleanup_deferred lock_test_file_removed;
            MPI_File_close(&file);
        }
        if (reserve_fd >= 0) ::close(reserve_fd);
        if (comm != MPI_COMM_NULL) MPI_Comm_free(&comm);
    }

    // Shared: claims the disk space of this rank's next `bytes` bytes before
    // any of them is written. A full disk or the file size limit then fails
    // here, where the fault is ours to report, and not in the MPI library's
    // write (which prints lines of its own about it). File systems that
    // cannot reserve space are written without.
    void reserve(std::uint64_t bytes) {
        if (bytes == 0 || reserve_fd < 0 || !fault.empty()) return;
        int err = 0;
        do
            err = ::fallocate(reserve_fd, 0, static_cast<off_t>(offset), static_cast<off_t>(bytes)) == 0 ? 0 : errno;
        while (err == EINTR);
        if (err == EOPNOTSUPP || err == ENOSYS) {
            ::close(reserve_fd);
            reserve_fd = -1;
        } else if (err != 0) {
            keep_fault("cannot write " + path + ": " + std::strerror(err));
        }
    }

    // The errno value an MPI-IO fault stands for: the class's own where it
    // has one, else what the failing write left in errno (MPI-IO over
    // POSIX files returns a bare error for EFBIG, EIO and the like), if it
    // is one a write gives.
    static int reason_of(int code, int saved_errno) {
        int error_class = MPI_ERR_OTHER;
        MPI_Error_class(code, &error_class);
        switch (error_class) {
            case MPI_ERR_NO_SPACE: return ENOSPC;
            case MPI_ERR_QUOTA: return EDQUOT;
            case MPI_ERR_ACCESS: return EACCES;
            case MPI_ERR_READ_ONLY: return EROFS;
            case MPI_ERR_NO_SUCH_FILE: return ENOENT;
            default: break;
        }
        switch (saved_errno) {
            case EFBIG: case ENOSPC: case EDQUOT: case EIO: case EROFS: case EACCES: case EPERM: case ESTALE:
            case ENXIO: case EBADF:
                return saved_errno;
            default: return EIO;
        }
    }
    void keep_io_fault(int code, int saved_errno) {
        keep_fault("cannot write " + path + ": " + std::strerror(reason_of(code, saved_errno)));
    }

    // Shared: writes text at this rank's next offset, in calls of at most largest_write bytes.
    void put_file(std::string_view text) {
        while (!text.empty() && fault.empty()) {
            const int count = static_cast<int>(std::min(text.size(), largest_write));
            MPI_Status status;
            errno = 0;
            const int code = MPI_File_write_at(file, static_cast<MPI_Offset>(offset), text.data(), count, MPI_BYTE,
                                               &status);
            const int saved_errno = errno;
            if (code != MPI_SUCCESS) return keep_io_fault(code, saved_errno);
            int done = 0;
            MPI_Get_count(&status, MPI_BYTE, &done);
            if (done <= 0) return keep_io_fault(MPI_ERR_IO, saved_errno != 0 ? saved_errno : EIO);
            offset += static_cast<std::uint64_t>(done);
            text.remove_prefix(static_cast<std::size_t>(done));
        }
    }

    // Stream into a compressed file, ranks other than 0: packs `text` as the
    // message in flight (sent, or none); false, the fault kept, when there
    // is no memory for it.
    bool pack_in_flight(std::string_view text) {
        try {
            in_flight->clear();
            packer->pack(text, *in_flight);
            return true;
        } catch (const std::bad_alloc&) {
            keep_fault("out of memory");
            return false;
        }
    }
    // Stream, ranks other than 0: sends the chunk to rank 0 (packed, into a
    // compressed file) and starts a new one.
    void send_chunk() {
        if (chunk.empty()) return;
        patient_wait(sending);
        if (!packer) in_flight->swap(chunk);
        else if (!pack_in_flight(chunk)) return chunk.clear();
        chunk.clear();
        MPI_Isend(in_flight->data(), static_cast<int>(in_flight->size()), MPI_BYTE, 0, data_tag, comm, &sending);
    }
    // Stream, ranks other than 0: sends a piece too large for the chunk as
    // it is, or packed a chunk's worth at a time.
    void send_whole(std::string_view text) {
        patient_wait(sending);
        while (!text.empty()) {
            const std::size_t n = std::min(text.size(), chunk_size);
            std::string_view message = text.substr(0, n);
            if (packer) {
                if (!pack_in_flight(message)) return;
                message = *in_flight;
            }
            MPI_Isend(message.data(), static_cast<int>(message.size()), MPI_BYTE, 0, data_tag, comm, &sending);
            patient_wait(sending);
            text.remove_prefix(n);
        }
    }
    // Stream, rank 0: writes the texts of ranks 1, 2, ... in turn, each
    // whole, as its chunks come; a rank's text ends with a message of its own.
    void take_others() {
        for (int from = 1; from < size; ++from) {
            for (;;) {
                MPI_Status status;
                int arrived = 0;
                MPI_Iprobe(from, MPI_ANY_TAG, comm, &arrived, &status);
                while (!arrived) {
                    const timespec pause{0, 1000000};
                    nanosleep(&pause, nullptr);
                    MPI_Iprobe(from, MPI_ANY_TAG, comm, &arrived, &status);
                }
                int count = 0;
                MPI_Get_count(&status, MPI_BYTE, &count);
                received.resize(static_cast<std::size_t>(count));
                MPI_Recv(received.data(), count, MPI_BYTE, from, status.MPI_TAG, comm, MPI_STATUS_IGNORE);
                if (status.MPI_TAG == end_tag) break;
                put_table(received, compressed);
            }
        }
        received.clear();
        received.shrink_to_fit();
    }

    // Takes the next piece of this rank's text.
    void add(std::string_view piece) {
        const std::uint64_t room = announced - std::min(written, announced);
        written += piece.size();
        if (piece.size() > room) piece = piece.substr(0, static_cast<std::size_t>(room));
        if (piece.empty() || !fault.empty()) return;
        if (chunk.size() + piece.size() <= chunk_size) {
            chunk.append(piece);
            return;
        }
        pass_chunk();
        if (piece.size() < chunk_size) {
            chunk.append(piece);
            return;
        }
        // A large piece goes out without a copy.
        if (how == mode::shared) return put_file(piece);
        if (me != 0) return send_whole(piece);
        put_table(piece);
    }

    // Writes or sends what the chunk holds.
    void pass_chunk() {
        if (chunk.empty()) return;
        if (how == mode::shared) {
            put_file(chunk);
            chunk.clear();
            return;
        }
        if (me != 0) return send_chunk();
        put_table(chunk);
        chunk.clear();
    }
};

spread_output::spread_output(const std::string& path, const std::vector<std::string>& inputs, bool compress)
    : impl_(std::make_unique<impl>()) {
    impl& s = *impl_;
    s.me = rank();
    s.size = ranks();
    s.path = path;
    std::string temporary;
    together([&] {
        if (s.me != 0) return;
        if (path.empty()) {
            s.table = std::make_unique<command::table_output>(path, inputs, compress);
            return;
        }
        // The ranks open a staged file by its name.
        const bool shared = s.size > 1 && !compress;
        auto file = std::make_unique<output_file>(path, inputs, shared);
        if (!file->error().empty()) throw std::runtime_error(file->error());
        if (shared && !file->streamed()) {
            s.how = mode::shared;
            temporary = file->temporary();
            s.staged = std::move(file);
        } else {
            s.table = std::make_unique<command::table_output>(std::move(file), compress);
        }
    });
    s.chunk.reserve(chunk_size);
    if (s.size == 1) return;
    MPI_Comm_dup(MPI_COMM_WORLD, &s.comm);
    long long head[2] = {static_cast<long long>(s.how), static_cast<long long>(temporary.size())};
    MPI_Bcast(head, 2, MPI_LONG_LONG, 0, s.comm);
    s.how = static_cast<mode>(head[0]);
    if (s.how != mode::shared) {
        s.compressed = compress && !path.empty();
        if (s.compressed && s.me != 0) s.packer = std::make_unique<gzip_packer>();
        return;
    }
    temporary.resize(static_cast<std::size_t>(head[1]));
    MPI_Bcast(temporary.data(), static_cast<int>(temporary.size()), MPI_CHAR, 0, s.comm);
    s.temporary = temporary;
    // Each rank opens the file on its own: a rank that cannot (a directory
    // other nodes do not see) fails alone, and the others close theirs
    // without waiting for it. Their writes never share a byte.
    together([&] {
        MPI_File_set_errhandler(MPI_FILE_NULL, MPI_ERRORS_RETURN);
        errno = 0;
        // MPI makes a lock test file beside it, named after it, and removes
        // it again: a signal waits for that.
        int code = MPI_SUCCESS;
        {
            const cleanup_deferred lock_test_file_removed;
            code = MPI_File_open(MPI_COMM_SELF, temporary.c_str(), MPI_MODE_WRONLY, MPI_INFO_NULL, &s.file);
        }
        const int saved_errno = errno;
        if (code != MPI_SUCCESS) {
            s.file = MPI_FILE_NULL;
            s.keep_io_fault(code, saved_errno);
            s.throw_fault();
        }
        MPI_File_set_errhandler(s.file, MPI_ERRORS_RETURN);
        s.reserve_fd = ::open(temporary.c_str(), O_WRONLY | O_CLOEXEC);
    });
}

spread_output::~spread_output() = default;

void spread_output::begin_ordered(std::size_t mine) {
    impl& s = *impl_;
    if (s.in_run) throw std::logic_error("spread_output: a run begun inside a run");
    s.in_run = true;
    s.announced = mine;
    s.written = 0;
    if (s.how == mode::shared) {
        const std::uint64_t count = mine;
        std::uint64_t before = 0;
        MPI_Exscan(&count, &before, 1, MPI_UINT64_T, MPI_SUM, s.comm);
        if (s.me == 0) before = 0;  // MPI leaves rank 0's undefined
        MPI_Allreduce(&count, &s.run_total, 1, MPI_UINT64_T, MPI_SUM, s.comm);
        s.offset = s.file_size + before;
        s.reserve(count);
    }
}

void spread_output::write_mine(std::string_view piece) {
    impl& s = *impl_;
    if (!s.in_run) throw std::logic_error("spread_output: text written outside a run");
    s.add(piece);
}

void spread_output::end_ordered() {
    impl& s = *impl_;
    if (!s.in_run) throw std::logic_error("spread_output: a run ended that was not begun");
    s.in_run = false;
    s.pass_chunk();
    if (s.how == mode::stream && s.size > 1) {
        if (s.me == 0) {
            s.take_others();
        } else {
            patient_wait(s.sending);
            MPI_Isend(nullptr, 0, MPI_BYTE, 0, impl::end_tag, s.comm, &s.sending);
            patient_wait(s.sending);
        }
        // The ranks done first wait here, not spinning, for rank 0 to write the rest.
        MPI_Request all_done;
        MPI_Ibarrier(s.comm, &all_done);
        patient_wait(all_done);
    }
    s.file_size += s.run_total;
    s.run_total = 0;
    together([&] {
        s.throw_fault();
        if (s.written != s.announced) throw std::logic_error(short_text(s.me, s.written, s.announced));
    });
}

void spread_output::end_frame() {
    impl& s = *impl_;
    if (s.in_run) throw std::logic_error("spread_output: a frame ended inside a run");
    together([&] {
        s.throw_fault();
        if (s.table) s.table->end_frame();
        else if (s.staged && !s.staged->flush()) throw std::runtime_error(s.staged->error());
    });
}

std::string spread_output::path_for_writers() {
    impl& s = *impl_;
    if (s.how == mode::shared) return s.temporary;
    if (s.size == 1 && s.table && s.table->staged()) return s.table->file()->path_for_writers();
    return {};
}

void spread_output::commit() {
    impl& s = *impl_;
    if (s.in_run) throw std::logic_error("spread_output: committed inside a run");
    if (s.file != MPI_FILE_NULL) {
        // Every rank's bytes are in the file before rank 0 renames it.
        errno = 0;
        int code = MPI_SUCCESS;
        {
            const cleanup_deferred lock_test_file_removed;  // as at the open
            code = MPI_File_close(&s.file);
        }
        const int saved_errno = errno;
        s.file = MPI_FILE_NULL;
        if (s.reserve_fd >= 0) ::close(s.reserve_fd);
        s.reserve_fd = -1;
        if (code != MPI_SUCCESS) s.keep_io_fault(code, saved_errno);
    }
    together([&] { s.throw_fault(); });
    // A rank that has seen mpirun begin to end the job (its SIGCONT) makes
    // every rank wait for the SIGTERM that follows before rank 0 commits.
    hold_if_continued(sum_over_ranks(continued() ? 1 : 0) > 0);
    together([&] {
        s.throw_fault();
        if (s.table) s.table->commit();
        else if (s.staged && !s.staged->commit()) throw std::runtime_error(s.staged->error());
    });
}

}  // namespace feret::distributed
