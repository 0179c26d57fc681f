// zorq_quorvel.engine.implementations.scanner.ast_parser as C++: the syntax trees of the scanned files.
#pragma once

#include "host/host.h"

namespace zq::scan_store {

inline constexpr PackageModule ast_parser_module{"zorq_quorvel.engine.implementations.scanner.ast_parser"};
// AstParser: parses one source and answers questions about its statements
inline ModuleObject ast_parser_class{ast_parser_module, "AstParser"};

}  // namespace zq::scan_store
