// The aggregate primitives of the dataset interface: what a scan asks of the
// rows of two datasets (a base and a comparison dataset) without reading the
// rows itself. A scan written against them runs unchanged on every back end:
// the pandas datasets answer them from their columns' buffers, the Spark
// datasets with Spark aggregations over every row (each primitive a fixed
// number of Spark jobs, however many columns it is asked about). Adding a back
// end means registering its table of primitives (register_backend); a dataset
// whose back end registered none is answered as a pandas dataset.
//
// Columns are named with their role: a feature (the dataset's `feature(name)`)
// or the target (its `target`), each over every row of the dataset (all its
// splits), as those accessors read them.
#pragma once

#include "host/host.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zq::primitives {

// A column of both datasets: a feature's name, or the target.
struct ColumnRef {
    nb::object name;
    bool target = false;
};

// One column of one dataset. `readable`: its values are plain numbers (not
// truth values, text or a type the primitives do not count), so the numeric
// primitives can count them. Over the readable values: `rows` every row,
// `missing` the nulls and NaN, `infinite` the infinities; the others (finite)
// give `lowest`, `highest`, `mean` and `squares` (the sum of squared
// deviations from `mean`).
struct ColumnSummary {
    bool readable = false;
    bool text = false;  // a text column the back end counts by category (counts() of it as a category column)
    int64_t rows = 0, missing = 0, infinite = 0;
    double lowest = std::numeric_limits<double>::infinity(), highest = -std::numeric_limits<double>::infinity();
    double mean = 0.0, squares = 0.0;
    int64_t finite() const { return rows - missing - infinite; }
};
using PairSummary = std::array<ColumnSummary, 2>;  // base, comparison

// The population standard deviation, mean and finite count of both sides
// taken together.
struct Pooled {
    int64_t count = 0;
    double lowest = 0.0, highest = 0.0, mean = 0.0, sigma = 0.0;
};
Pooled pooled(const PairSummary &pair);

// A seeded random sample of at most `rows` rows of each dataset, asked for
// by a user (rows 0: every row). The same seed gives the same rows to every
// primitive of one scan.
struct Sample {
    int64_t rows = 0;
    uint64_t seed = 0;
};

// What counts() is asked for: per numeric column its bucket edges (sorted,
// at least two; a bucket holds edges[i] <= x < edges[i + 1], the last also
// x == edges.back(), numpy.histogram's rule) and whether its two-sample
// Kolmogorov-Smirnov statistic is wanted (exact, every value compared); per
// category column the distinct values with their counts.
struct NumericRequest {
    ColumnRef column;
    std::vector<double> edges;  // empty: no buckets
    bool with_ks = false;
    double lowest = 0.0, highest = 0.0;  // both sides' finite range (from summaries), for the statistic
};
struct Request {
    std::vector<NumericRequest> numeric;
    std::vector<ColumnRef> categories;
    Sample sample;
};

struct NumericCounts {
    std::array<std::vector<int64_t>, 2> buckets;  // per side, edges.size() - 1 counts
    double ks_statistic = std::numeric_limits<double>::quiet_NaN();
};
// The distinct non-missing values of both sides (a list of the values, in the
// back end's order of the categories; text in ascending code-point order) with
// each side's count.
struct CategoryCounts {
    nb::list values;
    std::array<std::vector<int64_t>, 2> counts;
};
struct Counts {
    std::vector<NumericCounts> numeric;       // in request order
    std::vector<CategoryCounts> categories;   // in request order
};

// The distinct finite values of a numeric column of both datasets, ascending,
// with each side's count of each (0 where a side lacks the value); missing
// values and infinities are left out. `readable`: both sides hold the column
// as plain numbers (else the rest is empty).
struct DistinctValues {
    bool readable = false;
    std::vector<double> values;
    std::array<std::vector<int64_t>, 2> counts;
};

// A back end's table. `summaries` over the columns, `counts` for a request;
// each in one pass over each dataset's rows (on Spark one aggregation over
// the union of the two datasets' rows, the KS statistics one more query for
// the rows of the few buckets that can hold them). `registered_type` is the
// sample type whose registered histogram or KS calculation a scan honours
// instead of the primitives (None: the back end's own calculations are the
// primitives).
// `holds_text` tells whether a column holds text (a type that is not numeric
// with a string among its values), the kind a scan does not compare with numbers.
struct Backend {
    std::vector<PairSummary> (*summaries)(nb::handle base, nb::handle comparison, const std::vector<ColumnRef> &columns,
                                          const Sample &sample);
    Counts (*counts)(nb::handle base, nb::handle comparison, const Request &request);
    nb::object (*registered_type)();
    bool (*holds_text)(nb::handle dataset, const ColumnRef &column);
    // every column's distinct values with their counts, in one pass (on Spark
    // one grouped count over the union of both datasets' rows for all columns)
    std::vector<DistinctValues> (*distinct_values)(nb::handle base, nb::handle comparison,
                                                   const std::vector<ColumnRef> &columns, const Sample &sample);
    // each column of one dataset as a pandas Series of its values, each as
    // often as the column holds it (see counted_values below); an empty
    // vector when a column is of a type the back end does not count
    std::vector<nb::object> (*counted_values)(nb::handle dataset, const std::vector<ColumnRef> &columns,
                                              const Sample &sample);
    // the names of the dataset's features that hold text
    nb::list (*text_features)(nb::handle dataset);
};

// Registers the table of the datasets whose data_backend is `backend` (a
// member of DataBackend).
void register_backend(nb::handle backend, const Backend &table);

// The table answering for `dataset` (the pandas one when its back end
// registered none).
const Backend &backend_of(nb::handle dataset);

// The convenience forms of a scan: both datasets answered by the base
// dataset's back end.
std::vector<PairSummary> summaries(nb::handle base, nb::handle comparison, const std::vector<ColumnRef> &columns,
                                   const Sample &sample = Sample());
Counts counts(nb::handle base, nb::handle comparison, const Request &request);
bool holds_text(nb::handle dataset, const ColumnRef &column);
std::vector<DistinctValues> distinct_values(nb::handle base, nb::handle comparison,
                                            const std::vector<ColumnRef> &columns, const Sample &sample = Sample());

// Each column of `dataset` as a check of its values reads it: a pandas Series
// named after the column with every value (a missing one too) as often as the
// column holds it over every row, or over the sample asked for. The pandas
// datasets hand the column itself; a back end that counts the values (Spark:
// one grouped count for all the columns) hands each distinct value its count
// of times, in ascending order of the values (missing ones last), which
// changes nothing for a check that does not read the order of the rows.
// Empty when a column is of a type the back end does not count.
std::vector<nb::object> counted_values(nb::handle dataset, const std::vector<ColumnRef> &columns,
                                       const Sample &sample = Sample());

// The features of `dataset` whose columns hold text: pandas' object, string
// and categorical columns, Spark's string columns.
nb::list text_features(nb::handle dataset);

// Merges one side's (value, count) pairs of each side into `out` (ascending
// distinct values, both sides' counts): the shared last step of the back ends.
void merge_distinct(std::array<std::vector<std::pair<double, int64_t>>, 2> &sides, DistinctValues &out);

// The sample a scan's `sample_rows` asks for: None is every row; anything
// but a positive whole number raises ValueError naming the parameter.
Sample sample_of(nb::handle sample_rows);

// The sentence help() of a scan over these primitives adds about the rows it reads.
extern const char *const kEveryRowNote;

}  // namespace zq::primitives
