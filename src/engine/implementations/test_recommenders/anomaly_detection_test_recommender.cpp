// Module zorq_quorvel.engine.implementations.test_recommenders.anomaly_detection_test_recommender:
// `AnomalyDetectionTestRecommender` mines association rules from a captured
// data frame, has the language-model profiler judge the resulting
// expectations, and binds each returned test to the captured object.
#include "host/pydantic_models.h"
#include "engine/entities/test_config/entity_test.h"
#include "engine/anomaly_detection/core/wrapper_classes.h"
#include "engine/anomaly_detection/detectors/llm_data_profiler/llm_data_profiler.h"
#include "engine/anomaly_detection/detectors/rules_engine/rules_optimizer.h"
#include "engine/entities/scanner/base_state_objects.h"
#include "engine/interfaces/test_recommenders/base_test_recommender.h"
#include "host/host.h"
#include "host/secret_text.h"

#include <string>

using namespace zq;

namespace {

// Turns one captured frame into validated tests in a single pass: drop identifier columns, check
// the size, mine rules, let the profiler filter them, then write the object's id into each test.
// `recommend` is the entry point and guards the pass, turning ordinary Python errors into a log
// line and an empty list. Nothing is kept between calls; the engine, optimizer and profiler are
// built anew for each state that gets that far.
const long long kMinimumSampleSize = 1000;
// Support is the share of rows a pattern covers, so at the smallest accepted frame of 1000 rows
// this threshold amounts to 50 rows.
const double kMinimumSupport = 0.05;

// The state's frame without the identifier columns of its lineage.
nb::object frame_without_identifiers(nb::handle state) {
    nb::object frame = state.attr("dataframe");
    nb::object identifiers = state.attr("id_features_in_lineage");
    if (!truthy(identifiers)) return frame;
    // The lineage may name identifiers that this frame no longer has, and `drop` raises KeyError
    // for an unknown label, hence the intersection. With identifiers {user_id, order_id} and
    // columns user_id, amount and price, just user_id is dropped. `drop` returns a new frame, so
    // the state's own frame keeps its columns.
    nb::object present = imp("builtins.set")(identifiers) & imp("builtins.set")(frame.attr("columns"));
    return frame.attr("drop")(nb::arg("columns") = nb::list(present));
}

nb::object mine_and_profile(nb::handle state) {
    nb::object optimizer = rule_mining::param_optimizer_class.get()();
    nb::object frame = frame_without_identifiers(state);
    std::vector<nb::object> shape = unpack(frame.attr("shape"), 2);
    // Measured after the identifiers are gone: a 5000-row frame with one identifier and one other
    // column has shape (5000, 1) here and yields nothing. A frame of 1000 rows and 2 columns is
    // the smallest that goes on to mining.
    if (nb::cast<long long>(shape[1]) < 2 || nb::cast<long long>(shape[0]) < kMinimumSampleSize) return nb::list();
    nb::object engine =
        kw_call(rule_engines::rule_engine_class.get(), {}, {{"dataframe", frame}, {"optimizer", optimizer}});
    nb::object mined = kw_call(engine.attr("generate_expectations"), {},
                               {{"min_confidence_threshold", nb::float_(0.9)},
                                {"min_support_threshold", nb::float_(kMinimumSupport)}});
    nb::object profiler_class = data_profiler::data_profiler_class.get();
    // The profiler is given the state's captured value, not the reduced frame that the rules
    // engine mined.
    nb::object profiler = profiler_class(state.attr("value"));
    // Raised inside the guarded call, so a result of another type reaches the log through
    // `recommend` and not the caller.
    if (!nb::isinstance<nb::list>(mined)) raise_value_error("Unexpected output from rules engine");
    nb::list maps;
    // The mined tests are dumped to plain mappings for the filter; what it returns is validated
    // back into entity tests below.
    for (nb::handle test : mined) maps.append(test.attr("model_dump")());
    nb::object profiled = kw_call(profiler_class.attr("filter_expectations"), {},
                                  {{"expectations", maps}, {"profiler", profiler}});
    nb::object entity_test = test_config::entity_test_class.get();
    nb::list tests;
    for (nb::handle mapping : profiled) tests.append(pyd::validated(entity_test, mapping));
    // Binding comes after filtering and validation, so the object's id is written into the final
    // entities and is not part of what the profiler is handed.
    for (nb::handle test : tests) test.attr("parameters").attr("__setitem__")("dataset", state.attr("object_id"));
    return tests;
}

nb::object recommend(nb::handle self, nb::handle state, [[maybe_unused]] nb::handle target_state) {
    // A lazy state is turned away before its `dataframe` is read, and a state of another type
    // before `is_lazy` is asked for. Both checks stand outside the try block, so an error raised
    // by them reaches the caller.
    if (!zq::isinstance(state, self.attr("input_state_type")) || truthy(state.attr("is_lazy"))) return nb::list();
    try {
        return mine_and_profile(state);
    } catch (nb::python_error &error) {
        // Ordinary errors end in one log line; interruption and exit requests pass through.
        if (!error.matches(PyExc_Exception)) throw;
        // The error text goes through `mask` before it is joined into the message, because an
        // exception can quote the data or settings it failed on.
        self.attr("logger").attr("error")("Error " + secret_text::mask(str(error.value())) + " while finding recommendations for " +
                                          str(state.attr("names")) + ". No recommendations obtained.");
        return nb::list();
    }
}

}  // namespace

ZQ_MODULE(init_engine_implementations_test_recommenders_anomaly_detection_test_recommender,
          "zorq_quorvel.engine.implementations.test_recommenders.anomaly_detection_test_recommender") {
    // These attributes publish the values to Python. The functions above read the C++ constants,
    // so assigning to the attributes does not change the limits in use.
    m.attr("MININUM_SAMPLE_SIZE") = kMinimumSampleSize;
    m.attr("MININUM_SUPPORT") = kMinimumSupport;
    nb::object base = recommenders::base_test_recommender_class.get();
    ClassNs ns(m, "AnomalyDetectionTestRecommender", "Recommends data-pattern tests mined from a captured data frame.");
    ns.attr("input_state_type", scanner_states::abstract_data_state_class.get());
    ns.method("recommend", Sig().self().at("state", "State").at("target_state", "State | list[State] | None", nb::none())
                  .returns("list[EntityTest]"), &recommend,
              "Data-pattern tests mined from the state's frame, bound to its captured object.");
    m.attr("AnomalyDetectionTestRecommender") = ns.make_abc(nb::make_tuple(base));
}
