// Module zorq_quorvel.core.pipelines.identify_rca_concept_drift_pipeline: the
// step that grows concept-drift segment trees (the target's distribution given
// one feature, base rows against comparison rows) for every feature, measure
// and searched bound, and the pipeline that runs it.
//
// The search works on pandas frames, built once per execute and shared by
// every tree. A rule keeps the label it got first in a run; each measure and
// bound has its own aggregate, shared by all features. The tree class is
// read from this module when the step runs.
#include "core/algorithms/abstract_decision_tree.h"
#include "core/algorithms/concept_drift_decision_tree.h"
#include "core/algorithms/weak_memos_support.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/pipelines/pipeline.h"
#include "core/pipelines/identify_rca_concept_drift_pipeline.h"
#include "core/pipelines/root_cause_search_support.h"
#include "core/pipelines/segment_evidence_support.h"
#include "host/arrays.h"

using namespace zq;
using namespace zq::rca;
using namespace zq::concept_drift_rca;

namespace {

const char *const STEP_TAG = "RCAConceptDriftSegmentsStep - find measures below or below a threshold";

// ------------------------------------------------------------ step

// What every tree of one execute shares.
struct ConceptRun {
    nb::object base_frame, comparison_frame, target_name, continuous, categorical;
    nb::set left_out;  // features the comparison dataset lacks or holds otherwise
    Labels labels;
    Aggregates aggregates;
};

// A dataset's features, less those left out, with its target beside them,
// in the column named after the base dataset's target.
nb::object frame_with_target(nb::handle dataset, nb::handle left_out, nb::handle target_name) {
    nb::object frame = features_frame_of(dataset, left_out);
    frame[target_name] = dataset.attr("target");
    return frame;
}

// The frames of the features the comparison dataset holds with values of the
// kind the base holds; nothing to search (`searched` false) where it holds the
// target otherwise.
ConceptRun start_concept_run(nb::handle self, nb::handle log, bool &searched) {
    ConceptRun run;
    nb::object base = self.attr("base_dataset"), comparison = self.attr("comparison_dataset");
    Comparable comparable = comparable_columns(base, comparison, log, "The root-cause search for concept drift", true);
    searched = comparable.target;
    run.left_out = comparable.left_out;
    run.target_name = base.attr("target_name");
    // the tree reads pandas' nullable columns as their plain counterparts
    run.base_frame = arrays::plain_frame(frame_with_target(base, run.left_out, run.target_name));
    run.comparison_frame = arrays::plain_frame(frame_with_target(comparison, run.left_out, run.target_name));
    // the step's own frames, unchanged while its trees are made from them
    trees::share_unchanged_frame(run.base_frame);
    trees::share_unchanged_frame(run.comparison_frame);
    run.continuous = names_without(base.attr("continuous_features"), run.left_out);
    run.categorical = names_without(base.attr("categorical_features"), run.left_out);
    // the tree counts a categorical target by its classes (text among them)
    // only when its categorical list names it
    if (truthy(base.attr("target_categorical")) && !py_contains(run.categorical, run.target_name)) {
        nb::list with_target = nb::borrow<nb::list>(checked(PySequence_List(run.categorical.ptr())));
        with_target.append(run.target_name);
        run.categorical = with_target;
    }
    return run;
}

nb::object concept_tree(nb::handle self, const ConceptRun &run, nb::handle feature,
                        nb::handle measure, nb::handle threshold, const Bound &bound) {
    nb::dict settings;
    settings["x"] = run.base_frame;
    settings["y"] = run.comparison_frame;
    settings["categorical"] = run.categorical;
    settings["continuous"] = run.continuous;
    settings["score_feature"] = feature;
    settings["target_feature"] = run.target_name;
    settings["threshold"] = threshold;
    settings["min_samples"] = self.attr("group_threshold");
    settings["measure"] = measure;
    settings["maximize"] = nb::bool_(bound.above);
    settings["find_most_granular"] = self.attr("find_most_granular");
    if (!self.attr("encoders").is_none()) settings["encoders"] = self.attr("encoders");
    // the step's depth bounds the tree, and stays among its settings
    settings["max_depth"] = self.attr("max_tree_depth");
    settings["max_tree_depth"] = self.attr("max_tree_depth");
    return call_kw(bound_tree_class(concept_drift_rca_module, "ZorqConceptDriftDecisionTree"), nb::tuple(),
                   with_extras(settings, self.attr("kwargs"), "ZorqConceptDriftDecisionTree"));
}

// The concept-drift p-value of a node's rows: the rows whose scored feature
// and target are both present, in the classes the tree counts them by.
double concept_p_value_of(nb::handle tree, nb::handle node) {
    // the tree's class tables, counted natively where it keeps the package's hooks
    if (std::optional<trees::ConceptNodeCells> cells = trees::concept_node_cells(tree, node))
        return evidence::concept_p_value_of_cells(cells->base, cells->comparison, cells->targets, cells->features);
    nb::object score_feature = tree.attr("score_feature"), target_feature = tree.attr("target_feature");
    nb::object isna = imp("pandas.isna");
    auto complete = [&](bool base) {
        const char *hook = base ? "get_x_masked_feature" : "get_y_masked_feature";
        nb::object features = tree.attr(hook)(node, score_feature), targets = tree.attr(hook)(node, target_feature);
        nb::object keep = imp("numpy.logical_not")(imp("numpy.logical_or")(isna(features), isna(targets)));
        return std::make_pair(getitem(features, keep), getitem(targets, keep));
    };
    auto [base_features, base_targets] = complete(true);
    auto [comparison_features, comparison_targets] = complete(false);
    if (py_len(base_features) == 0 || py_len(comparison_features) == 0) return 1.0;
    // get_counter_values gives (counter of each class, the class of each row)
    nb::object counter = tree.attr("get_counter_values");
    auto classes_of = [&](nb::handle values, const char *all_values, nb::handle name) {
        return getitem(counter(values, tree.attr(all_values), tree.attr("is_categorical")(name)), 1);
    };
    return evidence::concept_p_value(classes_of(base_features, "_feature_values_all", score_feature),
                                     classes_of(base_targets, "_target_values_all", target_feature),
                                     classes_of(comparison_features, "_feature_values_all", score_feature),
                                     classes_of(comparison_targets, "_target_values_all", target_feature));
}

void search_concept_pass(nb::handle self, nb::handle log, nb::handle pipeline, ConceptRun &run,
                         nb::handle feature, nb::handle measure, const Interval &interval, const Bound &bound) {
    log_search(log, bound, interval);
    nb::object tree = concept_tree(self, run, feature, measure, bound.threshold_of(interval), bound);
    auto [critical, all_segments] = grown(tree);
    // a segment claiming concept drift (above the bound) is judged by what its
    // rows can show; one claiming less is the tree's to find
    if (bound.above)
        critical = evidence::shown_segments(tree, critical, all_segments, [&](nb::handle node) {
            return concept_p_value_of(tree, node);
        });
    nb::object issue_name = nb::str("concept_drift_RCA_") + nb::str(bound.suffix());
    nb::object aggregate = run.aggregates.for_pass(pipeline, measure.attr("__name__"), bound, issue_name, "measure",
                                                   measure, interval.given);
    report_segments(pipeline, run.labels, critical, all_segments, issue_name, feature, interval.given, Scored::measure,
                    measure, aggregate);
}

void search_concept_drift(nb::handle self, nb::handle log, nb::handle pipeline) {
    pipelines::add_tag(pipeline, STEP_TAG);
    bool searched = true;
    ConceptRun run = start_concept_run(self, log, searched);
    if (!searched) return;
    // every tree of the run reads the run's frames a column at a time,
    // unchanged while it runs
    trees::SharedTreeInputs shared;
    for (nb::handle feature : names_without(self.attr("features"), run.left_out)) {
        log.attr("info")(nb::str("RCA concept drift scan for feature ") + nb::str(feature));
        for_each_measure_bound(self, log, [&](nb::handle measure, const Interval &interval, const Bound &bound) {
            search_concept_pass(self, log, pipeline, run, feature, measure, interval, bound);
        });
    }
}

void execute_concept_step(nb::handle self, nb::handle log, nb::handle pipeline) {
    with_warnings_once(log, "The root-cause search for concept drift", [&] { search_concept_drift(self, log, pipeline); });
}

// ------------------------------------------------------------ pipeline

void init_concept_pipeline(nb::handle self, nb::handle parent_pipeline, nb::handle store, nb::handle base_dataset,
                           nb::handle comparison_dataset, nb::handle threshold_lower, nb::handle threshold_upper,
                           nb::handle ignore_lower, nb::handle ignore_upper, nb::handle threshold_lookup,
                           nb::handle min_segment_size, nb::handle drift_measures, nb::handle features,
                           nb::handle encoders, nb::handle find_most_granular, nb::handle sample_rows,
                           nb::dict extras) {
    const primitives::Sample sample = primitives::sample_of(sample_rows);  // checked before any row is read
    // the trees size their candidate segments on the rows: datasets whose
    // rows are kept elsewhere are searched here, every row unless a sample
    // is asked for
    primitives::InProcessInputs on_driver =
        primitives::inputs_in_process(base_dataset, comparison_dataset, nb::none(), sample, false);
    if (!sample_rows.is_none() && !on_driver.brought) primitives::warn_sample_unused(zq::str(self.type().attr("__name__")));
    DriftStepArguments arguments{on_driver.dataset, on_driver.comparison, threshold_lower, threshold_upper,
                                 ignore_lower,     ignore_upper,       threshold_lookup, min_segment_size,
                                 drift_measures,   features,           encoders,         find_most_granular};
    init_drift_search_pipeline(self, concept_drift_step_class, parent_pipeline, store, arguments, extras);
    nb::setattr(self, "sample_rows", sample_rows);
}

// ------------------------------------------------------------ binding

void def_concept_step(ClassNs &step) {
    Sig signature = Sig().self()
                        .at("base_dataset", "AbstractDataset")
                        .at("comparison_dataset", "AbstractDataset")
                        .at("min_segment_size", "int", nb::none())
                        .at("max_tree_depth", "int", nb::int_(5))
                        .at("threshold_lower", "float", nb::float_(0.5))
                        .at("threshold_upper", "float", nb::float_(1.0))
                        .at("threshold_lookup", "Dict[str, Tuple[float, float]]", nb::none())
                        .a("ignore_upper", nb::bool_(false))
                        .a("ignore_lower", nb::bool_(false))
                        .at("encoders", "Dict", nb::none())
                        .at("drift_measures_list", "List[Callable[[List[float], List[float]], DriftMeasure]]",
                            nb::none())
                        .at("features", "List[str]", nb::none())
                        .at("find_most_granular", "bool", nb::bool_(false))
                        .kwt("ignore_lookup", "Optional[Dict[str, Tuple[bool, bool]]]", nb::none())
                        .stars("kwargs");
    step.method("__init__", signature,
                &init_feature_search_step);
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").returns(nb::none()),
                &execute_concept_step);
}

void def_concept_pipeline(ClassNs &pipeline) {
    Sig signature = Sig().self()
                        .at("pipeline", "Pipeline", nb::none())
                        .at("store", "Store", nb::none())
                        .at("base_dataset", "AbstractDataset", nb::none())
                        .at("comparison_dataset", "AbstractDataset", nb::none())
                        .at("threshold_lower", "float", nb::float_(0.5))
                        .at("threshold_upper", "float", nb::float_(1.0))
                        .at("ignore_lower_threshold", "bool", nb::bool_(false))
                        .at("ignore_upper_threshold", "bool", nb::bool_(true))
                        .at("threshold_lookup", "Dict[str, Tuple[float, float]]", nb::none())
                        .at("min_segment_size", "int", nb::none())
                        .at("drift_measures", "List[Callable[[List[float], List[float]], DriftMeasure]]", nb::none())
                        .at("features", "List[str]", nb::none())
                        .at("encoders", "Dict", nb::none())
                        .at("find_most_granular", "bool", nb::bool_(false))
                        .at("sample_rows", "Optional[int]", nb::none())
                        .stars("kwargs");
    pipeline.method("__init__", signature,
                    &init_concept_pipeline);
}

void def_module_names(nb::module_ &m) {
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    from_import(m, "zorq_quorvel.core.algorithms", {"ZorqConceptDriftDecisionTree"});
    from_import(m, "zorq_quorvel.core.datasets", {"AbstractDataset"});
    from_import(m, "zorq_quorvel.core.issues", {"IssueAggregate"});
    from_import(m, "zorq_quorvel.core.measures", {"DriftMeasure"});
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    from_import(m, "zorq_quorvel.core.store", {"Store"});
    from_import(m, "zorq_quorvel.core.pipelines.pipeline_steps.utils", {"update_segments"});
}

}  // namespace

ZQ_MODULE(init_core_pipelines_identify_rca_concept_drift_pipeline,
          "zorq_quorvel.core.pipelines.identify_rca_concept_drift_pipeline") {
    def_module_names(m);
    ClassNs step(m, "RCAConceptDriftSegmentsStep");
    step.attr("__doc__", nb::none());
    def_concept_step(step);
    concept_drift_step_class.define(m, step.make_abc(nb::make_tuple(m.attr("Step"))));
    static const std::string doc =
        std::string("Pipeline automatically finds segments in the data where there is concept drift.\n\n") +
        primitives::kRowsInProcessNote;
    ClassNs pipeline(m, "IdentifyConceptDriftIssuesRCA", doc.c_str());
    pipeline.attr("TYPE", nb::str("identify-concept-drift"));
    def_concept_pipeline(pipeline);
    m.attr("IdentifyConceptDriftIssuesRCA") = pipeline.make(nb::make_tuple(m.attr("Pipeline")));
}
