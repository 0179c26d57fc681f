// Module zorq_quorvel.core.datasets.abstract_dataset: the interface through
// which scans, metrics, pipelines, segment trees and the store read a user's
// tabular data, whatever library holds it. T is the back end's table type, S
// its type for the values of one column.
#include "core/datasets/abstract_dataset.h"
#include "core/datasets/backend.h"
#include "core/datasets/dataprofile.h"
#include "core/datasets/dataset_interface.h"
#include "core/datasets/interface_decl.h"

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

// (self, name: str, dataset_segment=DatasetSegment.ALL, mask: str = "")
Sig named_segment_sig(const DeclaredNames &declared) {
    Sig sig = Sig().self().at("name", "str");
    return with_segment(sig, declared).at("mask", "str", nb::str(""));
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

void def_identity_and_counts(InterfaceDecl &declare) {
    namespace shared = datasets::shared_members;
    declare.property("data_backend", "DataBackend");
    for (const datasets::SharedProperty *member :
         {&shared::overall_checksum, &shared::checksum, &shared::history, &shared::id, &shared::name,
          &shared::number_of_features, &shared::number_of_id_features, &shared::number_of_date_features,
          &shared::number_of_samples, &shared::number_of_training_samples, &shared::number_of_validation_samples,
          &shared::number_of_testing_samples})
        datasets::declare_member(declare, *member);
}

// whole and per-split tables, targets and predictions
void def_tables(InterfaceDecl &declare) {
    declare.property("all_features", "T").property("features", "T").property("id_features", "T").property(
        "date_features", "T");
    for (const char *split : {"training", "validation", "testing"}) {
        std::string suffix = std::string("_") + split;
        for (const char *table : {"features", "id_features", "date_features"})
            declare.property((std::string(table) + suffix).c_str(), "T");
        declare.property(("target" + suffix).c_str(), "S");
    }
    declare.property("target", "S");
    namespace shared = datasets::shared_members;
    datasets::declare_member(declare, shared::prediction_name);
    datasets::declare_member(declare, shared::has_predictions);
    declare.property("prediction", "S")
        .property("prediction_training", "S")
        .property("prediction_validation", "S")
        .property("prediction_testing", "S");
    datasets::declare_member(declare, shared::target_categorical);
    datasets::declare_member(declare, shared::prediction_categorical);
}

void def_column_roles(InterfaceDecl &declare) {
    namespace shared = datasets::shared_members;
    datasets::declare_role_list(declare, shared::categorical_features);
    datasets::declare_role_list(declare, shared::continuous_features);
    for (const datasets::SharedProperty *member : {&shared::target_name, &shared::all_feature_names,
                                                   &shared::feature_names, &shared::id_feature_names,
                                                   &shared::date_feature_names})
        datasets::declare_member(declare, *member);
}

void def_feature_access(InterfaceDecl &declare) {
    struct Accessor {
        const char *name, *rows;
    };
    for (const Accessor &accessor : {Accessor{"feature", "all rows"}, Accessor{"feature_training", "the training rows"},
                                     Accessor{"feature_validation", "the validation rows"},
                                     Accessor{"feature_testing", "the testing rows"}}) {
        std::string doc = std::string("The values of feature `name` over ") + accessor.rows +
                          ", restricted to the rows where `mask` holds when it is not empty.";
        declare.method(accessor.name, Sig().self().at("name", "str").at("mask", "str", nb::str("")).returns(declare.ann("S")),
                       doc.c_str());
    }
}

void def_filters_and_type_tests(InterfaceDecl &declare, const DeclaredNames &declared) {
    Sig filter_sig = Sig().self().at("condition", "str");
    declare.method("filter", with_segment(filter_sig, declared).returns(nb::str("AbstractDataset[T,S]")));
    Sig count_sig = Sig().self().at("condition", "str");
    declare.method("filter_count", with_segment(count_sig, declared).returns(declare.ann("int")));

    namespace shared = datasets::shared_members;
    datasets::declare_member(declare, shared::is_target_categorical);
    declare.method("is_numerical", Sig().self().at("afeature", "str").returns(declare.ann("bool")));
    for (const datasets::SharedMethod *member : {&shared::is_categorical_feature, &shared::is_continuous_feature,
                                                 &shared::is_target_continuous, &shared::is_id_feature,
                                                 &shared::is_date_feature, &shared::get_restricted_features})
        datasets::declare_member(declare, *member);
}

void def_profiles(InterfaceDecl &declare, const DeclaredNames &declared) {
    declare
        .method("get_feature_profile", Sig()
                                           .self()
                                           .at("afeature", "str")
                                           .a("feature_vals")
                                           .ann(declare.ann("List[Any]"))
                                           .a("atype")
                                           .ann(declared.FeatureType)
                                           .returns(declared.FeatureDataProfile))
        .method("generate_data_profile",
                Sig().self().at("group_by", "Optional[str]", nb::none()).returns(declared.DataProfile))
        .method("histogram", Sig().self().at("feature_name", "str").at("bins", "int", nb::int_(15)));
    datasets::declare_member(declare, datasets::shared_members::get_feature_categories);
}

void def_segment_statistics(InterfaceDecl &declare, const DeclaredNames &declared) {
    struct Statistic {
        const char *name, *returns;
    };
    namespace shared = datasets::shared_members;
    declare.method("get_segment_data", named_segment_sig(declared).returns(declare.ann("Union[T, S]")));
    datasets::declare_member(declare, shared::all_identical);
    for (const Statistic &statistic : {Statistic{"median", "Number"}, Statistic{"mean", "Number"}})
        declare.method(statistic.name, named_segment_sig(declared).returns(declare.ann(statistic.returns)));
    Sig quantiles_sig = Sig().self().at("name", "str").a("quantile_vals").ann(declare.ann("List[float]"));
    declare.method("quantiles", with_segment(quantiles_sig, declared)
                                    .at("mask", "str", nb::str(""))
                                    .returns(declare.ann("List[Number]")));
    datasets::declare_member(declare, shared::feature_min);
    datasets::declare_member(declare, shared::feature_max);
    // resolved on demand only
    nb::str other_dataset("AbstractDataset[T, S]");
    Sig combined_sig = Sig().self().a("other_dataset").ann(other_dataset).at("name", "str");
    declare.method("feature_combined_std",
                   with_segment(combined_sig, declared).at("mask", "str", nb::str("")).returns(declare.ann("float")));
    declare.method("compare_feature",
                   Sig().self().a("other_dataset").ann(other_dataset).at("afeature", "str").returns(declare.ann("bool")));
}

void def_quality_checks(InterfaceDecl &declare) {
    namespace shared = datasets::shared_members;
    for (const datasets::SharedMethod *member : {&shared::check_column_ordering_violations,
                                                 &shared::check_duplicate_row_violations, &shared::check_missing_ids})
        datasets::declare_member(declare, *member);
}

// metric parameters and the prediction cache
void def_metrics_and_cache(ClassNs &ns, InterfaceDecl &declare, const DeclaredNames &declared) {
    declare.method("get_metric_calculation_params", Sig().self().at("mask", "str", nb::str("")).returns(declare.ann("Tuple")))
        .method("cache_predictions", Sig()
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
    def_profiles(declare, declared);
    def_segment_statistics(declare, declared);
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
