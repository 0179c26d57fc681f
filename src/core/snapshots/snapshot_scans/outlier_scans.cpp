// Module zorq_quorvel.core.snapshots.snapshot_scans.outlier_scans: the count,
// per continuous column of the base dataset (the target too when it is
// continuous), of the values whose absolute z-score exceeds a threshold. The
// columns are counted by a native kernel, one column per worker thread, with
// the interpreter free.
#include "core/snapshots/snapshot_scans/outlier_scans.h"
#include "core/snapshots/snapshot_scans/scan_operation_support.h"
#include "core/snapshots/snapshot_scans/quality_scan_support.h"
#include "kernels/parallel.h"

using namespace zq;
namespace K = zq::kernels;

namespace {

// Used twice in execute, as the tag of the result's segment and as the name handed to
// feature_issues, so both change together.
const char *const ISSUE_NAME = "zscore_above_threshold";

// Starts from the dataset's continuous features, puts a continuous target last, then narrows by
// the caller's names. The result keeps the dataset's order, and a requested name that is not
// continuous is dropped silently: with continuous a and b and a continuous target y, asking for y,
// color and a gives a, y.
nb::list counted_columns(nb::handle dataset, nb::handle features) {
    nb::list columns = drift::as_list(dataset.attr("continuous_features"));
    if (truthy(dataset.attr("is_target_continuous")())) columns.append(dataset.attr("target_name"));
    // None means no narrowing, while an empty list matches no name and leaves nothing to count.
    if (features.is_none()) return columns;
    nb::list kept;
    for (nb::handle name : columns)
        if (py_contains(features, name)) kept.append(name);
    return kept;
}

// The column's values as a buffer of numbers: a column of another dtype is
// converted to float64 first (values that are no numbers then fail).
quality::ColumnBuffer numeric_buffer(nb::handle values) {
    quality::ColumnBuffer buffer = quality::series_buffer(values);
    // Only a native, non-boolean buffer without a missing marker goes to the kernel as it is. The
    // rest take the float64 road below, where missing entries become NaN and booleans 0.0 or 1.0.
    if (buffer.native && buffer.column.view.kind != K::NumKind::Bool && !buffer.column.missing_marker) return buffer;
    nb::object converted = imp("numpy.asarray")(values.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = imp("numpy.nan")));
    return quality::array_buffer(converted);
}

// Gives a dict from column name to outlier count, from the back end's own hook where there is one,
// else from the native kernel. With no column left to count, the kernel road returns an empty
// dict.
nb::object calculate_outliers_per_feature(nb::handle dataset, nb::handle threshold, nb::handle features) {
    nb::list columns = counted_columns(dataset, features);
    nb::object hook = quality::calculation_hook("get_outliers_by_zscore", dataset);
    if (!hook.is_none()) {
        // The hook receives the already narrowed column list, not the caller's features. Its
        // answer is checked only for being a dict and is returned unchanged.
        nb::object result = kw_call(hook, {dataset, threshold}, {{"features", columns}});
        if (!PyDict_Check(result.ptr()))
            raise_value_error("Outlier calculation must return a dictionary. Handler " + quality::hook_name(hook) +
                              " returned a " + quality::type_text(result) + ".");
        return result;
    }
    // Tested after the hook, since a dataset whose columns are held elsewhere can be counted by a
    // hook alone.
    if (!quality::columns_in_process(dataset))
        raise_type_error("No feature outlier handler for " + quality::backend_text(dataset) + ".");
    nb::object target_name = dataset.attr("target_name");
    // All columns are read and converted here, while the interpreter is still held, because this
    // calls into Python. Buffers follow the order of columns.
    std::vector<quality::ColumnBuffer> buffers;
    for (nb::handle name : columns) {
        nb::object values = py_eq(name, target_name) ? nb::object(dataset.attr("target"))
                                                     : nb::object(dataset.attr("feature")(name));
        buffers.push_back(numeric_buffer(values));
    }
    double limit = nb::cast<double>(nb::float_(threshold));
    // Sized before the loop so that each worker writes only the element of its own column and no
    // lock is needed.
    std::vector<int64_t> counts(buffers.size(), 0);
    {
        // Nothing inside this block may touch a Python object; the threshold is already a plain
        // double, and the names are looked up again only after the block ends.
        nb::gil_scoped_release release;
        K::parallel_for(buffers.size(), [&](size_t index) {
            counts[index] = K::count_outliers(buffers[index].column, limit, std::nan("")).outliers;
        });
    }
    nb::dict outliers;
    // Position ties a count to its name: counts[i] belongs to buffers[i], which was read from
    // columns[i].
    for (size_t index = 0; index < buffers.size(); ++index) outliers[columns[index]] = nb::int_(counts[index]);
    return outliers;
}

nb::object execute(nb::handle cls, nb::handle snapshot, nb::handle threshold, nb::handle features) {
    snapshot_scans::require_execute_features(cls, snapshot, features);
    nb::object log = cls.attr("log");
    log.attr("info")(nb::str("Calculating number of outliers (using zscore) for the base dataset of snapshot {}.")
                         .format(snapshot.attr("name")));
    // Calls the C++ function directly, so replacing the module's calculate_outliers_per_feature
    // attribute does not alter what execute runs.
    nb::object counts = calculate_outliers_per_feature(snapshot.attr("dataset"), threshold, features);
    log.attr("info")(nb::str("Number of outliers per feature =  ") + nb::str(counts));
    nb::object segment = quality::tagged_segment(quality::tag_set({ISSUE_NAME}));
    quality::FeatureIssues found = quality::feature_issues(ISSUE_NAME, threshold, counts, nb::int_(0));
    log.attr("info")(nb::str("Found {} features with outliers using zscore with threshold {}.").format(found.issues.size(), threshold));
    return quality::scan_result(segment, found.issues, found.aggregates);
}

nb::dict scan_parameters(nb::handle cls) {
    namespace p = snapshot_scans::outlier_parameters;
    nb::dict parameters;
    // Read from the class at call time, so a subclass that overrides the attribute reports its own
    // threshold.
    parameters[p::threshold.name] = cls.attr("DEFAULT_OUTLIER_THRESHOLD");
    snapshot_scans::add_default(parameters, snapshot_scans::shared_parameters::feature_names);
    return parameters;
}

// ------------------------------------------------------------ binding

void def_scan(nb::module_ &m) {
    ClassNs scan(m, "OutlierScan", "Class for outlier snapshot scans.");
    scan.attr("SCAN_NAME", nb::str("outlier_scan"));
    scan.attr("DEFAULT_OUTLIER_THRESHOLD", snapshot_scans::default_of(snapshot_scans::outlier_parameters::threshold, m));
    scan.attr("log", logger("outlier_scan"));
    // Additional keyword arguments are collected in the trailing dict and ignored, so execute does
    // not reject a name it does not know.
    nb::object body = scan.function(
        "execute",
        snapshot_scans::execute_parameters(Sig().cls().kw("snapshot"), snapshot_scans::outlier_parameters::all, m)
            .stars("_")
            .returns("ScanResult"),
        [](nb::handle cls, nb::handle snapshot, nb::handle threshold, nb::handle features, nb::dict) {
            return execute(cls, snapshot, threshold, features);
        });
    drift::install_configured(scan, "outlier_scan", body);
    drift::def_scan_getters(scan, "OUTLIER",
                            "Scan for outliers using zscore. This scans the base dataset for featureswhich have "
                            "outliers. An outlier is defined as a feature sample which hasa zscore above the "
                            "specified threshold.");
    scan.classmethod("get_scan_parameters", Sig().cls(), &scan_parameters);
    // Comes last because make builds the class from what the namespace has gathered above.
    snapshot_scans::outlier_scan.define(m, scan.make(m.attr("AbstractSnapshotScan")));
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_outlier_scans, "zorq_quorvel.core.snapshots.snapshot_scans.outlier_scans") {
    m.attr("__doc__") = "Outlier snapshot scan.";
    // Has to precede def_scan, which takes AbstractSnapshotScan from the module as its base class.
    drift::bind_scan_names(m);
    m.attr("calculate_outliers_per_feature") =
        fn(m, "calculate_outliers_per_feature",
           Sig().a("dataset").at("threshold", "float").a("features", nb::none()).returns("Dict[str, int]"),
           &calculate_outliers_per_feature);
    def_scan(m);
}
