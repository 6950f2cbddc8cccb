// The slab test of a ray against a node's axis-aligned box.
#include "tessark/node.h"

namespace tessark {

double Node::ray_intersection(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction) const {
    double entry = 0.0;
    double exit = 0.0;
    for (int a = 0; a < 3; ++a) {
        // Plain IEEE divisions: a zero component gives an infinity (or NaN).
        const double t_lo = (min_vertex[a] - origin[a]) / direction[a];
        const double t_hi = (max_vertex[a] - origin[a]) / direction[a];
        const double near = t_hi < t_lo ? t_hi : t_lo;
        const double far = t_hi > t_lo ? t_hi : t_lo;
        if (a == 0) {
            entry = near;
            exit = far;
        } else {
            // A NaN already held is never replaced, a NaN offered is never taken.
            if (near > entry) entry = near;
            if (far < exit) exit = far;
        }
    }
    if (exit < 0) return -1.0;
    if (entry > exit) return -1.0;
    // An origin inside the box sorts before any box entered from outside.
    if (entry < 0) return 0.00001;
    return entry;
}

}  // namespace tessark
