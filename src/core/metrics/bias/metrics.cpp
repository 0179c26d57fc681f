// Module zorq_quorvel.core.metrics.bias.metrics: the bias family (demographic
// parity, equal odds, equal opportunity and individual fairness) with its
// registry, handler table and decorators.
//
// The individual-fairness metrics query each row's nearest neighbours with
// scikit-learn and walk the neighbour lists natively (kernels/metrics).
#include <nanobind/ndarray.h>

#include <cmath>

#include "core/metrics/accuracy/metrics.h"
#include "core/metrics/bias/metrics.h"
#include "core/metrics/family_support.h"
#include "kernels/metrics.h"

using namespace zq;
using namespace zq::metrics;
namespace K = zq::kernels;

namespace {

// The fields are filled by position, so their order matters; the trailing ones left out here keep
// their defaults. The def_family_* helpers and def_metric all take this one table, which keeps the
// names they work with in step.
const FamilyNames NAMES = {
    "BiasMetric", "Bias Metric dataclass storing name and value.", "BIAS_METRICS_REGISTRY",
    "List[Callable[..., BiasMetric]]", "__BIAS_METRIC_HANDLER_REGISTRY", "proxy_bias_metric",
    "register_bias_metric", "bias_metric", "reset_bias_metric_registry", "BIAS_METRICS",
};

// The width of the neighbour search and the starting value of the module's
// NUMBER_OF_NEAREST_NEIGHBORS. The search uses this constant even when the setting changes: with
// the setting at 5, individual_fairness averages the first 5 of the 10 columns found.
const long NEIGHBOURS = 10;

using IndexMatrix = nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using FlagVector = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ValueVector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The share of predictions equal to the positive outcome label (left as the
// NumPy scalar of the division), NaN when there are none.
nb::object demographic_parity(nb::handle pred, nb::handle positive_outcome_label, nb::dict kwargs) {
    nb::object pred_array = imp("numpy.asarray")(values_or_column("demographic_parity", "pred", pred, kwargs));
    // The comparison is elementwise and the sum counts its True entries: predictions [1, 0, 1, 1]
    // with the label 1 give 3, and 3 / 4 = 0.75 below.
    nb::object positives = imp("numpy.sum")(equal(pred_array, positive_outcome_label));
    Py_ssize_t all_pred = py_len(pred_array);
    if (all_pred != 0) return divide(positives, nb::int_(all_pred));
    return nan();
}

// The value of an accuracy-family rate called with exactly these three keywords.
// Column names are read from `data` first (the column form of the call).
nb::object rate_of(const char *metric, const ModuleObject &rate, nb::handle pred, nb::handle label,
                   const char *label_keyword, nb::handle outcome_label, nb::handle kwargs) {
    // The rate gets its arguments by keyword because the name of the outcome label differs between
    // the two rates; label_keyword carries it, so one helper serves all three metrics below.
    nb::object record = kw_call(rate.get(), {},
                                {{"pred", values_or_column(metric, "pred", pred, kwargs)},
                                 {"label", values_or_column(metric, "label", label, kwargs)},
                                 {label_keyword, outcome_label}});
    // The accuracy function answers with a record, of which only the bare value goes on; recording
    // under this family is left to recorded_metric in def_metric.
    return record.attr("value");
}

nb::object equal_odds_tpr(nb::handle pred, nb::handle label, nb::handle positive_outcome_label, nb::dict kwargs) {
    return rate_of("equal_odds_tpr", true_pos_rate_function, pred, label, "positive_outcome_label", positive_outcome_label, kwargs);
}

nb::object equal_odds_tnr(nb::handle pred, nb::handle label, nb::handle negative_outcome_label, nb::dict kwargs) {
    return rate_of("equal_odds_tnr", true_neg_rate_function, pred, label, "negative_outcome_label", negative_outcome_label, kwargs);
}

// The same computation as equal_odds_tpr, through the same true positive rate. Only the metric
// name handed to values_or_column differs, so a change to the rate moves both.
nb::object equal_opportunity(nb::handle pred, nb::handle label, nb::handle positive_outcome_label, nb::dict kwargs) {
    return rate_of("equal_opportunity", true_pos_rate_function, pred, label, "positive_outcome_label", positive_outcome_label, kwargs);
}

// NUMBER_OF_NEAREST_NEIGHBORS, read at each call: a setting users change on
// the module.
long neighbour_count(nb::handle module) {
    return nb::cast<long>(replaceable(module, "NUMBER_OF_NEAREST_NEIGHBORS", "a setting users change on the module"));
}

// Starts with a space because the callers append it directly after a finished sentence.
std::string neighbour_advice(const char *metric) {
    return std::string(" The nearest-neighbour fairness metrics (") + metric +
           ") measure distances between rows of numbers: encode such a column as numbers (one-hot "
           "or codes) or drop it, or leave the metric out with metric_filter=.";
}

}  // namespace

namespace zq::metrics {

// The reprs arrive ready made and are only joined, with the wording following their count: two
// columns give "the feature columns 'age', 'city' hold no numbers.", one gives "the feature column
// 'city' holds no numbers."
void raise_non_numeric_features(const char *metric, const nb::list &column_reprs) {
    size_t count = column_reprs.size();
    raise_value_error(std::string(metric) + "(): the feature column" + (count > 1 ? "s " : " ") +
                      zq::str(nb::str(", ").attr("join")(column_reprs)) + (count > 1 ? " hold" : " holds") +
                      " no numbers." + neighbour_advice(metric));
}

// `what` lands in the middle of the sentence, so it must read well there: a column's repr gives
// "the predictions 'score' hold no numbers", the word "given" gives "the predictions given hold no
// numbers".
void raise_non_numeric_predictions(const char *metric, const std::string &what) {
    raise_value_error(std::string(metric) + "(): the predictions " + what +
                      " hold no numbers. The metric compares each prediction with the mean prediction of its "
                      "nearest neighbours: encode the predictions as numbers (scores or class codes), or leave "
                      "the metric out with metric_filter=.");
}

// a distance to a row with a missing value is no number (the neighbour
// search refuses such rows in its own words)
void raise_missing_feature_values(const char *metric) {
    raise_value_error(std::string(metric) + "(): the data holds missing values (NaN). The nearest-neighbour "
                      "fairness metrics (" + metric + ") measure distances between complete rows: impute or drop "
                      "the missing values, or leave the metric out with metric_filter=.");
}

}  // namespace zq::metrics

namespace {

// Refuses rows that are not all numbers: the nearest-neighbour metrics scale
// the rows and measure distances between them, which text, dates or
// categories have none of (scikit-learn would fail deep inside with "could
// not convert string to float"). A data frame's columns of another kind are
// named.
void require_numeric_rows(nb::handle data, const char *metric) {
    // Frames are judged column by column, since numpy.asarray would merge mixed columns into one
    // object array and lose which of them is at fault.
    if (zq::isinstance(data, imp("pandas.DataFrame"))) {
        nb::list other_kinds;
        for (nb::handle column : data.attr("columns")) {
            nb::object dtype = getitem(data, column).attr("dtype");
            // Offending columns are gathered before anything is raised, so that one message names
            // them all. Boolean columns pass, as pandas counts them as numeric.
            if (!truthy(imp("pandas.api.types.is_numeric_dtype")(dtype))) other_kinds.append(nb::repr(column));
        }
        if (other_kinds.size() != 0) raise_non_numeric_features(metric, other_kinds);
        // Looked at only once every column is known to be numeric. isna also finds the missing
        // marker of pandas' nullable integer columns, which numpy.isnan could not test in an
        // object array.
        if (truthy(data.attr("isna")().attr("to_numpy")().attr("any")())) raise_missing_feature_values(metric);
        return;
    }
    nb::object values = imp("numpy.asarray")(data);
    std::string kind = nb::cast<std::string>(values.attr("dtype").attr("kind"));
    // Booleans and integers cannot hold NaN, so they need no scan.
    if (kind == "b" || kind == "i" || kind == "u") return;
    // An object array is refused here even when each of its elements is a number, because only the
    // dtype is looked at.
    if (kind != "f")
        raise_value_error(std::string(metric) + "(): the data holds values of dtype " + zq::str(values.attr("dtype")) +
                          ", not numbers." + neighbour_advice(metric));
    if (truthy(imp("numpy.isnan")(values).attr("any")())) raise_missing_feature_values(metric);
}

// The index matrix of each scaled row's 10 nearest rows (the row itself first).
nb::object neighbour_indices(nb::handle data_array) {
    // Scaling gives each column mean 0 and unit variance, so a column in the thousands does not
    // drown one between 0 and 1. A constant column becomes all zeros and adds nothing to a
    // distance.
    nb::object scaled = imp("sklearn.preprocessing.StandardScaler")().attr("fit_transform")(data_array);
    // scikit-learn raises when asked for more neighbours than there are rows. Both callers
    // therefore compare the row count with the setting first: at its starting value of 10, nine
    // rows end as NaN and never get here.
    nb::object search = kw_call(imp("sklearn.neighbors.NearestNeighbors"), {},
                                {{"n_neighbors", nb::int_(NEIGHBOURS)}, {"algorithm", nb::str("ball_tree")}});
    search.attr("fit")(scaled);
    // The fitted rows are also the queries, which is why a row turns up among its own neighbours.
    // Rows that are equal after scaling tie at distance 0, and the search decides which of them
    // comes first.
    nb::object result = search.attr("kneighbors")(scaled);
    // kneighbors returns a pair of distances and indices; the distances are not used.
    nb::object indices = getitem(result, 1);
    // IndexMatrix accepts only contiguous int64 data, while NumPy's index type may be narrower on
    // some platforms.
    return kw_call(imp("numpy.ascontiguousarray"), {indices}, {{"dtype", imp("numpy.int64")}});
}

// Tells by dtype kind whether an array converts to float64 as a whole: boolean, signed, unsigned
// or floating. Object, text and complex arrays do not count.
bool is_numeric(nb::handle array) {
    std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

// Words the error as NumPy's own indexing does, so the kernel path and the NumPy path fail alike
// for an index beyond the predictions.
[[noreturn]] void raise_out_of_bounds(int64_t index, int64_t size) {
    raise(nb::handle(PyExc_IndexError), "index " + std::to_string(index) + " is out of bounds for axis 0 with size " +
                                            std::to_string(size));
}

// One minus the mean distance of each prediction from the mean prediction of
// its neighbourhood (the row included).
nb::object individual_fairness(nb::handle module, nb::handle data_argument, nb::handle pred_argument,
                               nb::dict kwargs) {
    // the column form (pred and label named, data the whole frame): the
    // features are the frame's other columns, as on Spark
    nb::object data = nb::borrow(data_argument), pred = nb::borrow(pred_argument);
    // A string as pred selects the column form. With columns a, b, score and y, pred="score" and
    // label="y" leave a and b as the features.
    if (PyUnicode_Check(pred.ptr())) {
        // values_or_column looks for the frame under the "data" key of the keywords it is given,
        // but here data is a parameter of its own, so a small dict is built around it.
        nb::dict frame;
        frame["data"] = data;
        pred = values_or_column("individual_fairness", "pred", pred_argument, frame);
        nb::list named;
        named.append(pred_argument);
        nb::object label = kwargs.contains("label") ? getitem(kwargs, nb::str("label")) : nb::none();
        // The label is dropped only when it names a column that is there, as pandas' drop raises
        // for an unknown one. Left in, it would count as a feature and shape the distances.
        if (PyUnicode_Check(label.ptr()) && py_contains(data.attr("columns"), label)) named.append(label);
        // drop returns a new frame, so the caller's keeps its columns.
        data = kw_call(data.attr("drop"), {}, {{"columns", named}});
    }
    // Comes after the drop, so that text in the prediction or label column is not refused as a
    // feature.
    require_numeric_rows(data, "individual_fairness");
    nb::object asarray = imp("numpy.asarray");
    nb::object data_array = asarray(data), pred_array = asarray(pred);
    long wanted = neighbour_count(module);
    // A row count equal to the setting is enough; only fewer rows give NaN.
    if (nb::cast<long>(getitem(data_array.attr("shape"), 0)) < wanted) return nan();
    nb::object indices = neighbour_indices(data_array);
    if (!is_numeric(pred_array)) {
        // predictions of objects: numbers among them are read as numbers, text refused
        try {
            // Only a trial: the converted array is thrown away. Predictions that pass keep their
            // object dtype and are computed in the NumPy branch below.
            kw_call(imp("numpy.asarray"), {pred_array}, {{"dtype", imp("numpy.float64")}});
        } catch (nb::python_error &error) {
            // Just the two errors a failed number conversion raises are reworded; anything else,
            // such as running out of memory, goes on unchanged.
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
            raise_non_numeric_predictions("individual_fairness", PyUnicode_Check(pred_argument.ptr())
                                                                     ? zq::repr(pred_argument)
                                                                     : std::string("given"));
        }
    }
    // Predictions with several outputs per row also come here. For shape (n, m), indexing by the n
    // by k neighbour matrix gives (n, k, m), and the mean over axis 1 brings it back to (n, m).
    if (!is_numeric(pred_array) || nb::cast<int>(pred_array.attr("ndim")) != 1) {
        // predictions the kernel cannot read: the same steps through NumPy
        nb::object take = getitem(indices, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                          nb::slice(nb::int_(0), nb::int_(wanted), nb::none())));
        // A slice end beyond the matrix is cut off by NumPy, so a setting above 10 still averages
        // 10 neighbours, as the std::min does on the kernel path.
        nb::object neighbourhood_mean = kw_call(imp("numpy.mean"), {getitem(pred_array, take)}, {{"axis", nb::int_(1)}});
        nb::object consistency = imp("numpy.abs")(minus(pred_array, neighbourhood_mean));
        return nb::float_(1.0 - nb::cast<double>(nb::float_(imp("numpy.mean")(consistency))));
    }
    // ValueVector needs contiguous float64 data; booleans become 0.0 and 1.0. A prediction of 1
    // whose ten neighbours hold seven 1s is |1 - 0.7| = 0.3 away, and if every row were that far
    // off the metric would be 0.7.
    nb::object values = kw_call(imp("numpy.ascontiguousarray"), {pred_array}, {{"dtype", imp("numpy.float64")}});
    IndexMatrix index_matrix = nb::cast<IndexMatrix>(indices);
    ValueVector value_vector = nb::cast<ValueVector>(values);
    // `lists` only points into the matrix, so `indices` and `index_matrix` must stay alive until
    // the kernel has returned.
    K::NeighbourLists lists{index_matrix.data(), (int64_t)index_matrix.shape(0), (int64_t)index_matrix.shape(1)};
    K::ConsistencyResult result;
    {
        // No Python object may be touched in this scope. The kernel reports a bad index through
        // its result, and the exception is raised further down, where the lock is held again.
        nb::gil_scoped_release unlocked;
        result = K::neighbourhood_consistency(lists, value_vector.data(), (int64_t)value_vector.shape(0),
                                              std::min<int64_t>(wanted, lists.columns));
    }
    // A negative bad_index means that every index was in range. This is tested before the mean is
    // used, for instance when there are fewer predictions than rows.
    if (result.bad_index >= 0) raise_out_of_bounds(result.bad_index, result.bad_size);
    if (result.rows == 0) return nan();
    return nb::float_(1.0 - result.mean);
}

// The share of unprivileged rows predicted negative that have, among their
// 10 nearest neighbours, a privileged row predicted positive. NaN when there
// is no unprivileged row predicted negative.
nb::object individual_fairness_cf(nb::handle module, nb::handle pred, nb::handle data, nb::handle protected_values,
                                  nb::handle privileged, nb::handle unprivileged, nb::handle positive_outcome_label,
                                  nb::handle negative_outcome_label, nb::dict) {
    require_numeric_rows(data, "individual_fairness_cf");
    nb::object asarray = imp("numpy.asarray");
    nb::object data_array = asarray(data), pred_array = asarray(pred), protected_array = asarray(protected_values);
    // Here the setting decides only how many rows are needed. The kernel is given no neighbour
    // limit, so it gets the full 10 columns.
    if (nb::cast<long>(getitem(data_array.attr("shape"), 0)) < neighbour_count(module)) return nan();
    nb::object indices = neighbour_indices(data_array);
    nb::object as_flags = imp("numpy.ascontiguousarray");
    // Brings a mask to the shape of the predictions as contiguous booleans. A comparison may yield
    // a single value, which broadcast_to stretches (one False for 12 predictions becomes 12) as a
    // strided view that FlagVector could not take, hence the contiguous array.
    auto flags = [&](nb::handle mask) {
        return kw_call(as_flags, {imp("numpy.broadcast_to")(mask, pred_array.attr("shape"))}, {{"dtype", imp("numpy.bool_")}});
    };
    // Candidates are the unprivileged rows predicted negative; counterfactuals are the privileged
    // rows predicted positive. The first mask picks the rows whose neighbours are looked through,
    // the second says which neighbours count.
    nb::object candidates = flags(both(equal(pred_array, negative_outcome_label), equal(protected_array, unprivileged)));
    nb::object counterfactuals =
        flags(both(equal(protected_array, privileged), equal(pred_array, positive_outcome_label)));
    IndexMatrix index_matrix = nb::cast<IndexMatrix>(indices);
    FlagVector candidate_flags = nb::cast<FlagVector>(candidates), counterfactual_flags = nb::cast<FlagVector>(counterfactuals);
    K::NeighbourLists lists{index_matrix.data(), (int64_t)index_matrix.shape(0), (int64_t)index_matrix.shape(1)};
    // Candidate flags pair with rows by position, so both counts must agree before the kernel
    // runs. The message follows NumPy's for a boolean mask of the wrong length.
    if ((int64_t)candidate_flags.shape(0) != lists.rows)
        raise(nb::handle(PyExc_IndexError),
              "boolean index did not match indexed array along axis 0; size of axis is " + std::to_string(lists.rows) +
                  " but size of corresponding boolean axis is " + std::to_string(candidate_flags.shape(0)));
    K::CounterfactualResult result;
    {
        nb::gil_scoped_release unlocked;
        result = K::counterfactual_share(lists, candidate_flags.data(), (int64_t)candidate_flags.shape(0),
                                         counterfactual_flags.data(), (int64_t)counterfactual_flags.shape(0));
    }
    if (result.bad_index >= 0) raise_out_of_bounds(result.bad_index, result.bad_size);
    // Keeps the division below from running on zero candidates.
    if (result.candidates == 0) return nan();
    // The casts keep this from being an integer division: 2 of 8 candidates with a counterfactual
    // give 0.25, not 0.
    return nb::float_((double)result.with_counterfactual / (double)result.candidates);
}

// The signature shared by the rates; only the name of the third parameter varies, and it must
// equal the label_keyword that the body passes on to rate_of.
Sig rate_sig(const char *outcome_label) {
    return Sig().at("pred", "T").at("label", "T").at(outcome_label, "Optional[object]", nb::none()).stars("kwargs")
        .returns("float");
}

// Layers a metric from the inside out: the plain body, then the handler dispatch, then the
// recording, and binds the result under `name`. As recording is outermost, it also wraps what
// dispatch returns.
template <class F>
void def_metric(nb::module_ &m, nb::handle dispatch, const char *name, Sig sig, F &&body, const char *doc = "") {
    nb::object inner = fn(m, name, std::move(sig), std::forward<F>(body), FnInfo{"", "", doc});
    m.attr(name) = recorded_metric(m, NAMES, dispatch(inner));
}

// Serves both equal_odds_tpr and equal_opportunity, so its wording has to fit the two.
const char *const TRUE_POSITIVE_RATE_DOC =
    "The true positive rate of the rows given: of the rows whose label is positive_outcome_label,\n"
    "the share predicted so. NaN for rows without an actual positive (fairlearn's\n"
    "true_positive_rate gives 0.0 there): a group without positives has no rate, and a difference\n"
    "taken with metric_diff is then NaN, which the scans leave untested.";
const char *const TRUE_NEGATIVE_RATE_DOC =
    "The true negative rate of the rows given: of the rows whose label is negative_outcome_label,\n"
    "the share predicted so. NaN for rows without an actual negative (fairlearn's\n"
    "true_negative_rate gives 0.0 there).";
const char *const INDIVIDUAL_FAIRNESS_DOC =
    "Individual fairness (consistency): 1 minus the mean distance of each row's prediction from the\n"
    "mean prediction of its NUMBER_OF_NEAREST_NEIGHBORS (10) nearest rows, the row included. The\n"
    "neighbours are found on the standardised features (scikit-learn's StandardScaler, then\n"
    "NearestNeighbors), so that no feature weighs by its unit; the rows must be numbers without\n"
    "missing values. NaN for fewer rows than neighbours.\n\n"
    "data: the feature rows (numbers only, no missing value); pred: the predictions. In the column\n"
    "form (pred and label column names of data, as the Spark back end takes them) the features are\n"
    "the other columns of data. On a Spark frame the features are used raw, not scaled, so the\n"
    "neighbours, and the value, differ where the columns have different spreads.";

void def_rate_metrics(nb::module_ &m, nb::handle dispatch) {
    def_metric(m, dispatch, "demographic_parity",
               Sig().at("pred", "object").at("positive_outcome_label", "Optional[object]", nb::none()).stars("kwargs")
                   .returns("float"),
               demographic_parity);
    def_metric(m, dispatch, "equal_odds_tpr", rate_sig("positive_outcome_label"), equal_odds_tpr,
               TRUE_POSITIVE_RATE_DOC);
    def_metric(m, dispatch, "equal_odds_tnr", rate_sig("negative_outcome_label"), equal_odds_tnr,
               TRUE_NEGATIVE_RATE_DOC);
    def_metric(m, dispatch, "equal_opportunity", rate_sig("positive_outcome_label"), equal_opportunity,
               TRUE_POSITIVE_RATE_DOC);
    // The C++ handles are defined from the module attributes after def_metric has set them, so
    // they refer to the dispatched and recorded functions and not to the bare bodies.
    equal_opportunity_function.define(m, m.attr("equal_opportunity"));
    demographic_parity_function.define(m, m.attr("demographic_parity"));
    equal_odds_tpr_function.define(m, m.attr("equal_odds_tpr"));
    equal_odds_tnr_function.define(m, m.attr("equal_odds_tnr"));
}

void def_fairness_metrics(nb::module_ &m, nb::handle dispatch) {
    // The lambda holds the module so that neighbour_count can read the setting at call time. Data
    // comes first here, whereas individual_fairness_cf takes pred first.
    def_metric(m, dispatch, "individual_fairness", Sig().at("data", "T").at("pred", "T").stars("kwargs").returns("float"),
               [m](nb::handle data, nb::handle pred, nb::dict kwargs) { return individual_fairness(m, data, pred, kwargs); },
               INDIVIDUAL_FAIRNESS_DOC);
    Sig cf;
    // All seven parameters default to None. The order of these names must match the lambda's
    // parameters below, since they are paired by position.
    for (const char *name : {"pred", "data", "protected", "privileged", "unprivileged", "positive_outcome_label",
                             "negative_outcome_label"})
        cf.at(name, "Optional[object]", nb::none());
    def_metric(m, dispatch, "individual_fairness_cf", cf.stars("kwargs").returns("float"),
               [m](nb::handle pred, nb::handle data, nb::handle protected_values, nb::handle privileged,
                   nb::handle unprivileged, nb::handle positive, nb::handle negative, nb::dict kwargs) {
                   return individual_fairness_cf(m, pred, data, protected_values, privileged, unprivileged, positive,
                                                 negative, kwargs);
               });
}

}  // namespace

// The order of the steps matters: the tables come first, and the dispatch and the record decorator
// must exist before the metrics that are wrapped in them.
ZQ_MODULE(init_core_metrics_bias_metrics, "zorq_quorvel.core.metrics.bias.metrics") {
    def_family_tables(m, NAMES);
    def_type_variables(m);
    // Only the starting value; individual_fairness and individual_fairness_cf look the attribute
    // up again at each call.
    m.attr("NUMBER_OF_NEAREST_NEIGHBORS") = NEIGHBOURS;
    def_family_record(m, NAMES);
    def_family_proxy(m, NAMES);
    def_family_registration(m, NAMES);
    nb::object dispatch = bind_shared_dispatch(m);
    // Reads get_proxy_metric_handler off the module, so it has to stay below the calls that put it
    // there.
    bias_handler_lookup.define(m, m.attr("get_proxy_metric_handler"));
    m.attr("_with_bias_handler") = dispatch;
    def_family_record_decorator(m, NAMES);
    def_rate_metrics(m, dispatch);
    def_fairness_metrics(m, dispatch);
    def_family_reset(m, NAMES);
    // Kept last, after every built-in metric has been defined.
    record_final_count(m, NAMES);
}
