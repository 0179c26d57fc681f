// Code scanner, call-site stacks: the digest of a calling frame, the parsers of the scanned files, and the
// call-site stack ("main", "function,digest", ...) of a frame.
#include "engine/implementations/scanner/code_scanner_support/call_sites.h"
#include "engine/entities/scanner/call_stacks_support.h"
#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "engine/implementations/scanner/code_scanner_support/user_code.h"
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

// ---------------------------------------------------------------- call-site stacks

// What inspect.getframeinfo(frame, context=1) gives for code compiled from
// a text under a pseudo file name ("<string>") whose lines linecache cannot
// give: that name, the line of the frame's instruction, the function and no
// source line. Inspect's own road looks the frame's module up across every
// imported module on each call, over 10 ms in a process that imported pandas
// and scikit-learn. Left to inspect when linecache holds the name, when
// linecache.getlines is not linecache's own (doctest serves its examples'
// lines so) and for frozen modules' names, which later linecaches resolve.
bool lines_unavailable(nb::handle filename) {
    if (!PyUnicode_CheckExact(filename.ptr())) return false;
    std::string name = nb::cast<std::string>(filename);
    if (name.size() < 2 || name.front() != '<' || name.back() != '>' || name.rfind("<frozen", 0) == 0) return false;
    nb::module_ linecache = nb::module_::import_("linecache");
    if (py_contains(linecache.attr("cache"), filename)) return false;
    nb::object getlines = linecache.attr("getlines");
    return PyFunction_Check(getlines.ptr()) &&
           py_eq(getlines.attr("__module__"), nb::str("linecache")) &&
           py_eq(getlines.attr("__qualname__"), nb::str("getlines"));
}

// The offset of the frame's last executed instruction, as f_lasti gives it.
// CPython 3.12 reports a frame whose call runs inline (a Python function,
// a generator resumed by a for loop, a property) at the call's last cache
// entry, and one whose call runs outside its evaluation (a C function, or
// any call while a frame evaluation function is installed) at the call
// instruction itself. A cache entry is no instruction: the offset is taken
// back to the instruction it belongs to, so that one call site has one
// digest however the interpreter ran the call.
long instruction_offset(nb::handle frame) {
    long offset = lasti_of(frame);
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    static const int cache = nb::cast<int>(imp("dis.opmap")["CACHE"]);
    if (offset <= 0) return offset;
    nb::object code = code_of(frame);
    // the instructions without their specialisations, cache entries as CACHE
    nb::object instructions = checked(PyCode_GetCode((PyCodeObject *)code.ptr()));
    auto *units = (const unsigned char *)PyBytes_AS_STRING(instructions.ptr());
    if (offset >= PyBytes_GET_SIZE(instructions.ptr())) return offset;
    while (offset >= 2 && units[offset] == cache) offset -= 2;
#endif
    return offset;
}

std::optional<nb::tuple> pseudo_file_frame_info(nb::handle frame) {
    nb::object code = code_of(frame);
    nb::object filename = code.attr("co_filename");
    if (!lines_unavailable(filename)) return std::nullopt;
    long instruction = instruction_offset(frame);
    nb::object lasti = nb::int_(instruction);
    nb::object line = frame.attr("f_lineno");
    if (instruction >= 0 && instruction <= INT_MAX) {
        // the first line of the instruction's position, as inspect reads it
        // from co_positions (none there: the frame's line)
        int first = -1, first_column = -1, last = -1, last_column = -1;
        PyCode_Addr2Location((PyCodeObject *)code.ptr(), (int)instruction, &first, &first_column, &last, &last_column);
        if (first >= 0) line = nb::int_(first);
    }
    return nb::make_tuple(filename, line, code.attr("co_name"), nb::none(), lasti);
}

nb::object create_hash_from_frame(nb::handle frame) {
    std::optional<nb::tuple> known = pseudo_file_frame_info(frame);
    nb::tuple parts;
    if (known) {
        parts = *known;
    } else {
        nb::object info = kw_call(imp("inspect.getframeinfo"), {frame}, {{"context", nb::int_(1)}});
        parts = nb::make_tuple(info.attr("filename"), info.attr("lineno"), info.attr("function"),
                               info.attr("code_context"), nb::int_(instruction_offset(frame)));
    }
    nb::object text = text_of(parts);
    return imp("hashlib.sha256")(text.attr("encode")("utf-8")).attr("hexdigest")();
}

// The digests of library frames for the whole process, by code object
// (held for good), instruction and line: an installed library's files do
// not change under a running process, so neither does what inspect reads of
// them. Bounded: past that many call sites, digests are kept per scan only.
std::unordered_map<DigestKey, nb::object, DigestHash> &library_digests() {
    static auto *digests = new std::unordered_map<DigestKey, nb::object, DigestHash>();  // never freed
    return *digests;
}
constexpr size_t library_digests_kept = 100000;

nb::object cached_hash(TracerState &state, nb::handle frame) {
    nb::object code = code_of(frame);
    DigestKey key{code.ptr(), lasti_of(frame), cached_line(state, frame, code.ptr())};
    auto found = state.digests.find(key);
    if (found != state.digests.end()) return found->second;
    // library code, told by the native test only (an engine's own
    // is_user_code is not run in the middle of a walk)
    bool library = state.native_user_code && state.native_filename && state.engine.is_valid() &&
                   !code_is_user(state, state.engine, frame, code.ptr());
    auto &kept = library_digests();
    nb::object digest;
    if (library) {
        auto known = kept.find(key);
        if (known != kept.end()) digest = known->second;
    }
    // another thread's scan may keep the same call site while inspect runs:
    // the process's digests are looked up again before this one joins them
    bool made = !digest.is_valid();
    if (made) digest = create_hash_from_frame(frame);
    state.hold(code.ptr());
    state.digests.emplace(key, digest);
    if (library && made && kept.size() < library_digests_kept && kept.find(key) == kept.end()) {
        code.inc_ref();  // the key's code object stays alive, so its address is never reused
        kept.emplace(key, digest);
    }
    return digest;
}

nb::object parser_for(nb::handle self, nb::handle filename) {
    PyObject *parser = PyDict_GetItemWithError(parsers_of(self).ptr(), filename.ptr());
    if (!parser && PyErr_Occurred()) throw nb::python_error();
    return parser ? nb::borrow(parser) : nb::none();
}

// The number of files parsed so far in the scan: files are only added to
// the parsers while it runs.
Py_ssize_t parsed_files(nb::handle self) {
    nb::object parsers = parsers_of(self);
    return PyDict_Check(parsers.ptr()) ? PyDict_GET_SIZE(parsers.ptr()) : -1;
}

// The parser of the frame's file, or None while the file is not parsed; a
// parser once found is kept in the code object's plan, and a file found
// unparsed is not looked up again until another file is parsed.
nb::object code_parser(TracerState &state, nb::handle self, nb::handle frame, PyObject *code) {
    CodePlan &plan = plan_of(state, code);
    if (plan.parser.is_valid()) return plan.parser;
    Py_ssize_t parsed = parsed_files(self);
    if (parsed >= 0 && plan.unparsed_at == parsed) return nb::none();
    nb::object parser = parser_for(self, cached_filename(state, frame));
    if (!parser.is_none())
        plan.parser = parser;
    else
        plan.unparsed_at = parsed;
    return parser;
}

nb::handle main_name() {
    static PyObject *name = PyUnicode_InternFromString("main");
    return name;
}

bool is_main_name(nb::handle name) {
    return name.is(main_name()) || (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "main") == 0);
}

// The function that holds the frame's current line, "main" outside functions.
nb::object function_name_of(TracerState &state, nb::handle self, nb::handle frame) {
    nb::object code = code_of(frame);
    {
        // named once the code's parser was found, and the code keeps its parser for the scan
        TracerState::InstructionFacts &facts = instruction_facts(state, frame, code.ptr());
        if (facts.function) return *facts.function;
    }
    nb::object parser = code_parser(state, self, frame, code.ptr());
    if (parser.is_none()) return nb::borrow(main_name());
    TracerState::InstructionFacts &facts = instruction_facts(state, frame, code.ptr());
    std::pair<PyObject *, long> key{code.ptr(), facts.line};
    auto found = state.function_names.find(key);
    if (found == state.function_names.end()) {
        nb::object name = parser.attr("get_func_name")(facts.line);
        // one object for each name: the lines of one function compare by identity
        if (PyUnicode_CheckExact(name.ptr())) {
            PyObject *text = name.release().ptr();
            PyUnicode_InternInPlace(&text);
            name = nb::steal(text);
        }
        state.hold(code.ptr());
        found = state.function_names.emplace(key, name).first;
    }
    facts.function = &found->second;
    return found->second;
}

// "function,digest", made once per scan for each pair.
nb::object stack_element(TracerState &state, nb::handle name, nb::handle digest) {
    std::pair<PyObject *, PyObject *> key{name.ptr(), digest.ptr()};
    auto found = state.elements.find(key);
    if (found != state.elements.end()) return found->second.text;
    nb::object text = checked(PyUnicode_FromFormat("%S,%S", name.ptr(), digest.ptr()));
    state.elements.emplace(key, TracerState::Element{nb::borrow(name), nb::borrow(digest), text});
    return text;
}

// Adds a function name to the engine's user functions.
void add_user_function(nb::handle user_functions, nb::handle name) {
    if (PySet_CheckExact(user_functions.ptr())) {
        if (PySet_Add(user_functions.ptr(), name.ptr()) < 0) throw nb::python_error();
    } else {
        user_functions.attr("add")(name);
    }
}

// The walk remembered for `start`, when the frames above it are the ones it
// went through and no file was parsed since; null otherwise.
TracerState::StackWalk *remembered_walk(TracerState &state, nb::handle self, nb::handle start,
                                        const std::pair<PyObject *, long> &key) {
    auto found = state.walks.find(key);
    if (found == state.walks.end()) return nullptr;
    TracerState::StackWalk &walk = found->second;
    if (walk.parsed_files < 0 || walk.parsed_files != parsed_files(self)) return nullptr;
    nb::object current = nb::borrow(start);
    for (const auto &[code, instruction] : walk.frames) {
        current = back_of(current);
        if (current.is_none() || code_of(current).ptr() != code || lasti_of(current) != instruction) return nullptr;
    }
    if (back_of(current).is_none() != walk.bottom) return nullptr;
    return &walk;
}

// ---------------------------------------------------------------- stacks made from the caller's

// Whether the frame belongs to a generator or coroutine: resumed from
// anywhere, its callers change from one resume to the next.
bool generator_frame(nb::handle frame) {
    PyObject *generator = PyFrame_GetGenerator(frame_of(frame));
    Py_XDECREF(generator);
    return generator != nullptr;
}

// Adds every name the walk of chain entry `index` added (as func_stack_of
// would walk from its frame) to `user_functions`, and marks the entries so.
void add_chain_names(std::vector<TracerState::FrameStack> &chain, size_t index, nb::handle user_functions) {
    size_t first = index;
    for (size_t at = index;; --at) {
        TracerState::FrameStack &entry = chain[at];
        first = at;
        if (!entry.extends_previous) {
            for (const nb::object &name : entry.names) add_user_function(user_functions, name);
            break;
        }
        add_user_function(user_functions, entry.function);
        if (entry.stops_at_previous) {
            add_user_function(user_functions, chain[at - 1].function);
            break;
        }
        if (chain[at - 1].added_to.is(user_functions)) break;
    }
    for (size_t at = first; at <= index; ++at) chain[at].added_to = nb::borrow(user_functions);
}

// The call-site stack of `start` made from the stack its caller's frame was
// last given, where that frame is still the one of the chain (see
// TracerState::frame_stacks) and its line's function and the parsed files
// are as they were: the caller's stack with the start frame's element after
// it (or "main" alone where both are "main"), with the same names added to
// the user functions as a walk would add. Nothing where the caller is not
// known so; with `quiet`, also nothing where a name would be added or a
// digest made.
std::optional<nb::tuple> chained_stack(TracerState &state, nb::handle self, nb::handle start, WalkEnd *end, bool quiet) {
    auto &chain = state.frame_stacks;
    if (chain.empty()) return std::nullopt;
    nb::object caller = back_of(start);
    if (caller.is_none()) return std::nullopt;
    size_t index = chain.size();
    while (index > 0 && !chain[index - 1].frame.is(caller)) --index;
    if (index == 0) return std::nullopt;
    Py_ssize_t parsed = parsed_files(self);
    TracerState::FrameStack &known = chain[index - 1];
    if (parsed < 0 || known.parsed_files != parsed) return std::nullopt;
    nb::object caller_function = function_name_of(state, self, caller);
    if (!caller_function.is(known.function) && !py_eq(caller_function, known.function)) return std::nullopt;
    nb::object user_functions = user_functions_of(self);
    nb::object name = function_name_of(state, self, start);
    bool is_main = is_main_name(name);
    if (quiet) {
        if (!known.added_to.is(user_functions) || !py_contains(user_functions, name)) return std::nullopt;
        if (!is_main) {
            nb::object caller_code = code_of(caller);
            DigestKey key{caller_code.ptr(), lasti_of(caller), cached_line(state, caller, caller_code.ptr())};
            if (!state.digests.count(key)) return std::nullopt;
        }
    }
    bool stops = is_main && is_main_name(caller_function);
    nb::object element = is_main ? name : stack_element(state, name, cached_hash(state, caller));
    nb::object stack;
    // The frame the caller called before, from the same place to the same
    // function, had this stack: the same object is given again (an element
    // is one object per scan for each name and digest), as the hooks' own
    // memories of a stack compare stacks by identity first.
    if (index < chain.size()) {
        const TracerState::FrameStack &before = chain[index];
        PyObject *last = PyTuple_GET_SIZE(before.stack.ptr()) > 0
                             ? PyTuple_GET_ITEM(before.stack.ptr(), PyTuple_GET_SIZE(before.stack.ptr()) - 1)
                             : nullptr;
        if (before.extends_previous && before.stops_at_previous == stops && last == element.ptr() &&
            PyTuple_GET_SIZE(before.stack.ptr()) == (stops ? 1 : PyTuple_GET_SIZE(known.stack.ptr()) + 1))
            stack = before.stack;
    }
    chain.resize(index);  // the frames past the caller have returned or are off this chain
    if (stack.is_valid()) {
        // made before
    } else if (stops) {
        stack = nb::make_tuple(element);
        call_stacks::remember(stack);
    } else {
        stack = call_stacks::extended(known.stack, element);  // its hash worked out from the caller's
    }
    add_user_function(user_functions, name);
    if (!chain.back().added_to.is(user_functions)) {
        if (stops)
            add_user_function(user_functions, caller_function);
        else
            add_chain_names(chain, chain.size() - 1, user_functions);
    }
    Py_ssize_t parsed_after = parsed_files(self);
    if (end) *end = {parsed_after, parsed_after == parsed ? name : nb::object()};
    if (parsed_after == parsed && !generator_frame(start)) {
        TracerState::FrameStack entry;
        entry.frame = nb::borrow(start);
        entry.function = name;
        entry.parsed_files = parsed;
        entry.stack = stack;
        entry.extends_previous = true;
        entry.stops_at_previous = stops;
        entry.added_to = user_functions;  // its names are the caller's, all added now, and its own
        chain.push_back(std::move(entry));
    }
    return nb::borrow<nb::tuple>(stack);
}

// Whether the chain is the one entry a restart at another frame with this
// walk made: every call of a function from one place of library code (a
// row-wise helper run by pandas) restarts the chain with the same walk.
bool restarted_with(const std::vector<TracerState::FrameStack> &chain, nb::handle stack,
                    const std::vector<nb::object> &names, Py_ssize_t parsed, nb::handle user_functions) {
    if (chain.size() != 1) return false;
    const TracerState::FrameStack &entry = chain.front();
    if (entry.extends_previous || entry.stops_at_previous || !entry.stack.is(stack) || entry.parsed_files != parsed ||
        !entry.added_to.is(user_functions) || !entry.function.is(names.front()) || entry.names.size() != names.size())
        return false;
    for (size_t i = 0; i < names.size(); ++i)
        if (!entry.names[i].is(names[i])) return false;
    return true;
}

// Starts the chain afresh at `start`, whose stack a walk made with `names`.
void restart_chain(TracerState &state, nb::handle start, nb::handle stack, const std::vector<nb::object> &names,
                   Py_ssize_t parsed, nb::handle user_functions) {
    if (names.empty() || parsed < 0 || generator_frame(start)) {
        state.frame_stacks.clear();
        return;
    }
    if (restarted_with(state.frame_stacks, stack, names, parsed, user_functions)) {
        state.frame_stacks.front().frame = nb::borrow(start);  // the same entry, for the new frame
        return;
    }
    state.frame_stacks.clear();
    TracerState::FrameStack entry;
    entry.frame = nb::borrow(start);
    entry.function = names.front();
    entry.parsed_files = parsed;
    entry.stack = nb::borrow(stack);
    entry.names = names;
    entry.added_to = nb::borrow(user_functions);
    state.frame_stacks.push_back(std::move(entry));
}

// The call-site stack of a frame: from the outermost call down, "main" for
// module-level code and "function,digest of the calling frame" inside
// functions; the walk stops at the second "main" in a row. Every function
// name met joins the engine's user_functions.
nb::tuple func_stack_of(TracerState &state, nb::handle self, nb::handle start, WalkEnd *end) {
    if (std::optional<nb::tuple> chained = chained_stack(state, self, start, end, false)) return *chained;
    nb::object user_functions = user_functions_of(self);
    nb::object start_code = code_of(start);
    std::pair<PyObject *, long> key{start_code.ptr(), lasti_of(start)};
    if (TracerState::StackWalk *walk = remembered_walk(state, self, start, key)) {
        // the user functions only grow while a scan runs: names added to the same ones are there still
        if (!walk->added_to.is(user_functions)) {
            for (const nb::object &name : walk->names) add_user_function(user_functions, name);
            walk->added_to = user_functions;
        }
        if (end) *end = {walk->parsed_files, walk->names.empty() ? nb::object() : walk->names.front()};
        restart_chain(state, start, walk->stack, walk->names, walk->parsed_files, user_functions);
        return nb::borrow<nb::tuple>(walk->stack);
    }
    TracerState::StackWalk walk;
    walk.parsed_files = parsed_files(self);
    std::vector<nb::object> elements;
    bool last_is_main = false;
    nb::object current = nb::borrow(start);
    nb::object caller = back_of(current);
    for (; !caller.is_none(); current = caller, caller = back_of(current)) {
        nb::object name = function_name_of(state, self, current);
        add_user_function(user_functions, name);
        walk.names.push_back(name);
        bool is_main = is_main_name(name);
        if (!elements.empty() && is_main && last_is_main) break;
        if (is_main) {
            elements.push_back(name);
        } else {
            nb::object digest = cached_hash(state, caller);
            elements.push_back(stack_element(state, name, digest));
        }
        last_is_main = is_main;
        nb::object caller_code = code_of(caller);
        state.hold(caller_code.ptr());
        walk.frames.emplace_back(caller_code.ptr(), lasti_of(caller));
    }
    walk.bottom = caller.is_none();
    nb::object stack = checked(PyTuple_New((Py_ssize_t)elements.size()));
    Py_ssize_t position = 0;
    for (auto it = elements.rbegin(); it != elements.rend(); ++it)
        PyTuple_SET_ITEM(stack.ptr(), position++, it->release().ptr());
    call_stacks::remember(stack);  // the stacks made from it later are known in a step
    // remembered only when no file was parsed on the way (the names were read with one set of parsed files)
    Py_ssize_t parsed = parsed_files(self);
    if (end) *end = {parsed, walk.parsed_files == parsed && !walk.names.empty() ? walk.names.front() : nb::object()};
    restart_chain(state, start, stack, walk.names, walk.parsed_files == parsed ? parsed : -1, user_functions);
    if (walk.parsed_files >= 0 && walk.parsed_files == parsed) {
        state.hold(start_code.ptr());
        walk.stack = stack;
        walk.added_to = user_functions;
        state.walks[key] = std::move(walk);
    }
    return nb::borrow<nb::tuple>(stack);
}

nb::object remembered_stack(TracerState &state, nb::handle self, nb::handle start, WalkEnd &end) {
    if (std::optional<nb::tuple> chained = chained_stack(state, self, start, &end, true)) {
        if (end.function.is_valid()) return *chained;
        return nb::object();
    }
    nb::object start_code = code_of(start);
    std::pair<PyObject *, long> key{start_code.ptr(), lasti_of(start)};
    TracerState::StackWalk *walk = remembered_walk(state, self, start, key);
    if (!walk || walk->names.empty() || !walk->added_to.is(user_functions_of(self))) return nb::object();
    end = {walk->parsed_files, walk->names.front()};
    return walk->stack;
}

void add_own_function_name(TracerState &state, nb::handle self, nb::handle frame) {
    add_user_function(user_functions_of(self), function_name_of(state, self, frame));
}

void add_function_name(nb::handle self, nb::handle name) { add_user_function(user_functions_of(self), name); }

nb::tuple create_func_stack(nb::handle self, nb::handle start) {
    nb::object tracer = tracer_of(self);
    return func_stack_of(tracer_state(tracer), self, start);
}


}  // namespace zq::code_scanner
