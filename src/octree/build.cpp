// Building a tree from arrays: fill the root and bound it, then run the
// split walk (split.cpp) on it.
#include "tessark/node.h"
#include "runtime/first_error.h"
#include "spatial_order.h"
#include "split.h"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>

namespace tessark {

namespace {

using octree::ColourEntry;
using octree::PointEntry;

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

}  // namespace

Node::Node() : min_vertex(Eigen::Vector3d::Zero()), max_vertex(Eigen::Vector3d::Zero()) {}

// The arguments, declared as points and points_rgb, are named here apart
// from the member lists they fill.
Node::Node(unsigned max_points_per_node, const Eigen::MatrixX3d& positions, const Eigen::MatrixX3f& colours)
    : Node() {
    if (colours.rows() != 0 && colours.rows() != positions.rows()) {
        throw std::range_error("Expected points_rgb to be empty or match points size");
    }
    const std::size_t n = static_cast<std::size_t>(positions.rows());
    const bool coloured = colours.rows() != 0;
    const bool splitting = n > max_points_per_node;
    std::vector<SpatialRow> spatial = splitting ? spatial_order(positions, colours) : std::vector<SpatialRow>();
    const bool reordered = !spatial.empty();
    // Each point's input row is recorded (point_rows) wherever 32 bits can
    // hold the rows; spatial_order gives them in that case anyway.
    const bool recording = splitting && n < std::numeric_limits<std::uint32_t>::max();
    octree::SplitWork work(splitting ? n : 0, coloured && splitting ? n : 0, reordered, recording);
    std::vector<std::uint32_t> rows(recording ? n : 0);
    work.leaf_rows = recording ? rows.data() : nullptr;

    // Where spatial_order gives an order, the list entries are allocated in
    // it, so the entries of each node lie close together in memory and
    // splitting, rendering and freeing walk memory that is mostly in cache.
    // Leaves are put back in input order at the end of the split, so the tree
    // is the same as from a root filled row by row.
    if (!reordered) {
        // A single leaf, a cloud small enough to sit in cache, or one with too
        // many rows to index in 32 bits: fill row by row.
        for (std::size_t k = 0; k < n; ++k) {
            const Eigen::Index r = static_cast<Eigen::Index>(k);
            const PointEntry p = points.emplace(points.end(), positions(r, 0), positions(r, 1), positions(r, 2));
            if (splitting) work.points[0][k] = p;
            if (recording) work.rows[0][k] = static_cast<std::uint32_t>(k);
        }
        for (std::size_t k = 0; k < static_cast<std::size_t>(colours.rows()); ++k) {
            const Eigen::Index r = static_cast<Eigen::Index>(k);
            const ColourEntry c = points_rgb.emplace(points_rgb.end(), colours(r, 0), colours(r, 1), colours(r, 2));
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
            keep_exception(errors[static_cast<std::size_t>(task)], [&] {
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
            });
        }
        rethrow_first(errors);
        for (auto& piece : point_pieces) points.splice(points.end(), piece);
        for (auto& piece : colour_pieces) points_rgb.splice(points_rgb.end(), piece);
    }
    spatial = std::vector<SpatialRow>();

    // The box in input order, exactly as on a root filled row by row (the
    // order matters for NaN and signed zeros).
    Bounds bounds;
    for (std::size_t i = 0; i < n; ++i) bounds.add(positions.row(static_cast<Eigen::Index>(i)).transpose());
    min_vertex = bounds.lo;
    max_vertex = bounds.hi;

    if (splitting) {
        octree::split_entries(*this, max_points_per_node, 0, work, octree::SplitRange{0, n, coloured ? n : 0, 0});
    }
    // Rows already in the order save() writes need no record.
    bool in_order = true;
    for (std::size_t i = 0; in_order && i < rows.size(); ++i) in_order = rows[i] == i;
    if (!in_order) point_rows = std::move(rows);
}

std::int64_t Node::point_row(std::uint64_t index) const {
    return static_cast<std::int64_t>(point_rows.empty() ? index : point_rows[static_cast<std::size_t>(index)]);
}

void Node::update_vertices() {
    Bounds bounds;
    for (const Eigen::Vector3d& p : points) bounds.add(p);
    min_vertex = bounds.lo;
    max_vertex = bounds.hi;
}

}  // namespace tessark
