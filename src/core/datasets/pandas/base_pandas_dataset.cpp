// Module zorq_quorvel.core.datasets.pandas.base_pandas_dataset: what the
// simple and the bias pandas datasets share. BasePandasDatasetMixin holds the
// three splits as pandas objects with the role of every column, hands them out,
// turns condition texts into row masks cached per split, and computes segment
// statistics, profiles, histograms, data-quality checks and metric arguments.
// query_eval evaluates a condition on any frame into a NumPy mask.
#include "core/datasets/backend.h"
#include "core/datasets/dataprofile.h"
#include "core/datasets/dataset_interface_support.h"
#include "core/datasets/pandas/base_pandas_dataset_methods_support.h"
#include "core/datasets/pandas/conditions_support.h"
#include "core/datasets/pandas/dataset_state_support.h"
#include "core/datasets/pandas/pandas_dataset_support.h"
#include "host/host.h"
#include "core/datasets/pandas/base_pandas_dataset.h"

#include <string>
#include <vector>

using namespace zq;
using namespace zq::pandas_datasets;
using namespace zq::base_pandas_dataset;

namespace {

const char *kMixinDoc = "\n    Implementation of the Simple dataset class using pandas and numpy\n    ";

// ================================================================ binding

constexpr datasets::BackEnd kBackEnd = datasets::BackEnd::pandas;

void def_module_functions(nb::module_ &m) {
    m.attr("query_eval") = fn(m, "query_eval",
                              Sig().at("df", "pd.DataFrame").at("aquery", "str").returns("Optional[np.ndarray]"),
                              &conditions::query_eval);
    // The checker in front of every evaluation of a condition, for callers
    // that hand a condition to the data library themselves.
    m.attr("check_condition") = fn(
        m, "check_condition", Sig().at("condition", "str").returns("str"), &conditions::checked_condition,
        {"", "",
         "Return the condition when it is a row filter: column names, literals, comparisons, in and not in with "
         "a list of literals, &, |, ~, and, or, not and parentheses. Raise ValueError otherwise."});
}

void def_construction(ClassNs &ns) {
    Sig sig = Sig().self();
    for (const char *name : {"x_train", "y_train", "prediction_train", "x_valid", "y_valid", "prediction_valid",
                             "x_test", "y_test", "prediction_test"})
        sig.at(name, name[0] == 'x' ? "Optional[pd.DataFrame]" : "Optional[pd.Series]", nb::none());
    for (const char *name : {"feature_names", "categorical_features", "continuous_features", "date_features",
                             "id_features"})
        sig.at(name, "Optional[Sequence[str]]", nb::none());
    sig.at("history", "Optional[List[Tuple[str, str, dict]]]", nb::none());
    for (const char *name : {"target_name", "prediction_name", "name"}) sig.at(name, "Optional[str]", nb::none());
    sig.at("target_categorical", "bool", nb::bool_(true));
    sig.at("prediction_categorical", "bool", nb::bool_(true));
    ns.attr("__init__", imp("abc.abstractmethod")(ns.function("__init__", sig, &init_dataset)));
}

void def_identity_and_sizes(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::data_backend, &data_backend);
    datasets::bind_member(ns, kBackEnd, shared::overall_checksum, &overall_checksum);
    datasets::bind_member(ns, kBackEnd, shared::checksum, &checksum);
    datasets::bind_member(ns, kBackEnd, shared::history, &history);
    datasets::bind_member(ns, kBackEnd, shared::id, &identifier);
    datasets::bind_member(ns, kBackEnd, shared::name, &dataset_name);
    datasets::bind_member(ns, kBackEnd, shared::number_of_features, &number_of_features);
    datasets::bind_member(ns, kBackEnd, shared::number_of_id_features, &number_of_id_features);
    datasets::bind_member(ns, kBackEnd, shared::number_of_date_features, &number_of_date_features);
    datasets::bind_member(ns, kBackEnd, shared::number_of_samples, &number_of_samples);
    datasets::bind_member(ns, kBackEnd, shared::number_of_training_samples, &number_of_training_samples);
    datasets::bind_member(ns, kBackEnd, shared::number_of_validation_samples, &number_of_validation_samples);
    datasets::bind_member(ns, kBackEnd, shared::number_of_testing_samples, &number_of_testing_samples);
}

// `_checksum` and `_overall_checksum`: the instance's entries of those names,
// the recorded parts hashed on first read (see pandas_dataset_support.h). A
// value set after the construction replaces the one the parts give, as it did
// when they were hashed at once.
void def_checksum_entries(ClassNs &ns) {
    for (const char *name : {"_checksum", "_overall_checksum"})
        ns.property_rw(
            name, [name](nb::handle self) { return checksum_entry(self, name); },
            [name](nb::handle self, nb::handle value) {
                fill_checksums(self);
                instance_entries(self)[name] = value;
            });
}

// The getter of the columns at the positions held in `positions` of the
// frame held in `frame`, every row.
auto columns_getter(const char *frame, const char *positions) {
    return [frame, positions](nb::handle self) { return columns_at(self, frame, positions); };
}

// Frames by column role: every row, the columns of one role.
void def_frames(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    const char *others = "_non_date_id_indices", *ids = "_id_indices", *dates = "_date_indices";
    datasets::bind_member(ns, kBackEnd, shared::all_features, &all_features);
    datasets::bind_member(ns, kBackEnd, shared::features, columns_getter("_all_features", others));
    datasets::bind_member(ns, kBackEnd, shared::id_features, columns_getter("_all_features", ids));
    datasets::bind_member(ns, kBackEnd, shared::date_features, columns_getter("_all_features", dates));
    datasets::bind_member(ns, kBackEnd, shared::features_training, columns_getter("_x_train", others));
    datasets::bind_member(ns, kBackEnd, shared::id_features_training, columns_getter("_x_train", ids));
    datasets::bind_member(ns, kBackEnd, shared::date_features_training, columns_getter("_x_train", dates));
    datasets::bind_member(ns, kBackEnd, shared::target_training, &target_training);
    datasets::bind_member(ns, kBackEnd, shared::features_validation, columns_getter("_x_valid", others));
    datasets::bind_member(ns, kBackEnd, shared::id_features_validation, columns_getter("_x_valid", ids));
    datasets::bind_member(ns, kBackEnd, shared::date_features_validation, columns_getter("_x_valid", dates));
    datasets::bind_member(ns, kBackEnd, shared::target_validation, &target_validation);
    datasets::bind_member(ns, kBackEnd, shared::features_testing, columns_getter("_x_test", others));
    datasets::bind_member(ns, kBackEnd, shared::id_features_testing, columns_getter("_x_test", ids));
    datasets::bind_member(ns, kBackEnd, shared::date_features_testing, columns_getter("_x_test", dates));
    datasets::bind_member(ns, kBackEnd, shared::target_testing, &target_testing);
    datasets::bind_member(ns, kBackEnd, shared::target, &target);
    datasets::bind_member(ns, kBackEnd, shared::prediction, &prediction);
    datasets::bind_member(ns, kBackEnd, shared::prediction_training, &prediction_training);
    datasets::bind_member(ns, kBackEnd, shared::prediction_validation, &prediction_validation);
    datasets::bind_member(ns, kBackEnd, shared::prediction_testing, &prediction_testing);
}

void def_column_roles(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_role_list(ns, kBackEnd, shared::categorical_features, &categorical_features, &set_categorical_features);
    datasets::bind_role_list(ns, kBackEnd, shared::continuous_features, &continuous_features, &set_continuous_features);
    datasets::bind_member(ns, kBackEnd, shared::all_feature_names, &all_feature_names);
    datasets::bind_member(ns, kBackEnd, shared::feature_names, &feature_names);
    datasets::bind_member(ns, kBackEnd, shared::id_feature_names, &id_feature_names);
    datasets::bind_member(ns, kBackEnd, shared::date_feature_names, &date_feature_names);
    datasets::bind_member(ns, kBackEnd, shared::target_categorical, &target_categorical);
    datasets::bind_member(ns, kBackEnd, shared::prediction_categorical, &prediction_categorical);
    datasets::bind_member(ns, kBackEnd, shared::target_name, &target_name);
    datasets::bind_member(ns, kBackEnd, shared::prediction_name, &prediction_name);
    datasets::bind_member(ns, kBackEnd, shared::has_predictions, &has_predictions);
}

void def_feature_access(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::feature, &feature);
    datasets::bind_member(ns, kBackEnd, shared::feature_training, &feature_training);
    dataset_state::place_memo(ns, "feature_validation", dataset_state::FeatureValidation,
                              datasets::member_function(ns, kBackEnd, shared::feature_validation, &feature_validation));
    datasets::bind_member(ns, kBackEnd, shared::feature_testing, &feature_testing);
}

void def_type_tests(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::is_target_categorical, &is_target_categorical);
    datasets::bind_member(ns, kBackEnd, shared::is_numerical, &is_numerical);
    datasets::bind_member(ns, kBackEnd, shared::is_categorical_feature, &is_categorical_feature);
    datasets::bind_member(ns, kBackEnd, shared::is_continuous_feature, &is_continuous_feature);
    datasets::bind_member(ns, kBackEnd, shared::is_target_continuous, &is_target_continuous);
    datasets::bind_member(ns, kBackEnd, shared::is_id_feature, &is_id_feature);
    datasets::bind_member(ns, kBackEnd, shared::is_date_feature, &is_date_feature);
    datasets::bind_member(ns, kBackEnd, shared::get_restricted_features, &get_restricted_features);
    ns.method("get_dataset_history", Sig().self(), &get_dataset_history);
    ns.method("get_dataset_checksum", Sig().self(), &get_dataset_checksum);
    ns.method("to_dataframe", Sig().self().returns("pd.DataFrame"), &to_dataframe,
              "Return this dataset as a Pandas Dataframe instance");
}

// get_eval, then get_segment_data and filter_count memoised per instance,
// all three over the dataset's state.
void def_segment_conditions(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    nb::object segments = dataset_segments();
    ns.method("get_eval", Sig().self().a("segment").ann(segments).at("condition", "str"), &dataset_state::get_eval);
    dataset_state::place_memo(
        ns, "get_segment_data", dataset_state::SegmentData,
        datasets::member_function(ns, kBackEnd, shared::get_segment_data, &dataset_state::get_segment_data));
    dataset_state::place_memo(
        ns, "filter_count", dataset_state::FilterCount,
        datasets::member_function(ns, kBackEnd, shared::filter_count, &dataset_state::filter_count));
}

void def_segment_statistics(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::get_feature_categories, &get_feature_categories);
    datasets::bind_member(ns, kBackEnd, shared::all_identical, &all_identical);
    datasets::bind_member(ns, kBackEnd, shared::median, &median);
    datasets::bind_member(ns, kBackEnd, shared::mean, &mean);
    datasets::bind_member(ns, kBackEnd, shared::quantiles, &quantiles);
    datasets::bind_member(ns, kBackEnd, shared::feature_min, &feature_min);
    datasets::bind_member(ns, kBackEnd, shared::feature_max, &feature_max);
    datasets::bind_member(ns, kBackEnd, shared::feature_combined_std, &feature_combined_std);
}

void def_quality_checks(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::check_column_ordering_violations, &check_column_ordering_violations);
    datasets::bind_member(ns, kBackEnd, shared::check_duplicate_row_violations, &check_duplicate_row_violations);
    datasets::bind_member(ns, kBackEnd, shared::check_missing_ids, &check_missing_ids);
    datasets::bind_member(ns, kBackEnd, shared::get_metric_calculation_params, &get_metric_calculation_params);
}

void def_profiles(ClassNs &ns) {
    namespace shared = datasets::shared_members;
    datasets::bind_member(ns, kBackEnd, shared::get_feature_profile, &get_feature_profile);
    datasets::bind_member(ns, kBackEnd, shared::generate_data_profile, &generate_data_profile);
    datasets::bind_member(ns, kBackEnd, shared::histogram, &histogram);
}

// The module's names, as its imports bind them.
void def_imports(nb::module_ &m) {
    m.attr("uuid") = imp("uuid");
    m.attr("abstractmethod") = imp("abc.abstractmethod");
    m.attr("lru_cache") = imp("functools.lru_cache");
    m.attr("Number") = imp("numbers.Number");
    from_import(m, "typing",
                {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union", "Generator"});
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    from_import(m, "zorq_quorvel.core.datasets.dataprofile", {"DataProfile", "FeatureDataProfile", "FeatureType"});
    from_import(m, kUtilsModule, {"ensure_mutual_exclusion"});
    from_import(m, kAbstractModule, {"AbstractDataset", "DatasetSegment"});
    from_import(m, "zorq_quorvel.core.datasets.backend", {"DataBackend"});
    from_import(m, kUtilsModule, {"Cache", "str_index"});
}

}  // namespace

ZQ_MODULE(init_core_datasets_pandas_base_pandas_dataset, "zorq_quorvel.core.datasets.pandas.base_pandas_dataset") {
    m.attr("__doc__") = nb::none();
    def_imports(m);
    def_module_functions(m);

    dataset_state::def_state_types(m);

    ClassNs ns(m, "BasePandasDatasetMixin", kMixinDoc);
    def_construction(ns);
    dataset_state::place_fields(ns);
    def_identity_and_sizes(ns);
    def_checksum_entries(ns);
    def_frames(ns);
    def_column_roles(ns);
    def_feature_access(ns);
    def_type_tests(ns);
    def_profiles(ns);
    def_segment_conditions(ns);
    def_segment_statistics(ns);
    def_quality_checks(ns);
    dataset_state::record_own_members(ns);
    datasets::base_pandas_dataset_mixin_class.define(m, ns.make());
}
