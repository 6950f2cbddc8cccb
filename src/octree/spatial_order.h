// A memory-layout hint for the build: the input rows along a Morton (Z-order)
// curve, which follows the octree's own subdivision.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace tessark {

/// One input row, carried with its position and colour so that the rows can
/// be read in spatial order without a random access into the input.
struct SpatialRow {
    SpatialRow() {}  // left unset, not zeroed: every row is written before it is read
    std::uint32_t key;
    std::uint32_t row;
    Eigen::Vector3d position;
    Eigen::Vector3f colour;
};

/// The rows of points (and of colours, when there are as many) in Morton
/// order within the bounding box of the finite coordinates. Only a hint: any
/// order gives the same tree. Empty for clouds small enough to sit in cache
/// and for clouds with too many rows to index in 32 bits.
std::vector<SpatialRow> spatial_order(const Eigen::MatrixX3d& points, const Eigen::MatrixX3f& colours);

}  // namespace tessark
