// What every thread of a render keeps from ray to ray, and the colour of a
// hit in the compact copy; shared by the render and the batches of rays.
#pragma once

#include "flat_cast.h"
#include "flat_tree.h"
#include "tessark/node.h"

#include <algorithm>
#include <cstddef>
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

// Trees of at least this many points have their colour lists walked side by
// side (hits_of). Measured on the benchmark's room at limit 64: 10^7 points
// render 4 to 12 % faster, 10^6 as fast, 10^5 up to 5 % slower (its lists
// are in cache, and taking turns costs more bookkeeping than it hides).
constexpr std::size_t side_by_side_points = std::size_t{1} << 21;

/// The hits of count rays through the compact copy, with their colours.
/// Colours are read through the leaves' lists. Neighbouring rays mostly hit
/// the same few leaves, so a colour deep in a list (positions `direct` to
/// 63) is read by leaf: each such leaf's list is walked once, for all the
/// positions its rays want (a leaf of 64 points takes 32 steps a ray on
/// average when each walks it alone). The first few of a list are nearer
/// than grouping them would cost. With side_by_side, the leaves' lists are
/// walked a step of each in turn: in a large tree each step waits on
/// memory, and so the waits overlap.
inline void hits_of(const FlatTree& tree, const FlatHit* found, int count, RayHit* hits, bool side_by_side) {
    constexpr int batch = 64;
    constexpr std::uint32_t direct = 8;
    constexpr std::uint32_t deepest = 64;
    // The leaves read by group; each one's positions wanted, as bits, and
    // its rays, chained from first[] through then[].
    std::uint32_t leaf_of[batch];
    std::uint64_t wanted[batch];
    int first[batch];
    int then[batch];
    int groups = 0;
    int last = -1;
    for (int i = 0; i < count; ++i) {
        hits[i].distance = found[i].distance;
        hits[i].rgb = Eigen::Vector3f::Zero();
        if (found[i].colour_node == none) continue;
        if (found[i].colour_index < direct || found[i].colour_index >= deepest || count > batch) {
            hits[i].rgb = colour_of(tree, found[i]);
            continue;
        }
        // Mostly the leaf of the ray before.
        int group = last;
        if (group < 0 || leaf_of[group] != found[i].colour_node) {
            group = 0;
            while (group < groups && leaf_of[group] != found[i].colour_node) ++group;
            if (group == groups) {
                leaf_of[group] = found[i].colour_node;
                wanted[group] = 0;
                first[group] = -1;
                ++groups;
            }
            last = group;
        }
        wanted[group] |= std::uint64_t{1} << found[i].colour_index;
        then[i] = first[group];
        first[group] = i;
    }
    if (groups == 0) return;
    // Each group's colours, one for each position it wants, in order of
    // position from slots[base[group]] on: no more than its rays.
    Eigen::Vector3f slots[batch];
    int base[batch];
    int used = 0;
    for (int group = 0; group < groups; ++group) {
        base[group] = used;
        used += __builtin_popcountll(wanted[group]);
    }
    if (side_by_side) {
        // A walk stores the entries at the positions in `left`, in turn.
        struct Walk {
            std::list<Eigen::Vector3f>::const_iterator at;
            std::uint64_t left;
            Eigen::Vector3f* out;
            std::uint32_t position;
        };
        Walk walks[batch];
        for (int group = 0; group < groups; ++group) {
            walks[group] = Walk{tree.nodes[leaf_of[group]].source->points_rgb.begin(), wanted[group], slots + base[group], 0};
        }
        // A step of each in turn; a walk done leaves its place to the last.
        for (int walking = groups; walking > 0;) {
            for (int w = 0; w < walking;) {
                Walk& walk = walks[w];
                if (walk.position == static_cast<std::uint32_t>(__builtin_ctzll(walk.left))) {
                    *walk.out++ = *walk.at;
                    walk.left &= walk.left - 1;
                    if (walk.left == 0) {
                        walk = walks[--walking];
                        continue;
                    }
                }
                ++walk.at;
                ++walk.position;
                ++w;
            }
        }
    } else {
        for (int group = 0; group < groups; ++group) {
            std::list<Eigen::Vector3f>::const_iterator colour = tree.nodes[leaf_of[group]].source->points_rgb.begin();
            std::uint32_t position = 0;
            Eigen::Vector3f* out = slots + base[group];
            for (std::uint64_t left = wanted[group]; left != 0; left &= left - 1) {
                const auto next = static_cast<std::uint32_t>(__builtin_ctzll(left));
                std::advance(colour, next - position);
                position = next;
                *out++ = *colour;
            }
        }
    }
    for (int group = 0; group < groups; ++group) {
        for (int i = first[group]; i >= 0; i = then[i]) {
            const std::uint64_t before = wanted[group] & ((std::uint64_t{1} << found[i].colour_index) - 1);
            hits[i].rgb = slots[base[group] + __builtin_popcountll(before)];
        }
    }
}

/// As above, side by side in large trees.
inline void hits_of(const FlatTree& tree, const FlatHit* found, int count, RayHit* hits) {
    hits_of(tree, found, count, hits, tree.x.size() >= side_by_side_points);
}

}  // namespace tessark::raycast
