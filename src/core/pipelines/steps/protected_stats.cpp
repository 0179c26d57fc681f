// Module zorq_quorvel.core.pipelines.steps.protected_stats: compares the
// privileged with the unprivileged group inside every segment found by a
// bias-source pipeline and reports what may explain a biased model there:
// too few rows, sample size, sample skew, proxy features, correlation
// differences and limited features.
#include "core/metrics/bias/metrics.h"
#include "core/pipelines/pipeline.h"
#include "core/measures/measures.h"
#include "core/issues/issues.h"
#include "core/pipelines/steps/protected_stats.h"
#include "core/pipelines/steps/execute_signatures_support.h"
#include "core/pipelines/steps/step_records_support.h"
#include "host/arrays.h"

#include <cmath>
#include <limits>

using namespace zq;

namespace {

// This text does double duty: the passes write it into the tables and not_no_issue filters on it.
const char *kNoIssue = "no_issue";
const char *kStepName = "ProtectedStatsStep";

// pandas reads a list as several column names, whereas a tuple can be taken as one single key, so
// the helper builds a list.
nb::list texts(std::initializer_list<const char *> names) {
    nb::list out;
    for (const char *name : names) out.append(nb::str(name));
    return out;
}

// Everything one run works with: the pipeline, the data of the analysed
// split, the threshold map and the aggregates.
struct Run {
    // The fields own their references, so the Python objects live as long as the run. They are
    // filled in stages by execute_protected_stats; params comes last and is needed from
    // pass_sampling on.
    nb::object self, pipeline, store, dataset, params;
    nb::object data, target, protected_values, feature_names;
    // the protected values and the target as the measures take them: text
    // or category values as one code per value, numbers unchanged
    nb::object protected_codes, target_codes;
    // issue_aggregate is keyed by the issue name and filled up front. The proxy and correlation
    // maps are keyed by the name of a measure and grow as measures come into use.
    nb::dict threshold_dict, issue_aggregate, proxy_aggregates, correlation_aggregates;
};

// None for a measure selects the package's own one, so the selection functions can return the
// attribute without checking it. The parameters must stay in the order of the bound signature,
// because they are all plain handles and the compiler would not notice a swap.
void init_protected_stats_step(nb::handle self, nb::handle low_priv, nb::handle low_unpriv, nb::handle priv_skew,
                               nb::handle unpriv_skew, nb::handle limited, nb::handle correlation, nb::handle proxy,
                               nb::handle group, nb::handle cont_cont, nb::handle cat_cat, nb::handle binary_cont,
                               nb::handle cat_cont) {
    nb::setattr(self, "low_priv_sample_threshold", low_priv);
    nb::setattr(self, "low_unpriv_sample_threshold", low_unpriv);
    nb::setattr(self, "priv_skew_threshold", priv_skew);
    nb::setattr(self, "unpriv_skew_threshold", unpriv_skew);
    nb::setattr(self, "limited_features_threshold", limited);
    nb::setattr(self, "correlation_threshold", correlation);
    nb::setattr(self, "proxy_threshold", proxy);
    nb::setattr(self, "group_threshold", group);
    nb::setattr(self, "continuous_continuous_measure", cont_cont.is_none() ? measures::pearsons_measure.get() : nb::borrow(cont_cont));
    nb::setattr(self, "categorical_categorical_measure", cat_cat.is_none() ? measures::cramersv_measure.get() : nb::borrow(cat_cat));
    nb::setattr(self, "binary_continuous_measure", binary_cont.is_none() ? measures::pointbiserial_measure.get() : nb::borrow(binary_cont));
    nb::setattr(self, "categorical_continuous_measure", cat_cont.is_none() ? measures::rankbiserial_measure.get() : nb::borrow(cat_cont));
}

double number(nb::handle value) { return nb::cast<double>(nb::float_(value)); }

// ------------------------------------------------------------ set-up

void record_thresholds(Run &run) {
    for (const char *parameter : {"group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold",
                                  "priv_skew_threshold", "unpriv_skew_threshold", "correlation_threshold",
                                  "limited_features_threshold", "proxy_threshold"})
        steps::record_parameter(run.store, kStepName, parameter, run.self.attr(parameter));
}

// Each entry is a (lower, upper) pair that is attached to issues and aggregates for reporting.
// With the default settings low_priv_sample gets (0.0, 0.8) and low_volume_group gets (1000,
// infinity). The tests in the passes read the limits from the step itself, so a changed limit rule
// has to be kept in line in both places.
void build_threshold_map(Run &run) {
    nb::object zero = nb::float_(0.0);
    auto pair = [&](nb::handle lower, const char *parameter) { return nb::make_tuple(lower, run.self.attr(parameter)); };
    run.threshold_dict["missing_sample"] = nb::make_tuple(zero, zero);
    run.threshold_dict["low_unpriv_sample"] = pair(zero, "low_unpriv_sample_threshold");
    run.threshold_dict["low_priv_sample"] = pair(zero, "low_priv_sample_threshold");
    run.threshold_dict["skewed_priv_sample"] = pair(zero, "priv_skew_threshold");
    run.threshold_dict["skewed_unpriv_sample"] = pair(zero, "unpriv_skew_threshold");
    run.threshold_dict["proxy_issue"] = pair(zero, "proxy_threshold");
    run.threshold_dict["correlation_issue"] = pair(zero, "correlation_threshold");
    run.threshold_dict["low_volume_group"] = nb::make_tuple(run.self.attr("group_threshold"), nb::float_(INFINITY));
    run.threshold_dict["limited_features_issue"] = pair(zero, "limited_features_threshold");

    nb::handle aggregate_type = issues::issue_aggregate_class.get();
    for (auto [key, value] : run.threshold_dict) {
        std::string name = nb::cast<std::string>(key);
        // These two kinds have one aggregate per measure rather than one per kind;
        // measure_aggregate creates them when a measure is first used.
        if (name == "proxy_issue" || name == "correlation_issue") continue;
        run.issue_aggregate[key] = kw_call(aggregate_type, {}, {{"name", key}});
    }
    // Registering every aggregate here means a kind is present in the pipeline even when no
    // segment turns out to have it.
    for (auto [key, aggregate] : run.issue_aggregate) {
        pipelines::add_aggregate_issue(run.pipeline, aggregate);
        nb::setattr(aggregate, "threshold", run.threshold_dict[key]);
    }
}

// One split is chosen for the features, the target and the protected values together, so their
// rows line up. The segment masks must have been made on the same split, as they index these
// arrays directly.
void choose_data(Run &run) {
    run.dataset = run.store.attr("dataset");
    bool training = py_gt(run.dataset.attr("number_of_training_samples"), nb::int_(0));
    const char *split = training ? "training" : "validation";
    auto array_of = [&](const char *part) { return arrays::plain_numpy(run.dataset.attr((std::string(part) + split).c_str())); };
    run.data = array_of("features_");
    run.target = array_of("target_");
    run.protected_values = array_of("protected_");
    // The raw values and the codes are both kept: the group and outcome comparisons need the
    // values named in the bias parameters, while the measures calculate with the codes.
    run.protected_codes = measures::label_codes(run.protected_values);
    run.target_codes = measures::label_codes(run.target);
    run.feature_names = run.dataset.attr("feature_names");
}

// ------------------------------------------------------------ issues

// A new issue of `name` for `segment`, with the adders each kind names.
zq::issues::IssueRecord start_issue(Run &run, const char *name) {
    // The name must be a key of the threshold map; a new kind of issue has to be entered in
    // build_threshold_map first, or the lookup raises a KeyError.
    zq::issues::IssueRecord builder;
    builder.name = nb::str(name);
    builder.threshold = run.threshold_dict[name];
    return builder;
}

// An issue has to reach two places, the aggregate that keeps count of its kind and the pipeline.
// The counterpart for a passed test is add_issue_tested, which touches the aggregate alone.
void report_found(Run &run, nb::handle aggregate, nb::handle issue) {
    zq::issues::add_issue_found(aggregate, issue);
    pipelines::add_issue(run.pipeline, issue);
}

nb::object segment_issue(Run &run, const char *name, nb::handle segment) {
    zq::issues::IssueRecord builder = start_issue(run, name);
    builder.segment = nb::borrow(segment);
    return builder.make();
}

// Works for the kinds registered by build_threshold_map. Asking for proxy_issue or
// correlation_issue raises a KeyError, since those live in the maps kept by measure.
nb::object aggregate_of(Run &run, const char *name) { return run.issue_aggregate[name]; }

// The conversion to bool matters for indexing and for the & operations: integer zeros and ones
// would be read as row positions.
nb::object row_mask(nb::handle mask) { return imp("numpy.asarray")(mask, "bool"); }

long long volume_of(nb::handle mask) { return nb::cast<long long>(imp("numpy.count_nonzero")(row_mask(mask))); }

// ------------------------------------------------------------ pass 1: segments and volume

void pass_segments(Run &run, nb::handle masks, nb::handle rules) {
    // Every label needs an entry in the business rules, or the lookup raises. The volume test is
    // strict, so with a threshold of 1000 a segment of 1000 rows passes, in agreement with the
    // inclusive filter in clean_rows.
    double group_threshold = number(run.self.attr("group_threshold"));
    for (nb::handle label : masks) {
        zq::issues::SegmentRecord builder;
        builder.name = nb::borrow(label);
        builder.business_rule = nb::borrow(getitem(rules, label));
        builder.set_mask(getitem(masks, label));
        // The segment is added to the pipeline before the issues that name it.
        pipelines::add_segment(run.pipeline, builder.make());
        if (volume_of(getitem(masks, label)) < group_threshold)
            report_found(run, aggregate_of(run, "low_volume_group"), segment_issue(run, "low_volume_group", label));
        else
            zq::issues::add_issue_tested(aggregate_of(run, "low_volume_group"));
    }
}

// ------------------------------------------------------------ pass 2: sample size and skew

struct Cells {
    long long priv_pos, priv_neg, unpriv_pos, unpriv_neg;
    // Besides marking a missing sample this guards the divisions in the two tests that follow:
    // once no cell is zero, both groups have at least two rows and no denominator can be zero.
    bool any_empty() const { return priv_pos == 0 || priv_neg == 0 || unpriv_pos == 0 || unpriv_neg == 0; }
};

Cells count_cells(Run &run, nb::handle mask) {
    nb::handle isin = imp("numpy.isin");
    // Rows whose protected value is in neither group, or whose target is neither of the two
    // labels, fall into no cell. The four counts can therefore add up to less than the volume of
    // the segment.
    nb::object in_segment = row_mask(mask);
    nb::object privileged = in_segment & isin(run.protected_values, run.params.attr("privileged"));
    nb::object unprivileged = in_segment & isin(run.protected_values, run.params.attr("unprivileged"));
    nb::object positive = run.target.attr("__eq__")(run.params.attr("positive_outcome_label"));
    nb::object negative = run.target.attr("__eq__")(run.params.attr("negative_outcome_label"));
    nb::handle count = imp("numpy.count_nonzero");
    // The group masks are already restricted to the segment, so combining them with an outcome
    // over the whole split counts segment rows only.
    auto cell = [&](nb::handle group, nb::handle outcome) { return nb::cast<long long>(count(group & outcome)); };
    return {cell(privileged, positive), cell(privileged, negative), cell(unprivileged, positive), cell(unprivileged, negative)};
}

const char *missing_sample_test(Run &run, nb::handle label, const Cells &cells) {
    // One empty cell is enough: a segment with 500 privileged positives but no unprivileged
    // negatives is reported, whatever its size.
    if (cells.any_empty()) {
        report_found(run, aggregate_of(run, "missing_sample"), segment_issue(run, "missing_sample", label));
        return "missing_sample";
    }
    zq::issues::add_issue_tested(aggregate_of(run, "missing_sample"));
    return kNoIssue;
}

const char *low_sample_test(Run &run, nb::handle label, const Cells &cells) {
    // The text is returned without touching the aggregates, so such a segment counts as neither
    // found nor tested for the two low-sample kinds. It still matters to the caller: issue_table
    // picks up missing_sample from the column filled with this result.
    if (cells.any_empty()) return "missing_sample";
    double priv = static_cast<double>(cells.priv_pos + cells.priv_neg);
    double unpriv = static_cast<double>(cells.unpriv_pos + cells.unpriv_neg);
    // A large share of one group means too few rows of the other. With 850 privileged and 150
    // unprivileged rows the share is 0.85, above the default 0.8, so the unprivileged sample is
    // the low one. A share of exactly the threshold passes.
    if (priv / (unpriv + priv) > number(run.self.attr("low_unpriv_sample_threshold"))) {
        nb::object issue = segment_issue(run, "low_unpriv_sample", label);
        zq::issues::add_issue_found(aggregate_of(run, "low_unpriv_sample"), issue);
        zq::issues::add_issue_tested(aggregate_of(run, "low_priv_sample"));
        pipelines::add_issue(run.pipeline, issue);
        return "low_unpriv_sample";
    }
    // The two shares add up to 1, so with both thresholds at 0.5 or more at most one of the tests
    // can succeed, and the order of the two makes no difference.
    if (unpriv / (unpriv + priv) > number(run.self.attr("low_priv_sample_threshold"))) {
        nb::object issue = segment_issue(run, "low_priv_sample", label);
        zq::issues::add_issue_found(aggregate_of(run, "low_priv_sample"), issue);
        zq::issues::add_issue_tested(aggregate_of(run, "low_unpriv_sample"));
        pipelines::add_issue(run.pipeline, issue);
        return "low_priv_sample";
    }
    zq::issues::add_issue_tested(aggregate_of(run, "low_priv_sample"));
    zq::issues::add_issue_tested(aggregate_of(run, "low_unpriv_sample"));
    return kNoIssue;
}

const char *skew_test(Run &run, nb::handle label, const Cells &cells) {
    // As in low_sample_test, an empty cell ends the test before the aggregates are touched and
    // before a rate is divided by a group total.
    if (cells.any_empty()) return "missing_sample";
    double priv_rate = static_cast<double>(cells.priv_pos) / static_cast<double>(cells.priv_pos + cells.priv_neg);
    double unpriv_rate = static_cast<double>(cells.unpriv_pos) / static_cast<double>(cells.unpriv_pos + cells.unpriv_neg);
    for (const char *kind : {"skewed_priv_sample", "skewed_unpriv_sample"}) {
        bool priv_kind = std::string(kind) == "skewed_priv_sample";
        // The two kinds measure the same gap with opposite signs, so with non-negative limits at
        // most one is found. For 30 positives in 100 privileged rows and 60 in 100 unprivileged
        // ones, the excess for skewed_priv_sample is 0.6 - 0.3 = 0.3, above the default 0.2.
        double excess = priv_kind ? unpriv_rate - priv_rate : priv_rate - unpriv_rate;
        double limit = number(run.self.attr(priv_kind ? "priv_skew_threshold" : "unpriv_skew_threshold"));
        if (excess > limit) {
            report_found(run, aggregate_of(run, kind), segment_issue(run, kind, label));
            return kind;
        }
    }
    zq::issues::add_issue_tested(aggregate_of(run, "skewed_priv_sample"));
    zq::issues::add_issue_tested(aggregate_of(run, "skewed_unpriv_sample"));
    return kNoIssue;
}

nb::object pass_sampling(Run &run, nb::handle masks) {
    nb::list rows;
    for (nb::handle label : masks) {
        nb::object mask = getitem(masks, label);
        long long volume = volume_of(mask);
        Cells cells = count_cells(run, mask);
        const char *missing = missing_sample_test(run, label, cells);
        const char *low = low_sample_test(run, label, cells);
        const char *skew = skew_test(run, label, cells);
        // The tuple must follow the column list below: sample_issue1 is the missing-sample result,
        // sample_issue2 the low-sample one and sample_issue3 the skew. issue_table and
        // issue_summary read those columns by name.
        rows.append(nb::make_tuple(label, nb::int_(cells.priv_pos), nb::int_(cells.priv_neg), nb::int_(cells.unpriv_pos),
                                   nb::int_(cells.unpriv_neg), nb::str(missing), nb::str(low), nb::str(skew), nb::int_(volume)));
    }
    return kw_call(imp("pandas.DataFrame"), {rows},
                   {{"columns", texts({"segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
                                       "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"})}});
}

// ------------------------------------------------------------ measure selection

bool contains_name(nb::handle names, nb::handle name) { return !names.is_none() && py_contains(names, name); }

// The entry of the store's `measure_dict` under `kind` for `feature`, if any.
nb::object chosen_measure(Run &run, const char *kind, nb::handle feature) {
    // The map in the store is optional and overrides the automatic choice feature by feature. If
    // it exists it must hold the given kind as a key, or the lookup raises. An object that is not
    // valid means "no choice made", which callers test with is_valid before falling back.
    nb::object measure_dict = nb::getattr(run.store, "measure_dict", nb::none());
    if (measure_dict.is_none()) return nb::object();
    nb::object by_feature = getitem(measure_dict, nb::str(kind));
    if (py_contains(by_feature, feature)) return getitem(by_feature, feature);
    return nb::object();
}

// pandas.unique counts a missing value as a value of its own, so a column with two classes and NaN
// gives 3.
long long distinct_count(nb::handle values) { return py_len(imp("pandas.unique")(imp("numpy.asarray")(values))); }

// A choice in the store wins. Otherwise a continuous feature is paired according to the number of
// distinct protected values, two or fewer selecting the binary measure, and a feature not listed
// as continuous is handled as categorical.
nb::object get_proxy_measure(Run &run, nb::handle feature) {
    nb::object chosen = chosen_measure(run, "proxy", feature);
    if (chosen.is_valid()) return chosen;
    if (contains_name(run.dataset.attr("continuous_features"), feature))
        return run.self.attr(distinct_count(run.dataset.attr("protected_training")) <= 2 ? "binary_continuous_measure"
                                                                                         : "categorical_continuous_measure");
    return run.self.attr("categorical_categorical_measure");
}

nb::object get_correlation_measure(Run &run, nb::handle feature) {
    nb::object chosen = chosen_measure(run, "correlation", feature);
    if (chosen.is_valid()) return chosen;
    // The choice depends on the kinds of both sides. When both are continuous or both categorical,
    // the matching measure is taken; mixed pairs go on to the last two lines, where a categorical
    // target with exactly two values selects the binary measure. A feature listed in neither group
    // also ends up there.
    bool target_categorical = truthy(run.dataset.attr("target_categorical"));
    if (contains_name(run.dataset.attr("continuous_features"), feature) && !target_categorical)
        return run.self.attr("continuous_continuous_measure");
    if (contains_name(run.dataset.attr("categorical_features"), feature) && target_categorical)
        return run.self.attr("categorical_categorical_measure");
    if (target_categorical && distinct_count(run.dataset.attr("target")) == 2) return run.self.attr("binary_continuous_measure");
    return run.self.attr("categorical_continuous_measure");
}

// The aggregate of `measure` in `by_measure`, created and reported at first use.
nb::object measure_aggregate(Run &run, nb::dict &by_measure, nb::handle measure, const char *name) {
    // The key is the name of the measure and not the object, so two measures with the same
    // __name__ share one aggregate, the one made for whichever came first.
    nb::object key = measure.attr("__name__");
    if (!py_contains(by_measure, key)) {
        nb::object aggregate = kw_call(issues::issue_aggregate_class.get(), {},
                                       {{"name", nb::str(name)}, {"measure", measure}});
        by_measure[key] = aggregate;
        pipelines::add_aggregate_issue(run.pipeline, aggregate);
    }
    return by_measure[key];
}

nb::object column_rows(Run &run, Py_ssize_t position, nb::handle rows) {
    // The column is cut out first and the rows second. The row selector must be a mask over the
    // whole split, not one relative to a segment.
    return getitem(getitem(run.data, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(position))), rows);
}

nb::object feature_issue(Run &run, const char *name, nb::handle feature, nb::handle label, nb::handle measure, nb::handle value) {
    // The issue carries the measure along with the value, so a reader can tell which scale the
    // number belongs to.
    zq::issues::IssueRecord builder = start_issue(run, name);
    builder.feature = nb::borrow(feature);
    builder.segment = nb::borrow(label);
    builder.with_measure(measure, value);
    return builder.make();
}

// Ranks `column` within each segment, largest first, ties sharing the mean rank.
void add_rank(nb::handle table, const char *column, const char *rank_name) {
    // For the values 0.9, 0.4 and 0.4 in one segment the ranks are 1, 2.5 and 2.5. Ranking starts
    // afresh for each segment, so ranks are not comparable between segments of different content.
    table[rank_name] = kw_call(table.attr("groupby")("segment")[column].attr("rank"), {}, {{"ascending", nb::bool_(false)}});
}

// ------------------------------------------------------------ pass 3: proxy features

nb::object pass_proxy(Run &run, nb::handle masks) {
    nb::object categorical = run.dataset.attr("categorical_features");
    double proxy_threshold = number(run.self.attr("proxy_threshold"));
    nb::list rows;
    for (nb::handle label : masks) {
        nb::object mask = row_mask(getitem(masks, label));
        long long volume = nb::cast<long long>(imp("numpy.count_nonzero")(mask));
        // Taken once per segment, as the protected rows are the same for each feature. The codes
        // are used because the measures work on numbers.
        nb::object protected_rows = getitem(run.protected_codes, mask);
        Py_ssize_t position = 0;
        // The position counter must advance once per feature, in step with the names, because it
        // is the column number in the data.
        for (nb::handle feature : run.feature_names) {
            nb::object measure = get_proxy_measure(run, feature);
            // The aggregate is fetched before the test so that found and passed results for one
            // measure are counted on the same object.
            nb::object aggregate = measure_aggregate(run, run.proxy_aggregates, measure, "proxy_issue");
            nb::object feature_rows = column_rows(run, position, mask);
            bool is_categorical = contains_name(categorical, feature);
            // A feature not listed as categorical goes second, behind the protected codes, so that
            // a measure for mixed pairs receives the group variable first and the continuous
            // values after it. pass_correlation keeps the same order.
            nb::object value = is_categorical ? measure(feature_rows, protected_rows).attr("value")
                                              : measure(protected_rows, feature_rows).attr("value");
            const char *result = kNoIssue;
            // The size counts and not the direction: -0.6 is reported at the default threshold of
            // 0.5. An exact 0.5 passes, and so does NaN, since a comparison with NaN is false.
            if (number(imp("numpy.absolute")(value)) > proxy_threshold) {
                result = "proxy_issue";
                report_found(run, aggregate, feature_issue(run, "proxy_issue", feature, label, measure, value));
            } else {
                zq::issues::add_issue_tested(aggregate);
            }
            rows.append(nb::make_tuple(label, feature, value, nb::str(result), nb::int_(volume)));
            ++position;
        }
    }
    nb::object table = kw_call(imp("pandas.DataFrame"), {rows},
                               {{"columns", texts({"segment", "feature_name", "correlation", "proxy_issue", "group_volume"})}});
    add_rank(table, "correlation", "rank_proxy");
    // Putting rank 1 first also fixes the order of the names that issue_groups later collects from
    // this table, so a segment's proxy list begins with its highest value.
    return kw_call(table.attr("sort_values"), {texts({"segment", "rank_proxy"})}, {{"ascending", nb::bool_(true)}});
}

// ------------------------------------------------------------ pass 4: correlation differences

nb::object pass_correlation(Run &run, nb::handle masks) {
    nb::object categorical = run.dataset.attr("categorical_features");
    double correlation_threshold = number(run.self.attr("correlation_threshold"));
    nb::handle isin = imp("numpy.isin");
    nb::list rows;
    for (nb::handle label : masks) {
        nb::object mask = row_mask(getitem(masks, label));
        long long volume = nb::cast<long long>(imp("numpy.count_nonzero")(mask));
        // Both masks stay within the segment. Rows belonging to neither group take no part in the
        // correlations, though the volume column still counts them.
        nb::object mask_priv = mask & isin(run.protected_values, run.params.attr("privileged"));
        nb::object mask_unpriv = mask & isin(run.protected_values, run.params.attr("unprivileged"));
        Py_ssize_t position = 0;
        for (nb::handle feature : run.feature_names) {
            nb::object measure = get_correlation_measure(run, feature);
            nb::object aggregate = measure_aggregate(run, run.correlation_aggregates, measure, "correlation_issue");
            bool is_categorical = contains_name(categorical, feature);
            // The lambda reads the position, the measure and the category flag of the current
            // feature by reference, so it must be called within this pass of the loop and before
            // the position is advanced.
            auto value_on = [&](nb::handle group) -> nb::object {
                nb::object feature_rows = column_rows(run, position, group);
                nb::object target_rows = getitem(run.target_codes, group);
                return is_categorical ? measure(feature_rows, target_rows).attr("value")
                                      : measure(target_rows, feature_rows).attr("value");
            };
            nb::object corr_priv = value_on(mask_priv);
            nb::object corr_unpriv = value_on(mask_unpriv);
            // A correlation of 0.45 in the privileged group and 0.10 in the other gives 0.35,
            // above the default 0.2. Signs are kept until here, so 0.2 against -0.1 gives 0.3
            // rather than 0.1.
            nb::object difference = imp("numpy.absolute")(corr_unpriv - corr_priv);
            double difference_value = number(difference);
            // A difference that cannot be formed (a group too small for the
            // measure) is no evidence of an issue: it counts as tested.
            const char *result = kNoIssue;
            // NaN needs its own check because it would fail the < comparison and drop into the
            // issue branch. A difference equal to the threshold is reported, unlike in pass_proxy,
            // where the value must exceed it.
            if (std::isnan(difference_value) || difference_value < correlation_threshold) {
                zq::issues::add_issue_tested(aggregate);
            } else {
                result = "correlation_issue";
                // The value stored with the issue is the absolute difference between the groups,
                // not either group's own correlation; those two are kept in the table row.
                report_found(run, aggregate, feature_issue(run, "correlation_issue", feature, label, measure, difference));
            }
            rows.append(nb::make_tuple(label, feature, corr_priv, corr_unpriv, difference, nb::str(result), nb::int_(volume)));
            ++position;
        }
    }
    nb::object table = kw_call(imp("pandas.DataFrame"), {rows},
                               {{"columns", texts({"segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                                   "correlation_difference", "correlation_issue", "group_volume"})}});
    add_rank(table, "correlation_difference", "rank_corr_diff");
    return kw_call(table.attr("sort_values"), {texts({"segment", "rank_corr_diff"})}, {{"ascending", nb::bool_(false)}});
}

// ------------------------------------------------------------ limited features

nb::object limited_features(Run &run) {
    nb::object metrics = run.store.attr("segment_bias_metrics");
    nb::object table;
    // An empty map would give a frame without a column 0, so the rename would have nothing to act
    // on and the later lookup of equal_opp_diff would fail.
    if (py_len(metrics) == 0) {
        // no segment was measured: an empty table with the columns the issue frames use
        table = kw_call(imp("pandas.DataFrame"), {}, {{"columns", texts({"equal_opp_diff", "segment"})}});
    } else {
        table = kw_call(imp("pandas.DataFrame").attr("from_dict"), {metrics}, {{"orient", nb::str("index")}});
        // The labels arrive as the index of the frame, while the merges in issue_table need them
        // as an ordinary column.
        table["segment"] = table.attr("index");
        nb::dict renamed;
        renamed[nb::int_(0)] = nb::str("equal_opp_diff");
        table = kw_call(table.attr("rename"), {}, {{"columns", renamed}});
    }
    double limit = number(run.self.attr("limited_features_threshold"));
    nb::object equal_opportunity = metrics::equal_opportunity_function.get();
    nb::object aggregate = aggregate_of(run, "limited_features_issue");
    // Plain lists are read by position. The frame itself is indexed by segment label, so a row
    // number would not be a dependable key for it.
    nb::object segments = table["segment"].attr("tolist")();
    nb::object values = table["equal_opp_diff"].attr("tolist")();
    for (Py_ssize_t row = 0; row < py_len(segments); ++row) {
        nb::object value = getitem(values, row);
        // Only a value above the limit is an issue; a NaN metric compares as false and counts as
        // tested.
        if (number(value) > limit) {
            zq::issues::IssueRecord builder = start_issue(run, "limited_features_issue");
            builder.segment = nb::borrow(getitem(segments, row));
            builder.with_metric(equal_opportunity, value);
            nb::object issue = builder.make();
            pipelines::add_issue(run.pipeline, issue);
            zq::issues::add_issue_found(aggregate, issue);
        } else {
            // No issue is built on this branch that could carry the metric, so it is set on the
            // aggregate directly.
            nb::setattr(aggregate, "metric", equal_opportunity);
            zq::issues::add_issue_tested(aggregate);
        }
    }
    // The empty table has columns without a numeric type, so the cast lets the same comparison
    // serve both cases.
    nb::object above = table["equal_opp_diff"].attr("astype")("float").attr("__gt__")(run.self.attr("limited_features_threshold"));
    set_frame_column(table, nb::str("limited_features_issue"), imp("numpy.where")(above, "limited_features_issue", kNoIssue));
    return table;
}

// ------------------------------------------------------------ issue table and summary

nb::object not_no_issue(nb::handle frame, const char *column) {
    // The filter removes exactly the text no_issue. Other texts that stand for a passed test, such
    // as no_volume_issue, stay in the result.
    return getitem(frame, frame[column].attr("__ne__")(kNoIssue));
}

// The feature names of each (segment, issue) group of a sorted table, as lists.
nb::object issue_groups(nb::handle table, const char *issue_column, const char *features_name) {
    // If features x and y of segment A are flagged and z is not, the groups are (A,
    // correlation_issue) with [x, y] and (A, no_issue) with [z]; the filter below drops the
    // second. Within a group the names keep the row order of the table.
    nb::object grouped = kw_call(table.attr("groupby"), {texts({"segment", issue_column})}, {{"sort", nb::bool_(true)}})["feature_name"]
                             .attr("agg")(imp("builtins.list"));
    nb::object frame = kw_call(grouped.attr("reset_index"), {}, {{"name", nb::str(features_name)}});
    frame = not_no_issue(frame, issue_column);
    nb::dict renamed;
    // Each source table names its issue column differently. The common name lets the frames be
    // merged on segment and issue.
    renamed[issue_column] = nb::str("issue");
    return kw_call(frame.attr("rename"), {}, {{"columns", renamed}});
}

nb::object issue_frame(nb::handle table, const char *issue_column) {
    nb::object frame = getitem(table, texts({"segment", issue_column}));
    nb::dict renamed;
    renamed[issue_column] = nb::str("issue");
    return kw_call(frame.attr("rename"), {}, {{"columns", renamed}});
}

nb::object outer_merge(nb::handle left, nb::handle right, nb::handle on) {
    return kw_call(left.attr("merge"), {right}, {{"on", on}, {"how", nb::str("outer")}});
}

nb::object issue_table(Run &run, nb::handle sampling, nb::handle proxy, nb::handle correlation, nb::handle bias_table) {
    // The column is added to the table the caller holds, and issue_summary reads it from there, so
    // this function has to run first. The filtered sampling table was cut before this and does not
    // have the column.
    nb::object enough = sampling["group_volume"].attr("__ge__")(run.self.attr("group_threshold"));
    set_frame_column(sampling, nb::str("group_volume_issue"), imp("numpy.where")(enough, "no_volume_issue", "low_volume_group"));

    // This frame also brings in missing_sample, because low_sample_test returns that text for a
    // segment with an empty cell. The filter on the skew column below therefore leaves it out.
    nb::object low = not_no_issue(issue_frame(sampling, "sample_issue2"), "issue");
    // both skew kinds are findings of this table
    nb::object skew = issue_frame(sampling, "sample_issue3");
    skew = getitem(skew, skew["issue"].attr("isin")(texts({"skewed_priv_sample", "skewed_unpriv_sample"})));
    nb::object volume = not_no_issue(issue_frame(sampling, "group_volume_issue"), "issue");
    nb::object limited = not_no_issue(issue_frame(bias_table, "limited_features_issue"), "issue");
    nb::object correlated = issue_groups(correlation, "correlation_issue", "Features_correlation");
    nb::object proxies = issue_groups(proxy, "proxy_issue", "Features_proxy");

    nb::object on_both = texts({"segment", "issue"});
    // Starting from the list of segments keeps one without a low-sample finding in the table, with
    // an empty issue. Later frames add their rows beside it, since an empty issue does not match a
    // named one.
    nb::object merged = outer_merge(getitem(sampling, texts({"segment"})), low, nb::str("segment"));
    // The braces hold borrowed pointers, which stay valid because the named frames live until the
    // function ends. Merging on both columns adds a new row for each further kind of issue in a
    // segment.
    for (nb::handle frame : {skew.ptr(), volume.ptr(), limited.ptr(), correlated.ptr(), proxies.ptr()})
        merged = outer_merge(merged, frame, on_both);
    nb::object proxy_features = merged["Features_proxy"];
    // Proxy names are taken where there are some, correlation names otherwise. A row has one kind
    // of issue and so at most one of the two lists; for the remaining kinds the cell stays empty.
    set_frame_column(merged, nb::str("features"),
                     proxy_features.attr("where")(proxy_features.attr("notna")(), merged["Features_correlation"]));
    nb::object final_table = getitem(merged, texts({"segment", "issue", "features"}));
    final_table = kw_call(final_table.attr("sort_values"), {on_both}, {{"ascending", nb::bool_(true)}});
    return final_table.attr("reset_index")(nb::arg("drop") = true);
}

nb::object issue_summary(nb::handle final_table, nb::handle sampling) {
    // The merge repeats the two segment-level marks on each finding of the segment, so that the
    // filter below can work row by row.
    nb::object merged = outer_merge(final_table, getitem(sampling, texts({"group_volume_issue", "segment", "sample_issue1"})),
                                    nb::str("segment"));
    // Segments with an empty cell or too few rows are left out here with all their findings,
    // because figures from them say little. They come back further down, listed under those two
    // issues alone.
    nb::object keep = merged["sample_issue1"].attr("__ne__")("missing_sample") &
                      merged["group_volume_issue"].attr("__ne__")("low_volume_group");
    // A row with the features [x, y] becomes two rows, one for x and one for y, so the grouping
    // can collect the segments per single feature.
    nb::object kept = getitem(merged, keep).attr("explode")("features");
    // pandas leaves out groups whose key is missing, so without this text the findings that have
    // no features, such as low_unpriv_sample, would vanish. Rows with an empty issue are dropped
    // by that same rule, which clears out the segments without findings.
    set_frame_column(kept, nb::str("features"), kept["features"].attr("fillna")("N/A"));
    nb::object grouped = getitem(kept, texts({"segment", "issue", "features"})).attr("groupby")(texts({"issue", "features"}))["segment"]
                             .attr("agg")(imp("builtins.list"));
    nb::object by_feature = kw_call(grouped.attr("reset_index"), {}, {{"name", nb::str("segments")}});

    // This part reads the final table itself, not the filtered rows, and groups by issue alone. It
    // has no features column, so those cells are empty after the concatenation.
    nb::object special = getitem(final_table, final_table["issue"].attr("isin")(texts({"missing_sample", "low_volume_group"})));
    nb::object special_grouped = special.attr("groupby")("issue")["segment"].attr("agg")(imp("builtins.list"));
    nb::object by_issue = kw_call(special_grouped.attr("reset_index"), {}, {{"name", nb::str("segments")}});

    nb::object summary = kw_call(imp("pandas.concat"), {nb::make_tuple(by_feature, by_issue)}, {{"ignore_index", nb::bool_(true)}});
    // The final table still holds no_volume_issue rows, as not_no_issue lets them through. They
    // mark a passed test and are taken out of the summary here.
    summary = getitem(summary, summary["issue"].attr("__ne__")("no_volume_issue"));
    summary = getitem(summary, texts({"issue", "features", "segments"}));
    return summary.attr("reset_index")(nb::arg("drop") = true);
}

// ------------------------------------------------------------ the run

nb::object clean_rows(Run &run, nb::handle table) {
    // The bound is inclusive, so a segment exactly at the threshold is kept. The selection is a
    // new table, and columns added to the original later do not appear in it.
    return getitem(table, table["group_volume"].attr("__ge__")(run.self.attr("group_threshold")));
}

nb::object split_json(nb::handle table) { return kw_call(table.attr("to_json"), {}, {{"orient", nb::str("split")}}); }

void write_when_not_empty(nb::handle store, const char *name, nb::handle text) {
    if (truthy(text)) nb::setattr(store, name, text);
}

void execute_protected_stats(nb::handle self, nb::handle pipeline) {
    Run run;
    run.self = nb::borrow(self);
    run.pipeline = nb::borrow(pipeline);
    run.store = pipeline.attr("store");
    // The order of the set-up matters: the threshold map must exist before the first issue is
    // started, and the data must be chosen before any pass applies a mask to it.
    record_thresholds(run);
    build_threshold_map(run);
    choose_data(run);
    nb::object masks = run.store.attr("segment_masks");
    pass_segments(run, masks, run.store.attr("segment_business_rules"));
    // The bias parameters name the groups and outcomes; count_cells and pass_correlation read
    // them, so this assignment must precede pass_sampling.
    run.params = run.store.attr("bias_params");
    nb::object sampling = pass_sampling(run, masks);
    nb::object sampling_clean = clean_rows(run, sampling);
    nb::object proxy = pass_proxy(run, masks);
    nb::object proxy_clean = clean_rows(run, proxy);
    nb::object correlation = pass_correlation(run, masks);
    nb::object correlation_clean = clean_rows(run, correlation);
    nb::object bias_table = limited_features(run);
    // The issue table is built from the unfiltered tables, so small segments appear in it as well.
    // The filtered versions serve only the stored tables and their JSON texts.
    nb::object final_table = issue_table(run, sampling, proxy, correlation, bias_table);
    nb::object summary = issue_summary(final_table, sampling);

    nb::setattr(run.store, "nr_issues_tested", nb::int_(6));
    // The tables are stored after all passes have succeeded. Segments, issues and aggregates, in
    // contrast, are added to the pipeline along the way, so an error midway leaves those behind
    // without tables.
    nb::setattr(run.store, "sampling_dataframe_clean", sampling_clean);
    write_when_not_empty(run.store, "sampling_json", split_json(sampling_clean));
    nb::setattr(run.store, "proxy_dataframe_clean", proxy_clean);
    write_when_not_empty(run.store, "proxy_json", split_json(proxy_clean));
    nb::setattr(run.store, "corr_dataframe_clean", correlation_clean);
    write_when_not_empty(run.store, "corr_json", split_json(correlation_clean));
    nb::setattr(run.store, "issues_dataframe_final", final_table);
    write_when_not_empty(run.store, "issues_json", split_json(final_table));
    nb::setattr(run.store, "issues_summary", summary);
    // The attribute name has two underscores after "issues", and readers must spell it that way.
    // Unlike the other JSON texts it is set without a check for empty text.
    nb::setattr(run.store, "issues__summary_json", kw_call(summary.attr("to_json"), {}, {{"orient", nb::str("records")}}));
}

// ------------------------------------------------------------ binding

void def_protected_stats_step(ClassNs &step) {
    // The default measures are fetched while the class is being bound, so they must be obtainable
    // when this module is initialised, not just when a step is created.
    step.method("__init__",
                Sig().self()
                    .a("low_priv_sample_threshold", nb::float_(0.8))
                    .a("low_unpriv_sample_threshold", nb::float_(0.8))
                    .a("priv_skew_threshold", nb::float_(0.2))
                    .a("unpriv_skew_threshold", nb::float_(0.2))
                    .a("limited_features_threshold", nb::float_(0.2))
                    .a("correlation_threshold", nb::float_(0.2))
                    .a("proxy_threshold", nb::float_(0.5))
                    .a("group_threshold", nb::int_(1000))
                    .a("continuous_continuous_measure", measures::pearsons_measure.get())
                    .a("categorical_categorical_measure", measures::cramersv_measure.get())
                    .a("binary_continuous_measure", measures::pointbiserial_measure.get())
                    .a("categorical_continuous_measure", measures::rankbiserial_measure.get()),
                &init_protected_stats_step);
    // The log argument is accepted to fit the common execute signature and is not used; findings
    // travel through the pipeline and the store.
    step.method("execute", steps::strict_execute_signature(),
                [](nb::handle self, nb::handle, nb::handle pipeline) { execute_protected_stats(self, pipeline); });
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_protected_stats, "zorq_quorvel.core.pipelines.steps.protected_stats") {
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    ClassNs step(m, "ProtectedStatsStep",
                 "Compare the privileged with the unprivileged group inside every segment and report the potential "
                 "sources of bias found there.");
    def_protected_stats_step(step);
    // make_abc reads Step from the module, so the import at the top of this block must have run
    // before.
    steps::protected_stats_step_class.define(m, step.make_abc(nb::make_tuple(m.attr("Step"))));
}
