// Column aggregates of a dataset that the data-quality checks read: the kind
// and range of columns, their categories, which columns two datasets hold
// with the same values row by row, and the groups of equal rows.
//
// Every back end answers them over all of a dataset's rows. The tabular
// datasets of pandas answer through their own members (feature_min,
// get_feature_categories, compare_feature ...); a back end that computes
// them otherwise (the Spark datasets, in a fixed number of Spark jobs
// whatever the number of columns) registers a table of its answers, and a
// dataset it answers for is read through that table. A check is written once,
// against these calls, and holds no branch of its own for a back end.
#pragma once

#include "core/datasets/compared_features_support.h"
#include "host/host.h"

#include <vector>

namespace zq::datasets::aggregates {

// What a check asks of one dataset's columns (names of features or the
// target; a name the dataset does not hold is left out of the answer).
struct SummaryRequest {
    nb::list kinds;       // whether each column holds text
    nb::list ranges;      // the least and greatest present, finite value
    nb::list categories;  // the distinct values
};

// The answer, by column name.
struct ColumnSummaries {
    nb::set text;          // the columns of `kinds` that hold text
    nb::dict minimum;      // feature_min's value (NaN for a column without values)
    nb::dict maximum;      // feature_max's value
    nb::dict categories;   // get_feature_categories' tuple: sorted, a missing value last
};

// The summaries of `dataset`'s columns.
ColumnSummaries summarize_columns(nb::handle dataset, const SummaryRequest &request);

// The names among `names` whose columns `dataset` and `comparison` hold with
// equal values in the same rows, in row order, without a missing value (as
// compare_feature judges one column).
nb::set identical_columns(nb::handle dataset, nb::handle comparison, nb::handle names);

// The groups of rows of `dataset` (all rows) equal in the columns `keys`,
// missing values equal to one another, that hold more than one row: a pandas
// frame with the key columns, the count of present values of each of the
// `counted` columns in the group, and the group's size as
// "duplicate_count", in ascending order of the keys (missing keys last).
// Invalid when the back end leaves the grouping to the caller.
nb::object duplicate_groups(nb::handle dataset, nb::handle keys, nb::handle counted);

// The record identifiers of the rows without a value in each identifier
// feature of `ids`, one list per feature in the order of `ids`, as the
// dataset's check_missing_ids gives them (`primary_ids` passed on).
nb::list missing_id_records(nb::handle dataset, nb::handle ids, nb::handle primary_ids);

// Each column of `names` as a check of the categories it holds reads it, by
// name: the datasets' own members hand the whole column (get_segment_data);
// a back end with its own summaries hands a pandas Series, named after the
// column, of the values the column holds, each once (a missing value once),
// read over every row.
nb::dict category_columns(nb::handle dataset, nb::handle names);

// The features of `features` that `comparison` holds with values of the kind
// `dataset` holds (appended to `comparable`, in order), and the others with
// the reason, as split_comparable finds them, the kinds read as column
// aggregates of each dataset.
std::vector<NotCompared> split_comparable_kinds(nb::handle dataset, nb::handle comparison, nb::handle features,
                                                nb::list &comparable);

// A back end's answers, for the datasets `answers` accepts. An entry left
// null falls back to the datasets' own members (duplicate_groups: to the
// caller).
struct Table {
    bool (*answers)(nb::handle dataset) = nullptr;
    ColumnSummaries (*summarize)(nb::handle dataset, const SummaryRequest &request) = nullptr;
    nb::set (*identical)(nb::handle dataset, nb::handle comparison, nb::handle names) = nullptr;
    nb::object (*duplicates)(nb::handle dataset, nb::handle keys, nb::handle counted) = nullptr;
    nb::list (*missing_ids)(nb::handle dataset, nb::handle ids, nb::handle primary_ids) = nullptr;
};

// Adds a back end's table (kept for the process; registering the same table
// again changes nothing).
void register_table(const Table *table);

}  // namespace zq::datasets::aggregates
