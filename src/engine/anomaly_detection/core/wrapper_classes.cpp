// Module zorq_quorvel.engine.anomaly_detection.core.wrapper_classes: the rule
// engines. `RuleEngine` mines numerical association rules from a data frame
// with a niapy metaheuristic over a niaarm problem, thins them out and hands
// them to the rule interpreter, which writes them as data-pattern test
// configurations; `MultiFractionRuleEngine` mines random samples of a frame
// in worker processes and merges their rules. Rule coverage over rows is
// counted natively over the column buffers.
#include "engine/anomaly_detection/core/wrapper_classes.h"
#include "engine/anomaly_detection/core/wrapper_rules_helpers.h"
#include "engine/anomaly_detection/detectors/rules_engine/rules_helpers.h"
#include "engine/anomaly_detection/interpreters/interpreters.h"
#include "host/host.h"
#include "kernels/rule_coverage.h"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace zq;

namespace {

// Constructors here only store settings on the Python object; the work happens in
// generate_expectations, which narrows and encodes the frame, checks the predicted time, runs the
// search, filters the rules and hands them to the interpreter. Steps share state through
// attributes such as dataframe, algorithm_params, estimated_time and cat_col_mappings, so what one
// run changes there the next run sees. The multi-fraction engine builds one RuleEngine per sample
// and reads the third part of its debugging result. Coverage counting passes raw column pointers
// to kernels that run without the interpreter lock, so ColumnBuffers must outlive each count.
const char *kModule = "zorq_quorvel.engine.anomaly_detection.core.wrapper_classes";
const char *kTimeWarning = "Time threshold exceeded; returning empty.";

using FloatColumn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CodeColumn = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using MaskColumn = nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Class names that def_module_functions looks up in niapy.algorithms.basic to fill
// algorithm_mapping. The lookup runs while the module is imported, so a name that niapy lacks
// makes the import fail, not a later mining run.
const std::vector<const char *> &algorithm_names() {
    static const std::vector<const char *> names = {
        "ArtificialBeeColonyAlgorithm", "BatAlgorithm", "BeesAlgorithm", "BacterialForagingOptimization",
        "CamelAlgorithm", "CoralReefsOptimization", "CuckooSearch", "CatSwarmOptimization", "DifferentialEvolution",
        "MultiStrategyDifferentialEvolution", "DynNpDifferentialEvolution", "AgingNpDifferentialEvolution",
        "DynNpMultiStrategyDifferentialEvolution", "EvolutionStrategy1p1", "EvolutionStrategyMp1",
        "EvolutionStrategyMpL", "EvolutionStrategyML", "FireflyAlgorithm", "ForestOptimizationAlgorithm",
        "FlowerPollinationAlgorithm", "FishSchoolSearch", "FireworksAlgorithm", "EnhancedFireworksAlgorithm",
        "DynamicFireworksAlgorithm", "DynamicFireworksAlgorithmGauss", "BareBonesFireworksAlgorithm",
        "GeneticAlgorithm", "GravitationalSearchAlgorithm", "GlowwormSwarmOptimization",
        "GlowwormSwarmOptimizationV1", "GlowwormSwarmOptimizationV2", "GlowwormSwarmOptimizationV3",
        "GreyWolfOptimizer", "HarrisHawksOptimization", "HarmonySearch", "HarmonySearchV1", "KrillHerd",
        "LionOptimizationAlgorithm", "MonarchButterflyOptimization", "MothFlameOptimizer", "MonkeyKingEvolutionV1",
        "MonkeyKingEvolutionV2", "MonkeyKingEvolutionV3", "ParticleSwarmAlgorithm", "ParticleSwarmOptimization",
        "CenterParticleSwarmOptimization", "ComprehensiveLearningParticleSwarmOptimizer",
        "OppositionVelocityClampingParticleSwarmOptimization", "MutatedCenterParticleSwarmOptimization",
        "MutatedCenterUnifiedParticleSwarmOptimization", "MutatedParticleSwarmOptimization", "SineCosineAlgorithm",
        "ClonalSelectionAlgorithm"};
    return names;
}


nb::object numpy_array(nb::handle values) { return imp("numpy.asarray")(values); }

// Goes through Python's float(), so integers, NumPy scalars and numeric text such as "0.5" are
// accepted. None raises TypeError and other text ValueError; native_condition relies on those two
// kinds to recognise bounds that are no numbers.
double as_double(nb::handle value) { return nb::cast<double>(nb::float_(value)); }

// dict(mapping): a new dictionary with the mapping's entries, in its order.
nb::dict dict_copy(nb::handle mapping) { return nb::borrow<nb::dict>(imp("builtins.dict")(mapping)); }

// ------------------------------------------------------------ rule coverage

// The column buffers of a transaction frame, each column converted once:
// float values for interval tests, category codes for membership tests.
struct ColumnBuffers {
    // A borrowed handle: the frame must stay alive, and its columns unchanged, for as long as the
    // buffers are in use.
    nb::handle transactions;
    // Keyed by the label's repr, so the integer label 1 and the text label '1' stay apart. These
    // objects own the memory that conditions point into, which is why an entry is not replaced
    // once it is made.
    std::map<std::string, nb::object> floats{}, codes{}, uniques{};
    // Owns the byte masks worked out for single items. A condition keeps just the raw pointer to
    // its mask, so a mask that is not put here would be freed before the kernel reads it.
    std::vector<nb::object> keep_alive{};

    // The column as float64, or an invalid handle when its values are no numbers.
    nb::object float_values(nb::handle name) {
        // The cache also holds failures: a column that cannot be read as numbers is stored as an
        // invalid object, so further items on the same column get that answer without a second
        // conversion.
        std::string key = zq::repr(name);
        auto found = floats.find(key);
        if (found != floats.end()) return found->second;
        nb::object values;
        try {
            // Missing entries of nullable columns become NaN here, because a plain float64 array
            // has no other way to hold them.
            values = getitem(transactions, name).attr("to_numpy")(nb::arg("dtype") = imp("numpy.float64"),
                                                                   nb::arg("na_value") = imp("numpy.nan"));
            // Contiguous float64 is what FloatColumn asks for. The callers take data() from a
            // temporary view, so the pointer stays good only if that view refers to this cached
            // array and not to a converted copy.
            values = imp("numpy.ascontiguousarray")(values);
        } catch (nb::python_error &error) {
            // Just the two errors that mean "not numbers" are absorbed. Others, such as the
            // KeyError of a label the frame lacks, go on to the caller.
            if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
            values = nb::object();
        }
        floats[key] = values;
        return values;
    }

    // The column's category codes (-1 for missing) and its distinct values.
    std::pair<nb::object, nb::object> category_codes(nb::handle name) {
        std::string key = zq::repr(name);
        if (codes.find(key) == codes.end()) {
            // factorize numbers the distinct values in order of appearance and leaves missing ones
            // out of them. For the values b, a, None, b the codes are 0, 1, -1, 0 and the distinct
            // values are b, a.
            std::vector<nb::object> parts = unpack(imp("pandas.factorize")(getitem(transactions, name)), 2);
            codes[key] = imp("numpy.ascontiguousarray")(parts[0], nb::arg("dtype") = imp("numpy.int64"));
            // Wrapped as an Index because build_condition needs get_indexer, which a plain array
            // does not have.
            uniques[key] = imp("pandas.Index")(parts[1]);
        }
        return {codes[key], uniques[key]};
    }
};

// Whether an item is tested by category membership (its dtype is "cat" and
// its categories a list) rather than by its inclusive interval.
bool is_categorical_item(nb::handle item) {
    // Both parts must hold. A "cat" item whose categories are not a list goes down the interval
    // path and is judged by min_val and max_val.
    return py_eq(item.attr("dtype"), nb::str("cat")) && nb::isinstance<nb::list>(item.attr("categories"));
}

// The native condition of one item; false when its column cannot be read as
// numbers for an interval test (the caller counts such an item through NumPy).
bool build_condition(nb::handle item, ColumnBuffers &buffers, kernels::CoverageCondition &condition) {
    // Fills the condition in one of three forms: a ready byte mask, category codes with a table of
    // accepted codes, or float values with two bounds. The pointers it stores belong to `buffers`.
    // On a false return the condition is still untouched, but an exception may leave it half
    // filled, which native_condition has to undo.
    nb::object name = item.attr("name");
    if (is_categorical_item(item)) {
        // The object dtype keeps each category as it was given; otherwise pandas could settle on
        // one common type for a mixed list and change its values before they are looked up.
        nb::object categories = imp("pandas.Index")(item.attr("categories"), nb::arg("dtype") = "object");
        if (truthy(imp("pandas.isna")(categories).attr("any")())) {
            // Which missing rows a missing category accepts depends on the
            // column's dtype and on the kind of missing value (None, NaN, NA):
            // the rows are the ones pandas' isin selects, worked out by isin.
            nb::object holds = getitem(buffers.transactions, name).attr("isin")(item.attr("categories"));
            // A nullable column can answer isin with a missing value, which has no boolean form;
            // na_value makes such a row a plain "does not hold". The next step turns the booleans
            // into the one-byte values that MaskColumn reads.
            holds = kw_call(holds.attr("to_numpy"), {}, {{"dtype", imp("builtins.bool")}, {"na_value", nb::bool_(false)}});
            holds = imp("numpy.ascontiguousarray")(holds, nb::arg("dtype") = imp("numpy.uint8"));
            buffers.keep_alive.push_back(holds);
            condition.holds = nb::cast<MaskColumn>(holds).data();
            return true;
        }
        auto [codes, uniques] = buffers.category_codes(name);
        // Gives the position of each category among the column's distinct values, or -1 for a
        // category that the column does not contain. These positions are the codes from factorize,
        // as both come from the same distinct values.
        nb::object positions = numpy_array(uniques.attr("get_indexer")(categories));
        condition.categorical = true;
        condition.accept_missing = false;  // as pandas' isin: no category is missing here
        condition.codes = nb::cast<CodeColumn>(codes).data();
        // One flag per code, so a row is tested by a table lookup and not by comparing values.
        // With distinct values b, a and categories a, z the positions are 1 and -1, and the table
        // becomes 0, 1.
        condition.accepted.assign(static_cast<size_t>(py_len(uniques)), 0);
        for (nb::handle position : positions) {
            long long code = nb::cast<long long>(position);
            // The lower limit drops the -1 of an absent category, which would otherwise index
            // before the start of the table.
            if (code >= 0 && static_cast<size_t>(code) < condition.accepted.size()) condition.accepted[code] = 1;
        }
        return true;
    }
    nb::object values = buffers.float_values(name);
    if (!values.is_valid()) return false;
    nb::object lower = item.attr("min_val"), upper = item.attr("max_val");
    condition.values = nb::cast<FloatColumn>(values).data();
    // A bound of None becomes NaN. NaN compares false with every number, so a missing bound does
    // not mean "unlimited" on that side.
    condition.lower = lower.is_none() ? std::nan("") : as_double(lower);
    condition.upper = upper.is_none() ? std::nan("") : as_double(upper);
    return true;
}

// build_condition, false also for an interval whose bounds are no numbers.
bool native_condition(nb::handle item, ColumnBuffers &buffers, kernels::CoverageCondition &condition) {
    // The lenient entry for rules_coverage, which falls back to a NumPy mask. rule_coverage_counts
    // and filter_complete_coverage_attributes call build_condition directly, so there a bound that
    // is no number raises.
    try {
        return build_condition(item, buffers, condition);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        // The values pointer is already set when a bound fails to convert. The reset removes it,
        // so that the caller can fill in a mask on a condition that has no leftovers.
        condition = kernels::CoverageCondition();
        return false;
    }
}

// Rows on which `item` holds, by NumPy comparisons: the path for interval
// items over columns whose values are no numbers.
nb::object numpy_item_holds(nb::handle item, nb::handle transactions) {
    // No dtype is asked for, so texts and dates keep their own ordering. Both ends are inclusive,
    // and each comparison gives one answer per row that `&` then joins.
    nb::object values = imp("pandas.Series")(getitem(transactions, item.attr("name"))).attr("to_numpy")();
    // checked turns the null result of a failed comparison into the pending Python error. Values
    // that cannot be ordered against the bound, such as text against a number, raise TypeError at
    // this point.
    nb::object lower_ok = checked(PyObject_RichCompare(values.ptr(), item.attr("min_val").ptr(), Py_GE));
    nb::object upper_ok = checked(PyObject_RichCompare(values.ptr(), item.attr("max_val").ptr(), Py_LE));
    return lower_ok & upper_ok;
}

// Counts the true rows of the mask. Unlike numpy_item_mask it lets the TypeError of an impossible
// comparison through to the caller.
long long numpy_item_count(nb::handle item, nb::handle transactions) {
    return nb::cast<long long>(imp("numpy.sum")(numpy_item_holds(item, transactions)));
}

// The rows on which `item` holds as a contiguous byte mask; values that do
// not compare with the bounds hold nowhere.
nb::object numpy_item_mask(nb::handle item, nb::handle transactions) {
    nb::object holds;
    try {
        holds = numpy_item_holds(item, transactions);
    } catch (nb::python_error &error) {
        // Just TypeError means "cannot be compared"; the zero mask then has one entry per
        // transaction, so it lines up with the other columns.
        if (!error.matches(PyExc_TypeError)) throw;
        holds = imp("numpy.zeros")(py_len(transactions), nb::arg("dtype") = imp("numpy.bool_"));
    }
    // The caller must keep the returned array alive while the kernel runs, because the condition
    // stores its data pointer alone.
    return imp("numpy.ascontiguousarray")(holds, nb::arg("dtype") = imp("numpy.uint8"));
}

unsigned coverage_threads() {
    // hardware_concurrency may return 0 when the count is unknown. The result lies between 1 and
    // 8: 0 gives 1, 4 gives 4 and 32 gives 8.
    unsigned available = std::thread::hardware_concurrency();
    return std::max(1u, std::min(available == 0 ? 1u : available, 8u));
}

// For each rule (its antecedent and consequent items together), the number
// of transactions on which every item holds, as an int64 array.
nb::object rule_coverage_counts(nb::handle rules, nb::handle transactions) {
    // Lives until the function returns and so outlasts the native count that reads through its
    // pointers.
    ColumnBuffers buffers{transactions};
    nb::list rule_list = nb::list(rules);
    size_t rows = static_cast<size_t>(py_len(transactions));
    // One native rule per input rule, in the same order, so that counts[i] belongs to rules[i].
    std::vector<kernels::CoverageRule> native(nb::len(rule_list));
    for (size_t index = 0; index < native.size(); ++index) {
        nb::object rule = rule_list[index];
        for (const char *side : {"antecedent", "consequent"})
            for (nb::handle item : rule.attr(side)) {
                kernels::CoverageCondition condition;
                // There is no NumPy fallback here: a single unreadable interval column stops the
                // whole call with a TypeError that names the column.
                if (!build_condition(item, buffers, condition))
                    raise_type_error("The values of column " + repr(item.attr("name")) +
                                     " are not numbers, so its interval cannot be tested natively.");
                native[index].conditions.push_back(std::move(condition));
            }
    }
    // The array is made while the interpreter lock is still held, as it is a Python object. The
    // kernel then writes the counts straight into its memory and no copy is needed.
    nb::object result = imp("numpy.zeros")(native.size(), nb::arg("dtype") = imp("numpy.int64"));
    auto counts = nb::cast<nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(result);
    {
        // Inside this block nothing may touch a Python object; the kernel gets just raw pointers,
        // sizes and the native rules. The lock comes back at the closing brace, before the result
        // is returned.
        nb::gil_scoped_release unlocked;
        kernels::rule_coverage_counts(native, rows, counts.data(), coverage_threads());
    }
    return result;
}

// ------------------------------------------------------------ coverage and simplification

// The share of a frame's rows below which a value is too rare to be an item
// of a mined rule (the recommender mines at this minimum support).
constexpr double kFrequentShare = 0.05;

// The zero test avoids 0/0 on an empty frame, and the casts avoid integer division: 3 of 4 rows
// give 0.75, not 0.
double row_share(int64_t covered, long long rows) {
    return rows == 0 ? 0.0 : static_cast<double>(covered) / static_cast<double>(rows);
}

// Rows on which at least one of the native rules holds, counted without the
// interpreter lock.
int64_t union_count(const std::vector<kernels::CoverageRule> &rules, long long rows) {
    // The caller must hold the interpreter lock on entry and must keep the arrays behind the rules
    // alive until the count is back.
    nb::gil_scoped_release unlocked;
    return kernels::rule_union_count(rules, static_cast<size_t>(rows), coverage_threads());
}

// Whether the frame has a column labelled `name`.
bool has_column(nb::handle frame, nb::handle name) {
    return truthy(frame.attr("columns").attr("__contains__")(name));
}

// The share of the frame's rows on which at least one rule holds, all its
// antecedent and consequent items together; an item of a column the frame
// lacks holds nowhere.
double rules_coverage(nb::handle frame, nb::handle rules) {
    // A row that several rules cover counts once. With 10 rows, one rule holding on rows 0 to 3
    // and another on rows 2 to 5 cover 6 rows, so the share is 0.6.
    long long rows = static_cast<long long>(py_len(frame));
    if (rows == 0) return 0.0;
    ColumnBuffers buffers{frame};
    std::vector<kernels::CoverageRule> native;
    for (nb::handle rule : rules) {
        kernels::CoverageRule built;
        // Turns false at the first item whose column the frame lacks. All items of a rule must
        // hold together, so one such item rules out every row, and the whole rule is left out of
        // the count.
        bool readable = true;
        for (const char *side : {"antecedent", "consequent"})
            for (nb::handle item : rule.attr(side)) {
                // The flag is tested first so that the remaining items of a dropped rule are
                // skipped without any lookup or conversion.
                if (!readable || !has_column(frame, item.attr("name"))) {
                    readable = false;
                    continue;
                }
                kernels::CoverageCondition condition;
                if (!native_condition(item, buffers, condition)) {
                    // Used for columns or bounds that are no numbers, dates or texts for example.
                    // The mask gets the same standing as a native condition, so one rule can mix
                    // both kinds.
                    nb::object holds = numpy_item_mask(item, frame);
                    buffers.keep_alive.push_back(holds);
                    condition.holds = nb::cast<MaskColumn>(holds).data();
                }
                built.conditions.push_back(std::move(condition));
            }
        if (readable) native.push_back(std::move(built));
    }
    return row_share(union_count(native, rows), rows);
}

// The share of the frame's rows that carry at least one frequent item: a
// number between the column's 5th and 95th percentiles, or a category (text,
// boolean, ...) found on at least 5% of the rows. Dropping columns can only
// lower it; the drop is the share of rows only the dropped columns described.
double frequent_value_coverage(nb::handle frame) {
    // Builds one single-condition rule per column and asks for the rows on which at least one of
    // them holds. reduce_features uses the figure to compare a frame before and after columns are
    // dropped.
    long long rows = static_cast<long long>(py_len(frame));
    if (rows == 0) return 0.0;
    ColumnBuffers buffers{frame};
    nb::object is_numeric = imp("pandas.api.types.is_numeric_dtype");
    nb::object is_bool = imp("pandas.api.types.is_bool_dtype");
    std::vector<kernels::CoverageRule> native;
    for (nb::handle label : frame.attr("columns")) {
        nb::object column = getitem(frame, label);
        kernels::CoverageCondition condition;
        // pandas counts booleans as numeric, yet percentiles of True and False say little; boolean
        // columns therefore go to the category branch.
        if (truthy(is_numeric(column.attr("dtype"))) && !truthy(is_bool(column.attr("dtype")))) {
            nb::object values = buffers.float_values(label);
            if (!values.is_valid()) continue;
            // A column without a single finite value has no useful percentiles, so it adds nothing
            // to the coverage.
            if (!truthy(imp("numpy.isfinite")(values).attr("any")())) continue;
            nb::list fractions;
            fractions.append(kFrequentShare);
            fractions.append(1.0 - kFrequentShare);
            // Missing values are ignored when the 5th and 95th percentiles are taken. For the
            // numbers 0 to 100 the bounds are 5 and 95.
            nb::object bounds = imp("numpy.nanquantile")(values, fractions);
            condition.values = nb::cast<FloatColumn>(values).data();
            condition.lower = as_double(getitem(bounds, nb::int_(0)));
            condition.upper = as_double(getitem(bounds, nb::int_(1)));
        } else {
            auto [codes, uniques] = buffers.category_codes(label);
            // Leaves out the -1 codes of missing values, because bincount refuses negative
            // numbers.
            nb::object present = getitem(codes, checked(PyObject_RichCompare(codes.ptr(), nb::int_(0).ptr(), Py_GE)));
            // minlength gives one count for each distinct value, so the position in the counts
            // equals the code and the accepted table can be filled in order.
            nb::object counts = kw_call(imp("numpy.bincount"), {present}, {{"minlength", nb::int_(py_len(uniques))}});
            condition.categorical = true;
            condition.codes = nb::cast<CodeColumn>(codes).data();
            // The share is taken of all rows, missing ones included: in a frame of 200 rows a
            // value needs at least 10 of them.
            for (nb::handle count : counts)
                condition.accepted.push_back(nb::cast<double>(count) >= kFrequentShare * static_cast<double>(rows));
        }
        kernels::CoverageRule single;
        single.conditions.push_back(std::move(condition));
        native.push_back(std::move(single));
    }
    return row_share(union_count(native, rows), rows);
}

// The rules argument selects the measure. Only None asks for the frequent-value share; an empty
// list still goes to rules_coverage.
nb::object estimate_coverage(nb::handle frame, nb::handle rules) {
    if (rules.is_none()) return nb::float_(frequent_value_coverage(frame));
    return nb::float_(rules_coverage(frame, rules));
}

// Measures each item alone against all transactions and keeps copies of the selective ones. With
// 100 transactions, an item that holds on 100 goes and one that holds on 60 stays. If none of two
// or more items is selective, the result is empty.
nb::list filter_complete_coverage_attributes(nb::handle feature_list, nb::handle dataset) {
    nb::object deepcopy = imp("copy.deepcopy");
    // A side with a single item is copied whole even if that item holds everywhere, so a one-item
    // side cannot be emptied here.
    if (py_len(feature_list) <= 1) return nb::list(deepcopy(feature_list));
    nb::object transactions = dataset.attr("transactions");
    long long row_count = static_cast<long long>(py_len(transactions));
    ColumnBuffers buffers{transactions};
    nb::list kept;
    for (nb::handle item : feature_list) {
        kernels::CoverageCondition condition;
        long long count;
        if (build_condition(item, buffers, condition)) {
            std::vector<kernels::CoverageRule> single(1);
            single[0].conditions.push_back(std::move(condition));
            // One rule with one condition needs one counter, so the kernel writes into a local
            // variable, with a single thread.
            int64_t native_count = 0;
            {
                nb::gil_scoped_release unlocked;
                kernels::rule_coverage_counts(single, static_cast<size_t>(row_count), &native_count, 1);
            }
            count = native_count;
        } else {
            // Reached when the column cannot be read as numbers; the item is then counted by
            // Python comparisons, which need the lock.
            count = numpy_item_count(item, transactions);
        }
        // An item that holds on every transaction says nothing about the data.
        if (count != row_count) kept.append(deepcopy(item));
    }
    return kept;
}

// Builds a fresh niaarm rule and leaves the given one as it was. Each side is filtered by itself.
// The fitness is copied from the old rule, while the dataset's transactions are passed on with the
// shortened sides.
nb::object simplify_rule(nb::handle dataset, nb::handle arule) {
    nb::object antecedent = filter_complete_coverage_attributes(arule.attr("antecedent"), dataset);
    nb::object consequent = filter_complete_coverage_attributes(arule.attr("consequent"), dataset);
    return kw_call(imp("niaarm.Rule"), {},
                   {{"antecedent", antecedent}, {"consequent", consequent}, {"fitness", arule.attr("fitness")},
                    {"transactions", dataset.attr("transactions")}});
}

// ------------------------------------------------------------ construction

nb::dict metric_presets() {
    // Each set of weights already adds up to 1, for example 0.5 + 0.1 + 0.4 + 0.0, so the division
    // in engine_metrics leaves them the same apart from rounding. A new preset need not add up to
    // 1, since that division evens it out.
    auto preset = [](double support, double confidence, double amplitude, double comprehensibility) {
        nb::dict weights;
        weights["support"] = support;
        weights["confidence"] = confidence;
        weights["amplitude"] = amplitude;
        weights["comprehensibility"] = comprehensibility;
        return weights;
    };
    nb::dict presets;
    presets["high_support_high_amplitude"] = preset(0.5, 0.1, 0.4, 0.0);
    presets["high_confidence_comprehensibility"] = preset(0.1, 0.6, 0.0, 0.3);
    presets["balanced"] = preset(0.25, 0.25, 0.25, 0.25);
    presets["custom"] = preset(0.16129, 0.16129, 0.16129, 0.51613);
    return presets;
}

// Weights from a preset, the caller's map or the fallback, normalised to sum
// to 1 when their sum is positive.
nb::dict engine_metrics(nb::handle self, nb::handle metrics, nb::handle metrics_mode) {
    nb::dict chosen;
    // The mode wins over the caller's own weights. RuleEngine's default mode is "custom", so its
    // `metrics` argument takes effect only when metrics_mode is passed as None or empty.
    if (truthy(metrics_mode)) {
        // Read through the object, so a subclass can supply its own table. The chosen entry is
        // copied below, which keeps the shared class attribute apart from the engine's weights.
        nb::object presets = self.attr("METRIC_PRESETS");
        if (!py_contains(presets, metrics_mode))
            raise_value_error("Unknown metrics_mode '" + str(metrics_mode) + "'");
        chosen = dict_copy(getitem(presets, metrics_mode));
    } else if (truthy(metrics)) {
        chosen = dict_copy(metrics);
    } else {
        chosen["support"] = 0.7;
        chosen["comprehensibility"] = 0.15;
        chosen["amplitude"] = 0.15;
    }
    nb::object total = nb::int_(0);
    for (auto entry : chosen) total = total + entry.second;
    // Weights that add up to zero or less are returned as they are, because dividing by such a
    // total would fail or flip signs. Otherwise {support: 2, confidence: 2} becomes 0.5 for each.
    if (!py_gt(total, nb::int_(0))) return chosen;
    nb::dict normalised;
    for (auto entry : chosen) normalised[entry.first] = checked(PyNumber_TrueDivide(entry.second.ptr(), total.ptr()));
    return normalised;
}

// One map serves many algorithms, so it holds more names than a single constructor takes;
// generate_expectations drops the ones that the chosen algorithm does not accept. lam follows the
// population size, and both also feed predict_execution_time.
nb::dict default_algorithm_params(nb::handle population_size, nb::handle max_iters) {
    nb::dict params;
    params["population_size"] = population_size;
    params["differential_weight"] = 0.5;
    params["crossover_probability"] = 0.9;
    params["max_iters"] = max_iters;
    params["lam"] = population_size;
    params["mu"] = 30;
    params["k"] = 10;
    params["c_r"] = 0.85;
    params["c_a"] = 1.2;
    return params;
}

void init_rule_engine(nb::handle self, nb::handle dataframe, nb::handle algorithm_name, nb::handle metrics,
                      nb::handle metrics_mode, nb::handle allow_exceptions, nb::handle exception_support_threshold,
                      nb::handle exception_conf_threshold, nb::handle algorithm_params, nb::handle min_support,
                      nb::handle min_fitness, nb::handle decimal_places, nb::handle population_size,
                      nb::handle max_iters, nb::handle random_seed, nb::handle estimated_time, nb::handle optimizer) {
    nb::setattr(self, "dataframe", dataframe);
    nb::setattr(self, "algorithm_name", algorithm_name);
    nb::setattr(self, "min_support", min_support);
    nb::setattr(self, "min_fitness", min_fitness);
    nb::setattr(self, "decimal_places", decimal_places);
    nb::setattr(self, "random_seed", random_seed);
    nb::setattr(self, "population", population_size);
    nb::setattr(self, "max_iters", max_iters);
    nb::setattr(self, "estimated_time", estimated_time);
    nb::setattr(self, "optimizer", optimizer);
    nb::setattr(self, "logger", logger(kModule));
    nb::setattr(self, "allow_exceptions", allow_exceptions);
    nb::setattr(self, "exception_support_threshold", exception_support_threshold);
    nb::setattr(self, "exception_conf_threshold", exception_conf_threshold);
    nb::setattr(self, "exception_rules", nb::list());
    nb::setattr(self, "metrics", engine_metrics(self, metrics, metrics_mode));
    // A map from the caller replaces the defaults whole and is not merged with them.
    // population_size is then used only if the map holds it, whereas max_iters still falls back to
    // the attribute at mining time. The copy keeps the caller's map unchanged.
    nb::setattr(self, "algorithm_params", truthy(algorithm_params) ? dict_copy(algorithm_params)
                                                                   : default_algorithm_params(population_size, max_iters));
    // rules and expectations stay None until a mining run gets to its end; a run stopped by the
    // time guard does not touch them.
    nb::setattr(self, "rules", nb::none());
    nb::setattr(self, "expectations", nb::none());
    // Filled by remap_categorical_columns and read by remap_rules: column label to a table from
    // text to the original integer.
    nb::setattr(self, "cat_col_mappings", nb::dict());
}

// ------------------------------------------------------------ categorical encoding

nb::object auto_categorize([[maybe_unused]] nb::handle self, nb::handle frame) {
    // Changes the frame it is given and returns that same frame, so a caller who wants the
    // original intact must pass a copy, as reduce_features does.
    nb::object text_columns = frame.attr("select_dtypes")(nb::arg("include") = "object").attr("columns");
    for (nb::handle label : text_columns)
        frame.attr("__setitem__")(label, getitem(frame, label).attr("astype")("category"));
    nb::object number_columns = frame.attr("select_dtypes")(nb::arg("include") = imp("numpy.number")).attr("columns");
    // Missing counts as a value here: a column of 1 and NaN has two values and is converted, while
    // one of 0, 1 and NaN has three and is not. The labels are gathered first, so the frame does
    // not change while it is being examined.
    nb::list two_valued;
    for (nb::handle label : number_columns)
        if (nb::cast<long long>(getitem(frame, label).attr("nunique")(nb::arg("dropna") = false)) == 2)
            two_valued.append(label);
    for (nb::handle label : two_valued)
        frame.attr("__setitem__")(label, getitem(frame, label).attr("astype")("category"));
    return nb::borrow(frame);
}

// Low-cardinality int16/32/64 columns become text columns (so niaarm mines
// them as categories), with their text-to-integer tables kept. A frame
// without rows converts nothing.
nb::object remap_categorical_columns(nb::handle self, nb::handle frame) {
    // Just the copy is converted; the engine's own frame keeps its integers. remap_rules later
    // turns the mined categories back so that rules and frame agree again.
    nb::object result = frame.attr("copy")();
    nb::object mappings = self.attr("cat_col_mappings");
    // Tables of an earlier run must not survive, or remap_rules could translate a column that was
    // not converted this time.
    mappings.attr("clear")();
    Py_ssize_t rows = py_len(frame);
    if (rows == 0) return result;
    nb::object columns = frame.attr("columns");
    nb::object dtypes = frame.attr("dtypes");
    Py_ssize_t column_count = py_len(columns);
    // Walks by position because the dtype comes from the parallel `dtypes` series, and the label
    // is then read at the same place.
    for (Py_ssize_t position = 0; position < column_count; ++position) {
        std::string dtype = str(getitem(dtypes.attr("iloc"), position));
        if (dtype != "int16" && dtype != "int32" && dtype != "int64") continue;
        nb::object label = getitem(columns, position);
        nb::object column = getitem(frame, label);
        double distinct = nb::cast<double>(nb::float_(column.attr("nunique")()));
        // Five distinct values in 10,000 rows give 0.0005 and the column is converted; ten give
        // 0.001 and it is not. As an integer column with rows has at least one value, a frame of
        // 1,000 rows or fewer has nothing converted.
        if (!(distinct / static_cast<double>(rows) < 0.001)) continue;
        nb::dict table;
        // Maps the text form to the plain Python integer, for example "3" to 3. The keys have to
        // match the texts that the conversion to "string" produces, since the mined categories are
        // those texts.
        for (nb::handle value : column.attr("unique")().attr("tolist")()) table[nb::str(value)] = value;
        mappings[label] = table;
        result.attr("__setitem__")(label, getitem(result, label).attr("astype")("string"));
    }
    return result;
}

// The reverse of remap_categorical_columns, and it needs the tables of the same run. An item may
// go through only once: afterwards its categories are integers, while the table has texts as keys.
// Interval items and columns without a table are left alone.
void remap_rules(nb::handle self, nb::handle rules) {
    nb::object mappings = self.attr("cat_col_mappings");
    nb::object feature_type = imp("niaarm.Feature");
    for (nb::handle rule : rules)
        for (const char *side : {"antecedent", "consequent"})
            for (nb::handle item : rule.attr(side)) {
                if (!zq::isinstance(item, feature_type)) continue;
                if (!py_eq(item.attr("dtype"), nb::str("cat"))) continue;
                if (!py_contains(mappings, item.attr("name"))) continue;
                nb::object table = getitem(mappings, item.attr("name"));
                nb::list categories;
                // Each category must be in the table, which holds every value that the column had;
                // an unknown text raises KeyError and is not passed over.
                for (nb::handle category : item.attr("categories")) categories.append(getitem(table, category));
                nb::setattr(item, "categories", categories);
            }
}

// ------------------------------------------------------------ time prediction

double predict_execution_time(nb::handle self, nb::handle params) {
    // The order matters: each name is paired by index with the coefficient at the same place
    // below, so mu goes with population_size_coefficient. A parameter that is absent counts as 0.
    const char *inputs[] = {"num_samples", "mu", "max_iters", "num_features", "lam", "k", "c_r", "c_a"};
    std::vector<nb::object> values;
    for (const char *key : inputs) values.push_back(params.attr("get")(key, 0));
    const std::pair<const char *, double> coefficients[] = {
        {"n_samples_coefficient", 8.964049515011809e-06}, {"population_size_coefficient", -0.006306010596848766},
        {"max_iters_coefficient", 0.0817230249541186},    {"num_features_coefficient", 0.20892530833716727},
        {"lam_coefficient", 0.005},                       {"k_coefficient", 0.003},
        {"c_r_coefficient", 0.002},                       {"c_a_coefficient", 0.004},
        {"intercept", -4.591155824247615}};
    // The coefficients are put on the engine at each call and read back from there, so values that
    // were set on these attributes earlier are overwritten.
    for (const auto &entry : coefficients) nb::setattr(self, entry.first, nb::float_(entry.second));
    nb::object total = nb::float_(0.0);
    bool first = true;
    // Adds the eight products; the ninth entry, the intercept, follows on its own because it has
    // no input to be multiplied with.
    for (size_t index = 0; index < 8; ++index) {
        nb::object product = self.attr(coefficients[index].first) * values[index];
        total = first ? product : total + product;
        first = false;
    }
    total = total + self.attr("intercept");
    double estimate = as_double(total);
    // The linear formula can go below zero for small runs, so 0.1 is the floor. The default
    // parameters with 40 individuals and 15 iterations give about 1.273 - 4.591 = -3.318, and the
    // result is 0.1.
    return estimate < 0.1 ? 0.1 : estimate;
}

// ------------------------------------------------------------ feature reduction

struct ReductionSettings {
    // Spearman and Cramer's V count as an association at or above their thresholds, while the
    // Kruskal threshold is a p-value that the result must stay below.
    double spearman_threshold, kruskal_threshold, cramers_threshold;
    // frame_sample_size limits the rows drawn once from the frame; sample_size limits the smaller
    // draw from that sample for each pair of columns in the Kruskal and Cramer tests.
    long long sample_size, frame_sample_size;
    bool use_spearman, use_kruskal, use_cramers;
};

// The labels come back in frame order, which the later steps keep so that the same seed gives the
// same outcome.
nb::list column_labels(nb::handle frame, nb::handle include) {
    nb::object columns = frame.attr("select_dtypes")(nb::arg("include") = include).attr("columns");
    return nb::list(columns);
}

bool list_contains(const nb::list &labels, nb::handle label) {
    for (nb::handle entry : labels)
        if (py_eq(entry, label)) return true;
    return false;
}

// Whether the two categorical columns of the sample are associated: the same
// seeded sub-sample for every pair, its cross-tabulation and Cramer's V.
bool categories_associated(nb::handle self, nb::handle sample, nb::handle first, nb::handle second,
                           const ReductionSettings &settings) {
    long long rows = static_cast<long long>(py_len(sample));
    nb::list pair_labels;
    pair_labels.append(first);
    pair_labels.append(second);
    // sample() without replacement cannot draw more rows than there are, hence the minimum.
    nb::object drawn = getitem(sample, pair_labels)
                           .attr("sample")(nb::arg("n") = std::min(rows, settings.sample_size),
                                           nb::arg("random_state") = self.attr("random_seed"));
    nb::object table = imp("pandas.crosstab")(getitem(drawn, first), getitem(drawn, second)).attr("to_numpy")();
    // The cross-tabulation leaves out rows with a missing value on either side. If nothing remains
    // the table is empty and the pair counts as not associated.
    if (nb::cast<long long>(table.attr("size")) < 1) return false;
    return rule_statistics::cramers_v(table) >= settings.cramers_threshold;
}

// Labels by count, highest first (stable), the first `cap` of them.
nb::list top_by_count(const std::vector<std::pair<nb::object, long long>> &scores, long long cap) {
    std::vector<size_t> order(scores.size());
    for (size_t index = 0; index < order.size(); ++index) order[index] = index;
    // Indexes are sorted and not the pairs, and ties keep their input order. With counts a 2, b 5,
    // c 2 and a cap of 2, the result is b, a.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t left, size_t right) { return scores[left].second > scores[right].second; });
    nb::list kept;
    for (size_t index = 0; index < order.size() && static_cast<long long>(index) < cap; ++index)
        kept.append(scores[order[index]].first);
    return kept;
}

// Numeric columns that are strongly rank-correlated with another one; fills
// the absolute correlation matrix.
nb::list spearman_survivors(nb::handle sample, const nb::list &numeric, const ReductionSettings &settings,
                            nb::object &matrix) {
    nb::object values = getitem(sample, numeric).attr("to_numpy")(nb::arg("dtype") = imp("numpy.float64"));
    // The sign is dropped, so -0.8 is as strong as 0.8. The matrix is handed back because
    // reduce_features ranks columns with it; its rows follow the order of `numeric`.
    matrix = imp("numpy.abs")(rule_statistics::spearman_corr_matrix(values));
    size_t count = nb::len(numeric);
    std::vector<bool> correlated(count, false);
    // Each pair is looked at once and marks both of its columns. With a threshold of 0.5 and
    // correlations x-y 0.7, x-z 0.1 and y-z 0.2, the columns x and y are kept and z is dropped.
    for (size_t first = 0; first < count; ++first)
        for (size_t second = first + 1; second < count; ++second)
            if (as_double(getitem(matrix, nb::make_tuple(first, second))) >= settings.spearman_threshold)
                correlated[first] = correlated[second] = true;
    nb::list kept;
    for (size_t index = 0; index < count; ++index)
        if (correlated[index]) kept.append(numeric[index]);
    return kept;
}

// Numeric columns whose values differ significantly between the groups of
// some categorical column, visited in frame order; the sub-sample rows are
// drawn afresh for every pair from the one generator.
nb::list kruskal_survivors(nb::handle sample, const nb::list &numeric, const nb::list &categorical,
                           nb::handle generator, const ReductionSettings &settings) {
    long long rows = static_cast<long long>(py_len(sample));
    nb::list kept;
    for (nb::handle label : numeric) {
        nb::object values = getitem(sample, label).attr("to_numpy")();
        for (nb::handle category : categorical) {
            // A missing category has the code -1, and the grouping below treats that code as a
            // group of its own.
            nb::object codes = getitem(sample, category).attr("astype")("category").attr("cat").attr("codes").attr("to_numpy")();
            // Each draw moves the generator on, so the outcome depends on the order of the columns
            // and on how many pairs were tested before. A change in either gives other samples for
            // the same seed.
            nb::object positions = generator.attr("choice")(rows, nb::arg("size") = std::min(rows, settings.sample_size),
                                                            nb::arg("replace") = false);
            nb::object drawn_codes = getitem(codes, positions), drawn_values = getitem(values, positions);
            nb::list groups;
            for (nb::handle code : imp("numpy.unique")(drawn_codes))
                groups.append(getitem(drawn_values, checked(PyObject_RichCompare(drawn_codes.ptr(), code.ptr(), Py_EQ))));
            // With fewer than two groups there is nothing to compare, so the next categorical
            // column is tried.
            if (nb::len(groups) < 2) continue;
            double p_value = as_double(getitem(rule_statistics::kruskal_wallis_test(groups), 1));
            // An undefined p-value does not count as a difference. One significant grouping is
            // enough to keep the column, and stopping there saves the other tests.
            if (!std::isnan(p_value) && p_value < settings.kruskal_threshold) {
                kept.append(label);
                break;
            }
        }
    }
    return kept;
}

// Gives the members back in the order of `labels` and each label entry once, even if `members`
// names it repeatedly, as the list of associated pairs in reduce_features does.
nb::list ordered_subset(const nb::list &labels, const nb::list &members) {
    nb::list kept;
    for (nb::handle label : labels)
        if (list_contains(members, label)) kept.append(label);
    return kept;
}

// When the kept columns leave more than 10% of the rows without a frequent
// item, adds back up to five other columns, highest sample variance first.
void readd_variance_features_if_coverage_dropped(nb::handle engine_logger, nb::handle original,
                                                 nb::list &features_to_keep) {
    // For example, coverage falling from 0.95 to 0.80 is a loss of 0.15 and triggers the
    // re-adding; a loss of 0.08 does not.
    double dropped = frequent_value_coverage(original) - frequent_value_coverage(getitem(original, features_to_keep));
    if (!(dropped > 0.1)) return;
    engine_logger.attr("warning")("Coverage dropped by " + str(nb::str("{:.2%}").format(dropped)) +
                                  "; re-adding top variance features.");
    nb::list kinds;
    kinds.append("number");
    kinds.append("bool");
    // Candidates are numeric and boolean columns of the categorised copy. Numeric columns with
    // just two values are categories in it, so they have no variance here and are not offered.
    nb::object variances = original.attr("select_dtypes")(nb::arg("include") = kinds).attr("var")();
    variances = kw_call(variances.attr("sort_values"), {}, {{"ascending", nb::bool_(false)}, {"kind", nb::str("stable")}});
    int added = 0;
    for (nb::handle label : variances.attr("index")) {
        if (added == 5) break;
        if (list_contains(features_to_keep, label)) continue;
        // The list belongs to the caller, who selects the final columns from it after this call.
        // New labels go to its end, so they need not follow frame order.
        features_to_keep.append(label);
        ++added;
    }
}

void reduce_features(nb::handle self, const ReductionSettings &settings) {
    nb::object frame = self.attr("dataframe");
    nb::object engine_logger = self.attr("logger");
    // The categorised copy serves for the coverage comparison and as the fallback. The tests below
    // work on a sample of the uncategorised frame, so two-valued numbers are still numeric to
    // them.
    nb::object original = auto_categorize(self, frame.attr("copy")());
    long long frame_rows = static_cast<long long>(py_len(frame));
    nb::object sample = frame.attr("sample")(nb::arg("n") = std::min(frame_rows, settings.frame_sample_size),
                                             nb::arg("random_state") = self.attr("random_seed"));
    nb::list bool_columns = column_labels(sample, nb::str("bool"));
    nb::list numeric;
    for (nb::handle label : column_labels(sample, nb::str("number")))
        if (!list_contains(bool_columns, label)) numeric.append(label);
    nb::list categorical;
    nb::list text_kinds;
    text_kinds.append("object");
    text_kinds.append("category");
    for (nb::handle label : column_labels(sample, text_kinds)) categorical.append(label);
    for (nb::handle label : bool_columns) categorical.append(label);
    // Both lists start out complete. A test that is switched off, or has too few columns to work
    // on, therefore drops nothing.
    nb::list numeric_kept = numeric, categorical_kept = categorical;
    nb::object generator = imp("numpy.random.default_rng")(self.attr("random_seed"));
    nb::object matrix;
    if (settings.use_spearman && nb::len(numeric) > 1)
        numeric_kept = spearman_survivors(sample, numeric, settings, matrix);
    // Runs on what Spearman left over, so with both tests on, a numeric column has to pass both to
    // be kept at this step.
    if (settings.use_kruskal && nb::len(numeric_kept) > 0 && nb::len(categorical) > 0)
        numeric_kept = kruskal_survivors(sample, numeric_kept, categorical, generator, settings);
    if (settings.use_cramers && nb::len(categorical) > 1) {
        nb::list associated;
        for (size_t first = 0; first < nb::len(categorical); ++first)
            for (size_t second = first + 1; second < nb::len(categorical); ++second)
                if (categories_associated(self, sample, categorical[first], categorical[second], settings)) {
                    associated.append(categorical[first]);
                    associated.append(categorical[second]);
                }
        // `associated` names a column once per pair; ordered_subset makes it a list without
        // repeats and in the original order.
        categorical_kept = ordered_subset(categorical, associated);
    }
    nb::object frame_columns = frame.attr("columns");
    nb::list columns = nb::list(frame_columns);
    long long column_count = static_cast<long long>(nb::len(columns));
    nb::list features_to_keep;
    // With no column kept and at most 20 in the frame, all stay. A wider frame goes through the
    // other branch, ends with an empty choice and gets the categorised copy back further below.
    if (nb::len(numeric_kept) + nb::len(categorical_kept) == 0 && column_count <= 20) {
        features_to_keep = columns;
    } else {
        // Numeric and categorical columns get half of the allowance each. For 30 columns the
        // allowance is max(20, 15) = 20 and the cap 10; for 60 columns it is 30 and the cap 15.
        long long max_features = std::max(20LL, static_cast<long long>(0.5 * column_count));
        long long cap = max_features / 2;
        // Ranking needs the correlation matrix. When the Spearman test did not run there is none,
        // and the numeric columns are not capped.
        if (static_cast<long long>(nb::len(numeric_kept)) > cap && matrix.is_valid()) {
            std::vector<std::pair<nb::object, long long>> scores;
            for (size_t row = 0; row < nb::len(numeric); ++row) {
                long long strong = 0;
                for (size_t column = 0; column < nb::len(numeric); ++column)
                    if (as_double(getitem(matrix, nb::make_tuple(row, column))) >= settings.spearman_threshold) ++strong;
                // The count includes the column's correlation with itself, so one is taken off.
                scores.emplace_back(nb::borrow(numeric[row]), strong - 1);
            }
            numeric_kept = top_by_count(scores, cap);
        }
        if (static_cast<long long>(nb::len(categorical_kept)) > cap) {
            std::vector<std::pair<nb::object, long long>> scores;
            for (nb::handle label : categorical_kept) {
                long long strong = 0;
                // Tests each kept column against all categorical ones again, which makes this the
                // costly part for frames with many of them. The seeded draw gives the same
                // verdicts as the first pass.
                for (nb::handle other : categorical)
                    if (!py_eq(other, label) && categories_associated(self, sample, label, other, settings)) ++strong;
                scores.emplace_back(nb::borrow(label), strong);
            }
            categorical_kept = top_by_count(scores, cap);
        }
        nb::list chosen;
        for (nb::handle label : numeric_kept) chosen.append(label);
        for (nb::handle label : categorical_kept) chosen.append(label);
        features_to_keep = ordered_subset(columns, chosen);
    }
    if (nb::len(features_to_keep) == 0) {
        engine_logger.attr("info")("No features met reduction criteria; restoring original.");
        // The engine continues with the categorised copy here, whereas a successful reduction
        // selects from the frame as it was given.
        nb::setattr(self, "dataframe", original);
        return;
    }
    engine_logger.attr("info")("Reduced features from " + std::to_string(py_len(original.attr("columns"))) + " to " +
                               std::to_string(nb::len(features_to_keep)) + ".");
    // Has to come before the selection below, because it may lengthen the list. The logged count
    // is taken earlier and does not include re-added columns.
    readd_variance_features_if_coverage_dropped(engine_logger, original, features_to_keep);
    // Replaces the engine's frame for good: a later run starts from the reduced columns.
    nb::setattr(self, "dataframe", getitem(frame, features_to_keep));
}

// ------------------------------------------------------------ mining run

struct MiningSettings {
    bool debugging, optimize;
    // Kept as Python objects so that the comparisons follow Python's rules for whatever number
    // type the caller passes. A top_k of None means no limit.
    nb::object time_threshold, min_support_threshold, min_confidence_threshold, top_k;
    // A percentile from 0 to 100, not a fraction; NumPy refuses values outside that range.
    double cutoff_percentage;
};

// The empty result of a run stopped by its time guard: an empty list, or
// three of them for a debugging caller (who unpacks a triple).
nb::object time_guard_result(bool debugging) {
    imp("warnings.warn")(kTimeWarning, imp("builtins.RuntimeWarning"));
    if (debugging) return nb::make_tuple(nb::list(), nb::list(), nb::list());
    return nb::list();
}

// Parameter names of the algorithm's constructor and of its first direct base's.
nb::set accepted_parameter_names(nb::handle algorithm) {
    nb::set names;
    nb::object signature = imp("inspect.signature");
    nb::object own = signature(algorithm.attr("__init__")).attr("parameters");
    for (nb::handle name : own) names.add(name);
    nb::object bases = algorithm.attr("__bases__");
    if (py_len(bases) > 0) {
        // A constructor that takes **kwargs and passes them on does not list them itself, so the
        // base's names are needed too. Without them such parameters would be filtered out
        // silently. Bases further up are not examined.
        nb::object inherited = signature(getitem(bases, 0).attr("__init__")).attr("parameters");
        for (nb::handle name : inherited) names.add(name);
    }
    return names;
}

// Returns a new list, best first. Python's sort is stable also in reverse, so rules of equal
// fitness keep their order and results can be repeated.
nb::list sorted_by_fitness(nb::handle rules) {
    nb::object by_fitness = imp("operator.attrgetter")("fitness");
    return nb::list(imp("builtins.sorted")(rules, nb::arg("key") = by_fitness, nb::arg("reverse") = true));
}

// Mean and population deviation of the rules' supports, with warnings muted
// (an empty list gives NaN for both).
std::pair<double, double> support_statistics(nb::handle rules) {
    nb::list supports;
    for (nb::handle rule : rules) supports.append(rule.attr("support"));
    nb::object values = imp("numpy.array")(supports, nb::arg("dtype") = imp("numpy.float64"));
    // Returning early keeps NumPy from warning about the mean of an empty array.
    if (nb::len(supports) == 0) return {std::nan(""), std::nan("")};
    return {as_double(imp("numpy.mean")(values)), as_double(imp("numpy.std")(values))};
}

void log_preset_skew(nb::handle self, nb::handle rules) {
    if (!nb::hasattr(self, "metrics_mode") || !truthy(self.attr("metrics_mode"))) return;
    nb::object mode = self.attr("metrics_mode");
    nb::dict averages;
    for (auto entry : dict_copy(self.attr("metrics"))) {
        nb::list values;
        for (nb::handle rule : rules) values.append(nb::getattr(rule, entry.first));
        averages[entry.first] = imp("numpy.mean")(values);
    }
    nb::object target = getitem(self.attr("METRIC_PRESETS"), mode);
    double worst_value = -1;
    nb::object worst;
    for (auto entry : dict_copy(target)) {
        double goal = as_double(entry.second);
        double difference = std::fabs(as_double(getitem(averages, entry.first)) - goal) / (goal == 0 ? 1.0 : goal);
        if (difference > 0.2 && difference > worst_value) {
            worst_value = difference;
            worst = nb::borrow(entry.first);
        }
    }
    if (!worst.is_valid()) return;
    auto two_decimals = [](nb::handle value) { return str(nb::str("{:.2f}").attr("format")(value)); };
    self.attr("logger").attr("info")("Preset '" + str(mode) + "' skewed: avg_" + str(worst) + "=" +
                                     two_decimals(getitem(averages, worst)) + ", target=" +
                                     two_decimals(getitem(target, worst)));
}

// The pruned rules, or the consolidated ones when pruning uncovered more than
// 5% of the engine's rows (a rule it dropped was the only one to describe them).
nb::object pruned_unless_coverage_lost(nb::handle self, nb::handle consolidated, nb::handle pruned) {
    // The engine's frame holds the original integers, so the rules must have been through
    // remap_rules before this comparison, or their text categories would match nothing in the
    // converted columns.
    nb::object engine_frame = self.attr("dataframe");
    double lost = rules_coverage(engine_frame, consolidated) - rules_coverage(engine_frame, pruned);
    // If the share falls from 0.80 to 0.72 the loss is 0.08 and the consolidated rules are
    // returned; a fall to 0.78 keeps the pruned ones.
    if (!(lost > 0.05)) return nb::borrow(pruned);
    self.attr("logger").attr("warning")("Pruning lost " + str(nb::str("{:.2f}").format(lost * 100.0)) +
                                        "% coverage; rolling back.");
    return nb::borrow(consolidated);
}

nb::object generate_expectations(nb::handle self, const ReductionSettings &reduction, bool smart_adjustment,
                                 const MiningSettings &settings) {
    auto started = std::chrono::steady_clock::now();
    nb::object engine_logger = self.attr("logger");
    if (smart_adjustment) {
        engine_logger.attr("info")("Using smart adjustment");
        // Must come before the frame is read below, since it replaces self.dataframe.
        reduce_features(self, reduction);
    }
    // Fresh row numbers make labels and positions agree. The encoding returns a copy, so
    // self.dataframe stays as it is for the coverage check after the search.
    nb::object frame =
        remap_categorical_columns(self, self.attr("dataframe").attr("reset_index")(nb::arg("drop") = true));
    nb::object optimizer = self.attr("optimizer");
    if (settings.optimize && truthy(optimizer)) {
        // The optimizer gets the same time limit as this run and has to have it before it is
        // asked. An empty recommendation is treated like an exceeded limit.
        nb::setattr(optimizer, "time_threshold", settings.time_threshold);
        nb::object best = optimizer.attr("recommend_parameters")(nb::arg("data") = frame);
        if (!truthy(best)) return time_guard_result(settings.debugging);
        // The recommendation replaces the engine's parameters and stays in place for later runs,
        // even for those that do not optimise.
        nb::setattr(self, "algorithm_params", best);
        if (py_contains(best, nb::str("_predicted_time"))) nb::setattr(self, "estimated_time", getitem(best, nb::str("_predicted_time")));
        nb::object params = self.attr("algorithm_params");
        nb::object frac_rows = params.attr("get")("frac_rows", 1), frac_columns = params.attr("get")("frac_columns", 1);
        // Only a fraction below 1 draws a sample. Rows go first, then columns, both from the
        // engine's seed, and the dataset below is built from what remains.
        if (py_gt(nb::int_(1), frac_rows))
            frame = frame.attr("sample")(nb::arg("frac") = frac_rows, nb::arg("random_state") = self.attr("random_seed"));
        if (py_gt(nb::int_(1), frac_columns))
            frame = frame.attr("sample")(nb::arg("frac") = frac_columns, nb::arg("axis") = 1,
                                         nb::arg("random_state") = self.attr("random_seed"));
    }
    nb::object dataset = imp("niaarm.Dataset")(frame);
    nb::object problem = kw_call(imp("niaarm.NiaARM"), {},
                                 {{"dimension", dataset.attr("dimension")}, {"features", dataset.attr("features")},
                                  {"transactions", dataset.attr("transactions")}, {"metrics", self.attr("metrics")},
                                  {"logging", nb::bool_(true)}});
    nb::object name = self.attr("algorithm_name");
    nb::object mapping = replaceable(rule_engines::wrapper_classes_module, "algorithm_mapping",
                                     "the table of mining algorithms is read at each run; users and tests replace it "
                                     "to add or stand in for an algorithm");
    if (!py_contains(mapping, name)) raise_value_error("Algorithm '" + str(name) + "' not supported.");
    nb::object algorithm = getitem(mapping, name);
    // A copy, so that taking out max_iters does not change the engine's parameters. The iteration
    // limit belongs to the niapy task and not to the algorithm's constructor.
    nb::dict parameters = dict_copy(self.attr("algorithm_params"));
    nb::object max_iters = parameters.attr("pop")("max_iters", self.attr("max_iters"));
    // Predicted only when no estimate is there yet. The value stays on the engine, so later runs
    // compare the same number unless the optimizer supplies a new one.
    if (self.attr("estimated_time").is_none())
        nb::setattr(self, "estimated_time", nb::float_(predict_execution_time(self, self.attr("algorithm_params"))));
    // The limit is checked against the prediction, before the search starts. Once the search runs,
    // nothing here interrupts it when it takes longer.
    if (py_gt(self.attr("estimated_time"), settings.time_threshold)) return time_guard_result(settings.debugging);
    nb::set accepted = accepted_parameter_names(algorithm);
    // Names that the constructor does not know are dropped without a message; the constructor
    // would raise on an unexpected keyword.
    nb::dict filtered;
    for (auto entry : parameters)
        if (py_contains(accepted, entry.first)) filtered[entry.first] = entry.second;
    // A seed among the parameters collides with the engine's own seed keyword.
    if (filtered.contains("seed"))
        raise_type_error(str(algorithm.attr("__name__")) + "() got multiple values for keyword argument 'seed'");
    filtered["seed"] = self.attr("random_seed");
    nb::object search = call_kw(algorithm, nb::tuple(), filtered);
    nb::object task = kw_call(imp("niapy.task.Task"), {},
                              {{"problem", problem}, {"max_iters", max_iters},
                               {"optimization_type", imp("niapy.task.OptimizationType").attr("MAXIMIZATION")},
                               {"cutoff_value", nb::none()}});
    // The search's own return value is not used: the problem object gathers the rules while it
    // evaluates candidates, and they are read from it afterwards.
    search.attr("run")(task);

    nb::object problem_rules = problem.attr("rules");
    nb::list found = nb::list(problem_rules);
    // The percentile of an empty array is an error, so a search without rules skips the cut and
    // carries on with an empty list.
    if (nb::len(found) > 0) {
        nb::list fitness;
        for (nb::handle rule : found) fitness.append(rule.attr("fitness"));
        // For fitness values 0.2, 0.4, 0.6, 0.8 and the default of 70 the cut is 0.62, so only the
        // rule with 0.8 is left. A rule exactly at the cut stays, so rules of equal fitness all
        // survive.
        nb::object cut = imp("numpy.percentile")(imp("numpy.array")(fitness), settings.cutoff_percentage);
        nb::list above;
        for (nb::handle rule : found)
            if (!py_gt(cut, rule.attr("fitness"))) above.append(rule);
        found = above;
    }
    found = sorted_by_fitness(found);
    nb::setattr(problem, "rules", found);
    nb::object cleaned = rule_filters::clean_rules(found);
    // Changes the cleaned rules in place, which also shows in the list that a debugging caller
    // gets. It must precede the coverage check, whose frame has the integer values.
    remap_rules(self, cleaned);
    nb::object consolidated = rule_filters::consolidate_broader_rules(cleaned);
    nb::object pruned = replaceable(rule_filters::detectors_package, "prune_redundant_rules",
                                    "the pruning step is read from the detectors package at each run; tests replace it "
                                    "to check the roll-back when pruning loses coverage")(consolidated);
    pruned = pruned_unless_coverage_lost(self, consolidated, pruned);

    auto [mean_support, std_support] = support_statistics(pruned);
    // Rules with unusually low support fall below this line. For supports 0.5, 0.5, 0.5, 0.5, 0.1
    // the mean is 0.42 and the deviation 0.16, so the line is 0.18 and the last rule is below it.
    double adaptive_threshold = mean_support - 1.5 * std_support;
    nb::list exceptions, core_rules;
    bool allow_exceptions = truthy(self.attr("allow_exceptions"));
    nb::object confidence_floor = self.attr("exception_conf_threshold");
    for (nb::handle rule : pruned) {
        // An exception needs both rare support and a confidence at or above the floor. A rare rule
        // of lower confidence stays among the core rules and meets the ordinary limits below.
        bool exception = allow_exceptions && as_double(rule.attr("support")) < adaptive_threshold &&
                         !py_gt(confidence_floor, rule.attr("confidence"));
        (exception ? exceptions : core_rules).append(rule);
    }
    nb::setattr(self, "exception_rules", exceptions);

    nb::list final_rules;
    for (nb::handle rule : core_rules) {
        // Both minimum limits are inclusive: a rule exactly at the threshold passes.
        if (py_gt(settings.min_support_threshold, rule.attr("support"))) continue;
        if (py_gt(settings.min_confidence_threshold, rule.attr("confidence"))) continue;
        // The limit of four items covers both sides together and is applied before simplification,
        // so a rule of five items is dropped even if one of them holds everywhere.
        if (py_len(rule.attr("antecedent")) + py_len(rule.attr("consequent")) > 4) continue;
        // A consequent that holds on 90% or more of the rows would seem to follow from almost
        // anything. Written as a negated "less than", this test and the next also drop a NaN.
        if (!(as_double(rule.attr("rhs_support")) < 0.9)) continue;
        if (!(as_double(rule.attr("coverage")) < 0.9)) continue;
        final_rules.append(simplify_rule(dataset, rule));
    }
    final_rules = sorted_by_fitness(final_rules);
    // Sliced after sorting, so the best rules are kept. As in Python, 0 gives an empty list and a
    // negative number cuts from the end.
    if (!settings.top_k.is_none())
        final_rules = nb::list(getitem(final_rules, nb::slice(nb::none(), settings.top_k, nb::none())));
    nb::setattr(self, "rules", final_rules);
    nb::object interpreter = interpretation::rule_interpreter_class.get()();
    // These minimums are the engine's own attributes from the constructor, not the thresholds of
    // this call, which were applied above.
    nb::object expectations = kw_call(interpreter.attr("interpret"), {final_rules},
                                      {{"min_support", self.attr("min_support")},
                                       {"min_fitness", self.attr("min_fitness")}});
    nb::setattr(self, "expectations", expectations);
    log_preset_skew(self, final_rules);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    engine_logger.attr("info")("Execution time: " + str(nb::str("{:.2f}").attr("format")(seconds)) + "s");
    // The second and third lists were taken before the support, confidence and size limits, so
    // they can hold more rules than the expectations describe. run_single depends on this order.
    if (settings.debugging) return nb::make_tuple(expectations, cleaned, pruned);
    return expectations;
}

// ------------------------------------------------------------ multi-fraction engine

void init_multi_fraction(nb::handle self, nb::handle dataframe, nb::handle algorithm_name, nb::handle min_fitness,
                         nb::handle population_size, nb::handle max_iters, nb::handle random_seed,
                         nb::handle frac_rows, nb::handle frac_columns, nb::handle n_runs,
                         nb::handle debug_decimal_places, nb::handle extra_algorithm_params, nb::handle metrics,
                         nb::handle metrics_mode) {
    nb::setattr(self, "dataframe", dataframe);
    nb::setattr(self, "algorithm_name", algorithm_name);
    nb::setattr(self, "min_fitness", min_fitness);
    nb::setattr(self, "population_size", population_size);
    nb::setattr(self, "max_iters", max_iters);
    nb::setattr(self, "random_seed", random_seed);
    nb::setattr(self, "frac_rows", frac_rows);
    nb::setattr(self, "frac_columns", frac_columns);
    nb::setattr(self, "n_runs", n_runs);
    nb::setattr(self, "debug_decimal_places", debug_decimal_places);
    // The extra parameters are applied last and so override the two sizes. The map has at least
    // these two entries, which means a RuleEngine built from it does not fill in its own default
    // parameters.
    nb::dict params;
    params["population_size"] = population_size;
    params["max_iters"] = max_iters;
    if (truthy(extra_algorithm_params)) params.attr("update")(extra_algorithm_params);
    nb::setattr(self, "algorithm_params", params);
    nb::setattr(self, "metrics", metrics);
    nb::setattr(self, "metrics_mode", metrics_mode);
    nb::setattr(self, "logger", logger(kModule));
}

nb::object sample_dataframe(nb::handle self, nb::handle generator) {
    nb::object frame = self.attr("dataframe");
    long long rows = static_cast<long long>(py_len(frame));
    // Truncates but keeps at least one row: 0.25 of 10 rows gives 2, and 0.01 of 10 gives 1. A
    // fraction above 1 asks for more rows than exist, which the draw without replacement refuses.
    long long kept_rows = std::max(1LL, static_cast<long long>(as_double(self.attr("frac_rows")) * rows));
    nb::object positions = generator.attr("choice")(rows, kept_rows, nb::arg("replace") = false);
    nb::object sample = getitem(frame.attr("iloc"), positions).attr("copy")();
    long long columns = static_cast<long long>(py_len(sample.attr("columns")));
    long long kept_columns = std::max(1LL, static_cast<long long>(as_double(self.attr("frac_columns")) * columns));
    // When all columns stay, no second draw is made and their order is kept. Otherwise the columns
    // come in the order in which they were drawn.
    if (kept_columns < columns) {
        nb::object sample_columns = sample.attr("columns");
        nb::object labels = nb::list(sample_columns);
        nb::object chosen = generator.attr("choice")(columns, kept_columns, nb::arg("replace") = false);
        nb::list picked;
        for (nb::handle position : chosen) picked.append(getitem(labels, position));
        sample = getitem(sample, picked);
    }
    return sample;
}

// Turns exceptions off and sets min_support to 0, as the support limits reach the run through
// mining_keywords instead. The seed is passed in so that each run can have its own.
nb::object build_engine(nb::handle self, nb::handle frame, nb::handle seed) {
    return kw_call(rule_engines::rule_engine_class.get(), {},
                   {{"dataframe", frame}, {"algorithm_name", self.attr("algorithm_name")},
                    {"metrics", self.attr("metrics")}, {"metrics_mode", self.attr("metrics_mode")},
                    {"allow_exceptions", nb::bool_(false)}, {"algorithm_params", self.attr("algorithm_params")},
                    {"min_support", nb::float_(0.0)}, {"min_fitness", self.attr("min_fitness")},
                    {"decimal_places", self.attr("debug_decimal_places")},
                    {"population_size", self.attr("population_size")}, {"max_iters", self.attr("max_iters")},
                    {"random_seed", seed}});
}

nb::dict mining_keywords(nb::handle smart_adjustment, nb::handle debugging, nb::handle min_support_threshold,
                         nb::handle min_confidence_threshold, nb::handle top_k, nb::dict kwargs) {
    // Copies the extra keywords and sets the five named ones afterwards, so the named ones win and
    // the caller's map stays unchanged.
    nb::dict keywords = dict_copy(kwargs);
    keywords["smart_adjustment"] = smart_adjustment;
    keywords["debugging"] = debugging;
    keywords["min_support_threshold"] = min_support_threshold;
    keywords["min_confidence_threshold"] = min_confidence_threshold;
    keywords["top_k"] = top_k;
    return keywords;
}

nb::object run_single(nb::handle self, nb::handle run_idx, nb::handle smart_adjustment,
                      nb::handle min_support_threshold, nb::handle min_confidence_threshold, nb::handle top_k,
                      nb::dict kwargs) {
    // Each run has its own fixed seed, 42, 43 and 44 for three runs from 42. The result of a run
    // thus does not depend on which worker takes it or when.
    nb::object seed = self.attr("random_seed") + run_idx;
    nb::object generator = imp("numpy.random.default_rng")(seed);
    nb::object sample = sample_dataframe(self, generator);
    nb::object engine = build_engine(self, sample, seed);
    // Debugging is forced on because the rules themselves are needed, not the expectations. The
    // time guard also returns three parts in this mode, so reading index 2, the pruned rules,
    // works for a stopped run too.
    nb::object result = call_kw(engine.attr("generate_expectations"), nb::tuple(),
                                mining_keywords(smart_adjustment, nb::bool_(true), min_support_threshold,
                                                min_confidence_threshold, top_k, kwargs));
    return getitem(result, 2);
}

nb::object generate_aggregated_expectations(nb::handle self, nb::handle smart_adjustment, nb::handle debugging,
                                            nb::handle min_support_threshold, nb::handle min_confidence_threshold,
                                            nb::handle top_k, nb::dict kwargs) {
    // With both fractions at 1 or more there is nothing to sample. One engine then mines the whole
    // frame in this process, n_runs has no effect, and the caller gets that engine's result
    // unchanged.
    if (!py_gt(nb::float_(1.0), self.attr("frac_rows")) && !py_gt(nb::float_(1.0), self.attr("frac_columns"))) {
        nb::object engine = build_engine(self, self.attr("dataframe"), self.attr("random_seed"));
        return call_kw(engine.attr("generate_expectations"), nb::tuple(),
                       mining_keywords(smart_adjustment, debugging, min_support_threshold, min_confidence_threshold,
                                       top_k, kwargs));
    }
    nb::object processors = imp("os.cpu_count")();
    // No more workers than runs or processors. cpu_count may be None, which counts as one. With
    // n_runs at 0 the pool refuses to be created.
    nb::object workers = imp("builtins.min")(self.attr("n_runs"), processors.is_none() ? nb::int_(1) : processors);
    nb::dict bound_keywords = dict_copy(kwargs);
    bound_keywords["smart_adjustment"] = smart_adjustment;
    bound_keywords["min_support_threshold"] = min_support_threshold;
    bound_keywords["min_confidence_threshold"] = min_confidence_threshold;
    bound_keywords["top_k"] = top_k;
    // The work is sent to other processes by pickling, so this engine, its frame and the keywords
    // must all be picklable, and so must the rules that come back.
    nb::object task = call_kw(imp("functools.partial"), nb::make_tuple(self.attr("_run_single")), bound_keywords);
    nb::object pool = imp("concurrent.futures.ProcessPoolExecutor")(nb::arg("max_workers") = workers);
    nb::list futures;
    try {
        for (nb::handle index : imp("builtins.range")(self.attr("n_runs")))
            futures.append(pool.attr("submit")(task, index));
    } catch (nb::python_error &) {
        // A failed submit still has to end the pool, so that no worker processes are left running
        // when the error goes on to the caller.
        pool.attr("shutdown")(nb::arg("wait") = true);
        throw;
    }
    // Every run ends before any result is read; results in run order.
    pool.attr("shutdown")(nb::arg("wait") = true);
    nb::list all_rules;
    // result() raises again whatever failed in the worker, so a single failed run ends the whole
    // call and no partial merge is returned.
    for (nb::handle future : futures)
        for (nb::handle rule : future.attr("result")()) all_rules.append(rule);
    // Different samples can give overlapping rules, so the merged list is consolidated once more,
    // across the runs.
    nb::object consolidated = rule_filters::consolidate_broader_rules(all_rules);
    nb::list filtered;
    // The limits are applied here because the pruned lists from run_single were taken before each
    // run applied them. A rule exactly at a limit passes.
    for (nb::handle rule : consolidated)
        if (!py_gt(min_support_threshold, rule.attr("support")) &&
            !py_gt(min_confidence_threshold, rule.attr("confidence")))
            filtered.append(rule);
    filtered = sorted_by_fitness(filtered);
    if (!top_k.is_none()) filtered = nb::list(getitem(filtered, nb::slice(nb::none(), top_k, nb::none())));
    nb::object interpreter = interpretation::rule_interpreter_class.get()();
    // Here the interpreter gets the threshold of this call as min_support, whereas RuleEngine
    // passes its own attribute.
    nb::object expectations = kw_call(interpreter.attr("interpret"), {filtered},
                                      {{"min_support", min_support_threshold}, {"min_fitness", self.attr("min_fitness")}});
    // The middle part holds the rules of all runs before consolidation, the last one those that
    // were handed to the interpreter.
    if (truthy(debugging)) return nb::make_tuple(expectations, all_rules, filtered);
    return expectations;
}

// ------------------------------------------------------------ binding

ReductionSettings reduction_settings(nb::handle spearman, nb::handle kruskal, nb::handle cramers,
                                     nb::handle sample_size, nb::handle frame_sample_size, nb::handle use_spearman,
                                     nb::handle use_kruskal, nb::handle use_cramers) {
    // Converts the Python arguments once, before any work starts, so a wrong type fails early.
    // Whole-number settings go through int(), which cuts 2.9 to 2.
    return ReductionSettings{as_double(spearman), as_double(kruskal), as_double(cramers),
                             nb::cast<long long>(nb::int_(sample_size)), nb::cast<long long>(nb::int_(frame_sample_size)),
                             truthy(use_spearman), truthy(use_kruskal), truthy(use_cramers)};
}

MiningSettings mining_settings(nb::handle debugging, nb::handle time_threshold, nb::handle optimize,
                               nb::handle min_support_threshold, nb::handle min_confidence_threshold, nb::handle top_k,
                               nb::handle cutoff_percentage) {
    // Each borrowed handle gets a reference of its own, so the settings remain valid independently
    // of the argument handles.
    return MiningSettings{truthy(debugging), truthy(optimize), nb::borrow(time_threshold),
                          nb::borrow(min_support_threshold), nb::borrow(min_confidence_threshold), nb::borrow(top_k),
                          as_double(cutoff_percentage)};
}

// Adds the eight shared keywords for reduce_features and generate_expectations. Their order must
// match the parameters of the lambdas that receive them. The defaults differ: called directly, the
// reduction uses 0.3, 0.05 and 0.3; as part of a mining run it uses the stricter 0.5, 0.025 and
// 0.5.
Sig reduction_signature(Sig sig, double spearman, double kruskal, double cramers, long long frame_sample_size) {
    return sig.kwt("spearman_corr_threshold", "float", nb::float_(spearman))
        .kwt("kruskal_pvalue_threshold", "float", nb::float_(kruskal))
        .kwt("cramers_v_threshold", "float", nb::float_(cramers))
        .kwt("sample_size", "int", nb::int_(5000))
        .kwt("max_dataframe_sample_size", "int", nb::int_(frame_sample_size))
        .kwt("use_spearman_corr", "bool", nb::bool_(true))
        .kwt("use_kruskal", "bool", nb::bool_(true))
        .kwt("use_cramers_v", "bool", nb::bool_(true));
}

void def_module_functions(nb::module_ &m) {
    nb::dict mapping;
    nb::object basic = imp("niapy.algorithms.basic");
    for (const char *name : algorithm_names()) mapping[name] = basic.attr(name);
    m.attr("algorithm_mapping") = mapping;
    // Continues with annotations that the module already has, so that earlier entries are not
    // lost.
    nb::dict annotations = nb::hasattr(m, "__annotations__") ? nb::borrow<nb::dict>(m.attr("__annotations__")) : nb::dict();
    nb::dict algorithm_names;
    algorithm_names["Algorithm"] = imp("niapy.algorithms.Algorithm");
    annotations["algorithm_mapping"] = annotation("dict[str, type[Algorithm]]", algorithm_names);
    m.attr("__annotations__") = annotations;
    m.attr("_estimate_coverage") =
        fn(m, "_estimate_coverage", Sig().at("df", "pd.DataFrame").at("rules", "Optional[list]", nb::none()).returns("float"),
           &estimate_coverage,
           {"", "", "The share of the frame's rows that the rules cover (at least one rule holds there); without "
                    "rules, the share of rows carrying a frequent item (a number within the column's 5th to 95th "
                    "percentile, or a category found on at least 5% of the rows)."});
    m.attr("_rule_coverage_counts") =
        fn(m, "_rule_coverage_counts", Sig().at("rules", "list").at("transactions", "pd.DataFrame").returns("np.ndarray"),
           &rule_coverage_counts,
           {"", "", "Rows on which every antecedent and consequent item of each rule holds."});
    m.attr("filter_complete_coverage_attributes") =
        fn(m, "filter_complete_coverage_attributes", Sig().at("feature_list", "list").a("dataset").returns("list"),
           &filter_complete_coverage_attributes,
           {"", "", "Copies of the items that do not hold on every transaction (lists of two or more items)."});
    m.attr("simplify_rule") = fn(m, "simplify_rule", Sig().a("dataset").a("arule"), &simplify_rule,
                                 {"", "", "A new rule without the items that hold on every transaction."});
}

void def_rule_engine_construction(ClassNs &ns) {
    // A class attribute, since engine_metrics reads it through the object while the constructor is
    // still running.
    ns.attr("METRIC_PRESETS", metric_presets());
    ns.method("__init__",
              Sig().self().at("dataframe", "pd.DataFrame").at("algorithm_name", "str", nb::str("EvolutionStrategyMpL"))
                  .at("metrics", "Optional[Dict[str, float]]", nb::none()).at("metrics_mode", "Optional[str]", nb::str("custom"))
                  .at("allow_exceptions", "bool", nb::bool_(false))
                  .at("exception_support_threshold", "float", nb::float_(0.01))
                  .at("exception_conf_threshold", "float", nb::float_(0.9))
                  .at("algorithm_params", "Optional[Dict[str, Union[int, float, Any]]]", nb::none())
                  .at("min_support", "float", nb::int_(0))
                  .at("min_fitness", "float", nb::float_(0.25)).at("decimal_places", "int", nb::int_(2))
                  .at("population_size", "int", nb::int_(40)).at("max_iters", "int", nb::int_(15))
                  .at("random_seed", "int", nb::int_(42)).at("estimated_time", "Optional[float]", nb::none())
                  .at("optimizer", "Optional[RulesEngineParamOptimizer]", nb::none()).returns("None"),
              &init_rule_engine);
}

void def_rule_engine_encoding(ClassNs &ns) {
    ns.method("remap_categorical_columns", Sig().self().at("df", "pd.DataFrame").returns("pd.DataFrame"),
              &remap_categorical_columns,
              "A copy of the frame with low-cardinality integer columns as text; records the mappings.");
    nb::dict rule_names;
    rule_names["Rule"] = imp("niaarm.Rule");
    ns.method("remap_rules", Sig().self().a("rules").ann(annotation("list[Rule]", rule_names)).returns("None"),
              &remap_rules,
              "Rewrites the categories of converted columns back to their integer values, in place.");
    ns.method("auto_categorize", Sig().self().at("df", "pd.DataFrame").returns("pd.DataFrame"), &auto_categorize,
              "Makes text columns and two-valued numeric columns categorical, in place.");
}

void def_rule_engine_mining(ClassNs &ns) {
    // The lambda takes its parameters in the order of the signature: self first, then the eight
    // from reduction_signature. An argument added to one must be added at the same place in the
    // other.
    ns.method("reduce_features", reduction_signature(Sig().self(), 0.3, 0.05, 0.3, 10000).returns("None"),
              [](nb::handle self, nb::handle spearman, nb::handle kruskal, nb::handle cramers, nb::handle sample_size,
                 nb::handle frame_sample_size, nb::handle use_spearman, nb::handle use_kruskal, nb::handle use_cramers) {
                  reduce_features(self, reduction_settings(spearman, kruskal, cramers, sample_size, frame_sample_size,
                                                           use_spearman, use_kruskal, use_cramers));
              },
              "Narrows the frame to the columns that take part in some association.");
    // The smart-adjustment flag is added before the shared keywords and the mining options after
    // them; the lambda below repeats exactly that order.
    ns.method("generate_expectations",
              reduction_signature(Sig().self().kwt("smart_adjustment", "bool", nb::bool_(false)), 0.5, 0.025, 0.5, 20000)
                  .kwt("debugging", "bool", nb::bool_(false)).kwt("time_threshold", "float", nb::float_(300.0))
                  .kwt("optimize", "bool", nb::bool_(false)).kwt("min_support_threshold", "float", nb::float_(0.0))
                  .kwt("min_confidence_threshold", "float", nb::float_(0.0)).kwt("top_k", "Optional[int]", nb::none())
                  .kwt("cutoff_percentage", "int", nb::int_(70))
                  .returns("list[EntityTest] | tuple[list[EntityTest, list[Rule], list[Rule]]]"),
              [](nb::handle self, nb::handle smart_adjustment, nb::handle spearman, nb::handle kruskal,
                 nb::handle cramers, nb::handle sample_size, nb::handle frame_sample_size, nb::handle use_spearman,
                 nb::handle use_kruskal, nb::handle use_cramers, nb::handle debugging, nb::handle time_threshold,
                 nb::handle optimize, nb::handle min_support_threshold, nb::handle min_confidence_threshold,
                 nb::handle top_k, nb::handle cutoff_percentage) {
                  return generate_expectations(
                      self, reduction_settings(spearman, kruskal, cramers, sample_size, frame_sample_size, use_spearman,
                                               use_kruskal, use_cramers),
                      truthy(smart_adjustment),
                      mining_settings(debugging, time_threshold, optimize, min_support_threshold,
                                      min_confidence_threshold, top_k, cutoff_percentage));
              },
              "Mines the frame into ranked rules and at most nine data-pattern test configurations.");
    ns.method("predict_execution_time", Sig().self().at("params", "dict[str, float]").returns("float"),
              &predict_execution_time,
              "Seconds a mining run with these parameters is expected to take (at least 0.1).");
}

void def_multi_fraction(ClassNs &ns) {
    // The defaults differ from RuleEngine's: a population of 10 and not 40, and no metrics mode,
    // so weights passed as `metrics` are used here without further settings.
    ns.method("__init__",
              Sig().self().at("dataframe", "pd.DataFrame").kwt("algorithm_name", "str", nb::str("EvolutionStrategyMpL"))
                  .kwt("min_fitness", "float", nb::float_(0.25)).kwt("population_size", "int", nb::int_(10))
                  .kwt("max_iters", "int", nb::int_(15)).kwt("random_seed", "int", nb::int_(42))
                  .kwt("frac_rows", "float", nb::float_(1.0)).kwt("frac_columns", "float", nb::float_(1.0))
                  .kwt("n_runs", "int", nb::int_(3)).kwt("debug_decimal_places", "int", nb::int_(2))
                  .kwt("extra_algorithm_params", "Optional[dict]", nb::none())
                  .kwt("metrics", "Optional[dict]", nb::none()).kwt("metrics_mode", "Optional[str]", nb::none())
                  .returns("None"), &init_multi_fraction);
    ns.method("generate_aggregated_expectations",
              Sig().self().kwt("smart_adjustment", "bool", nb::bool_(true)).kwt("debugging", "bool", nb::bool_(true))
                  .kw("min_support_threshold").kw("min_confidence_threshold")
                  .kwt("top_k", "Optional[int]", nb::none()).stars("kwargs"), &generate_aggregated_expectations,
              "Mines samples of the frame in worker processes and merges their rules into expectations.");
    // Registered as a method although it serves the class alone: the aggregated run fetches it by
    // this name, and pickling sends it to the workers by name as well.
    ns.method("_run_single",
              Sig().self().a("run_idx").a("smart_adjustment").a("min_support_threshold").a("min_confidence_threshold")
                  .a("top_k").stars("kwargs"), &run_single);
    ns.method("_sample_dataframe", Sig().self().a("rng").returns("pd.DataFrame"), &sample_dataframe);
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_core_wrapper_classes, "zorq_quorvel.engine.anomaly_detection.core.wrapper_classes") {
    from_import(m, "zorq_quorvel.engine.anomaly_detection.core.wrapper_rules_helpers",
                {"_cramers_v", "_kruskal_wallis_test", "_spearman_corr_matrix"});
    from_import(m, "zorq_quorvel.engine.anomaly_detection.detectors",
                {"clean_rules", "consolidate_broader_rules", "prune_redundant_rules"});
    def_module_functions(m);
    ClassNs engine(m, "RuleEngine", "Mines numerical association rules from a data frame into test configurations.");
    def_rule_engine_construction(engine);
    def_rule_engine_encoding(engine);
    def_rule_engine_mining(engine);
    // Defined through the shared module object because build_engine gets the class from there when
    // it makes an engine for a sample.
    rule_engines::rule_engine_class.define(m, engine.make());
    ClassNs multi(m, "MultiFractionRuleEngine", "Mines random samples of a frame in worker processes and merges them.");
    def_multi_fraction(multi);
    m.attr("MultiFractionRuleEngine") = multi.make();
}
