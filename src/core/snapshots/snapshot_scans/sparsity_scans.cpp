// Module zorq_quorvel.core.snapshots.snapshot_scans.sparsity_scans: the scan of
// the share of cells of the base dataset (every feature column and the
// target) that hold zero or a missing value. Columns of numbers, booleans and
// date-times are counted by a native kernel, one column per worker thread,
// with the interpreter free; other columns by pandas.
#include "core/snapshots/snapshot_scans/sparsity_scans.h"
#include "core/issues/issues.h"
#include "core/snapshots/snapshot_scans/quality_scan_support.h"
#include "kernels/parallel.h"

using namespace zq;
namespace K = zq::kernels;

namespace {

// Reduces the whole dataset to one density and tests it against one threshold, so a scan yields at
// most one issue. execute gets the density from calculate_sparsity_density, which prefers a
// registered hook and otherwise counts cells itself. The outcome is packed with one segment and
// one aggregate, which shares this name with the issue. def_scan exposes both functions on the
// Python class.
const char *const ISSUE_NAME = "sparsity_density_above_threshold";

// Zero or missing cells of a column pandas counts: a text cell never equals 0.
int64_t pandas_sparse_cells(nb::handle column) {
    nb::object missing = column.attr("isna")();
    nb::object zeros = column.attr("eq")(0);
    // The "or" counts a cell once, and keeps a missing cell counted where a nullable column's
    // comparison with 0 gives NA. An object column [0, None, "a", 5] gives 2.
    return nb::cast<int64_t>(missing.attr("__or__")(zeros).attr("sum")());
}

nb::object calculate_sparsity_density(nb::handle snapshot) {
    nb::object dataset = snapshot.attr("dataset");
    // A hook wins even when the columns could be read in process.
    nb::object hook = quality::calculation_hook("sparsity", dataset);
    if (!hook.is_none()) {
        nb::object result = hook(dataset);
        // Float subclasses such as numpy.float64 pass; an int is refused, even 0 or 1.
        if (!PyFloat_Check(result.ptr()))
            raise_value_error("Sparsity density calculation must be a float. Handler " + quality::hook_name(hook) +
                              " returned a " + quality::type_text(result) + ".");
        return result;
    }
    if (!quality::columns_in_process(dataset))
        raise_type_error("No sparsity calculation handler for " + quality::backend_text(dataset) + ".");
    nb::object all_features = dataset.attr("all_features");
    nb::list columns;
    for (nb::handle name : all_features.attr("columns")) columns.append(getitem(all_features, name));
    // The target weighs like one more feature, in the count and in the number of cells.
    columns.append(dataset.attr("target"));
    std::vector<quality::ColumnBuffer> buffers;
    for (nb::handle column : columns) buffers.push_back(quality::series_buffer(column));
    // One slot per column, so the workers write to separate elements and need no lock.
    std::vector<int64_t> sparse(buffers.size(), 0);
    {
        // The worker body must touch no Python object while the interpreter is released; columns
        // without a native buffer are left for the loop below, which holds it again.
        nb::gil_scoped_release release;
        K::parallel_for(buffers.size(), [&](size_t index) {
            if (!buffers[index].native) return;
            K::NullZeroCounts counts = K::count_nulls_and_zeros(buffers[index].column);
            sparse[index] = counts.missing + counts.zeros;
        });
    }
    int64_t total = 0;
    size_t index = 0;
    // Buffers were filled in the order of this list, so index must advance with each column,
    // native or not.
    for (nb::handle column : columns) {
        total += buffers[index].native ? sparse[index] : pandas_sparse_cells(column);
        ++index;
    }
    // Converting before multiplying avoids integer overflow. 100 rows of 3 features and the target
    // make 400 cells; 380 sparse ones give 0.95. A dataset without rows gives NaN.
    double cells = (double)nb::cast<int64_t>(dataset.attr("number_of_samples")) * (double)columns.size();
    return nb::float_(cells == 0 ? std::nan("") : (double)total / cells);
}

nb::object execute(nb::handle cls, nb::handle snapshot, nb::handle threshold) {
    nb::object log = cls.attr("log");
    log.attr("info")(nb::str("Calculating sparsity density for base dataset of snapshot {}.").format(snapshot.attr("name")));
    nb::object density = calculate_sparsity_density(snapshot);
    log.attr("info")(nb::str("Sparsity density = ") + nb::str(density));
    nb::object segment = quality::tagged_segment(quality::tag_set({"sparsity"}));
    nb::object bounds = nb::make_tuple(0, threshold);
    // Made before the test and returned either way, so a passing scan still reports its aggregate.
    nb::object aggregate = kw_call(zq::issues::issue_aggregate_class.get(), {}, {{"name", nb::str(ISSUE_NAME)}, {"threshold", bounds}});
    nb::list issues;
    // The comparison is strict: with threshold 0.9, a density of 0.95 is an issue and exactly 0.9
    // is not. NaN compares false and counts as tested.
    if (py_gt(density, threshold)) {
        zq::issues::IssueRecord builder;
        builder.name = nb::str(ISSUE_NAME);
        builder.with_measure(nb::none(), density);
        builder.segment = nb::str("all");
        builder.threshold = nb::borrow(bounds);
        nb::object issue = builder.make();
        issues.append(issue);
        zq::issues::add_issue_found(aggregate, issue);
    } else {
        zq::issues::add_issue_tested(aggregate);
    }
    log.attr("info")(nb::str("Found {} issues of type \"sparsity density above threshold\" where threshold = {}.")
                         .format(issues.size(), threshold));
    nb::list aggregates;
    aggregates.append(aggregate);
    return quality::scan_result(segment, issues, aggregates);
}

// ------------------------------------------------------------ binding

void def_scan(nb::module_ &m) {
    ClassNs scan(m, "SparsityScan", "Class for sparsity snapshot scans.");
    drift::def_scan_identity(scan, "scan_sparsity", "SPARSITY",
                             "Scan for sparsity issues. This scans the base dataset for sparsity issues. An sparsity "
                             "issue (failed non-sparsity test) is the result of the dataset having a sparsity above the "
                             "specified threshold. ");
    // The lambda's last argument receives the further keywords and drops them.
    nb::object body = scan.function(
        "execute",
        snapshot_scans::execute_parameters(Sig().cls().kw("snapshot"), snapshot_scans::sparsity_parameters::all, m)
            .stars("_")
            .returns("ScanResult"),
        [](nb::handle cls, nb::handle snapshot, nb::handle threshold, nb::dict) { return execute(cls, snapshot, threshold); });
    drift::install_configured(scan, "scan_sparsity", body);
    // Each call fills a new dict, here {"threshold": 0.9}, so a caller may change it freely.
    scan.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) {
        nb::dict parameters;
        snapshot_scans::add_default(parameters, snapshot_scans::sparsity_parameters::threshold);
        return parameters;
    });
    // Lets Python callers get the density without a scan. execute calls the C++ function directly,
    // so overriding this method in a subclass does not change what execute measures.
    scan.staticmethod("calculate_sparsity_density", Sig().a("snapshot").returns("float"),
                      &calculate_sparsity_density);
    snapshot_scans::sparsity_scan.define(m, scan.make(m.attr("AbstractSnapshotScan")));
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_sparsity_scans, "zorq_quorvel.core.snapshots.snapshot_scans.sparsity_scans") {
    m.attr("__doc__") = "Sparsity snapshot scan.";
    // Must come before def_scan, which reads AbstractSnapshotScan from the module as the base
    // class.
    drift::bind_scan_names(m);
    def_scan(m);
}
