// The extension module _tessark: argument conversion and registration only.
#include "tessark/free_memory.h"
#include "tessark/node.h"

#if defined(TESSARK_WALK_COUNTS)
#include "raycast/walk_counts.h"
#endif

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using tessark::Image;
using tessark::Node;
using tessark::RayBatch;
using tessark::RayField;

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

template <class T>
nb::ndarray<nb::numpy, T> owned_array(std::vector<T>&& values, std::vector<std::size_t> shape) {
    auto held = std::make_unique<std::vector<T>>(std::move(values));
    nb::capsule owner(held.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    std::vector<T>* record = held.release();
    return nb::ndarray<nb::numpy, T>(record->data(), shape.size(), shape.data(), owner);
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
// A tree with recorded point ids travels as (octree bytes, ids as 32-bit
// bytes), so that its ids survive, both out of band from protocol 5 on; one
// without, as before, the octree bytes alone.
nb::tuple reduce(const Node& node, int protocol) {
    nb::object state = octree_bytes(node);
    if (protocol >= 5) state = nb::module_::import_("pickle").attr("PickleBuffer")(state);
    if (!node.point_rows.empty()) {
        const char* rows = reinterpret_cast<const char*>(node.point_rows.data());
        nb::object ids = nb::bytes(rows, node.point_rows.size() * sizeof(std::uint32_t));
        if (protocol >= 5) ids = nb::module_::import_("pickle").attr("PickleBuffer")(ids);
        state = nb::make_tuple(state, ids);
    }
    nb::object cls = nb::borrow(nb::find(&node).type());
    return nb::make_tuple(nb::module_::import_("copyreg").attr("__newobj__"), nb::make_tuple(cls), state);
}

// Loads the bytes of any contiguous buffer (bytes, PickleBuffer,
// memoryview, ...) through the same reader as a file.
void set_state(InitTarget self, nb::handle state) {
    refuse_built(self);
    nb::handle rows_state;
    if (nb::isinstance<nb::tuple>(state)) {
        const nb::tuple parts = nb::borrow<nb::tuple>(state);
        if (parts.size() != 2) {
            throw nb::value_error("a pickled Node's state is its octree file's bytes, or those and its ids' bytes");
        }
        state = parts[0];
        rows_state = parts[1];
    }
    Py_buffer view;
    if (PyObject_GetBuffer(state.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    Node loaded;
    loaded.load(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    if (rows_state.is_valid()) {
        Py_buffer rows;
        if (PyObject_GetBuffer(rows_state.ptr(), &rows, PyBUF_SIMPLE) != 0) throw nb::python_error();
        const Release release_rows{&rows};
        const std::uint64_t count = static_cast<std::uint64_t>(std::get<2>(loaded.len()));
        if (static_cast<std::uint64_t>(rows.len) != count * sizeof(std::uint32_t)) {
            throw nb::value_error("a pickled Node's ids do not match its points: one 32-bit id per point expected");
        }
        loaded.point_rows.resize(static_cast<std::size_t>(count));
        std::memcpy(loaded.point_rows.data(), rows.buf, static_cast<std::size_t>(rows.len));
        for (const std::uint32_t row : loaded.point_rows) {
            if (row >= count) throw nb::value_error("a pickled Node's ids do not match its points: an id beyond them");
        }
    }
    construct(self, std::move(loaded));
}

// The ids of the points Node.render shows, as an int64 (H, W) array.
nb::ndarray<nb::numpy, std::int64_t> render_ids(const Node& node, const Eigen::Matrix3d& K,
                                                const Eigen::Matrix4d& cam2world, std::pair<int, int> image_hw,
                                                unsigned pixel_dilation) {
    // render_ids refuses a negative size before anything is allocated.
    if (image_hw.first < 0 || image_hw.second < 0) node.render_ids(K, cam2world, image_hw, pixel_dilation, nullptr);
    const std::size_t height = static_cast<std::size_t>(image_hw.first);
    const std::size_t width = static_cast<std::size_t>(image_hw.second);
    std::vector<std::int64_t> ids;
    if (width != 0 && height > ids.max_size() / width) throw std::bad_alloc();
    ids.resize(height * width);
    node.render_ids(K, cam2world, image_hw, pixel_dilation, ids.data());
    return owned_array(std::move(ids), {height, width});
}

// Each point's id in the order of the octree file (Node.point_rows).
nb::ndarray<nb::numpy, std::int64_t> point_ids(const Node& node) {
    const std::size_t count = static_cast<std::size_t>(std::get<2>(node.len()));
    std::vector<std::int64_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) ids[i] = node.point_row(i);
    return owned_array(std::move(ids), {count});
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

using RayArray = nb::ndarray<const double, nb::device::cpu>;

std::string shape_text(const std::vector<std::size_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + (shape.size() == 1 ? ",)" : ")");
}

std::vector<std::size_t> shape_of(const RayArray& array) {
    std::vector<std::size_t> shape(array.ndim());
    for (std::size_t i = 0; i < array.ndim(); ++i) shape[i] = array.shape(i);
    return shape;
}

// The array's strides (in elements) over target, a shape it broadcasts to by
// NumPy's rules; an axis it lacks or holds once has stride 0, so one value
// serves every ray without a copy. ValueError naming it otherwise.
std::vector<std::int64_t> strides_over(const RayArray& array, const std::vector<std::size_t>& target,
                                       const std::string& name, const std::string& what) {
    const std::size_t ndim = array.ndim();
    bool fits = ndim <= target.size();
    std::vector<std::int64_t> strides(target.size(), 0);
    for (std::size_t i = 0; fits && i < ndim; ++i) {
        const std::size_t axis = target.size() - ndim + i;
        if (array.shape(i) == target[axis]) {
            strides[axis] = target[axis] == 1 ? 0 : array.stride(i);
        } else {
            fits = array.shape(i) == 1;
        }
    }
    if (!fits) {
        throw nb::value_error((name + " must " + what + " " + shape_text(target) + " or broadcast to it, got " +
                               shape_text(shape_of(array))).c_str());
    }
    return strides;
}

// A field of rows x cols rays over target: the directions' shape for vectors
// (N x 3 or H x W x 3), the rays' for one value per ray (N or H x W).
RayField field_of(const RayArray& array, const std::vector<std::size_t>& target, bool vectors, const std::string& name,
                  const std::string& what) {
    const std::vector<std::int64_t> strides = strides_over(array, target, name, what);
    const std::size_t leading = target.size() - (vectors ? 1 : 0);
    RayField field;
    field.data = array.data();
    field.row_stride = leading == 2 ? strides[0] : 0;
    field.col_stride = strides[leading - 1];
    field.component_stride = vectors ? strides.back() : 0;
    return field;
}

[[noreturn]] void refuse_not_real(const char* name, const std::string& got) {
    throw nb::type_error((std::string(name) + " must be an array of real numbers, got " + got).c_str());
}

// Any array-like of real numbers (floating, signed or unsigned integer) as
// float64, in whatever memory order it has: float64 arrays are read as they
// are, others converted through NumPy, a broadcast axis (stride 0) once and
// not once per ray. Complex, boolean, object (None), date, string and
// structured values are refused, not cast: a cast would drop an imaginary
// part or turn None into NaN without a word.
RayArray as_rays(nb::handle value, const char* name) {
    RayArray array;
    if (nb::try_cast(value, array, false)) return array;
    const nb::module_ numpy = nb::module_::import_("numpy");
    nb::object converted;
    try {
        converted = numpy.attr("asarray")(value);
    } catch (const nb::python_error&) {
        refuse_not_real(name, "an object NumPy cannot read as an array");
    }
    const nb::object dtype = converted.attr("dtype");
    const std::string kind = nb::str(dtype.attr("kind")).c_str();
    if (kind != "f" && kind != "i" && kind != "u") refuse_not_real(name, std::string("dtype ") + nb::str(dtype).c_str());
    const nb::tuple strides = nb::borrow<nb::tuple>(converted.attr("strides"));
    nb::list held;
    bool broadcast = false;
    for (nb::handle stride : strides) {
        const bool repeated = nb::cast<std::int64_t>(stride) == 0;
        broadcast = broadcast || repeated;
        held.append(repeated ? nb::slice(0, 1, 1) : nb::slice(nb::none(), nb::none(), nb::none()));
    }
    if (broadcast) {
        const nb::object once = converted.attr("__getitem__")(nb::tuple(held)).attr("astype")("float64");
        converted = numpy.attr("broadcast_to")(once, converted.attr("shape"));
    } else {
        converted = converted.attr("astype")("float64");
    }
    if (!nb::try_cast(converted, array, false)) refuse_not_real(name, "an array NumPy cannot convert");
    return array;
}

// Rays as arrays (never one Python object per ray), results as two arrays
// shaped like the rays.
nb::tuple cast_rays(const Node& node, nb::handle origins_in, nb::handle directions_in, nb::handle radii_in,
                    nb::handle widths_in, bool nearest, bool with_ids) {
    const RayArray origins = as_rays(origins_in, "origins");
    const RayArray directions = as_rays(directions_in, "directions");
    const RayArray radii = as_rays(radii_in, "radii");
    std::optional<RayArray> widths;
    if (!widths_in.is_none()) widths = as_rays(widths_in, "widths");
    const std::vector<std::size_t> directions_shape = shape_of(directions);
    if ((directions.ndim() != 2 && directions.ndim() != 3) || directions_shape.back() != 3) {
        throw nb::value_error(
            ("directions must have shape (N, 3) or (H, W, 3), got " + shape_text(directions_shape)).c_str());
    }
    const std::vector<std::size_t> shape(directions_shape.begin(), directions_shape.end() - 1);

    RayBatch batch;
    batch.rows = directions.ndim() == 3 ? static_cast<std::int64_t>(directions.shape(0)) : 1;
    batch.cols = static_cast<std::int64_t>(directions.shape(directions.ndim() - 2));
    batch.directions = field_of(directions, directions_shape, true, "directions", "have the shape");
    batch.origins = field_of(origins, directions_shape, true, "origins", "have the shape of directions,");
    batch.radii = field_of(radii, shape, false, "radii", "have one value per ray,");
    if (widths) batch.widths = field_of(*widths, shape, false, "widths", "have one value per ray,");

    // The outputs first, before any value is checked: a batch whose results
    // cannot be held is refused at once, however cheaply its inputs are
    // broadcast.
    const std::size_t rows = static_cast<std::size_t>(batch.rows);
    const std::size_t cols = static_cast<std::size_t>(batch.cols);
    std::vector<float> colours;
    std::vector<double> distances;
    if (cols != 0 && rows > colours.max_size() / 3 / cols) throw std::bad_alloc();
    const std::size_t count = rows * cols;
    colours.resize(count * 3);
    distances.resize(count);
    std::vector<std::int64_t> ids(with_ids ? count : 0);
    node.cast_rays(batch, nearest, colours.data(), distances.data(), with_ids ? ids.data() : nullptr);

    std::vector<std::size_t> colour_shape = shape;
    colour_shape.push_back(3);
    if (with_ids) {
        return nb::make_tuple(owned_array(std::move(colours), colour_shape), owned_array(std::move(distances), shape),
                              owned_array(std::move(ids), shape));
    }
    return nb::make_tuple(owned_array(std::move(colours), colour_shape), owned_array(std::move(distances), shape));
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
        .def("cast_rays", &cast_rays, "origins"_a, "directions"_a, "radii"_a, "widths"_a = nb::none(), nb::kw_only(),
             "nearest"_a = false, "ids"_a = false,
             nb::sig("def cast_rays(self, origins: numpy.typing.ArrayLike, directions: numpy.typing.ArrayLike, "
                     "radii: numpy.typing.ArrayLike, widths: numpy.typing.ArrayLike | None = None, *, "
                     "nearest: bool = False, ids: bool = False) -> tuple[numpy.typing.NDArray[typing.Any], ...]"),
             "Casts a batch of rays and returns (colours, distances).\n\n"
             "directions is N x 3 or H x W x 3, not normalised: a point at distance t lies at origin + t * "
             "direction, so distances are in units of each direction's length, and scaling a direction by a factor "
             "gives the same hits at t divided by it (bit for bit when it is a power of two). A zero direction is refused; one "
             "that is NaN or infinite sees nothing. origins, radii and widths broadcast to the rays by NumPy's "
             "rules, without a copy: origins to the shape of directions (shape (3,) for one origin for all), radii "
             "and widths to one value per ray (N or H x W; a scalar for all). Values are real numbers, float or "
             "integer. A point is within a ray's reach when its distance from the ray's line is at most "
             "radius * s + width, s = t * |direction| being its distance along the ray; where a width is not 0 "
             "only points at t >= 0 count, and a point 1e10 or more along the ray (s >= 1e10, the walk's bound) "
             "is never a hit. By default each ray sees what a pixel of render sees: the nearest point within "
             "reach in the first box, in order of entry, that holds one. With nearest=True it sees the nearest "
             "point within reach in the whole tree, ties going to the point stored first in the tree's memory "
             "order. Returns float32 colours (..., 3), 0 where nothing is seen, and float64 distances t (...), "
             "-1 where nothing is seen. ValueError for shapes that do not fit, negative radii or widths and zero "
             "directions; TypeError for values that are not real numbers (complex, boolean, None, dates, text, "
             "structured); MemoryError, before the rays are checked or cast, for results that cannot be allocated. "
             "With ids=True, a third array: int64 (...), the id of the point each ray sees (see point_ids), -1 "
             "where nothing is seen; the colours and distances are those of ids=False, to the bit.")
        .def("render_ids", &render_ids, "K"_a, "cam2world"_a, "image_hw"_a, "pixel_dilation"_a = 4,
             nb::sig("def render_ids(self, K: numpy.ndarray[dtype=float64, shape=(3, 3)], "
                     "cam2world: numpy.ndarray[dtype=float64, shape=(4, 4)], image_hw: tuple[int, int], "
                     "pixel_dilation: int = 4) -> numpy.typing.NDArray[numpy.int64]"),
             "The ids (see point_ids) of the points render shows, as an int64 (H, W) array, -1 where nothing is "
             "seen: render's own walk, so the same points as its image, pixel for pixel.")
        .def("point_ids", &point_ids,
             nb::sig("def point_ids(self) -> numpy.typing.NDArray[numpy.int64]"),
             "The id of each point, in the order of the tree's octree file. A point's id is its row in the arrays "
             "the tree was built from; they survive save (a '.ids' file beside the octree file, which loading "
             "reads), pickling and copying. A tree loaded from an octree file without its '.ids' file numbers "
             "its points in that file's order (0, 1, ...), as tessark.tree_files.tree_points reads them.")
        .def("__reduce_ex__", &reduce, "protocol"_a,
             nb::sig("def __reduce_ex__(self, protocol: int) -> tuple[object, tuple[type[Node]], object]"),
             "Pickles the tree as the bytes of its octree file")
        .def("__setstate__", &set_state, "state"_a,
             nb::sig("def __setstate__(self, state: collections.abc.Buffer) -> None"),
             "Rebuilds a pickled tree from the bytes of its octree file");
#if defined(TESSARK_WALK_COUNTS)
    // Only in the benchmark's counting build.
    m.def(
        "_walk_counts",
        [] {
            const tessark::raycast::WalkCounts c = tessark::raycast::take_walk_counts();
            return std::make_tuple(c.rays, c.nodes, c.points);
        },
        "(rays, nodes examined, points tested) by the render's walk since the last call; then zeroed");
    m.def("_set_pruning", &tessark::raycast::set_pruning, "on"_a, "Whether the render goes by the leaves' shadows, its walk dropping subtrees by their bounds");
#endif
}
