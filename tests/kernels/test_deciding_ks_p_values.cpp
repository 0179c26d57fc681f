// The Kolmogorov-Smirnov p-values a split search decides by: every value
// given is the side's own p-value to the last bit, the best of them is the
// best of all the sides' p-values, a side left out (the worst value) is
// worse than that best, and the values do not depend on the threads that
// walked the lattices or on how quickly each finished.
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "check.h"
#include "kernels/ks_distribution.h"
#include "kernels/ks_split.h"
#include "kernels/parallel.h"
#include "kernels/split_search.h"

using namespace zq::kernels;

namespace {

// The sides of one node's candidates against a comparison of about 1,200
// rows: most sizes unequal (the exact lattice), some equal (the closed sum),
// some beyond the exact limit (the asymptotic law), one empty; statistics
// from a lattice step to a far drift, so the p-values span 1 to 1e-40.
std::vector<BinnedKs> node_sides(unsigned seed) {
    std::mt19937 random(seed);
    std::vector<BinnedKs> sides;
    for (int k = 0; k < 160; ++k) {
        BinnedKs side;
        side.base_rows = 20 + (int64_t)(random() % 1400);
        side.comparison_rows = k % 17 == 0 ? side.base_rows : 20 + (int64_t)(random() % 1200);
        if (k % 41 == 0) side.base_rows = 10000 + (int64_t)(random() % 3000);
        const double lcm = (double)std::lcm(side.base_rows, side.comparison_rows);
        const double drift = std::pow(10.0, -2.5 + 2.2 * (double)(random() % 1000) / 1000.0);
        side.statistic = std::max(1.0, std::nearbyint(drift * lcm)) / lcm;
        sides.push_back(side);
    }
    sides.push_back(BinnedKs{});  // a side without rows: NaN
    return sides;
}

bool same_bits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

TEST(deciding_ks_p_values_give_the_best_exactly_and_leave_out_only_worse_sides) {
    for (unsigned seed : {3u, 11u, 29u}) {
        const std::vector<BinnedKs> sides = node_sides(seed);
        std::vector<double> exact(sides.size());
        for (size_t i = 0; i < sides.size(); ++i) exact[i] = binned_ks_p_value(sides[i]);
        for (bool maximize : {false, true}) {
            const double worst = maximize ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity();
            double best_exact = std::numeric_limits<double>::quiet_NaN();
            for (double value : exact)
                if (!std::isnan(value) && (std::isnan(best_exact) || better_score(value, best_exact, maximize)))
                    best_exact = value;
            std::vector<char> failed;
            const std::vector<double> values = deciding_ks_p_values(sides, maximize, &failed);
            CHECK(values.size() == sides.size() && failed.size() == sides.size());
            double best = std::numeric_limits<double>::quiet_NaN();
            int left_out = 0;
            for (size_t i = 0; i < sides.size(); ++i) {
                if (values[i] == worst) {
                    ++left_out;
                    CHECK(better_score(best_exact, exact[i], maximize));
                    CHECK(!failed[i]);
                    continue;
                }
                CHECK(same_bits(values[i], exact[i]));
                if (!std::isnan(values[i]) && (std::isnan(best) || better_score(values[i], best, maximize)))
                    best = values[i];
            }
            CHECK(best == best_exact);
            // the search's point: most lattices are never walked
            if (!maximize) CHECK(left_out > (int)sides.size() / 2);
        }
    }
}

TEST(deciding_ks_p_values_do_not_depend_on_the_threads) {
    const std::vector<BinnedKs> sides = node_sides(5);
    for (bool maximize : {false, true}) {
        set_thread_limit(1);
        const std::vector<double> alone = deciding_ks_p_values(sides, maximize);
        set_thread_limit(0);
        for (int run = 0; run < 4; ++run) {
            const std::vector<double> shared = deciding_ks_p_values(sides, maximize);
            bool same = shared.size() == alone.size();
            for (size_t i = 0; same && i < alone.size(); ++i) same = same_bits(shared[i], alone[i]);
            CHECK(same);
        }
    }
}
