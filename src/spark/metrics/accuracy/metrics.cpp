// Module zorq_quorvel.spark.metrics.accuracy.metrics: accuracy and the true
// positive and true negative rates of a Spark frame's prediction column,
// each one global average in Spark, registered as the accuracy family's
// handlers for both Spark frame classes.
#include "spark/metrics/column_expressions_support.h"

using namespace zq;
namespace sm = zq::spark_metrics;

namespace {

// The share of the frame's rows whose prediction equals the label (a null
// or NaN on either side counts as wrong, as in the core); NaN for a frame
// without rows.
nb::object share_correct(nb::handle frame, nb::handle pred, nb::handle label) {
    nb::object hit = sm::indicator(sm::equals(sm::value_column(frame, pred), sm::value_column(frame, label)));
    return sm::first_float(frame.attr("select")(spark::functions().attr("avg")(hit)));
}

// The share of correct predictions among the rows labelled `outcome`.
nb::object outcome_rate(nb::handle pred, nb::handle label, nb::handle outcome, nb::handle data) {
    nb::object kept =
        data.attr("filter")(sm::equals(sm::value_column(data, label), spark::functions().attr("lit")(outcome)));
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
    from_import(m, "zorq_quorvel.core.metrics.accuracy", {"proxy_accuracy_metric"});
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
}

}  // namespace

ZQ_MODULE(init_spark_metrics_accuracy_metrics, "zorq_quorvel.spark.metrics.accuracy.metrics") {
    def_imports(m);
    def_metrics(m);
}
