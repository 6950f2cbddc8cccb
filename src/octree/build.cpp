// Building a tree from arrays: fill the root, bound it, split recursively.
#include "tessark/node.h"
#include "spatial_order.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <numeric>
#include <stdexcept>

namespace tessark {

namespace {

using PointEntry = std::list<Eigen::Vector3d>::iterator;
using ColourEntry = std::list<Eigen::Vector3f>::iterator;

// The running bounds of update_vertices: only a strictly smaller or greater
// coordinate replaces a bound, so a NaN only enters from the first point.
struct Bounds {
    Eigen::Vector3d lo = Eigen::Vector3d::Zero();
    Eigen::Vector3d hi = Eigen::Vector3d::Zero();
    bool started = false;

    void add(const Eigen::Vector3d& p) {
        if (!started) {
            lo = hi = p;
            started = true;
        }
        for (int a = 0; a < 3; ++a) {
            if (p[a] < lo[a]) lo[a] = p[a];
            if (p[a] > hi[a]) hi[a] = p[a];
        }
    }
};

// The list entries being split, in arrays, so the hot loop reaches each entry
// directly instead of chasing list links. A node owns the range [begin, end)
// of the arrays, in the order of its lists; its colours pair with the entries
// up to colour_end. Children take contiguous sub-ranges of the other buffer,
// so parallel children never share a slot. `row` is each entry's input row:
// the lists may be filled in another order, and a leaf is put back in input
// order once it is final.
struct SplitWork {
    std::array<std::vector<PointEntry>, 2> points;
    std::array<std::vector<ColourEntry>, 2> colours;
    std::array<std::vector<std::uint32_t>, 2> rows;
    std::vector<unsigned char> octants;
    bool rows_reordered = false;

    SplitWork(std::size_t n, std::size_t colour_count, bool reordered) : rows_reordered(reordered) {
        for (std::size_t b = 0; b < 2; ++b) {
            points[b].resize(n);
            colours[b].resize(colour_count);
            if (reordered) rows[b].resize(n);
        }
        octants.resize(n);
    }
};

struct Range {
    std::size_t begin;
    std::size_t end;
    std::size_t colour_end;
    std::size_t buffer;
};

bool all_bit_identical(const std::list<Eigen::Vector3d>& points) {
    const Eigen::Vector3d& first = points.front();
    for (const Eigen::Vector3d& p : points) {
        if (std::memcmp(p.data(), first.data(), sizeof(double) * 3) != 0) return false;
    }
    return true;
}

// Relinks a final leaf's entries into input row order (positions and colours
// alike), which is the order a leaf keeps.
void restore_input_order(Node& leaf, const SplitWork& work, const Range& range) {
    if (!work.rows_reordered) return;
    const std::uint32_t* rows = work.rows[range.buffer].data();
    if (std::is_sorted(rows + range.begin, rows + range.end)) return;
    std::vector<std::size_t> slots(range.end - range.begin);
    std::iota(slots.begin(), slots.end(), range.begin);
    std::sort(slots.begin(), slots.end(), [rows](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
    const bool coloured = range.colour_end == range.end;
    for (const std::size_t slot : slots) {
        leaf.points.splice(leaf.points.end(), leaf.points, work.points[range.buffer][slot]);
        if (coloured) leaf.points_rgb.splice(leaf.points_rgb.end(), leaf.points_rgb, work.colours[range.buffer][slot]);
    }
}

void split_entries(Node& node, unsigned limit, unsigned depth, SplitWork& work, const Range range) {
    if (node.points.size() <= limit || depth >= Node::max_depth) {
        restore_input_order(node, work, range);
        return;
    }

    const Eigen::Vector3d h = (node.max_vertex - node.min_vertex) * 0.5;
    Eigen::Vector3d c = (node.max_vertex + node.min_vertex) * 0.5;
    // A box wider than half the double range overflows the sum or the
    // difference above, which would give children infinite or NaN corners
    // that no longer hold their points. Such an axis is halved without
    // overflow, and its children meet exactly at that centre.
    std::array<bool, 3> halved_exactly{};
    for (int a = 0; a < 3; ++a) {
        const bool finite_box = std::isfinite(node.min_vertex[a]) && std::isfinite(node.max_vertex[a]);
        if (finite_box && !(std::isfinite(h[a]) && std::isfinite(c[a]))) {
            c[a] = node.max_vertex[a] * 0.5 + node.min_vertex[a] * 0.5;
            halved_exactly[static_cast<std::size_t>(a)] = true;
        }
    }
    PointEntry* const points = work.points[range.buffer].data();
    ColourEntry* const colours = work.colours[range.buffer].data();
    unsigned char* const octants = work.octants.data();

    // Distribute into per-octant lists first so that only non-empty octants
    // become children; the result equals making all eight and dropping the
    // empty ones, without allocating the empty ones.
    std::array<std::list<Eigen::Vector3d>, 8> octant_points;
    std::array<std::list<Eigen::Vector3f>, 8> octant_colours;
    std::array<std::size_t, 8> counts{};
    std::array<std::size_t, 8> colour_counts{};
    for (std::size_t j = range.begin; j < range.end; ++j) {
        const Eigen::Vector3d& p = *points[j];
        // A coordinate on the centre plane, or NaN, goes to the lower half.
        const std::size_t k = (p.x() - c.x() > 0 ? 1u : 0u) + (p.y() - c.y() > 0 ? 2u : 0u) +
                              (p.z() - c.z() > 0 ? 4u : 0u);
        octants[j] = static_cast<unsigned char>(k);
        ++counts[k];
        // Relink, don't copy: a point's list entry moves to the octant in constant time.
        octant_points[k].splice(octant_points[k].end(), node.points, points[j]);
        if (j < range.colour_end) {
            ++colour_counts[k];
            octant_colours[k].splice(octant_colours[k].end(), node.points_rgb, colours[j]);
        }
    }
    if (!node.points.empty() || !node.points_rgb.empty()) {
        throw std::range_error("Expected points of source node to be empty after splitting!");
    }

    int occupied = 0;
    std::size_t only = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        if (counts[k] != 0) {
            ++occupied;
            only = k;
        }
    }
    // Bit-identical positions can never be separated: keep them in this leaf.
    if (occupied == 1 && all_bit_identical(octant_points[only])) {
        node.points.splice(node.points.end(), octant_points[only]);
        node.points_rgb.splice(node.points_rgb.end(), octant_colours[only]);
        restore_input_order(node, work, range);
        return;
    }

    // Stable partition of the entries by octant into the other buffer.
    const std::size_t next = 1 - range.buffer;
    std::array<Range, 8> octant_ranges{};
    std::array<std::size_t, 8> cursor{};
    std::size_t offset = range.begin;
    for (std::size_t k = 0; k < 8; ++k) {
        octant_ranges[k] = Range{offset, offset + counts[k], offset + colour_counts[k], next};
        cursor[k] = offset;
        offset += counts[k];
    }
    const std::uint32_t* const rows = work.rows_reordered ? work.rows[range.buffer].data() : nullptr;
    for (std::size_t j = range.begin; j < range.end; ++j) {
        const std::size_t slot = cursor[octants[j]]++;
        work.points[next][slot] = points[j];
        if (j < range.colour_end) work.colours[next][slot] = colours[j];
        if (rows != nullptr) work.rows[next][slot] = rows[j];
    }

    std::array<Range, 8> child_ranges{};
    node.children.reserve(static_cast<std::size_t>(occupied));
    for (std::size_t k = 0; k < 8; ++k) {
        if (counts[k] == 0) continue;
        child_ranges[node.children.size()] = octant_ranges[k];
        Node& child = node.children.emplace_back();
        for (int a = 0; a < 3; ++a) {
            const bool upper = (k >> a) & 1;
            if (halved_exactly[static_cast<std::size_t>(a)]) {
                child.min_vertex[a] = upper ? c[a] : node.min_vertex[a];
                child.max_vertex[a] = upper ? node.max_vertex[a] : c[a];
                continue;
            }
            const double b = upper ? 1.0 : 0.0;
            child.min_vertex[a] = node.min_vertex[a] + b * h[a];
            child.max_vertex[a] = node.max_vertex[a] - (1.0 - b) * h[a];
        }
        child.points.swap(octant_points[k]);
        child.points_rgb.swap(octant_colours[k]);
    }

    // No exception may leave the parallel loop: each child keeps its own
    // failure and the first one, in child order, is rethrown afterwards.
    std::array<std::exception_ptr, 8> errors;
    const int n = static_cast<int>(node.children.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) {
        const std::size_t index = static_cast<std::size_t>(i);
        try {
            split_entries(node.children[index], limit, depth + 1, work, child_ranges[index]);
        } catch (...) {
            errors[index] = std::current_exception();
        }
    }
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace

Node::Node() : min_vertex(Eigen::Vector3d::Zero()), max_vertex(Eigen::Vector3d::Zero()) {}

Node::Node(unsigned max_points_per_node, const Eigen::MatrixX3d& pts, const Eigen::MatrixX3f& rgb)
    : Node() {
    if (rgb.rows() != 0 && rgb.rows() != pts.rows()) {
        throw std::range_error("Expected points_rgb to be empty or match points size");
    }
    const std::size_t n = static_cast<std::size_t>(pts.rows());
    const bool coloured = rgb.rows() != 0;
    const bool splitting = n > max_points_per_node;
    std::vector<SpatialRow> spatial = splitting ? spatial_order(pts, rgb) : std::vector<SpatialRow>();
    const bool reordered = !spatial.empty();
    SplitWork work(splitting ? n : 0, coloured && splitting ? n : 0, reordered);

    // The list entries are allocated in spatial order, so the entries of
    // each node lie close together in memory and splitting, rendering and
    // freeing walk memory that is mostly in cache. Leaves are put back in
    // input order at the end of the split, so the tree is the same as from
    // a root filled row by row.
    if (!reordered) {
        // A single leaf, or too many rows to reorder: fill row by row.
        for (std::size_t k = 0; k < n; ++k) {
            const Eigen::Index r = static_cast<Eigen::Index>(k);
            const PointEntry p = points.emplace(points.end(), pts(r, 0), pts(r, 1), pts(r, 2));
            if (splitting) work.points[0][k] = p;
        }
        for (std::size_t k = 0; k < static_cast<std::size_t>(rgb.rows()); ++k) {
            const Eigen::Index r = static_cast<Eigen::Index>(k);
            const ColourEntry c = points_rgb.emplace(points_rgb.end(), rgb(r, 0), rgb(r, 1), rgb(r, 2));
            if (splitting) work.colours[0][k] = c;
        }
    } else {
        // Allocation dominates the fill, so each thread fills a piece of one
        // list from its own allocator arena; the pieces are then joined in
        // order, which relinks them in constant time.
        const std::size_t pieces = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
        std::vector<std::list<Eigen::Vector3d>> point_pieces(pieces);
        std::vector<std::list<Eigen::Vector3f>> colour_pieces(coloured ? pieces : 0);
        const int tasks = static_cast<int>(pieces * (coloured ? 2 : 1));
        std::vector<std::exception_ptr> errors(static_cast<std::size_t>(tasks));
#pragma omp parallel for schedule(static, 1)
        for (int task = 0; task < tasks; ++task) {
            const std::size_t piece = static_cast<std::size_t>(task) % pieces;
            const std::size_t begin = n * piece / pieces;
            const std::size_t end = n * (piece + 1) / pieces;
            try {
                if (static_cast<std::size_t>(task) < pieces) {
                    for (std::size_t k = begin; k < end; ++k) {
                        const SpatialRow& row = spatial[k];
                        work.points[0][k] = point_pieces[piece].insert(point_pieces[piece].end(), row.position);
                        work.rows[0][k] = row.row;
                    }
                } else {
                    for (std::size_t k = begin; k < end; ++k) {
                        const SpatialRow& row = spatial[k];
                        work.colours[0][k] = colour_pieces[piece].insert(colour_pieces[piece].end(), row.colour);
                    }
                }
            } catch (...) {
                errors[static_cast<std::size_t>(task)] = std::current_exception();
            }
        }
        for (const std::exception_ptr& error : errors) {
            if (error) std::rethrow_exception(error);
        }
        for (auto& piece : point_pieces) points.splice(points.end(), piece);
        for (auto& piece : colour_pieces) points_rgb.splice(points_rgb.end(), piece);
    }
    spatial = std::vector<SpatialRow>();

    // The box in input order, exactly as on a root filled row by row (the
    // order matters for NaN and signed zeros).
    Bounds bounds;
    for (std::size_t i = 0; i < n; ++i) bounds.add(pts.row(static_cast<Eigen::Index>(i)).transpose());
    min_vertex = bounds.lo;
    max_vertex = bounds.hi;

    if (splitting) {
        split_entries(*this, max_points_per_node, 0, work, Range{0, n, coloured ? n : 0, 0});
    }
}

void Node::update_vertices() {
    Bounds bounds;
    for (const Eigen::Vector3d& p : points) bounds.add(p);
    min_vertex = bounds.lo;
    max_vertex = bounds.hi;
}

void Node::split(unsigned limit, unsigned depth) {
    if (points.size() <= limit || depth >= max_depth) return;
    const std::size_t n = points.size();
    const std::size_t colour_count = std::min(n, points_rgb.size());
    SplitWork work(n, colour_count, false);
    std::size_t j = 0;
    for (auto it = points.begin(); it != points.end(); ++it) work.points[0][j++] = it;
    j = 0;
    for (auto it = points_rgb.begin(); j < colour_count; ++it) work.colours[0][j++] = it;
    split_entries(*this, limit, depth, work, Range{0, n, colour_count, 0});
}

}  // namespace tessark
