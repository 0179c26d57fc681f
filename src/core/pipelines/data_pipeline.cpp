// Module zorq_quorvel.core.pipelines.data_pipeline: the baseline of a bias
// investigation. It fits the model, measures it overall, per protected group
// and as group differences on the validation split, computes the false-
// negative indicators and bins the continuous features, leaving everything
// in its store for the pipelines built on it.
#include "core/models/model.h"
#include "core/pipelines/pipeline.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/pipelines/steps/kpis.h"
#include "core/pipelines/steps/fit_model.h"
#include "core/pipelines/steps/calculate_metrics.h"
#include "core/pipelines/steps/binning.h"
#include "core/pipelines/data_pipeline.h"
#include "core/pipelines/bias_pipeline_support.h"

using namespace zq;
namespace bp = zq::bias_pipelines;

namespace {

// The store is filled and metrics, refit and model are set on self before the base constructor
// runs, because init_data_steps takes the dataset and bias parameters from the store and the other
// settings from self. Keep new settings that the steps read above the init_base call.
void init_data_pipeline(nb::handle self, nb::handle given_dataset, nb::handle encoder, nb::handle bias_params,
                        nb::handle given_model, nb::handle metrics, nb::handle store, nb::handle steps, nb::handle refit,
                        nb::handle sample_rows, nb::dict kwargs) {
    if (!truthy(given_dataset)) raise_value_error("A DataPipeline object needs a Dataset object to read data from");
    const primitives::Sample sample = primitives::sample_of(sample_rows);  // checked before any row is read
    // the steps fit and measure on the rows: a dataset whose rows are kept
    // elsewhere is read here, every row unless a sample is asked for, with
    // its model's predictions for them
    primitives::InProcessInputs on_driver = primitives::inputs_in_process(given_dataset, nb::none(), given_model, sample);
    // A sample size matters only when rows had to be brought into this process. For a dataset
    // already held here it changes nothing, so the caller is warned instead of refused. The name
    // comes from the Python type, so a subclass is reported under its own name.
    if (!sample_rows.is_none() && !on_driver.brought) primitives::warn_sample_unused(zq::str(self.type().attr("__name__")));
    nb::setattr(self, "sample_rows", sample_rows);
    // Both handles are non-owning: on_driver has to stay alive while they are in use, which it
    // does as a local of this function.
    nb::handle dataset = on_driver.dataset, model = on_driver.model;
    if (!truthy(bias_params)) raise_value_error("A DataPipeline object needs bias parameters passed in the bias_params variable");
    nb::setattr(self, "model",
                model.is_none() ? models::default_random_forest_class.get()() : nb::borrow(model));
    nb::setattr(self, "metrics", truthy(metrics) ? nb::borrow(metrics) : bp::default_metric_list());
    nb::object chosen = truthy(store) ? nb::borrow(store) : pipeline_store::store_class.get()();
    nb::setattr(self, "refit", refit);
    nb::setattr(self, "encoder", encoder);

    // These four are assigned outright, so a store passed in by the caller loses whatever it held
    // under the same names.
    nb::setattr(chosen, "bias_params", bias_params);
    nb::setattr(chosen, "encoder", encoder);
    nb::setattr(chosen, "dataset", dataset);
    nb::setattr(chosen, "model", model);
    chosen.attr("set_default")("repaired_datasets", nb::list());
    // A new dict is made on each pass, so the four entries never end up sharing one map.
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics", "kpis"})
        chosen.attr("set_default")(key, nb::dict());

    bp::init_base(self, bp::with_arguments(kwargs, {{"steps", steps}, {"store", chosen}}));
    pipelines::add_tag(self, "data pipeline");
    // The log is not set anywhere in this function, so it can be read only after init_base. The
    // same goes for the warnings that follow.
    nb::object log = self.attr("log");
    if (models::fitted_by_user(self.attr("model"))) log.attr("warning")(bp::fitted_model_warning());
    // This only informs; construction has already succeeded. With protected "gender" and feature
    // names "age" and "income" the warning is logged, while a dataset that still lists "gender"
    // stays quiet.
    if (!py_contains(dataset.attr("feature_names"), bias_params.attr("protected")))
        log.attr("warning")("Zorq removed the column encoding the protected attribute values from the dataset. The models "
                            "are fitted and metrics are computed on a dataset without the protected attribute column. The "
                            "protected attribute values can be found in the protected_train or protected_valid fields of "
                            "each dataset");
}

}  // namespace

// Fit on training, measure on validation, indicators, binning.
void pipelines::init_data_steps(nb::handle self) {
    // None and an empty list both count as no steps. Once the list below is attached, a second
    // call returns here and adds nothing.
    if (truthy(self.attr("steps"))) return;
    nb::object store = self.attr("store");
    nb::object dataset = store.attr("dataset");
    nb::list steps;
    steps.append(steps::fit_model_step_class.get()(
        dataset.attr("features_training"), dataset.attr("target_training"), self.attr("refit")));
    // The steps are built before anything is fitted, so there are no predictions to hand over and
    // pred is None. The step has to stay behind the fit step in the list.
    steps.append(kw_call(steps::calculate_metrics_step_class.get(), {},
                         {{"x", dataset.attr("features_validation")},
                          {"pred", nb::none()},
                          {"label", dataset.attr("target_validation")},
                          {"protected", dataset.attr("protected_validation")},
                          {"bias_params", store.attr("bias_params")},
                          {"metrics", self.attr("metrics")}}));
    steps.append(steps::data_pipeline_kpis_step_class.get()());
    steps.append(steps::binning_step_class.get()());
    // The list is attached only when complete: if building a step throws, self.steps is still
    // empty and a later call starts afresh.
    nb::setattr(self, "steps", steps);
}

namespace {

// ------------------------------------------------------------ binding

void def_construction(ClassNs &pipeline) {
    // The order here has to match the parameters of init_data_pipeline. Although dataset and
    // bias_params default to None, the constructor raises a ValueError without them.
    pipeline.method("__init__",
                    Sig().self().at("dataset", "BiasDataset", nb::none()).a("encoder", nb::none())
                        .at("bias_params", "BiasParams", nb::none()).at("model", "Optional[BaseModel]", nb::none())
                        .at("metrics", "List", nb::none()).at("store", "Store", nb::none())
                        .at("steps", "List", nb::none()).at("refit", "bool", nb::bool_(false))
                        .at("sample_rows", "Optional[int]", nb::none()).stars("kwargs"),
                    &init_data_pipeline);
    pipeline.method("init_steps", Sig().self(), &pipelines::init_data_steps);
}

void def_getters(ClassNs &pipeline) {
    bp::def_placeholder_getters(pipeline);
    bp::def_store_getter(pipeline, "get_debias_params_all", "bias_params", "used to return all bias params artefacts in project");
    bp::def_store_getter(pipeline, "get_dataset", "dataset");
    bp::def_model_getters(pipeline);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_data_pipeline, "zorq_quorvel.core.pipelines.data_pipeline") {
    // Binds Pipeline in the module, where the last statement looks it up as the base class.
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    // Static, so that the pointer from c_str stays valid after this initialiser returns.
    static const std::string doc = std::string("The Data Pipeline.\n\nIt fits the model on the training rows and measures it on the "
                                               "validation rows. ") + primitives::kRowsInProcessNote;
    ClassNs pipeline(m, "DataPipeline", doc.c_str());
    pipeline.attr("TYPE", nb::str("data"));
    def_construction(pipeline);
    def_getters(pipeline);
    pipelines::data_pipeline_init.keep(pipeline.get("__init__"));
    pipelines::data_pipeline_class.define(m, pipeline.make(nb::make_tuple(m.attr("Pipeline"))));
}
