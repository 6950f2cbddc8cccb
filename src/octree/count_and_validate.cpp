// Counting and validating a tree: breadth-first walks with a queue, so a deep
// tree costs no stack.
#include "tessark/node.h"

#include <deque>
#include <stdexcept>

namespace tessark {

// Returns node count, deepest level and point count. The root is depth 0, so a lone leaf of 5
// points gives {1, 0, 5}, and a root with only leaf children has depth 1.
std::tuple<std::int64_t, std::int64_t, std::int64_t> Node::len() const {
    std::deque<const Node*> nodes{this};
    // Runs in step with nodes: both are pushed and popped together, so the two fronts describe the
    // same node.
    std::deque<std::uint32_t> depths{0};
    std::int64_t node_count = 0;
    std::uint32_t levels = 0;
    std::int64_t point_count = 0;
    while (!nodes.empty()) {
        const Node* node = nodes.front();
        const std::uint32_t depth = depths.front();
        nodes.pop_front();
        depths.pop_front();
        ++node_count;
        point_count += static_cast<std::int64_t>(node->points.size());
        if (depth > levels) levels = depth;
        for (const Node& child : node->children) {
            nodes.push_back(&child);
            depths.push_back(depth + 1);
        }
    }
    return {node_count, levels, point_count};
}

// Throws at the first failure in breadth-first order, so a shallower node's fault is reported
// before a deeper one's.
void Node::test() const {
    std::deque<const Node*> nodes{this};
    while (!nodes.empty()) {
        const Node* node = nodes.front();
        nodes.pop_front();
        // Equal means both empty or both filled, so a default-constructed Node with no points
        // throws here too.
        if (node->points.empty() == node->children.empty()) {
            throw std::logic_error("Node must either have children or have points!");
        }
        for (const Node& child : node->children) nodes.push_back(&child);
        for (const Eigen::Vector3d& p : node->points) {
            for (int a = 0; a < 3; ++a) {
                // Faces are inside; a NaN coordinate fails both tests and passes.
                if (node->min_vertex[a] > p[a] || p[a] > node->max_vertex[a]) {
                    throw std::logic_error("Found point outside node bounds!");
                }
            }
        }
    }
}

}  // namespace tessark
