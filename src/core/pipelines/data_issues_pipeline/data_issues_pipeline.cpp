// Module zorq_quorvel.core.pipelines.data_issues_pipeline.data_issues_pipeline:
// the two data-issue pipelines and their steps. One compares a base dataset
// with a comparison dataset feature by feature; the other checks a single
// dataset for missing identifiers, rows that break a required order between
// two features, and duplicate records. Every step reports the global segment
// "all", one aggregate per kind of check and one issue per finding.
#include "core/pipelines/data_issues_pipeline/data_issues_pipeline.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/issues/issues.h"
#include "core/pipelines/data_issues_pipeline/core.h"
#include "core/pipelines/issue_reporting_support.h"
#include "core/pipelines/pipeline.h"
#include "core/store.h"
#include "host/caller_records.h"
#include "host/names.h"

#include <initializer_list>

using namespace zq;
using namespace zq::data_issues;

namespace {

// Fields go to the Issue class as keywords, so their order in the braces is free, and a caller may
// leave one out: the comparison step passes no "record", while the row checks do.
nb::object new_issue(std::initializer_list<std::pair<const char *, nb::handle>> fields) {
    return kw_call(issues::issue_class.get(), {}, fields);
}

// ------------------------------------------------------------ comparison step

// Data-issue name to the name of its issue and aggregate, in the order the
// aggregates are reported.
const std::pair<const char *, const char *> kAggregateNames[] = {
    {"Identical values", "identical_feature_values"},
    {"Missing feature", "missing_feature"},
    {"Unrecognized feature", "unrecognized_feature"},
    {"Missing Value", "missing_category"},
    {"Unrecognized Value", "unrecognized_category"},
    {"Min value below base", "feature_value_below_minimum"},
    {"Max value above base", "feature_value_above_maximum"},
};

// Builds the lookup from a data issue's name to its aggregate's name for a single run. A kind that
// the search emits but the table lacks fails at the lookup in the comparison step, so a new kind
// of data issue needs a row in the table as well.
nb::dict aggregate_map() {
    nb::dict names;
    for (auto [data_issue, aggregate] : kAggregateNames) names[data_issue] = aggregate;
    return names;
}

// The options of a search for data issues between two datasets, in the order
// the search, its step and the pipeline take them.
const char *const SEARCH_OPTIONS[] = {"search_for_missing_features",     "search_for_unknown_features",
                                      "identical_feature_filter",        "missing_category_feature_filter",
                                      "unknown_category_feature_filter", "range_feature_filter"};

// Keeps the search options on `holder` (the step or the pipeline), the
// values given in the order of SEARCH_OPTIONS.
void set_search_options(nb::handle holder, std::initializer_list<nb::handle> values) {
    // Names and values are paired by position alone, with no length check. The caller must give
    // exactly six values in the table's order: a seventh would read past the array, and a missing
    // one would leave its attribute unset.
    const char *const *name = SEARCH_OPTIONS;
    for (nb::handle value : values) nb::setattr(holder, *name++, value);
}

// The search options `holder` keeps, added to `named` as keywords.
void add_search_options(nb::dict named, nb::handle holder) {
    // Reads back what set_search_options stored, so `holder` must have been through it first.
    // Attribute names and keyword names are the same, which lets the result be passed straight on
    // to the step's constructor.
    for (const char *name : SEARCH_OPTIONS) named[name] = holder.attr(name);
}

// Only stores the two datasets and the options; the search itself waits for execute. The datasets
// default to None in the signature, so they must be in place by the time execute reads them.
void init_data_issues_step(nb::handle self, nb::handle exemplar, nb::handle comparison, nb::handle search_missing,
                           nb::handle search_unknown, nb::handle identical_filter, nb::handle missing_category_filter,
                           nb::handle unknown_category_filter, nb::handle range_filter) {
    nb::setattr(self, "exemplar_dataset", exemplar);
    nb::setattr(self, "comparison_dataset", comparison);
    // These six values must stay in the order of SEARCH_OPTIONS. They all have the same type, so
    // swapping two filters would still compile and would silently store each under the other's
    // name.
    set_search_options(self, {search_missing, search_unknown, identical_filter, missing_category_filter,
                              unknown_category_filter, range_filter});
}

// Static entry point that runs the search without a pipeline: it returns the raw data issues and
// files nothing.
nb::object get_dataset_issues(nb::handle base, nb::handle comparison, nb::handle search_missing, nb::handle search_unknown,
                              nb::handle identical_filter, nb::handle missing_category_filter,
                              nb::handle unknown_category_filter, nb::handle range_filter) {
    // The order changes here: this module takes the range filter last, while the core search takes
    // it straight after the identical filter. Passing the arguments through unchanged would apply
    // the range filter to missing categories and shift the two category filters along by one.
    return data_issues::get_abstractdataset_issues(base, comparison, search_missing, search_unknown, identical_filter,
                                                   range_filter, missing_category_filter, unknown_category_filter);
}

// Runs the search, then files every finding twice, as an Issue and as the raw data issue, and
// counts it in the aggregate of its kind. The aggregates are added to the pipeline last, once
// their totals are known.
void execute_data_issues_step(nb::handle self, nb::handle pipeline) {
    nb::object base = self.attr("exemplar_dataset"), comparison = self.attr("comparison_dataset");
    // every feature column is searched, id and date features included (which
    // number_of_features counts on one back end and not on the other); the
    // added one stands for the target, which the search examines too
    nb::object base_count = nb::int_(py_len(base.attr("all_feature_names")) + 1);
    // Counted apart from the base because the two sides may differ in width. With 10 feature names
    // in the base and 12 in the comparison, the counts are 11 and 13.
    nb::object comparison_count = nb::int_(py_len(comparison.attr("all_feature_names")) + 1);
    // Filled by the search with the (least, greatest) pair of each ranged base feature, so the
    // thresholds below need no second read of the base dataset.
    nb::dict ranges;
    nb::object found = data_issues::dataset_issues_with_ranges(
        base, comparison, self.attr("search_for_missing_features"), self.attr("search_for_unknown_features"),
        self.attr("identical_feature_filter"), self.attr("range_feature_filter"),
        self.attr("missing_category_feature_filter"), self.attr("unknown_category_feature_filter"), ranges);
    reporting::report_global_segment(pipeline, base.attr("number_of_samples"));
    // One aggregate per kind is made before any finding is looked at, so a kind without findings
    // is still reported, and the loop over findings can rely on its aggregate being there.
    nb::dict names = aggregate_map();
    nb::dict aggregates;
    for (auto [data_issue, aggregate] : kAggregateNames)
        aggregates[aggregate] = reporting::new_aggregate(nb::str(aggregate), reporting::no_threshold());
    for (nb::handle data_issue : found) {
        nb::object kind = data_issue.attr("name");
        // Only the two range kinds have a threshold, and it is the base's whole range rather than
        // the limit that was crossed. If the base runs from 18 to 65 and the comparison's least
        // value is 10, the issue has value 10 and threshold (18, 65).
        bool ranged = py_eq(kind, nb::str("Min value below base")) || py_eq(kind, nb::str("Max value above base"));
        nb::object threshold = ranged ? getitem(ranges, data_issue.attr("feature")) : reporting::no_threshold();
        // Translates the search's wording into the reported name, such as "Missing Value" into
        // "missing_category". The same name is the key of the aggregate below.
        nb::object name = getitem(names, kind);
        // a whole feature missing from one side is reported under its own
        // name, as every other issue is; the data issue keeps it as its value
        nb::object feature = data_issue.attr("feature");
        // The search emits whole-feature findings with no feature and the column's name as the
        // value. For a missing column "age" the issue therefore gets "age" as both feature and
        // value. An "Unrecognized feature" that already names its feature, as the columns left
        // uncompared do, keeps that name, with the reason as its value.
        if (feature.is_none() && (py_eq(kind, nb::str("Missing feature")) || py_eq(kind, nb::str("Unrecognized feature"))))
            feature = data_issue.attr("value");
        nb::object issue = new_issue({{"name", name}, {"feature", feature},
                                      {"segment", data_issue.attr("segment")}, {"value", data_issue.attr("value")},
                                      {"threshold", threshold}});
        // Must come before the closing loop, which reads the features gathered in the aggregate to
        // correct the category counts.
        zq::issues::add_issue_found(getitem(aggregates, name), issue);
        pipelines::add_issue(pipeline, issue);
        pipelines::add_dataissue(pipeline, data_issue);
    }
    // Walks the table rather than the dictionary of aggregates, so the order of the report is
    // fixed by the table.
    for (auto [data_issue, aggregate_name] : kAggregateNames) {
        nb::object aggregate = getitem(aggregates, nb::str(aggregate_name));
        // A prefix test: it holds for "unrecognized_feature" and "unrecognized_category". Both
        // look for things that only the comparison holds, so their total is the number of columns
        // on the comparison side; the other five kinds are measured against the base. Renaming an
        // aggregate in the table can change which total it gets.
        bool unrecognized = std::string(aggregate_name).rfind("unrecognized", 0) == 0;
        aggregate.attr("total_issues_tested") = unrecognized ? comparison_count : base_count;
        // a feature with several missing or unknown categories counts once
        if (std::string(aggregate_name).find("category") != std::string::npos)
            aggregate.attr("issues_found") = nb::int_(py_len(aggregate.attr("features")));
        pipelines::add_aggregate_issue(pipeline, aggregate);
    }
}

// ------------------------------------------------------------ integrity steps

// The aggregate of one integrity check, added to the pipeline before the
// check looks at anything.
nb::object opened_aggregate(nb::handle pipeline, const char *name) {
    // Adding the aggregate first means that a check with nothing to do still appears in the
    // pipeline when its step returns early. The steps go on to write their totals to this same
    // object after it has been added.
    nb::object aggregate = reporting::new_aggregate(nb::str(name), reporting::no_threshold());
    pipelines::add_aggregate_issue(pipeline, aggregate);
    return aggregate;
}

// One row an integrity check flags: an issue in the global segment, with no
// threshold, filed in the pipeline and counted in the check's aggregate.
void file_row_issue(nb::handle pipeline, nb::handle aggregate, const char *name, nb::handle feature,
                    nb::handle value, nb::handle record) {
    // `record` carries the identifier of the flagged row, which the comparison step's issues do
    // not have. `feature` may be None when the finding concerns several columns at once, as a
    // duplicate does.
    nb::object issue = new_issue({{"name", nb::str(name)}, {"feature", feature}, {"segment", nb::str("all")},
                                  {"value", value}, {"threshold", reporting::no_threshold()}, {"record", record}});
    pipelines::add_issue(pipeline, issue);
    zq::issues::add_issue_found(aggregate, issue);
}

// The columns of the dataset as text: every feature (identifiers among
// them) and the target.
nb::list dataset_columns(nb::handle dataset) {
    // Converts each name to text, so that the check for unknown columns compares like with like
    // and the error message can list the names.
    nb::list columns;
    for (nb::handle name : dataset.attr("all_feature_names")) columns.append(nb::str(name));
    // A dataset without a target, whether the attribute is absent or None, adds nothing. A target
    // that is already among the features is not listed twice.
    nb::object target = nb::getattr(dataset, "target_name", nb::none());
    if (!target.is_none() && !py_contains(columns, target)) columns.append(nb::str(target));
    return columns;
}

// An iterator, which reading would use up: the step that reads it checks
// what it read.
bool one_pass(nb::handle value) { return PyIter_Check(value.ptr()); }

// A container of names that can be read twice.
bool names_container(nb::handle value) {
    // Text is excluded because iterating it yields characters: "age" would be read as the names
    // "a", "g" and "e". A dict would yield only its keys. Iterators are left out because reading
    // one here would leave nothing for the step that needs it.
    return !value.is_none() && !nb::isinstance<nb::str>(value) && !PyDict_Check(value.ptr()) &&
           nb::hasattr(value, "__iter__") && !one_pass(value);
}

// The names the ordering pairs give (the first two elements of each; a
// malformed entry is left to the ordering step's own check).
nb::list ordering_names(nb::handle orderings) {
    // Collects names without raising, whatever the shape of the input: None, text or an iterator
    // gives an empty list. The entry ("start", "end", "note") gives "start" and "end".
    nb::list names;
    if (!names_container(orderings)) return names;
    for (nb::handle pair : orderings) {
        if (!names_container(pair)) continue;
        Py_ssize_t position = 0;
        for (nb::handle name : pair) {
            // The counter is 2 when the third element comes up, so exactly two names have been
            // taken by then. A shorter entry gives what it has.
            if (position++ == 2) break;
            names.append(name);
        }
    }
    return names;
}

// Builds the shared error text: it names the calling operation and the parameter at fault, then
// lists the unknown names and the columns that do exist, so a misspelling can be spotted from the
// message alone.
void refuse_unknown(const char *operation, const char *parameter, nb::handle unknown, nb::handle columns) {
    raise_value_error(std::string(operation) + "(): " + parameter + " names " +
                      (py_len(unknown) == 1 ? "a column" : "columns") + " that the dataset does not hold: " +
                      joined_reprs(unknown) + ". The dataset's columns are: " + joined_reprs(columns, 20) + ".");
}

}  // namespace

// Checks orderings before filter_ids, so when both hold unknown names the error is about
// orderings. The solo pipeline calls it in its constructor, which makes a wrong name fail there
// and not later, when the steps are built. The steps repeat it for callers who create them
// directly, each passing None for the argument it does not take.
void data_issues::require_known_columns(nb::handle dataset, nb::handle orderings, nb::handle filter_ids,
                                        const char *operation) {
    // With no dataset there are no columns to compare with, so the names go unchecked.
    if (dataset.is_none()) return;
    nb::list columns = dataset_columns(dataset);
    nb::list unknown = unknown_names(ordering_names(orderings), columns);
    if (py_len(unknown) > 0) refuse_unknown(operation, "orderings", unknown, columns);
    // An iterator is left unread, since checking its names would use them up before the step
    // could.
    if (one_pass(filter_ids)) return;
    unknown = unknown_names(filter_ids, columns);
    if (py_len(unknown) > 0) refuse_unknown(operation, "filter_ids", unknown, columns);
}

namespace {

// Settles at construction which identifiers execute will check. The loop runs over the dataset's
// identifier features and not over filter_ids, so the result keeps the dataset's order, and a
// filter name that is an ordinary column passes the check for unknown names but is then dropped.
void init_missing_id_step(nb::handle self, nb::handle dataset, nb::handle filter_ids, nb::handle primary_ids) {
    data_issues::require_known_columns(dataset, nb::none(), filter_ids, "TestMissingIDIssues");
    nb::setattr(self, "adataset", dataset);
    nb::setattr(self, "primary_ids", primary_ids);
    // the names as text, whichever kind of text the dataset keeps them in
    nb::list checked_ids;
    for (nb::handle name : dataset.attr("id_feature_names")) {
        // Without a filter every identifier is checked, primary ones included; primary_ids only
        // narrows the list when a filter is given.
        if (filter_ids.is_none()) {
            checked_ids.append(nb::str(name));
            continue;
        }
        // With identifiers a, b and c, filter_ids [a, b] and primary_ids [b], only a is kept. With
        // no filter_ids, all three would be.
        bool primary = !primary_ids.is_none() && py_contains(primary_ids, name);
        if (py_contains(filter_ids, name) && !primary) checked_ids.append(nb::str(name));
    }
    // The attribute holds the settled list, not the caller's argument, and may be empty.
    nb::setattr(self, "filter_ids", checked_ids);
}

// Flags each row in which a checked identifier has no value. A row that lacks two identifiers
// gives two issues, one for each.
void execute_missing_id_step(nb::handle self, nb::handle pipeline) {
    nb::object aggregate = opened_aggregate(pipeline, "missing_id");
    nb::object checked_ids = self.attr("filter_ids");
    // With no identifiers to check, the step ends with its aggregate already added but no global
    // segment reported.
    if (!truthy(checked_ids)) return;
    nb::object dataset = self.attr("adataset");
    reporting::report_global_segment(pipeline, dataset.attr("number_of_samples"));
    aggregate.attr("total_issues_tested") = nb::int_(0);
    // the rows of every identifier read at once
    nb::list records = primitives::missing_id_records(dataset, checked_ids, self.attr("primary_ids"));
    // `records` is matched to the names by position: its first entry holds the rows of the first
    // checked identifier, and so on. Both must therefore follow the order of the same list.
    Py_ssize_t position = 0;
    for (nb::handle name : checked_ids)
        for (nb::handle record : getitem(records, position++))
            file_row_issue(pipeline, aggregate, "missing_id", name, nb::none(), record);
    // One test per identifier and row: 3 identifiers over 100 samples make 300.
    aggregate.attr("total_issues_tested") = nb::int_(py_len(checked_ids)) * dataset.attr("number_of_samples");
}

// The set of (first, second) pairs: a pair given twice is checked once. An
// entry longer than two keeps its first two elements and the rest is
// ignored (such as a note); text, a dict and an entry shorter than two are
// refused.
void init_ordering_step(nb::handle self, nb::handle dataset, nb::handle orderings) {
    // The whole of `orderings` is read into a set before the names are checked. An iterator is
    // therefore read just once, and the check works on the tuples collected from it. None gives an
    // empty set, which makes execute stop early.
    nb::setattr(self, "adataset", dataset);
    nb::set pairs;
    if (!orderings.is_none())
        for (nb::handle pair : orderings) {
            std::vector<nb::object> fields = leading_record_fields(
                pair, 2, "Each entry of orderings", "a pair (lesser feature, greater feature), further elements ignored");
            // Only the first two fields form the key, so (a, b, "x") and (a, b, "y") count as one
            // pair. (b, a) is a different pair, since the order says which feature should be the
            // lesser.
            pairs.add(nb::make_tuple(fields[0], fields[1]));
        }
    // Comes after the loop, so an entry of the wrong shape is reported before any unknown column
    // name.
    data_issues::require_known_columns(dataset, pairs, nb::none(), "TestDataOrderingIssues");
    nb::setattr(self, "orderings", pairs);
}

// Asks the dataset for the rows that break each pair and files one issue per row. A row that
// breaks two pairs is filed twice, once for each.
void execute_ordering_step(nb::handle self, nb::handle pipeline) {
    nb::object aggregate = opened_aggregate(pipeline, "order_violation");
    nb::object pairs = self.attr("orderings");
    if (!truthy(pairs)) return;
    nb::object dataset = self.attr("adataset");
    reporting::report_global_segment(pipeline, dataset.attr("number_of_samples"));
    nb::object names = dataset.attr("all_feature_names");
    Py_ssize_t checked_pairs = 0;
    for (nb::handle pair : pairs) {
        auto [first, second] = unpack_to<2>(pair);
        // The constructor also accepts the target's name, but only names in all_feature_names are
        // tested here. A pair with any other name is skipped and does not add to the total.
        if (!py_contains(names, first) || !py_contains(names, second)) continue;
        // Counts the pairs really tested. Over 100 samples the total becomes 100 after the first
        // and 200 after the second; the total is written inside the loop, so it is not touched if
        // every pair is skipped.
        ++checked_pairs;
        // The first name of the pair goes in as the lesser feature and the second as the greater;
        // swapping them would reverse the rule being tested.
        nb::object rows = kw_call(dataset.attr("check_column_ordering_violations"), {},
                                  {{"lt_feature", first}, {"gt_feature", second}});
        for (nb::handle labelled_row : rows) {
            auto [label, row] = unpack_to<2>(labelled_row);
            // The issue is filed under the lesser feature with that feature's value in the row.
            // The greater feature's name and value are not part of the issue.
            file_row_issue(pipeline, aggregate, "order_violation", first, getitem(row, first),
                           getitem(row, nb::str("order_violation_id")));
        }
        // every checked pair tests every row once
        aggregate.attr("total_issues_tested") = nb::int_(checked_pairs) * dataset.attr("number_of_samples");
    }
}

// Works out which columns must agree for two rows to count as duplicates. Identifiers are left out
// by default, because a value that is unique to each row would keep any two rows from matching.
void init_duplication_step(nb::handle self, nb::handle dataset, nb::handle subset, nb::handle id_features) {
    nb::setattr(self, "dataset", dataset);
    nb::list ids = to_list(id_features.is_none() ? dataset.attr("id_feature_names") : nb::borrow(id_features));
    nb::setattr(self, "id_features", ids);
    // With features {id, a, b} and identifiers [id], the default is {a, b}. A subset given by the
    // caller is used as it stands, without removing identifiers from it; an empty one makes
    // execute return early.
    nb::object kept = subset.is_none() ? nb::object(to_set(dataset.attr("all_feature_names")) - to_set(ids))
                                       : nb::object(to_set(subset));
    nb::setattr(self, "duplicate_features_subset", kept);
}

// Leaves the search for repeated rows to the dataset and files one issue for each row it returns.
void execute_duplication_step(nb::handle self, nb::handle pipeline) {
    nb::object aggregate = opened_aggregate(pipeline, "duplicate_record");
    nb::object subset = self.attr("duplicate_features_subset");
    if (!truthy(subset)) return;
    nb::object dataset = self.attr("dataset");
    reporting::report_global_segment(pipeline, dataset.attr("number_of_samples"));
    // one fixed order of the subset's names for the whole run
    nb::list ordered = to_list(subset);
    // The list passed here is the one used below to read the values, so the dataset and the issues
    // see the features in the same order.
    nb::object rows = kw_call(dataset.attr("check_duplicate_row_violations"), {},
                              {{"duplicate_features_subset", ordered}, {"ids", self.attr("id_features")}});
    for (nb::handle labelled_row : rows) {
        auto [label, row] = unpack_to<2>(labelled_row);
        // The values are collected in the order of `ordered`, so a given position in the tuple
        // stands for the same feature in every issue of the run. The issue names no feature,
        // because the finding concerns the whole subset.
        nb::list values;
        for (nb::handle name : ordered) values.append(getitem(row, name));
        file_row_issue(pipeline, aggregate, "duplicate_record", nb::none(), nb::tuple(values),
                       getitem(row, nb::str("duplicate_record_id")));
    }
    // The rows are tested once against the subset as a whole, so the total is the number of
    // samples, not multiplied by the number of features.
    aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
}

// ------------------------------------------------------------ pipelines

// Pipeline.__init__ with no steps yet (init_steps fills them), the store
// given or a new one, and the caller's further keywords.
void init_pipeline_without_steps(nb::handle self, nb::handle parent, nb::handle store, nb::dict kwargs) {
    // Tests for truth and not just for None, so any store that counts as false is also replaced by
    // a new one.
    nb::object chosen = truthy(store) ? nb::borrow(store) : pipeline_store::store_class.get()();
    // Works on a copy so that the dictionary passed in stays unchanged. The three entries below
    // are written after copying and so replace any of the same name among the caller's keywords.
    nb::dict arguments = nb::borrow<nb::dict>(kwargs.attr("copy")());
    arguments["steps"] = nb::list();
    arguments["store"] = chosen;
    arguments["parent_pipeline"] = parent;
    call_kw(pipelines::pipeline_init.get(), nb::make_tuple(self), arguments);
}

void init_pair_pipeline(nb::handle self, nb::handle parent, nb::handle datasets, nb::handle store, nb::handle filter_ids,
                        nb::handle search_missing, nb::handle search_unknown, nb::handle identical_filter,
                        nb::handle missing_category_filter, nb::handle unknown_category_filter, nb::handle range_filter,
                        nb::dict kwargs) {
    // None and an empty sequence get the message that a pair is needed; any other length but two
    // gets the message with the count. Both checks come before the unpacking and before any
    // attribute is set.
    if (!truthy(datasets))
        raise_value_error("An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data.");
    if (py_len(datasets) != 2)
        raise_value_error("An IdentifyDataIssuesPipeline object needs exactly two datasets, a base and a comparison; " +
                          std::to_string(py_len(datasets)) + " were given.");
    // Position decides the roles: the first dataset is the base and the second is the one compared
    // with it.
    auto [base, comparison] = unpack_to<2>(datasets);
    nb::setattr(self, "exemplar_dataset", base);
    nb::setattr(self, "comparison_dataset", comparison);
    nb::setattr(self, "filter_ids", filter_ids);
    // Kept on the pipeline because the step is not built yet; init_pair_steps copies the options
    // from here to the step.
    set_search_options(self, {search_missing, search_unknown, identical_filter, missing_category_filter,
                              unknown_category_filter, range_filter});
    init_pipeline_without_steps(self, parent, store, kwargs);
}

// Builds the pipeline's single comparison step from the attributes that the constructor stored.
void init_pair_steps(nb::handle self) {
    // Steps that are already there are kept, so a second call neither rebuilds nor repeats them.
    if (truthy(self.attr("steps"))) return;
    nb::dict named;
    named["exemplar_dataset"] = self.attr("exemplar_dataset");
    named["comparison_dataset"] = self.attr("comparison_dataset");
    add_search_options(named, self);
    nb::list steps;
    steps.append(call_kw(data_issues_step_class.get(), nb::tuple(), named));
    nb::setattr(self, "steps", steps);
}

void init_solo_pipeline(nb::handle self, nb::handle dataset, nb::handle parent, nb::handle store, nb::handle filter_ids,
                        nb::handle orderings, nb::handle duplicate_subset, nb::handle primary_ids, nb::dict kwargs) {
    // Comes first, so a wrong column name raises before any attribute is set. The arguments are
    // then stored as given, and each step interprets its own.
    data_issues::require_known_columns(dataset, orderings, filter_ids, "IdentifySoloDatasetIssuesPipeline");
    nb::setattr(self, "dataset", dataset);
    nb::setattr(self, "filter_ids", filter_ids);
    nb::setattr(self, "orderings", orderings);
    nb::setattr(self, "duplicate_features_subset", duplicate_subset);
    nb::setattr(self, "primary_ids", primary_ids);
    init_pipeline_without_steps(self, parent, store, kwargs);
}

// Creates the three integrity steps in the order ordering, missing identifiers, duplicates. All
// three are always created; one without input only adds its empty aggregate when it runs.
void init_solo_steps(nb::handle self) {
    if (truthy(self.attr("steps"))) return;
    nb::object dataset = self.attr("dataset");
    nb::list steps;
    steps.append(kw_call(ordering_step_class.get(), {}, {{"adataset", dataset}, {"orderings", self.attr("orderings")}}));
    steps.append(kw_call(missing_id_step_class.get(), {},
                         {{"adataset", dataset}, {"filter_ids", self.attr("filter_ids")}, {"primary_ids", self.attr("primary_ids")}}));
    // No id_features are passed, so the step falls back on the dataset's own identifier features.
    steps.append(kw_call(duplication_step_class.get(), {},
                         {{"dataset", dataset}, {"duplicate_features_subset", self.attr("duplicate_features_subset")}}));
    nb::setattr(self, "steps", steps);
}

// ------------------------------------------------------------ binding

Sig execute_signature() {
    // Shared by the execute methods of all four steps. The handlers bound to it take `log` and the
    // further keywords but ignore them.
    return Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").stars("kwargs").returns(nb::none());
}

// The order must match both SEARCH_OPTIONS and the parameters of the functions bound to it, which
// receive the values by position. It differs from the core module's own list, where the range
// filter comes before the two category filters.
Sig search_options(Sig sig) {
    return sig.at("search_for_missing_features", "bool", nb::bool_(true))
        .at("search_for_unknown_features", "bool", nb::bool_(true))
        .at("identical_feature_filter", "Optional[Sequence[str]]", nb::none())
        .at("missing_category_feature_filter", "Optional[Sequence[str]]", nb::none())
        .at("unknown_category_feature_filter", "Optional[Sequence[str]]", nb::none())
        .at("range_feature_filter", "Optional[Sequence[str]]", nb::none());
}

void def_data_issues_step(ClassNs &step) {
    step.method("__init__",
                search_options(Sig().self().at("exemplar_dataset", "AbstractDataset", nb::none())
                                   .at("comparison_dataset", "AbstractDataset", nb::none()))
                    .stars("kwargs"),
                [](nb::handle self, nb::handle exemplar, nb::handle comparison, nb::handle missing, nb::handle unknown,
                   nb::handle identical, nb::handle missing_category, nb::handle unknown_category, nb::handle range,
                   nb::dict) {
                    // The unnamed dict takes the further keywords and drops them, so a misspelt
                    // option raises no error and leaves the default in force.
                    init_data_issues_step(self, exemplar, comparison, missing, unknown, identical, missing_category,
                                          unknown_category, range);
                });
    step.staticmethod("get_dataset_issues",
                      search_options(Sig().at("base_dataset", "AbstractDataset").at("comparison_dataset", "AbstractDataset"))
                          .returns("List[DataIssue]"),
                      get_dataset_issues, "The data issues between the two datasets.");
    step.method("execute", execute_signature(),
                [](nb::handle self, nb::handle, nb::handle pipeline, nb::dict) { execute_data_issues_step(self, pipeline); });
}

// The three parameters share one type, so the compiler cannot catch a swapped call: the caller
// must pass missing identifiers, ordering and duplication in this order.
void def_integrity_steps(ClassNs &missing_ids, ClassNs &ordering, ClassNs &duplication) {
    missing_ids.method("__init__",
                       Sig().self().at("adataset", "AbstractDataset").at("filter_ids", "Optional[List[str]]", nb::none())
                           .at("primary_ids", "Optional[List[str]]", nb::none()).stars("kwargs"),
                       [](nb::handle self, nb::handle dataset, nb::handle filter_ids, nb::handle primary_ids, nb::dict) {
                           init_missing_id_step(self, dataset, filter_ids, primary_ids);
                       });
    missing_ids.method("execute", execute_signature(),
                       [](nb::handle self, nb::handle, nb::handle pipeline, nb::dict) { execute_missing_id_step(self, pipeline); });
    // Unlike the optional arguments of the other two steps, `orderings` has no default here. It
    // has to be passed, though None is accepted and means no pairs.
    ordering.method("__init__",
                    Sig().self().at("adataset", "AbstractDataset").at("orderings", "Optional[List[Tuple[str, str]]]").stars("kwargs"),
                    [](nb::handle self, nb::handle dataset, nb::handle orderings, nb::dict) {
                        init_ordering_step(self, dataset, orderings);
                    });
    ordering.method("execute", execute_signature(),
                    [](nb::handle self, nb::handle, nb::handle pipeline, nb::dict) { execute_ordering_step(self, pipeline); });
    duplication.method("__init__",
                       Sig().self().at("dataset", "AbstractDataset")
                           .at("duplicate_features_subset", "Optional[List[str]]", nb::none())
                           .at("id_features", "Optional[List[str]]", nb::none()).stars("kwargs"),
                       [](nb::handle self, nb::handle dataset, nb::handle subset, nb::handle ids, nb::dict) {
                           init_duplication_step(self, dataset, subset, ids);
                       });
    duplication.method("execute", execute_signature(),
                       [](nb::handle self, nb::handle, nb::handle pipeline, nb::dict) { execute_duplication_step(self, pipeline); });
}

void def_pair_pipeline(ClassNs &pipeline) {
    pipeline.attr("TYPE", nb::str("data"));
    // The declared order, parent pipeline, datasets, store, filter_ids and then the search
    // options, must follow the parameters of init_pair_pipeline, which is bound directly with no
    // adapter in between.
    pipeline.method("__init__",
                    search_options(Sig().self().at("pipeline", "Optional[Pipeline]", nb::none())
                                       .at("datasets", "Optional[Tuple[AbstractDataset, AbstractDataset]]", nb::none())
                                       .at("store", "Optional[Store]", nb::none())
                                       .at("filter_ids", "Optional[List[str]]", nb::none()))
                        .stars("kwargs"),
                    &init_pair_pipeline);
    pipeline.method("init_steps", Sig().self(), &init_pair_steps);
}

void def_solo_pipeline(ClassNs &pipeline) {
    pipeline.attr("TYPE", nb::str("data"));
    // Here the dataset comes first and the parent pipeline second, whereas the two-dataset
    // pipeline takes the parent first. The keyword is `adataset`, but the value is kept as
    // `dataset`, which is the name init_solo_steps reads.
    pipeline.method("__init__",
                    Sig().self().at("adataset", "AbstractDataset").at("pipeline", "Optional[Pipeline]", nb::none())
                        .at("store", "Optional[Store]", nb::none()).at("filter_ids", "Optional[List[str]]", nb::none())
                        .at("orderings", "Optional[List[Tuple[str, str]]]", nb::none())
                        .at("duplicate_features_subset", "Optional[List[str]]", nb::none())
                        .at("primary_ids", "Optional[List[str]]", nb::none()).stars("kwargs"),
                    &init_solo_pipeline);
    pipeline.method("init_steps", Sig().self(), &init_solo_steps);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_data_issues_pipeline_data_issues_pipeline,
          "zorq_quorvel.core.pipelines.data_issues_pipeline.data_issues_pipeline") {
    m.attr("logging") = imp("logging");
    // These imports must come before the class definitions: Step and Pipeline are read back from
    // the module below as the base classes.
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    from_import(m, "zorq_quorvel.core.store", {"Store"});
    from_import(m, "zorq_quorvel.core.issues", {"Issue", "IssueAggregate", "SegmentBuilder", "DataIssue"});
    nb::object step_bases = nb::make_tuple(m.attr("Step"));
    ClassNs ordering(m, "TestDataOrderingIssues", "Rows that break a required order between two features.");
    ClassNs missing_ids(m, "TestMissingIDIssues", "Rows whose identifier feature has no value.");
    ClassNs duplication(m, "TestDataDuplicationIssues", "Rows that repeat another row over a subset of features.");
    // Attaches the methods before make_abc turns each namespace into a class.
    def_integrity_steps(missing_ids, ordering, duplication);
    // Besides naming the class in the module, this fills the holder that init_solo_steps calls to
    // create its steps. The two pipeline classes need no such holder here and are set as plain
    // module attributes.
    ordering_step_class.define(m, ordering.make_abc(step_bases));
    missing_id_step_class.define(m, missing_ids.make_abc(step_bases));
    duplication_step_class.define(m, duplication.make_abc(step_bases));
    ClassNs comparison(m, "TestDataIssuesStep", "The data issues between a base and a comparison dataset.");
    def_data_issues_step(comparison);
    // Fills the holder from which init_pair_steps creates its step.
    data_issues_step_class.define(m, comparison.make_abc(step_bases));
    nb::object pipeline_bases = nb::make_tuple(m.attr("Pipeline"));
    ClassNs solo(m, "IdentifySoloDatasetIssuesPipeline", "Integrity checks of one dataset.");
    def_solo_pipeline(solo);
    m.attr("IdentifySoloDatasetIssuesPipeline") = solo.make(pipeline_bases);
    ClassNs pair(m, "IdentifyDataIssuesPipeline", "The data issues between a base and a comparison dataset.");
    def_pair_pipeline(pair);
    m.attr("IdentifyDataIssuesPipeline") = pair.make(pipeline_bases);
}
