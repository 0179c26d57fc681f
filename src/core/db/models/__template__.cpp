// Module zorq_quorvel.core.db.models.__template__: the pattern after which
// new table classes of the core store are written.
#include "core/db/models/declare_support.h"

using namespace zq;
using namespace zq::store;

namespace {

// Set as the module's __doc__ below, so the naming rule can be read from the interpreter too.
const char *kTemplateDoc =
    "\nBlank Template for new models.\n\n"
    "Name a model after what it records (Model rather than ModelRecord); a module that also uses a\n"
    "domain object of the same name imports the table class with the suffix Record.\n";

// Fills the namespace first and makes the class last, because the base's metaclass maps the
// columns it finds in the namespace at that moment.
void def_template_table(nb::module_ &m) {
    ClassNs ns(m, "Template");
    ns.attr("id", column(imp("sqlalchemy.Integer"), {{"primary_key", nb::bool_(true)}}));
    ns.attr("name", column(imp("sqlalchemy.String"), {{"nullable", nb::bool_(true)}}));
    // The default is the function itself, not a time, so SQLAlchemy calls it for each insert.
    ns.attr("created", column(imp("sqlalchemy.TIMESTAMP"), {{"default", utcnow()}}));
    // Set on UPDATE alone: a new row holds NULL here until its first change.
    ns.attr("modified", column(imp("sqlalchemy.TIMESTAMP"), {{"onupdate", utcnow()}}));
    m.attr("Template") = make_table(ns, "template");
}

}  // namespace

ZQ_MODULE(init_core_db_models_template, "zorq_quorvel.core.db.models.__template__") {
    m.attr("__doc__") = kTemplateDoc;
    from_import(m, "datetime", {"datetime"});
    from_import(m, "sqlalchemy", {"TIMESTAMP", "Column", "Integer", "String"});
    from_import(m, "zorq_quorvel.core.db.models.base", {"Base"});
    def_template_table(m);
}
