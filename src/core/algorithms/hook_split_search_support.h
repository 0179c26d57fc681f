// The split search of the segment trees through their scoring hooks, as
// BaseDecisionTree.find_best_split meets the candidates: each column's
// categories or quantile candidates scored by score_split_categorical or
// score_split_continuous, the better by better_split_score, with the debug
// messages of each step.
#pragma once

#include "host/host.h"

#include <initializer_list>

namespace zq::trees {

// Whether the tree's logger writes debug messages.
bool debug_enabled(nb::handle tree);

// `"value"` for the messages that quote a value.
nb::str in_quotes(nb::handle value);

// "".join(str(part) for part in parts) to the tree's logger, at debug level.
void log_debug(nb::handle tree, std::initializer_list<nb::handle> parts);

// The best split met so far: its score and (feature, value, score), None before any.
struct SearchBest {
    nb::object score = nb::none();
    nb::object split = nb::none();
};

// The node's values without missing ones.
nb::object present_values(nb::handle values);

// The candidates of a continuous column from its node values without missing
// ones, with the ladder and fallback messages.
nb::object continuous_candidates(nb::handle self, nb::handle anode, nb::handle afeature, nb::handle present);

// Candidates of one column through the hooks, as the search meets them.
void search_column_with_hooks(nb::handle self, nb::handle anode, nb::handle afeature, SearchBest &best);

}  // namespace zq::trees
