// Batches of rays: the default mode gives each ray what the plain walk gives
// it, the nearest mode what a search over every point gives, whatever the
// thread count; trees the compact copy cannot hold take the same rules; rays
// from one centre, which go by the leaves' shadows, give the walk's hits too.
#include "raycast/flat_tree.h"
#include "raycast/ray_cast.h"
#include "raycast/tile_cast.h"
#include "support.h"
#include "tessark/node.h"
#include "tessark/ray_batch.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include <omp.h>

namespace tessark {
namespace {

struct Rays {
    std::vector<double> origins;
    std::vector<double> directions;  ///< units times scales
    std::vector<double> radii;
    std::vector<double> widths;
    std::vector<double> units;   ///< each ray's direction of unit length
    std::vector<double> scales;  ///< powers of two, so that distances scale exactly

    /// Ray i's distance along its unit direction in units of its direction.
    double given(double distance, int i) const { return distance == -1.0 ? -1.0 : distance / scales[i]; }

    void add(const Eigen::Vector3d& origin, const Eigen::Vector3d& unit, double scale) {
        for (int a = 0; a < 3; ++a) {
            origins.push_back(origin[a]);
            units.push_back(unit[a]);
            directions.push_back(unit[a] * scale);
        }
        scales.push_back(scale);
    }

    RayBatch batch(std::int64_t rows, bool with_widths) const {
        const std::int64_t cols = static_cast<std::int64_t>(radii.size()) / rows;
        RayBatch rays;
        rays.rows = rows;
        rays.cols = cols;
        rays.origins = {origins.data(), 3 * cols, 3, 1};
        rays.directions = {directions.data(), 3 * cols, 3, 1};
        rays.radii = {radii.data(), cols, 1, 0};
        if (with_widths) rays.widths = {widths.data(), cols, 1, 0};
        return rays;
    }
};

// Rays from a point outside the cube [-1, 1]^3 towards random points in it;
// every third one twice the unit length and every seventh a quarter of it,
// every fifth with a bare line (radius 0).
Rays random_rays(int count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> coord(-1.2, 1.2);
    Rays rays;
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3d origin(0.3, -0.2, -4.0);
        const Eigen::Vector3d d = (Eigen::Vector3d(coord(rng), coord(rng), coord(rng)) - origin).normalized();
        rays.add(origin, d, i % 3 == 0 ? 2.0 : (i % 7 == 0 ? 0.25 : 1.0));
        rays.radii.push_back(i % 5 == 0 ? 0.0 : 0.03);
        rays.widths.push_back(i % 2 == 0 ? 0.02 : 0.0);
    }
    return rays;
}

// The nearest point within reach over every point, as the walk's hit test has it.
double nearest_of(const Eigen::MatrixX3d& points, const double* o, const double* d, double radius, double width) {
    double best = 1e10;
    bool found = false;
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        const double vx = points(i, 0) - o[0];
        const double vy = points(i, 1) - o[1];
        const double vz = points(i, 2) - o[2];
        const double t = vx * d[0] + vy * d[1] + vz * d[2];
        const double wx = vx - t * d[0];
        const double wy = vy - t * d[1];
        const double wz = vz - t * d[2];
        const double dist = std::sqrt(wx * wx + wy * wy + wz * wz);
        const bool inside = width != 0 ? t >= 0 && radius * t + width >= dist : radius * t >= dist;
        if (inside && t < best) {
            best = t;
            found = true;
        }
    }
    return found ? best : -1.0;
}

TEST(CastRays, DefaultModeIsTheRayCastAndNearestIsTheBruteForce) {
    const test::Cloud cloud = test::random_cloud(4000, 17);
    for (unsigned limit : {1u, 8u, 5000u}) {
        const Node tree(limit, cloud.points, cloud.colours);
        const Rays rays = random_rays(600, 3);
        for (int threads : {1, 3}) {
            omp_set_num_threads(threads);
            std::vector<float> colours(3 * 600);
            std::vector<double> distances(600);
            tree.cast_rays(rays.batch(20, false), false, colours.data(), distances.data());
            for (int i = 0; i < 600; ++i) {
                const Eigen::Vector3d o(&rays.origins[3 * i]);
                const Eigen::Vector3d d(&rays.units[3 * i]);
                const RayHit hit = tree.ray_cast(o, d, rays.radii[i]);
                const double want = rays.given(hit.distance, i);
                ASSERT_EQ(std::memcmp(&want, &distances[i], sizeof(double)), 0) << "ray " << i;
                ASSERT_EQ(hit.rgb, Eigen::Vector3f(&colours[3 * i])) << "ray " << i;
            }
            for (bool with_widths : {false, true}) {
                tree.cast_rays(rays.batch(1, with_widths), true, colours.data(), distances.data());
                for (int i = 0; i < 600; ++i) {
                    const double want = rays.given(nearest_of(cloud.points, &rays.origins[3 * i], &rays.units[3 * i],
                                                              rays.radii[i], with_widths ? rays.widths[i] : 0.0), i);
                    ASSERT_EQ(distances[i], want) << "limit " << limit << ", ray " << i;
                }
            }
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

TEST(CastRays, TreesTheCopyCannotHoldTakeTheSameRules) {
    // A root holding points beside its children, as a loaded file may.
    using Eigen::Vector3d;
    std::vector<Node> children;
    children.push_back(test::make_node(Vector3d(-1, -1, -1), Vector3d(0, 1, 1), {Vector3d(-0.5, 0.1, 0.2)}));
    children.push_back(test::make_node(Vector3d(0, -1, -1), Vector3d(1, 1, 1), {Vector3d(0.5, -0.1, 0.6)}));
    const Node tree = test::make_node(Vector3d(-1, -1, -1), Vector3d(1, 1, 1), {Vector3d(0.01, 0.0, 0.9)}, {},
                                      std::move(children));
    const Eigen::MatrixX3d points = test::rows_of({Vector3d(0.01, 0.0, 0.9), Vector3d(-0.5, 0.1, 0.2), Vector3d(0.5, -0.1, 0.6)});
    const Rays rays = random_rays(300, 5);
    std::vector<float> colours(3 * 300);
    std::vector<double> distances(300);
    tree.cast_rays(rays.batch(1, false), true, colours.data(), distances.data());
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(distances[i], rays.given(nearest_of(points, &rays.origins[3 * i], &rays.units[3 * i], rays.radii[i], 0.0), i));
    }
    tree.cast_rays(rays.batch(1, false), false, colours.data(), distances.data());
    for (int i = 0; i < 300; ++i) {
        const RayHit hit = tree.ray_cast(Vector3d(&rays.origins[3 * i]), Vector3d(&rays.units[3 * i]), rays.radii[i]);
        EXPECT_EQ(distances[i], rays.given(hit.distance, i));
    }
}


// Rays from one centre: towards the cube from outside, and all around from
// inside it (those far from the mean direction are walked), each ray with
// its own radius and some not of unit length (by powers of two).
Rays rays_from(const Eigen::Vector3d& origin, int count, bool all_around, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> coord(-1.2, 1.2);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> radius(0.005, 0.05);
    Rays rays;
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3d d = all_around ? Eigen::Vector3d(normal(rng) + 1.0, normal(rng), normal(rng)).normalized()
                                             : (Eigen::Vector3d(coord(rng), coord(rng), coord(rng)) - origin).normalized();
        rays.add(origin, d, i % 3 == 0 ? 4.0 : (i % 7 == 0 ? 0.5 : 1.0));
        rays.radii.push_back(radius(rng));
        rays.widths.push_back(0.0);
    }
    return rays;
}

// The row kernels this processor runs.
std::vector<std::pair<const char*, raycast::RowCast>> row_kernels() {
    std::vector<std::pair<const char*, raycast::RowCast>> kernels{{"portable", raycast::row_cast_portable}};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) kernels.emplace_back("avx2", raycast::row_cast_avx2);
    if (__builtin_cpu_supports("avx512f")) kernels.emplace_back("avx512", raycast::row_cast_avx512);
#endif
    return kernels;
}

// Runs check(kernel, rows) with each row kernel, on a grid of rays (tiles
// of its own, 30 rows) and on a list (1 row, runs ordered by where the rays
// go), at two thread counts; then the processor's own kernel and threads.
template <class Check>
void with_each_kernel(Check check) {
    for (const auto& [kernel, row_cast] : row_kernels()) {
        raycast::use_row_cast(row_cast);
        for (const auto& [rows, threads] : {std::pair{30, 1}, std::pair{30, 3}, std::pair{1, 3}}) {
            omp_set_num_threads(threads);
            check(kernel, rows);
        }
    }
    raycast::use_row_cast(nullptr);
    omp_set_num_threads(omp_get_num_procs());
}

TEST(CastRays, RaysFromOneCentreGiveTheRayCast) {
    const test::Cloud cloud = test::random_cloud(4000, 23);
    const int count = 3000;
    int shadowed = 0;
    for (unsigned limit : {1u, 8u, 64u}) {
        const Node tree(limit, cloud.points, cloud.colours);
        const auto flat = raycast::FlatTree::make(tree);
        // The root's centre lies on its three split planes; a hair above it,
        // the boxes below on y are entered nearer than those holding it.
        const Eigen::Vector3d middle = (tree.max_vertex + tree.min_vertex) * 0.5;
        for (const auto& [origin, all_around] : {std::pair{Eigen::Vector3d(0.3, -0.2, -4.0), false},
                                                 std::pair{Eigen::Vector3d(0.11, 0.23, -0.31), true},
                                                 std::pair{middle, true},
                                                 std::pair{Eigen::Vector3d(middle + Eigen::Vector3d(0, 1e-12, 0)), true}}) {
            const Rays rays = rays_from(origin, count, all_around, limit);
            // The cast takes every direction at unit length.
            unsigned near_sides = 0;
            shadowed += raycast::tiles_apply(*flat, origin.data(), 0.005, 1.0 + 1e-9, &near_sides);
            with_each_kernel([&](const char* kernel, int rows) {
                std::vector<float> colours(3 * count);
                std::vector<double> distances(count);
                tree.cast_rays(rays.batch(rows, false), false, colours.data(), distances.data());
                int seen = 0;
                for (int i = 0; i < count; ++i) {
                    const Eigen::Vector3d o(&rays.origins[3 * i]);
                    const Eigen::Vector3d d(&rays.units[3 * i]);
                    const RayHit hit = tree.ray_cast(o, d, rays.radii[i]);
                    const double want = rays.given(hit.distance, i);
                    ASSERT_EQ(std::memcmp(&want, &distances[i], sizeof(double)), 0)
                        << kernel << ", " << rows << " rows: ray " << i;
                    ASSERT_EQ(hit.rgb, Eigen::Vector3f(&colours[3 * i])) << kernel << ", " << rows << " rows: ray " << i;
                    seen += hit.distance > 0;
                }
                EXPECT_GT(seen, count / 8);
            });
        }
    }
    EXPECT_GE(shadowed, 10);  // most of these batches go by the shadows
}

// The nearest mode's rays from one centre go by the shadows of the boxes
// grown by their cones' reach: each kernel, on a grid and on a list, gives
// each ray what its own search gives it (the brute force's distance, ties to
// the lower node), colour and point id included.
TEST(CastRays, NearestRaysFromOneCentreGiveTheSearch) {
    const test::Cloud cloud = test::random_cloud(4000, 31);
    const int count = 1500;
    for (unsigned limit : {1u, 8u, 64u}) {
        const Node tree(limit, cloud.points, cloud.colours);
        const Eigen::Vector3d middle = (tree.max_vertex + tree.min_vertex) * 0.5;
        for (const auto& [origin, all_around] : {std::pair{Eigen::Vector3d(0.3, -0.2, -4.0), false},
                                                 std::pair{Eigen::Vector3d(0.11, 0.23, -0.31), true},
                                                 std::pair{middle, true}}) {
            Rays rays = rays_from(origin, count, all_around, limit + 100);
            // Some rays along a plane of axes, which the search takes as any other.
            for (int i = 0; i < count; i += 13) {
                Eigen::Vector3d unit(&rays.units[3 * i]);
                unit[1] = 0.0;
                unit.normalize();
                for (int a = 0; a < 3; ++a) {
                    rays.units[3 * i + a] = unit[a];
                    rays.directions[3 * i + a] = unit[a] * rays.scales[i];  // exact: scales are powers of two
                }
            }
            // Each ray's own search: in batches too small for the shadows.
            std::vector<float> want_colours(3 * count);
            std::vector<double> want(count);
            std::vector<std::int64_t> want_ids(count);
            for (int first = 0; first < count; first += 100) {
                Rays part;
                for (int i = first; i < first + 100; ++i) {
                    for (int a = 0; a < 3; ++a) {
                        part.origins.push_back(rays.origins[3 * i + a]);
                        part.directions.push_back(rays.directions[3 * i + a]);
                    }
                    part.radii.push_back(rays.radii[i]);
                }
                tree.cast_rays(part.batch(1, false), true, want_colours.data() + 3 * first, want.data() + first,
                               want_ids.data() + first);
            }
            int seen = 0;
            for (int i = 0; i < count; i += 7) {
                const double brute = nearest_of(cloud.points, &rays.origins[3 * i], &rays.units[3 * i], rays.radii[i], 0.0);
                ASSERT_EQ(want[i], rays.given(brute, i)) << "ray " << i;
            }
            for (int i = 0; i < count; ++i) seen += want[i] > 0;
            EXPECT_GT(seen, count / 8);
            with_each_kernel([&](const char* kernel, int rows) {
                std::vector<float> colours(3 * count);
                std::vector<double> distances(count);
                std::vector<std::int64_t> ids(count);
                tree.cast_rays(rays.batch(rows, false), true, colours.data(), distances.data(), ids.data());
                for (int i = 0; i < count; ++i) {
                    ASSERT_EQ(std::memcmp(&want[i], &distances[i], sizeof(double)), 0)
                        << kernel << ", " << rows << " rows: ray " << i;
                    ASSERT_EQ(want_ids[i], ids[i]) << kernel << ", " << rows << " rows: ray " << i;
                    ASSERT_EQ(Eigen::Vector3f(&want_colours[3 * i]), Eigen::Vector3f(&colours[3 * i]))
                        << kernel << ", " << rows << " rows: ray " << i;
                }
            });
        }
    }
}

// A map's rays: parallel, along an axis or beside one, with footprints,
// some running exactly within the root's split planes. The walk takes their
// slab tests by products where the direction allows; the hits are still the
// plain walk's, to the bit. In the nearest mode, neighbouring rays without
// cones share their search: each still gets the brute force's distance, and
// the point each ray's own search takes, on a cloud whose heights come in
// steps of 0.1, so that many points tie.
TEST(CastRays, ParallelRaysWithFootprintsGiveTheRayCast) {
    test::Cloud cloud = test::random_cloud(4000, 31);
    for (Eigen::Index i = 0; i < cloud.points.rows(); ++i) cloud.points(i, 2) = std::round(cloud.points(i, 2) * 10) / 10;
    for (unsigned limit : {1u, 8u, 64u}) {
        const Node tree(limit, cloud.points, cloud.colours);
        const Eigen::Vector3d middle = (tree.max_vertex + tree.min_vertex) * 0.5;
        Node::RayQueue queue;
        // Each direction with its length, a power of two (or 1 within
        // rounding, which the cast takes as it is).
        for (const auto& [direction, scale] : {std::pair{Eigen::Vector3d(0, 0, -1), 1.0},
                                               std::pair{Eigen::Vector3d(0, 0, -2), 2.0},
                                               std::pair{Eigen::Vector3d(0.5, 0, 0), 0.5},
                                               std::pair{Eigen::Vector3d(0, 0.6, -0.8), 1.0}}) {
          // A grid of 24 x 25 origins across the direction, through the
          // root's middle, 3 before it (outside the cloud) and 0.3 (inside).
          for (double back : {3.0, 0.3}) {
            const Eigen::Vector3d unit = direction.normalized();
            const Eigen::Vector3d start = middle - back * unit;
            Eigen::Index least = 0;
            unit.cwiseAbs().minCoeff(&least);
            Eigen::Vector3d across = Eigen::Vector3d::Zero();
            across[least] = 1.0;
            const Eigen::Vector3d down = unit.cross(across);
            Rays rays;
            for (int r = -12; r < 12; ++r) {
                for (int c = -12; c <= 12; ++c) {
                    rays.add(start + (c * 0.07) * across + (r * 0.07) * down, direction / scale, scale);
                    rays.radii.push_back(c % 3 == 0 ? 0.01 : 0.0);
                    rays.widths.push_back(0.04);
                }
            }
            const int count = static_cast<int>(rays.radii.size());
            std::vector<float> colours(3 * count);
            std::vector<double> distances(count);
            tree.cast_rays(rays.batch(24, true), false, colours.data(), distances.data());
            int seen = 0;
            for (int i = 0; i < count; ++i) {
                const Eigen::Vector3d o(&rays.origins[3 * i]);
                const RayHit hit =
                    raycast::ray_cast_reach(tree, o, direction / scale, rays.radii[i], rays.widths[i], queue);
                const double want = hit.distance == -1.0 ? -1.0 : hit.distance / scale;
                ASSERT_EQ(std::memcmp(&want, &distances[i], sizeof(double)), 0)
                    << "limit " << limit << ", direction " << direction.transpose() << ", ray " << i;
                ASSERT_EQ(hit.rgb, Eigen::Vector3f(&colours[3 * i])) << "ray " << i;
                seen += hit.distance > 0;
            }
            EXPECT_GT(seen, count / 4);

            std::fill(rays.radii.begin(), rays.radii.end(), 0.0);
            std::vector<std::int64_t> ids(count);
            tree.cast_rays(rays.batch(24, true), true, colours.data(), distances.data(), ids.data());
            for (int i = 0; i < count; ++i) {
                const double want = rays.given(nearest_of(cloud.points, &rays.origins[3 * i], &rays.units[3 * i], 0.0,
                                                          rays.widths[i]), i);
                ASSERT_EQ(distances[i], want) << "limit " << limit << ", ray " << i;
                // The ray alone takes its own search.
                float colour[3];
                double distance;
                std::int64_t id;
                RayBatch alone = rays.batch(1, true);
                alone.cols = 1;
                alone.origins.data += 3 * i;
                alone.directions.data += 3 * i;
                alone.radii.data += i;
                alone.widths.data += i;
                tree.cast_rays(alone, true, colour, &distance, &id);
                ASSERT_EQ(std::memcmp(&distance, &distances[i], sizeof(double)), 0) << "ray " << i;
                ASSERT_EQ(id, ids[i]) << "limit " << limit << ", ray " << i;
                ASSERT_EQ(Eigen::Vector3f(colour), Eigen::Vector3f(&colours[3 * i])) << "ray " << i;
            }
          }
        }
    }
}

// A map's rays with a footprint far below the squares' range: a point
// 1e-165 off the line has a square that the hit test's sum loses, so it is
// a hit for a footprint of 1e-170, and a quicker test by its offset alone
// must not drop it. The nearest mode takes it; the default mode gives the
// plain walk's hit. A tile of rays at once and each ray alone.
TEST(CastRays, FootprintsBelowTheSquaresRangeKeepTheirHits) {
    // One leaf of 16 points, so that the points go by eights.
    Eigen::MatrixX3d points(16, 3);
    Eigen::MatrixX3f colours = Eigen::MatrixX3f::Constant(16, 3, 0.5f);
    for (int i = 0; i < 16; ++i) points.row(i) << 0.5 + 0.01 * i, -0.5, 0.1 * i - 0.5;
    points.row(3) << 1e-165, 0, 0.5;  // off the line by 1e-165: a hit at t = 0.5
    points.row(9) << 0, 0, 0.25;      // on it: a hit at t = 0.75
    colours.row(3) << 1, 0, 0;
    const Node tree(64, points, colours);
    Rays rays;
    for (int i = 0; i < 64; ++i) {
        rays.add(Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, -1), 1.0);
        rays.radii.push_back(0.0);
        rays.widths.push_back(1e-170);
    }
    for (bool nearest : {false, true}) {
        for (std::int64_t rows : {8, 1}) {
            std::vector<float> colour(3 * 64);
            std::vector<double> distances(64);
            RayBatch batch = rays.batch(rows, true);
            if (rows == 1) batch.cols = 1;  // the ray alone
            tree.cast_rays(batch, nearest, colour.data(), distances.data());
            Node::RayQueue queue;
            const RayHit walk =
                raycast::ray_cast_reach(tree, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, -1), 0.0, 1e-170, queue);
            const RayHit want = nearest ? RayHit{0.5, Eigen::Vector3f(1, 0, 0)} : walk;
            EXPECT_EQ(distances[0], want.distance) << (nearest ? "nearest" : "default") << ", rows " << rows;
            EXPECT_EQ(Eigen::Vector3f(colour.data()), want.rgb);
        }
    }
}

// What no ray can take is refused before any ray is cast, wherever it lies,
// and a value broadcast to every ray (strides of 0) is refused the same way.
TEST(CastRays, ZeroDirectionsAndNegativeReachesAreRefusedFirst) {
    const Node tree = test::random_tree(500, 8, 29);
    const double zero[3] = {0.0, -0.0, 0.0};
    const double negative = -0.01;
    struct Case {
        const char* message;
        std::int64_t rows;                      // of the 12 rays
        std::function<void(Rays&)> value;       // a value changed
        std::function<void(RayBatch&)> field;   // or a field broadcast
    };
    const auto same = [](auto&) {};
    const std::vector<Case> cases{
        {"directions must not be zero, but ray (1, 2)'s is", 2,
         [](Rays& r) { std::fill_n(r.directions.begin() + 3 * 8, 3, -0.0); }, same},
        {"directions must not be zero, but ray 0's is", 1, same, [&](RayBatch& b) { b.directions = {zero, 0, 0, 1}; }},
        {"radii must not be negative", 3, [](Rays& r) { r.radii[11] = -1e-300; }, same},
        {"radii must not be negative", 1, same, [&](RayBatch& b) { b.radii = {&negative, 0, 0, 0}; }},
        {"widths must not be negative", 1, same, [&](RayBatch& b) { b.widths = {&negative, 0, 0, 0}; }},
    };
    for (const Case& c : cases) {
        Rays rays = random_rays(12, 7);
        c.value(rays);
        RayBatch batch = rays.batch(c.rows, true);
        c.field(batch);
        std::vector<float> colours(3 * 12, 7.0f);
        std::vector<double> distances(12, 7.0);
        for (bool nearest : {false, true}) {
            try {
                tree.cast_rays(batch, nearest, colours.data(), distances.data());
                ADD_FAILURE() << "accepted: " << c.message;
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), c.message);
            }
        }
        EXPECT_EQ(distances, std::vector<double>(12, 7.0)) << c.message;
    }
}

}  // namespace
}  // namespace tessark
