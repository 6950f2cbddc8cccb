// The octree of a coloured point cloud: one value type, Node, that owns its
// whole subtree, plus the plain records RayHit and Image returned by its walks.
// The ray cast's scratch queue is in ray_queue.h, the render's kept copy in
// render_cache.h.
//
// Names: a point's colour is `rgb` only where the name is shared with the
// file format and Python (the member points_rgb, the constructor's points_rgb
// argument, RayHit::rgb); everywhere else in the C++ it is a colour
// (`colour`, `colours`, `coloured`).
#pragma once

#include "tessark/ray_batch.h"
#include "tessark/render_cache.h"

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <list>
#include <tuple>
#include <utility>
#include <vector>

namespace tessark {

/// Result of a ray cast.
struct RayHit {
    /// Distance along the ray of the point seen, (p - origin) . direction; -1 when nothing is hit.
    double distance = -1.0;
    /// Colour of that point as stored; (0, 0, 0) when nothing is hit or the node holds no colours.
    Eigen::Vector3f rgb = Eigen::Vector3f::Zero();
};

/// Result of a render: H x W pixels of (r, g, b, z-depth), row by row, channel fastest.
struct Image {
    /// height * width * channels values; pixel (y, x) channel c at (y * width + x) * channels + c.
    std::vector<float> data;
    std::int32_t height = 0;
    std::int32_t width = 0;
    /// Always 4: red, green, blue, depth (-1 where nothing is seen).
    std::uint32_t channels = 4;
};

/// A node of the octree; a tree is a root Node holding its children by value.
///
/// Invariants of a tree built from arrays: only leaves hold points, each leaf
/// 1 to max_points_per_node of them (unless they cannot be separated, see
/// split); points_rgb is empty or parallel to points; children are ordered by
/// octant index (bit 0 upper x, bit 1 upper y, bit 2 upper z) with empty
/// octants left out; the root's box bounds its points and every other box is
/// the geometric octant of its parent's. A tree is never changed after it is
/// constructed, so every const member may run from any number of threads.
class Node {
public:
    /// Lower corner of the node's axis-aligned box.
    Eigen::Vector3d min_vertex;
    /// Upper corner of the node's axis-aligned box.
    Eigen::Vector3d max_vertex;
    /// Positions held by this node, in input order.
    std::list<Eigen::Vector3d> points;
    /// Colours of those positions, same order; empty when the cloud has none.
    std::list<Eigen::Vector3f> points_rgb;
    /// Child nodes, by increasing octant index, owned by value.
    std::vector<Node> children;
    /// Not part of the record: the render's compact copy of the tree, made by
    /// the first render of this node. Saving, loading, counting and checking
    /// never see it; a copied Node makes its own.
    RenderCache render_cache;
    /// Not part of the record either, and set on the root only: the row of
    /// the input arrays each point was built from, by the point's place in
    /// the order save() writes the points (depth-first pre-order, each node's
    /// points in list order). Empty when that order is the rows' own (0, 1,
    /// 2, ...), and for a tree loaded without its record or built with 2^32
    /// or more points: its points are then numbered in that order. A copied
    /// Node keeps it; split() leaves it as it is.
    std::vector<std::uint32_t> point_rows;

    /// A node never splits below this many levels under the root, so points
    /// that cannot be separated (duplicates, NaN) end the build.
    static constexpr unsigned max_depth = 64;
    /// A loaded file whose nodes nest deeper than this is rejected before the
    /// recursion can exhaust the stack.
    static constexpr unsigned max_load_depth = 256;

    /// An empty node with a zero box; the loader fills children made this way.
    Node();

    /// Builds a tree from N x 3 positions and M x 3 colours (M = 0 or N), splitting
    /// every node holding more than max_points_per_node points into octants.
    /// Throws std::range_error "Expected points_rgb to be empty or match points size"
    /// when M is neither 0 nor N; std::bad_alloc when memory runs out.
    Node(unsigned max_points_per_node, const Eigen::MatrixX3d& points,
         const Eigen::MatrixX3f& points_rgb);

    /// Loads a tree written by save(). Throws cereal::Exception on a short read
    /// ("Failed to read N bytes from input stream! Read M"), on a vector entry
    /// that does not hold exactly three coefficients, and on nesting deeper than
    /// max_load_depth; nothing else in the file is validated (use test()).
    /// Reads point_rows from the record save() leaves beside the file
    /// (persistence/point_rows.h) when there is one; throws
    /// std::runtime_error naming both files when that record belongs to
    /// another file.
    explicit Node(std::filesystem::path path);

    Node(const Node&) = default;
    Node(Node&&) noexcept = default;
    Node& operator=(const Node&) = default;
    Node& operator=(Node&&) noexcept = default;
    ~Node() = default;

    /// The id of the point at place index of the order save() writes: its
    /// input row by point_rows, or index itself where that is empty.
    std::int64_t point_row(std::uint64_t index) const;

    /// Sets the box to the bounding box of points (only strictly smaller or
    /// greater coordinates replace the running bounds, so a NaN only enters
    /// from the first point); a single point gives a zero-size box, no points
    /// give the zero box.
    void update_vertices();

    /// Moves this node's points, by relinking their list entries, into its
    /// non-empty octant children and splits those in parallel, recursively.
    /// A node stays a leaf when it holds at most limit points, when all its
    /// positions are bit-identical, or when it lies max_depth levels down.
    /// Called on a node without children. Throws std::range_error when points
    /// are left behind after the distribution; std::bad_alloc.
    void split(unsigned limit, unsigned depth = 0);

    /// (#nodes, #levels below the root, #points held by all nodes), counted
    /// breadth-first in 64 bits.
    std::tuple<std::int64_t, std::int64_t, std::int64_t> len() const;

    /// Checks breadth-first that every node has either children or points and
    /// that every point lies in its node's box (faces included, NaN passes).
    /// Throws std::logic_error "Node must either have children or have points!"
    /// or "Found point outside node bounds!" at the first violation.
    void test() const;

    /// Distance along the ray where it enters this box; -1 when it misses or the
    /// box lies behind the origin, 1e-5 when the origin is inside. Plain IEEE
    /// arithmetic: zero direction components and NaN flow through unchecked,
    /// but for two cases that do not limit the ray along an axis: running
    /// within a face plane, and a NaN side of the box where the ray is finite
    /// along that axis (boxes a build makes below an infinite or NaN corner).
    double ray_intersection(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction) const;

    /// Best-first search below this node for the first node holding a point
    /// within the cone radius * t around the ray; returns that node's nearest
    /// such point, or distance -1. This node's own points are examined without
    /// a box test. Throws std::bad_alloc if the queue cannot grow.
    RayHit ray_cast(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                    const double& radius) const;

    /// Working storage of ray_cast, reusable across calls on one thread
    /// (defined in tessark/ray_queue.h).
    struct RayQueue;
    /// ray_cast using caller-owned storage, so a render allocates once per thread.
    RayHit ray_cast(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                    const double& radius, RayQueue& queue) const;

    /// Renders the cloud as the pinhole camera (K, cam2world) sees it into an
    /// image of image_hw = (H, W) pixels; the cone is pixel_dilation half-pixel
    /// diagonals wide. Each pixel is what ray_cast returns for its ray; the
    /// first render of a tree makes its render_cache, and the tree must not
    /// change afterwards. Throws std::invalid_argument for a negative H or W,
    /// std::bad_alloc when the image or the cache does not fit in memory.
    Image render(const Eigen::Matrix3d& K, const Eigen::Matrix4d& cam2world,
                 std::pair<int, int> image_hw, unsigned pixel_dilation) const;

    /// Casts a batch of rays (see RayBatch) on all threads, neighbouring rays
    /// together, over the render's compact copy. Each ray is cast along its
    /// direction scaled to unit length (a direction within 2^-44 of it in
    /// squared length as it is), its distances then divided by that length.
    /// By default its hit is what ray_cast gives for it (with the footprint
    /// where a width is not 0); with nearest, it is the point with the smallest t among all points
    /// within the ray's reach, whichever box holds it, ties going to the
    /// lower node, then the earlier point (exact where every box holds its
    /// points, as in every built tree). Writes rows * cols results row by
    /// row: three colour values each into colours (0 where nothing is hit or
    /// the point has no colour) and the hit's t into distances (-1 where
    /// nothing is hit). With ids, also the id (point_row) of the point whose
    /// distance is given into ids (-1 where nothing is hit); the colour is
    /// that point's, or black where it has none, but for a leaf holding
    /// fewer colours than points (only a loaded tree's), where the colour is
    /// the one the walk kept from an earlier point. The walk and its results
    /// are the same with ids or without. Makes the render_cache like render.
    /// Throws std::invalid_argument, before casting any ray, for a negative
    /// radius or width and for a zero direction; std::bad_alloc.
    void cast_rays(const RayBatch& rays, bool nearest, float* colours, double* distances,
                   std::int64_t* ids = nullptr) const;

    /// The ids (point_row) of the points render() shows, one per pixel, row
    /// by row into ids (H * W values, -1 where nothing is seen): the same
    /// walk as render's, so the same points, whatever their colours. Throws
    /// like render.
    void render_ids(const Eigen::Matrix3d& K, const Eigen::Matrix4d& cam2world, std::pair<int, int> image_hw,
                    unsigned pixel_dilation, std::int64_t* ids) const;

    /// Writes the tree in depth-first pre-order to path. A regular file is
    /// replaced only once the new one is completely written; other targets
    /// (devices, pipes) are written directly. Throws cereal::Exception on a
    /// short write ("Failed to write N bytes to output stream! Wrote M") or
    /// when the written file could not be flushed, closed or put in place.
    /// A regular file gets point_rows written beside it once it is in place
    /// (path + ".ids"), or a record an earlier save left there removed when
    /// the tree has none; failing that, throws cereal::Exception naming it.
    void save(std::filesystem::path path) const;

    /// Writes the tree to an open binary stream; throws cereal::Exception on a short write.
    void save(std::ostream& out) const;
    /// Reads a tree from a binary stream into this node; throws like the path
    /// constructor and leaves this node unchanged then. Reads ahead in blocks,
    /// so the stream may be left past the end of the tree.
    void load(std::istream& in);

    /// Number of bytes save() writes for this tree.
    std::uint64_t saved_size() const;
    /// Writes the bytes save() writes into data, which holds exactly size
    /// bytes; throws std::invalid_argument unless size == saved_size().
    void save(char* data, std::size_t size) const;
    /// Reads a tree from the bytes of an octree file in memory into this node,
    /// reading nothing past data + size: accepts and rejects exactly what the
    /// path constructor does, with the same errors, and leaves this node
    /// unchanged when it throws.
    void load(const char* data, std::size_t size);
};

}  // namespace tessark
