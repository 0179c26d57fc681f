// Module zorq_quorvel.core.snapshots.snapshot_scans.missing_data_scans: the
// scan of columns of the base dataset whose share of missing cells is above a
// threshold. Only nulls (None, NaN, NaT) are missing: a zero or a false is a
// value (the sparsity scan is the one that counts zeros). Columns of numbers,
// booleans and date-times are counted by a native kernel, one column per
// worker thread, with the interpreter free; other columns by pandas.
#include "core/snapshots/snapshot_scans/missing_data_scans.h"
#include "core/snapshots/snapshot_scans/scan_operation_support.h"
#include "core/snapshots/snapshot_scans/quality_scan_support.h"
#include "kernels/parallel.h"

using namespace zq;
namespace K = zq::kernels;

namespace {

const char *const ISSUE_NAME = "missing_data_above_threshold";

// The tested columns: all features then the target, or those `features`
// names (the target last when it is named).
nb::list tested_columns(nb::handle dataset, nb::handle features) {
    // Returns the columns themselves, not their names. The target is taken from the dataset's
    // `target`, not looked up in all_features.
    nb::object all_features = dataset.attr("all_features");
    nb::object target_name = dataset.attr("target_name");
    nb::list columns;
    // None means everything, but an empty list does not: it yields no columns, and so an empty
    // result.
    if (features.is_none()) {
        for (nb::handle name : all_features.attr("columns")) columns.append(getitem(all_features, name));
        columns.append(dataset.attr("target"));
        return columns;
    }
    bool with_target = false;
    for (nb::handle name : features) {
        if (py_eq(name, target_name)) {
            // Only noted here and appended after the loop. With "income" as the target, ["income",
            // "age"] gives age and then income, and naming the target twice still adds it once.
            with_target = true;
            continue;
        }
        columns.append(getitem(all_features, name));
    }
    if (with_target) columns.append(dataset.attr("target"));
    return columns;
}

// Missing cells per column: native columns counted on the cores.
std::vector<int64_t> missing_counts(nb::handle columns) {
    // Collected while the interpreter lock is held, because the columns are Python objects. The
    // workers below then read the buffers alone.
    std::vector<quality::ColumnBuffer> buffers;
    for (nb::handle column : columns) buffers.push_back(quality::series_buffer(column));
    std::vector<int64_t> counts(buffers.size(), 0);
    {
        // No Python object may be touched in this block. Each worker writes only the slot of its
        // own column in a vector sized beforehand, so no lock is needed. Slots of columns without
        // a native buffer stay 0 until the loop below fills them.
        nb::gil_scoped_release release;
        K::parallel_for(buffers.size(), [&](size_t index) {
            if (buffers[index].native) counts[index] = K::count_nulls_and_zeros(buffers[index].column).missing;
        });
    }
    size_t index = 0;
    for (nb::handle column : columns) {
        if (!buffers[index].native) counts[index] = nb::cast<int64_t>(column.attr("isna")().attr("sum")());
        // Advances for native columns too; otherwise the counts would no longer line up with the
        // columns.
        ++index;
    }
    return counts;
}

// Gives the missing share per column name, from a calculation hook if there is one for the
// dataset, else by counting the columns here.
nb::object calculate_missing_data_statistics(nb::handle snapshot, nb::handle features) {
    nb::object dataset = snapshot.attr("dataset");
    nb::object hook = quality::calculation_hook("missing_data", dataset);
    // A hook replaces the whole calculation. It is asked for first, so a dataset whose columns are
    // not in this process can still be scanned when it has one. Its dict is returned as it is.
    if (!hook.is_none()) {
        nb::object result = hook(dataset);
        // Subclasses of dict pass, other mappings do not.
        if (!PyDict_Check(result.ptr()))
            raise_value_error("Missing data calculation must return a dictionary. Handler " + quality::hook_name(hook) +
                              " returned a " + quality::type_text(result) + ".");
        return result;
    }
    if (!quality::columns_in_process(dataset))
        raise_type_error("No missing calculation handler for " + quality::backend_text(dataset) + ".");
    nb::list columns = tested_columns(dataset, features);
    std::vector<int64_t> counts = missing_counts(columns);
    int64_t rows = nb::cast<int64_t>(dataset.attr("number_of_samples"));
    nb::dict fractions;
    size_t index = 0;
    for (nb::handle column : columns) {
        // With 30 missing cells in 120 rows the fraction is 0.25. Without rows there is no share
        // to speak of, so the value is NaN and not 0, which would read as a complete column.
        double fraction = rows == 0 ? std::nan("") : (double)counts[index] / (double)rows;
        fractions[column.attr("name")] = nb::float_(fraction);
        ++index;
    }
    return fractions;
}

// Checks the requested features before any counting, then turns the fractions into issues and
// aggregates against the threshold and wraps them with a single segment.
nb::object execute(nb::handle cls, nb::handle snapshot, nb::handle threshold, nb::handle features) {
    snapshot_scans::require_execute_features(cls, snapshot, features);
    nb::object log = cls.attr("log");
    log.attr("info")(nb::str("Calculating missing data statistics for  the base dataset of snapshot {}.")
                         .format(snapshot.attr("name")));
    nb::object fractions = calculate_missing_data_statistics(snapshot, features);
    log.attr("info")(nb::str("Missing data fraction map = ") + nb::str(fractions));
    nb::object segment = quality::tagged_segment(quality::tag_set({"missing_data"}));
    quality::FeatureIssues found = quality::feature_issues(ISSUE_NAME, threshold, fractions, threshold);
    log.attr("info")(nb::str("Found {} issues of type \"missing data above threshold\" where threshold = {}.")
                         .format(found.issues.size(), threshold));
    return quality::scan_result(segment, found.issues, found.aggregates);
}

nb::dict scan_parameters(nb::handle cls) {
    namespace p = snapshot_scans::missing_data_parameters;
    nb::dict parameters;
    // Read from the class and not from the declaration, so a subclass that sets its own
    // DEFAULT_MISSING_THRESHOLD reports that value.
    parameters[p::threshold.name] = cls.attr("DEFAULT_MISSING_THRESHOLD");
    snapshot_scans::add_default(parameters, snapshot_scans::shared_parameters::feature_names);
    return parameters;
}

// ------------------------------------------------------------ binding

// The class's default threshold (declared in missing_data_scans.h); the
// snapshot method scan_missing_data keeps a default of its own.
nb::object default_missing_threshold() {
    // The one source for both the class attribute and the number in the help text of execute.
    return snapshot_scans::default_of(snapshot_scans::missing_data_parameters::threshold, nb::handle());
}

std::string execute_doc() {
    return "Report the features of the snapshot's dataset whose share of missing values (None, NaN, NaT) is\n"
           "above threshold.\n\n"
           "Parameters:\n"
           "    snapshot: the snapshot whose dataset is scanned\n"
           "    threshold=" + zq::str(default_missing_threshold()) +
           " (DEFAULT_MISSING_THRESHOLD): a share above this value is an issue. The\n"
           "        snapshot method Snapshot.scan_missing_data has a default of its own (see its help).\n"
           "    features=None: names of the features to scan; None: every feature\n";
}

void def_scan(nb::module_ &m) {
    ClassNs scan(m, "MissingDataScan", "Class for missing data snapshot scans.");
    scan.attr("DEFAULT_MISSING_THRESHOLD", default_missing_threshold());
    drift::def_scan_identity(scan, "scan_missing_data", "MISSING_DATA",
                             "Scan for missing data issues. This scans the base dataset for missing data issues. An "
                             "missing data issue is the result of the dataset having a feature with missing data "
                             "fraction above the specified threshold. ");
    // The parameters of the lambda follow missing_data_parameters::execute, threshold before
    // features. The trailing dict takes further keywords and is ignored.
    nb::object body = scan.function(
        "execute",
        snapshot_scans::execute_parameters(Sig().cls().kw("snapshot"), snapshot_scans::missing_data_parameters::execute, m)
            .stars("_")
            .returns("ScanResult"),
        [](nb::handle cls, nb::handle snapshot, nb::handle threshold, nb::handle features, nb::dict) {
            return execute(cls, snapshot, threshold, features);
        },
        execute_doc().c_str());
    drift::install_configured(scan, "scan_missing_data", body);
    scan.classmethod("get_scan_parameters", Sig().cls(), &scan_parameters);
    // Published as a static method, so the fractions can be had without running the scan. Called
    // this way, the feature check made in execute does not take place.
    scan.staticmethod("calculate_missing_data_statistics",
                      Sig().a("snapshot").a("features", nb::none()).returns("Dict[str, float]"),
                      &calculate_missing_data_statistics);
    // Takes its base class from the module, which is why bind_scan_names has to run before
    // def_scan.
    snapshot_scans::missing_data_scan.define(m, scan.make(m.attr("AbstractSnapshotScan")));
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_missing_data_scans,
          "zorq_quorvel.core.snapshots.snapshot_scans.missing_data_scans") {
    m.attr("__doc__") = "Missing data snapshot scan.";
    drift::bind_scan_names(m);
    def_scan(m);
}
