// The rows of Spark datasets in this process, as the primitives' in_process
// entry hands them to a step that needs rows here (see
// rows_in_process_spark_support.h): pandas twins of the datasets over every
// row of each split, or the user's sample, with a Spark model's predictions
// for those rows looked up in Spark.
#include "spark/datasets/rows_in_process_spark_support.h"
#include "core/datasets/backend.h"
#include "core/datasets/bias_dataset.h"
#include "core/datasets/pandas/bias_pandas_dataset.h"
#include "core/datasets/pandas/dataset_classes_support.h"
#include "core/datasets/split_keywords_support.h"
#include "core/models/model.h"
#include "spark/datasets/base_spark_dataset_methods_support.h"

namespace zq::spark_rows {

namespace A = zq::primitives;

namespace {

// Whether the dataset is one of the Spark back end's own that keep their
// splits as Spark frames (another dataset of that back end keeps its road).
bool hands_rows_over(nb::handle dataset) {
    if (dataset.is_none() || !nb::hasattr(dataset, "data_backend")) return false;
    return py_eq(dataset.attr("data_backend"), datasets::data_backend_enum.get().attr("SPARK")) &&
           nb::hasattr(dataset, "_rows_on_driver");
}

// The rows asked for, as the Spark datasets' row transfer reads them: 0 every
// row, a positive number the seeded sample of about that many.
nb::object rows_asked(const A::Sample &sample) { return nb::int_(sample.rows > 0 ? sample.rows : 0); }

// What a Spark dataset hands over: its twin over the rows kept and the
// predictions of the model for them.
struct HandedRows {
    nb::object twin, predictions, prediction_label;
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

HandedRows rows_of(nb::handle dataset, nb::handle model, const A::Sample &sample) {
    HandedRows rows;
    if (!hands_rows_over(dataset)) {
        rows.twin = nb::borrow(dataset);
        return rows;
    }
    nb::dict handed = base_spark_dataset::rows_on_driver(dataset, model, rows_asked(sample));
    rows.twin = twin_of(dataset, handed["frames"]);
    rows.predictions = handed["predictions"];
    rows.prediction_label = handed["prediction_label"];
    return rows;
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

A::InProcessInputs rows_in_process(nb::handle dataset, nb::handle comparison, nb::handle model,
                                   const A::Sample &sample, bool with_predictions) {
    A::InProcessInputs inputs;
    inputs.dataset = nb::borrow(dataset);
    inputs.comparison = nb::borrow(comparison);
    inputs.model = nb::borrow(model);
    inputs.brought = hands_rows_over(dataset) || hands_rows_over(comparison);
    if (!inputs.brought) return inputs;
    nb::object looked_up = with_predictions ? nb::borrow(model) : nb::none();
    // the splits of both Spark datasets are counted in one aggregation and
    // their rows brought over in one transfer
    if (hands_rows_over(dataset) && hands_rows_over(comparison))
        base_spark_dataset::rows_on_driver_with(dataset, nb::make_tuple(comparison), looked_up, rows_asked(sample));
    HandedRows base = rows_of(dataset, looked_up, sample);
    HandedRows other = rows_of(comparison, looked_up, sample);
    inputs.dataset = base.twin;
    inputs.comparison = other.twin;
    // without a model the rows may still carry the predictions of a model an
    // earlier scan looked up: they are not this call's
    if (!with_predictions || model.is_none()) return inputs;
    // a Spark model's predictions, for the rows of both twins
    nb::list predicted;
    nb::object label;
    for (const HandedRows *rows : {&base, &other})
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

}  // namespace zq::spark_rows
