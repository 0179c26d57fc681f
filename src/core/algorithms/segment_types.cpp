// Module zorq_quorvel.core.algorithms.segment_types: the record in which a
// segment tree hands back one segment, and the listing type that keys such
// records by the segment's rule.
#include "core/algorithms/segment_types.h"
#include "host/host.h"

using namespace zq;

namespace {

nb::object make_segment_summary(nb::module_ &m) {
    nb::list fields;
    fields.append(nb::make_tuple("business_rule_or_mask", annotation("Union[str, list, np.ndarray, None]")));
    fields.append(nb::make_tuple("score", annotation("Any")));
    fields.append(nb::make_tuple("number_of_samples", annotation("int")));
    fields.append(nb::make_tuple("total_number_of_samples", annotation("int")));
    fields.append(nb::make_tuple("raw_business_rule", annotation("str")));
    fields.append(nb::make_tuple("parent_business_rule", annotation("Optional[str]")));
    nb::object summary = imp("typing.NamedTuple")("SegmentSummary", fields);
    // the last two fields have defaults
    summary.attr("__new__").attr("__defaults__") = nb::make_tuple(nb::str(""), nb::none());
    nb::dict defaults;
    defaults["raw_business_rule"] = nb::str("");
    defaults["parent_business_rule"] = nb::none();
    summary.attr("_field_defaults") = defaults;
    summary.attr("__module__") = m.attr("__name__");
    return summary;
}

}  // namespace

ZQ_MODULE(init_core_algorithms_segment_types, "zorq_quorvel.core.algorithms.segment_types") {
    trees::segment_summary_class.define(m, make_segment_summary(m));
    m.attr("SegmentSummaryDict") = getitem(imp("typing.Dict"), nb::make_tuple(imp("builtins.str"), m.attr("SegmentSummary")));
}
