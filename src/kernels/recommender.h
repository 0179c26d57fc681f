// Recommender metrics over interaction buffers: users and items as integer
// codes (a code below 0 is a missing key), scores as doubles (NaN: missing).
// Every pass groups the rows per user once and works through each user's
// list; nothing here touches the interpreter.
//
// A user's list is sorted by score, highest first, equal scores in row order,
// missing scores last; its top k are the first k rows. A row's position is its
// 1-based place in that list.
#pragma once

#include <cstdint>
#include <vector>

namespace zq {
namespace kernels {
namespace recommender {

struct Interactions {
    const int64_t *user = nullptr;
    const int64_t *item = nullptr;
    const double *score = nullptr;
    int64_t rows = 0;
};

// Rows of a left join of the predictions with the labels on (user, item):
// every prediction row in order, followed by each label row with its key, in
// label order; a prediction without one is paired with -1.
struct Joined {
    std::vector<int64_t> pred_row, label_row;
};
Joined join_on_keys(const Interactions &pred, const Interactions &label, bool keep_unmatched);

struct PositiveCounts {
    int64_t correct = 0, predicted = 0, actual = 0;
};
// Rows paired by position (a one-row side is paired with every row of the other).
PositiveCounts positives_by_position(const double *pred, int64_t pred_rows, const double *label, int64_t label_rows,
                                     double threshold);
// Rows paired by (user, item); predicted and actual positives counted over each frame.
PositiveCounts positives_by_key(const Interactions &pred, const Interactions &label, double threshold);

// Mean absolute and root mean squared error of paired scores (NaN when a
// score is missing or there is no pair).
struct ErrorMeans {
    double mae, rmse;
};
ErrorMeans errors_by_position(const double *pred, int64_t pred_rows, const double *label, int64_t label_rows);
ErrorMeans errors_by_key(const Interactions &pred, const Interactions &label);

// Mean over users of the average precision (recall: false) or the average
// recall (recall: true) of their top-k lists; NaN without a user with an
// actually relevant row.
double average_precision_at_k(const Interactions &pred, const Interactions &label, int64_t k, double threshold,
                              bool recall);
// Mean over users of DCG / ideal DCG at k with the actual scores as gains,
// a negative score counting as no gain (0), so that each user's ratio lies
// in [0, 1]; a user without a positive gain has no ratio and is left out.
double ndcg_at_k(const Interactions &pred, const Interactions &label, int64_t k);

// Share of the distinct items (codes 0 .. items - 1 and missing) that some row
// recommends at or above the threshold; NaN without rows.
double coverage(const Interactions &pred, int64_t items, double threshold);

// Item features: `rows` metadata rows of `width` values, row-major, each row
// belonging to the item code in `item`.
struct ItemFeatures {
    const double *values = nullptr;
    const int64_t *item = nullptr;
    int64_t rows = 0, width = 0, items = 0;
};

// 1 minus the mean cosine similarity over ordered pairs of different users of
// their score-weighted profiles of top-k item features; NaN without
// metadata rows or features. Throws std::domain_error when a profile is not
// finite, std::invalid_argument without users.
double personalisation(const Interactions &pred, const ItemFeatures &features, int64_t k);
// Mean over users of the mean cosine similarity over ordered pairs of
// different rows of the features of their top-k items (users whose top k
// holds fewer than two vectors give no value and are left out). Throws
// std::domain_error when a recommended item has no features or a feature is
// not finite.
double intra_list_similarity(const Interactions &pred, const ItemFeatures &features, int64_t k);

}  // namespace recommender
}  // namespace kernels
}  // namespace zq
