// Module zorq_quorvel.core.pipelines.steps.rank_biased_segments: flags the
// most biased segments among those with a bias-metric difference and leaves
// their labels in the store as `biased_segment_labels`.
#include "core/utils.h"
#include "core/pipelines/steps/rank_biased_segments.h"
#include "core/pipelines/steps/execute_signatures_support.h"
#include "core/pipelines/steps/step_records_support.h"

using namespace zq;

namespace {

// Keeps the cutoff as the Python object given; execute_rank reads the attribute afresh on each
// run, so a later change to it takes effect.
void init_rank_step(nb::handle self, nb::handle cutoff) { nb::setattr(self, "cutoff", cutoff); }

void execute_rank(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    nb::object cutoff = self.attr("cutoff");
    // Recorded ahead of the metrics lookup, so the store holds the cutoff even when the step ends
    // early.
    steps::record_parameter(store, "RankBiasedSegmentsStep", "cutoff", cutoff);
    nb::object metrics;
    try {
        metrics = store.attr("segment_bias_metrics");
    } catch (nb::python_error &error) {
        // Only a missing attribute counts as absent metrics; any other Python error goes on to the
        // caller.
        if (!error.matches(PyExc_AttributeError)) throw;
        steps::log_error_with(log,
                              "There is no segment_bias_metrics in pipeline.store during the execution of the "
                              "RankBiasedSegmentsStep",
                              error);
        // Leaves biased_segment_labels as it was, so labels already in the store stay there.
        return;
    }
    // The resampling steps for biased and unbiased segments read these labels when their
    // feature_list is None, so this step has to run before them.
    nb::setattr(store, "biased_segment_labels", core_utils::flag_biased_groups_function.get()(metrics, cutoff));
}

// ------------------------------------------------------------ binding

void def_rank_step(ClassNs &step) {
    step.method("__init__", Sig().self().at("cutoff", "float", nb::float_(0.4)),
                &init_rank_step);
    // The trailing dict is accepted but not used.
    step.method("execute", steps::execute_signature(),
                [](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) { execute_rank(self, log, pipeline); });
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_rank_biased_segments, "zorq_quorvel.core.pipelines.steps.rank_biased_segments") {
    // Must come before the class is built, since its bases are read back through m.attr("Step").
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    ClassNs rank(m, "RankBiasedSegmentsStep",
                 "Flag the segments with the largest bias-metric differences and store their labels.");
    def_rank_step(rank);
    steps::rank_biased_segments_step_class.define(m, rank.make_abc(nb::make_tuple(m.attr("Step"))));
}
