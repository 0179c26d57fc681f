// Module zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan:
// the scan of how far the target's distribution within each bin of a feature
// moved between the snapshot's dataset and its comparison dataset. A
// feature's value for a measure is the largest of its bins' distances.
#include "core/snapshots/snapshot_scans/concept_drift_metrics_scan.h"
#include "core/datasets/utils.h"
#include "core/measures/drift_measures.h"
#include "core/snapshots/snapshot_scans/drift_threshold.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nanobind/ndarray.h>

using namespace zq;

namespace {

const char *const MODULE = "zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan";

nb::object module_of() { return import_module(MODULE); }

nb::object concept_registry() {
    return replaceable(measures::drift_measures_module, "CONCEPT_DRIFT_MEASURES", measures::kMeasureRegistry);
}

// NaN becomes 0.0 and the infinities the largest finite doubles (nan_to_num).
double cleaned(double value) {
    if (std::isnan(value)) return 0.0;
    if (std::isinf(value)) return value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    return value;
}

nb::object column(nb::handle table, Py_ssize_t index) {
    return getitem(table, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(index)));
}

// The tables of a replaced calculate_conditional_probs hold only shares: a
// feature's value for a measure is the largest of its bins' distances, the
// first bin's value taken as it is and every later one cleaned.
nb::dict measures_of_tables(nb::handle tables, nb::handle drift_functions) {
    nb::dict calculated;
    for (nb::handle entry : tables.attr("items")()) {
        std::vector<nb::object> feature_tables = unpack(entry, 2);
        std::vector<nb::object> pair = unpack(feature_tables[1], 2);
        nb::dict values;
        calculated[feature_tables[0]] = values;
        Py_ssize_t bins = nb::cast<Py_ssize_t>(getitem(pair[0].attr("shape"), 1));
        for (nb::handle measure : drift_functions) {
            if (bins == 0) continue;
            nb::object first = measure(column(pair[0], 0), column(pair[1], 0));
            nb::object name = first.attr("name");
            double largest = nb::cast<double>(nb::float_(first.attr("value")));
            for (Py_ssize_t bin = 1; bin < bins; ++bin) {
                nb::object measured = measure(column(pair[0], bin), column(pair[1], bin));
                double value = cleaned(nb::cast<double>(nb::float_(measured.attr("value"))));
                // a NaN first value is never greater, so a later bin replaces it
                if (!(largest > value)) largest = value;
            }
            values[name] = nb::float_(largest);
        }
    }
    return calculated;
}

// ------------------------------------------------------------ judged bins
//
// A bin of a few rows shows a large distance by chance alone, and the
// largest of ten such distances flags most untouched features. So a bin's
// distance counts only where the rows behind it can tell a change from
// chance: the bin holds at least MINIMUM_BIN_ROWS rows in each dataset, and
// Pearson's chi-square test of its class counts (dataset against comparison
// dataset; Yates' correction for two classes) gives a p-value below
// BIN_CHANGE_SIGNIFICANCE divided by the number of bins tested (those of
// two classes or more). The feature's value is the largest distance over
// those bins, 0.0 where no bin changed beyond chance, and NaN (no value,
// with a warning) where no bin holds enough rows. Each side's distribution
// within a bin is estimated with half a row added to every class, so a class
// one side lacks gives finite divergences.

struct BinCounts {
    std::vector<double> base, comparison;  // class counts of the bin
    double base_rows = 0, comparison_rows = 0;
};

nb::object float_array(const std::vector<double> &values) {
    nb::list listed;
    for (double value : values) listed.append(nb::float_(value));
    return kw_call(imp("numpy.asarray"), {listed}, {{"dtype", imp("numpy.float64")}});
}

nb::object smoothed_shares(const std::vector<double> &counts, double rows) {
    std::vector<double> shares;
    double classes = (double)counts.size();
    for (double count : counts) shares.push_back((count + 0.5) / (rows + 0.5 * classes));
    return float_array(shares);
}

// The bins of one feature's pair of count tables.
std::vector<BinCounts> bins_of(nb::handle base_table, nb::handle comparison_table) {
    auto base = nb::cast<nb::ndarray<int64_t, nb::ndim<2>, nb::c_contig>>(base_table);
    auto comparison = nb::cast<nb::ndarray<int64_t, nb::ndim<2>, nb::c_contig>>(comparison_table);
    const size_t classes = base.shape(0), bins = base.shape(1);
    if (comparison.shape(0) != classes || comparison.shape(1) != bins)
        raise_value_error("The two count tables of a feature have different shapes.");
    std::vector<BinCounts> found(bins);
    for (size_t bin = 0; bin < bins; ++bin) {
        BinCounts &counts = found[bin];
        for (size_t index = 0; index < classes; ++index) {
            counts.base.push_back((double)base(index, bin));
            counts.comparison.push_back((double)comparison(index, bin));
            counts.base_rows += (double)base(index, bin);
            counts.comparison_rows += (double)comparison(index, bin);
        }
    }
    return found;
}

struct JudgeRule {
    double minimum_rows, significance;
};

// The p-value of Pearson's chi-square test (SciPy's chi2_contingency, with
// Yates' correction for two classes) of the bin's class counts, dataset
// against comparison dataset, over the classes either side holds; invalid
// when the bin holds one class only, so cannot have changed.
nb::object change_p_value(const BinCounts &bin) {
    std::vector<double> base, comparison;
    for (size_t index = 0; index < bin.base.size(); ++index) {
        if (bin.base[index] + bin.comparison[index] == 0) continue;
        base.push_back(bin.base[index]);
        comparison.push_back(bin.comparison[index]);
    }
    if (base.size() < 2) return nb::object();
    nb::object table = imp("numpy.stack")(nb::make_tuple(float_array(base), float_array(comparison)));
    return imp("scipy.stats.chi2_contingency")(table).attr("pvalue");
}

// The bins whose change the rows behind them tell from chance; `judged`
// says whether any bin held enough rows to be tested.
std::vector<const BinCounts *> changed_bins(const std::vector<BinCounts> &bins, const JudgeRule &rule, bool &judged) {
    std::vector<const BinCounts *> tested;
    std::vector<double> p_values;
    judged = false;
    for (const BinCounts &bin : bins) {
        if (bin.base_rows < rule.minimum_rows || bin.comparison_rows < rule.minimum_rows) continue;
        judged = true;
        nb::object p_value = change_p_value(bin);
        if (!p_value.is_valid()) continue;
        tested.push_back(&bin);
        p_values.push_back(nb::cast<double>(nb::float_(p_value)));
    }
    std::vector<const BinCounts *> changed;
    const double level = rule.significance / (double)std::max<size_t>(tested.size(), 1);
    for (size_t index = 0; index < tested.size(); ++index)
        if (p_values[index] < level) changed.push_back(tested[index]);
    return changed;
}

nb::dict measures_of_counts(nb::handle counts, nb::handle drift_functions, const JudgeRule &rule, nb::list &unjudged) {
    nb::dict calculated;
    for (nb::handle entry : counts.attr("items")()) {
        std::vector<nb::object> feature_tables = unpack(entry, 2);
        std::vector<nb::object> pair = unpack(feature_tables[1], 2);
        std::vector<BinCounts> bins = bins_of(pair[0], pair[1]);
        bool judged = false;
        std::vector<const BinCounts *> changed = changed_bins(bins, rule, judged);
        if (!judged) unjudged.append(feature_tables[0]);
        std::vector<std::pair<nb::object, nb::object>> shares;
        for (const BinCounts *bin : changed)
            shares.emplace_back(smoothed_shares(bin->base, bin->base_rows),
                                smoothed_shares(bin->comparison, bin->comparison_rows));
        nb::dict values;
        calculated[feature_tables[0]] = values;
        for (nb::handle measure : drift_functions) {
            double largest = judged ? 0.0 : NAN;
            for (const auto &[base_shares, comparison_shares] : shares) {
                double value = cleaned(nb::cast<double>(nb::float_(measure(base_shares, comparison_shares).attr("value"))));
                if (value > largest) largest = value;
            }
            values[measure.attr("__name__")] = nb::float_(largest);
        }
    }
    return calculated;
}

nb::object calculate_concept_drift_measures(nb::handle snapshot, nb::handle drift_functions, nb::handle log,
                                            nb::handle number_of_bins, nb::handle features) {
    nb::object conditional_probs =
        replaceable(datasets::utils_module, "calculate_conditional_probs", datasets::kReplacedConditionalProbs);
    nb::object base = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
    nb::dict calculated;
    if (!conditional_probs.is(datasets::conditional_probs_function.get())) {
        calculated = measures_of_tables(kw_call(conditional_probs, {base, comparison}, {{"number_of_bins", number_of_bins}}),
                                        drift_functions);
    } else {
        nb::object module = module_of();
        JudgeRule rule{nb::cast<double>(nb::float_(module.attr("MINIMUM_BIN_ROWS"))),
                       nb::cast<double>(nb::float_(module.attr("BIN_CHANGE_SIGNIFICANCE")))};
        nb::object chosen = features.is_none() ? nb::object(base.attr("feature_names")) : nb::borrow(features);
        nb::list unjudged;
        calculated = measures_of_counts(datasets::conditional_counts(base, comparison, chosen, number_of_bins),
                                        drift_functions, rule, unjudged);
        if (unjudged.size() > 0)
            log.attr("warning")(nb::str("The concept drift of {} cannot be judged: none of {} bins holds {} rows in "
                                        "each dataset. Compare larger datasets or give fewer bins (number_of_bins).")
                                    .format(nb::str(", ").attr("join")(imp("builtins.map")(imp("builtins.repr"), unjudged)),
                                            unjudged.size() == 1 ? nb::str("its") : nb::str("their"),
                                            module.attr("MINIMUM_BIN_ROWS")));
    }
    log.attr("info")("Calculated concept drift measures.");
    return calculated;
}

nb::object test_metrics(nb::handle drift_measures, nb::handle calculated_measures, nb::handle threshold_lookup,
                        nb::handle ignore_thresholds) {
    nb::object module = module_of();
    drift::DriftTest test = drift::start_test(module, nb::str("concept_drift"), drift_measures, threshold_lookup,
                                              ignore_thresholds, module.attr("ConceptDriftMetricScan").attr("log"));
    for (nb::handle entry : calculated_measures.attr("items")()) {
        std::vector<nb::object> feature_values = unpack(entry, 2);
        for (nb::handle measured : feature_values[1].attr("items")()) {
            std::vector<nb::object> name_value = unpack(measured, 2);
            drift::test_value(test, feature_values[0], name_value[0], name_value[1]);
        }
    }
    return drift::finish_test(module, test);
}

nb::object execute(nb::handle cls, nb::handle snapshot, nb::handle thresholds, nb::handle measure_names,
                   nb::handle ignore_lower, nb::handle ignore_upper, nb::handle issue_storage_limit,
                   nb::handle number_of_bins, nb::dict kwargs) {
    nb::object module = module_of();
    nb::object log = cls.attr("log");
    log.attr("info")("Starting scan execution.");
    if (snapshot.attr("dataset").is_none() || snapshot.attr("comparison_dataset").is_none())
        raise_value_error("A concept drift scan requires a snapshot with a dataset and a matching comparison dataset.");
    nb::list selected = drift::select_measures(concept_registry(), measure_names, "concept_drift_measures");
    drift::require_known_thresholds(concept_registry(), thresholds, "concept drift measure");
    // the concept drift measures take no further options
    for (auto entry : kwargs)
        raise_type_error("scan_concept_drift_metrics() got an unexpected keyword argument " + zq::repr(entry.first));
    if (selected.size() == 0) raise_value_error("No appplicable concept drift measures available.");
    log.attr("info")("Calculating concept drift metrics for dataset.");
    // features the comparison dataset lacks, or holds as values of another
    // kind, and a target it holds so, are reported rather than measured
    nb::object base = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
    std::vector<drift::NotCompared> gaps;
    drift::add_target_gap(snapshot, gaps);
    nb::list comparable;
    if (gaps.empty()) gaps = drift::split_comparable(base, comparison, base.attr("feature_names"), comparable);
    drift::ComparisonGaps reported =
        drift::report_gaps(module, log, "scan_concept_drift_metrics", nb::str("concept_drift"), gaps);
    nb::dict call = nb::borrow<nb::dict>(checked(PyDict_Copy(kwargs.ptr())));
    call["snapshot"] = snapshot;
    call["drift_functions"] = selected;
    call["log"] = log;
    call["number_of_bins"] = number_of_bins;
    if (!gaps.empty()) call["features"] = comparable;
    // without a comparable target no feature can be measured
    nb::object calculated = gaps.empty() || py_len(comparable) > 0
                                ? call_kw(module.attr("calculate_concept_drift_measures"), nb::tuple(), call)
                                : nb::object(nb::dict());
    log.attr("info")(nb::str("Computed concept drift metrics for the snapshot ") + nb::str(calculated) + nb::str("."));
    log.attr("debug")(nb::str("Metrics = ") + nb::str(calculated));
    nb::object result = kw_call(module.attr("ConceptDriftMetricScan").attr("test_metrics"), {},
                                {{"drift_measures", selected},
                                 {"calculated_measures", calculated},
                                 {"threshold_lookup", thresholds},
                                 {"ignore_thresholds", nb::make_tuple(ignore_lower, ignore_upper)}});
    log.attr("info")("Completed scan execution.");
    return drift::cut_issues(module, drift::with_gaps(module, result, reported), issue_storage_limit,
                             snapshot.attr("dataset"));
}

nb::dict scan_parameters() {
    nb::object registry = concept_registry();
    nb::dict thresholds;
    nb::list names;
    for (nb::handle measure : registry) {
        nb::object name = measure.attr("__name__");
        thresholds[name] = drift::measure_interval(name, nb::none(), nb::make_tuple(true, false)).interval;
        names.append(name);
    }
    nb::dict parameters;
    parameters["thresholds"] = thresholds;
    parameters["ignore_lower_threshold"] = nb::bool_(true);
    parameters["ignore_upper_threshold"] = nb::bool_(false);
    parameters["concept_drift_measures"] = names;
    return parameters;
}

// ------------------------------------------------------------ binding

void def_execute(ClassNs &scan, nb::handle m) {
    Sig sig = Sig().cls()
                  .kw("snapshot")
                  .kwt("thresholds", "Optional[Dict[str, Tuple[float, float]]]", nb::none())
                  .kwt("concept_drift_measures", "Optional[List[str]]", nb::none())
                  .kwt("ignore_lower_threshold", "bool", nb::bool_(true))
                  .kwt("ignore_upper_threshold", "bool", nb::bool_(false))
                  .kwt("issue_storage_limit", "int", m.attr("DEFAULT_ISSUE_LIMIT"))
                  .kwt("number_of_bins", "int", nb::int_(10))
                  .stars("kwargs")
                  .returns("ScanResult");
    nb::object body = scan.function(
        "execute", std::move(sig),
        [](nb::handle cls, nb::handle snapshot, nb::handle thresholds, nb::handle measures, nb::handle ignore_lower,
           nb::handle ignore_upper, nb::handle limit, nb::handle bins, nb::dict kwargs) {
            return execute(cls, snapshot, thresholds, measures, ignore_lower, ignore_upper, limit, bins, kwargs);
        });
    drift::install_configured(scan, "scan_concept_drift_metrics", body);
}

void def_scan(nb::module_ &m) {
    ClassNs scan(m, "ConceptDriftMetricScan", "Class for concept drift metrics snapshot scans.");
    scan.attr("SCAN_NAME", nb::str("scan_concept_drift_metrics"));
    scan.attr("log", logger("scan_concept_drift_metrics"));
    def_execute(scan, m);
    drift::def_scan_getters(scan, m, "DRIFT_METRICS",
                            "Scan for concept drift issues. This scans for issues in drift of a feature between the "
                            "base dataset and a comparison dataset.");
    scan.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) { return scan_parameters(); });
    scan.staticmethod("test_metrics",
                      Sig().a("drift_measures").a("calculated_measures").a("threshold_lookup", nb::none())
                          .a("ignore_thresholds", nb::make_tuple(false, false)).returns("ScanResult"),
                      [](nb::handle measures, nb::handle calculated, nb::handle lookup, nb::handle ignore) {
                          return test_metrics(measures, calculated, lookup, ignore);
                      });
    snapshot_scans::concept_drift_metric_scan.define(m, scan.make(m.attr("AbstractSnapshotScan")));
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_concept_drift_metrics_scan,
          "zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan") {
    m.attr("__doc__") = "Concept drift snapshot scan.";
    drift::bind_scan_names(m);
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan",
                {"calculate_threshold_from_value", "create_issue_aggregate_dict"});
    m.attr("calculate_concept_drift_measures") =
        fn(m, "calculate_concept_drift_measures",
           Sig().a("snapshot").a("drift_functions").a("log").a("number_of_bins", nb::int_(10))
               .a("features", nb::none()).stars("kwargs"),
           [](nb::handle snapshot, nb::handle functions, nb::handle log, nb::handle bins, nb::handle features,
              nb::dict) { return calculate_concept_drift_measures(snapshot, functions, log, bins, features); });
    // a bin's distance counts where it holds this many rows in each dataset
    // and its change of class counts has a p-value below this level divided
    // by the number of bins of the feature so tested
    m.attr("MINIMUM_BIN_ROWS") = nb::int_(5);
    m.attr("BIN_CHANGE_SIGNIFICANCE") = nb::float_(0.01);
    def_scan(m);
}
