// Module zorq_quorvel.core.datasets.pandas.simple_pandas_dataset: the pandas
// dataset for plain (non-fairness) work and its prediction cache.
#include "core/datasets/concrete_members_support.h"
#include "core/datasets/pandas/base_pandas_dataset_methods_support.h"
#include "core/datasets/pandas/checksums_support.h"
#include "core/datasets/pandas/dataset_classes_support.h"
#include "core/datasets/pandas/filter_compare_cache_support.h"
#include "core/datasets/pandas/masks_and_values_support.h"
#include "core/datasets/pandas/prediction_caches_support.h"
#include "host/class_hooks.h"
#include "host/host.h"

#include <utility>
#include <vector>

using namespace zq;
using namespace zq::pandas_datasets;

namespace {

// Builds two Python classes, a prediction cache and a dataset, from free functions that take the
// Python object as `self` and keep its state in Python attributes. Constructing a dataset runs the
// shared pandas initialisation, then records the checksums, then starts without a prediction
// cache; cache_predictions later passes rows and labels to store_predictions with the registered
// cache class. Reads of a cache go through its stored masks first, then through condition
// evaluation, and get_cache_query is memoised until the frame, labels or masks are replaced. The
// module body defines the cache class before the dataset class, whose annotations name it.
const char *kDatasetClass = "SimplePandasDataset";
const char *kCacheClass = "SimplePandasPredictionCache";

// ================================================================ prediction cache

void init_cache(nb::handle self, nb::handle df, nb::handle target_label, nb::handle predicted_label) {
    // Has to run before set_cache: store_cache ends by adding 1 to `_cache_generation`, which
    // fails if the attribute is not there yet. It also sets `_eval_cache` to None, which
    // get_cache_query reads on every miss of its memo.
    start_cache(self);
    replaceable(self, "set_cache", kSubclassHook)(df, target_label, predicted_label);
}

// Replaces the frame and both labels but leaves `_eval_cache` alone. The stored frame is
// renumbered from 0, so masks apply by row position and not by the caller's index. The two
// attribute names must match those get_target and get_predicted look up.
void set_cache(nb::handle self, nb::handle df, nb::handle target_label, nb::handle predicted_label) {
    store_cache(self, df, {{"_target_label", target_label}, {"_predicted_label", predicted_label}});
}

// The rows the condition selects: those of the dataset's stored mask for the
// text when it has one, else the rows where the condition holds on the
// cached frame (the native road, or the evaluator, handed the one reading of
// the text).
nb::object get_cache_query(nb::handle self, nb::handle condition) {
    // The same plain text is the key into the stored masks and the input of the condition reader,
    // so both work on one form of the condition.
    nb::str text = conditions::plain_condition(condition);
    nb::object frame = self.attr("_cache");
    nb::object masks = self.attr("_eval_cache");
    // A stored mask wins before the text is read at all, so its key need not be a condition the
    // grammar accepts. No masks, an unknown key or a value that is not one truth value per row
    // gives an invalid object and falls through to evaluation.
    nb::object rows = rows_of_stored_mask(frame, masks, text);
    if (rows.is_valid()) return rows;
    const kernels::ConditionCheck verdict = conditions::read_condition(conditions::condition_text(text));
    // The masks are passed on although the whole text had no usable one, since a single clause of
    // the condition may still have its own.
    nb::object positions = native_read_positions(frame, masks, text, verdict);
    if (positions.is_valid()) return take(frame, positions);
    return frame.attr("loc")[conditions::eval_checked_mask(frame, text, verdict)];
}

// There is no protected column here, so get_protected answers None for any condition and does not
// look at the condition at all. The two handles keep the shape def_cache_accessors binds, self and
// condition.
nb::object no_protected(nb::handle, nb::handle) { return nb::none(); }

// ================================================================ the dataset

// The checksum of every part, in the order of the checksum dictionary,
// hashed when first read; an algorithmic dataset (a filtered copy) hashes
// nothing.
void store_checksums(nb::handle self, bool algorithmic) {
    // Pairs of checksum key and the attribute of `self` that holds the column. Both branches below
    // walk this list, so a part added here is covered for hashed and algorithmic datasets alike.
    std::vector<std::pair<const char *, const char *>> series = {
        {"y_train", "_y_train"}, {"y_valid", "_y_valid"}, {"y_test", "_y_test"}};
    // Prediction keys exist only when the dataset has predictions: six parts without them (three
    // x, three y), nine with them.
    if (truthy(self.attr("has_predictions"))) {
        series.push_back({"prediction_train", "_prediction_train"});
        series.push_back({"prediction_valid", "_prediction_valid"});
        series.push_back({"prediction_test", "_prediction_test"});
    }
    if (algorithmic) {
        // An algorithmic dataset gets the same keys as a hashed one, so a lookup by part still
        // succeeds. The value "0" carries no information about the rows: two filtered copies with
        // the same parts have equal checksums whatever they contain.
        nb::dict checksums = stored_checksums(self);
        for (const char *key : {"x_train", "x_valid", "x_test"}) checksums[key] = nb::str("0");
        for (auto &[key, field] : series) checksums[key] = nb::str("0");
        instance_entries(self)["_overall_checksum"] = nb::str("0");
        return;
    }
    // The last field is false for the three feature frames and true for the label and prediction
    // columns appended below.
    std::vector<ChecksumPart> parts = {{"x_train", self.attr("_x_train"), false},
                                       {"x_valid", self.attr("_x_valid"), false},
                                       {"x_test", self.attr("_x_test"), false}};
    for (auto &[key, field] : series) parts.push_back({key, self.attr(field), true});
    defer_checksums(self, simple_dataset_module, parts);
}

// The base initialisation comes first because store_checksums reads the split attributes and
// `has_predictions` from `self`. `is_algorithmic` is not passed to the base; it only chooses how
// checksums are recorded. On a new dataset get_predictions_cache returns None.
void init_dataset(nb::handle self, nb::handle x_train, nb::handle y_train, nb::handle prediction_train,
                  nb::handle x_valid, nb::handle y_valid, nb::handle prediction_valid, nb::handle x_test,
                  nb::handle y_test, nb::handle prediction_test, nb::handle feature_names,
                  nb::handle categorical_features, nb::handle continuous_features, nb::handle date_features,
                  nb::handle id_features, nb::handle history, nb::handle target_name, nb::handle prediction_name,
                  nb::handle name, nb::handle target_categorical, nb::handle prediction_categorical,
                  nb::handle is_algorithmic) {
    base_pandas_dataset::init_dataset(self, x_train, y_train, prediction_train, x_valid, y_valid, prediction_valid,
                                      x_test, y_test, prediction_test, feature_names, categorical_features,
                                      continuous_features, date_features, id_features, history, target_name,
                                      prediction_name, name, target_categorical, prediction_categorical);
    store_checksums(self, truthy(is_algorithmic));
    self.attr("_prediction_cache") = nb::none();
}

// The sample counts are compared first, and a mismatch gives False without looking at the
// feature's values.
nb::object compare_feature(nb::handle self, nb::handle other_dataset, nb::handle afeature) {
    return nb::bool_(same_sample_count(self, other_dataset) && same_feature(self, other_dataset, afeature));
}

// A copy of the dataset with the rows where the condition holds in the
// splits the segment selects; the copy is algorithmic (hashes nothing).
nb::object filter(nb::handle self, nb::handle condition, nb::handle dataset_segment) {
    nb::dict arguments;
    filtered_splits(self, condition, dataset_segment, &pandas_mask, false, arguments);
    // The keys from here on are keyword names of init_sig, so renaming a parameter there means
    // renaming it here too.
    arguments["feature_names"] = self.attr("all_feature_names");
    arguments["categorical_features"] = self.attr("categorical_features");
    arguments["continuous_features"] = self.attr("continuous_features");
    arguments["date_features"] = self.attr("date_feature_names");
    arguments["id_features"] = self.attr("id_feature_names");
    arguments["history"] = self.attr("history");
    arguments["name"] = filtered_name(self, condition);
    arguments["target_name"] = self.attr("target_name");
    arguments["target_categorical"] = self.attr("target_categorical");
    arguments["is_algorithmic"] = nb::bool_(true);
    // Constructs the registered dataset class and not the type of `self`, so filtering an instance
    // of a subclass does not yield that subclass.
    return call_kw(simple_pandas_dataset_class.get(), nb::tuple(), arguments);
}

// The condition is applied before storing, so later queries on the cache see only the kept rows.
// If 30 of 100 rows match, the cache holds 30, renumbered 0 to 29. The labels follow the cache
// constructor's order, target then predicted; swapping them would make get_target return
// predictions.
void cache_predictions(nb::handle self, nb::handle predictions, nb::handle prediction_name, nb::handle condition) {
    nb::object rows = nb::borrow(predictions);
    if (!is_empty_text(condition)) rows = conditions::query_rows(predictions, condition);
    store_predictions(self, simple_prediction_cache_class.get(), rows,
                      {self.attr("target_name"), prediction_name});
}

// ================================================================ binding

nb::object def_prediction_cache(nb::module_ &m, nb::handle prediction_cache_base) {
    ClassNs ns(m, kCacheClass);
    Sig labels = Sig().self().at("df", "pd.DataFrame").at("target_label", "str").at("predicted_label", "str");
    ns.method("__init__", labels, &init_cache);
    // The memoised form is required, not just faster: store_cache calls `cache_clear` on this
    // attribute, which a plain method does not have, so even constructing a cache would fail.
    memoised_method(ns, "get_cache_query",
                    ns.function("get_cache_query", Sig().self().a("condition"), &get_cache_query));
    def_cache_accessors(ns, &no_protected);
    ns.method("set_cache", labels, &set_cache);
    return ns.make(nb::make_tuple(pandas_generic(prediction_cache_base)));
}

// Parameters stand in the order of init_dataset's arguments, after the split parameters added
// first. `is_algorithmic` defaults to False, so a dataset built directly gets real checksums.
Sig init_sig() {
    Sig sig = Sig().self();
    split_parameters(sig);
    return sig.at("feature_names", "Optional[Sequence[str]]", nb::none())
        .at("categorical_features", "Optional[Sequence[str]]", nb::none())
        .at("continuous_features", "Optional[Sequence[str]]", nb::none())
        .at("date_features", "Optional[Sequence[str]]", nb::none())
        .at("id_features", "Optional[Sequence[str]]", nb::none())
        .at("history", "Optional[List]", nb::none())
        .at("target_name", "Optional[str]", nb::none())
        .at("prediction_name", "Optional[str]", nb::none())
        .at("name", "Optional[str]", nb::none())
        .at("target_categorical", "bool", nb::bool_(true))
        .at("prediction_categorical", "bool", nb::bool_(true))
        .at("is_algorithmic", "bool", nb::bool_(false));
}

datasets::ConcreteMembers concrete_members(nb::handle prediction_cache_class) {
    datasets::ConcreteMembers members;
    members.filter = &filter;
    members.compare_feature = &compare_feature;
    members.cache_predictions = &cache_predictions;
    members.get_predictions_cache = &get_predictions_cache;
    members.dataset_class = kDatasetClass;
    members.other_dataset_annotation = nb::str("AbstractDataset[pd.DataFrame, pd.Series]");
    members.compare_feature_returns = annotation("bool");
    members.predictions_annotation = annotation("pd.DataFrame");
    members.predictions_cache_returns = predictions_cache_annotation(kCacheClass, prediction_cache_class);
    return members;
}

void def_dataset_members(ClassNs &ns, nb::handle prediction_cache_class) {
    ns.method("__init__", init_sig(), &init_dataset);
    datasets::bind_concrete_members(ns, concrete_members(prediction_cache_class));
}

// Runs before the class definitions, since the module body takes PredictionCache,
// BasePandasDatasetMixin and SimpleDataset from the module's own attributes.
void def_imports(nb::module_ &m) {
    from_import(m, kUtilsModule, {"hash_pandas_df"});
    from_import(m, "zorq_quorvel.core.datasets.simple_dataset", {"SimpleDataset"});
    from_import(m, kAbstractModule, {"AbstractDataset", "DatasetSegment", "PredictionCache"});
    from_import(m, kBaseModule, {"BasePandasDatasetMixin"});
}

}  // namespace

ZQ_MODULE(init_core_datasets_pandas_simple_pandas_dataset, "zorq_quorvel.core.datasets.pandas.simple_pandas_dataset") {
    def_imports(m);
    nb::object cache_class = def_prediction_cache(m, m.attr("PredictionCache"));
    simple_prediction_cache_class.define(m, cache_class);

    ClassNs ns(m, kDatasetClass, "Implementation of the Simple dataset class using pandas and numpy");
    def_dataset_members(ns, cache_class);
    // The mixin precedes SimpleDataset in the bases, so where both define a member, Python's
    // lookup finds the mixin's.
    simple_pandas_dataset_class.define(
        m, ns.make(nb::make_tuple(m.attr("BasePandasDatasetMixin"), pandas_generic(m.attr("SimpleDataset")))));
}
