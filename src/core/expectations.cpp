// Module zorq_quorvel.core.expectations: the bridge to Great Expectations, an
// optional library. It builds a validator for a pandas dataset (its batch the
// dataset's whole frame) on an in-memory context or the caller's, keeps one
// validator per dataset while something holds it, applies suites written as
// lists of maps, flattens checkpoint results into records, and derives
// expectations from the data profile of a feature.
//
// The module loads whether or not the library is installed; only the
// validator and context operations refuse to work without it.
#include "core/expectations.h"
#include "core/datasets/dataprofile.h"
#include "core/datasets/pandas/base_pandas_dataset.h"
#include "host/host.h"
#include "host/records.h"
#include "kernels/condition_grammar.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

using namespace zq;

namespace zq::expectations {

// Whether every name of the library the module binds could be imported.
bool library_present = false;

// A new float object is made at each call. NaN does not equal itself, so code that reads an absent
// bound has to test it with isnan, and two records built by separate calls differ wherever a
// threshold end is absent.
nb::object nan_value() { return nb::float_(std::numeric_limits<double>::quiet_NaN()); }

// The expectations the system itself writes; with the library installed,
// every registered expectation is allowed as well.
const char *const kOwnExpectations[] = {
    "expect_column_values_to_be_between", "expect_column_unique_value_count_to_be_between",
    "expect_column_values_to_not_be_null", "expect_column_values_to_be_in_set",
    "expect_column_values_to_be_in_type_list"};

// ------------------------------------------------------------ validators

void require_library() {
    // The flag is settled once, while def_library_names runs at module load, so a library
    // installed later is not noticed until the module is loaded again.
    if (!library_present)
        raise(PyExc_ImportError, "Great Expectations module must be installed to use this functionality");
}

// Registers a pandas data source and a dataframe asset, both under kDatasetName, where the context
// lacks them, then asks the asset for a request. The membership tests let one context serve
// repeated calls and several datasets without adding the same name twice.
nb::object get_batch_request(nb::handle dataset, nb::handle context) {
    nb::str name(kDatasetName);
    if (!py_contains(context.attr("datasources"), name))
        kw_call(context.attr("sources").attr("add_pandas"), {}, {{"name", name}});
    nb::object datasource = getitem(context.attr("datasources"), name);
    if (!py_contains(datasource.attr("get_asset_names")(), name))
        kw_call(datasource.attr("add_dataframe_asset"), {}, {{"dataframe", dataset.attr("to_dataframe")()}, {"name", name}});
    nb::object asset = datasource.attr("get_asset")(name);
    // The frame is handed over again although the asset may have been created with one: an asset
    // already present can come from another dataset, and the request has to carry the frame of
    // this one.
    return kw_call(asset.attr("build_batch_request"), {}, {{"dataframe", dataset.attr("to_dataframe")()}});
}

// Builds from the inside out: the in-memory store defaults go into a context configuration, and
// that goes into the context. opt_imp gives None for a name it cannot import, so this may run only
// after require_library has passed, as it does in get_validator.
nb::object new_ephemeral_context() {
    nb::object defaults = opt_imp("great_expectations.data_context.types.base.InMemoryStoreBackendDefaults")();
    nb::object config = kw_call(opt_imp("great_expectations.data_context.types.base.DataContextConfig"), {},
                                {{"store_backend_defaults", defaults}});
    return kw_call(opt_imp("great_expectations.data_context.EphemeralDataContext"), {}, {{"project_config", config}});
}

nb::object get_validator(nb::handle dataset, nb::handle context) {
    require_library();
    if (!zq::isinstance(dataset, datasets::base_pandas_dataset_mixin_class.get())) raise_type_error("We can only operate on ZORQ Pandas datasets");
    nb::object cache = validators_by_dataset.get();
    // The cache is asked before the context argument is looked at. While a dataset's validator is
    // alive, a call with a different context therefore returns the existing validator on its first
    // context.
    nb::object cached = cache.attr("get")(dataset);
    if (!cached.is_none()) return cached;
    // Any falsy context, not just None, selects a new in-memory one.
    nb::object chosen = truthy(context) ? nb::borrow(context) : new_ephemeral_context();
    nb::object request = get_batch_request(dataset, chosen);
    nb::str suite_name(kExpectationSuiteName);
    // The suite has to exist before get_validator refers to it by name. Adding or updating,
    // instead of just adding, also works on a caller's context that already holds a suite of this
    // name.
    kw_call(chosen.attr("add_or_update_expectation_suite"), {}, {{"expectation_suite_name", suite_name}});
    nb::object validator = kw_call(chosen.attr("get_validator"), {},
                                   {{"datasource_name", nb::str(kDatasetName)},
                                    {"data_asset_name", nb::str(kDataAssetName)},
                                    {"batch_request", request},
                                    {"expectation_suite_name", suite_name}});
    // expectations called on it are recorded in its suite, not evaluated
    nb::setattr(validator, "interactive_evaluation", nb::bool_(false));
    // The map holds its values weakly, so this entry does not keep the validator alive: it
    // vanishes once the last outside reference to the validator goes, and the next call builds a
    // new one. The dataset serves as the key and must be hashable.
    cache[dataset] = validator;
    return validator;
}

// Goes through the cache, so the result is the context of a validator still held elsewhere, even
// one built on a caller's context. With none alive, a validator on a new in-memory context is
// built just to read its context.
nb::object get_context(nb::handle dataset) { return get_validator(dataset, nb::none()).attr("data_context"); }

// ------------------------------------------------------------ suites

// The expectation names a suite may call: names starting with "expect_"
// among the system's own and the library's registered expectations.
nb::set allowed_expectations() {
    // Starts from the system's own names, so a suite made by expectations_from_data_profile passes
    // the check even where the library's registry cannot be imported.
    nb::set allowed;
    for (const char *name : kOwnExpectations) allowed.add(nb::str(name));
    nb::object registered = opt_imp("great_expectations.expectations.registry.list_registered_expectation_implementations");
    // The registry is called at each check, so expectations registered after this module was
    // loaded are allowed too. Entries that are not strings or lack the prefix are passed over.
    if (!registered.is_none())
        for (nb::handle name : registered())
            if (nb::isinstance<nb::str>(name) && zq::str(name).rfind("expect_", 0) == 0) allowed.add(name);
    return allowed;
}

// A suite is checked whole before any of it is applied: a name outside the
// allowed expectations, or an entry that is not a map, refuses the suite.
void check_suite(nb::handle json_suite) {
    // Gathered once for the whole suite, since each call walks the library's registry again.
    nb::set allowed = allowed_expectations();
    for (nb::handle entry : json_suite) {
        if (!nb::isinstance<nb::dict>(entry))
            raise(PyExc_AttributeError, "Every entry of an expectation suite must be a map from expectation names to "
                                        "arguments; " + zq::repr(entry) + " is not.");
        for (auto [name, arguments] : nb::borrow<nb::dict>(entry)) {
            (void)arguments;
            // The type test comes first because the prefix test needs text. The names are later
            // looked up as methods of the validator, so this condition is what keeps a suite to
            // expectations: "save_expectation_suite" is refused, although a validator has a method
            // of that name.
            if (!nb::isinstance<nb::str>(name) || zq::str(name).rfind("expect_", 0) != 0 || !allowed.contains(name))
                raise_value_error("The expectation " + zq::repr(name) +
                                  " is not a known expectation; a suite may only name expectations.");
        }
    }
}

// The suite is walked twice, once to check and once to apply, so it must be a collection that can
// be iterated again, such as a list. The check covers names and shapes, not arguments: when a call
// raises over its arguments, nothing here undoes the calls made before it.
void add_json_suite_to_validator(nb::handle validator, nb::handle json_suite) {
    check_suite(json_suite);
    for (nb::handle entry : json_suite) {
        for (auto [name, arguments] : nb::borrow<nb::dict>(entry)) {
            nb::dict keywords;
            // A map gives the keyword arguments as they are. Any other value is shorthand for the
            // column alone: {"expect_column_values_to_not_be_null": "age"} calls the method with
            // column="age".
            if (nb::isinstance<nb::dict>(arguments))
                keywords = nb::borrow<nb::dict>(arguments);
            else
                keywords["column"] = arguments;
            call_kw(nb::getattr(validator, name), nb::tuple(), keywords);
        }
    }
}

// ------------------------------------------------------------ results

nb::object get_min_max_threshold(nb::handle kwargs) {
    // Goes by prefix, so it serves any expectation whose bounds begin with min_ or max_:
    // {"column": "age", "min_value": 0, "max_value": 99} gives (0, 99), and a set expectation
    // without bounds gives two NaNs. A bound present with the value None comes out as None, not
    // NaN.
    nb::object minimum = nan_value(), maximum = nan_value();
    for (nb::handle item : kwargs.attr("items")()) {
        auto [key, value] = unpack_to<2>(item);
        if (truthy(key.attr("startswith")("min_")))
            minimum = value;
        else if (truthy(key.attr("startswith")("max_")))
            maximum = value;
    }
    return nb::make_tuple(minimum, maximum);
}

nb::object expectation_column(nb::handle arguments) {
    // A single column wins over a list. A column_list of ["a", "b"] becomes the text "a, b", and
    // an expectation with neither argument, such as one about the whole table, gives None.
    if (py_contains(arguments, nb::str("column"))) return getitem(arguments, nb::str("column"));
    if (py_contains(arguments, nb::str("column_list")))
        return nb::str(", ").attr("join")(getitem(arguments, nb::str("column_list")));
    return nb::none();
}

nb::object get_expectation_results(nb::handle run_results) {
    nb::list records;
    nb::object validations = to_list(run_results.attr("list_validation_results")());
    // Without this return the lookup of entry 0 below would raise for a run that validated
    // nothing; the caller gets an empty list instead.
    if (nb::len(validations) == 0) return records;
    nb::object record_class = expectation_result_class.get();
    for (nb::handle result : getitem(validations, 0).attr("results")) {
        nb::object configuration = result.attr("expectation_config");
        nb::object arguments = configuration.attr("kwargs");
        // This is a map whose keys depend on the expectation, so the counts are read with get: an
        // expectation that reports no element_count or unexpected_count leaves None in the record.
        nb::object outcome = result.attr("result");
        records.append(kw_call(record_class, {},
                               {{"success", result.attr("success")},
                                {"name", configuration.attr("expectation_type")},
                                {"column", expectation_column(arguments)},
                                {"count", outcome.attr("get")("element_count")},
                                {"failed", outcome.attr("get")("unexpected_count")},
                                {"threshold", get_min_max_threshold(arguments)}}));
    }
    return records;
}

// ------------------------------------------------------------ profiles

// The pandas form of a grouped profile's condition ("g" = "m" or "g" = 1):
// the column in backquotes and the value as a literal the interpreter reads
// back. Any other text is refused.
std::string pandas_condition(const std::string &condition) {
    auto refuse = [&]() -> std::string {
        raise_value_error("The row condition " + zq::repr(nb::str(condition.c_str(), condition.size())) +
                          " is not the condition of a grouped data profile (\"column\" = value).");
    };
    const std::string separator = "\" = ";
    // The search starts at 1 so that the opening quote cannot be taken for the closing one. For
    // "g" = 1 the separator is found at index 2, which makes the column the one character g, and
    // the value starts at index 2 + 4 = 6.
    size_t split = condition.find(separator, 1);
    if (condition.size() < 2 || condition[0] != '"' || split == std::string::npos) return refuse();
    std::string column = condition.substr(1, split - 1);
    std::string value = condition.substr(split + separator.size());
    if (column.empty() || !kernels::is_quotable_name(column) || value.empty()) return refuse();
    kernels::Node target = kernels::column_node(column);
    auto written = [&](kernels::Node literal) { return kernels::print_condition(kernels::comparison(target, "==", literal)); };
    // The length test keeps a value that is one lone quote out of this branch, where it would
    // count as both its own opening and closing quote. Such a value falls through to the number
    // parsing and is refused there.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        // a double-quoted literal that the interpreter reads back as the
        // text; single quotes are written as escapes, since the library
        // refuses them in a stored condition
        kernels::Node literal = kernels::text_node(value.substr(1, value.size() - 2));
        std::string quoted;
        try {
            quoted = kernels::quote_text(literal.value);
        } catch (const std::invalid_argument &) {
            return refuse();
        }
        for (char character : quoted) literal.written += character == '\'' ? std::string("\\u0027") : std::string(1, character);
        return written(literal);
    }
    // the rows whose value is missing
    if (value == "nan") return kernels::print_condition(kernels::comparison(target, "!=", target));
    // These are no numbers to float(), so without this case a condition on a boolean column would
    // be refused.
    if (value == "True" || value == "False") return written(kernels::constant_node(value));
    try {
        nb::object number = imp("builtins.float")(nb::str(value.c_str(), value.size()));
        // float() also accepts inf and infinity, and overlong digit strings become infinite; none
        // of these can be written back as a numeric literal.
        if (!std::isfinite(nb::cast<double>(number))) return refuse();
        // Text made of signs and digits alone is parsed again as an int, which keeps every digit:
        // 9007199254740993 stays as it is, while the float would print as 9007199254740992.0. Text
        // such as 1e3 stays a float and is written 1000.0.
        bool integral = value.find_first_not_of("+-0123456789") == std::string::npos;
        nb::object literal = integral ? nb::object(imp("builtins.int")(nb::str(value.c_str(), value.size()))) : number;
        return written(kernels::number_node(zq::repr(literal)));
    } catch (nb::python_error &error) {
        // Text that does not parse as a number raises ValueError and ends in the refusal below.
        // Other Python errors are passed on unchanged.
        if (!error.matches(PyExc_ValueError)) throw;
    }
    return refuse();
}

// Changes the caller's map in place. Without a condition, row_condition is still present as None
// and condition_parser is left out; with one, the parser is set to pandas to match the form
// pandas_condition writes.
void add_row_condition(nb::dict arguments, nb::handle condition) {
    arguments["row_condition"] = condition;
    if (condition.is_none()) return;
    std::string form = pandas_condition(zq::str(condition));
    arguments["row_condition"] = nb::str(form.c_str(), form.size());
    arguments["condition_parser"] = "pandas";
}

// Gives a list of two one-entry maps in the form add_json_suite_to_validator takes: first the
// range or distinct count, then the share of values that must be present. The record's type
// decides the first one; every type but Continuous is judged by its number of distinct values.
nb::object expectations_from_data_profile(nb::handle record, nb::handle margin) {
    nb::list entries;
    nb::object feature = record.attr("feature");
    nb::object profile_types = datasets::feature_type_enum.get();
    nb::dict arguments;
    arguments["column"] = feature;
    nb::dict first;
    if (py_eq(record.attr("type"), profile_types.attr("Continuous"))) {
        arguments["min_value"] = record.attr("minimum");
        arguments["max_value"] = record.attr("maximum");
        // The margin is the share of rows allowed outside the profiled range: with 0.1, nine rows
        // in ten must lie between minimum and maximum. The bounds themselves are not widened.
        arguments["mostly"] = nb::int_(1) - nb::borrow(margin);
        add_row_condition(arguments, record.attr("condition"));
        arguments["result_format"] = "COMPLETE";
        first["expect_column_values_to_be_between"] = arguments;
    } else {
        nb::object distinct = record.attr("distinct_values");
        // Here the margin widens the bounds instead. For 20 distinct values and a margin of 0.1
        // the error is 2.0 and the range 18.0 to 22.0. With 3 values and a margin of 1.5 the lower
        // bound would be -1.5 and is held at 0.
        nb::object error = imp("builtins.abs")(distinct * nb::borrow(margin));
        arguments["min_value"] = imp("builtins.max")(nb::int_(0), distinct - error);
        arguments["max_value"] = imp("builtins.max")(distinct, distinct + error);
        add_row_condition(arguments, record.attr("condition"));
        arguments["result_format"] = "COMPLETE";
        first["expect_column_unique_value_count_to_be_between"] = arguments;
    }
    entries.append(first);
    nb::object missing = record.attr("missing_values_percentage");
    nb::dict not_null_arguments;
    not_null_arguments["column"] = feature;
    // A profile that already has missing values sets its own tolerance: 0.25 gives mostly 0.75. If
    // it is zero or None the margin is used, so a feature with no missing values and a margin of
    // 0.1 gets 0.9 rather than a strict 1.
    not_null_arguments["mostly"] = nb::int_(1) - (truthy(missing) ? missing : nb::borrow(margin));
    nb::dict second;
    second["expect_column_values_to_not_be_null"] = not_null_arguments;
    entries.append(second);
    return entries;
}

// ------------------------------------------------------------ binding

// The library's names, bound in order until the first one that cannot be
// imported; the module then records the library as absent.
void def_library_names(nb::module_ &m) {
    m.attr("NO_GE_MODULE") = imp("builtins.object")();
    // gx starts out as the marker object, so that comparing gx with NO_GE_MODULE tells whether the
    // library is there.
    m.attr("gx") = m.attr("NO_GE_MODULE");
    struct Name {
        const char *bound_as;
        nb::object (*find)();  // None when it cannot be imported
    };
    const Name names[] = {
        {"gx", [] { return opt_imp("great_expectations"); }},
        {"Validator", [] { return opt_imp("great_expectations.validator.validator.Validator"); }},
        {"DataContextConfig", [] { return opt_imp("great_expectations.data_context.types.base.DataContextConfig"); }},
        {"InMemoryStoreBackendDefaults",
         [] { return opt_imp("great_expectations.data_context.types.base.InMemoryStoreBackendDefaults"); }},
        {"EphemeralDataContext", [] { return opt_imp("great_expectations.data_context.EphemeralDataContext"); }},
        {"Context", [] { return opt_imp("great_expectations.data_context.data_context.AbstractDataContext"); }},
    };
    for (const Name &name : names) {
        nb::object found = name.find();
        if (found.is_none()) {
            // The first row may already have bound gx to the library when a later name fails, so
            // it is put back to the marker. Names bound before the failure stay on the module, and
            // those after it are never set.
            m.attr("gx") = m.attr("NO_GE_MODULE");
            return;
        }
        m.attr(name.bound_as) = found;
    }
    // Reached only when every name was found, which is what lets new_ephemeral_context call its
    // imports without testing them for None.
    library_present = true;
}

void def_constants(nb::module_ &m) {
    m.attr("DATASET_NAME") = kDatasetName;
    m.attr("DATA_ASSET_NAME") = kDataAssetName;
    m.attr("EXPECTATION_SUITE_NAME") = kExpectationSuiteName;
    // The cache is an attribute of the Python module, and get_validator fetches it from there at
    // each call, so replacing the attribute is the way to start with an empty cache.
    validators_by_dataset.define(m, imp("weakref.WeakValueDictionary")());
}

void def_validators(nb::module_ &m) {
    m.attr("get_validator") = fn(m, "get_validator",
                                 Sig().at("dataset", "BasePandasDatasetMixin").at("context", "Optional[Context]", nb::none())
                                     .returns("Validator"),
                                 get_validator, {"", "", "The Great Expectations validator of a pandas dataset."});
    m.attr("get_context") = fn(m, "get_context", Sig().at("dataset", "BasePandasDatasetMixin").returns("Context"),
                               get_context, {"", "", "The data context of the dataset's validator."});
    m.attr("_get_batch_request") = fn(m, "_get_batch_request", Sig().at("dataset", "BasePandasDatasetMixin").at("context", "Context"),
                                      get_batch_request, {"", "", "A batch request of the dataset's frame in the context."});
}

void def_suites(nb::module_ &m) {
    m.attr("add_json_suite_to_validator") =
        fn(m, "add_json_suite_to_validator",
           Sig().at("validator", "Validator").at("json_suite", "List[JsonExpectation]").returns(nb::none()),
           add_json_suite_to_validator, {"", "", "Adds the expectations of a suite written as a list of maps."});
    m.attr("get_expectation_results") =
        fn(m, "get_expectation_results", Sig().a("run_results").returns("List[ExpectationResult]"), get_expectation_results,
           {"", "", "The records of the first validation result of a checkpoint run."});
    m.attr("get_min_max_threshold") =
        fn(m, "get_min_max_threshold", Sig().at("kwargs", "Dict[str, Any]").returns("Tuple[float, float]"),
           get_min_max_threshold, {"", "", "The last min_ and max_ arguments of an expectation, NaN where absent."});
    m.attr("expectations_from_data_profile") =
        fn(m, "expectations_from_data_profile",
           Sig().at("record", "FeatureDataProfile").at("margin", "float", nb::float_(0.1)).returns("List[Dict[str, Any]]"),
           expectations_from_data_profile, {"", "", "Expectations derived from the data profile of one feature."});
}

void def_records(nb::module_ &m) {
    // get_expectation_results fills these fields by keyword, so renaming one here means renaming
    // it there too. Their order is that of the tuple callers unpack.
    nb::object record = make_namedtuple(m, "ExpectationResult", {"success", "name", "column", "count", "failed", "threshold"});
    record.attr("__doc__") = "Normalised expectation result";
    expectation_result_class.define(m, record);
    m.attr("JsonExpectation") = annotation("Dict[str, Union[Dict[str, Any], Any]]");
}

}  // namespace zq::expectations

ZQ_MODULE(init_core_expectations, "zorq_quorvel.core.expectations") {
    expectations::def_library_names(m);
    expectations::def_constants(m);
    expectations::def_validators(m);
    expectations::def_suites(m);
    expectations::def_records(m);
}
