// The AVX2 kernel of the ray cast over the compact copy (flat_ops_avx2.inl).
// Built with -mavx2 and never FMA, and only called on processors that have it.
#include "flat_cast.h"
#include "ray_intersection.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace tessark::raycast {

namespace {

#include "flat_cast.inl"

#include "flat_ops_avx2.inl"

}  // namespace

void cast_avx2(const FlatView& tree, const FlatRay* rays, FlatHit* hits, int count, RayScratch& scratch) {
    Caster<Avx2> caster(tree, scratch);
    for (int i = 0; i < count; ++i) hits[i] = caster.cast(rays[i]);
}

}  // namespace tessark::raycast
