// The signatures of the catalogue steps' execute.
#pragma once

#include "host/host.h"

namespace zq::steps {

// The signature every catalogue step's execute has: the pipeline's logger,
// the running pipeline and further keyword arguments that are ignored.
inline Sig execute_signature() {
    return Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").stars("kwargs").returns(nb::none());
}
// The strict form of two steps that take exactly the logger and the pipeline.
inline Sig strict_execute_signature() {
    return Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").returns(nb::none());
}

}  // namespace zq::steps
