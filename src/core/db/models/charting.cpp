// Module zorq_quorvel.core.db.models.charting: the chart summary tables, one
// histogram summary per dataset content and the per-feature data profiles.
//
// Both tables are keyed by the dataset's content hash. A profile's hash is a
// foreign key to "data.hash" in the mapping on every store. "data.hash" is not
// unique (several data rows may share a content), and a database-level key onto
// a non-unique column is invalid: PostgreSQL refuses it, and SQLite's own
// integrity tools (PRAGMA foreign_key_check) stop at it. So the key is written
// into no database; SQLite files that hold it have their table made again
// without it by a migration, keeping its rows. A summary is kept once per hash:
// the unique index makes a concurrent second insert of the same content a no-op.
#include "core/db/models/charting.h"
#include "core/db/models/declare_support.h"

using namespace zq;
using namespace zq::store;

namespace {

const nb::object &local_now() { return imp("datetime.datetime.now"); }

void def_chart_submission(nb::module_ &m) {
    ClassNs ns(m, "ChartSubmission", "Record whether chart summary data has been submitted for a given dataset");
    ns.attr("id", column(imp("sqlalchemy.Integer"), {{"primary_key", nb::bool_(true)}}));
    ns.attr("hash", column(imp("sqlalchemy.String")));
    ns.attr("created", column(imp("sqlalchemy.TIMESTAMP"), {{"default", local_now()}}));
    ns.attr("summary", column(imp("sqlalchemy.JSON")));
    nb::object unique_hash =
        kw_call(imp("sqlalchemy.Index"), {nb::str("ux_chartsubmission_hash"), nb::str("hash")}, {{"unique", nb::bool_(true)}});
    ns.attr("__table_args__", nb::make_tuple(unique_hash));
    chart_submission_table.define(m, make_table(ns, "chartsubmission"));
}

void def_data_feature_profile(nb::module_ &m) {
    ClassNs ns(m, "DataFeatureProfile", "Record data profile for a feature in a dataset");
    ns.attr("id", column(imp("sqlalchemy.Integer"), {{"primary_key", nb::bool_(true)}}));
    ns.attr("hash", column(imp("sqlalchemy.String")));
    ns.attr("created", column(imp("sqlalchemy.TIMESTAMP"), {{"default", local_now()}}));
    ns.attr("feature", column(imp("sqlalchemy.String")));
    ns.attr("condition", column(imp("sqlalchemy.String")));
    ns.attr("type", column(imp("sqlalchemy.Integer")));
    ns.attr("distinct_values", column(imp("sqlalchemy.Integer")));
    ns.attr("maximum_value", column(imp("sqlalchemy.Float")));
    ns.attr("minimum_value", column(imp("sqlalchemy.Float")));
    ns.attr("num_missing_values", column(imp("sqlalchemy.Integer"), {{"default", nb::int_(0)}}));
    ns.attr("percentage_missing_values", column(imp("sqlalchemy.Float"), {{"default", nb::float_(0.0)}}));
    nb::object data_hash_key = imp("sqlalchemy.ForeignKeyConstraint")(nb::make_tuple("hash"), nb::make_tuple("data.hash"));
    // in the mapping only: no database is named, so no CREATE TABLE writes it
    ns.attr("__table_args__", nb::make_tuple(kw_call(data_hash_key.attr("ddl_if"), {}, {{"dialect", nb::tuple()}})));
    data_feature_profile_table.define(m, make_table(ns, "datafeatureprofile"));
}

}  // namespace

ZQ_MODULE(init_core_db_models_charting, "zorq_quorvel.core.db.models.charting") {
    def_chart_submission(m);
    def_data_feature_profile(m);
}
