// The bias differences over the aggregate primitives (see group_differences_support.h).
#include "core/metrics/group_differences_support.h"
#include "core/metrics/bias/metrics.h"
#include "core/metrics/metrics.h"

#include <cmath>
#include <limits>

namespace zq::metrics {

namespace {

namespace A = zq::primitives;

// None marks a metric that the grouped counts cannot answer; bias_differences then takes it
// through metric_diff.
enum class Rate { DemographicParity, TruePositive, TrueNegative, None };

// Matches by object identity, not by name, so another function that merely shares a built-in's
// name gets None and goes through metric_diff. Equal opportunity and the true-positive half of
// equal odds are the same rate.
Rate rate_of(nb::handle metric) {
    if (metric.is(demographic_parity_function.get())) return Rate::DemographicParity;
    if (metric.is(equal_odds_tpr_function.get()) || metric.is(equal_opportunity_function.get())) return Rate::TruePositive;
    if (metric.is(equal_odds_tnr_function.get())) return Rate::TrueNegative;
    return Rate::None;
}

// a == b as the metrics' element-wise comparison gives it for one value; a
// missing value equals nothing
bool same(nb::handle a, nb::handle b) {
    if (a.is_none() || b.is_none()) return false;
    // Ruled out before comparing, because pandas.NA == x yields NA, which has no truth value.
    if (truthy(imp("pandas.isna")(a)) || truthy(imp("pandas.isna")(b))) return false;
    PyObject *answer = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    // Values that cannot be compared count as unequal; the pending Python error has to be cleared
    // before the next interpreter call.
    if (answer == nullptr) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 1;
}

// One group's tallies.
struct Tally {
    int64_t rows = 0, predicted_positive = 0, positives = 0, true_positives = 0, negatives = 0, true_negatives = 0;
};

// An empty denominator gives NaN rather than 0, so a group without rows, or without labels of the
// needed kind, makes the whole difference NaN.
double share(int64_t part, int64_t whole) {
    return whole == 0 ? std::numeric_limits<double>::quiet_NaN() : (double)part / (double)whole;
}

// With 40 rows of which 10 are predicted positive, demographic parity is 10 / 40 = 0.25.
double rate_value(const Tally &t, Rate rate) {
    switch (rate) {
        case Rate::DemographicParity: return share(t.predicted_positive, t.rows);
        case Rate::TruePositive: return share(t.true_positives, t.positives);
        case Rate::TrueNegative: return share(t.true_negatives, t.negatives);
        default: return std::numeric_limits<double>::quiet_NaN();
    }
}

// Absent parameters and absent attributes both read as None, which same() matches with nothing.
nb::object field(nb::handle bias_params, const char *name) {
    return bias_params.is_none() ? nb::none() : nb::getattr(bias_params, name, nb::none());
}

// The privileged and the unprivileged group's tallies from the cells: a
// protected value is in a group as numpy.isin finds it there.
std::array<Tally, 2> tallies(const BiasRows &in, const A::Sample &sample, const CellCheck &check) {
    std::vector<A::OutcomeCell> cells = A::outcome_counts(in.dataset, in.rows, sample);
    // Runs before any tally is made, so a check that throws stops the computation here.
    if (check) check(cells);
    nb::object positive = field(in.bias_params, "positive_outcome_label");
    nb::object negative = field(in.bias_params, "negative_outcome_label");
    std::array<Tally, 2> out;
    if (cells.empty()) return out;
    nb::list groups;
    for (const A::OutcomeCell &cell : cells) groups.append(cell.group);
    // The object dtype keeps each protected value as it is; left to choose, numpy would turn a mix
    // such as 1 and "a" into strings, and 1 would no longer match.
    nb::object values = kw_call(imp("numpy.asarray"), {groups}, {{"dtype", imp("builtins.object")}});
    nb::object isin = imp("numpy.isin");
    // Membership is asked once for all cells, and entry i of each list answers for cells[i]. The
    // two sides are independent: a value listed in both groups counts in both, one listed in
    // neither counts nowhere.
    nb::object member[2] = {isin(values, field(in.bias_params, "privileged")).attr("tolist")(),
                            isin(values, field(in.bias_params, "unprivileged")).attr("tolist")()};
    for (size_t i = 0; i < cells.size(); ++i) {
        const A::OutcomeCell &cell = cells[i];
        const bool positive_label = same(cell.label, positive), negative_label = same(cell.label, negative);
        // A label that is neither outcome is never right, though its rows still count towards
        // demographic parity.
        const bool right = (positive_label || negative_label) && same(cell.prediction, cell.label);
        const bool predicted_positive = same(cell.prediction, positive);
        for (int side = 0; side < 2; ++side) {
            if (!truthy(getitem(member[side], (Py_ssize_t)i))) continue;
            Tally &t = out[side];
            // Each cell stands for many rows, so its count is added, not 1. With outcomes 1 and 0,
            // a cell of 5 rows predicted 1 but labelled 0 adds 5 to rows, predicted_positive and
            // negatives, and nothing to true_negatives.
            t.rows += cell.rows;
            if (predicted_positive) t.predicted_positive += cell.rows;
            if (positive_label) {
                t.positives += cell.rows;
                if (right) t.true_positives += cell.rows;
            }
            if (negative_label) {
                t.negatives += cell.rows;
                if (right) t.true_negatives += cell.rows;
            }
        }
    }
    return out;
}

// Calls metric_diff with keywords only and takes the entry under the metric's own name from the
// dict it returns; that result is signed, hence the absolute value.
nb::object difference_of(nb::handle metric, const A::ScoredRows &rows, nb::handle bias_params) {
    nb::object by_name = kw_call(metric_diff_function.get(), {},
                                 {{"metric", metric},
                                  {"data", rows.data},
                                  {"pred", rows.predictions},
                                  {"label", rows.labels},
                                  {"positive_outcome_label", field(bias_params, "positive_outcome_label")},
                                  {"negative_outcome_label", field(bias_params, "negative_outcome_label")},
                                  {"protected", rows.groups},
                                  {"privileged", field(bias_params, "privileged")},
                                  {"unprivileged", field(bias_params, "unprivileged")}});
    return checked(PyNumber_Absolute(getitem(by_name, metric.attr("__name__")).ptr()));
}

}  // namespace

// Both the grouped count and the row fetch are put off until a metric needs them, then shared by
// the later ones. Results are keyed by __name__, so of two metrics with the same name the last one
// stands.
nb::dict bias_differences(const BiasRows &in, nb::handle metric_functions, const A::Sample &sample,
                          const CellCheck &check) {
    nb::dict values;
    bool counted = false, fetched = false;
    std::array<Tally, 2> groups;
    A::ScoredRows local;
    for (nb::handle metric : metric_functions) {
        nb::object name = metric.attr("__name__");
        Rate rate = rate_of(metric);
        if (rate != Rate::None) {
            // The check is called only from here, so a list without any of the built-in rates
            // never triggers it.
            if (!counted) groups = tallies(in, sample, check);
            counted = true;
            // Rates of 0.75 and 0.5 give 0.25 whichever group is higher; NaN on either side stays
            // NaN.
            values[name] = nb::float_(std::fabs(rate_value(groups[0], rate) - rate_value(groups[1], rate)));
            continue;
        }
        // metric_diff answers this one without reading a row
        if (py_eq(name, nb::str("individual_fairness_cf"))) {
            values[name] = difference_of(metric, in.rows, in.bias_params);
            continue;
        }
        if (!fetched) local = A::scored_rows(in.dataset, in.rows, sample);
        fetched = true;
        values[name] = difference_of(metric, local, in.bias_params);
    }
    return values;
}

}  // namespace zq::metrics
