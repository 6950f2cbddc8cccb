// Renders from one thread, from many, and from several callers at once give
// the same image to the bit. Python checks the thread counts too; here the
// render runs in the sanitizer builds, where ThreadSanitizer watches it.
#include "support.h"
#include "tessark/node.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using tessark::Image;
using tessark::Node;

// Coloured points in the cube [-1, 1]^3, split at 8 points per node.
Node cloud(std::size_t n) { return tessark::test::random_tree(n, 8, 5); }

Image render_with(const Node& tree, int threads) {
    Eigen::Matrix3d K;
    K << 24.0, 0.0, 16.0, 0.0, 24.0, 12.0, 0.0, 0.0, 1.0;
    Eigen::Matrix4d cam2world = Eigen::Matrix4d::Identity();
    cam2world(2, 3) = -3.0;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);  // per calling thread: concurrent callers keep their own
    Image image = tree.render(K, cam2world, {24, 32}, 2);
    omp_set_num_threads(saved);
    return image;
}

bool same_bits(const Image& a, const Image& b) {
    return a.height == b.height && a.width == b.width && a.data.size() == b.data.size() &&
           std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

TEST(RenderThreads, OneThreadManyThreadsAndConcurrentCallersAgree) {
    const Node tree = cloud(3000);
    const Image serial = render_with(tree, 1);
    int hits = 0;
    for (std::size_t i = 3; i < serial.data.size(); i += 4) hits += serial.data[i] > 0;
    EXPECT_GT(hits, 200);  // most of the 768 pixels must see a point, or nothing is compared

    EXPECT_TRUE(same_bits(render_with(tree, 4), serial));

    std::vector<Image> images(3);
    std::vector<std::thread> callers;
    for (Image& image : images) callers.emplace_back([&tree, &image] { image = render_with(tree, 2); });
    for (std::thread& caller : callers) caller.join();
    for (const Image& image : images) EXPECT_TRUE(same_bits(image, serial));
}

// The first render of a tree makes its compact copy; callers that start
// together race to make it, and one copy must serve them all alike.
TEST(RenderThreads, CallersOfAFirstRenderAgree) {
    const Image expected = render_with(cloud(3000), 1);
    const Node tree = cloud(3000);
    std::vector<Image> images(3);
    std::vector<std::thread> callers;
    for (Image& image : images) callers.emplace_back([&tree, &image] { image = render_with(tree, 2); });
    for (std::thread& caller : callers) caller.join();
    for (const Image& image : images) EXPECT_TRUE(same_bits(image, expected));
}

}  // namespace
