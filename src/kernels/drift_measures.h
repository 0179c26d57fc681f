// Drift measures of one numeric feature between a base and a comparison
// sample, computed in one go: the common histogram edges (Scott's rule over
// both samples) and the bucket fractions, or the category fractions of a
// categorical feature, the population stability index and the
// Jensen-Shannon distance of the fractions, and the two-sample
// Kolmogorov-Smirnov statistic.
// Pure C++: no interpreter headers, safe to run without the interpreter lock.
#pragma once

#include "kernels/num_view.h"

#include <cstdint>
#include <vector>

namespace zq {
namespace kernels {

struct FeatureDrift {
    bool usable = false;   // false: a missing or infinite value, or a sample without values (the caller
                           // takes its general road, which leaves both kinds out of every measure)
    bool has_nan = false;  // a sample holds NaN (the KS statistic is then not defined)
    bool has_fractions = false;  // psi and jensen_shannon were computed
    std::vector<double> edges;   // the buckets' edges (buckets only)
    double psi = 0.0, jensen_shannon = 0.0, ks_statistic = 0.0;
};

// Edges: `bins` = (highest - lowest) / (3.49 * sigma / (rows ** (1/3))) with
// sigma the population deviation of both samples' non-NaN values and rows
// the two samples' lengths (1 bin when sigma is not positive); edge k =
// (k / bins) * (highest - lowest) + lowest for k = 0 .. ceil(bins + 1) - 1.
// Fractions: bucket counts (numpy.histogram's rule) over the sample length.
// PSI: sum of (e - a) * ln(e / a), an empty bucket counting 0.0001.
// Jensen-Shannon: sqrt of the mean of the relative entropies of each
// normalised fraction vector against their mean.
// KS: ks_two_samples on the calling thread (integers compared as integers).
// `with_ks` false skips the statistic.
//
// The fractions: equal-width buckets over the sample lengths (above), or the
// categories of count_categories (count_integer_categories for integer
// samples of two kinds), each a share of the values present, as the default
// histogram handler gives them for two numeric samples of categories; no
// fractions for two kinds that cannot be counted so (has_fractions false),
// and none asked for with Binning::None.
enum class Binning { Buckets, Categories, None };
FeatureDrift feature_drift(const NumView &base, const NumView &comparison, bool with_ks,
                           Binning binning = Binning::Buckets);

// The parts of feature_drift for samples counted elsewhere (a cluster's
// aggregation): the edges of Scott's rule from both samples' range, their
// population deviation `sigma` and their total length `rows` (false when the
// rule gives no usable number of edges), and psi and jensen_shannon of two
// fraction vectors of equal length.
bool scott_edges(double lowest, double highest, double sigma, double rows, std::vector<double> &edges);
void fraction_drift(const std::vector<double> &expected, const std::vector<double> &actual, FeatureDrift &out);


}  // namespace kernels
}  // namespace zq
