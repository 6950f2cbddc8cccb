// The nearest point within a ray's reach, whichever box holds it: the walk
// behind the seamless mode of a batch of rays. The ray cast stops at the
// first box holding a hit and never opens a box that the ray itself misses,
// so a point near a box's face is lost to rays that pass just outside that
// box; this walk opens every box that the reach can touch.
#pragma once

#include "flat_cast.h"
#include "ray_cast.h"
#include "tessark/node.h"

#include <cstdint>
#include <vector>

namespace tessark::raycast {

struct FlatTree;

/// The nearest hit: the point with the smallest t among all points within
/// the ray's reach (the hit test of the ray cast, see FlatRay), ties going to
/// the lower node number, then the earlier point of that node; distance -1
/// when there is none. The walk opens nodes by the bounds of the points below
/// them (their boxes where those are unknown), so it is exact in any tree
/// whose unknown bounds come with boxes that hold their points; heap is
/// scratch. point, when given, receives the hit's place in the copy's
/// points (none when nothing is hit), coloured or not; leaf, when given, the
/// node that holds it.
FlatHit cast_nearest(const FlatTree& tree, const FlatRay& ray, std::vector<Pending>& heap,
                     std::uint32_t* point = nullptr, std::uint32_t* leaf = nullptr);

/// cast_nearest of each of count parallel rays at once, into hits (and
/// points and leaves where given), for a batch that allows it: one direction,
/// to the bit, cones of radius 0, footprints above 0 and finite origins, as
/// a map's neighbouring pixels have. The leaves any of them may reach are
/// found once, by a ray whose footprint holds all of theirs; each ray then
/// takes those leaves in order of a bound of its t, with its own test. The
/// results are cast_nearest's, to the bit: that is the nearest point by
/// (t, node, place), whatever order the leaves come in. False, with nothing
/// written, where the rays do not allow it.
bool cast_nearest_parallel(const FlatTree& tree, const FlatRay* rays, int count, std::vector<Pending>& list,
                           FlatHit* hits, std::uint32_t* points = nullptr, std::uint32_t* leaves = nullptr);

/// The same over Node records, for trees the compact copy cannot hold, by
/// their boxes (exact where every box holds its points, as in every built
/// tree; Node::test checks a loaded one); ties go to the lower node address.
/// at, when given, receives where the hit's point lies.
RayHit cast_nearest(const Node& root, const FlatRay& ray, std::vector<Pending>& heap, PointAt* at = nullptr);

}  // namespace tessark::raycast
