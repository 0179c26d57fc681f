// Module zorq_quorvel.core.algorithms.eda_decisiontree: the exploratory
// segment tree. It divides a frame into segments whose target distribution
// differs significantly from that of all rows, as measured by a two-sample
// distance (by default SciPy's Kolmogorov-Smirnov test). The tree object is
// the node; constructing the root grows the whole tree depth first.
//
// Column kinds, scoring and split search are hooks looked up on the node, so
// subclasses override any of them.
#include "core/algorithms/tree_hooks_support.h"
#include "core/datasets/column_guess_support.h"
#include "core/algorithms/eda_decisiontree.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/algorithms/text_and_values_support.h"
#include "core/algorithms/base_tree_support.h"
#include "host/arrays.h"
#include "host/host.h"
#include "kernels/ks_split.h"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <string>
#include "host/native_depth.h"

using namespace zq;

namespace {

// Writes to the root logger. Callers join the message text before the call, so that work is done
// even when debug output is off.
void debug(const nb::object &message) { imp("logging.getLogger")().attr("debug")(message); }

nb::str text(nb::handle value) { return nb::str(value); }

// The bare slice `:`. column_values puts it in the row place of iloc, where it selects every row.
nb::object all_columns() { return nb::slice(nb::none(), nb::none(), nb::none()); }

// Column `position` of a frame, all rows, as an array.
nb::object column_values(nb::handle frame, nb::handle position) {
    // The conversion drops the frame's index, so comparisons on the result line up with masks by
    // position and not by label.
    return getitem(frame.attr("iloc"), nb::make_tuple(all_columns(), position)).attr("to_numpy")();
}

nb::object column_name(nb::handle frame, nb::handle position) { return getitem(frame.attr("columns"), position); }

long long count_true(nb::handle mask) { return nb::cast<long long>(imp("numpy.count_nonzero")(mask)); }

// `values` at a boolean selection, by position for pandas objects.
nb::object select(nb::handle values, nb::handle selection) {
    // iloc takes a boolean selection by position. Plain indexing of a Series could try to align
    // index labels, which need not run from 0 or be unique.
    if (nb::hasattr(values, "iloc")) return getitem(values.attr("iloc"), selection);
    return getitem(values, selection);
}

// Converts through Python's float(), so NumPy scalars and Python integers are accepted. A value
// float() refuses, such as None, raises.
double number(nb::handle value) { return nb::cast<double>(nb::float_(value)); }

// A linear scan with Python equality, so `names` may be any iterable of labels: the configured
// lists may be lists, tuples or arrays.
bool contains_label(nb::handle names, nb::handle label) {
    for (nb::handle name : names)
        if (py_eq(name, label)) return true;
    return false;
}

// ------------------------------------------------------------ node construction

void init_base_tree(nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth, nb::handle min_samples,
                    nb::handle max_depth, nb::handle build, nb::handle segment_name) {
    // Every attribute the hooks read is set before calculate_score is called near the end. A new
    // attribute that a hook needs must also be set above that call.
    nb::setattr(self, "x", x);
    nb::setattr(self, "y", y);
    // An empty mask stands for all rows and is what the signature's default gives the root. A
    // frame of 5 rows then gets five true values. Children arrive with a real mask.
    nb::object node_mask = py_len(mask) == 0
                               ? kw_call(imp("numpy.ones"), {nb::int_(py_len(x))}, {{"dtype", imp("builtins.bool")}})
                               : imp("numpy.asarray")(mask);
    // The mask has one entry per row of the whole x, not per row of the parent. Child masks are
    // made by combining it with comparisons over all of x.
    nb::setattr(self, "mask", node_mask);
    nb::setattr(self, "children", nb::list());
    // A placeholder until the score hook has run; a hook that reads the score before then sees
    // NaN.
    nb::setattr(self, "score", nb::float_(NAN));
    nb::setattr(self, "split_column", nb::none());
    nb::setattr(self, "split_item", nb::none());
    nb::setattr(self, "depth", depth);
    nb::setattr(self, "min_samples", min_samples);
    nb::setattr(self, "max_depth", max_depth);
    // The node's size is the number of true mask entries. The stopping rules, the quantile grid
    // and the validity test all read this count.
    nb::setattr(self, "number_of_samples", nb::int_(count_true(node_mask)));
    nb::setattr(self, "number_of_features", nb::int_(py_len(x.attr("columns"))));
    // x_mask and y_mask hold the node's rows in the same order, so a boolean selection computed on
    // a column of x_mask can be applied to y_mask directly.
    nb::setattr(self, "x_mask", getitem(x.attr("iloc"), node_mask));
    nb::setattr(self, "y_mask", select(y, node_mask));
    nb::setattr(self, "segment_name", segment_name);
    // The hook must return exactly a pair, the distance and its p-value. In the distance tree it
    // compares the node's target values with those of all rows.
    auto [score, significance] = unpack_to<2>(replaceable(self, "calculate_score", trees::kTreeHook)());
    nb::setattr(self, "score", score);
    nb::setattr(self, "significance", significance);
    // A node made with build false is still scored and can be listed as a segment; it just gets no
    // children.
    if (!truthy(build)) return;
    nb::object samples = text(self.attr("number_of_samples"));
    if (!py_eq(segment_name, nb::str("")))
        debug(nb::str("Expanding node for ") + text(segment_name) + nb::str(" with ") + samples +
              nb::str(" samples and score = ") + text(score));
    else
        debug(nb::str("Expanding root with ") + samples + nb::str(" samples and score = ") + text(score));
    // Growth happens inside the constructor, so the whole subtree exists by the time a node's
    // construction returns.
    replaceable(self, "build_decision_tree", trees::kTreeHook)();
}

// ------------------------------------------------------------ rules

bool stop_split(nb::handle self) {
    // A limit of zero or less is switched off, which is why the default max_depth of -1 grows
    // without a depth limit. The size test is strict: with min_samples 50, a node of 50 rows may
    // split and one of 49 may not.
    double min_samples = number(self.attr("min_samples"));
    if (min_samples > 0 && number(self.attr("number_of_samples")) < min_samples) return true;
    double max_depth = number(self.attr("max_depth"));
    // The root has depth 0. With max_depth 2, nodes at depths 0 and 1 may split and those at depth
    // 2 stay leaves.
    if (max_depth > 0 && number(self.attr("depth")) >= max_depth) return true;
    // This reads the node's own distance, not the score of the split just found.
    return number(self.attr("score")) == INFINITY;
}

// ------------------------------------------------------------ growth

// The literal a rule writes for a split value: the value itself (a decoded
// label for an encoded column) in its own type: texts quoted and escaped,
// numbers bare, datetimes as quoted timestamps.
zq::kernels::Node value_node(nb::handle self, nb::handle column, nb::handle value) {
    // Without an encoder for the column, the value goes into the rule as it was found in the data.
    nb::object shown = nb::borrow(value);
    nb::object config = self.attr("config");
    // init_zorq_tree sets `config`; init_base_tree does not. A tree derived straight from the base
    // class has to provide the attribute before it grows.
    if (py_contains(config, nb::str("encoders"))) {
        nb::object encoders = getitem(config, nb::str("encoders"));
        if (!encoders.is_none() && truthy(encoders) && py_contains(encoders, column)) {
            // inverse_transform works on a sequence, so the single value is wrapped in a list and
            // the first element of the answer is taken.
            nb::list values;
            values.append(value);
            shown = getitem(getitem(encoders, column).attr("inverse_transform")(values), 0);
        }
    }
    return zq::trees::rule_value(shown);
}

// A child to make: its mask, its rule (the text and its trees).
struct ChildPlan {
    nb::object mask, name;
    zq::trees::WrittenRule rule;
};

// The plan of the child whose rule is the node's and the clause "column symbol value".
ChildPlan child_plan(nb::handle self, nb::object mask, nb::handle column, const char *symbol, zq::kernels::Node value) {
    // Joins the new clause to the rule this node already has, so a child's rule carries the
    // conditions of the whole path from the root.
    zq::trees::WrittenRule rule = zq::trees::joined_rule(
        self, zq::trees::NodeText::Rule, zq::trees::rule_clause(column, nb::str(symbol), std::move(value)));
    // The name is made from the rule's text before the rule is moved into the result; after the
    // move the text could be gone.
    nb::object name = zq::trees::text(rule.text);
    return {std::move(mask), std::move(name), std::move(rule)};
}

// The symbol goes into the rule and the comparison into the mask. Callers must pass a matching
// pair, such as "<=" with operator.le, or the name would describe other rows than the mask holds.
ChildPlan plan_child(nb::handle self, nb::handle values, nb::handle column, nb::handle value, const char *symbol,
                     nb::handle comparison) {
    // `values` covers every row of x, so the comparison alone would also select rows outside this
    // node. The "and" with the node's mask keeps the child inside its parent.
    nb::object mask = self.attr("mask") & zq::trees::compare_values(comparison, values, value);
    return child_plan(self, mask, column, symbol, value_node(self, column, value));
}

// The child receives the same x and y objects, not subsets. target_ranks relies on this: it
// recognises the target by identity and ranks it once for the whole tree.
nb::dict child_arguments(nb::handle self, const ChildPlan &plan) {
    nb::dict arguments;
    arguments["x"] = self.attr("x");
    arguments["y"] = self.attr("y");
    arguments["mask"] = plan.mask;
    arguments["depth"] = self.attr("depth") + nb::int_(1);
    arguments["min_samples"] = self.attr("min_samples");
    arguments["max_depth"] = self.attr("max_depth");
    arguments["segment_name"] = plan.name;
    // A child with fewer rows than min_samples is made and scored but not grown. With min_samples
    // 50, a child of 40 rows gets build false.
    arguments["build"] = nb::bool_(!py_gt(self.attr("min_samples"), nb::int_(count_true(plan.mask))));
    // The settings go in last and would overwrite an entry of the same name, so `config` must not
    // hold x, mask, depth and the like. Passing it down hands the child the resolved column kinds,
    // the metric and the category sets, which it then does not work out again.
    for (auto [key, value] : nb::borrow<nb::dict>(imp("builtins.dict")(self.attr("config")))) arguments[key] = value;
    return arguments;
}

// Searches the best split, plans both children as masks and rules, checks the plans, and only then
// constructs the children, each of which grows its own subtree in its constructor. Every early
// return leaves the node a leaf.
void build_decision_tree(nb::handle self) {
    // The empty list is put on the node before any return, so a leaf has a children list too. The
    // same list object is filled below.
    nb::list children;
    nb::setattr(self, "children", children);
    // The search is skipped for a node that is too small, such as a root of 40 rows with
    // min_samples 50.
    if (py_gt(self.attr("min_samples"), self.attr("number_of_samples"))) return;
    auto [score, split_column, split_item] = unpack_to<3>(replaceable(self, "find_best_split", trees::kTreeHook)());
    // Stored before stop_split is asked, so an overriding hook can read the split found. A node
    // that stops here keeps these values although it has no children.
    nb::setattr(self, "split_column", split_column);
    nb::setattr(self, "split_item", split_item);
    // Negative infinity means that no candidate was offered on any column. The split column is
    // then None, so the column look-ups below must not be reached.
    if (truthy(replaceable(self, "stop_split", trees::kTreeHook)()) || number(score) == -INFINITY) return;
    nb::object x = self.attr("x");
    nb::object column = column_name(x, split_column);
    debug(nb::str("Best split is for feature ") + text(column) + nb::str(" for value ") + text(split_item) +
          nb::str(" with score ") + text(score));
    // Read from the whole x and not from x_mask, because the child masks have one entry per row of
    // x.
    nb::object values = column_values(x, split_column);
    std::vector<ChildPlan> plans;
    // The categorical test comes first, as in find_best_split, so a column that both hooks accept
    // is treated the same way in the search and in the split.
    if (truthy(replaceable(self, "is_categorical", trees::kTreeHook)(column))) {
        plans.push_back(plan_child(self, values, column, split_item, "==", imp("operator.eq")));
        plans.push_back(plan_child(self, values, column, split_item, "!=", imp("operator.ne")));
        // the evaluator compares a missing value of a nullable column to NA,
        // which selects no row: "!=" leaves those rows out
        nb::object dtype = getitem(x.attr("dtypes").attr("iloc"), split_column);
        // The two children then need not cover the node. Of 10 rows with 3 equal to the value and
        // 2 missing, "==" takes 3 rows and "!=" takes 5.
        if (zq::trees::exclusions_drop_missing(dtype))
            plans.back().mask = plans.back().mask & imp("numpy.logical_not")(imp("pandas.isna")(values));
    } else if (truthy(replaceable(self, "is_continuous", trees::kTreeHook)(column))) {
        plans.push_back(plan_child(self, values, column, split_item, "<=", imp("operator.le")));
        plans.push_back(plan_child(self, values, column, split_item, ">", imp("operator.gt")));
    } else {
        // A column of neither kind has no operators to split with.
        return;
    }
    // a child with none or all of the node's rows would repeat the node one
    // level deeper without end: the node stays a leaf
    long long samples = nb::cast<long long>(self.attr("number_of_samples"));
    // Both plans are checked before any child is constructed, so a refused split does not leave
    // the node with one child.
    for (const ChildPlan &plan : plans) {
        long long rows = count_true(plan.mask);
        if (rows == 0 || rows == samples) return;
    }
    // Children are of the node's own class, so a subclass's hooks apply at every level below it.
    nb::object child_class = nb::borrow(self.type());
    // every level nests a constructor call: a deep tree raises RecursionError
    NativeDepth level(" while growing an exploratory tree");
    for (const ChildPlan &plan : plans) {
        debug(nb::str("Creating split ") + plan.name);
        // the child grows its own children as it is made, from the rule handed to it
        zq::trees::HandedRule handed(plan.name, plan.rule.read);
        // keep_rule can attach the rule only once the child exists, but the child has already
        // grown its subtree by then. The handed rule therefore has to stay in scope across this
        // call.
        nb::object child = call_kw(child_class, nb::tuple(), child_arguments(self, plan));
        zq::trees::keep_rule(child, zq::trees::NodeText::Rule, plan.name, plan.rule);
        // Appended only once the child's subtree is complete; if construction raises, the child is
        // not in the list.
        children.append(child);
    }
}

// Lists this node and then its children, depth first. Inner nodes count as well as leaves, so the
// listed segments can lie inside one another; consolidate_segments deals with that later.
nb::dict get_segments(nb::handle self, nb::handle simplify) {
    nb::dict segments;
    if (truthy(replaceable(self, "is_valid_segment", trees::kTreeHook)())) {
        nb::object name = self.attr("segment_name");
        nb::object key = name;
        // The root has an empty rule, so it is listed under a fixed key instead of being
        // simplified.
        if (py_eq(name, nb::str(""))) {
            key = nb::str("all");
        } else if (truthy(simplify)) {
            // the tree's own simplify_segment_name reads the node's kept tree
            zq::trees::HandedRule handed(name, zq::trees::node_rule(self, zq::trees::NodeText::Rule));
            key = replaceable(self, "simplify_segment_name", trees::kTreeHook)(name);
        }
        // The record's order (mask, distance, p-value) is what segment_entry unpacks. Names are
        // dictionary keys: if two nodes come to the same name, the later record replaces the
        // earlier one in its place.
        segments[key] = nb::make_tuple(self.attr("mask"), self.attr("score"), self.attr("significance"));
    }
    // The children are asked even when this node is not valid itself, because a significant
    // segment can lie below an insignificant one.
    for (nb::handle child : self.attr("children")) segments.attr("update")(child.attr("get_segments")(simplify));
    return segments;
}

// ------------------------------------------------------------ simplified names

// One condition of a rule as the tree writes it: the column name (between
// backticks in the rule), the symbol and the literal (its node and its text
// as written). A condition that does not start with a column has no column.
struct Condition {
    nb::object column;
    // Both stay empty for a part that is not a comparison, so the symbol tests in the term
    // builders pass over it.
    std::string symbol, literal;
    zq::kernels::Node literal_node;
};

// The conditions of a rule (the text object `name`, `rule` its bytes): the
// parts it joins by "and", read by the condition grammar.
std::vector<Condition> conditions_of(nb::handle name, const std::string &rule) {
    // a listed node's rule is handed with its kept tree; any other is read here
    std::shared_ptr<const zq::kernels::Node> tree;
    zq::trees::RuleTree handed;
    // Takes the tree already read for this very name when it is at hand, which saves parsing the
    // text again.
    if (zq::trees::HandedRule::of(name, handed) && handed.pandas()) tree = handed.tree;
    if (!tree) {
        zq::kernels::ConditionCheck read;
        {
            // The parser works on C++ data only, the rule's bytes and its own result, so other
            // Python threads can run meanwhile.
            nb::gil_scoped_release unlocked;
            read = zq::kernels::check_condition(rule);
        }
        // A failed parse is reported before the empty case, and the tree is used only when both
        // tests pass.
        if (!read.ok) raise(PyExc_ValueError, "The rule is not a condition: " + read.error + ".");
        if (read.empty) raise(PyExc_ValueError, "The rule has an empty condition.");
        // Held by a shared pointer like the handed tree, so the code below need not know where the
        // tree came from.
        tree = std::make_shared<const zq::kernels::Node>(std::move(read.tree));
    }
    // These pointers reach into the tree, which `tree` keeps alive until the conditions have been
    // copied out.
    std::vector<const zq::kernels::Node *> parts;
    // Only the outermost "and" is taken apart. A rule with a single clause has no such node and is
    // itself the only part.
    if (tree->kind == zq::kernels::NodeKind::AllOf)
        for (const zq::kernels::Node &part : tree->children) parts.push_back(&part);
    else
        parts.push_back(tree.get());
    std::vector<Condition> conditions;
    for (const zq::kernels::Node *part : parts) {
        Condition condition;
        // For a comparison the leading node is its left operand; for any other part it is the part
        // itself.
        const zq::kernels::Node *lead = part->kind == zq::kernels::NodeKind::Compare ? &part->children[0] : part;
        condition.column = lead->kind == zq::kernels::NodeKind::Column ? nb::object(zq::trees::text(lead->value))
                                                                        : nb::object(nb::none());
        if (part->kind == zq::kernels::NodeKind::Compare) {
            // Only the first operator and the second operand are read, which is the whole of a
            // clause in the form child_plan writes: column, symbol, value.
            condition.symbol = part->ops[0];
            condition.literal_node = part->children[1];
            condition.literal = zq::kernels::print_condition(part->children[1]);
        }
        conditions.push_back(condition);
    }
    return conditions;
}

using zq::kernels::Node;

// Reduces all conditions on one categorical column to one term. An equality is enough by itself:
// `a` != "x" and `a` != "y" and `a` == "z" becomes `a` == "z". Without an equality, the distinct
// exclusions are gathered into one condition.
Node categorical_term(nb::handle self, nb::handle column, const std::vector<Condition> &conditions) {
    std::vector<const Condition *> equal;
    std::vector<Node> excluded;
    std::vector<std::string> excluded_texts;
    for (const Condition &condition : conditions) {
        if (!py_eq(condition.column, column)) continue;
        if (condition.symbol == "==") equal.push_back(&condition);
        // Exclusions are told apart by their printed text, so a value excluded twice on the path
        // is listed once.
        if (condition.symbol == "!=" &&
            std::find(excluded_texts.begin(), excluded_texts.end(), condition.literal) == excluded_texts.end()) {
            excluded.push_back(condition.literal_node);
            excluded_texts.push_back(condition.literal);
        }
    }
    Node name = zq::trees::rule_column(column);
    if (!equal.empty()) return zq::kernels::comparison(name, "==", equal[0]->literal_node);
    // Reached when the column has conditions of other kinds only, such as bounds; there is nothing
    // to build a categorical term from.
    if (excluded.empty())
        raise(PyExc_ValueError, "The rule has no equality or exclusion condition on the column " + zq::repr(column) + ".");
    // the tree's rules select from x: its column says how missing rows answer
    // (a name that is no column of x holds no missing value there)
    zq::trees::MissingRows missing = py_contains(self.attr("x").attr("columns"), column)
                                         ? zq::trees::missing_rows_of_series(getitem(self.attr("x"), column))
                                         : zq::trees::MissingRows::Absent;
    nb::object known_sets = getitem(self.attr("config"), nb::str("cat_sets"));
    // Without a known category set the remaining values cannot be listed, so only the exclusions
    // are passed on and the null pointer says so.
    if (!py_contains(known_sets, column)) return zq::trees::exclusions_condition(name, excluded, nullptr, missing);
    // A set has no dependable order. Sorting by the text form gives a repeatable name and also
    // works for mixed types, which Python cannot compare directly. By text, 10 comes before 9.
    nb::list categories = nb::borrow<nb::list>(kw_call(imp("builtins.sorted"), {getitem(known_sets, column)}, {{"key", imp("builtins.str")}}));
    std::vector<Node> remaining;
    for (nb::handle category : categories) {
        if (zq::trees::is_missing_value(category)) continue;  // no literal selects the missing rows
        Node literal = zq::trees::rule_value(category);
        // Compared as printed literals, the form the exclusions were stored in. With categories a,
        // b, c and d and exclusions b and d, the remaining list is a and c.
        if (std::find(excluded_texts.begin(), excluded_texts.end(), zq::kernels::print_condition(literal)) ==
            excluded_texts.end())
            remaining.push_back(literal);
    }
    return zq::trees::exclusions_condition(name, excluded, &remaining, missing);
}

// A bound of a continuous condition: a number, or the timestamp of a quoted datetime.
nb::object bound_value(const Condition &condition) {
    // A quoted literal on a continuous column is a datetime as value_node writes it. It becomes a
    // Timestamp so that bounds compare by time and not as text.
    if (condition.literal_node.kind == zq::kernels::NodeKind::Text)
        return imp("pandas.Timestamp")(zq::trees::text(condition.literal_node.value));
    return imp("builtins.float")(zq::trees::text(condition.literal));
}

// Keeps the tightest bounds on the column. From `a` <= 10, `a` > 2, `a` <= 7 and `a` > 5 the upper
// bound ends at 7 and the lower at 5, which gives 5 < `a` <= 7.
Node continuous_term(nb::handle column, const std::vector<Condition> &conditions) {
    // An object without a value means that no bound has been seen yet; this state is tested with
    // is_valid and is not the same as None.
    nb::object upper, lower;
    for (const Condition &condition : conditions) {
        if (!py_eq(condition.column, column)) continue;
        bool is_upper = condition.symbol == "<=", is_lower = condition.symbol == ">";
        if (!is_upper && !is_lower) continue;
        nb::object bound = bound_value(condition);
        // The smallest upper bound and, on the next line, the largest lower bound win, since the
        // conditions are joined by "and". An equal bound changes nothing.
        if (is_upper && (!upper.is_valid() || py_gt(upper, bound))) upper = bound;
        if (is_lower && (!lower.is_valid() || py_gt(bound, lower))) lower = bound;
    }
    Node name = zq::trees::rule_column(column);
    // The lower side is open and the upper side closed, matching the ">" and "<=" that the splits
    // use.
    if (upper.is_valid() && lower.is_valid())
        return zq::kernels::chain({zq::trees::rule_value(lower), name, zq::trees::rule_value(upper)}, {"<", "<="});
    if (upper.is_valid()) return zq::kernels::comparison(name, "<=", zq::trees::rule_value(upper));
    if (lower.is_valid()) return zq::kernels::comparison(name, ">", zq::trees::rule_value(lower));
    raise(PyExc_ValueError, "The rule has no bound on the continuous column " + zq::repr(column) + ".");
}

// Groups the conditions by column, in the order in which columns first appear, and writes one term
// per column. A path that splits on age, city and age again yields an age term followed by a city
// term.
nb::object simplify_segment_name(nb::handle self, nb::handle segment_name) {
    std::vector<Condition> conditions = conditions_of(segment_name, zq::trees::utf8(segment_name));
    nb::list columns;
    for (const Condition &condition : conditions)
        if (!condition.column.is_none() && !py_contains(columns, condition.column)) columns.append(condition.column);
    std::vector<Node> terms;
    for (nb::handle column : columns) {
        // The term builders raise when the column has no condition of their kind, so the
        // categorical and continuous lists must agree with the kinds under which the rule was
        // made.
        if (contains_label(self.attr("categorical"), column)) terms.push_back(categorical_term(self, column, conditions));
        if (contains_label(self.attr("continuous"), column)) terms.push_back(continuous_term(column, conditions));
    }
    // No term at all gives an empty name instead of a joined condition without parts.
    if (terms.empty()) return nb::str("");
    return zq::trees::text(zq::kernels::print_condition(zq::kernels::all_of(std::move(terms))));
}

// ------------------------------------------------------------ configuration

// A list counts as empty when none of its elements is true as a value.
bool is_empty_list(nb::handle values) {
    // An empty list, [0] and [""] all count as empty, while ["a"] does not. A column label that is
    // false as a value therefore does not make a list count as given.
    for (nb::handle value : values)
        if (truthy(value)) return false;
    return true;
}

// The result comes out of a set, so its order is arbitrary. That does not affect the search, which
// walks the columns by their position in x and only asks whether a name is in a list. Names that
// are no column of x are ignored.
nb::object columns_not_in(nb::handle x, nb::handle names) {
    nb::object remaining = imp("builtins.set")(x.attr("columns")).attr("difference")(imp("builtins.set")(names));
    return imp("builtins.list")(remaining);
}

// Collects the values each categorical column holds in the whole frame, not in one node.
// categorical_term uses them to tell which values remain after exclusions.
nb::object category_sets(nb::handle x, nb::handle categorical, nb::handle config) {
    nb::dict sets;
    nb::object encoders = py_contains(config, nb::str("encoders")) ? getitem(config, nb::str("encoders")) : nb::none();
    nb::handle as_set = imp("builtins.set");
    for (nb::handle name : categorical) {
        nb::object column = getitem(x, name);
        // Rules hold decoded labels for encoded columns, as value_node writes them, so the sets
        // must hold decoded labels too or no exclusion would match.
        if (!encoders.is_none() && py_contains(encoders, name))
            sets[name] = as_set(getitem(encoders, name).attr("inverse_transform")(column));
        else
            sets[name] = as_set(column);
    }
    return sets;
}

void init_zorq_tree(nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth, nb::handle min_samples,
                    nb::handle max_depth, nb::handle build, nb::handle segment_name, nb::dict kwargs) {
    // The copy is also the node's `config`, so every entry written to it below is seen through the
    // attribute and reaches the children.
    nb::dict config = nb::borrow<nb::dict>(kwargs.attr("copy")());
    nb::setattr(self, "config", config);
    nb::object continuous = config.contains("continuous") ? nb::object(config["continuous"]) : nb::object(nb::list());
    nb::object categorical = config.contains("categorical") ? nb::object(config["categorical"]) : nb::object(nb::list());
    // The default is the very function object that native_split_scores looks for, so a tree
    // without its own metric can use the native scores.
    nb::object metric = config.contains("distance_metric") ? nb::object(config["distance_metric"]) : nb::borrow(imp("scipy.stats.ks_2samp"));
    nb::setattr(self, "distance_metric", metric);
    config["distance_metric"] = metric;
    bool categorical_empty = is_empty_list(categorical), continuous_empty = is_empty_list(continuous);
    // One given list defines the other as the remaining columns: with columns a, b and c and
    // continuous [a], b and c become categorical. With neither given, the kinds are guessed from
    // the data; with both given, they are used as they are.
    if (categorical_empty || continuous_empty) {
        if (categorical_empty && !continuous_empty) {
            categorical = columns_not_in(x, continuous);
        } else if (continuous_empty && !categorical_empty) {
            continuous = columns_not_in(x, categorical);
        } else {
            zq::trees::ColumnKinds guessed = zq::trees::column_kinds(
                datasets::guess_categorical_and_continuous(x, x.attr("columns")),
                "guess_categorical_and_continuous");
            categorical = guessed.categorical;
            continuous = guessed.continuous;
        }
        // Written back so that the children receive the resolved kinds and do not repeat the
        // guess.
        config["continuous"] = continuous;
        config["categorical"] = categorical;
    }
    nb::setattr(self, "continuous", continuous);
    nb::setattr(self, "categorical", categorical);
    // Must follow the choice of the categorical columns. The root computes the sets once from all
    // rows; children find them in their settings.
    if (!config.contains("cat_sets")) config["cat_sets"] = category_sets(x, categorical, config);
    nb::object threshold = config.contains("threshold") ? nb::object(config["threshold"]) : nb::object(nb::float_(0.05));
    nb::setattr(self, "threshold", threshold);
    // Stored with the settings so that a default threshold also reaches the children as an
    // explicit value.
    config["threshold"] = threshold;

    // A second copy, so that x, mask, depth and the rest do not enter `config`. child_arguments
    // lays `config` over its own entries last, and a parent's mask found there would replace the
    // child's.
    nb::dict arguments = nb::borrow<nb::dict>(config.attr("copy")());
    arguments["x"] = x;
    arguments["y"] = y;
    arguments["mask"] = mask;
    arguments["depth"] = depth;
    arguments["min_samples"] = min_samples;
    arguments["max_depth"] = max_depth;
    arguments["build"] = build;
    arguments["segment_name"] = segment_name;
    // This call comes last because the base constructor scores the node and grows the tree, which
    // needs the column kinds, the metric, the threshold and the category sets in place.
    call_kw(trees::base_eda_tree_init.get(), nb::make_tuple(self), arguments);
}

// The p-value must lie strictly below the threshold: at 0.05, a p-value of 0.05 does not pass, and
// neither does NaN. The size only has to reach min_samples.
bool zorq_is_valid_segment(nb::handle self) {
    if (!py_gt(self.attr("threshold"), self.attr("significance"))) return false;
    return !py_gt(self.attr("min_samples"), self.attr("number_of_samples"));
}

// ------------------------------------------------------------ best split

struct Best {
    // The starting score is the mark for "nothing offered"; build_decision_tree tests for it.
    double score = -INFINITY;
    nb::object column = nb::none(), item = nb::none();
    void offer(double candidate_score, Py_ssize_t position, nb::handle candidate) {
        // Strictly greater, so of equal scores the first one offered wins: the earlier column,
        // then the earlier candidate. A NaN score is never taken.
        if (candidate_score > score) {
            score = candidate_score;
            // The column is kept as its position in x, not its name, because build_decision_tree
            // looks it up by position.
            column = nb::int_(position);
            item = nb::borrow(candidate);
        }
    }
};

// ------------------------------------------------------------ native Kolmogorov-Smirnov split scores

using DoubleArray = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using IndexArray = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The target of a tree as ranks among its distinct values, kept for the last
// target seen (held strongly, so its identity stays its own).
struct TargetRanks {
    // Only identity is compared, not content, so the target must not be changed in place while
    // trees use it.
    nb::object target, ranks;
    size_t distinct_count = 0;
    kernels::KsReference reference;
};

TargetRanks *cached_ranks = new TargetRanks();  // never freed: outlives interpreter shutdown

// The typed views below need exactly this element type and contiguous memory. An array that
// already has both is not copied.
nb::object contiguous(nb::handle values, const char *dtype) {
    return kw_call(imp("numpy.ascontiguousarray"), {values}, {{"dtype", nb::str(dtype)}});
}

// Ranks the whole target once and reuses the result for every node with the same y. For y = [3, 1,
// NaN, 3] the distinct values are [1, 3] and the ranks [1, 0, -1, 1].
const TargetRanks &target_ranks(nb::handle y) {
    if (cached_ranks->target.is_valid() && cached_ranks->target.is(y)) return *cached_ranks;
    nb::object values = contiguous(y, "float64");
    nb::object present = imp("numpy.isnan")(values).attr("__invert__")();
    // Missing values are left out here, and `distinct` is sorted, which the search on the next
    // line depends on.
    nb::object distinct = imp("numpy.unique")(getitem(values, present));
    nb::object ranks = imp("numpy.searchsorted")(distinct, values);
    // A missing target has no rank. searchsorted would place it past the last distinct value, so
    // it is marked with -1 instead.
    ranks = contiguous(imp("numpy.where")(present, ranks, -1), "int64");
    IndexArray rank_view = nb::cast<IndexArray>(ranks);
    size_t distinct_count = static_cast<size_t>(py_len(distinct));
    kernels::KsReference reference;
    {
        // The view points into `ranks`, which this function holds, so the memory stays valid while
        // other Python threads run.
        nb::gil_scoped_release unlocked;
        reference = kernels::make_ks_reference(rank_view.data(), rank_view.shape(0), distinct_count);
    }
    // The cache is written only after every step has succeeded. A target that cannot be converted
    // raises above and leaves the earlier entry whole.
    cached_ranks->target = nb::borrow(y);
    cached_ranks->ranks = ranks;
    cached_ranks->distinct_count = distinct_count;
    cached_ranks->reference = std::move(reference);
    return *cached_ranks;
}

// The native scores serve a tree that scores with SciPy's ks_2samp through
// this class's own split scorers, with no debug output asked for (the scorers
// write a line per side). Anything else is called hook by hook.
bool native_split_scores(nb::handle self) {
    // Tested by identity, so a wrapper around ks_2samp counts as another metric and is called
    // through the hooks.
    if (!self.attr("distance_metric").is(imp("scipy.stats.ks_2samp"))) return false;
    // 10 is the DEBUG level of Python's logging.
    if (truthy(imp("logging.getLogger")().attr("isEnabledFor")(nb::int_(10)))) return false;
    nb::object own = trees::zorq_eda_tree_class.get();
    nb::handle tree_class = self.type();
    // Overriding any one of these three in a subclass switches the native path off, since its
    // scores would bypass the override.
    for (const char *hook : {"score_split_categorical", "score_split_continuous", "_score_masked_segment"})
        if (!nb::getattr(tree_class, hook).is(nb::getattr(own, hook))) return false;
    return true;
}

struct NodeRanks {
    const TargetRanks *target = nullptr;
    // In the order of x_mask, so entry i belongs to the same row as entry i of a column's node
    // values.
    nb::object ranks;  // the node's rows
};

void search_categorical_native(Py_ssize_t position, nb::handle candidates, nb::handle node_values, const NodeRanks &node,
                               Best &best) {
    // factorize numbers the values in order of first appearance, the order in which pandas.unique
    // lists them. For [b, a, b] the codes are [0, 1, 0] and the candidates [b, a], so code i
    // stands for candidate i.
    nb::object codes = contiguous(getitem(imp("pandas.factorize")(node_values), 0), "int64");
    IndexArray code_view = nb::cast<IndexArray>(codes), rank_view = nb::cast<IndexArray>(node.ranks);
    size_t code_count = static_cast<size_t>(py_len(candidates));
    std::vector<double> scores(code_count);
    {
        // One call scores all candidates of the column. The arrays behind the views are held by
        // `codes` and `node.ranks` meanwhile.
        nb::gil_scoped_release unlocked;
        kernels::ks_categorical_split_scores(node.target->reference, code_view.data(), rank_view.data(), rank_view.shape(0),
                                             code_count, node.target->distinct_count, scores.data());
    }
    size_t code = 0;
    // Offered in candidate order, so ties are settled as in the loop that calls the scorer for
    // each candidate.
    for (nb::handle candidate : candidates) best.offer(scores[code++], position, candidate);
}

void search_continuous_native(Py_ssize_t position, nb::handle candidates, nb::handle node_values, const NodeRanks &node,
                              Best &best) {
    nb::object column = contiguous(node_values, "float64");
    // Thresholds and column values get the same type, so the native comparisons treat them alike.
    nb::object thresholds = contiguous(candidates, "float64");
    DoubleArray column_view = nb::cast<DoubleArray>(column), threshold_view = nb::cast<DoubleArray>(thresholds);
    IndexArray rank_view = nb::cast<IndexArray>(node.ranks);
    std::vector<double> scores(threshold_view.shape(0));
    {
        nb::gil_scoped_release unlocked;
        kernels::ks_continuous_split_scores(node.target->reference, column_view.data(), rank_view.data(), rank_view.shape(0),
                                            threshold_view.data(), threshold_view.shape(0), node.target->distinct_count,
                                            scores.data());
    }
    size_t index = 0;
    // The original candidate is offered and not its float64 copy, so the rule is written from the
    // value in its own type.
    for (nb::handle candidate : candidates) best.offer(scores[index++], position, candidate);
}

// ------------------------------------------------------------ split search

void search_categorical(nb::handle self, Py_ssize_t position, nb::handle name, nb::handle node_values, const NodeRanks *native,
                        Best &best) {
    debug(nb::str("Testing split on categorical colummn ") + text(name));
    nb::object candidates = imp("pandas.unique")(node_values);
    debug(text(name) + nb::str(" split values =  ") + text(candidates));
    // A column with a single value in this node cannot be divided. It may still have been split
    // on, or be split on, elsewhere in the tree.
    if (py_len(candidates) <= 1) {
        debug(nb::str("No split"));
        return;
    }
    // missing values (None equals None, NaN equals nothing) are left to the scorer
    bool has_missing = truthy(imp("pandas.isna")(node_values).attr("any")());
    // factorize gives missing values the code -1 while pandas.unique lists them among the
    // candidates, so with missing values the codes and candidates would no longer line up.
    if (native && !has_missing) return search_categorical_native(position, candidates, node_values, *native, best);
    // Looked up on the node, so a subclass's scorer is the one called.
    nb::object scorer = self.attr("score_split_categorical");
    for (nb::handle candidate : candidates) {
        // no rule literal selects the missing rows: they are no candidate
        if (zq::trees::is_missing_value(candidate)) continue;
        nb::object score = scorer(candidate, nb::int_(position));
        debug(nb::str("Split Score = ") + text(score));
        best.offer(number(score), position, candidate);
    }
}

// The thresholds tried on a continuous column: distinct quantiles of the
// node's values on a grid of about min_samples rows per interval (at most 99
// levels), every distinct value when the grid gives a single candidate.
nb::object continuous_candidates(nb::handle self, nb::handle node_values) {
    // With min_samples 50 and 400 rows the step is 0.125 and the levels are 0.125 to 0.875, seven
    // in all. With min_samples 2 and 1000 rows the step would be 0.002 and is raised to 0.01,
    // which gives the 99 levels.
    double step = std::max(number(self.attr("min_samples")) / number(self.attr("number_of_samples")), 0.01);
    debug(nb::str("Quantile Step = ") + text(nb::float_(step)));
    long long levels_count = static_cast<long long>(std::floor(1.0 / step));
    nb::list levels;
    for (long long level = 1; level < levels_count; ++level) levels.append(nb::float_(static_cast<double>(level) * step));
    nb::handle unique = imp("numpy.unique");
    nb::object candidates;
    // Happens when the step is above 0.5: 60 of 100 rows gives 0.6, and only one whole interval
    // fits. The median is then the only level tried.
    if (py_len(levels) == 0) {
        nb::list median;
        median.append(imp("numpy.median")(node_values));
        candidates = median;
    } else {
        candidates = unique(arrays::quantiles_of(node_values, levels));
    }
    // Helps columns dominated by one value. For nine zeros and a one the median is 0, so 0 and 1
    // are both tried. The list includes the largest value, whose ">" side is empty; score_split
    // gives such a split 0.0.
    if (py_len(candidates) == 1 && py_len(unique(node_values)) > 1) candidates = unique(node_values);
    // a missing threshold selects no row on either side and has no literal
    nb::object missing = imp("pandas.isna")(candidates);
    if (truthy(imp("numpy.any")(missing)))
        candidates = getitem(imp("numpy.asarray")(candidates), imp("numpy.logical_not")(missing));
    return candidates;
}

void search_continuous(nb::handle self, Py_ssize_t position, nb::handle name, nb::handle node_values, const NodeRanks *native,
                       Best &best) {
    debug(nb::str("Testing split on continuous colummn ") + text(name));
    // Checked before the candidates are computed, so a constant column costs no quantile work.
    if (py_len(imp("pandas.unique")(node_values)) <= 1) {
        debug(nb::str("No split"));
        return;
    }
    nb::object candidates = continuous_candidates(self, node_values);
    debug(text(name) + nb::str(" split values =  ") + text(candidates));
    // Unlike the categorical search, this one uses the native scores with missing values in the
    // column too.
    if (native) return search_continuous_native(position, candidates, node_values, *native, best);
    nb::object scorer = self.attr("score_split_continuous");
    for (nb::handle candidate : candidates) {
        nb::object score = scorer(candidate, nb::int_(position));
        debug(nb::str("Split Score at ") + text(candidate) + nb::str(" = ") + text(score));
        best.offer(number(score), position, candidate);
    }
}

// Tries every column of a known kind on the node's rows and keeps the best candidate in one shared
// Best, so scores compete across columns as well as within them.
nb::tuple find_best_split(nb::handle self) {
    Best best;
    nb::object x = self.attr("x");
    nb::object x_mask = self.attr("x_mask");
    Py_ssize_t features = nb::cast<Py_ssize_t>(self.attr("number_of_features"));
    NodeRanks native;
    bool use_native = native_split_scores(self);
    if (use_native) {
        try {
            // A pointer into the cached entry, not a copy; the ranks cover the whole target, and
            // the next line takes the node's share with its mask.
            native.target = &target_ranks(self.attr("y"));
            native.ranks = contiguous(getitem(native.target->ranks, self.attr("mask")), "int64");
        } catch (nb::python_error &error) {
            // Only the errors of a failed conversion lead to the hook path. Anything else, such as
            // a keyboard interrupt, is passed on.
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
            use_native = false;  // a target that is not numeric: ks_2samp itself decides
        }
    }
    for (Py_ssize_t position = 0; position < features; ++position) {
        nb::object name = column_name(x, nb::int_(position));
        bool categorical = truthy(replaceable(self, "is_categorical", trees::kTreeHook)(name));
        // a feature no rule can name is refused, not left out
        if (categorical || truthy(replaceable(self, "is_continuous", trees::kTreeHook)(name))) zq::trees::require_rule_name(name);
        // Columns are taken from x_mask, so their length equals that of the node's ranks and
        // selections made on them fit y_mask.
        if (categorical)
            search_categorical(self, position, name, column_values(x_mask, nb::int_(position)), use_native ? &native : nullptr, best);
        else if (truthy(replaceable(self, "is_continuous", trees::kTreeHook)(name)))
            search_continuous(self, position, name, column_values(x_mask, nb::int_(position)), use_native ? &native : nullptr, best);
    }
    // When nothing was offered, this is negative infinity, None and None, which
    // build_decision_tree takes as "stay a leaf".
    return nb::make_tuple(nb::float_(best.score), best.column, best.item);
}

// ------------------------------------------------------------ distance scoring

// What the distance function returns: a result indexable by position,
// element 0 the distance statistic and element 1 the p-value (ks_2samp's
// result; further elements are not read). `source` names the function in
// the refusal of a result without the two.
struct Distance {
    nb::object distance, pvalue;
};

Distance distance_of(nb::handle result, const char *source) {
    try {
        // Reads by position only, so a plain tuple from a user's metric serves as well as SciPy's
        // result object.
        return {getitem(result, 0), getitem(result, 1)};
    } catch (nb::python_error &error) {
        // These three are what indexing raises on an unsuitable result, and they become the
        // clearer message below. Any other error passes through unchanged.
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_IndexError) && !error.matches(PyExc_KeyError))
            throw;
    }
    raise_type_error(std::string("The result of ") + source +
                     " must be indexable by position, with the distance at 0 and the p-value at 1; got " +
                     shown_value(result) + ".");
}

// Makes a plain two-element tuple, so further elements of the metric's result do not reach callers
// that unpack exactly two.
nb::tuple pair_of(const Distance &measured) { return nb::make_tuple(measured.distance, measured.pvalue); }

// `segment` covers all rows of x. The sample is compared with the whole target, which includes the
// segment's own rows, and not with the rows outside it.
nb::tuple score_segment(nb::handle self, nb::handle segment) {
    nb::object y = self.attr("y");
    return pair_of(distance_of(self.attr("distance_metric")(y, select(y, imp("numpy.asarray")(segment))), "distance_metric"));
}

// Here the selection covers only the node's rows, so it is applied to y_mask. The reference is
// still the whole target, so split scores and node scores are on the same scale.
nb::tuple score_masked_segment(nb::handle self, nb::handle masked_segment) {
    return pair_of(distance_of(
        self.attr("distance_metric")(self.attr("y"), select(self.attr("y_mask"), masked_segment)), "distance_metric"));
}

// The larger of the two sides' distances from all rows; 0.0 when a side has
// fewer than 2 rows.
double score_split(nb::handle self, nb::handle split_value, nb::handle split_col_idx, bool categorical) {
    // Taken from x_mask, because the two sides are passed on as selections among the node's rows.
    nb::object values = column_values(self.attr("x_mask"), split_col_idx);
    nb::object left = zq::trees::compare_values(categorical ? imp("operator.eq") : imp("operator.le"), values, split_value);
    nb::object right = zq::trees::compare_values(categorical ? imp("operator.ne") : imp("operator.gt"), values, split_value);
    long long left_rows = count_true(left), right_rows = count_true(right);
    if (!categorical)
        debug(nb::str(" <= ") + text(split_value) + nb::str(" = ") + text(nb::int_(left_rows)) + nb::str(" , > ") +
              text(split_value) + nb::str(" = ") + text(nb::int_(right_rows)));
    // 0.0 still beats the starting score of Best. If every candidate ends here, the first is
    // returned as the split, and build_decision_tree refuses it if a child would have none or all
    // of the rows.
    if (left_rows < 2 || right_rows < 2) return 0.0;
    nb::object column = column_name(self.attr("x"), split_col_idx);
    double split_score = 0.0;
    for (nb::handle side : {left.ptr(), right.ptr()}) {
        // Called through the hook, so a subclass can change how one side is scored without
        // replacing the whole split scorer.
        nb::object scored = replaceable(self, "_score_masked_segment", trees::kTreeHook)(side);
        nb::object statistic = distance_of(scored, "_score_masked_segment").distance;
        debug(nb::str("Scoring for split at feature ") + text(column) + nb::str(" at value ") + text(split_value) +
              nb::str(" is ") + text(statistic));
        double side_score = number(statistic);
        // With 0.2 on the left and 0.35 on the right the result is 0.35. The negated test lets a
        // NaN from the right side become the result, which Best.offer then does not take.
        if (!(split_score > side_score)) split_score = side_score;
    }
    return split_score;
}

// Goes through the score_segment hook with the node's full-length mask, so overriding that one
// hook changes the node scores.
nb::tuple calculate_score(nb::handle self) {
    return pair_of(distance_of(replaceable(self, "score_segment", trees::kTreeHook)(self.attr("mask")), "score_segment"));
}

// ------------------------------------------------------------ demographic summary

const char *kSummaryColumns[] = {"segment", "sample_size", "distance", "pvalue", "segment_mask"};

// The valid segments, highest distance first (equal distances keep the
// listing's order), one row each.
// One entry of get_segments: the segment's name, and the (mask, distance,
// p-value) record it maps to.
struct SegmentEntry {
    nb::object name, mask, distance, pvalue;
};

SegmentEntry segment_entry(nb::handle name, nb::handle record) {
    // Checks the shape of the record, since get_segments may be overridden; the text names the
    // offending entry in the refusal.
    auto [mask, distance, pvalue] = record_fields<3>(record, "The get_segments entry of " + str(nb::repr(name)),
                                                     "a tuple (mask, distance, p-value)");
    return {nb::borrow(name), mask, distance, pvalue};
}

nb::object summary_table(nb::handle segments) {
    std::vector<SegmentEntry> entries;
    for (auto [name, record] : nb::borrow<nb::dict>(segments)) entries.push_back(segment_entry(name, record));
    // A stable sort is needed for the promise about equal distances: two segments at 0.4 stay in
    // the depth-first order of get_segments.
    std::stable_sort(entries.begin(), entries.end(), [](const SegmentEntry &left, const SegmentEntry &right) {
        return number(left.distance) > number(right.distance);
    });
    nb::list names, sizes, distances, pvalues;
    // Created as an object array and filled entry by entry. Handing NumPy a list of masks of equal
    // length would build a two-dimensional array instead of one mask per row.
    nb::object masks = kw_call(imp("numpy.empty"), {nb::int_(entries.size())}, {{"dtype", imp("builtins.object")}});
    Py_ssize_t row = 0;
    for (const SegmentEntry &entry : entries) {
        names.append(entry.name);
        sizes.append(nb::int_(count_true(entry.mask)));
        distances.append(entry.distance);
        pvalues.append(entry.pvalue);
        masks[nb::int_(row++)] = entry.mask;
    }
    nb::object table = imp("pandas.DataFrame")();
    // The order must match kSummaryColumns, since names and data are paired by index. With no
    // segments the table has the five columns and no rows.
    nb::object columns[] = {names, sizes, distances, pvalues, masks};
    for (int column = 0; column < 5; ++column) table[kSummaryColumns[column]] = columns[column];
    return table;
}

// Every row of `subset` is a row of `superset`.
bool is_mask_subset(nb::handle superset, nb::handle subset) {
    // Looks for a row that is in `subset` but not in `superset`. For superset 1100 and subset 1000
    // there is none, so the answer is true. A mask without rows is a subset of every mask.
    return !truthy((subset & superset.attr("__invert__")()).attr("any")());
}

// Drops each segment that lies inside another listed segment and whose target
// is not significantly different from that segment's. Of two segments with
// the same rows, the first in table order is kept.
nb::object consolidate_segments(nb::handle self, nb::handle table) {
    nb::object y = self.attr("y");
    nb::object metric = self.attr("distance_metric");
    double threshold = number(self.attr("threshold"));
    // Largest segments first. The sorted frame only supplies the order of row labels; masks and
    // names are looked up in the original table by those labels.
    nb::object ordered = kw_call(table.attr("sort_values"), {nb::str("sample_size")}, {{"ascending", nb::bool_(false)}, {"kind", nb::str("stable")}});
    nb::list rows = nb::borrow<nb::list>(ordered.attr("index").attr("tolist")());
    nb::object masks = table["segment_mask"], names = table["segment"];
    nb::list candidates;
    // Every ordered pair is examined, and a segment already marked for dropping still serves as
    // the outer one. A small segment can thus be dropped because of a larger one that is dropped
    // too.
    for (nb::handle outer : rows) {
        nb::object outer_mask = getitem(masks, outer), outer_name = getitem(names, outer);
        debug(nb::str("Checking for subsets of |") + text(outer_name) + nb::str("|"));
        for (nb::handle inner : rows) {
            if (py_eq(inner, outer)) continue;
            nb::object inner_mask = getitem(masks, inner);
            if (!is_mask_subset(outer_mask, inner_mask)) continue;
            // The labels follow the table's order. If rows 1 and 3 hold the same mask, the pair
            // with 3 outside and 1 inside is skipped, so row 1 cannot be dropped for row 3. The
            // opposite pair goes on to the metric, where two identical samples can mark row 3.
            if (py_gt(outer, inner) && truthy(imp("numpy.array_equal")(outer_mask, inner_mask))) continue;
            // The inner segment is compared with the outer one's rows, not with all rows, so the
            // p-values in the table do not answer this question.
            Distance measured = distance_of(metric(select(y, outer_mask), select(y, inner_mask)), "distance_metric");
            debug(nb::str("|") + text(getitem(names, inner)) + nb::str("| is ") + text(measured.distance) +
                  nb::str(" away from |") + text(outer_name) + nb::str("| with significance ") + text(measured.pvalue) +
                  nb::str("."));
            // A p-value equal to the threshold keeps the segment. The membership test is needed
            // because one segment can lie inside several others.
            if (number(measured.pvalue) > threshold && !py_contains(candidates, inner)) candidates.append(inner);
        }
    }
    // Rows are dropped from the original table and not from the one sorted by size, so the order
    // by distance remains. The labels are then renumbered from 0.
    return kw_call(table.attr("drop"), {}, {{"index", candidates}}).attr("reset_index")(nb::arg("drop") = true);
}

// get_segments is called without an argument, so its default applies and the table shows
// simplified names.
nb::object get_demographic_summary(nb::handle self, nb::handle merge_subsegments) {
    nb::object table = summary_table(replaceable(self, "get_segments", trees::kTreeHook)());
    if (!truthy(merge_subsegments)) return table;
    return consolidate_segments(self, table);
}

// ------------------------------------------------------------ binding

Sig tree_signature(nb::handle empty_mask) {
    // One signature for both constructors, so they take the same arguments and defaults. The empty
    // array is a shared default object; init_base_tree only reads its length.
    return Sig().self().a("x").a("y").a("mask", nb::borrow(empty_mask)).at("depth", "int", nb::int_(0))
        .at("min_samples", "int", nb::int_(2)).at("max_depth", "int", nb::int_(-1)).at("build", "bool", nb::bool_(true))
        .at("segment_name", "str", nb::str("")).stars("kwargs");
}

// abstract hooks keep a body that a subclass may call
void abstract_with_body(ClassNs &tree, const char *name, nb::object function) {
    // Python refuses to instantiate a class while a method marked this way is not overridden, yet
    // the body can still be reached through super().
    tree.ns[name] = imp("abc.abstractmethod")(function);
}

void def_base(ClassNs &tree, nb::handle empty_mask) {
    // The trailing dictionary of extra keywords is accepted and dropped. init_zorq_tree passes its
    // whole configuration here, having stored it on the node first.
    tree.method("__init__", tree_signature(empty_mask),
                [](nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth, nb::handle min_samples,
                   nb::handle max_depth, nb::handle build, nb::handle segment_name, nb::dict) {
                    init_base_tree(self, x, y, mask, depth, min_samples, max_depth, build, segment_name);
                });
    abstract_with_body(tree, "is_categorical", tree.function("is_categorical", Sig().self().at("acolumn", "str").returns("bool"),
                                                             [](nb::handle, nb::handle) { return false; }));
    abstract_with_body(tree, "is_continuous", tree.function("is_continuous", Sig().self().at("acolumn", "str").returns("bool"),
                                                            [](nb::handle, nb::handle) { return true; }));
    abstract_with_body(tree, "calculate_score",
                       tree.function("calculate_score", Sig().self().returns("Tuple[float, float]"),
                                     [](nb::handle) { return nb::make_tuple(0.0, 1.0); }, "Returns a score for this node."));
    abstract_with_body(tree, "find_best_split",
                       tree.function("find_best_split", Sig().self().returns("Tuple[float, int, object]"), [](nb::handle) {},
                                     "Returns the split score, split column index and split value of the best split, "
                                     "the split with the highest score."));
    // Returns None, which counts as false, so get_segments lists nothing for a subclass that does
    // not override it.
    tree.method("is_valid_segment", Sig().self().returns("bool"), [](nb::handle) {});
    // Reads the children list, so a node counts as a leaf until its first child has been appended.
    tree.method("isleaf", Sig().self().returns("bool"), [](nb::handle self) { return py_len(self.attr("children")) == 0; });
    tree.method("stop_split", Sig().self().returns("bool"), &stop_split);
    tree.method("build_decision_tree", Sig().self().returns(nb::none()), &build_decision_tree);
    tree.method("get_segments", Sig().self().at("simplify", "bool", nb::bool_(true)),
                &get_segments);
    tree.method("simplify_segment_name", Sig().self().at("asegment_name", "str").returns("str"),
                &simplify_segment_name);
}

void def_zorq_base(ClassNs &tree, nb::handle empty_mask) {
    tree.method("__init__", tree_signature(empty_mask),
                &init_zorq_tree);
    // Answers from the list the constructor resolved, which is set before the base constructor
    // starts the search that asks.
    tree.method("is_categorical", Sig().self().at("acolumn", "str").returns("bool"),
                [](nb::handle self, nb::handle column) { return contains_label(self.attr("categorical"), column); });
    tree.method("is_continuous", Sig().self().at("acolumn", "str").returns("bool"),
                [](nb::handle self, nb::handle column) { return contains_label(self.attr("continuous"), column); });
    tree.method("is_valid_segment", Sig().self().returns("bool"), &zorq_is_valid_segment);
    tree.method("find_best_split", Sig().self().returns("Tuple[float, int, object]"), &find_best_split);
    // The scorers and score_segment are left to subclasses; find_best_split calls the scorers
    // candidate by candidate when the native scores do not apply.
    abstract_with_body(tree, "score_split_categorical",
                       tree.function("score_split_categorical", Sig().self().at("split_value", "object").at("split_col_idx", "int").returns("float"),
                                     [](nb::handle, nb::handle, nb::handle) { return 0.0; }));
    abstract_with_body(tree, "score_split_continuous",
                       tree.function("score_split_continuous", Sig().self().at("split_value", "float").at("split_col_idx", "int").returns("float"),
                                     [](nb::handle, nb::handle, nb::handle) { return 0.0; }));
    abstract_with_body(tree, "score_segment",
                       tree.function("score_segment", Sig().self().at("segment", "List[bool]").returns("Tuple[float, float]"),
                                     [](nb::handle, nb::handle) { return nb::make_tuple(0.0, 1.0); }));
}

void def_distance_tree(ClassNs &tree) {
    tree.method("get_demographic_summary", Sig().self().at("merge_subsegments", "bool", nb::bool_(true)),
                &get_demographic_summary);
    tree.method("_score_masked_segment", Sig().self().a("masked_segment"),
                &score_masked_segment);
    // Both scorers share score_split; the flag chooses between "==" with "!=" and "<=" with ">".
    tree.method("score_split_categorical", Sig().self().a("split_value").a("split_col_idx"),
                [](nb::handle self, nb::handle value, nb::handle column) { return score_split(self, value, column, true); });
    tree.method("score_split_continuous", Sig().self().a("split_value").a("split_col_idx"),
                [](nb::handle self, nb::handle value, nb::handle column) { return score_split(self, value, column, false); });
    tree.method("score_segment", Sig().self().a("segment"), &score_segment);
    tree.method("calculate_score", Sig().self(), &calculate_score);
}

}  // namespace

ZQ_MODULE(init_core_algorithms_eda_decisiontree, "zorq_quorvel.core.algorithms.eda_decisiontree") {
    nb::object bases;
    ClassNs base(m, "BaseEDADecisionTree", "Abstract decision tree");
    def_base(base, imp("numpy.array")(nb::list()));
    // Keeps the base constructor where init_zorq_tree calls it from, so it has to be stored before
    // any tree is made.
    trees::base_eda_tree_init.keep(base.get("__init__"));
    trees::base_eda_tree_class.define(m, base.make_abc());
    ClassNs zorq(m, "ZorqBaseEDADecisionTree", "Abstract decision tree for zorq segmentation");
    def_zorq_base(zorq, imp("numpy.array")(nb::list()));
    // The base class is read back from the module, so it must have been defined there first. The
    // same holds for the class derived from this one below.
    m.attr("ZorqBaseEDADecisionTree") = zorq.make_abc(nb::make_tuple(m.attr("BaseEDADecisionTree")));
    ClassNs distance(m, "ZorqEDADecisionTree");
    def_distance_tree(distance);
    // The stored class is the reference native_split_scores compares hooks with: a subclass that
    // leaves the three scoring hooks alone still gets the native scores.
    trees::zorq_eda_tree_class.define(m, distance.make_abc(nb::make_tuple(m.attr("ZorqBaseEDADecisionTree"))));
}
