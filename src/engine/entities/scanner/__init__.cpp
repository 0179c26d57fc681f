// Package zorq_quorvel.engine.entities.scanner: the scanner's data-state model.
// Importing it always loads the concrete data state kinds, which register
// themselves with the factory.
#include "engine/entities/scanner/datastate_objects.h"
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_entities_scanner, "zorq_quorvel.engine.entities.scanner") {
    from_import(m, "zorq_quorvel.engine.entities.scanner.base_state_objects",
                {"AbstractDataState", "ClassifierProtocol", "DataStateType", "FunctionMapping", "ModelDataset",
                 "ModelState", "State"});
    from_import(m, "zorq_quorvel.engine.entities.scanner.datastate_factory", {"DataStateFactory"});
    // the kinds' module is kept as `_` too: importing the package always
    // loads the kinds, which register themselves with the factory
    nb::object kinds = scanner_states::datastate_objects_module.get();
    from_import(m, kinds, {"DataframeState"});
    m.attr("_") = kinds;
    set_all(m, {"AbstractDataState", "ClassifierProtocol", "DataStateFactory", "DataStateType", "DataframeState",
                "FunctionMapping", "ModelDataset", "ModelState", "State"});
}
