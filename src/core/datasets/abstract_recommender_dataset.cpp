// Module zorq_quorvel.core.datasets.abstract_recommender_dataset: the
// back-end-neutral interface of recommender data (recommendation scores,
// engagement scores and item metadata) and its two enumerations. T is the back
// end's table type, S its one-dimensional type.
#include "core/datasets/abstract_recommender_dataset.h"
#include "core/datasets/interface_decl_support.h"
#include "core/datasets/recommender_members_support.h"

using namespace zq;
using zq::datasets::InterfaceDecl;

// Builds the module's contents when it is initialised: two type variables, two enumerations and
// one abstract class generic over the variables. Each published object goes in together with the
// shared names dict, which the interface declaration then receives, so publishing comes before the
// members are declared. The class object is created last, from the namespace those declarations
// were made on.
ZQ_MODULE(init_core_datasets_abstract_recommender_dataset,
          "zorq_quorvel.core.datasets.abstract_recommender_dataset") {
    m.attr("__doc__") = "Abstract dataset definitions for recommender dataset class.";
    nb::dict names;
    nb::object type_t = datasets::publish(m, names, "T", datasets::type_var(m, "T"));
    nb::object type_s = datasets::publish(m, names, "S", datasets::type_var(m, "S"));
    nb::object segments = datasets::publish(m, names, "RecommenderDataSegment",
                      make_enum(m, "RecommenderDataSegment",
                                {
                                    {"RECOMMENDATIONS", nb::int_(0)},
                                    {"ENGAGEMENT", nb::int_(1)},
                                    {"METADATA", nb::int_(2)},
                                }));
    datasets::recommender_segment_enum.define(m, segments);
    datasets::recommender_backend_enum.define(
        m, datasets::publish(m, names, "RecommenderDatasetBackend", datasets::backend_enum(m, "RecommenderDatasetBackend")));

    ClassNs ns(m, "AbstractRecommenderDataset");
    InterfaceDecl declare(ns, names);
    datasets::declare_recommender_members(declare);
    // The tuple's order fixes the order of the class's parameters: a subclass of
    // AbstractRecommenderDataset[X, Y] binds X to T and Y to S.
    m.attr("AbstractRecommenderDataset") = ns.make_abc(imp("typing.Generic")[tup({type_t, type_s})]);
}
