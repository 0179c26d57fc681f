// zorq_quorvel.engine.implementations.rca.zorq_rca_runner as C++: the walk of a root-cause plan along the lineage.
#pragma once

#include "host/host.h"

namespace zq::rca_steps {

inline constexpr PackageModule zorq_rca_runner_module{"zorq_quorvel.engine.implementations.rca.zorq_rca_runner"};
// ZorqLineageRCARunner: runs the tests of a root-cause plan in the contexts the lineage gives
inline ModuleObject zorq_rca_runner_class{zorq_rca_runner_module, "ZorqLineageRCARunner"};
// the walk's errors: an entry point the plan lacks, a node without a valid context, a test the pool lacks
inline ModuleObject unknown_entry_point_error{zorq_rca_runner_module, "UnknownRCAEntryPointError"};
inline ModuleObject invalid_context_error{zorq_rca_runner_module, "InvalidRCAContextError"};
inline ModuleObject unknown_test_error{zorq_rca_runner_module, "UnknownTestError"};

// ZorqLineageRCARunner.run: walks the plan from its entry point and returns
// every test result by node and context.
nb::object run_lineage_rca(nb::handle rca_config, nb::handle test_context, nb::handle scan_result,
                           nb::handle logs_storage);

}  // namespace zq::rca_steps
