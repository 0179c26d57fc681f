// Module zorq_quorvel.engine.implementations.test_recommenders.univariate_test_recommender:
// univariate tests for a data state that has a numeric column.
//
// Whether the state has a numeric column is decided once per call from the
// dtypes of the captured pandas object, without copying it; other kinds of
// data are read through the state's frame once.
#include "engine/interfaces/test_recommenders/base_test_recommender.h"
#include "engine/interfaces/test_recommenders/recommender_steps_support.h"

using namespace zq;
using namespace zq::recommenders;

namespace {

bool has_numeric_column(nb::handle state) {
    nb::object is_numeric = imp("pandas.api.types.is_numeric_dtype");
    nb::object value = state.attr("value");
    if (zq::isinstance(value, imp("pandas.Series"))) return truthy(is_numeric(value.attr("dtype")));
    nb::object frame = zq::isinstance(value, imp("pandas.DataFrame")) ? value : nb::object(state.attr("dataframe"));
    for (nb::handle dtype : frame.attr("dtypes"))
        if (truthy(is_numeric(dtype))) return true;
    return false;
}

nb::object bound_copy(nb::handle config, nb::handle state) {
    nb::object copy = deep_copy(config);
    copy.attr("update_parameters")(state, "dataset");
    return copy;
}

nb::object recommend(nb::handle self, nb::handle state, [[maybe_unused]] nb::handle target_state) {
    nb::list recommended;
    if (state.is_none()) return recommended;
    int numeric = -1;  // not decided yet
    for (nb::handle config : candidates(self, "UNIVARIATE")) {
        if (!py_eq(config.attr("number_of_datasets_required"), nb::int_(1))) continue;
        if (numeric < 0) numeric = has_numeric_column(state) ? 1 : 0;
        if (numeric == 1) recommended.append(bound_copy(config, state));
    }
    return distinct(recommended);
}

}  // namespace

ZQ_MODULE(init_engine_implementations_test_recommenders_univariate_test_recommender, "zorq_quorvel.engine.implementations.test_recommenders.univariate_test_recommender") {
    nb::object base = base_test_recommender_class.get();
    ClassNs ns(m, "UnivariateTestRecommender", "A method that returns test recommendations for univariate data sets.");
    ns.attr("input_state_type", data_state_class());
    ns.method("recommend",
              Sig().self().at("state", "AbstractDataState")
                  .at("target_state", "AbstractDataState | list[AbstractDataState] | None", nb::none())
                  .returns("list[EntityTest]"), &recommend);
    m.attr("UnivariateTestRecommender") = ns.make_abc(nb::make_tuple(base));
}
