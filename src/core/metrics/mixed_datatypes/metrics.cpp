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
//
// No check reads the order of the rows: a scan hands the built-in checks a
// column's distinct values with the number of rows holding each
// (builtin_check_of_counts), the shares and the separator count weighing each
// value by its rows and the uniqueness checks reading the counts, so a column
// counted elsewhere (in Spark) never comes to this process row by row. Each
// check reads the values through a tally that adds up over parts of them, so
// a column of many distinct values can be tallied where it is counted, batch
// by batch (_tally_part), and only the tallies read here
// (builtin_check_of_tallies).
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "core/metrics/mixed_datatypes/metrics.h"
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

// A column as a check reads it: `values` its entries (a pandas Series, or any
// other object the checks' pandas forms take), each standing for the rows
// `counts` gives it (a numpy int64 array, one per entry, for a column handed
// as its distinct values; invalid: each entry is one row). No check reads the
// order of the rows, so a column's distinct values with their counts give
// what its rows give.
struct Column {
    nb::handle values;
    nb::object counts;
    std::vector<int64_t> weights;  // the counts, read once
    bool counted() const { return counts.is_valid(); }
    int64_t rows() const {
        if (!counted()) return (int64_t)py_len(values);
        int64_t total = 0;
        for (int64_t weight : weights) total += weight;
        return total;
    }
};

Column rows_column(nb::handle dataset) {
    Column column;
    column.values = dataset;
    return column;
}

Column counted_column(nb::handle values, nb::handle counts) {
    Column column;
    column.values = values;
    column.counts = kw_call(imp("numpy.ascontiguousarray"), {counts}, {{"dtype", imp("numpy.int64")}});
    for (nb::handle count : column.counts.attr("tolist")()) column.weights.push_back(nb::cast<int64_t>(count));
    if (column.weights.size() != (size_t)py_len(values))
        raise_value_error("A counted column needs one count per distinct value, not " +
                          std::to_string(column.weights.size()) + " counts for " + std::to_string(py_len(values)) +
                          " values.");
    return column;
}

// The rows whose entries `mask` (one truth value per entry) marks, as pandas
// sums the mask of a column's rows.
nb::object rows_marked(const Column &column, nb::handle mask) {
    if (!column.counted()) return mask.attr("sum")();
    nb::object marked = kw_call(imp("numpy.asarray"), {mask}, {{"dtype", imp("builtins.bool")}});
    return getitem(column.counts, marked).attr("sum")();
}

// The column holds each value once: pandas' is_unique over its rows.
bool holds_each_once(const Column &column) {
    if (!truthy(column.values.attr("is_unique"))) return false;
    for (int64_t weight : column.weights)
        if (weight != 1) return false;
    return true;
}

// ---------------------------------------------------------------- tallies
//
// Each check reads a column through its tally: what a part of the column (a
// batch of its distinct values with their counts) holds that the check needs,
// a list of plain numbers and texts that adds up over the parts. The check's
// value follows from the sum of its parts' tallies, so a column read in parts
// (a back end that counts its values elsewhere and tallies them there, batch
// by batch) gives the value of the whole; the checks themselves are the value
// of one tally of the whole column.

int64_t whole(nb::handle value) { return nb::cast<int64_t>(nb::int_(value)); }

nb::list pair_of(int64_t first, int64_t second) {
    nb::list out;
    out.append(nb::int_(first));
    out.append(nb::int_(second));
    return out;
}

nb::list flags_of(std::initializer_list<bool> flags) {
    nb::list out;
    for (bool flag : flags) out.append(nb::int_(flag ? 1 : 0));
    return out;
}

// The sums of the tallies' entries (each tally a list of whole numbers).
std::vector<int64_t> summed(nb::handle tallies, size_t size) {
    std::vector<int64_t> out(size, 0);
    for (nb::handle tally : tallies)
        for (size_t i = 0; i < size; ++i) out[i] += whole(getitem(tally, (Py_ssize_t)i));
    return out;
}

// Whether entry `at` of every tally is 1 (the flags of "all entries ...").
bool all_set(nb::handle tallies, Py_ssize_t at) {
    for (nb::handle tally : tallies)
        if (whole(getitem(tally, at)) == 0) return false;
    return true;
}

// The rows of a column (its rows, or the sum of its counts).
int64_t rows_of(const Column &column, nb::handle shaped) {
    if (column.counted()) return column.rows();
    return whole(getitem(shaped.attr("shape"), 0));
}

// Missing entries of a series (pandas' isna), for the uniqueness checks: two
// missing entries are one repeated value to pandas.
int64_t missing_entries(nb::handle dataset) {
    if (!is_series(dataset)) return 0;
    return whole(dataset.attr("isna")().attr("sum")());
}

// proportion_of_invalid_dates: [rows that do not parse, rows]
nb::list tally_invalid_dates(nb::handle, const Column &column) {
    nb::object parsed = with_block(imp("warnings.catch_warnings")(), [&](nb::handle) {
        kw_call(imp("warnings.simplefilter"), {nb::str("ignore")}, {{"category", nb::handle(PyExc_UserWarning)}});
        return kw_call(imp("pandas.to_datetime"), {column.values},
                       {{"errors", nb::str("coerce")}, {"format", nb::str("mixed")},
                        {"infer_datetime_format", nb::bool_(true)}});
    });
    const int64_t rows = rows_of(column, parsed);
    return pair_of(rows ? whole(rows_marked(column, parsed.attr("isna")())) : 0, rows);
}

nb::object invalid_dates_value(nb::handle, nb::handle tallies) {
    std::vector<int64_t> sums = summed(tallies, 2);
    if (sums[1] == 0) return nb::float_(std::numeric_limits<double>::quiet_NaN());  // no value to judge: no share
    return nb::float_(divide(nb::int_(sums[0]), nb::int_(sums[1])));
}

std::vector<std::string> month_names(nb::handle names) {
    std::vector<std::string> out;
    for (int i = 1; i <= 12; ++i) out.push_back(nb::cast<std::string>(nb::str(getitem(names, i)).attr("lower")()));
    return out;
}

// count_date_string_formats: the date categories of the entries, each
// entry's whatever its rows (a sorted list of texts).
nb::list tally_date_formats(nb::handle module, const Column &column) {
    nb::handle dataset = column.values;
    std::set<std::string> categories;
    std::vector<std::string> formats;
    nb::object date_formats = module.attr("DATE_FORMATS");
    for (nb::handle format : date_formats) formats.push_back(nb::cast<std::string>(format));
    K::DateFormats parser(formats, month_names(imp("calendar.month_name")), month_names(imp("calendar.month_abbr")));
    if (!is_series(dataset) || !parser.supported()) {
        nb::object rule = fn(module, "infer_format", Sig().a("date_str"),
                             [module = nb::borrow(module)](nb::handle value) { return infer_format(module, value); });
        for (nb::handle category : dataset.attr("apply")(rule).attr("dropna")().attr("unique")())
            categories.insert(nb::cast<std::string>(nb::str(category)));
    } else {
        Entries entries = read_entries(dataset);
        std::vector<int> found(entries.size(), -3);  // -3 host, -2 skipped
        {
            nb::gil_scoped_release unlocked;
            for (size_t i = 0; i < entries.size(); ++i)
                if (entries.exact[i] && entries.texts[i].ascii) found[i] = parser.match(entries.texts[i]);
        }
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
    }
    nb::list out;
    for (const std::string &category : categories) out.append(nb::str(category.c_str(), category.size()));
    return out;
}

nb::object date_formats_value(nb::handle, nb::handle tallies) {
    std::set<std::string> categories;
    for (nb::handle tally : tallies)
        for (nb::handle category : tally) categories.insert(nb::cast<std::string>(category));
    return nb::int_(categories.size());
}

// check_mixed_numbers_characters: [rows that are no number, rows]
nb::list tally_numbers_characters(nb::handle, const Column &column) {
    nb::handle dataset = column.values;
    if (missing_or_empty(dataset)) return pair_of(0, 0);
    nb::object numeric = kw_call(imp("pandas.to_numeric"), {dataset}, {{"errors", nb::str("coerce")}});
    return pair_of(whole(rows_marked(column, numeric.attr("isna")())), rows_of(column, dataset));
}

nb::object numbers_characters_value(nb::handle, nb::handle tallies) {
    std::vector<int64_t> sums = summed(tallies, 2);
    if (sums[1] == 0) return nb::int_(0);
    return divide(nb::int_(sums[0]), nb::int_(sums[1]));
}

// check_mixed_capitalisation: [all upper, all lower]
nb::list tally_capitalisation(nb::handle, const Column &column) {
    nb::handle dataset = column.values;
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
    return flags_of({all_upper, all_lower});
}

nb::object capitalisation_value(nb::handle, nb::handle tallies) {
    return nb::int_(all_set(tallies, 0) || all_set(tallies, 1) ? 0 : 1);
}

// different_separators_count: [rows, [[character, rows holding it], ...]]
nb::list tally_separators(nb::handle, const Column &column) {
    nb::handle dataset = column.values;
    nb::list out;
    nb::list found;
    if (missing_or_empty(dataset)) {
        out.append(nb::int_(0));
        out.append(found);
        return out;
    }
    require_string_accessor(dataset);
    nb::object series = is_series(dataset) ? nb::borrow(dataset) : imp("pandas.Series")(dataset);
    Entries entries = read_entries(series);
    const int64_t rows = column.rows();
    std::vector<K::Text> texts;
    std::vector<int64_t> weights;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries.is_text[i]) continue;
        texts.push_back(entries.texts[i]);
        if (column.counted()) weights.push_back(column.weights[i]);
    }
    std::vector<std::pair<uint32_t, int64_t>> counts;
    {
        nb::gil_scoped_release unlocked;
        counts = K::separator_rows(texts, column.counted() ? &weights : nullptr);
    }
    for (const auto &count : counts) found.append(pair_of((int64_t)count.first, count.second));
    out.append(nb::int_(rows));
    out.append(found);
    return out;
}

nb::object separators_value(nb::handle, nb::handle tallies) {
    int64_t rows = 0;
    std::map<uint32_t, int64_t> merged;
    for (nb::handle tally : tallies) {
        rows += whole(getitem(tally, 0));
        for (nb::handle count : getitem(tally, 1))
            merged[(uint32_t)whole(getitem(count, 0))] += whole(getitem(count, 1));
    }
    if (rows == 0) return nb::int_(0);
    std::vector<std::pair<uint32_t, int64_t>> counts(merged.begin(), merged.end());
    return nb::int_(K::frequent_separators(counts, rows, 0.05));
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

// check_utf_8_encoding: [every entry encodes]
nb::list tally_utf_8(nb::handle module, const Column &column) {
    nb::handle dataset = column.values;
    if (!is_series(dataset))
        return flags_of({truthy(all_of_applied(dataset, fn(module, "is_utf8_encodable", Sig().a("x"), is_utf8_encodable)))});
    return flags_of({all_entries(
        dataset, false, [](const K::Text &text) { return K::has_surrogate(text) ? K::Verdict::Invalid : K::Verdict::Valid; },
        is_utf8_encodable)});
}

nb::object all_value(nb::handle, nb::handle tallies) { return nb::int_(all_set(tallies, 0) ? 1 : 0); }

// check_valid_uuid: [every entry is a UUID]
nb::list tally_uuid(nb::handle module, const Column &column) {
    nb::handle dataset = column.values;
    if (!is_series(dataset)) return flags_of({truthy(all_of_applied(dataset, fn(module, "is_uuid", Sig().a("val"), is_uuid)))});
    return flags_of({all_entries(dataset, true, K::ascii_uuid, is_uuid)});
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

// The uniqueness checks: [every entry passes, each value held once, missing
// entries]; a part's values are distinct from the other parts' (a back end
// counts each value once), save that two missing entries are one value to
// pandas.
nb::list unique_tally(const Column &column, bool all) {
    // (each value's rows are read only where every entry passes)
    const bool once = !all || holds_each_once(column);
    nb::list out = flags_of({all, once});
    out.append(nb::int_(missing_entries(column.values)));
    return out;
}

nb::object unique_value(nb::handle, nb::handle tallies) {
    std::vector<int64_t> sums = summed(tallies, 3);
    return nb::int_(all_set(tallies, 0) && all_set(tallies, 1) && sums[2] <= 1 ? 1 : 0);
}

// check_unique_integers
nb::list tally_unique_integers(nb::handle module, const Column &column) {
    nb::handle dataset = column.values;
    bool all;
    if (!is_series(dataset)) {
        all = truthy(all_of_applied(dataset, fn(module, "is_integer", Sig().a("x"), is_integer)));
    } else if (has_numeric_dtype(dataset)) {
        all = numeric_all_whole(dataset);
    } else {
        all = all_entries(dataset, true, K::ascii_whole_number, is_integer);
    }
    return unique_tally(column, all);
}

// check_unique_emails
nb::list tally_unique_emails(nb::handle, const Column &column) {
    nb::handle dataset = column.values;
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
    return unique_tally(column, all);
}

// ---------------------------------------------------------------- the built-in checks

using CheckTally = nb::list (*)(nb::handle module, const Column &column);
using CheckValue = nb::object (*)(nb::handle module, nb::handle tallies);

struct Check {
    const char *name;          // the check's name
    const char *handler_name;  // the name its dispatch looks handlers up by
    CheckTally tally;
    CheckValue value;
};

// In the registry's order.
const Check CHECKS[] = {
    {"proportion_of_invalid_dates", "proportion_of_invalid_dates", tally_invalid_dates, invalid_dates_value},
    {"count_date_string_formats", "count_date_formats", tally_date_formats, date_formats_value},
    {"check_mixed_numbers_characters", "check_mixed_numbers_characters", tally_numbers_characters,
     numbers_characters_value},
    {"check_mixed_capitalisation", "check_mixed_capitalisation", tally_capitalisation, capitalisation_value},
    {"different_separators_count", "different_separators_count", tally_separators, separators_value},
    {"check_utf_8_encoding", "check_utf_8_encoding", tally_utf_8, all_value},
    {"check_valid_uuid", "check_valid_uuid", tally_uuid, all_value},
    {"check_unique_integers", "check_unique_integers", tally_unique_integers, unique_value},
    {"check_unique_emails", "check_unique_emails", tally_unique_emails, unique_value},
};

// A check's value over one column: the value of its one tally.
nb::object check_value(nb::handle module, const Check &check, const Column &column) {
    nb::list tallies;
    tallies.append(check.tally(module, column));
    return check.value(module, tallies);
}

// The built-in check that `metric` is (null for any other callable).
const Check *builtin_check(nb::handle metric) {
    size_t index = 0;
    for (nb::handle builtin : mixed_datatypes_builtins.get()) {
        if (index < std::size(CHECKS) && builtin.is(metric)) return &CHECKS[index];
        ++index;
    }
    return nullptr;
}

nb::object record_of(nb::handle module, const Check &check, nb::handle value) {
    return kw_call(module.attr(NAMES.record), {}, {{"name", nb::str(check.name)}, {"value", value}});
}

// ---------------------------------------------------------------- binding

// A check: its body over the rows of `dataset`, under the module's dispatch
// (by its handler name), under the record decorator.
void def_check(nb::module_ &m, const Check &check) {
    const Check *own = &check;
    nb::object inner = fn(m, check.name, Sig().at("dataset", "T", nb::none()),
                          [m, own](nb::handle dataset) { return check_value(m, *own, rows_column(dataset)); });
    nb::object dispatched = dataset_keyed_dispatched(m, NAMES, nb::str(check.handler_name), inner);
    m.attr(check.name) = recorded_metric(m, NAMES, dispatched);
}

void def_date_formats(nb::module_ &m) {
    nb::list formats;
    for (const char *format :
         {"%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%Y.%m.%d", "%B %d, %Y", "%d %b %Y", "%Y%m%d", "%d/%m/%y"})
        formats.append(format);
    m.attr("DATE_FORMATS") = formats;
}

void record_builtins(nb::module_ &m) {
    metrics::mixed_datatypes_builtins.define(m, imp("builtins.tuple")(m.attr(NAMES.registry)));
}

// One part of a counted column, tallied for the named checks: a dict from
// each check's name to its tally, plain numbers and texts (it crosses
// processes as JSON). A check that fails on the part is tallied as
// {"raised": [the part's first value]}, for the reader to call the check on.
nb::dict tally_part(nb::handle module, nb::handle checks, nb::handle present_only, nb::handle values,
                    nb::handle counts) {
    nb::dict out;
    nb::object present_values, present_counts;
    for (nb::handle name : checks) {
        const Check *check = nullptr;
        for (const Check &candidate : CHECKS)
            if (nb::str(candidate.name).equal(name)) check = &candidate;
        if (check == nullptr) raise_value_error("No built-in mixed-datatype check is named " + zq::repr(name) + ".");
        nb::handle read_values = values, read_counts = counts;
        if (py_contains(present_only, name)) {
            if (!present_values.is_valid()) {
                nb::object present = values.attr("notna")().attr("to_numpy")();
                present_values = kw_call(values.attr("loc")[present].attr("reset_index"), {}, {{"drop", nb::bool_(true)}});
                present_counts = getitem(kw_call(imp("numpy.asarray"), {counts}, {{"dtype", imp("numpy.int64")}}), present);
            }
            read_values = present_values;
            read_counts = present_counts;
        }
        try {
            out[name] = check->tally(module, counted_column(read_values, read_counts));
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
            nb::dict raised;
            raised["raised"] = getitem(values, nb::slice(nb::int_(0), nb::int_(1), nb::none())).attr("tolist")();
            out[name] = raised;
        }
    }
    return out;
}

// The built-in checks, listed in `_BUILTIN_METRICS`, and the tally of a part
// of a counted column.
void def_builtin_checks(nb::module_ &m) {
    def_date_formats(m);
    for (const Check &check : CHECKS) def_check(m, check);
    record_builtins(m);
    metrics::mixed_datatypes_tally.define(
        m, fn(m, "_tally_part", Sig().a("checks").a("present_only").a("values").a("counts"),
              [m](nb::handle checks, nb::handle present_only, nb::handle values, nb::handle counts) {
                  return tally_part(m, checks, present_only, values, counts);
              },
              {"", "", "The tallies of the named built-in checks over a part of a column's distinct values."}));
}

}  // namespace

nb::object zq::metrics::builtin_check_of_counts(nb::handle metric, nb::handle values, nb::handle counts) {
    const Check *check = builtin_check(metric);
    if (check == nullptr) return nb::object();
    nb::module_ module = mixed_datatypes_metrics_module.get();
    return record_of(module, *check, check_value(module, *check, counted_column(values, counts)));
}

bool zq::metrics::is_builtin_check(nb::handle metric) { return builtin_check(metric) != nullptr; }

nb::object zq::metrics::builtin_check_of_tallies(nb::handle metric, nb::handle parts, bool text) {
    const Check *check = builtin_check(metric);
    if (check == nullptr) return nb::object();
    nb::module_ module = mixed_datatypes_metrics_module.get();
    nb::str name(check->name);
    nb::list tallies;
    for (nb::handle part : parts) {
        if (!py_contains(part, name)) raise_value_error(std::string("A part of the column was not tallied for ") + check->name + ".");
        nb::object tally = getitem(part, name);
        if (zq::isinstance(tally, imp("builtins.dict"))) {
            // the check failed on that part: called here on the part's first
            // value, it fails as it fails on the column's rows
            nb::object first = kw_call(imp("pandas.Series"), {getitem(tally, nb::str("raised"))},
                                       {{"dtype", text ? nb::object(imp("builtins.object")) : nb::object(nb::none())}});
            check_value(module, *check, rows_column(first));
            raise_value_error(std::string("The check ") + check->name +
                              " failed on a part of the column's values where they were counted.");
        }
        tallies.append(tally);
    }
    return record_of(module, *check, check->value(module, tallies));
}

ZQ_MODULE(init_core_metrics_mixed_datatypes_metrics, "zorq_quorvel.core.metrics.mixed_datatypes.metrics") {
    def_dataset_keyed_family(m, NAMES, def_builtin_checks, /*metric_name_annotation=*/"str");
}
