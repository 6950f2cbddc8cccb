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
// vector, which its flow analysis then reports as (maybe) uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <algorithm>
#include <cmath>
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

// Eight lanes in one vector.
struct Lanes {
    using V = __m512d;
    static V set1(double a) { return _mm512_set1_pd(a); }
    static V load(const double* p) { return _mm512_load_pd(p); }
    static V load_first(const double* p, unsigned count) {
        return _mm512_maskz_loadu_pd(static_cast<__mmask8>((2u << (count - 1)) - 1), p);
    }
    static void store(double* p, V a) { _mm512_store_pd(p, a); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V div(V a, V b) { return _mm512_div_pd(a, b); }
    static V sqrt(V a) { return _mm512_sqrt_pd(a); }
    static V min(V a, V b) { return _mm512_min_pd(a, b); }
    static V max(V a, V b) { return _mm512_max_pd(a, b); }
    static unsigned less(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static unsigned less_equal(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static unsigned greater(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static unsigned greater_equal(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static unsigned equal(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static V blend(unsigned mask, V a, V b) { return _mm512_mask_blend_pd(static_cast<__mmask8>(mask), a, b); }
    static double most(V a) { return _mm512_reduce_max_pd(a); }
};

#include "row_cast.inl"
#include "shade_lanes.inl"

}  // namespace

void make_rays_avx512(const PixelRays& making, int x0, int y0, int across, int rows, FlatRay* rays, double* dzs,
                      double* directions) {
    make_tile_rays<Lanes>(making, x0, y0, across, rows, rays, dzs, directions);
}

Shade shade_avx512(const double lo[3], const double hi[3], const Projection& projection, std::int32_t pixels[4]) {
    return shade_in_lanes<Lanes>(lo, hi, projection, pixels);
}

void row_cast_avx512(const FlatView& tree, const RowTile& tile, FlatHit* hits, RayScratch& scratch) {
    if (tile.nearest) {
        RowCaster<Avx512, Lanes, true> caster(tree, tile, scratch);
        caster.cast(hits);
        return;
    }
    RowCaster<Avx512, Lanes> caster(tree, tile, scratch);
    caster.cast(hits);
}

void cast_avx512(const FlatView& tree, const FlatRay* rays, FlatHit* hits, int count, RayScratch& scratch) {
    Caster<Avx512> caster(tree, scratch);
    for (int i = 0; i < count; ++i) hits[i] = caster.cast(rays[i]);
}

}  // namespace tessark::raycast
