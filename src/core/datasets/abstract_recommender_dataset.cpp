// Module zorq_quorvel.core.datasets.abstract_recommender_dataset: the
// back-end-neutral interface of recommender data (recommendation scores,
// engagement scores and item metadata) and its two enumerations. T is the back
// end's table type, S its one-dimensional type.
#include "core/datasets/abstract_recommender_dataset.h"
#include "core/datasets/interface_decl_support.h"

using namespace zq;
using zq::datasets::InterfaceDecl;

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
    declare.property("backend", "RecommenderDatasetBackend", "Data processing backend of the dataset.")
        .property("overall_checksum", "str", "Checksum over the whole dataset.")
        .property("checksum", "dict[RecommenderDataSegment, str]", "Checksum of each part of the dataset.")
        .property("id", "str", "Unique identifier of the dataset.")
        .property("name", "str", "Name of the dataset.")
        .property("user_identifier", "str", "Identifier of user entities.")
        .property("item_identifier", "str", "Identifier of item entities.")
        .property("users", "S", "Users, the entities that interact with the items.")
        .property("items", "S", "Items that can be recommended.")
        .property("number_of_users", "int", "Total number of users.")
        .property("item_metadata_dimensions", "S", "Dimensions of the item metadata.")
        .property("number_of_items", "int", "Total number of items.")
        .property("recommendation_scores", "T", "Recommendation scores of every user for every item.")
        .method("recommendation_scores_for", Sig().self().a("user").ann("str").returns(declare.ann("T")),
                "Recommendation scores of all items for the given user.")
        .property("engagement_scores", "T", "Observed engagement of users with items.")
        .method("engagement_scores_for", Sig().self().a("user").ann("str").returns(declare.ann("T")),
                "Engagement scores of all items for the given user.")
        .property("item_metadata", "T", "Metadata of every item.")
        .method("item_metadata_for", Sig().self().a("item").ann("str").returns(declare.ann("S")),
                "Metadata of the given item.");
    m.attr("AbstractRecommenderDataset") = ns.make_abc(imp("typing.Generic")[tup({type_t, type_s})]);
}
