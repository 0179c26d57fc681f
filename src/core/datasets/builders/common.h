// Shared pieces of the two dataset builders: small call helpers, the column
// role inference of the data-frame constructors, the mixed-type refusal, the
// split of the unsplit data that both `build` operations perform and the
// bodies of the array constructors and entry points the builders share.
#pragma once

#include "host/host.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace zq {
namespace builders {

inline const char *const MIXED = " of your dataframe contain mixed types.Please fix this before creating a pandas dataset.";
inline const char *const MIXED_TARGET = " contain mixed types.Please fix this before creating a pandas dataset.";
inline const char *const SPLIT_NAMES[3] = {"training", "validation", "testing"};

// f(**kw)
inline nb::object kwcall(nb::handle f, nb::handle kw) { return call_kw(f, nb::tuple(), kw); }

// `name in container`, through the container's own membership test
inline bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The module's own DatasetError, looked up at call time as a global would be.
[[noreturn]] inline void raise_dataset_error(nb::handle m, const std::string &msg) {
    raise(m.attr("DatasetError"), msg);
}

inline nb::object empty_int64_series() {
    nb::dict kw;
    kw["dtype"] = imp("numpy.int64");
    return kwcall(imp("pandas.Series"), kw);
}

// A new list holding the entries of `seq` (list(seq)).
inline nb::list to_list(nb::handle seq) { return nb::borrow<nb::list>(imp("builtins.list")(seq)); }

inline nb::object pyset(nb::handle seq) { return imp("builtins.set")(seq); }

// a - b, with the operands' own subtraction (set difference for sets)
inline nb::object minus(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }

// `seq`, or a new empty list for None
inline nb::object or_empty_list(nb::handle seq) { return seq.is_none() ? nb::object(nb::list()) : nb::borrow(seq); }

// frame.iloc[rows, col] / frame.iloc[rows]
inline nb::object iloc(nb::handle obj, nb::handle key) { return obj.attr("iloc")[key]; }

inline nb::object slice(Py_ssize_t a, Py_ssize_t b) { return checked(PySlice_New(nb::int_(a).ptr(), nb::int_(b).ptr(), nullptr)); }

// frame.iloc[:, col]
inline nb::object all_rows(nb::handle frame, nb::handle col) { return iloc(frame, tup({slice(0, PY_SSIZE_T_MAX), col})); }

// The number of columns of a two-dimensional array.
inline Py_ssize_t ncols(nb::handle arr) { return nb::cast<Py_ssize_t>(arr.attr("shape")[nb::int_(1)]); }

// pandas.DataFrame(arr, columns=names)
inline nb::object frame_of(nb::handle arr, nb::handle names) {
    nb::dict kw;
    kw["columns"] = names;
    return call_kw(imp("pandas.DataFrame"), tup({arr}), kw);
}

// kw[k] = a[k] for each name, in order
inline void forward(nb::dict &kw, Args &a, std::initializer_list<const char *> names) {
    for (const char *k : names) kw[k] = a[k];
}

// One-value adder: stores its argument in `attr_name` and returns the builder;
// `returns` is the return annotation (none when null), `copy` stores a copy of
// the argument.
inline void adder(ClassNs &ns, const char *name, const char *param, const char *attr_name, const char *ann,
                  const char *returns, bool copy = false) {
    Sig sig = Sig().self().at(param, ann);
    if (returns) sig.returns(returns);
    std::string attr = attr_name;
    ns.method(name, sig, [attr, copy](Args &a) {
        nb::object value = copy ? a[1].attr("copy")() : a[1];
        nb::setattr(a[0], attr.c_str(), value);
        return a[0];
    });
}

// The frame without the columns whose label is in `excluded`; columns keep
// their order.
inline nb::object without_columns(nb::handle frame, nb::handle excluded) {
    nb::object mask = frame.attr("columns").attr("isin")(excluded);
    return all_rows(frame, checked(PyNumber_Invert(mask.ptr())));
}

// A ready-made feature frame as the dataset receives it: the placeholder of a
// reset builder (no rows, no columns) stands for a split that was not given,
// which the dataset fills with an empty frame of the feature columns.
inline nb::object ready_made(nb::handle frame) {
    if (nb::hasattr(frame, "columns") && py_len(frame) == 0 && py_len(frame.attr("columns")) == 0) return nb::none();
    return nb::borrow(frame);
}

// Refuses a frame (or series) whose columns hold values of mixed types.
inline void refuse_mixed_types(nb::handle m, nb::handle frame, const char *suffix) {
    nb::object cols = m.attr("detect_mixed_types")(frame);
    if (py_len(cols) > 0) raise_value_error("Columns " + str(cols) + suffix);
}

// Features and target side by side, rows paired by position.
inline nb::object join_by_position(nb::handle features, nb::handle target) {
    nb::dict drop;
    drop["drop"] = true;
    nb::list both;
    both.append(call_kw(features.attr("reset_index"), nb::tuple(), drop));
    both.append(call_kw(target.attr("reset_index"), nb::tuple(), drop));
    nb::dict kw;
    kw["axis"] = 1;
    return call_kw(imp("pandas.concat"), tup({both}), kw);
}

// Column roles of the data-frame constructors. Returns the categorical names
// and sets `target_continuous` when the target is not categorical.
//   data         the frame the target lives in (working or combined frame)
//   target_pos   the target column's position in `data`
//   target_name  the target's name as the builder will know it
//   features     the frame of the feature columns
//   reference    labels every categorical name must be found in
inline nb::object infer_roles(nb::handle m, nb::handle data, Py_ssize_t target_pos, nb::handle target_name,
                              nb::handle features, nb::handle cat_features, nb::handle cont_features,
                              nb::handle id_features, nb::handle date_features, nb::handle reference,
                              bool &target_continuous) {
    nb::object guess = m.attr("guess_cont_cat_col");
    nb::list candidates = cat_features.is_none() ? nb::list() : to_list(cat_features);

    // kind of the target
    if (contains(candidates, target_name)) {
        candidates.attr("remove")(target_name);
        target_continuous = false;
    } else {
        nb::list pos;
        pos.append(nb::int_(target_pos));
        nb::object target_frame = all_rows(data, pos);
        nb::list label;
        label.append(data.attr("columns")[nb::int_(target_pos)]);
        nb::object kinds = guess(target_frame, label)[nb::int_(0)];
        target_continuous = py_len(kinds) == 0;
    }

    // categorical features
    nb::object categorical;
    if (cat_features.is_none() && cont_features.is_none()) {
        // the guess gives text labels in no particular order: keep them as
        // plain text, in column order, so a dataset's roles read the same on
        // every run
        nb::object guessed = pyset(guess(features, to_list(features.attr("columns")))[nb::int_(0)].attr("tolist")());
        nb::list ordered;
        for (nb::handle c : features.attr("columns")) {
            nb::object text = imp("builtins.str")(c);
            if (contains(guessed, text) && !contains(ordered, text)) ordered.append(text);
        }
        categorical = ordered;
    } else if (cat_features.is_none()) {
        categorical = to_list(minus(pyset(features.attr("columns")), pyset(cont_features)));
    } else {
        categorical = candidates;
    }
    for (nb::handle excluded : {id_features, date_features}) {
        if (excluded.is_none()) continue;
        categorical = imp("builtins.sorted")(minus(pyset(categorical), pyset(excluded)));
    }
    for (nb::handle name : categorical)
        if (!contains(reference, name))
            raise_dataset_error(m, "Categorical features specified that are not present in dataframe.");
    return categorical;
}

// Row positions of the three splits of the unsplit data, drawn by the
// module's `split_dataset`. Every row must land in exactly one split: a split
// that drops or repeats a row would build a dataset that silently misses data.
inline void split_positions(nb::handle m, nb::handle self, nb::object &train, nb::object &valid, nb::object &test) {
    nb::object features = self.attr("feature_data");
    nb::object result = m.attr("split_dataset")(features, self.attr("splits"), self.attr("random_seed"));
    // unpack into exactly three values, with the interpreter's own errors
    nb::object it = checked(PyObject_GetIter(result.ptr()));
    nb::object parts[3];
    for (int i = 0; i < 3; ++i) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            raise_value_error("not enough values to unpack (expected 3, got " + std::to_string(i) + ")");
        }
        parts[i] = nb::steal(item);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise_value_error("too many values to unpack (expected 3)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    train = parts[0];
    valid = parts[1];
    test = parts[2];

    nb::object np = imp("numpy");
    Py_ssize_t n = py_len(features);
    Py_ssize_t taken = py_len(train) + py_len(valid) + py_len(test);
    bool whole = taken == n;
    if (whole && n > 0) {
        nb::list all;
        for (nb::handle p : {nb::handle(train), nb::handle(valid), nb::handle(test)}) {
            nb::dict kw;
            kw["dtype"] = np.attr("int64");
            all.append(call_kw(np.attr("asarray"), tup({p}), kw));
        }
        nb::object covered = np.attr("sort")(np.attr("concatenate")(all));
        whole = truthy(np.attr("array_equal")(covered, np.attr("arange")(n)));
    }
    if (!whole)
        raise_dataset_error(m, "The split of the dataset does not place every row in exactly one of "
                               "training, validation and testing.");
}

// The frames of the three splits for the configured `datasets` entry points:
// each split's features, joined by position with its target when one is
// given. Refuses mixed-type columns and targets without features.
inline void split_frames(nb::handle m, Args &a, nb::object joined[3]) {
    static const char *names[3] = {"training", "validation", "testing"};
    const std::string tail = " contain mixed types.Please fix this before creating a pandas dataset.";
    for (int i = 0; i < 3; ++i) {
        nb::object f = a[(std::string(names[i]) + "_features").c_str()];
        if (!f.is_none()) refuse_mixed_types(m, f, (std::string(" of your ") + names[i] + " dataframe" + tail).c_str());
    }
    for (int i = 0; i < 3; ++i) {
        nb::object f = a[(std::string(names[i]) + "_features").c_str()];
        nb::object t = a[(std::string(names[i]) + "_target").c_str()];
        if (t.is_none()) {
            joined[i] = f;
            continue;
        }
        if (f.is_none())
            raise_value_error(std::string("No ") + names[i] + " features provided for " + names[i] + " target.");
        refuse_mixed_types(m, t, (std::string(" of your ") + names[i] + " target dataframe" + tail).c_str());
        joined[i] = join_by_position(f, t);
    }
}

// The per-split arguments of the dataset that `build` makes: x_*, y_* and
// prediction_* of each split, drawn by position from the unsplit data when it
// is to be split and taken from the ready-made splits otherwise. Refuses a
// builder without any data. `extra`, when given, is one more per-split
// argument, placed after the target: rows of the unsplit attribute `whole`, or
// the per-split attributes `parts`.
struct SplitExtra {
    const char *kw[3];
    const char *whole;
    const char *parts[3];
};

inline nb::dict split_arguments(nb::handle m, nb::handle self, const SplitExtra *extra = nullptr) {
    nb::object train = nb::tuple(), valid = nb::tuple(), test = nb::tuple();
    if (py_len(self.attr("splits")) > 0 && py_len(self.attr("feature_data")) > 0)
        split_positions(m, self, train, valid, test);
    bool drawn = py_len(train) > 0 || py_len(valid) > 0 || py_len(test) > 0;
    if (!drawn && py_len(self.attr("training_data")) == 0 && py_len(self.attr("validation_data")) == 0 &&
        py_len(self.attr("test_data")) == 0)
        raise_dataset_error(m, "No training, test or validation data provided.");

    static const char *xs[3] = {"x_train", "x_valid", "x_test"};
    static const char *ys[3] = {"y_train", "y_valid", "y_test"};
    static const char *ps[3] = {"prediction_train", "prediction_valid", "prediction_test"};
    nb::dict kw;
    if (drawn) {
        nb::object asarray = imp("numpy.asarray");
        nb::object pos[3] = {asarray(train), asarray(valid), asarray(test)};
        nb::object features = self.attr("feature_data"), target = self.attr("target_data");
        nb::object preds[3];
        for (int i = 0; i < 3; ++i) {
            nb::object pred = self.attr("prediction_data");
            preds[i] = pred.is_none() ? nb::none() : iloc(pred, pos[i]);
        }
        nb::object whole = extra ? self.attr(extra->whole) : nb::object();
        for (int i = 0; i < 3; ++i) {
            kw[xs[i]] = iloc(features, pos[i]);
            kw[ys[i]] = iloc(target, pos[i]);
            if (extra) kw[extra->kw[i]] = iloc(whole, pos[i]);
            kw[ps[i]] = preds[i];
        }
    } else {
        static const char *fx[3] = {"training_data", "validation_data", "test_data"};
        static const char *fy[3] = {"training_target", "validation_target", "test_target"};
        static const char *fp[3] = {"training_prediction", "validation_prediction", "test_prediction"};
        for (int i = 0; i < 3; ++i) {
            kw[xs[i]] = ready_made(self.attr(fx[i]));
            kw[ys[i]] = self.attr(fy[i]);
            if (extra) kw[extra->kw[i]] = self.attr(extra->parts[i]);
            kw[ps[i]] = self.attr(fp[i]);
        }
    }
    return kw;
}

// ---------------------------------------------------------------- signatures

// target_feature, prediction_feature and the four role lists, each None by default
inline Sig &role_params(Sig &s) {
    const std::string optl = "Optional[List[str]]", opts = "Optional[str]";
    return s.at("target_feature", opts, nb::none())
        .at("prediction_feature", opts, nb::none())
        .at("cat_features", optl, nb::none())
        .at("cont_features", optl, nb::none())
        .at("id_features", optl, nb::none())
        .at("date_features", optl, nb::none());
}

// from_dataframe(cls, x, train_valid_test_splits=(0.6, 0.2, 0.2), ..., dataset_name=None, ...
inline Sig dataframe_sig() {
    Sig s = Sig().cls().at("x", "pd.DataFrame").at("train_valid_test_splits", "Tuple[float, float, float]",
                                                   nb::make_tuple(0.6, 0.2, 0.2));
    return role_params(s).at("dataset_name", "Optional[str]", nb::none());
}

// from_split_dataframes(cls, training=None, validation=None, testing=None, ...
inline Sig split_dataframes_sig() {
    Sig s = Sig()
                .cls()
                .at("training", "Optional[pd.DataFrame]", nb::none())
                .at("validation", "Optional[pd.DataFrame]", nb::none())
                .at("testing", "Optional[pd.DataFrame]", nb::none());
    return role_params(s);
}

// from_nparray(cls, x, feature_names, ..., random_seed=2)
inline Sig array_sig() {
    Sig s = Sig().cls().at("x", "np.ndarray").at("feature_names", "List[str]");
    return role_params(s)
        .at("convert_date_cols", "bool", nb::bool_(false))
        .at("datetime_format", "str", nb::str(""))
        .at("dataset_name", "Optional[str]", nb::none())
        .at("train_valid_test_splits", "Tuple[float, float, float]", nb::make_tuple(0.6, 0.2, 0.2))
        .at("random_seed", "int", nb::int_(2));
}

// from_split_nparrays(cls, training, validation, testing, feature_names, ..., dataset_name=None)
inline Sig split_arrays_sig() {
    Sig s = Sig()
                .cls()
                .at("training", "np.ndarray")
                .at("validation", "np.ndarray")
                .at("testing", "np.ndarray")
                .at("feature_names", "List[str]");
    return role_params(s)
        .at("convert_date_cols", "bool", nb::bool_(false))
        .at("datetime_format", "str", nb::str(""))
        .at("dataset_name", "Optional[str]", nb::none());
}

// label, prediction and the categorical and continuous lists of an entry point
inline Sig &entry_role_params(Sig &s) {
    const std::string optl = "Optional[List[str]]", opts = "Optional[str]";
    return s.at("label", opts, nb::none())
        .at("prediction", opts, nb::none())
        .at("cat_col", optl, nb::none())
        .at("cont_col", optl, nb::none());
}

// dataset(cls, features, target=None, label=None, prediction=None, cat_col=None, cont_col=None, ...
inline Sig dataset_sig() {
    Sig s = Sig().cls().at("features", "pd.DataFrame").at("target", "Optional[pd.DataFrame]", nb::none());
    return entry_role_params(s);
}

// datasets(cls, training_features=None, ..., testing_target=None, label=None, ..., cont_col=None, ...
inline Sig datasets_sig() {
    Sig s = Sig().cls();
    for (const char *name : {"training_features", "training_target", "validation_features", "validation_target",
                             "testing_features", "testing_target"})
        s.at(name, "Optional[pd.DataFrame]", nb::none());
    return entry_role_params(s);
}

// ---------------------------------------------------------------- shared bodies

// from_nparray: the array as a frame of the named columns, handed with the
// `forwarded` arguments to cls.from_dataframe.
inline nb::object from_array(nb::handle m, Args &a, std::initializer_list<const char *> forwarded) {
    if (py_len(a["feature_names"]) != ncols(a["x"]))
        raise_dataset_error(m, "The number of feature names does not match the number of "
                               "columns in the provided array.");
    nb::dict kw;
    kw["x"] = frame_of(a["x"], a["feature_names"]);
    forward(kw, a, forwarded);
    return kwcall(a["cls"].attr("from_dataframe"), kw);
}

// from_split_nparrays: each split's array as a frame of the named columns,
// handed with the `forwarded` arguments to cls.from_split_dataframes.
inline nb::object from_split_arrays(nb::handle m, Args &a, std::initializer_list<const char *> forwarded) {
    Py_ssize_t names = py_len(a["feature_names"]);
    for (int i = 0; i < 3; ++i)
        if (names != ncols(a[SPLIT_NAMES[i]]))
            raise_dataset_error(m, std::string("The number of feature names does not match the "
                                               "number of columns in the ") +
                                       SPLIT_NAMES[i] + " array.");
    nb::dict kw;
    for (int i = 0; i < 3; ++i) kw[SPLIT_NAMES[i]] = frame_of(a[SPLIT_NAMES[i]], a["feature_names"]);
    forward(kw, a, forwarded);
    return kwcall(a["cls"].attr("from_split_dataframes"), kw);
}

// The `dataset` entry point's refusal of mixed-type features or target.
inline void refuse_mixed_entry(nb::handle m, nb::handle features, nb::handle target) {
    refuse_mixed_types(m, features, MIXED);
    if (!target.is_none()) refuse_mixed_types(m, target, MIXED_TARGET);
}

// The `datasets` entry point's frames, under the split names.
inline void entry_split_frames(nb::handle m, Args &a, nb::dict &kw) {
    nb::object joined[3];
    split_frames(m, a, joined);
    for (int i = 0; i < 3; ++i) kw[SPLIT_NAMES[i]] = joined[i];
}

// The label, prediction and role lists of an entry point, under the names of
// the data-frame constructors.
inline void entry_roles(nb::dict &kw, Args &a) {
    kw["target_feature"] = a["label"];
    kw["prediction_feature"] = a["prediction"];
    kw["cat_features"] = a["cat_col"];
    kw["cont_features"] = a["cont_col"];
    kw["id_features"] = a["id_col"];
    kw["date_features"] = a["date_col"];
}

// The date conversion and the dataset name of an entry point.
inline void entry_tail(nb::dict &kw, Args &a) {
    kw["convert_date_cols"] = a["convert_date_cols"];
    kw["datetime_format"] = a["datetime_format"];
    kw["dataset_name"] = a["name"];
}

// The module's builder class (looked up at call time) made by its
// constructor `ctor` with `kw`, then built.
inline nb::object build_with(nb::handle m, const char *builder, const char *ctor, nb::handle kw) {
    nb::object b = kwcall(m.attr(builder).attr(ctor), kw);
    return b.attr("build")();
}

// An entry point of the class: classmethod(decorator(f)).
inline void entry_point(ClassNs &ns, const char *name, nb::handle decorator, nb::handle f) {
    ns.ns[name] = imp("builtins.classmethod")(decorator(f));
}

}  // namespace builders
}  // namespace zq
