// zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_helpers
// as C++: the post-processing of mined rules.
#pragma once

#include "host/host.h"

namespace zq::rule_filters {

inline constexpr PackageModule rules_helpers_module{"zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_helpers"};
// The package that gathers the detectors and the rule post-processing steps.
inline constexpr PackageModule detectors_package{"zorq_quorvel.engine.anomaly_detection.detectors"};

// clean_rules(rules): the rules without repeats of an earlier rule's
// antecedent and consequent, in input order.
nb::list clean_rules(nb::handle rules);
// consolidate_broader_rules(rules): the rules no other rule of the list is
// broader than, in input order.
nb::list consolidate_broader_rules(nb::handle rules);

}  // namespace zq::rule_filters
