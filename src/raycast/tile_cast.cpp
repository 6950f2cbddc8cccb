// The tiles' cones and leaves (tile_cast.h), and the choice of tile kernel.
#include "tile_cast.h"

#include "flat_tree.h"
#include "tessark/node.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace tessark::raycast {

namespace {

// A node and its box, on the way down.

// The distance from p to the box, 0 inside or on it.
double distance_to_box(const double lo[3], const double hi[3], const double p[3]) {
    double squared = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double gap = lo[a] > p[a] ? lo[a] - p[a] : p[a] > hi[a] ? p[a] - hi[a] : 0.0;
        squared += gap * gap;
    }
    return std::sqrt(squared);
}


std::int64_t area(const std::int32_t pixels[4]) {
    return (static_cast<std::int64_t>(pixels[1]) - pixels[0] + 1) * (static_cast<std::int64_t>(pixels[3]) - pixels[2] + 1);
}

}  // namespace

Shade shade_portable(const double lo[3], const double hi[3], const Projection& projection, std::int32_t pixels[4]) {
    // The corners in camera coordinates: sums of one term per axis.
    double terms[3][2][3];
    // No corner's terms add up to more than size: the rounding of its sums
    // stays below 1e-15 of it.
    double size = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double low = lo[a] - projection.centre[a];
        const double high = hi[a] - projection.centre[a];
        for (int r = 0; r < 3; ++r) {
            terms[a][0][r] = projection.matrix[3 * r + a] * low;
            terms[a][1][r] = projection.matrix[3 * r + a] * high;
            size += std::max(std::fabs(terms[a][0][r]), std::fabs(terms[a][1][r]));
        }
    }
    const double in_front = 1e-6 * size;
    const double behind_by = -1e-9 * size;
    // A cone reaching `reach` pixels past the view's sides widens them.
    const double left = 1.0 + projection.reach;
    const double right = projection.width + left;
    const double bottom = projection.height + left;
    const double room = -1e-9 * size * (right + bottom);
    double u_lo = std::numeric_limits<double>::infinity();
    double u_hi = -u_lo;
    double v_lo = u_lo;
    double v_hi = -u_lo;
    bool front = true;
    bool behind = true;
    // Sides of the view, widened by a pixel: a ray through a pixel crosses
    // at a0 / a2 from 0 to width, a2 > 0, so the point where it enters a box
    // has a0 + a2 >= 0, width_1 * a2 - a0 >= 0, and the same for a1. A box
    // with all corners outside one of these sides is entered by no ray.
    unsigned outside = 0xf;
    for (int corner = 0; corner < 8; ++corner) {
        const double* x = terms[0][corner & 1];
        const double* y = terms[1][corner >> 1 & 1];
        const double* z = terms[2][corner >> 2 & 1];
        const double c0 = x[0] + y[0] + z[0];
        const double c1 = x[1] + y[1] + z[1];
        const double c2 = x[2] + y[2] + z[2];
        front = front && c2 > in_front;
        behind = behind && c2 < behind_by;
        unsigned corner_outside = 0;
        corner_outside |= (c0 + left * c2 < room) ? 1u : 0u;
        corner_outside |= (right * c2 - c0 < room) ? 2u : 0u;
        corner_outside |= (c1 + left * c2 < room) ? 4u : 0u;
        corner_outside |= (bottom * c2 - c1 < room) ? 8u : 0u;
        outside &= corner_outside;
        if (!front) continue;
        const double reciprocal = 1.0 / c2;
        const double u = c0 * reciprocal;
        const double v = c1 * reciprocal;
        u_lo = std::min(u_lo, u);
        u_hi = std::max(u_hi, u);
        v_lo = std::min(v_lo, v);
        v_hi = std::max(v_hi, v);
    }
    if (behind || outside != 0) return Shade::none;
    if (!front) {
        return shade_everywhere(projection, pixels);
    }
    return shade_rect(u_lo, u_hi, v_lo, v_hi, projection, pixels);
}

double longest_turn(const double matrix[9]) {
    // Every eigenvalue of M^T M lies within a row's sum of absolute values
    // (Gershgorin), and the square root of the largest bounds the length:
    // for a rotation that is 1, where the Frobenius norm, also a bound, is
    // sqrt(3), and the leaves' bounds (distance over this length) would be
    // that much lower than they need be. The margin covers the rounding of
    // both and of the rays.
    const auto at = [matrix](int row, int column) { return matrix[3 * column + row]; };
    double rows = 0.0;
    double frobenius = 0.0;
    for (int i = 0; i < 3; ++i) {
        double sum = 0.0;
        for (int j = 0; j < 3; ++j) {
            double gram = 0.0;
            for (int k = 0; k < 3; ++k) gram += at(k, i) * at(k, j);
            sum += std::fabs(gram);
            frobenius += at(i, j) * at(i, j);
        }
        rows = std::max(rows, sum);
    }
    return std::sqrt(std::min(rows, frobenius)) * (1.0 + 1e-9);
}

bool tiles_apply(const FlatTree& tree, const double centre[3], double radius, double speed, unsigned* near_sides) {
    if (near_sides != nullptr) *near_sides = 0;
    if (!tree.nested || tree.nodes.empty() || !(tree.nodes[0].shape & inner)) return false;
    // A radius of 0 hits points behind the origin too; the cones hold only
    // those in front.
    if (!(radius > 0) || !std::isfinite(radius) || !(speed > 0) || !std::isfinite(speed)) return false;
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(centre[a])) return false;
    }
    // A ray enters a box whose distance from the centre is d at no less than
    // d / speed; above 4e-5 * speed that key is above the 1e-5 of the boxes
    // holding the centre, whatever the rounding. A box holding the centre,
    // on its boundary too, gives every ray that does not miss it 1e-5: its
    // slab quotients have opposite signs, or are zeros, on every axis.
    const double near = 4e-5 * speed;
    // A box nearer than that but beside the centre is missed by every ray
    // heading away from it along an axis where the gap is above tiny: both of
    // that slab's quotients are then negative, too large to round to -0
    // (which would make the box one holding the centre). Below tiny on every
    // side, the tiles are not used for this render.
    const double tiny = 1e-290 * (1.0 + speed);
    std::vector<std::uint32_t> stack;
    const auto push_children_of = [&](std::uint32_t index) {
        const std::uint32_t count = static_cast<std::uint32_t>(tree.nodes[index].source->children.size());
        for (std::uint32_t j = 0; j < count; ++j) stack.push_back(tree.nodes[index].first + j);
    };
    push_children_of(0);
    while (!stack.empty()) {
        const FlatNode& node = tree.nodes[stack.back()];
        const std::uint32_t index = stack.back();
        stack.pop_back();
        const Node& source = *node.source;
        bool holds = true;
        for (int a = 0; a < 3; ++a) {
            holds = holds && source.min_vertex[a] <= centre[a] && centre[a] <= source.max_vertex[a];
        }
        if (holds) {
            if (node.shape & inner) push_children_of(index);
            continue;
        }
        if (distance_to_box(source.min_vertex.data(), source.max_vertex.data(), centre) > near) continue;
        if (near_sides == nullptr) return false;
        // The axis of the widest gap: its rays heading away miss the box and
        // every box below it.
        int side = -1;
        double widest = tiny;
        for (int a = 0; a < 3; ++a) {
            const double below = source.min_vertex[a] - centre[a];
            const double above = centre[a] - source.max_vertex[a];
            if (below > widest) {
                widest = below;
                side = 2 * a + 1;
            }
            if (above > widest) {
                widest = above;
                side = 2 * a;
            }
        }
        if (side < 0) return false;
        *near_sides |= 1u << side;
    }
    return true;
}

void push_children(const FlatNode* nodes, const FlatBox* boxes, std::uint32_t index, std::vector<BoxedNode>& out) {
    const FlatNode& node = nodes[index];
    const std::uint32_t octants = node.shape >> octant_shift & 0xff;
    if (octants != 0) {
        const FlatBox& box = boxes[node.box];
        for (int octant = 0; octant < 8; ++octant) {
            if (!(octants >> octant & 1)) continue;
            BoxedNode child{};
            child.node = node.first + (node.coloured >> (4 * octant) & 15);
            for (int a = 0; a < 3; ++a) {
                const bool upper = octant >> a & 1;
                child.lo[a] = upper ? box_mid(box, a) : box.lo[a];
                child.hi[a] = upper ? box.hi[a] : box_mid(box, a);
            }
            out.push_back(child);
        }
        return;
    }
    const std::uint32_t count = node.shape & max_children;
    for (std::uint32_t j = 0; j < count; ++j) {
        BoxedNode child{};
        child.node = node.first + j;
        const FlatBox& box = boxes[nodes[child.node].box];
        for (int a = 0; a < 3; ++a) {
            child.lo[a] = box.lo[a];
            child.hi[a] = box.hi[a];
        }
        out.push_back(child);
    }
}

std::uint64_t shadow_leaves(const FlatTree& tree, const Projection& projection, int first, int step,
                            std::vector<ShadowLeaf>& leaves, std::atomic<std::size_t>* shared, bool tight) {
    std::uint64_t examined = 0;
    const ShadeBox fastest = fastest_shade();
    // With tight boxes, one beyond what the projection's sums can take
    // without overflow (or not finite) is seen from everywhere.
    const auto shade = [&](const double lo[3], const double hi[3], const Projection& projection, std::int32_t pixels[4]) {
        if (tight) {
            bool sound = true;
            for (int a = 0; a < 3; ++a) sound = sound && std::fabs(lo[a]) <= 1e150 && std::fabs(hi[a]) <= 1e150 && lo[a] <= hi[a];
            if (!sound) {
                return shade_everywhere(projection, pixels);
            }
        }
        return fastest(lo, hi, projection, pixels);
    };
    std::vector<BoxedNode> stack;
    std::vector<BoxedNode> frontier;
    // The nearest mode's boxes: the bounds of the points below, where known.
    const auto tighten = [&](std::vector<BoxedNode>& boxes, std::size_t from) {
        if (!tight) return;
        for (std::size_t k = from; k < boxes.size(); ++k) {
            BoxedNode& entry = boxes[k];
            const FlatBounds& bounds = tree.bounds[entry.node];
            if (!std::isnan(bounds.lo[0])) {
                for (int a = 0; a < 3; ++a) {
                    entry.lo[a] = bounds.lo[a];
                    entry.hi[a] = bounds.hi[a];
                }
                continue;
            }
            const Node& source = *tree.nodes[entry.node].source;
            for (int a = 0; a < 3; ++a) {
                entry.lo[a] = source.min_vertex[a];
                entry.hi[a] = source.max_vertex[a];
            }
        }
    };
    const auto push = [&](std::uint32_t index, std::vector<BoxedNode>& boxes) {
        const std::size_t from = boxes.size();
        push_children(tree.nodes.data(), tree.boxes.data(), index, boxes);
        tighten(boxes, from);
    };
    push(0, frontier);
    // Every thread splits the top of the tree the same way, down to enough
    // subtrees to share; then each goes down its own.
    std::int32_t pixels[4];
    const auto visit = [&](const BoxedNode& entry, std::vector<BoxedNode>& below) {
        const FlatNode& node = tree.nodes[entry.node];
        const bool is_leaf = !(node.shape & inner);
        if (is_leaf && node.shape == 0) return;
        const Shade shaded = shade(entry.lo, entry.hi, projection, pixels);
        if (shaded == Shade::none) return;
        // A subtree whose shadow covers a few pixels is listed whole: its
        // rays walk it, which costs them less than finding its leaves here.
        const bool small = shaded == Shade::rect && area(pixels) <= projection.subtree_pixels;
        if (!is_leaf && !small) {
            push(entry.node, below);
            return;
        }
        ShadowLeaf leaf{};
        for (int a = 0; a < 3; ++a) {
            leaf.lo[a] = entry.lo[a];
            leaf.hi[a] = entry.hi[a];
        }
        // A ray enters a box no nearer than its distance over the ray's speed.
        leaf.bound = distance_to_box(entry.lo, entry.hi, projection.centre) / projection.speed * (1.0 - 1e-9);
        leaf.node = entry.node;
        leaf.x0 = pixels[0];
        leaf.x1 = pixels[1];
        leaf.y0 = pixels[2];
        leaf.y1 = pixels[3];
        leaves.push_back(leaf);
    };
    const std::size_t enough = 64 * static_cast<std::size_t>(step);
    while (frontier.size() < enough) {
        std::vector<BoxedNode> next;
        bool deeper = false;
        for (const BoxedNode& entry : frontier) {
            // Leaves and subtrees listed whole wait for their thread.
            const FlatNode& node = tree.nodes[entry.node];
            if (!(node.shape & inner)) {
                next.push_back(entry);
                continue;
            }
            if (first == 0) ++examined;
            const Shade shaded = shade(entry.lo, entry.hi, projection, pixels);
            if (shaded == Shade::none) continue;
            if (shaded == Shade::rect && area(pixels) <= projection.subtree_pixels) {
                next.push_back(entry);
                continue;
            }
            push(entry.node, next);
            deeper = true;
        }
        frontier.swap(next);
        if (!deeper) break;
    }
    // Subtrees differ in size: taken one by one from `shared`, none waits on
    // another's share.
    const auto take = [&](std::size_t k) { return shared != nullptr ? shared->fetch_add(1, std::memory_order_relaxed) : k; };
    const std::size_t stride = shared != nullptr ? 0 : static_cast<std::size_t>(step);
    for (std::size_t k = take(static_cast<std::size_t>(first)); k < frontier.size(); k = take(k + stride)) {
        stack.push_back(frontier[k]);
        while (!stack.empty()) {
            const BoxedNode entry = stack.back();
            stack.pop_back();
            ++examined;
            visit(entry, stack);
        }
    }
    return examined;
}

ShadeBox fastest_shade() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) return shade_avx512;
    if (__builtin_cpu_supports("avx2")) return shade_avx2;
#endif
    return shade_portable;
}

namespace {
std::atomic<RowCast> chosen_row_cast{nullptr};
}  // namespace

void use_row_cast(RowCast kernel) { chosen_row_cast.store(kernel); }

RowCast fastest_row_cast() {
    if (const RowCast chosen = chosen_row_cast.load(std::memory_order_relaxed)) return chosen;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) return row_cast_avx512;
    if (__builtin_cpu_supports("avx2")) return row_cast_avx2;
#endif
    return row_cast_portable;
}

MakeRays fastest_make_rays() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) return make_rays_avx512;
    if (__builtin_cpu_supports("avx2")) return make_rays_avx2;
#endif
    return make_rays_portable;
}

}  // namespace tessark::raycast
