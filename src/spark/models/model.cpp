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

void init_precalculated(nb::handle self, nb::handle features, nb::handle prediction_label, nb::handle model_label) {
    self.attr("features") = features.attr("persist")();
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

// The rows of `x` with the prediction of the stored row that agrees with
// them on every shared column (null when none does). Nulls match nulls, as
// in pandas' merge: a row whose shared column is null finds the stored row
// that holds null there (plain equality would leave it without prediction).
nb::object predict(nb::handle self, nb::handle x) {
    if (!zq::isinstance(x, spark::frame_type()))
        raise_value_error(zq::str(self.attr("NAME")) + " can only predict on a spark dataframe");
    nb::object stored = self.attr("features");
    nb::object feature_cols = stored.attr("columns");
    nb::list join_cols;
    for (nb::handle name : x.attr("columns"))
        if (py_contains(feature_cols, name) && !py_contains(join_cols, name)) join_cols.append(name);
    // no shared column would pair every row with every stored row
    if (py_len(join_cols) == 0)
        raise_value_error(zq::str(self.attr("NAME")) + " shares no column with the frame to predict on");
    // Spark chooses the join: a hash join would be quicker on small stored
    // rows, but its per-partition hash table does not spill and fails on
    // large ones
    nb::object distinct = kw_call(stored.attr("dropDuplicates"), {}, {{"subset", feature_cols}});
    nb::object F = spark::functions();
    auto side = [&F](const char *alias, nb::handle name) {
        return F.attr("col")(std::string(alias) + "." + spark::sql_identifier(name));
    };
    nb::list matches;
    for (nb::handle name : join_cols) matches.append(side("rows", name).attr("eqNullSafe")(side("stored", name)));
    nb::object joined = kw_call(x.attr("alias")("rows").attr("join"), {distinct.attr("alias")("stored")},
                                {{"on", matches}, {"how", nb::str("left")}});
    nb::list chosen;
    for (nb::handle name : x.attr("columns")) chosen.append(side("rows", name).attr("alias")(name));
    chosen.append(side("stored", self.attr("prediction_label")).attr("alias")(self.attr("prediction_label")));
    return joined.attr("select")(*chosen);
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
