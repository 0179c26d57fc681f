// Module zorq_quorvel.core.issues.data_issues: findings about the data itself
// (unknown categories, values out of range ...) and their builder.
#include "core/issues/builder.h"

using namespace zq;

ZQ_MODULE(init_core_issues_data_issues, "zorq_quorvel.core.issues.data_issues") {
    zq::ClassNs dins(m, "DataIssue");
    m.attr("DataIssue") = dins.make_dataclass(
        {
            {"name", "str"},
            {"feature", "str"},
            {"value", "str | float"},
            {"segment", "str"},
        },
        /*frozen=*/true);

    zq::ClassNs b(m, "DataIssueBuilder");
    issues::init_by_reset(b);
    b.method("reset", Sig().self(), [](Args &a) {
        nb::object self = a[0];
        self.attr("issue_name") = nb::none();
        self.attr("feature_name") = nb::none();
        self.attr("segment") = nb::none();
        self.attr("value") = nb::none();
        return self;
    });
    issues::setters(b, {
                           {"add_issue_name", "issue_name", "str", "issue_name"},
                           {"add_feature_name", "issue_name", "str", "feature_name"},
                           {"add_segment", "asegment_name", "str", "segment"},
                           {"add_value", "value", "str | float", "value"},
                       });
    issues::build_from(b, m, "DataIssue",
                       {{"name", "issue_name"}, {"feature", "feature_name"}, {"segment", "segment"}, {"value", "value"}});
    m.attr("DataIssueBuilder") = b.make();
}
