// Module zorq_quorvel.core.metrics.encodings.metrics: the encoding family, which
// compares a base set of embedding vectors with a comparison set (drift of the
// mean vector, overlap of the bounding boxes).
//
// The embeddings column is read once: cells that are one-dimensional float64
// arrays or lists of floats and integers are summed and bounded natively per
// dimension; any other column is stacked by numpy.
#include "core/metrics/family_support.h"
#include "kernels/metrics.h"

using namespace zq;
using namespace zq::metrics;
namespace K = zq::kernels;

namespace {

const FamilyNames NAMES = {
    "EncodingMetric", "Encoding Metric dataclass storing name and value.", "ENCODING_METRICS_REGISTRY",
    "List[Callable[..., EncodingMetric]]", "__ENCODING_METRIC_HANDLER_REGISTRY", "proxy_encoding_metric",
    "register_encoding_metric", "encoding_metric", "reset_metric_registry", "ENCODING_METRICS", "type", "type",
};

// The vectors of one embeddings column, read once.
struct Vectors {
    std::vector<nb::object> held;          // keeps the array cells alive
    std::vector<const double *> arrays;    // a cell's data, or nullptr for a copied list
    std::vector<int64_t> strides, offsets; // per cell: stride of an array, offset of a copied list
    std::vector<double> copied;            // values of the list cells
    size_t dimensions = 0;
};

// The data of a one-dimensional native-order float64 array through the buffer
// protocol (valid while the array is held), or nullptr for any other array.
const double *float64_vector(nb::handle array, size_t &length, int64_t &stride) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    const double *data = nullptr;
    bool float64 = view.format && (std::string(view.format) == "d" || std::string(view.format) == "<d" ||
                                   std::string(view.format) == "=d");
    if (view.ndim == 1 && view.itemsize == (Py_ssize_t)sizeof(double) && float64 &&
        view.strides[0] % (Py_ssize_t)sizeof(double) == 0) {
        data = static_cast<const double *>(view.buf);
        length = (size_t)view.shape[0];
        stride = (int64_t)(view.strides[0] / (Py_ssize_t)sizeof(double));
    }
    PyBuffer_Release(&view);
    return data;
}

// Appends the values of a list of exact floats and integers; false for anything else.
bool copy_list(nb::handle cell, Vectors &out) {
    Py_ssize_t size = PyList_GET_SIZE(cell.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = PyList_GET_ITEM(cell.ptr(), i);
        if (PyFloat_CheckExact(item)) {
            out.copied.push_back(PyFloat_AS_DOUBLE(item));
        } else if (PyLong_CheckExact(item)) {
            double value = PyLong_AsDouble(item);
            if (value == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            out.copied.push_back(value);
        } else {
            return false;
        }
    }
    return true;
}

// Reads every cell of `column` natively; false when some cell is of another
// form or the vectors differ in length (numpy then stacks, and reports).
bool read_vectors(nb::handle column, Vectors &out) {
    nb::object cells = kw_call(imp("numpy.asarray"), {column}, {{"dtype", imp("builtins.object")}});
    nb::object flat = cells.attr("ravel")();
    Py_ssize_t count = py_len(flat);
    if (count == 0 || nb::cast<int>(cells.attr("ndim")) != 1) return false;
    nb::list items = nb::borrow<nb::list>(flat.attr("tolist")());
    nb::handle ndarray = imp("numpy.ndarray");
    for (Py_ssize_t row = 0; row < count; ++row) {
        nb::object cell = items[row];
        size_t length;
        if (Py_TYPE(cell.ptr()) == (PyTypeObject *)ndarray.ptr()) {
            int64_t stride;
            const double *data = float64_vector(cell, length, stride);
            if (!data) return false;
            out.arrays.push_back(data);
            out.strides.push_back(stride);
            out.offsets.push_back(-1);
        } else if (PyList_CheckExact(cell.ptr())) {
            size_t before = out.copied.size();
            if (!copy_list(cell, out)) return false;
            length = out.copied.size() - before;
            out.arrays.push_back(nullptr);
            out.strides.push_back(1);
            out.offsets.push_back((int64_t)before);
        } else {
            return false;
        }
        if (row == 0) out.dimensions = length;
        if (length != out.dimensions || length == 0) return false;
        out.held.push_back(cell);
    }
    return true;
}

K::DimensionStats stats_of(const Vectors &vectors) {
    K::DimensionStats stats;
    nb::gil_scoped_release unlocked;
    stats.start(vectors.dimensions);
    for (size_t row = 0; row < vectors.arrays.size(); ++row) {
        if (vectors.arrays[row])
            stats.add(vectors.arrays[row], vectors.strides[row]);
        else
            stats.add(vectors.copied.data() + vectors.offsets[row], 1);
    }
    return stats;
}

nb::object as_array(const std::vector<double> &values) {
    nb::list items;
    for (double v : values) items.append(v);
    return kw_call(imp("numpy.asarray"), {items}, {{"dtype", imp("numpy.float64")}});
}

std::vector<double> as_vector(nb::handle array) {
    std::vector<double> out;
    nb::object values = kw_call(imp("numpy.asarray"), {array}, {{"dtype", imp("numpy.float64")}});
    nb::object items = values.attr("tolist")();
    for (nb::handle v : items) out.push_back(nb::cast<double>(v));
    return out;
}

// The columns of an embeddings frame other than the index, in order.
nb::list embedding_labels(nb::handle frame, nb::handle index_feature, const char *metric, const char *argument) {
    nb::list labels;
    bool has_index = false;
    for (nb::handle column : frame.attr("columns")) {
        if (py_eq(column, index_feature))
            has_index = true;
        else
            labels.append(column);
    }
    if (!has_index)
        raise_value_error(std::string(metric) + "(): " + argument + " has no column " + zq::repr(index_feature) +
                          " (index_feature); its columns: " + zq::str(nb::str(", ").attr("join")(
                              imp("builtins.map")(imp("builtins.repr"), frame.attr("columns")))) + ".");
    if (labels.size() == 0)
        raise_value_error(std::string(metric) + "(): " + argument + " holds only its index column " +
                          zq::repr(index_feature) + " and no embeddings.");
    return labels;
}

bool numeric_column(nb::handle column) {
    return truthy(imp("pandas.api.types.is_numeric_dtype")(column.attr("dtype"))) &&
           !truthy(imp("pandas.api.types.is_bool_dtype")(column.attr("dtype")));
}

// A cell that holds a vector: an array, a list or a tuple.
bool vector_cell(nb::handle cell) {
    return zq::isinstance(cell, nb::make_tuple(imp("numpy.ndarray"), imp("builtins.list"), imp("builtins.tuple")));
}

const char *const EXPECTED_SHAPE =
    "The encoding metrics read each row's embedding either from the first column other than the index, one "
    "vector per cell (an array or list of n numbers, the same n in every row), or from columns that all hold "
    "numbers, one column per dimension.";

std::string dimensions_text(size_t dimensions) {
    return std::to_string(dimensions) + (dimensions == 1 ? " dimension" : " dimensions");
}

size_t matrix_width(nb::handle matrix) {
    nb::object shape = matrix.attr("shape");
    return py_len(shape) < 2 ? 1 : nb::cast<size_t>(getitem(shape, 1));
}

// numpy.vstack of a column of vectors; vectors of different lengths within
// the column are refused naming the lengths.
nb::object stacked_vectors(nb::handle column, nb::handle label, const char *argument, const char *metric) {
    try {
        return imp("numpy.vstack")(column);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        nb::object lengths = imp("builtins.sorted")(imp("builtins.set")(column.attr("map")(imp("numpy.size"))));
        if (py_len(lengths) < 2) throw;
        nb::list shown;
        for (nb::handle length : lengths) shown.append(nb::str(length));
        raise_value_error(std::string(metric) + "(): the column " + zq::repr(label) + " of " + argument +
                          " holds vectors of different lengths (" + zq::str(nb::str(", ").attr("join")(shown)) +
                          "); every row's embedding must have the same number of dimensions.");
    }
}

struct Prepared {
    nb::object base_column, comparison_column;
    Vectors base, comparison;
    bool native = false;
    // a wide frame (one number per column, the columns together the vector),
    // or the vector cells stacked when they cannot be read natively
    nb::object base_matrix, comparison_matrix;
};

// The embeddings of both frames. A first column whose cells are vectors is
// read as before; a frame whose columns besides the index all hold numbers
// is read as one vector per row over all of them; anything else (a first
// column of numbers beside columns of another kind, a first column of text)
// is refused naming the column and the shape expected, rather than measuring
// one dimension as if it were the embedding.
Prepared prepare(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature,
                 const char *metric) {
    Prepared p;
    nb::list labels = embedding_labels(base_embedding, index_feature, metric, "base_embedding");
    nb::object label = labels[0];
    nb::object first = getitem(base_embedding, label);
    if (numeric_column(first)) {
        nb::list other_kinds;
        for (nb::handle column : labels)
            if (!numeric_column(getitem(base_embedding, column))) other_kinds.append(nb::repr(column));
        if (other_kinds.size() > 0)
            raise_value_error(std::string(metric) + "(): the column " + zq::repr(label) +
                              " of base_embedding holds one number per row, not a vector, and the other columns are no "
                              "vector either, as " + zq::str(nb::str(", ").attr("join")(other_kinds)) +
                              " holds no numbers. " + EXPECTED_SHAPE);
        nb::list absent;
        for (nb::handle column : labels)
            if (!py_contains(comparison_embedding.attr("columns"), column)) absent.append(nb::repr(column));
        if (absent.size() > 0)
            raise_value_error(std::string(metric) + "(): comparison_embedding lacks the embedding columns " +
                              zq::str(nb::str(", ").attr("join")(absent)) + " of base_embedding.");
        for (nb::handle column : labels)
            if (!numeric_column(getitem(comparison_embedding, column)))
                raise_value_error(std::string(metric) + "(): the column " + zq::repr(column) +
                                  " of comparison_embedding does not hold one number per row, where base_embedding holds "
                                  "one dimension of its embeddings in it. " + EXPECTED_SHAPE);
        auto matrix = [&](nb::handle frame) {
            return kw_call(getitem(frame, labels).attr("to_numpy"), {},
                           {{"dtype", imp("numpy.float64")}, {"na_value", imp("numpy.nan")}});
        };
        p.base_matrix = matrix(base_embedding);
        p.comparison_matrix = matrix(comparison_embedding);
        return p;
    }
    auto require_vectors = [&](nb::handle column, const char *argument) {
        nb::object present = getitem(column, column.attr("notna")());
        if (py_len(present) == 0) return;
        nb::object cell = getitem(present.attr("iloc"), 0);
        if (vector_cell(cell)) return;
        raise_value_error(std::string(metric) + "(): the column " + zq::repr(label) + " of " + argument +
                          " holds " + zq::str(cell.type().attr("__name__")) + " values such as " +
                          zq::repr(cell) + ", not vectors. " + EXPECTED_SHAPE);
    };
    if (!py_contains(comparison_embedding.attr("columns"), label))
        raise_value_error(std::string(metric) + "(): comparison_embedding has no column " + zq::repr(label) +
                          ", the embeddings column of base_embedding.");
    p.base_column = first;
    p.comparison_column = getitem(comparison_embedding, label);
    require_vectors(p.base_column, "base_embedding");
    require_vectors(p.comparison_column, "comparison_embedding");
    p.native = read_vectors(p.base_column, p.base) && read_vectors(p.comparison_column, p.comparison);
    if (!p.native) {
        // cells of other forms (tuples, integer arrays): stacked by numpy
        p.base_matrix = stacked_vectors(p.base_column, label, "base_embedding", metric);
        p.comparison_matrix = stacked_vectors(p.comparison_column, label, "comparison_embedding", metric);
    }
    size_t base_dimensions = p.native ? p.base.dimensions : matrix_width(p.base_matrix);
    size_t comparison_dimensions = p.native ? p.comparison.dimensions : matrix_width(p.comparison_matrix);
    // vectors of different lengths would broadcast (one against many) or fail in numpy's words
    if (base_dimensions != comparison_dimensions)
        raise_value_error(std::string(metric) + "(): base_embedding holds vectors of " +
                          dimensions_text(base_dimensions) + " and comparison_embedding vectors of " +
                          dimensions_text(comparison_dimensions) + " in the column " + zq::repr(label) +
                          "; the two sets must have the same number of dimensions.");
    return p;
}

nb::object axis_reduce(nb::handle function, nb::handle matrix) {
    return kw_call(function, {matrix}, {{"axis", nb::int_(0)}});
}

double encoding_drift(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature, nb::dict) {
    Prepared p = prepare(base_embedding, comparison_embedding, index_feature, "encoding_drift");
    nb::object base_mean, comparison_mean;
    if (p.base_matrix.is_valid()) {
        base_mean = axis_reduce(imp("numpy.mean"), p.base_matrix);
        comparison_mean = axis_reduce(imp("numpy.mean"), p.comparison_matrix);
    } else {
        K::DimensionStats a = stats_of(p.base), b = stats_of(p.comparison);
        for (double &sum : a.sums) sum /= (double)a.rows;
        for (double &sum : b.sums) sum /= (double)b.rows;
        base_mean = as_array(a.sums);
        comparison_mean = as_array(b.sums);
    }
    return nb::cast<double>(nb::float_(imp("numpy.mean")(imp("numpy.abs")(minus(base_mean, comparison_mean)))));
}

nb::object hypercube_iou(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature,
                         nb::dict) {
    Prepared p = prepare(base_embedding, comparison_embedding, index_feature, "hypercube_iou");
    std::vector<double> min_a, max_a, min_b, max_b;
    if (p.base_matrix.is_valid()) {
        min_a = as_vector(axis_reduce(imp("numpy.min"), p.base_matrix));
        max_a = as_vector(axis_reduce(imp("numpy.max"), p.base_matrix));
        min_b = as_vector(axis_reduce(imp("numpy.min"), p.comparison_matrix));
        max_b = as_vector(axis_reduce(imp("numpy.max"), p.comparison_matrix));
    } else {
        K::DimensionStats a = stats_of(p.base), b = stats_of(p.comparison);
        min_a = a.minima, max_a = a.maxima, min_b = b.minima, max_b = b.maxima;
    }
    bool identical = false;
    double value = K::box_overlap(min_a, max_a, min_b, max_b, identical);
    if (identical) return nb::int_(1);
    return nb::float_(value);
}

Sig embeddings_sig() {
    return Sig().at("base_embedding", "T").at("comparison_embedding", "T").at("index_feature", "str").stars("_")
        .returns("float");
}

#define ZQ_EMBEDDINGS_PARAMETERS                                                                          \
    "Parameters:\n"                                                                                      \
    "    base_embedding: a data frame of the base set: an index column and the embeddings, either as\n"   \
    "        the first other column holding one vector per cell (an array or list of n numbers, the\n"    \
    "        same n in every row), or as columns that all hold numbers, one per dimension.\n"             \
    "    comparison_embedding: a data frame of the comparison set in the same form.\n"                   \
    "    index_feature: the name of the index (item identifier) column, left out of the vectors.\n"       \
    "A frame of another form (a first column of single numbers beside columns of text, a first column\n" \
    "of text) is refused naming the column.\n"

const char *const ENCODING_DRIFT_DOC =
    "The drift of the mean embedding: the mean over the dimensions of |mean of base - mean of\n"
    "comparison|, in the embeddings' own units (0 for sets of the same mean).\n\n" ZQ_EMBEDDINGS_PARAMETERS;

const char *const HYPERCUBE_IOU_DOC =
    "The overlap of the two sets' bounding boxes: the volume of their intersection over the volume of\n"
    "the joint bounding box (the box around both sets), each box spanning every dimension's minimum\n"
    "to maximum (1 for identical boxes, 0 for boxes that do not meet). The joint box holds the union\n"
    "and may be larger, so this is at most the intersection over the union. A dimension where both\n"
    "sets hold one and the same value is left out. Being a product over the dimensions, it falls\n"
    "towards 0 for any two samples of many dimensions.\n\n" ZQ_EMBEDDINGS_PARAMETERS;

// The family's dispatch decorator over the two embeddings, then its metrics.
void def_metrics(nb::module_ &m) {
    nb::object dispatch =
        bind_shared_dispatch(m, nb::make_tuple("base_embedding", "comparison_embedding"), imp("pandas.DataFrame"));
    m.attr("_with_encoding_handler") = dispatch;
    m.attr("encoding_drift") = recorded_metric(m, NAMES, dispatch(fn(m, "encoding_drift", embeddings_sig(), encoding_drift, FnInfo{"", "", ENCODING_DRIFT_DOC})));
    m.attr("hypercube_iou") = recorded_metric(m, NAMES, dispatch(fn(m, "hypercube_iou", embeddings_sig(), hypercube_iou, FnInfo{"", "", HYPERCUBE_IOU_DOC})));
}

}  // namespace

ZQ_MODULE(init_core_metrics_encodings_metrics, "zorq_quorvel.core.metrics.encodings.metrics") {
    def_family(m, NAMES, def_metrics);
}
