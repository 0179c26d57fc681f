// Module zorq_quorvel.core.snapshots.snapshots: the snapshot that binds a
// dataset, an optional comparison dataset and a model to a project, its scan
// operations, and the manager through which a project makes and finds them.
//
// A new snapshot announces itself on the event bus; the store's handlers
// record it and give it its key. A scan operation either hands its work to a
// scan class, which records its own scan, or runs analysis pipelines inside a
// recorded pipeline scan (see pipeline_scan_support.h).
#include <functional>

#include "core/algorithms/concept_drift_decision_tree.h"
#include "core/algorithms/drift_decision_tree.h"
#include "core/biasparams.h"
#include "core/calculation_handlers.h"
#include "core/datasets/abstract_dataset.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/backend.h"
#include "core/datasets/bias_dataset.h"
#include "core/config.h"
#include "core/scans.h"
#include "core/snapshot_stage.h"
#include "core/store.h"
#include "core/datasets/dataset_arguments_support.h"
#include "core/db/models/scan.h"
#include "core/db/models/session.h"
#include "core/db/models/snapshot.h"
#include "core/issues/issues.h"
#include "core/metrics/accuracy/metrics.h"
#include "core/measures/measure_defaults_support.h"
#include "core/measures/measures.h"
#include "core/models/model.h"
#include "core/pipelines/data_issues_pipeline/data_issues_pipeline.h"
#include "core/pipelines/root_cause_search_support.h"
#include "core/metrics/bias/metrics.h"
#include "core/metrics/registries_support.h"
#include "core/snapshots/pipeline_scan_support.h"
#include "core/snapshots/snapshot_class_support.h"
#include "core/snapshots/scan_documentation_support.h"
#include "core/snapshots/snapshot_scans/abstract_scan.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/snapshots/snapshot_scans/accuracy_scans.h"
#include "core/snapshots/snapshot_scans/bias_metrics_scans.h"
#include "core/snapshots/snapshot_scans/bias_params_support.h"
#include "core/snapshots/snapshot_scans/categorical_data_metrics_scan.h"
#include "core/snapshots/snapshot_scans/concept_drift_metrics_scan.h"
#include "core/snapshots/snapshot_scans/distribution_change_snapshot.h"
#include "core/snapshots/snapshot_scans/drift_metrics_scan.h"
#include "core/snapshots/snapshot_scans/duplicate_row_scans.h"
#include "core/snapshots/snapshot_scans/leakage_scans.h"
#include "core/snapshots/snapshot_scans/missing_data_scans.h"
#include "core/snapshots/snapshot_scans/missing_unknown_feature_scan.h"
#include "core/snapshots/snapshot_scans/mixed_datatypes_scan.h"
#include "core/snapshots/snapshot_scans/outlier_scans.h"
#include "core/snapshots/snapshot_scans/sparsity_scans.h"
#include "core/snapshots/snapshot_scans/drift_threshold_support.h"
#include "core/snapshots/snapshot_scans/predictions_support.h"
#include "core/snapshots/snapshot_scans/scan_operation_support.h"
#include "host/names.h"
#include "host/unused_keywords.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace zq;
using namespace zq::snapshots;

namespace {

using Keywords = std::vector<std::pair<const char *, nb::handle>>;

// Optional analyses, refused when this version does not carry them.
constexpr PackageModule expectations_module{"zorq_quorvel.core.expectations"};
constexpr PackageModule ge_pipeline_module{"zorq_quorvel.core.pipelines.ge_pipeline"};
constexpr PackageModule fingerprint_package{"zorq_quorvel.core.pipelines.fingerprint"};

// The measure registries: lists users extend and tests replace, read at each scan.
using measures::kMeasureRegistry;
using measures::measures_package;

// Builds the Python keyword dictionary from name and handle pairs. A name that stands twice in the
// list keeps its later value, since each assignment replaces the entry before it.
nb::dict keywords(const Keywords &entries) {
    nb::dict result;
    for (const auto &[name, value] : entries) result[name] = value;
    return result;
}

// scan_class.scan(snapshot=self, **arguments)
nb::object delegate(const ModuleObject &scan_class, nb::handle self, const Keywords &entries, nb::dict extras = nb::dict()) {
    // The snapshot sits in the dictionary while the extras are added, because that is how a
    // caller's own `snapshot` keyword collides and is refused. It is taken out again before the
    // call: scan() receives the snapshot as its own argument, next to the dictionary.
    nb::dict arguments = keywords({{"snapshot", self}});
    // The declared parameters go in before the extras, so an extra that repeats one of them meets
    // an existing entry instead of silently replacing it.
    for (const auto &[name, value] : entries) arguments[name] = value;
    add_extras(arguments, extras, scan_class.name());  // an extra `snapshot` is refused as a second value
    nb::del(arguments["snapshot"]);
    return snapshot_scans::scan(scan_class.get(), self, arguments);
}

// Raises on the first entry found, so the message names one keyword even when several are surplus.
// An empty dictionary passes through without effect.
void refuse_extras(const char *operation, nb::dict extras) {
    for (auto entry : extras)
        raise_type_error(std::string(operation) + "() got an unexpected keyword argument " + zq::repr(entry.first));
}

// ------------------------------------------------------------ methods that hand on to a scan class

using snapshot_scans::ScanParameters;

// What a scan method does with keywords beyond its own: it has none
// (no **kwargs), refuses them, or hands them on to the scan class.
enum class Further { None, Refused, PassedOn };

// Whom the scan's messages name: the scan class ("OutlierScan.scan") or
// the Snapshot method ("scan_outliers").
enum class Named { ScanClass, Method };

// The body of a Snapshot method that hands its declared parameters, by
// their declared names, to a scan class's scan.
struct HandOnTo {
    // Both pointers are borrowed, not owned. What they point at must outlive the bound method,
    // which holds here because the callers pass scan classes and parameter lists that exist for
    // the whole run of the program.
    const ModuleObject *scan_class;
    // Points at the first element of a parameter list. The length is not kept here; it is fixed by
    // the type of the HandOn that derives from this struct.
    const snapshot_scans::ScanParameter *const *parameters;
    // The Python name of the method. It serves the message that refuses extras, and the scan's own
    // messages when `named` is Named::Method.
    const char *method;
    Named named;

    // Pairs the values with the declared parameter names by position: the first value takes the
    // name of the first parameter, and so on. The values must therefore come in declaration order
    // and number no more than the parameters, as nothing in the loop checks the end of the list.
    // HandOn guarantees this, because it takes one handle for each index of that list.
    nb::object run(nb::handle self, std::initializer_list<nb::handle> values, nb::dict extras) const {
        // Stays empty for Named::ScanClass. For Named::Method the object is made before the
        // hand-over and lives until run returns, so the method's name is in force for the whole
        // scan and is dropped on an exception as well.
        std::optional<snapshot_scans::OperationName> started;
        if (named == Named::Method) started.emplace(method);
        Keywords entries;
        const snapshot_scans::ScanParameter *const *parameter = parameters;
        // The increment steps through the parameter list in time with the values. With parameters
        // {thresholds, metric_filter} and values {t, f} the entries become thresholds=t and
        // metric_filter=f.
        for (nb::handle value : values) entries.emplace_back((*parameter++)->name, value);
        return delegate(*scan_class, self, entries, extras);
    }
};

// Ignores its index and always gives nb::handle. Expanding HandleFor<I>... over the indices 0, 1,
// 2 thus writes a parameter list of three handles, which is how a call operator gets as many
// arguments as a scan declares parameters.
template <std::size_t>
using HandleFor = nb::handle;

// Declared without a body on purpose of the specializations below: an index sequence paired with
// one of the three Further values selects one of them, and anything else fails to compile.
template <class Indices, Further further>
struct HandOn;

// The form for a method without **kwargs. The call operator takes exactly the declared values, and
// the scan class gets an empty dictionary of extras.
template <std::size_t... I>
struct HandOn<std::index_sequence<I...>, Further::None> : HandOnTo {
    nb::object operator()(nb::handle self, HandleFor<I>... values) const { return run(self, {values...}, nb::dict()); }
};

// The form for a method whose signature accepts **kwargs only to refuse them with a message of its
// own. The trailing dictionary is part of the call operator, so the bound signature must end in
// stars("kwargs").
template <std::size_t... I>
struct HandOn<std::index_sequence<I...>, Further::Refused> : HandOnTo {
    nb::object operator()(nb::handle self, HandleFor<I>... values, nb::dict extras) const {
        // Comes before run, so a misspelt keyword is reported before the scan class is called at
        // all.
        refuse_extras(method, extras);
        return run(self, {values...}, nb::dict());
    }
};

// The form whose surplus keywords travel on to the scan class. They are merged in delegate, where
// one that repeats a declared name is refused. The bound signature must end in stars("kwargs")
// here too.
template <std::size_t... I>
struct HandOn<std::index_sequence<I...>, Further::PassedOn> : HandOnTo {
    nb::object operator()(nb::handle self, HandleFor<I>... values, nb::dict extras) const {
        return run(self, {values...}, extras);
    }
};

// `method`'s body: its parameters, declared in `parameters`, handed to
// `scan_class`.
template <Further further = Further::None, std::size_t N>
HandOn<std::make_index_sequence<N>, further> hand_on(const ModuleObject &scan_class, ScanParameters<N> &parameters,
                                                     const char *method, Named named = Named::ScanClass) {
    // N is deduced from the parameter list, so the number of handles the body accepts follows the
    // declaration without being written again. Adding a parameter to a list changes the signature
    // and the body together.
    HandOn<std::make_index_sequence<N>, further> body;
    body.scan_class = &scan_class;
    // The reference to the list becomes a pointer to its first element; the list itself is not
    // copied.
    body.parameters = parameters;
    body.method = method;
    body.named = named;
    return body;
}

// A Snapshot method's signature from its scan's declarations.
template <std::size_t N>
Sig method_sig(ScanParameters<N> &parameters, nb::handle module,
               snapshot_scans::MethodForm form = snapshot_scans::MethodForm::Declared) {
    // Starts with self and lets the declarations add the rest in their order. A method's signature
    // and its hand_on body have to be built from the same list, since the body knows the values by
    // position alone: with two different lists a value would travel under another parameter's
    // name.
    Sig sig = Sig().self();
    snapshot_scans::method_parameters(sig, parameters, module, form);
    return sig;
}

// Whether the scan's code reads the dataset's columns in place: its back end
// keeps its rows in this process.
bool columns_in_process(nb::handle dataset) { return primitives::rows_of(dataset) == primitives::Rows::InProcess; }
// Whether its back end keeps its rows in another engine (read only through
// the aggregate primitives and the calculations the back end registers).
bool rows_elsewhere(nb::handle dataset) { return primitives::rows_of(dataset) == primitives::Rows::Elsewhere; }

// Decides by where the rows are kept, not by the back end's name; the name is read just for the
// message. A back end other than pandas passes as long as its rows are held in this process.
void require_pandas(nb::handle self, const char *operation) {
    nb::object backend = self.attr("dataset").attr("data_backend");
    if (!columns_in_process(self.attr("dataset")))
        raise(nb::handle(PyExc_NotImplementedError), std::string(operation) + " not implemented for " + zq::str(backend) + " backend.");
}

// Tests with isinstance, so a subclass of the bias dataset class is accepted. The message names
// the class of the dataset that was found.
void require_bias_dataset(nb::handle self) {
    nb::object dataset = self.attr("dataset");
    if (!zq::isinstance(dataset, datasets::bias_dataset_class.get()))
        raise_value_error("The snapshot (class " + zq::str(imp("builtins.type")(dataset)) +
                          ") does not contain an appropriate dataset for this scan." + datasets::kBiasDatasetNeeded);
}

// One of the two is enough. The dataset's has_predictions is read only when there is no model.
// `kind` is the word set into the message, such as "accuracy" or "bias".
void require_model_or_predictions(nb::handle self, const char *kind) {
    if (self.attr("model").is_none() && !truthy(self.attr("dataset").attr("has_predictions")))
        raise_value_error(std::string("Unable to scan for ") + kind +
                          " issues on this snapshot as it has no model and the dataset has no predictions.");
}

// ------------------------------------------------------------ creation and identity

std::string type_name_of(nb::handle value) { return zq::str(value.type().attr("__name__")); }

// The parts of a snapshot, checked before anything reads them: a data frame
// where a dataset belongs would fail later as "the truth value of a DataFrame
// is ambiguous", a bare estimator as "no attribute 'NAME'". A dataset is one
// a builder made (or an object with the datasets' feature names); a model is
// one of the model wrappers, or an object of its own with a predict method
// that is no bare scikit-learn estimator.
void require_snapshot_parts(nb::handle self) {
    // Goes through the two attributes by name so that the message can say which argument was
    // wrong. None is accepted for both: snapshots rebuilt by from_record and from_json carry no
    // datasets and pass through this check as well.
    for (const char *parameter : {"dataset", "comparison_dataset"}) {
        nb::object value = self.attr(parameter);
        if (value.is_none() || zq::isinstance(value, datasets::abstract_dataset_class.get()) ||
            nb::hasattr(value, "feature_names"))
            continue;
        raise_type_error(std::string("The argument ") + parameter +
                         " must be a dataset (an AbstractDataset, as SimpleDatasetBuilder.dataset(features=frame, "
                         "label=\"target\") makes from a data frame), not " + type_name_of(value) + ".");
    }
    // None and a model wrapper leave first, so scikit-learn is imported for this test only when a
    // model of some other class is given.
    nb::object model = self.attr("model");
    if (model.is_none() || zq::isinstance(model, models::base_model_class.get())) return;
    // Asked before the predict test can accept the model: scikit-learn's classifiers and
    // regressors have a predict method too, and with that test alone a bare estimator would be let
    // through.
    bool estimator = zq::isinstance(model, imp("sklearn.base.BaseEstimator"));
    if (!estimator && nb::hasattr(model, "predict")) return;
    raise_type_error("The argument model must be a model wrapper (a BaseModel, such as Model), not " +
                     type_name_of(model) + ". Wrap the estimator: Model(model_architecture=estimator) to have it "
                     "fitted on the training split, or Model(model_fitted=estimator) when it is fitted already.");
}

// Refuses as `parameter` of `operation` anything but a snapshot.
void require_snapshot(nb::handle value, const char *operation, const char *parameter) {
    // Recognises a snapshot by its `dataset` attribute and not by its class, so an object that
    // merely offers that attribute is accepted.
    if (nb::hasattr(value, "dataset")) return;
    raise_type_error(std::string(operation) + "(): " + parameter + " must be a Snapshot (as project.snapshots.create "
                     "makes), not " + type_name_of(value) + ".");
}

// A snapshot types each column once. The builders' guess types a numeric
// column by the row count (categorical only below one distinct value per
// 1000 rows), so a base sample and a smaller comparison sample of one table
// can type the same column two ways, and a scan of categories would then find
// nothing to compare. The comparison dataset takes the base dataset's kind
// for every feature both hold and for the target of the same name; one
// warning names each column retyped so, with the kind it had.
void align_comparison_typing(nb::handle self) {
    // Without a second dataset there is nothing to align. Both sides must also be of the dataset
    // class, since require_snapshot_parts lets through objects that have no more than feature
    // names, and the code below reads the kinds of their columns.
    nb::object base = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    if (base.is_none() || comparison.is_none()) return;
    for (nb::handle dataset : {nb::handle(base), nb::handle(comparison)})
        if (!zq::isinstance(dataset, datasets::abstract_dataset_class.get())) return;
    // All four lists are read before anything is written, so each column is judged by the kinds
    // the datasets had on entry.
    nb::object base_categorical = base.attr("categorical_features"), base_continuous = base.attr("continuous_features");
    nb::object own_categorical = comparison.attr("categorical_features");
    nb::object own_continuous = comparison.attr("continuous_features");
    nb::list categorical, retyped;
    // Rebuilds the comparison's categorical list in the order of its feature names. By the
    // row-count guess described above, a column with 40 distinct values is categorical in a base
    // of 50000 rows (limit 50) and continuous in a comparison of 5000 rows (limit 5). It then
    // takes the second branch and becomes categorical. A feature the base lacks meets neither
    // condition and keeps its kind.
    for (nb::handle label : comparison.attr("feature_names")) {
        bool kept_categorical = py_contains(own_categorical, label);
        if (kept_categorical && py_contains(base_continuous, label)) {
            kept_categorical = false;
            retyped.append(nb::str((zq::repr(label) + " continuous (categorical in the comparison)").c_str()));
        } else if (!kept_categorical && py_contains(own_continuous, label) && py_contains(base_categorical, label)) {
            kept_categorical = true;
            retyped.append(nb::str((zq::repr(label) + " categorical (continuous in the comparison)").c_str()));
        }
        if (kept_categorical) categorical.append(label);
    }
    // Taken before the line for the target is added to `retyped`. Otherwise a difference in the
    // target alone would count as a retyped feature and the feature list would be written without
    // need.
    bool features_retyped = retyped.size() > 0;
    bool base_target_categorical = truthy(base.attr("target_categorical"));
    // The target is compared only when both datasets use the same target name. Two different
    // targets are separate columns, and neither says anything about the kind of the other.
    bool target_retyped = py_eq(base.attr("target_name"), comparison.attr("target_name")) &&
                          base_target_categorical != truthy(comparison.attr("target_categorical"));
    if (target_retyped)
        retyped.append(nb::str((zq::repr(base.attr("target_name")) + " (the target) " +
                                (base_target_categorical ? "categorical (continuous" : "continuous (categorical") +
                                " in the comparison)")
                                   .c_str()));
    // Nothing differed, so the dataset is left untouched and no warning is given.
    if (retyped.size() == 0) return;
    // Written on the comparison dataset object itself, so whoever else holds that object sees the
    // new kinds too. Each of the two attributes is set only if its own part differed.
    if (features_retyped) nb::setattr(comparison, "categorical_features", categorical);
    if (target_retyped) nb::setattr(comparison, "_target_categorical", nb::bool_(base_target_categorical));
    // The names are joined into one argument for the logger's %s, which gives a single warning
    // however many columns changed.
    logger("zorq_quorvel.core.snapshots.snapshots")
        .attr("warning")("The comparison dataset types columns differently from the base dataset; it takes the base "
                         "dataset's kinds, so that the scans compare like with like: %s. To choose the kinds, build "
                         "both datasets with the same cat_col and cont_col.",
                         nb::str(", ").attr("join")(retyped));
}

// A model that is fitted when first scanned is fitted on the training rows in
// the driver; a Spark dataset keeps its rows in Spark, so the pair is refused
// when the snapshot is made rather than at its first scan.
void refuse_unfitted_model_of_rows_elsewhere(nb::handle self) {
    // A missing model and a fitted one need no refusal. The datasets are looked at only for an
    // unfitted model, and one of the two having its rows elsewhere is enough to refuse.
    nb::object model = self.attr("model");
    if (model.is_none() || scans::model_is_fitted(model)) return;
    if (!rows_elsewhere(self.attr("dataset")) && !rows_elsewhere(self.attr("comparison_dataset"))) return;
    raise_type_error("The model " + type_name_of(model) + " is not fitted, and a snapshot of Spark datasets does not "
                     "fit models: their rows stay in Spark. Fit the estimator first and pass "
                     "Model(model_fitted=estimator), or give the predictions as SparkPrecalculatedModel(frame, "
                     "\"prediction column\").");
}

// A fitted model predicts on pandas frames; on a Spark dataset's rows it runs
// on the executors through the "predictions" calculation of the frame's type,
// which importing zorq_quorvel.spark.models registers. Without it the scans
// would hand the Spark frame itself to the model, so the pair is refused when
// the snapshot is made. A dataset that carries its predictions needs none.
void refuse_model_without_spark_predictions(nb::handle self) {
    // Looks at both datasets on their own. A pair is refused as soon as one of them has its rows
    // elsewhere, carries no predictions and has no registered calculation for its frame type.
    nb::object model = self.attr("model");
    if (model.is_none()) return;
    for (nb::handle dataset : {self.attr("dataset"), self.attr("comparison_dataset")}) {
        // A dataset with rows in this process can be handed to the model directly, and one with
        // predictions is not scored at all. The default of false covers objects without the
        // has_predictions attribute.
        if (!rows_elsewhere(dataset) || truthy(nb::getattr(dataset, "has_predictions", nb::bool_(false))))
            continue;
        // Without a frame there is no type to look a calculation up by, so no judgement is made
        // and the loop goes on.
        nb::object frame = nb::getattr(dataset, "_all_data", nb::none());
        if (frame.is_none()) continue;
        // The calculation is looked up by the exact type of the frame. Py_TYPE gives a borrowed
        // pointer; nb::borrow takes a reference for as long as the lookup needs it.
        nb::object frame_type = nb::borrow((PyObject *)Py_TYPE(frame.ptr()));
        if (!calculation::get_calculation_handler(nb::str("predictions"), frame_type).is_none()) continue;
        raise_type_error("The model " + type_name_of(model) + " predicts on pandas frames, and nothing scores it on "
                         "the rows of the Spark datasets: import zorq_quorvel.spark.models before making the "
                         "snapshot (it computes the predictions on the executors, from the feature columns), or give "
                         "the predictions as SparkPrecalculatedModel(frame, \"prediction column\").");
    }
}

// Declared ahead because post_init calls it, while its body stands further down.
void calculate_significant_features(nb::handle self);

// Runs at the end of the constructor. The checks come first and raise before anything is changed
// or announced. After them an id decides the road: a snapshot with an id comes from the store and
// stops there, while one without an id is new and goes on to the computation and the announcement.
void post_init(nb::handle self) {
    require_snapshot_parts(self);
    refuse_unfitted_model_of_rows_elsewhere(self);
    refuse_model_without_spark_predictions(self);
    // Only for a new snapshot. It stands before the significance calculation and the announcement,
    // so both meet the comparison dataset with its final kinds.
    if (self.attr("id").is_none()) align_comparison_typing(self);
    // bias parameters naming a column or group the bias dataset lacks are
    // refused before the snapshot is stored
    scans::require_bias_params_of_dataset(self.attr("dataset"), self.attr("bias_params"), "Snapshot", false);
    // A snapshot read back from the store must not pass this line: announcing it again would have
    // the handlers record a second copy of what is already stored.
    if (!self.attr("id").is_none()) return;
    // Computed before the announcement so that the handlers that record the snapshot find the
    // features already filled in.
    if (truthy(self.attr("enable_significance_calculation"))) calculate_significant_features(self);
    announce("SNAPSHOT_CREATED", {self});
}

// Two snapshots are equal when they have the same id. One without an id equals nothing, not even
// itself, since None on both sides would otherwise make all unsaved snapshots equal. An object of
// another class gives false and no error.
bool snapshot_equals(nb::handle, nb::handle self, nb::handle other) {
    if (!zq::isinstance(other, snapshots::snapshot_class.get())) return false;
    if (self.attr("id").is_none()) return false;
    return py_eq(self.attr("id"), other.attr("id"));
}

// The stored text of significant features back as a list; an empty or
// missing text is an empty list.
nb::list split_features(nb::handle stored) {
    // The test is needed because splitting an empty text on a comma gives a list with one empty
    // name, not an empty list. "age,income" becomes ["age", "income"].
    if (!truthy(stored)) return nb::list();
    return as_list(stored.attr("split")(","));
}

// Rebuilds a snapshot from its row. The row's id makes __post_init__ stop before it computes or
// announces anything. Datasets, model and bias parameters are set to None, so the result gives
// access to the identity and the recorded scans, but a scan method has no data to work on until a
// dataset is set.
nb::object from_record(nb::handle cls, nb::handle record, nb::handle project) {
    return kw_call(cls, {},
                   {{"id", record.attr("id")}, {"name", record.attr("name")}, {"dataset", nb::none()},
                    {"model", nb::none()}, {"comparison_dataset", nb::none()}, {"bias_params", nb::none()},
                    {"project", project}, {"stage", record.attr("stage")}, {"status", record.attr("status")},
                    {"significant_features", split_features(record.attr("significant_features"))},
                    {"pipeline_id", record.attr("pipeline_id")}, {"run_id", record.attr("run_id")}});
}

// The counterpart of from_record for a mapping: the same seven values are read by key instead of
// by attribute. A key the mapping lacks is an error, while bias_params is not passed and takes the
// field's default of None.
nb::object from_json(nb::handle cls, nb::handle record, nb::handle project) {
    nb::dict values;
    for (const char *key : {"id", "name", "stage", "status", "significant_features", "pipeline_id", "run_id"})
        values[key] = getitem(record, nb::str(key));
    // The loop above has copied the stored comma-separated text. It is replaced by the list that
    // the constructor expects for this field.
    values["significant_features"] = split_features(values["significant_features"]);
    values["dataset"] = nb::none();
    values["model"] = nb::none();
    values["comparison_dataset"] = nb::none();
    values["project"] = project;
    return call_kw(cls, nb::tuple(), values);
}

// Ranks the features by permutation importance on the validation split,
// most important first, at most 20.
void calculate_significant_features(nb::handle self) {
    nb::object dataset = self.attr("dataset"), model = self.attr("model");
    // Returns quietly, leaving the list as it is, when there is no model or the columns cannot be
    // read in this process. Asking for the calculation on such a snapshot is therefore no error.
    if (!columns_in_process(dataset) || model.is_none()) return;
    // Permutation importance needs a model that can already predict. An unfitted one is fitted on
    // the training split and then marked as fitted there, and it stays fitted for the scans that
    // follow.
    if (model.attr("model_fitted").is_none()) {
        model.attr("fit")(dataset.attr("features_training"), dataset.attr("target_training"));
        models::mark_fitted_on_training_split(model);
    }
    // Measured on the validation split, not on the rows used for fitting. The fixed random state
    // makes the shuffles, and so the ranking, repeatable for the same model and data. Each feature
    // is shuffled 30 times and the mean is used.
    nb::object importance =
        kw_call(imp("sklearn.inspection.permutation_importance"),
                {model, dataset.attr("features_validation"), dataset.attr("target_validation")},
                {{"n_repeats", nb::int_(30)}, {"random_state", nb::int_(0)}});
    // The importances come back by column position, so feature_names must list the features in the
    // column order of features_validation. Otherwise the ranking would be put on the wrong names.
    nb::list names = as_list(dataset.attr("feature_names"));
    // argsort orders from smallest to largest, which is why the loop below walks backwards. Mean
    // importances of 0.1, 0.5 and 0.3 give the order [0, 2, 1], and the names are appended by
    // position 1, 2, 0.
    nb::list order = as_list(imp("numpy.argsort")(importance.attr("importances_mean")).attr("tolist")());
    nb::object features = self.attr("significant_features");
    for (Py_ssize_t position = (Py_ssize_t)order.size() - 1; position >= 0; --position)
        features.attr("append")(getitem(names, order[position]));
    // With 20 names or fewer the list already on the snapshot stays in place. With more, the
    // attribute is set to a new list of the first 20, which are the most important ones because of
    // the order of appending.
    if (py_len(features) > 20) nb::setattr(self, "significant_features", as_list(getitem(features, imp("builtins.slice")(20))));
}

// ------------------------------------------------------------ the manager

nb::object create_snapshot([[maybe_unused]] nb::handle module, nb::handle manager, nb::handle name, nb::handle dataset, nb::handle model,
                           nb::handle comparison_dataset, nb::handle generate_data_profiles,
                           nb::handle enable_significance_calculation, nb::handle pipeline_id,
                           nb::handle pipeline_run_id, nb::dict params) {
    // The details of the current pipeline may be None, meaning that no run is configured. They are
    // only a fallback, and the name and the run id are filled in separately: a value the caller
    // gave is kept even when the other one is taken from the details.
    nb::object details = config::get_pipeline_details();
    nb::object chosen_pipeline = nb::borrow(pipeline_id), chosen_run = nb::borrow(pipeline_run_id);
    if (chosen_pipeline.is_none() && !details.is_none()) chosen_pipeline = details.attr("name");
    if (!details.is_none() && chosen_run.is_none()) chosen_run = details.attr("run_id");
    // The id of None is what marks the snapshot as new for __post_init__, which then aligns,
    // computes and announces it. The pipeline_run_id of this method becomes the field run_id.
    nb::dict arguments = keywords({{"id", nb::none()},
                                   {"name", name},
                                   {"dataset", dataset},
                                   {"comparison_dataset", comparison_dataset},
                                   {"model", model},
                                   {"project", manager.attr("_project")},
                                   {"generate_data_profiles", generate_data_profiles},
                                   {"enable_significance_calculation", enable_significance_calculation},
                                   {"pipeline_id", chosen_pipeline},
                                   {"run_id", chosen_run}});
    // Added after the method's own values, so that a further field cannot quietly replace one of
    // them. This is the road by which bias_params and the other optional fields reach the
    // constructor.
    add_extras(arguments, params, "Snapshot");
    // Constructing the object is the whole act of creation: the checks and the announcement to the
    // store happen in __post_init__, so there is no separate save call after this line.
    return call_kw(snapshots::snapshot_class.get(), nb::tuple(), arguments);
}

// Takes the table class from the module at each call, so a SnapshotRecord set anew on the module
// is used from the next query on.
nb::object snapshot_rows(nb::handle module) {
    return store::get_session().attr("query")(module.attr("SnapshotRecord"));
}

nb::object get_by_id(nb::handle module, nb::handle manager, nb::handle snapshot_id) {
    nb::object row = store::get_session().attr("get")(module.attr("SnapshotRecord"), snapshot_id);
    // An unknown id gives None and no exception, as get_by_name does for an unknown name. Callers
    // have to test the result.
    if (row.is_none()) return nb::none();
    return from_record(snapshots::snapshot_class.get(), row, manager.attr("_project"));
}

// The first snapshot of that name within the manager's project.
nb::object get_by_name(nb::handle module, nb::handle manager, nb::handle name) {
    nb::object project = manager.attr("_project");
    // Both conditions belong to the query: the same name may exist in another project, and the
    // project id keeps that row out.
    nb::object row = kw_call(snapshot_rows(module).attr("filter_by"), {},
                             {{"name", name}, {"project_id", project.attr("id")}}).attr("first")();
    if (row.is_none()) return nb::none();
    return from_record(snapshots::snapshot_class.get(), row, project);
}

nb::list get_all(nb::handle module, nb::handle manager) {
    nb::object project = manager.attr("_project");
    nb::object rows = kw_call(snapshot_rows(module).attr("filter_by"), {}, {{"project_id", project.attr("id")}}).attr("all")();
    // Snapshots hash and compare by their id, so the set keeps one snapshot for each id. A set has
    // no order, so callers must not rely on the order of the returned list.
    nb::object snapshots = imp("builtins.set")();
    for (nb::handle row : rows) snapshots.attr("add")(from_record(snapshots::snapshot_class.get(), row, project));
    return as_list(snapshots);
}

nb::list get_all_scans(nb::handle module, nb::handle self) {
    nb::list scans;
    // A snapshot without an id has no recorded scans to look up. Returning here also keeps a query
    // for a None snapshot_id from running.
    if (!truthy(self.attr("id"))) return scans;
    nb::object rows = kw_call(store::get_session().attr("query")(module.attr("ScanRecord")).attr("filter_by"), {},
                              {{"snapshot_id", self.attr("id")}}).attr("all")();
    for (nb::handle row : rows) scans.append(scan_records::scan_from_record(row));
    return scans;
}

// ------------------------------------------------------------ root-cause scans

// The registered measures named in `names`, in registry order; all of them
// when no name is given.
nb::list select_measures(const char *registry, nb::handle names, const char *parameter) {
    // Read through `replaceable` at each call, so a measure added to the list, or a list put in
    // its place, counts from the next scan on.
    nb::object registered = replaceable(measures_package, registry, kMeasureRegistry);
    // Stands before the selection, because the loop below would simply skip a name it does not
    // find and the misspelling would go unnoticed.
    require_registered_names(names, registered, parameter, "drift measure");
    // None and an empty list mean the same here: all measures, copied into a list of their own.
    if (!truthy(names)) return as_list(registered);
    nb::list selected;
    // The registry drives the loop, so the order in which the caller names the measures does not
    // matter. With a registry of A, B, C and the names [C, A] the result is [A, C].
    for (nb::handle measure : registered)
        if (py_contains(names, measure.attr("__name__"))) selected.append(measure);
    return selected;
}

// Refuses metric names in the filter or the threshold keys that the
// registry lacks.
void require_metric_names(nb::handle registered, nb::handle metric_filter, nb::handle thresholds) {
    // Both arguments are held against the same registry; for the thresholds it is the keys that
    // count. The parameter name passed along tells the user which of the two held the unknown
    // metric.
    require_registered_names(metric_filter, registered, "metric_filter", "metric");
    require_registered_names(thresholds, registered, "thresholds", "metric");
}

// The snapshot's significant features step in only when the caller gave None. An empty list counts
// as given and is handed on as it is. When neither exists the result is None.
nb::object significant_or_given(nb::handle self, nb::handle features) {
    if (features.is_none() && truthy(self.attr("significant_features"))) return self.attr("significant_features");
    return nb::borrow(features);
}

// Builds one pipeline, runs it and gathers its output. The run has to come before
// pipeline_results, which reads what the run has left in the pipeline. The pipeline is also put
// into the PipelineRun, for the scan's record.
PipelineRun single_run(nb::handle pipeline_class, nb::dict arguments) {
    nb::object pipeline = call_kw(pipeline_class, nb::tuple(), arguments);
    pipeline.attr("run")();
    PipelineRun run;
    run.pipelines.append(pipeline);
    run.result = frames_of(pipeline_results(pipeline));
    return run;
}

// The snapshot's own bias parameters win over the two class arguments. Without them a parameter
// object is made that carries just the two outcome labels, since counting true positives and
// negatives needs no protected group.
nb::object outcome_bias_params(nb::handle self, nb::handle positive, nb::handle negative) {
    if (!self.attr("bias_params").is_none()) return self.attr("bias_params");
    return kw_call(bias::bias_params_class.get(), {},
                   {{"protected", nb::none()}, {"privileged", nb::none()}, {"unprivileged", nb::none()},
                    {"positive_outcome_label", positive}, {"negative_outcome_label", negative}});
}

// A model that was never fitted is fitted on the training split first, as
// the accuracy and bias scans do, so the root-cause search can predict with it.
void fit_unfitted_model(nb::handle self) {
    nb::object model = self.attr("model");
    if (!model.is_none()) scans::fit_if_unfitted(model, self.attr("dataset"));
}

// The accuracy metrics the root-cause search evaluates: the caller's filter,
// refused when it names a rate whose outcome label the target does not hold;
// without a filter every registered metric but such a rate, which would have
// no value in any segment and be counted as a pass. The rates left out are
// named in one warning with the reason.
nb::object metrics_with_their_labels(nb::handle self, nb::handle labels, nb::handle metric_filter,
                                     const std::string &positive, const std::string &negative) {
    // Works on names alone: the caller's filter, or the names of the whole registry. The list
    // `without` then holds the rates that have no value for this target, each with its reason.
    nb::object dataset = self.attr("dataset");
    nb::list registered = as_list(metrics::accuracy_metrics_registry());
    std::vector<std::string> names;
    if (metric_filter.is_none())
        for (nb::handle metric : registered) names.push_back(zq::str(metric.attr("__name__")));
    else
        for (nb::handle name : metric_filter) names.push_back(zq::str(name));
    std::vector<scans::RateWithoutLabel> without =
        scans::rates_without_their_label(dataset, labels, names, positive, negative);
    // Nothing to leave out, so the caller's filter goes back unchanged. A filter of None stays
    // None, which the search reads as all metrics.
    if (without.empty()) return nb::borrow(metric_filter);
    std::string advice = scans::rates_need_two_labels(dataset, positive, negative);
    // A metric the caller asked for by name is never dropped in silence. The first reason is
    // enough for the message, and the warning below is reached only without a filter.
    if (!metric_filter.is_none())
        raise_value_error("scan_accuracy_metrics_rca(): " + without.front().reason + "." + advice);
    nb::list kept;
    std::string left_out, reasons;
    // Keeps the registry's order. If `without` holds true_neg_rate alone, the new filter is every
    // other registered name. From here on the default search has an explicit filter in place of
    // None.
    for (const std::string &name : names) {
        bool dropped = false;
        for (const scans::RateWithoutLabel &rate : without) dropped = dropped || rate.metric == name;
        if (!dropped) kept.append(nb::str(name.c_str()));
    }
    // Builds two texts in the same pass. The names are joined with "and", the reasons with a
    // semicolon, and both leave the separator out before the first entry.
    for (const scans::RateWithoutLabel &rate : without) {
        left_out += (left_out.empty() ? "" : " and ") + rate.metric;
        reasons += (reasons.empty() ? "" : "; ") + rate.reason;
    }
    logger("zorq_quorvel.core.snapshots.snapshots")
        .attr("warning")(nb::str(("scan_accuracy_metrics_rca(): " + left_out + " left out of the search, having no "
                                  "value for this target: " + reasons + "." + advice)
                                     .c_str()));
    return std::move(kept);
}

// The snapshot whose rows a metric root-cause scan searches: the snapshot
// itself where its datasets' back end bins every row for the search (or
// holds the rows already), else every row of its Spark datasets on the
// driver, or the user's sample of them (no bound the user did not set).
nb::object rows_searched(nb::handle self, nb::handle encoders, nb::handle sample_rows) {
    // Encoders given by the caller rule out the binned search, so the rows are then taken from
    // snapshot_in_process. The callers compare the result with self by identity to learn which
    // road was taken, so the first road must return the same object and not a copy.
    if (encoders.is_none() && primitives::segment_search_of(self.attr("dataset"), self.attr("model")))
        return nb::borrow(self);
    return primitives::snapshot_in_process(self, primitives::sample_of(sample_rows));
}

// The sample the pipeline draws: none of rows already brought here for it.
nb::object sample_left(nb::handle self, nb::handle on_driver, nb::handle sample_rows) {
    // Brought rows are a different object from self and have been sampled on the way, so drawing
    // again would take a sample of the sample. When self is searched directly the user's sample
    // has not been applied yet and is passed on.
    return on_driver.is(self) ? nb::borrow(sample_rows) : nb::none();
}

nb::object scan_accuracy_metrics_rca(nb::handle self, nb::handle thresholds, nb::handle ignore_lower,
                                     nb::handle ignore_upper, nb::handle metric_filter, nb::handle minimum_segment_size,
                                     nb::handle positive_class, nb::handle negative_class, nb::handle encoders,
                                     nb::handle find_most_granular, nb::handle search_features, nb::handle limit,
                                     nb::handle sample_rows) {
    // Called for its check alone, and the result is dropped. A sample value it does not accept is
    // refused before any row is read or any model fitted.
    primitives::sample_of(sample_rows);
    require_model_or_predictions(self, "accuracy");
    scans::require_classifier(self, "scan_accuracy_metrics_rca");
    // The two outcome labels matter only to the two rates. With a filter such as ["accuracy"] this
    // is false, and missing or equal labels do not stop the scan.
    bool counts_outcomes = metric_filter.is_none() || py_contains(metric_filter, nb::str("true_pos_rate")) ||
                           py_contains(metric_filter, nb::str("true_neg_rate"));
    datasets::require_known_features(self.attr("dataset"), search_features, "scan_accuracy_metrics_rca",
                                     "rca_search_features");
    require_metric_names(metrics::accuracy_metrics_registry(), metric_filter, thresholds);
    nb::object searched_metrics = nb::borrow(metric_filter);
    if (counts_outcomes) {
        nb::object labels = outcome_bias_params(self, positive_class, negative_class);
        // The labels come either from this method's arguments or from the snapshot's bias
        // parameters. The messages should name the place where the user can change them, so the
        // wording follows the source.
        bool own_labels = self.attr("bias_params").is_none();
        std::string positive = own_labels ? "positive_outcome_class" : "bias_params.positive_outcome_label";
        std::string negative = own_labels ? "negative_outcome_class" : "bias_params.negative_outcome_label";
        scans::require_distinct_outcome_labels(labels.attr("positive_outcome_label"),
                                               labels.attr("negative_outcome_label"), "scan_accuracy_metrics_rca()",
                                               positive, negative);
        // May raise, or may turn a filter of None into an explicit list. It runs only after the
        // labels are known to differ, since a rate cannot be judged with one label in both roles.
        searched_metrics = metrics_with_their_labels(self, labels, metric_filter, positive, negative);
    }
    // Looked up before recorded_pipeline_scan is entered, so an analysis that is not available is
    // refused without a scan having been started.
    nb::object pipeline = pipelines_class("IdentifyAccuracyMetricIssuesRCA", "root-cause analysis of accuracy metrics");
    // The body captures by reference, so it has to run before this function returns and must not
    // be stored for later.
    return recorded_pipeline_scan(self, "ACCURACY_METRICS_RCA", nb::str("scan_accuracy_metrics_rca"), [&](nb::handle) {
        // The order of the steps matters: the rows are settled first, then the model is fitted on
        // them if it never was, and only then are its labels checked and its predictions used by
        // the pipeline. Model and dataset come from the same snapshot, on_driver, so that they
        // belong together.
        nb::object on_driver = rows_searched(self, encoders, sample_rows);
        fit_unfitted_model(on_driver);
        scans::refuse_foreign_model_labels(on_driver);
        return single_run(pipeline, keywords({{"model", on_driver.attr("model")},
                                              {"dataset", on_driver.attr("dataset")},
                                              {"bias_params", outcome_bias_params(self, positive_class, negative_class)},
                                              {"threshold_lookup", thresholds},
                                              {"ignore_lower_threshold", ignore_lower},
                                              {"ignore_upper_threshold", ignore_upper},
                                              {"metric_filter", searched_metrics},
                                              {"min_segment_size", minimum_segment_size},
                                              {"find_most_granular", find_most_granular},
                                              {"encoders", encoders},
                                              {"issue_storage_limit", limit},
                                              {"split_on_features", search_features},
                                              {"sample_rows", sample_left(self, on_driver, sample_rows)}}));
    });
}

// The bias metrics the root-cause search evaluates. The nearest-neighbour
// fairness metrics measure distances between rows of numbers: on features
// with text or missing values they are left out of the default search with a
// warning naming the columns, and refused naming them when the filter asks
// for them. `columns` lists the features without distances (see
// columns_without_distances).
nb::object measurable_bias_metrics(nb::handle metric_filter, const std::function<std::string()> &columns_listed) {
    // Becomes true when the filter names at least one nearest-neighbour metric. It separates the
    // two outcomes below: asked for means an error, not asked for means left out with a warning.
    bool asked = false;
    if (!metric_filter.is_none())
        for (nb::handle name : metric_filter) asked = asked || scans::is_neighbour_metric(zq::str(name));
    // Leaves before columns_listed is called. Finding the columns without distances can mean
    // reading the data, and a filter without neighbour metrics has no use for the answer.
    if (!metric_filter.is_none() && !asked) return nb::borrow(metric_filter);
    std::string columns = columns_listed();
    // All features can be measured, so the filter is returned as it came, None included.
    if (columns.empty()) return nb::borrow(metric_filter);
    if (asked) raise_value_error("scan_bias_metrics_rca(): " + scans::neighbour_metrics_need_numbers(columns));
    // Reached only without a filter. The result names every registered metric that is no neighbour
    // metric, so the search gets an explicit list in place of None.
    nb::list kept;
    for (nb::handle metric : metrics::bias_metrics_registry())
        if (!scans::is_neighbour_metric(zq::str(metric.attr("__name__")))) kept.append(metric.attr("__name__"));
    logger("zorq_quorvel.core.snapshots.snapshots")
        .attr("warning")(nb::str(("scan_bias_metrics_rca(): the nearest-neighbour fairness metrics are left out of "
                                  "the search. " + scans::neighbour_metrics_need_numbers(columns))
                                     .c_str()));
    return std::move(kept);
}

// The form for a snapshot whose feature values can be read directly. The lambda puts the reading
// off until the other overload has found that neighbour metrics are in play.
nb::object measurable_bias_metrics(nb::handle self, nb::handle metric_filter) {
    return measurable_bias_metrics(
        metric_filter, [&] { return scans::columns_without_distances(self.attr("dataset"), "features"); });
}

// Whether the caller asks for the rate differences alone (which a Spark
// snapshot's binned search counts in Spark).
bool only_rate_metrics(nb::handle metric_filter) {
    // No filter means all metrics, among them ones that are not rate differences, so the answer is
    // no. An empty filter names nothing else and gives yes. One name outside the four is enough
    // for no.
    if (metric_filter.is_none()) return false;
    for (nb::handle name : metric_filter) {
        std::string metric = zq::str(name);
        if (metric != "demographic_parity" && metric != "equal_opportunity" && metric != "equal_odds_tpr" &&
            metric != "equal_odds_tnr")
            return false;
    }
    return true;
}

nb::object scan_bias_metrics_rca(nb::handle self, nb::handle thresholds, nb::handle ignore_lower, nb::handle ignore_upper,
                                 nb::handle metric_filter, nb::handle minimum_segment_size, nb::handle encoders,
                                 nb::handle find_most_granular, nb::handle search_features, nb::handle limit,
                                 nb::handle sample_rows) {
    // The cheap refusals come first and in order: the sample, the kind of dataset, the bias
    // parameters, the presence of predictions, and then the names of features and metrics. They
    // all stand before the scan is recorded, so a wrong argument leaves no scan behind.
    primitives::sample_of(sample_rows);
    require_bias_dataset(self);
    scans::require_bias_params_of_dataset(self.attr("dataset"), self.attr("bias_params"), "scan_bias_metrics_rca()", true);
    require_model_or_predictions(self, "bias");
    datasets::require_known_features(self.attr("dataset"), search_features, "scan_bias_metrics_rca",
                                     "rca_search_features");
    require_metric_names(metrics::bias_metrics_registry(), metric_filter, thresholds);
    // Done once here so that a filter the data cannot serve is refused before the scan starts. The
    // answer may be replaced inside the scan, where the rows to be searched are known.
    nb::object searched_metrics = measurable_bias_metrics(self, metric_filter);
    nb::object pipeline = pipelines_class("IdentifyBiasMetricIssuesRCA", "root-cause analysis of bias metrics");
    return recorded_pipeline_scan(self, "BIAS_METRICS_RCA", nb::str("scan_bias_metrics_rca"), [&](nb::handle) {
        nb::object on_driver = rows_searched(self, encoders, sample_rows);
        fit_unfitted_model(on_driver);
        scans::refuse_foreign_model_labels(on_driver);
        // the columns of a Spark dataset are read on the driver's rows
        nb::object measurable = searched_metrics;
        // The rows were brought here, so the question is asked again of those rows. It starts from
        // the caller's own filter, not from searched_metrics, because the earlier answer may
        // already have left metrics out.
        if (!on_driver.is(self))
            measurable = measurable_bias_metrics(on_driver, metric_filter);
        else if (primitives::rows_of(self.attr("dataset")) == primitives::Rows::Elsewhere &&
                 !only_rate_metrics(metric_filter))
            // the nearest-neighbour metrics are kept or left out as the
            // features of every split allow (as a dataset in this process
            // decides it), read where the rows are: on Spark the schema and
            // one aggregation of the missing values; of a sample, its rows
            measurable = sample_rows.is_none()
                             ? measurable_bias_metrics(metric_filter, [&] {
                                   // Called only if the filter is None or names a neighbour
                                   // metric, as the other overload decides. Counting missing
                                   // values over all rows is thus saved when it is not needed.
                                   return primitives::features_without_distances(self.attr("dataset"), true);
                               })
                             : measurable_bias_metrics(
                                   primitives::snapshot_in_process(self, primitives::sample_of(sample_rows)),
                                   metric_filter);
        // the bias metric scan's interval for a metric the caller gives none
        namespace bias = snapshot_scans::bias_parameters;
        // threshold_lower and threshold_upper apply to the metrics for which threshold_lookup has
        // no entry of its own. The bias parameters come from the original snapshot, while model
        // and dataset come from the one that is searched.
        return single_run(pipeline, keywords({{"model", on_driver.attr("model")},
                                              {"dataset", on_driver.attr("dataset")},
                                              {"bias_params", self.attr("bias_params")},
                                              {"threshold_lower", nb::float_(bias::default_lower)},
                                              {"threshold_upper", nb::float_(bias::default_upper)},
                                              {"threshold_lookup", thresholds},
                                              {"ignore_lower_threshold", ignore_lower},
                                              {"ignore_upper_threshold", ignore_upper},
                                              {"metric_filter", measurable},
                                              {"min_segment_size", minimum_segment_size},
                                              {"encoders", encoders},
                                              {"find_most_granular", find_most_granular},
                                              {"split_on_features", search_features},
                                              {"issue_storage_limit", limit},
                                              {"sample_rows", sample_left(self, on_driver, sample_rows)}}));
    });
}

// What differs between the three drift root-cause scans.
struct DriftRca {
    // The method's name, used for the scan's record and in the messages that refuse an argument.
    const char *operation;
    // The name of the pipeline class. The class is looked up by it, and add_extras uses it for the
    // message about a keyword given twice.
    const char *pipeline;
    const char *analysis;
    const char *scan_type;
    // The name of the measure list in the measures package. The list is looked up by this name at
    // each scan, so a replaced list is honoured.
    const char *registry;
    const char *no_measure_message;
    // Whether the pipeline is given a `features` argument. It is false for the target drift
    // search, whose pipeline is called without that keyword.
    bool takes_features;
    // Whether measures that show drift by a small value get their own one-sided search, through
    // search_p_values_below.
    bool p_values_show_drift_below;
    // The name under which the user passed the measures. It is set into the message when one of
    // them is not registered.
    const char *measures_parameter;
    // A reference, so the object named here must exist for the whole run. The class behind it is
    // fetched only when a scan runs.
    const ModuleObject &tree;  // the segment tree the further keywords reach
};

// A measure whose drift shows as a small value (the Kolmogorov-Smirnov
// p-value) and to which the caller gave no interval is searched below its own
// default interval only, as the drift scans test it; the other measures keep
// the scan's interval and flags. Sets the pipeline's threshold_lookup (a copy
// of the caller's, extended) and ignore_lookup when such a measure is chosen.
void search_p_values_below(nb::handle measures, nb::handle thresholds, nb::dict arguments) {
    nb::object below = snapshot_scans::drift_below_measures.get();
    nb::object defaults = snapshot_scans::default_drift_thresholds.get();
    // A copy, because entries are added below and the caller's dictionary must stay as it was. It
    // may also be used for several scans.
    nb::dict lookup = thresholds.is_none() ? nb::dict() : nb::borrow<nb::dict>(imp("builtins.dict")(thresholds));
    nb::dict ignore_lookup;
    for (nb::handle measure : measures) {
        nb::object name = measure.attr("__name__");
        // An interval the caller gave for the measure is respected, and neither its bounds nor its
        // flags are touched. Measures that do not show drift by a small value are passed over as
        // well.
        if (!py_contains(below, name) || lookup.contains(name)) continue;
        lookup[name] = getitem(defaults, name);
        // The pair stands for the lower and the upper side: the lower bound is tested and the
        // upper one ignored. A high p-value speaks for equal distributions and must not be
        // reported as drift.
        ignore_lookup[name] = nb::make_tuple(false, true);
    }
    // With no such measure the arguments stay as they are. The caller notices that
    // threshold_lookup is absent and passes the user's thresholds on.
    if (nb::len(ignore_lookup) == 0) return;
    arguments["threshold_lookup"] = lookup;
    arguments["ignore_lookup"] = ignore_lookup;
}

nb::object scan_drift_rca(const DriftRca &kind, nb::handle self, nb::handle thresholds, nb::handle measure_names,
                          nb::handle ignore_lower, nb::handle ignore_upper, nb::handle features,
                          nb::handle minimum_segment_size, nb::handle find_most_granular, nb::handle encoders,
                          nb::handle limit, nb::handle sample_rows, nb::dict extras) {
    // The shared body of the three drift searches. Features, sample and pipeline class are checked
    // here, before the scan is recorded; the measures and the threshold keys are checked inside it
    // against the current registry.
    datasets::require_known_features(self.attr("dataset"), features, kind.operation, "features");
    primitives::sample_of(sample_rows);  // checked before any row is read
    nb::object pipeline = pipelines_class(kind.pipeline, kind.analysis);
    return recorded_pipeline_scan(self, kind.scan_type, nb::str(kind.operation), [&](nb::handle) {
        nb::list measures = select_measures(kind.registry, measure_names, kind.measures_parameter);
        require_registered_names(thresholds, replaceable(measures_package, kind.registry, kMeasureRegistry),
                                 "thresholds", "drift measure");
        nb::object chosen_features = significant_or_given(self, features);
        // Unknown names have been refused before this point and no names means all measures, so an
        // empty result means that the registry itself is empty. Without this check the search
        // would run without testing anything.
        if (measures.size() == 0) raise_value_error(kind.no_measure_message);
        // the pipeline reads the datasets where they are: a back end that
        // bins its rows is searched there, other rows are brought here (every
        // row, or the user's sample)
        nb::dict arguments = keywords({{"base_dataset", self.attr("dataset")},
                                       {"comparison_dataset", self.attr("comparison_dataset")},
                                       {"drift_measures", measures},
                                       {"sample_rows", sample_rows}});
        // For the target drift search the keyword is left out altogether and not passed as None.
        if (kind.takes_features) arguments["features"] = chosen_features;
        if (kind.p_values_show_drift_below) search_p_values_below(measures, thresholds, arguments);
        // Has to be read before the update below. That update writes threshold_lookup as well, and
        // with the user's thresholds in it the extended copy made by search_p_values_below would
        // be lost.
        nb::object lookup = arguments.contains("threshold_lookup") ? nb::object(arguments["threshold_lookup"])
                                                                   : nb::borrow(thresholds);
        nb::dict rest = keywords({{"ignore_lower_threshold", ignore_lower},
                                  {"ignore_upper_threshold", ignore_upper},
                                  {"threshold_lower", nb::float_(measures::ROOT_CAUSE_DRIFT_LOWER)},
                                  {"threshold_upper", nb::float_(measures::ROOT_CAUSE_DRIFT_UPPER)},
                                  {"threshold_lookup", lookup},
                                  {"min_segment_size", minimum_segment_size},
                                  {"find_most_granular", find_most_granular},
                                  {"encoders", encoders},
                                  {"issue_storage_limit", limit}});
        arguments.update(rest);
        // the further keywords reach the pipeline, its segment tree and the
        // measures: one that none of them takes is a mistake
        nb::object tree = kind.tree.get();
        // The classes are passed along because their constructors also take keywords. A surplus
        // keyword is accepted if the pipeline, the pipeline base class, the segment tree or one of
        // the chosen measures knows it.
        drift::require_measure_keywords(measures, extras, kind.operation, {pipeline, pipelines::pipeline_class.get(), tree});
        // Comes after all arguments of the scan itself, so a surplus keyword that repeats one of
        // them is refused and does not override it.
        add_extras(arguments, extras, kind.pipeline);
        return single_run(pipeline, arguments);
    });
}

// The values follow the order of the DriftRca members. The two truth values stand for
// takes_features and p_values_show_drift_below.
const DriftRca feature_drift_rca{"scan_drift_metrics_rca", "IdentifyFeatureDriftIssuesRCA",
                                 "root-cause analysis of feature drift", "DRIFT_METRICS_RCA", "DRIFT_MEASURES",
                                 "No appplicable drift measures available.", true, true, "drift_measures",
                                 trees::pandas_drift_tree_class};
// Shares the scan type and the measure list with the feature search. It differs in the method, the
// pipeline and in passing no features.
const DriftRca target_drift_rca{"scan_target_drift_metrics_rca", "IdentifyTargetDriftIssuesRCA",
                                "root-cause analysis of target drift", "DRIFT_METRICS_RCA", "DRIFT_MEASURES",
                                "No appplicable drift measures available.", false, true, "drift_measures",
                                trees::pandas_drift_tree_class};
// Here p_values_show_drift_below is false, so all concept drift measures use the common interval
// and flags unless the user gives thresholds. The registry and the segment tree are its own too.
const DriftRca concept_drift_rca{"scan_concept_drift_metrics_rca", "IdentifyConceptDriftIssuesRCA",
                                 "root-cause analysis of concept drift", "CONCEPT_DRIFT_METRICS_RCA",
                                 "CONCEPT_DRIFT_MEASURES", "No appplicable concept drift measures available.", true, false,
                                 "concept_drift_measures", trees::concept_drift_tree_class};

nb::object scan_concept_drift_rca(nb::handle self, nb::handle thresholds, nb::handle measures, nb::handle ignore_lower,
                                  nb::handle ignore_upper, nb::handle features, nb::handle minimum_segment_size,
                                  nb::handle find_most_granular, nb::handle encoders, nb::handle limit, nb::dict extras) {
    require_pandas(self, "scan_concept_drift_metrics_rca");
    if (self.attr("dataset").is_none() || self.attr("comparison_dataset").is_none())
        raise_value_error("Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets");
    // The sample is None because require_pandas has already made sure that the rows are in this
    // process, and the method offers no sample_rows parameter.
    return scan_drift_rca(concept_drift_rca, self, thresholds, measures, ignore_lower, ignore_upper, features,
                          minimum_segment_size, find_most_granular, encoders, limit, nb::none(), extras);
}

// ------------------------------------------------------------ leakage and bias sources

nb::list fit_metrics() {
    // Makes a new list at each call. The data pipeline, the source search and the debias pipeline
    // of one scan are given the same list, while two scans never share one.
    nb::list metrics;
    metrics.append(metrics::accuracy_function.get());
    metrics.append(metrics::equal_opportunity_function.get());
    return metrics;
}

nb::list unsupervised() {
    nb::list groups;
    groups.append(nb::str("unsupervised"));
    return groups;
}

// The four correlation measures by name, in the order
// continuous/continuous, categorical/categorical, categorical/continuous,
// binary/continuous.
std::vector<nb::object> correlation_measures(const std::vector<std::pair<const char *, nb::handle>> &requested) {
    // Looks the four names up in the registry and returns the measures in the order of the
    // request. The callers read them by index: 0 is continuous/continuous, 1
    // categorical/categorical, 2 categorical/continuous and 3 binary/continuous, so the request
    // must keep that order.
    nb::object registered = replaceable(measures_package, "CORRELATION_MEASURES", kMeasureRegistry);
    std::vector<nb::object> resolved;
    for (const auto &[message, name] : requested) {
        nb::object found = nb::none();
        for (nb::handle measure : registered)
            if (py_eq(measure.attr("__name__"), name)) {
                // The first measure of that name wins; the search for this name ends here and the
                // outer loop goes on to the next.
                found = nb::borrow(measure);
                break;
            }
        // An unknown name stops the scan. `message` is the beginning of the sentence and the name
        // is added in quotes, so the user sees which of the four was wrong.
        if (found.is_none()) raise_value_error(std::string(message) + "\"" + zq::str(name) + "\"");
        resolved.push_back(found);
    }
    return resolved;
}

// A size the caller gave is returned unchanged. Otherwise it is a share of the training rows, or
// of the validation rows when there are no training rows. At a share of 2% a training split of
// 5000 rows gives 100, and an empty one with 1000 validation rows gives 20. The product is a
// Python float, not an integer.
nb::object default_segment_size(nb::handle dataset, nb::handle minimum_segment_size) {
    if (!minimum_segment_size.is_none()) return nb::borrow(minimum_segment_size);
    nb::object training = dataset.attr("number_of_training_samples");
    nb::object samples = py_gt(training, nb::int_(0)) ? training : nb::object(dataset.attr("number_of_validation_samples"));
    return checked(PyNumber_Multiply(samples.ptr(), nb::float_(zq::rca::default_segment_share).ptr()));
}

nb::object data_pipeline(nb::handle self, nb::handle metrics, nb::handle limit) {
    nb::dict arguments = keywords({{"dataset", self.attr("dataset")}, {"model", self.attr("model")},
                                   {"bias_params", self.attr("bias_params")}, {"metrics", metrics}});
    // An invalid handle, which is not the same as None, means that the caller leaves the limit
    // open: the keyword is omitted and the pipeline's own default applies. scan_leakage uses this,
    // while scan_bias_sources passes its limit.
    if (limit.is_valid()) arguments["issue_storage_limit"] = limit;
    return call_kw(pipelines_class("DataPipeline", "bias data pipeline"), nb::tuple(), arguments);
}

// Runs three pipelines in a fixed order. The data pipeline prepares the data, and the debias
// pipeline then carries out the leakage search as its one step. The scan's result is that of the
// search, while all three are kept for the record.
nb::object scan_leakage(nb::handle self, nb::handle leakage_threshold, nb::handle limit) {
    require_pandas(self, "scan_leakage");
    require_bias_dataset(self);
    nb::object identify_class = pipelines_class("IdentifyLeakagePipeline", "leakage analysis");
    nb::object debias_class = pipelines_class("DebiasPipeline", "debias pipeline");
    // The result is dropped, because data_pipeline looks the class up for itself. Asking here
    // moves a refusal to the front, before the scan is recorded.
    pipelines_class("DataPipeline", "bias data pipeline");
    return recorded_pipeline_scan(self, "LEAKAGE_SOURCES", nb::str("scan_leakage"), [&](nb::handle) {
        nb::list metrics = fit_metrics();
        nb::object data = data_pipeline(self, metrics, nb::handle());
        data.attr("run")();
        // a group is judged from 2% of the training rows, the minimum segment
        // size of the other leakage scans: the pipeline's own minimum (1000
        // rows) would leave every smaller dataset unjudged
        nb::object identify = kw_call(identify_class, {},
                                      {{"nr_groups", nb::int_(1)}, {"group_def", unsupervised()},
                                       {"issue_threshold", leakage_threshold},
                                       {"group_threshold", default_segment_size(self.attr("dataset"), nb::none())},
                                       {"issue_storage_limit", limit}});
        nb::list steps;
        // The search is not run directly. It is handed over as a step of the debias pipeline, so
        // its results may be read only after debias.run().
        steps.append(identify);
        nb::object debias = kw_call(debias_class, {data}, {{"metrics", metrics}, {"steps", steps}, {"issue_storage_limit", limit}});
        debias.attr("run")();
        PipelineRun run;
        for (nb::handle pipeline : {nb::handle(data), nb::handle(identify), nb::handle(debias)}) run.pipelines.append(pipeline);
        run.result = frames_of(pipeline_results(identify));
        return run;
    });
}

// Builds and runs one target leakage pipeline on one dataset. The order of `measures` is that of
// correlation_measures, which is why the indices below do not rise evenly: the keywords are
// written in another order.
nb::object leakage_pipeline(nb::handle pipeline_class, nb::handle threshold, nb::handle segment_size,
                            const std::vector<nb::object> &measures, nb::handle limit, nb::handle dataset) {
    nb::object pipeline = kw_call(pipeline_class, {},
                                  {{"leak_threshold", threshold}, {"nr_groups", nb::int_(1)}, {"group_def", unsupervised()},
                                   {"group_threshold", segment_size}, {"cat_cat_measure", measures[1]},
                                   {"cont_cont_measure", measures[0]}, {"binary_cont_measure", measures[3]},
                                   {"cat_cont_measure", measures[2]}, {"issue_storage_limit", limit}});
    // The dataset is put into the pipeline's store by hand, since no data pipeline runs before
    // this one to do it. It must be there before run().
    nb::setattr(pipeline.attr("store"), "dataset", dataset);
    pipeline.attr("run")();
    return pipeline;
}

// The base issues of the features that leak in the base dataset only,
// renamed, with their aggregate.
nb::object leakage_comparison(nb::handle base, nb::handle comparison, nb::handle leakage_threshold) {
    // Keeps what leaks in the base and not in the comparison. If the base reports features a and b
    // and the comparison reports b and c, the issue of a remains, while b is common to both and c
    // is not a finding of the base.
    const char *issue_name = "target_leakage_comparison_issue";
    nb::list base_issues = as_list(base.attr("get_issues_output")());
    nb::object comparison_features = imp("builtins.set")();
    // Only the feature decides whether two issues match. The strength of the leak and the segment
    // are not compared.
    for (nb::handle issue : comparison.attr("get_issues_output")()) comparison_features.attr("add")(issue.attr("feature"));
    nb::list issues;
    for (nb::handle issue : base_issues)
        if (!py_contains(comparison_features, issue.attr("feature")))
            issues.append(kw_call(imp("dataclasses.replace"), {issue}, {{"name", nb::str(issue_name)}}));
    nb::object aggregate = kw_call(issues::issue_aggregate_class.get(), {},
                                   {{"name", nb::str(issue_name)},
                                    {"threshold", nb::make_tuple(nb::float_(0.0), leakage_threshold)}});
    // The aggregate is built up from the issues that were kept, one at a time, and the number
    // tested is set afterwards.
    for (nb::handle issue : issues) zq::issues::add_issue_found(aggregate, issue);
    // What was tested here are the issues of the base dataset. With two base issues of which one
    // is kept, the aggregate says one found out of two.
    nb::setattr(aggregate, "total_issues_tested", nb::int_(base_issues.size()));
    nb::list aggregates;
    aggregates.append(aggregate);
    // The same triple of segments, issues and aggregates that a pipeline's results have. The
    // segments are those of the base, to which the kept issues belong.
    return nb::make_tuple(base.attr("get_segments")(), issues, aggregates);
}

nb::object scan_target_leakage_comparison(nb::handle self, nb::handle leakage_threshold, nb::handle minimum_segment_size,
                                          nb::handle continuous_continuous, nb::handle categorical_categorical,
                                          nb::handle categorical_continuous, nb::handle binary_continuous,
                                          nb::handle limit) {
    require_pandas(self, "scan_target_leakage");
    // Resolved before the scan is recorded, so a misspelt measure name raises without leaving a
    // scan behind.
    std::vector<nb::object> measures = correlation_measures(
        {{"Unable to find continuous/continuous correlation measure ", continuous_continuous},
         {"Unable to find categorical/categorical correlation measure ", categorical_categorical},
         {"Unable to find categorical/continuous correlation measure ", categorical_continuous},
         {"Unable to find binary/continuous correlation measure ", binary_continuous}});
    if (self.attr("comparison_dataset").is_none()) raise_value_error("The comparison leakage scan requires two datasets");
    nb::object pipeline_class = pipelines_class("IdentifyTargetLeakagePipeline", "target leakage analysis");
    return recorded_pipeline_scan(self, "LEAKAGE_SOURCES", nb::str("scan_target_leakage"), [&](nb::handle) {
        // Taken from the base dataset and used for both runs, so that a feature faces the same
        // minimum on either side even if the datasets differ in size.
        nb::object segment_size = default_segment_size(self.attr("dataset"), minimum_segment_size);
        nb::object base = leakage_pipeline(pipeline_class, leakage_threshold, segment_size, measures, limit, self.attr("dataset"));
        nb::object comparison = leakage_pipeline(pipeline_class, leakage_threshold, segment_size, measures, limit,
                                                 self.attr("comparison_dataset"));
        PipelineRun run;
        run.pipelines.append(base);
        run.pipelines.append(comparison);
        // Both pipelines are recorded, but the result is the comparison of the two and not the
        // output of either.
        run.result = frames_of(leakage_comparison(base, comparison, leakage_threshold));
        return run;
    });
}

nb::object scan_bias_sources(nb::handle self, nb::handle automatic, nb::handle groups, nb::handle minimum_segment_size,
                             nb::handle continuous_continuous, nb::handle categorical_categorical,
                             nb::handle categorical_continuous, nb::handle binary_continuous, nb::handle limit) {
    require_pandas(self, "scan_bias_sources");
    require_bias_dataset(self);
    // The search works on the training split. An empty split is refused here, before the pipelines
    // are looked up and before the scan is recorded.
    if (py_len(self.attr("dataset").attr("features_training")) == 0)
        raise_value_error("The snapshot contains no training data to scan for bias sources.");
    // `automatic` selects the class, and further down also the arguments that this class receives.
    // The two decisions have to stay in agreement.
    const char *source_class = truthy(automatic) ? "IdentifyBiasSourcesAuto" : "IdentifyBiasSources";
    nb::object sources_class = pipelines_class(source_class, "bias-source analysis");
    nb::object debias_class = pipelines_class("DebiasPipeline", "debias pipeline");
    pipelines_class("DataPipeline", "bias data pipeline");
    return recorded_pipeline_scan(self, "BIAS_SOURCES", nb::str("scan_bias_sources"), [&](nb::handle) {
        nb::list metrics = fit_metrics();
        nb::object data = data_pipeline(self, metrics, limit);
        // The data pipeline has to finish first, since the debias pipeline below is given it as
        // the source of its data.
        data.attr("run")();
        std::vector<nb::object> measures = correlation_measures(
            {{"Unable to find continuous/continuous correlation  measure ", continuous_continuous},
             {"Unable to find categorical/categorical correlation measure ", categorical_categorical},
             {"Unable to find categorical/continuous correlation measure ", categorical_continuous},
             {"Unable to find binary/continuous correlation measure ", binary_continuous}});
        nb::object segment_size = default_segment_size(self.attr("dataset"), minimum_segment_size);
        nb::dict arguments = keywords({{"train_model_segment", nb::bool_(false)}, {"fit_metrics", metrics},
                                       {"min_cluster_size", segment_size},
                                       {"continuous_continuous_measure", measures[0]},
                                       {"categorical_continuous_measure", measures[2]},
                                       {"categorical_categorical_measure", measures[1]},
                                       {"binary_continuous_measure", measures[3]}, {"issue_storage_limit", limit}});
        // The number and kind of groups are passed only to the manual search. With automatic set,
        // the `nr_groups` value of the caller is not used.
        if (!truthy(automatic)) {
            arguments["nr_groups"] = groups;
            arguments["group_def"] = unsupervised();
        }
        nb::object sources = call_kw(sources_class, nb::tuple(), arguments);
        // The source search is handed over unrun, as the identify pipeline. debias.run() carries
        // it out, and its results are read after that.
        nb::object debias = kw_call(debias_class, {},
                                    {{"data_pipeline", data}, {"metrics", metrics}, {"identify_pipeline", sources},
                                     {"issue_storage_limit", limit}});
        debias.attr("run")();
        PipelineRun run;
        for (nb::handle pipeline : {nb::handle(data), nb::handle(sources), nb::handle(debias)}) run.pipelines.append(pipeline);
        run.result = frames_of(pipeline_results(sources));
        return run;
    });
}

// ------------------------------------------------------------ data quality and validation

// scan_data_issues' parameters, in its signature's order; its messages name
// a refused feature list by the declaration's name.
namespace data_issue_parameters {
using snapshot_scans::ScanDefault;
using snapshot_scans::ScanParameter;
constexpr ScanParameter orderings{"orderings", nullptr, ScanDefault::None};
constexpr ScanParameter filter_ids{"filter_ids", nullptr, ScanDefault::None};
constexpr ScanParameter search_for_missing_features{"search_for_missing_features", nullptr, ScanDefault::True};
constexpr ScanParameter search_for_unknown_features{"search_for_unknown_features", nullptr, ScanDefault::True};
constexpr ScanParameter identical_feature_filter{"identical_feature_filter", nullptr, ScanDefault::None};
constexpr ScanParameter missing_category_feature_filter{"missing_category_feature_filter", nullptr, ScanDefault::None};
constexpr ScanParameter unknown_category_feature_filter{"unknown_category_feature_filter", nullptr, ScanDefault::None};
constexpr ScanParameter range_feature_filter{"range_feature_filter", nullptr, ScanDefault::None};
constexpr ScanParameter duplicate_features_subset{"duplicate_features_subset", nullptr, ScanDefault::None};
// The order is a contract with scan_data_issues, whose handles are filled by position. An entry
// moved here without moving the matching parameter there would give one option the value of
// another, and the compiler would not notice, since all of them are handles.
constexpr ScanParameters<10> all = {
    &orderings, &filter_ids, &search_for_missing_features, &search_for_unknown_features, &identical_feature_filter,
    &missing_category_feature_filter, &unknown_category_feature_filter, &range_feature_filter,
    &duplicate_features_subset, &snapshot_scans::shared_parameters::issue_storage_limit};
}  // namespace data_issue_parameters

nb::object scan_data_issues(nb::handle self, nb::handle orderings, nb::handle filter_ids, nb::handle search_missing,
                            nb::handle search_unknown, nb::handle identical_filter, nb::handle missing_category_filter,
                            nb::handle unknown_category_filter, nb::handle range_filter, nb::handle duplicate_subset,
                            nb::handle limit) {
    nb::object dataset = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    namespace p = data_issue_parameters;
    // Pairs each list with the declared parameter name, so the message that refuses an unknown
    // feature uses exactly the word the user typed.
    const std::pair<const char *, nb::handle> feature_filters[] = {
        {p::identical_feature_filter.name, identical_filter},
        {p::missing_category_feature_filter.name, missing_category_filter},
        {p::unknown_category_feature_filter.name, unknown_category_filter},
        {p::range_feature_filter.name, range_filter},
        {p::duplicate_features_subset.name, duplicate_subset}};
    for (const auto &[parameter, names] : feature_filters)
        datasets::require_known_features(dataset, names, "scan_data_issues", parameter);
    // checked on both roads, though only the single-dataset analysis reads them
    data_issues::require_known_columns(dataset, orderings, filter_ids, "scan_data_issues");
    // Made before the scan is recorded and run inside it, so arguments that the pipeline's
    // constructor refuses leave no recorded scan.
    nb::object pipeline;
    // A base dataset alone is examined by itself, and two datasets are compared. A missing base is
    // an error even if a comparison dataset is present.
    if (dataset.is_none() || comparison.is_none()) {
        if (dataset.is_none()) raise_value_error("The data scan requires at least a base dataset.");
        pipeline = kw_call(pipelines_class("IdentifySoloDatasetIssuesPipeline", "single-dataset data-issue analysis"), {},
                           {{"adataset", dataset}, {"orderings", orderings}, {"filter_ids", filter_ids},
                            {"duplicate_features_subset", duplicate_subset}, {"issue_storage_limit", limit}});
    } else {
        nb::list datasets;
        datasets.append(dataset);
        datasets.append(comparison);
        // The base dataset comes first in the list and the comparison second. The
        // duplicate_features_subset option is not part of this road, though its names have been
        // checked above like the others.
        pipeline = kw_call(pipelines_class("IdentifyDataIssuesPipeline", "data-issue comparison analysis"), {},
                           {{"datasets", datasets}, {"identical_feature_filter", identical_filter},
                            {"search_for_missing_features", search_missing}, {"search_for_unknown_features", search_unknown},
                            {"missing_category_feature_filter", missing_category_filter},
                            {"unknown_category_feature_filter", unknown_category_filter},
                            {"range_feature_filter", range_filter}, {"issue_storage_limit", limit}});
    }
    return recorded_pipeline_scan(self, "DATA_ISSUES", nb::str("scan_data_issues"), [&](nb::handle) {
        pipeline.attr("run")();
        PipelineRun run;
        run.pipelines.append(pipeline);
        run.result = frames_of(pipeline_results(pipeline));
        return run;
    });
}

// The getter is fetched at each call, so the integration is needed only by those who ask for a
// validator.
nb::object get_validator(nb::handle self) {
    nb::object getter = required_pipeline(expectations_module, "get_validator", "Great Expectations integration");
    return getter(self.attr("dataset"));
}

nb::object scan_expectations(nb::handle self, nb::handle validator, nb::handle context, nb::handle suite_name,
                             nb::handle results, nb::handle json_suite) {
    nb::object pipeline_class =
        required_pipeline(ge_pipeline_module, "GEPipeline", "Great Expectations validation");
    return recorded_pipeline_scan(self, "DATA_ISSUES", nb::none(), [&](nb::handle) {
        return single_run(pipeline_class, keywords({{"dataset", self.attr("dataset")}, {"validator", validator},
                                                    {"context", context}, {"suite_name", suite_name},
                                                    {"results", results}, {"json_suite", json_suite}}));
    });
}

// Turns the data profile of the other snapshot into expectations and tests this snapshot against
// them. The other snapshot is thus the reference, and the recorded scan belongs to self.
nb::object scan_data_changes(nb::handle self, nb::handle other, nb::handle group_by, nb::handle margin,
                             nb::handle margin_per_field) {
    require_snapshot(other, "scan_data_changes", "snapshot");
    nb::object from_profile = required_pipeline(expectations_module, "expectations_from_data_profile",
                                                "expectations from data profiles");
    nb::list expectations;
    nb::object profile = kw_call(other.attr("dataset").attr("generate_data_profile"), {}, {{"group_by", group_by}});
    // None and an empty mapping both become an empty dictionary, so the lookup in the loop needs
    // no special case.
    nb::object margins = truthy(margin_per_field) ? nb::borrow(margin_per_field) : nb::object(nb::dict());
    for (nb::handle feature_profile : profile.attr("feature_profiles")) {
        // A feature's own margin comes first and the common one is the fallback. With margin 0.1
        // and margin_per_field {"age": 0.3}, age is given 0.3 and every other feature 0.1.
        nb::object feature_margin = margins.attr("get")(feature_profile.attr("feature"), margin);
        expectations.attr("extend")(kw_call(from_profile, {feature_profile}, {{"margin", feature_margin}}));
    }
    // Called through the Python attribute, so it passes the same configuration and dataset check
    // as a user's call. That call also records the scan; this function starts none of its own.
    return kw_call(self.attr("scan_expectations"), {}, {{"json_suite", expectations}});
}

nb::object scan_fingerprints(nb::handle self, nb::handle other, nb::handle margin, nb::handle margin_per_field,
                             nb::handle grouping, nb::handle metrics) {
    require_snapshot(other, "scan_fingerprints", "other");
    nb::object pipeline_class =
        required_pipeline(fingerprint_package, "FingerprintPipeline", "dataset fingerprinting");
    return recorded_pipeline_scan(self, "DATA_ISSUES", nb::none(), [&](nb::handle) {
        // every row as a pandas frame, as the back end hands it (a Spark
        // dataset's truth values held as a pandas dataset of the same rows
        // holds them)
        nb::object first = primitives::frame_of(other.attr("dataset"));
        // The other snapshot's frame is df1 and this one's is df2. The order matters to whoever
        // reads the result, since the two sides are not named in any other way.
        nb::object second = primitives::frame_of(self.attr("dataset"));
        nb::object frame = imp("pandas.DataFrame");
        // Compares the exact type, so an instance of a subclass of the pandas DataFrame is refused
        // as well.
        if (!imp("builtins.type")(first).is(frame))
            raise_value_error("Unable convert other snapshot dataset into a pandas dataframe.");
        if (!imp("builtins.type")(second).is(frame))
            raise_value_error("Unable convert base snapshot dataset into a pandas dataframe.");
        nb::object margins = margin_per_field.is_none() ? nb::object(nb::dict()) : nb::borrow(margin_per_field);
        return single_run(pipeline_class, keywords({{"df1", first}, {"df2", second}, {"margin", margin},
                                                    {"margin_per_field", margins}, {"grouping", grouping},
                                                    {"metrics", metrics}}));
    });
}

// ------------------------------------------------------------ binding

// The body of a scan method with the dataset check in front of it. The
// method's signature has checked its keywords: what it hands on to scan
// classes and pipelines, shared arguments some of them do not read among
// them, is not the user's to be warned about.
template <class F, class R, class... A>
auto with_dataset_check(F body, const char *operation, R (F::*)(nb::handle, A...) const) {
    // The member pointer in the third parameter is never called. It is there so that the compiler
    // can deduce the result type and the argument list of the body, which gives the wrapper the
    // same arguments. The body is copied into the wrapper, so the original may go out of scope
    // after the binding.
    return [body, operation](nb::handle self, A... rest) -> R {
        snapshot_scans::require_snapshot_dataset(self, operation);
        // Lives until the body has returned or thrown. It comes after the dataset check, so it
        // covers the work of the scan and nothing else.
        KeywordsPassedOn passed_on;
        return body(self, rest...);
    };
}

// The same for a body that is a named function.
template <class R, class... A>
auto with_dataset_check(R (*body)(nb::handle, A...), const char *operation) {
    // Needs no third parameter, since the type of a function pointer already shows its result and
    // arguments.
    return [body, operation](nb::handle self, A... rest) -> R {
        snapshot_scans::require_snapshot_dataset(self, operation);
        KeywordsPassedOn passed_on;
        return body(self, rest...);
    };
}

// Binds `name` wrapped by the configuration decorator, its docstring made
// from its summary and its signature.
// (`module` binds the method; the decorator is called in C++)
template <class F>
void configured(ClassNs &ns, [[maybe_unused]] nb::handle module, const char *name, Sig sig, F &&body,
                const char *summary = nullptr) {
    // Has to come first: the documentation is composed from the signature, and the signature is
    // moved away in the lines below.
    std::string doc = scan_documentation::compose(name, sig, summary);
    using Body = std::decay_t<F>;
    nb::object function;
    // The type decides at compile time. A plain function goes to the pointer form of
    // with_dataset_check. Anything else is taken as a function object and must have a single,
    // const call operator, because its address is taken here; a generic lambda would not compile.
    if constexpr (std::is_pointer_v<Body>)
        function = ns.function(name, std::move(sig), with_dataset_check(body, name), doc.c_str());
    else
        function = ns.function(name, std::move(sig),
                               with_dataset_check(Body(std::forward<F>(body)), name, &Body::operator()), doc.c_str());
    // Replaces the plain function under the same name, so what users call is the decorated one.
    // The entry exists in the namespace already and keeps its place there.
    ns.ns[name] = config::use_config_for_missing_args(function);
}

void def_record(ClassNs &ns, nb::handle module) {
    // The reference is copied into the lambdas below, which keeps the module alive for as long as
    // the methods exist and lets them find the table classes by name at call time.
    nb::object owner = nb::borrow(module);
    ns.method("__post_init__", Sig().self(), &post_init);
    ns.method("__eq__", Sig().self().a("other"),
              [owner](nb::handle self, nb::handle other) { return snapshot_equals(owner, self, other); });
    // Goes with the equality above: equal snapshots have the same id and so the same hash. A
    // snapshot should have its final id before it is put into a set or used as a key, because the
    // hash changes with the id.
    ns.method("__hash__", Sig().self(), [](nb::handle self) { return nb::hash(self.attr("id")); });
    ns.classmethod("from_record", Sig().cls().at("record", "SnapshotRecord").at("project", "Project"),
                   &from_record);
    ns.classmethod("from_json", Sig().cls().at("record_json", "Dict[str, Any]").at("project", "Project"),
                   &from_json);
    ns.method("calculate_significant_features", Sig().self(), &calculate_significant_features);
    ns.method("get_all_scans", Sig().self().returns("list"),
              [owner](nb::handle self) { return get_all_scans(owner, self); }, "List scans we've done on this snapshot");
    ns.method("get_validator", Sig().self(), &get_validator,
              "Get Great Expectations validator. Requires GE Python module to be installed");
}

void def_metric_scans(ClassNs &ns, nb::handle m) {
    // the accuracy scan takes no further options: a keyword beyond its own
    // is a mistake, such as a misspelt one
    configured(ns, m, "scan_accuracy_metrics", method_sig(snapshot_scans::accuracy_parameters::all, m).stars("kwargs"),
               hand_on<Further::Refused>(snapshot_scans::accuracy_metric_scan, snapshot_scans::accuracy_parameters::all,
                                         "scan_accuracy_metrics"));
    // Without stars("kwargs") in the signature the plain form of hand_on fits; its body has no
    // place for a dictionary of extras.
    configured(ns, m, "scan_bias_metrics", method_sig(snapshot_scans::bias_parameters::all, m),
               hand_on(snapshot_scans::bias_metric_scan, snapshot_scans::bias_parameters::all, "scan_bias_metrics"));
    namespace drift_p = snapshot_scans::drift_parameters;
    namespace concept_p = snapshot_scans::concept_drift_parameters;
    // Surplus keywords are accepted and travel on to the scan class. The signature's stars and
    // Further::PassedOn belong together: one without the other would leave the body with an
    // argument too many or too few.
    configured(ns, m, "scan_drift_metrics", method_sig(drift_p::feature_drift, m).stars("kwargs"),
               hand_on<Further::PassedOn>(snapshot_scans::drift_metric_scan, drift_p::feature_drift, "scan_drift_metrics",
                                          Named::Method));
    configured(ns, m, "scan_target_drift_metrics", method_sig(drift_p::target_drift, m).stars("kwargs"),
               hand_on<Further::PassedOn>(snapshot_scans::target_drift_metric_scan, drift_p::target_drift,
                                          "scan_target_drift_metrics"));
    configured(ns, m, "scan_concept_drift_metrics", method_sig(concept_p::method, m).stars("kwargs"),
               hand_on<Further::PassedOn>(snapshot_scans::concept_drift_metric_scan, concept_p::method,
                                          "scan_concept_drift_metrics"));
}

// The root-cause forms' parameters: those of the scan each searches for,
// with the segment search's among them.
namespace root_cause {
namespace accuracy = snapshot_scans::accuracy_parameters;
namespace bias = snapshot_scans::bias_parameters;
namespace drift = snapshot_scans::drift_parameters;
namespace concept_drift = snapshot_scans::concept_drift_parameters;
namespace shared = snapshot_scans::shared_parameters;
namespace search = snapshot_scans::root_cause_parameters;

// The entries stand in the order of scan_accuracy_metrics_rca's parameters after self, and the
// same rule ties each list below to its function or lambda. The values arrive by position, so an
// entry and its parameter have to move together.
constexpr ScanParameters<12> accuracy_rca = {
    &accuracy::thresholds, &accuracy::ignore_lower_threshold, &accuracy::ignore_upper_threshold,
    &shared::metric_filter, &search::minimum_segment_size, &search::positive_outcome_class,
    &search::negative_outcome_class, &search::encoders, &search::find_most_granular, &search::rca_search_features,
    &shared::issue_storage_limit, &drift::sample_rows};
constexpr ScanParameters<10> bias_rca = {
    &bias::thresholds, &bias::ignore_lower_threshold, &bias::ignore_upper_threshold, &shared::metric_filter,
    &search::minimum_segment_size, &search::encoders, &search::find_most_granular, &search::rca_search_features,
    &shared::issue_storage_limit, &drift::sample_rows};
constexpr ScanParameters<10> drift_rca = {
    &drift::thresholds, &drift::drift_measures, &drift::ignore_lower_threshold, &drift::ignore_upper_threshold,
    &drift::features, &search::minimum_segment_size, &search::find_most_granular, &search::encoders,
    &drift::issue_storage_limit, &drift::sample_rows};
// The list of the feature search without `features`; the lambda that binds it passes None in that
// place.
constexpr ScanParameters<9> target_drift_rca = {
    &drift::thresholds, &drift::drift_measures, &drift::ignore_lower_threshold, &drift::ignore_upper_threshold,
    &search::minimum_segment_size, &search::find_most_granular, &search::encoders, &drift::issue_storage_limit,
    &drift::sample_rows};
// Has no sample_rows, in agreement with scan_concept_drift_rca, which takes no such argument.
constexpr ScanParameters<9> concept_drift_rca = {
    &concept_drift::thresholds, &concept_drift::concept_drift_measures, &concept_drift::ignore_lower_threshold,
    &concept_drift::ignore_upper_threshold, &shared::feature_list, &search::minimum_segment_size,
    &search::find_most_granular, &search::encoders, &concept_drift::issue_storage_limit};
}  // namespace root_cause

void def_root_cause_scans(ClassNs &ns, nb::handle m) {
    configured(ns, m, "scan_accuracy_metrics_rca", method_sig(root_cause::accuracy_rca, m), &scan_accuracy_metrics_rca);
    configured(ns, m, "scan_bias_metrics_rca", method_sig(root_cause::bias_rca, m), &scan_bias_metrics_rca);
    // The lambda supplies the DriftRca that makes the shared body a feature search. The parameters
    // after self follow drift_rca, with the surplus keywords last.
    configured(ns, m, "scan_drift_metrics_rca", method_sig(root_cause::drift_rca, m).stars("kwargs"),
               [](nb::handle self, nb::handle thresholds, nb::handle measures, nb::handle lower, nb::handle upper,
                  nb::handle features, nb::handle size, nb::handle granular, nb::handle encoders, nb::handle limit,
                  nb::handle sample_rows, nb::dict extras) {
                   return scan_drift_rca(feature_drift_rca, self, thresholds, measures, lower, upper, features, size,
                                         granular, encoders, limit, sample_rows, extras);
               });
    // Takes no surplus keywords, so the shared body gets an empty dictionary and no features.
    configured(ns, m, "scan_target_drift_metrics_rca", method_sig(root_cause::target_drift_rca, m),
               [](nb::handle self, nb::handle thresholds, nb::handle measures, nb::handle lower, nb::handle upper,
                  nb::handle size, nb::handle granular, nb::handle encoders, nb::handle limit,
                  nb::handle sample_rows) {
                   return scan_drift_rca(target_drift_rca, self, thresholds, measures, lower, upper, nb::none(), size,
                                         granular, encoders, limit, sample_rows, nb::dict());
               });
    configured(ns, m, "scan_concept_drift_metrics_rca", method_sig(root_cause::concept_drift_rca, m).stars("kwargs"),
               &scan_concept_drift_rca);
}

// The four correlation measures, each with its annotation, as the leakage
// scans' declarations give them; scan_bias_sources shows the last one bare.
Sig &with_measures(Sig &sig, nb::handle m, bool binary_annotated = true) {
    namespace p = snapshot_scans::leakage_parameters;
    using snapshot_scans::MethodForm;
    // The four are added in the order of the shared declaration. The functions they are bound to
    // expect continuous/continuous, categorical/categorical, categorical/continuous and
    // binary/continuous, by position.
    for (const snapshot_scans::ScanParameter *measure : p::measures) {
        // Recognises the parameter by its address, so it must be the declared object itself and
        // not a copy with the same name.
        bool bare = !binary_annotated && measure == &p::binary_continuous_measure;
        snapshot_scans::method_parameter(sig, *measure, m, bare ? MethodForm::Declared : MethodForm::Annotated);
    }
    return sig;
}

void def_leakage_scans(ClassNs &ns, nb::handle m) {
    namespace p = snapshot_scans::leakage_parameters;
    using snapshot_scans::MethodForm;
    const snapshot_scans::ScanParameter &limit = snapshot_scans::shared_parameters::issue_storage_limit;
    // Built step by step, and the order of the steps is the order of the Python parameters: auto,
    // nr_groups, the segment size, the four measures and the limit. It has to match
    // scan_bias_sources.
    Sig sources = Sig().self().a("auto", nb::bool_(false)).a("nr_groups", nb::int_(20));
    snapshot_scans::method_parameter(sources, p::minimum_segment_size, m, MethodForm::Annotated);
    snapshot_scans::method_parameter(with_measures(sources, m, false), limit, m, MethodForm::Annotated);
    configured(ns, m, "scan_bias_sources", sources.returns("ScanResult"), &scan_bias_sources,
               "Run the internal pipelines");
    Sig leakage = Sig().self();
    snapshot_scans::method_parameter(leakage, p::leakage_threshold, m, MethodForm::Annotated);
    snapshot_scans::method_parameter(leakage, limit, m, MethodForm::Annotated);
    configured(ns, m, "scan_leakage", leakage.returns("ScanResult"), &scan_leakage);
    // p::all, annotated (scan_demographic_leakage shows the binary measure bare)
    auto leakage_scan_sig = [&](bool binary_annotated) {
        // The sequence of threshold, measures and limit must repeat that of p::all, because
        // hand_on names the values by that list while the signature is written here by hand.
        Sig sig = Sig().self();
        snapshot_scans::method_parameter(sig, p::leakage_threshold, m, MethodForm::Annotated);
        with_measures(sig, m, binary_annotated);
        snapshot_scans::method_parameter(sig, limit, m, MethodForm::Annotated);
        return sig.returns("ScanResult");
    };
    configured(ns, m, "scan_target_leakage", leakage_scan_sig(true),
               hand_on(snapshot_scans::target_leakage_scan, p::all, "scan_target_leakage"));
    configured(ns, m, "scan_demographic_leakage", leakage_scan_sig(false),
               hand_on(snapshot_scans::demographic_leakage_scan, p::all, "scan_demographic_leakage"));
    Sig comparison = Sig().self();
    snapshot_scans::method_parameter(comparison, p::leakage_threshold, m, MethodForm::Annotated);
    snapshot_scans::method_parameter(comparison, p::minimum_segment_size, m, MethodForm::Annotated);
    snapshot_scans::method_parameter(with_measures(comparison, m), limit, m, MethodForm::Annotated);
    configured(ns, m, "scan_target_leakage_comparison", comparison.returns("ScanResult"),
               &scan_target_leakage_comparison);
}

void def_validation_scans(ClassNs &ns, nb::handle m) {
    configured(ns, m, "scan_data_issues", method_sig(data_issue_parameters::all, m), &scan_data_issues);
    // All five are keyword-only, which suits a method where a caller normally gives one or two of
    // them. scan_data_changes relies on the name json_suite.
    configured(ns, m, "scan_expectations",
               Sig().self().kw("validator", nb::none()).kw("context", nb::none()).kw("suite_name", nb::none())
                   .kw("results", nb::none()).kw("json_suite", nb::none()),
               &scan_expectations);
    configured(ns, m, "scan_data_changes",
               Sig().self().a("snapshot").a("group_by", nb::none()).a("margin", nb::float_(0.1)).a("margin_per_field", nb::none()),
               &scan_data_changes);
    configured(ns, m, "scan_fingerprints",
               Sig().self().a("other").a("margin", nb::float_(0.99)).a("margin_per_field", nb::none())
                   .a("grouping", nb::none()).a("metrics", nb::none()),
               &scan_fingerprints);
}

// The parameters of a per-feature metric scan's method: the ones every such
// scan takes, with the sides the scan's header declares, in the methods'
// order (the classes' execute takes them as per_feature_support.h lists).
template <const snapshot_scans::ScanParameter &lower, const snapshot_scans::ScanParameter &upper>
struct FeatureScanParameters {
    // A static member, so the list exists for the whole run and the bound bodies can keep a
    // pointer to it. The two bounds are template arguments, which gives each scan its own list
    // with its own defaults for these two.
    static constexpr ScanParameters<8> all = {
        &snapshot_scans::shared_parameters::metric_thresholds, &lower, &upper,
        &snapshot_scans::shared_parameters::metric_filter, &snapshot_scans::shared_parameters::feature_list,
        &snapshot_scans::shared_parameters::positive_outcome_label,
        &snapshot_scans::shared_parameters::negative_outcome_label,
        &snapshot_scans::shared_parameters::issue_storage_limit};
    // a scan computed from the aggregate primitives takes a sample when asked
    static constexpr ScanParameters<9> sampled = {
        &snapshot_scans::shared_parameters::metric_thresholds, &lower, &upper,
        &snapshot_scans::shared_parameters::metric_filter, &snapshot_scans::shared_parameters::feature_list,
        &snapshot_scans::shared_parameters::positive_outcome_label,
        &snapshot_scans::shared_parameters::negative_outcome_label,
        &snapshot_scans::shared_parameters::issue_storage_limit, &snapshot_scans::shared_parameters::sample_rows};
};

void def_quality_scans(ClassNs &ns, nb::handle m) {
    namespace q = snapshot_scans;
    // Each call below names its parameter list twice, once for the signature and once for the
    // body, and the two must be the same list. With Named::Method the scan's messages speak of the
    // method; without it they speak of the scan class, as for the sparsity scan.
    configured(ns, m, "scan_sparsity", method_sig(q::sparsity_parameters::all, m),
               hand_on(q::sparsity_scan, q::sparsity_parameters::all, "scan_sparsity"));
    configured(ns, m, "scan_outliers", method_sig(q::outlier_parameters::all, m),
               hand_on(q::outlier_scan, q::outlier_parameters::all, "scan_outliers", Named::Method));
    // the method's default threshold is its own; the scan class keeps another
    std::string missing_data_summary =
        "Report the features whose share of missing values (None, NaN, NaT) is above threshold.\n"
        "The default threshold here is " + zq::str(q::default_of(q::missing_data_parameters::method_threshold, m)) +
        "; MissingDataScan.scan and .execute default to " +
        zq::str(q::missing_data_scan.get().attr("DEFAULT_MISSING_THRESHOLD")) + ".";
    // The summary is made from the values in force, so the documentation follows if one of the two
    // defaults is changed. The text must live until this call returns, since only a pointer to it
    // is passed.
    configured(ns, m, "scan_missing_data", method_sig(q::missing_data_parameters::method, m),
               hand_on(q::missing_data_scan, q::missing_data_parameters::method, "scan_missing_data", Named::Method),
               missing_data_summary.c_str());
    configured(ns, m, "unknown_missing_categories_scan", method_sig(q::missing_unknown_category_parameters::all, m),
               hand_on(q::missing_unknown_feature_category_scan, q::missing_unknown_category_parameters::all,
                       "unknown_missing_categories_scan", Named::Method));
    using Distribution = FeatureScanParameters<q::distribution_change_parameters::ignore_lower_threshold,
                                               q::distribution_change_parameters::ignore_upper_threshold>;
    using Categorical = FeatureScanParameters<q::categorical_data_parameters::ignore_lower_threshold,
                                              q::categorical_data_parameters::ignore_upper_threshold>;
    using Mixed = FeatureScanParameters<q::mixed_datatypes_parameters::method_ignore_lower_threshold,
                                        q::mixed_datatypes_parameters::ignore_upper_threshold>;
    // Uses the list with sample_rows, as the mixed datatypes scan does. The categorical scan
    // between them is bound to the list without it and therefore offers no sample.
    configured(ns, m, "scan_distribution_change", method_sig(Distribution::sampled, m),
               hand_on(q::distribution_change_metric_scan, Distribution::sampled, "scan_distribution_change",
                       Named::Method));
    configured(ns, m, "scan_categorical_data_metrics", method_sig(Categorical::all, m),
               hand_on(q::categorical_data_metrics_scan, Categorical::all, "scan_categorical_data_metrics",
                       Named::Method));
    configured(ns, m, "scan_mixed_datatypes", method_sig(Mixed::sampled, m),
               hand_on(q::mixed_datatypes_metric_scan, Mixed::sampled, "scan_mixed_datatypes", Named::Method));
    configured(ns, m, "scan_duplicate_rows", method_sig(q::duplicate_row_parameters::method, m),
               hand_on(q::dataset_duplicate_row_scan, q::duplicate_row_parameters::method, "scan_duplicate_rows",
                       Named::Method));
}

std::vector<Field> snapshot_fields(nb::handle) {
    // For values that all snapshots may share, such as None, truth values and enum members.
    auto with_default = [](const char *name, const char *annotation_text, nb::object value) {
        Field field{name, annotation_text};
        field.def = std::move(value);
        return field;
    };
    // For values that each snapshot needs for itself: the factory is called for every new object.
    // As plain defaults, the store and the feature list would be shared, and the names that
    // calculate_significant_features appends for one snapshot would show up in all others.
    auto with_factory = [](const char *name, const char *annotation_text, nb::object factory) {
        Field field{name, annotation_text};
        field.factory = std::move(factory);
        return field;
    };
    // The order is that of the constructor's positional parameters. The fields without a default
    // have to stand first, as a dataclass demands. A new field without a default would also have
    // to be given by from_record, from_json and create_snapshot.
    return {{"id", "Optional[str]"},
            {"name", "str"},
            {"dataset", "AbstractDataset"},
            {"model", "BaseModel"},
            {"project", "Project"},
            {"comparison_dataset", "AbstractDataset"},
            with_default("bias_params", "Optional[BiasParams]", nb::none()),
            with_default("stage", "SnapshotStage", snapshot_stage::snapshot_stage_enum.get().attr("PRE_PRODUCTION")),
            with_default("status", "SnapshotStatus", snapshot_stage::snapshot_status_enum.get().attr("INITIAL")),
            with_factory("store", "Store", pipeline_store::store_class.get()),
            with_factory("significant_features", "List[str]", imp("builtins.list")),
            with_default("generate_data_profiles", "bool", nb::bool_(false)),
            with_default("enable_significance_calculation", "bool", nb::bool_(false)),
            with_default("pipeline_id", "Optional[str]", nb::none()),
            with_default("run_id", "Optional[str]", nb::none())};
}

const char *const CREATE_DOC =
    "Create a snapshot of a dataset and a model in this project, and store it.\n\n"
    "Parameters (keywords only):\n"
    "    name: the snapshot's name.\n"
    "    dataset: the dataset to scan, made by SimpleDatasetBuilder.dataset or\n"
    "        BiasDatasetBuilder.dataset (a SimpleDataset or BiasDataset, not a DataFrame).\n"
    "    model: a model wrapper (zorq_quorvel.core.models.Model(model_fitted=estimator) for a fitted\n"
    "        scikit-learn estimator, Model(model_architecture=estimator) for one to fit on the training\n"
    "        split, DefaultLogisticRegression(), PrecalculatedModel for stored predictions).\n"
    "    comparison_dataset=None: a second dataset of the same features, which the drift, data-issue\n"
    "        and distribution scans compare with `dataset`.\n"
    "    generate_data_profiles=False: also store a data profile of each dataset.\n"
    "    enable_significance_calculation=False: compute the significant features on creation.\n"
    "    pipeline_id=None, pipeline_run_id=None: the pipeline run the snapshot belongs to.\n"
    "    **params: further snapshot fields, such as bias_params=BiasParams(...) for the bias scans.\n\n"
    "Returns the Snapshot, whose scan_* operations each return (segments, issues, aggregates).";

void def_manager(nb::module_ &m) {
    // A reference to the module that the lambdas keep, so that the queries can look up the table
    // class on it when they run.
    nb::object owner = m;
    ClassNs ns(m, "SnapshotManager");
    ns.method("__init__", Sig().self().a("_project"),
              [](nb::handle self, nb::handle project) { nb::setattr(self, "_project", project); });
    // The lambda's parameters follow the signature by position. The keyword pipeline_run_id
    // arrives as run_id, and further keywords come last as `params`.
    ns.method("create",
              Sig().self().kw("name").kw("dataset").kw("model").kw("comparison_dataset", nb::none())
                  .kw("generate_data_profiles", nb::bool_(false)).kw("enable_significance_calculation", nb::bool_(false))
                  .kw("pipeline_id", nb::none()).kw("pipeline_run_id", nb::none()).stars("params").returns("Snapshot"),
              [owner](nb::handle self, nb::handle name, nb::handle dataset, nb::handle model, nb::handle comparison,
                      nb::handle profiles, nb::handle significance, nb::handle pipeline_id, nb::handle run_id,
                      nb::dict params) {
                  return create_snapshot(owner, self, name, dataset, model, comparison, profiles, significance,
                                         pipeline_id, run_id, params);
              },
              CREATE_DOC);
    ns.method("get_by_id", Sig().self().a("snapshot_id"),
              [owner](nb::handle self, nb::handle key) { return get_by_id(owner, self, key); });
    ns.method("get_by_name", Sig().self().a("name"),
              [owner](nb::handle self, nb::handle name) { return get_by_name(owner, self, name); });
    ns.method("get_all", Sig().self(), [owner](nb::handle self) { return get_all(owner, self); });
    m.attr("SnapshotManager") = ns.make();
}

// Publishes the names that users and tests expect on this module. Most are passed on from
// elsewhere, while the two record classes are also read back by the queries in this module.
void def_module_names(nb::module_ &m) {
    from_import(m, "zorq_quorvel.core.config", {"use_config_for_missing_args", "get_pipeline_details"});
    from_import(m, "zorq_quorvel.core.db.events", {"Events", "handle_event"});
    from_import(m, "zorq_quorvel.core.db.models", {"get_session"});
    // Read again by snapshot_rows at each query under exactly this name, so renaming it would
    // break get_by_id, get_by_name and get_all when they are called. ScanRecord has the same role
    // for get_all_scans.
    m.attr("SnapshotRecord") = store::snapshot_table.get();
    m.attr("ScanRecord") = store::scan_table.get();
    from_import(m, "zorq_quorvel.core.issues", {"DEFAULT_ISSUE_LIMIT"});
    from_import(m, "zorq_quorvel.core.scans", {"Scan"});
    from_import(m, "zorq_quorvel.core.snapshot_stage", {"SnapshotStage", "SnapshotStatus"});
    from_import(m, "zorq_quorvel.core.store", {"Store"});
    def_result_types(m);
}

}  // namespace

namespace {

// The methods in their documented class order; the binding sections above
// define them grouped by kind.
const char *const SNAPSHOT_METHOD_ORDER[] = {
    "__post_init__", "__eq__", "__hash__", "from_record", "from_json", "calculate_significant_features",
    "scan_bias_sources", "scan_accuracy_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics",
    "scan_bias_metrics_rca", "scan_drift_metrics", "scan_drift_metrics_rca", "scan_target_drift_metrics",
    "scan_target_drift_metrics_rca", "scan_concept_drift_metrics", "scan_concept_drift_metrics_rca", "scan_leakage",
    "scan_target_leakage", "scan_demographic_leakage", "scan_target_leakage_comparison", "scan_data_issues",
    "get_validator", "scan_expectations", "scan_data_changes", "scan_fingerprints", "scan_sparsity", "scan_outliers",
    "scan_missing_data", "unknown_missing_categories_scan", "scan_distribution_change",
    "scan_categorical_data_metrics", "scan_mixed_datatypes", "scan_duplicate_rows", "get_all_scans"};

// Puts the listed members, in the listed order, into the places that they
// take together in the namespace; every other entry keeps its place.
void order_methods(ClassNs &ns) {
    // Holds the names of the order list that the namespace really contains. A name without a
    // binding is passed over, which keeps this list exactly as long as the number of places to be
    // filled.
    std::vector<std::string> listed;
    for (const char *name : SNAPSHOT_METHOD_ORDER)
        if (ns.ns.contains(name)) listed.push_back(name);
    nb::dict ordered;
    size_t next = 0;
    // Walks through the namespace in its present order and builds a second dictionary, so nothing
    // is changed while it is being iterated. With entries a, X, Y, b and the listed order Y, X the
    // result is a, Y, X, b.
    for (auto item : ns.ns) {
        std::string key = nb::cast<std::string>(item.first);
        bool is_listed = std::find(listed.begin(), listed.end(), key) != listed.end();
        if (!is_listed) {
            ordered[item.first] = item.second;
            continue;
        }
        // The key found here marks only a place; the entry that goes into it is the next one of
        // the list. `next` cannot run past the end, because each listed name occurs once in the
        // namespace and so opens exactly one place.
        const std::string &name = listed[next++];
        ordered[name.c_str()] = ns.ns[name.c_str()];
    }
    // The same dictionary is emptied and refilled, so that `ns` keeps the object it has. The
    // functions survive the clearing because `ordered` holds references to them.
    ns.ns.attr("clear")();
    ns.ns.attr("update")(ordered);
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshots, "zorq_quorvel.core.snapshots.snapshots") {
    // The names on the module come first, then the methods in groups. Their grouping has no
    // influence on the final order, which order_methods sets.
    def_module_names(m);
    ClassNs ns(m, "Snapshot", "A dataset, an optional comparison dataset and a model of a project, to be scanned.");
    def_record(ns, m);
    def_metric_scans(ns, m);
    def_root_cause_scans(ns, m);
    def_leakage_scans(ns, m);
    def_validation_scans(ns, m);
    def_quality_scans(ns, m);
    // Has to follow all the def_ calls, as it sorts only what is already there, and precede
    // make_dataclass, which takes the namespace as it stands.
    order_methods(ns);
    // Publishes the finished class on the module and in snapshot_class. The functions above fetch
    // it from there when they are called, which is why they can be bound before the class exists.
    snapshots::snapshot_class.define(m, ns.make_dataclass(snapshot_fields(m)));
    def_manager(m);
}
