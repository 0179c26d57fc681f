// Module zorq_quorvel.core.issues.issues: the result records of every scan and
// pipeline (issues, issue aggregates, segments) and their builders.
#include "core/issues/builder_support.h"
#include "core/issues/issues.h"

using namespace zq;

namespace {

// ------------------------------------------------------------ masks

// Whether `module` is already loaded: a mask of one of its types can only
// exist once it is.
bool is_loaded(const char *module) { return PyDict_GetItemString(PyImport_GetModuleDict(), module) != nullptr; }

// The number of True entries of a list of bools, or an invalid handle for a
// list that holds anything else.
nb::object count_of_true_in_list(nb::handle mask) {
    // Uses the unchecked list macros, so the caller must have made sure that this is a list. The
    // items are borrowed references, and no Python code runs inside the loop that could change the
    // list under it.
    Py_ssize_t length = PyList_GET_SIZE(mask.ptr());
    long long count = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyObject *item = PyList_GET_ITEM(mask.ptr(), i);
        // Compared by identity, since True and False are single objects. An integer 1 is not True
        // here and makes the function give up, which leaves the mixed list to sum().
        if (item == Py_True)
            ++count;
        else if (item != Py_False)
            return nb::object();
    }
    return nb::steal(PyLong_FromLongLong(count));
}

// The sum of a mask's entries, as the interpreter's sum() gives it. A list of
// bools (the common case) is counted here, a one-dimensional boolean array or
// series by NumPy in one call; anything else goes through sum() itself.
nb::object mask_sum(nb::handle mask) {
    // Lists of exactly this type only: a subclass may define its own iteration, which sum()
    // respects and direct access to the items would bypass.
    if (PyList_CheckExact(mask.ptr())) {
        nb::object count = count_of_true_in_list(mask);
        if (count.is_valid()) return count;
        // A list such as [True, 2] lands here and gives 3, so weights and counts are added up, not
        // just counted.
        return imp("builtins.sum")(mask);
    }
    // The loaded test comes first so that a mask of another type does not cause NumPy to be
    // imported merely to be compared with its array class. Arrays of other shapes or types fall
    // through to sum(), which adds a two-dimensional array row by row.
    if (is_loaded("numpy") && zq::isinstance(mask, imp("numpy.ndarray"))) {
        // sum() over an array adds NumPy scalars, so its result is NumPy's
        if (nb::cast<int>(mask.attr("ndim")) == 1 && mask.attr("dtype").attr("kind").equal(nb::str("b")))
            return mask.attr("sum")();
    }
    // A series with another dtype, the nullable boolean one included, is left to sum() below.
    if (is_loaded("pandas") && zq::isinstance(mask, imp("pandas.Series"))) {
        // iterating a boolean series yields the interpreter's bools, so the
        // count is a plain int
        if (mask.attr("dtype").equal(nb::str("bool")))
            return imp("builtins.int")(mask.attr("to_numpy")().attr("sum")());
    }
    return imp("builtins.sum")(mask);
}

bool is_text(nb::handle value) { return PyUnicode_Check(value.ptr()); }

// ------------------------------------------------------------ Issue

void check_issue(nb::handle self) {
    // Runs as __post_init__, so each new Issue passes through it, whether it comes from Python,
    // from IssueBuilder or from IssueRecord::make. A ValueError here means that no record is made.
    nb::object name = self.attr("name");
    if (!truthy(name) || name.equal(nb::str("")))
        raise_value_error("The issue must have an non-empty name.");
    nb::object threshold = self.attr("threshold");
    // This refuses None, which is the field's own default: code that calls Issue directly has to
    // pass a threshold, while the builder and IssueRecord start from (0.0, 1.0).
    if (!truthy(threshold)) raise_value_error("The issue must have a threshold.");
    nb::object lower = getitem(threshold, 0);
    // The ends are compared only where both are truthy, which also keeps None out of the
    // comparison: (0.5, 0.2) is refused, while (0.5, 0.5), (None, 0.2) and (0.5, None) pass.
    if (!truthy(lower)) return;
    nb::object upper = getitem(threshold, 1);
    if (truthy(upper) && py_gt(lower, upper))
        raise_value_error("The lower threshold cannot be greater than the upper threshold.");
}

// ------------------------------------------------------------ IssueAggregate

void increment(nb::handle self, const char *attr) { self.attr(attr) = self.attr(attr) + nb::int_(1); }

void aggregate_found(nb::handle self, nb::handle issue) {
    // An issue of another name is skipped without an error and changes no counter, so a caller can
    // offer every issue to every aggregate.
    if (issue.attr("name").not_equal(self.attr("name"))) return;
    // Each matching issue overwrites these two, so the aggregate shows the metric and measure of
    // the last one added.
    self.attr("metric") = issue.attr("metric");
    self.attr("measure") = issue.attr("measure");
    // A found issue also counts as tested, so callers use add_issue_tested only for tests that
    // found nothing. Two found issues and three such calls give total_issues_tested 5 and
    // issues_found 2.
    increment(self, "total_issues_tested");
    increment(self, "issues_found");
    nb::object feature = issue.attr("feature");
    // Sets keep a feature or segment once however many issues name it, so their sizes can be
    // smaller than issues_found. None is left out and does not become a member.
    if (!feature.is_none()) self.attr("features").attr("add")(feature);
    nb::object segment = issue.attr("segment");
    if (!segment.is_none()) self.attr("segments").attr("add")(segment);
}

// Keyed by name alone, so an aggregate keeps its place in a set or map while
// its counters grow.
Py_hash_t aggregate_hash(nb::handle self) { return nb::hash(self.attr("name")); }

// ------------------------------------------------------------ IssueBuilder

nb::object reset_issue_builder(nb::handle self, nb::handle not_a_number) {
    // Sets every attribute that IssueRecord::of reads from a builder, so build never meets a
    // missing one. A field added to Issue and read there needs its starting value here as well.
    for (const char *attr : {"issue_name", "feature_name", "segment", "measure", "metric", "value", "record",
                             "error_overview", "impact_analysis", "recommended_actions", "potential_causes"})
        self.attr(attr) = nb::none();
    self.attr("measure_value") = not_a_number;
    self.attr("metric_value") = not_a_number;
    self.attr("threshold") = nb::make_tuple(0.0, 1.0);
    return nb::borrow(self);
}

// self.<name_attr> = callable; self.<value_attr> = value; return self
nb::object set_pair(nb::handle self, const char *name_attr, nb::handle callable, const char *value_attr,
                    nb::handle value) {
    self.attr(name_attr) = callable;
    self.attr(value_attr) = value;
    return nb::borrow(self);
}

// One end of the threshold, the other kept: end 0 is the lower, 1 the upper.
nb::object set_threshold_end(nb::handle self, int end, nb::handle value) {
    // The tuple is replaced, not changed, so records already built keep theirs. From (0.0, 1.0),
    // setting end 0 to 0.3 gives (0.3, 1.0). The order of the ends is not checked until the Issue
    // is made, so both can be moved one after the other even if they cross for a moment.
    nb::object threshold = self.attr("threshold");
    nb::object lower = end == 0 ? nb::borrow(value) : getitem(threshold, 0);
    nb::object upper = end == 1 ? nb::borrow(value) : getitem(threshold, 1);
    self.attr("threshold") = nb::make_tuple(lower, upper);
    return nb::borrow(self);
}

// IssueBuilder.from_issue: a new IssueBuilder (whatever class it is called
// on) holding the issue's name, feature, metric, measure, threshold and
// segment.
nb::object builder_from_issue(nb::handle, nb::handle issue) {
    // The new builder has been reset by its constructor, so what is not copied below, such as
    // value, record and the explanatory texts, starts as None.
    nb::object builder = issues::issue_builder_class.get()();
    builder.attr("issue_name") = issue.attr("name");
    builder.attr("feature_name") = issue.attr("feature");
    builder.attr("metric") = issue.attr("metric");
    builder.attr("metric_value") = issue.attr("metric_value");
    builder.attr("measure") = issue.attr("measure");
    builder.attr("measure_value") = issue.attr("measure_value");
    builder.attr("threshold") = issue.attr("threshold");
    builder.attr("segment") = issue.attr("segment");
    return builder;
}

// IssueBuilder.build: the record of the builder's attributes, made once.
nb::object build_issue(nb::handle self) {
    // The builder keeps the name and feature under issue_name and feature_name, hence the two
    // keys. A builder without a name fails here with the ValueError of check_issue.
    return zq::issues::IssueRecord::of(self, "issue_name", "feature_name").make();
}

// ------------------------------------------------------------ Segment

nb::object segment_volume(nb::handle self) {
    // Rows are counted from the mask when there is one to count. A filter string, a missing mask
    // or a global segment falls back to the stored number_of_samples.
    nb::object mask = self.attr("mask");
    if (!is_text(mask) && !truthy(self.attr("is_global")) && !mask.is_none()) return mask_sum(mask);
    return self.attr("number_of_samples");
}

// The result is a fraction from 0 to 1 for a boolean mask, not a number out of 100: [True, False,
// True, True] gives 3 / 4 = 0.75.
nb::object segment_volume_percent_total(nb::handle self) {
    nb::object mask = self.attr("mask");
    if (!is_text(mask) && !mask.is_none()) {
        if (truthy(self.attr("is_global"))) return nb::float_(1.0);
        Py_ssize_t length = py_len(mask);
        // An empty mask would otherwise divide by zero.
        if (length == 0) return nb::float_(0.0);
        return mask_sum(mask) / nb::int_(length);
    }
    // For a filter string or no mask both counts come from the caller: 20 of 80 samples give 0.25.
    // The total starts at 0, so it has to be set before this property is read.
    return self.attr("number_of_samples") / self.attr("total_number_of_samples");
}

nb::object reset_segment_builder(nb::handle self) {
    for (const char *attr : {"name", "business_rule", "raw_business_rule", "parent_business_rule"})
        self.attr(attr) = nb::none();
    // A new list and a new set are made at each reset rather than the old ones emptied: build
    // hands the builder's own objects to the record, and clearing them would empty segments
    // already built.
    self.attr("mask") = nb::list();
    self.attr("tags") = nb::set();
    self.attr("is_global") = nb::bool_(false);
    self.attr("number_of_samples") = nb::int_(0);
    self.attr("total_number_of_samples") = nb::int_(0);
    return nb::borrow(self);
}

// A boolean mask gives the segment's row count; a filter string cannot, so
// the count stays as given (callers set it with add_number_of_samples): the
// count of a mask, or an invalid object where the count stays.
nb::object counted_rows(nb::handle mask) {
    // An absent mask or a non-empty filter string yields the invalid object, and callers must test
    // is_valid before they use the result. Everything else is counted by mask_sum.
    if (mask.is_none() || (is_text(mask) && PyUnicode_GET_LENGTH(mask.ptr()) > 0)) return nb::object();
    return mask_sum(mask);
}

// A mask that can be counted overwrites a count given earlier, and add_number_of_samples called
// afterwards overwrites this one. With a filter string the two calls can come in either order. The
// count is taken before anything is stored, so a mask that cannot be summed leaves the builder as
// it was.
nb::object add_mask(nb::handle self, nb::handle mask) {
    nb::object count = counted_rows(mask);
    if (count.is_valid()) self.attr("number_of_samples") = count;
    self.attr("mask") = mask;
    return nb::borrow(self);
}

// SegmentBuilder.build: the record of the builder's attributes, made once.
nb::object build_segment(nb::handle self) {
    zq::issues::SegmentRecord record;
    record.name = self.attr("name");
    record.business_rule = self.attr("business_rule");
    record.raw_business_rule = self.attr("raw_business_rule");
    record.parent_business_rule = self.attr("parent_business_rule");
    // Assigned directly and not through set_mask, which would count the rows again and replace a
    // number_of_samples the caller had set after the mask.
    record.mask = self.attr("mask");
    record.tags = self.attr("tags");
    record.is_global = truthy(self.attr("is_global"));
    record.number_of_samples = self.attr("number_of_samples");
    record.total_number_of_samples = self.attr("total_number_of_samples");
    return record.make();
}

// ------------------------------------------------------------ binding

void def_typing_names(nb::module_ &m) {
    // the typing names the annotations below use, so that they resolve here
    from_import(m, imp("typing"), {"Any", "Callable", "Dict", "List", "Tuple"});
    issues::default_issue_limit.define(m, nb::int_(10000));
    // A module built in C++ has no annotated assignments, so the map is written by hand. It gives
    // what the Python line DEFAULT_ISSUE_LIMIT: int = 10000 would record.
    nb::dict annotations;
    annotations["DEFAULT_ISSUE_LIMIT"] = imp("builtins.int");
    m.attr("__annotations__") = annotations;
}

// The order of the fields is a contract with IssueRecord::make, which passes all of them by
// position. Moving one here without moving it there would put values under the wrong names, and
// nothing would report it.
void def_issue(nb::module_ &m, nb::handle not_a_number) {
    ClassNs record(m, "Issue");
    record.method("__post_init__", Sig().self(), &check_issue);
    issues::def_record_equality(record);
    issues::issue_class.define(m, record.make_dataclass(
        {
            {"name", "str"},
            {"feature", "str"},
            {"segment", "str"},
            {"measure", "Callable[[List[float], List[float]], float] | None", nb::none()},
            {"measure_value", "float", nb::borrow(not_a_number)},
            {"metric", "Callable[..., Any] | None", nb::none()},
            {"metric_value", "float", nb::borrow(not_a_number)},
            {"threshold", "Tuple[float, float] | None", nb::none()},
            {"value", "Any | None", nb::none()},
            {"record", "Any | None", nb::none()},
            {"error_overview", "str | None", nb::none()},
            {"impact_analysis", "str | None", nb::none()},
            {"recommended_actions", "str | None", nb::none()},
            {"potential_causes", "Dict[str, float] | None", nb::none()},
        },
        /*frozen=*/true));
}

void def_issue_aggregate(nb::module_ &m) {
    ClassNs record(m, "IssueAggregate");
    record.method("add_issue_found", Sig().self().at("aIssue", "Issue"),
                  &zq::issues::add_issue_found);
    record.method("add_issue_tested", Sig().self(), &zq::issues::add_issue_tested);
    // Python makes a class that defines __eq__ without __hash__ unhashable, so the hash is given
    // explicitly. It agrees with equality, because aggregates with equal fields have equal names;
    // two with the same name and different counters share a hash but stay distinct.
    record.method("__hash__", Sig().self(), &aggregate_hash);
    issues::def_record_equality(record);
    // The class is not frozen because add_issue_found and add_issue_tested update it in place.
    // features and segments take a factory instead of a default value, so each aggregate gets its
    // own sets.
    issues::issue_aggregate_class.define(m, record.make_dataclass(
        {
            {"name", "str"},
            {"metric", "Callable | str | None", nb::none()},
            {"measure", "Callable | None", nb::none()},
            {"features", "set[str]", nb::object(), imp("builtins.set")},
            {"segments", "set[str]", nb::object(), imp("builtins.set")},
            {"total_issues_tested", "int", nb::int_(0)},
            {"issues_found", "int", nb::int_(0)},
            {"threshold", "Tuple[float, float]", nb::make_tuple(0.0, 1.0)},
        },
        /*frozen=*/false));
}

void def_issue_builder(nb::module_ &m, nb::handle nan) {
    ClassNs builder(m, "IssueBuilder");
    // The reset lambda lives as long as the class, so it captures an owning object; the bare
    // handle passed in would not keep the NaN alive.
    nb::object not_a_number = nb::borrow(nan);
    issues::def_init_by_reset(builder);
    builder.method("reset", Sig().self(),
                   [not_a_number](nb::handle self) { return reset_issue_builder(self, not_a_number); });
    issues::def_setters(builder, {
                                     {"add_issue_name", "issue_name", nullptr, "issue_name"},
                                     {"add_feature_name", "issue_name", nullptr, "feature_name"},
                                     {"add_segment", "asegment_name", nullptr, "segment"},
                                     {"add_threshold", "athreshold", nullptr, "threshold"},
                                     {"add_value", "avalue", nullptr, "value"},
                                     {"add_record", "arecord", nullptr, "record"},
                                     {"add_error_overview", "aerror_overview", nullptr, "error_overview"},
                                     {"add_impact_analysis", "aimpact_analysis", nullptr, "impact_analysis"},
                                     {"add_recommended_actions", "arecommended_actions", nullptr,
                                      "recommended_actions"},
                                     {"add_potential_causes", "apotential_causes", nullptr, "potential_causes"},
                                 });
    // The callable and its result are set in one call, so that a record does not pair a measure
    // with the value of another. add_metric does the same for the metric.
    builder.method("add_measure", Sig().self().a("measure").a("value"),
                   [](nb::handle self, nb::handle measure, nb::handle value) {
                       return set_pair(self, "measure", measure, "measure_value", value);
                   });
    builder.method("add_metric", Sig().self().a("metric").a("value"),
                   [](nb::handle self, nb::handle metric, nb::handle value) {
                       return set_pair(self, "metric", metric, "metric_value", value);
                   });
    builder.method("add_upper_threshold", Sig().self().a("athreshold_upper"),
                   [](nb::handle self, nb::handle upper) { return set_threshold_end(self, 1, upper); });
    builder.method("add_lower_threshold", Sig().self().a("athreshold_lower"),
                   [](nb::handle self, nb::handle lower) { return set_threshold_end(self, 0, lower); });
    builder.method("build", Sig().self().returns(nb::str("Issue")), &build_issue);
    builder.classmethod("from_issue", Sig().cls().a("aissue"), &builder_from_issue);
    issues::issue_builder_class.define(m, builder.make());
}

void def_segment(nb::module_ &m) {
    ClassNs record(m, "Segment");
    // Both properties are worked out at each read and are no fields, so they take no part in
    // equality. A mask list changed after the segment was built shows up in the next read.
    record.property("volume", &segment_volume);
    record.property("volume_percent_total", &segment_volume_percent_total);
    issues::def_record_equality(record);
    // SegmentRecord::make relies on this order. The two rule texts with defaults come last, and
    // the parent's rule is called parent_segment_business_rule here but parent_business_rule on
    // the builder.
    issues::segment_class.define(m, record.make_dataclass(
        {
            {"name", "str"},
            {"business_rule", "str"},
            {"mask", "list[bool] | str"},
            {"tags", "set"},
            {"is_global", "bool", nb::bool_(false)},
            {"number_of_samples", "int", nb::int_(0)},
            {"total_number_of_samples", "int", nb::int_(0)},
            {"raw_business_rule", "str", nb::str("")},
            {"parent_segment_business_rule", "str | None", nb::none()},
        },
        /*frozen=*/true));
}

void def_segment_builder(nb::module_ &m) {
    ClassNs builder(m, "SegmentBuilder");
    issues::def_init_by_reset(builder);
    builder.method("reset", Sig().self(), &reset_segment_builder);
    // These setters replace what was there: add_tag expects a whole set and stores it in place of
    // the earlier one. add_mask is not in the table because it also updates the sample count.
    issues::def_setters(builder,
                        {
                            {"add_name", "segment_name", "str", "name"},
                            {"add_business_rule", "business_rule", "str", "business_rule"},
                            {"add_raw_business_rule", "business_rule", "str", "raw_business_rule"},
                            {"add_parent_business_rule", "business_rule", "str", "parent_business_rule"},
                            {"add_tag", "tag", "set", "tags"},
                            {"add_global_tag", "global_tag", "bool", "is_global"},
                            {"add_number_of_samples", "number_of_samples", "int", "number_of_samples"},
                            {"add_total_number_of_samples", "total_number_of_samples", "int",
                             "total_number_of_samples"},
                        });
    builder.method("add_mask", Sig().self().at("mask", "list[bool]"),
                   &add_mask);
    builder.method("build", Sig().self().returns(nb::str("Segment")), &build_segment);
    issues::segment_builder_class.define(m, builder.make());
}

void def_functions(nb::module_ &m) {
    m.attr("find_segment_parent") =
        fn(m, "find_segment_parent",
           Sig().at("asegment", "Segment").at("segment_list", "list[Segment]").returns(nb::str("Segment | None")),
           &issues::find_segment_parent);
}

}  // namespace

namespace zq::issues {

// math.nan is the same object the module uses for its defaults, so a record made in C++ equals one
// from the Python builder. metric_value is initialised from the measure_value member, which works
// only while the class declares measure_value first.
IssueRecord::IssueRecord()
    : name(nb::none()), feature(nb::none()), segment(nb::none()), measure(nb::none()),
      measure_value(imp("math.nan")), metric(nb::none()), metric_value(measure_value),
      threshold(nb::make_tuple(0.0, 1.0)), value(nb::none()), record(nb::none()), error_overview(nb::none()),
      impact_analysis(nb::none()), recommended_actions(nb::none()), potential_causes(nb::none()) {}

// The two keys let one function read either source: a builder with issue_name and feature_name, or
// an Issue with name and feature. The remaining twelve attributes are named alike on both.
IssueRecord IssueRecord::of(nb::handle issue, const char *name_key, const char *feature_key) {
    IssueRecord made;
    made.name = issue.attr(name_key);
    made.feature = issue.attr(feature_key);
    made.segment = issue.attr("segment");
    made.with_measure(issue.attr("measure"), issue.attr("measure_value"));
    made.with_metric(issue.attr("metric"), issue.attr("metric_value"));
    made.threshold = issue.attr("threshold");
    made.value = issue.attr("value");
    made.record = issue.attr("record");
    made.error_overview = issue.attr("error_overview");
    made.impact_analysis = issue.attr("impact_analysis");
    made.recommended_actions = issue.attr("recommended_actions");
    made.potential_causes = issue.attr("potential_causes");
    return made;
}

// Keeps the upper end and makes a new tuple, so a threshold object shared with the source of the
// record is not affected. Returning the record itself allows chained calls.
IssueRecord &IssueRecord::with_lower_threshold(nb::handle lower) {
    threshold = nb::make_tuple(lower, getitem(threshold, 1));
    return *this;
}

IssueRecord &IssueRecord::with_upper_threshold(nb::handle upper) {
    threshold = nb::make_tuple(getitem(threshold, 0), upper);
    return *this;
}

// Issue(...) with the fields in the dataclass's order: one call
nb::object IssueRecord::make() const {
    // The dataclass runs check_issue during this call, so an empty name or crossed threshold ends
    // in a ValueError here and not while the record is being filled.
    return issue_class.get()(name, feature, segment, measure, measure_value, metric, metric_value, threshold, value,
                             record, error_overview, impact_analysis, recommended_actions, potential_causes);
}

SegmentRecord::SegmentRecord()
    : name(nb::none()), business_rule(nb::none()), raw_business_rule(nb::none()), parent_business_rule(nb::none()),
      mask(nb::list()), tags(nb::set()), number_of_samples(nb::int_(0)), total_number_of_samples(nb::int_(0)) {}

// The C++ counterpart of add_mask, with the same counting rule: [True, False, True] sets
// number_of_samples to 2, while a filter string leaves the earlier number alone.
SegmentRecord &SegmentRecord::set_mask(nb::handle rows) {
    nb::object count = counted_rows(rows);
    if (count.is_valid()) number_of_samples = count;
    mask = nb::borrow(rows);
    return *this;
}

// Segment(...) with the fields in the dataclass's order: one call
nb::object SegmentRecord::make() const {
    // All nine fields are passed, so the dataclass defaults do not apply: a rule text never set
    // arrives as None, not as the default of raw_business_rule.
    return segment_class.get()(name, business_rule, mask, tags, nb::bool_(is_global), number_of_samples,
                               total_number_of_samples, raw_business_rule, parent_business_rule);
}

void add_issue_found(nb::handle aggregate, nb::handle issue) { aggregate_found(aggregate, issue); }

// Counts a test without touching issues_found, features or segments, and without a name check: the
// caller chooses the right aggregate.
void add_issue_tested(nb::handle aggregate) { increment(aggregate, "total_issues_tested"); }

// Matches the segment's parent rule against raw_business_rule, not against the name or
// business_rule. For the parent rule "age > 30" the first candidate with exactly that raw text is
// returned, so the order of the list decides between duplicates. A segment without a parent rule,
// or with one nobody carries, gives None.
nb::object find_segment_parent(nb::handle segment, nb::handle segment_list) {
    nb::object parent = segment.attr("parent_segment_business_rule");
    if (parent.is_none()) return nb::none();
    for (nb::handle candidate : segment_list)
        if (candidate.attr("raw_business_rule").equal(parent)) return nb::borrow(candidate);
    return nb::none();
}

}  // namespace zq::issues

ZQ_MODULE(init_core_issues_issues, "zorq_quorvel.core.issues.issues") {
    // One NaN object serves as every default, so records made from defaults
    // compare equal field by field.
    nb::object not_a_number = imp("math.nan");
    def_typing_names(m);
    def_issue(m, not_a_number);
    def_issue_aggregate(m);
    // The builder gets the very object def_issue used for its defaults. Issue("n", "f", "s",
    // threshold=(0.0, 1.0)) therefore equals the record of a builder given just those three texts;
    // with separate NaN objects the two would differ.
    def_issue_builder(m, not_a_number);
    def_segment(m);
    def_segment_builder(m);
    def_functions(m);
}
