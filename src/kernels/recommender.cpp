// Recommender metrics over interaction buffers (see recommender.h).
#include "kernels/recommender.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zq {
namespace kernels {
namespace recommender {

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Starting at -1 makes the result 0 for no rows or only missing codes; otherwise it is one more
// than the largest code, the size a table indexed by code needs.
int64_t code_count(const int64_t *codes, int64_t rows) {
    int64_t largest = -1;
    for (int64_t row = 0; row < rows; ++row) largest = std::max(largest, codes[row]);
    return largest + 1;
}

// The label rows of each user (a counting sort by user code), each user's rows
// ordered by item and, for equal items, in label order: the rows of a key are
// found by a binary search within the user's few rows.
class KeyIndex {
public:
    // Counts go one slot to the right, so the running sum turns them into start offsets: users 0,
    // 2, 0 give counts {0, 2, 0, 1} and offsets {0, 2, 2, 3}. User 1 then has the empty range [2,
    // 2). Rows with a missing user or item must be skipped in both the counting and the filling
    // pass, or the ranges would not match their contents.
    explicit KeyIndex(const Interactions &label) {
        int64_t users = 0;
        for (int64_t row = 0; row < label.rows; ++row) users = std::max(users, label.user[row] + 1);
        offsets_.assign(users + 1, 0);
        for (int64_t row = 0; row < label.rows; ++row)
            if (label.user[row] >= 0 && label.item[row] >= 0) ++offsets_[label.user[row] + 1];
        for (int64_t user = 0; user < users; ++user) offsets_[user + 1] += offsets_[user];
        entries_.resize(offsets_[users]);
        // A copy of the start offsets serves as write cursors, so offsets_ itself stays intact for
        // the lookups.
        std::vector<int64_t> fill(offsets_.begin(), offsets_.end() - 1);
        for (int64_t row = 0; row < label.rows; ++row)
            if (label.user[row] >= 0 && label.item[row] >= 0) entries_[fill[label.user[row]]++] = {label.item[row], row};
        for (int64_t user = 0; user < users; ++user)
            std::sort(entries_.begin() + offsets_[user], entries_.begin() + offsets_[user + 1]);
    }

    // Calls `found(label row)` for every label row of the key, in label order.
    template <class Found>
    void each(int64_t user, int64_t item, Found &&found) const {
        // Predictions may name users beyond the largest label code; these have no range in
        // offsets_ and match nothing.
        if (user < 0 || item < 0 || user + 1 >= (int64_t)offsets_.size()) return;
        auto begin = entries_.begin() + offsets_[user], end = entries_.begin() + offsets_[user + 1];
        // Label rows are at least 0, so an entry with row -1 sorts before all entries of the item
        // and the search lands on its first one.
        auto at = std::lower_bound(begin, end, Entry{item, -1});
        for (; at != end && at->item == item; ++at) found(at->row);
    }

private:
    struct Entry {
        int64_t item, row;
        // The row breaks ties between equal items, which gives label order although std::sort is
        // not stable.
        bool operator<(const Entry &other) const { return item != other.item ? item < other.item : row < other.row; }
    };
    std::vector<int64_t> offsets_;
    std::vector<Entry> entries_;
};

// Row lists per user (rows with a missing user take no part), each in the
// order the rows are given.
struct UserLists {
    // The rows of user u are rows[offsets[u]] up to, but not including, rows[offsets[u + 1]].
    std::vector<int64_t> offsets, rows;
    int64_t users() const { return (int64_t)offsets.size() - 1; }
};

// Same counting sort as in KeyIndex, over a chosen list of rows. `users` must be greater than
// every code met in those rows, since the codes index the offsets directly. Writing the rows in
// the given order keeps that order within a user, which the stable sort later relies on for ties.
UserLists group_by_user(const int64_t *user_of_row, const std::vector<int64_t> &rows, int64_t users) {
    UserLists lists;
    lists.offsets.assign(users + 1, 0);
    for (int64_t row : rows)
        if (user_of_row[row] >= 0) ++lists.offsets[user_of_row[row] + 1];
    for (int64_t user = 0; user < users; ++user) lists.offsets[user + 1] += lists.offsets[user];
    lists.rows.resize(lists.offsets[users]);
    std::vector<int64_t> fill(lists.offsets.begin(), lists.offsets.end() - 1);
    for (int64_t row : rows)
        if (user_of_row[row] >= 0) lists.rows[fill[user_of_row[row]]++] = row;
    return lists;
}

// Sorts each user's rows by score, highest first, equal scores in row order,
// missing scores last.
template <class Score>
void sort_each_list(UserLists &lists, Score score) {
    for (int64_t user = 0; user < lists.users(); ++user) {
        auto begin = lists.rows.begin() + lists.offsets[user], end = lists.rows.begin() + lists.offsets[user + 1];
        // Two missing scores compare as equivalent, so they too keep their row order. The NaN
        // tests come first because a > b alone would make a NaN equivalent to every number and
        // leave the order inconsistent.
        std::stable_sort(begin, end, [&](int64_t left, int64_t right) {
            double a = score(left), b = score(right);
            if (std::isnan(b)) return !std::isnan(a);
            if (std::isnan(a)) return false;
            return a > b;
        });
    }
}

std::vector<int64_t> all_rows(int64_t count) {
    std::vector<int64_t> rows(count);
    for (int64_t row = 0; row < count; ++row) rows[row] = row;
    return rows;
}

// The joined rows grouped per user and sorted by predicted score; joined row
// j stands for (joined.pred_row[j], joined.label_row[j]).
struct RankedJoin {
    Joined joined;
    std::vector<int64_t> user_of_joined;
    UserLists lists;
};

RankedJoin ranked_join(const Interactions &pred, const Interactions &label) {
    RankedJoin ranked;
    // Unmatched predictions are kept because they still take up places in the user's list and push
    // later rows down. A prediction with several label rows takes one place for each of them.
    ranked.joined = join_on_keys(pred, label, true);
    size_t count = ranked.joined.pred_row.size();
    ranked.user_of_joined.resize(count);
    for (size_t row = 0; row < count; ++row) ranked.user_of_joined[row] = pred.user[ranked.joined.pred_row[row]];
    // Users that occur only in the labels get an empty list, which the metrics leave out of their
    // means.
    int64_t users = std::max(code_count(pred.user, pred.rows), code_count(label.user, label.rows));
    ranked.lists = group_by_user(ranked.user_of_joined.data(), all_rows((int64_t)count), users);
    const Joined &joined = ranked.joined;
    // The lists hold joined rows, not prediction rows, so the score has to be looked up through
    // pred_row.
    sort_each_list(ranked.lists, [&](int64_t row) { return pred.score[joined.pred_row[row]]; });
    return ranked;
}

// The NaN for an unmatched prediction fails every `>= threshold` test, so such a row counts as not
// relevant, just like a label with a missing score.
double actual_of(const Interactions &label, const Joined &joined, int64_t row) {
    int64_t label_row = joined.label_row[row];
    return label_row < 0 ? NaN : label.score[label_row];
}

}  // namespace

// pred_row and label_row grow together and are read as pairs. If prediction 0 matches labels 2 and
// 5 and prediction 1 matches none, the pairs are (0, 2), (0, 5) and, with keep_unmatched, (1, -1).
Joined join_on_keys(const Interactions &pred, const Interactions &label, bool keep_unmatched) {
    KeyIndex index(label);
    Joined joined;
    joined.pred_row.reserve(pred.rows);
    joined.label_row.reserve(pred.rows);
    for (int64_t row = 0; row < pred.rows; ++row) {
        size_t before = joined.pred_row.size();
        index.each(pred.user[row], pred.item[row], [&](int64_t match) {
            joined.pred_row.push_back(row);
            joined.label_row.push_back(match);
        });
        // An unchanged size means that the lookup found no label row for this prediction.
        if (joined.pred_row.size() == before && keep_unmatched) {
            joined.pred_row.push_back(row);
            joined.label_row.push_back(-1);
        }
    }
    return joined;
}

PositiveCounts positives_by_position(const double *pred, int64_t pred_rows, const double *label, int64_t label_rows,
                                     double threshold) {
    PositiveCounts counts;
    if (pred_rows != label_rows && pred_rows != 1 && label_rows != 1)
        throw std::length_error("the two frames cannot be paired by position");
    int64_t rows = (pred_rows == 1 || label_rows == 1) ? std::max(pred_rows, label_rows) : pred_rows;
    // One row against an empty side would give max(1, 0) = 1 above and read from the empty buffer,
    // so an empty side always means no pairs.
    if (pred_rows == 0 || label_rows == 0) rows = 0;
    for (int64_t row = 0; row < rows; ++row) {
        // Index 0 repeats the single row of a one-row side. A NaN score compares false and is not
        // a positive.
        bool predicted = pred[pred_rows == 1 ? 0 : row] >= threshold;
        bool actual = label[label_rows == 1 ? 0 : row] >= threshold;
        counts.predicted += predicted;
        counts.actual += actual;
        counts.correct += predicted && actual;
    }
    return counts;
}

// The predicted and actual counts are taken over the frames themselves, so rows without a partner
// or with a missing key still count there. Correct ones are counted over joined pairs: two
// predictions and three labels of one key make six pairs.
PositiveCounts positives_by_key(const Interactions &pred, const Interactions &label, double threshold) {
    PositiveCounts counts;
    for (int64_t row = 0; row < pred.rows; ++row) counts.predicted += pred.score[row] >= threshold;
    for (int64_t row = 0; row < label.rows; ++row) counts.actual += label.score[row] >= threshold;
    Joined joined = join_on_keys(pred, label, false);
    for (size_t pair = 0; pair < joined.pred_row.size(); ++pair)
        counts.correct += pred.score[joined.pred_row[pair]] >= threshold && label.score[joined.label_row[pair]] >= threshold;
    return counts;
}

namespace {

// The early return avoids dividing by zero when nothing was paired. A missing score needs no test:
// its NaN difference passes through the sums into both means.
ErrorMeans error_means(long double absolute, long double squared, int64_t pairs) {
    if (pairs == 0) return {NaN, NaN};
    return {(double)(absolute / pairs), std::sqrt((double)(squared / pairs))};
}

}  // namespace

ErrorMeans errors_by_position(const double *pred, int64_t pred_rows, const double *label, int64_t label_rows) {
    if (pred_rows != label_rows && pred_rows != 1 && label_rows != 1)
        throw std::length_error("the two frames cannot be paired by position");
    // Zero rows on either side must win over the one-row pairing, as in positives_by_position.
    int64_t rows = (pred_rows == 0 || label_rows == 0) ? 0 : std::max(pred_rows, label_rows);
    long double absolute = 0, squared = 0;
    for (int64_t row = 0; row < rows; ++row) {
        double difference = pred[pred_rows == 1 ? 0 : row] - label[label_rows == 1 ? 0 : row];
        absolute += std::fabs(difference);
        squared += difference * difference;
    }
    return error_means(absolute, squared, rows);
}

ErrorMeans errors_by_key(const Interactions &pred, const Interactions &label) {
    // Without unmatched rows no label_row is -1, so the loop can index the label scores directly.
    Joined joined = join_on_keys(pred, label, false);
    long double absolute = 0, squared = 0;
    for (size_t pair = 0; pair < joined.pred_row.size(); ++pair) {
        double difference = pred.score[joined.pred_row[pair]] - label.score[joined.label_row[pair]];
        absolute += std::fabs(difference);
        squared += difference * difference;
    }
    return error_means(absolute, squared, (int64_t)joined.pred_row.size());
}

// Walks each user's top k and adds one term for every actually relevant row, then averages the
// terms per user and the averages over users. With all scores at or above the threshold and
// relevant rows at positions 1 and 3, precision gives (1/1 + 2/3) / 2 = 0.833 and recall gives
// (1/2 + 2/2) / 2 = 0.75.
double average_precision_at_k(const Interactions &pred, const Interactions &label, int64_t k, double threshold,
                              bool recall) {
    RankedJoin ranked = ranked_join(pred, label);
    const Joined &joined = ranked.joined;
    long double total = 0;
    int64_t users_counted = 0;
    for (int64_t user = 0; user < ranked.lists.users(); ++user) {
        int64_t begin = ranked.lists.offsets[user];
        // A negative k is treated as 0, which leaves the range empty and the user without terms.
        int64_t end = std::min(ranked.lists.offsets[user + 1], begin + std::max<int64_t>(k, 0));
        // The recall terms need the full count of relevant rows from the start, hence the separate
        // pass. The division below runs only on a relevant row, so the count is at least 1 there.
        int64_t relevant_in_list = 0;
        for (int64_t at = begin; at < end; ++at)
            relevant_in_list += actual_of(label, joined, ranked.lists.rows[at]) >= threshold;
        int64_t hits = 0, terms = 0;
        long double sum = 0;
        for (int64_t at = begin; at < end; ++at) {
            int64_t row = ranked.lists.rows[at];
            double predicted = pred.score[joined.pred_row[row]];
            bool actually_relevant = actual_of(label, joined, row) >= threshold;
            // A relevant row predicted below the threshold adds no hit but still adds a term,
            // which lowers the average.
            hits += (predicted >= threshold) && actually_relevant;
            if (!actually_relevant) continue;
            if (recall) {
                sum += (long double)hits / relevant_in_list;
            } else {
                if (std::isnan(predicted)) continue;  // a row without a score has no position
                sum += (long double)hits / (at - begin + 1);
            }
            ++terms;
        }
        // A user without terms is left out of the mean instead of counting as 0.
        if (terms == 0) continue;
        total += sum / terms;
        ++users_counted;
    }
    return users_counted == 0 ? NaN : (double)(total / users_counted);
}

// Compares the gain of the predicted order with the best order of the same rows. With actual
// scores 1 and 3 in predicted order, the gain is 1/log2(2) + 3/log2(3) = 2.893, the ideal is
// 3/log2(2) + 1/log2(3) = 3.631, and the ratio is about 0.797.
double ndcg_at_k(const Interactions &pred, const Interactions &label, int64_t k) {
    RankedJoin ranked = ranked_join(pred, label);
    const Joined &joined = ranked.joined;
    int64_t limit = std::max<int64_t>(k, 0);
    std::vector<double> ideal;
    long double total = 0;
    int64_t users_counted = 0;
    for (int64_t user = 0; user < ranked.lists.users(); ++user) {
        int64_t begin = ranked.lists.offsets[user], stop = ranked.lists.offsets[user + 1];
        if (begin == stop) continue;
        double gain = 0;
        for (int64_t at = begin; at < std::min(stop, begin + limit); ++at) {
            int64_t row = ranked.lists.rows[at];
            double actual = actual_of(label, joined, row);
            // A skipped row still uses up its place: the discount depends on `at`, so the rows
            // after it are not moved forward.
            if (std::isnan(pred.score[joined.pred_row[row]]) || std::isnan(actual)) continue;
            gain += std::max(actual, 0.0) / std::log2(at - begin + 2.0);
        }
        ideal.clear();
        // The ideal draws on the whole list, not only the top k, so a high actual score ranked
        // below k lowers the ratio.
        for (int64_t at = begin; at < stop; ++at) {
            double actual = actual_of(label, joined, ranked.lists.rows[at]);
            if (!std::isnan(actual)) ideal.push_back(std::max(actual, 0.0));
        }
        size_t kept = std::min<size_t>(ideal.size(), (size_t)limit);
        // Only the `kept` largest values are needed in order; the rest may stay unsorted.
        std::partial_sort(ideal.begin(), ideal.begin() + kept, ideal.end(), std::greater<double>());
        double ideal_gain = 0;
        for (size_t place = 0; place < kept; ++place) ideal_gain += ideal[place] / std::log2(place + 2.0);
        double ratio = gain / ideal_gain;
        // Without a positive gain, or with k at 0, both sums are 0 and 0 / 0 is NaN, which leaves
        // the user out.
        if (std::isnan(ratio)) continue;
        total += ratio;
        ++users_counted;
    }
    return users_counted == 0 ? NaN : (double)(total / users_counted);
}

// Item codes must be below `items`, as they index the flags directly. With items 0, 0, 1 and
// missing, scores 0.9, 0.2, 0.1 and 0.8 and threshold 0.5, three slots are present and two are
// covered, giving 2/3.
double coverage(const Interactions &pred, int64_t items, double threshold) {
    if (pred.rows == 0) return NaN;
    // slot `items` stands for the missing item
    std::vector<uint8_t> present(items + 1, 0), covered(items + 1, 0);
    for (int64_t row = 0; row < pred.rows; ++row) {
        int64_t slot = pred.item[row] < 0 ? items : pred.item[row];
        // Flags rather than counts, so an item recommended in many rows still counts once.
        present[slot] = 1;
        if (pred.score[row] >= threshold) covered[slot] = 1;
    }
    int64_t present_count = 0, covered_count = 0;
    for (int64_t slot = 0; slot <= items; ++slot) {
        present_count += present[slot];
        covered_count += covered[slot];
    }
    // At least one row was seen, so present_count is not 0.
    return (double)covered_count / (double)present_count;
}

namespace {

// The metadata rows of each item code, in metadata order.
UserLists rows_per_item(const ItemFeatures &features) {
    // The grouping works on any integer code; here the item code takes the place of the user, and
    // rows with a negative code are dropped.
    return group_by_user(features.item, all_rows(features.rows), features.items);
}

// Sum of the pairwise cosine similarities over ordered pairs of different
// vectors, from the running sums of the unit vectors: |sum|^2 - sum |v|^2
// (a zero vector has similarity 0 with every vector).
struct CosineSums {
    // Running sums make the cost linear in the number of vectors instead of quadratic. For (3, 4)
    // and (4, 3) the unit vectors add up to (1.4, 1.4), so the pair sum is 3.92 - 2 = 1.92, twice
    // the cosine 0.96 because both orders count.
    std::vector<long double> unit_sum;
    long double self_sum = 0;
    explicit CosineSums(int64_t width) : unit_sum(width, 0) {}
    void add(const double *vector, int64_t width) {
        long double norm = 0;
        for (int64_t column = 0; column < width; ++column) norm += (long double)vector[column] * vector[column];
        // One test on the squared length catches any NaN or infinite component, and also finite
        // components whose squares add up beyond the range of double. It must run before unit_sum
        // is changed.
        if (!std::isfinite((double)norm)) throw std::domain_error("a feature vector is not finite");
        if (norm == 0) return;
        long double length = std::sqrt(norm);
        for (int64_t column = 0; column < width; ++column) unit_sum[column] += vector[column] / length;
        // A unit vector has squared length 1, so self_sum is simply the number of nonzero vectors
        // added.
        self_sum += 1;
    }
    double pair_sum() const {
        long double squared = 0;
        for (long double value : unit_sum) squared += value * value;
        return (double)(squared - self_sum);
    }
};

// Works on the prediction rows directly, without a join, so the lists hold row numbers of `pred`.
UserLists ranked_predictions(const Interactions &pred) {
    UserLists lists = group_by_user(pred.user, all_rows(pred.rows), code_count(pred.user, pred.rows));
    sort_each_list(lists, [&](int64_t row) { return pred.score[row]; });
    return lists;
}

}  // namespace

// Builds one profile per user, a weighted sum of the features of the top-k items, and measures how
// far the profiles point in different directions. Equal directions for all users give a value near
// 0, orthogonal ones give 1.
double personalisation(const Interactions &pred, const ItemFeatures &features, int64_t k) {
    UserLists lists = ranked_predictions(pred);
    UserLists metadata = rows_per_item(features);
    int64_t width = features.width, limit = std::max<int64_t>(k, 0);
    CosineSums sums(width);
    std::vector<double> profile(width);
    int64_t users = 0;
    for (int64_t user = 0; user < lists.users(); ++user) {
        int64_t begin = lists.offsets[user], stop = lists.offsets[user + 1];
        if (begin == stop) continue;
        // Counted before the cut at k, so a user whose profile stays zero still enters the
        // divisor, with similarity 0 to the others.
        ++users;
        int64_t end = std::min(stop, begin + limit);
        // Missing scores are left out of the sum; a single NaN would otherwise make every weight
        // of the user NaN.
        double weights = 0;
        for (int64_t at = begin; at < end; ++at)
            if (!std::isnan(pred.score[lists.rows[at]])) weights += pred.score[lists.rows[at]];
        std::fill(profile.begin(), profile.end(), 0.0);
        for (int64_t at = begin; at < end; ++at) {
            int64_t row = lists.rows[at], item = pred.item[row];
            if (item < 0 || item >= features.items) continue;  // no metadata: adds nothing
            // Scores 3 and 1 give weights 0.75 and 0.25. A missing score gives a NaN weight, whose
            // contributions are skipped below. If the scores cancel to 0, a nonzero score gets an
            // infinite weight, and an infinite profile value makes sums.add throw.
            double weight = pred.score[row] / weights;
            // An item with several metadata rows adds all of them, each with the full weight.
            for (int64_t meta = metadata.offsets[item]; meta < metadata.offsets[item + 1]; ++meta) {
                const double *values = features.values + metadata.rows[meta] * width;
                for (int64_t column = 0; column < width; ++column) {
                    double contribution = values[column] * weight;
                    if (!std::isnan(contribution)) profile[column] += contribution;
                }
            }
        }
        sums.add(profile.data(), width);
    }
    if (users == 0) throw std::invalid_argument("there is no user with recommendations");
    // without metadata no profile has a direction: no similarity is measured
    if (features.width == 0 || features.rows == 0) return NaN;
    // The divisor is the number of ordered pairs of different users, matching pair_sum, which
    // counts both orders: 3 users make 6 pairs.
    return 1.0 - sums.pair_sum() / ((double)users * (users - 1.0));
}

// Here the vectors are the raw feature rows of one user's top-k items, compared with each other,
// and scores only decide which items are in the top k.
double intra_list_similarity(const Interactions &pred, const ItemFeatures &features, int64_t k) {
    UserLists lists = ranked_predictions(pred);
    UserLists metadata = rows_per_item(features);
    int64_t width = features.width, limit = std::max<int64_t>(k, 0);
    long double total = 0;
    int64_t users_counted = 0;
    for (int64_t user = 0; user < lists.users(); ++user) {
        int64_t begin = lists.offsets[user], end = std::min(lists.offsets[user + 1], begin + limit);
        if (begin == end) continue;
        // The sums start afresh for each user, since only pairs within one list count.
        CosineSums sums(width);
        int64_t vectors = 0;
        for (int64_t at = begin; at < end; ++at) {
            int64_t item = pred.item[lists.rows[at]];
            // Unlike personalisation, which passes over items without metadata, this stops the
            // whole computation. Only the top k is checked; items further down may lack features.
            if (item < 0 || item >= features.items || metadata.offsets[item] == metadata.offsets[item + 1])
                throw std::domain_error("a recommended item has no features");
            for (int64_t meta = metadata.offsets[item]; meta < metadata.offsets[item + 1]; ++meta) {
                sums.add(features.values + metadata.rows[meta] * width, width);
                // Counts feature rows, not items: one item with two metadata rows already makes a
                // pair. Zero vectors are counted too and pull the mean towards 0.
                ++vectors;
            }
        }
        // a list of one vector has no pair: the user gives no value (the sum
        // of its one unit vector minus itself is a rounding residue, not 0)
        if (vectors < 2) continue;
        double value = sums.pair_sum() / ((double)vectors * (vectors - 1.0));
        if (std::isnan(value)) continue;
        total += value;
        ++users_counted;
    }
    return users_counted == 0 ? NaN : (double)(total / users_counted);
}

}  // namespace recommender
}  // namespace kernels
}  // namespace zq
