// The ray cast's scratch queue: working storage a caller keeps from cast to
// cast, so that a render allocates once per thread instead of once per ray.
#pragma once

#include "tessark/node.h"

#include <utility>
#include <vector>

namespace tessark {

/// Binary min-heap of (entry distance, node), ordered by distance, then by
/// address. Whatever a cast leaves in it is cleared by the next one.
struct Node::RayQueue {
    std::vector<std::pair<double, const Node*>> heap;
};

}  // namespace tessark
