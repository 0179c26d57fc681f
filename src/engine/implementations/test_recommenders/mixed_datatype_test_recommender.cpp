// Module zorq_quorvel.engine.implementations.test_recommenders.mixed_datatype_test_recommender:
// mixed data types tests chosen by what the columns of a sample of at most
// 1000 rows hold (date texts, UUIDs, numbers as text, distinct values, one
// letter case, separators, text, e-mail addresses).
//
// The state's frame is read once per call; the sample is drawn from it once
// and serves every detector.
#include "engine/entities/test_config/entity_test.h"
#include "engine/interfaces/test_recommenders/base_test_recommender.h"
#include "engine/interfaces/test_recommenders/recommender_steps_support.h"
#include "host/context_manager.h"

using namespace zq;
using namespace zq::recommenders;

namespace {

// Draws one sample from the state's frame and passes it to seven detectors, each of which gathers
// the columns that show a certain kind of content and picks the matching candidate tests. The
// detectors share `columns_of` to walk the sample, and most share `choose` to select by metric
// name; dates are selected by feature type instead. `recommend` calls them through their Python
// names and joins their lists in a fixed order. A column can be picked by several detectors.
const char *kSeparators = "[-_.:|/\\\\;,\\s]";
// Anchored at both ends, so the whole value must be one address: a local part, one @ sign, and a
// domain with at least one dot.
const char *kEmail = "^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\\.[a-zA-Z0-9-.]+$";

nb::object sample_of(nb::handle self, nb::handle frame, nb::handle seed) {
    nb::object size = self.attr("input_state_sample_size");
    // pandas cannot draw more rows than a frame has without replacement, so a shorter frame is
    // used whole. With a size of 1000, a frame of 999 rows is returned as it is, in its own order
    // and not copied, so detectors must not modify the sample; one of 1000 rows is drawn from and
    // comes back shuffled.
    if (py_gt(size, nb::int_(py_len(frame)))) return nb::borrow(frame);
    // A generator built from a given seed makes the draw repeatable: the same frame and seed
    // select the same rows.
    nb::object generator = imp("numpy.random.default_rng")(seed);
    return kw_call(frame.attr("sample"), {}, {{"n", size}, {"random_state", generator}});
}

nb::object get_sample(nb::handle self, nb::handle state, nb::handle seed) {
    return sample_of(self, state.attr("dataframe"), seed);
}

bool is_object_column(nb::handle column) { return py_eq(column.attr("dtype"), nb::str("object")); }

// (label, column) of every column of the sample, by position.
std::vector<std::pair<nb::object, nb::object>> columns_of(nb::handle sample) {
    std::vector<std::pair<nb::object, nb::object>> columns;
    // Walking the items and not looking columns up by label keeps duplicate labels apart; a lookup
    // by such a label would return a frame instead of a column.
    for (nb::handle item : sample.attr("items")()) {
        auto [label, column] = unpack_to<2>(item);
        columns.emplace_back(label, column);
    }
    return columns;
}

bool lists_metric(nb::handle config, const char *metric) {
    nb::object metrics = getitem(config.attr("parameters"), nb::str("metric_filter"));
    return py_contains(metrics, nb::str(metric));
}

// The recommendations of the first candidate (or, with `every`, of each
// candidate) listing `metric`, bound to `features`.
nb::list choose(nb::handle self, nb::handle state, const nb::list &features, const char *metric, bool every) {
    nb::list chosen;
    // An empty feature list means the detector found nothing, so no test is created and the
    // candidates are not read.
    if (features.size() == 0) return chosen;
    for (nb::handle config : candidates(self, "MIXED_DATATYPES")) {
        if (!lists_metric(config, metric)) continue;
        chosen.append(config.attr("create_entity")(state, features));
        if (!every) break;
    }
    return chosen;
}

// Takes each matching candidate and does not check for an empty `features`; the datetime detector
// returns before calling it in that case.
nb::object get_date_format_tests(nb::handle self, nb::handle state, nb::handle features) {
    nb::list chosen;
    nb::object datetime_type = test_config::feature_type_enum.get().attr("DATETIME");
    for (nb::handle config : candidates(self, "MIXED_DATATYPES"))
        if (py_contains(config.attr("feature_type"), datetime_type)) chosen.append(config.attr("create_entity")(state, features));
    return chosen;
}

// Values that cannot be parsed become missing under `coerce`, and one parsed value is enough: a
// column with one date text among 99 words passes. A column with no rows does not, since `all` of
// nothing is true.
bool converts_to_dates(nb::handle column) {
    nb::object converted = kw_call(imp("pandas.to_datetime"), {column},
                                   {{"errors", nb::str("coerce")}, {"infer_datetime_format", nb::bool_(true)}});
    return !truthy(imp("pandas.isnull")(converted).attr("all")());
}

// Runs `examine` with UserWarning ignored; the previous filters come back on
// every exit.
nb::list without_user_warnings(const std::function<nb::list()> &examine) {
    nb::object result = with_block(imp("warnings.catch_warnings")(), [&](nb::handle) -> nb::object {
        // Set inside the context, after the filters were saved, so the change is undone on
        // leaving. Parsing irregular date texts can emit this kind of warning for many columns.
        imp("warnings.simplefilter")("ignore", imp("builtins.UserWarning"));
        return examine();
    });
    return nb::borrow<nb::list>(result);
}

nb::object recommend_datetime_tests(nb::handle self, nb::handle state, nb::handle sample) {
    nb::list features = without_user_warnings([&]() {
        nb::list found;
        for (auto &[label, column] : columns_of(sample))
            if (is_object_column(column) && converts_to_dates(column)) found.append(label);
        return found;
    });
    if (features.size() == 0) return nb::list();
    return get_date_format_tests(self, state, features);
}

// The value is turned into text first, so UUID objects pass as well as strings. A missing value
// becomes a word such as "None", which is not a UUID, and so disqualifies its column.
bool is_valid_uuid(nb::handle value) {
    try {
        imp("uuid.UUID")(nb::str(value));
        return true;
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError)) return false;
        throw;
    }
}

// Stops at the first value that fails. A column without rows passes, unlike in the date check.
bool all_uuids(nb::handle column) {
    for (nb::handle value : column)
        if (!is_valid_uuid(value)) return false;
    return true;
}

nb::object recommend_uuid_test(nb::handle self, nb::handle state, nb::handle sample) {
    nb::list features;
    for (auto &[label, column] : columns_of(sample))
        if (is_object_column(column) && all_uuids(column)) features.append(label);
    return choose(self, state, features, "check_valid_uuid", false);
}

// Texts that are not numbers become missing, and a single missing value fails the column: "12" and
// "3.5" pass together, "12" and "x" do not. Values missing from the start count against it too.
bool all_numbers(nb::handle column) {
    nb::object converted = kw_call(imp("pandas.to_numeric"), {column}, {{"errors", nb::str("coerce")}});
    return !truthy(converted.attr("isna")().attr("any")());
}

nb::object recommend_tests_for_numerics(nb::handle self, nb::handle state, nb::handle sample) {
    nb::list numbers, distinct_columns;
    for (auto &[label, column] : columns_of(sample)) {
        if (is_object_column(column) && all_numbers(column)) numbers.append(label);
        // Uniqueness is asked of columns of any dtype, outside the object check, so a column of
        // distinct number texts lands in both lists.
        if (truthy(column.attr("is_unique"))) distinct_columns.append(label);
    }
    nb::list chosen = choose(self, state, numbers, "check_mixed_numbers_characters", true);
    chosen.extend(choose(self, state, distinct_columns, "check_unique_integers", true));
    return chosen;
}

// The object columns for which `rule` holds; a column whose values the text
// accessor refuses (AttributeError) is skipped.
nb::list text_columns_where(nb::handle sample, const std::function<bool(nb::handle)> &rule) {
    nb::list features;
    for (auto &[label, column] : columns_of(sample)) {
        // The try block sits inside the loop so that one refused column does not end the scan.
        // pandas raises AttributeError when the text accessor is requested on an object column of,
        // say, plain numbers.
        try {
            if (is_object_column(column) && rule(column.attr("str"))) features.append(label);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_AttributeError)) throw;
        }
    }
    return features;
}

// The column as a whole must keep to one case: "ABC" with "DEF" passes, "ABC" with "def" fails. A
// value without letters, such as "123", is neither upper nor lower and fails both checks.
bool single_case(nb::handle text) {
    return truthy(text.attr("isupper")().attr("all")()) || truthy(text.attr("islower")().attr("all")());
}

nb::object recommend_mixed_capitalisation_test(nb::handle self, nb::handle state, nb::handle sample) {
    nb::list features = text_columns_where(sample, single_case);
    return choose(self, state, features, "check_mixed_capitalisation", false);
}

// Each value needs at least one separator, but not the same one: "a-b" and "c/d" pass together,
// while "abc" fails the column.
bool all_separated(nb::handle text) { return truthy(text.attr("contains")(kSeparators).attr("all")()); }

nb::object recommend_separators_test(nb::handle self, nb::handle state, nb::handle sample) {
    nb::list features = text_columns_where(sample, all_separated);
    return choose(self, state, features, "different_separators_count", false);
}

// Looks at the dtype alone, so each object column is bound whatever its values are.
nb::object recommend_encodings_tests(nb::handle self, nb::handle state, nb::handle sample) {
    nb::list features;
    for (auto &[label, column] : columns_of(sample))
        if (is_object_column(column)) features.append(label);
    return choose(self, state, features, "check_utf_8_encoding", false);
}

bool all_emails(nb::handle text) {
    // With `na` set to false a missing value counts as no match, so one gap rules the column out.
    return truthy(kw_call(text.attr("match"), {nb::str(kEmail)}, {{"na", nb::bool_(false)}}).attr("all")());
}

nb::object recommend_emails_tests(nb::handle self, nb::handle state, nb::handle sample) {
    nb::list features = text_columns_where(sample, all_emails);
    return choose(self, state, features, "check_unique_emails", false);
}

nb::object recommend(nb::handle self, nb::handle state, [[maybe_unused]] nb::handle target_state) {
    // The seed equals the default of `_get_sample`, so calling that method without a seed draws
    // the same rows. The sample is drawn directly here, and overriding `_get_sample` has no effect
    // on this method.
    nb::object sample = sample_of(self, state.attr("dataframe"), nb::int_(42));
    nb::list recommended;
    // Looking the detectors up on `self` lets a Python subclass replace one by name. The order
    // here is the order of the results, and an error that leaves a detector ends the whole call.
    for (const char *detector : {"_recommend_datetime_tests", "_recommend_uuid_test", "_recommend_tests_for_numerics",
                                 "_recommend_mixed_capitalisation_test", "_recommend_separators_test",
                                 "_recommend_encodings_tests", "_recommend_emails_tests"})
        recommended.extend(self.attr(detector)(state, sample));
    return recommended;
}

using Detector = nb::object (*)(nb::handle, nb::handle, nb::handle);

void def_detector(ClassNs &ns, const char *name, Detector detector) {
    ns.method(name, Sig().self().at("state", "AbstractDataState").at("sample", "pd.DataFrame").returns("List[EntityTest]"),
              [detector](nb::handle self, nb::handle state, nb::handle sample) { return detector(self, state, sample); });
}

void def_operations(ClassNs &ns) {
    ns.attr("input_state_type", data_state_class());
    // A class attribute read through `self` when sampling, so a subclass can set another size.
    ns.attr("input_state_sample_size", nb::int_(1000));
    ns.method("recommend", Sig().self().at("state", "AbstractDataState").a("target_state", nb::none()).returns("list[EntityTest]"),
              &recommend);
    ns.method("_get_sample", Sig().self().at("state", "AbstractDataState").at("seed", "int", nb::int_(42)),
              &get_sample);
    def_detector(ns, "_recommend_datetime_tests", recommend_datetime_tests);
    def_detector(ns, "_recommend_tests_for_numerics", recommend_tests_for_numerics);
    def_detector(ns, "_recommend_uuid_test", recommend_uuid_test);
    def_detector(ns, "_recommend_mixed_capitalisation_test", recommend_mixed_capitalisation_test);
    def_detector(ns, "_recommend_separators_test", recommend_separators_test);
    def_detector(ns, "_recommend_encodings_tests", recommend_encodings_tests);
    def_detector(ns, "_recommend_emails_tests", recommend_emails_tests);
    ns.method("_get_date_format_tests", Sig().self().at("state", "AbstractDataState").a("features").returns("list[EntityTest]"),
              &get_date_format_tests);
}

}  // namespace

ZQ_MODULE(init_engine_implementations_test_recommenders_mixed_datatype_test_recommender, "zorq_quorvel.engine.implementations.test_recommenders.mixed_datatype_test_recommender") {
    nb::object base = base_test_recommender_class.get();
    ClassNs ns(m, "MixedDatatypesTestRecommender", "Mixed data types tests chosen by the content of the columns.");
    def_operations(ns);
    m.attr("MixedDatatypesTestRecommender") = ns.make_abc(nb::make_tuple(base));
}
