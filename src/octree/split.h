// The split walk: a node's points go, by relinking their list entries, into
// its non-empty octant children, which are split in parallel, recursively.
// Both the constructor from arrays and Node::split run it.
#pragma once

#include "tessark/node.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

namespace tessark::octree {

using PointEntry = std::list<Eigen::Vector3d>::iterator;
using ColourEntry = std::list<Eigen::Vector3f>::iterator;

/// The list entries being split, in arrays, so the hot loop reaches each entry
/// directly instead of chasing list links. A node owns the range [begin, end)
/// of the arrays, in the order of its lists; its colours pair with the entries
/// up to colour_end. Children take contiguous sub-ranges of the other buffer,
/// so parallel children never share a slot. `rows` holds each entry's input
/// row when the lists were filled in another order (rows_reordered) or the
/// rows are recorded (leaf_rows); a leaf is put back in input order once it
/// is final. With leaf_rows, each final leaf writes its points' rows, in its
/// list order, to its own slots there: the leaves, taken depth-first in
/// child order, own consecutive slots, so leaf_rows ends up holding the rows
/// in the order save() writes the points.
struct SplitWork {
    std::array<std::vector<PointEntry>, 2> points;
    std::array<std::vector<ColourEntry>, 2> colours;
    std::array<std::vector<std::uint32_t>, 2> rows;
    std::vector<unsigned char> octants;
    bool rows_reordered = false;
    std::uint32_t* leaf_rows = nullptr;

    SplitWork(std::size_t n, std::size_t colour_count, bool reordered, bool with_rows = false)
        : rows_reordered(reordered) {
        for (std::size_t b = 0; b < 2; ++b) {
            points[b].resize(n);
            colours[b].resize(colour_count);
            if (reordered || with_rows) rows[b].resize(n);
        }
        octants.resize(n);
    }
};

/// The slots of one node in buffer `buffer` of a SplitWork.
struct SplitRange {
    std::size_t begin;
    std::size_t end;
    std::size_t colour_end;
    std::size_t buffer;
};

/// Splits node, whose entries are range of work, as Node::split documents;
/// depth is the node's level below the root.
void split_entries(Node& node, unsigned limit, unsigned depth, SplitWork& work, SplitRange range);

}  // namespace tessark::octree
