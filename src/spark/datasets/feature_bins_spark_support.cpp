// Binning the features of a Spark segment search (see
// feature_bins_spark_support.h).
#include "spark/datasets/feature_bins_spark_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <cmath>

namespace zq::spark_feature_bins {

namespace {

namespace A = zq::primitives;

const nb::object &F() { return spark::functions(); }
nb::object col(const std::string &name) { return F().attr("col")(nb::str(name.c_str(), name.size())); }
nb::object lit(nb::handle value) { return F().attr("lit")(value); }

}  // namespace

std::string feature_alias(size_t i) { return "_f" + std::to_string(i); }
std::string bin_alias(size_t i) { return "_b" + std::to_string(i); }

bool numeric_type(nb::handle type_name) {
    for (const char *kind : {"byte", "short", "integer", "long", "float", "double"})
        if (py_eq(type_name, nb::str(kind))) return true;
    return false;
}

nb::object missing_test(const nb::object &c, bool numeric) {
    nb::object missing = c.attr("isNull")();
    return numeric ? nb::object(missing | F().attr("isnan")(c)) : missing;
}

nb::object present(const nb::object &c, bool numeric) { return missing_test(c, numeric).attr("__invert__")(); }

void find_feature_bins(const nb::object &picked, const std::vector<nb::object> &features,
                       const std::vector<bool> &categorical, const std::vector<bool> &numeric, int64_t bins,
                       int64_t exact_up_to, const nb::list &extra, bool keep_values,
                       std::vector<A::BinnedFeature> &binned, nb::object &first) {
    nb::list fractions;
    for (int64_t k = 1; k < bins; ++k) fractions.append(nb::float_((double)k / (double)bins));
    nb::list aggregations;
    aggregations.append(F().attr("count")(lit(nb::int_(1))));
    for (nb::handle aggregation : extra) aggregations.append(aggregation);
    for (size_t i = 0; i < features.size(); ++i) {
        nb::object c = col(feature_alias(i));
        if (categorical[i]) {
            aggregations.append(F().attr("collect_set")(F().attr("when")(present(c, numeric[i]), c)));
        } else {
            nb::object value = F().attr("when")(present(c, true), c.attr("cast")("double"));
            aggregations.append(F().attr("approx_count_distinct")(value));
            aggregations.append(F().attr("percentile_approx")(value, fractions, nb::int_(10000)));
        }
    }
    first = call_kw(picked.attr("agg"), nb::tuple(aggregations), nb::dict()).attr("collect")()[0];
    binned.assign(features.size(), A::BinnedFeature());
    std::vector<size_t> few;
    Py_ssize_t at = 1 + (Py_ssize_t)py_len(extra);
    nb::object sorted = imp("builtins.sorted");
    for (size_t i = 0; i < features.size(); ++i) {
        A::BinnedFeature &feature = binned[i];
        feature.name = features[i];
        feature.categorical = categorical[i];
        if (categorical[i]) {
            nb::object values = getitem(first, at++);
            feature.values = nb::borrow<nb::list>(sorted(values.is_none() ? nb::object(nb::list()) : values));
            continue;
        }
        nb::object distinct = getitem(first, at++), quantiles = getitem(first, at++);
        if (!distinct.is_none() && nb::cast<int64_t>(nb::int_(distinct)) <= exact_up_to + exact_up_to / 4)
            few.push_back(i);
        std::vector<double> bounds;
        if (!quantiles.is_none())
            for (nb::handle q : quantiles)
                if (!q.is_none()) bounds.push_back(nb::cast<double>(nb::float_(q)));
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        bounds.push_back(INFINITY);
        feature.bounds = bounds;
    }
    if (few.empty()) return;
    // one more: the distinct values of the continuous features that hold few
    nb::list sets;
    for (size_t i : few) {
        nb::object c = keep_values ? col(feature_alias(i)) : col(feature_alias(i)).attr("cast")("double");
        sets.append(F().attr("collect_set")(F().attr("when")(present(c, true), c)));
    }
    nb::object found = call_kw(picked.attr("agg"), nb::tuple(sets), nb::dict()).attr("collect")()[0];
    for (size_t k = 0; k < few.size(); ++k) {
        nb::object values = getitem(found, (Py_ssize_t)k);
        if (values.is_none() || (int64_t)py_len(values) > exact_up_to) continue;
        std::vector<double> exact;
        if (keep_values) {
            nb::list ascending = nb::borrow<nb::list>(sorted(values));
            for (nb::handle value : ascending) exact.push_back(nb::cast<double>(nb::float_(value)));
            if (exact.empty()) {
                exact.push_back(0.0);
                ascending.append(nb::float_(0.0));
            }
            binned[few[k]].values = ascending;
        } else {
            for (nb::handle value : values) exact.push_back(nb::cast<double>(nb::float_(value)));
            std::sort(exact.begin(), exact.end());
            if (exact.empty()) exact.push_back(0.0);
        }
        binned[few[k]].bounds = exact;
        binned[few[k]].exact = true;
    }
}

}  // namespace zq::spark_feature_bins
