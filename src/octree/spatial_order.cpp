// Morton order of the input rows, to the depth that matters. One streaming
// pass moves every row, with its position and colour, into the part of the
// output for its Morton cell; each cell is then sorted by the finer key while
// it is in cache. Random reads of a large input are what this avoids: on big
// clouds they cost more than the whole split.
#include "spatial_order.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace tessark {

namespace {

// The top four levels of a key (4096 cells) are scattered in one pass, the
// rest sorted within each cell in cache.
constexpr int cell_bits = 12;
constexpr std::size_t cell_count = std::size_t{1} << cell_bits;

// Allocates like std::allocator but leaves new elements uninitialised: the
// working arrays are written in full before they are read, and zeroing tens
// of megabytes first would only cost time.
template <class T>
struct Uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <class U>
    Uninitialised(const Uninitialised<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Spreads the low ten bits of v so that bit i lands on bit 3i.
std::uint32_t spread_bits(std::uint32_t v) {
    v &= 0x3FF;
    v = (v | (v << 16)) & 0x030000FF;
    v = (v | (v << 8)) & 0x0300F00F;
    v = (v | (v << 4)) & 0x030C30C3;
    v = (v | (v << 2)) & 0x09249249;
    return v;
}

}  // namespace

std::vector<SpatialRow> spatial_order(const Eigen::MatrixX3d& points, const Eigen::MatrixX3f& colours) {
    const std::size_t n = static_cast<std::size_t>(points.rows());
    std::vector<SpatialRow> result;
    if (n >= std::numeric_limits<std::uint32_t>::max()) return result;
    const bool coloured = static_cast<std::size_t>(colours.rows()) == n;

    // Below this, a cloud's entries fit in cache whatever their order.
    if (n < 16384) return result;

    // Keys just fine enough for a few dozen rows a key: the entries of a leaf
    // then lie side by side and, sharing a key, keep input order, which is
    // the order the leaf needs. Nine levels (27 bits) at most.
    int key_levels = 4;
    while (key_levels < 9 && (std::size_t{1} << (3 * key_levels)) < n / 32) ++key_levels;
    const int cell_shift = 3 * key_levels - cell_bits;
    const double steps_per_axis = static_cast<double>((1 << key_levels) - 1);

    Eigen::Vector3d lo;
    Eigen::Vector3d hi;
    const std::int64_t count = static_cast<std::int64_t>(n);
    for (int a = 0; a < 3; ++a) {
        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        const double* column = points.col(a).data();
#pragma omp parallel for schedule(static) reduction(min : low) reduction(max : high)
        for (std::int64_t i = 0; i < count; ++i) {
            const double v = column[i];
            if (std::isfinite(v)) {
                low = std::min(low, v);
                high = std::max(high, v);
            }
        }
        lo[a] = low;
        hi[a] = high;
    }
    Eigen::Vector3d scale;
    for (int a = 0; a < 3; ++a) {
        const double extent = hi[a] - lo[a];
        scale[a] = extent > 0 && std::isfinite(extent) ? steps_per_axis / extent : 0.0;
        if (!(lo[a] <= hi[a])) lo[a] = 0.0;  // no finite value on this axis
    }

    // Bit 3i + a of a key is bit i of axis a, matching the octant numbering
    // (x in bit 0, y in bit 1, z in bit 2), so cells sort in the order of the
    // octree's nodes.
    std::vector<std::uint32_t, Uninitialised<std::uint32_t>> keys(n);
#pragma omp parallel for schedule(static)
    for (std::int64_t row = 0; row < count; ++row) {
        std::uint32_t key = 0;
        for (int a = 0; a < 3; ++a) {
            double q = (points(static_cast<Eigen::Index>(row), a) - lo[a]) * scale[a];
            if (!(q >= 0.0)) q = 0.0;  // NaN and the lower infinity
            if (q > steps_per_axis) q = steps_per_axis;
            key |= spread_bits(static_cast<std::uint32_t>(q)) << a;
        }
        keys[static_cast<std::size_t>(row)] = key;
    }

    // Stable counting sort by cell, each thread scattering its own slice of
    // the rows, in row order, into its own part of every cell.
    const std::size_t threads = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
    std::vector<std::array<std::size_t, cell_count>> offsets(threads);
    result.resize(n);
    std::vector<std::size_t> cell_start(cell_count + 1, 0);
#pragma omp parallel num_threads(static_cast<int>(threads))
    {
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t team = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t begin = n * t / team;
        const std::size_t end = n * (t + 1) / team;
        std::array<std::size_t, cell_count>& mine = offsets[t];
        mine.fill(0);
        for (std::size_t i = begin; i < end; ++i) ++mine[keys[i] >> cell_shift];
#pragma omp barrier
#pragma omp single
        {
            std::size_t sum = 0;
            for (std::size_t b = 0; b < cell_count; ++b) {
                cell_start[b] = sum;
                for (std::size_t u = 0; u < team; ++u) {
                    const std::size_t c = offsets[u][b];
                    offsets[u][b] = sum;
                    sum += c;
                }
            }
            cell_start[cell_count] = sum;
        }
        for (std::size_t i = begin; i < end; ++i) {
            SpatialRow& out = result[mine[keys[i] >> cell_shift]++];
            out.key = keys[i];
            const Eigen::Index r = static_cast<Eigen::Index>(i);
            out.row = static_cast<std::uint32_t>(i);
            out.position = Eigen::Vector3d(points(r, 0), points(r, 1), points(r, 2));
            if (coloured) out.colour = Eigen::Vector3f(colours(r, 0), colours(r, 1), colours(r, 2));
        }
    }
    keys = {};

    // Within a cell, by key and then by row, so equal keys keep input order;
    // the cell is moved into that order in place, while it is in cache, so the
    // entries of each leaf end up side by side. Nothing in the parallel loops
    // allocates, so nothing can throw there.
    std::vector<std::uint64_t, Uninitialised<std::uint64_t>> sorted(n);
    constexpr std::uint64_t placed = std::numeric_limits<std::uint64_t>::max();
#pragma omp parallel for schedule(dynamic, 16)
    for (std::size_t cell = 0; cell < cell_count; ++cell) {
        const std::size_t begin = cell_start[cell];
        const std::size_t end = cell_start[cell + 1];
        for (std::size_t j = begin; j < end; ++j) {
            sorted[j] = (static_cast<std::uint64_t>(result[j].key) << 32) | (j - begin);
        }
        std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(begin), sorted.begin() + static_cast<std::ptrdiff_t>(end));
        for (std::size_t j = begin; j < end; ++j) sorted[j] = begin + (sorted[j] & 0xFFFFFFFFu);
        // Slot j takes the row at sorted[j]: follow each cycle once.
        for (std::size_t j = begin; j < end; ++j) {
            if (sorted[j] == placed) continue;
            const SpatialRow first = result[j];
            std::size_t slot = j;
            while (true) {
                const std::size_t source = static_cast<std::size_t>(sorted[slot]);
                sorted[slot] = placed;
                if (source == j) {
                    result[slot] = first;
                    break;
                }
                result[slot] = result[source];
                slot = source;
            }
        }
    }

    return result;
}

}  // namespace tessark
