// Module zorq_quorvel.core.datasets.abstract_dataset: the interface through
// which scans, metrics, pipelines, segment trees and the store read a user's
// tabular data, whatever library holds it. T is the back end's table type, S
// its type for the values of one column.
#include "core/datasets/interface_decl.h"

using namespace zq;
using zq::datasets::InterfaceDecl;

namespace {

// the shared parameters of the row-reading members
// dataset_segment: DatasetSegment = DatasetSegment.ALL
Sig &segment(Sig &s, nb::handle all) {
    return s.a("dataset_segment", nb::borrow(all)).ann(nb::borrow(all.type()));
}

}  // namespace

ZQ_MODULE(init_core_datasets_abstract_dataset, "zorq_quorvel.core.datasets.abstract_dataset") {
    m.attr("__doc__") = "Define Abstract Dataset class";

    nb::object backend = import_module("zorq_quorvel.core.datasets.backend");
    nb::object dataprofile = import_module("zorq_quorvel.core.datasets.dataprofile");
    nb::dict names;
    datasets::publish(m, names, "DataBackend", backend.attr("DataBackend"));
    nb::object DataProfile = datasets::publish(m, names, "DataProfile", dataprofile.attr("DataProfile"));
    nb::object FeatureDataProfile =
        datasets::publish(m, names, "FeatureDataProfile", dataprofile.attr("FeatureDataProfile"));
    nb::object FeatureType = datasets::publish(m, names, "FeatureType", dataprofile.attr("FeatureType"));

    nb::object Tv = datasets::publish(m, names, "T", datasets::type_var(m, "T"));
    nb::object Sv = datasets::publish(m, names, "S", datasets::type_var(m, "S"));

    nb::object DatasetSegment = datasets::publish(m, names, "DatasetSegment",
                                                  make_enum(m, "DatasetSegment",
                                                            {
                                                                {"ALL", nb::int_(0)},
                                                                {"TRAINING", nb::int_(1)},
                                                                {"VALIDATION", nb::int_(2)},
                                                                {"TESTING", nb::int_(3)},
                                                            }));
    nb::object ALL = DatasetSegment.attr("ALL");
    names["Number"] = imp("numbers.Number");

    nb::object generic_ts = imp("typing.Generic")[tup({Tv, Sv})];
    nb::str empty("");

    // ------------------------------------------------------------ PredictionCache
    {
        ClassNs ns(m, "PredictionCache");
        InterfaceDecl d(ns, names);
        d.method("get_data", Sig().self().at("condition", "str").returns(d.ann("T")));
        d.method("get_target", Sig().self().at("condition", "str", empty).returns(d.ann("Union[S, str]")));
        d.method("get_protected",
                 Sig().self().at("condition", "str", empty).returns(d.ann("Optional[Union[S, str]]")));
        d.method("get_predicted", Sig().self().at("condition", "str", empty).returns(d.ann("Union[S, str]")));
        datasets::publish(m, names, "PredictionCache", ns.make_abc(generic_ts));
    }

    // ------------------------------------------------------------ AbstractDataset
    ClassNs ns(m, "AbstractDataset", "\n    Abstract dataset class\n    ");
    InterfaceDecl d(ns, names);
    nb::str other_ann("AbstractDataset[T, S]");  // resolved on demand only

    // identity and checksums
    d.property("data_backend", "DataBackend")
        .property("overall_checksum", "str")
        .property("checksum", "Dict[str, str]")
        .property("history", "List[Tuple[str, str, dict]]")
        .property("id", "str")
        .property("name", "str");

    // counts
    for (const char *p : {"number_of_features", "number_of_id_features", "number_of_date_features",
                          "number_of_samples", "number_of_training_samples", "number_of_validation_samples",
                          "number_of_testing_samples"})
        d.property(p, "int");

    // whole and per-split tables
    d.property("all_features", "T").property("features", "T").property("id_features", "T").property("date_features", "T");
    for (const char *split : {"training", "validation", "testing"}) {
        std::string sfx = std::string("_") + split;
        for (const char *p : {"features", "id_features", "date_features"})
            d.property((std::string(p) + sfx).c_str(), "T");
        d.property(("target" + sfx).c_str(), "S");
    }
    d.property("target", "S");

    // predictions and target kind
    d.property("prediction_name", "Optional[str]")
        .property("has_predictions", "bool")
        .property("prediction", "S")
        .property("prediction_training", "S")
        .property("prediction_validation", "S")
        .property("prediction_testing", "S")
        .property("target_categorical", "bool")
        .property("prediction_categorical", "bool");

    // column roles and names
    d.property("categorical_features", "Tuple[str, ...]", "The names of the categorical features.")
        .setter("categorical_features", "Sequence[str]")
        .property("continuous_features", "Tuple[str, ...]", "The names of the continuous features.")
        .setter("continuous_features", "Sequence[str]")
        .property("target_name", "str", "The name of the target column.")
        .property("all_feature_names", "Tuple[str, ...]",
                  "The names of all features, id and date features included.")
        .property("feature_names", "Tuple[str, ...]",
                  "The names of the features that are neither id nor date features.")
        .property("id_feature_names", "Tuple[str, ...]", "The names of the id features.")
        .property("date_feature_names", "Tuple[str, ...]", "The names of the date features.");

    // single-feature access
    struct Accessor {
        const char *name, *doc;
    };
    for (const Accessor &acc : {
             Accessor{"feature", "The values of feature `name` over all rows, restricted to the rows where `mask` "
                                 "holds when it is not empty."},
             Accessor{"feature_training", "The values of feature `name` over the training rows, restricted to the "
                                          "rows where `mask` holds when it is not empty."},
             Accessor{"feature_validation", "The values of feature `name` over the validation rows, restricted to "
                                            "the rows where `mask` holds when it is not empty."},
             Accessor{"feature_testing", "The values of feature `name` over the testing rows, restricted to the "
                                         "rows where `mask` holds when it is not empty."},
         })
        d.method(acc.name, Sig().self().at("name", "str").at("mask", "str", empty).returns(d.ann("S")), acc.doc);

    // filters
    {
        Sig s = Sig().self().at("condition", "str");
        d.method("filter", segment(s, ALL).returns(nb::str("AbstractDataset[T,S]")));
    }
    {
        Sig s = Sig().self().at("condition", "str");
        d.method("filter_count", segment(s, ALL).returns(d.ann("int")));
    }

    // type tests
    d.method("is_target_categorical", Sig().self().returns(d.ann("bool")))
        .method("is_numerical", Sig().self().at("afeature", "str").returns(d.ann("bool")))
        .method("is_categorical_feature", Sig().self().at("afeature", "str").returns(d.ann("bool")))
        .method("is_continuous_feature", Sig().self().at("afeature", "str").returns(d.ann("bool")))
        .method("is_target_continuous", Sig().self().returns(d.ann("bool")))
        .method("is_id_feature", Sig().self().at("afeature", "str").returns(d.ann("bool")))
        .method("is_date_feature", Sig().self().at("afeature", "str").returns(d.ann("bool")))
        .method("get_restricted_features", Sig().self().returns(d.ann("Tuple[str, ...]")));

    // profiles and histograms
    d.method("get_feature_profile", Sig()
                                        .self()
                                        .at("afeature", "str")
                                        .a("feature_vals")
                                        .ann(d.ann("List[Any]"))
                                        .a("atype")
                                        .ann(FeatureType)
                                        .returns(FeatureDataProfile))
        .method("generate_data_profile", Sig().self().at("group_by", "Optional[str]", nb::none()).returns(DataProfile))
        .method("histogram", Sig().self().at("feature_name", "str").at("bins", "int", nb::int_(15)));
    {
        Sig s = Sig().self().at("name", "str");
        d.method("get_feature_categories", segment(s, ALL).at("mask", "str", empty).returns(d.ann("Tuple[Any, ...]")));
    }

    // segment statistics
    struct Stat {
        const char *name, *ret;
    };
    for (const Stat &st : {Stat{"get_segment_data", "Union[T, S]"}, Stat{"all_identical", "bool"},
                           Stat{"median", "Number"}, Stat{"mean", "Number"}}) {
        Sig s = Sig().self().at("name", "str");
        d.method(st.name, segment(s, ALL).at("mask", "str", empty).returns(d.ann(st.ret)));
    }
    {
        Sig s = Sig().self().at("name", "str").a("quantile_vals").ann(d.ann("List[float]"));
        d.method("quantiles", segment(s, ALL).at("mask", "str", empty).returns(d.ann("List[Number]")));
    }
    for (const char *st : {"feature_min", "feature_max"}) {
        Sig s = Sig().self().at("name", "str");
        d.method(st, segment(s, ALL).at("mask", "str", empty).returns(d.ann("Any")));
    }
    {
        Sig s = Sig().self().a("other_dataset").ann(other_ann).at("name", "str");
        d.method("feature_combined_std", segment(s, ALL).at("mask", "str", empty).returns(d.ann("float")));
    }
    d.method("compare_feature",
             Sig().self().a("other_dataset").ann(other_ann).at("afeature", "str").returns(d.ann("bool")));

    // data-quality checks
    nb::object opt_names = d.ann("Optional[Tuple[str, ...]]");
    d.method("check_column_ordering_violations", Sig()
                                                     .self()
                                                     .at("gt_feature", "str")
                                                     .at("lt_feature", "str")
                                                     .a("ids", nb::none())
                                                     .ann(opt_names)
                                                     .returns(d.ann("Iterable")))
        .method("check_duplicate_row_violations", Sig()
                                                      .self()
                                                      .a("duplicate_features_subset", nb::none())
                                                      .ann(opt_names)
                                                      .a("ids", nb::none())
                                                      .ann(opt_names)
                                                      .returns(d.ann("Iterable")))
        .method("check_missing_ids", Sig()
                                         .self()
                                         .at("id_feature", "str")
                                         .at("primary_ids", "Optional[List[str]]", nb::none())
                                         .returns(d.ann("Iterable")));

    // metric parameters and the prediction cache
    d.method("get_metric_calculation_params", Sig().self().at("mask", "str", empty).returns(d.ann("Tuple")))
        .method("cache_predictions", Sig()
                                         .self()
                                         .a("predictions")
                                         .ann(Tv)
                                         .at("prediction_name", "str")
                                         .at("condition", "str")
                                         .returns(nb::none()));
    // concrete: a dataset without a cache answers None
    ns.ns["get_predictions_cache"] =
        d.noop("get_predictions_cache", Sig().self().returns(d.ann("Optional[PredictionCache[T, S]]")));

    m.attr("AbstractDataset") = ns.make_abc(generic_ts);
}
