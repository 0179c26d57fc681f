// Module zorq_quorvel.core.pipelines.steps.resampling: repairs a bias dataset
// by resampling its segments so that, within each segment, privileged and
// unprivileged rows are balanced for each outcome label.
#include "core/datasets/pandas/bias_pandas_dataset.h"
#include "core/pipelines/steps/resampling.h"
#include <nanobind/ndarray.h>

#include "core/pipelines/steps/step_support.h"

#include <cmath>

#include "kernels/resample_groups.h"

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

nb::object make_repaired_dataset(nb::handle parent, nb::handle x_train, nb::handle y_train, nb::handle protected_train,
                                 nb::handle x_valid, nb::handle y_valid, nb::handle protected_valid, nb::handle x_test,
                                 nb::handle protected_test, nb::handle y_test, nb::handle col, nb::handle name) {
    return kw_call(datasets::bias_pandas_dataset_class.get(), {},
                   {{"x_train", x_train},
                    {"y_train", y_train},
                    {"protected_train", protected_train},
                    {"x_valid", x_valid},
                    {"y_valid", y_valid},
                    {"protected_valid", protected_valid},
                    {"x_test", x_test},
                    {"y_test", y_test},
                    {"protected_test", protected_test},
                    {"col", col},
                    {"history", parent.attr("history")},
                    {"protected_name", parent.attr("protected_name")},
                    {"name", name}});
}

// ------------------------------------------------------------ steps

struct RowsUsed {
    nb::object features, labels, protected_values;
};

// The training rows, or the validation rows when there are no training rows.
RowsUsed rows_used(nb::handle dataset) {
    bool training = py_gt(dataset.attr("number_of_training_samples"), nb::int_(0));
    const char *split = training ? "training" : "validation";
    auto array_of = [&](const char *part) {
        return dataset.attr((std::string(part) + split).c_str()).attr("to_numpy")();
    };
    return {array_of("features_"), array_of("target_"), array_of("protected_")};
}

// Each row's outcome groups as bits (see kernels/resample_groups.h): one
// vectorised pass per test over the whole split, the same tests
// resample_group makes on a segment's rows.
nb::object row_group_bits(const RowsUsed &rows, nb::handle params) {
    nb::handle numpy = imp("numpy");
    nb::handle isin = imp("numpy.isin");
    nb::object labels = numpy.attr("asarray")(rows.labels);
    nb::object unprivileged = isin(rows.protected_values, params.attr("unprivileged"));
    nb::object privileged = isin(rows.protected_values, params.attr("privileged"));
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
    nb::object bytes = nb::bytes(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(int64_t));
    return kw_call(imp("numpy.frombuffer"), {bytes}, {{"dtype", imp("numpy.int64")}}).attr("copy")();
}

// What a run collects: per segment, the rows it resampled (as positions in
// the split, joined once at the end) and its four position arrays.
struct Collected {
    nb::list rows;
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
    nb::object order = numpy.attr("concatenate")(nb::make_tuple(unprivileged_pos, privileged_pos, unprivileged_neg, privileged_neg));
    collected.rows.append(getitem(int64_array(groups.rows), order.attr("astype")(numpy.attr("intp"))));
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

// Joins the resampled rows with one take per array into the repaired
// dataset's training part, builds the dataset and appends it to the store's
// `repaired_datasets`.
void file_repaired_dataset(nb::handle store, nb::handle dataset, const RowsUsed &rows, const Collected &collected,
                           const char *step_name) {
    nb::object taken = imp("numpy.concatenate")(collected.rows);
    nb::object x_train = kw_call(imp("pandas.DataFrame"), {rows_taken(rows.features, taken)},
                                 {{"columns", imp("builtins.list")(dataset.attr("feature_names"))}});
    nb::object y_train = kw_call(imp("pandas.Series"), {getitem(imp("numpy.asarray")(rows.labels), taken)},
                                 {{"name", dataset.attr("target_name")}});
    nb::object protected_train = kw_call(imp("pandas.Series"), {getitem(imp("numpy.asarray")(rows.protected_values), taken)},
                                         {{"name", dataset.attr("protected_name")}});
    nb::object repaired = make_repaired_dataset(
        dataset, x_train, y_train, protected_train, dataset.attr("features_validation"), dataset.attr("target_validation"),
        dataset.attr("protected_validation"), dataset.attr("features_testing"), dataset.attr("protected_testing"),
        dataset.attr("target_testing"), dataset.attr("col"), nb::str(step_name));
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
    pipeline.attr("add_tag")(biased ? "Repair - Resample biased groups" : "Repair - Resample unbiased groups");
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
    pipeline.attr("add_tag")("Repair - Resample user-defined groups");
    nb::object params = store.attr("bias_params");
    nb::object dataset = store.attr("dataset");
    RowsUsed rows = rows_used(dataset);
    Py_ssize_t row_count = py_len(rows.labels);
    nb::object group_bits = row_group_bits(rows, params);
    Collected collected;
    for (nb::handle item : self.attr("segment_masks").attr("items")()) {
        std::vector<nb::object> pair = unpack(item, 2);
        if (py_len(pair[1]) != row_count) {
            log.attr("warning")("Length of mask for segment is shorter than the length of the training dataset");
            continue;
        }
        resample_segment(self, pipeline, group_bits, pair[0], pair[1], collected);
    }
    if (nb::len(collected.rows) == 0) return;
    file_repaired_dataset(store, dataset, rows, collected, "ResampleCustomSegmentsStep");
}

// ------------------------------------------------------------ binding

void def_functions(nb::module_ &m) {
    m.attr("resample_group") = fn(
        m, "resample_group",
        Sig().a("data").a("label").a("protected").a("positive_outcome").a("negative_outcome").a("privileged")
            .a("unprivileged").a("ratio").a("random_seed"),
        [](nb::handle data, nb::handle label, nb::handle protected_values, nb::handle positive, nb::handle negative,
           nb::handle privileged, nb::handle unprivileged, nb::handle ratio, nb::handle seed) {
            return resample_group(data, label, protected_values, positive, negative, privileged, unprivileged, ratio, seed);
        },
        {"", "", "Resample one segment so that privileged and unprivileged rows are balanced for each outcome label."});
    m.attr("make_repaired_dataset") = fn(
        m, "make_repaired_dataset",
        Sig().a("parent_dataset").a("x_train_r").a("y_train_r").a("protected_train_r").a("x_valid_r").a("y_valid_r")
            .a("protected_valid_r").a("x_test_r").a("protected_test_r").a("y_test_r").a("col").a("name"),
        [](nb::handle parent, nb::handle x_train, nb::handle y_train, nb::handle protected_train, nb::handle x_valid,
           nb::handle y_valid, nb::handle protected_valid, nb::handle x_test, nb::handle protected_test,
           nb::handle y_test, nb::handle col, nb::handle name) {
            return make_repaired_dataset(parent, x_train, y_train, protected_train, x_valid, y_valid, protected_valid,
                                         x_test, protected_test, y_test, col, name);
        },
        {"", "", "Create a repaired dataset."});
}

void def_listed_step(ClassNs &step, bool biased) {
    step.method("__init__", Sig().self().a("ratio_resample", nb::int_(1)).a("feature_list", nb::none()),
                [](nb::handle self, nb::handle ratio, nb::handle features) { init_listed_step(self, ratio, features); });
    step.method("execute", steps::execute_signature(), [biased](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
        execute_listed(self, log, pipeline, biased);
    });
}

void def_custom_step(ClassNs &step) {
    step.method("__init__", Sig().self().a("ratio_resample", nb::int_(1)).a("segment_masks", nb::none()),
                [](nb::handle self, nb::handle ratio, nb::handle masks) { init_custom_step(self, ratio, masks); });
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
