// The extension module _tessark: argument conversion and registration only.
#include "tessark/node.h"

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;
using tessark::Image;
using tessark::Node;

using ImageArray = nb::ndarray<nb::numpy, float, nb::shape<-1, -1, -1>, nb::c_contig, nb::device::cpu>;

// The instance an __init__ constructs into. An already built instance is
// accepted too, so that building it again raises RuntimeError instead of
// matching no overload.
struct InitTarget {
    Node* storage;
    bool built;
};

namespace nanobind::detail {
template <>
struct type_caster<InitTarget> {
    // Shown as the class itself, which also keeps nanobind treating the
    // function as a constructor.
    NB_TYPE_CASTER(InitTarget, make_caster<Node>::Name)

    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        if (!nb::isinstance<Node>(src)) return false;
        value.storage = nb::inst_ptr<Node>(src);
        value.built = nb::inst_ready(src);
        return true;
    }
};
}  // namespace nanobind::detail

namespace {

// A column-major copy of an N x 3 array in one pass over its rows, which
// reads a C-ordered array once instead of once per column.
template <class Matrix, class Ref>
Matrix copy_rows(const Ref& source) {
    Matrix copy(source.rows(), 3);
    for (Eigen::Index i = 0; i < source.rows(); ++i) {
        copy(i, 0) = source(i, 0);
        copy(i, 1) = source(i, 1);
        copy(i, 2) = source(i, 2);
    }
    return copy;
}

template <class... Args>
void construct(InitTarget target, Args&&... args) {
    if (target.built) throw std::runtime_error("Node is already built; create a new Node instead");
    new (target.storage) Node(std::forward<Args>(args)...);
}

// Hands the image to NumPy without copying: a capsule owns the record and
// frees it with the last reference to the array, independent of the Node.
ImageArray render(const Node& node, const Eigen::Matrix3d& K, const Eigen::Matrix4d& cam2world,
                  std::pair<int, int> image_hw, unsigned pixel_dilation) {
    auto image = std::make_unique<Image>(node.render(K, cam2world, image_hw, pixel_dilation));
    nb::capsule owner(image.get(), [](void* p) noexcept { delete static_cast<Image*>(p); });
    Image* record = image.release();
    const std::size_t shape[3] = {static_cast<std::uint32_t>(record->height),
                                  static_cast<std::uint32_t>(record->width), record->channels};
    return ImageArray(record->data.data(), 3, shape, owner);
}

}  // namespace

NB_MODULE(_tessark, m) {
    nb::class_<Node>(m, "Node")
        .def(
            "__init__",
            [](InitTarget self, unsigned max_points_per_node, nb::DRef<const Eigen::MatrixX3d> points,
               nb::DRef<const Eigen::MatrixX3f> points_rgb) {
                // One copy into column-major matrices owned by the call,
                // straight from the caller's array in whatever memory order.
                construct(self, max_points_per_node, copy_rows<Eigen::MatrixX3d>(points),
                          copy_rows<Eigen::MatrixX3f>(points_rgb));
                // The copies and the build's working arrays are freed by now;
                // hand their pages back so the process keeps only the tree.
                tessark::release_free_memory();
            },
            nb::sig("def __init__(self, max_points_per_node: int, "
                    "points: numpy.ndarray[dtype=float64, shape=(*, 3)], "
                    "points_rgb: numpy.ndarray[dtype=float32, shape=(*, 3)] = array([], shape=(0, 3), dtype=float32)"
                    ") -> None"),
            "max_points_per_node"_a, "points"_a, "points_rgb"_a = Eigen::MatrixX3f(0, 3),
             "Builds Octree from 3D points with optional RGB values")
        .def(
            "__init__", [](InitTarget self, std::filesystem::path path) { construct(self, std::move(path)); },
            "path"_a, "Loads saved Octree")
        .def("save", nb::overload_cast<std::filesystem::path>(&Node::save, nb::const_), "path"_a,
             "Saves Octree into file")
        .def("test", &Node::test, "Test all points are within node bounds")
        .def("len", &Node::len, "Return tuple with total (#nodes, #levels, #pts)")
        .def("render", &render, "K"_a, "cam2world"_a, "image_hw"_a, "pixel_dilation"_a = 4,
             "Render point cloud");
}
