// Module zorq_quorvel.core.projects: the entry point of the core library.
//
// A project is the named container under which snapshots of datasets and
// models are made and key performance indicators of bias pipeline runs are
// gathered. It never writes to the store itself: it announces its creation
// and changes on the event bus, and the store's handlers record them (and
// give a new project its key before its constructor returns).
#include "core/db/events.h"
#include "core/projects.h"
#include "core/db/models/project.h"
#include "core/db/models/session.h"
#include "host/host.h"

using namespace zq;

namespace {

// The KPI keys in the order they are added and written.
const char *const kpi_counters[] = {"nr_issues_found", "nr_issues_tested", "nr_pipelines_run"};
// Each of these starts as an empty list. update_kpis keeps the first free of duplicates and
// appends whole KPI maps to the other two, one per call that brings one.
const char *const kpi_lists[] = {"types_pipeline_run", "data_pipeline_kpis", "debias_pipeline_kpis"};
// These values sit at the top level of the KPI map and are copied from one data pipeline's own KPI
// map, so that map has to carry all four names. The third one also decides whether a later run
// replaces the set.
const char *const data_headline_keys[] = {"percentage_fn_privileged", "percentage_fn_unprivileged",
                                          "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain"};
// The counterpart for debias pipelines: the first name is the one compared in update_kpis, and the
// three values are always copied together so that they describe the same run.
const char *const debias_headline_keys[] = {"decrease_in_diff_priv_unpriv_due_mislabel",
                                            "decrease_in_nr_customers_mislabeled_due_bias",
                                            "percentage_capture_additional_good_customers"};

// A new list of the items of any iterable.
nb::list as_list(nb::handle items) { return nb::list(items); }

// The event is looked up by its name on the events enum at the moment of the call, and the
// arguments travel as one tuple in the order given, so their order is part of the contract with
// the handlers.
void announce(const char *event_name, std::initializer_list<nb::handle> arguments) {
    nb::list call;
    for (nb::handle argument : arguments) call.append(argument);
    events::handle_event(events::events_enum.get().attr(event_name), nb::tuple(call));
}

// Only the presence of the key counts: a stored 0 or None stays as it is. The dict handle refers
// to the caller's own map, so the addition is visible there without a return value.
void add_missing(nb::dict kpis, const char *key, nb::handle value) {
    if (!kpis.contains(key)) kpis[key] = value;
}

// Every KPI key the map lacks, with its default, in the fixed order.
void complete_kpis(nb::dict kpis) {
    for (const char *key : kpi_counters) add_missing(kpis, key, nb::int_(0));
    // A new list is made for each key on each call, so two projects or two keys never append to
    // the same list.
    for (const char *key : kpi_lists) add_missing(kpis, key, nb::list());
    for (const char *key : data_headline_keys) add_missing(kpis, key, nb::int_(0));
    for (const char *key : debias_headline_keys) add_missing(kpis, key, nb::int_(0));
}

// Sets every attribute first and announces last, since the handlers of PROJECT_CREATED receive the
// project itself and may read any of it. A missing id is what marks a project as new; one rebuilt
// from a stored row comes with its id and is not announced again.
void init_project(nb::handle module, nb::handle self, nb::handle name, nb::handle id, nb::handle kpis,
                  nb::handle selection_criteria) {
    // Writes the underscored attribute rather than the property: the property's setter compares
    // with the old value, which does not exist yet, and would announce an update before the
    // project is complete.
    nb::setattr(self, "_name", name);
    nb::setattr(self, "id", id);
    const char *const managers[][2] = {{"snapshots", "SnapshotManager"},
                                       {"recommender_snapshots", "RecommenderSnapshotManager"},
                                       {"embeddings_snapshots", "EmbeddingsSnapshotManager"},
                                       {"timeseries_snapshots", "TimeseriesSnapshotManager"}};
    // The manager classes are read from the module at each construction, so a class replaced there
    // serves projects made afterwards. Each manager is handed the project while it has only its
    // name and id, so its constructor can't rely on the KPIs or the selection criteria.
    for (const auto &manager : managers) nb::setattr(self, manager[0], module.attr(manager[1])(self));
    nb::setattr(self, "run_validated", nb::bool_(false));
    // A non-empty map is used as it is and completed in place, so the caller's dict gains the
    // missing keys; None or an empty map gives a new dict. For example {"nr_issues_found": 3}
    // keeps its 3 and gains the other twelve of the thirteen keys.
    nb::dict kpi_map = truthy(kpis) ? nb::borrow<nb::dict>(kpis) : nb::dict();
    complete_kpis(kpi_map);
    nb::setattr(self, "kpis", kpi_map);
    nb::setattr(self, "_selection_criteria", selection_criteria);
    if (id.is_none()) announce("PROJECT_CREATED", {self});
}

// Stores a changed value and announces the change; an equal value changes nothing.
void set_announced(nb::handle /*module*/, nb::handle self, const char *attribute, nb::handle value) {
    // Uses Python's != and the truth of its result. Setting the name a project already has returns
    // here, so no event is sent. Otherwise the attribute is changed before the event, because the
    // handlers get only the project and must find the new value on it.
    if (!truthy(checked(PyObject_RichCompare(value.ptr(), self.attr(attribute).ptr(), Py_NE)))) return;
    nb::setattr(self, attribute, value);
    announce("PROJECT_UPDATED", {self});
}

// A project with id 3 and name churn reads <ZORQ:Project [3] "churn">; the name goes in as plain
// text, unlike in the notebook display.
std::string project_repr(nb::handle self) {
    return "<ZORQ:Project [" + zq::str(self.attr("id")) + "] \"" + zq::str(self.attr("name")) + "\">";
}

// The notebook display; the name is user text and is escaped.
std::string project_html(nb::handle self) {
    // Both values are turned into text before escaping, as html.escape works on strings: a name
    // a<b appears as a&lt;b, and an id of None as None.
    nb::object escape = imp("html.escape");
    return "\n<h3>" + zq::str(escape(nb::str(self.attr("name")))) + "</h3>\n<p>Project ID: " +
           str(escape(nb::str(self.attr("id")))) + "</p>\n";
}

// The stored KPI map (JSON text), or None when the record holds none.
nb::object stored_kpis(nb::handle record) {
    // A record without the attribute counts the same as one whose value is None. In both cases the
    // constructor then starts from the default KPIs.
    nb::object text = nb::getattr(record, "kpis", nb::none());
    if (text.is_none()) return nb::none();
    // Text that is not JSON raises here. Valid JSON that is not a map, such as [1], gives None and
    // hence the defaults.
    nb::object kpis = imp("json.loads")(text);
    return nb::isinstance<nb::dict>(kpis) ? kpis : nb::object(nb::none());
}

// Goes through `cls`, so a subclass gets instances of itself. Passing the row's id keeps the
// constructor from announcing a creation, so loading a stored project does not record it a second
// time.
nb::object from_record(nb::handle cls, nb::handle record) {
    return kw_call(cls, {}, {{"name", record.attr("name")}, {"_id", record.attr("id")}, {"_kpis", stored_kpis(record)},
                             {"selection_criteria", record.attr("selection_criteria")}});
}

// Takes only the name and id, and both must be present. The KPIs start at their defaults and the
// selection criteria at None, whatever else the map holds.
nb::object from_json(nb::handle cls, nb::handle record) {
    nb::object name = getitem(record, nb::str("name"));
    nb::object id = getitem(record, nb::str("id"));
    return kw_call(cls, {}, {{"name", name}, {"_id", id}});
}

// Two projects are equal when their names are, whatever their ids or KPIs. This must stay in step
// with __hash__, which hashes the name, because get_all_projects relies on both to keep one
// project per name.
bool project_equals(nb::handle, nb::handle self, nb::handle other) {
    if (!zq::isinstance(other, projects::project_class.get())) return false;
    return py_eq(self.attr("name"), other.attr("name"));
}

// Fetches the row by primary key within the caller's session, so the row belongs to that session.
// An id without a row gives None.
nb::object project_record(nb::handle module, nb::handle self, nb::handle session) {
    return session.attr("query")(module.attr("ProjectRecord")).attr("get")(self.attr("id"));
}

// Overwrites the project's headline values with those of one run; the array and `count` must
// belong together, as nothing marks the array's end.
void copy_keys(nb::dict kpis, nb::handle source, const char *const *keys, size_t count) {
    for (size_t position = 0; position < count; ++position) kpis[keys[position]] = getitem(source, nb::str(keys[position]));
}

// Whether the stored headline value is at most the new one.
bool improves(nb::dict kpis, nb::handle source, const char *key) {
    // Equality counts as an improvement: with 5 stored, a new 5 or 6 answers true and a new 3
    // false, so the later of two equal runs takes the headline.
    return truthy(checked(PyObject_RichCompare(kpis[key].ptr(), getitem(source, nb::str(key)).ptr(), Py_LE)));
}

// A plain project has neither (the methods answer None); a project subclass
// gives its own.
inline constexpr const char *kProjectPipelines =
    "a project subclass gives its initial and final pipelines with its own get_initial_pipeline and "
    "get_final_pipeline";

// Folds the results of pipeline runs into the project's totals and announces them once. Each
// argument may be left out, and an empty or zero one is skipped. When debias KPIs are given,
// `pipeline_object` is needed too, since it may be made the final pipeline.
void update_kpis(nb::handle /*module*/, nb::handle self, nb::handle types_pipeline_run, nb::handle nr_pipelines_run,
                 nb::handle nr_issues_found, nb::handle nr_issues_tested, nb::handle data_pipeline_kpis,
                 nb::handle debias_pipeline_kpis, nb::handle pipeline_object) {
    // This is the project's own map, not a copy, so each change below is at once visible through
    // `self.kpis`.
    nb::dict kpis = nb::borrow<nb::dict>(self.attr("kpis"));
    if (truthy(types_pipeline_run)) kpis["types_pipeline_run"].attr("extend")(types_pipeline_run);
    // Going through a set drops repeated types but keeps no order: ["data", "debias"] extended by
    // ["data"] ends with the two names in either order.
    kpis["types_pipeline_run"] = as_list(imp("builtins.set")(kpis["types_pipeline_run"]));
    // The counts are added to the stored totals, so callers pass the amount of this update and not
    // a running total: 4 stored and 3 given makes 7.
    const std::pair<const char *, nb::handle> counts[] = {
        {"nr_pipelines_run", nr_pipelines_run}, {"nr_issues_found", nr_issues_found}, {"nr_issues_tested", nr_issues_tested}};
    for (const auto &[key, amount] : counts)
        if (truthy(amount)) kpis[key] = checked(PyNumber_Add(kpis[key].ptr(), amount.ptr()));
    if (truthy(data_pipeline_kpis)) kpis["data_pipeline_kpis"].attr("append")(data_pipeline_kpis);
    if (truthy(debias_pipeline_kpis)) kpis["debias_pipeline_kpis"].attr("append")(debias_pipeline_kpis);
    if (truthy(debias_pipeline_kpis)) {
        const size_t count = std::size(debias_headline_keys);
        // In a plain project the method answers None, so each call with debias KPIs makes its
        // pipeline the final one and replaces the three headline values.
        if (!truthy(replaceable(self, "get_final_pipeline", kProjectPipelines)())) {
            pipeline_object.attr("assign_final")();
            copy_keys(kpis, debias_pipeline_kpis, debias_headline_keys, count);
        }
        // With a final pipeline in place, the new run takes over only if its first headline figure
        // is at least the stored one: 2 stored and 3 given replaces all three values, 1 given
        // leaves them.
        if (truthy(replaceable(self, "get_final_pipeline", kProjectPipelines)()) &&
            improves(kpis, debias_pipeline_kpis, "decrease_in_diff_priv_unpriv_due_mislabel")) {
            pipeline_object.attr("assign_final")();
            copy_keys(kpis, debias_pipeline_kpis, debias_headline_keys, count);
        }
    }
    if (truthy(data_pipeline_kpis)) {
        const size_t count = std::size(data_headline_keys);
        // The data side follows the same pattern with the initial pipeline, but only copies
        // figures and never touches `pipeline_object`. A plain project has no initial pipeline, so
        // the newest data run sets the headline.
        bool has_initial = truthy(replaceable(self, "get_initial_pipeline", kProjectPipelines)());
        if (!has_initial) copy_keys(kpis, data_pipeline_kpis, data_headline_keys, count);
        if (truthy(replaceable(self, "get_initial_pipeline", kProjectPipelines)()) &&
            improves(kpis, data_pipeline_kpis, "diff_priv_unpriv_due_mislabel"))
            copy_keys(kpis, data_pipeline_kpis, data_headline_keys, count);
    }
    // Comes after all changes, so the handlers see the finished totals. They receive the live map
    // and should treat it as the project's own.
    announce("PROJECT_KPIS_UPDATED", {self, kpis});
}

nb::object get_kpis(nb::handle self) { return kw_call(imp("json.dumps"), {self.attr("kpis")}, {{"indent", nb::int_(2)}}); }

// A list of maps becomes one row per map. An empty list or None still gives a frame, so the
// concatenation that follows can take both sides unconditionally.
nb::object kpi_frame(nb::handle records) {
    nb::object frame = imp("pandas.DataFrame");
    return truthy(records) ? frame.attr("from_dict")(records) : frame();
}

nb::object get_kpis_dataframe(nb::handle self) {
    nb::object kpis = self.attr("kpis");
    nb::object data = kpis.attr("get")("data_pipeline_kpis");
    nb::object debias = kpis.attr("get")("debias_pipeline_kpis");
    // Data rows come first, then debias rows. The columns are the union of both, and a cell whose
    // run lacks that key is filled with NaN.
    nb::object joined = imp("pandas.concat")(nb::make_tuple(kpi_frame(data), kpi_frame(debias)));
    // Each frame numbers its rows from 0, so the joined index would repeat; two data rows and
    // three debias rows become 0 to 4. The call works in place and returns None, hence `joined` is
    // returned separately.
    kw_call(joined.attr("reset_index"), {}, {{"drop", nb::bool_(true)}, {"inplace", nb::bool_(true)}});
    return joined;
}

// A data frame's summary is not kept per project; the method is a hook that
// records nothing.
void submit_data_summary(nb::handle module, nb::handle self) {
    module.attr("log").attr("info")("Data summaries are not recorded per project; project %s is unchanged.",
                                    self.attr("id"));
}

// The stored projects, one per name (the first record of each name in the
// store's order); projects marked deleted are left out.
nb::list get_all_projects(nb::handle module) {
    nb::object session = store::get_session();
    nb::object records = session.attr("query")(module.attr("ProjectRecord")).attr("all")();
    nb::object projects = imp("builtins.set")();
    nb::object project_class = projects::project_class.get();
    for (nb::handle record : records) {
        // Deleted rows are passed over before the names are compared, so a deleted project doesn't
        // hide a live one of the same name that comes later.
        if (truthy(nb::getattr(record, "deleted", nb::none()))) continue;
        nb::object project = from_record(project_class, record);
        if (!py_contains(projects, project)) projects.attr("add")(project);
    }
    // The list is in the set's order, not the store's, so callers must not read meaning into a
    // project's position.
    return as_list(projects);
}

// Loads all the stored projects and compares names, so its cost grows with the store. Only the
// exact name matches.
nb::object open_project(nb::handle module, nb::handle name, nb::handle create_if_missing) {
    for (nb::handle project : get_all_projects(module))
        if (py_eq(project.attr("name"), name)) return nb::borrow(project);
    // Passing the name alone leaves the id None, which is what makes the constructor announce the
    // new project and so get it stored.
    if (truthy(create_if_missing)) return projects::project_class.get()(name);
    raise(nb::handle(PyExc_FileNotFoundError), "No existing project '" + zq::str(name) + "'");
}

// ------------------------------------------------------------ binding

void def_construction(ClassNs &ns, nb::handle module) {
    // The lambdas below hold this owning reference, so the module lives as long as the methods
    // that read its attributes at each call.
    nb::object owner = nb::borrow(module);
    // The names _id and _kpis are what from_record and from_json pass by keyword, so a change here
    // has to be made there too.
    ns.method("__init__",
              Sig().self().at("name", "str").at("_id", "Optional[str]", nb::none())
                  .at("_kpis", "Optional[dict]", nb::none()).at("selection_criteria", "Optional[str]", nb::none()),
              [owner](nb::handle self, nb::handle name, nb::handle id, nb::handle kpis, nb::handle criteria) {
                  init_project(owner, self, name, id, kpis, criteria);
              });
    ns.property_rw("name", "new_value", [](nb::handle self) { return self.attr("_name"); },
                   [owner](nb::handle self, nb::handle value) { set_announced(owner, self, "_name", value); });
    ns.property_rw("selection_criteria", "new_value", [](nb::handle self) { return self.attr("_selection_criteria"); },
                   [owner](nb::handle self, nb::handle value) { set_announced(owner, self, "_selection_criteria", value); });
}

void def_identity(ClassNs &ns, nb::handle module) {
    nb::object owner = nb::borrow(module);
    ns.method("__repr__", Sig().self(), &project_repr);
    ns.method("_repr_html_", Sig().self(), &project_html);
    ns.classmethod("from_record", Sig().cls().at("record", "ProjectRecord"),
                   &from_record);
    ns.classmethod("from_json", Sig().cls().at("record", "Dict[str, Any]"),
                   &from_json);
    // The hash follows the current name, so a project must not be renamed while it is in a set or
    // serves as a dict key, or it will no longer be found there.
    ns.method("__hash__", Sig().self(), [](nb::handle self) { return nb::hash(self.attr("_name")); });
    ns.method("__eq__", Sig().self().a("o"),
              [owner](nb::handle self, nb::handle other) { return project_equals(owner, self, other); });
    ns.method("_get_project_record", Sig().self().a("session"),
              [owner](nb::handle self, nb::handle session) { return project_record(owner, self, session); });
}

void def_kpis(ClassNs &ns, nb::handle module) {
    nb::object owner = nb::borrow(module);
    // These empty bodies answer None, which steers update_kpis to replace the headline values on
    // each run; a subclass that returns a pipeline switches on the comparison.
    ns.method("get_initial_pipeline", Sig().self(), [](nb::handle) {});
    ns.method("get_final_pipeline", Sig().self(), [](nb::handle) {});
    ns.method("update_kpis",
              Sig().self().a("types_pipeline_run", nb::none()).a("nr_pipelines_run", nb::none())
                  .a("nr_issues_found", nb::none()).a("nr_issues_tested", nb::none())
                  .a("data_pipeline_kpis", nb::none()).a("debias_pipeline_kpis", nb::none())
                  .a("pipeline_object", nb::none()),
              [owner](nb::handle self, nb::handle types, nb::handle runs, nb::handle found, nb::handle tested,
                      nb::handle data, nb::handle debias, nb::handle pipeline) {
                  update_kpis(owner, self, types, runs, found, tested, data, debias, pipeline);
              });
    ns.method("get_kpis", Sig().self().returns("str"), &get_kpis);
    ns.method("get_kpis_dataframe", Sig().self().returns("pd.DataFrame"),
              &get_kpis_dataframe);
    ns.method("submit_data_summary", Sig().self().at("data", "pd.DataFrame"),
              [owner](nb::handle self, nb::handle) { submit_data_summary(owner, self); });
}

const char *const OPEN_DOC =
    "Open the stored project of that name, or create it.\n\n"
    "Parameters:\n"
    "    name: the project's name, unique among the stored projects that are not deleted.\n"
    "    create_if_missing=True: create and store a new project when none has the name; with False,\n"
    "        a missing project is a FileNotFoundError.\n\n"
    "Returns the Project. Its `snapshots` manager creates snapshots (`project.snapshots.create(\n"
    "name=..., dataset=..., model=...)`) and lists them. The store is the SQLite file in the per-user\n"
    "data folder, or the database that the environment variable ZORQ_QUORVEL_DSN names.";

void def_functions(nb::module_ &m) {
    nb::object owner = m;
    m.attr("open") = fn(m, "open", Sig().at("name", "str").at("create_if_missing", "bool", nb::bool_(true)).returns("Project"),
                        [owner](nb::handle name, nb::handle create) { return open_project(owner, name, create); },
                        {"", "", OPEN_DOC});
    m.attr("get_all_projects") = fn(m, "get_all_projects", Sig().returns("List[Project]"),
                                    [owner]() { return get_all_projects(owner); },
                                    {"", "", "The stored projects, one per name."});
}

}  // namespace

// Runs the same code as the Python `open`, so C++ callers get the same lookup, creation and error.
nb::object zq::projects::open(nb::handle name, bool create_if_missing) {
    nb::object module = projects_module.get();
    return open_project(module, name, nb::bool_(create_if_missing));
}

ZQ_MODULE(init_core_projects, "zorq_quorvel.core.projects") {
    m.attr("json") = imp("json");
    m.attr("pd") = imp("pandas");
    from_import(m, "zorq_quorvel.core.charting", {"generate_summary_histograms"});
    from_import(m, "zorq_quorvel.core.db.events", {"Events", "handle_event"});
    // Read back from the module by project_record and get_all_projects at each call, so a
    // replacement set here takes effect there.
    m.attr("ProjectRecord") = store::project_table.get();
    from_import(m, "zorq_quorvel.core.db.models", {"get_session"});
    // The four manager names imported here must match the table in init_project, which looks them
    // up on this module.
    from_import(m, "zorq_quorvel.core.snapshots.embeddings_snapshots", {"EmbeddingsSnapshotManager"});
    from_import(m, "zorq_quorvel.core.snapshots.recommender_snapshots", {"RecommenderSnapshotManager"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshots", {"SnapshotManager"});
    from_import(m, "zorq_quorvel.core.snapshots.timeseries_snapshot", {"TimeseriesSnapshotManager"});
    m.attr("log") = logger("zorq_quorvel.core.projects");
    ClassNs ns(m, "Project", "A named container of snapshots and key performance indicators.");
    def_construction(ns, m);
    def_identity(ns, m);
    def_kpis(ns, m);
    // Equality checks, get_all_projects and opening a project fetch the class from this object, so
    // it must be defined before any of them runs.
    projects::project_class.define(m, ns.make());
    def_functions(m);
    set_all(m, {"open", "get_all_projects"});
}
