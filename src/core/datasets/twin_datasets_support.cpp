// Datasets of this process over rows a back end brought over (see
// twin_datasets_support.h).
#include "core/datasets/twin_datasets_support.h"
#include "core/datasets/backend.h"
#include "core/datasets/bias_dataset.h"
#include "core/datasets/pandas/bias_pandas_dataset.h"
#include "core/datasets/pandas/dataset_classes_support.h"
#include "core/datasets/split_keywords_support.h"

namespace zq::primitives {

namespace {

// None gives an empty list. Names are copied into a new list because pandas takes a list as a
// selection of several columns, but a tuple as one label.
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

}  // namespace

nb::object dataset_in_process(nb::handle dataset, nb::handle frames) {
    bool bias = zq::isinstance(dataset, datasets::bias_dataset_class.get());
    nb::object target = dataset.attr("target_name"), prediction = dataset.attr("prediction_name");
    nb::object protected_name = bias ? nb::object(dataset.attr("protected_name")) : nb::none();
    nb::list features = listed(dataset.attr("all_feature_names"));
    nb::list categorical;
    // A protected column that is not also a feature is left out of the categorical features. With
    // features [age, city], categorical features [city, sex] and protected name sex, only city
    // stays; were sex a feature too, both would stay.
    for (nb::handle name : listed(dataset.attr("categorical_features")))
        if (protected_name.is_none() || !py_eq(name, protected_name) || py_contains(features, name)) categorical.append(name);
    nb::dict arguments;
    for (int split = 0; split < 3; ++split) {
        const datasets::SplitKeywords &keywords = datasets::kSplitKeywords[split];
        // Converted before the columns are picked, so the features, target, prediction and
        // protected values of a split share the same dtypes.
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
    // The bias class takes the three feature lists together under "col", the simple class as
    // separate keywords.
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


// Returns the given frame itself when no column needs converting, so callers must not assume a
// copy.
nb::object with_nullable_truth_values(nb::handle frame) {
    nb::object infer_dtype = imp("pandas.api.types.infer_dtype");
    nb::object kept = nb::borrow(frame);
    bool copied = false;
    for (nb::handle name : listed(frame.attr("columns"))) {
        nb::object column = getitem(kept, name);
        if (!py_eq(column.attr("dtype"), nb::str("object"))) continue;
        // Skipping missing values lets [True, None, False] count as boolean. A column of missing
        // values alone is inferred as "empty" and stays object.
        if (!py_eq(kw_call(infer_dtype, {column}, {{"skipna", nb::bool_(true)}}), nb::str("boolean"))) continue;
        // Copied once, before the first change, so the caller's frame keeps its object columns;
        // later conversions write to the same copy.
        if (!copied) kept = kept.attr("copy")();
        copied = true;
        set_frame_column(kept, name, column.attr("astype")("boolean"));
    }
    return kept;
}

}  // namespace zq::primitives
