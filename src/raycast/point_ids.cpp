// Which point each hit is.
#include "point_ids.h"

#include "flat_tree.h"
#include "ray_intersection.h"
#include "tile_cast.h"
#include "tessark/node.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace tessark::raycast {

namespace {

#include "flat_cast.inl"

}  // namespace

std::vector<FlatNode> id_nodes(const FlatTree& tree) {
    std::vector<FlatNode> nodes = tree.nodes;
    for (FlatNode& node : nodes) {
        // For a leaf, shape is its point count: with shape 5 and coloured 3, a hit at place 4 is
        // now reported. Inner nodes carry a flag bit in shape, so they are left alone.
        if (!(node.shape & inner)) node.coloured = node.shape;
    }
    return nodes;
}

FlatHit colour_hit(const FlatTree& tree, const FlatHit& found, const FlatRay& ray) {
    if (found.colour_node == none) return found;
    const FlatNode& leaf = tree.nodes[found.colour_node];
    if (found.colour_index < leaf.coloured) return found;
    if (leaf.coloured == 0) return FlatHit{found.distance, none, none};
    // The leaf's scan again, as the kernels run it on the deciding leaf:
    // from no hit, in list order, the colour following each point taken.
    double best = 1e10;
    std::uint32_t colour_index = none;
    for (std::uint32_t k = 0; k < leaf.shape; ++k) {
        const std::uint32_t i = leaf.first + k;
        double t;
        const bool within = ray.width != 0 ? point_in_reach(tree.x[i], tree.y[i], tree.z[i], ray, t)
                                           : point_in_cone(tree.x[i], tree.y[i], tree.z[i], ray, t);
        // The strict comparison keeps the earlier point on equal t. With coloured 2 and t of 5, 6,
        // 3, places 0 and 2 are taken, so the colour stays that of place 0.
        if (within && t < best) {
            best = t;
            if (k < leaf.coloured) colour_index = k;
        }
    }
    // The distance stays even when no point taken had a colour.
    return FlatHit{found.distance, colour_index == none ? none : found.colour_node, colour_index};
}

NodeStarts::NodeStarts(const Node& root) {
    std::uint64_t place = 0;
    std::vector<const Node*> stack{&root};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        starts_.emplace_back(node, place);
        place += node->points.size();
        // Pushed in reverse so that the first child is popped first: children holding 3 and 2
        // points under an empty root start at 0 and 3.
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) stack.push_back(&*child);
    }
    // std::less orders unrelated addresses consistently, which a plain < need not; place() must
    // search by the same order.
    std::sort(starts_.begin(), starts_.end(), [](const auto& a, const auto& b) {
        return std::less<const Node*>()(a.first, b.first);
    });
}

std::int64_t NodeStarts::place(const PointAt& at) const {
    if (at.node == nullptr) return -1;
    const auto found = std::lower_bound(starts_.begin(), starts_.end(), at.node, [](const auto& s, const Node* n) {
        return std::less<const Node*>()(s.first, n);
    });
    // Precondition: at.node belongs to the tree given to the constructor, its nodes not moved
    // since, as the match is by address.
    return static_cast<std::int64_t>(found->second + at.index);
}

}  // namespace tessark::raycast
