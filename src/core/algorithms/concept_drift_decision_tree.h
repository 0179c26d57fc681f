// zorq_quorvel.core.algorithms.concept_drift_decision_tree as C++: the concept drift segment tree.
#pragma once

#include "host/host.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zq::trees {

inline constexpr PackageModule concept_drift_decision_tree_module{"zorq_quorvel.core.algorithms.concept_drift_decision_tree"};
inline ModuleObject concept_drift_tree_class{concept_drift_decision_tree_module, "ZorqConceptDriftDecisionTree"};

// The rows of a node in the tree's (target class, feature class) tables:
// cell target * features + feature of each sample counts the node's rows whose
// target and scored feature fall in those classes.
struct ConceptNodeCells {
    int64_t targets = 0, features = 0;
    std::vector<int64_t> base, comparison;
};

// The node's cells from the tree's class plan, counted natively; nothing when
// the tree counts its classes through hooks of its own.
std::optional<ConceptNodeCells> concept_node_cells(nb::handle tree, nb::handle node);

}  // namespace zq::trees
