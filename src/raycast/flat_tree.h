// The render's compact copy of a tree: what the ray cast reads, in arrays.
//
// The walk over Node records chases list entries and tests each child box on
// its own. This copy keeps, per node, where its children and its points lie
// in flat arrays; the points' positions side by side; and, for nodes whose
// children are the geometric octants of their box (the nodes a build makes,
// and loaded nodes whose boxes are bit for bit those octants), only the
// parent's box and its middle planes, from which the children's boxes follow,
// so that one test gives the keys of all eight. It changes how the tree is
// read, never what a ray sees.
#pragma once

#include "flat_cast.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessark::raycast {

struct FlatTree {
    std::vector<FlatNode> nodes;  ///< the root is node 0
    std::vector<FlatBox> boxes;
    std::vector<double> x;  ///< positions, each node's points in list order
    std::vector<double> y;
    std::vector<double> z;
    std::vector<FlatBounds> bounds;  ///< by node, then the spare record
    double extent = 0.0;             ///< FlatView::extent
    /// Every node below the root has a finite box with lo <= hi that holds
    /// its children's boxes: then a ray's keys never fall from a node to its
    /// child, which the render's tiles rely on (tile_cast.h).
    bool nested = false;

    /// The copy of the tree under root; an empty copy (no nodes) when the
    /// tree is too large for the copy's indices or holds a node with both
    /// points and children (a loaded tree may), which the render then walks
    /// node by node.
    static std::unique_ptr<FlatTree> make(const Node& root);

    std::size_t bytes() const;

    /// The arrays as the kernels read them; with prune, the bounds too, by
    /// which the walk drops subtrees that cannot hold a hit (same results).
    FlatView view(bool prune) const {
        return FlatView{nodes.data(), boxes.data(), x.data(), y.data(), z.data(), prune ? bounds.data() : nullptr,
                        extent};
    }
};

}  // namespace tessark::raycast
