// The portable kernel of the ray cast over the compact copy, and the choice
// of kernel for the processor the program runs on.
#include "flat_cast.h"
#include "ray_intersection.h"
#include "tile_cast.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include <vector>

#if defined(TESSARK_WALK_COUNTS)
#include <atomic>
#endif

namespace tessark::raycast {

namespace {

#include "flat_cast.inl"

// Scalar arithmetic, one octant after another.
struct Portable {
    static void crossing(const FlatBox& box, const FlatRay& ray, Crossing& q) {
        for (int a = 0; a < 3; ++a) {
            q.lo[a] = (box.lo[a] - ray.origin[a]) / ray.direction[a];
            q.mid[a] = (box_mid(box, a) - ray.origin[a]) / ray.direction[a];
            q.hi[a] = (box.hi[a] - ray.origin[a]) / ray.direction[a];
        }
    }

    // The child in octant `octant` of box: its faces are planes of box, whose
    // quotients are q's; its middle planes are worked out as its own record
    // has them, and divided.
    static void child_crossing(const Crossing& q, const FlatBox& box, int octant, const FlatRay& ray,
                                Crossing& child) {
        for (int a = 0; a < 3; ++a) {
            const bool upper = octant >> a & 1;
            const double lo = upper ? box_mid(box, a) : box.lo[a];
            const double hi = upper ? box.hi[a] : box_mid(box, a);
            const double mid = lo + (hi - lo) * 0.5;
            child.mid[a] = (mid - ray.origin[a]) / ray.direction[a];
            child.lo[a] = upper ? q.mid[a] : q.lo[a];
            child.hi[a] = upper ? q.hi[a] : q.mid[a];
        }
    }

    // The keys of the eight octants (bit k of the result set when octant k's
    // key is above 0).
    static std::uint32_t octant_keys(const Crossing& q, double keys[8]) {
        double near[3][2];
        double far[3][2];
        for (int a = 0; a < 3; ++a) {
            // The lower half runs from lo to mid, the upper from mid to hi.
            near[a][0] = q.mid[a] < q.lo[a] ? q.mid[a] : q.lo[a];
            far[a][0] = q.mid[a] > q.lo[a] ? q.mid[a] : q.lo[a];
            near[a][1] = q.hi[a] < q.mid[a] ? q.hi[a] : q.mid[a];
            far[a][1] = q.hi[a] > q.mid[a] ? q.hi[a] : q.mid[a];
        }
        std::uint32_t entered = 0;
        for (int k = 0; k < 8; ++k) {
            double entry = near[0][k & 1];
            double exit = far[0][k & 1];
            for (int a = 1; a < 3; ++a) {
                const int bit = k >> a & 1;
                if (near[a][bit] > entry) entry = near[a][bit];
                if (far[a][bit] < exit) exit = far[a][bit];
            }
            const double key = exit < 0 ? -1.0 : entry > exit ? -1.0 : entry <= 0 ? 0.00001 : entry;
            keys[k] = key;
            if (key > 0) entered |= 1u << k;
        }
        return entered;
    }

    static bool scan(const FlatView& tree, const FlatNode& leaf, const FlatRay& ray, double& best,
                     std::uint32_t& colour_index) {
        return scan_scalar(tree, leaf, 0, leaf.shape, ray, best, colour_index);
    }

    static bool may_hit(const FlatBounds& bounds, const Reach& reach) { return may_hit_scalar(bounds, reach); }

    static double box_key(const double* lo, const double* hi, const FlatRay& ray) {
        return ray_intersection(lo, hi, ray.origin, ray.direction);
    }
};

// Eight lanes in an array, for the compiler to put in what vectors it has.
struct Lanes {
    struct V {
        double v[8];
    };
    template <class F>
    static V each(F f) {
        V out;
        for (int c = 0; c < 8; ++c) out.v[c] = f(c);
        return out;
    }
    template <class F>
    static unsigned bits(F f) {
        unsigned out = 0;
        for (int c = 0; c < 8; ++c) out |= static_cast<unsigned>(f(c)) << c;
        return out;
    }
    static V set1(double a) { return each([&](int) { return a; }); }
    static V load(const double* p) { return each([&](int c) { return p[c]; }); }
    static V load_first(const double* p, unsigned count) {
        return each([&](int c) { return static_cast<unsigned>(c) < count ? p[c] : 0.0; });
    }
    static void store(double* p, V a) { std::memcpy(p, a.v, sizeof a.v); }
    static V add(V a, V b) { return each([&](int c) { return a.v[c] + b.v[c]; }); }
    static V sub(V a, V b) { return each([&](int c) { return a.v[c] - b.v[c]; }); }
    static V mul(V a, V b) { return each([&](int c) { return a.v[c] * b.v[c]; }); }
    static V div(V a, V b) { return each([&](int c) { return a.v[c] / b.v[c]; }); }
    static V sqrt(V a) { return each([&](int c) { return std::sqrt(a.v[c]); }); }
    static V min(V a, V b) { return each([&](int c) { return a.v[c] < b.v[c] ? a.v[c] : b.v[c]; }); }
    static V max(V a, V b) { return each([&](int c) { return a.v[c] > b.v[c] ? a.v[c] : b.v[c]; }); }
    static unsigned less(V a, V b) { return bits([&](int c) { return a.v[c] < b.v[c]; }); }
    static unsigned less_equal(V a, V b) { return bits([&](int c) { return a.v[c] <= b.v[c]; }); }
    static unsigned greater(V a, V b) { return bits([&](int c) { return a.v[c] > b.v[c]; }); }
    static unsigned greater_equal(V a, V b) { return bits([&](int c) { return a.v[c] >= b.v[c]; }); }
    static unsigned equal(V a, V b) { return bits([&](int c) { return a.v[c] == b.v[c]; }); }
    static V blend(unsigned mask, V a, V b) { return each([&](int c) { return mask >> c & 1 ? b.v[c] : a.v[c]; }); }
    static double most(V a) {
        double out = a.v[0];
        for (int c = 1; c < 8; ++c) out = a.v[c] > out ? a.v[c] : out;
        return out;
    }
};

#include "row_cast.inl"

}  // namespace

void make_rays_portable(const PixelRays& making, int x0, int y0, int across, int rows, FlatRay* rays, double* dzs,
                        double* directions) {
    make_tile_rays<Lanes>(making, x0, y0, across, rows, rays, dzs, directions);
}

void row_cast_portable(const FlatView& tree, const RowTile& tile, FlatHit* hits, RayScratch& scratch) {
    if (tile.nearest) {
        RowCaster<Portable, Lanes, true> caster(tree, tile, scratch);
        caster.cast(hits);
        return;
    }
    RowCaster<Portable, Lanes> caster(tree, tile, scratch);
    caster.cast(hits);
}

void cast_portable(const FlatView& tree, const FlatRay* rays, FlatHit* hits, int count, RayScratch& scratch) {
    Caster<Portable> caster(tree, scratch);
    for (int i = 0; i < count; ++i) hits[i] = caster.cast(rays[i]);
}

std::uint64_t cast_parallel(const FlatView& tree, bool nested, const FlatRay* rays, int count, FlatHit* hits,
                            ParallelScratch& scratch) {
    if (count < 2 || count > 64 || !nested || !(tree.nodes[0].shape & inner)) return 0;
    const FlatRay& first = rays[0];
    const double* d = first.direction;
    if (!(d[0] == 0.0 || d[1] == 0.0 || d[2] == 0.0)) return 0;
    // The range of the rays' origins on each axis along which they do not run.
    double lo_origin[3];
    double hi_origin[3];
    for (int a = 0; a < 3; ++a) lo_origin[a] = hi_origin[a] = first.origin[a];
    for (int i = 0; i < count; ++i) {
        const FlatRay& ray = rays[i];
        if (std::memcmp(ray.direction, d, 3 * sizeof(double)) != 0) return 0;
        // Footprints only: a cone of radius 0 and no width scans by the kernel's own test.
        if (!(ray.width > 0 && std::isfinite(ray.width) && std::isfinite(ray.radius))) return 0;
        for (int a = 0; a < 3; ++a) {
            if (!std::isfinite(ray.origin[a]) || !std::isfinite(d[a])) return 0;
            lo_origin[a] = std::min(lo_origin[a], ray.origin[a]);
            hi_origin[a] = std::max(hi_origin[a], ray.origin[a]);
        }
    }
    double inverse[3];
    const bool exact = exact_inverse(d, inverse);
    // The leaves with a box that some ray may enter, each with its box as
    // the walk tests it. A ray with a zero component enters a box only if
    // its origin lies within the box's closed slab on that axis: otherwise
    // the slab test's quotients there are infinities of one sign, a miss.
    std::vector<ParallelScratch::Leaf>& leaves = scratch.leaves;
    std::vector<BoxedNode>& stack = scratch.stack;
    leaves.clear();
    stack.clear();
    push_children(tree.nodes, tree.boxes, 0, stack);
    while (!stack.empty()) {
        const BoxedNode entry = stack.back();
        stack.pop_back();
        bool met = true;
        for (int a = 0; a < 3; ++a) {
            if (d[a] == 0.0) met = met && !(entry.hi[a] < lo_origin[a] || entry.lo[a] > hi_origin[a]);
        }
        if (!met) continue;
        const FlatNode& node = tree.nodes[entry.node];
        if (node.shape & inner) {
            push_children(tree.nodes, tree.boxes, entry.node, stack);
        } else if (node.shape != 0) {
            leaves.push_back({entry, 0.0});
        }
    }
    // A bound below every ray's key for each leaf, from one axis along which
    // the rays run: the least of its quotients at the leaf's faces over the
    // rays' origins (the quotient only grows as the origin falls, rounding
    // included, and a key is never below it).
    int along = 0;
    while (d[along] == 0.0) ++along;
    for (ParallelScratch::Leaf& leaf : leaves) {
        double least = std::numeric_limits<double>::infinity();
        for (const double plane : {leaf.boxed.lo[along], leaf.boxed.hi[along]}) {
            for (const double origin : {lo_origin[along], hi_origin[along]}) {
                const double q = exact ? (plane - origin) * inverse[along] : (plane - origin) / d[along];
                least = std::min(least, q);
            }
        }
        leaf.bound = least;
    }
    std::sort(leaves.begin(), leaves.end(), [](const ParallelScratch::Leaf& a, const ParallelScratch::Leaf& b) {
        return a.bound != b.bound ? a.bound < b.bound : a.boxed.node < b.boxed.node;
    });
    // Each ray takes the leaves it enters by the walk's own slab test in
    // order of key, then node: every box below the root holds its
    // children's, so a ray enters a leaf's ancestors whenever it enters the
    // leaf, no key falls from a node to its child, and the walk takes the
    // leaves in that order; the first with a hit is the walk's. A leaf is
    // taken once every leaf whose bound is not above its key is known. Two
    // leaves with the same key are taken in an order this does not
    // reproduce, and a key at or below the walk's 1e-5 for an origin inside
    // a box may fall: such rays are left to the walk.
    const auto later = [](const Pending& a, const Pending& b) { return a.key != b.key ? a.key > b.key : a.node > b.node; };
    std::uint64_t done = 0;
    std::vector<Pending>& entered = scratch.entered;
    for (int i = 0; i < count; ++i) {
        const FlatRay& ray = rays[i];
        entered.clear();
        std::size_t next = 0;
        bool plain = true;
        FlatHit hit{-1.0, none, none};
        double last_key = -1.0;
        bool tied = false;
#if defined(TESSARK_WALK_COUNTS)
        std::uint64_t nodes = 0;
        std::uint64_t tested = 0;
#endif
        for (;;) {
            // Every leaf that may come before the first one waiting.
            while (next < leaves.size() && plain && (entered.empty() || !(leaves[next].bound > entered.front().key))) {
                const BoxedNode& leaf = leaves[next++].boxed;
                bool met = true;
                for (int a = 0; a < 3; ++a) {
                    if (d[a] == 0.0) met = met && !(leaf.hi[a] < ray.origin[a] || leaf.lo[a] > ray.origin[a]);
                }
                if (!met) continue;
                const double key = exact ? ray_intersection_by(leaf.lo, leaf.hi, ray.origin, d, inverse)
                                         : ray_intersection(leaf.lo, leaf.hi, ray.origin, d);
                if (!(key > 0)) continue;
                plain = key > 0.00001;
                entered.push_back({key, leaf.node});
                std::push_heap(entered.begin(), entered.end(), later);
            }
            if (!plain || entered.empty()) break;
            std::pop_heap(entered.begin(), entered.end(), later);
            const Pending taken = entered.back();
            entered.pop_back();
            tied = taken.key == last_key;
            last_key = taken.key;
            const std::uint32_t index = static_cast<std::uint32_t>(taken.node);
            const FlatNode& leaf = tree.nodes[index];
#if defined(TESSARK_WALK_COUNTS)
            ++nodes;
            tested += leaf.shape;
#endif
            double best = 1e10;
            std::uint32_t colour_index = none;
            if (!scan_reach(tree, leaf, ray, best, colour_index)) continue;
            // Every leaf with this key is known by now.
            tied = tied || (!entered.empty() && entered.front().key == taken.key);
            hit = FlatHit{best, colour_index == none ? none : index, colour_index};
            break;
        }
        if (!plain || tied) continue;
#if defined(TESSARK_WALK_COUNTS)
        add_walk_counts(nodes, tested);
#endif
        hits[i] = hit;
        done |= std::uint64_t{1} << i;
    }
    return done;
}

#if defined(TESSARK_WALK_COUNTS)
namespace {
std::atomic<std::uint64_t> counted_rays{0};
std::atomic<std::uint64_t> counted_nodes{0};
std::atomic<std::uint64_t> counted_points{0};
std::atomic<bool> pruning_on{true};
}  // namespace

WalkCounts take_walk_counts() {
    return WalkCounts{counted_rays.exchange(0), counted_nodes.exchange(0), counted_points.exchange(0)};
}

void add_walk_counts(std::uint64_t nodes, std::uint64_t points) {
    counted_rays.fetch_add(1, std::memory_order_relaxed);
    counted_nodes.fetch_add(nodes, std::memory_order_relaxed);
    counted_points.fetch_add(points, std::memory_order_relaxed);
}

void add_walk_work(std::uint64_t nodes, std::uint64_t points) {
    counted_nodes.fetch_add(nodes, std::memory_order_relaxed);
    counted_points.fetch_add(points, std::memory_order_relaxed);
}

void set_pruning(bool on) { pruning_on.store(on); }
bool pruning() { return pruning_on.load(std::memory_order_relaxed); }
#endif

FlatCast fastest_cast() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) return cast_avx512;
    if (__builtin_cpu_supports("avx2")) return cast_avx2;
#endif
    return cast_portable;
}

}  // namespace tessark::raycast
