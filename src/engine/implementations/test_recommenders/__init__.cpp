// Package zorq_quorvel.engine.implementations.test_recommenders: the
// recommenders of each test category and their repository. The export list
// is the registry of recommenders, in the order the daemon asks them.
#include "host/host.h"

using namespace zq;

namespace {

const char *kPackage = "zorq_quorvel.engine.implementations.test_recommenders";

void import_from(nb::module_ &m, const char *module, const char *name) {
    std::string dotted = std::string(kPackage) + "." + module;
    m.attr(name) = import_module(dotted.c_str()).attr(name);
}

}  // namespace

ZQ_PACKAGE(init_engine_implementations_test_recommenders, "zorq_quorvel.engine.implementations.test_recommenders") {
    import_from(m, "distribution_difference_recommender", "DistributionChangesTestRecommender");
    import_from(m, "generic_dataset_test_recommender", "GenericDatasetTestRecommender");
    import_from(m, "mixed_datatype_test_recommender", "MixedDatatypesTestRecommender");
    import_from(m, "model_test_recomender", "ModelTestRecommender");
    import_from(m, "recommender_repository", "RecommenderRepository");
    import_from(m, "univariate_test_recommender", "UnivariateTestRecommender");
    import_from(m, "categorical_data_test_recommender", "CategoricalDataTestRecommender");
    set_all(m, {"DistributionChangesTestRecommender", "GenericDatasetTestRecommender", "MixedDatatypesTestRecommender",
                "ModelTestRecommender", "RecommenderRepository", "UnivariateTestRecommender",
                "CategoricalDataTestRecommender"});
}
