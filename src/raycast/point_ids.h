// Which point each hit is: what the walks report when a caller asks for the
// ids of the points seen as well as their colours and depths.
#pragma once

#include "flat_cast.h"
#include "ray_cast.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace tessark::raycast {

struct FlatTree;

/// The compact copy's nodes with every point of every leaf counted as
/// coloured. Walked with these, the kernels report for each hit the leaf and
/// the place of the point whose distance they return (with the copy's own
/// nodes, a point without a colour is not reported); which nodes and points
/// they visit, and the distances, are the same to the bit, since the count
/// is read only to pick a colour.
std::vector<FlatNode> id_nodes(const FlatTree& tree);

/// The place, in the copy's points, of a hit found with id_nodes; none when
/// nothing is hit. The copy holds the points in the order save() writes them
/// (leaves depth-first in child order, each in list order), so this is the
/// point's place in that order too.
inline std::uint32_t point_of(const FlatNode* nodes, const FlatHit& found) {
    return found.colour_node == none ? none : nodes[found.colour_node].first + found.colour_index;
}

/// The hit found with id_nodes as the copy's own nodes report it: the colour
/// is that of the last point the deciding leaf's scan took that has one, as
/// in the kernels, which only leaves holding fewer colours than points (a
/// loaded tree's) need a second scan for.
FlatHit colour_hit(const FlatTree& tree, const FlatHit& found, const FlatRay& ray);

/// The place, in the order save() writes the points, of each node's first
/// point: the numbering of the hits of the walk over Node records.
class NodeStarts {
public:
    explicit NodeStarts(const Node& root);
    /// -1 where at holds no node.
    std::int64_t place(const PointAt& at) const;

private:
    std::vector<std::pair<const Node*, std::uint64_t>> starts_;  ///< by node address
};

}  // namespace tessark::raycast
