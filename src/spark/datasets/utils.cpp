// Module zorq_quorvel.spark.datasets.utils: the checksum of a Spark frame,
// equal-width numeric histograms computed in Spark SQL, and the guess of the
// categorical and continuous columns of a frame.
//
// The checksum is the wrapping 64-bit sum of the rows' xxhash64: Spark sums
// the hashes exactly (as wide decimals, so no ANSI overflow), and the driver
// keeps the low 64 bits of the sum as a signed value.
#include "spark/datasets/utils.h"

#include "spark/frame_queries_support.h"

using namespace zq;

namespace zq::spark {

// One job: the exact sum of the row hashes (null for a frame without rows).
nb::object hash_df(nb::handle df) {
    nb::object F = spark::functions();
    nb::object columns = spark::columns(df.attr("columns"));
    nb::object row_hash = checked(PyObject_Call(F.attr("xxhash64").ptr(), nb::tuple(columns).ptr(), nullptr));
    nb::object wide = row_hash.attr("cast")("decimal(38,0)").attr("alias")("hash");
    nb::object total = spark::first_value(df.attr("select")(wide).attr("agg")(F.attr("sum")("hash")));
    if (total.is_none()) return nb::int_(0);
    return nb::int_(spark::wrap_signed64(total));
}

// Integral and decimal columns are categorical below 0.001 distinct values per
// row, floating-point ones continuous, every other type categorical.
nb::object guess_cont_cat_col(nb::handle data) {
    nb::object all_columns = data.attr("columns");
    nb::list numeric = spark::numeric_type_names();
    nb::object types = imp("pyspark.sql.types");
    nb::list floating;
    floating.append(types.attr("FloatType")().attr("typeName")());
    floating.append(types.attr("DoubleType")().attr("typeName")());
    nb::object rows = data.attr("count")();
    nb::list categorical;
    for (nb::handle field : data.attr("schema").attr("fields")) {
        nb::object type_name = field.attr("dataType").attr("typeName")();
        nb::object name = field.attr("name");
        if (!py_contains(numeric, type_name)) {
            categorical.append(name);
            continue;
        }
        if (py_contains(floating, type_name)) continue;
        nb::object distinct = spark::select_column(data, name).attr("distinct")().attr("count")();
        nb::object ratio = checked(PyNumber_TrueDivide(distinct.ptr(), rows.ptr()));
        if (py_gt(nb::float_(0.001), ratio)) categorical.append(name);
    }
    nb::set categorical_set(categorical);
    nb::list continuous;
    for (nb::handle name : all_columns)
        if (!categorical_set.contains(name)) continuous.append(name);
    nb::object sorted = imp("builtins.sorted");
    return nb::make_tuple(sorted(categorical_set), sorted(nb::set(continuous)));
}

}  // namespace zq::spark

namespace {

nb::object compute_numeric_histogram(nb::handle df, nb::handle value_col, nb::handle bins) {
    return spark::numeric_histogram(df, value_col, bins);
}

nb::object compute_numeric_histogram_between(nb::handle df, nb::handle value_col, nb::handle max_val,
                                             nb::handle min_val, nb::handle bins) {
    return spark::bounded_histogram(df, value_col, max_val, min_val, bins, false);
}

void def_checksum(nb::module_ &m) {
    m.attr("hash_df") = fn(m, "hash_df", Sig().a("df").ann(nb::str("SparkDataFrame")).returns("int"), &spark::hash_df,
                           {"", "", "The wrapping 64-bit sum of the xxhash64 of every row of the frame."});
}

void def_histograms(nb::module_ &m) {
    m.attr("computeNumericHistogram") =
        fn(m, "computeNumericHistogram",
           Sig().a("df").ann(nb::str("SparkDataFrame")).at("value_col", "str").at("bins", "int")
               .returns("tuple[list[float], list[int]]"),
           &compute_numeric_histogram);
    m.attr("computeNumericHistogram2") =
        fn(m, "computeNumericHistogram2",
           Sig().a("df").ann(nb::str("SparkDataFrame")).at("value_col", "str").at("max_val", "float")
               .at("min_val", "float").at("bins", "int").returns("tuple[list[float], list[int]]"),
           &compute_numeric_histogram_between);
}

void def_column_kinds(nb::module_ &m) {
    m.attr("guess_cont_cat_col") =
        fn(m, "guess_cont_cat_col",
           Sig().a("data").ann(nb::str("SparkDataFrame")).returns("tuple[list[str], list[str]]"),
           &spark::guess_cont_cat_col);
}

}  // namespace

ZQ_MODULE(init_spark_datasets_utils, "zorq_quorvel.spark.datasets.utils") {
    m.attr("SparkDataFrame") = imp("pyspark.sql.dataframe.DataFrame");
    def_checksum(m);
    def_histograms(m);
    def_column_kinds(m);
}
