/*
 * Builds the help text of a snapshot scan from the scan's name and its signature. compose() looks
 * up a summary, adds the notes on how the scan reads Spark data, writes one entry per parameter
 * and closes with paragraphs common to all scans. The texts come from constant tables searched by
 * exact scan or parameter name, so a renamed scan or parameter loses its text without an error.
 * Several default intervals are worded from the measures' and scans' own constants, so that the
 * help follows the code; other numbers are plain text and have to be kept in step by hand.
 */
#include "core/snapshots/scan_documentation_support.h"
#include "core/datasets/aggregate_primitives_support.h"

#include "core/measures/measure_defaults_support.h"
#include "core/snapshots/snapshot_scans/accuracy_scans.h"
#include "core/snapshots/snapshot_scans/bias_metrics_scans.h"
#include "core/snapshots/snapshot_scans/concept_drift_metrics_scan.h"
#include "core/snapshots/snapshot_scans/drift_metrics_scan.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace zq::scan_documentation {

namespace {

// Where a summary names what the drift measures' default intervals call
// drift (filled from the measures' table).
constexpr const char *kDefaultDrift = "<default drift>";

// What a scan measures, on which data, and what makes an issue.
struct ScanSummary {
    // The scan method's exact name, which is the lookup key.
    const char *name;
    // Printed with its line breaks as written, since only the thresholds texts go through
    // wrapped(); new text has to be broken into lines by hand.
    const char *text;
};

// summary_of takes the first entry whose name matches. A scan without an entry is not an error: it
// shows the text handed to compose(). The drift default is filled in through kDefaultDrift, but
// the 0.2 in the concept-drift summary is literal and has to follow the measure's interval by
// hand.
const ScanSummary SUMMARIES[] = {
    {"scan_accuracy_metrics",
     "Measure the model's accuracy metrics (accuracy, true positive rate, true negative rate and the\n"
     "other registered accuracy metrics) on the validation split, fitting the model on the training\n"
     "split first when it was never fitted. A metric outside its threshold interval is an issue on the\n"
     "segment \"all\". The model must predict class labels: a regressor is refused."},
    {"scan_bias_metrics",
     "Measure the bias metrics (demographic parity, equal opportunity and the other registered\n"
     "fairness metrics) of the model between the privileged and the unprivileged group of the\n"
     "snapshot's bias parameters, on the validation split. A metric outside its interval is an issue."},
    {"scan_drift_metrics",
     "Compare each feature of the dataset with the same feature of the comparison dataset with the\n"
     "drift measures (psi, jensen_shannon, kolmogorov_smirnov). Without an interval of the caller's,\n"
     "<default drift> are drift.\n"
     "Features that cannot be compared (missing from the comparison dataset, of another kind there)\n"
     "are named in a warning. Needs a comparison dataset."},
    {"scan_target_drift_metrics",
     "Compare the target of the dataset with the target of the comparison dataset with the drift\n"
     "measures, as scan_drift_metrics does for the features. Needs a comparison dataset."},
    {"scan_concept_drift_metrics",
     "Compare, feature by feature, how the target depends on the feature's bins in the dataset and in\n"
     "the comparison dataset (concept drift): the concept-drift measures over the per-bin target shares.\n"
     "A value above the measure's interval (by default above 0.2) is an issue. Needs a comparison dataset."},
    {"scan_accuracy_metrics_rca",
     "Search the validation rows for the segments where an accuracy metric falls outside its interval\n"
     "(root-cause analysis): segment trees over the features, each segment a rule such as\n"
     "`age` > 40 and `workclass` == \"Private\". Returns the segments searched and an issue per segment\n"
     "whose metric is outside its interval."},
    {"scan_bias_metrics_rca",
     "Search for the segments where a bias metric between the privileged and the unprivileged group\n"
     "falls outside its interval (root-cause analysis with segment trees)."},
    {"scan_drift_metrics_rca",
     "Search for the segments of the dataset whose features drift against the comparison dataset\n"
     "(root-cause analysis of feature drift with segment trees). Needs a comparison dataset."},
    {"scan_target_drift_metrics_rca",
     "Search for the segments whose target drifts against the comparison dataset (root-cause analysis\n"
     "of target drift with segment trees). Needs a comparison dataset."},
    {"scan_concept_drift_metrics_rca",
     "Search for the segments whose relation between features and target drifts against the comparison\n"
     "dataset (root-cause analysis of concept drift with segment trees). Needs a comparison dataset."},
    {"scan_leakage",
     "Look for features that leak the target or the protected attribute: the rows are grouped by\n"
     "k-means clusters of the features, and in each group every feature is correlated with the target\n"
     "and with the protected attribute. A correlation above leakage_threshold is an issue. Needs a\n"
     "bias dataset with numbers in every feature and in the protected attribute."},
    {"scan_target_leakage",
     "Look for features that leak the target: each feature's association with the target, with the\n"
     "measure its kind calls for (pearsons between numbers, cramersv between categories, rankbiserial\n"
     "between a category and numbers, pointbiserial between a binary and a number). An association\n"
     "above leakage_threshold is an issue."},
    {"scan_demographic_leakage",
     "Look for features that stand in for the protected attribute: each feature's association with the\n"
     "protected attribute of a bias dataset, with the measure its kind calls for. An association above\n"
     "leakage_threshold is an issue."},
    {"scan_target_leakage_comparison",
     "Target leakage on the comparison dataset's segments: the features' associations with the target\n"
     "compared between the dataset and the comparison dataset, segment by segment."},
    {"scan_bias_sources",
     "Identify the features that are sources of bias against the protected attribute: the training rows\n"
     "are grouped (k-means, or automatically with auto=True) and each feature's association with the\n"
     "protected attribute and the outcome is measured per group. Needs a bias dataset."},
    {"scan_data_issues",
     "Compare the dataset with the comparison dataset for data issues: missing and unrecognised\n"
     "features, missing and unknown categories, values outside the base dataset's range, identical\n"
     "columns, ordering violations and duplicate records. Needs a comparison dataset."},
    {"scan_expectations",
     "Validate the dataset with Great Expectations: a JSON suite, a validator, checkpoint results, or a\n"
     "context and suite name. Each failed expectation is an issue. Needs Great Expectations installed."},
    {"scan_data_changes",
     "Turn the data profile of another snapshot's dataset into expectations (each statistic within\n"
     "margin of its value) and validate this snapshot's dataset with them (see scan_expectations)."},
    {"scan_fingerprints",
     "Fingerprint the columns of another snapshot's dataset and of this one, and report how the two\n"
     "relate (a replica, a sample, a part or a pivot) and which columns match."},
    {"scan_sparsity",
     "Report the features whose share of zero, false or missing values is above threshold."},
    {"scan_outliers",
     "Report, per numeric feature, the values whose z-score is above threshold; the issue's\n"
     "measure_value is the number of such values."},
    // scan_missing_data: its summary is bound with the method, beside the
    // scan class's default it names
    {"unknown_missing_categories_scan",
     "Report the categories of each categorical feature that the comparison dataset holds and the\n"
     "dataset does not (unknown), and those it lacks (missing). Needs a comparison dataset."},
    {"scan_distribution_change",
     "Compare the distribution of each numeric feature between the dataset and the comparison dataset\n"
     "(Levene's and the Anderson-Darling test by default, the skew and kurtosis comparisons when named).\n"
     "Needs a comparison dataset."},
    {"scan_categorical_data_metrics",
     "Measure the registered categorical-data metrics of each categorical feature and report those\n"
     "outside their interval."},
    {"scan_mixed_datatypes",
     "Report the features whose values mix data types (numbers and text in one column, for instance)."},
    {"scan_duplicate_rows",
     "Report rows that occur more than once (missing values compare equal); each issue's value is the\n"
     "number of copies and its record the row."},
};

// What a parameter means, by name; `scan` limits a line to one scan
// (nullptr: every scan that has the parameter and no line of its own).
struct ParameterLine {
    // Without stars: the entry for `**kwargs` is found under "kwargs".
    const char *name;
    const char *scan;
    const char *text;
};

// `text` with its white space folded and broken at spaces outside
// parentheses into lines of at most `width` characters (a longer word, or
// parenthesis, stands alone).
std::string wrapped(const std::string &text, std::string::size_type width) {
    // `lines` holds finished lines, each with its newline, `line` the one being filled and `word`
    // the characters since the last break. For example, "a (b c) d" at width 5 gives the three
    // lines "a", "(b c)" and "d": the parenthesis counts as one word of 5 characters, and neither
    // neighbour fits beside it.
    std::string lines, line, word;
    int depth = 0;
    auto place = [&] {
        // Consecutive spaces and newlines reach this with an empty word, which is how white space
        // outside parentheses folds into one space.
        if (word.empty()) return;
        // The 1 is the joining space, and a line of exactly `width` characters is kept: at width
        // 92 a line of 88 takes a word of 3 but not one of 4. The test for an empty line keeps an
        // overlong word from leaving a blank line before it.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        word.clear();
    };
    for (char c : text) {
        if (c == '(') ++depth;
        // A closing parenthesis with no opening one is ignored. If depth went below zero, the test
        // for depth 0 would fail at the following spaces and the text would no longer break there.
        if (c == ')' && depth > 0) --depth;
        // Inside parentheses a space joins the word, so an interval such as (0.5, 1.0) is never
        // split over two lines. A newline there becomes a space, but repeated spaces are not
        // folded.
        if ((c == ' ' || c == '\n') && depth == 0) place();
        else word += c == '\n' ? ' ' : c;
    }
    // The last word has no white space after it and would be lost without this call.
    place();
    // The last line carries no newline; parameter_entry adds the one that ends the entry.
    return lines + line;
}

// What `thresholds` means, in every scan that takes it: a map of the scan's
// metric (or measure) names to intervals, and the interval a name gets that
// the map leaves out (or every name, without a map).
struct ThresholdsMeaning {
    // Slots not named in the initialiser are nullptr, so an empty first slot marks the general
    // meaning. A meaning shared by three scans needs a larger array here.
    const char *scans[2];  // the scans of this meaning; none: every scan without one of its own
    const char *keys;  // what the map's keys name: "drift measure"
    const char *left_out;  // who else gets the default, besides None ("a metric"); nullptr: None only
    std::string defaults;  // what they get
};

// Joins the parts of one meaning into a sentence and wraps it. The bias entry, with keys "bias
// metric" and left_out "a metric", begins "map of bias metric name to its (lower, upper) interval;
// None (or a metric left out): "; with left_out nullptr the middle part is just "None: ".
std::string thresholds_text(const ThresholdsMeaning &meaning) {
    std::string when = meaning.left_out ? std::string("None (or ") + meaning.left_out + " left out)" : "None";
    // parameter_entry indents the continuation lines by eight spaces, so 92 characters of text end
    // at column 100 at most, unless one word or parenthesis is longer. The first line follows the
    // parameter's name and default, which the width does not count.
    return wrapped(std::string("map of ") + meaning.keys + " name to its (lower, upper) interval; " + when + ": " +
                       meaning.defaults,
                   92);
}

// The defaults each scan applies, from the measures' table, the root-cause
// interval and the accuracy and bias scans' intervals.
using measures::bound_text;
using measures::interval_text;
namespace accuracy_defaults = snapshot_scans::accuracy_parameters;
namespace bias_defaults = snapshot_scans::bias_parameters;
// The strings are put together while the library loads, before compose() can be called. The order
// in which source files initialise their objects is not fixed by the language, so the wording
// functions called here must not rely on objects that another source file initialises at run time.
// The last entry names no scan and serves the others: scan_accuracy_metrics_rca, for one, has no
// entry of its own and gets that text.
const ThresholdsMeaning THRESHOLDS[] = {
    {{"scan_drift_metrics", "scan_target_drift_metrics"}, "drift measure", nullptr, "each measure's default"},
    {{"scan_concept_drift_metrics"}, "concept-drift measure", nullptr,
     measures::default_intervals_wording({"earth_mover_distance", "jensen_shannon_distance", "kl_divergence"})},
    {{"scan_accuracy_metrics"}, "accuracy metric", "a metric",
     interval_text(accuracy_defaults::default_lower, accuracy_defaults::default_upper) +
         " for every metric, the upper side ignored, so a value below " +
         bound_text(accuracy_defaults::default_lower) + " is an issue"},
    {{"scan_bias_metrics"}, "bias metric", "a metric",
     interval_text(bias_defaults::default_lower, bias_defaults::default_upper) +
         " for every metric, the lower side ignored, so a difference between the groups "
         "(|privileged - unprivileged|) above " + bound_text(bias_defaults::default_upper) + " is an issue"},
    {{"scan_bias_metrics_rca"}, "bias metric", "a metric",
     interval_text(bias_defaults::default_lower, bias_defaults::default_upper) +
         " for every metric, the lower side ignored, as scan_bias_metrics: a segment whose difference between "
         "the groups is above " + bound_text(bias_defaults::default_upper) + " is an issue"},
    {{"scan_drift_metrics_rca", "scan_target_drift_metrics_rca"}, "drift measure", "a measure",
     measures::root_cause_drift_wording({"kolmogorov_smirnov"}, {"psi", "jensen_shannon"})},
    {{"scan_concept_drift_metrics_rca"}, "concept-drift measure", "a measure",
     interval_text(measures::ROOT_CAUSE_DRIFT_LOWER, measures::ROOT_CAUSE_DRIFT_UPPER) + " each, so a value above " +
         measures::bound_text(measures::ROOT_CAUSE_DRIFT_UPPER) + " is drift"},
    {{}, "metric (or measure)", nullptr,
     "the configuration's, else (0.5, 1.0) for every metric; a value outside its interval is an issue"},
};

// The line of `thresholds` for `scan`, each made once.
const char *thresholds_line(const char *scan) {
    // Filled on the first call and not changed afterwards. The function returns pointers into
    // these strings, so the vector has to live on and must not be modified; a local vector would
    // leave the caller with a dangling pointer.
    static std::vector<std::string> lines = [] {
        std::vector<std::string> made;
        for (const ThresholdsMeaning &meaning : THRESHOLDS) made.push_back(thresholds_text(meaning));
        return made;
    }();
    const char *general = nullptr;
    // The line at an index belongs to the THRESHOLDS entry at the same index, because the lines
    // were made in table order.
    for (std::size_t at = 0; at < std::size(THRESHOLDS); ++at) {
        // Only remembered, not returned, so an entry naming the scan still wins wherever it stands
        // in the table.
        if (THRESHOLDS[at].scans[0] == nullptr) general = lines[at].c_str();
        for (const char *own : THRESHOLDS[at].scans)
            if (own != nullptr && std::strcmp(own, scan) == 0) return lines[at].c_str();
    }
    // Not null as long as THRESHOLDS keeps its entry without scans.
    return general;
}

// The map of intervals has no line here, because parameter_text answers for it from THRESHOLDS
// before it searches this table. The default itself is printed from the signature by
// parameter_entry, so a text only has to say what the value means, above all what None stands for.
// "threshold" appears twice: once for scan_outliers, where it is a z-score, and once for the other
// scans, where it is a share.
const ParameterLine PARAMETERS[] = {
    {"ignore_lower_threshold", nullptr, "do not report values below the lower bound"},
    {"ignore_upper_threshold", nullptr, "do not report values above the upper bound"},
    {"metric_filter", nullptr, "names of the metrics to compute; None: every registered one"},
    {"drift_measures", nullptr, "names of the drift measures to compute; None: every registered one"},
    {"concept_drift_measures", nullptr, "names of the concept-drift measures; None: every registered one"},
    {"number_of_bins", nullptr, "bins per numeric feature, a whole number from 1 to 10,000"},
    {"features", nullptr, "names of the features to scan; None: every feature (an unknown name is refused)"},
    {"rca_search_features", nullptr, "features the segment search may split on; None: every feature"},
    {"positive_outcome_label", nullptr, "the target value counted as the positive class"},
    {"negative_outcome_label", nullptr, "the target value counted as the negative class"},
    {"positive_outcome_class", nullptr, "the target value counted as the positive class"},
    {"negative_outcome_class", nullptr, "the target value counted as the negative class"},
    {"minimum_segment_size", nullptr, "fewest rows a segment may hold; None: 2% of the rows"},
    {"encoders", nullptr, "encoders of categorical features for the segment search; None: built from the data"},
    {"find_most_granular", nullptr, "report the deepest failing segments instead of the largest"},
    {"issue_storage_limit", nullptr, "most issues kept and stored (further ones are only counted)"},
    {"sample_rows", nullptr,
     "a seeded random sample of at most this many rows of each dataset, taken only when given (about this many on "
     "Spark, which draws each row on its own); None: every row"},
    {"leakage_threshold", nullptr, "an association above this value is an issue"},
    {"continuous_continuous_measure", nullptr, "measure between two numeric columns"},
    {"categorical_categorical_measure", nullptr, "measure between two categorical columns"},
    {"categorical_continuous_measure", nullptr, "measure between a categorical and a numeric column"},
    {"binary_continuous_measure", nullptr, "measure between a binary and a numeric column"},
    {"auto", nullptr, "choose the groups automatically instead of nr_groups k-means clusters"},
    {"nr_groups", nullptr, "number of k-means groups of the rows"},
    {"threshold", "scan_outliers", "a value whose absolute z-score is above this is an outlier"},
    {"threshold", nullptr, "a share above this value is an issue"},
    {"orderings", nullptr, "column orderings to check, such as [(\"start\", \"end\")]"},
    {"filter_ids", nullptr, "identifier columns checked for missing values"},
    {"search_for_missing_features", nullptr, "report features the comparison dataset lacks"},
    {"search_for_unknown_features", nullptr, "report features only the comparison dataset has"},
    {"identical_feature_filter", nullptr, "features checked for identical columns; None: all"},
    {"missing_category_feature_filter", nullptr, "features checked for missing categories; None: all"},
    {"unknown_category_feature_filter", nullptr, "features checked for unknown categories; None: all"},
    {"range_feature_filter", nullptr, "features checked against the base range; None: all"},
    {"duplicate_features_subset", nullptr, "columns compared when looking for duplicate records"},
    {"validator", nullptr, "a Great Expectations validator, checked against its own suite"},
    {"context", nullptr, "a Great Expectations data context (with suite_name)"},
    {"suite_name", nullptr, "the expectation suite of context to validate with"},
    {"results", nullptr, "results of a Great Expectations checkpoint run"},
    {"json_suite", nullptr, "expectations as JSON: [{\"expect_column_values_to_not_be_null\": \"age\"}, ...]"},
    {"snapshot", nullptr, "the snapshot whose dataset's profile gives the expectations"},
    {"other", nullptr, "the snapshot whose dataset is compared with this one"},
    {"group_by", nullptr, "columns whose groups are profiled separately"},
    {"margin", nullptr, "relative margin allowed around each profiled value"},
    {"margin_per_field", nullptr, "map of feature name to its own margin"},
    {"grouping", nullptr, "columns by which one dataset may be an aggregate of the other"},
    {"metrics", nullptr, "fingerprint metrics to compute; None: all"},
    {"kwargs", nullptr, "options passed on to the measures (an option none of them takes is refused)"},
};

// Ends every text that compose() makes, whatever the scan, so it may only state what holds for all
// scans documented through it.
const char *RETURNS =
    "Returns:\n"
    "    (segments, issues, aggregates): three pandas DataFrames; the scan is recorded in the core\n"
    "    store (\"Scan N\" of the snapshot) with the three of them.\n"
    "    segments: one row per segment (name, business_rule, mask, tags, is_global,\n"
    "        number_of_samples, total_number_of_samples, raw_business_rule,\n"
    "        parent_segment_business_rule); the whole dataset is the segment \"all\".\n"
    "    issues: one row per finding (name, feature, segment, measure, measure_value, metric,\n"
    "        metric_value, threshold, value, record, ...); a name ending in \"_below_threshold\" is a\n"
    "        value under the interval's lower bound, \"_above_threshold\" one over its upper bound.\n"
    "    aggregates: one row per issue name and metric or measure (name, metric, measure, features,\n"
    "        segments, total_issues_tested, issues_found, threshold).\n";

// A summary with the wording of the measures' default intervals in place of
// kDefaultDrift, so that the text says what the measures' table holds.
std::string with_default_drift(const char *text) {
    // A copy, since the summary may be a string literal or the caller's own text, neither of which
    // may be edited in place.
    std::string summary = text;
    // Finds the first marker only, so a summary may hold it once. In the table just
    // scan_drift_metrics has it; most summaries pass through unchanged, and so does a caller's
    // text without the marker.
    std::string::size_type at = summary.find(kDefaultDrift);
    // The marker in the summary has to match kDefaultDrift character for character; otherwise
    // nothing is found and the marker itself is printed in the help.
    if (at != std::string::npos)
        summary.replace(at, std::strlen(kDefaultDrift),
                        measures::default_drift_wording({"psi", "jensen_shannon", "kolmogorov_smirnov"}));
    return summary;
}

// The root-cause scans whose segment search reads every row of a Spark
// snapshot in Spark (core/algorithms/binned_segment_search_support.h).
const char *const BINNED_SEARCH_SCANS[] = {"scan_accuracy_metrics_rca", "scan_bias_metrics_rca"};
// The numbers in this note, such as the 100 values, and its list of metrics are literal text and
// not read from the search, so a change to the search has to be repeated here. The drift notes
// below state a different bound, 1,024 values, for theirs.
const char *const kBinnedSearchNote =
    "On a snapshot of Spark datasets with a Spark model the segment search reads every validation row\n"
    "in Spark: each feature is binned once (one bin per value where a numeric feature has at most 100\n"
    "values, else between approximate percentiles; categories and text by value, missing values their\n"
    "own bin), then each level of each tree is one grouped count over (node, feature, bin), and only\n"
    "those counts reach the driver, which chooses the splits. The built-in metrics (accuracy, the true\n"
    "positive and negative rates, and the rate differences of demographic parity, equal opportunity and\n"
    "equal odds) are searched so; any other metric, and a search with encoders, on the driver's rows.";

// The drift root-cause scans' search over every row of a Spark snapshot
// (core/algorithms/binned_drift_search_support.h).
const char *const kBinnedDriftSearchNote =
    "On a snapshot of two Spark datasets the segment search reads every row of both in Spark: each\n"
    "feature is binned once over the rows of both (one bin per value where a numeric feature has at most\n"
    "1,024 values, else between approximate percentiles; categories and text by value, missing values\n"
    "their own bin), then each level of all the trees together (one per drift measure and bound) is one\n"
    "grouped count over (node, feature, bin, dataset, target class), and only those counts reach the\n"
    "driver, which chooses the splits and judges the segments as the core does. psi, the\n"
    "Jensen-Shannon distance and the Kolmogorov-Smirnov p-value are searched so; another measure, a\n"
    "search with encoders or further keywords, on the driver's rows.";
// Used for scan_drift_metrics_rca alone. Its trees are grown per scored feature, so the count has
// one more part than in the note above, the class of the node's feature, and the paragraph on
// bucket edges applies only here.
const char *const kBinnedFeatureDriftSearchNote =
    "On a snapshot of two Spark datasets the segment search reads every row of both in Spark: each\n"
    "feature is binned once over the rows of both (one bin per value where a numeric feature has at most\n"
    "1,024 values, else between approximate percentiles; categories and text by value, missing values\n"
    "their own bin). A scored feature is counted in those bins where they hold one value each, else in\n"
    "the bucket edges of calculate_histogram_bin_breakpoints, computed from the same aggregation. Each\n"
    "level of all the trees together (one per scored feature, drift measure and bound) is one grouped\n"
    "count over (node, split feature, bin, dataset, class of the node's feature), and only those counts\n"
    "reach the driver, which chooses the splits and judges the segments as the core does: the Spark\n"
    "jobs grow with the depth, not with the features. psi, the Jensen-Shannon distance and the\n"
    "Kolmogorov-Smirnov p-value are searched so; another measure, a search with encoders, further\n"
    "keywords or sample_rows, on the driver's rows.";

// The scans that read a Spark snapshot's rows through Spark aggregations
// (see core/datasets/aggregate_primitives_support.h), and what help() says of them.
const char *const SPARK_AGGREGATE_SCANS[] = {"scan_data_issues", "scan_duplicate_rows", "scan_categorical_data_metrics",
                                             "unknown_missing_categories_scan"};
const char *const kSparkAggregateNote =
    "On a snapshot of Spark datasets this scan reads every row through Spark aggregations (no\n"
    "sample), in a number of Spark jobs that does not grow with the columns; only the aggregates\n"
    "(ranges, categories, groups of equal rows, the rows it reports) reach the driver.";

// The array is taken by reference so that its length is deduced; a name can be added to a list
// without updating a count.
template <size_t N>
bool listed_in(const char *const (&scans)[N], const char *name) {
    for (const char *scan : scans)
        if (std::strcmp(scan, name) == 0) return true;
    return false;
}


// What the per-feature scans that read every row compute on Spark, and where
// a calculation of the user's reads the rows.
const ScanSummary SPARK_FEATURE_NOTES[] = {
    {"scan_bias_metrics",
     "It reads every validation row, on every back end (no sample unless sample_rows is given):\n"
     "the rates (demographic_parity, equal_odds_tpr, equal_odds_tnr, equal_opportunity) come from\n"
     "one grouped count of the rows by (protected value, prediction, label), on a snapshot of Spark\n"
     "datasets one Spark aggregation with the model's predictions joined in Spark, and only those\n"
     "counts reach the driver, which compares the values as the metrics do. The nearest-neighbour\n"
     "fairness metric individual_fairness and a metric the user registered read the rows: on Spark\n"
     "every validation row is brought to the driver (one transfer) unless sample_rows is given."},
    {"scan_distribution_change",
     "On a snapshot of Spark datasets the four built-in metrics are computed in Spark over every\n"
     "row of both datasets (no sample unless sample_rows is given), in three queries for all\n"
     "columns: each numeric column's range; its equal-width, value-ordered buckets' counts and sums\n"
     "per dataset (each bucket's offset and each dataset's count and mean follow); then every row\n"
     "sorted by value within its bucket's task, where one window per bucket gives each distinct\n"
     "value its counts, and one aggregation per column sums the powers of the deviations from each\n"
     "dataset's mean (skew, kurtosis, and Levene's test centred on the mean) and the midrank terms\n"
     "of the Anderson-Darling statistic. Only a row per column and one per bucket (at most 4,096 a\n"
     "column) reach the driver, which forms the statistics from those sums; the values equal\n"
     "SciPy's on the same rows to float rounding. A metric the user registered (or replaced) is\n"
     "called with pandas columns: it reads the rows on the driver, every row of both datasets (or\n"
     "the sample_rows sample)."},
    {"scan_mixed_datatypes",
     "On a snapshot of Spark datasets every checked column's values are counted in one Spark\n"
     "aggregation over every row (no sample unless sample_rows is given), and each built-in check\n"
     "reads each distinct value as many times as the column holds it: the checks do not read the\n"
     "order of the rows, so they give the values they give on the same rows in pandas. At most\n"
     "COUNTED_VALUE_LIMIT (zorq_quorvel.spark.datasets.base_spark_dataset) distinct values of a\n"
     "column reach the driver; the checks tally a column of more values (an id, a measurement) on\n"
     "the executors, batch by batch, and only the tallies reach the driver. A check the user\n"
     "registered reads the column's rows: the scan then brings every row of the dataset to the\n"
     "driver (or the sample_rows sample), which needs the driver's memory for them. Without a\n"
     "feature list the string columns are checked."},
    {"scan_concept_drift_metrics",
     "A replaced zorq_quorvel.core.datasets.utils.calculate_conditional_probs is called with pandas\n"
     "datasets: on a snapshot of Spark datasets it reads the rows on the driver, every row of both\n"
     "datasets (or the sample_rows sample)."},
};

// The scans written against the datasets' aggregate primitives (see
// core/datasets/aggregate_primitives_support.h), which read every row on every back end.
const char *const EVERY_ROW_SCANS[] = {"scan_drift_metrics", "scan_target_drift_metrics", "scan_concept_drift_metrics"};

// The scans of the associations of a dataset's training rows, over the same primitives.
const char *const TRAINING_ROW_SCANS[] = {"scan_target_leakage", "scan_demographic_leakage"};

// The table goes before `given`, so text passed in for a scan that has an entry is not shown. To
// change such a summary, edit SUMMARIES.
const char *summary_of(const char *name, const char *given) {
    for (const ScanSummary &entry : SUMMARIES)
        if (std::strcmp(entry.name, name) == 0) return entry.text;
    // Reached for scans such as scan_missing_data, whose summary comes with the method. It may be
    // nullptr, in which case compose() writes no summary.
    return given;
}

// Chooses the text for one parameter of one scan, the scan's own line going before the general
// one. For "threshold", scan_outliers gets the line on z-scores and scan_sparsity the line on
// shares. The returned pointer refers to a table or to the lines thresholds_line keeps, so the
// caller must not free it.
const char *parameter_text(const char *scan, const std::string &parameter) {
    // The name is read from the shared declaration of the parameter, so renaming it there needs no
    // change here.
    if (parameter == snapshot_scans::shared_parameters::metric_thresholds.name) return thresholds_line(scan);
    const char *general = nullptr;
    for (const ParameterLine &line : PARAMETERS) {
        if (parameter != line.name) continue;
        if (line.scan == nullptr) {
            // The first general line is kept, and the search goes on because a line for this very
            // scan may still follow.
            if (general == nullptr) general = line.text;
        } else if (std::strcmp(line.scan, scan) == 0) {
            return line.text;
        }
    }
    // nullptr for a parameter without a line, which parameter_entry prints with its name and
    // default alone.
    return general;
}

// "name=default: what it means", continuation lines indented under it.
std::string parameter_entry(const char *scan, const Param &param) {
    // With a default of 0.5, `threshold` of scan_sparsity becomes "    threshold=0.5: a share
    // above this value is an issue". The stars of the two variadic kinds are added for display
    // only; the lookup below uses the bare name.
    std::string head = "    " + param.name;
    if (param.kind == Kind::VarKw) head = "    **" + param.name;
    if (param.kind == Kind::VarPos) head = "    *" + param.name;
    // No default and a default of None are different cases: the first leaves the object invalid
    // and prints nothing, the second prints "=None". repr keeps the quotes of a string default, so
    // it reads as it would be typed. It calls into Python, so the interpreter lock has to be held.
    if (param.def.is_valid()) head += "=" + nb::cast<std::string>(nb::repr(param.def));
    const char *text = parameter_text(scan, param.name);
    if (text == nullptr) return head + "\n";
    std::string entry = head + ": ";
    // Adds eight spaces after each newline, four more than the parameter's name has, so a
    // continuation line cannot be taken for a new parameter. Only the wrapped thresholds texts
    // contain newlines; the lines in PARAMETERS are single ones.
    for (const char *cursor = text; *cursor; ++cursor) {
        entry += *cursor;
        if (*cursor == '\n') entry += "        ";
    }
    return entry + "\n";
}

}  // namespace

// Puts the help text together in a fixed order: summary, notes on reading the rows, parameters,
// the paragraph on configuration and errors, and the results. Each part ends with a blank line, so
// a part that does not apply can be skipped without leaving a gap. `given` is the summary for a
// scan the tables do not know.
std::string compose(const char *name, const Sig &sig, const char *given) {
    std::string doc;
    // Skipped when there is neither an entry nor a given text. A given text also goes through the
    // marker replacement, so it may use kDefaultDrift as well.
    if (const char *summary = summary_of(name, given)) doc += with_default_drift(summary) + "\n\n";
    if (listed_in(SPARK_AGGREGATE_SCANS, name)) doc += std::string(kSparkAggregateNote) + "\n\n";
    if (listed_in(BINNED_SEARCH_SCANS, name)) doc += std::string(kBinnedSearchNote) + "\n\n";
    // The two drift searches have a note each, as they count different things.
    // scan_concept_drift_metrics_rca is in none of these lists and gets no note on Spark.
    if (std::strcmp(name, "scan_target_drift_metrics_rca") == 0) doc += std::string(kBinnedDriftSearchNote) + "\n\n";
    if (std::strcmp(name, "scan_drift_metrics_rca") == 0) doc += std::string(kBinnedFeatureDriftSearchNote) + "\n\n";
    if (listed_in(EVERY_ROW_SCANS, name)) doc += std::string(primitives::kEveryRowNote) + "\n\n";
    if (listed_in(TRAINING_ROW_SCANS, name)) doc += std::string(primitives::kTrainingRowsNote) + "\n\n";
    // Does not stand in for the notes above but adds to them: scan_concept_drift_metrics is also
    // in EVERY_ROW_SCANS and gets both texts.
    for (const ScanSummary &note : SPARK_FEATURE_NOTES)
        if (std::strcmp(note.name, name) == 0) doc += std::string(note.text) + "\n\n";
    // Collected apart from the document so that the heading is written only if a parameter other
    // than self exists. The entries keep the order of the signature.
    std::string parameters;
    for (const Param &param : sig.params)
        if (param.name != "self") parameters += parameter_entry(name, param);
    // Each entry already ends its line, so one more newline makes the blank line before the next
    // paragraph.
    if (!parameters.empty()) doc += "Parameters:\n" + parameters + "\n";
    doc += "Parameters left out are taken from the configuration section named after the scan when it\n"
           "has them. An unknown keyword is a TypeError; an unknown metric, measure or feature name a\n"
           "ValueError that lists the known ones.\n\n";
    return doc + RETURNS;
}

}  // namespace zq::scan_documentation
