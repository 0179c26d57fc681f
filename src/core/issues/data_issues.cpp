// Module zorq_quorvel.core.issues.data_issues: findings about the data itself
// (unknown categories, values out of range ...) and their builder.
#include "host/host.h"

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
    b.method("__init__", Sig().self(), [](Args &a) {
        a[0].attr("reset")();
        return nb::none();
    });
    b.method("reset", Sig().self(), [](Args &a) {
        nb::object self = a[0];
        self.attr("issue_name") = nb::none();
        self.attr("feature_name") = nb::none();
        self.attr("segment") = nb::none();
        self.attr("value") = nb::none();
        return self;
    });
    b.method("add_issue_name", Sig().self().at("issue_name", "str"), [](Args &a) {
        a[0].attr("issue_name") = a[1];
        return a[0];
    });
    b.method("add_feature_name", Sig().self().at("issue_name", "str"), [](Args &a) {
        a[0].attr("feature_name") = a[1];
        return a[0];
    });
    b.method("add_segment", Sig().self().at("asegment_name", "str"), [](Args &a) {
        a[0].attr("segment") = a[1];
        return a[0];
    });
    b.method("add_value", Sig().self().at("value", "str | float"), [](Args &a) {
        a[0].attr("value") = a[1];
        return a[0];
    });
    b.method("build", Sig().self().returns(nb::str("DataIssue")), [m](Args &a) {
        nb::object self = a[0];
        nb::dict kw;
        kw["name"] = self.attr("issue_name");
        kw["feature"] = self.attr("feature_name");
        kw["segment"] = self.attr("segment");
        kw["value"] = self.attr("value");
        return call_kw(m.attr("DataIssue"), nb::tuple(), kw);
    });
    m.attr("DataIssueBuilder") = b.make();
}
