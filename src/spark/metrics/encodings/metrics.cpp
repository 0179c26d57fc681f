// Module zorq_quorvel.spark.metrics.encodings.metrics: the drift of the mean
// embedding and the overlap of the bounding boxes of two embedding sets held
// in Spark frames (one column of Spark ML vectors each), registered as the
// encoding family's handlers for both Spark frame classes. Only one row of
// per-dimension statistics per aggregation reaches the driver; the overlap
// is the same computation as the core metric's, so the same vectors give the
// same value on both back ends.
#include "kernels/metrics.h"
#include "spark/metrics/column_expressions_support.h"

#include <algorithm>
#include <vector>

using namespace zq;
namespace sm = zq::spark_metrics;
namespace K = zq::kernels;

namespace {

const char *kIncorrectFormat = "The embeddings are in the incorrect format.";
const char *kEmpty = "Empty embeddings.";

// The encoding column: the first column of the base frame other than the
// index column.
nb::object encoding_column(nb::handle base_embedding, nb::handle index_feature) {
    for (nb::handle name : base_embedding.attr("columns"))
        if (!py_eq(name, index_feature)) return nb::borrow(name);
    raise_value_error("No encoding columns found.");
}

// Spark's summarizer fails on a set without vectors: such a set is refused
// first (a one-row probe).
void require_vectors(nb::handle frame, nb::handle name) {
    if (!truthy(spark::select_column(frame, name).attr("limit")(1).attr("count")())) raise_value_error(kEmpty);
}

// The embeddings column as Spark ML vectors: a vector column as it stands,
// an array of numbers converted (array_to_vector); any other column is not
// in a form the metrics read.
nb::object vector_column(nb::handle frame, nb::handle name) {
    for (nb::handle field : frame.attr("schema").attr("fields")) {
        if (!py_eq(field.attr("name"), name)) continue;
        nb::object type = field.attr("dataType");
        if (zq::isinstance(type, imp("pyspark.ml.linalg.VectorUDT"))) return spark::column(name);
        if (zq::isinstance(type, imp("pyspark.sql.types.ArrayType")) &&
            py_contains(spark::numeric_type_names(), type.attr("elementType").attr("typeName")()))
            return imp("pyspark.ml.functions.array_to_vector")(spark::column(name));
        break;
    }
    raise_value_error(kIncorrectFormat);
}

nb::object summary(const char *statistic, nb::handle frame, nb::handle name) {
    return imp("pyspark.ml.stat.Summarizer").attr(statistic)(vector_column(frame, name));
}

// The vector of an aggregate row: `missing` when there is no row, the
// format message when its value is not exactly a dense vector.
std::vector<double> dense_values(nb::handle row, size_t field, const std::string &missing) {
    if (row.is_none()) raise_value_error(missing);
    nb::object vector = getitem(row, (Py_ssize_t)field);
    if (!nb::handle((PyObject *)Py_TYPE(vector.ptr())).is(imp("pyspark.ml.linalg.DenseVector")))
        raise_value_error(kIncorrectFormat);
    std::vector<double> values;
    for (nb::handle value : vector.attr("toArray")().attr("tolist")()) values.push_back(nb::cast<double>(value));
    return values;
}

// Two sets of vectors of different lengths, refused in the words the core uses.
[[noreturn]] void refuse_other_dimensions(size_t base_dimensions, size_t comparison_dimensions, nb::handle name) {
    auto dimensions_text = [](size_t dimensions) {
        return std::to_string(dimensions) + (dimensions == 1 ? " dimension" : " dimensions");
    };
    raise_value_error("base_embedding holds vectors of " + dimensions_text(base_dimensions) +
                      " and comparison_embedding vectors of " + dimensions_text(comparison_dimensions) +
                      " in the column " + zq::repr(name) + "; the two sets must have the same number of dimensions.");
}

double spark_encoding_drift(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature,
                            nb::dict) {
    nb::object name = encoding_column(base_embedding, index_feature);
    require_vectors(base_embedding, name);
    require_vectors(comparison_embedding, name);
    nb::object base_row = base_embedding.attr("agg")(summary("mean", base_embedding, name)).attr("first")();
    nb::object comparison_row =
        comparison_embedding.attr("agg")(summary("mean", comparison_embedding, name)).attr("first")();
    if (base_row.is_none()) raise_value_error("No means calculated for base embeddings");
    if (comparison_row.is_none()) raise_value_error("No means calculated for comparison embeddings.");
    std::vector<double> base = dense_values(base_row, 0, ""), comparison = dense_values(comparison_row, 0, "");
    if (base.size() != comparison.size()) refuse_other_dimensions(base.size(), comparison.size(), name);
    if (base.empty()) return NAN;
    double total = 0.0;
    for (size_t dimension = 0; dimension < base.size(); ++dimension)
        total += std::fabs(base[dimension] - comparison[dimension]);
    return total / (double)base.size();
}

struct Box {
    std::vector<double> minima, maxima;
};

// The per-dimension minimum and maximum of one set's vectors, in one job. A
// set with a NaN inside a vector has no bounds (NaN in every dimension), as
// in the core, where NaN takes part in the minimum and maximum (Spark's
// summarizer would skip it and bound the rest).
Box bounds_of(nb::handle frame, nb::handle name) {
    require_vectors(frame, name);
    nb::object F = spark::functions();
    nb::object values = imp("pyspark.ml.functions.vector_to_array")(vector_column(frame, name));
    nb::object has_nan = F.attr("exists")(values, F.attr("isnan"));
    nb::object row = frame.attr("agg")(summary("min", frame, name), summary("max", frame, name),
                                       F.attr("max")(has_nan.attr("cast")("int")))
                         .attr("first")();
    Box box{dense_values(row, 0, kEmpty), dense_values(row, 1, kEmpty)};
    if (truthy(getitem(row, 2))) {
        std::fill(box.minima.begin(), box.minima.end(), NAN);
        std::fill(box.maxima.begin(), box.maxima.end(), NAN);
    }
    return box;
}

// Intersection over union of the two sets' bounding boxes: dimensions in
// which both sets hold one value are skipped on both sides alike, and the
// volumes are compared without underflow.
double spark_hypercube_iou(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature,
                           nb::dict) {
    nb::object name = encoding_column(base_embedding, index_feature);
    Box base = bounds_of(base_embedding, name), comparison = bounds_of(comparison_embedding, name);
    if (base.minima.size() != comparison.minima.size())
        refuse_other_dimensions(base.minima.size(), comparison.minima.size(), name);
    bool identical = false;
    double value = K::box_overlap(base.minima, base.maxima, comparison.minima, comparison.maxima, identical);
    return identical ? 1.0 : value;
}

// ================================================================ binding

void registered(nb::module_ &m, const char *calculation, const char *name, nb::handle function) {
    sm::register_for_frames(replaceable(m, "proxy_encoding_metric", sm::kFamilyProxy), calculation, function);
    m.attr(name) = function;
}

Sig embeddings_sig() {
    return Sig().a("base_embedding").ann(spark::frame_type()).a("comparison_embedding").ann(spark::frame_type())
        .at("index_feature", "str").stars("_").ann("Dict[str, object]").returns("float");
}

void def_imports(nb::module_ &m) {
    m.attr("__doc__") = nb::str("Encoding metric calculations for spark dataframes.");
    m.attr("SparkDataframe") = spark::frame_type();
    m.attr("SparkClassicDataframe") = spark::classic_frame_type();
    m.attr("_INCORRECT_FORMAT_MSG") = nb::str(kIncorrectFormat);
    m.attr("_EMPTY_EMBEDDINGS_MSG") = nb::str(kEmpty);
    from_import(m, "typing", {"Dict"});
    from_import(m, "zorq_quorvel.core.metrics.encodings", {"proxy_encoding_metric"});
}

void def_metrics(nb::module_ &m) {
    registered(m, "encoding_drift", "spark_encoding_drift",
               fn(m, "spark_encoding_drift", embeddings_sig(), &spark_encoding_drift,
                  {"", "", "Mean absolute difference of the two sets' mean vectors."}));
    registered(m, "hypercube_iou", "spark_hypercube_iou",
               fn(m, "spark_hypercube_iou", embeddings_sig(), &spark_hypercube_iou,
                  {"", "", "Intersection over union of the two sets' bounding boxes."}));
}

}  // namespace

ZQ_MODULE(init_spark_metrics_encodings_metrics, "zorq_quorvel.spark.metrics.encodings.metrics") {
    def_imports(m);
    def_metrics(m);
}
