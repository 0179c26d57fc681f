// Module zorq_quorvel.spark.datasets.builders.simple_dataset_builder: the
// Spark builders' DatasetError and the simple Spark builder's state, its
// adders and its two class-level constructors, on which the bias Spark
// builder builds.
#include "spark/datasets/builders/builders_support.h"
#include "spark/support.h"

using namespace zq;

namespace {

const char *kModule = "zorq_quorvel.spark.datasets.builders.simple_dataset_builder";

[[noreturn]] void raise_dataset_error(const std::string &message) {
    raise(import_module(kModule).attr("DatasetError"), message);
}

void init_builder(nb::handle self) { self.attr("reset")(); }

nb::object reset(nb::handle self) {
    self.attr("feature_data") = nb::none();
    self.attr("name") = nb::str("");
    self.attr("training_data") = nb::none();
    self.attr("validation_data") = nb::none();
    self.attr("test_data") = nb::none();
    for (const char *roles : {"feature_names", "categorical_features", "continuous_features", "date_features",
                              "id_features"})
        nb::setattr(self, roles, nb::list());
    self.attr("target_name") = nb::str("");
    self.attr("prediction_name") = nb::none();
    self.attr("target_categorical") = nb::bool_(true);
    self.attr("splits") = nb::tuple();
    return nb::borrow(self);
}

nb::object add_prediction_name(nb::handle self, nb::handle prediction_name) {
    self.attr("prediction_name") = prediction_name;
    return nb::borrow(self);
}

// The weights, scaled to sum to 1 when they do not, and the seed.
nb::object add_train_test_valid_splits(nb::handle self, nb::handle train_valid_test_splits, nb::handle random_seed) {
    nb::object total = imp("builtins.sum")(train_valid_test_splits);
    nb::object weights = nb::borrow(train_valid_test_splits);
    if (!py_eq(total, nb::float_(1.0))) {
        nb::list scaled;
        for (nb::handle weight : train_valid_test_splits)
            scaled.append(checked(PyNumber_TrueDivide(weight.ptr(), total.ptr())));
        weights = checked(PySequence_Tuple(scaled.ptr()));
    }
    self.attr("splits") = weights;
    self.attr("random_seed") = random_seed;
    return nb::borrow(self);
}

// The date columns of the frame turned into time stamps (with the format
// when one is given).
nb::object with_dates_converted(nb::handle frame, nb::handle date_features, nb::handle datetime_format) {
    nb::object F = spark::functions();
    nb::object converted = nb::borrow(frame);
    for (nb::handle name : date_features) {
        nb::object value = spark::column(name);
        nb::object stamp = truthy(datetime_format) ? F.attr("to_timestamp")(value, datetime_format)
                                                   : F.attr("to_timestamp")(value);
        converted = converted.attr("withColumn")(name, stamp);
    }
    return converted;
}

// Sets the roles of the columns of `data` on the builder: the categorical
// list given (less the target), else every column outside the continuous list
// given, else the column-type guess; id and date columns are never
// categorical or continuous; the target is categorical when it is among the
// categorical columns so found.
void set_roles(nb::handle builder, nb::handle data, nb::handle target, nb::handle cat_features,
               nb::handle cont_features, nb::handle id_features, nb::handle date_features) {
    nb::list columns = spark_builders::new_list(data.attr("columns"));
    nb::list ids = id_features.is_none() ? nb::list() : spark_builders::new_list(id_features);
    nb::list dates = date_features.is_none() ? nb::list() : spark_builders::new_list(date_features);
    nb::list categorical;
    if (!cat_features.is_none()) {
        categorical = spark_builders::new_list(cat_features);
    } else if (!cont_features.is_none()) {
        for (nb::handle name : columns)
            if (!py_contains(cont_features, name)) categorical.append(name);
    } else {
        nb::object guessed = import_module("zorq_quorvel.spark.datasets.utils").attr("guess_cont_cat_col")(data);
        categorical = spark_builders::new_list(getitem(guessed, 0));
    }
    bool target_categorical = py_contains(categorical, target);
    nb::list features, kept_categorical, continuous;
    for (nb::handle name : columns) {
        if (py_eq(name, target)) continue;
        features.append(name);
        if (py_contains(ids, name) || py_contains(dates, name)) continue;
        (py_contains(categorical, name) ? kept_categorical : continuous).append(name);
    }
    builder.attr("feature_names") = features;
    builder.attr("target_name") = target;
    builder.attr("categorical_features") = kept_categorical;
    builder.attr("continuous_features") = continuous;
    builder.attr("id_features") = ids;
    builder.attr("date_features") = dates;
    builder.attr("target_categorical") = nb::bool_(target_categorical);
}

nb::object settled_target(nb::handle frame, nb::handle target_feature) {
    nb::object columns = frame.attr("columns");
    if (truthy(target_feature)) {
        if (!py_contains(columns, target_feature))
            raise_dataset_error("Target feature " + zq::str(target_feature) + " not present in dataframe.");
        return nb::borrow(target_feature);
    }
    return getitem(columns, -1);
}

nb::object from_spark_dataframe(nb::handle cls, nb::handle spark_df, nb::handle splits, nb::handle target_feature,
                                nb::handle prediction_feature, nb::handle cat_features, nb::handle cont_features,
                                nb::handle id_features, nb::handle date_features, nb::handle dataset_name,
                                nb::handle convert_date_cols, nb::handle datetime_format, nb::handle random_seed) {
    nb::object target = settled_target(spark_df, target_feature);
    nb::object builder = cls();
    nb::object data = nb::borrow(spark_df);
    if (!date_features.is_none() && truthy(convert_date_cols))
        data = with_dates_converted(data, date_features, datetime_format);
    builder.attr("feature_data") = data;
    builder.attr("add_train_test_valid_splits")(splits, random_seed);
    set_roles(builder, data, target, cat_features, cont_features, id_features, date_features);
    if (!prediction_feature.is_none()) builder = builder.attr("add_prediction_name")(prediction_feature);
    if (!dataset_name.is_none()) builder.attr("name") = dataset_name;
    return builder;
}

void require_unique_columns(nb::handle frame, const char *split) {
    nb::object columns = frame.attr("columns");
    if (py_len(spark_builders::new_set(columns)) != py_len(columns))
        raise_dataset_error(std::string("Duplicate columns in ") + split + " dataframe.");
}

nb::object from_split_spark_dataframes(nb::handle cls, nb::handle training, nb::handle validation,
                                       nb::handle testing, nb::handle target_feature, nb::handle prediction_feature,
                                       nb::handle cat_features, nb::handle cont_features, nb::handle id_features,
                                       nb::handle date_features, nb::handle convert_date_cols,
                                       nb::handle datetime_format, nb::handle dataset_name) {
    nb::object schema_frame = nb::none();
    for (nb::handle frame : {training, validation, testing})
        if (schema_frame.is_none() && !frame.is_none()) schema_frame = nb::borrow(frame);
    if (schema_frame.is_none()) raise_dataset_error("No training, test or validation data provided.");
    nb::object session = imp("pyspark.sql.SparkSession").attr("getActiveSession")();
    nb::object frames[3];
    nb::handle given[3] = {training, validation, testing};
    for (int i = 0; i < 3; ++i)
        frames[i] = given[i].is_none() ? nb::object(session.attr("createDataFrame")(nb::list(), schema_frame.attr("schema")))
                                       : nb::borrow(given[i]);
    require_unique_columns(frames[0], "training");
    nb::object training_columns = spark_builders::new_set(frames[0].attr("columns"));
    const char *names[3] = {"training", "validation", "testing"};
    for (int i = 1; i < 3; ++i) {
        require_unique_columns(frames[i], names[i]);
        if (!truthy(spark_builders::new_set(frames[i].attr("columns")).attr("issubset")(training_columns)))
            raise_dataset_error(std::string(i == 1 ? "Validation" : "Testing") +
                                " dataframe contains columns not in training dataframe");
    }
    nb::object target = settled_target(frames[0], target_feature);
    if (!date_features.is_none() && truthy(convert_date_cols))
        for (int i = 0; i < 3; ++i) frames[i] = with_dates_converted(frames[i], date_features, datetime_format);
    nb::object builder = cls();
    builder.attr("training_data") = frames[0];
    builder.attr("validation_data") = frames[1];
    builder.attr("test_data") = frames[2];
    nb::object all_rows = frames[0].attr("unionByName")(frames[1]).attr("unionByName")(frames[2]);
    set_roles(builder, all_rows, target, cat_features, cont_features, id_features, date_features);
    if (!prediction_feature.is_none()) builder = builder.attr("add_prediction_name")(prediction_feature);
    if (!dataset_name.is_none()) builder.attr("name") = dataset_name;
    return builder;
}

// ================================================================ binding

Sig &role_params(Sig &sig) {
    const std::string optional_list = "Optional[List[str]]";
    return sig.at("target_feature", "Optional[str]", nb::none())
        .at("prediction_feature", "Optional[str]", nb::none())
        .at("cat_features", optional_list, nb::none())
        .at("cont_features", optional_list, nb::none())
        .at("id_features", optional_list, nb::none())
        .at("date_features", optional_list, nb::none());
}

void def_state(ClassNs &ns) {
    ns.method("__init__", Sig().self(), &init_builder);
    ns.method("reset", Sig().self(), &reset);
    ns.method("add_prediction_name", Sig().self().at("prediction_name", "str"), &add_prediction_name);
    ns.method("add_train_test_valid_splits",
              Sig().self().a("train_valid_test_splits", nb::make_tuple(0.6, 0.2, 0.2)).a("random_seed", nb::int_(2)),
              &add_train_test_valid_splits);
}

void def_constructors(ClassNs &ns) {
    Sig whole = Sig().cls().a("spark_df").a("splits", nb::make_tuple(0.6, 0.2, 0.2));
    ns.classmethod("from_spark_dataframe",
                   role_params(whole)
                       .at("dataset_name", "Optional[str]", nb::none())
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .a("random_seed", nb::int_(2)),
                   &from_spark_dataframe);
    Sig split = Sig().cls().a("training", nb::none()).a("validation", nb::none()).a("testing", nb::none());
    ns.classmethod("from_split_spark_dataframes",
                   role_params(split)
                       .at("convert_date_cols", "bool", nb::bool_(false))
                       .at("datetime_format", "str", nb::str(""))
                       .at("dataset_name", "Optional[str]", nb::none()),
                   &from_split_spark_dataframes);
}

}  // namespace

ZQ_MODULE(init_spark_datasets_builders_simple_dataset_builder,
          "zorq_quorvel.spark.datasets.builders.simple_dataset_builder") {
    from_import(m, "typing", {"List", "Optional", "Tuple"});
    m.attr("DatasetError") =
        make_exception(m, "DatasetError", nb::handle(PyExc_Exception), "Base class for dataset errors");
    ClassNs ns(m, "SimpleSparkDatasetBuilder");
    def_state(ns);
    def_constructors(ns);
    m.attr("SimpleSparkDatasetBuilder") = ns.make();
}
