// Module zorq_quorvel.core.algorithms.decisiontree: the recursive issue trees,
// segment searches in which the tree object is the node. Constructing the root
// scores it and grows the whole tree depth first; every node keeps a
// full-length row mask and the rule text that selects those rows, and
// get_segments lists the nodes whose score passes the tree's threshold.
//
// Scoring and split search are hooks looked up on the node, so the concrete
// trees (and users' subclasses) plug in their own.
#include "core/algorithms/decisiontree.h"
#include "core/algorithms/issue_trees_support.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/algorithms/base_tree_support.h"
#include "core/algorithms/text_and_values_support.h"
#include "core/algorithms/tree_hooks_support.h"
#include "host/arrays.h"
#include "host/native_depth.h"

#include <cmath>
#include <string>

using namespace zq;
namespace issue_trees = zq::trees::issue_trees;
using zq::trees::list_of;

namespace {

// The logger is looked up anew on each call, so handlers and levels set up after this module was
// loaded apply to the next message.
nb::object root_logger() { return imp("logging.getLogger")(); }

// The message is a finished string by the time it gets here, so its parts are turned to text even
// when debug output is off; a str() that raises fails the tree either way. log_skew_split checks
// the level first for that reason.
void debug(const nb::object &message) { root_logger().attr("debug")(message); }

nb::str text(nb::handle value) { return nb::str(value); }

// Tested by the presence of iloc rather than by type, so a DataFrame and a Series both take the
// positional road and NumPy arrays and lists take the other.
bool is_pandas_object(nb::handle value) { return nb::hasattr(value, "iloc"); }

// The rows of `frame` selected by a boolean mask, by position.
nb::object rows_of(nb::handle frame, nb::handle mask) {
    // iloc reads the mask by row position whatever the index labels are, so a frame with a
    // shuffled or repeated index still gives the rows that the mask marks in x and y alike.
    if (is_pandas_object(frame)) return getitem(frame.attr("iloc"), mask);
    return getitem(frame, mask);
}

// Column `position` of `frame`, all rows, as an array.
nb::object column_values(nb::handle frame, nb::handle position) {
    // The index pair stands for [:, position]. The plain branch goes through numpy.asarray first,
    // because a list of rows cannot be indexed in two dimensions.
    if (is_pandas_object(frame)) return getitem(frame.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), position)).attr("to_numpy")();
    return getitem(imp("numpy.asarray")(frame), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), position));
}

// The name that a rule shows for a column. A None position (no split found) stays None, and data
// without column names uses the position itself as the name.
nb::object column_name(nb::handle frame, nb::handle position) {
    if (position.is_none()) return nb::none();
    if (nb::hasattr(frame, "columns")) return getitem(frame.attr("columns"), position);
    return nb::borrow(position);
}

long long count_true(nb::handle mask) { return nb::cast<long long>(imp("numpy.count_nonzero")(mask)); }

// ------------------------------------------------------------ construction

void init_base_tree(nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth, nb::handle min_samples,
                    nb::handle max_depth, nb::handle build, nb::handle segment_name) {
    // Every field the hooks may read is set before the first hook call below. A hook of a subclass
    // runs while the object is still being constructed, so a field moved below those calls would
    // be missing when the hook asks for it.
    nb::setattr(self, "x", x);
    nb::setattr(self, "y", y);
    nb::object row_count = nb::int_(py_len(x));
    // An empty mask stands for all rows, not for none: with 5 rows and the default mask the node
    // starts with five True flags. A mask of any other length is taken as given and must have one
    // flag per row of x.
    nb::object node_mask = py_len(mask) == 0 ? kw_call(imp("numpy.ones"), {row_count}, {{"dtype", imp("builtins.bool")}})
                                             : imp("numpy.asarray")(mask);
    nb::setattr(self, "mask", node_mask);
    nb::setattr(self, "children", nb::list());
    // NaN marks a node that is not scored yet. It compares false with any threshold, so a hook
    // that reads the score too early does not see a passing node.
    nb::setattr(self, "score", nb::float_(NAN));
    nb::setattr(self, "split_column", nb::none());
    nb::setattr(self, "split_items", nb::list());
    nb::setattr(self, "depth", depth);
    nb::setattr(self, "min_samples", min_samples);
    nb::setattr(self, "max_depth", max_depth);
    nb::setattr(self, "number_of_samples", nb::int_(count_true(node_mask)));
    nb::object shape = nb::getattr(x, "shape", nb::none());
    // Data without a shape is taken as a list of rows, and the length of the first row is the
    // number of features; such a list therefore needs at least one row.
    nb::setattr(self, "number_of_features", shape.is_none() ? nb::int_(py_len(getitem(x, 0))) : arrays::column_count(x));
    nb::setattr(self, "x_mask", rows_of(x, node_mask));
    nb::setattr(self, "y_mask", rows_of(y, node_mask));
    nb::setattr(self, "segment_name", segment_name);
    // The measure has to be chosen before calculate_score runs, since the scores of the concrete
    // trees read the score_measure or score_feature_idx that this hook sets.
    replaceable(self, "initialize_score_measure", trees::kTreeHook)();
    nb::setattr(self, "score", replaceable(self, "calculate_score", trees::kTreeHook)());
    // A node made with build false is scored and then left without children. child_arguments
    // passes false for children below min_samples, which spares them a split search.
    if (!truthy(build)) return;
    nb::object samples = text(self.attr("number_of_samples"));
    nb::object score = text(self.attr("score"));
    // The empty segment name marks the root, the same test that key_of uses to list the root as
    // "all".
    if (!py_eq(segment_name, nb::str("")))
        debug(nb::str("Expanding node for ") + text(segment_name) + nb::str(" with ") + samples + nb::str(" samples and score = ") + score);
    else
        debug(nb::str("Expanding root with ") + samples + nb::str(" samples and score = ") + score);
    // Growth happens inside the constructor: the children are constructed from here and grow in
    // turn, so the whole subtree stands when this call returns.
    replaceable(self, "build_decision_tree", trees::kTreeHook)();
}

// ------------------------------------------------------------ rules

bool is_leaf(nb::handle self) { return py_gt(self.attr("min_samples"), self.attr("number_of_samples")); }

// Limits that are zero or negative are switched off, so the default max_depth of -1 sets no depth
// limit. With max_depth 2 the root (depth 0) and its children (depth 1) may split, and the nodes
// at depth 2 stay leaves. An infinite score also stops the node, as no child could score higher.
bool stop_split(nb::handle self) {
    double min_samples = nb::cast<double>(nb::float_(self.attr("min_samples")));
    double samples = nb::cast<double>(nb::float_(self.attr("number_of_samples")));
    if (min_samples > 0 && samples < min_samples) return true;
    double max_depth = nb::cast<double>(nb::float_(self.attr("max_depth")));
    if (max_depth > 0 && nb::cast<double>(nb::float_(self.attr("depth"))) >= max_depth) return true;
    return nb::cast<double>(nb::float_(self.attr("score"))) == INFINITY;
}

// ------------------------------------------------------------ growth

// A child to make: its mask, its rule (the text and its trees).
struct ChildPlan {
    // The mask has one flag per row of x, not per row of the parent, because the child gets the
    // full x and y again. The name is the text of the rule and becomes the child's segment_name.
    nb::object mask, name;
    zq::trees::WrittenRule rule;
};

// The literal a rule writes for a split value: the value itself, or the
// decoded category of an encoded column, in its own type (texts quoted and
// escaped even when they look like numbers, numbers bare).
zq::kernels::Node value_node(nb::handle self, nb::handle column, nb::handle value) {
    nb::object shown = nb::borrow(value);
    // A tree without a config, such as a direct subclass of the abstract base, gets an empty one
    // here and shows the split value as it is.
    nb::object config = nb::getattr(self, "config", nb::dict());
    if (py_contains(config, nb::str("encoders"))) {
        nb::object encoders = getitem(config, nb::str("encoders"));
        if (!encoders.is_none() && truthy(encoders) && py_contains(encoders, column)) {
            nb::list code;
            // The encoder takes a list of codes and returns a list of categories, so one code goes
            // in and the first entry comes out. A split value of 2.0 becomes the code 2, and the
            // rule shows the category that the encoder holds for 2. The masks still compare the
            // encoded values; only the text is decoded.
            code.append(imp("builtins.int")(value));
            shown = getitem(getitem(encoders, column).attr("inverse_transform")(code), 0);
        }
    }
    return zq::trees::rule_value(shown);
}

// The plan of the child whose rule is the node's and the clause "column symbol value".
ChildPlan child_plan(nb::handle self, nb::object mask, nb::handle column, const char *symbol, zq::kernels::Node value) {
    // The clause is joined to the rule of the parent, so the child's text selects its rows from
    // the whole data by itself, matching its full-length mask.
    zq::trees::WrittenRule rule = zq::trees::joined_rule(
        self, zq::trees::NodeText::Rule, zq::trees::rule_clause(column, nb::str(symbol), std::move(value)));
    nb::object name = zq::trees::text(rule.text);
    return {std::move(mask), std::move(name), std::move(rule)};
}

// The children a split makes, in order: "<=" then ">" for one value, one "=="
// child per value otherwise. Masks are the comparison over the whole column
// combined with the node's mask.
std::vector<ChildPlan> plan_children(nb::handle self, nb::handle column, nb::handle items) {
    // Values are read from x and not from x_mask: the comparison must be as long as the node's
    // mask for the two to be combined. The column comes from split_column, which
    // build_decision_tree has to set before it calls here.
    nb::object values = column_values(self.attr("x"), self.attr("split_column"));
    nb::object node_mask = self.attr("mask");
    std::vector<ChildPlan> plans;
    // The length of the list alone picks the kind of split. The items [3.5] give two children, "<=
    // 3.5" and "> 3.5"; the items [0, 1, 2] give three, one per value. The ">" child is compared
    // on its own rather than taken as the negation of "<=", since a negation would also take in
    // rows whose value compares false both ways.
    if (py_len(items) == 1) {
        nb::object value = getitem(items, 0);
        zq::kernels::Node shown = value_node(self, column, value);
        plans.push_back(child_plan(self, node_mask & zq::trees::compare_values(imp("operator.le"), values, value), column, "<=", shown));
        plans.push_back(child_plan(self, node_mask & zq::trees::compare_values(imp("operator.gt"), values, value), column, ">", shown));
        return plans;
    }
    for (nb::handle value : items) {
        // no rule literal selects the missing rows: they stay in no "==" child
        if (zq::trees::is_missing_value(value)) continue;
        plans.push_back(child_plan(self, node_mask & zq::trees::compare_values(imp("operator.eq"), values, value), column, "==", value_node(self, column, value)));
    }
    return plans;
}

// The keywords for the constructor of a child. x and y are the same full objects in every node,
// and the mask tells the nodes apart. A child is built on when it has at least min_samples rows:
// with min_samples 5 a child of 5 rows is grown and one of 4 is scored and left as a leaf.
nb::dict child_arguments(nb::handle self, const ChildPlan &plan) {
    nb::dict arguments;
    arguments["x"] = self.attr("x");
    arguments["y"] = self.attr("y");
    arguments["mask"] = plan.mask;
    arguments["depth"] = self.attr("depth") + nb::int_(1);
    arguments["min_samples"] = self.attr("min_samples");
    arguments["max_depth"] = self.attr("max_depth");
    arguments["segment_name"] = plan.name;
    arguments["build"] = nb::bool_(!py_gt(self.attr("min_samples"), nb::int_(count_true(plan.mask))));
    nb::object config = nb::getattr(self, "config", nb::dict());
    // Settings are written last, so a config entry wins over an argument of the same name; this is
    // why init_zorq_tree keeps the mask, depth and name out of config. target_continuous needs its
    // own line below because correlation_init takes it as a parameter apart from the keywords that
    // become config, and a child would otherwise fall back to False.
    for (auto [key, value] : nb::borrow<nb::dict>(imp("builtins.dict")(config))) arguments[key] = value;
    // a correlation tree hands its target kind down to every node
    if (nb::hasattr(self, "target_continuous")) arguments["target_continuous"] = self.attr("target_continuous");
    return arguments;
}

// A split one of whose children keeps every row of its node would repeat the
// node one level deeper without end; such a node stays a leaf.
bool repeats_node(nb::handle self, const std::vector<ChildPlan> &plans) {
    // Each child's mask is a part of the node's mask, so an equal count means the same rows. A
    // node of 40 rows split into 40 and 0 is caught here; split into 39 and 1 it goes on. Without
    // a depth limit nothing else would be sure to end such a repetition.
    long long samples = nb::cast<long long>(self.attr("number_of_samples"));
    for (const ChildPlan &plan : plans)
        if (count_true(plan.mask) == samples) return true;
    return false;
}

// Grows the node in a fixed order: the leaf test comes before the costly split search, the stop
// rules after it, and the children last. Each step goes through a replaceable hook, so a subclass
// can change one decision and keep the rest.
void build_decision_tree(nb::handle self) {
    nb::list children;
    // The list is attached while still empty, so each early return below leaves a proper leaf, and
    // calling the method again starts over instead of adding to the old children.
    nb::setattr(self, "children", children);
    if (truthy(replaceable(self, "isleaf", trees::kTreeHook)())) return;
    auto [score, split_column, split_items] = unpack_to<3>(replaceable(self, "find_best_split", trees::kTreeHook)());
    // The split is recorded before it is known whether it will be used. A node that stops below
    // therefore keeps its split_column and split_items with no children: an empty children list
    // marks a leaf, not a split_column of None.
    nb::setattr(self, "split_column", split_column);
    nb::setattr(self, "split_items", split_items);
    nb::object column = column_name(self.attr("x"), split_column);
    debug(nb::str("Best split is for feature ") + text(column) + nb::str(" for values ") + text(split_items) +
          nb::str(" with score ") + text(score));
    // The split scores of the concrete trees start from 0.0, so a best score of exactly 0.0 means
    // that no side scored above the starting value and the split would tell nothing.
    if (truthy(replaceable(self, "stop_split", trees::kTreeHook)()) || py_eq(score, nb::float_(0.0))) return;
    // A search without a candidate reports None or an empty list of values; plan_children needs
    // both a column and at least one value.
    if (split_column.is_none() || py_len(split_items) == 0) return;
    // All children are planned before the first one is made, so a split that repeats the node is
    // dropped as a whole and never leaves some children behind.
    std::vector<ChildPlan> plans = plan_children(self, column, split_items);
    if (repeats_node(self, plans)) return;
    // Children are of the node's own class, so the hooks of a user's subclass apply at every
    // level. Such a subclass must accept the keywords that child_arguments builds.
    nb::object child_class = nb::borrow(self.type());
    // every level nests a constructor call: bound it by the interpreter's
    // recursion limit so a deep tree raises RecursionError
    NativeDepth level(" while growing an issue tree");
    // Depth first: the constructor call returns when the child's whole subtree is grown, and only
    // then is the next sibling started. The handed rule lives for one turn of the loop, so it
    // covers exactly that child's construction.
    for (const ChildPlan &plan : plans) {
        debug(nb::str("Creating split ") + plan.name);
        // the child grows its own children as it is made, from the rule handed to it
        zq::trees::HandedRule handed(plan.name, plan.rule.read);
        nb::object child = call_kw(child_class, nb::tuple(), child_arguments(self, plan));
        // The rule is stored on the child under the same text object that became its segment_name,
        // after the constructor has returned.
        zq::trees::keep_rule(child, zq::trees::NodeText::Rule, plan.name, plan.rule);
        children.append(child);
    }
}

// ------------------------------------------------------------ listings

nb::object key_of(nb::handle self) {
    // The root has no clause and so an empty name; it is listed as "all" so that the result never
    // has an empty key.
    nb::object name = self.attr("segment_name");
    return py_eq(name, nb::str("")) ? nb::object(nb::str("all")) : name;
}

// Descent ends at the first node that counts as a segment: its children are not asked, so a listed
// segment is never listed again in parts. A branch in which no node qualifies adds nothing, and
// the result may be empty. Keys are rule texts and values are full-length masks.
nb::dict get_segments(nb::handle self) {
    nb::dict segments;
    if (truthy(replaceable(self, "is_valid_segment", trees::kTreeHook)())) {
        // The dict holds the mask object of the node itself, not a copy; a caller that changes it
        // in place changes the node.
        segments[key_of(self)] = self.attr("mask");
        return segments;
    }
    // Children are asked through their attribute, so an override of get_segments in a subclass
    // also applies below the root.
    for (nb::handle child : self.attr("children")) segments.attr("update")(child.attr("get_segments")());
    return segments;
}

// Lists each leaf whatever its score or size. The masks need not cover all rows: after a split
// into categories the rows with a missing value belong to no child and so appear under no leaf.
nb::dict get_all_segments(nb::handle self) {
    nb::dict segments;
    nb::object children = self.attr("children");
    if (py_len(children) == 0) {
        segments[key_of(self)] = self.attr("mask");
        return segments;
    }
    for (nb::handle child : children) segments.attr("update")(child.attr("get_all_segments")());
    return segments;
}

// ------------------------------------------------------------ the threshold-scored base

void init_zorq_tree(nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth, nb::handle min_samples,
                    nb::handle max_depth, nb::handle build, nb::handle segment_name, nb::dict kwargs) {
    // A copy, so that the settings filled in by resolve_settings do not show up in the dict that
    // was passed in.
    nb::dict config = nb::borrow<nb::dict>(kwargs.attr("copy")());
    nb::setattr(self, "config", config);
    issue_trees::resolve_settings(config, x, y);
    // the resolved settings become fields in their documented order, then any
    // further setting the caller passed, in the caller's order
    static const char *const setting_fields[] = {
        "continuous", "categorical", "cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure",
        "threshold", "score_feature", "protected", "privileged", "unprivileged", "positive_class", "negative_class"};
    // A setting that is absent from config leaves no field behind, so later reads need a default,
    // as the read of score_feature in zorq_initialize_score_measure has.
    for (const char *field : setting_fields)
        if (config.contains(field)) nb::setattr(self, field, config[field]);
    // Further settings become fields under their own names. The loop skips the names already set
    // above, which keeps the documented fields first.
    for (auto [key, value] : config) {
        bool placed = false;
        for (const char *field : setting_fields) placed = placed || py_eq(key, nb::str(field));
        if (!placed) nb::setattr(self, nb::str(key).c_str(), value);
    }
    // Arguments are gathered in a second copy. If x, mask and depth were written into config
    // itself, child_arguments would later write them over the child's own, and each child would
    // get its parent's rows and depth.
    nb::dict arguments = nb::borrow<nb::dict>(config.attr("copy")());
    arguments["x"] = x;
    arguments["y"] = y;
    arguments["mask"] = mask;
    arguments["depth"] = depth;
    arguments["min_samples"] = min_samples;
    arguments["max_depth"] = max_depth;
    arguments["build"] = build;
    arguments["segment_name"] = segment_name;
    nb::tuple receiver = nb::make_tuple(self);
    // Called last because the base constructor scores and grows the tree before it returns, and
    // the hooks it runs read the threshold and the other fields set above. The extra settings pass
    // through its open keywords unread.
    call_kw(trees::recursive_base_tree_init.get(), receiver, arguments);
}

// A node that passes the threshold is not split further, so the search reports the widest passing
// segment on each path. The comparison is strict: with threshold 0.2 a score of 0.3 ends the
// branch while 0.2 is still split. A NaN score passes nothing and leaves the node open to
// splitting.
bool zorq_is_leaf(nb::handle self) { return is_leaf(self) || py_gt(self.attr("score"), self.attr("threshold")); }

// The score test is the one in zorq_is_leaf, so the two must change together. A leaf that is too
// small is not a segment: exactly min_samples rows are enough, one fewer is not.
bool zorq_is_valid_segment(nb::handle self) {
    return py_gt(self.attr("score"), self.attr("threshold")) && !py_gt(self.attr("min_samples"), self.attr("number_of_samples"));
}

// Ties the tree to one column: the position of the score feature and the measure that get_measure
// picks for it. A tree without a score feature, or with data that has no such column, gets None as
// its measure and no score_feature_idx.
void zorq_initialize_score_measure(nb::handle self) {
    nb::object feature = nb::getattr(self, "score_feature", nb::none());
    nb::object columns = nb::getattr(self.attr("x"), "columns", nb::list());
    if (!feature.is_none() && py_contains(columns, feature)) {
        // The measure is asked for by position, not by name; get_measure turns the position back
        // into a name to see how the column is listed.
        nb::object position = imp("builtins.list")(columns).attr("index")(feature);
        nb::setattr(self, "score_feature_idx", position);
        nb::object measure = replaceable(self, "get_measure", trees::kTreeHook)(position);
        nb::setattr(self, "score_measure", measure);
        // the measure's name is read whether or not the line is shown: a tree
        // whose score feature has no measure fails here
        nb::object measure_name = measure.attr("__name__");
        debug(nb::str("Scoring for feature ") + text(feature) + nb::str(" with index ") + text(position) +
              nb::str(" using measure ") + text(measure_name));
        return;
    }
    nb::setattr(self, "score_measure", nb::none());
}

// Scores each found segment again on each feature, so the work is segments times features: 3
// segments over 5 features make 15 calls of score_segment. The masks are full length, which is
// what score_segment expects.
nb::object issue_segments_by_feature(nb::handle self) {
    nb::object by_feature = imp("collections.defaultdict")(imp("builtins.list"));
    nb::object columns = nb::getattr(self.attr("x"), "columns", nb::none());
    long long features = nb::cast<long long>(self.attr("number_of_features"));
    for (auto [rule, mask] : nb::borrow<nb::dict>(replaceable(self, "get_segments", trees::kTreeHook)())) {
        for (long long position = 0; position < features; ++position) {
            nb::object score = replaceable(self, "score_segment", trees::kTreeHook)(nb::int_(position), mask);
            // Strictly above the threshold, as for the nodes; a NaN score fails the test and the
            // pair is skipped.
            if (!py_gt(score, self.attr("threshold"))) continue;
            nb::object name = columns.is_none() ? nb::object(nb::int_(position)) : getitem(columns, position);
            // The defaultdict makes the list on the first hit, so a feature that no segment passes
            // for has no key in the result.
            getitem(by_feature, name).attr("append")(rule);
        }
    }
    return by_feature;
}

// ------------------------------------------------------------ binding

Sig tree_signature(nb::handle empty_mask) {
    // Parameters shared by all the constructors, in the order in which they may be passed by
    // position; a new one belongs at the end. The empty mask means all rows, and a max_depth of -1
    // means no limit.
    return Sig().self().a("x").a("y").a("mask", nb::borrow(empty_mask)).at("depth", "int", nb::int_(0))
        .at("min_samples", "int", nb::int_(2)).at("max_depth", "int", nb::int_(-1)).at("build", "bool", nb::bool_(true))
        .at("segment_name", "str", nb::str(""));
}

// The open keywords are accepted and dropped, which lets init_zorq_tree hand its whole config to
// this constructor. The three abstract hooks are the ones construction and growth cannot do
// without.
void def_base_construction(ClassNs &tree, nb::handle empty_mask) {
    tree.method("__init__", tree_signature(empty_mask).stars("kwargs"),
                [](nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth, nb::handle min_samples,
                   nb::handle max_depth, nb::handle build, nb::handle segment_name, nb::dict) {
                    init_base_tree(self, x, y, mask, depth, min_samples, max_depth, build, segment_name);
                });
    tree.abstract("calculate_score", Sig().self().returns("float"), "Returns a score for this node.");
    tree.abstract("find_best_split", Sig().self().returns("Tuple[float, int, list]"));
    tree.abstract("initialize_score_measure", Sig().self());
}

// In the plain base a segment is simply a leaf: is_valid_segment asks the isleaf hook, so
// overriding isleaf changes both the growth and the listing.
void def_base_rules(ClassNs &tree) {
    tree.method("is_valid_segment", Sig().self().returns("bool"), [](nb::handle self) { return truthy(replaceable(self, "isleaf", trees::kTreeHook)()); });
    tree.method("isleaf", Sig().self().returns("bool"), &is_leaf,
                "If the data set passed on has only less than the minimum number of samples, the node is a leaf.");
    tree.method("stop_split", Sig().self().returns("bool"), &stop_split);
    tree.method("build_decision_tree", Sig().self().returns(nb::none()), &build_decision_tree);
    tree.method("get_segments", Sig().self().returns("dict"), &get_segments);
    tree.method("get_all_segments", Sig().self().returns("dict"), &get_all_segments);
}

// Supplies the split search and the threshold rules and leaves the three scoring methods to the
// concrete trees. The default get_measure returns None, which suits a tree that never names a
// score feature.
void def_zorq_tree(ClassNs &tree, nb::handle empty_mask) {
    tree.method("__init__", tree_signature(empty_mask).stars("kwargs"),
                &init_zorq_tree);
    tree.method("initialize_score_measure", Sig().self(), &zorq_initialize_score_measure);
    tree.method("isleaf", Sig().self().returns("bool"), &zorq_is_leaf);
    tree.method("is_valid_segment", Sig().self().returns("bool"), &zorq_is_valid_segment);
    tree.method("find_best_split", Sig().self().returns("Tuple[float, int, list]"), &issue_trees::find_best_split);
    tree.abstract("score_split_categorical", Sig().self().at("split_col_idx", "int").returns("float"));
    tree.abstract("score_split_continuous", Sig().self().at("split_value", "float").at("split_col_idx", "int").returns("float"));
    tree.abstract("score_segment", Sig().self().at("acol", "int").at("segment", "List[bool]").returns("float"));
    tree.method("get_issue_segments_by_feature", Sig().self().returns("Dict[str, list]"),
                &issue_segments_by_feature);
    tree.method("get_measure", Sig().self().at("col1", "int").returns("Callable[[List[float], List[float]], Measure]"),
                [](nb::handle, nb::handle) {});
}


// ------------------------------------------------------------ concrete trees: shared reads

namespace issue = issue_trees;

// The ":" of an index pair.
nb::object every_row() { return nb::slice(nb::none(), nb::none(), nb::none()); }

nb::object numpy_values(nb::handle values) { return imp("numpy.asarray")(values); }

// Column `position` of the node's rows / of all rows, as an array.
nb::object node_values(nb::handle self, nb::handle position) {
    // As long as the node's row count, so it pairs with y_mask and with selections made from the
    // node's own values. Mixing it with the full-length arrays of all_values would misalign the
    // rows. Both read through iloc and so need pandas data.
    return getitem(self.attr("x_mask").attr("iloc"), nb::make_tuple(every_row(), position)).attr("to_numpy")();
}
nb::object all_values(nb::handle self, nb::handle position) {
    return getitem(self.attr("x").attr("iloc"), nb::make_tuple(every_row(), position)).attr("to_numpy")();
}
nb::object node_named_values(nb::handle self, nb::handle name) { return getitem(self.attr("x_mask"), name).attr("to_numpy")(); }
nb::object all_named_values(nb::handle self, nb::handle name) { return getitem(self.attr("x"), name).attr("to_numpy")(); }

// The lists under "continuous" and "categorical" hold column names, so the position is turned into
// a name before the lookup.
bool column_listed(nb::handle self, nb::handle position, const char *kind) {
    return py_contains(self.attr(kind), getitem(self.attr("x").attr("columns"), position));
}

// The position of the score feature among the columns, or -1.
nb::object score_feature_position(nb::handle self) {
    // Made a list first because a pandas Index has no index method that gives the position of a
    // name.
    nb::object columns = list_of(self.attr("x").attr("columns"));
    nb::object feature = self.attr("score_feature");
    if (!py_contains(columns, feature)) return nb::int_(-1);
    return columns.attr("index")(feature);
}

// Counted over the whole y rather than the node's rows, so every node of a tree settles on the
// same measure even where its own rows hold a single outcome. A missing outcome counts as a value:
// 0, 1 and NaN make three, not two.
long long distinct_outcomes(nb::handle self) { return (long long)py_len(imp("pandas.unique")(numpy_values(self.attr("y")))); }

long long true_count(nb::handle mask) { return nb::cast<long long>(imp("numpy.count_nonzero")(mask)); }

// The rows of a category: a missing category equals nothing, so selects no row.
nb::object category_rows(nb::handle values, nb::handle item) {
    // Checked first because an element-wise comparison of an object column with None would mark
    // the rows that hold None. The result is an all-False mask of the usual length, so callers can
    // count and combine it like any other.
    if (truthy(imp("pandas.isna")(item))) return imp("numpy.zeros")(py_len(values), nb::arg("dtype") = imp("builtins.bool"));
    return imp("numpy.equal")(values, item);
}

bool is_nan_value(nb::handle value) { return zq::trees::is_nan_or_none(value); }

// |measure(...).value| with the categorical side first: (feature, outcome)
// when the feature is categorical, else (outcome, feature).
nb::object oriented_measure(nb::handle measure, bool feature_categorical, nb::handle feature_values, nb::handle outcomes) {
    // The absolute value makes strength count and not direction: -0.6 ranks like 0.6.
    nb::object result = feature_categorical ? measure(feature_values, outcomes) : measure(outcomes, feature_values);
    return imp("builtins.abs")(result.attr("value"));
}

// max(score, best) over the scores that are not NaN.
nb::object larger_score(nb::handle score, nb::handle best) {
    // NaN is dropped explicitly; were it ever taken as the best, no later score would compare
    // greater and the search would be stuck on it. Callers start from 0.0 for that reason.
    if (is_nan_value(score)) return nb::borrow(best);
    return py_gt(score, best) ? nb::borrow(score) : nb::borrow(best);
}

// ------------------------------------------------------------ proxy issue tree

nb::object proxy_get_measure(nb::handle self, nb::handle col1) {
    // A continuous feature uses the binary measure for exactly two outcomes and the categorical
    // one otherwise. A column listed as neither kind falls through to the measure for two
    // continuous sides.
    if (column_listed(self, col1, "continuous"))
        return distinct_outcomes(self) == 2 ? self.attr("binary_cont_measure") : self.attr("cat_cont_measure");
    if (column_listed(self, col1, "categorical")) return self.attr("cat_cat_measure");
    return self.attr("cont_cont_measure");
}

// The one scorer behind the node score and both split scores. A selection has one flag per row of
// the node, and None takes them all. Values and outcomes are cut by the same selection, which
// keeps each value next to its outcome.
nb::object proxy_score_rows(nb::handle self, nb::handle position, nb::handle selection) {
    bool categorical = column_listed(self, position, "categorical");
    nb::object values = node_values(self, position), outcomes = numpy_values(self.attr("y_mask"));
    if (!selection.is_none()) {
        values = getitem(values, selection);
        outcomes = getitem(outcomes, selection);
    }
    return oriented_measure(self.attr("score_measure"), categorical, values, outcomes);
}

nb::object proxy_calculate_score(nb::handle self) { return proxy_score_rows(self, score_feature_position(self), nb::none()); }

// A split is worth as much as its best category, not the average. With min_samples 10, categories
// scoring 0.1 on 50 rows, 0.4 on 30 and 0.9 on 10 give 0.4: the test is strict, so 10 rows are not
// enough. When no category is large enough the result stays 0.0.
nb::object proxy_score_split_categorical(nb::handle self, nb::handle split_col_idx) {
    nb::object split_score = nb::float_(0.0);
    nb::object values = node_values(self, split_col_idx);
    nb::object position = score_feature_position(self);
    for (nb::handle item : imp("pandas.unique")(values)) {
        nb::object selection = category_rows(values, item);
        if (!py_gt(nb::int_(true_count(selection)), self.attr("min_samples"))) continue;
        split_score = larger_score(proxy_score_rows(self, position, selection), split_score);
    }
    return split_score;
}

// Each side is compared on its own, so a NaN is in neither: the values 1, 2, NaN, 4 split at 2
// give two rows on the left and one on the right. The conversion to float lets object columns of
// numbers compare as numbers, and a text that is no number raises.
std::pair<nb::object, nb::object> threshold_sides(nb::handle values, nb::handle split_value) {
    nb::object numbers = imp("numpy.asarray")(values, nb::arg("dtype") = imp("builtins.float"));
    return {imp("numpy.less_equal")(numbers, split_value), imp("numpy.greater")(numbers, split_value)};
}

nb::object proxy_score_split_continuous(nb::handle self, nb::handle split_value, nb::handle split_col_idx) {
    nb::object position = score_feature_position(self);
    auto [left, right] = threshold_sides(node_values(self, split_col_idx), split_value);
    long long left_count = true_count(left), right_count = true_count(right);
    debug(nb::str("LHS Split count = ") + text(nb::int_(left_count)) + nb::str(", RHS Split count = ") +
          text(nb::int_(right_count)));
    // A side of fewer than two rows rules out the whole split, whereas a side that fails the
    // min_samples test below is merely passed over and the other one may still score.
    if (left_count < 2 || right_count < 2) return nb::float_(0.0);
    nb::object split_score = nb::float_(0.0);
    for (nb::handle side : {left, right}) {
        if (!py_gt(nb::int_(true_count(side)), self.attr("min_samples"))) continue;
        split_score = larger_score(proxy_score_rows(self, position, side), split_score);
    }
    return split_score;
}

// Works on full-length masks and all rows, unlike the split scores above. The conversion to bool
// matters for a plain list: as integers its entries would be read as row positions.
nb::object proxy_score_segment(nb::handle self, nb::handle acol, nb::handle segment) {
    nb::object selection = imp("numpy.asarray")(segment, nb::arg("dtype") = imp("builtins.bool"));
    nb::object values = getitem(all_values(self, acol), selection);
    // y is read in full, not y_mask, so that it lines up with all_values and the selection.
    nb::object outcomes = getitem(numpy_values(self.attr("y")), selection);
    return oriented_measure(self.attr("score_measure"), column_listed(self, acol, "categorical"), values, outcomes);
}

// ------------------------------------------------------------ correlation issue tree

void correlation_init(nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth,
                      nb::handle min_samples, nb::handle max_depth, nb::handle build, nb::handle segment_name,
                      nb::handle target_continuous, nb::dict kwargs) {
    // Set before the base constructor runs, because that call reaches get_measure, which reads
    // this field, and grows the tree.
    self.attr("target_continuous") = target_continuous;
    nb::dict arguments = nb::borrow<nb::dict>(kwargs.attr("copy")());
    arguments["x"] = x;
    arguments["y"] = y;
    arguments["mask"] = mask;
    arguments["depth"] = depth;
    arguments["min_samples"] = min_samples;
    arguments["max_depth"] = max_depth;
    arguments["build"] = build;
    arguments["segment_name"] = segment_name;
    call_kw(trees::recursive_zorq_base_tree_init.get(), nb::make_tuple(self), arguments);
}

// Both sides decide here: two continuous sides, then two categorical ones. What is left is mixed:
// with a continuous target the categorical measure, and otherwise the binary measure where y holds
// exactly two distinct outcomes.
nb::object correlation_get_measure(nb::handle self, nb::handle col1) {
    bool target_continuous = truthy(self.attr("target_continuous"));
    if (column_listed(self, col1, "continuous") && target_continuous) return self.attr("cont_cont_measure");
    if (column_listed(self, col1, "categorical") && !target_continuous) return self.attr("cat_cat_measure");
    if (target_continuous) return self.attr("cat_cont_measure");
    return distinct_outcomes(self) == 2 ? self.attr("binary_cont_measure") : self.attr("cat_cont_measure");
}

bool score_feature_categorical(nb::handle self) {
    return py_contains(self.attr("categorical"), getitem(self.attr("x").attr("columns"), self.attr("score_feature_idx")));
}

// |measure on the rows of mask1 - measure on the rows of mask2| for a
// feature's values and the outcomes.
nb::object group_difference(nb::handle self, nb::handle values, nb::handle outcomes, nb::handle mask1, nb::handle mask2) {
    // The measures keep their signs until the difference is taken: 0.5 in one group and -0.3 in
    // the other differ by 0.8, where absolute values would give 0.2. Swapping the masks does not
    // change the result. Masks, values and outcomes must all have the same length.
    bool categorical = score_feature_categorical(self);
    nb::object measure = self.attr("score_measure");
    nb::object first = categorical ? measure(getitem(values, mask1), getitem(outcomes, mask1))
                                   : measure(getitem(outcomes, mask1), getitem(values, mask1));
    nb::object second = categorical ? measure(getitem(values, mask2), getitem(outcomes, mask2))
                                    : measure(getitem(outcomes, mask2), getitem(values, mask2));
    return imp("builtins.abs")(first.attr("value") - second.attr("value"));
}

// The masks cover the rows of the node, not of x. Full-length masks belong in score_segment.
nb::object correlation_corr_diff_abs(nb::handle self, nb::handle amask1, nb::handle amask2) {
    nb::object values = node_values(self, self.attr("score_feature_idx"));
    return group_difference(self, values, numpy_values(self.attr("y_mask")), imp("numpy.asarray")(amask1),
                            imp("numpy.asarray")(amask2));
}

// Two masks over the node's rows. They are computed from the protected column on each call, as
// nothing is kept between one split candidate and the next.
std::pair<nb::object, nb::object> node_groups(nb::handle self) {
    nb::object protected_values = node_named_values(self, self.attr("protected"));
    return {issue::membership(protected_values, self.attr("privileged")),
            issue::membership(protected_values, self.attr("unprivileged"))};
}

nb::object correlation_calculate_score(nb::handle self) {
    auto [privileged, unprivileged] = node_groups(self);
    return replaceable(self, "corr_diff_abs", trees::kTreeHook)(privileged, unprivileged);
}

// Takes the best score so far and returns the new best, so that callers can chain it over sides or
// categories. The hook gets each group cut down to the selection. A side of exactly min_samples
// rows counts here, while the proxy tree asks for more than min_samples.
nb::object correlation_side_score(nb::handle self, nb::handle selection, nb::object split_score) {
    auto [privileged, unprivileged] = node_groups(self);
    nb::object score = replaceable(self, "corr_diff_abs", trees::kTreeHook)(privileged & selection, unprivileged & selection);
    if (is_nan_value(score) || py_gt(self.attr("min_samples"), nb::int_(true_count(selection)))) return split_score;
    return py_gt(score, split_score) ? score : split_score;
}

nb::object correlation_score_split_categorical(nb::handle self, nb::handle split_col_idx) {
    nb::object split_score = nb::float_(0.0);
    nb::object values = node_values(self, split_col_idx);
    for (nb::handle item : imp("pandas.unique")(values))
        split_score = correlation_side_score(self, category_rows(values, item), split_score);
    return split_score;
}

// Sides of fewer than two rows end the scoring before the hook is called. The right side starts
// from the score of the left one, so the result is the larger of the two.
nb::object correlation_score_split_continuous(nb::handle self, nb::handle row_value, nb::handle split_col_idx) {
    auto [left, right] = threshold_sides(node_values(self, split_col_idx), row_value);
    if (true_count(left) < 2 || true_count(right) < 2) return nb::float_(0.0);
    nb::object split_score = correlation_side_score(self, left, nb::float_(0.0));
    return correlation_side_score(self, right, split_score);
}

// Calls group_difference directly and not the corr_diff_abs hook, because the hook reads the
// node's rows while a segment mask covers all of them.
nb::object correlation_score_segment(nb::handle self, nb::handle acol, nb::handle segment) {
    nb::object selection = imp("numpy.asarray")(segment, nb::arg("dtype") = imp("builtins.bool"));
    nb::object protected_values = all_named_values(self, self.attr("protected"));
    nb::object privileged = issue::membership(protected_values, self.attr("privileged")) & selection;
    nb::object unprivileged = issue::membership(protected_values, self.attr("unprivileged")) & selection;
    return group_difference(self, all_values(self, acol), numpy_values(self.attr("y")), privileged, unprivileged);
}

// ------------------------------------------------------------ skew issue tree

double skew_of_rows(nb::handle self, nb::handle protected_values, nb::handle outcomes, nb::handle selection) {
    // Protected values, outcomes and selection must cover the same rows: the node's for a split
    // candidate, all rows for a segment. The two callers below differ in just that.
    nb::object privileged = issue::membership(protected_values, self.attr("privileged"));
    nb::object unprivileged = issue::membership(protected_values, self.attr("unprivileged"));
    nb::object positive = issue::positive_outcomes(outcomes, self.attr("positive_class"));
    return issue::skew_of(privileged, unprivileged, positive, imp("numpy.asarray")(selection, nb::arg("dtype") = imp("builtins.bool")));
}

double skew_score_masked_segment(nb::handle self, nb::handle masked_segment) {
    return skew_of_rows(self, node_named_values(self, self.attr("protected")), self.attr("y_mask"), masked_segment);
}

// The column argument is ignored, since the skew depends on the protected column and the outcomes
// alone; a segment has the same score for every feature it is asked about.
double skew_score_segment(nb::handle self, nb::handle, nb::handle segment) {
    return skew_of_rows(self, all_named_values(self, self.attr("protected")), self.attr("y"), segment);
}

struct OwnSkewSegment {
    nb::object score_segment;
};
// Allocated once and never destroyed, so the Python reference it holds is not released at process
// exit, when the interpreter may already be gone.
OwnSkewSegment &own_skew_segment() {
    static auto *own = new OwnSkewSegment();
    return *own;
}

// The skew of the node's rows: score_segment of its mask, counted over the
// mask with the tree's kept flags while the tree keeps the package's
// score_segment.
double skew_calculate_score(nb::handle self) {
    // Compared by identity on the type: a score_segment overridden in a subclass is another object
    // and sends the call through the hook with the node's full mask. The shortcut below has to
    // give the same number as that call, so a change to one must be made in the other.
    if (!nb::getattr(self.type(), "score_segment", nb::none()).is(own_skew_segment().score_segment))
        return nb::cast<double>(replaceable(self, "score_segment", trees::kTreeHook)(0, self.attr("mask")));
    return issue_trees::node_skew(self);
}

void log_skew_split(nb::handle self, nb::handle split_col_idx, nb::handle value, double score) {
    // Asked first because this runs for each side of each candidate split; the column lookup and
    // the texts are made only when the line will be shown.
    if (!truthy(root_logger().attr("isEnabledFor")(10))) return;
    debug(nb::str("Scoring for split at feature ") + text(getitem(self.attr("x").attr("columns"), split_col_idx)) +
          nb::str(" at value ") + text(value) + nb::str(" is ") + text(nb::float_(score)));
}

double skew_score_split_categorical(nb::handle self, nb::handle split_col_idx) {
    double split_score = 0.0;
    nb::object values = node_values(self, split_col_idx);
    // A missing category is not skipped: category_rows gives it an empty selection, and the hook
    // is called with that.
    for (nb::handle item : imp("pandas.unique")(values)) {
        nb::object hook = replaceable(self, "_score_masked_segment", trees::kTreeHook);
        double score = nb::cast<double>(hook(category_rows(values, item)));
        log_skew_split(self, split_col_idx, item, score);
        // The order of the arguments matters: std::max returns its first one when the comparison
        // is false, so a NaN score leaves the best so far in place. Swapped, a NaN would replace
        // it.
        split_score = std::max(split_score, score);
    }
    return split_score;
}

// Both sides are scored whatever their size; there is no count test here as in the other two
// trees. Rows with a missing value are in neither side.
double skew_score_split_continuous(nb::handle self, nb::handle split_value, nb::handle split_col_idx) {
    auto [left, right] = threshold_sides(node_values(self, split_col_idx), split_value);
    double split_score = 0.0;
    for (nb::handle side : {left, right}) {
        nb::object hook = replaceable(self, "_score_masked_segment", trees::kTreeHook);
        double score = nb::cast<double>(hook(side));
        log_skew_split(self, split_col_idx, split_value, score);
        split_score = std::max(split_score, score);
    }
    return split_score;
}

// ------------------------------------------------------------ concrete trees: binding

void def_proxy_tree(nb::module_ &m) {
    ClassNs tree(m, "ProxyIssueDecisionTree", "Proxy issue decision tree class.");
    tree.method("calculate_score", Sig().self().returns("float"), &proxy_calculate_score);
    tree.method("score_segment", Sig().self().at("acol", "int").at("segment", "List[bool]").returns("float"),
                &proxy_score_segment);
    tree.method("score_split_categorical", Sig().self().at("split_col_idx", "int").returns("float"),
                &proxy_score_split_categorical);
    tree.method("score_split_continuous", Sig().self().at("split_value", "float").at("split_col_idx", "int").returns("float"),
                &proxy_score_split_continuous);
    tree.method("get_measure", Sig().self().at("col1", "int").returns("Callable[[List[float], List[float]], Measure]"),
                &proxy_get_measure);
    // The base class is read from the module, so it must be defined there before this runs. The
    // finished class is also kept for native code that needs to refer to it.
    trees::proxy_issue_tree_class.define(m, tree.make_abc(nb::make_tuple(m.attr("ZorqBaseDecisionTree"))));
}

void def_correlation_tree(nb::module_ &m, nb::handle empty_mask) {
    ClassNs tree(m, "CorrelationIssueDecisionTree", "Correlation Difference Decision Tree");
    // target_continuous follows the shared parameters, so calls that pass those by position mean
    // the same for every tree.
    tree.method("__init__", tree_signature(empty_mask).at("target_continuous", "bool", nb::bool_(false)).stars("kwargs"),
                &correlation_init);
    tree.method("corr_diff_abs", Sig().self().a("amask1").a("amask2"), &correlation_corr_diff_abs);
    tree.method("score_split_categorical", Sig().self().at("split_col_idx", "int").returns("float"),
                &correlation_score_split_categorical);
    tree.method("score_split_continuous", Sig().self().at("row_value", "float").at("split_col_idx", "int").returns("float"),
                &correlation_score_split_continuous);
    tree.method("score_segment", Sig().self().at("acol", "int").at("segment", "List[bool]").returns("float"),
                &correlation_score_segment);
    tree.method("calculate_score", Sig().self().returns("float"), &correlation_calculate_score);
    tree.method("get_measure", Sig().self().at("col1", "int").returns("Callable[[List[float], List[float]], Measure]"),
                &correlation_get_measure);
    trees::correlation_issue_tree_class.define(m, tree.make_abc(nb::make_tuple(m.attr("ZorqBaseDecisionTree"))));
}

void def_skew_tree(nb::module_ &m) {
    ClassNs tree(m, "SkewIssueDecisionTree", "Skew issue decision tree class.");
    tree.method("_score_masked_segment", Sig().self().at("masked_segment", "List[bool]").returns("float"),
                &skew_score_masked_segment);
    tree.method("score_split_categorical", Sig().self().at("split_col_idx", "int").returns("float"),
                &skew_score_split_categorical);
    tree.method("score_split_continuous", Sig().self().at("split_value", "float").at("split_col_idx", "int").returns("float"),
                &skew_score_split_continuous);
    tree.method("calculate_score", Sig().self().returns("float"), &skew_calculate_score);
    tree.method("score_segment", Sig().self().at("_", "int").at("segment", "List[bool]").returns("float"), &skew_score_segment);
    trees::skew_issue_tree_class.define(m, tree.make_abc(nb::make_tuple(m.attr("ZorqBaseDecisionTree"))));
    // Runs after the class is defined, because the hooks are taken from the finished class.
    issue_trees::register_skew_hooks(m.attr("SkewIssueDecisionTree"));
    // Read back from the class in the same way as skew_calculate_score reads it from a node's
    // type, so that the identity test holds for an unchanged tree. Until this line has run the
    // test fails and scoring takes the hook.
    own_skew_segment().score_segment = m.attr("SkewIssueDecisionTree").attr("score_segment");
}

}  // namespace

// Definition order follows inheritance: each class looks up its base on the module, so the
// abstract base comes first, the threshold-scored one second and the concrete trees last.
ZQ_MODULE(init_core_algorithms_decisiontree, "zorq_quorvel.core.algorithms.decisiontree") {
    from_import(m, "zorq_quorvel.core.measures", {"Measure"});
    // one empty default mask, made once and shared; only its length is read
    nb::object empty_mask = imp("numpy.array")(nb::list());
    ClassNs base(m, "BaseDecisionTree", "Abstract decision tree");
    def_base_construction(base, empty_mask);
    def_base_rules(base);
    // The constructor is kept as a function of its own, so init_zorq_tree can call it on a node
    // directly without going through the node's class, whose __init__ may be an override.
    trees::recursive_base_tree_init.keep(base.get("__init__"));
    trees::recursive_base_tree_class.define(m, base.make_abc());
    ClassNs zorq(m, "ZorqBaseDecisionTree", "Abstract decision tree for zorq segmentation");
    def_zorq_tree(zorq, empty_mask);
    // Kept for correlation_init, which hands over to it once its own field is set.
    trees::recursive_zorq_base_tree_init.keep(zorq.get("__init__"));
    trees::recursive_zorq_base_tree_class.define(m, zorq.make_abc(nb::make_tuple(m.attr("BaseDecisionTree"))));
    def_proxy_tree(m);
    def_correlation_tree(m, empty_mask);
    def_skew_tree(m);
}
