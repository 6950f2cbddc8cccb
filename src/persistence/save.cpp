// Writing an octree file: depth-first pre-order, one node entry per node.
// Where each entry goes follows from the list sizes alone, so the entries
// are written into memory by all threads at once and the bytes are handed
// on in large blocks.
#include "tessark/node.h"
#include "byte_buffer.h"
#include "node_entry.h"
#include "point_rows.h"
#include "vector_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tessark {

namespace fs = std::filesystem;

namespace {

using persistence::count_bytes;

// Every node in pre-order with the offset of its entry in the file.
struct Layout {
    std::vector<const Node*> nodes;
    /// One more than nodes: the last is the size of the file.
    std::vector<std::uint64_t> offsets;

    std::uint64_t size() const { return offsets.back(); }
};

Layout lay_out(const Node& root) {
    Layout layout;
    std::uint64_t offset = 0;
    std::vector<const Node*> stack{&root};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        layout.nodes.push_back(node);
        layout.offsets.push_back(offset);
        offset += persistence::entry_bytes(*node);
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) stack.push_back(&*child);
    }
    layout.offsets.push_back(offset);
    return layout;
}

void write_count(char* out, std::uint64_t count) { std::memcpy(out, &count, count_bytes); }

// A list being written: its next entry and where that entry goes.
template <class Vector>
struct Lane {
    typename std::list<Vector>::const_iterator at;
    typename std::list<Vector>::const_iterator end;
    char* out;
};

// Writes one entry of every unfinished lane in turn until all are done. A
// built tree's list entries lie scattered in memory, so each step of a list
// waits on memory; stepping many lists in turn keeps many of those reads in
// flight instead of one.
template <class Vector, std::size_t capacity>
void step_lanes(std::array<Lane<Vector>, capacity>& lanes, std::size_t& busy) {
    constexpr std::size_t stride = persistence::vector_entry_bytes<typename Vector::Scalar>;
    for (std::size_t k = 0; k < busy;) {
        Lane<Vector>& lane = lanes[k];
        if (lane.at == lane.end) {
            lane = lanes[--busy];
            continue;
        }
        persistence::write_vector(lane.out, *lane.at);
        lane.out += stride;
        ++lane.at;
        ++k;
    }
}

// Nodes whose entries one thread writes together.
constexpr std::size_t group_nodes = 4;

// Writes the entries of nodes [first, last), at most group_nodes of them,
// at out, which holds the file from offset base on.
void write_group(const Layout& layout, std::size_t first, std::size_t last, char* out, std::uint64_t base) {
    std::array<Lane<Eigen::Vector3d>, group_nodes> positions;
    std::array<Lane<Eigen::Vector3f>, group_nodes> colours;
    std::size_t busy_positions = 0;
    std::size_t busy_colours = 0;
    for (std::size_t index = first; index < last; ++index) {
        const Node& node = *layout.nodes[index];
        char* entry = out + (layout.offsets[index] - base);
        persistence::write_vector(entry, node.min_vertex);
        persistence::write_vector(entry + persistence::corner_bytes, node.max_vertex);
        entry += 2 * persistence::corner_bytes;
        write_count(entry, node.points.size());
        entry += count_bytes;
        positions[busy_positions++] = {node.points.begin(), node.points.end(), entry};
        entry += persistence::position_bytes * node.points.size();
        write_count(entry, node.points_rgb.size());
        entry += count_bytes;
        colours[busy_colours++] = {node.points_rgb.begin(), node.points_rgb.end(), entry};
        entry += persistence::colour_bytes * node.points_rgb.size();
        write_count(entry, node.children.size());
    }
    while (busy_positions + busy_colours > 0) {
        step_lanes(positions, busy_positions);
        step_lanes(colours, busy_colours);
    }
}

// Below this many bytes the entries are written by the calling thread alone.
constexpr std::uint64_t parallel_bytes = std::uint64_t{1} << 18;

// Writes the entries of nodes [first, last) into out, which holds the file
// from offset base on. Nothing here allocates or throws.
void write_entries(const Layout& layout, std::size_t first, std::size_t last, char* out, std::uint64_t base) {
    const bool parallel = layout.offsets[last] - layout.offsets[first] >= parallel_bytes;
    const std::ptrdiff_t groups = static_cast<std::ptrdiff_t>((last - first + group_nodes - 1) / group_nodes);
#pragma omp parallel for schedule(dynamic, 2) if (parallel)
    for (std::ptrdiff_t g = 0; g < groups; ++g) {
        const std::size_t begin = first + static_cast<std::size_t>(g) * group_nodes;
        write_group(layout, begin, std::min(last, begin + group_nodes), out, base);
    }
}

// The entries are written into memory window by window, each at least this
// large (a larger node makes a larger window).
constexpr std::uint64_t window_bytes = std::uint64_t{4} << 20;

struct Handed {
    /// Bytes the sink took, from the start of the file.
    std::uint64_t taken;
    /// Whether the sink fell short in the file's last block.
    bool in_last_block;
};

// Hands the whole file to sink in blocks of block_bytes.
Handed hand_over(const Layout& layout, std::streambuf& sink) {
    const std::size_t nodes = layout.nodes.size();
    std::vector<std::size_t> windows{0};
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < nodes;) {
        std::size_t last = i + 1;
        while (last < nodes && layout.offsets[last] - layout.offsets[i] < window_bytes) ++last;
        largest = std::max(largest, layout.offsets[last] - layout.offsets[i]);
        windows.push_back(last);
        i = last;
    }
    persistence::ByteBuffer buffer(static_cast<std::size_t>(largest));
    for (std::size_t w = 0; w + 1 < windows.size(); ++w) {
        const std::uint64_t base = layout.offsets[windows[w]];
        const std::uint64_t size = layout.offsets[windows[w + 1]] - base;
        write_entries(layout, windows[w], windows[w + 1], buffer.data(), base);
        for (std::uint64_t done = 0; done < size;) {
            const std::uint64_t block = std::min<std::uint64_t>(persistence::block_bytes, size - done);
            const std::streamsize took =
                sink.sputn(buffer.data() + done, static_cast<std::streamsize>(block));
            if (took < static_cast<std::streamsize>(block)) {
                const std::uint64_t taken = base + done + static_cast<std::uint64_t>(std::max<std::streamsize>(took, 0));
                return {taken, base + done + block == layout.size()};
            }
            done += block;
        }
    }
    return {layout.size(), false};
}

// A short write names the value the sink stopped in, and how much of it it took.
[[noreturn]] void throw_short_write(const Layout& layout, std::uint64_t taken) {
    const std::size_t index = static_cast<std::size_t>(
        std::upper_bound(layout.offsets.begin(), layout.offsets.end() - 1, taken) - layout.offsets.begin() - 1);
    const std::uint64_t into = taken - layout.offsets[index];
    const auto [start, size] = persistence::value_at(*layout.nodes[index], into);
    throw cereal::Exception("Failed to write " + std::to_string(size) + " bytes to output stream! Wrote " +
                            std::to_string(into - start));
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw cereal::Exception("Failed to " + what + " octree file '" + path.string() + "': " +
                            std::strerror(error));
}

// Writes the whole tree into sink and reports any failure. A shortfall in
// the last block is where a buffered writer fails when it is flushed, and
// is reported as such, with the system's reason.
void write_blocks(const Node& root, std::streambuf& sink, const fs::path& path) {
    const Layout layout = lay_out(root);
    errno = 0;
    const Handed handed = hand_over(layout, sink);
    if (handed.taken == layout.size()) return;
    if (handed.in_last_block) fail("flush", path, errno ? errno : EIO);
    throw_short_write(layout, handed.taken);
}

// Writes the whole tree to path through a file stream, for targets written
// in place (devices, pipes) and for paths that cannot be opened.
void write_file(const Node& root, const fs::path& path) {
    std::ofstream out(path.native(), std::ios::out | std::ios::binary);
    // An unopened stream takes no bytes: its first write reports it.
    if (!out.is_open()) root.save(out);
    write_blocks(root, *out.rdbuf(), path);
    errno = 0;
    out.flush();
    if (!out) fail("flush", path, errno ? errno : EIO);
    out.close();
    if (!out) fail("close", path, errno ? errno : EIO);
}

// The file a save replaces: a symbolic link is followed to its target, so
// the link stays and the file it names is replaced.
fs::path resolve_links(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// A file descriptor closed by its destructor.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A sink that writes to a file descriptor; the block writer in front of it
// hands it whole blocks.
class DescriptorSink : public std::streambuf {
public:
    explicit DescriptorSink(int fd) : fd_(fd) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        std::streamsize done = 0;
        while (done < count) {
            const ssize_t wrote = ::write(fd_, data + done, static_cast<std::size_t>(count - done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) break;
            done += wrote;
        }
        return done;
    }

    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return 0;
        const char c = traits_type::to_char_type(ch);
        return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }

private:
    int fd_;
};

// Creates a new, unique file beside target and opens it for writing, with
// the permission bits of the file it will replace. The name does not grow
// with the target's, so a long file name still leaves room for it.
fs::path create_temporary_beside(const fs::path& target, const struct stat* existing, FileDescriptor& file) {
    static std::atomic<unsigned> counter{0};
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = ".tessark-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                                 "-" + std::to_string(entropy()) + ".tmp";
        const fs::path candidate = target.parent_path() / name;
        // O_EXCL: never an existing file, and never through a symbolic link.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return {};
        }
        file.fd = fd;
        if (existing != nullptr) (void)::fchmod(fd, existing->st_mode & 0777);
        return candidate;
    }
    errno = EEXIST;
    return {};
}

// Writes the whole tree to the temporary through its own descriptor (never
// reopened by name, so nothing can be swapped in between) and reports any
// failure, including one that shows only when the last bytes are written.
void write_temporary(const Node& root, FileDescriptor& file, const fs::path& path) {
    DescriptorSink sink(file.fd);
    write_blocks(root, sink, path);
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) fail("close", path, errno);
}

}  // namespace

void Node::save(std::ostream& out) const {
    const Layout layout = lay_out(*this);
    const std::uint64_t taken = out.rdbuf() ? hand_over(layout, *out.rdbuf()).taken : 0;
    if (taken < layout.size()) throw_short_write(layout, taken);
}

std::uint64_t Node::saved_size() const {
    std::uint64_t size = 0;
    std::vector<const Node*> stack{this};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        size += persistence::entry_bytes(*node);
        for (const Node& child : node->children) stack.push_back(&child);
    }
    return size;
}

void Node::save(char* data, std::size_t size) const {
    const Layout layout = lay_out(*this);
    if (size != layout.size()) {
        throw std::invalid_argument("A buffer of " + std::to_string(size) + " bytes cannot hold an octree file of " +
                                    std::to_string(layout.size()) + " bytes");
    }
    write_entries(layout, 0, layout.nodes.size(), data, 0);
}

void Node::save(std::filesystem::path path) const {
    const fs::path target = resolve_links(path);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    // Devices and pipes cannot be replaced by a rename: write them directly.
    // So are paths that name no file (empty, or a loop of symbolic links),
    // where the direct write fails and reports it.
    std::error_code ec;
    const bool unresolved = target.filename().empty() || fs::is_symlink(fs::symlink_status(target, ec));
    if ((exists && !S_ISREG(existing.st_mode)) || unresolved) {
        write_file(*this, path);
        return;
    }
    // A regular file is replaced only once the new one is complete, so a
    // failed save leaves the previous file as it was.
    FileDescriptor file;
    const fs::path temporary = create_temporary_beside(target, exists ? &existing : nullptr, file);
    if (temporary.empty()) {
        // Never fall back to rewriting an existing file in place: a failure
        // part-way would lose it.
        if (exists) fail("create a temporary file beside", target, errno);
        // Where no new file can be made (a missing directory, say), the
        // direct write fails too and reports it.
        write_file(*this, path);
        return;
    }
    try {
        write_temporary(*this, file, temporary);
        if (std::rename(temporary.c_str(), target.c_str()) != 0) fail("replace", target, errno);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    persistence::save_rows(*this, path);
}

}  // namespace tessark
