// What every thread of a render keeps from ray to ray, and the colour of a
// hit in the compact copy; shared by the render and the batches of rays.
#pragma once

#include "flat_cast.h"
#include "flat_tree.h"
#include "tessark/node.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tessark::raycast {

// The ray scratch of one thread, reused from ray to ray.
struct ThreadScratch {
    std::vector<unsigned __int128> queue;
    std::vector<Crossing> crossings;
    RayScratch ray{nullptr, 0, nullptr, 0, &grow, this};

    ThreadScratch() = default;
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;

    static void grow(RayScratch& ray, bool crossings) {
        ThreadScratch& self = *static_cast<ThreadScratch*>(ray.owner);
        if (crossings) {
            self.crossings.resize(std::max<std::size_t>(64, 2 * self.crossings.size()));
            ray.crossings = self.crossings.data();
            ray.crossings_capacity = self.crossings.size();
        } else {
            self.queue.resize(std::max<std::size_t>(64, 2 * self.queue.size()));
            ray.queue = self.queue.data();
            ray.queue_capacity = self.queue.size();
        }
    }
};

inline Eigen::Vector3f colour_of(const FlatTree& tree, const FlatHit& hit) {
    if (hit.colour_node == none) return Eigen::Vector3f::Zero();
    const Node& node = *tree.nodes[hit.colour_node].source;
    return *std::next(node.points_rgb.begin(), hit.colour_index);
}

/// The hits of count rays through the compact copy, with their colours.
inline void hits_of(const FlatTree& tree, const FlatHit* found, int count, RayHit* hits) {
    for (int i = 0; i < count; ++i) {
        hits[i].distance = found[i].distance;
        hits[i].rgb = colour_of(tree, found[i]);
    }
}

}  // namespace tessark::raycast
