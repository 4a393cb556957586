// The Python module `feret`: frames of a dump as numpy arrays, and the feret
// command's measurements of numpy arrays. A front end only: it turns Python
// objects into the library's inputs, builds a Tessellation's packing once
// from a snapshot of its arrays, measures it with the GIL released and words
// the library's faults as ValueError. The box rule, the checks and the
// kernels are the library's, so the numbers are the command's, bit for bit.
//
// Each part is bound in its own file (bind_*.cc, helpers in bindings.hh) and
// registered here, every type before the signatures that name it.

#include "bindings.hh"

PYBIND11_MODULE(feret, m) {
    m.doc() = "Radical Voronoi cells of sphere packings measured along each particle's direction: extents, "
              "volumes and cut-volume profiles, the same numbers as the feret command. See feret.pyi.";
    m.attr("__version__") = FERET_VERSION;

    using namespace feret::bindings;
    register_frame(m);
    register_dump_reader(m);
    register_measurements(m);
    register_tessellation(m);
    register_write_dump(m);
    register_quaternions(m);
}
