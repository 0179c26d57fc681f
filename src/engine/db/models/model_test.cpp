// Module zorq_quorvel.engine.db.models.model_test: the log of executed tests.
#include "engine/db/models/declare_support.h"
#include "engine/db/models/model_test.h"

using namespace zq;
using namespace zq::engine_store;

namespace {

// The 16 raw bytes of a new random version-4 UUID, drawn for every row
// inserted without a run id.
nb::object new_run_id() { return imp("uuid.uuid4")().attr("bytes"); }

// The run id is raw bytes, which JSON cannot hold, so it leaves as Ascii85 text of at most 20
// characters for 16 bytes. Both times must be set on the row, because isoformat is called on them
// without a check for None.
nb::object test_log_json(nb::handle self) {
    nb::dict entry;
    entry["run_id"] = ascii85_text(self.attr("run_id"));
    entry["test_name"] = self.attr("test_name");
    entry["test_params"] = self.attr("test_params");
    entry["test_started"] = self.attr("test_started").attr("isoformat")();
    entry["test_finished"] = self.attr("test_finished").attr("isoformat")();
    entry["result"] = self.attr("result");
    entry["project"] = self.attr("project");
    entry["pipeline"] = self.attr("pipeline");
    return entry;
}

void def_columns(nb::module_ &m, ClassNs &ns) {
    // The function itself is handed over as the default, not its result. SQLAlchemy calls it at
    // insert time; a value drawn here would give the rows of one process the same primary key.
    nb::object run_id_default = fn(m, "_new_run_id", Sig(), &new_run_id);
    ns.attr("run_id", column(imp("sqlalchemy.LargeBinary"),
                             {{"primary_key", nb::bool_(true)}, {"default", run_id_default}}));
    ns.attr("test_name", column(imp("sqlalchemy.VARCHAR")));
    ns.attr("test_params", column(imp("sqlalchemy.JSON")));
    ns.attr("test_started", column(imp("sqlalchemy.TIMESTAMP")));
    ns.attr("test_finished", column(imp("sqlalchemy.TIMESTAMP")));
    ns.attr("result", column(imp("sqlalchemy.JSON")));
    ns.attr("project", column(imp("sqlalchemy.VARCHAR")));
    ns.attr("pipeline", column(imp("sqlalchemy.VARCHAR")));
}

}  // namespace

ZQ_MODULE(init_engine_db_models_model_test, "zorq_quorvel.engine.db.models.model_test") {
    ClassNs ns(m, "ModelTestLogs");
    def_columns(m, ns);
    ns.method("to_json", Sig().self().returns(nb::str("dict[str, object]")), &test_log_json,
              "Return this log entry as a Python Object for JSON serialisation");
    // The columns and to_json have to be in the namespace by now, since the class is built from
    // it. The masking is then set up on the finished class, before it is published under its name.
    nb::object table = make_table(ns, "test_logs");
    // a test's parameters and result may quote a store URL or an error
    sql_store::mask_when_set(table, {"test_name", "test_params", "result", "project", "pipeline"});
    model_test_logs_table.define(m, table);
}
