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
// radius * t + width, and only points in front of the origin count.
inline bool point_in_reach(double px, double py, double pz, const FlatRay& ray, double& t) {
    const double vx = px - ray.origin[0];
    const double vy = py - ray.origin[1];
    const double vz = pz - ray.origin[2];
    t = vx * ray.direction[0] + vy * ray.direction[1] + vz * ray.direction[2];
    const double wx = vx - t * ray.direction[0];
    const double wy = vy - t * ray.direction[1];
    const double wz = vz - t * ray.direction[2];
    const double squared = wx * wx + wy * wy + wz * wz;
    return t >= 0 && ray.radius * t + ray.width >= __builtin_sqrt(squared);
}

// Points of a leaf, in list order, for a ray with a footprint.
inline bool scan_reach(const FlatView& tree, const FlatNode& leaf, const FlatRay& ray, double& best,
                       std::uint32_t& colour_index) {
    bool hit = false;
    for (std::uint32_t k = 0; k < leaf.shape; ++k) {
        const std::uint32_t i = leaf.first + k;
        double t;
        if (point_in_reach(tree.x[i], tree.y[i], tree.z[i], ray, t) && t < best) {
            best = t;
            if (k < leaf.coloured) colour_index = k;
            hit = true;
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

inline bool has_octant_children(const FlatNode& node) {
    return (node.shape & inner) && (node.shape >> octant_shift & 0xff) != 0;
}

template <class Ops>
class Caster {
public:
    Caster(const FlatView& tree, RayScratch& scratch) : tree_(tree), scratch_(scratch) {}

    FlatHit cast(const FlatRay& ray) {
        Queue queue;
        queue.attach(scratch_);
        std::size_t crossings_used = 0;
        double best = 1e10;
        std::uint32_t colour_index = none;
        // A ray with a zero component may run within a face plane, the one
        // case the slab test treats specially: its boxes take the general test.
        const bool axis_aligned = ray.direction[0] == 0.0 || ray.direction[1] == 0.0 || ray.direction[2] == 0.0;
        // The root is examined first, without a box test. The node to examine
        // next is held here rather than queued when it is known to come first.
        Entry entry = make_entry(0.0, 0, none);
        for (;;) {
            const std::uint32_t index = entry_node(entry);
            const FlatNode& node = tree_.nodes[index];
            if (!(node.shape & inner)) {
                const bool hit = ray.width != 0 ? scan_reach(tree_, node, ray, best, colour_index)
                                                : Ops::scan(tree_, node, ray, best, colour_index);
                if (hit) {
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
            const double key = ray_intersection(lo, hi, ray.origin, ray.direction);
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
        const FlatBox& box = tree_.boxes[node.box];
        std::uint32_t child = node.first;
        for (int octant = 0; octant < 8; ++octant) {
            if (!(occupied >> octant & 1)) continue;
            double lo[3];
            double hi[3];
            for (int a = 0; a < 3; ++a) {
                const bool upper = octant >> a & 1;
                lo[a] = upper ? box_mid(box, a) : box.lo[a];
                hi[a] = upper ? box.hi[a] : box_mid(box, a);
            }
            push(lo, hi, child++);
        }
    }

    const FlatView& tree_;
    RayScratch& scratch_;
    Crossing own_;
};
