// The members every tabular dataset mixin binds (BasePandasDatasetMixin,
// BaseSparkDatasetMixin), as one table: each back end fills a TabularMembers
// with its own bodies and hands it to bind_tabular_members, which binds every
// member with the signature and documentation that dataset_interface_support.h
// declares for it. A body's C++ type is fixed here, once for both back ends:
// the same parameters, in the signature's order, and an object as its result.
#pragma once

#include "core/datasets/dataset_interface_support.h"
#include "host/host.h"

#include <functional>
#include <utility>

namespace zq::datasets {

template <class Signature>
class BodyOf;

// A member's body of the C++ type `nb::object(Params...)`, made from any
// callable that takes those parameters: a result of another kind (bool, a
// count, void) becomes the object the interpreter would see.
template <class... Params>
class BodyOf<nb::object(Params...)> {
public:
    BodyOf() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, BodyOf> &&
                                                std::is_invocable_v<std::decay_t<F> &, Params...>>>
    BodyOf(F &&body) : call_(as_object_body(std::forward<F>(body))) {}

    nb::object operator()(Params... args) const { return call_(args...); }
    explicit operator bool() const { return static_cast<bool>(call_); }

private:
    template <class F>
    static std::function<nb::object(Params...)> as_object_body(F &&body) {
        return [call = std::decay_t<F>(std::forward<F>(body))](Params... args) mutable -> nb::object {
            using Result = decltype(call(args...));
            if constexpr (std::is_void_v<Result>) {
                call(args...);
                return nb::none();
            } else {
                return body_detail::as_result(call(args...));
            }
        };
    }

    std::function<nb::object(Params...)> call_;
};

// A body whose parameters the back end's own signature fixes (a member whose
// signature differs between the back ends in its parameters, see the
// overrides in dataset_interface_support.h).
class OwnSignatureBody {
public:
    OwnSignatureBody() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, OwnSignatureBody>>>
    OwnSignatureBody(F &&body)
        : make_([call = std::decay_t<F>(std::forward<F>(body))](ClassNs &ns, const char *name, Sig sig,
                                                               const char *doc) {
              return ns.function(name, std::move(sig), call, doc);
          }) {}

    // the member's function in the class of `ns`
    nb::object function(ClassNs &ns, const char *name, Sig sig, const char *doc) const {
        return make_(ns, name, std::move(sig), doc);
    }

private:
    std::function<nb::object(ClassNs &, const char *, Sig, const char *)> make_;
};

// The body of a member that takes its row filter by the interface's name
// `mask` (by position or keyword) and also by keyword as `condition`, the
// name the Spark datasets first gave it: `Body` gets the one filter given.
template <nb::object (*Body)(nb::handle self, nb::handle row_filter)>
nb::object row_filter_by_either_name(nb::handle self, nb::handle mask, nb::handle condition) {
    if (condition.is_none()) return Body(self, mask);
    if (!mask.equal(nb::str("")))
        raise_type_error("The row filter is given once: as mask or as condition, not as both.");
    return Body(self, condition);
}

struct TabularMembers {
    // read-only properties and tests of the dataset alone
    using Getter = BodyOf<nb::object(nb::handle self)>;
    using Setter = BodyOf<nb::object(nb::handle self, nb::handle value)>;
    using FeatureTest = BodyOf<nb::object(nb::handle self, nb::handle afeature)>;
    using FeatureAccess = BodyOf<nb::object(nb::handle self, nb::handle name, nb::handle mask)>;
    using ConditionCount = BodyOf<nb::object(nb::handle self, nb::handle condition, nb::handle dataset_segment)>;
    using SegmentQuery = BodyOf<nb::object(nb::handle self, nb::handle name, nb::handle dataset_segment,
                                           nb::handle mask)>;
    using SegmentQuantiles = BodyOf<nb::object(nb::handle self, nb::handle name, nb::handle quantile_vals,
                                               nb::handle dataset_segment, nb::handle mask)>;
    using CombinedStatistic = BodyOf<nb::object(nb::handle self, nb::handle other_dataset, nb::handle name,
                                                nb::handle dataset_segment, nb::handle mask)>;
    using DataProfile = BodyOf<nb::object(nb::handle self, nb::handle group_by)>;
    using Histogram = BodyOf<nb::object(nb::handle self, nb::handle feature_name, nb::handle bins)>;
    using OrderingCheck = BodyOf<nb::object(nb::handle self, nb::handle gt_feature, nb::handle lt_feature,
                                            nb::handle ids)>;
    using DuplicateCheck = BodyOf<nb::object(nb::handle self, nb::handle duplicate_features_subset, nb::handle ids)>;
    using MissingIdsCheck = BodyOf<nb::object(nb::handle self, nb::handle id_feature, nb::handle primary_ids)>;
    // Places the function of a memoised member (get_segment_data,
    // filter_count, and feature_validation where the back end memoises it)
    // in the class under its name.
    using PlaceMemoised = std::function<void(ClassNs &ns, const char *name, nb::object function)>;
    // Binds members of the back end's own, at a fixed place in the class.
    using OwnMembers = std::function<void(ClassNs &ns)>;

    // identity and sizes
    Getter data_backend, overall_checksum, checksum, history, id, name;
    Getter number_of_features, number_of_id_features, number_of_date_features;
    Getter number_of_samples, number_of_training_samples, number_of_validation_samples, number_of_testing_samples;

    // whole and per-split tables, targets and predictions
    Getter all_features, features, id_features, date_features;
    Getter features_training, id_features_training, date_features_training, target_training;
    Getter features_validation, id_features_validation, date_features_validation, target_validation;
    Getter features_testing, id_features_testing, date_features_testing, target_testing;
    Getter target, prediction, prediction_training, prediction_validation, prediction_testing;
    Getter prediction_name, prediction_categorical, has_predictions;

    // column roles
    Getter categorical_features, continuous_features;
    Setter set_categorical_features, set_continuous_features;
    Getter all_feature_names, feature_names, id_feature_names, date_feature_names, target_categorical, target_name;

    // single-feature access
    FeatureAccess feature, feature_training, feature_validation, feature_testing;

    // feature type tests
    Getter is_target_categorical, is_target_continuous, get_restricted_features;
    FeatureTest is_numerical, is_categorical_feature, is_continuous_feature, is_id_feature, is_date_feature;
    Getter to_dataframe;

    // profiles and histograms
    OwnSignatureBody get_feature_profile;
    DataProfile generate_data_profile;
    Histogram histogram;

    // segment queries and statistics
    SegmentQuery get_segment_data;
    ConditionCount filter_count;
    SegmentQuery get_feature_categories, all_identical, median, mean, feature_min, feature_max;
    SegmentQuantiles quantiles;
    CombinedStatistic feature_combined_std;

    // data quality checks and metric parameters
    OrderingCheck check_column_ordering_violations;
    DuplicateCheck check_duplicate_row_violations;
    MissingIdsCheck check_missing_ids;
    OwnSignatureBody get_metric_calculation_params;

    // how the back end memoises, and whether feature_validation is memoised
    PlaceMemoised place_memoised;
    bool feature_validation_memoised = false;

    // members of the back end's own: after the feature type tests (before
    // to_dataframe), and before the segment queries
    OwnMembers own_after_type_tests, own_before_segment_queries;
};

// The frames by column role: the getters of the other features, the id and
// the date features (`roles`, the back end's fields of each role) of every
// row and of the training, validation and test split (`frames`, the back
// end's fields of the four), each made by columns(frame, role).
template <class Columns>
void fill_frames_by_role(TabularMembers &members, const char *const (&frames)[4], const char *const (&roles)[3],
                         Columns columns) {
    using M = TabularMembers;
    static constexpr M::Getter M::*by_role[4][3] = {
        {&M::features, &M::id_features, &M::date_features},
        {&M::features_training, &M::id_features_training, &M::date_features_training},
        {&M::features_validation, &M::id_features_validation, &M::date_features_validation},
        {&M::features_testing, &M::id_features_testing, &M::date_features_testing}};
    for (int frame = 0; frame < 4; ++frame)
        for (int role = 0; role < 3; ++role) members.*by_role[frame][role] = columns(frames[frame], roles[role]);
}

// The sizes, targets and predictions of every row and of the training,
// validation and test split, for a back end whose bodies read the frame of
// each (`frames`, its fields of the four): each made by count(frame),
// target(frame) and prediction(frame).
template <class Count, class Target, class Prediction>
void fill_by_frame(TabularMembers &members, const char *const (&frames)[4], Count count, Target target,
                   Prediction prediction) {
    using M = TabularMembers;
    static constexpr M::Getter M::*counts[4] = {&M::number_of_samples, &M::number_of_training_samples,
                                                &M::number_of_validation_samples, &M::number_of_testing_samples};
    static constexpr M::Getter M::*targets[4] = {&M::target, &M::target_training, &M::target_validation,
                                                 &M::target_testing};
    static constexpr M::Getter M::*predictions[4] = {&M::prediction, &M::prediction_training,
                                                     &M::prediction_validation, &M::prediction_testing};
    for (int frame = 0; frame < 4; ++frame) {
        members.*counts[frame] = count(frames[frame]);
        members.*targets[frame] = target(frames[frame]);
        members.*predictions[frame] = prediction(frames[frame]);
    }
}

// A member set to the body of the member's own name, as the scope that
// expands the line finds it: `into.member = &member;`.
#define ZQ_BODY_OF_ITS_NAME(into, member) into.member = &member;

// The members of TabularMembers whose body both back ends define under the
// member's own name, as one list: X(into, member) for each, in the order
// the struct declares them. A back end fills them with
// ZQ_TABULAR_MEMBERS_NAMED_ALIKE(ZQ_BODY_OF_ITS_NAME, members) and sets the
// others (id, name, the frames, sizes, targets and predictions by split, the
// segment queries and the metric parameters) with bodies of its own.
#define ZQ_TABULAR_MEMBERS_NAMED_ALIKE(X, into)                                                                      \
    X(into, data_backend) X(into, overall_checksum) X(into, checksum) X(into, history)                               \
    X(into, number_of_features) X(into, number_of_id_features) X(into, number_of_date_features)                      \
    X(into, all_features) X(into, prediction_name) X(into, prediction_categorical)                                   \
    X(into, has_predictions)                                                                                         \
    X(into, categorical_features) X(into, continuous_features) X(into, set_categorical_features)                     \
    X(into, set_continuous_features) X(into, all_feature_names) X(into, feature_names)                               \
    X(into, id_feature_names) X(into, date_feature_names) X(into, target_categorical) X(into, target_name)           \
    X(into, feature) X(into, feature_training) X(into, feature_validation) X(into, feature_testing)                  \
    X(into, is_target_categorical) X(into, is_target_continuous) X(into, get_restricted_features)                    \
    X(into, is_numerical) X(into, is_categorical_feature) X(into, is_continuous_feature)                             \
    X(into, is_id_feature) X(into, is_date_feature) X(into, to_dataframe)                                            \
    X(into, get_feature_profile) X(into, generate_data_profile) X(into, histogram)                                   \
    X(into, get_feature_categories) X(into, all_identical) X(into, median) X(into, mean)                             \
    X(into, feature_min) X(into, feature_max) X(into, quantiles) X(into, feature_combined_std)                       \
    X(into, check_column_ordering_violations) X(into, check_duplicate_row_violations)                                \
    X(into, check_missing_ids)

// The members fill_by_frame makes, for a back end that defines them under
// the member's own name: X(into, member) for each.
#define ZQ_TABULAR_MEMBERS_BY_FRAME(X, into)                                                                         \
    X(into, number_of_samples) X(into, number_of_training_samples) X(into, number_of_validation_samples)             \
    X(into, number_of_testing_samples) X(into, target) X(into, target_training)                                      \
    X(into, target_validation) X(into, target_testing) X(into, prediction) X(into, prediction_training)              \
    X(into, prediction_validation) X(into, prediction_testing)

// Binds every member of `members` into the class of `ns`, in the member order
// the back end's class declares.
void bind_tabular_members(ClassNs &ns, BackEnd back_end, const TabularMembers &members);

}  // namespace zq::datasets
