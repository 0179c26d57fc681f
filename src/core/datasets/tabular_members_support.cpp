// Binding the members every tabular dataset mixin shares, from the table its
// back end fills (tabular_members_support.h). The sections follow the class
// body; where the pandas and the Spark mixins place a member differently,
// the section says so and each class keeps the order it declares.
#include "core/datasets/tabular_members_support.h"

#include <initializer_list>
#include <utility>

namespace zq::datasets {

namespace {

namespace shared = shared_members;

using Getter = TabularMembers::Getter;

// Pairs a member's shared declaration with the back end's body for it. Both fields are references,
// so building a list of pairs copies no std::function. The pairs are meant to live only for the
// bind_properties call they are written in; one kept longer would dangle once the back end's
// TabularMembers is gone.
struct PropertyBody {
    const SharedProperty &member;
    const Getter &get;
};

// Binds the pairs strictly in list order, so the order in which a caller writes its braces is the
// order the members take in the class. Moving a line in such a list moves the member.
void bind_properties(ClassNs &ns, BackEnd back_end, std::initializer_list<PropertyBody> properties) {
    for (const PropertyBody &property : properties) bind_member(ns, back_end, property.member, property.get);
}

// The function of `member` placed in the class as the back end memoises it.
template <class Body>
void bind_memoised(ClassNs &ns, BackEnd back_end, const TabularMembers &members, const SharedMethod &member,
                   const Body &body) {
    // Two steps: member_function makes the function without placing it in the class, then the back
    // end's place_memoised puts it there under the member's name. The hook has to be set, since
    // calling an empty std::function throws std::bad_function_call.
    members.place_memoised(ns, member.name, member_function(ns, back_end, member, body));
}

// A member whose back ends take other parameters: the body the back end
// wrote for its own signature.
void bind_own_signature(ClassNs &ns, BackEnd back_end, const SharedMethod &member, const OwnSignatureBody &body) {
    // The shared declaration is written once for both back ends; these type arguments fill in the
    // types that differ, in the documentation and in the signature alike.
    TypeArguments types = type_arguments(back_end);
    // Held in a local because the c_str() pointer handed on below must stay valid for the whole
    // call. An empty text is passed as a null pointer, meaning no documentation, rather than as an
    // empty string.
    std::string doc = member.doc_for(types);
    ns.attr(member.name, body.function(ns, member.name, member.signature_for(types), doc.empty() ? nullptr : doc.c_str()));
}

// The one property section whose members and order are the same for both back ends, hence no test
// of back_end here.
void bind_identity_and_sizes(ClassNs &ns, BackEnd back_end, const TabularMembers &members) {
    bind_properties(ns, back_end,
                    {{shared::data_backend, members.data_backend},
                     {shared::overall_checksum, members.overall_checksum},
                     {shared::checksum, members.checksum},
                     {shared::history, members.history},
                     {shared::id, members.id},
                     {shared::name, members.name},
                     {shared::number_of_features, members.number_of_features},
                     {shared::number_of_id_features, members.number_of_id_features},
                     {shared::number_of_date_features, members.number_of_date_features},
                     {shared::number_of_samples, members.number_of_samples},
                     {shared::number_of_training_samples, members.number_of_training_samples},
                     {shared::number_of_validation_samples, members.number_of_validation_samples},
                     {shared::number_of_testing_samples, members.number_of_testing_samples}});
}

// Binds the whole and per-split tables, targets and predictions. The three members describing the
// prediction are bound here for Spark only; for pandas bind_column_roles binds them, so each back
// end gets them exactly once. A change to one of the two places needs the matching change in the
// other.
void bind_frames(ClassNs &ns, BackEnd back_end, const TabularMembers &members) {
    bind_properties(ns, back_end,
                    {{shared::all_features, members.all_features},
                     {shared::features, members.features},
                     {shared::id_features, members.id_features},
                     {shared::date_features, members.date_features},
                     {shared::features_training, members.features_training},
                     {shared::id_features_training, members.id_features_training},
                     {shared::date_features_training, members.date_features_training},
                     {shared::target_training, members.target_training},
                     {shared::features_validation, members.features_validation},
                     {shared::id_features_validation, members.id_features_validation},
                     {shared::date_features_validation, members.date_features_validation},
                     {shared::target_validation, members.target_validation},
                     {shared::features_testing, members.features_testing},
                     {shared::id_features_testing, members.id_features_testing},
                     {shared::date_features_testing, members.date_features_testing},
                     {shared::target_testing, members.target_testing},
                     {shared::target, members.target},
                     {shared::prediction, members.prediction},
                     {shared::prediction_training, members.prediction_training},
                     {shared::prediction_validation, members.prediction_validation},
                     {shared::prediction_testing, members.prediction_testing}});
    // the Spark mixin declares the prediction's name and kind with its frames
    if (back_end == BackEnd::spark)
        bind_properties(ns, back_end,
                        {{shared::prediction_name, members.prediction_name},
                         {shared::prediction_categorical, members.prediction_categorical},
                         {shared::has_predictions, members.has_predictions}});
}

// Binds which columns play which role. The categorical and continuous lists come first and are the
// only members here that pass a setter along with the getter; the rest go through bind_properties,
// which takes a getter alone.
void bind_column_roles(ClassNs &ns, BackEnd back_end, const TabularMembers &members) {
    bind_role_list(ns, back_end, shared::categorical_features, members.categorical_features,
                   members.set_categorical_features);
    bind_role_list(ns, back_end, shared::continuous_features, members.continuous_features,
                   members.set_continuous_features);
    bind_properties(ns, back_end,
                    {{shared::all_feature_names, members.all_feature_names},
                     {shared::feature_names, members.feature_names},
                     {shared::id_feature_names, members.id_feature_names},
                     {shared::date_feature_names, members.date_feature_names},
                     {shared::target_categorical, members.target_categorical}});
    // the pandas mixin declares each prediction member after the target's
    if (back_end == BackEnd::spark) {
        // Spark stops after target_name: bind_frames has already bound its prediction members, and
        // falling through would bind them a second time.
        bind_member(ns, back_end, shared::target_name, members.target_name);
        return;
    }
    // target_categorical closed the list above, so for pandas the order comes out as
    // target_categorical, prediction_categorical, target_name, prediction_name, has_predictions.
    bind_properties(ns, back_end,
                    {{shared::prediction_categorical, members.prediction_categorical},
                     {shared::target_name, members.target_name},
                     {shared::prediction_name, members.prediction_name},
                     {shared::has_predictions, members.has_predictions}});
}

// The four accessors share one body type, taking the dataset, a feature name and a mask; they
// differ in which rows they are declared for.
void bind_feature_access(ClassNs &ns, BackEnd back_end, const TabularMembers &members) {
    bind_member(ns, back_end, shared::feature, members.feature);
    bind_member(ns, back_end, shared::feature_training, members.feature_training);
    // Only the validation accessor has a choice, and the flag is false unless the back end sets
    // it. Both branches bind at this point, so the member stays between feature_training and
    // feature_testing whichever way it is placed.
    if (members.feature_validation_memoised)
        bind_memoised(ns, back_end, members, shared::feature_validation, members.feature_validation);
    else
        bind_member(ns, back_end, shared::feature_validation, members.feature_validation);
    bind_member(ns, back_end, shared::feature_testing, members.feature_testing);
}

// Binds the tests on the target and on single features, then lets the back end add members of its
// own before to_dataframe.
void bind_type_tests(ClassNs &ns, BackEnd back_end, const TabularMembers &members) {
    bind_member(ns, back_end, shared::is_target_categorical, members.is_target_categorical);
    bind_member(ns, back_end, shared::is_numerical, members.is_numerical);
    bind_member(ns, back_end, shared::is_categorical_feature, members.is_categorical_feature);
    bind_member(ns, back_end, shared::is_continuous_feature, members.is_continuous_feature);
    bind_member(ns, back_end, shared::is_target_continuous, members.is_target_continuous);
    bind_member(ns, back_end, shared::is_id_feature, members.is_id_feature);
    bind_member(ns, back_end, shared::is_date_feature, members.is_date_feature);
    bind_member(ns, back_end, shared::get_restricted_features, members.get_restricted_features);
    // The hook is optional: an empty std::function tests false and the section goes straight on.
    // It receives only the class namespace, so whatever else it needs it must capture.
    if (members.own_after_type_tests) members.own_after_type_tests(ns);
    // Bound directly with its signature and text written here, not through an entry of the shared
    // declarations; both back ends therefore show the same wording, and a change to it is made on
    // this line.
    ns.method("to_dataframe", Sig().self().returns("pd.DataFrame"), members.to_dataframe,
              "Return this dataset as a Pandas Dataframe instance");
}

// get_feature_profile goes through bind_own_signature because its parameters differ between the
// back ends; the other two have a body type fixed in TabularMembers and bind like any shared
// member.
void bind_profiles(ClassNs &ns, BackEnd back_end, const TabularMembers &members) {
    bind_own_signature(ns, back_end, shared::get_feature_profile, members.get_feature_profile);
    bind_member(ns, back_end, shared::generate_data_profile, members.generate_data_profile);
    bind_member(ns, back_end, shared::histogram, members.histogram);
}

// Runs the back end's optional members first, then binds the two queries that are memoised for
// both back ends. Since no flag guards them, place_memoised is needed even where
// feature_validation_memoised is false.
void bind_segment_queries(ClassNs &ns, BackEnd back_end, const TabularMembers &members) {
    if (members.own_before_segment_queries) members.own_before_segment_queries(ns);
    bind_memoised(ns, back_end, members, shared::get_segment_data, members.get_segment_data);
    bind_memoised(ns, back_end, members, shared::filter_count, members.filter_count);
}

// minimum, maximum and the deviation over two datasets
void bind_extremes(ClassNs &ns, BackEnd back_end, const TabularMembers &members) {
    bind_member(ns, back_end, shared::feature_min, members.feature_min);
    bind_member(ns, back_end, shared::feature_max, members.feature_max);
    bind_member(ns, back_end, shared::feature_combined_std, members.feature_combined_std);
}

// the Spark mixin declares the extremes first, the pandas mixin last
void bind_segment_statistics(ClassNs &ns, BackEnd back_end, const TabularMembers &members) {
    // This test and its opposite at the end exclude each other, so the extremes are bound once.
    // For Spark the section runs from feature_min to quantiles; for pandas it starts at
    // get_feature_categories and ends with feature_combined_std.
    if (back_end == BackEnd::spark) bind_extremes(ns, back_end, members);
    bind_member(ns, back_end, shared::get_feature_categories, members.get_feature_categories);
    bind_member(ns, back_end, shared::all_identical, members.all_identical);
    bind_member(ns, back_end, shared::median, members.median);
    bind_member(ns, back_end, shared::mean, members.mean);
    bind_member(ns, back_end, shared::quantiles, members.quantiles);
    if (back_end != BackEnd::spark) bind_extremes(ns, back_end, members);
}

// The three checks have fixed body types; get_metric_calculation_params closes the class with the
// parameters of the back end's own signature.
void bind_quality_checks(ClassNs &ns, BackEnd back_end, const TabularMembers &members) {
    bind_member(ns, back_end, shared::check_column_ordering_violations, members.check_column_ordering_violations);
    bind_member(ns, back_end, shared::check_duplicate_row_violations, members.check_duplicate_row_violations);
    bind_member(ns, back_end, shared::check_missing_ids, members.check_missing_ids);
    bind_own_signature(ns, back_end, shared::get_metric_calculation_params, members.get_metric_calculation_params);
}

}  // namespace

// The order of these calls is the order of members in the class, so sections can't be swapped
// freely. The table must be filled before the call, because the sections read its bodies, flag and
// hooks as they go. A new shared member needs a field in TabularMembers and a line in one of the
// sections; a field that is only filled never reaches the class.
void bind_tabular_members(ClassNs &ns, BackEnd back_end, const TabularMembers &members) {
    bind_identity_and_sizes(ns, back_end, members);
    bind_frames(ns, back_end, members);
    bind_column_roles(ns, back_end, members);
    bind_feature_access(ns, back_end, members);
    bind_type_tests(ns, back_end, members);
    bind_profiles(ns, back_end, members);
    bind_segment_queries(ns, back_end, members);
    bind_segment_statistics(ns, back_end, members);
    bind_quality_checks(ns, back_end, members);
}

}  // namespace zq::datasets
