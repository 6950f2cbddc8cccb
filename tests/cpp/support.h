// What several C++ tests need: random clouds and trees, rows copied into the
// matrices the constructor takes, and one way to make a node by hand. Plain
// helpers without GoogleTest, so the fuzzer's seed writer uses them too.
#pragma once

#include "tessark/node.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tessark::test {

/// Positions and colours for the constructor from arrays.
struct Cloud {
    Eigen::MatrixX3d points;
    Eigen::MatrixX3f colours;
};

/// n positions with every coordinate uniform in [-1, 1) and, when coloured, n
/// colours drawn the same way (none otherwise), row by row from rng.
inline Cloud random_cloud(std::size_t n, std::mt19937_64& rng, bool coloured = true) {
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    Cloud cloud{Eigen::MatrixX3d(static_cast<Eigen::Index>(n), 3),
                Eigen::MatrixX3f(coloured ? static_cast<Eigen::Index>(n) : 0, 3)};
    for (Eigen::Index i = 0; i < cloud.points.rows(); ++i) {
        for (int a = 0; a < 3; ++a) {
            cloud.points(i, a) = coord(rng);
            if (coloured) cloud.colours(i, a) = static_cast<float>(coord(rng));
        }
    }
    return cloud;
}

/// The same from a generator seeded with seed: the same seed, the same cloud.
inline Cloud random_cloud(std::size_t n, std::uint64_t seed, bool coloured = true) {
    std::mt19937_64 rng(seed);
    return random_cloud(n, rng, coloured);
}

/// The tree the constructor builds from random_cloud(n, seed, coloured).
inline Node random_tree(std::size_t n, unsigned limit, std::uint64_t seed, bool coloured = true) {
    const Cloud cloud = random_cloud(n, seed, coloured);
    return Node(limit, cloud.points, cloud.colours);
}

/// An N x 3 matrix holding the given positions as its rows.
inline Eigen::MatrixX3d rows_of(const std::vector<Eigen::Vector3d>& positions) {
    Eigen::MatrixX3d rows(static_cast<Eigen::Index>(positions.size()), 3);
    for (std::size_t i = 0; i < positions.size(); ++i) rows.row(static_cast<Eigen::Index>(i)) = positions[i].transpose();
    return rows;
}

/// A node made by hand, exactly as given: its box, its points and colours in
/// that order (any counts, so shapes no build makes too) and its children.
inline Node make_node(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi,
                      const std::vector<Eigen::Vector3d>& points = {},
                      const std::vector<Eigen::Vector3f>& colours = {}, std::vector<Node> children = {}) {
    Node node;
    node.min_vertex = lo;
    node.max_vertex = hi;
    node.points.assign(points.begin(), points.end());
    node.points_rgb.assign(colours.begin(), colours.end());
    node.children = std::move(children);
    return node;
}

}  // namespace tessark::test
