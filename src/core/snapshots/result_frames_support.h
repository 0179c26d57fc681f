// The three data frames of a scan's result: segments, issues and issue
// aggregates, one column per field of their records.
//
// A frame has its columns whether or not the scan found anything, so
// `issues["feature"]` works on an empty result too. The measure and metric
// of an issue or aggregate are shown by name, so the columns sort, compare
// and print as text.
#pragma once

#include "core/issues/issues.h"
#include "host/host.h"

namespace zq::snapshots {

// The field names of a record class, in declaration order.
inline nb::list dataclass_field_names(nb::handle record_class) {
    nb::list names;
    for (nb::handle field : imp("dataclasses.fields")(record_class)) names.append(field.attr("name"));
    return names;
}

// A function shown by its name; anything else unchanged.
inline nb::object shown_by_name(nb::handle value) {
    if (!value.is_none() && PyCallable_Check(value.ptr()) && nb::hasattr(value, "__name__")) return value.attr("__name__");
    return nb::borrow(value);
}

// pd.DataFrame(records), with the fields of `record_class` as columns when
// there is no record, and the measure and metric columns by name.
inline nb::object records_frame(nb::handle records, nb::handle record_class) {
    nb::object frame_type = imp("pandas.DataFrame");
    nb::list listed = nb::borrow<nb::list>(imp("builtins.list")(records));
    if (listed.size() == 0) return frame_type(nb::arg("columns") = dataclass_field_names(record_class));
    nb::object frame = frame_type(listed);
    for (const char *column : {"measure", "metric"}) {
        if (!py_contains(frame.attr("columns"), nb::str(column))) continue;
        nb::list names;
        for (nb::handle value : frame[column].attr("tolist")()) names.append(shown_by_name(value));
        set_frame_column(frame, nb::str(column), names);
    }
    return frame;
}

// The three frames of (segments, issues, aggregates); `issue_class` gives the
// issue columns of a result without issues.
inline nb::object result_frames(nb::handle segments, nb::handle issues, nb::handle aggregates, nb::handle issue_class) {
    return nb::make_tuple(records_frame(segments, issues::segment_class.get()), records_frame(issues, issue_class),
                          records_frame(aggregates, issues::issue_aggregate_class.get()));
}

inline nb::object result_frames(nb::handle segments, nb::handle issues, nb::handle aggregates) {
    return result_frames(segments, issues, aggregates, issues::issue_class.get());
}

}  // namespace zq::snapshots
