// Rendering: one ray per pixel through the tree, in one parallel region.
#include "flat_cast.h"
#include "flat_tree.h"
#include "render_scratch.h"
#include "tile_cast.h"
#include "runtime/first_error.h"
#include "tessark/node.h"
#include "tessark/ray_queue.h"

#include <Eigen/LU>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

namespace tessark {

namespace {

// Pixels are handed out in tiles: the rays of a tile pass through much the
// same boxes, so they find them in cache. Each pixel's value depends on its
// own ray alone, so the image is the same whatever the thread count.
constexpr std::int64_t tile_width = 8;
constexpr std::int64_t tile_height = 8;
constexpr int tile_pixels_max = static_cast<int>(tile_width * tile_height);

// The build that counts the walk's work renders once by the shadows and once
// by the walk alone (raycast::pruning), and counts the nodes the shadows'
// search examines with the rays'.
#if defined(TESSARK_WALK_COUNTS)
bool shadows_allowed(bool prune) { return prune; }
void count_nodes(std::uint64_t examined) { raycast::add_walk_work(examined, 0); }
#else
constexpr bool shadows_allowed(bool) { return true; }
inline void count_nodes(std::uint64_t) {}
#endif

// A tile whose rays fall in more shadows than this, on average, is walked:
// seen from inside a dense cloud, leaves lie deep behind each other, and the
// walk stops at the first hit where the lists would still have to be made.
constexpr std::size_t shadows_per_pixel = 24;

// A subtree whose shadow covers at most this many pixels is listed whole and
// walked by its rays (measured on the benchmark's room: 10^7 points render in
// 0.6 of the time the walk takes, 10^5 and 10^6 as fast as by leaves).
constexpr std::int64_t subtree_pixels = 64;

// The render's leaves by the tiles their shadows fall in, each tile's by
// increasing bound: tile t's are leaves[starts[t]] to leaves[starts[t + 1] - 1],
// copied so that a tile reads its own in one run. A tile with `walked` set
// has none and is walked.
struct TileShadows {
    std::vector<raycast::ShadowLeaf> leaves;
    std::vector<std::size_t> starts;
    std::vector<bool> walked;
};

// Bins parts (the leaves each thread found) by tile, a part per thread.
void bin_shadows(const std::vector<std::vector<raycast::ShadowLeaf>>& parts, std::int64_t tiles_across,
                 std::int64_t tile_count, TileShadows& out) {
    const auto each_tile = [&](const raycast::ShadowLeaf& leaf, auto&& act) {
        for (std::int64_t ty = leaf.y0 / tile_height; ty <= leaf.y1 / tile_height; ++ty) {
            for (std::int64_t tx = leaf.x0 / tile_width; tx <= leaf.x1 / tile_width; ++tx) {
                act(static_cast<std::size_t>(ty * tiles_across + tx));
            }
        }
    };
    const std::size_t tiles = static_cast<std::size_t>(tile_count);
    const std::int64_t part_count = static_cast<std::int64_t>(parts.size());
    // Where each part's leaves go in each tile: counted, then filled.
    std::vector<std::vector<std::size_t>> next(parts.size(), std::vector<std::size_t>(tiles, 0));
#pragma omp parallel for schedule(static, 1)
    for (std::int64_t p = 0; p < part_count; ++p) {
        std::vector<std::size_t>& counts = next[static_cast<std::size_t>(p)];
        for (const raycast::ShadowLeaf& leaf : parts[static_cast<std::size_t>(p)]) {
            each_tile(leaf, [&](std::size_t t) { ++counts[t]; });
        }
    }
    out.walked.assign(tiles, false);
    out.starts.assign(tiles + 1, 0);
    std::size_t total = 0;
    for (std::size_t t = 0; t < tiles; ++t) {
        std::size_t count = 0;
        for (const auto& counts : next) count += counts[t];
        out.walked[t] = count > shadows_per_pixel * static_cast<std::size_t>(tile_pixels_max);
        out.starts[t] = total;
        for (auto& counts : next) {
            const std::size_t here = counts[t];
            counts[t] = total;
            if (!out.walked[t]) total += here;
        }
    }
    out.starts.back() = total;
    out.leaves.resize(total);
#pragma omp parallel for schedule(static, 1)
    for (std::int64_t p = 0; p < part_count; ++p) {
        std::vector<std::size_t>& at = next[static_cast<std::size_t>(p)];
        for (const raycast::ShadowLeaf& leaf : parts[static_cast<std::size_t>(p)]) {
            each_tile(leaf, [&](std::size_t t) {
                if (!out.walked[t]) out.leaves[at[t]++] = leaf;
            });
        }
    }
}

// Ray i of a tile may enter the tile's leaves whose pixels hold its pixel:
// lists by ray, of positions among the tile's leaves, by increasing bound.
struct RayLists {
    std::vector<std::uint32_t> list;
    std::uint32_t starts[tile_pixels_max + 1];

    std::vector<std::uint32_t> order;

    void make(const raycast::ShadowLeaf* leaves, std::size_t leaf_count, std::int64_t x0, std::int64_t y0,
              std::int64_t x1, std::int64_t y1) {
        // By bound, ties by node, so that the order never depends on the
        // threads that found the leaves.
        order.resize(leaf_count);
        for (std::size_t i = 0; i < leaf_count; ++i) order[i] = static_cast<std::uint32_t>(i);
        std::sort(order.begin(), order.end(), [leaves](std::uint32_t a, std::uint32_t b) {
            return leaves[a].bound < leaves[b].bound || (leaves[a].bound == leaves[b].bound && leaves[a].node < leaves[b].node);
        });
        const std::int64_t across = x1 - x0;
        const int count = static_cast<int>((y1 - y0) * across);
        const auto each_ray = [&](const raycast::ShadowLeaf& leaf, auto&& act) {
            const std::int64_t ya = std::max<std::int64_t>(leaf.y0, y0);
            const std::int64_t yb = std::min<std::int64_t>(leaf.y1, y1 - 1);
            const std::int64_t xa = std::max<std::int64_t>(leaf.x0, x0);
            const std::int64_t xb = std::min<std::int64_t>(leaf.x1, x1 - 1);
            for (std::int64_t y = ya; y <= yb; ++y) {
                for (std::int64_t x = xa; x <= xb; ++x) act(static_cast<int>((y - y0) * across + (x - x0)));
            }
        };
        std::fill(starts, starts + count + 1, 0u);
        for (std::uint32_t i : order) each_ray(leaves[i], [&](int ray) { ++starts[ray + 1]; });
        for (int ray = 0; ray < count; ++ray) starts[ray + 1] += starts[ray];
        list.resize(starts[count]);
        std::uint32_t next[tile_pixels_max];
        std::copy(starts, starts + count, next);
        for (std::uint32_t i : order) each_ray(leaves[i], [&](int ray) { list[next[ray]++] = i; });
    }
};

}  // namespace

Image Node::render(const Eigen::Matrix3d& K, const Eigen::Matrix4d& cam2world,
                   std::pair<int, int> image_hw, unsigned pixel_dilation) const {
    const int height = image_hw.first;
    const int width = image_hw.second;
    if (height < 0 || width < 0) {
        throw std::invalid_argument("image_hw must not be negative, got (" + std::to_string(height) +
                                    ", " + std::to_string(width) + ")");
    }

    Image image;
    image.height = height;
    image.width = width;
    image.channels = 4;
    // Sizes in 64 bits: an image of 2^32 elements or more must not wrap around.
    const std::size_t pixel_count = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    // A buffer larger than any allocation can be is out of memory like any
    // other, not a length error (which Python would see as ValueError).
    if (pixel_count > image.data.max_size() / image.channels) throw std::bad_alloc();
    if (pixel_count == 0) return image;
    image.data.assign(pixel_count * image.channels, 0.0f);

    const Eigen::Matrix3d Kinv = K.inverse();
    const double radius = static_cast<double>(pixel_dilation) * (Kinv * Eigen::Vector3d(0.5, 0.5, 0.0)).norm();
    const Eigen::Matrix3d R = cam2world.topLeftCorner<3, 3>();
    const Eigen::Vector3d centre = cam2world.block<3, 1>(0, 3);

    // The compact copy the rays walk, made on the first render; a tree too
    // large for it is walked node by node, with the same results.
    const raycast::FlatTree* flat = render_cache.get(*this);
    // The walk's pruning by the points' bounds gives the same image, but
    // measured on the benchmark's room (10^5 and 10^6 points, limits 8 and
    // 64, one thread) it costs more than it saves: of the ~14 nodes a ray
    // examines, ~3 can be dropped, and testing every child the walk enters
    // costs more. So the render walks without it, except in the build that
    // counts the walk's work, where the benchmark switches it.
#if defined(TESSARK_WALK_COUNTS)
    const bool prune = raycast::pruning();
#else
    constexpr bool prune = false;
#endif
    const raycast::FlatView view = flat == nullptr ? raycast::FlatView{} : flat->view(prune);
    const raycast::FlatCast cast = raycast::fastest_cast();
    const raycast::TileCast tile_cast = raycast::fastest_tile_cast();

    const std::int64_t tiles_across = (width + tile_width - 1) / tile_width;
    const std::int64_t tiles_down = (height + tile_height - 1) / tile_height;
    const std::int64_t tile_count = tiles_across * tiles_down;
    float* const out = image.data.data();
    // One exception slot per thread.
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(omp_get_max_threads()));

    // The leaves' shadows, where the rays may go by them (tile_cast.h). No
    // direction is longer than R's Frobenius norm: the rays are unit vectors
    // before R turns them.
    raycast::Projection projection{};
    const Eigen::Matrix3d to_image = K * R.inverse();
    projection.speed = R.norm() * (1.0 + 1e-9);
    TileShadows shadows;
    const bool by_shadows = flat != nullptr && shadows_allowed(prune) && to_image.allFinite() &&
                            raycast::tiles_apply(*flat, centre.data(), radius, projection.speed);
    if (by_shadows) {
        for (int r = 0; r < 3; ++r) {
            for (int a = 0; a < 3; ++a) projection.matrix[3 * r + a] = to_image(r, a);
            projection.centre[r] = centre[r];
        }
        projection.width = width;
        projection.height = height;
        projection.subtree_pixels = subtree_pixels;
        std::vector<std::vector<raycast::ShadowLeaf>> parts(errors.size());
#pragma omp parallel
        {
            const int thread = omp_get_thread_num();
            const int threads = omp_get_num_threads();
            keep_exception(errors[static_cast<std::size_t>(thread)], [&] {
                count_nodes(raycast::shadow_leaves(*flat, projection, thread, threads,
                                                   parts[static_cast<std::size_t>(thread)]));
            });
        }
        rethrow_first(errors);
        bin_shadows(parts, tiles_across, tile_count, shadows);
    }
#pragma omp parallel
    {
        std::exception_ptr& error = errors[static_cast<std::size_t>(omp_get_thread_num())];
        raycast::ThreadScratch scratch;
        RayQueue queue;
        RayLists lists;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t tile = 0; tile < tile_count; ++tile) {
            if (error) continue;  // this thread failed: abandon its remaining pixels
            keep_exception(error, [&] {
                const std::int64_t y0 = tile / tiles_across * tile_height;
                const std::int64_t x0 = tile % tiles_across * tile_width;
                const std::int64_t y1 = std::min<std::int64_t>(y0 + tile_height, height);
                const std::int64_t x1 = std::min<std::int64_t>(x0 + tile_width, width);
                const int tile_pixels = static_cast<int>((y1 - y0) * (x1 - x0));
                raycast::FlatRay rays[tile_width * tile_height];
                double dzs[tile_width * tile_height];
                int count = 0;
                for (std::int64_t y = y0; y < y1; ++y) {
                    for (std::int64_t x = x0; x < x1; ++x, ++count) {
                        Eigen::Vector3d r = Kinv * Eigen::Vector3d(static_cast<double>(x) + 0.5,
                                                                   static_cast<double>(y) + 0.5, 1.0);
                        const double squared = r.squaredNorm();
                        if (squared > 0) r /= std::sqrt(squared);
                        dzs[count] = r.z();
                        const Eigen::Vector3d d = R * r;
                        rays[count] = raycast::FlatRay{{centre.x(), centre.y(), centre.z(), 0.0}, {d.x(), d.y(), d.z(), 1.0}, radius, 0.0};
                    }
                }
                RayHit hits[tile_width * tile_height];
                if (flat != nullptr) {
                    raycast::FlatHit found[tile_width * tile_height];
                    if (by_shadows && !shadows.walked[static_cast<std::size_t>(tile)]) {
                        const raycast::ShadowLeaf* tile_leaves =
                            shadows.leaves.data() + shadows.starts[static_cast<std::size_t>(tile)];
                        lists.make(tile_leaves,
                                   shadows.starts[static_cast<std::size_t>(tile) + 1] -
                                       shadows.starts[static_cast<std::size_t>(tile)],
                                   x0, y0, x1, y1);
                        // A ray crosses the image where its pixel says, but
                        // for rounding; one that does not is walked.
                        bool walk[tile_width * tile_height];
                        int i = 0;
                        for (std::int64_t y = y0; y < y1; ++y) {
                            for (std::int64_t x = x0; x < x1; ++x, ++i) {
                                const Eigen::Vector3d d(rays[i].direction[0], rays[i].direction[1],
                                                        rays[i].direction[2]);
                                const Eigen::Vector3d a = to_image * d;
                                const double px = static_cast<double>(x) + 0.5;
                                const double py = static_cast<double>(y) + 0.5;
                                const double slack = raycast::pixel_slack(px, py);
                                walk[i] = !(a.z() > 0 && std::fabs(a.x() / a.z() - px) <= slack &&
                                            std::fabs(a.y() / a.z() - py) <= slack);
                            }
                        }
                        tile_cast(view, tile_leaves, lists.starts, lists.list.data(), walk, rays, found,
                                  tile_pixels, scratch.ray);
                    } else {
                        cast(view, rays, found, tile_pixels, scratch.ray);
                    }
                    raycast::hits_of(*flat, found, tile_pixels, hits);
                } else {
                    for (int i = 0; i < tile_pixels; ++i) {
                        const Eigen::Vector3d d(rays[i].direction[0], rays[i].direction[1], rays[i].direction[2]);
                        hits[i] = ray_cast(centre, d, radius, queue);
                    }
                }
                int i = 0;
                for (std::int64_t y = y0; y < y1; ++y) {
                    for (std::int64_t x = x0; x < x1; ++x, ++i) {
                        float* pixel = out + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                              static_cast<std::size_t>(x)) * 4;
                        pixel[0] = hits[i].rgb[0];
                        pixel[1] = hits[i].rgb[1];
                        pixel[2] = hits[i].rgb[2];
                        pixel[3] = static_cast<float>(hits[i].distance > 0 ? hits[i].distance * dzs[i] : hits[i].distance);
                    }
                }
            });
        }
    }
    rethrow_first(errors);
    return image;
}

}  // namespace tessark
