// Best-first search for the first node that holds a point inside a ray's cone.
#include "ray_cast.h"
#include "ray_intersection.h"
#include "tessark/node.h"
#include "tessark/ray_queue.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace tessark {

namespace {

using Entry = std::pair<double, const Node*>;

// Min-heap order: smaller key first, then the lower node address (among
// siblings, the earlier child).
struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
        if (a.first != b.first) return a.first > b.first;
        return std::greater<const Node*>()(a.second, b.second);
    }
};

// radius * t + width >= |v - t * direction|, the point's distance from the
// ray's line, with sums taken left to right (the render's kernels use the
// same order). Most points are far outside the cone; comparing squares
// rejects them without a square root, with a margin far wider than any
// rounding, so only the points near the cone's surface take the exact
// comparison. A width of 0 adds nothing: radius * t + 0 compares as
// radius * t. Where a width is not 0, only points at t >= 0 count.
inline bool is_within_cone(const Eigen::Vector3d& v, double t, const Eigen::Vector3d& direction,
                           const double& radius, double width) {
    const double wx = v.x() - t * direction.x();
    const double wy = v.y() - t * direction.y();
    const double wz = v.z() - t * direction.z();
    const double squared = wx * wx + wy * wy + wz * wz;
    if (width != 0) return t >= 0 && radius * t + width >= std::sqrt(squared);
    const double reach = radius * t;
    if (squared > 1e-280 && reach * reach < squared * 0.999999) return false;
    return reach >= std::sqrt(squared);
}

// A queued node is nearly always examined before the search ends, and the
// build allocates a leaf's entries side by side, so fetching the memory from
// its first entry on now overlaps misses that the list walk would otherwise
// take one after another. A hint only: nothing depends on where entries lie.
template <class List>
inline void prefetch_entries(const List& list) {
    if (list.empty()) return;
    constexpr std::size_t entry_bytes = 48;  // upper bound of one allocated list entry
    constexpr std::size_t max_lines = 16;
    const char* first = reinterpret_cast<const char*>(&list.front());
    const std::size_t lines = std::min(max_lines, list.size() * entry_bytes / 64 + 1);
    for (std::size_t line = 0; line < lines; ++line) __builtin_prefetch(first + 64 * line);
}

}  // namespace

RayHit Node::ray_cast(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                      const double& radius) const {
    RayQueue queue;
    return ray_cast(origin, direction, radius, queue);
}

RayHit Node::ray_cast(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                      const double& radius, RayQueue& queue) const {
    return raycast::ray_cast_reach(*this, origin, direction, radius, 0.0, queue);
}

namespace raycast {

namespace {

// The walk; with Track, at receives the node and list position of the point
// whose distance is returned (the colour-only walk keeps no such count).
template <bool Track>
RayHit walk(const Node& root, const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, const double& radius,
            double width, Node::RayQueue& queue, PointAt* at) {
    std::vector<Entry>& heap = queue.heap;
    heap.clear();
    // The starting node is examined without a box test.
    heap.emplace_back(0.0, &root);

    double best = 1e10;
    Eigen::Vector3f colour = Eigen::Vector3f::Zero();
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), Later());
        const Node* node = heap.back().second;
        heap.pop_back();

        bool hit = false;
        auto next_colour = node->points_rgb.begin();
        const auto colours_end = node->points_rgb.end();
        [[maybe_unused]] std::size_t k = 0;
        [[maybe_unused]] std::size_t best_k = 0;
        for (const Eigen::Vector3d& p : node->points) {
            const Eigen::Vector3d v = p - origin;
            const double t = v.x() * direction.x() + v.y() * direction.y() + v.z() * direction.z();
            if (t < best && is_within_cone(v, t, direction, radius, width)) {
                best = t;
                if (next_colour != colours_end) colour = *next_colour;
                hit = true;
                if constexpr (Track) best_k = k;
            }
            if (next_colour != colours_end) ++next_colour;
            if constexpr (Track) ++k;
        }
        if (hit) {
            heap.clear();
            if constexpr (Track) *at = PointAt{node, best_k};
            return RayHit{best, colour};
        }
        for (const Node& child : node->children) {
            const double key =
                raycast::ray_intersection(child.min_vertex.data(), child.max_vertex.data(), origin.data(), direction.data());
            // Ordered comparison: misses (-1) and NaN stay out.
            if (key > 0) {
                heap.emplace_back(key, &child);
                std::push_heap(heap.begin(), heap.end(), Later());
                prefetch_entries(child.points);
                prefetch_entries(child.points_rgb);
            }
        }
    }
    return RayHit{-1.0, Eigen::Vector3f::Zero()};
}

}  // namespace

RayHit ray_cast_reach(const Node& root, const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                      const double& radius, double width, Node::RayQueue& queue) {
    return walk<false>(root, origin, direction, radius, width, queue, nullptr);
}

RayHit ray_cast_reach(const Node& root, const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                      const double& radius, double width, Node::RayQueue& queue, PointAt& at) {
    at = PointAt{};
    return walk<true>(root, origin, direction, radius, width, queue, &at);
}

}  // namespace raycast

}  // namespace tessark
