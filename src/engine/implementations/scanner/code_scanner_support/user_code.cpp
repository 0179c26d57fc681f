// Code scanner, files and user code: a frame's file name, the plans of code objects, the user-code test.
#include "engine/implementations/scanner/code_scanner_support/tracer_state.h"
#include "engine/implementations/scanner/code_scanner_support/user_code.h"
#include "host/host.h"
#include "host/records.h"

#include <frameobject.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

bool is_tracked_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    // every library function's first start asks: most names differ in length
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    for (const char *method : tracked_method_names)
        if (length == (Py_ssize_t)std::strlen(method) && PyUnicode_CompareWithASCIIString(name.ptr(), method) == 0)
            return true;
    return false;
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
    plan.code = nb::borrow(code);
    if (state.plans.empty() && TracerState::planned_before > 0) state.plans.reserve(TracerState::planned_before);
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

// ---------------------------------------------------------------- installed distributions

namespace {

namespace fs = std::filesystem;

// The first path component of one line of a distribution's RECORD (a CSV
// row: path, hash, size; a path holding a comma or a quote is quoted), or
// nothing for a path that leaves the folder ("../../bin/tool").
std::string record_top_name(const std::string &line) {
    std::string path;
    if (!line.empty() && line[0] == '"') {
        for (size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                path.push_back('"');
                ++i;
            } else if (line[i] == '"') {
                break;
            } else {
                path.push_back(line[i]);
            }
        }
    } else {
        path = line.substr(0, line.find(','));
    }
    std::string top = path.substr(0, path.find('/'));
    if (top.empty() || top == "." || top == "..") return std::string();
    return top;
}

// The names of the folder's entries that its installed distributions hold:
// the first path components of the files each "*.dist-info" folder's RECORD
// lists ("pandas" for pandas/core/frame.py, "six.py"), or, for a
// distribution with no RECORD, the names its top_level.txt gives (each as a
// package and as a module). Empty for a folder that holds no distribution
// or cannot be read. Reads files only: runs without the interpreter.
std::unordered_set<std::string> distribution_entries(const std::string &folder) {
    std::unordered_set<std::string> names;
    std::error_code error;
    fs::directory_iterator entries(fs::path(folder), fs::directory_options::skip_permission_denied, error);
    for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (name.size() <= 10 || name.compare(name.size() - 10, 10, ".dist-info") != 0) continue;
        std::ifstream record(entries->path() / "RECORD");
        std::string line;
        if (record) {
            while (std::getline(record, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::string top = record_top_name(line);
                if (!top.empty()) names.insert(top);
            }
            continue;
        }
        std::ifstream top_level(entries->path() / "top_level.txt");
        while (top_level && std::getline(top_level, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            names.insert(line);
            names.insert(line + ".py");
        }
    }
    return names;
}

// distribution_entries of each folder asked about, kept for the process
// (the installed distributions of a folder on the path do not change under
// a running scan). Guarded by the GIL; never freed: the interpreter may end
// before static objects do.
std::unordered_map<std::string, std::unordered_set<std::string>> &known_distribution_folders() {
    static auto *known = new std::unordered_map<std::string, std::unordered_set<std::string>>();
    return *known;
}

}  // namespace

// Whether the absolute file name `file` lies in an installed distribution:
// some folder above it holds a "*.dist-info" folder whose distribution holds
// the entry of that folder the file lies in. That is how a library found
// through PYTHONPATH, a .pth file or sys.path.insert is told from the user's
// own files, whatever put its folder on the path; a user's module beside
// such libraries (pip install --target into the project folder) is no part
// of a distribution and stays user code.
bool in_installed_distribution(const std::string &file) {
    if (file.size() < 2 || file[0] != '/') return false;
    auto &known = known_distribution_folders();
    // each folder above the file, nearest first, and the entry of it the file lies in
    for (size_t slash = file.rfind('/');; slash = file.rfind('/', slash - 1)) {
        std::string folder = slash == 0 ? std::string("/") : file.substr(0, slash);
        auto found = known.find(folder);
        if (found == known.end()) {
            std::unordered_set<std::string> names;
            {
                nb::gil_scoped_release released;
                names = distribution_entries(folder);
            }
            found = known.emplace(folder, std::move(names)).first;
        }
        if (!found->second.empty()) {
            size_t next = file.find('/', slash + 1);
            if (found->second.count(file.substr(slash + 1, next == std::string::npos ? next : next - slash - 1)))
                return true;
        }
        if (slash == 0) return false;
    }
}

// `native_filename`: the engine's class keeps _get_filename_from_frame (the
// tracer then reads the file name directly).
bool user_code_test(nb::handle self, nb::handle frame, bool native_filename) {
    if (nb::object(self.attr("skip_module_paths")).is_none()) return true;
    nb::object filename =
        native_filename ? filename_from_frame(frame) : nb::object(self.attr("_get_filename_from_frame")(frame));
    return file_is_user(self, filename);
}

bool file_is_user(nb::handle self, nb::handle filename) {
    nb::object skip_paths = self.attr("skip_module_paths");
    if (skip_paths.is_none()) return true;
    nb::object cache = self.attr("user_code_cache");
    PyObject *cached = PyDict_Check(cache.ptr()) ? PyDict_GetItemWithError(cache.ptr(), filename.ptr()) : nullptr;
    if (cached) return truthy(nb::borrow(cached));
    if (PyErr_Occurred()) throw nb::python_error();
    std::string file = nb::cast<std::string>(filename);
    // library code: the frozen modules, the files in the skip paths (the
    // site folders and the interpreter's own, compared by whole path
    // components) and those of the distributions installed elsewhere
    bool user = file.rfind("<frozen", 0) != 0;
    for (nb::handle path : skip_paths) {
        if (!user) break;
        if (under_path(file, nb::cast<std::string>(path))) user = false;
    }
    if (user && in_installed_distribution(file)) user = false;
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
