// Module zorq_quorvel.core.pipelines.pipeline_steps.leakage_steps: steps that
// look, group by group, for features so strongly associated with the target
// (target leakage) or with the protected attribute (demographic leakage) that
// they stand in for it. Each pair of columns is measured with one of four
// correlation measures chosen by the kinds of the two columns.
//
// The procedure lives in the abstract step; the two concrete steps answer its
// hooks. When the chosen measure is one of the four built-in measures, the
// rows are partitioned once and every group's values are computed natively
// over the columns' buffers (Cramér's V and rank-biserial over the codes of
// the categorical column's values); any other measure is called as given,
// one call per group and feature.
#include "core/issues/issues.h"
#include "core/pipelines/pipeline.h"
#include "core/datasets/abstract_dataset.h"
#include "core/pipelines/pipeline_steps/leakage_steps.h"
#include "core/datasets/bias_dataset.h"
#include "core/measures/measures.h"
#include "core/pipelines/steps/execute_signatures_support.h"
#include "core/pipelines/steps/step_inputs_support.h"
#include "core/pipelines/steps/step_records_support.h"
#include "host/arrays.h"
#include "host/caller_records.h"
#include "host/class_hooks.h"
#include "kernels/grouped_correlation.h"

#include <nanobind/ndarray.h>

#include <vector>

using namespace zq;

namespace {

using DoubleMatrix = nb::ndarray<const double, nb::ndim<2>, nb::f_contig, nb::device::cpu>;
using DoubleVector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using RowPositions = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CodeMatrix = nb::ndarray<const int64_t, nb::ndim<2>, nb::f_contig, nb::device::cpu>;

// Backs the constructor of the abstract step, whose signature gives the defaults. The values are
// kept under the names that measure_choices, record_parameters and execute_leakage read back by
// attribute, so a measure or threshold set on the step after construction counts at the next
// execute. Nothing is checked here: a measure that cannot be called shows up only when a pair of
// columns needs it.
void init_leakage_step(nb::handle self, nb::handle cont_cont, nb::handle cat_cat, nb::handle cat_cont,
                       nb::handle binary_cont, nb::handle issue_threshold, nb::handle group_threshold) {
    nb::setattr(self, "cont_cont_measure", cont_cont);
    nb::setattr(self, "cat_cat_measure", cat_cat);
    nb::setattr(self, "cat_cont_measure", cat_cont);
    nb::setattr(self, "binary_cont_measure", binary_cont);
    nb::setattr(self, "issue_threshold", issue_threshold);
    nb::setattr(self, "group_threshold", group_threshold);
    // None until execute reaches its first group and feature. From then on it holds the measure of
    // the pair in hand, and after a run that of the last pair.
    nb::setattr(self, "issue_measure_used", nb::none());
}

// ------------------------------------------------------------ hooks

// The split the steps read: training when the dataset has training rows.
bool reads_training(nb::handle dataset) { return py_gt(dataset.attr("number_of_training_samples"), nb::int_(0)); }

// pandas.unique counts a missing value as a value of its own, so a column of 0, 1 and NaN has
// three distinct values and does not pass for a binary one.
size_t distinct_count(nb::handle values) { return py_len(imp("pandas.unique")(imp("numpy.asarray")(values))); }

// Both arrays come from the same split, decided once at the top, so row i of the features and
// entry i of the second array belong to the same sample. The pair is a Python tuple because it is
// also what the get_data hook returns to Python callers.
nb::object split_pair(nb::handle dataset, const char *second_training, const char *second_validation) {
    bool training = reads_training(dataset);
    nb::object features = arrays::plain_numpy(dataset.attr(training ? "features_training" : "features_validation"));
    nb::object second = arrays::plain_numpy(dataset.attr(training ? second_training : second_validation));
    return nb::make_tuple(features, second);
}

// The target as the measures take it (text labels as codes).
nb::object target_data(nb::handle dataset) {
    // Only the compared side is turned into codes. The features stay as they are, since each
    // measure pass converts the columns it needs by itself.
    auto [features, target] = unpack_to<2>(split_pair(dataset, "target_training", "target_validation"));
    return nb::make_tuple(features, measures::label_codes(target));
}
// The protected values likewise: a text or category attribute ("m"/"f") is
// measured over one code per value, as a numeric one over its numbers.
nb::object protected_data(nb::handle dataset) {
    auto [features, protected_values] = unpack_to<2>(split_pair(dataset, "protected_training", "protected_validation"));
    return nb::make_tuple(features, measures::label_codes(protected_values));
}

// The kind is asked first, so a continuous target is not binary even when it happens to hold two
// values, and its values are then not counted at all.
bool target_is_binary(nb::handle dataset) {
    return truthy(dataset.attr("target_categorical")) && distinct_count(dataset.attr("target")) == 2;
}
// Counts over the same split that protected_data measures. A protected attribute with three values
// in the whole data but two in this split is binary here.
bool protected_is_binary(nb::handle dataset) {
    return distinct_count(dataset.attr(reads_training(dataset) ? "protected_training" : "protected_validation")) == 2;
}

// Reads the dataset straight from the pipeline's store, without first asking whether there is one;
// store_has_dataset is the check that asks for no more than its presence.
bool holds_kind(nb::handle pipeline, nb::handle kind) {
    nb::object dataset = pipeline.attr("store").attr("dataset");
    return zq::isinstance(dataset, kind);
}
// The target step's check: a target can be compared on any kind of dataset derived from the
// abstract one.
bool verify_any_dataset(nb::handle pipeline) {
    return holds_kind(pipeline, datasets::abstract_dataset_class.get());
}
// The demographic step's stricter check. Its get_data reads the protected attribute, so the
// dataset has to be of the bias kind.
bool verify_bias_dataset(nb::handle pipeline) { return holds_kind(pipeline, datasets::bias_dataset_class.get()); }
bool store_has_dataset(nb::handle pipeline) { return nb::hasattr(pipeline.attr("store"), "dataset"); }

// The target's own kind decides for the target step; the protected attribute
// is categorical.
nb::object target_kind_is_categorical(nb::handle dataset) { return dataset.attr("target_categorical"); }

// ------------------------------------------------------------ measure choice

// The measure of one feature and whether the compared variable goes first.
struct Choice {
    // The callable exactly as the step holds it. It also serves as the measure of the issue and
    // the aggregate when the value itself was computed natively.
    nb::object measure;
    // The argument order of a call. It also tells rank_associations which side is the categorical
    // one.
    bool compared_first = false;
    // At most one of the three native flags is set by measure_choices. A native pass that cannot
    // take the columns clears its flag again, and execute_leakage then calls the measure for that
    // feature.
    bool native = false;        // a built-in Pearson-type measure: computed over the buffers
    bool native_table = false;  // the built-in Cramér's V: counted over the columns' codes
    bool native_ranks = false;  // the built-in rank-biserial: ranked over the codes' groups
    // Stands in for the name the measure would have returned, as a natively computed pair makes no
    // call. Left unset for any other measure.
    nb::object native_name;
};

// Gives one choice per feature name, in the order of the names, so an index into the result is
// also the feature's column number. For example, a numeric feature against a binary target takes
// binary_cont_measure with the target first, while a two-valued categorical feature against a
// continuous target takes the same measure with the feature first.
std::vector<Choice> measure_choices(nb::handle self, nb::handle dataset, nb::handle names, bool compared_categorical,
                                    bool compared_binary) {
    // Made a set once, as it is asked for every feature name below.
    nb::object categorical = imp("builtins.set")(dataset.attr("categorical_features"));
    nb::object pearsons = measures::pearsons_measure.get(), pointbiserial = measures::pointbiserial_measure.get();
    std::vector<Choice> choices;
    for (nb::handle name : names) {
        Choice choice;
        if (py_contains(categorical, name)) {
            if (compared_categorical)
                choice.measure = self.attr("cat_cat_measure");
            else if (distinct_count(dataset.attr("feature")(name)) == 2)
                choice.measure = self.attr("binary_cont_measure");
            else
                choice.measure = self.attr("cat_cont_measure");
        } else {
            // A numeric feature goes second. With a categorical compared variable this puts the
            // categorical side first, just as a categorical feature goes first against a numeric
            // variable, so the mixed measures see one argument order in both cases.
            choice.compared_first = true;
            if (!compared_categorical)
                choice.measure = self.attr("cont_cont_measure");
            else if (compared_binary)
                choice.measure = self.attr("binary_cont_measure");
            else
                choice.measure = self.attr("cat_cont_measure");
        }
        // The test is identity, not name or equality: a wrapper around a built-in measure, or a
        // user's function of the same name, is called as given. Pearson and point-biserial share
        // one kernel because the point-biserial correlation is Pearson's with a two-valued
        // variable on one side.
        if (choice.measure.is(pearsons) || choice.measure.is(pointbiserial)) {
            choice.native = true;
            choice.native_name = choice.measure.attr("__name__");
        } else if (choice.measure.is(measures::cramersv_measure.get())) {
            choice.native_table = true;
            choice.native_name = choice.measure.attr("__name__");
        } else if (choice.measure.is(measures::rankbiserial_measure.get())) {
            choice.native_ranks = true;
            choice.native_name = choice.measure.attr("__name__");
        }
        choices.push_back(choice);
    }
    return choices;
}

// float64 values of `values`, or None when they are not all numbers.
nb::object as_numbers(nb::handle values) {
    // Text that spells numbers converts too ("1.5" becomes 1.5), so None means that at least one
    // value could not be read as a number.
    try {
        return kw_call(imp("numpy.asarray"), {values}, {{"dtype", imp("numpy.float64")}});
    } catch (nb::python_error &error) {
        // These two errors are how numpy says that values do not convert. Anything else, such as
        // running out of memory, is passed on rather than taken for a text column.
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        return nb::none();
    }
}

// The Python expression features[:, position]; the features must therefore be a two-dimensional
// array.
nb::object column_of(nb::handle features, size_t position) {
    return getitem(features, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(position)));
}

// ------------------------------------------------------------ the partitioned pass

struct Partition {
    // The three vectors run in parallel: entry g of each belongs to group g, and g is also the row
    // of the group in NativeResults::values.
    std::vector<nb::object> labels, positions;  // per group: its label and its row positions (int64)
    std::vector<size_t> volumes;
};

// Every group's row positions, found once. A mask of another length than
// the split is refused.
Partition partition_rows(nb::handle masks, size_t row_count) {
    // Iterating the masks gives their labels, and each mask is then looked up by its label. A mask
    // [True, False, True] gives the positions [0, 2] and the volume 2. Masks are handled one by
    // one, so groups may overlap, and a mask without a true entry still makes a group, of volume
    // 0.
    Partition partition;
    nb::handle numpy = imp("numpy");
    for (nb::handle label : masks) {
        // The conversion to bool lets a mask of zeros and ones work like one of truth values.
        nb::object mask = kw_call(numpy.attr("asarray"), {getitem(masks, label)}, {{"dtype", imp("builtins.bool")}});
        if (nb::cast<int>(mask.attr("ndim")) != 1)
            raise(PyExc_IndexError, "The mask of group " + zq::repr(label) + " is not a one-dimensional array of rows.");
        // This check guards memory as well as meaning: the kernels follow the row positions
        // through raw pointers, and a mask longer than the data could yield positions past the end
        // of the columns. The dimension is checked before it because the length of a
        // two-dimensional array tells only its first extent.
        if (nb::len(mask) != row_count)
            raise(PyExc_IndexError, "The mask of group " + zq::repr(label) + " has " + std::to_string(py_len(mask)) +
                                        " entries but the data has " + std::to_string(row_count) + " rows.");
        // flatnonzero gives numpy's index type, whose width depends on the platform. Fixing it to
        // contiguous int64 makes it fit RowPositions everywhere.
        nb::object positions = kw_call(numpy.attr("ascontiguousarray"), {numpy.attr("flatnonzero")(mask)},
                                       {{"dtype", numpy.attr("int64")}});
        partition.labels.push_back(nb::borrow(label));
        partition.volumes.push_back(py_len(positions));
        partition.positions.push_back(positions);
    }
    return partition;
}

// The groups' row positions as the kernels read them (the buffers stay owned
// by the partition).
std::vector<kernels::RowGroup> row_groups(const Partition &partition) {
    // Each entry is a bare pointer and a length, so the partition must outlive the returned
    // vector. The local array view ends with each turn of the loop; the pointer stays good because
    // the positions already have the wanted type and layout, and the view shares the partition's
    // buffer.
    std::vector<kernels::RowGroup> groups;
    for (const nb::object &positions : partition.positions) {
        RowPositions rows = nb::cast<RowPositions>(positions);
        groups.push_back({rows.data(), rows.shape(0)});
    }
    return groups;
}

// Native correlations: values[group][feature] for the features whose choice
// is native and whose column and compared variable are numbers (NaN-free
// buffers are not required: a NaN gives NaN, as the measures give).
struct NativeResults {
    // Indexed by feature position. If features 0 and 2 of three are native, it holds 0, -1, 1.
    std::vector<long> column_of_feature;  // -1: not computed natively
    // The value of group g and column c is at g * columns + c: with three columns, group 2 and
    // column 1 is entry 7.
    std::vector<double> values;           // group-major, `columns` per group
    size_t columns = 0;
};

// The float64 columns of the native choices, column-major: the whole
// feature array without a copy when every column is native and it is
// already such an array; else the native columns, and only those of them
// that hold numbers (the others are measured as given).
nb::object native_matrix(std::vector<Choice> &choices, nb::handle features, NativeResults &results) {
    // Works in two tries: all chosen columns converted at once, then, if that fails, column by
    // column. It fills column_of_feature as it goes, and clears the native flag of each feature
    // that it has to leave out.
    nb::handle numpy = imp("numpy");
    nb::list positions;
    for (size_t position = 0; position < choices.size(); ++position)
        if (choices[position].native) positions.append(nb::int_(position));
    // Without a native choice the features are not touched at all; the caller takes None as
    // nothing to compute.
    if (positions.size() == 0) return nb::none();
    try {
        // Picking columns by a list of positions copies them, so the array itself is used when
        // every column is wanted.
        nb::object chosen = positions.size() == choices.size()
                                ? nb::borrow(features)
                                : getitem(features, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), positions));
        // The kernel walks columns that lie one after another in memory. An array that already has
        // this layout and type comes back as it is; any other is copied.
        nb::object matrix = kw_call(numpy.attr("asfortranarray"), {chosen}, {{"dtype", numpy.attr("float64")}});
        long column = 0;
        // Done after the conversion has succeeded, so a failed first try leaves every entry at -1
        // for the second one below.
        for (nb::handle position : positions) results.column_of_feature[nb::cast<size_t>(position)] = column++;
        return matrix;
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
    }
    // At least one chosen column is not numeric. The good ones are gathered one by one, so that a
    // single text column does not cost the others their native pass.
    nb::list columns;
    for (nb::handle position_object : positions) {
        size_t position = nb::cast<size_t>(position_object);
        nb::object column = as_numbers(column_of(features, position));
        if (column.is_none()) {
            // Without this, execute_leakage would look for a native value that does not exist for
            // this feature.
            choices[position].native = false;
            continue;
        }
        // The size before the append is the new column's index. With native features 0, 2 and 5 of
        // which 2 is text, feature 0 gets column 0 and feature 5 gets column 1.
        results.column_of_feature[position] = static_cast<long>(columns.size());
        columns.append(column);
    }
    if (columns.size() == 0) return nb::none();
    return kw_call(numpy.attr("asfortranarray"), {numpy.attr("column_stack")(columns)}, {{"dtype", numpy.attr("float64")}});
}

// Fills the values of the Pearson-type choices. Whatever keeps the data from fitting the kernel
// clears the native flags instead of failing, so the measures are called and report their own
// errors. On return, each choice still marked native has a column in the results.
NativeResults native_correlations(std::vector<Choice> &choices, nb::handle features, nb::handle compared,
                                  const Partition &partition, size_t row_count) {
    NativeResults results;
    results.column_of_feature.assign(choices.size(), -1);
    nb::object second = as_numbers(compared);
    // The kernel reads exactly row_count values of the compared variable, so it must be a flat
    // array of numbers of that length. None has to be ruled out first, as it has no ndim.
    if (second.is_none() || nb::cast<int>(second.attr("ndim")) != 1 || nb::len(second) != row_count) {
        for (Choice &choice : choices) choice.native = false;
        return results;
    }
    nb::object matrix_object = native_matrix(choices, features, results);
    // Either no choice was native or none of the native columns held numbers; in the second case
    // native_matrix has already cleared the flags.
    if (matrix_object.is_none()) return results;
    if (nb::cast<int>(matrix_object.attr("ndim")) != 2 ||
        nb::cast<size_t>(getitem(matrix_object.attr("shape"), 0)) != row_count) {
        // features and compared variable of different lengths: the measures say what is wrong
        for (Choice &choice : choices) choice.native = false;
        // The mapping is reset together with the flags, so that no feature keeps a column of a
        // matrix that is not used.
        results.column_of_feature.assign(choices.size(), -1);
        return results;
    }
    DoubleMatrix matrix = nb::cast<DoubleMatrix>(matrix_object);
    // every native choice has its column, whatever road built the matrix
    long native_columns = 0;
    // The mapping and the matrix are built separately; a difference between them would make a
    // feature read another feature's values.
    for (long column : results.column_of_feature) native_columns += column >= 0 ? 1 : 0;
    if (matrix.shape(1) != (size_t)native_columns)
        raise_value_error("The feature data has " + std::to_string(matrix.shape(1)) + " columns for " +
                          std::to_string(native_columns) + " features to correlate.");
    results.columns = matrix.shape(1);
    // Without groups there is nothing to compute, and the loop over groups in execute_leakage
    // reads no values either.
    if (partition.labels.empty()) return results;
    nb::object second_object = imp("numpy.ascontiguousarray")(second);
    DoubleVector second_values = nb::cast<DoubleVector>(second_object);
    std::vector<kernels::RowGroup> groups = row_groups(partition);
    // The kernel writes into this buffer and cannot grow it, so it gets its full size of groups
    // times columns beforehand: 4 groups and 3 columns make 12 values.
    results.values.assign(groups.size() * results.columns, 0.0);
    {
        // The kernel works on plain buffers and touches no Python object, so other Python threads
        // may run meanwhile. The arrays behind the pointers are held by locals and by the
        // partition until the call is over.
        nb::gil_scoped_release unlocked;
        kernels::grouped_pearson(matrix.data(), row_count, results.columns, second_values.data(), groups.data(),
                                 groups.size(), results.values.data());
    }
    return results;
}

// The codes of a column's distinct values (pandas' factorize: a missing
// value is -1, left out of every table) and their number.
std::pair<nb::object, int64_t> value_codes(nb::handle values) {
    // Codes are numbered in order of first appearance: "b", "a", "b", None gives 0, 1, 0, -1 and
    // the number 2, as the missing value is not counted among the distinct ones.
    arrays::Factorized factorized = arrays::factorized_of(imp("pandas.factorize")(values));
    nb::object codes = kw_call(imp("numpy.ascontiguousarray"), {factorized.codes}, {{"dtype", imp("numpy.int64")}});
    return {codes, static_cast<int64_t>(py_len(factorized.uniques))};
}

// Cramér's V of every group and table-native feature against the compared
// variable, from one factorisation of each column.
NativeResults table_associations(const std::vector<Choice> &choices, nb::handle features, nb::handle compared,
                                 const Partition &partition, size_t row_count) {
    // Unlike the two other passes, this one takes the choices as const and gives up none of them:
    // any column can be turned into codes, numeric or text.
    NativeResults results;
    results.column_of_feature.assign(choices.size(), -1);
    nb::list columns;
    std::vector<int64_t> levels;
    for (size_t position = 0; position < choices.size(); ++position) {
        if (!choices[position].native_table) continue;
        auto [codes, count] = value_codes(column_of(features, position));
        results.column_of_feature[position] = static_cast<long>(columns.size());
        columns.append(codes);
        // Grows in step with the columns, so that levels[c] is the number of distinct values of
        // matrix column c.
        levels.push_back(count);
    }
    results.columns = columns.size();
    // Returned before the compared variable is factorised, which would be wasted work when no
    // choice uses Cramér's V or there are no groups.
    if (results.columns == 0 || partition.labels.empty()) return results;
    auto [second_codes, second_levels] = value_codes(compared);
    nb::handle numpy = imp("numpy");
    nb::object matrix_object = kw_call(numpy.attr("asfortranarray"), {numpy.attr("column_stack")(columns)},
                                       {{"dtype", numpy.attr("int64")}});
    // The kernel reads row_count codes on both sides through raw pointers, so a shorter array must
    // not get past this point. Here a difference is an error rather than a reason to call the
    // measure.
    if (nb::cast<size_t>(getitem(matrix_object.attr("shape"), 0)) != row_count || nb::len(second_codes) != row_count)
        raise_value_error("The features and the compared variable have different numbers of rows.");
    CodeMatrix matrix = nb::cast<CodeMatrix>(matrix_object);
    RowPositions second_values = nb::cast<RowPositions>(second_codes);
    std::vector<kernels::RowGroup> groups = row_groups(partition);
    results.values.assign(groups.size() * results.columns, 0.0);
    {
        nb::gil_scoped_release unlocked;
        kernels::grouped_cramers_v(matrix.data(), row_count, results.columns, levels.data(), second_values.data(),
                                   second_levels, groups.data(), groups.size(), results.values.data());
    }
    return results;
}

// Rank-biserial values of every group and rank-native feature: the
// categorical side as value codes, the continuous side as float64. A pair
// whose categorical side has a missing value, or whose continuous side holds
// no numbers, is measured as given.
NativeResults rank_associations(std::vector<Choice> &choices, nb::handle features, nb::handle compared,
                                const Partition &partition, size_t row_count) {
    NativeResults results;
    results.column_of_feature.assign(choices.size(), -1);
    nb::list code_columns, value_columns;
    std::vector<int64_t> levels;
    // Filled when the first feature needs them and then shared, so the compared variable is
    // factorised and converted at most once, whatever the number of features.
    std::pair<nb::object, int64_t> compared_codes;
    nb::object compared_numbers;
    for (size_t position = 0; position < choices.size(); ++position) {
        Choice &choice = choices[position];
        if (!choice.native_ranks) continue;
        // The flag is taken away first and given back after the checks below, so that each way out
        // through continue leaves the pair to an ordinary call of the measure.
        choice.native_ranks = false;
        std::pair<nb::object, int64_t> codes;
        nb::object numbers;
        // The compared variable goes first when the feature is numeric: it then supplies the
        // groups and the feature the numbers. Otherwise the two roles are swapped.
        if (choice.compared_first) {
            if (!compared_codes.first.is_valid()) compared_codes = value_codes(compared);
            codes = compared_codes;
            numbers = as_numbers(column_of(features, position));
        } else {
            codes = value_codes(column_of(features, position));
            // A failed conversion gives Python's None, which is a valid object, so the failure is
            // remembered too and not tried again for the next feature.
            if (!compared_numbers.is_valid()) compared_numbers = as_numbers(compared);
            numbers = compared_numbers;
        }
        // The None test must come first, as the others read the object. A code below 0 marks a
        // missing value; it would name no group in the kernel.
        if (numbers.is_none() || nb::cast<int>(numbers.attr("ndim")) != 1 || nb::len(numbers) != row_count ||
            nb::len(codes.first) != row_count || truthy(imp("numpy.any")(imp("numpy.less")(codes.first, nb::int_(0)))))
            continue;
        choice.native_ranks = true;
        results.column_of_feature[position] = static_cast<long>(code_columns.size());
        // Column c of the code matrix and column c of the value matrix form one pair. The compared
        // variable's codes or numbers are therefore appended again for each feature that uses
        // them.
        code_columns.append(codes.first);
        value_columns.append(numbers);
        levels.push_back(codes.second);
    }
    results.columns = code_columns.size();
    if (results.columns == 0 || partition.labels.empty()) return results;
    nb::handle numpy = imp("numpy");
    nb::object code_object = kw_call(numpy.attr("asfortranarray"), {numpy.attr("column_stack")(code_columns)},
                                      {{"dtype", numpy.attr("int64")}});
    nb::object value_object = kw_call(numpy.attr("asfortranarray"), {numpy.attr("column_stack")(value_columns)},
                                      {{"dtype", numpy.attr("float64")}});
    CodeMatrix code_matrix = nb::cast<CodeMatrix>(code_object);
    DoubleMatrix value_matrix = nb::cast<DoubleMatrix>(value_object);
    std::vector<kernels::RowGroup> groups = row_groups(partition);
    results.values.assign(groups.size() * results.columns, 0.0);
    {
        // The lock can be given up here because both matrices and the positions are held by locals
        // and the caller's partition, and the kernel writes to a plain vector.
        nb::gil_scoped_release unlocked;
        kernels::grouped_rank_biserial(code_matrix.data(), value_matrix.data(), row_count, results.columns,
                                       levels.data(), groups.data(), groups.size(), results.values.data());
    }
    return results;
}

// ------------------------------------------------------------ execute

struct LeakageRun {
    // Borrowed, not owned: the run lives within one call of execute_leakage, whose caller holds
    // both objects.
    nb::handle self, pipeline;
    // record is the LeakageIssueParams class, called once per comparison to make a row.
    nb::object issue_name{}, issue_threshold{}, group_threshold{}, record{};
    nb::dict aggregates{};  // measure name -> aggregate
    nb::list rows{}, issue_rows{};  // every compared row; the rows whose outcome is the issue
};

// The aggregate of a measure name, made and handed to the pipeline at its
// first comparison.
nb::object aggregate_of(LeakageRun &run, nb::handle measure_name, nb::handle measure) {
    // The key is the name, not the callable: two measures that report the same name share one
    // aggregate, which keeps the measure that came first. A measure that is never used leaves no
    // aggregate with the pipeline.
    nb::object existing = run.aggregates.attr("get")(measure_name);
    if (!existing.is_none()) return existing;
    nb::object aggregate = kw_call(issues::issue_aggregate_class.get(), {},
                                   {{"name", run.issue_name},
                                    {"threshold", nb::make_tuple(nb::int_(0), run.issue_threshold)},
                                    {"measure", measure}});
    run.aggregates[measure_name] = aggregate;
    pipelines::add_aggregate_issue(run.pipeline, aggregate);
    return aggregate;
}

// Books one group and feature in two places: as an issue or a passed test with the aggregate, and
// as a row for the store. The two can differ. With the default thresholds, a value of 0.95 in a
// group of 800 rows counts as tested and raises no issue, yet its row carries the issue name as
// outcome, is marked low_volume_group and joins the issue rows.
void record_comparison(LeakageRun &run, nb::handle label, nb::handle feature, size_t volume, nb::handle measure,
                       nb::handle measure_name, nb::handle value) {
    nb::object aggregate = aggregate_of(run, measure_name, measure);
    nb::object no_issue = nb::str("no_issue");
    nb::object volume_count = nb::int_(volume);
    // The sign does not matter but the bound is strict: at a threshold of 0.9, -0.95 leaks and 0.9
    // does not. A NaN value compares as false and so ends as no_issue.
    bool leaks = py_gt(imp("builtins.abs")(value), run.issue_threshold);
    nb::object volume_issue = py_gt(volume_count, run.group_threshold) ? no_issue : nb::str("low_volume_group");
    if (leaks && !py_gt(run.group_threshold, volume_count)) {
        zq::issues::IssueRecord builder;
        builder.name = nb::borrow(run.issue_name);
        builder.feature = nb::borrow(feature);
        builder.segment = nb::borrow(label);
        builder.with_upper_threshold(run.issue_threshold);
        builder.with_measure(measure, value);
        nb::object issue = builder.make();
        // The aggregate is told as well as the pipeline because the pipeline keeps issues only up
        // to its storage limit.
        zq::issues::add_issue_found(aggregate, issue);
        pipelines::add_issue(run.pipeline, issue);
    } else {
        zq::issues::add_issue_tested(aggregate);
    }
    nb::object outcome = leaks ? run.issue_name : no_issue;
    // The arguments follow the field order of LeakageIssueParams as the module defines it; a
    // change to one needs the same change to the other.
    nb::object row = run.record(label, feature, value, outcome, volume_count, volume_issue);
    run.rows.append(row);
    if (py_eq(outcome, run.issue_name)) run.issue_rows.append(row);
}

// What get_data gives: the feature columns and the compared variable.
struct StepData {
    // Owns both arrays, so they stay alive for the whole run even if the tuple from the hook is
    // dropped.
    nb::object features, compared;
};

// get_data may be a subclass's own, so its result is unpacked with a text that names the hook and
// the shape expected of it.
StepData step_data(nb::handle result) {
    auto [features, compared] =
        record_fields<2>(result, "The result of get_data", "a pair (feature data, compared data)");
    return {features, compared};
}

// What a measure gives: its name and its value.
struct Measured {
    nb::object name, value;
};

// One call of a measure as given, over the group's two columns in the order
// the choice says.
Measured measured(const Choice &choice, nb::handle feature_column, nb::handle compared_column) {
    // The order matters to a measure that treats its two sides differently, such as a
    // rank-biserial one, which needs to know the categorical side.
    nb::object result = choice.compared_first ? choice.measure(compared_column, feature_column)
                                              : choice.measure(feature_column, compared_column);
    // A callable need not have a __name__ (a functools.partial has none); the message then shows
    // its repr.
    auto [name, value] = record_fields<2>(
        result, "The result of the measure " + zq::str(nb::getattr(choice.measure, "__name__", nb::repr(choice.measure))),
        "a pair (name, value)");
    return {name, value};
}

// Appends to a list under the store's thresholds, which other steps may share, so every entry
// starts with the step's name. One run adds three entries, the last holding all four measures,
// whether or not the features make use of them.
void record_parameters(nb::handle self, nb::handle store, nb::handle step_name) {
    store.attr("set_default")("thresholds", nb::list());
    nb::object thresholds = store.attr("thresholds");
    nb::list measures;
    for (const char *name : {"cat_cat_measure", "cat_cont_measure", "binary_cont_measure", "cont_cont_measure"})
        measures.append(self.attr(name));
    thresholds.attr("append")(nb::make_tuple(step_name, nb::str("group_threshold"), self.attr("group_threshold")));
    thresholds.attr("append")(nb::make_tuple(step_name, nb::str("issue_threshold"), self.attr("issue_threshold")));
    thresholds.attr("append")(nb::make_tuple(step_name, nb::str("issue_metric"), measures));
}

void store_results(LeakageRun &run, nb::handle store, nb::handle base_name) {
    nb::list issue_rows = run.issue_rows;
    // The attribute names are built from the issue name: for "target_leakage" they are
    // target_leakage_data and target_leakage_issues. A later run with the same name replaces both.
    nb::setattr(store, base_name + nb::str("_data"), run.rows);
    nb::setattr(store, base_name + nb::str("_issues"), issue_rows);
    // the earlier summary rows stay first; the list is copied so that a
    // parent store's list is never changed through this store
    nb::list summary;
    if (nb::hasattr(store, "issues_summary")) summary = steps::copied_list(store.attr("issues_summary"));
    // With three earlier rows and two new ones the store gets a new list of five, while the list
    // it held before keeps its three.
    summary.extend(issue_rows);
    nb::setattr(store, "issues_summary", summary);
}

// The whole procedure. Hooks are looked up on self, so a subclass's version answers. After the
// checks, the three native passes compute what they can for all groups, and one loop then records
// every pair, taking the value from a pass or from a call. The results reach the store at the very
// end, so an error midway leaves no data or issue rows there, though issues already found are with
// the pipeline.
void execute_leakage(nb::handle module, nb::handle self, nb::handle pipeline) {
    nb::object step_name = replaceable(self, "get_step_name", kSubclassHook)();
    nb::object store = pipeline.attr("store");
    // Comes before the dataset check, as does the tag below, so the thresholds are noted even for
    // a run that is then refused.
    record_parameters(self, store, step_name);
    nb::object base_name = replaceable(self, "get_issue_name", kSubclassHook)();
    LeakageRun run{self, pipeline};
    run.issue_name = base_name + nb::str("_issue");
    pipelines::add_tag(pipeline, replaceable(self, "get_step_tag", kSubclassHook)());
    run.issue_threshold = self.attr("issue_threshold");
    run.group_threshold = self.attr("group_threshold");
    run.record = module.attr("LeakageIssueParams");
    // Must precede the reading of the dataset and the data hooks, which count on attributes that a
    // dataset of the wrong kind may lack.
    if (!truthy(replaceable(self, "verify_dataset", kSubclassHook)(pipeline)))
        raise_value_error("Unable to run \"" + zq::str(step_name) + "\" analysis on pipeline dataset.");

    nb::object dataset = store.attr("dataset");
    StepData data = step_data(replaceable(self, "get_data", kSubclassHook)(dataset));
    nb::object features = data.features, compared = data.compared;
    bool compared_binary = truthy(replaceable(self, "is_target_binary", kSubclassHook)(dataset));
    bool compared_categorical = truthy(replaceable(self, "compared_is_categorical", kSubclassHook)(dataset));
    // A list of its own, because the names are indexed by position in the loop below.
    nb::list names = steps::copied_list(dataset.attr("feature_names"));
    // Names and columns are matched by position from here on, so their numbers have to agree
    // before any choice is made.
    steps::require_feature_columns(features, compared, py_len(names));
    std::vector<Choice> choices = measure_choices(self, dataset, names, compared_categorical, compared_binary);

    // Taken from the compared variable; the masks and the feature columns are then held against
    // this number.
    size_t row_count = py_len(compared);
    Partition partition = partition_rows(store.attr("segment_masks"), row_count);
    // All three passes must end before the loop, as the first and the last may clear flags in
    // choices. Their order among themselves is free, since each looks at its own flag alone.
    NativeResults native = native_correlations(choices, features, compared, partition, row_count);
    NativeResults tables = table_associations(choices, features, compared, partition, row_count);
    NativeResults ranks = rank_associations(choices, features, compared, partition, row_count);
    // Groups outside, features inside: the rows in the store come out group by group, in the order
    // of the masks and then of the feature names.
    for (size_t group = 0; group < partition.labels.size(); ++group) {
        nb::handle label = partition.labels[group];
        nb::object positions = partition.positions[group];
        nb::object compared_rows;  // taken at the first measure called as given
        for (size_t position = 0; position < choices.size(); ++position) {
            const Choice &choice = choices[position];
            // Set before the value is obtained, so while a measure runs, the step already names it
            // as the one in use.
            nb::setattr(self, "issue_measure_used", choice.measure);
            nb::object name, value;
            if (choice.native) {
                name = choice.native_name;
                // The column number is not the feature position: with features 0 and 2 native,
                // group 1 and feature 2 read entry 1 * 2 + 1 = 3.
                value = nb::float_(native.values[group * native.columns + native.column_of_feature[position]]);
            } else if (choice.native_table) {
                name = choice.native_name;
                value = nb::float_(tables.values[group * tables.columns + tables.column_of_feature[position]]);
            } else if (choice.native_ranks) {
                name = choice.native_name;
                value = nb::float_(ranks.values[group * ranks.columns + ranks.column_of_feature[position]]);
            } else {
                // The group's part of the compared variable is the same for each feature, so it is
                // cut out once per group, and not at all when every value is native.
                if (!compared_rows.is_valid()) compared_rows = getitem(compared, positions);
                nb::object feature_rows = getitem(column_of(features, position), positions);
                Measured result = measured(choice, feature_rows, compared_rows);
                name = result.name;
                value = result.value;
            }
            record_comparison(run, label, names[position], partition.volumes[group], choice.measure, name, value);
        }
    }
    store_results(run, store, base_name);
}

// ------------------------------------------------------------ binding

Sig constructor_signature() {
    // The defaults are the very objects that measure_choices tests by identity, which is why a
    // step made without arguments gets the native passes. The order of the parameters must be that
    // of init_leakage_step's arguments.
    return Sig().self()
        .at("cont_cont_measure", "MeasureCallback", measures::pearsons_measure.get())
        .at("cat_cat_measure", "MeasureCallback", measures::cramersv_measure.get())
        .at("cat_cont_measure", "MeasureCallback", measures::rankbiserial_measure.get())
        .at("binary_cont_measure", "MeasureCallback", measures::pointbiserial_measure.get())
        .at("issue_threshold", "float", nb::float_(0.9))
        .at("group_threshold", "int", nb::int_(1000));
}

// Wraps a method already in the namespace, so it has to run after the method is defined and before
// make_abc: Python collects a class's abstract methods when the class is created.
void mark_abstract(ClassNs &step, const char *name) { step.ns[name] = imp("abc.abstractmethod")(step.get(name)); }

// The base's own hook bodies, reached only by a subclass that calls them.
void def_base_hooks(ClassNs &step) {
    step.method("get_step_name", Sig().self().returns("str"), [](nb::handle) { return std::string("CustomMetricStep"); });
    step.method("get_step_tag", Sig().self().returns("str"),
                [](nb::handle) { return std::string("Identify Data Leakage - Unknown leakage"); });
    step.method("verify_dataset", Sig().self().at("pipeline", "Pipeline").returns("bool"),
                [](nb::handle, nb::handle pipeline) { return store_has_dataset(pipeline); });
    step.method("get_issue_name", Sig().self().returns("str"), [](nb::handle) { return std::string("leakage"); });
    step.method("get_data", Sig().self().at("adataset", "AbstractDataset").returns("Tuple[np.ndarray, np.ndarray]"),
                [](nb::handle, nb::handle dataset) { return target_data(dataset); });
    step.method("is_target_binary", Sig().self().at("dataset", "AbstractDataset").returns("bool"),
                [](nb::handle, nb::handle) { return false; });
    // A subclass has to define these six before it can be instantiated. compared_is_categorical is
    // added after the loop and stays concrete, so a subclass without it follows the target's kind.
    for (const char *hook : {"get_step_name", "get_step_tag", "verify_dataset", "get_issue_name", "get_data",
                             "is_target_binary"})
        mark_abstract(step, hook);
    step.method("compared_is_categorical", Sig().self().at("dataset", "AbstractDataset").returns("bool"),
                [](nb::handle, nb::handle dataset) { return target_kind_is_categorical(dataset); },
                "Whether the variable the features are compared with is categorical.");
}

void def_abstract_step(ClassNs &step, nb::handle module) {
    // The lambda below keeps its own reference to the module, because execute_leakage looks up
    // LeakageIssueParams there at each run.
    nb::object owner = nb::borrow(module);
    step.method("__init__", constructor_signature(),
                &init_leakage_step);
    def_base_hooks(step);
    // The unnamed second argument is accepted for the signature's sake and not used; the step
    // works on the pipeline alone.
    step.method("execute", steps::strict_execute_signature(),
                [owner](nb::handle self, nb::handle, nb::handle pipeline) { execute_leakage(owner, self, pipeline); });
}

// Answers the six abstract hooks and inherits the rest, including compared_is_categorical, which
// reads target_categorical and so fits the target as it is.
void def_target_step(ClassNs &step) {
    step.method("get_step_name", Sig().self().returns("str"), [](nb::handle) { return std::string("TargetLeakageStep"); });
    step.method("get_step_tag", Sig().self().returns("str"),
                [](nb::handle) { return std::string("Identify Data Leakage - Target leakage"); });
    step.method("verify_dataset", Sig().self().at("pipeline", "Pipeline").returns("bool"),
                [](nb::handle, nb::handle pipeline) { return verify_any_dataset(pipeline); });
    step.method("get_issue_name", Sig().self().returns("str"), [](nb::handle) { return std::string("target_leakage"); });
    step.method("get_data", Sig().self().at("adataset", "AbstractDataset").returns("Tuple[np.ndarray, np.ndarray]"),
                [](nb::handle, nb::handle dataset) { return target_data(dataset); });
    step.method("is_target_binary", Sig().self().at("dataset", "AbstractDataset").returns("bool"),
                [](nb::handle, nb::handle dataset) { return target_is_binary(dataset); });
}

// Answers the same six hooks for the protected attribute, and also overrides
// compared_is_categorical, since the inherited answer would speak of the target.
void def_demographic_step(ClassNs &step) {
    step.method("get_step_name", Sig().self().returns("str"),
                [](nb::handle) { return std::string("DemographicLeakageStep"); });
    step.method("get_step_tag", Sig().self().returns("str"),
                [](nb::handle) { return std::string("Identify Data Leakage - Demographic leakage"); });
    step.method("verify_dataset", Sig().self().at("pipeline", "Pipeline").returns("bool"),
                [](nb::handle, nb::handle pipeline) { return verify_bias_dataset(pipeline); });
    step.method("get_issue_name", Sig().self().returns("str"),
                [](nb::handle) { return std::string("demographic_leakage"); });
    step.method("get_data", Sig().self().at("adataset", "BiasDataset").returns("Tuple[np.ndarray, np.ndarray]"),
                [](nb::handle, nb::handle dataset) { return protected_data(dataset); });
    step.method("is_target_binary", Sig().self().at("dataset", "BiasDataset").returns("bool"),
                [](nb::handle, nb::handle dataset) { return protected_is_binary(dataset); });
    // With a fixed yes, a numeric feature is measured with binary_cont_measure or cat_cont_measure
    // and a categorical one with cat_cat_measure; cont_cont_measure is not used by this step.
    step.method("compared_is_categorical", Sig().self().at("dataset", "AbstractDataset").returns("bool"),
                [](nb::handle, nb::handle) { return true; }, "The protected attribute is categorical.");
}

}  // namespace

ZQ_MODULE(init_core_pipelines_pipeline_steps_leakage_steps, "zorq_quorvel.core.pipelines.pipeline_steps.leakage_steps") {
    // Has to come first: Step is the base of the abstract class made below and is read from this
    // module.
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    m.attr("LeakageIssueParams") = make_namedtuple(
        m, "LeakageIssueParams",
        {"segment_label", "feature_name", "issue_measure_value", "issue_name", "group_volume", "group_volume_issue"});
    ClassNs abstract_step(m, "AbstractCustomMetricLeakageStep",
                          "Measures, group by group, how strongly every feature goes with another variable, with a "
                          "correlation measure chosen by the kinds of the two columns.");
    def_abstract_step(abstract_step, m);
    // Set on the module before the two concrete classes are made, because their tuple of bases is
    // read from there.
    m.attr("AbstractCustomMetricLeakageStep") = abstract_step.make_abc(nb::make_tuple(m.attr("Step")));
    nb::object bases = nb::make_tuple(m.attr("AbstractCustomMetricLeakageStep"));
    ClassNs target(m, "TargetCustomMetricLeakageStep",
                   "Assesses target leakage: features used by the model that are highly associated with the target.");
    def_target_step(target);
    steps::target_custom_metric_leakage_step_class.define(m, target.make_abc(bases));
    ClassNs demographic(m, "DemographicCustomMetricLeakageStep",
                        "Assesses demographic leakage: features used by the model that are highly associated with the "
                        "protected attribute.");
    def_demographic_step(demographic);
    steps::demographic_custom_metric_leakage_step_class.define(m, demographic.make_abc(bases));
}
