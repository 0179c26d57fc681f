// Module zorq_quorvel.engine.entities.scanner.datastate_objects: the concrete
// data state kinds, one per family of data objects that the scanner records
// (pandas, numpy, polars, Spark, TensorFlow), each registered with the
// factory for the library types it wraps. Kinds of optional libraries exist
// only when the library imports, and are made once it has been imported. No
// kind caches anything: every query reads the live wrapped object again.
#include "engine/entities/scanner/datastate_objects.h"
#include "engine/entities/scanner/datastate_factory.h"
#include "engine/utils/data_utils.h"
#include "host/host.h"
#include "host/records.h"

#include <string>
#include <vector>

using namespace zq;

namespace {

std::string role_text(nb::handle self) { return str(self.attr("datastate_type").attr("value")); }

nb::list numbered_names(const std::string &prefix, Py_ssize_t first, Py_ssize_t last) {
    nb::list names;
    for (Py_ssize_t k = first; k <= last; ++k) names.append(nb::str((prefix + std::to_string(k)).c_str()));
    return names;
}

nb::object frame_of(nb::handle data, nb::handle columns) {
    return kw_call(imp("pandas.DataFrame"), {data}, {{"columns", columns}});
}

// ---------------------------------------------------------------- pandas

nb::object pandas_features(nb::handle self) {
    nb::object value = self.attr("value");
    if (zq::isinstance(value, imp("pandas.Series"))) {
        nb::object name = value.attr("name");
        nb::list single;
        single.append(truthy(name) ? text_of(name) : nb::str("0"));
        return single;
    }
    return column_names::unique_cols_for_dataframe(value);
}

nb::object pandas_dataframe(nb::handle self) {
    nb::object value = self.attr("value");
    if (zq::isinstance(value, imp("pandas.Series"))) {
        nb::object frame = value.attr("to_frame")();
        nb::list columns;
        columns.append(text_of(getitem(frame.attr("columns"), 0)));
        frame.attr("columns") = columns;
        return frame;
    }
    nb::object copy = value.attr("copy")();
    copy.attr("columns") = column_names::unique_cols_for_dataframe(copy);
    return copy;
}

nb::object first_dimension(nb::handle self) { return getitem(self.attr("value").attr("shape"), 0); }

// ---------------------------------------------------------------- numpy

nb::object numpy_features(nb::handle self) {
    nb::object value = self.attr("value");
    nb::object field_names = value.attr("dtype").attr("names");
    if (!field_names.is_none()) return to_list(field_names);
    std::string prefix = "ndarray_" + role_text(self) + "_col";
    if (nb::cast<Py_ssize_t>(value.attr("ndim")) > 1)
        return numbered_names(prefix, 1, nb::cast<Py_ssize_t>(getitem(value.attr("shape"), 1)));
    return numbered_names(prefix, 1, 1);
}

nb::object numpy_dataframe(nb::handle self) { return frame_of(self.attr("value"), self.attr("features")); }

Py_ssize_t value_length(nb::handle self) { return py_len(self.attr("value")); }

// ---------------------------------------------------------------- polars

nb::object polars_features(nb::handle self) {
    nb::object value = self.attr("value");
    if (zq::isinstance(value, imp("polars.Series"))) {
        nb::list single;
        single.append(text_of(value.attr("name")));
        return single;
    }
    return to_list(value.attr("columns"));
}

nb::object polars_dataframe(nb::handle self) {
    nb::object value = self.attr("value");
    if (zq::isinstance(value, imp("polars.Series"))) return value.attr("to_pandas")().attr("to_frame")();
    return value.attr("to_pandas")();
}

nb::object lazy_features(nb::handle self) { return self.attr("value").attr("collect_schema")().attr("names")(); }
nb::object lazy_dataframe(nb::handle self) { return self.attr("value").attr("collect")().attr("to_pandas")(); }
nb::object lazy_length(nb::handle self) {
    nb::object count = self.attr("value").attr("select")(imp("polars.len")()).attr("collect")().attr("item")();
    return imp("builtins.int")(count);
}

// ---------------------------------------------------------------- Spark

nb::object spark_features(nb::handle self) { return to_list(self.attr("value").attr("columns")); }
nb::object spark_dataframe(nb::handle self) { return self.attr("value").attr("toPandas")(); }
nb::object spark_length(nb::handle self) { return self.attr("value").attr("count")(); }

// ---------------------------------------------------------------- TensorFlow

nb::object tf_dataset_features(nb::handle self) {
    nb::object value = self.attr("value");
    nb::object spec = value.attr("element_spec");
    if (zq::isinstance(spec, imp("builtins.dict"))) return to_list(spec.attr("keys")());
    if (zq::isinstance(spec, imp("builtins.tuple"))) {
        Py_ssize_t count;
        try {
            count = py_len(value.attr("_tensors"));
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_AttributeError)) throw;
            count = py_len(spec);
        }
        return numbered_names("tensorflow_dataset_" + role_text(self) + "_col", 1, count - 1);
    }
    if (zq::isinstance(spec, opt_imp("tensorflow.TensorSpec")))
        return numbered_names("tensorflow_dataset_" + role_text(self) + "_col", 1, 1);
    return nb::list();
}

nb::object tf_dataset_dataframe(nb::handle self) {
    nb::object array = self.attr("value").attr("numpy")();
    nb::object reshaped = array.attr("reshape")(getitem(array.attr("shape"), 0), -1);
    Py_ssize_t width = nb::cast<Py_ssize_t>(getitem(reshaped.attr("shape"), 1));
    return frame_of(reshaped, numbered_names("col_", 0, width - 1));
}

nb::object tf_dataset_length(nb::handle self) { return self.attr("value").attr("cardinality")(); }

nb::object tensor_features(nb::handle self) {
    nb::object shape = self.attr("value").attr("shape");
    std::string prefix = "tensor_" + role_text(self) + "_col";
    if (py_len(shape) > 1) {
        nb::object second = getitem(shape, 1);
        if (!second.is_none()) return numbered_names(prefix, 0, nb::cast<Py_ssize_t>(second) - 1);
    }
    return numbered_names(prefix, 1, 1);
}

nb::object tensor_dataframe(nb::handle self) {
    nb::object frame = imp("pandas.DataFrame")(self.attr("value").attr("numpy")());
    frame.attr("columns") = self.attr("features");
    return frame;
}

nb::object tensor_length(nb::handle self) {
    nb::object first = getitem(self.attr("value").attr("shape"), 0);
    return first.is_none() ? nb::int_(0) : first;
}

// ---------------------------------------------------------------- kinds

using Query = nb::object (*)(nb::handle);

struct KindSpec {
    const char *name;
    nb::object value_type;
    std::vector<nb::object> registered_for;
    Query features, dataframe, length;
    bool lazy;
};

nb::object def_kind(nb::module_ &m, const KindSpec &spec) {
    nb::object base = getitem(m.attr("AbstractDataState"), spec.value_type);
    nb::object cls = make_record(m, spec.name, base, nb::none(), {});
    ClassNs ns(m, spec.name);
    Query features = spec.features, dataframe = spec.dataframe, length = spec.length;
    ns.property("features", [features](nb::handle self) { return features(self); });
    ns.property("dataframe", [dataframe](nb::handle self) { return dataframe(self); });
    ns.method("__len__", Sig().self().returns("int"), [length](nb::handle self) { return length(self); });
    if (spec.lazy) ns.property("is_lazy", "bool", [](nb::handle) { return true; });
    attach_namespace(cls, ns);
    set_abstract_members(cls, {});
    nb::object factory = m.attr("DataStateFactory");
    for (const nb::object &atype : spec.registered_for) factory.attr("register")(atype)(cls);
    m.attr(spec.name) = cls;
    return cls;
}

nb::object union_of(nb::handle first, nb::handle second) {
    return getitem(imp("typing.Union"), nb::make_tuple(first, second));
}

nb::object length_of_value(nb::handle self) { return nb::int_(value_length(self)); }

void def_core_kinds(nb::module_ &m) {
    nb::object frame = imp("pandas.DataFrame"), series = imp("pandas.Series"), array = imp("numpy.ndarray");
    def_kind(m, {"DataframeState", union_of(series, frame), {frame, series}, pandas_features, pandas_dataframe,
                 first_dimension, false});
    def_kind(m, {"NumpyArrayState", array, {array}, numpy_features, numpy_dataframe, length_of_value, false});
}

// ---------------------------------------------------------------- optional libraries
//
// An optional library is not imported with this module (polars and PySpark
// alone take a quarter of a second, paid by every scan of a pandas script):
// its kinds are defined and registered the first time the factory lists its
// types or classifies a value after the library was imported, since no value
// of its types exists before. The module variables that name it (`pl`,
// `pyspark_available`, a kind's class) import it when first read.

struct OptionalLibrary {
    const char *package;                   // its top-level package, looked for without importing it
    const char *module;                    // the module whose import brings its types
    std::vector<const char *> variables;   // the module variables that name it, the first always set
    void (*set_variables)(nb::module_ &);  // sets them, importing the library
    void (*def_kinds)(nb::module_ &);      // its kinds, after set_variables
};

void set_polars_variables(nb::module_ &m) { m.attr("pl") = opt_imp("polars"); }

void def_polars_kinds(nb::module_ &m) {
    if (m.attr("pl").is_none()) return;
    nb::object frame = imp("polars.DataFrame"), series = imp("polars.Series"), lazy = imp("polars.LazyFrame");
    def_kind(m, {"PolarsDataFrameState", union_of(frame, series), {series, frame}, polars_features, polars_dataframe,
                 length_of_value, false});
    def_kind(m, {"PolarsLazyDataFrameState", lazy, {lazy}, lazy_features, lazy_dataframe, lazy_length, true});
}

void set_spark_variables(nb::module_ &m) {
    nb::object spark_frame = opt_imp("pyspark.sql.DataFrame");
    m.attr("pyspark_available") = nb::bool_(!spark_frame.is_none());
    if (!spark_frame.is_none()) m.attr("SparkDataFrame") = spark_frame;
}

void def_spark_kind(nb::module_ &m) {
    if (!truthy(m.attr("pyspark_available"))) return;
    nb::object spark_frame = m.attr("SparkDataFrame");
    def_kind(m, {"SparkDataFrameState", spark_frame, {spark_frame}, spark_features, spark_dataframe, spark_length,
                 true});
}

void set_tensorflow_variables(nb::module_ &m) {
    m.attr("tf") = opt_imp("tensorflow");
    m.attr("tf_data") = opt_imp("tensorflow.data");
}

void def_tensorflow_kinds(nb::module_ &m) {
    if (m.attr("tf").is_none() || m.attr("tf_data").is_none()) return;
    nb::object dataset = m.attr("tf_data").attr("Dataset"), tensor = m.attr("tf").attr("Tensor");
    def_kind(m, {"TensorflowDatasetState", dataset, {dataset}, tf_dataset_features, tf_dataset_dataframe,
                 tf_dataset_length, false});
    def_kind(m, {"TensorflowTensorState", tensor, {tensor}, tensor_features, tensor_dataframe, tensor_length, false});
}

// In the order their kinds register when several libraries come in at once.
const std::vector<OptionalLibrary> &optional_libraries() {
    static const std::vector<OptionalLibrary> libraries{
        {"polars", "polars", {"pl", "PolarsDataFrameState", "PolarsLazyDataFrameState"}, set_polars_variables,
         def_polars_kinds},
        {"pyspark", "pyspark.sql", {"pyspark_available", "SparkDataFrame", "SparkDataFrameState"}, set_spark_variables,
         def_spark_kind},
        {"tensorflow", "tensorflow", {"tf", "tf_data", "TensorflowDatasetState", "TensorflowTensorState"},
         set_tensorflow_variables, def_tensorflow_kinds},
    };
    return libraries;
}

// Whether `package` can be imported, asked of the import system's finders
// without importing it.
bool installed(const char *package) {
    nb::object modules = nb::borrow(PyImport_GetModuleDict());
    if (py_contains(modules, nb::str(package))) return true;
    try {
        return !imp("importlib.util.find_spec")(package).is_none();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// The registrations of the installed optional libraries wait for their
// import; those already imported register now.
void defer_optional_kinds(nb::module_ &m) {
    for (const OptionalLibrary &library : optional_libraries()) {
        if (!installed(library.package)) continue;
        nb::module_ module = m;
        const OptionalLibrary *entry = &library;
        scanner_states::defer_registration(library.module, [module, entry]() mutable {
            entry->set_variables(module);
            entry->def_kinds(module);
        });
    }
    scanner_states::register_imported_libraries(m.attr("DataStateFactory"));
}

// Module __getattr__: a variable of an optional library not read before
// imports the library, which registers its kinds.
nb::object optional_variable(nb::module_ &m, nb::handle attribute) {
    if (!PyUnicode_Check(attribute.ptr()))
        raise_type_error(std::string("The attribute name must be a str, not ") + Py_TYPE(attribute.ptr())->tp_name + ".");
    std::string name = nb::cast<std::string>(attribute);
    PyObject *variables = PyModule_GetDict(m.ptr());  // borrowed; read directly, so this hook is not re-entered
    for (const OptionalLibrary &library : optional_libraries()) {
        bool named = false;
        for (const char *variable : library.variables) named = named || name == variable;
        if (!named) continue;
        if (!opt_imp(library.module).is_none()) scanner_states::register_imported_libraries(m.attr("DataStateFactory"));
        // an absent library (or a replaced registry) still sets its variables
        if (!PyDict_GetItemString(variables, library.variables.front())) library.set_variables(m);
        PyObject *value = PyDict_GetItemString(variables, name.c_str());
        if (value) return nb::borrow(value);
        break;
    }
    raise(PyExc_AttributeError, "module '" + nb::cast<std::string>(m.attr("__name__")) + "' has no attribute '" +
                                    name + "'");
}

}  // namespace

ZQ_MODULE(init_engine_entities_scanner_datastate_objects, "zorq_quorvel.engine.entities.scanner.datastate_objects") {
    warm_imports({"builtins.dict", "builtins.int", "builtins.tuple", "numpy.ndarray", "pandas.DataFrame",
                  "pandas.Series", "zorq_quorvel.engine.utils.data_utils.unique_cols_for_dataframe"});
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    // DataStateType: the role enum that the inherited `datastate_type` default names
    from_import(m, "zorq_quorvel.engine.entities.scanner.base_state_objects", {"AbstractDataState", "DataStateType"});
    from_import(m, "zorq_quorvel.engine.entities.scanner.datastate_factory", {"DataStateFactory"});
    from_import(m, "zorq_quorvel.engine.utils.data_utils", {"unique_cols_for_dataframe"});
    def_core_kinds(m);
    m.attr("__getattr__") = fn(m, "__getattr__", Sig().at("name", "str"),
                               [m](nb::handle name) mutable { return optional_variable(m, name); });
    defer_optional_kinds(m);
}
