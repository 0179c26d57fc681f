// Module zorq_quorvel.core.metrics.mixed_datatypes.metrics: checks of how
// consistently one column of raw values holds a single kind of value (dates in
// one format, numbers, one capitalisation, a common separator, UTF-8 text,
// UUIDs, unique integers, unique e-mail addresses).
//
// A column is read once: its entries are taken from the object array under
// the interpreter lock (strong references held), string entries are then
// checked natively without the lock, and only the entries a kernel cannot
// decide (text outside ASCII where the host's rules differ, objects of other
// types) are checked through the interpreter, with the host's own rules.
// Entries that are not strings are skipped by the separator and date-format
// counts, and null entries count as the date category "None".
#include <cmath>
#include <limits>
#include <set>

#include "core/metrics/family_support.h"
#include "kernels/metrics.h"
#include "host/context_manager.h"

using namespace zq;
using namespace zq::metrics;
namespace K = zq::kernels;

namespace {

const FamilyNames NAMES = {
    "MixedDatatypesMetric", nullptr, "MIXED_DATATYPES_METRICS_REGISTRY", "List[Callable[..., MixedDatatypesMetric]]",
    "__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY", "proxy_mixed_datatypes_metric", "register_mixed_datatypes_metric",
    "mixed_datatypes_metric", "reset_metric_registry", "MIXED_DATATYPES_METRICS",
};

const char *EMAIL_PATTERN = "^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\\.[a-zA-Z0-9-.]+$";

// ---------------------------------------------------------------- reading a column

// The entries of a column: strong references, and a view of each string entry.
struct Entries {
    nb::list items;                 // holds every entry alive while the kernels run
    std::vector<K::Text> texts;     // one per entry (empty for non-strings)
    std::vector<uint8_t> is_text;   // the entry is a str (or a subclass)
    std::vector<uint8_t> exact;     // the entry is exactly a str
    size_t size() const { return is_text.size(); }
};

Entries read_entries(nb::handle series) {
    Entries out;
    nb::object values = kw_call(imp("numpy.asarray"), {series}, {{"dtype", imp("builtins.object")}});
    out.items = nb::borrow<nb::list>(values.attr("ravel")().attr("tolist")());
    size_t count = (size_t)py_len(out.items);
    out.texts.resize(count);
    out.is_text.assign(count, 0);
    out.exact.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
        PyObject *item = PyList_GET_ITEM(out.items.ptr(), (Py_ssize_t)i);
        if (!PyUnicode_Check(item)) continue;
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(item) < 0) throw nb::python_error();
#endif
        K::Text &text = out.texts[i];
        text.data = PyUnicode_DATA(item);
        text.length = (int64_t)PyUnicode_GET_LENGTH(item);
        text.kind = (int)PyUnicode_KIND(item);
        text.ascii = PyUnicode_IS_ASCII(item);
        out.is_text[i] = 1;
        out.exact[i] = PyUnicode_CheckExact(item) ? 1 : 0;
    }
    return out;
}

nb::handle entry(const Entries &entries, size_t i) { return PyList_GET_ITEM(entries.items.ptr(), (Py_ssize_t)i); }

bool is_series(nb::handle dataset) { return zq::isinstance(dataset, imp("pandas.Series")); }

// dataset is None or dataset.empty
bool missing_or_empty(nb::handle dataset) { return dataset.is_none() || truthy(dataset.attr("empty")); }

// `dataset.str`: pandas refuses columns that hold no strings (AttributeError).
void require_string_accessor(nb::handle dataset) { nb::object accessor = dataset.attr("str"); }

// ---------------------------------------------------------------- per-entry rules of the host

// pd.isna(value) for a single value: true only for a scalar missing value.
bool is_null_scalar(nb::handle value) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    if (PyUnicode_Check(value.ptr())) return false;
    nb::object result = imp("pandas.isna")(value);
    return (PyBool_Check(result.ptr()) || zq::isinstance(result, imp("numpy.bool_"))) && truthy(result);
}

// The first date format that parses `value` with datetime.strptime, "NaT"
// when none does, "None" for a null and None (skipped) for a non-string.
nb::object infer_format(nb::handle module, nb::handle value) {
    if (is_null_scalar(value)) return nb::str("None");
    if (!PyUnicode_Check(value.ptr())) return nb::none();
    nb::object strptime = imp("datetime.datetime").attr("strptime");
    nb::object formats = module.attr("DATE_FORMATS");
    for (nb::handle format : formats) {
        try {
            strptime(value, format);
            return nb::borrow(format);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_ValueError)) throw;
        }
    }
    return nb::str("NaT");
}

bool catches(nb::python_error &error, std::initializer_list<PyObject *> kinds) {
    for (PyObject *kind : kinds)
        if (error.matches(kind)) return true;
    return false;
}

bool is_utf8_encodable(nb::handle value) {
    try {
        value.attr("encode")("utf-8");
        return true;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

bool is_uuid(nb::handle value) {
    try {
        kw_call(imp("uuid.UUID"), {value}, {{"version", nb::int_(4)}});
        return true;
    } catch (nb::python_error &error) {
        if (!catches(error, {PyExc_ValueError, PyExc_AttributeError, PyExc_TypeError})) throw;
        return false;
    }
}

bool is_integer(nb::handle value) {
    try {
        return truthy(imp("builtins.float")(value).attr("is_integer")());
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

// value.isupper() / value.islower(), or no answer where pandas gives a null.
enum class Answer { Yes, No, Null };
Answer case_test(nb::handle value, const char *method) {
    if (is_null_scalar(value)) return Answer::Null;
    try {
        return truthy(value.attr(method)()) ? Answer::Yes : Answer::No;
    } catch (nb::python_error &error) {
        if (!catches(error, {PyExc_TypeError, PyExc_AttributeError})) throw;
        return Answer::Null;
    }
}

// int(all(answers)) over an apply of a per-entry rule (columns other than series).
nb::object all_of_applied(nb::handle dataset, nb::handle rule) {
    return nb::int_(truthy(imp("builtins.all")(dataset.attr("apply")(rule))));
}

// ---------------------------------------------------------------- the checks

double proportion_of_invalid_dates(nb::handle dataset) {
    nb::object parsed = with_block(imp("warnings.catch_warnings")(), [&](nb::handle) {
        kw_call(imp("warnings.simplefilter"), {nb::str("ignore")}, {{"category", nb::handle(PyExc_UserWarning)}});
        return kw_call(imp("pandas.to_datetime"), {dataset},
                       {{"errors", nb::str("coerce")}, {"format", nb::str("mixed")},
                        {"infer_datetime_format", nb::bool_(true)}});
    });
    nb::object rows = getitem(parsed.attr("shape"), 0);
    if (!truthy(rows)) return std::numeric_limits<double>::quiet_NaN();  // no value to judge: no share
    nb::object invalid = parsed.attr("isna")().attr("sum")();
    return nb::cast<double>(nb::float_(divide(invalid, rows)));
}

std::vector<std::string> month_names(nb::handle names) {
    std::vector<std::string> out;
    for (int i = 1; i <= 12; ++i) out.push_back(nb::cast<std::string>(nb::str(getitem(names, i)).attr("lower")()));
    return out;
}

nb::object count_date_string_formats(nb::handle module, nb::handle dataset) {
    nb::object rule = fn(module, "infer_format", Sig().a("date_str"),
                         [module = nb::borrow(module)](nb::handle value) { return infer_format(module, value); });
    if (!is_series(dataset)) return dataset.attr("apply")(rule).attr("nunique")();
    std::vector<std::string> formats;
    nb::object date_formats = module.attr("DATE_FORMATS");
    for (nb::handle format : date_formats) formats.push_back(nb::cast<std::string>(format));
    K::DateFormats parser(formats, month_names(imp("calendar.month_name")), month_names(imp("calendar.month_abbr")));
    if (!parser.supported()) return dataset.attr("apply")(rule).attr("nunique")();
    Entries entries = read_entries(dataset);
    std::vector<int> found(entries.size(), -3);  // -3 host, -2 skipped
    {
        nb::gil_scoped_release unlocked;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries.exact[i] && entries.texts[i].ascii) found[i] = parser.match(entries.texts[i]);
    }
    std::set<std::string> categories;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (found[i] >= 0) {
            categories.insert(formats[(size_t)found[i]]);
        } else if (found[i] == -1) {
            categories.insert("NaT");
        } else {
            nb::object category = infer_format(module, entry(entries, i));
            if (!category.is_none()) categories.insert(nb::cast<std::string>(category));
        }
    }
    return nb::int_(categories.size());
}

nb::object check_mixed_numbers_characters(nb::handle dataset) {
    if (missing_or_empty(dataset)) return nb::int_(0);
    nb::object numeric = kw_call(imp("pandas.to_numeric"), {dataset}, {{"errors", nb::str("coerce")}});
    return divide(numeric.attr("isna")().attr("sum")(), getitem(dataset.attr("shape"), 0));
}

nb::object check_mixed_capitalisation(nb::handle dataset) {
    require_string_accessor(dataset);
    bool all_upper = true, all_lower = true;
    if (!is_series(dataset)) {
        nb::object strings = dataset.attr("str");
        all_upper = truthy(strings.attr("isupper")().attr("all")());
        all_lower = truthy(strings.attr("islower")().attr("all")());
    } else {
        Entries entries = read_entries(dataset);
        std::vector<K::CaseFlags> flags(entries.size());
        {
            nb::gil_scoped_release unlocked;
            for (size_t i = 0; i < entries.size(); ++i)
                if (entries.exact[i] && entries.texts[i].ascii) flags[i] = K::ascii_case(entries.texts[i]);
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries.exact[i] && entries.texts[i].ascii) {
                all_upper &= flags[i].upper;
                all_lower &= flags[i].lower;
                continue;
            }
            all_upper &= case_test(entry(entries, i), "isupper") != Answer::No;
            all_lower &= case_test(entry(entries, i), "islower") != Answer::No;
        }
    }
    return nb::int_(all_upper || all_lower ? 0 : 1);
}

nb::object different_separators_count(nb::handle dataset) {
    if (missing_or_empty(dataset)) return nb::int_(0);
    require_string_accessor(dataset);
    nb::object column = is_series(dataset) ? nb::borrow(dataset) : imp("pandas.Series")(dataset);
    Entries entries = read_entries(column);
    int64_t rows = (int64_t)py_len(dataset);
    std::vector<K::Text> texts;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries.is_text[i]) texts.push_back(entries.texts[i]);
    int64_t frequent;
    {
        nb::gil_scoped_release unlocked;
        frequent = K::frequent_separator_count(texts, rows, 0.05);
    }
    return nb::int_(frequent);
}

// A per-entry check of a series: the kernel's verdict for exact ASCII (or
// any) strings, the host's rule for the rest; int(all(...)).
template <class Kernel, class Rule>
bool all_entries(nb::handle dataset, bool ascii_only, Kernel &&kernel, Rule &&rule) {
    Entries entries = read_entries(dataset);
    std::vector<K::Verdict> verdicts(entries.size(), K::Verdict::Undecided);
    {
        nb::gil_scoped_release unlocked;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries.exact[i] && (!ascii_only || entries.texts[i].ascii)) verdicts[i] = kernel(entries.texts[i]);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (verdicts[i] == K::Verdict::Invalid) return false;
        if (verdicts[i] == K::Verdict::Undecided && !rule(entry(entries, i))) return false;
    }
    return true;
}

nb::object check_utf_8_encoding(nb::handle module, nb::handle dataset) {
    if (!is_series(dataset))
        return all_of_applied(dataset, fn(module, "is_utf8_encodable", Sig().a("x"), is_utf8_encodable));
    bool all = all_entries(
        dataset, false, [](const K::Text &text) { return K::has_surrogate(text) ? K::Verdict::Invalid : K::Verdict::Valid; },
        is_utf8_encodable);
    return nb::int_(all ? 1 : 0);
}

nb::object check_valid_uuid(nb::handle module, nb::handle dataset) {
    if (!is_series(dataset)) return all_of_applied(dataset, fn(module, "is_uuid", Sig().a("val"), is_uuid));
    return nb::int_(all_entries(dataset, true, K::ascii_uuid, is_uuid) ? 1 : 0);
}

// Every value of a numeric series passes float(x).is_integer().
bool numeric_all_whole(nb::handle dataset) {
    std::string kind = nb::cast<std::string>(dataset.attr("dtype").attr("kind"));
    if (kind != "f") return true;
    nb::object values = dataset.attr("to_numpy")();
    nb::object whole = both(imp("numpy.isfinite")(values), equal(values, imp("numpy.floor")(values)));
    return truthy(imp("numpy.all")(whole));
}

bool has_numeric_dtype(nb::handle dataset) {
    nb::object dtype = dataset.attr("dtype");
    if (!zq::isinstance(dtype, imp("numpy.dtype"))) return false;
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

nb::object check_unique_integers(nb::handle module, nb::handle dataset) {
    bool all;
    if (!is_series(dataset)) {
        all = truthy(all_of_applied(dataset, fn(module, "is_integer", Sig().a("x"), is_integer)));
    } else if (has_numeric_dtype(dataset)) {
        all = numeric_all_whole(dataset);
    } else {
        all = all_entries(dataset, true, K::ascii_whole_number, is_integer);
    }
    return nb::int_(all && truthy(dataset.attr("is_unique")) ? 1 : 0);
}

nb::object check_unique_emails(nb::handle dataset) {
    require_string_accessor(dataset);
    bool all;
    if (!is_series(dataset)) {
        nb::object matches = kw_call(dataset.attr("str").attr("match"), {nb::str(EMAIL_PATTERN)}, {{"na", nb::bool_(false)}});
        all = truthy(imp("builtins.all")(matches));
    } else {
        Entries entries = read_entries(dataset);
        nb::gil_scoped_release unlocked;
        all = true;
        for (size_t i = 0; i < entries.size() && all; ++i) all = entries.is_text[i] && K::email_shape(entries.texts[i]);
    }
    return nb::int_(all && truthy(dataset.attr("is_unique")) ? 1 : 0);
}

// ---------------------------------------------------------------- binding

// A check: its body under the module's dispatch (by `handler_name`), under
// the record decorator.
template <class F>
void def_check(nb::module_ &m, const char *name, const char *handler_name, F &&body) {
    nb::object inner = fn(m, name, Sig().at("dataset", "T", nb::none()), std::forward<F>(body));
    nb::object dispatched = dataset_keyed_dispatched(m, NAMES, nb::str(handler_name), inner);
    m.attr(name) = recorded_metric(m, NAMES, dispatched);
}

void def_date_checks(nb::module_ &m) {
    nb::list formats;
    for (const char *format :
         {"%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%Y.%m.%d", "%B %d, %Y", "%d %b %Y", "%Y%m%d", "%d/%m/%y"})
        formats.append(format);
    m.attr("DATE_FORMATS") = formats;
    def_check(m, "proportion_of_invalid_dates", "proportion_of_invalid_dates", proportion_of_invalid_dates);
    def_check(m, "count_date_string_formats", "count_date_formats",
              [m](nb::handle dataset) { return count_date_string_formats(m, dataset); });
}

void def_text_checks(nb::module_ &m) {
    def_check(m, "check_mixed_numbers_characters", "check_mixed_numbers_characters", check_mixed_numbers_characters);
    def_check(m, "check_mixed_capitalisation", "check_mixed_capitalisation", check_mixed_capitalisation);
    def_check(m, "different_separators_count", "different_separators_count", different_separators_count);
    def_check(m, "check_utf_8_encoding", "check_utf_8_encoding",
              [m](nb::handle dataset) { return check_utf_8_encoding(m, dataset); });
    def_check(m, "check_valid_uuid", "check_valid_uuid", [m](nb::handle dataset) { return check_valid_uuid(m, dataset); });
    def_check(m, "check_unique_integers", "check_unique_integers",
              [m](nb::handle dataset) { return check_unique_integers(m, dataset); });
    def_check(m, "check_unique_emails", "check_unique_emails", check_unique_emails);
}

void record_builtins(nb::module_ &m) {
    m.attr("_BUILTIN_METRICS") = imp("builtins.tuple")(m.attr(NAMES.registry));
}

// The nine built-in checks, listed in `_BUILTIN_METRICS`.
void def_builtin_checks(nb::module_ &m) {
    def_date_checks(m);
    def_text_checks(m);
    record_builtins(m);
}

}  // namespace

ZQ_MODULE(init_core_metrics_mixed_datatypes_metrics, "zorq_quorvel.core.metrics.mixed_datatypes.metrics") {
    def_dataset_keyed_family(m, NAMES, def_builtin_checks, /*metric_name_annotation=*/"str");
}
