// libFuzzer target for the octree-file reader: arbitrary bytes go to
// Node::load from a stream, from memory (as unpickling does) and from a file
// by path; all three must give the same tree or the same error. Whatever
// loads is counted, validated, rendered small and saved, and the saved file
// must load again and save to the very same bytes.
#include "tessark/node.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>

namespace {

// Reads straight from libFuzzer's buffer: no copy of the input per run.
class InputBuffer : public std::streambuf {
public:
    InputBuffer(const std::uint8_t* data, std::size_t size) {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(begin, begin, begin + size);
    }
};

std::string saved(const tessark::Node& node) {
    std::ostringstream out(std::ios::out | std::ios::binary);
    node.save(out);
    return std::move(out).str();
}

// The saved bytes of what a load gives, or its error message.
template <class Load>
std::pair<bool, std::string> outcome(Load load) {
    try {
        tessark::Node node;
        load(node);
        return {true, saved(node)};
    } catch (const std::exception& error) {
        return {false, error.what()};
    }
}

// An anonymous in-memory file holding the input, opened by path as a user's
// file would be.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
        if (fd_ < 0) __builtin_trap();
        for (std::size_t done = 0; done < size;) {
            const ssize_t wrote = ::write(fd_, data + done, size - done);
            if (wrote <= 0) __builtin_trap();
            done += static_cast<std::size_t>(wrote);
        }
    }
    ~MemoryFile() { ::close(fd_); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// An 8 x 6 pinhole camera looking along +z at the root box from in front of
// it, so rays reach the tree; a box too odd to aim at (NaN, infinite or
// overflowing extent) gets a camera at a fixed spot, which still casts rays.
void render_small(const tessark::Node& root) {
    Eigen::Vector3d centre = (root.min_vertex + root.max_vertex) * 0.5;
    double extent = (root.max_vertex - root.min_vertex).cwiseAbs().maxCoeff();
    if (!centre.allFinite() || !std::isfinite(extent)) {
        centre.setZero();
        extent = 1.0;
    }
    Eigen::Matrix3d K;
    K << 8.0, 0.0, 4.0, 0.0, 8.0, 3.0, 0.0, 0.0, 1.0;
    Eigen::Matrix4d cam2world = Eigen::Matrix4d::Identity();
    cam2world.block<3, 1>(0, 3) = centre - Eigen::Vector3d(0.0, 0.0, 2.0 * extent + 1.0);
    const tessark::Image image = root.render(K, cam2world, {6, 8}, 2);
    if (image.data.size() != 6u * 8u * 4u) __builtin_trap();
}

// A render costs about points x pixels; past this a run gets slow, not more telling.
constexpr std::int64_t max_rendered_points = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessark::Node root;
    std::pair<bool, std::string> from_stream;
    try {
        InputBuffer buffer(data, size);
        std::istream in(&buffer);
        root.load(in);
        from_stream = {true, saved(root)};
    } catch (const std::exception& error) {
        from_stream = {false, error.what()};  // a rejected file is an expected outcome
    }
    const auto from_memory =
        outcome([&](tessark::Node& n) { n.load(reinterpret_cast<const char*>(data), size); });
    const MemoryFile file(data, size);
    const auto from_file = outcome([&](tessark::Node& n) { n = tessark::Node(file.path()); });
    if (from_memory != from_stream || from_file != from_stream) __builtin_trap();
    if (!from_stream.first) return 0;

    const auto [nodes, levels, points] = root.len();
    if (nodes < 1 || levels < 0 || levels > static_cast<std::int64_t>(tessark::Node::max_load_depth) ||
        points < 0) {
        __builtin_trap();
    }
    try {
        root.test();
    } catch (const std::logic_error&) {
        // an invalid tree is reported by design; it must still render and save
    }
    if (points <= max_rendered_points) render_small(root);

    const std::string& first = from_stream.second;
    tessark::Node again;
    try {
        InputBuffer buffer(reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
        std::istream in(&buffer);
        again.load(in);
    } catch (const std::exception&) {
        __builtin_trap();  // a file written by save must load
    }
    if (saved(again) != first) __builtin_trap();
    if (again.len() != root.len()) __builtin_trap();
    return 0;
}
