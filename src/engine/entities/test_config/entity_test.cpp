// Module zorq_quorvel.engine.entities.test_config.entity_test: the test
// configuration record, which is also the schema of a test-pool entry.
//
// Two records are equal when their alias, their version and their parameters
// are equal (alias and version compared as two values, so "a1" 2.0.0 and "a"
// 12.0.0 differ); the hash covers the same fields (the alias, the version
// text and the parameter names), so equal records hash alike.
#include "engine/entities/test_config/entity_test.h"
#include "engine/entities/test_config/test_implementations_support.h"
#include "engine/utils/semver_pydantic.h"
#include "host/pydantic_models.h"

using namespace zq;
using namespace zq::pyd;

namespace {

// str(value) and list(value), for values read as attributes.
nb::object text_of(nb::handle value) { return checked(PyObject_Str(value.ptr())); }
nb::object list_of_items(nb::handle value) { return checked(PySequence_List(value.ptr())); }

// {"names": [...], "line_no": n, "state_id": "<uuid>"} of a captured state.
nb::object binding_of(nb::handle state) {
    // The names are copied into a new list, so later changes to the state's own list do not reach
    // the metadata. The id is stored as text rather than as the object the state holds.
    nb::dict binding;
    binding["names"] = list_of_items(state.attr("names"));
    binding["line_no"] = state.attr("line_no");
    binding["state_id"] = text_of(state.attr("state_id"));
    return binding;
}

// Iterating the parameters yields their names only, so values that cannot be hashed, such as
// lists, do no harm here. Records that differ only in parameter values share a hash and are told
// apart by entity_equal. A new alias or a newly added parameter name changes the hash, so a record
// must not be altered that way while it is a set member or a dict key.
Py_ssize_t entity_hash(nb::handle self) {
    nb::object parameter_names = imp("builtins.frozenset")(self.attr("parameters"));
    return nb::hash(nb::make_tuple(self.attr("alias"), text_of(self.attr("version")), parameter_names));
}

bool entity_equal(nb::handle self, nb::handle other) {
    nb::object record = test_config::entity_test_class.get();
    // Comparing with some other kind of object gives False and raises nothing; instances of
    // subclasses pass this check.
    if (!zq::isinstance(other, record)) return false;
    return py_eq(self.attr("alias"), other.attr("alias")) &&
           py_eq(text_of(self.attr("version")), text_of(other.attr("version"))) &&
           py_eq(self.attr("parameters"), other.attr("parameters"));
}

// Runs on the finished record, because the alias falls back to another field. A record named
// "drift" with no alias gets the alias "drift"; an empty text is not None and stays as it is.
// Hashing, equality and the lookup in test_implementation all read the alias afterwards.
nb::object check_alias(nb::handle self) {
    if (self.attr("alias").is_none()) self.attr("alias") = self.attr("name");
    return nb::borrow(self);
}

// Binds one parameter in two places: the parameters receive the state's object_id, the metadata
// its names, line and state_id. Binding the same name again overwrites both entries.
void update_parameters(nb::handle self, nb::handle state, nb::handle parameter_name) {
    self.attr("parameters")[parameter_name] = state.attr("object_id");
    nb::object metadata = self.attr("metadata");
    // The inner dict is created on first use only, so bindings of other parameters made earlier
    // survive.
    if (!py_contains(metadata, nb::str("parameters"))) metadata["parameters"] = nb::dict();
    metadata["parameters"][parameter_name] = binding_of(state);
}

// The python mode keeps values as Python objects instead of turning them into JSON types. The
// version is left out here, while to_json dumps it with the other fields.
nb::object to_dict(nb::handle self) {
    nb::set excluded;
    excluded.add(nb::str("version"));
    return kw_call(self.attr("model_dump"), {}, {{"mode", nb::str("python")}, {"exclude", excluded}});
}

// The object identity of a state, or nothing when the state is absent (None
// or of length 0): an absent state is no candidate.
void add_candidate(nb::list &candidates, nb::handle state) {
    if (!state.is_none() && truthy(state)) candidates.append(state.attr("object_id"));
}

// The training states are single and may be absent, so they pass through add_candidate; the
// validation states are iterated directly, so those two attributes must be iterable, and empty
// ones add nothing.
bool value_is_model_data(nb::handle value, nb::handle model) {
    nb::list candidates;
    add_candidate(candidates, model.attr("training_dataset"));
    add_candidate(candidates, model.attr("training_labels"));
    for (nb::handle state : model.attr("validation_dataset")) candidates.append(state.attr("object_id"));
    for (nb::handle state : model.attr("validation_labels")) candidates.append(state.attr("object_id"));
    for (nb::handle candidate : candidates)
        if (py_eq(value, candidate)) return true;
    return false;
}

bool has_train_validation_dataset(nb::handle self, nb::handle scan_result) {
    // None means not yet computed, which keeps a stored False distinct from it: a negative answer
    // is cached too. After the first call the scan_result argument no longer matters for this
    // record.
    nb::object cached = self.attr("_has_train_validation_dataset");
    if (!cached.is_none()) return truthy(cached);
    bool found = false;
    // A test that requires no dataset skips the search and stores False.
    if (!py_eq(self.attr("number_of_datasets_required"), nb::int_(0))) {
        for (nb::handle value : self.attr("parameters").attr("values")()) {
            for (nb::handle model : scan_result.attr("get_models")())
                if (value_is_model_data(value, model)) {
                    found = true;
                    break;
                }
            // The inner break leaves only the loop over the models; this one ends the loop over
            // the parameter values.
            if (found) break;
        }
    }
    self.attr("_has_train_validation_dataset") = found;
    return found;
}

// The order of the checks sets the rank. MODEL gives 1 and a category such as UNIVARIATE gives 4
// at once. A GENERAL test needing one model gives 2 without searching the scan result; one needing
// no model gives 3 if a parameter is a model's training or validation data, else 4.
int decide_rank(nb::handle self, nb::handle scan_result) {
    nb::object category = test_config::category_enum.get();
    nb::object current = self.attr("category");
    if (py_eq(current, category.attr("MODEL"))) return 1;
    if (!py_eq(current, category.attr("GENERAL"))) return 4;
    if (py_gt(self.attr("number_of_models_required"), nb::int_(0))) return 2;
    if (has_train_validation_dataset(self, scan_result)) return 3;
    return 4;
}

nb::object get_test_rank(nb::handle self, nb::handle scan_result) {
    nb::object cached = self.attr("_rank");
    // Ranks run from 1 to 4, so every computed rank is truthy and is reused on later calls,
    // whatever scan result they pass.
    if (!cached.is_none() && truthy(cached)) return cached;
    nb::object rank = nb::int_(decide_rank(self, scan_result));
    self.attr("_rank") = rank;
    return rank;
}

// The implementation registered under the record's alias; only registered
// test names resolve.
nb::object test_implementation(nb::handle self) {
    nb::object mapping = inprocess_tests::test_mapping.get();
    nb::object alias = self.attr("alias");
    if (!py_contains(mapping, alias)) raise_key_error(alias);
    return getitem(mapping, alias);
}

// Works on a deep copy, so the record it is called on keeps its own parameters and metadata.
// Without a "dataset" parameter the copy comes back unchanged, and state and features are ignored.
nb::object create_entity(nb::handle self, nb::handle state, nb::handle features) {
    nb::object copied = imp("copy.deepcopy")(self);
    nb::object parameters = copied.attr("parameters");
    if (!py_contains(parameters, nb::str("dataset"))) return copied;
    parameters["dataset"] = state.attr("object_id");
    parameters["features"] = features;
    nb::dict bindings;
    bindings["dataset"] = binding_of(state);
    nb::dict metadata;
    metadata["parameters"] = bindings;
    // Replaces the whole metadata, so entries copied from the source record are dropped and only
    // the dataset binding remains.
    copied.attr("metadata") = metadata;
    return copied;
}

// A missing key and a stored None both give None, not the text "None".
nb::object identity_text(nb::handle parameters, const char *key) {
    nb::object value = parameters.attr("get")(key);
    if (value.is_none()) return nb::none();
    return text_of(value);
}

nb::object get_test_details(nb::handle self) {
    nb::object parameters = self.attr("parameters");
    nb::dict details;
    details["test_name"] = self.attr("name");
    details["description"] = self.attr("description");
    details["dataset_object_id"] = identity_text(parameters, "dataset");
    details["comparison_dataset_object_id"] = identity_text(parameters, "comparison_dataset");
    details["model_object_id"] = identity_text(parameters, "model");
    return details;
}

// An empty nb::object() carries no default at all, unlike nb::none(), which is Python's None, or
// the 0 and False of the last two fields.
nb::object make_condition(nb::module_ &m) {
    nb::object integer = imp("builtins.int");
    return create_model(m, "TestCondition",
                        {{"number_of_datasets_required", integer, nb::object()},
                         {"number_of_models_required", integer, nb::object()},
                         {"minimum_number_of_dataset_features", integer, nb::object()},
                         {"minimum_number_of_dataset_id_features", integer, nb::int_(0)},
                         {"requires_parents", imp("builtins.bool"), nb::bool_(false)}},
                        nb::handle());
}

void def_identity(ClassNs &ns) {
    // Both are defined together because Python sets __hash__ to None on a class that defines
    // __eq__ alone.
    ns.method("__hash__", Sig().self().returns("int"), &entity_hash);
    ns.method("__eq__", Sig().self().a("other").ann("object").returns("bool"), &entity_equal);
    nb::object validator = ns.function("check_alias", Sig().self().returns(nb::str("Self")), &check_alias);
    // The plain function is replaced in the namespace by its pydantic wrapper; without it,
    // pydantic would not run check_alias when a record is built.
    ns.ns["check_alias"] = kw_call(imp("pydantic.model_validator"), {}, {{"mode", nb::str("after")}})(validator);
    // Private attributes are not model fields, so these two caches stay out of model_dump and
    // model_dump_json and are not constructor arguments.
    ns.ns["_has_train_validation_dataset"] = kw_call(imp("pydantic.PrivateAttr"), {}, {{"default", nb::none()}});
    ns.ns["_rank"] = kw_call(imp("pydantic.PrivateAttr"), {}, {{"default", nb::none()}});
}

void def_binding(ClassNs &ns) {
    ns.method("update_parameters",
              Sig().self().a("state").ann(nb::str("State")).a("parameter_name").ann(nb::str("str")).returns(nb::none()),
              &update_parameters);
}

void def_forms(ClassNs &ns) {
    ns.method("to_dict", Sig().self().returns(nb::str("dict[str, Any]")), &to_dict);
    ns.method("to_json", Sig().self().returns("str"), [](nb::handle self) { return self.attr("model_dump_json")(); });
}

// The implementation, a bound copy and the details of the test.
void def_use(ClassNs &ns) {
    ns.property("test", "Callable", &test_implementation);
    ns.method("create_entity", Sig().self().a("state").a("features").returns(nb::str("EntityTest")), &create_entity);
    ns.method("get_test_details", Sig().self().returns(nb::str("dict[str, Any]")), &get_test_details);
}

void def_ranking(ClassNs &ns) {
    ns.method("has_train_validation_dataset",
              Sig().self().a("scan_result").ann(nb::str("AbstractCodeScannerResult")).returns("bool"),
              &has_train_validation_dataset);
    ns.method("get_test_rank", Sig().self().a("scan_result").ann(nb::str("AbstractCodeScannerResult")).returns("int"),
              &get_test_rank);
}

// The def_ helpers must fill the namespace before create_model receives it, since the methods,
// validator and private attributes reach the class through ns.ns.
void def_entity_test(nb::module_ &m, nb::handle category, nb::handle feature_type, nb::handle condition) {
    ClassNs ns(m, "EntityTest");
    def_identity(ns);
    def_binding(ns);
    def_forms(ns);
    def_ranking(ns);
    def_use(ns);
    nb::object text = imp("builtins.str");
    nb::object integer = imp("builtins.int");
    nb::object any_mapping = dict_of(text, imp("typing.Any"));
    nb::object version = semver::semantic_version_type.get();
    nb::object entity_test = create_model(
        m, "EntityTest",
        {{"name", text, nb::object()},
         {"alias", text, nb::none()},
         {"category", nb::borrow(category), nb::object()},
         {"parameters", any_mapping, nb::object()},
         {"number_of_datasets_required", integer, nb::object()},
         {"number_of_models_required", integer, nb::object()},
         {"description", text, nb::object()},
         {"feature_type", list_of(feature_type), nb::object()},
         {"version", version, nb::object()},
         {"active", imp("builtins.bool"), nb::object()},
         {"metadata", any_mapping, field_info({{"default_factory", imp("builtins.dict")}})},
         {"requires_dataset_features", imp("builtins.bool"), nb::bool_(false)},
         {"condition", optional_of(condition), nb::none()}},
        ns.ns, /*doc=*/nullptr, /*base=*/nb::handle(), /*methods_in_order=*/true);
    // entity_equal fetches the class through this handle when it runs, not while the class is
    // being built.
    test_config::entity_test_class.define(m, entity_test);
}

}  // namespace

// The enums and TestCondition come first because the record's field types are built from them. Of
// the categories, only MODEL and GENERAL are treated specially when ranking; a new member would
// rank 4 unless decide_rank handles it.
ZQ_MODULE(init_engine_entities_test_config_entity_test, "zorq_quorvel.engine.entities.test_config.entity_test") {
    nb::object category = make_text_enum(m, "Category",
                                         {{"GENERAL", "general"},
                                          {"GREAT_EXPECTATIONS", "great_expectations"},
                                          {"DATA_PATTERNS", "data_patterns"},
                                          {"DISTRIBUTION_DIFFERENCES", "distribution_differences"},
                                          {"MIXED_DATATYPES", "mixed_datatypes"},
                                          {"ANOMALY_DETECTION", "anomaly_detection"},
                                          {"UNIVARIATE", "univariate"},
                                          {"MODEL", "model"},
                                          {"CATEGORICAL_DATA", "categorical_data"}});
    test_config::category_enum.define(m, category);
    nb::object feature_type =
        make_text_enum(m, "FeatureType", {{"CATEGORICAL", "categorical"}, {"NUMERICAL", "numerical"}, {"DATETIME", "datetime"}});
    test_config::feature_type_enum.define(m, feature_type);
    nb::object condition = make_condition(m);
    m.attr("TestCondition") = condition;
    def_entity_test(m, category, feature_type, condition);
}
