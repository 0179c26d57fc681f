// Module zorq_quorvel.core.pipelines.steps.binning: a copy of the pipeline's
// dataset whose continuous features are replaced by their quantile-bin numbers,
// the bin edges taken from the training split.
#include "core/datasets/pandas/bias_pandas_dataset.h"
#include "core/pipelines/steps/binning.h"
#include "core/pipelines/steps/execute_signatures_support.h"
#include "host/arrays.h"

using namespace zq;

namespace {

// Turns continuous columns into bin numbers and leaves a new dataset, together with the bin edges,
// in the pipeline's store. The constructor settles the quantile levels, by default 0.0 to 0.9 in
// steps of a tenth. Executing the step fills one matrix per split, column by column, and hands the
// matrices to make_binned_dataset with the untouched targets and protected data. The store must
// already hold the source dataset.
nb::list default_quantile_levels() {
    nb::list levels;
    for (int tenth = 0; tenth < 10; ++tenth) levels.append(nb::float_(tenth / 10.0));
    return levels;
}

// None and an empty list both select the default levels.
void init_binning_step(nb::handle self, nb::handle binning_quantiles) {
    nb::setattr(self, "binning_quantiles", truthy(binning_quantiles) ? nb::borrow(binning_quantiles) : default_quantile_levels());
}

// The parent contributes only its history; features, targets, column roles and name all come from
// the caller.
nb::object make_binned_dataset(nb::handle parent, nb::handle x_train, nb::handle y_train, nb::handle protected_train,
                               nb::handle x_valid, nb::handle y_valid, nb::handle protected_valid, nb::handle x_test,
                               nb::handle y_test, nb::handle protected_test, nb::handle col, nb::handle name) {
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
                    {"name", name}});
}

// Column `position` of a two-dimensional array.
nb::object column_of(nb::handle array, Py_ssize_t position) {
    // Equivalent to array[:, position]; on a NumPy array this is a view, so reading a column
    // copies nothing.
    return getitem(array, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(position)));
}

// Assigns matrix[:, position] in place. PyObject_SetItem returns a status, not an object, so
// success becomes a new reference to None and failure a null, the shape of an object-returning
// call.
void set_column(nb::handle matrix, Py_ssize_t position, nb::handle values) {
    nb::object key = nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(position));
    checked(PyObject_SetItem(matrix.ptr(), key.ptr(), values.ptr()) == 0 ? Py_NewRef(Py_None) : nullptr);
}

nb::object frame_of(nb::handle matrix, nb::handle feature_names) {
    return kw_call(imp("pandas.DataFrame"), {matrix}, {{"columns", imp("builtins.list")(feature_names)}});
}

void execute_binning(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    nb::object dataset = store.attr("dataset");
    nb::object feature_names = dataset.attr("feature_names");
    Py_ssize_t feature_count = py_len(feature_names);
    const char *splits[3] = {"training", "validation", "testing"};
    nb::object continuous = dataset.attr("continuous_features");
    // Only None ends the step here, with nothing written to the store. An empty list goes on: each
    // column is copied as it is and a binned dataset is still stored.
    if (continuous.is_none()) {
        log.attr("info")("Nothing to bin, all columns have categorical data");
        return;
    }
    nb::object arrays[3];
    for (int split = 0; split < 3; ++split)
        arrays[split] = arrays::plain_numpy(dataset.attr((std::string("features_") + splits[split]).c_str()));
    // Frames with text columns give object arrays: the binned matrices then
    // hold objects too (the text as it is, the bin numbers of the continuous
    // columns), and their frames take each column's own type back.
    bool text = py_eq(arrays[0].attr("dtype"), imp("numpy.dtype")("object"));
    // numpy.empty leaves the cells uninitialised, so the loop below must write every column of
    // every split. Without text the matrices are float64, and bin 3 is stored as 3.0.
    nb::object matrices[3];
    for (int split = 0; split < 3; ++split) {
        nb::object rows = dataset.attr((std::string("number_of_") + splits[split] + "_samples").c_str());
        nb::object shape = nb::make_tuple(rows, nb::int_(feature_count));
        matrices[split] = text ? kw_call(imp("numpy.empty"), {shape}, {{"dtype", imp("builtins.object")}})
                               : imp("numpy.empty")(shape);
    }
    // A column cut from an object array is still of object type, so it is converted to float64
    // before the quantile and digitize calls.
    auto numbers = [text](nb::object values) {
        return text ? kw_call(imp("numpy.asarray"), {values}, {{"dtype", imp("numpy.float64")}}) : values;
    };
    auto frame = [text](nb::handle matrix, nb::handle names) {
        nb::object made = frame_of(matrix, names);
        return text ? made.attr("infer_objects")() : made;
    };
    // With no training rows the edges come from the validation split instead.
    bool reference_is_training = py_gt(dataset.attr("number_of_training_samples"), nb::int_(0));
    nb::object levels = self.attr("binning_quantiles");
    nb::dict thresholds;
    Py_ssize_t position = 0;
    // Position advances with the names, so feature_names must follow the column order of the
    // arrays.
    for (nb::handle name : feature_names) {
        if (!py_contains(continuous, name)) {
            for (int split = 0; split < 3; ++split) set_column(matrices[split], position, column_of(arrays[split], position));
        } else {
            nb::object reference = numbers(column_of(arrays[reference_is_training ? 0 : 1], position));
            // Reference values 0, 1, ..., 10 with the default levels give edges of about 0, 1,
            // ..., 9. As right is true, a value equal to an edge falls in the lower bin: 0 gets
            // bin 0, 4.5 gets 5 and 10 gets 10. Repeated edges skip numbers: with edges 0, 0, 1
            // the value 0.5 gets bin 2.
            nb::object edges = kw_call(imp("numpy.quantile"), {reference, levels}, {{"axis", nb::int_(0)}});
            thresholds[name] = edges;
            // All splits share the reference's edges, so a bin number means the same range in
            // each; values beyond the reference's range land in the first or last bin.
            for (int split = 0; split < 3; ++split)
                set_column(matrices[split], position,
                           kw_call(imp("numpy.digitize"), {numbers(column_of(arrays[split], position)), edges},
                                   {{"right", nb::bool_(true)}}));
        }
        ++position;
    }
    // Column roles carry over unchanged: a binned column is still listed as continuous.
    nb::dict col;
    col["features_col"] = feature_names;
    col["cat_col"] = dataset.attr("categorical_features");
    col["cont_col"] = continuous;
    nb::object binned = make_binned_dataset(dataset, frame(matrices[0], feature_names), dataset.attr("target_training"),
                                            dataset.attr("protected_training"), frame(matrices[1], feature_names),
                                            dataset.attr("target_validation"), dataset.attr("protected_validation"),
                                            frame(matrices[2], feature_names), dataset.attr("target_testing"),
                                            dataset.attr("protected_testing"), col, nb::none());
    // Both results are stored only once the dataset is built, so an error before this point leaves
    // the store's earlier entries alone. The thresholds hold continuous columns only, keyed by
    // name.
    nb::setattr(store, "binned_dataset", binned);
    nb::setattr(store, "feature_thresholds", thresholds);
}

// ------------------------------------------------------------ binding

void def_binning_step(ClassNs &step) {
    step.method("__init__", Sig().self().a("binning_quantiles", nb::none()),
                &init_binning_step);
    step.method("execute", steps::strict_execute_signature(),
                &execute_binning);
}

// Python callers see the parameter names given here, not the C++ ones; arguments match by
// position, so both lists must keep the same order.
void def_binned_dataset(nb::module_ &m) {
    m.attr("make_binned_dataset") = fn(
        m, "make_binned_dataset",
        Sig().a("parent_dataset").a("x_train_b").a("y_train_b").a("protected_train_b").a("x_valid_b").a("y_valid_b")
            .a("protected_valid_b").a("x_test_b").a("y_test_b").a("protected_test_b").a("col").a("name"),
        &make_binned_dataset,
        {"", "", "Create a binned dataset."});
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_binning, "zorq_quorvel.core.pipelines.steps.binning") {
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    def_binned_dataset(m);
    ClassNs binning(m, "BinningStep", "Step that bins the dataset's continuous features by quantiles.");
    def_binning_step(binning);
    // Step must already be imported into the module, since it is read back here as the base class,
    // and the methods must be defined before the class is made.
    steps::binning_step_class.define(m, binning.make_abc(nb::make_tuple(m.attr("Step"))));
}
