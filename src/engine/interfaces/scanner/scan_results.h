// zorq_quorvel.engine.interfaces.scanner.scan_results as C++: the interface of a code scan's result.
#pragma once

#include "host/host.h"

namespace zq::scanner {

inline constexpr PackageModule scan_results_module{"zorq_quorvel.engine.interfaces.scanner.scan_results"};
// AbstractCodeScannerResult: the abstract base of a code scan's result
inline ModuleObject scan_result_class{scan_results_module, "AbstractCodeScannerResult"};

}  // namespace zq::scanner
