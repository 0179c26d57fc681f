// The text of a segment condition, as every back end reads it.
#include "core/datasets/condition_text_support.h"

#include <string>

namespace zq {
namespace conditions {

namespace {

// The position (counted from 1) of the first lone surrogate of a text that
// failed to encode, or 0 when there is none.
Py_ssize_t first_surrogate(nb::handle text) {
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 character = PyUnicode_ReadChar(text.ptr(), i);
        if (character >= 0xD800 && character <= 0xDFFF) return i + 1;
    }
    return 0;
}

}  // namespace

std::string condition_text(nb::handle condition) {
    if (!nb::isinstance<nb::str>(condition))
        raise_type_error("A condition must be a text, not " +
                         nb::cast<std::string>(nb::str(condition.type().attr("__name__"))) + ".");
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(condition.ptr(), &size);
    if (!data) {
        nb::python_error encoding_error;
        if (!encoding_error.matches(PyExc_UnicodeEncodeError)) throw encoding_error;
        // the exact text as a plain str (the caller's object may be a subclass)
        nb::object plain = checked(PyUnicode_FromObject(condition.ptr()));
        raise_value_error("The condition " + zq::repr(plain) +
                          " holds a lone surrogate at position " + std::to_string(first_surrogate(condition)) +
                          ", which is not a character; write the character itself.");
    }
    return std::string(data, static_cast<size_t>(size));
}

nb::str plain_condition(nb::handle condition) {
    std::string text = condition_text(condition);
    return nb::str(text.c_str(), text.size());
}

bool is_blank(nb::handle condition) {
    std::string text = condition_text(condition);
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

std::optional<std::string> moment_of_text(const std::string &text) {
    try {
        nb::list texts;
        texts.append(nb::str(text.c_str(), text.size()));
        nb::object moments = kw_call(imp("pandas.array"), {texts}, {{"dtype", nb::str("datetime64[ns]")}});
        nb::object moment = moments[0];
        if (moment.is(imp("pandas.NaT"))) return std::nullopt;
        return zq::str(
            kw_call(moment.attr("isoformat"), {}, {{"sep", nb::str(" ")}, {"timespec", nb::str("microseconds")}}));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        return std::nullopt;
    }
}

std::vector<kernels::KindClash> require_comparable_kinds(
    nb::handle plain, const kernels::Node &tree, const std::function<kernels::ValueKind(const std::string &)> &kind_of,
    const std::function<bool(const kernels::KindClash &)> &answered) {
    std::vector<kernels::KindClash> clashes = kernels::kind_clashes(tree, kind_of);
    for (const kernels::KindClash &clash : clashes) {
        const kernels::Node &literal = *clash.literal;
        const kernels::ValueKind given_kind = kernels::literal_kind(literal);
        const bool moments = clash.kind == kernels::ValueKind::Moments;
        const bool membership = clash.op == "in" || clash.op == "not in";
        bool refused = clash.ordered && !answered(clash);
        if (moments) {
            refused = given_kind == kernels::ValueKind::Text ? clash.ordered && !moment_of_text(literal.value)
                                                             : !membership;
        }
        if (!refused) continue;
        std::string given = given_kind == kernels::ValueKind::Text
                                ? "the text " + zq::repr(nb::str(literal.value.c_str(), literal.value.size()))
                            : given_kind == kernels::ValueKind::Truth ? "the truth value " + literal.value
                                                                      : "the number " + literal.value;
        if (moments && given_kind == kernels::ValueKind::Text) given += ", which reads as no date or time";
        const char *wanted = clash.kind == kernels::ValueKind::Numbers ? "a number."
                             : clash.kind == kernels::ValueKind::Truth ? "a truth value."
                             : moments ? "a date or time written as a text, such as '2020-01-31'."
                                       : "a text.";
        raise_value_error("The condition " + zq::repr(plain) + " compares the column " +
                          zq::repr(nb::str(clash.column->value.c_str(), clash.column->value.size())) +
                          ", which holds " + kernels::kind_words(clash.kind) + ", with " + given +
                          "; compare it with " + wanted);
    }
    return clashes;
}

}  // namespace conditions
}  // namespace zq
