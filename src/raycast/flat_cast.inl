// The best-first ray cast over the compact copy, shared by the kernels.
// Included inside an unnamed namespace by each kernel's file, which then
// defines its `Ops`: the test of a node's eight octant boxes, the scan of a
// leaf's points. Every kernel thus gets its own copy of this code.
//
// It is the walk of Node::ray_cast, step for step: the same keys, the same
// order of nodes (key first, then the lower node number, which is the lower
// address), the same hit test in the same arithmetic, so the same result to
// the bit. What differs is how the data is reached; that a node's eight
// child boxes are tested at once, with the quotients of its faces taken from
// its parent's test; that a child holding no points and entering none of its
// children is never queued (examining it would do nothing); and that the
// child to be examined next skips the queue.

// A queue entry: key, node, and the slot of the node's Crossing record.
using Entry = unsigned __int128;

// A key is the root's 0 or a positive entry distance, and for those the bits
// of a double order as its value does; the node number breaks ties, and the
// slot, below it, never decides (no node is queued twice).
inline Entry make_entry(double key, std::uint32_t node, std::uint32_t slot) {
    std::uint64_t bits;
    std::memcpy(&bits, &key, sizeof bits);
    const std::uint64_t low = static_cast<std::uint64_t>(node) << 32 | slot;
    Entry entry = bits;
    entry <<= 64;
    return entry | low;
}
inline std::uint32_t entry_node(Entry entry) { return static_cast<std::uint32_t>(entry >> 32); }
inline std::uint32_t entry_slot(Entry entry) { return static_cast<std::uint32_t>(entry); }

// A binary min-heap over the ray's scratch.
class Queue {
public:
    void attach(RayScratch& scratch) {
        scratch_ = &scratch;
        heap_ = scratch.queue;
        size_ = 0;
    }

    bool empty() const { return size_ == 0; }
    Entry top() const { return heap_[0]; }

    void push(Entry entry) {
        if (size_ == scratch_->queue_capacity) {
            scratch_->grow(*scratch_, false);
            heap_ = scratch_->queue;
        }
        std::size_t hole = size_++;
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!(entry < heap_[parent])) break;
            heap_[hole] = heap_[parent];
            hole = parent;
        }
        heap_[hole] = entry;
    }

    Entry pop() {
        const Entry top = heap_[0];
        const Entry last = heap_[--size_];
        std::size_t hole = 0;
        for (;;) {
            std::size_t child = 2 * hole + 1;
            if (child >= size_) break;
            if (child + 1 < size_ && heap_[child + 1] < heap_[child]) ++child;
            if (!(heap_[child] < last)) break;
            heap_[hole] = heap_[child];
            hole = child;
        }
        heap_[hole] = last;
        return top;
    }

private:
    RayScratch* scratch_;
    Entry* heap_;
    std::size_t size_;
};

// One point against the ray's cone: t = (p - origin) . direction, and the
// point is inside when radius * t >= |(p - origin) - t * direction|. Sums are
// taken left to right, the order the vector kernels use lane by lane. Most
// points are far outside the cone; comparing squares rejects them without a
// square root, with a margin far wider than any rounding, so only points
// near the cone's surface take the exact comparison.
inline bool point_in_cone(double px, double py, double pz, const FlatRay& ray, double& t) {
    const double vx = px - ray.origin[0];
    const double vy = py - ray.origin[1];
    const double vz = pz - ray.origin[2];
    t = vx * ray.direction[0] + vy * ray.direction[1] + vz * ray.direction[2];
    const double wx = vx - t * ray.direction[0];
    const double wy = vy - t * ray.direction[1];
    const double wz = vz - t * ray.direction[2];
    const double squared = wx * wx + wy * wy + wz * wz;
    const double reach = ray.radius * t;
    if (squared > 1e-280 && reach * reach < squared * 0.999999) return false;
    return reach >= __builtin_sqrt(squared);
}

// As point_in_cone, for a ray with a constant footprint: the reach is
// radius * t + width, and only points in front of the origin count. Points
// far outside are rejected by squares, as there.
inline bool point_in_reach(double px, double py, double pz, const FlatRay& ray, double& t) {
    const double vx = px - ray.origin[0];
    const double vy = py - ray.origin[1];
    const double vz = pz - ray.origin[2];
    t = vx * ray.direction[0] + vy * ray.direction[1] + vz * ray.direction[2];
    const double wx = vx - t * ray.direction[0];
    const double wy = vy - t * ray.direction[1];
    const double wz = vz - t * ray.direction[2];
    const double squared = wx * wx + wy * wy + wz * wz;
    const double reach = ray.radius * t + ray.width;
    if (squared > 1e-280 && reach * reach < squared * 0.999999) return false;
    return t >= 0 && reach >= __builtin_sqrt(squared);
}

// Whether the hit test rejects the point by its squares alone: the same
// arithmetic as its first step, in the cone's form and the footprint's.
inline bool far_outside(double px, double py, double pz, const FlatRay& ray) {
    const double vx = px - ray.origin[0];
    const double vy = py - ray.origin[1];
    const double vz = pz - ray.origin[2];
    const double t = vx * ray.direction[0] + vy * ray.direction[1] + vz * ray.direction[2];
    const double wx = vx - t * ray.direction[0];
    const double wy = vy - t * ray.direction[1];
    const double wz = vz - t * ray.direction[2];
    const double squared = wx * wx + wy * wy + wz * wz;
    const double reach = ray.radius * t + ray.width;
    return squared > 1e-280 && reach * reach < squared * 0.999999;
}

// far_outside of eight points from xs, ys, zs, bit j for point j.
inline unsigned far_outside8(const double* xs, const double* ys, const double* zs, const FlatRay& ray) {
#if defined(__SSE2__)
    // Two points a vector, each lane in far_outside's arithmetic.
    const __m128d ox = _mm_set1_pd(ray.origin[0]);
    const __m128d oy = _mm_set1_pd(ray.origin[1]);
    const __m128d oz = _mm_set1_pd(ray.origin[2]);
    const __m128d dx = _mm_set1_pd(ray.direction[0]);
    const __m128d dy = _mm_set1_pd(ray.direction[1]);
    const __m128d dz = _mm_set1_pd(ray.direction[2]);
    const __m128d radius = _mm_set1_pd(ray.radius);
    const __m128d width = _mm_set1_pd(ray.width);
    unsigned far = 0;
    for (int j = 0; j < 8; j += 2) {
        const __m128d vx = _mm_sub_pd(_mm_loadu_pd(xs + j), ox);
        const __m128d vy = _mm_sub_pd(_mm_loadu_pd(ys + j), oy);
        const __m128d vz = _mm_sub_pd(_mm_loadu_pd(zs + j), oz);
        const __m128d t = _mm_add_pd(_mm_add_pd(_mm_mul_pd(vx, dx), _mm_mul_pd(vy, dy)), _mm_mul_pd(vz, dz));
        const __m128d wx = _mm_sub_pd(vx, _mm_mul_pd(t, dx));
        const __m128d wy = _mm_sub_pd(vy, _mm_mul_pd(t, dy));
        const __m128d wz = _mm_sub_pd(vz, _mm_mul_pd(t, dz));
        const __m128d squared = _mm_add_pd(_mm_add_pd(_mm_mul_pd(wx, wx), _mm_mul_pd(wy, wy)), _mm_mul_pd(wz, wz));
        const __m128d reach = _mm_add_pd(_mm_mul_pd(radius, t), width);
        const __m128d outside = _mm_and_pd(_mm_cmpgt_pd(squared, _mm_set1_pd(1e-280)),
                                           _mm_cmplt_pd(_mm_mul_pd(reach, reach), _mm_mul_pd(squared, _mm_set1_pd(0.999999))));
        far |= static_cast<unsigned>(_mm_movemask_pd(outside)) << j;
    }
    return far;
#else
    unsigned far = 0;
    for (int j = 0; j < 8; ++j) far |= static_cast<unsigned>(far_outside(xs[j], ys[j], zs[j], ray)) << j;
    return far;
#endif
}

// The points from xs, ys, zs (count of them, at most 8) that far_outside
// does not reject, as bits.
inline unsigned not_far(const double* xs, const double* ys, const double* zs, std::uint32_t count, const FlatRay& ray) {
    if (count == 8) return ~far_outside8(xs, ys, zs, ray) & 0xffu;
    unsigned near = 0;
    for (std::uint32_t j = 0; j < count; ++j) near |= static_cast<unsigned>(!far_outside(xs[j], ys[j], zs[j], ray)) << j;
    return near;
}

// The points of a leaf that far_outside does not reject, as bits of eight
// from k0 on (fewer at the leaf's end).
inline unsigned near_points(const FlatView& tree, const FlatNode& leaf, std::uint32_t k0, const FlatRay& ray) {
    const std::uint32_t count = leaf.shape - k0 < 8 ? leaf.shape - k0 : 8;
    const double* xs = tree.x + leaf.first + k0;
    const double* ys = tree.y + leaf.first + k0;
    const double* zs = tree.z + leaf.first + k0;
    if (count == 8 && ray.radius == 0.0) {
        // A map's ray: where the direction has a zero component, the hit
        // test's offset from the line on that axis is exactly the point's
        // from the origin, so a point farther than the footprint there (with
        // room for the square root's rounding) is outside; but only beyond
        // 1e-140, whose square the test's sum of squares cannot lose.
        const double* coordinates[3] = {xs, ys, zs};
        const double widened = ray.width * (1 + 1e-9);
        const double bound = widened > 1e-140 ? widened : 1e-140;
        unsigned near = 0xffu;
        bool along = false;
        for (int a = 0; a < 3; ++a) {
            if (ray.direction[a] != 0.0) continue;
            along = true;
            for (int j = 0; j < 8; ++j) {
                const double off = coordinates[a][j] - ray.origin[a];
                near &= ~(static_cast<unsigned>(!(__builtin_fabs(off) <= bound)) << j);
            }
        }
        if (along) return near;
    }
    return not_far(xs, ys, zs, count, ray);
}

// Points of a leaf, in list order, for a ray with a footprint.
inline bool scan_reach(const FlatView& tree, const FlatNode& leaf, const FlatRay& ray, double& best,
                       std::uint32_t& colour_index) {
    bool hit = false;
    for (std::uint32_t k0 = 0; k0 < leaf.shape; k0 += 8) {
        for (unsigned near = near_points(tree, leaf, k0, ray); near != 0; near &= near - 1) {
            const std::uint32_t k = k0 + static_cast<std::uint32_t>(__builtin_ctz(near));
            const std::uint32_t i = leaf.first + k;
            double t;
            if (point_in_reach(tree.x[i], tree.y[i], tree.z[i], ray, t) && t < best) {
                best = t;
                if (k < leaf.coloured) colour_index = k;
                hit = true;
            }
        }
    }
    return hit;
}

// Points [begin, end) of a leaf, in list order: best and the colour index
// follow every hit, as in the plain walk. Returns whether any was a hit.
inline bool scan_scalar(const FlatView& tree, const FlatNode& leaf, std::uint32_t begin, std::uint32_t end,
                        const FlatRay& ray, double& best, std::uint32_t& colour_index) {
    bool hit = false;
    for (std::uint32_t k = begin; k < end; ++k) {
        const std::uint32_t i = leaf.first + k;
        double t;
        if (point_in_cone(tree.x[i], tree.y[i], tree.z[i], ray, t) && t < best) {
            best = t;
            if (k < leaf.coloured) colour_index = k;
            hit = true;
        }
    }
    return hit;
}

// The pruning: a subtree is dropped when none of its points can lie inside
// the ray's cone. A point p is a hit only if, with v = p - origin,
// t = v . direction and w = v - t * direction, |w| <= radius * t + width: p is
// within that reach of the line's point at t. Over the node's bounds the
// reach is at most R = max(radius * t) + width, so a point that can hit lies
// in the bounds, and the line passes through the bounds widened by R on every
// side. The line x = t * direction (origin at 0) meets a box exactly when,
// for each axis k, the k-th component of x cross direction takes the value 0
// somewhere over the box; that is the test (a direction of 0 keeps every
// box). A line, not a half-line: with a radius of 0, a point behind the
// origin on the line is a hit.
//
// The hit test rounds, and so does this one. R is widened by a margin of
// 1e-9 of the scale of everything involved (coordinates, radius, width,
// direction), which is far above any rounding of either test (about 1e-16 of
// that scale), plus 1e-150 for what underflow can lose. Rays where that
// cannot be vouched for (non-finite values, a margin out of range, a
// direction component nonzero but below 1e-150) drop nothing.
struct alignas(32) Reach {
    double origin[4];     ///< the ray's, lane 3 zero
    double spread[4];     ///< radius * direction, lane 3 zero
    double rotated1[4];   ///< direction's y, z, x, then zero
    double rotated2[4];   ///< direction's z, x, y, then zero
    double pad;           ///< width + margin
    bool on;
};

// Builtins rather than <cmath>: no out-of-line copy shared across kernels.
inline void prepare_reach(const FlatView& tree, const FlatRay& ray, Reach& reach) {
    reach.on = false;
    if (tree.bounds == nullptr) return;
    const double radius = ray.radius;
    const double width = ray.width;
    if (!__builtin_isfinite(radius) || !__builtin_isfinite(width)) return;
    double origin_size = 0.0;
    double direction_sum = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double o = ray.origin[a];
        const double d = ray.direction[a];
        if (!__builtin_isfinite(o) || !__builtin_isfinite(d)) return;
        if (d != 0.0 && __builtin_fabs(d) < 1e-150) return;
        origin_size = __builtin_fabs(o) > origin_size ? __builtin_fabs(o) : origin_size;
        direction_sum += __builtin_fabs(d);
    }
    const double scale = ((origin_size + tree.extent) * (1.0 + __builtin_fabs(radius)) + __builtin_fabs(width)) *
                         (1.0 + direction_sum) * (1.0 + direction_sum);
    const double margin = 1e-9 * scale + 1e-150;
    // Up to here every product the test forms stays far from overflow.
    if (!(margin <= 1e290)) return;
    for (int a = 0; a < 3; ++a) {
        reach.origin[a] = ray.origin[a];
        reach.spread[a] = radius * ray.direction[a];
        reach.rotated1[a] = ray.direction[(a + 1) % 3];
        reach.rotated2[a] = ray.direction[(a + 2) % 3];
    }
    reach.origin[3] = reach.spread[3] = reach.rotated1[3] = reach.rotated2[3] = 0.0;
    reach.pad = width + margin;
    reach.on = true;
}

// The test above in scalar arithmetic: false when no point within bounds can
// be a hit. NaN bounds fail every ordered comparison, and are kept.
inline bool may_hit_scalar(const FlatBounds& bounds, const Reach& reach) {
    double lo[3];
    double hi[3];
    double spread[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = static_cast<double>(bounds.lo[a]) - reach.origin[a];
        hi[a] = static_cast<double>(bounds.hi[a]) - reach.origin[a];
        const double s_lo = reach.spread[a] * lo[a];
        const double s_hi = reach.spread[a] * hi[a];
        spread[a] = s_lo > s_hi ? s_lo : s_hi;
    }
    const double r = (spread[0] + spread[1] + spread[2]) + reach.pad;
    if (r < 0) return false;
    for (int k = 0; k < 3; ++k) {
        // Component k of x cross direction: x[i] * d[j] - x[j] * d[i].
        const int i = (k + 1) % 3;
        const int j = (k + 2) % 3;
        const double p = (lo[i] - r) * reach.rotated2[k];
        const double q = (hi[i] + r) * reach.rotated2[k];
        const double u = (lo[j] - r) * reach.rotated1[k];
        const double v = (hi[j] + r) * reach.rotated1[k];
        const double low = (p < q ? p : q) - (u > v ? u : v);
        const double high = (p > q ? p : q) - (u < v ? u : v);
        if (low > 0 || high < 0) return false;
    }
    return true;
}

#if defined(TESSARK_WALK_COUNTS)
// One ray's counts, handed over however the ray ends.
struct RayCount {
    std::uint64_t nodes = 0;
    std::uint64_t points = 0;
    bool whole = true;  ///< a ray of its own, not part of one
    ~RayCount() {
        if (whole) {
            add_walk_counts(nodes, points);
        } else {
            add_walk_work(nodes, points);
        }
    }
};
#endif

inline bool has_octant_children(const FlatNode& node) {
    return (node.shape & inner) && (node.shape >> octant_shift & 0xff) != 0;
}

template <class Ops>
class Caster {
public:
    Caster(const FlatView& tree, RayScratch& scratch) : tree_(tree), scratch_(scratch) {}

    FlatHit cast(const FlatRay& ray) {
        double key;
        return cast_from(ray, 0, 0.0, key);
    }

    // The walk of the subtree under start, taken as entered at start_key:
    // the first node of the subtree with a hit, in the walk's order, and in
    // key that node's key. With start 0 and start_key 0, the ray cast.
    FlatHit cast_from(const FlatRay& ray, std::uint32_t start, double start_key, double& key) {
        key = -1.0;
        Queue queue;
        queue.attach(scratch_);
        std::size_t crossings_used = 0;
        double best = 1e10;
        std::uint32_t colour_index = none;
        // A ray with a zero component may run within a face plane, the one
        // case the slab test treats specially: its boxes take the general test.
        const bool axis_aligned = ray.direction[0] == 0.0 || ray.direction[1] == 0.0 || ray.direction[2] == 0.0;
        // Such rays mostly run along an axis (a map's): their slab tests are
        // then products by exact reciprocals, not quotients.
        exact_ = axis_aligned && exact_inverse(ray.direction, inverse_);
#if defined(TESSARK_WALK_COUNTS)
        RayCount counted;
        counted.whole = start == 0;
#endif
        prepare_reach(tree_, ray, reach_);
        if (!may_hit(start)) return FlatHit{-1.0, none, none};
        // The root is examined first, without a box test. The node to examine
        // next is held here rather than queued when it is known to come first.
        Entry entry = make_entry(start_key, start, none);
        for (;;) {
            const std::uint32_t index = entry_node(entry);
            const FlatNode& node = tree_.nodes[index];
#if defined(TESSARK_WALK_COUNTS)
            ++counted.nodes;
            if (!(node.shape & inner)) counted.points += node.shape;
#endif
            if (!(node.shape & inner)) {
                const bool hit = ray.width != 0 ? scan_reach(tree_, node, ray, best, colour_index)
                                                : Ops::scan(tree_, node, ray, best, colour_index);
                if (hit) {
                    const std::uint64_t bits = static_cast<std::uint64_t>(entry >> 64);
                    std::memcpy(&key, &bits, sizeof key);
                    return FlatHit{best, colour_index == none ? none : index, colour_index};
                }
            } else if (!has_octant_children(node) || axis_aligned) {
                push_tested(node, ray, queue);
            } else {
                // Room for the children's records, before q may point among them.
                if (crossings_used + 8 > scratch_.crossings_capacity) scratch_.grow(scratch_, true);
                // This node's record: made when it was queued, or now.
                const std::uint32_t slot = entry_slot(entry);
                const Crossing* q = &own_;
                if (slot != none) {
                    q = scratch_.crossings + slot;
                } else {
                    Ops::crossing(tree_.boxes[node.box], ray, own_);
                    own_.entered = Ops::octant_keys(own_, own_.keys) & (node.shape >> octant_shift & 0xff);
                }
                std::uint32_t entered = q->entered;
                const FlatBox& box = tree_.boxes[node.box];
                Entry children[8];
                int count = 0;
                while (entered != 0) {
                    count += child_entry(node, box, __builtin_ctz(entered), *q, ray, crossings_used, children[count]);
                    entered &= entered - 1;
                }
                if (count != 0) {
                    // The nearest child is often the next node to examine: it
                    // skips the queue when it comes before everything queued.
                    int nearest = 0;
                    for (int i = 1; i < count; ++i) nearest = children[i] < children[nearest] ? i : nearest;
                    for (int i = 0; i < count; ++i) {
                        if (i != nearest) queue.push(children[i]);
                    }
                    if (queue.empty() || children[nearest] < queue.top()) {
                        entry = children[nearest];
                        continue;
                    }
                    queue.push(children[nearest]);
                }
            }
            if (queue.empty()) return FlatHit{-1.0, none, none};
            entry = queue.pop();
        }
    }

private:
    // The queue entry of node's child in octant `octant`; false when the
    // child need not be queued. A child whose own children are octants gets
    // its record now: two of its planes are its parent's, and its middle
    // planes' division and its children's keys are worked out here, off the
    // path that decides which node comes next. Such a child holds no points,
    // so when none of its children is entered, examining it would do
    // nothing: it is left out, and the order of every other node is the same.
    bool child_entry(const FlatNode& node, const FlatBox& box, int octant, const Crossing& q, const FlatRay& ray,
                     std::size_t& crossings_used, Entry& entry) {
        const std::uint32_t child = node.first + (node.coloured >> (4 * octant) & 15);
        if (!may_hit(child)) return false;
        std::uint32_t slot = none;
        if (node.shape >> (deep_shift + octant) & 1) {
            Crossing& record = scratch_.crossings[crossings_used];
            Ops::child_crossing(q, box, octant, ray, record);
            record.entered = Ops::octant_keys(record, record.keys) & (tree_.nodes[child].shape >> octant_shift & 0xff);
            if (record.entered == 0) return false;
            slot = static_cast<std::uint32_t>(crossings_used++);
        }
        entry = make_entry(q.keys[octant], child, slot);
        return true;
    }

    // Queues node's children after the plain slab test of each: for nodes
    // whose children are not octants, and for rays that may run within a
    // face plane.
    void push_tested(const FlatNode& node, const FlatRay& ray, Queue& queue) {
        const auto push = [&](const double* lo, const double* hi, std::uint32_t child) {
            if (!may_hit(child)) return;
            const double key = exact_ ? ray_intersection_by(lo, hi, ray.origin, ray.direction, inverse_)
                                      : ray_intersection(lo, hi, ray.origin, ray.direction);
            // Ordered comparison: misses (-1) and NaN stay out.
            if (key > 0) queue.push(make_entry(key, child, none));
        };
        const std::uint32_t occupied = node.shape >> octant_shift & 0xff;
        if (occupied == 0) {
            const std::uint32_t count = node.shape & max_children;
            for (std::uint32_t j = 0; j < count; ++j) {
                const std::uint32_t child = node.first + j;
                const FlatBox& box = tree_.boxes[tree_.nodes[child].box];
                push(box.lo, box.hi, child);
            }
            return;
        }
        // The octants' slab tests share their planes: each axis's quotients
        // at the box's sides and middle, and each half's near and far, are
        // found once, as ray_intersection finds them for each child.
        const FlatBox& box = tree_.boxes[node.box];
        double near[3][2];
        double far[3][2];
        for (int a = 0; a < 3; ++a) {
            const double planes[3] = {box.lo[a], box_mid(box, a), box.hi[a]};
            double q[3];
            for (int k = 0; k < 3; ++k) {
                q[k] = exact_ ? (planes[k] - ray.origin[a]) * inverse_[a] : (planes[k] - ray.origin[a]) / ray.direction[a];
            }
            for (int half = 0; half < 2; ++half) {
                const double t_lo = q[half];
                const double t_hi = q[half + 1];
                near[a][half] = t_hi < t_lo ? t_hi : t_lo;
                far[a][half] = t_hi > t_lo ? t_hi : t_lo;
                if (slab_unlimited(planes[half], planes[half + 1], ray.origin[a], ray.direction[a])) {
                    near[a][half] = -__builtin_inf();
                    far[a][half] = __builtin_inf();
                }
            }
        }
        std::uint32_t child = node.first;
        for (int octant = 0; octant < 8; ++octant) {
            if (!(occupied >> octant & 1)) continue;
            const std::uint32_t at = child++;
            if (!may_hit(at)) continue;
            double child_near[3];
            double child_far[3];
            for (int a = 0; a < 3; ++a) {
                child_near[a] = near[a][octant >> a & 1];
                child_far[a] = far[a][octant >> a & 1];
            }
            const double key = slab_key(child_near, child_far);
            // Ordered comparison: misses (-1) and NaN stay out.
            if (key > 0) queue.push(make_entry(key, at, none));
        }
    }

    // Whether the subtree under node may hold a hit of the ray being cast.
    bool may_hit(std::uint32_t node) const { return !reach_.on || Ops::may_hit(tree_.bounds[node], reach_); }

    const FlatView& tree_;
    RayScratch& scratch_;
    Crossing own_;
    Reach reach_;
    bool exact_ = false;
    double inverse_[3];
};

// Leaves of up to this many points are scanned before their keys are taken
// (one vector of points costs about one key).
constexpr std::uint32_t scan_first_points = 8;
