// Module zorq_quorvel.core.datasets.pandas.base_pandas_dataset: what the
// simple and the bias pandas datasets share. BasePandasDatasetMixin holds the
// three splits as pandas objects with the role of every column, hands them out,
// turns condition texts into row masks cached per split, and computes segment
// statistics, profiles, histograms, data-quality checks and metric arguments.
// query_eval evaluates a condition on any frame into a NumPy mask.
#include "core/datasets/pandas/aggregate_primitives_pandas_support.h"
#include "core/datasets/backend.h"
#include "core/datasets/dataprofile.h"
#include "core/datasets/dataset_interface_support.h"
#include "core/datasets/pandas/base_pandas_dataset_methods_support.h"
#include "core/datasets/pandas/condition_eval_support.h"
#include "core/datasets/pandas/dataset_state_support.h"
#include "core/datasets/pandas/dataset_classes_support.h"
#include "core/datasets/pandas/checksums_support.h"
#include "core/datasets/tabular_members_support.h"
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
    split_parameters(sig);
    for (const char *name : {"feature_names", "categorical_features", "continuous_features", "date_features",
                             "id_features"})
        sig.at(name, "Optional[Sequence[str]]", nb::none());
    sig.at("history", "Optional[List[Tuple[str, str, dict]]]", nb::none());
    for (const char *name : {"target_name", "prediction_name", "name"}) sig.at(name, "Optional[str]", nb::none());
    sig.at("target_categorical", "bool", nb::bool_(true));
    sig.at("prediction_categorical", "bool", nb::bool_(true));
    ns.attr("__init__", imp("abc.abstractmethod")(ns.function("__init__", sig, &init_dataset)));
}

// `_checksum` and `_overall_checksum`: the instance's entries of those names,
// the recorded parts hashed on first read (see checksums_support.h). A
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

// The state's memo slot of each memoised member.
dataset_state::MemoSlot memo_slot(const std::string &member) {
    if (member == "feature_validation") return dataset_state::FeatureValidation;
    if (member == "get_segment_data") return dataset_state::SegmentData;
    if (member == "filter_count") return dataset_state::FilterCount;
    raise_type_error("The pandas dataset keeps no memo for " + member + ".");
}

void place_memoised(ClassNs &ns, const char *name, nb::object function) {
    dataset_state::place_memo(ns, name, memo_slot(name), std::move(function));
}

void def_own_type_members(ClassNs &ns) {
    ns.method("get_dataset_history", Sig().self(), &get_dataset_history);
    ns.method("get_dataset_checksum", Sig().self(), &get_dataset_checksum);
}

// get_eval, before get_segment_data and filter_count, all three over the
// dataset's state.
void def_get_eval(ClassNs &ns) {
    ns.method("get_eval", Sig().self().a("segment").ann(dataset_segments()).at("condition", "str"),
              &dataset_state::get_eval);
}

// The pandas bodies of the members every tabular dataset mixin binds: those
// named as the members, then the pandas dataset's own.
datasets::TabularMembers pandas_members() {
    datasets::TabularMembers members;
    ZQ_TABULAR_MEMBERS_NAMED_ALIKE(ZQ_BODY_OF_ITS_NAME, members)
    members.id = &identifier;
    members.name = &dataset_name;
    ZQ_TABULAR_MEMBERS_BY_FRAME(ZQ_BODY_OF_ITS_NAME, members)
    datasets::fill_frames_by_role(members, {"_all_features", "_x_train", "_x_valid", "_x_test"},
                                  {"_non_date_id_indices", "_id_indices", "_date_indices"}, &columns_getter);
    // feature_validation, get_segment_data and filter_count are memoised per
    // instance, over the dataset's state
    members.feature_validation_memoised = true;
    members.own_after_type_tests = &def_own_type_members;
    members.own_before_segment_queries = &def_get_eval;
    members.get_segment_data = &dataset_state::get_segment_data;
    members.filter_count = &dataset_state::filter_count;
    members.get_metric_calculation_params = &get_metric_calculation_params;
    members.place_memoised = &place_memoised;
    return members;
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
    // the aggregates the scans ask of a pandas dataset
    pandas_aggregates::register_pandas_backend();

    dataset_state::def_state_types(m);

    ClassNs ns(m, "BasePandasDatasetMixin", kMixinDoc);
    def_construction(ns);
    dataset_state::place_fields(ns);
    datasets::bind_tabular_members(ns, kBackEnd, pandas_members());
    def_checksum_entries(ns);
    dataset_state::record_own_members(ns);
    datasets::base_pandas_dataset_mixin_class.define(m, ns.make());
}
