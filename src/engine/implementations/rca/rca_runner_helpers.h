// zorq_quorvel.engine.implementations.rca.rca_runner_helpers as C++: the
// steps of a root-cause walk between two nodes of the plan.
#pragma once

#include "host/host.h"

namespace zq::rca_steps {

inline constexpr PackageModule rca_runner_helpers_module{"zorq_quorvel.engine.implementations.rca.rca_runner_helpers"};

// update_config_with_context(test_config, current_context): a copy of the
// test configuration bound to the context's data states.
nb::object update_config_with_context(nb::handle test_config, nb::handle current_context);
// get_candidate_transitions(rca_graph, node, context, issue_features,
// node_issues_stack): the (node, context) pairs the walk goes on with.
nb::object get_candidate_transitions(nb::handle rca_graph, nb::handle node, nb::handle context, nb::handle issue_features,
                                     nb::handle node_issues_stack);

}  // namespace zq::rca_steps
