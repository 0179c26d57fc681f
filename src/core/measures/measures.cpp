// Module zorq_quorvel.core.measures.measures: measures of association between
// two columns, one for each pairing of column kinds, with their record, their
// registry and the decorator that fills it.
#include "core/measures/layers.h"

using namespace zq;

namespace {

nb::object nan() { return imp("numpy.nan"); }

// Pearson's coefficient, NaN for fewer than two values in either column.
nb::object corrcoef_01(nb::handle x, nb::handle y) {
    if (py_len(x) < 2 || py_len(y) < 2) return nan();
    return getitem(getitem(imp("numpy.corrcoef")(x, y), 0), 1);
}

// The values of y where x equals `value`, over numpy arrays.
nb::object group_of(nb::handle xa, nb::handle ya, nb::handle value) {
    nb::object mask = checked(PyObject_RichCompare(xa.ptr(), value.ptr(), Py_EQ));
    return getitem(ya, mask);
}

nb::object as_array(nb::handle v) { return imp("numpy.array")(v); }

// The values of y for each category, in the categories' order: y[x == c].
// For numbers without NaN, text and arrays of str, one factorisation and one
// stable sort give the very same arrays in O(n log n) instead of one full
// comparison per category; anything else (NaN, None, other objects, whose
// equality numpy may judge differently) is compared category by category.
std::vector<nb::object> category_groups(nb::handle xa, nb::handle ya, nb::handle categories) {
    nb::object np = imp("numpy");
    Py_ssize_t k = py_len(categories);
    bool fast = nb::cast<int>(xa.attr("ndim")) == 1 && nb::cast<int>(ya.attr("ndim")) == 1 && py_len(xa) == py_len(ya);
    if (fast) {
        std::string kind = nb::cast<std::string>(xa.attr("dtype").attr("kind"));
        if (kind == "f")
            fast = !truthy(np.attr("isnan")(xa).attr("any")());
        else if (kind == "O")
            fast = py_eq(imp("pandas.api.types.infer_dtype")(xa, nb::arg("skipna") = false), nb::str("string"));
        else
            fast = kind == "b" || kind == "i" || kind == "u" || kind == "U" || kind == "S";
    }
    if (fast) {
        nb::tuple factorized = nb::borrow<nb::tuple>(imp("pandas.factorize")(xa));
        nb::object codes = factorized[0];
        // The array must hold the categories themselves: numpy turns a list of
        // text and numbers into text, and the text "1" is no match for 1.
        bool same = py_len(factorized[1]) == k;
        if (same) {
            nb::object uniques = factorized[1].attr("tolist")();
            Py_ssize_t j = 0;
            for (nb::handle c : categories) {
                if (!py_eq(getitem(uniques, j++), c)) {
                    same = false;
                    break;
                }
            }
        }
        if (same) {
            nb::object order = np.attr("argsort")(codes, nb::arg("kind") = "stable");
            nb::object sorted_y = getitem(ya, order);
            nb::object counts = np.attr("bincount")(codes, nb::arg("minlength") = k);
            nb::object bounds = getitem(np.attr("cumsum")(counts), nb::slice(nb::none(), nb::int_(-1), nb::none()));
            std::vector<nb::object> groups;
            for (nb::handle g : np.attr("split")(sorted_y, bounds)) groups.push_back(nb::borrow(g));
            return groups;
        }
    }
    std::vector<nb::object> groups;
    for (nb::handle c : categories) groups.push_back(group_of(xa, ya, c));
    return groups;
}

Sig floats_xy() { return Sig().at("x", "List[float]").at("y", "List[float]").returns("float"); }
Sig any_x_float_y() { return Sig().at("x", "List[Any]").at("y", "List[float]").returns("float"); }

}  // namespace

ZQ_MODULE(init_core_measures_measures, "zorq_quorvel.core.measures.measures") {
    nb::object Measure = make_namedtuple(m, "Measure", {"name", "value"});
    m.attr("Measure") = Measure;
    nb::object List = imp("typing.List"), Any = imp("typing.Any");
    nb::object list_any = List[Any];
    // Callable[[List[Any], List[Any]], Measure]
    nb::list params;
    params.append(list_any);
    params.append(list_any);
    nb::object MeasureCallback = imp("typing.Callable")[nb::make_tuple(params, Measure)];
    m.attr("MeasureCallback") = MeasureCallback;
    m.attr("CORRELATION_MEASURES") = nb::list();
    nb::dict annotations;
    annotations["CORRELATION_MEASURES"] = List[MeasureCallback];
    m.attr("__annotations__") = annotations;

    m.attr("correlation_measure") = fn(
        m, "correlation_measure",
        Sig().at("custom_measure_callable", "Callable[[List[Any], List[Any]], float]").returns(MeasureCallback),
        [m](Args &a) -> nb::object {
            nb::object w = measures::recording_layer(m, a[0], "Measure");
            measures::register_in(m.attr("CORRELATION_MEASURES"), w);
            return w;
        });

    // Cramér's V of a contingency table, without bias correction.
    m.attr("association") = fn(
        m, "association", Sig().at("contingency_table", "pd.DataFrame").returns("float"), [](Args &a) {
            nb::object np = imp("numpy");
            nb::object c = np.attr("asarray")(a[0]);
            nb::object col_sum = c.attr("sum")(nb::arg("axis") = 0);
            nb::object row_sum = c.attr("sum")(nb::arg("axis") = 1);
            Py_ssize_t r = py_len(row_sum), k = py_len(col_sum);
            nb::object n = np.attr("sum")(col_sum);
            // expected count of cell (i, j): row_sum[i] * col_sum[j] / n
            nb::object expected = checked(PyNumber_TrueDivide(np.attr("outer")(row_sum, col_sum).ptr(), n.ptr()));
            nb::object diff = checked(PyNumber_Subtract(c.ptr(), expected.ptr()));
            nb::object sq = checked(PyNumber_Power(diff.ptr(), nb::int_(2).ptr(), Py_None));
            nb::object terms = checked(PyNumber_TrueDivide(sq.ptr(), expected.ptr()));
            // cells row by row, as one flat sequence
            nb::object chi2 = np.attr("sum")(np.attr("ravel")(terms));
            nb::object phi = checked(PyNumber_TrueDivide(chi2.ptr(), n.ptr()));
            nb::object v = checked(PyNumber_TrueDivide(phi.ptr(), nb::int_(std::min(r - 1, k - 1)).ptr()));
            return np.attr("sqrt")(v);
        });

    nb::object decorate = m.attr("correlation_measure");

    m.attr("pearsons") = decorate(fn(m, "pearsons", floats_xy(), [](Args &a) { return corrcoef_01(a[0], a[1]); }));

    m.attr("spearmans") = decorate(fn(m, "spearmans", floats_xy(), [](Args &a) {
        return getitem(imp("scipy.stats.spearmanr")(a[0], a[1]), 0);
    }));

    m.attr("cramersv") = decorate(fn(
        m, "cramersv", Sig().at("x", "List[Any]").at("y", "List[Any]").returns("float"), [m](Args &a) -> nb::object {
            if (py_len(a[0]) < 2) return nan();
            nb::dict columns;
            columns["x"] = a[0];
            columns["y"] = a[1];
            nb::object df = imp("pandas.DataFrame")(columns);
            nb::object table = imp("pandas.crosstab")(getitem(df, nb::str("x")), getitem(df, nb::str("y")));
            nb::object shape = table.attr("shape");
            if (nb::cast<Py_ssize_t>(getitem(shape, 1)) < 2 || nb::cast<Py_ssize_t>(getitem(shape, 0)) < 2)
                return nan();
            return m.attr("association")(table);
        }));

    m.attr("pointbiserial") =
        decorate(fn(m, "pointbiserial", floats_xy(), [](Args &a) { return corrcoef_01(a[0], a[1]); }));

    m.attr("rankbiserial") = decorate(fn(m, "rankbiserial", any_x_float_y(), [](Args &a) -> nb::object {
        if (py_len(a[0]) < 2) return nan();
        nb::object counts = imp("collections.Counter")(a[0]);
        if (py_len(counts) == 1) return nan();
        nb::list xvals = nb::borrow<nb::list>(imp("builtins.list")(counts));
        nb::object xa = as_array(a[0]), ya = as_array(a[1]);
        nb::object mannwhitneyu = imp("scipy.stats.mannwhitneyu");
        // each category's values, taken once
        std::vector<nb::object> groups = category_groups(xa, ya, xvals);
        nb::object best, best_abs;
        nb::object two = nb::int_(2), one = nb::int_(1);
        for (size_t i = 0; i < xvals.size(); ++i) {
            for (size_t j = i + 1; j < xvals.size(); ++j) {
                nb::object u = mannwhitneyu(groups[i], groups[j]).attr("statistic");
                nb::object pairs = checked(PyNumber_Multiply(getitem(counts, xvals[i]).ptr(),
                                                             getitem(counts, xvals[j]).ptr()));
                nb::object twice = checked(PyNumber_Multiply(two.ptr(), u.ptr()));
                nb::object ratio = checked(PyNumber_TrueDivide(twice.ptr(), pairs.ptr()));
                nb::object corr = checked(PyNumber_Subtract(ratio.ptr(), one.ptr()));
                nb::object size = checked(PyNumber_Absolute(corr.ptr()));
                if (!best.is_valid() || py_gt(size, best_abs)) {
                    best = corr;
                    best_abs = size;
                }
            }
        }
        return best;
    }));

    m.attr("epsilonSquare") = decorate(fn(m, "epsilonSquare", any_x_float_y(), [](Args &a) -> nb::object {
        if (py_len(a[0]) < 2) return nan();
        nb::object categories = imp("builtins.list")(imp("builtins.dict").attr("fromkeys")(a[0]));
        if (py_len(categories) == 1) return nan();
        nb::object xa = as_array(a[0]), ya = as_array(a[1]);
        nb::list dists;
        for (nb::object &g : category_groups(xa, ya, categories)) dists.append(g);
        nb::object h = call_kw(imp("scipy.stats.kruskal"), nb::tuple(dists), nb::handle()).attr("statistic");
        Py_ssize_t n = py_len(a[1]);
        nb::object num = checked(PyNumber_Multiply(h.ptr(), nb::int_(n + 1).ptr()));
        nb::object count = nb::int_(n);
        nb::object square = checked(PyNumber_Multiply(count.ptr(), count.ptr()));
        nb::object den = checked(PyNumber_Subtract(square.ptr(), nb::int_(1).ptr()));
        return checked(PyNumber_TrueDivide(num.ptr(), den.ptr()));
    }));
}
