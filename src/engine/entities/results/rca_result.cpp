// Module zorq_quorvel.engine.entities.results.rca_result: the results of one
// root-cause run, one test result per visited pair of graph node and test
// context.
#include "host/pydantic_models.h"

using namespace zq;
using namespace zq::pyd;

ZQ_MODULE(init_engine_entities_results_rca_result, "zorq_quorvel.engine.entities.results.rca_result") {
    nb::object result_class = import_module("zorq_quorvel.engine.entities.results").attr("EntityTestResult");
    nb::object context_class = import_module("zorq_quorvel.engine.entities.rca_config").attr("ZorqTestContext");
    m.attr("EntityTestResult") = result_class;
    m.attr("ZorqTestContext") = context_class;
    nb::object key = getitem(imp("builtins.tuple"), nb::make_tuple(imp("builtins.str"), context_class));
    m.attr("RCAResults") = create_model(m, "RCAResults", {{"results", dict_of(key, result_class), nb::object()}},
                                        nb::handle(), "The RCA Results dataclass.");
}
