// Code scanner, the capture of calls, lines and returns: which variables of a frame hold recorded states, and
// the data and model states made from a value returned into user code.
#include "engine/entities/scanner/base_state_objects.h"
#include "engine/entities/scanner/call_stacks_support.h"
#include "engine/entities/scanner/datastate_factory.h"
#include "engine/implementations/scanner/ast_parser.h"
#include "engine/implementations/scanner/code_scanner_support/cpython_frames.h"
#include "engine/implementations/scanner/code_scanner_support/call_sites.h"
#include "engine/implementations/scanner/code_scanner_support/capture.h"
#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "engine/implementations/scanner/code_scanner_support/user_code.h"
#include "engine/implementations/scanner/scan_results.h"
#include "host/host.h"
#include "host/records.h"

#include <frameobject.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zq::code_scanner {

// ---------------------------------------------------------------- call and line capture

nb::object results_or_raise(nb::handle self) {
    nb::object results = results_of(self);
    if (results.is_none()) raise_value_error("Unable to find scan results.");
    return results;
}

// The parser of the frame's file, created and filled the first time the file is met.
nb::object ensure_parser(nb::handle self, nb::handle filename, bool &created) {
    nb::object parser = parser_for(self, filename);
    created = parser.is_none();
    if (!created) return parser;
    parser = scan_store::ast_parser_class.get()();
    self.attr("parser_dict")[filename] = parser;
    parser.attr("parse_source")(self.attr("_get_code_source")(filename));
    return parser;
}

nb::object mapped_node(nb::handle parser, long line) {
    return parser.attr("line_mappings").attr("get")(line);
}

// The plan of one line of a parsed file, worked out on its first event.
LinePlan &line_plan(TracerState &state, nb::handle parser, PyObject *code, long line) {
    std::pair<PyObject *, long> key{code, line};
    auto found = state.lines.find(key);
    if (found != state.lines.end()) return found->second;
    LinePlan plan;
    plan.node = mapped_node(parser, line);
    plan.comprehension = !plan.node.is_none() && truthy(parser.attr("_is_list_comprehension")(plan.node));
    state.hold(code);
    return state.lines.emplace(key, std::move(plan)).first->second;
}

// The plan of the frame's current line, found once per instruction.
LinePlan &frame_line_plan(TracerState &state, nb::handle parser, nb::handle frame, PyObject *code) {
    TracerState::InstructionFacts &facts = instruction_facts(state, frame, code);
    if (!facts.plan) facts.plan = &line_plan(state, parser, code, facts.line);
    return *facts.plan;
}

// Whether the first `length` elements of the tuple `stack` are the elements
// of `prefix` (of that length), as stack[:length] == prefix compares them:
// element by element, the same object counting as equal, with no slice made.
// A `prefix` that is no tuple is compared through a slice.
bool stack_starts_with(nb::handle stack, nb::handle prefix, Py_ssize_t length) {
    if (!PyTuple_Check(prefix.ptr()) || !PyTuple_Check(stack.ptr()))
        return py_eq(getitem(stack, imp("builtins.slice")(length)), prefix);
    if (PyTuple_GET_SIZE(prefix.ptr()) != length || PyTuple_GET_SIZE(stack.ptr()) < length) return false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(stack.ptr(), i), PyTuple_GET_ITEM(prefix.ptr(), i), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (!equal) return false;
    }
    return true;
}

// The state of `value` in the calling context: the one under exactly `stack`,
// else the data state under the deepest enclosing stack. The store holds one
// state per object and stack, so a data state under the stack less its last
// element is the deepest there can be: it is looked up first (a recursion
// that passes an object down finds it so at every depth, in a lookup
// instead of a pass over the object's states at all depths).
nb::object enclosing_state(nb::handle results, nb::handle value, nb::handle stack) {
    nb::object identity = checked(PyLong_FromVoidPtr(value.ptr()));
    nb::object exact = results.attr("get_state_by_id_and_func_stack")(identity, stack);
    if (!exact.is_none()) return exact;
    nb::object data_state = scanner_states::abstract_data_state_class.get();
    Py_ssize_t stack_length = py_len(stack), chosen_length = -1;
    if (PyTuple_Check(stack.ptr()) && stack_length > 0) {
        // the stack this one was made from, when known: the very tuple the caller's states hold
        nb::object caller_stack = call_stacks::caller_of(stack);
        if (!caller_stack.is_valid()) caller_stack = checked(PyTuple_GetSlice(stack.ptr(), 0, stack_length - 1));
        nb::object deepest = results.attr("get_state_by_id_and_func_stack")(identity, caller_stack);
        if (!deepest.is_none() && zq::isinstance(deepest, data_state)) return deepest;
    }
    nb::object chosen = nb::none();
    for (nb::handle state : results.attr("get_states_by_object_id")(identity)) {
        if (!zq::isinstance(state, data_state)) continue;
        nb::object candidate = state.attr("func_stack");
        Py_ssize_t length = py_len(candidate);
        if (length > stack_length || !stack_starts_with(stack, candidate, length)) continue;
        if (chosen.is_none() || length > chosen_length) {
            chosen = nb::borrow(state);
            chosen_length = length;
        }
    }
    return chosen;
}


using Variables = FrameVariables;

nb::dict recorded_index(TracerState &tracer, nb::handle results) {
    uint64_t version = scan_store::version();
    if (tracer.index.is_valid() && tracer.index_version == version && tracer.index_results.is(results))
        return nb::borrow<nb::dict>(tracer.index);
    nb::dict index = scan_store::identity_index(results);
    tracer.index = index;
    tracer.index_results = nb::borrow(results);
    tracer.index_version = version;
    return index;
}

// Whether the index's keys name `value`'s address, from the addresses kept
// for the index the hooks last read (see TracerState::IndexAddresses): 1 or
// 0; -1 where they are not kept (yet).
int indexed_address(TracerState &tracer, nb::handle index, PyObject *value) {
    if (!index.is(tracer.index) || tracer.index_version != scan_store::version()) return -1;
    TracerState::IndexAddresses &kept = tracer.index_addresses;
    if (!kept.index.is(index) || kept.version != tracer.index_version) {
        kept.index = nb::borrow(index);
        kept.version = tracer.index_version;
        kept.lookups = 0;
        kept.made = false;
        kept.clear();
    }
    if (!kept.made) {
        if (++kept.lookups <= (size_t)PyDict_GET_SIZE(index.ptr()) + 16) return -1;
        Py_ssize_t position = 0;
        PyObject *key, *item;
        kept.lookups = 0;  // a key that names no address: tried again after as many lookups
        kept.make((size_t)PyDict_GET_SIZE(index.ptr()));
        while (PyDict_Next(index.ptr(), &position, &key, &item)) {
            // the keys are the addresses of the recorded objects, as PyLong_FromVoidPtr gives them
            void *address = PyLong_CheckExact(key) ? PyLong_AsVoidPtr(key) : nullptr;
            if (!address) {
                PyErr_Clear();
                kept.clear();
                return -1;
            }
            kept.insert(address);
        }
        kept.made = true;
    }
    return kept.contains(value) ? 1 : 0;
}

bool recorded_or_kept(TracerState &tracer, nb::handle index, PyObject *value) {
    int indexed = indexed_address(tracer, index, value);
    if (indexed >= 0) return indexed == 1 || tracer.is_deferred(value);
    nb::object identity = checked(PyLong_FromVoidPtr(value));
    PyObject *held = PyDict_GetItemWithError(index.ptr(), identity.ptr());
    if (!held && PyErr_Occurred()) throw nb::python_error();
    return held != nullptr || tracer.is_deferred(value);
}

// The variables of a frame whose values some recorded state holds (a class
// is never one; with `skip_self`, neither is `self`), each name and value
// held, so code run while the hooks look at them cannot free either. A
// namespace dictionary is walked in place: only identity lookups in the
// store's index run meanwhile, never Python code. Any other mapping is
// walked through a snapshot of its items.
Variables recorded_variables_in(TracerState &tracer, nb::handle results, nb::handle frame, bool skip_self,
                                nb::handle line_stack) {
    nb::dict index = recorded_index(tracer, results);
    Variables found;
    auto consider = [&](PyObject *name, PyObject *value) {
        if (skip_self && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "self") == 0) return;
        if (PyType_Check(value)) return;
        if (recorded_or_kept(tracer, index, value)) found.emplace_back(nb::borrow(name), nb::borrow(value));
    };
    // CPython 3.12 and 3.13: a function frame's variables in place, not
    // through f_locals, which makes each of them again on each read
    FrameVariables variables;
    nb::object code = code_of(frame);
    if (read_variables_in_place(frame_of(frame), (PyCodeObject *)code.ptr(), variables)) {
        for (auto &[name, value] : variables) consider(name.ptr(), value.ptr());
        return found;
    }
    nb::object locals = locals_of(frame);
    if (PyDict_CheckExact(locals.ptr())) {
        Py_ssize_t position = 0;
        PyObject *name, *value;
        if (!line_stack.is_valid()) {
            while (PyDict_Next(locals.ptr(), &position, &name, &value)) consider(name, value);
            return found;
        }
        // A line of module code: a variable that holds what it held at the
        // last line walked in the same namespace, under the same stack, while
        // the store and the deferred states are as they were then, names what
        // it named then, and is not looked up again. An entry that holds a new
        // object at the address of a freed one holds one recorded since: the
        // store has changed.
        TracerState::NamespaceWalk &walk = tracer.namespace_walk;
        bool same = walk.variables.is(locals) && walk.index.is(index) && walk.store_version == scan_store::version() &&
                    walk.deferred == tracer.deferred.size() && walk.stack.is_valid() &&
                    (walk.stack.is(line_stack) || py_eq(walk.stack, line_stack));
        std::vector<std::pair<PyObject *, PyObject *>> items;
        items.reserve((size_t)PyDict_GET_SIZE(locals.ptr()));
        while (PyDict_Next(locals.ptr(), &position, &name, &value)) {
            size_t at = items.size();
            items.emplace_back(name, value);
            if (same && at < walk.items.size() && walk.items[at] == items.back()) continue;
            consider(name, value);
        }
        walk.items = std::move(items);
        walk.variables = locals;
        walk.stack = nb::borrow(line_stack);
        walk.store_version = 0;  // set once the walk's deferred states are filed
        return found;
    }
    nb::object items = checked(PyMapping_Items(locals.ptr()));
    for (nb::handle item : items) {
        if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
            consider(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
        } else {
            nb::object name = getitem(item, 0), value = getitem(item, 1);
            consider(name.ptr(), value.ptr());
        }
    }
    return found;
}

// The same, with the deferred states of the values found filed once the walk
// is over (filing runs Python code). `line_stack`, for a line capture, is the
// frame's call-site stack.
Variables recorded_variables(TracerState &tracer, nb::handle results, nb::handle frame, bool skip_self,
                             nb::handle line_stack = nb::handle()) {
    Variables found = recorded_variables_in(tracer, results, frame, skip_self, line_stack);
    if (!tracer.deferred_by_value.empty())
        for (auto &[name, value] : found) file_deferred_of(tracer, value.ptr());
    TracerState::NamespaceWalk &walk = tracer.namespace_walk;
    if (line_stack.is_valid() && walk.store_version == 0 && walk.stack.is(line_stack)) {
        walk.index = recorded_index(tracer, results);
        walk.store_version = scan_store::version();
        walk.deferred = tracer.deferred.size();
    }
    return found;
}

// The call-site stack of `frame`, walked, and kept for the frame's lines
// (see line_stack_of). A walk's stack follows from the function of the
// frame's line and from its callers, which stay where they are while the
// frame runs: a line of the same function finds the same one.
void keep_line_stack(TracerState &tracer, nb::handle frame, nb::handle stack, const WalkEnd &end) {
    tracer.line_stack_parsed = end.parsed_files;
    tracer.line_stack_function = end.function;
    tracer.line_stack = nb::borrow(stack);
    tracer.line_stack_frame = end.parsed_files >= 0 ? frame.ptr() : nullptr;
}

nb::tuple walk_line_stack(TracerState &tracer, nb::handle self, nb::handle frame) {
    WalkEnd end;
    nb::tuple stack = func_stack_of(tracer, self, frame, &end);
    // read after the walk: it may parse a file
    if (!end.function.is_valid()) end.function = function_name_of(tracer, self, frame);
    keep_line_stack(tracer, frame, stack, end);
    return stack;
}

// Whether some variable of `frame`, read in place, holds a recorded or
// kept-back object (a class never counts, as in recorded_variables_in): 1 or
// 0; -1 where the variables do not read in place. A value whose type alone
// says it is not captured (a number, a text, a built-in container) is never
// one: the scan records captured values only.
int holds_recorded_in_place(TracerState &tracer, nb::handle results, nb::handle frame, PyCodeObject *code) {
    nb::dict index = recorded_index(tracer, results);
    // the variables that failed last time and hold the same objects still fail
    TracerState::FailedVariables &failed = tracer.failed_variables;
    uint64_t version = scan_store::version();
    if (!failed.index.is(index) || failed.store_version != version || failed.deferred != tracer.deferred.size()) {
        failed.index = index;
        failed.store_version = version;
        failed.deferred = tracer.deferred.size();
        failed.values.clear();
    }
    return variable_in_place_that(
        frame_of(frame), code,
        [&index, &tracer](PyObject *value) {
            if (PyType_Check(value)) return false;
            if (tracer.engine.is_valid() &&
                returned_kind(tracer, tracer.engine, value) != TracerState::ReturnedKind::each)
                return false;
            return recorded_or_kept(tracer, index, value);
        },
        &failed.values);
}

void capture_call(TracerState &tracer, nb::handle self, nb::handle frame) {
    nb::object results = results_or_raise(self);
    nb::object code = code_of(frame);
    nb::object parser = code_parser(tracer, self, frame, code.ptr());
    bool created = parser.is_none();
    if (created) parser = ensure_parser(self, cached_filename(tracer, frame), created);
    long line = cached_line(tracer, frame, code.ptr());
    if (!created && frame_line_plan(tracer, parser, frame, code.ptr()).comprehension) return;
    nb::tuple stack = walk_line_stack(tracer, self, frame);
    if (holds_recorded_in_place(tracer, results, frame, (PyCodeObject *)code.ptr()) == 0) return;
    nb::object data_state, model_state, data_types;
    for (auto &[name, value] : recorded_variables(tracer, results, frame, true)) {
        if (!data_types.is_valid()) {
            data_types = attr_of(self, "data_types_to_capture");
            data_state = scanner_states::abstract_data_state_class.get();
            model_state = scanner_states::model_state_class.get();
        }
        if (!is_captured_among(data_types, value)) continue;
        nb::object found = enclosing_state(results, value, stack);
        if (found.is_none()) continue;
        nb::object mapping = construct_record(scanner_states::function_mapping_class.get(), nb::dict());
        mapping.attr("function_arguments").attr("add")(found.attr("state_id"));
        mapping.attr("function_name") = "Assign";
        nb::set names;
        names.add(name);
        nb::set parents;
        parents.add(found);
        nb::object node = frame_line_plan(tracer, parser, frame, code.ptr()).node;
        nb::object state;
        if (zq::isinstance(found, data_state)) {
            state = scanner_states::create_datastate(
                factory(),
                {{"names", names}, {"state_name", name}, {"line_no", nb::int_(line)}, {"value", value},
                 {"parent", parents}, {"parent_func_mapping", mapping}, {"func_stack", stack}, {"node", node}},
                false);
        } else if (zq::isinstance(found, model_state)) {
            state = kw_call(model_state, {},
                            {{"names", names}, {"state_name", name}, {"line_no", nb::int_(line)}, {"value", value},
                             {"parent", parents}, {"parent_func_mapping", mapping}, {"func_stack", stack},
                             {"node", node}});
        }
        if (!state.is_valid() || state.is_none()) continue;
        found.attr("children").attr("add")(state);
        results.attr("add_result")(state);
    }
}

// A call or resume, in a monitored scan, of a frame of user code in a
// parsed file, on an instruction whose line is planned and assigns no
// comprehension, whose call-site walk is remembered (its callers are where
// the walk found them) with its names added, and whose variables, read in
// place, hold nothing recorded: capture_call would keep the walk's stack
// for the frame's lines and record nothing. This keeps the stack.
bool call_known_quiet(TracerState &tracer, nb::handle self, nb::handle frame, PyObject *code) {
#ifdef ZQ_FAST_VARIABLES
    if (!tracer.monitoring || !tracer.native_call) return false;
    const CodePlan *plan = tracer.find_plan(code);
    if (!plan || plan->user != 1 || plan->tracked || !plan->watched || !plan->parser.is_valid()) return false;
    const TracerState::InstructionFacts &facts = instruction_facts(tracer, frame, code);
    if (!facts.plan || facts.plan->comprehension) return false;
    nb::object results = results_of(self);
    if (results.is_none()) return false;
    WalkEnd end;
    nb::object stack = remembered_stack(tracer, self, frame, end);
    if (!stack.is_valid() || holds_recorded_in_place(tracer, results, frame, (PyCodeObject *)code) != 0) return false;
    keep_line_stack(tracer, frame, stack, end);
    return true;
#else
    (void)tracer;
    (void)self;
    (void)frame;
    (void)code;
    return false;
#endif
}

void capture_from_call(nb::handle self, nb::handle frame) {
    nb::object tracer = tracer_of(self);
    capture_call(tracer_state(tracer), self, frame);
}

// The call-site stack of a frame on a line event: the one its last line
// found while it holds (see TracerState::line_stack_frame), else walked.
nb::tuple line_stack_of(TracerState &tracer, nb::handle self, nb::handle frame) {
    if (tracer.line_stack_frame == frame.ptr() && tracer.line_stack_parsed == parsed_files(self)) {
        nb::object function = function_name_of(tracer, self, frame);
        if (function.is(tracer.line_stack_function) || py_eq(function, tracer.line_stack_function))
            return nb::borrow<nb::tuple>(tracer.line_stack);
    }
    nb::tuple stack = walk_line_stack(tracer, self, frame);
    return stack;
}

// A line of user code names the recorded states its variables hold. The
// lines of a lambda and of a comprehension assignment (in a parsed file)
// record nothing.
void capture_line(TracerState &tracer, nb::handle self, nb::handle frame) {
    nb::object results = results_or_raise(self);
    nb::object code = code_of(frame);
    nb::object parser = code_parser(tracer, self, frame, code.ptr());
    if (!parser.is_none()) {
        if (plan_of(tracer, code.ptr()).lambda) return;
        if (frame_line_plan(tracer, parser, frame, code.ptr()).comprehension) return;
    }
    if (line_records_nothing(tracer, self, frame, code.ptr())) return;
    nb::tuple stack = line_stack_of(tracer, self, frame);
    walked_frame(tracer, self, frame);
    if (stack.size() == 0) return;
    nb::object data_types;
    for (auto &[name, value] :
         recorded_variables(tracer, results, frame, false, stack)) {
        if (!data_types.is_valid()) data_types = attr_of(self, "data_types_to_capture");
        if (!is_captured_among(data_types, value)) continue;
        nb::object identity = checked(PyLong_FromVoidPtr(value.ptr()));
        nb::object state = scan_store::state_by_key(results, identity, stack);
        if (state.is_none()) continue;
        state.attr("names").attr("add")(name);
        if (state.attr("state_name").is_none()) state.attr("state_name") = name;
    }
}

// Whether capture_line records nothing on the frame's current line, whenever
// the line runs again: the engine has its scan results, the frame's code is
// user code in a parsed file, and the line is one of a lambda or of a
// comprehension assignment. The answer holds for the rest of the scan (the
// file stays parsed; a line's plan is made once). `plan` is the code's plan.
bool line_never_records(TracerState &tracer, nb::handle self, nb::handle frame, PyObject *code, CodePlan &plan) {
    if (plan.user != 1) return false;
    nb::object parser = code_parser(tracer, self, frame, code);
    if (parser.is_none()) return false;
    if (!plan.lambda && !frame_line_plan(tracer, parser, frame, code).comprehension) return false;
    return !results_of(self).is_none();
}

void capture_from_line(nb::handle self, nb::handle frame) {
    nb::object tracer = tracer_of(self);
    capture_line(tracer_state(tracer), self, frame);
}

// ---------------------------------------------------------------- deferred data states

// A return's call record, named after the statement's first parent (None: unnamed).
nb::object call_record(nb::handle function_name) {
    nb::object mapping = construct_record(scanner_states::function_mapping_class.get(), nb::dict());
    if (!function_name.is_none()) mapping.attr("function_name") = function_name;
    return mapping;
}

// The data state of kind `kind` the scanner makes of a return from its own values.
nb::object own_data_state(nb::handle kind, nb::handle line, nb::handle value, nb::handle stack, nb::handle node) {
    nb::dict fields;
    fields["line_no"] = line;
    fields["value"] = value;
    fields["func_stack"] = stack;
    fields["node"] = node;
    return construct_record(kind, fields);
}

// Links `child` to `parent` both ways, the parent an argument of the
// child's call record `mapping`.
void link_argument(nb::handle child, nb::handle mapping, nb::handle parent) {
    child.attr("parent").attr("add")(parent);
    parent.attr("children").attr("add")(child);
    mapping.attr("function_arguments").attr("add")(parent.attr("state_id"));
}

// The state a deferred entry stands for, with its call record and its links
// to its parents, as the return would have made them. `linked` is false when
// the store holds a state of the same key by now: the record then only
// gives that state its names, and links nothing.
nb::object deferred_record(const TracerState::DeferredState &entry, bool linked) {
    nb::object mapping = call_record(entry.function_name);
    nb::object state = own_data_state(entry.kind, entry.line, entry.value, entry.stack, entry.node);
    if (linked)
        for (const nb::object &parent : entry.parents)
            link_argument(state, mapping, parent);
    state.attr("parent_func_mapping") = mapping;
    return state;
}

// Files the unfiled deferred states among `indices` (increasing), each at its
// place in the order the states were made. With `every`, `indices` are all
// the unfiled ones: each then follows every deferred state made before it.
void file_deferred(TracerState &tracer, const std::vector<size_t> &indices, bool every) {
    std::vector<std::pair<Py_ssize_t, nb::object>> filed;
    std::vector<size_t> taken;
    for (size_t index : indices) {
        const TracerState::DeferredState &entry = tracer.deferred[index];
        if (entry.filed) continue;
        Py_ssize_t earlier = (Py_ssize_t)index;
        if (!every) {
            // the deferred ones made before it that are filed by now, this call's among them
            auto place = std::lower_bound(tracer.filed_deferred.begin(), tracer.filed_deferred.end(), index);
            earlier = (place - tracer.filed_deferred.begin()) + (Py_ssize_t)taken.size();
        }
        bool linked = entry.parents.empty() ||
                      scan_store::state_by_key(tracer.deferred_results, checked(PyLong_FromVoidPtr(entry.value.ptr())),
                                               entry.stack)
                          .is_none();
        filed.emplace_back(entry.stored_before + earlier, deferred_record(entry, linked));
        taken.push_back(index);
    }
    if (taken.empty()) return;
    nb::object results = tracer.deferred_results;
    for (size_t index : taken) {
        TracerState::DeferredState &entry = tracer.deferred[index];
        entry.filed = true;
        auto range = tracer.deferred_by_value.equal_range(entry.value.ptr());
        for (auto found = range.first; found != range.second; ++found)
            if (found->second == index) {
                tracer.deferred_by_value.erase(found);
                break;
            }
        if (!every)
            tracer.filed_deferred.insert(
                std::upper_bound(tracer.filed_deferred.begin(), tracer.filed_deferred.end(), index), index);
    }
    if (every) {
        tracer.filed_deferred.resize(tracer.deferred.size());
        for (size_t index = 0; index < tracer.deferred.size(); ++index) tracer.filed_deferred[index] = index;
    }
    scan_store::file_states_at(results, filed);
}

void file_deferred_of(TracerState &tracer, PyObject *value) {
    auto range = tracer.deferred_by_value.equal_range(value);
    if (range.first == range.second) return;
    std::vector<size_t> indices;
    for (auto found = range.first; found != range.second; ++found) indices.push_back(found->second);
    std::sort(indices.begin(), indices.end());
    file_deferred(tracer, indices, false);
}

void file_all_deferred(TracerState &tracer) {
    if (tracer.deferred_by_value.empty()) return;
    std::vector<size_t> indices;
    for (size_t index = 0; index < tracer.deferred.size(); ++index)
        if (!tracer.deferred[index].filed) indices.push_back(index);
    file_deferred(tracer, indices, true);
}

// Whether the data state of a return may be kept back: in a scan of the
// scanner's own engine into its own store.
bool may_defer(TracerState &tracer, nb::handle results) {
    return tracer.may_defer && tracer.own_engine_class &&
           Py_TYPE(results.ptr()) == (PyTypeObject *)scan_store::code_scanner_result_class.get().ptr() &&
           (!tracer.deferred_results.is_valid() || tracer.deferred_results.is(results));
}

// Whether an unfiled deferred state has the key (object, stack).
bool deferred_key(TracerState &tracer, nb::handle value, nb::handle stack) {
    auto range = tracer.deferred_by_value.equal_range(value.ptr());
    for (auto found = range.first; found != range.second; ++found)
        if (py_eq(tracer.deferred[found->second].stack, stack)) return true;
    return false;
}

// ---------------------------------------------------------------- return capture

// What the data state of a return links to: the same object's state one call
// level deeper (the called function's own), else its parents: variables of
// the caller, read by the statement, that hold a data state of this stack
// under a name some data state bears. The parent itself bears that name
// nearly always; all data states' names are listed only when it does not.
// The deferred states of the objects looked up are filed first.
struct ReturnLinks {
    nb::object inner;
    std::vector<nb::object> parents;
    bool any() const { return inner.is_valid() || !parents.empty(); }
};

ReturnLinks return_links(TracerState &tracer, nb::handle results, nb::handle caller, nb::handle value,
                         nb::handle unfiltered_parents, nb::handle stack) {
    ReturnLinks links;
    file_deferred_of(tracer, value.ptr());
    nb::object identity = checked(PyLong_FromVoidPtr(value.ptr()));
    Py_ssize_t depth = py_len(stack);
    for (nb::handle inner : results.attr("get_states_by_object_id")(identity)) {
        nb::object inner_stack = inner.attr("func_stack");
        Py_ssize_t inner_depth = py_len(inner_stack);
        if (inner_depth == 0 || inner_depth - 1 != depth) continue;
        if (!stack_starts_with(inner_stack, stack, depth)) continue;
        links.inner = nb::borrow(inner);
        return links;
    }
    nb::object known_names;
    nb::object locals = locals_of(caller);
    for (nb::handle name : unfiltered_parents) {
        if (!py_contains(locals, name)) continue;
        nb::object local = getitem(locals, name);
        file_deferred_of(tracer, local.ptr());
        nb::object parent = results.attr("get_dataframe_by_id_and_func_stack")(checked(PyLong_FromVoidPtr(local.ptr())),
                                                                               stack);
        if (parent.is_none()) continue;
        if (!py_contains(parent.attr("names"), name)) {
            if (!known_names.is_valid()) known_names = results.attr("list_dataframes")();
            if (!py_contains(known_names, name)) continue;
        }
        bool seen = false;
        for (const nb::object &earlier : links.parents) seen = seen || earlier.is(parent);
        if (!seen) links.parents.push_back(parent);
    }
    return links;
}

// One of several data objects that one call handed back (a piece of a
// split) descends from the inputs it was cut from: those with its columns.
// train_test_split(features, labels) gives X_train the columns of features,
// so labels, which the call read too, is no parent of X_train (the call's
// node in the whole-scan graph still shows both inputs). A piece whose
// columns no input has, or every input has, keeps every input.
void keep_inputs_of_piece(nb::handle state, ReturnLinks &links) {
    if (links.inner.is_valid() || links.parents.size() < 2) return;
    nb::object columns = to_list(state.attr("features"));
    std::vector<nb::object> cut_from;
    for (const nb::object &parent : links.parents)
        if (py_eq(to_list(parent.attr("features")), columns)) cut_from.push_back(parent);
    if (!cut_from.empty() && cut_from.size() < links.parents.size()) links.parents = std::move(cut_from);
}

// Links the data state of a return as `links` says, in its call record.
void link_return(TracerState &tracer, nb::handle self, nb::handle results, nb::handle state, nb::handle mapping,
                 const ReturnLinks &links) {
    if (links.inner.is_valid()) {
        link_argument(state, mapping, links.inner);
        mapping.attr("function_name") = "Assign";
        return;
    }
    nb::object user_functions = user_functions_of(self);
    for (const nb::object &parent : links.parents) {
        nb::object function_name = mapping.attr("function_name");
        if (py_contains(user_functions, function_name)) {
            file_all_deferred(tracer);  // the search reads the store in its order
            nb::object last = results.attr("get_last_state_from_func_name")(function_name);
            if (last.is_none()) continue;
            link_argument(state, mapping, last);
            mapping.attr("function_name") = "Assign";
        } else {
            link_argument(state, mapping, parent);
        }
    }
}

// `known_stack`, when valid, is the call-site stack of `caller` the capture
// already made (what _create_func_stack gives when the engine keeps it).
nb::object make_df_state_from_return(nb::handle self, nb::handle caller, nb::handle value, nb::handle unfiltered_parents,
                                     nb::handle mapping, nb::handle node, nb::handle known_stack) {
    nb::object results = self.attr("scan_results");
    nb::object stack = known_stack.is_valid() ? nb::borrow(known_stack) : nb::object(self.attr("_create_func_stack")(caller));
    // the scanner's own values are of the state's types; a stack an engine's
    // own _create_func_stack made is validated
    bool own_values = known_stack.is_valid() && PyTuple_CheckExact(stack.ptr());
    nb::object state = scanner_states::create_datastate(
        factory(), {{"line_no", nb::int_(line_of(caller))}, {"value", value}, {"func_stack", stack}, {"node", node}},
        !own_values);
    if (state.is_none()) return state;
    nb::object tracer = tracer_of(self);
    TracerState &tracer_values = tracer_state(tracer);
    ReturnLinks links = return_links(tracer_values, results, caller, value, unfiltered_parents, stack);
    if (tracer_values.capturing_pieces) keep_inputs_of_piece(state, links);
    link_return(tracer_values, self, results, state, mapping, links);
    return state;
}

nb::object make_model_state_from_return(nb::handle self, nb::handle caller, nb::handle value, nb::handle node) {
    return kw_call(scanner_states::model_state_class.get(), {},
                   {{"value", value}, {"line_no", nb::int_(line_of(caller))}, {"training_dataset", nb::none()},
                    {"training_labels", nb::none()}, {"func_stack", self.attr("_create_func_stack")(caller)},
                    {"node", node}});
}

// The single assignment of a tuple line that this return fills. The queue
// belongs to one line of one frame; another line starts it afresh, and once
// it is used up the whole statement stands for further returns.
nb::object tuple_element(nb::handle self, nb::handle parser, nb::handle caller, nb::handle node) {
    nb::object tracer = tracer_of(self);
    TracerState &state = tracer_state(tracer);
    long line = line_of(caller);
    auto found = state.tuple_queues.find(caller.ptr());
    if (found == state.tuple_queues.end() || found->second.line != line) {
        nb::object queue = parser.attr("split_tuple_return")(node);
        state.tuple_queues[caller.ptr()] = TracerState::TupleQueue{nb::borrow(caller), line, queue};
        found = state.tuple_queues.find(caller.ptr());
    }
    nb::object queue = found->second.queue;
    self.attr("return_tuple") = queue;
    if (py_len(queue) == 0) return nb::borrow(node);
    return queue.attr("popleft")();
}

void capture_from_return(nb::handle self, nb::handle frame, nb::handle value, nb::handle mapping) {
    nb::object given = nb::borrow(mapping);
    capture_from_return_into(self, back_of(frame), value, given, false);
}

// The first name of the first of a statement's parents that has names, or None.
nb::object first_parent_name(nb::handle unfiltered_parents) {
    for (nb::handle item : nb::steal<nb::list>(checked(PyMapping_Items(unfiltered_parents.ptr())).release())) {
        nb::object names = getitem(item, 1);
        if (py_len(names) == 0) continue;
        for (nb::handle name : names) return nb::borrow(name);
    }
    return nb::none();
}

// `mapping` is the call record of the return, made here (and left for the
// return's other values) when it is invalid and a state may be made: most
// returns into user code stop before.
void capture_from_return_into(nb::handle self, nb::handle caller, nb::handle value, nb::object &mapping, bool alone) {
    nb::object results = results_of(self);
    if (results.is_none() || caller.is_none()) return;
    nb::object tracer_object = tracer_of(self);
    TracerState &tracer = tracer_state(tracer_object);
    nb::object stack = func_stack_of(tracer, self, caller);
    nb::object identity = checked(PyLong_FromVoidPtr(value.ptr()));
    if (!scan_store::state_by_key(results, identity, stack).is_none()) return;
    if (tracer.is_deferred(value.ptr()) && deferred_key(tracer, value, stack)) return;
    nb::object code = code_of(caller);
    nb::object parser = code_parser(tracer, self, caller, code.ptr());
    if (parser.is_none()) {
        bool created = false;
        parser = ensure_parser(self, cached_filename(tracer, caller), created);
    }
    LinePlan &plan = frame_line_plan(tracer, parser, caller, code.ptr());
    nb::object node = plan.node;
    if (node.is_none()) {
        PyErr_SetObject(PyExc_Exception, nb::make_tuple("Unable to get source for function", caller).ptr());
        throw nb::python_error();
    }
    if (plan.tuple_return < 0) plan.tuple_return = truthy(parser.attr("_is_tuple_return")(node)) ? 1 : 0;
    nb::object info;
    if (plan.tuple_return == 1) {
        // each return of a tuple line fills the next element's own statement
        node = tuple_element(self, parser, caller, node);
        info = parser.attr("parse_node_info")(node);
    } else {
        self.attr("return_tuple") = nb::none();
        if (!plan.info.is_valid()) plan.info = scan_store::statement_info(parser, node);
        info = plan.info;
    }
    nb::object unfiltered_parents = getitem(info, 0), return_names = getitem(info, 1);
    if (!truthy(unfiltered_parents) || !truthy(return_names)) return;
    // read once per statement when the capture's own steps alone see the parents
    nb::object function_name;
    if (plan.tuple_return != 1 && tracer.native_data_state) {
        if (!plan.first_parent_name.is_valid()) plan.first_parent_name = first_parent_name(unfiltered_parents);
        function_name = plan.first_parent_name;
    } else {
        function_name = first_parent_name(unfiltered_parents);
    }
    bool named_by_return =
        py_contains(return_names, nb::str("anon_return")) && zq::isinstance(node, imp("astroid.nodes.Return"));
    bool data = is_data(self, value);
    nb::object state;
    if (data && alone && !mapping.is_valid() && !named_by_return && PyTuple_CheckExact(stack.ptr()) &&
        may_defer(tracer, results)) {
        // the scan's own steps, with the links looked up before the state is made
        nb::object kind = scanner_states::datastate_kind(factory(), value);
        if (!kind.is_none() && constructs_in_place(kind)) {
            ReturnLinks links = return_links(tracer, results, caller, value, unfiltered_parents, stack);
            // kept back unless a link needs the store read in its order (a
            // parent seen through a function of the program's own)
            if (!links.inner.is_valid() &&
                (links.parents.empty() || !py_contains(user_functions_of(self), function_name))) {
                TracerState::DeferredState entry;
                entry.value = nb::borrow(value);
                entry.kind = kind;
                entry.line = nb::int_(line_of(caller));
                entry.node = node;
                entry.stack = stack;
                entry.function_name = function_name;
                entry.parents = std::move(links.parents);
                entry.stored_before =
                    PyDict_GET_SIZE(scan_store::state_table(results).ptr()) - (Py_ssize_t)tracer.filed_deferred.size();
                tracer.deferred_results = results;
                tracer.deferred_by_value.emplace(value.ptr(), tracer.deferred.size());
                tracer.deferred.push_back(std::move(entry));
                return;
            }
            mapping = call_record(function_name);
            state = own_data_state(kind, nb::int_(line_of(caller)), value, stack, node);
            link_return(tracer, self, results, state, mapping, links);
        }
    }
    if (!state.is_valid()) {
        if (!mapping.is_valid()) mapping = call_record(function_name);
        else if (!function_name.is_none()) mapping.attr("function_name") = function_name;
        if (data)
            state = tracer.native_data_state
                        ? make_df_state_from_return(self, caller, value, unfiltered_parents, mapping, node,
                                                    tracer.native_func_stack ? nb::handle(stack) : nb::handle())
                        : nb::object(self.attr("_make_df_state_from_return")(caller, value, unfiltered_parents, mapping, node));
        else if (classifier_shaped(value))
            state = self.attr("_make_model_state_from_return")(caller, value, unfiltered_parents, node);
    }
    if (!state.is_valid() || state.is_none()) return;
    if (named_by_return) state.attr("names").attr("add")(node.attr("value").attr("as_string")());
    state.attr("parent_func_mapping") = mapping;
    results.attr("add_result")(state);
}

void remove_nameless_states(nb::handle self) {
    nb::object results = self.attr("scan_results");
    nb::object data_state = scanner_states::abstract_data_state_class.get();
    for (nb::handle state : results.attr("values"))
        if (zq::isinstance(state, data_state)) state.attr("remove_nameless_parent_states")();
    results.attr("remove_nameless_states")();
}


// ---------------------------------------------------------------- values returned, by their type

// Whether values of `type` are numbers whose every attribute comes from the
// type: an int, float or bool, or a NumPy number or truth-value scalar
// (looked up only when NumPy is already imported), without an instance
// dictionary or attribute hook of its own. Whether such a value is captured
// is then a property of its type.
bool is_plain_number_type(PyTypeObject *type) {
    if (type->tp_dictoffset != 0 || type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (PyType_IsSubtype(type, &PyFloat_Type) || PyType_IsSubtype(type, &PyLong_Type)) return true;
    nb::object numpy = nb::steal(PyImport_GetModule(interned("numpy").ptr()));
    if (!numpy.is_valid()) {
        PyErr_Clear();
        return false;
    }
    for (const char *name : {"number", "bool_"}) {
        PyObject *base = PyObject_GetAttr(numpy.ptr(), interned(name).ptr());
        if (!base) {
            PyErr_Clear();
            continue;
        }
        bool within = PyType_Check(base) && PyType_IsSubtype(type, (PyTypeObject *)base);
        Py_DECREF(base);
        if (within) return true;
    }
    return false;
}

// The values capture_returned passes over, and the containers it walks into.
nb::handle skipped_returns() {
    static nb::handle skipped =
        nb::make_tuple(imp("builtins.map"), imp("builtins.str"), imp("collections.abc.Generator")).release();
    return skipped;
}

nb::handle walked_returns() {
    static nb::handle sequences = nb::make_tuple(imp("collections.abc.Sequence"), imp("builtins.set")).release();
    return sequences;
}

// Whether values of `type` take every attribute from the type: a type made
// in C (no class statement), without an instance dictionary or an attribute
// hook of its own -- the interpreter's tuples, lists, dictionaries, sets,
// texts, numbers and None, an iterator, a generator, a range, a zip.
bool takes_attributes_from_type(PyTypeObject *type) {
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) return false;
#ifdef Py_TPFLAGS_MANAGED_DICT
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) return false;
#endif
    return type->tp_dictoffset == 0 && type->tp_getattro == PyObject_GenericGetAttr;
}

// How capture_returned treats `value` when that follows from its type alone:
// an instance of a type made in C that takes its attributes from the type
// (see takes_attributes_from_type) or of a plain number type (see
// is_plain_number_type) has every attribute from its type, so whether it is
// captured, passed over or walked into is a property of the type, decided
// once per type for the scan. Any other value is looked at as itself.
TracerState::ReturnedKind returned_kind(TracerState &state, nb::handle self, nb::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    TracerState::RecentKind &recent = state.kind_slot(type);
    if (recent.type == type) return recent.kind;
    auto found = state.returned_kinds.find(type);
    if (found != state.returned_kinds.end()) {
        recent = {type, found->second.kind};
        return found->second.kind;
    }
    bool fixed = takes_attributes_from_type(type) || is_plain_number_type(type);
    TracerState::ReturnedKind kind = TracerState::ReturnedKind::each;
    if (fixed && !is_captured(self, value)) {
        kind = !zq::isinstance(value, skipped_returns()) && zq::isinstance(value, walked_returns())
                   ? TracerState::ReturnedKind::walked
                   : TracerState::ReturnedKind::passed;
    }
    state.returned_kinds.emplace(type, TracerState::ReturnedType{kind, nb::borrow((PyObject *)type)});
    state.kind_slot(type) = {type, kind};
    return kind;
}

// ---------------------------------------------------------------- line events

// Whether the line events of a frame of user code record nothing: the
// lines of a lambda in a parsed file (see capture_line). The file stays
// parsed for the rest of the scan.
bool lines_record_nothing(TracerState &state, nb::handle engine, nb::handle frame, PyObject *code) {
    CodePlan &plan = plan_of(state, code);
    return plan.lambda && plan.user == 1 && !code_parser(state, engine, frame, code).is_none();
}

// ---------------------------------------------------------------- lines that record nothing
//
// A line event of user code names the recorded states the frame's
// variables hold (capture_line), after walking the frame's call-site stack,
// a walk that adds each function name it meets to the engine's user
// functions. In a loop of a user function, or in a user function called for
// every row of a frame, most lines record nothing: no variable holds an
// object of a recorded state. Such a line of a function frame is told from
// the frame's own variables (cells read through, and the values of its
// locals dictionary when one was made), each looked up in the store's
// identity index, with no dictionary of the variables made and no walk: the
// walk would add the names the frame's last walk added -- its callers stand
// still while it runs and no file was parsed since, so their names are the
// same -- and the function of the frame's own line, which is added. The
// frame's last walk counts until the frame has a call event again (a
// generator resuming, whose callers may have changed) or returns; a frame
// that starts where a finished one was has a call event of its own first.
// Calls the frame makes meanwhile leave it alone: what they change shows in
// its variables and in the store.

// The dictionary of variables a frame of module code (or of a class body)
// runs with, or null: a function frame's variables are not in one, and a
// frame whose code is not a code object has none.
PyObject *namespace_of_frame(nb::handle frame) {
#if defined(ZQ_GATED_FRAMES)
    if (!PyFrame_Check(frame.ptr())) return nullptr;
    InterpreterFrameHead *running = ((FrameObject311Head *)frame.ptr())->frame;
    if (!running || (running->code->co_flags & CO_OPTIMIZED)) return nullptr;
    return running->locals;
#elif defined(ZQ_FAST_VARIABLES)
    if (!PyFrame_Check(frame.ptr())) return nullptr;
    InterpreterFrameData *running = ((FrameObjectData *)frame.ptr())->frame;
    if (!running || !PyCode_Check((PyObject *)running->code) || (running->code->co_flags & CO_OPTIMIZED))
        return nullptr;
    return running->locals;
#else
    (void)frame;
    return nullptr;
#endif
}

void walked_frame(TracerState &state, nb::handle self, nb::handle frame) {
#if defined(ZQ_GATED_FRAMES) || defined(ZQ_FAST_VARIABLES)
    state.walked_frame = nullptr;
    state.walked_variables = nullptr;
    state.walked_items.clear();
    state.walked_function = nb::object();
    if (!PyFrame_Check(frame.ptr())) return;
    if (PyObject *variables = namespace_of_frame(frame)) {
        // a dictionary of variables: its items as the walk found them
        nb::object results = results_of(self);
        if (!PyDict_CheckExact(variables) || results.is_none()) return;
        state.walked_function = function_name_of(state, self, frame);
        state.walked_index = recorded_index(state, results).ptr();
        state.walked_store_version = scan_store::version();
        state.walked_deferred = state.deferred.size();
        Py_ssize_t position = 0;
        PyObject *name, *value;
        while (PyDict_Next(variables, &position, &name, &value)) state.walked_items.emplace_back(name, value);
        state.walked_variables = variables;
    }
    state.walked_frame = frame.ptr();
    state.walked_parsed_files = parsed_files(self);
#else
    (void)state;
    (void)self;
    (void)frame;
#endif
}

// A line of a frame whose variables live in a dictionary (module code),
// most of them holding the same values as at the frame's last walk: the
// line records nothing new when the store is as it was then, the line lies
// in the same function (the stack is the same) and no variable that changed
// since holds a recorded object. The unchanged ones would name the same
// states again. The store is as it was when its index is the same object,
// its count of changes the same and no state was kept back since.
bool namespace_line_records_nothing(TracerState &state, nb::handle self, nb::handle frame, PyObject *variables) {
    if (frame.ptr() != state.walked_frame || !state.walked_function.is_valid() ||
        variables != state.walked_variables || !PyDict_CheckExact(variables))
        return false;
    Py_ssize_t parsed = parsed_files(self);
    if (parsed < 0 || parsed != state.walked_parsed_files) return false;
    nb::object results = results_of(self);
    if (results.is_none()) return false;
    nb::dict index = recorded_index(state, results);
    if (index.ptr() != state.walked_index || scan_store::version() != state.walked_store_version ||
        state.deferred.size() != state.walked_deferred)
        return false;
    nb::object name_of_line = function_name_of(state, self, frame);
    if (!py_eq(name_of_line, state.walked_function)) return false;
    Py_ssize_t position = 0;
    size_t item = 0;
    PyObject *name, *value;
    const auto &walked = state.walked_items;
    while (PyDict_Next(variables, &position, &name, &value)) {
        bool same = item < walked.size() && walked[item].first == name && walked[item].second == value;
        ++item;
        if (!same && recorded_or_kept(state, index, value)) return false;
    }
    add_function_name(self, name_of_line);
    return true;
}

bool line_records_nothing(TracerState &state, nb::handle self, nb::handle frame, PyObject *code) {
    auto *function = (PyCodeObject *)code;
    if (!(function->co_flags & CO_OPTIMIZED)) {
        PyObject *variables = namespace_of_frame(frame);
        return variables && namespace_line_records_nothing(state, self, frame, variables);
    }
#ifdef ZQ_GATED_FRAMES
    // A frame whose lines this activation walked; or one whose call-site
    // stack this activation's call kept, on a line of the same function
    // while no file was parsed since (the first line after a call or a
    // generator's resume): capture_line would reuse that stack, find no
    // variable holding a recorded or kept-back object, and note the frame
    // as walked, which this does too.
    if (!PyFrame_Check(frame.ptr())) return false;
    Py_ssize_t parsed = parsed_files(self);
    bool walked = frame.ptr() == state.walked_frame;
    if (walked && (parsed < 0 || parsed != state.walked_parsed_files)) return false;
    if (!walked) {
        if (frame.ptr() != state.line_stack_frame || parsed < 0 || parsed != state.line_stack_parsed) return false;
        nb::object name = function_name_of(state, self, frame);
        if (!name.is(state.line_stack_function) && !py_eq(name, state.line_stack_function)) return false;
    }
    InterpreterFrameHead *running = ((FrameObject311Head *)frame.ptr())->frame;
    if (!running || running->code != function) return false;
    nb::object results = results_of(self);
    if (results.is_none()) return false;
    nb::dict index = recorded_index(state, results);
    auto recorded = [&index, &state](PyObject *value) { return recorded_or_kept(state, index, value); };
    for (int i = 0; i < function->co_nlocalsplus; ++i) {
        PyObject *value = running->locals_plus[i];
        if (!value) continue;
        if (recorded(value)) return false;
        if (PyCell_Check(value) && PyCell_GET(value) && recorded(PyCell_GET(value))) return false;
    }
    if (running->locals) {
        if (!PyDict_Check(running->locals)) return false;
        Py_ssize_t position = 0;
        PyObject *name, *value;
        while (PyDict_Next(running->locals, &position, &name, &value))
            if (recorded(value)) return false;
    }
    if (!walked) {
        walked_frame(state, self, frame);
        return true;
    }
    add_own_function_name(state, self, frame);
    return true;
#elif defined(ZQ_FAST_VARIABLES)
    // A function frame whose call-site stack this activation already walked
    // (see line_stack_of), on a line of the same function while no file was
    // parsed since: capture_line would reuse that stack and find its
    // variables, read in place, holding no recorded or kept-back object.
    if (frame.ptr() != state.line_stack_frame) return false;
    if (parsed_files(self) != state.line_stack_parsed) return false;
    nb::object results = results_of(self);
    if (results.is_none()) return false;
    nb::object name = function_name_of(state, self, frame);
    if (!name.is(state.line_stack_function) && !py_eq(name, state.line_stack_function)) return false;
    return holds_recorded_in_place(state, results, frame, function) == 0;
#else
    (void)state;
    (void)self;
    (void)frame;
    return false;
#endif
}

// A line of a user function's frame whose call-site stack this activation
// walked, on a line whose plan is made (and is none of a comprehension
// assignment or a lambda, whose lines line_never_records turns off) and
// whose function is named already, that of the kept stack: what
// line_records_nothing answers there, with nothing looked up twice.
bool line_known_quiet(TracerState &state, nb::handle self, nb::handle frame, PyObject *code) {
#ifdef ZQ_FAST_VARIABLES
    if (frame.ptr() != state.line_stack_frame) return false;
    auto *function = (PyCodeObject *)code;
    if (!(function->co_flags & CO_OPTIMIZED)) return false;
    const TracerState::InstructionFacts &facts = instruction_facts(state, frame, code);
    if (!facts.plan || facts.plan->comprehension || !facts.function || !facts.function->is(state.line_stack_function))
        return false;
    const CodePlan *plan = state.find_plan(code);
    if (!plan || plan->user != 1 || plan->lambda || !plan->parser.is_valid()) return false;
    if (parsed_files(self) != state.line_stack_parsed) return false;
    nb::object results = results_of(self);
    return !results.is_none() && holds_recorded_in_place(state, results, frame, function) == 0;
#else
    (void)state;
    (void)self;
    (void)frame;
    (void)code;
    return false;
#endif
}

void forget_frame_walks(TracerState &state, PyObject *frame) {
    if (frame == state.walked_frame) state.walked_frame = nullptr;
    state.line_stack_frame = nullptr;
}

}  // namespace zq::code_scanner
