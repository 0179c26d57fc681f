/*
 * Turns a condition text into a NumPy bool array with one entry per row, or returns an invalid
 * object so that the caller evaluates the text itself. native_mask parses the text, splits off the
 * last clause and reads it into a Clause. A text literal becomes an integer code through a cached
 * factorization, so strings and numbers go through the same numeric kernel. The clauses before the
 * last are not computed here: their mask comes from the caller's prefix_mask. The GIL is released
 * for parsing and for the kernel pass; the steps between them touch Python objects and need it.
 */
#include "core/datasets/pandas/clause_masks.h"

#include "host/arrays.h"
#include "kernels/clause_mask.h"
#include "kernels/condition_grammar.h"

#include <nanobind/ndarray.h>

#include <cstdlib>
#include <string>

namespace zq {
namespace clause_masks {

namespace {

// is_text tells which of text and number holds the literal; True and False are kept in number as 1
// and 0.
struct Clause {
    bool negated = false;
    std::string column;
    kernels::ClauseOp op = kernels::ClauseOp::Equal;
    bool is_text = false;
    std::string text;     // the text literal
    double number = 0.0;  // the numeric literal
};

// The clause from its tree: ["not"] `column` op literal, with one of the four
// operators the trees write and a literal whose value is known exactly.
bool read_clause(const kernels::Node &node, Clause &parsed) {
    using kernels::NodeKind;
    const kernels::Node *comparison = &node;
    if (node.kind == NodeKind::Not) {
        parsed.negated = true;
        comparison = &node.children.front();
    }
    // A chained comparison has several operators and is declined, and so is a double not, whose
    // child is again a Not node.
    if (comparison->kind != NodeKind::Compare || comparison->ops.size() != 1) return false;
    const kernels::Node &column = comparison->children[0], &literal = comparison->children[1];
    if (column.kind != NodeKind::Column || column.quote != '`') return false;
    parsed.column = column.value;
    static const std::pair<const char *, kernels::ClauseOp> operators[] = {
        {"==", kernels::ClauseOp::Equal}, {"!=", kernels::ClauseOp::NotEqual},
        {"<=", kernels::ClauseOp::AtMost}, {">", kernels::ClauseOp::Above}};
    bool known = false;
    for (const auto &[symbol, op] : operators)
        if (comparison->ops[0] == symbol) {
            parsed.op = op;
            known = true;
        }
    if (!known) return false;
    switch (literal.kind) {
        case NodeKind::Text:
            parsed.is_text = true;
            parsed.text = literal.value;
            return literal.exact;
        case NodeKind::Constant:
            if (literal.value != "True" && literal.value != "False") return false;
            parsed.number = literal.value == "True" ? 1.0 : 0.0;
            return true;
        case NodeKind::Number: {
            char *end = nullptr;
            parsed.number = std::strtod(literal.value.c_str(), &end);
            // The whole literal must be consumed: for 1_000 strtod stops after the 1, so end falls
            // short and the clause is declined.
            return end == literal.value.c_str() + literal.value.size();
        }
        default:
            return false;
    }
}

nb::object bool_array(size_t rows) {
    return imp("numpy.empty")(rows, nb::arg("dtype") = imp("builtins.bool"));
}

// The pointer does not own the array, so the caller must hold the array for as long as it uses the
// bytes.
uint8_t *bytes_of(nb::handle array) {
    auto view = nb::cast<nb::ndarray<bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(array);
    return reinterpret_cast<uint8_t *>(view.data());
}

// Codes of an object column (per frame and column, kept while the frame lives)
// and the code of the text literal, -2 when no entry equals it.
struct Coded {
    nb::object codes;
    long long code = -2;
};

// The dictionary is allocated once and never deleted, so no static destructor drops a Python
// reference after the interpreter has shut down.
nb::object coded_columns() {
    static nb::object *held = new nb::object(nb::dict());
    return *held;
}

nb::object codes_of(nb::handle frame, nb::handle column_values, const std::string &column) {
    nb::dict held = nb::borrow<nb::dict>(coded_columns());
    nb::object key = nb::make_tuple(nb::int_((intptr_t)frame.ptr()), nb::str(column.c_str(), column.size()));
    if (held.contains(key)) {
        // The key holds the frame's address, which a later frame can reuse, so the weak reference
        // must still lead to this very frame.
        nb::object entry = held[key];
        if (entry[0]().is(frame)) return entry[1];
    }
    nb::object factorized = imp("pandas.factorize")(column_values);
    nb::object reference = imp("weakref.ref")(frame);
    held[key] = nb::make_tuple(reference, factorized);
    // Drops the entry when the frame dies; the None default keeps pop from raising if the key is
    // already gone.
    imp("weakref.finalize")(frame, held.attr("pop"), key, nb::none());
    return factorized;
}

// Values b, None, a factorize to codes 0, -1, 1 with uniques b, a: the literal a gets code 1,
// while z keeps -2, which differs even from the -1 of missing values.
Coded coded(nb::handle frame, nb::handle column_values, const Clause &clause) {
    nb::object factorized = codes_of(frame, column_values, clause.column);
    Coded result;
    result.codes = factorized[0];
    nb::str literal(clause.text.c_str(), clause.text.size());
    long long position = 0;
    for (nb::handle unique : factorized[1]) {
        if (nb::isinstance<nb::str>(unique) && py_eq(unique, literal)) {
            result.code = position;
            break;
        }
        ++position;
    }
    return result;
}

}  // namespace

nb::object native_mask(nb::handle frame, nb::handle condition, const PrefixMask &prefix_mask) {
    if (!nb::isinstance<nb::str>(condition)) return nb::object();
    std::string text = nb::cast<std::string>(condition);
    kernels::ConditionCheck verdict;
    {
        nb::gil_scoped_release unlocked;
        verdict = kernels::check_condition(text);
    }
    if (!verdict.ok || verdict.empty) return nb::object();
    // the last clause of a conjunction, and the text of the clauses before it
    const kernels::Node &tree = verdict.tree;
    const kernels::Node *last = &tree;
    std::string prefix;
    if (tree.kind == kernels::NodeKind::AllOf) {
        last = &tree.children.back();
        // For three clauses A, B and C the prefix runs from the start of A to the end of B, with
        // the text between them unchanged.
        const size_t begin = tree.children.front().begin, end = tree.children[tree.children.size() - 2].end;
        prefix = text.substr(begin, end - begin);
    }
    Clause clause;
    if (!read_clause(*last, clause)) return nb::object();
    // Codes follow first appearance, not alphabetical order, so <= and > on them would say nothing
    // about the strings.
    if (clause.is_text && clause.op != kernels::ClauseOp::Equal && clause.op != kernels::ClauseOp::NotEqual)
        return nb::object();
    nb::str column(clause.column.c_str(), clause.column.size());
    if (!py_contains(frame.attr("columns"), column)) return nb::object();
    nb::object values = getitem(frame, column);
    if (!zq::isinstance(values, imp("pandas.Series"))) return nb::object();  // a repeated column label
    nb::object dtype = values.attr("dtype");
    // Pandas extension types, such as categoricals, have a dtype that is not a numpy.dtype and are
    // left to the caller.
    if (!zq::isinstance(dtype, imp("numpy.dtype"))) return nb::object();
    char kind = nb::cast<std::string>(dtype.attr("kind"))[0];
    nb::object buffer;
    double literal = clause.number;
    kernels::ClauseOp op = clause.op;
    if (clause.is_text) {
        if (kind != 'O') return nb::object();
        Coded codes = coded(frame, values, clause);
        buffer = codes.codes;
        literal = (double)codes.code;
    } else {
        if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') return nb::object();
        buffer = values.attr("to_numpy")();
    }
    arrays::NumericView view;
    if (!arrays::numeric_view(buffer, view)) return nb::object();
    nb::object parent;
    if (!prefix.empty()) {
        parent = prefix_mask(nb::str(prefix.c_str(), prefix.size()));
        if (!parent.is_valid()) return nb::object();
        parent = imp("numpy.ascontiguousarray")(parent, nb::arg("dtype") = imp("builtins.bool"));
        // The parent is read row by row beside the column, so its length must match.
        if (py_len(parent) != view.view.size) return nb::object();
    }
    nb::object result = bool_array((size_t)view.view.size);
    uint8_t *out = bytes_of(result);
    const uint8_t *parent_bytes = parent.is_valid() ? bytes_of(parent) : nullptr;
    {
        nb::gil_scoped_release unlocked;
        kernels::clause_mask(view.view, op, literal, clause.negated, parent_bytes, out);
    }
    return result;
}

}  // namespace clause_masks
}  // namespace zq
