// Code scanner, the engine's hooks (user_call, user_line, user_return): what each event records.
#include "engine/entities/scanner/base_state_objects.h"
#include "engine/implementations/scanner/code_scanner_support/capture.h"
#include "engine/implementations/scanner/code_scanner_support/hooks.h"
#include "engine/implementations/scanner/code_scanner_support/model_calls.h"
#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "engine/implementations/scanner/code_scanner_support/user_code.h"
#include "host/class_hooks.h"
#include "host/host.h"

#include <frameobject.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zq::code_scanner {

// ---------------------------------------------------------------- hooks

// The engine's handler of a tracked model method, held; invalid when it has none.
nb::object tracked_handler(nb::handle engine, nb::handle name) {
    nb::object handlers = engine.attr("_tracked_function_handlers");
    if (!PyDict_Check(handlers.ptr())) return nb::object();
    PyObject *handler = PyDict_GetItemWithError(handlers.ptr(), name.ptr());
    if (!handler && PyErr_Occurred()) throw nb::python_error();
    return handler ? nb::borrow(handler) : nb::object();
}

void user_call(nb::handle self, nb::handle frame) {
    nb::object name = code_of(frame).attr("co_name");
    if (is_tracked_name(name)) {
        nb::object locals = locals_of(frame);
        nb::object model = local_or_none(locals, "self");
        if (PyMapping_HasKeyString(locals.ptr(), "self") && classifier_shaped(model) &&
            zq::isinstance(model, scanner_states::classifier_protocol_class.get())) {
            nb::object handler = tracked_handler(self, name);
            if (!handler.is_valid()) return;
            // a handler of the program's own may read the store in any way
            TracerState &tracer = tracer_state(tracer_of(self));
            if (!tracer.deferred_by_value.empty()) {
                bool own = false;
                for (const TrackedMethod &method : tracked_methods)
                    if (PyUnicode_CompareWithASCIIString(name.ptr(), method.name) == 0)
                        own = py_eq(handler, self.attr(method.handler));
                if (!own) file_all_deferred(tracer);
            }
            handler(frame);
            return;
        }
    }
    if (nb::cast<bool>(replaceable(self, "is_user_code", kSubclassHook)(frame))) self.attr("_capture_from_call")(frame);
}

void user_line(nb::handle self, nb::handle frame) {
    if (nb::cast<bool>(replaceable(self, "is_user_code", kSubclassHook)(frame))) self.attr("_capture_from_line")(frame);
}

// The object a call that returned None stands for: the receiver it changed
// or initialised (its `self`, else the `self` among its keyword arguments)
// when that is captured, else None.
nb::object receiver_or_none(nb::handle self, nb::handle receiver, nb::handle keywords) {
    if (is_captured(self, receiver)) return nb::borrow(receiver);
    if (truthy(keywords) && PyDict_Check(keywords.ptr())) {
        nb::object keyword_self = local_or_none(keywords, "self");
        if (is_captured(self, keyword_self)) return keyword_self;
    }
    return nb::none();
}

// The object a returning call stands for: its value, or for a call that
// returned None the receiver it changed or initialised.
nb::object returned_object(nb::handle self, nb::handle frame, nb::handle value) {
    if (!value.is_none()) return nb::borrow(value);
    nb::object locals;  // f_locals, read once where the variables are not read in place
    nb::object receiver = variable_or_none(frame, "self", locals);
    if (is_captured(self, receiver)) return receiver;
    return receiver_or_none(self, nb::none(), variable_or_none(frame, "kwargs", locals));
}

// A number or truth value (NumPy's float scalars included) is neither a
// sequence nor a set: it is captured only as a data type or a model, else
// nothing inside it is walked into.
bool is_number(nb::handle value) { return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()); }

// The values a call returned into user code: each captured value, and those
// inside returned sequences and sets, recorded with one call record.
void capture_returned(nb::handle self, nb::handle frame, nb::handle return_value) {
    if (is_number(return_value) && !is_captured(self, return_value)) return;
    nb::object value = returned_object(self, frame, return_value);
    if (value.is_none()) return;  // None is neither captured nor walked into
    capture_returned_object(self, back_of(frame), frame, value);
}

// The same for `value`, what a call returned into `caller` stands for (see
// returned_object). `callee`, the returning frame, may be missing where the
// engine keeps the scanner's own return capture.
void capture_returned_object(nb::handle self, nb::handle caller, nb::handle callee, nb::handle value) {
    nb::object mapping;  // one call record shared by every value of this return, made when a state may be made
    std::vector<nb::object> work{nb::borrow(value)};
    nb::object tracer = tracer_of(self);
    TracerState &state = tracer_state(tracer);
    bool native_capture = state.native_capture_return || !callee.is_valid();
    auto walk_into = [&work](nb::handle item) {
        try {
            for (nb::handle element : item) work.push_back(nb::borrow(element));
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
        }
    };
    // the captured values first, in the order they are captured; a return
    // that holds several data objects is told so while they are captured
    std::vector<nb::object> captured;
    size_t data_values = 0;
    while (!work.empty()) {
        nb::object item = work.back();
        work.pop_back();
        TracerState::ReturnedKind kind = returned_kind(state, self, item);
        if (kind == TracerState::ReturnedKind::passed) continue;
        if (kind == TracerState::ReturnedKind::walked) {
            walk_into(item);
        } else if (is_captured(self, item)) {
            if (!item.is(value) && is_data(self, item)) ++data_values;
            captured.push_back(std::move(item));
        } else if (zq::isinstance(item, skipped_returns())) {
            continue;
        } else if (zq::isinstance(item, walked_returns())) {
            walk_into(item);
        }
    }
    struct PiecesFlag {
        bool &flag;
        bool before;
        ~PiecesFlag() { flag = before; }
    } pieces{state.capturing_pieces, state.capturing_pieces};
    state.capturing_pieces = data_values > 1;
    for (const nb::object &item : captured) {
        if (native_capture) {
            capture_from_return_into(self, caller, item, mapping, item.is(value));
        } else {
            if (!mapping.is_valid()) mapping = scanner_states::function_mapping_class.get()();
            self.attr("_capture_from_return")(callee, item, mapping);
        }
    }
}

// Whether a call that returned `value` records nothing whatever it returned
// into: a value other than None whose type alone says capture_returned
// passes it over (see returned_kind). Such a return needs no frame.
bool returns_nothing_to_capture(TracerState &state, PyObject *value) {
    if (!value || value == Py_None || !state.engine.is_valid()) return false;
    try {
        return returned_kind(state, state.engine, value) == TracerState::ReturnedKind::passed;
    } catch (nb::python_error &) {
        return false;  // the return hook meets the same error and reports it
    }
}

void user_return(nb::handle self, nb::handle frame, nb::handle return_value) {
    nb::object caller = back_of(frame);
    if (caller.is_none() || !nb::cast<bool>(replaceable(self, "is_user_code", kSubclassHook)(caller))) return;
    capture_returned(self, frame, return_value);
}

}  // namespace zq::code_scanner
