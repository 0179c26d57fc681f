// Members the abstract dataset and its pandas and Spark back ends share,
// each declared once: its name, its signature and its documentation. The
// abstract dataset declares them as abstract members (core/datasets/abstract_dataset.cpp);
// each back end binds them with its own body, so the three classes cannot
// come to disagree on what a member takes and says.
//
// Declared here so far: the identity and size properties, the target and
// prediction flags, the column roles, the feature type tests and the data
// quality checks, and the segment statistics whose result is the same kind on
// every back end.
#pragma once

#include "core/datasets/dataset_support.h"
#include "core/datasets/interface_decl.h"
#include "host/host.h"

#include <utility>

namespace zq::datasets {

// A read-only property and the annotation of what it gives.
struct SharedProperty {
    const char *name;
    const char *returns;
    const char *doc;
};

// A method: its signature (receiver first) and its documentation.
struct SharedMethod {
    const char *name;
    Sig (*signature)();
    const char *doc;
};

// dataset_segment: DatasetSegment = DatasetSegment.ALL, then mask: str = "":
// the two parameters every segment statistic ends with, in this order.
inline Sig &segment_and_mask(Sig &sig) {
    nb::object segments = dataset_segments();
    return sig.a("dataset_segment", segments.attr("ALL")).ann(segments).at("mask", "str", nb::str(""));
}

// (self, name: str, dataset_segment, mask) -> returns: a statistic of one
// column over the rows of a segment.
inline Sig named_statistic(const char *returns) {
    Sig sig = Sig().self().at("name", "str");
    return segment_and_mask(sig).returns(returns);
}

namespace shared_members {

// ---------------------------------------------------------------- identity and sizes

inline const SharedProperty overall_checksum{"overall_checksum", "str", nullptr};
inline const SharedProperty checksum{"checksum", "Dict[str, str]", nullptr};
inline const SharedProperty history{"history", "List[Tuple[str, str, dict]]", nullptr};
inline const SharedProperty id{"id", "str", nullptr};
inline const SharedProperty name{"name", "str", nullptr};
inline const SharedProperty number_of_features{"number_of_features", "int", nullptr};
inline const SharedProperty number_of_id_features{"number_of_id_features", "int", nullptr};
inline const SharedProperty number_of_date_features{"number_of_date_features", "int", nullptr};
inline const SharedProperty number_of_samples{"number_of_samples", "int", nullptr};
inline const SharedProperty number_of_training_samples{"number_of_training_samples", "int", nullptr};
inline const SharedProperty number_of_validation_samples{"number_of_validation_samples", "int", nullptr};
inline const SharedProperty number_of_testing_samples{"number_of_testing_samples", "int", nullptr};

// ---------------------------------------------------------------- target and predictions

inline const SharedProperty prediction_name{"prediction_name", "Optional[str]", nullptr};
inline const SharedProperty has_predictions{"has_predictions", "bool", nullptr};
inline const SharedProperty target_categorical{"target_categorical", "bool", nullptr};
inline const SharedProperty prediction_categorical{"prediction_categorical", "bool", nullptr};

// ---------------------------------------------------------------- column roles
//
// A role list (categorical_features, continuous_features) is read as a tuple
// of names and set from a sequence of names.

inline const char *const kRoleListValue = "Sequence[str]";

inline const SharedProperty categorical_features{"categorical_features", "Tuple[str, ...]",
                                                 "The names of the categorical features."};
inline const SharedProperty continuous_features{"continuous_features", "Tuple[str, ...]",
                                                "The names of the continuous features."};
inline const SharedProperty target_name{"target_name", "str", "The name of the target column."};
inline const SharedProperty all_feature_names{"all_feature_names", "Tuple[str, ...]",
                                              "The names of all features, id and date features included."};
inline const SharedProperty feature_names{"feature_names", "Tuple[str, ...]",
                                          "The names of the features that are neither id nor date features."};
inline const SharedProperty id_feature_names{"id_feature_names", "Tuple[str, ...]", "The names of the id features."};
inline const SharedProperty date_feature_names{"date_feature_names", "Tuple[str, ...]",
                                               "The names of the date features."};

// ---------------------------------------------------------------- feature type tests

inline Sig dataset_test() { return Sig().self().returns("bool"); }
inline Sig feature_test() { return Sig().self().at("afeature", "str").returns("bool"); }
inline Sig restricted_features() { return Sig().self().returns("Tuple[str, ...]"); }

inline const SharedMethod is_target_categorical{"is_target_categorical", &dataset_test, nullptr};
inline const SharedMethod is_categorical_feature{"is_categorical_feature", &feature_test, nullptr};
inline const SharedMethod is_continuous_feature{"is_continuous_feature", &feature_test, nullptr};
inline const SharedMethod is_target_continuous{"is_target_continuous", &dataset_test, nullptr};
inline const SharedMethod is_id_feature{"is_id_feature", &feature_test, nullptr};
inline const SharedMethod is_date_feature{"is_date_feature", &feature_test, nullptr};
inline const SharedMethod get_restricted_features{"get_restricted_features", &restricted_features, nullptr};

// ---------------------------------------------------------------- data quality checks

inline Sig column_ordering_check() {
    return Sig().self().at("gt_feature", "str").at("lt_feature", "str")
        .at("ids", "Optional[Tuple[str, ...]]", nb::none()).returns("Iterable");
}
inline Sig duplicate_row_check() {
    return Sig().self().at("duplicate_features_subset", "Optional[Tuple[str, ...]]", nb::none())
        .at("ids", "Optional[Tuple[str, ...]]", nb::none()).returns("Iterable");
}
inline Sig missing_ids_check() {
    return Sig().self().at("id_feature", "str").at("primary_ids", "Optional[List[str]]", nb::none()).returns("Iterable");
}

inline const SharedMethod check_column_ordering_violations{"check_column_ordering_violations", &column_ordering_check,
                                                           nullptr};
inline const SharedMethod check_duplicate_row_violations{"check_duplicate_row_violations", &duplicate_row_check,
                                                         nullptr};
inline const SharedMethod check_missing_ids{"check_missing_ids", &missing_ids_check, nullptr};

// ---------------------------------------------------------------- segment statistics
inline Sig categories_statistic() { return named_statistic("Tuple[Any, ...]"); }
inline Sig truth_statistic() { return named_statistic("bool"); }
inline Sig value_statistic() { return named_statistic("Any"); }

inline const SharedMethod get_feature_categories{"get_feature_categories", &categories_statistic, nullptr};
inline const SharedMethod all_identical{"all_identical", &truth_statistic, nullptr};
inline const SharedMethod feature_min{"feature_min", &value_statistic, nullptr};
inline const SharedMethod feature_max{"feature_max", &value_statistic, nullptr};

}  // namespace shared_members

// ---------------------------------------------------------------- the abstract declarations

inline void declare_member(InterfaceDecl &declare, const SharedProperty &member) {
    declare.property(member.name, member.returns, member.doc);
}

// a role list: the abstract property and its abstract setter
inline void declare_role_list(InterfaceDecl &declare, const SharedProperty &member) {
    declare.property(member.name, member.returns, member.doc).setter(member.name, shared_members::kRoleListValue);
}

inline void declare_member(InterfaceDecl &declare, const SharedMethod &member) {
    declare.method(member.name, member.signature(), member.doc);
}

// ---------------------------------------------------------------- a back end's bodies

template <class Get>
void bind_member(ClassNs &ns, const SharedProperty &member, Get &&get) {
    ns.property(member.name, member.returns, std::forward<Get>(get), member.doc);
}

// a role list: the getter gives a tuple, the setter takes a sequence of names
template <class Get, class Set>
void bind_role_list(ClassNs &ns, const SharedProperty &member, Get &&get, Set &&set) {
    nb::object getter = ns.function(member.name, Sig().self().returns(member.returns), std::forward<Get>(get), member.doc);
    nb::object setter =
        ns.function(member.name, Sig().self().at("value", shared_members::kRoleListValue), std::forward<Set>(set));
    ns.attr(member.name, imp("builtins.property")(getter).attr("setter")(setter));
}

template <class Body>
void bind_member(ClassNs &ns, const SharedMethod &member, Body &&body) {
    ns.method(member.name, member.signature(), std::forward<Body>(body), member.doc);
}

}  // namespace zq::datasets
