// The AVX-512 kernel of the ray cast over the compact copy: the AVX2 kernel's
// operations, with the eight octant keys of a node in one vector and points
// eight at a time. Built with -mavx512f and -ffp-contract=off, so no product
// and sum is fused, and only called on processors that have it; measured here, it walks 7 to 15 % faster than the
// AVX2 kernel.
#include "flat_cast.h"
#include "ray_intersection.h"
#include "tile_cast.h"

#include <immintrin.h>

// GCC's AVX-512 headers start some intrinsics' results from an undefined
// vector, which its flow analysis then reports as maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessark::raycast {

namespace {

#include "flat_cast.inl"
#include "flat_ops_avx2.inl"

struct Avx512 : Avx2 {
    // As Avx2::octant_keys, lane k for octant k; the same minima and maxima,
    // comparisons and choices, on eight lanes.
    static std::uint32_t octant_keys(const Crossing& q, double keys[8]) {
        const __m256d t_lo = _mm256_load_pd(q.lo);
        const __m256d t_mid = _mm256_load_pd(q.mid);
        const __m256d t_hi = _mm256_load_pd(q.hi);
        // Lanes 0-3 the lower halves' x, y, z, lanes 4-7 the upper halves'.
        const __m512d near = _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_min_pd(t_mid, t_lo)),
                                                _mm256_min_pd(t_hi, t_mid), 1);
        const __m512d far = _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_max_pd(t_mid, t_lo)),
                                               _mm256_max_pd(t_hi, t_mid), 1);
        const __m512i x = _mm512_setr_epi64(0, 4, 0, 4, 0, 4, 0, 4);
        const __m512i y = _mm512_setr_epi64(1, 1, 5, 5, 1, 1, 5, 5);
        const __m512i z = _mm512_setr_epi64(2, 2, 2, 2, 6, 6, 6, 6);
        const __m512d entry = _mm512_max_pd(_mm512_permutexvar_pd(z, near),
                                            _mm512_max_pd(_mm512_permutexvar_pd(y, near), _mm512_permutexvar_pd(x, near)));
        const __m512d exit = _mm512_min_pd(_mm512_permutexvar_pd(z, far),
                                           _mm512_min_pd(_mm512_permutexvar_pd(y, far), _mm512_permutexvar_pd(x, far)));
        const __m512d zero = _mm512_setzero_pd();
        const __mmask8 miss = _mm512_cmp_pd_mask(exit, zero, _CMP_LT_OQ) | _mm512_cmp_pd_mask(entry, exit, _CMP_GT_OQ);
        const __mmask8 inside = _mm512_cmp_pd_mask(entry, zero, _CMP_LE_OQ);
        __m512d key = _mm512_mask_blend_pd(inside, entry, _mm512_set1_pd(0.00001));
        key = _mm512_mask_blend_pd(miss, key, _mm512_set1_pd(-1.0));
        _mm512_storeu_pd(keys, key);
        return _mm512_cmp_pd_mask(key, zero, _CMP_GT_OQ);
    }

    // As Avx2::scan, eight points at a time.
    static bool scan(const FlatView& tree, const FlatNode& node, const FlatRay& ray, double& best,
                     std::uint32_t& colour_index) {
        const double* x = tree.x + node.first;
        const double* y = tree.y + node.first;
        const double* z = tree.z + node.first;
        const __m512d ox = _mm512_set1_pd(ray.origin[0]);
        const __m512d oy = _mm512_set1_pd(ray.origin[1]);
        const __m512d oz = _mm512_set1_pd(ray.origin[2]);
        const __m512d dx = _mm512_set1_pd(ray.direction[0]);
        const __m512d dy = _mm512_set1_pd(ray.direction[1]);
        const __m512d dz = _mm512_set1_pd(ray.direction[2]);
        const __m512d radius = _mm512_set1_pd(ray.radius);
        const __m512d tiny = _mm512_set1_pd(1e-280);
        const __m512d margin = _mm512_set1_pd(0.999999);
        const std::uint32_t n = node.shape;
        bool hit = false;
        for (std::uint32_t k = 0; k < n; k += 8) {
            // The last group's lanes past the leaf's points are not loaded, and never taken.
            const __mmask8 present = n - k >= 8 ? 0xff : static_cast<__mmask8>((1u << (n - k)) - 1);
            const __m512d vx = _mm512_sub_pd(_mm512_maskz_loadu_pd(present, x + k), ox);
            const __m512d vy = _mm512_sub_pd(_mm512_maskz_loadu_pd(present, y + k), oy);
            const __m512d vz = _mm512_sub_pd(_mm512_maskz_loadu_pd(present, z + k), oz);
            const __m512d t =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(vx, dx), _mm512_mul_pd(vy, dy)), _mm512_mul_pd(vz, dz));
            const __m512d wx = _mm512_sub_pd(vx, _mm512_mul_pd(t, dx));
            const __m512d wy = _mm512_sub_pd(vy, _mm512_mul_pd(t, dy));
            const __m512d wz = _mm512_sub_pd(vz, _mm512_mul_pd(t, dz));
            const __m512d squared =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(wx, wx), _mm512_mul_pd(wy, wy)), _mm512_mul_pd(wz, wz));
            const __m512d reach = _mm512_mul_pd(radius, t);
            const __mmask8 far_outside =
                _mm512_cmp_pd_mask(squared, tiny, _CMP_GT_OQ) &
                _mm512_cmp_pd_mask(_mm512_mul_pd(reach, reach), _mm512_mul_pd(squared, margin), _CMP_LT_OQ);
            // best only shrinks while the lanes are taken, so a lane not below it now never is.
            unsigned lanes = present & ~far_outside & _mm512_cmp_pd_mask(t, _mm512_set1_pd(best), _CMP_LT_OQ);
            if (lanes == 0) continue;
            lanes &= _mm512_cmp_pd_mask(reach, _mm512_sqrt_pd(squared), _CMP_GE_OQ);
            if (lanes == 0) continue;
            double ts[8];
            _mm512_storeu_pd(ts, t);
            while (lanes != 0) {
                const std::uint32_t lane = static_cast<std::uint32_t>(__builtin_ctz(lanes));
                lanes &= lanes - 1;
                if (ts[lane] < best) {
                    best = ts[lane];
                    if (k + lane < node.coloured) colour_index = k + lane;
                    hit = true;
                }
            }
        }
        return hit;
    }
};

// A tile's rays a row at a time, eight to a vector, lane c for column c:
// the per-ray tile kernel's work on every ray of a row at once, with the
// same arithmetic in every lane, so that branches on one ray's data (is
// this point in reach, does this leaf hold a hit) become masks. Rays share
// their origin, so a point's offset from it is worked out once for all.
class RowCaster {
public:
    RowCaster(const FlatView& tree, const RowTile& tile, RayScratch& scratch)
        : tree_(tree), tile_(tile), caster_(tree, scratch) {}

    void cast(FlatHit* hits) {
        const FlatRay& first = tile_.rays[0];
        origin_[0] = first.origin[0];
        origin_[1] = first.origin[1];
        origin_[2] = first.origin[2];
        radius_ = first.radius;
        for (int r = 0; r < 8; ++r) {
            for (int c = 0; c < 8; ++c) {
                const bool present = r < tile_.rows && c < tile_.across;
                const FlatRay* ray = present ? &tile_.rays[r * tile_.across + c] : nullptr;
                const double* d = present ? ray->direction : nullptr;
                // Lanes without a ray, or with one that takes the walk, get a
                // harmless direction and a best key below every bound.
                const bool own = present && !tile_.walk[r * tile_.across + c] && d[0] != 0.0 && d[1] != 0.0 &&
                                 d[2] != 0.0;
                dx_[r][c] = own ? d[0] : 1.0;
                dy_[r][c] = own ? d[1] : 1.0;
                dz_[r][c] = own ? d[2] : 1.0;
                best_key_[r][c] = own ? __builtin_inf() : -__builtin_inf();
                distance_[r][c] = -1.0;
                node_[r][c] = none;
                colour_[r][c] = none;
#if defined(TESSARK_WALK_COUNTS)
                nodes_[r][c] = 0;
                points_[r][c] = 0;
#endif
            }
            tie_[r] = 0;
        }
        for (std::size_t k = 0; k < tile_.count; ++k) {
            const ShadowLeaf& leaf = tile_.leaves[tile_.order[k]];
            // Every ray's best key is below this bound, and below every
            // later one: the tile is done.
            __m512d most = _mm512_load_pd(best_key_[0]);
            for (int r = 1; r < 8; ++r) most = _mm512_max_pd(most, _mm512_load_pd(best_key_[r]));
            if (leaf.bound > _mm512_reduce_max_pd(most)) break;
            const int ya = std::max(leaf.y0 - tile_.y0, 0);
            const int yb = std::min(leaf.y1 - tile_.y0, tile_.rows - 1);
            const int xa = std::max(leaf.x0 - tile_.x0, 0);
            const int xb = std::min(leaf.x1 - tile_.x0, tile_.across - 1);
            if (xa > xb) continue;
            const __mmask8 columns = static_cast<__mmask8>(((2u << (xb - xa)) - 1) << xa);
            const __m512d bound = _mm512_set1_pd(leaf.bound);
            for (int r = ya; r <= yb; ++r) {
                const __mmask8 active = columns & _mm512_cmp_pd_mask(bound, _mm512_load_pd(best_key_[r]), _CMP_LE_OQ);
                if (active != 0) row(leaf, r, active);
            }
        }
        for (int r = 0; r < tile_.rows; ++r) {
            for (int c = 0; c < tile_.across; ++c) {
                const int i = r * tile_.across + c;
                if (best_key_[r][c] == -__builtin_inf() || (tie_[r] >> c & 1)) {
                    hits[i] = caster_.cast(tile_.rays[i]);
                    continue;
                }
#if defined(TESSARK_WALK_COUNTS)
                add_walk_counts(nodes_[r][c], points_[r][c]);
#endif
                hits[i] = FlatHit{distance_[r][c], static_cast<std::uint32_t>(node_[r][c]),
                                  static_cast<std::uint32_t>(colour_[r][c])};
            }
        }
    }

private:
    // The rays of row r in `active` against one leaf or listed subtree.
    void row(const ShadowLeaf& leaf, int r, __mmask8 active) {
        const FlatNode& node = tree_.nodes[leaf.node];
        if (node.shape & inner) {
            subtree(leaf, r, active);
            return;
        }
        const __m512d dx = _mm512_load_pd(dx_[r]);
        const __m512d dy = _mm512_load_pd(dy_[r]);
        const __m512d dz = _mm512_load_pd(dz_[r]);
        const __m512d best_key = _mm512_load_pd(best_key_[r]);
        const __m512d zero = _mm512_setzero_pd();
        const std::uint32_t n = node.shape;
        // As the per-ray kernel: a leaf of a few points is scanned first, a
        // larger one only by the rays its key lets in.
        const bool few = n <= scan_first_points;
        __m512d key = zero;
        if (!few) {
            key = keys(leaf, dx, dy, dz);
#if defined(TESSARK_WALK_COUNTS)
            for (int c = 0; c < 8; ++c) nodes_[r][c] += active >> c & 1;
#endif
            active &= _mm512_cmp_pd_mask(key, zero, _CMP_GT_OQ) & _mm512_cmp_pd_mask(key, best_key, _CMP_LE_OQ);
            if (active == 0) return;
        }
        const __m512d radius = _mm512_set1_pd(radius_);
        const __m512d tiny = _mm512_set1_pd(1e-280);
        const __m512d margin = _mm512_set1_pd(0.999999);
        // As Avx512::scan, point by point in list order: a lane takes a point
        // in reach nearer than its best so far, as the scan's lanes do.
        const double* x = tree_.x + node.first;
        const double* y = tree_.y + node.first;
        const double* z = tree_.z + node.first;
        __m512d best = _mm512_set1_pd(1e10);
        __m512i colour = _mm512_set1_epi64(none);
        __mmask8 hit = 0;
#if defined(TESSARK_WALK_COUNTS)
        for (int c = 0; c < 8; ++c) points_[r][c] += (active >> c & 1) * n;
#endif
        for (std::uint32_t p = 0; p < n; ++p) {
            const __m512d vx = _mm512_set1_pd(x[p] - origin_[0]);
            const __m512d vy = _mm512_set1_pd(y[p] - origin_[1]);
            const __m512d vz = _mm512_set1_pd(z[p] - origin_[2]);
            const __m512d t =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(vx, dx), _mm512_mul_pd(vy, dy)), _mm512_mul_pd(vz, dz));
            const __m512d wx = _mm512_sub_pd(vx, _mm512_mul_pd(t, dx));
            const __m512d wy = _mm512_sub_pd(vy, _mm512_mul_pd(t, dy));
            const __m512d wz = _mm512_sub_pd(vz, _mm512_mul_pd(t, dz));
            const __m512d squared =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(wx, wx), _mm512_mul_pd(wy, wy)), _mm512_mul_pd(wz, wz));
            const __m512d reach = _mm512_mul_pd(radius, t);
            const __mmask8 far_outside =
                _mm512_cmp_pd_mask(squared, tiny, _CMP_GT_OQ) &
                _mm512_cmp_pd_mask(_mm512_mul_pd(reach, reach), _mm512_mul_pd(squared, margin), _CMP_LT_OQ);
            __mmask8 taken = active & ~far_outside & _mm512_cmp_pd_mask(t, best, _CMP_LT_OQ);
            if (taken == 0) continue;
            taken &= _mm512_cmp_pd_mask(reach, _mm512_sqrt_pd(squared), _CMP_GE_OQ);
            if (taken == 0) continue;
            best = _mm512_mask_blend_pd(taken, best, t);
            if (p < node.coloured) colour = _mm512_mask_set1_epi64(colour, taken, p);
            hit |= taken;
        }
        if (hit == 0) return;
        if (few) {
            key = keys(leaf, dx, dy, dz);
#if defined(TESSARK_WALK_COUNTS)
            for (int c = 0; c < 8; ++c) nodes_[r][c] += hit >> c & 1;
#endif
        }
        const __mmask8 kept = hit & _mm512_cmp_pd_mask(key, zero, _CMP_GT_OQ) &
                              _mm512_cmp_pd_mask(key, best_key, _CMP_LE_OQ);
        const __mmask8 equal = kept & _mm512_cmp_pd_mask(key, best_key, _CMP_EQ_OQ);
        const __mmask8 nearer = kept & ~equal;
        tie_[r] = static_cast<__mmask8>((tie_[r] & ~nearer) | equal);
        if (nearer == 0) return;
        _mm512_store_pd(best_key_[r], _mm512_mask_blend_pd(nearer, best_key, key));
        _mm512_store_pd(distance_[r], _mm512_mask_blend_pd(nearer, _mm512_load_pd(distance_[r]), best));
        const __mmask8 coloured = _mm512_cmpneq_epi64_mask(colour, _mm512_set1_epi64(none));
        const __m512i node_index =
            _mm512_mask_blend_epi64(coloured, _mm512_set1_epi64(none), _mm512_set1_epi64(leaf.node));
        _mm512_store_si512(node_[r], _mm512_mask_blend_epi64(nearer, _mm512_load_si512(node_[r]), node_index));
        _mm512_store_si512(colour_[r], _mm512_mask_blend_epi64(nearer, _mm512_load_si512(colour_[r]), colour));
    }

    // The rays' keys of the leaf's box, lane by lane as Avx2::box_key.
    __m512d keys(const ShadowLeaf& leaf, __m512d dx, __m512d dy, __m512d dz) const {
        const __m512d d[3] = {dx, dy, dz};
        __m512d entry = _mm512_set1_pd(-__builtin_inf());
        __m512d exit = _mm512_set1_pd(__builtin_inf());
        for (int a = 0; a < 3; ++a) {
            const __m512d t_lo = _mm512_div_pd(_mm512_set1_pd(leaf.lo[a] - origin_[a]), d[a]);
            const __m512d t_hi = _mm512_div_pd(_mm512_set1_pd(leaf.hi[a] - origin_[a]), d[a]);
            entry = _mm512_max_pd(entry, _mm512_min_pd(t_hi, t_lo));
            exit = _mm512_min_pd(exit, _mm512_max_pd(t_hi, t_lo));
        }
        const __m512d zero = _mm512_setzero_pd();
        const __mmask8 miss = _mm512_cmp_pd_mask(exit, zero, _CMP_LT_OQ) | _mm512_cmp_pd_mask(entry, exit, _CMP_GT_OQ);
        const __mmask8 inside = _mm512_cmp_pd_mask(entry, zero, _CMP_LE_OQ);
        const __m512d key = _mm512_mask_blend_pd(inside, entry, _mm512_set1_pd(0.00001));
        return _mm512_mask_blend_pd(miss, key, _mm512_set1_pd(-1.0));
    }

    // A subtree listed whole: each ray of the row walks it, as the per-ray
    // tile kernel does.
    void subtree(const ShadowLeaf& leaf, int r, __mmask8 active) {
        for (int c = 0; c < 8; ++c) {
            if (!(active >> c & 1)) continue;
            const FlatRay& ray = tile_.rays[r * tile_.across + c];
            double key = Avx512::box_key(leaf.lo, leaf.hi, ray);
#if defined(TESSARK_WALK_COUNTS)
            ++nodes_[r][c];
#endif
            if (!(key > 0) || key > best_key_[r][c]) continue;
            const FlatHit hit = caster_.cast_from(ray, leaf.node, key, key);
            if (!(key > 0) || key > best_key_[r][c]) continue;
            if (key == best_key_[r][c]) {
                tie_[r] = static_cast<__mmask8>(tie_[r] | 1u << c);
                continue;
            }
            best_key_[r][c] = key;
            tie_[r] = static_cast<__mmask8>(tie_[r] & ~(1u << c));
            distance_[r][c] = hit.distance;
            node_[r][c] = hit.colour_node;
            colour_[r][c] = hit.colour_index;
        }
    }

    const FlatView& tree_;
    const RowTile& tile_;
    Caster<Avx512> caster_;
    double origin_[3];
    double radius_;
    alignas(64) double dx_[8][8];
    alignas(64) double dy_[8][8];
    alignas(64) double dz_[8][8];
    alignas(64) double best_key_[8][8];
    alignas(64) double distance_[8][8];
    alignas(64) std::uint64_t node_[8][8];
    alignas(64) std::uint64_t colour_[8][8];
    __mmask8 tie_[8];
#if defined(TESSARK_WALK_COUNTS)
    std::uint64_t nodes_[8][8];
    std::uint64_t points_[8][8];
#endif
};

}  // namespace

void row_cast_avx512(const FlatView& tree, const RowTile& tile, FlatHit* hits, RayScratch& scratch) {
    RowCaster caster(tree, tile, scratch);
    caster.cast(hits);
}

void cast_avx512(const FlatView& tree, const FlatRay* rays, FlatHit* hits, int count, RayScratch& scratch) {
    Caster<Avx512> caster(tree, scratch);
    for (int i = 0; i < count; ++i) hits[i] = caster.cast(rays[i]);
}

void tile_cast_avx512(const FlatView& tree, const ShadowLeaf* leaves, const std::uint32_t* begins,
                 const std::uint32_t* ends, const std::uint32_t* list, const bool* walk, const FlatRay* rays,
                 FlatHit* hits, int count, RayScratch& scratch) {
    cast_tile<Avx512>(tree, leaves, begins, ends, list, walk, rays, hits, count, scratch);
}

}  // namespace tessark::raycast
