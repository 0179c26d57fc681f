// zorq_quorvel.core.issues.issues as C++: the issue and segment records.
#pragma once

#include "host/host.h"

namespace zq::issues {

inline constexpr PackageModule issues_module{"zorq_quorvel.core.issues.issues"};
inline ModuleObject issue_class{issues_module, "Issue"};
inline ModuleObject issue_aggregate_class{issues_module, "IssueAggregate"};
inline ModuleObject segment_class{issues_module, "Segment"};
inline ModuleObject segment_builder_class{issues_module, "SegmentBuilder"};
inline ModuleObject issue_builder_class{issues_module, "IssueBuilder"};
// DEFAULT_ISSUE_LIMIT: how many issues a scan stores unless told otherwise
inline ModuleObject default_issue_limit{issues_module, "DEFAULT_ISSUE_LIMIT"};

// An issue as a scan or pipeline makes it: the fields are filled in C++ and
// made into the module's Issue once, by make(). The defaults are those the
// IssueBuilder starts from (NaN values, the threshold (0.0, 1.0)); the
// builder's build() makes its issue through this record too.
struct IssueRecord {
    nb::object name, feature, segment, measure, measure_value, metric, metric_value, threshold, value, record,
        error_overview, impact_analysis, recommended_actions, potential_causes;
    IssueRecord();
    // the fields of an Issue, for a record made from it; an object that
    // keeps the name and the feature under other attributes (IssueBuilder's
    // issue_name and feature_name) names them
    static IssueRecord of(nb::handle issue, const char *name_key = "name", const char *feature_key = "feature");
    IssueRecord &with_measure(nb::handle callable, nb::handle measured) {
        measure = nb::borrow(callable);
        measure_value = nb::borrow(measured);
        return *this;
    }
    IssueRecord &with_metric(nb::handle callable, nb::handle measured) {
        metric = nb::borrow(callable);
        metric_value = nb::borrow(measured);
        return *this;
    }
    // one end of the threshold, the other kept
    IssueRecord &with_lower_threshold(nb::handle lower);
    IssueRecord &with_upper_threshold(nb::handle upper);
    nb::object make() const;
};

// A segment as a scan or pipeline makes it, made into the module's Segment
// once, by make(). set_mask() counts a boolean mask's rows into
// number_of_samples, as SegmentBuilder.add_mask does.
struct SegmentRecord {
    nb::object name, business_rule, raw_business_rule, parent_business_rule, mask, tags, number_of_samples,
        total_number_of_samples;
    bool is_global = false;
    SegmentRecord();
    SegmentRecord &set_mask(nb::handle rows);
    nb::object make() const;
};

// IssueAggregate.add_issue_found and add_issue_tested, for the scans.
void add_issue_found(nb::handle aggregate, nb::handle issue);
void add_issue_tested(nb::handle aggregate);

// find_segment_parent(segment, segment_list): the segment of the list whose
// raw rule is the segment's parent rule, or None.
nb::object find_segment_parent(nb::handle segment, nb::handle segment_list);

}  // namespace zq::issues
