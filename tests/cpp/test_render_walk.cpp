// The render walks a compact copy of the tree with vector kernels; every
// image must be the one the plain best-first walk (Node::ray_cast) gives,
// pixel for pixel and bit for bit. Trees cover built octrees, loaded shapes
// whose boxes are not octants, nodes with both points and children, and short
// colour lists; cameras cover outside and inside views, a camera on the
// root's split planes, and rays with zero components.
#include "raycast/flat_cast.h"
#include "raycast/flat_tree.h"
#include "tessark/node.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <cstring>
#include <functional>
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
        // Principal point on a pixel centre and an axis-aligned pose: the
        // middle row and column run exactly within planes.
        {"RaysWithinPlanes", intrinsics(16, 20.5, 15.5), at({0.0, 0.0, -3.0})},
        {"RaysWithinPlanesInside", intrinsics(8, 20.5, 15.5), at({0.0, 0.0, 0.0})},
        {"NaNCentre", intrinsics(16, 20.3, 15.1), at({nan, 0.0, -3.0})},
    };
}

// The render's pixel loop with the plain walk.
Image plain_render(const Node& tree, const Camera& camera, int height, int width, unsigned dilation) {
    Image image;
    image.height = height;
    image.width = width;
    image.data.assign(static_cast<std::size_t>(height * width * 4), 0.0f);
    const Matrix3d Kinv = camera.K.inverse();
    const double radius = dilation * (Kinv * Vector3d(0.5, 0.5, 0.0)).norm();
    const Matrix3d R = camera.cam2world.topLeftCorner<3, 3>();
    const Vector3d centre = camera.cam2world.block<3, 1>(0, 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Vector3d r = Kinv * Vector3d(x + 0.5, y + 0.5, 1.0);
            const double squared = r.squaredNorm();
            if (squared > 0) r /= std::sqrt(squared);
            const RayHit hit = tree.ray_cast(centre, R * r, radius);
            float* pixel = &image.data[static_cast<std::size_t>((y * width + x) * 4)];
            pixel[0] = hit.rgb[0];
            pixel[1] = hit.rgb[1];
            pixel[2] = hit.rgb[2];
            pixel[3] = static_cast<float>(hit.distance > 0 ? hit.distance * r.z() : hit.distance);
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
    }
    EXPECT_GT(seen, 3000);  // the scenes must show points, or little is compared
    // The trees the copy refuses are walked node by node: both paths are compared.
    EXPECT_EQ(!raycast::FlatTree::make(tree)->nodes.empty(), GetParam().copied);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, RenderWalk,
    ::testing::Values(TreeCase{"CubeLimit4", [] { return cube(3000, 4); }, true},
                      TreeCase{"RoomLimit8", [] { return room(4000, 8); }, true},
                      TreeCase{"RoomLimit1", [] { return room(1200, 1); }, true},
                      TreeCase{"ClustersLimit2", [] { return clusters(2); }, true},
                      TreeCase{"LoadedShapes", [] { return reshaped(4); }, true},
                      TreeCase{"PointsAndChildren", [] { return mixed(); }, false}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

// Each kernel, the portable one and the vector ones where the processor has them,
// against the plain walk ray by ray, whatever kernel the render picks here.
TEST(RenderWalk, EachKernelAgreesWithThePlainWalk) {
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
    std::vector<std::pair<std::string, raycast::FlatCast>> kernels{{"portable", raycast::cast_portable}};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) kernels.emplace_back("avx2", raycast::cast_avx2);
    if (__builtin_cpu_supports("avx512f")) kernels.emplace_back("avx512", raycast::cast_avx512);
#endif
    for (const Node& tree : {room(3000, 4), reshaped(2)}) {
        const auto flat = raycast::FlatTree::make(tree);
        ASSERT_FALSE(flat->nodes.empty());
        const raycast::FlatView view{flat->nodes.data(), flat->boxes.data(), flat->x.data(), flat->y.data(),
                                     flat->z.data()};
        for (const Camera& camera : cameras()) {
            const Matrix3d Kinv = camera.K.inverse();
            const double radius = 2 * (Kinv * Vector3d(0.5, 0.5, 0.0)).norm();
            const Matrix3d R = camera.cam2world.topLeftCorner<3, 3>();
            const Vector3d c = camera.cam2world.block<3, 1>(0, 3);
            std::vector<raycast::FlatRay> rays;
            std::vector<RayHit> expected;
            for (int y = 0; y < 30; ++y) {
                for (int x = 0; x < 40; ++x) {
                    const Vector3d d = R * (Kinv * Vector3d(x + 0.5, y + 0.5, 1.0)).normalized();
                    rays.push_back({{c.x(), c.y(), c.z(), 0.0}, {d.x(), d.y(), d.z(), 1.0}, radius, 0.0});
                    expected.push_back(tree.ray_cast(c, d, radius));
                }
            }
            for (const auto& [name, kernel] : kernels) {
                // A tiny scratch, so that the queue and the records grow mid-ray.
                Scratch held;
                raycast::RayScratch scratch{nullptr, 0, nullptr, 0, &Scratch::grow, &held};
                std::vector<raycast::FlatHit> hits(rays.size());
                kernel(view, rays.data(), hits.data(), static_cast<int>(rays.size()), scratch);
                int differ = 0;
                for (std::size_t i = 0; i < rays.size(); ++i) {
                    Eigen::Vector3f colour = Eigen::Vector3f::Zero();
                    if (hits[i].colour_node != raycast::none) {
                        colour = *std::next(flat->nodes[hits[i].colour_node].source->points_rgb.begin(),
                                            hits[i].colour_index);
                    }
                    differ += std::memcmp(&hits[i].distance, &expected[i].distance, sizeof(double)) != 0 ||
                              colour != expected[i].rgb;
                }
                EXPECT_EQ(differ, 0) << name << ", " << camera.name;
            }
        }
    }
}

}  // namespace
}  // namespace tessark
