// Code scanner, files and user code: a frame's file name, the plans of code objects, the user-code test.
#include "engine/implementations/scanner/code_scanner_support/model_calls.h"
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

// ---------------------------------------------------------------- files and user code

// pathlib.Path(name).absolute() as text, for a name that is absolute
// already: the text follows from the name alone (no working directory is
// read), so it is remembered by name for the process -- a scan asks for the
// file of every code object it meets, a few microseconds each through
// pathlib. The names are those of loaded code; past `kept_names` of them the
// memory starts afresh. Never freed: the interpreter may end before static
// objects do.
constexpr Py_ssize_t kept_names = 1 << 16;

nb::dict &absolute_names() {
    static auto *known = new nb::dict();
    return *known;
}

nb::object absolute_name(nb::handle filename) {
    nb::dict *known = &absolute_names();
    PyObject *found = PyDict_GetItemWithError(known->ptr(), filename.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object text = text_of(imp("pathlib.Path")(filename).attr("absolute")());
    if (PyDict_GET_SIZE(known->ptr()) >= kept_names) known->clear();
    (*known)[filename] = text;
    return text;
}

nb::object filename_from_frame(nb::handle frame) {
    nb::object code = code_of(frame);
    nb::object filename = code.attr("co_filename");
    if (PyUnicode_CheckExact(filename.ptr()) && PyUnicode_GET_LENGTH(filename.ptr()) > 0 &&
        PyUnicode_READ_CHAR(filename.ptr(), 0) == '/')
        return absolute_name(filename);
    std::string text = nb::cast<std::string>(filename);
    if (text == "<string>") {
        nb::object spec = local_or_none(frame.attr("f_globals"), "__spec__");
        if (!spec.is_none()) return text_of(imp("pathlib.Path")(spec.attr("origin")).attr("absolute")());
    }
    if (!text.empty() && text[0] == '<') return filename;
    return text_of(imp("pathlib.Path")(filename).attr("absolute")());
}


// The frame's current line, as PyFrame_GetLineNumber gives it, remembered by
// (code object, instruction) for the scan so the line table is searched once.
TracerState::InstructionFacts &instruction_facts(TracerState &state, nb::handle frame, PyObject *code) {
    std::pair<PyObject *, long> key{code, lasti_of(frame)};
    if (state.last_facts && state.last_instruction == key) return *state.last_facts;
    auto found = state.instructions.find(key);
    if (found == state.instructions.end()) {
        TracerState::InstructionFacts facts;
        facts.line = line_of(frame);
        state.hold(code);
        found = state.instructions.emplace(key, facts).first;
    }
    state.last_instruction = key;
    state.last_facts = &found->second;
    return found->second;
}

long cached_line(TracerState &state, nb::handle frame, PyObject *code) { return instruction_facts(state, frame, code).line; }

// The plan of a code object, made the first time the scan meets it. Map
// entries stay where they are while others are added, so a plan reference
// lives through the Python calls that fill it.
CodePlan &plan_of(TracerState &state, PyObject *code) {
    if (CodePlan *found = state.find_plan(code)) return *found;
    CodePlan plan;
    nb::handle name(((PyCodeObject *)code)->co_name);
    plan.tracked = is_tracked_name(name);
    plan.lambda = PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "<lambda>") == 0;
    state.hold(code);
    CodePlan &made = state.plans.emplace(code, std::move(plan)).first->second;
    state.fill_slot(code, made);
    return made;
}

// The file name of a frame, remembered per code object for the scan.
nb::object cached_filename(TracerState &state, nb::handle frame) {
    nb::object code = code_of(frame);
    CodePlan &plan = plan_of(state, code.ptr());
    if (!plan.filename.is_valid()) plan.filename = filename_from_frame(frame);
    return plan.filename;
}

nb::str code_source(nb::handle filepath) {
    nb::object lines = imp("linecache.updatecache")(filepath);
    return nb::borrow<nb::str>(nb::str("").attr("join")(lines));
}

// A skip path covers a file when the file lies in it: whole path components
// are compared, so "/opt/lib" does not cover "/opt/library_app".
bool under_path(const std::string &file, const std::string &path) {
    if (path.empty()) return false;
    if (file.compare(0, path.size(), path) != 0) return false;
    return file.size() == path.size() || path.back() == '/' || file[path.size()] == '/';
}

// `native_filename`: the engine's class keeps _get_filename_from_frame (the
// tracer then reads the file name directly).
bool user_code_test(nb::handle self, nb::handle frame, bool native_filename) {
    nb::object skip_paths = self.attr("skip_module_paths");
    if (skip_paths.is_none()) return true;
    nb::object filename =
        native_filename ? filename_from_frame(frame) : nb::object(self.attr("_get_filename_from_frame")(frame));
    nb::object cache = self.attr("user_code_cache");
    PyObject *cached = PyDict_Check(cache.ptr()) ? PyDict_GetItemWithError(cache.ptr(), filename.ptr()) : nullptr;
    if (cached) return truthy(nb::borrow(cached));
    if (PyErr_Occurred()) throw nb::python_error();
    std::string file = nb::cast<std::string>(filename);
    bool user = true;
    if (file.rfind("<frozen", 0) == 0 || file.rfind("/tmp", 0) == 0) user = false;
    for (nb::handle path : skip_paths) {
        if (!user) break;
        if (under_path(file, nb::cast<std::string>(path))) user = false;
    }
    cache[filename] = nb::bool_(user);
    return user;
}

bool is_user_code(nb::handle self, nb::handle frame) { return user_code_test(self, frame, false); }

// Plans `code` as library code without a frame where the engine's own test
// would say so: the engine is of the scanner's own class (its user-code
// test and frame file names are the ones above), the code's file name is
// one whose absolute form is known already (or a pseudo name other than
// "<string>", which stands for itself), and the engine's user_code_cache
// holds False for it. It runs no Python code -- the frame gate calls it as
// frames start -- only lookups of exact text in dictionaries.
bool known_library(TracerState &state, PyCodeObject *code) {
    if (!state.own_engine_class || !state.engine.is_valid()) return false;
    PyObject *name = code->co_filename;
    if (!PyUnicode_CheckExact(name) || PyUnicode_GET_LENGTH(name) == 0) return false;
    Py_UCS4 first = PyUnicode_READ_CHAR(name, 0);
    PyObject *filename = nullptr;
    if (first == '/') {
        filename = PyDict_GetItemWithError(absolute_names().ptr(), name);
    } else if (first == '<' && PyUnicode_CompareWithASCIIString(name, "<string>") != 0) {
        filename = name;
    }
    if (!filename || !PyUnicode_CheckExact(filename)) {
        PyErr_Clear();
        return false;
    }
    // the engine's class defines no attribute hooks: these read its instance dictionary
    PyObject *skip_paths = PyObject_GenericGetAttr(state.engine.ptr(), interned("skip_module_paths").ptr());
    PyObject *cache = PyObject_GenericGetAttr(state.engine.ptr(), interned("user_code_cache").ptr());
    bool library = false;
    if (skip_paths && cache && skip_paths != Py_None && PyDict_CheckExact(cache))
        library = PyDict_GetItemWithError(cache, filename) == Py_False;
    Py_XDECREF(skip_paths);
    Py_XDECREF(cache);
    PyErr_Clear();
    return library;
}

// The same, with the code planned as library code where it is: whether it
// planned the code so.
bool plan_known_library(TracerState &state, PyCodeObject *code) {
    if (!known_library(state, code)) return false;
    try {
        CodePlan &plan = plan_of(state, (PyObject *)code);
        plan.user = 0;
        state.fill_slot((PyObject *)code, plan);
    } catch (...) {
        PyErr_Clear();  // out of memory: the frame's call event plans it
        return false;
    }
    return true;
}

// is_user_code, decided once per code object for the scan (directly when
// the engine's class keeps the method).
bool code_is_user(TracerState &state, nb::handle engine, nb::handle frame, PyObject *code) {
    CodePlan &plan = plan_of(state, code);
    if (plan.user < 0) {
        bool user = state.native_user_code ? user_code_test(engine, frame, state.native_filename)
                                           : nb::cast<bool>(engine.attr("is_user_code")(frame));
        plan.user = user ? 1 : 0;
        state.fill_slot(code, plan);  // the gate's copy of the mark
    }
    return plan.user == 1;
}


}  // namespace zq::code_scanner
