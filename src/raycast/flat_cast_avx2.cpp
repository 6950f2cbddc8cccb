// The AVX2 kernel of the ray cast over the compact copy (flat_ops_avx2.inl).
// Built with -mavx2 and never FMA, and only called on processors that have it.
#include "flat_cast.h"
#include "ray_intersection.h"
#include "tile_cast.h"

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

void tile_cast_avx2(const FlatView& tree, const ShadowLeaf* leaves, const std::uint32_t* begins,
                 const std::uint32_t* ends, const std::uint32_t* list, const bool* walk, const FlatRay* rays,
                 FlatHit* hits, int count, RayScratch& scratch) {
    cast_tile<Avx2>(tree, leaves, begins, ends, list, walk, rays, hits, count, scratch);
}

}  // namespace tessark::raycast
