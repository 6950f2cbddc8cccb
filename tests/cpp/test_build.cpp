// What only C++ can see of the build and the two walks (len and test):
// exact child boxes and their order, which point went to which leaf, colours
// following their points, and list entries relinked rather than copied.
#include "support.h"
#include "tessark/node.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Eigen::Vector3d;
using Eigen::Vector3f;
using tessark::Node;
using tessark::test::make_node;
using tessark::test::rows_of;

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr unsigned max_depth = Node::max_depth;

bool same_bits(const Vector3d& a, const Vector3d& b) { return std::memcmp(a.data(), b.data(), sizeof(double) * 3) == 0; }

std::string show(const Vector3d& v) {
    return "(" + std::to_string(v.x()) + ", " + std::to_string(v.y()) + ", " + std::to_string(v.z()) + ")";
}

// One node of an expected tree, in depth-first pre-order.
struct Expected {
    unsigned depth;
    Vector3d lo, hi;
    std::vector<int> rows;  // input rows held, in the order held; empty for inner nodes
};

// A root filled by hand, with the address of every position and colour list entry
// recorded before the split, so that the test can tell which entry went where.
struct HandTree {
    Node root;
    std::vector<Vector3d> input;
    std::vector<const Vector3d*> point_at;
    std::vector<const Vector3f*> colour_at;

    HandTree(const std::vector<Vector3d>& points, bool coloured) : input(points) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            root.points.push_back(points[i]);
            point_at.push_back(&root.points.back());
            if (coloured) {
                root.points_rgb.emplace_back(float(i), float(2 * i), float(3 * i));
                colour_at.push_back(&root.points_rgb.back());
            }
        }
    }

    // Every node in pre-order with its depth, checking on the way that each entry is one
    // recorded before the split (not a copy), that its value is unchanged and that its
    // colour entry is the one recorded for the same row.
    std::vector<Expected> walk() const {
        std::vector<Expected> out;
        visit(root, 0, out);
        return out;
    }

private:
    int row_of(const Vector3d* p) const {
        for (std::size_t i = 0; i < point_at.size(); ++i) {
            if (point_at[i] == p) return static_cast<int>(i);
        }
        return -1;
    }

    void visit(const Node& node, unsigned depth, std::vector<Expected>& out) const {
        Expected e{depth, node.min_vertex, node.max_vertex, {}};
        for (const Vector3d& p : node.points) {
            const int row = row_of(&p);
            EXPECT_NE(row, -1) << "a position entry was copied, not relinked: " << show(p);
            if (row >= 0) {
                EXPECT_TRUE(same_bits(p, input[static_cast<std::size_t>(row)]));
            }
            e.rows.push_back(row);
        }
        if (colour_at.empty()) {
            EXPECT_TRUE(node.points_rgb.empty());
        } else {
            EXPECT_EQ(node.points_rgb.size(), node.points.size());
            auto colour = node.points_rgb.begin();
            for (std::size_t j = 0; j < e.rows.size() && colour != node.points_rgb.end(); ++j, ++colour) {
                const int row = e.rows[j];
                if (row >= 0) {
                    EXPECT_EQ(&*colour, colour_at[static_cast<std::size_t>(row)]) << "row " << row;
                }
            }
        }
        out.push_back(e);
        for (const Node& child : node.children) visit(child, depth + 1, out);
    }
};

void expect_tree(const std::vector<Expected>& actual, const std::vector<Expected>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE("node " + std::to_string(i) + " in pre-order");
        EXPECT_EQ(actual[i].depth, expected[i].depth);
        EXPECT_TRUE(same_bits(actual[i].lo, expected[i].lo)) << show(actual[i].lo) << " vs " << show(expected[i].lo);
        EXPECT_TRUE(same_bits(actual[i].hi, expected[i].hi)) << show(actual[i].hi) << " vs " << show(expected[i].hi);
        EXPECT_EQ(actual[i].rows, expected[i].rows);
    }
}

// The root box: a running minimum and maximum that only a strictly
// smaller or greater coordinate replaces; the zero box for no points.
std::pair<Vector3d, Vector3d> reference_box(const std::vector<Vector3d>& pts) {
    if (pts.empty()) return {Vector3d::Zero(), Vector3d::Zero()};
    Vector3d lo = pts[0], hi = pts[0];
    for (const Vector3d& p : pts) {
        for (int a = 0; a < 3; ++a) {
            if (p[a] < lo[a]) lo[a] = p[a];
            if (p[a] > hi[a]) hi[a] = p[a];
        }
    }
    return {lo, hi};
}

std::vector<Expected> reference_tree(const std::vector<Vector3d>& pts, unsigned limit);

// The octant split done the slow, obvious way, with the project's stop rules.
void reference(const std::vector<Vector3d>& pts, const std::vector<int>& rows, const Vector3d& lo,
               const Vector3d& hi, unsigned limit, unsigned depth, std::vector<Expected>& out) {
    bool identical = true;
    for (int r : rows) identical = identical && same_bits(pts[std::size_t(r)], pts[std::size_t(rows[0])]);
    if (rows.size() <= limit || depth >= max_depth || identical) {
        out.push_back({depth, lo, hi, rows});
        return;
    }
    out.push_back({depth, lo, hi, {}});
    std::vector<int> octant[8];
    for (int r : rows) {
        int k = 0;
        for (int a = 0; a < 3; ++a) {
            if (pts[std::size_t(r)][a] - (hi[a] + lo[a]) * 0.5 > 0) k += 1 << a;
        }
        octant[k].push_back(r);
    }
    for (int k = 0; k < 8; ++k) {
        if (octant[k].empty()) continue;
        Vector3d child_lo, child_hi;
        for (int a = 0; a < 3; ++a) {
            const double h = (hi[a] - lo[a]) * 0.5;
            const double b = (k >> a) & 1;
            child_lo[a] = lo[a] + b * h;
            child_hi[a] = hi[a] - (1.0 - b) * h;
        }
        reference(pts, octant[k], child_lo, child_hi, limit, depth + 1, out);
    }
}

std::vector<Expected> reference_tree(const std::vector<Vector3d>& pts, unsigned limit) {
    std::vector<int> rows(pts.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int>(i);
    const auto [lo, hi] = reference_box(pts);
    std::vector<Expected> out;
    reference(pts, rows, lo, hi, limit, 0, out);
    return out;
}

// --- hand-worked splits -------------------------------------------------------------

struct SplitCase {
    std::string name;
    Vector3d lo, hi;  // the box given to the root by hand
    std::vector<Vector3d> points;
    unsigned limit;
    std::vector<Expected> tree;
};

// Eight points around c = (0, 11, 104) in a box with h = (4, 1, 4), one per octant,
// given in decreasing octant order: the children must come out in increasing order.
std::vector<Vector3d> one_per_octant() {
    std::vector<Vector3d> pts;
    for (int k = 7; k >= 0; --k) pts.emplace_back(k & 1 ? 1 : -1, 11 + (k & 2 ? 0.5 : -0.5), 104 + (k & 4 ? 3 : -3));
    return pts;
}

std::vector<Expected> one_per_octant_tree() {
    const Vector3d lo(-4, 10, 100), hi(4, 12, 108), h(4, 1, 4);
    std::vector<Expected> tree{{0, lo, hi, {}}};
    for (int k = 0; k < 8; ++k) {
        const Vector3d b(k & 1, (k >> 1) & 1, (k >> 2) & 1);
        tree.push_back({1, lo + b.cwiseProduct(h), hi - (Vector3d::Ones() - b).cwiseProduct(h), {7 - k}});
    }
    return tree;
}

const Vector3d O(0, 0, 0), I(1, 1, 1), H(0.5, 0.5, 0.5);

std::vector<SplitCase> split_cases() {
    return {
        {"worked_example", O, 2 * I, {O, I, 2 * I}, 1,
         {{0, O, 2 * I, {}}, {1, O, I, {}}, {2, O, H, {0}}, {2, H, I, {1}}, {1, I, 2 * I, {2}}}},
        {"one_per_octant_in_octant_order", {-4, 10, 100}, {4, 12, 108}, one_per_octant(), 1, one_per_octant_tree()},
        // Centre-plane coordinates and NaN go low on every axis, at the root and one level down.
        {"centre_plane_and_nan_go_low", O, 2 * I,
         {I, {1.5, 1, 1}, {1, 1.5, 1}, {1, 1, 1.5}, {nan_, 1.5, 0.5}, {0.5, nan_, 1.5}, {1.5, 0.5, nan_}}, 1,
         {{0, O, 2 * I, {}},
          {1, O, I, {0}},
          {1, {1, 0, 0}, {2, 1, 1}, {}},
          {2, {1, 0, 0}, {1.5, 0.5, 0.5}, {6}},
          {2, {1, 0.5, 0.5}, {1.5, 1, 1}, {1}},
          {1, {0, 1, 0}, {1, 2, 1}, {}},
          {2, {0, 1, 0}, {0.5, 1.5, 0.5}, {4}},
          {2, {0.5, 1, 0.5}, {1, 1.5, 1}, {2}},
          {1, {0, 0, 1}, {1, 1, 2}, {}},
          {2, {0, 0, 1}, {0.5, 0.5, 1.5}, {5}},
          {2, {0.5, 0.5, 1}, {1, 1, 1.5}, {3}}}},
        {"boxes_halve_the_parent_not_the_points", O, 8 * I, {I, 1.5 * I}, 1,
         {{0, O, 8 * I, {}}, {1, O, 4 * I, {}}, {2, O, 2 * I, {}}, {3, O, I, {0}}, {3, I, 2 * I, {1}}}},
        {"order_kept_in_a_leaf", O, 2 * I, {{0.5, 0, 0}, 2 * I, {0, 0.25, 0}, {0.1, 0.1, 0.1}}, 3,
         {{0, O, 2 * I, {}}, {1, O, I, {0, 2, 3}}, {1, I, 2 * I, {1}}}},
        {"under_the_limit_stays_a_leaf", O, 2 * I, {O, I, 2 * I}, 3, {{0, O, 2 * I, {0, 1, 2}}}},
        {"copies_stay_together_over_the_limit", O, 2 * I, {O, O, O, 2 * I}, 1,
         {{0, O, 2 * I, {}}, {1, O, I, {0, 1, 2}}, {1, I, 2 * I, {3}}}},
        {"limit_0", O, 2 * I, {2 * I, O, 2 * I}, 0, {{0, O, 2 * I, {}}, {1, O, I, {1}}, {1, I, 2 * I, {0, 2}}}},
        {"no_points", O, I, {}, 0, {{0, O, I, {}}}},
    };
}

class SplitTest : public ::testing::TestWithParam<std::tuple<SplitCase, bool>> {};

TEST_P(SplitTest, ChildBoxesOrderAndPointsAreExact) {
    const auto& [c, coloured] = GetParam();
    HandTree t(c.points, coloured);
    t.root.min_vertex = c.lo;
    t.root.max_vertex = c.hi;
    t.root.split(c.limit);
    expect_tree(t.walk(), c.tree);
}

INSTANTIATE_TEST_SUITE_P(HandWorked, SplitTest, ::testing::Combine(::testing::ValuesIn(split_cases()), ::testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_coloured" : "");
                         });

// --- random clouds against the reference ------------------------------------------------

struct CloudCase {
    std::string name;
    int n;
    unsigned limit;
    int grid;  // 0: uniform reals; otherwise integer coordinates 0 .. grid - 1 (ties and copies)
    unsigned seed;
    bool specials;  // some NaN coordinates and negative zeros
};

// The colour of row i is (i, 2i, 3i): unique, so a colour names its row even among copies.
Eigen::MatrixX3f row_colours(std::size_t n) {
    Eigen::MatrixX3f colours(static_cast<Eigen::Index>(n), 3);
    for (Eigen::Index i = 0; i < colours.rows(); ++i) colours.row(i) << float(i), float(2 * i), float(3 * i);
    return colours;
}

// A tree from the constructor in pre-order; the rows come from the row colours,
// and each position is checked against the row its colour names.
std::vector<Expected> walk_by_colour(const Node& node, const std::vector<Vector3d>& pts, unsigned depth = 0) {
    std::vector<Expected> out{{depth, node.min_vertex, node.max_vertex, {}}};
    EXPECT_EQ(node.points_rgb.size(), node.points.size());
    auto p = node.points.begin();
    for (const Vector3f& colour : node.points_rgb) {
        const int row = static_cast<int>(colour.x());
        out[0].rows.push_back(row);
        EXPECT_EQ(colour, Vector3f(float(row), float(2 * row), float(3 * row)));
        if (p != node.points.end()) {
            EXPECT_TRUE(same_bits(*p++, pts[std::size_t(row)])) << "row " << row;
        }
    }
    for (const Node& child : node.children) {
        const std::vector<Expected> below = walk_by_colour(child, pts, depth + 1);
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

enum class Path { split, split_coloured, constructor_coloured };

std::string path_name(Path path) {
    switch (path) {
        case Path::split: return "split";
        case Path::split_coloured: return "split_coloured";
        default: return "constructor_coloured";
    }
}

class ReferenceTest : public ::testing::TestWithParam<std::tuple<CloudCase, Path>> {};

TEST_P(ReferenceTest, BuildEqualsBruteForce) {
    const auto& [c, path] = GetParam();
    std::mt19937_64 rng(c.seed);
    std::uniform_real_distribution<double> real(-1.0, 1.0);
    std::uniform_int_distribution<int> integer(0, std::max(c.grid - 1, 0));
    std::vector<Vector3d> pts;
    for (int i = 0; i < c.n; ++i) {
        if (c.grid) pts.emplace_back(integer(rng), integer(rng), integer(rng));
        else pts.emplace_back(real(rng), real(rng) * 3 + 7, real(rng) * 0.01);
        if (c.specials && i % 13 == 1) pts.back() *= -0.0;
        if (c.specials && i % 17 == 2) pts.back()[i % 3] = nan_;
    }
    if (path == Path::constructor_coloured) {
        const Node built(c.limit, rows_of(pts), row_colours(pts.size()));
        expect_tree(walk_by_colour(built, pts), reference_tree(pts, c.limit));
    } else {
        HandTree t(pts, path == Path::split_coloured);
        t.root.update_vertices();  // the box is part of what is compared
        t.root.split(c.limit);
        expect_tree(t.walk(), reference_tree(pts, c.limit));
    }
}

INSTANTIATE_TEST_SUITE_P(Clouds, ReferenceTest,
                         ::testing::Combine(::testing::Values(CloudCase{"uniform", 3000, 8, 0, 7, false},
                                                              CloudCase{"uniform_limit_1", 500, 1, 0, 8, false},
                                                              CloudCase{"grid", 1500, 4, 6, 9, false},
                                                              CloudCase{"grid_limit_0", 400, 0, 4, 10, false},
                                                              CloudCase{"uniform_nan_negative_zero", 800, 2, 0, 11, true},
                                                              CloudCase{"grid_nan_negative_zero", 800, 3, 5, 12, true}),
                                            ::testing::Values(Path::split, Path::split_coloured, Path::constructor_coloured)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" + path_name(std::get<1>(info.param));
                         });

// --- stop rules --------------------------------------------------------------------------

TEST(Split, InseparablePointsStopAtMaxDepth) {
    // 0.0 and -0.0 always share an octant but are not bit-identical.
    HandTree t({{0.0, 1, 1}, {-0.0, 1, 1}, {0.0, 1, 1}}, true);
    t.root.update_vertices();
    t.root.split(1);
    const std::vector<Expected> nodes = t.walk();
    ASSERT_EQ(nodes.size(), max_depth + 1);
    for (unsigned d = 0; d < max_depth; ++d) EXPECT_TRUE(nodes[d].rows.empty());
    EXPECT_EQ(nodes.back().depth, max_depth);
    EXPECT_EQ(nodes.back().rows, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(t.root.len(), std::make_tuple(std::int64_t(max_depth + 1), std::int64_t(max_depth), std::int64_t(3)));
}

TEST(Split, MoreColoursThanPointsThrows) {
    Node node;
    node.max_vertex = Vector3d::Ones();
    node.points = {Vector3d::Zero(), Vector3d::Ones()};
    node.points_rgb = {Vector3f::Zero(), Vector3f::Zero(), Vector3f::Zero()};
    try {
        node.split(1);
        FAIL() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "Expected points of source node to be empty after splitting!");
    }
}

TEST(Split, FewerColoursThanPointsGoToTheFirstPoints) {
    Node node;
    node.max_vertex = 2 * Vector3d::Ones();
    node.points = {2 * Vector3d::Ones(), Vector3d::Zero(), 2 * Vector3d::Ones()};
    node.points_rgb = {Vector3f(1, 1, 1), Vector3f(2, 2, 2)};
    node.split(1);
    ASSERT_EQ(node.children.size(), 2u);
    EXPECT_EQ(node.children[0].points_rgb, (std::list<Vector3f>{Vector3f(2, 2, 2)}));
    EXPECT_EQ(node.children[1].points_rgb, (std::list<Vector3f>{Vector3f(1, 1, 1)}));
    EXPECT_EQ(node.children[1].points.size(), 2u);
}

// --- the constructor from arrays ----------------------------------------------------------

TEST(Construct, RootBoxForFewPoints) {
    const Node none(4, Eigen::MatrixX3d(0, 3), Eigen::MatrixX3f(0, 3));
    EXPECT_TRUE(same_bits(none.min_vertex, Vector3d::Zero()));
    EXPECT_TRUE(same_bits(none.max_vertex, Vector3d::Zero()));
    EXPECT_TRUE(none.points.empty() && none.children.empty());

    const Vector3d p(1.5, -2, 7);
    const Node one(4, rows_of({p}), Eigen::MatrixX3f(0, 3));
    EXPECT_TRUE(same_bits(one.min_vertex, p));
    EXPECT_TRUE(same_bits(one.max_vertex, p));
    EXPECT_NO_THROW(one.test());

    // Strict comparisons only: a NaN after the first position never enters the box.
    const Node nan_later(4, rows_of({{0, 5, 0}, {nan_, nan_, 1}, {2, 3, nan_}}), Eigen::MatrixX3f(0, 3));
    EXPECT_TRUE(same_bits(nan_later.min_vertex, Vector3d(0, 3, 0)));
    EXPECT_TRUE(same_bits(nan_later.max_vertex, Vector3d(2, 5, 1)));

    // Equal coordinates never replace a bound: the first point's zeros stay, whatever their sign.
    const Node zeros(4, rows_of({{0.0, -0.0, 0.0}, {-0.0, 0.0, -0.0}}), Eigen::MatrixX3f(0, 3));
    EXPECT_TRUE(same_bits(zeros.min_vertex, Vector3d(0.0, -0.0, 0.0)));
    EXPECT_TRUE(same_bits(zeros.max_vertex, Vector3d(0.0, -0.0, 0.0)));
}

TEST(Construct, ColourCountMustBeZeroOrMatch) {
    for (const auto& [n, m] : std::vector<std::pair<int, int>>{{0, 3}, {5, 3}, {3, 5}}) {
        try {
            Node(1, Eigen::MatrixX3d::Zero(n, 3), Eigen::MatrixX3f::Zero(m, 3));
            ADD_FAILURE() << n << " positions, " << m << " colours: no exception";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "Expected points_rgb to be empty or match points size");
        }
    }
}

bool same_tree(const Node& a, const Node& b) {
    if (!same_bits(a.min_vertex, b.min_vertex) || !same_bits(a.max_vertex, b.max_vertex)) return false;
    if (a.points.size() != b.points.size() || a.points_rgb != b.points_rgb) return false;
    if (!std::equal(a.points.begin(), a.points.end(), b.points.begin(), same_bits)) return false;
    if (a.children.size() != b.children.size()) return false;
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        if (!same_tree(a.children[i], b.children[i])) return false;
    }
    return true;
}

// Built with ThreadSanitizer: GCC says so with a macro, clang with a feature.
#if defined(__SANITIZE_THREAD__)
#define TESSARK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSARK_THREAD_SANITIZER 1
#endif
#endif

TEST(Construct, ThreadCountDoesNotChangeTheTree) {
#if defined(TESSARK_THREAD_SANITIZER)
    // Under ThreadSanitizer with LLVM's OpenMP tool Archer, nested parallel
    // regions (turned on below) give a false report: TSan flags a loop bound
    // reused on the stack after the inner team has finished, and a short
    // OpenMP program without our code gives the same one. The plain and the
    // AddressSanitizer runs keep this test; every other test runs under TSan.
    GTEST_SKIP() << "nested parallel regions give a false report under ThreadSanitizer with Archer";
#endif
    std::mt19937_64 rng(9);
    std::normal_distribution<double> g;
    Eigen::MatrixX3d pts(50000, 3);
    for (Eigen::Index i = 0; i < pts.rows(); ++i) pts.row(i) << g(rng), g(rng), g(rng) * 1e-3;
    const Eigen::MatrixX3f colours = pts.cast<float>();

    const int threads = omp_get_max_threads();
    const int levels = omp_get_max_active_levels();
    omp_set_num_threads(1);
    const Node one(8, pts, colours);
    omp_set_num_threads(4);
    omp_set_max_active_levels(8);
    const Node many(8, pts, colours);
    omp_set_num_threads(threads);
    omp_set_max_active_levels(levels);
    EXPECT_TRUE(same_tree(one, many));
}

// --- copies and moves of the record -----------------------------------------------------------

TEST(Record, MoveRelinksAndCopyIsDeep) {
    HandTree t({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, true);
    t.root.update_vertices();
    t.root.split(1);
    const Node copy(t.root);
    EXPECT_TRUE(same_tree(copy, t.root));
    EXPECT_NE(&copy.children[1].points.front(), &t.root.children[1].points.front());

    const Vector3d* leaf_point = &t.root.children[1].points.front();
    Node moved(std::move(t.root));
    EXPECT_EQ(&moved.children[1].points.front(), leaf_point);
    EXPECT_TRUE(t.root.children.empty());
    EXPECT_TRUE(same_tree(copy, moved));
}

// --- len and test ----------------------------------------------------------------------------

static_assert(std::is_same_v<decltype(std::declval<const Node&>().len()),
                             std::tuple<std::int64_t, std::int64_t, std::int64_t>>,
              "len counts in 64 bits");

struct WalkCase {
    std::string name;
    Node tree;
    std::tuple<std::int64_t, std::int64_t, std::int64_t> len;
    const char* error;  // nullptr: test() passes
};

constexpr const char* structure = "Node must either have children or have points!";
constexpr const char* outside = "Found point outside node bounds!";

std::vector<WalkCase> walk_cases() {
    const Vector3d up = Vector3d(std::nextafter(1.0, 2.0), 1, 1);
    const std::vector<Vector3f> five_colours(5, Vector3f::Zero());
    return {
        {"lone_empty_root", make_node(O, O), {1, 0, 0}, structure},
        {"lone_root", make_node(O, I, {O, H, I}), {1, 0, 3}, nullptr},
        {"on_every_face", make_node(O, {1, 2, 3}, {O, {1, 2, 3}, {1, 0, 3}, {0, 2, 0}}), {1, 0, 4}, nullptr},
        {"nan_passes", make_node(O, I, {{nan_, 0.5, 0.5}, {0.5, nan_, 0.5}}), {1, 0, 2}, nullptr},
        {"ulp_above_x", make_node(O, I, {H, up}), {1, 0, 2}, outside},
        {"above_y", make_node(O, I, {{0.5, 1.5, 0.5}}), {1, 0, 1}, outside},
        {"below_z", make_node(O, I, {{0.5, 0.5, -1e-300}}), {1, 0, 1}, outside},
        {"colours_ignored", make_node(O, I, {O, I}, five_colours), {1, 0, 2}, nullptr},
        {"leaf_children", make_node(O, 2 * I, {}, {}, {make_node(O, I, {O}), make_node(I, 2 * I, {I, 2 * I})}), {3, 1, 3},
         nullptr},
        {"points_and_children", make_node(O, 2 * I, {I}, {}, {make_node(O, I, {O})}), {2, 1, 2}, structure},
        {"empty_leaf", make_node(O, 2 * I, {}, {}, {make_node(O, I, {O}), make_node(I, 2 * I)}), {3, 1, 1}, structure},
        {"deeper_level",
         make_node(O, 4 * I, {}, {},
                   {make_node(O, 2 * I, {}, {}, {make_node(O, I, {O})}), make_node(2 * I, 4 * I, {3 * I})}),
         {4, 2, 2}, nullptr},
        // Breadth-first: the depth-1 point outside its box is met before the empty depth-2 leaf.
        {"first_violation_breadth_first",
         make_node(O, 4 * I, {}, {}, {make_node(O, 2 * I, {}, {}, {make_node(O, I)}), make_node(2 * I, 4 * I, {5 * I})}),
         {4, 2, 1}, outside},
        // Within one node the structure rule comes before the points.
        {"structure_before_points", make_node(O, I, {2 * I}, {}, {make_node(O, I, {O})}), {2, 1, 2}, structure},
        // Only the holder's box counts: a child box outside its parent is not checked.
        {"child_box_outside_parent", make_node(O, I, {}, {}, {make_node(5 * I, 6 * I, {5 * I})}), {2, 1, 1}, nullptr},
    };
}

class WalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTest, LenAndTest) {
    const WalkCase& c = GetParam();
    for (int round = 0; round < 2; ++round) {  // a failed test() leaves everything as it was
        EXPECT_EQ(c.tree.len(), c.len);
        if (c.error == nullptr) {
            EXPECT_NO_THROW(c.tree.test());
        } else {
            try {
                c.tree.test();
                ADD_FAILURE() << "no exception";
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, WalkTest, ::testing::ValuesIn(walk_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
