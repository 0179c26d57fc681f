// Module zorq_quorvel.core.datasets.abstract_dataset: the interface through
// which scans, metrics, pipelines, segment trees and the store read a user's
// tabular data, whatever library holds it. T is the back end's table type, S
// its type for the values of one column.
#include "core/datasets/abstract_dataset.h"
#include "core/datasets/backend.h"
#include "core/datasets/dataprofile.h"
#include "core/datasets/dataset_interface_support.h"
#include "core/datasets/interface_decl_support.h"

#include <initializer_list>

using namespace zq;
using zq::datasets::InterfaceDecl;

namespace {

// The module's own names that the declarations resolve (T, S,
// DatasetSegment, DataProfile ...).
struct DeclaredNames {
    nb::dict names;
    nb::object T, S, DatasetSegment, FeatureType, DataProfile, FeatureDataProfile;
};

// dataset_segment: DatasetSegment = DatasetSegment.ALL, after the parameters
// of `sig`
Sig &with_segment(Sig &sig, const DeclaredNames &declared) {
    nb::object all = declared.DatasetSegment.attr("ALL");
    return sig.a("dataset_segment", all).ann(declared.DatasetSegment);
}

DeclaredNames def_module_names(nb::module_ &m) {
    DeclaredNames declared;
    nb::dict &names = declared.names;
    datasets::publish(m, names, "DataBackend", datasets::data_backend_enum.get());
    declared.DataProfile = datasets::publish(m, names, "DataProfile", datasets::data_profile_class.get());
    declared.FeatureDataProfile =
        datasets::publish(m, names, "FeatureDataProfile", datasets::feature_data_profile_class.get());
    declared.FeatureType = datasets::publish(m, names, "FeatureType", datasets::feature_type_enum.get());
    declared.T = datasets::publish(m, names, "T", datasets::type_var(m, "T"));
    declared.S = datasets::publish(m, names, "S", datasets::type_var(m, "S"));
    declared.DatasetSegment = datasets::publish(m, names, "DatasetSegment",
                                                make_enum(m, "DatasetSegment",
                                                          {
                                                              {"ALL", nb::int_(0)},
                                                              {"TRAINING", nb::int_(1)},
                                                              {"VALIDATION", nb::int_(2)},
                                                              {"TESTING", nb::int_(3)},
                                                          }));
    names["Number"] = imp("numbers.Number");
    datasets::dataset_segment_enum.define(m, declared.DatasetSegment);
    return declared;
}

// Generic[T, S]
nb::object generic_base(const DeclaredNames &declared) { return imp("typing.Generic")[tup({declared.T, declared.S})]; }

void def_prediction_cache(nb::module_ &m, DeclaredNames &declared) {
    ClassNs ns(m, "PredictionCache");
    InterfaceDecl declare(ns, declared.names);
    nb::str empty("");
    declare.method("get_data", Sig().self().at("condition", "str").returns(declare.ann("T")));
    declare.method("get_target", Sig().self().at("condition", "str", empty).returns(declare.ann("Union[S, str]")));
    declare.method("get_protected",
                   Sig().self().at("condition", "str", empty).returns(declare.ann("Optional[Union[S, str]]")));
    declare.method("get_predicted", Sig().self().at("condition", "str", empty).returns(declare.ann("Union[S, str]")));
    datasets::publish(m, declared.names, "PredictionCache", ns.make_abc(generic_base(declared)));
}

// each of `members`, in order
template <class Member>
void declare_members(InterfaceDecl &declare, std::initializer_list<const Member *> members) {
    for (const Member *member : members) datasets::declare_member(declare, *member);
}

void def_identity_and_counts(InterfaceDecl &declare) {
    namespace shared = datasets::shared_members;
    declare_members<datasets::SharedProperty>(
        declare, {&shared::data_backend, &shared::overall_checksum, &shared::checksum, &shared::history, &shared::id,
                  &shared::name, &shared::number_of_features, &shared::number_of_id_features,
                  &shared::number_of_date_features, &shared::number_of_samples, &shared::number_of_training_samples,
                  &shared::number_of_validation_samples, &shared::number_of_testing_samples});
}

// whole and per-split tables, targets and predictions
void def_tables(InterfaceDecl &declare) {
    namespace shared = datasets::shared_members;
    declare_members<datasets::SharedProperty>(
        declare, {&shared::all_features, &shared::features, &shared::id_features, &shared::date_features,
                  &shared::features_training, &shared::id_features_training, &shared::date_features_training,
                  &shared::target_training, &shared::features_validation, &shared::id_features_validation,
                  &shared::date_features_validation, &shared::target_validation, &shared::features_testing,
                  &shared::id_features_testing, &shared::date_features_testing, &shared::target_testing,
                  &shared::target, &shared::prediction_name, &shared::has_predictions, &shared::prediction,
                  &shared::prediction_training, &shared::prediction_validation, &shared::prediction_testing,
                  &shared::target_categorical, &shared::prediction_categorical});
}

void def_column_roles(InterfaceDecl &declare) {
    namespace shared = datasets::shared_members;
    datasets::declare_role_list(declare, shared::categorical_features);
    datasets::declare_role_list(declare, shared::continuous_features);
    declare_members<datasets::SharedProperty>(declare, {&shared::target_name, &shared::all_feature_names,
                                                        &shared::feature_names, &shared::id_feature_names,
                                                        &shared::date_feature_names});
}

void def_feature_access(InterfaceDecl &declare) {
    namespace shared = datasets::shared_members;
    declare_members<datasets::SharedMethod>(
        declare, {&shared::feature, &shared::feature_training, &shared::feature_validation, &shared::feature_testing});
}

void def_filters_and_type_tests(InterfaceDecl &declare, const DeclaredNames &declared) {
    Sig filter_sig = Sig().self().at("condition", "str");
    declare.method("filter", with_segment(filter_sig, declared).returns(nb::str("AbstractDataset[T,S]")));
    namespace shared = datasets::shared_members;
    declare_members<datasets::SharedMethod>(
        declare, {&shared::filter_count, &shared::is_target_categorical, &shared::is_numerical,
                  &shared::is_categorical_feature, &shared::is_continuous_feature, &shared::is_target_continuous,
                  &shared::is_id_feature, &shared::is_date_feature, &shared::get_restricted_features});
}

void def_profiles(InterfaceDecl &declare) {
    namespace shared = datasets::shared_members;
    declare_members<datasets::SharedMethod>(declare, {&shared::get_feature_profile, &shared::generate_data_profile,
                                                      &shared::histogram, &shared::get_feature_categories});
}

void def_segment_statistics(InterfaceDecl &declare) {
    namespace shared = datasets::shared_members;
    declare_members<datasets::SharedMethod>(
        declare, {&shared::get_segment_data, &shared::all_identical, &shared::median, &shared::mean,
                  &shared::quantiles, &shared::feature_min, &shared::feature_max, &shared::feature_combined_std});
    // resolved on demand only
    nb::str other_dataset("AbstractDataset[T, S]");
    declare.method("compare_feature",
                   Sig().self().a("other_dataset").ann(other_dataset).at("afeature", "str").returns(declare.ann("bool")));
}

void def_quality_checks(InterfaceDecl &declare) {
    namespace shared = datasets::shared_members;
    declare_members<datasets::SharedMethod>(declare, {&shared::check_column_ordering_violations,
                                                      &shared::check_duplicate_row_violations,
                                                      &shared::check_missing_ids});
}

// metric parameters and the prediction cache
void def_metrics_and_cache(ClassNs &ns, InterfaceDecl &declare, const DeclaredNames &declared) {
    datasets::declare_member(declare, datasets::shared_members::get_metric_calculation_params);
    declare.method("cache_predictions", Sig()
                                         .self()
                                         .a("predictions")
                                         .ann(declared.T)
                                         .at("prediction_name", "str")
                                         .at("condition", "str")
                                         .returns(nb::none()));
    // concrete: a dataset without a cache answers None
    ns.ns["get_predictions_cache"] =
        declare.noop("get_predictions_cache", Sig().self().returns(declare.ann("Optional[PredictionCache[T, S]]")));
}

void def_abstract_dataset(nb::module_ &m, const DeclaredNames &declared) {
    ClassNs ns(m, "AbstractDataset", "\n    Abstract dataset class\n    ");
    InterfaceDecl declare(ns, declared.names);
    def_identity_and_counts(declare);
    def_tables(declare);
    def_column_roles(declare);
    def_feature_access(declare);
    def_filters_and_type_tests(declare, declared);
    def_profiles(declare);
    def_segment_statistics(declare);
    def_quality_checks(declare);
    def_metrics_and_cache(ns, declare, declared);
    datasets::abstract_dataset_class.define(m, ns.make_abc(generic_base(declared)));
}

}  // namespace

ZQ_MODULE(init_core_datasets_abstract_dataset, "zorq_quorvel.core.datasets.abstract_dataset") {
    m.attr("__doc__") = "Define Abstract Dataset class";
    DeclaredNames declared = def_module_names(m);
    def_prediction_cache(m, declared);
    def_abstract_dataset(m, declared);
}
