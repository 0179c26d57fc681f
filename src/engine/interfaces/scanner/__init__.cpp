// Package zorq_quorvel.engine.interfaces.scanner: the interfaces of a code
// scanner and of its scan result.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_interfaces_scanner, "zorq_quorvel.engine.interfaces.scanner") {
    from_import(m, "zorq_quorvel.engine.interfaces.scanner.code_scanner", {"AbstractCodeScanner"});
    from_import(m, "zorq_quorvel.engine.interfaces.scanner.scan_results", {"AbstractCodeScannerResult"});
    set_all(m, {"AbstractCodeScanner", "AbstractCodeScannerResult"});
}
