// Binding the concrete datasets' own members from the table each class fills
// (concrete_members_support.h): the parameter names, their order, the plain
// annotations and the documentation are written here once.
#include "core/datasets/concrete_members_support.h"

#include "core/datasets/dataset_arguments_support.h"

#include <utility>

namespace zq::datasets {

namespace {

// the member's documentation; none of the four carries one of its own
constexpr const char *kFilterDoc = nullptr;
constexpr const char *kCompareFeatureDoc = nullptr;
constexpr const char *kCachePredictionsDoc = nullptr;
constexpr const char *kPredictionsCacheDoc = nullptr;

// `sig` with the return annotation `returns` when it is given
Sig returning(Sig sig, const nb::object &returns) {
    if (returns.is_valid()) sig.returns(returns);
    return sig;
}

Sig compare_feature_sig(const ConcreteMembers &members) {
    Sig sig = Sig().self().a("other_dataset");
    if (members.other_dataset_annotation.is_valid()) sig.ann(members.other_dataset_annotation);
    sig.at("afeature", "str");
    return returning(std::move(sig), members.compare_feature_returns);
}

Sig filter_sig(const ConcreteMembers &members) {
    nb::object segments = dataset_segments();
    return Sig().self().at("condition", "str").a("dataset_segment", segments.attr("ALL")).ann(segments)
        .returns(nb::str(members.dataset_class));
}

Sig cache_predictions_sig(const ConcreteMembers &members) {
    Sig sig = Sig().self().a("predictions");
    if (members.predictions_annotation.is_valid()) sig.ann(members.predictions_annotation);
    sig.at("prediction_name", "str");
    if (members.condition_default.is_valid())
        sig.at("condition", "str", members.condition_default);
    else
        sig.at("condition", "str");
    return sig.returns(nb::none());
}

}  // namespace

void bind_concrete_members(ClassNs &ns, const ConcreteMembers &members) {
    ns.method("compare_feature", compare_feature_sig(members), members.compare_feature, kCompareFeatureDoc);
    ns.method("filter", filter_sig(members), members.filter, kFilterDoc);
    ns.method("cache_predictions", cache_predictions_sig(members), members.cache_predictions, kCachePredictionsDoc);
    ns.method("get_predictions_cache", returning(Sig().self(), members.predictions_cache_returns),
              members.get_predictions_cache, kPredictionsCacheDoc);
}

}  // namespace zq::datasets
