// Module zorq_quorvel.core.pipelines.infer_protected_pipeline: a data
// pipeline for a bias dataset whose protected attribute is inferred from a
// linked feature. Its first step overwrites the dataset's protected values
// in place, in all three splits, with the class (0 or 1) that a naive-Bayes
// comparison of two log scores gives each key, and replaces the bias
// parameters with a record naming the inferred attribute.
//
// Rows are grouped by key in one hashing pass and each key's linked values
// counted natively in order of first appearance, so the log-score sums (and
// their ties) come out as a key-by-key loop would give them.
#include "core/pipelines/data_pipeline.h"
#include "core/biasparams.h"
#include <nanobind/ndarray.h>

#include "core/pipelines/bias_pipeline_support.h"
#include "kernels/key_inference.h"
#include "host/arrays.h"
#include "host/context_manager.h"

#include <cstring>

using namespace zq;
namespace bp = zq::bias_pipelines;
namespace K = zq::kernels;

namespace {

constexpr PackageModule own_module{"zorq_quorvel.core.pipelines.infer_protected_pipeline"};
// the steps the module's init makes, for its pipelines to build
ModuleObject inference_step_class{own_module, "ProtectedInferenceStep"};

using CodeVector = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ValueVector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

void init_inference_step(nb::handle self, nb::handle inferred, nb::handle linked, nb::handle table, nb::handle key,
                         nb::handle prior0, nb::handle prior1, nb::handle privileged) {
    nb::setattr(self, "inferred_feature", inferred);
    nb::setattr(self, "linked_feature", linked);
    nb::setattr(self, "feature_prob_lookup", table);
    nb::setattr(self, "key_feature", key);
    nb::setattr(self, "class0_prior", prior0);
    nb::setattr(self, "class1_prior", prior1);
    nb::setattr(self, "privileged_class", privileged);
    nb::setattr(self, "unprivileged_class", nb::int_(py_eq(privileged, nb::int_(0)) ? 1 : 0));
}

// Every row's key code (keys in ascending order share codes 0..k-1), the
// number of keys and the three split lengths. Without a key column every
// row is its own key: its position in the order training, validation,
// testing. The testing keys are logged as they are.
struct RowKeys {
    nb::object codes;
    size_t count = 0;
    Py_ssize_t lengths[3] = {0, 0, 0};
};

arrays::Factorized factorized(nb::handle values, bool sorted);

RowKeys row_keys(nb::handle self, nb::handle log, nb::handle dataset) {
    nb::object key = self.attr("key_feature");
    nb::handle numpy = imp("numpy");
    RowKeys keys;
    if (truthy(key)) {
        nb::object parts[3] = {dataset.attr("feature_training")(key), dataset.attr("feature_validation")(key),
                               dataset.attr("feature_testing")(key)};
        log.attr("info")(parts[2]);
        nb::list arrays;
        for (size_t split = 0; split < 3; ++split) {
            keys.lengths[split] = py_len(parts[split]);
            arrays.append(numpy.attr("asarray")(parts[split]));
        }
        auto [codes, distinct] = factorized(numpy.attr("concatenate")(arrays), true);
        keys.codes = codes;
        keys.count = static_cast<size_t>(py_len(distinct));
        return keys;
    }
    const char *counts[3] = {"number_of_training_samples", "number_of_validation_samples", "number_of_testing_samples"};
    for (size_t split = 0; split < 3; ++split) keys.lengths[split] = nb::cast<Py_ssize_t>(dataset.attr(counts[split]));
    Py_ssize_t total = keys.lengths[0] + keys.lengths[1] + keys.lengths[2];
    // the list of the testing rows is made only for a logger that takes it
    if (truthy(log.attr("isEnabledFor")(imp("logging.INFO"))))
        log.attr("info")(steps::copied_list(imp("builtins.range")(keys.lengths[0] + keys.lengths[1], total)));
    keys.codes = kw_call(numpy.attr("arange"), {nb::int_(total)}, {{"dtype", numpy.attr("int64")}});
    keys.count = static_cast<size_t>(total);
    return keys;
}

// Codes of `values` (ascending distinct values when `sorted`) and the values.
nb::object empty_int64(size_t count) {
    return kw_call(imp("numpy.empty"), {nb::int_(count)}, {{"dtype", imp("numpy.int64")}});
}

int64_t *int64_data(nb::handle array) { return static_cast<int64_t *>(nb::cast<nb::ndarray<nb::device::cpu>>(array).data()); }

// Codes and distinct values of an int64 array, as pandas.factorize gives
// them (it has no missing integer); an invalid pair for another array.
arrays::Factorized integer_factorized(nb::handle values, bool sorted) {
    arrays::NumericView view;
    if (!arrays::numeric_view(values, view) || view.view.kind != K::NumKind::I64) return {};
    nb::object codes = empty_int64((size_t)view.view.size);
    int64_t *code_data = int64_data(codes);
    std::vector<int64_t> distinct;
    {
        nb::gil_scoped_release unlocked;
        K::integer_codes(static_cast<const int64_t *>(view.view.data), view.view.stride, (size_t)view.view.size, sorted,
                         code_data, distinct);
    }
    nb::object uniques = empty_int64(distinct.size());
    if (!distinct.empty()) std::memcpy(int64_data(uniques), distinct.data(), distinct.size() * sizeof(int64_t));
    return {codes, uniques};
}

// Codes of `values` (ascending distinct values when `sorted`, else in order
// of first appearance) and the distinct values, missing values one value of
// their own, as pandas.factorize gives them: found natively for integers and
// plain text, by pandas otherwise. Without a missing value the codes are the
// ones of the sentinel form, which spares pandas a scan for missing values.
arrays::Factorized factorized(nb::handle values, bool sorted) {
    arrays::Factorized native = integer_factorized(values, sorted);
    if (!native.codes.is_valid() && !sorted) native = arrays::text_factorized(values);
    if (native.codes.is_valid()) return native;
    nb::handle factorize = imp("pandas.factorize");
    arrays::Factorized found = arrays::factorized_of(
        kw_call(factorize, {values}, {{"sort", nb::bool_(sorted)}, {"use_na_sentinel", nb::bool_(true)}}));
    nb::object codes = kw_call(imp("numpy.ascontiguousarray"), {found.codes}, {{"dtype", imp("numpy.int64")}});
    if (py_len(codes) > 0 && py_gt(nb::int_(0), codes.attr("min")())) {
        found = arrays::factorized_of(
            kw_call(factorize, {values}, {{"sort", nb::bool_(sorted)}, {"use_na_sentinel", nb::bool_(false)}}));
        codes = kw_call(imp("numpy.ascontiguousarray"), {found.codes}, {{"dtype", imp("numpy.int64")}});
    }
    return {codes, found.uniques};
}

// Each linked value as the likelihood table knows it: decoded through the
// feature's encoder when the store holds one for it.
struct LinkedValues {
    std::vector<int64_t> value_of_code;
    nb::list values;
};

LinkedValues decoded_values(nb::handle store, nb::handle linked_feature, nb::handle uniques) {
    nb::object encoder = store.attr("encoder");
    bool decodes = truthy(encoder) && py_contains(encoder, linked_feature);
    LinkedValues linked;
    nb::dict id_of;
    for (nb::handle unique : uniques) {
        nb::object value = nb::borrow(unique);
        if (decodes) {
            nb::list codes;
            codes.append(nb::int_(unique));
            value = getitem(encoder[linked_feature].attr("inverse_transform")(codes), 0);
        }
        if (!id_of.contains(value)) {
            id_of[value] = nb::int_(py_len(linked.values));
            linked.values.append(value);
        }
        linked.value_of_code.push_back(nb::cast<int64_t>(id_of[value]));
    }
    return linked;
}

nb::object natural_logs(nb::handle values) {
    nb::handle numpy = imp("numpy");
    nb::object errors = kw_call(numpy.attr("errstate"), {}, {{"divide", nb::str("ignore")}, {"invalid", nb::str("ignore")}});
    return with_block(errors, [&](nb::handle) {
        return numpy.attr("log")(kw_call(numpy.attr("asarray"), {values}, {{"dtype", numpy.attr("float64")}}));
    });
}

// Every key's class; the table's own KeyError for the first value it lacks,
// before anything is written.
nb::object key_classes(nb::handle self, nb::handle store, nb::handle key_codes, size_t key_count, nb::handle linked_values) {
    auto [linked_codes, uniques] = factorized(linked_values, false);
    LinkedValues linked = decoded_values(store, self.attr("linked_feature"), uniques);
    nb::object table = self.attr("feature_prob_lookup");
    size_t value_count = static_cast<size_t>(py_len(linked.values));
    std::vector<uint8_t> known(value_count, 0);
    nb::list likelihood0, likelihood1;
    for (size_t value = 0; value < value_count; ++value) {
        nb::object entry = table.attr("get")(linked.values[value], nb::none());
        known[value] = !entry.is_none() || py_contains(table, linked.values[value]);
        likelihood0.append(known[value] ? getitem(entry, 0) : nb::object(nb::float_(0.0)));
        likelihood1.append(known[value] ? getitem(entry, 1) : nb::object(nb::float_(0.0)));
    }
    CodeVector keys = nb::cast<CodeVector>(key_codes), codes = nb::cast<CodeVector>(linked_codes);
    if (keys.shape(0) != codes.shape(0))
        raise_value_error("The key column and the linked feature have different numbers of rows.");
    K::KeyedCounts counts;
    nb::object logs0 = natural_logs(likelihood0), logs1 = natural_logs(likelihood1);
    double prior0 = nb::cast<double>(natural_logs(self.attr("class0_prior"))), prior1 = nb::cast<double>(natural_logs(self.attr("class1_prior")));
    ValueVector log0 = nb::cast<ValueVector>(logs0), log1 = nb::cast<ValueVector>(logs1);
    std::vector<uint8_t> classes;
    int64_t missing = -1;
    {
        nb::gil_scoped_release unlocked;
        counts = K::count_linked_per_key(keys.data(), codes.data(), keys.shape(0), key_count, linked.value_of_code.size());
        missing = K::first_missing_code(counts, linked.value_of_code, known);
        if (missing < 0)
            classes = K::classify_keys(counts, linked.value_of_code, value_count, log0.data(), log1.data(), prior0, prior1);
    }
    if (missing >= 0) getitem(table, linked.values[linked.value_of_code[missing]]);
    nb::object bytes = nb::bytes(reinterpret_cast<const char *>(classes.data()), classes.size());
    return kw_call(imp("numpy.frombuffer"), {bytes}, {{"dtype", imp("numpy.uint8")}}).attr("astype")(imp("numpy.int64"));
}

// Writes `classes` into the protected series itself, so every reader of the
// dataset's protected values sees them; integers stay Python integers in an
// object series.
void write_in_place(nb::handle series, nb::handle classes) {
    nb::object values = series.attr("values");
    bool is_array = zq::isinstance(values, imp("numpy.ndarray"));
    if (is_array) nb::setattr(values.attr("flags"), "writeable", nb::bool_(true));
    nb::object written = py_eq(series.attr("dtype"), imp("builtins.object")) ? nb::object(classes.attr("astype")(imp("builtins.object")))
                                                                             : nb::borrow(classes);
    nb::object everything = nb::slice(nb::none(), nb::none(), nb::none());
    if (is_array)
        values[everything] = written;
    else
        series.attr("iloc")[everything] = written;
    if (is_array) nb::setattr(series.attr("values").attr("flags"), "writeable", nb::bool_(false));
}

void execute_inference(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    nb::object dataset = store.attr("dataset");
    log.attr("info")(nb::str("Infering protected feature \"") + nb::str(self.attr("inferred_feature")) + nb::str("\" using feature \"") +
                     nb::str(self.attr("linked_feature")) + nb::str("\""));
    RowKeys keys = row_keys(self, log, dataset);
    nb::object linked_values = dataset.attr("feature")(self.attr("linked_feature")).attr("to_numpy")();
    nb::object classes = key_classes(self, store, keys.codes, keys.count, linked_values);

    // every key resolved: only now is the dataset changed
    const char *series_names[] = {"_protected_train", "_protected_valid", "_protected_test"};
    Py_ssize_t offset = 0;
    for (size_t split = 0; split < 3; ++split) {
        Py_ssize_t length = keys.lengths[split];
        nb::object split_codes = getitem(keys.codes, nb::slice(nb::int_(offset), nb::int_(offset + length), nb::none()));
        write_in_place(dataset.attr(series_names[split]), getitem(classes, split_codes));
        offset += length;
    }

    nb::object previous = store.attr("bias_params");
    nb::object replaced = kw_call(bias::bias_params_class.get(), {},
                                  {{"protected", self.attr("inferred_feature")},
                                   {"privileged", self.attr("privileged_class")},
                                   {"unprivileged", self.attr("unprivileged_class")},
                                   {"positive_outcome_label", previous.attr("positive_outcome_label")},
                                   {"negative_outcome_label", previous.attr("negative_outcome_label")}});
    nb::setattr(store, "bias_params", replaced);
    // steps built with the record before inference compute with the new one
    nb::object steps = nb::getattr(pipeline, "steps", nb::none());
    if (!steps.is_none())
        for (nb::handle step : steps)
            if (nb::getattr(step, "bias_params", nb::none()).is(previous)) nb::setattr(step, "bias_params", replaced);
}

// ------------------------------------------------------------ pipeline

void init_infer_pipeline(nb::handle self, nb::handle dataset, nb::handle encoder, nb::handle bias_params, nb::handle model,
                         nb::handle metrics, nb::handle store, nb::handle steps, nb::handle infer_feature,
                         nb::handle linked_feature, nb::handle key_column, nb::handle table, nb::handle privileged,
                         nb::dict kwargs) {
    if (!truthy(infer_feature)) raise_value_error("infer_feature must be specified.");
    if (!truthy(linked_feature)) raise_value_error("linked_feature must be specified.");
    if (!truthy(table)) raise_value_error("feature_prob_lookup (linked likelihoods) must be specified.");
    call_kw(pipelines::data_pipeline_init.get(), nb::make_tuple(self, dataset, encoder, bias_params, model, metrics, store, steps), kwargs);
    nb::object chosen = self.attr("store");
    nb::setattr(chosen, "infer_feature", infer_feature);
    nb::setattr(chosen, "linked_feature", linked_feature);
    nb::setattr(chosen, "feature_lookup_probs", table);
    nb::setattr(chosen, "data_key_column", key_column);
    nb::setattr(self, "privileged_class", privileged);
}

void init_infer_steps(nb::handle self) {
    if (truthy(self.attr("steps"))) return;
    pipelines::init_data_steps(self);
    nb::object store = self.attr("store");
    nb::object inference = kw_call(inference_step_class.get(),
                                   {store.attr("infer_feature"), store.attr("linked_feature"), store.attr("feature_lookup_probs"),
                                    store.attr("data_key_column")},
                                   {{"privileged_class", self.attr("privileged_class")}});
    self.attr("steps").attr("insert")(0, inference);
}

// ------------------------------------------------------------ binding

void def_inference_step(ClassNs &step) {
    step.method("__init__",
                Sig().self().at("inferred_feature", "str", nb::none()).at("linked_feature", "str", nb::none())
                    .at("feature_prob_lookup", "dict", nb::none()).at("feature_key", "str", nb::none())
                    .at("class0_prior", "float", nb::float_(0.5)).at("class1_prior", "float", nb::float_(0.5))
                    .at("privileged_class", "int", nb::int_(0)),
                &init_inference_step);
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").stars("kwargs").returns(nb::none()),
                [](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) { execute_inference(self, log, pipeline); });
}

void def_pipeline(ClassNs &pipeline, nb::handle module) {
    nb::object owner = nb::borrow(module);
    pipeline.method("__init__",
                    Sig().self().at("dataset", "BiasDataset", nb::none()).a("encoder", nb::none())
                        .at("bias_params", "BiasParams", nb::none()).at("model", "Model", nb::none())
                        .at("metrics", "List", nb::none()).at("store", "Store", nb::none()).at("steps", "List", nb::none())
                        .a("infer_feature", nb::none()).at("linked_feature", "str", nb::none()).a("data_key_column", nb::none())
                        .at("feature_prob_lookup", "dict", nb::dict()).at("privileged_class", "int", nb::int_(0)).stars("kwargs"),
                    &init_infer_pipeline);
    pipeline.method("init_steps", Sig().self(), &init_infer_steps);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_infer_protected_pipeline, "zorq_quorvel.core.pipelines.infer_protected_pipeline") {
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    from_import(m, "zorq_quorvel.core.pipelines.data_pipeline", {"DataPipeline"});
    ClassNs step(m, "ProtectedInferenceStep",
                 "Infers the protected attribute from a linked feature and writes the inferred classes, in place, over "
                 "the dataset's protected values in all three splits.");
    def_inference_step(step);
    inference_step_class.define(m, step.make_abc(nb::make_tuple(m.attr("Step"))));
    ClassNs pipeline(m, "InferProtectedDataPipeline",
                     "The Data Pipeline. Its first step overwrites the dataset's protected values, in place, with classes "
                     "inferred from a linked feature, and the bias parameters with a record naming the inferred attribute.");
    pipeline.attr("TYPE", nb::str("infer-protected"));
    def_pipeline(pipeline, m);
    m.attr("InferProtectedDataPipeline") = pipeline.make(nb::make_tuple(m.attr("DataPipeline")));
}
