// Module zorq_quorvel.engine.rca.data_diff.helpers_differential: the two ends
// of the data differential. At the start, the last model of a code scan and
// the lineage chains of its data; at the end, report tables flattened out of
// a chain run and the moment tests written to the log.
#include "host/host.h"

#include <string>
#include <unordered_set>

using namespace zq;

namespace {

// Serves both ends of a comparison run. get_model_chains picks the last model of a scan and
// follows its validation and training data up through the parent links, giving the lineage chains.
// The extract functions share for_each_table, which visits the non-empty tables of one metric in
// nested chain and step results, and flatten them into one frame with a row per feature.
// print_moments_significance logs a similar nesting that holds the tables directly under each
// step.
const char *kModule = "zorq_quorvel.engine.rca.data_diff.helpers_differential";

// The states from `final_state` up to a state without parents, following the
// first parent of each. A cycle of parent links ends at the first state met
// again, so the walk always terminates.
nb::list gather_parent_chain(nb::handle final_state) {
    nb::list chain;
    // Holds bare pointers, so identity decides, not Python equality. They stay valid because the
    // chain list owns a reference to each state added here.
    std::unordered_set<PyObject *> seen;
    nb::object current = nb::borrow(final_state);
    // insert reports false for a state already met, which ends the walk: A with parent B, whose
    // parent is A, gives A, B. A final_state of None gives an empty list.
    while (!current.is_none() && seen.insert(current.ptr()).second) {
        chain.append(current);
        nb::object parents = current.attr("parent");
        if (py_len(parents) == 0) break;
        // Taking the first item through an iterator needs no indexing, so the collection of
        // parents may be of a kind that has none.
        current = nb::iter(parents).attr("__next__")();
    }
    return chain;
}

// None stands for an empty collection, which gather_parent_chain turns into an empty chain.
nb::object first_or_none(nb::handle states) {
    if (py_len(states) == 0) return nb::none();
    return getitem(states, 0);
}

nb::tuple get_model_chains(nb::handle res) {
    // Index -1 takes the last model, so the scan must have found at least one.
    nb::object last_model = getitem(res.attr("get_models")(), -1);
    // Copied into a list so that it can be indexed whatever iterable it is; the first name
    // identifies the model.
    nb::object name = getitem(nb::list(nb::handle(last_model.attr("names"))), 0);
    nb::object model = res.attr("get_model_state")(name);
    // An unresolved model still gives five items, so callers can unpack the result the same way in
    // both cases.
    if (model.is_none()) return nb::make_tuple(nb::none(), nb::list(), nb::list(), nb::list(), nb::list());
    // The order is model, validation data, validation labels, training data, training labels. The
    // validation attributes are collections of which the first state is used; the training
    // attributes are passed on as single states.
    return nb::make_tuple(model, gather_parent_chain(first_or_none(model.attr("validation_dataset"))),
                          gather_parent_chain(first_or_none(model.attr("validation_labels"))),
                          gather_parent_chain(model.attr("training_dataset")),
                          gather_parent_chain(model.attr("training_labels")));
}

// The steps' tables stored under `metric`: (chain name, step index, table)
// for every step whose differences hold one.
template <class Visit>
void for_each_table(nb::handle raw_results, const char *metric, Visit visit) {
    for (nb::handle chain : raw_results.attr("items")()) {
        auto [chain_name, chain_steps] = unpack_to<2>(chain);
        for (nb::handle step : chain_steps.attr("items")()) {
            auto [step_index, step_record] = unpack_to<2>(step);
            // Steps without diffs fall back to an empty dict and are skipped by the next check.
            nb::object diffs = step_record.attr("get")("diffs", nb::dict());
            if (!py_contains(diffs, nb::str(metric))) continue;
            nb::object table = getitem(diffs, nb::str(metric));
            // Skips results that are no frame, such as None, so a visitor can rely on a frame with
            // at least one row.
            if (!zq::isinstance(table, imp("pandas.DataFrame")) || truthy(table.attr("empty"))) continue;
            visit(chain_name, step_index, table);
        }
    }
}

nb::object nan() { return nb::float_(NAN); }

nb::object extract_cv_significance(nb::handle raw_results) {
    nb::list rows;
    for_each_table(raw_results, "cv", [&rows](nb::handle chain, nb::handle step, nb::handle table) {
        for (nb::handle labelled : table.attr("iterrows")()) {
            // iterrows yields pairs of index label and row. The label is ignored here, as the
            // feature name is read from a column.
            nb::object row = labelled[1];
            nb::dict record;
            record["chain"] = chain;
            record["step"] = step;
            // Missing columns get placeholders, so each record has the same keys: "?" for the
            // name, NaN for the p-value and 0, not significant, for the flag.
            record["feature"] = row.attr("get")("feature", "?");
            record["p_value"] = row.attr("get")("p_value", nan());
            record["significant_10"] = row.attr("get")("significant_10", 0);
            rows.append(record);
        }
    });
    return imp("pandas.DataFrame")(rows);
}

nb::object extract_target_corr_info(nb::handle raw_results) {
    static const char *columns[] = {"child_corr", "parent_corr", "z_diff", "z_stat", "p_value", "n_child", "n_parent"};
    nb::list rows;
    for_each_table(raw_results, "target_corr", [&rows](nb::handle chain, nb::handle step, nb::handle table) {
        for (nb::handle labelled : table.attr("iterrows")()) {
            nb::dict record;
            record["chain"] = chain;
            record["step"] = step;
            // Here the feature is the index label, unlike in the coefficient-of-variation tables.
            record["feature"] = labelled[0];
            for (const char *column : columns) record[column] = labelled[1].attr("get")(column, nan());
            rows.append(record);
        }
    });
    // With no matching table this is a frame without rows and without columns, so callers should
    // check for empty before selecting a column.
    return imp("pandas.DataFrame")(rows);
}

void print_moments_significance(nb::handle significance_dict) {
    nb::object log = logger(kModule);
    log.attr("info")("\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ===");
    for (nb::handle chain : significance_dict.attr("items")()) {
        auto [chain_name, chain_steps] = unpack_to<2>(chain);
        for (nb::handle step : chain_steps.attr("items")()) {
            auto [step_index, table] = unpack_to<2>(step);
            std::string where = "Chain: " + str(chain_name) + ", Step: " + str(step_index);
            // An empty table gets a line of its own, so a step that was not tested still shows up
            // in the log.
            if (truthy(table.attr("empty"))) {
                log.attr("info")(where + " -> No data or no parent above this step");
                continue;
            }
            log.attr("info")("\n" + where);
            log.attr("info")("\n" + str(table));
        }
    }
}

// ------------------------------------------------------------ binding

void def_chains(nb::module_ &m) {
    // The attribute name and the name given to fn are written separately and have to be kept the
    // same.
    m.attr("gather_parent_chain") =
        fn(m, "gather_parent_chain", Sig().at("final_state", "Optional[AbstractDataState]").returns("List[AbstractDataState]"),
           &gather_parent_chain,
           {"", "", "The states from the given one up to its root, along the first parent of each."});
    m.attr("get_model_chains") =
        fn(m, "get_model_chains", Sig().at("res", "AbstractCodeScannerResult").returns("tuple"), &get_model_chains,
           {"", "", "The last model of the scan and the lineage chains of its validation and training data."});
}

void def_reports(nb::module_ &m) {
    m.attr("extract_cv_significance") =
        fn(m, "extract_cv_significance", Sig().at("raw_results", "Dict[str, Any]").returns("pd.DataFrame"),
           &extract_cv_significance,
           {"", "", "One row per feature of every coefficient-of-variation table of a chain run."});
    m.attr("extract_target_corr_info") =
        fn(m, "extract_target_corr_info", Sig().at("raw_results", "Dict[str, Any]").returns("pd.DataFrame"),
           &extract_target_corr_info,
           {"", "", "One row per feature of every target-correlation table of a chain run."});
    m.attr("print_moments_significance") =
        fn(m, "print_moments_significance", Sig().at("significance_dict", "Dict[str, Any]").returns(nb::none()),
           &print_moments_significance,
           {"", "", "Logs the moment tests of every chain step."});
}

}  // namespace

ZQ_MODULE(init_engine_rca_data_diff_helpers_differential, "zorq_quorvel.engine.rca.data_diff.helpers_differential") {
    m.attr("logger") = logger(kModule);
    def_chains(m);
    def_reports(m);
}
