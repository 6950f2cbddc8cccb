// The slab test, inline so that the ray cast's inner loop does not pay a call
// for every child box it looks at.
#pragma once

#include <Eigen/Core>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessark::raycast {

/// Distance along the ray where it enters the box; -1 when it misses or the
/// box lies behind the origin, 1e-5 when the origin is inside. Plain IEEE
/// divisions and ordered comparisons: a zero direction component gives an
/// infinity or NaN, a NaN held is never replaced, a NaN offered is never
/// taken, and a NaN entry is returned as it is.
inline double slab_entry(const Eigen::Vector3d& min_vertex, const Eigen::Vector3d& max_vertex,
                         const Eigen::Vector3d& origin, const Eigen::Vector3d& direction) {
    double near[3];
    double far[3];
#if defined(__SSE2__)
    // Two divisions per instruction; the quotients are the same IEEE results.
    // minpd(a, b) is exactly (a < b ? a : b) and maxpd(a, b) is (a > b ? a : b),
    // NaN included, which is the near/far rule.
    const __m128d o_xy = _mm_loadu_pd(origin.data());
    const __m128d d_xy = _mm_loadu_pd(direction.data());
    const __m128d lo_xy = _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(min_vertex.data()), o_xy), d_xy);
    const __m128d hi_xy = _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(max_vertex.data()), o_xy), d_xy);
    const __m128d lohi_z = _mm_div_pd(_mm_sub_pd(_mm_set_pd(max_vertex[2], min_vertex[2]), _mm_set1_pd(origin[2])),
                                      _mm_set1_pd(direction[2]));
    const __m128d hilo_z = _mm_shuffle_pd(lohi_z, lohi_z, 1);
    _mm_storeu_pd(near, _mm_min_pd(hi_xy, lo_xy));
    _mm_storeu_pd(far, _mm_max_pd(hi_xy, lo_xy));
    near[2] = _mm_cvtsd_f64(_mm_min_pd(hilo_z, lohi_z));
    far[2] = _mm_cvtsd_f64(_mm_max_pd(hilo_z, lohi_z));
#else
    for (int a = 0; a < 3; ++a) {
        const double t_lo = (min_vertex[a] - origin[a]) / direction[a];
        const double t_hi = (max_vertex[a] - origin[a]) / direction[a];
        near[a] = t_hi < t_lo ? t_hi : t_lo;
        far[a] = t_hi > t_lo ? t_hi : t_lo;
    }
#endif
    double entry = near[0];
    double exit = far[0];
    for (int a = 1; a < 3; ++a) {
        if (near[a] > entry) entry = near[a];
        if (far[a] < exit) exit = far[a];
    }
    if (exit < 0) return -1.0;
    if (entry > exit) return -1.0;
    // An origin inside the box sorts before any box entered from outside.
    if (entry < 0) return 0.00001;
    return entry;
}

}  // namespace tessark::raycast
