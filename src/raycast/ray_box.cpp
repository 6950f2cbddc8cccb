// The slab test of a ray against a node's axis-aligned box.
#include "slab.h"
#include "tessark/node.h"

namespace tessark {

double Node::ray_intersection(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction) const {
    return raycast::slab_entry(min_vertex, max_vertex, origin, direction);
}

}  // namespace tessark
