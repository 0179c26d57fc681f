// Module zorq_quorvel.engine.anomaly_detection.detectors.univariate_tests:
// the column tests. Each examines the columns of a frame one at a time and
// returns one result map per relevant column, keyed by the column's label.
//
// Statistics are whole-column calls of pandas, NumPy and SciPy, and stay the
// scalars those libraries return. The class scan of the dominant-type and
// type-check tests reads one class per value natively and tallies them in a
// kernel; only a tie for the most frequent class is left to pandas, whose
// order among equal counts it then follows exactly.
#include "engine/anomaly_detection/core/base_test.h"
#include "host/class_hooks.h"
#include "host/host.h"

#include "kernels/type_tally.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

using namespace zq;

namespace {

// ------------------------------------------------------------ shared steps

// a <op> b as the operands compute it (an element-wise Series for a column,
// a NumPy boolean for NumPy scalars), not reduced to one truth value.
nb::object compared(nb::handle left, nb::handle right, int op) {
    // A comparison with a column gives a boolean Series, and pandas raises ValueError when a
    // Series is asked for one truth value. The result is therefore handed back as it is, and
    // truthy is applied later only where the operands were scalars, as for the share in
    // positive_value_column.
    return checked(PyObject_RichCompare(left.ptr(), right.ptr(), op));
}

// First step of the nine init functions of this module. They set _test_name and their thresholds
// after it, so whatever the base initialiser assigns to those attributes is replaced by the test's
// own values.
void run_base_init(nb::handle self, nb::handle test_type) {
    column_tests::init_base_test(self, test_type);
}

// The method is looked up by name on self instead of calling a C++ function directly. Each test
// class registers its own get_relevant_columns, and this lookup is what lets one run_columns serve
// them all.
nb::object relevant_columns(nb::handle self, nb::handle data) { return replaceable(self, "get_relevant_columns", kSubclassHook)(data); }

// The labels of the frame's columns for which `predicate(column)` holds, in
// frame order.
nb::list columns_where(nb::handle data, nb::handle predicate) {
    // Columns are read by position, because a repeated label would select a DataFrame instead of
    // one column. With the labels a, b, a the predicate sees three separate Series, and a is
    // listed twice if both of its columns qualify.
    nb::list labels;
    nb::object by_position = data.attr("iloc");
    Py_ssize_t position = 0;
    for (nb::handle label : data.attr("columns")) {
        // The key is the pair (slice(None), position), so this is data.iloc[:, position].
        nb::object column = getitem(by_position, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(position)));
        if (truthy(predicate(column))) labels.append(label);
        // Advances for rejected columns as well; otherwise the position would fall behind the
        // label and the predicate would judge the wrong column.
        ++position;
    }
    return labels;
}

// The frame's column of `label`; of several columns sharing the label, the
// last one (whose result is the one the result map keeps).
nb::object column_of(nb::handle data, nb::handle label) {
    // A unique label selects a Series and a repeated one a DataFrame, and the type of the
    // selection tells the two cases apart.
    nb::object selected = getitem(data, label);
    if (!zq::isinstance(selected, imp("pandas.DataFrame"))) return selected;
    // This is iloc[:, -1]. For the labels a, b, a the third column is taken. If run_columns meets
    // a twice, it computes this same column both times and stores an equal result under the one
    // key.
    return getitem(selected.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(-1)));
}

// pandas counts boolean columns as numeric, so the tests that use this choice can receive them
// too.
nb::list numeric_columns(nb::handle data) { return columns_where(data, imp("pandas.api.types.is_numeric_dtype")); }

// The index labels of the rows that `mask` (a boolean Series over the
// column's index) selects, and the column's values read back at those labels
// (by label: with repeated labels every row of a listed label is read).
void add_outliers(nb::dict &result, nb::handle column, nb::handle mask) {
    // The mask becomes a plain NumPy array first, so it picks index labels by position and no
    // alignment on labels takes place. The labels come out in row order.
    nb::object labels = getitem(column.attr("index"), mask.attr("to_numpy")()).attr("tolist")();
    nb::object values = getitem(column.attr("loc"), labels).attr("tolist")();
    result["outlier_indices"] = labels;
    result["outlier_values"] = values;
    // Counts the flagged rows, not the values read back. With nothing flagged both lists are empty
    // and the count is 0.
    result["outlier_count"] = nb::int_(py_len(labels));
}

// (x < lower) | (x > upper), both strict.
nb::object outside_mask(nb::handle column, nb::handle lower, nb::handle upper) {
    // The two element-wise masks are joined with an element-wise or. With the bounds 2 and 8 the
    // values 1, 2, 8, 9 give true, false, false, true. NaN compares false on both sides, so a NaN
    // value is not flagged, and a NaN bound flags nothing on its side.
    return compared(column, lower, Py_LT) | compared(column, upper, Py_GT);
}

// run_test's frame: the relevant columns, one result map each.
template <class PerColumn>
nb::dict run_columns(nb::handle self, nb::handle data, PerColumn per_column) {
    // The results keep the order of the relevant columns. An error raised for one column leaves
    // the function at once, so the caller gets no partial map.
    nb::dict results;
    for (nb::handle label : relevant_columns(self, data)) {
        nb::object column = column_of(data, label);
        results[label] = per_column(label, column);
    }
    return results;
}

// ------------------------------------------------------------ class scan

// A buffer of a contiguous NumPy array, released on every exit path.
struct ArrayBuffer {
    // If the buffer cannot be had, the constructor throws and the destructor does not run, so a
    // view that was not acquired is not released.
    Py_buffer view{};
    explicit ArrayBuffer(nb::handle array) {
        // The request is refused for an array that is not C-contiguous, which is why a successful
        // view can be indexed as a plain C array. The caller makes the array contiguous
        // beforehand.
        if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) throw nb::python_error();
    }
    // Releasing the view needs the interpreter's lock. The object must therefore not go out of
    // scope inside a block that has given the lock up; scan_classes declares it outside that
    // block.
    ~ArrayBuffer() { PyBuffer_Release(&view); }
    // A copy would hold the same view and release it a second time.
    ArrayBuffer(const ArrayBuffer &) = delete;
    ArrayBuffer &operator=(const ArrayBuffer &) = delete;
    // view.len is in bytes, so 80 bytes of 8-byte items are 10 items. An item size of zero gives 0
    // instead of a division by zero.
    size_t items() const { return view.itemsize > 0 ? (size_t)(view.len / view.itemsize) : 0; }
};

// classes runs parallel to tally.distinct, and the index returned by dominant_key is used for both
// classes and tally.counts. The order of the two must stay the same. The references held here keep
// the class objects alive after the scanned values are gone.
struct ClassScan {
    kernels::TypeTally tally;
    std::vector<nb::object> classes;  // the class of each distinct key
};

// Whether a value is missing as pandas' isna tells it: None and NaN plain
// floats are told here, values of the classes that can hold a missing marker
// (other floats, complex numbers, NumPy floats and date-times, decimals, NaT,
// NA) are asked of pandas' own scalar check, and values of every other class
// are never missing. The answer per class is kept, so the check costs one
// lookup per value.
class MissingCheck {
public:
    // The lookups are made once per scan rather than once per value. The classes of NaT and NA are
    // taken from the two objects themselves.
    MissingCheck()
        : scalar_check_(imp("pandas._libs.missing.checknull")),
          marker_classes_(nb::make_tuple(imp("builtins.float"), imp("builtins.complex"), imp("numpy.floating"),
                                         imp("numpy.complexfloating"), imp("numpy.datetime64"),
                                         imp("numpy.timedelta64"), imp("decimal.Decimal"),
                                         nb::handle((PyObject *)Py_TYPE(imp("pandas.NaT").ptr())),
                                         nb::handle((PyObject *)Py_TYPE(imp("pandas.NA").ptr())))) {}

    // The tests run from the cheapest to the dearest: identity with None, a direct NaN test, exact
    // class comparisons, the remembered answer per class, and last the call into pandas. The class
    // comparisons are exact, so a subclass of float passes them by, is accepted by may_hold_marker
    // and is then judged by pandas.
    bool operator()(PyObject *value) {
        if (value == Py_None) return true;
        PyTypeObject *cls = Py_TYPE(value);
        if (cls == &PyFloat_Type) return std::isnan(PyFloat_AS_DOUBLE(value));
        // Plain texts, integers and booleans are answered here without a look into the remembered
        // classes.
        if (cls == &PyUnicode_Type || cls == &PyLong_Type || cls == &PyBool_Type) return false;
        if (!may_hold_marker(cls)) return false;
        return truthy(scalar_check_(nb::handle(value)));
    }

private:
    // The last class is tried first, then the list of classes seen so far, and issubclass is asked
    // for a new class alone. A column of 1000 decimals costs one subclass test and 999 pointer
    // comparisons.
    bool may_hold_marker(PyTypeObject *cls) {
        if (cls == last_class_) return last_answer_;
        bool answer = false;
        bool known = false;
        for (const auto &entry : classes_)
            if (entry.first == cls) {
                answer = entry.second;
                known = true;
                break;
            }
        if (!known) {
            // The outcome is 1, 0 or -1. A negative one means that the check itself raised, and it
            // must not be stored as an answer.
            int outcome = PyObject_IsSubclass((PyObject *)cls, marker_classes_.ptr());
            if (outcome < 0) throw nb::python_error();
            answer = outcome == 1;
            // The list holds bare class pointers and owns none of them. They stay valid because
            // the scanned values keep their classes alive and a MissingCheck lasts for one scan.
            classes_.emplace_back(cls, answer);
        }
        last_class_ = cls;
        last_answer_ = answer;
        return answer;
    }

    nb::object scalar_check_;
    nb::tuple marker_classes_;
    std::vector<std::pair<PyTypeObject *, bool>> classes_;
    // Null until the first lookup. No value has a null class, so last_answer_ is not used before
    // it has been set.
    PyTypeObject *last_class_ = nullptr;
    bool last_answer_ = false;
};

// The classes of the column's non-missing values, tallied: one pass reads
// each value's class and whether it is missing; the tally runs without the
// interpreter's lock over that copy.
ClassScan scan_classes(nb::handle column) {
    // Asking for objects gives one pointer per value whatever the column's own dtype, so a single
    // loop serves typed and untyped columns. values owns the array behind the view and, through
    // its items, the classes whose addresses serve as keys; it must outlive the loop and the
    // tally.
    nb::object values = imp("numpy.ascontiguousarray")(
        kw_call(column.attr("to_numpy"), {}, {{"dtype", imp("builtins.object")}}));
    ArrayBuffer value_buffer(values);
    size_t size = value_buffer.items();
    // Checked before the cast below, since items of another width must not be read as pointers.
    if (value_buffer.view.itemsize != (Py_ssize_t)sizeof(PyObject *))
        raise_value_error("The column's values do not come as interpreter objects.");
    PyObject *const *objects = (PyObject *const *)value_buffer.view.buf;
    // Class addresses and missing flags are copied into plain integers, so the tally can run
    // without touching an interpreter object.
    std::vector<std::uintptr_t> keys(size);
    std::vector<std::uint8_t> missing(size);
    MissingCheck is_missing;
    for (size_t position = 0; position < size; ++position) {
        // NumPy treats a null pointer in an object array as None. It is replaced here because
        // Py_TYPE needs a real object.
        PyObject *value = objects[position] ? objects[position] : Py_None;
        // The address of the class is the key, so two classes that share a name are still counted
        // apart. A missing value gets a key as well, and the flag beside it marks it as missing.
        keys[position] = (std::uintptr_t)Py_TYPE(value);
        missing[position] = is_missing(value) ? 1 : 0;
    }
    ClassScan scan;
    {
        // No interpreter object may be touched until this block closes. The braces end the release
        // before the loop below borrows the classes, which changes reference counts and needs the
        // lock.
        nb::gil_scoped_release unlocked;
        scan.tally = kernels::tally_keys(keys.data(), missing.data(), size);
    }
    // The classes stay alive through the values, which `values` still holds.
    for (std::uintptr_t key : scan.tally.distinct) scan.classes.push_back(nb::borrow((PyObject *)key));
    return scan;
}

// Gives a native count the NumPy type that pandas' own counts have, so the result has the same
// scalar type whether or not classes tied.
nb::object numpy_int(std::int64_t value) { return imp("numpy.int64")(value); }

// A class gives its bare name, so decimal.Decimal becomes Decimal, and classes of the same name
// from different modules read alike. Anything that is not a class falls back to its str.
nb::object class_name(nb::handle cls) {
    if (PyType_Check(cls.ptr())) return cls.attr("__name__");
    return nb::str(cls);
}

// ------------------------------------------------------------ outlier tests

void init_zscore(nb::handle self, nb::handle test_type, nb::handle threshold) {
    run_base_init(self, test_type);
    self.attr("_test_name") = "Z-Score";
    self.attr("threshold") = threshold;
}

// With mean 10, standard deviation 2 and threshold 3 the bounds are 4 and 16. The value 17 has a
// score of 3.5 and is flagged; 16 has a score of exactly 3 and is not.
nb::dict zscore_column(nb::handle self, nb::handle column) {
    // Read from the object for each column, so a threshold changed after construction takes effect
    // at the next run.
    nb::object threshold = self.attr("threshold");
    nb::object mean = column.attr("mean")();
    // pandas skips missing values and divides by n - 1 here. A column with a single value
    // therefore has a deviation of NaN, which makes the scores and bounds NaN and flags nothing.
    nb::object std_dev = column.attr("std")();
    // For the values 5, 5, 5 this is 0 / 0, which pandas turns into NaN rather than an error, so a
    // constant column like this one has no outliers.
    nb::object z_scores = (column - mean) / std_dev;
    nb::object absolute = imp("numpy.abs")(z_scores);
    // The two-sided p-value under a normal distribution: twice the area beyond the absolute score.
    // A score of 1.96 or -1.96 gives about 0.05.
    nb::object p_values = nb::int_(2) * (nb::int_(1) - imp("scipy.stats.norm").attr("cdf")(absolute));
    nb::object mask = compared(absolute, threshold, Py_GT);
    nb::dict result;
    // No test_type is written. interpret_univariate takes its absence as "anomaly" and then relies
    // on outlier_count being present.
    result["test"] = self.attr("_test_name");
    result["mean"] = mean;
    result["std"] = std_dev;
    result["threshold"] = threshold;
    result["lower_bound"] = mean - threshold * std_dev;
    result["upper_bound"] = mean + threshold * std_dev;
    add_outliers(result, column, mask);
    // One entry per row in the column's order, unlike the outlier lists, which cover the flagged
    // rows alone.
    result["z_scores"] = z_scores.attr("tolist")();
    result["p_values"] = p_values.attr("tolist")();
    return result;
}

void init_iqr(nb::handle self, nb::handle test_type) {
    run_base_init(self, test_type);
    self.attr("_test_name") = "IQR Test";
}

// With quartiles 10 and 20 the range between them is 10, and the bounds are 10 - 15 = -5 and 20 +
// 15 = 35.
nb::dict iqr_column(nb::handle self, nb::handle column) {
    // pandas interpolates between neighbouring values and skips missing ones: for 1, 2, 3, 4 this
    // quartile is 1.75.
    nb::object q1 = column.attr("quantile")(0.25);
    nb::object q3 = column.attr("quantile")(0.75);
    nb::object iqr = q3 - q1;
    // When both quartiles coincide the range is 0 and both bounds fall on that value, so a value
    // that differs from it at all is an outlier.
    nb::object lower = q1 - nb::float_(1.5) * iqr;
    nb::object upper = q3 + nb::float_(1.5) * iqr;
    nb::dict result;
    result["test"] = self.attr("_test_name");
    result["q1"] = q1;
    result["q3"] = q3;
    result["iqr"] = iqr;
    result["lower_bound"] = lower;
    result["upper_bound"] = upper;
    add_outliers(result, column, outside_mask(column, lower, upper));
    return result;
}

void init_mad(nb::handle self, nb::handle test_type, nb::handle threshold) {
    run_base_init(self, test_type);
    self.attr("_test_name") = "MAD Test";
    self.attr("threshold") = threshold;
}

// The deviation skips missing values as the median does, so one missing
// value does not blank out the bounds (and with them every outlier).
nb::dict mad_column(nb::handle self, nb::handle column) {
    nb::object threshold = self.attr("threshold");
    nb::object median = column.attr("median")();
    // The plain median of the distances, without the normal scaling that median_mad_column
    // applies. For 1, 2, 3, 4, 100 the median is 3 and the distances are 2, 1, 0, 1, 97, so the
    // deviation is 1. With threshold 3 the bounds are 0 and 6, and 100 is the one outlier.
    nb::object mad = (column - median).attr("abs")().attr("median")();
    nb::object upper = median + threshold * mad;
    nb::object lower = median - threshold * mad;
    nb::dict result;
    result["test"] = self.attr("_test_name");
    result["median"] = median;
    result["mad"] = mad;
    result["lower_bound"] = lower;
    result["upper_bound"] = upper;
    add_outliers(result, column, outside_mask(column, lower, upper));
    return result;
}

// ------------------------------------------------------------ regularity tests

void init_median_mad(nb::handle self) {
    run_base_init(self, nb::str("regularity"));
    self.attr("_test_name") = "Median MAD";
}

// The deviation skips missing values, as the median does.
nb::dict median_mad_column(nb::handle self, nb::handle column) {
    nb::object median = column.attr("median")();
    // The scale "normal" divides the raw deviation by about 0.6745, which makes it comparable to a
    // standard deviation for normal data. A median of 3 with a raw deviation of 1 gives about
    // 1.483, hence bounds near 1.517 and 4.483.
    nb::object mad = kw_call(imp("scipy.stats.median_abs_deviation"), {column},
                             {{"scale", nb::str("normal")}, {"nan_policy", nb::str("omit")}});
    nb::dict result;
    result["test"] = self.attr("_test_name");
    result["test_type"] = self.attr("test_type");
    result["median"] = median;
    result["mad"] = mad;
    // This test proposes a range without judging the column, so the pattern flag and the
    // occurrence are constants. An occurrence of 1.0 passes the strict comparison in
    // interpret_univariate for thresholds below 1.
    result["pattern_detected"] = true;
    result["lower_bound"] = median - mad;
    result["upper_bound"] = median + mad;
    result["occurence"] = 1.0;
    return result;
}

void init_positive_value(nb::handle self, nb::handle pattern_threshold) {
    run_base_init(self, nb::str("regularity"));
    self.attr("_test_name") = "Positive Value";
    // compared with 0 first, then with 1; NaN fails the first comparison
    int above_zero = PyObject_RichCompareBool(nb::int_(0).ptr(), pattern_threshold.ptr(), Py_LE);
    // A negative outcome means that the comparison raised, as for a text compared with a number,
    // and that error is passed on instead of the range message.
    if (above_zero < 0) throw nb::python_error();
    bool within = above_zero == 1;
    if (within) {
        int below_one = PyObject_RichCompareBool(pattern_threshold.ptr(), nb::int_(1).ptr(), Py_LE);
        if (below_one < 0) throw nb::python_error();
        within = below_one == 1;
    }
    // 0 and 1 themselves are accepted. The attribute is set after this check, so a rejected value
    // is not stored.
    if (!within) raise_value_error("pattern_threshold must be between 0 and 1");
    self.attr("pattern_threshold") = pattern_threshold;
}

nb::dict positive_value_column(nb::handle self, nb::handle column) {
    // The sum of a boolean Series is its number of true rows. NaN is not above 0 but its row still
    // counts below, so three positive values and one NaN give a share of 0.75.
    nb::object positive = compared(column, nb::int_(0), Py_GT).attr("sum")();
    Py_ssize_t rows = py_len(column);
    // a column without rows has no share (NaN, as numpy's 0/0 gives, without its warning)
    nb::object share = rows == 0 ? imp("numpy.float64")(nb::float_(std::nan(""))) : positive / nb::int_(rows);
    // A share equal to the threshold is enough. The NaN share of a column without rows compares
    // false, so such a column reports no pattern.
    nb::object detected = compared(share, self.attr("pattern_threshold"), Py_GE);
    nb::dict result;
    result["test"] = self.attr("_test_name");
    result["test_type"] = self.attr("test_type");
    result["percentage_positive"] = share;
    result["pattern_detected"] = detected;
    // The proposed range is open upwards. A lower bound is given when the pattern holds; otherwise
    // both bounds are None.
    result["lower_bound"] = truthy(detected) ? nb::object(nb::int_(0)) : nb::none();
    result["upper_bound"] = nb::none();
    result["occurence"] = share;
    return result;
}

void init_missing_values(nb::handle self) {
    run_base_init(self, nb::str("regularity"));
    self.attr("_test_name") = "Missing Values Test";
}

nb::dict missing_values_column(nb::handle self, nb::handle column) {
    nb::object missing = column.attr("isnull")().attr("sum")();
    // A column without rows has a missing count of 0 and so reports as complete.
    nb::object complete = checked(PyObject_RichCompare(missing.ptr(), nb::int_(0).ptr(), Py_EQ));
    nb::dict result;
    result["test"] = self.attr("_test_name");
    result["test_type"] = self.attr("test_type");
    result["missing_count"] = missing;
    result["total_count"] = nb::int_(py_len(column));
    result["no_missing_values"] = complete;
    result["pattern_detected"] = complete;
    // All or nothing: a single missing value among a million rows gives 0.0.
    result["occurence"] = truthy(complete) ? 1.0 : 0.0;
    return result;
}

// ------------------------------------------------------------ date and type tests

void init_date_range(nb::handle self, nb::handle test_type, nb::handle years) {
    run_base_init(self, test_type);
    // A year counts as 365 days and leap days are left aside, so the default of 30 years becomes
    // 10950 days.
    self.attr("date_range_threshold_days") = years * nb::int_(365);
    self.attr("_test_name") = "Date Range";
}

// The frame is passed beside the column because the row labels are read from the frame; the values
// come from the column.
nb::dict date_range_column(nb::handle self, nb::handle data, nb::handle column) {
    // a column of missing dates has no median (NaT, as pandas gives, without numpy's empty-slice warning)
    nb::object median = truthy(column.attr("notna")().attr("any")()) ? column.attr("median")() : imp("pandas.NaT");
    nb::object width = kw_call(imp("pandas.Timedelta"), {}, {{"days", self.attr("date_range_threshold_days")}});
    nb::object centre = imp("pandas.to_datetime")(median);
    // A NaT median makes both bounds NaT. Comparisons with NaT are false, so such a column has no
    // outliers.
    nb::object lower = centre - width;
    nb::object upper = centre + width;
    nb::object outside_rows = outside_mask(column, lower, upper);
    // The same boolean Series selects the labels here and the values below, so the two lists match
    // entry by entry even when index labels repeat.
    nb::object labels = getitem(data, outside_rows).attr("index").attr("tolist")();
    nb::dict result;
    result["test"] = self.attr("_test_name");
    result["median_date"] = median;
    result["lower_bound"] = lower;
    result["upper_bound"] = upper;
    result["outlier_indices"] = labels;
    result["outlier_values"] = getitem(column, outside_rows).attr("tolist")();
    result["outlier_count"] = nb::int_(py_len(labels));
    return result;
}

void init_dominant_type(nb::handle self, nb::handle mostly_threshold) {
    run_base_init(self, nb::str("regularity"));
    self.attr("_test_name") = "Dominant Type Test";
    self.attr("mostly_threshold") = mostly_threshold;
}

// A column without values has no dominant class: it reports "NoneType" with
// a count and a share of 0, and no pattern.
nb::dict dominant_type_column(nb::handle self, nb::handle column) {
    // For eight texts, two integers and one None the total is 10, the dominant class is str and
    // the percentage is 80.0. With a threshold of 0.8 this is compared with 80.0 and the pattern
    // is detected.
    ClassScan scan = scan_classes(column);
    nb::object dominant_name, dominant_count;
    nb::object total = nb::int_(scan.tally.total);
    nb::object percentage;
    if (scan.tally.total == 0) {
        dominant_name = nb::str("NoneType");
        dominant_count = numpy_int(0);
        percentage = imp("numpy.float64")(0.0);
    } else {
        bool tied = false;
        // The call also sets tied. best is used as an index into classes and counts when there is
        // no tie; on a tie it is set aside and pandas is asked.
        std::ptrdiff_t best = kernels::dominant_key(scan.tally, tied);
        if (tied) {
            // pandas' own order among equal counts decides
            nb::object counts = column.attr("dropna")().attr("apply")(imp("builtins.type")).attr("value_counts")();
            dominant_name = class_name(counts.attr("idxmax")());
            dominant_count = counts.attr("max")();
        } else {
            dominant_name = class_name(scan.classes[(size_t)best]);
            dominant_count = numpy_int(scan.tally.counts[(size_t)best]);
        }
        // On a scale of 0 to 100. The threshold is a share of 0 to 1, so it is multiplied by 100
        // for the comparison below.
        percentage = (dominant_count / total) * nb::int_(100);
    }
    nb::object detected = checked(PyObject_RichCompare(
        percentage.ptr(), (self.attr("mostly_threshold") * nb::int_(100)).ptr(), Py_GE));
    // Overrides the comparison for a column without values, where a threshold of 0 would otherwise
    // turn 0.0 >= 0 into a detected pattern.
    if (scan.tally.total == 0) detected = imp("numpy.bool_")(false);
    nb::dict result;
    result["test"] = self.attr("_test_name");
    result["test_type"] = "regularity";
    result["dominant_type"] = dominant_name;
    result["dominant_type_count"] = dominant_count;
    result["dominant_type_percentage"] = percentage;
    result["total_values"] = total;
    result["pattern_detected"] = detected;
    result["occurence"] = percentage;
    return result;
}

void init_type_check(nb::handle self) {
    run_base_init(self, nb::str("anomaly"));
    self.attr("_test_name") = "Type Check Mixed";
}

bool is_object_or_categorical(nb::handle column) {
    nb::object dtype = column.attr("dtype");
    // A dtype compares equal to its own name, so the text is enough for object columns.
    // Categorical dtypes carry their categories and are told by class instead.
    return py_eq(dtype, nb::str("object")) || zq::isinstance(dtype, imp("pandas.CategoricalDtype"));
}

// The most frequent class by pandas' mode; used only when classes tie, so
// that the choice among them is pandas' own.
nb::object tied_primary_type(nb::handle column, const ClassScan &scan) {
    // mode may return several classes and the first one is taken. A TypeError leads to the first
    // class of the scan, and other errors are passed on. The caller comes here on a tie alone, so
    // classes has at least one entry.
    try {
        nb::object modes = column.attr("dropna")().attr("map")(imp("builtins.type")).attr("mode")();
        return class_name(getitem(modes, nb::int_(0)));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        return nb::str(scan.classes[0]);
    }
}

// Takes no self, since nothing in the result depends on the test object.
nb::dict type_check_column(nb::handle column) {
    ClassScan scan = scan_classes(column);
    nb::object primary, mixed_share;
    nb::list unique_types;
    bool mixed = false;
    if (scan.tally.total > 0) {
        bool tied = false;
        std::ptrdiff_t best = kernels::dominant_key(scan.tally, tied);
        primary = tied ? tied_primary_type(column, scan) : class_name(scan.classes[(size_t)best]);
        for (const nb::object &cls : scan.classes) unique_types.append(class_name(cls));
        // Classes are compared exactly, so True beside 1 makes a column mixed although bool
        // derives from int.
        mixed = scan.classes.size() > 1;
        // A share of 0 to 1, not multiplied by 100: one differing value among four gives 0.25.
        mixed_share = numpy_int(scan.tally.differing_from_first) / nb::int_(scan.tally.total);
    } else {
        primary = nb::str("NoneType");
        unique_types.append("NoneType");
        mixed_share = nb::int_(0);
    }
    nb::object inferred = kw_call(imp("pandas.api.types.infer_dtype"), {column}, {{"skipna", nb::bool_(true)}});
    // The inferred dtype can switch the flag on but not off. A column of lists has a single class
    // in the scan, yet pandas infers "mixed" for it, and it is reported as mixed.
    if (py_eq(inferred, nb::str("mixed")) || py_eq(inferred, nb::str("mixed-integer"))) mixed = true;
    nb::dict result;
    result["primary_type"] = primary;
    result["is_mixed_type"] = mixed;
    result["unique_types"] = unique_types;
    result["mixed_percentage"] = mixed_share;
    result["inferred_type"] = inferred;
    return result;
}

// ------------------------------------------------------------ run_test of each test

nb::dict run_date_range(nb::handle self, nb::handle data) {
    // The lambda captures by reference, which holds because run_columns makes its calls before it
    // returns. The whole frame goes along for the row labels.
    return run_columns(self, data, [&](nb::handle, nb::handle column) { return date_range_column(self, data, column); });
}

nb::dict run_dominant_type(nb::handle self, nb::handle data) {
    return run_columns(self, data, [&](nb::handle, nb::handle column) { return dominant_type_column(self, column); });
}

nb::dict run_type_check(nb::handle self, nb::handle data) {
    return run_columns(self, data, [&](nb::handle, nb::handle column) { return type_check_column(column); });
}

nb::dict run_median_mad(nb::handle self, nb::handle data) {
    return run_columns(self, data, [&](nb::handle, nb::handle column) { return median_mad_column(self, column); });
}

nb::dict run_zscore(nb::handle self, nb::handle data) {
    return run_columns(self, data, [&](nb::handle, nb::handle column) { return zscore_column(self, column); });
}

nb::dict run_positive_value(nb::handle self, nb::handle data) {
    return run_columns(self, data, [&](nb::handle, nb::handle column) { return positive_value_column(self, column); });
}

nb::dict run_iqr(nb::handle self, nb::handle data) {
    return run_columns(self, data, [&](nb::handle, nb::handle column) { return iqr_column(self, column); });
}

nb::dict run_mad(nb::handle self, nb::handle data) {
    return run_columns(self, data, [&](nb::handle, nb::handle column) { return mad_column(self, column); });
}

nb::dict run_missing_values(nb::handle self, nb::handle data) {
    return run_columns(self, data, [&](nb::handle, nb::handle column) { return missing_values_column(self, column); });
}

// Goes through column_of and not through columns_where, so of several columns sharing a label the
// last one decides for each of them. An object column and a later integer column both named a
// leave a out.
nb::list object_or_categorical_columns(nb::handle data) {
    nb::list labels;
    for (nb::handle label : data.attr("columns"))
        if (is_object_or_categorical(column_of(data, label))) labels.append(label);
    return labels;
}

// ------------------------------------------------------------ binding

nb::object base_bases() { return nb::make_tuple(column_tests::base_test_class.get()); }

const char *kFrame = "pd.DataFrame";
const char *kColumns = "List[str]";
const char *kResults = "Dict[str, Any]";

// get_relevant_columns of the tests that read numeric columns only.
void def_numeric_relevant_columns(ClassNs &ns) {
    // Registered on the class itself, where relevant_columns finds it through self. The five tests
    // that call this function share the same choice of columns.
    ns.method("get_relevant_columns", Sig().self().at("data", kFrame).returns(kColumns),
              [](nb::handle, nb::handle data) { return numeric_columns(data); });
}

nb::object def_date_range_test(nb::module_ &m) {
    ClassNs ns(m, "DateRangeTest", "Finds time stamps further than a number of years from the column's median.");
    ns.method("__init__", Sig().self().at("test_type", "str", nb::str("anomaly")).at("date_range_threshold_years", "int", nb::int_(30)),
              &init_date_range);
    // The predicate accepts columns with a time zone as well as those without.
    ns.method("get_relevant_columns", Sig().self().at("data", kFrame).returns(kColumns),
              [](nb::handle, nb::handle data) { return columns_where(data, imp("pandas.api.types.is_datetime64_any_dtype")); });
    ns.method("run_test", Sig().self().at("data", kFrame).returns(kResults), &run_date_range);
    return ns.make_abc(base_bases());
}

nb::object def_dominant_type_test(nb::module_ &m) {
    ClassNs ns(m, "DominantTypeTest", "Finds the class that most non-missing values of a column belong to.");
    ns.method("__init__", Sig().self().at("mostly_threshold", "float", nb::float_(0.8)), &init_dominant_type);
    // Columns of every dtype are examined, because the scan reads the values as objects and does
    // not depend on the dtype.
    ns.method("get_relevant_columns", Sig().self().at("data", kFrame).returns("list"),
              [](nb::handle, nb::handle data) { return nb::list(data.attr("columns")); });
    ns.method("run_test", Sig().self().at("data", kFrame).returns("dict"), &run_dominant_type);
    return ns.make_abc(base_bases());
}

nb::object def_type_check_test(nb::module_ &m) {
    ClassNs ns(m, "TypeCheckTest", "Examines object and categorical columns for values of more than one class.");
    ns.method("__init__", Sig().self(), &init_type_check);
    ns.method("get_relevant_columns", Sig().self().at("data", kFrame).returns(kColumns),
              [](nb::handle, nb::handle data) { return object_or_categorical_columns(data); });
    ns.method("run_test", Sig().self().at("data", kFrame).returns(kResults), &run_type_check);
    return ns.make_abc(base_bases());
}

nb::object def_median_mad_test(nb::module_ &m) {
    ClassNs ns(m, "MedianMADTest", "Proposes the range of one scaled median absolute deviation around the median.");
    ns.method("__init__", Sig().self(), &init_median_mad);
    def_numeric_relevant_columns(ns);
    ns.method("run_test", Sig().self().at("data", kFrame).returns(kResults), &run_median_mad);
    return ns.make_abc(base_bases());
}

nb::object def_zscore_test(nb::module_ &m) {
    ClassNs ns(m, "ZScoreTest", "Finds values further than a number of standard deviations from the mean.");
    ns.method("__init__", Sig().self().at("test_type", "str", nb::str("anomaly")).at("threshold", "float", nb::float_(3.0)),
              &init_zscore);
    def_numeric_relevant_columns(ns);
    ns.method("run_test", Sig().self().at("data", kFrame).returns(kResults), &run_zscore);
    return ns.make_abc(base_bases());
}

nb::object def_positive_value_test(nb::module_ &m) {
    ClassNs ns(m, "PositiveValueTest", "Measures the share of strictly positive values of each numeric column.");
    ns.method("__init__", Sig().self().at("pattern_threshold", "float", nb::float_(0.95)), &init_positive_value);
    def_numeric_relevant_columns(ns);
    ns.method("run_test", Sig().self().at("data", kFrame).returns(kResults), &run_positive_value);
    return ns.make_abc(base_bases());
}

nb::object def_iqr_test(nb::module_ &m) {
    ClassNs ns(m, "IQRTest", "Finds values beyond 1.5 interquartile ranges outside the quartiles.");
    ns.method("__init__", Sig().self().at("test_type", "str", nb::str("anomaly")), &init_iqr);
    def_numeric_relevant_columns(ns);
    ns.method("run_test", Sig().self().at("data", kFrame).returns(kResults), &run_iqr);
    return ns.make_abc(base_bases());
}

nb::object def_mad_test(nb::module_ &m) {
    ClassNs ns(m, "MADTest", "Finds values further than a multiple of the median absolute deviation from the median.");
    ns.method("__init__", Sig().self().at("test_type", "str", nb::str("anomaly")).at("threshold", "float", nb::float_(3.0)),
              &init_mad);
    def_numeric_relevant_columns(ns);
    ns.method("run_test", Sig().self().at("data", kFrame).returns(kResults), &run_mad);
    return ns.make_abc(base_bases());
}

nb::object def_missing_values_test(nb::module_ &m) {
    ClassNs ns(m, "MissingValuesTest", "Counts the missing values of every column.");
    ns.method("__init__", Sig().self(), &init_missing_values);
    // Labels of all columns, numeric or not, since missing values are counted the same way for
    // each dtype.
    ns.method("get_relevant_columns", Sig().self().at("data", kFrame).returns(kColumns),
              [](nb::handle, nb::handle data) { return nb::list(data.attr("columns")); });
    ns.method("run_test", Sig().self().at("data", kFrame).returns(kResults), &run_missing_values);
    return ns.make_abc(base_bases());
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_detectors_univariate_tests,
          "zorq_quorvel.engine.anomaly_detection.detectors.univariate_tests") {
    // These three names are set for users of the Python module. The code above gets its library
    // functions through imp and not through these attributes.
    m.attr("pd") = imp("pandas");
    m.attr("np") = imp("numpy");
    m.attr("stats") = imp("scipy.stats");
    m.attr("BaseTest") = column_tests::base_test_class.get();
    m.attr("DateRangeTest") = def_date_range_test(m);
    m.attr("DominantTypeTest") = def_dominant_type_test(m);
    m.attr("TypeCheckTest") = def_type_check_test(m);
    m.attr("MedianMADTest") = def_median_mad_test(m);
    m.attr("ZScoreTest") = def_zscore_test(m);
    m.attr("PositiveValueTest") = def_positive_value_test(m);
    m.attr("IQRTest") = def_iqr_test(m);
    m.attr("MADTest") = def_mad_test(m);
    m.attr("MissingValuesTest") = def_missing_values_test(m);
}
