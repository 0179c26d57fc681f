// Module zorq_quorvel.engine.utils.feature_types_identifiers: predicates
// that tell whether a collection of values forms a set of identifiers
// (integer ids, UUIDs, SHA-512 or SHA-256 digests) or of date-times.
//
// The identifier predicates first refuse an empty collection, then one with a
// repeated value. `is_id` answers False, never raises, for a collection of
// values that are no text (such as distinct floats): a value of another
// type is no digest.
#include "host/host.h"

using namespace zq;

namespace {

// The guarded predicates is_id asks, as the module's top level defines them.
constexpr PackageModule identifiers_module{"zorq_quorvel.engine.utils.feature_types_identifiers"};
ModuleObject guarded_integer_id{identifiers_module, "is_integer_id"};
ModuleObject guarded_uuid{identifiers_module, "is_uuid"};
ModuleObject guarded_sha_512{identifiers_module, "is_sha_512"};
ModuleObject guarded_sha_256{identifiers_module, "is_sha_256"};

// The guards answer False when they refuse the collection and otherwise
// return whatever the wrapped operation returns, unchanged.
nb::object wrapper_not_null(nb::handle wrapped, nb::handle iterable) {
    if (py_len(iterable) == 0) return nb::bool_(false);
    return wrapped(iterable);
}

nb::object wrapper_all_unique(nb::handle wrapped, nb::handle iterable) {
    nb::set elements = nb::set(nb::handle(iterable));
    if (static_cast<Py_ssize_t>(elements.size()) != py_len(iterable)) return nb::bool_(false);
    return wrapped(iterable);
}

// A guard decorator: wraps `func` in a native function that applies the
// guard, then calls `func`.
nb::object guard(nb::handle module, nb::handle func, nb::object (*check)(nb::handle, nb::handle)) {
    nb::object wrapped = nb::borrow(func);
    nb::object wrapper = fn(module, "wrapper", Sig().a("iterable").ann("Collection").returns("bool"),
                            [wrapped, check](nb::handle iterable) { return check(wrapped, iterable); });
    wraps(wrapper, func);
    return wrapper;
}

bool has_integer_dtype(nb::handle iterable) {
    bool array_like = zq::isinstance(iterable, imp("pandas.Series")) || zq::isinstance(iterable, imp("numpy.ndarray"));
    if (!array_like) return false;
    nb::object dtype = iterable.attr("dtype");
    for (const char *name : {"int16", "int32", "int64"})
        if (py_eq(dtype, nb::str(name))) return true;
    return false;
}

bool is_integer_id(nb::handle iterable) {
    if (has_integer_dtype(iterable)) return true;
    for (nb::handle element : iterable)
        if (!PyLong_CheckExact(element.ptr()) && !PyBool_Check(element.ptr())) return false;
    return true;
}

bool is_uuid_element(nb::handle element) {
    if (zq::isinstance(element, imp("uuid.UUID"))) return true;
    if (!PyUnicode_Check(element.ptr())) return false;
    try {
        imp("uuid.UUID")(element);
        return true;
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_Exception)) return false;
        throw;
    }
}

bool is_uuid(nb::handle iterable) {
    for (nb::handle element : iterable)
        if (!is_uuid_element(element)) return false;
    return true;
}

bool pattern_match(nb::handle iterable, nb::handle re_pattern) {
    for (nb::handle element : iterable)
        if (re_pattern.attr("match")(element).is_none()) return false;
    return true;
}

// Digest texts only: an element that is no text is no digest.
bool all_text(nb::handle iterable) {
    for (nb::handle element : iterable)
        if (!PyUnicode_Check(element.ptr())) return false;
    return true;
}

bool is_digest(nb::handle iterable, const char *pattern) {
    return pattern_match(iterable, imp("re.compile")(pattern));
}

bool is_id(nb::handle iterable) {
    if (truthy(guarded_integer_id.get()(iterable))) return true;
    if (truthy(guarded_uuid.get()(iterable))) return true;
    if (!all_text(iterable)) return false;
    if (truthy(guarded_sha_512.get()(iterable))) return true;
    return truthy(guarded_sha_256.get()(iterable));
}

bool is_datetime_dtype(nb::handle dtype) {
    nb::object subtype = imp("numpy.issubdtype");
    return truthy(subtype(dtype, imp("numpy.datetime64"))) || truthy(subtype(dtype, imp("datetime.date")));
}

bool parses_as_date(nb::handle text) {
    try {
        imp("dateutil.parser.parse")(text);
        return true;
    } catch (nb::python_error &error) {
        if (error.matches(imp("dateutil.parser.ParserError")) || error.matches(PyExc_OverflowError)) return false;
        throw;
    }
}

bool is_datetime(nb::handle iterable) {
    if (zq::isinstance(iterable, imp("numpy.ndarray"))) return is_datetime_dtype(iterable.attr("dtype"));
    if (zq::isinstance(iterable, imp("pandas.Series"))) return is_datetime_dtype(iterable.attr("to_numpy")().attr("dtype"));
    for (nb::handle element : iterable)
        if (!PyUnicode_Check(element.ptr()) || !parses_as_date(element)) return false;
    return true;
}

// `name` made with `body`, wrapped by the guards in the order given
// (innermost first).
template <class Body>
nb::object guarded(nb::module_ &m, const char *name, Body body, bool unique_guard) {
    nb::object predicate = fn(m, name, Sig().a("iterable").ann("Collection").returns("bool"), body);
    // as check_all_elements_unique and check_collection_not_null wrap it
    if (unique_guard) predicate = guard(m, predicate, wrapper_all_unique);
    return guard(m, predicate, wrapper_not_null);
}

// Defines `name` with `body`, guarded.
template <class Body>
void def_guarded(nb::module_ &m, const char *name, Body body, bool unique_guard) {
    m.attr(name) = guarded(m, name, body, unique_guard);
}

void def_decorators(nb::module_ &m) {
    m.attr("check_all_elements_unique") = fn(m, "check_all_elements_unique", Sig().a("func"),
                                             [m](nb::handle func) { return guard(m, func, wrapper_all_unique); });
    m.attr("check_collection_not_null") = fn(m, "check_collection_not_null", Sig().a("func"),
                                             [m](nb::handle func) { return guard(m, func, wrapper_not_null); });
}

void def_predicates(nb::module_ &m) {
    guarded_integer_id.define(m, guarded(m, "is_integer_id", &is_integer_id, true));
    guarded_uuid.define(m, guarded(m, "is_uuid", &is_uuid, true));
    m.attr("_pattern_match") = fn(m, "_pattern_match", Sig().at("iterable", "Collection").a("re_pattern").ann(imp("re.Pattern")).returns("bool"),
                                  &pattern_match);
    guarded_sha_512.define(
        m, guarded(m, "is_sha_512", [](nb::handle iterable) { return is_digest(iterable, "[0-9a-f]{128}"); }, true));
    guarded_sha_256.define(
        m, guarded(m, "is_sha_256", [](nb::handle iterable) { return is_digest(iterable, "[0-9a-f]{64}"); }, true));
    m.attr("is_id") = fn(m, "is_id", Sig().a("iterable").ann("Collection").returns("bool"), &is_id);
    def_guarded(m, "is_datetime", &is_datetime, false);
}

}  // namespace

ZQ_MODULE(init_engine_utils_feature_types_identifiers, "zorq_quorvel.engine.utils.feature_types_identifiers") {
    def_decorators(m);
    def_predicates(m);
}
