// zorq_quorvel.engine.implementations.scanner.scan_results as C++: the store
// lookups the tracer makes on every traced event.
#pragma once

#include "host/host.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace zq::scan_store {

inline constexpr PackageModule scan_results_module{"zorq_quorvel.engine.implementations.scanner.scan_results"};
// CodeScannerResult: the store of the states one scan captured
inline ModuleObject code_scanner_result_class{scan_results_module, "CodeScannerResult"};
// _NodeRecord: a state's distance and path in the shortest-path search
inline ModuleObject node_record_class{scan_results_module, "_NodeRecord"};

// Whether any state of `results` (a CodeScannerResult) holds the object whose
// identity is `object_id`: a dictionary access on the store's identity index.
bool holds_object(nb::handle results, nb::handle object_id);

// The store's identity index itself: a dictionary whose keys are the
// identities of the objects the states hold, for loops that test many.
nb::dict identity_index(nb::handle results);
// The store's table of states by (object id, call-site stack).
nb::dict state_table(nb::handle results);
// A number that changes whenever a state may have been added to or taken
// from any store, or its identity index replaced, by the store's own methods.
uint64_t version();

// get_state_by_id_and_func_stack(object_id, func_stack): the state stored
// under that key, or None.
nb::object state_by_key(nb::handle results, nb::handle object_id, nb::handle func_stack);

// Files each state as add_result does, a new one at its position in the
// store's order (the positions the states have once all are filed, in
// increasing order); states whose key is stored already add their names to
// the stored state's.
void file_states_at(nb::handle results, const std::vector<std::pair<Py_ssize_t, nb::object>> &states);

// Whether get_validation_dfstate(model_state) would find a named state (it
// changes nothing).
bool has_validation_labels_name(nb::handle results, nb::handle model_state);

}  // namespace zq::scan_store
