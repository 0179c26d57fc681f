// Package zorq_quorvel.engine.anomaly_detection.detectors: the column tests,
// the multivariate tests, the feature anomaly detectors and the rule
// post-processing functions, under one roof.
#include "host/host.h"

using namespace zq;

// Gathers the detectors' public names from four submodules, so that callers can import them from
// the package itself. The names handed to set_all repeat those of the four imports, so a name
// added to or taken from one list has to change in the other as well.
ZQ_PACKAGE(init_engine_anomaly_detection_detectors, "zorq_quorvel.engine.anomaly_detection.detectors") {
    // Ends in a dot so that a submodule's name can be appended directly. Each joined temporary
    // string lives until its from_import call is over, which keeps the c_str() pointer valid.
    const char *package = "zorq_quorvel.engine.anomaly_detection.detectors.";
    from_import(m, (std::string(package) + "feature_anomaly_detector").c_str(),
                {"IsolationForestFeatureDetector", "MahalanobisFeatureDetector"});
    from_import(m, (std::string(package) + "multivariate_tests").c_str(),
                {"CorrelationTest", "IsolationForestTest", "MahalanobisTest"});
    // The rule functions sit one package deeper than the tests, hence the two-part name.
    from_import(m, (std::string(package) + "rules_engine.rules_helpers").c_str(),
                {"clean_rules", "consolidate_broader_rules", "is_antecedent_broader", "is_consequent_broader",
                 "is_rule_broader", "prune_redundant_rules"});
    from_import(m, (std::string(package) + "univariate_tests").c_str(),
                {"DateRangeTest", "DominantTypeTest", "IQRTest", "MADTest", "MedianMADTest", "PositiveValueTest",
                 "TypeCheckTest", "ZScoreTest"});
    set_all(m, {"CorrelationTest", "DateRangeTest", "DominantTypeTest", "IQRTest", "IsolationForestFeatureDetector",
                "IsolationForestTest", "MADTest", "MahalanobisFeatureDetector", "MahalanobisTest", "MedianMADTest",
                "PositiveValueTest", "TypeCheckTest", "ZScoreTest", "clean_rules", "consolidate_broader_rules",
                "is_antecedent_broader", "is_consequent_broader", "is_rule_broader", "prune_redundant_rules"});
}
