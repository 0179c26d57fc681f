// Module zorq_quorvel.engine.anomaly_detection.detectors.multivariate_tests:
// tests that look at several columns of a frame together -- correlated
// column pairs, robust Mahalanobis outlier rows and isolation-forest outlier
// rows. Each returns one map for the whole frame in a shape of its own.
#include "engine/anomaly_detection/core/base_test.h"
#include "host/class_hooks.h"
#include "host/host.h"
#include "kernels/pairwise_correlation.h"

#include <nanobind/ndarray.h>

#include <string>
#include <vector>

using namespace zq;

namespace {

nb::list numeric_columns(nb::handle data) {
    nb::list labels;
    nb::object is_numeric = imp("pandas.api.types.is_numeric_dtype");
    for (nb::handle label : data.attr("columns"))
        if (truthy(is_numeric(getitem(data, label)))) labels.append(label);
    return labels;
}

// ------------------------------------------------------------ correlation

void init_correlation(nb::handle self, nb::handle corr_threshold, nb::handle method) {
    self.attr("corr_threshold") = corr_threshold;
    self.attr("method") = method;
}

using Column = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The column as the float64 buffer SciPy would correlate, or None where the
// native pass does not stand in for SciPy: a label that selects several
// columns, an extension dtype, float32 and bool (SciPy keeps or promotes
// them differently), integers beyond 2**53 (not exact as float64).
nb::object native_column(nb::handle column) {
    nb::object numpy_dtype = imp("numpy.dtype");
    if (!nb::hasattr(column, "dtype") || !nb::hasattr(column, "ndim") || !py_eq(column.attr("ndim"), nb::int_(1)))
        return nb::none();
    nb::object dtype = column.attr("dtype");
    if (!zq::isinstance(dtype, numpy_dtype)) return nb::none();
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    nb::object values = column.attr("to_numpy")();
    if (kind == "i" || kind == "u") {
        if (nb::cast<int>(dtype.attr("itemsize")) == 8) {
            nb::object exact = nb::int_(int64_t(1) << 53);
            nb::object negative = checked(PyNumber_Negative(exact.ptr()));
            if (py_gt(values.attr("max")(), exact) || py_gt(negative, values.attr("min")())) return nb::none();
        }
    } else if (kind != "f" || nb::cast<int>(dtype.attr("itemsize")) != 8) {
        return nb::none();
    }
    return imp("numpy.ascontiguousarray")(values, nb::arg("dtype") = imp("numpy.float64"));
}

// One entry per unordered pair of numeric columns, flagged when the absolute
// coefficient exceeds the threshold. The method is checked on every run,
// after the columns are known and before any coefficient is computed. Pairs
// of float64 and integer columns of at least three rows are correlated in
// one native pass; a pair holding a constant column (or, for Pearson, a
// nearly constant one or an infinity) or any other column goes to SciPy, as
// does every pair of a shorter frame, so SciPy's warnings and errors stay.
nb::dict run_correlation(nb::handle self, nb::handle data) {
    nb::list columns = nb::borrow<nb::list>(replaceable(self, "get_relevant_columns", kSubclassHook)(data));
    nb::object method = self.attr("method");
    nb::list correlations;
    nb::dict result;
    result["test"] = "Correlation";
    result["method"] = method;
    result["correlations"] = correlations;
    bool pearson = nb::isinstance<nb::str>(method) && py_eq(method, nb::str("pearson"));
    bool spearman = nb::isinstance<nb::str>(method) && py_eq(method, nb::str("spearman"));
    if (!pearson && !spearman) raise_value_error("Invalid method. Choose either 'pearson' or 'spearman'.");
    nb::object coefficient_of = pearson ? imp("scipy.stats.pearsonr") : imp("scipy.stats.spearmanr");
    nb::object threshold = self.attr("corr_threshold");
    nb::object as_float = imp("numpy.float64");
    nb::object absolute = imp("builtins.abs");
    size_t count = nb::len(columns);

    std::vector<nb::object> selected(count), buffers(count);
    for (size_t c = 0; c < count; ++c) selected[c] = getitem(data, columns[c]);
    size_t rows = count >= 2 ? static_cast<size_t>(py_len(data)) : 0;
    std::vector<const double *> pointers(count, nullptr);
    std::vector<kernels::CorrelatedColumn> states(count, kernels::CorrelatedColumn::Aside);
    std::vector<double> coefficients(count >= 2 ? count * (count - 1) / 2 : 0);
    if (rows >= 3) {
        std::vector<size_t> native;
        for (size_t c = 0; c < count; ++c) {
            buffers[c] = native_column(selected[c]);
            if (buffers[c].is_none()) continue;
            Column column = nb::cast<Column>(buffers[c]);
            if (column.shape(0) != rows) continue;
            pointers[c] = column.data();
            native.push_back(c);
        }
        if (native.size() >= 2) {
            std::vector<const double *> kept(native.size());
            for (size_t k = 0; k < native.size(); ++k) kept[k] = pointers[native[k]];
            std::vector<kernels::CorrelatedColumn> kept_states(native.size());
            std::vector<double> kept_out(native.size() * (native.size() - 1) / 2);
            {
                nb::gil_scoped_release unlocked;
                kernels::pairwise_correlation(kept.data(), kept.size(), rows, spearman, kept_out.data(),
                                              kept_states.data());
            }
            for (size_t a = 0; a < native.size(); ++a) {
                states[native[a]] = kept_states[a];
                for (size_t b = a + 1; b < native.size(); ++b) {
                    size_t i = native[a], j = native[b];
                    coefficients[i * count - i * (i + 1) / 2 + (j - i - 1)] =
                        kept_out[a * native.size() - a * (a + 1) / 2 + (b - a - 1)];
                }
            }
        }
    }

    size_t pair = 0;
    for (size_t first = 0; first < count; ++first) {
        for (size_t second = first + 1; second < count; ++second, ++pair) {
            nb::object first_label = columns[first], second_label = columns[second];
            nb::object coefficient;
            using kernels::CorrelatedColumn;
            if (states[first] == CorrelatedColumn::Aside || states[second] == CorrelatedColumn::Aside)
                coefficient = unpack(coefficient_of(selected[first], selected[second]), 2)[0];
            else if (spearman && (states[first] == CorrelatedColumn::Missing || states[second] == CorrelatedColumn::Missing))
                coefficient = nb::float_(coefficients[pair]);  // SciPy answers a NaN among the values with a plain float
            else
                coefficient = as_float(coefficients[pair]);
            nb::dict entry;
            entry["columns"] = nb::make_tuple(first_label, second_label);
            entry["correlation_value"] = coefficient;
            entry["warning"] = checked(PyObject_RichCompare(absolute(coefficient).ptr(), threshold.ptr(), Py_GT));
            correlations.append(entry);
        }
    }
    return result;
}

// ------------------------------------------------------------ robust Mahalanobis

void init_mahalanobis(nb::handle self, nb::handle data, nb::handle features) {
    self.attr("data") = data;
    self.attr("features") = truthy(features) ? nb::borrow(features) : data.attr("columns");
}

// Rows whose robust distance lies above the 97.5th percentile of the
// frame's own distances, by position. Errors reach the caller: a frame the
// estimator cannot take is not a frame without outliers.
nb::dict run_mahalanobis(nb::handle self) {
    nb::object data = self.attr("data");
    nb::object features = self.attr("features");
    nb::object selected = getitem(data, features);
    nb::object values = selected.attr("values");
    nb::object estimator = imp("sklearn.covariance.MinCovDet")().attr("fit")(values);
    nb::object distances = estimator.attr("mahalanobis")(values);
    nb::object cutoff = imp("numpy.percentile")(distances, 97.5);
    nb::object positions = getitem(imp("numpy.where")(checked(PyObject_RichCompare(distances.ptr(), cutoff.ptr(), Py_GT))), 0);
    nb::dict inner;
    inner["outlier_count"] = nb::int_(py_len(positions));
    inner["outlier_indices"] = nb::list(positions);
    inner["outlier_values"] = getitem(selected.attr("iloc"), positions).attr("to_numpy")().attr("tolist")();
    nb::dict result;
    result["mahalanobis"] = inner;
    return result;
}

// ------------------------------------------------------------ isolation forest

void init_isolation_forest(nb::handle self, nb::handle contamination, nb::handle n_estimators) {
    self.attr("contamination") = contamination;
    self.attr("n_estimators") = n_estimators;
}

nb::dict run_isolation_forest(nb::handle self, nb::handle data) {
    nb::object columns = replaceable(self, "get_relevant_columns", kSubclassHook)(data);
    nb::object values = getitem(data, columns).attr("values");
    nb::object forest = kw_call(imp("sklearn.ensemble.IsolationForest"), {},
                                {{"n_estimators", self.attr("n_estimators")}, {"contamination", self.attr("contamination")}});
    forest.attr("fit")(values);
    nb::object predictions = forest.attr("predict")(values);
    nb::object outliers = getitem(data.attr("index"), checked(PyObject_RichCompare(predictions.ptr(), nb::int_(-1).ptr(), Py_EQ)))
                   .attr("tolist")();
    nb::dict result;
    result["test"] = "Isolation Forest";
    result["contamination"] = self.attr("contamination");
    result["n_estimators"] = self.attr("n_estimators");
    result["outliers"] = outliers;
    result["outlier_count"] = nb::int_(py_len(outliers));
    result["anomaly_scores"] = forest.attr("decision_function")(values).attr("tolist")();
    return result;
}

// ------------------------------------------------------------ binding

const char *kFrame = "pd.DataFrame";

nb::object def_correlation_test(nb::module_ &m) {
    ClassNs ns(m, "CorrelationTest", "Pearson or Spearman correlation of every pair of numeric columns.");
    ns.method("__init__", Sig().self().at("corr_threshold", "float", nb::float_(0.9)).at("method", "str", nb::str("spearman")),
              &init_correlation);
    ns.method("get_relevant_columns", Sig().self().at("data", kFrame).returns("List[str]"),
              [](nb::handle, nb::handle data) { return numeric_columns(data); });
    ns.method("run_test", Sig().self().at("data", kFrame).returns("dict"), &run_correlation);
    return ns.make_abc(nb::make_tuple(column_tests::base_test_class.get()));
}

nb::object def_mahalanobis_test(nb::module_ &m) {
    ClassNs ns(m, "MahalanobisTest", "Outlier rows by a robust Mahalanobis distance (minimum covariance determinant).");
    ns.method("__init__", Sig().self().at("data", kFrame).at("features", "Optional[list]", nb::none()),
              &init_mahalanobis);
    ns.method("run_test", Sig().self().returns("dict"), &run_mahalanobis);
    return ns.make();
}

nb::object def_isolation_forest_test(nb::module_ &m) {
    ClassNs ns(m, "IsolationForestTest", "Outlier rows by an isolation forest fitted on the numeric columns.");
    ns.method("__init__", Sig().self().at("contamination", "Union[float, str]", nb::str("auto")).at("n_estimators", "int", nb::int_(100)),
              &init_isolation_forest);
    ns.method("get_relevant_columns", Sig().self().at("data", kFrame).returns("List[str]"),
              [](nb::handle, nb::handle data) { return numeric_columns(data); });
    ns.method("run_test", Sig().self().at("data", kFrame).returns("Dict[str, Union[str, float, int, list]]"),
              &run_isolation_forest);
    return ns.make_abc(nb::make_tuple(column_tests::base_test_class.get()));
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_detectors_multivariate_tests,
          "zorq_quorvel.engine.anomaly_detection.detectors.multivariate_tests") {
    m.attr("BaseTest") = column_tests::base_test_class.get();
    m.attr("CorrelationTest") = def_correlation_test(m);
    m.attr("MahalanobisTest") = def_mahalanobis_test(m);
    m.attr("IsolationForestTest") = def_isolation_forest_test(m);
}
