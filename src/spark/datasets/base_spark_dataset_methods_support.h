// The members of BaseSparkDatasetMixin (module
// zorq_quorvel.spark.datasets.base_spark_dataset), as named functions over
// the dataset instance. The state lives in the instance's attributes
// (_training_data, _validation_data, _testing_data, _all_data, the role lists
// ...), so subclasses and their own members read the same fields.
//
// Every condition and mask passes the row-filter check of spark/frame_queries_support.h
// before a frame's filter sees it. Row counts are kept on the dataset itself,
// computed once.
#pragma once

#include "host/host.h"

#include <array>

namespace zq {
namespace base_spark_dataset {

// The three splits of a dataset, each a Spark frame.
struct Splits {
    nb::object training, validation, testing;
    std::array<nb::object *, 3> all() { return {&training, &validation, &testing}; }
    std::array<const nb::object *, 3> all() const { return {&training, &validation, &testing}; }
};

inline constexpr PackageModule base_spark_dataset_module{"zorq_quorvel.spark.datasets.base_spark_dataset"};
inline ModuleObject base_spark_dataset_mixin{base_spark_dataset_module, "BaseSparkDatasetMixin"};

// ---------------------------------------------------------------- construction
// The frame of a split not given: no rows, of the columns and types
// `schema`, in the session of `frame` (the first split given), made in the
// JVM alone.
nb::object empty_frame_like(nb::handle frame, nb::handle schema);
void init_dataset(nb::handle self, nb::handle training_data, nb::handle validation_data, nb::handle testing_data,
                  nb::handle feature_names, nb::handle categorical_features, nb::handle continuous_features,
                  nb::handle date_features, nb::handle id_features, nb::handle history, nb::handle target_name,
                  nb::handle prediction_name, nb::handle name, nb::handle target_categorical,
                  nb::handle predictions_categorical);

// ---------------------------------------------------------------- identity and counts
nb::object data_backend(nb::handle self);
nb::object overall_checksum(nb::handle self);
nb::object checksum(nb::handle self);
nb::object history(nb::handle self);
nb::object identifier(nb::handle self);
nb::object dataset_name(nb::handle self);
nb::object number_of_features(nb::handle self);
nb::object number_of_id_features(nb::handle self);
nb::object number_of_date_features(nb::handle self);
// the row count of the frame held in `frame_field`, kept on the dataset
nb::object cached_row_count(nb::handle self, const char *frame_field);
// The checksums of the three splits and the overall one (`checksum`,
// `_overall_checksum`): each split's hash_df when `hashed` (0 otherwise), the
// overall checksum their wrapping sum. When hashed, one Spark aggregation
// sums every split's row hashes and counts its rows; the counts are kept as
// the row-count properties keep them, so that no later count job is needed.
void store_split_checksums(nb::handle self, bool hashed);

// ---------------------------------------------------------------- rows on the driver
// rows per split a scan may bring to the driver (the module's DRIVER_ROW_LIMIT)
inline constexpr long kDriverRowLimit = 100000;
// The three splits as pandas frames, through Arrow, each of at most
// DRIVER_ROW_LIMIT rows (a seeded sample of a larger split), and the
// predictions of a Spark model (one whose `features` is a Spark frame) for
// those rows. The record: "frames" (training, validation, testing),
// "sampled", "predictions" (None without a Spark model) and
// "prediction_label". `rows` 0 brings every row instead, and a positive
// number a seeded sample of about that many rows of the dataset (each split
// its share), as a user's sample_rows asks.
nb::dict rows_on_driver(nb::handle self, nb::handle model, nb::handle rows);
// Brings the rows of the dataset and of the Spark datasets among `others`
// over as rows_on_driver does, each dataset's record kept on it for the
// scan's later calls: the splits counted in one aggregation, the rows of
// those of the same columns in one transfer.
void rows_on_driver_with(nb::handle self, nb::handle others, nb::handle model, nb::handle rows);
// ---------------------------------------------------------------- frames
// frame_field.select(names of names_field)
nb::object columns_of(nb::handle self, const char *frame_field, const char *names_field);
nb::object all_features(nb::handle self);
nb::object target_of(nb::handle self, const char *frame_field);
nb::object prediction_of(nb::handle self, const char *frame_field);
nb::object prediction_name(nb::handle self);
nb::object has_predictions(nb::handle self);
nb::object prediction_categorical(nb::handle self);

// ---------------------------------------------------------------- roles and names
nb::object categorical_features(nb::handle self);
void set_categorical_features(nb::handle self, nb::handle value);
nb::object continuous_features(nb::handle self);
void set_continuous_features(nb::handle self, nb::handle value);
nb::object all_feature_names(nb::handle self);
nb::object feature_names(nb::handle self);
nb::object id_feature_names(nb::handle self);
nb::object date_feature_names(nb::handle self);
nb::object target_categorical(nb::handle self);
nb::object target_name(nb::handle self);

// ---------------------------------------------------------------- single features and tests
nb::object feature(nb::handle self, nb::handle name, nb::handle mask);
nb::object feature_training(nb::handle self, nb::handle name, nb::handle mask);
nb::object feature_validation(nb::handle self, nb::handle name, nb::handle mask);
nb::object feature_testing(nb::handle self, nb::handle name, nb::handle mask);
nb::object is_target_categorical(nb::handle self);
nb::object is_target_continuous(nb::handle self);
nb::object is_numerical(nb::handle self, nb::handle afeature);
nb::object is_categorical_feature(nb::handle self, nb::handle afeature);
nb::object is_continuous_feature(nb::handle self, nb::handle afeature);
nb::object is_id_feature(nb::handle self, nb::handle afeature);
nb::object is_date_feature(nb::handle self, nb::handle afeature);
nb::object get_restricted_features(nb::handle self);
nb::object to_dataframe(nb::handle self);

// ---------------------------------------------------------------- profiles
nb::object get_feature_profile(nb::handle self, nb::handle feature, nb::handle feature_vals, nb::handle atype);
nb::object generate_data_profile(nb::handle self, nb::handle group_by);

// ---------------------------------------------------------------- statistics
nb::object histogram(nb::handle self, nb::handle feature_name, nb::handle bins);
nb::object get_segment_data(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask);
nb::object filter_count(nb::handle self, nb::handle condition, nb::handle dataset_segment);
nb::object feature_min(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask);
nb::object feature_max(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask);
nb::object feature_combined_std(nb::handle self, nb::handle other_dataset, nb::handle name,
                                nb::handle dataset_segment, nb::handle mask);
nb::object get_feature_categories(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask);
nb::object all_identical(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask);
nb::object median(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask);
nb::object mean(nb::handle self, nb::handle name, nb::handle dataset_segment, nb::handle mask);
nb::object quantiles(nb::handle self, nb::handle name, nb::handle quantile_vals, nb::handle dataset_segment,
                     nb::handle mask);

// ---------------------------------------------------------------- checks
nb::object check_column_ordering_violations(nb::handle self, nb::handle gt_feature, nb::handle lt_feature,
                                            nb::handle ids);
nb::object check_duplicate_row_violations(nb::handle self, nb::handle duplicate_features_subset, nb::handle ids);
nb::object check_missing_ids(nb::handle self, nb::handle id_feature, nb::handle primary_ids);
// The record identifier check_missing_ids gives a row without `id_feature`:
// the values of `primary_ids` (None: the other identifiers), or of every
// other feature when there are none.
nb::object missing_id_record(nb::handle self, nb::handle id_feature, nb::handle primary_ids);
nb::object get_metric_calculation_params(nb::handle self, nb::handle condition);

// ---------------------------------------------------------------- shared with the concrete datasets
// The split frame of a DatasetSegment member: training, validation, test, or
// _all_data for ALL and anything else.
nb::object segment_frame(nb::handle self, nb::handle dataset_segment);

// The constructor keywords of a dataset of the receiver's kind and roles over
// the three frames given.
using ArgumentsOver = nb::dict (*)(nb::handle self, nb::handle training, nb::handle validation, nb::handle testing);

// filter's copy, a `dataset_class` named "<name>|<condition>": in each split
// that belongs to `dataset_segment` the rows where `condition` holds, the
// other splits None. The condition is read once and its reading handed to
// each split.
nb::object filtered_copy(nb::handle self, nb::handle condition, nb::handle dataset_segment,
                         ArgumentsOver arguments_over, nb::handle dataset_class);

}  // namespace base_spark_dataset
}  // namespace zq
