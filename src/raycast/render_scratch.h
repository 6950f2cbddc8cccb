// What every thread of a render keeps from ray to ray, and the colour of a
// hit in the compact copy; shared by the render and the batches of rays.
#pragma once

#include "flat_cast.h"
#include "flat_tree.h"
#include "tessark/node.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <list>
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
/// Colours are read through the leaves' lists. Neighbouring rays mostly hit
/// the same few leaves, so those deep in a list are read by leaf and
/// position, each leaf's list walked once for all of them (a leaf of 64
/// points takes 32 steps a ray on average when each walks it alone); the
/// first few of a list are nearer than sorting them would cost.
inline void hits_of(const FlatTree& tree, const FlatHit* found, int count, RayHit* hits) {
    constexpr int batch = 64;
    constexpr std::uint32_t direct = 16;
    std::uint64_t keys[batch];
    int coloured = 0;
    for (int i = 0; i < count; ++i) {
        hits[i].distance = found[i].distance;
        hits[i].rgb = Eigen::Vector3f::Zero();
        if (found[i].colour_node == none) continue;
        // Leaf, then position, then ray, in 32 + 26 + 6 bits; a position
        // beyond (a leaf of points that cannot be told apart) is read alone.
        if (found[i].colour_index < direct || count > batch || found[i].colour_index >= (1u << 26)) {
            hits[i].rgb = colour_of(tree, found[i]);
            continue;
        }
        keys[coloured++] = static_cast<std::uint64_t>(found[i].colour_node) << 32 |
                           static_cast<std::uint64_t>(found[i].colour_index) << 6 | static_cast<std::uint64_t>(i);
    }
    std::sort(keys, keys + coloured);
    std::uint32_t node = none;
    std::uint32_t at = 0;
    std::list<Eigen::Vector3f>::const_iterator colour;
    for (int k = 0; k < coloured; ++k) {
        const auto leaf = static_cast<std::uint32_t>(keys[k] >> 32);
        const auto index = static_cast<std::uint32_t>(keys[k] >> 6 & 0x3ffffff);
        if (leaf != node) {
            node = leaf;
            at = 0;
            colour = tree.nodes[leaf].source->points_rgb.begin();
        }
        std::advance(colour, index - at);
        at = index;
        hits[keys[k] & 63].rgb = *colour;
    }
}

}  // namespace tessark::raycast
