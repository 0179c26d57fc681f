// Package zorq_quorvel.engine.implementations.test_recommenders: the
// recommenders of each test category and their repository. The export list
// is the registry of recommenders, in the order the daemon asks them.
#include "host/host.h"

using namespace zq;

// Imports seven submodules in turn while the package loads, binds one class from each on the
// package object, and then publishes the bound names as the export list. The names in the list
// follow the order of the imports, so the two sequences can be compared entry by entry.
ZQ_PACKAGE(init_engine_implementations_test_recommenders, "zorq_quorvel.engine.implementations.test_recommenders") {
    from_import(m, "zorq_quorvel.engine.implementations.test_recommenders.distribution_difference_recommender",
                {"DistributionChangesTestRecommender"});
    from_import(m, "zorq_quorvel.engine.implementations.test_recommenders.generic_dataset_test_recommender",
                {"GenericDatasetTestRecommender"});
    from_import(m, "zorq_quorvel.engine.implementations.test_recommenders.mixed_datatype_test_recommender",
                {"MixedDatatypesTestRecommender"});
    from_import(m, "zorq_quorvel.engine.implementations.test_recommenders.model_test_recomender",
                {"ModelTestRecommender"});
    from_import(m, "zorq_quorvel.engine.implementations.test_recommenders.recommender_repository",
                {"RecommenderRepository"});
    from_import(m, "zorq_quorvel.engine.implementations.test_recommenders.univariate_test_recommender",
                {"UnivariateTestRecommender"});
    from_import(m, "zorq_quorvel.engine.implementations.test_recommenders.categorical_data_test_recommender",
                {"CategoricalDataTestRecommender"});
    // Set last, once the names are bound: a star import raises AttributeError for a listed name
    // that the package lacks. A new recommender therefore needs an import above as well as an
    // entry here, placed where it should be asked.
    set_all(m, {"DistributionChangesTestRecommender", "GenericDatasetTestRecommender", "MixedDatatypesTestRecommender",
                "ModelTestRecommender", "RecommenderRepository", "UnivariateTestRecommender",
                "CategoricalDataTestRecommender"});
}
