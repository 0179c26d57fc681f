// Module zorq_quorvel.engine.anomaly_detection.data_firewall.data_guardian:
// guardians that enforce recommendation texts on a data frame.
//
// The threshold guardian reads a minimum and a maximum out of each feature's
// text and checks the feature's column against them with one vectorised
// comparison per bound; every violation of every feature goes into one error.
#include "engine/anomaly_detection/data_firewall/data_guardian.h"
#include "host/host.h"

#include <string>
#include <utility>
#include <vector>

using namespace zq;

namespace {

// A whole number as written: optional sign, digits with an optional
// fraction (or a fraction alone), optional exponent. The number must not be
// glued to a word on its left, so the digits of a name such as x2 are no
// number.
const char *kNumberPattern = R"((?<![A-Za-z0-9_.])[-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?)";
// A quoted name ('...'), whose digits say nothing about a threshold.
const char *kQuotedPattern = R"('[^']*')";

nb::object compiled(const char *pattern) { return imp("re.compile")(pattern); }

struct Span {
    Py_ssize_t start, end;
};

// The [start, end) spans of the quoted names of the text.
std::vector<Span> quoted_spans(nb::handle text) {
    std::vector<Span> spans;
    for (nb::handle match : compiled(kQuotedPattern).attr("finditer")(text))
        spans.push_back({nb::cast<Py_ssize_t>(match.attr("start")()), nb::cast<Py_ssize_t>(match.attr("end")())});
    return spans;
}

bool inside(const std::vector<Span> &spans, Py_ssize_t position) {
    for (const Span &span : spans)
        if (position >= span.start && position < span.end) return true;
    return false;
}

struct Number {
    Py_ssize_t start;
    nb::object text;
};

// The numbers of the text outside quoted names, left to right.
std::vector<Number> numbers_of(nb::handle text, const std::vector<Span> &spans) {
    std::vector<Number> numbers;
    for (nb::handle match : compiled(kNumberPattern).attr("finditer")(text)) {
        Py_ssize_t start = nb::cast<Py_ssize_t>(match.attr("start")());
        if (!inside(spans, start)) numbers.push_back({start, match.attr("group")()});
    }
    return numbers;
}

// Position just after the first occurrence of `word` in `haystack` outside
// the quoted names, or -1 when it does not occur there.
Py_ssize_t after_word(nb::handle haystack, const char *word, const std::vector<Span> &spans) {
    Py_ssize_t from = 0;
    Py_ssize_t length = static_cast<Py_ssize_t>(std::string(word).size());
    while (true) {
        Py_ssize_t found = nb::cast<Py_ssize_t>(haystack.attr("find")(word, from));
        if (found < 0) return -1;
        if (!inside(spans, found)) return found + length;
        from = found + 1;
    }
}

// The numbers that start at or after `position`.
std::vector<Number> numbers_from(const std::vector<Number> &numbers, Py_ssize_t position) {
    std::vector<Number> rest;
    for (const Number &number : numbers)
        if (number.start >= position) rest.push_back(number);
    return rest;
}

nb::object as_double(const Number &number) { return imp("builtins.float")(number.text); }

// The first number after `word`, stored under `key` when there is one.
void set_first_after(nb::dict &thresholds, const char *key, nb::handle haystack, const char *word,
                     const std::vector<Span> &spans, const std::vector<Number> &numbers) {
    Py_ssize_t position = after_word(haystack, word, spans);
    if (position < 0) return;
    std::vector<Number> rest = numbers_from(numbers, position);
    if (!rest.empty()) thresholds[key] = as_double(rest.front());
}

// The thresholds that one recommendation text states. The rules apply in
// order and a later one overwrites an earlier one: "below" and "above" each
// take the first number after the word, "between" the two numbers after it,
// and an outlier text the numbers after its "Minimum threshold" and
// "Maximum threshold" phrases.
nb::dict parse_thresholds(nb::handle self, nb::handle recommendation) {
    (void)self;
    std::vector<Span> spans = quoted_spans(recommendation);
    std::vector<Number> numbers = numbers_of(recommendation, spans);
    nb::dict thresholds;
    if (numbers.empty()) return thresholds;
    nb::object lowered = recommendation.attr("lower")();
    set_first_after(thresholds, "min", lowered, "below", spans, numbers);
    set_first_after(thresholds, "max", lowered, "above", spans, numbers);
    Py_ssize_t between = after_word(lowered, "between", spans);
    if (between >= 0) {
        std::vector<Number> rest = numbers_from(numbers, between);
        if (rest.size() >= 2) {
            thresholds["min"] = as_double(rest[0]);
            thresholds["max"] = as_double(rest[1]);
        }
    }
    bool outlier_text = after_word(recommendation, "Minimum threshold", spans) >= 0 &&
                        after_word(recommendation, "Maximum threshold", spans) >= 0;
    if (outlier_text) {
        set_first_after(thresholds, "min", recommendation, "Minimum threshold", spans, numbers);
        set_first_after(thresholds, "max", recommendation, "Maximum threshold", spans, numbers);
    }
    return thresholds;
}

// Whether any value of the column is strictly beyond the bound (one
// element-wise comparison; NaN compares false).
bool any_beyond(nb::handle column, nb::handle bound, bool below) {
    nb::object mask = below ? column.attr("__lt__")(bound) : column.attr("__gt__")(bound);
    return truthy(mask.attr("any")());
}

nb::str violation(nb::handle feature, const char *side, const char *bound_name, nb::handle bound) {
    std::string text = "Feature '" + str(feature) + "' has values " + side + " the " + bound_name +
                       " threshold of " + str(bound) + ".";
    return nb::str(text.c_str());
}

void apply_thresholds(nb::handle self, nb::handle recommendations) {
    nb::object data = self.attr("data");
    nb::list violations;
    for (nb::handle item : recommendations.attr("items")()) {
        auto [feature, text] = unpack_to<2>(item);
        if (!py_contains(data.attr("columns"), feature)) continue;
        nb::object thresholds = parse_thresholds(self, text);
        nb::object column = getitem(data, feature);
        if (py_contains(thresholds, nb::str("min"))) {
            nb::object minimum = thresholds["min"];
            if (any_beyond(column, minimum, true)) violations.append(violation(feature, "below", "minimum", minimum));
        }
        if (py_contains(thresholds, nb::str("max"))) {
            nb::object maximum = thresholds["max"];
            if (any_beyond(column, maximum, false)) violations.append(violation(feature, "above", "maximum", maximum));
        }
    }
    if (py_len(violations) == 0) return;
    nb::object message = nb::str("Data validation failed:\n") + nb::str("\n").attr("join")(violations);
    nb::object error = firewall::data_validation_error_class.get();
    PyErr_SetObject(error.ptr(), message.ptr());
    throw nb::python_error();
}

void init_guardian(nb::handle self, nb::handle data) { self.attr("data") = data; }

// ------------------------------------------------------------ binding

nb::object def_base_guardian(nb::module_ &m) {
    ClassNs ns(m, "BaseDataGuardian", "Interface of the guardians that enforce recommendations on a data frame.");
    ns.method("__init__", Sig().self().at("data", "pd.DataFrame"), &init_guardian);
    ns.abstract("apply_recommendations", Sig().self().at("recommendations", "Dict[str, Any]").returns(nb::none()),
                "Checks the data frame against the recommendations; raises on a violation.");
    return ns.make_abc(imp("abc.ABC"));
}

nb::object def_threshold_guardian(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "ThresholdGuardian", "Enforces the minimum and maximum that recommendation texts state.");
    ns.method("apply_recommendations", Sig().self().at("recommendations", "Dict[str, Any]").returns(nb::none()),
              &apply_thresholds,
              "Raises DataValidationError listing every feature whose values break its thresholds.");
    ns.method("_parse_thresholds", Sig().self().at("recommendation", "str").returns("Dict[str, float]"),
              &parse_thresholds,
              "The minimum and maximum that one recommendation text states.");
    return ns.make_abc(base);
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_data_firewall_data_guardian,
          "zorq_quorvel.engine.anomaly_detection.data_firewall.data_guardian") {
    firewall::data_validation_error_class.define(
        m, make_exception(m, "DataValidationError", nb::handle(PyExc_Exception),
                          "Raised when data breaks the thresholds of its recommendations."));
    nb::object base = def_base_guardian(m);
    m.attr("BaseDataGuardian") = base;
    m.attr("ThresholdGuardian") = def_threshold_guardian(m, base);
}
