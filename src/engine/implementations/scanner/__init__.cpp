// Package zorq_quorvel.engine.implementations.scanner: the code scanner, its
// source parser and its scan result.
#include "engine/implementations/scanner/code_scanner_support/skip_folders.h"
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_implementations_scanner, "zorq_quorvel.engine.implementations.scanner") {
    // first: the listing runs beside the imports below
    code_scanner::list_skip_folders_early();
    from_import(m, "zorq_quorvel.engine.implementations.scanner.ast_parser", {"AstParser"});
    from_import(m, "zorq_quorvel.engine.implementations.scanner.code_scanner",
                {"DebuggerCodeScanner", "DebuggerImplementation"});
    from_import(m, "zorq_quorvel.engine.implementations.scanner.scan_results", {"CodeScannerResult"});
    set_all(m, {"AstParser", "CodeScannerResult", "DebuggerCodeScanner", "DebuggerImplementation"});
}
