// The methods of BasePandasDatasetMixin (module
// zorq_quorvel.core.datasets.pandas.base_pandas_dataset), by section. Each
// takes the dataset first and the method's parameters after it, in the order
// of the method's signature; base_pandas_dataset.cpp binds them.
#pragma once

#include "host/host.h"

namespace zq::base_pandas_dataset {

// construction
void init_dataset(nb::handle self, nb::handle x_train, nb::handle y_train, nb::handle prediction_train,
                  nb::handle x_valid, nb::handle y_valid, nb::handle prediction_valid, nb::handle x_test,
                  nb::handle y_test, nb::handle prediction_test, nb::handle feature_names,
                  nb::handle categorical_features, nb::handle continuous_features, nb::handle date_features,
                  nb::handle id_features, nb::handle history, nb::handle target_name, nb::handle prediction_name,
                  nb::handle name, nb::handle target_categorical, nb::handle prediction_categorical);

// accessors
nb::object data_backend(nb::handle);
nb::object overall_checksum(nb::handle self);
nb::object checksum(nb::handle self);
nb::object history(nb::handle self);
nb::object identifier(nb::handle self);
nb::object dataset_name(nb::handle self);
int number_of_features(nb::handle self);
int number_of_id_features(nb::handle self);
int number_of_date_features(nb::handle self);
size_t number_of_samples(nb::handle self);
size_t number_of_training_samples(nb::handle self);
size_t number_of_validation_samples(nb::handle self);
size_t number_of_testing_samples(nb::handle self);
nb::object columns_at(nb::handle self, const char *frame, const char *positions);
nb::object all_features(nb::handle self);
nb::object target(nb::handle self);
nb::object prediction(nb::handle self);
nb::object prediction_training(nb::handle self);
nb::object prediction_validation(nb::handle self);
nb::object prediction_testing(nb::handle self);
nb::object target_training(nb::handle self);
nb::object target_validation(nb::handle self);
nb::object target_testing(nb::handle self);

// column roles
nb::object categorical_features(nb::handle self);
nb::object continuous_features(nb::handle self);
void set_categorical_features(nb::handle self, nb::handle value);
void set_continuous_features(nb::handle self, nb::handle value);
nb::object all_feature_names(nb::handle self);
nb::object feature_names(nb::handle self);
nb::object id_feature_names(nb::handle self);
nb::object date_feature_names(nb::handle self);
nb::object target_categorical(nb::handle self);
nb::object prediction_categorical(nb::handle self);
nb::object target_name(nb::handle self);
nb::object prediction_name(nb::handle self);
bool has_predictions(nb::handle self);

// single-feature access
nb::object feature(nb::handle self, nb::handle name, nb::handle mask);
nb::object feature_training(nb::handle self, nb::handle name, nb::handle mask);
nb::object feature_validation(nb::handle self, nb::handle name, nb::handle mask);
nb::object feature_testing(nb::handle self, nb::handle name, nb::handle mask);

// type tests
nb::object is_target_categorical(nb::handle self);
bool is_target_continuous(nb::handle self);
nb::object is_numerical(nb::handle self, nb::handle feature_name);
bool is_categorical_feature(nb::handle self, nb::handle name);
bool is_continuous_feature(nb::handle self, nb::handle name);
bool is_id_feature(nb::handle self, nb::handle name);
bool is_date_feature(nb::handle self, nb::handle name);
nb::object get_restricted_features(nb::handle self);
nb::object get_dataset_history(nb::handle self);
nb::object get_dataset_checksum(nb::handle self);
nb::object to_dataframe(nb::handle self);
// frame.convert_dtypes(), without the cast warning pandas' own test of
// whether a float column holds integers gives on infinite values
nb::object converted_dtypes(nb::handle frame);

// segment conditions: get_eval, filter_count and get_segment_data read the
// dataset's state (dataset_state_support.h)

// segment statistics
nb::object get_feature_categories(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask);
bool all_identical(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask);
nb::object median(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask);
nb::object mean(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask);
nb::object quantiles(nb::handle self, nb::handle name, nb::handle quantile_vals, nb::handle segment, nb::handle mask);
nb::object feature_min(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask);
nb::object feature_max(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask);
nb::object feature_combined_std(nb::handle self, nb::handle other_dataset, nb::handle name, nb::handle segment,
                                nb::handle mask);

// data-quality checks
nb::object check_column_ordering_violations(nb::handle self, nb::handle gt_feature, nb::handle lt_feature,
                                            nb::handle ids_given);
nb::object check_duplicate_row_violations(nb::handle self, nb::handle duplicate_features_subset, nb::handle ids_given);
nb::object check_missing_ids(nb::handle self, nb::handle id_feature, nb::handle primary_ids);

// metric parameters
nb::object get_metric_calculation_params(nb::handle self, nb::handle mask);

// profiles and histograms
nb::object get_feature_profile(nb::handle self, nb::handle afeature, nb::handle feature_vals, nb::handle atype,
                               nb::handle condition);
nb::object generate_data_profile(nb::handle self, nb::handle group_by);
nb::object histogram(nb::handle self, nb::handle feature_name, nb::handle bins);
// The feature profile get_feature_profile(name, values.tolist(), atype=atype)
// gives, read natively where it can be (a plain numeric Series while
// get_feature_profile is this class's).
nb::object feature_profile_of(nb::handle self, nb::handle name, nb::handle values, nb::handle atype);
// The histogram of the named column of `_all_data` as the frame of
// to_dataframe() (its convert_dtypes() form) would give it, read natively;
// an empty object when the column is missing or not read natively.
nb::object all_data_histogram(nb::handle self, nb::handle feature_name, nb::handle bins);
// The same for a Series that stands for its convert_dtypes() form.
nb::object unconverted_histogram(nb::handle column, nb::handle bins);

}  // namespace zq::base_pandas_dataset
