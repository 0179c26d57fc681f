// psi of the sides of the drift split search's candidates (see
// psi_sides_support.h).
#include "core/algorithms/psi_sides_support.h"
#include "core/algorithms/split_scorings_support.h"
#include "kernels/pairwise_sum.h"
#include "kernels/parallel.h"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>

namespace zq::trees {

namespace {

// A side's shares as the measure takes them: an empty bucket's share 0.0001.
inline void side_shares(const PsiSide &side, int64_t bin, double &expected, double &actual) {
    expected = (double)side.base[bin] / (double)side.base_rows;
    actual = (double)side.comparison[bin] / (double)side.comparison_rows;
    if (expected == 0) expected = 0.0001;
    if (actual == 0) actual = 0.0001;
}

}  // namespace

void measure_psi_sides(const std::vector<PsiSide> &sides, int64_t bin_count) {
    if (sides.empty() || bin_count <= 0) return;
    const size_t cells = sides.size() * (size_t)bin_count;
    std::vector<double> expected(cells), actual(cells), ratios(cells);
    // cells of equal shares (most of them where a node's sides leave buckets
    // empty on both samples) need no logarithm of their ratio 1
    const bool skip_equal = numpy_log_of_one_is_zero();
    size_t logged = 0;
    for (size_t cell = 0; cell < cells; ++cell) {
        const PsiSide &side = sides[cell / (size_t)bin_count];
        side_shares(side, (int64_t)(cell % (size_t)bin_count), expected[cell], actual[cell]);
        ratios[cell] = expected[cell] / actual[cell];
        logged += !(skip_equal && expected[cell] == actual[cell]);
    }
    nb::object logs = imp("numpy.empty")(logged, nb::arg("dtype") = imp("numpy.float64"));
    double *to_log = nb::cast<nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(logs).data();
    size_t at = 0;
    for (size_t cell = 0; cell < cells; ++cell)
        if (!(skip_equal && expected[cell] == actual[cell])) to_log[at++] = ratios[cell];
    // a side without comparison rows gives NaN shares, and no score is read of it
    nb::object errstate = kw_call(imp("numpy.errstate"), {}, {{"divide", nb::str("ignore")}, {"invalid", nb::str("ignore")}});
    with_block(errstate, [&](nb::handle) { return kw_call(imp("numpy.log"), {logs}, {{"out", logs}}); });
    at = 0;
    for (size_t cell = 0; cell < cells; ++cell)
        ratios[cell] = skip_equal && expected[cell] == actual[cell] ? 0.0 : to_log[at++];
    std::vector<double> terms((size_t)bin_count);
    for (size_t s = 0; s < sides.size(); ++s) {
        const size_t offset = s * (size_t)bin_count;
        for (int64_t bin = 0; bin < bin_count; ++bin)
            terms[(size_t)bin] =
                (expected[offset + (size_t)bin] - actual[offset + (size_t)bin]) * ratios[offset + (size_t)bin];
        *sides[s].value = kernels::pairwise_sum(terms.data(), std::min(sides[s].bins, bin_count));
    }
}

}  // namespace zq::trees
