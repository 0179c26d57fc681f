// Module zorq_quorvel.core.pipelines.steps.tree_labels: divides the training
// rows of a bias dataset into segments by growing proxy and correlation
// trees for every feature and one skew tree, keeping every segment any of
// them reports.
#include "core/algorithms/decisiontree.h"
#include "core/pipelines/pipeline.h"
#include "core/measures/measures.h"
#include "core/pipelines/steps/tree_labels.h"
#include "core/pipelines/steps/execute_signatures_support.h"
#include "host/arrays.h"

using namespace zq;

namespace {

// Attribute names in the order the constructor's values arrive. init_tree_label_step pairs the two
// by position alone, so a change here needs the same change in the tuple built by the `__init__`
// binding. execute_tree_labels reads these attributes back by the same names.
const char *const parameter_names[] = {"proxy_threshold",
                                       "skew_threshold",
                                       "correlation_threshold",
                                       "group_threshold",
                                       "max_tree_depth",
                                       "continuous_continuous_measure",
                                       "categorical_categorical_measure",
                                       "binary_continuous_measure",
                                       "categorical_continuous_measure"};

// Stores the values as given, without checking or converting them. `values` must hold at least one
// entry per name in parameter_names.
void init_tree_label_step(nb::handle self, nb::tuple values) {
    size_t position = 0;
    for (const char *name : parameter_names) nb::setattr(self, name, values[position++]);
}

// Adds a tree's segments: a new rule goes last, a known one keeps its place
// and takes the newly reported mask.
void merge_segments(nb::dict rules, nb::handle tree) { rules.update(tree.attr("get_segments")()); }

// Allocates labels after the last one the store lists (0 on a fresh store),
// so earlier segments keep theirs; masks and rules join the existing ones.
void publish_tree_segments(nb::handle store, nb::dict rules, Py_ssize_t rows) {
    // Numbering continues from the last entry, not from the greatest or the count: a store listing
    // [0, 1, 2] gives 3 to the next segment. This stays free of clashes because labels are
    // appended in ascending order.
    long long next_label = 0;
    if (nb::hasattr(store, "all_segment_labels")) {
        nb::object existing = store.attr("all_segment_labels");
        if (py_len(existing) > 0) next_label = nb::cast<long long>(nb::int_(getitem(existing, -1))) + 1;
    }
    // When no tree reported a segment, one rule covering all rows stands in, so at least one label
    // is published on each run.
    if (py_len(rules) == 0) {
        nb::list everything;
        for (Py_ssize_t row = 0; row < rows; ++row) everything.append(nb::bool_(true));
        rules["All"] = everything;
    }
    nb::dict masks, texts;
    nb::list labels;
    // The dict yields rules in insertion order, so labels follow the order in which rules were
    // first reported. With 4 as the last stored label, two rules get 5 and 6. A rule published by
    // an earlier run is not recognised here and gets a second label.
    for (auto [rule, mask] : rules) {
        nb::object label = nb::int_(next_label++);
        masks[label] = mask;
        texts[label] = rule;
        labels.append(label);
    }
    // Both dicts are copied before merging, so the dicts the store held are left unchanged. Only
    // `segment_masks` is tested; `segment_business_rules` is expected to exist whenever it does,
    // as the two are set together.
    if (nb::hasattr(store, "segment_masks")) {
        nb::dict merged_masks = nb::borrow<nb::dict>(imp("builtins.dict")(store.attr("segment_masks")));
        nb::dict merged_rules = nb::borrow<nb::dict>(imp("builtins.dict")(store.attr("segment_business_rules")));
        merged_masks.update(masks);
        merged_rules.update(texts);
        nb::setattr(store, "segment_masks", merged_masks);
        nb::setattr(store, "segment_business_rules", merged_rules);
    } else {
        nb::setattr(store, "segment_masks", masks);
        nb::setattr(store, "segment_business_rules", texts);
    }
    if (nb::hasattr(store, "all_segment_labels")) {
        nb::object existing = store.attr("all_segment_labels");
        // Unlike the dicts above, this list grows in place, so any other holder of it sees the new
        // labels too. The starting label was read before this point.
        existing.attr("extend")(labels);
        nb::setattr(store, "all_segment_labels", existing);
    } else {
        nb::setattr(store, "all_segment_labels", labels);
    }
}

// Builds the option dicts, grows a proxy and a correlation tree per feature plus one skew tree,
// collects their segments in `rules`, and publishes those to the store at the end.
void execute_tree_labels(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    nb::object dataset = store.attr("dataset");
    nb::object params = store.attr("bias_params");
    nb::object protected_name = params.attr("protected");
    nb::object protected_values = arrays::plain_numpy(dataset.attr("protected_training"));
    nb::object data = dataset.attr("features_training");
    // The protected column now appears among the columns of `data`, which is why the feature loop
    // has to skip it.
    data[protected_name] = protected_values;
    pipelines::add_tag(pipeline, "IdentifyBiasSources - group by tree segmentation");

    nb::object continuous = dataset.attr("continuous_features"), categorical = dataset.attr("categorical_features");
    nb::dict rules, proxy_measures, correlation_measures;
    nb::object encoders = store.attr("encoder");
    nb::dict shared;
    shared["categorical"] = categorical;
    shared["continuous"] = continuous;
    shared["protected"] = protected_name;
    shared["encoders"] = encoders;
    shared["min_samples"] = self.attr("group_threshold");
    // Each kind of tree gets its own copy, so the depth, threshold and measures set here do not
    // reach the skew tree. The copies are shallow: the feature lists and encoders remain the same
    // objects.
    nb::dict proxy = nb::borrow<nb::dict>(shared.attr("copy")());
    proxy["max_depth"] = self.attr("max_tree_depth");
    proxy["threshold"] = self.attr("proxy_threshold");
    proxy["cont_cont_measure"] = self.attr("continuous_continuous_measure");
    proxy["binary_cont_measure"] = self.attr("binary_continuous_measure");
    proxy["cat_cat_measure"] = self.attr("categorical_categorical_measure");
    proxy["cat_cont_measure"] = self.attr("categorical_continuous_measure");
    // Copied only after the proxy options are complete, so correlation trees inherit the depth and
    // the four measures and replace just the threshold.
    nb::dict correlation = nb::borrow<nb::dict>(proxy.attr("copy")());
    correlation["threshold"] = self.attr("correlation_threshold");
    // Only the correlation and skew trees, which work on the target, receive the outcome groups;
    // the proxy trees are given the protected codes instead.
    nb::dict outcome_groups;
    outcome_groups["privileged"] = params.attr("privileged");
    outcome_groups["unprivileged"] = params.attr("unprivileged");
    outcome_groups["positive_class"] = params.attr("positive_outcome_label");
    outcome_groups["negative_class"] = params.attr("negative_outcome_label");
    correlation.update(outcome_groups);
    nb::object target = arrays::plain_numpy(dataset.attr("target_training"));

    // the proxy trees measure the features against the protected values, a
    // text or category attribute as one code per value; the protected
    // column of `data` keeps the values the group tests compare with
    nb::object protected_codes = measures::label_codes(protected_values);
    nb::object proxy_tree_class = trees::proxy_issue_tree_class.get();
    nb::object correlation_tree_class = trees::correlation_issue_tree_class.get();
    nb::object info = log.attr("info");
    for (nb::handle column : data.attr("columns")) {
        if (py_eq(column, protected_name)) continue;
        // Both option dicts are reused on each pass, so the feature must be set before the trees
        // are built.
        proxy["score_feature"] = column;
        correlation["score_feature"] = column;
        info(nb::str("Checking proxy for feature ") + nb::str(column));
        nb::object proxy_tree = call_kw(proxy_tree_class, nb::make_tuple(data, protected_codes), proxy);
        nb::object proxy_measure = proxy_tree.attr("score_measure");
        // A measure without a `__name__` is logged by its string form.
        info(nb::str("Calculated proxy using ") + nb::str(nb::getattr(proxy_measure, "__name__", nb::str(proxy_measure))));
        proxy_measures[column] = proxy_measure;
        info(nb::str("Checking correlation for feature ") + nb::str(column));
        nb::object correlation_tree = call_kw(correlation_tree_class, nb::make_tuple(data, target), correlation);
        nb::object correlation_measure = correlation_tree.attr("score_measure");
        info(nb::str("Calculated correlation using ") +
             nb::str(nb::getattr(correlation_measure, "__name__", nb::str(correlation_measure))));
        correlation_measures[column] = correlation_measure;
        // Merge order decides which mask survives. If the proxy tree reports A and B and the
        // correlation tree B and C, the rules run A, B, C, and B carries the correlation tree's
        // mask.
        merge_segments(rules, proxy_tree);
        merge_segments(rules, correlation_tree);
    }
    info("Checking Skew");
    nb::dict skew = nb::borrow<nb::dict>(shared.attr("copy")());
    skew["threshold"] = self.attr("skew_threshold");
    skew.update(outcome_groups);
    // Merged last, so the skew tree's mask wins for any rule already known.
    merge_segments(rules, call_kw(trees::skew_issue_tree_class.get(), nb::make_tuple(data, target), skew));

    nb::setattr(store, "segmentation_function", nb::str("tree_segmentation"));
    nb::dict measures;
    measures["proxy"] = proxy_measures;
    measures["correlation"] = correlation_measures;
    // Replaces the measures of an earlier run, whereas labels, masks and rules accumulate.
    nb::setattr(store, "measure_dict", measures);
    // The row count matters only for the fallback segment.
    publish_tree_segments(store, rules, py_len(target));
}

// ------------------------------------------------------------ binding

void def_tree_label_step(ClassNs &step) {
    // The defaults, including the four measure objects, are fetched once, when the class is set
    // up.
    step.method("__init__",
                Sig().self().a("proxy_threshold", nb::float_(0.5)).a("skew_threshold", nb::float_(0.2))
                    .a("correlation_threshold", nb::float_(0.2)).a("group_threshold", nb::int_(1000))
                    .a("max_tree_depth", nb::int_(5)).a("continuous_continuous_measure", measures::pearsons_measure.get())
                    .a("categorical_categorical_measure", measures::cramersv_measure.get())
                    .a("binary_continuous_measure", measures::pointbiserial_measure.get())
                    .a("categorical_continuous_measure", measures::rankbiserial_measure.get()),
                [](nb::handle self, nb::handle proxy, nb::handle skew, nb::handle correlation, nb::handle group,
                   nb::handle depth, nb::handle cont_cont, nb::handle cat_cat, nb::handle binary_cont, nb::handle cat_cont) {
                    // The order must match parameter_names.
                    init_tree_label_step(self, nb::make_tuple(proxy, skew, correlation, group, depth, cont_cont, cat_cat,
                                                              binary_cont, cat_cont));
                });
    step.method("execute", steps::strict_execute_signature(),
                &execute_tree_labels);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_tree_labels, "zorq_quorvel.core.pipelines.steps.tree_labels") {
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    // `Step` has to be imported first because it is the base class, and the methods are added
    // before make_abc builds the class from them.
    ClassNs step(m, "GetTreeSegmentLabelStep", "Step for generating cluster labels");
    def_tree_label_step(step);
    steps::tree_segment_label_step_class.define(m, step.make_abc(nb::make_tuple(m.attr("Step"))));
}
