// Module zorq_quorvel.core.metrics.recommender.metrics: the recommender family:
// its record, registry, handler table and decorators, and the fourteen metrics
// that score a recommender's predicted scores against actual scores, both
// given as frames of user, item and score.
//
// The per-user work (pairing predictions with labels, each user's top k,
// running hits, gains, profiles and list similarities) runs natively in one
// pass over the frames' buffers, without the interpreter lock. Rows are paired
// by (user, item) when both frames carry both columns, else by position.
//
// Each metric is wrapped twice: by the family's dispatch, which hands a frame
// of a type with a registered implementation (the Spark frames) to it, and by
// `recommender_metric`, which registers the member and makes its record.
#include "core/metrics/family_support.h"
#include "core/metrics/recommender/metrics.h"
#include "kernels/recommender.h"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

using namespace zq;
using namespace zq::metrics;
namespace R = zq::kernels::recommender;

namespace zq::metrics {

// Takes names already turned into their repr, since the join needs strings. The count picks the
// grammar: one name gives "column 'genre' holds", two give "columns 'genre', 'tag' hold". It
// stands outside the unnamed namespace below, so other translation units can link to it and raise
// the same words.
void raise_non_numeric_metadata(const nb::list &column_reprs) {
    size_t count = column_reprs.size();
    raise_value_error(std::string("The item metadata column") + (count > 1 ? "s " : " ") +
                      zq::str(nb::str(", ").attr("join")(column_reprs)) + (count > 1 ? " hold" : " holds") +
                      " no numbers: personalisation and intra_list_similarity measure the angles between item "
                      "feature vectors. Encode such a column as numbers (one-hot or codes) or drop it.");
}

// Run before a column is selected, so that a missing one is reported with its role and its frame.
// `where` ends the sentence and brings its own full stop, as in "predictions.".
void require_key_column(nb::handle frame, nb::handle name, const char *role, const char *where) {
    if (!py_contains(frame.attr("columns"), name))
        raise_value_error(std::string("Unable to find ") + role + " column \"" + zq::str(name) + "\" in " + where);
}

}  // namespace zq::metrics

namespace {

// Filled by position, so the strings must stay in the order of the fields of FamilyNames.
// add_member and the module's def_family read the same constant, which keeps the registry a metric
// joins and the one the family creates under one name.
const FamilyNames NAMES = {
    "RecommenderMetric", "Recommender Metric dataclass storing name and value.", "RECOMMENDER_METRICS_REGISTRY",
    "List[Callable[..., RecommenderMetric]]", "__RECOMMENDER_METRIC_HANDLER_REGISTRY", "proxy_recommender_metric",
    "register_recommender_metric", "recommender_metric", "reset_recommender_metric_registry", "RECOMMENDER_METRICS",
};

const char *const FRAMES_MESSAGE = "pred and label must be pandas dataframes.";

using FloatColumn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CodeColumn = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using FloatMatrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// ------------------------------------------------------------ inputs

bool is_frame(nb::handle value) { return zq::isinstance(value, imp("pandas.DataFrame")); }
// Compares the type itself, so an instance of a DataFrame subclass fails here while is_frame
// accepts it.
bool is_exact_frame(nb::handle value) { return value.type().is(imp("pandas.DataFrame")); }

// `exact` picks the stricter type test for both arguments. The ranking metrics ask for it; the
// threshold and error metrics take subclasses of DataFrame too.
void check_frames(nb::handle pred, nb::handle other, bool exact, const char *message) {
    bool valid = exact ? is_exact_frame(pred) && is_exact_frame(other) : is_frame(pred) && is_frame(other);
    if (!valid) raise_type_error(message);
}

// The first column that is neither the user nor the item column.
nb::object get_score_column(nb::handle df, nb::handle user_col, nb::handle item_col) {
    // Columns are tried in the frame's own order, so their order matters: with user_id, item_id,
    // score, rating the score is used, and a further column placed before it would be used in its
    // place.
    for (nb::handle column : df.attr("columns"))
        if (!py_eq(column, user_col) && !py_eq(column, item_col)) return nb::borrow(column);
    raise_value_error(
        "DataFrame must contain at least one column that is not a user or item column to be used as the score column.");
}

// An elementwise >= on the numpy values: a score equal to the threshold is positive and a NaN is
// not. It serves the module's Python helper only; the metrics below hand the threshold to the
// kernels.
nb::object get_binary_positives(nb::handle df, nb::handle score_col, nb::handle threshold) {
    nb::object values = imp("numpy.asarray")(getitem(df, score_col));
    return checked(PyObject_RichCompare(values.ptr(), threshold.ptr(), Py_GE));
}

// A contiguous float64 array of the values (missing values as NaN).
nb::object float_values(nb::handle values) {
    // The detour through a Series is what makes `na_value` available, so None and pandas' own
    // missing marker become NaN in the conversion to float64. The result must be contiguous
    // float64, the only layout FloatColumn takes.
    nb::object series = imp("pandas.Series")(values);
    return imp("numpy.ascontiguousarray")(
        kw_call(series.attr("to_numpy"), {}, {{"dtype", imp("numpy.float64")}, {"na_value", imp("numpy.nan")}}));
}

nb::object frame_scores(nb::handle df, nb::handle user_col, nb::handle item_col) {
    return float_values(getitem(df, get_score_column(df, user_col, item_col)));
}

// Both columns must be there: a frame with only a user or only an item column cannot be paired by
// key.
bool has_keys(nb::handle df, nb::handle user_col, nb::handle item_col) {
    nb::object columns = df.attr("columns");
    return py_contains(columns, user_col) && py_contains(columns, item_col);
}

// Non-negative integer keys below a bound that keeps the per-key tables small
// serve as their own codes; any other keys are factorized.
bool keys_are_codes(nb::handle column) {
    // Decides between two ways of coding. Only signed and unsigned integer dtypes can pass, so
    // floats, booleans and text go to factorize.
    nb::object values = imp("numpy.asarray")(column);
    std::string kind = nb::cast<std::string>(values.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u") return false;
    Py_ssize_t rows = py_len(values);
    // An empty column has to leave here, because numpy's min and max raise on an array without
    // elements.
    if (rows == 0) return true;
    double smallest = nb::cast<double>(nb::float_(values.attr("min")()));
    double largest = nb::cast<double>(nb::float_(values.attr("max")()));
    // The bound is the larger of 16 times the rows and 2^20. With 1,000 rows, 16,000 is below
    // 1,048,576, so keys up to 1,048,575 pass; with 100,000 rows the limit is 1,600,000. A single
    // larger or negative key sends the whole column to factorize, which keeps a table indexed by
    // key in proportion to the data.
    return smallest >= 0 && largest < std::max<double>(16.0 * (double)rows, 1 << 20);
}

// CodeColumn takes contiguous int64 only, so narrower and unsigned integers are converted here.
nb::object as_codes(nb::handle values) {
    return kw_call(imp("numpy.ascontiguousarray"), {values}, {{"dtype", imp("numpy.int64")}});
}

// The codes of a key column and the number of distinct codes they range over.
std::pair<nb::object, int64_t> key_codes(nb::handle column) {
    // For keys used as codes the second value is the largest key plus one, a bound on the codes
    // and not a count of the keys seen: 2, 5, 5 gives 6. After factorize it is the number of
    // distinct keys present: "b", "a", "b" becomes 0, 1, 0 with 2, and a missing key becomes -1,
    // outside the counted range.
    if (keys_are_codes(column)) {
        nb::object codes = as_codes(imp("numpy.asarray")(column));
        int64_t count = py_len(codes) == 0 ? 0 : nb::cast<int64_t>(nb::int_(codes.attr("max")())) + 1;
        return {codes, count};
    }
    nb::object factorized = imp("pandas.factorize")(column);
    return {as_codes(getitem(factorized, 0)), (int64_t)py_len(getitem(factorized, 1))};
}

// Integer codes shared by two key columns (a missing key is -1), and the
// number of distinct codes.
std::tuple<nb::object, nb::object, int64_t> shared_codes(nb::handle first, nb::handle second) {
    // Both columns must qualify. Were one used as it stands and the other factorized, the same key
    // would get different codes on the two sides and the rows would not pair.
    if (keys_are_codes(first) && keys_are_codes(second)) {
        auto first_codes = key_codes(first), second_codes = key_codes(second);
        // The larger bound covers the codes of either column.
        return {first_codes.first, second_codes.first, std::max(first_codes.second, second_codes.second)};
    }
    // Factorizing the two columns as one gives equal keys equal codes. For "a", "b" and "b", "c"
    // the codes are 0, 1, 1, 2; the split after two rows returns 0, 1 and 1, 2, with 3 distinct
    // keys.
    nb::object both = kw_call(imp("pandas.concat"), {nb::make_tuple(first, second)}, {{"ignore_index", nb::bool_(true)}});
    nb::object factorized = imp("pandas.factorize")(both);
    nb::object codes = as_codes(getitem(factorized, 0));
    // Rows of `first` come first in the joined column, so its length is where the codes are cut
    // back into two.
    Py_ssize_t split = py_len(first);
    nb::object head = checked(PySlice_New(nullptr, nb::int_(split).ptr(), nullptr));
    nb::object tail = checked(PySlice_New(nb::int_(split).ptr(), nullptr, nullptr));
    return {imp("numpy.ascontiguousarray")(getitem(codes, head)), imp("numpy.ascontiguousarray")(getitem(codes, tail)),
            (int64_t)py_len(getitem(factorized, 1))};
}

// The buffers of one frame, held alive while a kernel reads them.
struct FrameBuffers {
    // An object left unset means the frame has no such codes: pairing by position sets neither
    // users nor items, and coverage sets items only.
    nb::object users, items, scores;
    // Returns plain pointers into the numpy arrays, valid only while this struct lives. The arrays
    // already have the dtype and layout the casts ask for, so the casts need no converted copy,
    // whose memory would go away with the local view. Call it with the interpreter lock held,
    // since the casts work on Python objects.
    R::Interactions view() const {
        R::Interactions interactions;
        FloatColumn score = nb::cast<FloatColumn>(scores);
        interactions.score = score.data();
        interactions.rows = (int64_t)score.shape(0);
        // Without codes the pointer keeps the default it has in Interactions; casting an unset
        // object would fail.
        if (users.is_valid()) interactions.user = nb::cast<CodeColumn>(users).data();
        if (items.is_valid()) interactions.item = nb::cast<CodeColumn>(items).data();
        return interactions;
    }
};

// `by_key` tells the caller which kernel to run. When it is false, only the scores of the two
// sides are filled.
struct PairedFrames {
    FrameBuffers pred, label;
    bool by_key = false;
};

PairedFrames paired_frames(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col,
                           bool keys_required) {
    // The scores are read first, as either way of pairing needs them. A frame without a score
    // column therefore raises before any key is looked at.
    PairedFrames paired;
    paired.pred.scores = frame_scores(pred, user_col, item_col);
    paired.label.scores = frame_scores(label, user_col, item_col);
    // `keys_required` skips the test for the columns, so a caller passing true must have checked
    // them itself, as ranking_metric does. Otherwise one key column missing from either frame is
    // enough to pair the rows by position.
    paired.by_key = keys_required || (has_keys(pred, user_col, item_col) && has_keys(label, user_col, item_col));
    if (!paired.by_key) return paired;
    // Users and items are coded separately, each across both frames, so that a (user, item) pair
    // has the same two numbers on either side. The number of codes is not needed for pairing and
    // is dropped.
    std::tie(paired.pred.users, paired.label.users, std::ignore) =
        shared_codes(getitem(pred, user_col), getitem(label, user_col));
    std::tie(paired.pred.items, paired.label.items, std::ignore) =
        shared_codes(getitem(pred, item_col), getitem(label, item_col));
    return paired;
}

// Words the error as numpy does for arrays that do not broadcast: 3 predictions against 2 labels
// give "(3,) (2,)". Reads only the row counts, and must be called with the interpreter lock held.
[[noreturn]] void raise_unpaired(const R::Interactions &pred, const R::Interactions &label) {
    raise_value_error("operands could not be broadcast together with shapes (" + std::to_string(pred.rows) + ",) (" +
                      std::to_string(label.rows) + ",)");
}

// ------------------------------------------------------------ thresholded relevance

R::PositiveCounts positive_counts(nb::handle pred, nb::handle label, nb::handle threshold, nb::handle user_col,
                                  nb::handle item_col) {
    // Common to precision, recall_score and f1_score, which differ only in the ratio they form
    // from the three counts. All work on Python objects, the threshold's conversion included, is
    // finished before the lock is released.
    check_frames(pred, label, false, FRAMES_MESSAGE);
    PairedFrames paired = paired_frames(pred, label, user_col, item_col, false);
    double cut = nb::cast<double>(nb::float_(threshold));
    R::Interactions predicted = paired.pred.view(), actual = paired.label.view();
    // `paired` is declared before this guard and so is destroyed after it: the lock is held again
    // when its references are dropped. Moving the guard above `paired` would release Python
    // objects without the lock.
    nb::gil_scoped_release unlocked;
    if (paired.by_key) return R::positives_by_key(predicted, actual, cut);
    try {
        return R::positives_by_position(predicted.score, predicted.rows, actual.score, actual.rows, cut);
    } catch (std::length_error &) {
        // The handler runs inside the scope of `unlocked`, so the lock has to be taken again
        // before a Python error can be raised. Only pairing by position gets here; pairing by key
        // returns above.
        nb::gil_scoped_acquire locked;
        raise_unpaired(predicted, actual);
    }
}

// The cast comes before the division, since 3 / 4 in integers would be 0. A zero denominator means
// the ratio is undefined, which is reported as NaN and not as 0.
double ratio_or_nan(int64_t numerator, int64_t denominator) {
    return denominator == 0 ? NAN : (double)numerator / (double)denominator;
}

double precision(nb::handle pred, nb::handle label, nb::handle threshold, nb::handle user_col, nb::handle item_col) {
    R::PositiveCounts counts = positive_counts(pred, label, threshold, user_col, item_col);
    // The denominator is the rows predicted positive; recall_score divides the same numerator by
    // the rows actually positive. With 3 correct, 4 predicted and 5 actual, precision is 0.75 and
    // recall 0.6.
    return ratio_or_nan(counts.correct, counts.predicted);
}

double recall_score(nb::handle pred, nb::handle label, nb::handle threshold, nb::handle user_col, nb::handle item_col) {
    R::PositiveCounts counts = positive_counts(pred, label, threshold, user_col, item_col);
    return ratio_or_nan(counts.correct, counts.actual);
}

double f1_score(nb::handle pred, nb::handle label, nb::handle threshold, nb::handle user_col, nb::handle item_col) {
    R::PositiveCounts counts = positive_counts(pred, label, threshold, user_col, item_col);
    double precision_value = ratio_or_nan(counts.correct, counts.predicted);
    double recall_value = ratio_or_nan(counts.correct, counts.actual);
    // Counts are taken once and both ratios formed from them. No correct positive makes both
    // ratios 0, and the formula below would divide by their sum. With 0.75 and 0.6 the result is
    // 0.9 / 1.35, about 0.667.
    if (std::isnan(precision_value) || std::isnan(recall_value) || precision_value + recall_value == 0) return NAN;
    return 2 * precision_value * recall_value / (precision_value + recall_value);
}

// ------------------------------------------------------------ ranking at k

nb::object numpy_double(double value) { return imp("numpy.float64")(value); }

// One body for three metrics, chosen by `which`: 0 for map_at_k, 1 for mar_at_k, 2 for ndcg. The
// numbers are written out in def_ranking and must agree with the tests on `which` below.
nb::object ranking_metric(nb::handle pred, nb::handle label, nb::handle k, nb::handle threshold, nb::handle user_col,
                          nb::handle item_col, int which) {
    // The exact type is required here, so a subclass of DataFrame is refused by these metrics
    // though precision or mae would take it.
    check_frames(pred, label, true, FRAMES_MESSAGE);
    require_key_column(pred, user_col, "user", "predictions.");
    require_key_column(pred, item_col, "item", "predictions.");
    require_key_column(label, user_col, "user", "labels/ground truth.");
    require_key_column(label, item_col, "item", "labels/ground truth.");
    // The four checks above are what allow true here: a ranking is made per user, so there is no
    // falling back to pairing by position.
    PairedFrames paired = paired_frames(pred, label, user_col, item_col, true);
    // int() drops a fraction, so k=2.7 ranks the top 2.
    int64_t cut_off = nb::cast<int64_t>(nb::int_(k));
    // ndcg has no threshold and passes an empty handle. The 0.0 then only fills the variable,
    // because the ndcg kernel is not given it.
    double relevance = threshold.is_valid() ? nb::cast<double>(nb::float_(threshold)) : 0.0;
    R::Interactions predicted = paired.pred.view(), actual = paired.label.view();
    double value;
    {
        // The block ends the release of the lock before numpy_double, which calls into Python. The
        // kernel's exceptions are not caught here and leave after the guard has taken the lock
        // back.
        nb::gil_scoped_release unlocked;
        // The last argument of average_precision_at_k is true for mar_at_k alone and switches the
        // shared kernel to the recall form.
        value = which == 2 ? R::ndcg_at_k(predicted, actual, cut_off)
                           : R::average_precision_at_k(predicted, actual, cut_off, relevance, which == 1);
    }
    return numpy_double(value);
}

// ------------------------------------------------------------ rating error and catalogue

R::ErrorMeans error_means(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col) {
    // Computes the mean absolute and the root mean squared error together; mae and rmse each call
    // it and keep one field. Pairing, locking and the error for unequal lengths follow the same
    // pattern as positive_counts, so a change to one usually belongs in both.
    check_frames(pred, label, false, FRAMES_MESSAGE);
    PairedFrames paired = paired_frames(pred, label, user_col, item_col, false);
    R::Interactions predicted = paired.pred.view(), actual = paired.label.view();
    nb::gil_scoped_release unlocked;
    if (paired.by_key) return R::errors_by_key(predicted, actual);
    try {
        return R::errors_by_position(predicted.score, predicted.rows, actual.score, actual.rows);
    } catch (std::length_error &) {
        nb::gil_scoped_acquire locked;
        raise_unpaired(predicted, actual);
    }
}

// Needs no labels and no user column: `user_col` serves only to keep a user column from being
// taken for the score.
double coverage(nb::handle pred, nb::handle threshold, nb::handle user_col, nb::handle item_col) {
    if (!is_frame(pred)) raise_type_error("pred must be  a pandas dataframes.");
    FrameBuffers frame;
    frame.scores = frame_scores(pred, user_col, item_col);
    int64_t items = 0;
    // For integer keys used as codes, `items` is the largest key plus one, so it bounds the codes
    // but is not the number of distinct items: items 2, 5, 5 give 6 for two items. A missing item
    // in a factorized column has code -1.
    std::tie(frame.items, items) = key_codes(getitem(pred, item_col));
    double cut = nb::cast<double>(nb::float_(threshold));
    // The view is taken while the lock is still held, and `frame` outlives the release below, so
    // the pointers stay valid for the kernel.
    R::Interactions interactions = frame.view();
    nb::gil_scoped_release unlocked;
    return R::coverage(interactions, items, cut);
}

// ------------------------------------------------------------ similarity

struct SimilarityInputs {
    // `users` and `items` are both set here. The item codes come from the same coding as
    // `feature_items`, which is how a recommended item finds its row of features.
    FrameBuffers pred;
    nb::object feature_values, feature_items;
    // Bound on the item codes of both the predictions and the metadata.
    int64_t items = 0;
    // Plain pointers again, valid while this struct lives. The matrix is stored row by row, so
    // feature j of metadata row i is at values[i * width + j], and item[i] is that row's item
    // code.
    R::ItemFeatures features() const {
        R::ItemFeatures view;
        FloatMatrix matrix = nb::cast<FloatMatrix>(feature_values);
        view.values = matrix.data();
        view.rows = (int64_t)matrix.shape(0);
        view.width = (int64_t)matrix.shape(1);
        view.item = nb::cast<CodeColumn>(feature_items).data();
        view.items = items;
        return view;
    }
};

// Checks and converts everything the similarity kernels read. The order decides which error a
// caller sees first: frame types, key columns of the predictions, their score column, the item
// column of the metadata, then the kinds of its feature columns.
SimilarityInputs similarity_inputs(nb::handle pred, nb::handle item_metadata, nb::handle user_col,
                                   nb::handle item_col) {
    if (!is_frame(pred) || !is_frame(item_metadata))
        raise_type_error("pred and item_metadata must be pandas dataframes.");
    SimilarityInputs inputs;
    require_key_column(pred, user_col, "user", "predictions.");
    require_key_column(pred, item_col, "item", "predictions.");
    inputs.pred.scores = frame_scores(pred, user_col, item_col);
    // A new list, so removing the item column leaves the frame itself unchanged. What remains, in
    // the frame's order, are the feature columns.
    nb::object feature_cols = imp("builtins.list")(item_metadata.attr("columns"));
    try {
        feature_cols.attr("remove")(item_col);
    } catch (nb::python_error &removal) {
        // the failed removal stays attached as the cause
        if (!removal.matches(PyExc_ValueError)) throw;
        // Only list.remove's ValueError for an absent name is reworded; an error of another type,
        // say from comparing names, passes through as it is.
        raise_from(PyExc_ValueError, "Item metadata does not contain the index column " + zq::str(item_col) + ".",
                   removal);
    }
    // The metadata holds no users, so these codes need not be shared with another column.
    inputs.pred.users = key_codes(getitem(pred, user_col)).first;
    // Items are coded across both frames. Coding each frame alone could give one item two numbers
    // and join a recommendation to another item's features.
    std::tie(inputs.pred.items, inputs.feature_items, inputs.items) =
        shared_codes(getitem(pred, item_col), getitem(item_metadata, item_col));
    // Gathers every unsuitable column before raising, so that one error names them all.
    nb::list other_kinds;
    for (nb::handle column : feature_cols) {
        nb::object values = getitem(item_metadata, column);
        // a repeated column name selects a frame: its dtypes are read one by one
        nb::object dtypes = zq::isinstance(values, imp("pandas.DataFrame")) ? nb::object(values.attr("dtypes"))
                                                                            : nb::object(nb::make_tuple(values.attr("dtype")));
        // Booleans count as numeric for pandas and become 0.0 and 1.0 below. The break lists a
        // name once even when several columns under it hold no numbers.
        for (nb::handle dtype : dtypes)
            if (!truthy(imp("pandas.api.types.is_numeric_dtype")(dtype))) {
                other_kinds.append(nb::repr(column));
                break;
            }
    }
    // Has to come before the conversion to float64, which would fail on text without naming the
    // column, or turn text such as "3" into a number unnoticed.
    if (other_kinds.size() != 0) raise_non_numeric_metadata(other_kinds);
    nb::object matrix = kw_call(getitem(item_metadata, feature_cols).attr("to_numpy"), {},
                                {{"dtype", imp("numpy.float64")}, {"na_value", imp("numpy.nan")}});
    // Missing features are NaN at this point and are left for the kernel to deal with.
    inputs.feature_values = imp("numpy.ascontiguousarray")(matrix);
    return inputs;
}

// A similarity kernel over the recommendations and the item features, run without the GIL. A kernel that
// meets values that are not finite raises ValueError(`not_finite`); one that
// finds no user with recommendations, ValueError(`no_users`) when that is
// given.
template <class Kernel>
nb::object similarity_metric(nb::handle pred, nb::handle item_metadata, nb::handle k, nb::handle user_col,
                             nb::handle item_col, Kernel kernel, const char *not_finite,
                             const char *no_users) {
    // `inputs` owns the arrays that both views point into, so it has to stay in scope until the
    // kernel has returned.
    SimilarityInputs inputs = similarity_inputs(pred, item_metadata, user_col, item_col);
    int64_t cut_off = nb::cast<int64_t>(nb::int_(k));
    R::Interactions interactions = inputs.pred.view();
    R::ItemFeatures features = inputs.features();
    double value;
    // The release of the lock lies inside the try, so its guard is already gone when a handler
    // runs. The handlers can raise Python errors directly, without the second guard that
    // positive_counts needs.
    try {
        nb::gil_scoped_release unlocked;
        value = kernel(interactions, features, cut_off);
    } catch (std::domain_error &) {
        raise_value_error(not_finite);
    } catch (std::invalid_argument &) {
        // Without a `no_users` text the kernel's exception goes on unchanged, and nanobind turns
        // std::invalid_argument into a ValueError with the kernel's own message.
        if (no_users == nullptr) throw;
        raise_value_error(no_users);
    }
    return numpy_double(value);
}

nb::object personalisation(nb::handle pred, nb::handle item_metadata, nb::handle k, nb::handle user_col,
                           nb::handle item_col) {
    // Metadata holding the item column alone is let through to the kernel with a matrix of width
    // 0, where intra_list_similarity refuses it.
    return similarity_metric(
        pred, item_metadata, k, user_col, item_col, R::personalisation,
        "The users' profiles contain values that are not finite: personalisation needs finite item features and "
        "scores whose top-k sums are not zero.",
        "personalisation needs at least one user with recommendations.");
}

nb::object intra_list_similarity(nb::handle pred, nb::handle item_metadata, nb::handle k, nb::handle user_col,
                                 nb::handle item_col) {
    // no feature column: the items have no vectors to compare (the Spark
    // back end refuses such metadata in the same words)
    if (is_frame(item_metadata) && py_contains(item_metadata.attr("columns"), item_col) &&
        py_len(item_metadata.attr("columns")) == 1)
        raise_value_error("Item metadata does not contain any columns other than " + zq::str(item_col) + ".");
    // The test above looks at the metadata only when it is a frame; any other value goes on to
    // similarity_inputs, which raises the TypeError. Passing no text for missing users leaves such
    // an exception of the kernel as it is.
    return similarity_metric(pred, item_metadata, k, user_col, item_col, R::intra_list_similarity,
                             "Every recommended item needs finite features in the item metadata to measure the "
                             "similarity within a list.",
                             nullptr);
}

// ------------------------------------------------------------ drift

// The scores of a frame (its score column), or the values of any other array.
nb::object drift_values(nb::handle data, nb::handle user_col, nb::handle item_col) {
    // The column names matter for a frame only. Other input is flattened, so a 2 by 3 array counts
    // as six scores, and a single number as one.
    if (is_frame(data)) return frame_scores(data, user_col, item_col);
    return imp("numpy.ascontiguousarray")(
        kw_call(imp("numpy.asarray"), {data}, {{"dtype", imp("numpy.float64")}}).attr("ravel")());
}

// `deviation` is the population form, divided by n. Without values, `count` is 0 and both numbers
// are NaN, so callers test the count.
struct Moments {
    double mean, deviation;
    int64_t count;
};

Moments moments_of(nb::handle values) {
    // Two passes: the mean first, then the squared distances from it, both summed in long double
    // to lose less to rounding. For 1, 2, 3, 4 the mean is 2.5, the squares add up to 5 and the
    // deviation is sqrt(1.25), about 1.118. One NaN makes both results NaN.
    FloatColumn column = nb::cast<FloatColumn>(values);
    int64_t count = (int64_t)column.shape(0);
    long double sum = 0, squares = 0;
    for (int64_t row = 0; row < count; ++row) sum += column.data()[row];
    double mean = count ? (double)(sum / count) : NAN;
    for (int64_t row = 0; row < count; ++row) squares += (column.data()[row] - mean) * (column.data()[row] - mean);
    return {mean, count ? std::sqrt((double)(squares / count)) : NAN, count};
}

// Uses Python's own round, so results match what Python code gives: 2.675 becomes 2.67, as its
// binary value lies just below the half. NaN stays NaN, and a value under 0.005 is reported as 0.
double rounded(double value) { return nb::cast<double>(imp("builtins.round")(value, 2)); }

double concept_drift(nb::handle pred, nb::handle label, nb::handle pred_test, nb::handle label_test,
                     nb::handle user_col, nb::handle item_col) {
    // Tested before anything is converted, so without the later period even unsuitable training
    // data gives NaN and no error.
    if (pred_test.is_none() || label_test.is_none()) return NAN;
    // These objects must outlive the FloatColumn views and the kernel calls that read them. The
    // lock is kept throughout this function.
    nb::object train_pred = drift_values(pred, user_col, item_col), train_label = drift_values(label, user_col, item_col);
    nb::object test_pred = drift_values(pred_test, user_col, item_col);
    nb::object test_label = drift_values(label_test, user_col, item_col);
    FloatColumn train_p = nb::cast<FloatColumn>(train_pred), train_l = nb::cast<FloatColumn>(train_label);
    FloatColumn test_p = nb::cast<FloatColumn>(test_pred), test_l = nb::cast<FloatColumn>(test_label);
    if (train_p.shape(0) == 0 || test_p.shape(0) == 0) return NAN;
    // Lengths are compared before the kernel is called, so unequal ones raise numpy's words here.
    // A side with a single value is let through, as in numpy's broadcasting.
    auto rmse = [](const FloatColumn &a, const FloatColumn &b) {
        if (a.shape(0) != b.shape(0) && a.shape(0) != 1 && b.shape(0) != 1)
            raise_value_error("operands could not be broadcast together with shapes (" + std::to_string(a.shape(0)) +
                              ",) (" + std::to_string(b.shape(0)) + ",)");
        return R::errors_by_position(a.data(), (int64_t)a.shape(0), b.data(), (int64_t)b.shape(0)).rmse;
    };
    // The sign is dropped, so a later period that fits better counts as drift too: from 0.8 to 1.1
    // and from 1.1 to 0.8 both give 0.3.
    return std::fabs(rmse(test_p, test_l) - rmse(train_p, train_l));
}

double prediction_drift(nb::handle pred, nb::handle pred_test, nb::handle user_col, nb::handle item_col) {
    if (pred_test.is_none()) return NAN;
    // The temporary array lives until the end of the full expression, that is, until moments_of
    // has read it, and the result holds no pointer into it.
    Moments train = moments_of(drift_values(pred, user_col, item_col));
    Moments test = moments_of(drift_values(pred_test, user_col, item_col));
    if (train.count == 0 || test.count == 0) return NAN;
    // relative to the size of the training mean, whatever its sign
    double mean_drift = std::fabs(train.mean - test.mean) / std::max(std::fabs(train.mean), 1e-06);
    // A deviation is never negative, so it needs no fabs. The floor avoids dividing by zero for
    // constant training scores but makes the result large: a change from 0 to 0.01 counts as
    // 10,000.
    double deviation_drift = std::fabs(train.deviation - test.deviation) / std::max(train.deviation, 1e-06);
    // The two relative changes weigh the same. A mean going from 2 to 3 gives 0.5, a deviation
    // from 1 to 1.25 gives 0.25; half their sum, 0.375, is reported as 0.38.
    return rounded((mean_drift + deviation_drift) / 2);
}

double reconstruction_loss(nb::handle pred, nb::handle pred_test, nb::handle user_col, nb::handle item_col) {
    if (pred_test.is_none()) return NAN;
    nb::object train = drift_values(pred, user_col, item_col), test = drift_values(pred_test, user_col, item_col);
    FloatColumn train_values = nb::cast<FloatColumn>(train), test_values = nb::cast<FloatColumn>(test);
    // Rows beyond the shorter side are ignored, and passing `shared` for both lengths means the
    // kernel sees equal ones. Scores 1, 2, 3 against 2, 2 compare two rows, with differences 1 and
    // 0, and give 0.5.
    int64_t shared = (int64_t)std::min(train_values.shape(0), test_values.shape(0));
    if (train_values.shape(0) == 0 || test_values.shape(0) == 0) return NAN;
    return rounded(R::errors_by_position(train_values.data(), shared, test_values.data(), shared).mae);
}

// ------------------------------------------------------------ binding

// The family's dispatch decorator (the module's _with_recommender_handler),
// kept for the module's top level (never destroyed: the interpreter may be
// gone).
nb::object *recommender_dispatch = nullptr;

// Wraps a plain metric with the family's dispatch and registers the member.
void add_member(nb::module_ &m, const char *name, nb::handle plain) {
    // Needs recommender_dispatch to be set, which def_metrics does before the first member. The
    // dispatching wrapper goes inside the recording one, so a result is made into a record
    // whichever implementation produced it, and the module attribute is the outermost wrapper.
    nb::object dispatching = (*recommender_dispatch)(plain);
    m.attr(name) = recorded_metric(m, NAMES, dispatching);
}

// The order of the at() calls is the order of the Python parameters, which the bound lambda must
// follow: its arguments are matched by position, whatever their C++ names.
Sig pair_signature() { return Sig().at("pred", "T").at("label", "T"); }
// Extends the caller's signature in place and returns a reference to it. It takes no temporary,
// which is why the callers first keep their Sig in a local variable.
Sig &key_columns(Sig &sig) {
    return sig.at("user_col", "str", nb::str("user_id")).at("item_col", "str", nb::str("item_id"));
}
// Every member returns its record, RecommenderMetric(name, value), through
// the family's record decorator.
Sig finish(nb::module_ &m, Sig sig) {
    // The collected keywords reach each lambda as its last argument, `rest`. Reading
    // RecommenderMetric from the module means the record class must already be there, so this can
    // run only once def_family has made it.
    return sig.stars("_").ann("dict[str, object]").returns(m.attr("RecommenderMetric"));
}

// The further keywords a metric collects as `_`: the inputs of the other
// members, which one call passes to every member, and nothing else. Any other
// name is refused as the interpreter refuses an unexpected keyword, so that a
// misspelt one (K=1 for k=1) is not passed over in silence.
void refuse_foreign_keywords(const char *metric, nb::dict rest) {
    // Must list the inputs of all members. A new parameter on one metric has to be added here and
    // to the message below, or a call passing the same keywords to every member would be refused
    // by the others.
    static const char *const shared[] = {"pred",      "label",    "item_metadata", "relevance_threshold", "k",
                                         "pred_test", "label_test", "user_col",    "item_col"};
    // `rest` holds only names that are not parameters of the metric called, so the usual call has
    // few or none to look up. The first unknown name raises.
    for (auto entry : rest) {
        std::string name = zq::str(entry.first);
        bool known = false;
        for (const char *input : shared) known = known || name == input;
        if (!known)
            raise_type_error(std::string(metric) + "() got an unexpected keyword argument " + zq::repr(entry.first) +
                             "; the recommender metrics take pred, label, item_metadata, relevance_threshold, k, "
                             "pred_test, label_test, user_col and item_col.");
    }
}

void def_helpers(nb::module_ &m) {
    // Puts the two helpers on the module under their underscored names. They are bound directly,
    // without add_member, so they take no further keywords, join no registry and return plain
    // values.
    m.attr("_get_score_column") =
        fn(m, "_get_score_column", Sig().at("df", "pd.DataFrame").at("user_col", "str").at("item_col", "str").returns("str"),
           &get_score_column);
    m.attr("_get_binary_positives") =
        fn(m, "_get_binary_positives", Sig().at("df", "pd.DataFrame").at("score_col", "str").at("threshold", "float"),
           &get_binary_positives);
}

// ------------------------------------------------------------ documentation

const char *const FRAMES_PARAMETERS =
    "    pred: a frame of user, item and predicted score (the score is its first column that is\n"
    "        neither user_col nor item_col).\n"
    "    label: a frame of user, item and actual score (engagement). Rows pair by (user, item) when\n"
    "        both frames carry both columns, else by position.\n";
// Closes every metric's text, so it has no line break at its end, while the other parameter
// fragments end with one and can be put together in any order before it.
const char *const KEY_PARAMETERS =
    "    user_col=\"user_id\", item_col=\"item_id\": the user and item columns of the frames.\n"
    "Further keywords that are inputs of other members (k, item_metadata, pred_test, ...) are\n"
    "accepted and unused, so one call can pass the same keywords to every member; any other is\n"
    "refused.\n\n"
    "Returns RecommenderMetric(name, value).";
const char *const THRESHOLD_PARAMETER =
    "    relevance_threshold=0.5: a score at or above it is positive, in both frames.\n";

// The two back ends can differ. With 3 correct among 4 labelled positive predictions and one more
// positive prediction without a label, precision is 3 / 5 = 0.6 here and 3 / 4 = 0.75 on Spark.
const char *const POOLED_ON_SPARK =
    "On Spark frames the counts are pooled over the (user, item) pairs present in both frames (an\n"
    "inner join): a predicted pair without a label counts nowhere, where here it counts as predicted.\n";

// Only the summary varies between the three threshold metrics; the parameters and the note on
// Spark are shared, so they cannot drift apart.
std::string relevance_doc(const char *summary) {
    return std::string(summary) + "\n\nParameters:\n" + FRAMES_PARAMETERS + THRESHOLD_PARAMETER + POOLED_ON_SPARK +
           KEY_PARAMETERS;
}

// Built while the library is loaded. The fragments are plain character pointers, which are set
// before any std::string is constructed, so no text here depends on another string being ready.
const std::string PRECISION_DOC = relevance_doc(
    "Precision: of the rows predicted positive, the share also actually positive. NaN when no row\n"
    "is predicted positive.");
const std::string RECALL_DOC = relevance_doc(
    "Recall: of the rows actually positive, the share also predicted positive. NaN when no row is\n"
    "actually positive.");
const std::string F1_DOC = relevance_doc(
    "F1 score: the harmonic mean of precision and recall. NaN where precision or recall has no\n"
    "value, and where both are 0 (scikit-learn's f1_score gives 0.0 there; a recommender without\n"
    "one correct positive has no F1 here, and the scans leave a NaN untested).");
// By this definition a user whose two items, in predicted order, have gains 0 and 2 scores 2 /
// log2(3) = 1.26 against a best of 2 / log2(2) = 2, so about 0.63.
const std::string NDCG_DOC =
    std::string("Normalised discounted cumulative gain at k.\n\n"
                "For each user, the gains of the top k items (ranked by predicted score, highest first;\n"
                "ties in row order), each divided by log2(rank + 1), over the same sum for the best order\n"
                "of the user's items; then the mean over the users. The actual scores are the gains; a\n"
                "negative score (a dislike) counts as no gain, 0, so that each user's value lies in\n"
                "[0, 1]. A user without a positive gain has no value and is left out; NaN when no user has\n"
                "one. A missing label gives no gain. The best order is taken over the user's labelled items\n"
                "among its predictions; on Spark frames over every labelled item of the user, predicted or\n"
                "not. Tied scores rank in row order; on Spark frames by the item column.\n\nParameters:\n") +
    FRAMES_PARAMETERS + "    k=3: the length of each user's top list.\n" + KEY_PARAMETERS;
const std::string MAE_DOC = std::string(
    "Mean absolute error between the predicted and the actual scores of the paired rows. NaN when a\n"
    "score is missing or no row pairs (on Spark frames the pairs with a missing value are skipped, and\n"
    "the pairs of the inner join alone count). An error: small is good, so the recommender scan\n"
    "tests it from above only by default.\n\nParameters:\n") + FRAMES_PARAMETERS + KEY_PARAMETERS;
const std::string RMSE_DOC = std::string(
    "Root mean squared error between the predicted and the actual scores of the paired rows. NaN\n"
    "when a score is missing or no row pairs (on Spark frames the pairs with a missing value are\n"
    "skipped, and the pairs of the inner join alone count). An error: small is good, so the\n"
    "recommender scan tests it from above only by default.\n\nParameters:\n") + FRAMES_PARAMETERS + KEY_PARAMETERS;
// For items A, B, B, C with scores 0.9, 0.2, 0.7, 0.1 and a threshold of 0.5, A and B are
// recommended out of three, which gives 0.667. One row at the threshold is enough for an item.
const std::string COVERAGE_DOC = std::string(
    "Catalogue coverage: the share of the distinct items of pred (a missing item counting as one)\n"
    "that some row recommends at or above the threshold. NaN for a frame without rows.\n\n"
    "Parameters:\n"
    "    pred: a frame of user, item and predicted score.\n") + THRESHOLD_PARAMETER + KEY_PARAMETERS;
const char *const SIMILARITY_PARAMETERS =
    "    pred: a frame of user, item and predicted score; each user's top k items by score.\n"
    "    item_metadata: a frame of item_col and numeric item features.\n"
    "    k=3: the length of each user's top list.\n";
// Two users with the same single item have similarity 1 and give 0. Features may be negative, so
// opposite profiles have similarity -1 and the value can reach 2.
const std::string PERSONALISATION_DOC = std::string(
    "Personalisation: 1 minus the mean cosine similarity between the item profiles of the top-k\n"
    "lists of different users (each user's top-k item features weighted by the share of the score).\n"
    "Near 1, users get different items; near 0, the same ones. A zero profile has similarity 0 with\n"
    "every profile; NaN for metadata without rows or feature columns, or for a single user. Feature\n"
    "columns must hold numbers. Spark frames give the same value.\n\n"
    "Parameters:\n") + SIMILARITY_PARAMETERS + KEY_PARAMETERS;
// A list of three items has three pairs; similarities of 1, 0.5 and 0 give that user 0.5. Each
// user then weighs the same, however long the list.
const std::string INTRA_LIST_SIMILARITY_DOC = std::string(
    "Intra-list similarity: the mean cosine similarity of the item features between the items of\n"
    "each user's top-k list, averaged over the users. High values mean lists of alike items. A user\n"
    "with fewer than two items has no pair and is left out of the mean (not counted as 0); a zero\n"
    "vector has similarity 0. NaN when no user has a pair. Feature columns must hold numbers and there\n"
    "must be one. Spark frames give the same value.\n\n"
    "Parameters:\n") + SIMILARITY_PARAMETERS + KEY_PARAMETERS;
const char *const LATER_PERIOD_PARAMETERS =
    "    pred_test=None: the predicted scores of a later period (a frame, or an array of scores).\n";
const std::string CONCEPT_DRIFT_DOC = std::string(
    "Concept drift: the change of the root mean squared error between the training period (pred\n"
    "against label) and the later period (pred_test against label_test), as |rmse_test -\n"
    "rmse_train|. NaN without both later frames.\n"
    "On a Spark frame (data= a frame of pred, label and timestamp_col columns, default \"timestamp\")\n"
    "the value is the mean absolute change of the RMSE from one time window (a distinct time value) to\n"
    "the next, rounded to 2 places; NaN for fewer than two windows.\n\nParameters:\n") + FRAMES_PARAMETERS +
    LATER_PERIOD_PARAMETERS + "    label_test=None: the actual scores of the later period.\n" + KEY_PARAMETERS;
// The deviation and the floor differ between the two back ends, so equal scores need not give
// equal drift on both.
const std::string PREDICTION_DRIFT_DOC = std::string(
    "Prediction drift: the mean of the relative changes of the predicted scores' mean and standard\n"
    "deviation from pred to pred_test (each relative to the training value, at least 1e-06),\n"
    "rounded to 2 places. NaN without pred_test or without scores.\n"
    "On a Spark frame (data= with pred and timestamp_col columns) the changes are taken from one time\n"
    "window to the next, with Spark's sample standard deviation (n - 1) and a floor of 1e-10, and\n"
    "averaged; NaN for fewer than two windows.\n\nParameters:\n"
    "    pred: the predicted scores of the training period (a frame, or an array of scores).\n") +
    LATER_PERIOD_PARAMETERS + KEY_PARAMETERS;
// The two back ends measure different things under one name: differences of 1 and 3 give a mean
// absolute loss of 2 here and a mean squared loss of 5 on Spark.
const std::string RECONSTRUCTION_LOSS_DOC = std::string(
    "Reconstruction loss: the mean absolute difference between the scores of pred and pred_test,\n"
    "row by row over the rows both have, rounded to 2 places. NaN without pred_test or without\n"
    "scores.\n"
    "On a Spark frame (data= with pred and label columns) the loss is the mean squared difference of\n"
    "the two columns over the rows holding both, rounded to 2 places; NaN without such rows.\n\n"
    "Parameters:\n"
    "    pred: the predicted scores of the training period (a frame, or an array of scores).\n") +
    LATER_PERIOD_PARAMETERS + KEY_PARAMETERS;

void def_relevance(nb::module_ &m) {
    // Makes a fresh signature for each member. The threshold comes before the key columns, which
    // fixes the order of the lambdas' arguments below.
    auto relevance_sig = [&m] {
        Sig sig = pair_signature().at("relevance_threshold", "float", nb::float_(0.5));
        return finish(m, key_columns(sig));
    };
    add_member(m, "precision", fn(m, "precision", relevance_sig(),
        [](nb::handle pred, nb::handle label, nb::handle threshold, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            // Keywords are checked before any data is read, so a misspelt name fails at once.
            // Every member starts this way and passes its own name for the message.
            refuse_foreign_keywords("precision", rest); return precision(pred, label, threshold, user_col, item_col); },
        FnInfo{"", "", PRECISION_DOC}));
    add_member(m, "recall_score", fn(m, "recall_score", relevance_sig(),
        [](nb::handle pred, nb::handle label, nb::handle threshold, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            refuse_foreign_keywords("recall_score", rest); return recall_score(pred, label, threshold, user_col, item_col); },
        FnInfo{"", "", RECALL_DOC}));
    add_member(m, "f1_score", fn(m, "f1_score", relevance_sig(),
        [](nb::handle pred, nb::handle label, nb::handle threshold, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            refuse_foreign_keywords("f1_score", rest); return f1_score(pred, label, threshold, user_col, item_col); },
        FnInfo{"", "", F1_DOC}));
}

const char *const RANKING_PARAMETERS =
    "    pred: a frame of user, item and predicted score (the score is its first column that is\n"
    "        neither user_col nor item_col); each user's items are ranked by it, highest first.\n"
    "    label: a frame of user, item and actual score (engagement), paired with pred by user and item.\n"
    "    k=3: the length of each user's top list.\n"
    "    relevance_threshold=0.5: an item is relevant where its score is at or above it; an actual\n"
    "        score that is missing is not relevant.\n"
    "Tied scores rank in row order; on Spark frames by the item column. On Spark frames\n"
    "relevance_threshold defaults to 3.5 (a rating scale), not 0.5.\n";

// With relevant hits at ranks 1 and 3 of a top 3, the precisions are 1/1 and 2/3 and their mean is
// 0.833. An item that is relevant by its actual score only adds no hit but still counts in that
// average.
const std::string MAP_AT_K_DOC =
    std::string("Mean average precision at k.\n\n"
                "For each user, the precision at each actually relevant item of the top k (hits so far, a hit\n"
                "being an item relevant by both scores, over the rank), averaged over those items; then the\n"
                "mean over the users. A user with no actually relevant item in the top k is left out of the\n"
                "mean (not counted as 0); NaN when no user has one.\n\nParameters:\n") +
    RANKING_PARAMETERS + KEY_PARAMETERS;
// The same list, with hits at ranks 1 and 3, has two relevant items: the recalls are 1/2 and 2/2,
// their mean 0.75. Relevant items outside the top k do not enter the denominator.
const std::string MAR_AT_K_DOC =
    std::string("Mean average recall at k.\n\n"
                "For each user, the recall at each actually relevant item of the top k (hits so far over the\n"
                "relevant items of the top k), averaged over those items; then the mean over the users. A user\n"
                "with no actually relevant item in the top k is left out of the mean (not counted as 0); NaN\n"
                "when no user has one.\n\nParameters:\n") +
    RANKING_PARAMETERS + KEY_PARAMETERS;

void def_ranking(nb::module_ &m) {
    // ndcg is bound without the threshold. When a shared call passes relevance_threshold to it,
    // the keyword lands in `rest` and is accepted there unused.
    auto ranking_sig = [&m](bool with_threshold) {
        Sig sig = pair_signature().at("k", "int", nb::int_(3));
        if (with_threshold) sig.at("relevance_threshold", "float", nb::float_(0.5));
        return finish(m, key_columns(sig));
    };
    add_member(m, "map_at_k", fn(m, "map_at_k", ranking_sig(true),
        [](nb::handle pred, nb::handle label, nb::handle k, nb::handle threshold, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            refuse_foreign_keywords("map_at_k", rest);
            return ranking_metric(pred, label, k, threshold, user_col, item_col, 0); },
        FnInfo{"", "", MAP_AT_K_DOC}));
    add_member(m, "mar_at_k", fn(m, "mar_at_k", ranking_sig(true),
        [](nb::handle pred, nb::handle label, nb::handle k, nb::handle threshold, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            refuse_foreign_keywords("mar_at_k", rest);
            return ranking_metric(pred, label, k, threshold, user_col, item_col, 1); },
        FnInfo{"", "", MAR_AT_K_DOC}));
    add_member(m, "ndcg", fn(m, "ndcg", ranking_sig(false),
        [](nb::handle pred, nb::handle label, nb::handle k, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            refuse_foreign_keywords("ndcg", rest);
            // The empty handle stands for the absent threshold; ranking_metric tests for it before
            // converting.
            return ranking_metric(pred, label, k, nb::handle(), user_col, item_col, 2); },
        FnInfo{"", "", NDCG_DOC}));
}

void def_rating(nb::module_ &m) {
    auto error_sig = [&m] {
        Sig sig = pair_signature();
        return finish(m, key_columns(sig));
    };
    add_member(m, "mae", fn(m, "mae", error_sig(),
        [](nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            // Both errors are computed on each call and one is kept, so asking for mae and rmse
            // pairs the frames twice.
            refuse_foreign_keywords("mae", rest); return error_means(pred, label, user_col, item_col).mae; },
        FnInfo{"", "", MAE_DOC}));
    add_member(m, "rmse", fn(m, "rmse", error_sig(),
        [](nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            refuse_foreign_keywords("rmse", rest); return error_means(pred, label, user_col, item_col).rmse; },
        FnInfo{"", "", RMSE_DOC}));
    // coverage has no label parameter; a label given by keyword is collected in `rest` and
    // ignored.
    Sig coverage_sig = Sig().at("pred", "object").at("relevance_threshold", "float", nb::float_(0.5));
    add_member(m, "coverage", fn(m, "coverage", finish(m, key_columns(coverage_sig)),
        [](nb::handle pred, nb::handle threshold, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            refuse_foreign_keywords("coverage", rest); return coverage(pred, threshold, user_col, item_col); },
        FnInfo{"", "", COVERAGE_DOC}));
}

void def_similarity(nb::module_ &m) {
    auto similarity_sig = [&m] {
        // The metadata takes the second place, where the paired metrics have the label, so
        // positional calls differ between the groups.
        Sig sig = Sig().at("pred", "T").at("item_metadata", "T").at("k", "int", nb::int_(3));
        return finish(m, key_columns(sig));
    };
    add_member(m, "personalisation", fn(m, "personalisation", similarity_sig(),
        [](nb::handle pred, nb::handle item_metadata, nb::handle k, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            refuse_foreign_keywords("personalisation", rest);
            return personalisation(pred, item_metadata, k, user_col, item_col); },
        FnInfo{"", "", PERSONALISATION_DOC}));
    add_member(m, "intra_list_similarity", fn(m, "intra_list_similarity", similarity_sig(),
        [](nb::handle pred, nb::handle item_metadata, nb::handle k, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            refuse_foreign_keywords("intra_list_similarity", rest);
            return intra_list_similarity(pred, item_metadata, k, user_col, item_col); },
        FnInfo{"", "", INTRA_LIST_SIMILARITY_DOC}));
}

void def_drift(nb::module_ &m) {
    // The later period defaults to None, for which the metric returns NaN. A call without later
    // data thus still gets a record and no error.
    Sig concept_sig = pair_signature().at("pred_test", "T", nb::none()).at("label_test", "T", nb::none());
    add_member(m, "concept_drift", fn(m, "concept_drift", finish(m, key_columns(concept_sig)),
        [](nb::handle pred, nb::handle label, nb::handle pred_test, nb::handle label_test, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            refuse_foreign_keywords("concept_drift", rest);
            return concept_drift(pred, label, pred_test, label_test, user_col, item_col); },
        FnInfo{"", "", CONCEPT_DRIFT_DOC}));
    // For the two metrics that compare predictions with predictions only; a label or label_test
    // passed by keyword is accepted and unused.
    auto single_sig = [&m] {
        Sig sig = Sig().at("pred", "T").at("pred_test", "T", nb::none());
        return finish(m, key_columns(sig));
    };
    add_member(m, "prediction_drift", fn(m, "prediction_drift", single_sig(),
        [](nb::handle pred, nb::handle pred_test, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            refuse_foreign_keywords("prediction_drift", rest); return prediction_drift(pred, pred_test, user_col, item_col); },
        FnInfo{"", "", PREDICTION_DRIFT_DOC}));
    add_member(m, "reconstruction_loss", fn(m, "reconstruction_loss", single_sig(),
        [](nb::handle pred, nb::handle pred_test, nb::handle user_col, nb::handle item_col, nb::dict rest) {
            refuse_foreign_keywords("reconstruction_loss", rest); return reconstruction_loss(pred, pred_test, user_col, item_col); },
        FnInfo{"", "", RECONSTRUCTION_LOSS_DOC}));
}

// The family's dispatch decorator, then the helpers and the fourteen metrics
// in registry order.
void def_metrics(nb::module_ &m) {
    // Allocated once and assigned anew if the module is initialised again, so the members bound
    // afterwards use the current decorator. It must be set before the def_ calls below, as
    // add_member dereferences it.
    if (!recommender_dispatch) recommender_dispatch = new nb::object();
    *recommender_dispatch = bind_shared_dispatch(m, nb::handle(), imp("pandas.DataFrame"));
    m.attr("_with_recommender_handler") = *recommender_dispatch;
    def_helpers(m);
    def_relevance(m);
    def_ranking(m);
    def_rating(m);
    def_similarity(m);
    def_drift(m);
}

}  // namespace

// def_family is handed def_metrics to define the members. The aliases below read attributes that
// exist only after it has run, so they must stay behind it.
ZQ_MODULE(init_core_metrics_recommender_metrics, "zorq_quorvel.core.metrics.recommender.metrics") {
    def_family(m, NAMES, def_metrics);
    // the family's reset under the name the other families use, and its
    // handler table under both of the names it is known by
    m.attr("reset_metric_registry") = m.attr("reset_recommender_metric_registry");
    // Both names are bound to one object, so a handler entered through either is found through the
    // other.
    m.attr("__RECOMMENDATION_METRIC_HANDLER_REGISTRY") = m.attr("__RECOMMENDER_METRIC_HANDLER_REGISTRY");
}
