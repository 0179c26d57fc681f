// Drift measures of one numeric feature between a base and a comparison
// sample, computed in one go: the common histogram edges (Scott's rule over
// both samples), the bucket fractions, the population stability index, the
// Jensen-Shannon distance of the fractions and the two-sample
// Kolmogorov-Smirnov statistic.
// Pure C++: no interpreter headers, safe to run without the interpreter lock.
#pragma once

#include "kernels/histogram.h"

#include <cstdint>
#include <vector>

namespace zq {
namespace kernels {

struct FeatureDrift {
    bool usable = false;   // false: a missing or infinite value, or a sample without values (the caller
                           // takes its general road, which leaves both kinds out of every measure)
    bool has_nan = false;  // a sample holds NaN (the KS statistic is then not defined)
    std::vector<double> edges;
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
// `with_ks` false skips the statistic; `with_histogram` false skips the
// edges, fractions, PSI and Jensen-Shannon (categorical features).
FeatureDrift feature_drift(const NumView &base, const NumView &comparison, bool with_ks, bool with_histogram = true);

}  // namespace kernels
}  // namespace zq
