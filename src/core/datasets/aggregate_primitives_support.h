// The aggregate primitives of the dataset interface: what a scan or a
// pipeline asks of the rows of its datasets without reading the rows itself.
// One table holds every question, one entry per fact: the moments and counts
// of the columns of two datasets (a base and a comparison dataset) that the
// drift measures read, the kinds, ranges and categories of one dataset's
// columns, the columns two datasets hold alike, the groups of equal rows, the
// rows without an identifier, and where the back end keeps its rows. A scan
// written against them runs unchanged on every back end: the pandas datasets
// answer them from their columns' buffers and their own members, the Spark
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
#include "kernels/distribution_tests.h"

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
    int64_t finite = 0;                  // both sides' finite values (from summaries; 0: not known)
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

// What the distribution-change tests read of a numeric column of both
// datasets (finite values only, as DistinctValues counts them): each side's
// moments about its own mean (count, mean, central moments, the mean absolute
// deviation and the sum of squared deviations of the absolute deviations from
// it) and the per-value sums of the two-sample Anderson-Darling statistic
// with midranks. `readable` as in DistinctValues.
struct DistributionSums {
    bool readable = false;
    std::array<kernels::SideMoments, 2> sides;
    kernels::AndersonSums anderson;
};

// One column of one dataset as its distinct values with their counts:
// `values` a pandas Series named after the column, in the column's dtype
// (text as objects, whole numbers without a missing value as int64, other
// numbers as float64 on Spark), each distinct value once, a missing value
// too; `counts` a numpy int64 array, the rows holding each value (at least
// one). `column`: the column itself where the back end holds it in this
// process (else invalid), for a check that reads every row. `parts`: for a
// column the back end tallied where it holds the values (more distinct values
// than it hands over, when asked with a tally), the list of its parts'
// tallies, which together stand for the whole column (`values`, `counts` and
// `column` then invalid); `text`: the column holds text.
struct CountedColumn {
    nb::object values, counts, column;
    nb::object parts;
    bool text = false;
};

struct Association;
struct InProcessInputs;

// One dataset's column facts a check asks for (names of features or the
// target; a name the dataset does not hold is left out of the answer).
struct FactsRequest {
    nb::list kinds;       // whether each column holds text
    nb::list ranges;      // the least and greatest present, finite value
    nb::list categories;  // the distinct values
    nb::list category_counts;  // how many distinct values (a missing value one)
    // Per column, a list of values asked after: whether the column holds
    // them and its first few values (a check's message), without its every
    // category. A missing value is never held.
    nb::dict sought;
    int64_t leading = 11;  // how many of the column's first values the answer holds at least
};

// The answer, by column name.
struct ColumnFacts {
    nb::set text;          // the columns of `kinds` that hold text
    nb::dict minimum;      // feature_min's value (NaN for a column without values)
    nb::dict maximum;      // feature_max's value
    nb::dict categories;   // get_feature_categories' tuple: sorted, a missing value last
    nb::dict category_count;  // the length of that tuple (on Spark counted there)
    // Per column of `sought`: distinct present values of the column in the
    // order of their first row (pandas' unique, missing values left out, the
    // values as the pandas twin holds them), among them every value equal
    // (Python's ==) to a value sought and the column's first `leading`
    // values (all of them where it holds fewer). On Spark found in Spark, so
    // only these reach the driver.
    nb::dict leading_values;
};

// The categories of one column that one of two datasets holds and the other
// lacks (a missing value one category), each list in the values' natural
// order with a missing value last, and the number of categories of each.
struct CategoryGaps {
    nb::list only_base, only_comparison;
    int64_t base_count = 0, comparison_count = 0;
};

// The rows a group metric reads (the bias metrics of a validation split):
// `data` as the dataset's get_metric_calculation_params gives it, and the
// predictions, the labels and the protected values, each as values (an
// array or a Series over data's rows) or as the name of a column of data
// (the form a Spark frame takes them in).
struct ScoredRows {
    nb::object data, predictions, labels, groups;
};
// One (protected value, prediction, label) of those rows with its count; a
// missing value (None, NaN) is a key of its own.
struct OutcomeCell {
    nb::object group, prediction, label;
    int64_t rows = 0;
};

// Where a back end keeps its rows: in this process (columns in numpy
// buffers, which the core's kernels read in place), or in another engine
// (read only through this table and the calculations the back end
// registers). A dataset whose back end registered no table is neither.
enum class Rows { Unknown, InProcess, Elsewhere };

// A back end's table, one entry per fact.
//
// - `summaries` over the columns of two datasets, `counts` for a request;
//   each in one pass over each dataset's rows (on Spark one aggregation over
//   the union of the two datasets' rows, the KS statistics one more query
//   that finishes the few buckets that can hold them in Spark).
// - `registered_type`: the sample type whose registered histogram or KS
//   calculation a scan honours instead of the primitives (None: the back
//   end's own calculations are the primitives).
// - `holds_text`: whether a column holds text (a type that is not numeric
//   with a string among its values), the kind a scan does not compare with
//   numbers.
// - `facts`: one dataset's column facts, a request in one pass (on Spark one
//   aggregation).
// - `identical`: the names among `names` whose columns two datasets of the
//   back end hold with equal values in the same rows, in row order (a missing
//   value equal to a missing value), as compare_feature judges one column.
// - `duplicates`: the groups of rows of a dataset (all rows) equal in the
//   columns `keys`, missing values equal to one another, that hold more than
//   one row: a pandas frame with the key columns, the count of present values
//   of each of the `counted` columns in the group, and the group's size as
//   "duplicate_count", in ascending order of the keys (missing keys last).
// - `missing_ids`: the record identifiers of the rows without a value in each
//   identifier feature of `ids`, one list per feature in the order of `ids`,
//   as the dataset's check_missing_ids gives them.
// - `category_columns`: each column of `names` as a check of the categories
//   it holds reads it, by name: the whole column (get_segment_data) or a
//   pandas Series, named after the column, of the values it holds, each once
//   (a missing value once), read over every row.
// - `category_gaps`: for each column of `names` held by two datasets of the
//   back end, the categories (distinct present values, a missing value one)
//   of one dataset the other lacks and the number of each one's categories,
//   read over every row (see CategoryGaps); null: the checks compare the
//   `facts` categories.
// - `rows`: where the back end keeps its rows.
// - `frame`: every row of a dataset as a pandas frame (to_dataframe), its
//   columns held as a pandas user holds them (truth values with holes in
//   pandas' nullable boolean dtype).
// - `session_ended`: whether the engine holding the dataset's rows has
//   stopped (a scan that fails then says so in our words); null: it never
//   stops under a scan.
// - `conditional_counts`: the target's contingency tables (see
//   conditional_counts below), on Spark in three aggregations over the union
//   of both datasets' rows whatever the number of features.
// - `associations`: the correlation measures a leakage scan asks of one
//   dataset's training rows (see associations below).
// - `distinct_values`: every column's distinct values with their counts, in
//   one pass. Only distribution_sums reads it, for a back end that leaves
//   its own entry empty; Spark computes its distribution sums where the rows
//   are and leaves this one empty too, so a column's every distinct value
//   never reaches the driver (distinct_values then refuses a back end that
//   keeps its rows elsewhere).
// - `counted_values`: each column of one dataset as its distinct values with
//   their counts (see counted_values below); an empty vector when a column is
//   of a type the back end does not count.
// - `text_features`: the names of the dataset's features that hold text.
// - `distribution_sums`: every column's distribution-change sums (see
//   distribution_sums below); a back end that leaves it empty is answered
//   from its distinct_values.
// - `outcome_counts`: the scored rows counted by (protected value,
//   prediction, label), over every row or the sample asked for (see
//   outcome_counts below); on Spark one grouped count.
// - `scored_rows`: the scored rows in this process, in the form the core's
//   metrics read (see scored_rows below).
// - `features_without_distances`: see features_without_distances below.
// - `in_process`: the datasets with their rows in this process (see
//   inputs_in_process below); a back end that keeps its rows here leaves it
//   empty.
// - `summary_histograms`: the histogram summary of one dataset's columns
//   `names` (see summary_histograms below); null: each column is asked of
//   the dataset's histogram().
struct Backend {
    std::vector<PairSummary> (*summaries)(nb::handle base, nb::handle comparison, const std::vector<ColumnRef> &columns,
                                          const Sample &sample);
    Counts (*counts)(nb::handle base, nb::handle comparison, const Request &request);
    nb::object (*registered_type)();
    bool (*holds_text)(nb::handle dataset, const ColumnRef &column);
    ColumnFacts (*facts)(nb::handle dataset, const FactsRequest &request) = nullptr;
    nb::set (*identical)(nb::handle dataset, nb::handle comparison, nb::handle names) = nullptr;
    nb::object (*duplicates)(nb::handle dataset, nb::handle keys, nb::handle counted) = nullptr;
    nb::list (*missing_ids)(nb::handle dataset, nb::handle ids, nb::handle primary_ids) = nullptr;
    nb::dict (*category_columns)(nb::handle dataset, nb::handle names) = nullptr;
    std::vector<CategoryGaps> (*category_gaps)(nb::handle base, nb::handle comparison, nb::handle names) = nullptr;
    Rows rows = Rows::Unknown;
    nb::object (*frame)(nb::handle dataset) = nullptr;
    bool (*session_ended)(nb::handle dataset) = nullptr;
    nb::dict (*conditional_counts)(nb::handle base, nb::handle comparison, nb::handle features,
                                   nb::handle number_of_bins, const Sample &sample) = nullptr;
    std::vector<nb::object> (*associations)(nb::handle dataset, const std::vector<Association> &asked) = nullptr;
    std::vector<DistinctValues> (*distinct_values)(nb::handle base, nb::handle comparison,
                                                   const std::vector<ColumnRef> &columns,
                                                   const Sample &sample) = nullptr;
    std::vector<CountedColumn> (*counted_values)(nb::handle dataset, const std::vector<ColumnRef> &columns,
                                                 const Sample &sample, nb::handle tally) = nullptr;
    nb::list (*text_features)(nb::handle dataset) = nullptr;
    std::vector<DistributionSums> (*distribution_sums)(nb::handle base, nb::handle comparison,
                                                       const std::vector<ColumnRef> &columns,
                                                       const Sample &sample) = nullptr;
    std::vector<OutcomeCell> (*outcome_counts)(nb::handle dataset, const ScoredRows &rows,
                                               const Sample &sample) = nullptr;
    ScoredRows (*scored_rows)(nb::handle dataset, const ScoredRows &rows, const Sample &sample) = nullptr;
    std::string (*features_without_distances)(nb::handle dataset, bool every_split) = nullptr;
    InProcessInputs (*in_process)(nb::handle dataset, nb::handle comparison, nb::handle model, const Sample &sample,
                                  bool with_predictions) = nullptr;
    nb::object (*summary_histograms)(nb::handle dataset, nb::handle names, nb::handle bins) = nullptr;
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

// Each column's moments and Anderson-Darling sums over both datasets: the
// back end's own entry (on Spark one query for all the columns, the sums
// computed in Spark), else the kernels over the column's distinct_values.
std::vector<DistributionSums> distribution_sums(nb::handle base, nb::handle comparison,
                                                const std::vector<ColumnRef> &columns,
                                                const Sample &sample = Sample());

// Each column of `dataset` as a check that reads no order of the rows reads
// it: its distinct values (a missing value too) with the number of rows
// holding each, over every row or over the sample asked for. The pandas
// datasets count the column's values in place (pandas' value counts; an
// object column holding values other than text is handed row by row, each
// row counted once, since pandas counts 1, 1.0 and True as one value); a back
// end holding its rows elsewhere counts them there (Spark: one grouped count
// for all the columns, values in ascending order, missing ones last), and
// only the distinct values reach this process. Empty when a column is of a
// type the back end does not count.
//
// `tally` (None, or a function of the package, tally(values, counts), that
// gives a JSON-ready summary of a part of a column's distinct values with
// their counts, parts adding up): a back end holding its rows elsewhere hands
// over at most a bounded number of distinct values per column (Spark:
// COUNTED_VALUE_LIMIT of zorq_quorvel.spark.datasets.base_spark_dataset, read
// at each call) and tallies the values of a column that holds more where it
// holds them, batch by batch, handing over the tallies (`parts`). Without a
// tally every distinct value is handed over.
std::vector<CountedColumn> counted_values(nb::handle dataset, const std::vector<ColumnRef> &columns,
                                          const Sample &sample = Sample(), nb::handle tally = nb::none());

// One counted column without its missing values (pandas' isna of each value).
CountedColumn without_missing(const CountedColumn &column);

// One counted column as a pandas Series of every row's value, for a check
// that reads a whole column (one the user registered): the column itself
// where the back end holds it in this process, else each distinct value
// repeated its count of times, named after the column. Its size grows with
// the rows.
nb::object rows_of_counted(const CountedColumn &column);

// The features of `dataset` whose columns hold text: pandas' object, string
// and categorical columns, Spark's string columns.
nb::list text_features(nb::handle dataset);

// Merges one side's (value, count) pairs of each side into `out` (ascending
// distinct values, both sides' counts): the shared last step of the back ends.
void merge_distinct(std::array<std::vector<std::pair<double, int64_t>>, 2> &sides, DistinctValues &out);

// One dataset's facts, by its back end.
ColumnFacts column_facts(nb::handle dataset, const FactsRequest &request);
// Both datasets' columns compared by their common back end; datasets of two
// back ends are compared through their own members (compare_feature).
nb::set identical_columns(nb::handle dataset, nb::handle comparison, nb::handle names);
nb::object duplicate_groups(nb::handle dataset, nb::handle keys, nb::handle counted);
// `primary_ids` passed on to check_missing_ids.
nb::list missing_id_records(nb::handle dataset, nb::handle ids, nb::handle primary_ids);
nb::dict category_columns(nb::handle dataset, nb::handle names);

// The categories each column of `names` (held by both datasets) has in one
// dataset and not the other, in `out` by the position in `names`, where both
// datasets' back end compares them itself (on Spark without the categories
// both hold reaching this process); false, `out` untouched, where it does
// not (the check then compares the column_facts categories).
bool category_gaps(nb::handle base, nb::handle comparison, nb::handle names, std::vector<CategoryGaps> &out);
nb::object frame_of(nb::handle dataset);
// The histogram summary of the columns `names` of `dataset`: a dict by name,
// each entry what the dataset's histogram(name, bins) gives, computed by the
// back end for all the columns together (on Spark a fixed number of
// aggregations over every row, however many columns); an invalid object
// where the back end leaves it to histogram().
nb::object summary_histograms(nb::handle dataset, nb::handle names, nb::handle bins);

// Where the dataset's back end keeps its rows (Unknown for a dataset whose
// back end registered no table, or None).
Rows rows_of(nb::handle dataset);
// Whether a dataset of `datasets` (None left out) belongs to an engine that
// has stopped.
bool session_ended(std::initializer_list<nb::handle> datasets);

// The rows of both datasets by (target key, feature key), for each of
// `features`: a pair (base counts, comparison counts) of int64 arrays with one
// row per target key and one column per feature key, the keys of both
// datasets in sorted order (a missing value last). A categorical column's key
// is its value (every missing value one key); a continuous column's is its
// bin, numpy.digitize of the value over numpy.quantile of both datasets'
// values at 0, 1/bins, ..., (bins - 1)/bins (a feature has a column for
// each bin 1..bins, even an empty one). The tables datasets::conditional_counts
// makes of the rows of the pandas datasets.
// number_of_bins must be a whole number from 1 to kMostBins (ValueError
// otherwise): each bin edge is a term of the back end's query.
inline constexpr int64_t kMostBins = 10000;
nb::dict conditional_counts(nb::handle base, nb::handle comparison, nb::handle features, nb::handle number_of_bins,
                            const Sample &sample = Sample());

// A column of a dataset's training split: a feature, the target or the
// protected attribute of a bias dataset; `codes`: text read as the label
// codes the correlation measures take (measures::label_codes).
struct TrainingColumn {
    enum Role { Feature, Target, Protected };
    nb::object name;  // a feature's name (the others are the dataset's own)
    Role role = Feature;
    bool codes = false;
};
// One association a scan asks of the training rows: a registered correlation
// measure over two columns.
struct Association {
    TrainingColumn x, y;
    nb::object measure;
};
// Each association's (name, value) of the measure's record, in the order
// asked, as measure(x, y) over every training row gives it. On Spark Pearson's
// coefficient (pearsons, pointbiserial) of two numeric columns is one Spark
// aggregation of all pairs' moments, Spearman's rho (spearmans) one query
// of all pairs' sums of average ranks; Cramér's V is taken of the
// contingency table of one grouped count of all pairs' (x, y) values, and
// the rank-biserial correlation of every pair of categories' Mann-Whitney U
// counted in Spark, so only as many rows as categories (or pairs of
// categories) reach the driver; every other measure is called on the
// training rows rebuilt on the driver from the same grouped count (each pair
// of values once, with its rows), in the order the values first appear.
std::vector<nb::object> associations(nb::handle dataset, const std::vector<Association> &asked);

// numpy.quantile's default (linear) rule from order statistics, for a back
// end that finds the k-th smallest value without sorting the rows: the
// 0-based positions among `count` sorted values each level reads
// (`previous`, `next`) and the weight of the next one.
struct QuantileRead {
    int64_t previous = 0, next = 0;
    double weight = 0.0;
};
std::vector<QuantileRead> quantile_reads(int64_t count, const std::vector<double> &levels);
// numpy's interpolation between the two values read
double quantile_between(double previous, double next, double weight);
// The levels conditional_counts bins a continuous column at: numpy.arange(bins) / bins.
std::vector<double> bin_levels(int64_t bins);

// The rows of `rows` (the bias dataset `dataset`'s validation rows with
// their predictions) counted by (protected value, prediction, label): all
// a rate of a group needs (the share predicted positive, the true positive
// and negative rates). Over every row, or over the sample asked for.
std::vector<OutcomeCell> outcome_counts(nb::handle dataset, const ScoredRows &rows, const Sample &sample = Sample());
// The same rows in this process for a metric that reads rows (the
// nearest-neighbour fairness metrics, a metric a user registered): `data` a
// pandas frame of the dataset's features (all_feature_names), the
// predictions a numpy array, the labels and protected values pandas Series,
// as the pandas datasets hand them to the metrics. Every row unless a sample
// is asked for (the same rows outcome_counts counts).
ScoredRows scored_rows(nb::handle dataset, const ScoredRows &rows, const Sample &sample = Sample());

// The features of the dataset's validation split (all_feature_names)
// between whose rows the nearest-neighbour fairness metrics measure no
// distance, each described ("'workclass' (no numbers)", "'age' (missing
// values)") and joined by commas; empty when every one is numeric and
// complete. On Spark by the schema and one aggregation of missing values.
// `every_split` reads the rows of every split in place of the validation's.
std::string features_without_distances(nb::handle dataset, bool every_split = false);
// The same listing of a pandas frame's columns (empty for anything else).
std::string frame_columns_without_distances(nb::handle frame);

// The sample a scan's `sample_rows` asks for: None is every row; anything
// but a positive whole number raises ValueError naming the parameter.
Sample sample_of(nb::handle sample_rows);

// The inputs of a step that needs rows in this process (a model fitted on
// them, a statistic of raw values that no primitive counts): the datasets as
// they are when their back end keeps its rows here; otherwise datasets of
// this process holding every row of each split (or the seeded sample of
// about `sample.rows` rows of each dataset, each split its share, that its
// user asked for), the same names and
// roles, with a model of the back end's own predictions for those rows
// looked up where the rows are (with_predictions; the model as given
// otherwise). No bound the user did not set: without a sample every row is
// brought over. `brought`: the rows were brought over (a sample could be
// drawn).
struct InProcessInputs {
    nb::object dataset, comparison, model;
    bool brought = false;
};
InProcessInputs inputs_in_process(nb::handle dataset, nb::handle comparison, nb::handle model, const Sample &sample,
                                  bool with_predictions = true);

// The same for a snapshot: the snapshot itself when its datasets keep their
// rows in this process, else a copy of it (same id, name and parameters)
// whose datasets hold every row here (or the user's sample) and whose model
// gives the back end's predictions for those rows (with_predictions).
nb::object snapshot_in_process(nb::handle snapshot, const Sample &sample, bool with_predictions = true);

// The warning of a step given sample_rows whose rows were all in this
// process already (`operation` names it): the sample is drawn only of rows
// brought over.
void warn_sample_unused(const std::string &operation);

// The sentence help() of a pipeline that reads rows in this process adds
// about a back end that keeps its rows elsewhere.
extern const char *const kRowsInProcessNote;

// The sentence help() of a scan over these primitives adds about the rows it reads.
extern const char *const kEveryRowNote;
// The same of a scan of the associations of the training rows.
extern const char *const kTrainingRowsNote;

}  // namespace zq::primitives

// ---------------------------------------------------------------- binned segment search
//
// The primitives of a segment search over every row (the root-cause trees of
// a back end that keeps its rows away from the driver): each searched
// feature is binned once, then each level of the tree is one grouped count
// over (node, feature, bin, row flags), so the work grows with the depth of
// the tree, not with its candidate segments.
namespace zq::primitives {

// A searched feature and its bins. A continuous feature's bins are given by
// their ascending upper bounds: bin k holds bounds[k - 1] < x <= bounds[k]
// (bin 0 every x <= bounds[0]); a categorical feature's bin k holds the rows
// equal to values[k] (the distinct values in the interpreter's sorted order).
// A categorical feature of very many categories may leave out of `values`
// the `unlisted` categories of one row each, which no split can set apart
// (a side of one row is no split): their rows share the bin values.size(),
// never split off. The rows where the feature is missing have the bin
// bins() (their own).
struct BinnedFeature {
    nb::object name;
    bool categorical = false;
    std::vector<double> bounds;  // continuous
    nb::list values;             // categorical (or continuous: the bounds' own values, as the data holds them)
    bool exact = false;          // continuous: one bin per distinct value
    int64_t unlisted = 0;        // categorical: the categories of one row held together past `values`
    int64_t listed() const { return (int64_t)py_len(values); }
    int64_t bins() const { return categorical ? listed() + (unlisted > 0 ? 1 : 0) : (int64_t)bounds.size(); }
};

// What each row of the search counts: four flags, as kernels::RateTally reads
// them (bit 0: counted in the first rate's denominator, bit 1: in its
// numerator, bits 2 and 3 the same of the second rate).
//  - Share: one rate, bits 0 and 1 (accuracy: every row / the right ones;
//    the true positive rate: the positive rows / the right ones among them;
//    the true negative rate alike).
//  - Difference: the privileged rows' rate (bits 0, 1) and the unprivileged
//    rows' (bits 2, 3): the share predicted positive (demographic parity) or
//    the true positive or negative rate.
enum class Counted { Rows, Positives, Negatives };  // a rate's denominator
struct RowFlags {
    Counted counted = Counted::Rows;
    bool predicted_positive = false;  // numerator: predicted positive (else: predicted right)
    bool by_group = false;            // Difference (privileged, unprivileged) instead of Share
    nb::object positive = nb::none(), negative = nb::none(), privileged = nb::none(), unprivileged = nb::none();
    bool operator==(const RowFlags &other) const {
        return counted == other.counted && predicted_positive == other.predicted_positive &&
               by_group == other.by_group;
    }
};

// One clause of a node's rule over the bins of feature `feature`: at most
// (continuous, bin <= bin, missing rows out), above (continuous, bin > bin,
// missing rows out), equal (categorical, bin == bin) or unequal
// (categorical, every other bin, the missing rows in).
enum class BinTest { AtMost, Above, Equal, Unequal };
struct BinClause {
    int64_t feature = 0;
    BinTest test = BinTest::AtMost;
    int64_t bin = 0;
};
using NodeRule = std::vector<BinClause>;  // the clauses' conjunction; empty: every row

// The per-bin tallies of a level: for each node, feature and bin (the last
// bin of a feature being its missing rows), the count of rows of each of the
// 16 flag codes.
struct LevelTallies {
    int64_t features = 0;
    std::vector<int64_t> bins;  // per feature, bins() + 1
    std::vector<int64_t> offset;  // per feature, its first bin's place
    int64_t width = 0;            // bins of all features together
    std::vector<std::array<int64_t, 16>> cells;  // node-major: node * width + offset[f] + bin
    std::array<int64_t, 16> &at(size_t node, size_t feature, int64_t bin) {
        return cells[node * (size_t)width + (size_t)offset[feature] + (size_t)bin];
    }
};

// A back end's answers. `prepare` reads the searched rows (the dataset's
// validation rows, with `model`'s predictions or the dataset's own) once:
// it bins the features (continuous ones in at most `bins` bins: one bin per
// distinct value where there are so few, else bins between approximate
// quantiles) and keeps what `level` needs; it returns the back end's state
// (None when it cannot search these rows: the caller takes another road).
// `level` counts the tallies of the nodes of one level of several trees in
// one grouped count: node n counts the flags flags[flags_of[n]] (at most
// kMostLevelFlags different ones), and `groups` gives each node's tree (the
// nodes of one group hold no row in common; a row is counted once in each
// node that holds it; empty: one tree).
inline constexpr size_t kMostLevelFlags = 15;
struct SegmentSearchBackend {
    bool (*applies)(nb::handle dataset, nb::handle model);
    nb::object (*prepare)(nb::handle dataset, nb::handle model, const std::vector<nb::object> &features,
                          const std::vector<bool> &categorical, int64_t bins, const Sample &sample,
                          std::vector<BinnedFeature> &binned, int64_t &rows);
    LevelTallies (*level)(nb::handle state, const std::vector<RowFlags> &flags, const std::vector<BinnedFeature> &binned,
                          const std::vector<NodeRule> &nodes, const std::vector<int64_t> &flags_of,
                          const std::vector<int64_t> &groups);
    // releases what prepare kept (the rows it persisted)
    void (*finish)(nb::handle state);
};

void register_segment_search(nb::handle backend, const SegmentSearchBackend &table);

// The table of the dataset's back end when it registered one and it can
// search the dataset's rows with `model` (null otherwise).
const SegmentSearchBackend *segment_search_of(nb::handle dataset, nb::handle model);

}  // namespace zq::primitives

// ---------------------------------------------------------------- class counts by segment
//
// The primitives of a segment tree whose statistics are the target's class
// counts in each segment (the exploratory tree of target distributions):
// each feature is binned once over every row of the dataset (all its
// splits), then each level of the tree is one grouped count over (node,
// feature, bin, target class), so the work grows with the depth of the tree,
// not with its candidate segments.
namespace zq::primitives {

// The tallies of a level: for each node, feature and bin (the last bin of a
// feature being its missing rows), the rows of each target class, and the
// place of the bin's first row in the dataset's order (-1 without a row).
struct ClassTallies {
    int64_t classes = 0;
    std::vector<int64_t> bins;    // per feature, bins() + 1
    std::vector<int64_t> offset;  // per feature, its first bin's place
    int64_t width = 0;
    std::vector<int64_t> counts;  // (node * width + offset[f] + bin) * classes + class
    std::vector<int64_t> first;   // node * width + offset[f] + bin
    size_t cell(size_t node, size_t feature, int64_t bin) const {
        return node * (size_t)width + (size_t)offset[feature] + (size_t)bin;
    }
};

// How a node of one level divides into its two children on the next: the
// rows of `feature` in bins at most `bin` (continuous, missing rows in
// neither child) or equal to `bin` (categorical, every other row, missing
// ones included, in the second child).
struct NodeSplit {
    int64_t node = 0, feature = 0, bin = 0;
    bool categorical = false;
    int64_t first_child = 0;  // the second is first_child + 1
};

// A back end's answers. `prepare` reads every row of the dataset (or the
// sample asked for) once: it bins the features (a continuous one in one bin
// per distinct value where it holds at most `bins`, else between approximate
// quantiles; a categorical one by value), lists the target's classes (a
// missing target one class of its own) and keeps what the levels need, all
// rows in node 0; None when it cannot count these rows (the caller reads
// them). `level` counts the tallies of nodes 0..nodes-1 in one grouped
// count; `split` moves the rows of each split node to its children (the rows
// of any other node leave the tree).
struct ClassCountSearchBackend {
    nb::object (*prepare)(nb::handle dataset, const std::vector<nb::object> &features,
                          const std::vector<bool> &categorical, int64_t bins, const Sample &sample,
                          std::vector<BinnedFeature> &binned, nb::list &classes, int64_t &rows);
    ClassTallies (*level)(nb::handle state, const std::vector<BinnedFeature> &binned, int64_t classes, size_t nodes);
    void (*split)(nb::handle state, const std::vector<BinnedFeature> &binned, const std::vector<NodeSplit> &splits);
    void (*finish)(nb::handle state);
};

void register_class_count_search(nb::handle backend, const ClassCountSearchBackend &table);

// The table of the dataset's back end when it registered one (null otherwise:
// its rows are read where they are).
const ClassCountSearchBackend *class_count_search_of(nb::handle dataset);

}  // namespace zq::primitives

// ---------------------------------------------------------------- binned drift segment search
//
// The same search for the drift of a scored column (the target, or each of
// several features scored over the others) between a base and a comparison
// dataset: the split features are binned once over the rows of both, then
// each level of all the trees is one grouped count over (node, feature, bin,
// side, class of the node's scored column), so the driver reads the per-bin
// class counts of both sides of every candidate split and measures the drift
// of each side from them.
namespace zq::primitives {

// The scored column's classes. A categorical column's class k holds the rows
// equal to values[k] (the distinct values of both datasets in the
// interpreter's sorted order); a numeric one's class k holds the rows of the
// bucket edges[k] <= x < edges[k + 1] (numpy.histogram's rule, the last
// bucket closed) or, `exact`, the rows equal to values[k] (its distinct
// values, ascending, where both datasets hold few). The rows without a value
// (missing, or a number outside the edges) are the class classes() - 1.
struct ScoredColumn {
    nb::object name;
    int64_t feature = -1;  // the split feature it is (-1: the target, split on by no tree)
    bool categorical = false;
    bool exact = false;
    std::vector<double> edges;  // numeric: the buckets the caller asks for
    std::vector<double> numbers;  // numeric and exact: the distinct values
    nb::list values;              // categorical: the distinct values
    int64_t classes() const {
        if (categorical) return (int64_t)py_len(values) + 1;
        if (exact) return (int64_t)numbers.size() + 1;
        return (int64_t)(edges.size() > 1 ? edges.size() - 1 : 0) + 1;
    }
};

// The counts of a level: for each node, feature and bin (the last bin of a
// feature its missing rows), the rows of each side (0 base, 1 comparison) in
// each class of the node's scored column.
struct DriftLevelCounts {
    int64_t features = 0;
    std::vector<int64_t> bins;    // per feature, bins() + 1
    std::vector<int64_t> offset;  // per feature, its first bin's place
    int64_t width = 0;
    std::vector<int64_t> classes;  // per node, its scored column's classes
    std::vector<size_t> start;     // per node, its first cell
    std::vector<int64_t> cells;    // start[node] + ((offset[f] + bin) * 2 + side) * classes[node] + class
    // lays out the cells of nodes whose scored columns have `classes` classes
    void allocate(const std::vector<int64_t> &node_classes) {
        classes = node_classes;
        start.assign(classes.size(), 0);
        size_t total = 0;
        for (size_t n = 0; n < classes.size(); ++n) {
            start[n] = total;
            total += (size_t)width * 2 * (size_t)classes[n];
        }
        cells.assign(total, 0);
    }
    int64_t *at(size_t node, size_t feature, int64_t bin, int side) {
        return &cells[start[node] + (((size_t)offset[feature] + (size_t)bin) * 2 + (size_t)side) * (size_t)classes[node]];
    }
};

// A back end's answers. `prepare` reads every row of both datasets once: it
// bins the split features as SegmentSearchBackend::prepare does (over the
// rows of both datasets; one bin per distinct value of a numeric feature of
// at most `exact_up_to` values, else at most `bins` between approximate
// quantiles), finds the target's classes (the caller
// fills `edges` of a numeric one) and keeps what `level` needs; `rows` gets
// each dataset's rows. It returns None when it cannot search these datasets
// (a column one of them lacks or holds as another kind): the caller takes
// another road.
//
// `prepare_features` does the same with the split features themselves
// scored: `scored[i]` is feature i's column (its classes those of its bins:
// a category's values, or a numeric feature's exact values where it holds at
// most `exact_classes`); a numeric feature of more values is counted in
// `edges` as the caller fills them or, left empty, in the edges of
// histogram_bin_edges (Scott's rule over both datasets) that the back end
// computes from the same aggregation.
//
// `level` counts the nodes of one level of several trees in one grouped
// count: `groups` gives each node's tree (the nodes of one group hold no row
// in common; a row is counted once in each node that holds it) and
// `scored_of` the node's scored column among `scored` (empty: the first).
struct DriftSegmentSearchBackend {
    bool (*applies)(nb::handle base, nb::handle comparison);
    nb::object (*prepare)(nb::handle base, nb::handle comparison, const std::vector<nb::object> &features,
                          const std::vector<bool> &categorical, int64_t bins, int64_t exact_up_to,
                          const Sample &sample, ScoredColumn &scored, std::vector<BinnedFeature> &binned, std::array<int64_t, 2> &rows);
    DriftLevelCounts (*level)(nb::handle state, const std::vector<BinnedFeature> &binned,
                              const std::vector<ScoredColumn> &scored, const std::vector<NodeRule> &nodes,
                              const std::vector<int64_t> &groups, const std::vector<int64_t> &scored_of);
    void (*finish)(nb::handle state);
    nb::object (*prepare_features)(nb::handle base, nb::handle comparison, const std::vector<nb::object> &features,
                                   const std::vector<bool> &categorical, int64_t bins, int64_t exact_up_to,
                                   int64_t exact_classes, const Sample &sample, std::vector<ScoredColumn> &scored,
                                   std::vector<BinnedFeature> &binned, std::array<int64_t, 2> &rows) = nullptr;
};

void register_drift_segment_search(nb::handle backend, const DriftSegmentSearchBackend &table);

// The table of the datasets' back end when it registered one and both are
// of it (null otherwise).
const DriftSegmentSearchBackend *drift_segment_search_of(nb::handle base, nb::handle comparison);

}  // namespace zq::primitives
