#ifndef FERET_VTK_WRITER_HH
#define FERET_VTK_WRITER_HH

// Writer of VTK XML files that ParaView (and OVITO) open: one frame's
// particles as PolyData (.vtp), a point each with a vertex cell, their
// columns as point arrays of the same doubles the table holds; and a
// collection (.pvd) that plays frames as a time series.
//
// The arrays are written raw in an appended block (UInt64 sizes, the
// machine's byte order, which the header names), so that every double
// reads back bit for bit.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace feret {

/**
 * A point array: `components` values a point, those of row r at
 * values[r * stride + c], or flags[r * stride] (written 0 or 1) when values
 * is null.
 */
struct vtk_array {
    std::string name;
    const double* values = nullptr;
    const unsigned char* flags = nullptr;
    std::size_t stride = 1;
    int components = 1;
};

/** A frame's particles: centres (x, y, z of row r at 3r), IDs and radii, by row. */
struct vtk_points {
    const double* centres = nullptr;
    const long long* ids = nullptr;
    const double* radii = nullptr;
};

/**
 * The PolyData file of the particles at `rows` (in that order): points at
 * their centres, a vertex cell each, and the point arrays "id" (Int64),
 * "radius" and `arrays` (Float64).
 */
std::string vtk_polydata(const vtk_points& points, const std::vector<std::size_t>& rows,
                         const std::vector<vtk_array>& arrays);

/** A cell's shape: its vertices (x, y, z each) and its faces as the library lists them (a count, then as many vertices). */
struct vtk_cell {
    std::vector<double> vertices;
    std::vector<int> faces;
};

/**
 * The UnstructuredGrid file of the cells of `rows` (in that order; cells[k]
 * is row rows[k]'s, not empty): each a polyhedron of its own vertices, with
 * the cell arrays "id" (Int64) and `arrays` (Float64, by row as in
 * vtk_polydata).
 */
std::string vtk_cells(const std::vector<const vtk_cell*>& cells, const long long* ids,
                      const std::vector<std::size_t>& rows, const std::vector<vtk_array>& arrays);

/** The collection file of (timestep, file name) frames, in that order. */
std::string vtk_collection(const std::vector<std::pair<long long, std::string>>& frames);

}  // namespace feret

#endif
