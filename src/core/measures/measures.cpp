// Module zorq_quorvel.core.measures.measures: measures of association between
// two columns, one for each pairing of column kinds, with their record, their
// registry and the decorator that fills it.
#include "core/measures/measures.h"
#include "core/measures/layers_support.h"

#include <nanobind/ndarray.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/rank_biserial.h"

using namespace zq;

// Cramér's V of a contingency table, without bias correction.
nb::object zq::measures::association(nb::handle contingency_table) {
    nb::object numpy = imp("numpy");
    nb::object counts = numpy.attr("asarray")(contingency_table);
    nb::object column_sums = counts.attr("sum")(nb::arg("axis") = 0);
    nb::object row_sums = counts.attr("sum")(nb::arg("axis") = 1);
    Py_ssize_t rows = py_len(row_sums), columns = py_len(column_sums);
    nb::object total = numpy.attr("sum")(column_sums);
    // expected count of cell (i, j): row_sums[i] * column_sums[j] / total
    nb::object expected = numpy.attr("outer")(row_sums, column_sums) / total;
    nb::object difference = counts - expected;
    nb::object terms = difference * difference / expected;
    // cells row by row, as one flat sequence
    nb::object chi_square = numpy.attr("sum")(numpy.attr("ravel")(terms));
    nb::object phi = chi_square / total;
    nb::object cramers_v = phi / nb::int_(std::min(rows - 1, columns - 1));
    return numpy.attr("sqrt")(cramers_v);
}

namespace {

nb::object not_a_number() { return imp("numpy.nan"); }

// ------------------------------------------------------------ column groups

// The values of y where x equals `value`, over numpy arrays.
nb::object values_where_equal(nb::handle x_array, nb::handle y_array, nb::handle value) {
    nb::object mask = checked(PyObject_RichCompare(x_array.ptr(), value.ptr(), Py_EQ));
    return getitem(y_array, mask);
}

// Whether one factorisation of x gives the same groups as comparing x with
// each category: numbers without NaN, text, and arrays of str. NaN, None and
// other objects (whose equality numpy may judge differently) are compared
// category by category.
bool groups_by_factorising(nb::handle x_array, nb::handle y_array) {
    if (nb::cast<int>(x_array.attr("ndim")) != 1 || nb::cast<int>(y_array.attr("ndim")) != 1) return false;
    if (py_len(x_array) != py_len(y_array)) return false;
    nb::object kind = x_array.attr("dtype").attr("kind");
    if (kind.equal(nb::str("f"))) return !truthy(imp("numpy.isnan")(x_array).attr("any")());
    if (kind.equal(nb::str("O")))
        return imp("pandas.api.types.infer_dtype")(x_array, nb::arg("skipna") = false).equal(nb::str("string"));
    for (const char *exact_kind : {"b", "i", "u", "U", "S"})
        if (kind.equal(nb::str(exact_kind))) return true;
    return false;
}

// The values of y for each category, in the categories' order: y[x == c].
// Where groups_by_factorising allows, one factorisation and one stable sort
// give the very same arrays in O(n log n) instead of one full comparison per
// category.
std::vector<nb::object> category_groups(nb::handle x_array, nb::handle y_array, nb::handle categories) {
    nb::object numpy = imp("numpy");
    Py_ssize_t category_count = py_len(categories);
    if (groups_by_factorising(x_array, y_array)) {
        std::vector<nb::object> codes_and_uniques = unpack(imp("pandas.factorize")(x_array), 2);
        nb::object codes = codes_and_uniques[0];
        // The array must hold the categories themselves: numpy turns a list of
        // text and numbers into text, and the text "1" is no match for 1.
        bool same_categories = py_len(codes_and_uniques[1]) == category_count;
        if (same_categories) {
            nb::object uniques = codes_and_uniques[1].attr("tolist")();
            Py_ssize_t position = 0;
            for (nb::handle category : categories) {
                if (!getitem(uniques, position++).equal(category)) {
                    same_categories = false;
                    break;
                }
            }
        }
        if (same_categories) {
            nb::object order = numpy.attr("argsort")(codes, nb::arg("kind") = "stable");
            nb::object sorted_y = getitem(y_array, order);
            nb::object counts = numpy.attr("bincount")(codes, nb::arg("minlength") = category_count);
            nb::object bounds =
                getitem(numpy.attr("cumsum")(counts), nb::slice(nb::none(), nb::int_(-1), nb::none()));
            std::vector<nb::object> groups;
            for (nb::handle group : numpy.attr("split")(sorted_y, bounds)) groups.push_back(nb::borrow(group));
            return groups;
        }
    }
    std::vector<nb::object> groups;
    for (nb::handle category : categories) groups.push_back(values_where_equal(x_array, y_array, category));
    return groups;
}

// ------------------------------------------------------------ registry

nb::object correlation_measure(nb::handle module, nb::handle custom_measure_callable) {
    nb::object wrapper = measures::recording_layer(module, custom_measure_callable, "Measure");
    measures::register_in(replaceable(module, "CORRELATION_MEASURES", measures::kReadAtCall), wrapper);
    return wrapper;
}

// ------------------------------------------------------------ measures

// The column as float64 divided by the power of two nearest above its
// largest magnitude, so that the products of the coefficient neither
// overflow (values near 1e160) nor vanish (values near 1e-300). A power of
// two scales every value exactly, and the coefficient does not depend on the
// scale. A column that holds NaN, an infinity, only zeros, or values that
// are no numbers is returned as it came.
nb::object scaled_to_unit(nb::handle column) {
    nb::object numbers;
    try {
        numbers = imp("numpy.asarray")(column, nb::arg("dtype") = imp("numpy.float64"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        return nb::borrow(column);
    }
    if (nb::cast<int>(numbers.attr("ndim")) != 1 || py_len(numbers) == 0) return nb::borrow(column);
    double largest = nb::cast<double>(imp("numpy.max")(imp("numpy.abs")(numbers)));
    if (!std::isfinite(largest) || largest == 0.0) return nb::borrow(column);
    int exponent = 0;
    std::frexp(largest, &exponent);
    return imp("numpy.ldexp")(numbers, nb::int_(-exponent));
}

// Pearson's coefficient, NaN for fewer than two values in either column and
// for a column of one value (no spread to divide by; NumPy's division by the
// zero deviation is not left to warn). Each column is scaled first (see
// scaled_to_unit), so very large and very small finite values give the
// coefficient SciPy's pearsonr gives.
nb::object pearsons(nb::handle x, nb::handle y) {
    if (py_len(x) < 2 || py_len(y) < 2) return not_a_number();
    nb::object scaled_x = scaled_to_unit(x), scaled_y = scaled_to_unit(y);
    nb::object errors =
        kw_call(imp("numpy.errstate"), {}, {{"invalid", nb::str("ignore")}, {"divide", nb::str("ignore")}});
    return with_block(errors, [&](nb::handle) {
        return getitem(getitem(imp("numpy.corrcoef")(scaled_x, scaled_y), 0), 1);
    });
}

// The point-biserial coefficient: Pearson's coefficient with the binary
// variable as numbers. A binary variable held as text (or other values that
// are no numbers) is coded 0 and 1 in the order of its two values, sorted, a
// missing value left missing; one of more than two values is refused.
nb::object pointbiserial(nb::handle x, nb::handle y) {
    nb::object values = imp("pandas.Series")(x);
    if (truthy(imp("pandas.api.types.is_numeric_dtype")(values.attr("dtype"))) ||
        truthy(imp("pandas.api.types.is_bool_dtype")(values.attr("dtype"))))
        return pearsons(x, y);
    nb::object coded = kw_call(imp("pandas.factorize"), {values}, {{"sort", nb::bool_(true)}});
    nb::object codes = getitem(coded, 0);
    if (py_len(getitem(coded, 1)) > 2)
        raise_value_error("pointbiserial measures a binary variable against a continuous one, but x holds " +
                          std::to_string(py_len(getitem(coded, 1))) + " distinct values.");
    nb::object numbers = codes.attr("astype")(imp("numpy.float64"));
    numbers.attr("__setitem__")(imp("operator.lt")(codes, nb::int_(0)), imp("numpy.nan"));
    return pearsons(numbers, y);
}

// Spearman's rho, NaN for a constant column as SciPy gives it, without its
// warning that the coefficient is not defined there.
nb::object spearmans(nb::handle x, nb::handle y) {
    return with_block(imp("warnings.catch_warnings")(), [&](nb::handle) -> nb::object {
        kw_call(imp("warnings.simplefilter"), {nb::str("ignore")}, {{"category", imp("scipy.stats.ConstantInputWarning")}});
        return getitem(imp("scipy.stats.spearmanr")(x, y), 0);
    });
}

nb::object cramersv(nb::handle x, nb::handle y) {
    if (py_len(x) < 2) return not_a_number();
    nb::dict columns;
    columns["x"] = x;
    columns["y"] = y;
    nb::object frame = imp("pandas.DataFrame")(columns);
    nb::object table = imp("pandas.crosstab")(getitem(frame, nb::str("x")), getitem(frame, nb::str("y")));
    nb::object shape = table.attr("shape");
    if (nb::cast<Py_ssize_t>(getitem(shape, 1)) < 2 || nb::cast<Py_ssize_t>(getitem(shape, 0)) < 2)
        return not_a_number();
    return measures::association(table);
}

// The values of one group as float64, in a new C-contiguous array. Text or
// other values that are no numbers are refused with the argument's name.
nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu> group_as_numbers(nb::handle group,
                                                                                       const char *measure) {
    nb::object numbers;
    try {
        numbers = imp("numpy.ascontiguousarray")(group, nb::arg("dtype") = imp("numpy.float64"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        raise_from(PyExc_TypeError,
                   std::string(measure) + " needs numbers in y (the continuous variable); its values of dtype " +
                       str(nb::getattr(group, "dtype", nb::str("?"))) +
                       " are not. Pass the categories as x and the numbers as y.",
                   error);
    }
    return nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(numbers);
}

// The rank-biserial correlation of the pair of categories with the largest
// magnitude. Every pair's Mann-Whitney U comes from one sort per group and a
// merge per pair, with the interpreter released.
nb::object rankbiserial(nb::handle x, nb::handle y) {
    if (py_len(x) < 2) return not_a_number();
    nb::object counter = imp("collections.Counter")(x);
    if (py_len(counter) == 1) return not_a_number();
    nb::list categories(counter);
    nb::object x_array = imp("numpy.array")(x), y_array = imp("numpy.array")(y);
    std::vector<nb::object> groups = category_groups(x_array, y_array, categories);

    // A group left empty (a category numpy's == matches nowhere, such as NaN)
    // has no ranks, so each of its pairs has no correlation: the kernel gives
    // NaN for it, as SciPy's mannwhitneyu does, without SciPy's warning that
    // the sample is too small.

    std::vector<double> category_counts;
    std::vector<size_t> offsets{0};
    std::vector<double> values;
    for (size_t i = 0; i < groups.size(); ++i) {
        category_counts.push_back(nb::cast<double>(getitem(counter, categories[i])));
        auto numbers = group_as_numbers(groups[i], "rankbiserial");
        const double *data = numbers.data();
        values.insert(values.end(), data, data + numbers.shape(0));
        offsets.push_back(values.size());
    }
    double best;
    {
        nb::gil_scoped_release release;
        best = kernels::max_rank_biserial(values.data(), offsets.data(), category_counts.data(), groups.size());
    }
    return imp("numpy.float64")(best);
}

nb::object epsilon_square(nb::handle x, nb::handle y) {
    if (py_len(x) < 2) return not_a_number();
    nb::object categories = imp("builtins.list")(imp("builtins.dict").attr("fromkeys")(x));
    if (py_len(categories) == 1) return not_a_number();
    nb::object x_array = imp("numpy.array")(x), y_array = imp("numpy.array")(y);
    nb::list groups;
    // a group left empty (a category numpy's == matches nowhere, such as
    // NaN) has no ranks, and the Kruskal-Wallis H is undefined: NaN, as
    // SciPy's kruskal gives, without its warning that the sample is too small
    for (nb::object &group : category_groups(x_array, y_array, categories)) {
        if (py_len(group) == 0) return not_a_number();
        groups.append(group);
    }
    // a constant y is all ties: kruskal divides by their zero correction,
    // its value left as SciPy finds it, without NumPy's warning
    nb::object errors =
        kw_call(imp("numpy.errstate"), {}, {{"invalid", nb::str("ignore")}, {"divide", nb::str("ignore")}});
    nb::object h = with_block(errors, [&](nb::handle) -> nb::object {
        return call_kw(imp("scipy.stats.kruskal"), nb::tuple(groups), nb::handle()).attr("statistic");
    });
    nb::int_ count(py_len(y));
    return h * (count + nb::int_(1)) / (count * count - nb::int_(1));
}

// ------------------------------------------------------------ binding

Sig numbers_x_numbers_y() { return Sig().at("x", "List[float]").at("y", "List[float]").returns("float"); }
Sig categories_x_numbers_y() { return Sig().at("x", "List[Any]").at("y", "List[float]").returns("float"); }
Sig any_x_any_y() { return Sig().at("x", "List[Any]").at("y", "List[Any]").returns("float"); }

nb::object def_records(nb::module_ &m) {
    nb::object Measure = make_namedtuple(m, "Measure", {"name", "value"});
    m.attr("Measure") = Measure;
    nb::object list_of_any = imp("typing.List")[imp("typing.Any")];
    nb::list parameters;
    parameters.append(list_of_any);
    parameters.append(list_of_any);
    // Callable[[List[Any], List[Any]], Measure]
    nb::object MeasureCallback = imp("typing.Callable")[nb::make_tuple(parameters, Measure)];
    m.attr("MeasureCallback") = MeasureCallback;
    m.attr("CORRELATION_MEASURES") = nb::list();
    nb::dict annotations;
    annotations["CORRELATION_MEASURES"] = imp("typing.List")[MeasureCallback];
    m.attr("__annotations__") = annotations;
    return MeasureCallback;
}

void def_decorator(nb::module_ &m, nb::handle MeasureCallback) {
    m.attr("correlation_measure") = fn(
        m, "correlation_measure",
        Sig().at("custom_measure_callable", "Callable[[List[Any], List[Any]], float]").returns(MeasureCallback),
        [m](nb::handle custom_measure_callable) { return correlation_measure(m, custom_measure_callable); });
    m.attr("association") = fn(m, "association", Sig().at("contingency_table", "pd.DataFrame").returns("float"),
                               &measures::association);
}

void def_measures(nb::module_ &m) {
    // correlation_measure, as this top level applies it
    auto decorate = [&m](nb::handle measure) { return correlation_measure(m, measure); };
    measures::pearsons_measure.define(m, decorate(fn(m, "pearsons", numbers_x_numbers_y(),
                                           &pearsons)));
    measures::spearmans_measure.define(m, decorate(fn(m, "spearmans", numbers_x_numbers_y(), &spearmans)));
    measures::cramersv_measure.define(
        m, decorate(fn(m, "cramersv", any_x_any_y(), &cramersv)));
    // a binary and a continuous variable: Pearson's coefficient of the two,
    // the binary one coded 0/1 where it holds no numbers
    measures::pointbiserial_measure.define(m, decorate(fn(m, "pointbiserial", numbers_x_numbers_y(),
                                                &pointbiserial)));
    measures::rankbiserial_measure.define(m, decorate(fn(m, "rankbiserial", categories_x_numbers_y(),
                                               &rankbiserial)));
    measures::epsilonsquare_measure.define(m, decorate(fn(m, "epsilonSquare", categories_x_numbers_y(),
                                                &epsilon_square)));
}

}  // namespace

ZQ_MODULE(init_core_measures_measures, "zorq_quorvel.core.measures.measures") {
    nb::object MeasureCallback = def_records(m);
    def_decorator(m, MeasureCallback);
    def_measures(m);
}
