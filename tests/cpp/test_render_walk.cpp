// The render walks a compact copy of the tree with vector kernels, or casts
// rays against the leaves whose shadows they fall in; every
// image must be the one the plain best-first walk (Node::ray_cast) gives,
// pixel for pixel and bit for bit. Trees cover built octrees, loaded shapes
// whose boxes are not octants, nodes with both points and children, and short
// colour lists; cameras cover outside and inside views, a camera on the
// root's split planes, and rays with zero components. The kernels are also
// compared ray by ray, with and without the pruning by the points' bounds, on
// clouds where it drops much and on rays at the edges of what it allows for.
#include "raycast/flat_cast.h"
#include "raycast/flat_tree.h"
#include "raycast/ray_cast.h"
#include "raycast/ray_intersection.h"
#include "raycast/render_scratch.h"
#include "raycast/shadow_bins.h"
#include "raycast/tile_cast.h"
#include "tessark/node.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tessark {
namespace {

using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Vector3d;

Eigen::MatrixX3f random_colours(Eigen::Index n, std::mt19937_64& rng) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Eigen::MatrixX3f colours(n, 3);
    for (Eigen::Index i = 0; i < n; ++i) colours.row(i) << unit(rng), unit(rng), unit(rng);
    return colours;
}

// Points in the cube [-1, 1]^3.
Node cube(int n, unsigned limit) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    Eigen::MatrixX3d points(n, 3);
    for (int i = 0; i < n; ++i) points.row(i) << coord(rng), coord(rng), coord(rng);
    return Node(limit, points, random_colours(n, rng));
}

// Points throughout [-1, 1]^3, its corners included: the split planes of
// the first levels (0, then +-0.5, then +-0.25 and +-0.75) are boxes' faces
// everywhere.
Node cornered_cube(int n, unsigned limit) {
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    Eigen::MatrixX3d points(n, 3);
    for (int i = 0; i < n; ++i) {
        if (i < 8) {
            points.row(i) << (i & 1 ? 1.0 : -1.0), (i & 2 ? 1.0 : -1.0), (i & 4 ? 1.0 : -1.0);
        } else {
            points.row(i) << coord(rng), coord(rng), coord(rng);
        }
    }
    return Node(limit, points, random_colours(n, rng));
}

// The walls of the box [-1, 1]^3, its corners included so that its centre,
// (0, 0, 0), lies on the root's split planes, plus a ball inside.
Node room(int n, unsigned limit) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    std::normal_distribution<double> normal;
    Eigen::MatrixX3d points(n, 3);
    for (int i = 0; i < n; ++i) {
        if (i < 8) {
            points.row(i) << (i & 1 ? 1.0 : -1.0), (i & 2 ? 1.0 : -1.0), (i & 4 ? 1.0 : -1.0);
        } else if (i % 5 == 0) {
            Vector3d p(normal(rng), normal(rng), normal(rng));
            points.row(i) = (Vector3d(0.4, -0.3, 0.5) + 0.2 * p.normalized()).transpose();
        } else {
            Vector3d p(coord(rng), coord(rng), coord(rng));
            p[i % 3] = i % 2 ? 1.0 : -1.0;
            points.row(i) = p.transpose();
        }
    }
    return Node(limit, points, random_colours(n, rng));
}

// Duplicates and tight clusters: long chains of single children, and leaves
// that hold more points than the limit.
Node clusters(unsigned limit) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    const int n = 1500;
    Eigen::MatrixX3d points(n, 3);
    for (int i = 0; i < n; ++i) {
        if (i % 3 == 0) {
            points.row(i) << 0.25, -0.5, 0.125;
        } else if (i % 3 == 1) {
            points.row(i) << 0.3 + 1e-9 * coord(rng), 0.3 + 1e-9 * coord(rng), -0.2 + 1e-9 * coord(rng);
        } else {
            points.row(i) << coord(rng), coord(rng), coord(rng);
        }
    }
    return Node(limit, points, random_colours(n, rng));
}

void for_each_node(Node& node, const std::function<void(Node&)>& visit);

// Where the walk drops subtrees: two thin walls and a floor strip, far
// narrower than the boxes that hold them.
Node thin_walls(unsigned limit) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    const int n = 3000;
    Eigen::MatrixX3d points(n, 3);
    for (int i = 0; i < n; ++i) {
        const double a = coord(rng);
        const double b = coord(rng);
        const double thin = 1e-3 * coord(rng);
        if (i % 3 == 0) {
            points.row(i) << -0.6 + thin, a, b;
        } else if (i % 3 == 1) {
            points.row(i) << a, 0.8 + thin, b;
        } else {
            points.row(i) << a, 0.3 * b, -0.9 + thin;
        }
    }
    return Node(limit, points, random_colours(n, rng));
}

// Small balls far apart on a grid, so that most boxes a ray enters are empty
// where it passes.
Node far_clusters(unsigned limit) {
    std::mt19937_64 rng(13);
    std::normal_distribution<double> normal;
    const int n = 2700;
    Eigen::MatrixX3d points(n, 3);
    for (int i = 0; i < n; ++i) {
        const int c = i % 27;
        const Vector3d centre(0.9 * (c % 3 - 1), 0.9 * (c / 3 % 3 - 1), 0.9 * (c / 9 - 1));
        const Vector3d p(normal(rng), normal(rng), normal(rng));
        points.row(i) = (centre + 0.2 * p.normalized()).transpose();
    }
    return Node(limit, points, random_colours(n, rng));
}

// The room moved off the origin, with points next to it, in front of a
// camera there, at distances down to where their squares underflow: rays
// must still find them where every quantity the cast compares is tiny.
Node at_the_camera(unsigned limit) {
    Node walls = room(2000, limit);
    Eigen::MatrixX3d points(2000 + 6, 3);
    Eigen::MatrixX3f colours(2000 + 6, 3);
    int i = 0;
    for_each_node(walls, [&](Node& node) {
        auto rgb = node.points_rgb.begin();
        for (const Vector3d& p : node.points) {
            points.row(i) = (p + Vector3d(0.4, 0.3, -0.2)).transpose();
            colours.row(i++) = (*rgb++).transpose();
        }
    });
    const Vector3d ahead = Vector3d(0.9, 0.5, -0.3).normalized();
    int k = 0;
    for (const double scale : {1e-170, 3e-162, 1e-161, 3e-161, 1e-156, 1e-140}) {
        const Vector3d aside(0.4 * (k % 3 - 1), 0.5 * (k % 2), -0.2 * (k / 3));
        points.row(i) = (scale * (ahead + aside)).transpose();
        colours.row(i++) << 0.1f * static_cast<float>(k), 0.5f, 0.9f;
        ++k;
    }
    return Node(limit, points, colours);
}

// Points whose bounds cannot be rounded to float32, or are not finite: their
// subtrees are always walked. Colours stay in list order past them.
Node non_finite(unsigned limit) {
    Node tree = room(3000, limit);
    const double big = 1e39;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    int count = 0;
    for_each_node(tree, [&](Node& node) {
        if (!node.children.empty() || node.points.empty()) return;
        ++count;
        if (count % 5 == 1) node.points.front().y() = nan;
        if (count % 5 == 2) node.points.back().x() = inf;
        if (count % 5 == 3) node.points.front().z() = count % 2 ? big : -big;
    });
    return tree;
}

// The cube's points and one whose x is not finite, as a cloud read with its
// non-finite rows kept gives: infinite (the root's box then has an infinite
// corner) or NaN and first (the root's box is NaN along x). Every box below
// the root is NaN along x, and the render must still see the other points.
Node beside_non_finite(double x, bool first) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    const int n = 3000;
    Eigen::MatrixX3d points(n + 1, 3);
    for (int i = 0; i < n; ++i) points.row(first ? i + 1 : i) << coord(rng), coord(rng), coord(rng);
    points.row(first ? 0 : n) << x, 0.5, 0.5;
    return Node(8, points, random_colours(n + 1, rng));
}

void for_each_node(Node& node, const std::function<void(Node&)>& visit) {
    visit(node);
    for (Node& child : node.children) for_each_node(child, visit);
}

// What a loaded file may hold: leaf boxes shrunk to their points (their
// parents' children are then not octants), some children reordered, a -0
// corner, and colour lists cut short.
Node reshaped(unsigned limit) {
    Node tree = room(3000, limit);
    int count = 0;
    for_each_node(tree, [&count](Node& node) {
        ++count;
        if (node.children.empty() && count % 3 == 0 && !node.points.empty()) {
            node.update_vertices();
        } else if (node.children.size() > 2 && count % 7 == 0) {
            std::swap(node.children.front(), node.children.back());
        } else if (node.children.empty() && count % 11 == 0 && node.points_rgb.size() > 1) {
            node.points_rgb.pop_back();
        }
        if (count % 13 == 0 && node.min_vertex.x() == 0.0) node.min_vertex.x() = -0.0;
    });
    return tree;
}

// A node with both points and children: the copy refuses such a tree and the
// render walks it node by node.
Node mixed() {
    Node tree = room(1500, 8);
    tree.children[0].points.emplace_back(tree.children[0].min_vertex);
    return tree;
}

struct Camera {
    std::string name;
    Matrix3d K;
    Matrix4d cam2world;
};

Matrix3d intrinsics(double f, double cx, double cy) {
    Matrix3d K;
    K << f, 0, cx, 0, f, cy, 0, 0, 1;
    return K;
}

Matrix4d pose(const Vector3d& eye, const Vector3d& target, const Vector3d& up) {
    const Vector3d forward = (target - eye).normalized();
    const Vector3d right = forward.cross(up).normalized();
    Matrix4d m = Matrix4d::Identity();
    m.block<3, 1>(0, 0) = right;
    m.block<3, 1>(0, 1) = forward.cross(right);
    m.block<3, 1>(0, 2) = forward;
    m.block<3, 1>(0, 3) = eye;
    return m;
}

Matrix4d at(const Vector3d& eye) {
    Matrix4d m = Matrix4d::Identity();
    m.block<3, 1>(0, 3) = eye;
    return m;
}

std::vector<Camera> cameras() {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    return {
        {"Outside", intrinsics(30, 20.3, 15.1), pose({2.5, -3.0, 1.7}, {0.1, 0.05, -0.1}, {0, 0, 1})},
        {"Inside", intrinsics(14, 20.0, 15.0), pose({0.31, -0.22, 0.13}, {0.9, 0.5, -0.3}, {0, 0, 1})},
        // The root's centre: on every split plane of the root, and of the
        // octants around it.
        {"OnSplitPlanes", intrinsics(14, 20.0, 15.0), pose({0, 0, 0}, {0.9, 0.5, -0.3}, {0, 0, 1})},
        {"OnOneSplitPlane", intrinsics(14, 20.0, 15.0), pose({0.31, 0.0, 0.13}, {-0.9, 0.1, 0.2}, {0, 0, 1})},
        // On the planes of the second, third and fourth levels of a root
        // [-1, 1]^3 (x = 0.5, y = -0.25, z = 0.125), looking along one and
        // across the others; and a hair off planes, on either side, where
        // boxes beside the centre are entered nearer than those holding it.
        {"OnDeeperSplitPlanes", intrinsics(14, 20.0, 15.0), pose({0.5, -0.25, 0.125}, {0.5, 0.6, 0.4}, {0, 0, 1})},
        {"AHairAboveAPlane", intrinsics(14, 20.0, 15.0), pose({0.31, 1e-12, 0.13}, {-0.9, -0.1, 0.2}, {0, 0, 1})},
        {"AHairBelowDeeperPlanes", intrinsics(14, 20.0, 15.0),
         pose({0.5 - 1e-13, -0.25 - 1e-14, 0.125}, {0.9, 0.4, -0.2}, {0, 0, 1})},
        {"NextDoubleOffAPlane", intrinsics(14, 20.0, 15.0),
         pose({0.31, std::nextafter(0.25, 1.0), 0.13}, {0.2, -0.9, 0.1}, {0, 0, 1})},
        {"ADenormalOffAPlane", intrinsics(14, 20.0, 15.0),
         pose({0.31, 4.9e-324, 0.13}, {-0.9, 0.1, 0.2}, {0, 0, 1})},
        // Principal point on a pixel centre and an axis-aligned pose: the
        // middle row and column run exactly within planes.
        {"RaysWithinPlanes", intrinsics(16, 20.5, 15.5), at({0.0, 0.0, -3.0})},
        {"RaysWithinPlanesInside", intrinsics(8, 20.5, 15.5), at({0.0, 0.0, 0.0})},
        {"NaNCentre", intrinsics(16, 20.3, 15.1), at({nan, 0.0, -3.0})},
    };
}

// The render's pixel loop with the plain walk.
// How the render makes its rays from this camera.
raycast::PixelRays pixel_rays(const Camera& camera, unsigned dilation) {
    const Matrix3d Kinv = camera.K.inverse();
    raycast::PixelRays making{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            making.kinv[3 * r + c] = Kinv(r, c);
            making.turn[3 * r + c] = camera.cam2world(r, c);
        }
        making.centre[r] = camera.cam2world(r, 3);
    }
    making.radius = dilation * (Kinv * Vector3d(0.5, 0.5, 0.0)).norm();
    return making;
}

Image plain_render(const Node& tree, const Camera& camera, int height, int width, unsigned dilation) {
    Image image;
    image.height = height;
    image.width = width;
    image.data.assign(static_cast<std::size_t>(height * width * 4), 0.0f);
    const raycast::PixelRays making = pixel_rays(camera, dilation);
    const Vector3d centre = camera.cam2world.block<3, 1>(0, 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Vector3d d;
            double dz;
            raycast::pixel_ray(making, x + 0.5, y + 0.5, d.data(), dz);
            const RayHit hit = tree.ray_cast(centre, d, making.radius);
            float* pixel = &image.data[static_cast<std::size_t>((y * width + x) * 4)];
            pixel[0] = hit.rgb[0];
            pixel[1] = hit.rgb[1];
            pixel[2] = hit.rgb[2];
            pixel[3] = static_cast<float>(hit.distance > 0 ? hit.distance * dz : hit.distance);
        }
    }
    return image;
}

int differing_pixels(const Image& a, const Image& b) {
    int differ = 0;
    for (std::size_t i = 0; i < a.data.size(); i += 4) differ += std::memcmp(&a.data[i], &b.data[i], 16) != 0;
    return differ;
}

int seen_pixels(const Image& image) {
    int seen = 0;
    for (std::size_t i = 3; i < image.data.size(); i += 4) seen += image.data[i] > 0;
    return seen;
}

// The kernels, the portable one and the vector ones where the processor has
// them, whatever kernel the render picks here.
std::vector<std::pair<std::string, raycast::FlatCast>> kernels() {
    std::vector<std::pair<std::string, raycast::FlatCast>> found{{"portable", raycast::cast_portable}};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) found.emplace_back("avx2", raycast::cast_avx2);
    if (__builtin_cpu_supports("avx512f")) found.emplace_back("avx512", raycast::cast_avx512);
#endif
    return found;
}

// A kernel's scratch that starts empty, so that the queue and the records
// grow mid-ray.
struct Scratch {
    std::vector<unsigned __int128> queue;
    std::vector<raycast::Crossing> crossings;
    static void grow(raycast::RayScratch& ray, bool crossings) {
        Scratch& self = *static_cast<Scratch*>(ray.owner);
        if (crossings) {
            self.crossings.resize(2 * self.crossings.size() + 8);
            ray.crossings = self.crossings.data();
            ray.crossings_capacity = self.crossings.size();
        } else {
            self.queue.resize(2 * self.queue.size() + 1);
            ray.queue = self.queue.data();
            ray.queue_capacity = self.queue.size();
        }
    }
};

// Whether a hit of the compact copy is the plain walk's, to the bit.
bool same_hit(const raycast::FlatTree& flat, const raycast::FlatHit& hit, const RayHit& expected) {
    Eigen::Vector3f colour = Eigen::Vector3f::Zero();
    if (hit.colour_node != raycast::none) {
        colour = *std::next(flat.nodes[hit.colour_node].source->points_rgb.begin(), hit.colour_index);
    }
    return std::memcmp(&hit.distance, &expected.distance, sizeof(double)) == 0 && colour == expected.rgb;
}

// How many of rays each kernel casts differently from the plain walk (hit
// distance bits or colour), by kernel name, with and without the pruning by
// the points' bounds.
std::vector<std::pair<std::string, int>> kernel_differences(const Node& tree, const std::vector<raycast::FlatRay>& rays) {
    const auto flat = raycast::FlatTree::make(tree);
    EXPECT_FALSE(flat->nodes.empty());
    if (flat->nodes.empty()) return {};
    std::vector<RayHit> expected;
    Node::RayQueue queue;
    for (const raycast::FlatRay& ray : rays) {
        expected.push_back(raycast::ray_cast_reach(tree, Vector3d(ray.origin[0], ray.origin[1], ray.origin[2]),
                                                   Vector3d(ray.direction[0], ray.direction[1], ray.direction[2]),
                                                   ray.radius, ray.width, queue));
    }
    std::vector<std::pair<std::string, int>> differences;
    for (const auto& [kernel_name, kernel] : kernels()) {
        for (bool prune : {false, true}) {
            const std::string name = kernel_name + (prune ? ", pruned" : "");
            // A tiny scratch, so that the queue and the records grow mid-ray.
            Scratch held;
            raycast::RayScratch scratch{nullptr, 0, nullptr, 0, &Scratch::grow, &held};
            std::vector<raycast::FlatHit> hits(rays.size());
            kernel(flat->view(prune), rays.data(), hits.data(), static_cast<int>(rays.size()), scratch);
            int differ = 0;
            for (std::size_t i = 0; i < rays.size(); ++i) differ += !same_hit(*flat, hits[i], expected[i]);
            differences.emplace_back(name, differ);
        }
    }
    return differences;
}

// One ray per pixel of a 40 x 30 image.
std::vector<raycast::FlatRay> camera_rays(const Camera& camera, double dilation) {
    const Matrix3d Kinv = camera.K.inverse();
    const double radius = dilation * (Kinv * Vector3d(0.5, 0.5, 0.0)).norm();
    const Matrix3d R = camera.cam2world.topLeftCorner<3, 3>();
    const Vector3d c = camera.cam2world.block<3, 1>(0, 3);
    std::vector<raycast::FlatRay> rays;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
            const Vector3d d = R * (Kinv * Vector3d(x + 0.5, y + 0.5, 1.0)).normalized();
            rays.push_back({{c.x(), c.y(), c.z(), 0.0}, {d.x(), d.y(), d.z(), 1.0}, radius, 0.0});
        }
    }
    return rays;
}

struct TreeCase {
    std::string name;
    std::function<Node()> make;
    bool copied;  // whether the render has a compact copy to walk
};

std::ostream& operator<<(std::ostream& os, const TreeCase& c) { return os << c.name; }

class RenderWalk : public ::testing::TestWithParam<TreeCase> {};

TEST_P(RenderWalk, EveryCameraGivesThePlainWalksImage) {
    const Node tree = GetParam().make();
    int seen = 0;
    for (const Camera& camera : cameras()) {
        const Image fast = tree.render(camera.K, camera.cam2world, {30, 40}, 3);
        const Image plain = plain_render(tree, camera, 30, 40, 3);
        EXPECT_EQ(differing_pixels(fast, plain), 0) << camera.name;
        seen += seen_pixels(plain);
        // The kernels' pruned walks too, where the render's own does not prune.
        if (GetParam().copied) {
            for (const auto& [name, differ] : kernel_differences(tree, camera_rays(camera, 3))) {
                EXPECT_EQ(differ, 0) << name << ", " << camera.name;
            }
        }
    }
    EXPECT_GT(seen, 3000);  // the scenes must show points, or little is compared
    // The trees the copy refuses are walked node by node: both paths are compared.
    EXPECT_EQ(!raycast::FlatTree::make(tree)->nodes.empty(), GetParam().copied);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, RenderWalk,
    ::testing::Values(TreeCase{"CubeLimit4", [] { return cube(3000, 4); }, true},
                      TreeCase{"RoomLimit8", [] { return room(4000, 8); }, true},
                      TreeCase{"CorneredCubeLimit4", [] { return cornered_cube(3000, 4); }, true},
                      TreeCase{"RoomLimit1", [] { return room(1200, 1); }, true},
                      TreeCase{"ClustersLimit2", [] { return clusters(2); }, true},
                      TreeCase{"LoadedShapes", [] { return reshaped(4); }, true},
                      TreeCase{"ThinWallsLimit8", [] { return thin_walls(8); }, true},
                      TreeCase{"FarClustersLimit16", [] { return far_clusters(16); }, true},
                      TreeCase{"OneLeaf", [] { return cube(2000, 5000); }, true},
                      TreeCase{"NonFinitePoints", [] { return non_finite(8); }, true},
                      TreeCase{"PointsAndChildren", [] { return mixed(); }, false}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

// A point with a non-finite x beside finite ones makes every box below the
// root NaN along x; the render (by the walk: such boxes have no shadows)
// gives the plain walk's image, and both see the finite points.
TEST(RenderWalk, ANonFinitePointHidesNoOther) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (const auto& [x, first] : {std::pair{inf, false}, std::pair{-inf, false},
                                   std::pair{std::numeric_limits<double>::quiet_NaN(), true}}) {
        const Node tree = beside_non_finite(x, first);
        int seen = 0;
        for (const Camera& camera : cameras()) {
            const Image fast = tree.render(camera.K, camera.cam2world, {30, 40}, 3);
            const Image plain = plain_render(tree, camera, 30, 40, 3);
            EXPECT_EQ(differing_pixels(fast, plain), 0) << camera.name << ", x " << x;
            seen += seen_pixels(plain);
        }
        EXPECT_GT(seen, 3000) << "x " << x;
    }
}

// Each kernel against the plain walk ray by ray.
TEST(RenderWalk, EachKernelAgreesWithThePlainWalk) {
    for (const Node& tree : {room(3000, 4), reshaped(2)}) {
        for (const Camera& camera : cameras()) {
            for (const auto& [name, differ] : kernel_differences(tree, camera_rays(camera, 2))) {
                EXPECT_EQ(differ, 0) << name << ", " << camera.name;
            }
        }
    }
}

// Rays at the edges of what the walk's pruning must allow for, each set
// changed from the inside camera's rays: every kernel still gives the plain
// walk's hits.
struct RayCase {
    std::string name;
    std::function<void(raycast::FlatRay&, int)> change;  // ray, its index
};

std::ostream& operator<<(std::ostream& os, const RayCase& c) { return os << c.name; }

class BoundaryRays : public ::testing::TestWithParam<RayCase> {};

TEST_P(BoundaryRays, EachKernelAgreesWithThePlainWalk) {
    const Camera inside = cameras()[1];
    std::vector<raycast::FlatRay> rays = camera_rays(inside, 2);
    for (std::size_t i = 0; i < rays.size(); ++i) GetParam().change(rays[i], static_cast<int>(i));
    for (const Node& tree : {room(3000, 4), thin_walls(8), non_finite(4), cube(800, 5000)}) {
        for (const auto& [name, differ] : kernel_differences(tree, rays)) EXPECT_EQ(differ, 0) << name;
    }
}

// A cloud where radius 0 rays hit: points exactly on axis-aligned lines
// through the origins used below, in front of and behind them.
Node on_lines() {
    std::vector<Vector3d> points;
    for (int i = -40; i <= 40; ++i) {
        const double s = i / 41.0;
        points.emplace_back(s, 0.25, 0.125);     // on the line through (*, 0.25, 0.125) along x
        points.emplace_back(-0.375, s, 0.5);     // along y
        points.emplace_back(0.3 + 0.5 * s, -0.7, 0.6 * s);  // scattered, never on those lines
    }
    Eigen::MatrixX3d rows(static_cast<Eigen::Index>(points.size()), 3);
    for (std::size_t i = 0; i < points.size(); ++i) rows.row(static_cast<Eigen::Index>(i)) = points[i].transpose();
    std::mt19937_64 rng(17);
    return Node(4, rows, random_colours(rows.rows(), rng));
}

// Radius 0: only points exactly on the line are hits, behind the origin too
// (in the box that holds the origin). Rays along x and y from several origins,
// both ways.
TEST(RenderWalk, RadiusZeroSeesPointsOnTheLineOnBothSides) {
    const Node tree = on_lines();
    std::vector<raycast::FlatRay> rays;
    for (int i = -6; i <= 6; ++i) {
        const double s = i / 7.0;
        for (double sign : {1.0, -1.0}) {
            rays.push_back({{s, 0.25, 0.125, 0.0}, {sign, 0.0, 0.0, 1.0}, 0.0, 0.0});
            rays.push_back({{-0.375, s, 0.5, 0.0}, {0.0, sign, 0.0, 1.0}, 0.0, 0.0});
        }
    }
    int hits = 0;
    int behind = 0;
    for (const raycast::FlatRay& ray : rays) {
        const double distance = tree.ray_cast(Vector3d(ray.origin[0], ray.origin[1], ray.origin[2]),
                                              Vector3d(ray.direction[0], ray.direction[1], ray.direction[2]), 0.0)
                                    .distance;
        hits += distance != -1.0;
        behind += distance != -1.0 && distance < 0;
    }
    EXPECT_GT(hits, 30);  // the lines are seen
    EXPECT_GT(behind, 0);  // and some hits lie behind their ray's origin
    for (const auto& [name, differ] : kernel_differences(tree, rays)) EXPECT_EQ(differ, 0) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Rays, BoundaryRays,
    ::testing::Values(
        RayCase{"RadiusZero", [](raycast::FlatRay& r, int) { r.radius = 0.0; }},
        RayCase{"LongDirections", [](raycast::FlatRay& r, int) { for (int a = 0; a < 3; ++a) r.direction[a] *= 3.0; }},
        RayCase{"ShortDirections", [](raycast::FlatRay& r, int) { for (int a = 0; a < 3; ++a) r.direction[a] *= 0.01; }},
        // Orthographic footprints, alone and beside a cone.
        RayCase{"Footprint", [](raycast::FlatRay& r, int) { r.radius = 0.0; r.width = 0.02; }},
        RayCase{"FootprintAndCone", [](raycast::FlatRay& r, int i) { r.width = i % 2 ? 0.005 : 0.3; }},
        RayCase{"NegativeRadius", [](raycast::FlatRay& r, int) { r.radius = -0.05; }},
        RayCase{"HugeRadius", [](raycast::FlatRay& r, int i) { r.radius = i % 2 ? 1e30 : 1e300; }},
        RayCase{"NonFiniteValues",
                [](raycast::FlatRay& r, int i) {
                    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
                    constexpr double inf = std::numeric_limits<double>::infinity();
                    const double bad = i % 2 ? nan : (i % 4 == 0 ? inf : -inf);
                    switch (i % 4) {
                        case 0: r.radius = bad; break;
                        case 3: r.width = bad; break;
                        case 1: r.direction[i % 5 % 3] = bad; break;
                        default: r.origin[i % 7 % 3] = bad; break;
                    }
                }},
        // A component nonzero but tiny, and one exactly zero (rays within planes).
        RayCase{"TinyComponents", [](raycast::FlatRay& r, int i) { r.direction[i % 3] = i % 2 ? 1e-200 : 0.0; }},
        RayCase{"FarOrigin", [](raycast::FlatRay& r, int) { r.origin[0] -= 1e6; r.radius = 1e-7; r.direction[0] = 1.0; }}),
    [](const ::testing::TestParamInfo<RayCase>& info) { return info.param.name; });

// A tile's colours are read by leaf, the leaves' lists one after another or
// side by side (large trees); either way each hit gets its point's colour.
// Hits come in runs on one leaf, at any position: the first few, deep ones
// read by group, and past 64 in leaves of duplicates; some have none.
TEST(RenderColours, EveryHitGetsItsPointsColour) {
    for (const bool duplicates : {false, true}) {
        const Node tree = duplicates ? clusters(64) : cube(3000, 64);
        const auto flat = raycast::FlatTree::make(tree);
        ASSERT_FALSE(flat->nodes.empty());
        std::vector<std::uint32_t> leaves;
        for (std::uint32_t n = 0; n < flat->nodes.size(); ++n) {
            if (!(flat->nodes[n].shape & raycast::inner) && flat->nodes[n].coloured > 0) leaves.push_back(n);
        }
        std::mt19937_64 rng(21);
        bool deep = false;
        bool past = false;
        for (int count : {64, 64, 64, 64, 37, 1, 100}) {
            for (int round = 0; round < 50; ++round) {
                std::vector<raycast::FlatHit> found(static_cast<std::size_t>(count));
                std::uint32_t leaf = leaves[rng() % leaves.size()];
                for (raycast::FlatHit& hit : found) {
                    if (rng() % 4 == 0) leaf = leaves[rng() % leaves.size()];
                    hit.distance = static_cast<double>(rng() % 100);
                    hit.colour_node = rng() % 10 == 0 ? raycast::none : leaf;
                    hit.colour_index = static_cast<std::uint32_t>(rng() % flat->nodes[leaf].coloured);
                    deep = deep || (hit.colour_node != raycast::none && hit.colour_index >= 8 && hit.colour_index < 64);
                    past = past || (hit.colour_node != raycast::none && hit.colour_index >= 64);
                }
                for (bool side_by_side : {false, true}) {
                    std::vector<RayHit> hits(found.size());
                    raycast::hits_of(*flat, found.data(), count, hits.data(), side_by_side);
                    for (std::size_t i = 0; i < found.size(); ++i) {
                        ASSERT_EQ(hits[i].distance, found[i].distance);
                        ASSERT_EQ(hits[i].rgb, raycast::colour_of(*flat, found[i]))
                            << "hit " << i << " of " << count << ", side by side " << side_by_side;
                    }
                }
            }
        }
        EXPECT_TRUE(deep);
        EXPECT_EQ(past, duplicates);
    }
}

// The bounds the walk prunes with hold every point below each node, are
// rounded outward from the points' own extremes by less than a float32 step,
// and are NaN exactly where a point below is not finite in float32.
TEST(RenderWalk, BoundsHoldThePointsBelowEachNode) {
    for (const Node& tree : {room(3000, 4), reshaped(2), non_finite(4), cube(800, 5000)}) {
        const auto flat = raycast::FlatTree::make(tree);
        ASSERT_FALSE(flat->nodes.empty());
        ASSERT_EQ(flat->bounds.size(), flat->nodes.size() + 1);
        int kept = 0;
        for (std::size_t n = 0; n < flat->nodes.size(); ++n) {
            std::vector<Vector3d> below;
            std::function<void(const Node&)> gather = [&](const Node& node) {
                below.insert(below.end(), node.points.begin(), node.points.end());
                for (const Node& child : node.children) gather(child);
            };
            gather(*flat->nodes[n].source);
            bool representable = !below.empty();
            Vector3d lo = Vector3d::Constant(std::numeric_limits<double>::infinity());
            Vector3d hi = -lo;
            for (const Vector3d& p : below) {
                for (int a = 0; a < 3; ++a) {
                    representable &= std::fabs(p[a]) <= std::numeric_limits<float>::max();
                    lo[a] = std::min(lo[a], p[a]);
                    hi[a] = std::max(hi[a], p[a]);
                }
            }
            const raycast::FlatBounds& b = flat->bounds[n];
            for (int a = 0; a < 3; ++a) {
                if (!representable) {
                    EXPECT_TRUE(std::isnan(b.lo[a]) && std::isnan(b.hi[a])) << "node " << n;
                    continue;
                }
                EXPECT_LE(b.lo[a], lo[a]) << "node " << n;
                EXPECT_GE(b.hi[a], hi[a]) << "node " << n;
                EXPECT_GE(std::nextafter(b.lo[a], std::numeric_limits<float>::infinity()), lo[a]) << "node " << n;
                EXPECT_LE(std::nextafter(b.hi[a], -std::numeric_limits<float>::infinity()), hi[a]) << "node " << n;
            }
            kept += !representable;
        }
        // The non-finite tree has such nodes (and so the root); the others none.
        EXPECT_EQ(kept > 0, std::isnan(flat->bounds[0].lo[0]));
    }
}

// Cameras for the renders by the leaves' shadows, on top of cameras(): a pose
// whose R is not a rotation, a wide view, a centre just outside a box of the
// tree (the shadows are not used there), and a camera far away.
std::vector<Camera> shadow_cameras() {
    std::vector<Camera> found = cameras();
    Camera scaled{"ScaledPose", intrinsics(30, 40.3, 31.1), pose({2.5, -3.0, 1.7}, {0.1, 0.05, -0.1}, {0, 0, 1})};
    scaled.cam2world.topLeftCorner<3, 3>() *= 1.7;
    scaled.cam2world(0, 1) += 0.2;
    found.push_back(scaled);
    found.push_back({"Wide", intrinsics(9, 40.0, 32.0), pose({0.35, -0.25, 0.15}, {0.9, 0.5, -0.3}, {0, 0, 1})});
    found.push_back({"JustOutsideTheRoot", intrinsics(30, 40.3, 31.1),
                     pose({1.0 + 1e-7, 0.2, 0.1}, {0.0, 0.0, 0.0}, {0, 0, 1})});
    found.push_back({"FarAway", intrinsics(400, 40.3, 31.1), pose({30.0, -20.0, 12.0}, {0.0, 0.0, 0.0}, {0, 0, 1})});
    return found;
}

// Whether a render of tree from camera at height x width goes by the shadows.
bool by_shadows(const Node& tree, const Camera& camera, int height, int width, unsigned dilation) {
    const auto flat = raycast::FlatTree::make(tree);
    const Matrix3d Kinv = camera.K.inverse();
    const double radius = dilation * (Kinv * Vector3d(0.5, 0.5, 0.0)).norm();
    const Matrix3d R = camera.cam2world.topLeftCorner<3, 3>();
    const Vector3d centre = camera.cam2world.block<3, 1>(0, 3);
    (void)height;
    (void)width;
    unsigned near_sides = 0;
    return !flat->nodes.empty() &&
           raycast::tiles_apply(*flat, centre.data(), radius, raycast::longest_turn(R.data()), &near_sides);
}

// Each row kernel (the render picks one), on the tiles of a render of tree
// from camera as the render makes them: how many rays it casts differently
// from the plain walk, by kernel; and how many rays went by the shadows.
std::vector<std::pair<std::string, int>> row_kernel_differences(const Node& tree, const Camera& camera, int height,
                                                                int width, unsigned dilation, int& cast) {
    std::vector<std::pair<std::string, raycast::RowCast>> row_kernels{{"portable", raycast::row_cast_portable}};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) row_kernels.emplace_back("avx2", raycast::row_cast_avx2);
    if (__builtin_cpu_supports("avx512f")) row_kernels.emplace_back("avx512", raycast::row_cast_avx512);
#endif
    const auto flat = raycast::FlatTree::make(tree);
    const raycast::PixelRays making = pixel_rays(camera, dilation);
    const double radius = making.radius;
    const Matrix3d R = camera.cam2world.topLeftCorner<3, 3>();
    const Vector3d centre = camera.cam2world.block<3, 1>(0, 3);
    const Matrix3d to_image = camera.K * R.inverse();
    raycast::Projection projection{};
    projection.speed = raycast::longest_turn(R.data());
    std::vector<std::pair<std::string, int>> differences;
    cast = 0;
    unsigned near_sides = 0;
    if (flat->nodes.empty() || !raycast::tiles_apply(*flat, centre.data(), radius, projection.speed, &near_sides)) {
        return differences;
    }
    for (int r = 0; r < 3; ++r) {
        for (int a = 0; a < 3; ++a) projection.matrix[3 * r + a] = to_image(r, a);
        projection.centre[r] = centre[r];
    }
    projection.width = width;
    projection.height = height;
    projection.subtree_pixels = raycast::subtree_pixels;
    const int across = (width + 7) / 8;
    const int down = (height + 7) / 8;
    raycast::TileShadows shadows;
    raycast::find_shadows(*flat, projection, across, across * down, shadows);
    for (const auto& [name, kernel] : row_kernels) {
        Scratch held;
        raycast::RayScratch scratch{nullptr, 0, nullptr, 0, &Scratch::grow, &held};
        raycast::RayLists lists;
        Node::RayQueue queue;
        int differ = 0;
        cast = 0;
        for (int tile = 0; tile < across * down; ++tile) {
            if (shadows.walked[static_cast<std::size_t>(tile)]) continue;
            const int x0 = tile % across * 8;
            const int y0 = tile / across * 8;
            const int x1 = std::min(x0 + 8, width);
            const int y1 = std::min(y0 + 8, height);
            raycast::FlatRay rays[64];
            // Columns past the tile's hold numbers too, as the ray makers leave them.
            alignas(64) double directions[3 * 64];
            std::fill(std::begin(directions), std::end(directions), 0.5);
            int i = 0;
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x, ++i) {
                    Vector3d d;
                    double dz;
                    raycast::pixel_ray(making, x + 0.5, y + 0.5, d.data(), dz);
                    rays[i] = {{centre.x(), centre.y(), centre.z(), 0.0}, {d.x(), d.y(), d.z(), 1.0}, radius, 0.0};
                    for (int a = 0; a < 3; ++a) directions[64 * a + 8 * (y - y0) + (x - x0)] = d[a];
                    cast += raycast::crosses_at(projection.matrix, d.data(), x + 0.5, y + 0.5);
                }
            }
            // As in the render, a tile with a ray heading to a box just
            // beside the centre is walked.
            bool heads_near = false;
            for (int k = 0; k < i; ++k) heads_near = heads_near || raycast::heads_near(near_sides, rays[k].direction);
            if (heads_near) continue;
            const std::size_t first = shadows.starts[static_cast<std::size_t>(tile)];
            const std::size_t listed = shadows.starts[static_cast<std::size_t>(tile) + 1] - first;
            lists.sort(shadows.leaves.data(), shadows.entries.data() + first, listed);
            const raycast::RowTile row_tile{shadows.leaves.data(), lists.order.data(), listed, centre.data(), radius,
                                            directions, projection.matrix, x0, y0, x1 - x0, y1 - y0};
            raycast::FlatHit found[64];
            kernel(flat->view(false), row_tile, found, scratch);
            for (int k = 0; k < i; ++k) {
                const raycast::FlatRay& ray = rays[k];
                const RayHit expected = raycast::ray_cast_reach(
                    tree, centre, Vector3d(ray.direction[0], ray.direction[1], ray.direction[2]), radius, 0.0, queue);
                differ += !same_hit(*flat, found[k], expected);
            }
        }
        differences.emplace_back(name, differ);
    }
    return differences;
}

// Each kernel's shade gives the portable one's shadow to the bit, for boxes
// in front of the camera, behind it, around it, beside the view, and with
// NaN or infinite sides, from every camera.
TEST(RenderShadows, EachKernelShadesAsThePortableOne) {
    std::vector<std::pair<std::string, raycast::ShadeBox>> kernels;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) kernels.emplace_back("avx2", raycast::shade_avx2);
    if (__builtin_cpu_supports("avx512f")) kernels.emplace_back("avx512", raycast::shade_avx512);
#endif
    if (kernels.empty()) GTEST_SKIP() << "this processor has only the portable kernel";
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 1e308, -1e308, 0.0};
    int kinds[3] = {0, 0, 0};
    for (const Camera& camera : shadow_cameras()) {
        const Matrix3d R = camera.cam2world.topLeftCorner<3, 3>();
        const Vector3d centre = camera.cam2world.block<3, 1>(0, 3);
        const Matrix3d to_image = camera.K * R.inverse();
        raycast::Projection projection{};
        for (int r = 0; r < 3; ++r) {
            for (int a = 0; a < 3; ++a) projection.matrix[3 * r + a] = to_image(r, a);
            projection.centre[r] = centre[r];
        }
        projection.width = 40;
        projection.height = 30;
        projection.widen = 0.5;
        for (int k = 0; k < 20000; ++k) {
            // Boxes from a thousandth to ten times the scene's size, anywhere
            // within a few sizes of the camera.
            const double size = std::pow(10.0, 3.0 * (unit(random) + 1.0) / 2.0 - 3.0) * 10.0;
            double lo[3];
            double hi[3];
            for (int a = 0; a < 3; ++a) {
                lo[a] = centre[a] + 4.0 * unit(random);
                hi[a] = lo[a] + size * (unit(random) + 1.0) / 2.0;
            }
            if (k % 50 == 0) (k / 50 % 2 ? hi : lo)[k / 100 % 3] = odd[k / 300 % std::size(odd)];
            std::int32_t expected[4] = {0, 0, 0, 0};
            const raycast::Shade shade = raycast::shade_portable(lo, hi, projection, expected);
            ++kinds[static_cast<int>(shade)];
            for (const auto& [name, kernel] : kernels) {
                std::int32_t pixels[4] = {0, 0, 0, 0};
                const raycast::Shade got = kernel(lo, hi, projection, pixels);
                ASSERT_EQ(got, shade) << name << ", " << camera.name << ", box " << k;
                if (shade != raycast::Shade::none) {
                    ASSERT_TRUE(std::equal(pixels, pixels + 4, expected)) << name << ", " << camera.name << ", box " << k;
                }
            }
        }
    }
    // The boxes give every kind of shadow, often.
    for (int kind : kinds) EXPECT_GT(kind, 1000);
}

// Each ray maker gives pixel_ray's rays to the bit, on whole and partial
// tiles, from every camera, and their directions in the row kernel's lanes.
TEST(RenderRays, EachMakerGivesPixelRaysRays) {
    std::vector<std::pair<std::string, raycast::MakeRays>> makers{{"portable", raycast::make_rays_portable}};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) makers.emplace_back("avx2", raycast::make_rays_avx2);
    if (__builtin_cpu_supports("avx512f")) makers.emplace_back("avx512", raycast::make_rays_avx512);
#endif
    std::vector<std::pair<std::string, raycast::PixelRays>> all;
    for (const Camera& camera : shadow_cameras()) all.emplace_back(camera.name, pixel_rays(camera, 2));
    // Rays of length 0, which stay so.
    all.emplace_back("Degenerate", pixel_rays(shadow_cameras()[0], 2));
    std::fill(std::begin(all.back().second.kinv), std::end(all.back().second.kinv), 0.0);
    for (const auto& [camera, making] : all) {
        for (const auto& [x0, y0, across, rows] : {std::array{0, 0, 8, 8}, std::array{3, 5, 8, 8}, std::array{16, 8, 5, 3}}) {
            for (const auto& [name, make] : makers) {
                raycast::FlatRay rays[64];
                double dzs[64];
                alignas(64) double directions[3 * 64];
                make(making, x0, y0, across, rows, rays, dzs, directions);
                // Without the rays, the same lanes and dz.
                double dzs_alone[64];
                alignas(64) double directions_alone[3 * 64];
                make(making, x0, y0, across, rows, nullptr, dzs_alone, directions_alone);
                int differ = 0;
                for (int r = 0; r < rows; ++r) {
                    for (int a = 0; a < 3; ++a) {
                        differ += std::memcmp(directions + 64 * a + 8 * r, directions_alone + 64 * a + 8 * r,
                                              8 * sizeof(double)) != 0;
                    }
                }
                differ += std::memcmp(dzs, dzs_alone, across * rows * sizeof(double)) != 0;
                for (int i = 0; i < across * rows; ++i) {
                    double d[3];
                    double dz;
                    raycast::pixel_ray(making, x0 + i % across + 0.5, y0 + i / across + 0.5, d, dz);
                    const raycast::FlatRay& ray = rays[i];
                    const int lane = 8 * (i / across) + i % across;
                    const double laned[3] = {directions[lane], directions[64 + lane], directions[128 + lane]};
                    differ += std::memcmp(ray.direction, d, sizeof d) != 0 || std::memcmp(laned, d, sizeof d) != 0 ||
                              std::memcmp(&dzs[i], &dz, sizeof dz) != 0 ||
                              std::memcmp(ray.origin, making.centre, sizeof making.centre) != 0 ||
                              ray.radius != making.radius || ray.width != 0.0;
                }
                EXPECT_EQ(differ, 0) << name << ", " << camera << ", tile at " << x0 << " " << y0;
            }
        }
    }
}

TEST_P(RenderWalk, EachRowKernelGivesThePlainWalksRays) {
    const Node tree = GetParam().make();
    int shadowed = 0;
    for (const Camera& camera : shadow_cameras()) {
        int cast = 0;
        for (const auto& [name, differ] : row_kernel_differences(tree, camera, 20, 28, 3, cast)) {
            EXPECT_EQ(differ, 0) << name << ", " << camera.name;
        }
        shadowed += cast > 0;
    }
    if (shadowed == 0) GTEST_SKIP() << "the render walks this tree for every camera";
    EXPECT_GE(shadowed, 6);
}

// The room, with points just inside the rims of the rays' cones, each
// nearer its ray than anything else: the points a row's (or a tile's) rays
// reach that lie farthest from them. Along the rows, a point at either end
// of a tile's row on its side away from the row, and one above and one below
// every ray; or at the corners of every second tile only, away from the
// tile (alone, so that a leaf holding one holds no point nearer the tile's
// middle, as a neighbouring tile's corner would be). A
// direction of length s reaches points at an angle of
// atan(sqrt(radius^2 s^2 - (s^2 - 1)^2)) from it, which the scaled poses
// exercise (s above and below 1).
Node with_rims(const Camera& camera, int height, int width, unsigned dilation, bool corners) {
    Node walls = room(2000, 32);
    std::vector<Vector3d> points;
    for_each_node(walls, [&](Node& node) {
        for (const Vector3d& p : node.points) points.push_back(p);
    });
    const Matrix3d Kinv = camera.K.inverse();
    const double radius = dilation * (Kinv * Vector3d(0.5, 0.5, 0.0)).norm();
    const Matrix3d R = camera.cam2world.topLeftCorner<3, 3>();
    const Vector3d centre = camera.cam2world.block<3, 1>(0, 3);
    const auto direction = [&](int x, int y) { return Vector3d(R * (Kinv * Vector3d(x + 0.5, y + 0.5, 1.0)).normalized()); };
    // Just inside the rim of the cone of pixel (x, y)'s ray, on its side towards `towards`.
    const auto rim = [&](int x, int y, const Vector3d& towards) {
        const Vector3d d = direction(x, y);
        const double s = d.norm();
        const Vector3d u = d / s;
        const Vector3d e = (towards - towards.dot(u) * u).normalized();
        const double angle = std::atan(std::sqrt(radius * radius * s * s - (s * s - 1) * (s * s - 1))) * (1 - 1e-6);
        return Vector3d(centre + 0.3 * (std::cos(angle) * u + std::sin(angle) * e));
    };
    for (int y = 0; y < height && !corners; ++y) {
        for (int x0 = 0; x0 < width; x0 += 8) {
            const int x1 = std::min(x0 + 7, width - 1);
            for (const auto& [x, other] : {std::pair{x0, x1}, std::pair{x1, x0}}) {
                points.push_back(rim(x, y, (direction(x, y) - direction(other, y)).normalized()));
            }
            // Above and below each of the row's rays, off the plane of its
            // first and last.
            if (x1 == x0) continue;
            const Vector3d normal = direction(x0, y).cross(direction(x1, y)).normalized();
            for (int x = x0; x <= x1; ++x) {
                for (double side : {-1.0, 1.0}) points.push_back(rim(x, y, side * normal));
            }
        }
    }
    for (int y0 = 0; y0 < height && corners; y0 += 16) {
        const int y1 = std::min(y0 + 7, height - 1);
        for (int x0 = 0; x0 < width; x0 += 16) {
            const int x1 = std::min(x0 + 7, width - 1);
            for (const auto& [x, y, ox, oy] : {std::tuple{x0, y0, x1, y1}, std::tuple{x1, y0, x0, y1},
                                               std::tuple{x0, y1, x1, y0}, std::tuple{x1, y1, x0, y0}}) {
                if (x == ox && y == oy) continue;
                points.push_back(rim(x, y, (direction(x, y) - direction(ox, oy)).normalized()));
            }
        }
    }
    Eigen::MatrixX3d matrix(static_cast<Eigen::Index>(points.size()), 3);
    for (std::size_t i = 0; i < points.size(); ++i) matrix.row(static_cast<Eigen::Index>(i)) = points[i].transpose();
    std::mt19937_64 rng(17);
    return Node(32, matrix, random_colours(matrix.rows(), rng));
}

TEST(RenderShadows, PointsOnTheRimsOfRowsConesAreSeen) {
    const Camera inside = cameras()[1];
    Camera stretched = inside;
    stretched.cam2world.topLeftCorner<3, 3>() *= 1.0005;
    Camera shrunk = inside;
    shrunk.cam2world.topLeftCorner<3, 3>() *= 0.9995;
    for (const Camera& camera : {inside, stretched, shrunk}) {
        for (unsigned dilation : {1u, 3u}) {
            for (bool corners : {false, true}) {
                const Node tree = with_rims(camera, 20, 28, dilation, corners);
                int cast = 0;
                for (const auto& [name, differ] : row_kernel_differences(tree, camera, 20, 28, dilation, cast)) {
                    EXPECT_EQ(differ, 0) << name << ", scale " << camera.cam2world.col(0).norm() << ", dilation "
                                         << dilation << (corners ? ", corners" : ", rows");
                }
                EXPECT_GT(cast, 0);
            }
        }
    }
}

// Points next to the camera's centre, down to where their squares
// underflow, as the plain walk sees them.
TEST(RenderShadows, PointsAtTheCameraGiveThePlainWalksRays) {
    const Node tree = at_the_camera(8);
    const Camera inside{"AtTheOrigin", intrinsics(14, 20.0, 15.0), pose({0, 0, 0}, {0.9, 0.5, -0.3}, {0, 0, 1})};
    int cast = 0;
    for (const auto& [name, differ] : row_kernel_differences(tree, inside, 20, 28, 3, cast)) EXPECT_EQ(differ, 0) << name;
    EXPECT_GT(cast, 0);
    for (unsigned dilation : {1u, 3u}) {
        const Image fast = tree.render(inside.K, inside.cam2world, {48, 64}, dilation);
        EXPECT_EQ(differing_pixels(fast, plain_render(tree, inside, 48, 64, dilation)), 0) << "dilation " << dilation;
        int at_the_centre = 0;
        for (std::size_t i = 3; i < fast.data.size(); i += 4) at_the_centre += fast.data[i] >= 0.0f && fast.data[i] < 1e-6f;
        EXPECT_GT(at_the_centre, 0) << "dilation " << dilation;
    }
}

TEST_P(RenderWalk, ShadowsGiveThePlainWalksImage) {
    const Node tree = GetParam().make();
    const auto flat = raycast::FlatTree::make(tree);
    if (flat->nodes.empty() || !(flat->nodes[0].shape & raycast::inner)) {
        GTEST_SKIP() << "the render walks this tree for every camera (EveryCameraGivesThePlainWalksImage)";
    }
    int shadowed = 0;
    for (const Camera& camera : shadow_cameras()) {
        for (unsigned dilation : {0u, 3u}) {
            const Image fast = tree.render(camera.K, camera.cam2world, {48, 64}, dilation);
            const Image plain = plain_render(tree, camera, 48, 64, dilation);
            EXPECT_EQ(differing_pixels(fast, plain), 0) << camera.name << ", dilation " << dilation;
            shadowed += by_shadows(tree, camera, 48, 64, dilation);
        }
    }
    // Trees the copy holds, of more than one leaf, go by the shadows for most
    // cameras.
    EXPECT_GE(shadowed, 6);
}

// The shadows are conservative: every leaf with points that a pixel's ray
// enters (its key above 0) is listed for that pixel, itself or a subtree
// that holds it, with a bound no greater than the key. Checked against every
// leaf and every pixel, with leaves alone and with subtrees listed whole.
TEST(RenderShadows, EveryLeafARayEntersIsInItsShadow) {
    int checked = 0;
    int in_subtrees = 0;
    for (const Node& tree : {room(3000, 4), thin_walls(8), reshaped(2), far_clusters(16)}) {
        const auto flat = raycast::FlatTree::make(tree);
        ASSERT_FALSE(flat->nodes.empty());
        std::vector<std::uint32_t> leaves_with_points;
        for (std::uint32_t n = 1; n < flat->nodes.size(); ++n) {
            if (!(flat->nodes[n].shape & raycast::inner) && flat->nodes[n].shape != 0) leaves_with_points.push_back(n);
        }
        std::vector<std::uint32_t> parent(flat->nodes.size(), raycast::none);
        for (std::uint32_t n = 0; n < flat->nodes.size(); ++n) {
            if (!(flat->nodes[n].shape & raycast::inner)) continue;
            for (std::size_t j = 0; j < flat->nodes[n].source->children.size(); ++j) parent[flat->nodes[n].first + j] = n;
        }
        for (const Camera& camera : shadow_cameras()) {
            for (const std::int64_t subtree_pixels : {0, 64}) {
                const int height = 24;
                const int width = 32;
                const raycast::PixelRays making = pixel_rays(camera, 0);
                const Matrix3d R = camera.cam2world.topLeftCorner<3, 3>();
                const Vector3d centre = camera.cam2world.block<3, 1>(0, 3);
                const Matrix3d to_image = camera.K * R.inverse();
                if (!std::isfinite(centre.sum())) continue;
                raycast::Projection projection{};
                for (int r = 0; r < 3; ++r) {
                    for (int a = 0; a < 3; ++a) projection.matrix[3 * r + a] = to_image(r, a);
                    projection.centre[r] = centre[r];
                }
                projection.speed = raycast::longest_turn(R.data());
                projection.width = width;
                projection.height = height;
                projection.subtree_pixels = subtree_pixels;
                std::vector<raycast::ShadowLeaf> leaves;
                // Two threads' shares, as a render on two threads takes them.
                raycast::shadow_leaves(*flat, projection, 0, 2, leaves);
                raycast::shadow_leaves(*flat, projection, 1, 2, leaves);
                std::vector<const raycast::ShadowLeaf*> by_node(flat->nodes.size(), nullptr);
                for (const raycast::ShadowLeaf& leaf : leaves) {
                    EXPECT_EQ(by_node[leaf.node], nullptr) << "leaf " << leaf.node << " found twice";
                    by_node[leaf.node] = &leaf;
                }
                for (int y = 0; y < height; ++y) {
                    for (int x = 0; x < width; ++x) {
                        Vector3d d;
                        double dz;
                        raycast::pixel_ray(making, x + 0.5, y + 0.5, d.data(), dz);
                        if (!raycast::crosses_at(projection.matrix, d.data(), x + 0.5, y + 0.5)) {
                            continue;  // the render walks this ray
                        }
                        for (const std::uint32_t n : leaves_with_points) {
                            const Node& source = *flat->nodes[n].source;
                            const double key = raycast::ray_intersection(source.min_vertex.data(), source.max_vertex.data(),
                                                                         centre.data(), d.data());
                            if (!(key > 0)) continue;
                            ++checked;
                            std::uint32_t listed = static_cast<std::uint32_t>(n);
                            while (by_node[listed] == nullptr && parent[listed] != raycast::none) listed = parent[listed];
                            in_subtrees += listed != n;
                            const raycast::ShadowLeaf* leaf = by_node[listed];
                            ASSERT_NE(leaf, nullptr) << camera.name << ": leaf " << n << " entered at " << key;
                            EXPECT_TRUE(leaf->x0 <= x && x <= leaf->x1 && leaf->y0 <= y && y <= leaf->y1)
                                << camera.name << ": leaf " << n << ", pixel " << x << " " << y;
                            EXPECT_LE(leaf->bound, key) << camera.name << ": leaf " << n;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 3000);
    EXPECT_GT(in_subtrees, 300);
}

// Two leaves with the same box, both with hits at the same key: the walk
// opens them in address order, which the shadows leave to it.
TEST(RenderShadows, LeavesWithEqualKeysGiveThePlainWalksImage) {
    std::mt19937_64 rng(19);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    Node tree;
    tree.min_vertex = Vector3d(-1, -1, -1);
    tree.max_vertex = Vector3d(1, 1, 1);
    for (int k = 0; k < 2; ++k) {
        Node leaf;
        leaf.min_vertex = Vector3d(-1, -1, 0);
        leaf.max_vertex = Vector3d(1, 1, 1);
        for (int i = 0; i < 300; ++i) {
            leaf.points.emplace_back(coord(rng), coord(rng), 0.5 + 0.25 * k + 0.1 * coord(rng));
            leaf.points_rgb.emplace_back(k, 1 - k, 0.5f);
        }
        tree.children.push_back(leaf);
    }
    const Camera camera{"Above", intrinsics(60, 40.3, 31.1), pose({0.1, 0.2, 2.5}, {0.0, 0.0, 0.0}, {0, 1, 0})};
    ASSERT_TRUE(by_shadows(tree, camera, 64, 80, 3));
    const Image fast = tree.render(camera.K, camera.cam2world, {64, 80}, 3);
    const Image plain = plain_render(tree, camera, 64, 80, 3);
    EXPECT_EQ(differing_pixels(fast, plain), 0);
    EXPECT_GT(seen_pixels(plain), 1000);
}

// A camera inside box A but 1e-6 below its child L, and 3e-6 beside box Q
// and Q's child M: the central ray enters L at about 1.3e-6 and M at 5e-6,
// yet the walk opens A (key 1e-5, as A holds the camera) after M, so M's hit
// decides, not L's nearer one. The rays heading up towards L or along +x
// towards Q are walked; here that is every ray.
TEST(RenderShadows, CameraNextToBoxesKeepsTheWalksOrder) {
    const Vector3d eye(-3e-6, 0.0, -1e-6);
    const Camera camera{"NextToBoxes", intrinsics(30, 40.5, 31.5), pose(eye, eye + Vector3d(0.6, 0.0, 0.8), {0, 1, 0})};
    const Vector3d forward = camera.cam2world.block<3, 1>(0, 2);
    const auto box = [](const Vector3d& lo, const Vector3d& hi) {
        Node node;
        node.min_vertex = lo;
        node.max_vertex = hi;
        return node;
    };
    Node tree = box(Vector3d(-1, -1, -1), Vector3d(1, 1, 1));
    Node a = box(Vector3d(-1, -1, -1), Vector3d(0, 1, 1));
    Node l = box(Vector3d(-1, -1, 0), Vector3d(0, 1, 1));
    l.points.push_back(eye + 3e-6 * forward);
    l.points_rgb.emplace_back(1.0f, 0.0f, 0.0f);
    a.children.push_back(l);
    Node q = box(Vector3d(0, -1, -1), Vector3d(1, 1, 1));
    Node m = box(Vector3d(0, -1, 0), Vector3d(1, 1, 1));
    m.points.push_back(eye + 0.5 * forward);
    m.points_rgb.emplace_back(0.0f, 1.0f, 0.0f);
    q.children.push_back(m);
    tree.children.push_back(a);
    tree.children.push_back(q);

    const Image fast = tree.render(camera.K, camera.cam2world, {64, 80}, 3);
    const Image plain = plain_render(tree, camera, 64, 80, 3);
    EXPECT_EQ(differing_pixels(fast, plain), 0);
    const float* middle = &plain.data[(31 * 80 + 40) * 4];
    EXPECT_EQ(middle[1], 1.0f);  // M's green, though L's point lies nearer
    const auto flat = raycast::FlatTree::make(tree);
    unsigned near_sides = 0;
    ASSERT_TRUE(raycast::tiles_apply(*flat, eye.data(), 0.01, 1.0, &near_sides));
    EXPECT_EQ(near_sides, (1u << 1) | (1u << 5));  // Q above on x, L above on z
    EXPECT_TRUE(raycast::heads_near(near_sides, forward.data()));
    const Vector3d back = -forward;
    EXPECT_FALSE(raycast::heads_near(near_sides, back.data()));
}

// A camera on split planes keeps the shadows for every ray; one a hair off
// a plane walks only the rays heading through that plane; one a denormal off
// it walks every ray (the walk's quotients may round to -0).
TEST(RenderShadows, CamerasOnSplitPlanesKeepTheShadows) {
    const Node tree = cornered_cube(4000, 8);
    const auto flat = raycast::FlatTree::make(tree);
    ASSERT_FALSE(flat->nodes.empty());
    struct Case {
        Vector3d centre;
        bool applies;
        unsigned near_sides;
    };
    const Case cases[] = {
        {{0.0, 0.0, 0.0}, true, 0u},
        {{0.5, -0.5, 0.5}, true, 0u},
        {{0.31, 1e-12, 0.13}, true, 1u << 2},                       // the boxes below on y
        {{0.5 - 1e-13, -1e-14, 0.13}, true, (1u << 1) | (1u << 3)},  // above on x, above on y
        {{0.31, std::nextafter(0.5, 1.0), 0.13}, true, 1u << 2},
        {{0.31, 4.9e-324, 0.13}, false, 0u},
    };
    for (const Case& c : cases) {
        unsigned near_sides = 99;
        EXPECT_EQ(raycast::tiles_apply(*flat, c.centre.data(), 0.01, 1.0, &near_sides), c.applies) << c.centre.transpose();
        if (c.applies) {
            EXPECT_EQ(near_sides, c.near_sides) << c.centre.transpose();
        }
        // Without the sides, only the camera with none keeps the shadows.
        EXPECT_EQ(raycast::tiles_apply(*flat, c.centre.data(), 0.01, 1.0), c.applies && c.near_sides == 0);
    }
}
}  // namespace
}  // namespace tessark
