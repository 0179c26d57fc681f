// Module zorq_quorvel.core.metrics.accuracy.metrics: the accuracy family
// (accuracy and the true positive and true negative rates) with its registry,
// handler table and decorators.
#include "core/metrics/accuracy/metrics.h"
#include "core/metrics/family_support.h"
#include "host/arrays.h"

#include <cmath>
#include <limits>

using namespace zq;
using namespace zq::metrics;

namespace {

// Computes accuracy and the two class rates along two paths. The Python-facing functions compare
// NumPy arrays element by element, and loading the module wraps each one in the family's dispatch
// and then in its record decorator. The native path recognises those wrapped functions by
// identity, fills one tally for a pair of columns, and reads any of the three values from it.
// Callers ask builtin_accuracy_metric first, then native_accuracy_tally, and use the tally only
// when that returned true. Both paths give NaN when there are no rows to divide by.
const FamilyNames NAMES = {
    "AccuracyMetric", "Accuracy Metric dataclass storing name and value.", "ACCURACY_METRICS_REGISTRY",
    "List[Callable[..., AccuracyMetric]]", "__ACCURACY_METRIC_HANDLER_REGISTRY", "proxy_accuracy_metric",
    "register_accuracy_metric", "accuracy_metric", "reset_accuracy_metric_registry", "ACCURACY_METRICS",
};

// The share of positions where prediction and label are equal, NaN when empty.
nb::object accuracy(nb::handle pred, nb::handle label, nb::dict kwargs) {
    nb::object asarray = imp("numpy.asarray");
    // NaN equals nothing, itself included, so a missing value on either side counts as a wrong
    // prediction.
    nb::object match = equal(asarray(values_or_column("accuracy", "pred", pred, kwargs)),
                             asarray(values_or_column("accuracy", "label", label, kwargs)));
    // The length is tested first because numpy.mean of an empty array warns before it gives NaN.
    // With three matches in four rows the mean of the booleans is 0.75.
    if (py_len(match) > 0) return nb::float_(imp("numpy.mean")(match));
    return nan();
}

// Correct predictions over the rows whose label is `outcome_label`, NaN when
// there are none: the recall of that class.
nb::object class_rate(const char *metric, nb::handle pred, nb::handle label, nb::handle outcome_label,
                      nb::handle kwargs) {
    nb::object asarray = imp("numpy.asarray"), sum = imp("numpy.sum");
    nb::object pred_array = asarray(values_or_column(metric, "pred", pred, kwargs));
    nb::object label_array = asarray(values_or_column(metric, "label", label, kwargs));
    // With the default label None no number or string matches, so the count below is zero and the
    // result is NaN.
    nb::object of_class = equal(label_array, outcome_label);
    // A row counts only if it is in the class and predicted correctly. Labels 1, 1, 0, 1 with
    // predictions 1, 0, 0, 1 and class 1 give 2 correct out of 3.
    nb::object correct = sum(both(equal(pred_array, label_array), of_class));
    nb::object all = sum(of_class);
    if (!py_eq(all, nb::int_(0))) return nb::float_(divide(correct, all));
    return nan();
}

nb::object true_pos_rate(nb::handle pred, nb::handle label, nb::handle positive_outcome_label, nb::dict kwargs) {
    return class_rate("true_pos_rate", pred, label, positive_outcome_label, kwargs);
}

nb::object true_neg_rate(nb::handle pred, nb::handle label, nb::handle negative_outcome_label, nb::dict kwargs) {
    return class_rate("true_neg_rate", pred, label, negative_outcome_label, kwargs);
}

// A metric: its body under the family's dispatch, under its record decorator.
template <class F>
void def_metric(nb::module_ &m, nb::handle dispatch, const char *name, Sig sig, F &&body, const char *doc) {
    // The dispatch goes inside and the record decorator outside, so the module attribute is the
    // outermost object, the one def_metrics reads back.
    nb::object inner = fn(m, name, std::move(sig), std::forward<F>(body), FnInfo{"", "", doc});
    m.attr(name) = recorded_metric(m, NAMES, dispatch(inner));
}

#define ZQ_COLUMN_FORM                                                                                  \
    "pred, label: the predictions and the labels (arrays or Series of the same length), or the names\n" \
    "    of their columns in the frame given as data= (the form the Spark back end takes).\n"

const char *const ACCURACY_DOC =
    "The share of rows whose prediction equals the label; NaN without rows. A missing value (NaN) on\n"
    "either side counts as wrong, also against a missing value.\n\n" ZQ_COLUMN_FORM
    "On a Spark frame (data=) Spark computes the same share, a NaN or null read as missing.";

// Both arguments must be string literals, since the text is built by joining adjacent literals at
// compile time.
#define ZQ_RATE_DOC(which, keyword)                                                                     \
    "The share of correct predictions among the rows of the " which " class; NaN without such rows.\n\n" \
    ZQ_COLUMN_FORM "" keyword ": the label of that class. Here None gives NaN; on a Spark frame\n"        \
    "    (data=) it is required: Spark has no default for it."

void def_metrics(nb::module_ &m) {
    // get_proxy_metric_handler must already be an attribute of the module here; reading a missing
    // one raises and the import fails.
    accuracy_handler_lookup.define(m, m.attr("get_proxy_metric_handler"));
    nb::object dispatch = bind_shared_dispatch(m);
    m.attr("_with_accuracy_handler") = dispatch;
    def_metric(m, dispatch, "accuracy", Sig().at("pred", "T").at("label", "T").stars("kwargs").returns("float"),
               accuracy, ACCURACY_DOC);
    // Read back after def_metric, so the handle stands for the decorated function;
    // builtin_accuracy_metric compares identity and would miss it if the undecorated one were
    // stored.
    accuracy_function.define(m, m.attr("accuracy"));
    def_metric(m, dispatch, "true_pos_rate",
               Sig().at("pred", "T").at("label", "T").at("positive_outcome_label", "Optional[object]", nb::none())
                   .stars("kwargs").returns("float"),
               true_pos_rate, ZQ_RATE_DOC("positive", "positive_outcome_label"));
    true_pos_rate_function.define(m, m.attr("true_pos_rate"));
    def_metric(m, dispatch, "true_neg_rate",
               Sig().at("pred", "T").at("label", "T").at("negative_outcome_label", "Optional[object]", nb::none())
                   .stars("kwargs").returns("float"),
               true_neg_rate, ZQ_RATE_DOC("negative", "negative_outcome_label"));
    true_neg_rate_function.define(m, m.attr("true_neg_rate"));
}

}  // namespace

// ---------------------------------------------------------------- native evaluation of the built-ins

namespace zq::metrics {

namespace {

const char *const HANDLERS_REPLACEABLE = "the handler tables are module attributes back ends extend";

// An outcome label the tally compares as numpy does, with `nothing` set for
// None (no label equals it); false for any other value.
bool outcome_label(nb::handle value, bool float32_labels, kernels::OutcomeLabel &out, bool &nothing) {
    nothing = value.is_none();
    if (nothing) return true;
    // Only an exact float passes: numpy.float64 is a subclass of float and falls through to the
    // refusal, as do integer subclasses other than bool.
    if (PyFloat_CheckExact(value.ptr())) {
        out.floating = true;
        out.value = PyFloat_AS_DOUBLE(value.ptr());
    } else if (PyLong_Check(value.ptr()) && (PyLong_CheckExact(value.ptr()) || PyBool_Check(value.ptr()))) {
        int overflow = 0;
        long long integral = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        // A result of -1 is also a valid label, so it means failure only with an exception set.
        // The exception is cleared because false just sends the caller elsewhere.
        if (overflow || (integral == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        out.integral = integral;
        out.value = static_cast<double>(integral);
    } else {
        return false;
    }
    // against float32 labels numpy compares a plain number in float32: the
    // tally's double comparison agrees only for numbers float32 holds exactly
    if (!float32_labels) return true;
    // Float32 holds every integer up to 2^24 = 16777216 in magnitude. 16777217 would round to
    // 16777216 in float32 and match labels that the double comparison rejects, so it is refused.
    if (!out.floating) return out.integral >= -(int64_t(1) << 24) && out.integral <= (int64_t(1) << 24);
    // Infinities and NaN compare the same way in both widths.
    if (!std::isfinite(out.value)) return true;
    // The range test comes first because converting a double beyond float's range is undefined.
    // 0.5 survives the round trip and is accepted; 0.1 comes back as about 0.1000000015 and is
    // refused.
    return std::fabs(out.value) <= std::numeric_limits<float>::max() &&
           static_cast<double>(static_cast<float>(out.value)) == out.value;
}

}  // namespace

// Tells which built-in a callable is by object identity, so another function of the same name
// gives None. None also results when a registered handler could take over pandas frames, since the
// native tally would then bypass it.
BuiltinAccuracy builtin_accuracy_metric(nb::handle metric) {
    BuiltinAccuracy which = BuiltinAccuracy::None;
    if (metric.is(accuracy_function.get()))
        which = BuiltinAccuracy::Accuracy;
    else if (metric.is(true_pos_rate_function.get()))
        which = BuiltinAccuracy::TruePositiveRate;
    else if (metric.is(true_neg_rate_function.get()))
        which = BuiltinAccuracy::TrueNegativeRate;
    if (which == BuiltinAccuracy::None) return which;
    // Handlers are filed under the metric's name; without an entry nothing can override the
    // built-in.
    nb::object handlers = replaceable(accuracy_metrics_module, NAMES.handler_table, HANDLERS_REPLACEABLE)
                              .attr("get")(metric.attr("__name__"));
    if (handlers.is_none()) return which;
    nb::handle frame = imp("pandas.DataFrame");
    for (nb::handle registered_type : handlers) {
        // An entry that is no type cannot be tested for being a subclass, so the native path is
        // given up.
        if (!PyType_Check(registered_type.ptr())) return BuiltinAccuracy::None;
        if (PyType_IsSubtype((PyTypeObject *)registered_type.ptr(), (PyTypeObject *)frame.ptr()))
            return BuiltinAccuracy::None;
    }
    return which;
}

// Fills the tally for all three metrics in one pass. False means the columns or outcome labels are
// not a form handled here, and the tally is then left untouched, so the caller must compute the
// value another way.
bool native_accuracy_tally(nb::handle pred, nb::handle label, nb::handle positive_outcome_label,
                           nb::handle negative_outcome_label, kernels::AccuracyTally &tally) {
    if (pred.is_none() || label.is_none()) return false;
    nb::object asarray = imp("numpy.asarray");
    arrays::NumericView predictions, labels;
    if (!arrays::numeric_view(asarray(pred), predictions) || !arrays::numeric_view(asarray(label), labels))
        return false;
    // Columns of different lengths are refused before the kernel pairs them row by row.
    if (predictions.view.size != labels.view.size) return false;
    if (predictions.view.kind == kernels::NumKind::U64 || labels.view.kind == kernels::NumKind::U64) return false;
    bool float32_labels = labels.view.kind == kernels::NumKind::F32;
    kernels::OutcomeLabel positive, negative;
    bool no_positive = false, no_negative = false;
    if (!outcome_label(positive_outcome_label, float32_labels, positive, no_positive) ||
        !outcome_label(negative_outcome_label, float32_labels, negative, no_negative))
        return false;
    {
        // The kernel receives only array views and plain structs, so other Python threads can run
        // while it counts.
        nb::gil_scoped_release unlocked;
        tally = kernels::tally_accuracy(predictions.view, labels.view, positive, negative);
    }
    // A label of None leaves its OutcomeLabel at the default, which the kernel may still have
    // matched against rows. Zeroing both counts makes the rate NaN, as in class_rate.
    if (no_positive) tally.positives = tally.correct_positives = 0;
    if (no_negative) tally.negatives = tally.correct_negatives = 0;
    return true;
}

// Picks the numerator and denominator for the metric; anything but the two rates uses the overall
// counts. With 4 positives of which 3 are correct, the true positive rate is 0.75.
nb::object builtin_accuracy_value(BuiltinAccuracy metric, const kernels::AccuracyTally &tally) {
    int64_t correct = tally.correct, rows = tally.rows;
    if (metric == BuiltinAccuracy::TruePositiveRate) {
        correct = tally.correct_positives;
        rows = tally.positives;
    } else if (metric == BuiltinAccuracy::TrueNegativeRate) {
        correct = tally.correct_negatives;
        rows = tally.negatives;
    }
    // Tested before dividing, so an empty column or an absent class gives NaN.
    if (rows == 0) return nan();
    return nb::float_(static_cast<double>(correct) / static_cast<double>(rows));
}

}  // namespace zq::metrics

// The family set-up receives def_metrics as a callback, which relies on the handler lookup already
// being on the module.
ZQ_MODULE(init_core_metrics_accuracy_metrics, "zorq_quorvel.core.metrics.accuracy.metrics") {
    def_family(m, NAMES, def_metrics);
}
