// A box's shadow (tile_cast.h: ShadeBox) with its eight corners in the
// lanes, shared by the kernels' files like row_cast.inl. The same sums,
// products and quotients as the scalar shade_portable, lane by lane, so the
// same pixels to the bit; the scalar one branches corner by corner, and
// the search for the shadows calls it for every node it passes.

template <class Lanes>
Shade shade_in_lanes(const double lo[3], const double hi[3], const Projection& projection, std::int32_t pixels[4]) {
    using V = typename Lanes::V;
    // Corner k takes the upper side of axis a where bit a of k is set.
    constexpr unsigned upper[3] = {0xaa, 0xcc, 0xf0};
    V c[3];
    double size = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double low = lo[a] - projection.centre[a];
        const double high = hi[a] - projection.centre[a];
        for (int r = 0; r < 3; ++r) {
            const double term_low = projection.matrix[3 * r + a] * low;
            const double term_high = projection.matrix[3 * r + a] * high;
            size += std::max(std::fabs(term_low), std::fabs(term_high));
            const V term = Lanes::blend(upper[a], Lanes::set1(term_low), Lanes::set1(term_high));
            c[r] = a == 0 ? term : Lanes::add(c[r], term);
        }
    }
    const double in_front = 1e-6 * size;
    const double behind_by = -1e-9 * size;
    const double left = 1.0 + projection.reach;
    const double right = projection.width + left;
    const double bottom = projection.height + left;
    const V room = Lanes::set1(-1e-9 * size * (right + bottom));
    constexpr unsigned all = 0xff;
    const bool front = Lanes::greater(c[2], Lanes::set1(in_front)) == all;
    const bool behind = Lanes::less(c[2], Lanes::set1(behind_by)) == all;
    const V sides = Lanes::mul(Lanes::set1(left), c[2]);
    const bool outside = Lanes::less(Lanes::add(c[0], sides), room) == all ||
                         Lanes::less(Lanes::sub(Lanes::mul(Lanes::set1(right), c[2]), c[0]), room) == all ||
                         Lanes::less(Lanes::add(c[1], sides), room) == all ||
                         Lanes::less(Lanes::sub(Lanes::mul(Lanes::set1(bottom), c[2]), c[1]), room) == all;
    if (behind || outside) return Shade::none;
    if (!front) {
        return shade_everywhere(projection, pixels);
    }
    const V reciprocal = Lanes::div(Lanes::set1(1.0), c[2]);
    const V u = Lanes::mul(c[0], reciprocal);
    const V v = Lanes::mul(c[1], reciprocal);
    // As the scalar min and max, which pass over NaN.
    const V infinity = Lanes::set1(__builtin_inf());
    const V minus_infinity = Lanes::set1(-__builtin_inf());
    const unsigned u_number = Lanes::equal(u, u);
    const unsigned v_number = Lanes::equal(v, v);
    const double u_lo = -Lanes::most(Lanes::sub(Lanes::set1(0.0), Lanes::blend(u_number, infinity, u)));
    const double u_hi = Lanes::most(Lanes::blend(u_number, minus_infinity, u));
    const double v_lo = -Lanes::most(Lanes::sub(Lanes::set1(0.0), Lanes::blend(v_number, infinity, v)));
    const double v_hi = Lanes::most(Lanes::blend(v_number, minus_infinity, v));
    return shade_rect(u_lo, u_hi, v_lo, v_hi, projection, pixels);
}
