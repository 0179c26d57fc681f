// The recommender dataset members (recommender_members_support.h), declared
// by the interface and bound by the back ends from one table.
#include "core/datasets/recommender_members_support.h"

#include "core/datasets/properties_and_memos_support.h"

#include <cstring>
#include <utility>

namespace zq::datasets {

namespace {

using Members = RecommenderMembers;

// In the order the back ends declare them.
const RecommenderMember kMembers[] = {
    {"backend", "RecommenderDatasetBackend", "Data processing backend of the dataset.", &Members::backend},
    {"overall_checksum", "str", "Checksum over the whole dataset.", &Members::overall_checksum},
    {"checksum", "dict[RecommenderDataSegment, str]", "Checksum of each part of the dataset.", &Members::checksum},
    {"id", "str", "Unique identifier of the dataset.", &Members::id},
    {"name", "str", "Name of the dataset.", &Members::name},
    {"user_identifier", "str", "Identifier of user entities.", &Members::user_identifier},
    {"item_identifier", "str", "Identifier of item entities.", &Members::item_identifier},
    {"users", "S", "Users, the entities that interact with the items.", &Members::users},
    {"items", "S", "Items that can be recommended.", &Members::items},
    {"number_of_users", "int", "Total number of users.", &Members::number_of_users},
    {"number_of_items", "int", "Total number of items.", &Members::number_of_items},
    {"recommendation_scores", "T", "Recommendation scores of every user for every item.",
     &Members::recommendation_scores},
    {"recommendation_scores_for", "T", "Recommendation scores of all items for the given user.", nullptr, "user",
     &Members::recommendation_scores_for},
    {"engagement_scores", "T", "Observed engagement of users with items.", &Members::engagement_scores},
    {"engagement_scores_for", "T", "Engagement scores of all items for the given user.", nullptr, "user",
     &Members::engagement_scores_for},
    {"item_metadata", "T", "Metadata of every item.", &Members::item_metadata},
    {"item_metadata_for", "S", "Metadata of the given item.", nullptr, "item", &Members::item_metadata_for},
    {"item_metadata_dimensions", "S", "Dimensions of the item metadata.", &Members::item_metadata_dimensions},
};

// The interface declares the metadata dimensions after the number of users.
const char *const kInterfaceOrder[] = {
    "backend", "overall_checksum", "checksum", "id", "name", "user_identifier", "item_identifier", "users", "items",
    "number_of_users", "item_metadata_dimensions", "number_of_items", "recommendation_scores",
    "recommendation_scores_for", "engagement_scores", "engagement_scores_for", "item_metadata", "item_metadata_for"};

// Compares the text, since equal string literals need not share an address. The reference points
// into the static table and stays valid for the whole run.
const RecommenderMember &member_named(const char *name) {
    for (const RecommenderMember &member : kMembers)
        if (std::strcmp(member.name, name) == 0) return member;
    // Reached when kInterfaceOrder holds a name that kMembers lacks, for example after renaming
    // only one of them; declaring the interface then fails instead of dropping the member. The
    // reverse goes unnoticed here: a row only in kMembers is bound by the back ends but not
    // declared, so a new member belongs in both lists.
    raise_type_error(std::string("No recommender dataset member is named ") + name + ".");
}

// (self, parameter: str) -> returns
Sig selection_signature(const RecommenderMember &member, const TypeArguments &types) {
    return Sig().self().a(member.parameter).ann("str").returns(types.ann(member.returns));
}

}  // namespace

// The result texts in the table are written over T and S, and the interface passes those same
// letters as its type arguments.
void declare_recommender_members(InterfaceDecl &declare) {
    TypeArguments types{BackEnd::interface, "T", "S", declare.names()};
    for (const char *name : kInterfaceOrder) {
        const RecommenderMember &member = member_named(name);
        // A null `getter` marks a method, and such a row must set `parameter` and `selection`. The
        // "users" row has a getter and becomes a property; "item_metadata_for" has none and
        // becomes a method taking `item`.
        if (member.getter)
            declare.property(member.name, member.returns, member.doc);
        else
            declare.method(member.name, selection_signature(member, types), member.doc);
    }
}

// Walks kMembers directly, so the order differs from the interface's: `number_of_items` directly
// follows `number_of_users` here.
void bind_recommender_members(ClassNs &ns, const TypeArguments &types, const RecommenderMembers &members) {
    for (const RecommenderMember &member : kMembers) {
        // `member.getter` names a field of RecommenderMembers, and `members.*` picks the back
        // end's body out of it. Every field needs a body beforehand, including id and name, which
        // ZQ_RECOMMENDER_MEMBERS_NAMED_ALIKE leaves out.
        if (member.getter)
            annotated_property(ns, member.name, types.ann(member.returns), members.*member.getter, member.doc);
        else
            ns.method(member.name, selection_signature(member, types), members.*member.selection, member.doc);
    }
}

}  // namespace zq::datasets
