// How a fixed-size vector (box corner, position, colour) is stored: row count
// and column count as 32-bit ints, then the coefficients as one raw block.
#pragma once

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>

#include <Eigen/Core>

#include <cstdint>
#include <string>

namespace tessark::persistence {

template <class Scalar>
void write_vector(cereal::BinaryOutputArchive& ar, const Eigen::Matrix<Scalar, 3, 1>& v) {
    const std::int32_t rows = 3;
    const std::int32_t cols = 1;
    ar(rows);
    ar(cols);
    ar(cereal::binary_data(v.data(), sizeof(Scalar) * 3));
}

// Only the product of the counts matters (a stored 1 x 3 reads like 3 x 1),
// and it must be 3: never read more or fewer coefficients than the vector has.
template <class Scalar>
void read_vector(cereal::BinaryInputArchive& ar, Eigen::Matrix<Scalar, 3, 1>& v) {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    ar(rows);
    ar(cols);
    if (static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(cols) != 3) {
        throw cereal::Exception("Invalid vector entry: expected 3 coefficients, found " +
                                std::to_string(rows) + " rows x " + std::to_string(cols) + " columns");
    }
    ar(cereal::binary_data(v.data(), sizeof(Scalar) * 3));
}

}  // namespace tessark::persistence
