// Package zorq_quorvel.core.measures: drift, concept-drift and correlation
// measures with their registries.
#include "host/host.h"

ZQ_PACKAGE(init_core_measures, "zorq_quorvel.core.measures") {
    nb::module_ drift = zq::import_module("zorq_quorvel.core.measures.drift_measures");
    for (const char *name : {"CONCEPT_DRIFT_MEASURES", "DRIFT_MEASURES", "DriftMeasure", "binarguments",
                             "concept_drift_measure", "created_expected_new_histogram", "drift_measure",
                             "earth_mover_distance", "jensen_shannon", "jensen_shannon_distance", "kl_divergence",
                             "kolmogorov_smirnov", "psi", "scale_range", "sub_psi"})
        m.attr(name) = drift.attr(name);
    nb::module_ measures = zq::import_module("zorq_quorvel.core.measures.measures");
    for (const char *name : {"CORRELATION_MEASURES", "Measure", "MeasureCallback", "cramersv", "epsilonSquare",
                             "pearsons", "pointbiserial", "rankbiserial", "spearmans"})
        m.attr(name) = measures.attr(name);
    nb::list all;
    for (const char *name :
         {"CORRELATION_MEASURES", "DriftMeasure", "Measure", "MeasureCallback", "cramersv", "spearmans",
          "epsilonSquare", "pearsons", "pointbiserial", "rankbiserial", "DRIFT_MEASURES", "CONCEPT_DRIFT_MEASURES",
          "binarguments", "drift_measure", "concept_drift_measure", "scale_range", "created_expected_new_histogram",
          "sub_psi", "psi", "jensen_shannon", "kolmogorov_smirnov", "earth_mover_distance",
          "jensen_shannon_distance", "kl_divergence"})
        all.append(name);
    m.attr("__all__") = all;
}
