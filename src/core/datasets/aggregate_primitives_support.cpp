// The aggregate primitives' table (see aggregate_primitives_support.h).
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/backend.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace zq::primitives {

// Routes questions about dataset rows to the back end that can answer them. Back ends register
// tables of function pointers under a key made from their enumeration member; the dispatching
// functions turn a dataset into that key, find its table and call one entry. The general lookup
// falls back to the pandas table, while optional abilities such as the segment searches report
// their absence to the caller. Four process-wide maps hold the tables, so a back end has to
// register before it is looked up. The other functions are shared steps: pooling moments, quantile
// interpolation, merging counted values and reshaping counted columns.
const char *const kEveryRowNote =
    "It reads every row of both datasets, on every back end: on Spark datasets its counts and\n"
    "statistics are Spark aggregations (a fixed number of Spark jobs however many columns it\n"
    "compares) and only aggregates reach the driver (counts per bucket, category or cell, the few\n"
    "order statistics of a quantile, a Kolmogorov-Smirnov statistic's largest and smallest\n"
    "difference of the distribution functions, found in Spark); no row is left out unless a sample\n"
    "is asked for.";

// These constants link from other sources only because the header declares them extern first; a
// const at namespace scope would otherwise be private to this source. The text describes how
// associations are computed, so a change there has to be carried over here.
const char *const kTrainingRowsNote =
    "It reads every training row, on every back end: on Spark datasets Pearson's coefficients\n"
    "(pearsons, pointbiserial) come from Spark aggregations of the columns' moments, cramersv from\n"
    "the contingency table counted in Spark, rankbiserial from the Mann-Whitney U and\n"
    "epsilonSquare from the rank sums counted in Spark, so only a row per category reaches the\n"
    "driver, and spearmans of numeric columns from the sums of their average ranks formed in\n"
    "Spark, a row per feature; a measure registered by the user (which is handed the columns'\n"
    "values) is called on the driver on the rows rebuilt from one grouped count of each pair of\n"
    "columns' values (each pair of values once, with its rows), up to every training row. A fixed\n"
    "number of Spark jobs however many features; no row is sampled.";

// Combines the two sides' moments without going back to the rows. Example: values 0, 2 (mean 1,
// squares 2) and 4, 6 (mean 5, squares 2) give mean 3, squares 2 + 2 + 4 * 4 * 2 * 2 / 4 = 20 and
// sigma sqrt(20 / 4), about 2.236, as the four values taken together do.
Pooled pooled(const PairSummary &pair) {
    Pooled out;
    const ColumnSummary &a = pair[0], &b = pair[1];
    const double na = (double)a.finite(), nb_ = (double)b.finite();
    out.count = a.finite() + b.finite();
    out.lowest = std::min(a.lowest, b.lowest);
    out.highest = std::max(a.highest, b.highest);
    // Without a finite value on either side the division below would be 0 / 0. Mean and sigma stay
    // 0, and the range is whatever the two summaries hold, by default the inverted pair +infinity
    // and -infinity, so callers test count first.
    if (out.count == 0) return out;
    const double n = na + nb_;
    out.mean = (na * a.mean + nb_ * b.mean) / n;
    const double delta = b.mean - a.mean;
    double squares = a.squares + b.squares;
    // The distance between the two means adds to the spread only when both sides have values; an
    // empty side's mean is a placeholder and must not widen it.
    if (na > 0 && nb_ > 0) squares += delta * delta * na * nb_ / n;
    out.sigma = std::sqrt(squares / n);
    return out;
}

namespace {

// A static inside a function is built on first use, so registering works whatever order the
// modules initialise in. Map nodes do not move when others are added, which lets the lookups hand
// out references and pointers to the tables.
std::map<std::string, Backend> &tables() {
    static std::map<std::string, Backend> registered;
    return registered;
}

// A back end by its enumeration and member ("DataBackend.PANDAS"): the
// datasets of another enumeration's member of the same name (the embeddings'
// EmbeddingsBackend.PANDAS) are not the tabular datasets' back end.
std::string backend_key(nb::handle backend) {
    // The type of an enumeration member is its enumeration, which gives the first half of the key.
    // A value without a name attribute stands for itself: the plain string "spark" becomes
    // "str.spark", which differs from the key of an enumeration's member.
    nb::object kind = nb::getattr(nb::borrow((PyObject *)Py_TYPE(backend.ptr())), "__qualname__", nb::str("?"));
    return zq::str(kind) + "." + zq::str(nb::getattr(backend, "name", backend));
}

// The table the dataset's back end registered, or null.
const Backend *registered_for(nb::handle dataset) {
    // None and objects without data_backend are ordinary input here. Null lets each caller choose
    // between the pandas table, "unknown" and "no".
    if (dataset.is_none() || !nb::hasattr(dataset, "data_backend")) return nullptr;
    auto &registered = tables();
    auto found = registered.find(backend_key(dataset.attr("data_backend")));
    return found == registered.end() ? nullptr : &found->second;
}

}  // namespace

// Stores a copy of the table. A second registration under the same key overwrites it in place, so
// there is one address per back end, and identical_columns and category_gaps compare these
// addresses to tell whether two datasets share one.
void register_backend(nb::handle backend, const Backend &table) { tables()[backend_key(backend)] = table; }

// Succeeds for any dataset, None included, once the pandas table is registered; passing None is
// how other functions here ask for the pandas table itself.
const Backend &backend_of(nb::handle dataset) {
    if (const Backend *table = registered_for(dataset)) return *table;
    auto &registered = tables();
    // any other dataset is read as the pandas datasets are (their module,
    // which the scans' modules load, registers their table)
    auto pandas = registered.find(backend_key(datasets::data_backend_enum.get().attr("PANDAS")));
    if (pandas == registered.end())
        raise_type_error("No aggregates are registered for the back end of " + zq::repr(dataset) + ".");
    return pandas->second;
}

namespace {

// The entry of the dataset's table, or the pandas table's (which answers
// through the datasets' own members) where the back end left it empty.
template <typename Entry>
Entry entry_of(nb::handle dataset, Entry Backend::*member) {
    // An entry the back end left empty is a null function pointer and tests false, so the search
    // moves on to the pandas table. A back end for which that substitute would be wrong needs a
    // check before this call, as distinct_values has.
    if (Entry found = backend_of(dataset).*member) return found;
    if (Entry found = backend_of(nb::none()).*member) return found;
    raise_type_error("No aggregates are registered for the back end of " + zq::repr(dataset) + ".");
}

}  // namespace

std::vector<PairSummary> summaries(nb::handle base, nb::handle comparison, const std::vector<ColumnRef> &columns,
                                   const Sample &sample) {
    // With nothing asked, the answer is empty without any table being looked up, so this works
    // even before a back end has registered.
    if (columns.empty()) return {};
    return entry_of(base, &Backend::summaries)(base, comparison, columns, sample);
}

Sample sample_of(nb::handle sample_rows) {
    Sample sample;
    if (sample_rows.is_none()) return sample;
    // Python's bool is a subclass of int, so True would otherwise pass as a sample of one row.
    bool whole = PyLong_Check(sample_rows.ptr()) && !PyBool_Check(sample_rows.ptr());
    if (!whole || !py_gt(sample_rows, nb::int_(0)))
        raise_value_error("sample_rows must be a positive whole number of rows or None (every row), not " +
                          zq::repr(sample_rows) + ".");
    // Python integers have no upper limit, so the comparison is made in Python before the cast,
    // which could not hold a huge value. The cap at half the int64 range leaves room to double the
    // number without overflow.
    sample.rows = py_gt(sample_rows, nb::int_(INT64_MAX / 2)) ? INT64_MAX / 2 : nb::cast<int64_t>(sample_rows);
    // A fixed seed makes repeated calls ask for the same sample, so the separate primitives of one
    // scan describe the same rows.
    sample.seed = 0x5eed;
    return sample;
}

Counts counts(nb::handle base, nb::handle comparison, const Request &request) {
    if (request.numeric.empty() && request.categories.empty()) return Counts();
    return entry_of(base, &Backend::counts)(base, comparison, request);
}

bool holds_text(nb::handle dataset, const ColumnRef &column) { return entry_of(dataset, &Backend::holds_text)(dataset, column); }

ColumnFacts column_facts(nb::handle dataset, const FactsRequest &request) {
    // Only the five collections count as questions; leading merely qualifies sought, so a request
    // that sets nothing else is answered empty without touching the dataset.
    if (py_len(request.kinds) == 0 && py_len(request.ranges) == 0 && py_len(request.categories) == 0 &&
        py_len(request.category_counts) == 0 && py_len(request.sought) == 0)
        return ColumnFacts();
    return entry_of(dataset, &Backend::facts)(dataset, request);
}

nb::set identical_columns(nb::handle dataset, nb::handle comparison, nb::handle names) {
    // datasets of two back ends: each read through its own members, as the
    // pandas table reads them
    nb::handle reader = &backend_of(dataset) == &backend_of(comparison) ? dataset : nb::handle(Py_None);
    return entry_of(reader, &Backend::identical)(dataset, comparison, names);
}

nb::object duplicate_groups(nb::handle dataset, nb::handle keys, nb::handle counted) {
    return entry_of(dataset, &Backend::duplicates)(dataset, keys, counted);
}

nb::list missing_id_records(nb::handle dataset, nb::handle ids, nb::handle primary_ids) {
    return entry_of(dataset, &Backend::missing_ids)(dataset, ids, primary_ids);
}

nb::dict category_columns(nb::handle dataset, nb::handle names) {
    return entry_of(dataset, &Backend::category_columns)(dataset, names);
}

bool category_gaps(nb::handle base, nb::handle comparison, nb::handle names, std::vector<CategoryGaps> &out) {
    auto entry = backend_of(base).category_gaps;
    // There is no pandas substitute here: false tells the caller to compare the categories itself,
    // and out is left as it was.
    if (!entry || &backend_of(base) != &backend_of(comparison)) return false;
    out = entry(base, comparison, names);
    return true;
}

nb::object frame_of(nb::handle dataset) { return entry_of(dataset, &Backend::frame)(dataset); }

nb::object summary_histograms(nb::handle dataset, nb::handle names, nb::handle bins) {
    // The lookup without fallback is deliberate: an unregistered dataset gets the invalid object,
    // not the pandas entry. Callers test is_valid() before using the result.
    const Backend *table = registered_for(dataset);
    if (!table || !table->summary_histograms) return nb::object();
    return table->summary_histograms(dataset, names, bins);
}

Rows rows_of(nb::handle dataset) {
    // Asking backend_of instead would report the pandas table's location for a dataset that
    // registered nothing, where Unknown is the answer.
    const Backend *table = registered_for(dataset);
    return table ? table->rows : Rows::Unknown;
}

bool session_ended(std::initializer_list<nb::handle> datasets) {
    for (nb::handle dataset : datasets) {
        const Backend *table = registered_for(dataset);
        if (table && table->session_ended && table->session_ended(dataset)) return true;
    }
    return false;
}

nb::dict conditional_counts(nb::handle base, nb::handle comparison, nb::handle features, nb::handle number_of_bins,
                            const Sample &sample) {
    bool whole = PyLong_Check(number_of_bins.ptr()) && !PyBool_Check(number_of_bins.ptr());
    // The type test comes first, so text or None is refused before it is compared with a number.
    // Both limits are inclusive: 1 and kMostBins pass.
    if (!whole || !py_gt(number_of_bins, nb::int_(0)) || py_gt(number_of_bins, nb::int_(kMostBins)))
        raise_value_error("number_of_bins must be a whole number of bins from 1 to " + std::to_string(kMostBins) +
                          ", not " + zq::repr(number_of_bins) + ".");
    return entry_of(base, &Backend::conditional_counts)(base, comparison, features, number_of_bins, sample);
}

std::vector<nb::object> associations(nb::handle dataset, const std::vector<Association> &asked) {
    if (asked.empty()) return {};
    return entry_of(dataset, &Backend::associations)(dataset, asked);
}

std::vector<double> bin_levels(int64_t bins) {
    std::vector<double> levels;
    // Four bins give 0, 0.25, 0.5 and 0.75. Level 1 is left out, so the greatest value falls in
    // the last bin instead of opening another. Dividing afresh for each level avoids the rounding
    // that adding a step would build up.
    for (int64_t bin = 0; bin < bins; ++bin) levels.push_back((double)bin / (double)bins);
    return levels;
}

// Needs a count of at least 1, since an empty column has no position to read. Example: 5 values at
// level 0.3 have virtual index 1.2, so positions 1 and 2 are read with weight 0.2; values 10 and
// 20 there interpolate to 12.
std::vector<QuantileRead> quantile_reads(int64_t count, const std::vector<double> &levels) {
    std::vector<QuantileRead> reads;
    for (double level : levels) {
        // numpy: the virtual index (n - 1) * q, its floor and the next
        // position, both the last one from n - 1 on and the first below 0;
        // the weight is the index less the position read first (-1 for the
        // last, which weighs two equal values alike)
        const double virtual_index = (double)(count - 1) * level;
        QuantileRead read;
        double previous = std::floor(virtual_index);
        // Tested first so that a single value, whose virtual index is 0 at every level, reads
        // position 0 twice and never position 1. At level 1 of 5 values the weight becomes 4 -
        // (-1) = 5, which does no harm because both reads are the same value.
        if (virtual_index >= (double)(count - 1)) {
            read.previous = read.next = count - 1;
            previous = -1.0;
        } else if (virtual_index < 0.0) {
            read.previous = read.next = 0;
            previous = 0.0;
        } else {
            read.previous = (int64_t)previous;
            read.next = read.previous + 1;
        }
        read.weight = virtual_index - previous;
        reads.push_back(read);
    }
    return reads;
}

// Between 10 and 20, weight 0.2 gives 10 + 2 = 12 and weight 0.75 gives 20 - 2.5 = 17.5. Starting
// from the nearer end matters for rounding: weight 1 returns next exactly.
double quantile_between(double previous, double next, double weight) {
    const double difference = next - previous;
    // numpy's _lerp: from the nearer end
    if (weight >= 0.5) return next - difference * (1.0 - weight);
    return previous + difference * weight;
}

}  // namespace zq::primitives

namespace zq::primitives {

namespace {
std::map<std::string, SegmentSearchBackend> &search_tables() {
    static std::map<std::string, SegmentSearchBackend> registered;
    return registered;
}
}  // namespace

void register_segment_search(nb::handle backend, const SegmentSearchBackend &table) {
    search_tables()[backend_key(backend)] = table;
}

// Null means either that no search is registered or that the registered one declines this dataset
// and model; the caller then takes its other route. A registered table must fill in applies, which
// is called without a test.
const SegmentSearchBackend *segment_search_of(nb::handle dataset, nb::handle model) {
    if (dataset.is_none() || !nb::hasattr(dataset, "data_backend")) return nullptr;
    auto found = search_tables().find(backend_key(dataset.attr("data_backend")));
    if (found == search_tables().end()) return nullptr;
    return found->second.applies(dataset, model) ? &found->second : nullptr;
}

namespace {
std::map<std::string, DriftSegmentSearchBackend> &drift_search_tables() {
    static std::map<std::string, DriftSegmentSearchBackend> registered;
    return registered;
}
}  // namespace

void register_drift_segment_search(nb::handle backend, const DriftSegmentSearchBackend &table) {
    drift_search_tables()[backend_key(backend)] = table;
}

const DriftSegmentSearchBackend *drift_segment_search_of(nb::handle base, nb::handle comparison) {
    for (nb::handle dataset : {base, comparison})
        if (dataset.is_none() || !nb::hasattr(dataset, "data_backend")) return nullptr;
    const std::string key = backend_key(base.attr("data_backend"));
    // One table has to read both datasets, so a mixed pair has no search even when each back end
    // registered its own.
    if (key != backend_key(comparison.attr("data_backend"))) return nullptr;
    auto found = drift_search_tables().find(key);
    if (found == drift_search_tables().end()) return nullptr;
    return found->second.applies(base, comparison) ? &found->second : nullptr;
}

std::vector<DistinctValues> distinct_values(nb::handle base, nb::handle comparison,
                                            const std::vector<ColumnRef> &columns, const Sample &sample) {
    if (columns.empty()) return {};
    // every distinct value of a column reaches this process only from a back
    // end that hands them over; one keeping its rows elsewhere, without the
    // entry, is never read as the pandas datasets are
    const Backend &table = backend_of(base);
    // This has to precede entry_of, which would otherwise hand the dataset to the pandas entry and
    // pull its values into this process.
    if (!table.distinct_values && table.rows == Rows::Elsewhere)
        raise_type_error("The back end of " + zq::repr(base) +
                         " keeps its rows where they are and hands over no column's every distinct value.");
    return entry_of(base, &Backend::distinct_values)(base, comparison, columns, sample);
}

std::vector<DistributionSums> distribution_sums(nb::handle base, nb::handle comparison,
                                                const std::vector<ColumnRef> &columns, const Sample &sample) {
    if (columns.empty()) return {};
    // Read straight from the table and not through entry_of, so an empty entry leads to the base's
    // own distinct_values below and not to another back end's sums.
    if (auto own = backend_of(base).distribution_sums) return own(base, comparison, columns, sample);
    std::vector<DistinctValues> counted = distinct_values(base, comparison, columns, sample);
    std::vector<DistributionSums> out(counted.size());
    for (size_t c = 0; c < counted.size(); ++c) {
        const DistinctValues &column = counted[c];
        out[c].readable = column.readable;
        // The slot stays in place with default sums, so results keep matching the requested
        // columns by position; callers check readable before using them.
        if (!column.readable) continue;
        const size_t size = column.values.size();
        for (int side = 0; side < 2; ++side)
            out[c].sides[(size_t)side] = kernels::side_moments(column.values.data(), column.counts[(size_t)side].data(), size);
        out[c].anderson = kernels::anderson_darling_sums(column.counts[0].data(), column.counts[1].data(), size);
    }
    return out;
}

std::vector<CountedColumn> counted_values(nb::handle dataset, const std::vector<ColumnRef> &columns,
                                          const Sample &sample, nb::handle tally) {
    if (columns.empty()) return {};
    return entry_of(dataset, &Backend::counted_values)(dataset, columns, sample, tally);
}

// One mask filters values and counts, which keeps them paired: values 1, NaN, 3 with counts 4, 2,
// 1 become 1, 3 with 4, 1. It needs values and counts to be valid, so a column handed over only as
// parts cannot be passed.
CountedColumn without_missing(const CountedColumn &column) {
    nb::object present = column.values.attr("notna")().attr("to_numpy")();
    CountedColumn out;
    // The index is renumbered from 0, so labels match positions in counts again after rows have
    // dropped out.
    out.values = kw_call(column.values.attr("loc")[present].attr("reset_index"), {}, {{"drop", nb::bool_(true)}});
    out.counts = getitem(column.counts, present);
    if (column.column.is_valid()) out.column = column.column.attr("dropna")();
    return out;
}

// Rebuilt rows are grouped by value, not in the dataset's order: values a, b with counts 2, 1 give
// a, a, b. Suitable only for checks that ignore row order.
nb::object rows_of_counted(const CountedColumn &column) {
    if (column.column.is_valid()) return column.column;
    nb::object rows = column.values.attr("repeat")(column.counts);
    // Repeating a Series repeats its index labels too; without the reset a label would name
    // several rows.
    rows = kw_call(rows.attr("reset_index"), {}, {{"drop", nb::bool_(true)}});
    rows.attr("name") = column.values.attr("name");
    return rows;
}

nb::list text_features(nb::handle dataset) { return entry_of(dataset, &Backend::text_features)(dataset); }

std::vector<OutcomeCell> outcome_counts(nb::handle dataset, const ScoredRows &rows, const Sample &sample) {
    return entry_of(dataset, &Backend::outcome_counts)(dataset, rows, sample);
}

ScoredRows scored_rows(nb::handle dataset, const ScoredRows &rows, const Sample &sample) {
    return entry_of(dataset, &Backend::scored_rows)(dataset, rows, sample);
}

std::string features_without_distances(nb::handle dataset, bool every_split) {
    return entry_of(dataset, &Backend::features_without_distances)(dataset, every_split);
}

std::string frame_columns_without_distances(nb::handle frame) {
    if (!zq::isinstance(frame, imp("pandas.DataFrame"))) return "";
    nb::object is_numeric = imp("pandas.api.types.is_numeric_dtype");
    nb::object dtypes = frame.attr("dtypes");
    nb::object missing = frame.attr("isna")().attr("any")();
    std::string listing;
    Py_ssize_t position = 0;
    for (nb::handle label : frame.attr("columns")) {
        // Types and missing flags are read by position because a frame may hold two columns with
        // the same label, and a lookup by label would then return both.
        nb::object at = nb::int_(position++);
        const char *why = nullptr;
        // The type is tested first, so a text column with gaps is listed once, as having no
        // numbers.
        if (!truthy(is_numeric(dtypes.attr("iloc")[at]))) why = " (no numbers)";
        else if (truthy(missing.attr("iloc")[at])) why = " (missing values)";
        if (why == nullptr) continue;
        listing += (listing.empty() ? "" : ", ") + zq::repr(label) + why;
    }
    return listing;
}

// Walks both sorted sides together, taking the smaller head each time. Base (1, 2), (3, 1) and
// comparison (1, 1), (1, 4), (2, 5) give values 1, 2, 3 with counts 2, 0, 1 and 5, 5, 0. The sides
// are sorted in place, and out is appended to, so it should start empty.
void merge_distinct(std::array<std::vector<std::pair<double, int64_t>>, 2> &sides, DistinctValues &out) {
    for (auto &side : sides) std::sort(side.begin(), side.end());
    size_t at[2] = {0, 0};
    while (at[0] < sides[0].size() || at[1] < sides[1].size()) {
        double value = std::numeric_limits<double>::infinity();
        for (int s = 0; s < 2; ++s)
            if (at[s] < sides[s].size()) value = std::min(value, sides[s][at[s]].first);
        int64_t counted[2] = {0, 0};
        // Repeats of a value within a side are summed, so partial counts may be passed in. The
        // pairs must hold no NaN: it equals nothing, so neither position would advance and the
        // loop would not end.
        for (int s = 0; s < 2; ++s)
            while (at[s] < sides[s].size() && sides[s][at[s]].first == value) counted[s] += sides[s][at[s]++].second;
        out.values.push_back(value);
        out.counts[0].push_back(counted[0]);
        out.counts[1].push_back(counted[1]);
    }
}

}  // namespace zq::primitives

namespace zq::primitives {

namespace {
std::map<std::string, ClassCountSearchBackend> &class_count_tables() {
    static std::map<std::string, ClassCountSearchBackend> registered;
    return registered;
}
}  // namespace

void register_class_count_search(nb::handle backend, const ClassCountSearchBackend &table) {
    class_count_tables()[backend_key(backend)] = table;
}

// Unlike the other two searches, this table has no applies test; a back end declines later, by
// returning None from prepare.
const ClassCountSearchBackend *class_count_search_of(nb::handle dataset) {
    if (dataset.is_none() || !nb::hasattr(dataset, "data_backend")) return nullptr;
    auto found = class_count_tables().find(backend_key(dataset.attr("data_backend")));
    return found == class_count_tables().end() ? nullptr : &found->second;
}


const char *const kRowsInProcessNote =
    "On Spark datasets it reads every row of each split, brought to the driver through Arrow in one\n"
    "transfer (with a Spark model's predictions for them looked up in Spark): no row is left out\n"
    "unless sample_rows is given, which keeps a seeded sample of about that many rows of each dataset,\n"
    "each split its share (a positive whole number; on datasets whose rows are already in the driver it is not used, with\n"
    "a warning).";

InProcessInputs inputs_in_process(nb::handle dataset, nb::handle comparison, nb::handle model, const Sample &sample,
                                  bool with_predictions) {
    // the back end that keeps the rows elsewhere brings them over: every
    // row, or the user's sample (no bound the user did not set)
    for (nb::handle one : {dataset, comparison})
        if (const Backend *table = registered_for(one))
            if (table->in_process) return table->in_process(dataset, comparison, model, sample, with_predictions);
    // brought keeps its default false, which tells the caller that these are the objects it passed
    // in and that no sample was drawn.
    InProcessInputs inputs;
    inputs.dataset = nb::borrow(dataset);
    inputs.comparison = nb::borrow(comparison);
    inputs.model = nb::borrow(model);
    return inputs;
}

nb::object snapshot_in_process(nb::handle snapshot, const Sample &sample, bool with_predictions) {
    InProcessInputs inputs = inputs_in_process(snapshot.attr("dataset"), snapshot.attr("comparison_dataset"),
                                               snapshot.attr("model"), sample, with_predictions);
    if (!inputs.brought) return nb::borrow(snapshot);
    // a copy of the snapshot (same id, name and parameters) over those rows
    nb::object copy = imp("copy.copy")(snapshot);
    copy.attr("dataset") = inputs.dataset;
    copy.attr("comparison_dataset") = inputs.comparison;
    copy.attr("model") = inputs.model;
    return copy;
}

void warn_sample_unused(const std::string &operation) {
    std::string message = "sample_rows was not used: " + operation +
                          " read every row of its datasets, which are already in this process (a sample is drawn "
                          "only of rows brought over from Spark).";
    kw_call(imp("warnings.warn"), {nb::str(message.c_str()), imp("builtins.UserWarning")}, {{"stacklevel", nb::int_(2)}});
}

}  // namespace zq::primitives
