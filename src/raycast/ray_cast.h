// The plain ray cast over Node records, with a constant footprint beside the
// cone: what Node::ray_cast runs (width 0), and what a batch of orthographic
// rays runs on a tree that the render's compact copy cannot hold.
#pragma once

#include "tessark/node.h"
#include "tessark/ray_queue.h"

#include <cstddef>

namespace tessark::raycast {

/// Node::ray_cast's walk with the reach radius * t + width; a width of 0
/// gives exactly Node::ray_cast, and where it is not 0 only points at t >= 0
/// count.
RayHit ray_cast_reach(const Node& root, const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                      const double& radius, double width, Node::RayQueue& queue);

/// Where a hit's point lies: the node and its place in the node's list;
/// node is null when nothing is hit.
struct PointAt {
    const Node* node = nullptr;
    std::size_t index = 0;
};

/// ray_cast_reach, also telling which point gives the distance returned.
RayHit ray_cast_reach(const Node& root, const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                      const double& radius, double width, Node::RayQueue& queue, PointAt& at);

}  // namespace tessark::raycast
