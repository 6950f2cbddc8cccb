// A render's tile a row at a time (tile_cast.h: RowTile), shared by the
// kernels. Included inside an unnamed namespace by each kernel's file after
// flat_cast.inl and its `Ops`, with its `Lanes`: eight doubles side by side,
//   V set1(double), load(const double*) and store(double*, V) (64-byte
//   aligned), load_first(const double* p, unsigned count) (the first count
//   lanes from p, any alignment, the rest 0; nothing past them is read),
//   add, sub, mul, div, sqrt, min(a, b) (a < b ? a : b),
//   max(a, b) (a > b ? a : b); comparisons less, less_equal, greater,
//   greater_equal, equal (ordered, bit c for lane c); blend(mask, a, b)
//   (b in the mask's lanes, a elsewhere); most(V), the largest lane.
//
// The per-ray tile kernel spends its time on branches that depend on one
// ray's data: is this point in reach, does this leaf hold a hit. Here the
// rays of a row of the tile, lane c for column c, go through the tile's
// leaves together, in order of their bounds, each lane doing what the
// per-ray kernel does for its ray in the same arithmetic, so that those
// branches become masks. The rays share their origin, so a point's offset
// from it is worked out once for the row.
//
// A batch's rays (RowTile::cells) need not lie on the image's grid: each
// lane has its own cone and its cell of the projection instead of a pixel,
// and a leaf's shadow selects lanes by their cells.
//
// Most of a leaf's points lie far from any one row's rays. Eight points at a
// time are first tested against a cone around the row that holds every
// lane's cone, and against a wedge about the plane of the row's rays (the
// cone is round, a row's reach is long and thin), both with room to spare
// (rounding included); only the points in both go through the lanes. A
// point outside either is in no lane's reach, so skipping it changes
// nothing. A leaf none of whose points lies in a cone around the whole tile
// is passed over by every row at once.

template <class Ops, class Lanes, bool Nearest = false>
class RowCaster {
    using V = typename Lanes::V;

public:
    RowCaster(const FlatView& tree, const RowTile& tile, RayScratch& scratch)
        : tree_(tree), tile_(tile), caster_(tree, scratch) {}

    void cast(FlatHit* hits) {
        for (int a = 0; a < 3; ++a) origin_[a] = tile_.origin[a];
        const bool free = tile_.cells != nullptr;
        alignas(64) double xs[8];
        for (int c = 0; c < 8; ++c) xs[c] = static_cast<double>(tile_.x0 + c) + 0.5;
        // The rows' directions in lanes, as the ray maker left them.
        const unsigned columns = (2u << (tile_.across - 1)) - 1;
        double least_all = __builtin_inf();
        double most_all = 0.0;
        for (int r = 0; r < 8; ++r) {
            const int lanes = free ? std::clamp(tile_.rays - tile_.across * r, 0, tile_.across) : 0;
            unsigned usable = free ? (lanes == 0 ? 0u : (2u << (lanes - 1)) - 1) : r < tile_.rows ? columns : 0;
            if (free) {
                for (int c = 0; c < lanes; ++c) {
                    if (!(tile_.cells[8 * r + c] >= 0)) usable &= ~(1u << c);
                }
            }
            for (int a = 0; a < 3; ++a) {
                const V d = r < tile_.rows ? Lanes::load(tile_.directions + 64 * a + 8 * r) : Lanes::set1(1.0);
                Lanes::store(direction_[a][r], Lanes::blend(usable, Lanes::set1(1.0), d));
                // The nearest mode needs no slab test, so no nonzero axis.
                if (!Nearest) usable &= ~Lanes::equal(d, Lanes::set1(0.0));
            }
            // Lanes without a ray, or with one that takes the walk, get a
            // harmless direction and a best key below every bound. A
            // batch's rays cross the image in their cells by the way those
            // were found.
            const unsigned own =
                usable & (free ? ~0u : crossing(r, Lanes::load(xs), static_cast<double>(tile_.y0 + r) + 0.5));
            double least = __builtin_inf();
            double most = 0.0;
            for (int c = 0; c < 8; ++c) {
                const bool mine = own >> c & 1;
                radii_[r][c] = free ? (c < lanes ? tile_.radii[8 * r + c] : 0.0) : tile_.radius;
                if (free) {
                    cell_x_[r][c] = c < lanes ? tile_.cells[8 * r + c] : -1.0;
                    cell_y_[r][c] = c < lanes ? tile_.cells[64 + 8 * r + c] : -1.0;
                }
                if (mine) {
                    least = std::min(least, radii_[r][c]);
                    most = std::max(most, radii_[r][c]);
                }
                for (int a = 0; a < 3; ++a) direction_[a][r][c] = mine ? direction_[a][r][c] : 1.0;
                // The nearest mode's best t starts where its search's does.
                best_key_[r][c] = mine ? (Nearest ? 1e10 : __builtin_inf()) : -__builtin_inf();
                best_node_[r][c] = 0.0;
                distance_[r][c] = -1.0;
                node_[r][c] = none;
                colour_[r][c] = none;
#if defined(TESSARK_WALK_COUNTS)
                nodes_[r][c] = 0;
                points_[r][c] = 0;
#endif
            }
            tie_[r] = 0;
            own_[r] = own;
            // The cones' bounds over the row's own rays, as one radius
            // gives them on the grid.
            least_radius_[r] = own == 0 ? tile_.radius : least;
            most_radius_[r] = own == 0 ? tile_.radius : most;
            if (own != 0) {
                least_all = std::min(least_all, least);
                most_all = std::max(most_all, most);
            }
        }
        least_radius_all_ = free ? least_all : tile_.radius;
        most_radius_all_ = free ? most_all : tile_.radius;
        row_cones();
        // The cone around the whole tile, by which a leaf none of whose
        // points any row can reach is passed over at once.
        tile_cone();
        for (std::size_t k = 0; k < tile_.count; ++k) {
            const ShadowLeaf& leaf = tile_.leaves[tile_.order[k]];
            // Every ray's best key is below this bound, and so below every
            // later one: the tile is done.
            V most = Lanes::load(best_key_[0]);
            for (int r = 1; r < 8; ++r) most = Lanes::max(most, Lanes::load(best_key_[r]));
            if (leaf.bound > Lanes::most(most)) break;
            if (free) {
                if (tile_wide_ > 0 && !in_tile_cone(leaf)) continue;
                free_leaf(leaf);
                continue;
            }
            const int ya = std::max(leaf.y0 - tile_.y0, 0);
            const int yb = std::min(leaf.y1 - tile_.y0, tile_.rows - 1);
            const int xa = std::max(leaf.x0 - tile_.x0, 0);
            const int xb = std::min(leaf.x1 - tile_.x0, tile_.across - 1);
            if (xa > xb) continue;
            const unsigned columns = ((2u << (xb - xa)) - 1) << xa;
            if (tile_wide_ > 0 && !in_tile_cone(leaf)) continue;
            const V bound = Lanes::set1(leaf.bound);
            for (int r = ya; r <= yb; ++r) {
                const unsigned active = columns & Lanes::less_equal(bound, Lanes::load(best_key_[r]));
                if (active != 0) row(leaf, r, active);
            }
        }
        const int across = tile_.across;
        for (int r = 0; r < tile_.rows; ++r) {
            for (int c = 0; c < across; ++c) {
                const int i = r * across + c;
                // A batch's lanes without a ray of this tile are left alone.
                if (free && (i >= tile_.rays || !(cell_x_[r][c] >= 0))) continue;
                if (!Nearest && (best_key_[r][c] == -__builtin_inf() || (tie_[r] >> c & 1))) {
                    hits[i] = caster_.cast(ray_at(r, c));
                    continue;
                }
#if defined(TESSARK_WALK_COUNTS)
                add_walk_counts(nodes_[r][c], points_[r][c]);
#endif
                hits[i] = FlatHit{distance_[r][c], node_[r][c], colour_[r][c]};
            }
        }
    }

private:
    // The ray of row r, column c, as the ray maker makes it.
    FlatRay ray_at(int r, int c) const {
        const double* d = tile_.directions + 8 * r + c;
        return FlatRay{{origin_[0], origin_[1], origin_[2], 0.0}, {d[0], d[64], d[128], 1.0}, radii_[r][c], 0.0};
    }

    // A batch's rays against one leaf or listed subtree: the lanes whose
    // cells its shadow holds.
    void free_leaf(const ShadowLeaf& leaf) {
        const V x0 = Lanes::set1(static_cast<double>(leaf.x0));
        const V x1 = Lanes::set1(static_cast<double>(leaf.x1));
        const V y0 = Lanes::set1(static_cast<double>(leaf.y0));
        const V y1 = Lanes::set1(static_cast<double>(leaf.y1));
        const V bound = Lanes::set1(leaf.bound);
        for (int r = 0; r < tile_.rows; ++r) {
            const V x = Lanes::load(cell_x_[r]);
            const V y = Lanes::load(cell_y_[r]);
            const unsigned active = Lanes::less_equal(x0, x) & Lanes::less_equal(x, x1) & Lanes::less_equal(y0, y) &
                                    Lanes::less_equal(y, y1) & Lanes::less_equal(bound, Lanes::load(best_key_[r]));
            if (active != 0) row(leaf, r, active);
        }
    }

    // The lanes of row r whose rays cross the image at their pixels, as
    // crosses_at tests it.
    unsigned crossing(int r, V x, double y_centre) const {
        const double* m = tile_.matrix;
        const V dx = Lanes::load(direction_[0][r]);
        const V dy = Lanes::load(direction_[1][r]);
        const V dz = Lanes::load(direction_[2][r]);
        V a[3];
        for (int i = 0; i < 3; ++i) {
            a[i] = Lanes::add(Lanes::add(Lanes::mul(Lanes::set1(m[3 * i]), dx), Lanes::mul(Lanes::set1(m[3 * i + 1]), dy)),
                              Lanes::mul(Lanes::set1(m[3 * i + 2]), dz));
        }
        const V zero = Lanes::set1(0.0);
        const V y = Lanes::set1(y_centre);
        const auto magnitude = [&](V v) { return Lanes::max(v, Lanes::sub(zero, v)); };
        const V slack = Lanes::mul(
            Lanes::mul(Lanes::set1(1e-7), Lanes::add(Lanes::add(Lanes::set1(1.0), magnitude(x)), magnitude(y))), a[2]);
        const V off_x = Lanes::sub(a[0], Lanes::mul(x, a[2]));
        const V off_y = Lanes::sub(a[1], Lanes::mul(y, a[2]));
        return Lanes::greater(a[2], zero) & Lanes::less_equal(magnitude(off_x), slack) &
               Lanes::less_equal(magnitude(off_y), slack);
    }

    // The rays of row r in `active` against one leaf or listed subtree.
    void row(const ShadowLeaf& leaf, int r, unsigned active) {
        const FlatNode& node = tree_.nodes[leaf.node];
        if constexpr (Nearest) {
            nearest_row(leaf, node, r, active);
            return;
        }
        if (node.shape & inner) {
            subtree(leaf, r, active);
            return;
        }
        const V dx = Lanes::load(direction_[0][r]);
        const V dy = Lanes::load(direction_[1][r]);
        const V dz = Lanes::load(direction_[2][r]);
        const V best_key = Lanes::load(best_key_[r]);
        const V zero = Lanes::set1(0.0);
        const std::uint32_t n = node.shape;
        // As the per-ray kernel: a leaf of a few points is scanned first, a
        // larger one only by the rays its key lets in.
        const bool few = n <= scan_first_points;
        // The points in the row's cone, eight at a time; first, for a leaf
        // of up to max_listed points, so that a leaf with none costs no key.
        const LeafPoints points = points_of(leaf, node, r);
        std::uint8_t listed[max_listed / 8];
        const bool list_first = points.cull && !few && n <= max_listed;
        if (list_first) {
            unsigned any = 0;
            for (std::uint32_t k = 0; k < n; k += 8) any |= listed[k / 8] = static_cast<std::uint8_t>(near_of(points, k));
            if (any == 0) return;
        }
        V key = zero;
        if (!few) {
            key = keys(leaf, dx, dy, dz);
#if defined(TESSARK_WALK_COUNTS)
            for (int c = 0; c < 8; ++c) nodes_[r][c] += active >> c & 1;
#endif
            active &= Lanes::greater(key, zero) & Lanes::less_equal(key, best_key);
            if (active == 0) return;
        }
        const V d[3] = {dx, dy, dz};
        const V radius = Lanes::load(radii_[r]);
        // As Ops::scan, point by point in list order: a lane takes a point in
        // reach nearer than its best so far, as the scan's lanes do.
        V best = Lanes::set1(1e10);
        // Point positions as doubles (exact below 2^53), none for no colour.
        V colour = Lanes::set1(static_cast<double>(none));
        unsigned hit = 0;
        for (std::uint32_t k = 0; k < n; k += 8) {
            unsigned near = list_first ? listed[k / 8] : near_of(points, k);
#if defined(TESSARK_WALK_COUNTS)
            const unsigned tested = static_cast<unsigned>(__builtin_popcount(near));
            for (int c = 0; c < 8; ++c) points_[r][c] += (active >> c & 1) * tested;
#endif
            for (; near != 0; near &= near - 1) {
                const std::uint32_t p = k + static_cast<std::uint32_t>(__builtin_ctz(near));
                V t;
                const unsigned taken = holding(points, p, d, radius, t, [&](V at) { return active & Lanes::less(at, best); });
                if (taken == 0) continue;
                best = Lanes::blend(taken, best, t);
                if (p < node.coloured) colour = Lanes::blend(taken, colour, Lanes::set1(static_cast<double>(p)));
                hit |= taken;
            }
        }
        if (hit == 0) return;
        if (few) {
            key = keys(leaf, dx, dy, dz);
#if defined(TESSARK_WALK_COUNTS)
            for (int c = 0; c < 8; ++c) nodes_[r][c] += hit >> c & 1;
#endif
        }
        const unsigned kept = hit & Lanes::greater(key, zero) & Lanes::less_equal(key, best_key);
        const unsigned equal = kept & Lanes::equal(key, best_key);
        const unsigned nearer = kept & ~equal;
        tie_[r] = (tie_[r] & ~nearer) | equal;
        if (nearer == 0) return;
        Lanes::store(best_key_[r], Lanes::blend(nearer, best_key, key));
        Lanes::store(distance_[r], Lanes::blend(nearer, Lanes::load(distance_[r]), best));
        alignas(64) double colours[8];
        Lanes::store(colours, colour);
        for (unsigned lanes = nearer; lanes != 0; lanes &= lanes - 1) {
            const int c = __builtin_ctz(lanes);
            colour_[r][c] = static_cast<std::uint32_t>(colours[c]);
            node_[r][c] = colour_[r][c] == none ? none : leaf.node;
        }
    }

    // The nearest mode's scan of one leaf by the rays of row r in `active`:
    // as the search's, point by point in list order, a lane takes a point
    // in its cone at a t below its best, or at its best from a lower node
    // than its best's; so the earlier point keeps an equal t within a node.
    void nearest_row(const ShadowLeaf& leaf, const FlatNode& node, int r, unsigned active) {
        const std::uint32_t n = node.shape;
        const LeafPoints points = points_of(leaf, node, r);
#if defined(TESSARK_WALK_COUNTS)
        for (int c = 0; c < 8; ++c) nodes_[r][c] += active >> c & 1;
#endif
        const V d[3] = {Lanes::load(direction_[0][r]), Lanes::load(direction_[1][r]), Lanes::load(direction_[2][r])};
        const V radius = Lanes::load(radii_[r]);
        V best = Lanes::load(best_key_[r]);
        // Node numbers are below 2^32, exact as doubles.
        unsigned lower = active & Lanes::less(Lanes::set1(static_cast<double>(leaf.node)), Lanes::load(best_node_[r]));
        V colour = Lanes::set1(static_cast<double>(none));
        unsigned hit = 0;
        for (std::uint32_t k = 0; k < n; k += 8) {
            unsigned near = near_of(points, k);
#if defined(TESSARK_WALK_COUNTS)
            const unsigned tested = static_cast<unsigned>(__builtin_popcount(near));
            for (int c = 0; c < 8; ++c) points_[r][c] += (active >> c & 1) * tested;
#endif
            for (; near != 0; near &= near - 1) {
                const std::uint32_t p = k + static_cast<std::uint32_t>(__builtin_ctz(near));
                V t;
                const unsigned taken = holding(points, p, d, radius, t, [&](V at) {
                    return active & (Lanes::less(at, best) | (lower & Lanes::equal(at, best)));
                });
                if (taken == 0) continue;
                best = Lanes::blend(taken, best, t);
                colour = Lanes::blend(taken, colour, Lanes::set1(static_cast<double>(p < node.coloured ? p : none)));
                lower &= ~taken;
                hit |= taken;
            }
        }
        if (hit == 0) return;
        Lanes::store(best_key_[r], best);
        Lanes::store(distance_[r], Lanes::blend(hit, Lanes::load(distance_[r]), best));
        Lanes::store(best_node_[r], Lanes::blend(hit, Lanes::load(best_node_[r]), Lanes::set1(static_cast<double>(leaf.node))));
        alignas(64) double colours[8];
        Lanes::store(colours, colour);
        for (unsigned lanes = hit; lanes != 0; lanes &= lanes - 1) {
            const int c = __builtin_ctz(lanes);
            colour_[r][c] = static_cast<std::uint32_t>(colours[c]);
            node_[r][c] = colour_[r][c] == none ? none : leaf.node;
        }
    }

    // Around each row's rays, a cone and a wedge that hold every point some
    // lane of the row may reach, set up for all rows at once (the rows in
    // the lanes), so that their square roots and divisions overlap: the
    // cone's axis m and wide_ = cos^2 of its half angle times |m|^2 (a point
    // v is outside when v.m < 0 or (v.m)^2 < wide_ |v|^2); the wedge's
    // normal n and thin_ = sin^2 of its half angle times |n|^2 (outside when
    // (v.n)^2 > thin_ |v|^2). wide_ is 0 where there is no cone worth
    // testing (a cone of radius 0 reaches behind the origin, or one too wide
    // to gain), and n is 0 (thin_ 1) where there is no wedge.
    //
    // A lane of direction d = s u (u of unit length) reaches the points v
    // with |v - (v.d) d| <= radius (v.d): at an angle a from u with
    // tan^2 a <= radius^2 s^2 - (s^2 - 1)^2, so within atan(radius s) of u.
    // The cone's half angle is that plus the widest from its axis to a u.
    // The wedge is about the plane through the origin and the row's first
    // and last lanes: a point at most a from a u that is at most b from the
    // plane is at most a + b from it, |n.v| <= sin(a + b) |n| |v|.
    //
    // |m|^2 and |n|^2 are kept within 1e-8 to 1e8 and 1e-12 to 1e8, so that
    // with the points' squared offsets kept within 1e-280 to 1e300 (sure)
    // no product of the tests overflows or loses digits to underflow.
    void row_cones() {
        alignas(64) double spreads[8];  // sin^2 of the widest angle from the axis, times |m|^2
        alignas(64) double longest[8];  // the longest squared direction
        alignas(64) double axes[8];     // |m|^2
        alignas(64) double flats[8];    // sin^2 of the widest angle from the plane, times |n|^2
        alignas(64) double normals[8];  // |n|^2
        unsigned coned = 0;
        unsigned wedged = 0;
        for (int r = 0; r < 8; ++r) {
            spreads[r] = 0.0;
            longest[r] = 0.0;
            axes[r] = 1.0;
            flats[r] = 0.0;
            normals[r] = 1.0;
            for (int a = 0; a < 3; ++a) {
                axis_[r][a] = 0.0;
                normal_[r][a] = 0.0;
            }
            const unsigned own = own_[r];
            if (own == 0 || !(least_radius_[r] > 0)) continue;
            const int first = __builtin_ctz(own);
            const int last = 31 - __builtin_clz(own);
            double m[3];
            for (int a = 0; a < 3; ++a) m[a] = direction_[a][r][first] + direction_[a][r][last];
            const double squared_m = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
            if (!(squared_m >= 1e-8 && squared_m <= 1e8)) continue;
            const V dx = Lanes::load(direction_[0][r]);
            const V dy = Lanes::load(direction_[1][r]);
            const V dz = Lanes::load(direction_[2][r]);
            if (!spread_of(own, dx, dy, dz, m, spreads[r], longest[r])) continue;
            for (int a = 0; a < 3; ++a) axis_[r][a] = m[a];
            axes[r] = squared_m;
            coned |= 1u << r;
            if (first == last) continue;
            const double u[3] = {direction_[0][r][first], direction_[1][r][first], direction_[2][r][first]};
            const double w[3] = {direction_[0][r][last], direction_[1][r][last], direction_[2][r][last]};
            const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
            const double squared_n = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
            if (!(squared_n >= 1e-12 && squared_n <= 1e8)) continue;
            const V off = Lanes::add(Lanes::add(Lanes::mul(dx, Lanes::set1(n[0])), Lanes::mul(dy, Lanes::set1(n[1]))),
                                     Lanes::mul(dz, Lanes::set1(n[2])));
            const V squared = Lanes::add(Lanes::add(Lanes::mul(dx, dx), Lanes::mul(dy, dy)), Lanes::mul(dz, dz));
            flats[r] = Lanes::most(Lanes::blend(own, Lanes::set1(0.0), Lanes::div(Lanes::mul(off, off), squared)));
            for (int a = 0; a < 3; ++a) normal_[r][a] = n[a];
            normals[r] = squared_n;
            wedged |= 1u << r;
        }
        // The rest row by row in the lanes. Both angles widened by far more
        // than rounding moves them, here and in the points' tests.
        const V one = Lanes::set1(1.0);
        const V zero = Lanes::set1(0.0);
        const V half_of_one = Lanes::set1(0.5);
        const V relative = Lanes::set1(1 + 1e-6);
        const V absolute = Lanes::set1(1e-6);
        const V m2 = Lanes::load(axes);
        const V spread = Lanes::add(Lanes::mul(Lanes::sqrt(Lanes::div(Lanes::load(spreads), m2)), relative), absolute);
        const V reach = Lanes::add(Lanes::mul(Lanes::mul(Lanes::load(most_radius_), Lanes::sqrt(Lanes::load(longest))), relative),
                                   absolute);
        coned &= Lanes::less(spread, half_of_one) & Lanes::less(reach, half_of_one);
        const V hypot = Lanes::sqrt(Lanes::add(one, Lanes::mul(reach, reach)));
        const V cosine = Lanes::sub(Lanes::div(Lanes::sqrt(Lanes::sub(one, Lanes::mul(spread, spread))), hypot),
                                    Lanes::mul(Lanes::div(reach, hypot), spread));
        coned &= Lanes::greater(cosine, half_of_one);
        Lanes::store(wide_, Lanes::blend(coned, zero, Lanes::mul(Lanes::mul(cosine, cosine), m2)));
        const V n2 = Lanes::load(normals);
        const V flat = Lanes::add(Lanes::mul(Lanes::sqrt(Lanes::div(Lanes::load(flats), n2)), relative), absolute);
        wedged &= coned & Lanes::less(flat, half_of_one);
        // sin(a + b) = sin a cos b + cos a sin b, with tan a = reach.
        const V sine = Lanes::add(
            Lanes::mul(Lanes::add(Lanes::div(Lanes::mul(reach, Lanes::sqrt(Lanes::sub(one, Lanes::mul(flat, flat)))), hypot),
                                  Lanes::div(flat, hypot)),
                       relative),
            absolute);
        wedged &= Lanes::less(sine, half_of_one);
        Lanes::store(thin_, Lanes::blend(wedged, one, Lanes::mul(Lanes::mul(sine, sine), n2)));
        for (int r = 0; r < 8; ++r) {
            if (wedged >> r & 1) continue;
            for (int a = 0; a < 3; ++a) normal_[r][a] = 0.0;
        }
    }

    // Over the lanes `own` of directions d, with the axis m: the largest
    // |d x m|^2 / |d|^2 (the square of the sine of the widest angle from the
    // axis, times |m|^2) into spread and the largest |d|^2 into longest;
    // false where a lane is not in front of the axis or its square is not
    // within 0 and 1e300.
    static bool spread_of(unsigned own, V dx, V dy, V dz, const double m[3], double& spread, double& longest) {
        const V ax = Lanes::set1(m[0]);
        const V ay = Lanes::set1(m[1]);
        const V az = Lanes::set1(m[2]);
        const V cx = Lanes::sub(Lanes::mul(dy, az), Lanes::mul(dz, ay));
        const V cy = Lanes::sub(Lanes::mul(dz, ax), Lanes::mul(dx, az));
        const V cz = Lanes::sub(Lanes::mul(dx, ay), Lanes::mul(dy, ax));
        const V across = Lanes::add(Lanes::add(Lanes::mul(cx, cx), Lanes::mul(cy, cy)), Lanes::mul(cz, cz));
        const V squared = Lanes::add(Lanes::add(Lanes::mul(dx, dx), Lanes::mul(dy, dy)), Lanes::mul(dz, dz));
        const V along = Lanes::add(Lanes::add(Lanes::mul(dx, ax), Lanes::mul(dy, ay)), Lanes::mul(dz, az));
        const V zero = Lanes::set1(0.0);
        const unsigned sound = Lanes::greater(along, zero) & Lanes::greater(squared, zero) &
                               Lanes::less(squared, Lanes::set1(1e300));
        if ((own & sound) != own) return false;
        spread = Lanes::most(Lanes::blend(own, zero, Lanes::div(across, squared)));
        longest = Lanes::most(Lanes::blend(own, zero, squared));
        return true;
    }

    // The cone around every row's lanes, as row_cones makes a row's, into
    // tile_axis_ and tile_wide_ (0 for none).
    void tile_cone() {
        tile_wide_ = 0.0;
        if (!(least_radius_all_ > 0)) return;
        // Any axis will do; the middle, by each row's first and last lanes.
        double m[3] = {0.0, 0.0, 0.0};
        for (int r = 0; r < 8; ++r) {
            if (own_[r] == 0) continue;
            const int first = __builtin_ctz(own_[r]);
            const int last = 31 - __builtin_clz(own_[r]);
            for (int a = 0; a < 3; ++a) m[a] += direction_[a][r][first] + direction_[a][r][last];
        }
        const double squared_m = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
        if (!(squared_m >= 1e-8 && squared_m <= 1e8)) return;
        double spread = 0.0;
        double longest = 0.0;
        for (int r = 0; r < 8; ++r) {
            if (own_[r] == 0) continue;
            double row_spread = 0.0;
            double row_longest = 0.0;
            if (!spread_of(own_[r], Lanes::load(direction_[0][r]), Lanes::load(direction_[1][r]),
                           Lanes::load(direction_[2][r]), m, row_spread, row_longest)) {
                return;
            }
            spread = std::max(spread, row_spread);
            longest = std::max(longest, row_longest);
        }
        const double angle = std::sqrt(spread / squared_m) * (1 + 1e-6) + 1e-6;
        const double reach = most_radius_all_ * std::sqrt(longest) * (1 + 1e-6) + 1e-6;
        if (!(angle < 0.5) || !(reach < 0.5)) return;
        const double hypot = std::sqrt(1 + reach * reach);
        const double cosine = std::sqrt(1 - angle * angle) / hypot - reach / hypot * angle;
        if (!(cosine > 0.5)) return;
        for (int a = 0; a < 3; ++a) tile_axis_[a] = m[a];
        tile_wide_ = cosine * cosine * squared_m;
    }

    // Whether some point of the leaf may lie in the tile's cone; true for a
    // listed subtree and a leaf too large to keep its offsets.
    bool in_tile_cone(const ShadowLeaf& leaf) {
        const FlatNode& node = tree_.nodes[leaf.node];
        const std::uint32_t n = node.shape;
        if ((n & inner) || n > max_listed) return true;
        if (offsets_of_ != leaf.node) keep_offsets(tree_.x + node.first, tree_.y + node.first, tree_.z + node.first, n, leaf.node);
        const V zero = Lanes::set1(0.0);
        const V one = Lanes::set1(1.0);
        const Cone cone{Lanes::set1(tile_axis_[0]), Lanes::set1(tile_axis_[1]), Lanes::set1(tile_axis_[2]),
                        Lanes::set1(tile_wide_), zero, zero, zero, one};
        for (std::uint32_t k = 0; k < n; k += 8) {
            const unsigned count = n - k < 8 ? n - k : 8;
            const unsigned all = (2u << (count - 1)) - 1;
            const unsigned out = sure_[k / 8] & outside(Lanes::load(offset_[0] + k), Lanes::load(offset_[1] + k),
                                                        Lanes::load(offset_[2] + k), Lanes::load(span_ + k), cone);
            if ((all & ~out) != 0) return true;
        }
        return false;
    }

    // Row r's cone and wedge, in lanes.
    struct Cone {
        V ax, ay, az, wide, nx, ny, nz, thin;
    };
    Cone cone_of(int r) const {
        return Cone{Lanes::set1(axis_[r][0]),   Lanes::set1(axis_[r][1]),   Lanes::set1(axis_[r][2]),
                    Lanes::set1(wide_[r]),      Lanes::set1(normal_[r][0]), Lanes::set1(normal_[r][1]),
                    Lanes::set1(normal_[r][2]), Lanes::set1(thin_[r])};
    }

    // The first `count` of eight points that may lie in the row's cone: not
    // behind it and not at a wider angle from its axis, or too near the
    // origin or too far for the test to be sure.
    unsigned in_cone(const double* x, const double* y, const double* z, unsigned count, const Cone& cone) const {
        const V vx = Lanes::sub(Lanes::load_first(x, count), Lanes::set1(origin_[0]));
        const V vy = Lanes::sub(Lanes::load_first(y, count), Lanes::set1(origin_[1]));
        const V vz = Lanes::sub(Lanes::load_first(z, count), Lanes::set1(origin_[2]));
        const V squared = Lanes::add(Lanes::add(Lanes::mul(vx, vx), Lanes::mul(vy, vy)), Lanes::mul(vz, vz));
        return ~(sure(squared) & outside(vx, vy, vz, squared, cone)) & ((2u << (count - 1)) - 1);
    }

    // Offsets of squared length too near 0 or too large for the cone's test
    // to be sure of: those points are kept.
    static unsigned sure(V squared) {
        return Lanes::greater(squared, Lanes::set1(1e-280)) & Lanes::less(squared, Lanes::set1(1e300));
    }

    // The offsets behind the cone, at a wider angle from its axis, or
    // outside the wedge.
    static unsigned outside(V vx, V vy, V vz, V squared, const Cone& cone) {
        const V along =
            Lanes::add(Lanes::add(Lanes::mul(vx, cone.ax), Lanes::mul(vy, cone.ay)), Lanes::mul(vz, cone.az));
        const V off = Lanes::add(Lanes::add(Lanes::mul(vx, cone.nx), Lanes::mul(vy, cone.ny)), Lanes::mul(vz, cone.nz));
        return Lanes::less(along, Lanes::set1(0.0)) | Lanes::less(Lanes::mul(along, along), Lanes::mul(cone.wide, squared)) |
               Lanes::greater(Lanes::mul(off, off), Lanes::mul(cone.thin, squared));
    }

    // The offsets of a leaf's n points from the origin, their squared
    // lengths and which of those are sure, eight at a time.
    void keep_offsets(const double* x, const double* y, const double* z, std::uint32_t n, std::uint32_t node) {
        for (std::uint32_t k = 0; k < n; k += 8) {
            const unsigned count = n - k < 8 ? n - k : 8;
            const V vx = Lanes::sub(Lanes::load_first(x + k, count), Lanes::set1(origin_[0]));
            const V vy = Lanes::sub(Lanes::load_first(y + k, count), Lanes::set1(origin_[1]));
            const V vz = Lanes::sub(Lanes::load_first(z + k, count), Lanes::set1(origin_[2]));
            const V squared = Lanes::add(Lanes::add(Lanes::mul(vx, vx), Lanes::mul(vy, vy)), Lanes::mul(vz, vz));
            Lanes::store(offset_[0] + k, vx);
            Lanes::store(offset_[1] + k, vy);
            Lanes::store(offset_[2] + k, vz);
            Lanes::store(span_ + k, squared);
            sure_[k / 8] = static_cast<std::uint8_t>(sure(squared));
        }
        offsets_of_ = node;
    }

    // A leaf's points as a row's scans read them: from the offsets kept
    // for the tile where the leaf is small, eight at a time culled by the
    // row's cone where it has one.
    struct LeafPoints {
        const double* x;
        const double* y;
        const double* z;
        std::uint32_t n;
        bool cull;
        bool offsets;
        Cone cone;
    };

    LeafPoints points_of(const ShadowLeaf& leaf, const FlatNode& node, int r) {
        const LeafPoints points{tree_.x + node.first, tree_.y + node.first, tree_.z + node.first, node.shape,
                                wide_[r] > 0, node.shape <= max_listed, cone_of(r)};
        if (points.offsets && offsets_of_ != leaf.node) keep_offsets(points.x, points.y, points.z, points.n, leaf.node);
        return points;
    }

    // Which of the eight points from k may lie in the row's cone.
    unsigned near_of(const LeafPoints& points, std::uint32_t k) const {
        const unsigned count = points.n - k < 8 ? points.n - k : 8;
        const unsigned all = (2u << (count - 1)) - 1;
        if (!points.cull) return all;
        if (!points.offsets) return in_cone(points.x + k, points.y + k, points.z + k, count, points.cone);
        return all & ~(sure_[k / 8] & outside(Lanes::load(offset_[0] + k), Lanes::load(offset_[1] + k),
                                              Lanes::load(offset_[2] + k), Lanes::load(span_ + k), points.cone));
    }

    // Point p's t along each lane's direction d, and the lanes that
    // `wanted` lets through at that t whose cones of radius hold the point,
    // tested as Ops::scan tests it (the square root only where needed).
    template <class Wanted>
    unsigned holding(const LeafPoints& points, std::uint32_t p, const V d[3], V radius, V& t, Wanted wanted) const {
        const V vx = Lanes::set1(points.offsets ? offset_[0][p] : points.x[p] - origin_[0]);
        const V vy = Lanes::set1(points.offsets ? offset_[1][p] : points.y[p] - origin_[1]);
        const V vz = Lanes::set1(points.offsets ? offset_[2][p] : points.z[p] - origin_[2]);
        t = Lanes::add(Lanes::add(Lanes::mul(vx, d[0]), Lanes::mul(vy, d[1])), Lanes::mul(vz, d[2]));
        const V wx = Lanes::sub(vx, Lanes::mul(t, d[0]));
        const V wy = Lanes::sub(vy, Lanes::mul(t, d[1]));
        const V wz = Lanes::sub(vz, Lanes::mul(t, d[2]));
        const V squared = Lanes::add(Lanes::add(Lanes::mul(wx, wx), Lanes::mul(wy, wy)), Lanes::mul(wz, wz));
        const V reach = Lanes::mul(radius, t);
        const unsigned far_outside = Lanes::greater(squared, Lanes::set1(1e-280)) &
                                     Lanes::less(Lanes::mul(reach, reach), Lanes::mul(squared, Lanes::set1(0.999999)));
        const unsigned taken = ~far_outside & wanted(t);
        if (taken == 0) return 0;
        return taken & Lanes::greater_equal(reach, Lanes::sqrt(squared));
    }

    // The rays' keys of the leaf's box, lane by lane as Ops::box_key.
    V keys(const ShadowLeaf& leaf, V dx, V dy, V dz) const {
        const V d[3] = {dx, dy, dz};
        V entry = Lanes::set1(-__builtin_inf());
        V exit = Lanes::set1(__builtin_inf());
        for (int a = 0; a < 3; ++a) {
            const V t_lo = Lanes::div(Lanes::set1(leaf.lo[a] - origin_[a]), d[a]);
            const V t_hi = Lanes::div(Lanes::set1(leaf.hi[a] - origin_[a]), d[a]);
            entry = Lanes::max(entry, Lanes::min(t_hi, t_lo));
            exit = Lanes::min(exit, Lanes::max(t_hi, t_lo));
        }
        const V zero = Lanes::set1(0.0);
        const unsigned miss = Lanes::less(exit, zero) | Lanes::greater(entry, exit);
        const unsigned inside = Lanes::less_equal(entry, zero);
        return Lanes::blend(miss, Lanes::blend(inside, entry, Lanes::set1(0.00001)), Lanes::set1(-1.0));
    }

    // A subtree listed whole: each ray of the row walks it, as the per-ray
    // tile kernel does.
    void subtree(const ShadowLeaf& leaf, int r, unsigned active) {
        for (unsigned lanes = active; lanes != 0; lanes &= lanes - 1) {
            const int c = __builtin_ctz(lanes);
            const FlatRay ray = ray_at(r, c);
            double key = Ops::box_key(leaf.lo, leaf.hi, ray);
#if defined(TESSARK_WALK_COUNTS)
            ++nodes_[r][c];
#endif
            if (!(key > 0) || key > best_key_[r][c]) continue;
            const FlatHit hit = caster_.cast_from(ray, leaf.node, key, key);
            if (!(key > 0) || key > best_key_[r][c]) continue;
            if (key == best_key_[r][c]) {
                tie_[r] |= 1u << c;
                continue;
            }
            best_key_[r][c] = key;
            tie_[r] &= ~(1u << c);
            distance_[r][c] = hit.distance;
            node_[r][c] = hit.colour_node;
            colour_[r][c] = hit.colour_index;
        }
    }

    const FlatView& tree_;
    const RowTile& tile_;
    Caster<Ops> caster_;
    double origin_[3];
    // Each lane's cone radius, and by row the least and the largest of its
    // own lanes' (and of the whole tile's).
    alignas(64) double radii_[8][8];
    alignas(64) double least_radius_[8];
    alignas(64) double most_radius_[8];
    double least_radius_all_ = 0.0;
    double most_radius_all_ = 0.0;
    // A batch's lanes' cells, -1 where a lane has no ray.
    alignas(64) double cell_x_[8][8];
    alignas(64) double cell_y_[8][8];
    alignas(64) double direction_[3][8][8];
    // The best key so far; in the nearest mode, the best t.
    alignas(64) double best_key_[8][8];
    // The nearest mode's node of the best t, 0 until one is found.
    alignas(64) double best_node_[8][8];
    alignas(64) double distance_[8][8];
    std::uint32_t node_[8][8];
    std::uint32_t colour_[8][8];
    unsigned tie_[8];
    // Leaves of up to this many points are culled before their keys.
    static constexpr std::uint32_t max_listed = 512;
    double axis_[8][3];
    alignas(64) double wide_[8];
    double normal_[8][3];
    alignas(64) double thin_[8];
    unsigned own_[8];
    double tile_axis_[3];
    double tile_wide_ = 0.0;
    // keep_offsets' record of the leaf offsets_of_, none at first.
    std::uint32_t offsets_of_ = none;
    alignas(64) double offset_[3][max_listed];
    alignas(64) double span_[max_listed];
    std::uint8_t sure_[max_listed / 8];
#if defined(TESSARK_WALK_COUNTS)
    std::uint64_t nodes_[8][8];
    std::uint64_t points_[8][8];
#endif
};

// A tile's rays as pixel_ray makes them, the eight pixels of a row in the
// lanes; their directions also by axis, row and column, as the row kernel
// reads them (all eight lanes of each row made, so the kernel need not
// gather them from the rays). Step by step over the rows: each step's
// square roots and divisions then overlap from row to row instead of
// waiting on one another.
template <class Lanes>
void make_tile_rays(const PixelRays& making, int x0, int y0, int across, int rows, FlatRay* rays, double* dzs,
                    double* directions) {
    using V = typename Lanes::V;
    alignas(64) double xs[8];
    for (int c = 0; c < 8; ++c) xs[c] = static_cast<double>(x0 + c) + 0.5;
    const V x = Lanes::load(xs);
    const V zero = Lanes::set1(0.0);
    const double* k = making.kinv;
    const double* t = making.turn;
    alignas(64) double u[3][8][8];
    alignas(64) double squares[8][8];
    for (int r = 0; r < rows; ++r) {
        const V y = Lanes::set1(static_cast<double>(y0 + r) + 0.5);
        V v[3];
        for (int i = 0; i < 3; ++i) {
            v[i] = Lanes::add(Lanes::add(Lanes::mul(Lanes::set1(k[3 * i]), x), Lanes::mul(Lanes::set1(k[3 * i + 1]), y)),
                              Lanes::set1(k[3 * i + 2]));
            Lanes::store(u[i][r], v[i]);
        }
        Lanes::store(squares[r],
                     Lanes::add(Lanes::add(Lanes::mul(v[0], v[0]), Lanes::mul(v[1], v[1])), Lanes::mul(v[2], v[2])));
    }
    for (int r = 0; r < rows; ++r) {
        const V squared = Lanes::load(squares[r]);
        const unsigned positive = Lanes::greater(squared, zero);
        const V root = Lanes::sqrt(squared);
        for (int i = 0; i < 3; ++i) {
            const V v = Lanes::load(u[i][r]);
            Lanes::store(u[i][r], Lanes::blend(positive, v, Lanes::div(v, root)));
        }
    }
    for (int r = 0; r < rows; ++r) {
        const V v[3] = {Lanes::load(u[0][r]), Lanes::load(u[1][r]), Lanes::load(u[2][r])};
        const auto d = [directions, r](int i) { return directions + 64 * i + 8 * r; };
        for (int i = 0; i < 3; ++i) {
            Lanes::store(d(i), Lanes::add(Lanes::add(Lanes::mul(Lanes::set1(t[3 * i]), v[0]),
                                                     Lanes::mul(Lanes::set1(t[3 * i + 1]), v[1])),
                                          Lanes::mul(Lanes::set1(t[3 * i + 2]), v[2])));
        }
        for (int c = 0; c < across; ++c) {
            const int i = r * across + c;
            if (rays != nullptr) {
                rays[i] = FlatRay{{making.centre[0], making.centre[1], making.centre[2], 0.0},
                                  {d(0)[c], d(1)[c], d(2)[c], 1.0},
                                  making.radius,
                                  0.0};
            }
            dzs[i] = u[2][r][c];
        }
    }
}
