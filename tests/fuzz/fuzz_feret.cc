// Fuzz target: whole feret runs, in-process, on small dumps (or particle
// files). Four bytes choose the options, the rest is the input text,
// optionally followed by a line "%%" and an orientation file (else one is
// made from the input's IDs when the options want one). Each input runs:
//
// - to standard output and with -o FILE: both succeed or both fail with
//   status 1; on success FILE holds exactly the bytes printed, on failure no
//   file (not even a staged one) is left;
// - when it succeeds: every frame's rows in ascending ID order, the frame's
//   volumes adding up to the box's (or the clip region's) volume within 1e-9;
//   --frames T for one of its timesteps prints exactly that frame's rows; the
//   input with each frame's atom lines shuffled prints the same bytes.
//
// Bigger inputs (more than 3 frames or 200 atoms in a frame) are refused
// early, so that runs stay fast.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "apps/feret/feret_command.hh"
#include "feret/dump.hh"
#include "feret/error.hh"

// Sanitizer reports go to the real standard error while the runs' own is
// silenced (absent in builds without sanitizers).
extern "C" void __sanitizer_set_report_fd(void*) __attribute__((weak));

#include "fuzz_support.hh"

namespace {

using fuzz_support::gzip;

constexpr std::size_t most_frames = 3;
constexpr long long most_atoms = 200;

void require(bool ok) {
    if (!ok) std::abort();
}

std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

void write_file(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    require(fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    close(fd);
}

bool read_file(const std::string& path, std::string& bytes) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bytes.clear();
    char buf[65536];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(got));
    close(fd);
    return true;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    require(d != nullptr);
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// A scratch directory for one input, removed with what is in it.
struct scratch {
    std::string dir;
    scratch() {
        char name[] = "/tmp/feret-fuzz-XXXXXX";
        require(mkdtemp(name) != nullptr);
        dir = name;
    }
    ~scratch() {
        for (const std::string& name : entries(dir)) unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
};

struct outcome {
    int status;
    std::string out;  // standard output
};

// parse_command_line and run_command on `args`, standard output captured and
// standard error silenced.
outcome run(const std::vector<std::string>& args) {
    static const int real_stderr = [] {
        const int fd = dup(2);
        if (__sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
        return fd;
    }();
    (void)real_stderr;
    std::vector<std::string> words{"feret"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    std::fflush(stdout);
    std::fflush(stderr);
    const int capture = memfd_create("fuzz-feret-stdout", 0);
    const int quiet = open("/dev/null", O_WRONLY);
    const int saved_out = dup(1), saved_err = dup(2);
    require(capture >= 0 && quiet >= 0 && saved_out >= 0 && saved_err >= 0);
    require(dup2(capture, 1) == 1 && dup2(quiet, 2) == 2);
    outcome o{1, ""};
    feret::command_options options;
    if (feret::parse_command_line(static_cast<int>(words.size()), argv.data(), options, o.status))
        o.status = feret::run_command(options);
    std::fflush(stdout);
    std::fflush(stderr);
    require(dup2(saved_out, 1) == 1 && dup2(saved_err, 2) == 2);
    close(saved_out);
    close(saved_err);
    close(quiet);
    const off_t size = lseek(capture, 0, SEEK_END);
    o.out.resize(static_cast<std::size_t>(size));
    require(pread(capture, &o.out[0], o.out.size(), 0) == size);
    close(capture);
    return o;
}

// What the fuzz target knows of the input before running: each frame's box,
// timestep, atom lines and IDs, as far as the dump reader reads it.
struct known_frame {
    long long timestep;
    double box[3][2];
    long long first_atom_line, atoms;
    std::vector<long long> ids;
};

// False when the input is too big to run.
bool survey(const std::string& path, std::vector<known_frame>& frames, bool& dump) {
    try {
        feret::dump_reader reader(path);
        dump = reader.looks_like_dump();
        if (!dump) {
            const feret::particle_records r = feret::read_particle_file(path);
            if (r.particles.ids.size() > static_cast<std::size_t>(most_atoms)) return false;
            known_frame f{0, {{0, 1}, {0, 1}, {0, 1}}, 0, 0, {}};
            f.ids.assign(r.particles.ids.begin(), r.particles.ids.end());
            frames.push_back(f);
            return true;
        }
        feret::dump_frame d;
        // The headers first: their atom counts bound the frames' size.
        feret::dump_reader headers(path);
        for (std::size_t k = 0; headers.skip(d); ++k)
            if (k >= most_frames || d.atoms > most_atoms) return false;
        while (reader.next(d, [](const std::string& name) { return name == "id"; })) {
            known_frame f{d.timestep, {}, d.first_atom_line, d.atoms, {}};
            std::memcpy(f.box, d.box, sizeof f.box);
            if (!d.values.empty())
                for (double id : d.values[0]) f.ids.push_back(static_cast<long long>(id));
            frames.push_back(std::move(f));
        }
    } catch (const feret::input_error&) {
        // The runs say what is wrong; the frames before it are known.
    }
    return true;
}

// The lines of `text` split at '\n'; `ends` says whether the last one had one.
std::vector<std::string> lines_of(const std::string& text, bool& ends) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(at));
            ends = false;
            return lines;
        }
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    ends = true;
    return lines;
}

// The input with the atom lines of each known frame (the records of a particle file) in another order.
std::string shuffled(const std::string& text, const std::vector<known_frame>& frames, bool dump, std::uint32_t seed) {
    bool ends = true;
    std::vector<std::string> lines = lines_of(text, ends);
    std::mt19937 random(seed);
    if (dump) {
        for (const known_frame& f : frames) {
            const auto first = lines.begin() + (f.first_atom_line - 1);
            std::shuffle(first, first + f.atoms, random);
        }
    } else {
        std::shuffle(lines.begin(), lines.end(), random);
    }
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        out += lines[k];
        if (k + 1 < lines.size() || ends) out += '\n';
    }
    return out;
}

// The table's rows, frame by frame: timestep, then the rows' text (with line breaks).
struct table {
    std::string header;
    std::vector<std::pair<long long, std::string>> frames;
};

table parse_table(const std::string& text, const std::map<long long, double>& volume_of) {
    table t;
    const std::size_t header_end = text.find('\n');
    require(header_end != std::string::npos);
    t.header = text.substr(0, header_end + 1);
    long long last_id = 0;
    long double sum = 0;
    const auto close_frame = [&] {
        if (t.frames.empty()) return;
        const auto v = volume_of.find(t.frames.back().first);
        require(v != volume_of.end());
        require(std::fabs(static_cast<double>(sum) - v->second) <= 1e-9 * v->second);
    };
    for (std::size_t at = header_end + 1; at < text.size();) {
        const std::size_t nl = text.find('\n', at);
        require(nl != std::string::npos);
        const std::string row = text.substr(at, nl - at + 1);
        at = nl + 1;
        char* end;
        const long long timestep = std::strtoll(row.c_str(), &end, 10);
        require(*end == '\t');
        const long long id = std::strtoll(end + 1, &end, 10);
        require(*end == '\t');
        double field[3];
        for (double& v : field) {
            v = std::strtod(end + 1, &end);
            require(*end == '\t' || *end == '\n');
        }
        if (t.frames.empty() || t.frames.back().first != timestep) {
            close_frame();
            t.frames.emplace_back(timestep, "");
            sum = 0;
            last_id = 0;
        }
        require(id > last_id);
        last_id = id;
        sum += field[2];
        t.frames.back().second += row;
    }
    close_frame();
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || size > 32768) return 0;
    const std::uint8_t b0 = data[0], b1 = data[1], b2 = data[2], b3 = data[3];
    std::string text(reinterpret_cast<const char*>(data) + 4, size - 4), orientations;
    const std::size_t split = text.find("\n%%\n");
    const bool given_orientations = split != std::string::npos;
    if (given_orientations) {
        orientations = text.substr(split + 4);
        text.resize(split + 1);
    }

    scratch s;
    const bool compressed = b1 & 0x80;
    const std::string input = s.dir + "/in.dump", plain_copy = s.dir + "/plain.dump";
    write_file(plain_copy, text);
    std::vector<known_frame> frames;
    bool dump = true;
    if (!survey(plain_copy, frames, dump)) return 0;
    unlink(plain_copy.c_str());
    write_file(input, compressed ? gzip(text) : text);

    // The options.
    std::vector<std::string> args{(b0 & 1) ? "profile" : "extents"};
    if (b0 & 1) args.insert(args.end(), {"--slices", std::to_string(1 + b2 % 8)});
    const known_frame* first = frames.empty() ? nullptr : &frames.front();
    double box[3][2] = {{0, 1}, {0, 1}, {0, 1}};
    if (first) std::memcpy(box, first->box, sizeof box);
    switch ((b0 >> 1) & 3) {
    case 0:
        args.insert(args.end(), {"--direction", number((b2 - 128) / 64.0), number((b3 - 128) / 64.0), "1"});
        break;
    case 1:
        args.insert(args.end(), {"--orientation", "vx,vy,vz"});
        break;
    case 2:
        args.insert(args.end(), {"--quaternion", "quatw,quati,quatj,quatk", "--body-axis",
                                 std::string(1, "xyzx"[(b0 >> 4) & 3])});
        break;
    case 3: {
        std::string records = orientations;
        if (!given_orientations) {
            std::vector<long long> ids;
            for (const known_frame& f : frames) ids.insert(ids.end(), f.ids.begin(), f.ids.end());
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            for (long long id : ids)
                records += std::to_string(id) + " " + number(std::sin(id * (b2 + 1.0))) + " " +
                           number(std::cos(id * (b3 + 1.0))) + " 0.5\n";
        }
        write_file(s.dir + "/orientations", records);
        args.insert(args.end(), {"--orientation-file", s.dir + "/orientations"});
        break;
    }
    }
    if (b0 & 0x40) args.push_back("--skip-outside");
    if (b0 & 0x80) {
        const double side = std::min({box[0][1] - box[0][0], box[1][1] - box[1][0], box[2][1] - box[2][0]});
        args.insert(args.end(), {"--radius-value", number(b3 / 2560.0 * side)});
    }
    static const char* const frame_choices[] = {"all", "first", "last"};
    if ((b1 & 3) < 3) {
        args.insert(args.end(), {"--frames", frame_choices[b1 & 3]});
    } else {
        std::string list;
        for (std::size_t k = 0; k < frames.size(); ++k)
            if ((b2 >> k) & 1) list += (list.empty() ? "" : ",") + std::to_string(frames[k].timestep);
        args.insert(args.end(), {"--frames", list.empty() ? "12345" : list});
    }
    args.insert(args.end(), {"--threads", (b1 & 4) ? "2" : "1"});
    static const char* const periodic[] = {nullptr, "none", "xyz", "xy"};
    if (periodic[(b1 >> 3) & 3]) args.insert(args.end(), {"--periodic", periodic[(b1 >> 3) & 3]});
    bool has_box = false;
    if ((b1 & 0x40) || !dump) {
        // The first frame's box, grown on the lower sides by up to a quarter.
        args.push_back("--box");
        for (int a = 0; a < 3; ++a) {
            box[a][0] -= (b3 >> (2 * a) & 3) / 12.0 * (box[a][1] - box[a][0]);
            args.insert(args.end(), {number(box[a][0]), number(box[a][1])});
        }
        has_box = true;
    }
    bool clip = false;
    double region[3][2];
    if (b1 & 0x20) {
        // The first frame's box, shrunk by up to about a quarter on each side.
        args.push_back("--clip");
        for (int a = 0; a < 3; ++a) {
            const double w = box[a][1] - box[a][0];
            region[a][0] = box[a][0] + ((b2 >> a) & 7) / 32.0 * w;
            region[a][1] = box[a][1] - ((b3 >> a) & 7) / 32.0 * w;
            args.insert(args.end(), {number(region[a][0]), number(region[a][1])});
        }
        clip = true;
    }
    args.push_back(input);

    // What the volumes of a frame add up to.
    std::map<long long, double> volume_of;
    const auto volume = [](const double (&b)[3][2]) {
        return (b[0][1] - b[0][0]) * (b[1][1] - b[1][0]) * (b[2][1] - b[2][0]);
    };
    for (const known_frame& f : frames)
        volume_of[f.timestep] = clip ? volume(region) : has_box ? volume(box) : volume(f.box);

    std::vector<std::string> before = entries(s.dir);
    std::sort(before.begin(), before.end());
    const outcome printed = run(args);
    require(printed.status == 0 || printed.status == 1);

    std::vector<std::string> to_file = args;
    const std::string output = s.dir + "/table.tsv";
    to_file.insert(to_file.begin() + 1, {"-o", output});
    const outcome written = run(to_file);
    require(written.status == printed.status && written.out.empty());
    std::vector<std::string> after = entries(s.dir);
    std::sort(after.begin(), after.end());
    if (written.status != 0) {
        require(after == before);  // no table, no staged file
        return 0;
    }
    std::string table_bytes;
    require(read_file(output, table_bytes) && table_bytes == printed.out);
    unlink(output.c_str());
    after = entries(s.dir);
    std::sort(after.begin(), after.end());
    require(after == before);

    const table t = parse_table(printed.out, volume_of);
    if (t.frames.empty()) return 0;

    // One frame alone.
    const auto& one = t.frames[b3 % t.frames.size()];
    std::vector<std::string> alone = args;
    const auto frames_at = std::find(alone.begin(), alone.end(), "--frames");
    *(frames_at + 1) = std::to_string(one.first);
    const outcome single = run(alone);
    require(single.status == 0 && single.out == t.header + one.second);

    // The same atoms in another order.
    const std::uint32_t seed = std::uint32_t(b0) | std::uint32_t(b1) << 8 | std::uint32_t(b2) << 16 | std::uint32_t(b3) << 24;
    const std::string other_order = shuffled(text, frames, dump, seed);
    write_file(input, compressed ? gzip(other_order) : other_order);
    const outcome reordered = run(args);
    require(reordered.status == 0 && reordered.out == printed.out);
    return 0;
}
