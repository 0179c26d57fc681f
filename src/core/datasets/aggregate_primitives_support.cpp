// The aggregate primitives' table (see aggregate_primitives_support.h).
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/backend.h"

#include <cmath>
#include <map>

namespace zq::primitives {

const char *const kEveryRowNote =
    "It reads every row of both datasets, on every back end: on Spark datasets its counts and\n"
    "statistics are Spark aggregations (a fixed number of Spark jobs however many columns it\n"
    "compares) and only aggregates reach the driver (counts per bucket, category or cell, the few\n"
    "order statistics of a quantile, the rows of the few buckets that can hold a Kolmogorov-Smirnov\n"
    "statistic); no row is left out unless a sample is asked for.";

const char *const kTrainingRowsNote =
    "It reads every training row, on every back end: on Spark datasets Pearson's coefficients\n"
    "(pearsons, pointbiserial) are one Spark aggregation of the columns' moments, and every other\n"
    "measure is called on the driver on the rows rebuilt from one grouped count of each pair of\n"
    "columns' values (each pair of values once, with its rows), a fixed number of Spark jobs however\n"
    "many features; no row is sampled.";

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

nb::dict conditional_counts(nb::handle base, nb::handle comparison, nb::handle features, nb::handle number_of_bins,
                            const Sample &sample) {
    bool whole = PyLong_Check(number_of_bins.ptr()) && !PyBool_Check(number_of_bins.ptr());
    if (!whole || !py_gt(number_of_bins, nb::int_(0)) || py_gt(number_of_bins, nb::int_(kMostBins)))
        raise_value_error("number_of_bins must be a whole number of bins from 1 to " + std::to_string(kMostBins) +
                          ", not " + zq::repr(number_of_bins) + ".");
    return backend_of(base).conditional_counts(base, comparison, features, number_of_bins, sample);
}

std::vector<nb::object> associations(nb::handle dataset, const std::vector<Association> &asked) {
    if (asked.empty()) return {};
    return backend_of(dataset).associations(dataset, asked);
}

std::vector<double> bin_levels(int64_t bins) {
    std::vector<double> levels;
    for (int64_t bin = 0; bin < bins; ++bin) levels.push_back((double)bin / (double)bins);
    return levels;
}

std::vector<QuantileRead> quantile_reads(int64_t count, const std::vector<double> &levels) {
    std::vector<QuantileRead> reads;
    for (double level : levels) {
        // numpy: the virtual index (n - 1) * q, its floor and the next
        // position, both the last one from n - 1 on and the first below 0;
        // the weight is the index less the position read first (-1 for the
        // last, which weighs two equal values alike)
        const double virtual_index = (double)(count - 1) * level;
        QuantileRead read;
        double previous = std::floor(virtual_index);
        if (virtual_index >= (double)(count - 1)) {
            read.previous = read.next = count - 1;
            previous = -1.0;
        } else if (virtual_index < 0.0) {
            read.previous = read.next = 0;
            previous = 0.0;
        } else {
            read.previous = (int64_t)previous;
            read.next = read.previous + 1;
        }
        read.weight = virtual_index - previous;
        reads.push_back(read);
    }
    return reads;
}

double quantile_between(double previous, double next, double weight) {
    const double difference = next - previous;
    // numpy's _lerp: from the nearer end
    if (weight >= 0.5) return next - difference * (1.0 - weight);
    return previous + difference * weight;
}

}  // namespace zq::primitives
