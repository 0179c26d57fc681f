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

nb::object filename_from_frame(nb::handle frame) {
    nb::object code = code_of(frame);
    nb::object filename = code.attr("co_filename");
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
long cached_line(TracerState &state, nb::handle frame, PyObject *code) {
    std::pair<PyObject *, long> key{code, lasti_of(frame)};
    auto found = state.line_numbers.find(key);
    if (found != state.line_numbers.end()) return found->second;
    long line = line_of(frame);
    state.hold(code);
    state.line_numbers.emplace(key, line);
    return line;
}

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

bool is_user_code(nb::handle self, nb::handle frame) {
    nb::object skip_paths = self.attr("skip_module_paths");
    if (skip_paths.is_none()) return true;
    nb::object filename = self.attr("_get_filename_from_frame")(frame);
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

// is_user_code, decided once per code object for the scan.
bool code_is_user(TracerState &state, nb::handle engine, nb::handle frame, PyObject *code) {
    CodePlan &plan = plan_of(state, code);
    if (plan.user < 0) {
        plan.user = nb::cast<bool>(engine.attr("is_user_code")(frame)) ? 1 : 0;
        state.fill_slot(code, plan);  // the gate's copy of the mark
    }
    return plan.user == 1;
}


}  // namespace zq::code_scanner
