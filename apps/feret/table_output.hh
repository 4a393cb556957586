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

#include "core/format.hh"
#include "core/run.hh"
#include "feret/dump_writer.hh"
#include "feret/measure.hh"
#include "feret/result_file.hh"

namespace feret::command {

// Where the table goes: the file of -o (staged, or streamed into a FIFO or
// device), or standard output frame by frame, as it is. With `compress` the
// file is gzip, packed into whole members of gzip_member_text bytes of text
// or more (config.hh): write_text packs them on the workers that format the
// text, write() keeps short texts for the next member, and a stream gets
// every frame's members whole at the frame's end, so that its reader can
// decompress the frame at once.
class table_output {
public:
    table_output(const std::string& path, const std::vector<std::string>& inputs, bool compress = false);
    // The table into `file`, opened without error.
    table_output(std::unique_ptr<output_file> file, bool compress);
    // The table into `path` ("" for standard output) as one of the run's
    // outputs: `outputs` opens it and puts it in place with the others
    // (finish(), then outputs.commit()).
    table_output(output_set& outputs, const std::string& path, bool compress);
    ~table_output();
    table_output(const table_output&) = delete;
    table_output& operator=(const table_output&) = delete;

    /** Writes text; compressed, it is kept until a member's worth has come. */
    void write(std::string_view text);
    /** True when the file is gzip. */
    bool compressed() const { return compress_; }
    /** Readies packers 0 .. workers - 1 for pack(). */
    void ready_packers(int workers);
    /**
     * Appends `text` to `out` as one whole gzip member with packer `w`
     * (readied): threads may pack at once, each with a packer of its own.
     */
    void pack(std::string_view text, std::string& out, int w) { packers_[static_cast<std::size_t>(w)]->pack(text, out); }
    /** Writes whole gzip members, after the text kept so far (as a member of its own). */
    void write_packed(std::string_view members);
    /** The text kept for the next member (compressed output), for the caller to start that member with. */
    std::string& kept() { return kept_; }
    /** Room for the text of the chunks being formatted, kept from one window to the next. */
    text_rounds& rounds() { return rounds_; }
    text_rounds& member_rounds() { return member_rounds_; }
    /** True when the table goes to a staged file, which a failed run removes. */
    bool staged() const { return file_ && !file_->streamed(); }
    /** A frame is complete: a stream passes it on. */
    void end_frame();
    /** Writes what is kept (the last gzip member) and passes it on, leaving the file to be committed. */
    void finish();
    /** finish(), then puts the file in place. */
    void commit();
    /** The file of -o, null for standard output. */
    output_file* file() const { return file_; }

private:
    [[noreturn]] static void fail_standard_output();
    // Writes bytes as they are.
    void put(std::string_view bytes);
    // Packs the text kept into a member and writes it.
    void pack_kept();

    std::unique_ptr<output_file> owned_;
    output_file* file_ = nullptr;
    bool compress_ = false;
    std::vector<std::unique_ptr<gzip_packer>> packers_;
    std::string kept_;    // compressed: text not yet packed
    std::string member_;  // compressed: the member being written
    text_rounds rounds_, member_rounds_;
    bool any_member_ = false;
};

/** The header line: "timestep id" and `names`, tab-separated. */
std::string header_line(const std::vector<std::string>& names);

void append_integer(std::string& out, long long value);

/**
 * Writes the rows of positions [first, last) in order, each "TIMESTEP\t"
 * followed by what append_values(text, position) appends (the ID, then the
 * values, tab-separated, no line break), formatted on `workers` threads.
 */
void write_positions(table_output& out, long long timestep, std::size_t first, std::size_t last,
                     const chunk_workers& workers,
                     const std::function<void(std::string&, std::size_t)>& append_values);

/**
 * Writes the lines of positions [first, last) in order, each what
 * append_line(text, position) appends (without the line break), formatted on
 * `workers` threads.
 */
void write_lines(table_output& out, std::size_t first, std::size_t last, const chunk_workers& workers,
                 const std::function<void(std::string&, std::size_t)>& append_line);

/**
 * Writes the text of positions [first, last) in order, each what
 * append_text(text, position) appends (line breaks and all: a position may
 * give no line or several), formatted on `workers` threads, and packed
 * there when the output is compressed. The members start at the same
 * positions whatever the workers: the first rows_per_chunk positions are
 * formatted first, on the calling thread, and their length sets how many
 * positions make a member's worth of text.
 */
void write_text(table_output& out, std::size_t first, std::size_t last, const chunk_workers& workers,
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
