// zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler as C++: the language-model review of mined expectations.
#pragma once

#include "host/host.h"

namespace zq::data_profiler {

inline constexpr PackageModule llm_data_profiler_module{"zorq_quorvel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler"};
// DataProfiler: summarises a frame and filters expectations with a language model
inline ModuleObject data_profiler_class{llm_data_profiler_module, "DataProfiler"};

}  // namespace zq::data_profiler
