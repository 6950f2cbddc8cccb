// The record of a tree's point ids beside its octree file.
#include "point_rows.h"

#include <cereal/details/helpers.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tessark::persistence {

namespace fs = std::filesystem;

namespace {

// Eight characters without a terminator, so it is written and compared by its size, not as a
// string.
constexpr char magic[8] = {'t', 's', 'k', '-', 'i', 'd', 's', '1'};
constexpr std::uint64_t sampled_bytes = std::uint64_t{1} << 16;
// 8 + 3 * 8 = 32 bytes, after which the rows start.
constexpr std::size_t header_bytes = sizeof magic + 3 * sizeof(std::uint64_t);

// Carries the running hash in and out. Stored records hold its result, so a change here or to
// sampled_bytes makes load_rows reject the records already on disk.
std::uint64_t fnv1a(const char* data, std::size_t size, std::uint64_t hash) {
    for (std::size_t i = 0; i < size; ++i) {
        // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
        // change the hash.
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// size and hash count only when read is true, which is set after both samples have been read in
// full.
struct Fingerprint {
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    bool read = false;
};

// The octree file's size and a hash of its first and last 64 KiB: enough to
// tell one saved tree from another without reading the whole file again.
Fingerprint fingerprint(const fs::path& path) {
    Fingerprint print;
    std::ifstream in(path, std::ios::binary);
    if (!in) return print;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0) return print;
    print.size = static_cast<std::uint64_t>(end);
    const std::uint64_t head = std::min(print.size, sampled_bytes);
    // The tail never starts before the head ends, so no byte is hashed twice. A file of 100000
    // bytes gives head 65536 and a tail of 34464; one of 200000 starts its tail at 134464; one of
    // 1000 has an empty tail.
    const std::uint64_t tail_start = std::max(head, print.size > sampled_bytes ? print.size - sampled_bytes : 0);
    std::vector<char> bytes(static_cast<std::size_t>(head + (print.size - tail_start)));
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(head));
    in.seekg(static_cast<std::streamoff>(tail_start));
    in.read(bytes.data() + head, static_cast<std::streamsize>(print.size - tail_start));
    if (!in) return print;
    print.hash = fnv1a(bytes.data(), bytes.size(), 0xcbf29ce484222325ull);
    print.read = true;
    return print;
}

std::uint64_t point_count(const Node& root) { return static_cast<std::uint64_t>(std::get<2>(root.len())); }

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw cereal::Exception("Failed to " + what + " point ids file '" + path.string() + "': " + std::strerror(error));
}

[[noreturn]] void mismatch(const fs::path& record, const fs::path& path, const std::string& why) {
    throw std::runtime_error("point ids file '" + record.string() + "' does not belong to octree file '" +
                             path.string() + "' (" + why + "); remove it to number the points in file order");
}

}  // namespace

fs::path rows_path(const fs::path& path) {
    fs::path record = path;
    // Appends to the whole name and keeps its extension: tree.oct becomes tree.oct.ids.
    record += ".ids";
    return record;
}

void save_rows(const Node& root, const fs::path& path) {
    const fs::path record = rows_path(path);
    // A record left from an earlier save would make load_rows reject the new octree file.
    if (root.point_rows.empty()) {
        std::error_code ec;
        // remove returns false with no error when there was nothing to remove, which counts as
        // success.
        if (!fs::remove(record, ec) && ec && ec != std::errc::no_such_file_or_directory) {
            fail("remove the stale", record, ec.value());
        }
        return;
    }
    // Hashes the file on disk, so the octree file must already be in place under path.
    const Fingerprint print = fingerprint(path);
    if (!print.read) fail("read back the octree file for", record, errno ? errno : EIO);
    // With the process id, keeps concurrent saves from sharing a temporary name.
    static std::atomic<unsigned> counter{0};
    // A short name of its own, so that a long file name still leaves room for it.
    const fs::path temporary = record.parent_path() / (".tessark-ids-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(counter++) + ".tmp");
    try {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) fail("create", temporary, errno ? errno : EIO);
        // load_rows checks these by position: count, size, hash.
        const std::uint64_t header[3] = {static_cast<std::uint64_t>(root.point_rows.size()), print.size, print.hash};
        out.write(magic, sizeof magic);
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        out.write(reinterpret_cast<const char*>(root.point_rows.data()),
                  static_cast<std::streamsize>(root.point_rows.size() * sizeof(std::uint32_t)));
        // Closing writes out what is still buffered, so a late write failure shows in the check
        // below, before the rename.
        out.close();
        if (!out) fail("write", temporary, errno ? errno : EIO);
        if (std::rename(temporary.c_str(), record.c_str()) != 0) fail("replace", record, errno);
    } catch (...) {
        // The error code overload keeps a failed cleanup from replacing the exception being
        // rethrown.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

void load_rows(Node& root, const fs::path& path) {
    const fs::path record = rows_path(path);
    std::ifstream in(record, std::ios::binary);
    // The record is optional: without one, root.point_rows stays as it was.
    if (!in) return;
    char head[header_bytes];
    in.read(head, sizeof head);
    if (!in || std::memcmp(head, magic, sizeof magic) != 0) mismatch(record, path, "not a point ids file");
    std::uint64_t header[3];
    std::memcpy(header, head + sizeof magic, sizeof header);
    const std::uint64_t count = point_count(root);
    // Checked before the rows are allocated, and the vector is sized by the tree's own count.
    if (header[0] != count) {
        mismatch(record, path, "written for " + std::to_string(header[0]) + " points, the tree has " + std::to_string(count));
    }
    const Fingerprint print = fingerprint(path);
    if (!print.read || header[1] != print.size || header[2] != print.hash) {
        mismatch(record, path, "written for another octree file");
    }
    std::vector<std::uint32_t> rows(static_cast<std::size_t>(count));
    in.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(std::uint32_t)));
    // The rows must end exactly at the end of the file: three points need 32 + 12 = 44 bytes.
    if (!in || in.peek() != std::ifstream::traits_type::eof()) mismatch(record, path, "cut short or too long");
    // Each point's row exactly once, or the ids would name points twice.
    std::vector<bool> seen(rows.size(), false);
    for (const std::uint32_t row : rows) {
        // The range test comes first because it guards the index into seen. For three points, 2,
        // 0, 2 fails on the repeat and 0, 1, 3 on the range; n distinct rows below n must cover
        // every row.
        if (row >= rows.size() || seen[row]) mismatch(record, path, "its rows are not each point's once");
        seen[row] = true;
    }
    // Assigned only after every check, so a rejected record leaves root.point_rows unchanged.
    root.point_rows = std::move(rows);
}

}  // namespace tessark::persistence
