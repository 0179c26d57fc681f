// Module zorq_quorvel.core.pipelines.steps.group_labels: divides a bias
// dataset's rows into segments by k-means clusters (or cluster labels the
// user supplies) and by the levels of its categorical features, publishing
// masks, rule texts and labels in the store.
#include "core/pipelines/steps/group_labels.h"
#include "core/pipelines/pipeline.h"
#include "core/pipelines/steps/execute_signatures_support.h"
#include "core/pipelines/steps/step_inputs_support.h"
#include "core/pipelines/steps/step_records_support.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/algorithms/text_and_values_support.h"

using namespace zq;

namespace {

nb::object generate_cluster_labels(nb::handle data, nb::handle seed, nb::dict kwargs) {
    nb::object groups = kwargs.contains("nr_groups") ? nb::object(kwargs["nr_groups"]) : nb::object(nb::none());
    if (groups.is_none()) groups = nb::int_(10);
    nb::object clusters = kw_call(imp("sklearn.cluster.KMeans"), {}, {{"n_clusters", groups}, {"random_state", seed}});
    clusters.attr("fit")(data);
    return imp("numpy.asarray")(clusters.attr("labels_"));
}

void init_group_label_step(nb::handle self, nb::handle groups, nb::handle cluster_labels, nb::handle group_def) {
    nb::setattr(self, "nr_groups", groups);
    nb::setattr(self, "cluster_labels", cluster_labels);
    nb::setattr(self, "group_def", group_def);
}

// The segments a run adds, in the order their labels were allocated.
struct NewSegments {
    nb::dict masks, rules;
    nb::list labels;
    long long next_label = 0;

    void add(nb::handle mask, nb::handle rule) {
        nb::object label = nb::int_(next_label++);
        masks[label] = mask;
        rules[label] = rule;
        labels.append(label);
    }
};

// One more than the last label the store lists, or 0.
long long first_free_label(nb::handle store) {
    if (!nb::hasattr(store, "all_segment_labels")) return 0;
    nb::object labels = store.attr("all_segment_labels");
    if (py_len(labels) == 0) return 0;
    return nb::cast<long long>(nb::int_(getitem(labels, -1))) + 1;
}

// Training features, or validation features without training rows.
nb::object clustering_features(nb::handle dataset) {
    bool training = py_gt(dataset.attr("number_of_training_samples"), nb::int_(0));
    return dataset.attr(training ? "features_training" : "features_validation");
}

// k-means reads the features as numbers, unscaled and unencoded: a feature
// that holds text is named, with what to do, rather than left to fail in the
// clustering library with the first value it could not read.
void require_numeric_features(nb::handle features) {
    nb::list text = steps::text_columns(features);
    if (text.size() == 0) {
        // k-means takes no missing value either (NaN, None or pandas' pd.NA)
        nb::list gappy;
        nb::object missing = features.attr("isna")().attr("any")();
        for (nb::handle label : features.attr("columns"))
            if (truthy(getitem(missing, label))) gappy.append(label);
        if (gappy.size() == 0) return;
        bool one = gappy.size() == 1;
        raise_value_error("Grouping the rows by k-means clusters needs a value in every row of every feature, and "
                          "the feature" + std::string(one ? " " : "s ") + steps::listed_names(gappy) +
                          (one ? " has" : " have") + " missing values. Fill or drop them before building the "
                          "dataset (for example frame[column].fillna(frame[column].median())), or leave " +
                          (one ? "it" : "them") + " out.");
    }
    bool one = text.size() == 1;
    raise_value_error("Grouping the rows by k-means clusters needs numbers in every feature, and the feature" +
                      std::string(one ? " " : "s ") + steps::listed_names(text) + (one ? " holds" : " hold") +
                      " text. Encode " + (one ? "it" : "them") +
                      " as numbers before building the dataset (for example with pandas: "
                      "frame[column] = frame[column].astype(\"category\").cat.codes), or leave " +
                      (one ? "it" : "them") + " out; the features are clustered as they are, unencoded.");
}

void add_cluster_segments(nb::handle self, nb::handle pipeline, nb::handle features, nb::handle data,
                          NewSegments &segments) {
    nb::object store = pipeline.attr("store");
    nb::object labels;
    nb::object given = self.attr("cluster_labels");
    if (given.is_none()) {
        nb::object groups = self.attr("nr_groups");
        if (!groups.is_none() && !truthy(groups)) {
            // a cluster count that is set but zero clusters nothing
            nb::setattr(store, "segmentation_function", nb::str("kmeans"));
            raise_value_error("The number of k-means clusters must be a positive number, not " + zq::repr(groups) + ".");
        }
        require_numeric_features(features);
        nb::dict arguments;
        arguments["data"] = data;
        arguments["seed"] = pipeline.attr("random_seed");
        if (!groups.is_none()) arguments["nr_groups"] = groups;
        labels = call_kw(steps::cluster_labels_function.get(), nb::tuple(), arguments);
        nb::setattr(store, "segmentation_function", nb::str("kmeans"));
    } else {
        labels = imp("numpy.asarray")(given);
        nb::setattr(store, "segmentation_function", nb::str("user_provided"));
    }
    nb::object prefix = nb::str(store.attr("segmentation_function")) + nb::str(" segment ");
    for (nb::handle value : imp("numpy.unique")(labels))
        segments.add(checked(PyObject_RichCompare(labels.ptr(), value.ptr(), Py_EQ)), prefix + nb::str(value));
}

// The rule of one level of c: "`c` == v" (v as a rule literal), or with an
// encoder for c, "`c` == \"decoded v\"" (the decoded level as a quoted text).
nb::object level_rule(nb::handle feature, nb::handle value, nb::handle encoder) {
    kernels::Node column = trees::rule_column(feature);
    if (encoder.is_none() || !py_contains(encoder, feature))
        return trees::text(kernels::print_condition(kernels::comparison(column, "==", trees::rule_value(value))));
    // the features are read as one array, so an encoded column may hold its
    // codes as floats; the encoder wants the integer code
    nb::list codes;
    bool integral_float = PyFloat_Check(value.ptr()) && py_eq(value.attr("is_integer")(), nb::bool_(true));
    codes.append(integral_float ? nb::object(nb::int_(value)) : nb::borrow(value));
    nb::object decoded = getitem(encoder[feature].attr("inverse_transform")(codes), 0);
    kernels::Node level = kernels::text_node(trees::utf8(nb::str(decoded)));
    return trees::text(kernels::print_condition(kernels::comparison(column, "==", level)));
}

void add_level_segments(nb::handle dataset, nb::handle data, nb::handle encoder, NewSegments &segments) {
    nb::object categorical = dataset.attr("categorical_features");
    if (categorical.is_none()) return;
    nb::object names = steps::copied_list(dataset.attr("feature_names"));
    for (nb::handle feature : categorical) {
        if (!trees::is_rule_name(feature)) continue;  // no rule can name the column
        nb::object position = names.attr("index")(feature);
        nb::object column = getitem(data, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), position));
        for (nb::handle value : imp("numpy.unique")(column)) {
            // no rule literal selects the missing rows (their mask selects none)
            if (trees::is_missing_value(value)) continue;
            segments.add(checked(PyObject_RichCompare(column.ptr(), value.ptr(), Py_EQ)), level_rule(feature, value, encoder));
        }
    }
}

// Existing entries first, the new ones after them (a new one replaces an
// existing one of the same label); the label list grows in place.
void publish_segments(nb::handle store, const NewSegments &segments) {
    if (py_len(segments.masks) > 0) {
        if (nb::hasattr(store, "segment_masks")) {
            nb::dict masks(store.attr("segment_masks")), rules(store.attr("segment_business_rules"));
            masks.update(segments.masks);
            rules.update(segments.rules);
            nb::setattr(store, "segment_masks", masks);
            nb::setattr(store, "segment_business_rules", rules);
        } else {
            nb::setattr(store, "segment_masks", segments.masks);
            nb::setattr(store, "segment_business_rules", segments.rules);
        }
    }
    if (py_len(segments.labels) > 0) {
        if (nb::hasattr(store, "all_segment_labels"))
            store.attr("all_segment_labels").attr("extend")(segments.labels);
        else
            nb::setattr(store, "all_segment_labels", segments.labels);
    }
}

void execute_group_labels(nb::handle self, nb::handle pipeline) {
    nb::object modes = self.attr("group_def");
    if (modes.is_none()) raise_type_error("GetGroupLabelStep needs group_def, the grouping modes to apply.");
    bool clusters = py_contains(modes, nb::str("unsupervised"));
    bool levels = py_contains(modes, nb::str("feature_level"));
    if (clusters) pipelines::add_tag(pipeline, "IdentifyBiasSources - groups by unsupervised labels");
    if (levels) pipelines::add_tag(pipeline, "IdentifyBiasSources - groups by feature levels");

    nb::object store = pipeline.attr("store");
    nb::object dataset = store.attr("dataset");
    NewSegments segments;
    segments.next_label = first_free_label(store);
    nb::object encoder = store.attr("get")("encoder", nb::none());
    nb::object features = clustering_features(dataset);
    nb::object data = features.attr("to_numpy")();
    if (clusters) add_cluster_segments(self, pipeline, features, data, segments);
    if (levels) add_level_segments(dataset, data, encoder, segments);
    publish_segments(store, segments);
}

// ------------------------------------------------------------ binding

void def_group_label_step(ClassNs &step) {
    step.method("__init__", Sig().self().a("nr_groups", nb::none()).a("cluster_labels", nb::none()).a("group_def", nb::none()),
                &init_group_label_step);
    step.method("execute", steps::strict_execute_signature(),
                [](nb::handle self, nb::handle, nb::handle pipeline) { execute_group_labels(self, pipeline); });
}

void def_functions(nb::module_ &m) {
    steps::cluster_labels_function.define(
        m, fn(m, "generate_cluster_labels", Sig().a("data").a("seed", nb::int_(2)).stars("kwargs"),
              &generate_cluster_labels,
              {"", "", "Cluster labels of the rows of `data` by k-means (10 clusters unless nr_groups says otherwise)."}));
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_group_labels, "zorq_quorvel.core.pipelines.steps.group_labels") {
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    def_functions(m);
    ClassNs step(m, "GetGroupLabelStep", "Step for generating cluster labels");
    def_group_label_step(step);
    steps::group_label_step_class.define(m, step.make_abc(nb::make_tuple(m.attr("Step"))));
}
