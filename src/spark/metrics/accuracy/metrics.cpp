// Module zorq_quorvel.spark.metrics.accuracy.metrics: accuracy and the true
// positive and true negative rates of a Spark frame's prediction column,
// each one global average in Spark, registered as the accuracy family's
// handlers for both Spark frame classes; and the counts behind all three in
// one aggregation (the calculation "accuracy_counts"), which the accuracy
// scan reads so that its metrics share one pass over the rows.
#include "core/metrics/accuracy/metrics.h"
#include "spark/metrics/column_expressions_support.h"

using namespace zq;
namespace sm = zq::spark_metrics;

namespace {

constexpr PackageModule accuracy_module{"zorq_quorvel.spark.metrics.accuracy.metrics"};
ModuleObject accuracy_handler{accuracy_module, "spark_accuracy"};
ModuleObject true_pos_rate_handler{accuracy_module, "spark_true_pos_rate"};
ModuleObject true_neg_rate_handler{accuracy_module, "spark_true_neg_rate"};

// The share of the frame's rows whose prediction equals the label (a null
// or NaN on either side counts as wrong, as in the core); NaN for a frame
// without rows.
nb::object share_correct(nb::handle frame, nb::handle pred, nb::handle label) {
    nb::object hit = sm::indicator(sm::equal_columns(frame, pred, label));
    return sm::first_float(frame.attr("select")(spark::functions().attr("avg")(hit)));
}

// The share of correct predictions among the rows labelled `outcome`.
nb::object outcome_rate(nb::handle pred, nb::handle label, nb::handle outcome, nb::handle data) {
    nb::object kept =
        data.attr("filter")(sm::equals_value(data, label, outcome));
    return share_correct(kept, pred, label);
}

nb::object spark_accuracy(nb::handle pred, nb::handle label, nb::handle data, nb::dict) {
    return share_correct(data, pred, label);
}

nb::object spark_true_pos_rate(nb::handle pred, nb::handle label, nb::handle positive_outcome_label, nb::handle data,
                               nb::dict) {
    return outcome_rate(pred, label, positive_outcome_label, data);
}

nb::object spark_true_neg_rate(nb::handle pred, nb::handle label, nb::handle negative_outcome_label, nb::handle data,
                               nb::dict) {
    return outcome_rate(pred, label, negative_outcome_label, data);
}

// Whether the accuracy family answers the metric `name` on frames of the
// class `frame_type` with this module's own handler (not a caller's).
bool own_handler(nb::handle name, nb::handle frame_type) {
    nb::object handler = metrics::accuracy_handler_lookup.get()(name, frame_type);
    for (const ModuleObject *own : {&accuracy_handler, &true_pos_rate_handler, &true_neg_rate_handler})
        if (handler.is(own->get())) return true;
    return false;
}

// The counts behind accuracy and the two outcome rates in one aggregation
// over `data`, compared as the three handlers above compare (NaN and null
// equal nothing; a row counts for an outcome when its label equals that
// outcome): a dict of rows, correct, positives, correct_positives,
// negatives and correct_negatives. None when one of the metrics named in
// `metrics` has another handler for this frame class, whose answer the
// counts could not stand for.
nb::object spark_accuracy_counts(nb::handle data, nb::handle pred, nb::handle label, nb::handle positive_outcome_label,
                                 nb::handle negative_outcome_label, nb::handle metrics) {
    for (nb::handle name : metrics)
        if (!own_handler(name, data.type())) return nb::none();
    nb::object F = spark::functions();
    nb::object hit = sm::indicator(sm::equal_columns(data, pred, label));
    auto of_outcome = [&](nb::handle outcome) { return sm::indicator(sm::equals_value(data, label, outcome)); };
    nb::object positive = of_outcome(positive_outcome_label), negative = of_outcome(negative_outcome_label);
    auto total = [&F](nb::handle column, const char *name) { return F.attr("sum")(column).attr("alias")(name); };
    auto times = [](nb::handle left, nb::handle right) { return checked(PyNumber_Multiply(left.ptr(), right.ptr())); };
    nb::object row = data.attr("select")(F.attr("count")(F.attr("lit")(nb::int_(1))).attr("alias")("rows"),
                                         total(hit, "correct"), total(positive, "positives"),
                                         total(times(hit, positive), "correct_positives"),
                                         total(negative, "negatives"),
                                         total(times(hit, negative), "correct_negatives"))
                         .attr("first")();
    nb::dict counts;
    for (const char *name : {"rows", "correct", "positives", "correct_positives", "negatives", "correct_negatives"}) {
        nb::object value = getitem(row, nb::str(name));
        counts[name] = value.is_none() ? nb::int_(0) : nb::int_(value);
    }
    return counts;
}

// ================================================================ binding

// Registers under the calculation name for both frame classes, by keyword.
void registered(nb::module_ &m, const char *calculation, nb::handle function) {
    nb::object factory = replaceable(m, "proxy_accuracy_metric", sm::kFamilyProxy);
    kw_call(factory, {}, {{"calculation_name", nb::str(calculation)}, {"atype", m.attr("SparkClassicDataFrame")}})(function);
    kw_call(factory, {}, {{"calculation_name", nb::str(calculation)}, {"atype", m.attr("SparkDataframe")}})(function);
    m.attr(("spark_" + std::string(calculation)).c_str()) = function;
}

void def_imports(nb::module_ &m) {
    m.attr("__doc__") = nb::str("Accuracy metric calculations for spark dataframes.");
    m.attr("psf") = spark::functions();
    m.attr("SparkDataframe") = spark::frame_type();
    m.attr("SparkClassicDataFrame") = spark::classic_frame_type();
    from_import(m, "typing", {"Dict", "List", "Optional"});
    from_import(m, "zorq_quorvel.core.metrics.accuracy", {"proxy_accuracy_metric"});
    from_import(m, "zorq_quorvel.core.calculation_handlers", {"proxy_calculation_for_type"});
}

void def_metrics(nb::module_ &m) {
    registered(m, "accuracy",
               fn(m, "spark_accuracy", Sig().at("pred", "str").at("label", "str").a("data").ann(spark::frame_type())
                                           .stars("_").returns("float"),
                  &spark_accuracy, {"", "", "Share of rows whose prediction equals the label."}));
    registered(m, "true_pos_rate",
               fn(m, "spark_true_pos_rate",
                  Sig().at("pred", "str").at("label", "str").at("positive_outcome_label", "str")
                      .a("data").ann(spark::frame_type()).stars("_").returns("float"),
                  &spark_true_pos_rate, {"", "", "Share of correct predictions among the positive rows."}));
    registered(m, "true_neg_rate",
               fn(m, "spark_true_neg_rate",
                  Sig().at("pred", "str").at("label", "str").at("negative_outcome_label", "str")
                      .a("data").ann(spark::frame_type()).stars("_").returns("float"),
                  &spark_true_neg_rate, {"", "", "Share of correct predictions among the negative rows."}));
    accuracy_handler.define(m, m.attr("spark_accuracy"));
    true_pos_rate_handler.define(m, m.attr("spark_true_pos_rate"));
    true_neg_rate_handler.define(m, m.attr("spark_true_neg_rate"));
    nb::object counts =
        fn(m, "spark_accuracy_counts",
           Sig().a("data").ann(spark::frame_type()).at("pred", "str").at("label", "str").a("positive_outcome_label")
               .a("negative_outcome_label").at("metrics", "List[str]").returns("Optional[Dict[str, int]]"),
           &spark_accuracy_counts,
           {"", "", "The counts behind accuracy and the true positive and true negative rates in one Spark "
                    "aggregation (None when a named metric has another handler for this frame class)."});
    sm::register_for_frames(m.attr("proxy_calculation_for_type"), "accuracy_counts", counts);
}

}  // namespace

ZQ_MODULE(init_spark_metrics_accuracy_metrics, "zorq_quorvel.spark.metrics.accuracy.metrics") {
    def_imports(m);
    def_metrics(m);
}
