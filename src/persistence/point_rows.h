// The record of a tree's point ids beside its octree file: the input row of
// each point, which the octree file's format has no room for.
#pragma once

#include "tessark/node.h"

#include <filesystem>

namespace tessark::persistence {

/// Where the record of the tree saved at path lies: path with ".ids" added.
std::filesystem::path rows_path(const std::filesystem::path& path);

/// After root was saved to the regular file path: writes root.point_rows
/// beside it (through a temporary file, put in place by a rename), or, when
/// root has none, removes a record left there by an earlier save. The record
/// holds the point count, the octree file's size and a fingerprint of its
/// first and last 64 KiB, then one 32-bit little-endian row per point in the
/// order the octree file holds them. Throws cereal::Exception naming the
/// file when it cannot be written or removed.
void save_rows(const Node& root, const std::filesystem::path& path);

/// After root was loaded from path: reads the record beside it, if there is
/// one, into root.point_rows. Throws std::runtime_error naming both files
/// when the record does not belong to that octree file (another point count,
/// size or fingerprint, or rows that are not each point's once), so that no
/// tree is ever numbered by another tree's record.
void load_rows(Node& root, const std::filesystem::path& path);

}  // namespace tessark::persistence
