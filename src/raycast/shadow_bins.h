// The leaves' shadows by tile, and each tile's list of them (tile_cast.h):
// shared by the render and the batches of rays.
#pragma once

#include "runtime/first_error.h"
#include "tile_cast.h"
#include "walk_counts.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace tessark::raycast {

/// Tiles of bin_width x bin_height pixels.
constexpr std::int64_t bin_width = 8;
constexpr std::int64_t bin_height = 8;
constexpr int bin_pixels = static_cast<int>(bin_width * bin_height);

// A tile whose rays fall in more shadows than this, on average, is walked:
// seen from inside a dense cloud, leaves lie deep behind each other, and the
// walk stops at the first hit where the lists would still have to be made.
constexpr std::size_t shadows_per_pixel = 24;

// A subtree whose shadow covers at most this many pixels is listed whole and
// walked by its rays (measured on the benchmark's room: 10^7 points render in
// 0.6 of the time the walk takes, 10^5 and 10^6 as fast as by leaves).
constexpr std::int64_t subtree_pixels = 64;

// The render's leaves, and by the tiles their shadows fall in: tile t's are
// leaves[entries[k]] for k in starts[t] to starts[t + 1] - 1. A tile with
// `walked` set has none and is walked.
struct TileShadows {
    std::vector<ShadowLeaf> leaves;
    std::vector<std::uint32_t> entries;
    std::vector<std::size_t> starts;
    std::vector<bool> walked;
};

// Joins parts (the leaves each thread found) and bins them by tile.
inline void bin_shadows(const std::vector<std::vector<ShadowLeaf>>& parts, std::int64_t tiles_across,
                        std::int64_t tile_count, TileShadows& out) {
    const auto each_tile = [&](const ShadowLeaf& leaf, auto&& act) {
        for (std::int64_t ty = leaf.y0 / bin_height; ty <= leaf.y1 / bin_height; ++ty) {
            for (std::int64_t tx = leaf.x0 / bin_width; tx <= leaf.x1 / bin_width; ++tx) {
                act(static_cast<std::size_t>(ty * tiles_across + tx));
            }
        }
    };
    const std::size_t tiles = static_cast<std::size_t>(tile_count);
    const std::int64_t part_count = static_cast<std::int64_t>(parts.size());
    std::vector<std::size_t> offsets(parts.size() + 1, 0);
    for (std::size_t p = 0; p < parts.size(); ++p) offsets[p + 1] = offsets[p] + parts[p].size();
    if (offsets.back() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    out.leaves.clear();
    out.leaves.reserve(offsets.back());
    for (const auto& part : parts) out.leaves.insert(out.leaves.end(), part.begin(), part.end());
    // Where each part's leaves go in each tile: counted, then filled.
    std::vector<std::vector<std::size_t>> next(parts.size(), std::vector<std::size_t>(tiles, 0));
#pragma omp parallel for schedule(static, 1)
    for (std::int64_t p = 0; p < part_count; ++p) {
        std::vector<std::size_t>& counts = next[static_cast<std::size_t>(p)];
        for (const ShadowLeaf& leaf : parts[static_cast<std::size_t>(p)]) {
            each_tile(leaf, [&](std::size_t t) { ++counts[t]; });
        }
    }
    out.walked.assign(tiles, false);
    out.starts.assign(tiles + 1, 0);
    std::size_t total = 0;
    for (std::size_t t = 0; t < tiles; ++t) {
        std::size_t count = 0;
        for (const auto& counts : next) count += counts[t];
        out.walked[t] = count > shadows_per_pixel * static_cast<std::size_t>(bin_pixels);
        out.starts[t] = total;
        for (auto& counts : next) {
            const std::size_t here = counts[t];
            counts[t] = total;
            if (!out.walked[t]) total += here;
        }
    }
    out.starts.back() = total;
    out.entries.resize(total);
#pragma omp parallel for schedule(static, 1)
    for (std::int64_t p = 0; p < part_count; ++p) {
        std::vector<std::size_t>& at = next[static_cast<std::size_t>(p)];
        const std::vector<ShadowLeaf>& part = parts[static_cast<std::size_t>(p)];
        for (std::size_t j = 0; j < part.size(); ++j) {
            const auto index = static_cast<std::uint32_t>(offsets[static_cast<std::size_t>(p)] + j);
            each_tile(part[j], [&](std::size_t t) {
                if (!out.walked[t]) out.entries[at[t]++] = index;
            });
        }
    }
}

// A tile's leaves, by increasing bound, as the row kernel takes them.
struct RayLists {
    std::vector<std::uint32_t> order;

    /// The tile's leaves into order: by bound, ties by node, so that the
    /// order never depends on the threads that found the leaves.
    void sort(const ShadowLeaf* leaves, const std::uint32_t* entries, std::size_t entry_count) {
        order.assign(entries, entries + entry_count);
        std::sort(order.begin(), order.end(), [leaves](std::uint32_t a, std::uint32_t b) {
            return leaves[a].bound < leaves[b].bound || (leaves[a].bound == leaves[b].bound && leaves[a].node < leaves[b].node);
        });
    }
};

/// The shadows of tree's leaves in projection's image, found on all threads
/// and binned by tiles of bin_width x bin_height pixels (tight: as
/// shadow_leaves).
inline void find_shadows(const FlatTree& tree, const Projection& projection, std::int64_t tiles_across,
                         std::int64_t tile_count, TileShadows& out, bool tight = false) {
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(omp_get_max_threads()));
    std::vector<std::vector<ShadowLeaf>> parts(errors.size());
    std::atomic<std::size_t> shared{0};
#pragma omp parallel
    {
        const int thread = omp_get_thread_num();
        const int threads = omp_get_num_threads();
        keep_exception(errors[static_cast<std::size_t>(thread)], [&] {
            const std::uint64_t examined =
                shadow_leaves(tree, projection, thread, threads, parts[static_cast<std::size_t>(thread)], &shared, tight);
#if defined(TESSARK_WALK_COUNTS)
            add_walk_work(examined, 0);
#else
            (void)examined;
#endif
        });
    }
    rethrow_first(errors);
    bin_shadows(parts, tiles_across, tile_count, out);
}

}  // namespace tessark::raycast
