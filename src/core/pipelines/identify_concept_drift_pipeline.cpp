// Module zorq_quorvel.core.pipelines.identify_concept_drift_pipeline: the
// pipeline that measures, for every feature, how far the distribution of the
// target's classes given each value or bin of the feature has moved between a
// base and a comparison dataset, keeps the largest distance per feature and
// measure, and reports every distance outside its threshold interval.
//
// A feature's distance for a measure is the largest over the bins whose
// change the rows behind them tell from chance (as the concept drift scan
// measures it; tables of a replaced calculate_conditional_probs are measured
// over every bin).
//
// Defaults: a caller who gives no interval has each measure tested above its
// own interval (0.0, 0.2), so identical data pass and a changed relation
// between a feature and the target is reported.
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/compared_features_support.h"
#include "core/datasets/utils.h"
#include "core/measures/drift_measures.h"
#include "core/pipelines/drift_issue_step_support.h"
#include "core/pipelines/drift_pipeline_support.h"
#include "host/arrays.h"

#include <cmath>

using namespace zq;
namespace ts = zq::threshold_steps;
namespace dp = zq::drift_pipelines;

namespace {

// Computes concept drift distances for a pair of datasets and tests them against thresholds, in a
// pipeline of two steps that meet in the pipeline's store. The calculation step writes its
// distances under concept_drift_measure_values, the name the test step's settings carry, so the
// calculation must run first. init_pipeline checks the arguments and keeps them on the pipeline
// object, and init_steps builds both steps from those attributes. The calculation has two roads:
// row counts when the probability function is the built-in one, and measuring table column by
// table column when it has been replaced.
constexpr PackageModule concept_drift_module{"zorq_quorvel.core.pipelines.identify_concept_drift_pipeline"};
// the pipeline's two steps, as the module's init makes them
ModuleObject test_step_class{concept_drift_module, "TestConceptDriftMeasureIssue"};
ModuleObject calculation_step_class{concept_drift_module, "CalculateConceptDriftMetricsStep"};

// The fields are positional, so their order matters. The second string is also the keyword and
// attribute of the measure list, and the third is the store attribute execute_calculation writes;
// a rename has to be made in both places.
const drift_issue_step::Kind CONCEPT_TEST{"concept_drift", "concept_drift_measures", "concept_drift_measure_values",
                                          "Identifying concept drift issues.", true, ts::OtherSegments::ByMask};

// ------------------------------------------------------------ calculation step

void init_calculation(nb::handle self, nb::handle datasets, nb::handle measures, nb::handle number_of_bins,
                      nb::dict kwargs) {
    // Keeps what it is given and looks at none of it: the pair is unpacked and the measures are
    // called in execute_calculation.
    nb::setattr(self, "datasets", datasets);
    nb::setattr(self, "concept_drift_measures", measures);
    nb::setattr(self, "number_of_bins", number_of_bins);
    nb::setattr(self, "kwargs", kwargs);
}

// Column `index` of a two-dimensional table.
nb::object table_column(nb::handle table, Py_ssize_t index) {
    // A slice made of three nulls is Python's bare colon, so this is table[:, index]; index 1
    // gives the second column over all rows.
    nb::object every_row = checked(PySlice_New(nullptr, nullptr, nullptr));
    return getitem(table, nb::make_tuple(every_row, nb::int_(index)));
}

bool is_nan_value(nb::handle value) { return ts::not_a_number(value); }

// The largest value of the measure over the columns of the two tables,
// skipping columns where it is no number; NaN when every column is.
std::pair<nb::object, nb::object> largest_distance(nb::handle measure, nb::handle base_table,
                                                   nb::handle comparison_table) {
    // The count comes from the base table alone, so the comparison table needs at least as many
    // columns, with the same bin at the same index.
    Py_ssize_t columns = nb::cast<Py_ssize_t>(arrays::column_count(base_table));
    nb::object name = nb::none(), largest = imp("numpy.nan");
    bool found = false;
    for (Py_ssize_t index = 0; index < columns; ++index) {
        dp::NamedValue record =
            dp::measured_value(measure(table_column(base_table, index), table_column(comparison_table, index)), measure);
        // The name is taken from the first column before its value is judged, so a measure that
        // gives NaN throughout still returns its name, with NaN. Without columns the loop does not
        // run and the name stays None, which tells the caller to store nothing.
        if (index == 0) name = record.name;
        nb::object value = record.value;
        if (is_nan_value(value)) continue;
        // The flag is needed because a comparison with NaN is false: starting from NaN, no value
        // would ever count as larger. The values NaN, 0.1, 0.4, 0.2 set largest to 0.1, then to
        // 0.4, where it stays.
        if (!found || py_gt(value, largest)) largest = value;
        found = true;
    }
    return {name, largest};
}

void execute_calculation(nb::handle self, nb::handle log, nb::handle pipeline) {
    auto [base, comparison] = dp::dataset_pair(self.attr("datasets"));
    ts::ensure_global_segment_of(pipeline.attr("store"), base);
    // The lookup is made on each execution and not once at load, so a function replaced in between
    // is picked up by the next run.
    nb::object conditional_probs =
        replaceable(datasets::utils_module, "calculate_conditional_probs", datasets::kReplacedConditionalProbs);
    // Identity decides, not behaviour: a replacement that returns the very same tables still goes
    // to the column by column measuring further down.
    if (conditional_probs.is(datasets::conditional_probs_function.get())) {
        // the tables of this module: distances of the bins the rows behind
        // them can judge, as the concept drift scan measures them, over the
        // features the comparison dataset holds with values of the kind the
        // base holds (the others, or all where the target is held otherwise,
        // named in a warning and left out)
        std::vector<datasets::NotCompared> gaps;
        // A gap in the target concerns all features at once, so the features are compared one by
        // one only when none was found. Otherwise comparable stays empty and the gap is what the
        // warning names.
        datasets::add_target_gap(base, comparison, gaps);
        nb::list comparable;
        if (gaps.empty()) gaps = datasets::split_comparable(base, comparison, base.attr("feature_names"), comparable);
        datasets::warn_not_compared(log, "IdentifyConceptDriftPipeline", gaps);
        // With nothing to compare, the counting is skipped and an empty dict is passed on. The
        // store attribute is still set, so the test step does not meet distances left from an
        // earlier run.
        nb::object counts = comparable.size() == 0
                                ? nb::object(nb::dict())
                                : primitives::conditional_counts(base, comparison, comparable,
                                                                 self.attr("number_of_bins"));
        nb::setattr(pipeline.attr("store"), "concept_drift_measure_values",
                    measures::concept_drift_of_counts(counts, self.attr("concept_drift_measures"), log));
        log.attr("info")("Calculated concept drift measures");
        return;
    }
    // A replacement has to accept the two datasets by position and number_of_bins by keyword, and
    // return a mapping of feature to a pair of tables, base first.
    nb::object tables = kw_call(conditional_probs,
                                {base, comparison}, {{"number_of_bins", self.attr("number_of_bins")}});
    nb::dict values;
    for (nb::handle entry : tables.attr("items")()) {
        auto [feature, tables_of_feature] = unpack_to<2>(entry);
        auto [base_table, comparison_table] =
            record_fields<2>(tables_of_feature, "The conditional probabilities of feature " + zq::str(feature),
                             "a pair (base table, comparison table)");
        nb::dict measures;
        // The dict is entered before it is filled. Both names refer to one object, so distances
        // added below show up in values, and a feature for which none is kept remains with an
        // empty dict.
        values[feature] = measures;
        for (nb::handle measure : self.attr("concept_drift_measures")) {
            auto [name, distance] = largest_distance(measure, base_table, comparison_table);
            // a feature without values or bins has no distance to keep
            if (!name.is_none()) measures[name] = distance;
        }
    }
    nb::setattr(pipeline.attr("store"), "concept_drift_measure_values", values);
    log.attr("info")("Calculated concept drift measures");
}

// ------------------------------------------------------------ pipeline

struct ConceptArguments {
    // Borrowed handles that own nothing and serve for the length of the constructor call.
    // def_pipeline fills the struct by position, and since the fields share one type the compiler
    // cannot catch two that are swapped; here ignore_lower stands before ignore_upper.
    nb::handle parent, datasets, measures, threshold_lower, threshold_upper, threshold_lookup, store, number_of_bins,
        ignore_lower, ignore_upper;
};

// The checks of datasets and flags come before the first attribute is set. The arguments
// init_steps reads are then put in place before the base constructor runs, so the steps can be
// built from that point on.
void init_pipeline(nb::handle module, nb::handle self, const ConceptArguments &given, nb::dict kwargs) {
    if (!truthy(given.datasets))
        raise_value_error(
            "An IdentifyConceptDriftPipeline object needs a pair of Dataset objects  from which to read data.");
    dp::check_flags(given.ignore_upper, given.ignore_lower);
    nb::setattr(self, "concept_drift_measures", dp::measures_or_registered(module, given.measures));
    nb::setattr(self, "kwargs", kwargs);
    nb::setattr(self, "number_of_bins", given.number_of_bins);
    nb::object store = dp::chosen_store(given.store, given.parent);
    dp::set_datasets(self, given.datasets);
    nb::setattr(self, "threshold_lookup", given.threshold_lookup);
    // The two bounds are joined to one interval here, while the lookup stays as the caller gave
    // it; init_steps hands both to the test step.
    nb::setattr(self, "threshold_interval",
                dp::caller_interval(given.threshold_lower, given.threshold_upper, 0.05, 1.0));
    nb::setattr(self, "ignore_lower", given.ignore_lower);
    nb::setattr(self, "ignore_upper", given.ignore_upper);
    store.attr("set_default")("concept_drift_measures", nb::dict());
    dp::init_base_pipeline(self, store, given.parent, kwargs);
}

void init_steps(nb::handle self) {
    // Steps that exist already are kept, so a second call changes nothing.
    if (truthy(self.attr("steps"))) return;
    // Works on a copy, so the entries added here do not turn up in the pipeline's own kwargs. The
    // caller's further keywords reach the calculation step this way.
    nb::dict calculation = nb::borrow<nb::dict>(self.attr("kwargs").attr("copy")());
    calculation["datasets"] = self.attr("datasets");
    calculation["concept_drift_measures"] = self.attr("concept_drift_measures");
    calculation["number_of_bins"] = self.attr("number_of_bins");
    nb::list steps;
    steps.append(call_kw(calculation_step_class.get(), nb::tuple(), calculation));
    // Comes second because it tests what the calculation step leaves in the store. The flags
    // change their names on the way: ignore_lower becomes ignore_lower_threshold.
    steps.append(kw_call(test_step_class.get(), {},
                         {{"threshold_interval", self.attr("threshold_interval")},
                          {"threshold_lookup", self.attr("threshold_lookup")},
                          {"ignore_lower_threshold", self.attr("ignore_lower")},
                          {"ignore_upper_threshold", self.attr("ignore_upper")},
                          {"concept_drift_measures", self.attr("concept_drift_measures")}}));
    nb::setattr(self, "steps", steps);
}

// ------------------------------------------------------------ binding

void def_test_step(ClassNs &step, nb::handle module) {
    // The execute lambda is called long after this function has returned, so it captures an owning
    // reference; a bare handle would not keep the module alive.
    nb::object owner = nb::borrow(module);
    step.method("__init__",
                Sig().self()
                    .at("threshold_interval", "Optional[Tuple[float, float]]", nb::none())
                    .at("threshold_lookup", "Optional[Dict[str, Tuple[float, float]]]", nb::none())
                    .at("concept_drift_measures", "Optional[List[Callable]]", nb::none())
                    .at("ignore_upper_threshold", "bool", nb::bool_(false))
                    .at("ignore_lower_threshold", "bool", nb::bool_(false)),
                [](nb::handle self, nb::handle interval, nb::handle lookup, nb::handle measures, nb::handle upper,
                   nb::handle lower) {
                    drift_issue_step::init_step(CONCEPT_TEST, self, interval, lookup, measures, upper, lower);
                });
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").stars("kwargs"),
                [owner](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
                    // Further keywords of execute are accepted for the caller's convenience of
                    // signature and dropped here; the step works from its attributes and the
                    // pipeline.
                    drift_issue_step::execute(CONCEPT_TEST, owner, self, log, pipeline);
                });
}

void def_calculation(ClassNs &step) {
    // The default of 10 bins is stated here and again in def_pipeline. A step built by init_steps
    // gets the pipeline's value, so this one counts for a step constructed directly.
    step.method("__init__",
                Sig().self().at("datasets", "Tuple[AbstractDataset, AbstractDataset]", nb::none())
                    .at("concept_drift_measures", "Optional[List[Callable]]", nb::none())
                    .at("threshold_on_significance", "bool", nb::bool_(false))
                    .at("number_of_bins", "int", nb::int_(10)).stars("kwargs"),
                [](nb::handle self, nb::handle datasets, nb::handle measures, nb::handle, nb::handle bins,
                   nb::dict kwargs) { init_calculation(self, datasets, measures, bins, kwargs); });
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline"),
                &execute_calculation);
}

void def_pipeline(ClassNs &pipeline, nb::handle module) {
    nb::object owner = nb::borrow(module);
    pipeline.attr("TYPE", nb::str("identify-concept-drift"));
    // The flags differ by default: the lower bound is ignored and the upper one is not, since a
    // small distance is no sign of drift. Against the interval (0.0, 0.2) a distance of 0.3 is
    // reported and 0.1 is not.
    pipeline.method("__init__",
                    Sig().self()
                        .at("pipeline", "Optional[Pipeline]", nb::none())
                        .at("datasets", "Tuple[AbstractDataset, AbstractDataset]", nb::none())
                        .at("concept_drift_measures", "Optional[List[Callable]]", nb::none())
                        .at("threshold_lower", "Optional[float]", nb::none())
                        .at("threshold_upper", "Optional[float]", nb::none())
                        .at("threshold_lookup", "Optional[Dict[str, Tuple[float, float]]]", nb::none())
                        .at("store", "Optional[Store]", nb::none())
                        .at("number_of_bins", "int", nb::int_(10))
                        .at("ignore_lower", "bool", nb::bool_(true))
                        .at("ignore_upper", "bool", nb::bool_(false))
                        .stars("kwargs"),
                    [owner](nb::handle self, nb::handle parent, nb::handle datasets, nb::handle measures,
                            nb::handle lower, nb::handle upper, nb::handle lookup, nb::handle store, nb::handle bins,
                            nb::handle ignore_lower, nb::handle ignore_upper, nb::dict kwargs) {
                        // The braces fill ConceptArguments by position, so this list, the lambda's
                        // parameters and the struct have to change together.
                        init_pipeline(owner, self,
                                      {parent, datasets, measures, lower, upper, lookup, store, bins, ignore_lower,
                                       ignore_upper},
                                      kwargs);
                    });
    pipeline.method("init_steps", Sig().self().returns(nb::none()),
                    &init_steps);
}

void def_module_names(nb::module_ &m) {
    drift_issue_step::def_module_names(m, "zorq_quorvel.core.measures", "CONCEPT_DRIFT_MEASURES");
}

}  // namespace

ZQ_MODULE(init_core_pipelines_identify_concept_drift_pipeline,
          "zorq_quorvel.core.pipelines.identify_concept_drift_pipeline") {
    // Has to run first: the next line reads Step from the module, and the pipeline class further
    // down reads Pipeline from it.
    def_module_names(m);
    nb::object step_bases = nb::make_tuple(m.attr("Step"));
    ClassNs test(m, "TestConceptDriftMeasureIssue");
    def_test_step(test, m);
    test_step_class.define(m, test.make_abc(step_bases));
    ClassNs calculation(m, "CalculateConceptDriftMetricsStep");
    def_calculation(calculation);
    // The step classes are defined through handles because init_steps constructs them from C++.
    // The pipeline class is set as a plain module attribute, as no code here constructs it.
    calculation_step_class.define(m, calculation.make_abc(step_bases));
    ClassNs pipeline(m, "IdentifyConceptDriftPipeline", "The Concept Drift Pipeline");
    def_pipeline(pipeline, m);
    m.attr("IdentifyConceptDriftPipeline") = pipeline.make(nb::make_tuple(m.attr("Pipeline")));
}
