// Module zorq_quorvel.core.db.models.data: the dataset records of the core
// store ("data") and the configuration in force when each was recorded
// ("dataconfig").
#include "core/db/models/data.h"
#include "core/db/models/declare_support.h"

using namespace zq;
using namespace zq::store;

namespace {

nb::object def_data_config(nb::module_ &m) {
    ClassNs ns(m, "DataConfig");
    ns.attr("id", column(imp("sqlalchemy.String"), {{"primary_key", nb::bool_(true)}, {"default", short_key()}}));
    ns.attr("data_id", foreign_key_column(imp("sqlalchemy.String"), "data.id"));
    ns.attr("config_details", column(imp("sqlalchemy.JSON")));
    ns.attr("data", relationship("Data", {{"back_populates", nb::str("config")}}));
    return make_table(ns, "dataconfig");
}

void def_data(nb::module_ &m, nb::handle DataConfig) {
    ClassNs ns(m, "Data");
    ns.attr("id", column(imp("sqlalchemy.String"), {{"primary_key", nb::bool_(true)}, {"default", short_key()}}));
    ns.attr("name", column(imp("sqlalchemy.String")));
    ns.attr("hash", column(imp("sqlalchemy.String")));
    // profiles belong to the content hash; the join names the profile's hash
    // as the referring side, as stores without the database key need
    ns.attr("feature_profiles",
            relationship("DataFeatureProfile", {{"primaryjoin", nb::str("foreign(DataFeatureProfile.hash) == Data.hash")},
                                                {"backref", nb::str("data")}}));
    ns.attr("config", relationship("DataConfig", {{"uselist", nb::bool_(false)}, {"back_populates", nb::str("data")}}));
    nb::dict annotations;
    annotations["config"] = getitem(imp("sqlalchemy.orm.Mapped"), DataConfig);
    ns.attr("__annotations__", annotations);
    ns.attr("summary", nb::none());
    nb::object table = make_table(ns, "data");
    unique_natural_key(table, "ux_data_name_hash", {"name", "hash"}, true);
    data_table.define(m, table);
}

}  // namespace

ZQ_MODULE(init_core_db_models_data, "zorq_quorvel.core.db.models.data") {
    from_import(m, "shortuuid", {"uuid"});
    from_import(m, "zorq_quorvel.core.db.models.base", {"Base"});
    from_import(m, "sqlalchemy", {"Column", "ForeignKey", "JSON", "String"});
    from_import(m, "sqlalchemy.orm", {"relationship", "Mapped"});
    nb::object DataConfig = def_data_config(m);
    data_config_table.define(m, DataConfig);
    def_data(m, DataConfig);
}
