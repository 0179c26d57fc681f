// zorq_quorvel.engine.implementations.scanner.ast_parser as C++: the syntax trees of the scanned files.
#pragma once

#include "host/host.h"

namespace zq::scan_store {

inline constexpr PackageModule ast_parser_module{"zorq_quorvel.engine.implementations.scanner.ast_parser"};
// AstParser: parses one source and answers questions about its statements
inline ModuleObject ast_parser_class{ast_parser_module, "AstParser"};

// What parser.parse_node_info(node) gives, kept across scans for the
// statements of a text parsed before.
nb::object statement_info(nb::handle parser, nb::handle node);

// AstParser.format_func_name(node): the node's source text up to its first
// parenthesis (the called name of a call).
nb::object format_func_name(nb::handle node);

}  // namespace zq::scan_store
