// zorq_quorvel.core.measures.drift_measures as C++: the drift record, the
// built-in drift measures that have a native path, and the registries users
// extend (read at each call, see kMeasureRegistry).
#pragma once

#include "core/measures/measures.h"

namespace zq::measures {

inline constexpr PackageModule drift_measures_module{"zorq_quorvel.core.measures.drift_measures"};
inline ModuleObject drift_measure_record{drift_measures_module, "DriftMeasure"};
inline ModuleObject psi_measure{drift_measures_module, "psi"};
inline ModuleObject jensen_shannon_measure{drift_measures_module, "jensen_shannon"};
inline ModuleObject kolmogorov_smirnov_measure{drift_measures_module, "kolmogorov_smirnov"};

// NaN as 0.0 and the infinities as the largest finite doubles (NumPy's
// nan_to_num).
double finite_or_zero(double value);

// The concept drift of each feature from its class-by-bin row counts (the
// pairs datasets::conditional_counts makes): for each measure, the largest
// distance over the bins whose change the rows behind them tell from chance
// (see drift_measures.cpp), 0.0 where none changed, NaN where no bin holds
// enough rows, which `log` is warned of.
nb::dict concept_drift_of_counts(nb::handle counts, nb::handle drift_functions, nb::handle log);

// One Kolmogorov-Smirnov p-value whose exact calculation failed numerically
// (the asymptotic one served), as the measure notes it: counted by the
// innermost open ExactKsFallbacks, else logged at debug level.
void note_exact_ks_fallback();

// While one is alive, counts the Kolmogorov-Smirnov p-values whose exact
// calculation failed numerically, so that the asymptotic p-value served in
// its place (as in SciPy's ks_2samp), instead of a debug line per p-value: a
// scan opens one around its measures and says the count once. Where they
// nest, the innermost counts. Used with the interpreter's lock held.
class ExactKsFallbacks {
public:
    ExactKsFallbacks();
    ~ExactKsFallbacks();
    ExactKsFallbacks(const ExactKsFallbacks &) = delete;
    ExactKsFallbacks &operator=(const ExactKsFallbacks &) = delete;
    long long count() const { return counted; }
    // Logs the count on `log` at info level, if any, counting `unit`s
    // ("column": "... failed numerically for 2 columns; ...").
    void log_count(nb::handle log, const char *unit) const;
    // one more fallback: counted by the innermost open counter, else false
    static bool count_one();

private:
    long long counted = 0;
    ExactKsFallbacks *outer;
};

}  // namespace zq::measures
