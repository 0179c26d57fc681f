// Module zorq_quorvel.engine.anomaly_detection.data_firewall.config_parser:
// reads and checks the YAML document that drives a firewall run, and creates
// the tests, the interpreters and the mapping between them.
//
// The document is plain data: it is parsed by the YAML library's safe loader,
// so a tag that would build an object fails to load and nothing runs. Aliases
// (`*name`) are refused before any value is built: a few hundred bytes of
// nested aliases would otherwise stand for millions of values once a
// threshold list is expanded. Class
// names resolve only through the registry of the test and interpreter
// classes below, and recommendation keys only against the firewall's step
// methods; no other name of any module or class can be reached from a
// document.
#include "engine/anomaly_detection/data_firewall/config_parser.h"
#include "host/host.h"

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace zq;

namespace {

const std::string kDetectors = "zorq_quorvel.engine.anomaly_detection.detectors";
const std::string kInterpreters = "zorq_quorvel.engine.anomaly_detection.interpreters.interpreters";
const std::vector<std::string> kSubScopes = {"univariate_tests", "multivariate_tests", "feature_anomaly_detector"};

// The classes each scope exposes to a configuration, by scope path.
const std::map<std::string, std::set<std::string>> &class_registry() {
    static const auto *registry = new std::map<std::string, std::set<std::string>>{
        {kDetectors,
         {"ZScoreTest", "IQRTest", "MADTest", "MedianMADTest", "PositiveValueTest", "DateRangeTest",
          "DominantTypeTest", "TypeCheckTest", "CorrelationTest", "IsolationForestTest", "MahalanobisTest",
          "IsolationForestFeatureDetector", "MahalanobisFeatureDetector"}},
        {kDetectors + ".univariate_tests",
         {"ZScoreTest", "IQRTest", "MADTest", "MedianMADTest", "PositiveValueTest", "DateRangeTest",
          "DominantTypeTest", "TypeCheckTest", "MissingValuesTest"}},
        {kDetectors + ".multivariate_tests", {"CorrelationTest", "IsolationForestTest", "MahalanobisTest"}},
        {kDetectors + ".feature_anomaly_detector", {"IsolationForestFeatureDetector", "MahalanobisFeatureDetector"}},
        {kInterpreters,
         {"BaseInterpreter", "RuleInterpreter", "NumericRangeInterpreter", "UnivariateThresholdInterpreter",
          "TypeDominanceInterpreter", "DateRangeInterpreter", "CorrelationInterpreter",
          "MultivariateFeatureAnomalyInterpreter", "MissingValuesInterpreter"}},
    };
    return *registry;
}

// Interpreter classes whose constructor takes the data frame under analysis.
bool takes_data_frame(const std::string &interpreter) {
    static const std::set<std::string> with_data = {
        "UnivariateThresholdInterpreter", "TypeDominanceInterpreter", "MissingValuesInterpreter",
        "MultivariateFeatureAnomalyInterpreter", "RuleInterpreter", "BaseInterpreter"};
    return with_data.count(interpreter) > 0;
}

// The firewall methods a recommendation may name.
bool is_step_method(nb::handle key) {
    static const std::set<std::string> steps = {
        "analyze_numeric_range_recommendations", "analyze_numerical_outlier_recommendations",
        "analyze_correlation_results", "analyze_type_recommendations", "analyze_date_results",
        "consolidate_numerical_interpretations", "analyze_overall_recommendations"};
    return nb::isinstance<nb::str>(key) && steps.count(nb::cast<std::string>(key)) > 0;
}

std::string text_of(nb::handle value, const char *what) {
    if (!nb::isinstance<nb::str>(value))
        raise_type_error(std::string(what) + " must be text, not " + str(value.type().attr("__name__")) + ".");
    return nb::cast<std::string>(value);
}

bool scope_exposes(const std::string &scope, const std::string &name) {
    auto found = class_registry().find(scope);
    return found != class_registry().end() && found->second.count(name) > 0;
}

// The registered class `class_name` of the scope `module_prefix`, or of the
// first of its sub-scopes that exposes it.
nb::object import_class(nb::handle self, nb::handle module_prefix, nb::handle class_name) {
    (void)self;
    std::string prefix = text_of(module_prefix, "The module prefix");
    std::string name = text_of(class_name, "The class name");
    if (scope_exposes(prefix, name)) return import_module(prefix.c_str()).attr(name.c_str());
    for (const std::string &sub_scope : kSubScopes) {
        std::string path = prefix + "." + sub_scope;
        if (scope_exposes(path, name)) return import_module(path.c_str()).attr(name.c_str());
    }
    raise(nb::handle(PyExc_ImportError), "Class '" + name + "' not found in module '" + prefix + "' or its submodules.");
}

nb::object section(nb::handle self, const char *key, nb::handle fallback) {
    return self.attr("config").attr("get")(key, fallback);
}

// Raises ValueError when the document uses an alias; only the parser's
// events are read, no value is built.
void refuse_aliases(nb::handle text, nb::handle config_path) {
    nb::object alias_event = imp("yaml.AliasEvent");
    for (nb::handle event : kw_call(imp("yaml.parse"), {text}, {{"Loader", imp("yaml.SafeLoader")}})) {
        if (!zq::isinstance(event, alias_event)) continue;
        nb::object mark = event.attr("start_mark");
        raise_value_error("The firewall configuration " + str(config_path) + " uses the YAML alias '*" +
                          str(event.attr("anchor")) + "' (line " + std::to_string(nb::cast<long>(mark.attr("line")) + 1) +
                          "); aliases are not accepted: write the value out in full.");
    }
}

nb::object load_config(nb::handle self, nb::handle config_path) {
    (void)self;
    nb::object text = with_open(config_path, "r", [](nb::handle file) { return file.attr("read")(); });
    refuse_aliases(text, config_path);
    return imp("yaml.safe_load")(text);
}

// Looks every entry's name up in its scope; the first that does not resolve
// fails with `label` in a message that keeps the lookup's error as cause.
void validate_names(nb::handle self, const char *key, const std::string &scope, const char *label) {
    for (nb::handle entry : section(self, key, nb::list())) {
        nb::object name = getitem(entry, nb::str("name"));
        try {
            import_class(self, nb::str(scope.c_str()), name);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_ImportError)) throw;
            raise_from(PyExc_ValueError,
                       std::string(label) + " class '" + str(name) + "' not found. Please ensure it is correctly defined.",
                       error);
        }
    }
}

void validate_tests(nb::handle self) { validate_names(self, "tests", kDetectors, "Test"); }

void validate_interpreters(nb::handle self) { validate_names(self, "interpreters", kInterpreters, "Interpreter"); }

void validate_recommendations(nb::handle self) {
    for (nb::handle key : section(self, "recommendations", nb::dict()).attr("keys")()) {
        if (!is_step_method(key))
            raise_value_error("Recommendation function '" + str(key) +
                              "' not found in DataFirewall class. Please ensure it is correctly defined.");
    }
}

void validate_config(nb::handle self) {
    validate_tests(self);
    validate_interpreters(self);
    validate_recommendations(self);
}

void init_parser(nb::handle self, nb::handle config_path) {
    self.attr("config") = load_config(self, config_path);
    validate_config(self);
}

// The test objects by name, each built with its entry's parameters.
nb::dict initialize_tests(nb::handle self) {
    nb::dict tests;
    for (nb::handle entry : section(self, "tests", nb::list())) {
        nb::object name = getitem(entry, nb::str("name"));
        nb::object parameters = entry.attr("get")("parameters", nb::dict());
        nb::object test_class = import_class(self, nb::str(kDetectors.c_str()), name);
        if (!nb::isinstance<nb::dict>(parameters))
            raise_type_error(str(name) + "() argument after ** must be a mapping, not " +
                             str(parameters.type().attr("__name__")));
        tests[name] = call_kw(test_class, nb::tuple(), parameters);
    }
    return tests;
}

// The interpreter objects by name; those whose constructor takes the frame
// get it as their one argument.
nb::dict initialize_interpreters(nb::handle self, nb::handle data) {
    nb::dict interpreters;
    for (nb::handle entry : section(self, "interpreters", nb::list())) {
        nb::object name = getitem(entry, nb::str("name"));
        nb::object interpreter_class = import_class(self, nb::str(kInterpreters.c_str()), name);
        bool with_data = nb::isinstance<nb::str>(name) && takes_data_frame(nb::cast<std::string>(name));
        interpreters[name] = with_data ? interpreter_class(data) : interpreter_class();
    }
    return interpreters;
}

nb::dict test_interpreter_mapping(nb::handle self) {
    nb::dict mapping;
    for (nb::handle entry : section(self, "interpreters", nb::list())) {
        nb::object name = getitem(entry, nb::str("name"));
        if (py_contains(entry, nb::str("test"))) {
            mapping[getitem(entry, nb::str("test"))] = name;
        } else if (py_contains(entry, nb::str("tests"))) {
            for (nb::handle test : getitem(entry, nb::str("tests"))) mapping[test] = name;
        }
    }
    return mapping;
}

// ------------------------------------------------------------ binding

const char *kMapping = "Dict[str, Any]";

void def_loading(ClassNs &ns) {
    ns.method("__init__", Sig().self().at("config_path", "str"), &init_parser);
    ns.method("_load_config", Sig().self().at("config_path", "str").returns(kMapping), &load_config,
              "Reads the YAML document at the path with the safe loader.");
    ns.method("_import_class", Sig().self().at("module_prefix", "str").at("class_name", "str"), &import_class,
              "The registered class of that name in the scope or its sub-scopes.");
}

void def_validation(ClassNs &ns) {
    ns.method("validate_config", Sig().self().returns(nb::none()), &validate_config);
    ns.method("validate_tests", Sig().self().returns(nb::none()), &validate_tests);
    ns.method("validate_interpreters", Sig().self().returns(nb::none()), &validate_interpreters);
    ns.method("validate_recommendations", Sig().self().returns(nb::none()), &validate_recommendations);
}

void def_creation(ClassNs &ns) {
    ns.method("initialize_tests", Sig().self().returns(kMapping), &initialize_tests);
    ns.method("initialize_interpreters", Sig().self().at("data", "pd.DataFrame").returns(kMapping),
              &initialize_interpreters);
    ns.method("get_test_interpreter_mapping", Sig().self().returns("Dict[str, str]"), &test_interpreter_mapping);
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_data_firewall_config_parser,
          "zorq_quorvel.engine.anomaly_detection.data_firewall.config_parser") {
    ClassNs ns(m, "ConfigParser", "Reads, checks and instantiates a data firewall configuration.");
    def_loading(ns);
    def_validation(ns);
    def_creation(ns);
    firewall::config_parser_class.define(m, ns.make());
}
