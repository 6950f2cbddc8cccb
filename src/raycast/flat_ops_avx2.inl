// The AVX2 operations of the ray cast over the compact copy: the eight
// octant boxes of a node in two vectors, points four at a time. Included
// inside an unnamed namespace, after flat_cast.inl, by the AVX2 kernel and by
// the AVX-512 kernel, which replaces some of them; both are built without
// FMA, so every product and sum is rounded on its own, as in the portable
// kernel.

struct Avx2 {
    // Lanes hold the axes x, y, z; the fourth is never used.
    static __m256d origin_of(const FlatRay& ray) { return _mm256_loadu_pd(ray.origin); }
    static __m256d direction_of(const FlatRay& ray) { return _mm256_loadu_pd(ray.direction); }

    // lo + (hi - lo) / 2, lane by lane: box_mid.
    static __m256d middle(__m256d lo, __m256d hi) {
        return _mm256_add_pd(lo, _mm256_mul_pd(_mm256_sub_pd(hi, lo), _mm256_set1_pd(0.5)));
    }

    static void crossing(const FlatBox& box, const FlatRay& ray, Crossing& q) {
        const __m256d origin = origin_of(ray);
        const __m256d direction = direction_of(ray);
        const __m256d lo = _mm256_loadu_pd(box.lo);
        const __m256d hi = _mm256_loadu_pd(box.hi);
        _mm256_store_pd(q.lo, _mm256_div_pd(_mm256_sub_pd(lo, origin), direction));
        _mm256_store_pd(q.mid, _mm256_div_pd(_mm256_sub_pd(middle(lo, hi), origin), direction));
        _mm256_store_pd(q.hi, _mm256_div_pd(_mm256_sub_pd(hi, origin), direction));
    }

    // The child in octant `octant` of box: its faces are planes of box, whose
    // quotients are q's; its middle planes are worked out as its own record
    // has them, and divided.
    static void child_crossing(const Crossing& q, const FlatBox& box, int octant, const FlatRay& ray,
                                Crossing& child) {
        // Lanes of the axes where the child is the upper half.
        const __m256i bits = _mm256_setr_epi64x(1, 2, 4, 0);
        const __m256d upper = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(octant), bits), bits));
        const __m256d box_lo = _mm256_loadu_pd(box.lo);
        const __m256d box_hi = _mm256_loadu_pd(box.hi);
        const __m256d mid = middle(box_lo, box_hi);
        const __m256d lo = _mm256_blendv_pd(box_lo, mid, upper);
        const __m256d hi = _mm256_blendv_pd(mid, box_hi, upper);
        const __m256d child_mid = middle(lo, hi);
        _mm256_store_pd(child.mid, _mm256_div_pd(_mm256_sub_pd(child_mid, origin_of(ray)), direction_of(ray)));
        const __m256d q_mid = _mm256_load_pd(q.mid);
        _mm256_store_pd(child.lo, _mm256_blendv_pd(_mm256_load_pd(q.lo), q_mid, upper));
        _mm256_store_pd(child.hi, _mm256_blendv_pd(q_mid, _mm256_load_pd(q.hi), upper));
    }

    // The keys of the eight octants (bit k of the result set when octant k's
    // key is above 0). minpd(a, b) is exactly (a < b ? a : b) and maxpd(a, b)
    // is (a > b ? a : b), NaN included: the slab test's near/far rule and its
    // entry/exit updates.
    static std::uint32_t octant_keys(const Crossing& q, double keys[8]) {
        const __m256d t_lo = _mm256_load_pd(q.lo);
        const __m256d t_mid = _mm256_load_pd(q.mid);
        const __m256d t_hi = _mm256_load_pd(q.hi);
        // The lower half runs from lo to mid, the upper from mid to hi.
        const __m256d near0 = _mm256_min_pd(t_mid, t_lo);
        const __m256d far0 = _mm256_max_pd(t_mid, t_lo);
        const __m256d near1 = _mm256_min_pd(t_hi, t_mid);
        const __m256d far1 = _mm256_max_pd(t_hi, t_mid);
        // Octants 0-3 in one vector, 4-7 in the other: x alternates lane by
        // lane, y by pairs, z by vector.
        const __m256d near_x = _mm256_permute4x64_pd(_mm256_unpacklo_pd(near0, near1), 0x44);
        const __m256d far_x = _mm256_permute4x64_pd(_mm256_unpacklo_pd(far0, far1), 0x44);
        const __m256d near_y = _mm256_permute4x64_pd(_mm256_unpackhi_pd(near0, near1), 0x50);
        const __m256d far_y = _mm256_permute4x64_pd(_mm256_unpackhi_pd(far0, far1), 0x50);
        const __m256d entry_xy = _mm256_max_pd(near_y, near_x);
        const __m256d exit_xy = _mm256_min_pd(far_y, far_x);
        const __m256d zero = _mm256_setzero_pd();
        std::uint32_t entered = 0;
        for (int half = 0; half < 2; ++half) {
            const __m256d near_z = _mm256_permute4x64_pd(half ? near1 : near0, 0xaa);
            const __m256d far_z = _mm256_permute4x64_pd(half ? far1 : far0, 0xaa);
            const __m256d entry = _mm256_max_pd(near_z, entry_xy);
            const __m256d exit = _mm256_min_pd(far_z, exit_xy);
            const __m256d miss = _mm256_or_pd(_mm256_cmp_pd(exit, zero, _CMP_LT_OQ), _mm256_cmp_pd(entry, exit, _CMP_GT_OQ));
            const __m256d inside = _mm256_cmp_pd(entry, zero, _CMP_LE_OQ);
            __m256d key = _mm256_blendv_pd(entry, _mm256_set1_pd(0.00001), inside);
            key = _mm256_blendv_pd(key, _mm256_set1_pd(-1.0), miss);
            _mm256_storeu_pd(keys + 4 * half, key);
            entered |= static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(key, zero, _CMP_GT_OQ))) << (4 * half);
        }
        return entered;
    }

    // may_hit_scalar on vectors, lanes x, y, z, the same operations in the
    // same order. The fourth lanes read a neighbour's value (the spare record
    // after the last node) and are never taken.
    // The slab test of a box (lo[0..2], hi[0..2], each followed by at least
    // one more double) for a ray with no zero direction component, so no
    // quotient is NaN: ray_intersection's result, to the bit.
    static double box_key(const double* lo, const double* hi, const FlatRay& ray) {
        const __m256d origin = _mm256_loadu_pd(ray.origin);
        const __m256d direction = _mm256_loadu_pd(ray.direction);
        const __m256d t_lo = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(lo), origin), direction);
        const __m256d t_hi = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(hi), origin), direction);
        // Lane 3 is not an axis: it never limits entry or exit.
        const __m256d near = _mm256_blend_pd(_mm256_min_pd(t_hi, t_lo), _mm256_set1_pd(-__builtin_inf()), 8);
        const __m256d far = _mm256_blend_pd(_mm256_max_pd(t_hi, t_lo), _mm256_set1_pd(__builtin_inf()), 8);
        const __m128d near2 = _mm_max_pd(_mm256_castpd256_pd128(near), _mm256_extractf128_pd(near, 1));
        const __m128d far2 = _mm_min_pd(_mm256_castpd256_pd128(far), _mm256_extractf128_pd(far, 1));
        const double entry = _mm_cvtsd_f64(_mm_max_sd(near2, _mm_unpackhi_pd(near2, near2)));
        const double exit = _mm_cvtsd_f64(_mm_min_sd(far2, _mm_unpackhi_pd(far2, far2)));
        if (exit < 0) return -1.0;
        if (entry > exit) return -1.0;
        if (entry <= 0) return 0.00001;
        return entry;
    }

    static bool may_hit(const FlatBounds& bounds, const Reach& reach) {
        const __m256d origin = _mm256_load_pd(reach.origin);
        const __m256d spread = _mm256_load_pd(reach.spread);
        const __m256d lo = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(bounds.lo)), origin);
        const __m256d hi = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(bounds.hi)), origin);
        const __m256d s = _mm256_max_pd(_mm256_mul_pd(spread, lo), _mm256_mul_pd(spread, hi));
        const __m128d s01 = _mm256_castpd256_pd128(s);
        const __m128d sum = _mm_add_sd(_mm_add_sd(s01, _mm_unpackhi_pd(s01, s01)), _mm256_extractf128_pd(s, 1));
        const double r = _mm_cvtsd_f64(_mm_add_sd(sum, _mm_set_sd(reach.pad)));
        if (r < 0) return false;
        const __m256d rv = _mm256_set1_pd(r);
        const __m256d a = _mm256_sub_pd(lo, rv);
        const __m256d b = _mm256_add_pd(hi, rv);
        // Lane k: axes i = k + 1 and j = k + 2 (mod 3).
        const __m256d d2 = _mm256_load_pd(reach.rotated2);
        const __m256d d1 = _mm256_load_pd(reach.rotated1);
        const __m256d p = _mm256_mul_pd(_mm256_permute4x64_pd(a, 0xc9), d2);
        const __m256d q = _mm256_mul_pd(_mm256_permute4x64_pd(b, 0xc9), d2);
        const __m256d u = _mm256_mul_pd(_mm256_permute4x64_pd(a, 0xd2), d1);
        const __m256d v = _mm256_mul_pd(_mm256_permute4x64_pd(b, 0xd2), d1);
        // minpd(p, q) is (p < q ? p : q) and maxpd(u, v) is (u > v ? u : v), as in the scalar test.
        const __m256d low = _mm256_sub_pd(_mm256_min_pd(p, q), _mm256_max_pd(u, v));
        const __m256d high = _mm256_sub_pd(_mm256_max_pd(p, q), _mm256_min_pd(u, v));
        const __m256d zero = _mm256_setzero_pd();
        const int outside = _mm256_movemask_pd(
            _mm256_or_pd(_mm256_cmp_pd(low, zero, _CMP_GT_OQ), _mm256_cmp_pd(high, zero, _CMP_LT_OQ)));
        return (outside & 7) == 0;
    }

    // Four points at a time in the scalar kernel's arithmetic, lane by lane;
    // the lanes that pass are then taken in list order, as the plain walk does.
    static bool scan(const FlatView& tree, const FlatNode& node, const FlatRay& ray, double& best,
                     std::uint32_t& colour_index) {
        const double* x = tree.x + node.first;
        const double* y = tree.y + node.first;
        const double* z = tree.z + node.first;
        const __m256d ox = _mm256_set1_pd(ray.origin[0]);
        const __m256d oy = _mm256_set1_pd(ray.origin[1]);
        const __m256d oz = _mm256_set1_pd(ray.origin[2]);
        const __m256d dx = _mm256_set1_pd(ray.direction[0]);
        const __m256d dy = _mm256_set1_pd(ray.direction[1]);
        const __m256d dz = _mm256_set1_pd(ray.direction[2]);
        const __m256d radius = _mm256_set1_pd(ray.radius);
        const __m256d tiny = _mm256_set1_pd(1e-280);
        const __m256d margin = _mm256_set1_pd(0.999999);
        const std::uint32_t n = node.shape;
        bool hit = false;
        for (std::uint32_t k = 0; k < n; k += 4) {
            // The last group's lanes past the leaf's points are not loaded, and never taken.
            const __m256i present = _mm256_cmpgt_epi64(_mm256_set1_epi64x(n - k), _mm256_setr_epi64x(0, 1, 2, 3));
            const __m256d vx = _mm256_sub_pd(_mm256_maskload_pd(x + k, present), ox);
            const __m256d vy = _mm256_sub_pd(_mm256_maskload_pd(y + k, present), oy);
            const __m256d vz = _mm256_sub_pd(_mm256_maskload_pd(z + k, present), oz);
            const __m256d t =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vx, dx), _mm256_mul_pd(vy, dy)), _mm256_mul_pd(vz, dz));
            const __m256d wx = _mm256_sub_pd(vx, _mm256_mul_pd(t, dx));
            const __m256d wy = _mm256_sub_pd(vy, _mm256_mul_pd(t, dy));
            const __m256d wz = _mm256_sub_pd(vz, _mm256_mul_pd(t, dz));
            const __m256d squared =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(wx, wx), _mm256_mul_pd(wy, wy)), _mm256_mul_pd(wz, wz));
            const __m256d reach = _mm256_mul_pd(radius, t);
            const __m256d far_outside =
                _mm256_and_pd(_mm256_cmp_pd(squared, tiny, _CMP_GT_OQ),
                              _mm256_cmp_pd(_mm256_mul_pd(reach, reach), _mm256_mul_pd(squared, margin), _CMP_LT_OQ));
            // best only shrinks while the lanes are taken, so a lane not below it now never is.
            const __m256d ahead = _mm256_cmp_pd(t, _mm256_set1_pd(best), _CMP_LT_OQ);
            int lanes = _mm256_movemask_pd(_mm256_andnot_pd(far_outside, _mm256_and_pd(ahead, _mm256_castsi256_pd(present))));
            if (lanes == 0) continue;
            lanes &= _mm256_movemask_pd(_mm256_cmp_pd(reach, _mm256_sqrt_pd(squared), _CMP_GE_OQ));
            if (lanes == 0) continue;
            double ts[4];
            _mm256_storeu_pd(ts, t);
            while (lanes != 0) {
                const std::uint32_t lane = static_cast<std::uint32_t>(__builtin_ctz(static_cast<unsigned>(lanes)));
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

