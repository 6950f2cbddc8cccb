// The nearest point within a ray's reach: best-first over boxes grown by the
// reach, dropping every box that cannot hold a point nearer than the best.
#include "nearest.h"

#include "flat_tree.h"
#include "ray_intersection.h"
#include "tile_cast.h"
#include "walk_counts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace tessark::raycast {

namespace {

#include "flat_cast.inl"

constexpr double infinity = std::numeric_limits<double>::infinity();

// The hit test of the ray cast, to the bit: the cone alone where the ray has
// no footprint.
inline bool within_reach(double px, double py, double pz, const FlatRay& ray, double& t) {
    return ray.width != 0 ? point_in_reach(px, py, pz, ray, t) : point_in_cone(px, py, pz, ray, t);
}

// A lower bound of t for every point of the box [lo, hi] within the ray's
// reach; +infinity when the box holds none; -infinity when the arithmetic
// cannot tell (NaN or infinite values), so that the box is kept and opened.
//
// A point p at t within the reach lies at most radius * t + width from the
// ray's point origin + t * direction, so that point lies in the box grown by
// the reach at the box's largest t on every side: t is at least where the ray
// enters the grown box. This holds for directions of any length.
double reach_key(const double* lo, const double* hi, const FlatRay& ray) {
    double far_t = 0;
    double extent = 0;
    double length = 0;
    for (int a = 0; a < 3; ++a) {
        const double low = (lo[a] - ray.origin[a]) * ray.direction[a];
        const double high = (hi[a] - ray.origin[a]) * ray.direction[a];
        far_t += std::max(low, high);
        extent = std::max({extent, std::fabs(lo[a] - ray.origin[a]), std::fabs(hi[a] - ray.origin[a])});
        length += ray.direction[a] * ray.direction[a];
    }
    // Points behind the origin are hits only for a bare line (radius and width 0).
    const bool ahead_only = ray.radius > 0 || ray.width != 0;
    if (ahead_only && far_t < 0) return infinity;
    const double reach = ray.radius * std::max(far_t, 0.0) + ray.width;
    // Rounding in the hit test and in this bound stays far below the margin.
    const double pad = reach * (1 + 1e-9) + 1e-9 * extent * (1 + length);
    if (!(pad < infinity)) return -infinity;
    double entry = -infinity;
    double exit = infinity;
    for (int a = 0; a < 3; ++a) {
        const double low = lo[a] - pad - ray.origin[a];
        const double high = hi[a] + pad - ray.origin[a];
        if (ray.direction[a] == 0) {
            if (low > 0 || high < 0) return infinity;  // beside the grown slab, at every t
            continue;
        }
        const double t0 = low / ray.direction[a];
        const double t1 = high / ray.direction[a];
        entry = std::max(entry, std::min(t0, t1));
        exit = std::min(exit, std::max(t0, t1));
    }
    if (std::isnan(entry) || std::isnan(exit)) return -infinity;
    if (entry > exit || (ahead_only && exit < 0)) return infinity;
    return entry;
}

// A NaN anywhere in the ray fails every hit test; without this the boxes'
// keys would all be unsure and every box would be opened.
bool may_hit(const FlatRay& ray) {
    double sum = ray.radius + ray.width;
    for (int a = 0; a < 3; ++a) sum += ray.origin[a] * 0 + ray.direction[a] * 0;
    return !std::isnan(sum);
}

// Smaller key first, then the lower node.
struct Later {
    bool operator()(const Pending& a, const Pending& b) const {
        if (a.key != b.key) return a.key > b.key;
        return a.node > b.node;
    }
};

// The best-first search shared by both trees. Tree supplies the root, a
// node's box, its points (scan) and its children.
template <class Tree>
void search(const Tree& tree, const FlatRay& ray, std::vector<Pending>& heap, typename Tree::Best& best) {
    heap.clear();
    if (!may_hit(ray)) return;
    const auto push = [&](std::uintptr_t node) {
        double lo[3];
        double hi[3];
        tree.box(node, lo, hi);
        const double key = reach_key(lo, hi, ray);
        if (key <= best.distance) {
            heap.push_back({key, node});
            std::push_heap(heap.begin(), heap.end(), Later());
        }
    };
    push(tree.root());
#if defined(TESSARK_WALK_COUNTS)
    std::uint64_t nodes = 0;
    std::uint64_t points = 0;
#endif
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), Later());
        const Pending next = heap.back();
        heap.pop_back();
        // Keys come off in order: nothing left can be nearer.
        if (next.key > best.distance) break;
#if defined(TESSARK_WALK_COUNTS)
        ++nodes;
        points += tree.point_count(next.node);
#endif
        tree.scan(next.node, ray, best);
        tree.children(next.node, push);
    }
#if defined(TESSARK_WALK_COUNTS)
    add_walk_counts(nodes, points);
#endif
}

struct FlatAccess {
    const FlatTree& tree;

    struct Best {
        double distance = 1e10;
        std::uint32_t node = none;
        std::uint32_t index = none;
        std::uint32_t point = none;
        bool found = false;
    };

    std::uintptr_t root() const { return 0; }

    // The bounds of the points below the node, far tighter than its octant
    // on thin surfaces; its box where they are unknown (NaN).
    void box(std::uintptr_t node, double* lo, double* hi) const {
        const FlatBounds& bounds = tree.bounds[node];
        if (!std::isnan(bounds.lo[0])) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = bounds.lo[a];
                hi[a] = bounds.hi[a];
            }
            return;
        }
        const Node& source = *tree.nodes[node].source;
        for (int a = 0; a < 3; ++a) {
            lo[a] = source.min_vertex[a];
            hi[a] = source.max_vertex[a];
        }
    }

    std::uint64_t point_count(std::uintptr_t index) const {
        const FlatNode& node = tree.nodes[index];
        return node.shape & inner ? 0 : node.shape;
    }

    void scan(std::uintptr_t index, const FlatRay& ray, Best& best) const {
        const FlatNode& node = tree.nodes[index];
        if (node.shape & inner) return;
        const std::uint32_t number = static_cast<std::uint32_t>(index);
        for (std::uint32_t k = 0; k < node.shape; ++k) {
            const std::uint32_t i = node.first + k;
            double t;
            if (!within_reach(tree.x[i], tree.y[i], tree.z[i], ray, t)) continue;
            // Equal t: the lower node wins; within a node the earlier point already has.
            if (t < best.distance || (best.found && t == best.distance && number < best.node)) {
                best.distance = t;
                best.node = number;
                best.index = k < node.coloured ? k : none;
                best.point = i;
                best.found = true;
            }
        }
    }

    template <class Push>
    void children(std::uintptr_t index, Push& push) const {
        const FlatNode& node = tree.nodes[index];
        if (!(node.shape & inner)) return;
        const std::uint32_t octants = node.shape >> octant_shift & 0xff;
        const std::uint32_t count =
            octants != 0 ? static_cast<std::uint32_t>(__builtin_popcount(octants)) : node.shape & max_children;
        for (std::uint32_t j = 0; j < count; ++j) push(node.first + j);
    }
};

struct NodeAccess {
    const Node& tree;

    struct Best {
        double distance = 1e10;
        const Node* node = nullptr;
        std::size_t index = 0;
        bool found = false;
    };

    static const Node& at(std::uintptr_t node) { return *reinterpret_cast<const Node*>(node); }

    std::uintptr_t root() const { return reinterpret_cast<std::uintptr_t>(&tree); }

    void box(std::uintptr_t node, double* lo, double* hi) const {
        for (int a = 0; a < 3; ++a) {
            lo[a] = at(node).min_vertex[a];
            hi[a] = at(node).max_vertex[a];
        }
    }

    std::uint64_t point_count(std::uintptr_t address) const { return at(address).points.size(); }

    void scan(std::uintptr_t address, const FlatRay& ray, Best& best) const {
        const Node& node = at(address);
        std::size_t k = 0;
        for (const Eigen::Vector3d& p : node.points) {
            double t;
            if (within_reach(p.x(), p.y(), p.z(), ray, t) &&
                (t < best.distance || (best.found && t == best.distance && &node < best.node))) {
                best.distance = t;
                best.node = &node;
                best.index = k;
                best.found = true;
            }
            ++k;
        }
    }

    template <class Push>
    void children(std::uintptr_t address, Push& push) const {
        for (const Node& child : at(address).children) push(reinterpret_cast<std::uintptr_t>(&child));
    }
};

}  // namespace

FlatHit cast_nearest(const FlatTree& tree, const FlatRay& ray, std::vector<Pending>& heap, std::uint32_t* point,
                     std::uint32_t* leaf) {
    const FlatAccess access{tree};
    FlatAccess::Best best;
    search(access, ray, heap, best);
    if (point != nullptr) *point = best.found ? best.point : none;
    if (leaf != nullptr) *leaf = best.found ? best.node : none;
    if (!best.found) return FlatHit{-1.0, none, none};
    return FlatHit{best.distance, best.index == none ? none : best.node, best.index};
}

RayHit cast_nearest(const Node& root, const FlatRay& ray, std::vector<Pending>& heap, PointAt* at) {
    const NodeAccess access{root};
    NodeAccess::Best best;
    search(access, ray, heap, best);
    if (at != nullptr) *at = best.found ? PointAt{best.node, best.index} : PointAt{};
    RayHit hit;
    if (!best.found) return hit;
    hit.distance = best.distance;
    if (best.index < best.node->points_rgb.size()) hit.rgb = *std::next(best.node->points_rgb.begin(), best.index);
    return hit;
}

}  // namespace tessark::raycast
