// What the datasets of every back end share: the dataset segments, the
// check of a segment argument, read-only properties with annotations that
// name the module's own classes, and methods memoised per instance. The
// pandas datasets (core/datasets/pandas/) and the Spark datasets
// (spark/datasets/) both bind their members with these.
#pragma once

#include "core/datasets/abstract_dataset.h"
#include "host/host.h"
#include "host/names.h"

#include <string>
#include <utility>
#include <vector>

namespace zq::datasets {

// The enumeration DatasetSegment of the abstract dataset.
inline nb::object dataset_segments() { return dataset_segment_enum.get(); }

// Raises ValueError unless `segment` is a member of DatasetSegment: a split
// name that is not one would otherwise select every row on one path and fail
// with a bare KeyError on another.
inline void require_segment(nb::handle segment) {
    nb::object segments = dataset_segments();
    if (zq::isinstance(segment, segments)) return;
    std::string names;
    for (nb::handle member : segments) {
        if (!names.empty()) names += ", ";
        names += "DatasetSegment." + zq::str(member.attr("name"));
    }
    raise_value_error("Unknown dataset segment " + zq::repr(segment) + "; the segments are " + names + ".");
}

// Raises ValueError when `given` (None, one name, or an iterable of names,
// the argument `parameter` of `operation`) names a column that `dataset`
// holds neither as a feature nor as its target. A name that selects nothing
// would otherwise give an empty result that reads as "no issue found", or a
// bare KeyError deep in a scan. The message names the unknown names and the
// known ones. No dataset (a snapshot read back from the store): no check.
inline void require_known_features(nb::handle dataset, nb::handle given, const char *operation,
                                   const char *parameter) {
    if (given.is_none() || dataset.is_none()) return;
    nb::list known;
    for (nb::handle name : dataset.attr("feature_names")) known.append(name);
    nb::object target = nb::getattr(dataset, "target_name", nb::none());
    if (!target.is_none() && !py_contains(known, target)) known.append(target);
    nb::list unknown = unknown_names(given, known);
    if (unknown.size() == 0) return;
    raise_value_error(std::string(operation) + "(): " + parameter + " names " +
                      (unknown.size() == 1 ? "a column" : "columns") + " that the dataset does not hold: " +
                      joined_reprs(unknown) + ". The dataset's features and target are: " + joined_reprs(known) + ".");
}

// A read-only property whose getter declares the return annotation object
// `returns` (for annotations that name classes of the module).
template <class Get>
void annotated_property(ClassNs &ns, const char *name, nb::handle returns, Get &&get, const char *doc = nullptr) {
    nb::object getter = ns.function(name, Sig().self().returns(returns), std::forward<Get>(get), doc);
    ns.attr(name, imp("builtins.property")(getter));
}

// ---------------------------------------------------------------- methods memoised per instance
//
// A class-level functools.lru_cache would hold every instance it has seen
// (and its frames) until 128 newer calls push it out. Here each instance gets
// its own lru_cache(maxsize=128) of the method, reached through a property of
// the same name: `ds.method(...)`, `ds.method.cache_info()` and
// `ds.method.cache_clear()` work as before. The memo holds the instance only
// weakly, so a dataset nobody holds is freed with its memo; what the property
// hands out is a bound method, which holds the instance strongly for as long
// as the caller keeps it, so `make_dataset().method(...)` runs on a live
// instance.

namespace memo_detail {

// The caller of the memo of `instance` in `memos` (id -> (weak reference,
// caller)), made on first use. The caller takes the instance first, as a
// method does, and passes the remaining arguments to the memo, which reaches
// the instance through its weak reference.
inline nb::object instance_memo(nb::dict memos, nb::handle method, nb::handle instance) {
    nb::object key = checked(PyLong_FromVoidPtr(instance.ptr()));
    if (memos.contains(key)) {
        nb::object entry = memos[key];
        if (entry[0]().is(instance)) return entry[1];
    }
    // the entry leaves the table when its instance goes
    nb::object forget = fn(nb::handle(), "forget", Sig().a("reference"), [memos, key](nb::handle reference) {
        if (memos.contains(key) && nb::object(memos[key])[0].is(reference)) nb::del(memos[key]);
    });
    nb::object reference = imp("weakref.ref")(instance, forget);
    nb::object call_on_instance = fn(
        nb::handle(), "call", Sig().star("args").stars("kwargs"),
        [method = nb::borrow(method), reference](nb::tuple args, nb::dict kwargs) -> nb::object {
            nb::object target = reference();
            if (target.is_none())
                raise(nb::handle(PyExc_ReferenceError), "The instance of this memo no longer exists.");
            nb::list with_instance;
            with_instance.append(target);
            for (nb::handle value : args) with_instance.append(value);
            return call_kw(method, nb::tuple(with_instance), kwargs);
        });
    nb::object memo = imp("functools.lru_cache")(nb::arg("maxsize") = 128)(call_on_instance);
    // the receiver stays in the bound method's arguments for the whole call
    nb::object caller = fn(nb::handle(), "call", Sig().pos("instance").star("args").stars("kwargs"),
                           [memo](nb::handle, nb::tuple args, nb::dict kwargs) -> nb::object {
                               return call_kw(memo, args, kwargs);
                           });
    // name, doc and signature (through __wrapped__) of the method itself
    imp("functools.update_wrapper")(caller, method);
    for (const char *member : {"cache_info", "cache_clear", "cache_parameters"})
        nb::setattr(caller, member, memo.attr(member));
    memos[key] = nb::make_tuple(reference, caller);
    return caller;
}

}  // namespace memo_detail

// Places `method` (a NativeFunction whose first parameter is the receiver)
// under `name` as a method memoised per instance.
inline void memoised_method(ClassNs &ns, const char *name, nb::object method) {
    nb::dict memos;
    nb::object getter = ns.function(
        name, Sig().self(),
        [memos, method](nb::handle self) {
            return checked(PyMethod_New(memo_detail::instance_memo(memos, method, self).ptr(), self.ptr()));
        },
        nullptr);
    nb::object doc = method.attr("__doc__");
    ns.attr(name, kw_call(imp("builtins.property"), {getter}, {{"doc", doc}}));
}

// ---------------------------------------------------------------- what two datasets let a check compare

// A feature (or the target) that the two datasets do not let a scan compare.
struct NotCompared {
    nb::object name;
    std::string reason;  // "it is missing from the comparison dataset", ...
};

// Whether a column holds text: its type is not numeric and some value (or
// category) is a string. Text that reads as numbers is text all the same:
// the measures would bin or count it as categories.
inline bool holds_strings(nb::handle values) {
    nb::object dtype = nb::getattr(values, "dtype", nb::none());
    nb::handle types = imp("pandas.api.types");
    nb::object inspected = nb::borrow(values);
    if (!dtype.is_none()) {
        if (truthy(types.attr("is_numeric_dtype")(dtype)) || truthy(types.attr("is_bool_dtype")(dtype))) return false;
        if (truthy(imp("builtins.isinstance")(dtype, imp("pandas.CategoricalDtype"))))
            inspected = dtype.attr("categories");
    }
    nb::object kind = kw_call(types.attr("infer_dtype"), {inspected}, {{"skipna", nb::bool_(true)}});
    for (const char *text : {"string", "bytes", "mixed", "mixed-integer", "mixed-integer-float"})
        if (py_eq(kind, nb::str(text))) return true;
    return false;
}

// Why two columns cannot be compared, or "" when they can: one holds numbers
// and the other text, so no measure reads both alike.
inline std::string kind_gap(nb::handle base_values, nb::handle comparison_values) {
    bool base_text = holds_strings(base_values), comparison_text = holds_strings(comparison_values);
    if (base_text == comparison_text) return "";
    auto kind = [](bool text) { return std::string(text ? "text" : "numbers"); };
    return "it holds " + kind(base_text) + " in the dataset but " + kind(comparison_text) + " in the comparison dataset";
}

// The features of `features` the comparison dataset holds with values of the
// kind the dataset holds (appended to `comparable`, in order), and the others.
inline std::vector<NotCompared> split_comparable(nb::handle base, nb::handle comparison, nb::handle features,
                                                 nb::list &comparable) {
    std::vector<NotCompared> gaps;
    nb::object comparison_names = comparison.attr("feature_names");
    for (nb::handle feature : features) {
        std::string reason = !py_contains(comparison_names, feature)
                                 ? std::string("it is missing from the comparison dataset")
                                 : kind_gap(base.attr("feature")(feature), comparison.attr("feature")(feature));
        if (reason.empty())
            comparable.append(feature);
        else
            gaps.push_back({nb::borrow(feature), reason});
    }
    return gaps;
}

// The target, when the comparison dataset holds it as values of another kind.
inline void add_target_gap(nb::handle base, nb::handle comparison, std::vector<NotCompared> &gaps) {
    std::string gap = kind_gap(base.attr("target"), comparison.attr("target"));
    // "it holds ..." becomes "the target holds ..."
    if (!gap.empty()) gaps.push_back({base.attr("target_name"), "the target" + gap.substr(2)});
}

// One warning naming every column `operation` left out and why.
inline void warn_not_compared(nb::handle log, const char *operation, const std::vector<NotCompared> &gaps) {
    if (gaps.empty()) return;
    std::string listed;
    for (const NotCompared &gap : gaps)
        listed += (listed.empty() ? "" : "; ") + zq::repr(gap.name) + ": " + gap.reason;
    log.attr("warning")(nb::str(("{} could not compare " + std::to_string(gaps.size()) +
                                 (gaps.size() == 1 ? " column" : " columns") +
                                 " of the dataset with the comparison dataset and left " +
                                 (gaps.size() == 1 ? "it" : "them") + " out ({}). The other columns were compared.")
                                    .c_str())
                            .format(operation, nb::str(listed.c_str())));
}

}  // namespace zq::datasets
