// Reading an octree file: the bytes are read in large blocks and each value
// is taken from memory in file order, checking every count and vector
// entry, so a damaged file always fails at the same read with the same
// message.
//
// Counts come from the file and are not trusted with memory: entries are
// made only as their bytes arrive, so a corrupt count fails at the end of
// the data instead of allocating what the data cannot hold.
#include "tessark/node.h"
#include "byte_buffer.h"
#include "node_entry.h"
#include "point_rows.h"
#include "vector_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <list>
#include <streambuf>
#include <string>
#include <vector>

namespace tessark {

namespace {

using persistence::count_bytes;

[[noreturn]] void throw_short_read(std::uint64_t requested, std::uint64_t obtained) {
    throw cereal::Exception("Failed to read " + std::to_string(requested) + " bytes from input stream! Read " +
                            std::to_string(obtained));
}

// The bytes of the file as they arrive: the reader takes them from
// [cursor, end), and fetch brings more once those are used up.
class Input {
public:
    const char* cursor = nullptr;
    const char* end = nullptr;

    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    virtual ~Input() = default;

    std::size_t available() const { return static_cast<std::size_t>(end - cursor); }

    /// Makes more bytes available from the cursor if the source has them
    /// (a whole block, or what is left of it); the bytes before the cursor
    /// may be overwritten.
    virtual void fetch() = 0;
};

// A file already in memory: there is never more.
class MemoryInput final : public Input {
public:
    MemoryInput(const char* data, std::size_t size) {
        cursor = data;
        end = data + size;
    }
    void fetch() override {}
};

// A source read block by block into one buffer.
class BlockInput : public Input {
public:
    BlockInput() : block_(persistence::block_bytes) { cursor = end = block_.data(); }

    void fetch() override {
        // The unread end of the block starts the next one.
        const std::size_t kept = available();
        std::memmove(block_.data(), cursor, kept);
        std::size_t size = kept;
        // Fill the whole block: fewer, larger reads.
        while (size < block_.size() && !ended_) {
            const std::size_t got = read(block_.data() + size, block_.size() - size);
            if (got == 0) ended_ = true;
            size += got;
        }
        cursor = block_.data();
        end = cursor + size;
    }

protected:
    /// Up to `size` bytes into `to`; 0 at the end of the source or on an error.
    virtual std::size_t read(char* to, std::size_t size) = 0;

private:
    persistence::ByteBuffer block_;
    bool ended_ = false;
};

// A file by its descriptor. A file that cannot be opened, or read (a
// directory), delivers no bytes, so the first read reports it.
class FileInput final : public BlockInput {
public:
    explicit FileInput(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileInput() override {
        if (fd_ >= 0) ::close(fd_);
    }

protected:
    std::size_t read(char* to, std::size_t size) override {
        if (fd_ < 0) return 0;
        for (;;) {
            const ssize_t got = ::read(fd_, to, size);
            if (got < 0 && errno == EINTR) continue;
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
    }

private:
    int fd_;
};

class StreamInput final : public BlockInput {
public:
    explicit StreamInput(std::streambuf* source) : source_(source) {}

protected:
    std::size_t read(char* to, std::size_t size) override {
        if (!source_) return 0;
        const std::streamsize got = source_->sgetn(to, static_cast<std::streamsize>(size));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

private:
    std::streambuf* source_;
};

class Reader {
public:
    explicit Reader(Input& in) : in_(in) {}

    Node read() {
        Node root;
        struct Frame {
            Node* node;
            std::uint64_t children_left;
            unsigned depth;
        };
        std::vector<Frame> stack;
        std::uint64_t children = read_entry(root, 0);
        if (children > 0) stack.push_back(Frame{&root, children, 0});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.children_left == 0) {
                stack.pop_back();
                continue;
            }
            --frame.children_left;
            const unsigned depth = frame.depth + 1;
            Node& child = frame.node->children.emplace_back();
            children = read_entry(child, depth);
            if (children > 0) stack.push_back(Frame{&child, children, depth});
        }
        return root;
    }

private:
    // Reads node's entry up to its child count and returns that count; the
    // children are given room for up to an octree's eight.
    std::uint64_t read_entry(Node& node, unsigned depth) {
        read_corner(node.min_vertex);
        read_corner(node.max_vertex);
        read_list(node.points, read_count());
        read_list(node.points_rgb, read_count());
        const std::uint64_t children = read_count();
        if (children == 0) return 0;
        if (depth >= Node::max_load_depth) {
            throw cereal::Exception("Octree file nests deeper than " + std::to_string(Node::max_load_depth) +
                                    " levels");
        }
        node.children.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(children, 8)));
        return children;
    }

    // Makes `size` bytes available; false when the source ends sooner.
    bool have(std::size_t size) {
        if (in_.available() >= size) return true;
        in_.fetch();
        return in_.available() >= size;
    }

    std::uint64_t read_count() {
        if (!have(count_bytes)) throw_short_read(count_bytes, in_.available());
        std::uint64_t count;
        std::memcpy(&count, in_.cursor, count_bytes);
        in_.cursor += count_bytes;
        return count;
    }

    // The error of a vector entry cut short by the end of the data, met at
    // the same read as when each value is read on its own.
    template <class Scalar>
    [[noreturn]] void fail_in_vector() {
        const std::size_t left = in_.available();
        if (left < 4) throw_short_read(4, left);
        if (left < 8) throw_short_read(4, left - 4);
        std::int32_t rows, cols;
        persistence::read_counts(in_.cursor, rows, cols);
        if (!persistence::holds_three(rows, cols)) persistence::throw_invalid_vector(rows, cols);
        throw_short_read(3 * sizeof(Scalar), left - 8);
    }

    // The next vector entry, checked; its coefficients are read from it.
    template <class Scalar>
    const char* take_vector() {
        constexpr std::size_t size = persistence::vector_entry_bytes<Scalar>;
        if (!have(size)) fail_in_vector<Scalar>();
        const char* entry = in_.cursor;
        std::int32_t rows, cols;
        persistence::read_counts(entry, rows, cols);
        if (!persistence::holds_three(rows, cols)) persistence::throw_invalid_vector(rows, cols);
        in_.cursor += size;
        return entry;
    }

    void read_corner(Eigen::Vector3d& corner) { persistence::read_coefficients(take_vector<double>(), corner); }

    template <class Vector>
    void read_list(std::list<Vector>& list, std::uint64_t count) {
        for (; count > 0; --count) {
            persistence::read_coefficients(take_vector<typename Vector::Scalar>(), list.emplace_back());
        }
    }

    Input& in_;
};

Node read_tree(Input& in) { return Reader(in).read(); }

}  // namespace

void Node::load(std::istream& in) {
    StreamInput input(in.rdbuf());
    *this = read_tree(input);
}

void Node::load(const char* data, std::size_t size) {
    MemoryInput input(data, size);
    *this = read_tree(input);
}

Node::Node(std::filesystem::path path) : Node() {
    FileInput input(path);
    *this = read_tree(input);
    persistence::load_rows(*this, path);
}

}  // namespace tessark
