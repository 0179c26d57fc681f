// The members of the recommender dataset interface, as one table: the
// abstract dataset declares them (core/datasets/abstract_recommender_dataset.cpp),
// and the pandas and Spark recommender datasets fill a RecommenderMembers with
// their own bodies and bind it with bind_recommender_members, so the three
// classes share each member's name, parameter, result (written over T, the
// back end's table, and S, its one-dimensional type) and documentation.
#pragma once

#include "core/datasets/dataset_interface_support.h"
#include "core/datasets/interface_decl_support.h"
#include "core/datasets/tabular_members_support.h"
#include "host/host.h"

namespace zq::datasets {

struct RecommenderMembers {
    using Getter = BodyOf<nb::object(nb::handle self)>;
    // the rows of one user or one item
    using Selection = BodyOf<nb::object(nb::handle self, nb::handle key)>;

    Getter backend, overall_checksum, checksum, id, name, user_identifier, item_identifier;
    Getter users, items, number_of_users, number_of_items;
    Getter recommendation_scores, engagement_scores, item_metadata, item_metadata_dimensions;
    Selection recommendation_scores_for, engagement_scores_for, item_metadata_for;
};

// The members of RecommenderMembers whose body both back ends define under the
// member's own name (all but id and name), as one list: X(into, member)
// for each. A back end fills them with
// ZQ_RECOMMENDER_MEMBERS_NAMED_ALIKE(ZQ_BODY_OF_ITS_NAME, members).
#define ZQ_RECOMMENDER_MEMBERS_NAMED_ALIKE(X, into)                                                                  \
    X(into, backend) X(into, overall_checksum) X(into, checksum) X(into, user_identifier)                            \
    X(into, item_identifier) X(into, users) X(into, items) X(into, number_of_users)                                  \
    X(into, number_of_items) X(into, recommendation_scores) X(into, engagement_scores)                               \
    X(into, item_metadata) X(into, item_metadata_dimensions) X(into, recommendation_scores_for)                      \
    X(into, engagement_scores_for) X(into, item_metadata_for)

// One member: a read-only property (`getter`) or a method of one parameter
// (`selection`, named `parameter`, a str).
struct RecommenderMember {
    const char *name;
    const char *returns;
    const char *doc;
    RecommenderMembers::Getter RecommenderMembers::*getter = nullptr;
    const char *parameter = nullptr;
    RecommenderMembers::Selection RecommenderMembers::*selection = nullptr;
};

// Declares every member in the class of `declare`, in the interface's order.
void declare_recommender_members(InterfaceDecl &declare);

// Binds every member of `members` into the class of `ns`, in the order the
// back ends declare them, with annotations in the terms of `types`.
void bind_recommender_members(ClassNs &ns, const TypeArguments &types, const RecommenderMembers &members);

}  // namespace zq::datasets
