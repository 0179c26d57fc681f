// Module zorq_quorvel.core.pipelines.steps.nearest_neighbors: the nearest
// training rows of every training row, with their distances, left in the store.
#include "core/pipelines/steps/execute_signatures_support.h"
#include "core/pipelines/steps/step_records_support.h"
#include "host/arrays.h"

using namespace zq;

namespace {

// Neither value is checked here. A neighbour count that does not suit the data only shows up when
// execute_neighbors runs the search.
void init_neighbors_step(nb::handle self, nb::handle n_neighbors, nb::handle scale_data) {
    nb::setattr(self, "nr_neighbors", n_neighbors);
    nb::setattr(self, "scale_data", scale_data);
}

// The scaling choice is recorded before the data is looked up, so the record exists even when the
// step then stops for want of training features.
void execute_neighbors(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    steps::record_parameter(store, "NearestNeighborsStep", "scale_data", self.attr("scale_data"));
    nb::object dataset = store.attr("dataset");
    nb::object features;
    // Only a missing attribute counts as "no dataset": it is logged and the step returns normally
    // without setting nearest_neighbors, so later readers must cope with its absence. Any other
    // Python error goes on to the caller.
    try {
        features = arrays::plain_numpy(dataset.attr("features_training"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        steps::log_error_with(log, "No dataset available at pipeline.store.dataset                for NearestNeighborsStep",
                              error);
        return;
    }
    // Without scaling, a column with large numbers would dominate the distances. After it each
    // varying column has mean 0 and variance 1, and the stored distances are in those scaled units
    // rather than in the units of the data.
    if (truthy(self.attr("scale_data"))) features = imp("sklearn.preprocessing.StandardScaler")().attr("fit_transform")(features);
    nb::object search = kw_call(imp("sklearn.neighbors.NearestNeighbors"), {},
                                {{"n_neighbors", self.attr("nr_neighbors")}, {"algorithm", nb::str("ball_tree")}});
    search.attr("fit")(features);
    // The query rows are the fitted rows, so a row normally finds itself at distance 0: with 10
    // neighbours asked for, about 9 are other rows. Line i of both arrays belongs to training row
    // i, nearest first. scikit-learn raises an error when more neighbours are asked for than there
    // are rows.
    auto [distances, positions] = unpack_to<2>(search.attr("kneighbors")(features));
    nb::dict neighbours;
    neighbours["indxs"] = positions;
    neighbours["distances"] = distances;
    nb::setattr(store, "nearest_neighbors", neighbours);
}

// ------------------------------------------------------------ binding

void def_neighbors_step(ClassNs &step) {
    step.method("__init__", Sig().self().at("n_neighbors", "int", nb::int_(10)).at("scale_data", "bool", nb::bool_(true)),
                &init_neighbors_step);
    step.method("execute", steps::strict_execute_signature(),
                &execute_neighbors);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_nearest_neighbors, "zorq_quorvel.core.pipelines.steps.nearest_neighbors") {
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    ClassNs neighbours(m, "NearestNeighborsStep",
                       "Write to the store a map with the indexes of the nearest neighbours of every training row and "
                       "their distances. The number of neighbours defaults to 10 and should be treated as the smallest "
                       "number worth analysing; the data is scaled by default.");
    def_neighbors_step(neighbours);
    // The base class is read from the module itself, so the import of Step has to come before this
    // line.
    m.attr("NearestNeighborsStep") = neighbours.make_abc(nb::make_tuple(m.attr("Step")));
}
