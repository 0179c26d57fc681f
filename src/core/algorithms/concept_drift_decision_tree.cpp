// Module zorq_quorvel.core.algorithms.concept_drift_decision_tree: the segment
// tree whose node score is the drift of the target's distribution given one
// feature between the node's base rows and its comparison rows.
//
// Rows whose score feature or target is missing take part in no table; the
// cut points of a continuous column come from its non-missing pooled values;
// the two sides of a comparison list the same classes (a class counted on
// one side only stands with count 0 on the other); a side without base or
// comparison rows has no score.
#include "core/algorithms/tree_support.h"

#include <cmath>

using namespace zq;
using namespace zq::trees;

namespace {

nb::object whole_column(nb::handle array, nb::handle columns, nb::handle name) {
    nb::object position = columns.attr("index")(name);
    return getitem(array, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), position));
}

// ---------------------------------------------------------------- construction

void concept_init(nb::handle self, nb::handle x, nb::handle y, nb::handle score_feature, nb::handle target_feature,
                  nb::handle measure, nb::handle continuous, nb::handle categorical, nb::handle maximize,
                  nb::handle threshold, nb::handle min_samples, nb::handle max_depth, nb::handle find_most_granular,
                  nb::handle split_on_features, nb::handle number_of_bins, nb::dict kwargs) {
    init_base_tree(self, x, y, continuous, categorical, threshold, min_samples, max_depth, maximize, find_most_granular,
                   split_on_features, kwargs);
    self.attr("target_feature") = target_feature;
    self.attr("score_feature") = score_feature;
    self.attr("measure") = measure;
    self.attr("number_of_bins") = number_of_bins;
    self.attr("disjoint_mask") = true;
    nb::object concatenate = numpy("concatenate");
    for (auto [name, attribute] : {std::make_pair(score_feature, "_feature_values_all"),
                                   std::make_pair(target_feature, "_target_values_all")}) {
        nb::object base_values = whole_column(self.attr("x"), self.attr("x_columns"), name);
        nb::object comparison_values = whole_column(self.attr("y"), self.attr("y_columns"), name);
        self.attr(attribute) = concatenate(nb::make_tuple(base_values, comparison_values));
    }
}

bool is_split_feature(nb::handle self, nb::handle acolumn) {
    if (!truthy(base_tree_class().attr("is_split_feature")(self, acolumn))) return false;
    return !py_eq(acolumn, self.attr("score_feature")) && !py_eq(acolumn, self.attr("target_feature"));
}

// ---------------------------------------------------------------- classes and tables

nb::object present(nb::handle values) {
    nb::object missing = imp("pandas.isna")(values);
    return getitem(values, numpy("logical_not")(missing));
}

// Per tree, the pooled classes of a pooled column, worked out once: the
// distinct present values in order of first appearance (categorical) or the
// cut points of the present values (continuous).
nb::object pooled_classes(nb::handle self, nb::handle all_values, bool categorical) {
    static nb::object *tables = new nb::object(imp("weakref.WeakKeyDictionary")());
    nb::object per_tree = nb::none();
    bool cacheable = PyObject_Hash(self.ptr()) != -1;
    if (!cacheable) PyErr_Clear();
    nb::object key = nb::make_tuple(nb::int_((Py_ssize_t)all_values.ptr()), categorical, self.attr("number_of_bins"));
    if (cacheable) {
        per_tree = tables->attr("get")(self, nb::none());
        if (per_tree.is_none()) {
            per_tree = nb::dict();
            (*tables)[self] = per_tree;
        }
        nb::dict held = nb::borrow<nb::dict>(per_tree);
        if (held.contains(key) && held[key][0].is(all_values)) return held[key][1];
    }
    nb::object classes;
    if (categorical) {
        classes = list_of(imp("builtins.dict").attr("fromkeys")(list_of(present(numpy("asarray")(all_values)))));
    } else {
        long long bins = nb::cast<long long>(self.attr("number_of_bins"));
        nb::list fractions;
        for (long long k = 0; k < bins; ++k) fractions.append((double)k / (double)bins);
        nb::object pooled = present(numpy("asarray")(all_values, nb::arg("dtype") = numpy("float64")));
        classes = py_len(pooled) > 0 ? numpy("quantile")(pooled, fractions) : nb::none();
    }
    if (cacheable) per_tree[key] = nb::make_tuple(all_values, classes);
    return classes;
}

nb::tuple get_counter_values(nb::handle self, nb::handle values, nb::handle all_values, nb::handle is_categorical) {
    nb::object counter_class = imp("collections.Counter");
    if (truthy(is_categorical)) {
        nb::object counter = counter_class(list_of(values));
        for (nb::handle key : pooled_classes(self, all_values, true))
            if (!py_contains(counter, key)) counter[key] = 0;
        return nb::make_tuple(counter, values);
    }
    nb::object cut_points = pooled_classes(self, all_values, false);
    nb::list classes;
    if (!cut_points.is_none()) {
        classes = list_of(numpy("digitize")(numpy("asarray")(values, nb::arg("dtype") = numpy("float64")), cut_points)
                              .attr("tolist")());
    } else {
        for (Py_ssize_t i = 0; i < py_len(values); ++i) classes.append(0);
    }
    return nb::make_tuple(counter_class(classes), classes);
}

// Positions of `values` among `classes`; a value that is not a class is the
// interpreter's error for a value missing from a list.
nb::object class_positions(nb::handle classes, nb::handle values) {
    nb::object index = imp("pandas.Index")(classes, nb::arg("dtype") = imp("builtins.object"));
    nb::object positions = index.attr("get_indexer")(list_of(values));
    nb::object missing = numpy("flatnonzero")(numpy("less")(positions, 0));
    if (py_len(missing) > 0) {
        nb::object first = getitem(list_of(values), missing[0]);
        raise_value_error(str(nb::repr(first)) + " is not in list");
    }
    return positions;
}

nb::object calculate_conditionals(nb::handle target_counter, nb::handle feature_counter, nb::handle target_values,
                                  nb::handle feature_values) {
    nb::object sorted = imp("builtins.sorted");
    nb::list target_classes = list_of(sorted(target_counter));
    nb::list feature_classes = list_of(sorted(feature_counter));
    Py_ssize_t target_count = py_len(target_classes), feature_count = py_len(feature_classes);
    double feature_rows = (double)py_len(feature_values);
    nb::list feature_share;
    for (nb::handle feature_class : feature_classes)
        feature_share.append(nb::cast<double>(nb::float_(feature_counter[feature_class])) / feature_rows);
    Py_ssize_t rows = py_len(target_values);
    nb::object counts = numpy("zeros")(target_count * feature_count, nb::arg("dtype") = numpy("float64"));
    if (rows > 0 && target_count > 0 && feature_count > 0) {
        // one cell per (target class, feature class) pair, counted in one pass
        nb::object target_positions = class_positions(target_classes, target_values);
        nb::object feature_positions = class_positions(feature_classes, feature_values);
        nb::object cells = numpy("add")(numpy("multiply")(target_positions, feature_count), feature_positions);
        counts = numpy("bincount")(cells, nb::arg("minlength") = target_count * feature_count).attr("astype")(numpy("float64"));
    }
    nb::object table = counts.attr("reshape")(nb::make_tuple(target_count, feature_count));
    nb::object errstate = kw_call(numpy("errstate"), {}, {{"divide", nb::str("ignore")}, {"invalid", nb::str("ignore")}});
    errstate.attr("__enter__")();
    try {
        table = numpy("true_divide")(table, (double)rows);
        table = numpy("true_divide")(table, numpy("asarray")(feature_share, nb::arg("dtype") = numpy("float64")));
    } catch (...) {
        errstate.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    errstate.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return table;
}

// Classes counted on one side only are counted with 0 on the other.
void align_counters(nb::handle first, nb::handle second) {
    for (nb::handle key : list_of(first))
        if (!py_contains(second, key)) second[key] = 0;
    for (nb::handle key : list_of(second))
        if (!py_contains(first, key)) first[key] = 0;
}

// The rows of one side whose score feature and target are both present.
std::pair<nb::object, nb::object> complete_rows(nb::handle features, nb::handle targets) {
    nb::object isna = imp("pandas.isna");
    nb::object keep = numpy("logical_not")(numpy("logical_or")(isna(features), isna(targets)));
    return {getitem(features, keep), getitem(targets, keep)};
}

nb::object score_masked_segment(nb::handle self, nb::handle anode, nb::handle masked_segments) {
    nb::object score_feature = self.attr("score_feature"), target_feature = self.attr("target_feature");
    nb::object base_features = self.attr("get_x_masked_feature")(anode, score_feature);
    nb::object base_targets = self.attr("get_x_masked_feature")(anode, target_feature);
    nb::object comparison_features = self.attr("get_y_masked_feature")(anode, score_feature);
    nb::object comparison_targets = self.attr("get_y_masked_feature")(anode, target_feature);
    if (!masked_segments.is_none()) {
        nb::object as_flags = numpy("asarray");
        nb::object base_mask = as_flags(masked_segments[0], nb::arg("dtype") = imp("builtins.bool"));
        nb::object comparison_mask = as_flags(masked_segments[1], nb::arg("dtype") = imp("builtins.bool"));
        base_features = getitem(base_features, base_mask);
        base_targets = getitem(base_targets, base_mask);
        comparison_features = getitem(comparison_features, comparison_mask);
        comparison_targets = getitem(comparison_targets, comparison_mask);
    }
    auto [base_feature_rows, base_target_rows] = complete_rows(base_features, base_targets);
    auto [comparison_feature_rows, comparison_target_rows] = complete_rows(comparison_features, comparison_targets);
    if (py_len(base_feature_rows) == 0 || py_len(comparison_feature_rows) == 0) return nb::none();
    nb::object target_categorical = self.attr("is_categorical")(target_feature);
    nb::object targets_all = self.attr("_target_values_all"), features_all = self.attr("_feature_values_all");
    nb::object counter = self.attr("get_counter_values");
    std::vector<nb::object> base_target = unpack(counter(base_target_rows, targets_all, target_categorical), 2);
    std::vector<nb::object> comparison_target = unpack(counter(comparison_target_rows, targets_all, target_categorical), 2);
    nb::object feature_categorical = self.attr("is_categorical")(score_feature);
    std::vector<nb::object> base_feature = unpack(counter(base_feature_rows, features_all, feature_categorical), 2);
    std::vector<nb::object> comparison_feature =
        unpack(counter(comparison_feature_rows, features_all, feature_categorical), 2);
    align_counters(base_target[0], comparison_target[0]);
    align_counters(base_feature[0], comparison_feature[0]);
    nb::object conditionals = self.attr("calculate_conditionals");
    nb::object base_table = conditionals(base_target[0], base_feature[0], base_target[1], base_feature[1]);
    nb::object comparison_table =
        conditionals(comparison_target[0], comparison_feature[0], comparison_target[1], comparison_feature[1]);
    nb::object logger = self.attr("logger");
    if (truthy(logger.attr("isEnabledFor")(10))) {
        logger.attr("debug")(nb::str(base_table));
        logger.attr("debug")(nb::str(comparison_table));
    }
    Py_ssize_t classes = nb::cast<Py_ssize_t>(base_table.attr("shape")[1]);
    nb::object max_distance = nb::float_(0.0);
    nb::object any_nan = [&]() { return numpy("isnan"); }();
    auto column_of = [&](nb::handle table, Py_ssize_t i) {
        return getitem(table, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i));
    };
    auto has_nan = [&](nb::handle column) { return truthy(any_nan(column).attr("any")()); };
    nb::object measure = self.attr("measure");
    for (Py_ssize_t i = 0; i < classes; ++i) {
        nb::object base_column, comparison_column;
        try {
            base_column = column_of(base_table, i);
            comparison_column = column_of(comparison_table, i);
            if (has_nan(base_column) || has_nan(comparison_column)) continue;
            nb::object distance = measure(list_of(base_column.attr("tolist")()), list_of(comparison_column.attr("tolist")())).attr("value");
            if (i == 0) {
                max_distance = distance;
            } else if (!py_gt(max_distance, distance)) {
                max_distance = distance;
            }
        } catch (nb::python_error &) {
            if (i != 0) throw;
            logger.attr("debug")(nb::str("base cp shape = ") + nb::str(base_table.attr("shape")));
            logger.attr("debug")(nb::str("comp cp shape = ") + nb::str(comparison_table.attr("shape")));
            logger.attr("debug")(nb::str(base_table));
            logger.attr("debug")(nb::str(comparison_table));
            throw;
        }
    }
    return max_distance;
}

// ---------------------------------------------------------------- node and split scores

nb::object calculate_score(nb::handle self, nb::handle anode) { return self.attr("_score_masked_segment")(anode); }

nb::object combined(nb::handle self, nb::handle left, nb::handle right) {
    if (is_nan_or_none(left)) return nb::borrow(right);
    if (is_nan_or_none(right)) return nb::borrow(left);
    bool maximize = truthy(self.attr("maximize"));
    return nb::borrow((maximize ? py_gt(right, left) : py_gt(left, right)) ? right : left);
}

nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object as_flags = numpy("asarray");
    nb::object base_left = as_flags(split_function(self.attr("get_x_masked_feature")(anode, split_feature), split_value),
                                    nb::arg("dtype") = imp("builtins.bool"));
    nb::object base_right = numpy("logical_not")(base_left);
    nb::object comparison_left = as_flags(
        split_function(self.attr("get_y_masked_feature")(anode, split_feature), split_value), nb::arg("dtype") = imp("builtins.bool"));
    nb::object comparison_right = numpy("logical_not")(comparison_left);
    long long left_count = nb::cast<long long>(numpy("count_nonzero")(base_left));
    long long right_count = nb::cast<long long>(numpy("count_nonzero")(base_right));
    nb::object left_score = self.attr("_score_masked_segment")(anode, nb::make_tuple(base_left, comparison_left));
    nb::object right_score = self.attr("_score_masked_segment")(anode, nb::make_tuple(base_right, comparison_right));
    nb::object logger = self.attr("logger");
    if (truthy(logger.attr("isEnabledFor")(10))) {
        nb::object feature = self.attr("score_feature");
        nb::str rule = nb::str("{} {} {}").format(split_feature, split_symbol, split_value);
        logger.attr("debug")(nb::str("{} = {}  members, not {} = {} members").format(rule, left_count, rule, right_count));
        logger.attr("debug")(nb::str("Score for feature {} where {} is {}").format(feature, rule, left_score));
        logger.attr("debug")(nb::str("Score for feature {} where not ({} is {}").format(feature, rule, right_score));
    }
    nb::object min_samples = self.attr("min_samples");
    bool left_large = !py_gt(min_samples, nb::int_(left_count));
    bool right_large = !py_gt(min_samples, nb::int_(right_count));
    if (left_large != right_large) return left_large ? left_score : right_score;
    return combined(self, left_score, right_score);
}

bool stop_split(nb::handle self, nb::handle anode) {
    if (truthy(base_tree_class().attr("stop_split")(self, anode))) return true;
    return py_eq(anode.attr("score"), nb::float_(0.0));
}

nb::str get_title(nb::handle self) {
    return nb::str("Concept Drift for feature {} RCA Decision Tree").format(self.attr("score_feature"));
}

// ---------------------------------------------------------------- bindings

void def_classes_and_tables(ClassNs &ns) {
    ns.method("get_counter_values",
              Sig().self().at("values", "List[Any]").at("all_values", "List[Any]").at("is_categorical", "bool", nb::bool_(true))
                  .returns("Tuple[Mapping, List]"),
              &get_counter_values);
    ns.staticmethod("calculate_conditionals",
                    Sig().at("target_counter", "Mapping[Any, int]").at("feature_counter", "Mapping[Any, int]")
                        .at("target_values", "List[Any]").at("feature_values", "List[Any]").returns("np.ndarray"),
                    &calculate_conditionals);
    ns.method("_score_masked_segment",
              Sig().self().at("anode", "TreeNode").at("masked_segments", "Optional[Tuple[List[bool], List[bool]]]", nb::none())
                  .returns("float"),
              &score_masked_segment);
}

void def_scores(ClassNs &ns) {
    ns.method("calculate_score", Sig().self().at("anode", "TreeNode"), &calculate_score, "Returns a score for this node.");
    ns.method("score_split",
              Sig().self().at("anode", "TreeNode").at("split_feature", "str")
                  .at("split_function", "Callable[[np.ndarray, Any], List[bool]]").at("split_value", "Any")
                  .at("split_symbol", "str"),
              &score_split);
    ns.method("stop_split", Sig().self().at("anode", "TreeNode").returns("bool"), &stop_split);
    ns.method("get_title", Sig().self().returns("str"), &get_title);
}

void def_concept_drift_tree(nb::module_ &m) {
    ClassNs ns(m, "ZorqConceptDriftDecisionTree");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              Sig().self().at("x", "pd.DataFrame").at("y", "pd.DataFrame").at("score_feature", "str")
                  .at("target_feature", "str")
                  .at("measure", "Callable[[List[float], List[float]], DriftMeasure]", m.attr("kl_divergence"))
                  .at("continuous", "Optional[List[str]]", nb::none()).at("categorical", "Optional[List[str]]", nb::none())
                  .at("maximize", "bool", nb::bool_(true)).at("threshold", "float", nb::float_(0.5))
                  .at("min_samples", "int", nb::int_(2)).at("max_depth", "int", nb::int_(-1))
                  .at("find_most_granular", "bool", nb::bool_(false))
                  .at("split_on_features", "Optional[Sequence[str]]", nb::none())
                  .at("number_of_bins", "int", nb::int_(10)).stars("kwargs"),
              &concept_init);
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"), &is_split_feature);
    def_classes_and_tables(ns);
    def_scores(ns);
    m.attr("ZorqConceptDriftDecisionTree") = ns.make_abc(nb::make_tuple(base_tree_class()));
}

}  // namespace

ZQ_MODULE(init_core_algorithms_concept_drift_decision_tree, "zorq_quorvel.core.algorithms.concept_drift_decision_tree") {
    from_import(m, "zorq_quorvel.core.measures", {"kl_divergence", "DriftMeasure"});
    def_concept_drift_tree(m);
}
