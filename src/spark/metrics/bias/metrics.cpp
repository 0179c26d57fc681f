// Module zorq_quorvel.spark.metrics.bias.metrics: the fairness metrics of a
// Spark frame's prediction column (demographic parity, the equal-odds rates,
// equal opportunity, individual fairness) and the metric difference between
// the privileged and the unprivileged rows, registered for both Spark frame
// classes.
//
// Individual fairness fits the neighbour model on the driver and answers the
// neighbour queries on the executors in a scalar pandas UDF; the UDF body is
// the module-level `_neighbour_distances` bound to the broadcast model and
// predictions with functools.partial, so the workers import it from this
// module by name.
#include "core/metrics/bias/metrics.h"
#include "spark/metrics/bias/metrics.h"
#include "spark/metrics/column_expressions_support.h"
#include "spark/udf_support.h"

using namespace zq;
namespace sm = zq::spark_metrics;

namespace {

nb::object mean_of_indicator(nb::handle frame, nb::handle condition) {
    return sm::first_float(frame.attr("select")(spark::functions().attr("avg")(sm::indicator(condition))));
}

nb::object true_pos_rate(nb::handle pred, nb::handle label, nb::handle positive_outcome_label, nb::handle data) {
    nb::object kept =
        data.attr("filter")(sm::equals_value(data, label, positive_outcome_label));
    return mean_of_indicator(kept, sm::equal_columns(kept, pred, label));
}

nb::object spark_demographic_parity(nb::handle pred, nb::handle positive_outcome_label, nb::handle data, nb::dict) {
    nb::object predicted_positive = sm::equals_value(data, pred, positive_outcome_label);
    return mean_of_indicator(data, predicted_positive);
}

nb::object spark_equal_odds_tpr(nb::handle pred, nb::handle label, nb::handle positive_outcome_label,
                                nb::handle data, nb::dict) {
    return true_pos_rate(pred, label, positive_outcome_label, data);
}

nb::object spark_equal_odds_tnr(nb::handle pred, nb::handle label, nb::handle negative_outcome_label,
                                nb::handle data, nb::dict) {
    return true_pos_rate(pred, label, negative_outcome_label, data);
}

nb::object spark_equal_opportunity(nb::handle pred, nb::handle label, nb::handle positive_outcome_label,
                                   nb::handle data, nb::dict) {
    return true_pos_rate(pred, label, positive_outcome_label, data);
}

// ---------------------------------------------------------------- individual fairness

// Executor side: for a batch of rows (their feature vectors, a pandas Series
// of arrays, and their predictions), the distance of each prediction from
// the mean prediction of its nearest neighbours under the broadcast model,
// the neighbours' predictions read from the broadcast array of every
// prediction in row-id order.
nb::object neighbour_distances(nb::handle model, nb::handle predictions, nb::handle width, nb::handle features,
                               nb::handle prediction) {
    nb::object matrix = imp("numpy.stack")(features.attr("to_numpy")());
    nb::object positions =
        kw_call(model.attr("value").attr("kneighbors"), {matrix}, {{"return_distance", nb::bool_(false)}});
    positions = getitem(positions, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                  nb::slice(nb::int_(0), width, nb::none())));
    nb::object neighbourhood_mean =
        kw_call(imp("numpy.mean"), {getitem(predictions.attr("value"), positions)}, {{"axis", nb::int_(1)}});
    nb::object own = kw_call(prediction.attr("to_numpy"), {}, {{"dtype", imp("numpy.float64")}});
    return imp("pandas.Series")(imp("numpy.abs")(own - neighbourhood_mean));
}

// The frame's prediction (as "prediction"), every other column but the
// label assembled into the array "feature", and a row id ("row"). The
// inputs are renamed first: the assembler reads its inputs by unquoted name.
// Feature columns that hold no numbers are refused by name, in the core's
// words; missing values are kept (as NaN) for the caller to refuse.
nb::object assembled_rows(nb::handle data, nb::handle pred, nb::handle label) {
    nb::object F = spark::functions();
    nb::list renamed, inputs, other_kinds;
    nb::list numeric = spark::numeric_type_names();
    numeric.append(nb::str("boolean"));
    for (nb::handle field : data.attr("schema").attr("fields")) {
        nb::object name = field.attr("name");
        if (py_eq(name, pred) || py_eq(name, label)) continue;
        if (!py_contains(numeric, field.attr("dataType").attr("typeName")())) other_kinds.append(nb::repr(name));
    }
    if (other_kinds.size() != 0) metrics::raise_non_numeric_features("individual_fairness", other_kinds);
    sm::require_named_column(data, pred, "pred", "data");
    if (!py_contains(numeric, spark::type_name_of(data, pred)))
        metrics::raise_non_numeric_predictions("individual_fairness", zq::repr(pred));
    for (nb::handle name : data.attr("columns")) {
        if (py_eq(name, pred) || py_eq(name, label)) continue;
        nb::str input(("input_" + std::to_string(py_len(inputs))).c_str());
        renamed.append(spark::column(name).attr("alias")(input));
        inputs.append(input);
    }
    renamed.append(spark::column(pred).attr("alias")("prediction"));
    nb::object assembler = kw_call(imp("pyspark.ml.feature.VectorAssembler"), {},
                                   {{"inputCols", inputs}, {"outputCol", nb::str("feature")},
                                    {"handleInvalid", nb::str("keep")}});
    return assembler.attr("transform")(data.attr("select")(*renamed))
        .attr("select")(F.attr("col")("prediction"),
                        imp("pyspark.ml.functions.vector_to_array")(F.attr("col")("feature")).attr("alias")("feature"),
                        F.attr("monotonically_increasing_id")().attr("alias")("row"))
        .attr("cache")();
}

// One minus the mean distance of each row's prediction from the mean
// prediction of its nearest neighbours (the row itself included); NaN below
// NUMBER_OF_NEAREST_NEIGHBORS rows, and rows with a missing feature value
// refused, as in the core. Unlike the core, the features are not scaled. The
// neighbour model is fitted on the driver from one Arrow transfer of the
// predictions and vectors (sorted by the row id); the executors answer the
// neighbour queries and Spark averages the distances, so only that mean
// comes back. Neighbour positions index the predictions in row-id order,
// never the order of a second transfer.
nb::object spark_individual_fairness(nb::handle pred, nb::handle label, nb::handle data, nb::dict) {
    nb::object F = spark::functions();
    nb::object assembled = assembled_rows(data, pred, label);
    nb::object context = data.attr("sparkSession").attr("sparkContext");
    nb::list shared;
    try {
        nb::object rows = spark::to_pandas(assembled).attr("sort_values")("row");
        nb::object predictions =
            kw_call(imp("numpy.asarray"), {getitem(rows, nb::str("prediction"))}, {{"dtype", imp("numpy.float64")}});
        nb::object width = replaceable(sm::bias_metrics_module, "NUMBER_OF_NEAREST_NEIGHBORS", sm::kNeighbourCount);
        if (py_len(rows) == 0) {
            assembled.attr("unpersist")();
            return sm::not_a_number();
        }
        nb::object vectors = imp("numpy.stack")(getitem(rows, nb::str("feature")).attr("to_numpy")());
        if (truthy(imp("numpy.isnan")(vectors).attr("any")())) metrics::raise_missing_feature_values("individual_fairness");
        if (py_gt(width, nb::int_(py_len(rows)))) {
            assembled.attr("unpersist")();
            return sm::not_a_number();
        }
        nb::object neighbours = kw_call(imp("sklearn.neighbors.NearestNeighbors"), {},
                                        {{"n_neighbors", width}, {"algorithm", nb::str("ball_tree")}});
        neighbours.attr("fit")(vectors);
        shared.append(context.attr("broadcast")(neighbours));
        shared.append(context.attr("broadcast")(predictions));
        nb::object distance = spark::scalar_pandas_udf(
            imp("functools.partial")(sm::neighbour_distances_function.get(), shared[0], shared[1], width), "double");
        nb::object mean = spark::first_value(assembled.attr("select")(
            F.attr("avg")(distance(F.attr("col")("feature"), F.attr("col")("prediction").attr("cast")("double")))));
        for (nb::handle variable : shared) variable.attr("destroy")();
        assembled.attr("unpersist")();
        if (mean.is_none()) return sm::not_a_number();
        return nb::float_(1.0 - nb::cast<double>(nb::float_(mean)));
    } catch (...) {
        try {
            for (nb::handle variable : shared) variable.attr("destroy")();
            assembled.attr("unpersist")();
        } catch (nb::python_error &) {
        }
        throw;
    }
}

// ---------------------------------------------------------------- metric difference

nb::object group_value(nb::handle metric, nb::handle rows, nb::handle pred, nb::handle label,
                       nb::handle positive_outcome_label, nb::handle negative_outcome_label) {
    return kw_call(metric, {},
                   {{"data", rows},
                    {"pred", pred},
                    {"label", label},
                    {"positive_outcome_label", positive_outcome_label},
                    {"negative_outcome_label", negative_outcome_label}})
        .attr("value");
}

// The metric on the privileged rows minus the metric on the unprivileged
// rows: a plain difference (an unprivileged value of 0 is a result like any
// other; a NaN group value gives NaN).
nb::object spark_metric_diff(nb::handle metric, nb::handle pred, nb::handle label, nb::handle protected_column,
                             nb::handle data, nb::handle privileged, nb::handle unprivileged,
                             nb::handle positive_outcome_label, nb::handle negative_outcome_label, nb::tuple,
                             nb::dict) {
    if (py_eq(metric.attr("__name__"), nb::str("individual_fairness_cf"))) return sm::not_a_number();
    nb::object privileged_rows = data.attr("filter")(sm::among_values(data, protected_column, privileged));
    nb::object unprivileged_rows = data.attr("filter")(sm::among_values(data, protected_column, unprivileged));
    nb::object privileged_value =
        group_value(metric, privileged_rows, pred, label, positive_outcome_label, negative_outcome_label);
    nb::object unprivileged_value =
        group_value(metric, unprivileged_rows, pred, label, positive_outcome_label, negative_outcome_label);
    return nb::float_(nb::cast<double>(nb::float_(privileged_value)) -
                      nb::cast<double>(nb::float_(unprivileged_value)));
}

// ================================================================ binding

void registered(nb::module_ &m, const char *factory, const char *calculation, const char *name,
                nb::handle function) {
    sm::register_for_frames(m.attr(factory), calculation, function);
    m.attr(name) = function;
}

Sig rate_sig(const char *outcome) {
    return Sig().at("pred", "str").at("label", "str").at(outcome, "object").a("data").ann(spark::frame_type())
        .stars("_").ann("Dict[str, object]").returns("float");
}

void def_imports(nb::module_ &m) {
    m.attr("__doc__") = nb::str("Bias metric calculations for spark dataframes.");
    m.attr("psf") = spark::functions();
    m.attr("SparkDataframe") = spark::frame_type();
    m.attr("SparkClassicDataframe") = spark::classic_frame_type();
    from_import(m, "typing", {"Callable", "Dict"});
    from_import(m, "zorq_quorvel.core.calculation_handlers", {"proxy_calculation_for_type"});
    from_import(m, "zorq_quorvel.core.metrics.bias", {"proxy_bias_metric"});
    from_import(m, "zorq_quorvel.core.metrics.bias.metrics", {"NUMBER_OF_NEAREST_NEIGHBORS"});
}

void def_rates(nb::module_ &m) {
    // the private helper has no catch-all of its own; the public metrics keep theirs
    m.attr("_spark_true_pos_rate") =
        fn(m, "_spark_true_pos_rate",
           Sig().at("pred", "str").at("label", "str").at("positive_outcome_label", "object").a("data")
               .ann(spark::frame_type()).returns("float"),
           &true_pos_rate);
    registered(m, "proxy_bias_metric", "demographic_parity", "spark_demographic_parity",
               fn(m, "spark_demographic_parity",
                  Sig().at("pred", "str").at("positive_outcome_label", "object").a("data").ann(spark::frame_type())
                      .stars("_").ann("Dict[str, object]").returns("float"),
                  &spark_demographic_parity, {"", "", "Share of rows predicted as the positive outcome."}));
    registered(m, "proxy_bias_metric", "equal_odds_tpr", "spark_equal_odds_tpr",
               fn(m, "spark_equal_odds_tpr", rate_sig("positive_outcome_label"), &spark_equal_odds_tpr,
                  {"", "", "True positive rate."}));
    registered(m, "proxy_bias_metric", "equal_odds_tnr", "spark_equal_odds_tnr",
               fn(m, "spark_equal_odds_tnr", rate_sig("negative_outcome_label"), &spark_equal_odds_tnr,
                  {"", "", "True negative rate."}));
    registered(m, "proxy_bias_metric", "equal_opportunity", "spark_equal_opportunity",
               fn(m, "spark_equal_opportunity", rate_sig("positive_outcome_label"), &spark_equal_opportunity,
                  {"", "", "True positive rate."}));
}

void def_individual_fairness(nb::module_ &m) {
    sm::neighbour_distances_function.define(
        m, fn(m, "_neighbour_distances",
              Sig().a("model").a("predictions").a("width").a("features").a("prediction"), &neighbour_distances,
              {"", "", "Distance of each prediction from the mean prediction of its neighbours under the broadcast "
                       "model."}));
    registered(m, "proxy_bias_metric", "individual_fairness", "spark_individual_fairness",
               fn(m, "spark_individual_fairness",
                  Sig().at("pred", "str").at("label", "str", nb::none()).a("data", nb::none()).ann(spark::frame_type()).stars("_")
                      .ann("Dict[str, object]").returns("float"),
                  &spark_individual_fairness,
                  {"", "", "Consistency of each prediction with those of its nearest neighbours."}));
}

void def_metric_diff(nb::module_ &m) {
    registered(m, "proxy_calculation_for_type", "metric_diff", "spark_metric_diff",
               fn(m, "spark_metric_diff",
                  Sig().at("metric", "Callable").at("pred", "str").at("label", "str").at("protected", "str")
                      .a("data").ann(spark::frame_type()).at("privileged", "str").at("unprivileged", "str")
                      .at("positive_outcome_label", "str").at("negative_outcome_label", "str").star("args")
                      .stars("kwargs").returns("float"),
                  &spark_metric_diff, {"", "", "The metric on the privileged rows minus the unprivileged rows."}));
}

}  // namespace

ZQ_MODULE(init_spark_metrics_bias_metrics, "zorq_quorvel.spark.metrics.bias.metrics") {
    def_imports(m);
    def_rates(m);
    def_individual_fairness(m);
    def_metric_diff(m);
}
