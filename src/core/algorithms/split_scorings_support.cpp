// The registry of natively known split scorings.
#include "core/algorithms/split_scorings_support.h"

#include <nanobind/ndarray.h>

#include <cmath>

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

std::vector<AccuracyScoring> &rate_scorings() {
    static auto *scorings = new std::vector<AccuracyScoring>();
    return *scorings;
}

nb::object provided_by(std::vector<AccuracyScoring> &scorings, nb::handle tree) {
    nb::object scorer = nb::getattr(tree.type(), "score_split", nb::none());
    for (AccuracyScoring &scoring : scorings)
        if (scoring.score_split_function.is(scorer)) return scoring.provider(tree);
    return nb::none();
}
}  // namespace

void register_accuracy_scoring(nb::handle score_split_function, HitsProvider provider) {
    accuracy_scorings().push_back(AccuracyScoring{nb::borrow(score_split_function), std::move(provider)});
}

nb::object accuracy_hits_of(nb::handle tree) { return provided_by(accuracy_scorings(), tree); }

void register_rate_scoring(nb::handle score_split_function, HitsProvider provider) {
    rate_scorings().push_back(AccuracyScoring{nb::borrow(score_split_function), std::move(provider)});
}

nb::object rate_codes_of(nb::handle tree) { return provided_by(rate_scorings(), tree); }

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

// Whether NumPy's logarithm of 1.0 is +0.0 (as IEEE arithmetic asks): a
// term whose two shares are equal is then (e - a) x log(1) = +0.0 whatever
// the logarithm, and measure_psi_sides leaves such cells out of NumPy's call.
bool numpy_log_of_one_is_zero() {
    static const bool zero = [] {
        nb::object ones = imp("numpy.ones")(64, nb::arg("dtype") = imp("numpy.float64"));
        nb::object logs = imp("numpy.ascontiguousarray")(imp("numpy.log")(ones));
        auto values = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(logs);
        for (size_t i = 0; i < values.shape(0); ++i)
            if (!(values.data()[i] == 0.0) || std::signbit(values.data()[i])) return false;
        return values.shape(0) == 64;
    }();
    return zero;
}

}  // namespace zq::trees
