// The slab test of a ray against an axis-aligned box, and Node::ray_intersection,
// which is that test on the node's own box.
#include "ray_intersection.h"
#include "tessark/node.h"

#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessark {

namespace raycast {

namespace {

// The slab test, with the quotients (x - origin) / direction formed as
// products by inverse where it is given (see exact_inverse).
double slab_entry(const double* lo, const double* hi, const double* origin, const double* direction,
                  const double* inverse) {
    double near[3];
    double far[3];
#if defined(__SSE2__)
    // Two quotients per instruction; the quotients are the same IEEE results.
    // minpd(a, b) is exactly (a < b ? a : b) and maxpd(a, b) is (a > b ? a : b),
    // NaN included, which is the near/far rule.
    const __m128d o_xy = _mm_loadu_pd(origin);
    const __m128d lo_off = _mm_sub_pd(_mm_loadu_pd(lo), o_xy);
    const __m128d hi_off = _mm_sub_pd(_mm_loadu_pd(hi), o_xy);
    const __m128d z_off = _mm_sub_pd(_mm_set_pd(hi[2], lo[2]), _mm_set1_pd(origin[2]));
    __m128d lo_xy;
    __m128d hi_xy;
    __m128d lohi_z;
    if (inverse != nullptr) {
        const __m128d i_xy = _mm_loadu_pd(inverse);
        lo_xy = _mm_mul_pd(lo_off, i_xy);
        hi_xy = _mm_mul_pd(hi_off, i_xy);
        lohi_z = _mm_mul_pd(z_off, _mm_set1_pd(inverse[2]));
    } else {
        const __m128d d_xy = _mm_loadu_pd(direction);
        lo_xy = _mm_div_pd(lo_off, d_xy);
        hi_xy = _mm_div_pd(hi_off, d_xy);
        lohi_z = _mm_div_pd(z_off, _mm_set1_pd(direction[2]));
    }
    const __m128d hilo_z = _mm_shuffle_pd(lohi_z, lohi_z, 1);
    _mm_storeu_pd(near, _mm_min_pd(hi_xy, lo_xy));
    _mm_storeu_pd(far, _mm_max_pd(hi_xy, lo_xy));
    near[2] = _mm_cvtsd_f64(_mm_min_pd(hilo_z, lohi_z));
    far[2] = _mm_cvtsd_f64(_mm_max_pd(hilo_z, lohi_z));
#else
    for (int a = 0; a < 3; ++a) {
        const double t_lo = inverse != nullptr ? (lo[a] - origin[a]) * inverse[a] : (lo[a] - origin[a]) / direction[a];
        const double t_hi = inverse != nullptr ? (hi[a] - origin[a]) * inverse[a] : (hi[a] - origin[a]) / direction[a];
        near[a] = t_hi < t_lo ? t_hi : t_lo;
        far[a] = t_hi > t_lo ? t_hi : t_lo;
    }
#endif
    for (int a = 0; a < 3; ++a) {
        if (slab_unlimited(lo[a], hi[a], origin[a], direction[a])) {
            near[a] = -std::numeric_limits<double>::infinity();
            far[a] = std::numeric_limits<double>::infinity();
        }
    }
    return slab_key(near, far);
}

}  // namespace

double ray_intersection(const double* lo, const double* hi, const double* origin, const double* direction) {
    return slab_entry(lo, hi, origin, direction, nullptr);
}

bool exact_inverse(const double* direction, double* inverse) {
    for (int a = 0; a < 3; ++a) {
        const double d = direction[a];
        // x * (1 / d) and x / d are both x / d correctly rounded when 1 / d
        // is exact: d a power of two with a normal reciprocal. For d = +-0,
        // 1 / d is an infinity, and x * inf matches x / 0 in sign, in
        // infinities and in NaN (0 * inf and 0 / 0 alike).
        if (d != 0.0) {
            int exponent = 0;
            if (!std::isfinite(d) || std::fabs(std::frexp(d, &exponent)) != 0.5) return false;
            if (exponent < -1020 || exponent > 1020) return false;
        }
        inverse[a] = 1.0 / d;
    }
    return true;
}

double ray_intersection_by(const double* lo, const double* hi, const double* origin, const double* direction,
                           const double* inverse) {
    return slab_entry(lo, hi, origin, direction, inverse);
}

}  // namespace raycast

double Node::ray_intersection(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction) const {
    return raycast::ray_intersection(min_vertex.data(), max_vertex.data(), origin.data(), direction.data());
}

}  // namespace tessark
