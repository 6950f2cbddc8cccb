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
        for (std::uint32_t k0 = 0; k0 < node.shape; k0 += 8) {
            // Most points lie far outside the reach: eight at a time, those
            // are found first by their squares (as the hit test finds them),
            // and only the others take the test itself.
            const std::uint32_t count = std::min<std::uint32_t>(8, node.shape - k0);
            const double* xs = tree.x.data() + node.first + k0;
            const double* ys = tree.y.data() + node.first + k0;
            const double* zs = tree.z.data() + node.first + k0;
            // The others in order, as the test takes them one by one.
            for (unsigned near = not_far(xs, ys, zs, count, ray); near != 0; near &= near - 1) {
                take(node, number, k0 + static_cast<std::uint32_t>(__builtin_ctz(near)), ray, best);
            }
        }
    }

    // Point k of leaf number's node, taken if within reach and nearer.
    void take(const FlatNode& node, std::uint32_t number, std::uint32_t k, const FlatRay& ray, Best& best) const {
        const std::uint32_t i = node.first + k;
        double t;
        if (!within_reach(tree.x[i], tree.y[i], tree.z[i], ray, t)) return;
        // Equal t: the lower node wins; within a node the earlier point already has.
        if (t < best.distance || (best.found && t == best.distance && number < best.node)) {
            best.distance = t;
            best.node = number;
            best.index = k < node.coloured ? k : none;
            best.point = i;
            best.found = true;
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

bool cast_nearest_parallel(const FlatTree& tree, const FlatRay* rays, int count, std::vector<Pending>& list,
                           FlatHit* hits, std::uint32_t* points, std::uint32_t* leaves) {
    if (count < 2 || tree.nodes.empty()) return false;
    const FlatRay& first = rays[0];
    double widest = 0.0;
    double spread = 0.0;  // the farthest origin from the first
    for (int i = 0; i < count; ++i) {
        const FlatRay& ray = rays[i];
        if (std::memcmp(ray.direction, first.direction, 3 * sizeof(double)) != 0) return false;
        if (!(ray.radius == 0.0 && ray.width > 0 && ray.width < infinity)) return false;
        double squared = 0.0;
        for (int a = 0; a < 3; ++a) {
            if (!std::isfinite(ray.origin[a]) || !std::isfinite(ray.direction[a])) return false;
            const double off = ray.origin[a] - first.origin[a];
            squared += off * off;
        }
        widest = std::max(widest, ray.width);
        spread = std::max(spread, std::sqrt(squared));
    }
    double length = 0.0;
    double size = 1.0;
    for (int a = 0; a < 3; ++a) {
        length += first.direction[a] * first.direction[a];
        size += std::fabs(first.origin[a]);
    }
    // Unit directions only: then t is distance along the ray, and origins D
    // apart give t at most D apart. Margins far above any rounding.
    if (!(std::fabs(length - 1.0) < 1e-9)) return false;
    const double apart = spread * (1 + 1e-6) + 1e-9 * (size + widest);
    // A ray holding every ray's reach: its line lies within `apart` of each
    // of theirs, and it starts `apart` behind, so that a point any of them
    // reaches ahead lies ahead of it too (its t is at most 2 apart above).
    FlatRay fat = first;
    for (int a = 0; a < 3; ++a) fat.origin[a] = first.origin[a] - apart * first.direction[a];
    fat.width = widest + 2 * apart;
    if (!std::isfinite(fat.width)) return false;
    // The leaves it may reach, by its bound, then node.
    const FlatAccess access{tree};
    list.clear();
    std::vector<std::uint32_t> stack{0};
#if defined(TESSARK_WALK_COUNTS)
    std::uint64_t examined = 0;
#endif
    while (!stack.empty()) {
        const std::uint32_t node = stack.back();
        stack.pop_back();
#if defined(TESSARK_WALK_COUNTS)
        ++examined;
#endif
        double lo[3];
        double hi[3];
        access.box(node, lo, hi);
        const double key = reach_key(lo, hi, fat);
        if (key == infinity) continue;
        if (!(tree.nodes[node].shape & inner)) {
            list.push_back({key, node});
            continue;
        }
        const auto push = [&](std::uintptr_t child) { stack.push_back(static_cast<std::uint32_t>(child)); };
        access.children(node, push);
    }
#if defined(TESSARK_WALK_COUNTS)
    add_walk_work(examined, 0);
#endif
    std::sort(list.begin(), list.end(), [](const Pending& a, const Pending& b) {
        return a.key != b.key ? a.key < b.key : a.node < b.node;
    });
    // Each leaf's shadow on two axes across the rays: a point within a ray's
    // footprint lies within that footprint of the ray's own place there, so
    // a leaf whose shadow is farther needs no test of its own (with room for
    // rounding: 1e-9 of the scale of everything involved).
    const double* d = first.direction;
    const int least = std::fabs(d[0]) <= std::fabs(d[1]) ? (std::fabs(d[0]) <= std::fabs(d[2]) ? 0 : 2)
                                                          : (std::fabs(d[1]) <= std::fabs(d[2]) ? 1 : 2);
    double across[3] = {0.0, 0.0, 0.0};
    across[least] = 1.0;
    // across = unit(least) minus its part along d, then down = d x across.
    for (int a = 0; a < 3; ++a) across[a] -= d[least] * d[a];
    const double norm = std::sqrt(across[0] * across[0] + across[1] * across[1] + across[2] * across[2]);
    for (double& v : across) v /= norm;
    const double down[3] = {d[1] * across[2] - d[2] * across[1], d[2] * across[0] - d[0] * across[2],
                            d[0] * across[1] - d[1] * across[0]};
    struct Shadow {
        double a0, a1, b0, b1;
    };
    std::vector<Shadow> shadows(list.size());
    double scale = size + widest;
    for (std::size_t k = 0; k < list.size(); ++k) {
        double lo[3];
        double hi[3];
        access.box(list[k].node, lo, hi);
        double centre_a = 0.0, centre_b = 0.0, half_a = 0.0, half_b = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double c = 0.5 * (lo[a] + hi[a]);
            const double h = 0.5 * (hi[a] - lo[a]);
            centre_a += c * across[a];
            centre_b += c * down[a];
            half_a += h * std::fabs(across[a]);
            half_b += h * std::fabs(down[a]);
            scale = std::max({scale, std::fabs(lo[a]), std::fabs(hi[a])});
        }
        // NaN or infinite bounds give a shadow that holds everything.
        const bool sound = std::isfinite(centre_a + centre_b + half_a + half_b);
        shadows[k] = sound ? Shadow{centre_a - half_a, centre_a + half_a, centre_b - half_b, centre_b + half_b}
                           : Shadow{-infinity, infinity, -infinity, infinity};
    }
    const double room = 1e-9 * scale;
    for (int i = 0; i < count; ++i) {
        const FlatRay& ray = rays[i];
        FlatAccess::Best best;
        const double* o = ray.origin;
        const double place_a = o[0] * across[0] + o[1] * across[1] + o[2] * across[2];
        const double place_b = o[0] * down[0] + o[1] * down[1] + o[2] * down[2];
        const double reach = ray.width * (1 + 1e-9) + room;
#if defined(TESSARK_WALK_COUNTS)
        std::uint64_t nodes = 0;
        std::uint64_t tested = 0;
#endif
        for (std::size_t k = 0; k < list.size(); ++k) {
            const Pending& leaf = list[k];
            // No later leaf holds a point this ray reaches below its best.
            if (leaf.key - 2 * apart - 1e-9 * std::fabs(leaf.key) > best.distance) break;
            const Shadow& shadow = shadows[k];
            if (place_a < shadow.a0 - reach || place_a > shadow.a1 + reach || place_b < shadow.b0 - reach ||
                place_b > shadow.b1 + reach) {
                continue;
            }
            double lo[3];
            double hi[3];
            access.box(leaf.node, lo, hi);
            if (reach_key(lo, hi, ray) > best.distance) continue;
#if defined(TESSARK_WALK_COUNTS)
            ++nodes;
            tested += access.point_count(leaf.node);
#endif
            access.scan(leaf.node, ray, best);
        }
#if defined(TESSARK_WALK_COUNTS)
        add_walk_counts(nodes, tested);
#endif
        if (points != nullptr) points[i] = best.found ? best.point : none;
        if (leaves != nullptr) leaves[i] = best.found ? best.node : none;
        hits[i] = best.found ? FlatHit{best.distance, best.index == none ? none : best.node, best.index}
                             : FlatHit{-1.0, none, none};
    }
    return true;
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
