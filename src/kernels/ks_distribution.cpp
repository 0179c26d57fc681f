// The Kolmogorov-Smirnov p-values: see ks_distribution.h.
//
// References: J. L. Hodges, "The significance probability of the Smirnov
// two-sample test" (1958), with T. Viehmann's recursion for the complement
// (2021); R. Simard and P. L'Ecuyer, "Computing the two-sided
// Kolmogorov-Smirnov distribution" (2011), and the methods it chooses among:
// J. Durbin (1968) as G. Marsaglia, W. W. Tsang and J. Wang wrote it (2003),
// J. Pomeranz (1974), W. Pelz and I. J. Good (1976), H. Ruben and
// J. Gambino (1982); Z. W. Birnbaum and F. H. Tingey (1951) for Smirnov's
// one-sided sum.
#include "kernels/ks_distribution.h"
#include "kernels/parallel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zq {
namespace kernels {

namespace {

constexpr double PI = 3.141592653589793;
constexpr int SCALE_EXPONENT = 128;
  // rescaling step of the matrix and the recursion

double clipped(double p) { return std::min(1.0, std::max(0.0, p)); }

// ------------------------------------------------------------ two samples, exact

// Pr(D_{n,n} >= h / n): twice the alternating sum of binom(2n, n - k h) /
// binom(2n, n), factored as A0 (1 - A1 (1 - A2 (...))).
double prob_outside_square(int64_t n, int64_t h) {
    double total = 0.0;
    int64_t k = (int64_t)std::floor((double)n / (double)h);
    while (k >= 0) {
        double term = 1.0;
        for (int64_t j = 0; j < h; ++j)
            term = (double)(n - k * h - j) * term / (double)(n + k * h + j + 1);
        total = term * (1.0 - total);
        --k;
    }
    return 2 * total;
}

// The band of row i: the cells [minj, maxj) of the paths still inside.
struct LatticeBand {
    int64_t minj, maxj;
};
inline LatticeBand lattice_band(int64_t i, int64_t n, int64_t mg, int64_t ng, int64_t h) {
    int64_t minj = std::max((int64_t)std::floor((double)(ng * i - h) / (double)mg) + 1, (int64_t)0);
    minj = std::min(minj, n);
    const int64_t maxj = std::min((int64_t)std::ceil((double)(ng * i + h) / (double)mg), n + 1);
    return {minj, maxj};
}

// A cell: the weighted mean of the cell below it and the cell left of it.
inline double lattice_cell(double below, double left, int64_t i, int64_t j) {
    return (below * (double)i + left * (double)j) / (double)(i + j);
}

// Rows of the lattice walked together: row i + r takes its cell j - r beside
// row i's cell j (it needs only cells of the rows before it that are done),
// so that the chains of divisions, one per row, run side by side (two rows a
// vector where the processor has SSE2: sixteen chains keep the divider busy
// where eight left it waiting on the chains' latency). Every cell
// is the same expression of the same operands as a row at a time gives it,
// so the value is the same to the last bit.
constexpr int LATTICE_ROWS = 16;

// The share of lattice paths from (0, 0) to (m, n) that leave the band
// |x / m - y / n| < h / lcm(m, n), by the inside method carried on the
// complement: the probabilities of having left, row by row.
double outer_prob_inside(int64_t m, int64_t n, int64_t g, int64_t h) {
    if (m < n) std::swap(m, n);
    const int64_t mg = m / g, ng = n / g;
    // every row held by column (shifted by one, so the cell left of column 0
    // has a place): a cell above a row's band holds 1 (its paths have left),
    // the cell left of it 1, or 0 left of column 0 (weighted by j = 0). The
    // band's ends never fall and its top rises by at most one cell a row
    // (ng <= mg), so a row reads only the cells of the row before it that
    // were written, with the one cell of 1 above them: the rows are left
    // uninitialised. They are the walk's own, not the thread's kept from one
    // walk to the next: rows a helper thread kept would stay in its own
    // allocator arena (some 2 MiB a helper at 10,000 values) for the rest of
    // the process, while a walk's own go back once it ends.
    const size_t width = (size_t)n + 3;
    const std::unique_ptr<double[]> storage(new double[(size_t)(LATTICE_ROWS + 1) * width]);
    double *row_of[LATTICE_ROWS + 1];
    for (int r = 0; r <= LATTICE_ROWS; ++r) row_of[r] = storage.get() + (size_t)r * width + 1;
    double *previous = row_of[0];
    LatticeBand band{0, std::min((int64_t)std::ceil((double)h / (double)mg), n + 1)};
    // row 0: the cells below ceil(h / mg) have not left
    for (int64_t j = 0; j < band.maxj; ++j) previous[j] = 0.0;
    int64_t i = 1;
    while (i <= m) {
        const int rows = (int)std::min<int64_t>(LATTICE_ROWS, m - i + 1);
        double *row[LATTICE_ROWS];
        LatticeBand bands[LATTICE_ROWS];
        int slot = 0;
        for (int r = 0; r <= LATTICE_ROWS && slot < rows; ++r)
            if (row_of[r] != previous) row[slot++] = row_of[r];
        for (int r = 0; r < rows; ++r) {
            bands[r] = lattice_band(i + r, n, mg, ng, h);
            if (bands[r].maxj <= bands[r].minj) return 1.0;
            row[r][bands[r].minj - 1] = bands[r].minj == 0 ? 0.0 : 1.0;
            row[r][bands[r].maxj] = 1.0;
        }
        previous[band.maxj] = 1.0;
        int64_t end = 0;
        for (int r = 0; r < rows; ++r) end = std::max(end, bands[r].maxj + r);
        if (rows == LATTICE_ROWS) {
#if defined(__SSE2__)
            // two rows a vector: rows r and r + 1 take cells t - r and
            // t - r - 1, whose sums i + j are both i + t; the vector's
            // products, sum and quotient are the scalar cell's, lane by lane
            __m128d weights[LATTICE_ROWS / 2];
            for (int r = 0; r < LATTICE_ROWS; r += 2) weights[r / 2] = _mm_set_pd((double)(i + r + 1), (double)(i + r));
            // rows r and r + 1's cells j and j - 1 at once
            auto pair = [&](int r, int64_t j, const double *below, __m128d total) {
                const int64_t k = j - 1;
                const __m128d under = _mm_set_pd(row[r][k], below[j]);
                const __m128d beside = _mm_set_pd(row[r + 1][k - 1], row[r][j - 1]);
                const __m128d steps = _mm_set_pd((double)k, (double)j);
                const __m128d cell =
                    _mm_div_pd(_mm_add_pd(_mm_mul_pd(under, weights[r / 2]), _mm_mul_pd(beside, steps)), total);
                _mm_storel_pd(&row[r][j], cell);
                _mm_storeh_pd(&row[r + 1][k], cell);
            };
            // the steps where every row's cell lies in its band
            int64_t inner_begin = bands[0].minj, inner_end = end;
            for (int r = 0; r < LATTICE_ROWS; ++r) {
                inner_begin = std::max(inner_begin, bands[r].minj + r);
                inner_end = std::min(inner_end, bands[r].maxj + r);
            }
            for (int64_t t = bands[0].minj; t < end; ++t) {
                const __m128d total = _mm_set1_pd((double)(i + t));
                if (t >= inner_begin && t < inner_end) {
#pragma GCC unroll 8
                    for (int r = 0; r < LATTICE_ROWS; r += 2) pair(r, t - r, r == 0 ? previous : row[r - 1], total);
                    continue;
                }
#pragma GCC unroll 8
                for (int r = 0; r < LATTICE_ROWS; r += 2) {
                    const int64_t j = t - r, k = j - 1;
                    const bool first = j >= bands[r].minj && j < bands[r].maxj;
                    const bool second = k >= bands[r + 1].minj && k < bands[r + 1].maxj;
                    const double *below = r == 0 ? previous : row[r - 1];
                    if (first && second) {
                        pair(r, j, below, total);
                        continue;
                    }
                    if (first) row[r][j] = lattice_cell(below[j], row[r][j - 1], i + r, j);
                    if (second) row[r + 1][k] = lattice_cell(row[r][k], row[r + 1][k - 1], i + r + 1, k);
                }
            }
#else
            for (int64_t t = bands[0].minj; t < end; ++t) {
#pragma GCC unroll 16
                for (int r = 0; r < LATTICE_ROWS; ++r) {
                    const int64_t j = t - r;
                    if (j >= bands[r].minj && j < bands[r].maxj) {
                        const double *below = r == 0 ? previous : row[r - 1];
                        row[r][j] = lattice_cell(below[j], row[r][j - 1], i + r, j);
                    }
                }
            }
#endif
        } else {
            for (int r = 0; r < rows; ++r) {
                const double *below = r == 0 ? previous : row[r - 1];
                for (int64_t j = bands[r].minj; j < bands[r].maxj; ++j)
                    row[r][j] = lattice_cell(below[j], row[r][j - 1], i + r, j);
            }
        }
        previous = row[rows - 1];
        band = bands[rows - 1];
        i += rows;
    }
    return previous[band.maxj - 1];
}

// ------------------------------------------------------------ Smirnov's one-sided sum

// log(k!) - (k log k - k) - 0.5 log(2 pi k), for k >= 1: Stirling's series.
double stirling_series(int64_t k) {
    const long double kk = (long double)k;
    if (k < 32)
        return (double)(std::lgamma(kk + 1.0L) - (kk * std::log(kk) - kk) -
                        0.5L * std::log(2.0L * 3.14159265358979323846264338327950288L * kk));
    const double r = 1.0 / (double)k, r2 = r * r;
    // 1/(12k) - 1/(360k^3) + 1/(1260k^5) - 1/(1680k^7) + 1/(1188k^9)
    return r * (1.0 / 12 - r2 * (1.0 / 360 - r2 * (1.0 / 1260 - r2 * (1.0 / 1680 - r2 * (1.0 / 1188)))));
}

// The parts of the logarithm of each Birnbaum-Tingey term that do not
// depend on j.
struct SmirnovSum {
    int64_t n;
    long double x, nx;
    long double constant;  // log(n!) - (n log n - n) + log x
};

// The logarithm of term j of the Birnbaum-Tingey sum,
// binom(n, j) x (x + j/n)^(j-1) (1 - x - j/n)^(n-j), written so that no
// quantity of order n is formed and then cancelled (the two large
// logarithms in extended precision, the small rest in doubles).
long double smirnov_log_term(const SmirnovSum &sum, int64_t j) {
    const int64_t n = sum.n;
    if (j == 0) return (long double)n * std::log1p(-sum.x);
    const long double jj = (long double)j, rest = (long double)(n - j);
    const long double below = -sum.nx / rest;
    if (below <= -1.0L) return -std::numeric_limits<long double>::infinity();
    // log j! + log (n-j)! - (j log j - j) - ((n-j) log(n-j) - (n-j)) + log(x + j/n)
    const double small = stirling_series(j) + stirling_series(n - j) +
                         0.5 * std::log(2 * PI * (double)j * 2 * PI * (double)(n - j)) +
                         std::log((double)sum.x + (double)j / (double)n);
    return sum.constant + jj * std::log1p(sum.nx / jj) + rest * std::log1p(below) - (long double)small;
}

// ------------------------------------------------------------ the two-sided one-sample distribution

// n! / n^n in logarithms, by Stirling's series.
double log_factorial_over_power(double n) {
    static const double coefficients[] = {-2.955065359477124183e-2, 6.4102564102564102564e-3,
                                          -1.9175269175269175269e-3, 8.4175084175084175084e-4,
                                          -5.952380952380952381e-4,  7.9365079365079365079e-4,
                                          -2.7777777777777777778e-3, 8.3333333333333333333e-2};
    const double reciprocal = 1.0 / n, argument = reciprocal / n;
    double polynomial = 0.0;
    for (double c : coefficients) polynomial = polynomial * argument + c;
    return std::log(n) / 2 - n + std::log(2 * PI) / 2 + reciprocal * polynomial;
}

using Matrix = std::vector<double>;  // square, row-major

Matrix multiply(const Matrix &left, const Matrix &right, int size) {
    Matrix out((size_t)size * size, 0.0);
    for (int i = 0; i < size; ++i)
        for (int k = 0; k < size; ++k) {
            const double a = left[(size_t)i * size + k];
            if (a == 0.0) continue;
            for (int j = 0; j < size; ++j) out[(size_t)i * size + j] += a * right[(size_t)k * size + j];
        }
    return out;
}

// Pr(D_n <= d) by Durbin's matrix: the k-th diagonal entry of H^n times
// n! / n^n, with the scale kept apart in a power of two.
long double durbin_cdf(int64_t n, double d) {
    if (d >= 1.0) return 1.0L;
    const double nd = (double)n * d;
    if (nd <= 0.5) return 0.0L;
    const int k = (int)std::ceil(nd);
    const double h = k - nd;
    const int m = 2 * k - 1;
    std::vector<double> v((size_t)m), w((size_t)m);
    double factor = 1.0;
    for (int j = 1; j <= m; ++j) {
        v[(size_t)j - 1] = 1.0 - std::pow(h, (double)j);
        w[(size_t)j - 1] = factor;
        factor /= j;
        v[(size_t)j - 1] *= factor;
    }
    const double tail = std::pow(std::max(2 * h - 1.0, 0.0), (double)m) - 2 * std::pow(h, (double)m);
    v[(size_t)m - 1] = (1.0 + tail) * factor;
    Matrix H((size_t)m * m, 0.0);
    for (int i = 1; i < m; ++i)
        for (int row = i - 1; row < m; ++row) H[(size_t)row * m + i] = w[(size_t)(row - (i - 1))];
    for (int row = 0; row < m; ++row) H[(size_t)row * m] = v[(size_t)row];
    for (int column = 0; column < m; ++column) H[(size_t)(m - 1) * m + column] = v[(size_t)(m - 1 - column)];
    Matrix power((size_t)m * m, 0.0);
    for (int i = 0; i < m; ++i) power[(size_t)i * m + i] = 1.0;
    const double up = std::ldexp(1.0, SCALE_EXPONENT);
    int64_t exponent = 0, h_exponent = 0, remaining = n;
    while (remaining > 0) {
        if (remaining % 2) {
            power = multiply(power, H, m);
            exponent += h_exponent;
        }
        H = multiply(H, H, m);
        h_exponent *= 2;
        if (std::fabs(H[(size_t)(k - 1) * m + (k - 1)]) > up) {
            for (double &entry : H) entry /= up;
            h_exponent += SCALE_EXPONENT;
        }
        remaining /= 2;
    }
    // as SciPy runs it: in doubles until the first rescaling, which turns
    // the running value into an extended-precision one
    double p = power[(size_t)(k - 1) * m + (k - 1)];
    long double extended = 0.0L;
    bool is_extended = false;
    const double down = std::ldexp(1.0, -SCALE_EXPONENT);
    const long double up_extended = std::ldexp(1.0L, SCALE_EXPONENT);
    for (int64_t i = 1; i <= n; ++i) {
        if (is_extended) {
            extended = (long double)i * extended / (long double)n;
            if (std::fabs(extended) < (long double)down) {
                extended *= up_extended;
                exponent -= SCALE_EXPONENT;
            }
            continue;
        }
        p = (double)i * p / (double)n;
        if (std::fabs(p) < down) {
            extended = (long double)p * up_extended;
            is_extended = true;
            exponent -= SCALE_EXPONENT;
        }
    }
    if (!is_extended) extended = p;
    if (exponent != 0) extended = std::ldexp(extended, (int)exponent);
    return std::min(1.0L, std::max(0.0L, extended));
}

// The first and last column of row i of Pomeranz's recursion.
std::pair<int64_t, int64_t> pomeranz_bounds(int64_t i, int64_t n, int64_t whole, int64_t ceil_f, int64_t round_f) {
    int64_t first, last;
    if (i == 0) {
        first = -whole - ceil_f - 1;
        last = whole + ceil_f - 1;
    } else {
        const int64_t half = (i + 1) / 2, odd = (i + 1) % 2 == 0;
        if (odd) {
            if (half == n + 1) {
                first = n - whole - ceil_f - 1;
                last = n + whole + ceil_f - 1;
            } else {
                first = half - 1 - whole - round_f - 1;
                last = half + whole - 1 + ceil_f - 1;
            }
        } else {
            first = half - 1 - whole - 1;
            last = half + whole + round_f - 1;
        }
    }
    return {std::max(first + 2, (int64_t)0), std::min(last, n)};
}

// The dot product as numpy takes it for one output of a convolution: BLAS's
// ddot, whose kernel runs four 4-lane fused multiply-add accumulators over
// blocks of 16, folds them, and adds the rest one by one.
double blas_dot(const double *x, const double *y, int64_t n) {
    const int64_t blocked = n & ~int64_t(15);
    double dot = 0.0;
    if (blocked) {
        double lanes[4][4] = {{0}};
        for (int64_t i = 0; i < blocked; i += 16)
            for (int a = 0; a < 4; ++a)
                for (int l = 0; l < 4; ++l) lanes[a][l] = std::fma(x[i + 4 * a + l], y[i + 4 * a + l], lanes[a][l]);
        double folded[4][2];
        for (int a = 0; a < 4; ++a)
            for (int l = 0; l < 2; ++l) folded[a][l] = lanes[a][l] + lanes[a][l + 2];
        double pair[2];
        for (int l = 0; l < 2; ++l) pair[l] = (folded[0][l] + folded[1][l]) + (folded[2][l] + folded[3][l]);
        dot = pair[0] + pair[1];
    }
    for (int64_t i = blocked; i < n; ++i) dot += y[i] * x[i];
    return dot;
}

// numpy.convolve(a, b) in full: the longer array against the reversed
// shorter one, each output a dot product in numpy's order.
void numpy_convolve(const double *a, int64_t a_length, const double *b, int64_t b_length, std::vector<double> &out) {
    if (b_length > a_length) {
        std::swap(a, b);
        std::swap(a_length, b_length);
    }
    std::vector<double> reversed((size_t)b_length);
    for (int64_t q = 0; q < b_length; ++q) reversed[(size_t)q] = b[b_length - 1 - q];
    out.assign((size_t)(a_length + b_length - 1), 0.0);
    for (int64_t k = 0; k < a_length + b_length - 1; ++k) {
        const int64_t first = std::max<int64_t>(0, k - b_length + 1), last = std::min(k, a_length - 1);
        const int64_t count = last - first + 1;
        const double *x = a + first, *y = reversed.data() + (b_length - 1 - (k - first));
        out[(size_t)k] = blas_dot(x, y, count);
    }
}

// Pr(D_n <= x) by Pomeranz's recursion over the 2n + 2 rows, each row the
// convolution of the last with a table of powers.
long double pomeranz_cdf(int64_t n, double x) {
    const double t = (double)n * x;
    const int64_t whole = (int64_t)std::floor(t);
    const double fraction = t - (double)whole;
    const double g = std::min(fraction, 1.0 - fraction);
    const int64_t ceil_f = fraction > 0 ? 1 : 0, round_f = fraction > 0.5 ? 1 : 0;
    const int64_t powers = 2 * (whole + 1);
    std::vector<double> g_power((size_t)powers), two_g_power((size_t)powers), rest_power((size_t)powers);
    g_power[0] = two_g_power[0] = rest_power[0] = 1.0;
    const double g_over_n = g / (double)n, two_g_over_n = 2 * g / (double)n,
                      rest_over_n = (1 - 2 * g) / (double)n;
    for (int64_t m = 1; m < powers; ++m) {
        g_power[(size_t)m] = g_power[(size_t)m - 1] * g_over_n / (double)m;
        two_g_power[(size_t)m] = two_g_power[(size_t)m - 1] * two_g_over_n / (double)m;
        rest_power[(size_t)m] = rest_power[(size_t)m - 1] * rest_over_n / (double)m;
    }
    std::vector<double> previous((size_t)powers, 0.0), current((size_t)powers, 0.0);
    current[0] = 1.0;
    int64_t previous_start = 0, current_start = 0, exponent = 0;
    auto [first, last] = pomeranz_bounds(0, n, whole, ceil_f, round_f);
    const double down = std::ldexp(1.0, -SCALE_EXPONENT), up = std::ldexp(1.0, SCALE_EXPONENT);
    std::vector<double> convolution;
    for (int64_t i = 1; i < 2 * n + 2; ++i) {
        const int64_t k1 = first;
        std::swap(previous, current);
        std::swap(previous_start, current_start);
        std::fill(current.begin(), current.end(), 0.0);
        std::tie(first, last) = pomeranz_bounds(i, n, whole, ceil_f, round_f);
        const std::vector<double> &table =
            (i == 1 || i == 2 * n + 1) ? g_power : (i % 2 ? two_g_power : rest_power);
        const int64_t span = last - k1 + 1;
        if (span <= 0) continue;
        // numpy.convolve of previous[k1 - start : + span] and table[: span]
        const int64_t offset = k1 - previous_start;
        const int64_t a_length = std::max<int64_t>(0, std::min(offset + span, powers) - std::max<int64_t>(offset, 0));
        const int64_t b_length = std::min(span, powers);
        if (a_length == 0 || b_length == 0) continue;
        numpy_convolve(previous.data() + offset, a_length, table.data(), b_length, convolution);
        const int64_t start = first - k1, length = last - first + 1;
        for (int64_t c = 0; c < length && start + c < (int64_t)convolution.size() && c < powers; ++c)
            current[(size_t)c] = convolution[(size_t)(start + c)];
        const double largest = *std::max_element(current.begin(), current.end());
        if (largest > 0 && largest < down) {
            for (double &entry : current) entry *= up;
            exponent -= SCALE_EXPONENT;
        }
        current_start = previous_start + first - k1;
    }
    // doubles until the first rescaling, extended precision after it
    double answer = current[(size_t)(n - current_start)];
    long double extended = 0.0L;
    bool is_extended = false;
    for (int64_t m = 1; m <= n; ++m) {
        if (is_extended) {
            if (std::fabs(extended) > (long double)up) {
                extended *= (long double)down;
                exponent += SCALE_EXPONENT;
            }
            extended *= (long double)m;
            continue;
        }
        if (std::fabs(answer) > up) {
            extended = (long double)answer * (long double)down;
            is_extended = true;
            exponent += SCALE_EXPONENT;
            extended *= (long double)m;
            continue;
        }
        answer *= (double)m;
    }
    if (!is_extended) extended = answer;
    if (exponent != 0) extended = std::ldexp(extended, (int)exponent);
    return std::min(1.0L, std::max(0.0L, extended));
}

// numpy's sum of a short array: the first item, then the others in order.
double numpy_short_sum(const std::vector<double> &items) {
    if (items.empty()) return 0.0;
    double rest = 0.0;
    for (size_t i = 1; i < items.size(); ++i) rest += items[i];
    return items[0] + rest;
}

// Pr(D_n <= x) by Pelz and Good's expansion in powers of 1/sqrt(n), its
// terms taken through Jacobi's theta transformation for small z.
double pelz_good_cdf(int64_t n, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double pi_squared = std::pow(PI, 2.0), pi_four = std::pow(PI, 4.0), pi_six = std::pow(PI, 6.0);
    const double sqrt_2pi = std::sqrt(2 * PI), sqrt3 = std::sqrt(3.0);
    const double z = std::sqrt((double)n) * x;
    const double z2 = std::pow(z, 2.0), z3 = std::pow(z, 3.0), z4 = std::pow(z, 4.0), z6 = std::pow(z, 6.0);
    const double q_log = -pi_squared / 8 / z2;
    if (q_log < -708) return 0.0;
    double q = std::exp(q_log);
    const double k1a = -z2, k1b = pi_squared / 4;
    const double k2a = 6 * z6 + 2 * z4, k2b = (2 * z4 - 5 * z2) * pi_squared / 4, k2c = pi_four * (1 - 2 * z2) / 16;
    const double k3d = pi_six * (5 - 30 * z2) / 64, k3c = pi_four * (-60 * z2 + 212 * z4) / 16;
    const double k3b = pi_squared * (135 * z4 - 96 * z6) / 4, k3a = -30 * z6 - 90 * std::pow(z, 8.0);
    double terms[4] = {0, 0, 0, 0};
    const int64_t max_k = (int64_t)std::ceil(16 * z / PI);
    for (int64_t k = max_k; k > 0; --k) {
        const double m = (double)(2 * k - 1);
        const double m2 = m * m, m4 = m2 * m2, m6 = m4 * m2;
        const double q_power = std::pow(q, (double)(8 * k));
        const double coefficients[4] = {1.0, k1a + k1b * m2, k2a + k2b * m2 + k2c * m4,
                                        k3a + k3b * m2 + k3c * m4 + k3d * m6};
        for (int i = 0; i < 4; ++i) {
            terms[i] *= q_power;
            terms[i] += coefficients[i];
        }
    }
    const double divisors[4] = {z, 6 * z4, 72 * std::pow(z, 7.0), 6480 * std::pow(z, 10.0)};
    for (int i = 0; i < 4; ++i) {
        terms[i] *= q;
        terms[i] *= sqrt_2pi;
        terms[i] /= divisors[i];
    }
    q = std::exp(-pi_squared / 2 / z2);
    std::vector<double> second, third;
    const double sqrt3z = sqrt3 * z;
    for (int64_t k = max_k; k > 0; --k) {
        const double k2 = (double)(k * k), kpi = PI * (double)k;
        const double q_power = std::pow(q, k2);
        second.push_back(k2 * q_power);
        third.push_back((sqrt3z + kpi) * (sqrt3z - kpi) * k2 * q_power);
    }
    double extra2 = numpy_short_sum(second);
    extra2 *= pi_squared * sqrt_2pi / (-36 * z3);
    terms[2] += extra2;
    double extra3 = numpy_short_sum(third);
    extra3 *= pi_squared * sqrt_2pi / (216 * z6);
    terms[3] += extra3;
    for (int i = 0; i < 4; ++i) terms[i] /= std::pow((double)n, i / 2.0);
    return ((terms[0] + terms[1]) + terms[2]) + terms[3];
}

}  // namespace

double smirnov_sf(int64_t n, double x) {
    if (n <= 0 || std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
    if (x >= 1.0) return 0.0;
    if (x <= 0.0) return 1.0;
    const long double lx = x, nx = lx * (long double)n;
    const SmirnovSum terms{n, lx, nx,
                           (long double)stirling_series(n) + 0.5L * std::log(2.0L * (long double)PI * n) + std::log(lx)};
    // the last term: j <= n (1 - x)
    int64_t last = (int64_t)std::floor((long double)n - nx);
    if (last >= n) last = n - 1;
    if (last < 0) return 0.0;
    // the terms rise to one peak and fall: find it, then sum outwards from
    // it until the terms no longer count
    int64_t low = 0, high = last;
    while (high - low > 2) {
        const int64_t left = low + (high - low) / 3, right = high - (high - low) / 3;
        if (smirnov_log_term(terms, left) < smirnov_log_term(terms, right))
            low = left + 1;
        else
            high = right;
    }
    int64_t peak = low;
    long double peak_log = smirnov_log_term(terms, low);
    for (int64_t j = low + 1; j <= high; ++j) {
        const long double value = smirnov_log_term(terms, j);
        if (value > peak_log) {
            peak_log = value;
            peak = j;
        }
    }
    if (!std::isfinite(peak_log)) return 0.0;
    // the terms, in blocks summed in parallel. The terms fall on both sides
    // of the peak, so a block is walked from its end nearest the peak and
    // left once a term no longer counts (a block past that point stops at
    // its first term). A term below e^-45 of the peak's is left out: the terms
    // left out together stay below n e^-45 of the peak's term, some 3e-20 of
    // the sum per term, far below any double's last digit. Each term is
    // reached as its distance from the peak's logarithm (taken in extended
    // precision), which a double's exponential then takes exactly enough.
    constexpr long double NEGLIGIBLE = 45.0L;
    constexpr int64_t BLOCK = 2048;
    const int64_t blocks = last / BLOCK + 1;
    std::vector<long double> partial((size_t)blocks, 0.0L);
    parallel_for((size_t)blocks, [&](size_t block) {
        const int64_t begin = (int64_t)block * BLOCK, end = std::min(begin + BLOCK, last + 1);
        long double sum = 0.0L;
        if (end <= peak) {
            for (int64_t j = end - 1; j >= begin; --j) {
                const long double gap = smirnov_log_term(terms, j) - peak_log;
                if (gap < -NEGLIGIBLE) break;
                sum += std::exp((double)gap);
            }
        } else if (begin > peak) {
            for (int64_t j = begin; j < end; ++j) {
                const long double gap = smirnov_log_term(terms, j) - peak_log;
                if (gap < -NEGLIGIBLE) break;
                sum += std::exp((double)gap);
            }
        } else {
            // the peak's own block: both sides of it walked outwards
            for (int64_t j = peak; j < end; ++j) {
                const long double gap = smirnov_log_term(terms, j) - peak_log;
                if (gap < -NEGLIGIBLE) break;
                sum += std::exp((double)gap);
            }
            for (int64_t j = peak - 1; j >= begin; --j) {
                const long double gap = smirnov_log_term(terms, j) - peak_log;
                if (gap < -NEGLIGIBLE) break;
                sum += std::exp((double)gap);
            }
        }
        partial[block] = sum;
    });
    long double sum = 0.0L;
    for (long double value : partial) sum += value;
    return clipped((double)(std::exp(peak_log) * sum));
}

double kolmogorov_sf(int64_t n, double x) {
    if (n <= 0 || std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
    if (x >= 1.0) return 0.0;
    const double t = (double)n * x;
    if (x <= 0.0 || t <= 0.5) return 1.0;
    if (t <= 1.0) {
        // Ruben-Gambino: Pr(D_n <= x) = n! / n^n (2t - 1)^n for 1/2n <= x <= 1/n
        double cdf;
        if (n <= 140) {
            cdf = 1.0;
            for (int64_t k = 1; k <= n; ++k) cdf *= (double)k * (1.0 / (double)n) * (2 * t - 1);
        } else {
            cdf = std::exp(log_factorial_over_power((double)n) + (double)n * std::log(2 * t - 1));
        }
        return clipped(1.0 - cdf);
    }
    if (t >= (double)(n - 1)) return clipped(2 * std::pow(1.0 - x, (double)n));
    if (x >= 0.5) return clipped(2 * smirnov_sf(n, x));
    const double n_x_squared = t * x;
    if (n <= 140) {
        if (n_x_squared <= 0.754693) return clipped((double)(1.0L - durbin_cdf(n, x)));
        if (n_x_squared <= 4) return clipped((double)(1.0L - pomeranz_cdf(n, x)));
        return clipped(2 * smirnov_sf(n, x));
    }
    if (n_x_squared >= 370.0) return 0.0;
    if (n_x_squared >= 2.2) return clipped(2 * smirnov_sf(n, x));
    if (n <= 100000 && (double)n * std::pow(x, 1.5) <= 1.4) return clipped((double)(1.0L - durbin_cdf(n, x)));
    return clipped(1.0 - pelz_good_cdf(n, x));
}

// Samples of at most this many values each take the exact distribution.
constexpr int64_t EXACT_LIMIT = 10000;

namespace {

// log k! as lgamma gives it: read from a table for the sizes of the exact
// lattice (the same values, computed once per process), where the bounds of
// a split search's many sides would otherwise take nine calls each
double log_factorial(int64_t k) {
    static const std::vector<double> *table = [] {
        auto *values = new std::vector<double>((size_t)(2 * EXACT_LIMIT + 1));
        for (size_t i = 0; i < values->size(); ++i) (*values)[i] = std::lgamma((double)i + 1.0);
        return values;
    }();
    return k >= 0 && (size_t)k < table->size() ? (*table)[(size_t)k] : std::lgamma((double)k + 1.0);
}

// log binom(a, b)
double log_binomial(int64_t a, int64_t b) {
    return log_factorial(a) - log_factorial(b) - log_factorial(a - b);
}

// The logarithm of the first (at most 64) terms of a tail of the
// hypergeometric law of S (k draws from m ones and n zeros), from `start`
// outward (upward when `upper`): a lower bound of the tail; -inf where the
// tail is empty.
double log_hypergeometric_tail_part(int64_t m, int64_t n, int64_t k, int64_t start, bool upper) {
    const int64_t lowest = std::max<int64_t>(0, k - n), highest = std::min(m, k);
    if (start < lowest || start > highest) return -std::numeric_limits<double>::infinity();
    const double log_first = log_binomial(m, start) + log_binomial(n, k - start) - log_binomial(m + n, k);
    double sum = 1.0, term = 1.0;
    int64_t s = start;
    for (int step = 0; step < 64; ++step) {
        if (upper ? s >= highest : s <= lowest) break;
        term *= upper ? (double)(m - s) * (double)(k - s) / ((double)(s + 1) * (double)(n - k + s + 1))
                      : (double)s * (double)(n - k + s) / ((double)(m - s + 1) * (double)(k - s + 1));
        s += upper ? 1 : -1;
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return log_first + std::log(sum);
}

}  // namespace

// Why the bounds hold. Pool the two samples (sizes m and n, N = m + n) in
// ascending order and let S_k be the number of the first sample's values
// among the first k. The lattice path of the exact computation is the path of
// S_k (x = S_k, y = k - S_k), and the statistic reaches h / lcm(m, n) exactly
// when some k has |N S_k - k m| >= h g (g = gcd(m, n)): the band the lattice
// keeps is |x n - y m| < h g. Under the null hypothesis every path is equally
// likely, so S_k is hypergeometric: k draws without replacement from N
// values of which m are ones.
// - Above: Serfling's inequality for sampling without replacement (1974,
//   Corollary 1.1, values in [0, 1]) bounds each k's two tails,
//     Pr(|S_k - k m / N| >= c) <= 2 exp(-2 c^2 N / (k (N - k + 1))),
//   c = h g / N, where k (N - k + 1) <= (N + 1)^2 / 4; the union over
//   k = 1 .. N - 1 (S_0 and S_N never deviate) gives
//     p <= 2 (N - 1) exp(-8 c^2 N / (N + 1)^2).
// - Below: the event at the one rank k = N / 2 is part of the event over all
//   ranks, so p >= Pr(|N S_k - k m| >= h g), both tails summed from their
//   inner end over at most 64 terms (each part of a sum of positive terms is
//   below the sum).
namespace {

// The statistic as a whole number of lattice steps h, and the sizes' gcd g, where
// ks_p_value walks the lattice; false where it does not.
bool lattice_walked(double statistic, int64_t m, int64_t n, int64_t &h, int64_t &g) {
    if (m <= 0 || n <= 0 || m == n || std::isnan(statistic) || std::max(m, n) > EXACT_LIMIT) return false;
    g = std::gcd(m, n);
    const int64_t lcm = (m / g) * n;
    h = (int64_t)std::nearbyint(statistic * (double)lcm);
    return h != 0;
}

double lattice_log_upper(int64_t m, int64_t n, int64_t h, int64_t g) {
    const int64_t total = m + n, reach = h * g;
    const double c = (double)reach / (double)total, big = (double)total;
    return std::log(2.0 * (big - 1.0)) - 8.0 * c * c * big / ((big + 1.0) * (big + 1.0));
}

double lattice_log_lower(int64_t m, int64_t n, int64_t h, int64_t g) {
    const int64_t total = m + n, reach = h * g;
    // N s - k m >= h g from s = ceil((k m + h g) / N); k m - N s >= h g up to s = floor((k m - h g) / N)
    const int64_t k = total / 2, centre = k * m;
    const int64_t above = (centre + reach + total - 1) / total;
    const int64_t below_numerator = centre - reach;
    const int64_t below = below_numerator >= 0 ? below_numerator / total : -((-below_numerator + total - 1) / total);
    const double upper_tail = log_hypergeometric_tail_part(m, n, k, above, true);
    const double lower_tail = log_hypergeometric_tail_part(m, n, k, below, false);
    const double larger = std::max(upper_tail, lower_tail), smaller = std::min(upper_tail, lower_tail);
    return std::isinf(larger) ? larger : larger + std::log1p(std::exp(smaller - larger));
}

}  // namespace

bool ks_lattice_log_bounds(double statistic, int64_t first_size, int64_t second_size, double &log_lower,
                           double &log_upper) {
    int64_t h = 0, g = 1;
    if (!lattice_walked(statistic, first_size, second_size, h, g)) return false;
    log_upper = lattice_log_upper(first_size, second_size, h, g);
    log_lower = lattice_log_lower(first_size, second_size, h, g);
    return true;
}

bool ks_lattice_log_bound(double statistic, int64_t first_size, int64_t second_size, bool upper, double &log_bound) {
    int64_t h = 0, g = 1;
    if (!lattice_walked(statistic, first_size, second_size, h, g)) return false;
    log_bound = upper ? lattice_log_upper(first_size, second_size, h, g) : lattice_log_lower(first_size, second_size, h, g);
    return true;
}

namespace {

// The lattice's values of the last costly statistics, by (m, n, h): a
// segment search scores the chosen split's sides again through the measure,
// and each of them once more as a node of its own, the same sizes and
// statistic each time. Bounded; emptied when full. The value is the same
// function of its key whoever computes it, so a thread that misses simply
// computes it too.
struct LatticeMemo {
    std::mutex lock;
    std::map<std::tuple<int64_t, int64_t, int64_t>, double> values;
};
constexpr size_t LATTICE_MEMO_SIZE = 4096;
constexpr double LATTICE_MEMO_STEPS = 1e5;  // cheaper lattices are not kept

double lattice_p_value(int64_t m, int64_t n, int64_t g, int64_t h) {
    if (m < n) std::swap(m, n);
    if (2.0 * (double)h * (double)g < LATTICE_MEMO_STEPS) return outer_prob_inside(m, n, g, h);
    static LatticeMemo *memo = new LatticeMemo();  // never destroyed: workers may outlive static destruction
    const auto key = std::make_tuple(m, n, h);
    {
        std::lock_guard<std::mutex> held(memo->lock);
        auto found = memo->values.find(key);
        if (found != memo->values.end()) return found->second;
    }
    const double p = outer_prob_inside(m, n, g, h);
    std::lock_guard<std::mutex> held(memo->lock);
    if (memo->values.size() >= LATTICE_MEMO_SIZE) memo->values.clear();
    memo->values.emplace(key, p);
    return p;
}

}  // namespace

bool ks_exact_p_value(int64_t first_size, int64_t second_size, double &statistic, double &p_value) {
    const int64_t g = std::gcd(first_size, second_size);
    const int64_t lcm = (first_size / g) * second_size;
    const int64_t h = (int64_t)std::nearbyint(statistic * (double)lcm);
    statistic = (double)h * 1.0 / (double)lcm;
    if (h == 0) {
        p_value = 1.0;
        return true;
    }
    double p = first_size == second_size ? prob_outside_square(first_size, h) : lattice_p_value(first_size, second_size, g, h);
    p_value = p;
    return std::isfinite(p) && 0 <= p && p <= 1;
}

double ks_p_value(double statistic, int64_t first_size, int64_t second_size, KsMethod *method) {
    if (first_size <= 0 || second_size <= 0 || std::isnan(statistic)) return std::numeric_limits<double>::quiet_NaN();
    KsMethod used = KsMethod::Asymptotic;
    double d = statistic;
    if (std::max(first_size, second_size) <= EXACT_LIMIT) {
        double p;
        if (ks_exact_p_value(first_size, second_size, d, p)) {
            if (method) *method = KsMethod::Exact;
            return clipped(p);
        }
        used = KsMethod::ExactFailed;
    }
    if (method) *method = used;
    return ks_asymptotic_p_value(d, first_size, second_size);
}

double ks_asymptotic_p_value(double statistic, int64_t first_size, int64_t second_size) {
    if (std::isnan(statistic)) return std::numeric_limits<double>::quiet_NaN();
    const double larger = (double)std::max(first_size, second_size), smaller = (double)std::min(first_size, second_size);
    const double effective = std::nearbyint(larger * smaller / (larger + smaller));
    if (!(effective >= 1)) return std::numeric_limits<double>::quiet_NaN();
    // the distribution's support starts at 1 / 2n
    if (statistic <= 0.5 / effective) return 1.0;
    return clipped(kolmogorov_sf((int64_t)effective, statistic));
}

}  // namespace kernels
}  // namespace zq
