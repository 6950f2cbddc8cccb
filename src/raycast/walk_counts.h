// What the render's walk does per ray, counted only in a build configured
// with TESSARK_WALK_COUNTS (the benchmark's), so that the shipped module
// never pays for the counting.
#pragma once

#if defined(TESSARK_WALK_COUNTS)

#include <cstdint>

namespace tessark::raycast {

/// Rays cast, nodes examined (the root and every node taken from the queue
/// or passed past it) and points tested, since the last call; then zeroed.
struct WalkCounts {
    std::uint64_t rays;
    std::uint64_t nodes;
    std::uint64_t points;
};
WalkCounts take_walk_counts();

/// Adds one ray's counts; called by the kernels.
void add_walk_counts(std::uint64_t nodes, std::uint64_t points);

/// Adds work that is part of rays counted elsewhere.
void add_walk_work(std::uint64_t nodes, std::uint64_t points);

/// Whether the render goes by the leaves' shadows and its walk drops
/// subtrees by their bounds (on unless switched off), so one build counts the
/// render as it goes and the plain walk.
void set_pruning(bool on);
bool pruning();

}  // namespace tessark::raycast

#endif
