// Module zorq_quorvel.core.db.models.model: the records of the models that
// snapshots are taken of.
#include "core/db/models/model.h"
#include "core/db/models/declare_support.h"

using namespace zq;
using namespace zq::store;

ZQ_MODULE(init_core_db_models_model, "zorq_quorvel.core.db.models.model") {
    m.attr("__doc__") = "Model record representing a users model";
    ClassNs ns(m, "Model");
    // shortuuid's function is passed uncalled, so each inserted row without an id draws a key of
    // its own.
    ns.attr("id", column(imp("sqlalchemy.String"), {{"primary_key", nb::bool_(true)}, {"default", short_key()}}));
    ns.attr("architecture", column(imp("sqlalchemy.String")));
    ns.attr("label", column(imp("sqlalchemy.String")));
    ns.attr("created", column(imp("sqlalchemy.TIMESTAMP"), {{"default", utcnow()}}));
    nb::object table = make_table(ns, "model");
    // Databases normally treat NULLs in a unique index as different from each other. With NULL
    // read as the empty text, a second row of architecture "x" and label NULL is refused.
    unique_natural_key(table, "ux_model_architecture_label", {"architecture", "label"}, true);
    model_table.define(m, table);
}
