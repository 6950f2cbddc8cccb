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
#include <array>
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
    // Most directions come as unit vectors: then scaling by powers of two
    // changes nothing (no square below is tiny enough to lose bits), and
    // they are taken as they are.
    const double plain = (direction[0] * direction[0] + direction[1] * direction[1]) + direction[2] * direction[2];
    if (std::fabs(plain - 1.0) <= unit_tolerance) {
        bool sound = true;
        for (int a = 0; a < 3; ++a) sound = sound && (direction[a] == 0.0 || std::fabs(direction[a]) > 1e-100);
        if (sound) return 1.0;
    }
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

// The nearest mode's search for ray; with Ids, its hit as the kernels find
// it with raycast::id_nodes (the leaf and the place of the point taken).
template <bool Ids>
raycast::FlatHit nearest_by_search(const raycast::FlatTree& tree, const raycast::FlatRay& ray,
                                   std::vector<raycast::Pending>& heap) {
    if constexpr (!Ids) {
        return raycast::cast_nearest(tree, ray, heap);
    } else {
        std::uint32_t point = raycast::none;
        std::uint32_t leaf = raycast::none;
        const raycast::FlatHit hit = raycast::cast_nearest(tree, ray, heap, &point, &leaf);
        if (point == raycast::none) return hit;
        return raycast::FlatHit{hit.distance, leaf, point - tree.nodes[leaf].first};
    }
}

// The nearest mode's hits of count rays, found with view.nodes (with Ids,
// raycast::id_nodes): a point without a colour has none.
template <bool Ids>
void nearest_hits_and_ids(const Node& root, const raycast::FlatTree& tree, raycast::FlatHit* found, int count,
                          RayHit* hits, std::int64_t* ids, const raycast::FlatNode* nodes) {
    if constexpr (Ids) {
        for (int i = 0; i < count; ++i) {
            const std::uint32_t point = raycast::point_of(nodes, found[i]);
            ids[i] = point == raycast::none ? -1 : root.point_row(point);
            if (found[i].colour_node != raycast::none &&
                !(found[i].colour_index < tree.nodes[found[i].colour_node].coloured)) {
                found[i] = raycast::FlatHit{found[i].distance, raycast::none, raycast::none};
            }
        }
    }
    raycast::hits_of(tree, found, count, hits);
}

// Rays from one centre, found by the leaves' shadows (tile_cast.h) as the
// render finds its pixels': the leaves are projected onto planes one unit
// along an axis, cut into cells of about a ray each. Rays within 60 degrees
// of their mean direction share one plane; wider fans (panoramas, fisheyes)
// take the six faces of a cube around the centre, each ray the face its
// direction points at most. A ray's cell is where it crosses its plane.
//
// The rays go through the row kernel in tiles of 8 x 8 neighbours of the
// batch's own grid (a list of rays in runs of 64 by cell), eight to a row:
// neighbouring pixels' rays are nearly in line, as the render's are. A
// tile's leaves are those whose shadows meet the box of its rays' cells.
struct CentreFace {
    raycast::Projection projection{};
    raycast::TileShadows shadows;  ///< binned by 8 x 8 cells
    std::int64_t bins_across = 0;
    /// A direction d crosses cell (row0 . d, row1 . d) / (axis . d), floored.
    Eigen::Vector3d row0;
    Eigen::Vector3d row1;
    Eigen::Vector3d axis;
};

struct SharedCentre {
    double origin[3];
    // By slot (see slot()):
    std::vector<double> unit;         ///< the ray's direction of length 1, three numbers
    std::vector<double> lengths;      ///< what its distances are divided by
    std::vector<double> radii;        ///< its cone's radius
    std::vector<std::int8_t> face;    ///< its face, or -1 to take the walk
    std::vector<std::int32_t> cell;   ///< its cell on its face, x then y
    std::vector<CentreFace> faces;
    std::vector<std::int64_t> walked; ///< the rays that take the walk
    bool one_face = false;            ///< one plane, or the cube's six faces
    unsigned near_sides = 0;          ///< rays heading by these sides take the walk
    /// The nearest mode: shadows of the boxes the search tests, grown by the
    /// cones' reach, and the leaves' bounds lower bounds of t.
    bool nearest = false;
    /// A grid of rays in tiles of 8 x 8 (grid set), or a list in runs of 64
    /// of `order`, which holds the rays by face and cell.
    bool grid = false;
    std::int64_t tiles_across = 0;
    std::int64_t tile_count = 0;
    std::vector<std::int64_t> order;
    std::int64_t cols = 0;

    // A ray's values are kept at its slot: on a grid, tile by tile, ray
    // (r, c) at lane 8 (r % 8) + c % 8 of its tile, so that a tile reads one
    // run of memory (rows of a large batch lie pages apart); a list by ray.
    // Runs of slots the passes take in turn: a grid's tiles, a list's runs
    // of 64 rays.
    std::int64_t runs(std::int64_t count) const { return grid ? tile_count : (count + tile_rays - 1) / tile_rays; }

    // Calls visit(r, c, slot) for each ray of run u, in order of slot: the
    // passes write and read one run of memory at a time.
    template <class Visit>
    void for_each_in_run(std::int64_t u, std::int64_t rows, Visit&& visit) const {
        if (!grid) {
            for (std::int64_t i = u * tile_rays; i < std::min((u + 1) * tile_rays, rows * cols); ++i) visit(i / cols, i % cols, i);
            return;
        }
        const std::int64_t r0 = u / tiles_across * 8;
        const std::int64_t c0 = u % tiles_across * 8;
        const std::int64_t r1 = std::min<std::int64_t>(r0 + 8, rows);
        const std::int64_t c1 = std::min<std::int64_t>(c0 + 8, cols);
        for (std::int64_t r = r0; r < r1; ++r) {
            for (std::int64_t c = c0; c < c1; ++c) visit(r, c, u * tile_rays + (r - r0) * 8 + (c - c0));
        }
    }

    // Ready for another batch, the arrays' memory kept.
    void reset() {
        faces.clear();
        walked.clear();
        order.clear();
        nearest = grid = one_face = false;
        near_sides = 0;
        tiles_across = tile_count = 0;
    }
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Cells of about one ray each, as the render's pixels.
constexpr double rays_per_cell = 1.0;

// The face of direction d: 2a for +a, 2a + 1 for -a, a its largest axis.
int cube_face(const double* d) {
    int a = 0;
    for (int k = 1; k < 3; ++k) {
        if (std::fabs(d[k]) > std::fabs(d[a])) a = k;
    }
    return 2 * a + (d[a] < 0 ? 1 : 0);
}

// A face's plane, one unit along axis: direction d crosses it at
// (across . d, down . d) / (axis . d).
struct FacePlane {
    Eigen::Vector3d axis;
    Eigen::Vector3d across;
    Eigen::Vector3d down;
};

FacePlane plane_along(const Eigen::Vector3d& axis) {
    Eigen::Index least = 0;
    axis.cwiseAbs().minCoeff(&least);
    const Eigen::Vector3d across = axis.cross(Eigen::Vector3d::Unit(least)).normalized();
    return FacePlane{axis, across, axis.cross(across)};
}

// What the rays of one face span on its plane.
struct FaceSpan {
    static constexpr double infinity = std::numeric_limits<double>::infinity();
    double lo[2] = {infinity, infinity};
    double hi[2] = {-infinity, -infinity};
    double slant = 0.0;   ///< the largest tan^2 of a ray's angle from the axis
    double widest = 0.0;  ///< the widest cone
    std::int64_t count = 0;

    void add(const FacePlane& plane, const Eigen::Vector3d& d, double radius) {
        // By the reciprocal: the spans only size the cells, and rounding
        // moves a crossing far less than the shadows' margins.
        const double inverse = 1.0 / plane.axis.dot(d);
        const double uv[2] = {plane.across.dot(d) * inverse, plane.down.dot(d) * inverse};
        for (int k = 0; k < 2; ++k) {
            lo[k] = std::min(lo[k], uv[k]);
            hi[k] = std::max(hi[k], uv[k]);
        }
        slant = std::max(slant, uv[0] * uv[0] + uv[1] * uv[1]);
        widest = std::max(widest, radius);
        ++count;
    }

    void join(const FaceSpan& other) {
        for (int k = 0; k < 2; ++k) {
            lo[k] = std::min(lo[k], other.lo[k]);
            hi[k] = std::max(hi[k], other.hi[k]);
        }
        slant = std::max(slant, other.slant);
        widest = std::max(widest, other.widest);
        count += other.count;
    }
};

bool finite_direction(const double* d) { return std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2]); }

// Lays out a face on plane, over which its rays span span: its cells, and
// the leaves' shadows there. False where the nearest mode's cones reach too
// far round for one plane.
bool lay_out_face(const raycast::FlatTree& tree, const SharedCentre& shared, const FacePlane& plane,
                  const FaceSpan& span, CentreFace& face) {
    const double* lo = span.lo;
    const double* hi = span.hi;
    // Square cells, about rays_per_cell rays each over the crossings' box,
    // at most 4096 along a side.
    const double area = (hi[0] - lo[0]) * (hi[1] - lo[1]);
    double size = std::sqrt(area * rays_per_cell / static_cast<double>(span.count));
    size = std::max(size, std::max(hi[0] - lo[0], hi[1] - lo[1]) / 4096.0);
    size = std::max(size, 1e-9 * (1.0 + std::fabs(lo[0]) + std::fabs(lo[1]) + std::fabs(hi[0]) + std::fabs(hi[1])));
    const std::int64_t cells_across = std::min<std::int64_t>(4096, static_cast<std::int64_t>((hi[0] - lo[0]) / size) + 1);
    const std::int64_t cells_down = std::min<std::int64_t>(4096, static_cast<std::int64_t>((hi[1] - lo[1]) / size) + 1);
    raycast::Projection& projection = face.projection;
    face.axis = plane.axis;
    face.row0 = (plane.across - lo[0] * plane.axis) / size;
    face.row1 = (plane.down - lo[1] * plane.axis) / size;
    for (int k = 0; k < 3; ++k) {
        projection.matrix[k] = face.row0[k];
        projection.matrix[3 + k] = face.row1[k];
        projection.matrix[6 + k] = plane.axis[k];
        projection.centre[k] = shared.origin[k];
    }
    projection.speed = 1.0 + 1e-9;  // unit directions
    projection.width = static_cast<int>(cells_across);
    projection.height = static_cast<int>(cells_down);
    projection.subtree_pixels = raycast::subtree_pixels;
    // Every cell a shadow touches: a ray may cross anywhere in its cell.
    projection.widen = 0.5;
    if (shared.nearest) {
        // A point in a cone of radius r lies within atan(r) <= r of its ray,
        // at most a + r from the axis, a the ray's angle. Moving by s along
        // a great circle at angle b from the axis moves its crossing of the
        // plane by at most s / cos^2 b: so the point crosses within
        // r (1 + tan^2 (a + r)) / size cells of the ray, where
        // tan(a + r) <= (tan a + r) / (1 - r tan a). Widened by far more than
        // rounding moves any of it.
        const double tangent = std::sqrt(span.slant) * (1 + 1e-9) + 1e-12;
        if (!(tangent * span.widest < 0.5)) return false;
        const double turned = (tangent + span.widest) / (1 - tangent * span.widest);
        projection.reach = span.widest * (1 + turned * turned) / size * (1 + 1e-6) + 1e-6;
        if (!(projection.reach < 4096)) return false;
        // Every point in reach of a unit ray has |p - c| <= t sqrt(1 + r^2),
        // (rounding included), so its distance over this bounds its t.
        projection.speed = std::sqrt(1 + span.widest * span.widest) * (1 + 1e-9);
        // The search's leaves, one by one.
        projection.subtree_pixels = 0;
    }
    face.bins_across = (cells_across + raycast::bin_width - 1) / raycast::bin_width;
    const std::int64_t bins_down = (cells_down + raycast::bin_height - 1) / raycast::bin_height;
    raycast::find_shadows(tree, projection, face.bins_across, face.bins_across * bins_down, face.shadows,
                          shared.nearest);
    return true;
}

// Whether the rays go by the shadows, and if so their faces, cells and tiles.
//
// The first pass over the rays keeps each one's unit direction and finds
// what the layout needs: one plane serves if every ray lies within 60
// degrees of an axis (the mean direction of a sample of the rays), and the
// rays' span on that plane is found alongside. Only where it does not serve
// does a pass find the spans on the six faces of a cube. The last pass gives
// each ray its face and cell. Each thread keeps its own findings, joined in
// a fixed order, so that the layout never depends on the threads.
bool prepare_shared_centre(const RayBatch& rays, const raycast::FlatTree& tree, bool nearest, SharedCentre& out) {
    const std::int64_t count = rays.rows * rays.cols;
    if (count < 256) return false;  // too few to repay finding the shadows
    out.nearest = nearest;
    const raycast::FlatRay first = ray_at(rays, 0, 0);
    for (int k = 0; k < 3; ++k) out.origin[k] = first.origin[k];
    // The axis: the mean of about 4096 rays spread over the batch. Any axis
    // within 60 degrees of every ray serves; this one mostly is.
    const std::int64_t stride = std::max<std::int64_t>(1, count / 4096);
    double sum[3] = {0.0, 0.0, 0.0};
    for (std::int64_t i = 0; i < count; i += stride) {
        const raycast::FlatRay ray = ray_at(rays, i / rays.cols, i % rays.cols);
        if (!finite_direction(ray.direction)) continue;
        for (int k = 0; k < 3; ++k) sum[k] += ray.direction[k];
    }
    const double sum_length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    const bool may_be_one = sum_length > 0 && std::isfinite(sum_length);
    Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
    if (may_be_one) axis = Eigen::Vector3d(sum[0], sum[1], sum[2]) / sum_length;
    FacePlane planes[7];
    for (int f = 0; f < 6; ++f) {
        planes[f] = plane_along(Eigen::Vector3d(Eigen::Vector3d::Unit(f / 2)) * (f % 2 == 0 ? 1.0 : -1.0));
    }
    planes[6] = plane_along(axis);

    // The tiles: the batch's own grid where it has rows enough, else runs of
    // the list ordered by face, bin and cell.
    out.grid = rays.rows >= 8;
    out.cols = rays.cols;
    if (out.grid) {
        out.tiles_across = (rays.cols + 7) / 8;
        out.tile_count = out.tiles_across * ((rays.rows + 7) / 8);
    }
    const std::size_t slots = static_cast<std::size_t>(out.grid ? out.tile_count * tile_rays : count);
    const std::int64_t runs = out.runs(count);
    out.unit.resize(3 * slots);
    out.lengths.resize(slots);
    out.radii.resize(slots);
    out.face.resize(slots);
    out.cell.resize(2 * slots);
    // What each thread found, on its own stack while it runs.
    struct Found {
        std::array<FaceSpan, 7> spans;
        bool sound = true;
        bool one = true;
        double least = std::numeric_limits<double>::infinity();
        std::vector<std::int64_t> walked;
    };
    const int threads = omp_get_max_threads();
    std::vector<Found> found(static_cast<std::size_t>(threads));
#pragma omp parallel num_threads(threads)
    {
        Found mine;
        mine.one = may_be_one;
#pragma omp for schedule(static) nowait
        for (std::int64_t u = 0; u < runs; ++u) {
            if (!mine.sound) continue;
            out.for_each_in_run(u, rays.rows, [&](std::int64_t r, std::int64_t c, std::int64_t at) {
                const std::size_t i = static_cast<std::size_t>(at);
                const raycast::FlatRay ray = ray_at(rays, r, c, &out.lengths[i]);
                for (int k = 0; k < 3; ++k) mine.sound = mine.sound && same_bits(ray.origin[k], first.origin[k]);
                mine.sound = mine.sound && ray.width == 0.0 && ray.radius > 0 && std::isfinite(ray.radius);
                mine.least = std::min(mine.least, ray.radius);
                out.radii[i] = ray.radius;
                const double* d = ray.direction;
                std::copy(d, d + 3, out.unit.data() + 3 * i);
                // Rays that are not finite see nothing; the walk says so.
                if (!finite_direction(d) || !mine.one) return;
                const Eigen::Vector3d direction(d[0], d[1], d[2]);
                mine.one = axis.dot(direction) > 0.5;
                if (mine.one) mine.spans[6].add(planes[6], direction, ray.radius);
            });
        }
        found[static_cast<std::size_t>(omp_get_thread_num())] = std::move(mine);
    }
    double radius = first.radius;
    std::array<FaceSpan, 7> span;
    out.one_face = may_be_one;
    for (const Found& part : found) {
        if (!part.sound) return false;
        radius = std::min(radius, part.least);
        out.one_face = out.one_face && part.one;
        for (std::size_t f = 0; f < 7; ++f) span[f].join(part.spans[f]);
    }
    if (nearest) {
        // The nearest mode takes every point in reach, in whatever order the
        // boxes come: only a centre and cones in front of it are needed.
        if (tree.nodes.empty() || !(tree.nodes[0].shape & raycast::inner) || !(radius > 0)) return false;
        for (int a = 0; a < 3; ++a) {
            if (!(std::fabs(out.origin[a]) <= 1e150)) return false;
        }
    } else if (!raycast::tiles_apply(tree, out.origin, radius, 1.0 + 1e-9, &out.near_sides)) {
        return false;
    }
    if (!out.one_face) {
        // The spans on the cube's faces, found only when they are needed.
#pragma omp parallel num_threads(threads)
        {
            std::array<FaceSpan, 7> spans;
#pragma omp for schedule(static) nowait
            for (std::int64_t u = 0; u < runs; ++u) {
                out.for_each_in_run(u, rays.rows, [&](std::int64_t, std::int64_t, std::int64_t at) {
                    const double* d = out.unit.data() + 3 * at;
                    if (!finite_direction(d)) return;
                    const int f = cube_face(d);
                    spans[static_cast<std::size_t>(f)].add(planes[f], Eigen::Vector3d(d[0], d[1], d[2]),
                                                            out.radii[static_cast<std::size_t>(at)]);
                });
            }
            found[static_cast<std::size_t>(omp_get_thread_num())].spans = spans;
        }
        for (const Found& part : found) {
            for (std::size_t f = 0; f < 6; ++f) span[f].join(part.spans[f]);
        }
    }
    const int face_count = out.one_face ? 1 : 6;
    out.faces.resize(static_cast<std::size_t>(face_count));
    for (int f = 0; f < face_count; ++f) {
        const int plane = out.one_face ? 6 : f;
        if (span[static_cast<std::size_t>(plane)].count == 0) continue;
        if (!lay_out_face(tree, out, planes[plane], span[static_cast<std::size_t>(plane)],
                          out.faces[static_cast<std::size_t>(f)])) {
            return false;
        }
    }
    // Each ray's face and cell; the rays that take the walk, in order (each
    // thread takes one run of rays, and the runs are joined in turn).
#pragma omp parallel num_threads(threads)
    {
        std::vector<std::int64_t> walked;
#pragma omp for schedule(static) nowait
        for (std::int64_t u = 0; u < runs; ++u) {
            out.for_each_in_run(u, rays.rows, [&](std::int64_t r, std::int64_t c, std::int64_t at) {
                const double* d = out.unit.data() + 3 * at;
                std::int8_t& face = out.face[static_cast<std::size_t>(at)];
                if (!finite_direction(d) || (out.near_sides != 0 && raycast::heads_near(out.near_sides, d))) {
                    face = -1;
                    walked.push_back(r * rays.cols + c);
                    return;
                }
                face = static_cast<std::int8_t>(out.one_face ? 0 : cube_face(d));
                const CentreFace& laid = out.faces[static_cast<std::size_t>(face)];
                const Eigen::Vector3d direction(d[0], d[1], d[2]);
                // A cell a rounding off at its edge is as good: the shadows are
                // widened by far more.
                const double inverse = 1.0 / laid.axis.dot(direction);
                const auto clamp = [](double v, int n) {
                    return static_cast<std::int32_t>(std::clamp(std::floor(v), 0.0, static_cast<double>(n - 1)));
                };
                out.cell[static_cast<std::size_t>(2 * at)] = clamp(laid.row0.dot(direction) * inverse, laid.projection.width);
                out.cell[static_cast<std::size_t>(2 * at + 1)] = clamp(laid.row1.dot(direction) * inverse, laid.projection.height);
            });
        }
        found[static_cast<std::size_t>(omp_get_thread_num())].walked = std::move(walked);
    }
    for (const Found& part : found) out.walked.insert(out.walked.end(), part.walked.begin(), part.walked.end());
    if (count - static_cast<std::int64_t>(out.walked.size()) < 256) return false;
    if (out.grid) return true;
    std::vector<std::pair<std::int64_t, std::int64_t>> keyed;
    keyed.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const int f = out.face[static_cast<std::size_t>(i)];
        if (f < 0) continue;
        const std::int64_t x = out.cell[static_cast<std::size_t>(2 * i)];
        const std::int64_t y = out.cell[static_cast<std::size_t>(2 * i + 1)];
        const std::int64_t bin = y / raycast::bin_height * out.faces[static_cast<std::size_t>(f)].bins_across + x / raycast::bin_width;
        keyed.emplace_back(((static_cast<std::int64_t>(f) << 40) + bin * raycast::bin_pixels) +
                               y % raycast::bin_height * raycast::bin_width + x % raycast::bin_width,
                           i);
    }
    std::sort(keyed.begin(), keyed.end());
    out.order.resize(keyed.size());
    for (std::size_t k = 0; k < keyed.size(); ++k) out.order[k] = keyed[k].second;
    out.tile_count = (static_cast<std::int64_t>(out.order.size()) + tile_rays - 1) / tile_rays;
    return true;
}

// Casts rays as prepared, on all threads: the tiles' rays, face by face,
// through the row kernel, then the other rays by the walk.
template <bool Ids>
void cast_shared_centre(const Node& root, const RayBatch& rays, const raycast::FlatTree& tree,
                        const raycast::FlatView& view, SharedCentre& shared, float* colours, double* distances,
                        std::int64_t* ids) {
    const raycast::FlatCast cast = raycast::fastest_cast();
    const raycast::RowCast row_cast = raycast::fastest_row_cast();
    const std::int64_t walk_batches = (static_cast<std::int64_t>(shared.walked.size()) + tile_rays - 1) / tile_rays;
    const auto flat_ray = [&](std::int64_t slot) {
        raycast::FlatRay ray{};
        for (int k = 0; k < 3; ++k) {
            ray.origin[k] = shared.origin[k];
            ray.direction[k] = shared.unit[static_cast<std::size_t>(3 * slot + k)];
        }
        ray.direction[3] = 1.0;
        ray.radius = shared.radii[static_cast<std::size_t>(slot)];
        ray.width = 0.0;
        return ray;
    };
    // Stores the hits of n rays (numbers at[i], distances divided by
    // lengths[i]), found[i] cast along batch[i].
    const auto finish = [&](const std::int64_t* at, const double* lengths, int n, raycast::FlatHit* found,
                            const raycast::FlatRay* batch) {
        RayHit hits[tile_rays];
        std::int64_t found_ids[tile_rays];
        if (shared.nearest) {
            nearest_hits_and_ids<Ids>(root, tree, found, n, hits, found_ids, view.nodes);
        } else {
            hits_and_ids<Ids>(root, tree, found, batch, n, hits, found_ids, view.nodes);
        }
        for (int i = 0; i < n; ++i) {
            const std::int64_t ray = at[i];
            distances[ray] = given_units(hits[i].distance, lengths[i]);
            for (int k = 0; k < 3; ++k) colours[3 * ray + k] = hits[i].rgb[k];
            if constexpr (Ids) ids[ray] = found_ids[i];
        }
    };
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(omp_get_max_threads()));
#pragma omp parallel
    {
        std::exception_ptr& error = errors[static_cast<std::size_t>(omp_get_thread_num())];
        raycast::ThreadScratch scratch;
        raycast::RayLists lists;
        std::vector<std::uint32_t> gathered;
        std::vector<raycast::Pending> heap;
        // The walk's casts, or the nearest mode's search, of n rays.
        const auto walk = [&](const raycast::FlatRay* batch, raycast::FlatHit* found, int n) {
            if (!shared.nearest) {
                cast(view, batch, found, n, scratch.ray);
                return;
            }
            for (int i = 0; i < n; ++i) found[i] = nearest_by_search<Ids>(tree, batch[i], heap);
        };
#pragma omp for schedule(dynamic, 4) nowait
        for (std::int64_t tile = 0; tile < shared.tile_count; ++tile) {
            if (error) continue;
            keep_exception(error, [&] {
                // The tile's rays, lane (r, c) ray number[r * across + c],
                // its values at slot[r * across + c].
                std::int64_t number[tile_rays];
                std::int64_t slot[tile_rays];
                int across = 8;
                int n = 0;
                if (shared.grid) {
                    const std::int64_t r0 = tile / shared.tiles_across * 8;
                    const std::int64_t c0 = tile % shared.tiles_across * 8;
                    const std::int64_t r1 = std::min<std::int64_t>(r0 + 8, rays.rows);
                    const std::int64_t c1 = std::min<std::int64_t>(c0 + 8, rays.cols);
                    across = static_cast<int>(c1 - c0);
                    for (std::int64_t r = r0; r < r1; ++r) {
                        for (std::int64_t c = c0; c < c1; ++c, ++n) {
                            number[n] = r * rays.cols + c;
                            slot[n] = tile * tile_rays + (r - r0) * 8 + (c - c0);
                        }
                    }
                } else {
                    const std::size_t k = static_cast<std::size_t>(tile * tile_rays);
                    n = static_cast<int>(std::min<std::size_t>(tile_rays, shared.order.size() - k));
                    std::copy(shared.order.data() + k, shared.order.data() + k + n, number);
                    std::copy(number, number + n, slot);
                }
                const int rows = (n + across - 1) / across;
                unsigned present = 0;
                for (int i = 0; i < n; ++i) {
                    const int f = shared.face[static_cast<std::size_t>(slot[i])];
                    if (f >= 0) present |= 1u << f;
                }
                for (; present != 0; present &= present - 1) {
                    const int f = __builtin_ctz(present);
                    const CentreFace& face = shared.faces[static_cast<std::size_t>(f)];
                    // This face's rays of the tile, and the box of their cells.
                    std::int64_t at[tile_rays];
                    std::int64_t at_slot[tile_rays];
                    double lengths[tile_rays];
                    int lane_of[tile_rays];
                    int m = 0;
                    std::int32_t box[4] = {std::numeric_limits<std::int32_t>::max(), -1,
                                           std::numeric_limits<std::int32_t>::max(), -1};
                    for (int i = 0; i < n; ++i) {
                        if (shared.face[static_cast<std::size_t>(slot[i])] != f) continue;
                        const std::int32_t* cell = shared.cell.data() + 2 * slot[i];
                        box[0] = std::min(box[0], cell[0]);
                        box[1] = std::max(box[1], cell[0]);
                        box[2] = std::min(box[2], cell[1]);
                        box[3] = std::max(box[3], cell[1]);
                        lane_of[m] = i;
                        at_slot[m] = slot[i];
                        lengths[m] = shared.lengths[static_cast<std::size_t>(slot[i])];
                        at[m++] = number[i];
                    }
                    // The leaves of the bins the box meets, each once (from
                    // the first of those bins it lies in), whose shadows meet it.
                    const std::int64_t bx0 = box[0] / raycast::bin_width;
                    const std::int64_t bx1 = box[1] / raycast::bin_width;
                    const std::int64_t by0 = box[2] / raycast::bin_height;
                    const std::int64_t by1 = box[3] / raycast::bin_height;
                    bool walk_all = false;
                    gathered.clear();
                    const raycast::ShadowLeaf* leaves = face.shadows.leaves.data();
                    for (std::int64_t by = by0; by <= by1 && !walk_all; ++by) {
                        for (std::int64_t bx = bx0; bx <= bx1 && !walk_all; ++bx) {
                            const std::size_t bin = static_cast<std::size_t>(by * face.bins_across + bx);
                            walk_all = face.shadows.walked[bin];
                            for (std::size_t e = face.shadows.starts[bin]; e < face.shadows.starts[bin + 1]; ++e) {
                                const raycast::ShadowLeaf& leaf = leaves[face.shadows.entries[e]];
                                if (leaf.x1 < box[0] || leaf.x0 > box[1] || leaf.y1 < box[2] || leaf.y0 > box[3]) continue;
                                if (std::max<std::int64_t>(leaf.x0 / raycast::bin_width, bx0) != bx ||
                                    std::max<std::int64_t>(leaf.y0 / raycast::bin_height, by0) != by) {
                                    continue;
                                }
                                gathered.push_back(face.shadows.entries[e]);
                            }
                        }
                    }
                    // The rays as the walk takes them, only where a walk or
                    // the ids' colours read them; the row kernel reads lanes.
                    raycast::FlatRay batch[tile_rays];
                    if (walk_all || (Ids && !shared.nearest)) {
                        for (int j = 0; j < m; ++j) batch[j] = flat_ray(at_slot[j]);
                    }
                    raycast::FlatHit found[tile_rays];
                    if (walk_all) {
                        walk(batch, found, m);
                        finish(at, lengths, m, found, batch);
                        continue;
                    }
                    lists.sort(leaves, gathered.data(), gathered.size());
                    alignas(64) double directions[3 * tile_rays];
                    alignas(64) double cells[2 * tile_rays];
                    alignas(64) double radii[tile_rays];
                    for (int i = 0; i < 64; ++i) {
                        for (int a = 0; a < 3; ++a) directions[64 * a + i] = 1.0;
                        cells[i] = cells[64 + i] = -1.0;
                        radii[i] = 0.0;
                    }
                    for (int j = 0; j < m; ++j) {
                        const int lane = lane_of[j] / across * 8 + lane_of[j] % across;
                        const std::size_t ray = static_cast<std::size_t>(at_slot[j]);
                        for (int a = 0; a < 3; ++a) directions[64 * a + lane] = shared.unit[3 * ray + a];
                        cells[lane] = shared.cell[2 * ray];
                        cells[64 + lane] = shared.cell[2 * ray + 1];
                        radii[lane] = shared.radii[ray];
                    }
                    raycast::RowTile row_tile{leaves, lists.order.data(), gathered.size(), shared.origin, 0.0,
                                              directions, face.projection.matrix, 0, 0, across, rows};
                    row_tile.cells = cells;
                    row_tile.radii = radii;
                    row_tile.rays = n;
                    row_tile.nearest = shared.nearest;
                    raycast::FlatHit by_lane[tile_rays];
                    row_cast(view, row_tile, by_lane, scratch.ray);
                    for (int j = 0; j < m; ++j) found[j] = by_lane[lane_of[j]];
                    finish(at, lengths, m, found, batch);
                }
            });
        }
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t b = 0; b < walk_batches; ++b) {
            if (error) continue;
            keep_exception(error, [&] {
                const std::size_t k = static_cast<std::size_t>(b * tile_rays);
                const int n = static_cast<int>(std::min<std::size_t>(tile_rays, shared.walked.size() - k));
                const std::int64_t* at = shared.walked.data() + k;
                raycast::FlatRay batch[tile_rays];
                double lengths[tile_rays];
                for (int i = 0; i < n; ++i) batch[i] = ray_at(rays, at[i] / rays.cols, at[i] % rays.cols, &lengths[i]);
                raycast::FlatHit found[tile_rays];
                walk(batch, found, n);
                finish(at, lengths, n, found, batch);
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

    // The per-ray arrays are kept for the thread's next batch: a camera's
    // views come one after another, and fresh pages cost as much to fault
    // in as filling them. Those of batches above this many rays (about
    // 60 MB) are let go.
    constexpr std::int64_t kept_rays = std::int64_t{1} << 20;
    thread_local SharedCentre shared;
    shared.reset();
    struct Release {
        SharedCentre& shared;
        bool large;
        ~Release() {
            if (large) shared = SharedCentre{};
        }
    } release{shared, rays.rows * rays.cols > kept_rays};
    const bool by_shadows = flat != nullptr && prepare_shared_centre(rays, *flat, nearest, shared);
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
        raycast::ParallelScratch parallel;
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
                    // A map's neighbouring rays share their search.
                    std::uint32_t points[tile_rays];
                    if (nearest && raycast::cast_nearest_parallel(*flat, batch, count, heap, found, points)) {
                        if constexpr (Ids) {
                            for (int i = 0; i < count; ++i) {
                                found_ids[i] = points[i] == raycast::none ? -1 : root.point_row(points[i]);
                            }
                        }
                        raycast::hits_of(*flat, found, count, hits);
                    } else if (nearest) {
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
                        // A map's neighbouring rays share the leaves they may
                        // enter; those it cannot answer take the walk.
                        std::uint64_t done = 0;
                        if constexpr (!Ids) done = raycast::cast_parallel(view, flat->nested, batch, count, found, parallel);
                        if (done == 0) {
                            cast(view, batch, found, count, scratch.ray);
                        } else {
                            raycast::FlatRay others[tile_rays];
                            raycast::FlatHit walked[tile_rays];
                            int at[tile_rays];
                            int m = 0;
                            for (int i = 0; i < count; ++i) {
                                if (done >> i & 1) continue;
                                at[m] = i;
                                others[m++] = batch[i];
                            }
                            cast(view, others, walked, m, scratch.ray);
                            for (int j = 0; j < m; ++j) found[at[j]] = walked[j];
                        }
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
