// Module zorq_quorvel.engine.anomaly_detection.detectors.feature_anomaly_detector:
// detectors that flag whole rows as outliers over all numeric columns
// together and report, for every numeric column, the flagged rows and the
// column's values in them.
#include "host/host.h"

#include <string>

using namespace zq;

namespace {

// Keeps the columns whose dtype falls under numpy.number, in their order and with the row index
// unchanged. Text, date and boolean columns drop out, so a frame made of those alone comes back
// with rows but no columns.
nb::object select_numeric(nb::handle data) {
    nb::list include;
    include.append(imp("numpy.number"));
    return kw_call(data.attr("select_dtypes"), {}, {{"include", include}});
}

// True when either axis has length zero: no rows, or no numeric column left after select_numeric.
// A frame that holds nothing but NaN is not empty in this sense.
bool is_empty(nb::handle frame) { return truthy(frame.attr("empty")); }

// {column: {"outlier_count", "outlier_indices", "outlier_values"}} for every
// numeric column, with one shared list of row identifiers.
nb::dict per_feature(nb::handle numeric, nb::handle outlier_rows, nb::handle identifiers) {
    nb::dict result;
    for (nb::handle label : numeric.attr("columns")) {
        // The values stand in the order of the flagged rows, so position i here belongs to
        // position i of the identifiers. With rows 3 and 7 flagged, each column gets a count of 2,
        // the indices [3, 7] and its own two values, whether or not that column is unusual by
        // itself.
        nb::object values = getitem(outlier_rows, label).attr("tolist")();
        nb::dict entry;
        entry["outlier_count"] = nb::int_(py_len(values));
        // The same list object goes into each entry; changing it through one column's result
        // changes it for the others.
        entry["outlier_indices"] = identifiers;
        entry["outlier_values"] = values;
        result[label] = entry;
    }
    return result;
}

// ------------------------------------------------------------ isolation forest

void init_forest_detector(nb::handle self, nb::handle params, nb::handle test_type, nb::handle iqr_multiplier) {
    // The default is a new dict for each detector. A caller's dict is kept by reference, and since
    // run_test reads it anew, a later change to it affects the next run.
    if (params.is_none()) {
        nb::dict defaults;
        defaults["contamination"] = 0.1;
        self.attr("isolation_forest_params") = defaults;
    } else {
        self.attr("isolation_forest_params") = params;
    }
    self.attr("test_type") = test_type;
    self.attr("iqr_multiplier") = iqr_multiplier;
}

nb::dict run_forest_detector(nb::handle self, nb::handle data) {
    nb::object numeric = select_numeric(data);
    // scikit-learn refuses to fit on no rows or no columns, so such data yields an empty result
    // instead of an error.
    if (is_empty(numeric)) return nb::dict();
    nb::object params = self.attr("isolation_forest_params");
    // A new forest is made for each call, so nothing learned from one frame carries over to the
    // next. It is fitted on the same rows it then judges.
    nb::object forest = call_kw(imp("sklearn.ensemble.IsolationForest"), nb::tuple(), imp("builtins.dict")(params));
    forest.attr("fit")(numeric);
    nb::object predictions = forest.attr("predict")(numeric);
    // predict gives -1 for an outlier and 1 for an inlier. The comparison is element-wise: [1, -1,
    // 1] becomes [False, True, False], a mask that picks from both the index and the frame.
    nb::object flagged = checked(PyObject_RichCompare(predictions.ptr(), nb::int_(-1).ptr(), Py_EQ));
    // These identifiers are index labels, not positions: with the index [10, 20, 30] and the
    // second row flagged, the list is [20].
    nb::object identifiers = getitem(numeric.attr("index"), flagged).attr("tolist")();
    return per_feature(numeric, getitem(numeric, flagged), identifiers);
}

// ------------------------------------------------------------ Mahalanobis

void init_mahalanobis_detector(nb::handle self, nb::handle threshold, nb::handle test_type, nb::handle mad_threshold) {
    self.attr("threshold") = threshold;
    self.attr("test_type") = test_type;
    self.attr("mad_threshold") = mad_threshold;
}

nb::object compute_distance(nb::handle data, nb::handle mean_vals, nb::handle inv_cov_matrix) {
    nb::object difference = data - mean_vals;
    nb::object left = imp("numpy.dot")(difference, inv_cov_matrix);
    nb::object squared = imp("numpy.einsum")("ij,ij->i", left, difference);
    return imp("numpy.sqrt")(squared);
}

// The distance above which a row is flagged. A threshold below 1 is a
// significance level: the distance whose square is the chi-square quantile
// at 1 - threshold, one degree of freedom per column. A threshold of 1 or
// more is a distance itself.
nb::object distance_cutoff(nb::handle threshold, size_t columns) {
    // With two columns, 0.05 gives the quantile at 0.95, about 5.99, and so a cutoff of about
    // 2.45; a threshold of 3 is returned as 3. Exactly 1 counts as a distance.
    bool is_level = truthy(checked(PyObject_RichCompare(threshold.ptr(), nb::int_(1).ptr(), Py_LT)));
    if (!is_level) return nb::borrow(threshold);
    nb::object quantile = imp("scipy.stats.chi2").attr("ppf")(nb::int_(1) - threshold, nb::int_(columns));
    return imp("numpy.sqrt")(quantile);
}

// The inverse covariance of the numeric columns; a singular covariance
// (a constant column, linearly dependent columns) is refused with a sentence.
nb::object inverse_covariance(nb::handle numeric) {
    // rowvar is false because the variables are columns here. For a single column numpy.cov
    // returns a bare scalar, which inv would reject; atleast_2d makes it a 1x1 matrix, so a
    // variance of 4 becomes [[4]] and its inverse [[0.25]].
    nb::object covariance = imp("numpy.atleast_2d")(kw_call(imp("numpy.cov"), {numeric}, {{"rowvar", nb::bool_(false)}}));
    try {
        return imp("numpy.linalg.inv")(covariance);
    } catch (nb::python_error &error) {
        // Only numpy's linear algebra error is turned into the ValueError; another failure leaves
        // unchanged.
        if (!error.matches(imp("numpy.linalg.LinAlgError"))) throw;
        raise_from(nb::handle(PyExc_ValueError),
                   "The covariance matrix of the numeric columns is singular, so no Mahalanobis distance can be "
                   "computed; drop constant or linearly dependent columns.",
                   error);
    }
}

nb::dict run_mahalanobis_detector(nb::handle self, nb::handle data) {
    nb::object numeric = select_numeric(data);
    if (is_empty(numeric)) return nb::dict();
    nb::object mean = kw_call(numeric.attr("mean"), {}, {{"axis", nb::int_(0)}});
    nb::object inverse = inverse_covariance(numeric);
    nb::object distances = compute_distance(numeric, mean, inverse);
    // The degrees of freedom count the numeric columns that entered the distance, not all columns
    // of the data.
    nb::object cutoff = distance_cutoff(self.attr("threshold"), (size_t)py_len(numeric.attr("columns")));
    // Strictly greater: a row exactly at the cutoff is not flagged.
    nb::object above = checked(PyObject_RichCompare(distances.ptr(), cutoff.ptr(), Py_GT));
    // numpy.where returns a tuple with one array per axis, hence the element 0. These are row
    // positions, which is why the rows are taken through iloc; with the index [10, 20, 30] and the
    // second row flagged, the list is [1], where the forest detector would report [20].
    nb::object positions = getitem(imp("numpy.where")(above), 0).attr("tolist")();
    return per_feature(numeric, getitem(numeric.attr("iloc"), positions), positions);
}

// ------------------------------------------------------------ binding

const char *kFrame = "pd.DataFrame";
const char *kResults = "Dict[str, Any]";

nb::object def_forest_detector(nb::module_ &m) {
    ClassNs ns(m, "IsolationForestFeatureDetector", "Flags the rows an isolation forest over the numeric columns predicts as outliers.");
    ns.method("__init__",
              Sig().self().at("isolation_forest_params", "Optional[Dict[str, Any]]", nb::none())
                  .a("test_type", nb::str("IQR")).a("iqr_multiplier", nb::float_(1.5)), &init_forest_detector);
    ns.method("run_test", Sig().self().at("data", kFrame).returns(kResults), &run_forest_detector);
    return ns.make();
}

nb::object def_mahalanobis_detector(nb::module_ &m) {
    ClassNs ns(m, "MahalanobisFeatureDetector", "Flags the rows far from the column means by their Mahalanobis distance.");
    // The default threshold lies below 1, so distance_cutoff treats it as a significance level.
    ns.method("__init__", Sig().self().a("threshold", nb::float_(0.05)).a("test_type", nb::str("MAD")).a("mad_threshold", nb::float_(3.0)),
              &init_mahalanobis_detector);
    // This method and the next expose the helpers to Python callers. run_test calls the C++
    // functions directly, so overriding either method in a subclass does not alter its result.
    ns.method("_validate_numeric_features", Sig().self().at("data", kFrame).returns(kFrame),
              [](nb::handle, nb::handle data) { return select_numeric(data); });
    ns.method("_compute_mahalanobis_distance",
              Sig().self().at("data", kFrame).at("mean_vals", "pd.Series").at("inv_cov_matrix", "np.ndarray").returns("np.ndarray"),
              [](nb::handle, nb::handle data, nb::handle mean_vals, nb::handle inverse) { return compute_distance(data, mean_vals, inverse); });
    ns.method("run_test", Sig().self().at("data", kFrame).returns(kResults), &run_mahalanobis_detector);
    return ns.make();
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_detectors_feature_anomaly_detector,
          "zorq_quorvel.engine.anomaly_detection.detectors.feature_anomaly_detector") {
    // Published as a name of this module; run_forest_detector looks the class up by its
    // scikit-learn path instead.
    m.attr("IsolationForest") = imp("sklearn.ensemble.IsolationForest");
    m.attr("IsolationForestFeatureDetector") = def_forest_detector(m);
    m.attr("MahalanobisFeatureDetector") = def_mahalanobis_detector(m);
}
