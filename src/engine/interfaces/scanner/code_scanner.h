// zorq_quorvel.engine.interfaces.scanner.code_scanner as C++: the interface of a code scanner.
#pragma once

#include "host/host.h"

namespace zq::scanner {

inline constexpr PackageModule code_scanner_interface_module{"zorq_quorvel.engine.interfaces.scanner.code_scanner"};
// AbstractCodeScanner: the abstract base every code scanner derives from
inline ModuleObject code_scanner_interface_class{code_scanner_interface_module, "AbstractCodeScanner"};

}  // namespace zq::scanner
