// The signatures the two dataset builders share (the data-frame and array
// constructors, the `dataset` and `datasets` entry points) and the
// documentation of the `dataset` entry points.
#pragma once

#include "core/datasets/builders/builder_keywords_support.h"
#include "host/host.h"

#include <string>

namespace zq {
namespace builders {

// from_dataframe(cls, x, train_valid_test_splits=(0.6, 0.2, 0.2), ..., dataset_name=None, ...
inline Sig dataframe_sig() {
    // A tuple default cannot be changed in place, so one call cannot alter what the next one sees.
    // These shares are separate from the (0.8, 0.2, 0.0) that DATASET_PARAMETERS documents for the
    // entry point: changing one leaves the other as it is.
    Sig sig = Sig().cls().at("x", "pd.DataFrame").at("train_valid_test_splits", "Tuple[float, float, float]",
                                                     nb::make_tuple(0.6, 0.2, 0.2));
    // The order of the chain is the positional order in Python, so dataset_name comes after the
    // roles. The result is returned by value, which lets it outlive the local `sig`.
    return role_params(sig).at("dataset_name", "Optional[str]", nb::none());
}

// from_split_dataframes(cls, training=None, validation=None, testing=None, ...
inline Sig split_dataframes_sig() {
    // Each frame defaults to None, so a caller may give only some of the splits. There are no
    // shares to pass, since the rows are already divided.
    Sig sig = Sig()
                  .cls()
                  .at("training", "Optional[pd.DataFrame]", nb::none())
                  .at("validation", "Optional[pd.DataFrame]", nb::none())
                  .at("testing", "Optional[pd.DataFrame]", nb::none());
    return role_params(sig);
}

// from_nparray(cls, x, feature_names, ..., random_seed=2)
inline Sig array_sig() {
    // Neither parameter has a default, so they must stay ahead of the optional ones. from_array
    // compares the length of feature_names with the second dimension of x: an array of shape (100,
    // 3) needs three names, or DatasetError is raised.
    Sig sig = Sig().cls().at("x", "np.ndarray").at("feature_names", "List[str]");
    // The shares come near the end here but straight after x in dataframe_sig, so positional
    // arguments do not carry over between the two constructors. from_array is unaffected because
    // it forwards by keyword.
    return role_params(sig)
        .at("convert_date_cols", "bool", nb::bool_(false))
        .at("datetime_format", "str", nb::str(""))
        .at("dataset_name", "Optional[str]", nb::none())
        .at("train_valid_test_splits", "Tuple[float, float, float]", nb::make_tuple(0.6, 0.2, 0.2))
        .at("random_seed", "int", nb::int_(2));
}

// from_split_nparrays(cls, training, validation, testing, feature_names, ..., dataset_name=None)
inline Sig split_arrays_sig() {
    // All three arrays are required. from_split_arrays reads the column count of each, so a split
    // without rows still needs the full width, such as shape (0, 3) for three feature names.
    Sig sig = Sig()
                  .cls()
                  .at("training", "np.ndarray")
                  .at("validation", "np.ndarray")
                  .at("testing", "np.ndarray")
                  .at("feature_names", "List[str]");
    // No shares and no random_seed follow, because nothing is drawn when the caller supplies the
    // splits.
    return role_params(sig)
        .at("convert_date_cols", "bool", nb::bool_(false))
        .at("datetime_format", "str", nb::str(""))
        .at("dataset_name", "Optional[str]", nb::none());
}

// The parameters both builders' `dataset` take, with their defaults as the
// signatures show them.
inline constexpr const char *DATASET_PARAMETERS = R"(
Parameters
----------
    features
        A pandas DataFrame with one row per record: the feature columns, and
        the target (and prediction) column when `target` is not given.
    target=None
        A DataFrame or Series of target values, placed beside `features` row
        by row. A column name is refused: name a column of `features` with
        `label` instead.
    label=None
        The column that holds the target (the outcome a model predicts).
    prediction=None
        The column that holds a model's predictions, when the data has them.
        It is kept apart from the features.
    cat_col=None
        Columns to treat as categorical.
    cont_col=None
        Columns to treat as continuous. Columns named in no role keep the
        kind a guess from their values gives them (categorical or continuous).
    id_col=None
        Identifier columns, kept apart from the features a model reads.
    date_col=None
        Date columns, kept apart from the features a model reads. Columns of a
        date-time type named in no role are taken as date columns, with a
        warning.
    train_valid_test_splits=(0.8, 0.2, 0.0)
        The shares of the rows placed in the training, validation and testing
        splits, the rows drawn at random. Shares that do not add up to 1 are
        each divided by their sum, with a warning that gives the shares used:
        (0.5, 0.2, 0.1) places 5/8, 2/8 and 1/8 of the rows, and (60, 20, 20)
        reads as (0.6, 0.2, 0.2). A share below 0 and a training share of 0
        (unless validation takes every row, (0, 1, 0)) are refused.
    random_seed=2
        The seed of that draw: the same seed gives the same splits.
    convert_date_cols=False
        Convert the columns of `date_col` to date-times (values that cannot be
        read become NaT). Other text columns that read as numbers become
        numbers in any case.
    datetime_format=''
        The format of the dates for that conversion (as pandas.to_datetime
        takes it); '' lets pandas infer it.
    name=None
        The dataset's name, as snapshots and the store show it.
    register_creation=True
        Kept for callers that pass it; it has no effect.
)";

// What both builders' `dataset` refuse; `more_names` adds to the names that
// must be columns of the data.
inline std::string dataset_refusals(const char *more_names = "") {
    // The leading newline leaves a blank line when this text follows DATASET_PARAMETERS, which
    // ends in a newline of its own. `more_names` is joined directly to "date_col", so it must
    // bring its own separator: ", extra_col" reads as "id_col or date_col, extra_col". It must not
    // be null; the empty default adds nothing.
    return std::string("\nRaises\n------\n"
                       "    TypeError\n"
                       "        `features` is no DataFrame, or `target` is neither a DataFrame nor a\n"
                       "        Series (nor None).\n"
                       "    DatasetError\n"
                       "        A name in cat_col, cont_col, id_col or date_col") +
           more_names +
           "\n        is no column of the data (the message names it and the columns there are); `label`\n"
           "        names no column; the target column has missing values (the message gives their count:\n"
           "        drop or fill those rows first); the columns have several levels (a MultiIndex).\n"
           "    ValueError\n"
           "        A column holds values of mixed types (numbers and text together).\n";
}

// dataset(cls, features, target=None, label=None, prediction=None, cat_col=None, cont_col=None, ...
inline Sig dataset_sig() {
    // Only features is required. With target left at None, the target is a column of features,
    // named through `label`.
    Sig sig = Sig().cls().at("features", "pd.DataFrame").at("target", "Optional[pd.DataFrame]", nb::none());
    return entry_role_params(sig);
}

// datasets(cls, training_features=None, ..., testing_target=None, label=None, ..., cont_col=None, ...
inline Sig datasets_sig() {
    Sig sig = Sig().cls();
    // split_frames looks these arguments up by joining a split name with "_features" or "_target",
    // so a rename here must be made there too. All six are optional to Python, but split_frames
    // raises ValueError for a target whose features are None.
    for (const char *name : {"training_features", "training_target", "validation_features", "validation_target",
                             "testing_features", "testing_target"})
        sig.at(name, "Optional[pd.DataFrame]", nb::none());
    // The loop's additions stay in `sig` because `at` changes it in place, so the roles land after
    // all six frames.
    return entry_role_params(sig);
}

}  // namespace builders
}  // namespace zq
