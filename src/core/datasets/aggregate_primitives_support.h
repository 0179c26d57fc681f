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

// The sample a scan's `sample_rows` asks for: None is every row; anything
// but a positive whole number raises ValueError naming the parameter.
Sample sample_of(nb::handle sample_rows);

// The sentence help() of a scan over these primitives adds about the rows it reads.
extern const char *const kEveryRowNote;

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
// The rows where the feature is missing have the bin bins() (their own).
struct BinnedFeature {
    nb::object name;
    bool categorical = false;
    std::vector<double> bounds;  // continuous
    nb::list values;             // categorical (or continuous: the bounds' own values, as the data holds them)
    bool exact = false;          // continuous: one bin per distinct value
    int64_t bins() const { return categorical ? (int64_t)py_len(values) : (int64_t)bounds.size(); }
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
// `level` counts the tallies of the nodes of one level in one grouped count.
struct SegmentSearchBackend {
    bool (*applies)(nb::handle dataset, nb::handle model);
    nb::object (*prepare)(nb::handle dataset, nb::handle model, const std::vector<nb::object> &features,
                          const std::vector<bool> &categorical, int64_t bins, const Sample &sample,
                          std::vector<BinnedFeature> &binned, int64_t &rows);
    LevelTallies (*level)(nb::handle state, const RowFlags &flags, const std::vector<BinnedFeature> &binned,
                          const std::vector<NodeRule> &nodes);
    // releases what prepare kept (the rows it persisted)
    void (*finish)(nb::handle state);
};

void register_segment_search(nb::handle backend, const SegmentSearchBackend &table);

// The table of the dataset's back end when it registered one and it can
// search the dataset's rows with `model` (null otherwise).
const SegmentSearchBackend *segment_search_of(nb::handle dataset, nb::handle model);

}  // namespace zq::primitives
