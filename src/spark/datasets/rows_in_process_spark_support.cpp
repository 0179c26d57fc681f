// The rows of Spark datasets in this process, as the primitives' in_process
// entry hands them to a step that needs rows here (see
// rows_in_process_spark_support.h): pandas twins of the datasets over every
// row of each split, or the user's sample, with a Spark model's predictions
// for those rows looked up in Spark.
#include "spark/datasets/rows_in_process_spark_support.h"
#include "core/datasets/backend.h"
#include "core/datasets/twin_datasets_support.h"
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

HandedRows rows_of(nb::handle dataset, nb::handle model, const A::Sample &sample) {
    HandedRows rows;
    if (!hands_rows_over(dataset)) {
        rows.twin = nb::borrow(dataset);
        return rows;
    }
    nb::dict handed = base_spark_dataset::rows_on_driver(dataset, model, rows_asked(sample));
    rows.twin = A::dataset_in_process(dataset, handed["frames"]);
    rows.predictions = handed["predictions"];
    rows.prediction_label = handed["prediction_label"];
    return rows;
}

}  // namespace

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
        nb::object frame = A::with_nullable_truth_values(
            kw_call(imp("pandas.concat"), {predicted}, {{"ignore_index", nb::bool_(true)}}));
        inputs.model = models::precalculated_model_class.get()(frame, label, model.attr("model_label"));
    }
    return inputs;
}

}  // namespace zq::spark_rows
