// Building a tree from arrays: fill the root, bound it, split recursively.
#include "tessark/node.h"

#include <array>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace tessark {

namespace {

bool all_bit_identical(const std::list<Eigen::Vector3d>& points) {
    const Eigen::Vector3d& first = points.front();
    for (const Eigen::Vector3d& p : points) {
        if (std::memcmp(p.data(), first.data(), sizeof(double) * 3) != 0) return false;
    }
    return true;
}

}  // namespace

Node::Node() : min_vertex(Eigen::Vector3d::Zero()), max_vertex(Eigen::Vector3d::Zero()) {}

Node::Node(unsigned max_points_per_node, const Eigen::MatrixX3d& pts, const Eigen::MatrixX3f& rgb)
    : Node() {
    if (rgb.rows() != 0 && rgb.rows() != pts.rows()) {
        throw std::range_error("Expected points_rgb to be empty or match points size");
    }
    for (Eigen::Index i = 0; i < pts.rows(); ++i) points.emplace_back(pts(i, 0), pts(i, 1), pts(i, 2));
    for (Eigen::Index i = 0; i < rgb.rows(); ++i) points_rgb.emplace_back(rgb(i, 0), rgb(i, 1), rgb(i, 2));
    update_vertices();
    split(max_points_per_node);
}

void Node::update_vertices() {
    if (points.empty()) {
        min_vertex.setZero();
        max_vertex.setZero();
        return;
    }
    Eigen::Vector3d lo = points.front();
    Eigen::Vector3d hi = lo;
    for (const Eigen::Vector3d& p : points) {
        for (int a = 0; a < 3; ++a) {
            // Strict comparisons only, so a NaN never displaces a running bound.
            if (p[a] < lo[a]) lo[a] = p[a];
            if (p[a] > hi[a]) hi[a] = p[a];
        }
    }
    min_vertex = lo;
    max_vertex = hi;
}

void Node::split(unsigned limit, unsigned depth) {
    if (points.size() <= limit || depth >= max_depth) return;

    const Eigen::Vector3d h = (max_vertex - min_vertex) * 0.5;
    const Eigen::Vector3d c = (max_vertex + min_vertex) * 0.5;

    // Distribute into per-octant lists first so that only non-empty octants
    // become children; the result equals making all eight and dropping the
    // empty ones, without allocating the empty ones.
    std::array<std::list<Eigen::Vector3d>, 8> octant_points;
    std::array<std::list<Eigen::Vector3f>, 8> octant_rgb;
    for (auto it = points.begin(); it != points.end();) {
        const auto cur = it++;
        const Eigen::Vector3d& p = *cur;
        // A coordinate on the centre plane, or NaN, goes to the lower half.
        const int k = (p.x() - c.x() > 0 ? 1 : 0) + (p.y() - c.y() > 0 ? 2 : 0) +
                      (p.z() - c.z() > 0 ? 4 : 0);
        // Relink, don't copy: a point's list entry moves to the octant in constant time.
        octant_points[k].splice(octant_points[k].end(), points, cur);
        if (!points_rgb.empty()) {
            octant_rgb[k].splice(octant_rgb[k].end(), points_rgb, points_rgb.begin());
        }
    }
    if (!points.empty() || !points_rgb.empty()) {
        throw std::range_error("Expected points of source node to be empty after splitting!");
    }

    int occupied = 0;
    int only = 0;
    for (int k = 0; k < 8; ++k) {
        if (!octant_points[k].empty()) {
            ++occupied;
            only = k;
        }
    }
    // Bit-identical positions can never be separated: keep them in this leaf.
    if (occupied == 1 && all_bit_identical(octant_points[only])) {
        points.splice(points.end(), octant_points[only]);
        points_rgb.splice(points_rgb.end(), octant_rgb[only]);
        return;
    }

    children.reserve(static_cast<std::size_t>(occupied));
    for (int k = 0; k < 8; ++k) {
        if (octant_points[k].empty()) continue;
        Node& child = children.emplace_back();
        for (int a = 0; a < 3; ++a) {
            const double b = (k >> a) & 1 ? 1.0 : 0.0;
            child.min_vertex[a] = min_vertex[a] + b * h[a];
            child.max_vertex[a] = max_vertex[a] - (1.0 - b) * h[a];
        }
        child.points.swap(octant_points[k]);
        child.points_rgb.swap(octant_rgb[k]);
    }

    // No exception may leave the parallel loop: each child keeps its own
    // failure and the first one, in child order, is rethrown afterwards.
    std::array<std::exception_ptr, 8> errors;
    const int n = static_cast<int>(children.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) {
        try {
            children[static_cast<std::size_t>(i)].split(limit, depth + 1);
        } catch (...) {
            errors[static_cast<std::size_t>(i)] = std::current_exception();
        }
    }
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace tessark
