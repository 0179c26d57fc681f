// The native road of segment conditions (clause_masks_support.h): a clause's
// tree planned as a step over its column's buffer (numbers as they are,
// object columns through their factorized codes) and computed by
// kernels/clause_mask.h with the GIL released.
#include "core/datasets/pandas/clause_masks_support.h"

#include "host/arrays.h"
#include "kernels/clause_mask.h"
#include "kernels/condition_grammar.h"

#include <nanobind/ndarray.h>

#include <map>
#include <string>
#include <vector>

namespace zq {
namespace clause_masks {

namespace {

struct Clause {
    bool negated = false;
    std::string column;
    kernels::ClauseOp op = kernels::ClauseOp::Equal;
    bool is_text = false;
    std::string text;                // the text literal
    kernels::ClauseLiteral literal;  // the numeric literal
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
    if (comparison->kind != NodeKind::Compare || comparison->ops.size() != 1) return false;
    const kernels::Node &column = comparison->children[0], &literal = comparison->children[1];
    if (column.kind != NodeKind::Column || column.quote != '`') return false;
    parsed.column = column.value;
    // the four operators the trees write
    if (!kernels::clause_op_of(comparison->ops[0], parsed.op) || parsed.op == kernels::ClauseOp::Below ||
        parsed.op == kernels::ClauseOp::AtLeast)
        return false;
    switch (literal.kind) {
        case NodeKind::Text:
            parsed.is_text = true;
            parsed.text = literal.value;
            return literal.exact && (parsed.op == kernels::ClauseOp::Equal || parsed.op == kernels::ClauseOp::NotEqual);
        case NodeKind::Constant:
            if (literal.value != "True" && literal.value != "False") return false;
            parsed.literal = kernels::whole_literal(literal.value == "True" ? 1 : 0);
            return true;
        case NodeKind::Number:
            return kernels::read_clause_literal(literal.value, parsed.literal);
        default:
            return false;
    }
}

nb::object bool_array(size_t rows) {
    return imp("numpy.empty")(rows, nb::arg("dtype") = imp("builtins.bool"));
}

uint8_t *bytes_of(nb::handle array) {
    auto view = nb::cast<nb::ndarray<bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(array);
    return reinterpret_cast<uint8_t *>(view.data());
}

// Codes of an object column (per frame and column, kept while the frame lives)
nb::object coded_columns() {
    static nb::object *held = new nb::object(nb::dict());
    return *held;
}

nb::object codes_of(nb::handle frame, nb::handle column_values, const std::string &column) {
    nb::dict held = nb::borrow<nb::dict>(coded_columns());
    nb::object key = nb::make_tuple(nb::int_((intptr_t)frame.ptr()), nb::str(column.c_str(), column.size()));
    if (held.contains(key)) {
        nb::object entry = held[key];
        if (entry[0]().is(frame)) return entry[1];
    }
    nb::object factorized = imp("pandas.factorize")(column_values);
    nb::object reference = imp("weakref.ref")(frame);
    held[key] = nb::make_tuple(reference, factorized);
    imp("weakref.finalize")(frame, held.attr("pop"), key, nb::none());
    return factorized;
}

// The code of the text among the factorized uniques, -2 when none equals it.
int64_t code_of(nb::handle factorized, const std::string &text) {
    nb::str literal(text.c_str(), text.size());
    int64_t position = 0;
    for (nb::handle unique : factorized[1]) {
        if (nb::isinstance<nb::str>(unique) && py_eq(unique, literal)) return position;
        ++position;
    }
    return -2;
}

// A column as the native road reads it: its values (numbers) or codes
// (object columns), invalid when the road does not read the column.
struct ColumnBuffer {
    bool readable = false;
    bool coded = false;   // an object column, read through its codes
    nb::object values;    // the column (object columns: for the codes' uniques)
    nb::object buffer;    // what the view looks at, kept alive
    arrays::NumericView view;
};

ColumnBuffer column_buffer(nb::handle frame, const std::string &name) {
    ColumnBuffer column;
    nb::str label(name.c_str(), name.size());
    if (!py_contains(frame.attr("columns"), label)) return column;
    nb::object values = getitem(frame, label);
    if (!zq::isinstance(values, imp("pandas.Series"))) return column;  // a repeated column label
    nb::object dtype = values.attr("dtype");
    if (!zq::isinstance(dtype, imp("numpy.dtype"))) return column;
    const char kind = nb::cast<std::string>(dtype.attr("kind"))[0];
    if (kind == 'O') {
        column.coded = true;
        column.values = values;
        column.buffer = codes_of(frame, values, name)[0];
    } else if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
        column.buffer = values.attr("to_numpy")();
    } else {
        return column;
    }
    column.readable = arrays::numeric_view(column.buffer, column.view);
    return column;
}

// One clause ready for the kernel.
struct Step {
    const ColumnBuffer *column = nullptr;
    kernels::ClauseOp op = kernels::ClauseOp::Equal;
    kernels::ClauseLiteral literal;
    bool negated = false;
};

// The clause as a step over its column; false when the native road does not
// read it.
bool plan_step(nb::handle frame, const kernels::Node &node, std::map<std::string, ColumnBuffer> &columns, Step &step) {
    Clause clause;
    if (!read_clause(node, clause)) return false;
    auto found = columns.find(clause.column);
    if (found == columns.end()) found = columns.emplace(clause.column, column_buffer(frame, clause.column)).first;
    const ColumnBuffer &column = found->second;
    if (!column.readable || column.coded != clause.is_text) return false;
    step.column = &column;
    step.op = clause.op;
    step.negated = clause.negated;
    step.literal = clause.is_text ? kernels::whole_literal(code_of(codes_of(frame, column.values, clause.column), clause.text))
                                  : clause.literal;
    return kernels::comparable(column.view.view.kind, step.literal);
}

// The mask of `steps` (in reverse order: the last clause first) and-ed, one
// kernel pass each with the GIL released, into `parent` (a contiguous NumPy
// bool array of `rows` entries, or invalid: every row).
nb::object run_steps(const std::vector<Step> &steps, nb::handle parent, int64_t rows) {
    nb::object result = bool_array((size_t)rows);
    uint8_t *out = bytes_of(result);
    const uint8_t *parent_bytes = parent.is_valid() ? bytes_of(parent) : nullptr;
    {
        nb::gil_scoped_release unlocked;
        for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
            kernels::clause_mask(step->column->view.view, step->op, step->literal, step->negated, parent_bytes, out);
            parent_bytes = out;  // each clause narrows the rows of the ones before it
        }
    }
    return result;
}

// How many calls of native_mask on this thread are asking their caller for
// the mask of their clauses before the last: only the outer one asks, so the
// calls never nest more than twice, however long the chain.
thread_local int prefix_depth = 0;

}  // namespace

nb::object native_mask(nb::handle frame, nb::handle condition, const kernels::ConditionCheck &verdict,
                       const PrefixMask &prefix_mask, const PrefixMask &stored_mask) {
    if (!nb::isinstance<nb::str>(condition)) return nb::object();
    if (!verdict.ok || verdict.empty) return nb::object();
    const std::string &text = verdict.rewritten;  // the text read (the condition's own bytes)
    // the conjunction as one flat list of clauses
    const kernels::Node &tree = verdict.tree;
    std::vector<const kernels::Node *> clauses;
    if (tree.kind == kernels::NodeKind::AllOf)
        for (const kernels::Node &child : tree.children) clauses.push_back(&child);
    else
        clauses.push_back(&tree);
    const size_t count = clauses.size();
    auto prefix_text = [&](size_t clauses_before) {
        const size_t begin = clauses.front()->begin, end = clauses[clauses_before - 1]->end;
        return nb::str(text.c_str() + begin, end - begin);
    };
    // the clauses at the end that the native road reads, from the last one back
    std::map<std::string, ColumnBuffer> columns;
    std::vector<Step> steps;  // in reverse order
    Step last;
    if (!plan_step(frame, *clauses.back(), columns, last)) return nb::object();
    steps.push_back(last);
    const int64_t rows = last.column->view.view.size;
    // a mask kept for all the clauses before the last; else, at the outer
    // call only, the caller's mask of them (which it keeps for the next
    // clause a tree adds: that inner call reads its own run flat)
    nb::object parent;
    if (count > 1 && stored_mask) parent = stored_mask(prefix_text(count - 1));
    if (!parent.is_valid() && count > 1 && prefix_depth == 0) {
        ++prefix_depth;
        try {
            parent = prefix_mask(prefix_text(count - 1));
        } catch (...) {
            --prefix_depth;
            throw;
        }
        --prefix_depth;
    }
    if (!parent.is_valid()) {
        size_t first = count - 1;  // the first clause of the native run
        while (first > 0) {
            Step step;
            if (!plan_step(frame, *clauses[first - 1], columns, step) || step.column->view.view.size != rows) break;
            steps.push_back(step);
            --first;
        }
        if (first > 0) {
            parent = prefix_mask(prefix_text(first));
            if (!parent.is_valid()) return nb::object();
        }
    }
    if (parent.is_valid()) {
        parent = imp("numpy.ascontiguousarray")(parent, nb::arg("dtype") = imp("builtins.bool"));
        if (py_len(parent) != rows) return nb::object();
    }
    return run_steps(steps, parent, rows);
}

nb::object clause_mask(nb::handle frame, const kernels::Node &clause, nb::handle parent) {
    std::map<std::string, ColumnBuffer> columns;
    Step step;
    if (!plan_step(frame, clause, columns, step)) return nb::object();
    const int64_t rows = step.column->view.view.size;
    nb::object parent_mask;
    if (parent.is_valid()) {
        parent_mask = imp("numpy.ascontiguousarray")(parent, nb::arg("dtype") = imp("builtins.bool"));
        if (py_len(parent_mask) != rows) return nb::object();
    }
    return run_steps({step}, parent_mask, rows);
}

}  // namespace clause_masks
}  // namespace zq
