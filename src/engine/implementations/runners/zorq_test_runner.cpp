// Module zorq_quorvel.engine.implementations.runners.zorq_test_runner: runs
// one test configuration against the objects a scan captured.
//
// Names in a configuration only ever pick among known operations: an
// in-process test must be a key of the in-process test table, a snapshot
// scan must be a scan operation of the snapshot (a `scan_...` method or the
// unknown/missing categories scan) and an expectation must be an `expect_...`
// method of the validator. No dotted path from a configuration is imported.
//
// The comparison data's target frame is filtered by the metadata of its own
// parameter ("comparison_dataset_label").
#include "core/datasets/builders/simple_dataset_builder.h"
#include "core/models/model.h"
#include "core/projects.h"
#include "engine/entities/test_config/entity_test.h"
#include "engine/entities/results/entity_test_result.h"
#include "engine/implementations/runners/zorq_test_runner.h"
#include "engine/implementations/zorq_tests/zorq_test_mappings.h"
#include "engine/interfaces/runners/abstract_runner.h"
#include "host/host.h"

#include <string>

using namespace zq;

namespace {

// Turns a test configuration into a result object, working on a deep copy of the configuration.
// `run` sends two categories to in-process functions, which get the captured dataframe state
// directly. The others go through the core library: object ids in the parameters become datasets
// and a model, a snapshot is made from them, and a scan or expectation runs on it with the
// parameters left over. Both paths write to the same result, which `finish` then stores, reports
// and completes. The names listed here are the scans that compare two datasets, so `rebuild_model`
// fills both sides for them.
const char *kComparisonScans[] = {"scan_target_leakage_comparison", "scan_concept_drift_metrics_rca",
                                  "scan_concept_drift_metrics",     "scan_target_drift_metrics_rca",
                                  "scan_target_drift_metrics",      "scan_drift_metrics_rca",
                                  "scan_drift_metrics"};
// These parameters describe the data and not the test, so they must not reach the snapshot or
// validator call as keyword arguments. A plain "label" is not listed and is therefore passed on.
const char *kDataKeys[] = {"dataset", "comparison_dataset", "comparison_dataset_label", "dataset_label", "model"};

nb::object category(const char *member) {
    return test_config::category_enum.get().attr(member);
}

nb::object utc_now() { return imp("datetime.datetime").attr("now")(imp("datetime.timezone").attr("utc")); }

// A general error that carries [general error(message), caught error].
[[noreturn]] void raise_wrapped(const char *message, nb::python_error &caught) {
    nb::object exception_class = nb::borrow(PyExc_Exception);
    nb::list items;
    items.append(exception_class(nb::str(message)));
    items.append(caught.value());
    // The value is a list, not a tuple, so Python makes it the exception's single argument:
    // args[0] is the pair.
    PyErr_SetObject(PyExc_Exception, items.ptr());
    // The constructor takes over the pending Python error, so it has to follow PyErr_SetObject
    // directly.
    nb::python_error wrapped;
    // PyException_SetCause steals a reference to the cause, hence the inc_ref.
    PyException_SetCause(wrapped.value().ptr(), caught.value().inc_ref().ptr());
    throw wrapped;
}

void init_runner(nb::handle self, nb::handle scan_results, nb::handle rca_recommender, nb::handle telemetry) {
    self.attr("code_scan_results") = scan_results;
    self.attr("rca_recommender") = rca_recommender;
    self.attr("telemetry") = telemetry;
}

// Narrows a captured frame to the columns that the metadata lists under "features" for this
// parameter. Missing metadata, an entry that is not a dict, a "features" value that is not a list,
// or data that is not a DataFrame (a Series, for instance) gives the data back whole.
nb::object get_filtered_dataframe_or_series([[maybe_unused]] nb::handle cls, nb::handle parameters_metadata, nb::handle state,
                                            nb::handle parameter_name) {
    nb::object features = nb::none();
    if (!parameters_metadata.is_none() && PyDict_Check(parameters_metadata.ptr()) &&
        py_contains(parameters_metadata, parameter_name)) {
        nb::object entry = getitem(parameters_metadata, parameter_name);
        if (PyDict_Check(entry.ptr())) features = entry.attr("get")("features");
    }
    nb::object data = state.attr("dataframe");
    if (!PyList_Check(features.ptr()) || !zq::isinstance(data, imp("pandas.DataFrame"))) return data;
    // Walking the frame's columns keeps the frame's order and ignores listed names it lacks:
    // columns a, b, c with features [c, a, x] give [a, c]. An empty list keeps no column.
    nb::list kept;
    for (nb::handle column : data.attr("columns"))
        if (py_contains(features, column)) kept.append(column);
    return getitem(data, kept);
}

nb::object as_frame(nb::handle data) {
    if (zq::isinstance(data, imp("pandas.Series"))) return data.attr("to_frame")();
    return nb::borrow(data);
}

// Finds the target in two ways: a captured object under `label_name` comes first, and without one
// the plain "label" parameter names the target. Returns None when the features id has no captured
// state, which lets the model step supply the data instead.
nb::object build_dataset(nb::handle cls, nb::handle scan_results, nb::handle features_name, nb::handle label_name,
                         nb::handle parameters, nb::handle parameters_metadata) {
    nb::object features_state = scan_results.attr("get_dataframe_state_by_object_id")(getitem(parameters, features_name));
    if (features_state.is_none()) return nb::none();
    nb::object features = get_filtered_dataframe_or_series(cls, parameters_metadata, features_state, features_name);
    nb::object target = nb::none();
    if (py_contains(parameters, label_name)) {
        nb::object target_state = scan_results.attr("get_dataframe_state_by_object_id")(getitem(parameters, label_name));
        // An id without a captured state leaves the target None, so the code below falls back to
        // "label" as if no id had been given.
        if (!target_state.is_none())
            target = get_filtered_dataframe_or_series(cls, parameters_metadata, target_state, label_name);
    }
    if (target.is_none()) {
        // "label" may be absent, in which case the builder receives None. Anything other than a
        // string is refused.
        nb::object label = parameters.attr("get")("label");
        if (!label.is_none() && !PyUnicode_Check(label.ptr()))
            raise_type_error("Dataset label (name) has unknown type '" + nb::cast<std::string>(nb::str(label.type())) + "'");
        return kw_call(dataset_builders::simple_builder_dataset.get(), {}, {{"features", as_frame(features)}, {"label", label}});
    }
    return kw_call(dataset_builders::simple_builder_datasets.get(), {},
                   {{"validation_features", as_frame(features)}, {"validation_target", target}});
}

// A missing or empty id is no error and gives None. Failures while building are re-raised as a
// general error with the first one as its cause.
nb::object construct_v1_dataset(nb::handle cls, nb::handle scan_results, nb::handle features_name,
                                nb::handle label_name, nb::handle parameters, nb::handle parameters_metadata) {
    nb::object value = parameters.attr("get")(features_name);
    if (value.is_none() || !truthy(value)) return nb::none();
    try {
        return build_dataset(cls, scan_results, features_name, label_name, parameters, parameters_metadata);
    } catch (nb::python_error &error) {
        nb::object dataset_error = dataset_builders::dataset_error_class.get();
        if (error.matches(dataset_error) || error.matches(PyExc_ValueError))
            raise_wrapped("Dataset issue with the raw dataset", error);
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // unwrapped.
        if (!error.matches(PyExc_Exception)) throw;
        raise_wrapped("Failed to parse dataset to zorq 1.x format", error);
    }
}

nb::object state_frame(nb::handle state) { return state.is_none() ? nb::none() : nb::object(state.attr("dataframe")); }
// squeeze() turns a one-column frame into a Series, so labels captured as a frame reach the
// builder as one column of values.
nb::object squeezed_frame(nb::handle state) {
    return state.is_none() ? nb::none() : nb::object(state.attr("dataframe").attr("squeeze")());
}
// The model state holds its validation data as sequences. Only the first item is used, and an
// empty sequence gives None.
nb::object first_of(nb::handle states) {
    nb::list items = nb::list(nb::handle(states));
    return items.size() == 0 ? nb::none() : nb::object(items[0]);
}

nb::object validation_dataset_of(nb::handle model_state) {
    return kw_call(dataset_builders::simple_builder_datasets.get(), {},
                   {{"validation_features", state_frame(first_of(model_state.attr("validation_dataset")))},
                    {"validation_target", squeezed_frame(first_of(model_state.attr("validation_labels")))}});
}

// The builder's keywords say "validation" although training data goes in; the same builder serves
// both. Unlike the validation data, the training data is a single state, so first_of is not
// needed.
nb::object training_dataset_of(nb::handle model_state) {
    return kw_call(dataset_builders::simple_builder_datasets.get(), {},
                   {{"validation_features", state_frame(model_state.attr("training_dataset"))},
                    {"validation_target", squeezed_frame(model_state.attr("training_labels"))}});
}

bool is_comparison_scan(const std::string &name) {
    for (const char *scan : kComparisonScans)
        if (name == scan) return true;
    return false;
}

// Default-constructed members are null handles, not Python's None, so rebuild_data assigns all
// three before anything tests them with is_none().
struct RebuiltData {
    nb::object dataset, comparison, model;
};

// The model step: the model wrapper and, where the parameters gave no data,
// the datasets from the model's own training and validation data.
void rebuild_model(nb::handle self, nb::handle config, RebuiltData &data) {
    nb::object model_state = self.attr("code_scan_results").attr("get_model_state_by_object_id")(
        getitem(config.attr("parameters"), nb::str("model")));
    // A model id without a captured state leaves the model None and the datasets as the parameters
    // gave them.
    if (model_state.is_none()) return;
    nb::object captured = model_state.attr("value");
    data.model = kw_call(models::model_class.get(), {},
                         {{"model_architecture", captured}, {"model_fitted", captured}});
    // In a comparison scan each side is filled on its own: with only "comparison_dataset" given,
    // the training data becomes the dataset and the given comparison stays.
    if (is_comparison_scan(nb::cast<std::string>(config.attr("name")))) {
        if (data.dataset.is_none()) data.dataset = training_dataset_of(model_state);
        if (data.comparison.is_none()) data.comparison = validation_dataset_of(model_state);
    } else if (data.dataset.is_none()) {
        data.dataset = validation_dataset_of(model_state);
        // For other scans the model's validation data stands alone, so a comparison built from the
        // parameters is dropped here.
        data.comparison = nb::none();
    }
}

// The datasets are built before the model step, because that step fills only what the parameters
// left as None.
RebuiltData rebuild_data(nb::handle self, nb::handle config) {
    nb::object cls = nb::borrow(self.type());
    nb::object parameters = config.attr("parameters");
    nb::object parameters_metadata = config.attr("metadata").attr("get")("parameters");
    nb::object scan_results = self.attr("code_scan_results");
    RebuiltData data;
    data.dataset = construct_v1_dataset(cls, scan_results, nb::str("dataset"), nb::str("dataset_label"), parameters,
                                        parameters_metadata);
    data.comparison = construct_v1_dataset(cls, scan_results, nb::str("comparison_dataset"),
                                           nb::str("comparison_dataset_label"), parameters, parameters_metadata);
    data.model = nb::none();
    nb::object model_id = parameters.attr("get")("model");
    if (!model_id.is_none() && truthy(model_id)) {
        try {
            rebuild_model(self, config, data);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
            raise_wrapped("Failed to parse model to zorq 1.x format", error);
        }
    }
    return data;
}

// A new dict with the entries of `mapping`.
nb::dict copy_of(nb::handle mapping) { return nb::borrow<nb::dict>(imp("builtins.dict")(mapping)); }

// Removes the data keys from the configuration's own parameters, so it must run after rebuild_data
// has read the ids. The caller's configuration is unaffected, since `run` works on a deep copy.
nb::dict remaining_parameters(nb::handle config) {
    nb::object parameters = config.attr("parameters");
    for (const char *key : kDataKeys)
        if (py_contains(parameters, nb::str(key))) parameters.attr("pop")(key);
    return copy_of(parameters);
}

void finish_run(nb::handle result, std::vector<nb::object> triple) {
    result.attr("test_ran") = true;
    result.attr("test_finished") = utc_now();
    result.attr("result") = nb::make_tuple(triple[0], triple[1], triple[2]);
}

// rfind with position 0 can match only at the start, which makes it a prefix test: "expect_x"
// passes, "my_expect_x" does not.
bool is_expectation(const std::string &alias) { return alias.rfind("expect_", 0) == 0; }
bool is_scan_operation(const std::string &name) {
    return name.rfind("scan_", 0) == 0 || name == "unknown_missing_categories_scan";
}

// The method is chosen by the alias, whereas run_scan goes by the configuration's name. The
// expectation call's return value is ignored; the triple comes from scanning the validator
// afterwards.
void run_expectation(nb::handle snapshot, nb::handle result, nb::handle test_name, const nb::dict &parameters) {
    nb::object validator = snapshot.attr("get_validator")();
    std::string alias = nb::cast<std::string>(test_name);
    if (is_expectation(alias) && nb::hasattr(validator, alias.c_str())) {
        call_kw(validator.attr(alias.c_str()), nb::tuple(), parameters);
        nb::object triple = kw_call(snapshot.attr("scan_expectations"), {}, {{"validator", validator}});
        finish_run(result, unpack(triple, 3));
        return;
    }
    // An unknown expectation does not raise: the result is marked as not run, and `finish` still
    // handles it.
    result.attr("test_ran") = false;
    result.attr("test_finished") = utc_now();
    result.attr("result") = nb::none();
}

void run_scan(nb::handle snapshot, nb::handle result, nb::handle config, nb::handle test_name, const nb::dict &parameters) {
    std::string name = nb::cast<std::string>(config.attr("name"));
    if (!is_scan_operation(name) || !nb::hasattr(snapshot, name.c_str()))
        raise_value_error("Unable to find appropriate test for \"" + nb::cast<std::string>(test_name) + "\"");
    nb::object triple = call_kw(snapshot.attr(name.c_str()), nb::tuple(), parameters);
    finish_run(result, unpack(triple, 3));
}

// rebuild_data comes first because remaining_parameters removes the object ids it reads.
void run_through_core(nb::handle self, nb::handle config, nb::handle result, nb::handle test_name) {
    RebuiltData data = rebuild_data(self, config);
    nb::object project = projects::open(test_name);
    nb::object snapshot = kw_call(project.attr("snapshots").attr("create"), {},
                                  {{"name", test_name}, {"dataset", data.dataset},
                                   {"comparison_dataset", data.comparison}, {"model", data.model}});
    nb::dict parameters = remaining_parameters(config);
    if (py_eq(config.attr("category"), category("GREAT_EXPECTATIONS")))
        run_expectation(snapshot, result, test_name, parameters);
    else
        run_scan(snapshot, result, config, test_name, parameters);
}

void run_in_process(nb::handle self, nb::handle config, nb::handle result) {
    nb::object mapping = inprocess_tests::test_mapping.get();
    nb::object alias = config.attr("alias");
    if (!py_contains(mapping, alias))
        raise(nb::handle(PyExc_NotImplementedError), "Test: " + nb::cast<std::string>(nb::str(config.attr("name"))) + " is not implemented");
    nb::object test = getitem(mapping, alias);
    nb::object parameters = config.attr("parameters");
    nb::object state = self.attr("code_scan_results").attr("get_dataframe_state_by_object_id")(parameters.attr("get")("dataset"));
    // The id is taken out once its state has been looked up. Parameters without "dataset" raise a
    // KeyError here.
    if (PyObject_DelItem(parameters.ptr(), nb::str("dataset").ptr()) < 0) throw nb::python_error();
    nb::dict arguments = copy_of(parameters);
    // The test receives the captured state itself, not its dataframe: {"dataset": id, "column":
    // "age"} becomes test(dataset=state, column="age").
    arguments["dataset"] = state;
    // The test's return value is stored as it is, without the three-part tuple that finish_run
    // builds.
    result.attr("result") = call_kw(test, nb::tuple(), arguments);
    result.attr("test_ran") = true;
    result.attr("test_finished") = utc_now();
}

// Storage, telemetry and recommender are each optional. The issue summary is formatted only when
// there is a storage, and storing happens before `rca_config` and `test` are set on the result.
void finish(nb::handle self, nb::handle config, nb::handle result, nb::handle test_name, nb::handle logs_storage) {
    if (!logs_storage.is_none()) {
        result.attr("format_issue_summary")();
        logs_storage.attr("store")(result);
    }
    nb::object telemetry = self.attr("telemetry");
    if (!telemetry.is_none()) kw_call(telemetry.attr("event"), {}, {{"event_type", nb::str("test")}, {"label", test_name}});
    nb::object recommender = self.attr("rca_recommender");
    if (!recommender.is_none()) result.attr("rca_config") = recommender.attr("recommend")(result);
    result.attr("test") = config;
}

// An exception from either path leaves through here, so `finish` is skipped and no result is
// returned.
nb::object run(nb::handle self, nb::handle test_config, [[maybe_unused]] nb::handle line_no, nb::handle logs_storage) {
    nb::object test_name = test_config.attr("alias");
    nb::object config = kw_call(test_config.attr("model_copy"), {}, {{"deep", nb::bool_(true)}});
    nb::object result = kw_call(test_results::entity_test_result_class.get(), {},
                                {{"run_id", imp("uuid.uuid4")()}, {"test_name", test_name},
                                 {"test_params", config.attr("parameters")}, {"test_started", utc_now()}});
    nb::object current = config.attr("category");
    if (py_eq(current, category("UNIVARIATE")) || py_eq(current, category("DATA_PATTERNS")))
        run_in_process(self, config, result);
    else
        run_through_core(self, config, result, test_name);
    finish(self, config, result, test_name, logs_storage);
    return result;
}

void def_runner(ClassNs &ns) {
    ns.method("__init__", Sig().self().a("code_scan_results").a("rca_recommender", nb::none()).a("telemetry", nb::none()),
              &init_runner);
    ns.method("run",
              Sig().self().at("test_config", "EntityTest").at("line_no", "Optional[int]", nb::none())
                  .a("logs_storage", nb::none()).returns("EntityTestResult"), &run);
}

// Exposes the two data steps to Python. The code above calls the C++ functions directly, so
// overriding these methods in a Python subclass does not change what `run` does.
void def_data_steps(ClassNs &ns) {
    ns.classmethod("_get_filtered_dataframe_or_series", Sig().cls().a("parameters_metadata").a("adataframe_state").at("parameter_name", "str"),
                   &get_filtered_dataframe_or_series);
    ns.classmethod("_construct_v1_dataset",
                   Sig().cls().a("code_scan_results").at("dataset_features_name", "str").at("dataset_label_name", "str")
                       .a("parameters").a("parameters_metadata"), &construct_v1_dataset);
}

}  // namespace

ZQ_MODULE(init_engine_implementations_runners_zorq_test_runner, "zorq_quorvel.engine.implementations.runners.zorq_test_runner") {
    nb::object base = runners::context_aware_runner_class.get();
    // the core projects module, under the name the runner refers to it by
    m.attr("zorq_projects") = projects::projects_module.get();
    ClassNs ns(m, "ZorqV1ContextAwareRunner", "Runs test configurations against the objects of one scan.");
    def_runner(ns);
    def_data_steps(ns);
    // Creates the class on the abstract base and registers it under the handle that other C++ code
    // uses to reach it.
    runners::zorq_test_runner_class.define(m, ns.make_abc(nb::make_tuple(base)));
}
