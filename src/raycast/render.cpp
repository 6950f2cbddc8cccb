// Rendering: one ray per pixel through the tree, in one parallel region.
#include "tessark/node.h"

#include <Eigen/LU>
#include <omp.h>

#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace tessark {

Image Node::render(const Eigen::Matrix3d& K, const Eigen::Matrix4d& cam2world,
                   std::pair<int, int> image_hw, unsigned pixel_dilation) const {
    const int height = image_hw.first;
    const int width = image_hw.second;
    if (height < 0 || width < 0) {
        throw std::invalid_argument("image_hw must not be negative, got (" + std::to_string(height) +
                                    ", " + std::to_string(width) + ")");
    }

    Image image;
    image.height = height;
    image.width = width;
    image.channels = 4;
    // Sizes in 64 bits: an image of 2^32 elements or more must not wrap around.
    const std::size_t pixel_count = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    // A buffer larger than any allocation can be is out of memory like any
    // other, not a length error (which Python would see as ValueError).
    if (pixel_count > image.data.max_size() / image.channels) throw std::bad_alloc();
    if (pixel_count != 0) image.data.assign(pixel_count * image.channels, 0.0f);

    const Eigen::Matrix3d Kinv = K.inverse();
    const double radius = static_cast<double>(pixel_dilation) * (Kinv * Eigen::Vector3d(0.5, 0.5, 0.0)).norm();
    const Eigen::Matrix3d R = cam2world.topLeftCorner<3, 3>();
    const Eigen::Vector3d centre = cam2world.block<3, 1>(0, 3);

    const std::int64_t n = static_cast<std::int64_t>(pixel_count);
    float* const out = image.data.data();
    // One slot per thread: no exception may leave the region, and keeping
    // them per thread needs no lock.
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(omp_get_max_threads()));
#pragma omp parallel
    {
        std::exception_ptr& error = errors[static_cast<std::size_t>(omp_get_thread_num())];
        RayQueue queue;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t i = 0; i < n; ++i) {
            if (error) continue;  // this thread failed: abandon its remaining pixels
            try {
                const std::int64_t y = i / width;
                const std::int64_t x = i % width;
                Eigen::Vector3d r = Kinv * Eigen::Vector3d(static_cast<double>(x) + 0.5,
                                                           static_cast<double>(y) + 0.5, 1.0);
                const double squared = r.squaredNorm();
                if (squared > 0) r /= std::sqrt(squared);
                const double dz = r.z();
                const Eigen::Vector3d d = R * r;
                const RayHit hit = ray_cast(centre, d, radius, queue);
                float* pixel = out + static_cast<std::size_t>(i) * 4;
                pixel[0] = hit.rgb[0];
                pixel[1] = hit.rgb[1];
                pixel[2] = hit.rgb[2];
                pixel[3] = static_cast<float>(hit.distance > 0 ? hit.distance * dz : hit.distance);
            } catch (...) {
                error = std::current_exception();
            }
        }
    }
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
    return image;
}

}  // namespace tessark
