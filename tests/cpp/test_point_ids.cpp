// Point ids: the build records each point's input row, every walk names the
// point whose distance it returns (without changing a bit of what it
// returns), and the record survives a save beside the octree file.
#include "support.h"
#include "tessark/node.h"
#include "tessark/ray_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace tessark {
namespace {

using test::make_node;
using test::random_cloud;

struct Point {
    Eigen::Vector3d position;
    bool coloured;
    Eigen::Vector3f colour;
};

// The points in the order save() writes them: depth-first pre-order, each
// node's points in list order.
std::vector<Point> file_order(const Node& root) {
    std::vector<Point> points;
    std::vector<const Node*> stack{&root};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        auto colour = node->points_rgb.begin();
        for (const Eigen::Vector3d& p : node->points) {
            const bool coloured = colour != node->points_rgb.end();
            points.push_back({p, coloured, coloured ? *colour : Eigen::Vector3f::Zero()});
            if (coloured) ++colour;
        }
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) stack.push_back(&*child);
    }
    return points;
}

bool same_bits(const Eigen::Vector3d& a, const Eigen::Vector3d& b) { return std::memcmp(a.data(), b.data(), 24) == 0; }

struct BuildCase {
    std::size_t n;
    unsigned limit;
    bool coloured;
    bool duplicates;
};

class BuildRows : public ::testing::TestWithParam<BuildCase> {};

// Small clouds are filled row by row, large ones in Morton order: both
// record rows, and a row names the very point (position and colour) built
// from it, each row once.
TEST_P(BuildRows, EachPointNamesItsInputRow) {
    const BuildCase c = GetParam();
    test::Cloud cloud = random_cloud(c.n, 11, c.coloured);
    if (c.duplicates) {
        for (Eigen::Index i = 0; i < cloud.points.rows(); i += 3) cloud.points.row(i) = cloud.points.row(0);
    }
    const Node tree(c.limit, cloud.points, cloud.colours);
    ASSERT_FALSE(tree.point_rows.empty());
    const std::vector<Point> points = file_order(tree);
    ASSERT_EQ(points.size(), c.n);
    std::vector<bool> seen(c.n, false);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::int64_t row = tree.point_row(i);
        ASSERT_GE(row, 0);
        ASSERT_LT(static_cast<std::size_t>(row), c.n);
        EXPECT_FALSE(seen[static_cast<std::size_t>(row)]) << "row " << row << " twice";
        seen[static_cast<std::size_t>(row)] = true;
        EXPECT_TRUE(same_bits(points[i].position, cloud.points.row(row).transpose())) << "place " << i;
        if (c.coloured) {
            EXPECT_EQ(points[i].colour, cloud.colours.row(row).transpose()) << "place " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clouds, BuildRows,
                         ::testing::Values(BuildCase{2000, 8, true, false}, BuildCase{2000, 64, false, true},
                                           BuildCase{40000, 16, true, false}, BuildCase{40000, 8, true, true}));

TEST(BuildRowsInOrder, NoRecordWhereTheFileOrderIsTheRows) {
    const test::Cloud cloud = random_cloud(50, 3);
    EXPECT_TRUE(Node(64, cloud.points, cloud.colours).point_rows.empty());  // one leaf
    EXPECT_FALSE(Node(4, cloud.points, cloud.colours).point_rows.empty());
}

// Trees for the walks: built ones go through the compact copy; a node with
// both points and children makes the walks use the Node records; a leaf with
// fewer colours than points makes the colour come from an earlier point.
struct TreeCase {
    const char* name;
    Node (*make)();
};

Node built_coloured() {
    const test::Cloud cloud = random_cloud(3000, 5);
    return Node(8, cloud.points, cloud.colours);
}
Node built_plain() {
    const test::Cloud cloud = random_cloud(3000, 6, false);
    return Node(16, cloud.points, cloud.colours);
}
std::vector<Eigen::Vector3d> grid(double x0, int count) {
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < count; ++i) points.emplace_back(x0 + 0.01 * i, -0.9 + 0.09 * (i % 20), -0.9 + 0.05 * (i % 37));
    return points;
}
Node with_inner_points() {
    std::vector<Node> children;
    children.push_back(make_node({0, -1, -1}, {1, 1, 1}, grid(0.05, 90), std::vector<Eigen::Vector3f>(90, {0.5f, 0.25f, 1})));
    return make_node({-1, -1, -1}, {1, 1, 1}, grid(-0.95, 90), std::vector<Eigen::Vector3f>(90, {1, 0, 0}),
                     std::move(children));
}
Node partly_coloured() {
    std::vector<Node> children;
    children.push_back(make_node({-1, -1, -1}, {0, 1, 1}, grid(-0.95, 90), std::vector<Eigen::Vector3f>(30, {1, 0, 0})));
    children.push_back(make_node({0, -1, -1}, {1, 1, 1}, grid(0.05, 90)));
    return make_node({-1, -1, -1}, {1, 1, 1}, {}, {}, std::move(children));
}

const TreeCase tree_cases[] = {{"built_coloured", built_coloured},
                               {"built_plain", built_plain},
                               {"inner_points", with_inner_points},
                               {"partly_coloured", partly_coloured}};

class WalkIds : public ::testing::TestWithParam<TreeCase> {};

// Rays from one origin (enough to go by the leaves' shadows) and from many,
// cones and footprints, in both modes: with ids, colours and distances are
// those without, to the bit; a ray sees a point exactly when it has an id;
// the point named lies at the distance returned and, where it has a colour
// (and its leaf is not partly coloured), gives the colour returned.
TEST_P(WalkIds, NameThePointWhoseDistanceIsReturned) {
    const Node tree = GetParam().make();
    const std::vector<Point> points = file_order(tree);
    std::vector<std::size_t> place_of_row(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) place_of_row[static_cast<std::size_t>(tree.point_row(i))] = i;
    const bool partly = std::string(GetParam().name) == "partly_coloured";

    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    for (const bool shared_origin : {true, false}) {
        for (const bool footprint : {false, true}) {
            const int count = 600;
            std::vector<double> origins;
            std::vector<double> directions;
            std::vector<double> radii(count, footprint ? 0.0 : 0.01);
            std::vector<double> widths(count, footprint ? 0.02 : 0.0);
            for (int i = 0; i < count; ++i) {
                const Eigen::Vector3d origin = shared_origin ? Eigen::Vector3d(-3, 0.2, 0.1)
                                                             : Eigen::Vector3d(-3, coord(rng), coord(rng));
                const Eigen::Vector3d target(coord(rng), coord(rng), coord(rng));
                const Eigen::Vector3d d = (target - origin).normalized();
                for (int a = 0; a < 3; ++a) {
                    origins.push_back(origin[a]);
                    directions.push_back(d[a]);
                }
            }
            RayBatch rays;
            rays.rows = 1;
            rays.cols = count;
            rays.origins = {origins.data(), 0, 3, 1};
            rays.directions = {directions.data(), 0, 3, 1};
            rays.radii = {radii.data(), 0, 1, 0};
            if (footprint) rays.widths = {widths.data(), 0, 1, 0};
            for (const bool nearest : {false, true}) {
                SCOPED_TRACE(std::string(nearest ? "nearest" : "default") + (footprint ? ", footprint" : ", cone") +
                             (shared_origin ? ", one origin" : ", many origins"));
                std::vector<float> colours(3 * count);
                std::vector<double> distances(count);
                tree.cast_rays(rays, nearest, colours.data(), distances.data());
                std::vector<float> id_colours(3 * count);
                std::vector<double> id_distances(count);
                std::vector<std::int64_t> ids(count);
                tree.cast_rays(rays, nearest, id_colours.data(), id_distances.data(), ids.data());
                ASSERT_EQ(0, std::memcmp(colours.data(), id_colours.data(), colours.size() * sizeof(float)));
                ASSERT_EQ(0, std::memcmp(distances.data(), id_distances.data(), distances.size() * sizeof(double)));
                int hits = 0;
                for (int i = 0; i < count; ++i) {
                    ASSERT_EQ(ids[i] >= 0, distances[i] != -1.0) << "ray " << i;
                    if (ids[i] < 0) continue;
                    ++hits;
                    const Point& p = points[place_of_row[static_cast<std::size_t>(ids[i])]];
                    const Eigen::Vector3d v = p.position - Eigen::Vector3d(origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]);
                    const double t = v.x() * directions[3 * i] + v.y() * directions[3 * i + 1] + v.z() * directions[3 * i + 2];
                    EXPECT_EQ(t, distances[i]) << "ray " << i;
                    if (partly) continue;
                    const Eigen::Vector3f colour(colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]);
                    EXPECT_EQ(colour, p.colour) << "ray " << i;
                }
                EXPECT_GT(hits, 10);  // not vacuous
            }
        }
    }
}

// render_ids takes render's own walk: a pixel has an id exactly where the
// image sees something, and the point named has the pixel's colour; from
// outside the tree, and from inside on the plane x = 0 between boxes and a
// hair beside it, where the render walks some of its rays.
TEST_P(WalkIds, RenderIdsNameThePixelsPoints) {
    const Node tree = GetParam().make();
    const std::vector<Point> points = file_order(tree);
    std::vector<std::size_t> place_of_row(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) place_of_row[static_cast<std::size_t>(tree.point_row(i))] = i;
    Eigen::Matrix3d K;
    K << 60, 0, 40, 0, 60, 30, 0, 0, 1;
    for (const Eigen::Vector3d& centre : {Eigen::Vector3d(0.05, 0.1, -3), Eigen::Vector3d(0.0, 0.1, -0.9),
                                          Eigen::Vector3d(-1e-12, 0.1, -0.9)}) {
        SCOPED_TRACE(centre.transpose());
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose.block<3, 1>(0, 3) = centre;
        const Image image = tree.render(K, pose, {60, 80}, 4);
        std::vector<std::int64_t> ids(60 * 80);
        tree.render_ids(K, pose, {60, 80}, 4, ids.data());
        int hits = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const float* pixel = image.data.data() + 4 * i;
            ASSERT_EQ(ids[i] >= 0, pixel[3] != -1.0f) << "pixel " << i;
            if (ids[i] < 0) continue;
            ++hits;
            if (std::string(GetParam().name) == "partly_coloured") continue;
            const Point& p = points[place_of_row[static_cast<std::size_t>(ids[i])]];
            EXPECT_EQ(Eigen::Vector3f(pixel[0], pixel[1], pixel[2]), p.colour) << "pixel " << i;
        }
        EXPECT_GT(hits, 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, WalkIds, ::testing::ValuesIn(tree_cases),
                         [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

class SavedRows : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / ("tessark-ids-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
};

TEST_F(SavedRows, TravelBesideTheOctreeFile) {
    const test::Cloud cloud = random_cloud(5000, 21);
    const Node tree(8, cloud.points, cloud.colours);
    const std::filesystem::path path = folder / "tree.octree";
    tree.save(path);
    ASSERT_TRUE(std::filesystem::exists(folder / "tree.octree.ids"));
    EXPECT_EQ(Node(path).point_rows, tree.point_rows);

    // A tree written over the file by other means leaves a record that is not its own.
    const Node other(8, random_cloud(5000, 22).points, cloud.colours);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        other.save(out);
    }
    EXPECT_THROW(
        {
            try {
                Node loaded(path);
            } catch (const std::runtime_error& error) {
                EXPECT_NE(std::string(error.what()).find("does not belong to octree file"), std::string::npos);
                throw;
            }
        },
        std::runtime_error);

    // A save of a tree without a record removes the stale one.
    const Node plain(64, random_cloud(10, 23).points, Eigen::MatrixX3f(0, 3));
    ASSERT_TRUE(plain.point_rows.empty());
    plain.save(path);
    EXPECT_FALSE(std::filesystem::exists(folder / "tree.octree.ids"));
    EXPECT_TRUE(Node(path).point_rows.empty());
}

}  // namespace
}  // namespace tessark
