#include "feret/cells.hh"

#include <cmath>

#include "feret/cell_geometry.hh"

namespace feret {

namespace {

struct property_entry {
    cell_property property;
    const char* name;
    std::size_t width;
};

// The catalogue, in the order of the enum.
constexpr property_entry catalogue[] = {
    {cell_property::volume, "volume", 1},         {cell_property::area, "area", 1},
    {cell_property::faces, "faces", 1},           {cell_property::neighbours, "neighbours", 1},
    {cell_property::phi, "phi", 1},               {cell_property::index, "index", 8},
    {cell_property::centroid, "centroid", 3},     {cell_property::mean_width, "mean_width", 1},
    {cell_property::min_width, "min_width", 1},   {cell_property::max_width, "max_width", 1},
    {cell_property::minkowski, "minkowski", 6},   {cell_property::beta, "beta", 1},
    {cell_property::boundary, "boundary", 1},     {cell_property::lower, "lower", 1},
    {cell_property::upper, "upper", 1},
};
static_assert(sizeof catalogue / sizeof catalogue[0] == 15, "one entry a property");

constexpr double pi = 3.14159265358979323846;

const property_entry& entry(cell_property p) { return catalogue[static_cast<std::size_t>(p)]; }

// Whether the kernel's own tables hold the property (the others are shape values).
bool measured_by_kernel(cell_property p) {
    return p == cell_property::volume || p == cell_property::boundary || p == cell_property::lower ||
           p == cell_property::upper;
}

}  // namespace

const char* property_name(cell_property p) { return entry(p).name; }

bool property_named(std::string_view name, cell_property& p) {
    for (const property_entry& e : catalogue)
        if (name == e.name) {
            p = e.property;
            return true;
        }
    return false;
}

std::string property_catalogue() {
    std::string text;
    for (const property_entry& e : catalogue) text += (text.empty() ? "" : ", ") + std::string(e.name);
    return text;
}

std::vector<std::string> column_names(cell_property p) {
    switch (p) {
    case cell_property::index: {
        std::vector<std::string> names;
        for (int k = 3; k <= 10; ++k) names.push_back("n" + std::to_string(k));
        return names;
    }
    case cell_property::centroid:
        return {"cx", "cy", "cz"};
    case cell_property::minkowski:
        return {"w_xx", "w_yy", "w_zz", "w_xy", "w_xz", "w_yz"};
    default:
        return {entry(p).name};
    }
}

bool needs_direction(cell_property p) { return p == cell_property::lower || p == cell_property::upper; }

shape_columns::shape_columns(const std::vector<cell_property>& wanted) {
    for (cell_property p : wanted) {
        if (measured_by_kernel(p)) continue;
        bool held = false;
        for (cell_property q : properties_) held = held || q == p;
        if (held) continue;
        properties_.push_back(p);
        offset_[static_cast<std::size_t>(p)] = width_;
        width_ += entry(p).width;
        needs_neighbours_ = needs_neighbours_ || p == cell_property::neighbours;
    }
}

void cell_shape(voro::voronoicell_base& c, voro::voronoicell_neighbor* neighbour_cell, double radius, double volume,
                const shape_columns& columns, double* out, shape_scratch& scratch) {
    // The tensor once, for minkowski and beta alike.
    std::array<double, 6> tensor{};
    bool have_tensor = false;
    const auto surface_tensor = [&]() -> const std::array<double, 6>& {
        if (!have_tensor) tensor = minkowski_surface_tensor(c);
        have_tensor = true;
        return tensor;
    };
    for (cell_property p : columns.properties()) {
        double* v = out + columns.offset(p);
        switch (p) {
        case cell_property::area:
            v[0] = c.surface_area();
            break;
        case cell_property::faces:
            v[0] = c.number_of_faces();
            break;
        case cell_property::neighbours: {
            neighbour_cell->neighbors(scratch.neighbours);
            int shared = 0;
            // Particles have IDs from 0 on; the box's bounds and the clip planes negative ones.
            for (int id : scratch.neighbours) shared += id >= 0;
            v[0] = shared;
            break;
        }
        case cell_property::phi:
            v[0] = volume > 0 ? 4.0 / 3.0 * pi * (radius * radius * radius) / volume : 0.0;
            break;
        case cell_property::index: {
            const std::array<int, 8> counts = voronoi_index(c);
            for (std::size_t k = 0; k < counts.size(); ++k) v[k] = counts[k];
            break;
        }
        case cell_property::centroid:
            c.centroid(v[0], v[1], v[2]);
            break;
        case cell_property::mean_width:
            v[0] = mean_width(c);
            break;
        case cell_property::min_width:
            v[0] = min_width(c);
            break;
        case cell_property::max_width:
            v[0] = max_width(c);
            break;
        case cell_property::minkowski: {
            const std::array<double, 6>& w = surface_tensor();
            for (std::size_t k = 0; k < w.size(); ++k) v[k] = w[k];
            break;
        }
        case cell_property::beta:
            v[0] = anisotropy(surface_tensor());
            break;
        default:
            break;
        }
    }
}

void shape_to_input_units(const shape_columns& columns, int scale_exponent, double* values) {
    if (scale_exponent == 0) return;
    const auto scale = [&](std::size_t at, std::size_t count, int power) {
        for (std::size_t k = 0; k < count; ++k)
            values[at + k] = std::ldexp(values[at + k], -power * scale_exponent);
    };
    for (cell_property p : columns.properties()) {
        const std::size_t at = columns.offset(p);
        switch (p) {
        case cell_property::area:
            scale(at, 1, 2);
            break;
        case cell_property::minkowski:
            scale(at, 6, 2);
            break;
        case cell_property::centroid:
            scale(at, 3, 1);
            break;
        case cell_property::mean_width:
        case cell_property::min_width:
        case cell_property::max_width:
            scale(at, 1, 1);
            break;
        default:
            break;  // counts and ratios
        }
    }
}

}  // namespace feret
