// Module zorq_quorvel.core.algorithms.bias_decision_trees: proxy, correlation
// and skew segment trees on the pandas node tree. The pandas base grows,
// searches and lists; each tree here supplies its measure, the score of a
// node and of a candidate split, the split-feature filter and the title.
#include "core/algorithms/issue_trees_support.h"
#include "core/algorithms/tree_hooks_support.h"
#include "core/measures/measures.h"
#include "core/algorithms/base_tree_support.h"
#include "core/algorithms/text_and_values_support.h"

#include <cmath>

using namespace zq;
using namespace zq::trees;
namespace issue = zq::trees::issue_trees;

namespace {

// Resolved each time a def_ function below runs, so the base class is needed when this module's
// classes are built, not at static initialisation.
nb::object pandas_base() { return base_tree_class(); }

// Gives a plain numpy bool array. Any pandas index is dropped, so later indexing with the flags
// picks rows by position and not by label, and logical_not works element by element.
nb::object as_flags(nb::handle values) { return imp("numpy.asarray")(values, nb::arg("dtype") = imp("builtins.bool")); }

long long true_count(nb::handle mask) { return nb::cast<long long>(imp("numpy.count_nonzero")(mask)); }

// Each part goes through Python's str() and the pieces are joined with no separator, so callers
// pass their own spaces. Names, numbers and scores can therefore be mixed: "age", " ", "<=", " ",
// 40 gives "age <= 40".
nb::str joined(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle part : parts) pieces.append(nb::str(part));
    return nb::borrow<nb::str>(checked(PyUnicode_Join(nb::str("").ptr(), pieces.ptr())));
}

// Calls the pandas base constructor with the named settings and the rest.
void init_pandas_base(nb::handle self, nb::handle x, nb::handle y, nb::handle continuous, nb::handle categorical,
                      nb::handle threshold, nb::handle min_samples, nb::handle max_depth, nb::dict kwargs) {
    // The named settings are written into a copy, so the caller's keyword dict is left as it was.
    // They are written after the copy and thus win over an entry of the same name in kwargs.
    nb::dict arguments = nb::borrow<nb::dict>(kwargs.attr("copy")());
    arguments["x"] = x;
    arguments["y"] = y;
    arguments["continuous"] = continuous;
    arguments["categorical"] = categorical;
    arguments["threshold"] = threshold;
    arguments["min_samples"] = min_samples;
    arguments["max_depth"] = max_depth;
    call_kw(trees::zorq_base_tree_init.get(), nb::make_tuple(self), arguments);
}

// Has to run before by_category_count, which reads two of these measures back from self. The proxy
// and correlation trees call it straight after the base constructor; the skew tree takes no
// measures and sets its two attributes itself.
void store_measures(nb::handle self, nb::handle cont_cont, nb::handle cat_cat, nb::handle cat_cont, nb::handle binary_cont,
                    nb::handle score_feature, nb::handle bias_params) {
    self.attr("cont_cont_measure") = cont_cont;
    self.attr("cat_cat_measure") = cat_cat;
    self.attr("cat_cont_measure") = cat_cont;
    self.attr("binary_cont_measure") = binary_cont;
    self.attr("score_feature") = score_feature;
    self.attr("bias_params") = bias_params;
}

// Reads the tree's own categorical attribute, not the constructor argument, which may be None. The
// initialisers here ask it only after the base constructor has run.
bool is_categorical(nb::handle self, nb::handle name) { return py_contains(self.attr("categorical"), name); }

// binary_cont_measure for a categorical side of at most two values, else cat_cont_measure.
nb::object by_category_count(nb::handle self, Py_ssize_t categories) {
    // Three categories give cat_cont_measure; two, one or none give binary_cont_measure.
    return categories > 2 ? self.attr("cat_cont_measure") : self.attr("binary_cont_measure");
}

// Read from bias_params on each call, so the split filter and the title follow a replaced
// bias_params. The measure does not: it is chosen once, in the initialiser.
nb::object protected_name(nb::handle self) { return self.attr("bias_params").attr("protected"); }

// measure(...).value with the categorical side first.
nb::object oriented_value(nb::handle self, nb::handle feature_values, nb::handle other_values) {
    // The argument order matters because a measure for a categorical and a continuous side expects
    // them in fixed places. score_values_first is set at construction, true when the score feature
    // is categorical. With two categorical sides the score feature comes first; with two
    // continuous ones it comes second. The sign of the value is kept, which
    // correlation_corr_diff_abs relies on.
    nb::object measure = self.attr("measure");
    nb::object result = truthy(self.attr("score_values_first")) ? measure(feature_values, other_values)
                                                                 : measure(other_values, feature_values);
    return result.attr("value");
}

nb::object oriented_score(nb::handle self, nb::handle feature_values, nb::handle other_values) {
    return imp("builtins.abs")(oriented_value(self, feature_values, other_values));
}

// The combined score of a split whose sides were scored: the larger (the
// right only when strictly greater) when both or neither side reaches
// min_samples, else the score of the side that does.
nb::object split_result(nb::handle self, long long left_count, long long right_count, nb::handle left, nb::handle right) {
    nb::object min_samples = self.attr("min_samples");
    // A side is large when its count is at least min_samples, equality included. With min_samples
    // 30 and counts 50 and 10, the left score is returned even if the right one is higher. With
    // counts 50 and 40 and scores 0.2 and 0.3, both are large and 0.3 is returned; equal scores
    // return the left one.
    bool left_large = !py_gt(min_samples, nb::int_(left_count)), right_large = !py_gt(min_samples, nb::int_(right_count));
    if (left_large != right_large) return nb::borrow(left_large ? left : right);
    return nb::borrow(py_gt(right, left) ? right : left);
}

// Called only once both sides have been scored, so a split turned down for its size leaves no log
// lines. The texts are built on every call, whatever level the logger is set to, which adds a cost
// to each candidate split.
void log_split(nb::handle self, nb::handle split_feature, nb::handle split_symbol, nb::handle split_value,
               long long left_count, long long right_count, nb::handle left, nb::handle right) {
    nb::object logger = self.attr("logger");
    nb::str rule = joined({split_feature, nb::str(" "), split_symbol, nb::str(" "), split_value});
    nb::object feature = self.attr("score_feature");
    logger.attr("debug")(joined({rule, nb::str(" = "), nb::int_(left_count),
                                 nb::str(" members ,                          not "), rule, nb::str(" = "),
                                 nb::int_(right_count), nb::str(" members")}));
    logger.attr("debug")(joined({nb::str("Score for feature "), feature, nb::str(" where "), rule, nb::str(" is "), left}));
    logger.attr("debug")(joined({nb::str("Score for feature "), feature, nb::str(" where not ("), rule, nb::str(") is "), right}));
}

// The two sides of a candidate split as bool arrays over the node's rows, in the order in which
// the masked-feature hooks return them. Each row is in exactly one side, so the two counts add up
// to the node's row count.
struct SplitSides {
    nb::object left, right;
    long long left_count, right_count;
};

SplitSides split_sides(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value) {
    // The split function sees only the node's own values. For values 10, 25, 40 and "<=" 25 the
    // left flags are true, true, false, with counts 2 and 1. The right side is the negation and
    // not a second comparison, so a row for which the function yields false, such as NaN under
    // "<=", falls to the right and no row is lost.
    nb::object left = as_flags(split_function(replaceable(self, "get_x_masked_feature", trees::kTreeHook)(anode, split_feature), split_value));
    nb::object right = imp("numpy.logical_not")(left);
    return {left, right, true_count(left), true_count(right)};
}

// True means that the column is rejected, so the is_split_feature functions return the opposite.
// The base's own rule is asked first, and the score feature is rejected for all three trees. Proxy
// and skew also reject the protected column; the correlation tree passes false and may split on
// it.
bool excludes(nb::handle self, nb::handle acolumn, bool protected_too) {
    if (!trees::zorq_is_split_feature(self, acolumn)) return true;
    if (py_eq(acolumn, self.attr("score_feature"))) return true;
    return protected_too && py_eq(acolumn, protected_name(self));
}

// ---------------------------------------------------------------- proxy tree

void proxy_init(nb::handle self, nb::handle x, nb::handle y, nb::handle score_feature, nb::handle bias_params,
                nb::handle cont_cont_measure, nb::handle cat_cat_measure, nb::handle cat_cont_measure,
                nb::handle binary_cont_measure, nb::handle continuous, nb::handle categorical, nb::handle threshold,
                nb::handle min_samples, nb::handle max_depth, nb::handle split_on_features, nb::dict kwargs) {
    // split_on_features is a named parameter here but not one of init_pandas_base's, so it travels
    // to the base among the further keywords. The copy keeps that entry out of the caller's dict.
    nb::dict settings = nb::borrow<nb::dict>(kwargs.attr("copy")());
    settings["split_on_features"] = split_on_features;
    // The order is fixed: the choice of measure below reads categorical and cat_sets from self,
    // which the base constructor has to have prepared, and the measures that store_measures puts
    // there.
    init_pandas_base(self, x, y, continuous, categorical, threshold, min_samples, max_depth, settings);
    store_measures(self, cont_cont_measure, cat_cat_measure, cat_cont_measure, binary_cont_measure, score_feature,
                   bias_params);
    // One measure is chosen for the whole tree, so scores of different nodes stay comparable even
    // where a node holds fewer categories. Two categorical columns take cat_cat_measure. A score
    // feature with 5 categories against a continuous protected column takes cat_cont_measure; a
    // continuous score feature against a protected column with 2 categories takes
    // binary_cont_measure.
    nb::object protected_column = protected_name(self);
    bool feature_categorical = is_categorical(self, score_feature);
    nb::object cat_sets = self.attr("cat_sets");
    if (feature_categorical && is_categorical(self, protected_column))
        self.attr("measure") = cat_cat_measure;
    else if (feature_categorical)
        self.attr("measure") = by_category_count(self, py_len(getitem(cat_sets, score_feature)));
    else
        self.attr("measure") = by_category_count(self, py_len(getitem(cat_sets, protected_column)));
    self.attr("score_values_first") = nb::bool_(feature_categorical);
}

bool proxy_is_split_feature(nb::handle self, nb::handle acolumn) { return !excludes(self, acolumn, true); }

// The same flags index both arrays, so each score stays paired with the protected value of its own
// row.
nb::object proxy_side_score(nb::handle self, nb::handle scores, nb::handle protected_values, nb::handle selection) {
    return oriented_score(self, getitem(scores, selection), getitem(protected_values, selection));
}

nb::object proxy_calculate_score(nb::handle self, nb::handle anode) {
    // For this tree the y side holds the protected values, so the score is the strength of the
    // association between score feature and protected column within the node. A measure that
    // yields NaN is reported as None, which the declared Optional[float] allows for.
    nb::object scores = replaceable(self, "get_x_masked_feature", trees::kTreeHook)(anode, self.attr("score_feature"));
    nb::object score = oriented_score(self, scores, replaceable(self, "get_y_masked_feature", trees::kTreeHook)(anode));
    return is_nan_or_none(score) ? nb::none() : score;
}

nb::object proxy_score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                             nb::handle split_value, nb::handle split_symbol) {
    // Both value arrays are fetched once for the node and then indexed per side, so they must have
    // the same length and row order as the flags from split_sides.
    nb::object scores = replaceable(self, "get_x_masked_feature", trees::kTreeHook)(anode, self.attr("score_feature"));
    nb::object protected_values = replaceable(self, "get_y_masked_feature", trees::kTreeHook)(anode);
    SplitSides sides = split_sides(self, anode, split_feature, split_function, split_value);
    // An association cannot be measured on fewer than two rows, so such a split gets None before
    // any measure is called. This holds whatever min_samples is: a split of 10 rows into 1 and 9
    // is dropped even with min_samples 1.
    if (sides.left_count < 2 || sides.right_count < 2) return nb::none();
    nb::object left = proxy_side_score(self, scores, protected_values, sides.left);
    nb::object right = proxy_side_score(self, scores, protected_values, sides.right);
    log_split(self, split_feature, split_symbol, split_value, sides.left_count, sides.right_count, left, right);
    return split_result(self, sides.left_count, sides.right_count, left, right);
}

nb::str proxy_get_title(nb::handle self) {
    return joined({nb::str("Proxy RCA Decision Tree "), protected_name(self), nb::str("/"), self.attr("score_feature")});
}

// ---------------------------------------------------------------- correlation tree

void correlation_init(nb::handle self, nb::handle x, nb::handle y, nb::handle score_feature, nb::handle bias_params,
                      nb::handle cont_cont_measure, nb::handle cat_cat_measure, nb::handle cat_cont_measure,
                      nb::handle binary_cont_measure, nb::handle continuous, nb::handle categorical,
                      nb::handle target_continuous, nb::handle threshold, nb::handle min_samples, nb::handle max_depth,
                      nb::dict kwargs) {
    // target_continuous is not handed to the base; it serves only the choice of measure below.
    init_pandas_base(self, x, y, continuous, categorical, threshold, min_samples, max_depth, kwargs);
    store_measures(self, cont_cont_measure, cat_cat_measure, cat_cont_measure, binary_cont_measure, score_feature,
                   bias_params);
    // The protected column plays no part in this choice, because the tree correlates the score
    // feature with the target and uses the protected column only to form the two groups. A
    // categorical score feature with 4 categories and a continuous target takes cat_cont_measure;
    // with a categorical target it takes cat_cat_measure.
    bool feature_categorical = is_categorical(self, score_feature), continuous_target = truthy(target_continuous);
    if (feature_categorical && !continuous_target) {
        self.attr("measure") = cat_cat_measure;
    } else if (feature_categorical) {
        self.attr("measure") = by_category_count(self, py_len(getitem(self.attr("cat_sets"), score_feature)));
    } else if (continuous_target) {
        // two continuous sides: the constructor's measure for that case
        self.attr("measure") = cont_cont_measure;
    } else {
        // This is y[:, 0], the first target column over all rows. pandas.unique counts a missing
        // value as a value of its own, so a target of 0, 1 and NaN has three categories and takes
        // cat_cont_measure, where 0 and 1 alone take binary_cont_measure.
        nb::object target = getitem(self.attr("y"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0));
        self.attr("measure") = by_category_count(self, py_len(imp("pandas.unique")(target)));
    }
    // Also false when both sides are continuous; the target is then the measure's first argument.
    self.attr("score_values_first") = nb::bool_(feature_categorical);
}

bool correlation_is_split_feature(nb::handle self, nb::handle acolumn) { return !excludes(self, acolumn, false); }

// Despite their names, x_mask and y_mask are the score and target values; only the last two
// arguments are flags. All four must cover the same rows in the same order. Rows flagged in
// neither group count for neither correlation.
nb::object correlation_corr_diff_abs(nb::handle self, nb::handle x_mask, nb::handle y_mask, nb::handle mask_priv,
                                     nb::handle mask_unpriv) {
    nb::object privileged_flags = as_flags(mask_priv), unprivileged_flags = as_flags(mask_unpriv);
    nb::object scores = imp("numpy.asarray")(x_mask), targets = imp("numpy.asarray")(y_mask);
    nb::object privileged = oriented_value(self, getitem(scores, privileged_flags), getitem(targets, privileged_flags));
    nb::object unprivileged = oriented_value(self, getitem(scores, unprivileged_flags), getitem(targets, unprivileged_flags));
    // The signed values are subtracted and the absolute value is taken last. Correlations of 0.6
    // and -0.2 thus differ by 0.8; taking absolute values first would give 0.4 and hide the
    // opposite directions.
    return imp("builtins.abs")(privileged - unprivileged);
}

// Parallel per-row data of one node. The two group flags are worked out separately from
// bias_params, so neither may be taken as the complement of the other. scores is None when the
// caller did not ask for it.
struct NodeGroups {
    nb::object scores, targets, privileged, unprivileged;
};

// The protected column is read through the x hook, so it must be a column of x. Passing false for
// with_scores, as the skew tree does, spares reading the score feature.
NodeGroups node_groups(nb::handle self, nb::handle anode, bool with_scores) {
    nb::object params = self.attr("bias_params");
    nb::object protected_values = replaceable(self, "get_x_masked_feature", trees::kTreeHook)(anode, params.attr("protected"));
    nb::object scores = with_scores ? nb::object(replaceable(self, "get_x_masked_feature", trees::kTreeHook)(anode, self.attr("score_feature"))) : nb::none();
    return {scores, replaceable(self, "get_y_masked_feature", trees::kTreeHook)(anode), issue::membership(protected_values, params.attr("privileged")),
            issue::membership(protected_values, params.attr("unprivileged"))};
}

nb::object correlation_calculate_score(nb::handle self, nb::handle anode) {
    NodeGroups groups = node_groups(self, anode, true);
    // corr_diff_abs is looked up by name on self, here and in correlation_side, so a node and its
    // candidate splits are scored by the same method.
    return replaceable(self, "corr_diff_abs", trees::kTreeHook)(groups.scores, groups.targets, groups.privileged, groups.unprivileged);
}

// Narrows all four arrays with the same flags to keep them aligned. With side flags true, true,
// false, false, privileged flags true, false, true, false become true, false.
nb::object correlation_side(nb::handle self, const NodeGroups &groups, nb::handle side) {
    return replaceable(self, "corr_diff_abs", trees::kTreeHook)(getitem(groups.scores, side), getitem(groups.targets, side),
                                      getitem(groups.privileged, side), getitem(groups.unprivileged, side));
}

nb::object correlation_score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                                   nb::handle split_value, nb::handle split_symbol) {
    // The sides come first, so a split that is too small returns before the groups are worked out.
    SplitSides sides = split_sides(self, anode, split_feature, split_function, split_value);
    if (sides.left_count < 2 || sides.right_count < 2) return nb::none();
    NodeGroups groups = node_groups(self, anode, true);
    nb::object left = correlation_side(self, groups, sides.left), right = correlation_side(self, groups, sides.right);
    log_split(self, split_feature, split_symbol, split_value, sides.left_count, sides.right_count, left, right);
    return split_result(self, sides.left_count, sides.right_count, left, right);
}

nb::str correlation_get_title(nb::handle self) {
    return joined({nb::str("Correlation RCA Decision Tree "), self.attr("score_feature")});
}

// ---------------------------------------------------------------- skew tree

void skew_init(nb::handle self, nb::handle x, nb::handle y, nb::handle score_feature, nb::handle bias_params,
               nb::handle continuous, nb::handle categorical, nb::handle threshold, nb::handle min_samples,
               nb::handle max_depth, nb::dict kwargs) {
    // No measure is chosen for this tree, since its score comes from skew_of. The score feature
    // takes no part in that score; it is used by the split filter, the log and the title.
    init_pandas_base(self, x, y, continuous, categorical, threshold, min_samples, max_depth, kwargs);
    self.attr("bias_params") = bias_params;
    self.attr("score_feature") = score_feature;
}

// Splitting on the protected column gives one-group sides whose skew is a
// mere positive rate; the skew tree never splits on it.
bool skew_is_split_feature(nb::handle self, nb::handle acolumn) { return !excludes(self, acolumn, true); }

// Works on the rows it is given, so callers narrow the target and both flag arrays to a side
// beforehand. That is why the last argument to skew_of is an all-true array: ones_like takes its
// length and bool type from the privileged flags.
double skew_calculation(nb::handle self, nb::handle y_mask, nb::handle mask_priv, nb::handle mask_unpriv) {
    nb::object positive = issue::positive_outcomes(y_mask, self.attr("bias_params").attr("positive_outcome_label"));
    nb::object privileged = as_flags(mask_priv);
    return issue::skew_of(privileged, as_flags(mask_unpriv), positive, imp("numpy.ones_like")(privileged));
}

nb::object skew_calculate_score(nb::handle self, nb::handle anode) {
    NodeGroups groups = node_groups(self, anode, false);
    // skew_calculation is called directly as a C++ function, here and in skew_side. Unlike
    // corr_diff_abs, it is not looked up on self, so the Python method of that name is an entry
    // point for callers and not a hook for these scores.
    return nb::float_(skew_calculation(self, groups.targets, groups.privileged, groups.unprivileged));
}

nb::object skew_side(nb::handle self, const NodeGroups &groups, nb::handle side) {
    // The target is made a numpy array first so that the side's flags select by position, matching
    // the group flags.
    return nb::float_(skew_calculation(self, getitem(imp("numpy.asarray")(groups.targets), side),
                                       getitem(groups.privileged, side), getitem(groups.unprivileged, side)));
}

nb::object skew_score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                            nb::handle split_value, nb::handle split_symbol) {
    NodeGroups groups = node_groups(self, anode, false);
    SplitSides sides = split_sides(self, anode, split_feature, split_function, split_value);
    if (sides.left_count < 2 || sides.right_count < 2) return nb::none();
    nb::object left = skew_side(self, groups, sides.left), right = skew_side(self, groups, sides.right);
    log_split(self, split_feature, split_symbol, split_value, sides.left_count, sides.right_count, left, right);
    // The sides are compared as skew_of returned them, with no absolute value taken in this file.
    return split_result(self, sides.left_count, sides.right_count, left, right);
}

nb::str skew_get_title(nb::handle self) { return joined({nb::str("Skew RCA Decision Tree "), self.attr("score_feature")}); }

// ---------------------------------------------------------------- binding

Sig measure_settings(Sig sig) {
    const char *measure_type = "MeasureCallback";
    return sig.at("cont_cont_measure", measure_type, measures::pearsons_measure.get())
        .at("cat_cat_measure", measure_type, measures::cramersv_measure.get())
        .at("cat_cont_measure", measure_type, measures::rankbiserial_measure.get())
        .at("binary_cont_measure", measure_type, measures::pointbiserial_measure.get());
}

Sig scored_tree_head() {
    return Sig().self().at("x", "pd.DataFrame").at("y", "pd.DataFrame").at("score_feature", "str").at("bias_params", "BiasParams");
}

Sig kinds(Sig sig) {
    return sig.at("continuous", "Optional[List[str]]", nb::none()).at("categorical", "Optional[List[str]]", nb::none());
}

// With the default min_samples of 2, each split that passes the two-row check in score_split has
// two large sides, so split_result simply returns the larger score. Only a higher min_samples lets
// one side's size decide.
Sig limits(Sig sig) {
    return sig.at("threshold", "float", nb::float_(0.5)).at("min_samples", "int", nb::int_(2)).at("max_depth", "int", nb::int_(-1));
}

// Shared by the three trees, whose score_split functions must therefore keep the same parameter
// order. Each caller adds its return type to the result.
Sig score_split_signature() {
    return Sig().self().at("anode", "TreeNode").at("split_feature", "str")
        .at("split_function", "Callable[[np.ndarray, Any], List[bool]]").a("split_value").at("split_symbol", "str");
}

void def_proxy_tree(nb::module_ &m) {
    ClassNs ns(m, "ZorqProxyDecisionTree");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              limits(kinds(measure_settings(scored_tree_head())))
                  .at("split_on_features", "Optional[Sequence[str]]", nb::none()).stars("kwargs"),
              &proxy_init);
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"), &proxy_is_split_feature);
    ns.method("calculate_score", Sig().self().at("anode", "TreeNode").returns("Optional[float]"), &proxy_calculate_score,
              "Returns a score for this node.");
    ns.method("score_split", Sig(score_split_signature()).returns("Optional[float]"), &proxy_score_split);
    ns.method("get_title", Sig().self().returns("str"), &proxy_get_title);
    m.attr("ZorqProxyDecisionTree") = ns.make_abc(nb::make_tuple(pandas_base()));
}

void def_correlation_tree(nb::module_ &m) {
    ClassNs ns(m, "ZorqCorrelationDecisionTree");
    ns.attr("__doc__", nb::none());
    // target_continuous is added between the column kinds and the limits because correlation_init
    // takes it there.
    ns.method("__init__",
              limits(kinds(measure_settings(scored_tree_head())).at("target_continuous", "bool", nb::bool_(false)))
                  .stars("kwargs"),
              &correlation_init);
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"), &correlation_is_split_feature);
    // Has to be registered under exactly this name, since calculate_score and score_split find it
    // by name on self.
    ns.method("corr_diff_abs", Sig().self().a("x_mask").a("y_mask").a("mask_priv").a("mask_unpriv").returns("float"),
              &correlation_corr_diff_abs);
    ns.method("calculate_score", Sig().self().at("anode", "TreeNode").returns("float"), &correlation_calculate_score,
              "Returns a score for this node.");
    ns.method("score_split", Sig(score_split_signature()).returns("Optional[float]"), &correlation_score_split);
    ns.method("get_title", Sig().self().returns("str"), &correlation_get_title);
    m.attr("ZorqCorrelationDecisionTree") = ns.make_abc(nb::make_tuple(pandas_base()));
}

void def_skew_tree(nb::module_ &m) {
    ClassNs ns(m, "ZorqSkewDecisionTree");
    ns.attr("__doc__", nb::none());
    // Without measure_settings, a measure passed by keyword is not a named parameter here; it
    // lands in kwargs and goes on to the base constructor.
    ns.method("__init__", limits(kinds(scored_tree_head())).stars("kwargs"), &skew_init);
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"), &skew_is_split_feature);
    ns.method("calculate_score", Sig().self().at("anode", "TreeNode").returns("float"), &skew_calculate_score);
    ns.method("score_split", Sig(score_split_signature()).returns("Optional[float]"), &skew_score_split);
    ns.method("skew_calculation", Sig().self().a("y_mask").a("mask_priv").a("mask_unpriv").returns("float"),
              &skew_calculation);
    ns.method("get_title", Sig().self().returns("str"), &skew_get_title);
    m.attr("ZorqSkewDecisionTree") = ns.make_abc(nb::make_tuple(pandas_base()));
}

}  // namespace

ZQ_MODULE(init_core_algorithms_bias_decision_trees, "zorq_quorvel.core.algorithms.bias_decision_trees") {
    // The signatures built below use MeasureCallback and TreeNode as annotation text, and both are
    // among the names brought into the module here.
    from_import(m, "zorq_quorvel.core.measures", {"MeasureCallback", "Measure"});
    from_import(m, "zorq_quorvel.core.algorithms.abstract_decision_tree", {"ZorqBaseDecisionTree", "TreeNode"});
    def_proxy_tree(m);
    def_correlation_tree(m);
    def_skew_tree(m);
}
