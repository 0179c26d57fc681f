// The recommender kernels on a table worked by hand: the key join, positives
// and errors by key and by position, MAP and MAR at k (a user without a
// relevant item in the top k is left out), NDCG, coverage, and the two
// feature similarities.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "check.h"
#include "kernels/recommender.h"

using namespace zq::kernels::recommender;

namespace {

// Predictions: user 0 ranks items 0 (.9), 1 (.8), 2 (.1); user 1 items 0 (.7), 3 (.6); user 2 item 4 (.9).
// Labels: user 0 likes items 0 and 2, not 1; user 1 likes item 3, not 0; user 2 not item 4.
struct Table {
    std::vector<int64_t> pred_user{0, 0, 0, 1, 1, 2}, pred_item{1, 0, 2, 3, 0, 4};
    std::vector<double> pred_score{0.8, 0.9, 0.1, 0.6, 0.7, 0.9};
    std::vector<int64_t> label_user{1, 0, 0, 2, 0, 1}, label_item{0, 2, 0, 4, 1, 3};
    std::vector<double> label_score{0, 1, 1, 0, 0, 1};
    Interactions pred() const { return {pred_user.data(), pred_item.data(), pred_score.data(), 6}; }
    Interactions label() const { return {label_user.data(), label_item.data(), label_score.data(), 6}; }
};

}  // namespace

TEST(key_join_pairs_every_prediction_and_marks_the_unmatched) {
    Table table;
    std::vector<int64_t> user{0, 5}, item{2, 2};
    std::vector<double> score{0.5, 0.5};
    const Interactions pred{user.data(), item.data(), score.data(), 2};
    const Joined kept = join_on_keys(pred, table.label(), true);
    CHECK(kept.pred_row.size() == 2);
    if (kept.pred_row.size() == 2) {
        CHECK(kept.pred_row[0] == 0 && kept.label_row[0] == 1);
        CHECK(kept.pred_row[1] == 1 && kept.label_row[1] == -1);
    }
    CHECK(join_on_keys(pred, table.label(), false).pred_row.size() == 1);
}

TEST(positives_and_errors_by_key_and_by_position) {
    Table table;
    const PositiveCounts positives = positives_by_key(table.pred(), table.label(), 0.5);
    CHECK(positives.predicted == 5);
    CHECK(positives.actual == 3);
    CHECK(positives.correct == 2);
    const ErrorMeans errors = errors_by_key(table.pred(), table.label());
    CHECK_NEAR(errors.mae, 3.8 / 6, 1e-12);
    CHECK_NEAR(errors.rmse, std::sqrt(2.92 / 6), 1e-12);
    const std::vector<double> pred{0.2, 0.9, 0.6}, label{0, 1, 1}, one{1};
    const PositiveCounts by_position = positives_by_position(pred.data(), 3, label.data(), 3, 0.5);
    CHECK(by_position.predicted == 2 && by_position.actual == 2 && by_position.correct == 2);
    CHECK(positives_by_position(pred.data(), 3, one.data(), 1, 0.5).actual == 3);  // one row pairs with every row
    bool refused = false;
    try {
        positives_by_position(pred.data(), 3, label.data(), 2, 0.5);
    } catch (const std::length_error &) {
        refused = true;
    }
    CHECK(refused);
    CHECK(std::isnan(errors_by_position(pred.data(), 0, label.data(), 0).mae));
}

TEST(map_and_mar_at_k_leave_out_users_without_a_relevant_item_in_their_top_k) {
    Table table;
    // user 0: top 2 = item 0 (relevant, hit at 1) and item 1 -> AP 1; user 1: item 0, then item 3
    // (relevant, hit at 2) -> AP 1/2; user 2 has no relevant item and takes no part
    CHECK_NEAR(average_precision_at_k(table.pred(), table.label(), 2, 0.5, false), 0.75, 1e-12);
    CHECK_NEAR(average_precision_at_k(table.pred(), table.label(), 2, 0.5, true), 1.0, 1e-12);
    // at k = 1 user 1's relevant item falls out of the list: user 0 alone
    CHECK_NEAR(average_precision_at_k(table.pred(), table.label(), 1, 0.5, false), 1.0, 1e-12);
    // no relevant item anywhere: no user counted
    CHECK(std::isnan(average_precision_at_k(table.pred(), table.label(), 3, 5.0, false)));
}

TEST(ndcg_at_k_divides_by_the_ideal_order_of_each_user) {
    Table table;
    const double user0 = 1.0 / (1.0 + 1.0 / std::log2(3.0));
    const double user1 = (1.0 / std::log2(3.0)) / 1.0;
    CHECK_NEAR(ndcg_at_k(table.pred(), table.label(), 2), (user0 + user1) / 2, 1e-12);
}

TEST(ndcg_at_k_counts_a_negative_engagement_as_no_gain) {
    // one user ranks item 0 (engagement -2) above item 1 (engagement 1)
    std::vector<int64_t> user{0, 0}, item{0, 1};
    std::vector<double> predicted{0.9, 0.1}, engagement{-2.0, 1.0};
    const Interactions pred{user.data(), item.data(), predicted.data(), 2};
    const Interactions label{user.data(), item.data(), engagement.data(), 2};
    CHECK_NEAR(ndcg_at_k(pred, label, 2), 1.0 / std::log2(3.0), 1e-12);
    // only negative engagement: no gain to reach, so no user is counted
    std::vector<double> disliked{-2.0, -1.0};
    const Interactions all_negative{user.data(), item.data(), disliked.data(), 2};
    CHECK(std::isnan(ndcg_at_k(pred, all_negative, 2)));
}

TEST(coverage_counts_the_items_recommended_at_the_threshold) {
    Table table;
    CHECK_NEAR(coverage(table.pred(), 5, 0.5), 0.8, 1e-12);  // item 2 only at .1
    CHECK_NEAR(coverage(table.pred(), 5, 0.0), 1.0, 1e-12);
    CHECK(coverage(table.pred(), 5, 2.0) == 0.0);
    const Interactions none{nullptr, nullptr, nullptr, 0};
    CHECK(std::isnan(coverage(none, 0, 0.5)));
}

TEST(personalisation_and_intra_list_similarity_of_orthogonal_and_equal_features) {
    // items 0 and 2 share a feature vector, item 1 is orthogonal to both
    const std::vector<double> values{1, 0, 0, 1, 1, 0};
    const std::vector<int64_t> feature_item{0, 1, 2};
    const ItemFeatures features{values.data(), feature_item.data(), 3, 2, 3};
    std::vector<int64_t> user{0, 1}, apart{0, 1}, same{0, 2};
    std::vector<double> score{1, 1};
    CHECK_NEAR(personalisation({user.data(), apart.data(), score.data(), 2}, features, 1), 1.0, 1e-12);
    CHECK_NEAR(personalisation({user.data(), same.data(), score.data(), 2}, features, 1), 0.0, 1e-12);
    std::vector<int64_t> one_user{0, 0};
    CHECK_NEAR(intra_list_similarity({one_user.data(), apart.data(), score.data(), 2}, features, 2), 0.0, 1e-12);
    CHECK_NEAR(intra_list_similarity({one_user.data(), same.data(), score.data(), 2}, features, 2), 1.0, 1e-12);
    bool refused = false;
    try {
        std::vector<int64_t> unknown{0, 7};
        intra_list_similarity({one_user.data(), unknown.data(), score.data(), 2}, features, 2);
    } catch (const std::domain_error &) {
        refused = true;
    }
    CHECK(refused);
    refused = false;
    try {
        personalisation({nullptr, nullptr, nullptr, 0}, features, 1);
    } catch (const std::invalid_argument &) {
        refused = true;
    }
    CHECK(refused);
}
