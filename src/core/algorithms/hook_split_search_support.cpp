// The split search through the tree's scoring hooks, candidate by candidate
// (see hook_split_search_support.h).
#include "core/algorithms/hook_split_search_support.h"
#include "core/algorithms/text_and_values_support.h"
#include "core/algorithms/tree_hooks_support.h"
#include "host/arrays.h"
#include "kernels/concept_drift_bins.h"

#include <algorithm>
#include <vector>

namespace zq::trees {

namespace {

// Scores one column's candidate splits through the tree's own hooks and keeps the winner in a
// SearchBest handed in by the caller. search_column_with_hooks fetches the node's values, picks
// the categorical or continuous route, drops missing values and passes the candidates one by one
// to try_candidate, which scores, compares and records them. The SearchBest is updated in place,
// so passing the same one for successive columns makes them compete. Messages go to the tree's
// logger, and their text is joined when level 10, Python's DEBUG, is enabled.
constexpr int debug_level = 10;

// "".join(str(part) for part in parts)
nb::str join_text(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle part : parts) pieces.append(nb::str(part));
    return nb::borrow<nb::str>(checked(PyUnicode_Join(nb::str("").ptr(), pieces.ptr())));
}

// pandas.isna also flags None and NaT, which a plain NaN test would miss in object columns.
nb::object missing_flags(nb::handle values) { return imp("pandas.isna")(values); }

nb::list as_float_list(const std::vector<double> &values) {
    nb::list result;
    for (double value : values) result.append(value);
    return result;
}

// With a fresh SearchBest, better_split_score gets None as the best score for the first candidate,
// so a replacement hook has to accept it.
void try_candidate(nb::handle self, nb::handle anode, nb::handle afeature, nb::handle value, bool categorical,
                   SearchBest &best) {
    nb::object score = categorical ? replaceable(self, "score_split_categorical", trees::kTreeHook)(anode, value, afeature)
                                   : replaceable(self, "score_split_continuous", trees::kTreeHook)(anode, value, afeature);
    if (categorical)
        log_debug(self, {nb::str("Split Score = "), score});
    else
        log_debug(self, {nb::str("Split Score at "), value, nb::str(" = "), score});
    if (truthy(replaceable(self, "better_split_score", trees::kTreeHook)(score, best.score))) {
        // Logged before the assignments below, which overwrite the split it reports.
        log_debug(self, {nb::str("Previous Best Split "), in_quotes(best.split)});
        best.score = score;
        best.split = nb::make_tuple(afeature, value, score);
    }
}

}  // namespace

nb::str in_quotes(nb::handle value) { return join_text({nb::str("\""), value, nb::str("\"")}); }

bool debug_enabled(nb::handle tree) { return truthy(tree.attr("logger").attr("isEnabledFor")(debug_level)); }

void log_debug(nb::handle tree, std::initializer_list<nb::handle> parts) {
    if (!debug_enabled(tree)) return;
    tree.attr("logger").attr("debug")(join_text(parts));
}

// The node's values without missing ones.
nb::object present_values(nb::handle values) {
    nb::object missing = missing_flags(values);
    // With nothing missing the input object itself is returned, not a copy, so changing the result
    // would change the caller's values.
    if (!truthy(missing.attr("any")())) return nb::borrow(values);
    return getitem(values, imp("numpy.logical_not")(missing));
}

// The candidates of a continuous column from its node values without missing
// ones, with the ladder and fallback messages.
nb::object continuous_candidates(nb::handle self, nb::handle anode, nb::handle afeature, nb::handle present) {
    double min_samples = nb::cast<double>(nb::float_(self.attr("min_samples")));
    double rows = nb::cast<double>(nb::float_(anode.attr("number_of_samples")));
    // The step serves the message alone; the fractions come from the kernel. With min_samples 50
    // and 200 rows it is 0.25.
    double step = std::max(min_samples / rows, 0.01);
    nb::list fractions = as_float_list(kernels::quantile_ladder_fractions(min_samples, rows));
    log_debug(self, {nb::str("Quantile Step = "), nb::float_(step)});
    log_debug(self, {nb::str("Quantiles = "), fractions});
    nb::object row_values;
    if (py_len(fractions) > 0) {
        row_values = list_of(imp("numpy.unique")(arrays::quantiles_of(present, fractions)));
    } else {
        nb::object split_value = imp("numpy.median")(present);
        // A median equal to the maximum has no value above it to separate. For 0, 1, 1, 1 the
        // median and the maximum are both 1, so the mean, 0.75, is taken. The caller has already
        // ruled out columns with fewer than two distinct values, so the mean lies below the
        // maximum.
        if (py_eq(split_value, imp("numpy.max")(present))) {
            // Tested here as well as in log_debug because the Counter over the node's values is an
            // argument and would be computed before that call could decline it.
            if (debug_enabled(self))
                log_debug(self, {nb::str("Split Issues on "), afeature, nb::str(" = "),
                                 imp("collections.Counter")(present.attr("tolist")())});
            split_value = imp("numpy.mean")(present);
        }
        nb::list single;
        single.append(split_value);
        row_values = single;
    }
    log_debug(self, {afeature, nb::str(" split values =  "), row_values, nb::str(" , "), nb::int_(py_len(row_values))});
    return row_values;
}

// Candidates of one column through the hooks, as the search meets them.
void search_column_with_hooks(nb::handle self, nb::handle anode, nb::handle afeature, SearchBest &best) {
    nb::object values = replaceable(self, "get_x_masked_feature", trees::kTreeHook)(anode, afeature);
    if (truthy(replaceable(self, "is_categorical", trees::kTreeHook)(afeature))) {
        nb::object present = present_values(values);
        nb::list items = nb::borrow<nb::list>(checked(PySequence_List(imp("builtins.sorted")(imp("numpy.unique")(present)).ptr())));
        log_debug(self, {nb::str("Testing split on categorical colummn "), in_quotes(afeature)});
        log_debug(self, {in_quotes(afeature), nb::str(" split values =  "), items});
        if (py_len(items) > 1) {
            for (nb::handle value : items) try_candidate(self, anode, afeature, value, true, best);
        } else {
            log_debug(self, {nb::str("No split")});
        }
    } else if (truthy(replaceable(self, "is_continuous", trees::kTreeHook)(afeature))) {
        log_debug(self, {nb::str("Testing split on continuous colummn "), afeature});
        nb::object present = present_values(values);
        // Counted after the missing values are dropped, so a column of one number and NaN stops
        // here, as does an empty one, for which numpy.max in the fallback would raise.
        if (py_len(imp("numpy.unique")(present)) <= 1) {
            log_debug(self, {nb::str("No split")});
            return;
        }
        nb::object candidates = continuous_candidates(self, anode, afeature, present);
        for (nb::handle value : candidates) try_candidate(self, anode, afeature, value, false, best);
    }
}

}  // namespace zq::trees
