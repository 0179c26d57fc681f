// zorq_quorvel.engine.entities.scanner.base_state_objects as C++: the scanner's data-state model (importing it loads the package, whose concrete state kinds register with the factory).
#pragma once

#include "host/host.h"

namespace zq::scanner_states {

inline constexpr PackageModule base_state_objects_module{"zorq_quorvel.engine.entities.scanner.base_state_objects"};
// AbstractDataState: the base of every captured data state
inline ModuleObject abstract_data_state_class{base_state_objects_module, "AbstractDataState"};
// ModelState: the captured state of a model
inline ModuleObject model_state_class{base_state_objects_module, "ModelState"};
// DataStateType: the roles a captured state plays (data, model, ...)
inline ModuleObject data_state_type_enum{base_state_objects_module, "DataStateType"};
// ClassifierProtocol: the protocol a model the scanner follows implements
inline ModuleObject classifier_protocol_class{base_state_objects_module, "ClassifierProtocol"};
// FunctionMapping: the calls of a scanned function, by role
inline ModuleObject function_mapping_class{base_state_objects_module, "FunctionMapping"};

}  // namespace zq::scanner_states
