// Writing an octree file: depth-first pre-order, one node entry per node.
#include "tessark/node.h"
#include "buffered_stream.h"
#include "vector_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace tessark {

namespace fs = std::filesystem;

namespace {

void write_node(cereal::BinaryOutputArchive& ar, const Node& node) {
    persistence::write_vector(ar, node.min_vertex);
    persistence::write_vector(ar, node.max_vertex);
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(node.points.size())));
    for (const Eigen::Vector3d& p : node.points) persistence::write_vector(ar, p);
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(node.points_rgb.size())));
    for (const Eigen::Vector3f& c : node.points_rgb) persistence::write_vector(ar, c);
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(node.children.size())));
    for (const Node& child : node.children) write_node(ar, child);
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw cereal::Exception("Failed to " + what + " octree file '" + path.string() + "': " +
                            std::strerror(error));
}

// Writes the whole tree into sink in blocks and reports any failure,
// including one that shows only when the last block is handed over.
void write_blocks(const Node& root, std::streambuf& sink, const fs::path& path) {
    persistence::BlockWriter blocks(sink);
    std::ostream buffered(&blocks);
    root.save(buffered);
    errno = 0;
    if (!blocks.drain()) fail("flush", path, errno ? errno : EIO);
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
    cereal::BinaryOutputArchive ar(out);
    write_node(ar, *this);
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
}

}  // namespace tessark
