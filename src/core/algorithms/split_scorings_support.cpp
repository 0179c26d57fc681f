// The registry of natively known split scorings.
#include "core/algorithms/split_scorings_support.h"

#include <utility>
#include <vector>

namespace zq::trees {

namespace {
struct AccuracyScoring {
    nb::object score_split_function;
    HitsProvider provider;
};
std::vector<AccuracyScoring> &accuracy_scorings() {
    // kept for the life of the process, never destroyed after the interpreter
    static auto *scorings = new std::vector<AccuracyScoring>();
    return *scorings;
}
}  // namespace

void register_accuracy_scoring(nb::handle score_split_function, HitsProvider provider) {
    accuracy_scorings().push_back(AccuracyScoring{nb::borrow(score_split_function), std::move(provider)});
}

nb::object accuracy_hits_of(nb::handle tree) {
    nb::object scorer = nb::getattr(tree.type(), "score_split", nb::none());
    for (AccuracyScoring &scoring : accuracy_scorings())
        if (scoring.score_split_function.is(scorer)) return scoring.provider(tree);
    return nb::none();
}

namespace {
struct PsiScoring {
    nb::object score_split_function;
    BinsProvider provider;
};
std::vector<PsiScoring> &psi_scorings() {
    static auto *scorings = new std::vector<PsiScoring>();
    return *scorings;
}
}  // namespace

void register_psi_scoring(nb::handle score_split_function, BinsProvider provider) {
    psi_scorings().push_back(PsiScoring{nb::borrow(score_split_function), std::move(provider)});
}

HeldBinPlan psi_bins_of(nb::handle tree) {
    nb::object scorer = nb::getattr(tree.type(), "score_split", nb::none());
    for (PsiScoring &scoring : psi_scorings())
        if (scoring.score_split_function.is(scorer)) return scoring.provider(tree);
    return nullptr;
}

}  // namespace zq::trees
