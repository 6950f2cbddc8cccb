// The split walk: distributing a node's points into its non-empty octant
// children by relinking their list entries, then splitting the children in
// parallel, recursively.
#include "split.h"
#include "runtime/first_error.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <numeric>
#include <stdexcept>

namespace tessark {

namespace octree {

namespace {

bool all_bit_identical(const std::list<Eigen::Vector3d>& points) {
    const Eigen::Vector3d& first = points.front();
    for (const Eigen::Vector3d& p : points) {
        if (std::memcmp(p.data(), first.data(), sizeof(double) * 3) != 0) return false;
    }
    return true;
}

// Relinks a final leaf's entries into input row order (positions and colours
// alike), which is the order a leaf keeps.
void restore_input_order(Node& leaf, const SplitWork& work, const SplitRange& range) {
    if (!work.rows_reordered) return;
    const std::uint32_t* rows = work.rows[range.buffer].data();
    if (std::is_sorted(rows + range.begin, rows + range.end)) return;
    std::vector<std::size_t> slots(range.end - range.begin);
    std::iota(slots.begin(), slots.end(), range.begin);
    std::sort(slots.begin(), slots.end(), [rows](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
    const bool coloured = range.colour_end == range.end;
    for (const std::size_t slot : slots) {
        leaf.points.splice(leaf.points.end(), leaf.points, work.points[range.buffer][slot]);
        if (coloured) leaf.points_rgb.splice(leaf.points_rgb.end(), leaf.points_rgb, work.colours[range.buffer][slot]);
    }
}

// A final leaf: its list in input order, and its rows recorded.
void finish_leaf(Node& leaf, SplitWork& work, const SplitRange& range) {
    restore_input_order(leaf, work, range);
    if (work.leaf_rows == nullptr) return;
    const std::uint32_t* rows = work.rows[range.buffer].data();
    std::uint32_t* out = work.leaf_rows;
    std::copy(rows + range.begin, rows + range.end, out + range.begin);
    std::sort(out + range.begin, out + range.end);
}

}  // namespace

void split_entries(Node& node, unsigned limit, unsigned depth, SplitWork& work, const SplitRange range) {
    if (node.points.size() <= limit || depth >= Node::max_depth) {
        finish_leaf(node, work, range);
        return;
    }

    const Eigen::Vector3d h = (node.max_vertex - node.min_vertex) * 0.5;
    Eigen::Vector3d c = (node.max_vertex + node.min_vertex) * 0.5;
    // A box wider than half the double range overflows the sum or the
    // difference above, which would give children infinite or NaN corners
    // that no longer hold their points. Such an axis is halved without
    // overflow, and its children meet exactly at that centre.
    std::array<bool, 3> halved_exactly{};
    for (int a = 0; a < 3; ++a) {
        const bool finite_box = std::isfinite(node.min_vertex[a]) && std::isfinite(node.max_vertex[a]);
        if (finite_box && !(std::isfinite(h[a]) && std::isfinite(c[a]))) {
            c[a] = node.max_vertex[a] * 0.5 + node.min_vertex[a] * 0.5;
            halved_exactly[static_cast<std::size_t>(a)] = true;
        }
    }
    PointEntry* const points = work.points[range.buffer].data();
    ColourEntry* const colours = work.colours[range.buffer].data();
    unsigned char* const octants = work.octants.data();

    // Distribute into per-octant lists first so that only non-empty octants
    // become children; the result equals making all eight and dropping the
    // empty ones, without allocating the empty ones.
    std::array<std::list<Eigen::Vector3d>, 8> octant_points;
    std::array<std::list<Eigen::Vector3f>, 8> octant_colours;
    std::array<std::size_t, 8> counts{};
    std::array<std::size_t, 8> colour_counts{};
    for (std::size_t j = range.begin; j < range.end; ++j) {
        const Eigen::Vector3d& p = *points[j];
        // A coordinate on the centre plane, or NaN, goes to the lower half.
        const std::size_t k = (p.x() - c.x() > 0 ? 1u : 0u) + (p.y() - c.y() > 0 ? 2u : 0u) +
                              (p.z() - c.z() > 0 ? 4u : 0u);
        octants[j] = static_cast<unsigned char>(k);
        ++counts[k];
        // Relink, don't copy: a point's list entry moves to the octant in constant time.
        octant_points[k].splice(octant_points[k].end(), node.points, points[j]);
        if (j < range.colour_end) {
            ++colour_counts[k];
            octant_colours[k].splice(octant_colours[k].end(), node.points_rgb, colours[j]);
        }
    }
    if (!node.points.empty() || !node.points_rgb.empty()) {
        throw std::range_error("Expected points of source node to be empty after splitting!");
    }

    int occupied = 0;
    std::size_t only = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        if (counts[k] != 0) {
            ++occupied;
            only = k;
        }
    }
    // Bit-identical positions can never be separated: keep them in this leaf.
    if (occupied == 1 && all_bit_identical(octant_points[only])) {
        node.points.splice(node.points.end(), octant_points[only]);
        node.points_rgb.splice(node.points_rgb.end(), octant_colours[only]);
        finish_leaf(node, work, range);
        return;
    }

    // Stable partition of the entries by octant into the other buffer.
    const std::size_t next = 1 - range.buffer;
    std::array<SplitRange, 8> octant_ranges{};
    std::array<std::size_t, 8> cursor{};
    std::size_t offset = range.begin;
    for (std::size_t k = 0; k < 8; ++k) {
        octant_ranges[k] = SplitRange{offset, offset + counts[k], offset + colour_counts[k], next};
        cursor[k] = offset;
        offset += counts[k];
    }
    const std::uint32_t* const rows = work.rows[range.buffer].empty() ? nullptr : work.rows[range.buffer].data();
    for (std::size_t j = range.begin; j < range.end; ++j) {
        const std::size_t slot = cursor[octants[j]]++;
        work.points[next][slot] = points[j];
        if (j < range.colour_end) work.colours[next][slot] = colours[j];
        if (rows != nullptr) work.rows[next][slot] = rows[j];
    }

    std::array<SplitRange, 8> child_ranges{};
    node.children.reserve(static_cast<std::size_t>(occupied));
    for (std::size_t k = 0; k < 8; ++k) {
        if (counts[k] == 0) continue;
        child_ranges[node.children.size()] = octant_ranges[k];
        Node& child = node.children.emplace_back();
        for (int a = 0; a < 3; ++a) {
            const bool upper = (k >> a) & 1;
            if (halved_exactly[static_cast<std::size_t>(a)]) {
                child.min_vertex[a] = upper ? c[a] : node.min_vertex[a];
                child.max_vertex[a] = upper ? node.max_vertex[a] : c[a];
                continue;
            }
            const double b = upper ? 1.0 : 0.0;
            child.min_vertex[a] = node.min_vertex[a] + b * h[a];
            child.max_vertex[a] = node.max_vertex[a] - (1.0 - b) * h[a];
        }
        child.points.swap(octant_points[k]);
        child.points_rgb.swap(octant_colours[k]);
    }

    // Each child keeps its own failure; the first, in child order, is rethrown.
    std::array<std::exception_ptr, 8> errors;
    const int n = static_cast<int>(node.children.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) {
        const std::size_t index = static_cast<std::size_t>(i);
        keep_exception(errors[index], [&] {
            split_entries(node.children[index], limit, depth + 1, work, child_ranges[index]);
        });
    }
    rethrow_first(errors);
}

}  // namespace octree

void Node::split(unsigned limit, unsigned depth) {
    if (points.size() <= limit || depth >= max_depth) return;
    const std::size_t n = points.size();
    const std::size_t colour_count = std::min(n, points_rgb.size());
    octree::SplitWork work(n, colour_count, false);
    std::size_t j = 0;
    for (auto it = points.begin(); it != points.end(); ++it) work.points[0][j++] = it;
    j = 0;
    for (auto it = points_rgb.begin(); j < colour_count; ++it) work.colours[0][j++] = it;
    octree::split_entries(*this, limit, depth, work, octree::SplitRange{0, n, colour_count, 0});
}

}  // namespace tessark
