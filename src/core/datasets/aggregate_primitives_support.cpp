// The aggregate primitives' table (see aggregate_primitives_support.h).
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/backend.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace zq::primitives {

const char *const kEveryRowNote =
    "It reads every row of both datasets, on every back end: on Spark datasets its counts and\n"
    "statistics are Spark aggregations (a fixed number of Spark jobs however many columns it\n"
    "compares) and only per-bucket counts and the rows of the few buckets that can hold a\n"
    "Kolmogorov-Smirnov statistic reach the driver; no row is left out unless a sample is asked for.";

Pooled pooled(const PairSummary &pair) {
    Pooled out;
    const ColumnSummary &a = pair[0], &b = pair[1];
    const double na = (double)a.finite(), nb_ = (double)b.finite();
    out.count = a.finite() + b.finite();
    out.lowest = std::min(a.lowest, b.lowest);
    out.highest = std::max(a.highest, b.highest);
    if (out.count == 0) return out;
    const double n = na + nb_;
    out.mean = (na * a.mean + nb_ * b.mean) / n;
    const double delta = b.mean - a.mean;
    double squares = a.squares + b.squares;
    if (na > 0 && nb_ > 0) squares += delta * delta * na * nb_ / n;
    out.sigma = std::sqrt(squares / n);
    return out;
}

namespace {

std::map<std::string, Backend> &tables() {
    static std::map<std::string, Backend> registered;
    return registered;
}

std::string backend_key(nb::handle backend) { return zq::str(nb::getattr(backend, "name", backend)); }

}  // namespace

void register_backend(nb::handle backend, const Backend &table) { tables()[backend_key(backend)] = table; }

const Backend &backend_of(nb::handle dataset) {
    auto &registered = tables();
    if (!dataset.is_none() && nb::hasattr(dataset, "data_backend")) {
        auto found = registered.find(backend_key(dataset.attr("data_backend")));
        if (found != registered.end()) return found->second;
    }
    // any other dataset is read as the pandas datasets are (their module,
    // which the scans' modules load, registers their table)
    auto pandas = registered.find("PANDAS");
    if (pandas == registered.end())
        raise_type_error("No aggregates are registered for the back end of " + zq::repr(dataset) + ".");
    return pandas->second;
}

std::vector<PairSummary> summaries(nb::handle base, nb::handle comparison, const std::vector<ColumnRef> &columns,
                                   const Sample &sample) {
    if (columns.empty()) return {};
    return backend_of(base).summaries(base, comparison, columns, sample);
}

Sample sample_of(nb::handle sample_rows) {
    Sample sample;
    if (sample_rows.is_none()) return sample;
    bool whole = PyLong_Check(sample_rows.ptr()) && !PyBool_Check(sample_rows.ptr());
    if (!whole || !py_gt(sample_rows, nb::int_(0)))
        raise_value_error("sample_rows must be a positive whole number of rows or None (every row), not " +
                          zq::repr(sample_rows) + ".");
    sample.rows = py_gt(sample_rows, nb::int_(INT64_MAX / 2)) ? INT64_MAX / 2 : nb::cast<int64_t>(sample_rows);
    sample.seed = 0x5eed;
    return sample;
}

Counts counts(nb::handle base, nb::handle comparison, const Request &request) {
    if (request.numeric.empty() && request.categories.empty()) return Counts();
    return backend_of(base).counts(base, comparison, request);
}

bool holds_text(nb::handle dataset, const ColumnRef &column) { return backend_of(dataset).holds_text(dataset, column); }

std::vector<DistinctValues> distinct_values(nb::handle base, nb::handle comparison,
                                            const std::vector<ColumnRef> &columns, const Sample &sample) {
    if (columns.empty()) return {};
    return backend_of(base).distinct_values(base, comparison, columns, sample);
}

std::vector<nb::object> counted_values(nb::handle dataset, const std::vector<ColumnRef> &columns,
                                       const Sample &sample) {
    if (columns.empty()) return {};
    return backend_of(dataset).counted_values(dataset, columns, sample);
}

nb::list text_features(nb::handle dataset) { return backend_of(dataset).text_features(dataset); }

void merge_distinct(std::array<std::vector<std::pair<double, int64_t>>, 2> &sides, DistinctValues &out) {
    for (auto &side : sides) std::sort(side.begin(), side.end());
    size_t at[2] = {0, 0};
    while (at[0] < sides[0].size() || at[1] < sides[1].size()) {
        double value = std::numeric_limits<double>::infinity();
        for (int s = 0; s < 2; ++s)
            if (at[s] < sides[s].size()) value = std::min(value, sides[s][at[s]].first);
        int64_t counted[2] = {0, 0};
        for (int s = 0; s < 2; ++s)
            while (at[s] < sides[s].size() && sides[s][at[s]].first == value) counted[s] += sides[s][at[s]++].second;
        out.values.push_back(value);
        out.counts[0].push_back(counted[0]);
        out.counts[1].push_back(counted[1]);
    }
}

}  // namespace zq::primitives
