// Module zorq_quorvel.engine.anomaly_detection.data_firewall.data_firewall:
// runs the tests and interpreters that a YAML configuration names over one
// data frame and turns their results into recommendation texts.
//
// A recommendation entry of the configuration names one of the seven step
// methods below; the run calls nothing else by name.
#include "engine/anomaly_detection/data_firewall/config_parser.h"
#include "engine/anomaly_detection/interpreters/interpreters.h"
#include "host/host.h"

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace zq;

namespace {

// Loads a configuration, runs each configured test over one data frame, hands the raw results to
// the interpreter mapped to that test, and lets the recommendation steps turn them into sentences.
// The interpreter objects carry the state between the phases: the test run leaves raw results in
// their `results` attribute, and the steps read them from there, so tests must run before steps.
// One summary dictionary collects both test entries and step outputs. The steps can also be called
// directly, with interpreters or, for several of them, with a plain dictionary. Text building is
// kept in small helpers that each handle one feature or column.
const char *kInterpretersModule = "zorq_quorvel.engine.anomaly_detection.interpreters";

// The step methods that take the results of the first listed interpreter;
// the other steps take the list of listed interpreters.
bool takes_results(const std::string &step) {
    return step == "analyze_correlation_results" || step == "analyze_type_recommendations" ||
           step == "analyze_date_results";
}

// This check stands between a name in the configuration and the attribute lookup on the firewall
// object. The match is exact, so the empty string that stands in for a non-text key is refused as
// well.
bool is_step_method(const std::string &name) {
    static const std::set<std::string> steps = {
        "analyze_numeric_range_recommendations", "analyze_numerical_outlier_recommendations",
        "analyze_correlation_results", "analyze_type_recommendations", "analyze_date_results",
        "consolidate_numerical_interpretations", "analyze_overall_recommendations"};
    return steps.count(name) > 0;
}


// "".join(str(part) for part in parts)
nb::str concat(std::initializer_list<nb::handle> parts) {
    // Parts may be of mixed types, because each goes through Python's str() before the join: a
    // number reads as its digits and None as "None". Column labels that are integers therefore
    // need no special case.
    nb::list pieces;
    for (nb::handle part : parts) pieces.append(checked(PyObject_Str(part.ptr())));
    return nb::borrow<nb::str>(checked(PyUnicode_Join(nb::str("").ptr(), pieces.ptr())));
}

// Follows Python's format(): the value 0.91234 with ".3f" gives "0.912".
nb::str formatted(nb::handle value, const char *spec) { return nb::borrow<nb::str>(imp("builtins.format")(value, spec)); }

// Only a list counts as several items. Anything else, a tuple included, becomes the single element
// of a new list, which lets the steps accept one interpreter or a list of them. A list is handed
// back as the same object, not a copy, so callers must not change it.
nb::list as_list(nb::handle value) {
    if (nb::isinstance<nb::list>(value)) return nb::borrow<nb::list>(value);
    nb::list wrapped;
    wrapped.append(value);
    return wrapped;
}

// The type test comes first, since a label that is not text may have no startswith method.
bool starts_with_category(nb::handle label) {
    return nb::isinstance<nb::str>(label) && truthy(label.attr("startswith")("category_"));
}

// ------------------------------------------------------------ construction

// Labels of the numeric columns, one-hot "category_" columns left out. The
// prefix is a property of text labels only: an integer label is no prefix.
nb::list numerical_features(nb::handle self, nb::handle data) {
    (void)self;
    nb::list features;
    nb::object is_numeric = imp("pandas.api.types.is_numeric_dtype");
    // Labels and types are paired by position rather than looked up by label, so two columns with
    // the same name are each judged by their own type. Pandas counts boolean columns as numeric,
    // so they are listed too.
    for (nb::handle pair : imp("builtins.zip")(data.attr("columns"), data.attr("dtypes"))) {
        std::vector<nb::object> label_and_type = unpack(pair, 2);
        if (truthy(is_numeric(label_and_type[1])) && !starts_with_category(label_and_type[0]))
            features.append(label_and_type[0]);
    }
    return features;
}

// Takes columns of pandas categorical type and those whose label starts with "category_", whatever
// their type. An integer column "category_red" lands here and an integer column "age" in the
// numeric list, while a plain text column "city" is in neither.
nb::list categorical_features(nb::handle self, nb::handle data) {
    (void)self;
    nb::list features;
    nb::object categorical = imp("pandas.CategoricalDtype");
    for (nb::handle pair : imp("builtins.zip")(data.attr("columns"), data.attr("dtypes"))) {
        std::vector<nb::object> label_and_type = unpack(pair, 2);
        if (zq::isinstance(label_and_type[1], categorical) || starts_with_category(label_and_type[0]))
            features.append(label_and_type[0]);
    }
    return features;
}

void init_firewall(nb::handle self, nb::handle data, nb::handle target_variable, nb::handle input_features,
                   nb::handle config_path) {
    self.attr("data") = data;
    self.attr("target_variable") = target_variable;
    // An empty list counts as not given. In both cases the input features become all columns of
    // the frame, the target variable's column included.
    bool given = !input_features.is_none() && truthy(input_features);
    self.attr("input_features") = given ? nb::borrow(input_features) : nb::object(nb::list(nb::handle(data.attr("columns"))));
    // Both lists are computed once, from the frame as it is now. Columns added to the frame later
    // do not show up in them, and the numeric list decides which features survive consolidation.
    self.attr("numerical_features") = numerical_features(self, data);
    self.attr("categorical_features") = categorical_features(self, data);
    self.attr("config_path") = config_path;
    self.attr("config_parser") = nb::none();
}

// ------------------------------------------------------------ the run

// The interpretations and the interpreter's summary: a two-element tuple is
// split, any other value is the interpretations alone.
nb::dict test_entry(nb::handle results, nb::handle interpreted) {
    nb::dict entry;
    entry["results"] = results;
    // Only a tuple is split. A list of two items, or a tuple of three, is stored whole as the
    // interpretations with None as the summary.
    if (nb::isinstance<nb::tuple>(interpreted) && py_len(interpreted) == 2) {
        entry["interpretations"] = getitem(interpreted, 0);
        entry["summary"] = getitem(interpreted, 1);
    } else {
        entry["interpretations"] = interpreted;
        entry["summary"] = nb::none();
    }
    return entry;
}

// Runs the tests in the order of their dictionary and stores one entry per test name. The summary
// is filled in place, test by test, and an exception from a test or an interpreter ends the run.
void run_tests(nb::handle self, nb::handle tests, nb::handle interpreters, nb::handle mapping, nb::dict &summary) {
    nb::object data = self.attr("data");
    for (nb::handle item : tests.attr("items")()) {
        auto [name, test] = unpack_to<2>(item);
        nb::object results = test.attr("run_test")(data);
        nb::object interpreter_name = mapping.attr("get")(name);
        // Covers two cases: the test has no mapped interpreter, so the name is None, or the mapped
        // name has no configured object. The check comes after the test has run, so the test's
        // cost is already paid when this fails.
        if (!truthy(interpreter_name) || !py_contains(interpreters, interpreter_name))
            raise_value_error("No interpreter found for test '" + str(name) + "' or interpreter '" +
                              str(interpreter_name) + "' is missing in configuration.");
        nb::object interpreter = getitem(interpreters, interpreter_name);
        nb::object interpreted = interpreter.attr("interpret")(results);
        // The recommendation steps read this attribute. It is set after interpret() so that it
        // ends up holding the raw test results, whatever interpret() did with that name. Each
        // further test mapped to the same interpreter replaces the value, while the summary keeps
        // every test's own results.
        interpreter.attr("results") = results;
        summary[name] = test_entry(results, interpreted);
    }
}

// The configured interpreter objects of the listed names, in list order;
// names that no configured interpreter bears fail the step.
nb::list selected_interpreters(nb::handle listed, nb::handle interpreters) {
    // Unknown names are gathered first and reported together, so one error shows all of them. A
    // name listed twice is selected twice.
    nb::list selected;
    nb::set missing;
    for (nb::handle name : listed) {
        if (py_contains(interpreters, name))
            selected.append(getitem(interpreters, name));
        else
            missing.add(name);
    }
    if (py_len(missing) > 0)
        raise_value_error("Interpreters " + zq::repr(missing) + " not found. Please check your configuration.");
    return selected;
}

void run_recommendations(nb::handle self, nb::handle parser, nb::dict &summary, nb::handle interpreters) {
    // A configuration without this section runs no steps, and the summary then holds test entries
    // only.
    nb::object recommendations = parser.attr("config").attr("get")("recommendations", nb::dict());
    for (nb::handle item : recommendations.attr("items")()) {
        auto [name, entry] = unpack_to<2>(item);
        nb::object listed = entry.attr("get")("interpreters", nb::list());
        // A key that is not text becomes an empty step name, which the next check turns into the
        // usual error instead of a failed cast.
        std::string step = nb::isinstance<nb::str>(name) ? nb::cast<std::string>(name) : std::string();
        if (!is_step_method(step))
            raise_value_error("Recommendation function '" + str(name) + "' not found in DataFirewall class.");
        // The method is looked up on the object, so a subclass that overrides a step has its own
        // version called here.
        nb::object method = self.attr(step.c_str());
        nb::list selected = selected_interpreters(listed, interpreters);
        // These steps get the bare results of the first listed interpreter, so their entry must
        // list at least one, and further ones have no effect. The output goes under the step's
        // name in the same dictionary as the tests, so a test bearing a step's name would have its
        // entry replaced.
        if (takes_results(step))
            summary[name] = method(getitem(selected, 0).attr("results"));
        else
            summary[name] = method(selected);
    }
}

nb::dict run_all_from_config(nb::handle self) {
    nb::dict summary;
    nb::object config_path = self.attr("config_path");
    if (config_path.is_none()) raise_value_error("No config path supplied to interpreter.");
    // Constructing the parser loads and validates the document, so an unknown class or step name
    // stops the run before a test is built or run.
    nb::object parser = firewall::config_parser_class.get()(config_path);
    nb::object tests = parser.attr("initialize_tests")();
    nb::object interpreters = parser.attr("initialize_interpreters")(self.attr("data"));
    nb::object mapping = parser.attr("get_test_interpreter_mapping")();
    // The order matters: this call fills the interpreters' `results`, which the recommendation
    // steps in the next call depend on.
    run_tests(self, tests, interpreters, mapping, summary);
    run_recommendations(self, parser, summary, interpreters);
    return summary;
}

// For text keys the match is a substring test: the name "ZScore" selects the key "ZScoreTest". An
// entry is kept once a single name matches, and the order of the summary is preserved.
nb::dict relevant_results(nb::handle self, nb::handle results_summary, nb::handle interpreter_names) {
    (void)self;
    nb::dict relevant;
    for (nb::handle item : results_summary.attr("items")()) {
        auto [key, value] = unpack_to<2>(item);
        for (nb::handle name : interpreter_names) {
            if (py_contains(key, name)) {
                relevant[key] = value;
                break;
            }
        }
    }
    return relevant;
}

// The guardian is returned only after the recommendations have been applied. If that fails, the
// exception reaches the caller and no guardian is handed out.
nb::object create_data_guardian(nb::handle self, nb::handle guardian_class, nb::handle recommendations) {
    nb::object guardian = guardian_class(self.attr("data"));
    guardian.attr("apply_recommendations")(recommendations);
    return guardian;
}

// ------------------------------------------------------------ numerical recommendations

bool is_outlier_interpreter(nb::handle interpreter) {
    // Subclasses of these three kinds count too. Interpreters of other kinds report no per-feature
    // outlier summaries to add up here, so consolidation passes over them.
    return zq::isinstance(interpreter, interpretation::univariate_threshold_interpreter_class.get()) ||
           zq::isinstance(interpreter, interpretation::date_range_interpreter_class.get()) ||
           zq::isinstance(interpreter, interpretation::feature_anomaly_interpreter_class.get());
}

// Adds a later interpreter's summary of a feature to the stored copy: the
// counts sum and the outlier values follow each other in interpreter order.
void merge_summary(nb::handle stored, nb::handle summary) {
    // The stored summary must already have a count, while a missing count in the later one adds 0.
    // With 3 stored and 2 arriving, the result is 5.
    stored["outlier_count"] = getitem(stored, nb::str("outlier_count")) + summary.attr("get")("outlier_count", 0);
    if (!py_contains(summary, nb::str("outlier_values"))) return;
    // A new list is built because the stored summary is a shallow copy: its value list can still
    // be the one inside the first interpreter's results, and appending in place would change
    // those.
    nb::list values(stored.attr("get")("outlier_values", nb::list()));
    for (nb::handle value : getitem(summary, nb::str("outlier_values"))) values.append(value);
    stored["outlier_values"] = values;
}

nb::dict consolidate(nb::handle self, nb::handle interpreters) {
    nb::dict consolidated;
    for (nb::handle interpreter : interpreters) {
        // An interpreter that has not been given results yet is skipped without an error.
        if (!is_outlier_interpreter(interpreter) || !nb::hasattr(interpreter, "results")) continue;
        for (nb::handle item : interpreter.attr("results").attr("items")()) {
            auto [feature, summary] = unpack_to<2>(item);
            if (py_contains(consolidated, feature))
                merge_summary(getitem(consolidated, feature), summary);
            else
                consolidated[feature] = summary.attr("copy")();
        }
    }
    // The filter runs after merging and keeps only labels from the numeric list. Date columns and
    // one-hot "category_" columns drop out here even when an interpreter reported outliers for
    // them.
    nb::object numerical = self.attr("numerical_features");
    nb::dict kept;
    for (nb::handle item : consolidated.items()) {
        if (py_contains(numerical, item[0])) kept[item[0]] = item[1];
    }
    return kept;
}

// A bound that the text can state: a finite real number, not a flag.
bool is_plain_bound(nb::handle value) {
    // Flags need their own test because Python's bool is a kind of int and would pass as a real
    // number below.
    if (value.is_none() || nb::isinstance<nb::bool_>(value) || zq::isinstance(value, imp("numpy.bool_"))) return false;
    // The number check must precede isfinite, which raises on text or time stamps. A date bound is
    // turned down here.
    if (!zq::isinstance(value, imp("numbers.Real"))) return false;
    return truthy(imp("math.isfinite")(value));
}

// The feature's outlier thresholds: the test's own lower and upper bounds
// when it reports them, so that every normal row lies within them; else the
// smallest and the largest outlying value.
std::pair<nb::object, nb::object> outlier_thresholds(nb::handle summary, nb::handle values) {
    nb::object lower = summary.attr("get")("lower_bound"), upper = summary.attr("get")("upper_bound");
    // The bounds are used as a pair or not at all. Take outlying values 120, -5 and 300: with
    // bounds 0 and 100 the result is 0 and 100, but with an infinite upper bound it is -5 and 300.
    if (is_plain_bound(lower) && is_plain_bound(upper)) return {lower, upper};
    return {imp("builtins.min")(values), imp("builtins.max")(values)};
}

nb::dict outlier_recommendations(nb::handle self, nb::handle outlier_interpreters) {
    // A dictionary is taken as already consolidated, so the output of the consolidation step can
    // be passed straight in. Other input is consolidated first, which also limits it to numeric
    // features.
    nb::object consolidated = nb::isinstance<nb::dict>(outlier_interpreters)
                                  ? nb::borrow(outlier_interpreters)
                                  : nb::object(consolidate(self, as_list(outlier_interpreters)));
    nb::dict texts;
    for (nb::handle item : consolidated.attr("items")()) {
        auto [feature, summary] = unpack_to<2>(item);
        nb::object values = summary.attr("get")("outlier_values", nb::list());
        // An empty or absent value list leads to the other branch, so min and max are never asked
        // for the extremes of nothing.
        if (truthy(values)) {
            auto [minimum, maximum] = outlier_thresholds(summary, values);
            texts[feature] = concat({nb::str("For feature '"), feature, nb::str("': Minimum threshold for outliers: "),
                                     minimum, nb::str(", Maximum threshold for outliers: "), maximum, nb::str(".")});
        } else {
            texts[feature] = concat({nb::str("For feature '"), feature, nb::str("': No outliers detected.")});
        }
    }
    return texts;
}

nb::list numeric_range_recommendations(nb::handle self, nb::handle numeric_range_interpreters) {
    (void)self;
    nb::list texts;
    for (nb::handle interpreter : as_list(numeric_range_interpreters)) {
        // Interprets the stored raw results again instead of reusing the summary of the run. The
        // interpreter must therefore hold `results`, and interpret() must return exactly two
        // parts, of which only the first is used.
        nb::object interpreted = interpreter.attr("interpret")(interpreter.attr("results"));
        std::vector<nb::object> interpretations_and_summary = unpack(interpreted, 2);
        // The sentence is the second element of each interpretation.
        for (nb::handle interpretation : interpretations_and_summary[0]) texts.append(getitem(interpretation, 1));
    }
    return texts;
}

// ------------------------------------------------------------ correlation, type and date recommendations

// The results a step reads: a dictionary as it is, else the `results` of the
// interpreters, the last one's (replace) or all of them merged column by
// column (merge).
nb::dict chosen_results(nb::handle argument, bool merge) {
    // This is the path of a configured run, which passes the results themselves. Direct callers
    // may pass an interpreter or a list of them instead.
    if (nb::isinstance<nb::dict>(argument)) return nb::borrow<nb::dict>(argument);
    nb::dict results;
    for (nb::handle interpreter : as_list(argument)) {
        if (!nb::hasattr(interpreter, "results"))
            raise(nb::handle(PyExc_AttributeError), "The provided interpreter '" +
                                                        str(interpreter.type().attr("__name__")) +
                                                        "' does not have a 'results' attribute.");
        // When merging, a column reported by two interpreters keeps the later one's result whole;
        // the two are not combined.
        if (merge)
            results.update(interpreter.attr("results"));
        else
            results = nb::dict(interpreter.attr("results"));
    }
    return results;
}

nb::list correlation_texts(nb::handle self, nb::handle correlation_interpreters) {
    (void)self;
    nb::dict results = chosen_results(correlation_interpreters, false);
    nb::list texts;
    for (nb::handle entry : results.attr("get")("correlations", nb::list())) {
        std::vector<nb::object> columns = unpack(getitem(entry, nb::str("columns")), 2);
        nb::object value = getitem(entry, nb::str("correlation_value"));
        // An entry without a true warning flag yields no text, though its columns and value must
        // still be present because they are read first.
        if (!truthy(entry.attr("get")("warning", false))) continue;
        texts.append(concat({nb::str("Warning: High correlation detected between '"), columns[0], nb::str("' and '"),
                             columns[1], nb::str("' (Correlation: "), formatted(value, ".3f"),
                             nb::str("). Consider removing one of these features ("), columns[0], nb::str(" or "),
                             columns[1], nb::str(") from the input features to avoid redundancy.")}));
    }
    return texts;
}

// Whether a column holds values of more than one type. Results that state no
// flag but the dominant type's share are mixed when that share is below 100.
bool is_mixed(nb::handle result) {
    // An explicit flag wins over the share: a false flag with a share of 60 is not mixed. Without
    // a flag, 99.5 is mixed and 100 is not, and a result that states neither counts as consistent.
    if (py_contains(result, nb::str("is_mixed_type"))) return truthy(getitem(result, nb::str("is_mixed_type")));
    if (py_contains(result, nb::str("dominant_type_percentage")))
        return truthy(getitem(result, nb::str("dominant_type_percentage")).attr("__lt__")(100));
    return false;
}

// Two types int and str give ['int', 'str']; no types give [].
nb::str type_names(nb::handle types) {
    nb::list quoted;
    for (nb::handle name : types) quoted.append(concat({nb::str("'"), name, nb::str("'")}));
    return concat({nb::str("["), nb::str(", ").attr("join")(quoted), nb::str("]")});
}

nb::str type_text(nb::handle column, nb::handle result) {
    nb::object dominant = result.attr("get")("dominant_type");
    nb::object types = result.attr("get")("unique_types", nb::list());
    nb::object percentage = result.attr("get")("dominant_type_percentage", 0);
    if (!is_mixed(result))
        return concat({nb::str("Feature '"), column, nb::str("' has consistent type '"), dominant,
                       nb::str("'. No type-related issues detected.")});
    // The comparison is strict: a share of 85.5 reads "85.50%" as dominant, while exactly 70 falls
    // through to the balanced text. A mixed column that states no share counts as 0 and also ends
    // up there.
    if (py_gt(percentage, nb::int_(70)))
        return concat({nb::str("Feature '"), column, nb::str("' has a dominant type '"), dominant,
                       nb::str("' appearing in "), formatted(percentage, ".2f"),
                       nb::str("% of the data. Consider adding a type conformity test to ensure all values in '"),
                       column, nb::str("' match the '"), dominant, nb::str("' type.")});
    return concat({nb::str("Feature '"), column, nb::str("' has mixed types: "), type_names(types),
                   nb::str(". The data types are fairly balanced, consider treating '"), column,
                   nb::str("' as a categorical variable.")});
}

nb::dict type_texts(nb::handle self, nb::handle type_dominance_interpreters) {
    (void)self;
    nb::dict results = chosen_results(type_dominance_interpreters, true);
    nb::dict texts;
    // One text per column, under the column's label and in the order of the merged results.
    // Consistent columns get a text as well.
    for (nb::handle item : results.items()) texts[item[0]] = type_text(item[0], item[1]);
    return texts;
}

// Year, month and day of a time stamp, with four, two and two digits.
nb::str calendar_date(nb::handle stamp) {
    char text[32];
    // The time of day is left out and short numbers are padded with zeros: 7 March 2024 gives
    // "2024-03-07". snprintf never writes past the buffer.
    std::snprintf(text, sizeof text, "%04ld-%02ld-%02ld", nb::cast<long>(stamp.attr("year")),
                  nb::cast<long>(stamp.attr("month")), nb::cast<long>(stamp.attr("day")));
    return nb::str(text);
}

nb::list date_texts(nb::handle self, nb::handle date_range_interpreters) {
    (void)self;
    nb::dict results = chosen_results(date_range_interpreters, true);
    nb::list texts;
    for (nb::handle item : results.items()) {
        nb::object count = item[1].attr("get")("outlier_count", 0);
        // A missing count is taken as 0. The bounds are read only past this point, so a column
        // without outliers need not carry them.
        if (!py_gt(count, nb::int_(0))) continue;
        texts.append(concat({nb::str("Warning: "), count, nb::str(" outliers detected in '"), item[0],
                             nb::str("'. Dates should be between "),
                             calendar_date(getitem(item[1], nb::str("lower_bound"))), nb::str(" and "),
                             calendar_date(getitem(item[1], nb::str("upper_bound"))), nb::str(".")}));
    }
    return texts;
}

// The results of the first interpreter of a kind, or an empty dictionary.
nb::object first_results(nb::handle found, const ModuleObject &kind) {
    // The first match in list order wins, and it must already hold `results`. The empty dictionary
    // returned otherwise makes the correlation, type and date steps produce no texts, so an absent
    // kind needs no special handling.
    nb::object wanted = kind.get();
    for (nb::handle interpreter : found)
        if (zq::isinstance(interpreter, wanted)) return interpreter.attr("results");
    return nb::dict();
}

nb::list overall_recommendations(nb::handle self, nb::handle interpreters) {
    // The texts come in a fixed order: outliers, correlations, types, dates, numeric ranges. The
    // outlier part merges all outlier interpreters in the list, whereas the other parts use only
    // the first of their kind. A date range interpreter can feed both the outlier and the date
    // part.
    nb::list texts;
    for (nb::handle text : outlier_recommendations(self, interpreters).values())
        texts.append(text);
    for (nb::handle text : correlation_texts(self, first_results(interpreters, interpretation::correlation_interpreter_class)))
        texts.append(text);
    nb::dict types = type_texts(self, first_results(interpreters, interpretation::type_dominance_interpreter_class));
    for (nb::handle text : types.values()) texts.append(text);
    for (nb::handle text : date_texts(self, first_results(interpreters, interpretation::date_range_interpreter_class)))
        texts.append(text);
    nb::object range_kind = interpretation::numeric_range_interpreter_class.get();
    for (nb::handle interpreter : interpreters) {
        if (!zq::isinstance(interpreter, range_kind)) continue;
        for (nb::handle text : numeric_range_recommendations(self, interpreter)) texts.append(text);
        // Stops after the first numeric range interpreter, in line with the other single-kind
        // parts.
        break;
    }
    return texts;
}

// ------------------------------------------------------------ binding

const char *kFrame = "pd.DataFrame";
const char *kMapping = "Dict[str, Any]";

void def_construction(ClassNs &ns) {
    ns.method("__init__",
              Sig().self().at("data", kFrame).at("target_variable", "Optional[str]", nb::none())
                  .at("input_features", "Optional[List[str]]", nb::none()).at("config_path", "Optional[str]", nb::none()),
              &init_firewall);
    ns.method("_identify_numerical_features", Sig().self().at("data", kFrame).returns("List[str]"),
              &numerical_features);
    ns.method("_identify_categorical_features", Sig().self().at("data", kFrame).returns("List[str]"),
              &categorical_features);
}

void def_run(ClassNs &ns) {
    ns.method("run_all_from_config", Sig().self().returns(kMapping), &run_all_from_config,
              "Runs the configured tests, interpreters and recommendation steps over the data frame.");
    ns.method("_get_relevant_results", Sig().self().at("results_summary", kMapping).at("interpreter_names", "List[str]").returns(kMapping),
              &relevant_results);
    ns.method("create_data_guardian", Sig().self().a("guardian_class").at("recommendations", kMapping).returns("BaseDataGuardian"),
              &create_data_guardian,
              "Builds a guardian over the data frame and applies the recommendations.");
}

// The names bound here must agree with the set in is_step_method and the one in the configuration
// parser. A step renamed only here would still pass both checks and then fail at the attribute
// lookup during the run.
void def_steps(ClassNs &ns) {
    ns.method("analyze_numeric_range_recommendations", Sig().self().a("numeric_range_interpreters").returns("List[str]"),
              &numeric_range_recommendations);
    ns.method("analyze_numerical_outlier_recommendations", Sig().self().a("outlier_interpreters").returns(kMapping),
              &outlier_recommendations);
    ns.method("analyze_correlation_results", Sig().self().a("correlation_interpreters").returns("List[str]"),
              &correlation_texts);
    ns.method("analyze_type_recommendations", Sig().self().a("type_dominance_interpreters").returns(kMapping),
              &type_texts);
    ns.method("analyze_date_results", Sig().self().a("date_range_interpreters").returns("List[str]"), &date_texts);
    ns.method("consolidate_numerical_interpretations", Sig().self().a("interpreters").returns(kMapping), &consolidate);
    ns.method("analyze_overall_recommendations", Sig().self().a("interpreters").returns("List[str]"),
              &overall_recommendations);
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_data_firewall_data_firewall,
          "zorq_quorvel.engine.anomaly_detection.data_firewall.data_firewall") {
    from_import(m, "zorq_quorvel.engine.anomaly_detection.data_firewall.config_parser", {"ConfigParser"});
    from_import(m, "zorq_quorvel.engine.anomaly_detection.data_firewall.data_guardian", {"BaseDataGuardian"});
    from_import(m, kInterpretersModule,
                {"CorrelationInterpreter", "DateRangeInterpreter", "MultivariateFeatureAnomalyInterpreter",
                 "NumericRangeInterpreter", "TypeDominanceInterpreter", "UnivariateThresholdInterpreter"});
    ClassNs ns(m, "DataFirewall", "Checks a data frame against a YAML configuration of tests and interpreters.");
    def_construction(ns);
    def_run(ns);
    def_steps(ns);
    // The package imports the class from this module by this name, so the attribute must be set
    // when the module is initialised.
    m.attr("DataFirewall") = ns.make();
}
