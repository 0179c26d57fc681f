// The metric family pattern, built once and parameterised per family: the
// result record, the public registry list, the private handler table with its
// proxy decorator and lookup, the registration and record decorators, the
// dispatch decorators and the reset function. Every family module calls these
// builders with its own names, in the order its top level defines the pieces.
//
// The pieces read one another from the family's module object at call time,
// as the names of a module's top level are read, so a user who rebinds one is
// honoured. The implementations live in the module zorq_quorvel.core.metrics.utils
// (src/core/metrics/utils.cpp), which also defines the shared dispatch decorator.
#pragma once

#include "host/host.h"

#include <functional>
#include <initializer_list>

namespace zq::metrics {

inline constexpr PackageModule metrics_utils_module{"zorq_quorvel.core.metrics.utils"};

// The names of one family's pieces; nullptr marks a piece the family lacks.
struct FamilyNames {
    const char *record;            // "AccuracyMetric"
    const char *record_doc;        // its documentation, or nullptr for the generated one
    const char *registry;          // "ACCURACY_METRICS_REGISTRY"
    const char *registry_annotation;  // "List[Callable[..., AccuracyMetric]]"
    const char *handler_table;     // "__ACCURACY_METRIC_HANDLER_REGISTRY"
    const char *proxy;             // "proxy_accuracy_metric"
    const char *register_function; // "register_accuracy_metric"
    const char *record_decorator;  // "accuracy_metric"
    const char *reset;             // "reset_accuracy_metric_registry"
    const char *count_key;         // "ACCURACY_METRICS"
    // the declared type of `atype` in the proxy decorator and in the lookup
    const char *proxy_atype = "Type[Any]";
    const char *lookup_atype = "Type[Any]";
    // the declared type of the handler table; nullptr: the table is not annotated
    const char *handler_table_annotation = "Dict[str, Dict[Type[Any], Callable[..., float]]]";
};

// The empty registry list and the empty handler table (a default-dict of dicts).
void def_family_tables(nb::module_ &m, const FamilyNames &names);
// The type variable T and, unless `with_param_spec` is false, the
// typing.ParamSpec P of the family's annotations.
void def_type_variables(nb::module_ &m, bool with_param_spec = true);
// The frozen record of `name` and `value`.
void def_family_record(nb::module_ &m, const FamilyNames &names);
// The proxy decorator and get_proxy_metric_handler.
void def_family_proxy(nb::module_ &m, const FamilyNames &names);
// The registration decorator (names.register_function), whose one
// parameter is named `parameter`.
void def_family_registration(nb::module_ &m, const FamilyNames &names, const char *parameter = "f");
// The record decorator (names.record_decorator), which registers through the
// registration decorator read from the module at decoration time.
void def_family_record_decorator(nb::module_ &m, const FamilyNames &names);
// The reset function: pops registry entries, newest first, down to the count
// recorded in `__final_metric_counts`. A family whose count is taken before
// its built-in metrics are defined names the module attribute that lists
// them (`builtins_attribute`): its reset then appends every built-in that is
// missing, in order, so that a reset never leaves the family without them.
void def_family_reset(nb::module_ &m, const FamilyNames &names, const char *builtins_attribute = nullptr);
// `__final_metric_counts = {count_key: len(registry)}`
void record_final_count(nb::module_ &m, const FamilyNames &names);

// What a family adds to its module between the shared pieces (its metrics,
// its own dispatch decorator).
using FamilyPart = std::function<void(nb::module_ &)>;

// A family module in the usual order: tables, type variables T and P, record,
// proxy, registration and record decorators, then `define_metrics`, the reset
// and the final count (taken after the family's metrics, which the reset
// keeps).
void def_family(nb::module_ &m, const FamilyNames &names, const FamilyPart &define_metrics = {});
// A family whose metrics take the dataset keyword alone (no P): as
// def_family, with the module's own dataset-keyed with_handler after the
// proxy, and the count taken before `define_builtins` defines the built-in
// metrics and lists them in `_BUILTIN_METRICS`, which the reset restores.
void def_dataset_keyed_family(nb::module_ &m, const FamilyNames &names, const FamilyPart &define_builtins,
                              const char *metric_name_annotation = nullptr);

// The shared dispatch decorator of zorq_quorvel.core.metrics.utils bound to this
// module's get_proxy_metric_handler, with the given argument names and
// enforced type (invalid handle: the defaults).
nb::object bind_shared_dispatch(nb::module_ &m, nb::handle arg_names = nb::handle(),
                                nb::handle enforce_type = nb::handle());
// The module's own `with_handler(metric_name)`, keyed on the keyword `dataset`
// alone, that hands a found implementation the keyword arguments only;
// `metric_name_annotation` annotates its parameter (nullptr: none).
void def_dataset_keyed_dispatch(nb::module_ &m, const FamilyNames &names, const char *metric_name_annotation = nullptr);

// get_proxy_metric_handler(calculation_name, atype) of the family module
// `module`: the handler registered for exactly that type, or None (the
// handler table is read from the module at each call).
nb::object proxy_metric_handler(nb::handle module, const FamilyNames &names, nb::handle calculation_name,
                                nb::handle atype);

// What the family's record decorator (names.record_decorator) makes of
// `metric`, as the module's top level decorates its own metrics (before any
// caller can rebind a piece): the recording wrapper, registered through the
// registration decorator read from the module.
nb::object recorded_metric(nb::module_ &m, const FamilyNames &names, nb::handle metric);
// with_handler(metric_name)(inner) of a family made with
// def_dataset_keyed_dispatch, as its module's top level applies it.
nb::object dataset_keyed_dispatched(nb::module_ &m, const FamilyNames &names, nb::handle metric_name,
                                    nb::handle inner);

// The exact type of a value.
inline nb::object type_of(nb::handle value) { return nb::borrow((PyObject *)Py_TYPE(value.ptr())); }

// Python's `a == b`, `a & b`, `a - b`, `a / b` as objects (element-wise on arrays).
inline nb::object equal(nb::handle a, nb::handle b) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }
inline nb::object both(nb::handle a, nb::handle b) { return checked(PyNumber_And(a.ptr(), b.ptr())); }
inline nb::object minus(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline nb::object divide(nb::handle a, nb::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// numpy.nan
inline nb::object nan() { return imp("numpy.nan"); }

// The column form of a call, as the Spark metrics take it: `value` given to
// `metric` as its argument `argument` is the values themselves, or, when it
// is a column name (a str), the column of the pandas frame passed as `data`
// in `kwargs`. A column name without such a frame, or naming no column of
// it, is refused in full sentences.
nb::object values_or_column(const char *metric, const char *argument, nb::handle value, nb::handle kwargs);

}  // namespace zq::metrics
