// Module zorq_quorvel.core.pipelines.pipeline_steps.utils: the one routine
// through which every root-cause step reports the segments of a grown tree on
// its pipeline. Each labelled segment becomes a Segment (the pipeline keeps
// one per business rule and unions their tags), each critical one also an
// Issue, and the step's aggregate counts what was tested and what was found.
#include "core/pipelines/pipeline_steps/utils.h"
#include "core/pipelines/pipeline.h"
#include "core/issues/issues.h"
#include "host/host.h"

using namespace zq;

namespace {

// The tag every reported segment carries: the metric's name, else the
// measure's, else none.
nb::object segment_tag(nb::handle metric, nb::handle measure) {
    if (!metric.is_none()) return metric.attr("__name__");
    if (!measure.is_none()) return measure.attr("__name__");
    return nb::none();
}

nb::object built_segment(nb::handle label, nb::handle business_rule, nb::handle summary,
                         nb::handle tag) {
    zq::issues::SegmentRecord builder;
    builder.name = nb::borrow(label);
    builder.business_rule = nb::borrow(business_rule);
    builder.set_mask(summary.attr("business_rule_or_mask"));
    builder.raw_business_rule = nb::borrow(summary.attr("raw_business_rule"));
    builder.parent_business_rule = nb::borrow(summary.attr("parent_business_rule"));
    // the summary's own count stands, whatever the mask's sum was
    builder.number_of_samples = nb::borrow(summary.attr("number_of_samples"));
    builder.total_number_of_samples = nb::borrow(summary.attr("total_number_of_samples"));
    if (!tag.is_none()) {
        nb::set tags;
        tags.add(tag);
        builder.tags = nb::borrow(tags);
    }
    return builder.make();
}

nb::object built_issue(nb::handle issue_name, nb::handle segment_name, nb::handle threshold,
                       nb::handle score, nb::handle feature, nb::handle metric, nb::handle measure) {
    zq::issues::IssueRecord builder;
    builder.name = nb::borrow(issue_name);
    builder.segment = nb::borrow(segment_name);
    builder.threshold = nb::borrow(threshold);
    if (!metric.is_none()) builder.with_metric(metric, score);
    if (!measure.is_none()) builder.with_measure(measure, score);
    if (!feature.is_none()) builder.feature = nb::borrow(feature);
    return builder.make();
}

}  // namespace

void zq::segment_reports::update_segments(nb::handle segment_masks, nb::handle segment_business_rules,
                                          nb::handle all_segments, nb::handle critical_segments, nb::handle pipeline,
                                          nb::handle issue_name, nb::handle threshold_interval, nb::handle feature,
                                          nb::handle metric, nb::handle measure, nb::handle issue_aggregate) {
    nb::object tag = segment_tag(metric, measure);
    // the labels are read once, so a mapping changed by a callee is not walked
    nb::list labels = nb::list(segment_masks);
    for (nb::handle label : labels) {
        nb::object business_rule = getitem(segment_business_rules, label);
        nb::object summary = getitem(all_segments, business_rule);
        nb::object segment = built_segment(label, business_rule, summary, tag);
        nb::object segment_name = pipelines::add_segment(pipeline, segment);
        if (py_contains(critical_segments, business_rule)) {
            nb::object issue = built_issue(issue_name, segment_name, threshold_interval,
                                           summary.attr("score"), feature, metric, measure);
            pipelines::add_issue(pipeline, issue);
            if (!issue_aggregate.is_none()) zq::issues::add_issue_found(issue_aggregate, issue);
        } else if (!issue_aggregate.is_none()) {
            zq::issues::add_issue_tested(issue_aggregate);
        }
    }
}

namespace {

// ------------------------------------------------------------ binding

void def_update_segments(nb::module_ &m) {
    m.attr("update_segments") = fn(
        m, "update_segments",
        Sig().at("segment_masks", "Dict[int, SegmentSummary]")
            .at("segment_business_rules", "Dict[int, str]")
            .at("all_segments", "SegmentSummaryDict")
            .at("critical_segments", "SegmentSummaryDict")
            .at("pipeline", "Pipeline")
            .at("issue_name", "str")
            .at("athreshold_interval", "Tuple[float, float]")
            .at("feature", "Optional[str]", nb::none())
            .at("metric", "Optional[Callable]", nb::none())
            .at("measure", "Optional[Callable]", nb::none())
            .at("issue_aggregate", "Optional[IssueAggregate]", nb::none())
            .returns(nb::none()),
        &segment_reports::update_segments,
        {"", "",
         "Reports the labelled segments of a tree on the pipeline: every label as a segment, every critical one "
         "also as an issue, counted on the aggregate."});
}

}  // namespace

ZQ_MODULE(init_core_pipelines_pipeline_steps_utils, "zorq_quorvel.core.pipelines.pipeline_steps.utils") {
    from_import(m, "zorq_quorvel.core.issues", {"IssueBuilder", "SegmentBuilder"});
    def_update_segments(m);
}
