// How a fixed-size vector (box corner, position, colour) is stored: row count
// and column count as 32-bit ints, then the coefficients as one raw block.
// Both directions work on bytes in memory; the file is little-endian, like
// every machine this builds for, so a value's bytes are copied as they are.
#pragma once

#include <cereal/details/helpers.hpp>

#include <Eigen/Core>

#include <cstdint>
#include <cstring>
#include <string>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the octree file is little-endian");

namespace tessark::persistence {

/// Bytes of one vector entry: two counts and three coefficients.
template <class Scalar>
constexpr std::size_t vector_entry_bytes = 8 + 3 * sizeof(Scalar);

/// Writes the entry of v at out: always 3 rows and 1 column.
template <class Scalar>
inline void write_vector(char* out, const Eigen::Matrix<Scalar, 3, 1>& v) {
    const std::int32_t counts[2] = {3, 1};
    std::memcpy(out, counts, 8);
    std::memcpy(out + 8, v.data(), 3 * sizeof(Scalar));
}

/// The row and column counts at the start of an entry.
inline void read_counts(const char* in, std::int32_t& rows, std::int32_t& cols) {
    std::memcpy(&rows, in, 4);
    std::memcpy(&cols, in + 4, 4);
}

// Only the product of the counts matters (a stored 1 x 3 reads like 3 x 1),
// and it must be 3: never read more or fewer coefficients than the vector has.
inline bool holds_three(std::int32_t rows, std::int32_t cols) {
    return static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(cols) == 3;
}

[[noreturn]] inline void throw_invalid_vector(std::int32_t rows, std::int32_t cols) {
    throw cereal::Exception("Invalid vector entry: expected 3 coefficients, found " + std::to_string(rows) +
                            " rows x " + std::to_string(cols) + " columns");
}

/// Reads the coefficients of an entry whose counts were checked.
template <class Scalar>
inline void read_coefficients(const char* in, Eigen::Matrix<Scalar, 3, 1>& v) {
    std::memcpy(v.data(), in + 8, 3 * sizeof(Scalar));
}

}  // namespace tessark::persistence
