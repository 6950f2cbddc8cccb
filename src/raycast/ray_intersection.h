// The slab test of a ray against an axis-aligned box: the one definition used
// by Node::ray_intersection, the plain ray cast and the render's kernels.
#pragma once

#include <cmath>

namespace tessark::raycast {

/// Whether the slab test leaves a ray unlimited along an axis whose slab is
/// lo..hi: the ray runs within a face plane (zero component, finite origin
/// on that face), or a side is NaN and the ray is finite along the axis.
/// Non-finite values are otherwise left to the plain arithmetic.
inline bool slab_unlimited(double lo, double hi, double origin, double direction) {
    const bool within_face = direction == 0.0 && std::isfinite(origin) && std::isfinite(lo) && std::isfinite(hi) &&
                             (origin == lo || origin == hi);
    // A build makes boxes with a NaN side below a root corner that is
    // infinite or NaN (0 * inf, inf - inf); their points may lie anywhere
    // along that axis.
    const bool unbounded = (std::isnan(lo) || std::isnan(hi)) && std::isfinite(origin) && std::isfinite(direction);
    return within_face || unbounded;
}

/// The slab test's key from each axis's near and far quotients.
inline double slab_key(const double near[3], const double far[3]) {
    double entry = near[0];
    double exit = far[0];
    for (int a = 1; a < 3; ++a) {
        if (near[a] > entry) entry = near[a];
        if (far[a] < exit) exit = far[a];
    }
    if (exit < 0) return -1.0;
    if (entry > exit) return -1.0;
    // An origin inside the box, or on its boundary with the ray going in
    // (entry exactly +0 or -0), sorts before any box entered from outside;
    // a key of 0 would never be queued and the box would be skipped.
    if (entry <= 0) return 0.00001;
    return entry;
}

/// Distance along the ray where it enters the box [lo, hi]; -1 when it misses
/// or the box lies behind the origin, 1e-5 when the origin is inside the box
/// or on its boundary with the ray going in. Plain IEEE divisions and ordered
/// comparisons: a zero direction component gives an infinity, a NaN held is
/// never replaced, a NaN offered is never taken, and a NaN entry is returned as
/// it is. One exception to the plain arithmetic: a ray running exactly within a
/// face plane (zero component, finite origin on that face) is not limited by
/// that axis, where 0 / 0 would otherwise make the box vanish; nor is a
/// finite ray (finite origin and direction along the axis) by an axis along
/// which a side of the box is NaN, where a NaN entry would otherwise hide the
/// box: a build gives such boxes below a root corner that is infinite or NaN,
/// and the points they hold may lie anywhere along that axis.
/// Out of line, so the copy in the portable build is the only one.
double ray_intersection(const double* lo, const double* hi, const double* origin, const double* direction);

/// The reciprocals of direction's components into inverse, when each is
/// exact (a component zero, or a power of two with a normal reciprocal):
/// then products by them are the quotients by direction, to the bit.
bool exact_inverse(const double* direction, double* inverse);

/// ray_intersection, to the bit, for a direction whose exact_inverse is
/// inverse: products instead of quotients.
double ray_intersection_by(const double* lo, const double* hi, const double* origin, const double* direction,
                           const double* inverse);

}  // namespace tessark::raycast
