// Batches of rays: any camera's pixels (or any rays at all) through the tree,
// in one parallel region, with the render's compact copy and kernels.
#include "flat_cast.h"
#include "flat_tree.h"
#include "nearest.h"
#include "point_ids.h"
#include "ray_cast.h"
#include "render_scratch.h"
#include "shadow_bins.h"
#include "tile_cast.h"
#include "runtime/first_error.h"
#include "tessark/node.h"
#include "tessark/ray_batch.h"
#include "tessark/ray_queue.h"

#include <Eigen/Geometry>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessark {

namespace {

// Rays are handed out in tiles of 64: 8 x 8 of an image of rays, 1 x 64 of a
// list. Neighbouring rays pass through much the same boxes and find them in
// cache; each ray's result depends on that ray alone, so the results are the
// same whatever the thread count.
constexpr std::int64_t tile_rays = 64;

// A direction whose squared length is within this of 1 is taken as it is.
// Unit vectors computed in double precision are (a pixel's ray turned by a
// camera's rotation was measured within 8 * 2^-52): normalising one again
// would move it by as much as it corrects, and its distances are within
// 2^-45 (relative) of the exact ones as they are.
constexpr double unit_tolerance = 0x1p-44;

// Scales direction (finite, not zero) to length 1 and returns the length its
// distances must be divided by to be in units of the direction as given. It
// is first brought to a squared length in [0.5, 2) by a power of two, which
// is exact: directions that differ by a power of two give the same unit
// direction, so the same hits, at distances that differ by exactly that
// power.
double to_unit(double* direction) {
    double largest = 0.0;
    for (int a = 0; a < 3; ++a) largest = std::max(largest, std::fabs(direction[a]));
    int shift = std::ilogb(largest);
    double scaled[3];
    for (int a = 0; a < 3; ++a) scaled[a] = std::ldexp(direction[a], -shift);
    // In [1, 12) now; a quarter or a half brings it to [0.5, 2).
    double squared = (scaled[0] * scaled[0] + scaled[1] * scaled[1]) + scaled[2] * scaled[2];
    int exponent = 0;
    (void)std::frexp(squared, &exponent);
    const int half = exponent / 2;
    shift += half;
    squared = std::ldexp(squared, -2 * half);
    double length = 1.0;
    if (!(std::fabs(squared - 1.0) <= unit_tolerance)) length = std::sqrt(squared);
    for (int a = 0; a < 3; ++a) direction[a] = std::ldexp(scaled[a], -half) / length;
    return std::ldexp(length, shift);
}

// Ray (row, col) as the kernels take it, its direction of length 1; length
// (when asked for) receives what its distances are divided by. A direction
// that is not finite is left as it is: such a ray sees nothing.
raycast::FlatRay ray_at(const RayBatch& rays, std::int64_t row, std::int64_t col, double* length = nullptr) {
    raycast::FlatRay ray{};
    bool finite = true;
    for (int k = 0; k < 3; ++k) {
        ray.origin[k] = rays.origins.at(row, col, k);
        ray.direction[k] = rays.directions.at(row, col, k);
        finite = finite && std::isfinite(ray.direction[k]);
    }
    const bool zero = ray.direction[0] == 0.0 && ray.direction[1] == 0.0 && ray.direction[2] == 0.0;
    const double scale = finite && !zero ? to_unit(ray.direction) : 1.0;
    if (length != nullptr) *length = scale;
    ray.direction[3] = 1.0;
    ray.radius = rays.radii.at(row, col);
    ray.width = rays.widths.data == nullptr ? 0.0 : rays.widths.at(row, col);
    return ray;
}

// A hit's distance in units of its ray's direction as given; -1 stays -1.
double given_units(double distance, double length) { return distance == -1.0 ? -1.0 : distance / length; }

// Calls visit(row, col) once for each value a field holds for the batch: a
// broadcast axis (stride 0) is visited once, so that a value shared by every
// ray is read once, however many rays share it.
template <class Visit>
void for_each_held(const RayField& field, std::int64_t rows, std::int64_t cols, Visit&& visit) {
    const std::int64_t held_rows = field.row_stride == 0 ? std::min<std::int64_t>(rows, 1) : rows;
    const std::int64_t held_cols = field.col_stride == 0 ? std::min<std::int64_t>(cols, 1) : cols;
    for (std::int64_t r = 0; r < held_rows; ++r) {
        for (std::int64_t c = 0; c < held_cols; ++c) visit(r, c);
    }
}

std::string ray_name(const RayBatch& rays, std::int64_t row, std::int64_t col) {
    if (rays.rows == 1) return std::to_string(col);
    return "(" + std::to_string(row) + ", " + std::to_string(col) + ")";
}

// What no cast can take: negative radii and widths, zero directions.
void check_rays(const RayBatch& rays) {
    const auto not_negative = [&](const RayField& field, const char* name) {
        for_each_held(field, rays.rows, rays.cols, [&](std::int64_t r, std::int64_t c) {
            if (field.at(r, c) < 0) throw std::invalid_argument(std::string(name) + " must not be negative");
        });
    };
    not_negative(rays.radii, "radii");
    if (rays.widths.data != nullptr) not_negative(rays.widths, "widths");
    // A zero direction has no line and no unit of distance.
    for_each_held(rays.directions, rays.rows, rays.cols, [&](std::int64_t r, std::int64_t c) {
        const RayField& d = rays.directions;
        if (d.at(r, c, 0) == 0.0 && d.at(r, c, 1) == 0.0 && d.at(r, c, 2) == 0.0) {
            throw std::invalid_argument("directions must not be zero, but ray " + ray_name(rays, r, c) + "'s is");
        }
    });
}

// The hits of count rays found by the kernels: with Ids, found was walked
// with raycast::id_nodes, and ids receive the points' ids.
template <bool Ids>
void hits_and_ids(const Node& root, const raycast::FlatTree& tree, raycast::FlatHit* found,
                  const raycast::FlatRay* batch, int count, RayHit* hits, std::int64_t* ids, const raycast::FlatNode* nodes) {
    if constexpr (Ids) {
        for (int i = 0; i < count; ++i) {
            const std::uint32_t point = raycast::point_of(nodes, found[i]);
            ids[i] = point == raycast::none ? -1 : root.point_row(point);
            found[i] = raycast::colour_hit(tree, found[i], batch[i]);
        }
    }
    raycast::hits_of(tree, found, count, hits);
}

// Rays from one centre, found by the leaves' shadows (tile_cast.h) in an
// image of their own: the plane one unit along their mean direction, cut into
// cells of a few rays each. A ray's list is its cell's.
struct SharedCentre {
    raycast::Projection projection{};
    raycast::TileShadows shadows;
    std::int64_t tiles_across = 0;
    std::int64_t tile_count = 0;
    std::vector<std::int64_t> cell;   ///< by ray (row by row): its cell, or -1 to walk
    std::vector<std::int64_t> order;  ///< the rays with a cell, tile by tile
    std::vector<std::size_t> starts;  ///< by tile, into order
};

// The rays of a cell share a list, which a leaf's shadow joins when it
// touches the cell: about 4 rays a cell was the fastest on the benchmark's
// distorted view (1 to 16 measured), listing subtrees whole up to 4 cells.
constexpr double rays_per_cell = 4.0;
constexpr std::int64_t subtree_cells = 4;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether the rays go by the shadows, and if so their image and cells.
bool prepare_shared_centre(const RayBatch& rays, const raycast::FlatTree& tree, SharedCentre& out) {
    const std::int64_t count = rays.rows * rays.cols;
    if (count < 256) return false;  // too few to repay finding the shadows
    const raycast::FlatRay first = ray_at(rays, 0, 0);
    double radius = first.radius;
    double sum[3] = {0.0, 0.0, 0.0};
    double speed = 0.0;
    for (std::int64_t r = 0; r < rays.rows; ++r) {
        for (std::int64_t c = 0; c < rays.cols; ++c) {
            const raycast::FlatRay ray = ray_at(rays, r, c);
            for (int k = 0; k < 3; ++k) {
                if (!same_bits(ray.origin[k], first.origin[k])) return false;
            }
            if (ray.width != 0.0 || !(ray.radius > 0) || !std::isfinite(ray.radius)) return false;
            radius = std::min(radius, ray.radius);
            const double* d = ray.direction;
            const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            if (!(length > 0) || !std::isfinite(length)) continue;
            for (int k = 0; k < 3; ++k) sum[k] += d[k] / length;
            speed = std::max(speed, length);
        }
    }
    const double sum_length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    if (!(sum_length > 0) || !std::isfinite(sum_length)) return false;
    speed *= 1.0 + 1e-9;
    unsigned near_sides = 0;
    if (!raycast::tiles_apply(tree, first.origin, radius, speed, &near_sides)) return false;
    // The frame: the mean direction and two unit vectors across it.
    Eigen::Vector3d axis(sum[0], sum[1], sum[2]);
    axis /= sum_length;
    Eigen::Index least = 0;
    axis.cwiseAbs().minCoeff(&least);
    const Eigen::Vector3d across = axis.cross(Eigen::Vector3d::Unit(least)).normalized();
    const Eigen::Vector3d down = axis.cross(across);
    // Where each ray crosses the plane; rays near or beyond 90 degrees from
    // the axis are walked.
    double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    double hi[2] = {-lo[0], -lo[1]};
    std::int64_t crossing = 0;
    out.cell.assign(static_cast<std::size_t>(count), -1);
    for (std::int64_t r = 0; r < rays.rows; ++r) {
        for (std::int64_t c = 0; c < rays.cols; ++c) {
            const raycast::FlatRay ray = ray_at(rays, r, c);
            const Eigen::Vector3d d(ray.direction[0], ray.direction[1], ray.direction[2]);
            const double along = axis.dot(d);
            if (!(along > 0.05 * d.norm())) continue;
            if (near_sides != 0 && raycast::heads_near(near_sides, ray.direction)) continue;
            const double u = across.dot(d) / along;
            const double v = down.dot(d) / along;
            if (!std::isfinite(u) || !std::isfinite(v)) continue;
            lo[0] = std::min(lo[0], u);
            hi[0] = std::max(hi[0], u);
            lo[1] = std::min(lo[1], v);
            hi[1] = std::max(hi[1], v);
            out.cell[static_cast<std::size_t>(r * rays.cols + c)] = 0;  // crosses; its cell below
            ++crossing;
        }
    }
    if (crossing < 256) return false;
    // Cells of a few rays, no more than 4096 along a side.
    const double extent = std::max(hi[0] - lo[0], hi[1] - lo[1]);
    const double side = std::sqrt(static_cast<double>(crossing) / rays_per_cell);
    double size = extent / std::min(side, 4096.0);
    size = std::max(size, 1e-9 * (1.0 + std::fabs(lo[0]) + std::fabs(lo[1]) + std::fabs(hi[0]) + std::fabs(hi[1])));
    const std::int64_t cells_across = std::min<std::int64_t>(4096, static_cast<std::int64_t>((hi[0] - lo[0]) / size) + 1);
    const std::int64_t cells_down = std::min<std::int64_t>(4096, static_cast<std::int64_t>((hi[1] - lo[1]) / size) + 1);
    raycast::Projection& projection = out.projection;
    const Eigen::Vector3d row0 = (across - lo[0] * axis) / size;
    const Eigen::Vector3d row1 = (down - lo[1] * axis) / size;
    for (int k = 0; k < 3; ++k) {
        projection.matrix[k] = row0[k];
        projection.matrix[3 + k] = row1[k];
        projection.matrix[6 + k] = axis[k];
        projection.centre[k] = first.origin[k];
    }
    projection.speed = speed;
    projection.width = static_cast<int>(cells_across);
    projection.height = static_cast<int>(cells_down);
    projection.subtree_pixels = subtree_cells;
    projection.widen = 0.5;
    // Each ray's cell, from the projection itself.
    out.tiles_across = (cells_across + raycast::bin_width - 1) / raycast::bin_width;
    const std::int64_t tiles_down = (cells_down + raycast::bin_height - 1) / raycast::bin_height;
    out.tile_count = out.tiles_across * tiles_down;
    std::vector<std::size_t> per_tile(static_cast<std::size_t>(out.tile_count) + 1, 0);
    for (std::int64_t r = 0; r < rays.rows; ++r) {
        for (std::int64_t c = 0; c < rays.cols; ++c) {
            std::int64_t& cell = out.cell[static_cast<std::size_t>(r * rays.cols + c)];
            if (cell < 0) continue;
            const raycast::FlatRay ray = ray_at(rays, r, c);
            const Eigen::Vector3d d(ray.direction[0], ray.direction[1], ray.direction[2]);
            const double along = axis.dot(d);
            const double x = row0.dot(d) / along;
            const double y = row1.dot(d) / along;
            const auto clamp = [](double v, std::int64_t n) {
                return static_cast<std::int64_t>(std::clamp(std::floor(v), 0.0, static_cast<double>(n - 1)));
            };
            const std::int64_t cx = clamp(x, cells_across);
            const std::int64_t cy = clamp(y, cells_down);
            cell = cy * cells_across + cx;
            ++per_tile[static_cast<std::size_t>(cy / raycast::bin_height * out.tiles_across + cx / raycast::bin_width) + 1];
        }
    }
    for (std::size_t t = 0; t + 1 < per_tile.size(); ++t) per_tile[t + 1] += per_tile[t];
    out.starts = per_tile;
    out.order.resize(per_tile.back());
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t cell = out.cell[static_cast<std::size_t>(i)];
        if (cell < 0) continue;
        const std::int64_t cx = cell % cells_across;
        const std::int64_t cy = cell / cells_across;
        out.order[per_tile[static_cast<std::size_t>(cy / raycast::bin_height * out.tiles_across + cx / raycast::bin_width)]++] = i;
    }
    raycast::find_shadows(tree, projection, out.tiles_across, out.tile_count, out.shadows);
    return true;
}

// Casts rays as prepared, on all threads: the rays of a tile of cells in
// batches of up to 64 against the tile's shadows, and the rays without a
// cell by the walk.
template <bool Ids>
void cast_shared_centre(const Node& root, const RayBatch& rays, const raycast::FlatTree& tree,
                        const raycast::FlatView& view, SharedCentre& shared, float* colours, double* distances,
                        std::int64_t* ids) {
    const raycast::FlatCast cast = raycast::fastest_cast();
    const raycast::TileCast tile_cast = raycast::fastest_tile_cast();
    std::vector<std::int64_t> walked;
    for (std::size_t i = 0; i < shared.cell.size(); ++i) {
        if (shared.cell[i] < 0) walked.push_back(static_cast<std::int64_t>(i));
    }
    const std::int64_t walk_batches = (static_cast<std::int64_t>(walked.size()) + tile_rays - 1) / tile_rays;
    const std::int64_t cells_across = shared.projection.width;
    const std::int64_t cells_down = shared.projection.height;
    const auto store = [&](std::int64_t at, const RayHit& hit, double length, std::int64_t id) {
        distances[at] = given_units(hit.distance, length);
        for (int k = 0; k < 3; ++k) colours[3 * at + k] = hit.rgb[k];
        if constexpr (Ids) ids[at] = id;
    };
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(omp_get_max_threads()));
#pragma omp parallel
    {
        std::exception_ptr& error = errors[static_cast<std::size_t>(omp_get_thread_num())];
        raycast::ThreadScratch scratch;
        raycast::RayLists lists;
#pragma omp for schedule(dynamic, 1) nowait
        for (std::int64_t tile = 0; tile < shared.tile_count; ++tile) {
            if (error) continue;
            keep_exception(error, [&] {
                const std::size_t t = static_cast<std::size_t>(tile);
                const std::int64_t y0 = tile / shared.tiles_across * raycast::bin_height;
                const std::int64_t x0 = tile % shared.tiles_across * raycast::bin_width;
                const std::int64_t y1 = std::min(y0 + raycast::bin_height, cells_down);
                const std::int64_t x1 = std::min(x0 + raycast::bin_width, cells_across);
                const bool walk_all = shared.shadows.walked[t];
                const raycast::ShadowLeaf* leaves = shared.shadows.leaves.data();
                if (!walk_all) {
                    lists.make(leaves, shared.shadows.entries.data() + shared.shadows.starts[t],
                               shared.shadows.starts[t + 1] - shared.shadows.starts[t], x0, y0, x1, y1);
                }
                for (std::size_t k = shared.starts[t]; k < shared.starts[t + 1]; k += tile_rays) {
                    const int n = static_cast<int>(std::min<std::size_t>(tile_rays, shared.starts[t + 1] - k));
                    raycast::FlatRay batch[tile_rays];
                    double lengths[tile_rays];
                    std::uint32_t begins[tile_rays];
                    std::uint32_t ends[tile_rays];
                    bool walk[tile_rays];
                    for (int i = 0; i < n; ++i) {
                        const std::int64_t at = shared.order[k + static_cast<std::size_t>(i)];
                        batch[i] = ray_at(rays, at / rays.cols, at % rays.cols, &lengths[i]);
                        walk[i] = walk_all;
                        if (walk_all) {
                            begins[i] = ends[i] = 0;
                            continue;
                        }
                        const std::int64_t cell = shared.cell[static_cast<std::size_t>(at)];
                        const int local = static_cast<int>((cell / cells_across - y0) * (x1 - x0) + (cell % cells_across - x0));
                        begins[i] = lists.starts[local];
                        ends[i] = lists.starts[local + 1];
                    }
                    raycast::FlatHit found[tile_rays];
                    tile_cast(view, leaves, begins, ends, lists.list.data(), walk, batch, found, n, scratch.ray);
                    RayHit hits[tile_rays];
                    std::int64_t found_ids[tile_rays];
                    hits_and_ids<Ids>(root, tree, found, batch, n, hits, found_ids, view.nodes);
                    for (int i = 0; i < n; ++i) {
                        store(shared.order[k + static_cast<std::size_t>(i)], hits[i], lengths[i], found_ids[i]);
                    }
                }
            });
        }
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t b = 0; b < walk_batches; ++b) {
            if (error) continue;
            keep_exception(error, [&] {
                const std::size_t k = static_cast<std::size_t>(b * tile_rays);
                const int n = static_cast<int>(std::min<std::size_t>(tile_rays, walked.size() - k));
                raycast::FlatRay batch[tile_rays];
                double lengths[tile_rays];
                for (int i = 0; i < n; ++i) {
                    batch[i] = ray_at(rays, walked[k + i] / rays.cols, walked[k + i] % rays.cols, &lengths[i]);
                }
                raycast::FlatHit found[tile_rays];
                cast(view, batch, found, n, scratch.ray);
                RayHit hits[tile_rays];
                std::int64_t found_ids[tile_rays];
                hits_and_ids<Ids>(root, tree, found, batch, n, hits, found_ids, view.nodes);
                for (int i = 0; i < n; ++i) store(walked[k + i], hits[i], lengths[i], found_ids[i]);
            });
        }
    }
    rethrow_first(errors);
}

// Node::cast_rays; with Ids, ids receive the ids of the points seen too.
template <bool Ids>
void cast_batch(const Node& root, const RayBatch& rays, bool nearest, float* colours, double* distances,
                std::int64_t* ids) {
    if (rays.rows <= 0 || rays.cols <= 0) return;
    check_rays(rays);
    const raycast::FlatTree* flat = root.render_cache.get(root);
    // Without the bounds' pruning, as the render (see there).
    raycast::FlatView view = flat == nullptr ? raycast::FlatView{} : flat->view(false);
    std::vector<raycast::FlatNode> nodes;
    if constexpr (Ids) {
        if (flat != nullptr) {
            nodes = raycast::id_nodes(*flat);
            view.nodes = nodes.data();
        }
    }
    const raycast::FlatCast cast = raycast::fastest_cast();

    SharedCentre shared;
    const bool by_shadows = flat != nullptr && !nearest && prepare_shared_centre(rays, *flat, shared);
    if (by_shadows) {
        cast_shared_centre<Ids>(root, rays, *flat, view, shared, colours, distances, ids);
        return;
    }
    std::optional<raycast::NodeStarts> starts;
    if constexpr (Ids) {
        if (flat == nullptr) starts.emplace(root);
    }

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
        Node::RayQueue queue;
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
                double lengths[tile_rays];
                int count = 0;
                for (std::int64_t r = r0; r < r1; ++r) {
                    for (std::int64_t c = c0; c < c1; ++c, ++count) batch[count] = ray_at(rays, r, c, &lengths[count]);
                }
                RayHit hits[tile_rays];
                [[maybe_unused]] std::int64_t found_ids[tile_rays];
                if (flat != nullptr) {
                    raycast::FlatHit found[tile_rays];
                    if (nearest) {
                        for (int i = 0; i < count; ++i) {
                            if constexpr (Ids) {
                                std::uint32_t point = raycast::none;
                                found[i] = raycast::cast_nearest(*flat, batch[i], heap, &point);
                                found_ids[i] = point == raycast::none ? -1 : root.point_row(point);
                            } else {
                                found[i] = raycast::cast_nearest(*flat, batch[i], heap);
                            }
                        }
                        raycast::hits_of(*flat, found, count, hits);
                    } else {
                        cast(view, batch, found, count, scratch.ray);
                        hits_and_ids<Ids>(root, *flat, found, batch, count, hits, found_ids, view.nodes);
                    }
                } else {
                    for (int i = 0; i < count; ++i) {
                        const raycast::FlatRay& ray = batch[i];
                        const Eigen::Vector3d origin(ray.origin[0], ray.origin[1], ray.origin[2]);
                        const Eigen::Vector3d direction(ray.direction[0], ray.direction[1], ray.direction[2]);
                        if constexpr (Ids) {
                            raycast::PointAt at;
                            hits[i] = nearest ? raycast::cast_nearest(root, ray, heap, &at)
                                              : raycast::ray_cast_reach(root, origin, direction, ray.radius, ray.width,
                                                                        queue, at);
                            const std::int64_t place = starts->place(at);
                            found_ids[i] = place < 0 ? -1 : root.point_row(static_cast<std::uint64_t>(place));
                        } else {
                            hits[i] = nearest ? raycast::cast_nearest(root, ray, heap)
                                              : raycast::ray_cast_reach(root, origin, direction, ray.radius, ray.width, queue);
                        }
                    }
                }
                int i = 0;
                for (std::int64_t r = r0; r < r1; ++r) {
                    for (std::int64_t c = c0; c < c1; ++c, ++i) {
                        const std::int64_t at = r * rays.cols + c;
                        distances[at] = given_units(hits[i].distance, lengths[i]);
                        for (int k = 0; k < 3; ++k) colours[3 * at + k] = hits[i].rgb[k];
                        if constexpr (Ids) ids[at] = found_ids[i];
                    }
                }
            });
        }
    }
    rethrow_first(errors);
}

}  // namespace

void Node::cast_rays(const RayBatch& rays, bool nearest, float* colours, double* distances, std::int64_t* ids) const {
    if (ids == nullptr) {
        cast_batch<false>(*this, rays, nearest, colours, distances, nullptr);
    } else {
        cast_batch<true>(*this, rays, nearest, colours, distances, ids);
    }
}

}  // namespace tessark
