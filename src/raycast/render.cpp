// Rendering: one ray per pixel through the tree, in one parallel region.
#include "flat_cast.h"
#include "flat_tree.h"
#include "point_ids.h"
#include "ray_cast.h"
#include "render_scratch.h"
#include "shadow_bins.h"
#include "tile_cast.h"
#include "runtime/first_error.h"
#include "tessark/node.h"
#include "tessark/ray_queue.h"

#include <Eigen/LU>
#include <omp.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace tessark {

namespace {

// Pixels are handed out in tiles: the rays of a tile pass through much the
// same boxes, so they find them in cache. Each pixel's value depends on its
// own ray alone, so the image is the same whatever the thread count.
constexpr std::int64_t tile_width = 8;
constexpr std::int64_t tile_height = 8;
static_assert(tile_width == raycast::bin_width && tile_height == raycast::bin_height);

// Tiles are handed out by blocks of block_tiles x block_tiles tiles, bands
// of blocks down the image, blocks across a band, tiles row by row within a
// block: a tile's neighbours below then come soon after it, while the leaves
// and subtrees they share are still in cache (measured on the benchmark's
// room: 2 to 6 % faster at 10^6 and 10^7 points). Threads take a block at a
// time, so that each works on its own part of the scene rather than both on
// neighbouring tiles, whose leaves then sit in both threads' caches (4 to 5 %
// faster at 10^5 points, 2 to 5 % at 10^6 and 10^7). The tile of step `step`:
constexpr std::int64_t block_tiles = 4;

std::int64_t tile_at(std::int64_t step, std::int64_t tiles_across, std::int64_t tiles_down) {
    const std::int64_t band = tiles_across * block_tiles;
    const std::int64_t by = step / band * block_tiles;
    const std::int64_t rows = std::min(block_tiles, tiles_down - by);
    const std::int64_t in_band = step % band;
    // The blocks before this one in its band are whole: block_tiles across.
    const std::int64_t bx = in_band / (block_tiles * rows) * block_tiles;
    const std::int64_t columns = std::min(block_tiles, tiles_across - bx);
    const std::int64_t in_block = in_band - bx * rows;
    return (by + in_block / columns) * tiles_across + bx + in_block % columns;
}

// The build that counts the walk's work renders once by the shadows and once
// by the walk alone (raycast::pruning).
#if defined(TESSARK_WALK_COUNTS)
bool shadows_allowed(bool prune) { return prune; }
#else
constexpr bool shadows_allowed(bool) { return true; }
#endif

// Asks for the buffer's whole 2 MiB pages before it is first written: a
// 640 x 480 image is 4.9 MB, and faulting it in 4 KiB pages took 5 ms of a
// 60 ms render on one thread. A hint only; where it is refused, or not
// Linux, the pages come as they would.
void in_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (address + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (address + bytes) & ~(huge - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Whether a ray of a tile, its directions as MakeRays gives them, heads
// towards one of near_sides (raycast::heads_near).
bool heads_near_in(unsigned near_sides, const double* directions, std::int64_t across, std::int64_t rows) {
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < across; ++c) {
            const double d[3] = {directions[8 * r + c], directions[64 + 8 * r + c], directions[128 + 8 * r + c]};
            if (raycast::heads_near(near_sides, d)) return true;
        }
    }
    return false;
}

// The render's walk, pixel by pixel into out (r, g, b, depth), or with Ids
// the ids of the points seen into ids.
template <bool Ids>
void render_pixels(const Node& node, const Eigen::Matrix3d& K, const Eigen::Matrix4d& cam2world, int height,
                   int width, unsigned pixel_dilation, float* out, std::int64_t* ids) {

    const Eigen::Matrix3d Kinv = K.inverse();
    const double radius = static_cast<double>(pixel_dilation) * (Kinv * Eigen::Vector3d(0.5, 0.5, 0.0)).norm();
    const Eigen::Matrix3d R = cam2world.topLeftCorner<3, 3>();
    const Eigen::Vector3d centre = cam2world.block<3, 1>(0, 3);

    // The compact copy the rays walk, made on the first render; a tree too
    // large for it is walked node by node, with the same results.
    const raycast::FlatTree* flat = node.render_cache.get(node);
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
    raycast::FlatView view = flat == nullptr ? raycast::FlatView{} : flat->view(prune);
    // The ids are read from the hits of a walk over nodes that count every
    // point as coloured (raycast::id_nodes); the nodes walked are the same.
    [[maybe_unused]] std::vector<raycast::FlatNode> nodes;
    [[maybe_unused]] std::optional<raycast::NodeStarts> starts;
    if constexpr (Ids) {
        if (flat != nullptr) {
            nodes = raycast::id_nodes(*flat);
            view.nodes = nodes.data();
        } else {
            starts.emplace(node);
        }
    }
    const raycast::FlatCast cast = raycast::fastest_cast();
    const raycast::RowCast row_cast = raycast::fastest_row_cast();
    const raycast::MakeRays make_rays = raycast::fastest_make_rays();
    raycast::PixelRays pixel_rays{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            pixel_rays.kinv[3 * r + c] = Kinv(r, c);
            pixel_rays.turn[3 * r + c] = R(r, c);
        }
        pixel_rays.centre[r] = centre[r];
    }
    pixel_rays.radius = radius;

    const std::int64_t tiles_across = (width + tile_width - 1) / tile_width;
    const std::int64_t tiles_down = (height + tile_height - 1) / tile_height;
    const std::int64_t tile_count = tiles_across * tiles_down;
    // One exception slot per thread.
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(omp_get_max_threads()));

    // The leaves' shadows, where the rays may go by them (tile_cast.h).
    raycast::Projection projection{};
    const Eigen::Matrix3d to_image = K * R.inverse();
    projection.speed = raycast::longest_turn(R.data());
    raycast::TileShadows shadows;
    unsigned near_sides = 0;
    const bool by_shadows = flat != nullptr && shadows_allowed(prune) && to_image.allFinite() &&
                            raycast::tiles_apply(*flat, centre.data(), radius, projection.speed, &near_sides);
    if (by_shadows) {
        for (int r = 0; r < 3; ++r) {
            for (int a = 0; a < 3; ++a) projection.matrix[3 * r + a] = to_image(r, a);
            projection.centre[r] = centre[r];
        }
        projection.width = width;
        projection.height = height;
        projection.subtree_pixels = raycast::subtree_pixels;
        raycast::find_shadows(*flat, projection, tiles_across, tile_count, shadows);
    }
#pragma omp parallel
    {
        std::exception_ptr& error = errors[static_cast<std::size_t>(omp_get_thread_num())];
        raycast::ThreadScratch scratch;
        Node::RayQueue queue;
        raycast::RayLists lists;
        // Each tile sets every hit it uses; kept from tile to tile, so that
        // they are not cleared for each.
        RayHit hits[tile_width * tile_height];
        [[maybe_unused]] std::int64_t found_ids[tile_width * tile_height];
#pragma omp for schedule(dynamic, block_tiles * block_tiles)
        for (std::int64_t step = 0; step < tile_count; ++step) {
            if (error) continue;  // this thread failed: abandon its remaining pixels
            const std::int64_t tile = tile_at(step, tiles_across, tiles_down);
            keep_exception(error, [&] {
                const std::int64_t y0 = tile / tiles_across * tile_height;
                const std::int64_t x0 = tile % tiles_across * tile_width;
                const std::int64_t y1 = std::min<std::int64_t>(y0 + tile_height, height);
                const std::int64_t x1 = std::min<std::int64_t>(x0 + tile_width, width);
                const int tile_pixels = static_cast<int>((y1 - y0) * (x1 - x0));
                // The row kernel takes the rays' directions in lanes, and
                // the rays themselves are only made for the other walks.
                bool by_rows = by_shadows && !shadows.walked[static_cast<std::size_t>(tile)];
                raycast::FlatRay rays[tile_width * tile_height];
                double dzs[tile_width * tile_height];
                alignas(64) double directions[3 * tile_width * tile_height];
                const auto make = [&] {
                    make_rays(pixel_rays, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                              static_cast<int>(y1 - y0), by_rows ? nullptr : rays, dzs, directions);
                };
                make();
                // A tile with a ray that may enter a box just beside the
                // centre is walked (tiles_apply); with the centre on a face,
                // that is the rays heading through it, and the others keep
                // the shadows.
                if (by_rows && near_sides != 0 && heads_near_in(near_sides, directions, x1 - x0, y1 - y0)) {
                    by_rows = false;
                    make();
                }
                if (flat != nullptr) {
                    raycast::FlatHit found[tile_width * tile_height];
                    if (by_rows) {
                        const std::size_t first = shadows.starts[static_cast<std::size_t>(tile)];
                        const std::size_t listed = shadows.starts[static_cast<std::size_t>(tile) + 1] - first;
                        lists.sort(shadows.leaves.data(), shadows.entries.data() + first, listed);
                        // A ray crosses the image where its pixel says, but for
                        // rounding; the kernel walks one that does not.
                        const raycast::RowTile row_tile{shadows.leaves.data(), lists.order.data(), listed,
                                                        pixel_rays.centre, radius, directions, projection.matrix,
                                                        static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                                                        static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
                        row_cast(view, row_tile, found, scratch.ray);
                    } else {
                        cast(view, rays, found, tile_pixels, scratch.ray);
                    }
                    if constexpr (Ids) {
                        for (int i = 0; i < tile_pixels; ++i) {
                            const std::uint32_t point = raycast::point_of(view.nodes, found[i]);
                            found_ids[i] = point == raycast::none ? -1 : node.point_row(point);
                        }
                    } else {
                        raycast::hits_of(*flat, found, tile_pixels, hits);
                    }
                } else {
                    for (int i = 0; i < tile_pixels; ++i) {
                        const Eigen::Vector3d d(rays[i].direction[0], rays[i].direction[1], rays[i].direction[2]);
                        if constexpr (Ids) {
                            raycast::PointAt at;
                            (void)raycast::ray_cast_reach(node, centre, d, radius, 0.0, queue, at);
                            const std::int64_t place = starts->place(at);
                            found_ids[i] = place < 0 ? -1 : node.point_row(static_cast<std::uint64_t>(place));
                        } else {
                            hits[i] = node.ray_cast(centre, d, radius, queue);
                        }
                    }
                }
                int i = 0;
                for (std::int64_t y = y0; y < y1; ++y) {
                    for (std::int64_t x = x0; x < x1; ++x, ++i) {
                        if constexpr (Ids) {
                            ids[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                                found_ids[i];
                            continue;
                        }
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
}

void check_size(int height, int width) {
    if (height < 0 || width < 0) {
        throw std::invalid_argument("image_hw must not be negative, got (" + std::to_string(height) +
                                    ", " + std::to_string(width) + ")");
    }
}

}  // namespace

Image Node::render(const Eigen::Matrix3d& K, const Eigen::Matrix4d& cam2world,
                   std::pair<int, int> image_hw, unsigned pixel_dilation) const {
    const int height = image_hw.first;
    const int width = image_hw.second;
    check_size(height, width);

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
    // Allocated on the calling thread: a buffer a worker thread allocates
    // stays in that thread's heap once freed, and the process keeps it.
    image.data.reserve(pixel_count * image.channels);
    in_huge_pages(image.data.data(), pixel_count * image.channels * sizeof(float));
    image.data.assign(pixel_count * image.channels, 0.0f);
    render_pixels<false>(*this, K, cam2world, height, width, pixel_dilation, image.data.data(), nullptr);
    return image;
}

void Node::render_ids(const Eigen::Matrix3d& K, const Eigen::Matrix4d& cam2world, std::pair<int, int> image_hw,
                      unsigned pixel_dilation, std::int64_t* ids) const {
    check_size(image_hw.first, image_hw.second);
    if (image_hw.first == 0 || image_hw.second == 0) return;
    render_pixels<true>(*this, K, cam2world, image_hw.first, image_hw.second, pixel_dilation, nullptr, ids);
}

}  // namespace tessark
