// Package zorq_quorvel.engine.anomaly_detection.detectors.rules_engine: rule
// post-processing and the mining-parameter optimiser (imported from its own
// module, not re-exported here).
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_anomaly_detection_detectors_rules_engine,
           "zorq_quorvel.engine.anomaly_detection.detectors.rules_engine") {
    m.attr("__doc__") = "Association-rule mining and the post-processing of mined rules.";
    from_import(m, "zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_helpers",
                {"consolidate_broader_rules", "is_antecedent_broader", "is_consequent_broader", "is_rule_broader"});
    set_all(m, {"consolidate_broader_rules", "is_antecedent_broader", "is_consequent_broader", "is_rule_broader"});
}
