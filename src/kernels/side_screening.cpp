// Bounds of the drift split search's side measures (see side_screening.h).
#include "kernels/side_screening.h"

#include <cmath>

namespace zq::kernels {

namespace {

// Widened past any rounding of the bound's sum and of the measure's figure.
constexpr double kRelativeSlack = 1e-6, kAbsoluteSlack = 1e-12;

double widened_down(double value) { return value * (1.0 - kRelativeSlack) - kAbsoluteSlack; }
double widened_up(double value) { return value * (1.0 + kRelativeSlack) + kAbsoluteSlack; }

}  // namespace

// With shares P and Q of the two samples and s = P + Q, t = (P - Q) / s in
// [-1, 1], a bucket adds to the sum of the two relative entropies to the
// mean, J = sum P log(2P / s) + Q log(2Q / s) (the distance is sqrt(J / 2)),
//     (s / 2) h(t),  h(t) = (1 + t) log(1 + t) + (1 - t) log(1 - t)
//                         = sum over k >= 1 of t^(2k) / (k (2k - 1)).
// So h(t) = t^2 g(t^2) with g(u) = sum u^(k-1) / (k (2k - 1)): g is a power
// series of positive coefficients, hence increasing and convex on [0, 1],
// with g(0) = 1 and g(1) = h(1) = 2 log 2; convexity puts it under its chord:
//     1 <= g(u) <= 1 + (2 log 2 - 1) u.
// Each bucket therefore adds between (P - Q)^2 / (2 s) and that times
// 1 + (2 log 2 - 1) t^2, both exact at t = 0 and the upper one at |t| = 1
// (a bucket one sample lacks); a bucket empty in both adds 0.
MeasureBounds jensen_shannon_bounds(const int64_t *base_counts, const int64_t *comparison_counts, int64_t bins) {
    MeasureBounds bounds;
    int64_t base_total = 0, comparison_total = 0;
    for (int64_t bin = 0; bin < bins; ++bin) {
        base_total += base_counts[bin];
        comparison_total += comparison_counts[bin];
    }
    if (base_total <= 0 || comparison_total <= 0) return bounds;
    const double chord = 2.0 * std::log(2.0) - 1.0;
    const double base_scale = 1.0 / (double)base_total, comparison_scale = 1.0 / (double)comparison_total;
    double lower = 0.0, upper = 0.0;
    for (int64_t bin = 0; bin < bins; ++bin) {
        const double p = (double)base_counts[bin] * base_scale, q = (double)comparison_counts[bin] * comparison_scale;
        const double s = p + q;
        if (!(s > 0.0)) continue;
        const double d = p - q, term = d * d / (2.0 * s), t = d / s;
        lower += term;
        upper += term * (1.0 + chord * t * t);
    }
    bounds.lower = std::sqrt(std::max(0.0, widened_down(lower)) / 2.0);
    bounds.upper = std::sqrt(widened_up(upper) / 2.0);
    return bounds;
}

// A bucket of shares e and a adds (e - a) log(e / a) = (e - a)^2 / L(e, a),
// L the logarithmic mean (e - a) / log(e / a) (the term is 0 where e = a),
// which lies between the geometric and the arithmetic mean:
//     sqrt(e a) <= L(e, a) <= (e + a) / 2,
// so the term lies between 2 (e - a)^2 / (e + a) and (e - a)^2 / sqrt(e a).
MeasureBounds psi_bounds(const int64_t *base_counts, const int64_t *comparison_counts, int64_t base_rows,
                         int64_t comparison_rows, int64_t bins) {
    MeasureBounds bounds;
    if (base_rows <= 0 || comparison_rows <= 0) return bounds;
    double lower = 0.0, upper = 0.0;
    for (int64_t bin = 0; bin < bins; ++bin) {
        double e = (double)base_counts[bin] / (double)base_rows, a = (double)comparison_counts[bin] / (double)comparison_rows;
        if (e == 0) e = 0.0001;
        if (a == 0) a = 0.0001;
        const double d = e - a, square = d * d;
        lower += 2.0 * square / (e + a);
        upper += square / std::sqrt(e * a);
    }
    if (!std::isfinite(lower) || !std::isfinite(upper)) return bounds;
    bounds.lower = widened_down(lower);
    bounds.upper = widened_up(upper);
    return bounds;
}

}  // namespace zq::kernels
