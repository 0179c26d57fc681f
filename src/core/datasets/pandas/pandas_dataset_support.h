// Routines shared by the pandas dataset modules: checksums, row masks from
// condition texts, value comparison, the prediction caches' members and the
// bodies of filter, compare_feature and cache_predictions. The segment check
// and the methods memoised per instance are every back end's
// (core/datasets/dataset_support.h).
#pragma once

#include "core/datasets/dataset_support.h"
#include "core/datasets/pandas/clause_masks_support.h"
#include "core/datasets/pandas/conditions_support.h"
#include "host/host.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zq::pandas_datasets {

// the members every back end binds alike (core/datasets/dataset_support.h)
using datasets::annotated_property;
using datasets::dataset_segments;
using datasets::memoised_method;
using datasets::require_segment;

inline const char *kBaseModule = "zorq_quorvel.core.datasets.pandas.base_pandas_dataset";
inline const char *kSimpleModule = "zorq_quorvel.core.datasets.pandas.simple_pandas_dataset";
inline const char *kBiasModule = "zorq_quorvel.core.datasets.pandas.bias_pandas_dataset";
inline const char *kAbstractModule = "zorq_quorvel.core.datasets.abstract_dataset";
inline const char *kUtilsModule = "zorq_quorvel.core.datasets.utils";

// The class `name` of module `module`, looked up when called: a dataset's
// method reaches its own class (for super() and for the copies it makes)
// through the module, so nothing is held from the time the class was built.
inline nb::object module_class(const char *module, const char *name) { return import_module(module).attr(name); }

// Whether self.<method> is the function of class `name` of `module` bound to
// self: neither a subclass nor the instance replaced it.
inline bool bound_from(nb::handle self, const char *method, const char *module, const char *name) {
    nb::object bound = self.attr(method);
    return nb::hasattr(bound, "__func__") && bound.attr("__func__").is(module_class(module, name).attr(method));
}

// super(cls, self) for the class `name` of module `module`.
inline nb::object super_of(const char *module, const char *name, nb::handle self) {
    return imp("builtins.super")(module_class(module, name), self);
}

// ---------------------------------------------------------------- checksums

// The checksum total reduced to its low 128 bits.
inline nb::object low128(nb::handle total) {
    nb::object mask = checked(PyLong_FromString("340282366920938463463374607431768211455", nullptr, 10));
    return checked(PyNumber_And(total.ptr(), mask.ptr()));
}

// Lower-case hexadecimal text without prefix or leading zeros ("0" for zero).
inline nb::object hex_text(nb::handle value) { return imp("builtins.format")(value, "x"); }

// The integer checksum of one part (a frame), by the module's hash_pandas_df
// read at call time, so that a rebinding of the name is honoured.
inline nb::object part_hash(const char *module, nb::handle part) {
    nb::object digest = import_module(module).attr("hash_pandas_df")(part);
    return imp("builtins.int")(digest);
}

// The row-content hash of the dataset utilities, looked up when used.
inline nb::object hash_frame(nb::handle df) { return import_module(kUtilsModule).attr("hash_pandas_df")(df); }

// ---------------------------------------------------------------- checksums made on first read
//
// Hashing every row of every part is most of the work of building a dataset,
// and many datasets never have their checksums read. So a dataset records at
// its construction the parts it hashes (the very objects it holds then, no
// copy) and hashes them when a checksum is first read. The checksums live in
// the instance's own entries `_checksum` (a dictionary made at construction
// and filled in place, so every holder of it sees the values) and
// `_overall_checksum`; the class reads them through properties of the same
// names, which hash the recorded parts first. Readers: `checksum`,
// `overall_checksum`, `get_dataset_checksum`, the two private names, and a
// bias dataset's `history`, whose entry for the dataset holds its checksum
// dictionary.

// One part to hash: its key in the checksum dictionary and the frame or
// series (hashed as its one-column frame).
struct ChecksumPart {
    const char *key;
    nb::object part;
    bool series;
};

inline const char *kPendingChecksums = "_checksum_parts";

inline nb::dict instance_entries(nb::handle self) { return nb::borrow<nb::dict>(self.attr("__dict__")); }

// The checksum dictionary the instance holds, never hashing.
inline nb::dict stored_checksums(nb::handle self) {
    return nb::borrow<nb::dict>(instance_entries(self)["_checksum"]);
}

// Records the parts to hash, in the order of the checksum dictionary, by the
// `hash_pandas_df` of `module` (read when the hashing happens). The
// dictionary starts empty.
inline void defer_checksums(nb::handle self, const char *module, const std::vector<ChecksumPart> &parts) {
    nb::list recorded;
    for (const ChecksumPart &part : parts)
        recorded.append(nb::make_tuple(nb::str(part.key), part.part, nb::bool_(part.series)));
    nb::dict entries = instance_entries(self);
    entries["_checksum"] = nb::dict();
    entries["_overall_checksum"] = nb::str("");
    entries[kPendingChecksums] = nb::make_tuple(nb::str(module), recorded);
}

// Hashes the recorded parts, when there are any, into the checksum
// dictionary and the overall checksum (the low 128 bits of their sum, in
// lower-case hexadecimal). Until every part is hashed the record stays, so a
// failed hash is tried again (and raises again) at the next read.
inline void fill_checksums(nb::handle self) {
    nb::dict entries = instance_entries(self);
    if (!entries.contains(kPendingChecksums)) return;
    nb::object pending = entries[kPendingChecksums];
    if (pending.is_none()) return;
    std::string module = nb::cast<std::string>(pending[0]);
    nb::dict checksums = stored_checksums(self);
    nb::object total = nb::int_(0);
    for (nb::handle recorded : pending[1]) {
        nb::object part = recorded[1];
        if (truthy(recorded[2])) part = part.attr("to_frame")();
        nb::object digest = part_hash(module.c_str(), part);
        total = total + digest;
        checksums[recorded[0]] = hex_text(digest);
    }
    entries["_overall_checksum"] = hex_text(low128(total));
    entries[kPendingChecksums] = nb::none();
}

// The instance's entry `name` (`_checksum` or `_overall_checksum`), hashed
// first when parts are waiting.
inline nb::object checksum_entry(nb::handle self, const char *name) {
    fill_checksums(self);
    nb::dict entries = instance_entries(self);
    if (!entries.contains(name))
        raise(nb::handle(PyExc_AttributeError),
              "'" + zq::str(self.type().attr("__name__")) + "' object has no attribute '" + name + "'");
    return entries[name];
}

// ---------------------------------------------------------------- masks and values

inline bool is_empty_text(nb::handle o) { return nb::isinstance<nb::str>(o) && py_len(o) == 0; }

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
    if (nb::hasattr(mask, "to_numpy"))
        return kw_call(mask.attr("to_numpy"), {}, {{"dtype", imp("builtins.bool")}, {"na_value", nb::bool_(false)}});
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

// Selects rows of a frame or series by a positional boolean mask.
inline nb::object take(nb::handle data, nb::handle mask) { return data[mask]; }


// Whether two arrays hold the same values position by position; a missing
// value equals a missing value.
inline bool same_values(nb::handle left_values, nb::handle right_values) {
    nb::object numpy = imp("numpy");
    nb::object left = numpy.attr("asarray")(left_values), right = numpy.attr("asarray")(right_values);
    if (py_len(left) != py_len(right)) return false;
    nb::object equal;
    try {
        equal = numpy.attr("equal")(left, right);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        // values of kinds NumPy has no comparison loop for: compare them as objects
        nb::object object_type = imp("builtins.object");
        equal = numpy.attr("equal")(left.attr("astype")(object_type), right.attr("astype")(object_type));
    }
    nb::object isna = imp("pandas.isna");
    nb::object both_missing = numpy.attr("logical_and")(isna(left), isna(right));
    return truthy(numpy.attr("all")(numpy.attr("logical_or")(equal, both_missing)));
}

// X[pd.DataFrame, pd.Series]: the pandas form of a generic dataset class.
inline nb::object pandas_generic(nb::handle generic) {
    return generic[nb::make_tuple(imp("pandas.DataFrame"), imp("pandas.Series"))];
}

// ---------------------------------------------------------------- prediction caches
//
// A prediction cache holds the validation rows with their predictions
// (`_cache`), the labels of its columns and the dataset's validation masks
// (`_eval_cache`). get_cache_query is memoised per cache; the memo is emptied
// whenever the frame, the labels or the masks are replaced, so results of a
// replaced frame are never served again.

inline void forget_cached_queries(nb::handle cache) {
    cache.attr("_cache_generation") = cache.attr("_cache_generation") + nb::int_(1);
    cache.attr("get_cache_query").attr("cache_clear")();
}

// set_cache's common part: the frame (renumbered), then each label attribute
// with its value.
inline void store_cache(nb::handle cache, nb::handle frame,
                        std::initializer_list<std::pair<const char *, nb::handle>> labels) {
    cache.attr("_cache") = frame.attr("reset_index")(nb::arg("drop") = true);
    for (const auto &[attribute, value] : labels) nb::setattr(cache, attribute, value);
    forget_cached_queries(cache);
}

// __init__'s common part: generation 0 and no masks yet.
inline void start_cache(nb::handle cache) {
    cache.attr("_cache_generation") = nb::int_(0);
    cache.attr("_eval_cache") = nb::none();
}

// The rows of the mask stored for `condition` among the cache's masks, when
// there is one and it is one truth value per row (invalid handle otherwise).
inline nb::object rows_of_stored_mask(nb::handle frame, nb::handle masks, nb::handle condition) {
    if (masks.is_none() || !py_contains(masks, condition)) return nb::object();
    nb::object mask = masks[condition];
    if (is_row_mask(mask, py_len(frame))) return take(frame, as_positional_mask(mask));
    return nb::object();
}

// The positional mask stored for `condition` among the cache's masks, when
// there is one and it is one truth value per row (invalid handle otherwise).
inline nb::object stored_positions(nb::handle masks, nb::handle condition, size_t rows) {
    if (masks.is_none() || !py_contains(masks, condition)) return nb::object();
    nb::object mask = masks[condition];
    return is_row_mask(mask, rows) ? as_positional_mask(mask) : nb::object();
}

// The positional mask of a condition built clause by clause over the cached
// frame, when stored masks and the native road answer it (stored masks
// answer the clauses the native road does not read); invalid otherwise.
inline nb::object native_positions(nb::handle frame, nb::handle masks, nb::handle text) {
    size_t rows = (size_t)py_len(frame);
    clause_masks::PrefixMask stored = [&](nb::handle prefix) { return stored_positions(masks, prefix, rows); };
    nb::object kept = stored(text);
    return kept.is_valid() ? kept : clause_masks::native_mask(frame, text, stored, stored);
}

// The rows of the cached frame for a condition built clause by clause (a
// stored mask, or the native road, answers each prefix); an invalid object
// when the native road does not apply.
inline nb::object native_cache_rows(nb::handle frame, nb::handle masks, nb::handle text) {
    nb::object positions = native_positions(frame, masks, text);
    if (!positions.is_valid()) return positions;
    return take(frame, positions);
}

// The rows of the cache the condition selects (all rows for the blank text).
inline nb::object cache_rows(nb::handle cache, nb::handle condition) {
    return is_empty_text(condition) ? cache.attr("_cache") : cache.attr("get_cache_query")(condition);
}

// The positional mask of a condition over the cached frame when a stored
// mask or the native road answers it; an invalid object otherwise.
inline nb::object known_cache_mask(nb::handle cache, nb::handle condition) {
    nb::str text = conditions::plain_condition(condition);
    if (conditions::is_legacy_text(text)) return nb::object();
    return native_positions(cache.attr("_cache"), cache.attr("_eval_cache"), text);
}

// A column of the selected rows: the one whose label is held in `label_attribute`.
// A condition with a known mask selects that column alone, not the frame.
inline nb::object cache_column(nb::handle cache, nb::handle condition, const char *label_attribute) {
    nb::object label = cache.attr(label_attribute);
    if (!is_empty_text(condition)) {
        nb::object mask = known_cache_mask(cache, condition);
        if (mask.is_valid()) return take(cache.attr("_cache")[label], mask);
    }
    return cache_rows(cache, condition)[label];
}

inline void set_eval_cache(nb::handle cache, nb::handle eval_cache) {
    cache.attr("_eval_cache") = eval_cache;
    forget_cached_queries(cache);
}

inline nb::object get_target(nb::handle cache, nb::handle condition) {
    return cache_column(cache, condition, "_target_label");
}
inline nb::object get_predicted(nb::handle cache, nb::handle condition) {
    return cache_column(cache, condition, "_predicted_label");
}

// get_data, get_target, get_predicted and set_eval_cache of a prediction
// cache (get_protected differs between the two caches).
// get_data, get_target, then the cache's own `get_protected`, then
// get_predicted and set_eval_cache: the caches' documented member order.
template <class Protected>
inline void def_cache_accessors(ClassNs &ns, Protected &&get_protected) {
    Sig condition_only = Sig().self().at("condition", "str", nb::str(""));
    ns.method("get_data", Sig(condition_only).returns("pd.DataFrame"), &cache_rows);
    ns.method("get_target", Sig(condition_only).returns("Union[pd.Series, str]"), &get_target);
    ns.method("get_protected", Sig(condition_only).returns("Optional[Union[pd.Series, str]]"),
              std::forward<Protected>(get_protected));
    ns.method("get_predicted", Sig(condition_only).returns("Union[pd.Series, str]"), &get_predicted);
    ns.method("set_eval_cache", Sig().self().at("eval_cache", "Dict[str, Any]"), &set_eval_cache);
}

// get_predictions_cache, annotated with the cache class under its own name.
inline nb::object get_predictions_cache(nb::handle self) { return self.attr("_prediction_cache"); }

inline void def_predictions_cache_getter(ClassNs &ns, const char *cache_name, nb::handle cache_class) {
    nb::dict names;
    names[cache_name] = cache_class;
    nb::object returns = annotation("Optional[" + std::string(cache_name) + "]", names);
    ns.method("get_predictions_cache", Sig().self().returns(returns), &get_predictions_cache);
}

// ---------------------------------------------------------------- dataset bodies

// The split fields of a dataset and its constructor's arguments.
struct SplitFields {
    const char *label;            // in messages
    const char *member;           // DatasetSegment member
    const char *features;         // stored feature frame
    const char *target;           // stored target
    const char *combined;         // combined frame of the split
    const char *features_keyword; // constructor argument of the features
    const char *target_keyword;   // constructor argument of the target
    const char *protected_keyword;  // constructor argument of the protected values
    const char *protected_field;  // stored protected series
};

inline const SplitFields kSplitFields[] = {
    {"training", "TRAINING", "_x_train", "_y_train", "_all_training", "x_train", "y_train", "protected_train",
     "_protected_train"},
    {"validation", "VALIDATION", "_x_valid", "_y_valid", "_all_validation", "x_valid", "y_valid", "protected_valid",
     "_protected_valid"},
    {"test", "TESTING", "_x_test", "_y_test", "_all_testing", "x_test", "y_test", "protected_test", "_protected_test"},
};

using MaskOf = nb::object (*)(nb::handle, nb::handle);

// The split arguments of filter's copy: each split's features and target
// (and protected values, `with_protected`), restricted in the splits
// `segment` selects to the rows mask_of(<split's combined frame>, condition)
// gives.
inline void filtered_splits(nb::handle self, nb::handle condition, nb::handle segment, MaskOf mask_of,
                            bool with_protected, nb::dict &arguments) {
    require_segment(segment);
    nb::object segments = dataset_segments();
    bool every_split = py_eq(segment, segments.attr("ALL"));
    for (const SplitFields &split : kSplitFields) {
        nb::object features = self.attr(split.features), target = self.attr(split.target);
        nb::object protected_values = with_protected ? self.attr(split.protected_field) : nb::object();
        bool selected = every_split || py_eq(segment, segments.attr(split.member));
        if (selected && !is_empty_text(condition)) {
            nb::object mask = mask_of(self.attr(split.combined), condition);
            features = take(features, mask);
            target = take(target, mask);
            if (with_protected) protected_values = take(protected_values, mask);
        }
        arguments[split.features_keyword] = features;
        arguments[split.target_keyword] = target;
        if (with_protected) arguments[split.protected_keyword] = protected_values;
    }
}

// The name of filter's copy: "<name>|<condition>".
inline nb::object filtered_name(nb::handle self, nb::handle condition) {
    std::string name = zq::str(self.attr("name")) + "|" + conditions::condition_text(condition);
    return nb::str(name.c_str(), name.size());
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

// cache_predictions' store: a new cache cache_class(rows, *labels) that
// serves the validation masks, or the dataset's cache given the new rows and
// labels.
inline void store_predictions(nb::handle self, nb::handle cache_class, nb::handle rows,
                              std::initializer_list<nb::handle> labels) {
    nb::list arguments;
    arguments.append(rows);
    for (nb::handle label : labels) arguments.append(label);
    nb::tuple call_arguments = nb::tuple(arguments);
    nb::object existing = self.attr("_prediction_cache");
    if (existing.is_none()) {
        nb::object cache = call_kw(cache_class, call_arguments, nb::handle());
        self.attr("_prediction_cache") = cache;
        cache.attr("set_eval_cache")(self.attr("_eval_cache")[dataset_segments().attr("VALIDATION")]);
    } else {
        call_kw(existing.attr("set_cache"), call_arguments, nb::handle());
    }
}

}  // namespace zq::pandas_datasets
