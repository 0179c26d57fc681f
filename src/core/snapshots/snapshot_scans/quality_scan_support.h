// What the data-quality scans (duplicate rows, missing data, categories,
// outliers, sparsity) share: the column buffers their kernels read, the one
// global segment and the checks of the calculation hooks.
#pragma once

#include "core/calculation_handlers.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/backend.h"
#include "core/datasets/pandas/column_buffers_support.h"
#include "core/snapshots/snapshot_scans/drift_threshold_support.h"
#include "host/arrays.h"
#include "kernels/data_quality.h"

#include <cstring>
#include <string>
#include <vector>

namespace zq::quality {

namespace K = zq::kernels;

// The column buffers the kernels read (see column_buffers_support.h).
using column_buffers::ColumnBuffer;
using column_buffers::array_buffer;
using column_buffers::series_buffer;

// The one global segment of a data-quality scan.
inline nb::object tagged_segment(nb::handle tags) {
    zq::issues::SegmentRecord builder;
    builder.name = nb::str("all");
    builder.tags = nb::borrow(tags);
    builder.business_rule = nb::str("all");
    builder.set_mask(nb::list());
    return builder.make();
}

inline nb::set tag_set(std::initializer_list<const char *> tags) {
    nb::set set;
    for (const char *tag : tags) set.add(nb::str(tag));
    return set;
}

inline nb::object scan_result(nb::handle segment, nb::handle issues, nb::handle aggregates) {
    nb::list segments;
    segments.append(segment);
    return kw_call(snapshot_scans::scan_result_class.get(), {},
                   {{"segments", segments}, {"issues", issues}, {"aggregate_issues", aggregates}, {"metrics", nb::dict()}});
}

// The issues of a per-feature scan: one issue, named `issue_name` and bounded
// by (0, threshold), for each (feature, measure) pair of `measures` whose
// measure is above `limit`, every other feature counted as tested. Returns the
// issues and the list holding the one aggregate.
struct FeatureIssues {
    nb::list issues;
    nb::list aggregates;
};

inline FeatureIssues feature_issues(const char *issue_name, nb::handle threshold, nb::handle measures,
                                    nb::handle limit) {
    nb::object bounds = nb::make_tuple(0, threshold);
    nb::object aggregate =
        kw_call(issues::issue_aggregate_class.get(), {}, {{"name", nb::str(issue_name)}, {"threshold", bounds}});
    zq::issues::IssueRecord builder;
    FeatureIssues found;
    for (nb::handle entry : measures.attr("items")()) {
        auto [feature, measure] = unpack_to<2>(entry);
        // a NaN measure compares false: never an issue
        if (py_gt(measure, limit)) {
            builder = zq::issues::IssueRecord();
            builder.feature = nb::borrow(feature);
            builder.with_measure(nb::none(), measure);
            builder.name = nb::str(issue_name);
            builder.segment = nb::str("all");
            builder.threshold = nb::borrow(bounds);
            nb::object issue = builder.make();
            found.issues.append(issue);
            zq::issues::add_issue_found(aggregate, issue);
        } else {
            zq::issues::add_issue_tested(aggregate);
        }
    }
    found.aggregates.append(aggregate);
    return found;
}

// The hook registered for the calculation and the dataset's exact type, or None.
inline nb::object calculation_hook(const char *calculation, nb::handle dataset) {
    return calculation::get_calculation_handler(nb::str(calculation), dataset.type());
}

// Whether the kernels read the dataset's columns in place: its back end keeps
// its rows in this process. Any other back end answers a data-quality scan
// through the calculation it registers.
inline bool columns_in_process(nb::handle dataset) {
    return primitives::rows_of(dataset) == primitives::Rows::InProcess;
}

inline std::string backend_text(nb::handle dataset) { return zq::str(dataset.attr("data_backend")); }

inline std::string type_text(nb::handle value) { return zq::str(nb::borrow(value.type())); }

inline std::string hook_name(nb::handle hook) { return zq::str(nb::getattr(hook, "__name__", nb::str(zq::repr(hook).c_str()))); }

}  // namespace zq::quality
