// Module zorq_quorvel.spark.metrics.recommender.metrics: the recommender
// metrics on Spark frames (relevance, ranking, error and coverage,
// similarity and drift), registered as the recommender family's handlers for
// both Spark frame classes.
//
// Prediction frames hold user, item and score columns, label frames user,
// item and engagement columns; the score (engagement) column is the first
// column besides the user and item columns. Every metric is lazy Spark work
// whose one-row aggregate (or, for the drift metrics, one row per time
// window) is all that reaches the driver.
#include "core/metrics/recommender/metrics.h"
#include "spark/metrics/column_expressions_support.h"

#include <cmath>

using namespace zq;
namespace sm = zq::spark_metrics;

namespace {

const nb::object &functions() { return spark::functions(); }
nb::object literal(nb::handle value) { return functions().attr("lit")(value); }
nb::object named(const char *name) { return spark::column(nb::str(name)); }
nb::object window() { return imp("pyspark.sql.Window"); }

// ---------------------------------------------------------------- input conventions

void require_column(nb::handle frame, nb::handle name, const char *role, const char *where) {
    metrics::require_key_column(frame, name, role, where);
}

void check_prediction_columns(nb::handle pred, nb::handle user_col, nb::handle item_col) {
    require_column(pred, user_col, "user", "predictions.");
    require_column(pred, item_col, "item", "predictions.");
}

const char *kind_name(sm::ValueKind kind) { return kind == sm::ValueKind::text ? "text" : "numbers"; }

// Refuses a key column that holds text in one frame and numbers in the
// other: the core's join matches no such pair ("1" is not 1), where Spark
// would cast one side and match them.
void require_same_key_kinds(nb::handle pred, nb::handle label, nb::handle key, const char *role) {
    sm::ValueKind predicted = sm::column_kind(pred, key), labelled = sm::column_kind(label, key);
    if (!sm::kinds_differ(predicted, labelled)) return;
    raise_value_error(std::string("The ") + role + " column \"" + zq::str(key) + "\" holds " + kind_name(predicted) +
                      " in the predictions and " + kind_name(labelled) +
                      " in the labels/ground truth: give it the same kind of values in both frames, so that their "
                      "(user, item) pairs can be matched.");
}

void check_columns(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col) {
    check_prediction_columns(pred, user_col, item_col);
    require_column(label, user_col, "user", "labels/ground truth.");
    require_column(label, item_col, "item", "labels/ground truth.");
    require_same_key_kinds(pred, label, user_col, "user");
    require_same_key_kinds(pred, label, item_col, "item");
}

// The first column that is neither the user nor the item column (filter
// form: a user column equal to the item column is simply dropped).
nb::object value_column_filtered(nb::handle frame, nb::handle user_col, nb::handle item_col) {
    nb::list kept;
    for (nb::handle name : frame.attr("columns"))
        if (!py_eq(name, user_col) && !py_eq(name, item_col)) kept.append(name);
    return getitem(kept, 0);
}

// The same by removing the user and then the item column from a copy of the
// column list (a user column equal to the item column fails the second
// removal with the interpreter's ValueError).
nb::object value_column_removed(nb::handle frame, nb::handle user_col, nb::handle item_col) {
    nb::object names = imp("builtins.list")(frame.attr("columns"));
    names.attr("remove")(user_col);
    names.attr("remove")(item_col);
    return getitem(names, 0);
}

nb::str suffixed(nb::handle name, const char *suffix) { return nb::str((zq::str(name) + suffix).c_str()); }

// The frame's user, item and relevance-marker columns, the marker 1 where
// `value_col` is at least the threshold.
nb::object marked(nb::handle frame, nb::handle value_col, nb::handle marker, nb::handle threshold,
                  nb::handle user_col, nb::handle item_col) {
    nb::object relevant = sm::indicator(sm::at_least(sm::value_column(frame, value_col), literal(threshold)));
    return frame.attr("withColumn")(marker, relevant)
        .attr("select")(spark::column(user_col), spark::column(item_col), spark::column(marker));
}

nb::object key_list(nb::handle user_col, nb::handle item_col) {
    nb::list keys;
    keys.append(user_col);
    keys.append(item_col);
    return keys;
}

// Whether Spark's own size estimate of the frame's plan lets it broadcast
// the frame in a join (at most spark.sql.autoBroadcastJoinThreshold, which
// a negative value turns off); true where the estimate cannot be read (a
// frame without a JVM plan), which leaves the choice to Spark.
bool broadcast_sized(nb::handle frame) {
    try {
        nb::object state = frame.attr("sparkSession").attr("_jsparkSession").attr("sessionState");
        const long long threshold = nb::cast<long long>(state().attr("conf")().attr("autoBroadcastJoinThreshold")());
        nb::object estimate =
            frame.attr("_jdf").attr("queryExecution")().attr("optimizedPlan")().attr("stats")().attr("sizeInBytes")();
        return threshold >= 0 && !py_gt(estimate, nb::int_(threshold));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        return true;
    }
}

// The inner join of two frames on the key columns. When neither side is
// small enough to broadcast, both are hinted for a shuffled hash join, so
// Spark builds a hash table of the side its estimate calls smaller instead
// of sorting both sides; otherwise Spark broadcasts the small side.
nb::object hashed_inner_join(nb::handle left, nb::handle right, nb::handle keys) {
    if (broadcast_sized(left) || broadcast_sized(right))
        return kw_call(left.attr("join"), {right}, {{"on", keys}, {"how", nb::str("inner")}});
    return kw_call(left.attr("hint")("shuffle_hash").attr("join"), {right.attr("hint")("shuffle_hash")},
                   {{"on", keys}, {"how", nb::str("inner")}});
}

struct RelevanceCounts {
    double predicted = NAN, labelled = NAN, correct = NAN;  // NaN: no joined rows
};

// The pooled counts over the joined (user, item) pairs of both frames:
// pairs predicted relevant, pairs labelled relevant, pairs relevant in both.
RelevanceCounts relevance_counts(nb::handle pred, nb::handle label, nb::handle relevance_threshold,
                                 nb::handle user_col, nb::handle item_col, bool filter_form) {
    check_columns(pred, label, user_col, item_col);
    nb::object score = filter_form ? value_column_filtered(pred, user_col, item_col)
                                   : value_column_removed(pred, user_col, item_col);
    nb::object engagement = filter_form ? value_column_filtered(label, user_col, item_col)
                                        : value_column_removed(label, user_col, item_col);
    nb::str score_marker = suffixed(score, "_relevance"), label_marker = suffixed(engagement, "_erelevance");
    nb::object predicted = marked(pred, score, score_marker, relevance_threshold, user_col, item_col);
    nb::object labelled = marked(label, engagement, label_marker, relevance_threshold, user_col, item_col);
    nb::object joined =
        hashed_inner_join(labelled, predicted, key_list(user_col, item_col))
            .attr("select")(spark::column(score_marker), spark::column(label_marker));
    nb::object F = functions();
    nb::object both_relevant = sm::indicator(sm::both(sm::equals(spark::column(label_marker), spark::column(score_marker)),
                                                      sm::equals(spark::column(score_marker), literal(nb::int_(1)))));
    // the three sums in one pass over the join
    nb::object row = joined.attr("agg")(F.attr("sum")(spark::column(score_marker)),
                                        F.attr("sum")(spark::column(label_marker)), F.attr("sum")(both_relevant))
                         .attr("first")();
    RelevanceCounts counts;
    if (row.is_none()) return counts;
    counts.predicted = nb::cast<double>(sm::float_or_nan(getitem(row, 0)));
    counts.labelled = nb::cast<double>(sm::float_or_nan(getitem(row, 1)));
    counts.correct = nb::cast<double>(sm::float_or_nan(getitem(row, 2)));
    return counts;
}

// numerator / denominator when the denominator is a positive count, else NaN
double ratio_of(double numerator, double denominator) {
    return denominator > 0 ? numerator / denominator : NAN;
}

double spark_precision(nb::handle pred, nb::handle label, nb::handle relevance_threshold, nb::handle user_col,
                       nb::handle item_col, nb::dict) {
    RelevanceCounts counts = relevance_counts(pred, label, relevance_threshold, user_col, item_col, true);
    return ratio_of(counts.correct, counts.predicted);
}

double spark_recall_score(nb::handle pred, nb::handle label, nb::handle relevance_threshold, nb::handle user_col,
                          nb::handle item_col, nb::dict) {
    RelevanceCounts counts = relevance_counts(pred, label, relevance_threshold, user_col, item_col, false);
    return ratio_of(counts.correct, counts.labelled);
}

// The harmonic mean of precision and recall; NaN where either is, and NaN
// when both are 0 (no pair relevant in both frames).
double spark_f1_score(nb::handle pred, nb::handle label, nb::handle relevance_threshold, nb::handle user_col,
                      nb::handle item_col, nb::dict) {
    RelevanceCounts counts = relevance_counts(pred, label, relevance_threshold, user_col, item_col, false);
    double precision = ratio_of(counts.correct, counts.predicted);
    double recall = ratio_of(counts.correct, counts.labelled);
    if (std::isnan(precision) || std::isnan(recall) || precision + recall == 0.0) return NAN;
    return 2.0 * (precision * recall) / (precision + recall);
}

// ---------------------------------------------------------------- ranking

void require_positive_k(nb::handle k) {
    if (!py_gt(k, nb::int_(0))) raise_value_error("k must be a positive number.");
}

// Each user's rows numbered by score, highest first, cut at k. A missing
// score (null or NaN) ranks last; tied scores rank by the item column, so
// the ranks do not depend on how the rows are partitioned.
nb::object ranked(nb::handle frame, nb::handle user_col, nb::handle item_col, nb::handle order_col,
                  const char *rank_name, nb::handle k) {
    nb::object by_user = window().attr("partitionBy")(spark::column(user_col))
                             .attr("orderBy")(sm::value_column(frame, order_col).attr("desc_nulls_last")(),
                                              spark::column(item_col).attr("asc_nulls_last")());
    nb::object rank = functions().attr("row_number")().attr("over")(by_user);
    return frame.attr("withColumn")(rank_name, rank).attr("filter")(sm::compare(named(rank_name), k, Py_LE));
}

struct RankedHits {
    nb::object frame;       // user, cumulative hits, rank, engagement relevance
    nb::object relevance;   // name of the engagement relevance column
};

// The joined, ranked and cut rows of MAP@K and MAR@K with their running hit
// counts.
RankedHits ranked_hits(nb::handle pred, nb::handle label, nb::handle k, nb::handle relevance_threshold,
                       nb::handle user_col, nb::handle item_col, bool with_total) {
    require_positive_k(k);
    check_columns(pred, label, user_col, item_col);
    nb::object score = value_column_removed(pred, user_col, item_col);
    nb::object engagement = value_column_removed(label, user_col, item_col);
    nb::str relevance = suffixed(engagement, "_erelevance");
    nb::object joined =
        hashed_inner_join(pred, label, key_list(user_col, item_col))
            .attr("select")(spark::column(user_col), spark::column(item_col), spark::column(score),
                            spark::column(engagement));
    nb::object cut = ranked(joined, user_col, item_col, score, "score_rank", k);
    nb::object threshold = literal(relevance_threshold);
    nb::object engaged = sm::at_least(sm::value_column(joined, engagement), threshold);
    nb::dict marks;
    marks[relevance] = sm::indicator(engaged);
    marks["correct_relevance"] =
        sm::indicator(sm::both(sm::at_least(sm::value_column(joined, score), threshold), engaged));
    nb::object hits = cut.attr("withColumns")(marks).attr("select")(
        spark::column(user_col), named("correct_relevance"), named("score_rank"), spark::column(relevance));
    nb::object F = functions();
    if (with_total)
        hits = hits.attr("withColumn")("total_relevant_items",
                                       F.attr("sum")(spark::column(relevance))
                                           .attr("over")(window().attr("partitionBy")(spark::column(user_col))));
    nb::object running = window().attr("partitionBy")(spark::column(user_col)).attr("orderBy")(named("score_rank"));
    hits = hits.attr("withColumn")("cumulative_correct_relevance",
                                   F.attr("sum")(named("correct_relevance")).attr("over")(running));
    return {hits, relevance};
}

// The mean over users of the mean of `term` over each user's label-relevant
// rows; NaN when no user has one.
nb::object mean_over_users(const RankedHits &hits, nb::handle term, nb::handle user_col, const char *per_user) {
    nb::object F = functions();
    nb::object relevance = spark::column(hits.relevance);
    nb::object scored = hits.frame.attr("withColumn")("term", term * relevance)
                            .attr("filter")(sm::compare(relevance, nb::int_(0), Py_GT))
                            .attr("groupBy")(spark::column(user_col))
                            .attr("agg")(F.attr("mean")(named("term")).attr("alias")(per_user))
                            .attr("filter")(named(per_user).attr("isNotNull")());
    return sm::first_float(scored.attr("agg")(F.attr("mean")(named(per_user))));
}

nb::object spark_map_at_k(nb::handle pred, nb::handle label, nb::handle k, nb::handle relevance_threshold,
                          nb::handle user_col, nb::handle item_col, nb::dict) {
    RankedHits hits = ranked_hits(pred, label, k, relevance_threshold, user_col, item_col, false);
    return mean_over_users(hits, named("cumulative_correct_relevance") / named("score_rank"), user_col, "apk");
}

nb::object spark_mar_at_k(nb::handle pred, nb::handle label, nb::handle k, nb::handle relevance_threshold,
                          nb::handle user_col, nb::handle item_col, nb::dict) {
    RankedHits hits = ranked_hits(pred, label, k, relevance_threshold, user_col, item_col, true);
    return mean_over_users(hits, sm::divided(named("cumulative_correct_relevance"), named("total_relevant_items")),
                           user_col, "ark");
}

// Each user's sum of gain / log2(rank + 1) over the rows kept, the gain the
// engagement value with a negative engagement counted as no gain (0), so
// that each user's value lies in [0, 1]; a missing value stays missing.
nb::object discounted_sums(nb::handle frame, nb::handle value_col, const char *rank_name, const char *sum_name,
                           nb::handle user_col) {
    nb::object F = functions();
    nb::object value = sm::value_column(frame, value_col);
    nb::object gain = F.attr("when")(sm::compare(value, nb::float_(0.0), Py_LT), literal(nb::float_(0.0)))
                          .attr("otherwise")(value);
    nb::object discounted = gain / F.attr("log2")(named(rank_name) + nb::float_(1.0));
    return frame.attr("withColumn")(sum_name, discounted)
        .attr("groupBy")(spark::column(user_col))
        .attr("agg")(F.attr("sum")(named(sum_name)).attr("alias")(sum_name))
        .attr("select")(spark::column(user_col), named(sum_name));
}

nb::object spark_ndcg(nb::handle pred, nb::handle label, nb::handle k, nb::handle user_col, nb::handle item_col,
                      nb::dict) {
    require_positive_k(k);
    check_columns(pred, label, user_col, item_col);
    nb::object score = value_column_removed(pred, user_col, item_col);
    nb::object engagement = value_column_removed(label, user_col, item_col);
    nb::object joined =
        kw_call(pred.attr("join"), {label}, {{"on", key_list(user_col, item_col)}, {"how", nb::str("left")}})
            .attr("select")(spark::column(user_col), spark::column(item_col), spark::column(engagement),
                            spark::column(score));
    nb::object dcg = discounted_sums(ranked(joined, user_col, item_col, score, "score_rank", k), engagement,
                                     "score_rank", "dcg", user_col);
    nb::object ideal_rows = label.attr("select")(spark::column(user_col), spark::column(item_col),
                                                 spark::column(engagement));
    nb::object idcg = discounted_sums(ranked(ideal_rows, user_col, item_col, engagement, "engagement_rank", k),
                                      engagement, "engagement_rank", "idcg", user_col);
    nb::list user_key;
    user_key.append(user_col);
    nb::object F = functions();
    nb::object per_user = kw_call(dcg.attr("join"), {idcg}, {{"on", user_key}, {"how", nb::str("left")}})
                              .attr("withColumn")("ndcg", sm::divided(named("dcg"), named("idcg")));
    return sm::first_float(per_user.attr("agg")(F.attr("mean")(named("ndcg")).attr("alias")("mean_ndcg")));
}

// ---------------------------------------------------------------- error and coverage

// The mean of `error` (built from the engagement and score columns) over the
// joined (user, item) pairs; None for no value.
nb::object mean_error(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col, bool squared) {
    check_columns(pred, label, user_col, item_col);
    nb::object score = value_column_filtered(pred, user_col, item_col);
    nb::object engagement = value_column_filtered(label, user_col, item_col);
    nb::object F = functions();
    nb::object difference = named("engagement_value") - named("score_value");
    nb::object error = squared ? F.attr("pow")(difference, nb::float_(2.0)) : F.attr("abs")(difference);
    const char *name = squared ? "rmse" : "mae";
    nb::object joined =
        hashed_inner_join(label, pred, key_list(user_col, item_col))
            .attr("select")(sm::value_column(pred, score).attr("alias")("score_value"),
                            sm::value_column(label, engagement).attr("alias")("engagement_value"))
            .attr("withColumn")(name, error);
    return spark::first_value(joined.attr("agg")(F.attr("mean")(named(name))));
}

nb::object spark_mae(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col, nb::dict) {
    return sm::float_or_nan(mean_error(pred, label, user_col, item_col, false));
}

nb::object spark_rmse(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col, nb::dict) {
    nb::object mean = mean_error(pred, label, user_col, item_col, true);
    if (mean.is_none()) return sm::not_a_number();
    return nb::float_(std::sqrt(nb::cast<double>(nb::float_(mean))));
}

// The share of the distinct predicted items with a score at or above the
// threshold; NaN for a prediction frame without rows.
// The share of the distinct predicted items with a score at or above the
// threshold; NaN for a prediction frame without rows. Both distinct counts
// come from one pass; a null item counts as one item, as distinct() counts it.
nb::object spark_coverage(nb::handle pred, nb::handle relevance_threshold, nb::handle user_col, nb::handle item_col,
                          nb::dict) {
    check_prediction_columns(pred, user_col, item_col);
    nb::object score = value_column_filtered(pred, user_col, item_col);
    nb::object F = functions();
    nb::object item = spark::column(item_col);
    nb::object relevant = sm::at_least(sm::value_column(pred, score), literal(relevance_threshold));
    nb::object null_item = item.attr("isNull")();
    nb::object row =
        pred.attr("agg")(F.attr("count_distinct")(item), F.attr("max")(sm::indicator(null_item)),
                         F.attr("count_distinct")(F.attr("when")(relevant, item)),
                         F.attr("max")(sm::indicator(sm::both(null_item, relevant))))
            .attr("first")();
    auto count_at = [&row](Py_ssize_t field) {
        nb::object value = getitem(row, field);
        return value.is_none() ? 0.0 : nb::cast<double>(nb::float_(value));
    };
    double items = count_at(0) + count_at(1), covered = count_at(2) + count_at(3);
    if (items == 0) return sm::not_a_number();
    return nb::float_(covered / items);
}

// ---------------------------------------------------------------- similarity

nb::object summed(nb::handle terms) { return imp("functools.reduce")(imp("operator.add"), terms); }

nb::object mynorm(nb::handle cols) {
    nb::list squares;
    for (nb::handle column : cols) squares.append(functions().attr("pow")(column, nb::int_(2)));
    return functions().attr("sqrt")(summed(squares));
}

nb::object mydot(nb::handle a_cols, nb::handle b_cols) {
    nb::list products;
    for (nb::handle pair : imp("builtins.zip")(a_cols, b_cols)) products.append(getitem(pair, 0) * getitem(pair, 1));
    return summed(products);
}

// The cosine similarity of two feature vectors given as columns; a zero
// vector has similarity 0 with every vector, as in the core (the divisor is
// guarded whatever the session's ANSI setting); a null feature leaves the
// similarity null.
nb::object cos_sim_ps(nb::handle a_cols, nb::handle b_cols) {
    nb::object F = functions();
    nb::object norms = mynorm(a_cols) * mynorm(b_cols);
    return F.attr("when")(sm::equals(norms, literal(nb::float_(0.0))), literal(nb::float_(0.0)))
        .attr("otherwise")(sm::divided(mydot(a_cols, b_cols), norms));
}

nb::list side_columns(const char *alias, nb::handle names) {
    nb::list out;
    for (nb::handle name : names) out.append(sm::aliased_column(alias, name));
    return out;
}

// The metadata's feature columns (every column but the item column), after
// the metadata checks; `need_features` refuses metadata with none.
nb::list metadata_features(nb::handle item_metadata, nb::handle item_col, bool need_features) {
    if (!zq::isinstance(item_metadata, spark::frame_type())) raise_value_error("metadata is not a dataframe.");
    nb::list features = nb::steal<nb::list>(checked(PySequence_List(item_metadata.attr("columns").ptr())).release());
    try {
        features.attr("remove")(item_col);
    } catch (nb::python_error &removal) {
        if (!removal.matches(PyExc_ValueError)) throw;
        raise_from(PyExc_ValueError, "Item metadata does not contain the index column " + zq::str(item_col) + ".",
                   removal);
    }
    if (need_features && py_len(features) == 0)
        raise_value_error("Item metadata does not contain any columns other than " + zq::str(item_col) + ".");
    nb::list numeric = spark::numeric_type_names(), other_kinds;
    numeric.append(nb::str("boolean"));
    for (nb::handle feature : features)
        if (!py_contains(numeric, spark::type_name_of(item_metadata, feature))) other_kinds.append(nb::repr(feature));
    if (other_kinds.size() != 0) metrics::raise_non_numeric_metadata(other_kinds);
    return features;
}

// The item metadata as the small side of its join: broadcast to every task,
// so the (large) prediction rows are joined where they are, unshuffled.
nb::object small_table(nb::handle item_metadata) { return functions().attr("broadcast")(item_metadata); }

// Each user's k highest-scored predictions.
nb::object top_k(nb::handle pred, nb::handle score, nb::handle k, nb::handle user_col, nb::handle item_col) {
    nb::object chosen = pred.attr("select")(spark::column(user_col), spark::column(item_col), spark::column(score));
    return ranked(chosen, user_col, item_col, score, "score_rank", k);
}

// The core's words for a prediction frame without a user.
constexpr const char *kNoRecommendations = "personalisation needs at least one user with recommendations.";

nb::object spark_personalisation(nb::handle pred, nb::handle item_metadata, nb::handle k, nb::handle user_col,
                                 nb::handle item_col, nb::dict) {
    nb::object score = value_column_filtered(pred, user_col, item_col);
    nb::list features = metadata_features(item_metadata, item_col, false);
    // no feature: no profile has a direction (the core's value too)
    if (py_len(features) == 0) {
        if (truthy(pred.attr("isEmpty")())) raise_value_error(kNoRecommendations);
        return sm::not_a_number();
    }
    nb::object F = functions();
    nb::object per_user = window().attr("partitionBy")(spark::column(user_col));
    nb::object weighted = top_k(pred, score, k, user_col, item_col)
                              .attr("withColumn")("sum_weights",
                                                  F.attr("sum")(sm::value_column(pred, score)).attr("over")(per_user))
                              .attr("withColumn")("weighted_predicted_score",
                                                  sm::divided(sm::value_column(pred, score), named("sum_weights")));
    nb::list item_key;
    item_key.append(item_col);
    nb::object with_metadata =
        kw_call(weighted.attr("join"), {small_table(item_metadata)}, {{"on", item_key}, {"how", nb::str("left")}});
    nb::dict scaled;
    nb::list sums;
    for (nb::handle feature : features) {
        scaled[feature] = sm::value_column(item_metadata, feature) * named("weighted_predicted_score");
        sums.append(F.attr("sum")(spark::column(feature)).attr("alias")(feature));
    }
    nb::object profiles = with_metadata.attr("withColumns")(scaled).attr("groupBy")(spark::column(user_col))
                              .attr("agg")(*sums);
    // The mean cosine similarity over the pairs of different users, from
    // sums over the users alone (no join of every user with every other):
    // with u the unit profiles (a zero profile stays zero and is similar to
    // none), the pairs' similarities sum to |sum of u|^2 - sum of |u|^2. A
    // profile with a null feature has no similarity with anyone and is left
    // out, as its pairs would be.
    nb::object norm = mynorm(spark::columns(features));
    nb::object is_zero = sm::equals(norm, literal(nb::float_(0.0)));
    nb::list aggregates;
    nb::object complete = literal(nb::bool_(true));
    for (size_t index = 0; index < features.size(); ++index)
        complete = sm::both(complete, spark::column(features[index]).attr("isNotNull")());
    // the complete profiles' sums, and every profile counted in the same pass
    auto of_complete = [&](nb::handle value) { return F.attr("when")(complete, value); };
    for (size_t index = 0; index < features.size(); ++index) {
        nb::object feature = spark::column(features[index]);
        nb::object unit = F.attr("when")(is_zero, literal(nb::float_(0.0))).attr("otherwise")(sm::divided(feature, norm));
        aggregates.append(F.attr("sum")(of_complete(unit)).attr("alias")(("unit_" + std::to_string(index)).c_str()));
    }
    aggregates.append(F.attr("sum")(of_complete(F.attr("when")(is_zero, literal(nb::float_(0.0))).attr("otherwise")(
                          literal(nb::float_(1.0))))).attr("alias")("self_terms"));
    aggregates.append(F.attr("count")(of_complete(literal(nb::int_(1)))).attr("alias")("users"));
    aggregates.append(F.attr("count")(literal(nb::int_(1))).attr("alias")("profiles"));
    nb::object row = profiles.attr("agg")(*aggregates).attr("first")();
    if (row.is_none() || nb::cast<long long>(getitem(row, nb::str("profiles"))) == 0)
        raise_value_error(kNoRecommendations);
    double users = nb::cast<double>(nb::float_(getitem(row, nb::str("users"))));
    if (users < 2) return sm::not_a_number();
    long double squared = 0;
    for (size_t index = 0; index < features.size(); ++index) {
        nb::object sum = getitem(row, (Py_ssize_t)index);
        double value = sum.is_none() ? 0.0 : nb::cast<double>(nb::float_(sum));
        squared += (long double)value * value;
    }
    double self_terms = nb::cast<double>(sm::float_or_nan(getitem(row, nb::str("self_terms"))));
    double mean = (double)(squared - self_terms) / (users * (users - 1.0));
    return nb::float_(1.0 - mean);
}

nb::object spark_intra_list_similarity(nb::handle pred, nb::handle item_metadata, nb::handle k, nb::handle user_col,
                                       nb::handle item_col, nb::dict) {
    nb::object score = value_column_filtered(pred, user_col, item_col);
    nb::list features = metadata_features(item_metadata, item_col, true);
    nb::object F = functions();
    nb::list item_key;
    item_key.append(item_col);
    // every recommended item needs a row of finite features, as in the core:
    // one pass over the top-k rows looks for one without
    const char *listed = "zq_item_listed";
    nb::object marked_metadata = item_metadata.attr("withColumn")(listed, literal(nb::bool_(true)));
    nb::object with_metadata = kw_call(top_k(pred, score, k, user_col, item_col).attr("join"), {small_table(marked_metadata)},
                                       {{"on", item_key}, {"how", nb::str("left")}});
    nb::object lacking = named(listed).attr("isNull")();
    for (nb::handle feature : features) {
        nb::object value = sm::value_column(item_metadata, feature);
        lacking = checked(PyNumber_Or(lacking.ptr(), value.attr("isNull")().ptr()));
        lacking = checked(PyNumber_Or(lacking.ptr(), value.attr("isin")(nb::float_(INFINITY), nb::float_(-INFINITY)).ptr()));
    }
    if (!truthy(with_metadata.attr("filter")(lacking).attr("isEmpty")()))
        raise_value_error("Every recommended item needs finite features in the item metadata to measure the "
                          "similarity within a list.");
    with_metadata = with_metadata.attr("drop")(listed);
    nb::list pairing;
    pairing.append(sm::equals(sm::aliased_column("a", user_col), sm::aliased_column("b", user_col)));
    pairing.append(sm::compare(sm::aliased_column("a", item_col), sm::aliased_column("b", item_col), Py_LT));
    nb::object pairs = kw_call(with_metadata.attr("alias")("a").attr("join"), {with_metadata.attr("alias")("b")},
                               {{"on", pairing}, {"how", nb::str("inner")}})
                           .attr("withColumn")("cosine_similarity",
                                               cos_sim_ps(side_columns("a", features), side_columns("b", features)));
    nb::object per_user = pairs.attr("groupBy")(sm::aliased_column("a", user_col))
                              .attr("agg")(F.attr("mean")(named("cosine_similarity")).attr("alias")("avg_similarity"));
    return sm::first_float(
        per_user.attr("agg")(F.attr("mean")(named("avg_similarity")).attr("alias")("overall_similarity")));
}

// ---------------------------------------------------------------- drift

nb::object rounded(double value) { return imp("builtins.round")(nb::float_(value), nb::int_(2)); }

// The windows' values in time order (one row per distinct time value).
nb::list per_window(nb::handle frame, nb::handle timestamp_col, nb::handle aggregates) {
    return nb::borrow<nb::list>(frame.attr("groupBy")(spark::column(timestamp_col))
                                    .attr("agg")(*aggregates)
                                    .attr("orderBy")(spark::column(timestamp_col))
                                    .attr("collect")());
}

// Refuses a frame that lacks one of the columns the drift metrics read,
// naming the parameter that names it.
void require_drift_columns(nb::handle data, nb::handle pred, nb::handle label, nb::handle timestamp_col) {
    if (!zq::isinstance(data, spark::frame_type())) raise_type_error("data must be a Spark data frame.");
    sm::require_named_column(data, pred, "pred", "data");
    if (label.is_valid()) sm::require_named_column(data, label, "label", "data");
    if (timestamp_col.is_valid()) sm::require_named_column(data, timestamp_col, "timestamp_col", "data");
}

// The value column of a frame of the core's drift form (its first column
// besides the user and item columns) as the double "value", a missing value
// NaN as in the core, and its position in the frame's order as "position".
nb::object positioned_values(nb::handle frame, nb::handle user_col, nb::handle item_col) {
    nb::object F = functions();
    nb::object value = spark::column(value_column_filtered(frame, user_col, item_col)).attr("cast")("double");
    nb::object order = window().attr("orderBy")(F.attr("monotonically_increasing_id")());
    return frame.attr("select")(
        F.attr("when")(value.attr("isNull")(), literal(nb::float_(NAN))).attr("otherwise")(value).attr("alias")("value"),
        F.attr("row_number")().attr("over")(order).attr("alias")("position"));
}

// The RMSE of two one-column frames paired by position, as the core pairs
// them (a frame of one row pairs with every row of the other); NaN when one
// has no row, and a refusal when their lengths cannot be paired.
double paired_rmse(nb::handle pred, nb::handle label, nb::handle user_col, nb::handle item_col) {
    nb::object F = functions();
    nb::object predicted = positioned_values(pred, user_col, item_col);
    nb::object labelled = positioned_values(label, user_col, item_col);
    const long long pred_rows = nb::cast<long long>(pred.attr("count")());
    const long long label_rows = nb::cast<long long>(label.attr("count")());
    if (pred_rows == 0 || label_rows == 0) return NAN;
    if (pred_rows != label_rows && pred_rows != 1 && label_rows != 1)
        raise_value_error("concept_drift pairs the predictions and labels by position: a frame of " +
                          std::to_string(pred_rows) + " rows cannot be paired with one of " +
                          std::to_string(label_rows) + " rows.");
    nb::object left = predicted.attr("select")(named("value").attr("alias")("p"), named("position"));
    nb::object right = labelled.attr("select")(named("value").attr("alias")("l"), named("position").attr("alias")("at"));
    nb::object pairs = pred_rows == label_rows
                           ? kw_call(left.attr("join"), {right}, {{"on", sm::equals(named("position"), named("at"))},
                                                                  {"how", nb::str("inner")}})
                           : left.attr("crossJoin")(right);
    nb::object difference = named("p") - named("l");
    return nb::cast<double>(sm::first_float(pairs.attr("agg")(F.attr("sqrt")(F.attr("avg")(difference * difference)))));
}

// The core's form on Spark frames: the absolute change of the RMSE from the
// training pair (pred, label) to the test pair, each paired by position.
nb::object concept_drift_of_pairs(nb::handle pred, nb::handle label, nb::handle pred_test, nb::handle label_test,
                                  nb::handle user_col, nb::handle item_col) {
    for (nb::handle frame : {pred, label, pred_test, label_test})
        if (!zq::isinstance(frame, spark::frame_type()))
            raise_type_error("concept_drift takes pred, label, pred_test and label_test as Spark data frames alike.");
    double train = paired_rmse(pred, label, user_col, item_col);
    double test = paired_rmse(pred_test, label_test, user_col, item_col);
    return nb::float_(std::fabs(test - train));
}

// The mean absolute change of the windows' RMSE from one window to the next;
// windows without an RMSE are left out, fewer than two with one give NaN
// (no change is measured). Given frames as pred and label with pred_test
// and label_test instead of data, the core's form (training against test).
nb::object spark_concept_drift(nb::handle pred, nb::handle label, nb::handle data, nb::handle timestamp_col,
                               nb::dict rest) {
    if (data.is_none()) {
        nb::object user_col = rest.contains("user_col") ? nb::object(rest["user_col"]) : nb::object(nb::str("user_id"));
        nb::object item_col = rest.contains("item_col") ? nb::object(rest["item_col"]) : nb::object(nb::str("item_id"));
        if (!zq::isinstance(pred, spark::frame_type()) || !rest.contains("pred_test") || !rest.contains("label_test"))
            raise_type_error("concept_drift on Spark frames takes data= with pred and label as column names "
                             "(the change from one timestamp_col window to the next), or pred, label, pred_test and "
                             "label_test as frames (training against test).");
        nb::object pred_test = rest["pred_test"], label_test = rest["label_test"];
        if (pred_test.is_none() || label_test.is_none()) return sm::not_a_number();
        return concept_drift_of_pairs(pred, label, pred_test, label_test, user_col, item_col);
    }
    require_drift_columns(data, pred, label, timestamp_col);
    nb::object F = functions();
    nb::object with_error = data.attr("withColumn")(
        "error", F.attr("abs")(sm::value_column(data, pred) - sm::value_column(data, label)));
    nb::list aggregates;
    aggregates.append(F.attr("sqrt")(F.attr("avg")(named("error") * named("error"))).attr("alias")("rmse"));
    std::vector<double> values;
    for (nb::handle row : per_window(with_error, timestamp_col, aggregates)) {
        nb::object rmse = getitem(row, nb::str("rmse"));
        if (!rmse.is_none()) values.push_back(nb::cast<double>(nb::float_(rmse)));
    }
    if (values.size() < 2) return sm::not_a_number();
    double total = 0.0;
    for (size_t window_index = 1; window_index < values.size(); ++window_index)
        total += std::fabs(values[window_index] - values[window_index - 1]);
    return rounded(total / (double)(values.size() - 1));
}

double statistic_or_zero(nb::handle row, const char *name) {
    nb::object value = getitem(row, nb::str(name));
    return truthy(value) ? nb::cast<double>(nb::float_(value)) : 0.0;
}

// The relative change of a statistic, against the previous value's
// magnitude (at least 1e-10, so a negative or zero previous value never
// flips the sign or divides by zero).
double relative_change(double current, double previous) {
    return std::fabs(current - previous) / std::max(std::fabs(previous), 1e-10);
}

// The mean relative change of the windows' mean and deviation; NaN for
// fewer than two windows (no change is measured).
nb::object spark_prediction_drift(nb::handle pred, nb::handle data, nb::handle timestamp_col, nb::dict) {
    require_drift_columns(data, pred, nb::handle(), timestamp_col);
    nb::object F = functions();
    nb::object values = sm::value_column(data, pred);
    nb::list aggregates;
    aggregates.append(F.attr("mean")(values).attr("alias")("mean"));
    aggregates.append(F.attr("stddev")(values).attr("alias")("std"));
    nb::list rows = per_window(data, timestamp_col, aggregates);
    size_t count = py_len(rows);
    if (count < 2) return sm::not_a_number();
    double total = 0.0;
    for (size_t window_index = 1; window_index < count; ++window_index) {
        nb::object current = rows[window_index], previous = rows[window_index - 1];
        double mean_change = relative_change(statistic_or_zero(current, "mean"), statistic_or_zero(previous, "mean"));
        double std_change = relative_change(statistic_or_zero(current, "std"), statistic_or_zero(previous, "std"));
        total += (mean_change + std_change) / 2.0;
    }
    return rounded(total / (double)(count - 1));
}

// The mean squared difference of prediction and label over the rows where
// both are present, rounded to 2 places; NaN without such a row. One
// aggregate job: the loss reads the two columns themselves, so no projection
// of them is fitted.
nb::object spark_reconstruction_loss(nb::handle pred, nb::handle label, nb::handle data, nb::dict) {
    require_drift_columns(data, pred, label, nb::handle());
    nb::object F = functions();
    nb::object difference = sm::value_column(data, pred) - sm::value_column(data, label);
    nb::object loss = spark::first_value(
        data.attr("select")(F.attr("avg")(F.attr("pow")(difference, nb::int_(2))).attr("alias")("loss")));
    if (loss.is_none()) return sm::not_a_number();
    return rounded(nb::cast<double>(nb::float_(loss)));
}

// ================================================================ binding

void registered(nb::module_ &m, const char *calculation, nb::handle function) {
    sm::register_for_frames(replaceable(m, "proxy_recommender_metric", sm::kFamilyProxy), calculation, function);
    m.attr((std::string("spark_") + calculation).c_str()) = function;
}

Sig keys(Sig sig) { return sig.at("user_col", "str", nb::str("user_id")).at("item_col", "str", nb::str("item_id")); }

Sig relevance_sig() {
    return keys(Sig().a("pred").ann(spark::frame_type()).a("label").ann(spark::frame_type())
                    .at("relevance_threshold", "float", nb::float_(0.5)))
        .stars("_").ann("Dict[str, object]").returns("float");
}

Sig ranking_sig(bool with_threshold) {
    Sig sig = Sig().a("pred").ann(spark::frame_type()).a("label").ann(spark::frame_type()).at("k", "int", nb::int_(3));
    if (with_threshold) sig.at("relevance_threshold", "float", nb::float_(3.5));
    return keys(sig).stars("_").ann("Dict[str, object]").returns("float");
}

Sig similarity_sig() {
    return keys(Sig().a("pred").ann(spark::frame_type()).a("item_metadata").ann(spark::frame_type()).at("k", "int", nb::int_(3)))
        .stars("_").ann("Dict[str, object]").returns("float");
}

void def_imports(nb::module_ &m) {
    m.attr("__doc__") = nb::str("Recommender metric calculations for spark dataframes.");
    m.attr("psf") = spark::functions();
    m.attr("SparkDataframe") = spark::frame_type();
    m.attr("SparkClassicDataframe") = spark::classic_frame_type();
    from_import(m, "typing", {"Dict", "List"});
    from_import(m, "pyspark.sql", {"Column", "Window"});
    from_import(m, "pyspark.ml.feature", {"PCA", "VectorAssembler"});
    from_import(m, "zorq_quorvel.core.metrics.recommender", {"proxy_recommender_metric"});
}

void def_relevance(nb::module_ &m) {
    registered(m, "precision", fn(m, "spark_precision", relevance_sig(), &spark_precision,
                                  {"", "", "Share of the pairs predicted relevant that are labelled relevant."}));
    registered(m, "recall_score", fn(m, "spark_recall_score", relevance_sig(), &spark_recall_score,
                                     {"", "", "Share of the pairs labelled relevant that are predicted relevant."}));
    registered(m, "f1_score", fn(m, "spark_f1_score", relevance_sig(), &spark_f1_score,
                                 {"", "", "Harmonic mean of precision and recall."}));
}

void def_ranking(nb::module_ &m) {
    registered(m, "map_at_k", fn(m, "spark_map_at_k", ranking_sig(true), &spark_map_at_k,
                                 {"", "", "Mean average precision at k."}));
    registered(m, "mar_at_k", fn(m, "spark_mar_at_k", ranking_sig(true), &spark_mar_at_k,
                                 {"", "", "Mean average recall at k."}));
    registered(m, "ndcg", fn(m, "spark_ndcg", ranking_sig(false), &spark_ndcg,
                             {"", "", "Normalised discounted cumulative gain at k."}));
}

void def_errors(nb::module_ &m) {
    Sig pair = keys(Sig().a("pred").ann(spark::frame_type()).a("label").ann(spark::frame_type())).stars("_").ann("Dict[str, object]")
                   .returns("float");
    registered(m, "mae", fn(m, "spark_mae", pair, &spark_mae, {"", "", "Mean absolute error."}));
    registered(m, "rmse", fn(m, "spark_rmse", pair, &spark_rmse, {"", "", "Root mean square error."}));
    Sig coverage = keys(Sig().a("pred").ann(spark::frame_type()).at("relevance_threshold", "float", nb::float_(0.5)))
                       .stars("_").ann("Dict[str, object]").returns("float");
    registered(m, "coverage", fn(m, "spark_coverage", coverage, &spark_coverage,
                                 {"", "", "Share of the predicted items with a relevant score."}));
}

void def_similarity(nb::module_ &m) {
    m.attr("_mynorm") = fn(m, "_mynorm", Sig().at("cols", "List[Column]").returns("Column"), &mynorm);
    m.attr("_mydot") = fn(m, "_mydot", Sig().at("a_cols", "List[Column]").at("b_cols", "List[Column]").returns("Column"),
                          &mydot);
    m.attr("_cos_sim_ps") = fn(m, "_cos_sim_ps",
                               Sig().at("a_cols", "List[Column]").at("b_cols", "List[Column]").returns("Column"),
                               &cos_sim_ps);
    registered(m, "personalisation", fn(m, "spark_personalisation", similarity_sig(), &spark_personalisation,
                                        {"", "", "One minus the mean similarity of the users' profiles."}));
    registered(m, "intra_list_similarity",
               fn(m, "spark_intra_list_similarity", similarity_sig(), &spark_intra_list_similarity,
                  {"", "", "Mean over users of the mean similarity of their recommended items."}));
}

void def_drift(nb::module_ &m) {
    registered(m, "concept_drift",
               fn(m, "spark_concept_drift",
                  Sig().at("pred", "str").at("label", "str").a("data", nb::none()).ann(spark::frame_type())
                      .at("timestamp_col", "str", nb::str("timestamp")).stars("_").ann("Dict[str, object]").returns("float"),
                  &spark_concept_drift, {"", "", "Mean absolute change of the window RMSE."}));
    registered(m, "prediction_drift",
               fn(m, "spark_prediction_drift",
                  Sig().at("pred", "str").a("data").ann(spark::frame_type()).at("timestamp_col", "str", nb::str("timestamp"))
                      .stars("_").ann("Dict[str, object]").returns("float"),
                  &spark_prediction_drift, {"", "", "Mean relative change of the window mean and deviation."}));
    registered(m, "reconstruction_loss",
               fn(m, "spark_reconstruction_loss",
                  Sig().at("pred", "str").at("label", "str").a("data").ann(spark::frame_type()).stars("kwargs").returns("float"),
                  &spark_reconstruction_loss, {"", "", "Mean squared difference of prediction and label."}));
}

}  // namespace

ZQ_MODULE(init_spark_metrics_recommender_metrics, "zorq_quorvel.spark.metrics.recommender.metrics") {
    def_imports(m);
    def_relevance(m);
    def_ranking(m);
    def_errors(m);
    def_similarity(m);
    def_drift(m);
}
