// Package zorq_quorvel.engine.entities.scanner: the scanner's data-state model.
// Importing it always loads the concrete data state kinds, which register
// themselves with the factory.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_entities_scanner, "zorq_quorvel.engine.entities.scanner") {
    from_import(m, "zorq_quorvel.engine.entities.scanner.base_state_objects",
                {"AbstractDataState", "ClassifierProtocol", "DataStateType", "FunctionMapping", "ModelDataset",
                 "ModelState", "State"});
    from_import(m, "zorq_quorvel.engine.entities.scanner.datastate_factory", {"DataStateFactory"});
    from_import(m, "zorq_quorvel.engine.entities.scanner.datastate_objects", {"DataframeState"});
    m.attr("_") = imp("importlib.import_module")("zorq_quorvel.engine.entities.scanner.datastate_objects");
    set_all(m, {"AbstractDataState", "ClassifierProtocol", "DataStateFactory", "DataStateType", "DataframeState",
                "FunctionMapping", "ModelDataset", "ModelState", "State"});
}
