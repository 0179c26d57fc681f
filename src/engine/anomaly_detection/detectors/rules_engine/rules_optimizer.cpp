// Module zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer:
// `RulesEngineParamOptimizer` learns from a table of past rule-mining runs how
// long a run takes and how many expectations it yields (two random-forest
// regressors), saves and loads those models, and recommends search
// parameters and sampling fractions for a new frame. Models are loaded only
// from a directory the caller names; without one the optimiser works in a
// new temporary directory of its own.
#include "engine/anomaly_detection/detectors/rules_engine/rules_optimizer.h"
#include "host/host.h"
#include "host/secret_text.h"

#include <cmath>
#include <string>
#include <vector>

using namespace zq;

namespace {

// Exposes one Python class whose instance attributes are the only state the free functions below
// share. Construction reads the history table into `data`, tries to load both regressors and sets
// the default `param_bounds`; fitting or `load_models` can fill the regressor slots later. A
// recommendation needs both slots filled: it draws random candidates within the bounds, has each
// regressor predict a column for them, and picks the lowest predicted time under the cut. It tries
// the whole frame first and turns to fractions of rows and columns only when nothing there
// qualifies.
const char *kModule = "zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer";
// Compared with the regressor's output, so it is in whatever unit the history's `execution_time`
// column uses. Several log messages and one docstring spell the number out as text and have to be
// changed along with it.
const double kTimeCut = 3.0;

// The search parameters that bounds can be derived for. The order here becomes the key order of
// derived bounds, and so the order in which the seeded generator draws the columns.
const std::vector<const char *> &parameter_names() {
    static const std::vector<const char *> names = {"lam", "mu", "k", "c_r", "c_a", "max_iters"};
    return names;
}
// The history columns kept after reading the CSV: the search parameters, both targets and the two
// size columns. A column missing from this list never reaches training, even if `feature_columns`
// names it.
const std::vector<const char *> &relevant_columns() {
    static const std::vector<const char *> names = {"lam",           "mu",           "k",           "c_r",
                                                    "c_a",           "max_iters",    "execution_time",
                                                    "num_expectations", "num_features", "num_samples"};
    return names;
}
// The columns a regressor may learn from: `relevant_columns` without the two targets. A new
// feature needs an entry in both lists, and the candidate grid has to supply it, or prediction
// sees it as 0.
const std::vector<const char *> &feature_columns() {
    static const std::vector<const char *> names = {"lam", "mu", "k", "c_r", "c_a", "max_iters", "num_samples",
                                                    "num_features"};
    return names;
}

nb::object module_logger() { return logger(kModule); }

std::string text(nb::handle value) { return str(value); }

// Goes through Python's own float conversion first, so ints and numpy scalars are accepted as well
// as floats; a value that cannot be converted raises.
double as_double_value(nb::handle value) { return nb::cast<double>(nb::float_(value)); }

// Uses Python's format call, which takes numpy floats as they are; 0.87654 becomes "0.8765".
std::string four_decimals(nb::handle value) { return str(nb::str("{:.4f}").attr("format")(value)); }

// Each entry is a (low, high) pair. The first five run from half to one and a half times a centre:
// 50 gives 25 to 75 for lam, and 1.2 gives 0.6 to 1.8 for c_a. max_iters does not follow that
// pattern. A new dictionary is built per call, so instances do not share bounds that are later
// edited in place.
nb::dict default_bounds() {
    nb::dict bounds;
    bounds["lam"] = nb::make_tuple(25, 75);
    bounds["mu"] = nb::make_tuple(15, 45);
    bounds["k"] = nb::make_tuple(5, 15);
    bounds["c_r"] = nb::make_tuple(0.425, 1.275);
    bounds["c_a"] = nb::make_tuple(0.6, 1.2 * 1.5);
    bounds["max_iters"] = nb::make_tuple(1, 20);
    return bounds;
}

bool contains_name(const std::vector<const char *> &names, const std::string &name) {
    for (const char *entry : names)
        if (name == entry) return true;
    return false;
}

// ------------------------------------------------------------ construction

nb::object model_path(nb::handle self, const char *filename_attribute) {
    // Reads the directory at call time, so a changed `model_output_dir` or filename attribute
    // takes effect at the next save or load.
    return imp("os.path.join")(self.attr("model_output_dir"), self.attr(filename_attribute));
}

// The model at `path` when the file exists; a file that cannot be read is
// logged and leaves the model absent.
nb::object load_model_at_start(nb::handle path, const char *label, const char *capitalised) {
    // A missing file is a normal first run and is logged as information only. `label` and
    // `capitalised` are the same name in two spellings, for the middle and the start of a message.
    nb::object log = module_logger();
    if (!truthy(imp("os.path.exists")(path))) {
        log.attr("info")(std::string("[INFO] ") + capitalised + " model file " + text(path) +
                         " not found. A new model will be trained.");
        return nb::none();
    }
    try {
        nb::object model = with_open(path, "rb", [](nb::handle file) { return imp("joblib.load")(file); });
        log.attr("info")(std::string("[INFO] Loaded ") + label + " model from " + text(path));
        return model;
    } catch (nb::python_error &error) {
        // Only ordinary exceptions are turned into an absent model. KeyboardInterrupt and
        // SystemExit do not derive from Exception, so they pass on and can still stop the process.
        if (!error.matches(PyExc_Exception)) throw;
        // The exception text goes through `secret_text::mask` before it is logged; keep that call
        // if the message is reworded.
        log.attr("error")(std::string("[ERROR] Failed to load ") + label + " model from " + text(path) + ": " +
                          secret_text::mask(text(error.value())));
        return nb::none();
    }
}

// No path and a path that is not a file both give an empty frame, the second with a warning, so an
// optimiser can be built without history and fail only when it is asked to train. A file that
// exists but cannot be parsed is different: the error of `read_csv` reaches the caller of the
// constructor.
nb::object read_history(nb::handle data_path) {
    nb::object log = module_logger();
    nb::object data = imp("pandas.DataFrame")();
    if (!truthy(data_path)) return data;
    if (!truthy(imp("os.path.isfile")(data_path))) {
        log.attr("warning")("[WARN] Provided data_path='" + text(data_path) + "' not found. Starting with empty data.");
        return data;
    }
    data = imp("pandas.read_csv")(data_path);
    log.attr("info")("[INFO] Historical data loaded from " + text(data_path) + ", shape=" + text(data.attr("shape")));
    if (truthy(data.attr("empty"))) return data;
    // `kept` selects the columns and preserves the file's order; the set beside it serves only the
    // log message. The string test comes before the cast because pandas column labels may be of
    // other types.
    nb::list kept;
    nb::object kept_names = imp("builtins.set")();
    for (nb::handle column : data.attr("columns"))
        if (nb::isinstance<nb::str>(column) && contains_name(relevant_columns(), nb::cast<std::string>(column))) {
            kept.append(column);
            kept_names.attr("add")(column);
        }
    log.attr("info")("[INFO] Restricting data to relevant columns: " + text(kept_names));
    return getitem(data, kept);
}

void init_optimizer(nb::handle self, nb::handle data_path, nb::handle columns_to_drop_time,
                    nb::handle columns_to_drop_expectations, nb::handle time_threshold, nb::handle model_output_dir,
                    nb::handle time_model_filename, nb::handle expectations_model_filename, nb::handle random_state) {
    nb::setattr(self, "data_path", data_path);
    // None and an empty list both end up as a new empty list, so `fit_model` can build a set from
    // the attribute without a None check.
    nb::setattr(self, "columns_to_drop_time", truthy(columns_to_drop_time) ? nb::borrow(columns_to_drop_time) : nb::list());
    nb::setattr(self, "columns_to_drop_expectations",
                truthy(columns_to_drop_expectations) ? nb::borrow(columns_to_drop_expectations) : nb::list());
    nb::setattr(self, "time_threshold", time_threshold);
    nb::setattr(self, "model_output_dir", model_output_dir);
    nb::setattr(self, "time_model_filename", time_model_filename);
    nb::setattr(self, "expectations_model_filename", expectations_model_filename);
    nb::setattr(self, "random_state", random_state);
    // Models are read only from a directory the caller named and that exists;
    // otherwise the optimiser gets a new, empty temporary directory.
    if (model_output_dir.is_none() || !truthy(imp("os.path.isdir")(model_output_dir))) {
        nb::object temporary = imp("tempfile.TemporaryDirectory")();
        // The TemporaryDirectory object deletes its directory once it is garbage collected.
        // Holding it on the instance keeps the directory there for as long as the optimiser lives;
        // storing the name alone would lose it at once.
        nb::setattr(self, "temp_model_dir", temporary);
        nb::setattr(self, "model_output_dir", temporary.attr("name"));
    }
    nb::setattr(self, "data", read_history(data_path));
    nb::setattr(self, "rf_time_model", nb::none());
    nb::setattr(self, "rf_expectations_model", nb::none());
    // Has to come after the directory and filename attributes are settled, since `model_path`
    // reads them from the instance. A regressor found here counts as fitted, so a later fit
    // without `overwrite` leaves it in place.
    nb::setattr(self, "rf_time_model", load_model_at_start(model_path(self, "time_model_filename"), "time", "Time"));
    nb::setattr(self, "rf_expectations_model",
                load_model_at_start(model_path(self, "expectations_model_filename"), "expectations", "Expectations"));
    nb::setattr(self, "time_model_results", nb::dict());
    nb::setattr(self, "expectations_model_results", nb::dict());
    // Bounds start out filled, so `recommend_parameters` derives them from history only if they
    // have been emptied in the meantime.
    nb::setattr(self, "param_bounds", default_bounds());
}

// ------------------------------------------------------------ training

struct ModelKind {
    // Lets one training routine serve both regressors: the fields hold attribute names, the target
    // column and two spellings for messages. All are plain strings filled by position, so two
    // swapped entries in the initialisers below would still compile.
    const char *model_attribute, *target, *drop_attribute, *results_attribute, *name, *title;
};

const ModelKind kTimeModel{"rf_time_model", "execution_time", "columns_to_drop_time", "time_model_results", "time",
                           "Time"};
const ModelKind kExpectationsModel{"rf_expectations_model", "num_expectations", "columns_to_drop_expectations",
                                   "expectations_model_results", "expectations", "Expectations"};

// Cross-validates and then trains one forest on the history table. The instance is changed only at
// the end, so an error on the way leaves the earlier model and results as they were.
void fit_model(nb::handle self, const ModelKind &kind, nb::handle overwrite) {
    nb::object log = module_logger();
    if (!self.attr(kind.model_attribute).is_none() && !truthy(overwrite)) {
        log.attr("info")(std::string("[INFO] ") + kind.title + " regressor already fitted; skipping re-training.");
        return;
    }
    nb::object data = self.attr("data");
    if (truthy(data.attr("empty")))
        raise_value_error(std::string("[ERROR] No historical data to train ") + kind.name + " regressor.");
    nb::object target = getitem(data, nb::str(kind.target));
    // A new set is built so that adding the targets does not change the list stored on the
    // instance. With the targets always in it, a regressor never sees either outcome, whatever the
    // caller chose to drop.
    nb::object drop = imp("builtins.set")(self.attr(kind.drop_attribute));
    drop.attr("add")("execution_time");
    drop.attr("add")("num_expectations");
    nb::list features;
    // A column has to pass both tests: not dropped, and named in `feature_columns`. With history
    // columns lam, mu, k and execution_time and a drop list of mu, the features are lam and k.
    for (nb::handle column : data.attr("columns"))
        if (!py_contains(drop, column) && nb::isinstance<nb::str>(column) &&
            contains_name(feature_columns(), nb::cast<std::string>(column)))
            features.append(column);
    nb::object table = getitem(data.attr("copy")(), features);
    // `oob_score` has to stay on, because `oob_score_` is read after the fit and exists only with
    // it.
    nb::object forest = kw_call(imp("sklearn.ensemble.RandomForestRegressor"), {},
                                {{"n_estimators", nb::int_(100)}, {"random_state", self.attr("random_state")},
                                 {"oob_score", nb::bool_(true)}});
    // Five folds need at least five rows of history; with fewer, scikit-learn raises. The scoring
    // works on clones of the forest, so the forest itself is still untrained and the fit below
    // uses the whole table.
    nb::object scores = kw_call(imp("sklearn.model_selection.cross_val_score"), {forest, table, target},
                                {{"cv", nb::int_(5)}, {"scoring", nb::str("r2")}});
    forest.attr("fit")(table, target);
    nb::object out_of_bag = forest.attr("oob_score_");
    nb::dict columns;
    columns["Feature"] = table.attr("columns");
    columns["Importance"] = forest.attr("feature_importances_");
    nb::object importances =
        imp("pandas.DataFrame")(columns).attr("sort_values")("Importance", nb::arg("ascending") = false);
    nb::setattr(self, kind.model_attribute, forest);
    nb::dict results;
    results["cv_r2_mean"] = imp("numpy.mean")(scores);
    results["cv_r2_std"] = imp("numpy.std")(scores);
    results["oob_r2"] = out_of_bag;
    results["feature_importances"] = importances;
    // These results hold the feature table that `model_features` falls back on, so the key names
    // `feature_importances` and `Feature` are shared with that function.
    nb::setattr(self, kind.results_attribute, results);
    log.attr("info")(std::string("[INFO] ") + kind.title + " Regressor => OOB R^2=" + four_decimals(out_of_bag) +
                     ", CV R^2 mean=" + four_decimals(results["cv_r2_mean"]));
}

// The time regressor comes first; if its training raises, the expectations regressor is not
// attempted.
void fit_all_models(nb::handle self, nb::handle overwrite) {
    fit_model(self, kTimeModel, overwrite);
    fit_model(self, kExpectationsModel, overwrite);
}

// A regressor that is not in memory is skipped with a warning and the other one is still written,
// so one file may be new while its counterpart is old or absent.
void save_models(nb::handle self) {
    nb::object log = module_logger();
    for (const ModelKind *kind : {&kTimeModel, &kExpectationsModel}) {
        nb::object model = self.attr(kind->model_attribute);
        std::string title = kind->title;
        if (model.is_none()) {
            log.attr("warning")("[WARN] No " + std::string(kind->name) + " regressor in memory to save.");
            continue;
        }
        // The filename attribute is chosen by comparing addresses, so the loop has to run over the
        // two constants themselves; a copy of `kTimeModel` would select the expectations file.
        nb::object path = model_path(self, kind == &kTimeModel ? "time_model_filename" : "expectations_model_filename");
        imp("joblib.dump")(model, path);
        log.attr("info")("[INFO] " + title + " regressor saved to " + text(path));
    }
}

void load_models(nb::handle self) {
    nb::object time_path = model_path(self, "time_model_filename");
    nb::object expectations_path = model_path(self, "expectations_model_filename");
    nb::object is_file = imp("os.path.isfile");
    // Both files are checked before either is read, so a missing one leaves the regressors in
    // memory unchanged. Unlike the attempt during construction, errors while reading a file reach
    // the caller. The result dictionaries are not refilled here.
    if (!truthy(is_file(time_path)) || !truthy(is_file(expectations_path)))
        raise(PyExc_FileNotFoundError, "[ERROR] Could not find model PKLs.");
    nb::setattr(self, "rf_time_model", imp("joblib.load")(time_path));
    nb::setattr(self, "rf_expectations_model", imp("joblib.load")(expectations_path));
    module_logger().attr("info")("[INFO] Time & expectations regressors loaded from disk.");
}

// ------------------------------------------------------------ recommendation

void derive_param_bounds_from_csv(nb::handle self) {
    nb::object bounds = self.attr("param_bounds");
    // Clears and refills the same dictionary, so any other reference to it sees the new bounds.
    // Parameters without a history column get no entry and will be absent from the candidates;
    // with no history at all the bounds end up empty.
    bounds.attr("clear")();
    nb::object data = self.attr("data");
    nb::object columns = data.attr("columns");
    for (const char *name : parameter_names()) {
        if (!py_contains(columns, nb::str(name))) continue;
        nb::object column = getitem(data, nb::str(name));
        bounds[nb::str(name)] = nb::make_tuple(column.attr("min")(), column.attr("max")());
    }
    module_logger().attr("info")("[INFO] Derived param bounds: " + text(bounds));
}

// Candidates for each (row fraction, column fraction) pair from one local
// generator seeded with `random_state`; numpy's process-wide generator is left
// alone.
nb::object build_param_grid(nb::handle self, nb::handle data, nb::handle row_fracs, nb::handle col_fracs,
                            nb::handle n_candidates) {
    // Returns one row per candidate: row fractions times column fractions times `n_candidates`.
    // One fraction of each kind and 500 candidates give 500 rows. `data` is used only for its
    // shape.
    std::vector<nb::object> shape = unpack(data.attr("shape"), 2);
    double rows = as_double_value(shape[0]), columns = as_double_value(shape[1]);
    nb::object generator = imp("numpy.random.default_rng")(self.attr("random_state"));
    nb::list frames;
    for (nb::handle row_fraction : row_fracs)
        for (nb::handle column_fraction : col_fracs) {
            nb::dict frame_columns;
            // Draws follow the dictionary's order, so reordering or removing a bound changes the
            // later columns even with the same seed.
            for (auto entry : nb::borrow<nb::dict>(self.attr("param_bounds"))) {
                std::vector<nb::object> pair = unpack(entry.second, 2);
                std::string name = nb::cast<std::string>(nb::str(entry.first));
                if (name == "lam" || name == "mu") {
                    // lam and mu are drawn as whole numbers of at least 1. The bounds are widened
                    // outwards to integers, and since numpy excludes the upper end, 1 is added:
                    // (25, 75) draws from 25 to 75 inclusive, and (0.4, 2.3) draws from 1, 2 and
                    // 3.
                    nb::object low = imp("builtins.max")(1, imp("builtins.int")(imp("math.floor")(pair[0])));
                    nb::object high = imp("builtins.int")(imp("math.ceil")(pair[1]));
                    frame_columns[entry.first] =
                        generator.attr("integers")(low, high + nb::int_(1), nb::arg("size") = n_candidates);
                } else {
                    // The remaining parameters are drawn as floats, k and max_iters included, and
                    // `best_under_cut` does not round them.
                    frame_columns[entry.first] = generator.attr("uniform")(pair[0], pair[1], n_candidates);
                }
            }
            // The sizes are single numbers that pandas repeats over the drawn columns, which is
            // why at least one parameter must have bounds: a frame built from scalars alone
            // raises. They stay unrounded, so that a fraction can be worked back from them; 0.3 of
            // 1000 rows is 300.0.
            frame_columns["num_samples"] = nb::float_(as_double_value(row_fraction) * rows);
            frame_columns["num_features"] = nb::float_(as_double_value(column_fraction) * columns);
            frames.append(imp("pandas.DataFrame")(frame_columns));
        }
    return imp("pandas.concat")(frames, nb::arg("ignore_index") = true);
}

nb::object build_param_grid_for_pair(nb::handle self, nb::handle data, nb::handle row_frac, nb::handle col_frac,
                                     nb::handle n_candidates) {
    nb::list rows, columns;
    rows.append(row_frac);
    columns.append(col_frac);
    // Each call seeds a new generator. With an integer `random_state`, all pairs therefore get the
    // same parameter draws and differ only in `num_samples` and `num_features`.
    return build_param_grid(self, data, rows, columns, n_candidates);
}

// scikit-learn records `feature_names_in_` when a model is fitted on a frame with string column
// names, and that is used first. The fallback needs results stored by `fit_model`, which a model
// merely loaded from disk does not have.
nb::list model_features(nb::handle model, nb::handle results) {
    if (nb::hasattr(model, "feature_names_in_")) return nb::list(nb::object(model.attr("feature_names_in_")));
    nb::object table = getitem(results, nb::str("feature_importances"));
    return nb::list(nb::object(getitem(table, nb::str("Feature"))));
}

// The candidate features lined up with the regressor's own feature list.
nb::object aligned_features(nb::handle grid, nb::handle model, nb::handle results) {
    // Works on a copy, as both regressors are given the same grid and may expect different
    // columns.
    nb::object features = grid.attr("copy")();
    nb::list kinds;
    kinds.append("object");
    kinds.append("category");
    nb::object encoded = features.attr("select_dtypes")(nb::arg("include") = kinds).attr("columns");
    // Grids from `build_param_grid` are purely numeric and skip this step; it matters for a frame
    // passed in directly that has text or category columns.
    if (py_len(encoded) > 0)
        features = imp("pandas.get_dummies")(features, nb::arg("columns") = nb::list(encoded));
    nb::list wanted = model_features(model, results);
    for (nb::handle name : wanted)
        if (!py_contains(features.attr("columns"), name)) features.attr("__setitem__")(name, 0);
    // Puts the columns in the order of `wanted` and drops the rest. If the regressor knows lam, k
    // and num_samples, a grid with all eight columns shrinks to those three; a name the grid
    // lacked was added above as 0.
    return features.attr("reindex")(nb::arg("columns") = wanted, nb::arg("fill_value") = 0);
}

// Adds the two predictions to a copy of the grid. Both returned frames hold every candidate, the
// second being a copy of the first, and `recommend_parameters` reads the second.
nb::object pareto_optimization(nb::handle self, nb::handle grid) {
    nb::object time_model = self.attr("rf_time_model"), expectations_model = self.attr("rf_expectations_model");
    if (time_model.is_none() || expectations_model.is_none())
        raise(PyExc_RuntimeError, "[ERROR] Regressors not fitted or loaded.");
    nb::object times = time_model.attr("predict")(aligned_features(grid, time_model, self.attr("time_model_results")));
    nb::object counts = expectations_model.attr("predict")(
        aligned_features(grid, expectations_model, self.attr("expectations_model_results")));
    nb::object all_rows = grid.attr("copy")();
    all_rows.attr("__setitem__")("_predicted_time", times);
    all_rows.attr("__setitem__")("_predicted_expectations", counts);
    nb::object pareto = all_rows.attr("copy")();
    module_logger().attr("info")("[INFO] Pareto => returning " + std::to_string(py_len(pareto)) +
                                 " combos (unfiltered).");
    return nb::make_tuple(all_rows, pareto);
}

// The qualifying candidate with the lowest predicted time as a dictionary,
// or None when no candidate is under the cut.
nb::object best_under_cut(nb::handle predictions) {
    nb::object time = getitem(predictions, nb::str("_predicted_time"));
    // The comparison is strict, so a predicted time of exactly 3.0 does not qualify. Predicted
    // times 4.1, 2.2 and 2.9 leave the last two, and 2.2 wins. The predicted number of
    // expectations plays no part in the choice.
    nb::object selected = getitem(predictions, checked(PyObject_RichCompare(time.ptr(), nb::float_(kTimeCut).ptr(), Py_LT)));
    if (truthy(selected.attr("empty"))) return nb::none();
    // The filtered frame keeps its original row labels, so the row is fetched by label and not by
    // position. Labels must be unique for this to give a single row, which is why the grids are
    // concatenated with `ignore_index`.
    nb::object label = getitem(selected, nb::str("_predicted_time")).attr("idxmin")();
    nb::object best = getitem(selected.attr("loc"), label).attr("to_dict")();
    // Taking one row out of a frame with integer and float columns turns the integers into floats,
    // so 50 arrives as 50.0 and is converted back. Both columns have to be present in the grid.
    best["lam"] = imp("builtins.int")(getitem(best, nb::str("lam")));
    best["mu"] = imp("builtins.int")(getitem(best, nb::str("mu")));
    return best;
}

// The returned dictionary is a whole candidate row: besides the parameters it carries
// `num_samples`, `num_features`, both predictions and the two fractions. Only the case where
// neither phase finds a candidate gives an empty one.
nb::object recommend_parameters(nb::handle self, nb::handle data, nb::handle candidates_phase_a,
                                nb::handle candidates_phase_b) {
    nb::object log = module_logger();
    if (self.attr("rf_time_model").is_none() || self.attr("rf_expectations_model").is_none())
        raise(PyExc_RuntimeError,
              "[ERROR] Regressors not fitted or loaded. Call fit_all_models or load_models first.");
    if (truthy(data.attr("empty"))) raise_value_error("[ERROR] Provided data is empty => cannot propose hyperparams.");
    if (!truthy(self.attr("param_bounds"))) derive_param_bounds_from_csv(self);
    std::vector<nb::object> shape = unpack(data.attr("shape"), 2);
    log.attr("info")("[PHASE A] => row=1.0, col=1.0 => generating combos.");
    nb::list whole;
    whole.append(1.0);
    nb::object grid = build_param_grid(self, data, whole, whole, candidates_phase_a);
    nb::object best = best_under_cut(getitem(pareto_optimization(self, grid), 1));
    if (!best.is_none()) {
        // The row holds absolute sizes only, so the fractions are added by hand; this phase used
        // the full frame.
        best["frac_rows"] = 1.0;
        best["frac_columns"] = 1.0;
        log.attr("info")("[PHASE A] => Found a param set <3 => returning.");
        return best;
    }
    log.attr("warning")("[PHASE A] => no combos <3 => going to Phase B: virtual second-order");
    nb::list fractions;
    // Yields the ten values 1.0, 0.9 and so on down to 0.1. The stop of 0.09 lies just below 0.1
    // so that 0.1 is included, and rounding removes the drift of repeated float steps.
    for (nb::handle value : imp("numpy.arange")(1.0, 0.09, -0.1)) fractions.append(imp("builtins.round")(value, 1));
    size_t pairs = nb::len(fractions) * nb::len(fractions);
    // Ten by ten fractions make 100 pairs, so the default 2000 candidates give 20 per pair. The
    // division rounds down, and the minimum of 1 keeps every pair represented: a request for 50
    // still produces 100 candidates.
    long long per_pair = std::max(1LL, nb::cast<long long>(nb::int_(candidates_phase_b)) / static_cast<long long>(pairs));
    log.attr("info")("[PHASE B] => Generating up to " + text(candidates_phase_b) + " combos total (" +
                     std::to_string(per_pair) + " combos per fraction pair).");
    nb::list frames;
    for (nb::handle row_fraction : fractions)
        for (nb::handle column_fraction : fractions)
            frames.append(build_param_grid_for_pair(self, data, row_fraction, column_fraction, nb::int_(per_pair)));
    nb::object joined = imp("pandas.concat")(frames, nb::arg("ignore_index") = true);
    log.attr("info")("[PHASE B] => built param grid with shape=" + text(joined.attr("shape")) +
                     " for fraction-based approach.");
    // All pairs compete in one frame, so the winner is the lowest predicted time over every
    // fraction pair, not the largest fraction that meets the cut.
    best = best_under_cut(getitem(pareto_optimization(self, joined), 1));
    if (!best.is_none()) {
        double rows = as_double_value(shape[0]), columns = as_double_value(shape[1]);
        // Reverses the multiplication done in `build_param_grid`: 300.0 of 1000 rows gives 0.3,
        // with rounding to clear float noise. Neither divisor can be zero, because a frame without
        // rows or columns was rejected as empty at the start.
        best["frac_rows"] = imp("builtins.round")(as_double_value(getitem(best, nb::str("num_samples"))) / rows, 3);
        best["frac_columns"] =
            imp("builtins.round")(as_double_value(getitem(best, nb::str("num_features"))) / columns, 3);
        log.attr("info")("[PHASE B] => Found fraction-based solution <3 => returning.");
        return best;
    }
    // The cut applied is the fixed 3.0, so the message quotes it.
    log.attr("warning")("[PHASE B] => no combos <" + text(nb::float_(kTimeCut)) + " => returning empty.");
    return nb::dict();
}

// ------------------------------------------------------------ binding

void def_models(ClassNs &ns) {
    ns.method("__init__",
              Sig().self().at("data_path", "str", nb::str("experiment_results_ES_MpL.csv"))
                  .at("columns_to_drop_time", "Optional[List[str]]", nb::none())
                  .at("columns_to_drop_expectations", "Optional[List[str]]", nb::none())
                  .at("time_threshold", "float", nb::float_(300.0))
                  .at("model_output_dir", "Optional[str]", nb::none())
                  .at("time_model_filename", "str", nb::str("random_forest_execution_time_model.pkl"))
                  .at("expectations_model_filename", "str", nb::str("random_forest_num_expectations_model.pkl"))
                  .at("random_state", "int", nb::int_(42)).returns("None"), &init_optimizer);
    // The two fit methods differ only in the `ModelKind` they bind; the lambdas supply it so that
    // Python callers pass just `overwrite`.
    ns.method("fit_time_model", Sig().self().at("overwrite", "bool", nb::bool_(false)).returns("None"),
              [](nb::handle self, nb::handle overwrite) { fit_model(self, kTimeModel, overwrite); },
              "Trains the run-time regressor on the history table.");
    ns.method("fit_expectations_model", Sig().self().at("overwrite", "bool", nb::bool_(false)).returns("None"),
              [](nb::handle self, nb::handle overwrite) { fit_model(self, kExpectationsModel, overwrite); },
              "Trains the expectation-count regressor on the history table.");
    ns.method("fit_all_models", Sig().self().at("overwrite", "bool", nb::bool_(false)).returns("None"), &fit_all_models,
              "Trains both regressors.");
    ns.method("save_models", Sig().self().returns("None"), &save_models,
              "Writes each regressor in memory to its file in the model directory.");
    ns.method("load_models", Sig().self().returns("None"), &load_models,
              "Reads both regressors from the model directory.");
}

void def_recommendation(ClassNs &ns) {
    ns.method("derive_param_bounds_from_csv", Sig().self().returns("None"), &derive_param_bounds_from_csv,
              "Replaces the parameter bounds by the ranges found in the history table.");
    ns.method("recommend_parameters",
              Sig().self().at("data", "pd.DataFrame").at("n_candidates_phaseA", "int", nb::int_(500))
                  .at("total_candidates_phaseB", "int", nb::int_(2000)).returns("dict"), &recommend_parameters,
              "The candidate with the lowest predicted run time under 3.0, or an empty dictionary.");
    ns.method("_build_param_grid", Sig().self().a("data").a("row_fracs").a("col_fracs").a("n_candidates"),
              &build_param_grid);
    ns.method("_build_param_grid_for_pair", Sig().self().a("data").a("row_frac").a("col_frac").a("n_candidates"),
              &build_param_grid_for_pair);
    // The underscore methods are callable from Python as well, so their argument order and the
    // pair returned here matter beyond the calls in `recommend_parameters`.
    ns.method("_pareto_optimization", Sig().self().a("param_grid"), &pareto_optimization);
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_detectors_rules_engine_rules_optimizer,
          "zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer") {
    m.attr("logger") = module_logger();
    ClassNs optimizer(m, "RulesEngineParamOptimizer",
                      "Predicts the run time and yield of rule-mining runs and recommends search parameters.");
    def_models(optimizer);
    def_recommendation(optimizer);
    rule_mining::param_optimizer_class.define(m, optimizer.make());
}
