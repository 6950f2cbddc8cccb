// Batches of rays: any camera's pixels (or any rays at all) through the tree,
// in one parallel region, with the render's compact copy and kernels.
#include "flat_cast.h"
#include "flat_tree.h"
#include "nearest.h"
#include "ray_cast.h"
#include "render_scratch.h"
#include "runtime/first_error.h"
#include "tessark/node.h"
#include "tessark/ray_batch.h"
#include "tessark/ray_queue.h"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <vector>

namespace tessark {

namespace {

// Rays are handed out in tiles of 64: 8 x 8 of an image of rays, 1 x 64 of a
// list. Neighbouring rays pass through much the same boxes and find them in
// cache; each ray's result depends on that ray alone, so the results are the
// same whatever the thread count.
constexpr std::int64_t tile_rays = 64;

raycast::FlatRay ray_at(const RayBatch& rays, std::int64_t row, std::int64_t col) {
    raycast::FlatRay ray{};
    for (int k = 0; k < 3; ++k) {
        ray.origin[k] = rays.origins.at(row, col, k);
        ray.direction[k] = rays.directions.at(row, col, k);
    }
    ray.direction[3] = 1.0;
    ray.radius = rays.radii.at(row, col);
    ray.width = rays.widths.data == nullptr ? 0.0 : rays.widths.at(row, col);
    return ray;
}

}  // namespace

void Node::cast_rays(const RayBatch& rays, bool nearest, float* colours, double* distances) const {
    if (rays.rows <= 0 || rays.cols <= 0) return;
    const raycast::FlatTree* flat = render_cache.get(*this);
    // Without the bounds' pruning, as the render (see there).
    const raycast::FlatView view = flat == nullptr ? raycast::FlatView{} : flat->view(false);
    const raycast::FlatCast cast = raycast::fastest_cast();

    const std::int64_t tile_height = std::min<std::int64_t>(8, rays.rows);
    const std::int64_t tile_width = tile_rays / tile_height;
    const std::int64_t tiles_across = (rays.cols + tile_width - 1) / tile_width;
    const std::int64_t tiles_down = (rays.rows + tile_height - 1) / tile_height;
    const std::int64_t tile_count = tiles_across * tiles_down;
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(omp_get_max_threads()));
#pragma omp parallel
    {
        std::exception_ptr& error = errors[static_cast<std::size_t>(omp_get_thread_num())];
        raycast::ThreadScratch scratch;
        RayQueue queue;
        std::vector<raycast::Pending> heap;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t tile = 0; tile < tile_count; ++tile) {
            if (error) continue;  // this thread failed: abandon its remaining rays
            keep_exception(error, [&] {
                const std::int64_t r0 = tile / tiles_across * tile_height;
                const std::int64_t c0 = tile % tiles_across * tile_width;
                const std::int64_t r1 = std::min(r0 + tile_height, rays.rows);
                const std::int64_t c1 = std::min(c0 + tile_width, rays.cols);
                raycast::FlatRay batch[tile_rays];
                int count = 0;
                for (std::int64_t r = r0; r < r1; ++r) {
                    for (std::int64_t c = c0; c < c1; ++c) batch[count++] = ray_at(rays, r, c);
                }
                RayHit hits[tile_rays];
                if (flat != nullptr) {
                    raycast::FlatHit found[tile_rays];
                    if (nearest) {
                        for (int i = 0; i < count; ++i) found[i] = raycast::cast_nearest(*flat, batch[i], heap);
                    } else {
                        cast(view, batch, found, count, scratch.ray);
                    }
                    raycast::hits_of(*flat, found, count, hits);
                } else {
                    for (int i = 0; i < count; ++i) {
                        const raycast::FlatRay& ray = batch[i];
                        const Eigen::Vector3d origin(ray.origin[0], ray.origin[1], ray.origin[2]);
                        const Eigen::Vector3d direction(ray.direction[0], ray.direction[1], ray.direction[2]);
                        hits[i] = nearest ? raycast::cast_nearest(*this, ray, heap)
                                          : raycast::ray_cast_reach(*this, origin, direction, ray.radius, ray.width, queue);
                    }
                }
                int i = 0;
                for (std::int64_t r = r0; r < r1; ++r) {
                    for (std::int64_t c = c0; c < c1; ++c, ++i) {
                        const std::int64_t at = r * rays.cols + c;
                        distances[at] = hits[i].distance;
                        for (int k = 0; k < 3; ++k) colours[3 * at + k] = hits[i].rgb[k];
                    }
                }
            });
        }
    }
    rethrow_first(errors);
}

}  // namespace tessark
