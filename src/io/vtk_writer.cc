/*
 * Builds VTK XML documents in memory and returns them as strings: points as PolyData, polyhedral
 * cells as an UnstructuredGrid, and a Collection that lists one file per timestep. For the first
 * two, binary values gather in one appended block while the tags describing them gather in
 * separate strings. Each tag carries the offset at which its array starts, so an array must be
 * begun, and all its bytes put, before the next one begins. The block goes into the document last,
 * after the tags that point into it.
 */
#include "feret/vtk_writer.hh"

#include <cstdint>
#include <cstring>

namespace feret {

namespace {

// The values are copied in the machine's own byte order, so the header has to name it. The byte at
// the lowest address of a 16-bit 1 is 1 on a little-endian machine and 0 on a big-endian one.
bool little_endian() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// The appended block: each array a UInt64 byte count, then its bytes.
class appended {
public:
    // Starts an array of `bytes` bytes; returns its offset for the header.
    std::size_t begin(std::uint64_t bytes) {
        // Taken before the count is appended, so the offset points at the count and not at the
        // first value. In an empty block, two doubles get offset 0 and take 8 + 16 bytes; the next
        // array starts at 24.
        const std::size_t offset = data_.size();
        put(&bytes, sizeof bytes);
        return offset;
    }
    // Nothing compares what is put with the count given to begin(): the caller must put exactly
    // that many bytes, or a reader finds the wrong lengths.
    void put(const void* p, std::size_t n) { data_.append(static_cast<const char*>(p), n); }
    const std::string& data() const { return data_; }

private:
    std::string data_;
};

// `text` as an XML attribute's value holds it.
std::string escaped(const std::string& text) {
    std::string out;
    // One pass over the input, so the ampersand of an escape just written is not escaped again. An
    // apostrophe can stay as it is because the attributes here are in double quotes.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Leaves out the name when it is empty, as for point coordinates, and the component count when it
// is 1, which is VTK's default.
void array_tag(std::string& out, const char* type, const std::string& name, int components, std::size_t offset) {
    out += "        <DataArray type=\"";
    out += type;
    out += "\"";
    if (!name.empty()) out += " Name=\"" + escaped(name) + "\"";
    if (components != 1) out += " NumberOfComponents=\"" + std::to_string(components) + "\"";
    out += " format=\"appended\" offset=\"" + std::to_string(offset) + "\"/>\n";
}

// The arrays' values of `rows`, in that order, as Float64 arrays: their
// bytes into `block`, their tags onto `tags`.
void put_arrays(appended& block, std::string& tags, const std::vector<std::size_t>& rows,
                const std::vector<vtk_array>& arrays) {
    for (const vtk_array& a : arrays) {
        const std::size_t c = static_cast<std::size_t>(a.components);
        const std::size_t at = block.begin(rows.size() * c * sizeof(double));
        for (std::size_t r : rows) {
            // The stride is the distance between rows in the source and may exceed the components
            // written: with stride 3, row 2 starts at element 6.
            const std::size_t base = r * a.stride;
            for (std::size_t j = 0; j < c; ++j) {
                // An array without values is taken from its flags, written as 1.0 or 0.0.
                const double v = a.values ? a.values[base + j] : (a.flags[base] ? 1.0 : 0.0);
                block.put(&v, sizeof v);
            }
        }
        array_tag(tags, "Float64", a.name, a.components, at);
    }
}

}  // namespace

// `rows` picks the points and sets their order: point k of the file is input row rows[k], and a
// row listed twice is written twice. Each row must be a valid index into the ids, radii, centres
// and arrays.
std::string vtk_polydata(const vtk_points& points, const std::vector<std::size_t>& rows,
                         const std::vector<vtk_array>& arrays) {
    const std::size_t n = rows.size();
    appended block;
    std::string point_data, head;
    // id and radius, then the arrays.
    const std::size_t id_at = block.begin(n * sizeof(std::int64_t));
    for (std::size_t r : rows) {
        // Copied to a 64-bit integer first, so that the bytes put match the Int64 tag.
        const std::int64_t id = points.ids[r];
        block.put(&id, sizeof id);
    }
    array_tag(point_data, "Int64", "id", 1, id_at);
    const std::size_t radius_at = block.begin(n * sizeof(double));
    for (std::size_t r : rows) block.put(&points.radii[r], sizeof(double));
    array_tag(point_data, "Float64", "radius", 1, radius_at);
    put_arrays(block, point_data, rows, arrays);
    std::string points_tag;
    const std::size_t points_at = block.begin(3 * n * sizeof(double));
    for (std::size_t r : rows) block.put(&points.centres[3 * r], 3 * sizeof(double));
    array_tag(points_tag, "Float64", "", 3, points_at);
    std::string verts;
    const std::size_t connectivity_at = block.begin(n * sizeof(std::int64_t));
    for (std::size_t k = 0; k < n; ++k) {
        // Each point is a vertex cell of its own, and refers to the point's place in the file, not
        // to its input row.
        const std::int64_t v = static_cast<std::int64_t>(k);
        block.put(&v, sizeof v);
    }
    array_tag(verts, "Int64", "connectivity", 1, connectivity_at);
    const std::size_t offsets_at = block.begin(n * sizeof(std::int64_t));
    for (std::size_t k = 0; k < n; ++k) {
        // An offset is where a cell's connectivity ends, not where it starts: three points give 1,
        // 2, 3.
        const std::int64_t v = static_cast<std::int64_t>(k) + 1;
        block.put(&v, sizeof v);
    }
    array_tag(verts, "Int64", "offsets", 1, offsets_at);

    std::string out = "<?xml version=\"1.0\"?>\n<VTKFile type=\"PolyData\" version=\"1.0\" byte_order=\"";
    out += little_endian() ? "LittleEndian" : "BigEndian";
    out += "\" header_type=\"UInt64\">\n  <PolyData>\n    <Piece NumberOfPoints=\"" + std::to_string(n) +
           "\" NumberOfVerts=\"" + std::to_string(n) +
           "\" NumberOfLines=\"0\" NumberOfStrips=\"0\" NumberOfPolys=\"0\">\n";
    out += "      <PointData Scalars=\"radius\">\n" + point_data + "      </PointData>\n";
    out += "      <Points>\n" + points_tag + "      </Points>\n";
    out += "      <Verts>\n" + verts + "      </Verts>\n";
    // Offsets count from the byte after the underscore, so nothing may come between it and the
    // block.
    out += "    </Piece>\n  </PolyData>\n  <AppendedData encoding=\"raw\">\n   _";
    out += block.data();
    out += "\n  </AppendedData>\n</VTKFile>\n";
    return out;
}

// Cell k belongs to row rows[k], so `cells` and `rows` must be equally long: the id array's size
// comes from the first, its contents from the second.
std::string vtk_cells(const std::vector<const vtk_cell*>& cells, const long long* ids,
                      const std::vector<std::size_t>& rows, const std::vector<vtk_array>& arrays) {
    const std::size_t n = cells.size();
    appended block;
    std::string cell_data, points_tag, cells_tag;
    const std::size_t id_at = block.begin(n * sizeof(std::int64_t));
    for (std::size_t r : rows) {
        const std::int64_t id = ids[r];
        block.put(&id, sizeof id);
    }
    array_tag(cell_data, "Int64", "id", 1, id_at);
    put_arrays(block, cell_data, rows, arrays);
    std::size_t points = 0, face_entries = 0;
    for (const vtk_cell* cell : cells) {
        points += cell->vertices.size() / 3;
        // A cube has six faces of 1 + 4 entries, so it adds 30 + 1 = 31.
        face_entries += cell->faces.size() + 1;  // the face count, then the faces as listed
    }
    const std::size_t points_at = block.begin(3 * points * sizeof(double));
    for (const vtk_cell* cell : cells) block.put(cell->vertices.data(), cell->vertices.size() * sizeof(double));
    array_tag(points_tag, "Float64", "", 3, points_at);
    // Each cell's points are its own vertices, numbered on from the cells before it.
    const auto put_int = [&](std::int64_t v) { block.put(&v, sizeof v); };
    const std::size_t connectivity_at = block.begin(points * sizeof(std::int64_t));
    for (std::size_t p = 0; p < points; ++p) put_int(static_cast<std::int64_t>(p));
    array_tag(cells_tag, "Int64", "connectivity", 1, connectivity_at);
    const std::size_t offsets_at = block.begin(n * sizeof(std::int64_t));
    std::int64_t end = 0;
    // Cells of 8 and 4 vertices give 8 and 12.
    for (const vtk_cell* cell : cells) put_int(end += static_cast<std::int64_t>(cell->vertices.size() / 3));
    array_tag(cells_tag, "Int64", "offsets", 1, offsets_at);
    const std::size_t types_at = block.begin(n);
    const std::uint8_t polyhedron = 42;
    for (std::size_t k = 0; k < n; ++k) block.put(&polyhedron, 1);
    array_tag(cells_tag, "UInt8", "types", 1, types_at);
    const std::size_t faces_at = block.begin(face_entries * sizeof(std::int64_t));
    std::int64_t first = 0;
    for (const vtk_cell* cell : cells) {
        std::int64_t count = 0;
        // Hops from one face's vertex count to the next: for 3,0,2,1,3,0,1,3 k goes 0, 4, 8 and
        // the count is 2.
        for (std::size_t k = 0; k < cell->faces.size(); k += static_cast<std::size_t>(cell->faces[k]) + 1) ++count;
        put_int(count);
        for (std::size_t k = 0; k < cell->faces.size();) {
            // Vertex numbers in a face are local to the cell; `first` shifts them to the file's.
            // With `first` 8, the face 3,0,2,1 is written as 3,9,10,8.
            const int order = cell->faces[k];
            put_int(order);
            // The library goes round a face clockwise seen from outside; VTK
            // wants its normals outward: the other way round.
            for (int v = order; v >= 1; --v) put_int(first + cell->faces[k + static_cast<std::size_t>(v)]);
            k += static_cast<std::size_t>(order) + 1;
        }
        // Moved on only after the cell's faces are written, since they need the number of points
        // before this cell.
        first += static_cast<std::int64_t>(cell->vertices.size() / 3);
    }
    array_tag(cells_tag, "Int64", "faces", 1, faces_at);
    const std::size_t faceoffsets_at = block.begin(n * sizeof(std::int64_t));
    end = 0;
    // Ends again, counting the leading face count: two cubes give 31 and 62.
    for (const vtk_cell* cell : cells) put_int(end += static_cast<std::int64_t>(cell->faces.size() + 1));
    array_tag(cells_tag, "Int64", "faceoffsets", 1, faceoffsets_at);

    std::string out = "<?xml version=\"1.0\"?>\n<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" byte_order=\"";
    out += little_endian() ? "LittleEndian" : "BigEndian";
    out += "\" header_type=\"UInt64\">\n  <UnstructuredGrid>\n    <Piece NumberOfPoints=\"" + std::to_string(points) +
           "\" NumberOfCells=\"" + std::to_string(n) + "\">\n";
    out += "      <CellData Scalars=\"id\">\n" + cell_data + "      </CellData>\n";
    out += "      <Points>\n" + points_tag + "      </Points>\n";
    out += "      <Cells>\n" + cells_tag + "      </Cells>\n";
    out += "    </Piece>\n  </UnstructuredGrid>\n  <AppendedData encoding=\"raw\">\n   _";
    out += block.data();
    out += "\n  </AppendedData>\n</VTKFile>\n";
    return out;
}

// Entries keep the order of `frames`, and an empty list gives a collection without entries.
std::string vtk_collection(const std::vector<std::pair<long long, std::string>>& frames) {
    std::string out = "<?xml version=\"1.0\"?>\n<VTKFile type=\"Collection\" version=\"1.0\">\n  <Collection>\n";
    for (const auto& [timestep, file] : frames)
        out += "    <DataSet timestep=\"" + std::to_string(timestep) + "\" part=\"0\" file=\"" + escaped(file) + "\"/>\n";
    out += "  </Collection>\n</VTKFile>\n";
    return out;
}

}  // namespace feret
