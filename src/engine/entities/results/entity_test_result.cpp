// Module zorq_quorvel.engine.entities.results.entity_test_result: the record
// of one run of one test and its dictionary and JSON forms.
//
// The JSON form writes special floats as the engine store does ("nan", "inf",
// "-inf"), so the published document is standard JSON. A result that is not
// a triple of frames has no features and no summary table.
#include "engine/db/serializer.h"
#include "engine/entities/rca_config/rca_config.h"
#include "engine/entities/results/entity_test_result.h"
#include "engine/entities/test_config/entity_test.h"
#include "host/host.h"

using namespace zq;

namespace {

const char *kDateFormat = "%d%m%Y%H%M%S";

bool is_frame(nb::handle value) { return zq::isinstance(value, imp("pandas.DataFrame")); }

// The element `index` of a tuple result, or None when the result is no tuple
// or too short.
nb::object result_element(nb::handle self, Py_ssize_t index) {
    nb::object result = self.attr("result");
    if (!PyTuple_Check(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) <= index) return nb::none();
    return nb::borrow(PyTuple_GET_ITEM(result.ptr(), index));
}

nb::object date_text(nb::handle moment) {
    if (moment.is_none()) return nb::str("");
    return moment.attr("strftime")(kDateFormat);
}

// Replaces every value of one column by its __name__, or leaves the column
// as it was when any value has none.
void name_column(nb::handle frame, const char *column) {
    if (!py_contains(frame.attr("columns"), nb::str(column))) return;
    nb::list names;
    try {
        for (nb::handle value : getitem(frame, nb::str(column))) names.append(value.attr("__name__"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return;
    }
    frame[column] = names;
}

void format_issue_summary(nb::handle self) {
    nb::object summary = result_element(self, 2);
    if (!is_frame(summary)) return;
    name_column(summary, "metric");
    name_column(summary, "measure");
}

nb::object without_mask(nb::handle frame) {
    nb::list mask;
    mask.append(nb::str("mask"));
    return kw_call(frame.attr("drop"), {}, {{"columns", mask}});
}

// One frame as a list of records: as pandas holds the values, or through
// pandas' JSON writer as plain JSON values.
nb::object frame_records(nb::handle frame, bool drop_mask, bool as_json) {
    if (!is_frame(frame)) return nb::dict();
    nb::object chosen = drop_mask ? without_mask(frame) : nb::borrow(frame);
    if (!as_json) return kw_call(chosen.attr("to_dict"), {}, {{"orient", nb::str("records")}});
    return imp("json.loads")(kw_call(chosen.attr("to_json"), {}, {{"orient", nb::str("records")}}));
}

nb::object result_form(nb::handle self, bool as_json) {
    nb::object result = self.attr("result");
    if (!PyTuple_Check(result.ptr())) return result;
    nb::dict frames;
    frames["segments"] = frame_records(result_element(self, 0), true, as_json);
    frames["issues"] = frame_records(result_element(self, 1), false, as_json);
    frames["issue_summary"] = frame_records(result_element(self, 2), false, as_json);
    return frames;
}

nb::object document(nb::handle self, bool as_json) {
    format_issue_summary(self);
    nb::dict entry;
    entry["run_id"] = nb::str(nb::object(self.attr("run_id")));
    entry["test_name"] = self.attr("test_name");
    entry["test_params"] = self.attr("test_params");
    entry["test_started"] = date_text(self.attr("test_started"));
    entry["test_finished"] = date_text(self.attr("test_finished"));
    entry["test_ran"] = self.attr("test_ran");
    entry["result"] = result_form(self, as_json);
    entry["pipeline"] = self.attr("pipeline");
    entry["project"] = self.attr("project");
    nb::object plan = self.attr("rca_config");
    if (as_json && !plan.is_none()) plan = imp("json.loads")(plan.attr("model_dump_json")());
    entry["rca_config"] = plan;
    return entry;
}

nb::object to_json(nb::handle self) {
    return engine_json::json_serializer_function.get()(document(self, true));
}

nb::object get_results_features(nb::handle self) {
    nb::set features;
    nb::object issues = result_element(self, 1);
    if (!is_frame(issues) || !py_contains(issues.attr("columns"), nb::str("feature"))) return features;
    for (nb::handle feature : getitem(issues, nb::str("feature")))
        if (!feature.is_none()) features.add(feature);
    return features;
}

nb::object get_test_results_summary(nb::handle self) {
    nb::object test = self.attr("test");
    if (test.is_none()) return nb::dict();
    nb::object details = test.attr("get_test_details")();
    nb::object summary = result_element(self, 2);
    details["results_summary"] = is_frame(summary) ? summary.attr("to_markdown")() : nb::str("No comptible results found");
    return details;
}

void def_forms(ClassNs &ns) {
    ns.method("__hash__", Sig().self().returns("int"), [](nb::handle self) { return self.attr("run_id").attr("int"); });
    ns.method("to_dict", Sig().self().returns(nb::str("dict[str, object]")),
              [](nb::handle self) { return document(self, false); },
              "A method that transforms the dataclass into a dictionary.\n"
              "Returns (dict): Dictionary containing the data of the object.");
    ns.method("to_json", Sig().self().returns("str"), &to_json,
              "A method that transforms the dataclass into a json.\n"
              "Returns (str): A json containing the data of the object.");
}

void def_summaries(ClassNs &ns) {
    ns.method("format_issue_summary", Sig().self().returns(nb::none()), &format_issue_summary,
              "A method that formats the 'metric' and 'measure' columns in 'issue_summary' to the respective "
              "function names.");
    ns.method("get_results_features", Sig().self().returns(nb::str("set[str]")), &get_results_features,
              "Return the features present in the issues in the result.\n\nReturns:\n    A set of feature names.");
    ns.method("get_test_results_summary", Sig().self().returns(nb::str("dict[str, object]")),
              &get_test_results_summary);
}

void def_imports(nb::module_ &m) {
    m.attr("json") = imp("json");
    m.attr("dataclass") = imp("dataclasses.dataclass");
    m.attr("datetime") = imp("datetime.datetime");
    m.attr("UUID") = imp("uuid.UUID");
    m.attr("pd") = imp("pandas");
    m.attr("DataFrame") = imp("pandas.DataFrame");
    m.attr("RCAConfig") = rca_plan::rca_config_class.get();
    m.attr("EntityTest") = test_config::entity_test_class.get();
}

}  // namespace

ZQ_MODULE(init_engine_entities_results_entity_test_result, "zorq_quorvel.engine.entities.results.entity_test_result") {
    def_imports(m);
    ClassNs ns(m, "EntityTestResult", "A dataclass that represents a test result.");
    def_forms(ns);
    def_summaries(ns);
    nb::object none = nb::none();
    nb::object result_class = ns.make_dataclass({{"run_id", "UUID"},
                                                 {"test_name", "str"},
                                                 {"test_params", "dict[str, object]"},
                                                 {"test_started", "datetime | None"},
                                                 {"test_finished", "datetime | None", none},
                                                 {"test_ran", "bool", nb::bool_(false)},
                                                 {"result", "tuple[object, object, object] | None", none},
                                                 {"pipeline", "str | None", none},
                                                 {"project", "str | None", none},
                                                 {"rca_config", "RCAConfig | None", none},
                                                 {"test", "EntityTest | None", none}});
    test_results::entity_test_result_class.define(m, result_class);
}
