// Code scanner, the lineage program: the command-line entry that scans a script and writes its lineage.
#include "engine/implementations/scanner/code_scanner.h"
#include "engine/implementations/scanner/code_scanner_support/model_calls.h"
#include "engine/utils/dot_to_json.h"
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

// ---------------------------------------------------------------- the lineage program
//
// The command-line entry of zorq_quorvel.engine.utils.dot_to_json: run as a
// program with a script path and an output folder, it scans the script and
// writes dot_to_json.dot and dot_to_json.json into that folder, or into a new
// private temporary folder whose path it prints. With -h or --help it prints
// its usage and does nothing else. It lives here, beside the scanner it
// drives, so the converter below includes nothing of the scanner.

void write_text(nb::handle path, nb::handle text) {
    with_open(path, "w", [&](nb::handle file) { return file.attr("write")(text); });
}

// The output folder: the one named (relative to the starting folder, created
// when missing), or a new private temporary folder, whose path is printed.
nb::object output_folder(nb::handle argv) {
    nb::object os = imp("os");
    if (py_len(argv) >= 3) {
        nb::object folder = os.attr("path").attr("abspath")(getitem(argv, 2));
        kw_call(os.attr("makedirs"), {folder}, {{"exist_ok", nb::bool_(true)}});
        return folder;
    }
    nb::object folder = kw_call(imp("tempfile.mkdtemp"), {}, {{"prefix", nb::str("dot_to_json-")}});
    kw_call(imp("builtins.print"), {folder}, {{"flush", nb::bool_(true)}});
    return folder;
}

// Scans the script with the engine's tracing scanner; whatever the script
// prints goes to standard error, so standard output carries only the folder.
nb::object scan_lineage(nb::handle code) {
    nb::object scanner = scan_store::debugger_code_scanner_class.get()();
    nb::object redirect = imp("contextlib.redirect_stdout")(imp("sys.stderr"));
    nb::object result =
        with_block(redirect, [&](nb::handle) { return kw_call(scanner.attr("scan_code"), {}, {{"code_str", code}}); });
    return kw_call(result.attr("create_full_lineage_graph"), {}, {{"format", nb::str("dot")}});
}

bool asks_for_help(nb::handle argument) {
    return PyUnicode_Check(argument.ptr()) && (PyUnicode_CompareWithASCIIString(argument.ptr(), "-h") == 0 ||
                                               PyUnicode_CompareWithASCIIString(argument.ptr(), "--help") == 0);
}

void print_help(nb::handle program) {
    std::string help = "Usage: " + str(program) + " script.py [output_folder]\n\n"
                       "Scan a Python script with the engine's tracing scanner and write its data lineage as\n"
                       "dot_to_json.dot (DOT) and dot_to_json.json (JSON) into output_folder (created when\n"
                       "missing), or into a new private temporary folder whose path is printed.\n"
                       "The script runs in this process, in its own folder.";
    kw_call(imp("builtins.print"), {nb::str(help.c_str(), help.size())}, {});
}

void lineage_program() {
    nb::object argv = imp("sys.argv");
    if (py_len(argv) >= 2 && asks_for_help(getitem(argv, 1))) {
        print_help(getitem(argv, 0));
        return;
    }
    if (py_len(argv) < 2) {
        std::string usage = "Usage: " + str(getitem(argv, 0)) + " script.py";
        kw_call(imp("builtins.print"), {nb::str(usage.c_str())}, {{"file", imp("sys.stderr")}});
        imp("sys.exit")(1);
        return;
    }
    nb::object os = imp("os");
    nb::object script = os.attr("path").attr("abspath")(getitem(argv, 1));
    nb::object folder = output_folder(argv);
    os.attr("chdir")(os.attr("path").attr("dirname")(script));
    nb::object code = with_open(script, "r", [](nb::handle file) { return file.attr("read")(); });
    nb::object dot_text = scan_lineage(code);
    write_text(os.attr("path").attr("join")(folder, "dot_to_json.dot"), dot_text);
    nb::object graphs = imp("pydot.graph_from_dot_data")(dot_text);
    if (graphs.is_none() || py_len(graphs) == 0) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    nb::object text = lineage_json::generate_json_lineage(getitem(graphs, 0), nb::none());
    write_text(os.attr("path").attr("join")(folder, "dot_to_json.json"), text);
}

namespace {

const ProgramRegistrar lineage_program_registrar(
    "zorq_quorvel.engine.utils.dot_to_json", &lineage_program,
    "Scan a script and write its lineage as DOT and JSON into an output folder.");

}  // namespace

}  // namespace zq::code_scanner
