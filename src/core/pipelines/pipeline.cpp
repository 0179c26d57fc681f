// Module zorq_quorvel.core.pipelines.pipeline: the base class of every
// analysis pipeline, and the states a pipeline passes through.
//
// A pipeline runs its steps in order over one shared store; an element of the
// step list that is itself a pipeline runs as a phase in the parent's store.
// Steps report their findings on the pipeline through the add_* operations.
// Every hook (init_steps, a step's execute, a phase's run) is called through
// attribute lookup, so Python subclasses override them as usual.
#include "core/store.h"
#include "core/pipelines/pipeline.h"
#include "host/class_hooks.h"
#include "host/host.h"
#include "host/unused_keywords.h"

#include <vector>

using namespace zq;

namespace {

nb::object state_member(nb::handle, const char *name) { return pipelines::pipeline_state_enum.get().attr(name); }

// ------------------------------------------------------------ construction

// TYPE title-cased without hyphens, "Pipeline", and a number from 1 to 999
// drawn from NumPy's global generator, zero-padded to four digits.
nb::object default_pipeline_name(nb::handle self) {
    nb::object kind = self.attr("TYPE").attr("title")().attr("replace")("-", "");
    nb::object number = imp("numpy.random.randint")(1, 1000);
    return kind + nb::str("Pipeline") + imp("builtins.format")(number, "04");
}

// The store passed in, a child of the store to inherit, the one a subclass
// set before calling the base initialiser, or a new one.
nb::object choose_store(nb::handle self, nb::handle store, nb::handle inherit_store) {
    if (truthy(store)) return nb::borrow(store);
    if (truthy(inherit_store)) return kw_call(pipeline_store::store_class.get(), {}, {{"parent_store", inherit_store}});
    if (!nb::hasattr(self, "store")) return pipeline_store::store_class.get()();
    return self.attr("store");
}

// ------------------------------------------------------------ the caller's keywords

// The attributes under which a pipeline, or one of its steps, holds the
// measures or metrics it computes: the names a threshold lookup may give,
// and the keywords the measures read.
const char *const MEASURE_LISTS[] = {"drift_measures", "concept_drift_measures", "measures_list", "metrics_list"};

// The measure lists `holder` keeps (lists or tuples only: a name there may
// hold anything else in a subclass).
std::vector<nb::object> measure_lists(nb::handle holder) {
    std::vector<nb::object> lists;
    for (const char *attribute : MEASURE_LISTS) {
        nb::object held = nb::getattr(holder, attribute, nb::none());
        if (PyList_Check(held.ptr()) || PyTuple_Check(held.ptr())) lists.push_back(held);
    }
    return lists;
}

// What holds the pipeline's measures: the pipeline and its steps so far.
std::vector<nb::object> measure_holders(nb::handle self, nb::handle steps) {
    std::vector<nb::object> holders{nb::borrow(self)};
    if (PyList_Check(steps.ptr()) || PyTuple_Check(steps.ptr()))
        for (nb::handle step : steps) holders.push_back(nb::borrow(step));
    return holders;
}

// The measure lists whose keywords a drift pipeline hands its further
// keywords to.
const char *const KEYWORD_MEASURES[] = {"drift_measures", "concept_drift_measures"};

bool holds_keyword_measures(nb::handle holder) {
    for (const char *attribute : KEYWORD_MEASURES) {
        nb::object held = nb::getattr(holder, attribute, nb::none());
        if (PyList_Check(held.ptr()) || PyTuple_Check(held.ptr())) return true;
    }
    return false;
}

bool keeps_keywords(nb::handle holder) { return PyDict_Check(nb::getattr(holder, "kwargs", nb::none()).ptr()); }

// The keywords the pipeline's construction reads: every __init__ of its
// class and bases, and those of the measures it and its steps hold. False
// when what the keywords reach is not known here: a step that keeps them
// for what it builds later (a segment tree), a pipeline that keeps them for
// the steps it builds at run time and holds no measures to judge them by,
// or a measure that shows no signature. Those judge the keywords themselves.
bool known_keywords(nb::handle self, nb::handle steps, nb::set known) {
    if (keeps_keywords(self) && !holds_keyword_measures(self)) return false;
    for (nb::handle klass : self.type().attr("__mro__")) {
        nb::object own = nb::borrow(klass).attr("__dict__").attr("get")("__init__");
        if (!own.is_none() && !add_keyword_parameters(own, 1, known)) return false;
    }
    for (const nb::object &holder : measure_holders(self, steps)) {
        if (!holder.is(self) && keeps_keywords(holder)) return false;
        for (const nb::object &measures : measure_lists(holder))
            for (nb::handle measure : measures)
                if (PyCallable_Check(measure.ptr()) && !add_keyword_parameters(measure, 2, known)) return false;
    }
    return true;
}

// The name of a measure as a threshold lookup gives it.
nb::object measure_name(nb::handle measure) {
    if (nb::isinstance<nb::str>(measure)) return nb::borrow(measure);
    return nb::getattr(measure, "__name__", nb::none());
}

// A step's own default lookup, the DEFAULT_THRESHOLD_LOOKUP of the step's
// module, which the caller never wrote: it holds the bounds of every metric
// the step may compute, and one without an entry is computed and stored but
// not tested, so a key of it that names no metric of the step is no typo.
bool default_lookup_of(nb::handle holder, nb::handle lookup) {
    nb::object module_name = nb::getattr(holder.type(), "__module__", nb::none());
    if (!PyUnicode_Check(module_name.ptr())) return false;
    nb::object module = imp("sys.modules").attr("get")(module_name);
    if (module.is_none()) return false;
    nb::object defaults = nb::getattr(module, "DEFAULT_THRESHOLD_LOOKUP", nb::none());
    return PyDict_Check(defaults.ptr()) && py_eq(defaults, lookup);
}

// A threshold lookup that names no measure of the pipeline is refused: its
// interval would be dropped unseen, and the measure it meant tested at the
// default interval. Only measure lists that name something judge it: a step
// that keeps an empty list tests whatever the store holds.
void require_known_lookup(nb::handle self, nb::handle steps) {
    // the pipeline's lookup, or that of a step built with the pipeline (a
    // segment search step keeps the lookup and the measures it was given)
    std::vector<nb::object> holders = measure_holders(self, steps);
    nb::object lookup;
    for (const nb::object &holder : holders) {
        nb::object held = nb::getattr(holder, "threshold_lookup", nb::none());
        if (PyDict_Check(held.ptr()) && PyDict_Size(held.ptr()) > 0 && !default_lookup_of(holder, held)) {
            lookup = held;
            break;
        }
    }
    if (!lookup.is_valid()) return;
    nb::list names;
    bool held = false;
    for (const nb::object &holder : holders)
        for (const nb::object &measures : measure_lists(holder)) {
            held = held || py_len(measures) > 0;
            for (nb::handle measure : measures) {
                nb::object name = measure_name(measure);
                if (!name.is_none() && !py_contains(names, name)) names.append(name);
            }
        }
    if (!held) return;
    for (nb::handle key : lookup) {
        if (py_contains(names, key)) continue;
        nb::list shown;
        for (nb::handle name : names) shown.append(nb::str(zq::repr(name).c_str()));
        raise_value_error(zq::str(self.type().attr("__name__")) + "(): threshold_lookup names " + zq::repr(key) +
                          ", which is no measure of the pipeline. The measures it tests are: " +
                          zq::str(nb::str(", ").attr("join")(shown)) + ".");
    }
}

// The further keywords that reached the base constructor, which no
// constructor of the chain named: named in a warning unless something the
// pipeline holds reads them.
void check_further_keywords(nb::handle self, nb::handle steps, nb::dict further) {
    if (further.size() == 0 || KeywordsPassedOn::active()) return;
    nb::set known;
    if (!known_keywords(self, steps, known)) return;
    warn_unused_keywords(zq::str(self.type().attr("__name__")), further, known);
}

}  // namespace

void pipelines::warn_keywords_no_measure_reads(nb::handle self, nb::dict further) {
    if (further.size() == 0 || KeywordsPassedOn::active()) return;
    nb::set known;
    for (const nb::object &measures : measure_lists(self))
        for (nb::handle measure : measures)
            if (PyCallable_Check(measure.ptr()) && !add_keyword_parameters(measure, 2, known)) return;
    nb::dict unread;
    for (auto [name, value] : further)
        if (!known.contains(name)) unread[name] = value;
    if (unread.size() == 0) return;
    // the constructor's own names are no keyword of the measures, but the
    // nearest a misspelt one often is
    nb::set offered = nb::borrow<nb::set>(checked(PySet_New(known.ptr())));
    if (!add_keyword_parameters(self.type().attr("__init__"), 1, offered)) offered = known;
    warn_unused_keywords(zq::str(self.type().attr("__name__")), unread, offered);
}

namespace {

void init_pipeline(nb::handle module, nb::handle self, nb::handle name, nb::handle steps, nb::handle store,
                   nb::handle inherit_store, nb::handle parent_pipeline, nb::handle record_to_db,
                   nb::handle issue_storage_limit, nb::dict further) {
    if (!KeywordsPassedOn::active()) require_known_lookup(self, steps);
    check_further_keywords(self, steps, further);
    nb::setattr(self, "name", truthy(name) ? nb::borrow(name) : default_pipeline_name(self));
    nb::setattr(self, "steps", steps);
    nb::object chosen = choose_store(self, store, inherit_store);
    nb::setattr(self, "store", chosen);
    chosen.attr("set_pipeline")(self);

    nb::setattr(self, "state", state_member(module, "IDLE"));
    nb::setattr(self, "deleted", nb::bool_(false));
    nb::setattr(self, "child_pipelines", nb::list());
    // a random identifier singles out one live pipeline, so that a phase's
    // parent_id finds its own parent in the registry
    nb::object identifier = nb::str(imp("uuid.uuid4")());
    nb::setattr(self, "id", identifier);
    nb::setattr(self, "log", module.attr("logger").attr("getChild")(self.attr("name")));
    nb::setattr(self, "parent_id", parent_pipeline.is_none() ? nb::none() : nb::object(parent_pipeline.attr("id")));
    nb::setattr(self, "start_date", nb::none());
    nb::setattr(self, "record_to_db", record_to_db);
    nb::setattr(self, "issues", nb::list());
    nb::setattr(self, "dataissues", nb::list());
    nb::setattr(self, "aggregate_issues", nb::list());
    nb::setattr(self, "segments", nb::list());
    nb::setattr(self, "issue_storage_limit", issue_storage_limit);
    if (!nb::hasattr(self, "model")) nb::setattr(self, "model", nb::none());

    nb::object registry = module.attr("_pipelines_by_id");
    if (PyObject_SetItem(registry.ptr(), self.attr("id").ptr(), self.ptr()) < 0) throw nb::python_error();
}

// ------------------------------------------------------------ lineage

nb::object parent_pipeline(nb::handle module, nb::handle self) {
    nb::object parent_id = self.attr("parent_id");
    if (parent_id.is_none()) return nb::none();
    return module.attr("_pipelines_by_id").attr("get")(parent_id);
}

nb::object algorithm_class_name(nb::handle self) {
    nb::object model = self.attr("model");
    if (!model.is_none()) return nb::getattr(model, "NAME", nb::str("Unknown"));
    nb::object parent = self.attr("parent");
    if (!parent.is_none()) return parent.attr("get_algorithm_class_name")();
    return nb::none();
}

void init_steps(nb::handle self) {
    if (!truthy(self.attr("steps"))) raise(nb::handle(PyExc_NotImplementedError), "Pipeline must define steps");
}

void delete_pipeline(nb::handle self) {
    nb::setattr(self, "deleted", nb::bool_(true));
    nb::object children = self.attr("child_pipelines");
    nb::list names;
    for (nb::handle child : children) {
        child.attr("delete")();
        names.append(child.attr("name"));
    }
    if (nb::len(names) == 0) return;
    nb::object joined = nb::str(", ").attr("join")(names);
    self.attr("log").attr("warning")(nb::str("Also deleted child pipelines: ") + joined);
}

nb::object undelete_pipeline(nb::handle self, nb::handle data_pipeline_id) {
    if (py_eq(data_pipeline_id, self.attr("id"))) {
        nb::setattr(self, "deleted", nb::bool_(false));
        return nb::borrow(self);
    }
    for (nb::handle child : self.attr("child_pipelines")) {
        nb::object found = child.attr("undelete")(data_pipeline_id);
        if (truthy(found)) return found;
    }
    return nb::none();
}

// ------------------------------------------------------------ results

// store.get(key, {}): a new empty mapping on every call without the value
nb::object store_mapping(nb::handle self, const char *key) { return self.attr("store").attr("get")(key, nb::dict()); }

// Appends to one of the uncapped result lists.
void append_result(nb::handle self, const char *results, nb::handle record) {
    self.attr(results).attr("append")(record);
}

void add_issue(nb::handle self, nb::handle issue) {
    nb::object issues = self.attr("issues");
    if (py_gt(self.attr("issue_storage_limit"), nb::int_(py_len(issues)))) issues.attr("append")(issue);
}

// The position of the first stored segment of every business rule, kept on
// the pipeline (which pickles with it) as a dict of three named entries: the
// segment list, its length when indexed, and {rule: position}. The index is
// rebuilt from the list whenever the list is another object or its length is
// not the one indexed (a run cleared it, a caller appended to it), so it
// always describes the list.
const char *const SEGMENT_INDEX = "_segment_index";

// Whether a business rule can key the index (a rule that cannot be hashed
// takes the scan).
bool hashable(nb::handle rule) {
    if (PyObject_Hash(rule.ptr()) != -1) return true;
    PyErr_Clear();
    return false;
}

const char *const INDEXED_SEGMENTS = "segments", *const INDEXED_LENGTH = "length", *const RULE_POSITIONS = "positions";

nb::dict segment_index(nb::handle self, nb::handle segments) {
    nb::object held = nb::getattr(self, SEGMENT_INDEX, nb::none());
    Py_ssize_t length = py_len(segments);
    if (nb::isinstance<nb::dict>(held)) {
        nb::dict index = nb::borrow<nb::dict>(held);
        if (index.contains(INDEXED_SEGMENTS) && index[INDEXED_SEGMENTS].is(segments) && index.contains(INDEXED_LENGTH) &&
            py_eq(index[INDEXED_LENGTH], nb::int_(length)) && index.contains(RULE_POSITIONS) &&
            nb::isinstance<nb::dict>(index[RULE_POSITIONS]))
            return nb::borrow<nb::dict>(index[RULE_POSITIONS]);
    }
    nb::dict positions;
    Py_ssize_t position = 0;
    for (nb::handle existing : nb::list(segments)) {
        nb::object rule = existing.attr("business_rule");
        if (hashable(rule) && !positions.contains(rule)) positions[rule] = nb::int_(position);
        ++position;
    }
    nb::dict index;
    index[INDEXED_SEGMENTS] = segments;
    index[INDEXED_LENGTH] = nb::int_(length);
    index[RULE_POSITIONS] = positions;
    nb::setattr(self, SEGMENT_INDEX, index);
    return positions;
}

// The first stored segment with an equal business rule, or None.
nb::object stored_segment(nb::handle segments, nb::dict positions, nb::handle rule) {
    if (hashable(rule)) {
        if (!positions.contains(rule)) return nb::none();
        nb::object existing = getitem(segments, positions[rule]);
        if (py_eq(existing.attr("business_rule"), rule)) return existing;
    }
    for (nb::handle existing : nb::list(segments))
        if (py_eq(existing.attr("business_rule"), rule)) return nb::borrow(existing);
    return nb::none();
}

void record_indexed_length(nb::handle self, Py_ssize_t length) {
    nb::object held = self.attr(SEGMENT_INDEX);
    held[INDEXED_LENGTH] = nb::int_(length);
}

// The first stored segment with the same business rule takes the new one's
// tags; otherwise the new segment is stored.
nb::object add_segment(nb::handle self, nb::handle segment) {
    nb::object segments = self.attr("segments");
    nb::object rule = segment.attr("business_rule");
    nb::dict positions = segment_index(self, segments);
    nb::object existing = stored_segment(segments, positions, rule);
    if (!existing.is_none()) {
        existing.attr("tags").attr("update")(segment.attr("tags"));
        return existing.attr("name");
    }
    Py_ssize_t position = py_len(segments);
    segments.attr("append")(segment);
    if (hashable(rule)) positions[rule] = nb::int_(position);
    record_indexed_length(self, py_len(segments));
    return segment.attr("name");
}

void add_tag(nb::handle self, nb::handle tag) {
    nb::object store = self.attr("store");
    store.attr("set_default")("tags", nb::list());
    store.attr("tags").attr("append")(tag);
}

nb::object pipeline_repr(nb::handle self) {
    return nb::str("<") + nb::str(self.attr("name")) + nb::str(" (") + nb::str(self.attr("id")) + nb::str(")>");
}

// A pipeline without an issue frame of its own presents an empty one.
nb::object empty_issue_frame() { return imp("pandas.DataFrame")(); }

// ------------------------------------------------------------ running

void run_phase(nb::handle self, nb::handle phase) {
    nb::object log = self.attr("log");
    log.attr("info")(nb::str("Start Phase ") + nb::str(phase.attr("name")));
    if (!truthy(phase.attr("parent_id"))) {
        nb::object own_id = self.attr("id");
        nb::setattr(phase, "parent_id", truthy(own_id) ? own_id : nb::object(self.attr("parent_id")));
    }
    nb::setattr(phase, "store", self.attr("store"));
    phase.attr("run")();
    log.attr("info")(nb::str("Completed Phase ") + nb::str(phase.attr("name")));
}

// Walks the step list itself by position, so steps appended during the run
// are executed as well.
void run_steps(nb::handle module, nb::handle self) {
    nb::object pipeline_type = pipelines::pipeline_class.get();
    nb::object steps = self.attr("steps");
    for (Py_ssize_t position = 0; position < py_len(steps); ++position) {
        nb::object step = getitem(steps, position);
        if (zq::isinstance(step, pipeline_type))
            run_phase(self, step);
        else
            step.attr("execute")(self.attr("log"), self);
    }
    nb::setattr(self, "state", state_member(module, "COMPLETE"));
}

void run_pipeline(nb::handle module, nb::handle self) {
    replaceable(self, "init_steps", kSubclassHook)();
    self.attr("log").attr("info")("Starting pipeline");
    nb::setattr(self, "start_date", imp("datetime.datetime").attr("now")(imp("datetime.timezone.utc")));
    nb::setattr(self, "state", state_member(module, "RUNNING"));
    for (const char *results : {"issues", "dataissues", "segments", "aggregate_issues"})
        self.attr(results).attr("clear")();
    try {
        run_steps(module, self);
    } catch (...) {
        if (py_eq(self.attr("state"), state_member(module, "RUNNING")))
            nb::setattr(self, "state", state_member(module, "FAILED"));
        throw;
    }
    if (py_eq(self.attr("state"), state_member(module, "RUNNING")))
        nb::setattr(self, "state", state_member(module, "FAILED"));
    self.attr("log").attr("info")("Completed pipeline");
}

}  // namespace

void pipelines::run_pipeline(nb::handle self) { ::run_pipeline(pipeline_module.get(), self); }
void pipelines::add_issue(nb::handle pipeline, nb::handle issue) { ::add_issue(pipeline, issue); }
void pipelines::add_dataissue(nb::handle pipeline, nb::handle issue) { append_result(pipeline, "dataissues", issue); }
void pipelines::add_aggregate_issue(nb::handle pipeline, nb::handle aggregate) {
    append_result(pipeline, "aggregate_issues", aggregate);
}
nb::object pipelines::add_segment(nb::handle pipeline, nb::handle segment) { return ::add_segment(pipeline, segment); }
void pipelines::add_tag(nb::handle pipeline, nb::handle tag) { ::add_tag(pipeline, tag); }

namespace {

// ------------------------------------------------------------ pickling

nb::object pipeline_state(nb::handle self) {
    nb::dict state = nb::borrow<nb::dict>(self.attr("__dict__").attr("copy")());
    if (state.contains("log")) state.attr("pop")("log");
    return state;
}

void restore_pipeline(nb::handle module, nb::handle self, nb::handle state) {
    if (py_contains(state, nb::str("name")))
        state["log"] = module.attr("logger").attr("getChild")(getitem(state, nb::str("name")));
    self.attr("__dict__").attr("update")(state);
}

// ------------------------------------------------------------ binding

void def_construction(ClassNs &pipeline, nb::handle module, nb::handle default_limit) {
    nb::object owner = nb::borrow(module);
    pipeline.method("__init__",
                    Sig().self()
                        .at("name", "str", nb::none())
                        .at("steps", "Optional[List[Union[Pipeline, Step]]]", nb::none())
                        .at("store", "Store", nb::none())
                        .at("inherit_store", "Store", nb::none())
                        .at("parent_pipeline", "Optional[Pipeline]", nb::none())
                        .at("record_to_db", "bool", nb::bool_(true))
                        .at("issue_storage_limit", "int", nb::borrow(default_limit))
                        .stars("kwargs"),
                    [owner](nb::handle self, nb::handle name, nb::handle steps, nb::handle store, nb::handle inherit,
                            nb::handle parent, nb::handle record_to_db, nb::handle limit, nb::dict further) {
                        init_pipeline(owner, self, name, steps, store, inherit, parent, record_to_db, limit, further);
                    });
    pipelines::pipeline_init.keep(pipeline.get("__init__"));
    pipeline.method("default_pipeline_name", Sig().self().returns("str"),
                    &default_pipeline_name);
    pipeline.property("parent", [owner](nb::handle self) { return parent_pipeline(owner, self); });
    pipeline.method("init_steps", Sig().self(), &init_steps);
}

void def_lifecycle(ClassNs &pipeline, nb::handle module) {
    nb::object owner = nb::borrow(module);
    pipeline.method("delete", Sig().self(), &delete_pipeline);
    pipeline.method("undelete", Sig().self().at("data_pipeline_id", "str"),
                    &undelete_pipeline);
    pipeline.method("run", Sig().self(), [owner](nb::handle self) { run_pipeline(owner, self); });
    pipeline.method("__repr__", Sig().self(), &pipeline_repr);
    pipeline.method("__getstate__", Sig().self(), &pipeline_state);
    pipeline.method("__setstate__", Sig().self().a("state"),
                    [owner](nb::handle self, nb::handle state) { restore_pipeline(owner, self, state); });
}

void def_getters(ClassNs &pipeline) {
    pipeline.method("get_metrics_for_pipeline", Sig().self().returns("Dict[str, List]"),
                    [](nb::handle self) { return store_mapping(self, "computed_metrics"); });
    pipeline.method("get_diff_metrics", Sig().self(),
                    [](nb::handle self) { return store_mapping(self, "diff_metrics"); });
    pipeline.method("get_protected_metrics", Sig().self(),
                    [](nb::handle self) { return store_mapping(self, "protected_metrics"); });
    pipeline.method("get_algorithm_class_name", Sig().self(),
                    &algorithm_class_name);
    pipeline.method("get_issues", Sig().self().returns("pd.DataFrame"), [](nb::handle) { return empty_issue_frame(); });
    pipeline.method("get_issues_output", Sig().self(), [](nb::handle self) { return self.attr("issues"); });
    pipeline.method("get_dataissues_output", Sig().self(), [](nb::handle self) { return self.attr("dataissues"); });
    pipeline.method("get_segments", Sig().self(), [](nb::handle self) { return self.attr("segments"); });
    pipeline.method("get_aggregate_issues", Sig().self(),
                    [](nb::handle self) { return self.attr("aggregate_issues"); });
}

void def_collectors(ClassNs &pipeline) {
    pipeline.method("add_issue", Sig().self().at("aissue", "Issue"),
                    &add_issue);
    pipeline.method("add_dataissue", Sig().self().at("aissue", "DataIssue"), &pipelines::add_dataissue);
    pipeline.method("add_aggregate_issue", Sig().self().at("aIssueAggregate", "IssueAggregate"),
                    &pipelines::add_aggregate_issue);
    pipeline.method("add_segment", Sig().self().at("segment", "Segment").returns("str"),
                    &add_segment);
    pipeline.method("add_tag", Sig().self().at("tag", "str"),
                    &add_tag);
}

void def_module_objects(nb::module_ &m) {
    from_import(m, "zorq_quorvel.core.store", {"Store"});
    from_import(m, "zorq_quorvel.core.issues",
                {"DEFAULT_ISSUE_LIMIT", "DataIssue", "Issue", "IssueAggregate", "Segment"});
    m.attr("logger") = logger("zorq_quorvel.core.pipelines.pipeline");
    m.attr("_pipelines_by_id") = imp("weakref.WeakValueDictionary")();
    pipelines::pipeline_state_enum.define(m, make_enum(m, "PipelineState",
                                                       {{"IDLE", nb::int_(0)},
                                                        {"RUNNING", nb::int_(1)},
                                                        {"FAILED", nb::int_(2)},
                                                        {"COMPLETE", nb::int_(3)}}));
}

}  // namespace

ZQ_MODULE(init_core_pipelines_pipeline, "zorq_quorvel.core.pipelines.pipeline") {
    def_module_objects(m);
    ClassNs pipeline(m, "Pipeline", "An ordered run of steps and phases over one shared store.");
    pipeline.attr("TYPE", nb::str("base"));
    nb::dict annotations;
    annotations["TYPE"] = imp("builtins.str");
    pipeline.attr("__annotations__", annotations);
    def_construction(pipeline, m, m.attr("DEFAULT_ISSUE_LIMIT"));
    def_lifecycle(pipeline, m);
    def_getters(pipeline);
    def_collectors(pipeline);
    pipelines::pipeline_class.define(m, pipeline.make());
}
