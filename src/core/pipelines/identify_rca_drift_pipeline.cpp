// Module zorq_quorvel.core.pipelines.identify_rca_drift_pipeline: common bin
// edges of a column of two datasets, the steps that grow drift segment trees
// for the target or for every feature, per drift measure and searched bound,
// and the two pipelines that run them.
//
// A rule keeps the label it got first in a run and is reported in every pass
// whose tree finds it; each measure and bound has its own aggregate, shared by
// all features. The tree classes and the bin-edge function are read from
// this module when a step runs. One execute builds the pandas frames once and
// the bin edges of a column once, and every tree of the run shares them.
#include "core/datasets/aggregate_primitives_support.h"
#include "core/pipelines/pipeline.h"
#include "core/algorithms/drift_dataset_decision_tree.h"
#include "host/arrays.h"
#include "core/algorithms/drift_decision_tree.h"
#include "core/algorithms/binned_drift_search_support.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/algorithms/weak_memos_support.h"
#include "core/pipelines/root_cause_search_support.h"
#include "core/pipelines/identify_rca_drift_pipeline.h"
#include "core/pipelines/segment_evidence_support.h"
#include "core/measures/drift_measures.h"
#include "core/measures/measure_defaults_support.h"
#include "kernels/ks_split.h"
#include "kernels/memory_release.h"
#include "core/datasets/backend.h"
#include "core/datasets/utils.h"

using namespace zq;
using namespace zq::rca;
using namespace zq::drift_rca;

namespace {

const char *const TARGET_TAG = "RCATargetDriftSegmentsStep - segments with target drift above/below a threshold.";
const char *const FEATURE_TAG = "RCADriftSegmentsStep - find measures below or below a threshold";


// ------------------------------------------------------------ bin edges

// Equal-width edges from the combined minimum to the combined maximum, with
// no wider bins than Scott's rule gives over both datasets' samples.
nb::object calculate_breakpoints(nb::handle base_dataset, nb::handle comparison_dataset, nb::handle name) {
    nb::object combined_count = base_dataset.attr("number_of_samples") + comparison_dataset.attr("number_of_samples");
    nb::object combined_std = kw_call(base_dataset.attr("feature_combined_std"), {comparison_dataset}, {{"name", name}});
    nb::object largest = imp("builtins.max");
    nb::object smallest = imp("builtins.min");
    nb::object combined_max = largest(base_dataset.attr("feature_max")(name), comparison_dataset.attr("feature_max")(name));
    nb::object combined_min =
        smallest(base_dataset.attr("feature_min")(name), comparison_dataset.attr("feature_min")(name));
    nb::object number_of_bins = nb::int_(1);
    if (py_gt(combined_std, nb::float_(0.0))) {
        nb::object bin_width = nb::float_(3.49) * combined_std / imp("builtins.pow")(combined_count, 1.0 / 3.0);
        number_of_bins = (combined_max - combined_min) / bin_width;
    }
    nb::object ramp = imp("numpy.arange")(0, number_of_bins + nb::int_(1)) / number_of_bins * nb::int_(100);
    ramp = ramp - ramp.attr("min")();
    return ramp * ((combined_max - combined_min) / ramp.attr("max")()) + combined_min;
}

// ------------------------------------------------------------ steps

// What every tree of one execute shares.
struct DriftRun {
    nb::object base, comparison;
    bool pandas = false;
    nb::object base_frame, comparison_frame;  // pandas back end only
    nb::object continuous, categorical;       // pandas back end only
    nb::set left_out;                         // features the comparison lacks or holds otherwise
    nb::dict breakpoints_of;                  // column -> its bin edges, once per run
    nb::dict breakpoints_text_of;             // column -> (its edges, as the log writes them)
    Labels labels;
    Aggregates aggregates;
};

// The frame of a dataset's features, less those left out, with its target
// beside them.
nb::object target_frame(nb::handle dataset, nb::handle left_out) {
    nb::object frame = features_frame_of(dataset, left_out);
    frame[dataset.attr("target_name")] = dataset.attr("target");
    return frame;
}

// A run over the features the comparison dataset holds with values of the
// kind the base holds (the others named in a warning); `searched` is false
// where the target is searched and the comparison holds it otherwise.
DriftRun start_drift_run(nb::handle base, nb::handle comparison, nb::handle log, bool with_target, bool &searched) {
    DriftRun run;
    run.base = nb::borrow(base);
    run.comparison = nb::borrow(comparison);
    run.pandas = primitives::rows_of(run.base) == primitives::Rows::InProcess;
    searched = true;
    if (!run.pandas) return run;
    Comparable comparable =
        comparable_columns(run.base, run.comparison, log,
                           with_target ? "The root-cause search for target drift" : "The root-cause search for feature drift",
                           with_target);
    searched = comparable.target;
    run.left_out = comparable.left_out;
    // the trees read pandas' nullable columns as their plain counterparts
    // (pd.NA has no order and no float form), as the drift scans read them
    run.base_frame = arrays::plain_frame(with_target ? target_frame(run.base, run.left_out)
                                                     : features_frame_of(run.base, run.left_out));
    run.comparison_frame = arrays::plain_frame(with_target ? target_frame(run.comparison, run.left_out)
                                                           : features_frame_of(run.comparison, run.left_out));
    run.continuous = names_without(run.base.attr("continuous_features"), run.left_out);
    nb::object categorical_names = run.base.attr("categorical_features");
    nb::list both;
    for (nb::handle name : comparable.features)
        if (py_contains(categorical_names, name)) both.append(name);
    run.categorical = both;
    return run;
}

// The column's bin edges, computed the first time a pass of the run asks.
nb::object breakpoints_for(nb::handle log, DriftRun &run, nb::handle column) {
    nb::object edges;
    if (run.breakpoints_of.contains(column)) {
        edges = run.breakpoints_of[column];
    } else {
        nb::object calculate = replaceable(drift_rca_module, "calculate_histogram_bin_breakpoints",
                                           "the drift steps compute bin edges with the function their module binds, "
                                           "which tests replace to count or fix the edges");
        edges = kw_call(calculate, {},
                        {{"base_dataset", run.base}, {"comparison_dataset", run.comparison}, {"feature_name", column}});
        run.breakpoints_of[column] = edges;
    }
    // the edges written as text once per column: every measure and bound
    // logs them, and NumPy's printing of an array costs more than the look-up
    nb::object text;
    if (run.breakpoints_text_of.contains(column) && run.breakpoints_text_of[column][0].is(edges)) {
        text = run.breakpoints_text_of[column][1];
    } else {
        text = nb::str(edges);
        run.breakpoints_text_of[column] = nb::make_tuple(edges, text);
    }
    log.attr("info")(nb::str("Calculated breakpoints for ") + nb::str(column) + nb::str(" - ") + text);
    return edges;
}

// One pass: the scored column, its measure and bound.
struct DriftPass {
    nb::object column, measure, breakpoints, is_categorical;
    Interval interval;
    Bound bound;
};

nb::object drift_tree(nb::handle self, const DriftRun &run, const DriftPass &pass) {
    nb::dict configuration;
    configuration["score_feature"] = pass.column;
    configuration["threshold"] = pass.bound.threshold_of(pass.interval);
    configuration["min_samples"] = self.attr("group_threshold");
    configuration["measure"] = pass.measure;
    configuration["maximize"] = nb::bool_(pass.bound.above);
    configuration["find_most_granular"] = self.attr("find_most_granular");
    configuration["breakpoints"] = pass.breakpoints;
    configuration["is_categorical"] = pass.is_categorical;
    configuration["max_tree_depth"] = self.attr("max_tree_depth");
    if (!self.attr("encoders").is_none()) configuration["encoders"] = self.attr("encoders");
    // the step's depth bounds the tree
    configuration["max_depth"] = self.attr("max_tree_depth");
    if (run.pandas) {
        configuration["continuous"] = run.continuous;
        configuration["categorical"] = run.categorical;
        configuration["x"] = run.base_frame;
        configuration["y"] = run.comparison_frame;
        nb::object tree_class = bound_tree_class(drift_rca_module, "ZorqDriftDecisionTreePandas");
        return call_kw(tree_class, nb::tuple(), with_extras(configuration, self.attr("kwargs"), "ZorqDriftDecisionTree"));
    }
    configuration["base_dataset"] = run.base;
    configuration["comparison_dataset"] = run.comparison;
    nb::object tree_class = bound_tree_class(drift_rca_module, "ZorqDriftDecisionTreeDataset");
    return call_kw(tree_class, nb::tuple(), with_extras(configuration, self.attr("kwargs"), "ZorqDriftDecisionTree"));
}

// Grows the pass's tree and reports it; returns the pass's aggregate.
// Whether the measure's drift side in the defaults table is below its interval.
bool drifts_below(nb::handle measure) {
    nb::object name = nb::getattr(measure, "__name__", nb::none());
    if (!nb::isinstance<nb::str>(name)) return false;
    const measures::MeasureDefault *entry = measures::measure_default(nb::cast<std::string>(name).c_str());
    return entry && entry->drifts == measures::DriftSide::Below;
}

// Reports a grown pass; returns the pass's aggregate.
nb::object report_drift_pass(nb::handle pipeline, DriftRun &run, const DriftPass &pass, nb::handle critical,
                             nb::handle all_segments, const char *prefix) {
    nb::object issue_name = nb::str(prefix) + nb::str("_") + nb::str(pass.bound.suffix());
    nb::object aggregate = run.aggregates.for_pass(pipeline, pass.measure.attr("__name__"), pass.bound, issue_name,
                                                   "measure", pass.measure, pass.interval.given);
    report_segments(pipeline, run.labels, critical, all_segments, issue_name, pass.column, pass.interval.given,
                    Scored::measure, pass.measure, aggregate);
    return aggregate;
}

nb::object search_drift_pass(nb::handle self, nb::handle log, nb::handle pipeline, DriftRun &run,
                             const DriftPass &pass, const char *prefix) {
    log_search(log, pass.bound, pass.interval);
    nb::object tree = drift_tree(self, run, pass);
    auto [critical, all_segments] = grown(tree);
    // a segment claiming drift is judged by what its rows can show; one
    // claiming less drift than the bound is the tree's to find
    bool drift_below = drifts_below(pass.measure);
    if (run.pandas && pass.bound.above != drift_below) {
        bool categorical = truthy(pass.is_categorical);
        // the Kolmogorov-Smirnov measure is its own test's p-value
        bool own_p_value = pass.measure.is(measures::kolmogorov_smirnov_measure.get());
        critical = evidence::shown_segments(tree, critical, all_segments, [&](nb::handle node) {
            if (own_p_value && !node.attr("score").is_none()) return nb::cast<double>(nb::float_(node.attr("score")));
            return evidence::drift_p_value(tree.attr("get_x_masked_feature")(node, pass.column),
                                           tree.attr("get_y_masked_feature")(node, pass.column), categorical);
        });
    }
    return report_drift_pass(pipeline, run, pass, critical, all_segments, prefix);
}

// ------------------------------------------------------------ the target's search over bins

// The bins of a continuous split feature on the binned road: one per
// distinct value where it holds at most kExactValues, else kSearchBins
// between its approximate percentiles; a numeric target of at most
// kSearchBins values is counted value by value, and so is a scored numeric
// feature of at most kExactValues (its bins), any other in its bucket edges.
constexpr int64_t kSearchBins = 100;
constexpr int64_t kExactValues = 1024;

bool own_drift_tree_class(const char *name, nb::handle own) { return binds_own_tree_class(drift_rca_module, name, own); }

// The p-value of what a segment's class counts show (see
// segment_evidence_support.h): the chi-square test of a categorical
// target's classes (its missing rows a class), the two-sample
// Kolmogorov-Smirnov test (asymptotic distribution) of a numeric one's
// values or buckets, missing values left out.
double counts_p_value(const primitives::ScoredColumn &scored, const std::array<std::vector<int64_t>, 2> &sides) {
    if (sides[0].empty()) return 1.0;
    const int64_t classes = scored.classes();
    if (scored.categorical) {
        std::map<int64_t, std::pair<int64_t, int64_t>> counts;
        for (int64_t k = 0; k < classes; ++k)
            if (sides[0][(size_t)k] + sides[1][(size_t)k] > 0) counts[k] = {sides[0][(size_t)k], sides[1][(size_t)k]};
        return evidence::chi_square_p_value(evidence::homogeneity_of(counts));
    }
    kernels::BinnedKs ks = kernels::binned_ks_statistic(sides[0].data(), sides[1].data(), classes - 1);
    if (ks.base_rows == 0 || ks.comparison_rows == 0 || std::isnan(ks.statistic)) return 1.0;
    const double p = kernels::ks_asymptotic_p_value(ks.statistic, ks.base_rows, ks.comparison_rows);
    return std::isnan(p) ? 1.0 : p;
}

// The critical segments of a binned pass whose rows show their score (as
// evidence::shown_segments judges a tree's).
nb::dict shown_on_bins(const trees::binned::GrownDrift &grown, const primitives::ScoredColumn &scored,
                       size_t split_features, bool own_p_value) {
    Py_ssize_t scored_segments = 0;
    for (auto [key, summary] : grown.every)
        if (!summary.attr("score").is_none()) ++scored_segments;
    const double candidates =
        (double)std::max<Py_ssize_t>(scored_segments, 1) * (double)std::max<size_t>(split_features, 1);
    const double bound = evidence::kSegmentSignificance / candidates;
    nb::dict kept;
    for (const auto &[key, sides] : grown.valid_counts) {
        nb::object summary = grown.valid[key];
        double p_value;
        if (own_p_value && !summary.attr("score").is_none())
            p_value = nb::cast<double>(nb::float_(summary.attr("score")));
        else
            p_value = counts_p_value(scored, sides);
        if (p_value < bound) kept[key] = summary;
    }
    return kept;
}

// Whether a step's search can run over the back end's bins: no encoders, the
// package's own tree classes, and no further keyword for the trees and
// their measures (which the search over bins does not call) but for the
// storage bound of the pipeline, which changes no measure.
bool searchable_on_bins(nb::handle self) {
    if (!self.attr("encoders").is_none()) return false;
    for (auto [key, value] : nb::borrow<nb::dict>(self.attr("kwargs"))) {
        (void)value;
        if (!py_eq(key, nb::str("issue_storage_limit"))) return false;
    }
    return own_drift_tree_class("ZorqDriftDecisionTreePandas", trees::pandas_drift_tree_class.get()) &&
           own_drift_tree_class("ZorqDriftDecisionTreeDataset", dataset_trees::dataset_drift_tree_class.get());
}

// The passes of every measure and bound of a scored column, with their trees
// (false where a measure is not one the search reads from counts).
bool passes_of(nb::handle self, nb::handle log, size_t scored, std::vector<DriftPass> &passes,
               std::vector<trees::binned::DriftTreeSettings> &trees) {
    bool countable = true;
    for_each_measure_bound(self, log, [&](nb::handle measure, const Interval &interval, const Bound &bound) {
        DriftPass pass;
        pass.measure = nb::borrow(measure);
        pass.interval = interval;
        pass.bound = bound;
        trees::binned::DriftTreeSettings tree;
        countable = countable && trees::binned::drift_score_of(measure, tree.score);
        tree.stop.threshold = nb::cast<double>(nb::float_(bound.threshold_of(interval)));
        tree.stop.min_samples = nb::cast<double>(nb::float_(self.attr("group_threshold")));
        tree.stop.max_depth = nb::cast<long long>(self.attr("max_tree_depth"));
        tree.stop.maximize = bound.above;
        tree.stop.find_most_granular = truthy(self.attr("find_most_granular"));
        tree.scored = scored;
        passes.push_back(pass);
        trees.push_back(tree);
    });
    return countable;
}

// The split features of a binned search, in the dataset's order, of a kind
// the tree splits on (the target left out).
struct SplitFeatures {
    std::vector<nb::object> names;
    std::vector<bool> categorical;
    nb::list categorical_list, continuous_list;
    // the place of `name` among the names (-1: not one)
    int64_t place_of(nb::handle name) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (py_eq(names[i], name)) return (int64_t)i;
        return -1;
    }
};

SplitFeatures split_features_of(nb::handle dataset) {
    SplitFeatures split;
    nb::object target = dataset.attr("target_name");
    nb::object categorical_names = dataset.attr("categorical_features"), continuous_names = dataset.attr("continuous_features");
    for (nb::handle name : dataset.attr("feature_names")) {
        if (py_eq(name, target)) continue;
        const bool is_categorical = py_contains(categorical_names, name);
        if (!is_categorical && !py_contains(continuous_names, name)) continue;
        trees::require_rule_name(name);
        split.names.push_back(nb::borrow(name));
        split.categorical.push_back(is_categorical);
        (is_categorical ? split.categorical_list : split.continuous_list).append(name);
    }
    return split;
}

// A scored column's bucket edges from the breakpoints given (false where they
// are not finite and ascending).
bool edges_of(nb::handle breakpoints, std::vector<double> &edges) {
    nb::object values = imp("numpy.asarray")(breakpoints, nb::arg("dtype") = imp("numpy.float64"));
    for (nb::handle edge : values.attr("ravel")()) edges.push_back(nb::cast<double>(nb::float_(edge)));
    for (size_t i = 0; i < edges.size(); ++i)
        if (!std::isfinite(edges[i]) || (i > 0 && edges[i - 1] > edges[i])) return false;
    return true;
}

// What the back end kept is released however the search ends.
struct ReleasedState {
    const primitives::DriftSegmentSearchBackend *search;
    nb::handle state;
    ~ReleasedState() {
        try {
            search->finish(state);
        } catch (nb::python_error &) {
        }
    }
};

// Reports the grown trees of the passes, each judged by what its rows can
// show where it claims drift.
void report_on_bins(nb::handle log, nb::handle pipeline, DriftRun &run, std::vector<DriftPass> &passes,
                    const std::vector<trees::binned::DriftTreeSettings> &trees,
                    const std::vector<trees::binned::GrownDrift> &grown,
                    const std::vector<primitives::ScoredColumn> &scored, size_t split_features, const char *prefix,
                    bool add_feature) {
    for (size_t i = 0; i < passes.size(); ++i) {
        DriftPass &pass = passes[i];
        log_search(log, pass.bound, pass.interval);
        nb::object critical = grown[i].valid;
        if (pass.bound.above != drifts_below(pass.measure))
            critical = shown_on_bins(grown[i], scored[trees[i].scored], split_features,
                                     trees[i].score == trees::binned::DriftScore::KolmogorovSmirnov);
        nb::object aggregate = report_drift_pass(pipeline, run, pass, critical, grown[i].every, prefix);
        if (add_feature) aggregate.attr("features").attr("add")(pass.column);
    }
}

// The target's trees of every measure and bound grown over the back end's
// bins of both datasets' rows and reported; false (nothing reported) where
// the back end cannot search these datasets so, and the rows are searched.
bool search_target_on_bins(nb::handle self, nb::handle log, nb::handle pipeline, DriftRun &run) {
    const primitives::DriftSegmentSearchBackend *search = primitives::drift_segment_search_of(run.base, run.comparison);
    if (!search || !searchable_on_bins(self)) return false;
    std::vector<DriftPass> passes;
    std::vector<trees::binned::DriftTreeSettings> trees;
    if (!passes_of(self, log, 0, passes, trees)) return false;
    nb::object target = run.base.attr("target_name");
    SplitFeatures split = split_features_of(run.base);
    if (split.names.empty()) return false;
    primitives::ScoredColumn scored;
    scored.name = target;
    scored.categorical = truthy(run.base.attr("target_categorical"));
    nb::object breakpoints = nb::none();
    if (!scored.categorical) {
        breakpoints = breakpoints_for(log, run, target);
        if (!edges_of(breakpoints, scored.edges)) return false;
    }
    std::vector<primitives::BinnedFeature> binned;
    std::array<int64_t, 2> rows{0, 0};
    nb::object state = search->prepare(run.base, run.comparison, split.names, split.categorical, kSearchBins,
                                       kExactValues, primitives::Sample(), scored, binned, rows);
    if (state.is_none()) return false;
    ReleasedState release{search, state};
    std::vector<primitives::ScoredColumn> columns{scored};
    std::vector<trees::binned::GrownDrift> grown = trees::binned::grown_drift_on_bins(
        *search, state, binned, columns, rows, trees, split.categorical_list, split.continuous_list);
    for (DriftPass &pass : passes) {
        pass.column = target;
        pass.is_categorical = run.base.attr("target_categorical");
        pass.breakpoints = breakpoints;
    }
    report_on_bins(log, pipeline, run, passes, trees, grown, columns, split.names.size(), "target_drift_RCA", true);
    return true;
}

// The trees of every searched feature, measure and bound grown together over
// the back end's bins of both datasets' rows (each feature binned once,
// scored over the other features) and reported; false (nothing reported)
// where the back end cannot search these datasets so.
bool search_features_on_bins(nb::handle self, nb::handle log, nb::handle pipeline, DriftRun &run) {
    const primitives::DriftSegmentSearchBackend *search = primitives::drift_segment_search_of(run.base, run.comparison);
    if (!search || !search->prepare_features || !searchable_on_bins(self)) return false;
    SplitFeatures split = split_features_of(run.base);
    if (split.names.size() < 2) return false;
    std::vector<int64_t> searched;
    for (nb::handle feature : self.attr("features")) {
        const int64_t place = split.place_of(feature);
        if (place < 0) return false;
        searched.push_back(place);
    }
    if (searched.empty()) return false;
    // the bucket edges the module's function gives, where a caller replaced it
    nb::object own_edges = datasets::histogram_bin_breakpoints_function.get();
    const bool replaced_edges = !nb::getattr(drift_rca_module.get(), "calculate_histogram_bin_breakpoints", nb::none()).is(own_edges);
    std::vector<primitives::ScoredColumn> scored(split.names.size());
    if (replaced_edges)
        for (int64_t place : searched)
            if (!split.categorical[(size_t)place] &&
                !edges_of(breakpoints_for(log, run, split.names[(size_t)place]), scored[(size_t)place].edges))
                return false;
    std::vector<DriftPass> passes;
    std::vector<trees::binned::DriftTreeSettings> trees;
    for (int64_t place : searched) {
        const size_t first = passes.size();
        if (!passes_of(self, log, (size_t)place, passes, trees)) return false;
        for (size_t i = first; i < passes.size(); ++i) passes[i].column = split.names[(size_t)place];
    }
    std::vector<primitives::BinnedFeature> binned;
    std::array<int64_t, 2> rows{0, 0};
    nb::object state = search->prepare_features(run.base, run.comparison, split.names, split.categorical, kSearchBins,
                                                kExactValues, kExactValues, primitives::Sample(), scored, binned, rows);
    if (state.is_none()) return false;
    ReleasedState release{search, state};
    std::vector<trees::binned::GrownDrift> grown = trees::binned::grown_drift_on_bins(
        *search, state, binned, scored, rows, trees, split.categorical_list, split.continuous_list);
    for (size_t i = 0; i < passes.size(); ++i) {
        const size_t place = trees[i].scored;
        passes[i].is_categorical = run.base.attr("is_categorical_feature")(split.names[place]);
        if (!split.categorical[place]) {
            nb::list values;
            for (double edge : scored[place].edges) values.append(nb::float_(edge));
            nb::object edges = imp("numpy.asarray")(values, nb::arg("dtype") = imp("numpy.float64"));
            passes[i].breakpoints = edges;
            run.breakpoints_of[split.names[place]] = edges;
        }
    }
    for (size_t i = 0; i < passes.size(); ++i)
        if (i == 0 || trees[i].scored != trees[i - 1].scored)
            log.attr("info")(nb::str("RCA drift scan for feature ") + nb::str(passes[i].column));
    report_on_bins(log, pipeline, run, passes, trees, grown, scored, split.names.size() - 1, "feature_drift_RCA",
                   false);
    return true;
}

void search_target_drift(nb::handle self, nb::handle log, nb::handle pipeline) {
    pipelines::add_tag(pipeline, TARGET_TAG);
    bool searched = true;
    nb::object base = self.attr("base_dataset"), comparison = self.attr("comparison_dataset");
    DriftRun run = start_drift_run(base, comparison, log, true, searched);
    if (!searched) return;
    if (!run.pandas) {
        // a back end that bins its rows is searched over every row where they
        // are; otherwise on every row brought here
        log.attr("info")("RCA target drift scan.");
        if (search_target_on_bins(self, log, pipeline, run)) return;
        primitives::InProcessInputs on_driver =
            primitives::inputs_in_process(base, comparison, nb::none(), primitives::Sample(), false);
        if (!on_driver.dataset.is(base) || !on_driver.comparison.is(comparison)) {
            run = start_drift_run(on_driver.dataset, on_driver.comparison, log, true, searched);
            if (!searched) return;
        }
    } else {
        log.attr("info")("RCA target drift scan.");
    }
    // every tree of the run reads the run's frames, unchanged while it runs
    trees::SharedTreeInputs shared;
    for_each_measure_bound(self, log, [&](nb::handle measure, const Interval &interval, const Bound &bound) {
        DriftPass pass;
        pass.column = run.base.attr("target_name");
        pass.measure = nb::borrow(measure);
        pass.interval = interval;
        pass.bound = bound;
        pass.is_categorical = run.base.attr("target_categorical");
        pass.breakpoints = truthy(pass.is_categorical) ? nb::none() : breakpoints_for(log, run, pass.column);
        nb::object aggregate = search_drift_pass(self, log, pipeline, run, pass, "target_drift_RCA");
        aggregate.attr("features").attr("add")(pass.column);
    });
}

void search_feature_drift(nb::handle self, nb::handle log, nb::handle pipeline) {
    pipelines::add_tag(pipeline, FEATURE_TAG);
    bool searched = true;
    nb::object base = self.attr("base_dataset"), comparison = self.attr("comparison_dataset");
    DriftRun run = start_drift_run(base, comparison, log, false, searched);
    if (!run.pandas) {
        // a back end that bins its rows is searched over every row where they
        // are; otherwise on every row brought here
        if (search_features_on_bins(self, log, pipeline, run)) return;
        primitives::InProcessInputs on_driver =
            primitives::inputs_in_process(base, comparison, nb::none(), primitives::Sample(), false);
        if (!on_driver.dataset.is(base) || !on_driver.comparison.is(comparison))
            run = start_drift_run(on_driver.dataset, on_driver.comparison, log, false, searched);
    }
    // every tree of the run reads the run's frames, unchanged while it runs
    trees::SharedTreeInputs shared;
    for (nb::handle feature : names_without(self.attr("features"), run.left_out)) {
        log.attr("info")(nb::str("RCA drift scan for feature ") + nb::str(feature));
        bool categorical = py_contains(run.base.attr("categorical_features"), feature);
        nb::object is_categorical = run.base.attr("is_categorical_feature")(feature);
        for_each_measure_bound(self, log, [&](nb::handle measure, const Interval &interval, const Bound &bound) {
            DriftPass pass;
            pass.column = nb::borrow(feature);
            pass.measure = nb::borrow(measure);
            pass.interval = interval;
            pass.bound = bound;
            pass.is_categorical = is_categorical;
            pass.breakpoints = categorical ? nb::none() : breakpoints_for(log, run, feature);
            search_drift_pass(self, log, pipeline, run, pass, "feature_drift_RCA");
        });
        // no later tree scores this feature
        trees::forget_score_bins(feature);
    }
    // the trees are gone: their nodes' rows and the measures' tables go back
    // to the system, not to the worker threads' pools (once per search: a
    // release after each tree costs the next tree its pages again, 10-15%
    // of the search, for a few percent of its peak)
    nb::gil_scoped_release unlocked;
    kernels::release_free_memory();
}

void execute_target_drift(nb::handle self, nb::handle log, nb::handle pipeline) {
    with_warnings_once(log, "The root-cause search for target drift", [&] { search_target_drift(self, log, pipeline); });
}

void execute_feature_drift(nb::handle self, nb::handle log, nb::handle pipeline) {
    with_warnings_once(log, "The root-cause search for feature drift", [&] { search_feature_drift(self, log, pipeline); });
}

// ------------------------------------------------------------ pipelines

const char *const kBinnedDriftPipelineNote =
    "On two Spark datasets it searches every row of both in Spark: each feature is binned once, then each\n"
    "level of all the trees is one grouped count whose counts alone reach the driver. A search with\n"
    "encoders, another drift measure, further keywords or sample_rows reads the rows in the driver: every\n"
    "row of each split, brought over through Arrow in one transfer, or the seeded sample of about\n"
    "sample_rows rows of each dataset (each split its share; on datasets whose rows are already in the\n"
    "driver it is not used, with a warning).";

void init_drift_pipeline(nb::handle self, const ModuleObject &step_class, nb::handle parent_pipeline, nb::handle store,
                         nb::handle base_dataset, nb::handle comparison_dataset, nb::handle threshold_lower,
                         nb::handle threshold_upper, nb::handle ignore_lower, nb::handle ignore_upper,
                         nb::handle threshold_lookup, nb::handle min_segment_size, nb::handle drift_measures,
                         nb::handle features, bool with_features, nb::handle encoders, nb::handle find_most_granular,
                         nb::handle sample_rows, nb::dict extras) {
    const primitives::Sample sample = primitives::sample_of(sample_rows);  // checked before any row is read
    // the trees size their candidate segments on the rows: datasets whose
    // rows are kept elsewhere are searched here, every row unless a sample
    // is asked for, but for the search of a back end that bins its rows over
    // every row (the step takes the rows only where that search cannot run)
    primitives::InProcessInputs on_driver{nb::borrow(base_dataset), nb::borrow(comparison_dataset), nb::none()};
    if (!encoders.is_none() || !sample_rows.is_none() ||
        !primitives::drift_segment_search_of(base_dataset, comparison_dataset)) {
        on_driver = primitives::inputs_in_process(base_dataset, comparison_dataset, nb::none(), sample, false);
        if (!sample_rows.is_none() && !on_driver.brought)
            primitives::warn_sample_unused(zq::str(self.type().attr("__name__")));
    }
    DriftStepArguments arguments{on_driver.dataset, on_driver.comparison, threshold_lower, threshold_upper,
                                 ignore_lower,     ignore_upper,       threshold_lookup, min_segment_size,
                                 drift_measures,   features,           encoders,         find_most_granular};
    arguments.with_features = with_features;
    init_drift_search_pipeline(self, step_class, parent_pipeline, store, arguments, extras);
    nb::setattr(self, "sample_rows", sample_rows);
}

// ------------------------------------------------------------ binding

Sig drift_step_signature(bool with_features) {
    Sig signature = Sig().self()
                        .at("base_dataset", "AbstractDataset")
                        .at("comparison_dataset", "AbstractDataset")
                        .at("min_segment_size", "int", nb::none())
                        .at("max_tree_depth", "int", nb::int_(5))
                        .at("threshold_lower", "float", nb::float_(0.5))
                        .at("threshold_upper", "float", nb::float_(1.0))
                        .at("threshold_lookup", "Dict[str, Tuple[float, float]]", nb::none())
                        .at("ignore_upper", "bool", nb::bool_(false))
                        .at("ignore_lower", "bool", nb::bool_(false))
                        .at("encoders", "Dict", nb::none())
                        .at("drift_measures_list", "List[Callable[[S, S], DriftMeasure]]", nb::none());
    if (with_features) signature.at("features", "List[str]", nb::none());
    return signature.at("find_most_granular", "bool", nb::bool_(false))
        .kwt("ignore_lookup", "Optional[Dict[str, Tuple[bool, bool]]]", nb::none())
        .stars("kwargs");
}

void def_target_step(ClassNs &step) {
    step.method("__init__", drift_step_signature(false),
                &init_drift_search_step);
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").returns(nb::none()),
                &execute_target_drift);
}

void def_feature_step(ClassNs &step) {
    step.method("__init__", drift_step_signature(true),
                &init_feature_search_step);
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").returns(nb::none()),
                &execute_feature_drift);
}

Sig drift_pipeline_signature(bool with_features) {
    Sig signature = Sig().self()
                        .at("pipeline", "Pipeline", nb::none())
                        .a("store", nb::none())
                        .at("base_dataset", "AbstractDataset", nb::none())
                        .at("comparison_dataset", "AbstractDataset", nb::none())
                        .at("threshold_lower", "float", nb::float_(0.5))
                        .at("threshold_upper", "float", nb::float_(1.0))
                        .at("ignore_lower_threshold", "bool", nb::bool_(false))
                        .at("ignore_upper_threshold", "bool", nb::bool_(true))
                        .at("threshold_lookup", "Dict[str, Tuple[float, float]]", nb::none())
                        .at("min_segment_size", "int", nb::none())
                        .at("drift_measures", "List[Callable[[S, S], DriftMeasure]]", nb::none());
    if (with_features) signature.at("features", "List[str]", nb::none());
    return signature.at("encoders", "Dict", nb::none()).at("find_most_granular", "bool", nb::bool_(false))
        .at("sample_rows", "Optional[int]", nb::none()).stars("kwargs");
}

void def_feature_pipeline(ClassNs &pipeline) {
    pipeline.method("__init__", drift_pipeline_signature(true),
                    [](nb::handle self, nb::handle parent, nb::handle store, nb::handle base, nb::handle comparison,
                       nb::handle lower, nb::handle upper, nb::handle ignore_lower, nb::handle ignore_upper,
                       nb::handle lookup, nb::handle size, nb::handle measures, nb::handle features,
                       nb::handle encoders, nb::handle granular, nb::handle sample_rows, nb::dict extras) {
                        init_drift_pipeline(self, feature_drift_step_class, parent, store, base, comparison, lower,
                                            upper, ignore_lower, ignore_upper, lookup, size, measures, features, true,
                                            encoders, granular, sample_rows, extras);
                    });
}

void def_target_pipeline(ClassNs &pipeline) {
    pipeline.method("__init__", drift_pipeline_signature(false),
                    [](nb::handle self, nb::handle parent, nb::handle store, nb::handle base, nb::handle comparison,
                       nb::handle lower, nb::handle upper, nb::handle ignore_lower, nb::handle ignore_upper,
                       nb::handle lookup, nb::handle size, nb::handle measures, nb::handle encoders,
                       nb::handle granular, nb::handle sample_rows, nb::dict extras) {
                        init_drift_pipeline(self, target_drift_step_class, parent, store, base, comparison, lower,
                                            upper, ignore_lower, ignore_upper, lookup, size, measures, nb::none(),
                                            false, encoders, granular, sample_rows, extras);
                    });
}

void def_module_names(nb::module_ &m) {
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    m.attr("S") = imp("typing.TypeVar")("S");
    m.attr("ZorqDriftDecisionTreePandas") = trees::pandas_drift_tree_class.get();
    m.attr("ZorqDriftDecisionTreeDataset") = dataset_trees::dataset_drift_tree_class.get();
    from_import(m, "zorq_quorvel.core.datasets", {"AbstractDataset", "DataBackend"});
    from_import(m, "zorq_quorvel.core.datasets.utils", {"calculate_histogram_bin_breakpoints"});
    from_import(m, "zorq_quorvel.core.issues", {"IssueAggregate"});
    from_import(m, "zorq_quorvel.core.measures", {"DriftMeasure"});
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    from_import(m, "zorq_quorvel.core.store", {"Store"});
    from_import(m, "zorq_quorvel.core.pipelines.pipeline_steps.utils", {"update_segments"});
}

void def_breakpoints(nb::module_ &m) {
    m.attr("calculate_breakpoints") = fn(
        m, "calculate_breakpoints",
        Sig().at("base_dataset", "AbstractDataset").at("comparison_dataset", "AbstractDataset").at("name", "str")
            .returns("np.ndarray"),
        &calculate_breakpoints,
        {"", "", "Common histogram bin edges of a column over two datasets, with bins no wider than Scott's rule."});
}

void def_steps(nb::module_ &m) {
    nb::object bases = nb::make_tuple(m.attr("Step"));
    ClassNs target(m, "RCATargetDriftSegmentsStep");
    target.attr("__doc__", nb::none());
    def_target_step(target);
    target_drift_step_class.define(m, target.make_abc(bases));
    ClassNs feature(m, "RCAFeatureDriftSegmentsStep");
    feature.attr("__doc__", nb::none());
    def_feature_step(feature);
    feature_drift_step_class.define(m, feature.make_abc(bases));
}

void def_pipelines(nb::module_ &m) {
    nb::object bases = nb::make_tuple(m.attr("Pipeline"));
    static const std::string feature_doc =
        std::string("Pipeline automatically finds segments in the data where there is feature drift.\n\n") +
        kBinnedDriftPipelineNote;
    ClassNs feature(m, "IdentifyFeatureDriftIssuesRCA", feature_doc.c_str());
    feature.attr("TYPE", nb::str("identify-feature-drift"));
    def_feature_pipeline(feature);
    m.attr("IdentifyFeatureDriftIssuesRCA") = feature.make(bases);
    static const std::string target_doc =
        std::string("Pipeline automatically finds segments in the data where there is target drift.\n\n") +
        kBinnedDriftPipelineNote;
    ClassNs target(m, "IdentifyTargetDriftIssuesRCA", target_doc.c_str());
    target.attr("TYPE", nb::str("identify-target-drift"));
    def_target_pipeline(target);
    m.attr("IdentifyTargetDriftIssuesRCA") = target.make(bases);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_identify_rca_drift_pipeline, "zorq_quorvel.core.pipelines.identify_rca_drift_pipeline") {
    def_module_names(m);
    def_breakpoints(m);
    def_steps(m);
    def_pipelines(m);
}
