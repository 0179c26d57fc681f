// Routines shared by the simple and the bias pandas datasets: checksums, row
// masks from condition texts, value comparison, the prediction caches'
// accessors and the bodies of filter, compare_feature and cache_predictions;
// and the typed read-only properties of the pandas dataset classes.
#pragma once

#include "core/datasets/pandas/conditions.h"
#include "host/host.h"
#include "kernels/condition_parser.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace zq::pds {

inline const char *kBaseModule = "zorq_quorvel.core.datasets.pandas.base_pandas_dataset";

// A Python object filled in after the class that uses it is created
// (the class of the module, for super() and for derived datasets).
using Slot = std::shared_ptr<nb::object>;
inline Slot slot() { return std::make_shared<nb::object>(); }

inline nb::object py_add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

// 2**128 - 1: checksums are reduced to their low 128 bits.
inline nb::object mask128() { return checked(PyLong_FromString("340282366920938463463374607431768211455", nullptr, 10)); }

inline nb::object low128(nb::handle v) {
    nb::object m = mask128();
    return checked(PyNumber_And(v.ptr(), m.ptr()));
}

// Lower-case hexadecimal text without prefix or leading zeros ("0" for zero).
inline nb::object hex_text(nb::handle v) { return imp("builtins.format")(v, "x"); }

// The integer checksum of one part; `part` is a frame.
inline nb::object part_hash(nb::handle module, nb::handle part) {
    // read from the module at call time, so a rebinding of the name is honoured
    nb::object h = module.attr("hash_pandas_df")(part);
    return imp("builtins.int")(h);
}

inline nb::object super_of(nb::handle cls, nb::handle self) { return imp("builtins.super")(cls, self); }

inline bool is_empty_text(nb::handle o) { return nb::isinstance<nb::str>(o) && py_len(o) == 0; }

inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Whether `mask` holds one truth value for each of `rows` rows.
inline bool is_row_mask(nb::handle mask, size_t rows) {
    if (!nb::hasattr(mask, "dtype") || !nb::hasattr(mask, "__len__")) return false;
    if (!truthy(imp("pandas.api.types.is_bool_dtype")(mask))) return false;
    if (nb::hasattr(mask, "ndim") && nb::cast<int>(mask.attr("ndim")) != 1) return false;
    return static_cast<size_t>(py_len(mask)) == rows;
}

// A row mask as a NumPy array of booleans (positional selection). Nullable
// booleans count missing values as false, as a comparison with a missing
// value does.
inline nb::object as_positional_mask(nb::handle mask) {
    if (nb::hasattr(mask, "to_numpy")) {
        nb::dict kw;
        kw["dtype"] = imp("builtins.bool");
        kw["na_value"] = nb::bool_(false);
        return call_kw(mask.attr("to_numpy"), nb::tuple(), kw);
    }
    return imp("numpy.asarray")(mask, nb::arg("dtype") = imp("builtins.bool"));
}

inline nb::object require_row_mask(nb::handle mask, size_t rows, nb::handle condition) {
    if (!is_row_mask(mask, rows))
        raise_value_error("The condition " + zq::repr(condition) + " does not give one truth value per row.");
    return as_positional_mask(mask);
}

// The mask of a pandas expression on `frame`, positionally; the text is
// checked against the row-filter language first, and the blank text selects
// every row.
inline nb::object pandas_mask(nb::handle frame, nb::handle condition) {
    return as_positional_mask(conditions::eval_mask(frame, condition));
}

// The same for the bias datasets, which also take the older form with quoted
// column names ("age" > 30); a pandas expression selects the same rows as
// through pandas_mask.
inline nb::object condition_mask(nb::handle frame, nb::handle condition) {
    return conditions::query_eval(frame, condition);
}

// Whether the text uses the older form with quoted column names; masks that
// the dataset evaluated as pandas expressions do not stand for such a text.
inline bool is_legacy_text(nb::handle condition) {
    if (!nb::isinstance<nb::str>(condition)) return false;
    std::string text = nb::cast<std::string>(condition);
    kernels::ConditionCheck r = kernels::check_condition(text, true);
    return r.ok && r.rewritten != text;
}

// df[key] = value, through the bound method: the data library takes an
// assignment on an object held only by the caller for a chained assignment
// and warns about it.
inline void set_column(nb::handle df, nb::handle key, nb::handle value) { df.attr("__setitem__")(key, value); }

// NumPy's floating-point error reports off for "invalid" while alive.
struct NumpyErrstate {
    nb::object ctx;
    NumpyErrstate() : ctx(imp("numpy.errstate")(nb::arg("invalid") = "ignore")) { ctx.attr("__enter__")(); }
    ~NumpyErrstate() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
        } catch (nb::python_error &) {
        }
        PyErr_Restore(type, value, trace);
    }
    NumpyErrstate(const NumpyErrstate &) = delete;
    NumpyErrstate &operator=(const NumpyErrstate &) = delete;
};

// Selects rows of a frame or series by a positional boolean mask.
inline nb::object take(nb::handle data, nb::handle mask) { return data[mask]; }

// Whether two arrays hold the same values position by position; a missing
// value equals a missing value.
inline bool same_values(nb::handle a_in, nb::handle b_in) {
    nb::object np = imp("numpy");
    nb::object a = np.attr("asarray")(a_in), b = np.attr("asarray")(b_in);
    if (py_len(a) != py_len(b)) return false;
    nb::object eq;
    try {
        eq = np.attr("equal")(a, b);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        // values of kinds NumPy has no comparison loop for: compare them as objects
        nb::object obj = imp("builtins.object");
        eq = np.attr("equal")(a.attr("astype")(obj), b.attr("astype")(obj));
    }
    nb::object isna = imp("pandas.isna");
    nb::object both_missing = np.attr("logical_and")(isna(a), isna(b));
    nb::object same = np.attr("logical_or")(eq, both_missing);
    return truthy(np.attr("all")(same));
}

// A read-only property whose getter declares its result type `ret` (a type
// expression, resolved with the module names in `names` when given).
inline void typed_property(ClassNs &ns, const char *name, const std::string &ret,
                           std::function<nb::object(nb::handle)> get, nb::handle names = nb::handle()) {
    FnInfo info;
    info.module = ns.module;
    info.qualname = ns.qualname + "." + name;
    nb::object fget = fn(nb::handle(), name, Sig().self().returns(annotation(ret, names)),
                         [get](Args &a) { return get(a[0]); }, info);
    ns.ns[name] = imp("builtins.property")(fget);
}

// X[pd.DataFrame, pd.Series]: the pandas form of a generic dataset class.
inline nb::object pandas_generic(nb::handle generic) {
    return generic[nb::make_tuple(imp("pandas.DataFrame"), imp("pandas.Series"))];
}

// functools.lru_cache(maxsize=128)(f)
inline nb::object memo128(nb::handle f) { return imp("functools.lru_cache")(nb::arg("maxsize") = 128)(f); }

// ---------------------------------------------------------------- prediction caches

// Advances the cache's generation: results memoised for the earlier frame,
// labels or masks are never served again.
inline void bump_generation(nb::handle self) {
    self.attr("_cache_generation") = py_add(self.attr("_cache_generation"), nb::int_(1));
}

// __init__(self, df, *labels): a new generation 0 without masks, then set_cache
// with the same arguments.
inline nb::object cache_init(Args &a) {
    nb::object self = a[0];
    self.attr("_cache_generation") = nb::int_(0);
    self.attr("_eval_cache") = nb::none();
    nb::list rest;
    for (size_t i = 1; i < a.size(); ++i) rest.append(a[i]);
    call_kw(self.attr("set_cache"), checked(PyList_AsTuple(rest.ptr())), nb::handle());
    return nb::none();
}

// set_cache(self, df, *labels): the frame (renumbered) and the label of each
// column in the attribute `label_attrs` names, in order.
inline Body cache_setter(std::vector<const char *> label_attrs) {
    return [label_attrs](Args &a) {
        nb::object self = a[0];
        self.attr("_cache") = a[1].attr("reset_index")(nb::arg("drop") = true);
        for (size_t i = 0; i < label_attrs.size(); ++i) self.attr(label_attrs[i]) = a[2 + i];
        bump_generation(self);
        return nb::none();
    };
}

// get_cache_query(self, condition): the answer of `memo`, the cache's memo
// of queries, for this cache at its present generation.
inline Body cache_query(nb::object memo) {
    return [memo](Args &a) {
        nb::object self = a[0];
        return memo(self, self.attr("_cache_generation"), a[1]);
    };
}

// The rows of the cache the condition selects (all rows for the blank text).
inline nb::object cache_rows(nb::handle self, nb::handle condition) {
    return is_empty_text(condition) ? self.attr("_cache") : self.attr("get_cache_query")(condition);
}

// A column of the selected rows: the one whose label is held in `label_attr`.
inline Body cache_column(const char *label_attr) {
    return [label_attr](Args &a) -> nb::object {
        nb::object self = a[0];
        return cache_rows(self, a[1])[self.attr(label_attr)];
    };
}

// The query memo's use of the cache's masks: the rows of the mask stored for
// `cond`, when there is one and it is one truth value per row (invalid handle
// otherwise).
inline nb::object rows_of_stored_mask(nb::handle frame, nb::handle masks, nb::handle cond) {
    if (masks.is_none() || !contains(masks, cond)) return nb::object();
    nb::object mask = masks[cond];
    if (is_row_mask(mask, py_len(frame))) return take(frame, as_positional_mask(mask));
    return nb::object();
}

// get_data, get_target, get_protected, get_predicted and set_eval_cache of a
// prediction cache; `protected_label` names the attribute that holds the
// protected column's label (null: the cache has no protected column).
inline void cache_accessors(ClassNs &ns, const char *protected_label) {
    ns.method("get_data", Sig().self().at("condition", "str", nb::str("")).returns("pd.DataFrame"),
              [](Args &a) -> nb::object {
                  if (is_empty_text(a[1])) return a[0].attr("_cache");
                  return a[0].attr("get_cache_query")(a[1]);
              });
    ns.method("get_target", Sig().self().at("condition", "str", nb::str("")).returns("Union[pd.Series, str]"),
              cache_column("_target_label"));
    Sig protected_sig = Sig().self().at("condition", "str", nb::str("")).returns("Optional[Union[pd.Series, str]]");
    if (protected_label)
        ns.method("get_protected", protected_sig, cache_column(protected_label));
    else
        ns.method("get_protected", protected_sig, [](Args &) { return nb::none(); });
    ns.method("get_predicted", Sig().self().at("condition", "str", nb::str("")).returns("Union[pd.Series, str]"),
              cache_column("_predicted_label"));
    ns.method("set_eval_cache", Sig().self().at("eval_cache", "Dict[str, Any]"), [](Args &a) {
        nb::object self = a[0];
        self.attr("_eval_cache") = a[1];
        bump_generation(self);
        return nb::none();
    });
}

// ---------------------------------------------------------------- dataset bodies

// The split fields of a dataset and its constructor's arguments.
struct SplitFields {
    const char *label;           // in messages
    const char *member;          // DatasetSegment member
    const char *features;        // stored feature frame
    const char *target;          // stored target
    const char *all;             // combined frame of the split
    const char *x_kw, *y_kw;     // constructor arguments of features and target
    const char *protected_kw;    // constructor argument of the protected values
    const char *protected_field; // stored protected series
};

inline const SplitFields kSplitFields[] = {
    {"training", "TRAINING", "_x_train", "_y_train", "_all_training", "x_train", "y_train", "protected_train",
     "_protected_train"},
    {"validation", "VALIDATION", "_x_valid", "_y_valid", "_all_validation", "x_valid", "y_valid", "protected_valid",
     "_protected_valid"},
    {"test", "TESTING", "_x_test", "_y_test", "_all_testing", "x_test", "y_test", "protected_test", "_protected_test"},
};

// The split arguments of filter's copy: each split's features and target
// (and protected values, `with_protected`), restricted in the splits
// `segment` selects to the rows mask_of(<split's combined frame>, cond) gives.
inline void filtered_splits(nb::handle self, nb::handle cond, nb::handle segment, nb::handle DatasetSegment,
                            nb::object (*mask_of)(nb::handle, nb::handle), bool with_protected, nb::dict &kw) {
    bool all = py_eq(segment, DatasetSegment.attr("ALL"));
    for (const SplitFields &s : kSplitFields) {
        nb::object x = self.attr(s.features), y = self.attr(s.target);
        nb::object p = with_protected ? self.attr(s.protected_field) : nb::object();
        bool selected = all || py_eq(segment, DatasetSegment.attr(s.member));
        if (selected && !is_empty_text(cond)) {
            nb::object mask = mask_of(self.attr(s.all), cond);
            x = take(x, mask);
            y = take(y, mask);
            if (with_protected) p = take(p, mask);
        }
        kw[s.x_kw] = x;
        kw[s.y_kw] = y;
        if (with_protected) kw[s.protected_kw] = p;
    }
}

// The name of filter's copy: "<name>|<condition>".
inline nb::object filtered_name(nb::handle self, nb::handle cond) {
    return nb::str((str(self.attr("name")) + "|" + str(cond)).c_str());
}

// Whether the two datasets have the same number of samples.
inline bool same_sample_count(nb::handle self, nb::handle other) {
    return py_eq(self.attr("number_of_samples"), other.attr("number_of_samples"));
}

// Whether a feature (or the target, by its name) holds the same values in
// both datasets.
inline bool same_feature(nb::handle self, nb::handle other, nb::handle feature) {
    nb::object mine, theirs;
    if (!py_eq(feature, self.attr("target_name"))) {
        mine = self.attr("feature")(feature);
        theirs = other.attr("feature")(feature);
    } else {
        mine = self.attr("target");
        theirs = other.attr("target");
    }
    return same_values(mine.attr("to_numpy")(), theirs.attr("to_numpy")());
}

// cache_predictions' store: a new cache Cache(rows, *labels) that serves the
// validation masks, or the dataset's cache given the new rows and labels.
inline void store_predictions(nb::handle self, nb::handle Cache, nb::handle DatasetSegment, nb::handle rows,
                              std::initializer_list<nb::handle> labels) {
    nb::list args;
    args.append(rows);
    for (nb::handle l : labels) args.append(l);
    nb::object call_args = checked(PyList_AsTuple(args.ptr()));
    nb::object existing = self.attr("_prediction_cache");
    if (existing.is_none()) {
        nb::object cache = call_kw(Cache, call_args, nb::handle());
        self.attr("_prediction_cache") = cache;
        cache.attr("set_eval_cache")(self.attr("_eval_cache")[DatasetSegment.attr("VALIDATION")]);
    } else {
        call_kw(existing.attr("set_cache"), call_args, nb::handle());
    }
}

// get_predictions_cache, annotated with the cache class under its own name.
inline void predictions_cache_getter(ClassNs &ns, const char *cache_name, nb::handle Cache) {
    nb::dict names;
    names[cache_name] = Cache;
    ns.method("get_predictions_cache", Sig().self().returns(annotation("Optional[" + std::string(cache_name) + "]", names)),
              [](Args &a) { return a[0].attr("_prediction_cache"); });
}

}  // namespace zq::pds
