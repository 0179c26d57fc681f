// Module zorq_quorvel.core.pipelines.eda_pipeline: segments of a dataset
// whose target distribution differs from the whole dataset's, found by the
// exploratory segment tree with a two-sample test; and the Hellinger
// distance test with a null distribution sampled from random subsets.
//
// The subsets are drawn by shuffling a selection mask natively with the raw
// outputs of NumPy's process-wide generator, drawing exactly what its shuffle
// of the mask would draw, so seeds reproduce; counting is native too, and
// only a distance statistic the caller supplies is called back.
#include "core/datasets/aggregate_primitives_support.h"
#include "core/algorithms/eda_binned_search_support.h"
#include "core/algorithms/eda_decisiontree.h"
#include "core/store.h"
#include "core/pipelines/pipeline.h"
#include <nanobind/ndarray.h>

#include <cmath>
#include <cstring>

#include "core/pipelines/steps/step_records_support.h"
#include "host/arrays.h"
#include "kernels/subset_shuffle.h"

using namespace zq;
namespace K = zq::kernels;

namespace {

// Two uses share this code. Called as functions, it turns two collections into integer codes over
// common values, measures their distance from the counts, and samples null distances by shuffling
// flags that pick a subset of the longer one. Run as a pipeline, the constructor fills a store
// with the dataset and keeps the settings on itself, init_steps copies them into one step, and the
// step searches for segments either over class counts taken where the rows are or over a pandas
// frame. The step leaves its result in the store as `eda_summary`, so a summary can be read only
// after the step has run.
constexpr PackageModule own_module{"zorq_quorvel.core.pipelines.eda_pipeline"};
// the steps the module's init makes, for its pipelines to build
ModuleObject segments_step_class{own_module, "GetEDASegmentsStep"};
// Kept so that counted_by_class can recognise this very function by identity; def_hellinger fills
// it while the module is initialised.
ModuleObject hellinger_function{own_module, "hellinger_distance"};

using CodeVector = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using SampleVector = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// ------------------------------------------------------------ values as codes

bool numeric_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// The collection as a one-dimensional array; anything but an array or a
// pandas object becomes an object array, so text and numbers never merge.
nb::object as_array(nb::handle values) {
    // Arrays and pandas objects keep their own dtype. A list such as [1, "1"] would become two
    // equal strings under asarray, while the object array built below keeps an int and a str. An
    // element that is itself a tuple also stays one value there instead of adding a dimension.
    nb::handle numpy = imp("numpy");
    if (zq::isinstance(values, numpy.attr("ndarray")) || nb::hasattr(values, "to_numpy")) return numpy.attr("asarray")(values);
    return kw_call(numpy.attr("fromiter"), {values}, {{"dtype", imp("builtins.object")}, {"count", nb::int_(py_len(values))}});
}

// The one-letter kind of a NumPy dtype: 'b', 'i', 'u' and 'f' are the numeric ones, 'O' is object
// and 'V' is raw void data.
char kind_of(nb::handle array) { return nb::cast<std::string>(array.attr("dtype").attr("kind"))[0]; }

// Codes of both collections over their shared distinct values, equal values
// (by the interpreter's equality) sharing one code.
struct SharedCodes {
    // Both are slices of one int64 array whose codes run from 0 to distinct - 1. `distinct` covers
    // the two sides together, so a code may occur on one side only.
    nb::object first, second;
    size_t distinct = 0;
};

// Joins both collections, factorizes them once and splits the codes again, since separate
// factorizations would number the values differently. For example, ["a", "b"] and ["b", "c"] give
// the codes 0, 1 and 1, 2 with distinct = 3.
SharedCodes shared_codes(nb::handle first_values, nb::handle second_values) {
    nb::handle numpy = imp("numpy");
    nb::object first = as_array(first_values), second = as_array(second_values);
    char first_kind = kind_of(first), second_kind = kind_of(second);
    // Decides whether NumPy may join the arrays as they are. Two numeric kinds may, so 1 and 1.0
    // meet as equal; an integer array beside a text array may not, because concatenation could
    // turn the numbers into text. Those pairs, and object or void arrays, go through object dtype
    // instead.
    bool same_family = (numeric_kind(first_kind) && numeric_kind(second_kind)) ||
                       (first_kind == second_kind && first_kind != 'O' && first_kind != 'V');
    if (!same_family) {
        first = first.attr("astype")(imp("builtins.object"));
        second = second.attr("astype")(imp("builtins.object"));
    }
    nb::object joined = numpy.attr("concatenate")(nb::make_tuple(first, second));
    // Without use_na_sentinel=False pandas would code missing values as -1, which is no valid
    // position in a table of counts. With it they get an ordinary code and are counted as a
    // category.
    arrays::Factorized factorized =
        arrays::factorized_of(kw_call(imp("pandas.factorize"), {joined}, {{"use_na_sentinel", nb::bool_(false)}}));
    // CodeVector accepts only contiguous int64 data. The two slices below have step 1, so they
    // stay contiguous and can be cast without another copy.
    nb::object codes = kw_call(numpy.attr("ascontiguousarray"), {factorized.codes}, {{"dtype", numpy.attr("int64")}});
    Py_ssize_t split = py_len(first);
    SharedCodes shared;
    shared.first = getitem(codes, nb::slice(nb::none(), nb::int_(split), nb::none()));
    shared.second = getitem(codes, nb::slice(nb::int_(split), nb::none(), nb::none()));
    shared.distinct = static_cast<size_t>(py_len(factorized.uniques));
    return shared;
}

// Both sides are counted with the same `distinct`, so position i stands for the same value in each
// vector, with 0 where a side lacks that value.
std::vector<int64_t> counts_of(nb::handle codes, size_t distinct) {
    CodeVector view = nb::cast<CodeVector>(codes);
    return K::code_counts(view.data(), view.shape(0), distinct);
}

// Expects the two halves of one shared_codes call, as codes from separate calls cannot be
// compared. The totals are the lengths, so missing values count towards them too.
double hellinger_of_codes(const SharedCodes &codes) {
    Py_ssize_t first_total = py_len(codes.first), second_total = py_len(codes.second);
    // True when exactly one side is empty: lengths 0 and 3 raise, as no proportions exist for the
    // empty side, while 0 and 0 go on to the next line and give 0.0.
    if ((first_total == 0) != (second_total == 0)) raise(PyExc_ZeroDivisionError, "division by zero");
    if (first_total == 0) return 0.0;
    return K::hellinger_of_counts(counts_of(codes.first, codes.distinct), static_cast<double>(first_total),
                                  counts_of(codes.second, codes.distinct), static_cast<double>(second_total));
}

double calculate_hellinger_distance(nb::handle first, nb::handle second) { return hellinger_of_codes(shared_codes(first, second)); }

// ------------------------------------------------------------ the process-wide generator

// NumPy's process-wide generator, held locked while it draws.
class GlobalDraws {
public:
    // Takes the bit generator that is behind numpy.random at this moment and copies its function
    // pointers out of the capsule, so that kernels can draw without calling into Python.
    GlobalDraws() {
        nb::object generator = imp("numpy.random.mtrand._rand").attr("_bit_generator");
        lock_ = generator.attr("lock");
        capsule_ = generator.attr("capsule");
        // Mirrors the C struct that NumPy puts in the capsule. The fields are found by position,
        // so their order and types must match NumPy's layout; a swapped pair would call the wrong
        // function.
        struct BitGenerator {
            void *state;
            uint64_t (*next_uint64)(void *);
            uint32_t (*next_uint32)(void *);
            double (*next_double)(void *);
            uint64_t (*next_raw)(void *);
        };
        // A capsule of another name gives null with a Python error already set, which is passed on
        // here.
        auto *raw = static_cast<BitGenerator *>(PyCapsule_GetPointer(capsule_.ptr(), "BitGenerator"));
        if (!raw) throw nb::python_error();
        // These are pointers to the generator's live state, not a copy: each draw made here moves
        // on the sequence that numpy.random itself uses.
        draws_.state = raw->state;
        draws_.next_uint64 = raw->next_uint64;
        draws_.next_uint32 = raw->next_uint32;
    }
    // Runs `draw` with the generator's lock held and the interpreter free.
    template <class Draw>
    void locked(Draw &&draw) {
        // Acquiring and releasing the lock are Python calls, so both happen while the interpreter
        // is held. The inner block ends before the release, which takes the interpreter back
        // first. `draw` itself runs without it and must not touch Python objects.
        lock_.attr("acquire")();
        {
            nb::gil_scoped_release unlocked;
            draw(draws_);
        }
        lock_.attr("release")();
    }

private:
    nb::object lock_, capsule_;
    K::RawDraws draws_;
};

// The parent (longer; the second on equal lengths) and child collections.
bool first_is_parent(Py_ssize_t first_length, Py_ssize_t second_length) { return first_length > second_length; }

// One byte per parent row, with the ones at the front: parent 5 and child 2 give 1 1 0 0 0.
// Shuffling moves the ones but keeps their number, so each mask picks exactly `child` rows without
// repeats. The min keeps the fill inside the vector if child is larger than parent.
std::vector<uint8_t> selection_flags(size_t parent, size_t child) {
    std::vector<uint8_t> flags(parent, 0);
    std::fill(flags.begin(), flags.begin() + static_cast<std::ptrdiff_t>(std::min(child, parent)), 1);
    return flags;
}

// The array is uninitialised, so the callers must write each entry before returning it.
nb::object empty_samples(nb::handle count) {
    return kw_call(imp("numpy.empty"), {count}, {{"dtype", imp("numpy.float64")}});
}

// Null distances with the native Hellinger statistic over parent codes.
nb::object native_null_distances(nb::handle parent_codes, size_t distinct, size_t child, nb::handle count) {
    // `out` is a view of this array's memory, so what the kernel writes is what gets returned.
    nb::object samples = empty_samples(count);
    SampleVector out = nb::cast<SampleVector>(samples);
    CodeVector codes = nb::cast<CodeVector>(parent_codes);
    std::vector<uint8_t> flags = selection_flags(codes.shape(0), child);
    size_t wanted = out.shape(0);
    // Returns before the generator is touched, so asking for no samples leaves the random sequence
    // where it was.
    if (wanted == 0) return samples;
    GlobalDraws generator;
    // The interpreter is free inside, which is why the views, flags and sizes are all prepared
    // beforehand and only plain memory is used here.
    generator.locked([&](const K::RawDraws &draws) {
        K::subset_null_distances(codes.data(), codes.shape(0), distinct, flags, wanted, draws, out.data());
    });
    return samples;
}

// Null distances with a statistic the caller supplies, called once per subset.
nb::object called_null_distances(nb::handle parent, size_t child, nb::handle statistic, nb::handle count) {
    nb::object samples = empty_samples(count);
    Py_ssize_t wanted = py_len(samples);
    std::vector<uint8_t> flags = selection_flags(static_cast<size_t>(py_len(parent)), child);
    if (wanted == 0) return samples;
    GlobalDraws generator;
    nb::handle numpy = imp("numpy");
    // The flags are not reset between samples: each shuffle starts from the previous arrangement,
    // and resetting them would give other subsets for the same seed.
    for (Py_ssize_t sample = 0; sample < wanted; ++sample) {
        // The lock is held for the shuffle only. The statistic runs after it is released, so it
        // may use numpy.random itself, though its draws then fall between two masks and change the
        // later ones.
        generator.locked([&](const K::RawDraws &draws) { K::shuffle_in_place(flags, draws); });
        // nb::bytes copies the flags, so a mask the statistic holds on to is not altered by the
        // next shuffle. A flag is one byte of 0 or 1, which is how NumPy stores a bool.
        nb::object mask = kw_call(numpy.attr("frombuffer"),
                                  {nb::bytes(reinterpret_cast<const char *>(flags.data()), flags.size())},
                                  {{"dtype", imp("builtins.bool")}});
        // The parent is indexed with a boolean array, so it must support that, as NumPy arrays do;
        // a plain list raises here. The statistic has to return a single number, not a (distance,
        // p-value) pair.
        samples[nb::int_(sample)] = statistic(parent, getitem(parent, mask));
    }
    return samples;
}

// Only the length of the shorter collection matters, since the subsets are drawn from the longer
// one. Lengths 100 and 40 give subsets of 40 rows from the first; with 40 and 40 the second is the
// parent and each subset is all of it.
nb::object calculate_subset_distance_dist(nb::handle module, nb::handle first, nb::handle second, nb::handle statistic,
                                          nb::handle count) {
    Py_ssize_t first_length = py_len(first), second_length = py_len(second);
    bool first_parent = first_is_parent(first_length, second_length);
    nb::handle parent = first_parent ? first : second;
    size_t child = static_cast<size_t>(first_parent ? second_length : first_length);
    // Identity with the module's current attribute selects the native path. A wrapper that
    // computes the same distance takes the slower path, which calls it once per sample.
    if (statistic.is(module.attr("calculate_hellinger_distance"))) {
        // The empty second collection adds no values, so the codes cover the parent alone, which
        // is enough because a subset holds no others.
        SharedCodes codes = shared_codes(parent, nb::list());
        return native_null_distances(codes.first, codes.distinct, child, count);
    }
    return called_null_distances(parent, child, statistic, count);
}

// Codes the values once and uses those codes both for the observed distance and for the null
// distances. The 1000 samples come from the process-wide generator, so the p-value depends on its
// state at the call.
nb::object hellinger_distance(nb::handle first, nb::handle second) {
    SharedCodes codes = shared_codes(first, second);
    double distance = hellinger_of_codes(codes);
    Py_ssize_t first_length = py_len(codes.first), second_length = py_len(codes.second);
    bool first_parent = first_is_parent(first_length, second_length);
    nb::object samples = native_null_distances(first_parent ? codes.first : codes.second, codes.distinct,
                                               static_cast<size_t>(first_parent ? second_length : first_length), nb::int_(1000));
    SampleVector view = nb::cast<SampleVector>(samples);
    size_t at_least = 0;
    // Ties count as at least as far. If 30 of the 1000 null distances reach the observed one, the
    // p-value is 0.03; if none does, it is 0.0.
    for (size_t sample = 0; sample < view.shape(0); ++sample) at_least += view.data()[sample] >= distance;
    return nb::make_tuple(nb::float_(distance), nb::float_(static_cast<double>(at_least) / static_cast<double>(view.shape(0))));
}

// ------------------------------------------------------------ segments step

void init_eda_step(nb::handle self, nb::handle features, nb::handle metric, nb::handle threshold, nb::handle min_samples,
                   nb::handle simplify) {
    // execute_eda_segments reads these attributes when it runs, so a change made after
    // construction still takes effect.
    nb::setattr(self, "sensitive_features", features);
    nb::setattr(self, "distance_metric", metric);
    nb::setattr(self, "significance_threshold", threshold);
    nb::setattr(self, "min_samples", min_samples);
    nb::setattr(self, "simplify_segments", simplify);
}

// A column whose values all convert to numbers becomes numeric; others stay.
nb::object numeric_where_possible(nb::handle column) {
    // The conversion covers the whole column or nothing: ["1", "2"] becomes 1 and 2, while ["1",
    // "x"] stays text.
    try {
        return imp("pandas.to_numeric")(column);
    } catch (nb::python_error &error) {
        // These two errors mean the values are not numbers; anything else is a real failure and
        // goes on to the caller.
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        return nb::borrow(column);
    }
}

// Keeps the order of `features` and drops declared names outside them. None, meaning nothing was
// declared, gives an empty list.
nb::list declared_among(nb::handle features, nb::handle declared) {
    nb::list chosen;
    if (declared.is_none()) return chosen;
    for (nb::handle feature : features)
        if (py_contains(declared, feature)) chosen.append(feature);
    return chosen;
}

// Whether the tree's statistic is the target's class counts per segment: the
// Hellinger distance of this module, which a back end that keeps its rows
// elsewhere counts per tree level where they are.
bool counted_by_class(nb::handle metric) { return metric.is(hellinger_function.get()); }

// The segments over the class counts of a back end that counts them (None
// when it cannot count these rows).
nb::object summary_where_rows_are(nb::handle self, nb::handle dataset, nb::handle features, nb::handle categorical,
                                  nb::handle continuous, const primitives::Sample &sample) {
    // Each None returned here sends the caller on to reading the rows: no such backend, another
    // distance, or features of which no kind was declared.
    const primitives::ClassCountSearchBackend *backend = primitives::class_count_search_of(dataset);
    if (!backend || !counted_by_class(self.attr("distance_metric"))) return nb::none();
    // the tree's own rule for the kinds: an empty list is the other's complement
    nb::list categorical_names = nb::borrow<nb::list>(categorical), continuous_names = nb::borrow<nb::list>(continuous);
    if (py_len(categorical_names) == 0 && py_len(continuous_names) == 0) return nb::none();
    // Features of neither kind go to whichever list is empty. With features a, b, c, categorical
    // [a] and continuous [], b and c become continuous. If both lists hold names, the rest is
    // added to neither. Both being empty was excluded above, so at most one of the two assignments
    // below applies.
    nb::list rest;
    for (nb::handle name : features)
        if (!py_contains(categorical_names, name) && !py_contains(continuous_names, name)) rest.append(name);
    if (py_len(categorical_names) == 0) categorical_names = rest;
    if (py_len(continuous_names) == 0) continuous_names = rest;
    trees::eda_binned::Settings settings;
    settings.features = steps::copied_list(features);
    settings.categorical = categorical_names;
    settings.continuous = continuous_names;
    settings.threshold = self.attr("significance_threshold");
    settings.min_samples = self.attr("min_samples");
    settings.merge_subsegments = truthy(self.attr("simplify_segments"));
    // the null distributions draw from the process-wide sequence the pipeline seeds
    settings.generator = imp("numpy.random.default_rng")(imp("numpy.random.randint")(nb::int_(0x7fffffff)));
    // The search draws from its own generator, seeded by one draw from the shared one. The
    // pipeline's seed therefore makes it repeatable, while a second run without reseeding gets
    // another seed.
    return trees::eda_binned::summary_on_bins(*backend, dataset, settings, sample);
}

void execute_eda_segments(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    nb::object dataset = store.attr("dataset");
    // None and an empty list both mean all features. The choice is written back to the step, so a
    // later run on another dataset keeps these names.
    if (!truthy(self.attr("sensitive_features"))) nb::setattr(self, "sensitive_features", dataset.attr("feature_names"));
    nb::object features = self.attr("sensitive_features");
    // Defaults to None because the pipeline passed in need not have a `sample_rows` attribute.
    const primitives::Sample sample = primitives::sample_of(nb::getattr(pipeline, "sample_rows", nb::none()));
    if (primitives::class_count_search_of(dataset)) {
        log.attr("info")("Running target distribution segment analysis over the class counts where the rows are.");
        nb::object summary = summary_where_rows_are(self, dataset, features, declared_among(features, dataset.attr("categorical_features")),
                                                    declared_among(features, dataset.attr("continuous_features")), sample);
        // None is not an empty result but a sign that the counts could not be used, so the work
        // goes on with the rows below.
        if (!summary.is_none()) {
            nb::setattr(store, "eda_summary", summary);
            return;
        }
        // a statistic of raw values, or rows these counts cannot bin: every
        // row (or the sample asked for) is read here
        dataset = primitives::inputs_in_process(dataset, nb::none(), nb::none(), sample).dataset;
        // The replacement outlives this step: whatever reads the store's dataset afterwards sees
        // the rows read here, or only the sample if one was asked for.
        nb::setattr(store, "dataset", dataset);
    }
    nb::dict columns;
    for (nb::handle feature : features) columns[feature] = numeric_where_possible(dataset.attr("feature")(feature));
    nb::object frame = kw_call(imp("pandas.DataFrame"), {columns}, {{"columns", steps::copied_list(features)}});
    // Read from the same `dataset` variable as the columns, which may have been replaced above; a
    // target from the earlier object could differ in rows from the frame.
    nb::object target = dataset.attr("target");
    // The keys are keyword names of the tree's constructor, while the frame and target go in by
    // position.
    nb::dict config;
    config["categorical"] = declared_among(features, dataset.attr("categorical_features"));
    config["continuous"] = declared_among(features, dataset.attr("continuous_features"));
    config["threshold"] = self.attr("significance_threshold");
    config["distance_metric"] = self.attr("distance_metric");
    config["min_samples"] = self.attr("min_samples");
    log.attr("info")("Running target distribution segment analysis.");
    nb::object tree = call_kw(trees::zorq_eda_tree_class.get(), nb::make_tuple(frame, target),
                              config);
    log.attr("info")("Getting segments with differing target distributions.");
    // Simplification is asked for only here, when the summary is made; the tree is built without
    // knowing of it.
    nb::setattr(store, "eda_summary", tree.attr("get_demographic_summary")(self.attr("simplify_segments")));
}

// ------------------------------------------------------------ pipeline

void init_eda_pipeline(nb::handle module, nb::handle self, nb::handle given_dataset, nb::handle store,
                       nb::handle features, nb::handle metric, nb::handle threshold, nb::handle min_samples,
                       nb::handle simplify, nb::handle random_seed, nb::handle sample_rows, nb::dict kwargs) {
    // The signature defaults `dataset` to None, so leaving it out also ends in this message.
    if (given_dataset.is_none()) raise_value_error("A BiasEDAPipeline object needs a Dataset.");
    primitives::sample_of(sample_rows);  // checked before any row is read
    nb::setattr(self, "sample_rows", sample_rows);
    // a dataset whose rows are kept elsewhere stays there: the step counts
    // the classes of its segments where the rows are, or reads the rows
    // when the distance needs their values
    nb::handle dataset = given_dataset;
    // A sample size has an effect only where the step reads rows from a counting backend. For any
    // other dataset the caller is warned and the whole dataset is used.
    if (!sample_rows.is_none() && !primitives::class_count_search_of(dataset))
        primitives::warn_sample_unused(zq::str(self.type().attr("__name__")));
    nb::object chosen = store.is_none() ? pipeline_store::store_class.get()() : nb::borrow(store);
    // A store the caller passes in is changed: whatever dataset it held is replaced.
    nb::setattr(chosen, "dataset", dataset);
    // the only seeding: the Hellinger null distributions draw from this sequence
    imp("numpy.random.seed")(random_seed);
    // An empty list counts as not given and selects all of the dataset's features.
    nb::setattr(self, "sensitive_features", truthy(features) ? nb::object(steps::copied_list(features)) : nb::object(dataset.attr("feature_names")));
    nb::object chosen_metric = nb::borrow(metric);
    if (chosen_metric.is_none())
        chosen_metric = truthy(dataset.attr("target_categorical")) ? nb::object(module.attr("hellinger_distance"))
                                                                   : nb::object(imp("scipy.stats.ks_2samp"));
    // The default for a categorical target is the one distance that counted_by_class accepts. With
    // ks_2samp, or a wrapper round the Hellinger function, the step reads the rows even where
    // class counts are available.
    nb::setattr(self, "distance_metric", chosen_metric);
    nb::setattr(self, "significance_threshold", threshold);
    nb::setattr(self, "min_samples", min_samples);
    nb::setattr(self, "simplify_segments", simplify);
    // `store` is added to a copy, so the caller's keywords stay as given, and the remaining ones
    // go to the base constructor, which refuses or accepts them.
    nb::dict arguments = nb::borrow<nb::dict>(kwargs.attr("copy")());
    arguments["store"] = chosen;
    call_kw(pipelines::pipeline_init.get(), nb::make_tuple(self), arguments);
    pipelines::add_tag(self, "Bias EDA pipeline");
}

// Reads the settings from the pipeline's attributes, so init_eda_pipeline must have set them
// first. The new list replaces any steps already there.
void init_eda_steps(nb::handle self) {
    nb::list steps;
    steps.append(kw_call(segments_step_class.get(), {},
                         {{"sensitive_features", self.attr("sensitive_features")},
                          {"distance_metric", self.attr("distance_metric")},
                          {"significance_threshold", self.attr("significance_threshold")},
                          {"min_samples", self.attr("min_samples")},
                          {"simplify_segments", self.attr("simplify_segments")}}));
    nb::setattr(self, "steps", steps);
}

// ------------------------------------------------------------ binding

void def_hellinger(nb::module_ &m) {
    // The function below holds this reference to the module and looks up
    // `calculate_hellinger_distance` at each call, so the identity test sees the attribute as it
    // is then.
    nb::object owner = nb::borrow(m);
    m.attr("_SQRT2") = imp("numpy.sqrt")(2);
    m.attr("calculate_hellinger_distance") =
        fn(m, "calculate_hellinger_distance", Sig().at("dist1", "Collection[Any]").at("dist2", "Collection[Any]").returns("float"),
           &calculate_hellinger_distance,
           {"", "", "Hellinger distance between the empirical distributions of two collections of discrete values.\n\n"
                    "Missing values (None, NaN, pandas' NA) count as one category of their own, so two collections\n"
                    "that differ only in how many values they miss are apart. Both empty give 0.0."});
    m.attr("calculate_subset_distance_dist") =
        fn(m, "calculate_subset_distance_dist",
           Sig().at("parent_dist", "Collection[Any]").at("dist2", "Collection[Any]").at("distance_statistic", "Callable")
               .at("num_samples", "int", nb::int_(1000)),
           [owner](nb::handle first, nb::handle second, nb::handle statistic, nb::handle count) {
               return calculate_subset_distance_dist(owner, first, second, statistic, count);
           },
           {"", "", "Null distribution of a distance statistic between the longer collection and random subsets of it "
                    "the size of the shorter one."});
    hellinger_function.define(m,
        fn(m, "hellinger_distance", Sig().at("dist1", "Collection[Any]").at("dist2", "Collection[Any]").returns("Tuple[float, float]"),
           &hellinger_distance,
           {"", "", "Hellinger distance of two collections and its p-value against 1000 random subsets."}));
}

// The step's own default distance is ks_2samp whatever the target; choosing by target happens in
// the pipeline, which passes its choice in explicitly.
void def_segments_step(ClassNs &step) {
    step.method("__init__",
                Sig().self().at("sensitive_features", "List[str]", nb::none())
                    .at("distance_metric", "Callable[[List[float], List[float]], Tuple[float, float]]",
                        imp("scipy.stats.ks_2samp"))
                    .at("significance_threshold", "float", nb::float_(0.05)).at("min_samples", "int", nb::int_(1))
                    .at("simplify_segments", "bool", nb::bool_(true)),
                &init_eda_step);
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").returns(nb::none()),
                &execute_eda_segments);
}

// `distance_metric` defaults to None here, unlike in the step, so that the constructor can tell an
// omitted distance from a chosen one.
void def_pipeline(ClassNs &pipeline, nb::handle module) {
    nb::object owner = nb::borrow(module);
    pipeline.method("__init__",
                    Sig().self().at("dataset", "SimpleDataset", nb::none()).at("store", "Store", nb::none())
                        .at("sensitive_features", "List[str]", nb::none())
                        .at("distance_metric", "Callable[[List[float], List[float]], Tuple[float, float]]", nb::none())
                        .at("significance_threshold", "float", nb::float_(0.05)).at("min_samples", "int", nb::int_(1))
                        .at("simplify_segments", "bool", nb::bool_(true)).a("random_seed", nb::int_(13))
                        .at("sample_rows", "Optional[int]", nb::none()).stars("kwargs"),
                    [owner](nb::handle self, nb::handle dataset, nb::handle store, nb::handle features, nb::handle metric,
                            nb::handle threshold, nb::handle min_samples, nb::handle simplify, nb::handle seed,
                            nb::handle sample_rows, nb::dict kwargs) {
                        init_eda_pipeline(owner, self, dataset, store, features, metric, threshold, min_samples, simplify, seed,
                                          sample_rows, kwargs);
                    });
    pipeline.method("init_steps", Sig().self(), &init_eda_steps);
    // Hands out a copy, so editing the returned summary leaves the one in the store unchanged.
    pipeline.method("get_EDA_summary", Sig().self().returns("pd.DataFrame"),
                    [](nb::handle self) { return self.attr("store").attr("eda_summary").attr("copy")(); });
}

}  // namespace

// The imports come first because both classes take their bases from the module's attributes. The
// step class is stored in its holder during this run, before any pipeline can be built that needs
// it.
ZQ_MODULE(init_core_pipelines_eda_pipeline, "zorq_quorvel.core.pipelines.eda_pipeline") {
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    def_hellinger(m);
    ClassNs step(m, "GetEDASegmentsStep", "Step for finding EDA clusters");
    def_segments_step(step);
    segments_step_class.define(m, step.make_abc(nb::make_tuple(m.attr("Step"))));
    // Static, so the text behind the c_str() pointer given to ClassNs stays valid after this
    // function returns.
    static const std::string doc = std::string(
        "The Bias Exploratory Data Analysis (EDA) Pipeline.\n\n"
        "On Spark datasets with the Hellinger distance (a categorical target's default) the segment tree reads\n"
        "every row in Spark: each feature is binned once (a numeric one in one bin per distinct value where it\n"
        "holds at most 100, else between approximate percentiles, whose bounds are then the thresholds tried)\n"
        "and each tree level is one grouped count of the target's classes per node, feature and bin. The\n"
        "segments, their sizes and distances are those of the tree over the rows; the p-values compare each\n"
        "distance with 1000 random subsets drawn from the class counts (the same null distribution, other\n"
        "draws), and segment_mask holds None (the rows stay in Spark). Another distance reads the rows: ") +
        primitives::kRowsInProcessNote;
    ClassNs pipeline(m, "BiasEDAPipeline", doc.c_str());
    pipeline.attr("TYPE", nb::str("EDA"));
    def_pipeline(pipeline, m);
    m.attr("BiasEDAPipeline") = pipeline.make(nb::make_tuple(m.attr("Pipeline")));
}
