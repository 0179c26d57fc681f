// Segment rules shared by the segment trees over pandas frames and over
// datasets (see segment_rules.h).
#include "core/algorithms/segment_rules_support.h"

#include "core/algorithms/tree_support.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>

namespace zq::trees {

namespace {

// One clause of a rule that compares a column with a literal.
struct Statement {
    kernels::Node column, literal;
    std::string name;  // the column as written
    std::string op;
    std::string shown;  // the literal as written
};

// The clauses of a rule joined by "and" (a rule that is one clause is its
// own only clause); clauses of another form are left out.
std::vector<Statement> statements_of(const kernels::Node &tree) {
    std::vector<const kernels::Node *> parts;
    if (tree.kind == kernels::NodeKind::AllOf)
        for (const kernels::Node &part : tree.children) parts.push_back(&part);
    else
        parts.push_back(&tree);
    std::vector<Statement> statements;
    for (const kernels::Node *part : parts) {
        if (part->kind != kernels::NodeKind::Compare || part->ops.size() != 1) continue;
        const kernels::Node &column = part->children[0], &literal = part->children[1];
        if (column.kind != kernels::NodeKind::Column) continue;
        if (literal.kind != kernels::NodeKind::Number && literal.kind != kernels::NodeKind::Text &&
            literal.kind != kernels::NodeKind::Constant)
            continue;
        statements.push_back(Statement{column, literal, kernels::print_condition(column), part->ops[0],
                                       kernels::print_condition(literal)});
    }
    return statements;
}

bool names_column(nb::handle names, const std::string &written) {
    for (nb::handle name : names)
        if ("`" + format_of(name) + "`" == written) return true;
    return false;
}

// The literals in the order of their texts.
std::vector<kernels::Node> sorted_literals(std::vector<kernels::Node> literals) {
    std::sort(literals.begin(), literals.end(), [](const kernels::Node &a, const kernels::Node &b) {
        return kernels::print_condition(a) < kernels::print_condition(b);
    });
    return literals;
}

bool holds_text(const std::vector<kernels::Node> &literals, const std::string &shown) {
    for (const kernels::Node &literal : literals)
        if (kernels::print_condition(literal) == shown) return true;
    return false;
}

// The category set of a column in `cat_sets`, or an invalid object.
nb::object category_set_of(nb::handle cat_sets_object, const std::string &name) {
    nb::dict cat_sets = nb::borrow<nb::dict>(cat_sets_object);
    nb::str name_text = text(name);
    for (auto [candidate, values] : cat_sets)
        if (py_eq(nb::str(candidate), name_text) || py_eq(candidate, name_text)) return nb::borrow(values);
    return nb::object();
}

// The label of `categorical` that the rule names as `written`.
nb::object label_named(nb::handle names, const std::string &written) {
    for (nb::handle name : names)
        if ("`" + format_of(name) + "`" == written) return nb::borrow(name);
    return nb::none();
}

// The one condition on a categorical column: its equality when the rule has
// one, else what its exclusions select (exclusions_condition).
bool categorical_condition(nb::handle cat_sets, nb::handle categorical, const MissingRowsOf &missing_rows,
                           const Statement &first, const std::vector<Statement> &statements, kernels::Node &condition) {
    for (const Statement &statement : statements)
        if (statement.name == first.name && statement.op == "==") {
            condition = kernels::comparison(statement.column, "==", statement.literal);
            return true;
        }
    std::vector<kernels::Node> excluded;
    for (const Statement &statement : statements)
        if (statement.name == first.name && statement.op == "!=" && !holds_text(excluded, statement.shown))
            excluded.push_back(statement.literal);
    if (excluded.empty()) return false;  // no categorical clause on this column
    excluded = sorted_literals(std::move(excluded));
    nb::object categories = category_set_of(cat_sets, first.column.value);
    std::vector<kernels::Node> remaining;
    if (categories.is_valid())
        for (nb::handle value : categories) {
            if (is_missing_value(value)) continue;  // no literal selects the missing rows
            kernels::Node literal = rule_value(value);
            std::string shown = kernels::print_condition(literal);
            if (!holds_text(excluded, shown) && !holds_text(remaining, shown)) remaining.push_back(literal);
        }
    remaining = sorted_literals(std::move(remaining));
    MissingRows missing = missing_rows ? missing_rows(label_named(categorical, first.name)) : MissingRows::Unknown;
    condition = exclusions_condition(first.column, excluded, categories.is_valid() ? &remaining : nullptr, missing);
    return true;
}

// The range of a continuous column: the tightest bounds of the rule, compared
// as the exact numbers the literals stand for.
bool continuous_condition(const Statement &first, const std::vector<Statement> &statements, kernels::Node &condition) {
    nb::object upper, lower;
    const kernels::Node *upper_literal = nullptr, *lower_literal = nullptr;
    for (const Statement &statement : statements) {
        if (statement.name != first.name) continue;
        if (statement.op != "<=" && statement.op != ">") continue;
        nb::object bound = literal_number(statement.literal);
        if (statement.op == "<=") {
            if (!upper.is_valid() || py_gt(upper, bound)) upper = bound, upper_literal = &statement.literal;
        } else {
            if (!lower.is_valid() || py_gt(bound, lower)) lower = bound, lower_literal = &statement.literal;
        }
    }
    if (upper.is_valid() && lower.is_valid())
        condition = kernels::chain({bound_literal(*lower_literal, lower), first.column, bound_literal(*upper_literal, upper)},
                                   {"<", "<="});
    else if (upper.is_valid())
        condition = kernels::comparison(first.column, "<=", bound_literal(*upper_literal, upper));
    else if (lower.is_valid())
        condition = kernels::comparison(first.column, ">", bound_literal(*lower_literal, lower));
    return upper.is_valid() || lower.is_valid();
}

}  // namespace

std::string simplified_rule(const std::string &rule, nb::handle categorical, nb::handle continuous,
                            nb::handle cat_sets, const MissingRowsOf &missing_rows) {
    if (rule.empty()) return "";
    std::shared_ptr<const kernels::Node> tree = rule_tree(rule);
    // a text that is no condition is left as it is
    if (!tree) return rule;
    std::vector<Statement> statements = statements_of(*tree);
    std::vector<const Statement *> columns;
    for (const Statement &statement : statements) {
        bool seen = false;
        for (const Statement *column : columns) seen = seen || column->name == statement.name;
        if (!seen) columns.push_back(&statement);
    }
    std::sort(columns.begin(), columns.end(), [](const Statement *a, const Statement *b) { return a->name < b->name; });
    std::vector<kernels::Node> conditions;
    for (const Statement *column : columns) {
        kernels::Node condition;
        if (names_column(categorical, column->name) &&
            categorical_condition(cat_sets, categorical, missing_rows, *column, statements, condition))
            conditions.push_back(condition);
        if (names_column(continuous, column->name) && continuous_condition(*column, statements, condition))
            conditions.push_back(condition);
    }
    if (conditions.empty()) return "";
    return kernels::print_condition(kernels::all_of(std::move(conditions)));
}

bool exclusions_drop_missing(nb::handle dtype) {
    return nb::getattr(dtype, "na_value", nb::none()).is(imp("pandas.NA")) &&
           !zq::isinstance(dtype, imp("pandas.StringDtype"));
}

MissingRows missing_rows_of_series(nb::handle series) {
    if (!truthy(series.attr("isna")().attr("any")())) return MissingRows::Absent;
    return exclusions_drop_missing(series.attr("dtype")) ? MissingRows::Dropped : MissingRows::Selected;
}

MissingRows kept_missing_rows(nb::handle tree, nb::handle column, const std::function<MissingRows()> &work_out) {
    nb::object kept = nb::getattr(tree, "_categorical_missing_rows", nb::none());
    if (kept.is_none()) {
        kept = nb::dict();
        nb::setattr(tree, "_categorical_missing_rows", kept);
    }
    nb::dict known = nb::borrow<nb::dict>(kept);
    if (known.contains(column)) return (MissingRows)nb::cast<int>(known[column]);
    MissingRows missing = work_out();
    known[column] = nb::int_((int)missing);
    return missing;
}

MissingRows combined_missing_rows(MissingRows first, MissingRows second) {
    if (first == MissingRows::Absent) return second;
    if (second == MissingRows::Absent || second == first) return first;
    return MissingRows::Unknown;
}

kernels::Node exclusions_condition(const kernels::Node &column, const std::vector<kernels::Node> &excluded,
                                   const std::vector<kernels::Node> *remaining, MissingRows missing) {
    auto remaining_form = [&]() {
        return remaining->size() == 1 ? kernels::comparison(column, "==", remaining->front())
                                      : kernels::membership(column, *remaining, false);
    };
    // the remaining categories select no missing row: they stand for the
    // exclusions where these leave the missing rows out too
    bool remaining_fit = remaining && !remaining->empty() && missing != MissingRows::Selected &&
                         missing != MissingRows::Unknown;
    if (remaining_fit && (remaining->size() == 1 || remaining->size() < excluded.size())) return remaining_form();
    if (excluded.size() == 1) return kernels::comparison(column, "!=", excluded.front());
    // "not in" selects the missing rows, as the exclusions do on a column
    // whose missing value differs from every value
    if (missing == MissingRows::Absent || missing == MissingRows::Selected)
        return kernels::negation(kernels::membership(column, excluded, false));
    if (remaining_fit) return remaining_form();
    std::vector<kernels::Node> exclusions;
    for (const kernels::Node &literal : excluded) exclusions.push_back(kernels::comparison(column, "!=", literal));
    return kernels::all_of(std::move(exclusions));
}

nb::object literal_number(const kernels::Node &literal) {
    // a datetime bound is written as the quoted text of its timestamp
    if (literal.kind == kernels::NodeKind::Text) return imp("pandas.Timestamp")(text(literal.value));
    if (literal.kind == kernels::NodeKind::Constant) return nb::int_(literal.value == "True" ? 1 : 0);
    nb::str written = text(literal.value);
    bool integer = literal.kind == kernels::NodeKind::Number &&
                   literal.value.find_first_of(".eEin") == std::string::npos;
    return integer ? imp("builtins.int")(written) : imp("builtins.float")(written);
}

kernels::Node bound_literal(const kernels::Node &literal, nb::handle bound) {
    if (literal.kind != kernels::NodeKind::Number) return rule_value(bound);
    nb::object as_float = imp("builtins.float")(bound);
    if (py_eq(as_float, bound)) return rule_value(as_float);
    return literal;
}

// ---------------------------------------------------------------- rule writing

bool is_rule_name(nb::handle column) {
    if (!nb::isinstance<nb::str>(column)) column = nb::str(column);
    return kernels::is_quotable_name(utf8(column));
}

kernels::Node rule_column(nb::handle column) {
    nb::object name = nb::isinstance<nb::str>(column) ? nb::borrow(column) : nb::object(nb::str(column));
    if (!is_rule_name(name))
        raise_value_error("The column name " + zq::repr(name) +
                          " holds a backtick, a quote, a '#' or a line break, which a segment rule cannot quote.");
    return kernels::column_node(utf8(name));
}

std::string rule_name(nb::handle column) { return kernels::print_condition(rule_column(column)); }

bool is_missing_value(nb::handle value) {
    if (value.is_none()) return true;
    if (nb::isinstance<nb::str>(value)) return false;
    nb::object missing = imp("pandas.isna")(value);
    return (nb::isinstance<nb::bool_>(missing) || zq::isinstance(missing, imp("numpy.bool_"))) && truthy(missing);
}

std::string text_literal(nb::handle value, char quote) { return kernels::quote_text(utf8(value), quote); }

// An infinity as a number literal: the word inf would be read as a name by
// the condition checker (and "-inf" as arithmetic on it), while a number
// beyond the largest float is read as infinity by the checker, the
// interpreter and the data library's evaluator alike.
namespace {
kernels::Node infinity_node(bool positive) { return kernels::number_node(positive ? "1e309" : "-1e309"); }
}  // namespace

kernels::Node rule_value(nb::handle value, char quote) {
    if (is_missing_value(value))
        raise_value_error("The missing value " + zq::repr(value) + " cannot be written in a segment rule.");
    if (nb::isinstance<nb::str>(value)) return kernels::text_node(utf8(value), quote);
    if (nb::isinstance<nb::bool_>(value) || zq::isinstance(value, imp("numpy.bool_")))
        return kernels::constant_node(truthy(value) ? "True" : "False");
    if (nb::isinstance<nb::int_>(value) || zq::isinstance(value, imp("numpy.integer")))
        return kernels::number_node(str_of(imp("builtins.int")(value)));
    if (nb::isinstance<nb::float_>(value) || zq::isinstance(value, imp("numpy.floating"))) {
        double number = nb::cast<double>(imp("builtins.float")(value));
        if (std::isinf(number)) return infinity_node(number > 0);
        // an integral float beyond 2**53 is written as the integer it is: an
        // integer column compares it exactly then, as the trees' masks do
        if (is_wide_integral(number)) return kernels::number_node(str_of(imp("builtins.int")(nb::float_(number))));
        return kernels::number_node(utf8(nb::repr(nb::float_(number))));
    }
    if (zq::isinstance(value, imp("datetime.date")) || zq::isinstance(value, imp("numpy.datetime64")))
        return kernels::text_node(utf8(nb::str(imp("pandas.Timestamp")(value))), quote);
    return kernels::text_node(utf8(nb::str(value)), quote);
}

std::string rule_literal(nb::handle value, char quote) { return kernels::print_condition(rule_value(value, quote)); }

kernels::Node label_value(nb::handle label) {
    std::string shown = nb::isinstance<nb::str>(label) ? utf8(label) : str_of(label);
    // the infinities, as rule_literal writes them
    if (shown == "inf" || shown == "-inf") return infinity_node(shown == "inf");
    kernels::ConditionCheck read;
    {
        nb::gil_scoped_release unlocked;
        read = kernels::check_condition(shown);
    }
    if (read.ok && !read.empty &&
        (read.tree.kind == kernels::NodeKind::Number || read.tree.kind == kernels::NodeKind::Text ||
         read.tree.kind == kernels::NodeKind::Constant))
        return read.tree;
    return kernels::text_node(shown);
}

kernels::Node rule_clause(nb::handle column, nb::handle symbol, kernels::Node value) {
    return kernels::comparison(rule_column(column), str_of(symbol), std::move(value));
}

namespace {

// The condition trees of the rules the trees wrote, by their text: the most
// recent `capacity` of them (read and written with the GIL held).
class WrittenRules {
public:
    std::shared_ptr<const kernels::Node> find(const std::string &rule) const {
        auto found = trees_.find(rule);
        return found == trees_.end() ? nullptr : found->second;
    }
    void keep(const std::string &rule, kernels::Node tree) {
        if (trees_.count(rule)) return;
        if (order_.size() >= capacity) {
            trees_.erase(order_.front());
            order_.pop_front();
        }
        trees_.emplace(rule, std::make_shared<const kernels::Node>(std::move(tree)));
        order_.push_back(rule);
    }

private:
    static constexpr size_t capacity = 4096;
    std::unordered_map<std::string, std::shared_ptr<const kernels::Node>> trees_;
    std::deque<std::string> order_;
};

WrittenRules &written_rules() {
    static auto *rules = new WrittenRules();  // never freed: outlives interpreter shutdown
    return *rules;
}

kernels::Node grouped(const kernels::Node &inner) {
    kernels::Node group;
    group.kind = kernels::NodeKind::Group;
    group.children.push_back(inner);
    return group;
}

}  // namespace

std::shared_ptr<const kernels::Node> kept_rule_tree(const std::string &rule) { return written_rules().find(rule); }

std::shared_ptr<const kernels::Node> rule_tree(const std::string &rule) {
    if (std::shared_ptr<const kernels::Node> kept = kept_rule_tree(rule)) return kept;
    kernels::ConditionCheck read;
    {
        nb::gil_scoped_release unlocked;
        read = kernels::check_condition(rule);
    }
    if (!read.ok || read.empty) return nullptr;
    return std::make_shared<const kernels::Node>(std::move(read.tree));
}

std::string joined_rule(const std::string &parent, const kernels::Node &clause, bool keep) {
    const std::string written = kernels::print_condition(clause);
    if (parent.empty()) {
        if (keep) written_rules().keep(written, clause);
        return written;
    }
    std::shared_ptr<const kernels::Node> parent_tree = rule_tree(parent);
    bool wrap = false;
    if (parent_tree) {
        // a parent that joins by "or" keeps its own rows only between parentheses
        wrap = parent_tree->kind == kernels::NodeKind::AnyOf;
    } else {
        // a caller's condition in the Spark dialect (a dataset's own filter)
        kernels::ConditionCheck read;
        {
            nb::gil_scoped_release unlocked;
            read = kernels::check_spark_condition(parent);
        }
        wrap = read.ok && !read.empty && read.tree.kind == kernels::NodeKind::AnyOf;
    }
    std::string rule = (wrap ? "(" + parent + ")" : parent) + " and " + written;
    if (keep && parent_tree) written_rules().keep(rule, kernels::all_of({wrap ? grouped(*parent_tree) : *parent_tree, clause}));
    return rule;
}

nb::object definite_truths(nb::object result) {
    if (zq::isinstance(result, imp("numpy.ndarray")) && nb::cast<std::string>(result.attr("dtype").attr("kind")) != "O")
        return result;
    if (!nb::hasattr(result, "__len__")) return result;
    return kw_call(imp("pandas.array")(result, nb::arg("dtype") = nb::str("boolean")).attr("to_numpy"), {},
                   {{"dtype", imp("builtins.bool")}, {"na_value", nb::bool_(false)}});
}

bool is_wide_integral(double number) {
    double magnitude = std::fabs(number);
    return magnitude >= 9007199254740992.0 && magnitude < 18446744073709551616.0;
}

nb::object compare_values(nb::handle comparison, nb::handle column, nb::handle value) {
    if (zq::isinstance(column, imp("numpy.ndarray"))) {
        std::string kind = nb::cast<std::string>(column.attr("dtype").attr("kind"));
        if (kind == "O") return definite_truths(comparison(imp("pandas.Series")(column, nb::arg("copy") = false), value));
        // an integer column meets an integral float beyond 2**53 as the
        // integer the rule writes (NumPy would compare both as floats)
        if ((kind == "i" || kind == "u") &&
            (nb::isinstance<nb::float_>(value) || zq::isinstance(value, imp("numpy.floating")))) {
            double number = nb::cast<double>(imp("builtins.float")(value));
            if (is_wide_integral(number)) return definite_truths(comparison(column, imp("builtins.int")(nb::float_(number))));
        }
    }
    return definite_truths(comparison(column, value));
}

// A DOT quoted string's body: backslash and double quote escaped.
std::string dot_escaped(const std::string &value) {
    std::string escaped;
    for (char character : value) {
        if (character == '\\' || character == '"') escaped += '\\';
        escaped += character;
    }
    return escaped;
}

// The clause a child adds to its parent's rule.
std::string own_clause(const std::string &child_rule, const std::string &parent_rule) {
    std::string clause = child_rule;
    // the parent's rule as joined_rule writes it before the child's clause
    for (const std::string &written : {parent_rule, "(" + parent_rule + ")"}) {
        if (parent_rule.empty() || child_rule.compare(0, written.size(), written) != 0) continue;
        clause = child_rule.substr(written.size());
        if (clause.compare(0, 5, " and ") == 0) clause = clause.substr(5);
        break;
    }
    size_t first = clause.find_first_not_of(" \t\r\n\f\v");
    size_t last = clause.find_last_not_of(" \t\r\n\f\v");
    return first == std::string::npos ? std::string() : clause.substr(first, last - first + 1);
}

// ---------------------------------------------------------------- tree walks

void push_children(nb::handle tree, nb::handle node, std::vector<nb::object> &pending) {
    nb::object nodes = tree.attr("nodes");
    for (nb::handle index : node.attr("child_indices")) pending.push_back(getitem(nodes, index));
}

bool exceeds_threshold(nb::handle tree, nb::handle node) {
    nb::object score = node.attr("score");
    if (score.is_none()) return false;
    nb::object threshold = tree.attr("threshold");
    bool beyond = truthy(tree.attr("maximize")) ? py_gt(score, threshold) : py_gt(threshold, score);
    return beyond && !py_gt(tree.attr("min_samples"), node.attr("number_of_samples"));
}

bool is_node_segment_valid(nb::handle tree, nb::handle node) { return truthy(tree.attr("exceeds_threshold")(node)); }

bool has_valid_children(nb::handle tree, nb::handle node) {
    if (truthy(node.attr("isleaf")())) return false;
    std::vector<nb::object> pending;
    push_children(tree, node, pending);
    while (!pending.empty()) {
        nb::object below = pending.back();
        pending.pop_back();
        if (truthy(tree.attr("exceeds_threshold")(below))) return true;
        push_children(tree, below, pending);
    }
    return false;
}

namespace {

std::vector<nb::object> root_stack(nb::handle tree) {
    std::vector<nb::object> pending;
    nb::object nodes = tree.attr("nodes");
    if (py_len(nodes) > 0) pending.push_back(getitem(nodes, 0));
    return pending;
}

}  // namespace

nb::dict list_valid_segments(nb::handle tree, nb::handle simplify, EnterSegment enter) {
    nb::dict listing;
    std::vector<nb::object> pending = root_stack(tree);
    while (!pending.empty()) {
        nb::object node = pending.back();
        pending.pop_back();
        if (truthy(tree.attr("is_node_segment_valid")(node))) enter(tree, listing, node, truthy(simplify));
        push_children(tree, node, pending);
    }
    return listing;
}

nb::dict list_all_segments(nb::handle tree, nb::handle simplify, nb::handle include_segments_below_min,
                           EnterSegment enter) {
    nb::dict listing;
    std::vector<nb::object> pending = root_stack(tree);
    bool include_all = truthy(include_segments_below_min);
    while (!pending.empty()) {
        nb::object node = pending.back();
        pending.pop_back();
        if (!include_all && !py_gt(node.attr("number_of_samples"), tree.attr("min_samples"))) continue;
        enter(tree, listing, node, truthy(simplify));
        push_children(tree, node, pending);
    }
    return listing;
}

nb::str tree_dot(nb::handle tree, const std::string &title, NodeStatement statement) {
    std::string dot = "digraph {\n labelloc=\"t\"\n label=\"" + dot_escaped(title) + "\"\n";
    nb::object nodes = tree.attr("nodes");
    std::vector<std::pair<nb::object, Py_ssize_t>> pending;
    if (py_len(nodes) > 0) pending.emplace_back(getitem(nodes, 0), 0);
    while (!pending.empty()) {
        auto [node, index] = pending.back();
        pending.pop_back();
        dot += statement(tree, node, index);
        std::string rule = utf8(node.attr("segment_name"));
        for (nb::handle child_index : node.attr("child_indices")) {
            nb::object child = getitem(nodes, child_index);
            std::string clause = own_clause(utf8(child.attr("segment_name")), rule);
            dot += std::to_string(index) + " -> " + format_of(child_index) + " [label = \"" + dot_escaped(clause) +
                   "\"]\n";
            pending.emplace_back(child, nb::cast<Py_ssize_t>(child_index));
        }
    }
    dot += "\n}";
    return text(dot);
}

}  // namespace zq::trees
