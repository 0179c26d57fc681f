// Module zorq_quorvel.core.utils: guarded correlations, a guess of categorical
// and continuous columns, three-way splitting of row positions, object files,
// the choice of the most biased groups, and the package's data folders.
#include "host/host.h"

#include <algorithm>
#include <cmath>

using namespace zq;

namespace {

const char *const NUMERIC_TYPES[] = {"int16", "int32", "int64", "float16", "float32", "float64"};

bool is_numeric_dtype(nb::handle dtype) {
    for (const char *t : NUMERIC_TYPES)
        if (py_eq(dtype, nb::str(t))) return true;
    return false;
}

// distinct / rows < 0.001, with the interpreter's error for zero rows
bool rare_values(Py_ssize_t distinct, Py_ssize_t rows) {
    if (rows == 0) raise(nb::handle(PyExc_ZeroDivisionError), "division by zero");
    return (double)distinct / (double)rows < 0.001;
}

// Pearson correlation of x and y, or 0.0 when either has fewer than two
// distinct values or the coefficient is NaN.
nb::object guarded_corr(nb::handle x, nb::handle y, bool absolute) {
    nb::object unique = imp("numpy.unique");
    if (py_len(unique(x)) < 2 || py_len(unique(y)) < 2) return nb::float_(0.0);
    nb::object c = getitem(getitem(imp("numpy.corrcoef")(x, y), nb::int_(0)), nb::int_(1));
    if (truthy(imp("numpy.isnan")(c))) return nb::float_(0.0);
    return absolute ? checked(PyNumber_Absolute(c.ptr())) : c;
}

nb::object split(nb::handle positions, nb::handle test_size, nb::handle seed) {
    nb::dict kw;
    kw["test_size"] = test_size;
    kw["random_state"] = seed;
    return call_kw(imp("sklearn.model_selection.train_test_split"), nb::make_tuple(positions), kw);
}

nb::tuple as_tuple(nb::handle seq) { return nb::borrow<nb::tuple>(imp("builtins.tuple")(seq)); }

// Entries of a group table without NaN values, and their keys ranked by value,
// largest first (equal values keep their order). The values of such tables
// are floats in practice and are ranked here; any other value goes through
// numpy's isnan and the interpreter's sort.
struct Ranked {
    nb::list keys;  // ranked keys
    nb::dict kept;  // key -> value, without NaN
};

Ranked rank_groups(nb::handle metric_group) {
    Ranked out;
    nb::object items = nb::borrow(metric_group).attr("items")();
    std::vector<std::pair<double, nb::object>> fast;
    bool all_float = true;
    for (nb::handle item : items) {
        nb::object key = getitem(item, nb::int_(0)), value = getitem(item, nb::int_(1));
        if (all_float && PyFloat_Check(value.ptr())) {
            double v = PyFloat_AS_DOUBLE(value.ptr());
            if (std::isnan(v)) continue;
            out.kept[key] = value;
            fast.emplace_back(v, key);
            continue;
        }
        all_float = false;
        if (truthy(imp("numpy.isnan")(value))) continue;
        out.kept[key] = value;
    }
    if (all_float) {
        std::stable_sort(fast.begin(), fast.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        for (auto &kv : fast) out.keys.append(kv.second);
    } else {
        nb::dict kw;
        kw["key"] = out.kept.attr("get");
        kw["reverse"] = true;
        out.keys = nb::borrow<nb::list>(call_kw(imp("builtins.sorted"), nb::make_tuple(out.kept), kw));
    }
    return out;
}

}  // namespace

ZQ_MODULE(init_core_utils, "zorq_quorvel.core.utils") {
    // the libraries this module works with, imported with the module
    for (const char *dep : {"pickle", "pathlib", "typing", "numpy", "pandas", "pandas._typing",
                            "sklearn.model_selection"})
        import_module(dep);

    m.attr("abscorrcoef") = fn(m, "abscorrcoef", Sig().a("x").a("y"),
                               [](Args &a) { return guarded_corr(a[0], a[1], true); });
    m.attr("safecorrcoef") = fn(m, "safecorrcoef", Sig().a("x").a("y"),
                                [](Args &a) { return guarded_corr(a[0], a[1], false); });

    m.attr("guess_cont_cat_col") = fn(
        m, "guess_cont_cat_col", Sig().a("data", nb::none()).a("names_col", nb::none()),
        [](Args &a) -> nb::object {
            nb::object data = a[0], names_col = a[1];
            nb::list cat;
            if (zq::isinstance(data, imp("pandas.DataFrame"))) {
                Py_ssize_t rows = py_len(data);
                for (nb::handle col : data.attr("columns").attr("values")) {
                    nb::object column = getitem(data, col);
                    if (rare_values(py_len(column.attr("unique")()), rows))
                        cat.append(col);
                    else if (!is_numeric_dtype(column.attr("dtype")))
                        cat.append(col);
                }
            }
            if (zq::isinstance(data, imp("numpy.ndarray"))) {
                nb::object shape = data.attr("shape");
                Py_ssize_t ncols = nb::cast<Py_ssize_t>(getitem(shape, nb::int_(1)));
                Py_ssize_t rows = nb::cast<Py_ssize_t>(getitem(shape, nb::int_(0)));
                nb::object whole = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
                nb::object unique = imp("numpy.unique");
                for (Py_ssize_t i = 0; i < ncols; ++i) {
                    nb::object column = getitem(data, nb::make_tuple(whole, nb::int_(i)));
                    if (rare_values(py_len(unique(column)), rows)) cat.append(getitem(names_col, nb::int_(i)));
                }
                if (!is_numeric_dtype(data.attr("dtype"))) cat = nb::borrow<nb::list>(imp("builtins.list")(names_col.attr("copy")()));
            }
            nb::object set = imp("builtins.set");
            nb::object cat_set = set(cat);
            nb::object cont_set = checked(PyNumber_Subtract(set(names_col).ptr(), cat_set.ptr()));
            nb::object asarray = imp("numpy.asarray");
            nb::object list = imp("builtins.list");
            nb::dict kw;
            kw["dtype"] = imp("builtins.str");
            return nb::make_tuple(call_kw(asarray, nb::make_tuple(list(cat_set)), kw),
                                  call_kw(asarray, nb::make_tuple(list(cont_set)), kw));
        },
        {"", "", "Guess which columns are categorical and which are continuous."});

    m.attr("split_dataset") = fn(
        m, "split_dataset", Sig().a("df").a("splits").a("random_seed"),
        [](Args &a) -> nb::object {
            Py_ssize_t n = py_len(a[0]);
            nb::object val_ratio = getitem(a[1], nb::int_(1));
            nb::object test_ratio = getitem(a[1], nb::int_(2));
            nb::object seed = a[2];
            nb::object range = imp("builtins.range");

            if (py_eq(val_ratio, nb::int_(0))) {
                // The last row is the validation set; every other row goes to
                // training or test, so no row is lost.
                nb::object rest = range(0, n - 1);
                nb::tuple validation = nb::make_tuple(nb::int_(n - 1));
                if (py_eq(test_ratio, nb::float_(0.0))) return nb::make_tuple(as_tuple(rest), validation, nb::tuple());
                nb::object parts = split(rest, test_ratio, seed);
                return nb::make_tuple(as_tuple(getitem(parts, nb::int_(0))), validation,
                                      as_tuple(getitem(parts, nb::int_(1))));
            }
            if (py_eq(val_ratio, nb::int_(1))) return nb::make_tuple(nb::tuple(), as_tuple(range(0, n)), nb::tuple());

            nb::object remaining = range(0, n);
            nb::object test = nb::tuple();
            if (!py_eq(test_ratio, nb::float_(0.0))) {
                nb::object parts = split(remaining, test_ratio, seed);
                remaining = getitem(parts, nb::int_(0));
                test = getitem(parts, nb::int_(1));
            }
            nb::object remaining_share = checked(PyNumber_Subtract(nb::int_(1).ptr(), test_ratio.ptr()));
            nb::object adjusted = checked(PyNumber_TrueDivide(val_ratio.ptr(), remaining_share.ptr()));
            nb::object parts = split(remaining, adjusted, seed);
            return nb::make_tuple(as_tuple(getitem(parts, nb::int_(0))), as_tuple(getitem(parts, nb::int_(1))),
                                  as_tuple(test));
        },
        {"", "", "Split the row positions of a dataset into training, validation and test positions."});

    // Object files. load_obj unpickles whatever file it is given: it is meant
    // for the user's own files and nothing in the library calls it on input
    // that comes from elsewhere.
    m.attr("save_obj") = fn(m, "save_obj", Sig().a("obj").a("name").a("path"), [](Args &a) {
        nb::object file = checked(PyNumber_Add(checked(PyNumber_Add(a[2].ptr(), a[1].ptr())).ptr(),
                                             nb::str(".pkl").ptr()));
        nb::object obj = a[0];
        with_open(file, "wb", [&obj](nb::handle f) {
            nb::dict kw;
            kw["protocol"] = 4;
            return call_kw(imp("pickle.dump"), nb::make_tuple(obj, f), kw);
        });
        return nb::none();
    });

    m.attr("load_obj") = fn(m, "load_obj", Sig().a("name").a("path"), [](Args &a) {
        nb::object file_name = checked(PyNumber_Add(a[0].ptr(), nb::str(".pkl").ptr()));
        nb::object file = checked(PyNumber_TrueDivide(a[1].ptr(), file_name.ptr()));
        return with_open(file, "rb", [](nb::handle f) { return imp("pickle.load")(f); });
    });

    m.attr("flag_biased_groups") = fn(
        m, "flag_biased_groups", Sig().a("metric_group").a("cutoff"),
        [](Args &a) -> nb::object {
            Ranked r = rank_groups(a[0]);
            nb::object size = imp("builtins.int")(
                checked(PyNumber_Multiply(nb::int_(r.kept.size()).ptr(), a[1].ptr())));
            nb::object upto = nb::steal(PySlice_New(nullptr, size.ptr(), nullptr));
            nb::object top = getitem(r.keys, upto);
            nb::list out;
            nb::int_ zero(0);
            for (nb::handle key : top)
                if (py_gt(r.kept[key], zero)) out.append(key);
            return out;
        },
        {"", "", "Return the groups with the largest positive differences, among the given fraction of groups."});

    m.attr("_get_sample_data_path") = fn(
        m, "_get_sample_data_path", Sig().a("folder_name", nb::str("sample_data")).returns("Path"),
        [m](Args &a) -> nb::object {
            nb::object here = imp("pathlib.Path")(m.attr("__file__"));
            nb::object parent = here.attr("parent");
            if (truthy(here.attr("name").attr("endswith")(".py")))
                return checked(PyNumber_TrueDivide(parent.ptr(), a[0].ptr()));
            nb::object pkg = checked(PyNumber_TrueDivide(parent.ptr(), nb::str("zorq_quorvel").ptr()));
            return checked(PyNumber_TrueDivide(pkg.ptr(), a[0].ptr()));
        },
        {"", "", "Return the path of a data folder shipped beside this module."});

    m.attr("load_sample") = fn(
        m, "load_sample", Sig().at("filename", "str").returns("Any"),
        [m](Args &a) -> nb::object {
            nb::object folder = m.attr("_get_sample_data_path")();
            std::string name = str(a[0]);
            // Only files of the sample data folder itself are read: pickle
            // files run code when loaded, so a name may not lead elsewhere.
            auto refuse = [&]() {
                raise_value_error("load_sample reads only files of the package's sample data folder; " +
                                  zq::repr(a[0]) + " is not the name of such a file.");
            };
            if (name.empty() || name == "." || name.find("..") != std::string::npos ||
                name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
                name.find('\0') != std::string::npos)
                refuse();
            nb::object pure = imp("pathlib.PurePath")(nb::str(name.c_str(), name.size()));
            if (truthy(pure.attr("anchor")) || py_len(pure.attr("parts")) != 1) refuse();
            auto exists = [&](const char *ext) {
                nb::object p = checked(PyNumber_TrueDivide(folder.ptr(), nb::str((name + "." + ext).c_str()).ptr()));
                return truthy(p.attr("exists")());
            };
            if (exists("pkl"))
                name += ".pkl";
            else if (exists("csv"))
                name += ".csv";
            nb::object path = checked(PyNumber_TrueDivide(folder.ptr(), nb::str(name.c_str()).ptr()));
            // a link inside the folder may still point out of it
            nb::object resolved = path.attr("resolve")();
            if (!truthy(resolved.attr("is_relative_to")(folder.attr("resolve")()))) refuse();
            auto ends_with = [&](const std::string &suffix) {
                return name.size() >= suffix.size() &&
                       name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
            };
            return closing(path.attr("open")("rb"), [&](nb::handle f) -> nb::object {
                if (ends_with(".pkl")) return imp("pickle.load")(f);
                if (ends_with(".csv")) return imp("pandas.read_csv")(f);
                return f.attr("read")();  // any other file: its bytes
            });
        },
        {"", "", "Load an example data set shipped with the package."});
}
