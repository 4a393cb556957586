#ifndef FERET_TESTS_FUZZ_SUPPORT_HH
#define FERET_TESTS_FUZZ_SUPPORT_HH

// What the fuzz targets share: files in memory and gzip-compressed inputs.
// Header-only, as each target is a program of its own; a fault here aborts,
// as libFuzzer expects.

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

namespace fuzz_support {

/** A file that holds `bytes`, readable by path, without touching the disk. */
struct memory_file {
    int fd;
    std::string path;
    explicit memory_file(const std::string& bytes) : fd(memfd_create("fuzz", 0)) {
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~memory_file() { close(fd); }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
};

/** `text` as one gzip member. */
inline std::string gzip(const std::string& text) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace fuzz_support

#endif
