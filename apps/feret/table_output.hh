#ifndef FERET_COMMAND_TABLE_OUTPUT_HH
#define FERET_COMMAND_TABLE_OUTPUT_HH

// The feret command's table: where it goes, its header and its rows, each
// number in its shortest text, formatted on the workers. Part of the command,
// not of the installed library.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "feret/dump_writer.hh"
#include "feret/measure.hh"
#include "feret/result_file.hh"

namespace feret::command {

// Where the table goes: the file of -o (staged, or streamed into a FIFO or
// device), compressed on the way with `compress`, or standard output frame
// by frame, as it is.
class table_output {
public:
    table_output(const std::string& path, const std::vector<std::string>& inputs, bool compress = false) {
        if (path.empty()) return;
        file_ = std::make_unique<output_file>(path, inputs);
        if (!file_->error().empty()) throw std::runtime_error(file_->error());
        if (compress) encoder_ = std::make_unique<gzip_encoder>();
    }
    // The table into `file`, opened without error.
    table_output(std::unique_ptr<output_file> file, bool compress) : file_(std::move(file)) {
        if (compress) encoder_ = std::make_unique<gzip_encoder>();
    }
    void write(std::string_view text) {
        if (encoder_) {
            packed_.clear();
            encoder_->write(text, packed_);
            return file_->write(packed_);
        }
        if (file_) return file_->write(text);
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) fail_standard_output();
    }
    /** True when the table goes to a staged file, which a failed run removes. */
    bool staged() const { return file_ && !file_->streamed(); }
    // A frame is complete: a stream passes it on.
    void end_frame() {
        if (encoder_ && file_->streamed()) {
            // Its reader can decompress the whole frame now.
            packed_.clear();
            encoder_->flush(packed_);
            file_->write(packed_);
        }
        if (file_) {
            if (!file_->flush()) throw std::runtime_error(file_->error());
        } else if (std::fflush(stdout) != 0) {
            fail_standard_output();
        }
    }
    void commit() {
        if (encoder_) {
            packed_.clear();
            encoder_->finish(packed_);
            file_->write(packed_);
        }
        if (file_) {
            if (!file_->commit()) throw std::runtime_error(file_->error());
        } else {
            end_frame();
        }
    }

private:
    [[noreturn]] static void fail_standard_output() {
        const int err = errno;
        throw std::runtime_error(std::string("cannot write standard output: ") + std::strerror(err != 0 ? err : EIO));
    }
    std::unique_ptr<output_file> file_;
    std::unique_ptr<gzip_encoder> encoder_;
    std::string packed_;
};

/** The header line: "timestep id" and `names`, tab-separated. */
std::string header_line(const std::vector<std::string>& names);

void append_integer(std::string& out, long long value);

/**
 * Writes the rows of positions [first, last) in order, each "TIMESTEP\t"
 * followed by what append_values(text, position) appends (the ID, then the
 * values, tab-separated, no line break), formatted on `workers` threads.
 */
void write_positions(table_output& out, long long timestep, std::size_t first, std::size_t last, int workers,
                     const std::function<void(std::string&, std::size_t)>& append_values);

/**
 * Writes the lines of positions [first, last) in order, each what
 * append_line(text, position) appends (without the line break), formatted on
 * `workers` threads.
 */
void write_lines(table_output& out, std::size_t first, std::size_t last, int workers,
                 const std::function<void(std::string&, std::size_t)>& append_line);

/**
 * Writes the text of positions [first, last) in order, each what
 * append_text(text, position) appends (line breaks and all: a position may
 * give no line or several), formatted on `workers` threads.
 */
void write_text(table_output& out, std::size_t first, std::size_t last, int workers,
                const std::function<void(std::string&, std::size_t)>& append_text);

/**
 * Appends one line a face: "STAMP" (the timestep and a tab, or nothing),
 * the particle's ID, the neighbour's, then `columns` (area, distance,
 * normal: nx ny nz), separated by tabs, or with `dump` by single spaces in
 * the dump's notation.
 */
void append_faces(std::string& t, const std::string& stamp, long long id, const cell_face* begin,
                  const cell_face* end, const std::function<long long(int)>& neighbour_id,
                  const std::vector<std::string>& columns, bool dump);

/** Appends "ID" and row `row` of every column, each after a tab: numbers in their shortest text, flags 0 or 1. */
void append_values(std::string& t, long long id, const std::vector<dump_column>& columns, std::size_t row);

/** Writes one frame's rows in the order of `order` (rows by ascending ID), formatted on `workers` threads. */
void write_frame(table_output& out, long long timestep, const std::vector<std::uint32_t>& order,
                 const particle_set& p, const std::vector<dump_column>& columns, int workers);

}  // namespace feret::command

#endif
