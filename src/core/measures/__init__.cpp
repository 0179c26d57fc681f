// Package zorq_quorvel.core.measures: drift, concept-drift and correlation
// measures with their registries.
#include "host/host.h"

using namespace zq;

// Gathers the names of two submodules into one package namespace and declares them public; no
// measure is defined or registered by the code here.
ZQ_PACKAGE(init_core_measures, "zorq_quorvel.core.measures") {
    // The decorators look up both drift registries on the drift_measures module at each call, so
    // rebinding DRIFT_MEASURES on this package does not redirect where new measures are
    // registered.
    from_import(m, "zorq_quorvel.core.measures.drift_measures",
                {"CONCEPT_DRIFT_MEASURES", "DRIFT_MEASURES", "DriftMeasure", "binarguments", "concept_drift_measure",
                 "created_expected_new_histogram", "drift_measure", "earth_mover_distance", "jensen_shannon",
                 "jensen_shannon_distance", "kl_divergence", "kolmogorov_smirnov", "psi", "scale_range", "sub_psi"});
    from_import(m, "zorq_quorvel.core.measures.measures",
                {"CORRELATION_MEASURES", "Measure", "MeasureCallback", "cramersv", "epsilonSquare", "pearsons",
                 "pointbiserial", "rankbiserial", "spearmans"});
    // Holds the same 24 names as the two imports, 15 and 9; keep them in step, since a star import
    // fails on a listed name the package lacks.
    set_all(m, {"CORRELATION_MEASURES", "DriftMeasure", "Measure", "MeasureCallback", "cramersv", "spearmans",
                "epsilonSquare", "pearsons", "pointbiserial", "rankbiserial", "DRIFT_MEASURES",
                "CONCEPT_DRIFT_MEASURES", "binarguments", "drift_measure", "concept_drift_measure", "scale_range",
                "created_expected_new_histogram", "sub_psi", "psi", "jensen_shannon", "kolmogorov_smirnov",
                "earth_mover_distance", "jensen_shannon_distance", "kl_divergence"});
}
