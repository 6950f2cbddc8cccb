// The bytes of one node entry: both box corners, the position count and
// positions, the colour count and colours, the child count. The children's
// entries follow it in depth-first pre-order.
#pragma once

#include "tessark/node.h"
#include "vector_entry.h"

#include <cstdint>
#include <utility>

namespace tessark::persistence {

constexpr std::uint64_t corner_bytes = vector_entry_bytes<double>;
constexpr std::uint64_t position_bytes = vector_entry_bytes<double>;
constexpr std::uint64_t colour_bytes = vector_entry_bytes<float>;
constexpr std::uint64_t count_bytes = 8;
/// A node without positions, colours or children.
constexpr std::uint64_t bare_entry_bytes = 2 * corner_bytes + 3 * count_bytes;

/// Bytes of node's own entry, without its children's.
inline std::uint64_t entry_bytes(const Node& node) {
    return bare_entry_bytes + position_bytes * node.points.size() + colour_bytes * node.points_rgb.size();
}

/// The value that holds byte `at` of node's entry, as (offset of its first
/// byte in the entry, its size): a row or column count (4), a coefficient
/// block (24 or 12) or a count (8).
inline std::pair<std::uint64_t, std::uint64_t> value_at(const Node& node, std::uint64_t at) {
    // Inside a vector entry starting at `start` of `coefficients` bytes.
    const auto in_vector = [at](std::uint64_t start, std::uint64_t coefficients) {
        const std::uint64_t into = at - start;
        if (into < 8) return std::pair<std::uint64_t, std::uint64_t>{start + into / 4 * 4, 4};
        return std::pair<std::uint64_t, std::uint64_t>{start + 8, coefficients};
    };
    if (at < 2 * corner_bytes) return in_vector(at / corner_bytes * corner_bytes, 24);
    std::uint64_t start = 2 * corner_bytes;
    if (at < start + count_bytes) return {start, count_bytes};
    start += count_bytes;
    const std::uint64_t positions = position_bytes * node.points.size();
    if (at < start + positions) return in_vector(start + (at - start) / position_bytes * position_bytes, 24);
    start += positions;
    if (at < start + count_bytes) return {start, count_bytes};
    start += count_bytes;
    const std::uint64_t colours = colour_bytes * node.points_rgb.size();
    if (at < start + colours) return in_vector(start + (at - start) / colour_bytes * colour_bytes, 12);
    start += colours;
    return {start, count_bytes};
}

}  // namespace tessark::persistence
