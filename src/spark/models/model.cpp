// Module zorq_quorvel.spark.models.model: predictions for Spark frames,
// either looked up in a frame of predictions computed beforehand
// (SparkPrecalculatedModel) or computed by a model with a pandas `predict`
// on the executors (predictions_from_sklearn, the calculation
// "predictions" for both Spark frame classes).
//
// The model reaches the executors as a broadcast variable: it is the
// caller's own object, unpickled on every worker, so it must be trusted
// code. The UDF body is the module-level `_predict_batch` bound to the
// broadcast and the feature names with functools.partial, so the workers
// import it from this module by name.
#include "core/calculation_handlers.h"
#include "spark/frame_queries_support.h"
#include "spark/udf_support.h"

using namespace zq;

namespace {

// what the module's top level builds, for its own functions
constexpr PackageModule model_module{"zorq_quorvel.spark.models.model"};
ModuleObject precalculated_model_class{model_module, "SparkPrecalculatedModel"};
ModuleObject predict_batch_function{model_module, "_predict_batch"};

nb::object kept_rows(nb::handle features, nb::handle names, bool keyed);
bool keyable_columns(nb::handle frame, nb::handle names);
nb::list match_columns(nb::handle stored, nb::handle prediction_label);

void init_precalculated(nb::handle self, nb::handle features, nb::handle prediction_label, nb::handle model_label) {
    // the rows looked up in: cached once they are first read (for the row
    // hash's lookup partitioned and sorted by it, `features` then left as given)
    nb::list names = match_columns(features, prediction_label);
    bool keyed = keyable_columns(features, names);
    nb::object kept = kept_rows(features, names, keyed);
    self.attr("features") = keyed ? nb::borrow(features) : kept;
    self.attr("_stored_rows") = kept;
    self.attr("_stored_from") = self.attr("features");
    self.attr("prediction_label") = prediction_label;
    self.attr("model_fitted") = self;
    // the fit-run flag and architecture that BaseModel's readers expect
    self.attr("model_architecture") = nb::none();
    self.attr("_model_fit_run") = nb::bool_(false);
    if (model_label.is_none())
        self.attr("model_label") =
            nb::str((zq::str(self.attr("NAME")) + "_" + zq::str(imp("uuid.uuid1")())).c_str());
    else
        self.attr("model_label") = model_label;
}

void fit(nb::handle, nb::handle, nb::handle) {}

// The stored rows are matched on every shared column, null-safely: nulls
// match nulls, as in pandas' merge (a row whose shared column is null finds
// the stored row that holds null there; plain equality would leave it
// without prediction), -0.0 matches 0.0, and in a float or double column a
// NaN and a null are one missing value (pandas holds both as NaN), so each
// matches either. A row matching
// stored rows of several distinct predictions appears once for each; one
// matching none gets a null prediction.
//
// Where the shared columns are the stored ones and of the same types (the
// usual case: the stored rows are the features and their predictions), the
// rows are looked up by a hash of those columns, and the stored rows are
// kept partitioned and sorted by that hash and cached by the model: a
// lookup then moves and sorts only the rows looked up, not the stored ones
// (the first lookup reads, moves and caches them).

// The Spark types whose values the row hash keys: those that compare by
// value (nested values are left to the plain join).
bool keyable_type(nb::handle data_type) {
    static const char *const kinds[] = {"byte", "short", "integer", "long", "float", "double", "decimal", "string",
                                        "boolean", "date", "timestamp", "timestamp_ntz", "binary"};
    std::string kind = zq::str(data_type.attr("typeName")());
    for (const char *known : kinds)
        if (kind == known) return true;
    return false;
}

nb::object column_type(nb::handle frame, nb::handle name) {
    return getitem(frame.attr("schema"), name).attr("dataType");
}

// The columns of the stored rows that a frame is matched on: all but the
// prediction.
nb::list match_columns(nb::handle stored, nb::handle prediction_label) {
    nb::list names;
    for (nb::handle name : stored.attr("columns"))
        if (!py_eq(name, prediction_label)) names.append(name);
    return names;
}

bool keyable_columns(nb::handle frame, nb::handle names) {
    for (nb::handle name : names)
        if (!keyable_type(column_type(frame, name))) return false;
    return py_len(names) > 0;
}

// The column `name`, of the side `alias` of a join when one is given.
nb::object side(const char *alias, nb::handle name) {
    if (alias == nullptr) return spark::column(name);
    return spark::functions().attr("col")(std::string(alias) + "." + spark::sql_identifier(name));
}

bool floating_column(nb::handle frame, nb::handle name) {
    std::string kind = zq::str(column_type(frame, name).attr("typeName")());
    return kind == "double" || kind == "float";
}

// `value` of a float or double column with NaN read as null: pandas holds
// both as NaN, so its merge matches a null with a NaN as with a null.
nb::object missing_as_null(nb::handle value) {
    nb::object F = spark::functions();
    return F.attr("nanvl")(value, F.attr("lit")(nb::none()).attr("cast")("double"));
}

// The same in SQL, for the column reference `reference`.
std::string missing_as_null_sql(const std::string &reference) {
    return "nanvl(" + reference + ", CAST(NULL AS DOUBLE))";
}

// The hash of the `names` columns of `frame` (read through `alias`), equal
// for rows the null-safe match pairs: -0.0 is read as 0.0 and NaN as null;
// a null leaves the hash as it was. Rows that differ may share a hash: the
// match compares the columns themselves as well.
nb::object row_key(nb::handle frame, nb::handle names, const char *alias) {
    nb::object F = spark::functions();
    nb::list parts;
    for (nb::handle name : names) {
        nb::object value = side(alias, name);
        if (floating_column(frame, name))
            value = missing_as_null(
                F.attr("when")(value.attr("__eq__")(nb::int_(0)), F.attr("lit")(nb::float_(0.0))).attr("otherwise")(value));
        parts.append(value);
    }
    return F.attr("xxhash64")(*parts);
}

// The stored rows as the model looks rows up in them: cached, and
// partitioned and sorted by the row hash where the hash keys their match
// columns (the same rows and columns as given).
nb::object kept_rows(nb::handle features, nb::handle names, bool keyed) {
    if (!keyed) return features.attr("persist")();
    nb::object key = row_key(features, names, nullptr);
    return features.attr("repartition")(key).attr("sortWithinPartitions")(key).attr("persist")();
}

// A column name that neither `frame` holds nor is `prediction`.
nb::str unused_name(nb::handle frame, nb::handle prediction, const char *base) {
    std::string name = base;
    while (py_contains(frame.attr("columns"), nb::str(name.c_str())) || py_eq(prediction, nb::str(name.c_str())))
        name += "_";
    return nb::str(name.c_str());
}

// The joined rows as `x`'s columns and the stored prediction.
nb::object with_prediction(nb::handle self, nb::handle x, nb::handle joined) {
    nb::list chosen;
    for (nb::handle name : x.attr("columns")) chosen.append(side("rows", name).attr("alias")(name));
    chosen.append(side("stored", self.attr("prediction_label")).attr("alias")(self.attr("prediction_label")));
    return joined.attr("select")(*chosen);
}

// Whether `x` is looked up by row hash: it shares exactly the stored match
// columns (`join_cols`), of the same types, which the hash keys.
bool by_row_key(nb::handle stored, nb::handle names, nb::handle x, nb::handle join_cols) {
    if (py_len(join_cols) != py_len(names) || !keyable_columns(stored, names)) return false;
    for (nb::handle name : names)
        if (!py_contains(join_cols, name) || !py_eq(column_type(x, name), column_type(stored, name))) return false;
    return true;
}

// `x` joined to the stored rows on the row hash. The match of the columns
// themselves is part of the join condition, written as one test over the
// stored row so that the hash stays the join's only key (the stored side's
// partitioning then serves the join as it stands). Stored rows repeated with
// the same prediction are counted once: the joined rows are made distinct
// by the looked-up row (numbered for it) and prediction, within the hash's
// partitions.
nb::object row_key_lookup(nb::handle self, nb::handle x, nb::handle stored, nb::handle names) {
    nb::object prediction = self.attr("prediction_label");
    nb::str key = unused_name(x, prediction, "__zq_row_key"), row = unused_name(x, prediction, "__zq_row");
    std::string fields, matches;
    size_t position = 0;
    for (nb::handle name : names) {
        std::string field = "f" + std::to_string(position++), quoted = spark::sql_identifier(name);
        fields += (fields.empty() ? "" : ", ") + std::string("`stored`.") + quoted + " AS " + field;
        std::string entry = "zq_entry." + field, looked_up = "`rows`." + quoted;
        if (floating_column(stored, name)) {
            entry = missing_as_null_sql(entry);
            looked_up = missing_as_null_sql(looked_up);
        }
        matches += (matches.empty() ? "" : " AND ") + entry + " <=> " + looked_up;
    }
    std::string test = "exists(array(struct(" + fields + ")), zq_entry -> " + matches + ")";
    nb::object F = spark::functions();
    nb::object rows = x.attr("withColumn")(key, row_key(x, names, nullptr))
                          .attr("withColumn")(row, F.attr("monotonically_increasing_id")())
                          .attr("alias")("rows");
    nb::object condition = side("rows", key).attr("__eq__")(row_key(stored, names, "stored"))
                               .attr("__and__")(F.attr("expr")(nb::str(test.c_str(), test.size())));
    nb::object joined = kw_call(rows.attr("join"), {stored.attr("alias")("stored")},
                                {{"on", condition}, {"how", nb::str("left")}});
    nb::list chosen, distinct_on, kept;
    chosen.append(side("rows", key));
    chosen.append(side("rows", row));
    for (nb::handle name : x.attr("columns")) {
        chosen.append(side("rows", name).attr("alias")(name));
        kept.append(name);
    }
    chosen.append(side("stored", prediction).attr("alias")(prediction));
    kept.append(prediction);
    for (nb::handle name : {nb::handle(key), nb::handle(row), nb::handle(prediction)}) distinct_on.append(name);
    nb::object distinct = kw_call(joined.attr("select")(*chosen).attr("dropDuplicates"), {}, {{"subset", distinct_on}});
    return spark::select_columns(distinct, kept);
}

// The rows of `x` with the prediction of the stored row that agrees with
// them on every shared column (null when none does). The rows are looked up
// in the cached stored rows, unless `features` was replaced since.
nb::object predict(nb::handle self, nb::handle x) {
    if (!zq::isinstance(x, spark::frame_type()))
        raise_value_error(zq::str(self.attr("NAME")) + " can only predict on a spark dataframe");
    nb::object stored = self.attr("features");
    if (stored.is(nb::getattr(self, "_stored_from", nb::none()))) stored = self.attr("_stored_rows");
    nb::object feature_cols = stored.attr("columns");
    nb::list join_cols;
    for (nb::handle name : x.attr("columns"))
        if (py_contains(feature_cols, name) && !py_contains(join_cols, name)) join_cols.append(name);
    // no shared column would pair every row with every stored row
    if (py_len(join_cols) == 0)
        raise_value_error(zq::str(self.attr("NAME")) + " shares no column with the frame to predict on");
    nb::list names = match_columns(stored, self.attr("prediction_label"));
    if (by_row_key(stored, names, x, join_cols)) return row_key_lookup(self, x, stored, names);
    // Other shared columns: a join on the columns themselves, the stored rows
    // made distinct for each lookup. Spark chooses the join: a hash join
    // would be quicker on small stored rows, but its per-partition hash table
    // does not spill and fails on large ones
    nb::object distinct = kw_call(stored.attr("dropDuplicates"), {}, {{"subset", feature_cols}});
    nb::list matches;
    for (nb::handle name : join_cols) {
        nb::object mine = side("rows", name), theirs = side("stored", name);
        if (floating_column(x, name)) mine = missing_as_null(mine);
        if (floating_column(stored, name)) theirs = missing_as_null(theirs);
        matches.append(mine.attr("eqNullSafe")(theirs));
    }
    nb::object joined = kw_call(x.attr("alias")("rows").attr("join"), {distinct.attr("alias")("stored")},
                                {{"on", matches}, {"how", nb::str("left")}});
    return with_prediction(self, x, joined);
}

// Executor side: the model's predictions for one batch of columns, placed
// side by side under the feature names.
nb::object predict_batch(nb::handle model, nb::handle feature_cols, nb::tuple columns) {
    nb::object batch = kw_call(imp("pandas.concat"), {nb::list(columns)}, {{"axis", nb::int_(1)}});
    batch.attr("columns") = feature_cols;
    nb::object predicted = model.attr("value").attr("predict")(batch);
    return imp("pandas.Series")(predicted);
}

nb::object predictions_from_sklearn(nb::handle model, nb::handle df, nb::handle feature_cols,
                                    nb::handle prediction_label, nb::handle target_label, nb::handle exclude_labels) {
    if (nb::handle((PyObject *)Py_TYPE(model.ptr())).is(precalculated_model_class.get()))
        return nb::make_tuple(model.attr("predict")(df), model.attr("prediction_label"));
    nb::object label = prediction_label.is_none() ? nb::object(nb::str("predictions")) : nb::borrow(prediction_label);
    nb::object excluded = exclude_labels.is_none() ? nb::object(nb::list()) : nb::borrow(exclude_labels);
    nb::object features = nb::borrow(feature_cols);
    if (features.is_none()) {
        nb::list names;
        for (nb::handle field : df.attr("schema").attr("fields")) {
            nb::object name = field.attr("name");
            if (!py_eq(name, target_label) && !py_contains(excluded, name)) names.append(name);
        }
        features = names;
    }
    nb::object broadcast = df.attr("sparkSession").attr("sparkContext").attr("broadcast")(model);
    nb::object udf = spark::scalar_pandas_udf(imp("functools.partial")(predict_batch_function.get(), broadcast, features), "double");
    nb::object predicted = df.attr("withColumn")(label, udf(*spark::columns(features)));
    if (!target_label.is_none()) {
        nb::object target_type = getitem(predicted.attr("schema"), target_label).attr("dataType");
        predicted = predicted.attr("withColumn")(label, spark::column(label).attr("cast")(target_type));
    }
    return nb::make_tuple(predicted, label);
}

// ================================================================ binding

void def_imports(nb::module_ &m) {
    m.attr("SparkDataFrame") = spark::frame_type();
    m.attr("SparkClassicDataFrame") = spark::classic_frame_type();
    m.attr("pd") = imp("pandas");
    m.attr("psf") = spark::functions();
    m.attr("uuid") = imp("uuid");
    from_import(m, "typing", {"List", "Optional", "Tuple"});
    from_import(m, "zorq_quorvel.core.calculation_handlers", {"proxy_calculation_for_type"});
    from_import(m, "zorq_quorvel.core.models", {"BaseModel"});
}

void def_model(nb::module_ &m) {
    ClassNs ns(m, "SparkPrecalculatedModel", "Predictions computed beforehand, looked up for Spark frames.");
    ns.attr("NAME", nb::str("SparkPrecalculated"));
    ns.method("__init__",
              Sig().self().a("features").at("prediction_label", "str").at("model_label", "Optional[str]", nb::none()),
              &init_precalculated);
    ns.method("fit", Sig().self().a("x").a("y"), &fit);
    ns.method("predict", Sig().self().a("x"), &predict);
    precalculated_model_class.define(m, ns.make(nb::make_tuple(m.attr("BaseModel"))));
}

void def_predictions(nb::module_ &m) {
    predict_batch_function.define(m, fn(m, "_predict_batch", Sig().a("model").a("feature_cols").star("columns"),
                                        &predict_batch, {"", "", "Predictions of the broadcast model for one batch."}));
    nb::object function =
        fn(m, "predictions_from_sklearn",
           Sig().a("model").a("df").at("feature_cols", "Optional[List[str]]", nb::none())
               .at("prediction_label", "Optional[str]", nb::none()).at("target_label", "Optional[str]", nb::none())
               .at("exclude_labels", "Optional[List[str]]", nb::none()),
           &predictions_from_sklearn,
           {"", "", "The frame with the model's predictions (computed on the executors) and their column name. "
                    "The model is broadcast to the executors and must be trusted code."});
    // as proxy_calculation_for_type("predictions", frame class) registers it
    calculation::register_calculation(nb::str("predictions"), m.attr("SparkClassicDataFrame"), function);
    calculation::register_calculation(nb::str("predictions"), m.attr("SparkDataFrame"), function);
    m.attr("predictions_from_sklearn") = function;
}

}  // namespace

ZQ_MODULE(init_spark_models_model, "zorq_quorvel.spark.models.model") {
    def_imports(m);
    def_model(m);
    def_predictions(m);
}
