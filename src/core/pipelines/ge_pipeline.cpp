// Module zorq_quorvel.core.pipelines.ge_pipeline: experimental Great
// Expectations pipeline.
//
// Its one step validates a dataset from one of four sources, in this order
// of precedence: checkpoint results the caller already holds, a suite
// written as a list of maps (applied to the dataset's own validator), the
// caller's validator with its suite, or the caller's data context with the
// name of a suite in it. The outcome is reported as the segment "all", one
// aggregate per expectation and column, and one issue per failed element.
#include "core/expectations.h"
#include "core/issues/issues.h"
#include "core/pipelines/issue_reporting_support.h"
#include "core/pipelines/pipeline.h"

using namespace zq;

namespace {

// Validates a dataset with Great Expectations and turns the outcome into a segment, aggregates and
// issues on the pipeline. init_ge_pipeline hands its arguments to a single GEStep, whose
// constructor refuses a call that names no usable source. When the step runs, its records come
// from the caller's results or from a temporary checkpoint, and they are then reported one after
// another. The step's attributes carry the sources from construction to execution, and
// run_checkpoint replaces the validator attribute when a JSON suite is given.
constexpr PackageModule ge_pipeline_module{"zorq_quorvel.core.pipelines.ge_pipeline"};
// GEStep: the pipeline's one step
ModuleObject ge_step_class{ge_pipeline_module, "GEStep"};

// Refuses construction unless one source is complete. A context counts together with a suite name:
// a context alone, with the other sources empty, raises. The check comes before the sources are
// stored, so a refused step holds no more than its dataset.
void init_ge_step(nb::handle self, nb::handle dataset, nb::handle validator, nb::handle context, nb::handle suite_name,
                  nb::handle results, nb::handle json_suite) {
    nb::setattr(self, "dataset", dataset);
    bool usable = truthy(validator) || (truthy(context) && truthy(suite_name)) || truthy(results) || truthy(json_suite);
    if (!usable)
        raise(imp("ctypes.ArgumentError"),
              "Scan requires either a validator, context and suite name, checkpoint results or json suite");
    nb::setattr(self, "validator", validator);
    nb::setattr(self, "context", context);
    nb::setattr(self, "suite_name", suite_name);
    nb::setattr(self, "results", results);
    nb::setattr(self, "json_suite", json_suite);
}

// Builds a new dict per call, used as the runtime configuration of both kinds of checkpoint.
// COMPLETE is the most detailed result format of Great Expectations.
nb::dict complete_format() {
    nb::dict configuration;
    configuration["result_format"] = "COMPLETE";
    return configuration;
}

// Runs the expectations of the step's source through a checkpoint that
// lives only for this run, and returns the records of its result.
nb::object run_checkpoint(nb::handle self, nb::handle pipeline, nb::handle log) {
    // A pipeline named "data" gets "data checkpoint". The same string is needed again at the end,
    // to delete the checkpoint from the store.
    nb::object checkpoint_name = nb::str(pipeline.attr("name")) + nb::str(" checkpoint");
    // A JSON suite wins over the caller's validator: the attribute is overwritten with a validator
    // for the dataset, and the expectations are added to it. The run then goes on through the
    // validator branch, so this must stay ahead of the read of self.validator.
    if (!self.attr("json_suite").is_none()) {
        nb::setattr(self, "validator", expectations::get_validator(self.attr("dataset"), nb::none()));
        expectations::add_json_suite_to_validator(self.attr("validator"), self.attr("json_suite"));
    }
    nb::object validator = self.attr("validator"), context, checkpoint;
    if (!validator.is_none()) {
        // Great Expectations drops failed expectations from a suite it saves unless told
        // otherwise. With False they stay, and the checkpoint, which is given the suite by name,
        // can still report them. The save therefore has to come before the run.
        kw_call(validator.attr("save_expectation_suite"), {}, {{"discard_failed_expectations", nb::bool_(false)}});
        context = validator.attr("data_context");
        // the validator is checked against its own suite
        nb::object suite_name = nb::getattr(validator, "expectation_suite_name", nb::str(expectations::kExpectationSuiteName));
        checkpoint = kw_call(context.attr("add_or_update_checkpoint"), {},
                             {{"name", checkpoint_name}, {"validator", validator}, {"expectation_suite_name", suite_name},
                              {"runtime_configuration", complete_format()}});
    } else if (truthy(self.attr("context"))) {
        // Without a validator the checkpoint gets a batch request for the dataset in the caller's
        // context, and checks that batch against the named suite.
        context = self.attr("context");
        nb::object request = expectations::get_batch_request(self.attr("dataset"), context);
        checkpoint = kw_call(context.attr("add_or_update_checkpoint"), {},
                             {{"name", checkpoint_name}, {"batch_request", request},
                              {"expectation_suite_name", self.attr("suite_name")},
                              {"runtime_configuration", complete_format()}});
    }
    log.attr("info")("Running Great Expectation scans");
    // A default-made nb::object holds no Python object, so an invalid checkpoint means that
    // neither branch above was taken. Stopping here also keeps the equally null context from being
    // used below.
    if (!checkpoint.is_valid())
        raise_value_error("The expectation scan has no source left to run: no checkpoint results, suite, validator or context.");
    nb::object run = kw_call(checkpoint.attr("run"), {}, {{"result_format", nb::str("COMPLETE")}});
    nb::object records = expectations::get_expectation_results(run);
    // The records are taken from the run first; then the checkpoint is removed, so a finished run
    // leaves none under this name in the context's store.
    context.attr("checkpoint_store").attr("delete_checkpoint")(checkpoint_name);
    return records;
}

// Reads None as zero so that the subtraction in execute_ge_step has numbers on both sides; another
// value is handed back as it is.
nb::object count_of(nb::handle value) { return value.is_none() ? nb::object(nb::int_(0)) : nb::borrow(value); }

// Results given by the caller bypass the checkpoint, and no validator or context is touched. Both
// roads yield the same kind of records, so the reporting below does not need to know the source.
void execute_ge_step(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object records = self.attr("results").is_none() ? run_checkpoint(self, pipeline, log)
                                                        : expectations::get_expectation_results(self.attr("results"));
    reporting::report_global_segment(pipeline, self.attr("dataset").attr("number_of_samples"));
    nb::dict aggregates;
    nb::str all("all");
    for (nb::handle record : records) {
        nb::object name = record.attr("name"), column = record.attr("column"), threshold = record.attr("threshold");
        nb::object key = nb::make_tuple(name, column);
        // The first record of a (name, column) pair makes the aggregate; later records of the pair
        // reuse it. It is added before the failures are looked at, so an expectation that passed
        // is listed too.
        if (!aggregates.contains(key)) {
            nb::set features;
            features.add(column);
            nb::object tested = count_of(record.attr("count")) - count_of(record.attr("failed"));
            nb::object aggregate = kw_call(issues::issue_aggregate_class.get(), {},
                                           {{"name", name}, {"features", features}, {"total_issues_tested", tested},
                                            {"threshold", threshold}});
            aggregates[key] = aggregate;
            pipelines::add_aggregate_issue(pipeline, aggregate);
        }
        nb::object failed = record.attr("failed");
        if (failed.is_none()) continue;
        // Python's own int() also turns a float or a NumPy integer into a plain integer. A count
        // of None or zero ends the record here, with an aggregate but no issue.
        Py_ssize_t failures = nb::cast<Py_ssize_t>(imp("builtins.int")(failed));
        if (failures <= 0) continue;
        // one issue stands for every failed element of this expectation;
        // past the issue limit the rest are only counted
        nb::object issue = kw_call(issues::issue_class.get(), {},
                                   {{"name", name}, {"feature", column}, {"segment", all}, {"threshold", threshold}});
        reporting::report_failures(pipeline, getitem(aggregates, key), issue, failures);
    }
}

void init_ge_pipeline(nb::handle self, nb::handle dataset, nb::handle validator, nb::handle context, nb::handle suite_name,
                      nb::handle results, nb::handle json_suite) {
    // The step is built before the base constructor runs, so a call without a usable source fails
    // before the pipeline is set up.
    nb::object step = kw_call(ge_step_class.get(), {},
                              {{"dataset", dataset}, {"validator", validator}, {"context", context},
                               {"suite_name", suite_name}, {"results", results}, {"json_suite", json_suite}});
    nb::list steps;
    steps.append(step);
    kw_call(pipelines::pipeline_init.get(), {self}, {{"steps", steps}});
}

// ------------------------------------------------------------ binding

Sig sources(Sig sig, bool with_defaults) {
    // The step's signature gets the five sources without defaults, so its caller must name them
    // all, as init_ge_pipeline does; the pipeline's gets None for each one left out.
    auto source = [&](Sig &s, const char *name, const char *annotation_text) -> Sig & {
        return with_defaults ? s.kwt(name, annotation_text, nb::none()) : s.kw(name).ann(annotation_text);
    };
    source(sig, "validator", "Optional[Validator]");
    source(sig, "context", "Optional[Context]");
    source(sig, "suite_name", "Optional[str]");
    source(sig, "results", "Optional[Any]");
    source(sig, "json_suite", "Optional[List[JsonExpectation]]");
    return sig;
}

void def_ge_step(ClassNs &step) {
    step.method("__init__", sources(Sig().self().kw("dataset").ann("AbstractDataset"), false),
                &init_ge_step);
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").returns(nb::none()),
                &execute_ge_step,
                "Execute the expectations and log results");
}

void def_ge_pipeline(ClassNs &pipeline) {
    pipeline.attr("TYPE", nb::str("data"));
    pipeline.method("__init__", sources(Sig().self().kw("dataset").ann("AbstractDataset"), true),
                    &init_ge_pipeline);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_ge_pipeline, "zorq_quorvel.core.pipelines.ge_pipeline") {
    m.attr("__doc__") = "Experimental Great Expectations pipeline.";
    m.attr("logging") = imp("logging");
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    from_import(m, "zorq_quorvel.core.issues", {"Issue", "IssueAggregate", "SegmentBuilder"});
    from_import(m, "zorq_quorvel.core.expectations",
                {"get_validator", "add_json_suite_to_validator", "_get_batch_request", "get_expectation_results",
                 "ExpectationResult", "EXPECTATION_SUITE_NAME"});
    ClassNs step(m, "GEStep", "Great Expectations Pipeline Step");
    def_ge_step(step);
    // Step is put in the module by the imports above, which must run first. define fills the
    // handle that init_ge_pipeline reads when a pipeline is constructed.
    ge_step_class.define(m, step.make_abc(nb::make_tuple(m.attr("Step"))));
    ClassNs pipeline(m, "GEPipeline", "Pipeline for running GE expectations against the dataset");
    def_ge_pipeline(pipeline);
    m.attr("GEPipeline") = pipeline.make(nb::make_tuple(m.attr("Pipeline")));
}
