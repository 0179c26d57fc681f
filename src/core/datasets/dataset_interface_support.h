// Members the abstract dataset and its pandas and Spark back ends share,
// each declared once: its name, its signature and its documentation. The
// abstract dataset declares them as abstract members (core/datasets/abstract_dataset.cpp);
// each back end binds them with its own body, so the three classes cannot
// come to disagree on what a member takes and says.
//
// A signature is written over the interface's type parameters: T, a table of
// several columns, and S, the values of one column. Each class writes them its
// own way (the interface as its type variables, the pandas datasets as
// pd.DataFrame and pd.Series, the Spark datasets as DataFrame for both), and
// a member bound to a class carries the signature in that class's terms.
//
// Where one back end's signature or documentation differs from the shared
// one for real (another parameter name, another kind of result), the member
// names that back end's own signature in `overrides`, next to the shared one:
// every difference between the three classes is listed in this file.
#pragma once

#include "core/datasets/backend.h"
#include "core/datasets/dataprofile.h"
#include "core/datasets/dataset_arguments_support.h"
#include "core/datasets/interface_decl_support.h"
#include "host/host.h"

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zq::datasets {

// The classes that carry the shared members.
enum class BackEnd { interface, pandas, spark };

// How a class writes the interface's type parameters T and S, and the names
// its annotations resolve besides builtins, typing, np and pd: the dataset
// model's classes (DatasetSegment, DataBackend, FeatureType, DataProfile,
// FeatureDataProfile), Number and, for the interface, its type variables.
struct TypeArguments {
    BackEnd back_end;
    const char *table;   // T
    const char *column;  // S
    nb::dict names;

    // `expr` with T and S written as this class writes them
    std::string text(const std::string &expr) const {
        std::string out;
        for (size_t at = 0; at < expr.size();) {
            unsigned char c = static_cast<unsigned char>(expr[at]);
            if (!std::isalnum(c) && c != '_' && c != '.') {
                out += expr[at++];
                continue;
            }
            size_t end = at;
            while (end < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[end])) || expr[end] == '_' ||
                                         expr[end] == '.'))
                ++end;
            std::string word = expr.substr(at, end - at);
            out += word == "T" ? table : word == "S" ? column : word;
            at = end;
        }
        return out;
    }
    // the annotation object of the type expression `expr`
    nb::object ann(const std::string &expr) const { return annotation(text(expr), names); }
    // the annotation of a value that is a table or one column, Union[T, S]:
    // one type where the class writes both alike (Union[X, X] is X)
    nb::object table_or_column() const { return ann(std::strcmp(table, column) == 0 ? "T" : "Union[T, S]"); }
    // a documentation text; "{as S}" names the column type where the class
    // has one ("... over all rows as a pd.Series, ...")
    std::string doc(const char *text_with_marker) const {
        std::string out = text_with_marker;
        const std::string marker = "{as S}";
        size_t at = out.find(marker);
        if (at != std::string::npos)
            out.replace(at, marker.size(), back_end == BackEnd::interface ? "" : std::string(" as a ") + column);
        return out;
    }
};

// The names the dataset model's annotations resolve in a back end's module.
inline nb::dict dataset_model_names() {
    nb::dict names;
    names["DataBackend"] = data_backend_enum.get();
    names["DatasetSegment"] = dataset_segments();
    names["FeatureType"] = feature_type_enum.get();
    names["DataProfile"] = data_profile_class.get();
    names["FeatureDataProfile"] = feature_data_profile_class.get();
    names["Number"] = imp("numbers.Number");
    return names;
}

// The type arguments of a back end's classes; the interface's come with the
// names its module declares (InterfaceDecl).
inline TypeArguments type_arguments(BackEnd back_end) {
    switch (back_end) {
    case BackEnd::pandas:
        return {back_end, "pd.DataFrame", "pd.Series", dataset_model_names()};
    case BackEnd::spark:
        return {back_end, "DataFrame", "DataFrame", dataset_model_names()};
    case BackEnd::interface:
        break;
    }
    raise_type_error("The interface's type arguments come with its declared names.");
}

// A read-only property and the annotation of what it gives (a type
// expression over T and S).
struct SharedProperty {
    const char *name;
    const char *returns;
    const char *doc;
};

// A signature (receiver first), in a class's terms.
using SignatureOf = Sig (*)(const TypeArguments &);

// What one back end declares in place of the shared signature or
// documentation: `signature` (nullptr: the shared one) and `doc` (nullptr:
// the shared one), and why.
struct Override {
    BackEnd back_end;
    SignatureOf signature;
    const char *doc;
    const char *why;
};

// A method: its signature, its documentation and the back ends that differ.
struct SharedMethod {
    const char *name;
    SignatureOf signature;
    const char *doc;
    std::vector<Override> overrides = {};

    const Override *override_for(BackEnd back_end) const {
        for (const Override &declared : overrides)
            if (declared.back_end == back_end) return &declared;
        return nullptr;
    }
    Sig signature_for(const TypeArguments &types) const {
        const Override *declared = override_for(types.back_end);
        return (declared && declared->signature ? declared->signature : signature)(types);
    }
    std::string doc_for(const TypeArguments &types) const {
        const Override *declared = override_for(types.back_end);
        const char *text = declared && declared->doc ? declared->doc : doc;
        return text ? types.doc(text) : std::string();
    }
};

// dataset_segment: DatasetSegment = DatasetSegment.ALL, then mask: str = "":
// the two parameters every segment statistic ends with, in this order.
inline Sig &segment_and_mask(Sig &sig) {
    nb::object segments = dataset_segments();
    return sig.a("dataset_segment", segments.attr("ALL")).ann(segments).at("mask", "str", nb::str(""));
}

// (self, name: str, dataset_segment, mask) -> returns: a statistic of one
// column over the rows of a segment.
inline Sig named_statistic(const TypeArguments &types, const char *returns) {
    Sig sig = Sig().self().at("name", "str");
    return segment_and_mask(sig).returns(types.ann(returns));
}

namespace shared_members {

// ---------------------------------------------------------------- identity and sizes

inline const SharedProperty data_backend{"data_backend", "DataBackend", nullptr};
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

// ---------------------------------------------------------------- whole and per-split tables

inline const SharedProperty all_features{"all_features", "T", nullptr};
inline const SharedProperty features{"features", "T", nullptr};
inline const SharedProperty id_features{"id_features", "T", nullptr};
inline const SharedProperty date_features{"date_features", "T", nullptr};
inline const SharedProperty features_training{"features_training", "T", nullptr};
inline const SharedProperty id_features_training{"id_features_training", "T", nullptr};
inline const SharedProperty date_features_training{"date_features_training", "T", nullptr};
inline const SharedProperty target_training{"target_training", "S", nullptr};
inline const SharedProperty features_validation{"features_validation", "T", nullptr};
inline const SharedProperty id_features_validation{"id_features_validation", "T", nullptr};
inline const SharedProperty date_features_validation{"date_features_validation", "T", nullptr};
inline const SharedProperty target_validation{"target_validation", "S", nullptr};
inline const SharedProperty features_testing{"features_testing", "T", nullptr};
inline const SharedProperty id_features_testing{"id_features_testing", "T", nullptr};
inline const SharedProperty date_features_testing{"date_features_testing", "T", nullptr};
inline const SharedProperty target_testing{"target_testing", "S", nullptr};
inline const SharedProperty target{"target", "S", nullptr};

// ---------------------------------------------------------------- target and predictions

inline const SharedProperty prediction_name{"prediction_name", "Optional[str]", nullptr};
inline const SharedProperty has_predictions{"has_predictions", "bool", nullptr};
inline const SharedProperty prediction{"prediction", "S", nullptr};
inline const SharedProperty prediction_training{"prediction_training", "S", nullptr};
inline const SharedProperty prediction_validation{"prediction_validation", "S", nullptr};
inline const SharedProperty prediction_testing{"prediction_testing", "S", nullptr};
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

// ---------------------------------------------------------------- single-feature access

inline Sig single_feature(const TypeArguments &types) {
    return Sig().self().at("name", "str").at("mask", "str", nb::str("")).returns(types.ann("S"));
}

inline const SharedMethod feature{"feature", &single_feature,
                                  "The values of feature `name` over all rows{as S}, restricted to the rows where "
                                  "`mask` holds when it is not empty."};
inline const SharedMethod feature_training{"feature_training", &single_feature,
                                           "The values of feature `name` over the training rows{as S}, restricted to "
                                           "the rows where `mask` holds when it is not empty."};
inline const SharedMethod feature_validation{"feature_validation", &single_feature,
                                             "The values of feature `name` over the validation rows{as S}, restricted "
                                             "to the rows where `mask` holds when it is not empty."};
inline const SharedMethod feature_testing{"feature_testing", &single_feature,
                                          "The values of feature `name` over the testing rows{as S}, restricted to "
                                          "the rows where `mask` holds when it is not empty."};

// ---------------------------------------------------------------- filters

inline Sig condition_count(const TypeArguments &types) {
    nb::object segments = dataset_segments();
    return Sig().self().at("condition", "str").a("dataset_segment", segments.attr("ALL")).ann(segments)
        .returns(types.ann("int"));
}

inline const SharedMethod filter_count{"filter_count", &condition_count, nullptr};

// ---------------------------------------------------------------- feature type tests

inline Sig dataset_test(const TypeArguments &) { return Sig().self().returns("bool"); }
inline Sig feature_test(const TypeArguments &) { return Sig().self().at("afeature", "str").returns("bool"); }
inline Sig restricted_features(const TypeArguments &) { return Sig().self().returns("Tuple[str, ...]"); }
// Spark: absent (None) for a name that is no column of the data
inline Sig feature_test_or_none(const TypeArguments &) {
    return Sig().self().at("afeature", "str").returns("Optional[bool]");
}

inline const SharedMethod is_target_categorical{"is_target_categorical", &dataset_test, nullptr};
inline const SharedMethod is_numerical{
    "is_numerical", &feature_test, nullptr,
    {{BackEnd::spark, &feature_test_or_none, nullptr, "answers None for a name that is no column of the data"}}};
inline const SharedMethod is_categorical_feature{"is_categorical_feature", &feature_test, nullptr};
inline const SharedMethod is_continuous_feature{"is_continuous_feature", &feature_test, nullptr};
inline const SharedMethod is_target_continuous{"is_target_continuous", &dataset_test, nullptr};
inline const SharedMethod is_id_feature{"is_id_feature", &feature_test, nullptr};
inline const SharedMethod is_date_feature{"is_date_feature", &feature_test, nullptr};
inline const SharedMethod get_restricted_features{"get_restricted_features", &restricted_features, nullptr};

// ---------------------------------------------------------------- profiles and histograms

inline Sig feature_profile(const TypeArguments &types) {
    return Sig().self().at("afeature", "str").a("feature_vals").ann(types.ann("List[Any]"))
        .a("atype").ann(types.ann("FeatureType")).returns(types.ann("FeatureDataProfile"));
}
// pandas: profiles of the groups of a grouped data profile carry their
// condition; the result is not annotated
inline Sig grouped_feature_profile(const TypeArguments &types) {
    return Sig().self().at("afeature", "str").a("feature_vals").ann(types.ann("List[Any]"))
        .a("atype").ann(types.ann("FeatureType")).at("condition", "Optional[str]", nb::none());
}
// Spark: the column is named `feature` and its values come as a frame
inline Sig frame_feature_profile(const TypeArguments &types) {
    return Sig().self().at("feature", "str").a("feature_vals").a("atype").ann(types.ann("FeatureType"))
        .returns(types.ann("FeatureDataProfile"));
}
inline Sig data_profile(const TypeArguments &types) {
    return Sig().self().at("group_by", "Optional[str]", nb::none()).returns(types.ann("DataProfile"));
}
inline Sig histogram_sig(const TypeArguments &) {
    return Sig().self().at("feature_name", "str").at("bins", "int", nb::int_(15));
}

inline const SharedMethod get_feature_profile{
    "get_feature_profile", &feature_profile, nullptr,
    {{BackEnd::pandas, &grouped_feature_profile, nullptr,
      "takes the condition of a group of a grouped profile; no result annotation"},
     {BackEnd::spark, &frame_feature_profile, nullptr, "names the column `feature`; its values come as a Spark frame"}}};
inline const SharedMethod generate_data_profile{
    "generate_data_profile", &data_profile, nullptr,
    {{BackEnd::pandas, nullptr,
      "Create a data profile for the dataset\n\n        Args:\n            group_by (str): Optional field to "
      "group the profile by.\n        ",
      "documents its grouping parameter"}}};
inline const SharedMethod histogram{"histogram", &histogram_sig, nullptr};

// ---------------------------------------------------------------- segment statistics

inline Sig segment_data(const TypeArguments &types) {
    Sig sig = Sig().self().at("name", "str");
    return segment_and_mask(sig).returns(types.table_or_column());
}
// pandas: the segment's values without a result annotation
inline Sig unannotated_segment_data(const TypeArguments &) {
    Sig sig = Sig().self().at("name", "str");
    return segment_and_mask(sig);
}
inline Sig categories_statistic(const TypeArguments &types) { return named_statistic(types, "Tuple[Any, ...]"); }
inline Sig truth_statistic(const TypeArguments &types) { return named_statistic(types, "bool"); }
inline Sig number_statistic(const TypeArguments &types) { return named_statistic(types, "Number"); }
inline Sig value_statistic(const TypeArguments &types) { return named_statistic(types, "Any"); }
// quantile_vals comes before the segment and the mask
inline Sig quantiles_of(const TypeArguments &types, const char *returns) {
    Sig sig = Sig().self().at("name", "str").a("quantile_vals").ann(types.ann("List[float]"));
    return segment_and_mask(sig).returns(types.ann(returns));
}
inline Sig number_quantiles(const TypeArguments &types) { return quantiles_of(types, "List[Number]"); }
inline Sig value_quantiles(const TypeArguments &types) { return quantiles_of(types, "List[Any]"); }
// other_dataset and name come before the segment and the mask
inline Sig combined_std(const TypeArguments &types, const char *returns) {
    Sig sig = Sig().self().a("other_dataset").ann(nb::str(types.text("AbstractDataset[T, S]").c_str())).at("name", "str");
    return segment_and_mask(sig).returns(types.ann(returns));
}
inline Sig float_combined_std(const TypeArguments &types) { return combined_std(types, "float"); }
inline Sig optional_combined_std(const TypeArguments &types) { return combined_std(types, "Optional[float]"); }

inline const SharedMethod get_segment_data{
    "get_segment_data", &segment_data, nullptr,
    {{BackEnd::pandas, &unannotated_segment_data, nullptr, "its result is not annotated"}}};
inline const SharedMethod get_feature_categories{"get_feature_categories", &categories_statistic, nullptr};
inline const SharedMethod all_identical{"all_identical", &truth_statistic, nullptr};
inline const SharedMethod median{
    "median", &number_statistic, nullptr,
    {{BackEnd::spark, &value_statistic, nullptr, "an approximate median: a value of the column, in its own type (Spark's percentile_approx "
                                          "at zorq_quorvel.spark.datasets.base_spark_dataset.MEDIAN_ACCURACY, 10000: the "
                                          "rank is off by at most 1/10000 of the rows; None there gives the exact median)"}}};
inline const SharedMethod mean{"mean", &number_statistic, nullptr};
inline const SharedMethod quantiles{
    "quantiles", &number_quantiles, nullptr,
    {{BackEnd::spark, &value_quantiles, nullptr, "approximate quantiles: values of the column, in its own type (Spark's "
                                           "percentile_approx at zorq_quorvel.spark.datasets.base_spark_dataset."
                                           "QUANTILES_ACCURACY, 1000000: the rank is off by at most 1/1000000 of the "
                                           "rows; None there gives the exact quantiles)"}}};
inline const SharedMethod feature_min{"feature_min", &value_statistic, nullptr};
inline const SharedMethod feature_max{"feature_max", &value_statistic, nullptr};
inline const SharedMethod feature_combined_std{
    "feature_combined_std", &float_combined_std, nullptr,
    {{BackEnd::spark, &optional_combined_std, nullptr, "None when Spark gives no deviation"}}};

// ---------------------------------------------------------------- data quality checks

inline Sig column_ordering_check(const TypeArguments &) {
    return Sig().self().at("gt_feature", "str").at("lt_feature", "str")
        .at("ids", "Optional[Tuple[str, ...]]", nb::none()).returns("Iterable");
}
inline Sig duplicate_row_check(const TypeArguments &) {
    return Sig().self().at("duplicate_features_subset", "Optional[Tuple[str, ...]]", nb::none())
        .at("ids", "Optional[Tuple[str, ...]]", nb::none()).returns("Iterable");
}
inline Sig missing_ids_check(const TypeArguments &) {
    return Sig().self().at("id_feature", "str").at("primary_ids", "Optional[List[str]]", nb::none()).returns("Iterable");
}

inline const SharedMethod check_column_ordering_violations{"check_column_ordering_violations", &column_ordering_check,
                                                           nullptr};
inline const SharedMethod check_duplicate_row_violations{"check_duplicate_row_violations", &duplicate_row_check,
                                                         nullptr};
inline const SharedMethod check_missing_ids{"check_missing_ids", &missing_ids_check, nullptr};

// ---------------------------------------------------------------- metric parameters

inline Sig metric_params(const TypeArguments &) { return Sig().self().at("mask", "str", nb::str("")).returns("Tuple"); }
// Spark: the row filter is also taken as `condition`, by keyword, the name
// the Spark datasets have always given it
inline Sig metric_params_also_by_condition(const TypeArguments &types) {
    return metric_params(types).kwt("condition", "Optional[str]", nb::none());
}

inline const SharedMethod get_metric_calculation_params{
    "get_metric_calculation_params", &metric_params, nullptr,
    {{BackEnd::spark, &metric_params_also_by_condition, nullptr, "also takes its row filter as `condition`"}}};

}  // namespace shared_members

// ---------------------------------------------------------------- the abstract declarations

inline TypeArguments interface_types(const InterfaceDecl &declare) {
    return {BackEnd::interface, "T", "S", declare.names()};
}

inline void declare_member(InterfaceDecl &declare, const SharedProperty &member) {
    declare.property(member.name, interface_types(declare).ann(member.returns), member.doc);
}

// a role list: the abstract property and its abstract setter
inline void declare_role_list(InterfaceDecl &declare, const SharedProperty &member) {
    declare_member(declare, member);
    declare.setter(member.name, shared_members::kRoleListValue);
}

inline void declare_member(InterfaceDecl &declare, const SharedMethod &member) {
    TypeArguments types = interface_types(declare);
    std::string doc = member.doc_for(types);
    declare.method(member.name, member.signature_for(types), doc.empty() ? nullptr : doc.c_str());
}

// ---------------------------------------------------------------- a back end's bodies

// the back end's getter of `member`
template <class Get>
nb::object member_getter(ClassNs &ns, BackEnd back_end, const SharedProperty &member, Get &&get) {
    Sig sig = Sig().self().returns(type_arguments(back_end).ann(member.returns));
    return ns.function(member.name, std::move(sig), std::forward<Get>(get), member.doc);
}

template <class Get>
void bind_member(ClassNs &ns, BackEnd back_end, const SharedProperty &member, Get &&get) {
    ns.attr(member.name, imp("builtins.property")(member_getter(ns, back_end, member, std::forward<Get>(get))));
}

// a role list: the getter gives a tuple, the setter takes a sequence of names
template <class Get, class Set>
void bind_role_list(ClassNs &ns, BackEnd back_end, const SharedProperty &member, Get &&get, Set &&set) {
    nb::object getter = member_getter(ns, back_end, member, std::forward<Get>(get));
    nb::object setter =
        ns.function(member.name, Sig().self().at("value", shared_members::kRoleListValue), std::forward<Set>(set));
    ns.attr(member.name, imp("builtins.property")(getter).attr("setter")(setter));
}

// The back end's function of `member`, not yet placed in the class (for a
// back end that memoises it).
template <class Body>
nb::object member_function(ClassNs &ns, BackEnd back_end, const SharedMethod &member, Body &&body) {
    TypeArguments types = type_arguments(back_end);
    std::string doc = member.doc_for(types);
    return ns.function(member.name, member.signature_for(types), std::forward<Body>(body),
                       doc.empty() ? nullptr : doc.c_str());
}

template <class Body>
void bind_member(ClassNs &ns, BackEnd back_end, const SharedMethod &member, Body &&body) {
    ns.attr(member.name, member_function(ns, back_end, member, std::forward<Body>(body)));
}

}  // namespace zq::datasets
