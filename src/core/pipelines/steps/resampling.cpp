// Module zorq_quorvel.core.pipelines.steps.resampling: repairs a bias dataset
// by resampling its segments so that, within each segment, privileged and
// unprivileged rows are balanced for each outcome label.
#include "core/datasets/pandas/bias_pandas_dataset.h"
#include "core/pipelines/pipeline.h"
#include "core/pipelines/steps/resampling.h"
#include <nanobind/ndarray.h>

#include "core/pipelines/steps/execute_signatures_support.h"
#include "core/pipelines/steps/step_records_support.h"

#include <cmath>

#include "core/datasets/gathered_rows_support.h"
#include "core/datasets/stacked_rows_support.h"
#include "host/arrays.h"
#include "kernels/resample_groups.h"

#include <cstring>
#include <type_traits>

using namespace zq;
namespace K = zq::kernels;

namespace {

// ------------------------------------------------------------ arithmetic

// Where the target count lies between the smaller (ratio 0) and the larger
// (ratio 1) of two group counts, truncated toward zero.
long long target_count(long long first, long long second, double ratio) {
    double smaller = static_cast<double>(std::min(first, second));
    double larger = static_cast<double>(std::max(first, second));
    return static_cast<long long>(std::trunc(smaller * (1.0 - ratio) + larger * ratio));
}

// The two position arrays of one outcome label: drawn with replacement to the
// target count when both groups have rows and the count is positive, else the
// groups' own positions unchanged.
std::pair<nb::object, nb::object> balanced_positions(nb::handle generator, nb::handle unprivileged_positions,
                                                     nb::handle privileged_positions, double ratio) {
    long long unprivileged_count = py_len(unprivileged_positions), privileged_count = py_len(privileged_positions);
    long long target = target_count(unprivileged_count, privileged_count, ratio);
    if (target <= 0 || unprivileged_count == 0 || privileged_count == 0)
        return {nb::borrow(unprivileged_positions), nb::borrow(privileged_positions)};
    nb::object draw = generator.attr("choice");
    nb::object unprivileged = kw_call(draw, {unprivileged_positions}, {{"size", nb::int_(target)}, {"replace", nb::bool_(true)}});
    nb::object privileged = kw_call(draw, {privileged_positions}, {{"size", nb::int_(target)}, {"replace", nb::bool_(true)}});
    return {unprivileged, privileged};
}

nb::object positions_of(nb::handle mask) { return getitem(imp("numpy.nonzero")(mask), 0); }

nb::tuple resample_group(nb::handle data, nb::handle label, nb::handle protected_values, nb::handle positive_outcome,
                         nb::handle negative_outcome, nb::handle privileged, nb::handle unprivileged, nb::handle ratio,
                         nb::handle random_seed) {
    nb::handle isin = imp("numpy.isin");
    nb::object labels = imp("numpy.asarray")(label);
    nb::object is_unprivileged = isin(protected_values, unprivileged);
    nb::object is_privileged = isin(protected_values, privileged);
    nb::object is_positive = labels.attr("__eq__")(positive_outcome);
    nb::object is_negative = labels.attr("__eq__")(negative_outcome);
    double ratio_value = nb::cast<double>(nb::float_(ratio));

    nb::object generator = kw_call(imp("numpy.random.default_rng"), {}, {{"seed", random_seed}});
    auto [unprivileged_pos, privileged_pos] =
        balanced_positions(generator, positions_of(is_unprivileged & is_positive), positions_of(is_privileged & is_positive), ratio_value);
    auto [unprivileged_neg, privileged_neg] =
        balanced_positions(generator, positions_of(is_unprivileged & is_negative), positions_of(is_privileged & is_negative), ratio_value);

    nb::object order = imp("numpy.concatenate")(nb::make_tuple(unprivileged_pos, privileged_pos, unprivileged_neg, privileged_neg));
    order = order.attr("astype")(imp("numpy.intp"));
    nb::object rows = getitem(imp("numpy.asarray")(data), order);
    return nb::make_tuple(rows, getitem(labels, order), getitem(imp("numpy.asarray")(protected_values), order),
                          nb::make_tuple(unprivileged_pos, privileged_pos, unprivileged_neg, privileged_neg));
}

// The repaired dataset; its history continues the parent's without hashing
// the parent first (see bias_dataset_continuing).
nb::object make_repaired_dataset(nb::handle parent, nb::handle x_train, nb::handle y_train, nb::handle protected_train,
                                 nb::handle x_valid, nb::handle y_valid, nb::handle protected_valid, nb::handle x_test,
                                 nb::handle protected_test, nb::handle y_test, nb::handle col, nb::handle name) {
    nb::dict arguments;
    arguments["x_train"] = x_train;
    arguments["y_train"] = y_train;
    arguments["protected_train"] = protected_train;
    arguments["x_valid"] = x_valid;
    arguments["y_valid"] = y_valid;
    arguments["protected_valid"] = protected_valid;
    arguments["x_test"] = x_test;
    arguments["y_test"] = y_test;
    arguments["protected_test"] = protected_test;
    arguments["col"] = col;
    arguments["protected_name"] = parent.attr("protected_name");
    arguments["name"] = name;
    return datasets::bias_dataset_continuing(parent, arguments);
}

// ------------------------------------------------------------ steps

struct RowsUsed {
    nb::object features, labels, protected_values;  // the split's frame and series
    nb::object label_array, protected_array;         // the series' values
};

// The training rows, or the validation rows when there are no training rows.
RowsUsed rows_used(nb::handle dataset) {
    bool training = py_gt(dataset.attr("number_of_training_samples"), nb::int_(0));
    const char *split = training ? "training" : "validation";
    auto part_of = [&](const char *part) -> nb::object { return dataset.attr((std::string(part) + split).c_str()); };
    RowsUsed rows{part_of("features_"), part_of("target_"), part_of("protected_"), nb::object(), nb::object()};
    rows.label_array = rows.labels.attr("to_numpy")();
    rows.protected_array = rows.protected_values.attr("to_numpy")();
    return rows;
}

// The values a group test compares with, read for the native pass: one
// Python number, or (for a membership test) a list or tuple of them. Integers
// compare with an integer array, integers and floats with a float array (as
// NumPy compares them); false for anything else (NaN too), which NumPy tests.
template <class Value>
bool compared_values(nb::handle given, bool membership, std::vector<Value> &out) {
    auto one = [&out](nb::handle value) {
        if (PyLong_Check(value.ptr())) {
            int overflow = 0;
            long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            // a float array compares an integer as the nearest double, exact up to 2**53
            if (std::is_floating_point<Value>::value && (number > (1LL << 53) || number < -(1LL << 53))) return false;
            out.push_back(static_cast<Value>(number));
            return true;
        }
        if (!std::is_floating_point<Value>::value || !PyFloat_Check(value.ptr())) return false;
        double number = PyFloat_AS_DOUBLE(value.ptr());
        if (std::isnan(number)) return false;
        out.push_back(static_cast<Value>(number));
        return true;
    };
    if (!membership || PyLong_Check(given.ptr()) || PyFloat_Check(given.ptr())) return one(given);
    if (!PyList_CheckExact(given.ptr()) && !PyTuple_CheckExact(given.ptr())) return false;
    for (nb::handle each : given)
        if (!one(each)) return false;
    return true;
}

template <class Label, class Group>
bool native_bits(const arrays::NumericView &labels, const arrays::NumericView &groups, nb::handle params, uint8_t *bits) {
    std::vector<Label> positive, negative;
    std::vector<Group> unprivileged, privileged;
    if (!compared_values(params.attr("positive_outcome_label"), false, positive) ||
        !compared_values(params.attr("negative_outcome_label"), false, negative) ||
        !compared_values(params.attr("unprivileged"), true, unprivileged) ||
        !compared_values(params.attr("privileged"), true, privileged))
        return false;
    nb::gil_scoped_release unlocked;
    K::outcome_group_bits(static_cast<const Label *>(labels.view.data), labels.view.stride, positive[0], negative[0],
                          static_cast<const Group *>(groups.view.data), groups.view.stride, unprivileged, privileged,
                          (size_t)labels.view.size, bits);
    return true;
}

// The group bits in one native pass, for integer or float labels and
// protected values compared with plain numbers; false when NumPy is to test.
bool native_group_bits(const RowsUsed &rows, nb::handle params, nb::object &out) {
    arrays::NumericView labels, groups;
    if (!arrays::numeric_view(rows.label_array, labels) || !arrays::numeric_view(rows.protected_array, groups) ||
        labels.view.size != groups.view.size)
        return false;
    auto kind_of = [](const arrays::NumericView &view) {
        return view.view.kind == K::NumKind::I64 ? 1 : view.view.kind == K::NumKind::F64 ? 2 : 0;
    };
    int label_kind = kind_of(labels), group_kind = kind_of(groups);
    if (label_kind == 0 || group_kind == 0) return false;
    nb::object result = kw_call(imp("numpy.empty"), {nb::int_(labels.view.size)}, {{"dtype", imp("numpy.uint8")}});
    uint8_t *bits = static_cast<uint8_t *>(nb::cast<nb::ndarray<nb::device::cpu>>(result).data());
    bool done = label_kind == 1 ? (group_kind == 1 ? native_bits<int64_t, int64_t>(labels, groups, params, bits)
                                                   : native_bits<int64_t, double>(labels, groups, params, bits))
                                : (group_kind == 1 ? native_bits<double, int64_t>(labels, groups, params, bits)
                                                   : native_bits<double, double>(labels, groups, params, bits));
    if (done) out = result;
    return done;
}

// Each row's outcome groups as bits (see kernels/resample_groups.h): one
// native pass, or one vectorised pass per test over the whole split, the
// same tests resample_group makes on a segment's rows.
nb::object row_group_bits(const RowsUsed &rows, nb::handle params) {
    nb::object native;
    if (native_group_bits(rows, params, native)) return native;
    nb::handle numpy = imp("numpy");
    nb::handle isin = imp("numpy.isin");
    nb::object labels = numpy.attr("asarray")(rows.label_array);
    nb::object unprivileged = isin(rows.protected_array, params.attr("unprivileged"));
    nb::object privileged = isin(rows.protected_array, params.attr("privileged"));
    nb::object positive = labels.attr("__eq__")(params.attr("positive_outcome_label"));
    nb::object negative = labels.attr("__eq__")(params.attr("negative_outcome_label"));
    nb::handle as_bits = numpy.attr("uint8");
    nb::object bits = (unprivileged & positive).attr("astype")(as_bits);
    bits = bits | ((privileged & positive).attr("astype")(as_bits) * nb::int_(2));
    bits = bits | ((unprivileged & negative).attr("astype")(as_bits) * nb::int_(4));
    bits = bits | ((privileged & negative).attr("astype")(as_bits) * nb::int_(8));
    return kw_call(numpy.attr("ascontiguousarray"), {bits}, {{"dtype", as_bits}});
}

using ByteVector = nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

nb::object int64_array(const std::vector<int64_t> &values) {
    nb::object array = kw_call(imp("numpy.empty"), {nb::int_(values.size())}, {{"dtype", imp("numpy.int64")}});
    if (!values.empty())
        std::memcpy(nb::cast<nb::ndarray<nb::device::cpu>>(array).data(), values.data(), values.size() * sizeof(int64_t));
    return array;
}

using PositionVector = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// What a run collects: the rows it resampled, segment after segment (as
// positions in the split, gathered once at the end), and each segment's four
// position arrays.
struct Collected {
    std::vector<int64_t> taken;
    bool any = false;
    nb::dict positions;
};

// The rows of one segment, resampled as resample_group would: groups found in
// one native pass over the mask, draws from a generator seeded per segment.
void resample_segment(nb::handle self, nb::handle pipeline, nb::handle group_bits, nb::handle key, nb::handle mask,
                      Collected &collected) {
    nb::handle numpy = imp("numpy");
    nb::object row_mask = numpy.attr("ascontiguousarray")(numpy.attr("asarray")(mask, "bool")).attr("view")(numpy.attr("uint8"));
    ByteVector selected = nb::cast<ByteVector>(row_mask), bits = nb::cast<ByteVector>(group_bits);
    if (selected.ndim() != 1 || selected.shape(0) != bits.shape(0))
        raise(PyExc_IndexError, "boolean index did not match indexed array along axis 0; size of axis is " +
                                    std::to_string(bits.shape(0)) + " but size of corresponding boolean axis is " +
                                    std::to_string(selected.shape(0)));
    K::SegmentGroups groups;
    {
        nb::gil_scoped_release unlocked;
        groups = K::segment_groups(selected.data(), bits.data(), bits.shape(0));
    }
    double ratio = nb::cast<double>(nb::float_(self.attr("ratio_resample")));
    nb::object generator = kw_call(imp("numpy.random.default_rng"), {}, {{"seed", pipeline.attr("random_seed")}});
    auto [unprivileged_pos, privileged_pos] =
        balanced_positions(generator, int64_array(groups.groups[0]), int64_array(groups.groups[1]), ratio);
    auto [unprivileged_neg, privileged_neg] =
        balanced_positions(generator, int64_array(groups.groups[2]), int64_array(groups.groups[3]), ratio);
    // each drawn position within the segment, as a row of the split
    for (const nb::object &drawn : {unprivileged_pos, privileged_pos, unprivileged_neg, privileged_neg}) {
        nb::object held = kw_call(numpy.attr("ascontiguousarray"), {drawn}, {{"dtype", numpy.attr("int64")}});
        PositionVector within = nb::cast<PositionVector>(held);
        const int64_t segment_rows = (int64_t)groups.rows.size();
        for (size_t i = 0; i < within.shape(0); ++i) {
            int64_t position = within(i);
            if (position < -segment_rows || position >= segment_rows)
                raise(PyExc_IndexError, "index " + std::to_string(position) + " is out of bounds for axis 0 with size " +
                                            std::to_string(segment_rows));
            collected.taken.push_back(groups.rows[(size_t)(position < 0 ? position + segment_rows : position)]);
        }
    }
    collected.any = true;
    collected.positions[key] = nb::make_tuple(unprivileged_pos, privileged_pos, unprivileged_neg, privileged_neg);
}

// The rows of a two-dimensional array at the positions `taken`. A
// column-major array (what to_numpy gives for a frame of one dtype) is
// gathered column by column along its transpose, each column's values read
// from and written to one contiguous run: the same values, in the same
// order, in about half the time of a gather by rows.
nb::object rows_taken(nb::handle features, nb::handle taken) {
    if (!truthy(features.attr("flags").attr("f_contiguous"))) return getitem(features, taken);
    return kw_call(imp("numpy.take"), {features.attr("T"), taken}, {{"axis", nb::int_(1)}}).attr("T");
}

// The parts a repaired dataset is made of: the resampled rows of the split
// used (at `taken`), then the validation and testing parts whole.
struct RepairedParts {
    nb::object features[3], targets[3];
};

// The repaired dataset's features or targets stacked natively, each column
// gathered once from the buffers of the split used (at `taken`) and of the
// validation and testing parts (whole), when every part with rows holds one
// and the same numeric or boolean dtype as the split used; `parts` are then
// cut from the stacked rows and recorded for the dataset (stacked_rows_support.h).
// False when the parts are to be joined as the dataset joins any others.
bool stacked_natively(nb::handle used, nb::handle taken, nb::handle validation, nb::handle testing,
                      nb::handle target_name, bool frames, nb::object (&parts)[3]) {
    nb::handle given[3] = {used, validation, testing};
    nb::object dtype = frames ? datasets::one_gathered_dtype(used) : nb::object(used.attr("dtype"));
    if (!dtype.is_valid() || !datasets::is_gathered_dtype(dtype)) return false;
    std::vector<datasets::GatherSource> sources;
    for (int part = 0; part < 3; ++part) {
        Py_ssize_t rows = py_len(given[part]);
        if (part > 0 && rows == 0) continue;
        if (frames) {
            if (part > 0 && (!truthy(given[part].attr("columns").attr("equals")(used.attr("columns"))) ||
                             !datasets::one_gathered_dtype(given[part]).equal(dtype)))
                return false;
            std::vector<nb::object> columns = datasets::column_arrays(given[part]);
            if (columns.empty()) return false;
            sources.push_back({columns, rows, nb::object()});
        } else {
            // a part's name as the dataset stacks it: an unnamed one takes the target's name
            nb::object name = given[part].attr("name");
            if (part > 0 && (!nb::object(given[part].attr("dtype")).equal(dtype) ||
                             !(name.is_none() ? nb::object(nb::borrow(target_name)) : name).equal(target_name)))
                return false;
            sources.push_back({{given[part].attr("to_numpy")()}, rows, nb::object()});
        }
    }
    sources[0].order = nb::borrow(taken);
    nb::object out = datasets::gathered_items(sources, dtype, !frames);
    if (!out.is_valid()) return false;
    nb::object stacked = frames ? kw_call(imp("pandas.DataFrame"), {out}, {{"columns", used.attr("columns")}, {"copy", nb::bool_(false)}})
                                : kw_call(imp("pandas.Series"), {out}, {{"name", target_name}, {"copy", nb::bool_(false)}});
    datasets::StackedRows record;
    record.stacked = stacked;
    record.one_block = true;
    Py_ssize_t offset = 0;
    for (int part = 0; part < 3; ++part) {
        Py_ssize_t rows = part == 0 ? py_len(taken) : py_len(given[part]);
        nb::object range = stacked.attr("iloc")[nb::slice(nb::int_(offset), nb::int_(offset + rows), nb::none())];
        range.attr("index") = imp("pandas.RangeIndex")(rows);
        parts[part] = record.parts[part] = range;
        offset += rows;
    }
    datasets::stacked_records().push_back(record);
    return true;
}

// The values of a series of a numeric or boolean dtype at `taken`, gathered
// natively into a new series of the same dtype; NumPy's take for any other.
nb::object series_taken(nb::handle values, nb::handle array, nb::handle taken, nb::handle name) {
    nb::object dtype = values.attr("dtype");
    nb::object out;
    if (datasets::is_gathered_dtype(dtype))
        out = datasets::gathered_items({datasets::GatherSource{{nb::borrow(array)}, py_len(array), nb::borrow(taken)}}, dtype, true);
    if (!out.is_valid()) out = getitem(imp("numpy.asarray")(array), taken);
    return kw_call(imp("pandas.Series"), {out}, {{"name", name}, {"copy", nb::bool_(false)}});
}

// Joins the resampled rows with one gather per column into the repaired
// dataset (stacked with the validation and testing parts when their columns
// allow), builds the dataset and appends it to the store's
// `repaired_datasets`.
void file_repaired_dataset(nb::handle store, nb::handle dataset, const RowsUsed &rows, const Collected &collected,
                           const char *step_name) {
    // no segment resampled: NumPy's own refusal to join no arrays
    if (!collected.any) imp("numpy.concatenate")(nb::list());
    nb::object taken = int64_array(collected.taken);
    datasets::StackedRowsScope stacked_rows;
    nb::object target_name = dataset.attr("target_name");
    RepairedParts parts;
    if (!stacked_natively(rows.features, taken, dataset.attr("features_validation"), dataset.attr("features_testing"),
                          target_name, true, parts.features)) {
        parts.features[0] = kw_call(imp("pandas.DataFrame"), {rows_taken(rows.features.attr("to_numpy")(), taken)},
                                    {{"columns", imp("builtins.list")(dataset.attr("feature_names"))}});
        parts.features[1] = dataset.attr("features_validation");
        parts.features[2] = dataset.attr("features_testing");
    }
    if (!stacked_natively(rows.labels, taken, dataset.attr("target_validation"), dataset.attr("target_testing"),
                          target_name, false, parts.targets)) {
        parts.targets[0] = kw_call(imp("pandas.Series"), {getitem(imp("numpy.asarray")(rows.label_array), taken)},
                                   {{"name", target_name}});
        parts.targets[1] = dataset.attr("target_validation");
        parts.targets[2] = dataset.attr("target_testing");
    }
    nb::object protected_train =
        series_taken(rows.protected_values, rows.protected_array, taken, dataset.attr("protected_name"));
    nb::object repaired = make_repaired_dataset(
        dataset, parts.features[0], parts.targets[0], protected_train, parts.features[1], parts.targets[1],
        dataset.attr("protected_validation"), parts.features[2], dataset.attr("protected_testing"), parts.targets[2],
        dataset.attr("col"), nb::str(step_name));
    store.attr("set_default")("repaired_datasets", nb::list());
    store.attr("repaired_datasets").attr("append")(repaired);
    nb::setattr(store, "resampling_indx", collected.positions);
}

void init_listed_step(nb::handle self, nb::handle ratio, nb::handle feature_list) {
    nb::setattr(self, "ratio_resample", ratio);
    nb::setattr(self, "feature_list", feature_list);
}

void init_custom_step(nb::handle self, nb::handle ratio, nb::handle segment_masks) {
    nb::setattr(self, "ratio_resample", ratio);
    nb::setattr(self, "segment_masks", segment_masks);
}

// The labels of the segments that are not flagged as biased, without repeats.
nb::object unbiased_labels(nb::handle store) {
    nb::handle as_set = imp("builtins.set");
    nb::object remaining = as_set(store.attr("all_segment_labels")).attr("difference")(as_set(store.attr("biased_segment_labels")));
    return imp("builtins.list")(remaining);
}

// Resolves the step's labels from the store on its first run; false (after
// logging) when the store lacks the entries.
bool resolve_feature_list(nb::handle self, nb::handle log, nb::handle store, bool biased) {
    if (!self.attr("feature_list").is_none()) return true;
    try {
        nb::setattr(self, "feature_list", biased ? nb::object(store.attr("biased_segment_labels")) : unbiased_labels(store));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        steps::log_error_with(
            log,
            biased ? "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
                     "ResampleBiasedSegmentsStep"
                   : "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list "
                     "of biased segments from pipeline.store.biased_segment_labels during step "
                     "ResampleUnbiasedSegmentsStep",
            error);
        return false;
    }
    return true;
}

void execute_listed(nb::handle self, nb::handle log, nb::handle pipeline, bool biased) {
    const char *step_name = biased ? "ResampleBiasedSegmentsStep" : "ResampleUnbiasedSegmentsStep";
    nb::object store = pipeline.attr("store");
    steps::record_parameter(store, step_name, "ratio_resample", self.attr("ratio_resample"));
    pipelines::add_tag(pipeline, biased ? "Repair - Resample biased groups" : "Repair - Resample unbiased groups");
    nb::object params = store.attr("bias_params");
    if (!resolve_feature_list(self, log, store, biased)) return;
    if (biased) log.attr("info")(nb::str("Biased Segments = ") + nb::str(nb::repr(self.attr("feature_list"))));
    nb::object dataset = store.attr("dataset");
    RowsUsed rows = rows_used(dataset);
    nb::object group_bits = row_group_bits(rows, params);
    Collected collected;
    for (nb::handle label : self.attr("feature_list")) {
        nb::object masks;
        try {
            masks = store.attr("segment_masks");
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_AttributeError)) throw;
            steps::log_error_with(log,
                                  biased ? "Failed to resample segment during                    ResampleBiasedSegmentsStep "
                                           "because there is no mask                    to define it in "
                                           "pipeline.store.segment_masks[seg]"
                                         : "Failed to resample segment during ResampleUnbiasedSegmentsStep because "
                                           "there is no mask to define it in pipeline.store.segment_masks[seg]",
                                  error);
            continue;
        }
        resample_segment(self, pipeline, group_bits, label, getitem(masks, label), collected);
    }
    file_repaired_dataset(store, dataset, rows, collected, step_name);
}

void execute_custom(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    steps::record_parameter(store, "ResampleCustomSegmentsStep", "ratio_resample", self.attr("ratio_resample"));
    pipelines::add_tag(pipeline, "Repair - Resample user-defined groups");
    nb::object params = store.attr("bias_params");
    nb::object dataset = store.attr("dataset");
    RowsUsed rows = rows_used(dataset);
    Py_ssize_t row_count = py_len(rows.label_array);
    nb::object group_bits = row_group_bits(rows, params);
    Collected collected;
    for (nb::handle item : self.attr("segment_masks").attr("items")()) {
        auto [label, mask] = unpack_to<2>(item);
        if (py_len(mask) != row_count) {
            log.attr("warning")("Length of mask for segment is shorter than the length of the training dataset");
            continue;
        }
        resample_segment(self, pipeline, group_bits, label, mask, collected);
    }
    if (!collected.any) return;
    file_repaired_dataset(store, dataset, rows, collected, "ResampleCustomSegmentsStep");
}

// ------------------------------------------------------------ binding

void def_functions(nb::module_ &m) {
    m.attr("resample_group") = fn(
        m, "resample_group",
        Sig().a("data").a("label").a("protected").a("positive_outcome").a("negative_outcome").a("privileged")
            .a("unprivileged").a("ratio").a("random_seed"),
        &resample_group,
        {"", "", "Resample one segment so that privileged and unprivileged rows are balanced for each outcome label."});
    m.attr("make_repaired_dataset") = fn(
        m, "make_repaired_dataset",
        Sig().a("parent_dataset").a("x_train_r").a("y_train_r").a("protected_train_r").a("x_valid_r").a("y_valid_r")
            .a("protected_valid_r").a("x_test_r").a("protected_test_r").a("y_test_r").a("col").a("name"),
        &make_repaired_dataset,
        {"", "", "Create a repaired dataset."});
}

void def_listed_step(ClassNs &step, bool biased) {
    step.method("__init__", Sig().self().a("ratio_resample", nb::int_(1)).a("feature_list", nb::none()),
                &init_listed_step);
    step.method("execute", steps::execute_signature(), [biased](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
        execute_listed(self, log, pipeline, biased);
    });
}

void def_custom_step(ClassNs &step) {
    step.method("__init__", Sig().self().a("ratio_resample", nb::int_(1)).a("segment_masks", nb::none()),
                &init_custom_step);
    step.method("execute", steps::execute_signature(),
                [](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) { execute_custom(self, log, pipeline); });
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_resampling, "zorq_quorvel.core.pipelines.steps.resampling") {
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    def_functions(m);
    nb::object bases = nb::make_tuple(m.attr("Step"));
    ClassNs biased(m, "ResampleBiasedSegmentsStep", "Resample the segments flagged as biased into a repaired dataset.");
    def_listed_step(biased, true);
    steps::resample_biased_segments_step_class.define(m, biased.make_abc(bases));
    ClassNs unbiased(m, "ResampleUnbiasedSegmentsStep", "Resample the segments not flagged as biased into a repaired dataset.");
    def_listed_step(unbiased, false);
    steps::resample_unbiased_segments_step_class.define(m, unbiased.make_abc(bases));
    ClassNs custom(m, "ResampleCustomSegmentsStep", "Resample user-defined segments into a repaired dataset.");
    def_custom_step(custom);
    steps::resample_custom_segments_step_class.define(m, custom.make_abc(bases));
}
