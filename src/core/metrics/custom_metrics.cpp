// Module zorq_quorvel.core.metrics.custom_metrics: decorators that hand a user's
// metric function the standard metric keywords under its own parameter names,
// and drop the keywords that it does not accept.
#include "host/host.h"

using namespace zq;

namespace {

// No frame of its own: stack level 1 is the line that applies the decorator.
void custom_metric_warning() {
    kw_call(imp("warnings.warn"), {nb::str("This function is deprecated.")},
            {{"category", nb::handle(PyExc_DeprecationWarning)}, {"stacklevel", nb::int_(1)}});
}

nb::object custom_metric(nb::handle custom_metric_callable) {
    custom_metric_warning();
    return nb::borrow(custom_metric_callable);
}

// True when f declares a **kwargs parameter. The wrappers of this package
// (and of the other metric decorators) are native functions of (*args,
// **kwargs) that report the wrapped function's signature to inspect, so
// they are recognised by their __wrapped__ before getfullargspec reads
// their arguments, as a Python wrapper's own would be.
bool takes_any_keyword(nb::handle f) {
    if (is_native_function(f) && nb::borrow<nb::dict>(nb::getattr(f, "__dict__")).contains("__wrapped__")) return true;
    return !imp("inspect.getfullargspec")(f).attr("varkw").is_none();
}

// One call of a mapped function: the source keyword passed under the target
// name, then (unless f takes **kwargs) every keyword f does not name dropped.
nb::object call_mapped(nb::handle f, nb::handle target_keyword, nb::handle src_keyword, nb::tuple args,
                       nb::dict kwargs) {
    nb::dict call = nb::borrow<nb::dict>(kwargs.attr("copy")());
    if (call.contains(src_keyword)) call[target_keyword] = call.attr("pop")(src_keyword);
    if (!takes_any_keyword(f)) {
        nb::object accepted = imp("inspect.getfullargspec")(f).attr("args");
        nb::list unknown;
        for (nb::handle key : call.keys())
            if (!py_contains(accepted, key)) unknown.append(key);
        for (nb::handle key : unknown) PyDict_DelItem(call.ptr(), key.ptr());
    }
    return call_kw(f, args, call);
}

nb::object keyword_map_decorator(nb::handle module, nb::handle target_keyword, nb::handle src_keyword, nb::handle f) {
    nb::object function = nb::borrow(f), target = nb::borrow(target_keyword), source = nb::borrow(src_keyword);
    nb::object wrapped = fn(module, "wrapped_function", Sig().star("args").stars("kwargs"),
                            [function, target, source](nb::tuple args, nb::dict kwargs) {
                                return call_mapped(function, target, source, args, kwargs);
                            },
                            {"", "keyword_map_decorator_factory.<locals>.keyword_map_decorator.<locals>.wrapped_function", ""});
    wraps(wrapped, function);
    return wrapped;
}

nb::object keyword_map_decorator_factory(nb::handle module, nb::handle target_keyword, nb::handle src_keyword) {
    nb::object mod = nb::borrow(module), target = nb::borrow(target_keyword), source = nb::borrow(src_keyword);
    return fn(module, "keyword_map_decorator", Sig().a("f"),
              [mod, target, source](nb::handle f) { return keyword_map_decorator(mod, target, source, f); },
              {"", "keyword_map_decorator_factory.<locals>.keyword_map_decorator", ""});
}

void def_factory(nb::module_ &m) {
    m.attr("custom_metric") =
        fn(m, "custom_metric", Sig().a("custom_metric_callable").returns("Callable"), custom_metric);
    m.attr("keyword_map_decorator_factory") = fn(
        m, "keyword_map_decorator_factory", Sig().at("target_keyword", "str").at("src_keyword", "str").returns("Callable"),
        [m](nb::handle target_keyword, nb::handle src_keyword) {
            return keyword_map_decorator_factory(m, target_keyword, src_keyword);
        });
}

// A keyword decorator: the user's parameter name for one standard keyword.
void def_keyword_decorator(nb::module_ &m, const char *name, const char *parameter, const char *standard_keyword) {
    m.attr(name) = fn(m, name, Sig().at(parameter, "str").returns("Callable"),
                      [m, standard_keyword](nb::handle keyword) {
                          return keyword_map_decorator_factory(m, keyword, nb::str(standard_keyword));
                      });
}

void def_keyword_decorators(nb::module_ &m) {
    def_keyword_decorator(m, "prediction_values", "target_keyword", "pred");
    def_keyword_decorator(m, "actual_values", "akeyword", "label");
    def_keyword_decorator(m, "protected_values", "akeyword", "protected");
    def_keyword_decorator(m, "data_values", "akeyword", "data");
    def_keyword_decorator(m, "positive_outcome", "akeyword", "positive_outcome_label");
    def_keyword_decorator(m, "negative_outcome", "akeyword", "negative_outcome_label");
    def_keyword_decorator(m, "privileged_class", "akeyword", "privileged");
    def_keyword_decorator(m, "unprivileged_class", "akeyword", "unprivileged");
}

}  // namespace

ZQ_MODULE(init_core_metrics_custom_metrics, "zorq_quorvel.core.metrics.custom_metrics") {
    def_factory(m);
    def_keyword_decorators(m);
}
