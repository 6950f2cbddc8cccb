// The extension module _tessark: argument conversion and registration only.
#include "tessark/free_memory.h"
#include "tessark/node.h"

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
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

void refuse_built(InitTarget target) {
    if (target.built) throw std::runtime_error("Node is already built; create a new Node instead");
}

template <class... Args>
void construct(InitTarget target, Args&&... args) {
    refuse_built(target);
    new (target.storage) Node(std::forward<Args>(args)...);
}

// A tree travels as its octree file: the bytes save() writes, made in place
// in a new bytes object.
nb::bytes octree_bytes(const Node& node) {
    const std::uint64_t size = node.saved_size();
    if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    auto bytes = nb::steal<nb::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!bytes.is_valid()) throw nb::python_error();
    node.save(PyBytes_AsString(bytes.ptr()), static_cast<std::size_t>(size));
    return bytes;
}

// Pickling rebuilds the instance with copyreg.__newobj__ (Node.__new__,
// which leaves it unbuilt) and __setstate__ with the octree file's bytes.
// From protocol 5 on they go as a PickleBuffer, which a pickler may send
// out of band.
nb::tuple reduce(const Node& node, int protocol) {
    nb::object state = octree_bytes(node);
    if (protocol >= 5) state = nb::module_::import_("pickle").attr("PickleBuffer")(state);
    nb::object cls = nb::borrow(nb::find(&node).type());
    return nb::make_tuple(nb::module_::import_("copyreg").attr("__newobj__"), nb::make_tuple(cls), state);
}

// Loads the bytes of any contiguous buffer (bytes, PickleBuffer,
// memoryview, ...) through the same reader as a file.
void set_state(InitTarget self, nb::handle state) {
    refuse_built(self);
    Py_buffer view;
    if (PyObject_GetBuffer(state.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    Node loaded;
    loaded.load(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    construct(self, std::move(loaded));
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
             "Render point cloud")
        .def("__reduce_ex__", &reduce, "protocol"_a,
             nb::sig("def __reduce_ex__(self, protocol: int) -> tuple[object, tuple[type[Node]], object]"),
             "Pickles the tree as the bytes of its octree file")
        .def("__setstate__", &set_state, "state"_a,
             nb::sig("def __setstate__(self, state: collections.abc.Buffer) -> None"),
             "Rebuilds a pickled tree from the bytes of its octree file");
}
