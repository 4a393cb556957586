/*
 * Turns a summary into its outputs: tab-separated tables or one JSON document, and a picture drawn
 * by gnuplot. summary_frame hands the measured columns of one frame to the library's function of
 * the same name. write_summary takes a summary, gets the texts from summary_text or summary_json
 * and the picture from plot_script and run_gnuplot, and commits the files as one set.
 * check_summary_outputs checks result directories by the same naming rule. Tables, JSON and plot
 * share helpers such as density and curve, so a change there reaches every form of the output.
 */
#include "apps/feret/summary_output.hh"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/format.hh"
#include "feret/result_file.hh"

// POSIX leaves this declaration to the program; run_gnuplot passes it on so that gnuplot starts
// with this process's environment.
extern char** environ;

namespace feret::command {

namespace {

// The measured column called `name`.
const dump_column& column_named(const std::vector<dump_column>& results, const std::string& name) {
    // The first column of that name wins. The result is a reference into results, so the vector
    // must outlive its use.
    for (const dump_column& c : results)
        if (c.name == name) return c;
    // A name that was not measured is reported as logic_error, unlike the runtime_error thrown for
    // files and gnuplot.
    throw std::logic_error("feret summary: no measured column " + name);
}

// Tables and gnuplot data spell the special values out, so append_shortest gets finite numbers
// only. The word nan must stay as it is: plot_script declares exactly that text as missing data.
void number(std::string& t, double v) {
    if (std::isnan(v)) t += "nan";
    else if (std::isinf(v)) t += v > 0 ? "inf" : "-inf";
    else append_shortest(t, v);
}

// JSON has no literal for nan or infinity, so both become null; the tables, which use number, keep
// them apart.
void json_number(std::string& t, double v) {
    if (std::isfinite(v)) append_shortest(t, v);
    else t += "null";
}

// A quote or a backslash gets a backslash before it, so a"b is written as "a\"b"; other characters
// pass unchanged.
void json_string(std::string& t, const std::string& s) {
    t += '"';
    for (char ch : s) {
        if (ch == '"' || ch == '\\') t += '\\';
        t += ch;
    }
    t += '"';
}

// Shared by the frames and histogram estimators, so that both describe the origin of volume_min in
// the same words.
std::string volume_min_text(const summary_options& s) {
    return s.has_volume_min ? "given by --volume-min"
                            : "the volume of the regular dodecahedron around each bulk cell's sphere (0.694 d^3), "
                              "averaged over the bulk";
}

// This text heads the frames table and is also the JSON's "estimators" entry. It states the
// formulas in words, so a change to how a value is computed has to be repeated here.
std::string frames_estimator(const summary_options& s) {
    const std::string k = std::to_string(s.bulk_layers);
    return "a row a frame; bulk: the non-empty cells with boundary_distance >= " + k +
           " (network steps to the nearest cell on the bounds); phi = sum of solid / sum of cell volume over the "
           "bulk (a ratio of sums), the solid of a cell " + solid_estimator +
           "; volume_mean, volume_sd: of the bulk's cell volumes (the population's sd); k = (volume_mean - "
           "volume_min)^2 / volume_sd^2, the k-gamma's (Aste and Di Matteo 2008), volume_min " + volume_min_text(s) +
           "; mean_C: the mean of column C over the bulk; nan where the bulk is empty";
}

std::string profile_estimator(const summary_options& s) {
    std::string where;
    // The axis indexes the three letters of "xyz", so it must be 0, 1 or 2 in a profile along an
    // axis; 2 gives "slabs along z".
    if (s.profile == summary_options::profile_kind::along) {
        where = std::string("slabs along ") + "xyz"[s.axis] + " (lo, hi: the slab's bounds)";
    } else {
        where = "cylindrical shells around the vertical axis at x = " + shortest(s.axis_x) + ", y = " +
                shortest(s.axis_y) + " (lo, hi: distances from it)";
    }
    return "profile in " + where + "; a bin holds every non-empty cell whose centre lies in it; volume, solid: their "
           "sums; phi = solid / volume (a ratio of sums), the solid of a cell " + solid_estimator +
           "; mean_C: the mean of column C over the bin's cells; nan in a bin without cells" +
           (s.average ? "; the frames summed (frames: how many)" : "");
}

// The k-gamma part appears only when the histogram is of the column "volume", the same test that
// decides whether a kgamma column or array is written.
std::string histogram_estimator(const summary_options& s) {
    return "histogram of " + s.histogram + " over the bulk (boundary_distance >= " + std::to_string(s.bulk_layers) +
           "); density = count / (total * width), of unit area" +
           (s.histogram == "volume"
                ? "; kgamma: the k-gamma density at the bin's centre, k = (mean - volume_min)^2 / variance of the "
                  "bulk volumes, volume_min " + volume_min_text(s)
                : std::string()) +
           (s.average ? "; the frames' bulk cells together (frames: how many)" : "");
}

// The index j follows the order of the options' means. With sums[j] = 6 over 4 cells the mean is
// 1.5; a bin without cells gives nan instead of a division by zero.
double bin_mean(const bin_sums& b, std::size_t j) {
    return b.cells > 0 ? b.sums[j] / static_cast<double>(b.cells) : std::nan("");
}

// Needs one more edge than there are counts, since bin b lies between edges b and b + 1. Example:
// 30 of 200 cells in a bin 0.5 wide give 30 / (200 * 0.5) = 0.3. A histogram with a total of 0
// gives nan.
double density(const summary_histogram& h, std::size_t b) {
    const double width = h.edges[b + 1] - h.edges[b];
    return h.total > 0 ? static_cast<double>(h.counts[b]) / (static_cast<double>(h.total) * width) : std::nan("");
}

// The density is taken at the middle of the bin, not averaged over it: for edges 2 and 2.5 it is
// evaluated at 2.25.
double curve(const summary_histogram& h, std::size_t b) {
    return k_gamma_density(0.5 * (h.edges[b] + h.edges[b + 1]), h.volume_mean, h.k, h.volume_min);
}

// A gnuplot datablock of rows.
void datablock(std::string& script, const std::string& name, const std::vector<std::vector<double>>& rows) {
    // The name comes without its dollar sign, which is added here; the plot commands then refer to
    // it as $name. Data travel inside the script, so gnuplot needs no data file. A row {2, nan}
    // becomes the line "2 nan".
    script += "$" + name + " << EOD\n";
    for (const std::vector<double>& row : rows) {
        for (std::size_t k = 0; k < row.size(); ++k) {
            if (k) script += ' ';
            number(script, row[k]);
        }
        script += '\n';
    }
    script += "EOD\n";
}

// A gnuplot string: in double quotes, its backslashes and quotes escaped.
std::string quoted(const std::string& text) {
    // Double-quoted gnuplot strings interpret backslashes, so an unescaped one in a column's name
    // would change the text, and an unescaped quote would end the string early.
    std::string q = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') q += '\\';
        q += ch;
    }
    return q + "\"";
}

// A panel's title and axis labels.
std::string labels(const std::string& title, const std::string& x, const std::string& y) {
    // Ends with a newline, so that the caller can append its next command directly.
    return "set title " + quoted(title) + "\nset xlabel " + quoted(x) + "\nset ylabel " + quoted(y) + "\n";
}

// The gnuplot script of --plot: the profile, the histogram with its k-gamma
// curve, the time series, one panel each (the time series when there is
// nothing else, or more than one frame).
std::string plot_script(const summary& s) {
    const summary_options& o = s.options();
    const std::vector<summary_histogram> histograms = s.histograms();
    // With one frame the series is drawn only if neither a profile nor a histogram exists, which
    // also guarantees at least one panel.
    const bool series = s.frames().size() > 1 || (s.profiles().empty() && histograms.empty());
    // The count must agree with the blocks below, each of which issues one plot command: it sets
    // both the picture's height and the number of multiplot rows. One panel gives 320 + 40 = 360
    // pixels, three give 1000.
    const int panels = (series ? 1 : 0) + (s.profiles().empty() ? 0 : 1) + (histograms.empty() ? 0 : 1);
    std::string script = "set terminal pngcairo size 900," + std::to_string(320 * panels + 40) +
                         " font 'sans,10'\nset datafile missing 'nan'\nset multiplot layout " +
                         std::to_string(panels) +
                         ",1\nset grid\nset key top right box opaque\nset format x '%g'\nset format y '%g'\n";
    const std::string length = " (the dump's length unit)";
    if (!s.profiles().empty()) {
        // Only the last profile is drawn; the tables and the JSON hold every one of them.
        const summary_profile& p = s.profiles().back();
        std::vector<std::vector<double>> rows;
        for (std::size_t b = 0; b < p.bins.size(); ++b) {
            const bin_sums& x = p.bins[b];
            // An empty bin has no volume to divide by, so it becomes nan and leaves no point in
            // the curve.
            rows.push_back({0.5 * (p.edges[b] + p.edges[b + 1]), x.cells > 0 ? x.solid / x.volume : std::nan("")});
        }
        datablock(script, "profile", rows);
        const std::string axis = o.profile == summary_options::profile_kind::along
                                     ? std::string(1, "xyz"[o.axis]) + length
                                     : "distance from the axis" + length;
        const std::string which = o.average ? std::to_string(p.frames) + " frames summed"
                                            : "timestep " + std::to_string(p.timestep);
        script += labels("Packing fraction, " + which + " (sum of solid / sum of cell volume in each bin)", axis,
                         "packing fraction") +
                  "set key bottom left\nplot $profile using 1:2 with linespoints pt 7 ps 0.6 title 'phi'\n";
    }
    if (!histograms.empty()) {
        // As with the profile, the last histogram stands for the run in the picture.
        const summary_histogram& h = histograms.back();
        std::vector<std::vector<double>> rows;
        for (std::size_t b = 0; b < h.counts.size(); ++b)
            rows.push_back({0.5 * (h.edges[b] + h.edges[b + 1]), density(h, b), h.edges[b + 1] - h.edges[b], curve(h, b)});
        datablock(script, "histogram", rows);
        // Without a finite k there is no curve to draw: title, function definition and plot
        // command all depend on this flag and must agree, or gnuplot would be asked for an
        // undefined kgamma.
        const bool fitted = o.histogram == "volume" && std::isfinite(h.k);
        const std::string which = o.average ? std::to_string(h.frames) + " frames" : "timestep " + std::to_string(h.timestep);
        // The title shows k to two decimals: 12.3456 becomes 1234.56, rounds to 1235 and is
        // printed as 12.35. The curve itself uses the unrounded k.
        script += labels(o.histogram + " of the bulk cells, " + which +
                             (fitted ? ", k-gamma k = " + shortest(std::round(h.k * 100) / 100) : std::string()),
                         o.histogram + (o.histogram == "volume" ? " (the dump's length unit cubed)" : ""),
                         "probability density") +
                  "set style fill solid 0.4\n";
        if (fitted) {
            // The k-gamma density as a function, drawn smooth over the histogram's range.
            std::string k, mean, vmin;
            number(k, h.k);
            number(mean, h.volume_mean);
            number(vmin, h.volume_min);
            // s is the scale of a gamma distribution of shape k that starts at vmin. With mean
            // 1.2, vmin 0.7 and k = 25 it is 0.5 / 25 = 0.02. Working with log and lgamma under
            // one exp avoids the overflow that a large k would cause in the power and the gamma
            // function taken separately. At or below vmin the logarithm is undefined, hence the 0.
            script += "k = " + k + "\nvmin = " + vmin + "\ns = (" + mean + " - vmin) / k\nset samples 500\n"
                      "kgamma(v) = v > vmin ? exp((k - 1) * log((v - vmin) / s) - (v - vmin) / s - lgamma(k)) / s : 0\n";
        }
        // The axis spans the histogram (a k below 1 sends the curve to infinity at vmin).
        double highest = 0;
        // The order of the arguments matters: std::max returns its first one when the second is
        // nan, so the nan densities of an empty histogram leave highest at 0 and no range is set.
        for (std::size_t b = 0; b < h.counts.size(); ++b) highest = std::max(highest, density(h, b));
        if (highest > 0) {
            std::string top;
            number(top, 1.3 * highest);
            script += "set yrange [0:" + top + "]\n";
        }
        script += "set key top right\nplot $histogram using 1:2:3 with boxes title 'cells'" +
                  std::string(fitted ? ", kgamma(x) with lines lw 2 title 'k-gamma'" : "") + "\n";
    }
    if (series) {
        std::vector<std::vector<double>> rows;
        // A frame whose phi is nan keeps its row in the data, but counts as missing for gnuplot.
        for (const frame_summary& f : s.frames()) rows.push_back({static_cast<double>(f.timestep), f.phi});
        datablock(script, "frames", rows);
        script += labels("Packing fraction of the bulk (sum of solid / sum of cell volume)", "timestep",
                         "packing fraction") +
                  "plot $frames using 1:2 with linespoints pt 7 ps 0.6 title 'phi'\n";
    }
    return script + "unset multiplot\n";
}

// Runs gnuplot on `script` (no shell: the program and no arguments), returning the PNG it writes.
std::string run_gnuplot(const std::string& script, const std::string& picture) {
    // The child reads the script from in[0] and writes the picture to out[1]; this process keeps
    // in[1] and out[0].
    int in[2], out[2];
    if (::pipe(in) != 0) throw std::runtime_error("--plot: cannot make a pipe: " + std::string(std::strerror(errno)));
    if (::pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("--plot: cannot make a pipe: " + std::string(std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Actions run in the child in the order they are added, so the pipe ends are copied to
    // descriptors 0 and 1 before the originals are closed.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child must not keep in[1]: while it held a write end of its own input, it would never
    // see the end of the script.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    char program[] = "gnuplot";
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    // posix_spawnp looks the program up in PATH and returns the error number itself, which is why
    // spawned and not errno is examined below. The parent then closes the child's ends; with
    // out[1] still open here, the read loop would never reach the end of the picture.
    const int spawned = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error(spawned == ENOENT
                                     ? "--plot " + picture + ": drawing needs gnuplot, which is not installed (Debian: "
                                                             "apt-get install gnuplot-nox)"
                                     : "--plot " + picture + ": cannot run gnuplot: " + std::strerror(spawned));
    }
    // The script goes in on a thread of its own while the picture comes out.
    std::thread feed([&] {
        // A gnuplot that stops reading must not end this process.
        std::size_t at = 0;
        while (at < script.size()) {
            // A pipe may accept fewer bytes than offered, so at advances by what was taken.
            // Closing in[1] after the loop tells gnuplot that the script is complete.
            const ssize_t n = ::write(in[1], script.data() + at, script.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(in[1]);
    });
    std::string png;
    char buffer[1 << 16];
    // Reading has to go on while the script is being written: pipes hold a limited amount, and
    // with both full each process would wait for the other.
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        png.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // The thread uses script and in by reference, so it must have ended before this function
    // returns.
    feed.join();
    int status = 0;
    // Collects the exit status and leaves no zombie process; a wait interrupted by a signal is
    // repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit status of 0 is not enough: output shorter than 8 bytes also counts as a failure, as
    // does an end by a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || png.size() < 8)
        throw std::runtime_error("--plot " + picture + ": gnuplot failed to draw the picture");
    return png;
}

}  // namespace

summary_cells summary_frame(const command_options& o, long long timestep, const box& domain, std::size_t n,
                            const std::vector<dump_column>& results, const std::function<std::size_t(std::size_t)>& row_of,
                            const std::function<const double*(std::size_t)>& centre,
                            const std::function<double(std::size_t)>& radius) {
    // Translates a column's name into a function of the particle index p, with row_of mapping p to
    // its row in the results. The functions refer to results and row_of without copying them, so
    // they must not be used after this call. An unknown name throws as soon as it is asked for.
    const summary_columns column = [&](const std::string& name) -> std::function<double(std::size_t)> {
        const dump_column& c = column_named(results, name);
        return [&c, &row_of](std::size_t p) { return column_value(c, row_of(p)); };
    };
    // The qualified name selects the library's function; this one has the same name in the inner
    // namespace.
    return feret::summary_frame(o.summary_choice, timestep, domain, n, column, centre, radius);
}

// The frames table is made in every case. The profile and histogram texts stay empty when the
// summary has none, and write_summary takes an empty text as the sign to leave that table out.
summary_tables summary_text(const summary& s) {
    const summary_options& so = s.options();
    summary_tables t;
    t.frames = "# " + frames_estimator(so) + "\ntimestep\tparticles\tempty\ton_bounds\tbulk\tphi\tvolume_mean\tvolume_sd\tk\tvolume_min";
    for (const std::string& m : so.means) t.frames += "\tmean_" + m;
    t.frames += '\n';
    for (const frame_summary& f : s.frames()) {
        // The values must follow the order of the names in the header line above, here and in the
        // tables below.
        for (long long v : {f.timestep, f.particles, f.empty, f.on_bounds, f.bulk}) t.frames += std::to_string(v) + '\t';
        for (double v : {f.phi, f.volume_mean, f.volume_sd, f.k, f.volume_min}) {
            number(t.frames, v);
            t.frames += '\t';
        }
        for (double v : f.means) {
            number(t.frames, v);
            t.frames += '\t';
        }
        // Each value was followed by a tab, so the last tab of the row is turned into the line's
        // end.
        t.frames.back() = '\n';
    }
    if (!s.profiles().empty()) {
        t.profile = "# " + profile_estimator(so) + "\ntimestep\tframes\tbin\tlo\thi\tcells\tvolume\tsolid\tphi";
        for (const std::string& m : so.means) t.profile += "\tmean_" + m;
        t.profile += '\n';
        for (const summary_profile& p : s.profiles()) {
            for (std::size_t b = 0; b < p.bins.size(); ++b) {
                const bin_sums& x = p.bins[b];
                t.profile += std::to_string(p.timestep) + '\t' + std::to_string(p.frames) + '\t' + std::to_string(b) + '\t';
                for (double v : {p.edges[b], p.edges[b + 1]}) {
                    number(t.profile, v);
                    t.profile += '\t';
                }
                t.profile += std::to_string(x.cells) + '\t';
                // The ratio is formed from the bin's sums, so large cells weigh more than in a
                // mean of the cells' own fractions: solids 1 and 3 in volumes 2 and 4 give 4 / 6,
                // not 0.625.
                for (double v : {x.volume, x.solid, x.cells > 0 ? x.solid / x.volume : std::nan("")}) {
                    number(t.profile, v);
                    t.profile += '\t';
                }
                for (std::size_t j = 0; j < so.means.size(); ++j) {
                    number(t.profile, bin_mean(x, j));
                    t.profile += '\t';
                }
                t.profile.back() = '\n';
            }
        }
    }
    const std::vector<summary_histogram> histograms = s.histograms();
    if (!histograms.empty()) {
        const bool volumes = so.histogram == "volume";
        t.histogram = "# " + histogram_estimator(so) + "\ntimestep\tframes\tbin\tlo\thi\tcount\tdensity" +
                      (volumes ? "\tkgamma" : "") + "\n";
        for (const summary_histogram& h : histograms) {
            for (std::size_t b = 0; b < h.counts.size(); ++b) {
                t.histogram += std::to_string(h.timestep) + '\t' + std::to_string(h.frames) + '\t' + std::to_string(b) + '\t';
                for (double v : {h.edges[b], h.edges[b + 1]}) {
                    number(t.histogram, v);
                    t.histogram += '\t';
                }
                t.histogram += std::to_string(h.counts[b]) + '\t';
                number(t.histogram, density(h, b));
                // The optional column brings its own leading tab, so a row without it ends cleanly
                // after the density.
                if (volumes) {
                    t.histogram += '\t';
                    number(t.histogram, curve(h, b));
                }
                t.histogram += '\n';
            }
        }
    }
    return t;
}

// Unlike the tables, which have a row for each bin, a profile or histogram here is one object of
// parallel arrays; edges has one entry more than the others.
std::string summary_json(const summary& s) {
    const summary_options& so = s.options();
    std::string t = "{\n  \"estimators\": {\"frames\": ";
    json_string(t, frames_estimator(so));
    if (!s.profiles().empty()) {
        t += ", \"profile\": ";
        json_string(t, profile_estimator(so));
    }
    if (!so.histogram.empty()) {
        t += ", \"histogram\": ";
        json_string(t, histogram_estimator(so));
    }
    t += "},\n  \"frames\": [";
    const auto list = [&t](const std::vector<double>& values) {
        t += '[';
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (k) t += ", ";
            json_number(t, values[k]);
        }
        t += ']';
    };
    bool first = true;
    for (const frame_summary& f : s.frames()) {
        // The comma goes before each object except the first, as JSON allows none after the last;
        // first is set again for each list.
        t += first ? "\n    {" : ",\n    {";
        first = false;
        t += "\"timestep\": " + std::to_string(f.timestep) + ", \"particles\": " + std::to_string(f.particles) +
             ", \"empty\": " + std::to_string(f.empty) + ", \"on_bounds\": " + std::to_string(f.on_bounds) +
             ", \"bulk\": " + std::to_string(f.bulk);
        const std::pair<const char*, double> values[] = {{"phi", f.phi}, {"volume_mean", f.volume_mean},
                                                          {"volume_sd", f.volume_sd}, {"k", f.k},
                                                          {"volume_min", f.volume_min}};
        for (const auto& [name, v] : values) {
            t += std::string(", \"") + name + "\": ";
            json_number(t, v);
        }
        for (std::size_t j = 0; j < so.means.size(); ++j) {
            t += ", ";
            json_string(t, "mean_" + so.means[j]);
            t += ": ";
            // Relies on f.means having an entry for each name in the options' means, in the same
            // order.
            json_number(t, f.means[j]);
        }
        t += '}';
    }
    t += "\n  ]";
    if (!s.profiles().empty()) {
        t += ",\n  \"profile\": [";
        first = true;
        for (const summary_profile& p : s.profiles()) {
            t += first ? "\n    {" : ",\n    {";
            first = false;
            t += "\"timestep\": " + std::to_string(p.timestep) + ", \"frames\": " + std::to_string(p.frames) + ", \"edges\": ";
            list(p.edges);
            std::vector<double> cells, volume, solid, phi;
            for (const bin_sums& b : p.bins) {
                // Counts become double so that list can write them; whole numbers up to 2^53 stay
                // exact.
                cells.push_back(static_cast<double>(b.cells));
                volume.push_back(b.volume);
                solid.push_back(b.solid);
                phi.push_back(b.cells > 0 ? b.solid / b.volume : std::nan(""));
            }
            for (const auto& [name, values] : {std::make_pair("cells", &cells), std::make_pair("volume", &volume),
                                               std::make_pair("solid", &solid), std::make_pair("phi", &phi)}) {
                t += std::string(", \"") + name + "\": ";
                list(*values);
            }
            for (std::size_t j = 0; j < so.means.size(); ++j) {
                std::vector<double> means;
                for (const bin_sums& b : p.bins) means.push_back(bin_mean(b, j));
                t += ", ";
                json_string(t, "mean_" + so.means[j]);
                t += ": ";
                list(means);
            }
            t += '}';
        }
        t += "\n  ]";
    }
    const std::vector<summary_histogram> histograms = s.histograms();
    if (!histograms.empty()) {
        t += ",\n  \"histogram\": [";
        first = true;
        for (const summary_histogram& h : histograms) {
            t += first ? "\n    {" : ",\n    {";
            first = false;
            t += "\"timestep\": " + std::to_string(h.timestep) + ", \"frames\": " + std::to_string(h.frames) +
                 ", \"column\": ";
            json_string(t, so.histogram);
            t += ", \"edges\": ";
            list(h.edges);
            std::vector<double> counts, densities, curves;
            for (std::size_t b = 0; b < h.counts.size(); ++b) {
                counts.push_back(static_cast<double>(h.counts[b]));
                densities.push_back(density(h, b));
                curves.push_back(curve(h, b));
            }
            t += ", \"count\": ";
            list(counts);
            t += ", \"density\": ";
            list(densities);
            if (so.histogram == "volume") {
                t += ", \"kgamma\": ";
                list(curves);
                // A k that is not finite is written as null by json_number, so the key is present
                // in every volume histogram.
                for (const auto& [name, v] : {std::make_pair("k", h.k), std::make_pair("volume_mean", h.volume_mean),
                                              std::make_pair("volume_min", h.volume_min)}) {
                    t += std::string(", \"") + name + "\": ";
                    json_number(t, v);
                }
            }
            t += '}';
        }
        t += "\n  ]";
    }
    t += "\n}\n";
    return t;
}

namespace {

// The size test asks for at least one character before the ending: "a.json" selects JSON, while
// ".json" alone is taken as a prefix for tables. The comparison is case-sensitive.
bool json_output(const command_options& o) {
    return o.output.size() > 5 && o.output.compare(o.output.size() - 5, 5, ".json") == 0;
}

}  // namespace

void check_summary_outputs(const command_options& o) {
    // The tables differ only in what follows the common prefix, so they share a directory and the
    // frames table can stand for them: "out/run" is checked as "out/run.frames.tsv". An empty
    // path, standard output or no plot, is skipped.
    const std::string first = o.output.empty() || json_output(o) ? o.output : o.output + ".frames.tsv";
    for (const std::string& path : {first, o.plot}) {
        if (path.empty()) continue;
        if (std::string fault = check_result_directory(path); !fault.empty()) throw std::runtime_error(fault);
    }
}

void write_summary(const command_options& o, const summary& s) {
    const bool json = json_output(o);
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    summary_tables tables;
    // JSON implies a non-empty output path, so the printing at the end, which uses tables, cannot
    // meet the tables left empty here.
    if (json) {
        files.push_back({o.output, summary_json(s)});
    } else {
        tables = summary_text(s);
        if (!o.output.empty()) {
            files.push_back({o.output + ".frames.tsv", tables.frames});
            if (!tables.profile.empty()) files.push_back({o.output + ".profile.tsv", tables.profile});
            if (!tables.histogram.empty()) files.push_back({o.output + ".histogram.tsv", tables.histogram});
        }
    }
    // The picture is made before an output is opened, so a failure of gnuplot throws while no file
    // of this run has been started.
    if (!o.plot.empty()) files.push_back({o.plot, run_gnuplot(plot_script(s), o.plot)});
    // Every output of the run is opened under the rules of -o, then all are put in place together.
    std::vector<std::string> inputs = o.inputs;
    // The orientation file was read by the run as well, so it belongs to the inputs the output set
    // is told about.
    inputs.push_back(o.orientation_file);
    output_set outputs(inputs);
    for (const auto& [path, content] : files) {
        output_file& file = outputs.open(path);
        if (!file.error().empty()) throw std::runtime_error(file.error());
        file.write(content);
    }
    // Standard output comes after the commit: if the files cannot be put in place, the tables are
    // not printed either.
    if (std::string fault = outputs.commit(); !fault.empty()) throw std::runtime_error(fault);
    if (o.output.empty()) {
        // The tables one after another, a blank line between them.
        std::string text = tables.frames;
        for (const std::string* t : {&tables.profile, &tables.histogram})
            if (!t->empty()) text += "\n" + *t;
        // The flush is part of the check, because stdout may buffer the text and a full disk or
        // closed output may show only when the buffer is written.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            throw std::runtime_error("cannot write standard output: " + std::string(std::strerror(errno)));
    }
}

}  // namespace feret::command
