// The pandas twins of a Spark snapshot's datasets (see driver_rows_support.h).
#include "core/datasets/driver_rows_support.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/backend.h"
#include "core/datasets/bias_dataset.h"
#include "core/datasets/pandas/bias_pandas_dataset.h"
#include "core/datasets/pandas/dataset_classes_support.h"
#include "core/datasets/split_keywords_support.h"
#include "core/models/model.h"

namespace zq::driver_rows {

const char *const kSparkNote =
    "On a snapshot of Spark datasets this scan works in the driver on every row of the datasets,\n"
    "brought over through Arrow in one transfer (the driver needs the memory), or on a seeded sample\n"
    "of about sample_rows rows of each dataset (each split its share) when that is given, with a\n"
    "Spark model's predictions for those rows where the scan reads them.";

bool on_spark(nb::handle dataset) {
    if (dataset.is_none() || !nb::hasattr(dataset, "data_backend")) return false;
    return py_eq(dataset.attr("data_backend"), datasets::data_backend_enum.get().attr("SPARK"));
}

RowsAsked every_row_or_sample(int64_t sample_rows) {
    RowsAsked asked;
    asked.kind = sample_rows > 0 ? RowsAsked::Sampled : RowsAsked::Every;
    asked.rows = sample_rows > 0 ? sample_rows : 0;
    return asked;
}

namespace {

// The keywords that ask a Spark dataset for the rows (none for the bound:
// a dataset that replaces the methods without the keyword keeps its road).
nb::dict rows_keywords(const RowsAsked &asked) {
    nb::dict keywords;
    if (asked.kind != RowsAsked::Bounded) keywords["rows"] = nb::int_(asked.kind == RowsAsked::Every ? 0 : asked.rows);
    return keywords;
}

// Whether the dataset is a Spark dataset that can hand its rows over (one of
// the Spark back end's own; another dataset of that back end keeps its road).
// Its _rows_on_driver and _rows_on_driver_with are called through the
// dataset: the Spark back end sits above this seam, and a dataset (or a
// test) that replaces them is honoured.
bool hands_rows_over(nb::handle dataset) { return on_spark(dataset) && nb::hasattr(dataset, "_rows_on_driver"); }

// What a Spark dataset hands over: its constructor keywords with pandas
// splits, its row counts and the predictions of `model` for the rows kept.
struct DriverRows {
    nb::object twin, predictions, prediction_label;
    bool sampled = false;
};

nb::list listed(nb::handle names) {
    nb::list result;
    if (!names.is_none())
        for (nb::handle name : names) result.append(name);
    return result;
}

// The column `name` of `frame`, or None without a name.
nb::object column_or_none(nb::handle frame, nb::handle name) {
    return name.is_none() ? nb::none() : getitem(frame, name);
}

// The pandas dataset of the Spark dataset's kind and roles over the three
// frames of its rows.
nb::object twin_of(nb::handle dataset, nb::handle frames) {
    bool bias = zq::isinstance(dataset, datasets::bias_dataset_class.get());
    nb::object target = dataset.attr("target_name"), prediction = dataset.attr("prediction_name");
    nb::object protected_name = bias ? nb::object(dataset.attr("protected_name")) : nb::none();
    nb::list features = listed(dataset.attr("all_feature_names"));
    nb::list categorical;
    for (nb::handle name : listed(dataset.attr("categorical_features")))
        if (protected_name.is_none() || !py_eq(name, protected_name) || py_contains(features, name)) categorical.append(name);
    nb::dict arguments;
    for (int split = 0; split < 3; ++split) {
        const datasets::SplitKeywords &keywords = datasets::kSplitKeywords[split];
        nb::object frame = with_nullable_truth_values(getitem(frames, split));
        arguments[keywords.features] = getitem(frame, features);
        arguments[keywords.target] = column_or_none(frame, target);
        arguments[keywords.prediction] = column_or_none(frame, prediction);
        if (bias) arguments[keywords.protected_values] = column_or_none(frame, protected_name);
    }
    for (const char *role : {"target_name", "prediction_name", "name", "target_categorical", "prediction_categorical"})
        arguments[role] = dataset.attr(role);
    arguments["id_features"] = listed(dataset.attr("id_feature_names"));
    arguments["date_features"] = listed(dataset.attr("date_feature_names"));
    if (bias) {
        nb::dict columns;
        columns["features_col"] = features;
        columns["cat_col"] = categorical;
        columns["cont_col"] = listed(dataset.attr("continuous_features"));
        arguments["col"] = columns;
        arguments["protected_name"] = protected_name;
        return call_kw(datasets::bias_pandas_dataset_class.get(), nb::tuple(), arguments);
    }
    arguments["feature_names"] = features;
    arguments["categorical_features"] = categorical;
    arguments["continuous_features"] = listed(dataset.attr("continuous_features"));
    return call_kw(pandas_datasets::simple_pandas_dataset_class.get(), nb::tuple(), arguments);
}

DriverRows rows_of(nb::handle dataset, nb::handle model, const RowsAsked &asked = RowsAsked()) {
    DriverRows rows;
    if (!hands_rows_over(dataset)) {
        rows.twin = nb::borrow(dataset);
        return rows;
    }
    nb::object handed = call_kw(dataset.attr("_rows_on_driver"), nb::make_tuple(model), rows_keywords(asked));
    rows.twin = twin_of(dataset, getitem(handed, nb::str("frames")));
    rows.sampled = truthy(getitem(handed, nb::str("sampled")));
    rows.predictions = getitem(handed, nb::str("predictions"));
    rows.prediction_label = getitem(handed, nb::str("prediction_label"));
    return rows;
}

void warn_sampled(const std::string &operation) {
    std::string message = operation + " works on a sample of the Spark data: a split has more rows than "
                          "DRIVER_ROW_LIMIT, so its findings hold for the rows sampled.";
    kw_call(imp("warnings.warn"), {nb::str(message.c_str()), imp("builtins.UserWarning")}, {{"stacklevel", nb::int_(2)}});
}

}  // namespace

nb::object with_nullable_truth_values(nb::handle frame) {
    nb::object infer_dtype = imp("pandas.api.types.infer_dtype");
    nb::object kept = nb::borrow(frame);
    bool copied = false;
    for (nb::handle name : listed(frame.attr("columns"))) {
        nb::object column = getitem(kept, name);
        if (!py_eq(column.attr("dtype"), nb::str("object"))) continue;
        if (!py_eq(kw_call(infer_dtype, {column}, {{"skipna", nb::bool_(true)}}), nb::str("boolean"))) continue;
        if (!copied) kept = kept.attr("copy")();
        copied = true;
        set_frame_column(kept, name, column.attr("astype")("boolean"));
    }
    return kept;
}

nb::object dataset_on_driver(nb::handle dataset, bool &sampled) {
    DriverRows rows = rows_of(dataset, nb::none());
    sampled = sampled || rows.sampled;
    return rows.twin;
}

DriverInputs inputs_on_driver(nb::handle dataset, nb::handle comparison, nb::handle model,
                              const std::string &operation, bool with_predictions, const RowsAsked &asked) {
    DriverInputs inputs{nb::borrow(dataset), nb::borrow(comparison), nb::borrow(model)};
    if (!hands_rows_over(dataset) && !hands_rows_over(comparison)) return inputs;
    nb::object looked_up = with_predictions ? nb::borrow(model) : nb::none();
    // the splits of both Spark datasets are counted in one aggregation and
    // their rows brought over in one transfer
    if (hands_rows_over(dataset) && hands_rows_over(comparison) && nb::hasattr(dataset, "_rows_on_driver_with"))
        call_kw(dataset.attr("_rows_on_driver_with"), nb::make_tuple(nb::make_tuple(comparison), looked_up),
                rows_keywords(asked));
    DriverRows base = rows_of(dataset, looked_up, asked);
    DriverRows other = rows_of(comparison, looked_up, asked);
    if ((base.sampled || other.sampled) && asked.kind == RowsAsked::Bounded) warn_sampled(operation);
    inputs.dataset = base.twin;
    inputs.comparison = other.twin;
    // without a model the rows may still carry the predictions of a model an
    // earlier scan looked up: they are not this call's
    if (!with_predictions || model.is_none()) return inputs;
    // a Spark model's predictions, for the rows of both twins
    nb::list predicted;
    nb::object label;
    for (const DriverRows *rows : {&base, &other})
        if (rows->predictions.is_valid() && !rows->predictions.is_none()) {
            predicted.append(rows->predictions);
            label = rows->prediction_label;
        }
    if (py_len(predicted) > 0) {
        nb::object frame = with_nullable_truth_values(
            kw_call(imp("pandas.concat"), {predicted}, {{"ignore_index", nb::bool_(true)}}));
        inputs.model = models::precalculated_model_class.get()(frame, label, model.attr("model_label"));
    }
    return inputs;
}

nb::object snapshot_on_driver(nb::handle snapshot, const std::string &operation, bool with_predictions,
                              const RowsAsked &asked) {
    nb::object dataset = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
    if (!hands_rows_over(dataset) && !hands_rows_over(comparison)) return nb::borrow(snapshot);
    DriverInputs inputs =
        inputs_on_driver(dataset, comparison, snapshot.attr("model"), operation, with_predictions, asked);
    nb::object copy = imp("copy.copy")(snapshot);
    copy.attr("dataset") = inputs.dataset;
    copy.attr("comparison_dataset") = inputs.comparison;
    copy.attr("model") = inputs.model;
    return copy;
}

}  // namespace zq::driver_rows

namespace zq::primitives {

const char *const kRowsInProcessNote =
    "On Spark datasets it reads every row of each split, brought to the driver through Arrow in one\n"
    "transfer (with a Spark model's predictions for them looked up in Spark): no row is left out\n"
    "unless sample_rows is given, which keeps a seeded sample of about that many rows of each dataset,\n"
    "each split its share (a positive whole number; on datasets whose rows are already in the driver it is not used, with\n"
    "a warning).";

nb::object snapshot_in_process(nb::handle snapshot, const Sample &sample, bool with_predictions) {
    return driver_rows::snapshot_on_driver(snapshot, "", with_predictions, driver_rows::every_row_or_sample(sample.rows));
}

void warn_sample_unused(const std::string &operation) {
    std::string message = "sample_rows was not used: " + operation +
                          " read every row of its datasets, which are already in this process (a sample is drawn "
                          "only of rows brought over from Spark).";
    kw_call(imp("warnings.warn"), {nb::str(message.c_str()), imp("builtins.UserWarning")}, {{"stacklevel", nb::int_(2)}});
}

InProcessInputs inputs_in_process(nb::handle dataset, nb::handle comparison, nb::handle model, const Sample &sample,
                                  bool with_predictions) {
    InProcessInputs out;
    out.brought = driver_rows::hands_rows_over(dataset) || driver_rows::hands_rows_over(comparison);
    // every row, or the user's sample (no bound the user did not set)
    driver_rows::DriverInputs inputs = driver_rows::inputs_on_driver(
        dataset, comparison, model, "", with_predictions, driver_rows::every_row_or_sample(sample.rows));
    out.dataset = inputs.dataset;
    out.comparison = inputs.comparison;
    out.model = inputs.model;
    return out;
}

}  // namespace zq::primitives
