// The render's rays by the leaves whose shadows they fall in.
//
// The walk takes nodes best-first by key and stops at the first node with a
// hit. Where a ray's keys never fall from a node to its child, nodes leave
// the queue in order of key, so the walk's answer is the leaf with the
// smallest key among the leaves that hold a hit, and that leaf's nearest
// point. A ray can then test just the leaves it enters, in order of a lower
// bound of their keys, stop once that bound passes the best key found, and
// get the walk's result to the bit. Keys never fall when:
//  - every box below the root holds its children's boxes (FlatTree::nested):
//    a box's slab quotients are then never nearer than its parent's;
//  - the camera centre lies inside or on every box below the root that it
//    is near (tiles_apply): the walk's key for an origin in a closed box
//    (1e-5) then stays below the key of every box the ray enters from
//    outside. A box just beside the centre may be entered nearer than that;
//    the rays that may enter it, those heading towards it on one axis
//    (near_sides), take the walk, and the others miss it;
//  - the ray's direction has no zero component (such a ray may run within a
//    face plane, where the slab test gives NaN keys that hide a subtree).
// Two leaves with hits and the same key are queued in an order this does not
// reproduce; a ray that meets that case, or any ray the conditions exclude,
// takes the walk itself.
//
// The leaves a ray enters are found once per render: each leaf's box is
// projected into the image, and a ray can only enter a box in front of the
// camera through the hull of its corners' projections (its shadow).
#pragma once

#include "flat_cast.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessark::raycast {

struct FlatTree;

/// How a render's rays cross the image: a point p lies at pixel coordinates
/// (a0 / a2, a1 / a2) with a = matrix (p - centre), row by row; pixel (x, y)
/// has its centre at (x + 0.5, y + 0.5).
struct Projection {
    double matrix[9];
    double centre[3];
    double speed;  ///< no ray's direction is longer
    int width;
    int height;
    /// A subtree whose shadow covers at most this many pixels is listed whole.
    std::int64_t subtree_pixels;
    /// Pixel ranges are widened by this much: 0.5 lists every pixel, taken
    /// as a cell, that a shadow touches, not just those whose centres it holds.
    double widen;
    /// And by this much more, the view's sides too: how far, in pixels, a
    /// ray's cone reaches from where the ray crosses the image, for casts
    /// that take every point in the cone (the nearest mode), not just those
    /// in the boxes the ray enters.
    double reach = 0.0;
};

/// Which pixels' rays may enter a box. A box with every corner well in
/// front of the camera gets the pixels inside its corners' projections
/// (rect), widened by ample room for rounding; one with every corner behind
/// gets none; one beside the camera or around it gets all (everywhere).
enum class Shade { none, rect, everywhere };

/// The shadow of the box lo..hi: its pixels, x0, x1, y0, y1, into pixels
/// unless none. Every kernel's gives the same, to the bit.
using ShadeBox = Shade (*)(const double lo[3], const double hi[3], const Projection& projection,
                           std::int32_t pixels[4]);

Shade shade_portable(const double lo[3], const double hi[3], const Projection& projection, std::int32_t pixels[4]);
#if defined(__x86_64__)
Shade shade_avx2(const double lo[3], const double hi[3], const Projection& projection, std::int32_t pixels[4]);
Shade shade_avx512(const double lo[3], const double hi[3], const Projection& projection, std::int32_t pixels[4]);
#endif

/// The shade of fastest_cast's processor.
ShadeBox fastest_shade();

/// The whole image, for a box seen from beside or around the camera.
inline Shade shade_everywhere(const Projection& projection, std::int32_t pixels[4]) {
    pixels[0] = 0;
    pixels[1] = projection.width - 1;
    pixels[2] = 0;
    pixels[3] = projection.height - 1;
    return Shade::everywhere;
}

/// The pixels of a shadow whose corners' projections span u_lo..u_hi and
/// v_lo..v_hi, all corners in front.
inline Shade shade_rect(double u_lo, double u_hi, double v_lo, double v_hi, const Projection& projection,
                        std::int32_t pixels[4]) {
    const double extent = std::max({std::fabs(u_lo), std::fabs(u_hi), std::fabs(v_lo), std::fabs(v_hi)});
    const double margin = 1e-6 * (1.0 + extent) + projection.widen + projection.reach;
    // Pixel x's centre is x + 0.5; clamped before converting, NaN gives none.
    const auto first = [](double edge, int count) {
        return static_cast<std::int32_t>(std::clamp(std::ceil(edge - 0.5), -1.0, static_cast<double>(count)));
    };
    const auto last = [](double edge, int count) {
        return static_cast<std::int32_t>(std::clamp(std::floor(edge - 0.5), -1.0, static_cast<double>(count)));
    };
    if (!(u_lo - margin <= u_hi + margin) || !(v_lo - margin <= v_hi + margin)) return Shade::none;
    pixels[0] = std::max(first(u_lo - margin, projection.width), 0);
    pixels[1] = std::min(last(u_hi + margin, projection.width), projection.width - 1);
    pixels[2] = std::max(first(v_lo - margin, projection.height), 0);
    pixels[3] = std::min(last(v_hi + margin, projection.height), projection.height - 1);
    if (pixels[0] > pixels[1] || pixels[2] > pixels[3]) return Shade::none;
    return Shade::rect;
}

/// A leaf some ray may enter, or a subtree listed whole: its box as the walk
/// tests it, a lower bound of its key (and so of its leaves' keys) for every
/// ray, and the pixels, x0..x1 by y0..y1, whose rays may enter it.
struct ShadowLeaf {
    double lo[3];  ///< followed by hi, and hi by bound: kernels read four lanes
    double hi[3];
    double bound;
    std::uint32_t node;
    std::int32_t x0, x1, y0, y1;
};

/// No shorter than any unit vector turned by the 3 x 3 matrix (given column
/// by column), rounding included: a bound of the render's rays' lengths.
double longest_turn(const double matrix[9]);

/// Whether the rays of a render from centre, with directions no longer than
/// speed and the given cone radius, may go by the leaves' shadows; those
/// for which heads_near(*near_sides, direction) holds take the walk. Without
/// near_sides, a box beside the centre within the walk's reach of 1e-5
/// makes it false.
bool tiles_apply(const FlatTree& tree, const double centre[3], double radius, double speed,
                 unsigned* near_sides = nullptr);

/// Whether a ray of direction d may enter a box beside the centre that
/// tiles_apply found, by the sides it gave: bit 2a + 1 is set for such a box
/// above the centre on axis a (d[a] > 0 heads that way), bit 2a for one
/// below. Rays with d[a] == 0 are counted in, and NaN ones too.
inline bool heads_near(unsigned sides, const double d[3]) {
    for (int a = 0; a < 3; ++a) {
        if ((sides >> (2 * a + 1) & 1) && !(d[a] < 0)) return true;
        if ((sides >> (2 * a) & 1) && !(d[a] > 0)) return true;
    }
    return false;
}

/// Whether a ray of direction d crosses the image, under the projection's
/// matrix (row by row), at (x, y), within what rounding may move it: a ray
/// further off takes the walk. Products rather than quotients; the row
/// kernels test the same, in the same arithmetic, lane by lane.
inline bool crosses_at(const double matrix[9], const double d[3], double x, double y) {
    double a[3];
    for (int r = 0; r < 3; ++r) a[r] = (matrix[3 * r] * d[0] + matrix[3 * r + 1] * d[1]) + matrix[3 * r + 2] * d[2];
    const double slack = 1e-7 * ((1.0 + (x < 0 ? -x : x)) + (y < 0 ? -y : y)) * a[2];
    const double off_x = a[0] - x * a[2];
    const double off_y = a[1] - y * a[2];
    return a[2] > 0 && (off_x < 0 ? -off_x : off_x) <= slack && (off_y < 0 ? -off_y : off_y) <= slack;
}

/// The leaves whose shadows fall in the image, appended to leaves. Runs on
/// the calling thread; `first` and `step` split the work between threads
/// (each takes every step-th subtree from the first), or, given `shared`,
/// `step` threads take the subtrees one by one as they become free, each
/// counting from the same `shared`, which starts at 0. Returns the nodes
/// examined. With `tight`, each node's box is the one the nearest mode's
/// search tests (the tight bounds of its points where they are known), and
/// a box too large for the projection's arithmetic casts its shadow
/// everywhere.
std::uint64_t shadow_leaves(const FlatTree& tree, const Projection& projection, int first, int step,
                            std::vector<ShadowLeaf>& leaves, std::atomic<std::size_t>* shared = nullptr,
                            bool tight = false);

/// A render's tile for a kernel that takes its rays a row at a time: `rows`
/// rows of `across` rays (at most 8 of each), row by row, from pixel
/// (x0, y0), all from one origin with one radius and no width; the tile's
/// leaves, leaves[order[k]] for k below count, by increasing bound (ties by
/// node); and the projection's matrix, by which a ray that does not cross
/// the image at its pixel (crosses_at) is found and walked.
struct RowTile {
    const ShadowLeaf* leaves;
    const std::uint32_t* order;
    std::size_t count;
    const double* origin;
    double radius;
    /// The rays' directions by axis, row and column (axis a of row r's
    /// column c at 64 a + 8 r + c, 64-byte aligned), as MakeRays gives them:
    /// all eight columns of each of the `rows` rows hold numbers. The kernel
    /// makes a ray's FlatRay from them only where it walks the ray.
    const double* directions;
    const double* matrix;
    std::int32_t x0;
    std::int32_t y0;
    int across;
    int rows;
    /// A batch's rays instead of the grid's (null for the grid): the first
    /// `rays` of the tile's rows of `across`, ray i = r * across + c in
    /// lane c of row r, as on the grid, every lane of the directions a
    /// number. Lane (r, c) has its cone radius at radii[8 r + c] and its
    /// cell of the projection at cells[8 r + c] (x) and cells[64 + 8 r + c]
    /// (y), 64-byte aligned, which must be where its ray crosses the image;
    /// a lane whose cell is negative holds no ray of this tile, and its hit
    /// is left as it is. x0, y0, radius and matrix are then unused.
    const double* cells = nullptr;
    const double* radii = nullptr;
    int rays = 0;
    /// A batch's rays in the nearest mode: each lane takes the point of
    /// smallest t in its cone among the tile's leaves (ties to the lower
    /// node, then the earlier point), and the leaves' bounds are lower
    /// bounds of the t of any point of theirs in any lane's cone. Then no
    /// leaf is a listed subtree, and every lane with a cell holds a ray.
    bool nearest = false;
};

/// Casts a tile's rays, each against the leaves whose pixels hold its own.
/// Same results as FlatCast, to the bit.
using RowCast = void (*)(const FlatView& tree, const RowTile& tile, FlatHit* hits, RayScratch& scratch);

void row_cast_portable(const FlatView& tree, const RowTile& tile, FlatHit* hits, RayScratch& scratch);
#if defined(__x86_64__)
void row_cast_avx2(const FlatView& tree, const RowTile& tile, FlatHit* hits, RayScratch& scratch);
void row_cast_avx512(const FlatView& tree, const RowTile& tile, FlatHit* hits, RayScratch& scratch);
#endif

/// The row kernel of fastest_cast's processor, for the render's tiles and
/// for batches of rays; or, while use_row_cast has set one, that one.
RowCast fastest_row_cast();

/// Makes fastest_row_cast give kernel (null: the processor's own again), so
/// that tests can run each kernel through the callers.
void use_row_cast(RowCast kernel);

/// How a render makes its pixels' rays: through pixel centres by `kinv`,
/// turned by `turn` (both row by row), from `centre` with cone `radius`.
struct PixelRays {
    double kinv[9];
    double turn[9];
    double centre[3];
    double radius;
};

/// The direction of the ray through (x, y): u = kinv (x, y, 1), each row
/// summed as (a x + b y) + c; u / sqrt((u0^2 + u1^2) + u2^2) where that sum
/// is above 0; then d = turn u, each row as (a u0 + b u1) + c u2. dz is the
/// z of the unit u. The kernels make the same, eight pixels at a time.
inline void pixel_ray(const PixelRays& making, double x, double y, double d[3], double& dz) {
    const double* k = making.kinv;
    double u[3];
    for (int r = 0; r < 3; ++r) u[r] = (k[3 * r] * x + k[3 * r + 1] * y) + k[3 * r + 2];
    const double squared = (u[0] * u[0] + u[1] * u[1]) + u[2] * u[2];
    if (squared > 0) {
        const double length = std::sqrt(squared);
        for (double& v : u) v /= length;
    }
    const double* t = making.turn;
    for (int r = 0; r < 3; ++r) d[r] = (t[3 * r] * u[0] + t[3 * r + 1] * u[1]) + t[3 * r + 2] * u[2];
    dz = u[2];
}

/// The rays of `rows` rows of `across` pixels from pixel (x0, y0), row by
/// row (at most 8 of each), as pixel_ray makes them, unless rays is null;
/// each one's dz; and their directions as RowTile takes them (3 x 64
/// doubles, 64-byte aligned).
using MakeRays = void (*)(const PixelRays& making, int x0, int y0, int across, int rows, FlatRay* rays,
                          double* dzs, double* directions);

void make_rays_portable(const PixelRays& making, int x0, int y0, int across, int rows, FlatRay* rays, double* dzs,
                        double* directions);
#if defined(__x86_64__)
void make_rays_avx2(const PixelRays& making, int x0, int y0, int across, int rows, FlatRay* rays, double* dzs,
                    double* directions);
void make_rays_avx512(const PixelRays& making, int x0, int y0, int across, int rows, FlatRay* rays, double* dzs,
                      double* directions);
#endif

/// The ray maker of fastest_cast's processor.
MakeRays fastest_make_rays();

}  // namespace tessark::raycast
