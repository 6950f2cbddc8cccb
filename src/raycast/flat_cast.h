// The ray cast over the render's compact copy of a tree (flat_tree.h): the
// records it reads and the kernels that walk them.
//
// The kernels are built three times, once for any x86-64 and once each for
// AVX2 and AVX-512 in files of their own, and picked when the program runs. They share no inline
// function or template with the rest of the library: the linker keeps one
// copy of such code for the whole program, which could be the AVX2 one.
#pragma once

#include "walk_counts.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>  // for the kernels' shared code, which takes points two at a time
#endif

namespace tessark {
class Node;
}

namespace tessark::raycast {

constexpr std::uint32_t none = 0xffffffffu;

/// FlatNode::shape: a leaf holds its point count there. An inner node sets
/// `inner`; when its children are the octants of its box (see FlatBox), it
/// holds those octants (bit k for octant k) at octant_shift and, at
/// deep_shift, those of them whose own children are octants; otherwise it
/// holds its child count.
constexpr std::uint32_t inner = 1u << 31;
constexpr std::uint32_t max_points = inner - 1;
constexpr std::uint32_t max_children = 0xffffu;
constexpr int octant_shift = 16;
constexpr int deep_shift = 8;

/// One node. Nodes are numbered in the order of their addresses in the tree,
/// so the ray cast's tie rule (equal keys: the lower node address first) is
/// the lower number first, and siblings are numbered consecutively. A node
/// holds points or children, not both: a tree with such a node is walked
/// node by node instead.
struct FlatNode {
    /// The first child (inner nodes) or the first point (leaves).
    std::uint32_t first;
    std::uint32_t shape;
    /// Leaves: the first `coloured` points have a colour (the colour list may
    /// be shorter than the point list in a loaded tree). Nodes whose children
    /// are octants: each octant's position among the children, four bits per
    /// octant (`first + (coloured >> 4 * octant & 15)` is its node).
    std::uint32_t coloured;
    /// The node's box, for nodes whose children are octants and for the
    /// children of other nodes; none otherwise.
    std::uint32_t box;
    /// The Node copied, for the colour of a hit: colours are read once per
    /// ray, so they stay in the tree's own lists.
    const Node* source;
};

/// A node's box. For a node whose children are its octants, the plane
/// between the halves of axis a is mid(a) = lo[a] + (hi[a] - lo[a]) / 2: the
/// lower half spans [lo[a], mid(a)], the upper half [mid(a), hi[a]], bit for
/// bit the children's boxes. (A build halves a box at lo + h and hi - h with
/// h = (hi - lo) / 2; the copy treats a node's children as octants only
/// where the two agree.) Kernels work mid out in that arithmetic.
struct FlatBox {
    double lo[3];
    double hi[3];
};

// Internal linkage: each file gets its own copy, so the AVX2 build's copy
// can never stand in for the portable one.
namespace {
/// The middle plane of a box's axis, as FlatBox defines it.
inline double box_mid(const FlatBox& box, int a) { return box.lo[a] + (box.hi[a] - box.lo[a]) * 0.5; }
}  // namespace

/// The tight bounds of the points below a node, in float32 rounded outward
/// (every point p has lo <= p <= hi, axis by axis), so that the walk can drop
/// a subtree none of whose points can lie inside a ray's cone. NaN in all six
/// when a point below has a coordinate that is NaN, infinite or beyond
/// float32's range, or when no point is below: the subtree is always kept.
struct FlatBounds {
    float lo[3];
    float hi[3];
};

/// What a kernel reads: plain arrays. `boxes` holds one spare record at the
/// end, so a kernel may read four lanes from either field; `bounds` holds one
/// per node and a spare record, for the same reason. Without bounds (null),
/// nothing is dropped.
struct FlatView {
    const FlatNode* nodes;
    const FlatBox* boxes;
    const double* x;
    const double* y;
    const double* z;
    const FlatBounds* bounds;
    /// The largest magnitude of any coordinate of finite bounds: the scale of
    /// the rounding the pruning test must allow for.
    double extent;
};

/// A ray. The fourth lanes (0 and 1) let a kernel load each as a vector.
/// A point is inside its reach when radius * t + width >= its distance from
/// the ray's line; width is 0 for the cones of a render, and a constant
/// footprint (orthographic rays) otherwise, where only points at t >= 0 count.
struct FlatRay {
    double origin[4];
    double direction[4];
    double radius;
    double width;
};

/// The ray cast's result: the distance (-1 when nothing is hit) and where the
/// hit's colour lies: point `colour_index` of node `colour_node`, or none for
/// black.
struct FlatHit {
    double distance;
    std::uint32_t colour_node;
    std::uint32_t colour_index;
};

/// How one ray crosses an octant node: the quotients (plane - origin) /
/// direction of its planes, per axis in lanes x, y, z (its lower faces,
/// middle planes and upper faces), the keys of its eight octants worked out
/// from them, and the occupied octants whose key is above 0. A child's faces
/// are planes of its parent, so the parent makes its child's record when it
/// queues it.
struct alignas(32) Crossing {
    double lo[4];
    double mid[4];
    double hi[4];
    double keys[8];
    std::uint32_t entered;
};

/// The working storage of one ray, owned by the caller and reused from ray
/// to ray; `grow` (outside the kernels) enlarges it.
struct RayScratch {
    unsigned __int128* queue;
    std::size_t queue_capacity;
    Crossing* crossings;
    std::size_t crossings_capacity;
    void (*grow)(RayScratch&, bool crossings);
    void* owner;
};

/// Casts count rays into hits, one after another, with one scratch.
using FlatCast = void (*)(const FlatView& tree, const FlatRay* rays, FlatHit* hits, int count,
                          RayScratch& scratch);

/// A box waiting for a ray: the lowest distance at which the ray may find a
/// point in it, and the node (its number in the compact copy, or its
/// address).
struct Pending {
    double key;
    std::uintptr_t node;
};

/// A node with its box as the walk tests it: a node whose parent's children
/// are octants has its octant of the parent's box, any other its own.
struct BoxedNode {
    double lo[3];
    double hi[3];
    std::uint32_t node;
};

/// Appends the children of node `index`, in children order, with their boxes.
void push_children(const FlatNode* nodes, const FlatBox* boxes, std::uint32_t index, std::vector<BoxedNode>& out);

/// Working storage of cast_parallel, reused from tile to tile.
struct ParallelScratch {
    struct Leaf {
        BoxedNode boxed;
        double bound;  ///< below every ray's key
    };
    std::vector<Leaf> leaves;
    std::vector<BoxedNode> stack;
    std::vector<Pending> entered;
};

/// The walk's hits of up to 64 parallel rays with footprints along an axis
/// (a map's neighbouring pixels): one direction to the bit, with a zero
/// component, widths above 0, finite origins, and a tree whose boxes nest
/// (FlatTree::nested). The leaves the rays may enter are found once for all
/// of them; each ray then tests those, in the walk's order. Ray i's hit, the
/// same as the walk's to the bit, is in hits[i] where bit i of the result is
/// set; the others must take the walk (0 where the rays do not allow this).
std::uint64_t cast_parallel(const FlatView& tree, bool nested, const FlatRay* rays, int count, FlatHit* hits,
                            ParallelScratch& scratch);

/// Runs on any x86-64 (and elsewhere).
void cast_portable(const FlatView& tree, const FlatRay* rays, FlatHit* hits, int count, RayScratch& scratch);
#if defined(__x86_64__)
/// Need AVX2 and AVX-512F; give the same results as cast_portable, to the bit.
void cast_avx2(const FlatView& tree, const FlatRay* rays, FlatHit* hits, int count, RayScratch& scratch);
void cast_avx512(const FlatView& tree, const FlatRay* rays, FlatHit* hits, int count, RayScratch& scratch);
#endif

/// The fastest kernel this processor runs.
FlatCast fastest_cast();

}  // namespace tessark::raycast
