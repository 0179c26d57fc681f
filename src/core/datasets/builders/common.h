// Shared pieces of the two dataset builders: small call helpers, the column
// role inference of the data-frame constructors, the mixed-type refusal and
// the split of the unsplit data that both `build` operations perform.
#pragma once

#include "host/host.h"

#include <string>
#include <vector>

namespace zq {
namespace builders {

// f(**kw)
inline nb::object kwcall(nb::handle f, nb::handle kw) { return call_kw(f, nb::tuple(), kw); }

// len(o), with the interpreter's TypeError for objects without a length
inline Py_ssize_t pylen(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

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

// frame.iloc[rows, col] / frame.iloc[rows]
inline nb::object iloc(nb::handle obj, nb::handle key) { return obj.attr("iloc")[key]; }

inline nb::object slice(Py_ssize_t a, Py_ssize_t b) {
    return nb::steal(PySlice_New(nb::int_(a).ptr(), nb::int_(b).ptr(), nullptr));
}

// The frame without the columns whose label is in `excluded`; columns keep
// their order.
inline nb::object without_columns(nb::handle frame, nb::handle excluded) {
    nb::object mask = frame.attr("columns").attr("isin")(excluded);
    nb::object keep = nb::steal(PyNumber_Invert(mask.ptr()));
    if (!keep.is_valid()) throw nb::python_error();
    return iloc(frame, tup({slice(0, PY_SSIZE_T_MAX), keep}));
}

// A ready-made feature frame as the dataset receives it: the placeholder of a
// reset builder (no rows, no columns) stands for a split that was not given,
// which the dataset fills with an empty frame of the feature columns.
inline nb::object ready_made(nb::handle frame) {
    if (nb::hasattr(frame, "columns") && pylen(frame) == 0 && pylen(frame.attr("columns")) == 0) return nb::none();
    return nb::borrow(frame);
}

// Refuses a frame (or series) whose columns hold values of mixed types.
inline void refuse_mixed_types(nb::handle m, nb::handle frame, const char *suffix) {
    nb::object cols = m.attr("detect_mixed_types")(frame);
    if (pylen(cols) > 0) raise_value_error("Columns " + str(cols) + suffix);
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
        nb::object target_frame = iloc(data, tup({slice(0, PY_SSIZE_T_MAX), pos}));
        nb::list label;
        label.append(data.attr("columns")[nb::int_(target_pos)]);
        nb::object kinds = guess(target_frame, label)[nb::int_(0)];
        target_continuous = pylen(kinds) == 0;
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
        nb::object diff = nb::steal(PyNumber_Subtract(pyset(features.attr("columns")).ptr(), pyset(cont_features).ptr()));
        if (!diff.is_valid()) throw nb::python_error();
        categorical = to_list(diff);
    } else {
        categorical = candidates;
    }
    for (nb::handle excluded : {id_features, date_features}) {
        if (excluded.is_none()) continue;
        nb::object diff = nb::steal(PyNumber_Subtract(pyset(categorical).ptr(), pyset(excluded).ptr()));
        if (!diff.is_valid()) throw nb::python_error();
        categorical = imp("builtins.sorted")(diff);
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
    nb::object it = nb::steal(PyObject_GetIter(result.ptr()));
    if (!it.is_valid()) throw nb::python_error();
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
    Py_ssize_t n = pylen(features);
    Py_ssize_t taken = pylen(train) + pylen(valid) + pylen(test);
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

}  // namespace builders
}  // namespace zq
