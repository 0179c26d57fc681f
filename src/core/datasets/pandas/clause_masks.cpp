#include "core/datasets/pandas/clause_masks.h"

#include "host/arrays.h"
#include "kernels/clause_mask.h"

#include <nanobind/ndarray.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace zq {
namespace clause_masks {

namespace {

struct Clause {
    bool negated = false;
    std::string column;
    kernels::ClauseOp op = kernels::ClauseOp::Equal;
    bool is_text = false;
    std::string text;     // the decoded text literal
    double number = 0.0;  // the numeric literal
};

// The position of the last " and " outside quoted literals and backticked
// names, or npos.
size_t last_joiner(const std::string &condition) {
    size_t found = std::string::npos;
    char quote = 0;
    for (size_t i = 0; i < condition.size(); ++i) {
        char character = condition[i];
        if (quote) {
            if (character == '\\' && quote != '`') ++i;
            else if (character == quote) quote = 0;
            continue;
        }
        if (character == '\'' || character == '"' || character == '`') {
            quote = character;
            continue;
        }
        if (condition.compare(i, 5, " and ") == 0) found = i;
    }
    return quote ? std::string::npos - 1 : found;
}

bool parse_text_literal(const std::string &literal, std::string &decoded) {
    if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return false;
    for (size_t i = 1; i + 1 < literal.size(); ++i) {
        char character = literal[i];
        if (character == '\'') return false;
        if (character != '\\') {
            decoded += character;
            continue;
        }
        if (i + 2 >= literal.size()) return false;
        char escaped = literal[++i];
        switch (escaped) {
            case '\\': decoded += '\\'; break;
            case '\'': decoded += '\''; break;
            case '"': decoded += '"'; break;
            case 'n': decoded += '\n'; break;
            case 'r': decoded += '\r'; break;
            case 't': decoded += '\t'; break;
            default: return false;
        }
    }
    return true;
}

bool parse_number(const std::string &literal, double &number) {
    if (literal == "True") return number = 1.0, true;
    if (literal == "False") return number = 0.0, true;
    if (literal.empty()) return false;
    for (char character : literal)
        if (!(std::isdigit((unsigned char)character) || character == '.' || character == '-' || character == '+' ||
              character == 'e' || character == 'E'))
            return false;
    char *end = nullptr;
    number = std::strtod(literal.c_str(), &end);
    return end == literal.c_str() + literal.size();
}

bool parse_clause(std::string clause, Clause &parsed) {
    if (clause.compare(0, 4, "not ") == 0) {
        parsed.negated = true;
        clause = clause.substr(4);
    }
    if (clause.empty() || clause[0] != '`') return false;
    size_t close = clause.find('`', 1);
    if (close == std::string::npos || close == 1) return false;
    parsed.column = clause.substr(1, close - 1);
    std::string rest = clause.substr(close + 1);
    static const std::pair<const char *, kernels::ClauseOp> operators[] = {
        {" == ", kernels::ClauseOp::Equal}, {" != ", kernels::ClauseOp::NotEqual},
        {" <= ", kernels::ClauseOp::AtMost}, {" > ", kernels::ClauseOp::Above}};
    for (const auto &[symbol, op] : operators) {
        std::string written = symbol;
        if (rest.compare(0, written.size(), written) != 0) continue;
        parsed.op = op;
        std::string literal = rest.substr(written.size());
        if (!literal.empty() && literal[0] == '\'') {
            parsed.is_text = true;
            return parse_text_literal(literal, parsed.text);
        }
        return parse_number(literal, parsed.number);
    }
    return false;
}

nb::object bool_array(size_t rows) {
    return imp("numpy.empty")(rows, nb::arg("dtype") = imp("builtins.bool"));
}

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
    size_t joiner = last_joiner(text);
    if (joiner == std::string::npos - 1) return nb::object();
    std::string prefix = joiner == std::string::npos ? "" : text.substr(0, joiner);
    Clause clause;
    if (!parse_clause(joiner == std::string::npos ? text : text.substr(joiner + 5), clause)) return nb::object();
    if (clause.is_text && clause.op != kernels::ClauseOp::Equal && clause.op != kernels::ClauseOp::NotEqual)
        return nb::object();
    nb::str column(clause.column.c_str(), clause.column.size());
    if (!py_contains(frame.attr("columns"), column)) return nb::object();
    nb::object values = getitem(frame, column);
    if (!zq::isinstance(values, imp("pandas.Series"))) return nb::object();  // a repeated column label
    nb::object dtype = values.attr("dtype");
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
