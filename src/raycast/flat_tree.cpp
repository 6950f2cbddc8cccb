// Making the render's compact copy of a tree, and the cache that keeps it.
#include "flat_tree.h"
#include "tessark/node.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace tessark {

namespace raycast {

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

FlatBox box_of(const Node& node) {
    FlatBox box{};
    for (int a = 0; a < 3; ++a) {
        box.lo[a] = node.min_vertex[a];
        box.hi[a] = node.max_vertex[a];
    }
    return box;
}

// The octants of node's children (bit k for octant k) when every child's box
// is, bit for bit, the octant of node's box that a build makes, the children
// come in increasing octant order, and the halves meet at one plane per axis
// (so that box_mid describes them); 0 otherwise. The faces are computed as
// the build computes them, from finite boxes only, where repeating that
// arithmetic gives the same bits.
std::uint32_t octants_of(const Node& node, FlatBox& box) {
    if (node.children.empty() || node.children.size() > 8) return 0;
    double mid[3];
    for (int a = 0; a < 3; ++a) {
        const double lo = node.min_vertex[a];
        const double hi = node.max_vertex[a];
        const double h = (hi - lo) * 0.5;
        const double lower_face = lo + 0.0 * h;
        const double lower_mid = lo + h;
        const double upper_mid = hi - h;
        const double upper_face = hi - 0.0 * h;
        if (!std::isfinite(lower_face) || !std::isfinite(upper_face) || !std::isfinite(lower_mid)) return 0;
        if (!same_bits(lower_face, lo) || !same_bits(upper_face, hi) || !same_bits(lower_mid, upper_mid)) return 0;
        box.lo[a] = lo;
        box.hi[a] = hi;
        mid[a] = lower_mid;
    }
    std::uint32_t mask = 0;
    int previous = -1;
    for (const Node& child : node.children) {
        int octant = 0;
        for (int a = 0; a < 3; ++a) {
            const double lo = child.min_vertex[a];
            const double hi = child.max_vertex[a];
            if (same_bits(lo, box.lo[a]) && same_bits(hi, mid[a])) continue;
            if (same_bits(lo, mid[a]) && same_bits(hi, box.hi[a])) {
                octant |= 1 << a;
                continue;
            }
            return 0;
        }
        if (octant <= previous) return 0;
        previous = octant;
        mask |= 1u << octant;
    }
    return mask;
}

// An inner node whose children are octants keeps its box.
bool has_octant_record(const FlatNode& flat) { return (flat.shape & inner) && (flat.shape >> octant_shift & 0xff) != 0; }

// Asks for the storage of a large array, not yet touched, to be backed by
// huge pages where the system offers them on request: rays reach a large
// tree's nodes and points all over, and with small pages most of those
// reads would first miss the address translation cache. A hint only.
template <class T>
void prefer_huge_pages(const std::vector<T>& array) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(array.data());
    const std::uintptr_t end = begin + array.capacity() * sizeof(T);
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = end & ~(huge - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)array;
#endif
}

// The float32 at or below v, and at or above it: bounds rounded outward
// still hold every point. Out of float32's range (and NaN), the NaN that
// keeps the subtree.
float float_below(double v) {
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) return std::numeric_limits<float>::quiet_NaN();
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return std::isfinite(f) ? f : std::numeric_limits<float>::quiet_NaN();
}
float float_above(double v) {
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) return std::numeric_limits<float>::quiet_NaN();
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return std::isfinite(f) ? f : std::numeric_limits<float>::quiet_NaN();
}

constexpr FlatBounds kept_bounds() {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    return FlatBounds{{nan, nan, nan}, {nan, nan, nan}};
}

bool finite_bounds(const FlatBounds& b) {
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(b.lo[a]) || !std::isfinite(b.hi[a])) return false;
    }
    return true;
}

// The bounds of a leaf's points; kept_bounds when one of them is not finite
// in float32, or there are none.
FlatBounds leaf_bounds(const Node& leaf) {
    if (leaf.points.empty()) return kept_bounds();
    double lo[3];
    double hi[3];
    for (int a = 0; a < 3; ++a) lo[a] = hi[a] = leaf.points.front()[a];
    for (const Eigen::Vector3d& p : leaf.points) {
        for (int a = 0; a < 3; ++a) {
            // NaN fails both comparisons: it is caught by the range check below.
            if (!std::isfinite(p[a])) return kept_bounds();
            lo[a] = p[a] < lo[a] ? p[a] : lo[a];
            hi[a] = p[a] > hi[a] ? p[a] : hi[a];
        }
    }
    FlatBounds bounds{};
    for (int a = 0; a < 3; ++a) {
        bounds.lo[a] = float_below(lo[a]);
        bounds.hi[a] = float_above(hi[a]);
    }
    return finite_bounds(bounds) ? bounds : kept_bounds();
}

bool finite_box(const Node& node) {
    for (int a = 0; a < 3; ++a) {
        const double lo = node.min_vertex[a];
        const double hi = node.max_vertex[a];
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo <= hi)) return false;
    }
    return true;
}

// FlatTree::nested. The root's box is never tested by the walk, so only the
// boxes below it count.
bool nested_boxes(const FlatTree& tree) {
    for (std::size_t index = 0; index < tree.nodes.size(); ++index) {
        const FlatNode& flat = tree.nodes[index];
        const Node& node = *flat.source;
        if (index != 0 && !finite_box(node)) return false;
        if (index == 0 || !(flat.shape & inner)) continue;
        for (const Node& child : node.children) {
            for (int a = 0; a < 3; ++a) {
                if (!(node.min_vertex[a] <= child.min_vertex[a]) || !(child.max_vertex[a] <= node.max_vertex[a])) {
                    return false;
                }
            }
        }
    }
    return true;
}

struct Group {
    const Node* first;
    std::size_t count;
    std::uint32_t base;
};

}  // namespace

std::unique_ptr<FlatTree> FlatTree::make(const Node& root) {
    auto tree = std::make_unique<FlatTree>();
    const auto too_large = [&tree]() {
        tree = std::make_unique<FlatTree>();
        return std::move(tree);
    };

    // Every children vector is one group of consecutive addresses. Numbering
    // the groups by address numbers all nodes in address order.
    std::vector<Group> groups;
    std::size_t node_count = 1;
    std::size_t point_count = 0;
    std::vector<const Node*> stack{&root};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        point_count += node->points.size();
        if (node->children.empty()) {
            if (node->points.size() > max_points) return too_large();
            continue;
        }
        if (!node->points.empty() || node->children.size() > max_children) return too_large();
        groups.push_back({node->children.data(), node->children.size(), 0});
        node_count += node->children.size();
        for (const Node& child : node->children) stack.push_back(&child);
    }
    constexpr std::size_t index_limit = std::numeric_limits<std::uint32_t>::max();
    if (node_count >= index_limit || point_count >= index_limit) return too_large();
    std::sort(groups.begin(), groups.end(),
              [](const Group& a, const Group& b) { return std::less<const Node*>()(a.first, b.first); });
    std::uint32_t next = 1;
    for (Group& group : groups) {
        group.base = next;
        next += static_cast<std::uint32_t>(group.count);
    }
    const auto first_index = [&groups](const Node* first) {
        const auto found = std::lower_bound(groups.begin(), groups.end(), first, [](const Group& g, const Node* p) {
            return std::less<const Node*>()(g.first, p);
        });
        return found->base;
    };

    // Nodes in address order; points and boxes below in depth-first order,
    // so that the points and boxes of a subtree lie together in memory, which
    // rays through that subtree find in cache. The copying is spread over
    // threads: it walks every list entry of the tree, and nothing in it can
    // fail once the arrays are allocated.
    tree->nodes.reserve(node_count);
    prefer_huge_pages(tree->nodes);
    tree->nodes.resize(node_count);
    std::vector<FlatBox> octant_boxes(node_count);  // by node, until placed
    const auto copy = [&](const Node& node, std::uint32_t index) {
        FlatNode& flat = tree->nodes[index];
        flat.box = none;
        flat.source = &node;
        flat.coloured = 0;
        if (node.children.empty()) {
            flat.shape = static_cast<std::uint32_t>(node.points.size());
            flat.coloured = static_cast<std::uint32_t>(std::min(node.points.size(), node.points_rgb.size()));
            return;
        }
        flat.first = first_index(node.children.data());
        const std::uint32_t octants = octants_of(node, octant_boxes[index]);
        if (octants != 0) {
            flat.shape = inner | octants << octant_shift;
            std::uint32_t rank = 0;
            for (int octant = 0; octant < 8; ++octant) {
                if (octants >> octant & 1) flat.coloured |= rank++ << (4 * octant);
            }
        } else {
            flat.shape = inner | static_cast<std::uint32_t>(node.children.size());
        }
    };
    copy(root, 0);
    const std::int64_t group_count = static_cast<std::int64_t>(groups.size());
#pragma omp parallel for schedule(dynamic, 256)
    for (std::int64_t g = 0; g < group_count; ++g) {
        const Group& group = groups[static_cast<std::size_t>(g)];
        for (std::size_t j = 0; j < group.count; ++j) copy(group.first[j], group.base + static_cast<std::uint32_t>(j));
    }
    // Which octant children have octant children of their own: their parent
    // works out their planes' quotients when it queues them.
    for (FlatNode& flat : tree->nodes) {
        const std::uint32_t octants = flat.shape & inner ? flat.shape >> octant_shift & 0xff : 0;
        std::uint32_t child = flat.first;
        for (int octant = 0; octant < 8; ++octant) {
            if (!(octants >> octant & 1)) continue;
            const std::uint32_t shape = tree->nodes[child++].shape;
            if ((shape & inner) && (shape >> octant_shift & 0xff) != 0) flat.shape |= 1u << (deep_shift + octant);
        }
    }
    // Places the boxes and each leaf's points in depth-first order.
    std::size_t box_count = 1;  // the spare record
    for (const FlatNode& flat : tree->nodes) {
        if (has_octant_record(flat)) {
            ++box_count;
        } else if (flat.shape & inner) {
            for (std::uint32_t j = 0; j < (flat.shape & max_children); ++j) box_count += !has_octant_record(tree->nodes[flat.first + j]);
        }
    }
    tree->boxes.reserve(box_count);
    prefer_huge_pages(tree->boxes);
    std::vector<std::uint32_t> leaves;
    std::vector<std::uint32_t> inners;  // parents before their children
    std::size_t placed = 0;
    std::vector<std::uint32_t> order{0};
    while (!order.empty()) {
        const std::uint32_t index = order.back();
        order.pop_back();
        FlatNode& flat = tree->nodes[index];
        if (!(flat.shape & inner)) {
            flat.first = static_cast<std::uint32_t>(placed);
            placed += flat.shape;
            leaves.push_back(index);
            continue;
        }
        inners.push_back(index);
        const bool octant_children = has_octant_record(flat);
        if (octant_children) {
            flat.box = static_cast<std::uint32_t>(tree->boxes.size());
            tree->boxes.push_back(octant_boxes[index]);
        }
        const std::uint32_t count = static_cast<std::uint32_t>(flat.source->children.size());
        for (std::uint32_t j = count; j-- > 0;) {
            const std::uint32_t child = flat.first + j;
            // A child of a node whose children are not octants is tested on
            // its own box: the record it will have, or one of its own.
            if (!octant_children && !has_octant_record(tree->nodes[child])) {
                tree->nodes[child].box = static_cast<std::uint32_t>(tree->boxes.size());
                tree->boxes.push_back(box_of(*tree->nodes[child].source));
            }
            order.push_back(child);
        }
    }
    octant_boxes = std::vector<FlatBox>();
    for (std::vector<double>* axis : {&tree->x, &tree->y, &tree->z}) {
        axis->reserve(point_count);
        prefer_huge_pages(*axis);
        axis->resize(point_count);
    }
    tree->bounds.resize(node_count + 1);
    const std::int64_t leaf_count = static_cast<std::int64_t>(leaves.size());
#pragma omp parallel for schedule(dynamic, 1024)
    for (std::int64_t l = 0; l < leaf_count; ++l) {
        const std::uint32_t index = leaves[static_cast<std::size_t>(l)];
        const FlatNode& leaf = tree->nodes[index];
        std::size_t i = leaf.first;
        for (const Eigen::Vector3d& p : leaf.source->points) {
            tree->x[i] = p.x();
            tree->y[i] = p.y();
            tree->z[i] = p.z();
            ++i;
        }
        tree->bounds[index] = leaf_bounds(*leaf.source);
    }
    // Children before parents; a parent is kept whenever one child is.
    for (std::size_t k = inners.size(); k-- > 0;) {
        const FlatNode& flat = tree->nodes[inners[k]];
        FlatBounds merged = tree->bounds[flat.first];
        const std::size_t count = flat.source->children.size();
        for (std::size_t j = 1; j < count && finite_bounds(merged); ++j) {
            const FlatBounds& child = tree->bounds[flat.first + j];
            for (int a = 0; a < 3; ++a) {
                merged.lo[a] = std::min(merged.lo[a], child.lo[a]);
                merged.hi[a] = std::max(merged.hi[a], child.hi[a]);
            }
            if (!finite_bounds(child)) merged = kept_bounds();
        }
        tree->bounds[inners[k]] = merged;
    }
    double extent = 0.0;
    for (std::uint32_t index : leaves) {
        const FlatBounds& b = tree->bounds[index];
        if (!finite_bounds(b)) continue;
        for (int a = 0; a < 3; ++a) extent = std::max({extent, std::fabs(double{b.lo[a]}), std::fabs(double{b.hi[a]})});
    }
    tree->extent = extent;
    tree->nested = nested_boxes(*tree);
    tree->bounds.back() = FlatBounds{};  // the spare record that four-lane reads may touch
    tree->boxes.push_back(FlatBox{});  // the spare record that four-lane reads may touch
    return tree;
}

std::size_t FlatTree::bytes() const {
    return sizeof(FlatTree) + nodes.capacity() * sizeof(FlatNode) + boxes.capacity() * sizeof(FlatBox) +
           (x.capacity() + y.capacity() + z.capacity()) * sizeof(double) + bounds.capacity() * sizeof(FlatBounds);
}

}  // namespace raycast

const raycast::FlatTree* RenderCache::get(const Node& root) const {
    const raycast::FlatTree* tree = tree_.load(std::memory_order_acquire);
    if (tree == nullptr) {
        std::unique_ptr<raycast::FlatTree> made = raycast::FlatTree::make(root);
        const raycast::FlatTree* expected = nullptr;
        if (tree_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            tree = made.release();
        } else {
            tree = expected;  // another thread installed its copy first
        }
    }
    return tree->nodes.empty() ? nullptr : tree;
}

std::size_t RenderCache::bytes() const noexcept {
    const raycast::FlatTree* tree = tree_.load(std::memory_order_acquire);
    return tree == nullptr ? 0 : tree->bytes();
}

void RenderCache::reset() noexcept {
    std::unique_ptr<const raycast::FlatTree> held(tree_.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace tessark
