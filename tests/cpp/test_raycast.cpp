// The slab test and the best-first ray cast, which Python cannot
// reach. Trees are built by hand so that every box, point and colour list is
// exactly what the case needs, including shapes the build never makes.
#include "raycast/ray_intersection.h"
#include "support.h"
#include "tessark/node.h"
#include "tessark/ray_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tessark {
namespace {

using Eigen::Vector3d;
using Eigen::Vector3f;
using test::make_node;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Same value including the sign of zero and NaN-ness: the slab test's results
// are exact to the bit, 1e-5 and -0.0 included.
bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

// Casts through both overloads and requires them to agree. The queue is one
// scratch shared by every test on this thread, so each cast also checks that
// whatever an earlier cast (on another tree) left in it does not matter.
RayHit cast(const Node& root, const Vector3d& origin, const Vector3d& direction, double radius) {
    static thread_local Node::RayQueue shared_queue;
    const RayHit own = root.ray_cast(origin, direction, radius);
    const RayHit reused = root.ray_cast(origin, direction, radius, shared_queue);
    EXPECT_TRUE(same_double(own.distance, reused.distance)) << own.distance << " vs " << reused.distance;
    EXPECT_EQ(own.rgb, reused.rgb);
    return own;
}

// --- Slab test ------------------------------------------------------------

struct SlabCase {
    std::string name;
    Vector3d lo;
    Vector3d hi;
    Vector3d origin;
    Vector3d direction;
    double expected;  // compared with same_double
};

std::ostream& operator<<(std::ostream& os, const SlabCase& c) { return os << c.name; }

class SlabTest : public ::testing::TestWithParam<SlabCase> {};

TEST_P(SlabTest, EntryDistance) {
    const SlabCase& c = GetParam();
    const Node box = make_node(c.lo, c.hi);
    const double got = box.ray_intersection(c.origin, c.direction);
    EXPECT_TRUE(same_double(got, c.expected)) << "got " << got << " (signbit " << std::signbit(got)
                                              << "), expected " << c.expected;
    // Directions along axes take products by exact reciprocals in the walks.
    double inverse[3];
    if (raycast::exact_inverse(c.direction.data(), inverse)) {
        const double by = raycast::ray_intersection_by(c.lo.data(), c.hi.data(), c.origin.data(), c.direction.data(), inverse);
        EXPECT_TRUE(same_double(by, c.expected)) << "by products: " << by;
    }
}

// Products by exact reciprocals are the quotients to the bit, over boxes and
// origins of every scale (results overflowing, underflowing, subnormal) and
// directions of zeros and powers of two of both signs; others are refused.
TEST(Slab, ProductsByExactReciprocalsAreTheQuotients) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-1060, 1060);
    const double parts[] = {0.0, -0.0, 1.0, -1.0, 0.5, -4.0, 0x1p-1000, -0x1p1000, 0x1p-1019};
    int checked = 0;
    for (int n = 0; n < 20000; ++n) {
        Vector3d lo;
        Vector3d hi;
        Vector3d origin;
        Vector3d direction;
        for (int a = 0; a < 3; ++a) {
            const double scale = std::ldexp(1.0, exponent(rng) / 4 * (n % 4));
            lo[a] = unit(rng) * scale;
            hi[a] = lo[a] + std::fabs(unit(rng)) * scale;
            origin[a] = n % 5 == 0 ? (n % 2 ? lo[a] : hi[a]) : unit(rng) * 2 * scale;
            direction[a] = parts[(n / 7 + 3 * a + n % 11) % 9];
        }
        if (direction.isZero()) continue;
        double inverse[3];
        ASSERT_TRUE(raycast::exact_inverse(direction.data(), inverse));
        const double want = raycast::ray_intersection(lo.data(), hi.data(), origin.data(), direction.data());
        const double got = raycast::ray_intersection_by(lo.data(), hi.data(), origin.data(), direction.data(), inverse);
        ASSERT_TRUE(same_double(got, want)) << n << ": " << got << " vs " << want;
        ++checked;
    }
    EXPECT_GT(checked, 15000);
    double inverse[3];
    for (const Vector3d& refused : {Vector3d(0, 0.6, 0.8), Vector3d(0, 0, 3), Vector3d(0, 0, 0x1p-1070),
                                    Vector3d(0, 0, 0x1p1023), Vector3d(kInf, 0, 0), Vector3d(0, kNaN, 1)}) {
        EXPECT_FALSE(raycast::exact_inverse(refused.data(), inverse)) << refused.transpose();
    }
}

const Vector3d kLo(1, 1, 1);
const Vector3d kHi(2, 2, 2);

INSTANTIATE_TEST_SUITE_P(
    Cases, SlabTest,
    ::testing::Values(
        SlabCase{"EnteredFromOutside", kLo, kHi, {0, 0, 0}, {1, 1, 1}, 1.0},
        SlabCase{"EntryIsTheLatestNear", kLo, kHi, {0, -0.5, 0}, {1, 1, 1}, 1.5},
        // Distances are in units of the direction's length: it is not normalised.
        SlabCase{"UnnormalisedDirection", kLo, kHi, {0, 1.5, 1.5}, {4, 0, 0}, 0.25},
        SlabCase{"BoxBehindOrigin", kLo, kHi, {3, 1.5, 1.5}, {1, 0, 0}, -1.0},
        SlabCase{"BoxBehindOriginDiagonal", kLo, kHi, {3, 3, 3}, {1, 1, 1}, -1.0},
        // x slab for t in [1, 2], y slab for t in [3, 4]: the ray passes beside the box.
        SlabCase{"PassesBeside", kLo, kHi, {0, -2, 1.5}, {1, 1, 0}, -1.0},
        SlabCase{"PassesBesideCorner", kLo, kHi, {0, 0, 0}, {1, 3, 0.001}, -1.0},
        // A zero component: inside that axis's slab it does not constrain the result ...
        SlabCase{"ParallelInsideSlab", kLo, kHi, {0, 1.5, 1.5}, {1, 0, 0}, 1.0},
        SlabCase{"ParallelInsideTwoSlabs", kLo, kHi, {1.5, 1.5, -3}, {0, 0, 2}, 2.0},
        // ... outside it the ray misses, above the slab (exit -inf) and below it (entry +inf).
        SlabCase{"ParallelAboveSlab", kLo, kHi, {0, 3, 1.5}, {1, 0, 0}, -1.0},
        SlabCase{"ParallelBelowSlab", kLo, kHi, {0, 0, 1.5}, {1, 0, 0}, -1.0},
        SlabCase{"ParallelBelowSlabNegativeZero", kLo, kHi, {0, 0, 1.5}, {1, -0.0, 0}, -1.0},
        // Inside the box: exactly 1e-5, whatever the true entry distance.
        SlabCase{"OriginInside", kLo, kHi, {1.5, 1.5, 1.5}, {1, 0, 0}, 0.00001},
        SlabCase{"OriginInsideDiagonalBackwards", kLo, kHi, {1.9, 1.2, 1.5}, {-0.6, 0.8, 0}, 0.00001},
        // On a face, pointing inwards: an entry of exactly zero (either sign)
        // is an origin inside the box, so the box is queued and opened.
        SlabCase{"OriginOnLowerFaceInwards", kLo, kHi, {1, 1.5, 1.5}, {1, 0, 0}, 0.00001},
        SlabCase{"OriginOnUpperFaceInwards", kLo, kHi, {2, 1.5, 1.5}, {-1, 0, 0}, 0.00001},
        SlabCase{"OriginOnEdgeInwards", kLo, kHi, {1, 1, 1.5}, {0.6, 0.8, 0}, 0.00001},
        // On a face, pointing outwards: exit is 0 (not below 0), entry is negative.
        SlabCase{"OriginOnFaceOutwards", kLo, kHi, {2, 1.5, 1.5}, {1, 0, 0}, 0.00001},
        SlabCase{"OriginOnZeroSizeBox", {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 0.00001},
        SlabCase{"ZeroSizeBoxHit", {3, 1, 1}, {3, 1, 1}, {0, 1, 1}, {1, 0, 0}, 3.0},
        // NaN flows through: a NaN entry is held and returned ...
        SlabCase{"NaNOrigin", kLo, kHi, {kNaN, 0, 0}, {1, 1, 1}, kNaN},
        SlabCase{"NaNDirectionX", kLo, kHi, {0, 1.5, 1.5}, {kNaN, 1, 0}, kNaN},
        SlabCase{"NaNBoxAndNaNRay", {kNaN, 1, 1}, kHi, {0, 1.5, 1.5}, {kNaN, 1, 0}, kNaN},
        // Running within a face plane (zero component, origin on that face; 0 / 0
        // in plain arithmetic): the axis does not limit the ray, on either
        // face, from any axis.
        SlabCase{"WithinLowerFacePlaneX", kLo, kHi, {1, 1.5, 0}, {0, 0, 1}, 1.0},
        SlabCase{"WithinUpperFacePlaneX", kLo, kHi, {2, 1.5, 0}, {0, 0, 1}, 1.0},
        SlabCase{"WithinUpperFacePlaneXNegativeZero", kLo, kHi, {2, 1.5, 0}, {-0.0, 0, 1}, 1.0},
        SlabCase{"WithinLowerFacePlaneY", kLo, kHi, {1.5, 1, 0}, {0, 0, 1}, 1.0},
        SlabCase{"WithinUpperFacePlaneZ", kLo, kHi, {0, 1.5, 2}, {1, 0, 0}, 1.0},
        SlabCase{"WithinFacePlaneOfZeroSizeBox", {1, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 0, 1}, 1.0},
        SlabCase{"WithinTwoFacePlanesFromInside", kLo, kHi, {1, 2, 1.5}, {0, 0, 1}, 0.00001},
        // Non-finite inputs keep the plain arithmetic: an infinite origin on
        // an infinite face gives inf - inf = NaN, and the box is missed.
        SlabCase{"InfiniteOriginOnInfiniteFace", {1, 1, 1}, {kInf, 2, 2}, {kInf, 1.5, 1.5}, {0, 0, 1}, -1.0},
        // A NaN side of the box (below an infinite or NaN root corner) does
        // not limit a ray finite along that axis, on any axis; the others do.
        SlabCase{"NaNLowerSideX", {kNaN, 1, 1}, kHi, {0, 0, 1.5}, {1, 1, 0}, 1.0},
        SlabCase{"NaNSidesX", {kNaN, 1, 1}, {kNaN, 2, 2}, {-5, 1.5, 1.5}, {1, 0, 0}, 0.00001},
        SlabCase{"NaNUpperSideZ", kLo, {2, 2, kNaN}, {0, 0, 9}, {1, 1, 0}, 1.0},
        SlabCase{"NaNSideButMissed", {kNaN, 1, 1}, kHi, {0, 3, 1.5}, {1, 1, 0}, -1.0},
        // ... but a NaN offered by a later axis is never taken.
        SlabCase{"NaNDirectionY", kLo, kHi, {0, 1.5, 1.5}, {1, kNaN, 0}, 1.0},
        SlabCase{"NaNDirectionZ", kLo, kHi, {0, 0, 1.5}, {1, 1, kNaN}, 1.0}),
    [](const ::testing::TestParamInfo<SlabCase>& info) { return info.param.name; });

// --- Ray cast ---------------------------------------------------------------

const Vector3d kOrigin(0, 0, 0);
const Vector3d kAlongZ(0, 0, 1);
const Vector3f kRed(1, 0, 0);
const Vector3f kGreen(0, 1, 0);
const Vector3f kBlue(0, 0, 1);
const Vector3f kBlack(0, 0, 0);

// A column around the z axis from z = z0 to z = z1: the ray along z enters it at z0.
Node column(double z0, double z1, std::vector<Vector3d> points = {}, std::vector<Vector3f> colours = {}) {
    return make_node({-1, -1, z0}, {1, 1, z1}, points, colours);
}

// A root with the given children.
Node with_children(Node root, std::vector<Node> children) {
    root.children = std::move(children);
    return root;
}

// One ray from kOrigin into a tree made for it, and what it must see.
struct CastCase {
    std::string name;
    std::function<Node()> tree;
    Vector3d direction;
    double radius;
    double distance;  // -1: nothing seen
    Vector3f colour;
    // Where the case turns on a box's slab test, that box (-1: the root, k:
    // child k of the root) and its key for this ray, checked first, so that
    // the case cannot pass for another reason; compared with same_double.
    int box = -2;  // -2: no such box
    double key = 0.0;
};

std::ostream& operator<<(std::ostream& os, const CastCase& c) { return os << c.name; }

class CastTest : public ::testing::TestWithParam<CastCase> {};

TEST_P(CastTest, SeesTheExpectedPoint) {
    const CastCase& c = GetParam();
    const Node root = c.tree();
    if (c.box != -2) {
        const Node& box = c.box == -1 ? root : root.children.at(static_cast<std::size_t>(c.box));
        const double key = box.ray_intersection(kOrigin, c.direction);
        ASSERT_TRUE(same_double(key, c.key)) << "the premise fails: key " << key << ", expected " << c.key;
    }
    const RayHit hit = cast(root, kOrigin, c.direction, c.radius);
    EXPECT_EQ(hit.distance, c.distance);
    EXPECT_EQ(hit.rgb, c.colour);
}

std::vector<CastCase> cast_cases() {
    const Vector3d nan_x(kNaN, 0, 1);
    return {
        {"EmptyNodeSeesNothing", [] { return column(0, 1); }, kAlongZ, 0.5, -1.0, kBlack},
        // The child's point lies outside a cone of 0.1 at t = 3.
        {"InnerNodeWithoutHitsSeesNothing", [] { return with_children(column(0, 10), {column(1, 5, {{0, 0.5, 3}})}); },
         kAlongZ, 0.1, -1.0, kBlack},
        // The box lies far to the side; its point is on the ray.
        {"StartingNodeExaminedEvenWhenTheRayMissesItsBox",
         [] { return make_node({50, 50, 50}, {60, 60, 60}, {{0, 0, 5}}, {kGreen}); }, kAlongZ, 0.01, 5.0, kGreen, -1,
         -1.0},
        // The child's point lies inside the (very wide) cone, but its box is beside the ray.
        {"ChildThatTheRayMissesIsNeverOpened",
         [] { return with_children(column(0, 10), {make_node({0.5, 0.5, 4}, {1, 1, 5}, {{0.5, 0.5, 4.5}}, {kRed})}); },
         kAlongZ, 10.0, -1.0, kBlack, 0, -1.0},
        // The origin lies on the child's lower face and the ray points into it.
        {"ChildWhoseFaceHoldsTheOriginIsOpened",
         [] { return with_children(column(-1, 10), {column(0, 4, {{0, 0, 2}}, {kRed})}); }, kAlongZ, 0.5, 2.0, kRed, 0,
         0.00001},
        // A ray running within that face plane opens it too: the child's point
        // lies on the plane, on the ray's line.
        {"ChildWhoseFacePlaneHoldsTheRayIsOpened",
         [] { return with_children(column(-1, 10), {make_node({0, -1, -1}, {1, 1, 10}, {{0, 0, 3}}, {kGreen})}); },
         kAlongZ, 0.0, 3.0, kGreen},
        {"ChildContainingTheOriginIsOpened",
         [] { return with_children(column(-5, 10), {column(-1, 4, {{0, 0, 2}}, {kBlue})}); }, kAlongZ, 0.5, 2.0, kBlue, 0,
         0.00001},
        // Entered at z = 1, hit at t = 5; entered at z = 2, hit at t = 4. The later
        // box is first in children, so only the key decides.
        {"FirstNodeWithAHitWinsOverANearerPointInALaterBox",
         [] { return with_children(column(0, 10), {column(2, 4.5, {{0, 0, 4}}, {kGreen}), column(1, 6, {{0, 0, 5}}, {kRed})}); },
         kAlongZ, 0.1, 5.0, kRed},
        // Child A (key 1) has no points of its own and one grandchild entered at 6;
        // child B (key 3) has a hit at 4. B is opened before A's grandchild.
        {"QueueIsBestFirstAcrossLevels",
         [] {
             return with_children(column(0, 10), {with_children(column(1, 8), {column(6, 8, {{0, 0, 7}}, {kRed})}),
                                                  column(3, 5, {{0, 0, 4}}, {kGreen})});
         },
         kAlongZ, 0.1, 4.0, kGreen},
        // Not a shape the build makes: a node with both points and children.
        {"NodePointsAreTestedBeforeItsChildren",
         [] { return with_children(column(0, 10, {{0, 0, 9}}, {kRed}), {column(1, 3, {{0, 0, 2}}, {kGreen})}); }, kAlongZ,
         0.1, 9.0, kRed},
        // When the node's own points miss, its children are searched.
        {"NodeWhosePointsMissSearchesItsChildren",
         [] { return with_children(column(0, 10, {{0, 5, 9}}, {kRed}), {column(1, 3, {{0, 0, 2}}, {kGreen})}); }, kAlongZ,
         0.1, 2.0, kGreen},
        {"NearestPointOfTheDecidingNodeWins",
         [] { return column(0, 10, {{0, 0, 7}, {0, 0.1, 3}, {0, 0, 5}}, {kRed, kGreen, kBlue}); }, kAlongZ, 0.5, 3.0,
         kGreen},
        {"EqualDistanceKeepsTheEarlierPoint", [] { return column(0, 10, {{0.1, 0, 5}, {-0.1, 0, 5}}, {kRed, kGreen}); },
         kAlongZ, 0.1, 5.0, kRed},
        {"EqualDistanceKeepsTheEarlierPointSwapped",
         [] { return column(0, 10, {{-0.1, 0, 5}, {0.1, 0, 5}}, {kGreen, kRed}); }, kAlongZ, 0.1, 5.0, kGreen},
        // Points 0 and 1 are outside the cone; the cursor still moves past their colours.
        {"ColourIsTheHitPointsOwnAfterEarlierMisses",
         [] { return column(0, 10, {{0, 3, 2}, {3, 0, 4}, {0, 0, 6}}, {kRed, kGreen, kBlue}); }, kAlongZ, 0.1, 6.0, kBlue},
        {"NodeWithoutColoursGivesBlack", [] { return column(0, 10, {{0, 0, 6}}); }, kAlongZ, 0.1, 6.0, kBlack},
        // Hits at 6 (colour red) then 4 (past the end of the colour list): the
        // colour of the earlier hit stays.
        {"ShortColourListKeepsAnEarlierHitsColour", [] { return column(0, 10, {{0, 0, 6}, {0, 0, 4}}, {kRed}); }, kAlongZ,
         0.1, 4.0, kRed},
        // The one coloured point misses; the hit past the end of the list has no colour.
        {"ShortColourListWithoutAnEarlierHitGivesBlack", [] { return column(0, 10, {{0, 5, 6}, {0, 0, 4}}, {kRed}); },
         kAlongZ, 0.1, 4.0, kBlack},
        {"ColoursBeyondThePointsAreNeverUsed", [] { return column(0, 10, {{0, 0, 6}}, {kGreen, kRed, kBlue}); }, kAlongZ,
         0.1, 6.0, kGreen},
        // Identical boxes, so identical keys: the earlier child decides, even though
        // the later one holds the nearer point ...
        {"SiblingsWithEqualKeysOpenInChildrenOrder",
         [] { return with_children(column(0, 10), {column(1, 9, {{0, 0, 8}}, {kRed}), column(1, 9, {{0, 0, 3}}, {kGreen})}); },
         kAlongZ, 0.1, 8.0, kRed},
        // ... and with the children swapped, the other one.
        {"SiblingsWithEqualKeysOpenInChildrenOrderSwapped",
         [] { return with_children(column(0, 10), {column(1, 9, {{0, 0, 3}}, {kGreen}), column(1, 9, {{0, 0, 8}}, {kRed})}); },
         kAlongZ, 0.1, 3.0, kGreen},
        // Eight equal keys, only the last two hold hits: the tie order holds deep in the heap.
        {"SiblingsWithEqualKeysAfterMoreSiblings",
         [] {
             std::vector<Node> children(6, column(1, 9, {{0, 5, 5}}));
             children.push_back(column(1, 9, {{0, 0, 7}}, {kBlue}));
             children.push_back(column(1, 9, {{0, 0, 2}}, {kRed}));
             return with_children(column(0, 10), std::move(children));
         },
         kAlongZ, 0.1, 7.0, kBlue},
        // t = 4, distance from the line 3: a hit for radius 0.75, not for less.
        {"ConeBoundaryIsInclusive", [] { return column(0, 10, {{3, 0, 4}}, {kRed}); }, kAlongZ, 0.75, 4.0, kRed},
        {"ConeBoundaryIsInclusiveNarrower", [] { return column(0, 10, {{3, 0, 4}}, {kRed}); }, kAlongZ, 0.7499, -1.0,
         kBlack},
        {"RadiusZeroSeesPointsOnTheLine", [] { return column(0, 10, {{0, 0, 5}}, {kRed}); }, kAlongZ, 0.0, 5.0, kRed},
        {"RadiusZeroSeesNothingOffTheLine", [] { return column(0, 10, {{1e-12, 0, 5}}, {kRed}); }, kAlongZ, 0.0, -1.0,
         kBlack},
        {"PointsBehindTheOriginAreNeverHits", [] { return column(-10, 10, {{0, 0, -5}, {0, 0, -1}}, {kRed, kGreen}); },
         kAlongZ, 1.0, -1.0, kBlack},
        {"DistanceLimitIs1e10", [] { return make_node({-1, -1, 0}, {1, 1, 2e10}, {{0, 0, 1e10}}, {kRed}); }, kAlongZ, 0.1,
         -1.0, kBlack},
        {"DistanceJustBelowTheLimit", [] { return make_node({-1, -1, 0}, {1, 1, 2e10}, {{0, 0, 9.999e9}}, {kRed}); },
         kAlongZ, 0.1, 9.999e9, kRed},
        // t = (p - origin) . d = 12 and w = v - t d = (0, 0, -18): with a direction
        // that is not unit length both are in its units, so the cone must be wide.
        {"DistanceIsMeasuredAlongTheUnnormalisedDirection", [] { return column(0, 10, {{0, 0, 6}}, {kRed}); },
         Vector3d(0, 0, 2), 2.0, 12.0, kRed},
        {"ConeIsMeasuredInTheUnnormalisedDirectionsUnits", [] { return column(0, 10, {{0, 0, 6}}, {kRed}); },
         Vector3d(0, 0, 2), 1.4, -1.0, kBlack},
        // The NaN point fails the test, the child is then searched.
        {"NaNPointsAreNeverHits",
         [] { return with_children(column(0, 10, {{kNaN, 0, 5}}, {kRed}), {column(1, 9, {{0, 0, 3}}, {kGreen})}); },
         kAlongZ, 0.1, 3.0, kGreen},
        // A NaN x direction: every t is NaN and the child's key is NaN, which fails "> 0".
        {"NaNDirectionsAreNeverHits",
         [] { return with_children(column(0, 10, {{kNaN, 0, 5}}, {kRed}), {column(1, 9, {{0, 0, 3}}, {kGreen})}); },
         nan_x, 0.1, -1.0, kBlack, 0, kNaN},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, CastTest, ::testing::ValuesIn(cast_cases()),
                         [](const ::testing::TestParamInfo<CastCase>& info) { return info.param.name; });

TEST(RayCast, ScratchQueueContentsDoNotLeakIntoTheNextCast) {
    // A scratch queue left holding an entry for a node with a nearer hit, in
    // another tree, must not change the result.
    const Node other = column(0, 10, {{0, 0, 1}}, {kBlue});
    Node::RayQueue queue;
    queue.heap.emplace_back(0.0, &other);
    queue.heap.emplace_back(0.5, &other);
    const Node root = column(0, 10, {{0, 0, 6}}, {kRed});
    const RayHit hit = root.ray_cast(kOrigin, kAlongZ, 0.1, queue);
    EXPECT_EQ(hit.distance, 6.0);
    EXPECT_EQ(hit.rgb, kRed);
}

// A single leaf holds every point, so the ray cast must return the nearest
// point inside the cone: checked against a linear scan on random clouds.
TEST(RayCast, SingleLeafMatchesLinearScan) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    Node leaf = make_node({-1, -1, -1}, {1, 1, 1});
    for (int i = 0; i < 300; ++i) {
        leaf.points.emplace_back(coord(rng), coord(rng), coord(rng));
        leaf.points_rgb.emplace_back(static_cast<float>(i), 0.0f, 0.0f);
    }
    int hits = 0;
    for (int ray = 0; ray < 200; ++ray) {
        const Vector3d origin(coord(rng) * 3, coord(rng) * 3, coord(rng) * 3);
        const Vector3d direction = (Vector3d(coord(rng), coord(rng), coord(rng)) * 0.5 - origin).normalized();
        const double radius = 0.05;
        double best = 1e10;
        int best_index = -1;
        int index = 0;
        for (const Vector3d& p : leaf.points) {
            const Vector3d v = p - origin;
            const double t = v.dot(direction);
            if (radius * t >= (v - t * direction).norm() && t < best) {
                best = t;
                best_index = index;
            }
            ++index;
        }
        const RayHit hit = cast(leaf, origin, direction, radius);
        if (best_index < 0) {
            EXPECT_EQ(hit.distance, -1.0);
            EXPECT_EQ(hit.rgb, kBlack);
        } else {
            ++hits;
            EXPECT_EQ(hit.distance, best);
            EXPECT_EQ(hit.rgb, Vector3f(static_cast<float>(best_index), 0.0f, 0.0f));
        }
    }
    EXPECT_GT(hits, 20);  // the case must exercise hits, not only misses
}

// Rays through a built tree from many threads at once give what one thread gives.
TEST(RayCast, ConcurrentCastsAgreeWithSerialCasts) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    const test::Cloud cloud = test::random_cloud(2000, rng);
    const Node tree(4, cloud.points, cloud.colours);
    const int n = 512;
    std::vector<Vector3d> directions(n);
    const Vector3d origin(0.1, -3, 0.2);
    for (Vector3d& d : directions) d = (Vector3d(coord(rng), coord(rng), coord(rng)) - origin).normalized();
    std::vector<RayHit> serial(n);
    for (int i = 0; i < n; ++i) serial[i] = tree.ray_cast(origin, directions[i], 0.01);
    std::vector<RayHit> parallel(n);
#pragma omp parallel
    {
        Node::RayQueue queue;
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < n; ++i) parallel[i] = tree.ray_cast(origin, directions[i], 0.01, queue);
    }
    int hits = 0;
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(same_double(serial[i].distance, parallel[i].distance)) << i;
        EXPECT_EQ(serial[i].rgb, parallel[i].rgb) << i;
        hits += serial[i].distance > 0;
    }
    EXPECT_GT(hits, 50);
}

}  // namespace
}  // namespace tessark
