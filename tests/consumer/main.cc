// Tessellates one particle in the tools' box and prints its extents along x
// and its volume: "-1 1 8".

#include <cstdio>
#include <vector>

#include "analysis/extent.hh"

int main() {
    const double centre[3] = {0.5, 0.5, 0.5};
    const double radius[1] = {0.1};
    feret::tessellation t(feret::tools_box(), 1, centre, radius);
    std::vector<double> lower(1), upper(1), volume(1);
    feret::extent_pass(t, {feret::point{1, 0, 0}}, lower, upper, feret::strategy::fast, nullptr, &volume);
    std::printf("%g %g %g\n", lower[0], upper[0], volume[0]);
    return 0;
}
