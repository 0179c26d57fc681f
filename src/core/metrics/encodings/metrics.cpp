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

// The embeddings column: the first column of the base frame other than the index.
nb::object embeddings_label(nb::handle base_embedding, nb::handle index_feature) {
    nb::object labels = imp("builtins.list")(base_embedding.attr("columns"));
    labels.attr("remove")(index_feature);
    return getitem(labels, 0);
}

struct Prepared {
    nb::object base_column, comparison_column;
    Vectors base, comparison;
    bool native = false;
};

Prepared prepare(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature) {
    Prepared p;
    nb::object label = embeddings_label(base_embedding, index_feature);
    p.base_column = getitem(base_embedding, label);
    p.comparison_column = getitem(comparison_embedding, label);
    p.native = read_vectors(p.base_column, p.base) && read_vectors(p.comparison_column, p.comparison);
    return p;
}

nb::object axis_reduce(nb::handle function, nb::handle matrix) {
    return kw_call(function, {matrix}, {{"axis", nb::int_(0)}});
}

double encoding_drift(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature, nb::dict) {
    Prepared p = prepare(base_embedding, comparison_embedding, index_feature);
    nb::object base_mean, comparison_mean;
    if (p.native) {
        K::DimensionStats a = stats_of(p.base), b = stats_of(p.comparison);
        for (double &sum : a.sums) sum /= (double)a.rows;
        for (double &sum : b.sums) sum /= (double)b.rows;
        base_mean = as_array(a.sums);
        comparison_mean = as_array(b.sums);
    } else {
        nb::object vstack = imp("numpy.vstack");
        base_mean = axis_reduce(imp("numpy.mean"), vstack(p.base_column));
        comparison_mean = axis_reduce(imp("numpy.mean"), vstack(p.comparison_column));
    }
    return nb::cast<double>(nb::float_(imp("numpy.mean")(imp("numpy.abs")(minus(base_mean, comparison_mean)))));
}

nb::object hypercube_iou(nb::handle base_embedding, nb::handle comparison_embedding, nb::handle index_feature,
                         nb::dict) {
    Prepared p = prepare(base_embedding, comparison_embedding, index_feature);
    std::vector<double> min_a, max_a, min_b, max_b;
    if (p.native && p.base.dimensions == p.comparison.dimensions) {
        K::DimensionStats a = stats_of(p.base), b = stats_of(p.comparison);
        min_a = a.minima, max_a = a.maxima, min_b = b.minima, max_b = b.maxima;
    } else {
        nb::object vstack = imp("numpy.vstack");
        nb::object base = vstack(p.base_column), comparison = vstack(p.comparison_column);
        vstack(nb::make_tuple(base, comparison));  // vectors of other lengths: numpy's error
        min_a = as_vector(axis_reduce(imp("numpy.min"), base));
        max_a = as_vector(axis_reduce(imp("numpy.max"), base));
        min_b = as_vector(axis_reduce(imp("numpy.min"), comparison));
        max_b = as_vector(axis_reduce(imp("numpy.max"), comparison));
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

// The family's dispatch decorator over the two embeddings, then its metrics.
void def_metrics(nb::module_ &m) {
    m.attr("_with_encoding_handler") =
        bind_shared_dispatch(m, nb::make_tuple("base_embedding", "comparison_embedding"), imp("pandas.DataFrame"));
    nb::object dispatch = m.attr("_with_encoding_handler");
    m.attr("encoding_drift") = m.attr(NAMES.record_decorator)(dispatch(fn(m, "encoding_drift", embeddings_sig(), encoding_drift)));
    m.attr("hypercube_iou") = m.attr(NAMES.record_decorator)(dispatch(fn(m, "hypercube_iou", embeddings_sig(), hypercube_iou)));
}

}  // namespace

ZQ_MODULE(init_core_metrics_encodings_metrics, "zorq_quorvel.core.metrics.encodings.metrics") {
    def_family(m, NAMES, def_metrics);
}
