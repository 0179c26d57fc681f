// Module zorq_quorvel.core.measures.drift_measures: the measures that compare a
// base sample with a comparison sample, the registries they are kept in and the
// decorators that turn a function of two samples into a registered measure.
#include "core/measures/drift_measures.h"
#include "core/calculation_handlers.h"
#include "core/measures/layers_support.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nanobind/ndarray.h>
#include <memory>
#include <numeric>

#include "host/arrays.h"
#include "kernels/histogram.h"
#include "kernels/ks.h"
#include "kernels/ks_distribution.h"
#include "kernels/pairwise_sum.h"
#include "kernels/parallel.h"

using namespace zq;
using zq::measures::layer;
using zq::measures::name_of;
using zq::measures::raise_text;
using zq::measures::raise_text_from;
using zq::measures::record;
using zq::measures::register_in;

namespace {

// ------------------------------------------------------------ signatures

// One parameter of a measure's signature: its name (a str, used as a keyword)
// and whether it is *args.
struct ParameterEntry {
    nb::object name;
    bool variadic_positional;
};

// The parameters of `signature`, each entry of parameters.items() checked to
// be a (str, Parameter) pair: a signature object is the user's, and anything
// else in it is refused with a sentence.
std::vector<ParameterEntry> parameter_entries(nb::handle measure, nb::handle parameters) {
    nb::object variadic_positional = imp("inspect.Parameter").attr("VAR_POSITIONAL");
    std::vector<ParameterEntry> entries;
    for (nb::handle entry : parameters.attr("items")()) {
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2)
            raise_text(PyExc_TypeError,
                       nb::str("the signature of {} lists {!r} among its parameters, where a (name, Parameter) "
                               "pair belongs")
                           .format(name_of(measure), entry));
        nb::handle name = PyTuple_GET_ITEM(entry.ptr(), 0), parameter = PyTuple_GET_ITEM(entry.ptr(), 1);
        if (!PyUnicode_Check(name.ptr()))
            raise_text(PyExc_TypeError,
                       nb::str("the signature of {} names a parameter {!r}, which is no str").format(
                           name_of(measure), name));
        if (!nb::hasattr(parameter, "kind"))
            raise_text(PyExc_TypeError,
                       nb::str("the signature of {} describes its parameter {!r} with {!r}, which is no "
                               "inspect.Parameter")
                           .format(name_of(measure), name, parameter));
        entries.push_back({nb::borrow(name), parameter.attr("kind").equal(variadic_positional)});
    }
    return entries;
}

// Parameter objects of `signature` (a list), and its **kwargs one, if any.
std::pair<nb::list, nb::object> split_variadic_keywords(nb::handle signature) {
    nb::object variadic_keywords = imp("inspect.Parameter").attr("VAR_KEYWORD");
    nb::list parameters;
    nb::object keywords;
    for (nb::handle parameter : signature.attr("parameters").attr("values")()) {
        if (parameter.attr("kind").equal(variadic_keywords))
            keywords = nb::borrow(parameter);
        else
            parameters.append(parameter);
    }
    return {parameters, keywords};
}

// What the parameter-matching layer accepts: the measure's own parameters,
// and any further keyword (dropped unless the measure declares it), giving a
// record of the measure.
void show_matching_signature(nb::handle wrapper, nb::handle record_type) {
    nb::object signature = nb::getattr(wrapper, "__signature__", nb::none());
    if (signature.is_none()) return;
    auto [parameters, keywords] = split_variadic_keywords(signature);
    if (!keywords.is_valid())
        keywords = imp("inspect.Parameter")("kwargs", imp("inspect.Parameter").attr("VAR_KEYWORD"));
    parameters.append(keywords);
    wrapper.attr("__signature__") = kw_call(signature.attr("replace"), {},
                                            {{"parameters", parameters}, {"return_annotation", record_type}});
}

// What the binning layer accepts on top of the layer it wraps: the keyword
// options of the default histogram calculator, shown when the wrapped layer
// takes further keywords (they reach both the calculator and the measure).
void show_binning_signature(nb::handle wrapper, nb::handle calculator) {
    nb::object signature = nb::getattr(wrapper, "__signature__", nb::none());
    nb::object calculator_signature = measures::signature_or_nothing(calculator);
    if (signature.is_none() || !calculator_signature.is_valid()) return;
    auto [parameters, keywords] = split_variadic_keywords(signature);
    if (!keywords.is_valid()) return;
    nb::set names;
    for (nb::handle parameter : parameters) names.add(parameter.attr("name"));
    nb::object keyword_only = imp("inspect.Parameter").attr("KEYWORD_ONLY");
    nb::object with_defaults = imp("inspect.Parameter").attr("empty");
    Py_ssize_t position = 0;
    for (nb::handle option : calculator_signature.attr("parameters").attr("values")()) {
        // the two samples come first; only named options with defaults follow
        if (position++ < 2 || names.contains(option.attr("name"))) continue;
        if (option.attr("default").is(with_defaults)) continue;
        if (option.attr("kind").equal(imp("inspect.Parameter").attr("VAR_KEYWORD"))) continue;
        parameters.append(kw_call(option.attr("replace"), {}, {{"kind", keyword_only}}));
    }
    parameters.append(keywords);
    try {
        wrapper.attr("__signature__") = kw_call(signature.attr("replace"), {}, {{"parameters", parameters}});
    } catch (nb::python_error &error) {
        // an order the interpreter refuses (a measure with keyword-only
        // parameters of its own in between): the wrapped signature stays
        if (!error.matches(PyExc_ValueError)) throw;
    }
}

// The name of the measure's parameter at `position` (the samples), for messages.
nb::object sample_name(nb::handle measure, size_t position) {
    nb::object signature = measures::signature_or_nothing(measure);
    if (signature.is_valid()) {
        nb::object parameters = signature.attr("parameters");
        nb::list names(parameters);
        if (position < names.size()) return names[position];
    }
    return nb::str(position == 0 ? "expected_dist" : "new_dist");
}

// ------------------------------------------------------------ layers

// The parameters of a measure's signature as last read: read again when the
// measure's __signature__ is another object than the one they were read
// from (or it has none, so that inspect.signature works it out each time).
struct ReadSignature {
    nb::object signature;  // the __signature__ read from, when it is an inspect.Signature
    nb::object parameters;
    std::vector<ParameterEntry> entries;
};

const ReadSignature &read_signature(nb::handle measure, ReadSignature &read) {
    nb::object declared = nb::getattr(measure, "__signature__", nb::none());
    if (read.signature.is_valid() && declared.is(read.signature)) return read;
    nb::object signature = imp("inspect.signature")(measure);
    read.parameters = signature.attr("parameters");
    read.entries = parameter_entries(measure, read.parameters);
    read.signature = declared.is(signature) ? declared : nb::object();
    return read;
}

// The parameter-matching call: reads the measure's signature (again when it
// changed, see ReadSignature) and hands it, by keyword, the arguments it
// declares.
nb::object call_matching(nb::handle module, nb::handle measure, ReadSignature &read_before, nb::tuple args,
                         nb::dict kwargs) {
    const ReadSignature &read = read_signature(measure, read_before);
    nb::object parameters = read.parameters;
    const std::vector<ParameterEntry> &entries = read.entries;
    nb::object DriftMeasure = nb::getattr(module, "DriftMeasure");
    for (const ParameterEntry &entry : entries) {
        // a measure taking *args receives the call unchanged
        if (entry.variadic_positional)
            return measures::call_and_record(module, measure, "DriftMeasure", args, kwargs);
    }
    nb::dict arguments;
    size_t paired = std::min(entries.size(), args.size());
    for (size_t i = 0; i < paired; ++i) arguments[entries[i].name] = args[i];
    for (auto [keyword, value] : kwargs)
        if (py_contains(parameters, keyword)) arguments[keyword] = value;
    nb::object name = measure.attr("__name__");
    nb::object value = call_kw(measure, nb::tuple(), arguments);
    return record(DriftMeasure, name, value);
}

// len(sample), or -1 for a sample without a length (a lazy frame)
Py_ssize_t length_if_any(nb::handle sample) {
    Py_ssize_t length = PyObject_Length(sample.ptr());
    if (length >= 0) return length;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return -1;
}

// Drift is measured between two samples that each hold a value. An empty one
// is named in a RuntimeWarning and the measure's value is NaN, the value of
// every sample with no value present (a split side without rows in a segment
// tree is such a sample, and counts as no score there).
void warn_empty(nb::handle first, nb::handle second, nb::handle measure_name, const char *first_name,
                const char *second_name) {
    nb::handle samples[] = {first, second};
    const char *names[] = {first_name, second_name};
    for (size_t position = 0; position < 2; ++position) {
        if (length_if_any(samples[position]) != 0) continue;
        nb::object text = nb::str("{}: {} is empty; drift is measured between two samples that each hold at least "
                                  "one value, so its value is NaN.")
                              .format(measure_name, names[position]);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, nb::cast<std::string>(text).c_str(), 2) < 0) throw nb::python_error();
    }
}

void refuse_empty(nb::handle measure, nb::handle first, nb::handle second) {
    if (length_if_any(first) != 0 && length_if_any(second) != 0) return;
    nb::object first_name = sample_name(measure, 0), second_name = sample_name(measure, 1);
    warn_empty(first, second, name_of(measure), nb::cast<std::string>(nb::str(first_name)).c_str(),
               nb::cast<std::string>(nb::str(second_name)).c_str());
}

// The histogram calculator for the first sample's type applied to both
// samples. A sample that cannot be binned as numbers is named, with the
// option that bins categories.
std::pair<nb::object, nb::object> bin_samples(nb::handle measure, nb::handle first, nb::handle second,
                                              nb::dict options) {
    refuse_empty(measure, first, second);
    nb::object calculator = calculation::get_histogram_calculator(nb::borrow(first.type()));
    nb::object binned;
    try {
        binned = call_kw(calculator, nb::make_tuple(first, second), options);
    } catch (nb::python_error &error) {
        nb::object categorical = options.get("is_categorical", nb::none());
        if (!error.matches(PyExc_TypeError) || truthy(categorical)) throw;
        nb::object original = measures::exception_of(error);
        raise_text_from(PyExc_TypeError,
                        nb::str("{} could not bin {} and {} as numbers ({}); samples of categories need "
                                "is_categorical=True.")
                            .format(name_of(measure), sample_name(measure, 0), sample_name(measure, 1), original),
                        original);
    }
    auto [expected_fractions, new_fractions] = unpack_to<2>(binned);
    return {expected_fractions, new_fractions};
}

// The binning call: both samples go through the histogram calculator of the
// first one's type, with the keyword options, before the measure sees them.
// Samples are the first two positional arguments; with one positional
// argument the last keyword is the second sample; with none, the last two
// keywords are (second, first).
nb::object call_binning(nb::handle measure, nb::tuple args, nb::dict kwargs) {
    if (args.size() >= 2) {
        auto [expected, new_sample] = leading_arguments<2>(args);  // the forwarded samples, in call order
        auto [first, second] = bin_samples(measure, expected, new_sample, kwargs);
        nb::list values(args);
        values[0] = first;
        values[1] = second;
        return call_kw(measure, nb::tuple(values), kwargs);
    }
    nb::dict options = nb::steal<nb::dict>(checked(PyDict_Copy(kwargs.ptr())).release());
    if (args.size() == 1) {
        if (options.size() == 0)
            raise_text(PyExc_TypeError, nb::str("{}() missing 1 required positional argument: '{}'")
                                            .format(name_of(measure), sample_name(measure, 1)));
        auto [last_name, last_sample] = unpack_to<2>(options.attr("popitem")());
        auto [expected] = leading_arguments<1>(args);
        auto [first, second] = bin_samples(measure, expected, last_sample, options);
        nb::list values(args);
        values[0] = first;
        options[last_name] = second;
        return call_kw(measure, nb::tuple(values), options);
    }
    if (options.size() > 1) {
        auto [second_name, second_sample] = unpack_to<2>(options.attr("popitem")());
        auto [first_name, first_sample] = unpack_to<2>(options.attr("popitem")());
        auto [binned_second, binned_first] = bin_samples(measure, second_sample, first_sample, options);
        options[second_name] = binned_second;
        options[first_name] = binned_first;
    }
    return call_kw(measure, nb::tuple(), options);
}

// ------------------------------------------------------------ decorators

nb::object binarguments(nb::handle module, nb::handle custom_measure_callable) {
    nb::object measure = nb::borrow(custom_measure_callable);
    nb::object wrapper = layer(module, measure, [measure](nb::tuple args, nb::dict kwargs) {
        return call_binning(measure, args, kwargs);
    });
    show_binning_signature(wrapper, calculation::default_histogram_handler.get());
    return wrapper;
}

nb::object matching_layer(nb::handle module, nb::handle custom_measure_callable) {
    nb::object measure = nb::borrow(custom_measure_callable), mod = nb::borrow(module);
    auto read = std::make_shared<ReadSignature>();
    nb::object wrapper = layer(module, measure, [mod, measure, read](nb::tuple args, nb::dict kwargs) {
        return call_matching(mod, measure, *read, args, kwargs);
    });
    show_matching_signature(wrapper, measures::drift_measure_record.get());
    return wrapper;
}

nb::object drift_measure(nb::handle module, nb::handle custom_measure_callable, nb::handle autobin) {
    if (custom_measure_callable.is_none())
        return kw_call(imp("functools.partial"), {replaceable(module, "drift_measure", measures::kReadAtCall)},
                       {{"autobin", autobin}});
    nb::object entry = matching_layer(module, custom_measure_callable);
    if (truthy(autobin)) entry = binarguments(module, entry);
    register_in(replaceable(module, "DRIFT_MEASURES", measures::kReadAtCall), entry);
    return entry;
}

nb::object concept_drift_measure(nb::handle module, nb::handle f) {
    nb::object entry = measures::recording_layer(module, f, "DriftMeasure");
    register_in(replaceable(module, "CONCEPT_DRIFT_MEASURES", measures::kReadAtCall), entry);
    return entry;
}

// ------------------------------------------------------------ measures

nb::object sub_psi(nb::handle expected_fraction, nb::handle actual_fraction) {
    nb::object expected = nb::borrow(expected_fraction), actual = nb::borrow(actual_fraction);
    // an empty bucket would make the logarithm infinite: it counts as 0.0001
    nb::object zero = nb::int_(0), floor_value = nb::float_(0.0001);
    if (actual.equal(zero)) actual = floor_value;
    if (expected.equal(zero)) expected = floor_value;
    return (expected - actual) * imp("numpy.log")(expected / actual);
}

nb::object not_a_number() { return imp("numpy.float64")(NAN); }

// Bucket fractions of a sample that holds no value: no fractions at all, or
// NaN in every bucket (the histogram of a sample whose values are all
// missing). Anything that cannot be read as such is left to the measure.
bool holds_no_value(nb::handle fractions) {
    nb::object items = nb::steal(PySequence_Fast(fractions.ptr(), ""));
    if (!items.is_valid()) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(items.ptr(), i);
        if (!PyFloat_Check(item) || !std::isnan(PyFloat_AS_DOUBLE(item))) return false;
    }
    return true;
}

// A drift value exists only between two samples that each hold a value.
bool either_without_value(nb::handle expected_dist, nb::handle new_dist) {
    return holds_no_value(expected_dist) || holds_no_value(new_dist);
}

// The shares of `fractions` (a sequence of floats) in `shares`; false for
// anything else (integers among them, a mapping), which sub_psi reads item
// by item.
bool float_shares(nb::handle fractions, std::vector<double> &shares) {
    nb::object items = nb::steal(PySequence_Fast(fractions.ptr(), ""));
    if (!items.is_valid()) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    shares.resize((size_t)size);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(items.ptr(), i);
        if (!PyFloat_Check(item)) return false;
        shares[(size_t)i] = PyFloat_AS_DOUBLE(item);
    }
    return true;
}

// The sum of sub_psi over the buckets of two sequences of floats, with the
// same roundings: each term (e - a) x numpy.log(e / a) of the floored shares
// (numpy's logarithm, taken over all buckets in one call), the terms added
// as numpy.sum adds them. False when either is no sequence of floats or the
// second is the shorter.
// The module's own sub_psi, as defined (held for the process).
nb::object &own_sub_psi() {
    static auto *held = new nb::object();  // never destroyed
    return *held;
}

bool psi_of_floats(nb::handle expected_dist, nb::handle new_dist, double &value) {
    std::vector<double> expected, actual;
    if (!float_shares(expected_dist, expected) || !float_shares(new_dist, actual)) return false;
    if (actual.size() < expected.size()) return false;
    const size_t buckets = expected.size();
    nb::object logs = kw_call(imp("numpy.empty"), {nb::int_(buckets)}, {{"dtype", imp("numpy.float64")}});
    double *ratios = nb::cast<nb::ndarray<double, nb::ndim<1>, nb::c_contig>>(logs).data();
    for (size_t i = 0; i < buckets; ++i) {
        // an empty bucket would make the logarithm infinite: it counts as 0.0001
        if (expected[i] == 0) expected[i] = 0.0001;
        if (actual[i] == 0) actual[i] = 0.0001;
        ratios[i] = expected[i] / actual[i];
    }
    kw_call(imp("numpy.log"), {logs}, {{"out", logs}});
    std::vector<double> terms(buckets);
    for (size_t i = 0; i < buckets; ++i) terms[i] = (expected[i] - actual[i]) * ratios[i];
    value = kernels::pairwise_sum(terms.data(), (int64_t)terms.size());
    return true;
}

nb::object psi(nb::handle module, nb::handle expected_dist, nb::handle new_dist) {
    if (either_without_value(expected_dist, new_dist)) return not_a_number();
    nb::object sub_psi = replaceable(module, "sub_psi", measures::kReadAtCall);
    double value;
    // the native sum is sub_psi's own: it stands in only while sub_psi is ours
    if (sub_psi.is(own_sub_psi()) && psi_of_floats(expected_dist, new_dist, value))
        return imp("numpy.float64")(value);
    Py_ssize_t buckets = py_len(expected_dist);
    nb::list terms;
    for (Py_ssize_t i = 0; i < buckets; ++i) terms.append(sub_psi(getitem(expected_dist, i), getitem(new_dist, i)));
    return imp("numpy.sum")(terms);
}

nb::object jensen_shannon(nb::handle expected_dist, nb::handle new_dist) {
    if (either_without_value(expected_dist, new_dist)) return not_a_number();
    return imp("scipy.spatial.distance.jensenshannon")(expected_dist, new_dist);
}

// ---- two raw samples

// A sample with no element at all is named in a RuntimeWarning; like a
// sample whose elements are all missing, it gives NaN.
void refuse_empty_sample(const char *measure, nb::handle first, nb::handle second) {
    warn_empty(first, second, nb::str(measure), "expected_dist", "new_dist");
}

// The sample as a numpy array the native kernels can read: pandas' nullable
// numbers with NaN for their missing values, objects (numbers with None
// among them) as float64 where they convert, as SciPy reads them.
nb::object floats_of(nb::object array) {
    if (arrays::dtype_kind(array) != 'O') return array;
    try {
        return imp("numpy.asarray")(array, nb::arg("dtype") = imp("numpy.float64"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        return array;
    }
}
nb::object numbers_of(nb::handle sample) { return floats_of(histogram::numbers_of(sample)); }

// The columns of a numpy array of numbers (one column for a one-dimensional
// array), each a strided view; false for anything the kernels cannot read.
bool column_views(nb::handle array, std::vector<arrays::NumericView> &columns) {
    if (!arrays::is_ndarray(array)) return false;
    int dimensions = arrays::ndim_of(array);
    if (dimensions == 1) {
        columns.resize(1);
        return arrays::numeric_view(array, columns[0]);
    }
    if (dimensions != 2) return false;
    Py_ssize_t count = nb::cast<Py_ssize_t>(array.attr("shape")[1]);
    columns.resize((size_t)count);
    nb::object every_row = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
    for (Py_ssize_t column = 0; column < count; ++column)
        if (!arrays::numeric_view(array[nb::make_tuple(every_row, column)], columns[(size_t)column])) return false;
    return true;
}

// Where SciPy's exact p-value fails numerically it warns and takes the
// asymptotic one. That is no fault of the data, so the asymptotic p-value
// serves here too (help() and the guide say so) and the fallback is counted
// for the scan that measures, or logged at debug level.
void note_if_exact_failed(kernels::KsMethod method) {
    if (method != kernels::KsMethod::ExactFailed || measures::ExactKsFallbacks::count_one()) return;
    logger(measures::drift_measures_module.name())
        .attr("debug")("kolmogorov_smirnov: the exact p-value failed numerically; the asymptotic p-value was "
                       "used, as in SciPy's ks_2samp.");
}

// A one-dimensional sample of objects without its missing values (None, NaN,
// pd.NA): SciPy's nan_policy finds NaN with numpy.isnan, which objects do not
// take. Any other sample is returned as it is.
nb::object objects_present(nb::handle sample) {
    nb::object array = imp("numpy.asarray")(sample);
    if (arrays::ndim_of(array) != 1 || arrays::dtype_kind(array) != 'O') return nb::borrow(sample);
    return getitem(array, imp("numpy.logical_not")(imp("pandas.isna")(array)));
}

// ks_2samp(..., nan_policy="omit")'s p-value: what SciPy gives where the
// kernels cannot read the samples.
nb::object scipy_ks_p_value(nb::handle expected_dist, nb::handle new_dist) {
    nb::object result = kw_call(imp("scipy.stats.ks_2samp"), {objects_present(expected_dist), objects_present(new_dist)},
                                {{"nan_policy", nb::str("omit")}});
    return getitem(result, 1);
}

// The positions of `distinct` (a list of distinct values) in the order
// Python's sort puts the values. Values of kinds that have no common order
// (text beside numbers) are refused, as SciPy's sort refuses them, in a
// sentence naming the kinds.
nb::object sorted_positions(nb::handle distinct) {
    nb::object order;
    try {
        order = kw_call(imp("builtins.sorted"), {imp("builtins.range")(py_len(distinct))},
                        {{"key", distinct.attr("__getitem__")}});
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        nb::set kinds;
        for (nb::handle value : distinct) kinds.add(nb::handle((PyObject *)Py_TYPE(value.ptr())).attr("__name__"));
        nb::object names = imp("builtins.sorted")(kinds);
        nb::object original = measures::exception_of(error);
        raise_text_from(PyExc_TypeError,
                        nb::str("kolmogorov_smirnov compares expected_dist and new_dist by the order of their "
                                "values, and their values of the kinds {} have no common order ({}); pass "
                                "samples of one kind of value.")
                            .format(nb::str(", ").attr("join")(names), original),
                        original);
    }
    return order;
}

// The statistic of two one-dimensional object arrays of few distinct objects
// (the interpreter's own text, numbers and None; text read from a file shares
// its objects), without a pass of the interpreter over the rows: the objects
// are counted by address without the lock, each distinct object is looked up
// once (missing values left out, equal values joined as a dict joins them),
// the distinct values are sorted once, and the statistic comes from the
// counts of each value in value order, as SciPy's evaluates the two
// empirical distribution functions after each value. False where the arrays
// are of another form, hold too many distinct objects or objects whose hash
// or equality could run code (the ranks of ranked_samples serve them).
constexpr size_t MOST_DISTINCT_OBJECTS = size_t(1) << 16;

bool text_statistic_by_address(nb::handle first, nb::handle second, kernels::KsResult &result) {
    nb::handle samples[2] = {first, second};
    arrays::RawView views[2];
    for (int side = 0; side < 2; ++side) {
        if (!arrays::is_ndarray(samples[side]) || arrays::ndim_of(samples[side]) != 1 ||
            arrays::dtype_kind(samples[side]) != 'O')
            return false;
        views[side] = arrays::raw_view(samples[side]);
    }
    kernels::WordCounts tallies[2];
    bool counted = true;
    {
        nb::gil_scoped_release release;
        for (int side = 0; side < 2 && counted; ++side)
            counted = kernels::count_distinct_words(views[side].data, views[side].size, views[side].stride,
                                                    MOST_DISTINCT_OBJECTS, tallies[side]);
    }
    if (!counted) return false;
    histogram::MissingMarkers missing;
    nb::dict category_of;  // value -> its number, in order of first appearance
    nb::list distinct;
    std::vector<int64_t> categories[2];  // of each distinct object, -1 for a missing value
    for (int side = 0; side < 2; ++side) {
        const kernels::WordCounts &tally = tallies[side];
        for (size_t i = 0; i < tally.words.size(); ++i) {
            PyObject *o = *reinterpret_cast<PyObject *const *>(views[side].data + tally.positions[i] * views[side].stride);
            // the array changed since it was counted: the slower road reads it again
            if (reinterpret_cast<uintptr_t>(o) != tally.words[i]) return false;
            if (!o) o = Py_None;
            if (!histogram::runs_no_code(o)) return false;
            nb::object value = nb::borrow(o);
            if (missing.is_missing(o)) {
                categories[side].push_back(-1);
                continue;
            }
            PyObject *known = PyDict_GetItemWithError(category_of.ptr(), o);
            if (!known && PyErr_Occurred()) throw nb::python_error();
            if (known) {
                categories[side].push_back(nb::cast<int64_t>(nb::handle(known)));
                continue;
            }
            categories[side].push_back((int64_t)distinct.size());
            category_of[value] = nb::int_(distinct.size());
            distinct.append(value);
        }
    }
    nb::object order = sorted_positions(distinct);
    std::vector<int64_t> rank_of(distinct.size());
    int64_t rank = 0;
    for (nb::handle position : order) rank_of[nb::cast<size_t>(position)] = rank++;
    std::vector<int64_t> counts[2] = {std::vector<int64_t>(distinct.size(), 0),
                                      std::vector<int64_t>(distinct.size(), 0)};
    int64_t present[2] = {0, 0};
    for (int side = 0; side < 2; ++side)
        for (size_t i = 0; i < categories[side].size(); ++i) {
            if (categories[side][i] < 0) continue;
            counts[side][(size_t)rank_of[(size_t)categories[side][i]]] += tallies[side].counts[i];
            present[side] += tallies[side].counts[i];
        }
    result.first_size = present[0];
    result.second_size = present[1];
    if (present[0] == 0 || present[1] == 0) {
        result.statistic = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    kernels::KsExtremes ends;
    kernels::ks_bucket_ends(counts[0].data(), counts[1].data(), 0, distinct.size(), 0, 0, (double)present[0],
                            (double)present[1], ends);
    result.statistic = ends.statistic();
    return true;
}

// The statistic and p-value of the test depend only on the order of the
// values. Two one-dimensional samples of values that are no numbers (text,
// categories of text, dates as objects) are measured on their ranks: the
// distinct values of both samples, missing values left out, are found once
// by hash and equality, sorted once as Python compares them, and each value
// is replaced by its place in that order; the native test then runs on the
// ranks, which gives SciPy's statistic and p-value on the values themselves.
// Values of kinds that have no common order (text beside numbers) are
// refused, as SciPy's sort refuses them, in a sentence. False when the
// samples are not two one-dimensional arrays or hold values without a hash
// (lists), which are left to SciPy.
struct RankedSamples {
    nb::object first, second;
};
bool ranked_samples(nb::handle first, nb::handle second, RankedSamples &ranked) {
    if (!arrays::is_ndarray(first) || !arrays::is_ndarray(second) || arrays::ndim_of(first) != 1 ||
        arrays::ndim_of(second) != 1)
        return false;
    nb::object numpy = imp("numpy");
    Py_ssize_t first_size = py_len(first);
    nb::object pooled = numpy.attr("concatenate")(nb::make_tuple(first, second));
    if (arrays::dtype_kind(pooled) != 'O') pooled = pooled.attr("astype")(numpy.attr("object_"));
    // codes of -1 are the missing values (None, NaN, pandas' NA and NaT);
    // values without a hash (lists) are left to SciPy's sort
    // (plain text without a missing value factorised natively)
    nb::object codes, distinct;
    if (arrays::Factorized text = arrays::text_factorized(pooled); text.codes.is_valid()) {
        codes = text.codes;
        distinct = text.uniques;
    } else {
        nb::object factorized;
        try {
            factorized = imp("pandas.factorize")(pooled);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_TypeError)) throw;
            return false;
        }
        std::vector<nb::object> codes_and_uniques = unpack(factorized, 2);
        codes = codes_and_uniques[0];
        distinct = codes_and_uniques[1].attr("tolist")();
    }
    nb::object order = sorted_positions(distinct);
    // rank_of[code] is the place of distinct value `code` in the sorted order
    nb::object rank_of = numpy.attr("empty")(py_len(distinct), nb::arg("dtype") = numpy.attr("int64"));
    rank_of[order] = numpy.attr("arange")(py_len(distinct), nb::arg("dtype") = numpy.attr("int64"));
    nb::object present = checked(PyObject_RichCompare(codes.ptr(), nb::int_(0).ptr(), Py_GE));
    nb::object ranks = getitem(rank_of, numpy.attr("where")(present, codes, nb::int_(0)));
    nb::object head = nb::slice(nb::none(), nb::int_(first_size), nb::none());
    nb::object tail = nb::slice(nb::int_(first_size), nb::none(), nb::none());
    ranked.first = getitem(getitem(ranks, head), getitem(present, head));
    ranked.second = getitem(getitem(ranks, tail), getitem(present, tail));
    return true;
}

// The p-value of the two-sample Kolmogorov-Smirnov test (small means drift),
// missing values left out, from the calculation registered for the sample
// type, else natively with SciPy's distribution (samples of text on their
// ranks, see ranked_samples). Two-dimensional samples
// (frames) are measured column by column, the columns in parallel.
nb::object kolmogorov_smirnov(nb::handle expected_dist, nb::handle new_dist) {
    nb::object handler = calculation::get_calculation_handler(nb::str("ks_2samp"), nb::borrow(expected_dist.type()));
    if (!handler.is_none()) return getitem(handler(expected_dist, new_dist), 1);
    refuse_empty_sample("kolmogorov_smirnov", expected_dist, new_dist);
    // integers beyond 2**53 held as objects are compared exactly: as int64,
    // else (beyond int64, or beside floats) in Python's order on the ranks
    nb::object first_array = histogram::numbers_of(expected_dist), second_array = histogram::numbers_of(new_dist);
    nb::object first, second;
    histogram::ExactForm form;
    if (!histogram::exact_integers(first_array, second_array, first, second, form)) {
        first = floats_of(first_array);
        second = floats_of(second_array);
    }
    kernels::KsResult text_result;
    if (text_statistic_by_address(first, second, text_result)) {
        kernels::KsMethod method = kernels::KsMethod::Exact;
        double value;
        {
            nb::gil_scoped_release release;
            value = kernels::ks_p_value(text_result.statistic, text_result.first_size, text_result.second_size,
                                        &method);
        }
        note_if_exact_failed(method);
        return imp("numpy.float64")(value);
    }
    std::vector<arrays::NumericView> first_columns, second_columns;
    if (!column_views(first, first_columns) || !column_views(second, second_columns)) {
        RankedSamples ranked;
        if (!ranked_samples(first, second, ranked)) return scipy_ks_p_value(expected_dist, new_dist);
        first = ranked.first;
        second = ranked.second;
        first_columns.clear();
        second_columns.clear();
        column_views(first, first_columns);
        column_views(second, second_columns);
    }
    if (arrays::ndim_of(first) != arrays::ndim_of(second) || first_columns.size() != second_columns.size())
        return scipy_ks_p_value(expected_dist, new_dist);
    std::vector<kernels::NumView> first_views, second_views;
    for (size_t column = 0; column < first_columns.size(); ++column) {
        first_views.push_back(first_columns[column].view);
        second_views.push_back(second_columns[column].view);
    }
    // statistics and p-values (SciPy's "auto" rule, computed natively) of
    // every column pair, the columns in parallel
    std::vector<kernels::KsResult> results;
    std::vector<kernels::KsMethod> methods(first_views.size(), kernels::KsMethod::Exact);
    std::vector<double> values(first_views.size());
    {
        nb::gil_scoped_release release;
        if (first_views.size() == 1)
            results.push_back(kernels::ks_two_samples(first_views[0], second_views[0]));
        else
            results = kernels::ks_columns(first_views, second_views);
        kernels::parallel_for(results.size(), [&](size_t column) {
            const kernels::KsResult &result = results[column];
            values[column] = kernels::ks_p_value(result.statistic, result.first_size, result.second_size,
                                                 &methods[column]);
        });
    }
    nb::list p_values;
    for (size_t column = 0; column < results.size(); ++column) {
        note_if_exact_failed(methods[column]);
        p_values.append(imp("numpy.float64")(values[column]));
    }
    if (arrays::ndim_of(first) == 1) return p_values[0];
    return imp("numpy.array")(p_values, nb::arg("dtype") = imp("numpy.float64"));
}

// The first Wasserstein distance of the two sequences taken as samples of
// numbers, missing values left out; NaN when either holds no value.
nb::object earth_mover_distance(nb::handle expected_dist, nb::handle new_dist) {
    refuse_empty_sample("earth_mover_distance", expected_dist, new_dist);
    nb::object first = numbers_of(expected_dist), second = numbers_of(new_dist);
    arrays::NumericView first_view, second_view;
    if (!arrays::is_ndarray(first) || !arrays::is_ndarray(second) || arrays::ndim_of(first) != 1 ||
        arrays::ndim_of(second) != 1 || !arrays::numeric_view(first, first_view) ||
        !arrays::numeric_view(second, second_view))
        return imp("scipy.stats.wasserstein_distance")(expected_dist, new_dist);
    double distance;
    {
        nb::gil_scoped_release release;
        distance = kernels::earth_mover_distance(first_view.view, second_view.view);
    }
    return imp("numpy.float64")(distance);
}

nb::object jensen_shannon_distance(nb::handle expected_dist, nb::handle new_dist) {
    return imp("scipy.spatial.distance.jensenshannon")(expected_dist, new_dist);
}

nb::object kl_divergence(nb::handle expected_dist, nb::handle new_dist) {
    return imp("scipy.stats.entropy")(expected_dist, new_dist);
}

// ------------------------------------------------------------ concept drift of judged bins
//
// A bin of a few rows shows a large distance by chance alone, and the
// largest of ten such distances flags most untouched features. So a bin's
// distance counts only where the rows behind it can tell a change from
// chance: the bin holds at least CONCEPT_DRIFT_MINIMUM_BIN_ROWS rows in each
// dataset, and Pearson's chi-square test of its class counts (dataset
// against comparison dataset; Yates' correction for two classes) gives a
// p-value below CONCEPT_DRIFT_SIGNIFICANCE divided by the number of bins
// tested (those of two classes or more). The feature's value is the largest distance over
// those bins, 0.0 where no bin changed beyond chance, and NaN (no value,
// with a warning) where no bin holds enough rows. Each side's distribution
// within a bin is estimated with half a row added to every class, so a class
// one side lacks gives finite divergences.

struct BinCounts {
    std::vector<double> base, comparison;  // class counts of the bin
    double base_rows = 0, comparison_rows = 0;
};

nb::object float_array(const std::vector<double> &values) {
    nb::list listed;
    for (double value : values) listed.append(nb::float_(value));
    return kw_call(imp("numpy.asarray"), {listed}, {{"dtype", imp("numpy.float64")}});
}

nb::object smoothed_shares(const std::vector<double> &counts, double rows) {
    std::vector<double> shares;
    double classes = (double)counts.size();
    for (double count : counts) shares.push_back((count + 0.5) / (rows + 0.5 * classes));
    return float_array(shares);
}

// The bins of one feature's pair of count tables.
std::vector<BinCounts> bins_of(nb::handle base_table, nb::handle comparison_table) {
    auto base = nb::cast<nb::ndarray<int64_t, nb::ndim<2>, nb::c_contig>>(base_table);
    auto comparison = nb::cast<nb::ndarray<int64_t, nb::ndim<2>, nb::c_contig>>(comparison_table);
    const size_t classes = base.shape(0), bins = base.shape(1);
    if (comparison.shape(0) != classes || comparison.shape(1) != bins)
        raise_value_error("The two count tables of a feature have different shapes.");
    std::vector<BinCounts> found(bins);
    for (size_t bin = 0; bin < bins; ++bin) {
        BinCounts &counts = found[bin];
        for (size_t index = 0; index < classes; ++index) {
            counts.base.push_back((double)base(index, bin));
            counts.comparison.push_back((double)comparison(index, bin));
            counts.base_rows += (double)base(index, bin);
            counts.comparison_rows += (double)comparison(index, bin);
        }
    }
    return found;
}

struct JudgeRule {
    double minimum_rows, significance;
};

// The p-value of Pearson's chi-square test (SciPy's chi2_contingency, with
// Yates' correction for two classes) of the bin's class counts, dataset
// against comparison dataset, over the classes either side holds; invalid
// when the bin holds one class only, so cannot have changed.
nb::object change_p_value(const BinCounts &bin) {
    std::vector<double> base, comparison;
    for (size_t index = 0; index < bin.base.size(); ++index) {
        if (bin.base[index] + bin.comparison[index] == 0) continue;
        base.push_back(bin.base[index]);
        comparison.push_back(bin.comparison[index]);
    }
    if (base.size() < 2) return nb::object();
    nb::object table = imp("numpy.stack")(nb::make_tuple(float_array(base), float_array(comparison)));
    return imp("scipy.stats.chi2_contingency")(table).attr("pvalue");
}

// The bins whose change the rows behind them tell from chance; `judged`
// says whether any bin held enough rows to be tested.
std::vector<const BinCounts *> changed_bins(const std::vector<BinCounts> &bins, const JudgeRule &rule, bool &judged) {
    std::vector<const BinCounts *> tested;
    std::vector<double> p_values;
    judged = false;
    for (const BinCounts &bin : bins) {
        if (bin.base_rows < rule.minimum_rows || bin.comparison_rows < rule.minimum_rows) continue;
        judged = true;
        nb::object p_value = change_p_value(bin);
        if (!p_value.is_valid()) continue;
        tested.push_back(&bin);
        p_values.push_back(nb::cast<double>(nb::float_(p_value)));
    }
    std::vector<const BinCounts *> changed;
    const double level = rule.significance / (double)std::max<size_t>(tested.size(), 1);
    for (size_t index = 0; index < tested.size(); ++index)
        if (p_values[index] < level) changed.push_back(tested[index]);
    return changed;
}

// A measure of a feature that gave no number on any of its changed bins.
struct NoNumber {
    nb::object feature, measure;
};

nb::dict measures_of_counts(nb::handle counts, nb::handle drift_functions, const JudgeRule &rule, nb::list &unjudged,
                            std::vector<NoNumber> &no_number) {
    nb::dict calculated;
    for (nb::handle entry : counts.attr("items")()) {
        auto [feature, tables_of_feature] = unpack_to<2>(entry);
        auto [base_table, comparison_table] = unpack_to<2>(tables_of_feature);
        std::vector<BinCounts> bins = bins_of(base_table, comparison_table);
        bool judged = false;
        std::vector<const BinCounts *> changed = changed_bins(bins, rule, judged);
        if (!judged) unjudged.append(feature);
        std::vector<std::pair<nb::object, nb::object>> shares;
        for (const BinCounts *bin : changed)
            shares.emplace_back(smoothed_shares(bin->base, bin->base_rows),
                                smoothed_shares(bin->comparison, bin->comparison_rows));
        nb::dict values;
        calculated[feature] = values;
        for (nb::handle measure : drift_functions) {
            // no changed bin is no drift (0.0); changed bins of which the
            // measure gives no number leave it a NaN, which is named
            double largest = judged ? 0.0 : NAN;
            bool numbered = shares.empty();
            for (const auto &[base_shares, comparison_shares] : shares) {
                double measured = nb::cast<double>(nb::float_(measure(base_shares, comparison_shares).attr("value")));
                numbered = numbered || std::isfinite(measured);
                double value = measures::finite_or_zero(measured);
                if (value > largest) largest = value;
            }
            if (!numbered) {
                largest = NAN;
                no_number.push_back({nb::borrow(feature), measure.attr("__name__")});
            }
            values[measure.attr("__name__")] = nb::float_(largest);
        }
    }
    return calculated;
}

// ------------------------------------------------------------ binding

const char *DECORATOR_DOC =
    "Decorator that makes an arbitrary function return a DriftMeasure named tuple: its name is the\n"
    "function's name and its value is the function's return value.";

// A measure body of the two per-bucket fraction sequences, or of two samples.
Sig two_samples(const char *returns = "float") {
    return Sig().at("expected_dist", "List[float]").at("new_dist", "List[float]").returns(returns);
}

void def_records(nb::module_ &m) {
    // the concept drift of a bin counts where the bin holds this many rows in
    // each dataset and its change of class counts has a p-value below this
    // level divided by the number of bins of the feature so tested
    m.attr("CONCEPT_DRIFT_MINIMUM_BIN_ROWS") = nb::int_(5);
    m.attr("CONCEPT_DRIFT_SIGNIFICANCE") = nb::float_(0.01);
    from_import(m, "zorq_quorvel.core.calculation_handlers", {"get_histogram_calculator", "get_calculation_handler"});
    measures::drift_measure_record.define(m, make_namedtuple(m, "DriftMeasure", {"name", "value"}));
    m.attr("DRIFT_MEASURES") = nb::list();
    m.attr("CONCEPT_DRIFT_MEASURES") = nb::list();
}

// Registries, decorators and helpers are read from the module at call time,
// as the names of a module's top level are.
void def_decorators(nb::module_ &m) {
    m.attr("binarguments") =
        fn(m, "binarguments", Sig().a("custom_measure_callable"),
           [m](nb::handle custom_measure_callable) { return binarguments(m, custom_measure_callable); });
    m.attr("drift_measure") =
        fn(m, "drift_measure", Sig().a("custom_measure_callable", nb::none()).kw("autobin", nb::bool_(false)),
           [m](nb::handle custom_measure_callable, nb::handle autobin) {
               return drift_measure(m, custom_measure_callable, autobin);
           },
           {"", "", DECORATOR_DOC});
    m.attr("concept_drift_measure") =
        fn(m, "concept_drift_measure", Sig().a("f"), [m](nb::handle f) { return concept_drift_measure(m, f); },
           {"", "", DECORATOR_DOC});
}

void def_histograms(nb::module_ &m) {
    m.attr("scale_range") = histogram::scale_range_fn(m);
    m.attr("created_expected_new_histogram") = histogram::bucket_pair_fn(m, "created_expected_new_histogram");
}

#define ZQ_BINNING_CONVENTIONS                                                                         \
    "Both samples are counted over common buckets by the histogram calculator registered for the\n"    \
    "first sample's type. The default one: is_categorical=True counts categories; otherwise\n"           \
    "number_of_bins equal-width bins (max(10, round(1 + 3.322 log10(n))) for n values in all) whose\n"  \
    "edges are the percentage grid 0, 100/n, ..., 100 scaled to the common range (lowest + p / 100 x\n" \
    "(highest - lowest)), the last edge the highest value itself. A value lying exactly on an inner\n"  \
    "edge can fall in another bin than numpy.histogram over numpy.linspace edges puts it, as the two\n" \
    "edges can differ in their last digit. bucket_type=\"quantiles\" and breakpoints= give other\n"    \
    "edges. Missing values and infinities are left out; a sample without a value gives NaN, an\n"      \
    "empty sample NaN with a RuntimeWarning naming it.\n"

const char *const PSI_DOC =
    "The population stability index of the two samples: the sum over the buckets of (e - a) x\n"
    "ln(e / a), e and a the shares of the bucket in expected_dist and new_dist. A bucket empty in a\n"
    "sample counts as a share of 0.0001 there, so that the logarithm stays finite: a bucket empty in\n"
    "one sample with the share e in the other adds about e x ln(e / 0.0001).\n\n" ZQ_BINNING_CONVENTIONS;

const char *const JENSEN_SHANNON_DOC =
    "The Jensen-Shannon distance (SciPy's jensenshannon, natural logarithm) between the bucket\n"
    "shares of the two samples; empty buckets count as 0 (no floor).\n\n" ZQ_BINNING_CONVENTIONS;

const char *const KOLMOGOROV_SMIRNOV_DOC =
    "The Kolmogorov-Smirnov p-value of the two samples: small means drift. It equals SciPy's\n"
    "ks_2samp (method \"auto\") on the values present: missing values and infinities (both signs)\n"
    "are left out at every sample size, where ks_2samp counts the infinities. Text, categories and\n"
    "other ordered values are measured on the order Python's sort gives them (the same p-value as\n"
    "ks_2samp on the values); values of kinds without a common order (text beside numbers) are\n"
    "refused with a TypeError. An empty sample gives NaN with a RuntimeWarning naming it.\n"
    "Where the exact p-value fails numerically the asymptotic one is returned, as ks_2samp does;\n"
    "ks_2samp warns with a RuntimeWarning, this measure logs it at debug level, and the drift\n"
    "scans log once per scan at info level how many columns or segments took it. On Spark\n"
    "frames the statistic is the same and the p-value the asymptotic one (Kolmogorov's\n"
    "distribution), where SciPy's exact method applies here to small samples.";


// The measures of two samples, binned first where they compare bucket fractions.
void def_drift_measures(nb::module_ &m) {
    own_sub_psi() = fn(m, "sub_psi", Sig().at("e_perc", "float").at("a_perc", "float").returns("float"), &sub_psi);
    m.attr("sub_psi") = own_sub_psi();
    // drift_measure(autobin=True) and drift_measure, as this top level applies them
    auto binned = [&m](nb::handle measure) { return drift_measure(m, measure, nb::bool_(true)); };
    auto drift = [&m](nb::handle measure) { return drift_measure(m, measure, nb::bool_(false)); };
    measures::psi_measure.define(m, binned(fn(m, "psi", two_samples("Optional[float]"),
                                    [m](nb::handle expected, nb::handle actual) { return psi(m, expected, actual); },
                                    {"", "", PSI_DOC})));
    measures::jensen_shannon_measure.define(
        m, binned(fn(m, "jensen_shannon", two_samples("Optional[float]"),
                     &jensen_shannon, {"", "", JENSEN_SHANNON_DOC})));
    measures::kolmogorov_smirnov_measure.define(
        m, drift(fn(m, "kolmogorov_smirnov", two_samples(),
                    [](nb::handle expected, nb::handle actual) { return kolmogorov_smirnov(expected, actual); },
                    {"", "", KOLMOGOROV_SMIRNOV_DOC})));
}

// The measures of two bucket-fraction sequences, passed through unchanged.
void def_concept_drift_measures(nb::module_ &m) {
    // concept_drift_measure, as this top level applies it
    auto concept = [&m](nb::handle measure) { return concept_drift_measure(m, measure); };
    m.attr("earth_mover_distance") =
        concept(fn(m, "earth_mover_distance", two_samples(),
                   &earth_mover_distance));
    m.attr("jensen_shannon_distance") =
        concept(fn(m, "jensen_shannon_distance", two_samples(),
                   &jensen_shannon_distance));
    m.attr("kl_divergence") =
        concept(fn(m, "kl_divergence", two_samples(),
                   &kl_divergence));
}

}  // namespace

namespace zq::measures {

namespace {
ExactKsFallbacks *innermost_fallbacks = nullptr;  // the innermost open counter
}

ExactKsFallbacks::ExactKsFallbacks() : outer(innermost_fallbacks) { innermost_fallbacks = this; }
ExactKsFallbacks::~ExactKsFallbacks() { innermost_fallbacks = outer; }

void ExactKsFallbacks::log_count(nb::handle log, const char *unit) const {
    if (counted == 0) return;
    log.attr("info")("The exact Kolmogorov-Smirnov p-value failed numerically for " + std::to_string(counted) + " " +
                     unit + (counted == 1 ? "" : "s") +
                     "; the asymptotic p-value was used there, as in SciPy's ks_2samp.");
}

void note_exact_ks_fallback() { note_if_exact_failed(kernels::KsMethod::ExactFailed); }

bool ExactKsFallbacks::count_one() {
    if (!innermost_fallbacks) return false;
    ++innermost_fallbacks->counted;
    return true;
}

double finite_or_zero(double value) {
    if (std::isnan(value)) return 0.0;
    if (std::isinf(value)) return value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    return value;
}

namespace {

// A module setting that must be a real number (not a truth value, not text),
// or its refusal naming it and the values it takes.
double real_setting(nb::handle module, const char *name, const char *valid) {
    nb::object value = module.attr(name);
    auto refuse = [&](nb::handle kind) {
        PyErr_SetString(kind.ptr(), (std::string("The setting ") + name + " is " + zq::repr(value) + "; it takes " +
                                     valid + ".")
                                        .c_str());
        throw nb::python_error();
    };
    if (PyBool_Check(value.ptr()) || !zq::isinstance(value, imp("numbers.Real"))) refuse(PyExc_TypeError);
    return nb::cast<double>(nb::float_(value));
}

// The rule that judges a bin, from the module's settings, each refused
// naming it and its range when it cannot judge: fewer than one row, or a
// level outside (0, 1), would test nothing or flag everything.
JudgeRule judge_rule(nb::handle module) {
    const char *rows_range = "a whole number of rows of at least 1";
    const char *level_range = "a significance level between 0 and 1 (both excluded)";
    double minimum_rows = real_setting(module, "CONCEPT_DRIFT_MINIMUM_BIN_ROWS", rows_range);
    if (!(minimum_rows >= 1) || !std::isfinite(minimum_rows) || std::floor(minimum_rows) != minimum_rows)
        raise_value_error("The setting CONCEPT_DRIFT_MINIMUM_BIN_ROWS is " +
                          zq::repr(module.attr("CONCEPT_DRIFT_MINIMUM_BIN_ROWS")) + "; it takes " + rows_range + ".");
    double significance = real_setting(module, "CONCEPT_DRIFT_SIGNIFICANCE", level_range);
    if (!(significance > 0 && significance < 1))
        raise_value_error("The setting CONCEPT_DRIFT_SIGNIFICANCE is " +
                          zq::repr(module.attr("CONCEPT_DRIFT_SIGNIFICANCE")) + "; it takes " + level_range + ".");
    return {minimum_rows, significance};
}

}  // namespace

nb::dict concept_drift_of_counts(nb::handle counts, nb::handle drift_functions, nb::handle log) {
    nb::object module = drift_measures_module.get();
    JudgeRule rule = judge_rule(module);
    nb::list unjudged;
    std::vector<NoNumber> no_number;
    nb::dict calculated = measures_of_counts(counts, drift_functions, rule, unjudged, no_number);
    if (!no_number.empty()) {
        std::string listed;
        for (const NoNumber &entry : no_number)
            listed += (listed.empty() ? "" : ", ") + zq::str(entry.measure) + " of " + zq::repr(entry.feature);
        log.attr("warning")(nb::str(("The concept drift measures " + listed +
                                     " gave no number on any bin whose change was found; they are NaN and raise "
                                     "no issue.")
                                        .c_str()));
    }
    if (unjudged.size() > 0)
        log.attr("warning")(nb::str("The concept drift of {} cannot be judged: none of {} bins holds {} rows in "
                                    "each dataset. Compare larger datasets or give fewer bins (number_of_bins).")
                                .format(nb::str(", ").attr("join")(imp("builtins.map")(imp("builtins.repr"), unjudged)),
                                        unjudged.size() == 1 ? nb::str("its") : nb::str("their"),
                                        module.attr("CONCEPT_DRIFT_MINIMUM_BIN_ROWS")));
    return calculated;
}

}  // namespace zq::measures

ZQ_MODULE(init_core_measures_drift_measures, "zorq_quorvel.core.measures.drift_measures") {
    def_records(m);
    def_decorators(m);
    def_histograms(m);
    def_drift_measures(m);
    def_concept_drift_measures(m);
}
