// Module zorq_quorvel.engine.utils.semver_pydantic: semantic versions as a
// field type of pydantic records.
//
// From JSON only a text is accepted; from Python a `Version` (kept as is) or
// a text. Texts are parsed strictly (major.minor.patch with optional
// pre-release and build parts). Dumps write the canonical text, except a
// Python-mode dump, which keeps the `Version`.
#include "engine/utils/semver_pydantic.h"
#include "host/host.h"

using namespace zq;

namespace {

// str, then Version.parse: a text that does not parse is a validation error
// carrying the parser's message.
nb::object text_schema() {
    nb::object core = imp("pydantic_core.core_schema");
    nb::list steps;
    steps.append(core.attr("str_schema")());
    steps.append(core.attr("no_info_plain_validator_function")(imp("semver.Version").attr("parse")));
    return core.attr("chain_schema")(steps);
}

// pydantic's hook: the schema is the same whatever the source type and handler
nb::object version_core_schema(nb::handle /*cls*/, nb::handle /*source_type*/, nb::handle /*handler*/) {
    nb::object core = imp("pydantic_core.core_schema");
    nb::list choices;
    choices.append(core.attr("is_instance_schema")(imp("semver.Version")));
    choices.append(text_schema());
    return kw_call(core.attr("json_or_python_schema"), {},
                   {{"json_schema", text_schema()},
                    {"python_schema", core.attr("union_schema")(choices)},
                    {"serialization", core.attr("to_string_ser_schema")()}});
}

nb::object version_json_schema(nb::handle /*cls*/, nb::handle /*core_schema*/, nb::handle handler) {
    return handler(imp("pydantic_core.core_schema.str_schema")());
}

}  // namespace

ZQ_MODULE(init_engine_utils_semver_pydantic, "zorq_quorvel.engine.utils.semver_pydantic") {
    m.attr("Version") = imp("semver.Version");
    ClassNs ns(m, "_VersionPydanticAnnotation");
    ns.classmethod("__get_pydantic_core_schema__", Sig().cls().a("_source_type").a("_handler"), &version_core_schema);
    ns.classmethod("__get_pydantic_json_schema__", Sig().cls().a("_core_schema").a("handler"), &version_json_schema);
    nb::object annotation_class = ns.make();
    m.attr("_VersionPydanticAnnotation") = annotation_class;
    semver::semantic_version_type.define(
        m, getitem(imp("typing.Annotated"), nb::make_tuple(imp("semver.Version"), annotation_class)));
}
