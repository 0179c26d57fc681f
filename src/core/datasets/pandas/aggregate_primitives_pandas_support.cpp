// The pandas datasets' answers to the aggregate primitives of the dataset
// interface (core/datasets/aggregate_primitives_support.h): each column read in place
// from its numpy buffer, the columns counted in parallel with the interpreter
// free; the facts of one dataset's columns through the dataset's own members
// (feature_min, get_feature_categories, compare_feature ...), which every
// dataset answers.
#include "core/datasets/pandas/aggregate_primitives_pandas_support.h"
#include "core/datasets/pandas/duplicate_rows_pandas_support.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/backend.h"
#include "core/datasets/compared_features_support.h"
#include "core/datasets/utils.h"
#include "core/measures/measures.h"
#include "host/arrays.h"
#include "kernels/histogram.h"
#include "kernels/ks.h"
#include "kernels/parallel.h"

#include <cmath>

namespace zq::pandas_aggregates {

namespace {

using namespace zq::primitives;
namespace K = zq::kernels;

// A column of one pandas dataset as the kernels read it: a plain numeric
// numpy dtype (no truth values, date-times or extension types).
struct PandasColumn {
    // To be read when readable is true: pandas_column can return before filling this view, and can
    // also fill it and still turn the column down.
    arrays::NumericView values;
    // Starts false, so every early return of pandas_column means "not for the kernels"; callers
    // then skip the column pair instead of failing.
    bool readable = false;
};

// The column's values over every row, or over the rows of the sample asked
// for: the same seeded positions (in row order) for every column of a dataset.
nb::object series_of(nb::handle dataset, const ColumnRef &column, const Sample &sample = Sample()) {
    nb::object series = column.target ? nb::object(dataset.attr("target")) : nb::object(dataset.attr("feature")(column.name));
    // A sample size of zero or less asks for the whole column, and a column no longer than the
    // sample is returned whole too: 100 rows with a sample of 100 draw nothing.
    if (sample.rows <= 0 || py_len(series) <= sample.rows) return series;
    // A fresh generator per call is what keeps columns aligned: the same seed and the same length
    // give the same draw, so row i of one sampled column belongs with row i of another. Sharing
    // one generator across calls would break that.
    nb::object generator = imp("numpy.random.default_rng")(nb::int_(sample.seed));
    nb::object positions = kw_call(generator.attr("choice"), {nb::int_(py_len(series)), nb::int_(sample.rows)},
                                   {{"replace", nb::bool_(false)}});
    // choice returns positions in drawn order; sorting restores row order, on which the
    // first-appearance order of the categories in pandas_counts rests.
    positions.attr("sort")();
    return series.attr("iloc")[positions];
}

// Applies its tests from cheap to specific: extension dtypes (nullable integers, categories) are
// not numpy.dtype instances and leave first, before any conversion; then the array's kind must be
// signed, unsigned or float, which drops booleans, dates and objects. Touches Python objects, so
// the interpreter lock must be held.
PandasColumn pandas_column(nb::handle dataset, const ColumnRef &column, const Sample &sample = Sample()) {
    PandasColumn out;
    nb::object series = series_of(dataset, column, sample);
    if (!zq::isinstance(series.attr("dtype"), imp("numpy.dtype"))) return out;
    nb::object array = series.attr("to_numpy")();
    char kind = arrays::dtype_kind(array);
    if (kind != 'i' && kind != 'u' && kind != 'f') return out;
    out.readable = arrays::numeric_view(array, out.values) && out.values.view.kind != K::NumKind::Bool;
    return out;
}

// The stride counts items, not bytes, because the pointer is typed before it is indexed: row 3 of
// an int32 view with stride 2 reads item 6, which is 24 bytes in. The caller keeps row within 0
// and size - 1; nothing is checked here.
double value_at(const K::NumView &view, int64_t row) {
    const char *item = static_cast<const char *>(view.data);
    switch (view.kind) {
    case K::NumKind::I8: return reinterpret_cast<const int8_t *>(item)[row * view.stride];
    case K::NumKind::I16: return reinterpret_cast<const int16_t *>(item)[row * view.stride];
    case K::NumKind::I32: return reinterpret_cast<const int32_t *>(item)[row * view.stride];
    case K::NumKind::I64: return (double)reinterpret_cast<const int64_t *>(item)[row * view.stride];
    case K::NumKind::U8: return reinterpret_cast<const uint8_t *>(item)[row * view.stride];
    case K::NumKind::U16: return reinterpret_cast<const uint16_t *>(item)[row * view.stride];
    case K::NumKind::U32: return reinterpret_cast<const uint32_t *>(item)[row * view.stride];
    case K::NumKind::U64: return (double)reinterpret_cast<const uint64_t *>(item)[row * view.stride];
    case K::NumKind::F32: return reinterpret_cast<const float *>(item)[row * view.stride];
    case K::NumKind::F64: return reinterpret_cast<const double *>(item)[row * view.stride];
    case K::NumKind::Bool: return reinterpret_cast<const uint8_t *>(item)[row * view.stride];
    }
    return 0.0;
}

// Works in two passes, since the squared deviations need the finished mean. For 1, 3, NaN and
// infinity it records 4 rows, 1 missing and 1 infinite, lowest 1 and highest 3, then a mean of 2
// and squares of 1 + 1 = 2. It reads raw memory alone, so it can run without the interpreter lock.
void summarise(const K::NumView &view, ColumnSummary &out) {
    out.rows = view.size;
    long double sum = 0.0L;
    for (int64_t row = 0; row < view.size; ++row) {
        double value = value_at(view, row);
        if (std::isnan(value)) {
            ++out.missing;
        } else if (std::isinf(value)) {
            ++out.infinite;
        } else {
            out.lowest = std::min(out.lowest, value);
            out.highest = std::max(out.highest, value);
            sum += value;
        }
    }
    const int64_t finite = out.finite();
    // With no finite value there is nothing to divide by; the lowest, highest, mean and squares
    // keep the values the summary started with.
    if (finite == 0) return;
    const long double mean = sum / (long double)finite;
    // Deviations are taken from the mean before squaring, in extended precision where the platform
    // has it. Subtracting two large totals instead would lose digits for values that are large
    // compared with their spread.
    long double squares = 0.0L;
    for (int64_t row = 0; row < view.size; ++row) {
        double value = value_at(view, row);
        if (std::isfinite(value)) squares += ((long double)value - mean) * ((long double)value - mean);
    }
    out.mean = (double)mean;
    // A plain sum of squared deviations, not a variance: a reader still has to divide by the count
    // it wants.
    out.squares = (double)squares;
}

// Has two phases: the columns of both datasets are fetched through Python first, then summarised
// in parallel on the raw views. The result keeps the order of `columns`, one pair per column.
std::vector<PairSummary> pandas_summaries(nb::handle base, nb::handle comparison, const std::vector<ColumnRef> &columns,
                                          const Sample &sample) {
    std::vector<PairSummary> out(columns.size());
    std::vector<std::array<PandasColumn, 2>> read(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
        read[c][0] = pandas_column(base, columns[c], sample);
        read[c][1] = pandas_column(comparison, columns[c], sample);
        // One unreadable side drops the pair, so no column ends up with a summary of the base and
        // none of the comparison.
        if (!read[c][0].readable || !read[c][1].readable) continue;
        out[c][0].readable = out[c][1].readable = true;
    }
    // Declared after `read`, hence destroyed before it: the interpreter lock is held again by the
    // time the fetched columns are released. Nothing in the parallel loop below may touch a Python
    // object.
    nb::gil_scoped_release unlocked;
    // Each task writes to its own out[c] and reads shared data that no longer changes, so no
    // locking is needed.
    K::parallel_for(columns.size(), [&](size_t c) {
        if (!out[c][0].readable) return;
        for (int side = 0; side < 2; ++side) summarise(read[c][side].values.view, out[c][side]);
    });
    return out;
}

// Follows the same two phases as pandas_summaries, with one more step at the end that matches the
// native category counts with the list of values pandas built. A column that cannot be counted
// stays in its place with empty results, so positions in the answer still match the request.
Counts pandas_counts(nb::handle base, nb::handle comparison, const Request &request) {
    Counts out;
    out.numeric.resize(request.numeric.size());
    out.categories.resize(request.categories.size());
    std::vector<std::array<PandasColumn, 2>> numeric(request.numeric.size()), categories(request.categories.size());
    for (size_t c = 0; c < request.numeric.size(); ++c)
        for (int side = 0; side < 2; ++side)
            numeric[c][side] = pandas_column(side ? comparison : base, request.numeric[c].column, request.sample);
    for (size_t c = 0; c < request.categories.size(); ++c) {
        nb::object values[2];
        for (int side = 0; side < 2; ++side) {
            nb::handle dataset = side ? comparison : base;
            categories[c][side] = pandas_column(dataset, request.categories[c], request.sample);
            // Fetched apart from the view above because pandas needs the series itself; the fixed
            // seed makes both hold the same rows.
            values[side] = series_of(dataset, request.categories[c], request.sample);
        }
        // the categories in the order the counts follow: first appearance in
        // the base sample, then in the comparison sample
        nb::object joined = kw_call(imp("pandas.concat"), {nb::make_tuple(values[0], values[1])},
                                    {{"ignore_index", nb::bool_(true)}});
        // drop_duplicates keeps the first occurrence. Base 2, 1, 2 and comparison 3, 1 give the
        // values 2, 1, 3, to which the counts 2, 1, 0 and 0, 1, 1 belong. Missing values are
        // dropped here, so they are no category.
        out.categories[c].values = nb::borrow<nb::list>(joined.attr("dropna")().attr("drop_duplicates")().attr("tolist")());
    }
    // Holds chars and not bools: std::vector<bool> packs several flags into one word, and tasks
    // setting neighbouring flags at once would then race.
    std::vector<char> category_ok(request.categories.size(), 0);
    {
        // The inner block ends the unlocked stretch, since the check after it calls py_len and
        // builds Python lists.
        nb::gil_scoped_release unlocked;
        // One index range covers both kinds of work, numeric columns first, so the threads share
        // them all. With 3 numeric and 2 category columns, task 4 is category column 1.
        K::parallel_for(request.numeric.size() + request.categories.size(), [&](size_t task) {
            if (task < request.numeric.size()) {
                const NumericRequest &asked = request.numeric[task];
                const auto &sides = numeric[task];
                if (!sides[0].readable || !sides[1].readable) return;
                NumericCounts &counted = out.numeric[task];
                // Edges bound one bucket fewer than their number: 5 edges make 4 buckets. Fewer
                // than two edges bound none, and the buckets stay empty.
                if (asked.edges.size() >= 2)
                    for (int side = 0; side < 2; ++side) {
                        counted.buckets[side].assign(asked.edges.size() - 1, 0);
                        K::count_buckets(sides[side].values.view, asked.edges.data(), asked.edges.size(),
                                         counted.buckets[side].data());
                    }
                if (asked.with_ks) {
                    // the statistic of the values present: the kernel leaves
                    // the missing values out itself, so the columns are read
                    // in place (no copy of the values present on every thread)
                    const K::NumView &first = sides[0].values.view, &second = sides[1].values.view;
                    // Both sides need at least one present value for a two-sample statistic;
                    // otherwise the field is left as it was initialised.
                    if (first.size > K::count_missing(first) && second.size > K::count_missing(second))
                        counted.ks_statistic = K::ks_two_samples(first, second, false).statistic;
                }
                return;
            }
            const size_t c = task - request.numeric.size();
            const auto &sides = categories[c];
            if (!sides[0].readable || !sides[1].readable) return;
            K::CategoryCounts counted;
            // Views of one item kind are counted directly. Differing kinds, such as int32 against
            // int64, go to the integer counter, and when that declines the pair the flag stays 0
            // and the column is emptied below.
            if (sides[0].values.view.kind == sides[1].values.view.kind)
                K::count_categories(sides[0].values.view, sides[1].values.view, counted);
            else if (!K::count_integer_categories(sides[0].values.view, sides[1].values.view, counted))
                return;
            out.categories[c].counts[0] = std::move(counted.first);
            out.categories[c].counts[1] = std::move(counted.second);
            // Set last, after both count vectors are in place, so a set flag means the counts were
            // filled.
            category_ok[c] = 1;
        });
    }
    // a pair of kinds the kernels do not count together has no categories
    for (size_t c = 0; c < request.categories.size(); ++c)
        if (!category_ok[c] || out.categories[c].counts[0].size() != (size_t)py_len(out.categories[c].values)) {
            // Also reached when the number of counts differs from the number of values: count i
            // belongs to value i, so lists of different lengths cannot be paired. Clearing all
            // three keeps them consistent.
            out.categories[c].values = nb::list();
            out.categories[c].counts[0].clear();
            out.categories[c].counts[1].clear();
        }
    return out;
}

// Gathers each side's values natively and leaves the combining of equal ones to merge_distinct. A
// pair is readable when both of its columns are, as in the other pairwise answers.
std::vector<DistinctValues> pandas_distinct_values(nb::handle base, nb::handle comparison,
                                                   const std::vector<ColumnRef> &columns, const Sample &sample) {
    std::vector<DistinctValues> out(columns.size());
    std::vector<std::array<PandasColumn, 2>> read(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
        read[c][0] = pandas_column(base, columns[c], sample);
        read[c][1] = pandas_column(comparison, columns[c], sample);
        out[c].readable = read[c][0].readable && read[c][1].readable;
    }
    nb::gil_scoped_release unlocked;
    K::parallel_for(columns.size(), [&](size_t c) {
        if (!out[c].readable) return;
        // Local to the task, so threads share no buffer. It grows by one entry per finite row,
        // repeats included, which makes memory follow the number of rows and not the number of
        // distinct values.
        std::array<std::vector<std::pair<double, int64_t>>, 2> sides;
        for (int side = 0; side < 2; ++side) {
            const K::NumView &view = read[c][side].values.view;
            for (int64_t row = 0; row < view.size; ++row) {
                double value = value_at(view, row);
                // NaN and both infinities are left out; each remaining row enters with a count of
                // 1.
                if (std::isfinite(value)) sides[side].emplace_back(value, 1);
            }
        }
        merge_distinct(sides, out[c]);
    });
    return out;
}

// Whether pandas' value counts of `series` keep every value a check tells
// apart: they count values that compare equal as one, which in an object
// column may be values of different kinds (1, 1.0 and True); an object
// column is counted when every value it holds is text (or missing).
bool counts_by_value(nb::handle series) {
    // Numeric, categorical and other extension dtypes pass at once; the scan of the values below
    // is spent on object columns alone.
    nb::object dtype = series.attr("dtype");
    if (!zq::isinstance(dtype, imp("numpy.dtype")) || nb::cast<std::string>(dtype.attr("kind")) != "O") return true;
    // With skipna, text with holes is still "string". A mixed column gets another answer, and so
    // does an object column with nothing but missing values, so both are handed over row by row.
    nb::object kind = kw_call(imp("pandas.api.types.infer_dtype"), {series}, {{"skipna", nb::bool_(true)}});
    return nb::str(kind).equal(nb::str("string"));
}

// (the rows are in this process: every distinct value is handed over, untallied)
std::vector<CountedColumn> pandas_counted_values(nb::handle dataset, const std::vector<ColumnRef> &columns,
                                                 const Sample &sample, nb::handle) {
    nb::object pandas_series = imp("pandas.Series"), numpy = imp("numpy");
    std::vector<CountedColumn> out;
    for (const ColumnRef &column : columns) {
        CountedColumn counted;
        counted.column = series_of(dataset, column, sample);
        nb::object name = counted.column.attr("name");
        if (!counts_by_value(counted.column)) {
            // Here the values are the rows themselves, each counted once, so a value may occur
            // several times. An object column of 1, 1.0 and True yields three entries of count 1,
            // where value_counts would give one entry of count 3.
            counted.values = counted.column;
            counted.counts = kw_call(numpy.attr("ones"), {nb::int_(py_len(counted.column))}, {{"dtype", numpy.attr("int64")}});
            out.push_back(counted);
            continue;
        }
        // dropna=False keeps missing values as an entry with its own count, and sort=False skips
        // ordering by frequency.
        nb::object by_value = kw_call(counted.column.attr("value_counts"), {},
                                      {{"dropna", nb::bool_(false)}, {"sort", nb::bool_(false)}});
        // a categorical column's counts name every category, those it does not hold too
        by_value = by_value.attr("loc")[by_value.attr("__gt__")(nb::int_(0))];
        // value_counts holds the distinct values in its index and the tallies in its data; the
        // index becomes a series again under the column's own name.
        counted.values = kw_call(pandas_series, {by_value.attr("index")}, {{"name", name}});
        // int64 as in the row-by-row branch, so both branches hand over counts of one type.
        counted.counts = kw_call(by_value.attr("to_numpy"), {}, {{"dtype", numpy.attr("int64")}});
        out.push_back(counted);
    }
    return out;
}

nb::list pandas_text_features(nb::handle dataset) {
    nb::list text_kinds;
    for (const char *kind : {"object", "string", "category"}) text_kinds.append(nb::str(kind));
    // Chosen by dtype alone: an object column is listed whatever its values are, whereas
    // pandas_holds_text looks at the column it is asked about.
    nb::object text_columns = kw_call(dataset.attr("features").attr("select_dtypes"), {}, {{"include", text_kinds}});
    return nb::list(text_columns.attr("columns"));
}

nb::object pandas_registered_type() { return imp("pandas.Series"); }

bool pandas_holds_text(nb::handle dataset, const ColumnRef &column) {
    return datasets::holds_strings(series_of(dataset, column));
}

// ------------------------------------------------------------ the facts of one dataset

nb::dict pandas_conditional_counts(nb::handle base, nb::handle comparison, nb::handle features,
                                   nb::handle number_of_bins, const Sample &sample) {
    return datasets::conditional_counts(base, comparison, features, number_of_bins,
                                        [&sample](nb::handle dataset, nb::handle name) {
                                            // A name of None stands for the target. The sample is
                                            // captured by reference, so this callback must not
                                            // outlive the call it is passed to.
                                            return series_of(dataset, ColumnRef{nb::borrow(name), name.is_none()}, sample);
                                        });
}

// A feature's values, or the target's.
nb::object column_values(nb::handle dataset, nb::handle name) {
    // The target is tested first, so its name resolves to the target column and is not looked up
    // among the features.
    if (py_eq(name, dataset.attr("target_name"))) return dataset.attr("target");
    return dataset.attr("feature")(name);
}

// Guards the lookups in own_facts: a request may name columns this dataset lacks, and those are
// skipped, not raised.
bool holds(nb::handle dataset, nb::handle name) {
    return py_contains(dataset.attr("all_feature_names"), name) || py_eq(name, dataset.attr("target_name"));
}

// Answers each group of the request on its own, so a name may appear in several. A name the
// dataset does not hold gets no entry, which a reader of the result must tell apart from an entry
// that is empty.
ColumnFacts own_facts(nb::handle dataset, const FactsRequest &request) {
    ColumnFacts found;
    for (nb::handle name : request.kinds)
        if (holds(dataset, name) && datasets::holds_strings(column_values(dataset, name))) found.text.add(name);
    for (nb::handle name : request.ranges) {
        if (!holds(dataset, name)) continue;
        found.minimum[name] = dataset.attr("feature_min")(name);
        found.maximum[name] = dataset.attr("feature_max")(name);
    }
    for (nb::handle name : request.categories)
        if (holds(dataset, name)) found.categories[name] = dataset.attr("get_feature_categories")(name);
    for (nb::handle name : request.category_counts)
        if (holds(dataset, name)) found.category_count[name] = nb::int_(py_len(dataset.attr("get_feature_categories")(name)));
    // Just the key of each item is used: the values sought are not searched for here, and whoever
    // asked picks them out of the distinct values returned.
    for (auto item : request.sought) {
        nb::handle name = item.first;
        // the column's distinct present values in the order of their first
        // row: every value sought that it holds is among them
        bool is_protected = nb::hasattr(dataset, "protected_name") && py_eq(name, dataset.attr("protected_name"));
        // The protected column may be neither a feature nor the target, so it is recognised by its
        // own name; the hasattr test comes first because a dataset may have no such member.
        if (!is_protected && !holds(dataset, name)) continue;
        nb::object column = is_protected ? nb::object(dataset.attr("protected")) : column_values(dataset, name);
        nb::object present = getitem(column, column.attr("notna")());
        // The cast to object makes unique work on the values themselves whatever the column's
        // dtype, and unique does not sort: b, a, b and a missing value give b, a.
        found.leading_values[name] =
            nb::list(imp("pandas.unique")(imp("numpy.asarray")(present, imp("builtins.object"))).attr("tolist")());
    }
    return found;
}

nb::set own_identical(nb::handle dataset, nb::handle comparison, nb::handle names) {
    nb::set same;
    for (nb::handle name : names)
        if (truthy(dataset.attr("compare_feature")(comparison, name))) same.add(name);
    return same;
}

// Returns one inner list per id feature, in the order of `ids`, and an empty one when nothing is
// missing, so a caller can pair lists and ids by position. Each row iterated is a label with its
// record, hence item 1 before the field.
nb::list own_missing_ids(nb::handle dataset, nb::handle ids, nb::handle primary_ids) {
    nb::list records;
    for (nb::handle name : ids) {
        nb::list found;
        nb::object rows = kw_call(dataset.attr("check_missing_ids"), {}, {{"id_feature", name}, {"primary_ids", primary_ids}});
        for (nb::handle labelled_row : rows) found.append(getitem(getitem(labelled_row, 1), nb::str("missing_record_id")));
        records.append(found);
    }
    return records;
}

nb::dict whole_columns(nb::handle dataset, nb::handle names) {
    nb::dict columns;
    for (nb::handle name : names) columns[name] = dataset.attr("get_segment_data")(name);
    return columns;
}

nb::object own_frame(nb::handle dataset) { return dataset.attr("to_dataframe")(); }


nb::object training_values(nb::handle dataset, const TrainingColumn &column) {
    // Any role other than Target or Protected is read as a feature, so `name` matters in that case
    // alone.
    nb::object values = column.role == TrainingColumn::Target      ? nb::object(dataset.attr("target_training"))
                        : column.role == TrainingColumn::Protected ? nb::object(dataset.attr("protected_training"))
                                                                   : nb::object(dataset.attr("feature_training")(column.name));
    // Codes replace the values when the request asks for them, for measures that work on numbers
    // and not on labels.
    return column.codes ? measures::label_codes(values) : values;
}

std::vector<nb::object> pandas_associations(nb::handle dataset, const std::vector<Association> &asked) {
    std::vector<nb::object> out;
    for (const Association &association : asked) {
        // The training values are fetched anew for each association, x as first argument and y as
        // second; the order matters to a measure that is not symmetric.
        nb::object result = association.measure(training_values(dataset, association.x),
                                                training_values(dataset, association.y));
        out.push_back(nb::make_tuple(result.attr("name"), result.attr("value")));
    }
    return out;
}

// A part of the scored rows as values: the column of data it names (the
// column form), or the values given.
nb::object scored_part(nb::handle values, nb::handle data) {
    // A Python string is taken as a column name; anything else, None included, passes through as
    // the values themselves.
    if (!PyUnicode_Check(values.ptr())) return nb::borrow(values);
    return getitem(data, values);
}

// The sample's rows of values of `count` rows: seeded positions in row
// order, the same for every part (as series_of draws them); None for every row.
nb::object sampled_positions(Py_ssize_t count, const Sample &sample) {
    // None means "keep every row", which taken() recognises; it spares a copy when the sample
    // would cover all the rows.
    if (sample.rows <= 0 || count <= sample.rows) return nb::none();
    nb::object generator = imp("numpy.random.default_rng")(nb::int_(sample.seed));
    nb::object positions = kw_call(generator.attr("choice"), {nb::int_(count), nb::int_(sample.rows)},
                                   {{"replace", nb::bool_(false)}});
    positions.attr("sort")();
    return positions;
}

// Picks by position whatever the container. For pandas objects the index is renumbered from 0:
// positions 1 and 3 of 10, 20, 30, 40 give 20, 40 under the labels 0, 1, so no part carries old
// labels into a later alignment. Anything else is indexed as a NumPy array.
nb::object taken(nb::handle values, nb::handle positions) {
    if (positions.is_none() || values.is_none()) return nb::borrow(values);
    if (nb::hasattr(values, "iloc"))
        return kw_call(values.attr("iloc")[positions].attr("reset_index"), {}, {{"drop", nb::bool_(true)}});
    return getitem(imp("numpy.asarray")(values), positions);
}

// Column names are resolved against the full data before sampling, and one set of positions is
// then applied to every part; drawing per part could separate a prediction from its label. The
// length of the labels sets the range drawn from.
ScoredRows pandas_scored_rows(nb::handle, const ScoredRows &rows, const Sample &sample) {
    ScoredRows out;
    out.predictions = scored_part(rows.predictions, rows.data);
    out.labels = scored_part(rows.labels, rows.data);
    out.groups = scored_part(rows.groups, rows.data);
    nb::object positions = sampled_positions(py_len(out.labels), sample);
    out.data = taken(rows.data, positions);
    out.predictions = taken(out.predictions, positions);
    out.labels = taken(out.labels, positions);
    out.groups = taken(out.groups, positions);
    return out;
}

// One grouped count of the three parts (each read flat, as the metrics read
// them), missing values a key of their own.
std::vector<OutcomeCell> pandas_outcome_counts(nb::handle dataset, const ScoredRows &given, const Sample &sample) {
    ScoredRows rows = pandas_scored_rows(dataset, given, sample);
    nb::object asarray = imp("numpy.asarray");
    nb::dict parts;
    // asarray also drops any pandas index, so the frame below is built by position; series with
    // different labels would be aligned by label instead. ravel turns a column of shape (n, 1)
    // into n values.
    parts["g"] = asarray(rows.groups).attr("ravel")();
    parts["p"] = asarray(rows.predictions).attr("ravel")();
    parts["y"] = asarray(rows.labels).attr("ravel")();
    const Py_ssize_t groups = py_len(getitem(parts, nb::str("g"))), predictions = py_len(getitem(parts, nb::str("p"))),
                     labels = py_len(getitem(parts, nb::str("y")));
    // Checked before the frame is built, so that the error can state all three lengths.
    if (predictions != groups || labels != groups)
        raise_value_error("The predictions, the labels and the protected values of the rows scored for bias "
                          "differ in length (" + std::to_string(groups) + " protected values, " +
                          std::to_string(predictions) + " predictions, " + std::to_string(labels) + " labels).");
    nb::object frame = imp("pandas.DataFrame")(parts);
    nb::list keys;
    for (const char *key : {"g", "p", "y"}) keys.append(nb::str(key));
    // sort=False leaves the groups in order of appearance and needs no ordering between keys,
    // which may be of mixed kinds. observed=True limits the result to combinations that occur.
    nb::object grouped = kw_call(frame.attr("groupby"), {keys},
                                 {{"sort", nb::bool_(false)}, {"dropna", nb::bool_(false)}, {"observed", nb::bool_(true)}});
    std::vector<OutcomeCell> cells;
    for (nb::handle item : grouped.attr("size")().attr("items")()) {
        nb::object key = getitem(item, 0);
        // The key's items follow the order of `keys`: g, p, y. Rows (a, 1, 1), (a, 1, 1) and (b,
        // 0, 1) become the cells (a, 1, 1) with 2 and (b, 0, 1) with 1.
        cells.push_back({getitem(key, 0), getitem(key, 1), getitem(key, 2), nb::cast<int64_t>(nb::int_(getitem(item, 1)))});
    }
    return cells;
}

std::string pandas_features_without_distances(nb::handle dataset, bool every_split) {
    // A dataset without the chosen member passes None on instead of raising here.
    return frame_columns_without_distances(
        nb::getattr(dataset, every_split ? "features" : "features_validation", nb::none()));
}

}  // namespace

// The first four functions are given by position, so their order must match the fields of Backend;
// the rest are assigned by name. The functions have internal linkage, which makes this table their
// way out to the code that asks for them.
void register_pandas_backend() {
    Backend table{&pandas_summaries, &pandas_counts, &pandas_registered_type, &pandas_holds_text};
    table.facts = &own_facts;
    table.identical = &own_identical;
    table.duplicates = &duplicate_row_groups;
    table.missing_ids = &own_missing_ids;
    table.category_columns = &whole_columns;
    table.rows = Rows::InProcess;
    table.frame = &own_frame;
    table.conditional_counts = &pandas_conditional_counts;
    table.associations = &pandas_associations;
    table.distinct_values = &pandas_distinct_values;
    table.counted_values = &pandas_counted_values;
    table.text_features = &pandas_text_features;
    table.outcome_counts = &pandas_outcome_counts;
    table.scored_rows = &pandas_scored_rows;
    table.features_without_distances = &pandas_features_without_distances;
    // Registered last, once every entry is set, under the PANDAS member of the back end
    // enumeration.
    register_backend(datasets::data_backend_enum.get().attr("PANDAS"), table);
}

}  // namespace zq::pandas_aggregates
