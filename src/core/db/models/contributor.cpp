// Module zorq_quorvel.core.db.models.contributor: users granted access to a
// project they need not own, read-only or with the right to run pipelines.
#include "core/db/models/contributor.h"
#include "core/db/models/declare_support.h"

using namespace zq;
using namespace zq::store;

namespace {

// Names of attributes, not their values. The related user and project objects are left out; their
// keys stand for them.
nb::object contributor_fields() { return nb::make_tuple("id", "user_id", "project_id", "read_only"); }

}  // namespace

ZQ_MODULE(init_core_db_models_contributor, "zorq_quorvel.core.db.models.contributor") {
    from_import(m, "sqlalchemy", {"Column", "Integer", "ForeignKey", "Boolean", "String"});
    from_import(m, "sqlalchemy.orm", {"relationship"});
    from_import(m, "zorq_quorvel.core.db.models.base", {"Base"});
    ClassNs ns(m, "Contributor");
    // The two key columns are kept in variables because the relationships below must be given the
    // same Column objects that the class maps.
    nb::object user_id = foreign_key_column(imp("sqlalchemy.Integer"), "users.id");
    nb::object project_id = foreign_key_column(imp("sqlalchemy.String"), "project.id");
    ns.attr("id", column(imp("sqlalchemy.Integer"), {{"primary_key", nb::bool_(true)}, {"index", nb::bool_(true)}}));
    ns.attr("user_id", user_id);
    ns.attr("project_id", project_id);
    // Filled in by SQLAlchemy at insert, not by the database, so a row written with plain SQL that
    // omits it holds NULL.
    ns.attr("read_only", column(imp("sqlalchemy.Boolean"), {{"default", nb::bool_(false)}}));
    // The backref puts an attribute named "users" on User, and what it lists are Contributor rows,
    // not users.
    ns.attr("user", relationship("User", {{"foreign_keys", nb::make_tuple(user_id)}, {"backref", nb::str("users")}}));
    ns.attr("project",
            relationship("Project", {{"foreign_keys", nb::make_tuple(project_id)}, {"backref", nb::str("contributors")}}));
    // Built once and captured, so each call of __json__ returns the same immutable tuple.
    nb::object fields = contributor_fields();
    ns.method("__json__", Sig().self(), [fields](nb::handle) { return fields; });
    contributor_table.define(m, make_table(ns, "contributor"));
}
