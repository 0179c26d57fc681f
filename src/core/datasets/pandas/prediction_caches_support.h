// The members of the pandas datasets' prediction caches.
//
// A prediction cache holds the validation rows with their predictions
// (`_cache`), the labels of its columns and the dataset's validation masks
// (`_eval_cache`). get_cache_query is memoised per cache; the memo is emptied
// whenever the frame, the labels or the masks are replaced, so results of a
// replaced frame are never served again.
#pragma once

#include "core/datasets/pandas/clause_masks_support.h"
#include "core/datasets/pandas/dataset_classes_support.h"
#include "core/datasets/pandas/masks_and_values_support.h"
#include "host/arrays.h"
#include "host/host.h"

#include <utility>

namespace zq::pandas_datasets {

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
// `verdict` is the condition grammar's reading of `text` (conditions::read_condition).
inline nb::object native_read_positions(nb::handle frame, nb::handle masks, nb::handle text,
                                        const kernels::ConditionCheck &verdict) {
    size_t rows = (size_t)py_len(frame);
    clause_masks::PrefixMask stored = [&](nb::handle prefix) { return stored_positions(masks, prefix, rows); };
    return clause_masks::native_mask(frame, text, verdict, stored, stored);
}

// The same, with the mask stored for the text itself first (the text is read
// only when there is none).
inline nb::object native_positions(nb::handle frame, nb::handle masks, nb::handle text) {
    nb::object kept = stored_positions(masks, text, (size_t)py_len(frame));
    if (kept.is_valid()) return kept;
    return native_read_positions(frame, masks, text, conditions::read_condition(conditions::condition_text(text)));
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

// get_predictions_cache's body
inline nb::object get_predictions_cache(nb::handle self) { return self.attr("_prediction_cache"); }

// get_predictions_cache's result annotation: Optional of the cache class,
// read with the class under its own name
inline nb::object predictions_cache_annotation(const char *cache_name, nb::handle cache_class) {
    nb::dict names;
    names[cache_name] = cache_class;
    return annotation("Optional[" + std::string(cache_name) + "]", names);
}

}  // namespace zq::pandas_datasets
