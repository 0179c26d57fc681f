// zorq_quorvel.core.datasets.utils as C++: the dataset utilities other
// modules call.
#pragma once

#include "host/host.h"

#include <functional>

namespace zq::datasets {

// str_index(index, use_int_bins): an interval as the text of its rounded
// midpoint (integer bins) or of its left bound rounded to two decimals; any
// other value as its own text.
nb::object str_index(nb::handle index, nb::handle use_int_bins);

// ensure_mutual_exclusion(new_list, other_lists): every name of `new_list`
// removed from each of the other lists (its first occurrence per name), in
// place.
void ensure_mutual_exclusion(nb::handle new_list, nb::handle other_lists);

inline constexpr PackageModule utils_module{"zorq_quorvel.core.datasets.utils"};
// Cache: the bounded mapping the datasets keep their condition masks in
inline ModuleObject cache_class{utils_module, "Cache"};
// split_dataset, the default row split of the dataset builders
inline ModuleObject split_dataset_function{utils_module, "split_dataset"};
// detect_mixed_types(adataframe_or_series): the columns whose values are of mixed types
inline ModuleObject detect_mixed_types_function{utils_module, "detect_mixed_types"};
// hash_columns(row) as this module defines it; a frame's hash reads the
// module's attribute at each call, which users and tests rebind
inline ModuleObject hash_columns_function{utils_module, "hash_columns"};
// calculate_histogram_bin_breakpoints(base_dataset, comparison_dataset, feature_name, method="scott")
inline ModuleObject histogram_bin_breakpoints_function{utils_module, "calculate_histogram_bin_breakpoints"};
// The edges calculate_histogram_bin_breakpoints gives from its facts of a
// column of both datasets: the rows of both together, the population
// deviation of their finite values (Scott's rule; ignored by Rice's), their
// least and greatest finite values.
nb::object histogram_edges_of(nb::handle sample_count, nb::handle sigma, nb::handle lowest, nb::handle highest,
                              bool rice = false);
// calculate_conditional_probs(base_dataset, comparison_dataset, number_of_bins=10)
// as this module defines it; the concept drift checks read the module's
// attribute at each call, and tests replace it with fixed tables.
inline ModuleObject conditional_probs_function{utils_module, "calculate_conditional_probs"};

// The rows behind the tables calculate_conditional_probs makes, for each of
// `features` (names of both datasets): a pair (base counts, comparison
// counts) of int64 arrays with one row per target class and one column per
// bin or category, on the same bins, in sorted order of the classes and bins
// either dataset holds.
nb::dict conditional_counts(nb::handle base, nb::handle comparison, nb::handle features, nb::handle number_of_bins);
// The same over the columns `read(dataset, name)` gives (name None: the
// target), such as a sample of their rows.
using ColumnReader = std::function<nb::object(nb::handle dataset, nb::handle name)>;
nb::dict conditional_counts(nb::handle base, nb::handle comparison, nb::handle features, nb::handle number_of_bins,
                            const ColumnReader &read);
inline constexpr const char *kReplacedConditionalProbs =
    "the concept drift checks read calculate_conditional_probs at each call, and tests replace it with fixed tables";

}  // namespace zq::datasets
