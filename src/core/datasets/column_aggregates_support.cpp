// The column aggregates of a dataset (see column_aggregates_support.h).
#include "core/datasets/column_aggregates_support.h"

#include <mutex>
#include <vector>

namespace zq::datasets::aggregates {

namespace {

// The registry is a function-local static, built on the first call, so a back end may register
// during static initialization whatever the order in which source files are initialized. It holds
// pointers, not copies.
std::vector<const Table *> &tables() {
    static std::vector<const Table *> registered;
    return registered;
}

// The table of the back end that answers for `dataset`, or null.
const Table *table_of(nb::handle dataset) {
    if (dataset.is_none()) return nullptr;
    // Tables are asked in the order they were registered and the first that accepts the dataset
    // wins; a table with a null `answers` is passed over.
    for (const Table *table : tables())
        if (table->answers && table->answers(dataset)) return table;
    return nullptr;
}

// A feature's values, or the target's.
nb::object column_values(nb::handle dataset, nb::handle name) {
    // The target's name is tested first, so a name equal to it is read from `target` and never
    // looked up as a feature.
    if (py_eq(name, dataset.attr("target_name"))) return dataset.attr("target");
    return dataset.attr("feature")(name);
}

bool holds(nb::handle dataset, nb::handle name) {
    return py_contains(dataset.attr("all_feature_names"), name) || py_eq(name, dataset.attr("target_name"));
}

// The answers of the datasets' own members.
ColumnSummaries own_summaries(nb::handle dataset, const SummaryRequest &request) {
    ColumnSummaries found;
    // `holds` runs before any read, so an unknown name is skipped here and in the loops below
    // instead of reaching the dataset's members.
    for (nb::handle name : request.kinds)
        if (holds(dataset, name) && holds_strings(column_values(dataset, name))) found.text.add(name);
    for (nb::handle name : request.ranges) {
        if (!holds(dataset, name)) continue;
        found.minimum[name] = dataset.attr("feature_min")(name);
        found.maximum[name] = dataset.attr("feature_max")(name);
    }
    for (nb::handle name : request.categories)
        if (holds(dataset, name)) found.categories[name] = dataset.attr("get_feature_categories")(name);
    return found;
}

nb::set own_identical(nb::handle dataset, nb::handle comparison, nb::handle names) {
    nb::set same;
    for (nb::handle name : names)
        if (truthy(dataset.attr("compare_feature")(comparison, name))) same.add(name);
    return same;
}

}  // namespace

// Tables are told apart by address: the same pointer twice is stored once, but a second Table with
// equal entries is added. Since the pointer is kept, the Table must outlive every later lookup.
void register_table(const Table *table) {
    static std::mutex guard;
    std::lock_guard<std::mutex> held(guard);
    for (const Table *known : tables())
        if (known == table) return;
    tables().push_back(table);
}

ColumnSummaries summarize_columns(nb::handle dataset, const SummaryRequest &request) {
    const Table *table = table_of(dataset);
    if (table && table->summarize) return table->summarize(dataset, request);
    return own_summaries(dataset, request);
}

nb::set identical_columns(nb::handle dataset, nb::handle comparison, nb::handle names) {
    // One table must answer for both datasets, because its `identical` reads the two together; a
    // mixed pair goes through compare_feature, one call per name.
    const Table *table = table_of(dataset);
    // both datasets read by one back end, or each through its own members
    if (table && table->identical && table == table_of(comparison)) return table->identical(dataset, comparison, names);
    return own_identical(dataset, comparison, names);
}

nb::list missing_id_records(nb::handle dataset, nb::handle ids, nb::handle primary_ids) {
    const Table *table = table_of(dataset);
    if (table && table->missing_ids) return table->missing_ids(dataset, ids, primary_ids);
    nb::list records;
    for (nb::handle name : ids) {
        nb::list found;
        // Each item iterated is a pair of label and row, so element 1 is the row that carries the
        // identifier. A feature with no such rows still adds an empty list, which keeps the
        // records aligned with `ids`.
        nb::object rows = kw_call(dataset.attr("check_missing_ids"), {}, {{"id_feature", name}, {"primary_ids", primary_ids}});
        for (nb::handle labelled_row : rows) found.append(getitem(getitem(labelled_row, 1), nb::str("missing_record_id")));
        records.append(found);
    }
    return records;
}

nb::dict category_columns(nb::handle dataset, nb::handle names) {
    nb::dict columns;
    const Table *table = table_of(dataset);
    if (!table || !table->summarize) {
        for (nb::handle name : names) columns[name] = dataset.attr("get_segment_data")(name);
        return columns;
    }
    SummaryRequest request;
    // `names` is walked here and again below, so it must be a collection that can be iterated
    // twice. A name without categories in the answer gets no entry in the result.
    request.categories = nb::list(names);
    ColumnSummaries found = table->summarize(dataset, request);
    nb::object series = imp("pandas.Series");
    for (nb::handle name : names)
        if (found.categories.contains(name))
            columns[name] = kw_call(series, {nb::list(found.categories[name])}, {{"name", name}});
    return columns;
}

std::vector<NotCompared> split_comparable_kinds(nb::handle dataset, nb::handle comparison, nb::handle features,
                                                nb::list &comparable) {
    nb::object comparison_names = comparison.attr("feature_names");
    SummaryRequest request;
    for (nb::handle feature : features)
        if (py_contains(comparison_names, feature)) request.kinds.append(feature);
    ColumnSummaries mine = summarize_columns(dataset, request), theirs = summarize_columns(comparison, request);
    std::vector<NotCompared> gaps;
    for (nb::handle feature : features) {
        // The missing test must come first. A feature absent from the comparison was never
        // requested, so it is in neither text set, and kind_gap(false, false) would return "" and
        // pass it as comparable. A feature that is text only in `dataset` gives kind_gap(true,
        // false), a reason naming text against numbers.
        std::string reason = !py_contains(comparison_names, feature)
                                 ? std::string("it is missing from the comparison dataset")
                                 : kind_gap(py_contains(mine.text, feature), py_contains(theirs.text, feature));
        if (reason.empty())
            comparable.append(feature);
        else
            gaps.push_back({nb::borrow(feature), reason});
    }
    return gaps;
}

nb::object duplicate_groups(nb::handle dataset, nb::handle keys, nb::handle counted) {
    const Table *table = table_of(dataset);
    if (table && table->duplicates) return table->duplicates(dataset, keys, counted);
    // A default nb::object holds no Python object, not even None, so the caller must test
    // is_valid() before using it.
    return nb::object();
}

}  // namespace zq::datasets::aggregates
