// Measures one particle in the tools' box through the installed library and
// prints its extents along x and its volume: "-1 1 8".

#include <cstdio>
#include <vector>

#include "feret/measure.hh"

int main() {
    const long long id[1] = {1};
    const double centre[3] = {0.5, 0.5, 0.5};
    const double radius[1] = {0.1};
    feret::measure_options options;
    options.domain = feret::tools_box();
    const feret::packing p(feret::particle_view{1, id, centre, radius}, options);
    const feret::measurements m = p.measure({feret::point{1, 0, 0}}, 0);
    std::printf("%g %g %g\n", m.lower[0], m.upper[0], m.volume[0]);
    return 0;
}
