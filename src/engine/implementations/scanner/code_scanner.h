// zorq_quorvel.engine.implementations.scanner.code_scanner as C++: the tracing code scanner.
#pragma once

#include "host/host.h"

namespace zq::scan_store {

inline constexpr PackageModule code_scanner_module{"zorq_quorvel.engine.implementations.scanner.code_scanner"};
// DebuggerCodeScanner: runs code under the tracer and keeps what it captured
inline ModuleObject debugger_code_scanner_class{code_scanner_module, "DebuggerCodeScanner"};
// DebuggerImplementation: the tracer itself, a bdb.Bdb whose hooks record the data states
inline ModuleObject debugger_implementation_class{code_scanner_module, "DebuggerImplementation"};

}  // namespace zq::scan_store
