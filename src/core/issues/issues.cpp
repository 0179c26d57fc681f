// Module zorq_quorvel.core.issues.issues: the result records of every scan and
// pipeline (issues, issue aggregates, segments) and their builders.
#include "core/issues/builder.h"

#include <cstdint>

using namespace zq;

namespace {

nb::object py_add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object py_truediv(nb::handle a, nb::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

bool py_ne(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void increment(nb::handle self, const char *attr) {
    nb::object one = nb::int_(1);
    self.attr(attr) = py_add(self.attr(attr), one);
}

// The type `attr` of `module` when that module is already loaded; a mask of
// that type can only exist once it is.
nb::handle loaded_type(const char *module, const char *attr) {
    PyObject *mod = PyDict_GetItemString(PyImport_GetModuleDict(), module);
    if (!mod) return nb::handle();
    return imp(attr);
}

// The sum of a mask's entries, as the interpreter's sum() gives it. A list of
// bools (the common case) is counted here, a one-dimensional boolean array or
// series by NumPy in one call; anything else goes through sum() itself.
nb::object mask_sum(nb::handle mask) {
    if (PyList_CheckExact(mask.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(mask.ptr());
        long long count = 0;
        bool plain = true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyList_GET_ITEM(mask.ptr(), i);
            if (item == Py_True) {
                ++count;
            } else if (item != Py_False) {
                plain = false;
                break;
            }
        }
        if (plain) return nb::steal(PyLong_FromLongLong(count));
    } else {
        nb::handle ndarray = loaded_type("numpy", "numpy.ndarray");
        if (ndarray.is_valid() && PyObject_TypeCheck(mask.ptr(), (PyTypeObject *)ndarray.ptr())) {
            // sum() over an array adds NumPy scalars, so its result is NumPy's
            if (nb::cast<int>(mask.attr("ndim")) == 1 && py_eq(mask.attr("dtype").attr("kind"), nb::str("b")))
                return mask.attr("sum")();
        }
        nb::handle series = loaded_type("pandas", "pandas.Series");
        if (series.is_valid() && PyObject_TypeCheck(mask.ptr(), (PyTypeObject *)series.ptr())) {
            // iterating a boolean series yields the interpreter's bools, so the
            // count is a plain int
            if (py_eq(mask.attr("dtype"), nb::str("bool")))
                return imp("builtins.int")(mask.attr("to_numpy")().attr("sum")());
        }
    }
    return imp("builtins.sum")(mask);
}

bool is_text(nb::handle o) { return PyUnicode_Check(o.ptr()); }

}  // namespace

ZQ_MODULE(init_core_issues_issues, "zorq_quorvel.core.issues.issues") {
    // the typing names the annotations below use, so that they resolve here
    for (const char *t : {"Any", "Callable", "Dict", "List", "Tuple"}) m.attr(t) = imp("typing").attr(t);

    // One NaN object serves as every default, so records made from defaults
    // compare equal field by field.
    nb::object nan = imp("math.nan");

    // ------------------------------------------------------------ Issue
    zq::ClassNs ins(m, "Issue");
    ins.method("__post_init__", Sig().self(), [](Args &a) {
        nb::object self = a[0];
        nb::object name = self.attr("name");
        if (!truthy(name) || py_eq(name, nb::str("")))
            raise_value_error("The issue must have an non-empty name.");
        nb::object threshold = self.attr("threshold");
        if (!truthy(threshold)) raise_value_error("The issue must have a threshold.");
        nb::object lower = getitem(threshold, 0);
        if (truthy(lower)) {
            nb::object upper = getitem(threshold, 1);
            if (truthy(upper) && py_gt(lower, upper))
                raise_value_error("The lower threshold cannot be greater than the upper threshold.");
        }
        return nb::none();
    });
    m.attr("Issue") = ins.make_dataclass(
        {
            {"name", "str"},
            {"feature", "str"},
            {"segment", "str"},
            {"measure", "Callable[[List[float], List[float]], float] | None", nb::none()},
            {"measure_value", "float", nan},
            {"metric", "Callable[..., Any] | None", nb::none()},
            {"metric_value", "float", nan},
            {"threshold", "Tuple[float, float] | None", nb::none()},
            {"value", "Any | None", nb::none()},
            {"record", "Any | None", nb::none()},
            {"error_overview", "str | None", nb::none()},
            {"impact_analysis", "str | None", nb::none()},
            {"recommended_actions", "str | None", nb::none()},
            {"potential_causes", "Dict[str, float] | None", nb::none()},
        },
        /*frozen=*/true);

    // ------------------------------------------------------------ IssueAggregate
    zq::ClassNs ans(m, "IssueAggregate");
    ans.method("add_issue_found", Sig().self().at("aIssue", "Issue"), [](Args &a) {
        nb::object self = a[0], issue = a[1];
        if (py_ne(issue.attr("name"), self.attr("name"))) return nb::none();
        self.attr("metric") = issue.attr("metric");
        self.attr("measure") = issue.attr("measure");
        increment(self, "total_issues_tested");
        increment(self, "issues_found");
        nb::object feature = issue.attr("feature");
        if (!feature.is_none()) self.attr("features").attr("add")(feature);
        nb::object segment = issue.attr("segment");
        if (!segment.is_none()) self.attr("segments").attr("add")(segment);
        return nb::none();
    });
    ans.method("add_issue_tested", Sig().self(), [](Args &a) {
        increment(a[0], "total_issues_tested");
        return nb::none();
    });
    // Keyed by name alone, so an aggregate keeps its place in a set or map
    // while its counters grow.
    ans.method("__hash__", Sig().self(), [](Args &a) {
        Py_hash_t h = PyObject_Hash(a[0].attr("name").ptr());
        if (h == -1) throw nb::python_error();
        return nb::steal(PyLong_FromSsize_t(h));
    });
    m.attr("IssueAggregate") = ans.make_dataclass(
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
        /*frozen=*/false);

    // ------------------------------------------------------------ IssueBuilder
    zq::ClassNs ibs(m, "IssueBuilder");
    issues::init_by_reset(ibs);
    ibs.method("reset", Sig().self(), [nan](Args &a) {
        nb::object self = a[0];
        self.attr("issue_name") = nb::none();
        self.attr("feature_name") = nb::none();
        self.attr("segment") = nb::none();
        self.attr("measure") = nb::none();
        self.attr("measure_value") = nan;
        self.attr("metric") = nb::none();
        self.attr("metric_value") = nan;
        self.attr("threshold") = nb::make_tuple(0.0, 1.0);
        self.attr("value") = nb::none();
        self.attr("record") = nb::none();
        self.attr("error_overview") = nb::none();
        self.attr("impact_analysis") = nb::none();
        self.attr("recommended_actions") = nb::none();
        self.attr("potential_causes") = nb::none();
        return self;
    });
    issues::setters(ibs, {
                             {"add_issue_name", "issue_name", nullptr, "issue_name"},
                             {"add_feature_name", "issue_name", nullptr, "feature_name"},
                             {"add_segment", "asegment_name", nullptr, "segment"},
                             {"add_threshold", "athreshold", nullptr, "threshold"},
                             {"add_value", "avalue", nullptr, "value"},
                             {"add_record", "arecord", nullptr, "record"},
                             {"add_error_overview", "aerror_overview", nullptr, "error_overview"},
                             {"add_impact_analysis", "aimpact_analysis", nullptr, "impact_analysis"},
                             {"add_recommended_actions", "arecommended_actions", nullptr, "recommended_actions"},
                             {"add_potential_causes", "apotential_causes", nullptr, "potential_causes"},
                         });
    ibs.method("add_measure", Sig().self().a("measure").a("value"), [](Args &a) {
        a[0].attr("measure") = a[1];
        a[0].attr("measure_value") = a[2];
        return a[0];
    });
    ibs.method("add_metric", Sig().self().a("metric").a("value"), [](Args &a) {
        a[0].attr("metric") = a[1];
        a[0].attr("metric_value") = a[2];
        return a[0];
    });
    ibs.method("add_upper_threshold", Sig().self().a("athreshold_upper"), [](Args &a) {
        nb::object lower = getitem(a[0].attr("threshold"), 0);
        a[0].attr("threshold") = tup({lower, a[1]});
        return a[0];
    });
    ibs.method("add_lower_threshold", Sig().self().a("athreshold_lower"), [](Args &a) {
        nb::object upper = getitem(a[0].attr("threshold"), 1);
        a[0].attr("threshold") = tup({a[1], upper});
        return a[0];
    });
    issues::build_from(ibs, m, "Issue",
                       {{"name", "issue_name"},
                        {"feature", "feature_name"},
                        {"segment", "segment"},
                        {"measure", "measure"},
                        {"measure_value", "measure_value"},
                        {"metric", "metric"},
                        {"metric_value", "metric_value"},
                        {"threshold", "threshold"},
                        {"value", "value"},
                        {"record", "record"},
                        {"error_overview", "error_overview"},
                        {"impact_analysis", "impact_analysis"},
                        {"recommended_actions", "recommended_actions"},
                        {"potential_causes", "potential_causes"}});
    ibs.classmethod("from_issue", Sig().cls().a("aissue"), [m](Args &a) {
        nb::object is = a[1];
        nb::object b = m.attr("IssueBuilder")();
        b.attr("add_issue_name")(is.attr("name"));
        b.attr("add_feature_name")(is.attr("feature"));
        b.attr("add_metric")(is.attr("metric"), is.attr("metric_value"));
        b.attr("add_measure")(is.attr("measure"), is.attr("measure_value"));
        b.attr("add_threshold")(is.attr("threshold"));
        b.attr("add_segment")(is.attr("segment"));
        return b;
    });
    m.attr("IssueBuilder") = ibs.make();

    m.attr("DEFAULT_ISSUE_LIMIT") = nb::int_(10000);
    nb::dict annotations;
    annotations["DEFAULT_ISSUE_LIMIT"] = imp("builtins.int");
    m.attr("__annotations__") = annotations;

    // ------------------------------------------------------------ Segment
    zq::ClassNs sns(m, "Segment");
    sns.property("volume", [](nb::handle self) -> nb::object {
        nb::object mask = self.attr("mask");
        if (!is_text(mask) && !truthy(self.attr("is_global")) && !mask.is_none()) return mask_sum(mask);
        return self.attr("number_of_samples");
    });
    sns.property("volume_percent_total", [](nb::handle self) -> nb::object {
        nb::object mask = self.attr("mask");
        if (!is_text(mask) && !mask.is_none()) {
            if (truthy(self.attr("is_global"))) return nb::float_(1.0);
            Py_ssize_t n = py_len(mask);
            if (n == 0) return nb::float_(0.0);
            return py_truediv(mask_sum(mask), nb::steal(PyLong_FromSsize_t(n)));
        }
        return py_truediv(self.attr("number_of_samples"), self.attr("total_number_of_samples"));
    });
    m.attr("Segment") = sns.make_dataclass(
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
        /*frozen=*/true);

    // ------------------------------------------------------------ SegmentBuilder
    zq::ClassNs sbs(m, "SegmentBuilder");
    issues::init_by_reset(sbs);
    sbs.method("reset", Sig().self(), [](Args &a) {
        nb::object self = a[0];
        self.attr("name") = nb::none();
        self.attr("business_rule") = nb::none();
        self.attr("raw_business_rule") = nb::none();
        self.attr("mask") = nb::list();
        self.attr("tags") = nb::set();
        self.attr("is_global") = nb::bool_(false);
        self.attr("number_of_samples") = nb::int_(0);
        self.attr("total_number_of_samples") = nb::int_(0);
        self.attr("parent_business_rule") = nb::none();
        return self;
    });
    issues::setters(sbs, {
                             {"add_name", "segment_name", "str", "name"},
                             {"add_business_rule", "business_rule", "str", "business_rule"},
                             {"add_raw_business_rule", "business_rule", "str", "raw_business_rule"},
                             {"add_parent_business_rule", "business_rule", "str", "parent_business_rule"},
                             {"add_tag", "tag", "set", "tags"},
                             {"add_global_tag", "global_tag", "bool", "is_global"},
                             {"add_number_of_samples", "number_of_samples", "int", "number_of_samples"},
                             {"add_total_number_of_samples", "total_number_of_samples", "int", "total_number_of_samples"},
                         });
    // A boolean mask gives the segment's row count; a filter string cannot, so
    // the count stays as given (callers set it with add_number_of_samples).
    sbs.method("add_mask", Sig().self().at("mask", "list[bool]"), [](Args &a) {
        nb::object self = a[0], mask = a[1];
        if (!mask.is_none()) {
            bool filter = is_text(mask) && PyUnicode_GET_LENGTH(mask.ptr()) > 0;
            if (!filter) self.attr("number_of_samples") = mask_sum(mask);
        }
        self.attr("mask") = mask;
        return self;
    });
    issues::build_from(sbs, m, "Segment",
                       {{"name", "name"},
                        {"business_rule", "business_rule"},
                        {"raw_business_rule", "raw_business_rule"},
                        {"parent_segment_business_rule", "parent_business_rule"},
                        {"mask", "mask"},
                        {"tags", "tags"},
                        {"is_global", "is_global"},
                        {"number_of_samples", "number_of_samples"},
                        {"total_number_of_samples", "total_number_of_samples"}});
    m.attr("SegmentBuilder") = sbs.make();

    m.attr("find_segment_parent") =
        fn(m, "find_segment_parent",
           Sig().at("asegment", "Segment").at("segment_list", "list[Segment]").returns(nb::str("Segment | None")),
           [](Args &a) -> nb::object {
               nb::object parent = a[0].attr("parent_segment_business_rule");
               if (parent.is_none()) return nb::none();
               for (nb::handle s : a[1])
                   if (py_eq(s.attr("raw_business_rule"), parent)) return nb::borrow(s);
               return nb::none();
           });
}
