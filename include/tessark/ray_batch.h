// A batch of rays for Node::cast_rays: arrays laid out as an image of
// rows x cols rays (a plain list of rays is one row), read through strides so
// that a value shared by every ray (the centre of a camera) need not be
// repeated.
#pragma once

#include <cstdint>

namespace tessark {

/// Values of a rows x cols array of rays: ray (r, c)'s component k is
/// data[r * row_stride + c * col_stride + k * component_stride], strides in
/// elements (0 repeats a value).
struct RayField {
    const double* data = nullptr;
    std::int64_t row_stride = 0;
    std::int64_t col_stride = 0;
    std::int64_t component_stride = 0;

    double at(std::int64_t row, std::int64_t col, int component = 0) const {
        return data[row * row_stride + col * col_stride + component * component_stride];
    }
};

/// rows x cols rays. Ray (r, c) starts at origins(r, c) and runs along
/// directions(r, c), not normalised: distances t are in units of its length,
/// a point at t lying at origin + t * direction. A point is within a ray's
/// reach when its distance from the ray's line is at most
/// radii(r, c) * s + widths(r, c), s = t * |direction| being its distance
/// along the ray in the scene's units: a cone (width 0, as Node::render's
/// pixels) or a constant footprint (radius 0, as the pixels of an
/// orthographic camera), whatever the direction's length. Where a width is
/// not 0, only points at t >= 0 count; a point at s >= 1e10 never counts.
///
/// Scaling a direction by a power of two gives the same hits at distances
/// scaled by its inverse, exactly (barring overflow and underflow); by any
/// other factor, the same hits but for points within rounding of the reach's
/// edge, at distances within about 1e-13 of that. A direction is never zero
/// (Node::cast_rays refuses it); one that is not finite sees nothing.
/// widths.data may be null: all 0.
struct RayBatch {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    RayField origins;
    RayField directions;
    RayField radii;
    RayField widths;
};

}  // namespace tessark
