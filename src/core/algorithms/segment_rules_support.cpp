// Segment rules shared by the segment trees over pandas frames and over
// datasets (see segment_rules_support.h).
#include "core/algorithms/segment_rules_support.h"

#include "core/algorithms/text_and_values_support.h"

#include <algorithm>
#include <cmath>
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

// Whether a number literal among `literals` equals the category `value` as
// a number: a rule may write the category 0 of an integer column as 0.0 (the
// tree's values of a nullable integer column with missing values are
// floats), and the evaluator compares them as equal.
bool holds_number(const std::vector<kernels::Node> &literals, nb::handle value) {
    if (zq::isinstance(value, imp("builtins.bool")) || zq::isinstance(value, imp("numpy.bool_"))) return false;
    if (!zq::isinstance(value, imp("numbers.Number"))) return false;
    for (const kernels::Node &literal : literals)
        if (literal.kind == kernels::NodeKind::Number && py_eq(literal_number(literal), value)) return true;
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
            if (!holds_text(excluded, shown) && !holds_number(excluded, value) && !holds_text(remaining, shown))
                remaining.push_back(literal);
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

std::string simplified_rule(const std::string &rule, const kernels::Node *tree, nb::handle categorical,
                            nb::handle continuous, nb::handle cat_sets, const MissingRowsOf &missing_rows) {
    if (rule.empty()) return "";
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

namespace {

std::string name_problem_of(nb::handle name, const std::string &written) {
    const std::string unquotable = kernels::unquotable_name_reason(written);
    if (!unquotable.empty()) return "holds " + unquotable + ", which the condition reader refuses in a column name";
    if (written == "inf" || written == "Inf") return "is read as infinity by the data library's evaluator";
    // Python reads names in their NFKC form, and so does the evaluator: a name
    // that form changes (a decomposed accent, the Kelvin sign, a ligature, a
    // Hangul filler) names another column there
    nb::object normal = imp("unicodedata.normalize")("NFKC", name);
    if (!py_eq(normal, name))
        return "is not in Unicode normal form NFKC, which the data library's evaluator reads it in (as " +
               zq::repr(normal) + ")";
    // the evaluator reads a quoted name as the Python name its cleaning makes
    // of it (a combining mark, for one, leaves no Python name)
    if (!truthy(name.attr("isidentifier")())) {
        nb::object cleaned = imp("pandas.core.computation.parsing.clean_column_name")(name);
        if (!nb::isinstance<nb::str>(cleaned) || !truthy(cleaned.attr("isidentifier")()))
            return "does not turn into a Python name, which the data library's evaluator needs to read it";
    }
    return "";
}

}  // namespace

std::string rule_name_problem(nb::handle column) {
    nb::object name = nb::isinstance<nb::str>(column) ? nb::borrow(column) : nb::object(nb::str(column));
    const std::string written = utf8(name);
    // the split searches ask for every feature at every node: the answers are
    // kept (under the GIL) for the names asked last
    static std::unordered_map<std::string, std::string> known;
    auto found = known.find(written);
    if (found != known.end()) return found->second;
    if (known.size() >= 4096) known.clear();
    std::string problem = name_problem_of(name, written);
    known.emplace(written, problem);
    return problem;
}

bool is_rule_name(nb::handle column) { return rule_name_problem(column).empty(); }

void require_rule_name(nb::handle column) {
    const std::string problem = rule_name_problem(column);
    if (problem.empty()) return;
    nb::object name = nb::isinstance<nb::str>(column) ? nb::borrow(column) : nb::object(nb::str(column));
    raise_value_error("The column " + zq::repr(name) + " " + problem +
                      ", so a segment rule cannot quote or name it; rename the column, or leave it out of the features the "
                      "tree splits on.");
}

kernels::Node rule_column(nb::handle column) {
    require_rule_name(column);
    nb::object name = nb::isinstance<nb::str>(column) ? nb::borrow(column) : nb::object(nb::str(column));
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

// ---------------------------------------------------------------- rules kept as trees

namespace {

// The kept trees of one of a node's texts.
struct KeptText {
    nb::object text;  // the str the tree stands for (invalid: nothing kept)
    RuleTree read;
};

// What a node keeps: the trees of its rule and of its filter. Never changed
// once made (a node that keeps another tree gets a new state), so a shallow
// copy of a node may share it.
struct NodeConditions {
    KeptText texts[2];
};

PyTypeObject *conditions_type = nullptr;

PyObject *conditions_key() {
    static PyObject *key = PyUnicode_InternFromString("_kept_conditions");
    return key;
}

const char *attribute_of(NodeText which) { return which == NodeText::Rule ? "segment_name" : "x_mask"; }

// The node's instance dict, or an invalid object for a node without one.
nb::object node_dict(nb::handle node) {
    PyObject *dict = PyObject_GenericGetDict(node.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(dict);
}

// The state the node's dict holds (a strong reference), or invalid.
nb::object held_conditions(nb::handle dict) {
    if (!dict.is_valid() || !conditions_type) return nb::object();
    PyObject *held = PyDict_GetItemWithError(dict.ptr(), conditions_key());
    if (!held) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    // a state made but never filled (its __new__ called alone) holds nothing
    if (Py_TYPE(held) != conditions_type || !nb::inst_ready(held)) return nb::object();
    return nb::borrow(held);
}

bool same_text(nb::handle kept, nb::handle text) {
    if (!kept.is_valid()) return false;
    if (kept.is(text)) return true;
    return PyUnicode_CheckExact(text.ptr()) && py_eq(kept, text);
}

// The text read by the grammar: a pandas condition, else a Spark one.
RuleTree read_rule_text(const std::string &text) {
    RuleTree read;
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return read;
    kernels::ConditionCheck pandas, spark;
    {
        nb::gil_scoped_release unlocked;
        pandas = kernels::check_condition(text);
        if (!pandas.ok) spark = kernels::check_spark_condition(text);
    }
    if (pandas.ok && !pandas.empty) {
        read.tree = std::make_shared<const kernels::Node>(std::move(pandas.tree));
    } else if (!pandas.ok && spark.ok && !spark.empty) {
        read.tree = std::make_shared<const kernels::Node>(std::move(spark.tree));
        read.spark = true;
    }
    return read;
}

// Stores a new state on the node: the one it held with `which` replaced.
void store_kept(nb::handle node, NodeText which, KeptText kept) {
    if (!conditions_type) node_conditions_class.get();  // its module binds the class
    nb::object dict = node_dict(node);
    if (!dict.is_valid() || !conditions_type) return;
    NodeConditions conditions;
    if (nb::object held = held_conditions(dict); held.is_valid()) conditions = *nb::inst_ptr<NodeConditions>(held);
    conditions.texts[(int)which] = std::move(kept);
    nb::object state = nb::cast(std::move(conditions));
    if (PyDict_SetItem(dict.ptr(), conditions_key(), state.ptr()) < 0) throw nb::python_error();
}

kernels::Node grouped(const kernels::Node &inner) {
    kernels::Node group;
    group.kind = kernels::NodeKind::Group;
    group.children.push_back(inner);
    return group;
}

thread_local HandedRule *handed_rule = nullptr;

}  // namespace

RuleTree node_rule(nb::handle node, NodeText which) {
    nb::object text = node.attr(attribute_of(which));
    if (text.is_none()) return RuleTree();
    nb::object dict = node_dict(node);
    if (nb::object held = held_conditions(dict); held.is_valid()) {
        const KeptText &kept = nb::inst_ptr<NodeConditions>(held)->texts[(int)which];
        if (same_text(kept.text, text)) return kept.read;
    }
    if (!nb::isinstance<nb::str>(text)) return RuleTree();
    RuleTree read;
    if (!HandedRule::of(text, read)) read = read_rule_text(utf8(text));
    // a plain str cannot change under the kept tree; any other is read each time
    if (PyUnicode_CheckExact(text.ptr())) store_kept(node, which, KeptText{text, read});
    return read;
}

WrittenRule joined_rule(nb::handle parent_node, NodeText which, const kernels::Node &clause, bool keep) {
    WrittenRule rule;
    const std::string written = kernels::print_condition(clause);
    nb::object parent_text = parent_node.attr(attribute_of(which));
    const std::string parent = parent_text.is_none() ? std::string() : utf8(parent_text);
    if (parent.empty()) {
        rule.text = written;
        if (keep) rule.read.tree = std::make_shared<const kernels::Node>(clause);
    } else {
        RuleTree parent_tree = node_rule(parent_node, which);
        // a parent that joins by "or" keeps its own rows only between parentheses
        const bool wrap = parent_tree.tree && parent_tree.tree->kind == kernels::NodeKind::AnyOf;
        rule.text = (wrap ? "(" + parent + ")" : parent) + " and " + written;
        if (keep && parent_tree.tree) {
            rule.read.tree = std::make_shared<const kernels::Node>(
                kernels::all_of({wrap ? grouped(*parent_tree.tree) : *parent_tree.tree, clause}));
            rule.read.spark = parent_tree.spark;
        }
    }
    if (keep) rule.read.clause = std::make_shared<const kernels::Node>(clause);
    return rule;
}

void keep_rule(nb::handle node, NodeText which, nb::handle text, const WrittenRule &rule) {
    if (!PyUnicode_CheckExact(text.ptr())) return;
    // a child that read its rule while it was made holds it already
    if (nb::object held = held_conditions(node_dict(node)); held.is_valid())
        if (nb::inst_ptr<NodeConditions>(held)->texts[(int)which].text.is(text)) return;
    store_kept(node, which, KeptText{nb::borrow(text), rule.read});
}

void def_node_conditions(nb::module_ &m) {
    if (nb::type<NodeConditions>().is_valid()) {
        m.attr("_NodeConditions") = nb::type<NodeConditions>();
        return;
    }
    // copies share the state (it never changes); a pickle holds the texts,
    // which an unpickled node reads again when it is first asked for a tree
    nb::class_<NodeConditions>(m, "_NodeConditions", "The condition trees a segment tree's node was made with.")
        .def("__copy__", [](nb::handle self) { return nb::borrow(self); })
        .def("__deepcopy__", [](nb::handle self, nb::handle) { return nb::borrow(self); }, nb::arg("memo").none())
        .def("__getstate__", [](const NodeConditions &) { return nb::tuple(); })
        .def("__setstate__", [](NodeConditions &state, nb::handle) { new (&state) NodeConditions(); },
             nb::arg("state").none());
    conditions_type = (PyTypeObject *)nb::type<NodeConditions>().ptr();
}

HandedRule::HandedRule(nb::handle text, RuleTree read)
    : text_(nb::borrow(text)), read_(std::move(read)), outer_(handed_rule) {
    handed_rule = this;
}

HandedRule::~HandedRule() { handed_rule = outer_; }

bool HandedRule::of(nb::handle text, RuleTree &read) {
    for (HandedRule *current = handed_rule; current; current = current->outer_)
        if (current->text_.is(text)) {
            read = current->read_;
            return true;
        }
    return false;
}

std::shared_ptr<const kernels::Node> rule_tree(nb::handle rule, const std::string &text) {
    RuleTree handed;
    if (HandedRule::of(rule, handed)) return handed.spark ? nullptr : handed.tree;
    kernels::ConditionCheck read;
    {
        nb::gil_scoped_release unlocked;
        read = kernels::check_condition(text);
    }
    if (!read.ok || read.empty) return nullptr;
    return std::make_shared<const kernels::Node>(std::move(read.tree));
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

namespace {

std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\r\n\f\v");
    size_t last = text.find_last_not_of(" \t\r\n\f\v");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The clause a child's split added to its parent's rule: the one it keeps;
// else the last part of its rule's conjunction, as written.
std::string split_clause(nb::handle child) {
    RuleTree read = node_rule(child, NodeText::Rule);
    if (read.clause) return kernels::print_condition(*read.clause);
    nb::object rule = child.attr("segment_name");
    if (!read.tree) return nb::isinstance<nb::str>(rule) ? trimmed(utf8(rule)) : std::string();
    const kernels::Node &last = read.tree->kind == kernels::NodeKind::AllOf ? read.tree->children.back() : *read.tree;
    return utf8(rule).substr(last.begin, last.end - last.begin);
}

}  // namespace

nb::str tree_dot(nb::handle tree, const std::string &title, NodeStatement statement) {
    std::string dot = "digraph {\n labelloc=\"t\"\n label=\"" + dot_escaped(title) + "\"\n";
    nb::object nodes = tree.attr("nodes");
    std::vector<std::pair<nb::object, Py_ssize_t>> pending;
    if (py_len(nodes) > 0) pending.emplace_back(getitem(nodes, 0), 0);
    while (!pending.empty()) {
        auto [node, index] = pending.back();
        pending.pop_back();
        dot += statement(tree, node, index);
        for (nb::handle child_index : node.attr("child_indices")) {
            nb::object child = getitem(nodes, child_index);
            std::string clause = split_clause(child);
            dot += std::to_string(index) + " -> " + format_of(child_index) + " [label = \"" + dot_escaped(clause) +
                   "\"]\n";
            pending.emplace_back(child, nb::cast<Py_ssize_t>(child_index));
        }
    }
    dot += "\n}";
    return text(dot);
}

}  // namespace zq::trees
