// The AVX2 kernel of the ray cast over the compact copy (flat_ops_avx2.inl).
// Built with -mavx2 and never FMA, and only called on processors that have it.
#include "flat_cast.h"
#include "ray_intersection.h"
#include "tile_cast.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessark::raycast {

namespace {

#include "flat_cast.inl"

#include "flat_ops_avx2.inl"

// Eight lanes in two vectors.
struct Lanes {
    // Lanes 0 to 3 are in lo and lanes 4 to 7 in hi. Every mask below follows the same order: bit
    // k speaks for lane k.
    struct V {
        __m256d lo;
        __m256d hi;
    };
    static V set1(double a) { return V{_mm256_set1_pd(a), _mm256_set1_pd(a)}; }
    // Both halves are aligned loads, so p must lie on a 32-byte boundary; load_first takes any
    // address.
    static V load(const double* p) { return V{_mm256_load_pd(p), _mm256_load_pd(p + 4)}; }
    // Loads the first count doubles and sets the remaining lanes to zero. The masked loads do not
    // touch memory for the lanes left out, so p may point at fewer than eight values.
    static V load_first(const double* p, unsigned count) {
        if (count == 8) return V{_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)};
        const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
        const __m256i n = _mm256_set1_epi64x(count);
        // A lane is loaded where count exceeds its number: with count 5, lo compares 5 with 0 to 3
        // and loads all four, while hi compares 5 with 4 to 7 and loads lane 4 alone.
        return V{_mm256_maskload_pd(p, _mm256_cmpgt_epi64(n, lane)),
                 _mm256_maskload_pd(p + 4, _mm256_cmpgt_epi64(n, _mm256_add_epi64(lane, _mm256_set1_epi64x(4))))};
    }
    static void store(double* p, V a) {
        _mm256_store_pd(p, a.lo);
        _mm256_store_pd(p + 4, a.hi);
    }
    static V add(V a, V b) { return V{_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
    static V sub(V a, V b) { return V{_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)}; }
    static V mul(V a, V b) { return V{_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
    static V div(V a, V b) { return V{_mm256_div_pd(a.lo, b.lo), _mm256_div_pd(a.hi, b.hi)}; }
    static V sqrt(V a) { return V{_mm256_sqrt_pd(a.lo), _mm256_sqrt_pd(a.hi)}; }
    // Where either operand is NaN, min and max give b's lane, so swapping the arguments can change
    // a result.
    static V min(V a, V b) { return V{_mm256_min_pd(a.lo, b.lo), _mm256_min_pd(a.hi, b.hi)}; }
    static V max(V a, V b) { return V{_mm256_max_pd(a.lo, b.lo), _mm256_max_pd(a.hi, b.hi)}; }
    // Gathers the sign bits of both comparisons into one eight-bit mask, the upper half shifted to
    // bits 4 to 7.
    template <int predicate>
    static unsigned compare(V a, V b) {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(a.lo, b.lo, predicate))) |
               static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(a.hi, b.hi, predicate))) << 4;
    }
    // These predicates are ordered: a lane with a NaN on either side yields 0, even in equal.
    static unsigned less(V a, V b) { return compare<_CMP_LT_OQ>(a, b); }
    static unsigned less_equal(V a, V b) { return compare<_CMP_LE_OQ>(a, b); }
    static unsigned greater(V a, V b) { return compare<_CMP_GT_OQ>(a, b); }
    static unsigned greater_equal(V a, V b) { return compare<_CMP_GE_OQ>(a, b); }
    static unsigned equal(V a, V b) { return compare<_CMP_EQ_OQ>(a, b); }
    // Four mask bits as four lanes of all ones or all zeros.
    static __m256d lanes(unsigned bits) {
        // Each lane tests its own bit: bits 5 leaves 1, 0, 4, 0 after the and, so lanes 0 and 2
        // match and become all ones.
        const __m256i select = _mm256_setr_epi64x(1, 2, 4, 8);
        return _mm256_castsi256_pd(
            _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(static_cast<long long>(bits)), select), select));
    }
    // A set bit takes the lane from b, a clear one from a.
    static V blend(unsigned mask, V a, V b) {
        return V{_mm256_blendv_pd(a.lo, b.lo, lanes(mask & 15)), _mm256_blendv_pd(a.hi, b.hi, lanes(mask >> 4))};
    }
    // The largest of the eight lanes, by folding eight to four, then two, then one.
    static double most(V a) {
        const __m256d m = _mm256_max_pd(a.lo, a.hi);
        const __m128d h = _mm_max_pd(_mm256_castpd256_pd128(m), _mm256_extractf128_pd(m, 1));
        return _mm_cvtsd_f64(_mm_max_sd(h, _mm_unpackhi_pd(h, h)));
    }
};

#include "row_cast.inl"
#include "shade_lanes.inl"

}  // namespace

void make_rays_avx2(const PixelRays& making, int x0, int y0, int across, int rows, FlatRay* rays, double* dzs,
                    double* directions) {
    make_tile_rays<Lanes>(making, x0, y0, across, rows, rays, dzs, directions);
}

Shade shade_avx2(const double lo[3], const double hi[3], const Projection& projection, std::int32_t pixels[4]) {
    return shade_in_lanes<Lanes>(lo, hi, projection, pixels);
}

void row_cast_avx2(const FlatView& tree, const RowTile& tile, FlatHit* hits, RayScratch& scratch) {
    // The flag becomes a template argument here, so it is settled once per tile.
    if (tile.nearest) {
        RowCaster<Avx2, Lanes, true> caster(tree, tile, scratch);
        caster.cast(hits);
        return;
    }
    RowCaster<Avx2, Lanes> caster(tree, tile, scratch);
    caster.cast(hits);
}

void cast_avx2(const FlatView& tree, const FlatRay* rays, FlatHit* hits, int count, RayScratch& scratch) {
    // One caster serves all the rays in turn on the one scratch, so concurrent calls each need
    // their own.
    Caster<Avx2> caster(tree, scratch);
    for (int i = 0; i < count; ++i) hits[i] = caster.cast(rays[i]);
}

}  // namespace tessark::raycast
