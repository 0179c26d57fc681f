// Module zorq_quorvel.core.issues.data_issues: findings about the data itself
// (unknown categories, values out of range ...) and their builder.
#include "core/issues/builder_support.h"
#include "core/issues/data_issues.h"

using namespace zq;

namespace {

nb::object reset_data_issue_builder(nb::handle self) {
    // Every attribute build reads is set here, so a builder on which no setter was called still
    // builds, with None in all four fields.
    for (const char *attr : {"issue_name", "feature_name", "segment", "value"}) self.attr(attr) = nb::none();
    return nb::borrow(self);
}

void def_data_issue(nb::module_ &m) {
    // The equality method has to be added before make_dataclass creates the class from this
    // namespace.
    ClassNs record(m, "DataIssue");
    issues::def_record_equality(record);
    issues::data_issue_class.define(m, record.make_dataclass(
        {
            {"name", "str"},
            {"feature", "str"},
            {"value", "str | float"},
            {"segment", "str"},
        },
        /*frozen=*/true));
}

void def_data_issue_builder(nb::module_ &m) {
    ClassNs builder(m, "DataIssueBuilder");
    issues::def_init_by_reset(builder);
    builder.method("reset", Sig().self(), &reset_data_issue_builder);
    // The second entry of a row is the name keyword callers must use:
    // add_feature_name(issue_name="age") stores "age" in feature_name.
    issues::def_setters(builder, {
                                     {"add_issue_name", "issue_name", "str", "issue_name"},
                                     {"add_feature_name", "issue_name", "str", "feature_name"},
                                     {"add_segment", "asegment_name", "str", "segment"},
                                     {"add_value", "value", "str | float", "value"},
                                 });
    // The arguments follow the field order of DataIssue, with value before segment. The builder is
    // not reset afterwards, so a second build gives an equal record and a reused builder keeps its
    // old values until reset is called.
    builder.method("build", Sig().self().returns(nb::str("DataIssue")), [](nb::handle self) {
        return issues::data_issue(self.attr("issue_name"), self.attr("feature_name"), self.attr("value"),
                                  self.attr("segment"));
    });
    issues::data_issue_builder_class.define(m, builder.make());
}

}  // namespace

ZQ_MODULE(init_core_issues_data_issues, "zorq_quorvel.core.issues.data_issues") {
    def_data_issue(m);
    def_data_issue_builder(m);
}
