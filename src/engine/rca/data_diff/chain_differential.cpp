// Module zorq_quorvel.engine.rca.data_diff.chain_differential: compares every
// data state of a model's lineage chains with the state above it.
//
// A chain runs from the state the model consumed (index 0) up to its root.
// Lazily evaluated states are left out before anything is indexed. Each step
// holds the raw moments and mutual information of both frames and the
// requested differences; judging them is left to the comparison logic.
#include "engine/rca/data_diff/chain_differential.h"
#include "engine/rca/data_diff/data_differential.h"
#include "host/host.h"

#include <string>

using namespace zq;

namespace {

// Walks lineage chains from child to parent and builds, for each pair of neighbouring states, a
// step dictionary with the raw metrics of both frames and the requested differences. The
// statistics are looked up by name among the data differential's operations when a step is
// computed. One class stores four chains and walks them together; the other is stateless and takes
// one chain per call. Both build their steps with the same helpers, so the steps have the same
// shape.
const char *kChainNames[] = {"validation_dataset_chain", "validation_labs_chain", "training_dataset_chain",
                             "training_labs_chain"};

// The states of the chain that are not lazy, in chain order.
nb::list eager_states(nb::handle chain) {
    // Dropping lazy states makes the nearest eager ancestor the parent: for A, lazy B, C the list
    // is A, C, and A is compared with C at index 0.
    nb::list kept;
    for (nb::handle state : chain)
        if (!truthy(state.attr("is_lazy"))) kept.append(state);
    return kept;
}

nb::list default_metrics(nb::handle metrics) {
    // None selects the moments alone, whereas an empty list stays empty and gives steps with raw
    // metrics but no differences.
    if (!metrics.is_none()) return nb::list(metrics);
    nb::list only_moments;
    only_moments.append("moments");
    return only_moments;
}

// The column a step uses as target: the run's exclude_col when given.
nb::object target_column(nb::handle exclude_col, nb::handle target_name) {
    // An empty name counts as not given, just like None.
    if (!exclude_col.is_none() && truthy(exclude_col)) return nb::borrow(exclude_col);
    return nb::borrow(target_name);
}

// The target column is left out of the moments but serves as the label of the mutual information.
// Both are computed whatever metrics were requested, and a state in the middle of a chain is
// measured twice: as the child of one step and as the parent of the step before.
nb::dict raw_metrics(nb::handle frame, nb::handle target) {
    nb::dict metrics;
    metrics["moments"] = kw_call(data_diff::operation("calc_moments"), {frame}, {{"exclude_col", target}});
    metrics["mi"] = kw_call(data_diff::operation("calc_mi"), {frame}, {{"label_col", target}});
    return metrics;
}

// One requested difference: the statistic the name selects, with the target
// column under the argument name that statistic uses.
nb::object difference(nb::handle name, nb::handle child, nb::handle parent, nb::handle target) {
    struct Metric {
        const char *name, *operation, *target_argument;
    };
    // The target goes by keyword, so the third entry must match the parameter name the operation
    // is registered with. For example, "mi" calls diff_mi(child, parent, label_col=target), while
    // "corr" passes exclude_col=target.
    static const Metric metrics[] = {
        {"moments", "diff_moments", "exclude_col"},       {"mi", "diff_mi", "label_col"},
        {"corr", "diff_corr_matrix", "exclude_col"},      {"corr_det", "diff_corr_det", "exclude_col"},
        {"corr_avg", "diff_corr_avg_distance", "exclude_col"}, {"cv", "diff_cv", "exclude_col"},
        {"target_corr", "diff_target_corr_fisher", "target"},
    };
    for (const Metric &metric : metrics) {
        if (py_eq(name, nb::str(metric.name)))
            return kw_call(data_diff::operation(metric.operation), {child, parent}, {{metric.target_argument, target}});
    }
    // An unknown name does not raise: the message becomes its value in diffs, and the other
    // metrics of the step are still computed.
    return nb::str(("Unknown metric '" + str(name) + "'").c_str());
}

nb::dict compute_for_parent_child(nb::handle child_df, nb::handle parent_df, nb::handle metrics, nb::handle exclude_col,
                                  nb::handle target_name) {
    nb::object target = target_column(exclude_col, target_name);
    nb::dict step;
    step["raw_child_metrics"] = raw_metrics(child_df, target);
    step["raw_parent_metrics"] = raw_metrics(parent_df, target);
    nb::dict diffs;
    for (nb::handle name : metrics) diffs[name] = difference(name, child_df, parent_df, target);
    step["diffs"] = diffs;
    return step;
}

// The root has nothing to be compared with, so its step holds the state and a message in place of
// metrics. In a chain of three states the root's text is "No parent above index 2".
nb::dict last_step(nb::handle state, Py_ssize_t index) {
    nb::dict step;
    step["child_state"] = state;
    step["info"] = nb::str(("No parent above index " + std::to_string(index)).c_str());
    return step;
}

nb::dict parent_step(nb::handle child, nb::handle parent, nb::handle computed) {
    nb::dict step;
    step["child_state"] = child;
    step["parent_state"] = parent;
    // Puts raw_child_metrics, raw_parent_metrics and diffs on the same level as the two states
    // instead of nesting them.
    step.update(computed);
    return step;
}

// ------------------------------------------------------------ four chains

void init_chains(nb::handle self, nb::handle validation_dataset_chain, nb::handle validation_labs_chain,
                 nb::handle training_dataset_chain, nb::handle training_labs_chain, nb::handle model) {
    // The order must follow kChainNames, because one position indexes both arrays.
    nb::handle chains[] = {validation_dataset_chain, validation_labs_chain, training_dataset_chain, training_labs_chain};
    for (int position = 0; position < 4; ++position) self.attr(kChainNames[position]) = eager_states(chains[position]);
    self.attr("model") = model;
    // run_chains reads this attribute when it runs, so a value set on the instance beforehand
    // takes effect; a given exclude_col still wins over it.
    self.attr("target_name") = "target";
}

// Steps are computed depth by depth: every chain's step 0, then every
// chain's step 1, and so on.
nb::dict run_chains(nb::handle self, nb::handle metrics, nb::handle exclude_col) {
    nb::list requested = default_metrics(metrics);
    nb::dict results;
    Py_ssize_t max_depth = 0;
    for (const char *name : kChainNames) {
        // Each chain gets its entry up front, so one without eager states shows up as an empty
        // dictionary.
        results[name] = nb::dict();
        max_depth = std::max(max_depth, py_len(self.attr(name)));
    }
    nb::object target_name = self.attr("target_name");
    // With chain lengths 3, 1, 0 and 2, depth 0 compares states 0 and 1 of the first and fourth
    // chains and closes the second; depth 1 compares states 1 and 2 of the first and closes the
    // fourth; depth 2 closes the first.
    for (Py_ssize_t depth = 0; depth <= max_depth; ++depth) {
        for (const char *name : kChainNames) {
            nb::object chain = self.attr(name);
            Py_ssize_t length = py_len(chain);
            if (depth >= length) continue;
            nb::object child = getitem(chain, depth);
            nb::object steps = results[name];
            // The root has to be handled before the parent is fetched, since depth + 1 would lie
            // past the end of the chain.
            if (depth == length - 1) {
                steps[nb::int_(depth)] = last_step(child, depth);
                continue;
            }
            nb::object parent = getitem(chain, depth + 1);
            nb::object child_df = child.attr("dataframe");
            nb::object parent_df = parent.attr("dataframe");
            steps[nb::int_(depth)] =
                parent_step(child, parent, compute_for_parent_child(child_df, parent_df, requested, exclude_col, target_name));
        }
    }
    return results;
}

// ------------------------------------------------------------ one chain

nb::dict run_single_chain(nb::handle chain, nb::handle metrics, nb::handle exclude_col, nb::handle target_name) {
    nb::list requested = default_metrics(metrics);
    // A static call has no instance to read target_name from, so the default is supplied here.
    nb::object target = target_name.is_none() ? nb::object(nb::str("target")) : nb::borrow(target_name);
    nb::list states = eager_states(chain);
    Py_ssize_t count = py_len(states);
    nb::object single = data_diff::single_chain_differential_class.get();
    nb::dict steps;
    for (Py_ssize_t index = 0; index + 1 < count; ++index) {
        nb::object child = states[index], parent = states[index + 1];
        // Called through the class, so a replacement set on SingleChainDifferential is used,
        // unlike in run_chains, which calls the function directly. A replacement must accept these
        // keyword names.
        nb::object computed = kw_call(single.attr("_compute_for_parent_child"), {},
                                      {{"child_df", child.attr("dataframe")}, {"parent_df", parent.attr("dataframe")},
                                       {"metrics", requested}, {"exclude_col", exclude_col}, {"target_name", target}});
        steps[nb::int_(index)] = parent_step(child, parent, computed);
    }
    // With three states the loop fills keys 0 and 1 and this line adds 2. A single state gets just
    // this closing step, and an empty chain returns an empty dictionary.
    if (count > 0) steps[nb::int_(count - 1)] = last_step(states[count - 1], count - 1);
    return steps;
}

// ------------------------------------------------------------ binding

const char *kChain = "List[AbstractDataState]";

void def_chain_differential(ClassNs &ns) {
    ns.method("__init__",
              Sig().self().at("validation_dataset_chain", kChain).at("validation_labs_chain", kChain)
                  .at("training_dataset_chain", kChain).at("training_labs_chain", kChain)
                  .at("model", "Optional[ModelState]", nb::none()), &init_chains);
    ns.method("run_full_chain_analysis",
              Sig().self().at("metrics", "Optional[List[str]]", nb::none()).at("exclude_col", "Optional[str]", nb::none()).returns("Dict[str, Any]"),
              &run_chains,
              "Compares every state of the four chains with its parent.");
}

void def_single_chain_differential(ClassNs &ns) {
    ns.staticmethod("run_full_chain_analysis",
                    Sig().at("chain", kChain).at("metrics", "Optional[List[str]]", nb::none())
                        .at("exclude_col", "Optional[str]", nb::none()).at("target_name", "Optional[str]", nb::none())
                        .returns("Dict[int, Any]"), &run_single_chain,
                    "Compares every state of one chain with its parent.");
    // Registered under the name that run_single_chain looks up on the class.
    ns.staticmethod("_compute_for_parent_child",
                    Sig().at("child_df", "pd.DataFrame").at("parent_df", "pd.DataFrame").at("metrics", "List[str]")
                        .at("exclude_col", "Optional[str]", nb::none()).at("target_name", "str", nb::str("target"))
                        .returns("Dict[str, Any]"), &compute_for_parent_child);
}

}  // namespace

ZQ_MODULE(init_engine_rca_data_diff_chain_differential, "zorq_quorvel.engine.rca.data_diff.chain_differential") {
    from_import(m, "zorq_quorvel.engine.rca.data_diff.data_differential", {"DataDifferential"});
    ClassNs chains(m, "ChainDifferential", "Compares each state of a model's four lineage chains with its parent.");
    def_chain_differential(chains);
    m.attr("ChainDifferential") = chains.make();
    ClassNs single(m, "SingleChainDifferential", "Compares each state of one lineage chain with its parent.");
    def_single_chain_differential(single);
    data_diff::single_chain_differential_class.define(m, single.make());
}
