// Writes the fuzzer's seed corpus: real files made by save, small enough for
// the fuzzer to mutate quickly, covering the shapes a file can take.
// Usage: tessark_fuzz_seeds DIRECTORY
#include "../cpp/support.h"
#include "tessark/node.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using tessark::Node;
using tessark::test::make_node;
using tessark::test::rows_of;

// Colours derived from the positions, so every seed has distinct, valid ones.
Eigen::MatrixX3f colours_for(const Eigen::MatrixX3d& points) {
    Eigen::MatrixX3f c(points.rows(), 3);
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        c.row(i) = Eigen::Vector3f(static_cast<float>(i % 7) / 7.0f, 0.25f, static_cast<float>(i % 3) / 3.0f);
    }
    return c;
}

// Points halving their distance to a corner: each one more level down.
Eigen::MatrixX3d converging_cloud(std::size_t n) {
    std::vector<Eigen::Vector3d> points{Eigen::Vector3d(1, 1, 1)};
    double step = 1.0;
    for (std::size_t i = 1; i < n; ++i, step *= 0.5) points.emplace_back(step, step * 0.75, step * 0.5);
    points.emplace_back(0, 0, 0);
    return rows_of(points);
}

// A tree no build makes but a file can hold: points beside children, a short
// colour list, a NaN position and a point outside its box.
Node odd_tree() {
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    const Eigen::Vector3d half(0.5, 0.5, 0.5);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Node> children;
    children.push_back(make_node(zero, half, {Eigen::Vector3d(0.25, 0.25, 0.25), Eigen::Vector3d(nan, 0, 0)},
                                 {Eigen::Vector3f(1, 0, 0)}));
    children.push_back(make_node(half, zero));
    return make_node(zero, Eigen::Vector3d(1, 1, 1), {half, Eigen::Vector3d(2, 0, 0)}, {}, std::move(children));
}

// A chain of single-child nodes, levels deep below the root: past
// Node::max_load_depth a file is rejected, which no build can produce.
Node chain(unsigned levels) {
    Node root;
    root.max_vertex = Eigen::Vector3d(1, 1, 1);
    Node* node = &root;
    for (unsigned i = 0; i < levels; ++i) {
        Node& child = node->children.emplace_back();
        child.max_vertex = node->max_vertex * 0.5;
        node = &child;
    }
    node->points.emplace_back(node->max_vertex * 0.5);
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path dir(argv[1]);
        std::filesystem::create_directories(dir);
        const Eigen::MatrixX3d one = rows_of({Eigen::Vector3d(0.5, -2.0, 3.0)});
        const Eigen::MatrixX3d duplicates =
            rows_of({Eigen::Vector3d(0.5, 0.5, 0.5), Eigen::Vector3d(0.5, 0.5, 0.5), Eigen::Vector3d(0.5, 0.5, 0.5),
                  Eigen::Vector3d(0.5, 0.5, 0.5), Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1)});
        const Eigen::MatrixX3d uniform = tessark::test::random_cloud(40, 7, false).points;
        const Eigen::MatrixX3d converging = converging_cloud(12);
        const Eigen::MatrixX3f none(0, 3);

        const std::vector<std::pair<std::string, Node>> seeds = [&] {
            std::vector<std::pair<std::string, Node>> s;
            s.emplace_back("empty-root", Node());
            s.emplace_back("built-empty", Node(4, Eigen::MatrixX3d(0, 3), none));
            s.emplace_back("single-point", Node(4, one, none));
            s.emplace_back("single-point-coloured", Node(4, one, colours_for(one)));
            s.emplace_back("duplicates", Node(2, duplicates, none));
            s.emplace_back("duplicates-coloured", Node(2, duplicates, colours_for(duplicates)));
            s.emplace_back("uniform", Node(4, uniform, none));
            s.emplace_back("uniform-coloured", Node(4, uniform, colours_for(uniform)));
            s.emplace_back("one-leaf-coloured", Node(64, uniform, colours_for(uniform)));
            s.emplace_back("nested", Node(1, converging, none));
            s.emplace_back("nested-coloured", Node(1, converging, colours_for(converging)));
            s.emplace_back("odd", odd_tree());
            s.emplace_back("chain-deepest", chain(Node::max_load_depth));
            s.emplace_back("chain-too-deep", chain(Node::max_load_depth + 1));
            return s;
        }();
        for (const auto& [name, tree] : seeds) tree.save(dir / ("seed-" + name + ".octree"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "writing seeds failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
