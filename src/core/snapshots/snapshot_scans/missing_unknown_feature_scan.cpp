// Module zorq_quorvel.core.snapshots.snapshot_scans.missing_unknown_feature_scan:
// the scan of categories present in only one of a snapshot's two datasets. A
// category of the base dataset that the comparison dataset lacks is missing;
// one that only the comparison dataset holds is unknown.
#include "core/snapshots/snapshot_scans/missing_unknown_feature_scan.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/compared_features_support.h"
#include "core/issues/issues.h"
#include "host/records.h"
#include "core/snapshots/snapshot_scans/scan_operation_support.h"
#include "core/snapshots/snapshot_scans/quality_scan_support.h"

#include <cmath>

using namespace zq;

namespace {

// Each of the two texts names both the issues and their aggregate, so the two always agree.
const char *const MISSING = "Missing Category";
const char *const UNKNOWN = "Unknown Category";

// The categorical features in the dataset's order, then the target if it is categorical. Both
// datasets are listed this way, each by its own idea of what is categorical.
nb::list categorical_columns(nb::handle dataset) {
    nb::list names = drift::as_list(dataset.attr("categorical_features"));
    if (truthy(dataset.attr("target_categorical"))) names.append(dataset.attr("target_name"));
    return names;
}

// The categorical columns of the base dataset (those asked for) that the
// comparison dataset lacks, holds as a column of another type or holds as
// values of another kind: their categories cannot be compared.
std::vector<drift::NotCompared> comparison_gaps(nb::handle snapshot, nb::handle features) {
    // Works in two passes: the first gathers the columns that are categorical on both sides and
    // asks for their kinds, the second finds a reason for each base column that cannot be
    // compared.
    nb::object base = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
    nb::list comparison_names = categorical_columns(comparison);
    // the kinds of every shared column read at once from each dataset
    primitives::FactsRequest kinds;
    for (nb::handle name : categorical_columns(base))
        if ((features.is_none() || py_contains(features, name)) && py_contains(comparison_names, name))
            kinds.kinds.append(name);
    // The same request goes to both datasets, one call each, so the number of calls does not grow
    // with the columns.
    primitives::ColumnFacts base_kinds = primitives::column_facts(base, kinds);
    primitives::ColumnFacts comparison_kinds = primitives::column_facts(comparison, kinds);
    std::vector<drift::NotCompared> gaps;
    for (nb::handle name : categorical_columns(base)) {
        if (!features.is_none() && !py_contains(features, name)) continue;
        std::string reason;
        // Kinds were requested only for names that are categorical on both sides, so only those
        // are compared by kind. For the others the lists of the comparison dataset decide between
        // a column of another type and an absent one.
        if (py_contains(comparison_names, name))
            reason = datasets::kind_gap(py_contains(base_kinds.text, name), py_contains(comparison_kinds.text, name));
        else if (py_contains(comparison.attr("feature_names"), name) || py_eq(comparison.attr("target_name"), name))
            reason = "it is not categorical in the comparison dataset";
        else
            reason = "it is missing from the comparison dataset";
        // An empty reason means that the column can be compared.
        if (!reason.empty()) gaps.push_back({nb::borrow(name), reason});
    }
    return gaps;
}

// Run at both entry points before the comparison dataset is used, so that its absence gives a
// clear ValueError and not a failed attribute lookup on None.
void require_comparison(nb::handle snapshot) {
    if (snapshot.attr("comparison_dataset").is_none())
        raise_value_error("A missing or unknown category scan requires a snapshot with a comparison dataset.");
}

// The categories of a column as a set in which every NaN is one value: the
// NaN of one dataset is a distinct object from the other's, and a set tells
// such floats apart (NaN equals nothing), so a column missing values on both
// sides would report NaN as both a missing and an unknown category.
nb::set categories_of(nb::handle read) {
    nb::set categories;
    // One object stands in for every NaN. Set lookup tests identity before equality, so this
    // object is found in another set that holds it, although NaN does not equal itself.
    nb::object nan = imp("math.nan");
    for (nb::handle category : to_set(read)) {
        bool is_nan = false;
        // Python floats, among them numpy.float64, which derives from float, are tested directly.
        // The other numpy floats, such as float32, are not Python floats and go through
        // numpy.isnan. Every other category is kept as it is.
        if (PyFloat_Check(category.ptr())) {
            is_nan = std::isnan(PyFloat_AsDouble(category.ptr()));
        } else if (zq::isinstance(category, imp("numpy.floating"))) {
            is_nan = truthy(imp("numpy.isnan")(category));
        }
        categories.add(is_nan ? nan : nb::borrow(category));
    }
    return categories;
}

// The categories of each compared feature that one dataset holds and the
// other lacks, the features in `gaps` left out.
nb::object categories_apart(nb::handle snapshot, nb::handle features, const std::vector<drift::NotCompared> &gaps) {
    // Returns a pair of dicts by feature. The first holds (only in base, only in comparison) as
    // sets, the second the number of categories each dataset holds, in the same order.
    nb::object base = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
    nb::list comparison_names = categorical_columns(comparison);
    nb::dict categories, counts;
    primitives::FactsRequest request;
    // The base dataset leads: a column that is categorical only in the comparison dataset is not
    // compared.
    for (nb::handle name : categorical_columns(base)) {
        if (!py_contains(comparison_names, name)) continue;
        if (!features.is_none() && !py_contains(features, name)) continue;
        bool left_out = false;
        for (const drift::NotCompared &gap : gaps) left_out = left_out || py_eq(gap.name, name);
        if (!left_out) request.categories.append(name);
    }
    // a back end that compares the categories itself hands over only those
    // of one dataset the other lacks, and how many each holds
    std::vector<primitives::CategoryGaps> gaps_found;
    // True means that the back end did the comparison, and gaps_found then answers
    // request.categories position by position. Otherwise the full category sets are read and
    // compared below.
    if (primitives::category_gaps(base, comparison, request.categories, gaps_found)) {
        Py_ssize_t at = 0;
        for (nb::handle name : request.categories) {
            const primitives::CategoryGaps &found = gaps_found[(size_t)at++];
            // Passed through categories_of as well, so both paths give sets of the same form.
            categories[name] = nb::make_tuple(categories_of(found.only_base), categories_of(found.only_comparison));
            counts[name] = nb::make_tuple(nb::int_(found.base_count), nb::int_(found.comparison_count));
        }
        return nb::make_tuple(categories, counts);
    }
    // the categories of every compared column read at once from each dataset
    primitives::ColumnFacts base_read = primitives::column_facts(base, request);
    primitives::ColumnFacts comparison_read = primitives::column_facts(comparison, request);
    for (nb::handle name : request.categories) {
        if (!categories.contains(name)) categories[name] = nb::make_tuple(nb::set(), nb::set());
        nb::set base_categories = categories_of(nb::object(base_read.categories[name]));
        nb::set comparison_categories = categories_of(nb::object(comparison_read.categories[name]));
        // Counted after all NaN have become one. Base {a, b, NaN} and comparison {b, c, NaN} give
        // counts (3, 3), missing {a} and unknown {c}.
        if (!counts.contains(name)) counts[name] = nb::make_tuple(base_categories.size(), comparison_categories.size());
        // These refer to the very sets stored in the tuple, so adding to them below fills the
        // result without storing it again.
        nb::object missing = getitem(getitem(categories, name), 0), unknown = getitem(getitem(categories, name), 1);
        for (nb::handle category : base_categories)
            if (!comparison_categories.contains(category)) missing.attr("add")(category);
        for (nb::handle category : comparison_categories)
            if (!base_categories.contains(category)) unknown.attr("add")(category);
    }
    return nb::make_tuple(categories, counts);
}

// The function published to Python: the same comparison that execute makes, returned as plain
// dicts. Features that cannot be compared are left out of the result, without the report that
// execute gives.
nb::object find_missing_and_unknown_categories(nb::handle snapshot, nb::handle features) {
    require_comparison(snapshot);
    return categories_apart(snapshot, features, comparison_gaps(snapshot, features));
}

// The single segment of the result, marked global and with an empty mask. Its sample count is that
// of the dataset passed in, which for execute is the base dataset.
nb::object global_segment(nb::handle dataset) {
    zq::issues::SegmentRecord builder;
    builder.name = nb::str("all");
    builder.tags = nb::borrow(quality::tag_set({"unknown value", "missing value"}));
    builder.business_rule = nb::str("all");
    builder.set_mask(nb::list());
    builder.number_of_samples = nb::borrow(dataset.attr("number_of_samples"));
    builder.is_global = true;
    return builder.make();
}

// Validates the request, finds what cannot be compared, compares the rest, and makes one issue per
// category found on one side only.
nb::object execute(nb::handle cls, nb::handle snapshot, nb::handle features) {
    snapshot_scans::require_execute_features(cls, snapshot, features);
    nb::object log = cls.attr("log");
    log.attr("info")(nb::str("Searching for missing/unknown categories {}.").format(snapshot.attr("name")));
    require_comparison(snapshot);
    // Worked out once and used twice: reported to the user, and passed on so that the comparison
    // leaves out exactly the features reported.
    std::vector<drift::NotCompared> gaps = comparison_gaps(snapshot, features);
    drift::ComparisonGaps reported = drift::report_gaps(log, "missing_or_unknown_feature_category",
                                                        nb::str("category"), gaps);
    auto [category_sets, category_counts] = unpack_to<2>(categories_apart(snapshot, features, gaps));
    log.attr("info")(nb::str("Missing/Unknown Category Map = ") + nb::str(category_sets));
    nb::object segment = global_segment(snapshot.attr("dataset"));
    nb::object aggregate_type = zq::issues::issue_aggregate_class.get();
    // Both aggregates are made before anything is found, so the result holds the two of them even
    // when there are no issues.
    nb::object missing_aggregate = kw_call(aggregate_type, {}, {{"name", nb::str(MISSING)}, {"threshold", nb::make_tuple(0, 0)}});
    nb::object unknown_aggregate = kw_call(aggregate_type, {}, {{"name", nb::str(UNKNOWN)}, {"threshold", nb::make_tuple(0, 0)}});
    nb::list missing_issues, unknown_issues;
    int64_t missing_total = 0, unknown_total = 0;
    // One record serves all issues. This works because `report` sets the same four fields on every
    // call; a field set only sometimes would carry over into the next issue.
    zq::issues::IssueRecord builder;
    // Adds the same issue object to the list and to the aggregate, which keeps the two in step.
    auto report = [&](const char *name, nb::handle feature, nb::handle category, nb::list &issues, nb::handle aggregate) {
        builder.name = nb::str(name);
        builder.feature = nb::borrow(feature);
        builder.value = nb::borrow(category);
        builder.segment = nb::str("all");
        nb::object issue = builder.make();
        issues.append(issue);
        zq::issues::add_issue_found(aggregate, issue);
    };
    for (nb::handle entry : category_sets.attr("items")()) {
        auto [feature, sets] = unpack_to<2>(entry);
        auto [missing, unknown] = unpack_to<2>(sets);
        auto [missing_count, unknown_count] = unpack_to<2>(getitem(category_counts, feature));
        for (nb::handle category : missing) report(MISSING, feature, category, missing_issues, missing_aggregate);
        // Every category of the base dataset counts as one test for a missing category, and every
        // one of the comparison dataset as a test for an unknown one. A base column with 5
        // categories, 2 of them absent from the other side, adds 2 issues and 5 tests.
        missing_total += nb::cast<int64_t>(missing_count);
        for (nb::handle category : unknown) report(UNKNOWN, feature, category, unknown_issues, unknown_aggregate);
        unknown_total += nb::cast<int64_t>(unknown_count);
    }
    // Set after the loop, because it replaces whatever total the aggregate holds by then with the
    // number of categories compared.
    missing_aggregate.attr("total_issues_tested") = nb::int_(missing_total);
    unknown_aggregate.attr("total_issues_tested") = nb::int_(unknown_total);
    log.attr("info")(nb::str("Found {} issues where features had missing categories.").format(missing_issues.size()));
    log.attr("info")(nb::str("Found {} issues where features had unknown categories.").format(unknown_issues.size()));
    // Not a copy: both names refer to one Python list, so missing_issues grows with the appends
    // below. Its size has to be logged before this point.
    nb::list issues = missing_issues;
    for (nb::handle issue : unknown_issues) issues.append(issue);
    nb::list aggregates;
    aggregates.append(missing_aggregate);
    aggregates.append(unknown_aggregate);
    return drift::with_gaps(quality::scan_result(segment, issues, aggregates), reported);
}

// ------------------------------------------------------------ binding

void def_scan(nb::module_ &m) {
    ClassNs scan(m, "MissingUnknownFeatureCategoryScan", "Class for missing and unknown category snapshot scans.");
    scan.attr("SCAN_NAME", nb::str("missing_or_unknown_feature_category"));
    scan.attr("log", logger("missing_or_unknown_feature_category"));
    // The feature names are the one parameter passed on. Further keywords land in the trailing
    // dict and are ignored.
    nb::object body = scan.function(
        "execute",
        snapshot_scans::execute_parameters(Sig().cls().kw("snapshot"),
                                           snapshot_scans::missing_unknown_category_parameters::all, m)
            .stars("_")
            .returns("ScanResult"),
        [](nb::handle cls, nb::handle snapshot, nb::handle features, nb::dict) { return execute(cls, snapshot, features); });
    drift::install_configured(scan, "missing_or_unknown_feature_category", body);
    drift::def_scan_getters(scan, "MISSING_DATA",
                            "Scan for missing and unknown categories. This compares the categories of every "
                            "categorical feature (and a categorical target) of the base dataset with those of the "
                            "comparison dataset: a category found only in the base dataset is missing, one found "
                            "only in the comparison dataset is unknown.");
    scan.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) {
        nb::dict parameters;
        // Walks the same list that the signature of execute is built from, so a parameter added
        // there is reported here too.
        for (const snapshot_scans::ScanParameter *parameter : snapshot_scans::missing_unknown_category_parameters::all)
            snapshot_scans::add_default(parameters, *parameter);
        return parameters;
    });
    // Creates the class from the AbstractSnapshotScan found in the module, and defines it under
    // the object that the header declares for other C++ code.
    snapshot_scans::missing_unknown_feature_category_scan.define(m, scan.make(m.attr("AbstractSnapshotScan")));
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_missing_unknown_feature_scan,
          "zorq_quorvel.core.snapshots.snapshot_scans.missing_unknown_feature_scan") {
    m.attr("__doc__") = "Missing and unknown category snapshot scan.";
    // Has to come before def_scan, which looks up its base class in the module.
    drift::bind_scan_names(m);
    // Python callers find the function under the name spelled in these strings, which differs from
    // the C++ name. Leaving out `features` passes None, which compares every column that is
    // categorical in both datasets.
    m.attr("find_missing_and_unknown_categoies") =
        fn(m, "find_missing_and_unknown_categoies", Sig().a("snapshot").a("features", nb::none()),
           &find_missing_and_unknown_categories);
    def_scan(m);
}
