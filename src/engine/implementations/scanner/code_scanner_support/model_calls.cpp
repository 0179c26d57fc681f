// Code scanner, the tracked model methods (fit, predict, evaluate): their one table and the handlers that
// link a model to the data it is trained, used and evaluated on.
#include "engine/entities/scanner/base_state_objects.h"
#include "engine/entities/scanner/datastate_factory.h"
#include "engine/implementations/scanner/code_scanner_support/capture.h"
#include "engine/implementations/scanner/code_scanner_support/model_calls.h"
#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "engine/implementations/scanner/code_scanner_support/user_code.h"
#include "engine/implementations/scanner/scan_results.h"
#include "host/class_hooks.h"
#include "host/host.h"

#include <frameobject.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zq::code_scanner {

// ---------------------------------------------------------------- model calls

// The data state of a model-call argument, or None for an argument of a
// type no data state is registered for (such an argument is not recorded).
nb::object argument_state(nb::handle self, nb::handle value, long line) {
    if (value.is_none() || !scanner_states::factory_in_registry(factory(), value)) return nb::none();
    // The store is read on the next line, so what was deferred for this value has to be filed
    // before it.
    file_deferred_of(tracer_state(tracer_of(self)), value.ptr());
    return self.attr("scan_results").attr("get_or_add_state_from_dataframe")(value, line);
}

// The second name is tried only when the first is absent from the locals, not when it is None.
// With "X" then "x", a call holding X=None and x=data gives None, while a call without X gives
// data.
nb::object features_argument(nb::handle locals, const char *first, const char *second) {
    nb::object value = local_or_none(locals, first);
    if (!value.is_none() || PyMapping_HasKeyString(locals.ptr(), first)) return value;
    return local_or_none(locals, second);
}

// Splits an argument of (features, labels) pairs with its own map operation.
std::pair<nb::object, nb::object> split_pairs(nb::handle self, nb::handle pairs, long line) {
    // The mapper takes two arguments, so the `map` of `pairs` has to unpack each pair; one that
    // passes the pair as a single argument raises here.
    nb::object first = fn(nb::handle(), "features", Sig().a("features").a("labels"),
                          [](nb::handle features, nb::handle) { return nb::borrow(features); });
    nb::object second = fn(nb::handle(), "labels", Sig().a("features").a("labels"),
                           [](nb::handle, nb::handle labels) { return nb::borrow(labels); });
    // The states belong to the objects `map` returns, not to `pairs` itself, and either is None
    // when that result's type is not registered.
    nb::object features = argument_state(self, pairs.attr("map")(first), line);
    nb::object labels = argument_state(self, pairs.attr("map")(second), line);
    return {features, labels};
}

// The `__len__` test comes first because taking the length of an object without one, such as a
// generator, would raise.
bool is_pair_of_iterables(nb::handle value) {
    if (value.is_none() || !has_attribute(value, "__len__") || py_len(value) != 2) return false;
    nb::object iterable = imp("collections.abc.Iterable");
    return zq::isinstance(getitem(value, 0), iterable) && zq::isinstance(getitem(value, 1), iterable);
}

// None is accepted, so a fit without labels can pass its missing state. A state that already has a
// role gets the new one: the last call wins.
void set_role(nb::handle state, const char *role) {
    if (!state.is_none()) state.attr("datastate_type") = scanner_states::data_state_type_enum.get().attr(role);
}

nb::object model_state_of(nb::handle self, nb::handle locals) {
    nb::object model = local_or_none(locals, "self");
    // The key is the object's address, which is what Python's id() gives on CPython, so the
    // model's own equality or hash plays no part.
    return self.attr("scan_results").attr("get_model_state_by_object_id")(checked(PyLong_FromVoidPtr(model.ptr())));
}

void handle_model_fit(nb::handle self, nb::handle frame) {
    nb::object locals = locals_of(frame);
    nb::object model = model_state_of(self, locals);
    // A model without a state ends the handler before any argument is looked up, so fit adds
    // nothing to the store for it.
    if (!zq::isinstance(model, scanner_states::model_state_class.get())) return;
    long line = line_of(frame);
    nb::object labels_argument = local_or_none(locals, "y");  // a fit without y is handled as y None
    nb::object features = nb::none(), labels = nb::none();
    if (!labels_argument.is_none()) {
        features = argument_state(self, features_argument(locals, "X", "x"), line);
        labels = argument_state(self, labels_argument, line);
    } else {
        // Without y the lowercase name is tried first, the reverse of the branch above.
        nb::object pairs = features_argument(locals, "x", "X");
        // Both tests are needed: a plain (X, y) tuple has two iterables but no `map`, so it goes
        // whole to argument_state below.
        if (is_pair_of_iterables(pairs) && has_attribute(pairs, "map")) {
            std::tie(features, labels) = split_pairs(self, pairs, line);
        } else {
            features = argument_state(self, pairs, line);
        }
    }
    if (features.is_none()) return;
    set_role(features, "DATASET");
    set_role(labels, "LABELS");
    // Assignment replaces the earlier training data, labels included: fit(A, a) followed by fit(B)
    // leaves B with labels None. The validation lists grow instead.
    model.attr("training_dataset") = features;
    model.attr("training_labels") = labels;
}

void handle_model_predict(nb::handle self, nb::handle frame) {
    nb::object locals = locals_of(frame);
    long line = line_of(frame);
    nb::object features = argument_state(self, features_argument(locals, "X", "x"), line);
    if (features.is_none()) return;
    nb::object model = model_state_of(self, locals);
    set_role(features, "DATASET");
    if (!model.is_none() && !py_contains(model.attr("validation_dataset"), features)) {
        // Appended before the label search, so the model handed to the search already lists these
        // features.
        model.attr("validation_dataset").attr("append")(features);
        // the search takes the first state of the store's order; a named one before any other
        TracerState &tracer = tracer_state(tracer_of(self));
        if (!tracer.deferred_by_value.empty() &&
            !scan_store::has_validation_labels_name(self.attr("scan_results"), model))
            file_all_deferred(tracer);
        nb::object labels = self.attr("scan_results").attr("get_validation_dfstate")(model);
        // Nothing is appended when no labels are found, so the two validation lists can differ in
        // length and must not be paired by index.
        if (!labels.is_none()) {
            set_role(labels, "LABELS");
            model.attr("validation_labels").attr("append")(labels);
        }
    } else if (nb::cast<bool>(replaceable(self, "is_user_code", kSubclassHook)(frame))) {
        // A list, because later predict and evaluate calls append to the model's validation data.
        nb::list validation;
        validation.append(features);
        nb::object state = kw_call(scanner_states::model_state_class.get(), {},
                                   {{"line_no", nb::int_(line)}, {"value", local_or_none(locals, "self")},
                                    {"validation_dataset", validation},
                                    {"func_stack", self.attr("_create_func_stack")(frame)}});
        self.attr("scan_results").attr("add_result")(state);
    }
}

void handle_model_evaluate(nb::handle self, nb::handle frame) {
    nb::object locals = locals_of(frame);
    nb::object model = model_state_of(self, locals);
    if (!zq::isinstance(model, scanner_states::model_state_class.get())) return;
    long line = line_of(frame);
    nb::object labels_argument = local_or_none(locals, "y");
    nb::object features = nb::none(), labels = nb::none();
    if (labels_argument.is_none()) {
        nb::object pairs = local_or_none(locals, "x");
        // Only lowercase `x` is read here, and no length is asked for, so unlike in fit a mappable
        // object without `__len__` is accepted.
        if (pairs.is_none() || !has_attribute(pairs, "map")) return;
        std::tie(features, labels) = split_pairs(self, pairs, line);
    } else {
        features = argument_state(self, features_argument(locals, "X", "x"), line);
        labels = argument_state(self, labels_argument, line);
    }
    // Unlike fit, evaluate needs both states, and this test precedes any role or append, so the
    // model never gets one half of a pair from here.
    if (features.is_none() || labels.is_none()) return;
    set_role(features, "DATASET");
    set_role(labels, "LABELS");
    // No check for features already listed, unlike predict: evaluating the same data twice lists
    // it twice.
    model.attr("validation_dataset").attr("append")(features);
    model.attr("validation_labels").attr("append")(labels);
}

}  // namespace zq::code_scanner
