#include "kernels/ks_split.h"
#include "kernels/ks_distribution.h"
#include "kernels/parallel.h"
#include "kernels/split_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <vector>

namespace zq::kernels {

namespace {

// Counts of one side: per distinct reference value, plus missing values.
struct SideCounts {
    std::vector<int64_t> per_value;
    int64_t size = 0;
    int64_t missing = 0;
};

// SciPy's statistic between the reference and one side: the largest absolute
// difference of the two cdfs over the pooled values (every pooled value is a
// reference value); NaN when either sample holds a missing value.
double statistic(const KsReference &reference, const SideCounts &side) {
    if (reference.has_nan || side.missing > 0) return std::numeric_limits<double>::quiet_NaN();
    double largest = 0.0, smallest = 0.0;
    int64_t running = 0;
    const double side_size = static_cast<double>(side.size);
    for (size_t value = 0; value < side.per_value.size(); ++value) {
        running += side.per_value[value];
        double difference = reference.cdf[value] - static_cast<double>(running) / side_size;
        largest = std::max(largest, difference);
        smallest = std::min(smallest, difference);
    }
    double distance = std::max(largest, std::min(std::max(-smallest, 0.0), 1.0));
    // up to 10000 values per sample SciPy works out the exact p-value and
    // first rounds the statistic to the grid of 1 / lcm(n1, n2)
    const int64_t reference_size = static_cast<int64_t>(reference.size);
    if (std::max<int64_t>(reference_size, side.size) <= 10000) {
        int64_t divisor = std::gcd(reference_size, side.size);
        int64_t lcm = (reference_size / divisor) * side.size;
        double steps = std::nearbyint(distance * static_cast<double>(lcm));
        distance = steps * 1.0 / static_cast<double>(lcm);
    }
    return distance;
}

// The split rule: the running score starts at 0.0 and takes a side's
// statistic unless it is greater (so NaN replaces it).
double split_score(const KsReference &reference, const SideCounts &left, const SideCounts &right) {
    if (left.size + left.missing < 2 || right.size + right.missing < 2) return 0.0;
    double score = 0.0;
    for (const SideCounts *side : {&left, &right}) {
        double side_statistic = statistic(reference, *side);
        if (!(score > side_statistic)) score = side_statistic;
    }
    return score;
}

void add_row(SideCounts &side, int64_t rank, int64_t sign) {
    if (rank < 0)
        side.missing += sign;
    else {
        side.per_value[static_cast<size_t>(rank)] += sign;
        side.size += sign;
    }
}

}  // namespace

KsReference make_ks_reference(const int64_t *ranks, size_t rows, size_t distinct_count) {
    KsReference reference;
    std::vector<int64_t> counts(distinct_count, 0);
    for (size_t row = 0; row < rows; ++row) {
        if (ranks[row] < 0 || static_cast<size_t>(ranks[row]) >= distinct_count)
            reference.has_nan = true;
        else
            ++counts[static_cast<size_t>(ranks[row])];
    }
    reference.size = rows;
    reference.cdf.resize(distinct_count);
    int64_t running = 0;
    for (size_t value = 0; value < distinct_count; ++value) {
        running += counts[value];
        reference.cdf[value] = static_cast<double>(running) / static_cast<double>(rows);
    }
    return reference;
}

void ks_continuous_split_scores(const KsReference &reference, const double *column, const int64_t *ranks, size_t rows,
                                const double *candidates, size_t candidate_count, size_t distinct_count, double *scores) {
    // rows with a column value, ordered by it; the others are on neither side
    std::vector<size_t> order;
    order.reserve(rows);
    for (size_t row = 0; row < rows; ++row)
        if (!std::isnan(column[row])) order.push_back(row);
    std::stable_sort(order.begin(), order.end(), [column](size_t a, size_t b) { return column[a] < column[b]; });
    SideCounts left{std::vector<int64_t>(distinct_count, 0)}, right{std::vector<int64_t>(distinct_count, 0)};
    for (size_t row : order) add_row(right, ranks[row] < static_cast<int64_t>(distinct_count) ? ranks[row] : -1, 1);
    size_t next = 0;
    for (size_t candidate = 0; candidate < candidate_count; ++candidate) {
        double threshold = candidates[candidate];
        if (std::isnan(threshold)) {
            scores[candidate] = 0.0;
            continue;
        }
        // candidates ascend, so rows only move from the upper to the lower side
        while (next < order.size() && column[order[next]] <= threshold) {
            int64_t rank = ranks[order[next]] < static_cast<int64_t>(distinct_count) ? ranks[order[next]] : -1;
            add_row(left, rank, 1);
            add_row(right, rank, -1);
            ++next;
        }
        scores[candidate] = split_score(reference, left, right);
    }
}

void ks_categorical_split_scores(const KsReference &reference, const int64_t *codes, const int64_t *ranks, size_t rows,
                                 size_t code_count, size_t distinct_count, double *scores) {
    std::vector<SideCounts> per_code(code_count, SideCounts{std::vector<int64_t>(distinct_count, 0)});
    SideCounts all{std::vector<int64_t>(distinct_count, 0)};
    for (size_t row = 0; row < rows; ++row) {
        int64_t rank = ranks[row] < static_cast<int64_t>(distinct_count) ? ranks[row] : -1;
        add_row(all, rank, 1);
        if (codes[row] >= 0 && static_cast<size_t>(codes[row]) < code_count) add_row(per_code[static_cast<size_t>(codes[row])], rank, 1);
    }
    for (size_t code = 0; code < code_count; ++code) {
        const SideCounts &left = per_code[code];
        SideCounts right{std::vector<int64_t>(distinct_count, 0), all.size - left.size, all.missing - left.missing};
        for (size_t value = 0; value < distinct_count; ++value) right.per_value[value] = all.per_value[value] - left.per_value[value];
        scores[code] = split_score(reference, left, right);
    }
}

// The two-sample Kolmogorov-Smirnov statistic of two samples given as counts
// over bins in ascending order of their values, with SciPy's arithmetic: the
// empirical distribution functions compared after each bin (where every bin
// is one distinct value, the statistic of the values themselves).
BinnedKs binned_ks_statistic(const int64_t *base_counts, const int64_t *comparison_counts, int64_t bins) {
    BinnedKs result;
    for (int64_t bin = 0; bin < bins; ++bin) {
        result.base_rows += base_counts[bin];
        result.comparison_rows += comparison_counts[bin];
    }
    if (result.base_rows == 0 || result.comparison_rows == 0) return result;
    const double size1 = (double)result.base_rows, size2 = (double)result.comparison_rows;
    double largest = -std::numeric_limits<double>::infinity(), smallest = std::numeric_limits<double>::infinity();
    int64_t below1 = 0, below2 = 0;
    for (int64_t bin = 0; bin < bins; ++bin) {
        if (base_counts[bin] == 0 && comparison_counts[bin] == 0) continue;
        below1 += base_counts[bin];
        below2 += comparison_counts[bin];
        const double difference = (double)below1 / size1 - (double)below2 / size2;
        largest = std::max(largest, difference);
        smallest = std::min(smallest, difference);
    }
    const double below = std::clamp(-smallest, 0.0, 1.0);
    result.statistic = below > largest ? below : largest;
    return result;
}

double binned_ks_p_value(const BinnedKs &ks, KsMethod *method) {
    if (ks.base_rows == 0 || ks.comparison_rows == 0) return std::numeric_limits<double>::quiet_NaN();
    return ks_p_value(ks.statistic, ks.base_rows, ks.comparison_rows, method);
}

double binned_ks_p_value(const int64_t *base_counts, const int64_t *comparison_counts, int64_t bins) {
    return binned_ks_p_value(binned_ks_statistic(base_counts, comparison_counts, bins));
}

std::vector<double> deciding_ks_p_values(const std::vector<BinnedKs> &sides, bool maximize,
                                         std::vector<char> *exact_failed) {
    std::vector<double> values(sides.size(), std::numeric_limits<double>::quiet_NaN());
    std::vector<char> failed(sides.size(), 0);
    auto p_value = [&](size_t index) {
        KsMethod method = KsMethod::Exact;
        values[index] = binned_ks_p_value(sides[index], &method);
        failed[index] = method == KsMethod::ExactFailed;
    };
    // the bound that can leave a side out: its lower bound where the search
    // minimises, its upper bound where it maximises
    std::vector<char> lattice(sides.size(), 0);
    std::vector<double> log_bound(sides.size(), 0.0);
    parallel_for_grained(sides.size(), 64, [&](size_t index) {
        const BinnedKs &side = sides[index];
        lattice[index] = ks_lattice_log_bound(side.statistic, side.base_rows, side.comparison_rows, maximize, log_bound[index]);
        if (!lattice[index]) p_value(index);
    });
    auto better = [&](double candidate, double best) { return better_score(candidate, best, maximize); };
    auto improve = [&](double &best, double value) {
        if (!std::isnan(value) && (std::isnan(best) || better(value, best))) best = value;
    };
    double cheap_best = std::numeric_limits<double>::quiet_NaN();
    std::vector<size_t> pending;
    for (size_t index = 0; index < sides.size(); ++index) {
        if (lattice[index]) pending.push_back(index);
        else improve(cheap_best, values[index]);
    }
    // the lattice sides from the most promising bound on, ties in the sides'
    // order: put in order only as far as the walks read them (a node's
    // thousands of sides sorted whole would cost more than the few walked)
    auto before = [&](size_t a, size_t b) {
        return better(log_bound[a], log_bound[b]) || (!better(log_bound[b], log_bound[a]) && a < b);
    };
    size_t ordered = 0;
    auto order_through = [&](size_t position) {
        if (position < ordered) return;
        const size_t end = std::min(pending.size(), std::max<size_t>({position + 1, 2 * ordered, 64}));
        if (end < pending.size())
            std::nth_element(pending.begin() + (std::ptrdiff_t)ordered, pending.begin() + (std::ptrdiff_t)end,
                             pending.end(), before);
        std::sort(pending.begin() + (std::ptrdiff_t)ordered, pending.begin() + (std::ptrdiff_t)end, before);
        ordered = end;
    };
    // a lattice value lies within a relative 1e-10 of the exact value
    // wherever the bounds are above 1e-290 (each cell a rounded weighted
    // mean, four roundings a cell along a chain of at most 20,000 cells: some
    // 1e-11; cells below the normal numbers add at most about 1e-319), and
    // the bounds' logarithms are read to far better than 1e-6 (sums of
    // lgamma's of at most 20,001 and a logarithm of a short sum), so a side is
    // left out only where its bound clears the best by a factor e^1e-6 and
    // 1e-290 as well: a best of 0 (a p-value below the numbers) still leaves
    // out the sides proven above 0
    const double log_slack = 1e-6, log_floor = std::log(1e-290);
    auto may_reach = [&](size_t index, double best) {
        if (std::isnan(best)) return true;
        const double log_best = best > 0.0 ? std::log(best) : -std::numeric_limits<double>::infinity();
        return maximize ? !(log_best > std::max(log_bound[index], log_floor) + log_slack)
                        : !(log_bound[index] - log_slack > std::max(log_best, log_floor));
    };
    // The sides walked are those of the shortest run of the sorted sides, from
    // the first on, after which the next side's bound cannot reach the best of
    // the cheap values and of the run: as walked one after another, each
    // against the best of those before it. The walks run over the cores side
    // by side, each thread taking the next side as it finishes one: a side is
    // started where its bound may reach the best of the sides before it that
    // are done (no better than the best of all the sides before it, so every
    // side of the run is started), and where it cannot, no side from it on
    // belongs to the run. The run is then read in order; a side walked beyond
    // it is dropped, so the values do not depend on which thread was quicker.
    std::mutex lock;
    std::vector<char> walked(pending.size(), 0);
    std::atomic<size_t> next{0}, stop{pending.size()};
    auto best_of_done_before = [&](size_t position) {
        double best = cheap_best;
        for (size_t earlier = 0; earlier < position; ++earlier)
            if (walked[earlier]) improve(best, values[pending[earlier]]);
        return best;
    };
    parallel_for(std::min<size_t>(pending.size(), thread_limit()), [&](size_t) {
        while (true) {
            const size_t position = next.fetch_add(1);
            if (position >= stop.load()) return;
            double known;
            {
                std::lock_guard<std::mutex> held(lock);
                order_through(position);
                known = best_of_done_before(position);
            }
            if (!may_reach(pending[position], known)) {
                size_t at = stop.load();
                while (position < at && !stop.compare_exchange_weak(at, position)) {
                }
                return;
            }
            p_value(pending[position]);
            std::lock_guard<std::mutex> held(lock);
            walked[position] = 1;
        }
    });
    double best = cheap_best;
    size_t run = 0;
    for (; run < pending.size() && (order_through(run), may_reach(pending[run], best)); ++run) {
        if (!walked[run]) p_value(pending[run]);  // started by the rule above; kept for safety
        improve(best, values[pending[run]]);
    }
    const double worst = maximize ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    for (size_t position = run; position < pending.size(); ++position) {
        values[pending[position]] = worst;
        failed[pending[position]] = 0;
    }
    if (exact_failed) *exact_failed = std::move(failed);
    return values;
}

}  // namespace zq::kernels
